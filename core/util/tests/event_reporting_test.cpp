// Event reporting: parsing rules and rule files, the events a word covers,
// carrying out rules into report files and expanding variables.
#include <gtest/gtest.h>

#include <cstdlib>
#include <set>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "core/config/tests/installation_fixture.h"
#include "core/util/event_reporting.h"

namespace
{

// Gives each test a report directory and one rule list. parse() adds to that list, so a test can
// stack several rules before qer__act carries them out.
class EventReportingTest : public kd_test::Installation
{
  protected:
    void SetUp() override
    {
        // The expected texts hold clock times such as 22:13:20, so the zone is fixed; tzset makes
        // the C library take up the new TZ.
        setenv("TZ", "UTC", 1);
        tzset();
        Installation::SetUp();
        qer__init();
        char buf[CVCF_PATH_MAX];
        int err = 0;
        // The empty name asks for the directory itself; tests append "/bu.log" and the like to the
        // result.
        ASSERT_EQ(cvcf__build_name(CVCF_NK_REPORT_DIR, "", buf, sizeof buf, CVCF_CREATE, &err), 1);
        reports = buf;
    }
    void TearDown() override
    {
        // The list goes back while the module that built it is still initialized.
        qer__free_list(&list);
        qer__term();
        Installation::TearDown();
    }

    // A set hides duplicates, so tests compare it with count(): six events and six items mean that
    // no event is listed twice.
    std::set<int> events() const
    {
        std::set<int> out;
        for (const qer_item *it = list; it != nullptr; it = it->next)
            out.insert(it->event);
        return out;
    }
    int count() const
    {
        int n = 0;
        for (const qer_item *it = list; it != nullptr; it = it->next)
            ++n;
        return n;
    }
    // Adds the rule to list. err starts at -1, so the check for 0 shows that a successful parse
    // clears it. A failed ASSERT leaves only this helper, not the calling test.
    void parse(int scope, const char *rule)
    {
        int err = -1;
        ASSERT_EQ(qer__parse(scope, rule, &list, nullptr, &err), 1) << rule;
        EXPECT_EQ(err, 0);
    }

    std::string reports;
    qer_item *list = nullptr;
};

// A refused rule must return 0, set its error code and copy the token at fault to the caller's
// buffer. Where the rule merely ends too early the token is "".
TEST_F(EventReportingTest, BadRulesNameTheOffendingToken)
{
    struct Case {
        int scope;
        const char *rule;
        int err;
        const char *bad;
    } cases[] = {
        {QER_SCOPE_SCHEDULE, "report scheduler.bu-end,scheduler.nope >>f", QER_ERR_BAD_EVENT,
         "scheduler.nope"},
        {QER_SCOPE_SCHEDULE, "domain report * >>f", QER_ERR_SCOPE_NOT_PERMITTED, "domain"},
        {QER_SCOPE_DOMAIN, "report * >>f", QER_ERR_SCOPE_NOT_PERMITTED, "report"},
        {QER_SCOPE_SCHEDULE, "", QER_ERR_NO_RULE, ""},
        {QER_SCOPE_SCHEDULE, "reprt * >>f", QER_ERR_NO_RULE, "reprt"},
        {QER_SCOPE_SCHEDULE, "report *", QER_ERR_INCOMPLETE, ""},
        {QER_SCOPE_SCHEDULE, "report * >>", QER_ERR_INCOMPLETE, ""},
        {QER_SCOPE_SCHEDULE, "report * pigeon x", QER_ERR_BAD_MECHANISM, "pigeon"},
        {QER_SCOPE_SCHEDULE, "report * >>f \"msg\" extra", QER_ERR_TOO_MANY_ARGS, "extra"},
    };
    for (const Case &c : cases) {
        // Starts as "unset" so that an expected "" proves the parser wrote the buffer.
        char bad[128] = "unset";
        int err = 0;
        EXPECT_EQ(qer__parse(c.scope, c.rule, &list, bad, &err), 0) << c.rule;
        EXPECT_EQ(err, c.err) << c.rule;
        EXPECT_STREQ(bad, c.bad) << c.rule;
    }
    // Still empty after every case: the first rule names the valid scheduler.bu-end before the bad
    // word, and even that part must not be kept.
    EXPECT_EQ(list, nullptr);
    // The scope word refused above is accepted here, with a colon after "report"; "*" covers 13
    // events in this scope too.
    parse(QER_SCOPE_DOMAIN, "domain report: * mail ops");
    EXPECT_EQ(count(), 13);
}

// Checks which events a word stands for and when two rules count as the same one.
TEST_F(EventReportingTest, WordsCoverTheirEventsAndEqualRulesMerge)
{
    parse(QER_SCOPE_SCHEDULE, "report * >>all.log");
    std::set<int> all = events();
    EXPECT_EQ(all.size(), 13u);
    // "*" does not cover every event: QER_EV_BU_EXPIRED is left out of the 13.
    EXPECT_EQ(all.count(QER_EV_BU_EXPIRED), 0u);
    qer__free_list(&list);

    parse(QER_SCOPE_SCHEDULE, "report scheduler.bu-end >>end.log");
    // Differs from the rule before only by the blank after ">>", so it merges: six items, not
    // twelve.
    parse(QER_SCOPE_SCHEDULE, "report scheduler.bu-end >> end.log");
    EXPECT_EQ(events(),
              (std::set<int>{QER_EV_BU_CANCELLED, QER_EV_BU_SUCCEEDED, QER_EV_BU_FAILED_RETRY,
                             QER_EV_BU_FAILED, QER_EV_BU_ABORTED, QER_EV_BU_FINISHED}));
    EXPECT_EQ(count(), 6);
    // A message replaces an equal rule without one; the reverse keeps the first.
    parse(QER_SCOPE_SCHEDULE, "report scheduler.bu-aborted >>end.log \"with $oid\"");
    parse(QER_SCOPE_SCHEDULE, "report scheduler.bu-aborted >>end.log \"other\"");
    EXPECT_EQ(count(), 6);
    for (const qer_item *it = list; it != nullptr; it = it->next) {
        EXPECT_EQ(it->mechanism, QER_MECH_APPEND);
        EXPECT_STREQ(it->argument, "end.log");
        // The first message stays although "other" came later. It is stored with its quotes and
        // with $oid unexpanded, since expansion waits until a record is at hand.
        if (it->event == QER_EV_BU_ABORTED)
            EXPECT_STREQ(it->message, "\"with $oid\"");
        else
            EXPECT_EQ(it->message, nullptr);
    }
}

// Carries out two rules against one record and compares the files. bu-failed matches both rules,
// so it writes to bu.log and to fields.log.
TEST_F(EventReportingTest, ActAppendsOneExpandedLinePerEvent)
{
    parse(QER_SCOPE_SCHEDULE, "report scheduler.bu-end >>bu.log");
    parse(QER_SCOPE_SCHEDULE,
          "report scheduler.bu-failed >fields.log "
          "\"[$oid:8][$dsname:-20][${:50}][$starttime:YYYY-MM-DD][$starttime][$devpath]"
          "[$failcode:x][$failcode:e][$event][$oid:2000]\"");
    // Fields not set below stay zero or null, which the expected texts rely on: $devpath comes out
    // as "$devpath-NOTDEFINED" and the next retry time as 70/01/01.00:00:00.
    qer_event_record r{};
    r.oid = 42;
    r.dsname = "nightly";
    r.starttime = 1700000000; // 2023-11-14 22:13:20 UTC
    r.failcode = QER_ERR_BAD_EVENT;
    // QER_EV_BU_DISPATCHED is not among the bu-end events, so it must add no line.
    for (int ev : {QER_EV_BU_CANCELLED, QER_EV_BU_SUCCEEDED, QER_EV_BU_FAILED_RETRY,
                   QER_EV_BU_FAILED, QER_EV_BU_ABORTED, QER_EV_BU_FINISHED, QER_EV_BU_DISPATCHED})
        qer__act(ev, &r, list);

    std::string log = kd_test::read_file(reports + "/bu.log");
    int lines = 0;
    for (char c : log)
        lines += c == '\n';
    EXPECT_EQ(lines, 7) << log; // six events, bu-failed-retry's default has two lines
    // 42 fills eight columns from the right, six blanks and two digits, and the name is padded on
    // its right.
    EXPECT_NE(log.find("      42 nightly              backup cancelled\n"), std::string::npos)
        << log;
    EXPECT_NE(log.find(" backup failed on :$devpath-NOTDEFINED;\n" + std::string(50, ' ') +
                       "next retry no earlier than 70/01/01.00:00:00\n"),
              std::string::npos)
        << log;

    // Width 8 puts 42 on the right, -20 puts the name on the left, and ${:50} without a name gives
    // 50 blanks. $starttime follows the given pattern or else the default form; :x prints the code
    // in hex and :e its message. A width of 2000 is refused with 42-BADMODIFIER, and the rest of
    // the line is still written.
    EXPECT_EQ(kd_test::read_file(reports + "/fields.log"),
              "[      42][nightly             ][" + std::string(50, ' ') +
                  "][2023-11-14][23/11/14.22:13:20][$devpath-NOTDEFINED][2000AC04]"
                  "[unrecognized event][scheduler.bu-failed][42-BADMODIFIER]\n");
}

// All five rules parse, as the place of a report file is checked only when a rule is carried out.
// One qer__act call then meets four paths that leave the area and one that stays inside.
TEST_F(EventReportingTest, ReportFilesStayInsideTheReportsArea)
{
    std::string outside = dir.path() + "/outside";
    ASSERT_EQ(mkdir(outside.c_str(), 0700), 0);
    // The link lies inside the reports directory but leads out of it, so comparing path texts
    // alone would let link/via-link.log through.
    ASSERT_EQ(symlink(outside.c_str(), (reports + "/link").c_str()), 0);
    ASSERT_EQ(mkdir((reports + "/sub").c_str(), 0700), 0);
    for (const std::string &rule : {std::string("report scheduler.bu-aborted >>../escape.log"),
                                    "report scheduler.bu-aborted >>" + outside + "/abs.log",
                                    std::string("report scheduler.bu-aborted >>link/via-link.log"),
                                    std::string("report scheduler.bu-aborted >>sub/../../up.log"),
                                    "report scheduler.bu-aborted >>" + reports + "/sub/inside.log"})
        parse(QER_SCOPE_SCHEDULE, rule.c_str());
    qer_event_record r{};
    qer__act(QER_EV_BU_ABORTED, &r, list);
    EXPECT_FALSE(kd_test::exists(dir.path() + "/escape.log"));
    EXPECT_FALSE(kd_test::exists(outside + "/abs.log"));
    EXPECT_FALSE(kd_test::exists(outside + "/via-link.log"));
    EXPECT_FALSE(kd_test::exists(reports + "/../up.log"));
    // An absolute path is fine when it lies inside the area. This rule comes last, so it also
    // shows that a refused rule does not stop those after it.
    EXPECT_TRUE(kd_test::exists(reports + "/sub/inside.log"));
}

TEST_F(EventReportingTest, RuleFilesJoinContinuedLinesAndKeepValidRules)
{
    cvcf_cached_file *file = nullptr;
    int err = 0;
    ASSERT_EQ(cvcf__create_inmem_file(&file, &err), 1);
    // Four rules once the first two lines are joined: two valid, one that is no rule and one with
    // an unknown event.
    std::string text = "report scheduler.bu-end \\\n>>x.log\nnot a rule\nreport * mail ops\n"
                       "report scheduler.bogus >>y\n";
    ASSERT_EQ(cvcf__replace_text(file, text.c_str(), static_cast<int>(text.size()), &err), 1);
    tx_text_list *valid = nullptr;
    // Succeeds with err 0 although two rules are bad; those are left out of valid.
    ASSERT_EQ(qer__cache_report_rules(QER_SCOPE_SCHEDULE, file, &valid, &err), 1);
    EXPECT_EQ(err, 0);
    ASSERT_NE(valid, nullptr);
    ASSERT_EQ(valid->count, 2);
    // Two blanks: the one before the backslash stays, and the join puts another in place of the
    // backslash and line end.
    EXPECT_STREQ(valid->entries[0], "report scheduler.bu-end  >>x.log");
    EXPECT_STREQ(valid->entries[1], "report * mail ops");
    ASSERT_EQ(qer__parse_list(QER_SCOPE_SCHEDULE, valid, &list, &err), 1);
    // 13 items from "report *" and 6 from bu-end. The shared events do not merge, because one rule
    // mails and the other appends to a file.
    EXPECT_EQ(count(), 13 + 6);
    tx__free_text_list(&valid);
    cvcf__free_cached_file(file, 0, &err);
}

} // namespace
