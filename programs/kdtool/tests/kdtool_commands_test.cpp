// The command table and its lookup, the splitting of command lines, and
// mutated command lines through the splitter and the dispatcher.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <set>
#include <string>

#include "core/tools/tools.h"
#include "platform/errors/errors.h"
#include "platform/logs/terminal_output.h"
#include "platform/memory/memory.h"
#include "platform/text/text.h"
#include "programs/kdtool/shell/internal/kdtool_session_internal.h"
#include "programs/kdtool/shell/kdtool_shell.h"
#include "programs/kdtool/tests/support/kdtool_terminal_keep.h"

namespace
{

// Exercises the command table, its lookup, the line splitter and the dispatcher inside the test
// process, with no login. A line goes to cvt__split_line, its words go to cvt__dispatch, and they
// are released with cvt__free_words afterwards. What would go to the terminal is gathered in
// output through a callback, so messages can be checked as text. The session is shared by the
// whole process and is therefore reset before each test.
class KdtoolCommands : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        // The layers start in this order and TearDown ends them in exactly the reverse one; a new
        // layer needs its place in both.
        mm__init();
        er__init();
        tio__init();
        tx__init();
        qtl__init();
        tio__set_callback(&kd_test::kTerminalKeep);
        // A fresh session keeps a login or other state left by an earlier test from changing what
        // the dispatcher permits.
        kd::cvt::session() = kd::cvt::Session{};
        // No identity here: show, set and unset find the host data taken.
        kd::cvt::session().host_data_done = true;
    }
    void TearDown() override
    {
        // The callback is taken off while the terminal layer still runs, before anything is shut
        // down.
        tio__set_callback(nullptr);
        qtl__term();
        tx__term();
        tio__term();
        er__term();
        mm__term();
    }
    std::string output;
    // Declared after output because it holds its address: members are destroyed in reverse, so the
    // scope goes before the string it writes to.
    kd_test::TerminalKeepScope keep{{.output = &output}};
};

TEST_F(KdtoolCommands, TheTableHoldsEveryCommandOnce)
{
    int count = 0;
    const cvt_command *t = cvt__command_table(&count);
    // A fixed number on purpose: adding or removing a command has to be matched here.
    EXPECT_EQ(count, 168);
    std::set<std::string> names;
    for (int i = 0; i < count; ++i) {
        // The insertion reports false for a name already in the set, which is how a duplicate row
        // shows.
        EXPECT_TRUE(names.insert(t[i].name).second) << t[i].name;
        EXPECT_NE(t[i].handler, nullptr) << t[i].name;
        // CVT_RIGHT_NONE is the upper end of the range, so a larger value is not a right.
        EXPECT_LE(t[i].right, CVT_RIGHT_NONE) << t[i].name;
        // Every command finds its own row by its whole name.
        EXPECT_EQ(cvt__lookup_command(t[i].name), &t[i]) << t[i].name;
    }
    // The row after the last has an empty name, which lets a reader walk the table without the
    // count.
    EXPECT_STREQ(t[count].name, "");
}

TEST_F(KdtoolCommands, WordsSelectRowsByNameOrAbbreviation)
{
    // A unique beginning is not the rule: "lsd" selects lsdev although lsdaemon begins the same
    // way, and "lsf" selects nothing although lsfs exists. A whole name wins over longer ones, as
    // "ls" does, and letter case counts.
    struct Case {
        const char *word;
        const char *row; // null: unknown
    } cases[] = {
        {"lsd", "lsdev"},   {"lsdev", "lsdev"}, {"ls", "ls"},        {"lsre", "lsrestore"},
        {"q", "quit"},      {"quit", "quit"},   {"ex", "exit"},      {"?", "?"},
        {"cd", "cd"},       {"pwd", "pwd"},     {"lsfs", "lsfs"},    {"chkbw", "chkbw"},
        {"l", nullptr},     {"lsr", nullptr},   {"e", nullptr},      {"pw", nullptr},
        {"LSDEV", nullptr}, {"", nullptr},      {"lsdevx", nullptr}, {"lsf", nullptr},
    };
    for (const Case &c : cases) {
        const cvt_command *row = cvt__lookup_command(c.word);
        if (c.row == nullptr) {
            EXPECT_EQ(row, nullptr) << c.word;
        } else {
            ASSERT_NE(row, nullptr) << c.word;
            EXPECT_STREQ(row->name, c.row) << c.word;
        }
    }
}

TEST_F(KdtoolCommands, CommandLinesSplitIntoWords)
{
    // Blanks of either kind separate words, quotes of either kind join them and are dropped, and #
    // has no special meaning. The word --webpass is left out of the result, and a doubled &
    // becomes a single one within its word.
    struct Case {
        const char *line;
        std::vector<std::string> words;
    } cases[] = {
        {"lsdev  -l\tx", {"lsdev", "-l", "x"}},
        {"a#b c", {"a#b", "c"}},
        {"  # x", {"#", "x"}},
        {"mk \"two words\" 'and more'", {"mk", "two words", "and more"}},
        {"lsp --webpass x", {"lsp", "x"}},
        {"a&&b", {"a&b"}},
        {"", {}},
    };
    for (const Case &c : cases) {
        int count = 0, err = 0;
        char **words = nullptr;
        ASSERT_TRUE(cvt__split_line(c.line, &count, &words, &err)) << c.line;
        std::vector<std::string> got(words, words + count);
        EXPECT_EQ(got, c.words) << c.line;
        cvt__free_words(count, words);
    }
    int count = 0, err = 0;
    char **words = nullptr;
    // An unclosed quote fails the split as a whole, and no words are released afterwards.
    EXPECT_FALSE(cvt__split_line("a \"open", &count, &words, &err));
    EXPECT_EQ(err, TX_ERR_QUOTE_MISMATCH);
    char token[32];
    // The token ends at the closing quote, so the blank inside stays and "rest" is not read.
    EXPECT_TRUE(cvt__option_token("\"pass word\" rest", token, sizeof token));
    EXPECT_STREQ(token, "pass word");
}

TEST_F(KdtoolCommands, MutatedLinesGiveAMessageAndAStatus)
{
    // Without a login no right is held: every command stops in the
    // dispatcher or in a handler that needs no daemon.
    const char *seeds[] = {
        "lsdev ; lshost",     "mkdev x", "chkbw", "logout", "lsp --webpass daemons/webpass",
        "a \"b c\" 'd' ; ; e"};
    std::mt19937 rng(98);
    // Separators, quotes, a control character and a byte above 127 are included, but no zero byte,
    // which would cut the line short at c_str().
    const std::string alphabet = " \t;\"'&#<x-lsdvp\x01\xff";
    for (int round = 0; round < 2000; ++round) {
        std::string line = seeds[rng() % (sizeof seeds / sizeof seeds[0])];
        // Counting down to 0 inclusive gives one to six edits a round.
        for (int k = rng() % 6; k >= 0; --k) {
            size_t at = line.empty() ? 0 : rng() % (line.size() + 1);
            switch (rng() % 3) {
            case 0:
                line.insert(at, 1, alphabet[rng() % alphabet.size()]);
                break;
            case 1:
                if (at < line.size()) line.erase(at, 1);
                break;
            default:
                if (at < line.size()) line[at] = alphabet[rng() % alphabet.size()];
                break;
            }
        }
        output.clear();
        int count = 0, err = 0;
        char **words = nullptr;
        // A refused split must set an error code and print a message; there is nothing to dispatch
        // or free, so the round ends here.
        if (!cvt__split_line(line.c_str(), &count, &words, &err)) {
            EXPECT_NE(err, 0);
            EXPECT_NE(output.find("Error: "), std::string::npos) << line;
            continue;
        }
        // The words are freed whatever the dispatcher returns, once it no longer needs them.
        int status = cvt__dispatch(count, words);
        cvt__free_words(count, words);
        EXPECT_TRUE(status == 0 || status == 1) << line;
        if (status == 1) {
            // The option parser's own messages name the option at fault.
            EXPECT_TRUE(output.find("Error: ") != std::string::npos ||
                        output.find("I don't know how to ") != std::string::npos ||
                        output.find("option") != std::string::npos ||
                        output.find("argument") != std::string::npos)
                << line << ": " << output;
        }
    }
}

} // namespace
