// The forwarding of what a service queues: a session of the server's own
// code runs on a thread of the test over a loopback connection, with a data
// area whose slots the test writes as a service does.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <csignal>
#include <cstring>
#include <future>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "platform/ipc/post_wait.h"
#include "platform/ipc/shared_memory.h"
#include "platform/logs/terminal_output.h"
#include "platform/memory/memory.h"
#include "programs/kdndmpd/internal/ndmpd_internal.h"
#include "programs/kdndmpd/services/internal/ndmpd_area_internal.h"
#include "programs/testsupport/ndmpd_dma.h"
#include "testsupport/helper_process.h"
#include "testsupport/loopback_listener.h"

namespace
{

// The session side: one connection served by the thread.
struct Session {
    uint16_t version = 4;
    // The DMA spoke this system's class: it gets the class's posts.
    bool speaks_class = true;
    std::promise<ndmpd_area *> area;
    std::atomic<bool> stop{false};
    std::atomic<int> result{-1}; // 1 forwarded to the end, 0 a pass failed
    // Held by the test, it keeps the session between two passes, so that
    // the next pass finds in the rings all the test queued meanwhile.
    std::mutex pass;
};

Session *g_session = nullptr;

void serve(ndmp_connection *conn)
{
    Session &t = *g_session;
    ndmpd_session s{};
    s.connection = conn;
    s.product_class_spoken = t.speaks_class;
    ndmpSetVersion(conn, t.version);
    ndmpSetServerProtoVersion(conn, t.version);
    ndmpSetAuthorized(conn, 1);
    ndmpSetClientData(conn, &s);
    ndmp_notify_connection_status_post status{0, t.version, const_cast<char *>("")};
    ndmpSendRequest(conn, 0x502, 0, &status, nullptr);
    ndmpd_pw_context pw{};
    pw.key_pattern = "KDNDMPDDS";
    char name[NDMPD_SHM_NAME_SIZE];
    int err = 0;
    if (!ndmpdshmcreate(0, nullptr, &s.data_area, NDMPD_SHM_SERVICE, 0, NDMPD_SHM_MODE_DATA, name,
                        &err) ||
        !ndmpdpwinit(&pw, s.data_area, NDMPD_AREA_SERVICE, 0)) {
        t.area.set_value(nullptr);
        return;
    }
    s.data_pw = &pw;
    t.area.set_value(s.data_area);
    int result = 1;
    while (!t.stop.load()) {
        std::unique_lock<std::mutex> held(t.pass);
        if (!kd::ndmpd::forward_posts(&s)) {
            result = 0;
            break;
        }
        held.unlock();
        pollfd p{ndmpGetFd(conn), POLLIN, 0};
        if (poll(&p, 1, 1) > 0 && ndmpProcessRequests(conn) < 0) break;
    }
    t.result.store(result);
    ndmpdpwterm(&pw, s.data_area, NDMPD_AREA_SERVICE);
    ndmpdshmdestroy(&s.data_area, NDMPD_AREA_SERVICE, &err);
}

class NdmpdPosts : public ::testing::Test
{
  protected:
    Session session;
    std::thread server;
    kd_test::Dma dma;
    ndmpd_area *area = nullptr;

    void start(uint16_t version)
    {
        session.version = version;
        g_session = &session;
        int port = 0;
        const int listener = kd_test::listen_on_loopback(1, &port);
        ASSERT_GE(listener, 0);
        server = std::thread([listener] {
            int s = accept(listener, nullptr, nullptr);
            close(listener);
            tio__init();
            pw__init();
            ssm__init();
            ndmp__init();
            kd::ndmpd::register_area_errors();
            size_t size = 0;
            const ndmp_msg_row *table = ndmpdMessageTable(&size);
            ndmpRun(-s, 0, table, size, serve);
            ndmp__term();
            ssm__term();
            pw__term();
            tio__term();
        });
        ASSERT_TRUE(dma.connect(port));
        ndmpSetVersion(dma.conn(), version);
        area = session.area.get_future().get();
        ASSERT_NE(area, nullptr);
    }

    void TearDown() override
    {
        session.stop.store(true);
        if (server.joinable()) server.join();
    }

    // Writes a post as the service does once the ring has room.
    // A caller that holds session.pass must leave room in the ring.
    void post(uint32_t code, const kd_test::Bytes &payload)
    {
        for (bool pass_ended = false;;) {
            ndmpd_ring r;
            std::memcpy(&r, area + NDMPD_SA_POST_RING, sizeof r);
            ASSERT_LE(r.slot_header + payload.size(), size_t(r.slot_size)) << payload.size();
            if ((r.put + 1) % r.count != r.get) {
                unsigned char *slot = kd::ndmpd::slot(area, r, r.put);
                std::memset(slot, 0, r.slot_size);
                std::memcpy(slot, &code, 4);
                std::memcpy(slot + r.slot_header, payload.data(), payload.size());
                kd::ndmpd::fence();
                area[NDMPD_SA_POST_RING + offsetof(ndmpd_ring, put)] =
                    static_cast<uint8_t>((r.put + 1) % r.count);
                return;
            }
            wait_for_room(pass_ended);
            if (HasFatalFailure()) return;
        }
    }

    // Writes a history block (its used count as given, so that a test can
    // claim more than it wrote) once the ring has room, as the service does.
    // A caller that holds session.pass must leave room in the ring.
    void history(uint32_t used, const std::string &text)
    {
        for (bool pass_ended = false;;) {
            ndmpd_ring r;
            std::memcpy(&r, area + NDMPD_SA_HISTORY_RING, sizeof r);
            // A longer text would run into the next slot, or past the area.
            ASSERT_LE(4 + text.size() + 1, size_t(r.slot_size)) << text.size();
            if ((r.put + 1) % r.count != r.get) {
                unsigned char *slot = kd::ndmpd::slot(area, r, r.put);
                std::memcpy(slot, &used, 4);
                std::memcpy(slot + 4, text.c_str(), text.size() + 1);
                kd::ndmpd::fence();
                area[NDMPD_SA_HISTORY_RING + offsetof(ndmpd_ring, put)] =
                    static_cast<uint8_t>((r.put + 1) % r.count);
                return;
            }
            wait_for_room(pass_ended);
            if (HasFatalFailure()) return;
        }
    }

    // Waits for the session to empty a slot of a full ring. A slot is
    // emptied after its post was sent, within the same pass: a post counted
    // while that pass still runs may be the one whose slot is not yet free,
    // and no further post need ever come. So the pass is let end first (the
    // lock is free between passes), and only a ring still full after it
    // waits for the next post.
    void wait_for_room(bool &pass_ended)
    {
        if (!pass_ended) {
            std::lock_guard<std::mutex> between(session.pass);
            pass_ended = true;
            return;
        }
        ASSERT_TRUE(dma.wait_posts(dma.posts().size() + 1));
        pass_ended = false;
    }

    static kd_test::Bytes u32(uint32_t v)
    {
        kd_test::Bytes b(4);
        std::memcpy(b.data(), &v, 4);
        return b;
    }
};

kd_test::Bytes log_payload(uint32_t type, const char *text)
{
    kd_test::Bytes b(8 + 2000, 0);
    std::memcpy(b.data(), &type, 4);
    uint32_t associated = 0;
    std::memcpy(b.data() + 4, &associated, 4);
    std::memcpy(b.data() + 8, text, std::strlen(text));
    return b;
}

class NdmpdPostsAtVersion : public NdmpdPosts, public ::testing::WithParamInterface<int>
{
};

// Each kind reaches the DMA in the form of the session's version; a post of
// an unknown code is skipped and the next one sent.
TEST_P(NdmpdPostsAtVersion, EveryKindReachesTheDma)
{
    const uint16_t version = static_cast<uint16_t>(GetParam());
    start(version);
    post(0x501, u32(1));
    post(0x12345678, u32(7));
    post(0x603, log_payload(2, "from the service\n"));
    kd_test::Bytes read(16, 0);
    read[0] = 9;
    post(0x505, read);
    kd_test::Bytes pause(12, 0);
    post(0x504, pause);
    post(0x20C00361, kd_test::Bytes(128, 1));
    // one entry: count 1, lengths 5 and 6, "NAME", "VALUE"
    const std::string names = std::string("NAME") + '\0' + "VALUE" + '\0';
    kd_test::Bytes path(12 + names.size());
    const uint32_t words[3] = {1, 5, 6};
    std::memcpy(path.data(), words, sizeof words);
    std::memcpy(path.data() + 12, names.data(), names.size());
    post(0x20C00359, path);
    ASSERT_TRUE(dma.wait_posts(1 + 6)) << dma.posts().size();
    const auto &p = dma.posts();
    std::vector<uint32_t> codes;
    for (size_t i = 1; i < p.size(); ++i)
        codes.push_back(p[i].code);
    EXPECT_EQ(codes, (std::vector<uint32_t>{0x501, version == 2 ? 0x600u : 0x603u, 0x505, 0x504,
                                            0x20C00361, 0x20C00359}));
    EXPECT_EQ(p[1].reason, 1u);
    EXPECT_EQ(p[2].text, "from the service\n");
    if (version > 2) {
        EXPECT_EQ(p[2].log_type, 2u);
    }
    EXPECT_EQ(session.result.load(), -1); // still forwarding
}

INSTANTIATE_TEST_SUITE_P(Versions, NdmpdPostsAtVersion, ::testing::Values(2, 3, 4));

KD_TEST_HELPER(dead_service)
{
    kd_test::helper_ready();
    for (;;)
        pause();
}

TEST_F(NdmpdPosts, ADeadServiceHaltsWithAnInternalError)
{
    kd_test::HelperProcess service;
    ASSERT_TRUE(service.start("dead_service"));
    ASSERT_TRUE(service.wait_ready());
    start(4);
    kd::ndmpd::set_field<int>(area, NDMPD_SA_SERVICE_PID, service.pid());
    service.signal(SIGKILL);
    int status = 0;
    ASSERT_TRUE(service.wait_exit(&status));
    ASSERT_TRUE(dma.wait_posts(2));
    EXPECT_EQ(dma.posts()[1].code, 0x501u);
    EXPECT_EQ(dma.posts()[1].reason, 3u);
}

// Another maker's DMA cannot decode this system's posts (one that meets an
// unknown request loses its place among the replies): it gets the standard
// ones alone, the class's posts and history blocks are taken unsent, and LOG
// types stay within the standard four.
TEST_F(NdmpdPosts, ADmaThatNeverSpokeTheClassGetsOnlyStandardPosts)
{
    session.speaks_class = false;
    start(4);
    post(0x20C00361, kd_test::Bytes(128, 1));
    history(6, "a b\nc");
    post(0x501, u32(1));
    ASSERT_TRUE(dma.wait_posts(2));
    post(0x505, kd_test::Bytes(16, 0));
    // The data service's output levels become the standard LOG types.
    const uint32_t levels[][2] = {{5, 0}, {6, 3}, {7, 2}, {9, 2}, {2, 2}, {1, 1}};
    for (const auto &l : levels)
        post(0x603, log_payload(l[0], "output\n"));
    ASSERT_TRUE(dma.wait_posts(3 + std::size(levels)));
    std::vector<uint32_t> codes;
    for (const auto &p : dma.posts())
        codes.push_back(p.code);
    EXPECT_EQ(codes, (std::vector<uint32_t>{0x502, 0x501, 0x505, 0x603, 0x603, 0x603, 0x603,
                                            0x603, 0x603}));
    for (size_t i = 0; i < std::size(levels); ++i)
        EXPECT_EQ(dma.posts()[3 + i].log_type, levels[i][1]) << levels[i][0];
    // The session takes the block in its own time.
    ndmpd_ring r;
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    do {
        std::this_thread::yield();
        std::memcpy(&r, area + NDMPD_SA_HISTORY_RING, sizeof r);
    } while (r.get != r.put && std::chrono::steady_clock::now() < until);
    EXPECT_EQ(r.get, r.put) << "the history block is taken";
    EXPECT_EQ(dma.posts().size(), 3 + std::size(levels));
}

// A DMA may stop reading at the data halt: the history blocks the service
// closed before it halted reach it ahead of the halt, whichever ring the
// session looks at first; the posts keep their order among themselves.
TEST_F(NdmpdPosts, TheIndexReachesTheDmaAheadOfTheDataHalt)
{
    start(4);
    {
        std::lock_guard<std::mutex> hold(session.pass);
        post(0x505, kd_test::Bytes(16, 0));
        history(10, "+dir\na\n-\n"); // the smallest area holds one block
        post(0x501, u32(0));
        post(0x20C00361, kd_test::Bytes(128, 1));
    }
    ASSERT_TRUE(dma.wait_posts(5)) << dma.posts().size();
    std::vector<std::pair<uint32_t, std::string>> got;
    for (const auto &p : dma.posts())
        got.emplace_back(p.code, p.code == 0x20C00360 ? std::string(p.text.c_str()) : "");
    EXPECT_EQ(got, (std::vector<std::pair<uint32_t, std::string>>{{0x502, ""},
                                                                   {0x505, ""},
                                                                   {0x20C00360, "+dir\na\n-\n"},
                                                                   {0x501, ""},
                                                                   {0x20C00361, ""}}));
}

// The same for the halt the session tells of a service that died: what it
// indexed before is sent first.
TEST_F(NdmpdPosts, TheIndexOfADeadServiceGoesAheadOfItsHalt)
{
    kd_test::HelperProcess service;
    ASSERT_TRUE(service.start("dead_service"));
    ASSERT_TRUE(service.wait_ready());
    start(4);
    service.signal(SIGKILL);
    int status = 0;
    ASSERT_TRUE(service.wait_exit(&status));
    {
        std::lock_guard<std::mutex> hold(session.pass);
        history(3, "-\n");
        kd::ndmpd::set_field<int>(area, NDMPD_SA_SERVICE_PID, service.pid());
    }
    ASSERT_TRUE(dma.wait_posts(3)) << dma.posts().size();
    EXPECT_EQ(dma.posts()[1].code, 0x20C00360u);
    EXPECT_EQ(dma.posts()[2].code, 0x501u);
    EXPECT_EQ(dma.posts()[2].reason, 3u);
}

TEST_F(NdmpdPosts, HistoryBlocksAreCheckedBeforeTheyAreSent)
{
    start(4);
    history(6, "a b\nc");
    ASSERT_TRUE(dma.wait_posts(2));
    EXPECT_EQ(dma.posts()[1].code, 0x20C00360u);
    history(0, ""); // used 0: its text is not shorter
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (session.result.load() == -1 && std::chrono::steady_clock::now() < until)
        dma.wait_posts(dma.posts().size() + 1);
    EXPECT_EQ(session.result.load(), 0);
}

TEST_F(NdmpdPosts, AHistoryBlockClaimingMoreThanItsSlotIsRefused)
{
    start(4);
    history(8192 - 3, "x");
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (session.result.load() == -1 && std::chrono::steady_clock::now() < until)
        dma.wait_posts(dma.posts().size() + 1);
    EXPECT_EQ(session.result.load(), 0);
    EXPECT_EQ(dma.posts().size(), 1u);
}

} // namespace
