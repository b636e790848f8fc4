#include "platform/errors/portable_errors.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace
{

TEST(PortableErrors, BothWays)
{
    struct Case {
        int value;
        int code;
    } cases[] = {{1, 0x20001A01},         {2, 0x20001A02},      {9, 0x20001A08},
                 {10046, 0x20001A0E},     {10047, 0x20001A19},  {10035, 0x20001A20},
                 {10061, 0x20001A2B},     {10062, 0x20001A2C},  {ENAMETOOLONG, 0x20001A2D},
                 {ENOTEMPTY, 0x20001A2E}, {EAGAIN, 0x20001A0A}, {EPIPE, 0x20001A1F}};
    for (const Case &c : cases) {
        int code = 0;
        EXPECT_EQ(sy__sys_to_zid(c.value, &code), 1) << c.value;
        EXPECT_EQ(code, c.code) << c.value;
        int value = 0;
        EXPECT_EQ(sy__zid_to_sys(c.code, &value), 1);
        EXPECT_EQ(value, c.value);
    }
}

TEST(PortableErrors, UnknownValuesPassThrough)
{
    int code = 0;
    EXPECT_EQ(sy__sys_to_zid(8, &code), 0);
    EXPECT_EQ(code, 8);
    /* Not in the table, whatever number this host gives it. */
    EXPECT_EQ(sy__sys_to_zid(ENOSYS, &code), 0);
    EXPECT_EQ(code, ENOSYS);
    int value = 0;
    EXPECT_EQ(sy__zid_to_sys(0x20001A2F, &value), 1);
    EXPECT_EQ(value, 0x20001A2F);
    EXPECT_EQ(sy__zid_to_sys(10061, &value), 1);
    EXPECT_EQ(value, 10061);
}

} // namespace
