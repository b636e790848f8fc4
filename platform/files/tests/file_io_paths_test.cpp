/*
 * Checks the routines that join, split, clean, compare and step through path strings under the
 * slash, network and drive syntaxes. Tables of inputs and expected results are run row by row
 * through the call that takes a syntax. The append, strip and trim tests also call the shorter
 * form without one and expect drive results from it. Other tests pin what a refused syntax or a
 * buffer one byte short leaves behind. The tests share no state and work on local buffers, so
 * their order does not matter.
 */
#include "platform/files/file_io.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>
#include <string>

namespace
{

/* The path syntaxes, short enough for the tables of cases. */
constexpr int any = FS_SYNTAX_ANY, slash = FS_SYNTAX_SLASH, network = FS_SYNTAX_NETWORK,
              drive = FS_SYNTAX_DRIVE;

// The path is what the buffer holds at the start, and expect is the whole buffer after the leaf is
// joined on.
struct AppendCase {
    int syntax;
    const char *path;
    const char *leaf;
    const char *expect;
};

// In drive syntax the added separator is the first one found in the path: "a/b\\c" gets a slash
// though its last separator is a backslash, and "dir", having none, gets a slash too. Nothing is
// added after a bare "C:" or an existing separator. In slash and network syntax the backslash and
// the colon are ordinary characters, so "a\\" becomes "a\\/x". An empty leaf adds no separator
// either.
TEST(FilePaths, AppendLeafPerSyntax)
{
    const AppendCase cases[] = {
        {drive, "C:", "x", "C:x"},
        {drive, "dir", "x", "dir/x"},
        {drive, "a\\b", "x", "a\\b\\x"},
        {drive, "a/", "x", "a/x"},
        {drive, "a/b\\c", "x", "a/b\\c/x"},
        {drive, "", "x", "x"},
        {slash, "C:", "x", "C:/x"},
        {slash, "a\\b", "x", "a\\b/x"},
        {slash, "/tmp", "x", "/tmp/x"},
        {slash, "/", "x", "/x"},
        {network, "//h", "x", "//h/x"},
        {network, "a\\", "x", "a\\/x"},
        {drive, "a", "", "a"},
    };
    for (const AppendCase &c : cases) {
        // The copy is unchecked, so a new row must fit here together with its leaf, a separator
        // and the terminator.
        char buf[64];
        std::strcpy(buf, c.path);
        // Starting at -1 makes the check for 0 prove that a successful call writes the code.
        int err = -1;
        EXPECT_EQ(fs__append_leaf_com(buf, sizeof buf, c.leaf, c.syntax, &err), 1) << c.path;
        EXPECT_EQ(err, 0);
        EXPECT_STREQ(buf, c.expect) << "syntax " << c.syntax << " path " << c.path;
    }
    char buf[8] = "C:";
    int err = -1;
    // The drive result "C:x" tells the default apart from slash syntax, which would give "C:/x".
    EXPECT_EQ(fs__append_leaf(buf, sizeof buf, "x", &err), 1);
    EXPECT_STREQ(buf, "C:x");
    // A null buffer or a null leaf is a success that does nothing, so the text from the call
    // before must survive.
    EXPECT_EQ(fs__append_leaf_com(nullptr, 8, "x", slash, &err), 1);
    EXPECT_EQ(fs__append_leaf_com(buf, sizeof buf, nullptr, slash, &err), 1);
    EXPECT_STREQ(buf, "C:x");
}

TEST(FilePaths, AppendLeafOneByteShortLeavesBufferAlone)
{
    for (int syntax : {slash, network, drive}) {
        /* "ab" + "/" + "cd" + terminator needs 6 bytes. */
        char buf[16];
        // The filler makes the comparison of all 16 bytes notice a stray write behind the
        // terminator too, where a string comparison would stop looking.
        std::memset(buf, '#', sizeof buf);
        std::strcpy(buf, "ab");
        char before[16];
        std::memcpy(before, buf, sizeof buf);
        int err = 0;
        EXPECT_EQ(fs__append_leaf_com(buf, 5, "cd", syntax, &err), 0);
        EXPECT_EQ(err, FS_ERR_PATH_TOO_LONG);
        EXPECT_EQ(std::memcmp(buf, before, sizeof buf), 0) << "syntax " << syntax;
        // The same buffer is used again, which works only if the refused call left "ab" in it.
        EXPECT_EQ(fs__append_leaf_com(buf, 6, "cd", syntax, &err), 1);
        EXPECT_STREQ(buf, "ab/cd");
    }
    char buf[8] = "C:";
    int err = 0;
    // No separator is added after the colon, so "C:", "x" and the terminator need 4 bytes and 3 is
    // one short.
    EXPECT_EQ(fs__append_leaf(buf, 3, "x", &err), 0);
    EXPECT_EQ(err, FS_ERR_PATH_TOO_LONG);
    EXPECT_STREQ(buf, "C:");
}

// FS_SYNTAX_ANY is a valid choice for fs__abs_path but not here, where it is treated like a value
// past the last syntax. Only the append call fails with an error; the others fall back to a
// neutral answer.
TEST(FilePaths, BadSyntaxIsRefused)
{
    for (int syntax : {any, drive + 1}) {
        char buf[16] = "a/b";
        int err = 0;
        EXPECT_EQ(fs__append_leaf_com(buf, sizeof buf, "c", syntax, &err), 0);
        EXPECT_EQ(err, FS_ERR_BAD_NAMETYPE);
        EXPECT_STREQ(buf, "a/b");

        int dir_length = -1;
        char leaf[16] = "junk";
        // This call still returns 1: all three characters count as directory and the leaf becomes
        // empty. The "junk" shows that the leaf is really overwritten.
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
    // The same path is absolute in slash syntax, so the 0 comes from the unknown syntax.
    EXPECT_EQ(fs__abs_path("/tmp", drive + 1), 0);
}

// Drive syntax wants a drive with a separator after it, or two leading separators in any mix, so
// "/tmp" and "C:" are both relative. FS_SYNTAX_ANY accepts "/tmp" as well as "C:\\x". A null path
// is not absolute.
TEST(FilePaths, AbsolutePaths)
{
    struct {
        const char *path;
        int syntax;
        int expect;
    } cases[] = {
        {"/tmp", drive, 0},     {"C:", drive, 0},      {"C:\\x", drive, 1}, {"C:/x", drive, 1},
        {"\\\\host", drive, 1}, {"/\\host", drive, 1}, {"/tmp", any, 1},    {"C:\\x", any, 1},
        {"tmp", any, 0},        {"/tmp", slash, 1},    {"tmp", slash, 0},   {"//h", network, 1},
        {"C:\\x", slash, 0},    {nullptr, slash, 0},
    };
    for (const auto &c : cases)
        EXPECT_EQ(fs__abs_path(c.path, c.syntax), c.expect)
            << (c.path ? c.path : "null") << " syntax " << c.syntax;
}

// The last field counts the leading characters of path that form its directory part.
struct StripCase {
    int syntax;
    const char *path;
    const char *leaf;
    int dir_length;
};

// Trailing separators are dropped before the split, so "a/b/" gives "b". The directory length
// leaves out the separators before the leaf unless they belong to a root: "a\\b\\c" gives 3, and
// "C:\\b" also gives 3 because the root's backslash is kept. A path that is only a root becomes
// its own leaf with length 0, and drive syntax hands "/" back as a backslash.
TEST(FilePaths, StripLeafPerSyntax)
{
    const StripCase cases[] = {
        {drive, "a/b/", "b", 1},       {drive, "/b", "b", 1},    {drive, "C:\\b", "b", 3},
        {drive, "b", "b", 0},          {drive, "/", "\\", 0},    {drive, "C:", "C:", 0},
        {drive, "C:\\", "C:\\", 0},    {drive, "C:b", "b", 2},   {drive, "a\\b\\c", "c", 3},
        {drive, "C:\\a\\\\b", "b", 4}, {slash, "a/b/", "b", 1},  {slash, "/", "/", 0},
        {slash, "C:\\b", "C:\\b", 0},  {slash, "/x/y", "y", 2},  {slash, "//b", "b", 1},
        {network, "//b", "b", 2},      {network, "//", "//", 0}, {network, "/", "/", 0},
        {network, "/a/b", "b", 2},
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
    // The word "leaf" needs 5 bytes with its terminator and has 4. The directory length is still
    // set, to the 4 characters of "/dir", while the leaf buffer keeps its old text.
    EXPECT_EQ(fs__strip_leaf_com("/dir/leaf", &dir_length, leaf, sizeof leaf, slash, &err), 0);
    EXPECT_EQ(err, FS_ERR_LEAF_TOO_LONG);
    EXPECT_EQ(dir_length, 4);
    EXPECT_STREQ(leaf, "zz");
    /* The root as leaf always wants three bytes. */
    char small[2];
    // Two bytes would hold "/" and its terminator, yet the call must refuse.
    EXPECT_EQ(fs__strip_leaf_com("/", &dir_length, small, sizeof small, slash, &err), 0);
    EXPECT_EQ(err, FS_ERR_LEAF_TOO_LONG);
}

struct TrimCase {
    int syntax;
    const char *path;
    const char *expect;
};

// Runs of separators shrink to one and trailing ones go, except where they form the root. Drive
// syntax also turns slashes into backslashes. A leading pair survives in drive and network syntax
// but not in slash syntax, so "////" gives "//" in network and "/" in slash.
TEST(FilePaths, TrimPerSyntax)
{
    const TrimCase cases[] = {
        {drive, "C:\\dir//sub\\", "C:\\dir\\sub"},
        {drive, "////", "//"},
        {drive, "C:\\", "C:\\"},
        {drive, "C:\\a/b", "C:\\a\\b"},
        {drive, "C:\\\\", "C:\\"},
        {drive, "\\\\h\\\\x\\", "\\\\h\\x"},
        {drive, "dir", "dir"},
        {drive, "", ""},
        {drive, "a/", "a"},
        {slash, "////", "/"},
        {slash, "/a//b/", "/a/b"},
        {slash, "a\\\\b", "a\\\\b"},
        {slash, "//a", "/a"},
        {network, "////", "//"},
        {network, "//h//x/", "//h/x"},
        {network, "/a//b", "/a/b"},
        {slash, "/", "/"},
        {network, "/", "/"},
        {drive, "/", "/"},
        {drive, "\\", "\\"},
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

// A root matches only at the end of a component, so "/a" covers "/a/b" but not "/ab". Separators
// are not collapsed first, which is why "/a/" fails against "/a//b". An empty or null root
// matches, while an empty or null path does not match a real root. A drive colon ends a component
// only in drive syntax.
TEST(FilePaths, RootNameEquality)
{
    struct {
        int syntax;
        const char *root;
        const char *path;
        int expect;
    } cases[] = {
        {slash, "/a", "/ab", 0},       {slash, "/a", "/a/b", 1},
        {slash, "/a/", "/a//b", 0},    {slash, "/a/", "/a/b", 1},
        {slash, "/a", "/a", 1},        {slash, "/A", "/a/b", 0},
        {slash, "", "/x", 1},          {slash, nullptr, "/x", 1},
        {slash, "/a", "", 0},          {slash, "/a", nullptr, 0},
        {drive, "C:", "C:x", 1},       {drive, "C:\\a", "C:\\a\\b", 1},
        {drive, "C:\\a", "C:\\ab", 0}, {drive, "C:\\a", "C:\\a/b", 1},
        {slash, "C:", "C:x", 0},       {network, "//h", "//h/x", 1},
    };
    for (const auto &c : cases)
        EXPECT_EQ(fs__root_name_eq_com(c.root, c.path, c.syntax), c.expect)
            << "syntax " << c.syntax << " root " << (c.root ? c.root : "null") << " path "
            << (c.path ? c.path : "null");
}

// The length covers the first component and the result points behind the separators after it. A
// root is a component of its own: "C:\\dir\\x" gives 3, but "C:dir\\x" gives 5 because no
// separator follows the colon. In "//h/x" the length is 2 for network and 1 for slash, with the
// same rest.
TEST(FilePaths, NextLeaf)
{
    struct {
        int syntax;
        const char *path;
        int length;
        const char *rest;
    } cases[] = {
        {drive, "C:\\dir\\x", 3, "dir\\x"},
        {drive, "C:dir\\x", 5, "x"},
        {slash, "a//b", 1, "b"},
        {slash, "/a", 1, "a"},
        {network, "//h/x", 2, "h/x"},
        {slash, "//h/x", 1, "h/x"},
        {slash, "abc", 3, ""},
        {slash, "", 0, ""},
    };
    for (const auto &c : cases) {
        unsigned short len = 99;
        EXPECT_STREQ(fs__next_leaf_com(c.path, &len, c.syntax), c.rest) << c.path;
        EXPECT_EQ(len, c.length) << c.path;
    }
}

} // namespace
