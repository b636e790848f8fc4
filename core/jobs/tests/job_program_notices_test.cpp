#include "core/jobs/job_program.h"

#include <gtest/gtest.h>

#include <string>

namespace
{

// Lines as the service daemon logs them at debug level 2.
const char kLog[] =
    "12/15 09:00:01 kdserviced: kdnotify -j admin/1 -o release\n"
    "12/15 09:00:02 kdserviced: kdnotify -j admin/12 -x -o complete -e 0 -s succeeded -a none\n"
    "12/15 09:00:03 kdserviced: kdnotify -j admin/1.1 -x -o retry -r 2 -O 60\n"
    "12/15 09:00:04 kdserviced: kdnotify -j admin/1.1 -x -o complete -e 20008F06 -s failed "
    "-a none\n"
    "12/15 09:00:05 kdserviced: kdnotify -j admin/3 -o setruuid -R 1234\n"
    "12/15 09:00:06 kdserviced: kdnotify -j admin/4 -x -o kill -S 9\n"
    "12/15 09:00:07 kdserviced: kdnotify -j admin/5 -x -o dvxfail -e 2000880A -s failed -a "
    "retry -d 0000\n"
    "12/15 09:00:08 kdserviced: kdnotify -j admin/6 -o cancel";

TEST(JobEndNotice, TheLastNoticeThatEndsTheJobOrOneMadeOfItCounts)
{
    const struct {
        const char *id;
        int found;
        const char *ran, *state, *code;
    } cases[] = {
        // The last of a retry and a completion of the one made of it.
        {"admin/1", 1, "admin/1.1", "failed", "20008F06"},
        {"admin/12", 1, "admin/12", "succeeded", "0"},
        {"admin/4", 1, "admin/4", "kill", ""},
        {"admin/5", 1, "admin/5", "failed", "2000880A"},
        // The last line, without a line end.
        {"admin/6", 1, "admin/6", "cancel", ""},
        // Operations that end nothing, and ids only a longer one starts
        // with.
        {"admin/3", 0, "", "", ""},
        {"admin/", 0, "", "", ""},
        {"admin/7", 0, "", "", ""},
    };
    for (const auto &c : cases) {
        dvx_end_notice n{};
        EXPECT_EQ(dvx__end_notice(kLog, c.id, &n), c.found) << c.id;
        EXPECT_STREQ(n.ran, c.ran) << c.id;
        EXPECT_STREQ(n.state, c.state) << c.id;
        EXPECT_STREQ(n.code, c.code) << c.id;
    }
}

// A job run again ends more than once: each end can be asked for.
TEST(JobEndNotice, TheNthNoticeCounts)
{
    const struct {
        size_t nth;
        int found;
        const char *state;
    } cases[] = {{0, 1, "failed"}, {1, 1, "retry"}, {2, 1, "failed"}, {3, 0, ""}};
    for (const auto &c : cases) {
        dvx_end_notice n{};
        EXPECT_EQ(dvx__end_notice_nth(kLog, "admin/1", c.nth, &n), c.found) << c.nth;
        if (c.found) {
            EXPECT_STREQ(n.state, c.state) << c.nth;
        }
    }
}

TEST(JobEndNotice, ANoticeTooLongForTheRecordIsNotTaken)
{
    const std::string id = "admin/" + std::string(RJ_XJOBID_BUF, '9');
    const std::string log = "kdnotify -j admin/8 -x -o complete -e 0 -s succeeded\n"
                            "kdnotify -j admin/8 -x -o complete -e 0 -s " +
                            std::string(RJ_CODE_BUF, 'x') + "\nkdnotify -j " + id + " -o cancel\n";
    dvx_end_notice n{};
    ASSERT_EQ(dvx__end_notice(log.c_str(), "admin/8", &n), 1);
    EXPECT_STREQ(n.state, "succeeded");
    EXPECT_EQ(dvx__end_notice(log.c_str(), id.c_str(), &n), 0);
    EXPECT_EQ(dvx__end_notice(nullptr, "admin/8", &n), 0);
}

} // namespace
