/*
 * Checks mi__get_info from two sides. A table of selectors that have no value expects a
 * placeholder text and an error code, and the live selectors are compared with what uname and
 * gethostname report on the machine running the test.
 */
#include "platform/system/machine_info.h"

#include <gtest/gtest.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cstdio>
#include <string>

namespace
{

class MachineInfo : public ::testing::Test
{
  protected:
    void SetUp() override { ASSERT_GT(mi__init(), 0); }
    void TearDown() override { mi__term(); }
};

TEST_F(MachineInfo, SelectorsWithoutValue)
{
    struct Case {
        int selector;
        const char *text;
        int code;
    };
    for (const Case &c : {Case{MI_UNAVAILABLE, "[??]", MI_ERR_NOT_AVAILABLE},
                          Case{MI_HOST_ID, "[??]", MI_ERR_NOT_AVAILABLE},
                          Case{9, "[unknown req]", MI_ERR_UNKNOWN_REQUEST},
                          Case{MI_HOST_ID + 1, "[unknown req]", MI_ERR_UNKNOWN_REQUEST},
                          Case{-1, "[unknown req]", MI_ERR_UNKNOWN_REQUEST}}) {
        int err = 0;
        EXPECT_STREQ(mi__get_info(c.selector, &err), c.text) << c.selector;
        EXPECT_EQ(err, c.code) << c.selector;
    }
}

TEST_F(MachineInfo, ValuesFromTheKernel)
{
    struct utsname u;
    ASSERT_EQ(uname(&u), 0);
    // The zeroed array and the size less one keep host terminated even when gethostname cuts a
    // long name.
    char host[256] = {};
    gethostname(host, sizeof(host) - 1);
    int major = 0, minor = 0;
    // Only the first two numbers are expected: a release of "5.15.0-generic" gives 5 and 15, so
    // the module must answer "5.15".
    ASSERT_EQ(sscanf(u.release, "%d.%d", &major, &minor), 2);

    // Starting at -1 shows that a successful call writes 0 itself.
    int err = -1;
    EXPECT_EQ(std::string(mi__get_info(MI_OS_TYPE, &err)), u.sysname);
    EXPECT_EQ(err, 0);
    EXPECT_EQ(std::string(mi__get_info(MI_HOST_NAME, &err)), host);
    EXPECT_EQ(std::string(mi__get_info(MI_OS_RELEASE, &err)),
              std::to_string(major) + "." + std::to_string(minor));
    EXPECT_EQ(std::string(mi__get_info(MI_PROCESSOR, &err)), u.machine);
    EXPECT_EQ(err, 0);
    EXPECT_EQ(mi__archtype(), MI_ARCH_CODE);
}

} // namespace
