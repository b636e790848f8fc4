/*
 * Drives the tokenizer through a tx_token_state, whose cursor and flags carry over from one call
 * to the next. Table cases pass from run_cases to tokenize, which builds a fresh state, and on to
 * read_all, which collects tokens until a call returns 0. The err of that last call tells a plain
 * end (0) from a failure. Tests that examine the state itself build their own and look at the
 * cursor, flags, first_quote or unresolved between calls. Variable cases depend on the environment
 * set in SetUp.
 */
#include "platform/text/text.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace
{

// Holds the tokens read before the stop and the err of the stopping call, so a case can expect
// both good tokens and a failure.
struct Result {
    std::vector<std::string> tokens;
    int err = 0;
};

/* Reads tokens until the tokenizer returns 0 and records why it stopped. */
Result read_all(tx_token_state &s, char *buf)
{
    Result r;
    // The bound turns a tokenizer that never returns 0 into a test failure instead of a hang.
    for (int guard = 0; guard < 100; guard++) {
        // Starting at -1 shows that a successful call also writes err.
        int err = -1;
        if (!tx__next_token_int(&s, buf, &err)) {
            r.err = err;
            return r;
        }
        EXPECT_EQ(err, 0);
        r.tokens.emplace_back(buf);
    }
    ADD_FAILURE() << "tokenizer does not stop";
    return r;
}

Result tokenize(const char *input, unsigned short flags, int max_length = 0, char escape = 0)
{
    // Fields not set here start at zero. Without TX_TOK_MAX_LENGTH the max_length of 0 sets no
    // limit, so the tokens of those cases must fit the 256 bytes.
    tx_token_state s{};
    s.cursor = input;
    s.flags = flags;
    s.max_length = max_length;
    s.escape_char = escape;
    char buf[256];
    return read_all(s, buf);
}

class Tokenizer : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        tx__init();
        // Q and KD_TX_ABC hold the same value under names of one and nine characters, which lets
        // the limit cases tell the length of a name from that of a value.
        setenv("HOME", "/h", 1);
        setenv("KD_TX_ABC", "abc", 1);
        setenv("KD_TX_EMPTY", "", 1);
        setenv("Q", "abc", 1);
        // Removes any value inherited from the environment of the test run.
        unsetenv("NOPE");
    }
    void TearDown() override { tx__term(); }
};

// The last two fields have defaults, so only cases with a length limit or an escape character of
// their own spell them out.
struct Case {
    const char *input;
    unsigned short flags;
    std::vector<std::string> tokens;
    int err;
    int max_length = 0;
    char escape = 0;
};

void run_cases(const std::vector<Case> &cases)
{
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string("input [") + c.input + "] flags " + std::to_string(c.flags));
        Result r = tokenize(c.input, c.flags, c.max_length, c.escape);
        EXPECT_EQ(r.tokens, c.tokens);
        EXPECT_EQ(r.err, c.err);
    }
}

TEST_F(Tokenizer, BlanksQuotesAndComments)
{
    // Quoted parts join the text around them, so a"b c"d is one token, and an empty pair of quotes
    // is an empty token. An unclosed quote fails only its own token: "x" is still delivered.
    // Without TX_TOK_QUOTES quote marks are ordinary. "#" starts a comment even inside a word, but
    // not within quotes.
    run_cases({
        {"a\"b c\"d 'e f'", TX_TOK_QUOTES, {"ab cd", "e f"}, 0},
        {"\"\"", TX_TOK_QUOTES, {""}, 0},
        {"\"abc", TX_TOK_QUOTES, {}, TX_ERR_QUOTE_MISMATCH},
        {"x 'abc", TX_TOK_QUOTES, {"x"}, TX_ERR_QUOTE_MISMATCH},
        {"\"it's\" 'say \"hi\"'", TX_TOK_QUOTES, {"it's", "say \"hi\""}, 0},
        {"a\"b c\"", 0, {"a\"b", "c\""}, 0},
        {"  a\tb\nc\fd\re  ", 0, {"a", "b", "c", "d", "e"}, 0},
        {"", 0, {}, 0},
        {" \t ", 0, {}, 0},
        {"abc # comment", 0, {"abc"}, 0},
        {"abc#comment", 0, {"abc"}, 0},
        {"# only", 0, {}, 0},
        {"a '#' b", TX_TOK_QUOTES, {"a", "#", "b"}, 0},
        {"a#b # c", TX_TOK_HASH_ORDINARY, {"a#b", "#", "c"}, 0},
    });
}

TEST_F(Tokenizer, Escapes)
{
    // Known letters become control characters, and an unknown one such as "q" stands for itself.
    // An octal escape needs three digits below 256: \101 gives "A", while \12x only loses its
    // backslash. An escape character at the very end is kept. With TX_TOK_OWN_ESCAPE "%" takes
    // over and the backslash is ordinary.
    run_cases({
        {"x\\tb", 0, {"x\tb"}, 0},
        {"\\101", 0, {"A"}, 0},
        {"ab\\", 0, {"ab\\"}, 0},
        {"\\n\\c\\f\\t\\q\\\\", 0, {"\n\r\f\tq\\"}, 0},
        {"\\400", 0, {"400"}, 0},
        {"\\12x", 0, {"12x"}, 0},
        {"a\\ b", 0, {"a b"}, 0},
        {"\"a\\\"b\"", TX_TOK_QUOTES, {"a\"b"}, 0},
        {"'a\\tb'", TX_TOK_QUOTES, {"a\\tb"}, 0}, /* no escapes inside single quotes */
        {"a\\tb", TX_TOK_NO_ESCAPES, {"a\\tb"}, 0},
        {"a\\b\\c", TX_TOK_BACKSLASH_IS_SLASH, {"a/b/c"}, 0},
        {"a%tb\\n%", TX_TOK_OWN_ESCAPE, {"a\tb\\n%"}, 0, 0, '%'},
    });
}

TEST_F(Tokenizer, BackslashPathsTurnEscapesOff)
{
    tx_token_state s{};
    // The \101 at the end would become "A" if escapes were still active; here it must read as
    // /101.
    s.cursor = "c:\\dir\\x y\\101";
    s.flags = TX_TOK_BACKSLASH_IS_SLASH;
    char buf[64];
    Result r = read_all(s, buf);
    EXPECT_EQ(r.tokens, (std::vector<std::string>{"c:/dir/x", "y/101"}));
    // The call adds the flag to the state itself, so it holds for later calls too.
    EXPECT_NE(s.flags & TX_TOK_NO_ESCAPES, 0);
}

// Runs of commas produce no empty tokens. A digit ends the token before it, even an empty one, so
// "12" gives "" first; the next call then reads the digits normally. A digit inside quotes does
// not stop the token.
TEST_F(Tokenizer, CommasDigitsAndLimits)
{
    // The maximum includes the terminator: with 4, "abc" fits and "abcd" does not, and with 1 only
    // an empty token fits.
    run_cases({
        {"a,b, c", TX_TOK_COMMAS, {"a", "b", "c"}, 0},
        {",,a,,", TX_TOK_COMMAS, {"a"}, 0},
        {"a,b", 0, {"a,b"}, 0},
        {"ab12", TX_TOK_STOP_AT_DIGIT, {"ab", "12"}, 0},
        {"12", TX_TOK_STOP_AT_DIGIT, {"", "12"}, 0},
        {"'a1'2", TX_TOK_QUOTES | TX_TOK_STOP_AT_DIGIT, {"a1", "2"}, 0},
        {"abc", TX_TOK_MAX_LENGTH, {"abc"}, 0, 4},
        {"abcd", TX_TOK_MAX_LENGTH, {}, TX_ERR_TOKEN_TOO_LONG, 4},
        {"x", TX_TOK_MAX_LENGTH, {}, TX_ERR_TOKEN_TOO_LONG, 1},
        {"\"\"", TX_TOK_QUOTES | TX_TOK_MAX_LENGTH, {""}, 0, 1},
        {"a abcd", TX_TOK_MAX_LENGTH, {"a"}, TX_ERR_TOKEN_TOO_LONG, 4},
    });
}

TEST_F(Tokenizer, ZeroMaximumLengthLeavesBufferAlone)
{
    tx_token_state s{};
    s.cursor = "abc";
    s.flags = TX_TOK_MAX_LENGTH;
    s.max_length = 0;
    // The filler shows that not even a terminator is written when the maximum is 0.
    char buf[4] = {'z', 'z', 'z', 0};
    int err = 0;
    EXPECT_EQ(tx__next_token_int(&s, buf, &err), 0);
    EXPECT_EQ(err, TX_ERR_ZERO_TOKEN_BUFFER);
    EXPECT_STREQ(buf, "zzz");
    EXPECT_STREQ(s.cursor, "abc");
}

TEST_F(Tokenizer, TooLongTokenKeepsWhatWasStored)
{
    tx_token_state s{};
    s.cursor = "abcdef";
    s.flags = TX_TOK_MAX_LENGTH;
    s.max_length = 4;
    char buf[4];
    int err = 0;
    EXPECT_EQ(tx__next_token_int(&s, buf, &err), 0);
    EXPECT_EQ(err, TX_ERR_TOKEN_TOO_LONG);
    // Three characters and the terminator fill the four bytes, so the buffer is a valid string
    // even after the failure.
    EXPECT_STREQ(buf, "abc");
}

TEST_F(Tokenizer, FirstQuoteIsRecordedPerCall)
{
    tx_token_state s{};
    // The second token mixes both kinds of quotes and must report the single quote, which comes
    // first. The third has none, so the field must go back to 0.
    s.cursor = "\"\" a'b'\"c\" d";
    s.flags = TX_TOK_QUOTES;
    char buf[32];
    ASSERT_EQ(tx__next_token(&s, buf), 1);
    EXPECT_STREQ(buf, "");
    EXPECT_EQ(s.first_quote, '"');
    ASSERT_EQ(tx__next_token(&s, buf), 1);
    EXPECT_STREQ(buf, "abc");
    EXPECT_EQ(s.first_quote, '\'');
    ASSERT_EQ(tx__next_token(&s, buf), 1);
    EXPECT_EQ(s.first_quote, 0);
    EXPECT_EQ(tx__next_token(&s, buf), 0);
}

TEST_F(Tokenizer, CommentEndsEveryLaterCall)
{
    tx_token_state s{};
    s.cursor = "abc # comment";
    char buf[32];
    ASSERT_EQ(tx__next_token(&s, buf), 1);
    EXPECT_STREQ(buf, "abc");
    for (int i = 0; i < 3; i++) {
        int err = -1;
        EXPECT_EQ(tx__next_token_int(&s, buf, &err), 0);
        EXPECT_EQ(err, 0);
        // The cursor stays on the "#" instead of passing it, which is why each further call meets
        // the comment again and reports a plain end.
        EXPECT_EQ(*s.cursor, '#');
    }
}

TEST_F(Tokenizer, PrefixMode)
{
    // At the start of a line, words up to a colon form one token with the blanks tidied: "create
    // host :" becomes "create host:". Without a colon the words are read one by one. A quoted or
    // escaped colon makes no prefix, and after a\:b the later colon in c:d does not join the words
    // either.
    run_cases({
        {"create  host : alpha beta", TX_TOK_LINE_START | TX_TOK_PREFIX, {"create host:", "alpha", "beta"}, 0},
        {"set:x", TX_TOK_LINE_START | TX_TOK_PREFIX, {"set:", "x"}, 0},
        {"create host", TX_TOK_LINE_START | TX_TOK_PREFIX, {"create", "host"}, 0},
        {"a \"b:c\"", TX_TOK_LINE_START | TX_TOK_PREFIX | TX_TOK_QUOTES, {"a", "b:c"}, 0},
        {"a\\:b c:d", TX_TOK_LINE_START | TX_TOK_PREFIX, {"a:b", "c:d"}, 0},
        {"a  b : c", TX_TOK_PREFIX, {"a", "b", ":", "c"}, 0}, /* only at the start of a line */
    });
}

TEST_F(Tokenizer, EnvironmentVariables)
{
    // A name stops at "/", "-" or "$"; braces mark its end when a letter follows, as in ${HOME}y.
    // An empty name or a missing closing brace is a syntax error. Single quotes and a backslash
    // prevent expansion, double quotes do not. A variable with an empty value still yields a
    // token.
    run_cases({
        {"$HOME/x", TX_TOK_VARIABLES, {"/h/x"}, 0},
        {"${HOME}y", TX_TOK_VARIABLES, {"/hy"}, 0},
        {"${HOME", TX_TOK_VARIABLES, {}, TX_ERR_VAR_SYNTAX},
        {"${HOME-x}", TX_TOK_VARIABLES, {}, TX_ERR_VAR_SYNTAX},
        {"$", TX_TOK_VARIABLES, {}, TX_ERR_VAR_SYNTAX},
        {"a $/", TX_TOK_VARIABLES, {"a"}, TX_ERR_VAR_SYNTAX},
        {"${}", TX_TOK_VARIABLES, {}, TX_ERR_VAR_SYNTAX},
        {"$NOPE z", TX_TOK_VARIABLES, {}, TX_ERR_VAR_NOT_FOUND},
        {"a$HOME$HOME b", TX_TOK_VARIABLES, {"a/h/h", "b"}, 0},
        {"$HOME-x", TX_TOK_VARIABLES, {"/h-x"}, 0},
        {"'$HOME'", TX_TOK_QUOTES | TX_TOK_VARIABLES, {"$HOME"}, 0},
        {"\"$HOME\"", TX_TOK_QUOTES | TX_TOK_VARIABLES, {"/h"}, 0},
        {"$KD_TX_EMPTY", TX_TOK_VARIABLES, {""}, 0},
        {"$HOME", 0, {"$HOME"}, 0},
        {"\\$HOME", TX_TOK_VARIABLES, {"$HOME"}, 0},
        {"$KD_TX_ABC$KD_TX_ABC", TX_TOK_VARIABLES, {"abcabc"}, 0},
    });
}

TEST_F(Tokenizer, UnsetVariableSkipsTheLine)
{
    tx_token_state s{};
    s.cursor = "$NOPE z";
    s.flags = TX_TOK_VARIABLES;
    char buf[32];
    int err = 0;
    EXPECT_EQ(tx__next_token_int(&s, buf, &err), 0);
    EXPECT_EQ(err, TX_ERR_VAR_NOT_FOUND);
    ASSERT_NE(s.unresolved, nullptr);
    EXPECT_STREQ(s.unresolved, "NOPE");
    // unresolved points into the caller's buffer, so the name lasts only until that buffer is
    // reused.
    EXPECT_GE(s.unresolved, buf);
    EXPECT_LT(s.unresolved, buf + sizeof buf);
    // The rest of the line, "z", is skipped. The next call therefore reports a plain end and
    // resets unresolved to null.
    EXPECT_EQ(*s.cursor, '\0');
    EXPECT_EQ(tx__next_token_int(&s, buf, &err), 0);
    EXPECT_EQ(err, 0);
    EXPECT_EQ(s.unresolved, nullptr);
}

TEST_F(Tokenizer, VariableValuesCountAgainstTheLimit)
{
    // The expanded token has to fit with its terminator: x${Q} becomes "xabc", five bytes against
    // a limit of 4. The name passes through the same buffer, so a long name fails even if its
    // value is short.
    run_cases({
        {"$HOME/x", TX_TOK_VARIABLES | TX_TOK_MAX_LENGTH, {"/h/x"}, 0, 8},
        {"${Q}", TX_TOK_VARIABLES | TX_TOK_MAX_LENGTH, {"abc"}, 0, 4},
        {"x${Q}", TX_TOK_VARIABLES | TX_TOK_MAX_LENGTH, {}, TX_ERR_TOKEN_TOO_LONG, 4},
        {"$KD_TX_ABC", TX_TOK_VARIABLES | TX_TOK_MAX_LENGTH, {}, TX_ERR_TOKEN_TOO_LONG, 4}, /* the name itself does not fit */
    });
}

// Supplies values to the lookup callback and records the requested names in order; extra holds the
// flags it hands back.
struct Lookup {
    std::map<std::string, std::string> values;
    std::vector<std::string> asked;
    int extra = 0;
};

const char *lookup(void *arg, const char *name, int *extra_flags)
{
    auto *l = static_cast<Lookup *>(arg);
    l->asked.emplace_back(name);
    *extra_flags = l->extra;
    auto it = l->values.find(name);
    // The returned pointer belongs to the map entry, so the map must not change while the
    // tokenizer may read it. Null means that there is no value.
    return it == l->values.end() ? nullptr : it->second.c_str();
}

TEST_F(Tokenizer, LookupRoutineAndModifiers)
{
    Lookup l;
    // HOME differs from the environment's "/h", so the result shows that the routine was asked
    // instead.
    l.values = {{"user", "bob"}, {"v:m-1", "X"}, {"HOME", "/lookup"}};
    tx_token_state s{};
    s.cursor = "$user ${v:m-1}z $HOME";
    s.flags = TX_TOK_VARIABLES | TX_TOK_LOOKUP | TX_TOK_MODIFIERS;
    s.lookup = lookup;
    s.lookup_arg = &l;
    char buf[64];
    Result r = read_all(s, buf);
    EXPECT_EQ(r.tokens, (std::vector<std::string>{"bob", "Xz", "/lookup"}));
    EXPECT_EQ(r.err, 0);
    // With modifiers on, the text between the braces reaches the routine whole, colon and dash
    // included.
    EXPECT_EQ(l.asked, (std::vector<std::string>{"user", "v:m-1", "HOME"}));
}

TEST_F(Tokenizer, LookupWithoutValueEndsQuietly)
{
    Lookup l;
    tx_token_state s{};
    s.cursor = "a $who b";
    s.flags = TX_TOK_VARIABLES | TX_TOK_LOOKUP;
    s.lookup = lookup;
    s.lookup_arg = &l;
    char buf[64];
    Result r = read_all(s, buf);
    EXPECT_EQ(r.tokens, (std::vector<std::string>{"a"}));
    // Unlike an unset environment variable, a null from the routine leaves err at 0. Only
    // unresolved tells this stop from the end of the input.
    EXPECT_EQ(r.err, 0);
    ASSERT_NE(s.unresolved, nullptr);
    EXPECT_STREQ(s.unresolved, "who");
}

TEST_F(Tokenizer, LookupMayAddFlags)
{
    Lookup l;
    l.values = {{"x", "1"}};
    l.extra = TX_TOK_HASH_ORDINARY; /* "#" becomes ordinary from now on */
    tx_token_state s{};
    s.cursor = "$x a#b";
    s.flags = TX_TOK_VARIABLES | TX_TOK_LOOKUP;
    s.lookup = lookup;
    s.lookup_arg = &l;
    char buf[64];
    Result r = read_all(s, buf);
    EXPECT_EQ(r.tokens, (std::vector<std::string>{"1", "a#b"}));
    // The flag from the routine is merged into the state and so still applies when "a#b" is read.
    EXPECT_NE(s.flags & TX_TOK_HASH_ORDINARY, 0);
}

TEST_F(Tokenizer, WithoutModifiersAColonEndsTheName)
{
    Lookup l;
    l.values = {{"v", "V"}};
    tx_token_state s{};
    s.cursor = "$v:m";
    s.flags = TX_TOK_VARIABLES | TX_TOK_LOOKUP;
    s.lookup = lookup;
    s.lookup_arg = &l;
    char buf[64];
    Result r = read_all(s, buf);
    // Only "v" is looked up; ":m" follows the value as ordinary text.
    EXPECT_EQ(r.tokens, (std::vector<std::string>{"V:m"}));
}

TEST_F(Tokenizer, LineStartIsClearedByTheCall)
{
    tx_token_state s{};
    // Both words contain a colon, but only the first is split after it. A caller must set
    // TX_TOK_LINE_START again for each new line.
    s.cursor = "a:b c:d";
    s.flags = TX_TOK_LINE_START | TX_TOK_PREFIX;
    char buf[32];
    ASSERT_EQ(tx__next_token(&s, buf), 1);
    EXPECT_STREQ(buf, "a:");
    EXPECT_EQ(s.flags & TX_TOK_LINE_START, 0);
    ASSERT_EQ(tx__next_token(&s, buf), 1);
    EXPECT_STREQ(buf, "b");
    ASSERT_EQ(tx__next_token(&s, buf), 1);
    EXPECT_STREQ(buf, "c:d");
}

} // namespace
