// Daemons the real program starts on a port inquiry: the interface list
// read from the daemon's output, the "IPC" daemon, a daemon that reports
// nothing, an instance that finds another running, and the port records
// when one of two instances ends. The daemons are the component stand-in
// installed under their names.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/messaging/service_daemon_requests.h"
#include "programs/kdserviced/tests/support/svcd_fixture.h"
#include "testsupport/loopback_listener.h"
#include "testsupport/outside_program.h"
#include "testsupport/taken_ports.h"

namespace
{

using kd_test::Bytes;
using kd_test::RawMessage;
using kd_test::RawPeer;

constexpr int kRobot = 20;
constexpr int kIndex = 22;
constexpr int kLibrary = 88;

class KdservicedDaemons : public kd_test::ServicedFixture
{
  protected:
    void SetUp() override
    {
        ServicedFixture::SetUp();
        for (const char *name : {"kdrobotd", "kdixd"})
            install_standin(name);
    }
    void start_with(const std::vector<std::string> &env = {})
    {
        std::vector<std::string> all{standin_env()};
        all.insert(all.end(), env.begin(), env.end());
        start({"-d"}, all);
        ASSERT_TRUE(greet(&peer));
    }
    // INQ_PORT: the STATUS code, or 0 with the port and started flag.
    int inquire(int component, const std::string &qualifier, bool start, bool always, int *port,
                bool *started = nullptr)
    {
        RawMessage m;
        int code = peer.status_of(CVD_MODULE_CVD, CVD__INQ_PORT_REQ_MT,
                                  inq_port(component, start, always, qualifier), 0, &m);
        *port =
            code == 0 ? static_cast<int>(kd_test::word_at(m.body, CVD_INQ_PORT_RES_PORT_AT)) : -1;
        if (started != nullptr) *started = code == 0 && m.body[CVD_INQ_PORT_RES_STARTED_AT] != 0;
        return code;
    }
    // Ends a listening stand-in: it exits on its first connection.
    static void knock(int port)
    {
        const int s = kd_test::connect_to_loopback(port);
        if (s >= 0) close(s);
    }
    RawPeer peer;
};

TEST_F(KdservicedDaemons, StartsReportTheirInterfacesOrFail)
{
    start_with();
    int port = 0;
    bool started = false;
    ASSERT_EQ(inquire(kRobot, "lib1", true, false, &port, &started), 0);
    EXPECT_GT(port, 0);
    EXPECT_TRUE(started);
    EXPECT_TRUE(log_shows("received interface list"));
    // Known now: answered from its record, nothing started.
    int again = 0;
    ASSERT_EQ(inquire(kRobot, "lib1", true, false, &again, &started), 0);
    EXPECT_EQ(again, port);
    EXPECT_FALSE(started);
    // A daemon of local IPC only has no port to register.
    ASSERT_EQ(inquire(kRobot, "ipc", true, false, &port, &started), 0);
    EXPECT_EQ(port, 0);
    EXPECT_TRUE(started);
    EXPECT_TRUE(log_shows("Created daemon component kdrobotd pid "));
    EXPECT_TRUE(log_shows(" port 0 cmdline kdrobotd ipc"));
    EXPECT_EQ(inquire(kRobot, "empty", true, false, &port), QSD_ERR_DAEMON_INIT);
    EXPECT_TRUE(log_shows("daemon cmd \"kdrobotd empty\" failed"));
    // A daemon that is not installed.
    EXPECT_NE(inquire(kLibrary, "", true, false, &port), 0);
    EXPECT_TRUE(log_shows("note: can't find executable "));
    // Without an NDMP daemon installed there is no NDMP listener, and no
    // -N was needed.
    EXPECT_TRUE(log_shows("can't find the NDMP daemon executable"));
}

// A second instance that exits as "already running" leaves the first's
// port; once the first ends too, its port is withdrawn.
TEST_F(KdservicedDaemons, AnInstanceAlreadyRunningKeepsThePort)
{
    start_with();
    int first = 0, port = 0;
    ASSERT_EQ(inquire(kRobot, "single", true, false, &first), 0);
    ASSERT_GT(first, 0);
    EXPECT_EQ(inquire(kRobot, "single", false, true, &port), QSD_ERR_DAEMON_INIT);
    EXPECT_TRUE(log_shows("kdrobotd single is already running"));
    ASSERT_EQ(inquire(kRobot, "single", false, false, &port), 0);
    EXPECT_EQ(port, first);
    knock(first);
    EXPECT_TRUE(log_shows("kdrobotd single pid "));
    ASSERT_EQ(inquire(kRobot, "single", false, false, &port), 0);
    EXPECT_EQ(port, 0);
}

// The first instance started by hand: the daemon's own start finds it
// running and exits 5, and the daemon, which holds no port of a program it
// did not start, registers none for it.
TEST_F(KdservicedDaemons, AnInstanceStartedByHandMakesTheDaemonsStartGiveUp)
{
    kd_test::OutsideProgram by_hand;
    ASSERT_TRUE(by_hand.start(KD_COMPONENT_STANDIN, {"single"}, {standin_env()}));
    // Its interface list comes once it holds its lock.
    ASSERT_TRUE(wait_for([&] { return !by_hand.output().empty(); })) << by_hand.output();
    start_with();
    int port = 0;
    EXPECT_EQ(inquire(kRobot, "single", true, false, &port), QSD_ERR_DAEMON_INIT);
    EXPECT_TRUE(log_shows("kdrobotd single is already running"));
    ASSERT_EQ(inquire(kRobot, "single", false, false, &port), 0);
    EXPECT_EQ(port, 0);
    ASSERT_EQ(kill(by_hand.pid(), SIGTERM), 0);
    int status = 0;
    EXPECT_TRUE(by_hand.wait_exit(&status));
}

// Of two index daemons of one host, the one that stays gets its port
// registered again when the other ends.
TEST_F(KdservicedDaemons, TheSurvivorsPortIsRegisteredAgain)
{
    start_with();
    int older = 0, newer = 0, port = 0;
    ASSERT_EQ(inquire(kIndex, "host1", true, false, &older), 0);
    ASSERT_EQ(inquire(kIndex, "host1", false, true, &newer), 0);
    ASSERT_GT(newer, 0);
    ASSERT_NE(newer, older);
    knock(newer);
    EXPECT_TRUE(log_shows("re-registered this service to port " + std::to_string(older)));
    ASSERT_EQ(inquire(kIndex, "host1", false, false, &port), 0);
    EXPECT_EQ(port, older);
}

// A daemon that dies while the service daemon is held is found dead by the
// next port inquiry before its end event is taken. It is reaped there and
// then: the inquiry answers no stale port, its end is logged once, and a
// start starts it again.
TEST_F(KdservicedDaemons, ADaemonFoundDeadBeforeItsEndEventIsReapedThere)
{
    start_with();
    int first = 0;
    ASSERT_EQ(inquire(kRobot, "lib1", true, false, &first), 0);
    ASSERT_GT(first, 0);
    const std::string created = "Created daemon component kdrobotd pid ";
    const std::string all = log();
    const size_t at = all.find(created);
    ASSERT_NE(at, std::string::npos) << all;
    const int pid = std::atoi(all.c_str() + at + created.size());
    ASSERT_GT(pid, 0);
    // The inquiry waits in its socket before the daemon's end is there to
    // be seen.
    ASSERT_EQ(kill(daemon.pid(), SIGSTOP), 0);
    ASSERT_TRUE(
        peer.send(CVD_MODULE_CVD, CVD__INQ_PORT_REQ_MT, inq_port(kRobot, false, false, "lib1")));
    ASSERT_EQ(kill(pid, SIGKILL), 0);
    const std::string stat = "/proc/" + std::to_string(pid) + "/stat";
    const bool zombie = wait_for([&] {
        const std::string s = kd_test::read_file(stat);
        const size_t close = s.rfind(')');
        return close != std::string::npos && s.compare(close, 3, ") Z") == 0;
    });
    ASSERT_EQ(kill(daemon.pid(), SIGCONT), 0);
    ASSERT_TRUE(zombie);
    RawMessage m;
    ASSERT_TRUE(peer.read(&m, 30000));
    ASSERT_EQ(m.message, CVD__INQ_PORT_RES_MT);
    EXPECT_EQ(kd_test::word_at(m.body, CVD_INQ_PORT_RES_PORT_AT), 0u);
    const std::string ended = "kdrobotd lib1 pid " + std::to_string(pid) + " exited";
    EXPECT_TRUE(log_shows(ended)) << log();
    int port = 0;
    bool started = false;
    ASSERT_EQ(inquire(kRobot, "lib1", true, false, &port, &started), 0);
    EXPECT_TRUE(started);
    EXPECT_GT(port, 0);
    EXPECT_EQ(count(log(), ended), 1) << log();
}

// A daemon slow to report its interfaces holds only the clients that asked
// for it: others are served meanwhile, and a second inquiry for the same
// daemon waits for the same start.
TEST_F(KdservicedDaemons, ASlowStartHoldsOnlyItsClients)
{
    start_with();
    std::string fifo = dir.path() + "/slow1.fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    RawPeer first, second;
    ASSERT_TRUE(greet(&first));
    ASSERT_TRUE(greet(&second));
    ASSERT_TRUE(
        first.send(CVD_MODULE_CVD, CVD__INQ_PORT_REQ_MT, inq_port(kRobot, true, false, "slow1")));
    ASSERT_TRUE(log_shows("inquire port request component kdrobotd qual slow1"));
    ASSERT_TRUE(
        second.send(CVD_MODULE_CVD, CVD__INQ_PORT_REQ_MT, inq_port(kRobot, true, false, "slow1")));
    int quick = 0;
    ASSERT_EQ(inquire(kRobot, "quick", true, false, &quick), 0);
    EXPECT_GT(quick, 0);
    // The stand-in reports once the FIFO has had its writer.
    int w = open(fifo.c_str(), O_WRONLY);
    ASSERT_GE(w, 0);
    close(w);
    int ports[2] = {};
    RawPeer *waiting[2] = {&first, &second};
    for (int i = 0; i < 2; ++i) {
        RawMessage m;
        ASSERT_TRUE(waiting[i]->read(&m, 10000)) << i;
        ASSERT_EQ(m.message, CVD__INQ_PORT_RES_MT) << i;
        ports[i] = static_cast<int>(kd_test::word_at(m.body, CVD_INQ_PORT_RES_PORT_AT));
        EXPECT_NE(m.body[CVD_INQ_PORT_RES_STARTED_AT], 0) << i;
    }
    EXPECT_GT(ports[0], 0);
    EXPECT_NE(ports[0], quick);
    EXPECT_EQ(ports[1], ports[0]);
    // Each connection goes on with its next request.
    int port = 0;
    ASSERT_EQ(second.status_of(CVD_MODULE_CVD, CVD__INQ_PORT_REQ_MT,
                               inq_port(kRobot, false, false, "slow1"), 0, nullptr),
              0);
    ASSERT_EQ(inquire(kRobot, "slow1", false, false, &port), 0);
    EXPECT_EQ(port, ports[0]);
}

// A prefix too long for the command line is left out of the start.
TEST_F(KdservicedDaemons, AnOverlongForkPrefixIsLeftOut)
{
    start_with({"CVFORKPREFIX=" + std::string(324, 'p')});
    int port = 0;
    ASSERT_EQ(inquire(kRobot, "pfx", true, false, &port), 0);
    EXPECT_GT(port, 0);
    EXPECT_TRUE(log_shows("cmdline kdrobotd pfx"));
}

// A connection to the NDMP port is handed to an NDMP daemon of its own
// that holds the socket by its descriptor; this daemon keeps no copy, so
// the peer sees the end once the NDMP daemon closes it.
TEST_F(KdservicedDaemons, NdmpConnectionsAreHandedToTheirOwnDaemon)
{
    install_standin("kdndmpd");
    int ndmp = 0;
    {
        kd_test::TakenPorts ports;
        ndmp = ports.take(1);
        ASSERT_GT(ndmp, 0);
        ports.release_last();
    }
    start({"-d", "-c", "-m", std::to_string(ndmp)}, {standin_env()});
    ASSERT_TRUE(log_shows("listening for NDMP connections"));
    const int s = kd_test::connect_to_loopback(ndmp);
    ASSERT_GE(s, 0);
    timeval tv{10, 0};
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char got[4] = {};
    EXPECT_EQ(read(s, got, sizeof got), 1);
    EXPECT_EQ(got[0], 'N');
    EXPECT_EQ(read(s, got, sizeof got), 0); // the end: nobody else holds it
    close(s);
    std::string args = kd_test::read_file(dir.path() + "/ndmpd.args");
    // The first argument names the peer by its address and port (never
    // by a name the event loop would wait for), an IPv4 peer of the
    // dual-stack listener as IPv4.
    EXPECT_EQ(args.rfind("Keldrin NDMP daemon (127.0.0.1:", 0), 0u) << args;
    EXPECT_NE(args.find("\n-s\n"), std::string::npos) << args;
    EXPECT_NE(args.find("\npeer\n"), std::string::npos) << args;
    // No buffer size is known: no -S.
    EXPECT_EQ(args.find("-S"), std::string::npos) << args;
    EXPECT_TRUE(log_shows("Keldrin NDMP daemon started in pid "));
    // Its end is reaped, and the daemon serves on.
    EXPECT_TRUE(log_shows(" ended with 0"));
    // Tokens for NDMP sessions go to trusted hosts only.
    ASSERT_TRUE(greet(&peer)) << log();
    EXPECT_EQ(peer.status_of(CVD_MODULE_QSD, QSD__INQ_NDMPD_REQ_MT, Bytes(0)),
              CVD_ERR_UNTRUSTED_HOST);
}

} // namespace
