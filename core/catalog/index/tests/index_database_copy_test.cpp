/* Whole-database copy and compaction: what moves, what keeps its rx, what
 * the copy refuses, and that a failed copy leaves nothing behind. */
#include <algorithm>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "core/catalog/index/tests/support/index_test_support.h"

namespace
{

using kd_test::be32;
using kd_test::exists;
using kd_test::IndexTest;
using kd_test::patch_file;
using kd_test::read_file;

constexpr int kCopyRw = QIX_O_READWRITE;
// The copy takes a source opened for reading only; one opened for update is refused.
constexpr int kCopyRo = QIX_O_READ;
constexpr int kCopyBs = QIX_DEFAULT_BLOCK_SIZE;

/* The data of the record of rx. */
std::string record_data(qix__fh *fh, int rx)
{
    qix__imrec *rec = nullptr;
    int err = 0;
    // Any record type is accepted. A failed read is reported here and gives an empty string, so a
    // caller can go on comparing.
    EXPECT_TRUE(qix__read_imrec(fh, QIX_RT_ANY, rx, &rec, &err)) << std::hex << err << " rx " << rx;
    if (rec == nullptr) return {};
    std::string out(reinterpret_cast<char *>(rec->data), static_cast<size_t>(rec->used_len));
    qix__free_imrec(&rec, nullptr);
    return out;
}

/* A database of header layout 3 at block size 16, written by hand: a
 * form-3 header record, the tables, and record 20 (an error record in form
 * 3 holding text). */
void write_layout3_db(const std::string &p, const std::string &text)
{
    // The relocation table follows the header record directly. The record count must be a multiple
    // of 4, or the division below would lose part of the table.
    const uint32_t bs = 16, n = QIX_RELOC_INITIAL, reloc = QIX_HEADER_REC_LEN / bs;
    const uint32_t reloc_blocks = (4 * n + 16) / bs, rec = reloc + reloc_blocks;
    // The text and its 8-byte record head are rounded up to whole blocks: 36 characters give 44
    // bytes, so 3 blocks of 16.
    const uint32_t rec_blocks = static_cast<uint32_t>(text.size() + 8 + bs - 1) / bs;
    const uint32_t bat = rec + rec_blocks;
    uint32_t bat_blocks = 1;
    // The allocation table must also cover its own blocks, so its size is found by trying. Each
    // try has 12 bytes of head and 4 for the bit count; one block is used up by these, so the loop
    // goes to at least two.
    while (bat_blocks * bs - 12 < 4 + (bat + bat_blocks + 7) / 8)
        bat_blocks++;
    const uint32_t total = bat + bat_blocks;
    const int d = -4; /* the fields of layout 3 lie 4 bytes earlier */
    std::string f(total * bs, '\0');
    kd_test::put_be32_at(f, 0, 0xC0000000u | (QIX_RT_HEADER << 26) | QIX_RX_HEADER);
    kd_test::put_be32_at(f, 4, reloc);
    f.replace(QIX_HDR_MAGIC + d, 5, "CVixf");
    f[QIX_HDR_HDR_VERSION + d] = 3;
    f[QIX_HDR_CKSUM_VALID + d] = 1;
    kd_test::put_be32_at(f, QIX_HDR_BLOCK_SIZE + d, bs);
    // The checksum is the record count plus the sum of the table's entries, so it has to follow
    // any change to the three entries set below.
    kd_test::put_be32_at(f, QIX_HDR_RELOC_CKSUM + d, n + reloc + bat + rec);
    f[QIX_HDR_DB_VERSION + d] = 20;
    kd_test::put_be32_at(f, QIX_HDR_RELOC_BLOCK + d, reloc);
    size_t r = reloc * bs;
    // The two tables use a longer record head than the text record: the rx has a word of its own
    // and the block count another.
    kd_test::put_be32_at(f, r, 0x80000000u | (QIX_RT_RELOC << 26));
    kd_test::put_be32_at(f, r + 4, QIX_RX_RELOC);
    kd_test::put_be32_at(f, r + 8, reloc_blocks);
    kd_test::put_be32_at(f, r + 12, n);
    // The entries start 16 bytes into the table, 4 bytes for each rx, and hold the record's first
    // block. Those left at zero have no record.
    kd_test::put_be32_at(f, r + 16 + 4 * QIX_RX_RELOC, reloc);
    kd_test::put_be32_at(f, r + 16 + 4 * QIX_RX_BAT, bat);
    kd_test::put_be32_at(f, r + 16 + 4 * 20, rec);
    size_t a = rec * bs;
    uint32_t unused = rec_blocks * bs - 8 - static_cast<uint32_t>(text.size());
    kd_test::put_be32_at(f, a, 0xC0000000u | (QIX_RT_ERROR << 26) | 20);
    // One word holds both the unused bytes and the block count. For 36 characters, 48 - 8 - 36
    // leaves 4 unused bytes in 3 blocks.
    kd_test::put_be32_at(f, a + 4, (unused << 21) | rec_blocks);
    f.replace(a + 8, text.size(), text);
    size_t b = bat * bs;
    uint32_t used = 4 + (total + 7) / 8;
    kd_test::put_be32_at(f, b, 0x80000000u | (QIX_RT_BAT << 26) | (bat_blocks * bs - 12 - used));
    kd_test::put_be32_at(f, b + 4, QIX_RX_BAT);
    kd_test::put_be32_at(f, b + 8, bat_blocks);
    // The bit count is rounded up to whole bytes, so the bits past the last block stay zero and
    // read as free.
    kd_test::put_be32_at(f, b + 12, (total + 7) / 8 * 8);
    // Every block of the file is marked as in use, the highest bit of a byte standing for the
    // lowest block.
    for (uint32_t i = 0; i < total; ++i)
        f[b + 16 + i / 8] = static_cast<char>(f[b + 16 + i / 8] | (0x80 >> (i % 8)));
    kd_test::write_file(p, f);
}

class CopyTest : public IndexTest
{
  protected:
    /* A closed database at p holding records 20 to 24 of 1 to 5 blocks,
     * each filled with its own byte. */
    void make_source(const std::string &p)
    {
        qix__fh *fh = fresh_db(p, kCopyRw);
        ASSERT_NE(fh, nullptr);
        // The data length leaves room for the record head, so record and head fill exactly 1 to 5
        // blocks. Passing rx 0 lets the library choose, and it gives 20 to 24 in turn.
        for (int i = 0; i < 5; ++i)
            ASSERT_EQ(write_record(fh, 0, (i + 1) * kCopyBs - QIX_RECHDR_LEN, QIX_RT_DIRECTORY,
                                   static_cast<unsigned char>('a' + i)),
                      QIX_RX_FIRST_FREE + i);
        int err = 0;
        ASSERT_TRUE(qix__close(fh, &err)) << err;
    }

    void expect_same_records(qix__fh *a, qix__fh *b)
    {
        for (int rx = QIX_RX_FIRST_FREE; rx < QIX_RX_FIRST_FREE + 5; ++rx)
            EXPECT_EQ(record_data(a, rx), record_data(b, rx)) << "rx " << rx;
    }
};

TEST_F(CopyTest, CompactionMovesTheLastRecordDownOverAFreeExtent)
{
    std::string p = path();
    make_source(p);
    qix__fh *fh = open_db(p, kCopyRw);
    ASSERT_NE(fh, nullptr);
    ASSERT_EQ(write_record(fh, 30, 20, QIX_RT_STAT, 'z'), 30); /* placed at the end */
    release_record(fh, 24); /* the 5 blocks right before it */
    int err = 0;
    ASSERT_TRUE(qix__write_control(fh, 0, &err)) << std::hex << err;
    ASSERT_EQ(free_extents(fh).size(), 1u);
    ASSERT_EQ(free_extents(fh)[0].second, 5u);

    // Where each record starts is noted before the move, the tables' own entries included, so that
    // any record moved by mistake shows up below.
    std::vector<uint32_t> before;
    for (int rx = 0; rx < qix__reloc_recs(fh); ++rx)
        before.push_back(kd::qix::reloc_entry(fh, rx));
    size_t size_before = read_file(p).size();
    std::string last = record_data(fh, 30);

    ASSERT_TRUE(qix__collapse(fh, &err)) << std::hex << err;
    for (int rx = 0; rx < qix__reloc_recs(fh); ++rx) {
        // Record 30 lies behind the gap of 5 blocks and moves down by 5; the others lie before it
        // and must not move.
        uint32_t want = rx == 30 ? before[30] - 5 : before[rx];
        EXPECT_EQ(kd::qix::reloc_entry(fh, rx), want) << "rx " << rx;
    }
    expect_checksum_kept(fh);
    EXPECT_EQ(read_file(p).size(), size_before - 5u * kCopyBs);
    // The file stays marked as being updated after the collapse; the handle is still open for
    // writing.
    EXPECT_EQ(read_file(p)[QIX_HDR_OPEN_STATE], QIX_STATE_UPDATING);
    EXPECT_TRUE(free_extents(fh).empty());
    ASSERT_TRUE(qix__close(fh, &err)) << err;

    // Opening the file again shows that the moved record and the new table reached the disk, not
    // just the handle.
    fh = open_db(p, kCopyRo);
    ASSERT_NE(fh, nullptr);
    EXPECT_EQ(record_data(fh, 30), last);
    EXPECT_EQ(record_data(fh, 20), std::string(kCopyBs - QIX_RECHDR_LEN, 'a'));
    EXPECT_EQ(record_data(fh, 23), std::string(4 * kCopyBs - QIX_RECHDR_LEN, 'd'));
    ASSERT_TRUE(qix__close(fh, &err));
}

TEST_F(CopyTest, PhysicalCopyEndsAfterTheLastInUseBlock)
{
    std::string p = path();
    make_source(p);
    std::string source_bytes = read_file(p);
    /* Free blocks at the end: the file runs on past its table. */
    patch_file(p, source_bytes.size(), std::string(10 * kCopyBs, '\0'));
    qix__fh *src = open_db(p, kCopyRo);
    ASSERT_NE(src, nullptr);
    int err = 0;
    // The size set equals the source's, so it does not count as a change and the copy stays a
    // physical one.
    ASSERT_TRUE(qix__set_new_blocksize(kCopyBs, &err));
    qix__fh *copy = nullptr;
    ASSERT_TRUE(qix__copy_file(src, path("indices.upd").c_str(), &copy, &err)) << std::hex << err;
    EXPECT_EQ(qix__get_new_blocksize(), 0) << "a setting equal to the source's is unset";
    EXPECT_EQ(copy->block_size, kCopyBs);
    EXPECT_EQ(kd::qix::hdr_word(copy, QIX_HDR_CREATE_TIME), kd::qix::hdr_word(src, QIX_HDR_CREATE_TIME))
        << "a physical copy keeps the source's header";
    expect_same_records(src, copy);
    ASSERT_TRUE(qix__close(copy, &err)) << err;
    ASSERT_TRUE(qix__close(src, &err));
    std::string copied = read_file(path("indices.upd"));
    // source_bytes was read before the ten free blocks were added, so the copy must be shorter
    // than the source is now by just those blocks.
    EXPECT_EQ(copied.size(), source_bytes.size());
    EXPECT_EQ(copied.substr(QIX_HEADER_REC_LEN), source_bytes.substr(QIX_HEADER_REC_LEN));
}

/* Free extents of sizes that leave the later runs shifted by whole pages
 * and by parts of one, in turn, with runs longer than the copy's buffer:
 * every record keeps its bytes and moves down by the free blocks before it. */
TEST_F(CopyTest, PhysicalCopyMovesEveryRunDownOverFreeExtentsOfAnySize)
{
    std::string p = path();
    qix__fh *fh = fresh_db(p, kCopyRw);
    ASSERT_NE(fh, nullptr);
    // Sizes are in blocks. The released ones, 63, 100, 28 and 5000, stand between records that
    // stay, so they can't join into one extent.
    const std::vector<int> blocks = {300, 63, 700, 100, 6000, 28, 900, 5000, 64, 333};
    const std::vector<size_t> released = {1, 3, 5, 8};
    std::vector<int> rxs;
    // Entry i of rxs belongs to entry i of blocks, which lets the released indexes pick the right
    // records.
    for (size_t i = 0; i < blocks.size(); ++i)
        rxs.push_back(write_record(fh, 0, blocks[i] * kCopyBs - QIX_RECHDR_LEN, QIX_RT_ERROR,
                                   static_cast<unsigned char>('a' + i)));
    for (size_t i : released)
        release_record(fh, rxs[i]);
    int err = 0;
    ASSERT_TRUE(qix__close(fh, &err)) << err;

    qix__fh *src = open_db(p, kCopyRo);
    ASSERT_NE(src, nullptr);
    auto holes = free_extents(src);
    /* The allocation table grew away from its first block: one more. */
    ASSERT_EQ(holes.size(), released.size() + 1);
    ASSERT_EQ(holes[0].second, 1u);
    // With the single block left by the allocation table, the sum is 1 + 63 + 100 + 28 + 5000 =
    // 5192.
    uint32_t free_blocks = 0;
    for (auto &h : holes)
        free_blocks += h.second;
    qix__fh *copy = nullptr;
    ASSERT_TRUE(qix__copy_file(src, path("indices.upd").c_str(), &copy, &err)) << std::hex << err;
    for (int rx = QIX_RX_BAT; rx < qix__reloc_recs(src); ++rx) {
        // A record moves down by the free blocks that lie before it and not by those after it. An
        // entry of zero has no record and stays zero.
        uint32_t old = kd::qix::reloc_entry(src, rx), down = 0;
        for (auto &h : holes)
            if (h.first < old) down += h.second;
        EXPECT_EQ(kd::qix::reloc_entry(copy, rx), old == 0 ? 0 : old - down) << "rx " << rx;
    }
    for (size_t i = 0; i < blocks.size(); ++i) {
        // Released records can't be read in either database, so they are left out.
        if (std::find(released.begin(), released.end(), i) != released.end()) continue;
        EXPECT_EQ(record_data(copy, rxs[i]), record_data(src, rxs[i])) << "rx " << rxs[i];
    }
    EXPECT_TRUE(free_extents(copy).empty());
    ASSERT_TRUE(qix__close(copy, &err)) << err;
    ASSERT_TRUE(qix__close(src, &err));
    EXPECT_EQ(read_file(path("indices.upd")).size(), read_file(p).size() - free_blocks * kCopyBs);
}

TEST_F(CopyTest, OtherBlockSizeCopiesRecordByRecordKeepingEveryRx)
{
    std::string p = path();
    make_source(p);
    qix__fh *src = open_db(p, kCopyRo);
    ASSERT_NE(src, nullptr);
    int err = 0;
    // A size other than the source's rules out moving whole blocks, so each record is read and
    // written anew.
    ASSERT_TRUE(qix__set_new_blocksize(128, &err));
    qix__fh *copy = nullptr;
    ASSERT_TRUE(qix__copy_file(src, path("indices.upd").c_str(), &copy, &err)) << std::hex << err;
    // The setting is global and would change the copies of later tests, so it is unset at once.
    qix__set_new_blocksize(0, &err);
    EXPECT_EQ(copy->block_size, 128);
    expect_same_records(src, copy);
    // The source has no records under these fixed numbers, and the copy must not make up any.
    for (int rx = QIX_RX_ARCHIVE_MAP; rx < QIX_RX_FIRST_FREE; ++rx)
        EXPECT_EQ(kd::qix::reloc_entry(copy, rx), 0u) << rx;
    ASSERT_TRUE(qix__close(copy, &err)) << err;
    ASSERT_TRUE(qix__close(src, &err));
    copy = open_db(path("indices.upd"), kCopyRo);
    ASSERT_NE(copy, nullptr);
    // The length still follows from the source's block size, since the data of a record does not
    // change with the blocks it is stored in.
    EXPECT_EQ(record_data(copy, 22), std::string(3 * kCopyBs - QIX_RECHDR_LEN, 'c'));
    ASSERT_TRUE(qix__close(copy, &err));
}

TEST_F(CopyTest, AnOldLayoutIsCopiedRecordByRecordIntoTheCurrentOne)
{
    const std::string text = "no access to the name in this backup";
    std::string p = path("old");
    write_layout3_db(p, text);
    qix__fh *src = open_db(p, kCopyRo);
    ASSERT_NE(src, nullptr);
    // The old layout can be read as it is; this rules out a fault in the handmade file before the
    // copy is judged.
    EXPECT_EQ(record_data(src, 20), text);
    qix__fh *copy = nullptr;
    int err = 0;
    ASSERT_TRUE(qix__copy_file(src, path("indices.upd").c_str(), &copy, &err)) << std::hex << err;
    // The source has blocks of 16 and no new size is set, yet the copy gets the default size
    // instead of the source's.
    EXPECT_EQ(copy->block_size, kCopyBs);
    EXPECT_EQ(kd::qix::hdr_byte(copy, QIX_HDR_HDR_VERSION), QIX_HDR_VERSION);
    EXPECT_EQ(kd::qix::hdr_byte(copy, QIX_HDR_DB_FLAGS), QIX_DBF_NDMP);
    EXPECT_EQ(record_data(copy, 20), text);
    ASSERT_TRUE(qix__close(copy, &err)) << err;
    ASSERT_TRUE(qix__close(src, &err));
    copy = open_db(path("indices.upd"), QIX_O_READWRITE);
    ASSERT_NE(copy, nullptr) << "the copy is a database that may be updated";
    EXPECT_EQ(record_data(copy, 20), text);
    // The check also reads the contents, so it covers the tables built by the copy and not just
    // record 20.
    EXPECT_TRUE(qix__check_db(copy, QIX_CHECK_DB_CONTENTS, nullptr, &err)) << std::hex << err;
    ASSERT_TRUE(qix__close(copy, &err));
}

TEST_F(CopyTest, RefusedAndFailedCopiesLeaveNoFileOfTheirOwn)
{
    std::string p = path();
    make_source(p);
    std::string target = path("indices.upd");
    int err = 0;
    qix__fh *copy = nullptr;

    qix__fh *rw = open_db(p, kCopyRw);
    ASSERT_NE(rw, nullptr);
    EXPECT_FALSE(qix__copy_file(rw, target.c_str(), &copy, &err));
    EXPECT_EQ(err, QIX_ERR_SOURCE_NOT_RDONLY);
    // The refusal comes before the target is created.
    EXPECT_FALSE(exists(target));
    ASSERT_TRUE(qix__close(rw, &err));

    qix__fh *src = open_db(p, kCopyRo);
    ASSERT_NE(src, nullptr);
    // The unnamed stream closes at the end of this statement, so the text is in the file before
    // the copy looks at it.
    std::ofstream(target) << "keep me";
    EXPECT_FALSE(qix__copy_file(src, target.c_str(), &copy, &err));
    EXPECT_EQ(err, QIX_ERR_TARGET_EXISTS);
    EXPECT_EQ(read_file(target), "keep me");
    ASSERT_TRUE(qix__close(src, &err));

    /* A record whose header names another rx stops the record copy. */
    uint32_t block = 0;
    src = open_db(p, kCopyRo);
    ASSERT_NE(src, nullptr);
    // The block of record 22 is looked up through an open handle, which is closed before the file
    // is patched; the damage is then seen by the next open.
    block = kd::qix::reloc_entry(src, 22);
    ASSERT_TRUE(qix__close(src, &err));
    // The word 4 bytes into the record head is the record's own rx, so the table says 22 and the
    // record says 21.
    patch_file(p, static_cast<size_t>(block) * kCopyBs + 4, be32(21));
    src = open_db(p, kCopyRo);
    ASSERT_NE(src, nullptr);
    // The different size selects the copy by record, which reads each head and so meets the wrong
    // number.
    ASSERT_TRUE(qix__set_new_blocksize(256, &err));
    // A new name is needed, because the first target still exists and would be refused for that
    // reason.
    std::string other = path("other.upd");
    EXPECT_FALSE(qix__copy_file(src, other.c_str(), &copy, &err));
    EXPECT_EQ(err, QIX_ERR_SELF_RX);
    // The global setting is undone before the ASSERT below, which could end the test early and
    // leave it set.
    qix__set_new_blocksize(0, &err);
    ASSERT_EQ(copy, nullptr);
    // The copy had already begun when it met the bad record, so what it had made must be removed
    // again.
    EXPECT_FALSE(exists(other));
    ASSERT_TRUE(qix__close(src, &err));
}

} // namespace
