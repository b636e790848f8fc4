/* The rules of "expire index data": the lines accepted and why others are
 * skipped, which sections a rule declares expired, and the list read from
 * the local host's policies. */
#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "core/catalog/index/tests/support/index_test_support.h"
#include "core/config/configuration.h"

namespace
{

using kd_test::IndexTest;
using kd_test::write_file;

// One week in seconds, 604800. The three-week rules below are tried with times four and two weeks
// old, a full week to either side of the limit, so a slow test run cannot change an answer.
constexpr int kWeek = 7 * 86400;

/* A section on volume made at vol_ctime whose image was made at ctime. */
qix__arch_rec eid_section(const char *volume, int vol_ctime, int ctime)
{
    // Fields other than the three set below stay zero, so a rule that counts from an expiration
    // finds no time there. The volume name is copied without a length check and must fit
    // volume_id.
    qix__arch_rec r = {};
    std::strcpy(r.volume_id, volume);
    r.vol_ctime = static_cast<uint32_t>(vol_ctime);
    r.ctime = static_cast<uint32_t>(ctime);
    return r;
}

class EidTest : public IndexTest
{
  protected:
    // Parses a line that must be good and hands the rule to the caller, who frees it with
    // qix__free_eid_list. A failed expectation does not end the test, so the result can still be
    // null.
    qix__eid *rule(const char *line)
    {
        qix__eid *r = nullptr;
        int err = 0;
        EXPECT_TRUE(qix__parse_eid_rule(line, 1, &r, &err)) << line;
        return r;
    }
    // Taken once per test, so all section times of a test are offsets from the same moment.
    int now_ = static_cast<int>(time(nullptr));
};

TEST_F(EidTest, MalformedLinesAreSkippedWithTheirReason)
{
    // The rows go through a line from left to right: selector, time expression, before or after,
    // event, and what may follow. "All now" shows that the selector must be in lower case.
    struct Case {
        const char *line, *reason;
    } cases[] = {
        {"all", "time expression missing"},
        {"every now", "unknown volume selector"},
        {"volume", "volume identifier/wildcard missing"},
        {"all soon", "invalid time expression"},
        {"all 3 weeks", "before/after missing"},
        {"all 3 weeks during creation", "before/after expected"},
        {"all 3 weeks after", "time event incomplete"},
        {"all 3 weeks after volume set", "time event incomplete"},
        {"all 3 weeks after mounting", "time event invalid"},
        {"all 3 weeks after archive set creation", "\"set\" not permitted"},
        {"all at archive expiration", "backup image expiration invalid"},
        {"all now please", "extraneous tokens"},
        {"All now", "unknown volume selector"},
    };
    for (const Case &c : cases) {
        cap_.trace.clear();
        qix__eid *r = nullptr;
        int err = 0;
        EXPECT_FALSE(qix__parse_eid_rule(c.line, 1, &r, &err)) << c.line;
        // A malformed line gives false with err still 0; that is how a caller can tell a line to
        // skip from a real failure.
        EXPECT_EQ(err, 0);
        EXPECT_EQ(r, nullptr);
        ASSERT_EQ(cap_.trace.size(), 1u) << c.line;
        EXPECT_EQ(cap_.trace[0], std::string("(qix__rel) ") + c.reason + " in \"" + c.line + "\"\n");
        cap_.trace.clear();
        EXPECT_FALSE(qix__parse_eid_rule(c.line, 0, &r, &err));
        EXPECT_TRUE(cap_.trace.empty()) << "without report nothing is traced";
    }
    qix__eid *r = nullptr;
    int err = 0;
    // The third outcome: a blank line succeeds but yields no rule, so a true result alone does not
    // mean there is something to link into a list.
    EXPECT_TRUE(qix__parse_eid_rule("   ", 1, &r, &err));
    EXPECT_EQ(r, nullptr);
    EXPECT_TRUE(cap_.trace.empty());
}

TEST_F(EidTest, RulesApplyFromTheirEventOnToMatchingSections)
{
    const int old = now_ - 4 * kWeek, recent = now_ - 2 * kWeek, future = now_ + 86400;
    // The second argument of eid_section is the volume's time and the third the image's, set apart
    // on purpose. Row one has an image four weeks old on a volume two weeks old and is expired, so
    // "archive creation" reads ctime; row three swaps them, so plain "creation" reads vol_ctime.
    // For "before", a volume time one hour ahead less one day is already past, while three days
    // ahead less two days is still to come.
    struct Case {
        const char *line;
        qix__arch_rec rec;
        bool expired;
    } cases[] = {
        {"all 3 weeks after archive creation", eid_section("V1", recent, old), true},
        {"all 3 weeks after archive creation", eid_section("V1", old, recent), false},
        {"all 3 weeks after creation", eid_section("V1", old, recent), true},
        {"volume VOL* at creation", eid_section("VOL7", recent, recent), true},
        {"volumes VOL* at creation", eid_section("TAPE7", recent, recent), false},
        {"volume \"VOL 1\" at creation", eid_section("VOL 1", recent, recent), true},
        {"all now", eid_section("V1", recent, recent), true},
        {"all now", eid_section("V1", future, recent), false},
        {"all at expiration", eid_section("V1", old, old), false},
        {"all 1 days before volume expiration", eid_section("V1", old, old), false},
        {"all 1 days before volume set creation", eid_section("V1", now_ + 3600, now_), true},
        {"all 2 days before volume set creation", eid_section("V1", now_ + 3 * 86400, now_), false},
        {"all forever after creation", eid_section("V1", old, old), false},
    };
    for (const Case &c : cases) {
        qix__eid *r = rule(c.line);
        ASSERT_NE(r, nullptr) << c.line;
        EXPECT_EQ(qix__eid_list_says_expired(r, &c.rec) != 0, c.expired) << c.line;
        qix__free_eid_list(&r);
        EXPECT_EQ(r, nullptr);
    }
}

TEST_F(EidTest, TheFirstApplyingRuleOfTheListAnswers)
{
    // This rule never applies here, since the section has no expiration time, and the next one
    // names another volume. The answer therefore stays false until a third rule is linked whose
    // pattern VOL? matches VOL1.
    qix__eid *list = rule("all at expiration");
    list->next = rule("volume OTHER now");
    qix__arch_rec rec = eid_section("VOL1", now_ - 10, now_ - 10);
    EXPECT_FALSE(qix__eid_list_says_expired(list, &rec));
    list->next->next = rule("volume VOL? now");
    EXPECT_TRUE(qix__eid_list_says_expired(list, &rec));
    // An empty list expires nothing.
    EXPECT_FALSE(qix__eid_list_says_expired(nullptr, &rec));
    qix__free_eid_list(&list);
}

/* The rules as the daemon reads them: from the local host's policies. */
class EidPolicyTest : public EidTest
{
  protected:
    void SetUp() override
    {
        // The base comes first because dir_ is used right after it.
        EidTest::SetUp();
        root_ = dir_.path();
        db_ = root_ + "/db";
        ASSERT_EQ(mkdir(db_.c_str(), 0700), 0);
        ASSERT_EQ(mkdir((root_ + "/admin").c_str(), 0700), 0);
        write_file(root_ + "/registry", "RootDir=" + root_ + "\nInstallType=server\n");
        // The registry is found through the environment, so this must be set before the list is
        // read. KDCONFIG is cleared so that a value inherited from the caller's shell plays no
        // part.
        setenv("KDREGISTRY", (root_ + "/registry").c_str(), 1);
        unsetenv("KDCONFIG");
    }
    void TearDown() override
    {
        // The environment belongs to the whole process; left set, it would point later tests at
        // this test's directory.
        unsetenv("KDREGISTRY");
        EidTest::TearDown();
    }
    void write_policies(const std::vector<std::string> &rules)
    {
        std::string text = "admin dir: " + root_ + "/admin\nlocal db dir: " + db_ + "\n";
        for (const std::string &r : rules)
            text += "expire index data: " + r + "\n";
        write_file(db_ + "/kdconfig.txt", text);
    }
    std::string root_, db_;
};

TEST_F(EidPolicyTest, TheListHoldsTheGoodLinesInReverseOrder)
{
    write_policies({"all now", "all", "volume VOL* at creation", "all 3 weeks after archive creation"});
    qix__eid *list = nullptr;
    int err = 0;
    // The bad second line does not make the read fail; it is traced and left out.
    ASSERT_TRUE(qix__read_eid_list(&list, 1, &err)) << std::hex << err;
    std::vector<std::string> got;
    for (qix__eid *r = list; r != nullptr; r = r->next)
        got.push_back(std::to_string(r->selector) + r->pattern + "/" + std::to_string(r->event) +
                      "/" + std::to_string(r->amount));
    // Each text is selector, pattern, event and amount. The last policy line comes first: "1/3/3"
    // is all, no pattern, event 3, amount 3. "all now" has the same event 1 and amount 0 as "at
    // creation". As lists are asked from the head, later policy lines are asked before earlier
    // ones.
    EXPECT_EQ(got, (std::vector<std::string>{"1/3/3", "2VOL*/1/0", "1/1/0"}));
    EXPECT_EQ(std::count(cap_.trace.begin(), cap_.trace.end(),
                         std::string("(qix__rel) time expression missing in \"all\"\n")),
              1);
    qix__free_eid_list(&list);

    write_policies({});
    ASSERT_TRUE(qix__read_eid_list(&list, 1, &err)) << std::hex << err;
    // No rule lines at all is a success with a null list.
    EXPECT_EQ(list, nullptr);
}

} // namespace
