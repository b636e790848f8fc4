/*
 * Checks the message file reader by writing small tagged files, opening them and asking for
 * passages by tag. Text comes back in two ways: msg__display sends it through the terminal output
 * callback, which stores it in globals, and msg__fetch returns a list. The helpers shown() and
 * fetched() wrap these, and both check that the return value agrees with the error code. Displayed
 * lines keep their line feed and fetched ones do not, so the expected values differ between the
 * two.
 */
#include "platform/logs/message_files.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <unistd.h>
#include <vector>

#include "platform/logs/terminal_output.h"
#include "testsupport/scratch_dir.h"
#include "platform/text/text.h"

namespace
{

// Global because the output callback is a plain function without access to the fixture. SetUp
// empties both.
std::vector<std::string> g_shown;
std::vector<int> g_levels;

// The returned 0 does not make a display fail: shown() still expects msg__display to return 1.
int capture(int level, const char *, const char *text)
{
    g_levels.push_back(level);
    g_shown.push_back(text);
    return 0;
}

// Kept for the whole run, as the output module holds its address while it is installed. There is
// no read routine, since nothing here asks for input.
const tio__callbacks kCapture = {capture, nullptr};

class MessageFiles : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        ASSERT_GT(msg__init(), 0);
        ASSERT_GT(tio__init(), 0);
        tio__set_callback(&kCapture);
        ASSERT_FALSE(dir_.empty());
        g_shown.clear();
        g_levels.clear();
    }
    // h_ is null when a test opened nothing or its open failed. The file is closed while the
    // message module is still running, and the callback is removed before the output module ends.
    void TearDown() override
    {
        if (h_ != nullptr) {
            int err;
            msg__close(h_, &err);
        }
        tio__set_callback(nullptr);
        tio__term();
        msg__term();
    }

    // The running number gives each text its own file, help0.txt, help1.txt and so on, so one test
    // can open several without overwriting.
    std::string write_file(const std::string &text)
    {
        std::string path = dir_ + "/help" + std::to_string(written_++) + ".txt";
        kd_test::write_file(path, text);
        return path;
    }

    // Stores the result in h_, which TearDown closes. A test that opens a second file must close
    // the first itself, or its handle is lost.
    void open(const std::string &text)
    {
        int err = -1;
        ASSERT_EQ(msg__open(write_file(text).c_str(), &h_, &err), 1);
        ASSERT_EQ(err, 0);
    }

    // Clears only the texts, so g_levels goes on growing and its last entry belongs to the latest
    // line. err starts at -1, so a success has to set it to 0 to pass.
    std::vector<std::string> shown(const char *tag, int *err_out = nullptr)
    {
        g_shown.clear();
        int err = -1;
        int rc = msg__display(h_, tag, 3, &err);
        if (err_out != nullptr) *err_out = err;
        EXPECT_EQ(rc, err == 0 ? 1 : 0);
        return g_shown;
    }

    std::vector<std::string> fetched(const char *tag, int *err_out = nullptr)
    {
        // An address that can't be valid, to prove that a failed fetch sets the pointer to null.
        // The loop and the release below depend on that.
        tx_text_list *list = reinterpret_cast<tx_text_list *>(0x1);
        int err = -1;
        int rc = msg__fetch(h_, tag, &list, &err);
        if (err_out != nullptr) *err_out = err;
        EXPECT_EQ(rc, err == 0 ? 1 : 0);
        std::vector<std::string> out;
        if (rc == 0) {
            EXPECT_EQ(list, nullptr);
        }
        for (int i = 0; list != nullptr && i < list->count; ++i)
            out.push_back(list->entries[i]);
        tx__free_text_list(&list);
        return out;
    }

    using Lines = std::vector<std::string>;
    kd_test::ScratchDir scratch_;
    std::string dir_ = scratch_.path();
    int written_ = 0; // files made so far, for their names
    msg__handle *h_ = nullptr;
};

// Tags on one #start line share a single passage. The level given to msg__display reaches the
// callback unchanged.
TEST_F(MessageFiles, BlockRegisteredUnderEveryTag)
{
    open("#start a b\nthe text\n#end\n");
    EXPECT_EQ(shown("a"), Lines({"the text\n"}));
    EXPECT_EQ(g_levels.back(), 3);
    EXPECT_EQ(shown("b"), Lines({"the text\n"}));
    EXPECT_EQ(fetched("b"), Lines({"the text"}));
}

// The words before the colon are tags and the rest of the line is the text. Quotes allow a tag
// with a space in it, and a colon standing apart is still a separator, so ":" is not found as a
// tag. The line after a #text line belongs to nothing.
TEST_F(MessageFiles, OneLineMessages)
{
    open("#text x y: hello world\n#text \"q r\" : quoted tag\nnot part of it\n");
    EXPECT_EQ(fetched("x"), Lines({"hello world"}));
    EXPECT_EQ(fetched("y"), Lines({"hello world"}));
    EXPECT_EQ(fetched("q r"), Lines({"quoted tag"}));
    int err = 0;
    fetched(":", &err);
    EXPECT_EQ(err, MSG_ERR_NOT_FOUND);
}

// An include of a passage that is already being read is dropped without a trace, so "self" gives
// its line once and "ping" ends after "pong". An include of an unknown tag is shown as ordinary
// text.
TEST_F(MessageFiles, IncludesAndCycles)
{
    open("#start self\nonce\n#include self\n#end\n"
         "#start common\nshared passage\n#end\n"
         "#start user\nbefore\n#include common\nafter\n#include nowhere\n#end\n"
         "#start ping\nping\n#include pong\n#end\n"
         "#start pong\npong\n#include ping\n#end\n");
    EXPECT_EQ(shown("self"), Lines({"once\n"}));
    EXPECT_EQ(fetched("user"), Lines({"before", "shared passage", "after", "#include nowhere"}));
    EXPECT_EQ(fetched("ping"), Lines({"ping", "pong"}));
}

// An inner block is part of the outer one and also has its own tag. Lines starting with "!" are
// dropped, while a backslash in front of "#" or "!" is removed and the rest kept as text. A
// directive must be a whole word, so "#starting" is plain text.
TEST_F(MessageFiles, NestingCommentsAndEscapes)
{
    open("! a comment before everything\n"
         "#start outer\nA\n#start inner\nB\n#end\n! hidden\n\\#define X\n\\!bang\n"
         "#starting is plain\n#end\nnot shown\n");
    EXPECT_EQ(fetched("outer"), Lines({"A", "B", "#define X", "!bang", "#starting is plain"}));
    EXPECT_EQ(fetched("inner"), Lines({"B"}));
}

// Outside a block, a #text line stands alone. Inside one it serves twice, under its own tag and as
// a line of the block, without the directive or the tag.
TEST_F(MessageFiles, TextLineAtTheStartOfTheFile)
{
    open("#text first: only this\nplain after\n#start blk\n#text t: inside\nmore\n#end\n");
    EXPECT_EQ(fetched("first"), Lines({"only this"}));
    EXPECT_EQ(fetched("blk"), Lines({"inside", "more"}));
    EXPECT_EQ(fetched("t"), Lines({"inside"}));
}

// A piece holds at most 299 characters. 450 gives 299 + 151, and 598 gives exactly two full pieces
// with no empty third one.
TEST_F(MessageFiles, LongLinesComeInPieces)
{
    struct Case {
        size_t length;
        Lines pieces;
    } cases[] = {
        {298, {std::string(298, 'z')}},
        {299, {std::string(299, 'z')}}, // fills the buffer: its line feed still ends it
        {300, {std::string(299, 'z'), "z"}},
        {450, {std::string(299, 'z'), std::string(151, 'z')}},
        {598, {std::string(299, 'z'), std::string(299, 'z')}},
    };
    for (const Case &c : cases) {
        // h_ is null only in the first round. A null error pointer is accepted by msg__close.
        if (h_ != nullptr) msg__close(h_, nullptr);
        open("#start l\n" + std::string(c.length, 'z') + "\nnext\n#end\n");
        Lines want = c.pieces;
        // Shows that the rest of a long line neither runs into the following line nor swallows it.
        want.push_back("next");
        EXPECT_EQ(fetched("l"), want) << c.length;
    }
}

TEST_F(MessageFiles, UnknownTagsAndMissingFiles)
{
    open("#start a\nx\n#end\n");
    int err = 0;
    EXPECT_TRUE(shown("zzz", &err).empty());
    EXPECT_EQ(err, MSG_ERR_NOT_FOUND);

    // Starts as an impossible address, so the last check proves that a failed open sets the handle
    // to null.
    msg__handle *h = reinterpret_cast<msg__handle *>(0x1);
    EXPECT_EQ(msg__open((dir_ + "/absent").c_str(), &h, &err), 0);
    EXPECT_EQ(err, ENOENT);
    EXPECT_EQ(h, nullptr);
}

// The set of tags is fixed by the time the first display returns. A block appended later is not
// found, and the earlier passage still reads correctly.
TEST_F(MessageFiles, TheFileIsIndexedOnce)
{
    std::string path = write_file("#start a\nfirst\n#end\n");
    int err;
    ASSERT_EQ(msg__open(path.c_str(), &h_, &err), 1);
    EXPECT_EQ(shown("a"), Lines({"first\n"}));
    FILE *f = fopen(path.c_str(), "ab");
    fputs("#start b\nadded later\n#end\n", f);
    fclose(f);
    fetched("b", &err);
    EXPECT_EQ(err, MSG_ERR_NOT_FOUND);
    EXPECT_EQ(fetched("a"), Lines({"first"}));
}

TEST_F(MessageFiles, DeepIncludesStopAtElevenLevels)
{
    std::string text;
    // Each of the fourteen blocks holds one line and includes the next. t0 is level 1, so level 11
    // is t10, and its include of t11 adds nothing, not even the directive as plain text.
    for (int i = 0; i < 14; ++i)
        text += "#start t" + std::to_string(i) + "\nL" + std::to_string(i) + "\n#include t" +
                std::to_string(i + 1) + "\n#end\n";
    open(text);
    Lines got = fetched("t0");
    ASSERT_EQ(got.size(), 11u);
    EXPECT_EQ(got.back(), "L10");
}

} // namespace
