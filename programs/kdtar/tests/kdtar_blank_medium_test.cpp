// A volume whose last image has no file mark after its last block, as an
// append killed while it wrote leaves one: made here from a whole backup by
// cutting the end of the set out of the virtual tape's control data, and by
// killing a backup while it writes. A new backup must not write over the
// catalogued image, and a walk over the labels or a restore of an image
// that is not there must end.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <csignal>
#include <cstdint>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "programs/kdtar/tests/kdtar_ndmp_installation.h"
#include "testsupport/file_watch.h"

namespace
{

uint32_t be32_at(const std::vector<unsigned char> &b, size_t at)
{
    return uint32_t(b[at]) << 24 | uint32_t(b[at + 1]) << 16 | uint32_t(b[at + 2]) << 8 | b[at + 3];
}

void put_be32(std::vector<unsigned char> &b, size_t at, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        b[at + size_t(i)] = static_cast<unsigned char>(v >> (24 - 8 * i));
}

// A 64-bit field: the low word first, each word big-endian.
uint64_t u64_at(const std::vector<unsigned char> &b, size_t at)
{
    return uint64_t(be32_at(b, at)) | uint64_t(be32_at(b, at + 4)) << 32;
}

void put_u64(std::vector<unsigned char> &b, size_t at, uint64_t v)
{
    put_be32(b, at, uint32_t(v));
    put_be32(b, at + 4, uint32_t(v >> 32));
}

std::vector<unsigned char> slurp(const std::string &path)
{
    std::string s = kd_test::read_file(path);
    return {s.begin(), s.end()};
}

void spill(const std::string &path, const std::vector<unsigned char> &b)
{
    kd_test::write_file(path, std::string(b.begin(), b.end()));
}

constexpr int32_t kFilemarkRun = -1;
constexpr uint32_t kFilemarkBytes = 1024;

// Cuts the end of the set from the tape in dir (not loaded in any drive):
// the file mark after the last image, the marker label and the two file
// marks after it, so the last image ends with its last block. The drive
// stands at the end of the data, where the writer left it. False when the
// tape does not end that way within one segment.
bool cut_end_of_set(const std::string &dir)
{
    std::vector<unsigned char> tape = slurp(dir + "/tape.ctl");
    if (tape.size() < 72) return false;
    const uint32_t high = be32_at(tape, 4);
    const std::string seg = dir + "/" + std::to_string(high);
    std::vector<unsigned char> ctl = slurp(seg + ".ctl");
    if (ctl.size() < 48) return false;
    uint32_t values = be32_at(ctl, 16);
    if (ctl.size() < 48 + 4 * size_t(values)) return false;
    std::vector<int32_t> runs;
    for (uint32_t i = 0; i < values; ++i)
        runs.push_back(int32_t(be32_at(ctl, 48 + 4 * size_t(i))));
    // From the end: two file marks, one label block, one file mark.
    uint64_t bytes = 0;
    uint32_t blocks = 0, marks = 0;
    for (int32_t want : {kFilemarkRun, kFilemarkRun, 0, kFilemarkRun}) {
        if (runs.size() < 2) return false;
        const int32_t size = runs[runs.size() - 2];
        if ((want == kFilemarkRun) != (size == kFilemarkRun)) return false;
        bytes += size == kFilemarkRun ? kFilemarkBytes : uint32_t(size);
        marks += size == kFilemarkRun ? 1 : 0;
        ++blocks;
        if (--runs.back() == 0) runs.resize(runs.size() - 2);
    }
    // The image's own blocks are all in this segment.
    if (high != 0 || runs.empty()) return false;
    std::vector<unsigned char> out(48 + 4 * runs.size());
    std::copy(ctl.begin(), ctl.begin() + 40, out.begin());
    put_be32(out, 12, be32_at(ctl, 12) - uint32_t(bytes));
    put_be32(out, 16, uint32_t(runs.size()));
    // The drive stays where the writer left it, now the end of the data.
    put_be32(out, 20, uint32_t(runs.size() - 2));
    put_be32(out, 24, uint32_t(runs.back()));
    put_be32(out, 40, uint32_t(runs.size()));
    put_be32(out, 44, uint32_t(runs.size()));
    for (size_t i = 0; i < runs.size(); ++i)
        put_be32(out, 48 + 4 * i, uint32_t(runs[i]));
    spill(seg + ".ctl", out);
    if (truncate(seg.c_str(), off_t(be32_at(out, 12))) != 0) return false;
    // The segment list and the end of data.
    const size_t entry = 64 + 8;
    uint32_t total = 0;
    for (size_t i = 1; i < runs.size(); i += 2)
        total += uint32_t(runs[i]);
    put_be32(tape, 8, total);
    put_u64(tape, 24, u64_at(tape, 32) - bytes);
    put_u64(tape, 32, u64_at(tape, 32) - bytes);
    put_be32(tape, entry, be32_at(tape, entry) - blocks);
    put_be32(tape, entry + 4, be32_at(tape, entry + 4) - marks);
    spill(dir + "/tape.ctl", tape);
    return true;
}

bool exited(const kd_test::ProgramResult &r, int code)
{
    return r.finished && WIFEXITED(r.status) && WEXITSTATUS(r.status) == code;
}

class KdtarBlankMedium : public kd_test::KdtarNdmpInstallation
{
  protected:
    std::string tree, dest, bdf;

    void SetUp() override
    {
        KdtarNdmpInstallation::SetUp();
        if (HasFatalFailure()) return;
        tree = work.path() + "/tree";
        dest = work.path() + "/dest";
        bdf = work.path() + "/filer.bdf";
        ASSERT_EQ(sh("mkdir -p " + tree + "/top/d " + dest + " && printf 'one\\n' > " + tree +
                     "/top/f && head -c 200000 /dev/urandom > " + tree + "/top/d/big"),
                  0);
        kd_test::write_file(bdf, ":filer\n+" + tree + "\n");
    }

    // Restores image file where the tree was and compares it with a copy.
    void restores_equal(const std::string &context, int file = 1)
    {
        ASSERT_EQ(sh("rm -rf " + dest + "/top && cp -a " + tree + "/top " + dest + "/ && rm -rf " +
                     tree + "/top"),
                  0);
        write_rdf("bm", tree + "/top", tree + "/top");
        if (HasFatalFailure()) return;
        kd_test::ProgramResult r =
            kdtar({"-x", "-F", std::to_string(file), "-H", "filer", "-X", "rdf:bm"});
        EXPECT_TRUE(exited(r, 0)) << context << r.output << servers();
        EXPECT_EQ(sh("diff -r --no-dereference " + dest + " " + tree), 0)
            << context << r.output << servers();
    }
};

TEST_F(KdtarBlankMedium, AnUnendedLastImageIsNeitherOverwrittenNorReadForEver)
{
    kd_test::ProgramResult b = kdtar({"-g", bdf, "-SG", "-SU"});
    ASSERT_TRUE(exited(b, 0)) << b.output << servers();
    ASSERT_TRUE(cut_end_of_set(lib_dir + "/T1"));

    b = kdtar({"-g", bdf, "-SG", "-SU"});
    EXPECT_TRUE(exited(b, 53)) << b.output << servers();
    EXPECT_NE(b.output.find("label not found for requested file"), std::string::npos) << b.output;

    // Reading sessions end at the blank medium, well within their time.
    for (const std::vector<std::string> &args :
         {std::vector<std::string>{"-F", "a", "-z", "-z"},
          std::vector<std::string>{"-x", "-F", "2", "-H", "filer"}}) {
        kd_test::ProgramResult r = kdtar(args, std::chrono::seconds(30));
        EXPECT_TRUE(exited(r, 50)) << args[0] << r.output.substr(0, 4000) << servers();
        EXPECT_NE(r.output.find("could not find requested file on tape."), std::string::npos)
            << r.output.substr(0, 4000);
    }
    restores_equal("after the refused backup\n");
}

// A backup killed while its mover writes: the next backup on the volume
// appends after the last whole image or ends with 53, and every image the
// catalog holds still restores.
TEST_F(KdtarBlankMedium, ABackupKilledWhileItWritesLeavesTheImagesBeforeItWhole)
{
    kd_test::ProgramResult b = kdtar({"-g", bdf, "-SG", "-SU"});
    ASSERT_TRUE(exited(b, 0)) << b.output << servers();

    const std::string big = work.path() + "/big";
    ASSERT_EQ(sh("mkdir -p " + big + "/top && head -c 40000000 /dev/urandom > " + big + "/top/f"),
              0);
    const std::string big_bdf = work.path() + "/big.bdf";
    kd_test::write_file(big_bdf, ":filer\n+" + big + "\n");
    kd_test::OutsideProgram killed;
    ASSERT_TRUE(killed.start(kdtar_program,
                             {"-g", big_bdf, "-SG", "-SU", "-f", "ndmpdrive", "-Xsa_drive", "-y",
                              work.path() + "/killed-status"},
                             {"QTARNOUNLOAD=1"}));
    // The image is under way once the tape holds a second segment.
    const std::string second = lib_dir + "/T1/1";
    struct stat st {
    };
    ASSERT_TRUE(kd_test::until_files_change(
        {lib_dir + "/T1"}, [&] { return stat(second.c_str(), &st) == 0; },
        std::chrono::seconds(60)))
        << killed.output() << servers();
    kill(killed.pid(), SIGKILL);
    int status = 0;
    ASSERT_TRUE(killed.wait_exit(&status));
    start_ndmp_servers();
    if (HasFatalFailure()) return;
    start_daemon();
    if (HasFatalFailure()) return;

    b = kdtar({"-g", bdf, "-SG", "-SU"});
    ASSERT_TRUE(exited(b, 0) || exited(b, 53)) << b.output << servers();
    const std::string said = kd_test::read_file(work.path() + "/status");
    restores_equal("image 1 after the killed backup\n");
    if (exited(b, 0)) {
        // It appended after the last whole image: where the killed image
        // began, or after it when the mover, which the kill does not reach,
        // finished that image first.
        size_t at = said.find("\nfile ");
        ASSERT_NE(at, std::string::npos) << said << b.output;
        int file = std::atoi(said.c_str() + at + 6);
        EXPECT_TRUE(file == 2 || file == 3) << said << b.output;
        restores_equal("the image after the killed backup\n", file);
    }
}

} // namespace
