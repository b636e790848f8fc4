// The library client's local helpers on a handle whose counts and layout
// are known: element references, slot names and use-list texts.
#include "core/media/internal/library_client_internal.h"
#include "core/media/library_manager.h"
#include "platform/memory/memory.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>

namespace
{

// Exercises the parts of the library client that need no daemon: decoding element references,
// naming slots, parsing use lists, wording element states and guarding the handle table. Each test
// that needs a library calls handle(), which fills slot 0 with a zeroed handle carrying just the
// counts and layout given. The client calls then find it by index 0 or take its pointer. TearDown
// closes whatever is left, because qlm__term fails while a slot is occupied.
class LibraryClientText : public ::testing::Test
{
  protected:
    void SetUp() override { ASSERT_EQ(qlm__init(), QLM_VERSION); }
    void TearDown() override
    {
        int err = 0;
        for (int i = 0; i < QLM_HANDLES; ++i)
            if (kd::qlm::state()->slots[i] != nullptr) qlm__close(i, &err);
        EXPECT_TRUE(qlm__term(&err)) << std::hex << err;
    }
    // A handle in slot 0 of a library of slots storage elements.
    qlm_handle *handle(uint32_t slots, int row_size, bool exb120 = false)
    {
        auto *h = static_cast<qlm_handle *>(mm__calloc("CVqlm/open/handle", 1, sizeof(qlm_handle)));
        h->counts[LM_SE] = slots;
        h->layout[0] = uint8_t(row_size);
        h->layout[1] = exb120;
        h->counts_valid = true;
        // The slot is overwritten without a look at what it held, so an earlier handle must be
        // closed first or it is lost.
        kd::qlm::state()->slots[0] = h;
        return h;
    }
    static std::set<int> slots_of(const uint32_t *bits, uint32_t n)
    {
        std::set<int> out;
        // Slots count from 1 but bits from 0: slot 13 is bit 12 of word 0, slot 33 is bit 0 of
        // word 1.
        for (uint32_t i = 1; i <= n; ++i)
            if (bits[(i - 1) / 32] & (1u << ((i - 1) % 32))) out.insert(int(i));
        return out;
    }
};

TEST_F(LibraryClientText, ElementReferences)
{
    struct Row {
        const char *text;
        int allowed;
        int kind; // 0: refused with code
        const char *name;
        int code;
    };
    // Keywords may be shortened, and blanks around a name are dropped. Empty text and "vacant"
    // pass only with their allow flag, while "cur" needs none. "B03" comes back as a name, not yet
    // turned into a slot number.
    const Row rows[] = {
        {"", QLM_ALLOW_CURRENT, QLM_REF_CURRENT, "", 0},
        {"", 0, 0, "", LM_ERR_SE_REQUIRED},
        {"cur", 0, QLM_REF_CURRENT, "", 0},
        {"vacant", QLM_ALLOW_VACANT, QLM_REF_VACANT, "", 0},
        {"vacant", 0, 0, "", LM_ERR_REF_NOT_VALID_HERE},
        {"unl", 0, QLM_REF_UNLABELED, "", 0},
        {"volume VOL001", 0, QLM_REF_VOLUME, "VOL001", 0},
        {"bar  ABC123 ", 0, QLM_REF_BARCODE, "ABC123", 0},
        {"vol", 0, 0, "", LM_ERR_SE_REQUIRED},
        {"cleaningtape", 0, QLM_REF_CLEANING, "", 0},
        {"B03", 0, QLM_REF_NORMAL, "B03", 0},
        {"0", QLM_ALLOW_CURRENT, 0, "", LM_ERR_SE_REQUIRED},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.text);
        int kind = -1, err = 0;
        char name[64];
        bool ok = qlm__decode_element(r.text, r.allowed, &kind, name, &err);
        // Kind 0 marks a refusal, so this works only while no accepted kind is 0.
        EXPECT_EQ(ok, r.kind != 0);
        EXPECT_EQ(err, r.code);
        if (ok) {
            EXPECT_EQ(kind, r.kind);
            EXPECT_STREQ(name, r.name);
        }
    }
}

TEST_F(LibraryClientText, SlotNames)
{
    struct Row {
        int row_size;
        bool exb120;
        uint32_t se;
        const char *text;
    };
    // With rows of 12, slots 1-12 are A and 13-24 are B, so 25 is C01; with rows of 10, slot 13 is
    // B03. The exb120 layout has uneven rows and no zero padding, and slot 117 falls back to its
    // plain number, as do slot 0 and a row size of 0.
    const Row rows[] = {
        {0, true, 16, "A16"},   {0, true, 17, "B1"},    {0, true, 57, "E1"}, {0, true, 117, "117"},
        {12, false, 25, "C01"}, {10, false, 13, "B03"}, {0, false, 7, "7"},  {10, false, 0, "0"},
    };
    for (const Row &r : rows) {
        qlm_handle *h = handle(200, r.row_size, r.exb120);
        char text[16];
        qlm__encode_se_ref(h, r.se, text);
        EXPECT_STREQ(text, r.text) << r.se;
        int err = 0;
        // Frees slot 0 for the next row's handle.
        qlm__close(0, &err);
    }
}

TEST_F(LibraryClientText, UseListTexts)
{
    handle(40, 10);
    struct Row {
        const char *text;
        std::set<int> slots; // empty with code: refused
        int code;
    };
    std::set<int> all;
    for (int i = 1; i <= 40; ++i)
        all.insert(i);
    // With 40 slots in rows of 10, B3 is 10 + 3 = 13, and d10-d8 is 40 down to 38, so ranges may
    // run backwards and letters may be lower case. A11 is past the end of its row and 41 past the
    // last slot. "none" is a valid empty list, told from a refusal by its code 0.
    const Row rows[] = {
        {"se1-se5,B3", {1, 2, 3, 4, 5, 13}, 0},
        {"all", all, 0},
        {"none", {}, 0},
        {"d10-d8", {38, 39, 40}, 0},
        {"se0", {}, LM_ERR_BAD_USE_LIST},
        {"1-41", {}, LM_ERR_BAD_USE_LIST},
        {"1,", {}, LM_ERR_BAD_USE_LIST},
        {"1;2", {}, LM_ERR_BAD_USE_LIST},
        {"1-2-3", {}, LM_ERR_BAD_USE_LIST},
        {"A11", {}, LM_ERR_BAD_USE_LIST},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.text);
        uint32_t *bits = nullptr;
        int err = 0;
        bool ok = qlm__text_to_uselist(0, r.text, &bits, &err);
        EXPECT_EQ(err, r.code);
        EXPECT_EQ(ok, r.code == 0);
        if (ok) {
            EXPECT_EQ(slots_of(bits, 40), r.slots);
        } else {
            EXPECT_EQ(bits, nullptr);
        }
        // The caller owns the list; after a refusal the pointer is still null.
        mm__free("QLM/tt", bits);
    }
    uint32_t *bits = nullptr;
    int err = 0;
    // Overlong digits get the same code as other bad lists.
    EXPECT_FALSE(qlm__text_to_uselist(0, std::string(502, '1').c_str(), &bits, &err));
    EXPECT_EQ(err, LM_ERR_BAD_USE_LIST);
}

TEST_F(LibraryClientText, ElementStateTexts)
{
    // Elements are numbered transport first, then slots, ports and drives: 0 is the transport,
    // 1-40 slots, 41-42 ports and 43-44 drives. That makes 42 "iee2" and 44 "dte2".
    qlm_handle *h = handle(40, 10);
    h->counts[LM_MTE] = 1;
    h->counts[LM_IEE] = 2;
    h->counts[LM_DTE] = 2;
    h->info_valid = true;
    lm_element_state clean{};
    clean.flags = LM_ES_VALID | LM_ES_CLEANING;
    std::strcpy(clean.barcode, "CLN001");
    clean.u.clean.max_uses = 10;
    lm_element_state data{};
    data.flags = LM_ES_VALID | LM_ES_BCQ;
    std::strcpy(data.volume_id, "VOL001");
    std::strcpy(data.barcode, "B001");
    data.u.oid = 77;
    data.lastse = 13;
    data.mediainfo = 0x6;
    lm_element_state empty{};
    empty.flags = LM_ES_VALID | LM_ES_VACANT;
    lm_element_state full{};
    full.flags = LM_ES_VALID;
    struct Row {
        const lm_element_state *s;
        int uses, element, flags;
        const char *name, *desc;
    };
    // Remaining uses are max_uses less uses, 10 - 3 = 7, and a single use is worded in the
    // singular. In the data row, lastse 13 is named like a slot, B03, and the two bits of
    // mediainfo 0x6 give two names joined by a bar.
    const Row rows[] = {
        {&clean, 3, 3, 0, "A03", "barcode CLN001, cleaning tape: 3 uses, 7 remaining"},
        {&clean, 10, 3, 0, "A03", "barcode CLN001, cleaning tape: 10 uses, none remaining"},
        {&clean, 1, 3, 0, "A03", "barcode CLN001, cleaning tape: 1 use, 9 remaining"},
        {&data, 0, 0, QLM_STT_OID, "mte",
         "volume VOL001, barcode B001 (questionable), oid 77, lastse B03, "
         "mediainfo not hw encryptable|hw encryptable"},
        {&empty, 0, 42, 0, "iee2", "vacant"},
        {&full, 0, 44, 0, "dte2", "occupied"},
    };
    for (const Row &r : rows) {
        // Several rows share the same state, so the use count is set on a copy.
        lm_element_state s = *r.s;
        if (s.flags & LM_ES_CLEANING) s.u.clean.uses = int16_t(r.uses);
        char name[64], desc[LM_STATE_TEXT_SIZE];
        int err = 0;
        // No catalog is passed, so the volume text carries no space or expiry.
        ASSERT_TRUE(qlm__state_to_text(0, &s, r.element, name, desc, r.flags, nullptr, &err))
            << std::hex << err;
        EXPECT_STREQ(name, r.name);
        EXPECT_STREQ(desc, r.desc);
    }
    // A transport the library does not address has no text.
    h->layout[2] = 1;
    char name[64], desc[LM_STATE_TEXT_SIZE];
    int err = 0;
    // Element 0 was "mte" in the rows above; only the layout byte has changed.
    EXPECT_FALSE(qlm__state_to_text(0, &full, 0, name, desc, 0, nullptr, &err));
    EXPECT_EQ(err, QLM_ERR_NOT_ADDRESSABLE);
}

TEST_F(LibraryClientText, HandlesAndTerm)
{
    int err = 0;
    // Index 4 lies outside the handle table, while 1 is a valid index with nothing in it, hence
    // the two codes.
    EXPECT_EQ(qlm__get_handle(4, &err), nullptr);
    EXPECT_EQ(err, QLM_ERR_BAD_HANDLE);
    EXPECT_EQ(qlm__get_handle(1, &err), nullptr);
    EXPECT_EQ(err, QLM_ERR_NOT_OPEN);
    handle(10, 0);
    // A request on a handle that never connected goes nowhere.
    EXPECT_FALSE(qlm__sar(0, QLM__COUNTS_REQ_MT, nullptr, &err));
    EXPECT_EQ(err, QLM_ERR_NOT_CONNECTED);
    // The refusal must leave the client's state intact, since the calls below and TearDown still
    // use it.
    EXPECT_FALSE(qlm__term(&err));
    EXPECT_EQ(err, QLM_ERR_TERM_WITH_HANDLES);
    // Still usable after the refused term.
    EXPECT_TRUE(qlm__set_mode(0, 3, 1, &err));
    EXPECT_TRUE(kd::qlm::state()->slots[0]->noisy);
    // Refused before anything is sent: this handle has no connection, yet the code is not
    // QLM_ERR_NOT_CONNECTED.
    EXPECT_FALSE(qlm__ping_device(0, 1, &err));
    EXPECT_EQ(err, QLM_ERR_NOT_FOR_DEVICE);
}

} // namespace
