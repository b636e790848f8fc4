/* Copies made by a walk's visit routine of the entry it is visiting into the
 * parallel tree: the way trees are copied. */
#include "platform/files/checked_calls.h"
#include "platform/errors/errors.h"
#include "platform/files/file_io.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <functional>
#include <map>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "platform/files/tests/file_io_fixture.h"

namespace
{

using kd_test::exists;
using kd_test::read_file;
using kd_test::write_file;

using CopyDuringWalk = kd_test::FileModuleTest;

/* What one copy gave. */
struct Outcome {
    int result;
    int which;
    int err;
    std::string name;
};

/* A tree copy: directories made on the way down, every other entry copied
 * with options; outcomes by the entry's path below the walked top. */
struct TreeCopy {
    int options = 0;
    int name_size = FS_PATH_MAX;
    size_t top_length = 0;
    std::map<std::string, Outcome> outcomes;
    std::vector<std::string> order; /* files and directories left, as visited */
    std::function<void(const std::string &)> after_dir;
};

int copy_visit(fs__walk_entry *e, fs__walk_entry *p, void *arg, int code, int *, int *, int *)
{
    auto *t = static_cast<TreeCopy *>(arg);
    std::string rel = std::string(e->path).substr(std::min(t->top_length, std::strlen(e->path)));
    if (code == FS_VISIT_TOP_PRE || code == FS_VISIT_DIR_PRE) {
        struct stat st;
        if (stat(p->path, &st) != 0 && cs__mkdir(p->path, 0700) != 0)
            ADD_FAILURE() << "mkdir " << p->path;
    } else if (code == FS_VISIT_FILE) {
        char name[FS_PATH_MAX] = "";
        Outcome o{};
        o.result =
            fs__copy_file64(e->path, p->path, t->options, name, t->name_size, &o.which, &o.err);
        o.name = name;
        t->outcomes[rel] = o;
        t->order.push_back(rel);
    } else if (code == FS_VISIT_DIR_POST) {
        t->order.push_back(rel + "/");
        if (t->after_dir) t->after_dir(rel);
    }
    return 0;
}

void walk_copy(const std::string &from, const std::string &to, TreeCopy &t)
{
    char path[FS_PATH_MAX], ppath[FS_PATH_MAX];
    std::snprintf(path, sizeof path, "%s", from.c_str());
    std::snprintf(ppath, sizeof ppath, "%s", to.c_str());
    t.top_length = from.size();
    int which = -1, err = -1;
    EXPECT_EQ(fs__walk(path, sizeof path, ppath, sizeof ppath, FS_WALK_PARALLEL, &t, copy_visit,
                       nullptr, nullptr, &which, &err),
              1);
}

/* Every entry below root with its kind and permissions, by path below it. */
void list_tree(const std::string &root, const std::string &rel,
               std::map<std::string, std::string> &out)
{
    DIR *d = opendir((root + rel).c_str());
    ASSERT_NE(d, nullptr) << root + rel;
    while (struct dirent *de = readdir(d)) {
        std::string name = de->d_name;
        if (name == "." || name == "..") continue;
        std::string path = rel + "/" + name;
        struct stat st;
        ASSERT_EQ(lstat((root + path).c_str(), &st), 0);
        char mode[16];
        std::snprintf(mode, sizeof mode, "%o", static_cast<unsigned>(st.st_mode));
        out[path] = mode;
        if (S_ISDIR(st.st_mode))
            list_tree(root, path, out);
        else if (S_ISREG(st.st_mode))
            out[path] += " " + read_file(root + path);
    }
    closedir(d);
}

/* Files before and after subdirectories, at three levels, land each in its
 * own parallel directory with its data and permissions; a link in the tree
 * is copied as what it leads to. */
TEST_F(CopyDuringWalk, EachFileLandsInItsOwnParallelDirectory)
{
    mk("t");
    mk("t/a");
    mk("t/a/deep");
    mk("t/b");
    std::map<std::string, std::string> expected;
    const char *dirs[] = {"", "/a", "/a/deep", "/b"};
    int n = 0;
    for (const char *d : dirs)
        for (int i = 0; i < 12; i++, n++) {
            std::string rel = std::string(d) + "/f" + std::to_string(i);
            std::string data = "data of " + rel + std::string(static_cast<size_t>(n) * 37, 'x');
            write_file(dir_ / ("t" + rel), data);
            mode_t mode = i % 3 == 0 ? 0600 : i % 3 == 1 ? 0640 : 0751;
            ASSERT_EQ(chmod((dir_ / ("t" + rel)).c_str(), mode), 0);
        }
    write_file(dir_ / "t/b/empty", "");
    ASSERT_EQ(symlink("../a/f3", (dir_ / "t/b/link").c_str()), 0);
    std::map<std::string, std::string> source;
    list_tree(dir_ / "t", "", source);

    TreeCopy t;
    t.options = FS_COPY_SOURCE_MODE;
    walk_copy(dir_ / "t", dir_ / "copy", t);
    for (const auto &[rel, o] : t.outcomes) {
        EXPECT_EQ(o.result, 1) << rel << ": " << o.err;
        EXPECT_EQ(o.name, dir_ / ("copy" + rel)) << "the destination as given";
    }
    std::map<std::string, std::string> copied;
    list_tree(dir_ / "copy", "", copied);
    std::string link_copy = copied["/b/link"];
    source.erase("/b/link");
    copied.erase("/b/link");
    EXPECT_EQ(copied, source);
    EXPECT_EQ(link_copy, source["/a/f3"]) << "the file the link leads to";
}

/* The copies of a walk refuse what the copies of a path refuse: a link at
 * the destination is never written through, an existing file is kept
 * without the replace option, sharing conflicts leave both files alone,
 * and a failed copy leaves nothing behind. */
TEST_F(CopyDuringWalk, CopiesKeepRefusingLinksAndSharingConflicts)
{
    mk("t");
    mk("copy");
    write_file(dir_ / "precious", "precious");
    const char *names[] = {"to_link", "dangling", "replaced", "held_dst", "held_src", "fresh"};
    for (const char *n : names)
        write_file(dir_ / ("t/" + std::string(n)), std::string("new ") + n);
    ASSERT_EQ(symlink((dir_ / "precious").c_str(), (dir_ / "copy/to_link").c_str()), 0);
    ASSERT_EQ(symlink((dir_ / "nowhere").c_str(), (dir_ / "copy/dangling").c_str()), 0);
    write_file(dir_ / "copy/replaced", "old contents, longer than the new");
    write_file(dir_ / "copy/held_dst", "held");
    int deny_writing = -1, deny_reading = -1, err = -1;
    ASSERT_EQ(fs__open64((dir_ / "copy/held_dst").c_str(), FS_O_READ | FS_O_SHARE_READ, 0,
                         &deny_writing, &err),
              1);
    ASSERT_EQ(fs__open64((dir_ / "t/held_src").c_str(), FS_O_WRITE | FS_O_SHARE_WRITER, 0,
                         &deny_reading, &err),
              1);

    struct Expect {
        const char *name;
        int result, which, err;
        const char *left; /* the destination afterwards; null: nothing there */
    } cases[] = {
        {"to_link", 0, FS_WHICH_SECOND, EEXIST, "precious"},
        {"dangling", 0, FS_WHICH_SECOND, EEXIST, nullptr},
        {"replaced", 1, FS_WHICH_NONE, 0, "new replaced"},
        {"held_dst", 0, FS_WHICH_SECOND, ER_SYSTEM_BASE + EBUSY, "held"},
        {"held_src", 0, FS_WHICH_FIRST, ER_SYSTEM_BASE + EBUSY, nullptr},
        {"short_name", 0, FS_WHICH_SECOND, FS_ERR_PATH_TOO_LONG, nullptr},
        {"fresh", 1, FS_WHICH_NONE, 0, "new fresh"},
    };
    TreeCopy t;
    t.options = FS_COPY_REPLACE;
    walk_copy(dir_ / "t", dir_ / "copy", t);
    /* The same walk with a name buffer too small for any destination. */
    TreeCopy small;
    small.name_size = 4;
    mk("t2");
    write_file(dir_ / "t2/short_name", "data");
    walk_copy(dir_ / "t2", dir_ / "copy", small);
    t.outcomes["/short_name"] = small.outcomes["/short_name"];

    for (const Expect &c : cases) {
        const Outcome &o = t.outcomes["/" + std::string(c.name)];
        EXPECT_EQ(o.result, c.result) << c.name;
        EXPECT_EQ(o.which, c.which) << c.name;
        EXPECT_EQ(o.err, c.err) << c.name;
        std::string dst = dir_ / ("copy/" + std::string(c.name));
        struct stat st;
        if (std::string(c.name) == "to_link" || std::string(c.name) == "dangling") {
            ASSERT_EQ(lstat(dst.c_str(), &st), 0) << c.name;
            EXPECT_TRUE(S_ISLNK(st.st_mode)) << c.name << ": the link stays";
        } else if (c.left == nullptr) {
            EXPECT_FALSE(exists(dst)) << c.name << ": no partial destination";
        }
        if (c.left != nullptr) {
            EXPECT_EQ(read_file(dst), c.left) << c.name;
        }
    }
    EXPECT_FALSE(exists(dir_ / "nowhere"));
    fs__close64(deny_writing, &err);
    fs__close64(deny_reading, &err);
}

/* What the visit routine does to the parallel tree between the files of a
 * directory is seen by the copies after it: here the parallel directory is
 * moved aside and made afresh after each subdirectory. */
TEST_F(CopyDuringWalk, ALaterCopyFollowsTheParallelDirectoryAsItIsNow)
{
    mk("t");
    for (int i = 0; i < 20; i++) {
        write_file(dir_ / ("t/f" + std::to_string(i)), "file " + std::to_string(i));
        if (i % 5 == 0) mk("t/d" + std::to_string(i));
    }
    TreeCopy t;
    int moves = 0;
    std::string copy = dir_ / "copy";
    t.after_dir = [&](const std::string &) {
        std::string aside = copy + ".old" + std::to_string(moves++);
        if (rename(copy.c_str(), aside.c_str()) != 0 || mkdir(copy.c_str(), 0700) != 0)
            ADD_FAILURE() << "moving the copy aside";
    };
    walk_copy(dir_ / "t", copy, t);
    ASSERT_EQ(moves, 4);
    /* Each file is in the directory that was the copy when it was visited. */
    int generation = 0;
    for (const std::string &rel : t.order) {
        if (rel.back() == '/') {
            generation++;
            continue;
        }
        EXPECT_EQ(t.outcomes[rel].result, 1) << rel;
        std::string where = generation == moves ? copy : copy + ".old" + std::to_string(generation);
        EXPECT_EQ(read_file(where + rel), "file " + rel.substr(2)) << rel << " in " << where;
    }
}

/* Below the administrative directory the names stored on disk differ from
 * the caller's; a tree copied out of it has the caller's names. */
TEST_F(CopyDuringWalk, ATreeBelowTheAdministrativeDirectoryIsCopiedByItsNames)
{
    std::string admin = dir_ / "admin";
    ASSERT_EQ(mkdir(admin.c_str(), 0700), 0);
    ASSERT_EQ(cs__set_admin_dir(admin.c_str()), 1);
    ASSERT_EQ(cs__mkdir((admin + "/Tree").c_str(), 0700), 0);
    ASSERT_EQ(cs__mkdir((admin + "/Tree/Sub").c_str(), 0700), 0);
    const char *names[] = {"/Tree/Mixed", "/Tree/dot.", "/Tree/Sub/Upper", "/Tree/Sub/tilde~"};
    for (const char *n : names) {
        FILE *f = cs__fopen((admin + n).c_str(), "w");
        ASSERT_NE(f, nullptr) << n;
        std::fputs(n, f);
        std::fclose(f);
    }
    ASSERT_TRUE(exists(admin + "/~tree/~sub/~upper")) << "stored in mapped form";

    TreeCopy t;
    walk_copy(admin + "/Tree", dir_ / "out", t);
    EXPECT_EQ(t.outcomes.size(), 4u);
    for (const char *n : names) {
        std::string rel = std::string(n).substr(5);
        EXPECT_EQ(t.outcomes[rel].result, 1) << n << ": " << t.outcomes[rel].err;
        EXPECT_EQ(read_file(dir_ / ("out" + rel)), n);
    }
}

} // namespace
