// The program as the service of its unit: readiness to NOTIFY_SOCKET after
// the listen, SIGTERM and SIGHUP; and its logger's levels as seen in its
// log.
#include <gtest/gtest.h>

#include <csignal>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include "programs/kdserviced/tests/support/svcd_fixture.h"
#include "testsupport/loopback_listener.h"
#include "testsupport/outside_program.h"
#include "testsupport/taken_ports.h"

namespace
{

class KdservicedUnit : public kd_test::ServicedFixture
{
  protected:
    void SetUp() override
    {
        ServicedFixture::SetUp();
        notify_fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::snprintf(a.sun_path, sizeof a.sun_path, "%s", notify_path.c_str());
        ASSERT_EQ(bind(notify_fd, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    }
    void TearDown() override { close(notify_fd); }
    // The next datagram within timeout_ms, "" when none.
    std::string next_notice(int timeout_ms = 20000)
    {
        pollfd p{notify_fd, POLLIN, 0};
        if (poll(&p, 1, timeout_ms) != 1) return "";
        char buf[512];
        ssize_t n = recv(notify_fd, buf, sizeof buf, 0);
        return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
    }
    std::string notify_path = dir / "notify";
    int notify_fd = -1;
};

TEST_F(KdservicedUnit, ReadyComesAfterTheListenAndSigtermStops)
{
    kd_test::TakenPorts ports;
    int port = ports.take(1);
    ports.release_last();
    std::vector<std::string> env = inst.env;
    env.push_back("NOTIFY_SOCKET=" + notify_path);
    kd_test::OutsideProgram service;
    ASSERT_TRUE(service.start(KDSERVICED_PROGRAM, {"-p", std::to_string(port)}, env));
    bool ready = false;
    for (std::string n; !ready && !(n = next_notice()).empty();) {
        if (n.find("READY=1") == std::string::npos) continue;
        ready = true;
        // At READY the port takes connections.
        int s = kd_test::connect_to_loopback(port);
        EXPECT_GE(s, 0);
        if (s >= 0) close(s);
    }
    ASSERT_TRUE(ready) << service.output();
    EXPECT_TRUE(kd_test::exists(inst.temp + "/kdserviced.lck"));

    kill(service.pid(), SIGHUP);
    EXPECT_TRUE(log_shows("Parameter change notification request from Service Control Manager"));
    EXPECT_TRUE(log_shows("rereading configuration data"));

    kill(service.pid(), SIGTERM);
    int status = 0;
    ASSERT_TRUE(service.wait_exit(&status));
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_FALSE(kd_test::exists(inst.temp + "/kdserviced.lck"));
    EXPECT_NE(log().find("Stop request from Service Control Manager"), std::string::npos);
}

// A line of level 2 (a test-module sink) is written only with -d.
TEST_F(KdservicedUnit, DebugLinesOnlyWithDashD)
{
    for (bool debug : {false, true}) {
        start(debug ? std::vector<std::string>{"-d"} : std::vector<std::string>{});
        kd_test::RawPeer p;
        ASSERT_TRUE(greet(&p));
        ASSERT_TRUE(p.send(CVD_MODULE_NS, 1, kd_test::counting(20)));
        // The echo behind it shows that the sink was served.
        kd_test::RawMessage m;
        ASSERT_TRUE(p.send(CVD_MODULE_NS, 3, kd_test::counting(4)));
        ASSERT_TRUE(p.read(&m));
        bool logged = log().find("sink    36 bytes") != std::string::npos;
        EXPECT_EQ(logged, debug) << log();
        EXPECT_EQ(WEXITSTATUS(daemon.stop()), 0);
    }
}

} // namespace
