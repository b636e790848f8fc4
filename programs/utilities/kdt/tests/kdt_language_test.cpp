// The command language of kdt in-process: numbers, words, the command
// table, the size text and the dump format.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <unistd.h>
#include <vector>

#include "programs/utilities/kdt/internal/kdt_internal.h"
#include "testsupport/scratch_dir.h"

namespace
{

// A multiplier that would carry the value past 2^30 is dropped, yet the text still parses: 1024m
// gives 1073741824, while 1025m gives plain 1025. The limit is 2^30, not the top of int32_t, so
// 2000000k stays 2000000 although 2048000000 would fit.
TEST(KdtNumbers, ThirtyTwoBitNumbersTakeBasesAndMultipliers)
{
    const struct {
        const char *text;
        bool numeric;
        int32_t value;
    } cases[] = {
        {"4k", true, 4096},
        {"0x1f", true, 31},
        {"010", true, 8},
        {"k", false, 0},
        {"2000000k", true, 2000000},
        {"1024m", true, 1073741824},
        {"1025m", true, 1025},
        {"1g", true, 1073741824},
        {"2g", true, 2},
        {"0", true, 0},
        {"", false, 0},
        {"08", false, 0},
        {"0x", false, 0},
        {"12a", false, 0},
        {"0XFF", true, 255},
        {"99999999999", false, 0},
        {"-1", false, 0},
    };
    for (const auto &c : cases) {
        // No row expects -7, so a parser that reports success without storing a value fails the
        // comparison below.
        int32_t v = -7;
        EXPECT_EQ(kdt__parse_number(c.text, &v), c.numeric ? 1 : 0) << c.text;
        if (c.numeric) {
            EXPECT_EQ(v, c.value) << c.text;
        }
    }
}

// The accepted range ends at 2^62 - 1, and -1 is refused as out of range, not as bad syntax.
// Scaling obeys the same bound: 4503599627370496k would be 2^52 * 2^10 = 2^62, so the number comes
// back unscaled.
TEST(KdtNumbers, LongNumbersTakeSignsAndRefuseTheTopOfTheRange)
{
    const struct {
        const char *text;
        bool ok;
        int64_t value;
        int err;
    } cases[] = {
        {"+5", true, 5, 0},
        {"  7", true, 7, 0},
        {"-0", true, 0, 0},
        {"-1", false, 0, ERANGE},
        {"4611686018427387904", false, 0, ERANGE}, // 2^62
        {"4611686018427387903", true, 4611686018427387903LL, 0},
        {"3g", true, 3221225472LL, 0},
        {"4503599627370496k", true, 4503599627370496LL, 0}, // 2^52: not scaled
        {"99999999999999999999999", false, 0, ERANGE},
        {"12x", false, 0, EINVAL},
        {"g", false, 0, EINVAL},
    };
    for (const auto &c : cases) {
        int64_t v = -7;
        // Starts at a value no row expects, so a refusal that leaves the error code unset is
        // caught.
        int err = -1;
        EXPECT_EQ(kdt__parse_long(c.text, &v, &err), c.ok ? 1 : 0) << c.text;
        // The value is compared only for accepted texts and the error code only for refused ones;
        // the other column of a row is filler.
        if (c.ok) {
            EXPECT_EQ(v, c.value) << c.text;
        } else {
            EXPECT_EQ(err, c.err) << c.text;
        }
    }
}

// A # ends the line's words even inside a word, so "pc#pe more" gives only "pc". The longest word
// taken here has 63 characters.
TEST(KdtWords, CommentsEndWordsAnywhereAndLongWordsAreRefused)
{
    const struct {
        std::string line;
        std::vector<std::string> words;
    } cases[] = {
        {"  fsf\t3 ", {"fsf", "3"}},
        {"# all comment", {}},
        {"db pc#pe more", {"db", "pc"}},
        {"", {}},
        {std::string(63, 'w'), {std::string(63, 'w')}},
    };
    for (const auto &c : cases) {
        // Kept outside the loop because each call is handed the start of the same line and can
        // move on only through what these carry over.
        int pos = 0, stop = 0;
        char text[KDT_WORD_MAX];
        std::vector<std::string> got;
        // Any result but 1 ends the loop, a refusal included, so a word wrongly refused shows up
        // as a missing entry in the comparison.
        while (kdt__next_word(c.line.c_str(), &pos, text, &stop) == 1)
            got.push_back(text);
        EXPECT_EQ(got, c.words) << c.line;
    }
    const std::string long_word(64, 'w');
    int pos = 0, stop = 0;
    char text[KDT_WORD_MAX];
    EXPECT_EQ(kdt__next_word(long_word.c_str(), &pos, text, &stop), -1);
}

// The table holds the 94 names once each, in the order of the look-up.
TEST(KdtCommands, TheTableHoldsEveryNameOnce)
{
    // The pieces join into one string, so each but the last must end in a space or two names would
    // run together.
    const char *const names =
        "q quit logout o oh c ch info er a f b m d df fi t v pk qf dl dmm dbo dbc db sdbm h help "
        "? sl dth dthf dvl fth fthf pi cal eof weof wfm fsf fsr bsf bsr nbsf asf eom rewind rew "
        "rw unl unload offline lo load nop rewoffl st reten reset erase r read w write rp rpb sp "
        "mv po ms ww ls pa der se id ies de rc rci rco od cd di inq amr pmr gec wvp rvp gbs sbs "
        "rds";
    int count = 0;
    const kdt_command *rows = kdt__commands(&count);
    std::string joined;
    std::set<std::string> seen;
    for (int i = 0; i < count; ++i) {
        joined += (i ? " " : "") + std::string(rows[i].name);
        // insert reports false for a name already seen, which names the duplicate directly instead
        // of leaving it to be found in the long string comparison.
        EXPECT_TRUE(seen.insert(rows[i].name).second) << rows[i].name;
    }
    EXPECT_EQ(count, 94);
    EXPECT_EQ(joined, names);
}

// The value is multiplied by its unit first, then scaled by 1000 and not 1024: 1048576 * 1024 =
// 1073741824, which prints as 1.1GB.
TEST(KdtSizes, SizeTextsScaleByThousands)
{
    const struct {
        double value, unit;
        const char *text;
    } cases[] = {
        {999, 1, "999.0mic"}, {1, 1024, "1.0KB"},       {1e12, 1, "1.0TB"},
        {2.5e9, 1, "2.5GB"},  {1048576, 1024, "1.1GB"}, {3e6, 1, "3.0MB"},
    };
    for (const auto &c : cases) {
        char buf[32];
        EXPECT_STREQ(kdt__size_text(c.value, c.unit, buf), c.text);
    }
}

// The dump written to a file in place of standard output.
std::string dump_of(const unsigned char *data, int first, int count, int base, int offset)
{
    kd_test::ScratchDir dir;
    const std::string path = dir / "dump";
    // Text still buffered from earlier output would otherwise land in the dump file.
    std::fflush(stdout);
    const int saved = dup(1);
    FILE *f = std::fopen(path.c_str(), "w");
    dup2(fileno(f), 1);
    // Base and offset reach the dump through the shared state, not as arguments, and stay set
    // after this returns.
    kd::kdt::state().dump_base = base;
    kd::kdt::state().dump_offset = offset;
    kdt__dump_bytes("title", first, data, count);
    // Must come before descriptor 1 is restored, or the buffered dump would go to the real output
    // and the file would be short.
    std::fflush(stdout);
    dup2(saved, 1);
    close(saved);
    std::fclose(f);
    return kd_test::read_file(path);
}

TEST(KdtDump, RepeatedLinesFoldAndTheLastLineStays)
{
    // 10240 bytes make 640 lines of 16. The first and last are printed, which leaves 638 to fold,
    // and the last starts at 639 * 16 = 0x27F0.
    std::vector<unsigned char> zeros(10240, 0);
    const std::string d = dump_of(zeros.data(), 0, 10240, 16, 0);
    const std::string line0 =
        "0x0000:  0000 0000 0000 0000  0000 0000 0000 0000  ................\n";
    const std::string last =
        "0x27F0:  0000 0000 0000 0000  0000 0000 0000 0000  ................\n";
    EXPECT_EQ(d, "title\n" + line0 + "           ... (638 copies of preceding line) ...\n" + last);

    unsigned char text[20];
    for (int i = 0; i < 20; ++i)
        text[i] = static_cast<unsigned char>('A' + i);
    text[3] = 0x01;
    // The printed address is the position less the dump offset, so 512 - 512 shows as 0x0000. The
    // four bytes of the second line are padded to keep the text column aligned, and the
    // unprintable 0x01 shows as a dot.
    EXPECT_EQ(dump_of(text, 512, 20, 16, 512),
              "title\n"
              "0x0000:  4142 4301 4546 4748  494A 4B4C 4D4E 4F50  ABC.EFGHIJKLMNOP\n"
              "0x0010:  5152 5354                                 QRST            \n");
    // Three lines: the second repeats the first and folds, while the last differs in its final
    // byte. Base 10 prints addresses without 0x, so the third line is 0032.
    unsigned char two[48] = {};
    two[47] = 1;
    EXPECT_EQ(dump_of(two, 0, 48, 10, 0),
              "title\n"
              "0000:  0000 0000 0000 0000  0000 0000 0000 0000  ................\n"
              "         ... (1 copy of preceding line) ...\n"
              "0032:  0000 0000 0000 0000  0000 0000 0000 0001  ................\n");
}

// Automatic retry is decided as each command word is taken: a -n after
// the words comes too late; interactive runs never retry.
TEST(KdtArguments, RetryIsDecidedWhenTheCommandWordsAreTaken)
{
    // A trailing -n is still taken as an option: it is not joined to the command, though it no
    // longer changes the retry. Both -t and -f fill the device.
    const struct {
        std::vector<std::string> args;
        bool retry;
        std::string device, command;
    } cases[] = {
        {{"-n", "fsf", "3"}, false, "", "fsf 3"},
        {{"fsf", "3", "-n"}, true, "", "fsf 3"},
        {{"-t", "vdrive1", "-R", "rew", "w"}, true, "vdrive1", "rew w"},
        {{"-f", "tape", "-n"}, false, "tape", ""},
    };
    for (const auto &c : cases) {
        // Parsing writes to the shared state, so without this reset one case's retry and
        // one-command flags would leak into the next.
        kd::kdt::state() = kd::kdt::State{};
        std::vector<char *> argv = {const_cast<char *>("kdt")};
        // Iterating by reference matters: argv keeps pointers into these strings, and a loop copy
        // would be gone before the parse.
        for (const std::string &a : c.args)
            argv.push_back(const_cast<char *>(a.c_str()));
        std::string device, command;
        EXPECT_EQ(
            kd::kdt::parse_arguments(static_cast<int>(argv.size()), argv.data(), &device, &command),
            -1);
        EXPECT_EQ(kd::kdt::state().auto_retry, c.retry) << c.args[0];
        EXPECT_EQ(device, c.device);
        EXPECT_EQ(command, c.command);
        EXPECT_EQ(kd::kdt::state().one_command, !c.command.empty());
    }
}

} // namespace
