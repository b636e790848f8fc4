/* Stat records: the new record, the offset map's growth, entries and their
 * bitmaps and items, finding stat data and the layout-1 rewrite. */
#include <string>

#include "core/catalog/index/tests/support/dir_test_support.h"

namespace
{

using kd_test::DirTest;
using kd_test::hex;

class StatTest : public DirTest
{
  protected:
    /* The stat entry of somx as hex. */
    std::string entry(uint32_t somx) const
    {
        // Goes through the offset map: slot somx holds the entry's offset from the start of the
        // record, and the packed count found there gives the length to print.
        const unsigned char *data = top_->stat->data;
        uint32_t off = kd::qix::get_be32(data + QIX_STAT_OMAP + 4 * somx);
        uint32_t count = 0;
        qix__get_packed(data + off, data + top_->stat->used_len, &count);
        return hex(data + off, count);
    }
    /* Bitmaps of the entry of somx (N = 1), and its items. */
    std::string bitmaps(uint32_t somx) const { return entry(somx).substr(6, 5); }
    // Works for 22-byte items only. Two count bytes and N make 3, and the two bitmaps take 2 * N:
    // an entry of 27 bytes with N = 1 has (27 - 3 - 2) / 22 = 1 item.
    int items(uint32_t somx) const
    {
        std::string e = entry(somx); /* a 1-byte count and N */
        int count = static_cast<int>((e.size() + 1) / 3),
            n = std::stoi(e.substr(3, 2), nullptr, 16);
        return (count - 3 - 2 * n) / 22;
    }
    /* Owner in the stat data of name for lamx, -1 (and *err) when none. */
    int owner_of(const char *name, int lamx, int *err)
    {
        // The lookup works on the name under the cursor, so c_ must be moved to it first.
        find(name);
        qix__stat_data got = {};
        return qix__find_stat_data(&c_, lamx, &got, err) ? got.owner : -1;
    }
};

TEST_F(StatTest, ANewStatRecordHasItsHeaderAndIsStampedWhenWritten)
{
    // The new record takes the update time from this global, so it is set before the read that
    // makes the record. The bytes 01 02 03 04 show up in the header below.
    qix__upd_op = QIX_UPD_EXPIRE;
    qix__upd_time = 0x01020304;
    int err = 0;
    ASSERT_TRUE(qix__read_stat(top_, &err)) << std::hex << err;
    // Read, it lives in memory only: no rx, the directory unchanged.
    EXPECT_EQ(hex(top_->stat->data, static_cast<size_t>(top_->stat->used_len)),
              "02 60 02 15 00 00 00 00 01 02 03 04 16 00 00 00 00 00 00 00");
    // An rx of 0 means that the record has no place in the database yet.
    EXPECT_EQ(top_->stat->self_rx, 0);
    EXPECT_EQ(kd::qix::get_be32(top_->dir->data + QIX_DIR_STAT_RX), 0u);
    // Its first entry places it when the directory is written.
    qix__stat_data sd = {};
    uint32_t somx = 0;
    ASSERT_TRUE(qix__add_stat_entry(top_, 0, &sd, &somx, &err)) << std::hex << err;
    ASSERT_TRUE(qix__write_dir(top_, &err)) << std::hex << err;
    int stat_rx = top_->stat->self_rx;
    EXPECT_NE(stat_rx, 0);
    EXPECT_EQ(kd::qix::get_be32(top_->dir->data + QIX_DIR_STAT_RX), static_cast<uint32_t>(stat_rx));
    EXPECT_EQ(hex(top_->stat->data + QIX_STAT_DIR_RX, 4), "00 00 00 0a");
    // Reads the record back through the database, because the written copy must carry the MADE bit
    // besides the operation.
    qix__imrec *rec = nullptr;
    ASSERT_TRUE(qix__read_imrec(fh_, QIX_RT_STAT, stat_rx, &rec, &err));
    EXPECT_EQ(rec->data[QIX_STAT_UPD_OP], QIX_UPD_EXPIRE | QIX_UPD_MADE);
    qix__free_imrec(&rec, nullptr);
    EXPECT_FALSE(qix__fabricate_stat(top_, &err));
    EXPECT_EQ(err, QIX_ERR_STAT_EXISTS);

    /* An NDMP database gets 30-byte items. */
    qix__dir_h *d = nullptr;
    // The flag must be set before the directory and its stat record are made, since it decides the
    // flags byte (f0 instead of 60) and the item size.
    kd::qix::set_hdr_byte(fh_, QIX_HDR_DB_FLAGS, QIX_DBF_NDMP);
    ASSERT_TRUE(qix__fabricate_dir(fh_, QIX_RX_TOP_DIR, QIX_DIRF_OWN_AMAP, &d, &err));
    ASSERT_TRUE(qix__fabricate_stat(d, &err)) << std::hex << err;
    EXPECT_NE(d->dir->self_rx, 0);
    EXPECT_EQ(hex(d->stat->data, 2), "02 f0");
    EXPECT_EQ(d->stat->data[QIX_STAT_ITEM_SIZE], 30);
    qix__free_dir(d, nullptr);
}

TEST_F(StatTest, AReadOnlyDatabaseMakesNoStatRecord)
{
    int err = 0;
    qix__dir_rec_term(&c_);
    ASSERT_TRUE(qix__write_dir(top_, &err)) << std::hex << err;
    ASSERT_TRUE(qix__close(fh_, &err));
    fh_ = open_db(path(), QIX_O_READ);
    qix__dir_h *h = nullptr;
    ASSERT_TRUE(qix__read_superdir(fh_, &h, &err)) << std::hex << err;
    // The same call makes a record in a database open for update. Here it fails and leaves the
    // handle without one.
    EXPECT_FALSE(qix__read_stat(h, &err));
    EXPECT_EQ(err, QIX_ERR_STAT_NOT_FOUND);
    EXPECT_EQ(h->stat, nullptr);
    qix__free_dir(h, nullptr);
    // Pairs with the qix__dir_rec_term above, so c_ is initialized again when the test ends.
    qix__dir_rec_init(&c_, top_);
}

TEST_F(StatTest, TheOffsetMapGrowsByItsTable)
{
    int err = 0;
    // Starts at a value no entry here gets, so the 0 below must have been stored by the call.
    uint32_t somx = 99;
    qix__stat_data s = kd_test::stat_of(0);
    ASSERT_TRUE(qix__add_stat_entry(top_, 0, &s, &somx, &err)) << std::hex << err;
    EXPECT_EQ(somx, 0u);
    EXPECT_EQ(kd::qix::get_be32(top_->stat->data + QIX_STAT_N_ENTS), 4u);
    // The first entry follows the 20-byte header and a map of 4 slots of 4 bytes, at 36.
    EXPECT_EQ(kd::qix::get_be32(top_->stat->data + QIX_STAT_OMAP), 20u + 16u);
    // Entries 1 to 3 fill the 4 slots. Entry 4 finds the map full and makes it grow to 8.
    for (uint32_t i = 1; i < 5; ++i) {
        ASSERT_TRUE(qix__add_stat_entry(top_, 0, &s, &somx, &err));
        EXPECT_EQ(somx, i);
    }
    EXPECT_EQ(kd::qix::get_be32(top_->stat->data + QIX_STAT_N_ENTS), 8u);
    /* Every entry moved with the map. */
    for (uint32_t i = 0; i < 5; ++i)
        EXPECT_EQ(kd::qix::get_be32(top_->stat->data + QIX_STAT_OMAP + 4 * i), 52u + 27u * i) << i;
    ASSERT_TRUE(qix__write_dir(top_, &err)) << std::hex << err;
}

TEST_F(StatTest, EntriesShareItemsAcrossLamxAndKeepEachLamxsData)
{
    int err = 0;
    qix__stat_data a = kd_test::stat_of(1), b = kd_test::stat_of(2), x = kd_test::stat_of(3);
    ASSERT_TRUE(qix__add_name(&c_, "f", 0, &a, &err)) << std::hex << err;
    std::string e = entry(0);
    // Each byte prints as two digits and a space, without a space after the last: 27 * 3 - 1 = 80
    // characters.
    EXPECT_EQ(e.size(), 27u * 3 - 1);
    EXPECT_EQ(e.substr(0, 11), "1b 01 80 80");
    // The entry starts at 36, and its count, N and two bitmaps take 4 bytes before the first item.
    EXPECT_EQ(hex(top_->stat->data + 36 + 4, 22),
              "00 00 00 65 00 00 00 c9 00 0f 42 41 00 00 00 00 00 00 20 00 81 a4");

    // Equal data sets just the presence bit (c0 80, still one item). Different data also sets the
    // change bit of its lamx and adds an item (e0 a0).
    struct Step {
        int lamx;
        const qix__stat_data *data;
        const char *bitmaps;
        int items;
    } steps[] = {{1, &a, "c0 80", 1}, {2, &b, "e0 a0", 2}};
    for (const Step &st : steps) {
        ASSERT_TRUE(qix__add_name(&c_, "f", st.lamx, st.data, &err)) << std::hex << err;
        EXPECT_EQ(bitmaps(0), st.bitmaps) << st.lamx;
        EXPECT_EQ(items(0), st.items) << st.lamx;
    }
    EXPECT_EQ(owner_of("f", 1, &err), a.owner);
    EXPECT_EQ(owner_of("f", 2, &err), b.owner);

    /* lamx 0 changes while 1 shares its item: the change bit moves to 1. */
    ASSERT_TRUE(qix__add_stat_data(top_, 0, 0, &x, &err)) << std::hex << err;
    // Lamx 0, 1 and 2 now differ from each other, so each has its own change bit and item.
    EXPECT_EQ(bitmaps(0), "e0 e0");
    EXPECT_EQ(items(0), 3);
    EXPECT_EQ(owner_of("f", 0, &err), x.owner);
    EXPECT_EQ(owner_of("f", 1, &err), a.owner);
    EXPECT_EQ(owner_of("f", 2, &err), b.owner);

    /* lamx 8 widens both bitmaps (fewer than 100 slots: N = 1 + 1) and,
       with lamx 2's data, shares its item. */
    ASSERT_TRUE(qix__add_stat_data(top_, 8, 0, &b, &err)) << std::hex << err;
    // Lamx 8 is the top bit of the second bitmap byte. Its change bit stays clear, so it uses the
    // item of the last change before it, that of lamx 2, and no item is added.
    EXPECT_EQ(entry(0).substr(3, 14), "02 e0 80 e0 00");
    EXPECT_EQ(items(0), 3);
    EXPECT_EQ(owner_of("f", 8, &err), b.owner);
    ASSERT_TRUE(qix__write_dir(top_, &err)) << std::hex << err;
}

TEST_F(StatTest, AbsentLamxHasNoStatDataEvenWithALaterOne)
{
    int err = 0;
    qix__stat_data a = kd_test::stat_of(1);
    ASSERT_TRUE(qix__add_name(&c_, "g", 1, &a, &err));
    EXPECT_EQ(owner_of("g", 0, &err), -1);
    EXPECT_EQ(err, QIX_ERR_NO_STAT_DATA);
    EXPECT_EQ(owner_of("g", 1, &err), a.owner);
    // Lamx 9 lies beyond the 8 bits of a one-byte bitmap and must report no data, not the last
    // item.
    EXPECT_EQ(owner_of("g", 9, &err), -1);
    EXPECT_EQ(err, QIX_ERR_NO_STAT_DATA);
    // A name added without stat data is found, but has nothing for its lamx.
    ASSERT_TRUE(qix__add_name(&c_, "h", 1, nullptr, &err));
    EXPECT_EQ(owner_of("h", 1, &err), -1);
    EXPECT_EQ(err, QIX_ERR_NO_STAT_DATA);
}

TEST_F(StatTest, TheLayoutOneRewriteClipsWideValues)
{
    int err = 0;
    qix__stat_data big = kd_test::stat_of(0);
    // Owner 70000 does not fit the 16-bit field of a 14-byte item and becomes 0x8000. Group 12
    // fits and stays.
    big.owner = 70000;
    big.group = 12;
    big.size_hi = 1; /* 5 GB */
    big.size_lo = 0x40000000;
    qix__stat_data small = kd_test::stat_of(1);
    ASSERT_TRUE(qix__add_name(&c_, "big", 0, &big, &err));
    ASSERT_TRUE(qix__add_name(&c_, "small", 0, &small, &err));
    // The call gets the address of the record pointer, so data is fetched from top_->stat only
    // afterwards.
    ASSERT_TRUE(qix__stat_to_v2(&top_->stat, &err)) << std::hex << err;
    const unsigned char *data = top_->stat->data;
    EXPECT_EQ(hex(data, 2), "01 00");
    EXPECT_EQ(data[QIX_STAT_ITEM_SIZE], 0);
    // The count is 0x13 = 19: two count bytes, N, two bitmap bytes and 14 for the item. The 5 GB
    // size is stored as 80 00 00 00.
    EXPECT_EQ(entry(0), "13 01 80 80 80 00 00 0c 00 0f 42 40 80 00 00 00 81 a4 13");
    qix__stat_data got;
    // The second entry is still found by its offset after the first one shrank, and its owner,
    // which fits, is not clipped.
    EXPECT_EQ(owner_of("small", 0, &err), small.owner);
    find("big");
    ASSERT_TRUE(qix__find_stat_data(&c_, 0, &got, &err));
    EXPECT_EQ(got.size_lo, 0x80000000u);
    EXPECT_EQ(got.owner, 0x8000);
    EXPECT_EQ(got.flags, 0);
    int check = 0;
    EXPECT_TRUE(qix__check_stat(top_->stat->self_rx, top_->stat, nullptr, &check))
        << std::hex << check;
}

} // namespace
