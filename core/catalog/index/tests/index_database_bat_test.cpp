/* The block allocation table: best fit, joining released extents, the
 * trailing free run, the trace and dumps, the B-tree against a plain model,
 * and working on when the B-tree or the list runs out of memory. */
#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <string>

#include "core/catalog/index/tests/support/index_test_support.h"

namespace
{

using kd_test::IndexTest;
using kd_test::read_file;
using Extents = std::vector<std::pair<uint32_t, uint32_t>>;

constexpr int kRw = QIX_O_READWRITE;
constexpr int kRo = QIX_O_READ;
constexpr int kBs = QIX_DEFAULT_BLOCK_SIZE;

/* Data bytes of a record of n blocks. */
constexpr int bytes_of(int blocks)
{
    // A record takes 12 bytes besides its data, so this size fills the last block exactly and one
    // more byte would need another block.
    return blocks * kBs - 12;
}

class BatTest : public IndexTest
{
  protected:
    /* A read-only database whose table is blocks 0 to total - 1 in use but
     * for the given free extents. */
    qix__fh *table_with(uint32_t total, const Extents &free)
    {
        std::string p = path();
        qix__fh *fh = fresh_db(p, kRo);
        int err = 0;
        // Marks the whole range as used first. The extents released afterwards are then the only
        // free ones, which lets the tests predict every allocation.
        EXPECT_TRUE(qix__bat_collapse(fh, total, &err));
        for (auto [start, length] : free)
            EXPECT_TRUE(qix__bat_free_tmp(fh, start, length, &err));
        return fh;
    }

    /* Allocates n blocks for a new record; its block, or the error. */
    static uint32_t allocate(qix__fh *fh, int blocks, int *err)
    {
        qix__imrec *rec = nullptr;
        // The record exists in memory only and is never written; it serves to carry the requested
        // length to the allocator.
        EXPECT_TRUE(qix__fabricate_imrec(fh, QIX_RT_STAT, 0, bytes_of(blocks), &rec, err));
        uint32_t block = qix__bat_malloc(rec, err) ? rec->block : QIX_EXTENT_NONE;
        // Frees the memory, not the blocks. They stay marked as used, so consecutive calls in a
        // test build on one another.
        qix__free_imrec(&rec, nullptr);
        return block;
    }

    void close(qix__fh *fh)
    {
        int err = 0;
        qix__close(fh, &err);
    }
};

TEST_F(BatTest, BestFitTakesTheSmallestExtentThatHoldsTheRequest)
{
    // Given out of order on purpose: the list must come back sorted by start block.
    qix__fh *fh = table_with(200, {{100, 2}, {40, 5}, {10, 5}});
    EXPECT_EQ(free_extents(fh), (Extents{{10, 5}, {40, 5}, {100, 2}}));
    int err = 0;
    // Both 5-block extents fit equally well, and the lower start wins. Block 14 is left over as an
    // extent of its own.
    EXPECT_EQ(allocate(fh, 4, &err), 10u);
    EXPECT_EQ(free_extents(fh), (Extents{{14, 1}, {40, 5}, {100, 2}}));
    // The 2-block extent at 100 fits exactly and is preferred to the larger one at 40, which has a
    // lower start. The single block then comes from the remainder at 14.
    EXPECT_EQ(allocate(fh, 2, &err), 100u);
    EXPECT_EQ(allocate(fh, 1, &err), 14u);
    EXPECT_TRUE(qix__bat_allocated(fh, 10, 5));
    // Blocks 38 and 39 are used but 40 is free, so the range as a whole does not count as
    // allocated.
    EXPECT_FALSE(qix__bat_allocated(fh, 38, 3));
    EXPECT_TRUE(qix__bat_freed(fh, 41, 4));
    // Blocks past the end of the table count as free.
    EXPECT_TRUE(qix__bat_freed(fh, 300, 4));
    /* nothing fits: the file grows at its end */
    EXPECT_EQ(allocate(fh, 6, &err), 200u);
    // The 5 free blocks at 40 are too few for 6, so the table grows from 200 to 206.
    EXPECT_EQ(qix__bat_blocks(fh), 206u);
    close(fh);
}

TEST_F(BatTest, RangesAreMarkedPieceByPiece)
{
    qix__fh *fh = table_with(50, {{10, 5}, {20, 5}});
    int err = 0;
    /* reserving runs over used blocks and past the end of the table */
    ASSERT_TRUE(qix__bat_allocate_tmp(fh, 12, 50, &err)) << std::hex << err;
    // The request covers blocks 12 to 61. It takes 12 to 14 from the first extent and the whole
    // second one, and extends the table from 50 to 62 blocks.
    EXPECT_EQ(free_extents(fh), (Extents{{10, 2}}));
    EXPECT_EQ(qix__bat_blocks(fh), 62u);
    EXPECT_TRUE(qix__bat_allocated(fh, 12, 50));
    /* releasing stops at the end of the table */
    ASSERT_TRUE(qix__bat_free_tmp(fh, 5, 100, &err));
    // The range would run to block 104 but ends at 61, giving 62 - 5 = 57 blocks. Blocks 10 and 11
    // were free already, which this call accepts, unlike qix__bat_free.
    EXPECT_EQ(free_extents(fh), (Extents{{5, 57}}));
    EXPECT_EQ(qix__bat_blocks(fh), 62u);
    close(fh);
}

TEST_F(BatTest, ReleasingFreeBlocksIsRefused)
{
    qix__fh *fh = table_with(50, {{10, 5}});
    qix__imrec *rec = nullptr;
    int err = 0;
    ASSERT_TRUE(qix__fabricate_imrec(fh, QIX_RT_STAT, 0, bytes_of(2), &rec, &err));
    // A two-block record at 9 covers one used and one free block; at 13 both are free. Either way
    // nothing may change, so the used block 9 must not be released halfway.
    for (uint32_t block : {9u, 13u}) {
        // The record was never allocated, so its place is set by hand to make it claim blocks that
        // are not its own.
        rec->block = block;
        rec->rec_len = bytes_of(2);
        EXPECT_FALSE(qix__bat_free(rec, &err)) << block;
        EXPECT_EQ(err, QIX_ERR_BAT_BIT_FREE);
        EXPECT_EQ(free_extents(fh), (Extents{{10, 5}}));
    }
    qix__free_imrec(&rec, &err);
    close(fh);
}

TEST_F(BatTest, ReleasingAdjacentRecordsInAnyOrderLeavesOneExtent)
{
    // Must start sorted, because next_permutation ends after the highest order. From here the loop
    // covers the six orders, each in a file of its own.
    std::vector<int> order = {0, 1, 2};
    do {
        std::string p = path("order" + std::to_string(order[0]) + std::to_string(order[1]) +
                             std::to_string(order[2]));
        qix__fh *fh = fresh_db(p, kRw);
        int rx[3];
        for (int &r : rx)
            r = write_record(fh, 0, bytes_of(3));
        /* a record after them keeps the extent from being the file's end */
        write_record(fh, 0, 10);
        for (int i : order)
            release_record(fh, rx[i]);
        // The first record in a fresh database starts at block 73. Three records of 3 blocks fill
        // 73 to 81, and the small one behind them sits at 82.
        EXPECT_EQ(free_extents(fh), (Extents{{73, 9}}));
        int err = 0;
        /* the B-tree knows the joined extent too */
        EXPECT_EQ(allocate(fh, 9, &err), 73u);
        expect_checksum_kept(fh);
        close(fh);
    } while (std::next_permutation(order.begin(), order.end()));
}

TEST_F(BatTest, ATrailingFreeRunIsDroppedByAStoreAndReload)
{
    std::string p = path();
    qix__fh *fh = fresh_db(p, kRw);
    int rx = write_record(fh, 0, bytes_of(3));
    int err = 0;
    ASSERT_TRUE(qix__close(fh, &err));
    // 73 blocks of a fresh database plus the 3 of the record.
    EXPECT_EQ(read_file(p).size(), 76u * kBs);

    fh = open_db(p, kRw);
    release_record(fh, rx);
    // Releasing the last record leaves its blocks in the table as a free extent. They disappear
    // when the stored table is read again, not at the release.
    EXPECT_EQ(free_extents(fh), (Extents{{73, 3}}));
    EXPECT_EQ(qix__bat_blocks(fh), 76u);
    ASSERT_TRUE(qix__close(fh, &err));

    fh = open_db(p, kRw);
    EXPECT_EQ(qix__bat_blocks(fh), 73u);
    EXPECT_TRUE(free_extents(fh).empty());
    /* the file is cut to the table when the table is next stored */
    fh->bat->dirty = 1;
    ASSERT_TRUE(qix__bat_write(fh, &err));
    EXPECT_EQ(read_file(p).size(), 73u * kBs);
    close(fh);
}

TEST_F(BatTest, ShrinkingARecordMayReuseItsOwnFirstBlock)
{
    std::string p = path();
    qix__fh *fh = fresh_db(p, kRw);
    qix__imrec *rec = nullptr;
    int err = 0;
    ASSERT_TRUE(qix__fabricate_imrec(fh, QIX_RT_STAT, 0, bytes_of(3), &rec, &err));
    ASSERT_TRUE(qix__write_imrec(rec, &err));
    write_record(fh, 0, 10);
    uint32_t first = rec->block;
    // From three blocks down to one. The next write allocates anew and may land on the record's
    // old first block, leaving the two behind it free.
    ASSERT_TRUE(qix__resize_imrec(&rec, 10, &err));
    ASSERT_TRUE(qix__write_imrec(rec, &err));
    EXPECT_EQ(rec->block, first);
    // The length is rounded up to fill the block: 10 bytes of data are recorded as bytes_of(1).
    EXPECT_EQ(rec->rec_len, bytes_of(1));
    EXPECT_EQ(kd::qix::reloc_entry(fh, rec->self_rx), first);
    EXPECT_EQ(free_extents(fh), (Extents{{first + 1, 2}}));
    qix__free_imrec(&rec, &err);
    close(fh);
}

TEST_F(BatTest, TraceLinesGoToStandardOutput)
{
    std::string p = path();
    qix__fh *fh = fresh_db(p, kRw);
    qix__bat_trace(fh, 1);
    int rx = write_record(fh, 0, 10);
    release_record(fh, rx);
    EXPECT_EQ(cap_.out, "I qix_bat: qix__bat_malloc(,) returns (73,1)\n"
                        "I qix_bat: qix__bat_free() releases (73,1)\n");
    cap_.out.clear();
    // Level 2 also shows the inner calls. Block 73 is free at the end of the table but too short
    // for 2 blocks, so two more are added at 74. They join it to 73 to 75, and the allocation
    // takes the first two.
    qix__bat_trace(fh, 2);
    write_record(fh, 0, bytes_of(2));
    EXPECT_EQ(cap_.out, "I qix_bat: qix__bat_extend_int(,2,)\n"
                        " >qix_bat: qix__bat_free_int(,74,2,)\n"
                        "I qix_bat: qix__bat_malloc(,) returns (73,2)\n");
    close(fh);
}

TEST_F(BatTest, DumpsShowTheExtentsAndTheTree)
{
    qix__fh *fh = table_with(200, {{100, 2}, {40, 5}, {10, 5}});
    qix__bat_dump(fh, 0);
    std::string out = cap_.out;
    // The lines with addresses differ from run to run, so the text before and after them is
    // compared and they are skipped.
    size_t list = out.find("  entries(0x");
    ASSERT_NE(list, std::string::npos);
    size_t after = out.find('\n', list) + 1;
    EXPECT_EQ(out.substr(0, out.find("  list(0x")), "extent list:\n");
    // The tree is keyed by length. Length 2 has one extent, whose start stands in the entry
    // itself; the two extents of length 5 share an entry with a small array of starts.
    EXPECT_EQ(out.substr(after), "  extent(0): 10 5\n"
                                 "  extent(1): 40 5\n"
                                 "  extent(2): 100 2\n"
                                 "index:\n"
                                 "  leaf node: key(5) count(2) split(25) max(50)\n"
                                 "  entry(0): len(2) bix(100)\n"
                                 "  entry(1): len(5) max(100) count(2) bottom(0) top(1)\n"
                                 "    data(0): bix(10)\n"
                                 "    data(1): bix(40)\n"
                                 "total_blocks: 200\n"
                                 "list_broken: 0\n"
                                 "dirty: 1\n");
    cap_.out.clear();
    qix__bat_print_pvt(fh, 1, 14);
    EXPECT_EQ(cap_.out.substr(cap_.out.find(" total_blocks")), " total_blocks:     200\n"
                                                               " list_broken:        0\n");
    close(fh);
}

TEST_F(BatTest, WithoutTheTreeAllocationGoesOnFirstFit)
{
    qix__fh *fh = table_with(200, {});
    qix__bat_trace(fh, 1);
    // The hook makes allocations fail by their tag. It lives in shared state, so it is cleared as
    // soon as the failure has happened.
    kd::qix::state()->alloc_fault = [](const char *tag) {
        return std::strstr(tag, "qix__index_t") != nullptr;
    };
    int err = 0;
    for (auto [start, length] : Extents{{100, 2}, {40, 5}, {10, 5}})
        ASSERT_TRUE(qix__bat_free_tmp(fh, start, length, &err));
    kd::qix::state()->alloc_fault = nullptr;
    // The tree is gone for this handle, but the releases above succeeded because the list still
    // holds every extent.
    EXPECT_EQ(fh->bat->index, nullptr);
    EXPECT_NE(cap_.out.find("W qix_bat: index is broken, continuing with list\n"),
              std::string::npos);
    // First fit takes block 10 although the extent at 100 would fit exactly. What remains at 12 is
    // 3 blocks, so the request for 5 goes to 40 and the one for 4 finds nothing and grows the
    // file.
    EXPECT_EQ(allocate(fh, 2, &err), 10u);
    EXPECT_EQ(allocate(fh, 5, &err), 40u);
    EXPECT_EQ(allocate(fh, 4, &err), 200u);
    close(fh);
}

TEST_F(BatTest, ABrokenListFailsEveryChangeUntilTheTableIsReloaded)
{
    qix__fh *fh = table_with(100, {});
    int err = 0;
    // Single odd blocks never touch, so each takes a list entry of its own. This uses up the first
    // QIX_LIST_STEP entries, and the next release has to enlarge the list.
    for (uint32_t i = 0; i < QIX_LIST_STEP; ++i)
        ASSERT_TRUE(qix__bat_free_tmp(fh, 2 * i + 1, 1, &err));
    qix__bat_trace(fh, 1);
    kd::qix::state()->alloc_fault = [](const char *tag) {
        return std::strcmp(tag, "CVqix/qix__list_new/qix__list_t") == 0;
    };
    EXPECT_FALSE(qix__bat_free_tmp(fh, 50, 1, &err));
    EXPECT_EQ(err, QIX_ERR_NO_MEMORY);
    kd::qix::state()->alloc_fault = nullptr;
    EXPECT_NE(cap_.out.find("F qix_bat: list is broken, failing\n"), std::string::npos);
    EXPECT_EQ(fh->bat->list_broken, 1);

    // The hook is off again and free blocks were listed, yet the call fails: the broken state
    // sticks to the table, not to the allocation that caused it.
    EXPECT_EQ(allocate(fh, 1, &err), QIX_EXTENT_NONE);
    EXPECT_EQ(err, QIX_ERR_NO_MEMORY);
    EXPECT_FALSE(qix__bat_free_tmp(fh, 60, 1, &err));
    EXPECT_EQ(err, QIX_ERR_NO_MEMORY);

    // Reading the table from the file discards everything done in memory, including the releases
    // above. The stored table has 73 blocks in use, so the next allocation is at 73.
    ASSERT_TRUE(qix__bat_read(fh, &err));
    EXPECT_EQ(fh->bat->list_broken, 0);
    EXPECT_EQ(allocate(fh, 1, &err), 73u);
    close(fh);
}

TEST_F(BatTest, AnAllocationThatCannotGrowTheFileKeepsTheRecordWhereItWas)
{
    std::string p = path();
    qix__fh *fh = fresh_db(p, kRw);
    qix__imrec *rec = nullptr;
    int err = 0;
    ASSERT_TRUE(qix__fabricate_imrec(fh, QIX_RT_STAT, 0, bytes_of(2), &rec, &err));
    ASSERT_TRUE(qix__write_imrec(rec, &err));
    uint32_t block = rec->block;
    /* the file may not grow past where it is */
    fh->flags |= QIX_O_SIZE_FIXED;
    // Room for one more block, while the enlarged record needs four.
    fh->size_limit = qix__bat_blocks(fh) + 1;
    ASSERT_TRUE(qix__resize_imrec(&rec, bytes_of(4), &err));
    EXPECT_FALSE(qix__write_imrec(rec, &err));
    EXPECT_EQ(err, QIX_ERR_FILE_TOO_LARGE);
    // The failed write must put back the old place and length, keep the old blocks allocated and
    // leave the relocation entry alone, so the stored record can still be found.
    EXPECT_EQ(rec->block, block);
    EXPECT_EQ(rec->rec_len, bytes_of(2));
    EXPECT_TRUE(qix__bat_allocated(fh, block, 2));
    EXPECT_EQ(kd::qix::reloc_entry(fh, rec->self_rx), block);
    qix__free_imrec(&rec, &err);
    close(fh);
}

/* The B-tree against a plain ordered model: adds, removals and best-fit
 * extractions in many shapes, with nodes splitting and merging. */
TEST_F(IndexTest, TheTreeAgreesWithAPlainModel)
{
    qix__index_t *tree = qix__index_new();
    ASSERT_NE(tree, nullptr);
    // Pairs sort by length and then by start, which is the best-fit order with ties going to the
    // lowest start. The first pair not below {length, 0} is therefore the expected answer.
    std::set<std::pair<uint32_t, uint32_t>> model; /* {length, start} */
    // The fixed seed makes a failing step repeatable.
    std::mt19937 rng(12345);
    uint32_t next_start = 1;
    for (int step = 0; step < 20000; ++step) {
        int op = static_cast<int>(rng() % 10);
        // Lengths from 1 to 200 in the first half spread the extents over many keys; from 1 to 8
        // in the second half they pile up under a few.
        uint32_t length = 1 + rng() % (step < 10000 ? 200 : 8);
        if (op < 5 || model.empty()) {
            // Starts are handed out once, so no extent is ever added twice.
            qix__extent_el e = {next_start++, length};
            ASSERT_TRUE(qix__index_add(tree, &e));
            model.insert({length, e.start});
        } else if (op < 8) {
            qix__extent_el request = {0, length};
            // Finding nothing is not a failure: the call returns true and reports it through
            // QIX_EXTENT_NONE in start.
            ASSERT_TRUE(qix__index_extract(tree, &request));
            auto it = model.lower_bound({length, 0});
            if (it == model.end()) {
                ASSERT_EQ(request.start, QIX_EXTENT_NONE) << step;
            } else {
                ASSERT_EQ(request.start, it->second) << step;
                model.erase(it);
            }
        } else {
            auto it = model.begin();
            std::advance(it, rng() % model.size());
            qix__extent_el e = {it->second, it->first};
            ASSERT_TRUE(qix__index_remove(tree, &e)) << step;
            model.erase(it);
            // Removing the same extent again must be refused, which shows that the first call took
            // it out.
            ASSERT_FALSE(qix__index_remove(tree, &e)) << step;
        }
    }
    /* empty it by best fit, in order */
    for (auto [length, start] :
         std::vector<std::pair<uint32_t, uint32_t>>(model.begin(), model.end())) {
        // Every extent holds a request for 1 block, so repeated extraction returns the smallest
        // one left and runs through the model in its own order.
        qix__extent_el request = {0, 1};
        ASSERT_TRUE(qix__index_extract(tree, &request));
        ASSERT_EQ(request.start, start);
        (void)length;
    }
    qix__extent_el request = {0, 1};
    ASSERT_TRUE(qix__index_extract(tree, &request));
    EXPECT_EQ(request.start, QIX_EXTENT_NONE);
    qix__index_delete(tree);
}

} // namespace
