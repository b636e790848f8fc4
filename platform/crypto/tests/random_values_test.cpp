/*
 * Checks the range and spread of the small random numbers, and the format and cutting of the
 * hexadecimal text.
 */
#include "platform/crypto/random_values.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <set>
#include <string>

namespace
{

TEST(RandomValues, SmallNumbersStayInRange)
{
    std::set<int> seen;
    for (int i = 0; i < 2000; ++i) {
        int r = ran__rand();
        EXPECT_GE(r, 0);
        EXPECT_LT(r, 32767);
        seen.insert(r);
    }
    // 2000 even draws from 32767 values give about 1940 distinct ones, so this bound leaves a wide
    // margin.
    EXPECT_GT(seen.size(), 1000u);
}

TEST(RandomValues, SixteenUpperCaseHexDigits)
{
    char a[17], b[17];
    EXPECT_EQ(ran__gen_randu(a, sizeof a), 1);
    EXPECT_EQ(ran__gen_randu(b, sizeof b), 1);
    EXPECT_EQ(std::strlen(a), 16u);
    for (char c : std::string(a))
        EXPECT_TRUE(std::isdigit(c) || (c >= 'A' && c <= 'F')) << a;
    EXPECT_STRNE(a, b);
    // Five bytes hold four digits and the terminator; the cut still counts as success.
    char small[5];
    EXPECT_EQ(ran__gen_randu(small, sizeof small), 1);
    EXPECT_EQ(std::strlen(small), 4u);
}

} // namespace
