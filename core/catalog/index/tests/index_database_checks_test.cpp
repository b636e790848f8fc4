/* The directory and stat checks, when they run, and what damaged records
 * give. */
#include <string>

#include "core/catalog/index/tests/support/dir_test_support.h"

namespace
{

using kd_test::DirTest;

// Tests reach the directory's bytes through top_ and its records through the cursor c_, then
// compare the code and the trace lines a check leaves.
class CheckTest : public DirTest
{
  protected:
    /* The superdir written, then read again into a new handle. */
    qix__dir_h *reread(int *err)
    {
        // The cursor is ended before the write and started again after it, so later calls on c_
        // carry no place from before the write. The caller owns the returned handle and frees it
        // with qix__free_dir; null means the read failed, with the code in *err.
        qix__dir_rec_term(&c_);
        EXPECT_TRUE(qix__write_dir(top_, err)) << std::hex << *err;
        qix__dir_rec_init(&c_, top_);
        qix__dir_h *h = nullptr;
        return qix__read_dir(fh_, QIX_RX_TOP_DIR, &h, err) ? h : nullptr;
    }
};

TEST_F(CheckTest, ADirectoryIsCheckedBeforeItsWriteNotWhenRead)
{
    int err = 0;
    ASSERT_TRUE(qix__add_namerec(&c_, QIX_NR_ISDIR, "z", 0, -1, 0, &err));
    qix__check_dir_flags = 0;
    qix__dir_h *h = reread(&err);
    ASSERT_NE(h, nullptr);
    qix__check_dir_flags = QIX_CHECK_ON_WRITE;
    qix__free_dir(h, nullptr);
    // top_ has not changed since the first write, so writing it again passes although the write
    // check is on. That leaves the read as the step under test.
    h = reread(&err);
    ASSERT_NE(h, nullptr) << "not checked when read";
    // A handle fresh from a read has no change marked; setting the flag by hand makes the write
    // treat the directory as changed and check it.
    h->dir_changed = 1;
    cap_.trace.clear();
    EXPECT_FALSE(qix__write_dir(h, &err));
    EXPECT_EQ(err, QIX_ERR_CORRUPT_DIR);
    // A finding gives two lines, what is wrong and where. Entry numbers start at 1, and 0x40 is
    // byte 64, where the first entry begins.
    ASSERT_EQ(cap_.trace.size(), 2u);
    EXPECT_EQ(cap_.trace[0], "(qixcd) ISDIR flag set w/o AREF in rx 10 - corrupted directory\n");
    EXPECT_EQ(cap_.trace[1], "(\") entno 1, data offset 0x40\n");
    qix__free_dir(h, nullptr);

    qix__check_dir_flags = QIX_CHECK_ON_READ;
    // h still holds the pointer freed above, so the null test below shows that a failed read
    // clears it.
    EXPECT_FALSE(qix__read_dir(fh_, QIX_RX_TOP_DIR, &h, &err));
    EXPECT_EQ(err, QIX_ERR_CORRUPT_DIR);
    EXPECT_EQ(h, nullptr);
}

TEST_F(CheckTest, AShortPositionIsSuspiciousButReadAndWriteGoOn)
{
    int err = 0;
    // The third field is the number of position bytes: 4 is reported, while the record with 6 in
    // CheckStatisticsAddUp passes.
    qix__pos_rec p = {0, 1, 4, {1, 2, 3, 4}};
    ASSERT_TRUE(qix__add_pos(&c_, &p, &err));
    ASSERT_TRUE(qix__add_name(&c_, "p", 1, nullptr, &err));
    EXPECT_FALSE(qix__check_dir(top_, 0, nullptr, &err));
    EXPECT_EQ(err, QIX_ERR_SUSPICIOUS_POSITION);
    EXPECT_EQ(
        traced("(qixcd) bad # position bytes")[0],
        "(qixcd) bad # position bytes, 4 in rx 10 - directory contains suspicious position\n");
    qix__check_dir_flags = QIX_CHECK_ON_READ | QIX_CHECK_ON_WRITE;
    qix__dir_h *h = reread(&err);
    ASSERT_NE(h, nullptr) << std::hex << err;
    qix__free_dir(h, nullptr);
}

TEST_F(CheckTest, TheLocalArchiveMapIsRequiredFromVersionSixteen)
{
    int err = 0;
    qix__dir_h *d = nullptr;
    ASSERT_TRUE(qix__fabricate_dir(fh_, QIX_RX_TOP_DIR, 0, &d, &err));
    struct Case {
        int version;
        unsigned char avoid;
        int expected;
    } cases[] = {{16, 0, QIX_ERR_CORRUPT_DIR}, {21, 1, 0}, {15, 0, 0}};
    for (const Case &k : cases) {
        kd::qix::set_hdr_byte(fh_, QIX_HDR_DB_VERSION, static_cast<unsigned char>(k.version));
        qix__avoid_lamap_check = k.avoid;
        cap_.trace.clear();
        EXPECT_EQ(qix__check_dir(d, 0, nullptr, &err), k.expected == 0) << k.version;
        // The first case leaves a corrupt code in err, so the 0 expected next also shows that a
        // check that passes resets it.
        EXPECT_EQ(err, k.expected);
        if (k.expected != 0) {
            ASSERT_EQ(cap_.trace.size(), 1u);
            EXPECT_EQ(cap_.trace[0],
                      "(qixcd) no local archive map in rx 0 - corrupted directory\n");
        }
    }
    qix__free_dir(d, nullptr);
}

TEST_F(CheckTest, CheckStatisticsAddUp)
{
    int err = 0;
    qix__pos_rec p = {0, 1, 6, {1, 2, 3, 4, 5, 6}};
    ASSERT_TRUE(qix__add_pos(&c_, &p, &err));
    qix__stat_data s = kd_test::stat_of(0);
    ASSERT_TRUE(qix__add_name(&c_, "ab", 1, &s, &err));
    qix__dir_h *sub = nullptr;
    ASSERT_TRUE(qix__add_subdir(&c_, "cde", 1, nullptr, &sub, &err));
    ASSERT_TRUE(qix__write_dir(sub, &err));
    qix__free_dir(sub, nullptr);
    qix__dir_check_stats ds = {};
    ASSERT_TRUE(qix__check_dir(top_, QIX_CHECK_NAMES, &ds, &err)) << std::hex << err;
    EXPECT_EQ(ds.namerecs_plain, 1u);
    EXPECT_EQ(ds.namerecs_subdir, 1u);
    EXPECT_EQ(ds.name_chars, 5u);
    // The record of "ab" takes 9 bytes and that of the subdirectory "cde" 13.
    EXPECT_EQ(ds.namerec_bytes, 9u + 13u);
    EXPECT_EQ(ds.positions, 1u);
    // Six bytes of position data count as 11, so the stored record adds 5 of its own.
    EXPECT_EQ(ds.position_bytes, 11u);
    qix__stat_check_stats ss = {};
    ASSERT_TRUE(qix__check_stat(top_->stat->self_rx, top_->stat, &ss, &err));
    EXPECT_EQ(ss.entries, 1u);
    EXPECT_EQ(ss.entry_bytes, 27u);
    // The offset map has 4 slots although one entry is in use.
    EXPECT_EQ(ss.slots, 4u);
}

TEST_F(CheckTest, PadsAndExtraChangeBitsFailTheStatCheck)
{
    int err = 0;
    qix__stat_data s = kd_test::stat_of(0);
    uint32_t somx = 0;
    // The two entries take 27 bytes each, at bytes 36 and 63, and use slots 0 and 1.
    ASSERT_TRUE(qix__add_stat_entry(top_, 0, &s, &somx, &err));
    ASSERT_TRUE(qix__add_stat_entry(top_, 0, &s, &somx, &err));
    unsigned char *data = top_->stat->data;
    int rx = top_->stat->self_rx;
    std::string line = "(qixcs) entry length is short in rx " + std::to_string(rx) +
                       " - corrupt stat entry detected\n";

    /* Two change bits in a 27-byte entry of one item. */
    data[36 + 3] = 0xC0;
    cap_.trace.clear();
    EXPECT_FALSE(qix__check_stat(rx, top_->stat, nullptr, &err));
    EXPECT_EQ(err, QIX_ERR_CORRUPT_STAT);
    ASSERT_EQ(cap_.trace.size(), 1u);
    // One item makes an entry of 27 bytes and two make 49, so an item takes 22 and the rest 5. The
    // second change bit claims an item that the length has no room for.
    EXPECT_EQ(cap_.trace[0], "(qixcse) corrupt stat entry: qixcs entry len=27, total used=49 in 2 "
                             "stat items - corrupt stat entry detected\n");
    data[36 + 3] = 0x80;
    EXPECT_TRUE(qix__check_stat(rx, top_->stat, nullptr, &err));

    /* The first entry released, as expiry leaves it: pads. */
    std::memset(data + 36, 0, 27);
    kd::qix::put_be32(data + QIX_STAT_OMAP, 0);
    cap_.trace.clear();
    EXPECT_FALSE(qix__check_stat(rx, top_->stat, nullptr, &err));
    ASSERT_GE(cap_.trace.size(), 2u);
    EXPECT_EQ(cap_.trace[0], line);
    EXPECT_EQ(cap_.trace[1], "(\") entno 1, data offset 0x24, length 0\n");

    /* The write squeezes them out and moves the slot. */
    top_->stat_has_pads = 1;
    // The bytes were cleared behind the library's back, so both flags are set by hand; they tell
    // the write that there are pads to remove and a record to store.
    top_->stat_changed = 1;
    ASSERT_TRUE(qix__write_dir(top_, &err)) << std::hex << err;
    EXPECT_EQ(top_->stat->used_len, 36 + 27);
    // Slot 1 pointed to byte 63 and now points to 36, where the released entry began.
    EXPECT_EQ(kd::qix::get_be32(top_->stat->data + QIX_STAT_OMAP + 4), 36u);
}

/* Damaged entries met by the directory, stat and shifting calls. */
TEST_F(CheckTest, DamagedEntriesGiveTheirCodes)
{
    int err = 0;
    for (const char *n : {"a", "b"})
        ASSERT_TRUE(qix__add_name(&c_, n, 0, nullptr, &err));
    // Entry "a" starts at byte 64 and is 7 bytes long, so "b" starts at 71. Byte 0 of an entry is
    // its length and byte 2 the first character of its name.
    unsigned char *b = top_->dir->data + 64 + 7;
    ASSERT_EQ(b[2], 'b');
    int found = 0;
    struct Case {
        unsigned char first;
        unsigned char pads;
    } cases[] = {{1, 1}, {2, 1}, {1, 0}, {2, 0}, {0x7F, 0}};
    for (const Case &k : cases) {
        b[0] = k.first;
        top_->dir_has_pads = k.pads;
        qix__dir_rec_rewind(&c_, &err);
        // "c" sorts after both names, so the search has to get past the damaged entry.
        EXPECT_FALSE(qix__search_int(&c_, "c", &found, &err)) << int{k.first};
        EXPECT_EQ(err, QIX_ERR_CORRUPT_DIR);
        qix__dir_rec_rewind(&c_, &err);
        qix__dir_rec_next(&c_, &err);
        qix__dir_rec_next(&c_, &err);
        // With pads allowed, the second step already looks at the bad length. Without them it
        // succeeds, and the third step fails because it needs that length to move on.
        EXPECT_EQ(err, k.pads ? QIX_ERR_CORRUPT_DIR : 0) << int{k.first};
        qix__dir_rec_next(&c_, &err);
        EXPECT_EQ(err, QIX_ERR_CORRUPT_DIR) << int{k.first};
        EXPECT_FALSE(qix__check_dir(top_, 0, nullptr, &err));
        EXPECT_EQ(err, QIX_ERR_CORRUPT_DIR);
    }
    // The true length goes back, so the calls below fail on their arguments and not on the damage.
    b[0] = 7;
    top_->dir_has_pads = 0;

    /* A somx beyond the offset map. */
    qix__stat_data s = kd_test::stat_of(0);
    uint32_t somx = 0;
    ASSERT_TRUE(qix__add_stat_entry(top_, 0, &s, &somx, &err));
    cap_.trace.clear();
    EXPECT_FALSE(qix__add_stat_data(top_, 1, 77, &s, &err));
    EXPECT_EQ(err, QIX_ERR_STAT_MAP_INDEX);
    ASSERT_EQ(cap_.trace.size(), 2u);
    EXPECT_EQ(cap_.trace[0],
              "(qixasd) bad somx 77, n_ents 4 - bad stat offset map index (int err)\n");
    EXPECT_EQ(cap_.trace[1],
              "(\") dir rx 10, stat rx " + std::to_string(top_->stat->self_rx) + "\n");

    unsigned char *at = b + 3;
    // Counted from byte 3, the 7-byte entry has 4 bytes left, and a shift by 5 is refused.
    EXPECT_FALSE(qix__shift_entry_pad(b, &at, 5, &err));
    EXPECT_EQ(err, QIX_ERR_SHIFT_ARGS);
    // A start one byte past the used data is refused as well.
    EXPECT_FALSE(
        qix__shift_contents(&top_->dir, top_->dir->data + top_->dir->used_len + 1, 1, &err));
    EXPECT_EQ(err, QIX_ERR_SHIFT_ARGS);
}

} // namespace
