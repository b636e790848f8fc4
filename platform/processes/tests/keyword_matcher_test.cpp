/*
 * Checks the keyword matcher at three levels: a pattern against a single word, an argument list
 * claimed piece by piece, and the exit when keywords are left over. The claiming test depends on
 * its order, since a keyword found once is not found again. The leftover case ends its process, so
 * it runs in a helper and is judged by exit status and output.
 */
#include "platform/processes/keyword_matcher.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/memory/memory.h"
#include "testsupport/helper_process.h"

namespace
{

TEST(KeywordMatcher, PatternsWithOptionalTails)
{
    struct Case {
        const char *pattern, *word;
        int match;
    };
    // A pattern of exactly CL_PATTERN_MAX characters matches itself; with one more it is refused,
    // though pattern and word are identical.
    const std::string longest(CL_PATTERN_MAX, 'x'), too_long(CL_PATTERN_MAX + 1, 'x');
    const Case cases[] = {
        {"-verb[ose]", "-verb", 1},
        {"-verb[ose]", "-verbose", 1},
        {"-verb[ose]", "-verbo", 0},
        {"-verb[ose]", "-ver", 0},
        {"-all", "-all", 1},
        {"-all", "-al", 0},
        {longest.c_str(), longest.c_str(), 1},
        {too_long.c_str(), too_long.c_str(), 0},
    };
    for (const Case &c : cases)
        EXPECT_EQ(cl__match(c.pattern, c.word), c.match) << c.pattern << " / " << c.word;
}

TEST(KeywordMatcher, ClaimsKeywordsAndArguments)
{
    ASSERT_GT(mm__init(), 0);
    const char *args[] = {"prog", "-file", "a", "b", "-verbose", "c"};
    cl__init(6, const_cast<char **>(args));
    int count = -1;
    EXPECT_EQ(cl__get_flag("-f[ile]", &count), 1);
    // "a" and "b" stand between -file and the next dash word, so the count is 2.
    EXPECT_EQ(count, 2);
    EXPECT_EQ(cl__get_flag("-f[ile]", &count), 0);
    cl__set_options(CL_DASH_STOPS);
    char buf[8];
    EXPECT_EQ(cl__get_arg(0, buf, sizeof buf), 1);
    EXPECT_STREQ(buf, "a");
    // This call gives "b" here and nothing when repeated below: an argument is handed out once.
    EXPECT_EQ(cl__get_arg(1, buf, sizeof buf), 1);
    EXPECT_STREQ(buf, "b");
    EXPECT_EQ(cl__get_arg(1, buf, sizeof buf), 0); // stops at -verbose
    EXPECT_EQ(cl__get_flag("-verb[ose]", &count), 1);
    EXPECT_EQ(count, 1);
    cl__set_options(CL_DASH_ORDINARY);
    EXPECT_EQ(cl__get_arg(0, buf, sizeof buf), 1);
    EXPECT_STREQ(buf, "c");
    cl__check_unclaimed(); // everything was claimed: returns
    cl__init(0, nullptr);
    mm__term();
}

KD_TEST_HELPER(unclaimed_keywords)
{
    mm__init();
    const char *args[] = {"prog", "-bogus", "x", "-y"};
    cl__init(4, const_cast<char **>(args));
    cl__check_unclaimed();
    return 0; // not reached: the unclaimed keywords end the process
}

TEST(KeywordMatcher, UnclaimedKeywordsEndTheProgram)
{
    // Nothing was claimed, so both dash words are reported, but not "x".
    kd_test::HelperResult r = kd_test::run_helper("unclaimed_keywords");
    ASSERT_TRUE(r.finished);
    EXPECT_TRUE(kd_test::exited_with(r.status, 1)) << r.output;
    EXPECT_EQ(r.output, "unrecognized or redundant keyword, \"-bogus\"\nalso \"-y\"\n");
}

} // namespace
