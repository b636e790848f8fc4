// The scheduler's console on a pseudo-terminal: its words and their
// answers, the job tree with its flag letters, and a drive that a failed
// mount made unusable to a job until the operator's rmud lifts it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "core/jobs/job_bin.h"
#include "programs/kdscheduled/tests/support/sched_devices_fixture.h"

namespace
{

// The console runs on a terminal, while the scheduler still serves requests on a port. A test can
// therefore type a command and look at its effect as a client, or the other way round.
// start_console_domain has to succeed before client() is used, since port stays 0 until then.
class KdschedConsole : public kd_test::SchedDevicesFixture
{
  protected:
    void start_console_domain()
    {
        daemon.map_own_port();
        start({}, {standin_env()});
        // A fatal assertion inside start() only returns from start(), so its failure has to be
        // looked for here before going on.
        if (HasFatalFailure()) return;
        daemon.map_service_port();
        // The argument is the port. With 0 the number actually in use is not known beforehand, so
        // it is read from the log below.
        ASSERT_TRUE(sched.start(inst, kd_test::FrameDaemon::kTerminal, {"0"}));
        ASSERT_TRUE(sched.shows("kdscheduled> ")) << sched.seen() << sched_log();
        // The prompt and the log line are waited for separately. Without this wait the search
        // below could miss the text, and adding the length to npos would give a meaningless
        // position.
        ASSERT_TRUE(sched_log_shows("listening for requests on port")) << sched_log();
        std::string log = sched_log();
        size_t at = log.find("listening for requests on port ") +
                    std::strlen("listening for requests on port ");
        // atoi stops at the first character that is not a digit, so "4711" followed by more log
        // text gives 4711.
        port = std::atoi(log.c_str() + at);
    }
    // Types line; true when answer follows in the output.
    bool says(const std::string &line, const std::string &answer)
    {
        // The mark is taken before typing. An answer or prompt left by an earlier command would
        // otherwise satisfy the wait at once.
        size_t from = sched.seen().size();
        return sched.type(line) && sched.shows(answer, 20000, from);
    }
    cvd_bhandle *client() { return connect_client(port); }
    int port = 0;
};

TEST_F(KdschedConsole, WordsAnswerAsTheOperatorExpects)
{
    ASSERT_FALSE(HasFatalFailure());
    start_console_domain();
    ASSERT_FALSE(HasFatalFailure());
    // The rows run in order against one scheduler, and some depend on earlier ones: "scores" reads
    // off before "scores on", and "score" reads on after it. "ijob root/77" likewise precedes the
    // "jobs" row that looks for that id.
    struct Case {
        const char *line;
        const char *answer;
    } cases[] = {
        {"help", "STATE DATA DISPLAY COMMANDS:"},
        {"help", "    fvol           .. dump found volumes cache"},
        {"help", "ACTION COMMANDS:"},
        {"h", "    mail <recipient> <subject> <path>\r\n                   .. mail the recipient"},
        {"help", "    scores <bool>  .. show scheduling scores"},
        {"st", "    scheduling         not suspended"},
        {"state", "    backup window      "},
        {"st", "    duplication window      "},
        {"fvol VOL9", "volume not found"},
        {"fvol", "Volume ID             Library          Drive"},
        {"bs nosuch", "no such summary report"},
        {"bs", "no such summary report"},
        {"mail a b", "try this: mail <recipient> <subject> <path>"},
        {"scores maybe", "provide a boolean argument, please"},
        {"scores", "score display is off"},
        {"scores on", "kdscheduled> "},
        {"score", "score display is on"},
        {"ijob", "job id required"},
        {"ijob a b c", "job id decode error"},
        {"rmud nosuch", "can't get info for nosuch"},
        {"dre", "no configured domain-wide reporting events"},
        {"ijob root/77", "kdscheduled> "},
        {"jobs", "Queue Flags     Job id      Job type  Job state    Do time     Expire time "
                 "Run host      Pri Att"},
        {"jobs", "root/77"},
        {"runrsrcq", "kdscheduled> "},
        {"sch", "kdscheduled> "},
        {"usp", "kdscheduled> "},
    };
    for (const Case &c : cases)
        EXPECT_TRUE(says(c.line, c.answer)) << c.line << "\n" << sched.seen();
    // No word reads memory at a typed address: "dtl" is unknown and
    // unlisted, and the scheduler goes on answering.
    EXPECT_EQ(sched.seen().find("dtl"), std::string::npos) << sched.seen();
    // These are typed only after the search above, because their replies put "dtl" into the output
    // and would make it fail.
    for (const char *line : {"dtl 0x10", "dtl 0", "dtl"})
        EXPECT_TRUE(says(line, "invalid command \"dtl\"")) << line << "\n" << sched.seen();
    EXPECT_TRUE(says("st", "    scheduling         not suspended")) << sched.seen();
}

// The log level the operator sets shows in GET_DSTATE's debug bits.
TEST_F(KdschedConsole, TheLogLevelShowsInTheDaemonState)
{
    ASSERT_FALSE(HasFatalFailure());
    start_console_domain();
    ASSERT_FALSE(HasFatalFailure());
    kd_test::RawPeer p;
    ASSERT_TRUE(p.connect(port) && p.handshake());
    // The order shows that a level replaces the one before: debug2 must give 0x20, not 0x30 with
    // debug1's bit left in, and note must bring the value back to 0.
    struct Case {
        const char *level;
        long dstate;
    } cases[] = {{"debug1", 0x10}, {"debug2", 0x20}, {"note", 0}, {"info", 0}};
    for (const Case &c : cases) {
        ASSERT_TRUE(says(std::string("level ") + c.level, "kdscheduled> ")) << c.level;
        ASSERT_TRUE(says("level", std::string("log level is set to ") + c.level)) << c.level;
        EXPECT_EQ(dstate(&p), c.dstate) << c.level;
    }
}

TEST_F(KdschedConsole, AFailedMountKeepsTheDriveFromTheJobUntilRmud)
{
    ASSERT_FALSE(HasFatalFailure());
    kd_test::write_file(inst.admin + "/config/default/testing",
                        class_line("return to service check", "on"));
    uu_uuid tape = make_drive("tape1");
    start_console_domain();
    ASSERT_FALSE(HasFatalFailure());
    cvd_bhandle *h = client();
    ASSERT_NE(h, nullptr);
    struct Case {
        int code;
        bool marked;
    } cases[] = {
        {DVX_ERR_DRIVE_UNUSABLE, true},
        // The drive's return-to-service check decides that one.
        {SCH_MOUNT_RETURN_TO_SERVICE, false},
    };
    // Both cases use the same drive, so the first must end with its mark lifted, or the second
    // would find the drive already unusable.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.code);
        // A job that waits a day, so that it stays put.
        rj_job *j = backup();
        j->do_time = static_cast<int32_t>(time(nullptr)) + 86400;
        int extra = 0, err = 0;
        ASSERT_TRUE(rj__send_job(h, j, 0, &extra, &err)) << std::hex << err;
        std::string id = j->id;
        int state = 0, action = 0;
        // The test reports the failed mount itself, so no job has to run. c.code gives the reason
        // and tape the drive.
        ASSERT_TRUE(rj__manage_job(h, id.c_str(), RJ_MJ_MOUNT_FAILED, &state, &action, &c.code,
                                   &tape, &err))
            << std::hex << err;
        rj_job *got = inquire(h, id);
        ASSERT_NE(got, nullptr);
        EXPECT_NE(log_of(got).find("Drive or volume on which mount attempted is unusable."),
                  std::string::npos);
        // Only output from here on counts: the first case's listing, with its unusable line, is
        // still in seen() during the second.
        size_t from = sched.seen().size();
        ASSERT_TRUE(says("jobs", "Flags key:"));
        std::string shown = sched.seen().substr(from);
        bool marked = shown.find("device tape1 unusable, expires ") != std::string::npos &&
                      shown.find(" - kdexec failed - drive unusable") != std::string::npos;
        // Comparing with c.marked also proves the absence of a mark in the second case.
        EXPECT_EQ(marked, c.marked) << shown;
        EXPECT_NE(shown.find(" B=ignore_bw"), std::string::npos) << shown;
        if (!c.marked) continue;
        // The operator lifts it.
        ASSERT_TRUE(says("rmud tape1", "kdscheduled> "));
        // A fresh mark is needed, as the listing before rmud still shows the drive as unusable.
        from = sched.seen().size();
        ASSERT_TRUE(says("jobs", "Flags key:"));
        EXPECT_EQ(sched.seen().find("unusable, expires", from), std::string::npos)
            << sched.seen().substr(from);
    }
}

} // namespace
