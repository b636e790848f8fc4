// A tree of this system's own NDMP host backed up by the real programs:
// kdtar -g names the tape host "tapehost", whose kdndmpd is both the data
// service (its archive engine walks the tree) and the mover in front of the
// virtual drive. What reaches the tape is read back through the device
// layer and must be a tar image GNU tar lists and extracts as the tree;
// kdtar's index of the backup must name each path of the tree as lstat
// sees it.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "programs/kdtar/tests/first_tape_file.h"
#include "programs/kdtar/tests/kdtar_ndmp_installation.h"
#include "testsupport/command_output.h"

namespace
{

// Runs command in a shell; its exit status, what it said in *out.
int run(const std::string &command, std::string *out)
{
    const int status = kd_test::run_shell(command + " 2>&1", out);
    return status != -1 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class KdtarEngineBackup : public kd_test::KdtarNdmpInstallation
{
  protected:
    std::string tree;

    void SetUp() override
    {
        KdtarNdmpInstallation::SetUp();
        if (HasFatalFailure()) return;
        // Nested directories, files of several sizes (one over a block,
        // one empty), modes, a symbolic link and a second link to a file.
        tree = work.path() + "/tree";
        const std::string t = tree;
        std::string said;
        ASSERT_EQ(run("mkdir -p " + t + "/a/b/c " + t + "/empty && printf 'one\\n' > " + t +
                          "/top.txt && head -c 300000 /dev/urandom > " + t + "/a/big.bin && : > " +
                          t + "/a/b/zero && printf 'deep\\n' > " + t +
                          "/a/b/c/deep.txt && chmod 0600 " + t + "/top.txt && chmod 0751 " + t +
                          "/a/b && ln -s ../top.txt " + t + "/a/link && ln " + t +
                          "/a/b/c/deep.txt " + t + "/a/hard.txt",
                      &said),
                  0)
            << said;
    }
};

TEST_F(KdtarEngineBackup, TheEngineWritesTheTreeToTapeAsGnuTarReadsIt)
{
    const std::string bdf = work.path() + "/own.bdf";
    kd_test::write_file(bdf, ":tapehost\n+" + tree + "\n");
    kd_test::ProgramResult b = kdtar({"-g", bdf, "-v", "-SG", "-SU"});
    ASSERT_TRUE(b.finished) << b.output << servers();
    EXPECT_TRUE(kd_test::kdtar_ended_well(b)) << b.output << servers();
    EXPECT_NE(b.output.find("path " + tree + " completed, status 0"), std::string::npos)
        << b.output << servers();
    // The data service's statistics under kdtar's names for them: five
    // directories, four files (hard.txt is deep.txt's second link) of
    // 1 + 586 + 0 + 1 blocks, written as (588 + 1) / 2 kbytes.
    const size_t statistics = b.output.find("\nBackup statistics:\n");
    ASSERT_NE(statistics, std::string::npos) << b.output;
    for (const char *line :
         {"\nentries_scanned 11\n", "\nentries_excluded 0\n", "\nentries_skipped 0\n",
          "\nfiles 4\n", "\ndirectories 5\n", "\nhardlinks 1\n", "\nsymlinks 1\n",
          "\nfilesys_errors 0\n", "\nfile_kbytes 294\n"})
        EXPECT_NE(b.output.find(line, statistics), std::string::npos) << line << b.output;

    // The drive's first tape file: the label, then the engine's stream.
    const std::string image = work.path() + "/image";
    kd_test::write_file(image, kd_test::first_tape_file(drive_dir, 65536));
    std::string listing;
    ASSERT_EQ(run("tar -tvf " + image, &listing), 0) << listing;
    const std::string rel = tree.substr(1);
    for (const std::string name : {"/top.txt", "/a/big.bin", "/a/b/c/deep.txt", "/a/link -> "})
        EXPECT_NE(listing.find(rel + name), std::string::npos) << name << "\n" << listing;
    // deep.txt comes first in byte order: hard.txt is its second link.
    EXPECT_NE(listing.find(rel + "/a/hard.txt link to " + rel + "/a/b/c/deep.txt"),
              std::string::npos)
        << listing;
    EXPECT_NE(listing.find("-rw------- "), std::string::npos) << listing;

    const std::string x = work.path() + "/x";
    std::string said;
    ASSERT_EQ(run("mkdir " + x + " && tar -xf " + image + " --exclude='###*' -C " + x +
                      " && diff -r --no-dereference " + tree + " " + x + tree,
                  &said),
              0)
        << said << listing;
    // Modes, types and link counts as they were (diff compares neither).
    const std::string shape = "cd '%s' && find . -printf '%%p %%m %%y %%n %%l\\n' | sort";
    std::string want, got;
    for (auto [dir, out] : {std::pair{tree, &want}, std::pair{x + tree, &got}}) {
        char cmd[2048];
        std::snprintf(cmd, sizeof cmd, shape.c_str(), dir.c_str());
        ASSERT_EQ(run(cmd, out), 0) << *out;
    }
    EXPECT_EQ(want, got);
}

// One path of kdtar's index: its stat record's mode word and size.
struct Indexed {
    unsigned mode = 0;
    unsigned long long size = 0;
    bool stated = false;
};

// The paths kdtar's index names, each under the directories its '+' and
// '-' records opened around it, with the 's' record just before it.
std::map<std::string, Indexed> index_paths(const std::string &index)
{
    std::map<std::string, Indexed> out;
    std::vector<std::string> dirs;
    Indexed pending;
    std::istringstream lines(index);
    // The include path's leading "/" is a component of its own ("+/").
    auto path_of = [&](const std::string &leaf) {
        std::string p;
        for (const std::string &d : dirs)
            if (d != "/") p += "/" + d;
        return leaf == "/" ? std::string("/") : p + "/" + leaf;
    };
    for (std::string line; std::getline(lines, line);) {
        if (line.empty()) continue;
        const char type = line[0];
        const std::string text = line.substr(1);
        if (type == 's') {
            unsigned uid = 0, gid = 0;
            char size[32] = {};
            pending = Indexed{};
            pending.stated = std::sscanf(text.c_str(), "%u,%u,x%31[0-9a-f],%o", &uid, &gid, size,
                                         &pending.mode) == 4;
            pending.size = std::strtoull(size, nullptr, 16);
            continue;
        }
        if (type == '+') {
            out[path_of(text)] = pending;
            dirs.push_back(text);
        } else if ((type == '-' || type == '^') && !dirs.empty()) {
            dirs.pop_back();
        } else if (type == ' ') {
            out[path_of(text)] = pending;
        }
        pending = Indexed{};
    }
    return out;
}

// The stat record's mode word of st: the permission bits, with 010000 for a
// file, 060000 for a directory, 040000 for a character device.
unsigned index_mode(const struct stat &st)
{
    unsigned kind = S_ISREG(st.st_mode)    ? 010000
                    : S_ISDIR(st.st_mode)  ? 060000
                    : S_ISCHR(st.st_mode)  ? 040000
                    : S_ISLNK(st.st_mode)  ? 030000
                    : S_ISBLK(st.st_mode)  ? 050000
                    : S_ISFIFO(st.st_mode) ? 070000
                                           : 0;
    return kind | (st.st_mode & 07777);
}

// The index of a backup with the entries' stat records names every path of
// the nested tree under its own directories, with its kind, mode and size
// (of a file) as lstat gives them.
TEST_F(KdtarEngineBackup, TheIndexNamesEachPathOfTheTreeAsLstatSeesIt)
{
    const std::string bdf = work.path() + "/own.bdf";
    kd_test::write_file(bdf, ":tapehost\n+" + tree + "\n");
    kd_test::ProgramResult b = kdtar({"-g", bdf, "-v", "-SU", "-X", "stat"});
    ASSERT_TRUE(b.finished) << b.output << servers();
    // It ends without a warning either.
    EXPECT_TRUE(kd_test::kdtar_ended_well(b)) << b.output << servers();
    EXPECT_NE(b.output.find("path " + tree + " completed, status 0"), std::string::npos)
        << b.output << servers();
    std::string index;
    ASSERT_EQ(run("cat " + admin + "/history/host/tapehost/*", &index), 0) << index << b.output;
    const std::map<std::string, Indexed> indexed = index_paths(index);

    std::string found;
    ASSERT_EQ(run("cd " + tree + " && find . -mindepth 1 | sort", &found), 0) << found;
    std::istringstream paths(found);
    size_t count = 0;
    for (std::string rel; std::getline(paths, rel); ++count) {
        const std::string path = tree + rel.substr(1);
        SCOPED_TRACE(path);
        struct stat st {
        };
        ASSERT_EQ(lstat(path.c_str(), &st), 0);
        const auto it = indexed.find(path);
        ASSERT_NE(it, indexed.end()) << index;
        ASSERT_TRUE(it->second.stated) << index;
        EXPECT_EQ(it->second.mode, index_mode(st)) << std::oct << it->second.mode << index;
        if (S_ISREG(st.st_mode)) {
            EXPECT_EQ(it->second.size, static_cast<unsigned long long>(st.st_size)) << index;
        }
    }
    // Nothing below the tree that is not in it.
    size_t below = 0;
    for (const auto &[path, entry] : indexed)
        below += path.rfind(tree + "/", 0) == 0 ? 1 : 0;
    EXPECT_EQ(below, count) << index;
}

} // namespace
