// kdnotify as the service daemon runs it: each job operation reaches the
// scheduler (the core tests' service daemon as its scripted scheduler,
// component 15 of the administrative server) with its values, and a
// completion reaches the invoking host's service daemon.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <sys/wait.h>

#include "core/config/configuration.h"
#include "core/jobs/job_bin.h"
#include "core/jobs/job_manager.h"
#include "core/testsupport/job_modules.h"
#include "core/testsupport/raw_peer.h"
#include "core/testsupport/service_daemon.h"
#include "platform/memory/memory.h"
#include "platform/text/text.h"
#include "programs/testsupport/kdndmpd_server.h"
#include "testsupport/outside_program.h"
#include "testsupport/scratch_dir.h"

namespace
{

class Kdnotify : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        ASSERT_TRUE(kd_test::make_ndmpd_installation(dir.path(), &inst, false));
        cvcf__init();
        cvu_host_id id{};
        int err = 0;
        uu__from_string(&id.host, "11111111-1111-1111-1111-111111111111", &err);
        uu__from_string(&id.admin, "22222222-2222-2222-2222-222222222222", &err);
        tx__add_to_text_list(&id.admin_ips, "127.0.0.1", 0, &err);
        ASSERT_TRUE(cvcf__local_write_host_id(&id, &err)) << std::hex << err;
        tx__free_text_list(&id.admin_ips);
        cvcf__term();
        ASSERT_TRUE(daemon.start(kd_test::kServiceDaemon,
                                 {"jobs", "print", "flags", "admin-server", "connections"}));
        ASSERT_TRUE(daemon.wait_ready());
        port = kd_test::service_daemon_port(daemon);
        // The daemon is its host's scheduler too.
        kd_test::RawPeer p;
        ASSERT_TRUE(p.connect(port) && p.handshake());
        std::string entry = "15=" + std::to_string(port);
        kd_test::Bytes body(entry.begin(), entry.end());
        body.push_back(0);
        ASSERT_TRUE(p.send(kd_test::kServiceDaemonTestModule,
                           kd_test::kServiceDaemonRegisterMessage, body));
        kd_test::RawMessage m;
        p.read(&m, 2000);
    }
    // Runs kdnotify; its exit status, -1 when it did not end.
    int run(const std::vector<std::string> &args)
    {
        kd_test::OutsideProgram program;
        std::vector<std::string> env = inst.env;
        env.push_back("TBR_MAP_127_0_0_1_400=127_0_0_1_" + std::to_string(port));
        if (!program.start(KDNOTIFY_PROGRAM, args, env)) return -1;
        int status = 0;
        if (!program.wait_exit(&status)) return -1;
        last_output = program.output();
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    // The daemon's next line that begins with prefix, waiting for it a
    // while.
    std::string line_of(const std::string &prefix)
    {
        std::string line;
        daemon.until_output(
            [&] {
                std::string out = daemon.output();
                size_t at = out.find(prefix, seen);
                size_t end = at != std::string::npos ? out.find('\n', at) : std::string::npos;
                if (end == std::string::npos) return false;
                seen = end;
                line = out.substr(at, end - at);
                return true;
            },
            std::chrono::seconds(10));
        return line;
    }
    kd_test::ScratchDir dir;
    kd_test::NdmpdInstallation inst;
    kd_test::HelperProcess daemon;
    int port = 0;
    size_t seen = 0;
    std::string last_output;
    // The connections the daemon took through their handshake so far.
    size_t connections() const
    {
        const std::string out = daemon.output(), what = "connection\n";
        size_t n = 0;
        for (size_t at = out.find(what); at != std::string::npos; at = out.find(what, at + 1))
            ++n;
        return n;
    }
};

TEST_F(Kdnotify, JobOperationsReachTheScheduler)
{
    char state[RJ_CODE_BUF], action[RJ_CODE_BUF];
    rj__encode_job_state(3, state);
    rj__encode_fail_action(1, action);
    const std::string restart = "33333333-3333-3333-3333-333333333333";
    struct Case {
        std::string id;
        std::vector<std::string> args;
        std::string line; // MANAGE <length> <version> then this
    } cases[] = {
        {"j1",
         {"-x", "-o", "complete", "-e", "20008F06", "-s", state, "-a", action, "-O", "7"},
         " 2 3 1 536907526 00000000000000000000000000000000 0 0 07"},
        {"j2", {"-x", "-o", "kill", "-S", "9"}, " 3 0 0 9 "},
        {"j3", {"-x", "-o", "retry", "-r", "4", "-O", "1"}, " 5 0 0 4 "},
        {"j4", {"-o", "setruuid", "-R", restart}, " 9 0 0 0 33333333333333333333333333333333 "},
        {"j5", {"-o", "release"}, " 1 0 0 0 "},
    };
    for (const Case &c : cases) {
        std::vector<std::string> args{"-j", c.id};
        args.insert(args.end(), c.args.begin(), c.args.end());
        ASSERT_EQ(run(args), 0) << c.id << ": " << last_output;
        std::string line = line_of("MANAGE ");
        ASSERT_NE(line, "") << c.id;
        EXPECT_NE(line.find(c.line), std::string::npos) << line;
        EXPECT_EQ(line.substr(line.rfind(' ') + 1), c.id) << line;
    }
    EXPECT_EQ(run({"-j", "j6", "-o", "explode"}), 1);
    EXPECT_EQ(run({"-j", "j6", "-o", "kill"}), 1);
}

// A finished job's end notice is what its restore or backup is waited on
// for: the job's data the service daemon wrote and the outcome reach the
// scheduler over one connection, not one handshake each.
TEST_F(Kdnotify, AJobsDataAndItsOutcomeShareOneConnectionToTheScheduler)
{
    kd_test::JobModules modules;
    ASSERT_TRUE(modules.up());
    rj_job *j = nullptr;
    int err = 0;
    ASSERT_TRUE(rj__make_shell(RJ_TYPE_RESTORE, &j, &err)) << std::hex << err;
    j->id = tx__malloc_and_copy("DVrj/job id", "admin/7");
    int user = 0;
    rj__decode_jobid(j->id, &user, j->seq, &err);
    char path[1024] = "";
    const bool written = dvx__write_job_bin(j, path, sizeof path, &err);
    rj__free(&j);
    ASSERT_TRUE(written) << std::hex << err;

    char state[RJ_CODE_BUF], action[RJ_CODE_BUF];
    rj__encode_job_state(RJ_STATE_SUCCEEDED, state);
    rj__encode_fail_action(0, action);
    const size_t before = connections();
    ASSERT_EQ(run({"-j", "admin/7", "-x", "-o", "complete", "-e", "0", "-s", state, "-a", action,
                   "-O", "0"}),
              0)
        << last_output;
    EXPECT_NE(line_of("SEND "), "") << daemon.output();
    const std::string manage = line_of("MANAGE ");
    EXPECT_EQ(manage.substr(manage.rfind(' ') + 1), "admin/7") << daemon.output();
    EXPECT_EQ(last_output.find("can't hand the job's data"), std::string::npos) << last_output;
    // The daemon plays both parts: the service daemon asked for the
    // scheduler's port, and the scheduler.
    EXPECT_EQ(connections() - before, 2u) << daemon.output();
}

TEST_F(Kdnotify, ACompletionReachesTheInvokingHostsServiceDaemon)
{
    ASSERT_EQ(run({"-h", "127.0.0.1", "-c", "kdtar", "-p", "4242", "-e", "20008F06", "-v", "3",
                   "-u", "11111111-1111-1111-1111-111111111111"}),
              0)
        << last_output;
    EXPECT_EQ(line_of("CVD__NOTIFY_PROC_REQ_MT "), "CVD__NOTIFY_PROC_REQ_MT 28 3");
    EXPECT_EQ(run({"-h", "127.0.0.1", "-p", "x"}), 1);
}

// Daemon flags for a daemon of this host, found through the host's service
// daemon's port records.
TEST_F(Kdnotify, DaemonFlagsReachTheDaemon)
{
    ASSERT_EQ(run({"-F", "2", "-C", "15"}), 0) << last_output;
    EXPECT_EQ(line_of("flags "), "flags 0x2");
    struct Case {
        std::vector<std::string> args;
    } refused[] = {
        {{"-F", "x2", "-C", "15"}}, {{"-F", "0", "-C", "15"}}, {{"-F", "2", "-C", "90"}},
        {{"-F", "2", "-C", "1x"}},  {{"-F", "2"}},             {{"-C", "15"}},
    };
    for (const Case &c : refused)
        EXPECT_EQ(run(c.args), 1) << c.args[0] << " " << c.args[1];
}

} // namespace
