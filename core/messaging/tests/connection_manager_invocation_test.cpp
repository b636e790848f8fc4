// Remote invocation: a caller (a helper process, whose standard input and
// output are the test's to give and read) runs a component through the test
// service daemon, which starts the component's program from an installation
// in a scratch directory. This program defines getaddrinfo, which takes
// precedence over the C library's for the calls the library makes, so that
// the daemon port range can be given to a caller.
#include "core/config/configuration.h"
#include "core/messaging/connection_manager.h"
#include "core/util/utilities.h"
#include "core/testsupport/service_daemon.h"
#include "testsupport/helper_process.h"
#include "testsupport/scratch_dir.h"
#include "testsupport/taken_ports.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <netdb.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

// The services of the daemon port range are the ports in the variables
// KD_TEST_DAEMON_LOW and KD_TEST_DAEMON_HIGH when they are set; everything
// else is the C library's answer.
extern "C" __attribute__((visibility("default"))) int
getaddrinfo(const char *node, const char *service, const addrinfo *hints, addrinfo **answer)
{
    using Lookup = int (*)(const char *, const char *, const addrinfo *, addrinfo **);
    static const auto next = reinterpret_cast<Lookup>(dlsym(RTLD_NEXT, "getaddrinfo"));
    const char *port = nullptr;
    if (node == nullptr && service != nullptr) {
        if (std::strcmp(service, CVD_PORT_LOW_SERVICE) == 0)
            port = std::getenv("KD_TEST_DAEMON_LOW");
        if (std::strcmp(service, CVD_PORT_HIGH_SERVICE) == 0)
            port = std::getenv("KD_TEST_DAEMON_HIGH");
    }
    return next(node, port != nullptr ? port : service, hints, answer);
}

namespace
{

void print_trace(int, const char *text)
{
    std::fputs(text, stdout);
}

// The component program: echoes its input lines (a carriage return shown
// as "\r") and says when its input ended.
KD_TEST_HELPER(relay_child)
{
    char line[256];
    while (std::fgets(line, sizeof line, stdin) != nullptr) {
        std::string shown;
        for (const char *p = line; *p != '\0' && *p != '\n'; ++p)
            shown += *p == '\r' ? std::string("\\r") : std::string(1, *p);
        std::printf("child got [%s]\n", shown.c_str());
        std::fflush(stdout);
    }
    std::printf("child saw end of input\n");
    std::fflush(stdout);
    return 0;
}

// The invoking program: runs argv[0] as component argv[1] on this host; with
// argv[2] "as_user" for a registered user, asking the daemon to show
// passwords; with "trace" printing its own trace lines.
KD_TEST_HELPER(inv_caller)
{
    cvd__init();
    int err = 0;
    cvu__register_host_data(nullptr, nullptr, "testhost", nullptr, &err);
    if (argc > 2 && std::string(argv[2]) == "as_user") {
        uu_uuid user{};
        user.time_low = 7;
        cvu__register_user(&user);
        cvd__set_db_flags(CVD_DB_TRACE | CVD_DB_SHOW_PASSWORD, nullptr, &err);
    } else {
        cvd__op_group();
        if (argc > 2 && std::string(argv[2]) == "trace")
            cvd__set_db_flags(CVD_DB_TRACE, print_trace, &err);
    }
    int pid = 0;
    int ok =
        cvd__inv_component(&cvd__local_cdesc, std::atoi(argv[1]), argv[0], 0, nullptr, &pid, &err);
    std::printf("inv %d 0x%x pid %s\n", ok, err, pid > 0 ? "known" : "none");
    std::fflush(stdout);
    cvd__term();
    return 0;
}

class Invocation : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        std::string root = dir.path();
        for (const std::string &d : {root + "/bin", root + "/db", root + "/temp"})
            ASSERT_EQ(mkdir(d.c_str(), 0700), 0);
        kd_test::write_file(root + "/registry", "RootDir=" + root + "\nInstallType=client\n");
        kd_test::write_file(root + "/db/kdconfig.txt",
                            "kd dir:                      " + root +
                                "\ntemp dir:                    " + root + "/temp\n");
        ASSERT_EQ(symlink(kd_test::test_program_path().c_str(), (root + "/bin/kdtar").c_str()), 0);
        setenv("KDREGISTRY", (root + "/registry").c_str(), 1);
        unsetenv("KDCONFIG");
        start_service({});
    }

    // options: words for the test service daemon besides "ports",
    // "credentials" and "trust-all" (every caller here is of this machine's
    // one-host domain).
    void start_service(std::vector<std::string> options)
    {
        options.insert(options.end(), {"ports", "credentials", "trust-all"});
        ASSERT_TRUE(service.start(kd_test::kServiceDaemon, options));
        ASSERT_TRUE(service.wait_ready());
        int port = kd_test::service_daemon_port(service);
        mapping = "TBR_MAP6_0_0_0_0_0_0_0_1_400=0_0_0_0_0_0_0_1_" + std::to_string(port);
    }

    kd_test::HelperResult invoke(const std::string &command, int component,
                                 const std::string &input, const std::string &how = "",
                                 const std::vector<std::string> &env = {})
    {
        kd_test::HelperOptions options;
        options.env = env;
        options.env.push_back(mapping);
        options.stdin_text = input;
        return kd_test::run_helper("inv_caller", {command, std::to_string(component), how},
                                   options);
    }

    kd_test::ScratchDir dir;
    kd_test::HelperProcess service;
    std::string mapping;
};

TEST_F(Invocation, ChildOutputAndCallerInputAreRelayed)
{
    kd_test::HelperResult r =
        invoke("kdtar --kd-helper=relay_child", CVU_COMPONENT_KDTAR, "hello\r\n");
    ASSERT_TRUE(r.finished);
    // The line end is normalised; the end of input reaches the child while
    // its output still comes back.
    EXPECT_NE(r.output.find("child got [hello]\n"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("child saw end of input\n"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("inv 1 0x0 pid known\n"), std::string::npos) << r.output;
}

TEST_F(Invocation, ComponentWithoutProgramFails)
{
    // Component 87 has a path in the table but no program here.
    kd_test::HelperResult r = invoke("kddupvol -j 1", 87, "");
    ASSERT_TRUE(r.finished);
    char expected[64];
    std::snprintf(expected, sizeof expected, "inv 0 0x%x pid none\n", CVCF_ERR_NO_COMPONENT);
    EXPECT_NE(r.output.find(expected), std::string::npos) << r.output;
}

TEST_F(Invocation, DebugByteNeverShowsThePassword)
{
    start_service({"trace"});
    kd_test::HelperResult r =
        invoke("kdtar --kd-helper=relay_child", CVU_COMPONENT_KDTAR, "", "as_user");
    ASSERT_TRUE(r.finished);
    int status = 0;
    service.signal(SIGTERM);
    service.wait_exit(&status);
    std::string traced = service.output() + r.output;
    EXPECT_NE(traced.find("CVDi: user: \"root\""), std::string::npos) << traced;
    EXPECT_EQ(traced.find("s3cret-pw"), std::string::npos) << traced;
    EXPECT_EQ(traced.find("password"), std::string::npos) << traced;
}

TEST_F(Invocation, ABusyDaemonPortRangeFailsWithItsTraceLine)
{
    kd_test::TakenPorts taken;
    int first = taken.take(3);
    ASSERT_NE(first, 0);
    std::string low = std::to_string(first), high = std::to_string(first + 2);
    struct Case {
        std::string high, line;
    } cases[] = {
        {low, "can't listen for connections on explicit port " + low + " - "},
        {high, "can't listen for connections on any explicit port " + low + " to " + high + " - "},
    };
    char result[64];
    std::snprintf(result, sizeof result, "inv 0 0x%x pid none\n", NS_SOCK_ADDRESS_IN_USE);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.line);
        kd_test::HelperResult r =
            invoke("kdtar --kd-helper=relay_child", CVU_COMPONENT_KDTAR, "", "trace",
                   {"KD_TEST_DAEMON_LOW=" + low, "KD_TEST_DAEMON_HIGH=" + c.high});
        ASSERT_TRUE(r.finished);
        EXPECT_NE(r.output.find("\n" + c.line), std::string::npos) << r.output;
        EXPECT_NE(r.output.find(result), std::string::npos) << r.output;
        EXPECT_EQ(r.output.find("child "), std::string::npos) << r.output;
    }
}

} // namespace
