// The command line read in process: option values, modes, the KD_* option
// environment and the name list, and the message and status of each error.
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstring>
#include <string>
#include <vector>

#include "core/catalog/database_ids.h"
#include "core/messaging/message_output.h"
#include "platform/processes/option_parsing.h"
#include "programs/archive/format/archive.h"
#include "programs/kdtar/kdtar.h"
#include "programs/kdtar/kdtar_index.h"

namespace
{

// Feeds argument lists to qtar__parse_command_line inside the test process and checks the status,
// mode, option fields, option environment and printed text that come back. While a test runs,
// output sent through cvtermio goes to capture_command_line, which appends it to this string;
// parse() empties the string before the call and copies it into the caller's Parsed afterwards.
// The fixture brings up the libraries and the output hook before each test, so parse() can only be
// used from a test on that fixture.
std::string g_out_command_line;

// Appends rather than assigns, so that a message printed in several calls is matched as one text.
// The first argument is ignored.
void capture_command_line(int, const char *format, va_list args)
{
    // One call contributes at most 4095 characters; vsnprintf cuts the rest.
    char buf[4096];
    std::vsnprintf(buf, sizeof buf, format, args);
    g_out_command_line += buf;
}

// The result of one parse together with the words it was parsed from, so that pointers from the
// options into argv stay valid while a test looks at them. Pass it by reference: a copy would hand
// the same option pointers to qtar__free_options twice.
struct Parsed {
    int status = 0;
    int mode = 0;
    qtar_options opts{};
    std::string out;
    std::vector<std::string> words;
    std::vector<char *> argv;

    // Runs at the end of each block or loop pass, so the options are released before TearDown ends
    // the libraries.
    ~Parsed() { qtar__free_options(&opts); }
    // Looks in the list that qtar__option_env() returns, which is not held in this object: ask
    // before another command line is parsed. The first entry of that name wins, and "<unset>"
    // tells a missing name from an empty value.
    std::string env(const char *name) const
    {
        for (np_env *e = *qtar__option_env(); e; e = e->next)
            if (std::strcmp(e->name, name) == 0) return e->value;
        return "<unset>";
    }
};

class CommandLine : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        go__init();
        qdbs__init();
        cvtermio_set_vprintf_func(capture_command_line);
    }
    void TearDown() override
    {
        // Takes down what SetUp built in reverse order, the output hook first.
        cvtermio_set_vprintf_func(nullptr);
        qdbs__term();
        go__term();
    }
    // Use a fresh Parsed for each call: argv is appended to and never emptied, so a second call
    // would leave the old pointers in front.
    void parse(Parsed &p, std::vector<std::string> args)
    {
        p.words = std::move(args);
        // The program name has to be in place before any pointer is taken, because inserting moves
        // the strings and can move their characters too.
        p.words.insert(p.words.begin(), "kdtar");
        for (std::string &w : p.words)
            p.argv.push_back(w.data());
        // The closing null is not counted in the argc passed below, as with the argv that main
        // receives.
        p.argv.push_back(nullptr);
        g_out_command_line.clear();
        p.status = qtar__parse_command_line(static_cast<int>(p.words.size()), p.argv.data(),
                                            &p.opts, &p.mode);
        p.out = g_out_command_line;
    }
};

TEST_F(CommandLine, ErrorsEndWithTheirMessageAndStatus)
{
    // Some rows sit just past a limit: 1000 is 512 + 488 and so no multiple of 512, 256 is one
    // above the cvddb maximum, and 0x1ffffffff needs 33 bits. The position "0a0" has an odd number
    // of hex digits, while "0g" has a character that is not one.
    const struct {
        std::vector<std::string> args;
        int status;
        // Matched as a substring of the output. An empty message is found in any text, so those
        // rows check the status alone.
        const char *message;
    } cases[] = {
        {{},
         1,
         "you must specify one of the g, c, t, x, z, -Xlabel, -Xreuse, or\n      -Xunlabel "
         "options.  For a complete list of options, type kdtar -?"},
        {{"-c", "-x"},
         1,
         "Only one of -c, -x, -t, -d, -X label, -X reuse, -X unlabel or -X allowdiffspldev may be "
         "specified"},
        {{"-g", "f", "-g", "g"}, 1, "Only one backup description file may be specified"},
        {{"-t", "-F", "x"}, 1, "Invalid file number x"},
        {{"-t", "-F", "1", "-F", "2"}, 1, "Only one file number may be specified"},
        {{"-g", "f", "-L", "10"}, 1, "Backup levels must be between 0 and 9 inclusive"},
        {{"-g", "f", "-L", "q"}, 1, "Invalid backup level 'q'"},
        {{"-t", "-s", ",,/b,"}, 1, "-s must be followed by a prefix string"},
        {{"-t", "-S", "x"}, 1, "unrecognized -S option: \"x\""},
        {{"-t", "-M", "format:LTO"}, 1, "Unknown format name: LTO"},
        {{"-t", "-M", "compress"}, 1, "Unknown option value: [NULL]"},
        {{"-t", "-M", "speed:1"}, 1, "Unknown -M option: speed"},
        {{"-t", "-X", "Family:x"}, 1, "Unknown extended (-X) argument Family"},
        {{"-t", "-X", "fs:NT"}, 1, "-Xfs: unrecognized file system type"},
        {{"-t", "-X", "maxsect:1000"}, 1, "-Xmaxsect requires a decimal multiple of 512"},
        {{"-t", "-X", "maxsect:x"}, 1, "-X maxsect requires a decimal argument"},
        {{"-t", "-X", "cvddb:256"}, 1, "cvddb value limited to 255"},
        {{"-t", "-X", "rescookie:0x1ffffffff"},
         1,
         "-Xrescookie requires an unsigned integer argument"},
        {{"-t", "-X", "libcookie:-1"}, 1, "-Xlibcookie requires an unsigned integer argument"},
        {{"-t", "-X", "keepvol:soon"}, 1, "Trouble parsing -X keepvol expression"},
        {{"-t", "-X", "ndmp", "-q", "0a0", "a"}, 1, "illegal position string, \"0a0\""},
        {{"-t", "-X", "ndmp", "-q", "0g", "a"}, 1, "illegal position string, \"0g\""},
        {{"-c"},
         1,
         "Create operation requires one of a BDF, SHM file, or names on the command line."},
        {{"-g", "f", "a"},
         1,
         "specify only one of BDF, RDF, SHM file, or names on the command line."},
        {{"-t", "-X", "allowdiffspldev"},
         1,
         "-Xallowdiffspldev is allowed only for restore operation."},
        {{"-t", "-N", "x"}, 1, "The \"-M\" option is no longer supported."},
        {{"-t", "-C", "/d"}, 1, "Missing directory name after -C"},
        {{"-t", "-Q"}, 1, ""},
        {{"-x", "database,Nosuchdb"}, 0, ""},
    };
    for (const auto &c : cases) {
        Parsed p;
        parse(p, c.args);
        // Names only the first argument, which many rows share; the captured output printed after
        // it tells them apart.
        std::string line = c.args.empty() ? "" : c.args[0] + " ...";
        EXPECT_EQ(p.status, c.status) << line << " " << p.out;
        EXPECT_NE(p.out.find(c.message), std::string::npos) << line << ": " << p.out;
    }
}

TEST_F(CommandLine, OptionValuesAndModes)
{
    const struct {
        const char *word;
        int number;
    } files[] = {{"a", QTAR_FILE_ALL}, {"c", 0}, {"e", QTAR_FILE_END}, {"7", 7}};
    for (const auto &f : files) {
        Parsed p;
        // Two -z options select the index mode. A single -z beside -t, further down, leaves the
        // mode at list and shows up as KD_STAT.
        parse(p, {"-z", "-z", "-F", f.word});
        EXPECT_EQ(p.status, 0) << p.out;
        EXPECT_EQ(p.opts.file_number, f.number) << f.word;
        EXPECT_EQ(p.mode, QTAR_MODE_INDEX_VOLUME);
    }
    {
        Parsed p;
        parse(p, {"-c", "-g", "f", "-L", "i"});
        EXPECT_EQ(p.status, 0) << p.out;
        EXPECT_EQ(p.mode, QTAR_MODE_CREATE);
        EXPECT_EQ(p.opts.level, QTAR_LEVEL_INCREMENTAL);
        EXPECT_EQ(p.env("KD_LEVEL"), "i");
        // The environment records that a description file was given, not its name "f".
        EXPECT_EQ(p.env("KD_BDF"), "1");
        EXPECT_EQ(p.env("KD_CREATE"), "1");
    }
    {
        Parsed p;
        parse(p, {"-g", "f", "-L", "12/24/2026"});
        EXPECT_EQ(p.status, 0) << p.out;
        // A date in place of a digit also means incremental, but it is kept in level_date:
        // level_given stays 0 and KD_LEVEL is not set.
        EXPECT_EQ(p.opts.level, QTAR_LEVEL_INCREMENTAL);
        EXPECT_NE(p.opts.level_date, 0);
        EXPECT_EQ(p.opts.level_given, 0);
        EXPECT_EQ(p.env("KD_LEVEL"), "<unset>");
    }
    {
        Parsed p;
        parse(p, {"-t", "-s", ",/a,/b,", "-s", ",/c,", "-S", "a", "-M", "format:0x45", "-X",
                  "maxsect:1024", "-X", "cvddb:255", "-z"});
        ASSERT_EQ(p.status, 0) << p.out;
        ASSERT_NE(p.opts.prefixes, nullptr);
        EXPECT_STREQ(p.opts.prefixes->prefix, "/a");
        EXPECT_STREQ(p.opts.prefixes->replacement, "/b");
        ASSERT_NE(p.opts.prefixes->next, nullptr);
        EXPECT_STREQ(p.opts.prefixes->next->prefix, "/c");
        // ",/c," has nothing after its second comma, which gives a null replacement rather than an
        // empty string.
        EXPECT_EQ(p.opts.prefixes->next->replacement, nullptr);
        EXPECT_EQ(p.env("KD_REPLACE"), ",/a,/b,");
        EXPECT_EQ(p.opts.negate, QTAR_NEGATE_LABEL | QTAR_NEGATE_HISTORY | QTAR_NEGATE_INDEX);
        // 0x45 is read as hexadecimal: 4 * 16 + 5 = 69.
        EXPECT_EQ(p.opts.format, 69);
        EXPECT_EQ(p.env("KD_MAX_SECT"), "1024");
        // The largest value accepted; the error table has 256 refused.
        EXPECT_EQ(p.opts.cvddb, 255);
        EXPECT_EQ(p.mode, QTAR_MODE_LIST);
        EXPECT_EQ(p.env("KD_STAT"), "1");
    }
    {
        // -H sends the first client only, whatever comes later.
        Parsed p;
        parse(p, {"-x", "-H", "alpha", "-X", "allowdiffspldev", "-X", "crossmp", "-l"});
        EXPECT_EQ(p.status, 0) << p.out;
        EXPECT_EQ(p.env("KD_CLIENT"), "alpha");
        // In this restore -l is not counted in the options and is seen only through
        // KD_LOCAL_FILESYS.
        EXPECT_EQ(p.opts.count[static_cast<int>('l')], 0);
        EXPECT_EQ(p.env("KD_LOCAL_FILESYS"), "1");
    }
}

TEST_F(CommandLine, NameListOrderPositionsAndPatterns)
{
    {
        Parsed p;
        parse(p, {"-t", "-X", "ndmp", "-q", "0a0B", "/first", "/second"});
        ASSERT_EQ(p.status, 0) << p.out;
        // The first name carries the bytes and sorts after the one without.
        ASSERT_EQ(p.opts.name_count, 2);
        // Finds the name by its text, so the check does not depend on which of the two comes first
        // in the list.
        const qtar_name *with =
            std::strcmp(p.opts.names->name, "/first") == 0 ? p.opts.names : p.opts.names->next;
        // Four hex digits, in either case, make two bytes: "0a" and "0B".
        ASSERT_EQ(with->position_len, 2);
        EXPECT_EQ(with->position[0], 0x0A);
        EXPECT_EQ(with->position[1], 0x0B);
    }
    {
        Parsed p;
        parse(p, {"-c", "*.c", "a*.c", "-C", "/src", "plain"});
        ASSERT_EQ(p.status, 0) << p.out;
        const qtar_name *n = p.opts.names;
        // Must hold before the n->next->next steps below, which would otherwise run off the list.
        ASSERT_EQ(p.opts.name_count, 3);
        EXPECT_STREQ(n->name, "*.c");
        // A pattern that starts with its wildcard is not anchored, whereas "a*.c", with a literal
        // first character, is. The mask keeps other flags out of the comparison.
        EXPECT_EQ(n->flags1 & (QTAR_NAME_WILDCARD | QTAR_NAME_ANCHORED), QTAR_NAME_WILDCARD);
        EXPECT_EQ(n->next->flags1 & (QTAR_NAME_WILDCARD | QTAR_NAME_ANCHORED),
                  QTAR_NAME_WILDCARD | QTAR_NAME_ANCHORED);
        EXPECT_STREQ(n->next->next->chdir, "/src");
        // Compared without a mask, so a plain name must carry no flag besides this one.
        EXPECT_EQ(n->next->next->flags1, QTAR_NAME_ANCHORED);
    }
    {
        Parsed p;
        parse(p, {"-x", "*.c"});
        ASSERT_EQ(p.status, 0) << p.out;
        // The same "*.c" that create mode flags as a wildcard is left unflagged on restore.
        EXPECT_EQ(p.opts.names->flags1 & QTAR_NAME_WILDCARD, 0);
    }
    {
        Parsed p;
        parse(p, {"-x", "database,mssql,inst"});
        ASSERT_EQ(p.status, 0) << p.out;
        // Only the database type is changed to upper case; "database" and "inst" stay as typed.
        EXPECT_STREQ(p.opts.names->name, "database,MSSQL,inst");
        EXPECT_EQ(p.opts.names->flags2, 0x02);
    }
}

// What the session hands the entry codec from the options it was given.
TEST_F(CommandLine, TheEntryCodecTakesTheSessionOptions)
{
    const struct {
        std::vector<std::string> args;
        int verbosity, old_format, pre20, depth, stat_names;
    } cases[] = {
        // -t lists at verbosity 1 by itself.
        {{"-t", "-v", "-v", "-o", "-X", "pre20", "-X", "depth:3"}, 3, 1, 1, 3, 1},
        {{"-x", "-X", "nostat", "a"}, 0, 0, 0, 0, 0},
    };
    for (const auto &c : cases) {
        Parsed p;
        parse(p, c.args);
        ASSERT_EQ(p.status, 0) << p.out;
        EXPECT_EQ(p.env("KD_PRE20") != "<unset>", c.pre20 != 0);
        qtar__archive_settings(&p.opts);
        // Hands the parsed options over to the codec; the settings are then read back through
        // qtar__codec_settings(), so the checks see what the codec would use.
        const qtar_codec_settings *s = qtar__codec_settings();
        // Each -v adds one to the mode's own level: 1 for -t plus two makes 3, while -x without -v
        // stays at 0.
        EXPECT_EQ(s->verbosity, c.verbosity);
        EXPECT_EQ(s->old_format, c.old_format);
        EXPECT_EQ(s->pre20, c.pre20);
        EXPECT_EQ(s->depth, c.depth);
        // On unless -X nostat is given, so the first row expects 1 without asking for it.
        EXPECT_EQ(s->stat_names, c.stat_names);
        EXPECT_EQ(s->index_open, 0);
    }
}

} // namespace
