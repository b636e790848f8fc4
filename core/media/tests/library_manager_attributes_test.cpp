// Front panel, drive attributes, modes, use lists, usage and element
// reservations of sessions on a library attached by hand.
#include "core/media/tests/library_manager_fixture.h"

#include <string>
#include <vector>

namespace
{

// Tests the library manager's in-memory state on a library attached by hand. Panel output goes
// through record_display into the one list behind sent(), which SetUp empties before each test, so
// a test compares exactly the lines its own calls produced. Sessions are plain structs built by
// session(); the drive handle put into them is the one the lm__ calls read and change. The tests
// then check the return value, the error code and the handle's own fields, often after a refused
// call, to show that it left the state as it was.
struct Sent {
    int line;
    std::string text;
    bool operator==(const Sent &) const = default;
};

// The display hook is a plain function that gets no pointer to the running test, so the captured
// lines live in a static. It outlasts each test, which is why SetUp has to clear it.
std::vector<Sent> &sent()
{
    static std::vector<Sent> lines;
    return lines;
}

// Stands in for the device: it clears err and returns 1, so the caller goes on as after a
// successful send. The text is copied, so the caller may reuse its buffer.
int record_display(int, int line, int, int, const char *text, int *err)
{
    *err = 0;
    sent().push_back({line, text});
    return 1;
}

class Attributes : public kd_test::LibraryManager
{
  protected:
    void SetUp() override
    {
        LibraryManager::SetUp();
        sent().clear();
        // Installed after the base set-up, so nothing done there can put another hook in its
        // place.
        kd::lm::state()->display = record_display;
    }
    // A panel of lines logical lines on phys physical lines of width.
    lm_handle *panel(int lines, int phys, int width)
    {
        lm_handle *lib = attach(1, 10, 1, 1);
        lib->geo.field6 = uint16_t(lines);
        lib->geo.field7 = uint16_t(phys);
        lib->geo.field8 = uint16_t(width);
        // The library is marked open with device 0 although panel() opens no device; what is sent
        // ends in record_display.
        lib->device_open = true;
        lib->dev = 0;
        return lib;
    }
    // The session is never opened, so it needs no close. A dte of 0 gives a null drive, for
    // sessions that have none; otherwise the pointer refers to the attached library's own handle.
    lm_session session(uint32_t number, int dte = 1)
    {
        lm_session s{};
        s.number = number;
        s.drive = dte > 0 ? drive(dte) : nullptr;
        return s;
    }
};

// The 75 characters are cut to the panel's width of 60 before they are stored, so the same long
// text given again equals the stored line and is not sent a second time.
TEST_F(Attributes, PanelLinesAreCutStoredAndSentOnce)
{
    lm_handle *lib = panel(2, 2, 60);
    std::string long_line(75, 'p');
    kd::lm::update_phys_display(false, 1, long_line.c_str());
    EXPECT_EQ(std::string(lib->display[0]), long_line.substr(0, 60));
    EXPECT_TRUE(lib->dirty);
    std::vector<Sent> want = {{1, long_line.substr(0, 60)}};
    EXPECT_EQ(sent(), want);
    kd::lm::update_phys_display(false, 3, "beyond the panel");
    EXPECT_STREQ(lib->display[2], "");
    kd::lm::update_phys_display(false, 1, long_line.c_str());
    EXPECT_EQ(sent().size(), 1u);
    // A refresh sends both lines whether or not they changed, the unused one as empty text: 1 sent
    // before plus 2 makes 3.
    kd::lm::refresh_mh_display();
    EXPECT_EQ(sent().size(), 3u);
    EXPECT_EQ(sent()[1], want[0]);
    EXPECT_EQ(sent()[2], (Sent{2, ""}));
    EXPECT_TRUE(lib->display_refreshed);
}

TEST_F(Attributes, LogicalLinesShareAPhysicalLine)
{
    // Four logical lines on two physical ones make two per physical line, each padded to the width
    // of 20: "one" takes 17 spaces and "four" 16, so a physical line is 40 characters long.
    lm_handle *lib = panel(4, 2, 20);
    std::strcpy(lib->display[0], "one");
    std::strcpy(lib->display[1], "two");
    std::strcpy(lib->display[3], "four");
    kd::lm::update_phys_display(true, 3, "three");
    std::vector<Sent> want = {{1, "one" + std::string(17, ' ') + "two" + std::string(17, ' ')},
                              {2, "three" + std::string(15, ' ') + "four" + std::string(16, ' ')}};
    EXPECT_EQ(sent(), want);
    // With zantu set, the update does not even reach the stored line, which stays "one".
    lib->zantu = true;
    kd::lm::update_phys_display(true, 1, "not through here");
    EXPECT_STREQ(lib->display[0], "one");
}

TEST_F(Attributes, DriveAttributes)
{
    attach(1, 10, 0, 1);
    lm_session s = session(1);
    int err = 0;
    lm_usage usage{40000000, 2};
    EXPECT_FALSE(lm__set_attr(&s, LM_ATTR_DRIVE_USAGE, CVCF_PT_DURATION, &usage, 0, &err));
    EXPECT_EQ(err, LM_ERR_VALUE_TOO_LARGE);
    usage = {3, 9};
    EXPECT_FALSE(lm__set_attr(&s, LM_ATTR_DRIVE_USAGE, CVCF_PT_DURATION, &usage, 0, &err));
    EXPECT_EQ(err, LM_ERR_BAD_ATTR_VALUE);
    // 3 in unit 3 is stored as 10800, that is 3 × 3600, so time_used counts seconds. Unit 9 above
    // is refused as a bad value, separately from an amount that is too large.
    usage = {3, 3};
    EXPECT_TRUE(lm__set_attr(&s, LM_ATTR_DRIVE_USAGE, CVCF_PT_DURATION, &usage, 0, &err));
    EXPECT_EQ(drive(1)->time_used, 10800u);
    int32_t on = 1;
    EXPECT_FALSE(lm__set_attr(&s, LM_ATTR_DEBUG, CVCF_PT_BOOL, &on, 0, &err));
    EXPECT_EQ(err, LM_ERR_BAD_ATTR_NAME);
    EXPECT_FALSE(
        lm__set_attr(&s, LM_ATTR_CURRENT_TAPE, LM_VT_ELEMENT, "dte1", LM_REF_NORMAL, &err));
    EXPECT_EQ(err, LM_ERR_SE_REQUIRED);
    // The bare number under reference kind 3 is refused just as a drive is; the typed name se4
    // passes.
    EXPECT_FALSE(lm__set_attr(&s, LM_ATTR_CURRENT_TAPE, LM_VT_ELEMENT, "4", 3, &err));
    EXPECT_EQ(err, LM_ERR_SE_REQUIRED);
    EXPECT_TRUE(lm__set_attr(&s, LM_ATTR_CURRENT_TAPE, LM_VT_ELEMENT, "se4", LM_REF_NORMAL, &err));
    EXPECT_EQ(drive(1)->current_se, 4u);
    EXPECT_TRUE(lm__set_attr(&s, LM_ATTR_TAPE_LOADED_NOW, CVCF_PT_BOOL, &on, 0, &err));

    const char *name = nullptr;
    char value[64];
    int type = 0;
    // The inquiry returns the bare number, "4", although the attribute was set as "se4".
    ASSERT_TRUE(lm__inq_attr(&s, LM_ATTR_CURRENT_TAPE, 0, &name, value, sizeof value, &type, &err));
    EXPECT_STREQ(name, "current tape");
    EXPECT_STREQ(value, "4");
    ASSERT_TRUE(lm__inq_attr(&s, LM_ATTR_USE, 0, &name, value, sizeof value, &type, &err));
    EXPECT_STREQ(value, "all");
    EXPECT_FALSE(lm__inq_attr(&s, 77, 0, &name, value, sizeof value, &type, &err));
    EXPECT_EQ(err, LM_ERR_BAD_ATTR_NAME);
    // Without a drive even an attribute that was readable above is refused, with an error of its
    // own.
    lm_session none = session(2, 0);
    EXPECT_FALSE(lm__inq_attr(&none, LM_ATTR_USE, 0, &name, value, sizeof value, &type, &err));
    EXPECT_EQ(err, LM_ERR_NO_SESSION_DRIVE);
    EXPECT_FALSE(lm__set_mode(&s, LM_MODE_HANDLE, 1, &err));
    EXPECT_EQ(err, LM_ERR_BAD_HANDLE);
    EXPECT_FALSE(lm__set_mode(&s, 9, 1, &err));
    EXPECT_EQ(err, LM_ERR_BAD_MODE);
}

TEST_F(Attributes, UseListChangesKeepTheCurrentTape)
{
    attach(1, 10, 0, 1);
    lm_session s = session(1);
    lm_handle *d = drive(1);
    int err = 0;
    ASSERT_TRUE(lm__set_uselist(&s, LM_UL_REPLACE, "1-6", &err));
    ASSERT_TRUE(lm__set_uselist(&s, LM_UL_ADD, "9", &err));
    EXPECT_EQ(kd::lm::ul_to_text(d->uselist), "1-6,9");
    ASSERT_TRUE(lm__set_uselist(&s, LM_UL_REMOVE, "2-3", &err));
    EXPECT_EQ(kd::lm::ul_to_text(d->uselist), "1,4-6,9");
    // An empty list with REMOVE means the current tape. None is set yet, so there is nothing to
    // remove.
    EXPECT_FALSE(lm__set_uselist(&s, LM_UL_REMOVE, "", &err));
    EXPECT_EQ(err, LM_ERR_SE_REQUIRED);

    d->current_se = 5;
    // With slot 5 loaded, no change may take it out of the list: neither removing it by name of
    // current tape nor a replacement by 1-4, which lacks it. The refused calls leave the list
    // whole.
    d->loaded_known = d->loaded = true;
    EXPECT_FALSE(lm__set_uselist(&s, LM_UL_REMOVE, "", &err));
    EXPECT_EQ(err, LM_ERR_WOULD_STRAND);
    EXPECT_FALSE(lm__set_uselist(&s, LM_UL_REPLACE, "1-4", &err));
    EXPECT_EQ(err, LM_ERR_WOULD_STRAND);
    EXPECT_EQ(kd::lm::ul_to_text(d->uselist), "1,4-6,9");
    EXPECT_FALSE(lm__set_uselist(&s, LM_UL_ADD, "4-", &err));
    EXPECT_EQ(err, LM_ERR_BAD_USE_LIST);
    EXPECT_EQ(kd::lm::ul_to_text(d->uselist), "1,4-6,9");

    // Once unloaded, slot 5 may go: 4-6 splits into 4,6 and the current tape becomes unknown. The
    // dirty flag is cleared first so that the check below proves this call set it.
    d->loaded = false;
    d->dirty = false;
    ASSERT_TRUE(lm__set_uselist(&s, LM_UL_REMOVE, "", &err)) << std::hex << err;
    EXPECT_EQ(kd::lm::ul_to_text(d->uselist), "1,4,6,9");
    EXPECT_EQ(d->current_se, LM_SE_UNKNOWN);
    EXPECT_TRUE(d->dirty);
    // A null list differs from an empty one: it removes every slot.
    ASSERT_TRUE(lm__set_uselist(&s, LM_UL_REMOVE, nullptr, &err));
    EXPECT_EQ(kd::lm::ul_to_text(d->uselist), "none");
}

TEST_F(Attributes, UsageCountsTowardsCleaning)
{
    lm_handle *lib = attach(1, 10, 0, 1);
    lm_session s = session(1);
    drive(1)->clean_interval = 100;
    int err = 0;
    EXPECT_TRUE(lm__time_used(&s, 60, &err));
    // The time is added before the limit is tested, so 60 + 40 reaches the interval of 100 and is
    // kept although the call returns false. With auto_clean on, the same drive at 101 no longer
    // fails.
    EXPECT_FALSE(lm__time_used(&s, 40, &err));
    EXPECT_EQ(err, LM_ERR_NEEDS_CLEANING);
    EXPECT_EQ(drive(1)->time_used, 100u);
    lib->auto_clean = true;
    EXPECT_TRUE(lm__time_used(&s, 1, &err));
}

TEST_F(Attributes, ElementReservationsBelongToOneSession)
{
    attach(1, 10, 0, 1);
    lm_session a = session(1, 0), b = session(2, 0);
    kd::lm::set_element_state(LM_SE, 3, LM_ES_VALID, 0, "V3", "B3", 0, 0, 0, 0, 0);
    lm_element_state got{};
    int err = 0;
    ASSERT_TRUE(lm__read_and_rsv(&a, LM_SE, 3, &got, LM_NO_TYPE, 0, &err));
    EXPECT_STREQ(got.volume_id, "V3");
    ASSERT_TRUE(lm__read_and_rsv(&b, LM_SE, 4, &got, LM_NO_TYPE, 0, &err));
    // The last pair names an element to release. Slot 4 is given up even though slot 3, held by
    // session 1, is refused; the reservation word holds the owner's number, 0 when free.
    EXPECT_FALSE(lm__read_and_rsv(&b, LM_SE, 3, &got, LM_SE, 4, &err));
    EXPECT_EQ(err, LM_ERR_ELEMENT_RESERVED);
    EXPECT_EQ(*kd::lm::get_element_res_p(LM_SE, 4), 0u);
    EXPECT_EQ(*kd::lm::get_element_res_p(LM_SE, 3), 1u);
    EXPECT_FALSE(lm__read_and_rsv(&b, LM_SE, 11, &got, LM_NO_TYPE, 0, &err));
    EXPECT_EQ(err, LM_ERR_BAD_ELEMENT);
    ASSERT_TRUE(lm__read_and_rsv(&a, LM_SE, 5, &got, LM_NO_TYPE, 0, &err));
    // No element to read and LM_ANY to release drops all of session 1's reservations at once, here
    // slots 3 and 5; no state buffer is needed.
    ASSERT_TRUE(lm__read_and_rsv(&a, LM_NO_TYPE, 0, nullptr, LM_NO_TYPE, LM_ANY, &err));
    EXPECT_EQ(*kd::lm::get_element_res_p(LM_SE, 3), 0u);
    EXPECT_EQ(*kd::lm::get_element_res_p(LM_SE, 5), 0u);
}

TEST_F(Attributes, StatesStoredAndMoved)
{
    lm_handle *lib = attach(1, 10, 1, 1);
    kd::lm::set_element_state(LM_SE, 2, LM_ES_VALID | LM_ES_CLEANING, 0, "", "CLN1", 3, 10, 0, 0,
                              0);
    // The seventh argument shares storage between an object id and a cleaning tape's uses. The
    // same barcode set again without the cleaning flag keeps the flag and the counts 3 and 10, and
    // 77 is not stored.
    kd::lm::set_element_state(LM_SE, 2, LM_ES_VALID, 0, "", "CLN1", 77, 0, 0, 0, 0);
    const lm_element_state *e = kd::lm::get_element_state_p(LM_SE, 2);
    EXPECT_TRUE(e->flags & LM_ES_CLEANING);
    EXPECT_EQ(e->u.clean.uses, 3);
    EXPECT_EQ(e->u.clean.max_uses, 10);
    // A vacant element keeps no barcode or object id even when they are passed in; the status byte
    // 0x45 is shifted into the flags.
    kd::lm::set_element_state(LM_SE, 3, LM_ES_VALID | LM_ES_VACANT, 9, "V", "B", 5, 0, 0, 7, 0x45);
    e = kd::lm::get_element_state_p(LM_SE, 3);
    EXPECT_EQ(e->flags, LM_ES_VALID | LM_ES_VACANT | (0x45 << LM_ES_STATUS_SHIFT));
    EXPECT_STREQ(e->barcode, "");
    EXPECT_EQ(e->u.oid, 0u);

    // A cleaning tape carried into a drive is not sensed again.
    int err = 0;
    // The counts travel with the tape, the drive records slot 2 as its origin, and the slot turns
    // vacant.
    ASSERT_TRUE(kd::lm::move_element_state(LM_SE, 2, LM_DTE, 1, &err));
    e = kd::lm::get_element_state_p(LM_DTE, 1);
    EXPECT_EQ(e->lastse, 2u);
    EXPECT_EQ(e->u.clean.uses, 3);
    EXPECT_EQ(kd::lm::get_element_state_p(LM_SE, 2)->flags, LM_ES_VALID | LM_ES_VACANT);
    // From the port, a tape that cannot be sensed is known only to be there.
    kd::lm::set_element_state(LM_IEE, 1, LM_ES_VALID, 0, "VOLX", "BARX", 12, 0, 0, 5, 0);
    lib->read_barcodes = false;
    kd::lm::get_element_state_p(LM_IEE, 1)->flags = LM_ES_VALID;
    EXPECT_TRUE(kd::lm::move_element_state(LM_IEE, 1, LM_SE, 7, &err));
    e = kd::lm::get_element_state_p(LM_SE, 7);
    EXPECT_EQ(e->flags, LM_ES_VALID);
    EXPECT_STREQ(e->volume_id, "");
    EXPECT_STREQ(e->barcode, "");
    EXPECT_EQ(e->u.oid, 0u);
    EXPECT_FALSE(kd::lm::move_element_state(LM_SE, 11, LM_SE, 1, &err));
    EXPECT_EQ(err, LM_ERR_BAD_ELEMENT);
}

} // namespace

namespace
{

// Adds no line break of its own, so the text has to bring one. The argument must point to a
// std::string that is still alive when something is logged.
void collect(void *arg, int level, const char *text)
{
    *static_cast<std::string *>(arg) += std::to_string(level) + ":" + text;
}

TEST_F(Attributes, NamesModesAndTheUserLog)
{
    attach(1, 10, 1, 1, false, 5);
    char name[64];
    kd::lm::get_pref_element_name(LM_IEE, 1, name, sizeof name);
    EXPECT_STREQ(name, "door");
    // With 5 as attach's last argument, slots 1 to 5 fill row A, so slot 7 is the second of row B.
    kd::lm::get_pref_element_name(LM_SE, 7, name, sizeof name);
    EXPECT_STREQ(name, "B02");
    kd::lm::get_pref_element_name(LM_DTE, 1, name, sizeof name);
    EXPECT_STREQ(name, "dte1");

    lm_session s = session(1);
    int err = 0;
    EXPECT_EQ(lm__check_debug(), 0);
    ASSERT_TRUE(lm__set_mode(&s, LM_MODE_DBHAND, 1, &err));
    EXPECT_EQ(lm__check_debug(), 1);
    ASSERT_TRUE(lm__set_mode(&s, LM_MODE_DEBUG, 15, &err));

    std::string got;
    lm__set_ulog_cb(&got, collect);
    kd::lm::ulog(5, "moved %s to %s\n", "A01", "dte1");
    kd::lm::ulog(6, "second\n");
    EXPECT_EQ(got, "5:moved A01 to dte1\n6:second\n");
}

} // namespace
