// The field parsers of ascii index lines: where a field ends, and numbers
// that do not fit their field.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "core/catalog/index/index_database.h"

namespace
{

// Each row runs one parser and checks its result, value and cursor together. After a comma the
// cursor stands past it. On a bad character, or a digit that would overflow, it stays on that
// character and the value keeps what was read before: "12a" gives 12 with "a" left.
TEST(IxfFields, NumbersEndAtCommaEndOrBadCharacter)
{
    struct Case {
        const char *text;
        int kind; /* 'u' 32 bits in base, 'i' signed, 'w' 64 bits */
        // Used by 'u' rows only, as the other two parsers take no base. A leading x switches to
        // hex whatever the base, so "x1F," in base 10 gives 31.
        int base;
        int result;
        uint64_t value;
        const char *rest; /* where the cursor stands afterwards */
    } cases[] = {
        {"123,4", 'u', 10, QIX_FIELD_COMMA, 123, "4"},
        {"123", 'u', 10, QIX_FIELD_END, 123, ""},
        {"12a", 'u', 10, QIX_FIELD_BAD, 12, "a"},
        {"", 'u', 10, QIX_FIELD_END, 0, ""},
        {"x1F,", 'u', 10, QIX_FIELD_COMMA, 31, ""},
        {"0755", 'u', 8, QIX_FIELD_END, 0755, ""},
        {"758", 'u', 8, QIX_FIELD_BAD, 075, "8"},
        {"ff", 'u', 16, QIX_FIELD_END, 255, ""},
        {"4294967295", 'u', 10, QIX_FIELD_END, 4294967295u, ""},
        {"4294967296", 'u', 10, QIX_FIELD_BAD, 429496729, "6"}, /* no wrap */
        {"-5,", 'i', 10, QIX_FIELD_COMMA, static_cast<uint32_t>(-5), ""},
        {"-2147483648", 'i', 10, QIX_FIELD_END, 0x80000000u, ""},
        {"2147483648", 'i', 10, QIX_FIELD_BAD, 214748364, "8"},
        {"x123456789abcdef0", 'w', 10, QIX_FIELD_END, 0x123456789abcdef0ull, ""},
        {"x123456789abcdef01", 'w', 10, QIX_FIELD_BAD, 0x123456789abcdef0ull, "1"},
        {"5000000000,", 'w', 10, QIX_FIELD_COMMA, 5000000000ull, ""}, /* above 4 GiB */
        {"18446744073709551616", 'w', 10, QIX_FIELD_BAD, 1844674407370955161ull, "6"},
    };
    for (const Case &c : cases) {
        const char *p = c.text;
        uint64_t got = 0;
        int r = 0;
        if (c.kind == 'u') {
            uint32_t v = 0;
            r = qix__field_u32(&p, c.base, &v);
            got = v;
        } else if (c.kind == 'i') {
            int32_t v = 0;
            r = qix__field_i32(&p, &v);
            // Going through 32 bits avoids sign extension: -5 becomes 4294967291, as in the table,
            // and not a 64-bit value with all its upper bits set.
            got = static_cast<uint32_t>(v);
        } else {
            r = qix__field_u64(&p, &got);
        }
        EXPECT_EQ(r, c.result) << c.text;
        EXPECT_EQ(got, c.value) << c.text;
        EXPECT_STREQ(p, c.rest) << c.text;
    }
}

TEST(IxfFields, StatLines)
{
    qix__stat_data s;
    int mtime_failed = 0;
    // The mode is read as octal, the other plain numbers as decimal. The second argument says
    // whether a node field must follow the time.
    ASSERT_TRUE(qix__parse_stat_line("0,0,100,100644,1700000000", 0, &s, &mtime_failed));
    EXPECT_EQ(s.size_lo, 100u);
    EXPECT_EQ(s.mode, 0100644);
    EXPECT_EQ(s.mtime, 1700000000);
    EXPECT_EQ(s.flags, 0);

    // The size splits into 1 * 4294967296 + 1705032704, which sets the wide size flag. Owner 70000
    // does not fit 16 bits and brings the wide ids flag.
    ASSERT_TRUE(qix__parse_stat_line("70000,5,6000000000,644,-5", 0, &s, &mtime_failed));
    EXPECT_EQ(s.owner, 70000);
    EXPECT_EQ(s.size_hi, 1u);
    EXPECT_EQ(s.size_lo, 6000000000u - 4294967296u);
    EXPECT_EQ(s.mtime, -5);
    EXPECT_EQ(s.flags, QIX_STATL_SIZE_WIDE | QIX_STATL_IDS_WIDE);

    // Hex 100000002 is 2^32 + 2, hence the halves 1 and 2. As s is reused, the exact flags also
    // show that the wide flags of the line before are cleared.
    ASSERT_TRUE(qix__parse_stat_line("1,2,3,755,4,x100000002", 1, &s, &mtime_failed));
    EXPECT_EQ(s.node_hi, 1u);
    EXPECT_EQ(s.node_lo, 2u);
    EXPECT_EQ(s.flags, QIX_STATL_NODE | QIX_STATL_NODE_WIDE);

    // In turn: no time, a mode digit that is not octal, a letter as owner, an owner one above the
    // 32-bit range, and too few fields. A missing time does not count as a failed one, so
    // mtime_failed stays 0.
    for (const char *bad : {"1,2,3,4", "1,2,3,9,4", "a,2,3,4,5", "4294967296,2,3,4,5", "1,2"}) {
        EXPECT_FALSE(qix__parse_stat_line(bad, 0, &s, &mtime_failed)) << bad;
        EXPECT_EQ(mtime_failed, 0) << bad;
    }
    // Only a time that is present but unreadable sets mtime_failed, which lets a caller tell it
    // from other bad lines.
    EXPECT_FALSE(qix__parse_stat_line("1,2,3,4,when", 0, &s, &mtime_failed));
    EXPECT_EQ(mtime_failed, 1);
    EXPECT_FALSE(qix__parse_stat_line("1,2,3,4,5", 1, &s, &mtime_failed)); /* node missing */
}

TEST(IxfFields, EscapesAndPositions)
{
    // An unknown escape loses just its backslash, while a lone backslash at the end is kept.
    for (auto [in, out] : {std::pair<std::string, std::string>{"a\\nb", "a\nb"},
                           {"a\\\\b", "a\\b"},
                           {"a\\xb", "axb"},
                           {"end\\", "end\\"},
                           {"plain", "plain"}}) {
        // The text is changed in place, so each case needs its own writable copy.
        std::string t = in;
        qix__ixf_unescape(t.data());
        // Compared up to the terminator, because t keeps its old length after the text inside it
        // has shrunk.
        EXPECT_EQ(std::string(t.c_str()), out) << in;
    }
    unsigned char b[QIX_POS_MAX];
    // Two hex digits of either case make one byte. Reading stops at the first pair that is not
    // hex, and an odd last digit is ignored, so "010" gives 1.
    EXPECT_EQ(qix__parse_position("0a0B", b), 2);
    EXPECT_EQ(b[1], 0x0b);
    EXPECT_EQ(qix__parse_position("zz0102", b), 0);
    EXPECT_EQ(qix__parse_position("010", b), 1);
    // Thirty digits would make 15 bytes; the count stops at QIX_POS_MAX, so b is not overrun.
    EXPECT_EQ(qix__parse_position(std::string(30, '1').c_str(), b), QIX_POS_MAX);
}

} // namespace
