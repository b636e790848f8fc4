#include "platform/files/checked_calls.h"
#include "platform/errors/errors.h"
#include "platform/files/file_io.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <map>
#include <set>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "testsupport/scratch_dir.h"

namespace
{

using kd_test::exists;
using kd_test::read_file;
using kd_test::write_file;

/* What an error routine heard. */
struct Report {
    int which;
    std::string path;
    int error;
    int code;
};

std::vector<Report> g_reports;
bool g_stop_on_report = false;

class Directories : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        ASSERT_EQ(fs__init(), 20000);
        ASSERT_FALSE(dir_.path().empty());
        g_reports.clear();
        g_stop_on_report = false;
    }
    void TearDown() override { fs__term(); }
    void mk(const std::string &rel) { ASSERT_EQ(mkdir((dir_ / rel).c_str(), 0700), 0) << rel; }
    kd_test::ScratchDir dir_;
};

int record_error(int which, const char *path, int error, int code, int *action, void *)
{
    g_reports.push_back({which, path != nullptr ? path : "", error, code});
    if (g_stop_on_report) *action |= FS_ACT_STOP;
    return 0;
}

std::set<std::string> lines(const std::string &text)
{
    std::set<std::string> out;
    size_t at = 0;
    while (at < text.size()) {
        size_t nl = text.find('\n', at);
        out.insert(text.substr(at, nl - at));
        at = nl == std::string::npos ? text.size() : nl + 1;
    }
    return out;
}

TEST_F(Directories, DeleteTreeListsWhatItRemoves)
{
    mk("t");
    mk("t/a");
    mk("t/a/b");
    write_file(dir_ / "t/a/x", "1");
    write_file(dir_ / "t/a/b/y", "2");
    write_file(dir_ / "t/z", "3");
    std::string top = dir_ / "t";
    int err = -1;
    testing::internal::CaptureStdout();
    EXPECT_EQ(fs__delete_tree(top.c_str(), 0, 0x1, nullptr, &err), 1);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(err, 0);
    EXPECT_EQ(lines(out), (std::set<std::string>{"(file) \"" + top + "/a/x\" deleted.",
                                                 "(file) \"" + top + "/a/b/y\" deleted.",
                                                 "(file) \"" + top + "/z\" deleted."}));
    EXPECT_FALSE(exists(top));

    mk("u");
    mk("u/d");
    write_file(dir_ / "u/d/f", "");
    testing::internal::CaptureStdout();
    EXPECT_EQ(fs__delete_tree((dir_ / "u").c_str(), 0, 0x2, nullptr, &err), 1);
    out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(lines(out), (std::set<std::string>{"(dir)  \"" + (dir_ / "u/d") + "\" deleted.",
                                                 "(dir)  \"" + (dir_ / "u") + "\" deleted."}));
}

TEST_F(Directories, DeleteTreeOfAFileRemovesOnlyThatFile)
{
    write_file(dir_ / "f", "x");
    write_file(dir_ / "g", "y");
    int err = -1;
    testing::internal::CaptureStdout();
    EXPECT_EQ(fs__delete_tree((dir_ / "f").c_str(), 0, 0x1, nullptr, &err), 1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "(file) \"" + (dir_ / "f") + "\" deleted.\n");
    EXPECT_FALSE(exists(dir_ / "f"));
    EXPECT_TRUE(exists(dir_ / "g"));
}

TEST_F(Directories, LinksOutOfTheTreeAreRemovedAsLinks)
{
    mk("outside");
    write_file(dir_ / "outside/precious", "keep");
    mk("t");
    mk("t/sub");
    ASSERT_EQ(symlink((dir_ / "outside").c_str(), (dir_ / "t/sub/dirlink").c_str()), 0);
    ASSERT_EQ(symlink((dir_ / "outside/precious").c_str(), (dir_ / "t/filelink").c_str()), 0);
    ASSERT_EQ(symlink((dir_ / "nowhere").c_str(), (dir_ / "t/dangling").c_str()), 0);
    int err = -1;
    testing::internal::CaptureStdout();
    EXPECT_EQ(fs__delete_tree((dir_ / "t").c_str(), 0, 0x3, record_error, &err), 1);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(err, 0);
    EXPECT_TRUE(g_reports.empty());
    EXPECT_FALSE(exists(dir_ / "t"));
    EXPECT_EQ(read_file(dir_ / "outside/precious"), "keep");
    EXPECT_NE(out.find("(?)    \"" + (dir_ / "t/sub/dirlink") + "\" deleted."), std::string::npos)
        << out;

    /* A link given as the tree itself is removed, not what it points to. */
    ASSERT_EQ(symlink((dir_ / "outside").c_str(), (dir_ / "top").c_str()), 0);
    EXPECT_EQ(fs__delete_tree((dir_ / "top").c_str(), 0, 0, nullptr, &err), 1);
    EXPECT_FALSE(exists(dir_ / "top"));
    EXPECT_EQ(read_file(dir_ / "outside/precious"), "keep");
}

/* A visit routine that swaps the directory about to be walked for a link
   to somewhere else, and notes every path it is shown. */
struct SwapState {
    std::string root;
    std::set<std::string> seen;
};

int swap_visit(fs__walk_entry *e, fs__walk_entry *, void *arg, int code, int *, int *, int *)
{
    auto *s = static_cast<SwapState *>(arg);
    s->seen.insert(e->path);
    if (code == FS_VISIT_DIR_PRE && std::string(e->name) == "sub") {
        std::string sub = s->root + "/t/sub";
        if (rename(sub.c_str(), (s->root + "/moved").c_str()) != 0 ||
            symlink((s->root + "/outside").c_str(), sub.c_str()) != 0)
            ADD_FAILURE() << "swap failed";
    }
    return 0;
}

TEST_F(Directories, ADirectorySwappedForALinkMidWalkIsNotFollowed)
{
    mk("outside");
    write_file(dir_ / "outside/secret", "");
    mk("t");
    mk("t/sub");
    write_file(dir_ / "t/sub/mine", "");
    SwapState s{dir_.path(), {}};
    char path[FS_PATH_MAX];
    std::snprintf(path, sizeof path, "%s", (dir_ / "t").c_str());
    int which = -1, err = -1;
    EXPECT_EQ(
        fs__walk(path, sizeof path, nullptr, 0, 0, &s, swap_visit, nullptr, nullptr, &which, &err),
        1);
    EXPECT_TRUE(s.seen.count(dir_ / "t/sub/mine")) << "the directory that was opened is walked";
    EXPECT_FALSE(s.seen.count(dir_ / "t/sub/secret"));
}

TEST_F(Directories, AnUndeletableFileIsReportedAndTheWalkGoesOn)
{
    /* A name stored below the administrative directory whose caller form is
       short but whose mapped form is over the limit cannot be named by any
       file call, so it cannot be deleted either. */
    std::string admin = dir_ / "admin";
    ASSERT_EQ(mkdir(admin.c_str(), 0700), 0);
    ASSERT_EQ(cs__set_admin_dir(admin.c_str()), 1);
    ASSERT_EQ(mkdir((admin + "/t").c_str(), 0700), 0);
    ASSERT_EQ(mkdir((admin + "/t/d").c_str(), 0700), 0);
    std::string raw;
    for (int i = 0; i < 120; i++)
        raw += "~a";
    write_file(admin + "/t/" + raw, "stuck");
    write_file(admin + "/t/~other", "");
    write_file(admin + "/t/d/~inner", "");
    std::string stuck = admin + "/t/" + std::string(120, 'A');
    ASSERT_LT(stuck.size(), static_cast<size_t>(FS_PATH_MAX));

    int err = 0;
    EXPECT_EQ(fs__delete_tree((admin + "/T").c_str(), 0, 0, record_error, &err), 0)
        << "the tree name is mapped too";
    EXPECT_EQ(err, ENOENT);
    g_reports.clear();

    EXPECT_EQ(fs__delete_tree((admin + "/t").c_str(), 0, 0, record_error, &err), 0);
    EXPECT_EQ(err, ENAMETOOLONG);
    ASSERT_EQ(g_reports.size(), 2u);
    EXPECT_EQ(g_reports[0].which, 1);
    EXPECT_EQ(g_reports[0].path, stuck);
    EXPECT_EQ(g_reports[0].error, ENAMETOOLONG);
    EXPECT_EQ(g_reports[0].code, FS_VISIT_FILE);
    EXPECT_EQ(g_reports[1].path, admin + "/t");
    EXPECT_EQ(g_reports[1].error, ENOTEMPTY);
    EXPECT_EQ(g_reports[1].code, FS_VISIT_TOP_POST);
    EXPECT_TRUE(exists(admin + "/t/" + raw));
    EXPECT_FALSE(exists(admin + "/t/~other"));
    EXPECT_FALSE(exists(admin + "/t/d"));
}

TEST_F(Directories, AFileInAReadOnlyDirectoryIsReported)
{
    if (geteuid() == 0) GTEST_SKIP() << "root removes files from read-only directories";
    mk("t");
    mk("t/locked");
    write_file(dir_ / "t/locked/f", "");
    write_file(dir_ / "t/g", "");
    ASSERT_EQ(chmod((dir_ / "t/locked").c_str(), 0500), 0);
    int err = 0;
    EXPECT_EQ(fs__delete_tree((dir_ / "t").c_str(), 0, 0, record_error, &err), 0);
    ASSERT_FALSE(g_reports.empty());
    EXPECT_EQ(g_reports[0].path, dir_ / "t/locked/f");
    EXPECT_EQ(g_reports[0].error, EACCES);
    EXPECT_FALSE(exists(dir_ / "t/g"));
}

TEST_F(Directories, AnErrorRoutineCanStopTheWalk)
{
    std::string admin = dir_ / "admin";
    ASSERT_EQ(mkdir(admin.c_str(), 0700), 0);
    ASSERT_EQ(cs__set_admin_dir(admin.c_str()), 1);
    std::string raw;
    for (int i = 0; i < 120; i++)
        raw += "~b";
    write_file(admin + "/" + raw, "");
    g_stop_on_report = true;
    int err = 0;
    EXPECT_EQ(fs__delete_tree(admin.c_str(), 0, 0, record_error, &err), 0);
    EXPECT_EQ(err, ENAMETOOLONG);
    EXPECT_EQ(g_reports.size(), 1u) << "stopped at the first report";
    EXPECT_TRUE(exists(admin));
}

struct Visits {
    std::map<std::string, std::vector<int>> codes; /* by name */
    std::set<std::string> prune;
    std::vector<std::string> parallel_paths;
    std::vector<int> parallel_errors;
};

int note_visit(fs__walk_entry *e, fs__walk_entry *p, void *arg, int code, int *, int *action, int *)
{
    auto *v = static_cast<Visits *>(arg);
    v->codes[e->name].push_back(code);
    if (p != nullptr && code != FS_VISIT_DOT) {
        v->parallel_paths.push_back(p->path);
        v->parallel_errors.push_back(p->error);
    }
    if (code == FS_VISIT_DIR_PRE && v->prune.count(e->name)) *action |= FS_ACT_PRUNE;
    EXPECT_EQ(std::string(e->path).substr(e->dir_length + 1), std::string(e->name)) << e->path;
    return 0;
}

TEST_F(Directories, WalkCodesFollowEachEntry)
{
    mk("t");
    mk("t/d");
    mk("t/skip");
    write_file(dir_ / "t/d/in", "");
    write_file(dir_ / "t/skip/hidden", "");
    write_file(dir_ / "t/f", "");
    Visits v;
    v.prune.insert("skip");
    char path[FS_PATH_MAX];
    std::snprintf(path, sizeof path, "%s", (dir_ / "t").c_str());
    int which = -1, err = -1;
    EXPECT_EQ(fs__walk(path, sizeof path, nullptr, 0, 0x20, &v, note_visit, nullptr, nullptr,
                       &which, &err),
              1);
    EXPECT_EQ(err, 0);
    EXPECT_EQ(v.codes["t"], (std::vector<int>{5, 6}));
    EXPECT_EQ(v.codes["d"], (std::vector<int>{1, 2}));
    EXPECT_EQ(v.codes["in"], (std::vector<int>{0}));
    EXPECT_EQ(v.codes["f"], (std::vector<int>{0}));
    EXPECT_EQ(v.codes["skip"], (std::vector<int>{1})) << "a pruned directory is not visited again";
    EXPECT_EQ(v.codes.count("hidden"), 0u);
    EXPECT_EQ(v.codes["."], (std::vector<int>{8, 8})) << "t and d are searched";
    EXPECT_EQ(v.codes[".."], (std::vector<int>{8, 8}));
    EXPECT_STREQ(path, (dir_ / "t").c_str()) << "the caller's path is left as it was";
}

TEST_F(Directories, WalkOfAMissingStart)
{
    char path[FS_PATH_MAX], failed[FS_PATH_MAX] = "x";
    std::snprintf(path, sizeof path, "%s", (dir_ / "none").c_str());
    Visits v;
    int which = -1, err = -1;
    EXPECT_EQ(fs__walk(path, sizeof path, nullptr, 0, 0, &v, note_visit, record_error, failed,
                       &which, &err),
              0);
    EXPECT_EQ(which, 1);
    EXPECT_EQ(err, ENOENT);
    EXPECT_STREQ(failed, path);
    ASSERT_EQ(g_reports.size(), 1u);
    EXPECT_EQ(g_reports[0].code, FS_VISIT_TOP_FAILED);
    EXPECT_TRUE(v.codes.empty());

    std::string long_path(FS_PATH_MAX, 'p');
    EXPECT_EQ(fs__walk(long_path.data(), FS_PATH_MAX, nullptr, 0, 0, &v, note_visit, nullptr,
                       nullptr, &which, &err),
              0);
    EXPECT_EQ(err, 0x20000a0a);
}

TEST_F(Directories, ParallelTreeFollowsTheNames)
{
    mk("a");
    mk("b");
    write_file(dir_ / "a/both", "");
    write_file(dir_ / "a/only", "");
    write_file(dir_ / "b/both", "");
    char path[FS_PATH_MAX], ppath[FS_PATH_MAX];
    std::snprintf(path, sizeof path, "%s", (dir_ / "a").c_str());
    std::snprintf(ppath, sizeof ppath, "%s", (dir_ / "b").c_str());
    Visits v;
    int which = -1, err = -1;
    EXPECT_EQ(fs__walk(path, sizeof path, ppath, sizeof ppath, 0x1 | 0x4, &v, note_visit, nullptr,
                       nullptr, &which, &err),
              1);
    std::map<std::string, int> by_path;
    for (size_t i = 0; i < v.parallel_paths.size(); i++)
        by_path[v.parallel_paths[i]] = v.parallel_errors[i];
    EXPECT_EQ(by_path[dir_ / "b/both"], 0);
    EXPECT_EQ(by_path[dir_ / "b/only"], ENOENT);

    std::snprintf(ppath, sizeof ppath, "%s", (dir_ / "nope").c_str());
    char failed[FS_PATH_MAX];
    EXPECT_EQ(fs__walk(path, sizeof path, ppath, sizeof ppath, 0x1 | 0x80, &v, note_visit, nullptr,
                       failed, &which, &err),
              0);
    EXPECT_EQ(which, 2);
    EXPECT_EQ(err, ENOENT);
    EXPECT_STREQ(failed, ppath);
}

std::string today()
{
    time_t now = time(nullptr);
    struct tm local;
    localtime_r(&now, &local);
    char buf[16];
    std::snprintf(buf, sizeof buf, "%02d%02d%02d", local.tm_year % 100, (local.tm_mon + 1) % 100,
                  local.tm_mday % 100);
    return buf;
}

TEST_F(Directories, MovingAsideNumbersTheDatedNames)
{
    std::string log = dir_ / "name";
    std::string date = today();
    std::vector<std::string> got;
    for (int i = 0; i < 3; i++) {
        write_file(log, std::to_string(i));
        char name[FS_PATH_MAX];
        int which = -1, err = -1;
        ASSERT_EQ(
            fs__rename(log.c_str(), nullptr, 0x80000 | 0x200000, name, sizeof name, &which, &err),
            1)
            << err;
        got.push_back(name);
    }
    if (today() != date) GTEST_SKIP() << "the date changed during the test";
    EXPECT_EQ(got, (std::vector<std::string>{log + "." + date, log + "." + date + ".1",
                                             log + "." + date + ".2"}));
    EXPECT_EQ(read_file(log + "." + date + ".2"), "2");
    EXPECT_FALSE(exists(log));
}

TEST_F(Directories, MovingAsideNeverReplaces)
{
    std::string a = dir_ / "a", b = dir_ / "b";
    write_file(a, "a");
    write_file(b, "b");
    char name[FS_PATH_MAX];
    int which = -1, err = -1;
    EXPECT_EQ(fs__rename(a.c_str(), b.c_str(), 0, name, sizeof name, &which, &err), 0);
    EXPECT_EQ(err, EEXIST);
    EXPECT_EQ(which, 2);
    EXPECT_STREQ(name, b.c_str());
    EXPECT_EQ(read_file(b), "b");
    EXPECT_EQ(read_file(a), "a");

    EXPECT_EQ(fs__rename((dir_ / "none").c_str(), b.c_str(), 0, name, sizeof name, &which, &err),
              0);
    EXPECT_EQ(which, 1);
    EXPECT_EQ(err, ENOENT);

    /* Numbering from 1 straight away, with the verbose line. */
    testing::internal::CaptureStdout();
    EXPECT_EQ(fs__rename(a.c_str(), b.c_str(), 0x100000 | 0x1, name, sizeof name, &which, &err), 1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "(file) \"" + a + "\" renamed \"" + b + ".1\".\n");
    EXPECT_EQ(read_file(b + ".1"), "a");

    write_file(a, "again");
    char tiny[4];
    EXPECT_EQ(fs__rename(a.c_str(), (dir_ / "c").c_str(), 0, tiny, sizeof tiny, &which, &err), 0);
    EXPECT_EQ(err, 0x20000a0a);
    EXPECT_TRUE(exists(a)) << "nothing moved when the name cannot be handed back";
}

TEST_F(Directories, CopyRefusesAnExistingDestinationWithoutOverwrite)
{
    std::string src = dir_ / "src", dst = dir_ / "dst";
    write_file(src, "new contents");
    write_file(dst, "old");
    ASSERT_EQ(chmod(dst.c_str(), 0640), 0);
    struct stat before;
    ASSERT_EQ(stat(dst.c_str(), &before), 0);
    char name[FS_PATH_MAX] = "";
    int which = -1, err = -1;
    EXPECT_EQ(fs__copy_file64(src.c_str(), dst.c_str(), 0, name, sizeof name, &which, &err), 0);
    EXPECT_EQ(err, EEXIST);
    EXPECT_EQ(which, 2);
    EXPECT_STREQ(name, dst.c_str());
    EXPECT_EQ(read_file(dst), "old");
    struct stat after;
    ASSERT_EQ(stat(dst.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mode, before.st_mode);
}

TEST_F(Directories, CopyCases)
{
    std::string src = dir_ / "src", dst = dir_ / "dst";
    std::string data(100000, 'q');
    data += "end";
    write_file(src, data);
    ASSERT_EQ(chmod(src.c_str(), 0751), 0);
    write_file(dst, std::string(200000, 'z'));
    char name[FS_PATH_MAX];
    int which = -1, err = -1;
    testing::internal::CaptureStdout();
    ASSERT_EQ(fs__copy_file64(src.c_str(), dst.c_str(), 0x80 | 0x1 | 0x4000, name, sizeof name,
                              &which, &err),
              1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "(file) \"" + src + "\" copied to \"" + dst + "\".\n");
    EXPECT_EQ(read_file(dst), data) << "a larger destination is cut to the source";
    EXPECT_STREQ(name, dst.c_str());

    std::string fresh = dir_ / "fresh";
    ASSERT_EQ(fs__copy_file64(src.c_str(), fresh.c_str(), 0x20000, name, sizeof name, &which, &err),
              1);
    struct stat st;
    ASSERT_EQ(stat(fresh.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0751u) << "the source's permissions, whatever the mask";
    EXPECT_EQ(read_file(fresh), data);

    mode_t old = umask(077);
    std::string masked = dir_ / "masked";
    ASSERT_EQ(fs__copy_file64(src.c_str(), masked.c_str(), 0, name, sizeof name, &which, &err), 1);
    ASSERT_EQ(stat(masked.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(umask(old), 077u) << "the mask is left alone";

    EXPECT_EQ(fs__copy_file64((dir_ / "none").c_str(), fresh.c_str(), 0x80, name, sizeof name,
                              &which, &err),
              0);
    EXPECT_EQ(which, 1);
    EXPECT_EQ(err, ENOENT);
    EXPECT_STREQ(name, (dir_ / "none").c_str());
    mk("d");
    EXPECT_EQ(
        fs__copy_file64((dir_ / "d").c_str(), fresh.c_str(), 0x80, name, sizeof name, &which, &err),
        0);
    EXPECT_EQ(err, EISDIR);
    EXPECT_EQ(which, 1);
    EXPECT_EQ(
        fs__copy_file64(src.c_str(), (dir_ / "d").c_str(), 0x80, name, sizeof name, &which, &err),
        0);
    EXPECT_EQ(err, EISDIR);
    EXPECT_EQ(which, 2);
    EXPECT_EQ(fs__copy_file64(src.c_str(), (dir_ / "no/such").c_str(), 0, name, sizeof name, &which,
                              &err),
              0);
    EXPECT_EQ(which, 2);
    EXPECT_EQ(err, ER_SYSTEM_BASE + ENOENT) << "the create's own error";
    /* A file copied onto itself (here through a link) keeps its data. */
    ASSERT_EQ(symlink(src.c_str(), (dir_ / "alias").c_str()), 0);
    EXPECT_EQ(fs__copy_file64(src.c_str(), (dir_ / "alias").c_str(), 0x80, name, sizeof name,
                              &which, &err),
              0);
    EXPECT_EQ(which, 2);
    EXPECT_EQ(err, EINVAL);
    EXPECT_EQ(read_file(src), data);
    char tiny[4];
    EXPECT_EQ(
        fs__copy_file64(src.c_str(), (dir_ / "other").c_str(), 0, tiny, sizeof tiny, &which, &err),
        0);
    EXPECT_EQ(err, 0x20000a0a);
    EXPECT_FALSE(exists(dir_ / "other")) << "no partial destination stays";
}

TEST_F(Directories, MakingTheDirectoriesOfAPath)
{
    std::string deep = dir_ / "a/b/c";
    int failed = -1, err = -1;
    ASSERT_EQ(fs__vfy_dirs(deep.c_str(), 1, 0755, &failed, &err), 1);
    struct stat st;
    ASSERT_EQ(stat(deep.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(fs__vfy_dirs(deep.c_str(), 1, 0755, &failed, &err), 1) << "present already";

    std::string file = dir_ / "p/q/file";
    ASSERT_EQ(fs__vfy_dirs(file.c_str(), 0, 0700, &failed, &err), 1);
    EXPECT_TRUE(exists(dir_ / "p/q"));
    EXPECT_FALSE(exists(file)) << "only the directories above a file";

    write_file(dir_ / "plain", "");
    EXPECT_EQ(fs__vfy_dirs((dir_ / "plain").c_str(), 1, 0700, &failed, &err), 0);
    EXPECT_EQ(err, ENOTDIR);
    EXPECT_EQ(failed, static_cast<int>((dir_ / "plain").size()));
    EXPECT_EQ(fs__vfy_dirs((dir_ / "plain/x").c_str(), 1, 0700, &failed, &err), 0);
    EXPECT_EQ(err, ENOTDIR);
    EXPECT_EQ(failed, static_cast<int>((dir_ / "plain").size()));

    EXPECT_EQ(fs__vfy_dirs((dir_ / "neg/x").c_str(), 1, -1, &failed, &err), 0);
    EXPECT_EQ(err, ENOENT);
    EXPECT_FALSE(exists(dir_ / "neg"));

    /* A file mode for a directory still lets the owner in. */
    ASSERT_EQ(fs__vfy_dirs((dir_ / "m/n").c_str(), 1, 0644, &failed, &err), 1);
    ASSERT_EQ(stat((dir_ / "m").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0700, 0700u);
}

TEST_F(Directories, ForcedModes)
{
    int failed = -1, err = -1;
    std::string never = dir_ / "install";
    ASSERT_EQ(fs__force_vfy_dirs_mode(never.c_str(), -1, 0x2000892b, &err), 1);
    EXPECT_EQ(fs__vfy_dirs((never + "/admin/hosts").c_str(), 1, 0700, &failed, &err), 0);
    EXPECT_EQ(err, 0x2000892b);
    EXPECT_EQ(failed, static_cast<int>(never.size()));
    EXPECT_FALSE(exists(never));

    ASSERT_EQ(fs__force_vfy_dirs_mode(never.c_str(), -1, 0, &err), 1) << "replaces the entry";
    EXPECT_EQ(fs__vfy_dirs(never.c_str(), 1, 0700, &failed, &err), 0);
    EXPECT_EQ(err, ENOENT);

    mode_t old = umask(0);
    std::string shared = dir_ / "shared";
    ASSERT_EQ(fs__force_vfy_dirs_mode(shared.c_str(), 0750, 0, &err), 1);
    ASSERT_EQ(fs__vfy_dirs((shared + "/inner").c_str(), 1, 0700, &failed, &err), 1);
    umask(old);
    struct stat st;
    ASSERT_EQ(stat(shared.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0750u);
    ASSERT_EQ(stat((shared + "/inner").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

int count_entries(const char *, struct dirent *e, void *arg, int *err)
{
    auto *names = static_cast<std::vector<std::string> *>(arg);
    names->push_back(e->d_name);
    if (names->size() == 3) *err = 4242;
    return 0;
}

TEST_F(Directories, Enumeration)
{
    mk("empty");
    std::vector<std::string> names;
    int err = -1;
    EXPECT_EQ(fs__enumdir((dir_ / "empty").c_str(), count_entries, &names, &err), 1);
    std::set<std::string> got(names.begin(), names.end());
    EXPECT_EQ(got, (std::set<std::string>{".", ".."}));

    mk("full");
    for (int i = 0; i < 5; i++)
        write_file(dir_ / ("full/" + std::to_string(i)), "");
    names.clear();
    EXPECT_EQ(fs__enumdir((dir_ / "full").c_str(), count_entries, &names, &err), 0);
    EXPECT_EQ(err, 4242);
    EXPECT_EQ(names.size(), 3u) << "stops at the routine's error";

    EXPECT_EQ(fs__enumdir((dir_ / "none").c_str(), count_entries, &names, &err), 0);
    EXPECT_EQ(err, ER_SYSTEM_BASE + ENOENT);
}

int count_all(const char *, struct dirent *e, void *arg, int *)
{
    static_cast<std::set<std::string> *>(arg)->insert(e->d_name);
    return 0;
}

/* Thousands of short names fill the system's listing buffer to its end; the
 * names must be read as long as they are, not as long as a record can be. */
TEST_F(Directories, BigDirectoriesAreListedAndDeleted)
{
    mk("big");
    const int n = 4000;
    for (int i = 0; i < n; i++)
        write_file(dir_ / ("big/" + std::to_string(i)), "");
    std::set<std::string> names;
    int err = -1;
    EXPECT_EQ(fs__enumdir((dir_ / "big").c_str(), count_all, &names, &err), 1);
    EXPECT_EQ(names.size(), static_cast<size_t>(n + 2));
    EXPECT_EQ(fs__delete_tree((dir_ / "big").c_str(), 0, 0, nullptr, &err), 1);
    EXPECT_EQ(err, 0);
    EXPECT_FALSE(exists(dir_ / "big"));
}

TEST_F(Directories, FindingAnEntry)
{
    write_file(dir_ / "there", "");
    fs__dirent_result r;
    int err = -1;
    EXPECT_EQ(fs__readdirent(dir_.path().c_str(), "there", &r, &err),
              static_cast<int>((dir_ / "there").size()));
    EXPECT_STREQ(r.path, (dir_ / "there").c_str());
    EXPECT_EQ(fs__readdirent(dir_.path().c_str(), "gone", &r, &err), 0);
    EXPECT_EQ(err, 0x20000a01);
    ASSERT_EQ(chdir(dir_.path().c_str()), 0);
    EXPECT_GT(fs__readdirent(".", "there", &r, &err), 0);
    EXPECT_STREQ(r.path, (dir_ / "there").c_str());
    EXPECT_EQ(fs__cleanup_dir(1, "x", 2.0), 1);
}

TEST_F(Directories, SpaceAndVolumes)
{
    char path[FS_PATH_MAX];
    std::snprintf(path, sizeof path, "%s/not/yet", dir_.path().c_str());
    std::string before = path;
    int block = 0, err = -1;
    uint64_t free_blocks = 0, avail = 0;
    ASSERT_EQ(fs__free_space(path, &block, &free_blocks, &avail, &err), 1) << err;
    EXPECT_EQ(path, before);
    EXPECT_GT(block, 0);
    EXPECT_GE(free_blocks, avail);
    uint64_t total = 0, used = 0, free_bytes = 0;
    ASSERT_EQ(fs__stat(dir_.path().c_str(), &total, &used, &free_bytes, &err), 1);
    EXPECT_EQ(total, used + free_bytes);
    EXPECT_GT(total, 0u);
    ASSERT_EQ(fs__free_space(nullptr, &block, &free_blocks, &avail, &err), 1);

    int count = 0;
    fs__volume *list = fs__list(&count);
    ASSERT_NE(list, nullptr);
    EXPECT_GT(count, 0);
    bool root = false;
    int n = 0;
    for (fs__volume *v = list; v != nullptr; v = v->next, n++)
        root = root || std::string(v->root) == "/";
    EXPECT_EQ(n, count);
    EXPECT_TRUE(root);
    fs__ls_free(&list);
    EXPECT_EQ(list, nullptr);
}

} // namespace
