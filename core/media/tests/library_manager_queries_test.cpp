// Queries that move no tape, on a library attached by hand: the inventory
// in element order, where a volume sits, and drive borrowing.
#include "core/media/tests/library_manager_fixture.h"

#include "platform/memory/memory.h"

namespace
{

// Checks what the library manager answers about its elements and drives without moving a tape.
// Most tests build a library with attach(), write element states or drive fields directly, and
// compare the answers with them; the last one brings the library up with lm__setup() instead.
// Calls are made through a session naming drive 1, or with a null session where no drive is
// needed. Results that a call allocates are freed by the test.
class Queries : public kd_test::LibraryManager
{
  protected:
    // A known element holding barcode.
    static void holds(int type, uint32_t number, const char *barcode)
    {
        // The assertion leaves only holds() when it fails, not the test that called it.
        lm_element_state *e = kd::lm::get_element_state_p(type, number);
        ASSERT_NE(e, nullptr);
        // Valid without LM_ES_VACANT means that the element is occupied.
        e->flags = LM_ES_VALID;
        std::strcpy(e->barcode, barcode);
    }
};

TEST_F(Queries, TheInventoryListsEveryElementInTypeOrder)
{
    lm_handle *lib = attach(2, 40, 1, 2);
    // lastse serves as a tag for type and index: index 2 of type 1 gets 102. Tags stay unique
    // because no type here has 100 elements.
    for (int t = 0; t < 4; ++t)
        for (size_t i = 0; i < lib->elems[t].size(); ++i)
            lib->elems[t][i].lastse = uint32_t(t * 100 + i);
    int err = 0;
    drive(1)->uselist.clear();
    // Slots are numbered from 1 and elems from 0, so slots 3-4 are the indexes 2 and 3 checked
    // below.
    ASSERT_TRUE(kd::lm::get_uselist_int("3-4", &drive(1)->uselist, &err)) << std::hex << err;
    lm_session session{1, 0, 0, drive(1), 0};
    lm_element_state *states = nullptr;
    int count = 0;
    lm_counts counts{};
    ASSERT_TRUE(lm__inq_inventory(&session, &states, &count, &counts, &err)) << std::hex << err;
    ASSERT_EQ(count, 45);
    int at = 0;
    // at runs on across the types, so the array must hold them one after another, each as long as
    // its count: 45 in all.
    for (uint32_t t = 0; t < 4; ++t)
        for (uint32_t i = 0; i < counts.counts[t]; ++i, ++at) {
            EXPECT_EQ(states[at].lastse, t * 100 + i) << at;
            bool in_use = t == LM_SE && (i == 2 || i == 3);
            EXPECT_EQ((states[at].flags & LM_ES_USE) != 0, in_use) << at;
        }
    EXPECT_EQ(counts.counts[LM_SE], 40u);
    EXPECT_EQ(lib->elems[LM_SE][2].flags & LM_ES_USE, 0) << "only the copy is marked";
    mm__free("LMII", states);
}

TEST_F(Queries, FindingAVolumeNamesItsElementAndItsDrive)
{
    attach(1, 10, 0, 2);
    holds(LM_SE, 4, "B4");
    holds(LM_DTE, 2, "B7");
    lm_session session{1, 0, 0, drive(1), 0};
    uu_uuid found{};
    int type = 0, err = 0;
    uint32_t number = 0;
    // 7 looks the tape up by barcode, the value the moves fixture calls kBarcode.
    ASSERT_TRUE(lm__find_vid(&session, "B4", 7, &found, &type, &number, &err));
    EXPECT_EQ(type, LM_SE);
    EXPECT_EQ(number, 4u);
    ASSERT_TRUE(lm__find_vid(&session, "B7", 7, &found, &type, &number, &err)) << std::hex << err;
    EXPECT_EQ(type, LM_DTE);
    // drives counts from 0, so drives[1] is the drive at dte 2, where holds() put B7.
    EXPECT_EQ(uu__compare(&found, &drives[1]->header.uuid), 0);
    EXPECT_FALSE(lm__find_vid(&session, "none", 7, &found, &type, &number, &err));
    EXPECT_EQ(err, LM_ERR_VOLUME_NOT_FOUND);

    // A second drive object at the same dte makes the answer unknowable.
    make_device("twin", QDE_KIND_TAPE | RVD_FLAG_VIRTUAL, root + "/twin", library, 2);
    // The same query succeeded above; only the second object at dte 2 turns it into an error, as
    // the tape could be in either drive.
    EXPECT_FALSE(lm__find_vid(&session, "B7", 7, &found, &type, &number, &err));
    EXPECT_EQ(err, LM_ERR_CONFLICTING_DTE);

    // For a slot every drive whose use list holds it.
    drive(2)->uselist.clear();
    // B4 is in slot 4, outside 5-6, so drive 2 drops out and one drive is left in the answer.
    ASSERT_TRUE(kd::lm::get_uselist_int("5-6", &drive(2)->uselist, &err));
    uu_list *list = nullptr;
    int n = 0;
    ASSERT_TRUE(lm__find_vid2(&session, "B4", 7, nullptr, &list, &n, &type, &number, &err))
        << std::hex << err;
    EXPECT_EQ(n, 1);
    uu__free_uuid_list(&list);
}

TEST_F(Queries, BorrowingMarksEveryHandleOfTheDrive)
{
    attach(1, 10, 0, 2);
    uint32_t value = 0;
    int err = 0;
    uu_uuid unknown{};
    unknown.time_low = 99;
    // An unknown drive is no error when setting: the call succeeds and marks no handle.
    EXPECT_TRUE(lm__borrow(nullptr, &unknown, LM_BORROW_SET, &value, &err));
    EXPECT_FALSE(drive(1)->borrowed || drive(2)->borrowed);

    drive(1)->rsv_value = 17;
    // A reservation value alone is not enough: until the drive has been marked as borrowed, asking
    // for the value fails. After LM_BORROW_SET the same call returns 17.
    EXPECT_FALSE(lm__borrow(nullptr, &drive(1)->uuid, LM_BORROW_VALUE, &value, &err));
    EXPECT_EQ(err, LM_ERR_CANNOT_BORROW);
    ASSERT_TRUE(lm__borrow(nullptr, &drive(1)->uuid, LM_BORROW_SET, &value, &err));
    ASSERT_TRUE(lm__borrow(nullptr, &drive(1)->uuid, LM_BORROW_VALUE, &value, &err));
    EXPECT_EQ(value, 17u);
    EXPECT_FALSE(lm__borrow(nullptr, &drive(1)->uuid, 3, &value, &err));
    EXPECT_EQ(err, LM_ERR_BAD_MODE);
    EXPECT_FALSE(drive(2)->borrowed);

    lm_session session{1, 0, 0, drive(1), 0};
    EXPECT_FALSE(lm__get_cap_size(&session, &err));
    EXPECT_EQ(err, LM_ERR_MALFORMED_COMMAND);
    EXPECT_FALSE(lm__export_to_cap(&session, &err));
    EXPECT_EQ(err, LM_ERR_MALFORMED_COMMAND);
}

} // namespace

namespace
{

// Adds nothing to the base fixture but a suite name of its own.
class Information : public kd_test::LibraryManager
{
};

TEST_F(Information, TheBlockDescribesTheChangerAndTheSessionDrive)
{
    drive_uuid(1);
    int err = 0;
    ASSERT_TRUE(lm__setup(&library->header.uuid, 0, 1, &err)) << std::hex << err;
    lm_info_block info{};
    ASSERT_TRUE(lm__info(nullptr, &info, &err)) << std::hex << err;
    EXPECT_EQ(info.version, 4);
    // Takes exactly the seven characters of the name, so the comparison needs no terminator in the
    // field.
    EXPECT_EQ(std::string(info.vendor, 7), "Tervane");
    EXPECT_EQ(info.dte, 0u) << "no drive: the drive fields stay zero";
    EXPECT_EQ(info.use_list[0], '\0');

    lm_session session{1, 0, 0, drive(1), 0};
    ASSERT_TRUE(lm__info(&session, &info, &err)) << std::hex << err;
    EXPECT_EQ(info.dte, 1u);
    EXPECT_EQ(info.counts[LM_DTE], kd::lm::library()->counts[LM_DTE]);
    EXPECT_STRNE(info.use_list, "");
    // Filled with 9 so that zeros in bytes 1 to 3 must have been written by the call; byte 0 is
    // left unchecked.
    unsigned char bytes[4] = {9, 9, 9, 9};
    ASSERT_TRUE(lm__drive_info(&session, bytes, &err));
    EXPECT_EQ(bytes[1] | bytes[2] | bytes[3], 0);
}

} // namespace
