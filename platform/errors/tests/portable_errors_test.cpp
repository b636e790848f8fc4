/*
 * Checks the translation between system error values and portable SY_ERR_ codes in both
 * directions, the fixed numbers of those codes, and what happens to values that have no
 * counterpart.
 */
#include "platform/errors/portable_errors.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace
{

TEST(PortableErrors, BothWays)
{
    // Each pair must survive the round trip, so no two values may share a code. On Linux EAGAIN is
    // also EWOULDBLOCK, yet it maps to SY_ERR_AGAIN, while 10035 maps to SY_ERR_WOULDBLOCK.
    struct Case {
        int value;
        int code;
    } cases[] = {{EPERM, SY_ERR_PERM},
                 {ENOENT, SY_ERR_NOENT},
                 {EBADF, SY_ERR_BADF},
                 {10046, SY_ERR_PFNOSUPPORT},
                 {10047, SY_ERR_AFNOSUPPORT},
                 {10035, SY_ERR_WOULDBLOCK},
                 {10061, SY_ERR_CONNREFUSED},
                 {10062, SY_ERR_LOOP},
                 {ENAMETOOLONG, SY_ERR_NAMETOOLONG},
                 {ENOTEMPTY, SY_ERR_NOTEMPTY},
                 {EAGAIN, SY_ERR_AGAIN},
                 {EPIPE, SY_ERR_PIPE}};
    for (const Case &c : cases) {
        int code = 0;
        EXPECT_EQ(sy__sys_to_zid(c.value, &code), 1) << c.value;
        EXPECT_EQ(code, c.code) << c.value;
        int value = 0;
        EXPECT_EQ(sy__zid_to_sys(c.code, &value), 1);
        EXPECT_EQ(value, c.value);
    }
}

// The codes travel between hosts: their numbers are fixed.
TEST(PortableErrors, CodesKeepTheirNumbers)
{
    struct Case {
        int code;
        int n;
    } cases[] = {{SY_ERR_PERM, 0x01},        {SY_ERR_BADF, 0x08},       {SY_ERR_PFNOSUPPORT, 0x0E},
                 {SY_ERR_AFNOSUPPORT, 0x19}, {SY_ERR_WOULDBLOCK, 0x20}, {SY_ERR_CONNREFUSED, 0x2B},
                 {SY_ERR_NOTEMPTY, 0x2E}};
    for (const Case &c : cases)
        EXPECT_EQ(c.code, SY_PORTABLE_BASE + c.n) << c.n;
}

TEST(PortableErrors, UnknownValuesPassThrough)
{
    int code = 0;
    // A return of 0 says that no translation exists; the output is still written, with the value
    // unchanged.
    EXPECT_EQ(sy__sys_to_zid(8, &code), 0);
    EXPECT_EQ(code, 8);
    /* Not in the table, whatever number this host gives it. */
    EXPECT_EQ(sy__sys_to_zid(ENOSYS, &code), 0);
    EXPECT_EQ(code, ENOSYS);
    int value = 0;
    // Unlike sy__sys_to_zid, this direction returns 1 even when it only copies the value, so its
    // result does not tell a translated code from an unknown one.
    EXPECT_EQ(sy__zid_to_sys(SY_ERR_NOTEMPTY + 1, &value), 1);
    EXPECT_EQ(value, SY_ERR_NOTEMPTY + 1);
    EXPECT_EQ(sy__zid_to_sys(10061, &value), 1);
    EXPECT_EQ(value, 10061);
}

} // namespace
