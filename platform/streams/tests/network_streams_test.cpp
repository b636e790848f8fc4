#include "platform/streams/network_streams.h"
#include "platform/events/event_manager.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstring>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace
{

// What a completion callback saw.
struct Completion {
    int calls = 0;
    int state = 0;
    int err = 0;
    std::vector<std::string> bodies; // bodies delivered in order
    bool rearm = true;
    ns_rcxt *r = nullptr;
    ns_wcxt *w = nullptr;
    std::vector<unsigned char> *buffer = nullptr; // what grow_body resizes
    std::vector<int> grown;                       // the sizes it was asked for
};

unsigned char *grow_body(void *data, int size)
{
    auto *c = static_cast<Completion *>(data);
    c->grown.push_back(size);
    c->buffer->resize(static_cast<size_t>(size));
    return c->buffer->data();
}

void on_read(int, int, void *data, int *err)
{
    auto *c = static_cast<Completion *>(data);
    ++c->calls;
    c->state = c->r->state;
    c->err = *err;
    if (c->r->state == NS_STATE_COMPLETE) {
        c->bodies.emplace_back(reinterpret_cast<char *>(c->r->body),
                               c->r->header->length - NS_HEADER_SIZE);
        if (c->rearm) ns__refresh_rcxt(c->r);
    }
}

void on_write(int, int, void *data, int *err)
{
    auto *c = static_cast<Completion *>(data);
    ++c->calls;
    c->state = c->w->state;
    c->err = *err;
}

// A connected pair on loopback: `client` from ns__connect, `server` accepted.
class NetworkStreams : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        ASSERT_EQ(ns__init(), NS_VERSION);
        ndaddr addr{};
        nd__init_loopback(&addr, ND_FAMILY_INET);
        int err = 0;
        ASSERT_TRUE(ns__listen(4, &addr, &listener, 0, &err)) << std::hex << err;
        ASSERT_TRUE(ns__connect(&addr, 5000, &client, &err)) << std::hex << err;
        ASSERT_TRUE(ns__accept(nullptr, listener, &server, &err)) << std::hex << err;
        ASSERT_TRUE(ns__init_xcxt(&cx, nullptr, nullptr, client, &err));
        ASSERT_TRUE(ns__init_xcxt(&sx, nullptr, nullptr, server, &err));
    }
    void TearDown() override
    {
        int err = 0;
        if (reading) ev__delete(EV_SOCK_READ, server, &rc, &err);
        ns__term_xcxt(&cx);
        ns__term_xcxt(&sx);
        for (int fd : {client, server, listener})
            if (fd >= 0) close(fd);
        ns__term();
    }

    // Reads into a body buffer of body_size on the server side.
    void start_reading(int body_size)
    {
        body.assign(static_cast<size_t>(body_size), 0);
        ns__init_rcxt(&rc, &sx, &header, body.data(), body_size, on_read, &got);
        got.r = &rc;
        int err = 0;
        ASSERT_TRUE(ev__add(EV_SOCK_READ, server, &rc, ns__read_func, "test read", &err));
        reading = true;
    }

    // Runs the event loop until the reader has been called `calls` times.
    void wait_reads(int calls)
    {
        int err = 0;
        while (got.calls < calls)
            ASSERT_TRUE(ev__wait(&err) || err == 0) << std::hex << err;
    }

    // Sends raw bytes from the client socket.
    void send_raw(const std::string &bytes)
    {
        ASSERT_EQ(send(client, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
    }

    static std::string wire_header(uint32_t length, uint8_t module = 23, uint8_t message = 2)
    {
        std::string h(NS_HEADER_SIZE, '\0');
        h[0] = static_cast<char>(module);
        h[1] = static_cast<char>(message);
        uint32_t n = htonl(length);
        std::memcpy(&h[4], &n, 4);
        return h;
    }

    int listener = -1, client = -1, server = -1;
    ns_xcxt cx{}, sx{};
    ns_rcxt rc{};
    ns_header header{};
    std::vector<unsigned char> body;
    Completion got;
    bool reading = false;
};

TEST_F(NetworkStreams, MessagesArriveWholeWhateverPartTheFirstSendTakes)
{
    for (int size : {NS_HEADER_SIZE, 600000}) {
        SCOPED_TRACE(size);
        std::string payload(static_cast<size_t>(size - NS_HEADER_SIZE), '\0');
        for (size_t i = 0; i < payload.size(); ++i)
            payload[i] = static_cast<char>(i * 7 + i / 251);
        ns_header h{};
        h.module = 136;
        h.message = 9;
        h.sequence = 0x1234;
        h.length = static_cast<uint32_t>(size);
        h.version = 3;

        got = Completion{};
        start_reading(600000);
        Completion wrote;
        ns_wcxt w{};
        wrote.w = &w;
        ns__init_wcxt(&w, &cx, client, &h, payload.data(), on_write, &wrote);
        int state = ns__write(&w);
        // In plain the first call offers the socket the whole message; what
        // it does not take goes on write events.
        if (size == NS_HEADER_SIZE)
            EXPECT_EQ(state, NS_STATE_COMPLETE);
        else
            EXPECT_TRUE(state == NS_STATE_WRITE_WAITING || state == NS_STATE_COMPLETE) << state;
        EXPECT_EQ(state == NS_STATE_COMPLETE, w.sent == size);
        int err = 0;
        while (w.state == NS_STATE_WRITE_WAITING || got.calls == 0)
            ASSERT_TRUE(ev__wait(&err));
        EXPECT_EQ(wrote.calls, 1);
        EXPECT_EQ(wrote.state, NS_STATE_COMPLETE);
        EXPECT_EQ(wrote.err, 0);
        ASSERT_EQ(got.calls, 1);
        EXPECT_EQ(got.state, NS_STATE_COMPLETE);
        EXPECT_EQ(header.length, static_cast<uint32_t>(size));
        EXPECT_EQ(header.sequence, 0x1234);
        EXPECT_EQ(header.module, 136);
        EXPECT_EQ(header.message, 9);
        EXPECT_EQ(header.version, 3);
        ASSERT_EQ(got.bodies.size(), 1u);
        EXPECT_TRUE(got.bodies[0] == payload);
        ev__delete(EV_SOCK_READ, server, &rc, &err);
        reading = false;
    }
}

TEST_F(NetworkStreams, BadInputEndsTheReadWithItsStateAndCode)
{
    struct Case {
        const char *what;
        std::string bytes;
        bool close_after;
        int state;
        int err;
    } cases[] = {
        {"top bit of the length", wire_header(0x80000010u), false, NS_STATE_ERROR,
         NS_ERR_NOT_FRAMED},
        {"one byte beyond the buffer", wire_header(100 + NS_HEADER_SIZE + 1), false, NS_STATE_ERROR,
         NS_ERR_TOO_LARGE},
        {"length below a header", wire_header(8), false, NS_STATE_CLOSED, 0},
        {"closed mid-message", wire_header(60) + "only part", true, NS_STATE_CLOSED, 0},
        {"closed mid-header", std::string("\x17\x02\x00", 3), true, NS_STATE_CLOSED, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        TearDown();
        SetUp();
        got = Completion{};
        start_reading(100);
        send_raw(c.bytes);
        if (c.close_after) {
            close(client);
            client = -1;
        }
        wait_reads(1);
        EXPECT_EQ(got.state, c.state);
        EXPECT_EQ(got.err, c.err);
        EXPECT_TRUE(got.bodies.empty());
    }
}

// A growing buffer takes a message larger than itself, with what came
// before and behind it in the same segment intact, up to its limit.
TEST_F(NetworkStreams, AGrowingBufferTakesLargerMessagesUpToItsLimit)
{
    const std::string large(500, 'L');
    got = Completion{};
    got.buffer = &body;
    start_reading(16);
    ns__set_rcxt_growth(&rc, 1000, grow_body);
    send_raw(wire_header(NS_HEADER_SIZE + 3) + "one" + wire_header(NS_HEADER_SIZE + 500) + large +
             wire_header(NS_HEADER_SIZE + 5) + "three");
    wait_reads(3);
    EXPECT_EQ(got.bodies, (std::vector<std::string>{"one", large, "three"}));
    EXPECT_EQ(got.grown, (std::vector<int>{500}));
    // Doubling up to the limit, then one byte beyond it.
    send_raw(wire_header(NS_HEADER_SIZE + 900) + std::string(900, 'M'));
    wait_reads(4);
    EXPECT_EQ(got.grown, (std::vector<int>{500, 1000}));
    EXPECT_EQ(got.bodies.back(), std::string(900, 'M'));
    send_raw(wire_header(NS_HEADER_SIZE + 1001));
    wait_reads(5);
    EXPECT_EQ(got.state, NS_STATE_ERROR);
    EXPECT_EQ(got.err, NS_ERR_TOO_LARGE);
}

TEST_F(NetworkStreams, MessagesInOneSegmentWaitForTheReaderToAsk)
{
    std::string two =
        wire_header(NS_HEADER_SIZE + 3) + "one" + wire_header(NS_HEADER_SIZE + 3) + "two";
    std::string third = wire_header(NS_HEADER_SIZE + 5) + "three";

    got = Completion{};
    start_reading(100);
    send_raw(two);
    int err = 0;
    ASSERT_TRUE(ev__wait(&err));
    // One event delivered both.
    EXPECT_EQ(got.bodies, (std::vector<std::string>{"one", "two"}));

    // Without re-arming, what came after the first message waits in the
    // buffer until the reader asks for the next one, which hands it out at
    // once; nothing is dropped.
    got.bodies.clear();
    got.rearm = false;
    send_raw(two);
    wait_reads(3);
    EXPECT_EQ(got.bodies, (std::vector<std::string>{"one"}));
    ns__refresh_rcxt(&rc);
    EXPECT_EQ(got.calls, 4);
    EXPECT_EQ(got.bodies, (std::vector<std::string>{"one", "two"}));
    got.rearm = true;
    ns__refresh_rcxt(&rc);
    EXPECT_EQ(rc.state, NS_STATE_READY);
    // Half a message behind a whole one is kept and completed later.
    got.rearm = false;
    send_raw(two.substr(0, 29)); // "one" and ten bytes of the next header
    wait_reads(5);
    EXPECT_EQ(got.bodies.back(), "one");
    got.rearm = true;
    ns__refresh_rcxt(&rc);
    EXPECT_EQ(rc.state, NS_STATE_PARTIAL);
    send_raw(two.substr(29) + third);
    wait_reads(7);
    EXPECT_EQ(got.bodies, (std::vector<std::string>{"one", "two", "one", "two", "three"}));
}

TEST_F(NetworkStreams, MessageSplitAnywhereIsAssembled)
{
    // Inside the header, at its end, and inside the body: each piece arrives
    // in an event of its own.
    const std::string message = wire_header(NS_HEADER_SIZE + 26) + "abcdefghijklmnopqrstuvwxyz";
    for (size_t split : {1, 5, 15, 16, 17, 30}) {
        SCOPED_TRACE(split);
        TearDown();
        SetUp();
        got = Completion{};
        start_reading(100);
        send_raw(message.substr(0, split));
        int err = 0;
        ASSERT_TRUE(ev__wait(&err));
        EXPECT_EQ(got.calls, 0);
        EXPECT_EQ(rc.state, NS_STATE_PARTIAL);
        send_raw(message.substr(split));
        wait_reads(1);
        EXPECT_EQ(got.state, NS_STATE_COMPLETE);
        EXPECT_EQ(got.bodies, (std::vector<std::string>{"abcdefghijklmnopqrstuvwxyz"}));
    }
}

TEST_F(NetworkStreams, AddressInUseAndRefusedReportTheBareSocketNumber)
{
    ndaddr taken{};
    int err = 0;
    ASSERT_TRUE(ns__get_local_address(listener, &taken, &err));
    int sock = -1;
    // SO_REUSEADDR does not let a second socket listen on a listening port.
    EXPECT_FALSE(ns__listen(4, &taken, &sock, 0, &err));
    EXPECT_EQ(err, NS_SOCK_ADDRESS_IN_USE);
    EXPECT_EQ(sock, -1);

    ndaddr gone = taken;
    close(listener);
    listener = -1;
    EXPECT_FALSE(ns__connect(&gone, 5000, &sock, &err));
    EXPECT_EQ(err & ~ER_SYSTEM_BASE, NS_SOCK_REFUSED);
}

int served = 0;

void count_event(int, int, void *, int *)
{
    ++served;
}

TEST_F(NetworkStreams, ConnectTimesOutWhileOtherEventsAreServed)
{
    // A listener that never accepts, its queue already full: the next
    // connect gets no answer.
    ndaddr addr{};
    nd__init_loopback(&addr, ND_FAMILY_INET);
    int err = 0, full = -1;
    ASSERT_TRUE(ns__listen(0, &addr, &full, 0, &err));
    std::vector<int> queued;
    for (int i = 0; i < 2; ++i) {
        int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_storage ss{};
        nd__ndaddr_to_sockaddr(&addr, &ss, &err);
        connect(s, reinterpret_cast<sockaddr *>(&ss), sizeof(sockaddr_in));
        queued.push_back(s);
    }
    int signalled = -1;
    ASSERT_TRUE(ev__create_event_object(0, 1, &signalled, &err)); // automatic reset: served once
    ASSERT_TRUE(ev__add(EV_EVENT, signalled, nullptr, count_event, "test event", &err));
    int sock = -1;
    EXPECT_FALSE(ns__connect(&addr, 300, &sock, &err));
    EXPECT_EQ(err, NS_ERR_TIMED_OUT);
    EXPECT_EQ(sock, -1);
    EXPECT_GT(served, 0);
    ev__delete(EV_EVENT, signalled, nullptr, &err);
    ev__close_event_object(signalled, &err);
    for (int s : queued)
        close(s);
    close(full);
}

void read_nothing(int, int, void *, int *) {}

// A socket whose peer closed stays readable for good; its registration must
// not keep a connect from seeing its own answer or its time-out.
TEST_F(NetworkStreams, ConnectEndsWhileAnotherSocketStaysReadable)
{
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, pair), 0);
    close(pair[1]);
    int err = 0;
    ASSERT_TRUE(ev__add(EV_SOCK_READ, pair[0], nullptr, read_nothing, "closed peer", &err));
    ndaddr addr{};
    nd__init_loopback(&addr, ND_FAMILY_INET);
    int open_listener = -1, full = -1;
    ASSERT_TRUE(ns__listen(4, &addr, &open_listener, 0, &err));
    ndaddr full_addr{};
    nd__init_loopback(&full_addr, ND_FAMILY_INET);
    ASSERT_TRUE(ns__listen(0, &full_addr, &full, 0, &err));
    std::vector<int> queued;
    for (int i = 0; i < 2; ++i) {
        int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_storage ss{};
        nd__ndaddr_to_sockaddr(&full_addr, &ss, &err);
        connect(s, reinterpret_cast<sockaddr *>(&ss), sizeof(sockaddr_in));
        queued.push_back(s);
    }
    int sock = -1;
    EXPECT_TRUE(ns__connect(&addr, 3000, &sock, &err)) << std::hex << err;
    if (sock >= 0) close(sock);
    sock = -1;
    EXPECT_FALSE(ns__connect(&full_addr, 300, &sock, &err));
    EXPECT_EQ(err, NS_ERR_TIMED_OUT);
    ev__delete(EV_SOCK_READ, pair[0], nullptr, &err);
    close(pair[0]);
    for (int s : queued)
        close(s);
    close(full);
    close(open_listener);
}

TEST_F(NetworkStreams, WriteToAResetPeerEndsWithStateFive)
{
    // An abortive close: the peer resets instead of closing cleanly.
    linger l{1, 0};
    setsockopt(server, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    close(server);
    server = -1;
    std::string big(2 * NS_WRITE_BUFFER_SIZE, 'x');
    ns_header h{};
    h.length = static_cast<uint32_t>(big.size());
    Completion wrote;
    ns_wcxt w{};
    wrote.w = &w;
    int err = 0;
    // The reset arrives at the latest with the answer to a first chunk.
    for (int i = 0; i < 20 && wrote.state != NS_STATE_CLOSED; ++i) {
        wrote = Completion{};
        wrote.w = &w;
        ns__init_wcxt(&w, &cx, client, &h, big.data(), on_write, &wrote);
        ns__write(&w);
        while (w.state == NS_STATE_WRITE_WAITING)
            ASSERT_TRUE(ev__wait(&err));
    }
    EXPECT_EQ(wrote.state, NS_STATE_CLOSED);
    EXPECT_EQ(wrote.err, NS_SOCK_RESET);
}

} // namespace
