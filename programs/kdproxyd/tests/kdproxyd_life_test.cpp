// kdproxyd's life: its command line, the endpoint it names to its invoker,
// its end without a client, when its client leaves and on its shutdown
// signal, the fixed endpoint that outlives its clients, and a start that
// cannot serve ending with 1.
#include <arpa/inet.h>
#include <csignal>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/common/version.h"
#include "programs/kdproxyd/tests/support/proxy_fixture.h"

namespace
{

using kd_test::FrameDaemon;

// The tests start the proxy themselves, each with its own arguments. The flag is set in the
// constructor because SetUp runs after it.
class KdproxydLife : public kd_test::ProxyFixture
{
  protected:
    KdproxydLife() { served_proxy = false; }
};

// Runs each command line without starting a domain, so the answer must come from the arguments
// alone. The cases expect different statuses: 65 for "-M" and "-c", 1 for "-x", 0 for "-V".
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
        {{"-V"}, 0, "kdproxyd " KD_VERSION},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args[0]);
        ASSERT_TRUE(proxyd.start(inst, FrameDaemon::kPipe, c.args));
        int status = proxyd.wait_exit();
        // wait_exit gives the raw wait status, so WEXITSTATUS means something only once WIFEXITED
        // holds; a daemon killed by a signal fails here.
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
    // rfind with position 0 tests for a prefix: for process 4321 the output must begin with
    // "IPC,KDN-QMT-PROXY-4321".
    EXPECT_EQ(proxyd.seen().rfind(line, 0), 0u) << proxyd.seen();
    // The limit of 60 seconds leaves a margin over the 30 the daemon waits for a client.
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
    // The endpoint carries the process id, so the test initialises the client library and fills
    // the fixture's handle itself instead of calling connect().
    ASSERT_EQ(qsp__init(), QSP_VERSION);
    client_started = true;
    std::string endpoint = "KDN-QMT-PROXY-" + std::to_string(proxyd.pid());
    int err = 0;
    ASSERT_TRUE(qld__connect_buffered(endpoint.c_str(), &handle, &err))
        << std::hex << err << proxy_log();
    // Nothing else asks the daemon to end: no signal is sent, so the exit with 0 follows from the
    // client leaving.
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
    // The second round is the proof: its connect succeeds only if the daemon is still serving
    // after the first client has left.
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

// Unlike the other domain daemons, the proxy ends with 1 on a host with no
// identity in a domain: the database module that started it expects to be
// served. So it does when the administrative server's service daemon
// cannot be reached.
TEST_F(KdproxydLife, AStartThatCannotServeEndsWithOne)
{
    // A loopback port bound but never listening: connections are refused.
    const int refusing = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(refusing, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    // Port 0 lets the system choose a free port, and getsockname then tells which. The socket
    // stays open until the end of the test so that no other process can take the port.
    const bool bound = bind(refusing, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 &&
                       getsockname(refusing, reinterpret_cast<sockaddr *>(&a), &len) == 0;
    const std::vector<std::string> env = {"TBR_MAP_127_0_0_3_400=127_0_0_1_" +
                                          std::to_string(ntohs(a.sin_port))};
    const struct Case {
        const char *what;
        bool nil_host; // no identity in a domain
        int status;
        const char *said;
    } cases[] = {
        {"no identity", true, 1, "can't register our host id - exiting"},
        {"its service daemon unreachable", false, 1, "can't connect to administrative kdserviced"},
    };
    cvu_host_id own{};
    int err = 0;
    ASSERT_TRUE(cvcf__local_read_host_id(&own, &err)) << std::hex << err;
    // Kept because the first case overwrites the stored identity with a nil host; the second needs
    // the real one back to get as far as connecting.
    const uu_uuid host = own.host;
    cvu__free_host_id_contents(&own);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(bound);
        cvu_host_id id{};
        ASSERT_TRUE(cvcf__local_read_host_id(&id, &err)) << std::hex << err;
        id.host = c.nil_host ? uu__nil : host;
        ASSERT_TRUE(uu__from_string(&id.admin, "66666666-6666-6666-6666-666666666666", &err));
        tx__free_text_list(&id.admin_ips);
        ASSERT_TRUE(tx__add_to_text_list(&id.admin_ips, "127.0.0.3", 0, &err));
        // The result is kept so that the identity's contents are freed before an assertion can
        // return.
        const bool written = cvcf__local_write_host_id(&id, &err) != 0;
        cvu__free_host_id_contents(&id);
        ASSERT_TRUE(written) << std::hex << err;
        ASSERT_TRUE(proxyd.start(inst, FrameDaemon::kPipe, {"-D"}, env));
        // The output is read before waiting for the exit, since a daemon blocked on a full pipe
        // would never end.
        std::string out = proxyd.rest_of_output();
        const int status = proxyd.wait_exit();
        // Output and log are joined, so the expected message counts wherever it was written.
        out += proxy_log();
        ASSERT_TRUE(WIFEXITED(status)) << status << out;
        EXPECT_EQ(WEXITSTATUS(status), c.status) << out;
        EXPECT_NE(out.find(c.said), std::string::npos) << out;
    }
    close(refusing);
}

} // namespace
