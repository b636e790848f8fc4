/*
 * Checks the free space and volume list calls against whatever file systems the machine has, so it
 * tests relations between the numbers rather than fixed values.
 */
#include "platform/files/file_io.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "platform/files/tests/file_io_fixture.h"

namespace
{

using Volumes = kd_test::FileModuleTest;

TEST_F(Volumes, SpaceAndVolumes)
{
    char path[FS_PATH_MAX];
    // The last two parts do not exist, yet the call must succeed and leave the caller's path
    // unchanged.
    std::snprintf(path, sizeof path, "%s/not/yet", dir_.path().c_str());
    std::string before = path;
    int block = 0, err = -1;
    uint64_t free_blocks = 0, avail = 0;
    ASSERT_EQ(fs__free_space(path, &block, &free_blocks, &avail, &err), 1) << err;
    EXPECT_EQ(path, before);
    EXPECT_GT(block, 0);
    EXPECT_GE(free_blocks, avail);
    uint64_t total = 0, used = 0, free_bytes = 0;
    ASSERT_EQ(fs__stat(dir_.path().c_str(), &total, &used, &free_bytes, &err), 1);
    EXPECT_EQ(total, used + free_bytes);
    EXPECT_GT(total, 0u);
    ASSERT_EQ(fs__free_space(nullptr, &block, &free_blocks, &avail, &err), 1);

    int count = 0;
    fs__volume *list = fs__list(&count);
    ASSERT_NE(list, nullptr);
    EXPECT_GT(count, 0);
    bool root = false;
    int n = 0;
    for (fs__volume *v = list; v != nullptr; v = v->next, n++)
        root = root || std::string(v->root) == "/";
    // Following the next pointers must meet as many volumes as the call counted.
    EXPECT_EQ(n, count);
    EXPECT_TRUE(root);
    // The address is passed so that the call can also clear the caller's pointer.
    fs__ls_free(&list);
    EXPECT_EQ(list, nullptr);
}

} // namespace
