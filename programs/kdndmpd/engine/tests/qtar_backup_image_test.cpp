// The image of a fixed tree, byte for byte: what goes on tape for the same
// files must not change when the walk's way of reading them does. The tree
// is bound at /mnt in the backup's own mount namespace, so its paths are
// those of every run; owners, modes and times are set here.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "programs/kdndmpd/engine/tests/support/backup_run.h"

namespace
{

constexpr char kFixedRoot[] = "/mnt";

// FNV-1a, 64 bits.
uint64_t image_digest(const std::string &bytes)
{
    uint64_t h = 14695981039346656037ull;
    for (unsigned char c : bytes) {
        h ^= c;
        h *= 1099511628211ull;
    }
    return h;
}

// The image with the time of each record that carries the clock's time
// rather than a file's (a long name's or long link's record) and its
// checksum blanked: every other byte is the tree's.
std::string without_clock_times(std::string image, time_t tree_times_before)
{
    for (size_t at = 0; at + 512 <= image.size(); at += 512) {
        char *r = image.data() + at;
        if (std::memcmp(r + 257, "ustar", 5) != 0) continue;
        const long long mtime = std::strtoll(std::string(r + 136, 11).c_str(), nullptr, 8);
        if (mtime < tree_times_before) continue;
        std::memset(r + 136, ' ', 12);
        std::memset(r + 148, ' ', 8);
    }
    return image;
}

std::string pattern(size_t size, unsigned seed)
{
    std::string s(size, '\0');
    for (size_t i = 0; i < size; i++)
        s[i] = static_cast<char>((i * seed + i / 251) % 256);
    return s;
}

class FixedTreeImage : public kd_test::BackupRun
{
  protected:
    void SetUp() override
    {
        BackupRun::SetUp();
        struct stat st;
        if (geteuid() != 0) GTEST_SKIP() << "fixed owners and a bind mount need root";
        if (stat(kFixedRoot, &st) != 0 || !S_ISDIR(st.st_mode))
            GTEST_SKIP() << kFixedRoot << " is not a directory";
    }

    void make_dir(const std::string &rel, mode_t mode)
    {
        const std::string p = tree + rel;
        ASSERT_EQ(mkdir(p.c_str(), 0700), 0) << p;
        ASSERT_EQ(chmod(p.c_str(), mode), 0) << p;
    }
    void make_file(const std::string &rel, const std::string &data, mode_t mode)
    {
        const std::string p = tree + rel;
        kd_test::write_file(p, data);
        ASSERT_EQ(chmod(p.c_str(), mode), 0) << p;
    }
    // Owner root and the given times (seconds, nanoseconds), the link
    // itself for a symbolic link.
    void fix(const std::string &rel, time_t at, long at_ns, time_t mt, long mt_ns)
    {
        const std::string p = tree + rel;
        ASSERT_EQ(lchown(p.c_str(), 0, 0), 0) << p;
        const struct timespec ts[2] = {{at, at_ns}, {mt, mt_ns}};
        ASSERT_EQ(utimensat(AT_FDCWD, p.c_str(), ts, AT_SYMLINK_NOFOLLOW), 0) << p;
    }

    const std::string tree = dir / "tree";
};

TEST_F(FixedTreeImage, TheSameTreeGivesTheSameBytes)
{
    const std::string long_name = "a-name-longer-than-a-header-holds-" + std::string(90, 'n');
    const std::string long_target = "a/target/" + std::string(140, 't');
    ASSERT_EQ(mkdir(tree.c_str(), 0755), 0);
    make_file("/a-empty", "", 0644);
    make_file("/b-small", "hello\n", 0600);
    make_file("/c-record", pattern(512, 7), 0644);
    make_file("/d-large", pattern(30000, 13), 0755);
    ASSERT_EQ(link((tree + "/d-large").c_str(), (tree + "/e-hard").c_str()), 0);
    ASSERT_EQ(symlink("b-small", (tree + "/f-link").c_str()), 0);
    ASSERT_EQ(symlink(long_target.c_str(), (tree + "/g-long-link").c_str()), 0);
    ASSERT_EQ(mkfifo((tree + "/h-fifo").c_str(), 0600), 0);
    ASSERT_EQ(chmod((tree + "/h-fifo").c_str(), 0640), 0);
    make_dir("/i-nested", 0750);
    make_dir("/i-nested/deep", 0700);
    make_dir("/i-nested/empty", 0755);
    make_file("/i-nested/deep/" + long_name, pattern(100, 3), 0644);
    make_file("/j-nanoseconds", pattern(10240, 5), 0644);

    // Deepest first: fixing a name changes nothing of its directory.
    const time_t t = 1600000000;
    for (const char *rel : {"/a-empty", "/b-small", "/c-record", "/d-large", "/f-link",
                            "/g-long-link", "/h-fifo", "/i-nested/empty"})
        fix(rel, t, 0, t - 3600, 0);
    fix("/i-nested/deep/" + long_name, t, 0, t - 7200, 0);
    fix("/j-nanoseconds", t, 123456789, t - 60, 987654321);
    fix("/i-nested/deep", t, 0, t - 100, 0);
    fix("/i-nested", t, 0, t - 200, 0);
    fix("", t, 0, t - 300, 0);

    ASSERT_EQ(backup(tree, {std::string("bindat:") + kFixedRoot}), 0) << output;
    ASSERT_EQ(status, 0) << output;
    ASSERT_NE(entry(std::string(kFixedRoot) + "/i-nested/deep/" + long_name), nullptr) << output;
    EXPECT_EQ(image.size(), size_t{61440});
    const uint64_t digest = image_digest(without_clock_times(image, t + 1));
    EXPECT_EQ(digest, uint64_t{12038833048850697759ull}) << std::hex << digest;
}

} // namespace
