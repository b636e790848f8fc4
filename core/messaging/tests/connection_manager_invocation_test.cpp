// Remote invocation: a caller (a helper process, whose standard input and
// output are the test's to give and read) runs a component through the real
// service daemon, which starts the component's program from an installation
// in a scratch directory. The caller is one of the programs of the daemon's
// host, proven by the host's certificate, which the domain trusts. This
// program defines getaddrinfo, which takes precedence over the C library's
// for the calls the library makes, so that the daemon port range can be
// given to a caller.
#include "core/config/configuration.h"
#include "core/messaging/connection_manager.h"
#include "core/util/utilities.h"
#include "core/objects/class_objects.h"
#include "platform/events/event_manager.h"
#include "platform/processes/program_manager.h"
#include "core/objects/host_objects.h"
#include "core/objects/object_store.h"
#include "core/objects/user_objects.h"
#include "core/security/network_security.h"
#include "core/testsupport/domain_members.h"
#include "programs/testsupport/kdserviced_server.h"
#include "testsupport/helper_process.h"
#include "testsupport/scratch_dir.h"
#include "testsupport/taken_ports.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <netdb.h>
#include <pwd.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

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

// A started daemon's clean-up of what its starter left open: one
// descriptor inherited at the highest number the limit allows and one at
// a low number, beside one of its own (close-on-exec). Prints which are
// still open after it.
KD_TEST_HELPER(finish_invoke_fds)
{
    const int null_fd = open("/dev/null", O_RDONLY);
    const int high = pr__get_maxfds() - 1;
    if (null_fd < 0 || dup2(null_fd, high) != high || dup2(null_fd, 9) != 9) return 2;
    const int own = fcntl(null_fd, F_DUPFD_CLOEXEC, 20);
    if (own < 0) return 3;
    cvd__finish_invoke(1);
    auto is_open = [](int fd) { return fcntl(fd, F_GETFD) >= 0 ? 1 : 0; };
    std::printf("inherited high %d, low %d, first %d; own %d\n", is_open(high), is_open(9),
                is_open(null_fd), is_open(own));
    std::fflush(stdout);
    return 0;
}

// The invoking program: runs argv[0] as component argv[1] on this host, as
// a program of the installation's host; with argv[2] "as_user" for the user
// whose uuid is argv[3], asking the daemon to show passwords; with "trace"
// printing its own trace lines.
KD_TEST_HELPER(inv_caller)
{
    cvcf__init();
    qzn__init();
    cvd__init();
    int err = 0;
    cvu_host_id id{};
    cvcf__local_read_host_id(&id, &err);
    cvu__register_host_id(&id, &err);
    cvu__free_host_id_contents(&id);
    cvu__register_host_data(nullptr, nullptr, "testhost", nullptr, &err);
    // The daemon is this host's, reached over the wire.
    cvd__force_nonlocal_ref(1);
    if (argc > 3 && std::string(argv[2]) == "as_user") {
        uu_uuid user{};
        uu__from_string(&user, argv[3], &err);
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
    cvd__force_nonlocal_ref(0);
    cvd__term();
    qzn__term();
    cvcf__term();
    return 0;
}

class Invocation : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        ASSERT_TRUE(kd_test::make_serviced_installation(dir.path(), &inst));
        const std::string registry = inst.root + "/registry";
        std::string error;
        ASSERT_TRUE(kd_test::make_domain_root(registry, &error)) << error;
        ASSERT_TRUE(kd_test::add_host_object(registry, kd_test::kNdmpdHostUuid, "admin",
                                             "127.0.0.1", QHO_ROLE_ADMIN, &error))
            << error;
        kd_test::write_file(inst.admin + "/config/default/security",
                            "securecomms:                 on\ntrusted hosts:               off\n");
        const std::string bin = inst.root + "/bin";
        ASSERT_EQ(mkdir(bin.c_str(), 0700), 0);
        ASSERT_EQ(symlink(kd_test::test_program_path().c_str(), (bin + "/kdtar").c_str()), 0);
    }
    void TearDown() override
    {
        if (HasFailure()) std::fprintf(stderr, "kdserviced:\n%s\n", log().c_str());
    }

    // options: the daemon's, besides -f and -p.
    void start_service(const std::vector<std::string> &options = {})
    {
        ASSERT_TRUE(daemon.start(KDSERVICED_PROGRAM, inst, options)) << log();
        const std::string port = std::to_string(daemon.port());
        mappings = {"TBR_MAP6_0_0_0_0_0_0_0_1_400=0_0_0_0_0_0_0_1_" + port,
                    "TBR_MAP_127_0_0_1_400=127_0_0_1_" + port};
    }
    std::string log() const { return kd_test::serviced_log(inst); }

    // A user of the domain whose list names this host's domain with the
    // account and the stored form of its password; made in the object
    // files the daemon loads when it starts. Its uuid as text.
    std::string make_user(const std::string &account, const std::string &password_form)
    {
        std::string uuid;
        std::thread t([&] {
            cvcf__init();
            qus__init();
            int err = 0;
            cvu_host_id id{};
            EXPECT_TRUE(cvcf__local_read_host_id(&id, &err)) << std::hex << err;
            EXPECT_TRUE(cvu__register_host_id(&id, &err)) << std::hex << err;
            cvu__free_host_id_contents(&id);
            qob__local_set_cvserviced(QOB_MODE_LOCAL);
            EXPECT_TRUE(qcl__local_setup(&err) && qus__local_setup(&err)) << std::hex << err;
            qob_object *cls = made(QOB_TYPE_CLASS, "plain", [](qob_object *o) {
                reinterpret_cast<qcl_class *>(o)->rights = QCL_RIGHT_LISTCONFIG;
            });
            qob_object *user = made(QOB_TYPE_USER, "operator", [&](qob_object *o) {
                auto *u = reinterpret_cast<qus_user *>(o);
                u->class_uuid = cls->uuid;
                for (const std::string &word : {std::string("."), account, password_form})
                    EXPECT_TRUE(tx__add_to_text_list(&u->domains, word.c_str(), 0, &err));
            });
            char text[UU_STRING_SIZE] = "";
            if (user != nullptr) uu__to_string(&user->uuid, text);
            uuid = text;
            qus__local_teardown(&err);
            qcl__local_teardown(&err);
            qus__term();
            cvcf__term();
        });
        t.join();
        return uuid;
    }
    template <typename Fill> static qob_object *made(int type, const char *name, Fill fill)
    {
        qob_object *request = nullptr, *object = nullptr;
        int err = 0;
        EXPECT_TRUE(qob__make_shell(type, name, &request, &err));
        fill(request);
        EXPECT_TRUE(qob__local_create(request, &object, &err)) << name << std::hex << err;
        qob__free(request);
        return object;
    }

    kd_test::HelperResult invoke(const std::string &command, int component,
                                 const std::string &input, const std::vector<std::string> &how = {},
                                 const std::vector<std::string> &env = {})
    {
        kd_test::HelperOptions options;
        options.env = env;
        options.env.insert(options.env.end(), mappings.begin(), mappings.end());
        options.stdin_text = input;
        std::vector<std::string> args{command, std::to_string(component)};
        args.insert(args.end(), how.begin(), how.end());
        return kd_test::run_helper("inv_caller", args, options);
    }

    kd_test::ScratchDir dir;
    kd_test::NdmpdInstallation inst;
    kd_test::ServicedServer daemon;
    std::vector<std::string> mappings;
};

TEST_F(Invocation, ChildOutputAndCallerInputAreRelayed)
{
    start_service();
    kd_test::HelperResult r =
        invoke("kdtar --kd-helper=relay_child", CVU_COMPONENT_KDTAR, "hello\r\n");
    ASSERT_TRUE(r.finished);
    // The line end is normalised; the end of input reaches the child while
    // its output still comes back.
    EXPECT_NE(r.output.find("child got [hello]\n"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("child saw end of input\n"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("inv 1 0x0 pid known\n"), std::string::npos) << r.output;
}

TEST(InvocationFinish, ClosesWhatTheStarterLeftOpenAndKeepsItsOwn)
{
    kd_test::HelperResult r = kd_test::run_helper("finish_invoke_fds", {});
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_NE(r.output.find("inherited high 0, low 0, first 0; own 1\n"), std::string::npos)
        << r.output;
}

TEST_F(Invocation, ComponentWithoutProgramFails)
{
    // Component 87 has a path in the table but no program here.
    start_service();
    kd_test::HelperResult r = invoke("kddupvol -j 1", 87, "");
    ASSERT_TRUE(r.finished);
    char expected[64];
    std::snprintf(expected, sizeof expected, "inv 0 0x%x pid none\n", CVCF_ERR_NO_COMPONENT);
    EXPECT_NE(r.output.find(expected), std::string::npos) << r.output;
}

// The caller asks for the daemon's trace of the start, passwords shown:
// the account is traced, never its stored password form, neither in the
// caller's output nor in the daemon's debug log.
TEST_F(Invocation, DebugByteNeverShowsThePassword)
{
    if (geteuid() != 0) GTEST_SKIP() << "starting a program as a user's account needs root";
    const passwd *me = getpwuid(geteuid());
    ASSERT_NE(me, nullptr);
    const std::string form = "5EC4E7F0A9B8C7D6E5F4A3B2C1D0E9F8";
    const std::string user = make_user(me->pw_name, form);
    ASSERT_FALSE(user.empty());
    start_service({"-d", "-M"});
    kd_test::HelperResult r =
        invoke("kdtar --kd-helper=relay_child", CVU_COMPONENT_KDTAR, "", {"as_user", user});
    ASSERT_TRUE(r.finished);
    EXPECT_NE(r.output.find("inv 1 0x0 pid known\n"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("child saw end of input\n"), std::string::npos) << r.output;
    daemon.stop();
    const std::string traced = log() + r.output;
    EXPECT_NE(traced.find("CVDi: user: \"" + std::string(me->pw_name) + "\""), std::string::npos)
        << traced;
    EXPECT_EQ(traced.find(form), std::string::npos) << traced;
    EXPECT_EQ(traced.find("password"), std::string::npos) << traced;
}

// A child the event manager cannot watch would run unseen, never reaped:
// the start fails with the event manager's error and the child is gone.
TEST_F(Invocation, AProgramWhoseEndCannotBeWatchedIsEndedAndFails)
{
    cvd__init();
    int err = 0;
    for (int i = 0; i < 64 && ev__assoc_pid_handle(getpid(), -1, &err); ++i) {
    }
    ASSERT_EQ(err, EV_ERR_CHILD_TABLE_FULL);
    int pid = -1;
    EXPECT_FALSE(cvd__local_inv_component(CVU_COMPONENT_KDTAR, "kdtar --kd-helper=relay_child",
                                          nullptr, nullptr, 0, 0, &pid, &err));
    EXPECT_EQ(err, EV_ERR_CHILD_TABLE_FULL);
    EXPECT_EQ(pid, 0);
    errno = 0;
    EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
    cvd__term();
}

TEST_F(Invocation, ABusyDaemonPortRangeFailsWithItsTraceLine)
{
    start_service();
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
            invoke("kdtar --kd-helper=relay_child", CVU_COMPONENT_KDTAR, "", {"trace"},
                   {"KD_TEST_DAEMON_LOW=" + low, "KD_TEST_DAEMON_HIGH=" + c.high});
        ASSERT_TRUE(r.finished);
        EXPECT_NE(r.output.find("\n" + c.line), std::string::npos) << r.output;
        EXPECT_NE(r.output.find(result), std::string::npos) << r.output;
        EXPECT_EQ(r.output.find("child "), std::string::npos) << r.output;
    }
}

} // namespace
