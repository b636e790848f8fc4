/* The directory cursor: stepping both ways, pads, shifts and the edits of
 * position entries and namerec fields. */
#include <string>

#include "core/catalog/index/tests/support/dir_test_support.h"

namespace
{

using kd_test::DirTest;

// The tests drive the fixture's cursor c_ over the directory top_. Edits get the record by the
// address of its pointer and may move its data, so results are compared across an edit as offsets
// or copied strings, not as pointers.
class CursorTest : public DirTest
{
  protected:
    /* Names a, b, c with positions; the cursor rewound. */
    void three_names()
    {
        int err = 0;
        for (const char *n : {"a", "b", "c"})
            ASSERT_TRUE(qix__add_name(&c_, n, 0, nullptr, &err));
        // Adding leaves the cursor on an entry; after the rewind it stands before the first one,
        // so the first step gives a.
        qix__dir_rec_rewind(&c_, &err);
    }
    // Copies the name out of the record, so the result outlives later steps and edits. A cursor
    // without a name gives the empty string.
    std::string current() const
    {
        return c_.name != nullptr ? reinterpret_cast<const char *>(c_.name) : "";
    }
    // A distance from the start of the data stays comparable when the data itself has moved.
    int offset(const unsigned char *p) const { return static_cast<int>(p - top_->dir->data); }
};

TEST_F(CursorTest, AnEmptyDirectoryHasNoEntriesEitherWay)
{
    // err starts at -1 so that the test sees the call set it to 0. A false return with err 0 means
    // the end, with another code a failure.
    int err = -1;
    EXPECT_FALSE(qix__dir_rec_next(&c_, &err));
    EXPECT_EQ(err, 0);
    err = -1;
    EXPECT_FALSE(qix__dir_rec_prev(&c_, &err));
    EXPECT_EQ(err, 0);
}

TEST_F(CursorTest, PrevAfterTheEndStepsBackFromTheLastEntry)
{
    three_names();
    int err = 0;
    std::string seen;
    while (qix__dir_rec_next(&c_, &err))
        seen += current();
    EXPECT_EQ(seen, "abc");
    EXPECT_EQ(err, 0);
    // The failed step leaves the cursor on c, which is why the way back starts with b and c is not
    // seen twice.
    EXPECT_EQ(current(), "c");
    seen.clear();
    while (qix__dir_rec_prev(&c_, &err))
        seen += current();
    EXPECT_EQ(seen, "ba");
    EXPECT_EQ(err, 0);
    // Stepping back past the first entry, unlike stepping past the last, leaves no current entry.
    EXPECT_EQ(c_.cur, nullptr);
}

TEST_F(CursorTest, APendingStepLandsAfterTheDeletedEntryWithoutReadingIt)
{
    three_names();
    int err = 0;
    qix__dir_rec_next(&c_, &err);
    qix__dir_rec_next(&c_, &err);
    ASSERT_EQ(current(), "b");
    // The deleted entry's bytes become zeros between a and c, and the cursor has a step pending to
    // the place after them.
    ASSERT_TRUE(qix__delete_entry(&c_, &err)) << std::hex << err;
    /* Without the pads mark, reading the zeros would take one as an entry. */
    top_->dir_has_pads = 0;
    ASSERT_TRUE(qix__dir_rec_next(&c_, &err));
    EXPECT_EQ(current(), "c");
    top_->dir_has_pads = 1;
    // From c the zeros must be passed to reach a, which works only with the pads mark set again.
    EXPECT_TRUE(qix__dir_rec_prev(&c_, &err));
    EXPECT_EQ(current(), "a");
}

TEST_F(CursorTest, AZeroByteWithoutPadsIsAnEntryAndTheNextStepFails)
{
    three_names();
    int err = 0;
    qix__dir_rec_next(&c_, &err);
    qix__dir_rec_next(&c_, &err);
    ASSERT_EQ(current(), "b");
    unsigned char *b = c_.cur;
    // Opens a one-byte gap in front of b; the byte there is zero and b now starts one byte later.
    ASSERT_TRUE(qix__shift_contents(&top_->dir, b, 1, &err));
    // The shift was made behind the cursor's back, so its pointers no longer fit and it is set up
    // again.
    qix__dir_rec_term(&c_);
    qix__dir_rec_init(&c_, top_);
    ASSERT_TRUE(qix__dir_rec_next(&c_, &err));
    ASSERT_TRUE(qix__dir_rec_next(&c_, &err));
    EXPECT_EQ(c_.cur[0], 0);
    unsigned char *zero = c_.cur;
    EXPECT_FALSE(qix__dir_rec_next(&c_, &err));
    EXPECT_EQ(err, QIX_ERR_CORRUPT_DIR);
    // A failed step does not move the cursor: it still stands on the zero byte.
    EXPECT_EQ(c_.cur, zero);

    /* Backwards from b the zero byte is met at once. */
    qix__dir_rec_load_rec(&c_, zero + 1);
    EXPECT_FALSE(qix__dir_rec_prev(&c_, &err));
    EXPECT_EQ(err, QIX_ERR_CORRUPT_DIR);
    EXPECT_EQ(current(), "b");
}

TEST_F(CursorTest, ANamerecAtAStrayZeroByteHasAnEmptyName)
{
    three_names();
    int err = 0;
    qix__dir_rec_next(&c_, &err);
    qix__dir_rec_next(&c_, &err);
    ASSERT_TRUE(qix__shift_contents(&top_->dir, c_.cur, 1, &err));
    qix__dir_rec_term(&c_);
    qix__dir_rec_init(&c_, top_);
    ASSERT_TRUE(qix__dir_rec_next_namerec(&c_, &err));
    ASSERT_TRUE(qix__dir_rec_next_namerec(&c_, &err));
    ASSERT_EQ(c_.cur[0], 0);
    ASSERT_LT(c_.kind, QIX_KIND_POSITION); // the zero is read as a namerec
    ASSERT_NE(c_.name, nullptr);
    EXPECT_EQ(c_.name[0], 0);
    // The size includes the terminating zero, so an empty name has size 1. Code that reads the
    // name needs no special case for such an entry.
    EXPECT_EQ(c_.name_size, 1);
}

TEST_F(CursorTest, GrowingAnEntryPastOneCountByteMovesNameAndEnd)
{
    int err = 0;
    std::string name(120, 'n');
    qix__stat_data s = kd_test::stat_of(0);
    ASSERT_TRUE(qix__add_name(&c_, name.c_str(), 0, &s, &err));
    // Count 1, flags 1, name 121 with its zero, somx 1, aref 2 and reverse count 1 make 127, the
    // largest count that fits in one byte.
    ASSERT_EQ(c_.cur[0], 127);
    int name_at = offset(c_.name), end_at = offset(c_.end);
    unsigned char *at = c_.cur + 126; /* end of the content */
    ASSERT_TRUE(qix__dir_rec_shift_at(&c_, &at, 1, &err)) << std::hex << err;
    EXPECT_EQ(offset(c_.name) - name_at, 1);
    // One more byte would make 128, so both counts grow to two bytes and the entry becomes 130 (80
    // 82). The name moves by the leading count's extra byte, the end by the new byte and both
    // extra ones.
    EXPECT_EQ(offset(c_.end) - end_at, 1 + 2);
    EXPECT_EQ(kd_test::hex(c_.cur, 3), "80 82 0a");
    EXPECT_EQ(current(), name);
}

TEST_F(CursorTest, PositionLamxShrinksInPlaceButNeverGrows)
{
    int err = 0;
    // The fields are ilx 1, lamx 5 and six bytes.
    qix__pos_rec p = {1, 5, 6, {1, 2, 3, 4, 5, 6}};
    ASSERT_TRUE(qix__add_pos(&c_, &p, &err));
    // 200 needs two packed bytes where 5 has one, and the setter cannot make room. It fails and
    // leaves one trace line.
    EXPECT_FALSE(qix__dir_rec_pos_lamx_set(&c_, 200, &err));
    EXPECT_EQ(err, QIX_ERR_SHIFT_ARGS);
    EXPECT_EQ(
        traced("(CVqix/dir/lamx) shift_entry_pad (count adj) failed - bad args to shift_contents\n")
            .size(),
        1u);

    p.lamx = 200;
    p.ilx = 2;
    ASSERT_TRUE(qix__add_pos(&c_, &p, &err));
    ASSERT_TRUE(qix__add_name(&c_, "x", 5, nullptr, &err));
    qix__dir_rec_rewind(&c_, &err);
    ASSERT_TRUE(qix__dir_rec_next(&c_, &err));
    ASSERT_TRUE(qix__dir_rec_next(&c_, &err));
    ASSERT_EQ(qix__dir_rec_pos_lamx(&c_), 200);
    // Count 12, flags, lamx 200 as 80 c8, ilx 2, the six bytes and the reverse count.
    EXPECT_EQ(kd_test::hex(c_.cur, 12), "0c 40 80 c8 02 01 02 03 04 05 06 0c");
    ASSERT_TRUE(qix__dir_rec_pos_lamx_set(&c_, 5, &err)) << std::hex << err;
    // With lamx in one byte the entry is 11 long. The freed byte stays behind it as a zero pad, so
    // the directory's length is unchanged until the write squeezes it out.
    EXPECT_EQ(kd_test::hex(c_.cur, 12), "0b 40 05 02 01 02 03 04 05 06 0b 00");
    EXPECT_EQ(top_->dir_has_pads, 1);
    int before = top_->dir->used_len;
    // The write moves the entries behind the pad, so the cursor is closed before it and opened
    // again after it.
    qix__dir_rec_term(&c_);
    ASSERT_TRUE(qix__write_dir(top_, &err)) << std::hex << err;
    EXPECT_EQ(top_->dir->used_len, before - 1);
    qix__dir_rec_init(&c_, top_);
    EXPECT_EQ(walk(), "@5/1 @5/2 x");
}

TEST_F(CursorTest, PositionGetRefusesMoreThanTwelveBytes)
{
    int err = 0;
    qix__pos_rec p = {0, 1, 12, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}};
    ASSERT_TRUE(qix__add_pos(&c_, &p, &err));
    qix__pos_rec got;
    ASSERT_TRUE(qix__dir_rec_pos_get(&c_, &got));
    EXPECT_EQ(got.n_bytes, 12);
    // The count fits in one byte, so cur[0] is the entry's length and this is its reverse count,
    // the end of the content.
    unsigned char *at = c_.cur + c_.cur[0] - 1;
    ASSERT_TRUE(qix__dir_rec_shift_at(&c_, &at, 2, &err));
    EXPECT_FALSE(qix__dir_rec_pos_get(&c_, &got));
    qix__dir_rec discrete;
    // Loaded from the entry's bytes alone, without a directory, the same limit must hold. The kind
    // is still a position, so the refusal comes from the size.
    qix__dir_rec_load_discrete(&discrete, c_.cur);
    EXPECT_FALSE(qix__dir_rec_pos_get(&discrete, &got));
    EXPECT_EQ(discrete.kind, QIX_KIND_POSITION);
}

TEST_F(CursorTest, RewindWithHoldKeepsTheEntryOnce)
{
    three_names();
    int err = 0;
    qix__dir_rec_next(&c_, &err);
    c_.hold = 1;
    ASSERT_TRUE(qix__dir_rec_rewind(&c_, &err));
    EXPECT_EQ(current(), "a");
    // The first rewind used up the hold, so this one goes to before the first entry.
    ASSERT_TRUE(qix__dir_rec_rewind(&c_, &err));
    EXPECT_EQ(c_.cur, nullptr);
}

TEST_F(CursorTest, AKindWrittenBackAfterTheDirectoryIsTraced)
{
    three_names();
    int err = 0;
    ASSERT_TRUE(qix__dir_rec_next(&c_, &err));
    ASSERT_TRUE(qix__write_dir(top_, &err)) << std::hex << err;
    c_.kind_changed = 1; /* as an edit through the cursor leaves it */
    cap_.trace.clear();
    // The step first writes the pending kind into the entry. As the directory is already written,
    // this is traced and marks it changed again, but the step still succeeds.
    ASSERT_TRUE(qix__dir_rec_next(&c_, &err));
    EXPECT_EQ(current(), "b");
    ASSERT_EQ(cap_.trace.size(), 1u);
    EXPECT_EQ(cap_.trace[0], "(CVqix/dir/ru) update after write\n");
    EXPECT_EQ(top_->dir_changed, 1);

    /* A new first cursor starts over. */
    qix__dir_rec_term(&c_);
    ASSERT_TRUE(qix__write_dir(top_, &err));
    qix__dir_rec_init(&c_, top_);
    EXPECT_EQ(top_->written, 0);
}

TEST_F(CursorTest, NamerecFieldsAreRemovedInPlaceAndSqueezedOutOnWrite)
{
    int err = 0;
    qix__stat_data s = kd_test::stat_of(0);
    qix__dir_h *sub = nullptr;
    ASSERT_TRUE(qix__add_subdir(&c_, "d", 1, &s, &sub, &err));
    ASSERT_TRUE(qix__write_dir(sub, &err));
    qix__free_dir(sub, nullptr);
    ASSERT_TRUE(qix__add_error_text(&c_, 1, "x", &err));
    // Bitmaps start at the high bit: lamx 1 is 40 and lamx 3 is 10, so aref becomes 50, while
    // isdir holds only lamx 1.
    ASSERT_TRUE(qix__update_namerec_tables(&c_, 3, QIX_UNT_ISDIR_TABLE, &err));
    /* All five fields: subdir, somx 0, erec, aref 1 (50) and isdir (40);
       count 17. */
    constexpr int all = QIX_NR_SUBDIR | QIX_NR_STAT | QIX_NR_ERROR | QIX_NR_AREF | QIX_NR_ISDIR;
    struct Step {
        int (*remove)(qix__dir_rec *, int *);
        int flags_after;
        int count_after;
    } steps[] = {
        {qix__dir_rec_isdir_delete, all & ~QIX_NR_ISDIR, 16},
        {qix__dir_rec_error_unlink, QIX_NR_SUBDIR | QIX_NR_STAT | QIX_NR_AREF, 12},
        {qix__dir_rec_stat_unlink, QIX_NR_SUBDIR | QIX_NR_AREF, 11},
        {qix__dir_rec_aref_delete, QIX_NR_SUBDIR, 9},
        {qix__dir_rec_subdir_delete, 0, 5},
    };
    ASSERT_EQ(c_.kind, all);
    ASSERT_EQ(c_.cur[0], 17);
    for (const Step &st : steps) {
        ASSERT_TRUE(st.remove(&c_, &err)) << std::hex << err;
        EXPECT_EQ(c_.kind, st.flags_after);
        EXPECT_EQ(c_.cur[0], st.count_after);
        // The reverse count must follow the shrinking end, or a step back from the next entry
        // would go astray.
        EXPECT_EQ(c_.cur[st.count_after - 1], st.count_after);
    }
    qix__dir_rec_term(&c_);
    ASSERT_TRUE(qix__write_dir(top_, &err)) << std::hex << err;
    qix__dir_rec_init(&c_, top_);
    ASSERT_TRUE(qix__dir_rec_next(&c_, &err));
    EXPECT_EQ(entry_hex(c_), "05 00 64 00 05");
    // The 12 freed bytes are gone after the write; nothing is left behind the entry to be read as
    // another.
    EXPECT_FALSE(qix__dir_rec_next(&c_, &err));
    EXPECT_EQ(err, 0);
}

} // namespace
