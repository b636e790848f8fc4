/*
 * Turns configuration texts into typed values and compares the result, the error code and the
 * stored bytes with what is expected. The three tests cover joined texts and name/value lists,
 * values decoded from a token cursor into a caller's buffer, and default texts. A return of 1 can
 * come with CVCF_ERR_TRUNCATED, so the result and the error are checked apart. Each test runs
 * between cvcf__init and cvcf__term.
 */
#include "core/config/configuration.h"

#include "platform/memory/memory.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace
{

class ValueDecoders : public ::testing::Test
{
  protected:
    void SetUp() override { ASSERT_EQ(cvcf__init(), CVCF_VERSION); }
    void TearDown() override { cvcf__term(); }
};

TEST_F(ValueDecoders, JoinedTextsStopAtATokenBoundary)
{
    // The text is 3002 characters long. Two words and the blank between them, 2001 characters,
    // come back, so the cut drops the third word whole instead of splitting it.
    std::string word(1000, 'w'), text = word + " " + word + " " + word;
    char *value = nullptr;
    int err = 0;
    ASSERT_TRUE(cvcf__decode_text(nullptr, text.c_str(), nullptr, 0, &value, &err));
    EXPECT_EQ(err, CVCF_ERR_TRUNCATED);
    EXPECT_EQ(std::string(value), word + " " + word);
    // With no buffer passed, the decoder allocates the value and the caller frees it under this
    // tag.
    mm__free("CVcvcf/parameter text", value);

    // Six bytes hold the five characters "a b" with its quotes, plus the terminator; the run of
    // blanks shrinks to one and c is dropped.
    char buf[6];
    // Read from a text, quotes are ordinary characters.
    ASSERT_TRUE(cvcf__decode_text(nullptr, "\"a  b\"   c", buf, sizeof buf, nullptr, &err));
    EXPECT_STREQ(buf, "\"a b\"");
    EXPECT_EQ(err, CVCF_ERR_TRUNCATED);
    // A size of 0 has no room even for a terminator, so this fails instead of truncating.
    EXPECT_FALSE(cvcf__decode_text(nullptr, "x", buf, 0, nullptr, &err));
    EXPECT_EQ(err, CVCF_ERR_TEXT_TOO_LONG);

    // Successful calls append a pair to the same list, hence four entries after two calls. LAST
    // has no value and gets an empty one; the blank text adds nothing.
    tx_text_list *nv = nullptr;
    ASSERT_TRUE(cvcf__decode_nv(nullptr, "'NAME 1' value more", &nv, &err));
    ASSERT_TRUE(cvcf__decode_nv(nullptr, "LAST", &nv, &err));
    EXPECT_FALSE(cvcf__decode_nv(nullptr, "  ", &nv, &err));
    ASSERT_EQ(nv->count, 4);
    EXPECT_STREQ(nv->entries[0], "NAME 1");
    EXPECT_STREQ(nv->entries[3], "");
    tx__free_text_list(&nv);
}

TEST_F(ValueDecoders, CallerBufferValues)
{
    struct Case {
        int type;
        const char *text;
        int dst_len, ok, err;
        int32_t value; // the first word stored
    } cases[] = {
        {CVCF_PT_INT, "42 x", 4, 1, 0, 42},
        {CVCF_PT_INT, "forty", 4, 0, CVCF_ERR_VALUE_INVALID, -1},
        {CVCF_PT_INT, "", 4, 0, CVCF_ERR_VALUE_MISSING, -1},
        {CVCF_PT_INT, "42", 2, 1, CVCF_ERR_TRUNCATED, -1},
        {CVCF_PT_TOD, "9:30", 4, 1, 0, 34200},
        {CVCF_PT_BOOL, "in service", 4, 1, 0, 1}, // one token: "in"
        {CVCF_PT_BOOL, "maybe", 4, 0, CVCF_ERR_VALUE_INVALID, -1},
        {CVCF_PT_DURATION, "2 hours", 8, 1, 0, 2},
        {CVCF_PT_DURATION, "2 eons", 8, 0, 0, 0},
        {CVCF_PT_NV_LIST, "x", 8, 0, CVCF_ERR_BAD_PARAM_TYPE, -1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.type) + " " + c.text);
        tx_token_state s{};
        s.cursor = c.text;
        s.flags = TX_TOK_STOP_AT_DIGIT;
        // A row that expects -1 shows that the destination was left alone, as when an int meets 2
        // bytes. "2 eons" fails too, but stores 0.
        int32_t dst[2] = {-1, -1};
        char work[CVCF_WORK_MAX];
        int err = -1;
        EXPECT_EQ(cvcf__return_value(c.type, &s, work, dst, c.dst_len, &err), c.ok);
        EXPECT_EQ(err, c.err);
        EXPECT_EQ(dst[0], c.value);
    }

    tx_token_state s{};
    s.cursor = "alpha beta gamma";
    char work[CVCF_WORK_MAX], text[8];
    int err = 0;
    ASSERT_TRUE(cvcf__return_value(CVCF_PT_TEXT, &s, work, text, sizeof text, &err));
    // The work area keeps the whole text while the 8-byte destination takes 7 characters and a
    // terminator, here cutting inside a word.
    EXPECT_STREQ(work, "alpha beta gamma");
    EXPECT_STREQ(text, "alpha b");
    EXPECT_EQ(err, CVCF_ERR_TRUNCATED);

    // Three tokens would need four pointers, counting the closing null, and 3 + 6 + 4 = 13 text
    // bytes, one more than there is.
    alignas(char *) char list[4 * sizeof(char *) + 12];
    s.cursor = "ab cdefg hij";
    ASSERT_TRUE(cvcf__return_value(CVCF_PT_TOKEN_LIST, &s, work, list, sizeof list, &err));
    EXPECT_EQ(err, CVCF_ERR_TRUNCATED); // the third token does not fit
    char **tokens = reinterpret_cast<char **>(list);
    EXPECT_STREQ(tokens[0], "ab");
    EXPECT_STREQ(tokens[1], "cdefg");
    EXPECT_EQ(tokens[2], nullptr);
}

TEST_F(ValueDecoders, DefaultTexts)
{
    struct Case {
        int type;
        const char *text;
        int ok, err;
        int32_t value;
    } cases[] = {
        {CVCF_PT_INT, "128", 1, 0, 128},
        {CVCF_PT_BOOL, "yes", 1, 0, 0}, // booleans read as numbers
        {CVCF_PT_INT, nullptr, 1, 0, 0},
        {CVCF_PT_TOD, "23:00", 1, 0, 82800},
        {CVCF_PT_TOD, nullptr, 0, CVCF_ERR_PARAM_NOT_FOUND, -1},
        {CVCF_PT_TOD, CVCF_NO_DEFAULT, 0, CVCF_ERR_PARAM_NOT_FOUND, -1},
        {CVCF_PT_TOD, "25:00", 0, CVCF_ERR_VALUE_INVALID, -1},
        {CVCF_PT_DURATION, "21 days", 1, 0, 21},
        {CVCF_PT_TEXT, CVCF_NO_DEFAULT, 0, CVCF_ERR_PARAM_NOT_FOUND, -1},
        {CVCF_PT_TEXT_LIST, "x", 0, CVCF_ERR_BAD_PARAM_TYPE, -1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.type);
        int32_t dst[2] = {-1, -1};
        int err = -1;
        EXPECT_EQ(cvcf__return_default(c.type, c.text, dst, sizeof dst, &err), c.ok);
        EXPECT_EQ(err, c.err);
        EXPECT_EQ(dst[0], c.value);
    }
    // Quotes group words here, so two tokens result: 4 + 10 text bytes and three pointers, which
    // fit.
    alignas(char *) char list[4 * sizeof(char *) + 16];
    int err = 0;
    ASSERT_TRUE(
        cvcf__return_default(CVCF_PT_TOKEN_LIST, "one 'two words'", list, sizeof list, &err));
    char **tokens = reinterpret_cast<char **>(list);
    EXPECT_STREQ(tokens[1], "two words");
    EXPECT_EQ(tokens[2], nullptr);
}

} // namespace
