/* The relocation table: handing out record indexes, growth, the checksum
 * and the checks of the table's structure. */
#include <string>

#include "core/catalog/index/tests/support/index_test_support.h"

namespace
{

using kd_test::be32;
using kd_test::be32_at;
using kd_test::IndexTest;
using kd_test::patch_file;
using kd_test::read_file;

// Shorthands for the open modes and the block size; file offsets below are a block number times
// kRelocBs.
constexpr int kRelocRw = QIX_O_READWRITE;
constexpr int kRelocRo = QIX_O_READ;
constexpr int kRelocBs = QIX_DEFAULT_BLOCK_SIZE;

TEST_F(IndexTest, NewRecordsTakeTheLowestFreeIndexFromTheSearchStart)
{
    struct Case {
        const char *what;
        // The order of release matters: it shows that a later, lower release moves the search
        // start down, while a later, higher one leaves it where it is.
        std::vector<int> released; /* after rx 20 to 29 were placed */
        std::vector<int> expected; /* of the next two new records */
    } cases[] = {
        {"one released", {25}, {25, 30}},
        {"a lower one released later", {25, 22}, {22, 25}},
        {"a lower one released first", {22, 25}, {22, 25}},
        {"a fixed index is never handed out", {4}, {30, 31}},
    };
    for (const Case &c : cases) {
        std::string p = path(c.what);
        qix__fh *fh = fresh_db(p, kRelocRw);
        ASSERT_NE(fh, nullptr);
        // The archive map takes fixed index 4, so the last case can release it and show that new
        // records still go on to 30 and 31.
        ASSERT_EQ(write_record(fh, QIX_RX_ARCHIVE_MAP, 10, QIX_RT_ARCHIVE_MAP), 4);
        for (int i = 0; i < 10; ++i)
            ASSERT_EQ(write_record(fh, 0, 10), QIX_RX_FIRST_FREE + i) << c.what;
        for (int rx : c.released) {
            release_record(fh, rx);
            expect_checksum_kept(fh);
        }
        // A braced list is evaluated from left to right, so got holds the two indexes in the order
        // they were handed out.
        std::vector<int> got = {write_record(fh, 0, 10), write_record(fh, 0, 10)};
        EXPECT_EQ(got, c.expected) << c.what;
        expect_checksum_kept(fh);
        int err = 0;
        ASSERT_TRUE(qix__close(fh, &err));
    }
}

// Index 1020 is the first one past the initial 1020 entries. The table grows by 1048576 entries to
// 1049596, and since it no longer fits where it was, its own entry and the header word must both
// name the new block.
TEST_F(IndexTest, PlacingAnIndexPastTheTableGrowsAndMovesIt)
{
    std::string p = path();
    qix__fh *fh = fresh_db(p, kRelocRw);
    ASSERT_NE(fh, nullptr);
    ASSERT_EQ(write_record(fh, QIX_RELOC_INITIAL, 40), QIX_RELOC_INITIAL);
    EXPECT_EQ(qix__reloc_recs(fh), 1049596);
    // Four bytes for each entry and four for the count: 4 * 1049596 + 4 = 4198388. With the 12
    // bytes of record header this makes 4198400, a whole number of blocks.
    EXPECT_EQ(fh->reloc->used_len, 4 * 1049596 + 4);
    EXPECT_EQ(fh->reloc->rec_len + 12, 4198400);
    uint32_t moved = kd::qix::reloc_entry(fh, QIX_RX_RELOC);
    EXPECT_NE(moved, 8u);
    EXPECT_EQ(kd::qix::hdr_word(fh, QIX_HDR_RELOC_BLOCK), moved);
    expect_checksum_kept(fh);
    int err = 0;
    ASSERT_TRUE(qix__close(fh, &err)) << std::hex << err;

    std::string b = read_file(p);
    EXPECT_EQ(be32_at(b, QIX_HDR_RELOC_BLOCK), moved);
    // In the file the table starts with its 12-byte header, whose last word is the length in
    // blocks. The count follows at offset 12 and entry rx at 16 + 4 * rx.
    size_t at = static_cast<size_t>(moved) * kRelocBs;
    EXPECT_EQ(be32_at(b, at + 8), 4198400u / kRelocBs);
    EXPECT_EQ(be32_at(b, at + 12), 1049596u);
    EXPECT_EQ(be32_at(b, at + 16 + 4 * QIX_RX_RELOC), moved);
    fh = open_db(p, kRelocRo);
    ASSERT_NE(fh, nullptr);
    qix__imrec *rec = nullptr;
    ASSERT_TRUE(qix__read_imrec(fh, QIX_RT_DIRECTORY, QIX_RELOC_INITIAL, &rec, &err));
    qix__free_imrec(&rec, &err);
    /* the old table's blocks are free again */
    EXPECT_TRUE(qix__bat_freed(fh, 8, 64));
    qix__close(fh, &err);
}

TEST_F(IndexTest, IndexesBeyondTheLargestTableAreRefused)
{
    std::string p = path();
    qix__fh *fh = fresh_db(p, kRelocRw);
    int err = 0;
    // The whole blocks that fit below 2^31 bytes, less 72 bytes, counted in 4-byte entries. The
    // result itself is already refused, so the bound is exclusive.
    int most = ((0x7fffffff / kRelocBs) * kRelocBs - 72) / 4;
    for (int rx : {-1, most, most + 5}) {
        EXPECT_FALSE(qix__reloc_set(fh, QIX_RT_STAT, rx, 100, &err)) << rx;
        EXPECT_EQ(err, QIX_ERR_BAD_RX);
    }
    // A refused index must not have grown the table on the way to the error.
    EXPECT_EQ(qix__reloc_recs(fh), QIX_RELOC_INITIAL);
    // Updating does not grow the table as placing a record does: with 1020 entries the last valid
    // index is 1019.
    EXPECT_FALSE(qix__reloc_update(fh, QIX_RELOC_INITIAL, 5, &err));
    EXPECT_EQ(err, QIX_ERR_BAD_RX);
    EXPECT_EQ(cap_.trace.back(), "(qix__reloc_update) given rx 1020, reloc table recs 1020 - "
                                 "bad or unallocated record index\n");
    qix__close(fh, &err);
}

TEST_F(IndexTest, TheChecksumFollowsEveryChange)
{
    std::string p = path();
    qix__fh *fh = fresh_db(p, kRelocRw);
    ASSERT_NE(fh, nullptr);
    expect_checksum_kept(fh);
    int err = 0;
    /* grow, shrink, move and release records */
    qix__imrec *rec = nullptr;
    ASSERT_TRUE(qix__fabricate_imrec(fh, QIX_RT_STAT, 0, 10, &rec, &err));
    // The lengths make the record outgrow its space, shrink, become empty and grow again. After
    // each write the table entry must equal the block the record is in now, whether it moved or
    // not.
    for (int length : {500, 3000, 10, 0, 200}) {
        ASSERT_TRUE(qix__resize_imrec(&rec, length, &err));
        ASSERT_TRUE(qix__write_imrec(rec, &err)) << length;
        EXPECT_EQ(kd::qix::reloc_entry(fh, rec->self_rx), rec->block);
        expect_checksum_kept(fh);
    }
    ASSERT_TRUE(qix__unassign(rec, &err));
    EXPECT_EQ(rec->self_rx, 0);
    expect_checksum_kept(fh);
    qix__free_imrec(&rec, &err);
    ASSERT_TRUE(qix__close(fh, &err));
}

TEST_F(IndexTest, AStoredChecksumThatDiffersFailsTheOpenUnlessAccepted)
{
    std::string p = path();
    make_db(p);
    // The table of this database sums to 1100 (0x44C), so 1101 (0x44D) is off by one.
    patch_file(p, QIX_HDR_RELOC_CKSUM, be32(1101));
    qix__fh *fh = nullptr;
    int err = 0;
    EXPECT_FALSE(qix__open(p.c_str(), kRelocRo, 0, &fh, &err));
    EXPECT_EQ(err, QIX_ERR_RELOC_CHECKSUM);
    EXPECT_EQ(cap_.trace[0], "(qix__reloc_read) checksum s/b 0x44C, is 0x44D - relocation "
                             "table checksum mismatch\n");

    // Accepting replaces the stored value in the header by the computed one. The flag is then
    // cleared in the handle, and the close carries the 1100 to the file, which is why the open is
    // for writing.
    fh = open_db(p, kRelocRw | QIX_O_ACCEPT_CHECKSUM);
    ASSERT_NE(fh, nullptr);
    EXPECT_EQ(kd::qix::hdr_word(fh, QIX_HDR_RELOC_CKSUM), 1100u);
    EXPECT_FALSE(fh->flags & QIX_O_ACCEPT_CHECKSUM);
    ASSERT_TRUE(qix__close(fh, &err));
    EXPECT_EQ(be32_at(read_file(p), QIX_HDR_RELOC_CKSUM), 1100u);
}

TEST_F(IndexTest, AChecksumThatDiffersAtWriteLeavesTheTableUnchanged)
{
    std::string p = path();
    qix__fh *fh = fresh_db(p, kRelocRw);
    ASSERT_NE(fh, nullptr);
    std::string before = read_file(p);
    /* an entry changed behind the checksum's back */
    kd::qix::put_be32(fh->reloc->data + 4 + 4 * 30, 50);
    int err = 0;
    EXPECT_FALSE(qix__reloc_write(fh, &err));
    EXPECT_EQ(err, QIX_ERR_RELOC_CHECKSUM);
    EXPECT_EQ(read_file(p), before);
    // Entry 30 was unused, so 0 brings the sum back. Without this the table would still disagree
    // with its checksum at the close, which is asserted to succeed.
    kd::qix::put_be32(fh->reloc->data + 4 + 4 * 30, 0);
    ASSERT_TRUE(qix__close(fh, &err));
}

TEST_F(IndexTest, DroppingTheChecksumStoresZero)
{
    std::string p = path();
    make_db(p);
    // Both the checksum word and the byte that marks it valid are cleared, so a later open can
    // tell a dropped checksum from a wrong one.
    qix__fh *fh = open_db(p, kRelocRw | QIX_O_DROP_CHECKSUM);
    int err = 0;
    ASSERT_TRUE(qix__close(fh, &err));
    std::string b = read_file(p);
    EXPECT_EQ(be32_at(b, QIX_HDR_RELOC_CKSUM), 0u);
    EXPECT_EQ(b[QIX_HDR_CKSUM_VALID], 0);
    /* the next open takes up the sum again */
    fh = open_db(p, kRelocRw);
    ASSERT_NE(fh, nullptr);
    EXPECT_EQ(kd::qix::hdr_word(fh, QIX_HDR_RELOC_CKSUM), 1100u);
    qix__close(fh, &err);
}

TEST_F(IndexTest, RelocationRecordsOfTheWrongShapeAreStructureErrors)
{
    struct Case {
        const char *what;
        // Words at offsets 0 and 12 of the table record, which a new database has at block 8. With
        // the count word, 1020 entries need 4084 bytes and 1021 need 4088; 0x80000000 is negative
        // when read as a signed int.
        uint32_t word0, n_recs;
    } cases[] = {
        {"data not a multiple of 4", 0x8C000000u | 2, 1020},
        {"too short for its count", 0x8C000000u, 1021},
        {"negative count", 0x8C000000u, 0x80000000u},
    };
    for (const Case &c : cases) {
        std::string p = path(c.what);
        make_db(p);
        patch_file(p, 8 * kRelocBs, be32(c.word0));
        patch_file(p, 8 * kRelocBs + 12, be32(c.n_recs));
        qix__fh *fh = nullptr;
        int err = 0;
        EXPECT_FALSE(qix__open(p.c_str(), kRelocRo, 0, &fh, &err)) << c.what;
        EXPECT_EQ(err, QIX_ERR_RELOC_STRUCTURE) << c.what;
    }
}

} // namespace
