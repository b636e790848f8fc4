// A tree of this system's own NDMP host backed up by the real programs:
// kdtar -g names the tape host "tapehost", whose kdndmpd is both the data
// service (its archive engine walks the tree) and the mover in front of the
// virtual drive. What reaches the tape is read back through the device
// layer and must be a tar image GNU tar lists and extracts as the tree.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "programs/kdtar/tests/first_tape_file.h"
#include "programs/kdtar/tests/kdtar_ndmp_installation.h"

namespace
{

// Runs command in a shell; its exit status, what it said in *out.
int run(const std::string &command, std::string *out)
{
    FILE *p = popen((command + " 2>&1").c_str(), "r");
    if (p == nullptr) return -1;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0)
        out->append(buf, n);
    const int status = pclose(p);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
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
                          "/top.txt && head -c 300000 /dev/urandom > " + t +
                          "/a/big.bin && : > " + t + "/a/b/zero && printf 'deep\\n' > " + t +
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

} // namespace
