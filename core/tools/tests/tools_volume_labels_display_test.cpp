// The label listing for people: a whole listing of a newest label, and the
// lines that depend on the version, the marker and the encryption letter.
#include "core/tools/tools.h"
#include "core/testsupport/volume_labels.h"

#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

namespace
{

using kd_test::VolumeLabel;

// Text gathered by collect(). It is shared state because the printing callback has the shape of
// printf and no argument for a context, so show() empties it before each listing.
std::string &listing()
{
    static std::string text;
    return text;
}

// Handed to the display function in place of printf. The text of one call is cut at 2047
// characters, while the return value is the full length, as printf would give.
int collect(const char *format, ...)
{
    char line[2048];
    va_list ap;
    va_start(ap, format);
    int n = std::vsnprintf(line, sizeof line, format, ap);
    va_end(ap);
    listing() += line;
    return n;
}

// Lists one label and returns a copy of the text, so an earlier result survives the next call.
std::string show(const VolumeLabel &l, int indent = 0, int long_form = 0, int info = 0,
                 int catalog = 0)
{
    listing().clear();
    EXPECT_EQ(qtl__volume_label_display(l.data(), indent, collect, long_form, info, catalog), 1);
    return listing();
}

// Matches anywhere in the listing; a caller pins the start or end of a line by putting blanks or a
// newline in the pattern.
bool display_has(const std::string &text, const std::string &line)
{
    return text.find(line) != std::string::npos;
}

class LabelDisplay : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        // The expected dates are in UTC, so the zone is fixed for them to hold on any host;
        // tzset() makes the C library take up the new value.
        setenv("TZ", "UTC", 1);
        tzset();
    }

    // A newest section label of a one-volume set, first image section.
    static VolumeLabel section()
    {
        // Times are in seconds since 1970: 86400 * 2 lists as Sat Jan 03. Both expiry fields hold
        // 2147397246, which lists as never. The byte at 226 is left unset, which makes this a
        // section label without a marker line.
        VolumeLabel l;
        l.version(10)
            .text(0, "VOL000007")
            .text(32, "root")
            .text(64, "client1")
            .text(96, "VOL000007")
            .octal(160, 12, 3)
            .octal(172, 12, 1)
            .octal(184, 12, 1)
            .octal(196, 12, 86400 * 2)
            .octal(208, 12, 2147397246)
            .octal(220, 4, 0)
            .byte(224, 'C')
            .text(236, "admin")
            .octal(268, 12, 86400 * 2)
            .text(376, "ABC123")
            .octal(408, 12, 2147397246)
            .text(420, "weekly")
            .octal(452, 12, 86400 * 3)
            .octal(464, 12, 86400)
            .byte(476, 'S')
            .text(608, "11111111-2222-3333-4444-555555555555")
            .byte(1368, 'Y')
            .text(1370, "AES256");
        return l;
    }
};

TEST_F(LabelDisplay, WholeListingWithPrefixAndIndent)
{
    // With info set each line of text starts with "Info:", but the blank lines stay bare. The
    // catalog flag adds nothing here, since this set never expires and there is no date to mark.
    // The algorithm is stored as AES256 and listed in lower case.
    const std::string expected =
        "Info:     Volume label:\n"
        "Info:         Volume tag:         ABC123\n"
        "Info:         Intro time:         Fri Jan 02 00:00:00 1970\n"
        "Info:         Volume UUID:        11111111-2222-3333-4444-555555555555\n"
        "Info:         Volume ID:          VOL000007\n"
        "Info:         Volume set ID:      VOL000007\n"
        "Info:         Volume sequence:    1\n"
        "Info:         Volume set owner:   admin\n"
        "Info:         Volume set created: Sat Jan 03 00:00:00 1970\n"
        "Info:         Volume set closes:  Sun Jan 04 00:00:00 1970 (no writes after this time)\n"
        "Info:         Volume set expires: never\n"
        "Info:         Media family:       weekly (permanent)\n"
        "\nInfo:     Archive label:\n"
        "Info:         File number:        3\n"
        "Info:         File section:       1\n"
        "Info:         Owner:              root\n"
        "Info:         Client host:        client1\n"
        "Info:         Backup level:       0\n"
        "Info:         S/w compression:    yes\n"
        "Info:         Archive created:    Sat Jan 03 00:00:00 1970\n"
        "Info:         Archive expires:    never\n"
        "Info:         Encryption:         on\n"
        "Info:         Algorithm:          aes256\n"
        "\n";
    EXPECT_EQ(show(section(), 4, 1, 1, 1), expected);
}

TEST_F(LabelDisplay, TimesCatalogMarkAndIndentOutOfRange)
{
    VolumeLabel l = section();
    // Five days after the epoch, Jan 06, replaces never, so the mark for a time from the catalog
    // can show.
    l.octal(408, 12, 86400 * 5);
    std::string out = show(l, 25, 0, 0, 1);
    EXPECT_TRUE(
        display_has(out, "\n    Volume set expires: Tue Jan 06 00:00:00 1970 (from catalog)\n"))
        << out;
    EXPECT_FALSE(display_has(out, "Intro time")) << "only the long form shows it";
    EXPECT_EQ(out.rfind("Volume label:\n", 0), 0u) << "an indent above 24 gives none";
    // The zero byte at the start of the field is what makes it count as empty.
    l.octal(408, 12, 0).byte(408, '\0');
    EXPECT_FALSE(display_has(show(l), "Volume set expires")) << "an empty time field is left out";
}

TEST_F(LabelDisplay, LinesFollowTheVersion)
{
    // Only the version is lowered, the contents stay as section() made them. At 2 the owner is
    // still listed; at 1, below, it is gone too, while the file number remains.
    VolumeLabel old = section();
    old.version(2);
    std::string out = show(old, 0, 1);
    EXPECT_TRUE(display_has(out, "Volume set owner:   admin"));
    for (const char *absent : {"Intro time", "Volume UUID", "Media family", "Volume set closes",
                               "Encryption", "Original UUID"})
        EXPECT_FALSE(display_has(out, absent)) << absent;

    VolumeLabel first = section();
    first.version(1);
    out = show(first);
    EXPECT_FALSE(display_has(out, "Volume set owner")) << out;
    EXPECT_TRUE(display_has(out, "File number:        3"));

    // Without a sequence number there is no image part.
    VolumeLabel bare = section();
    bare.octal(172, 12, 0);
    out = show(bare);
    EXPECT_FALSE(display_has(out, "Archive label")) << out;
    EXPECT_FALSE(display_has(out, "Volume sequence")) << out;

    VolumeLabel managed = section();
    // The byte at 756 changes the text after an expiry of never; the original uuid gets a line of
    // its own once its field is filled.
    managed.byte(756, 'C').text(1455, "99999999-2222-3333-4444-555555555555");
    out = show(managed);
    EXPECT_TRUE(display_has(out, "    Volume set expires: never; content manages reuse\n")) << out;
    EXPECT_TRUE(display_has(out, "    Original UUID:      99999999-2222-3333-4444-555555555555\n"));
}

TEST_F(LabelDisplay, EncryptionAndMarkers)
{
    struct Case {
        char letter;
        const char *state;
        bool algorithm;
    };
    // Each label made below carries an algorithm, yet F, f and S leave its line out.
    const Case cases[] = {{'F', "off", false},      {'Y', "on", true},
                          {'T', "transient", true}, {'f', "forcedoff", false},
                          {'H', "hardware", true},  {'h', "transient_hardware", true},
                          {'S', "QUIL", false}};
    for (const Case &c : cases) {
        VolumeLabel l = section();
        l.byte(1368, c.letter).text(1370, "aes128");
        std::string out = show(l);
        EXPECT_TRUE(display_has(out, std::string("    Encryption:         ") + c.state + "\n"))
            << out;
        EXPECT_EQ(display_has(out, "    Algorithm:          aes128\n"), c.algorithm) << c.letter;
    }

    const std::pair<char, const char *> markers[] = {
        {'P', "End of data"}, {'V', "End of volume"}, {'X', "End of data and volume"}};
    for (const auto &[marker, words] : markers) {
        VolumeLabel l = section();
        // The backup type is filled in as well, to show that a label with a marker leaves out the
        // NDMP line even when there is data for it.
        l.byte(226, marker).text(478, "dump");
        std::string out = show(l);
        EXPECT_TRUE(display_has(out, std::string("    Marker:             ") + words + "\n"))
            << out;
        EXPECT_FALSE(display_has(out, "NDMP backup type")) << "only section labels show it";
    }
}

TEST_F(LabelDisplay, SectionDetailsOfNdmpAndDatabaseBackups)
{
    VolumeLabel l = section();
    // The owner and class uuids are present in both listings that follow, so their absence from
    // the second comes from the short form.
    l.text(478, "dump")
        .text(494, "filer OS")
        .text(558, "edcf-1")
        .text(758, "owner-uuid")
        .text(795, "class-uuid");
    std::string out = show(l, 0, 1);
    EXPECT_TRUE(display_has(out, "    NDMP backup type:   dump\n    NDMP host OS:       filer OS\n"
                                 "    NDMP EDCF UUID:     edcf-1\n"))
        << out;
    EXPECT_TRUE(display_has(
        out, "    Archive owner UUID: owner-uuid\n    Owner class UUID:   class-uuid\n"));
    EXPECT_FALSE(display_has(show(l), "Archive owner UUID")) << "only the long form shows it";

    // From here the label describes a database piece, and the encryption lines go although the
    // byte at 1368 still says Y. A copy number of 0 lists as not applicable and 2 as itself; the
    // content byte 2 lists as incremental.
    l.text(832, "piece-7").text(1345, "ORCL").octal(1355, 12, 4242).byte(1354, 0).byte(1367, 2);
    out = show(l);
    EXPECT_TRUE(display_has(out, "    Backup piece name:  piece-7\n    Backup db name:     ORCL\n"
                                 "    Backup db id:       4242\n"
                                 "    Backup copy number: not applicable\n"
                                 "    Backup content:     incremental\n"))
        << out;
    EXPECT_FALSE(display_has(out, "Encryption")) << "a database piece lists no encryption";
    l.byte(1354, 2);
    EXPECT_TRUE(display_has(show(l), "    Backup copy number: 2\n"));
}

} // namespace
