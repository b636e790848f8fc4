// backup, lsbackup, rmbackup and quit's pending-request refusal through
// kdtool's real command line, against the real kdserviced and kdscheduled.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "programs/kdtool/tests/support/kdtool_scheduler_domain.h"
#include "testsupport/file_watch.h"

namespace
{

using kd_test::has;
using kd_test::run_kdtool;
using kd_test::ToolRun;

// Adds nothing to its base and mainly gives these tests their suite name. None of them creates the
// dataset ds they back up, so the domain the base sets up has to hold it already.
class Backup : public kd_test::SchedulerDomain
{
};

// A refused command says why and queues nothing.
TEST_F(Backup, RefusedOptionsQueueNothing)
{
    // Both families must exist before the loop. Without timed, the repeated -f case would name an
    // unknown family, and without content the "must be time-managed" case would end in "does not
    // exist" instead.
    ASSERT_EQ(admin({"mkmf", "timed", "--retain", "1week"}).status, 0);
    ASSERT_EQ(admin({"mkmf", "content", "--contentmanaged"}).status, 0);
    // These sit on either side of the 127 character limit: p128 is one too long and must be
    // refused, while p127 is used after the loop to show that the limit itself is allowed.
    const std::string p127(127, 'p'), p128(128, 'p');
    struct Case {
        std::vector<std::string> words;
        const char *message;
    } cases[] = {
        {{"-D", "nosuch"}, "Error: dataset nosuch does not exist.\n"},
        {{"-D", "ds", "--at", "12:00", "--at", "13:00"},
         "Error: only one --at specification is permitted.\n"},
        {{"-D", "ds", "--at", "yesterday"}, "Error: bad date/time specification follows --at.\n"},
        {{"-D", "ds", "-f", "timed", "-f", "timed"},
         "Error: only one --family specification is permitted.\n"},
        {{"-D", "ds", "-l", "full", "--level", "incr"},
         "Error: only one --level argument is permitted.\n"},
        {{"-D", "ds", "-l", "12"}, "Error: --level argument \"12\" is invalid.\n"},
        {{"-D", "ds", "-p", "0"}, "Error: priority must be greater than 0.\n"},
        {{"-D", "ds", "-p", "x"}, "Error: --priority argument is not a decimal value.\n"},
        {{"-D", "ds", "-e", "transient", "-P", p128},
         "Error: maximum --passphrase length is 127 chars.\n"},
        {{"-D", "ds", "-e", "transient"},
         "Error: --passphrase must be specified for transient backups.\n"},
        {{"-D", "ds", "-e", "on", "-P", "secret"},
         "Error: --encryption must be transient when specifying --passphrase.\n"},
        {{"-D", "ds", "-d"}, "Error: --disablehwencryption is only allowed for transient backups.\n"},
        {{"-D", "ds", "-e", "sometimes"}, "Error: sometimes is not a legal encryption value."},
        {{"-D", "ds", "-L", "des"}, "Error: if --algorithm specified, must be one of"},
        {{"-D", "ds", "-g", "-G"}, "Error: specify only one of --privileged, --unprivileged.\n"},
        {{"-D", "ds", "-f", "content"}, "Error: media family content must be time-managed.\n"},
        {{"-D", "ds", "-f", "nosuch"}, "Error: media family nosuch does not exist.\n"},
        {{"-D", "ds", "-x", "soon"}, "Error: --expires value required where \"soon\" was found.\n"},
        {{"-D", "ds", "-r", std::string(129, 'd')}, "exceeds maximum length of 128 characters.\n"},
        {{"--go"}, "Error: no backups have been requested.\n"},
        {{}, "Error: at least one dataset description name, or --go, is required.\n"},
    };
    // Each case gets its own kdtool run, so a request wrongly queued by one case cannot show up in
    // the listing of the next.
    for (const Case &c : cases) {
        std::vector<std::string> words{"backup"};
        words.insert(words.end(), c.words.begin(), c.words.end());
        // The separator goes in as a word of its own, and lsbackup follows in the same run so that
        // it lists what the refused command left behind.
        words.insert(words.end(), {";", "lsbackup"});
        ToolRun r = admin(words);
        // The case with no options still has a words[1], since the separator was appended above;
        // there the failure text is headed by ";".
        EXPECT_TRUE(has(r.output, c.message)) << words[1] << "\n" << r.output;
        // lsbackup prints this header when it has requests to list, so its absence stands for an
        // empty queue.
        EXPECT_FALSE(has(r.output, "Item #")) << r.output;
    }
    // The longest passphrase is taken.
    ToolRun r = admin({"backup", "-D", "ds", "-e", "transient", "-P", p127, ";", "lsbackup"});
    EXPECT_TRUE(has(r.output, "1        dataset ds")) << r.output;
}

// A dataset whose name has capitals is stored under its mapped name; the
// backup and schedule commands find it by the name it was made with.
TEST_F(Backup, ADatasetNamedWithCapitalsIsFound)
{
    ASSERT_EQ(admin({"mkds", "--noedit", "dsC"}).status, 0);
    ToolRun r = admin({"backup", "-D", "dsC", ";", "lsbackup"});
    EXPECT_FALSE(has(r.output, "does not exist")) << r.output;
    // The listing has to show the name as it was typed, not the mapped name used for storage.
    EXPECT_TRUE(has(r.output, "1        dataset dsC")) << r.output;
    // Here -d belongs to mksched and takes a value; in backup the same letter is
    // --disablehwencryption and takes none.
    r = admin({"mksched", "-D", "dsC", "-d", "mon", "capitals"});
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_FALSE(has(r.output, "does not exist")) << r.output;
}

// pr abbreviates --privileged before --priority; prio is the priority.
TEST_F(Backup, AbbreviationsAndTheLongListing)
{
    ASSERT_EQ(admin({"mkmf", "timed", "--retain", "1week"}).status, 0);
    // Three requests go into one queue so that a single long listing shows them as items 1 to 3.
    // In the first, --pr resolves to --privileged, which leaves the 5 unused: the request is still
    // queued, with its priority at 100.
    ToolRun r = admin({"backup", "-D", "ds", "--pr", "5", ";", "backup", "-D", "ds", "--prio", "5", "-l",
               "incr", "-f", "timed", "-x", "forever", ";", "backup", "-D", "ds", "--at", "23:59:59",
               ";", "lsbackup", "--long"});
    // Apart from the privilege, this request sets no options, so the block also pins the defaults:
    // level full, priority 100, no expiry and encryption off. It is matched as one string, so
    // field order and padding count too.
    const char *first = "1:\n"
                        "    Dataset:                ds\n"
                        "    Media family:           (null)\n"
                        "    Backup level:            full\n"
                        "    Priority:               100\n"
                        "    Privileged op:          yes\n"
                        "    Eligible to run:        upon \"backup --go\"\n"
                        "    Job expires:            never\n"
                        "    Restriction:            any device\n"
                        "    Encryption:             off\n"
                        "    Hardware encryption:    if present\n";
    EXPECT_TRUE(has(r.output, first)) << r.output;
    // The reverse of item 1: the same 5 now lands in the priority, and the request stays
    // unprivileged.
    EXPECT_TRUE(has(r.output, "2:\n    Dataset:                ds\n    Media family:           timed\n"
                              "    Backup level:            incr\n    Priority:               5\n"
                              "    Privileged op:          no\n"))
        << r.output;
    // The formatted time takes 19 characters, 10 for the date, 1 for the dot and 8 for the time,
    // so 32 bytes leave room for the terminator.
    char today[32];
    const time_t now = time(nullptr);
    struct tm lt {
    };
    // A bare time given to --at means that time on the current day, so the expected date comes
    // from the local clock, not from UTC.
    localtime_r(&now, &lt);
    strftime(today, sizeof today, "%Y/%m/%d.23:59:59", &lt);
    EXPECT_TRUE(has(r.output, std::string("3:\n    Dataset:                ds\n") +
                                  "    Media family:           (null)\n" +
                                  "    Backup level:            full\n" +
                                  "    Priority:               100\n" +
                                  "    Privileged op:          no\n" +
                                  "    Eligible to run:        " + today + "\n"))
        << r.output;
}

// Item numbers: the tail's plus one; removal by number or all; a missing
// number removes nothing.
TEST_F(Backup, TheQueueNumbersAndRemovesRequests)
{
    // The order of the script matters, as each step relies on the queue left by the last. Two
    // requests make 1 and 2, the refused removal keeps both, and item 3 is made, removed and made
    // again. A bare rmbackup is refused, --all empties the queue, and one more request leaves
    // something pending for the first quit to refuse.
    const std::string input = "backup -D ds -D ds\n"
                              "lsbackup\n"
                              "lsbackup --short 2\n"
                              "rmbackup 1 9\n"
                              "lsbackup -s\n"
                              "backup -D ds\n"
                              "rmbackup 3\n"
                              "backup -D ds\n"
                              "lsbackup -s\n"
                              "rmbackup\n"
                              "rmbackup --all\n"
                              "backup -D ds\n"
                              "lsbackup -s\n"
                              "quit\n"
                              "quit --force\n";
    ToolRun r = admin({}, input);
    // Commands refused along the way do not affect the exit status once quit --force ends the
    // session.
    EXPECT_EQ(r.status, 0) << r.output;
    // The dataset column is padded, so the trailing spaces are part of the match.
    const std::string expected_listing = "Item #   Save data\n"
                                         "1        dataset ds                  \n"
                                         "2        dataset ds                  \n";
    EXPECT_TRUE(has(r.output, expected_listing)) << r.output;
    EXPECT_TRUE(has(r.output, "Error: backup item 9 does not exist.\n")) << r.output;
    // 1 and 2 survive the refused removal; 3 is taken again after its removal.
    EXPECT_TRUE(has(r.output, "kd> lsbackup --short 2\n2\n")) << r.output;
    // Item 1 exists and is named before 9, yet it survives. The numbers therefore have to be
    // checked as a whole before the first removal. Matching the echoed command, the error and the
    // next listing as one run of text ties the result to this step.
    EXPECT_TRUE(has(r.output, "rmbackup 1 9\nError: backup item 9 does not exist.\nkd> lsbackup -s\n1\n2\n"))
        << r.output;
    // The tail was 2 when the last of these was queued, so it became 3; a counter that only went
    // up would have listed 4.
    EXPECT_TRUE(has(r.output, "kd> lsbackup -s\n1\n2\n3\n")) << r.output;
    EXPECT_TRUE(has(r.output, "Error: you must specify at least one backup item or --all.\n"))
        << r.output;
    EXPECT_TRUE(has(r.output, "Error: one or more backup requests are pending.  Use \"quit --force\" to\n"
                              "       quit now, or send the requests to the scheduler with \"backup --go\".\n"))
        << r.output;
    // After --all the next request is 1 again.
    EXPECT_TRUE(has(r.output, "kd> rmbackup --all\nkd> backup -D ds\nkd> lsbackup -s\n1\nkd> quit\n"))
        << r.output;
    // In gui mode, no header.
    ToolRun gui = run_kdtool({"-g", "-u", "admin", "backup", "-D", "ds", ";", "lsbackup"}, "pw\n", env);
    EXPECT_TRUE(has(gui.output, "1        dataset ds")) << gui.output;
    // Here a missing header says nothing about the queue being empty; the row matched above is
    // what shows the request was queued.
    EXPECT_FALSE(has(gui.output, "Item #")) << gui.output;
}

// Rights: backupself for a request, backuppriv for a privileged one.
TEST_F(Backup, RightsDecide)
{
    // The classes come first because the users below name them. Class self is given backupself and
    // nothing else, which separates the two rights under test.
    ASSERT_EQ(admin({"mkclass", "none"}).status, 0);
    ASSERT_EQ(admin({"mkclass", "self", "--backupself", "yes"}).status, 0);
    ASSERT_EQ(admin({"mkuser", "nobody", "--class", "none", "--password", "pw1"}).status, 0);
    ASSERT_EQ(admin({"mkuser", "selfie", "--class", "self", "--password", "pw2"}).status, 0);
    ToolRun r = as("nobody", "pw1", {"backup", "-D", "ds", ";", "lsbackup"});
    EXPECT_TRUE(has(r.output, "Error: insufficient rights to perform operation.\n")) << r.output;
    EXPECT_FALSE(has(r.output, "Item #")) << r.output;
    // The privileged request comes first, so its refusal also shows that later commands on the
    // line still run.
    r = as("selfie", "pw2", {"backup", "-D", "ds", "-g", ";", "backup", "-D", "ds", ";", "lsbackup"});
    EXPECT_TRUE(has(r.output, "Error: insufficient rights to perform operation.\n")) << r.output;
    // The plain request is item 1, so the refused one used up no number.
    EXPECT_TRUE(has(r.output, "Item #   Save data\n1        dataset ds")) << r.output;
}

// --go sends every request and names its job; with the scheduler gone the
// requests stay with their numbers.
TEST_F(Backup, SubmissionGivesJobIds)
{
    await_scheduler();
    // A fatal assertion inside a helper returns from that helper alone, so the test has to stop
    // itself here.
    if (HasFatalFailure()) return;
    ToolRun r = admin({"backup", "-D", "ds", "-D", "ds", "--at", tomorrow(), "--go"});
    EXPECT_EQ(r.status, 0) << r.output;
    const std::vector<std::string> ids = submitted(r.output);
    // This has to be fatal, because both ids are indexed below.
    ASSERT_EQ(ids.size(), 2u) << r.output;
    EXPECT_TRUE(has(r.output, "Info: backup request 1 (dataset ds) submitted; job id is admin/"))
        << r.output;
    EXPECT_TRUE(has(r.output, "Info: backup request 2 (dataset ds) submitted;")) << r.output;
    // Two requests for the same dataset and time must still become separate jobs.
    EXPECT_NE(ids[0], ids[1]);
    // Quiet: nothing said.
    r = admin({"backup", "-q", "-D", "ds", "--at", tomorrow(), "--go", ";", "lsbackup"});
    // The checks that follow look for missing text, which a failed run could also satisfy, so
    // success is established first.
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_FALSE(has(r.output, "Info:")) << r.output;
    EXPECT_FALSE(has(r.output, "Item #")) << r.output;
}

// A transient backup's one-time keystore is named by its job's uuid.
TEST_F(Backup, TransientRequestsMakeTheirKeystore)
{
    await_scheduler();
    if (HasFatalFailure()) return;
    ToolRun r = admin({"backup", "-D", "ds", "-e", "transient", "-P", "secret", "--at", tomorrow(),
                       "--go"});
    const std::vector<std::string> ids = submitted(r.output);
    ASSERT_EQ(ids.size(), 1u) << r.output;
    std::string leaf = ids[0];
    // A job id has the form admin/ plus a rest, and a slash cannot be part of a file name; the
    // state file has an at sign in its place.
    leaf[leaf.find('/')] = '@';
    // The submission's answer can come before the scheduler has written
    // the job's state file.
    const std::string state = inst.admin + "/state/scheduler/job/" + leaf;
    std::string text;
    // Waiting for both fields, not just for the file, keeps a partly written state file from being
    // parsed below.
    ASSERT_TRUE(kd_test::until_files_change(
        {inst.admin + "/state/scheduler/job"},
        [&] {
            text = kd_test::exists(state) ? kd_test::read_file(state) : "";
            return has(text, "job_uuid:") && has(text, "encryption:");
        }))
        << state << "\n"
        << text;
    // The label is 9 characters long, so at + 9 is just past its colon. The padding is skipped
    // from there, and 36 characters are taken, the length of a uuid in text form with its hyphens.
    const size_t at = text.find("job_uuid:");
    const std::string uuid = text.substr(text.find_first_not_of(' ', at + 9), 36);
    EXPECT_TRUE(kd_test::exists(inst.admin + "/encryption/keys/" + uuid)) << uuid;
    // The state file may give the mode as a word or as a number, and either is accepted.
    EXPECT_TRUE(has(text, "encryption:         transient") || has(text, "encryption:         2")) << text;
}

// Builds on the served domain instead of the scheduler one, so no scheduler answers and the
// dataset has to be supplied here.
class BackupWithoutScheduler : public kd_test::ServedDomain
{
  protected:
    void prepare_domain() override
    {
        mkdir((inst.admin + "/config/dataset").c_str(), 0755);
        // An empty body is enough, since the test only needs the dataset to be found by name.
        kd_test::write_file(inst.admin + "/config/dataset/ds", "dataset ds {\n}\n");
    }
};

TEST_F(BackupWithoutScheduler, RequestsStayQueued)
{
    // The second command queues its own request before --go tries to send, so two requests are
    // pending when the connection fails.
    ToolRun r = admin({"backup", "-D", "ds", ";", "backup", "-D", "ds", "--go", ";", "lsbackup", "-s"});
    EXPECT_TRUE(has(r.output, "Error: can't connect to schedule daemon")) << r.output;
    // Both keep their numbers after the failed send, so a later --go could still submit them.
    EXPECT_TRUE(has(r.output, "1\n2\n")) << r.output;
}

} // namespace
