/*
 * Checks that formatting into a full eight-byte buffer cuts or refuses the text, and that a
 * bounded copy reports whether the source fitted with its terminator.
 */
#include "platform/bounded_strings.h"

#include <gtest/gtest.h>

namespace {

TEST(BoundedStrings, InsertCutsAndTerminates) {
  char buf[8] = "";
  EXPECT_LT(sninsertf(buf, sizeof buf, 0, "%s", "abcdefghij"), 0);
  EXPECT_STREQ(buf, "abcdefg");
  EXPECT_EQ(sninsertf(buf, sizeof buf, 7, "%s", "x"), 0);
  EXPECT_STREQ(buf, "abcdefg");
}

TEST(BoundedStrings, CopyReportsCuts) {
  char buf[4];
  EXPECT_EQ(sncopystr(buf, "abc", 4), 1);
  EXPECT_STREQ(buf, "abc");
  EXPECT_EQ(sncopystr(buf, "abc", 3), 0);
  EXPECT_STREQ(buf, "ab");
}

}  // namespace
