// kdixd's command line, the service messages of module 136, who may send
// them, its console words and the peers that must not hurt it.
#include <arpa/inet.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "programs/daemon/connections/daemon_connections.h"
#include "programs/kdixd/tests/support_kdixd.h"
#include "programs/testsupport/hostile_peers.h"
#include "core/util/utilities.h"
#include "platform/text/text.h"
#include "testsupport/outside_program.h"
#include "testsupport/taken_ports.h"

namespace
{

using kd_test::Bytes;
using kd_test::FrameDaemon;
using kd_test::RawMessage;
using kd_test::RawPeer;
using kd_test::words;

// Adds nothing to the base fixture except a suite name. The installation, the daemon, its port and
// helpers such as make_db, start, greet and log all come from KdixdTest.
class KdixdService : public kd_test::KdixdTest
{
};

// Each row runs the program to its end through run_program, so the fixture's daemon is never
// started and no database is made first.
TEST_F(KdixdService, CommandLinesThatEndAtOnce)
{
    struct Case {
        std::vector<std::string> args;
        int status;
        const char *output;
    };
    // A number outside the permitted sizes (100) and a word that is no number (x) get different
    // messages, so both rows are needed. The output column is a piece to find, not the whole text.
    const Case cases[] = {
        {{"-S", "100", kd_test::kClient},
         1,
         "Error: bad catalog block size: 100 Must be 32, 64, 128, 256 or 512"},
        {{"-S", "x", kd_test::kClient}, 1, "Error: bad catalog block size."},
        {{"hostA", "hostB"}, 1, "usage: kdixd { -V }"},
        {{"-i", "x", kd_test::kClient}, 1, "Error: bad import threshold value."},
        {{"-q", kd_test::kClient}, 1, "usage: kdixd"},
        {{"-?"}, 0, "-t        timeout foreground operations"},
        {{"-V"}, 0, "kdixd"},
    };
    for (const Case &c : cases) {
        kd_test::ProgramResult r = kd_test::run_program(KDIXD_PROGRAM, c.args);
        ASSERT_TRUE(r.finished) << c.args[0];
        // The exit status means something only after a normal exit, so this is checked apart from
        // the value: a death by signal then shows as such.
        EXPECT_TRUE(WIFEXITED(r.status)) << c.args[0];
        EXPECT_EQ(WEXITSTATUS(r.status), c.status) << c.args[0] << r.output;
        EXPECT_NE(r.output.find(c.output), std::string::npos) << c.args[0] << r.output;
    }
}

TEST_F(KdixdService, APortOperandIsTheOnlyPortListenedOn)
{
    make_db("indices.cur");
    // The number has to outlive the inner block while the object holding the port must not: held
    // is destroyed before the daemon starts, so the daemon can listen on that port itself.
    int wanted = 0;
    {
        kd_test::TakenPorts held;
        wanted = held.take(1);
    }
    ASSERT_GT(wanted, 0);
    ASSERT_TRUE(daemon.start(inst, FrameDaemon::kPipe, {kd_test::kClient, std::to_string(wanted)}));
    ASSERT_TRUE(daemon.read_interfaces()) << daemon.seen() << log();
    EXPECT_EQ(daemon.port(), wanted) << daemon.interfaces();
}

TEST_F(KdixdService, OnlyTheAdministrativeServerKeepsIndicesButStreamsRunAnywhere)
{
    // This installation's identity names another administrative server.
    kd_test::ScratchDir other;
    kd_test::NdmpdInstallation client_inst;
    ASSERT_TRUE(kd_test::make_ndmpd_installation(other.path(), &client_inst));
    security(client_inst, false);
    cvcf__init();
    cvu_host_id id{};
    int err = 0;
    ASSERT_TRUE(cvcf__local_read_host_id(&id, &err)) << std::hex << err;
    // Flipping the lowest bit gives a different identity whatever the old value was: 6 becomes 7
    // and 7 becomes 6. The rest of the identity stays valid, so the program must refuse because of
    // the mismatch.
    id.admin.time_low ^= 1;
    tx__add_to_text_list(&id.admin_ips, "127.0.0.1", 0, &err);
    ASSERT_TRUE(cvcf__local_write_host_id(&id, &err)) << std::hex << err;
    // Frees what the identity points to, such as the address list just extended. The structure
    // itself is on the stack, and it has to be written out before this.
    cvu__free_host_id_contents(&id);
    cvcf__term();
    kd_test::ProgramResult r = kd_test::run_program(KDIXD_PROGRAM, {kd_test::kClient, "0"});
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(WEXITSTATUS(r.status), 1) << r.output;
    // The reason for the refusal is looked for in the log of the second installation, not in the
    // program's output, which serves here only as failure detail.
    std::ifstream in(client_inst.temp + "/kdixd.log");
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_NE(text.str().find("is not an administrative server."), std::string::npos) << text.str();

    // The ascii index file processor, here on the administrative server.
    FrameDaemon ascii;
    // This is a second daemon object beside the fixture's, so the peer below must connect to
    // ascii.port() and not to the fixture's port.
    ASSERT_TRUE(ascii.start(inst, FrameDaemon::kPipe, {"-a", kd_test::kClient, "0"}));
    ASSERT_TRUE(ascii.read_interfaces()) << ascii.seen();
    RawPeer p;
    ASSERT_TRUE(p.connect(ascii.port()) && p.handshake());
    // Browsing needs the client's databases, which only the administrative
    // server keeps.
    EXPECT_EQ(p.status_of(CVD_MODULE_QIX, QIX__OPEN_REQ_MT, {}, 1), QIX_ERR_NO_CLIENT_SPEC);
    // The refused open left no database behind, so a close on the same connection has nothing to
    // act on and must say so.
    EXPECT_EQ(p.status_of(CVD_MODULE_QIX, QIX__INDEX_CLOSE_REQ_MT, {}), QIX_ERR_DB_NOT_OPEN);
}

TEST_F(KdixdService, ServiceMessagesAnswerAndAct)
{
    make_db("indices.cur");
    start(FrameDaemon::kPipe, {"-d"});
    ASSERT_FALSE(HasFatalFailure());
    RawPeer p;
    ASSERT_TRUE(greet(&p));
    RawMessage m;
    // One connection carries the whole test, and m is filled again by later requests, so its
    // message and body have to be checked before the next one is sent.
    ASSERT_EQ(p.status_of(CVD_MODULE_CVD, CVD__GET_DSTATE_REQ_MT, {}, 0, &m), 0);
    ASSERT_EQ(m.message, CVD__GET_DSTATE_RES_MT);
    EXPECT_EQ(m.body, words({16})) << "one -d: debug1";

    // Flags are answered before they act; 0x20 alone permits imports,
    // queues a collapse and asks for no scan.
    EXPECT_EQ(p.status_of(CVD_MODULE_CVD, CVD__SET_FLAGS_REQ_MT, words({0x20})), 0);
    // Two bytes cannot hold the flags word. The request is answered with an error and the
    // connection survives, as the later requests on p show.
    EXPECT_EQ(p.status_of(CVD_MODULE_CVD, CVD__SET_FLAGS_REQ_MT, {1, 2}), CVD_ERR_UNKNOWN_MESSAGE);
    EXPECT_EQ(p.status_of(CVD_MODULE_CVD, CVD__POLICY_CHANGE_NOTIFY_REQ_MT, words({4})), 0);
    EXPECT_TRUE(log_shows("policy 0x4 changed")) << log();
    // Its start, long before it reads the object store, knew its host.
    EXPECT_FALSE(log_shows("can't get my own host name", 0)) << log();
    ASSERT_EQ(p.status_of(CVD_MODULE_QIX, QIX__INQ_PEND_REQ_MT, {}, 1, &m), 0);
    EXPECT_EQ(m.body, Bytes({2, 0, 0, 0})) << "the collapse is pending";
    ASSERT_EQ(p.status_of(CVD_MODULE_QIX, QIX__INQ_PEND_REQ_MT, {}, 0, &m), 0);
    // The same question with 0 instead of 1 as its fourth argument gets a different answer, 1
    // rather than 2, so that argument takes part in the result.
    EXPECT_EQ(m.body, Bytes({1, 0, 0, 0}));

    // Mode 1 sets debug2; asked again at debug2 it changes nothing.
    for (int i = 0; i < 2; ++i)
        EXPECT_EQ(p.status_of(CVD_MODULE_CVD, CVD__CTL_DBMODE_REQ_MT, {1, 0, 0, 0}), 0);
    // The daemon started at 16. Two equal requests must leave it at 32; a mode that toggled or
    // climbed with each request would show another value here.
    ASSERT_EQ(p.status_of(CVD_MODULE_CVD, CVD__GET_DSTATE_REQ_MT, {}, 0, &m), 0);
    EXPECT_EQ(m.body, words({32}));
}

// The calling thread's network namespace, as a descriptor.
int this_netns()
{
    // Namespace changes apply to the calling thread, hence thread-self and not self. The open
    // descriptor keeps the namespace alive when no thread is in it; the caller closes it.
    return open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
}

// A connection to port at address to, from address from; -1 when none.
int connect_from(const char *from, const char *to, int port)
{
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{}, b{};
    // The source port stays 0, so the kernel picks one, while the bind below fixes the source
    // address. That address is what the daemon judges the peer by.
    a.sin_family = b.sin_family = AF_INET;
    b.sin_port = htons(static_cast<uint16_t>(port));
    if (s < 0 || inet_pton(AF_INET, from, &a.sin_addr) != 1 ||
        inet_pton(AF_INET, to, &b.sin_addr) != 1 ||
        bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
        connect(s, reinterpret_cast<sockaddr *>(&b), sizeof b) != 0) {
        if (s >= 0) close(s);
        return -1;
    }
    return s;
}

// The daemon runs in a network namespace of its own, joined by a veth pair
// to another namespace whose address is not the daemon's host's: that peer
// may browse, but may neither permit imports nor make it re-read policies.
TEST_F(KdixdService, FlagsAndPolicyNoticesComeOnlyFromThisHostsOwnAddresses)
{
    make_db("indices.cur");
    // Kept so that the thread can go back at the end; later tests in this process would otherwise
    // run in the private namespace.
    int root = this_netns();
    ASSERT_GE(root, 0);
    if (unshare(CLONE_NEWNET) != 0) GTEST_SKIP() << "network namespaces not permitted";
    int other_host = this_netns();
    ASSERT_EQ(setns(root, CLONE_NEWNET), 0);
    ASSERT_EQ(unshare(CLONE_NEWNET), 0);
    int this_host = this_netns();
    std::string link = "ip link set lo up && ip link add kdixa type veth peer name kdixb netns "
                       "/proc/" +
                       std::to_string(getpid()) + "/fd/" + std::to_string(other_host) +
                       " && ip addr add 10.231.0.1/24 dev kdixa && ip link set kdixa up";
    if (system(link.c_str()) != 0) {
        // A container may allow namespaces but not virtual links.
        EXPECT_EQ(setns(root, CLONE_NEWNET), 0);
        // The skip returns from the test at once, so the way back to the first namespace and the
        // closing have to come before it.
        for (int fd : {root, other_host, this_host})
            close(fd);
        GTEST_SKIP() << "no veth pair could be made";
    }
    // The far end of the pair lives in the other namespace, so its address can be set only from
    // there.
    ASSERT_EQ(setns(other_host, CLONE_NEWNET), 0);
    ASSERT_EQ(system("ip addr add 10.231.0.2/24 dev kdixb && ip link set kdixb up"), 0);
    ASSERT_EQ(setns(this_host, CLONE_NEWNET), 0);
    start(); // in this_host's namespace, as its children are
    ASSERT_FALSE(HasFatalFailure());
    // A socket stays in the namespace it was created in. The connection made here still goes over
    // the virtual link after the thread has switched back.
    ASSERT_EQ(setns(other_host, CLONE_NEWNET), 0);
    int foreign = connect_from("10.231.0.2", "10.231.0.1", port);
    ASSERT_EQ(setns(this_host, CLONE_NEWNET), 0);
    int other_own = connect_from("10.231.0.1", "127.0.0.1", port);
    int loopback = connect_from("127.0.0.1", "127.0.0.1", port);
    // The peer takes over each connection in place of its own.
    struct Case {
        const char *who;
        int fd;
        int code;
    } const cases[] = {
        {"the loopback address", loopback, 0},
        {"another address of this host", other_own, 0},
        {"another host", foreign, CVD_ERR_UNTRUSTED_HOST},
    };
    for (const Case &c : cases) {
        ASSERT_GE(c.fd, 0) << c.who;
        RawPeer p;
        // The ordinary connection gives the peer a descriptor, which dup2 then replaces with the
        // prepared socket. The handshake must follow the swap, because it is the prepared
        // connection that has to be identified.
        ASSERT_TRUE(p.connect(port) && dup2(c.fd, p.fd()) == p.fd()) << c.who;
        close(c.fd);
        ASSERT_TRUE(p.handshake()) << c.who;
        EXPECT_EQ(p.status_of(CVD_MODULE_CVD, CVD__SET_FLAGS_REQ_MT, words({0})), c.code) << c.who;
        EXPECT_EQ(p.status_of(CVD_MODULE_CVD, CVD__POLICY_CHANGE_NOTIFY_REQ_MT, words({4})), c.code)
            << c.who;
        // Browsing is any identified peer's.
        EXPECT_EQ(p.status_of(CVD_MODULE_QIX, QIX__OPEN_REQ_MT, {}, 1), 0) << c.who;
    }
    EXPECT_TRUE(log_shows("service request from an address not this host's own refused")) << log();
    // Must come before root is closed, as the descriptor is the way back.
    EXPECT_EQ(setns(root, CLONE_NEWNET), 0);
    for (int fd : {root, other_host, this_host})
        close(fd);
}

TEST_F(KdixdService, TwoDebugOptionsStartAtDebug2)
{
    make_db("indices.cur");
    start(FrameDaemon::kPipe, {"-d", "-d"});
    ASSERT_FALSE(HasFatalFailure());
    RawPeer p;
    ASSERT_TRUE(greet(&p));
    RawMessage m;
    ASSERT_EQ(p.status_of(CVD_MODULE_CVD, CVD__GET_DSTATE_REQ_MT, {}, 0, &m), 0);
    EXPECT_EQ(m.body, words({32}));
}

TEST_F(KdixdService, WithTrustedHostsOnAnUnprovenPeerMayNotBrowse)
{
    security(inst, true);
    make_db("indices.cur");
    start();
    ASSERT_FALSE(HasFatalFailure());
    RawPeer p;
    ASSERT_TRUE(greet(&p));
    // Test messages stay open to any peer; the catalog does not.
    RawMessage m;
    EXPECT_EQ(p.status_of(CVD_MODULE_NS, DMN_TEST_ECHO, {1, 2, 3}, 0, &m), 0);
    EXPECT_EQ(p.status_of(CVD_MODULE_QIX, QIX__OPEN_REQ_MT, {}, 1), CVD_ERR_UNTRUSTED_HOST);
    // The refused open also ends the connection, which is why the echo is tried before it.
    EXPECT_TRUE(p.closed_within(5000));
    EXPECT_TRUE(log_shows("is not trusted to use the catalog index")) << log();
}

TEST_F(KdixdService, AfterItsLastClientLeftItEndsPastTheIdleLimit)
{
    make_db("indices.cur");
    start(FrameDaemon::kPipe, {"-r"}, {"KDIXD_WATCHDOG_MS=200"});
    ASSERT_FALSE(HasFatalFailure());
    {
        // The peer lives only in this block, and its end is the departure of the last client. The
        // open must be answered before that, so that there was a client to lose.
        RawPeer p;
        ASSERT_TRUE(greet(&p));
        ASSERT_EQ(p.status_of(CVD_MODULE_QIX, QIX__OPEN_REQ_MT, {}, 1), 0);
        EXPECT_TRUE(log_shows("->RPC   QIX__OPEN_REQ ()")) << log();
    }
    // The text stops after the first digit of the observed value, so a count of 13, the first one
    // past 12, matches.
    EXPECT_TRUE(log_shows("idle time limit exceeded -- max is 12, observed is 1", 30000)) << log();
    EXPECT_EQ(daemon.wait_exit(20000), 0);
}

TEST_F(KdixdService, ConsoleShowsTheFileTable)
{
    make_db("indices.cur");
    start(FrameDaemon::kTerminal);
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(daemon.type("ft"));
    EXPECT_TRUE(daemon.shows("relative pathname      id    handle  code    pid      last updated"))
        << daemon.seen();
    EXPECT_TRUE(daemon.shows("indices.cur           cur")) << daemon.seen();
    EXPECT_TRUE(
        daemon.shows("flags:  WL=was_locked   NL=now_locked   EL=we_locked    FS=first_scan"))
        << daemon.seen();
    // An unknown word is answered and does no harm: the console still takes the Q that follows.
    ASSERT_TRUE(daemon.type("xyz"));
    EXPECT_TRUE(daemon.shows("invalid command \"xyz\"")) << daemon.seen();
    ASSERT_TRUE(daemon.type("Q"));
    EXPECT_EQ(daemon.wait_exit(), 0);
}

// dstr reads only inside a block the memory manager lists as live, and
// never past its end; any other address is refused.
TEST_F(KdixdService, DstrReadsOnlyLiveBlocksTheMemoryManagerKnows)
{
    make_db("indices.cur");
    start(FrameDaemon::kTerminal, {}, {"MMMAINTALLOCDB=1"});
    ASSERT_FALSE(HasFatalFailure());
    // The program's leaf name is a live block of known text: "kdixd".
    size_t from = daemon.seen().size();
    ASSERT_TRUE(daemon.type("mm"));
    ASSERT_TRUE(daemon.shows(": FSPpr/arg0_leaf", 20000, from)) << daemon.seen();
    std::string table = daemon.seen().substr(from);
    // The address stands before the name in the table, so the search runs backwards from the name
    // to the nearest " @ ". The 3 added below skips that separator, and strtoull stops at the
    // first character that is no hex digit.
    size_t at = table.rfind(" @ ", table.find(": FSPpr/arg0_leaf"));
    ASSERT_NE(at, std::string::npos) << table;
    unsigned long long leaf = std::strtoull(table.c_str() + at + 3, nullptr, 16);
    auto hex = [](unsigned long long v) {
        char b[32];
        std::snprintf(b, sizeof b, "%llx", v);
        return std::string(b);
    };
    // "kdixd" and its closing null take 6 bytes. A limit of 3 from the start gives "kdi" and 2
    // from the next byte gives "di"; a limit of 7 runs past the end, and the start plus 6 is
    // already outside. The line ending in the expected text catches output that is too long.
    struct Case {
        std::string words;
        std::vector<std::string> shown; // any one of them
    } const cases[] = {
        {"dstr " + hex(leaf) + " 3", {"kdi\r", "kdi\n"}},
        {"dstr " + hex(leaf + 1) + " 2", {"di\r", "di\n"}},
        {"dstr", {"string address required"}},
        {"dstr " + hex(leaf) + " 7", {"bad limit"}},
        {"dstr " + hex(leaf + 6), {"bad string address"}},
        {"dstr 10", {"bad string address"}},
        {"dstr zz", {"bad string address"}},
    };
    for (const Case &c : cases) {
        // Set anew for each row, since several rows expect the same words and an earlier answer
        // would otherwise satisfy a later one.
        from = daemon.seen().size();
        ASSERT_TRUE(daemon.type(c.words)) << c.words;
        // Alternatives are tried in turn, with a short wait for all but the last, which gets the
        // full 20000. Once one is seen, the others are not waited for.
        bool seen = false;
        for (const std::string &text : c.shown)
            seen = seen || daemon.shows(text, text == c.shown.back() ? 20000 : 500, from);
        EXPECT_TRUE(seen) << c.words << "\n" << daemon.seen().substr(from);
    }
    ASSERT_TRUE(daemon.type("Q"));
    EXPECT_EQ(daemon.wait_exit(), 0);
}

TEST_F(KdixdService, RandomRequestsLeaveTheDaemonServing)
{
    make_db("indices.cur");
    // A damaged update copy sits in the table beside the good database:
    // with updates off it is kept.
    std::ofstream(in_client("indices.upd")) << std::string(300, '\x7f');
    // An empty file is enough here. The temporary stream closes it at the end of the statement, so
    // it is in place before the daemon starts.
    std::ofstream(in_client("NOUPDATE"));
    start();
    ASSERT_FALSE(HasFatalFailure());
    // Stays connected with a database open while the random requests arrive over other
    // connections.
    RawPeer keeper;
    ASSERT_TRUE(greet(&keeper));
    ASSERT_EQ(keeper.status_of(CVD_MODULE_QIX, QIX__OPEN_REQ_MT, {}, 1), 0);
    kd_test::RandomRequestRules rules;
    // A fixed seed repeats the same requests on each run, so a failure can be reproduced.
    rules.seed = 157;
    rules.rounds = 1500;
    rules.favoured = {CVD_MODULE_QIX, CVD_MODULE_CVD};
    kd_test::RandomRequestResult r = kd_test::random_requests(port, rules);
    ASSERT_TRUE(r.failure.empty()) << r.failure << log();
    // Without this, a run in which no request got an answer would pass.
    EXPECT_GT(r.answered, 0);
    // Nothing was written outside the client's index directory's own files.
    std::vector<std::string> leaves;
    if (DIR *d = opendir(client_dir.c_str())) {
        while (dirent *e = readdir(d))
            if (e->d_name[0] != '.') leaves.emplace_back(e->d_name);
        closedir(d);
    }
    for (const std::string &l : leaves)
        EXPECT_TRUE(l.rfind("indices.", 0) == 0 || l == "NOUPDATE") << l;
    EXPECT_TRUE(exists("indices.upd"));
    qix__r_handle *h = nullptr;
    int err = 0;
    ASSERT_TRUE(qix__r_connect(&cvd__local_cdesc, kd_test::kClient, &h, &err)) << std::hex << err;
    // A writable array and not a literal, because the call takes the buffer together with its
    // size. A directory set through the client library shows that the good database can still be
    // browsed.
    char path[64] = "/data";
    EXPECT_TRUE(qix__r_set_dir(h, path, sizeof path, 0, 1, nullptr, &err)) << std::hex << err;
    qix__r_disconnect(h, &err);
}

} // namespace
