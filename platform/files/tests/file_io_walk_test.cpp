/*
 * Runs fs__walk and fs__delete_tree over small trees on disk and checks the visit codes, what is
 * removed, and how failures are reported. Visit routines store what they see in a struct handed
 * through the walk, while record_error fills globals that are cleared before each test. Cases that
 * need access to be denied run in a helper process without root rights, because root passes such
 * checks; it prints one line per event and the test picks out the lines it needs. Links pointing
 * out of a tree show that neither walking nor deleting leaves it.
 */
#include "platform/files/checked_calls.h"
#include "platform/errors/errors.h"
#include "platform/files/file_io.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <ftw.h>
#include <grp.h>
#include <map>
#include <pwd.h>
#include <set>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "platform/files/tests/file_io_fixture.h"
#include "testsupport/helper_process.h"

namespace
{

using kd_test::exists;
using kd_test::read_file;
using kd_test::write_file;

/* A walk flag without meaning, as a caller passes it. */
constexpr int unknown_walk_flag = 0x20;

/* What an error routine heard. */
struct Report {
    // Says which of the walk's two paths is meant; 1 is the tree being walked.
    int which;
    std::string path;
    int error;
    // The visit at which it failed, such as FS_VISIT_FILE for a file that could not be deleted.
    int code;
};

// Global because fs__delete_tree takes no argument that it could pass on to the error routine.
std::vector<Report> g_reports;
bool g_stop_on_report = false;

class FileWalk : public kd_test::FileModuleTest
{
  protected:
    // The globals outlive a test when several run in one process, so old reports or a leftover
    // stop request would otherwise leak into the next.
    void SetUp() override
    {
        FileModuleTest::SetUp();
        g_reports.clear();
        g_stop_on_report = false;
    }
};

// Keeps a copy of the path, so a report stays valid after the call returns. Stopping is asked for
// by adding a bit to the action, not by the return value, which is 0 either way.
int record_error(int which, const char *path, int error, int code, int *action, void *)
{
    g_reports.push_back({which, path != nullptr ? path : "", error, code});
    if (g_stop_on_report) *action |= FS_ACT_STOP;
    return 0;
}

// Returns a set because the order in which a directory yields its entries is not fixed. Repeated
// lines merge into one.
std::set<std::string> lines(const std::string &text)
{
    std::set<std::string> out;
    size_t at = 0;
    while (at < text.size()) {
        size_t nl = text.find('\n', at);
        // Without a final newline the length becomes huge and substr cuts it at the end of the
        // text, so a last partial line is kept.
        out.insert(text.substr(at, nl - at));
        at = nl == std::string::npos ? text.size() : nl + 1;
    }
    return out;
}

// The list flags choose only what is printed, not what is deleted. The first tree names its three
// files and no directory; the second names its directories, the top included, but not the file
// inside.
TEST_F(FileWalk, DeleteTreeListsWhatItRemoves)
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
    EXPECT_EQ(fs__delete_tree(top.c_str(), 0, FS_LIST_FILES, nullptr, &err), 1);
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
    EXPECT_EQ(fs__delete_tree((dir_ / "u").c_str(), 0, FS_LIST_DIRS, nullptr, &err), 1);
    out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(lines(out), (std::set<std::string>{"(dir)  \"" + (dir_ / "u/d") + "\" deleted.",
                                                 "(dir)  \"" + (dir_ / "u") + "\" deleted."}));
}

TEST_F(FileWalk, DeleteTreeOfAFileRemovesOnlyThatFile)
{
    write_file(dir_ / "f", "x");
    write_file(dir_ / "g", "y");
    int err = -1;
    testing::internal::CaptureStdout();
    EXPECT_EQ(fs__delete_tree((dir_ / "f").c_str(), 0, FS_LIST_FILES, nullptr, &err), 1);
    // With one deletion there is no order to worry about, so the output is compared exactly,
    // newline included.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "(file) \"" + (dir_ / "f") + "\" deleted.\n");
    EXPECT_FALSE(exists(dir_ / "f"));
    EXPECT_TRUE(exists(dir_ / "g"));
}

// Three kinds of link are planted: to a directory, to a file and to nothing. Each must go as a
// link, with no error, while the file outside keeps its contents.
TEST_F(FileWalk, LinksOutOfTheTreeAreRemovedAsLinks)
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
    EXPECT_EQ(
        fs__delete_tree((dir_ / "t").c_str(), 0, FS_LIST_FILES | FS_LIST_DIRS, record_error, &err),
        1);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(err, 0);
    EXPECT_TRUE(g_reports.empty());
    EXPECT_FALSE(exists(dir_ / "t"));
    EXPECT_EQ(read_file(dir_ / "outside/precious"), "keep");
    // A link has no type name of its own, so it is listed under the padded "(?)".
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
    // The scratch directory that holds the tree, the decoy and the place the real directory is
    // moved to.
    std::string root;
    std::set<std::string> seen;
};

// Acts on the visit that comes before a directory is searched. At that moment "sub" is renamed to
// "moved" and a link to "outside" takes its old name, so a walk that went by name again would end
// up in the decoy.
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

TEST_F(FileWalk, ADirectorySwappedForALinkMidWalkIsNotFollowed)
{
    mk("outside");
    write_file(dir_ / "outside/secret", "");
    mk("t");
    mk("t/sub");
    write_file(dir_ / "t/sub/mine", "");
    SwapState s{dir_.path(), {}};
    char path[FS_PATH_MAX];
    // The walk takes a writable buffer and its size, so the path is copied into one with room for
    // longer names.
    std::snprintf(path, sizeof path, "%s", (dir_ / "t").c_str());
    int which = -1, err = -1;
    EXPECT_EQ(
        fs__walk(path, sizeof path, nullptr, 0, 0, &s, swap_visit, nullptr, nullptr, &which, &err),
        1);
    // The entry is shown under its old path, though the directory now lies in "moved".
    EXPECT_TRUE(s.seen.count(dir_ / "t/sub/mine")) << "the directory that was opened is walked";
    EXPECT_FALSE(s.seen.count(dir_ / "t/sub/secret"));
}

// Below the administrative directory "~a" on disk is "A" to callers. The name of 120 such pairs
// has 240 bytes on disk, which the system accepts, but only 120 characters in the form the walk
// reports.
TEST_F(FileWalk, AnUndeletableFileIsReportedAndTheWalkGoesOn)
{
    /* A name stored below the administrative directory whose caller form is
       short but whose mapped form is over the limit cannot be named by any
       file call, so it cannot be deleted either. */
    std::string admin = dir_ / "admin";
    ASSERT_EQ(mkdir(admin.c_str(), 0700), 0);
    // The mapping depends on this directory, so it must be set before any call that is to
    // translate names.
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
    // Makes sure that the caller's form of the path is within the limit, so that only the mapped
    // form can be too long.
    ASSERT_LT(stuck.size(), static_cast<size_t>(FS_PATH_MAX));

    int err = 0;
    // A capital T stands for "~t" on disk, which does not exist, so the lower case tree is not
    // touched.
    EXPECT_EQ(fs__delete_tree((admin + "/T").c_str(), 0, 0, record_error, &err), 0)
        << "the tree name is mapped too";
    EXPECT_EQ(err, ENOENT);
    // Drops what the failed call above may have reported, so that the count below covers one
    // deletion.
    g_reports.clear();

    EXPECT_EQ(fs__delete_tree((admin + "/t").c_str(), 0, 0, record_error, &err), 0);
    // The result keeps the first error. The later ENOTEMPTY, for the top directory that still
    // holds the stuck file, appears only as a report.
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
    // Everything that can be deleted is gone, including the subdirectory, whichever order the
    // entries came in.
    EXPECT_FALSE(exists(admin + "/t/~other"));
    EXPECT_FALSE(exists(admin + "/t/d"));
}

// The stuck file alone would lead to a second report when the top directory cannot be removed.
// With the stop request the walk ends before that, leaving one report.
TEST_F(FileWalk, AnErrorRoutineCanStopTheWalk)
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
    // The codes are kept in the order they came. Entries with the same name share a list, so names
    // in a test tree should differ.
    std::map<std::string, std::vector<int>> codes; /* by name */
    // Names of directories that note_visit asks the walk to leave out.
    std::set<std::string> prune;
    std::vector<std::string> parallel_paths;
    // Belongs index by index to parallel_paths.
    std::vector<int> parallel_errors;
};

// Records a visit and checks the entry's own fields. The parallel entry is null in a walk of one
// tree, and it is skipped for the dot entries.
int note_visit(fs__walk_entry *e, fs__walk_entry *p, void *arg, int code, int *, int *action, int *)
{
    auto *v = static_cast<Visits *>(arg);
    v->codes[e->name].push_back(code);
    if (p != nullptr && code != FS_VISIT_DOT) {
        v->parallel_paths.push_back(p->path);
        v->parallel_errors.push_back(p->error);
    }
    // Pruning is asked for on the visit before the search, since afterwards the contents would
    // already have been walked.
    if (code == FS_VISIT_DIR_PRE && v->prune.count(e->name)) *action |= FS_ACT_PRUNE;
    // The directory length stops before the separator: with path "/s/t/f" and length 4, the name
    // starts at 5.
    EXPECT_EQ(std::string(e->path).substr(e->dir_length + 1), std::string(e->name)) << e->path;
    return 0;
}

/* Gives up root for the nobody account; true when the process runs without
 * privileges (root passes by every permission these tests are about). */
bool run_unprivileged()
{
    if (geteuid() != 0) return true;
    struct passwd *pw = getpwnam("nobody");
    // The order matters: groups first and the user last, because after setuid the process no
    // longer has the right to change its groups.
    return pw != nullptr && setgroups(0, nullptr) == 0 && setgid(pw->pw_gid) == 0 &&
           setuid(pw->pw_uid) == 0;
}

/* Hands the scratch tree over to the account run_unprivileged gives. */
void hand_over(const kd_test::ScratchDir &dir)
{
    // Without root the helper keeps this same account, which already owns what the test created.
    if (geteuid() != 0) return;
    // The callback of nftw is a plain function pointer, so the lambda cannot capture anything.
    // Static variables can be used in it without a capture.
    static uid_t uid;
    static gid_t gid;
    struct passwd *pw = getpwnam("nobody");
    // A failed assertion only leaves this function, which is why callers wrap it in
    // ASSERT_NO_FATAL_FAILURE.
    ASSERT_NE(pw, nullptr);
    uid = pw->pw_uid;
    gid = pw->pw_gid;
    auto give = [](const char *path, const struct stat *, int, struct FTW *) {
        return lchown(path, uid, gid);
    };
    // FTW_PHYS keeps the change of owner from following links. A failing lchown ends the traversal
    // with a nonzero result.
    ASSERT_EQ(nftw(dir.path().c_str(), give, 16, FTW_PHYS), 0);
}

int print_visit(fs__walk_entry *e, fs__walk_entry *, void *, int code, int *, int *, int *)
{
    // Prints code, error and name, so "visit 1 0 closed" is the visit before the search of
    // "closed", without an error.
    std::printf("visit %d %d %s\n", code, e->error, e->name);
    return 0;
}

int print_report(int which, const char *path, int error, int code, int *, void *)
{
    std::printf("report %d %d %d %s\n", which, error, code, path != nullptr ? path : "");
    return 0;
}

/* Without privileges: walks ("walk") or deletes ("delete") the tree at
 * argv[1], printing each visit, each report and the result. */
KD_TEST_HELPER(unprivileged_walk)
{
    // Here argv[0] is the first argument given by the test, not a program name. The exit code 10
    // makes a failed setup visible, because the tests require 0.
    if (argc != 2 || !run_unprivileged()) return 10;
    fs__init();
    int which = 0, err = 0;
    // Any first argument other than "delete" walks the tree without changing it.
    if (std::string(argv[0]) == "delete") {
        fs__delete_tree(argv[1], 0, 0, print_report, &err);
    } else {
        char path[FS_PATH_MAX];
        std::snprintf(path, sizeof path, "%s", argv[1]);
        fs__walk(path, sizeof path, nullptr, 0, 0, nullptr, print_visit, print_report, nullptr,
                 &which, &err);
    }
    // The error code is printed in place of the return value, so the test sees which error the
    // call settled on.
    std::printf("result %d\n", err);
    fs__term();
    return 0;
}

/* The lines of an unprivileged helper's output that contain what. */
std::vector<std::string> lines_with(const kd_test::HelperResult &r, const std::string &what)
{
    // Unlike lines, this keeps order and repeats, so a test can check that a line occurs exactly
    // once.
    std::vector<std::string> out;
    size_t at = 0;
    while (at < r.output.size()) {
        size_t nl = r.output.find('\n', at);
        std::string line = r.output.substr(at, nl - at);
        if (line.find(what) != std::string::npos) out.push_back(line);
        at = nl == std::string::npos ? r.output.size() : nl + 1;
    }
    return out;
}

TEST_F(FileWalk, AFileInAReadOnlyDirectoryIsReported)
{
    mk("t");
    mk("t/locked");
    write_file(dir_ / "t/locked/f", "");
    write_file(dir_ / "t/g", "");
    // Deleting a name needs write permission on the directory that holds it. The mode 0500
    // therefore protects "f" but still lets the walk find it, while "g" lies in a writable
    // directory.
    ASSERT_EQ(chmod((dir_ / "t/locked").c_str(), 0500), 0);
    ASSERT_NO_FATAL_FAILURE(hand_over(dir_));
    kd_test::HelperResult r = kd_test::run_helper("unprivileged_walk", {"delete", dir_ / "t"});
    ASSERT_TRUE(kd_test::exited_with(r.status, 0)) << r.output;
    std::string eacces = std::to_string(EACCES);
    // The 0 after the error is the code of a file visit. One matching line means the failure is
    // reported once.
    EXPECT_EQ(lines_with(r, "report 1 " + eacces + " 0 "),
              std::vector<std::string>{"report 1 " + eacces + " 0 " + (dir_ / "t/locked/f")});
    // Later failures do not replace the first error, and "g" is deleted all the same.
    EXPECT_EQ(lines_with(r, "result"), std::vector<std::string>{"result " + eacces});
    EXPECT_FALSE(exists(dir_ / "t/g"));
}

TEST_F(FileWalk, AnUnreadableDirectoryIsVisitedAsEmpty)
{
    mk("t");
    mk("t/closed");
    write_file(dir_ / "t/closed/hidden", "");
    write_file(dir_ / "t/f", "");
    // With mode 0 the directory cannot be opened for reading. The walk still gives both of its
    // visits, with error 0, and nothing for what lies inside.
    ASSERT_EQ(chmod((dir_ / "t/closed").c_str(), 0), 0);
    ASSERT_NO_FATAL_FAILURE(hand_over(dir_));
    kd_test::HelperResult r = kd_test::run_helper("unprivileged_walk", {"walk", dir_ / "t"});
    ASSERT_TRUE(kd_test::exited_with(r.status, 0)) << r.output;
    EXPECT_EQ(lines_with(r, "closed"),
              (std::vector<std::string>{"visit 1 0 closed", "visit 2 0 closed"}))
        << r.output;
    EXPECT_TRUE(lines_with(r, "hidden").empty());
    // The space in front ties the match to the start of the printed name.
    EXPECT_EQ(lines_with(r, " f"), std::vector<std::string>{"visit 0 0 f"});
    EXPECT_EQ(lines_with(r, "result"), std::vector<std::string>{"result 0"});
    /* The same as the start of a walk. */
    r = kd_test::run_helper("unprivileged_walk", {"walk", dir_ / "t/closed"});
    ASSERT_TRUE(kd_test::exited_with(r.status, 0)) << r.output;
    // As the start of the walk the same directory gets the codes 5 and 6 in place of 1 and 2.
    EXPECT_EQ(lines_with(r, "closed"),
              (std::vector<std::string>{"visit 5 0 closed", "visit 6 0 closed"}))
        << r.output;
    EXPECT_EQ(lines_with(r, "result"), std::vector<std::string>{"result 0"});
}

// Unlike fs__delete_tree, which removes such a link, the walk goes through it. The visits carry
// the name of the link, not that of its target.
TEST_F(FileWalk, AStartThatIsALinkToADirectoryIsWalked)
{
    mk("t");
    write_file(dir_ / "t/in", "");
    ASSERT_EQ(symlink((dir_ / "t").c_str(), (dir_ / "start").c_str()), 0);
    Visits v;
    char path[FS_PATH_MAX];
    std::snprintf(path, sizeof path, "%s", (dir_ / "start").c_str());
    int which = -1, err = -1;
    EXPECT_EQ(
        fs__walk(path, sizeof path, nullptr, 0, 0, &v, note_visit, nullptr, nullptr, &which, &err),
        1);
    EXPECT_EQ(v.codes["start"], (std::vector<int>{FS_VISIT_TOP_PRE, FS_VISIT_TOP_POST}));
    EXPECT_EQ(v.codes["in"], (std::vector<int>{FS_VISIT_FILE}));
}

// The numbers are written out to fix the values themselves, which the helper's printed lines rely
// on too: 5 and 6 around the start, 1 and 2 around a directory, 0 for a file and 8 for a dot
// entry.
TEST_F(FileWalk, WalkCodesFollowEachEntry)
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
    // A flag without meaning must be ignored, not refused.
    EXPECT_EQ(fs__walk(path, sizeof path, nullptr, 0, unknown_walk_flag, &v, note_visit, nullptr,
                       nullptr, &which, &err),
              1);
    EXPECT_EQ(err, 0);
    EXPECT_EQ(v.codes["t"], (std::vector<int>{5, 6}));
    EXPECT_EQ(v.codes["d"], (std::vector<int>{1, 2}));
    EXPECT_EQ(v.codes["in"], (std::vector<int>{0}));
    EXPECT_EQ(v.codes["f"], (std::vector<int>{0}));
    EXPECT_EQ(v.codes["skip"], (std::vector<int>{1})) << "a pruned directory is not visited again";
    EXPECT_EQ(v.codes.count("hidden"), 0u);
    // One visit for each searched directory. The pruned one adds none, as it is never searched.
    EXPECT_EQ(v.codes["."], (std::vector<int>{8, 8})) << "t and d are searched";
    EXPECT_EQ(v.codes[".."], (std::vector<int>{8, 8}));
    EXPECT_STREQ(path, (dir_ / "t").c_str()) << "the caller's path is left as it was";
}

// A start that does not exist is reported to the error routine and never shown to the visit
// routine. The failing path is also copied out for the caller.
TEST_F(FileWalk, WalkOfAMissingStart)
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

    // The text alone fills FS_PATH_MAX bytes, so the terminator would no longer fit in the size
    // passed.
    std::string long_path(FS_PATH_MAX, 'p');
    EXPECT_EQ(fs__walk(long_path.data(), FS_PATH_MAX, nullptr, 0, 0, &v, note_visit, nullptr,
                       nullptr, &which, &err),
              0);
    EXPECT_EQ(err, FS_ERR_PATH_TOO_LONG);
}

// The walk goes through "a" and pairs each entry with the same name below "b". A missing partner
// is no failure: the walk succeeds, and ENOENT stands in the parallel entry.
TEST_F(FileWalk, ParallelTreeFollowsTheNames)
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
    // The second flag is what has the parallel entries looked up, so that their error field tells
    // whether they exist.
    EXPECT_EQ(fs__walk(path, sizeof path, ppath, sizeof ppath,
                       FS_WALK_PARALLEL | FS_WALK_STAT_PARALLEL, &v, note_visit, nullptr, nullptr,
                       &which, &err),
              1);
    std::map<std::string, int> by_path;
    for (size_t i = 0; i < v.parallel_paths.size(); i++)
        by_path[v.parallel_paths[i]] = v.parallel_errors[i];
    EXPECT_EQ(by_path[dir_ / "b/both"], 0);
    EXPECT_EQ(by_path[dir_ / "b/only"], ENOENT);

    std::snprintf(ppath, sizeof ppath, "%s", (dir_ / "nope").c_str());
    char failed[FS_PATH_MAX];
    // With FS_WALK_NEED_PTOP the top of the second tree must exist. Its absence fails the whole
    // call, and 2 names the second path as the cause.
    EXPECT_EQ(fs__walk(path, sizeof path, ppath, sizeof ppath, FS_WALK_PARALLEL | FS_WALK_NEED_PTOP,
                       &v, note_visit, nullptr, failed, &which, &err),
              0);
    EXPECT_EQ(which, 2);
    EXPECT_EQ(err, ENOENT);
    EXPECT_STREQ(failed, ppath);
}

} // namespace
