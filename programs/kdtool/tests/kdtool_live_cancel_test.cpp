// canceljob on a backup that runs for real in the live domain, held in a
// dataset's before-backup program that would never end on its own.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <poll.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "platform/processes/program_manager.h"
#include "programs/kdtool/tests/support/kdtool_live_domain.h"
#include "testsupport/file_watch.h"

namespace
{

using kd_test::has;
using kd_test::ToolRun;

class LiveCancel : public kd_test::LiveDomain
{
  protected:
    // The dataset "stuck": one tree whose before-backup program starts a
    // command that never ends and waits for it, as a real script waits for
    // what it started; it writes the command's pid, then its own.
    void make_stuck_dataset()
    {
        pid_file = dir.path() + "/before.pid";
        child_file = dir.path() + "/child.pid";
        const std::string program = dir.path() + "/before";
        kd_test::write_file(program, "#!/bin/sh\nsleep 600 &\necho $! > '" + child_file +
                                         "'\necho $$ > '" + pid_file + "'\nwait\n");
        ASSERT_EQ(chmod(program.c_str(), 0755), 0);
        ToolRun r =
            admin({"mkds", "--nq", "--input", "stuck"},
                  "dataset stuck {\n  include host " + host_name + " {\n    include path " +
                      tree() + " {\n      before backup " + program + "\n    }\n  }\n}\n.\n");
        ASSERT_EQ(r.status, 0) << r.output;
    }
    // The pid a file names once it is written; 0 when it was not within
    // two minutes.
    pid_t wait_pid(const std::string &file) const
    {
        pid_t pid = 0;
        kd_test::until_files_change(
            {dir.path()},
            [&] {
                return (pid = static_cast<pid_t>(std::atoi(kd_test::read_file(file).c_str()))) > 0;
            },
            std::chrono::seconds(120));
        return pid;
    }
    // Whether pid has ended (gone, or a zombie its new parent has not
    // reaped yet) within a minute: its process descriptor turns readable
    // at its end.
    static bool gone(pid_t pid)
    {
        int handle = -1, err = 0;
        if (!pr__open_pid_handle(pid, &handle, &err)) return err == ER_SYSTEM_BASE + ESRCH;
        pollfd p{handle, POLLIN, 0};
        const bool ended = poll(&p, 1, 60 * 1000) > 0;
        close(handle);
        return ended;
    }
    // lsjob of job, asked again each time the scheduler writes until its
    // output holds part (or two minutes pass); its last output.
    std::string lsjob_until(const std::string &job, const std::string &part)
    {
        std::string out;
        until_sched_changes(
            [&] {
                out = admin({"lsjob", job}).output;
                return has(out, part);
            },
            std::chrono::seconds(120));
        return out;
    }
    std::string pid_file, child_file;
};

// The operator's cancel reaches the job while its before-backup program
// runs: the program and what it started are ended, the job ends as killed
// by its operator (no longer cancellation pending), and the drive it held
// serves the next backup.
TEST_F(LiveCancel, ABackupHeldInItsBeforeProgramEndsCancelled)
{
    make_stuck_dataset();
    ASSERT_FALSE(HasFatalFailure());
    ToolRun r = admin({"backup", "-D", "stuck", "--family", kFamily, "--level", "full",
                       "--restrict", kDriveOnMover, "--go"});
    const std::vector<std::string> ids = submitted(r.output);
    ASSERT_EQ(ids.size(), 1u) << r.output << logs();
    const std::string job = ids[0] + ".1";
    const pid_t program = wait_pid(pid_file);
    ASSERT_GT(program, 0) << logs();
    const pid_t command = wait_pid(child_file);
    ASSERT_GT(command, 0);

    r = admin({"canceljob", ids[0]});
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_TRUE(has(r.output, "Info: cancelled job " + job + ".")) << r.output;
    std::string state, ran;
    ASSERT_TRUE(wait_job_end(ids[0], &state, &ran, std::chrono::seconds(120)))
        << "the cancelled job never ended" << logs();
    EXPECT_EQ(ran, job);
    EXPECT_TRUE(gone(program)) << "the before-backup program still runs";
    EXPECT_TRUE(gone(command)) << "the command the program started still runs";
    // The engine ends with the status of a job stopped by its operator.
    EXPECT_EQ(state, "kill");
    // The scheduler takes the end from kdnotify after the daemon logged it.
    const std::string shown = lsjob_until(job, " killed by operator\n");
    EXPECT_TRUE(has(shown, " killed by operator\n")) << shown;
    EXPECT_FALSE(has(shown, "cancel")) << shown;

    const std::string next = backup_go();
    ASSERT_FALSE(next.empty());
    ASSERT_TRUE(wait_job_end(next, &state, &ran)) << logs();
    EXPECT_EQ(state, "succeeded") << ran << logs();
}

} // namespace
