#include "platform/text/text.h"

#include <gtest/gtest.h>

#include <string>

namespace
{

struct Case {
    const char *text, *pattern;
    int mode;
    int want;
};

void run(const Case *cases, size_t n, int (*match)(const char *, const char *, int))
{
    for (size_t i = 0; i < n; i++) {
        const Case &c = cases[i];
        SCOPED_TRACE(std::string("text [") + c.text + "] pattern [" + c.pattern + "] mode " +
                     std::to_string(c.mode));
        EXPECT_EQ(match(c.text, c.pattern, c.mode), c.want);
    }
}

TEST(Wildmat, StarsAndSlashes)
{
    const Case cases[] = {
        {"a/b", "*", 2, 0},         {"a/b", "*/*", 2, 1},     {"a/b", "*", 1, 1},
        {"abc/", "abc", 2, 1},      {"abc/", "abc", 1, 1},    {"abc//", "abc", 2, 0},
        {"abc/d", "abc", 2, 0},     {"", "*", 1, 1},          {"", "*", 2, 1},
        {"x.c", "*.c", 1, 1},       {"dir/x.c", "*.c", 1, 1}, {"dir/x.c", "*.c", 2, 0},
        {"dir/x.c", "*/*.c", 2, 1}, {"a/b/c", "a/*/c", 2, 1}, {"a/b/x/c", "a/*/c", 2, 0},
        {"a/b/x/c", "a/*/c", 1, 1}, {"aXbYc", "a*b*c", 1, 1}, {"aXbY", "a*b*c", 1, 0},
        {"abc", "a*", 2, 1},        {"ab/", "a*", 2, 1},      {"abc", "*c", 2, 1},
        {"abc", "a**c", 1, 1},      {"a", "a*", 1, 1},        {"abcabd", "*abd", 1, 1},
    };
    run(cases, std::size(cases), tx__wildmat);
}

TEST(Wildmat, QuestionMarksAndLiterals)
{
    const Case cases[] = {
        {"a", "?", 1, 1},    {"", "?", 1, 0},      {"/", "?", 2, 0},     {"/", "?", 1, 1},
        {"ab", "?", 1, 0},   {"abc", "a?c", 2, 1}, {"abc", "abc", 1, 1}, {"abc", "abd", 1, 0},
        {"ab", "abc", 1, 0}, {"*", "\\*", 1, 1},   {"a", "\\*", 1, 0},   {"?", "\\?", 1, 1},
        {"x", "\\?", 1, 0},  {"\\", "\\", 1, 1},   {"ABC", "abc", 1, 0}, {"[", "\\[", 1, 1},
    };
    run(cases, std::size(cases), tx__wildmat);
}

TEST(Wildmat, Classes)
{
    const Case cases[] = {
        {"b", "[a-c]", 1, 1},       {"b", "[^a-c]", 1, 0},
        {"d", "[^a-c]", 1, 1},      {"d", "[a-c]", 1, 0},
        {"x", "[xyz]", 1, 1},       {"w", "[xyz]", 1, 0},
        {"", "[a-c]", 1, 0},        {"", "[^a]", 1, 0},
        {"a", "[]", 1, 0},          {"a", "[^]", 1, 1},
        {"/", "[^]", 2, 0},         {"/", "[^a]", 2, 0},
        {"/", "[^a]", 1, 1},        {"/", "[/]", 2, 1},
        {"a", "[-a]", 1, 0},        {"-", "[-a]", 1, 0},
        {"a", "[a", 1, 0},          {"a", "[^b", 1, 0},
        {"ab", "[a-b][a-b]", 1, 1}, {"c", "[a-bc]", 1, 1},
        {"B", "[a-c]", 1, 0},       {"\xe9", "[\xe0-\xef]", 1, 1},
        {"a1", "a[0-9]", 2, 1},     {"a1/", "a[0-9]", 2, 1},
    };
    run(cases, std::size(cases), tx__wildmat);
}

TEST(Wildmat, CaseInsensitive)
{
    const Case cases[] = {
        {"ABC.def", "a*.DEF", 1, 1}, {"abc", "ABC", 1, 1},  {"B", "[a-c]", 1, 1},
        {"b", "[A-C]", 1, 1},        {"D", "[^a-c]", 1, 1}, {"B", "[^a-c]", 1, 0},
        {"X", "[xyz]", 1, 1},        {"A/B", "a/*", 2, 1},  {"A/B/C", "a/*", 2, 0},
    };
    run(cases, std::size(cases), tx__wildmat_case_ins);
    EXPECT_EQ(tx__wildmat("ABC.def", "a*.DEF", 1), 0);
}

/* Many stars against a long text that fails only at its very end: a matcher
 * that retries every star at every position never finishes these. */
TEST(Wildmat, ManyStarsOnALongTextFinish)
{
    const std::string as(400, 'a');
    const std::string path = as + "/" + as;
    const char *stars = "*a*a*a*a*a*a*a*a*b";
    for (int mode : {1, 2}) {
        SCOPED_TRACE(mode);
        EXPECT_EQ(tx__wildmat(as.c_str(), stars, mode), 0);
        EXPECT_EQ(tx__wildmat_case_ins(as.c_str(), "*A*A*A*A*A*A*A*A*B", mode), 0);
        EXPECT_EQ(tx__wildmat(as.c_str(), "*a*a*a*a*a*a*a*a*?a", mode), 1);
        EXPECT_EQ(tx__wildmat(as.c_str(), "*a*a*a*a*a*a*a*a*[b-z]", mode), 0);
        EXPECT_EQ(tx__wildmat((as + "b").c_str(), stars, mode), 1);
    }
    /* Across a "/": stars stop at it in path mode, not in text mode. */
    EXPECT_EQ(tx__wildmat(path.c_str(), "*a*a*a*a*/*a*a*a*b", 2), 0);
    EXPECT_EQ(tx__wildmat(path.c_str(), "*a*a*a*a*a*a*a*a*b", 1), 0);
    EXPECT_EQ(tx__wildmat(path.c_str(), "*a*a*a*a*/*a*a*a*a", 2), 1);
    EXPECT_EQ(tx__wildmat(path.c_str(), "*a*a*a*a*a*a*a*a*a", 2), 0);
}

/* Path mode with stars separated by classes that take a "/": the stars stop
 * at every "/" and the classes step over it, so a failure reaches neither the
 * end of the text nor a "/" that would cut the search short. */
TEST(Wildmat, StarsBetweenSlashClassesFinish)
{
    std::string text, stars, upper;
    for (int i = 0; i < 30; i++)
        text += "aaaaaaaaaa/";
    for (int i = 0; i < 25; i++) {
        stars += "*[/a]";
        upper += "*[/A]";
    }
    EXPECT_EQ(tx__wildmat(text.c_str(), (stars + "b").c_str(), 2), 0);
    EXPECT_EQ(tx__wildmat_case_ins(text.c_str(), (upper + "B").c_str(), 2), 0);
    /* 25 classes step over at most 25 of the slashes before the "b". */
    EXPECT_EQ(tx__wildmat((text + "b").c_str(), (stars + "b").c_str(), 2), 0);
    EXPECT_EQ(tx__wildmat((text.substr(0, 20 * 11) + "b").c_str(), (stars + "b").c_str(), 2), 1);
}

} // namespace
