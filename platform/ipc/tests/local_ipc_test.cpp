/*
 * Runs named local endpoints through the event loop, usually with server and client in one
 * process. A listening Instance gets its client in on_connect, which accepts it and arms a read,
 * and on_read copies how that read ended into the Instance. Tests turn the loop with run_until and
 * then look at those fields; a further message needs ipc__refresh_rcxt first. Helper processes
 * take the part of a server that starts late and of a client under another user. The fixture gives
 * each test its own endpoint directory through TMPDIR.
 */
#include "platform/ipc/local_ipc.h"
#include "platform/ipc/internal/local_ipc_internal.h"
#include "platform/events/event_manager.h"
#include "testsupport/helper_process.h"
#include "testsupport/scratch_dir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <grp.h>
#include <pwd.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace
{

using Clock = std::chrono::steady_clock;

// One server instance: accepts its client and reads messages from it.
struct Instance {
    // Set by ipc__listen; on_connect reads its record, so the connection event may only be added
    // after a successful listen.
    ipc_handle *handle = nullptr;
    // The read context is given the addresses of header and body, so an Instance must stay where
    // it is while its read event is registered.
    ipc_rcxt r{};
    ns_header header{};
    unsigned char body[IPC_MAX_BODY]{};
    bool connected = false;
    // Grows with each ended read, so a caller notes the value and turns the loop until it differs.
    int reads = 0;
    int state = 0;
    // Stays -1 until a read ends, which tells "nothing yet" from success, 0.
    int outcome = -1;
    std::string last_body;
};

// Completion of a read, good or bad. State and error are copied out here because the tests look at
// them later, after the loop has returned.
void on_read(int, int, void *data, int *err)
{
    auto *in = static_cast<Instance *>(data);
    ++in->reads;
    in->state = in->r.state;
    in->outcome = *err;
    // The header's length counts the header itself, so a length of NS_HEADER_SIZE + 5 yields five
    // body bytes. Only a complete message may be copied: a refused one can carry a length below
    // the header size, where the subtraction would wrap, or one beyond the body buffer.
    if (in->r.state == NS_STATE_COMPLETE)
        in->last_body.assign(reinterpret_cast<char *>(in->body),
                             in->header.length - NS_HEADER_SIZE);
}

// Loop callback for a waiting client; handle is the Instance that was given to
// ipc__add_connection_event. A refused accept returns early and leaves connected false, which the
// stranger test checks.
void on_connect(int, int, void *handle, int *)
{
    auto *in = static_cast<Instance *>(handle);
    ipc_connection *conn = nullptr;
    int err = 0;
    if (!ipc__accept(in->handle->record, &conn, &err)) return;
    ipc__add_read_event(conn, &in->r, ipc__read_func, "test read", &err);
    ipc__init_rcxt(conn, &in->r, &in->header, in->body, sizeof in->body, on_read, in);
    // Set last, after the read event has been added, because TearDown takes it as the sign that
    // there is a read event to remove.
    in->connected = true;
}

// Serves one client of endpoint argv[0]: answers every message with the
// client's user name, then the body it got, until the client leaves.
KD_TEST_HELPER(ipc_echo_server)
{
    ev__init();
    ipc__init();
    Instance in;
    int err = 0;
    // Each step that can fail has its own exit code: 2 for listening, 3 for the connection event,
    // 4 for the reply.
    if (!ipc__listen(1, argv[0], nullptr, nullptr, &in.handle, &err)) return 2;
    if (!ipc__add_connection_event(in.handle->record, &in, on_connect, "echo", &err)) return 3;
    // Reported only once the endpoint listens and its event is registered, so a parent returning
    // from wait_ready can connect at once.
    kd_test::helper_ready();
    for (;;) {
        int reads = in.reads;
        // A round of the loop may serve something other than a finished read, such as the
        // connection itself, so it repeats until the count moves.
        while (in.reads == reads)
            ev__wait(&err);
        // A client that leaves ends the read in a state other than complete, which is the normal
        // way out of this endless loop.
        if (in.state != NS_STATE_COMPLETE) return 0;
        ipc_identity who{};
        ipc__ident_connection(in.handle->record, &who, &err);
        std::string reply = std::string(who.user) + ":" + in.last_body;
        // The length covers header and text: for user "ann" and body "hello" the reply is
        // "ann:hello", 9 bytes, so the length is NS_HEADER_SIZE + 9.
        ns_header h{7, 2, 0, static_cast<uint32_t>(NS_HEADER_SIZE + reply.size()), 0, {}};
        ipc_wcxt w{};
        ipc__init_wcxt(
            in.handle->record, &w, &h, reply.data(), [](int, int, void *, int *) {}, nullptr);
        // The write context, header and reply text are locals of this round, so a write that is
        // not finished here cannot be carried on and ends the helper.
        if (ipc__write(&w) != NS_STATE_COMPLETE) return 4;
        // Makes the read context ready for the next message; last_body already holds its own copy
        // of the old one.
        ipc__refresh_rcxt(&in.r);
    }
}

// Connects as the user nobody (started as root) and reports how its first
// read ended: exit 0 when the server closed the connection.
KD_TEST_HELPER(ipc_stranger)
{
    // The user id goes last: once root is given up, the process may no longer change its groups or
    // group id.
    if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0) return 2;
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, argv[0], sizeof addr.sun_path - 1);
    if (connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) return 3;
    // A connect to a listening socket succeeds from the backlog before the server accepts, so the
    // parent can be told now and turn its loop afterwards.
    kd_test::helper_ready();
    char c;
    // The read blocks until the server acts. Zero means end of file, so the server closed the
    // connection; a byte or an error gives exit code 4.
    return read(fd, &c, 1) == 0 ? 0 : 4;
}

// Keeps the instances and clients a test makes, so that TearDown can take them apart even when an
// assertion ended the test early.
class LocalIpc : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        // Must precede ipc__init and the start of helpers, since server and client only meet if
        // they use the same directory.
        setenv("TMPDIR", dir.path().c_str(), 1);
        ASSERT_EQ(ev__init(), EV_VERSION);
        ASSERT_EQ(ipc__init(), IPC_VERSION);
    }
    void TearDown() override
    {
        int err = 0;
        for (Instance *in : instances) {
            // Events are removed before the disconnect because they are reached through the
            // handle's record.
            if (in->connected) ipc__remove_read_event(in->handle->record, &in->r, &err);
            // The connection event is tracked apart from connected: an instance may still be
            // waiting, or may never have been given an event.
            if (in->handle->record->connect_event >= 0)
                ipc__remove_connection_event(in->handle->record, in, &err);
            ipc__disconnect_buffered(in->handle, &err);
        }
        for (ipc_handle *h : clients)
            ipc__disconnect_buffered(h, &err);
        ipc__term();
        ev__term();
    }

    // A listening instance of name, waiting for its client.
    void listen(Instance *in, const char *name, bool wait_now = true)
    {
        int err = 0;
        ASSERT_TRUE(ipc__listen(4, name, nullptr, nullptr, &in->handle, &err)) << std::hex << err;
        // Recorded before the event is added, so TearDown disconnects the instance even if the
        // next assertion fails.
        instances.push_back(in);
        if (!wait_now) return;
        ASSERT_TRUE(ipc__add_connection_event(in->handle->record, in, on_connect, "test", &err))
            << std::hex << err;
    }

    // Connects and finishes the client side. On failure it returns null with the reason in err,
    // and nothing is left for TearDown.
    ipc_handle *connect(const char *name, int timeout_ms, int *err)
    {
        ipc_handle *h = nullptr;
        if (ipc__connect(name, timeout_ms, &h, err)) {
            ipc__client_accept(h->record, err);
            clients.push_back(h);
        }
        return h;
    }

    // Runs the loop until done() or about 20 rounds of at most a second.
    template <typename Done> bool run_until(Done done)
    {
        // done is tested before each round, so a condition that already holds costs no wait; the
        // call after the loop catches one met in the twentieth round.
        for (int i = 0; i < 20 && !done(); ++i) {
            int err = 0;
            ev__check(&err);
        }
        return done();
    }

    // A plain socket to the endpoint, for writing what no ipc__write would.
    int raw_client(const char *name)
    {
        // The path is the one ipc__listen uses for name under the fixture's directory. The caller
        // closes the descriptor.
        int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::string path = dir.path() + "/ipc/" + name;
        std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
        EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
        return fd;
    }

    // An instance the fixture keeps until after TearDown.
    Instance &make_instance() { return owned.emplace_back(); }

    kd_test::ScratchDir dir;
    // A deque, because adding at its end does not move the elements already there, and callbacks
    // and read contexts hold their addresses.
    std::deque<Instance> owned;
    std::vector<Instance *> instances;
    std::vector<ipc_handle *> clients;
};

// Outcome of one write, or of a read in the test that hands on_write to a read context; err stays
// -1 until the callback runs.
struct WriteDone {
    int calls = 0;
    int err = -1;
};

void on_write(int, int, void *data, int *err)
{
    auto *d = static_cast<WriteDone *>(data);
    ++d->calls;
    d->err = *err;
}

// The refused body comes between two good ones on a single connection, so the empty message
// arriving after it shows that the refusal put no stray bytes on the stream.
TEST_F(LocalIpc, BodiesUpToTheLimitArriveAndLongerOnesAreRefusedAtTheWrite)
{
    Instance &server = make_instance();
    listen(&server, "limits");
    int err = 0;
    ipc_handle *client = connect("limits", 5000, &err);
    ASSERT_NE(client, nullptr) << std::hex << err;
    ASSERT_TRUE(run_until([&] { return server.connected; }));

    struct Case {
        int body;
        int state;
        int err;
    } cases[] = {{IPC_MAX_BODY, NS_STATE_COMPLETE, 0},
                 {IPC_MAX_BODY + 1, NS_STATE_ERROR, IPC_ERR_OVERFLOW},
                 {0, NS_STATE_COMPLETE, 0}};
    for (const Case &c : cases) {
        // The fill letter depends on the length, so neighbouring sizes differ in content as well.
        std::string body(static_cast<size_t>(c.body), static_cast<char>('a' + c.body % 26));
        ns_header h{9, 1, 3, static_cast<uint32_t>(NS_HEADER_SIZE + c.body), 0, {}};
        ipc_wcxt w{};
        WriteDone done;
        ipc__init_wcxt(client->record, &w, &h, body.data(), on_write, &done);
        EXPECT_EQ(ipc__write(&w), c.state) << c.body;
        // The callback must have run exactly once by the time ipc__write returns, for a refusal
        // too.
        EXPECT_EQ(done.calls, 1) << c.body;
        EXPECT_EQ(done.err, c.err) << c.body;
        // A refused message never reaches the server, so waiting for a read would only use up the
        // rounds.
        if (c.err != 0) continue;
        int reads = server.reads;
        ASSERT_TRUE(run_until([&] { return server.reads > reads; }));
        EXPECT_EQ(server.state, NS_STATE_COMPLETE);
        EXPECT_EQ(server.header.module, 9);
        EXPECT_EQ(server.header.sequence, 3);
        EXPECT_EQ(server.last_body, body) << c.body;
        ipc__refresh_rcxt(&server.r);
    }
}

TEST_F(LocalIpc, ReaderEndsOnWhatNoWriterSends)
{
    struct Case {
        const char *what;
        // length is what the header claims and bytes is what follows it. The first case claims 100
        // body bytes, sends 10 and closes.
        uint32_t length;
        int bytes;
        int state;
        int err;
    } cases[] = {
        {"peer closes mid-message", NS_HEADER_SIZE + 100, 10, NS_STATE_CLOSED, 0},
        {"length beyond the body buffer", NS_HEADER_SIZE + IPC_MAX_BODY + 1, 0, NS_STATE_ERROR,
         IPC_ERR_OVERFLOW},
        {"length below a header", 8, 0, NS_STATE_CLOSED, 0},
    };
    int n = 0;
    for (const Case &c : cases) {
        // Every case ends its connection, so each gets a fresh instance on its own endpoint: raw0,
        // raw1, raw2.
        Instance *server = &make_instance();
        std::string name = "raw" + std::to_string(n++);
        listen(server, name.c_str());
        int fd = raw_client(name.c_str());
        ASSERT_TRUE(run_until([&] { return server->connected; })) << c.what;
        ns_header h{1, 1, 0, c.length, 0, {}};
        std::string bytes(reinterpret_cast<char *>(&h), sizeof h);
        bytes += std::string(static_cast<size_t>(c.bytes), 'x');
        ASSERT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
        close(fd);
        ASSERT_TRUE(run_until([&] { return server->reads > 0; })) << c.what;
        EXPECT_EQ(server->state, c.state) << c.what;
        EXPECT_EQ(server->outcome, c.err) << c.what;
    }
}

// connect has to turn the event loop between its attempts, otherwise the timer that starts the
// server could not fire inside the call.
TEST_F(LocalIpc, ClientStartedBeforeItsServerRetriesUntilTheEndpointExists)
{
    // The server starts from a timer of the client's own loop, after the
    // client found no endpoint; the client's user name comes back from it.
    kd_test::HelperProcess server;
    struct Starter {
        kd_test::HelperProcess *server;
        bool started = false;
    } starter{&server};
    int err = 0;
    ASSERT_TRUE(ev__add(
        EV_REL_TIME, 300, &starter,
        [](int, int, void *handle, int *e) {
            auto *s = static_cast<Starter *>(handle);
            s->started = s->server->start("ipc_echo_server", {"late"}) && s->server->wait_ready();
            // The timer removes itself so the server is started only once.
            ev__delete(EV_REL_TIME, 300, handle, e);
        },
        "start the server", &err));
    // The counter belongs to the module's state, so it is cleared first; two attempts then mean
    // one that found nothing and one that got through.
    kd::ipc::state()->connect_attempts = 0;
    ipc_handle *client = connect("late", 30000, &err);
    ASSERT_NE(client, nullptr) << std::hex << err;
    EXPECT_TRUE(starter.started);
    EXPECT_GE(kd::ipc::state()->connect_attempts, 2);

    ipc_rcxt r{};
    ns_header reply{};
    unsigned char body[IPC_MAX_BODY];
    WriteDone got;
    ASSERT_TRUE(ipc__add_read_event(client->record, &r, ipc__read_func, "reply", &err));
    ipc__init_rcxt(client->record, &r, &reply, body, sizeof body, on_write, &got);
    ns_header h{7, 1, 0, NS_HEADER_SIZE + 5, 0, {}};
    ipc_wcxt w{};
    WriteDone sent;
    ipc__init_wcxt(client->record, &w, &h, "hello", on_write, &sent);
    EXPECT_EQ(ipc__write(&w), NS_STATE_COMPLETE);
    ASSERT_TRUE(run_until([&] { return got.calls > 0; }));
    ASSERT_EQ(r.state, NS_STATE_COMPLETE);
    passwd *me = getpwuid(geteuid());
    ASSERT_NE(me, nullptr);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(body), reply.length - NS_HEADER_SIZE),
              std::string(me->pw_name) + ":hello");
    // The read context and its buffers are locals, so the event goes before they do.
    ipc__remove_read_event(client->record, &r, &err);
}

// The bounds on the count show that attempts are spaced: six within 2600 ms are about 520 ms
// apart, while a loop without pauses would go far past that.
TEST_F(LocalIpc, ClientGivesUpAtItsTimeOutAfterSpacedAttempts)
{
    kd::ipc::state()->connect_attempts = 0;
    auto start = Clock::now();
    int err = 0;
    EXPECT_EQ(connect("nobody-here", 2600, &err), nullptr);
    EXPECT_EQ(err, IPC_ERR_TIMEOUT);
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(2500));
    // One attempt at once, then one after each pause until the time-out.
    EXPECT_GE(kd::ipc::state()->connect_attempts, 3);
    EXPECT_LE(kd::ipc::state()->connect_attempts, 6);
}

TEST_F(LocalIpc, ClientWaitingBeforeTheInstanceWaitsIsTakenAtOnce)
{
    Instance &server = make_instance();
    listen(&server, "early", false);
    int err = 0;
    ASSERT_NE(connect("early", 5000, &err), nullptr) << std::hex << err;
    ASSERT_TRUE(
        ipc__add_connection_event(server.handle->record, &server, on_connect, "test", &err));
    int check = 0;
    // A single round, not run_until: the client was already queued when the event was added and
    // must be taken without further waiting.
    ev__check(&check);
    EXPECT_TRUE(server.connected);
}

TEST_F(LocalIpc, IdentityNeedsAnOpenConnection)
{
    Instance &server = make_instance();
    listen(&server, "ident");
    ipc_identity who{};
    int err = 0;
    EXPECT_FALSE(ipc__ident_connection(server.handle->record, &who, &err));
    EXPECT_EQ(err, IPC_ERR_NOT_CONNECTED);
    EXPECT_EQ(who.valid, 0);

    ASSERT_NE(connect("ident", 5000, &err), nullptr);
    ASSERT_TRUE(run_until([&] { return server.connected; }));
    ASSERT_TRUE(ipc__ident_connection(server.handle->record, &who, &err)) << std::hex << err;
    EXPECT_EQ(who.valid, 1);
    EXPECT_STREQ(who.user, getpwuid(geteuid())->pw_name);

    // The read event goes before the connection is closed, and connected is cleared so TearDown
    // does not remove it a second time.
    ipc__remove_read_event(server.handle->record, &server.r, &err);
    server.connected = false;
    ASSERT_TRUE(ipc__close(server.handle->record, &err));
    EXPECT_FALSE(ipc__ident_connection(server.handle->record, &who, &err));
    EXPECT_EQ(err, IPC_ERR_NOT_CONNECTED);
}

TEST_F(LocalIpc, EndpointsAreOpenOnlyToTheServiceGroup)
{
    // A directory left open to everyone is closed again at the next listen.
    std::string ipc_dir = dir.path() + "/ipc";
    ASSERT_EQ(mkdir(ipc_dir.c_str(), 0777), 0);
    // mkdir's mode is cut by the umask, for example 0777 to 0755 under 022, so chmod sets the open
    // mode explicitly.
    ASSERT_EQ(chmod(ipc_dir.c_str(), 0777), 0);
    Instance &server = make_instance();
    listen(&server, "private");
    struct stat st {
    };
    ASSERT_EQ(stat(ipc_dir.c_str(), &st), 0);
    // The mask 07777 takes in the set-id and sticky bits, so those must be clear too.
    EXPECT_EQ(st.st_mode & 07777, 0770u);
    EXPECT_EQ(st.st_gid, kd::ipc::state()->service_gid);
    ASSERT_EQ(stat((ipc_dir + "/private").c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0660u);

    // Which credentials may use an endpoint of a process of user 1000 with
    // service group 34.
    struct Case {
        // In turn: root, the same user, another user in the service group, and one who is neither.
        uid_t uid;
        gid_t gid;
        bool allowed;
    } cases[] = {{0, 0, true}, {1000, 1000, true}, {65534, 34, true}, {65534, 65534, false}};
    for (const Case &c : cases)
        EXPECT_EQ(kd::ipc::peer_allowed(c.uid, c.gid, 1000, 34), c.allowed)
            << c.uid << "/" << c.gid;
}

TEST_F(LocalIpc, StrangerIsClosedAtAcceptEvenThroughAnOpenDirectory)
{
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run a client as another user";
    gid_t groups[64];
    int count = 64;
    gid_t service = kd::ipc::state()->service_gid;
    ASSERT_GE(getgrouplist("nobody", 65534, groups, &count), 0);
    // If the group database puts nobody in the service group, a refusal cannot be expected, so the
    // test is skipped.
    for (int i = 0; i < count; ++i)
        if (groups[i] == service) GTEST_SKIP() << "nobody is in the service group here";
    Instance &server = make_instance();
    listen(&server, "guarded");
    // Someone opened the way: only the check at accept is left.
    ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
    ASSERT_EQ(chmod((dir.path() + "/ipc").c_str(), 0777), 0);
    ASSERT_EQ(chmod((dir.path() + "/ipc/guarded").c_str(), 0666), 0);
    kd_test::HelperProcess stranger;
    ASSERT_TRUE(stranger.start("ipc_stranger", {dir.path() + "/ipc/guarded"}));
    ASSERT_TRUE(stranger.wait_ready());
    int status = 0;
    bool ended = false;
    // The server accepts only while this loop turns, so the helper's exit is polled without
    // waiting between rounds.
    for (int i = 0; i < 20 && !ended; ++i) {
        int err = 0;
        ev__check(&err);
        ended = stranger.wait_exit(&status, std::chrono::milliseconds(0));
    }
    ASSERT_TRUE(ended);
    EXPECT_TRUE(kd_test::exited_with(status, 0)) << stranger.output();
    EXPECT_FALSE(server.connected);
}

TEST_F(LocalIpc, BadNamesAndTooManyInstances)
{
    struct Case {
        std::string name;
        int err;
    } cases[] = {{"", ER_SYSTEM_BASE + EINVAL},
                 {"a/b", ER_SYSTEM_BASE + EINVAL},
                 {"..", ER_SYSTEM_BASE + EINVAL},
                 {std::string(IPC_MAX_NAME + 1, 'n'), ER_SYSTEM_BASE + ENAMETOOLONG}};
    for (const Case &c : cases) {
        ipc_handle *h = nullptr;
        int err = 0;
        EXPECT_FALSE(ipc__listen(1, c.name.c_str(), nullptr, nullptr, &h, &err)) << c.name;
        EXPECT_EQ(err, c.err) << c.name;
    }
    // With a limit of one instance, the second listen gets EBUSY. These handles are not in the
    // fixture's list, so the test disconnects the first itself, and the endpoint's file goes with
    // it.
    ipc_handle *one = nullptr, *two = nullptr;
    int err = 0;
    ASSERT_TRUE(ipc__listen(1, "single", nullptr, nullptr, &one, &err));
    EXPECT_FALSE(ipc__listen(1, "single", nullptr, nullptr, &two, &err));
    EXPECT_EQ(err, ER_SYSTEM_BASE + EBUSY);
    ipc__disconnect_buffered(one, &err);
    EXPECT_FALSE(kd_test::exists(dir.path() + "/ipc/single"));
}

TEST_F(LocalIpc, InstancesHeldPastTheLastTermAreStillDisconnected)
{
    ipc_handle *held = nullptr;
    int err = 0;
    ASSERT_TRUE(ipc__listen(2, "outlived", nullptr, nullptr, &held, &err));
    // Balances the init in SetUp, so it is the last term and removes the endpoint although an
    // instance is still held. The handle must stay usable for the disconnect, and the init at the
    // end restores the count for TearDown.
    ipc__term();
    EXPECT_FALSE(kd_test::exists(dir.path() + "/ipc/outlived"));
    EXPECT_TRUE(ipc__disconnect_buffered(held, &err));
    ASSERT_EQ(ipc__init(), IPC_VERSION);
}

} // namespace
