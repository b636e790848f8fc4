// The backup of each kind of directory entry: what the image and the index
// hold for it, which entries the walk opens (watched through inotify) and
// what it makes of a name replaced by another kind between the directory
// read and the entry's turn.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <set>
#include <string>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

#include "programs/kdndmpd/engine/qtar_backup.h"
#include "programs/kdndmpd/engine/tests/support/backup_run.h"

namespace
{

using kd_test::write_file;

// The names in one directory opened while it is watched.
class OpenWatch
{
  public:
    explicit OpenWatch(const std::string &dir)
    {
        fd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (fd_ >= 0) watch_ = inotify_add_watch(fd_, dir.c_str(), IN_OPEN);
    }
    ~OpenWatch()
    {
        if (fd_ >= 0) close(fd_);
    }
    OpenWatch(const OpenWatch &) = delete;
    OpenWatch &operator=(const OpenWatch &) = delete;
    bool ready() const { return fd_ >= 0 && watch_ >= 0; }

    // The opens queued so far (an open is queued as it is made, so the
    // backup's are all there once its process has ended).
    std::set<std::string> opened()
    {
        std::set<std::string> names;
        alignas(inotify_event) char buffer[65536];
        for (;;) {
            const ssize_t n = read(fd_, buffer, sizeof buffer);
            if (n <= 0) break;
            for (ssize_t at = 0; at < n;) {
                const auto *ev = reinterpret_cast<const inotify_event *>(buffer + at);
                if (ev->len > 0 && ev->name[0] != '\0') names.insert(ev->name);
                at += static_cast<ssize_t>(sizeof *ev + ev->len);
            }
        }
        return names;
    }

  private:
    int fd_ = -1;
    int watch_ = -1;
};

struct statx stat_of(const std::string &path)
{
    struct statx sx {};
    EXPECT_EQ(statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS, &sx), 0)
        << path;
    return sx;
}

class BackupKinds : public kd_test::BackupRun
{
  protected:
    void SetUp() override
    {
        BackupRun::SetUp();
        ASSERT_EQ(mkdir(tree.c_str(), 0755), 0);
    }
    std::string data_of(const std::string &name) const
    {
        const kd_test::ImageEntry *e = entry(name);
        if (e == nullptr) return {};
        return image.substr(e->data_offset, static_cast<size_t>(e->size));
    }
    const std::string tree = dir / "tree";
};

TEST_F(BackupKinds, EachKindIsWrittenAsItIsAndOnlyFilesAndDirectoriesAreOpened)
{
    const std::string body(5000, 'r');
    write_file(tree + "/file", body);
    write_file(tree + "/secret", "not for the backup");
    ASSERT_EQ(chmod((tree + "/secret").c_str(), 0), 0);
    ASSERT_EQ(symlink("file", (tree + "/link").c_str()), 0);
    ASSERT_EQ(mkfifo((tree + "/fifo").c_str(), 0644), 0);
    ASSERT_EQ(mkdir((tree + "/dir").c_str(), 0755), 0);
    write_file(tree + "/dir/inner", "i");
    const int sock = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(sock, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string sock_path = tree + "/sock";
    ASSERT_LT(sock_path.size(), sizeof addr.sun_path);
    std::copy(sock_path.begin(), sock_path.end(), addr.sun_path);
    ASSERT_EQ(bind(sock, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
    // An access time before the modification time: a read updates it
    // unless it is read without.
    const struct timespec old[2] = {{1000000000, 0}, {1500000000, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, (tree + "/file").c_str(), old, 0), 0);
    const struct statx before = stat_of(tree + "/file");

    OpenWatch watch(tree);
    ASSERT_TRUE(watch.ready());
    ASSERT_EQ(backup(tree, {"env:KD_INDEX", "env:KD_STAT", "nodac"}), 0) << output;
    close(sock);

    const struct {
        const char *name;
        char type;
        const char *link;
    } written[] = {{"/file", '0', ""}, {"/link", '2', "file"}, {"/fifo", '6', ""},
                   {"/dir/", '5', ""}, {"/dir/inner", '0', ""}};
    for (const auto &w : written) {
        const kd_test::ImageEntry *e = entry(tree + w.name);
        ASSERT_NE(e, nullptr) << w.name << "\n" << output;
        EXPECT_EQ(e->type, w.type) << w.name;
        EXPECT_EQ(e->link, w.link) << w.name;
    }
    EXPECT_EQ(data_of(tree + "/file"), body);
    EXPECT_EQ(data_of(tree + "/dir/inner"), "i");
    EXPECT_EQ(entry(tree + "/sock"), nullptr);
    EXPECT_TRUE(said(sock_path + ": Unknown file type; file ignored.")) << output;
    EXPECT_EQ(entry(tree + "/secret"), nullptr);
    EXPECT_TRUE(said(tree + "/secret")) << output;
    EXPECT_EQ(status, 112) << output;
    std::vector<std::string> leaves = index_of(' ');
    std::sort(leaves.begin(), leaves.end());
    EXPECT_EQ(leaves, (std::vector<std::string>{"fifo", "file", "inner", "link"}));

    // Read without touching its access time, and nothing put back after.
    const struct statx after = stat_of(tree + "/file");
    EXPECT_EQ(after.stx_atime.tv_sec, before.stx_atime.tv_sec);
    EXPECT_EQ(after.stx_ctime.tv_sec, before.stx_ctime.tv_sec);
    EXPECT_EQ(after.stx_ctime.tv_nsec, before.stx_ctime.tv_nsec);
    // A FIFO's or a device's open may block or act: only what is read is
    // opened. The unreadable file's open fails, which inotify does not see.
    EXPECT_EQ(watch.opened(), (std::set<std::string>{"dir", "file"}));
}

TEST_F(BackupKinds, AnIncrementalOpensNoFileItLeavesOut)
{
    const time_t now = time(nullptr), since = now + 5000;
    write_file(tree + "/old", "o");
    write_file(tree + "/new", "n");
    write_file(tree + "/wallet.auto", "w");
    const struct timespec past[2] = {{now - 10000, 0}, {now - 10000, 0}};
    const struct timespec future[2] = {{now + 10000, 0}, {now + 10000, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, (tree + "/old").c_str(), past, 0), 0);
    ASSERT_EQ(utimensat(AT_FDCWD, (tree + "/new").c_str(), future, 0), 0);
    OpenWatch watch(tree);
    ASSERT_TRUE(watch.ready());
    ASSERT_EQ(backup(tree, {"env:KD_COMPTIME=" + std::to_string(since)}), 0) << output;
    EXPECT_NE(entry(tree + "/new"), nullptr);
    EXPECT_EQ(entry(tree + "/old"), nullptr);
    EXPECT_EQ(watch.opened(), std::set<std::string>{"new"});
    ASSERT_EQ(backup(tree), 0) << output;
    EXPECT_EQ(entry(tree + "/wallet.auto"), nullptr);
    EXPECT_EQ(watch.opened(), (std::set<std::string>{"new", "old"}));
}

// The directory listed a2 as a regular file; by its turn it is another
// kind, and is written as what it is then.
TEST_F(BackupKinds, ANameReplacedAfterTheDirectoryWasReadIsWrittenAsItIsFound)
{
    const struct {
        const char *fault;
        const char *name;
        char type;
        const char *link;
    } cases[] = {{"tofifo", "/a2", '6', ""}, {"tolink", "/a2", '2', "elsewhere"},
                 {"todir", "/a2/", '5', ""}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.fault);
        write_file(tree + "/a", "first");
        write_file(tree + "/a2", "a file when listed");
        ASSERT_EQ(backup(tree, {"env:KD_INDEX", std::string("fault:") + c.fault + ":" + tree + "/a"}),
                  0)
            << output;
        EXPECT_EQ(status, 0) << output;
        const kd_test::ImageEntry *e = entry(tree + c.name);
        ASSERT_NE(e, nullptr) << output;
        EXPECT_EQ(e->type, c.type);
        EXPECT_EQ(e->link, c.link);
        EXPECT_EQ(e->size, 0);
        ASSERT_EQ(system(("rm -rf '" + tree + "/a2'").c_str()), 0);
    }
}

} // namespace
