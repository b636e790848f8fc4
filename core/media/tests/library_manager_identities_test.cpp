// Volume identities on the virtual library, reconciled with the catalog
// that the test service daemon serves.
#include "core/catalog/catalog_database.h"
#include "core/media/tests/library_manager_fixture.h"
#include "core/messaging/connection_manager.h"
#include "core/objects/tests/support/catalog_service_daemon.h"
#include "core/util/utilities.h"

#include <cstring>
#include <string>

namespace
{

// Checks the operations on volume ids, barcodes and virtual cartridges against a library set up
// through lm__setup, with a test catalog daemon running. Each test calls manip, which passes one
// operation to lm__manip_vid for the session on drive 1, and then looks at the element records in
// memory. These numbers are the volume kinds handed over with the text. Records persist within a
// test, so later steps build on the labels and cartridges left by earlier ones.
constexpr int kUnknown = 1, kUnlabeled = 5, kVolume = 6, kBarcode = 7, kCleaning = 9;
// Says that the element is given as text: "3" reaches slot 3, and "0" the session's drive.
constexpr int kNamed = 2;

class Identities : public kd_test::LibraryManager
{
  protected:
    void SetUp() override
    {
        LibraryManager::SetUp();
        // The drive's device object is made before lm__setup runs. No handles are attached by hand
        // here, so drive(1) can be used only after that call.
        drive_uuid(1);
        daemon.start(root, false);
        // A fatal failure inside start ends only that function, so it has to be checked here
        // before going on.
        if (HasFatalFailure()) return;
        int err = 0;
        ASSERT_TRUE(lm__setup(&library->header.uuid, 0, 1, &err)) << std::hex << err;
        session = lm_session{1, 0, 0, drive(1), 0};
    }
    void TearDown() override
    {
        // The log is taken only after a failure, and before the daemon is stopped.
        if (HasFailure()) std::fprintf(stderr, "daemon:\n%s\n", daemon.log().c_str());
        daemon.stop();
        LibraryManager::TearDown();
    }

    // The operation's error (0 for success).
    int manip(int op, int vkind, std::string *text, const char *element, int32_t value = 0,
              int32_t value2 = 0)
    {
        // The buffer carries text both ways: the call may replace it, and the result is copied
        // back to the caller. Longer input is cut to LM_ID_MAX characters.
        char buf[LM_ID_MAX + 1] = {};
        std::snprintf(buf, sizeof buf, "%s", text->c_str());
        int err = 0;
        bool ok = lm__manip_vid(&session, op, vkind, buf, kNamed, element, value, value2, &err);
        // The return value must agree with the error. A questionable barcode is the one code that
        // comes with success.
        EXPECT_EQ(ok, err == 0 || err == LM_ERR_BARCODE_QUESTIONABLE) << std::hex << err;
        *text = buf;
        return err;
    }
    int manip(int op, int vkind, const char *text, const char *element)
    {
        // Uses a copy, so the text that comes back is dropped.
        std::string t = text;
        return manip(op, vkind, &t, element);
    }
    static lm_element_state *element(int type, uint32_t number)
    {
        return kd::lm::get_element_state_p(type, number);
    }

    kd_test::CatalogServiceDaemon daemon;
    lm_session session{};
};

TEST_F(Identities, LabelsAreStoredOnceInTheLibrary)
{
    EXPECT_EQ(manip(LM_VID_APPLY_LABEL, kVolume, "VOL001", "0"), 0);
    EXPECT_STREQ(element(LM_DTE, 1)->volume_id, "VOL001");
    EXPECT_TRUE(element(LM_DTE, 1)->flags & LM_ES_VALID);

    // The same id on another element of the library is refused; forcing it
    // is not checked.
    EXPECT_EQ(manip(LM_VID_APPLY_LABEL, kVolume, "VOL001", "3"), LM_ERR_DUPLICATE_VOLUME);
    // The refused label must leave no trace on slot 3.
    EXPECT_EQ(element(LM_SE, 3)->volume_id[0], '\0');
    EXPECT_EQ(manip(LM_VID_FORCE_LABEL, kVolume, "VOL001", "3"), 0);
    EXPECT_STREQ(element(LM_SE, 3)->volume_id, "VOL001");

    // An element holding a volume id cannot become a cleaning tape.
    EXPECT_EQ(manip(LM_VID_APPLY_LABEL, kCleaning, "", "0"), LM_ERR_MUST_EXTRACT);
    // Kind 3 is refused for itself, even though the drive still holds VOL001.
    EXPECT_EQ(manip(LM_VID_APPLY_LABEL, 3, "", "0"), LM_ERR_BAD_VOLUME_SPEC);
}

TEST_F(Identities, BarcodesAreCheckedAgainstTheStoredOne)
{
    // Points into the live element table, so changes made here are seen by the next operation.
    lm_element_state *d = element(LM_DTE, 1);
    d->flags = LM_ES_VALID;
    std::strcpy(d->barcode, "B100");
    std::string text = "B100";
    EXPECT_EQ(manip(LM_VID_SET_BARCODE, kBarcode, &text, "0"), 0);
    text = "B200";
    EXPECT_EQ(manip(LM_VID_SET_BARCODE, kBarcode, &text, "0"), LM_ERR_BARCODE_DIFFERS);
    EXPECT_EQ(text, "B100") << "the stored barcode comes back";
    // The barcode matches, but its kind says volume, and that alone is refused.
    EXPECT_EQ(manip(LM_VID_SET_BARCODE, kVolume, "B100", "0"), LM_ERR_BAD_BARCODE_SPEC);

    // A questionable barcode is a warning: the text is filled.
    d->flags |= LM_ES_BCQ;
    text = "";
    EXPECT_EQ(manip(LM_VID_GET_BARCODE, kUnknown, &text, "0"), LM_ERR_BARCODE_QUESTIONABLE);
    EXPECT_EQ(text, "B100");

    // Asking for the media information must not change a byte of the record. It also returns 0
    // with the questionable flag still set.
    lm_element_state before = *d;
    EXPECT_EQ(manip(LM_VID_GET_MEDIAINFO, kUnknown, "", "0"), 0);
    EXPECT_EQ(std::memcmp(&before, d, sizeof before), 0);
}

TEST_F(Identities, VirtualCartridgesAreMadeAndRemovedInTheChanger)
{
    EXPECT_EQ(manip(LM_VID_REMOVE, kUnknown, "", "4"), LM_ERR_ELEMENT_NOT_OCCUPIED);
    EXPECT_EQ(manip(LM_VID_NEW_TAPE, kBarcode, "NEW001", "4"), 0);
    EXPECT_FALSE(element(LM_SE, 4)->flags & LM_ES_VACANT);
    EXPECT_EQ(manip(LM_VID_NEW_TAPE, kBarcode, "NEW002", "4"), LM_ERR_ELEMENT_OCCUPIED);
    // An unlabeled cartridge needs no text; its record gets the unlabeled flag instead of an id.
    EXPECT_EQ(manip(LM_VID_NEW_TAPE, kUnlabeled, "", "5"), 0);
    EXPECT_TRUE(element(LM_SE, 5)->flags & LM_ES_UNLABELED);

    // A refused removal leaves the cartridge where it is, in the changer too.
    EXPECT_EQ(manip(LM_VID_REMOVE, kCleaning, "", "4"), LM_ERR_NOT_CLEANING_TAPE);
    EXPECT_FALSE(element(LM_SE, 4)->flags & LM_ES_VACANT);
    EXPECT_EQ(manip(LM_VID_STEALTH_REMOVE, kUnknown, "", "4"), 0);
    EXPECT_FALSE(element(LM_SE, 4)->flags & LM_ES_VACANT) << "a stealth removal stores nothing";
    EXPECT_EQ(manip(LM_VID_REMOVE, kUnknown, "", "5"), 0);
    EXPECT_TRUE(element(LM_SE, 5)->flags & LM_ES_VACANT);
    // A text that names no element is answered with the error for a missing slot.
    EXPECT_EQ(manip(LM_VID_REMOVE, kUnknown, "", "nowhere"), LM_ERR_SE_REQUIRED);
}

} // namespace
