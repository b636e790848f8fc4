/* The consistency check: findings, repairs and what they write, the
 * statistics, and damaged files through the check, the copy and the
 * removal of index data. */
#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "core/catalog/index/tests/support/import_test_support.h"

namespace
{

using kd_test::ImportTest;
using kd_test::patch_file;
using kd_test::read_file;

constexpr int kCheckDbBs = QIX_DEFAULT_BLOCK_SIZE;
constexpr int kRepair = QIX_CHECK_DB_REPAIR;
constexpr int kContents = QIX_CHECK_DB_CONTENTS;

class CheckDbTest : public ImportTest
{
  protected:
    /* Records 20 (3 blocks) and 21 (1 block) after what is there. */
    void two_records()
    {
        // The data and the record header together fill exactly three blocks. The numbers 20 and 21
        // are asserted because the tests look for them in the trace.
        ASSERT_EQ(write_record(fh_, 20, 3 * kCheckDbBs - QIX_RECHDR_LEN, QIX_RT_ERROR), 20);
        ASSERT_EQ(write_record(fh_, 21, 10, QIX_RT_ERROR), 21);
        flush();
    }
    // Writes pending control records to the file. Tests that compare file contents call it before
    // taking their copy, so that a later difference comes from the check itself.
    void flush()
    {
        int err = 0;
        ASSERT_TRUE(qix__write_control(fh_, 0, &err)) << err;
    }
    uint32_t block_of(int rx) { return kd::qix::reloc_entry(fh_, rx); }
    int check(int flags, uint64_t *stats = nullptr)
    {
        // Cleared for every run, so traced() sees the lines of the latest check only.
        cap_.trace.clear();
        int err = 0;
        int ok = qix__check_db(fh_, flags, stats, &err);
        // The return value and the error must agree: 1 with no error, 0 with one.
        EXPECT_EQ(ok, err == 0 ? 1 : 0);
        return err;
    }
    // Compares whole lines including the line end, so a finding without " (fixed)" does not match
    // the repaired form.
    bool traced(const std::string &line) const
    {
        return std::find(cap_.trace.begin(), cap_.trace.end(), line) != cap_.trace.end();
    }
    std::string traces() const
    {
        std::string all;
        for (const std::string &t : cap_.trace)
            all += t;
        return all;
    }
};

TEST_F(CheckDbTest, ACleanDatabasePassesUnchangedAndIsCounted)
{
    ASSERT_EQ(import(kd_test::example_lines()), 0);
    flush();
    std::string before = read_file(path());
    uint64_t stats[QIX_CHECK_DB_COUNTERS];
    // Repair is requested although nothing is wrong. The file must stay byte for byte the same,
    // without even the control records being rewritten.
    EXPECT_EQ(check(kRepair | kContents, stats), 0) << traces();
    EXPECT_EQ(read_file(path()), before);
    EXPECT_FALSE(traced("(ckdb) database control records updated\n"));
    // The counters come in pairs by record type: the count at twice the type, the bytes in the
    // element behind it.
    EXPECT_EQ(stats[2 * QIX_RT_HEADER], 1u);
    EXPECT_EQ(stats[2 * QIX_RT_HEADER + 1], 512u);
    EXPECT_EQ(stats[2 * QIX_RT_RELOC + 1], 4096u);
    uint64_t by_type[9] = {};
    // Counts the records independently by reading each one listed in the relocation table. The
    // walk starts at the block table's own record, so the header and relocation types are checked
    // separately above.
    for (int rx = QIX_RX_BAT; rx < qix__reloc_recs(fh_); ++rx) {
        qix__imrec *rec = nullptr;
        int err = 0;
        if (kd::qix::reloc_entry(fh_, rx) == 0) continue;
        ASSERT_TRUE(qix__read_imrec(fh_, QIX_RT_ANY, rx, &rec, &err));
        by_type[rec->rectype]++;
        qix__free_imrec(&rec, nullptr);
    }
    for (int t = QIX_RT_BAT; t <= QIX_RT_ERROR; ++t)
        EXPECT_EQ(stats[2 * t], by_type[t]) << "type " << t;
    EXPECT_EQ(stats[2 * QIX_RT_ARCHIVE], 1u);
    EXPECT_GE(stats[2 * QIX_RT_STAT], 1u);
    EXPECT_EQ(stats[19], stats[2 * QIX_RT_DIRECTORY] - 1) << "namerecs of every directory but the top";
    // Elements 28 and 29 are the used and free blocks, which together make up the whole table.
    EXPECT_EQ(stats[28] + stats[29], qix__bat_blocks(fh_));
    uint64_t bytes = 0;
    for (int t = 1; t <= 8; ++t)
        bytes += stats[2 * t + 1];
    // The bytes of all record types must add up to the used blocks exactly, so no used block
    // belongs to nothing.
    EXPECT_EQ(bytes, stats[28] * kCheckDbBs);
}

TEST_F(CheckDbTest, AFreeBlockInARecordIsReportedAndMarkedUsedByTheRepair)
{
    two_records();
    uint32_t b = block_of(20);
    int err = 0;
    // Frees the middle block of the three while record 20 still covers it.
    ASSERT_TRUE(qix__bat_free_tmp(fh_, b + 1, 1, &err));
    flush();
    std::string before = read_file(path());
    EXPECT_EQ(check(0), QIX_ERR_CORRUPT_HEADER);
    // Without the repair flag the check reports and leaves the file alone.
    EXPECT_EQ(read_file(path()), before);
    std::string head = "(ckdb) record 20 starts at block " + std::to_string(b) + " & consumes 3 blocks\n";
    std::string line = "(\")    block " + std::to_string(b + 1) + " (relative block 1 in record) is 'free' in BAT";
    EXPECT_TRUE(traced(head)) << traces();
    EXPECT_TRUE(traced(line + "\n")) << traces();

    // A repairing run still returns the error for what it found. The run after it shows whether
    // the repair held.
    EXPECT_EQ(check(kRepair), QIX_ERR_CORRUPT_HEADER);
    EXPECT_TRUE(traced(line + " (fixed)\n")) << traces();
    EXPECT_TRUE(traced("(ckdb) database control records updated\n"));
    EXPECT_TRUE(qix__bat_allocated(fh_, b, 3));
    EXPECT_EQ(check(kContents), 0) << traces();
}

TEST_F(CheckDbTest, BlocksInUseBeyondTheLastRecordAreReleasedByTheRepair)
{
    two_records();
    uint32_t b = block_of(21);
    int err = 0;
    // Clears the entry of record 21 but not its block, which then stays in use with no record at
    // or behind it. The range is one block, so the trace names b twice.
    ASSERT_TRUE(qix__reloc_update(fh_, 21, 0, &err));
    flush();
    std::string line = "(ckdb) blocks " + std::to_string(b) + " through " + std::to_string(b) +
                       " marked 'in use' in BAT, beyond last record";
    EXPECT_EQ(check(0), QIX_ERR_CORRUPT_HEADER);
    EXPECT_TRUE(traced(line + "\n")) << traces();
    EXPECT_EQ(check(kRepair), QIX_ERR_CORRUPT_HEADER);
    EXPECT_TRUE(traced(line + " (fixed)\n")) << traces();
    EXPECT_TRUE(qix__bat_freed(fh_, b, 1));
    EXPECT_EQ(check(0), 0) << traces();
}

TEST_F(CheckDbTest, AnOverlapIsNeverRepairedAndTheWalkGoesOn)
{
    two_records();
    uint32_t b = block_of(20);
    int err = 0;
    // Points record 21 at the last block of record 20. There the check finds data of record 20
    // instead of a record header, so record 21 gets a finding of its own.
    ASSERT_TRUE(qix__reloc_update(fh_, 21, b + 2, &err));
    flush();
    EXPECT_EQ(check(kRepair), QIX_ERR_CORRUPT_HEADER);
    EXPECT_TRUE(traced("(ckdb) record 20 starts at block " + std::to_string(b) + " & consumes 3 blocks;\n"))
        << traces();
    EXPECT_TRUE(traced("(\")    it overlaps record 21, which starts at block " + std::to_string(b + 2) +
                       " (not fixed)\n"))
        << traces();
    // Record 21 is dropped for its bad header, while the overlap itself is reported as not fixed.
    // Record 20 must come through with its entry and its three blocks.
    EXPECT_TRUE(traced("(ckdb) record 21 has bad rechdr at block " + std::to_string(b + 2) + " (fixed)\n"))
        << traces();
    EXPECT_EQ(block_of(20), b) << "record 20 stays listed";
    EXPECT_TRUE(qix__bat_allocated(fh_, b, 3)) << "and keeps its blocks";
}

TEST_F(CheckDbTest, ADirectoryNamingAMissingStatRecordIsAContentsError)
{
    ASSERT_EQ(import(kd_test::example_lines()), 0);
    int stat_rx = 0, dir_rx = 0;
    // Takes the first stat record found. Its data names the directory it belongs to, which is the
    // number the trace must show.
    for (int rx = QIX_RX_FIRST_FREE; rx < qix__reloc_recs(fh_) && stat_rx == 0; ++rx) {
        if (block_of(rx) == 0) continue;
        qix__imrec *rec = nullptr;
        int err = 0;
        ASSERT_TRUE(qix__read_imrec(fh_, QIX_RT_ANY, rx, &rec, &err));
        if (rec->rectype == QIX_RT_STAT) {
            stat_rx = rx;
            dir_rx = static_cast<int>(kd::qix::get_be32(rec->data + QIX_STAT_DIR_RX));
        }
        qix__free_imrec(&rec, nullptr);
    }
    ASSERT_NE(stat_rx, 0);
    int err = 0;
    // The directory still lists the stat record after its entry is cleared. The block table is not
    // what is wrong here, so the contents check reports its own error code.
    ASSERT_TRUE(qix__reloc_update(fh_, stat_rx, 0, &err));
    flush();
    EXPECT_EQ(check(kContents), QIX_ERR_STAT_NOT_FOUND);
    EXPECT_TRUE(traced("(ckdb) dir at rx " + std::to_string(dir_rx) + " refers to non-existent stat at rx " +
                       std::to_string(stat_rx) + "\n"))
        << traces();
}

TEST_F(CheckDbTest, AFileEndingInAPartialBlockStopsTheCheckAndItsRepairs)
{
    two_records();
    /* More than one window of records, so that the repair comes first. */
    for (int i = 0; i < 5; ++i)
        write_record(fh_, 0, 100000);
    uint32_t b = block_of(20);
    int err = 0;
    ASSERT_TRUE(qix__bat_free_tmp(fh_, b + 1, 1, &err));
    flush();
    std::string bytes = read_file(path());
    // Written at the end of the file, so it appends 7 bytes and the length is no longer a whole
    // number of blocks.
    patch_file(path(), bytes.size(), "partial");
    std::string before = read_file(path());
    EXPECT_EQ(check(kRepair), QIX_ERR_PARTIAL_BLOCK);
    EXPECT_TRUE(traced("(ckdb) previous errors prevent file update here\n")) << traces();
    EXPECT_FALSE(traced("(ckdb) database control records updated\n"));
    // The free block in record 20 could have been repaired, but with an earlier error in the run
    // nothing may reach the file.
    EXPECT_EQ(read_file(path()), before);
}

TEST_F(CheckDbTest, DamagedFilesGiveErrorsNeverACrash)
{
    ASSERT_EQ(import(kd_test::example_lines()), 0);
    for (int i = 0; i < 4; ++i)
        write_record(fh_, 0, 300 + 50 * i, QIX_RT_STAT);
    int err = 0;
    ASSERT_TRUE(qix__close(fh_, &err));
    // Keeps the fixture from closing the handle a second time.
    fh_ = nullptr;
    const std::string good = read_file(path());
    std::mt19937 random(40);
    for (int round = 0; round < 40; ++round) {
        std::string damaged = good;
        // Every fourth round cuts the file short, the others overwrite 32 bytes. Both leave the
        // header record whole, so the damage lies in what comes after it.
        if (round % 4 == 3) {
            damaged.resize(QIX_HEADER_REC_LEN + random() % (good.size() - QIX_HEADER_REC_LEN));
        } else {
            // Leaving out the last 32 bytes keeps the overwritten stretch inside the file.
            size_t at = QIX_HEADER_REC_LEN + random() % (good.size() - QIX_HEADER_REC_LEN - 32);
            for (int k = 0; k < 32; ++k)
                damaged[at + k] = static_cast<char>(random());
        }
        std::string p = path("damaged" + std::to_string(round));
        kd_test::write_file(p, damaged);
        qix__fh *fh = nullptr;
        // A refusal to open is an acceptable outcome, and the round ends there.
        if (!qix__open(p.c_str(), QIX_O_READ, 0, &fh, &err)) continue;
        uint64_t stats[QIX_CHECK_DB_COUNTERS];
        // Results are not compared from here on: what the damage leads to varies by round, and the
        // test asks only that every call returns.
        qix__check_db(fh, kContents, stats, &err);
        qix__fh *copy = nullptr;
        std::string c = path("copy" + std::to_string(round));
        if (qix__copy_file(fh, c.c_str(), &copy, &err)) {
            qix__check_db(copy, kRepair | kContents, nullptr, &err);
            qix__close(copy, &err);
        }
        qix__close(fh, &err);
        // Opened again for writing, since removing index data changes the file and the first
        // handle was read-only.
        if (qix__open(p.c_str(), QIX_O_READWRITE, 0, &fh, &err)) {
            qix__free_deleted_data(fh, 1, &err);
            qix__close(fh, &err);
        }
    }
}

} // namespace
