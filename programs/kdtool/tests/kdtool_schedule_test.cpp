// The schedule commands by kdtool's real command line against the real
// kdserviced of a domain kdtool --initnewdomain made. Made through kdtool
// first: the time-managed family "tf", the content-managed "cf", the
// storage location "vault1", hosts "h1" and "h2".
#include <gtest/gtest.h>

#include <string>
#include <sys/stat.h>
#include <vector>

#include "programs/kdtool/tests/support/kdtool_served_domain.h"

namespace
{

using kd_test::has;
using kd_test::ToolRun;

// The fixture splits its preparation in two: prepare_domain writes dataset files straight into the
// admin directory, while SetUp makes the named objects by running kdtool, which needs the served
// domain of the base class.
class Schedules : public kd_test::ServedDomain
{
  protected:
    void prepare_domain() override
    {
        // The schedules name these datasets with -D, and a name without a file is refused, as the
        // "nods" case shows. The 5 and 16 character names are there for the cut dataset list.
        const std::string dir = inst.admin + "/config/dataset";
        // The parent comes first because mkdir makes one level at a time. The results are not
        // looked at, so a directory that already exists does no harm.
        mkdir((inst.admin + "/config").c_str(), 0755);
        mkdir(dir.c_str(), 0755);
        for (const char *d : {"ds1", "abcde", "abcdefghijklmnop"})
            kd_test::write_file(dir + "/" + d, std::string("dataset ") + d + " {\n}\n");
    }
    // Run with -v: whether the session asked the scheduler to read the
    // schedules (none runs here, so the request itself fails).
    static bool told(const ToolRun &r)
    {
        return has(r.output, "Info: telling Keldrin scheduler to read schedules.\n");
    }
    void SetUp() override
    {
        ServedDomain::SetUp();
        // A failed ASSERT in the base SetUp returns from that function alone. Without this test
        // the commands below would run against a domain that never came up.
        if (HasFatalFailure()) return;
        // The -r window makes "tf" time-managed. "cf" is made without one, which is what the
        // refusal of "-f cf" relies on.
        for (const std::vector<std::string> &words :
             std::vector<std::vector<std::string>>{{"mkmf", "tf", "-r", "2weeks"},
                                                   {"mkmf", "cf"},
                                                   {"mkloc", "vault1"},
                                                   {"mkhost", "--nocomm", "h1"},
                                                   {"mkhost", "--nocomm", "h2"}}) {
            ToolRun r = admin(words);
            ASSERT_EQ(r.status, 0) << words[0] << r.output;
        }
    }
    // Gives back the output and drops the status, so a test that cares about the status calls
    // admin itself.
    std::string ls(const std::vector<std::string> &words)
    {
        std::vector<std::string> all{"lssched"};
        all.insert(all.end(), words.begin(), words.end());
        return admin(all).output;
    }
};

// One command line with its expected result. An accepted case may leave the output empty, and then
// the status alone decides.
struct ScheduleCase {
    std::vector<std::string> words;
    int status;
    std::string output; // a part of the output
};

// Each command breaks one rule of mksched. All that give a name use "s", so one listing at the end
// can show that none of them was stored.
TEST_F(Schedules, RefusedCommandsStoreNothing)
{
    // Three days with two times are refused, while one day with two times or two days with one
    // time pass in the next test. The two "-Y dup -L" cases show an order of checks: "vault1"
    // resolves and is then refused for the type, but "nowhere" already fails at the name lookup.
    const ScheduleCase cases[] = {
        {{"mksched", "-Y", "backup", "-Y", "dup", "s"},
         1,
         "Error: multiple schedule types are not permitted.\n"},
        {{"mksched", "-d", "mon", "-d", "tue", "-d", "wed", "-t", "1:00", "-t", "2:00", "s"},
         1,
         "Error: incompatible number of --day and --time specifications.\n"},
        {{"mksched", "-d", "mon", "-d", "tue", "-x", "1day", "-x", "2days", "-x", "3days", "s"},
         1,
         "Error: either 0, 1 or 2 --expires specifications are required here.\n"},
        {{"mksched", "-d", "mon", "-d", "mon", "s"}, 1, "Error: duplicate trigger found.\n"},
        {{"mksched", "-Y", "dup", "-r", "@h1", "s"},
         1,
         "Error: --restrict/--addrestrct/--rmrestrict not valid for duplication schedule\n"},
        {{"mksched", "-Y", "dup", "-L", "vault1", "s"},
         1,
         "Error: may not specify a storage location in a duplication schedule\n"},
        {{"mksched", "-Y", "dup", "-L", "nowhere", "s"},
         1,
         "Error: can't resolve location name nowhere"},
        {{"mksched", "-d", "mon", "-f", "cf", "s"},
         1,
         "Error: Media family cf must be time-managed\n"},
        {{"mksched", "-t", "1:00", "s"}, 1, "Error: --day specification is required.\n"},
        {{"mksched", "-d", "someday", "s"}, 1, "Error: --day expression \"someday\" is invalid"},
        {{"mksched", "-D", "nods", "-d", "mon", "s"}, 1, "Error: dataset nods does not exist.\n"},
        {{"mksched", "-e", "maybe", "s"}, 1, "Error: valid --encryption values are"},
        {{"mksched", "-p", "x", "s"}, 1, "Error: --priority argument is not a decimal value.\n"},
        {{"mksched", "-z", "-Z", "s"}, 1, "Error: --enable/--disable may only be specified once\n"},
        {{"mksched", "-d", "mon"}, 1, "Error: at least one schedule name is required.\n"},
        {{"mksched", "-Y", "dup", "-d", "mon", "-l", "incr", "s"},
         1,
         "Error: invalid options specified for duplication or vaulting schedule\n"},
    };
    for (const ScheduleCase &c : cases) {
        ToolRun r = admin(c.words);
        // The second word labels a failure, so every case needs at least two words.
        EXPECT_EQ(r.status, c.status) << c.words[1] << r.output;
        EXPECT_TRUE(has(r.output, c.output)) << c.words[1] << r.output;
    }
    ToolRun r = admin({"lssched"});
    EXPECT_EQ(r.status, 0) << r.output;
    // A stored "s" would be listed with blanks after its name, which this text would find.
    EXPECT_FALSE(has(r.output, "s ")) << r.output;
}

// Every mksched here uses new names, so what one makes does not change the listing of another.
TEST_F(Schedules, MadeAsTheOptionsSay)
{
    // Two days share one time and one level, which gives two triggers, both at 22:00 and both
    // incremental. The two names give two schedules with the same content.
    ToolRun r = admin({"-v", "mksched", "-d", "mon", "-d", "fri", "-t", "22:00", "-l", "incr", "-D",
                       "ds1", "a", "b"});
    ASSERT_EQ(r.status, 0) << r.output;
    // The request to the scheduler is reported because of -v, and it is expected even though the
    // command succeeds without a scheduler.
    EXPECT_TRUE(told(r)) << r.output;
    for (const char *name : {"a", "b"}) {
        const std::string l = ls({"-l", name});
        EXPECT_TRUE(has(l, std::string(name) + ":\n    Type:                   backup\n")) << l;
        EXPECT_TRUE(has(l, "    Dataset:                ds1\n")) << l;
        // A trigger made without -f prints "(null)" as its family.
        EXPECT_TRUE(has(l, "    Trigger 1:\n        Day/date:           mondays\n"
                           "        At:                 22:00\n"
                           "        Backup level:       incr\n"
                           "        Media family:       (null)\n"))
            << l;
        EXPECT_TRUE(has(l, "    Trigger 2:\n        Day/date:           fridays\n"
                           "        At:                 22:00\n"
                           "        Backup level:       incr\n"))
            << l;
    }
    // One day, two times: a trigger each; no time: the policy's start time.
    ASSERT_EQ(admin({"mksched", "-d", "sat", "-t", "1:00", "-t", "2:00", "c"}).status, 0);
    // The times 1:00 and 2:00 each pair with the single day, and the listing pads the hour to two
    // digits.
    std::string l = ls({"-l", "c"});
    EXPECT_TRUE(has(l, "saturdays\n        At:                 01:00\n")) << l;
    EXPECT_TRUE(has(l, "    Trigger 2:\n        Day/date:           saturdays\n"
                       "        At:                 02:00\n"))
        << l;
    ASSERT_EQ(admin({"mksched", "-d", "sun", "-f", "tf", "d"}).status, 0);
    l = ls({"-l", "d"});
    // No -t was given, so 00:00 here is the start time taken from the policy.
    EXPECT_TRUE(has(l, "        At:                 00:00\n")) << l;
    EXPECT_TRUE(has(l, "        Media family:       tf\n")) << l;
    // An empty family is passed over; "none" is a trigger without days.
    ASSERT_EQ(admin({"mksched", "-d", "none", "-f", "", "e"}).status, 0);
    // The empty family would otherwise have to be looked up as a name. The command succeeds, and
    // the trigger is still there with no day to run on.
    EXPECT_TRUE(has(ls({"-l", "e"}), "        Day/date:           (none)\n"));
    // A vaulting schedule's locations are its restrictions.
    ASSERT_EQ(admin({"mksched", "-Y", "vault", "-L", "vault1", "v"}).status, 0);
    l = ls({"-l", "v"});
    EXPECT_TRUE(has(l, "    Type:                   vaulting scan\n")) << l;
    // The location given with -L comes back under "Restrict:", and no "Location:" line is printed
    // for this type.
    EXPECT_TRUE(has(l, "    Restrict:               vault1\n")) << l;
    EXPECT_FALSE(has(l, "Location:")) << l;
    // The default form cuts the dataset list at 20 characters.
    ASSERT_EQ(admin({"mksched", "-D", "abcde,abcdefghijklmnop", "-d", "mon", "g"}).status, 0);
    // The names joined by ", " take 5 + 2 + 16 = 23 characters, more than the 20 allowed, so the
    // second name gives way to "...".
    EXPECT_TRUE(has(ls({"g"}), "g                   mondays                        abcde, ...\n"))
        << ls({"g"});
}

// The steps build on each other: later cases count on the triggers and restrictions that earlier
// ones left, so their order matters.
TEST_F(Schedules, Changed)
{
    for (const std::vector<std::string> &words : std::vector<std::vector<std::string>>{
             {"mksched", "-d", "mon", "-t", "1:00", "a"},
             {"mksched", "-d", "tue", "-d", "wed", "-t", "2:00", "b"},
             {"mksched", "-Y", "dup", "dd"},
             {"mksched", "-Y", "vault", "-L", "vault1", "v"},
             {"mksched", "-D", "ds1", "-d", "daily", "KDN-CATALOG-SCHED"}})
        ASSERT_EQ(admin(words).status, 0) << words.back();

    // Of two separate -E options the first takes effect and "@h2" does not appear. The comma list
    // given to "b" below keeps both hosts.
    ToolRun r = admin({"-v", "chsched", "-E", "@h1", "-E", "@h2", "a"});
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_TRUE(told(r)) << r.output;
    std::string l = ls({"-l", "a"});
    EXPECT_TRUE(has(l, "    Restrict:               @h1\n")) << l;
    EXPECT_FALSE(has(l, "@h2")) << l;
    ASSERT_EQ(admin({"chsched", "-E", "@h1,@h2", "b"}).status, 0);
    l = ls({"-l", "b"});
    // The second restriction stands on its own line, indented to the column of the first value.
    EXPECT_TRUE(has(l, "    Restrict:               @h1\n                            @h2\n")) << l;
    // One empty location empties without looking a name up.
    ASSERT_EQ(admin({"chsched", "-L", "", "v"}).status, 0);
    // Before this change "v" was restricted to "vault1", so the missing line shows that the old
    // entry was removed.
    EXPECT_FALSE(has(ls({"-l", "v"}), "Restrict:"));

    // "b" starts with trigger 1 on tuesdays and trigger 2 on wednesdays, both at 2:00. Removing
    // trigger 9, which does not exist, succeeds and leaves both, so "-h 2 -t 4:00" later still
    // finds the wednesday one. Adding monday 1:00 to "a" repeats the trigger it was made with.
    // Naming "a" twice in one command is accepted.
    const ScheduleCase cases[] = {
        {{"chsched", "-p", "3", "a", "dd"}, 1, "Error: can't change schedules of different type\n"},
        {{"chsched", "-m", "9", "b"}, 0, ""},
        {{"chsched", "-h", "1", "-t", "1:00", "-t", "2:00", "a"},
         1,
         "Error: only one instance of each trigger datum may be used with --chtrigger.\n"},
        {{"chsched", "-a", "a"},
         1,
         "Error: at least one trigger specifier is required with --addtrigger.\n"},
        {{"chsched", "-a", "-d", "mon", "-t", "1:00", "a"}, 1, "Error: duplicate trigger found.\n"},
        {{"chsched", "-m", "1", "-t", "1:00", "a"},
         1,
         "Error: trigger data not permitted with --rmtrigger.\n"},
        {{"chsched", "-t", "3:00", "a"},
         1,
         "Error: --day or --chtrigger specification is required.\n"},
        {{"chsched", "-d", "mon", "-l", "incr", "KDN-CATALOG-SCHED"},
         1,
         "Error: cannot use incremental backups for catalog backup schedule KDN-CATALOG-SCHED\n"
         "Error: illegal operation on reserved schedule KDN-CATALOG-SCHED\n"},
        {{"chsched", "-D", "ds1", "KDN-CATALOG-SCHED"},
         1,
         "Error: illegal operation on reserved schedule KDN-CATALOG-SCHED\n"},
        {{"rmsched", "--nq", "KDN-CATALOG-SCHED"},
         1,
         "Error: reserved schedule KDN-CATALOG-SCHED cannot be removed\n"},
        {{"rensched", "--nq", "KDN-CATALOG-SCHED", "x"},
         1,
         "Error: reserved schedule KDN-CATALOG-SCHED cannot be renamed\n"},
        {{"rensched", "a"},
         1,
         "Error: an odd number of schedule names was supplied\n"
         "       at least one pair of (old, new) names is required.\n"},
        {{"chsched", "-h", "2", "-t", "4:00", "b"}, 0, ""},
        {{"chsched", "-p", "7", "a", "a"}, 0, ""},
    };
    for (const ScheduleCase &c : cases) {
        // Accepted cases stand between the refused ones, so the listing is taken again before each
        // command.
        const std::string before = ls({"-l"});
        ToolRun one = admin(c.words);
        EXPECT_EQ(one.status, c.status) << c.words[1] << one.output;
        EXPECT_TRUE(has(one.output, c.output)) << c.words[1] << one.output;
        // Comparing the long listing of all schedules also catches a change to a schedule the
        // command did not name.
        if (c.status != 0) {
            EXPECT_EQ(ls({"-l"}), before) << c.words[1];
        }
    }
    // The table looks for text that is present, so it cannot show that the incremental error is
    // absent. The command is refused again, which makes repeating it harmless.
    r = admin({"chsched", "-D", "ds1", "KDN-CATALOG-SCHED"});
    EXPECT_FALSE(has(r.output, "cannot use")) << r.output;
    l = ls({"-l", "b"});
    // Only trigger 2 moved to 4:00, and the tuesday trigger keeps its 2:00.
    EXPECT_TRUE(has(l, "wednesdays\n        At:                 04:00\n")) << l;
    EXPECT_TRUE(has(l, "tuesdays\n        At:                 02:00\n")) << l;
    EXPECT_TRUE(has(ls({"-l", "a"}), "    Priority:               7\n"));
    // Renamed and removed.
    r = admin({"-v", "rensched", "--nq", "a", "a2"});
    EXPECT_EQ(r.status, 0) << r.output;
    // A rename, like a new or changed schedule, makes the session ask for a fresh read.
    EXPECT_TRUE(told(r)) << r.output;
    EXPECT_EQ(admin({"rmsched", "--nq", "a2", "b"}).status, 0);
    // Compared as a whole, so "a2" and "b" are gone and nothing else is. The reserved name in
    // capitals sorts before the small letters, although it was made last.
    EXPECT_EQ(ls({"-s"}), "KDN-CATALOG-SCHED\ndd\nv\n");
}

// The calendar is worked out from the triggers for a given month, so fixed months give fixed days
// whatever the date of the run.
TEST_F(Schedules, Listed)
{
    // Trigger 1 is the mondays and trigger 2 is day 29. The "dd" schedule is of another type, for
    // the -Y filter.
    ASSERT_EQ(admin({"mksched", "-d", "mon", "-d", "day 29 each month", "cal"}).status, 0);
    ASSERT_EQ(admin({"mksched", "-Y", "dup", "dd"}).status, 0);
    // "24/2" means February 2024, with mondays on 5, 12, 19 and 26 and, in a leap year, a day 29.
    // All triggers give "5 12 19 26 29", -t 1 drops the 29 and -t 2 keeps it alone. February 2023
    // has no day 29, so trigger 2 gives "none".
    const ScheduleCase cases[] = {
        {{"lssched", "-t", "1"}, 1, "Error: --trigger must be used with --calendar option\n"},
        {{"lssched", "-c", "2024"}, 1, "Error: <year>/<month> required following --calendar.\n"},
        {{"lssched", "-c", "24/13"}, 1, "Error: calendar month 13 out of range.\n"},
        {{"lssched", "-s", "-c", "24/2", "cal"}, 0, "cal                  5 12 19 26 29\n"},
        {{"lssched", "-s", "-c", "24/2", "-t", "2", "cal"}, 0, "cal                  29\n"},
        {{"lssched", "-s", "-c", "2023/2", "-t", "2", "cal"}, 0, "cal                 none\n"},
        {{"lssched", "-l", "-c", "24/2", "-t", "1", "cal"},
         0,
         "    Days:                5 12 19 26\n"},
        {{"lssched", "-s", "cal", "zz", "dd"}, 1, "Error: schedule zz - name not found\n"},
        {{"lssched", "-s", "-Y", "dup"}, 0, "dd\n"},
    };
    for (const ScheduleCase &c : cases) {
        ToolRun r = admin(c.words);
        EXPECT_EQ(r.status, c.status) << c.words[1] << r.output;
        EXPECT_TRUE(has(r.output, c.output)) << c.words[1] << r.output;
    }
    ToolRun r = admin({"lssched", "-s", "cal", "zz", "dd"});
    // The unknown "zz" stands between two known names. Both are listed, so the error sets the
    // status but does not stop the command.
    EXPECT_TRUE(has(r.output, "cal\n") && has(r.output, "dd\n")) << r.output;
    // The table entry proves that "dd" is listed. This second run proves that the filter leaves
    // out the backup schedule.
    EXPECT_FALSE(has(admin({"lssched", "-s", "-Y", "dup"}).output, "cal")) << r.output;
}

} // namespace
