// The rules of kddupvol that need no drive: the label rewrite of each kind
// of label, the close time an original keeps, the start delay, the label
// version and the statistics line.
#include "programs/utilities/kddupvol/tests/kddupvol_fixture.h"

#include <climits>

namespace
{

using kd_test::KddupvolJob;
using kd_test::VolumeLabel;

// Reads a label field up to its first NUL or to its full width, so a field that fills its space
// without a terminator still compares properly.
std::string field(const VolumeLabel &l, int at, int width = 32)
{
    const char *p = reinterpret_cast<const char *>(l.data()) + at;
    return std::string(p, strnlen(p, size_t(width)));
}

// Each kind of label gets the duplicate's identity where it belongs.
TEST_F(KddupvolJob, EachLabelGetsTheDuplicatesIdentity)
{
    // The run comes from a function, not from the fixture, so it is reset first and nothing set by
    // an earlier test remains.
    dupvol_run *run = dupvol__run();
    *run = dupvol_run{};
    dupvol_template &t = run->label;
    t.made = 1;
    std::snprintf(t.volume_id, sizeof t.volume_id, "F-000007");
    std::snprintf(t.volume_tag, sizeof t.volume_tag, "VT0002");
    std::snprintf(t.family, sizeof t.family, "F");
    // The times are eleven octal digits: 0x60000000 becomes 14000000000 and 0x61000000 becomes
    // 14100000000, the values expected below.
    std::snprintf(t.closes, sizeof t.closes, "%011o", 0x60000000);
    std::snprintf(t.expires, sizeof t.expires, "%011o", 0x61000000);
    std::snprintf(t.uuid_text, sizeof t.uuid_text, "99999999-8888-7777-6666-555555555555");
    // Only a V label that names a previous volume keeps its own ID, and then the duplicate's ID
    // goes into the previous field. The other rows take the duplicate's ID as their own.
    const struct {
        char marker;
        const char *previous;
        char content;
        bool sticky;
        const char *vid, *prev, *expires;
    } cases[] = {
        {'\0', "", '\0', false, "F-000007", "", "14100000000"},
        {'V', "SRC000", '\0', false, "OLD001", "F-000007", "14100000000"},
        {'V', "", '\0', false, "F-000007", "", "14100000000"},
        {'P', "SRC000", '\0', false, "F-000007", "SRC000", "14100000000"},
        // A content-managed volume keeps the catalog's expiration.
        {'\0', "", 'C', true, "F-000007", "", "12345670123"},
    };
    for (const auto &c : cases) {
        VolumeLabel l;
        // The old family G and tag VT0001 differ from the template's values, so a label left
        // unchanged cannot pass.
        l.version(10).text(0, "OLD001").text(128, c.previous).byte(226, c.marker)
            .byte(756, c.content).text(408, "12345670123").text(420, "G").text(376, "VT0001");
        t.sticky = c.sticky ? 1 : 0;
        ASSERT_TRUE(dupvol__make_label(run, l.bytes.data()));
        // A NUL marker is shown as a dash, to keep the trace of a failing row readable.
        SCOPED_TRACE(std::string(1, c.marker ? c.marker : '-') + c.previous);
        EXPECT_EQ(field(l, QVL_LB_VOLUME_ID), c.vid);
        EXPECT_EQ(field(l, QVL_LB_PREVIOUS), c.prev);
        EXPECT_EQ(field(l, QVL_LB_SET_EXPIRE, 12), c.expires);
        EXPECT_EQ(field(l, QVL_LB_SET_CLOSE, 12), "14000000000");
        EXPECT_EQ(field(l, QVL_LB_FAMILY), "F");
        EXPECT_EQ(field(l, QVL_LB_TAG), "VT0002");
        EXPECT_EQ(field(l, QVL_LB_VOLUME_UUID, 37), t.uuid_text);
        EXPECT_EQ(field(l, QVL_LB_PERMANENT, 2), c.sticky ? "S" : "");
    }
}

// A close time of zero or later than now becomes now. Past, small and negative values come back
// unchanged.
TEST(KddupvolRules, TheSourceVolumeKeepsAPastCloseTime)
{
    const int32_t now = 0x60000000;
    const struct {
        int32_t c, kept;
    } cases[] = {
        {0, now},                    // never closed
        {now - 100, now - 100},      // closed already
        {now + 100, now},            // closes later: now
        {86400, 86400},              // a relative time
        {-5, -5},
        {INT32_MAX - 1000, now},     // near the largest time
        {2147397246, now},
    };
    for (const auto &c : cases)
        EXPECT_EQ(dupvol__closed_time(c.c, now), c.kept) << c.c;
}

// The whole text must be digits: a sign, a leading space, a trailing letter or a number too large
// gives 0, not a partial value.
TEST(KddupvolRules, TheStartDelayIsADecimalNumberAboveZero)
{
    const struct {
        const char *text;
        unsigned seconds;
    } cases[] = {{nullptr, 0}, {"", 0}, {"5", 5}, {"0", 0}, {"-3", 0}, {"3x", 0},
                 {" 4", 0},    {"99999999999", 0}};
    for (const auto &c : cases)
        EXPECT_EQ(dupvol__start_delay(c.text), c.seconds) << (c.text ? c.text : "(null)");
}

// Octal 12 is 1*8 + 2 = 10. Leading blanks are accepted, while empty, non-octal or oversized text
// gives -1.
TEST(KddupvolRules, TheLabelVersionIsOctalText)
{
    const struct {
        const char *text;
        int version;
    } cases[] = {{"0000012", 10}, {"0000011", 9}, {"     12", 10}, {"", -1}, {"x", -1},
                 {"77777777", -1}};
    for (const auto &c : cases) {
        // The zeroed buffer terminates the copied text, since memcpy takes it without its NUL.
        std::vector<unsigned char> l(QVL_LABEL_SIZE, 0);
        std::memcpy(l.data() + QVL_LB_VERSION, c.text, std::strlen(c.text));
        EXPECT_EQ(dupvol__label_version(l.data()), c.version) << c.text;
    }
}

// Units are decimal: 540672 bytes in 2 seconds is 270336 a second, printed as 270.3 KB/s. With 0
// seconds the rate is left out, which avoids dividing by zero.
TEST(KddupvolRules, TheStatisticsLineNamesItsUnits)
{
    const struct {
        uint64_t bytes;
        int files;
        int64_t seconds;
        const char *line;
    } cases[] = {
        {1, 1, 0, "1.000000 byte in 1 file copied, dev_iosecs 0\n"},
        {9000, 2, 0, "9000.000000 bytes in 2 files copied, dev_iosecs 0\n"},
        {540672, 2, 2, "540.7 KB in 2 files copied, dev_iosecs 2, dev_iorate 270.3 KB/s\n"},
        {3000000000ull, 4, 3, "3.0 GB in 4 files copied, dev_iosecs 3, dev_iorate 1000.0 MB/s\n"},
        {500, 1, 1000, "500.000000 bytes in 1 file copied, dev_iosecs 1000, dev_iorate 0.5 B/s\n"},
    };
    for (const auto &c : cases) {
        char text[256];
        dupvol__format_amount(c.bytes, c.files, c.seconds, text, sizeof text);
        EXPECT_STREQ(text, c.line);
    }
}

} // namespace
