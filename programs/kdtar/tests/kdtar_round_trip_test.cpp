// A tree backed up and restored by the real program: kdtar -g has the data
// service of the NDMP host "filer" stream the tree to the mover of kdndmpd
// in front of a virtual tape drive; kdtar -x then has the same data service
// restore that image, read back by the same mover from the same tape, where
// the tree was. The test service daemon is the
// administrative server with the catalog and the object store. A backup
// that fails leaves no file-history working files behind.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <utility>

#include "programs/kdtar/tests/kdtar_ndmp_installation.h"
#include "testsupport/command_output.h"
#include "testsupport/file_compare.h"

namespace
{

class KdtarRoundTrip : public kd_test::KdtarNdmpInstallation
{
  protected:
    std::string tree, dest;

    // Whether the NDMP temporary directory still holds file-history working
    // files of a backup.
    bool working_files_left()
    {
        char temp[1024];
        int err = 0;
        if (!cvcf__ndmp_temp_dir(temp, sizeof temp, &err)) return true;
        return sh(std::string("ls '") + temp + "' 2>/dev/null | grep -q kdndmptemp") == 0;
    }

    // Paths, modes, kinds, link targets and link counts below dir.
    static std::string shape(const std::string &dir)
    {
        return kd_test::command_output("cd '" + dir +
                                       "' && find . -printf '%p %m %y %l %n\\n' | sort");
    }

    void SetUp() override
    {
        KdtarNdmpInstallation::SetUp();
        if (HasFatalFailure()) return;
        // Under one top directory (restored under its own name, as a
        // NetApp data service wants it): files of several sizes and modes,
        // an empty and a nested directory, a relative and a dangling
        // symbolic link.
        tree = work.path() + "/tree";
        dest = work.path() + "/dest";
        const std::string top = tree + "/top";
        ASSERT_EQ(sh("mkdir -p " + top + "/home/a/deep " + top + "/empty " + dest +
                     " && printf 'one\\n' > " + top +
                     "/home/a/f1 && head -c 300000 /dev/urandom > " + top +
                     "/home/a/deep/big && : > " + top + "/zero && printf '#!/bin/sh\\n' > " + top +
                     "/home/run.sh && chmod 0755 " + top + "/home/run.sh && chmod 0600 " + top +
                     "/home/a/f1 && chmod 0751 " + top + "/home/a/deep && chmod 0700 " + top +
                     "/empty && ln -s f1 " + top + "/home/a/link && ln -s ../gone " + top +
                     "/home/dangling"),
                  0);
    }
};

using kd_test::kdtar_ended_well;

TEST_F(KdtarRoundTrip, ABackedUpTreeIsRestoredAsItWas)
{
    const std::string bdf = work.path() + "/filer.bdf";
    kd_test::write_file(bdf, ":filer\n+" + tree + "\n");
    kd_test::ProgramResult b = kdtar({"-g", bdf, "-v", "-SG", "-SU"});
    ASSERT_TRUE(kdtar_ended_well(b)) << b.output << servers();
    ASSERT_NE(b.output.find("path " + tree + " completed, status 0"), std::string::npos)
        << b.output;
    ASSERT_EQ(kd_test::read_file(work.path() + "/status").rfind("status 0\n", 0), 0u) << b.output;
    EXPECT_FALSE(working_files_left()) << b.output;

    // The tree is kept aside in dest and restored where it was: a restore
    // under another name is one a NetApp filer may refuse, and is warned of.
    ASSERT_EQ(sh("cp -a " + tree + "/top " + dest + "/ && rm -rf " + tree + "/top"), 0);
    write_rdf("rt", tree + "/top", tree + "/top");
    if (HasFatalFailure()) return;
    kd_test::ProgramResult r = kdtar({"-x", "-F", "1", "-H", "filer", "-X", "rdf:rt"});
    EXPECT_TRUE(kdtar_ended_well(r)) << b.output << r.output << servers();
    EXPECT_NE(filer.output().find("data tar started " + tree + "\n"), std::string::npos)
        << r.output << servers();
    EXPECT_EQ(sh("diff -r --no-dereference " + dest + " " + tree), 0) << r.output << servers();
    // diff does not compare modes.
    const std::string modes = "cd '%s' && find . -printf '%%p %%m %%y %%l\\n' | sort";
    std::string want, got;
    for (auto [dir, out] : {std::pair{dest, &want}, std::pair{tree, &got}}) {
        char cmd[2048];
        std::snprintf(cmd, sizeof cmd, modes.c_str(), dir.c_str());
        FILE *p = popen(cmd, "r");
        ASSERT_NE(p, nullptr);
        char buf[4096];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, p)) > 0)
            out->append(buf, n);
        pclose(p);
    }
    EXPECT_EQ(want, got);
}

// The main job: a client of this system, whose data service is kdndmpd's
// own engine (the client is the tape host itself, so kdndmpd serves both
// sides), is backed up with its index through kdndmpd's mover and restored
// where it was; files, modes, kinds, link targets and link counts come
// back as they were.
TEST_F(KdtarRoundTrip, AClientOfThisSystemIsRestoredWhereItWas)
{
    const std::string top = tree + "/top";
    ASSERT_EQ(sh("ln " + top + "/home/a/f1 " + top + "/home/hard"), 0);
    const std::string bdf = work.path() + "/own.bdf";
    kd_test::write_file(bdf, ":tapehost\n+" + tree + "\n");
    kd_test::ProgramResult b = kdtar({"-g", bdf, "-v", "-SU"});
    ASSERT_TRUE(kdtar_ended_well(b)) << b.output << servers();
    ASSERT_NE(b.output.find("path " + tree + " completed, status 0"), std::string::npos)
        << b.output;

    ASSERT_EQ(sh("cp -a " + top + " " + dest + "/ && rm -rf " + top), 0);
    write_rdf("own", top, top);
    if (HasFatalFailure()) return;
    kd_test::ProgramResult r = kdtar({"-x", "-F", "1", "-H", "tapehost", "-X", "rdf:own"});
    ASSERT_TRUE(kdtar_ended_well(r)) << r.output << servers();
    EXPECT_EQ(sh("diff -r --no-dereference " + dest + "/top " + top), 0) << r.output;
    EXPECT_EQ(shape(dest + "/top"), shape(top)) << r.output;
}

// With -P (and -A, which it needs) a file of this system's client that has
// holes goes to tape as its data runs only: a gibibyte with a page at each
// end takes well under a mebibyte of tape, and comes back with its bytes and
// the blocks it had.
TEST_F(KdtarRoundTrip, ASparseFileTakesTapeOnlyForItsData)
{
    const std::string top = tree + "/top";
    const std::string file = top + "/sparse";
    ASSERT_EQ(sh("head -c 4096 /dev/urandom > " + file + " && truncate -s 1G " + file +
                 " && head -c 4096 /dev/urandom | dd of=" + file +
                 " bs=4096 seek=262143 conv=notrunc status=none"),
              0);
    const std::string bdf = work.path() + "/own.bdf";
    kd_test::write_file(bdf, ":tapehost\n+" + tree + "\n");
    kd_test::ProgramResult b = kdtar({"-g", bdf, "-v", "-SU", "-P", "-A"});
    ASSERT_TRUE(kdtar_ended_well(b)) << b.output << servers();
    ASSERT_NE(b.output.find("path " + tree + " completed, status 0"), std::string::npos)
        << b.output;
    EXPECT_LT(std::stoll(kd_test::command_output("du -sb --apparent-size " + lib_dir + "/T1")),
              1 << 20)
        << b.output;

    ASSERT_EQ(sh("cp -a --sparse=always " + top + " " + dest + "/ && rm -rf " + top), 0);
    write_rdf("own", top, top);
    if (HasFatalFailure()) return;
    kd_test::ProgramResult r = kdtar({"-x", "-F", "1", "-H", "tapehost", "-X", "rdf:own"});
    ASSERT_TRUE(kdtar_ended_well(r)) << r.output << servers();
    EXPECT_TRUE(kd_test::same_bytes(dest + "/top/sparse", file)) << r.output;
    EXPECT_EQ(kd_test::command_output("du -k " + file + " | cut -f1"),
              kd_test::command_output("du -k " + dest + "/top/sparse | cut -f1"));
    EXPECT_EQ(shape(dest + "/top"), shape(top)) << r.output;
}

// The DMA logs in with a token of the tape host's service daemon (a
// version-4 server that lists its login types before the login but not who
// it is), passes the mover its arguments, and the image lands on the
// virtual tape through the mover, after the label in the same tape file.
TEST_F(KdtarRoundTrip, ABackupLandsOnTheTapeThroughItsMover)
{
    const std::string bdf = work.path() + "/filer.bdf";
    kd_test::write_file(bdf, ":filer\n+" + tree + "\n");
    kd_test::ProgramResult b = kdtar({"-g", bdf, "-v", "-SG", "-SU"});
    ASSERT_TRUE(kdtar_ended_well(b)) << b.output << servers();
    EXPECT_NE(b.output.find("path " + tree + " completed, status 0"), std::string::npos)
        << b.output;
    EXPECT_NE(b.output.find("mover halted with reason=connection closed"), std::string::npos)
        << b.output;
    EXPECT_NE(filer.output().find("data halted 1 after "), std::string::npos) << servers();
    EXPECT_FALSE(working_files_left()) << b.output;
    // The tape holds the label, then the image the filer streamed (its
    // first tar header names the top of the tree).
    const std::string tape = kd_test::read_file(lib_dir + "/T1/0");
    ASSERT_GT(tape.size(), 2u * 65536) << servers();
    EXPECT_EQ(tape.compare(0, 8, "###LABEL"), 0);
    EXPECT_EQ(tape.compare(65536, 3, std::string("./\0", 3)), 0);
}

// The tape fails the image's second record (the label is block 0): the
// mover halts with a media error while the data service still streams, the
// backup fails, and the exit's NDMP clean-up still takes the file history's
// working files away.
class KdtarFailedBackup : public KdtarRoundTrip
{
};

TEST_F(KdtarFailedBackup, LeavesNoWorkingFilesBehind)
{
    fail_tape_write_at(2);
    const std::string bdf = work.path() + "/filer.bdf";
    kd_test::write_file(bdf, ":filer\n+" + tree + "\n");
    kd_test::ProgramResult b = kdtar({"-g", bdf, "-v", "-SG", "-SU"});
    ASSERT_TRUE(tape_write_failed()) << b.output << servers();
    EXPECT_NE(b.output.find("mover halted with reason=media error"), std::string::npos)
        << b.output << servers();
    EXPECT_FALSE(kdtar_ended_well(b)) << b.output;
    EXPECT_FALSE(working_files_left()) << b.output << servers();
}

} // namespace
