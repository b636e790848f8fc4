/*
 * Exercises the allocation calls between mm__init and mm__term, first in plain use and then with
 * tracking switched on through the environment to catch a write past a block.
 */
#include "platform/memory.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

namespace {

TEST(Memory, AllocatesAndReleases) {
  mm__init();
  auto *p = static_cast<char *>(mm__malloc("TEST/block", 4));
  ASSERT_NE(p, nullptr);
  p = static_cast<char *>(mm__realloc("TEST/grow", p, 100));
  ASSERT_NE(p, nullptr);
  auto *z = static_cast<int *>(mm__calloc("TEST/zeros", 10, sizeof(int)));
  for (int i = 0; i < 10; ++i) EXPECT_EQ(z[i], 0);
  mm__free("TEST/free", p);
  mm__cfree("TEST/cfree", &z);
  EXPECT_EQ(z, nullptr);
  mm__term();
}

TEST(Memory, TrackedOverrunIsReported) {
  // Set before mm__init so that the setting is already in place when the allocator starts.
  setenv("MMMAINTALLOCDB", "1", 1);
  mm__init();
  auto *p = static_cast<char *>(mm__malloc("TEST/small", 4));
  EXPECT_EQ(mm__check_all("TEST/check"), 1);
  // The block holds bytes 0 to 3, so this changes the first byte after it; writing 'Z' back later
  // restores that byte before the block is freed.
  p[4] = 'x';
  testing::internal::CaptureStderr();
  EXPECT_EQ(mm__check_all("TEST/check"), 0);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err.rfind("(mm) heap corruption detected from TEST/check after TEST/small #1\n", 0), 0u) << err;
  p[4] = 'Z';
  mm__free("TEST/free", p);
  mm__term();
}

}  // namespace
