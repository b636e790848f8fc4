// Importing a directory of ascii index files: the order, and what is
// removed or kept.
#include "core/catalog/index/tests/support/import_test_support.h"

#include <sys/stat.h>
#include <utime.h>

#include <ctime>
#include <filesystem>

namespace
{

using kd_test::ImportTest;
using kd_test::lines;

/* A complete index file of one section on volume. */
std::string index_file(const std::string &volume, int ctime)
{
    // The ctime argument ends up in the t line, and the volume is written twice: index_file("V23",
    // 300) gives "@V23", "t300" and " V23".
    return lines({"F2", "@" + volume, "f1", "t" + std::to_string(ctime), ":client1", "i/data",
                  "+/", "+data", " " + volume, "-"});
}

class ImportDirTest : public ImportTest
{
  protected:
    bool exists(const std::string &leaf) const { return std::filesystem::exists(dir_ / leaf); }
    // Moves the modification time back from the present by whole days, so 8 days is 691200 seconds
    // and the outcome does not depend on the date of the run. Call it after put_file, since
    // writing a file sets its time anew.
    void age(const std::string &leaf, int days)
    {
        struct utimbuf t;
        t.actime = t.modtime = std::time(nullptr) - days * 86400;
        utime((dir_ / leaf).c_str(), &t);
    }
};

TEST_F(ImportDirTest, ImportsInBackupOrderAndClearsUp)
{
    // The files are created out of order on purpose. Sorting the names as plain text would give
    // V00, V23, V99, but the expected order takes 99 as a year before 00, and the ctimes 100, 200,
    // 300 rise the same way.
    put_file(index_file("V23", 300), "23.05.06.1");
    put_file(index_file("V99", 100), "99.12.31.0");
    put_file(index_file("V00", 200), "00.01.01.0");
    put_file("F0\n", "23.05.07.0");             /* still being written */
    put_file("F0\n", "23.05.08.0");             /* abandoned */
    put_file("F2\n@V\ni/data\n", "23.05.09.0"); /* fine: see below */
    put_file("F2\ni/data\n", "23.05.10.0");     /* no volume */
    put_file("left over", "23_05_06_1_ii");
    put_file("not ours", "notes.txt");
    // Both files hold the same "F0" line, so only their age can tell them apart: 8 days old is
    // removed, 6 days old is kept.
    age("23.05.08.0", 8);
    age("23.05.07.0", 6);

    int err = 0;
    // The file without a volume is dropped without failing the run, so err stays 0.
    ASSERT_TRUE(qix__import_dir(fh_, dir_.path().c_str(), nullptr, &err)) << std::hex << err;
    EXPECT_EQ(err, 0);
    for (const char *gone : {"99.12.31.0", "00.01.01.0", "23.05.06.1", "23.05.08.0", "23.05.09.0",
                             "23.05.10.0", "23_05_06_1_ii"})
        EXPECT_FALSE(exists(gone)) << gone;
    EXPECT_TRUE(exists("23.05.07.0"));
    EXPECT_TRUE(exists("notes.txt"));

    std::vector<std::string> order;
    for (int amx = 0; amx < 3; ++amx) {
        // Archive numbers follow the order of import, so reading 0, 1, 2 shows it. Each record
        // read must be freed here.
        qix__arch_rec *r = nullptr;
        ASSERT_TRUE(qix__read_arch(fh_, amx, &r, &err));
        order.push_back(r->volume_id);
        qix__free_arch(r);
    }
    EXPECT_EQ(order, (std::vector<std::string>{"V99", "V00", "V23"}));
}

TEST_F(ImportDirTest, OtherFailuresStopTheRunAndKeepTheFile)
{
    // The bad file has the earlier name, so the good one still being there afterwards shows that
    // the run stopped before reaching it.
    put_file("F3\n", "23.05.06.0");
    put_file(index_file("V1", 100), "23.05.07.0");
    int err = 0;
    EXPECT_FALSE(qix__import_dir(fh_, dir_.path().c_str(), nullptr, &err));
    EXPECT_EQ(err, QIX_ERR_FORMAT_TOO_NEW);
    EXPECT_TRUE(exists("23.05.06.0"));
    EXPECT_TRUE(exists("23.05.07.0"));

    EXPECT_FALSE(qix__import_dir(fh_, (dir_ / "missing").c_str(), nullptr, &err));
    EXPECT_NE(err, 0);
}

} // namespace
