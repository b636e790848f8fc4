/*
 * Looks up message names by module and message number, expecting null for pairs that have none.
 */
#include "core/tools/tools.h"

#include <gtest/gtest.h>

#include <cstring>

namespace
{

TEST(MessageNames, Lookup)
{
    struct Case {
        int module, message;
        const char *name;
    } cases[] = {
        {23, 1, "GEN__STATUS_MT"},
        {166, 55, "QSD__GET_IFACEIXD_REQ_MT"},
        {137, 30, "CVCF__CVD_REQ_MT"},
        {156, 68, "QLM__SELECT_VOL_RES_MT"},
        {133, 3, "QSE__CREATEKEY_RES_MT      "}, // stored padded to 27
        {133, 10, "QSE__KEYSTORE_DESTROY_REQ_MT"},
        {136, 4, nullptr},
        {136, 25, nullptr},
        {166, 54, nullptr},
        {21, 1, nullptr},
        {23, 0, nullptr},
        {23, 9, nullptr},
        {23, -1, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.module << "," << c.message);
        const char *n = qtl__msg_name(c.module, c.message);
        if (c.name == nullptr)
            EXPECT_EQ(n, nullptr);
        else
            EXPECT_STREQ(n, c.name);
    }
    // Trailing blanks count towards the length. In the table, the name for (133, 3) is 21
    // characters and 6 blanks, 27 in all, while that for (133, 10) has 28 and no padding.
    EXPECT_EQ(std::strlen(qtl__msg_name(133, 9)), 27u);
}

} // namespace
