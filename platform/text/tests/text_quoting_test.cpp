/*
 * Checks that text survives being quoted and read back, for single tokens and for whole lists.
 * tx__tokenize quotes one text, tx__text_list_to_string joins a list into one string, and
 * tx__string_to_text_list splits it again. Both directions must agree on quotes, backslashes and
 * "#", or an entry would come back changed or split. Strings and lists handed out by the
 * conversions are freed by the test, while the result of tx__tokenize is not.
 */
#include "platform/text/text.h"
#include "platform/text/tests/support/text_list_fixture.h"
#include "platform/memory/memory.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace
{

using Quoting = kd_test::TextListFixture;

TEST_F(Quoting, Tokenize)
{
    // Whitespace, quotes, a backslash, "#" or an empty text call for double quotes, and inside
    // them a backslash goes before each double quote and backslash. "$" and "," do not call for
    // quoting.
    struct Case {
        const char *text, *want;
    } cases[] = {
        {"a b", "\"a b\""},   {"x\"y", "\"x\\\"y\""}, {"a\\b", "\"a\\\\b\""}, {"it's", "\"it's\""},
        {"#", "\"#\""},       {"a\tb", "\"a\tb\""},   {"a\nb", "\"a\nb\""},   {"a\rb", "\"a\rb\""},
        {"a\fb", "\"a\fb\""}, {"", "\"\""},           {"$x,y", "$x,y"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_STREQ(tx__tokenize(c.text), c.want);
    }
    EXPECT_STREQ(tx__tokenize(nullptr), "\"\"");
    const char word[] = "plain";
    // A word that needs no quoting comes back as the same pointer, so it lives only as long as the
    // argument.
    EXPECT_EQ(tx__tokenize(word), word);
}

TEST_F(Quoting, TokenizeReusesTheThreadBufferAndGrowsIt)
{
    const char *first = tx__tokenize("a b");
    // The second quoted result overwrites the first in the same buffer; a caller that needs both
    // must copy.
    EXPECT_EQ(tx__tokenize("c d"), first);
    EXPECT_STREQ(first, "\"c d\"");
    const std::string long_text(1000, ' ');
    // The result needs 1002 characters plus a terminator. first is not used after this call, since
    // growing may move the buffer.
    EXPECT_EQ(std::string(tx__tokenize(long_text.c_str())), "\"" + long_text + "\"");
}

TEST_F(Quoting, QuotedFormReadsBackAsOneToken)
{
    const char *texts[] = {"a b",         "x\"y",  "\\",      "\\101",      "it's \"quoted\"",
                           "#x",          " lead", "trail\t", "a\\\"b",     "",
                           "multi\nline", "'",     "\"",      "\xe9t\xe9 x"};
    for (const char *text : texts) {
        SCOPED_TRACE(text);
        // The copy keeps the text stable while the cursor points into it.
        const std::string quoted = tx__tokenize(text);
        tx_token_state s{};
        s.cursor = quoted.c_str();
        s.flags = TX_TOK_LINE_START | TX_TOK_QUOTES | TX_TOK_HASH_ORDINARY;
        // Reading removes quotes and escapes, so the token cannot outgrow its quoted form.
        std::vector<char> buf(quoted.size() + 1);
        int err = -1;
        ASSERT_EQ(tx__next_token_int(&s, buf.data(), &err), 1);
        EXPECT_STREQ(buf.data(), text);
        // A return of 0 with err 0 shows that the one token used up the whole quoted text.
        EXPECT_EQ(tx__next_token_int(&s, buf.data(), &err), 0);
        EXPECT_EQ(err, 0);
    }
}

TEST_F(Quoting, ListRoundTripsThroughItsString)
{
    fill({"a b", "c", ""});
    char *flat = nullptr;
    int err = -1;
    ASSERT_EQ(tx__text_list_to_string(list_, &flat, &err), 1);
    EXPECT_EQ(err, 0);
    ASSERT_NE(flat, nullptr);
    // The empty entry has to appear as a pair of quotes, or it would vanish on reading.
    EXPECT_STREQ(flat, "\"a b\" c \"\"");

    tx_text_list *back = nullptr;
    ASSERT_EQ(tx__string_to_text_list(flat, &back, &err), 1);
    EXPECT_EQ(err, 0);
    EXPECT_EQ(entries(back), (std::vector<std::string>{"a b", "c", ""}));
    EXPECT_EQ(tx__equiv_text_list(list_, back), 1);
    tx__free_text_list(&back);
    mm__free("test/flat", flat);
}

TEST_F(Quoting, HardEntriesRoundTrip)
{
    // "$HOME" and "a,b" stay unquoted and still survive, because the reader neither expands
    // variables nor splits at commas.
    fill({"x\"y", "a\\b", "#c", "it's", "tab\there", "$HOME", "a,b", "plain"});
    char *flat = nullptr;
    int err = 0;
    ASSERT_EQ(tx__text_list_to_string(list_, &flat, &err), 1);
    tx_text_list *back = nullptr;
    ASSERT_EQ(tx__string_to_text_list(flat, &back, &err), 1);
    EXPECT_EQ(entries(back), entries(list_));
    tx__free_text_list(&back);
    mm__free("test/flat", flat);
}

TEST_F(Quoting, EmptyListsAndTexts)
{
    // The non-null start value proves that null is written. An empty list flattens to null, not to
    // an empty string.
    char *flat = reinterpret_cast<char *>(0x1);
    int err = -1;
    EXPECT_EQ(tx__text_list_to_string(nullptr, &flat, &err), 1);
    EXPECT_EQ(flat, nullptr);
    EXPECT_EQ(err, 0);

    fill({"x"});
    ASSERT_EQ(tx__delete_from_text_list(list_, 0, &err), 1);
    flat = reinterpret_cast<char *>(0x1);
    EXPECT_EQ(tx__text_list_to_string(list_, &flat, &err), 1);
    EXPECT_EQ(flat, nullptr);

    tx_text_list *l = reinterpret_cast<tx_text_list *>(0x1);
    EXPECT_EQ(tx__string_to_text_list(nullptr, &l, &err), 1);
    EXPECT_EQ(l, nullptr);
    l = reinterpret_cast<tx_text_list *>(0x1);
    EXPECT_EQ(tx__string_to_text_list("", &l, &err), 1);
    EXPECT_EQ(l, nullptr);
    EXPECT_EQ(tx__string_to_text_list("   ", &l, &err), 1);
    EXPECT_EQ(l, nullptr);
}

TEST_F(Quoting, StringToListSplitsLikeACommandLine)
{
    // Both kinds of quotes group words, and escapes work outside them: q\tr holds a tab
    // afterwards. Repeated words are kept as separate entries.
    struct Case {
        const char *text;
        std::vector<std::string> want;
    } cases[] = {
        {"a b  c", {"a", "b", "c"}},
        {"a#b #c", {"a#b", "#c"}},       /* "#" is ordinary */
        {"$HOME a,b", {"$HOME", "a,b"}}, /* no variables, commas ordinary */
        {"'x y' \"z\\\"w\" q\\tr", {"x y", "z\"w", "q\tr"}},
        {"dup dup", {"dup", "dup"}},
        {"a \"b", {"a"}}, /* a tokenizer error ends the list quietly */
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        tx_text_list *l = nullptr;
        int err = -1;
        EXPECT_EQ(tx__string_to_text_list(c.text, &l, &err), 1);
        EXPECT_EQ(err, 0);
        EXPECT_EQ(entries(l), c.want);
        tx__free_text_list(&l);
    }
}

} // namespace
