// kdtar restoring a client of this system: the client is kdndmpd itself (the
// host "tapehost"), so its data service runs the archive engine on both
// legs. kdtar -g has the engine back a tree up onto the virtual tape
// through kdndmpd's mover; kdtar -x then has the engine restore that image,
// read back by the same mover, under another name.
#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "programs/kdtar/tests/kdtar_ndmp_installation.h"

namespace
{

using kd_test::kdtar_ended_well;

std::string output_of(const std::string &command)
{
    std::string out;
    FILE *p = popen(command.c_str(), "r");
    if (p == nullptr) return out;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, n);
    pclose(p);
    return out;
}

class KdtarEngineRestore : public kd_test::KdtarNdmpInstallation
{
  protected:
    std::string tree, dest;

    void SetUp() override
    {
        KdtarNdmpInstallation::SetUp();
        if (HasFatalFailure()) return;
        // Files of several sizes and modes (one spanning many records), an
        // empty and a nested directory, a relative, a dangling symbolic
        // link and a hard link.
        tree = work.path() + "/tree";
        dest = work.path() + "/dest";
        ASSERT_EQ(sh("mkdir -p " + tree + "/home/a/deep " + tree + "/empty " + dest +
                     " && printf 'one\\n' > " + tree +
                     "/home/a/f1 && head -c 300000 /dev/urandom > " + tree +
                     "/home/a/deep/big && : > " + tree + "/zero && printf '#!/bin/sh\\n' > " +
                     tree + "/home/run.sh && chmod 0755 " + tree +
                     "/home/run.sh && chmod 0600 " + tree + "/home/a/f1 && chmod 0751 " + tree +
                     "/home/a/deep && chmod 0700 " + tree + "/empty && ln -s f1 " + tree +
                     "/home/a/link && ln -s ../gone " + tree + "/home/dangling && ln " + tree +
                     "/home/a/f1 " + tree + "/home/hard"),
                  0);
    }

    // Backs the tree up from the client tapehost.
    void back_up()
    {
        const std::string bdf = work.path() + "/own.bdf";
        kd_test::write_file(bdf, ":tapehost\n+" + tree + "\n");
        kd_test::ProgramResult b = kdtar({"-g", bdf, "-v", "-SG", "-SU"});
        ASSERT_TRUE(kdtar_ended_well(b)) << b.output << servers();
        ASSERT_NE(b.output.find("path " + tree + " completed, status 0"), std::string::npos)
            << b.output << servers();
    }

    // Paths, modes, kinds, link targets and link counts below dir.
    static std::string shape(const std::string &dir)
    {
        return output_of("cd '" + dir + "' && find . -printf '%p %m %y %l %n\\n' | sort");
    }
};

TEST_F(KdtarEngineRestore, ABackupIsRestoredUnderAnotherNameAsItWas)
{
    back_up();
    if (HasFatalFailure()) return;
    write_rdf("engine", tree, dest + "/tree");
    if (HasFatalFailure()) return;
    kd_test::ProgramResult r = kdtar({"-x", "-F", "1", "-H", "tapehost", "-X", "rdf:engine"});
    ASSERT_TRUE(kdtar_ended_well(r)) << r.output << servers();
    EXPECT_EQ(sh("diff -r --no-dereference " + tree + " " + dest + "/tree"), 0)
        << r.output << servers();
    EXPECT_EQ(shape(tree), shape(dest + "/tree")) << r.output;
}

// A data service that refuses the restore leaves the mover waiting on the
// drive, whose close fails and disconnects its connection: kdtar still
// exits with the restore's status (not a crash in its NDMP clean-up), and
// the drive serves the next restore.
TEST_F(KdtarEngineRestore, ARestoreTheDataServiceRefusesEndsWithItsStatus)
{
    back_up();
    if (HasFatalFailure()) return;
    // The filer's data service restores only to a destination it is given.
    kd_test::ProgramResult r = kdtar({"-x", "-F", "1", "-H", "filer", tree});
    ASSERT_TRUE(r.finished && WIFEXITED(r.status)) << r.output << servers();
    EXPECT_NE(WEXITSTATUS(r.status), 0) << r.output;
    EXPECT_NE(r.output.find("to start restore - call can't be performed at this state"),
              std::string::npos)
        << r.output;

    write_rdf("engine", tree, dest + "/tree");
    if (HasFatalFailure()) return;
    r = kdtar({"-x", "-F", "1", "-H", "tapehost", "-X", "rdf:engine"});
    ASSERT_TRUE(kdtar_ended_well(r)) << r.output << servers();
    EXPECT_EQ(sh("diff -r --no-dereference " + tree + " " + dest + "/tree"), 0) << r.output;
}

// kdtar -t -G: the engine catalogs every entry of the image, each under
// its directories with the attributes it had, and kdtar writes the
// image's volume data window beside it; nothing is left to warn about.
TEST_F(KdtarEngineRestore, AListingWithAnIndexCatalogsEveryEntryUnderItsDirectories)
{
    back_up();
    if (HasFatalFailure()) return;
    kd_test::ProgramResult r = kdtar({"-t", "-G", "-F", "1", "-H", "tapehost"});
    ASSERT_TRUE(kdtar_ended_well(r)) << r.output << servers();

    const std::string history = root + "/admin/history/host/tapehost";
    const std::string raw = output_of("cat " + history + "/*.\\$raw.*");
    const std::string vdw = output_of("cat " + history + "/*.\\$vdw.*");
    // Each entry below the tree from the records: "+" enters a directory,
    // "-" leaves it, " " names a leaf, and the "s" record before either
    // gives owner, group, size, mode and time.
    std::vector<std::string> stack;
    std::string stat_line;
    std::set<std::string> cataloged;
    auto note = [&](const std::string &path, char kind) {
        if (path.rfind(tree + "/", 0) != 0) return;
        std::vector<std::string> f;
        std::stringstream fields(stat_line);
        for (std::string one; std::getline(fields, one, ',');)
            f.push_back(one);
        ASSERT_GE(f.size(), 5u) << path;
        std::string line = path.substr(tree.size() + 1) + " " + kind + " " + f[3] + " " + f[4];
        if (kind == 'f') line += " " + std::to_string(std::stoull(f[2].substr(1), nullptr, 16));
        cataloged.insert(line);
    };
    std::stringstream lines(raw);
    for (std::string line; std::getline(lines, line);) {
        if (line.empty()) continue;
        std::string here;
        for (const std::string &d : stack)
            here += "/" + d;
        if (line[0] == 's') {
            stat_line = line.substr(1);
        } else if (line[0] == '+') {
            stack.push_back(line.substr(1));
            note(here + "/" + line.substr(1), 'd');
        } else if (line[0] == '-') {
            if (!stack.empty()) stack.pop_back();
        } else if (line[0] == ' ') {
            struct stat st {};
            ASSERT_EQ(lstat((here + "/" + line.substr(1)).c_str(), &st), 0) << here << line;
            note(here + "/" + line.substr(1), S_ISREG(st.st_mode) && st.st_nlink == 1 ? 'f' : 'o');
        }
    }
    // The same from the tree itself.
    std::set<std::string> want;
    std::stringstream found(output_of("cd '" + tree + "' && find . -mindepth 1"));
    for (std::string path; std::getline(found, path);) {
        struct stat st {};
        ASSERT_EQ(lstat((tree + "/" + path).c_str(), &st), 0) << path;
        const char kind = S_ISDIR(st.st_mode)                        ? 'd'
                          : S_ISREG(st.st_mode) && st.st_nlink == 1 ? 'f'
                                                                     : 'o';
        char mode[16];
        std::snprintf(mode, sizeof mode, "%o", static_cast<unsigned>(st.st_mode & 07777));
        std::string line = path.substr(2) + " " + kind + " " + mode + " " +
                           std::to_string(st.st_mtime);
        if (kind == 'f') line += " " + std::to_string(st.st_size);
        want.insert(line);
    }
    EXPECT_EQ(want.size(), 11u);
    EXPECT_EQ(cataloged, want) << raw;
    // One section on the first volume: from block 1, the image's blocks.
    EXPECT_EQ(vdw.rfind("@VOL000001\nB65536\nW1,", 0), 0u) << vdw;
    EXPECT_EQ(r.output.find("Warning"), std::string::npos) << r.output;
}

} // namespace
