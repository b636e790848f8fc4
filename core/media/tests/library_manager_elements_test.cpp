// The element model: slot names, use lists and the element state text.
#include "core/media/tests/library_manager_fixture.h"

#include <cstring>
#include <string>
#include <vector>

namespace
{

using kd::lm::decode_se_ref;
using kd::lm::encode_se_ref;

// Checks how elements are named, listed and described in text, and how they are then looked up.
// Each test first attaches a library of a chosen size, because the conversions take no library
// handle and depend on the layout and counts in the shared state. The helpers run one conversion
// each and return a string or an error code, which suits tables of cases. State texts are written
// by lm__state_to_text and read back through decode, which stores into the element table of the
// attached library. The last tests fill that table directly to search for volumes and to choose a
// drive's slot.
class Elements : public kd_test::LibraryManager
{
  protected:
    static std::string slot(uint32_t n)
    {
        char text[48];
        encode_se_ref(n, text, sizeof text);
        return text;
    }
    // Parses a list and prints the bitmap again, so the result is the normal form and not the
    // input: "7-5" comes back as "5-7". A refused list gives "<error>", with the code in err_out
    // if the caller passed one.
    static std::string use_list(const std::string &text, int *err_out = nullptr)
    {
        std::vector<uint32_t> bitmap;
        int err = 0;
        int ok = kd::lm::get_uselist_int(text.c_str(), &bitmap, &err);
        if (err_out != nullptr) *err_out = err;
        return ok ? kd::lm::ul_to_text(bitmap) : "<error>";
    }
    // Decodes the words of a state text into element (type, number).
    static int decode(const char *ref, const std::string &text)
    {
        std::string key, value;
        long number = 0;
        std::vector<std::string> words;
        // split_db_line takes a whole database line, so a key is put in front. The element named
        // there is ignored; ref alone decides where the state is stored.
        kd::lm::split_db_line(("in se1: " + text).c_str(), &key, &number, &words, &value);
        int err = 0;
        kd::lm::decode_element_state(ref, words, &err);
        return err;
    }
};

TEST_F(Elements, SlotNamesFollowTheLayout)
{
    // In this layout row A has 16 slots, the other rows have 20, and there is no row D. So B
    // begins at 17, C at 37 and E at 57, and G20 is 96 + 20 = 116.
    attach(1, 116, 1, 2, true);
    struct Case {
        uint32_t number;
        const char *name;
    } cases[] = {{1, "A1"},   {16, "A16"},  {17, "B1"},
                 {36, "B20"}, {37, "C1"},   {56, "C20"},
                 {57, "E1"},  {116, "G20"}, {LM_SE_UNKNOWN, "[unknown]"}};
    for (const Case &c : cases) {
        EXPECT_EQ(slot(c.number), c.name);
        uint32_t n = 0;
        if (c.number != LM_SE_UNKNOWN) {
            EXPECT_TRUE(decode_se_ref(c.name, &n)) << c.name;
            EXPECT_EQ(n, c.number) << c.name;
        }
    }
    uint32_t n = 0;
    // Refused are the absent row D, places past the end of a row, row H, the numbers 117 and 0
    // outside 1 to 116, and a letter without a place.
    for (const char *bad : {"D5", "A17", "B21", "H1", "117", "0", "A", ""})
        EXPECT_FALSE(decode_se_ref(bad, &n)) << bad;
    EXPECT_TRUE(decode_se_ref("b1", &n));
    EXPECT_EQ(n, 17u);
}

TEST_F(Elements, RowSizeNamesAndPlainNumbers)
{
    // With 12 slots to a row, slot 25 has (25 - 1) / 12 = 2 full rows before it and is the first
    // of row C. The place is padded to two digits here, unlike in the 116-slot layout.
    attach(1, 40, 0, 1, false, 12);
    EXPECT_EQ(slot(25), "C01");
    EXPECT_EQ(slot(12), "A12");
    uint32_t n = 0;
    EXPECT_TRUE(decode_se_ref("C01", &n));
    EXPECT_EQ(n, 25u);
    // Row A ends at 12, and A13 is not carried over into row B.
    EXPECT_FALSE(decode_se_ref("A13", &n));
    EXPECT_FALSE(decode_se_ref("D05", &n)); // slot 41 of 40
    // Without a row size there are no row letters, and the plain number serves as the name.
    kd::lm::state()->handles[0]->row_size = 0;
    EXPECT_EQ(slot(25), "25");
}

TEST_F(Elements, ElementReferences)
{
    attach(1, 20, 2, 2);
    // cts is read as a drive and chm as a transport, just like dte and mte. A number without a
    // word is a slot, and a blank before the number is allowed.
    struct Case {
        const char *text;
        int type;
        uint32_t number;
    } cases[] = {{"7", LM_SE, 7},     {"se5", LM_SE, 5},   {"se 5", LM_SE, 5},
                 {"dte2", LM_DTE, 2}, {"cts1", LM_DTE, 1}, {"iee 2", LM_IEE, 2},
                 {"chm1", LM_MTE, 1}, {"mte1", LM_MTE, 1}};
    for (const Case &c : cases) {
        // No element type has this value, so a result that was not written is noticed.
        int type = -1;
        uint32_t n = 0;
        EXPECT_TRUE(kd::lm::simple_decode_element(c.text, &type, &n)) << c.text;
        EXPECT_EQ(type, c.type) << c.text;
        EXPECT_EQ(n, c.number) << c.text;
    }
    int type = 0;
    uint32_t n = 0;
    // "se21" is well formed but lies past the 20 slots; "dte" lacks its number.
    for (const char *bad : {"drive", "xyz3", "se21", "", "dte"})
        EXPECT_FALSE(kd::lm::simple_decode_element(bad, &type, &n)) << bad;
}

TEST_F(Elements, UseListsReadAndPrint)
{
    attach(1, 10, 0, 1);
    EXPECT_EQ(use_list("se3,se5-se7"), use_list("3,5-7"));
    EXPECT_EQ(use_list("3,5-7"), "3,5-7");
    EXPECT_EQ(use_list("7-5"), "5-7");
    EXPECT_EQ(use_list("1,3,4,5"), "1,3-5");
    EXPECT_EQ(use_list("none"), "none");
    // An empty text is a valid list of no slots here, although an empty use line in a drive
    // database is corrupt.
    EXPECT_EQ(use_list(""), "none");
    EXPECT_EQ(use_list("all"), "all");
    // The range covers all ten slots, so it is printed as "all".
    EXPECT_EQ(use_list("1-10"), "all");
    // One bad entry fails the whole list: empty entries, open or double ranges, blanks and slots
    // outside 1 to 10 are not skipped or trimmed.
    for (const char *bad : {"5-", ",3", "3,,4", "1-2-3", "0", "11", "3 4", "x", "-3", "3-,4"}) {
        int err = 0;
        EXPECT_EQ(use_list(bad, &err), "<error>") << bad;
        EXPECT_EQ(err, LM_ERR_BAD_USE_LIST) << bad;
    }
}

TEST_F(Elements, UseListOfOneSlotAndLongLists)
{
    attach(1, 1, 0, 1, false, 10);
    // The only slot is also all slots, yet its name is printed and not "all".
    EXPECT_EQ(use_list("all"), "A01");
    restart();
    attach(1, 400, 0, 1);
    std::string odd;
    // Taking every second slot leaves no neighbours to join into ranges. The 200 entries make 744
    // characters with their commas, more than the printed text may hold.
    for (int n = 1; n <= 399; n += 2)
        odd += (odd.empty() ? "" : ",") + std::to_string(n);
    std::string text = use_list(odd);
    EXPECT_LE(text.size(), size_t(LM_USE_LIST_TEXT_MAX));
    // At most four characters stay unused, the length of a comma and a three-digit slot, so the
    // list is not cut earlier than needed.
    EXPECT_GT(text.size(), size_t(LM_USE_LIST_TEXT_MAX - 5));
    EXPECT_EQ(odd.compare(0, text.size(), text), 0);
    // A comma must follow in the full list, which shows that the cut falls between two entries and
    // not inside a number.
    EXPECT_EQ(odd[text.size()], ',');
}

TEST_F(Elements, StateTextDecodesToTheSameRecord)
{
    attach(1, 20, 1, 2);
    // Starts from zeros because the records are compared byte by byte, including the unused ends
    // of the ids.
    auto rec = [](uint16_t flags, const char *vid, const char *bar, uint32_t oid) {
        lm_element_state e{};
        e.flags = flags;
        kd::lm::copy_id(e.volume_id, vid);
        kd::lm::copy_id(e.barcode, bar);
        e.u.oid = oid;
        return e;
    };
    // The oid 4000000000 is above 2147483647, so a reader using signed 32-bit numbers would fail
    // here. The status is shifted into flags beside the flag bits.
    std::vector<lm_element_state> cases = {
        rec(LM_ES_VALID | LM_ES_VACANT, "", "", 0),
        rec(LM_ES_VALID | LM_ES_UNLABELED, "", "AB 12", 7),
        rec(LM_ES_VALID | LM_ES_BCQ | (0x6d << LM_ES_STATUS_SHIFT), "VOL-1", "BC0001", 4000000000u),
        rec(LM_ES_VALID, "V2", "", 0),
    };
    lm_element_state full = rec(LM_ES_VALID, "VOLUME-3", "B3", 12);
    full.lastse = 17;
    full.scratch_pool = 9;
    full.mediainfo = 0xabc0;
    cases.push_back(full);
    lm_element_state cleaning = rec(LM_ES_VALID | LM_ES_CLEANING, "", "CLN001", 0);
    cleaning.u.clean.uses = 3;
    cleaning.u.clean.max_uses = 10;
    cases.push_back(cleaning);
    for (const lm_element_state &c : cases) {
        char text[LM_STATE_TEXT_SIZE];
        lm__state_to_text(nullptr, &c, text, sizeof text);
        // Each text goes into the same slot, so decoding has to replace the whole record. The
        // status and oid of the third case must not survive into the fourth.
        ASSERT_EQ(decode("se4", text), 0) << text;
        const lm_element_state *got = kd::lm::get_element_state_p(LM_SE, 4);
        EXPECT_EQ(std::memcmp(got, &c, sizeof c), 0) << text;
    }
    lm_element_state unknown{};
    // The buffer starts non-empty to show that an unknown state really writes an empty text.
    char text[LM_STATE_TEXT_SIZE] = "x";
    lm__state_to_text(nullptr, &unknown, text, sizeof text);
    EXPECT_STREQ(text, "");
    lm__state_to_text(nullptr, &cases[1], text, sizeof text);
    // The exact wording is checked too, since a round trip would still pass if writer and reader
    // changed a word together.
    EXPECT_STREQ(text, "unlabeled barcode \"AB 12\" oid 7");
}

TEST_F(Elements, StateWordsAndTheirErrors)
{
    attach(1, 20, 1, 2);
    ASSERT_EQ(decode("se2", "cleaning_tape 3 10"), 0);
    const lm_element_state *e = kd::lm::get_element_state_p(LM_SE, 2);
    EXPECT_EQ(e->flags, LM_ES_VALID | LM_ES_CLEANING);
    EXPECT_EQ(e->u.clean.uses, 3);
    EXPECT_EQ(e->u.clean.max_uses, 10);
    // Among these are words without their value, a status that is too large, a drive where a slot
    // is wanted and an id of 34 characters. A good word at the end, as in "cleaning_tape x 4
    // vacant", does not rescue the text.
    struct Case {
        const char *text;
    } bad[] = {{"flying"},          {"volume"},
               {"barcode"},         {"oid x"},
               {"status 300"},      {"lastse dte1"},
               {"cleaning_tape 3"}, {"cleaning_tape x 4 vacant"},
               {"mediainfo zz"},    {"volume 0123456789012345678901234567890123"}};
    for (const Case &c : bad) {
        EXPECT_EQ(decode("se3", c.text), LM_ERR_HANDLER_DB_CORRUPT) << c.text;
        // A failed text leaves the slot unknown, not half filled.
        EXPECT_EQ(kd::lm::get_element_state_p(LM_SE, 3)->flags, 0) << c.text;
    }
}

TEST_F(Elements, FindingVolumesAndIterating)
{
    attach(1, 3, 1, 2);
    int t = 0;
    uint32_t n = 0;
    std::vector<std::pair<int, uint32_t>> walked;
    for (bool more = kd::lm::first_mh_element(&t, &n); more; more = kd::lm::next_mh_element(&t, &n))
        walked.emplace_back(t, n);
    // The walk goes by type, then by number from 1: one transport, three slots, one port and two
    // drives.
    std::vector<std::pair<int, uint32_t>> want = {{0, 1}, {1, 1}, {1, 2}, {1, 3},
                                                  {2, 1}, {3, 1}, {3, 2}};
    EXPECT_EQ(walked, want);
    for (uint32_t s = 1; s <= 3; ++s)
        kd::lm::get_element_state_p(LM_SE, s)->flags = LM_ES_VALID;
    kd::lm::copy_id(kd::lm::get_element_state_p(LM_SE, 2)->volume_id, "V1");
    kd::lm::copy_id(kd::lm::get_element_state_p(LM_DTE, 1)->barcode, "B1");
    kd::lm::get_element_state_p(LM_DTE, 1)->flags = LM_ES_VALID;
    EXPECT_TRUE(kd::lm::find_vol("V1", 6, nullptr, &t, &n));
    EXPECT_EQ(t, LM_SE);
    EXPECT_EQ(n, 2u);
    EXPECT_TRUE(kd::lm::find_vol("B1", 7, nullptr, &t, &n));
    EXPECT_EQ(t, LM_DTE);
    // The third argument is an element to pass over. Slot 2 alone holds V1, so nothing is found
    // without it.
    EXPECT_FALSE(kd::lm::find_vol("V1", 6, kd::lm::get_element_state_p(LM_SE, 2), &t, &n));
    // Slots 1 and 3 are valid with empty ids, but an empty search text must not match them.
    EXPECT_FALSE(kd::lm::find_vol("", 6, nullptr, &t, &n));
    EXPECT_FALSE(kd::lm::find_vol("", 7, nullptr, &t, &n));
}

} // namespace

namespace
{

TEST_F(Elements, TheDrivesSlotMustBeInItsUseList)
{
    attach(1, 10, 0, 1);
    lm_handle *d = drive(1);
    int err = 0;
    kd::lm::get_uselist_int("3-8", &d->uselist, &err);
    // The library's range, 2 to 9, is made wider than the use list, 3 to 8, to tell the errors
    // apart. Slot 1 is below the range, 10 is above it, and 2 is inside it but not in the list.
    kd::lm::library()->lowest_se = 2;
    kd::lm::library()->highest_se = 9;
    struct Case {
        uint32_t asked, current;
        int must_hold;
        uint32_t got;
        int err;
    } cases[] = {
        {5, LM_SE_UNKNOWN, 0, 5, 0},
        {10, LM_SE_UNKNOWN, 0, 0, LM_ERR_END_OF_USE_LIST},
        {1, LM_SE_UNKNOWN, 0, 0, LM_ERR_START_OF_USE_LIST},
        {2, LM_SE_UNKNOWN, 0, 0, LM_ERR_SE_NOT_IN_USE_LIST},
        {LM_SE_CURRENT, LM_SE_UNKNOWN, 0, 0, LM_ERR_NO_CURRENT_SE},
        {LM_SE_CURRENT, 4, 0, 4, 0},
        {LM_SE_CURRENT, 6, 1, 0, LM_ERR_NO_AVAILABLE_SE},
    };
    // A cleaning tape does not count as a usable volume, so slot 6 fails when must_hold is set.
    kd::lm::get_element_state_p(LM_SE, 6)->flags = LM_ES_VALID | LM_ES_CLEANING;
    for (const Case &c : cases) {
        d->current_se = c.current;
        uint32_t got = 0;
        int e = 0;
        kd::lm::get_drive_se(d, c.asked, &got, c.must_hold, &e);
        EXPECT_EQ(e, c.err) << c.asked << " " << c.current;
        EXPECT_EQ(got, c.got) << c.asked << " " << c.current;
    }
    uint32_t got = 0;
    // The library handle has no slot of its own to choose, so a drive handle is required.
    EXPECT_FALSE(kd::lm::get_drive_se(kd::lm::library(), 5, &got, 0, &err));
    EXPECT_EQ(err, LM_ERR_WRONG_HANDLE);
}

} // namespace
