/*
 * Checks the case-sensitive and case-insensitive wildcard matchers. Short cases sit in tables that
 * run feeds to whichever matcher it is given. TX_WILD_PATH keeps "*" and "?" from matching a "/",
 * while TX_WILD_TEXT treats it like other characters. The last two tests use long texts and many
 * stars, where excessive retrying would show up as a hang rather than as a wrong result.
 */
#include "platform/text/text.h"

#include <gtest/gtest.h>

#include <string>

namespace
{

// want is the exact return value: 1 when the pattern covers the whole text, else 0.
struct WildcardCase {
    const char *text, *pattern;
    int mode;
    int want;
};

void run(const WildcardCase *cases, size_t n, int (*match)(const char *, const char *, int))
{
    for (size_t i = 0; i < n; i++) {
        const WildcardCase &c = cases[i];
        SCOPED_TRACE(std::string("text [") + c.text + "] pattern [" + c.pattern + "] mode " +
                     std::to_string(c.mode));
        EXPECT_EQ(match(c.text, c.pattern, c.mode), c.want);
    }
}

TEST(Wildmat, StarsAndSlashes)
{
    const WildcardCase cases[] = {
        {"a/b", "*", TX_WILD_PATH, 0},
        {"a/b", "*/*", TX_WILD_PATH, 1},
        {"a/b", "*", TX_WILD_TEXT, 1},
        {"abc/", "abc", TX_WILD_PATH, 1},
        {"abc/", "abc", TX_WILD_TEXT, 1},
        {"abc//", "abc", TX_WILD_PATH, 0},
        {"abc/d", "abc", TX_WILD_PATH, 0},
        {"", "*", TX_WILD_TEXT, 1},
        {"", "*", TX_WILD_PATH, 1},
        {"x.c", "*.c", TX_WILD_TEXT, 1},
        {"dir/x.c", "*.c", TX_WILD_TEXT, 1},
        {"dir/x.c", "*.c", TX_WILD_PATH, 0},
        {"dir/x.c", "*/*.c", TX_WILD_PATH, 1},
        {"a/b/c", "a/*/c", TX_WILD_PATH, 1},
        {"a/b/x/c", "a/*/c", TX_WILD_PATH, 0},
        {"a/b/x/c", "a/*/c", TX_WILD_TEXT, 1},
        {"aXbYc", "a*b*c", TX_WILD_TEXT, 1},
        {"aXbY", "a*b*c", TX_WILD_TEXT, 0},
        {"abc", "a*", TX_WILD_PATH, 1},
        {"ab/", "a*", TX_WILD_PATH, 1},
        {"abc", "*c", TX_WILD_PATH, 1},
        {"abc", "a**c", TX_WILD_TEXT, 1},
        {"a", "a*", TX_WILD_TEXT, 1},
        {"abcabd", "*abd", TX_WILD_TEXT, 1},
    };
    run(cases, std::size(cases), tx__wildmat);
}

TEST(Wildmat, QuestionMarksAndLiterals)
{
    // "?" needs exactly one character, so it fails on an empty text. A backslash makes the next
    // pattern character literal, and a lone one at the end of the pattern matches a backslash.
    const WildcardCase cases[] = {
        {"a", "?", TX_WILD_TEXT, 1},     {"", "?", TX_WILD_TEXT, 0},
        {"/", "?", TX_WILD_PATH, 0},     {"/", "?", TX_WILD_TEXT, 1},
        {"ab", "?", TX_WILD_TEXT, 0},    {"abc", "a?c", TX_WILD_PATH, 1},
        {"abc", "abc", TX_WILD_TEXT, 1}, {"abc", "abd", TX_WILD_TEXT, 0},
        {"ab", "abc", TX_WILD_TEXT, 0},  {"*", "\\*", TX_WILD_TEXT, 1},
        {"a", "\\*", TX_WILD_TEXT, 0},   {"?", "\\?", TX_WILD_TEXT, 1},
        {"x", "\\?", TX_WILD_TEXT, 0},   {"\\", "\\", TX_WILD_TEXT, 1},
        {"ABC", "abc", TX_WILD_TEXT, 0}, {"[", "\\[", TX_WILD_TEXT, 1},
    };
    run(cases, std::size(cases), tx__wildmat);
}

TEST(Wildmat, Classes)
{
    // A class needs a character to match, so even a negated one fails on an empty text. In path
    // mode a negated class rejects "/", but a class that lists it accepts it. "[]" matches
    // nothing, a leading dash is not a literal member, and a class without its closing bracket
    // fails. Ranges use unsigned bytes, which lets 0xE9 fall between 0xE0 and 0xEF.
    const WildcardCase cases[] = {
        {"b", "[a-c]", TX_WILD_TEXT, 1},       {"b", "[^a-c]", TX_WILD_TEXT, 0},
        {"d", "[^a-c]", TX_WILD_TEXT, 1},      {"d", "[a-c]", TX_WILD_TEXT, 0},
        {"x", "[xyz]", TX_WILD_TEXT, 1},       {"w", "[xyz]", TX_WILD_TEXT, 0},
        {"", "[a-c]", TX_WILD_TEXT, 0},        {"", "[^a]", TX_WILD_TEXT, 0},
        {"a", "[]", TX_WILD_TEXT, 0},          {"a", "[^]", TX_WILD_TEXT, 1},
        {"/", "[^]", TX_WILD_PATH, 0},         {"/", "[^a]", TX_WILD_PATH, 0},
        {"/", "[^a]", TX_WILD_TEXT, 1},        {"/", "[/]", TX_WILD_PATH, 1},
        {"a", "[-a]", TX_WILD_TEXT, 0},        {"-", "[-a]", TX_WILD_TEXT, 0},
        {"a", "[a", TX_WILD_TEXT, 0},          {"a", "[^b", TX_WILD_TEXT, 0},
        {"ab", "[a-b][a-b]", TX_WILD_TEXT, 1}, {"c", "[a-bc]", TX_WILD_TEXT, 1},
        {"B", "[a-c]", TX_WILD_TEXT, 0},       {"\xe9", "[\xe0-\xef]", TX_WILD_TEXT, 1},
        {"a1", "a[0-9]", TX_WILD_PATH, 1},     {"a1/", "a[0-9]", TX_WILD_PATH, 1},
    };
    run(cases, std::size(cases), tx__wildmat);
}

TEST(Wildmat, CaseInsensitive)
{
    // Case is ignored in ranges too, whichever side has the capitals. For a negated class this
    // means that "B" is still excluded by [^a-c].
    const WildcardCase cases[] = {
        {"ABC.def", "a*.DEF", TX_WILD_TEXT, 1}, {"abc", "ABC", TX_WILD_TEXT, 1},
        {"B", "[a-c]", TX_WILD_TEXT, 1},        {"b", "[A-C]", TX_WILD_TEXT, 1},
        {"D", "[^a-c]", TX_WILD_TEXT, 1},       {"B", "[^a-c]", TX_WILD_TEXT, 0},
        {"X", "[xyz]", TX_WILD_TEXT, 1},        {"A/B", "a/*", TX_WILD_PATH, 1},
        {"A/B/C", "a/*", TX_WILD_PATH, 0},
    };
    run(cases, std::size(cases), tx__wildmat_case_ins);
    // The same pair matched in the table above, so the difference comes from the matcher alone.
    EXPECT_EQ(tx__wildmat("ABC.def", "a*.DEF", TX_WILD_TEXT), 0);
}

/* Many stars against a long text that fails only at its very end: a matcher
 * that retries every star at every position never finishes these. */
TEST(Wildmat, ManyStarsOnALongTextFinish)
{
    // 400 times "a" satisfies each "*a" in very many ways, yet the final "b" is missing.
    const std::string as(400, 'a');
    const std::string path = as + "/" + as;
    const char *stars = "*a*a*a*a*a*a*a*a*b";
    for (int mode : {TX_WILD_TEXT, TX_WILD_PATH}) {
        SCOPED_TRACE(mode);
        EXPECT_EQ(tx__wildmat(as.c_str(), stars, mode), 0);
        EXPECT_EQ(tx__wildmat_case_ins(as.c_str(), "*A*A*A*A*A*A*A*A*B", mode), 0);
        // A match near the end must still be found: "?" and "a" take the last two characters.
        EXPECT_EQ(tx__wildmat(as.c_str(), "*a*a*a*a*a*a*a*a*?a", mode), 1);
        EXPECT_EQ(tx__wildmat(as.c_str(), "*a*a*a*a*a*a*a*a*[b-z]", mode), 0);
        EXPECT_EQ(tx__wildmat((as + "b").c_str(), stars, mode), 1);
    }
    /* Across a "/": stars stop at it in path mode, not in text mode. */
    EXPECT_EQ(tx__wildmat(path.c_str(), "*a*a*a*a*/*a*a*a*b", TX_WILD_PATH), 0);
    EXPECT_EQ(tx__wildmat(path.c_str(), "*a*a*a*a*a*a*a*a*b", TX_WILD_TEXT), 0);
    // The written "/" lets the stars on either side work within their own half. The next pattern
    // lacks it, so no star can get past the slash and the match fails.
    EXPECT_EQ(tx__wildmat(path.c_str(), "*a*a*a*a*/*a*a*a*a", TX_WILD_PATH), 1);
    EXPECT_EQ(tx__wildmat(path.c_str(), "*a*a*a*a*a*a*a*a*a", TX_WILD_PATH), 0);
}

/* Path mode with stars separated by classes that take a "/": the stars stop
 * at every "/" and the classes step over it, so a failure reaches neither the
 * end of the text nor a "/" that would cut the search short. */
TEST(Wildmat, StarsBetweenSlashClassesFinish)
{
    std::string text, stars, upper;
    // The text is 30 groups of ten "a" and a "/", 330 characters in all.
    for (int i = 0; i < 30; i++)
        text += "aaaaaaaaaa/";
    for (int i = 0; i < 25; i++) {
        // Each step is a star that stops at "/" followed by a class that can take either an "a" or
        // the "/".
        stars += "*[/a]";
        upper += "*[/A]";
    }
    EXPECT_EQ(tx__wildmat(text.c_str(), (stars + "b").c_str(), TX_WILD_PATH), 0);
    EXPECT_EQ(tx__wildmat_case_ins(text.c_str(), (upper + "B").c_str(), TX_WILD_PATH), 0);
    /* 25 classes step over at most 25 of the slashes before the "b". */
    EXPECT_EQ(tx__wildmat((text + "b").c_str(), (stars + "b").c_str(), TX_WILD_PATH), 0);
    // Twenty groups of 11 characters hold 20 slashes. Twenty of the 25 classes take those, the
    // other five take an "a" each, and the last slash stands right before the "b", so the match
    // succeeds.
    EXPECT_EQ(
        tx__wildmat((text.substr(0, 20 * 11) + "b").c_str(), (stars + "b").c_str(), TX_WILD_PATH),
        1);
}

} // namespace
