// Backups and job control with jobs that run: the real scheduler launches
// the backup of dataset ds on this host's service daemon, which mounts a
// labelled virtual tape and runs kdtar through kdndmpd. A job is kept
// running by holding its kdtar at its start.
#include <gtest/gtest.h>

#include <chrono>
#include <dirent.h>
#include <string>
#include <sys/wait.h>
#include <vector>

#include "programs/kdtool/tests/support/kdtool_live_domain.h"
#include "testsupport/outside_program.h"

namespace
{

using kd_test::has;
using kd_test::ToolRun;

class LiveDomain : public kd_test::LiveDomain
{
  protected:
    // Times text shows in output.
    static int count(const std::string &output, const std::string &text)
    {
        int n = 0;
        for (size_t at = output.find(text); at != std::string::npos;
             at = output.find(text, at + 1))
            ++n;
        return n;
    }
    // The encryption letters of the labels on the virtual tapes that name
    // an algorithm (an image's label is on the tape more than once).
    std::string label_letters()
    {
        std::string letters;
        const std::string lib = vdir + "/vlib";
        for (int slot = 1; slot <= 4; ++slot) {
            const std::string segment = lib + "/VT000" + std::to_string(slot) + "/0";
            if (!kd_test::exists(segment)) continue;
            const std::string data = kd_test::read_file(segment);
            // The state letter sits two bytes before the algorithm's name.
            for (size_t at = data.find("AES"); at != std::string::npos;
                 at = data.find("AES", at + 1))
                if (at >= 2) letters += data[at - 2];
        }
        return letters;
    }
};

// The submitted job ends succeeded and the catalog lists the image of this
// host's backup on one of the family's tapes.
TEST_F(LiveDomain, ABackupGoEndsSucceededAndLsbuListsIt)
{
    const std::string id = backup_go();
    ASSERT_FALSE(id.empty());
    std::string state, ran;
    ASSERT_TRUE(wait_job_end(id, &state, &ran)) << logs();
    EXPECT_EQ(state, "succeeded") << ran << logs();
    EXPECT_EQ(ran.rfind(id + ".", 0), 0u) << ran;
    const std::string listed = lsbu_long();
    EXPECT_TRUE(has(listed, "Volume ID")) << listed << logs();
    EXPECT_TRUE(has(listed, "VT000")) << listed;
}

// The family is appendable: a second backup goes on the first one's tape
// as its file 2 (kdtar read the family's no-append flag the wrong way up
// and failed every backup after the first with status 59).
TEST_F(LiveDomain, ASecondBackupAppendsToTheFamilysTape)
{
    for (int n = 1; n <= 2; ++n) {
        const std::string id = backup_go();
        ASSERT_FALSE(id.empty());
        std::string state;
        ASSERT_TRUE(wait_job_end(id, &state)) << logs();
        ASSERT_EQ(state, "succeeded") << n << "\n" << admin({"catxcr", id + ".1"}).output;
    }
    std::string listed;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    do
        listed = lsbu_long();
    while (count(listed, "Backup ID:") < 2 && std::chrono::steady_clock::now() < until);
    EXPECT_EQ(count(listed, "Volume ID:          LIVE-000001"), 2) << listed;
    EXPECT_TRUE(has(listed, "File number:        1\n")) << listed;
    EXPECT_TRUE(has(listed, "File number:        2\n")) << listed;
}

// A transient backup is written with the key of its own one-time keystore,
// which the dataset job made under its uuid (kdtar looked the key up in the
// client host's keystore and ended with status 89); the archive label's
// encryption letter reads T.
TEST_F(LiveDomain, ATransientBackupIsWrittenWithItsOwnKey)
{
    const std::string id = backup_go({"-e", "transient", "-P", "secret"});
    ASSERT_FALSE(id.empty());
    std::string state, ran;
    ASSERT_TRUE(wait_job_end(id, &state, &ran)) << logs();
    const std::string transcript = admin({"catxcr", ran}).output;
    ASSERT_EQ(state, "succeeded") << transcript;
    EXPECT_TRUE(has(transcript, "    Encryption:         transient\n")) << transcript;
    EXPECT_TRUE(has(transcript, "\nencryption transient aes192\n")) << transcript;
    const std::string letters = label_letters();
    EXPECT_FALSE(letters.empty());
    EXPECT_EQ(letters.find_first_not_of('T'), std::string::npos) << letters;
    const std::string listed = lsbu_long();
    EXPECT_TRUE(has(listed, "    Encryption:         transient\n")) << listed;
}

// While the backup a dataset job made runs: rmjob of the dataset job is
// refused (one line under --gui) and removes nothing, runjob --now of the
// running backup gives the already-running line and gives the drive it
// reserved back, and catxcr --follow goes on until the job ends. Once it
// ended, rmjob removes the backup first, then the dataset job, and the
// backup's transcript.
TEST_F(LiveDomain, WhileTheBackupRunsItsJobsStayAndFollowEndsWithIt)
{
    ToolRun made = admin({"mkdev", "-t", "tape", "--virtual", "-l", kLibrary, "-d", "2", "-a",
                          host_name + ":" + vdir + "/vdrive2," + kMover + ":" + vdir + "/vdrive2",
                          "vdrive2"});
    ASSERT_EQ(made.status, 0) << made.output;
    hold("kdtar");
    const std::string id = backup_go();
    ASSERT_FALSE(id.empty());
    const std::string child = id + ".1";
    ASSERT_NE(wait_held("kdtar"), 0) << logs();
    // The mount, over by now, opened the drive through one NDMP session
    // and left the server's data service unstarted: one tape service in
    // the NDMP server's log, and no data service.
    {
        const std::string ndmpd = kd_test::read_file(inst.temp + "/kdndmpd.log");
        auto count = [&](const std::string &what) {
            size_t n = 0;
            for (size_t at = ndmpd.find(what); at != std::string::npos;
                 at = ndmpd.find(what, at + 1))
                ++n;
            return n;
        };
        EXPECT_EQ(count("SvcStart: started mover service"), 1u) << ndmpd;
        EXPECT_EQ(count("SvcStart: started data service"), 0u) << ndmpd;
    }

    kd_test::OutsideProgram follow;
    ASSERT_TRUE(follow.start(KDTOOL_PROGRAM,
                             {"-u", "admin", "-p", "pw", "catxcr", "--follow", id}, env));
    ASSERT_TRUE(follow.wait_text("Transcript for job " + child + " running on"))
        << follow.output();

    struct Refusal {
        std::vector<std::string> args;
        std::string input, output;
    } refusals[] = {
        {{"-u", "admin", "-p", "pw", "rmjob", id},
         "y\ny\n",
         "Error: job " + id + " is active or has active subordinates.\n"
                              "       Use \"lsjob -Aj " + id + "\" to display them.\n"},
        {{"--gui", "-u", "admin", "rmjob", id},
         "pw\ny\ny\n",
         "Error: job " + id + " is active or has active subordinates.\n"},
        {{"-u", "admin", "-p", "pw", "rmjob", child},
         "y\n",
         "Error: job " + child + " is active or has active subordinates.\n"
                                 "       Use \"lsjob -Aj " + child + "\" to display them.\n"},
    };
    for (const Refusal &c : refusals) {
        ToolRun r = kd_test::run_kdtool(c.args, c.input, env);
        EXPECT_EQ(r.status, 0) << c.args.back();
        EXPECT_EQ(r.output, c.output) << c.args.back();
    }
    ToolRun listed = admin({"lsjob", "-Aj", id});
    EXPECT_TRUE(has(listed.output, child + "        none        backup " + host_name))
        << listed.output;
    EXPECT_TRUE(has(listed.output, "running since")) << listed.output;

    // runjob reserves vdrive2 for the session, finds the job running and
    // gives the drive back: the session's own reservation then takes it.
    ToolRun run = admin({"runjob", "--now", "--device", "vdrive2", child});
    EXPECT_EQ(run.status, 1) << run.output;
    EXPECT_EQ(run.output,
              "Error: job " + child + " is already running; this operation does not apply.\n");
    // The dataset job waits for its backup: it counts as on the run queue.
    run = admin({"runjob", "--now", "--device", "vdrive2", id, ";", "resdev", "vdrive2", ";",
                 "unresdev", "vdrive2"});
    EXPECT_TRUE(has(run.output, "Error: job " + id +
                                    " is already on the run queue; this operation does not "
                                    "apply.\nError: job " +
                                    child + " is already running; this operation does not apply.\n"))
        << run.output;
    EXPECT_FALSE(has(run.output, "already have")) << run.output;
    EXPECT_FALSE(has(run.output, "do not have")) << run.output;

    int status = 0;
    EXPECT_FALSE(follow.wait_exit(&status, std::chrono::milliseconds(0))) << follow.output();
    release("kdtar");
    std::string state, ran;
    ASSERT_TRUE(wait_job_end(id, &state, &ran)) << logs();
    EXPECT_EQ(state, "succeeded") << logs();
    ASSERT_TRUE(follow.wait_exit(&status, std::chrono::seconds(120))) << follow.output();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << follow.output();
    EXPECT_TRUE(has(follow.output(), child + ": Backup complete on")) << follow.output();
    EXPECT_TRUE(has(follow.output(), child + ": path " + tree() + " completed, status 0"))
        << follow.output();

    ASSERT_TRUE(kd_test::exists(transcript(child)));
    ToolRun removed = admin({"rmjob", id}, "y\ny\n");
    EXPECT_EQ(removed.status, 0) << removed.output;
    EXPECT_EQ(removed.output, "remove job " + child + "? (a, n, q, y, ?) [n]: Info: removing job " +
                                  child + ".\nremove job " + id +
                                  "? (a, n, q, y, ?) [n]: Info: removing job " + id + ".\n");
    listed = admin({"lsjob", "-Aj", id});
    EXPECT_FALSE(has(listed.output, child)) << listed.output;
    EXPECT_FALSE(kd_test::exists(transcript(child)));
}

// A drive the session reserved goes with the backup it sends: the job
// runs on it while the session still holds it.
TEST_F(LiveDomain, ADriveTheSessionReservedReachesItsBackup)
{
    kd_test::OutsideProgram session;
    ASSERT_TRUE(session.start(KDTOOL_PROGRAM, {"-u", "admin", "-p", "pw"}, env));
    ASSERT_TRUE(session.write_input("resdev vdrive1\nlsdev --reserved\n"));
    ASSERT_TRUE(session.wait_text("vdrive1")) << session.output();
    ASSERT_TRUE(session.write_input(std::string("backup -D ds --family ") + kFamily +
                                    " --level full --restrict " + kDriveOnMover + " --go\n"));
    // The line comes in one print.
    ASSERT_TRUE(session.wait_text("submitted; job id is ", std::chrono::seconds(60)))
        << session.output();
    const std::vector<std::string> ids = submitted(session.output());
    ASSERT_EQ(ids.size(), 1u) << session.output();
    std::string state;
    ASSERT_TRUE(wait_job_end(ids[0], &state, nullptr, std::chrono::seconds(180)))
        << session.output() << logs();
    EXPECT_EQ(state, "succeeded") << logs();
    EXPECT_FALSE(has(session.output(), "Warning: can't attach reservation data to job"))
        << session.output();
    ASSERT_TRUE(session.write_input("unresdev vdrive1\nquit\n"));
    session.close_input();
    int status = 0;
    ASSERT_TRUE(session.wait_exit(&status, std::chrono::seconds(60))) << session.output();
    EXPECT_FALSE(has(session.output(), "do not have")) << session.output();
}

// The service daemon killed while a backup mounts its tape, and started
// again: the job is reported failed, and what its search had left on the
// drive goes with it. The search's marks of every volume would keep a
// later search from them, and the mount record of the tape the library
// has taken back would fail every later mount check of the empty drive.
TEST_F(LiveDomain, AMountKilledWithItsDaemonLeavesTheDriveToTheNextBackup)
{
    hold("kdexec");
    const std::string first = backup_go();
    ASSERT_FALSE(first.empty());
    ASSERT_NE(wait_held("kdexec"), 0) << logs();
    // The search had looked at every volume of the library and loaded the
    // last one; that tape is back in its slot.
    const std::string drive = inst.admin + "/state/device/" + kDrive;
    kd_test::write_file(drive + "/automount", "pass 3\nlast_se_checked 4\n"
                                              "oid 104 1\noid 105 1\noid 106 1\noid 107 1\n"
                                              "se 1 1\nse 2 1\nse 3 1\nse 4 1\n");
    kd_test::write_file(drive + "/mountdata", "mnt rw mode:        overwrite\n"
                                              "mnt volume format:  kdtar\n"
                                              "mnt volume oid:     107\n"
                                              "mnt file number:     BOT\n");
    daemon.kill_hard();
    ASSERT_TRUE(daemon.restart()) << daemon.output();
    release("kdexec");
    std::string state, ran;
    ASSERT_TRUE(wait_job_end(first, &state, &ran, std::chrono::seconds(180))) << logs();
    EXPECT_EQ(state, "failed") << logs();
    EXPECT_FALSE(kd_test::exists(drive + "/automount")) << kd_test::read_file(drive + "/automount");
    EXPECT_FALSE(has(kd_test::read_file(drive + "/mountdata"), "mnt rw mode:"))
        << kd_test::read_file(drive + "/mountdata");

    const std::string next = backup_go();
    ASSERT_FALSE(next.empty());
    ASSERT_TRUE(wait_job_end(next, &state, &ran, std::chrono::seconds(300))) << logs();
    EXPECT_EQ(state, "succeeded") << ran << logs();
}

} // namespace
