// kdndmpd's start: its command line, exit statuses and log level, run as
// the real program in an installation of the test's own.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <csignal>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>

#include "platform/common/version.h"
#include "core/config/configuration.h"
#include "core/util/utilities.h"
#include "platform/logs/terminal_output.h"
#include "platform/processes/option_parsing.h"
#include "programs/daemon/levels/daemon.h"
#include "programs/kdndmpd/internal/ndmpd_internal.h"
#include "programs/testsupport/ndmpd_dma.h"
#include "programs/testsupport/kdndmpd_server.h"
#include "testsupport/loopback_listener.h"
#include "testsupport/outside_program.h"
#include "testsupport/scratch_dir.h"

namespace
{

// Tests how kdndmpd starts and stops, in two ways. Most tests run the real program and judge its
// exit status, output, log and sockets; the two on log level and port call the option parsing
// inside the test process, on a new thread for each case. Those threads initialise the modules,
// reset program(), parse, read the result and terminate the modules in reverse order. Tests that
// need an installation make it in the scratch directory first, which fills inst.
class NdmpdMain : public ::testing::Test
{
  protected:
    kd_test::ScratchDir dir;
    kd_test::NdmpdInstallation inst;
};

// Command lines that must end without serving. A stray operand is refused even after a valid
// option, as "-d stray" shows. The text is searched for anywhere in the output, so other lines may
// surround it.
TEST_F(NdmpdMain, CommandLinesEndWithTheirStatus)
{
    ASSERT_TRUE(kd_test::make_ndmpd_installation(dir.path(), &inst));
    struct Case {
        std::vector<std::string> args;
        int status;
        const char *text;
    } cases[] = {
        {{"-V"}, 0, "Keldrin NDMP server " KD_VERSION},
        {{"-?"}, 0, "usage: "},
        {{"-c", "3"}, 1, "invalid value for startup mode -c, ignoring it\n"},
        {{"-d", "stray"}, 1, "usage: "},
        {{"-x"}, 1, "unknown option"},
    };
    for (const Case &c : cases) {
        kd_test::ProgramResult r = kd_test::run_program(KDNDMPD_PROGRAM, c.args);
        ASSERT_TRUE(r.finished) << c.args[0];
        EXPECT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == c.status)
            << c.args[0] << " " << r.status;
        EXPECT_NE(r.output.find(c.text), std::string::npos) << c.args[0] << ": " << r.output;
    }
}

TEST_F(NdmpdMain, AHostWithoutIdentityEndsWithEleven)
{
    // The last argument leaves the host identity out of the installation. The command line itself
    // is valid, so the missing identity is what ends the start, and the log line confirms that
    // cause.
    ASSERT_TRUE(kd_test::make_ndmpd_installation(dir.path(), &inst, false));
    kd_test::ProgramResult r = kd_test::run_program(KDNDMPD_PROGRAM, {"-p", "1"});
    ASSERT_TRUE(r.finished);
    EXPECT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == NDMPD_EXIT_NO_HOST_ID) << r.status;
    EXPECT_NE(inst.log().find("Error: can't read local host ID"), std::string::npos) << inst.log();
}

// The level each start ends with: the testing policy's name, then -d.
TEST_F(NdmpdMain, LevelFollowsThePolicyThenDebug)
{
    ASSERT_TRUE(kd_test::make_ndmpd_installation(dir.path(), &inst));
    // Policy and -d work together: one -d gives DEBUG1 without a policy but DEBUG2 over "warn".
    // "Loud" is no level name and leaves INFO, as if there were no file.
    struct Case {
        const char *policy; // null: no class file
        int debug;
        int level;
    } cases[] = {
        {nullptr, 0, DMN_LEVEL_INFO},   {nullptr, 1, DMN_LEVEL_DEBUG1},
        {nullptr, 2, DMN_LEVEL_DEBUG2}, {"warn", 1, DMN_LEVEL_DEBUG2},
        {"error", 0, DMN_LEVEL_ERROR},  {"Loud", 0, DMN_LEVEL_INFO},
    };
    const std::string file = inst.admin + "/config/default/testing";
    for (const Case &c : cases) {
        // The file outlives a case, so a row without a policy has to remove it; otherwise the
        // level would depend on the order of the rows. That it may not exist is no error.
        if (c.policy != nullptr)
            kd_test::write_file(file,
                                std::string("kdndmpd debug level:         ") + c.policy + "\n");
        else
            unlink(file.c_str());
        // Written by the thread and read only after join(), so it needs no lock.
        int level = -1;
        // Module state is per thread: each start gets a thread of its own.
        std::thread([&] {
            // The identity is read and registered before read_policies runs, and withdrawn with a
            // null pointer before the modules are terminated.
            cvcf__init();
            go__init();
            tio__init();
            cvu_host_id id{};
            int err = 0;
            cvcf__local_read_host_id(&id, &err);
            cvu__register_host_id(&id, &err);
            cvu__free_host_id_contents(&id);
            kd::ndmpd::program() = kd::ndmpd::Program{};
            kd::ndmpd::read_policies();
            // Starts with one "-d" too many and overwrites the first with the program's name:
            // debug 2 gives kdndmpd -d -d, debug 0 the name alone.
            std::vector<std::string> args(static_cast<size_t>(c.debug) + 1, "-d");
            args[0] = "kdndmpd";
            // The pointers lead into the strings of args, which must stay unchanged until
            // parse_options returns. The closing null is not counted in argc.
            std::vector<char *> argv;
            for (std::string &a : args)
                argv.push_back(a.data());
            argv.push_back(nullptr);
            EXPECT_EQ(kd::ndmpd::parse_options(static_cast<int>(args.size()), argv.data()), -1);
            level = kd::ndmpd::program().log_level;
            cvu__register_host_id(nullptr, &err);
            tio__term();
            go__term();
            cvcf__term();
        }).join();
        EXPECT_EQ(level, c.level) << (c.policy ? c.policy : "(none)") << " -d x" << c.debug;
    }
}

TEST_F(NdmpdMain, OfPortAndSocketTheLaterWins)
{
    // Port and socket share one field, a socket being stored negated, so "-s 7" gives -7 and the
    // later option overwrites the earlier. Numbers follow C's prefixes: 0x10 is 16 and 010 is 8.
    struct Case {
        std::vector<std::string> args;
        int port;
    } cases[] = {
        {{"-p", "5", "-s", "7"}, -7},
        {{"-s", "7", "-p", "0x10"}, 16},
        {{"-p", "010"}, 8},
    };
    for (const Case &c : cases) {
        std::thread([&] {
            go__init();
            tio__init();
            kd::ndmpd::program() = kd::ndmpd::Program{};
            std::vector<std::string> args = c.args;
            // Inserted before the pointers are taken, since an insert moves the strings.
            args.insert(args.begin(), "kdndmpd");
            std::vector<char *> argv;
            for (std::string &a : args)
                argv.push_back(a.data());
            argv.push_back(nullptr);
            EXPECT_EQ(kd::ndmpd::parse_options(static_cast<int>(args.size()), argv.data()), -1);
            EXPECT_EQ(kd::ndmpd::program().options.port, c.port) << c.args[0];
            EXPECT_EQ(kd::ndmpd::program().options.tcp_buffer, 65537u);
            tio__term();
            go__term();
        }).join();
    }
}

// The service daemon's hand-off: the socket it accepted, served once.
TEST_F(NdmpdMain, ServesTheSocketItIsHanded)
{
    ASSERT_TRUE(kd_test::make_ndmpd_installation(dir.path(), &inst));
    int port = 0;
    int listener = kd_test::listen_on_loopback(1, &port);
    ASSERT_GE(listener, 0);
    kd_test::RawDma dma;
    // This succeeds before accept is called because the kernel completes the connection into the
    // listener's backlog; one thread can therefore play both sides.
    ASSERT_TRUE(dma.connect(port));
    int accepted = accept(listener, nullptr, nullptr); // inherited by the program
    ASSERT_GE(accepted, 0);
    close(listener);
    kd_test::OutsideProgram server;
    ASSERT_TRUE(server.start(KDNDMPD_PROGRAM, {"-s", std::to_string(accepted)}));
    // The program holds its own inherited copy by now. If this one stayed open, the connection
    // would outlive the program's close and closed_within below would see no end.
    close(accepted);
    ASSERT_TRUE(dma.send(0x900, {0, 0, 0, 4}));
    kd_test::RawReply reply;
    ASSERT_TRUE(dma.read_reply(&reply));
    EXPECT_EQ(reply.code, 0x900u);
    EXPECT_EQ(reply.error, 0u);
    EXPECT_EQ(reply.body, (kd_test::Bytes{0, 0, 0, 0}));
    ASSERT_TRUE(dma.send(0x902));
    EXPECT_TRUE(dma.closed_within(10000));
    int status = 0;
    ASSERT_TRUE(server.wait_exit(&status));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << server.output();
    // A fresh installation's first session has no log to prune yet: that is
    // nothing to report.
    EXPECT_EQ(inst.log().find("can't prune"), std::string::npos) << inst.log();
}

// The listening server stops on SIGTERM or SIGINT, idle or with a session
// open: the session is ended, the listener closed, and the status is 0.
TEST_F(NdmpdMain, AListeningServerAskedToStopEndsWithZero)
{
    ASSERT_TRUE(kd_test::make_ndmpd_installation(dir.path(), &inst));
    struct Case {
        int signal;
        bool session;
    } cases[] = {{SIGTERM, true}, {SIGINT, false}};
    for (const Case &c : cases) {
        kd_test::NdmpdServer server;
        ASSERT_TRUE(server.start(KDNDMPD_PROGRAM, inst));
        kd_test::RawDma dma;
        if (c.session) {
            ASSERT_TRUE(dma.connect(server.port()));
            // Waiting for the reply makes sure that the session is really being served when the
            // signal arrives, not merely queued on the listener.
            ASSERT_TRUE(dma.send(0x900, {0, 0, 0, 4}));
            kd_test::RawReply reply;
            ASSERT_TRUE(dma.read_reply(&reply));
        }
        // A pidfd becomes readable when its process ends, without collecting the exit status,
        // which is left for stop() below. It is opened before the signal is sent, while the
        // process is surely there. The poll has no time limit, so a server that ignored the signal
        // would hang the test here.
        const int end = static_cast<int>(syscall(SYS_pidfd_open, server.pid(), 0));
        ASSERT_GE(end, 0);
        ASSERT_EQ(kill(server.pid(), c.signal), 0);
        pollfd p{end, POLLIN, 0};
        EXPECT_EQ(poll(&p, 1, -1), 1);
        close(end);
        if (c.session) {
            EXPECT_TRUE(dma.closed_within(10000));
        }
        // Ended already: stop only collects the status.
        const int status = server.stop();
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
            << c.signal << " " << status << "\n" << server.output() << inst.log();
        // With the process gone, a new connection to its port must fail, which shows that nothing
        // still holds the listener open.
        EXPECT_EQ(kd_test::connect_to_loopback(server.port()), -1);
    }
}

} // namespace
