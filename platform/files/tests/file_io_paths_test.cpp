#include "platform/files/file_io.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>
#include <string>

namespace
{

struct AppendCase {
    int syntax;
    const char *path;
    const char *leaf;
    const char *expect;
};

TEST(FilePaths, AppendLeafPerSyntax)
{
    const AppendCase cases[] = {
        {3, "C:", "x", "C:x"},  {3, "dir", "x", "dir/x"},       {3, "a\\b", "x", "a\\b\\x"},
        {3, "a/", "x", "a/x"},  {3, "a/b\\c", "x", "a/b\\c/x"}, {3, "", "x", "x"},
        {1, "C:", "x", "C:/x"}, {1, "a\\b", "x", "a\\b/x"},     {1, "/tmp", "x", "/tmp/x"},
        {1, "/", "x", "/x"},    {2, "//h", "x", "//h/x"},       {2, "a\\", "x", "a\\/x"},
        {3, "a", "", "a"},
    };
    for (const AppendCase &c : cases) {
        char buf[64];
        std::strcpy(buf, c.path);
        int err = -1;
        EXPECT_EQ(fs__append_leaf_com(buf, sizeof buf, c.leaf, c.syntax, &err), 1) << c.path;
        EXPECT_EQ(err, 0);
        EXPECT_STREQ(buf, c.expect) << "syntax " << c.syntax << " path " << c.path;
    }
    char buf[8] = "C:";
    int err = -1;
    EXPECT_EQ(fs__append_leaf(buf, sizeof buf, "x", &err), 1);
    EXPECT_STREQ(buf, "C:x");
    EXPECT_EQ(fs__append_leaf_com(nullptr, 8, "x", 1, &err), 1);
    EXPECT_EQ(fs__append_leaf_com(buf, sizeof buf, nullptr, 1, &err), 1);
    EXPECT_STREQ(buf, "C:x");
}

TEST(FilePaths, AppendLeafOneByteShortLeavesBufferAlone)
{
    for (int syntax = 1; syntax <= 3; syntax++) {
        /* "ab" + "/" + "cd" + terminator needs 6 bytes. */
        char buf[16];
        std::memset(buf, '#', sizeof buf);
        std::strcpy(buf, "ab");
        char before[16];
        std::memcpy(before, buf, sizeof buf);
        int err = 0;
        EXPECT_EQ(fs__append_leaf_com(buf, 5, "cd", syntax, &err), 0);
        EXPECT_EQ(err, FS_ERR_PATH_TOO_LONG);
        EXPECT_EQ(std::memcmp(buf, before, sizeof buf), 0) << "syntax " << syntax;
        EXPECT_EQ(fs__append_leaf_com(buf, 6, "cd", syntax, &err), 1);
        EXPECT_STREQ(buf, syntax == 3 ? "ab/cd" : "ab/cd");
    }
    char buf[8] = "C:";
    int err = 0;
    EXPECT_EQ(fs__append_leaf(buf, 3, "x", &err), 0);
    EXPECT_EQ(err, FS_ERR_PATH_TOO_LONG);
    EXPECT_STREQ(buf, "C:");
}

TEST(FilePaths, BadSyntaxIsRefused)
{
    for (int syntax : {0, 4}) {
        char buf[16] = "a/b";
        int err = 0;
        EXPECT_EQ(fs__append_leaf_com(buf, sizeof buf, "c", syntax, &err), 0);
        EXPECT_EQ(err, FS_ERR_BAD_NAMETYPE);
        EXPECT_STREQ(buf, "a/b");

        int dir_length = -1;
        char leaf[16] = "junk";
        EXPECT_EQ(fs__strip_leaf_com("a/b", &dir_length, leaf, sizeof leaf, syntax, &err), 1);
        EXPECT_EQ(dir_length, 3);
        EXPECT_STREQ(leaf, "");

        char path[16] = "a//b/";
        EXPECT_STREQ(fs__trim_com(path, syntax), "a//b/");
        EXPECT_EQ(fs__root_name_eq_com("/a", "/a/b", syntax), 0);
        unsigned short len = 9;
        EXPECT_STREQ(fs__next_leaf_com("a/b", &len, syntax), "");
        EXPECT_EQ(len, 0);
    }
    EXPECT_EQ(fs__abs_path("/tmp", 4), 0);
}

TEST(FilePaths, AbsolutePaths)
{
    struct {
        const char *path;
        int syntax;
        int expect;
    } cases[] = {
        {"/tmp", 3, 0},    {"C:", 3, 0},   {"C:\\x", 3, 1}, {"C:/x", 3, 1},  {"\\\\host", 3, 1},
        {"/\\host", 3, 1}, {"/tmp", 0, 1}, {"C:\\x", 0, 1}, {"tmp", 0, 0},   {"/tmp", 1, 1},
        {"tmp", 1, 0},     {"//h", 2, 1},  {"C:\\x", 1, 0}, {nullptr, 1, 0},
    };
    for (const auto &c : cases)
        EXPECT_EQ(fs__abs_path(c.path, c.syntax), c.expect)
            << (c.path ? c.path : "null") << " syntax " << c.syntax;
}

struct StripCase {
    int syntax;
    const char *path;
    const char *leaf;
    int dir_length;
};

TEST(FilePaths, StripLeafPerSyntax)
{
    const StripCase cases[] = {
        {3, "a/b/", "b", 1},       {3, "/b", "b", 1},   {3, "C:\\b", "b", 3},
        {3, "b", "b", 0},          {3, "/", "\\", 0},   {3, "C:", "C:", 0},
        {3, "C:\\", "C:\\", 0},    {3, "C:b", "b", 2},  {3, "a\\b\\c", "c", 3},
        {3, "C:\\a\\\\b", "b", 4}, {1, "a/b/", "b", 1}, {1, "/", "/", 0},
        {1, "C:\\b", "C:\\b", 0},  {1, "/x/y", "y", 2}, {1, "//b", "b", 1},
        {2, "//b", "b", 2},        {2, "//", "//", 0},  {2, "/", "/", 0},
        {2, "/a/b", "b", 2},
    };
    for (const StripCase &c : cases) {
        int dir_length = -1, err = -1;
        char leaf[16];
        EXPECT_EQ(fs__strip_leaf_com(c.path, &dir_length, leaf, sizeof leaf, c.syntax, &err), 1)
            << c.path;
        EXPECT_EQ(err, 0);
        EXPECT_STREQ(leaf, c.leaf) << "syntax " << c.syntax << " path " << c.path;
        EXPECT_EQ(dir_length, c.dir_length) << "syntax " << c.syntax << " path " << c.path;
    }
    int dir_length = -1, err = -1;
    char leaf[16];
    EXPECT_EQ(fs__strip_leaf("C:\\b", &dir_length, leaf, sizeof leaf, &err), 1);
    EXPECT_STREQ(leaf, "b");
    EXPECT_EQ(dir_length, 3);
    EXPECT_EQ(fs__strip_leaf("/", &dir_length, leaf, sizeof leaf, &err), 1);
    EXPECT_STREQ(leaf, "\\");
}

TEST(FilePaths, StripLeafTooLongForItsBuffer)
{
    int dir_length = -1, err = 0;
    char leaf[4] = "zz";
    EXPECT_EQ(fs__strip_leaf_com("/dir/leaf", &dir_length, leaf, sizeof leaf, 1, &err), 0);
    EXPECT_EQ(err, FS_ERR_LEAF_TOO_LONG);
    EXPECT_EQ(dir_length, 4);
    EXPECT_STREQ(leaf, "zz");
    /* The root as leaf always wants three bytes. */
    char small[2];
    EXPECT_EQ(fs__strip_leaf_com("/", &dir_length, small, sizeof small, 1, &err), 0);
    EXPECT_EQ(err, FS_ERR_LEAF_TOO_LONG);
}

struct TrimCase {
    int syntax;
    const char *path;
    const char *expect;
};

TEST(FilePaths, TrimPerSyntax)
{
    const TrimCase cases[] = {
        {3, "C:\\dir//sub\\", "C:\\dir\\sub"},
        {3, "////", "//"},
        {3, "C:\\", "C:\\"},
        {3, "C:\\a/b", "C:\\a\\b"},
        {3, "C:\\\\", "C:\\"},
        {3, "\\\\h\\\\x\\", "\\\\h\\x"},
        {3, "dir", "dir"},
        {3, "", ""},
        {3, "a/", "a"},
        {1, "////", "/"},
        {1, "/a//b/", "/a/b"},
        {1, "a\\\\b", "a\\\\b"},
        {1, "//a", "/a"},
        {2, "////", "//"},
        {2, "//h//x/", "//h/x"},
        {2, "/a//b", "/a/b"},
        {1, "/", "/"},
        {2, "/", "/"},
        {3, "/", "/"},
        {3, "\\", "\\"},
    };
    for (const TrimCase &c : cases) {
        /* Exactly as large as the path: cleaning never writes past it. */
        std::vector<char> buf(c.path, c.path + std::strlen(c.path) + 1);
        EXPECT_STREQ(fs__trim_com(buf.data(), c.syntax), c.expect)
            << "syntax " << c.syntax << " path " << c.path;
    }
    char buf[32] = "C:\\dir//sub\\";
    EXPECT_STREQ(fs__trim(buf), "C:\\dir\\sub");
    EXPECT_EQ(fs__trim(nullptr), nullptr);
}

TEST(FilePaths, RootNameEquality)
{
    struct {
        int syntax;
        const char *root;
        const char *path;
        int expect;
    } cases[] = {
        {1, "/a", "/ab", 0},       {1, "/a", "/a/b", 1},       {1, "/a/", "/a//b", 0},
        {1, "/a/", "/a/b", 1},     {1, "/a", "/a", 1},         {1, "/A", "/a/b", 0},
        {1, "", "/x", 1},          {1, nullptr, "/x", 1},      {1, "/a", "", 0},
        {1, "/a", nullptr, 0},     {3, "C:", "C:x", 1},        {3, "C:\\a", "C:\\a\\b", 1},
        {3, "C:\\a", "C:\\ab", 0}, {3, "C:\\a", "C:\\a/b", 1}, {1, "C:", "C:x", 0},
        {2, "//h", "//h/x", 1},
    };
    for (const auto &c : cases)
        EXPECT_EQ(fs__root_name_eq_com(c.root, c.path, c.syntax), c.expect)
            << "syntax " << c.syntax << " root " << (c.root ? c.root : "null") << " path "
            << (c.path ? c.path : "null");
}

TEST(FilePaths, NextLeaf)
{
    struct {
        int syntax;
        const char *path;
        int length;
        const char *rest;
    } cases[] = {
        {3, "C:\\dir\\x", 3, "dir\\x"},
        {3, "C:dir\\x", 5, "x"},
        {1, "a//b", 1, "b"},
        {1, "/a", 1, "a"},
        {2, "//h/x", 2, "h/x"},
        {1, "//h/x", 1, "h/x"},
        {1, "abc", 3, ""},
        {1, "", 0, ""},
    };
    for (const auto &c : cases) {
        unsigned short len = 99;
        EXPECT_STREQ(fs__next_leaf_com(c.path, &len, c.syntax), c.rest) << c.path;
        EXPECT_EQ(len, c.length) << c.path;
    }
}

} // namespace
