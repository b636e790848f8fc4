// kdproxyd's life: its command line, the endpoint it names to its invoker,
// its end without a client, when its client leaves and on its shutdown
// signal, and the fixed endpoint that outlives its clients.
#include <csignal>
#include <sys/wait.h>

#include "programs/kdproxyd/tests/support/proxy_fixture.h"

namespace
{

using kd_test::FrameDaemon;

class KdproxydLife : public kd_test::ProxyFixture
{
  protected:
    KdproxydLife() { served_proxy = false; }
};

TEST_F(KdproxydLife, CommandLinesThatEndAtOnce)
{
    struct Case {
        std::vector<std::string> args;
        int status;
        const char *output;
    };
    const Case cases[] = {
        {{"-M"}, 65, "usage: kdproxyd [-V] [-d] [-D] [-f] [-M] [-V]"},
        {{"-c"}, 65, "usage: kdproxyd"},
        {{"-x"}, 1, "usage: kdproxyd"},
        {{"-V"}, 0, "kdproxyd 10.04.00"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args[0]);
        ASSERT_TRUE(proxyd.start(inst, FrameDaemon::kPipe, c.args));
        int status = proxyd.wait_exit();
        ASSERT_TRUE(WIFEXITED(status)) << status;
        EXPECT_EQ(WEXITSTATUS(status), c.status);
        EXPECT_NE(proxyd.rest_of_output(2000).find(c.output), std::string::npos) << proxyd.seen();
    }
}

TEST_F(KdproxydLife, WithoutClientItNamesItsEndpointAndEndsAfterThirtySeconds)
{
    start_domain();
    ASSERT_FALSE(HasFatalFailure());
    start_proxy({});
    ASSERT_FALSE(HasFatalFailure());
    std::string line = "IPC,KDN-QMT-PROXY-" + std::to_string(proxyd.pid());
    EXPECT_EQ(proxyd.seen().rfind(line, 0), 0u) << proxyd.seen();
    int status = proxyd.wait_exit(60000);
    ASSERT_TRUE(WIFEXITED(status)) << status << proxy_log();
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_NE(proxy_log().find("timed out waiting for connect; kdproxyd will exit"),
              std::string::npos)
        << proxy_log();
}

TEST_F(KdproxydLife, ItsOneClientLeavingEndsIt)
{
    start_domain();
    ASSERT_FALSE(HasFatalFailure());
    start_proxy({});
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_EQ(qsp__init(), QSP_VERSION);
    client_started = true;
    std::string endpoint = "KDN-QMT-PROXY-" + std::to_string(proxyd.pid());
    int err = 0;
    ASSERT_TRUE(qld__connect_buffered(endpoint.c_str(), &handle, &err))
        << std::hex << err << proxy_log();
    disconnect();
    int status = proxyd.wait_exit();
    ASSERT_TRUE(WIFEXITED(status)) << status << proxy_log();
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_NE(proxy_log().find("kdproxyd is terminating now"), std::string::npos) << proxy_log();
}

TEST_F(KdproxydLife, TheFixedEndpointOutlivesItsClientsUntilTheShutdownSignal)
{
    start_domain();
    ASSERT_FALSE(HasFatalFailure());
    start_proxy({"-D"});
    ASSERT_FALSE(HasFatalFailure());
    for (int round = 0; round < 2; ++round) {
        connect();
        ASSERT_FALSE(HasFatalFailure());
        disconnect();
    }
    ASSERT_TRUE(proxy_log_shows("client disconnect from IPC connection")) << proxy_log();
    proxyd.signal(SIGTERM);
    int status = proxyd.wait_exit();
    ASSERT_TRUE(WIFEXITED(status)) << status << proxy_log();
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_NE(proxy_log().find("termination signal caught; kdproxyd will exit when quiescent"),
              std::string::npos)
        << proxy_log();
}

} // namespace
