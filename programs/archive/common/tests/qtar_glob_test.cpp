// The wildcard expander over a real directory tree.
#include <gtest/gtest.h>

#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "programs/archive/common/qtar_glob.h"
#include "testsupport/scratch_dir.h"

namespace
{

// Runs the expander over a scratch directory that is filled afresh for each test. The tree holds
// names that differ in case, a hidden file, a name with a real star and one with two-byte letters,
// so each rule has a name that must match and one that must not. The expand helper returns the
// matches without the directory prefix and frees the result.
class Glob : public ::testing::Test
{
  protected:
    kd_test::ScratchDir dir;

    void SetUp() override
    {
        ASSERT_EQ(mkdir((dir / "sub").c_str(), 0700), 0);
        ASSERT_EQ(mkdir((dir / "Sub2").c_str(), 0700), 0);
        for (const char *f : {"alpha", "Beta", "gamma", ".hidden", "a*b", "sub/x1", "sub/x2",
                              "Sub2/x3", "\xc3\xa9t\xc3\xa9", "m1", "m5", "m9"})
            kd_test::write_file(dir / f, "");
    }

    std::vector<std::string> expand(const std::string &pattern, int flags)
    {
        glob_result g{};
        EXPECT_EQ(glob_expand(pattern.c_str(), flags, nullptr, &g), 0) << pattern;
        std::vector<std::string> out;
        // The extra 1 skips the separator behind the scratch directory.
        for (int i = 0; i < g.count; ++i)
            out.push_back(std::string(g.pathv[g.offs + i]).substr(dir.path().size() + 1));
        glob_free(&g);
        return out;
    }
};

using List = std::vector<std::string>;

TEST_F(Glob, MatchingRules)
{
    const int icase = GLOB_X_IGNORECASE | GLOB_X_QUOTE;
    // The expected lists are in byte order: "Beta" comes before "a*b", and the name that begins
    // with byte 0xC3 is last.
    const struct {
        const char *pattern;
        int flags;
        List found;
    } cases[] = {
        {"*",
         GLOB_X_QUOTE,
         {"Beta", "Sub2", "a*b", "alpha", "gamma", "m1", "m5", "m9", "sub", "\xc3\xa9t\xc3\xa9"}},
        {"BETA*", icase, {"Beta"}},
        {"BETA*", GLOB_X_QUOTE, {}},
        {".*", GLOB_X_QUOTE, {".", "..", ".hidden"}},
        {"m[!1-5]", GLOB_X_QUOTE, {"m9"}},
        {"m[1-5]", GLOB_X_QUOTE, {"m1", "m5"}},
        {"[ab]*", icase, {"Beta", "a*b", "alpha"}},
        {"a\\*b", GLOB_X_QUOTE, {"a*b"}},
        {"a\\*", GLOB_X_QUOTE, {}},
        {"?t?", GLOB_X_QUOTE, {"\xc3\xa9t\xc3\xa9"}}, // one character, two bytes
        {"s*/x?", icase, {"Sub2/x3", "sub/x1", "sub/x2"}},
        {"sub/*", GLOB_X_QUOTE, {"sub/x1", "sub/x2"}},
        {"*/x3", GLOB_X_QUOTE, {"Sub2/x3"}},
        {"m[", GLOB_X_QUOTE, {}}, // an unclosed bracket is a literal
        {"none*", GLOB_X_QUOTE, {}},
    };
    for (const auto &c : cases)
        EXPECT_EQ(expand(dir / c.pattern, c.flags), c.found) << c.pattern;
}

TEST_F(Glob, ResultFlags)
{
    glob_result g{};
    ASSERT_EQ(glob_expand((dir / "s*").c_str(), GLOB_X_MARK | GLOB_X_QUOTE, nullptr, &g), 0);
    // Case counts here, so "Sub2" does not match "s*".
    ASSERT_EQ(g.count, 1);
    EXPECT_EQ(std::string(g.pathv[0]), dir / "sub/");
    EXPECT_TRUE(g.flags & GLOB_X_MAGIC);
    // The array is closed by a null pointer behind the last match.
    EXPECT_EQ(g.pathv[1], nullptr);
    // Appended matches keep what was there.
    ASSERT_EQ(glob_expand((dir / "g*").c_str(), GLOB_X_APPEND | GLOB_X_QUOTE, nullptr, &g), 0);
    ASSERT_EQ(g.count, 2);
    EXPECT_EQ(std::string(g.pathv[1]), dir / "gamma");
    glob_free(&g);

    // Without a match the pattern comes back only when asked for, quoting
    // backslashes taken out.
    const std::string none = dir / "no\\*ne";
    // No match leaves the array null, so the next call can start over without a glob_free.
    ASSERT_EQ(glob_expand(none.c_str(), GLOB_X_QUOTE, nullptr, &g), 0);
    EXPECT_EQ(g.count, 0);
    ASSERT_EQ(glob_expand(none.c_str(), GLOB_X_NOCHECK | GLOB_X_QUOTE, nullptr, &g), 0);
    ASSERT_EQ(g.count, 1);
    EXPECT_EQ(std::string(g.pathv[0]), dir / "no*ne");
    glob_free(&g);
    // This pattern holds no wildcard and names nothing, so it comes back as it is.
    ASSERT_EQ(glob_expand((dir / "nothing").c_str(), GLOB_X_NOMAGIC, nullptr, &g), 0);
    EXPECT_EQ(g.count, 1);
    glob_free(&g);

    // With GLOB_X_DOOFFS the caller sets offs before the call, and the first match lands behind
    // that many null slots.
    g.offs = 2;
    ASSERT_EQ(glob_expand((dir / "alpha").c_str(), GLOB_X_DOOFFS, nullptr, &g), 0);
    ASSERT_EQ(g.count, 1);
    EXPECT_EQ(g.pathv[0], nullptr);
    EXPECT_EQ(g.pathv[1], nullptr);
    EXPECT_EQ(std::string(g.pathv[2]), dir / "alpha");
    glob_free(&g);

    // 300 characters exceed the limit of 259; the call fails before it allocates a result, so
    // there is nothing to free.
    EXPECT_EQ(glob_expand(std::string(300, 'x').c_str(), 0, nullptr, &g), -1);
}

// Names that are not UTF-8 match and come back byte for byte, in the
// literal part of a pattern as in what a wildcard matched.
TEST_F(Glob, BytesThatAreNotUtf8ComeBackUnchanged)
{
    // Bytes 0xFF and 0xFE never occur in UTF-8, and the 0xC3 that ends the file name below lacks
    // its second byte.
    ASSERT_EQ(mkdir((dir / "d\xff").c_str(), 0700), 0);
    kd_test::write_file(dir / "d\xff/n\xfe\xc3", "");
    kd_test::write_file(dir / "d\xff/other", "");
    EXPECT_EQ(expand(dir / "d\xff/n*", GLOB_X_QUOTE), (List{"d\xff/n\xfe\xc3"}));
    // Each undecodable byte counts as one character, so two question marks cover FE C3.
    EXPECT_EQ(expand(dir / "d\xff/n??", GLOB_X_QUOTE), (List{"d\xff/n\xfe\xc3"}));
    EXPECT_EQ(expand(dir / "d?/*", GLOB_X_IGNORECASE), (List{"d\xff/n\xfe\xc3", "d\xff/other"}));
    // The file exists, so it is found by the walk itself and not through the GLOB_X_NOMAGIC
    // fallback.
    EXPECT_EQ(expand(dir / "d\xff/n\xfe\xc3", GLOB_X_NOMAGIC), (List{"d\xff/n\xfe\xc3"}));
    // An overlong form is bytes, not the character it would spell.
    kd_test::write_file(dir / "d\xff/o\xc0\xaf", "");
    // Decoded loosely, C0 AF would give 0x2F, the slash; kept as two bytes, it also takes two
    // question marks below.
    EXPECT_EQ(expand(dir / "d\xff/o\xc0\xaf", GLOB_X_QUOTE), (List{"d\xff/o\xc0\xaf"}));
    EXPECT_EQ(expand(dir / "d\xff/o??", GLOB_X_QUOTE), (List{"d\xff/o\xc0\xaf"}));
}

TEST_F(Glob, ARelativePatternNamesTheWorkingDirectory)
{
    // Given a null buffer, getcwd allocates the text itself, hence the free at the end.
    char *cwd = getcwd(nullptr, 0);
    ASSERT_EQ(chdir(dir.path().c_str()), 0);
    glob_result g{};
    // An empty path is read as the working directory, and the match comes back as "alpha", without
    // "./" in front.
    ASSERT_EQ(glob_expand("AL*", GLOB_X_IGNORECASE, nullptr, &g), 0);
    std::vector<std::string> got;
    for (int i = 0; i < g.count; ++i)
        got.emplace_back(g.pathv[i]);
    glob_free(&g);
    // The working directory belongs to the whole process, so it is put back before the result is
    // checked.
    ASSERT_EQ(chdir(cwd), 0);
    free(cwd);
    EXPECT_EQ(got, (List{"alpha"}));
}

} // namespace
