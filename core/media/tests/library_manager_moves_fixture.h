// Moves on the virtual library and its virtual drive, with the catalog of
// the test service daemon behind the element states. The scripted device
// stands in front of the virtual provider: a test that names a device in
// scripted().front gives it the answers a virtual library or drive never
// gives (doors, hardware faults, a drive that stays off line).
#ifndef KD_CORE_MEDIA_TESTS_LIBRARY_MANAGER_MOVES_FIXTURE_H
#define KD_CORE_MEDIA_TESTS_LIBRARY_MANAGER_MOVES_FIXTURE_H

#include "core/devices/virtual_devices.h"
#include "core/media/device_manager.h"
#include "core/media/tests/library_manager_fixture.h"
#include "core/testsupport/scripted_device.h"
#include "core/objects/tests/support/catalog_service_daemon.h"

#include <cstdlib>
#include <cstring>
#include <string>

namespace kd_test
{

// The virtual provider, behind the scripted device.
inline const wst_virtual_ops kVirtualProvider = {rvd__wst_open, rvd__wst_close, rvd__wst_exec_cdb,
                                                 rvd__wst_set_mode, rvd__wst_test};

class Moves : public LibraryManager
{
  protected:
    static constexpr int kNormal = 2, kCurrent = 3, kVacant = 4, kVolume = 6, kBarcode = 7,
                         kScratch = 11;
    static constexpr int kMove = 0, kLoad = 1, kUnload = 3, kLoadIfReqd = 4, kUnloadAny = 8;

    void SetUp() override
    {
        LibraryManager::SetUp();
        reset_scripted();
        int err = 0;
        ASSERT_TRUE(wst__set_virtual_devices(scripted_front(&kVirtualProvider), &err));
        // Field 14 of the drive table has the drive's state read the
        // beginning of tape, which a load waits for.
        write_file(root + "/device/kd_drives", "version 8\n\"canned\" \"\" \"canned\" 99" +
                                                   zeros(8) + " 6" + zeros(4) + " 1" + zeros(19) +
                                                   "\n");
        // Field 16 lets the robot put a cartridge into any slot, 17 and 18
        // open and close its ports.
        std::string fields = " 7";
        for (int i = 1; i < 28; ++i)
            fields += i == 9 || (i >= 16 && i <= 18) || i == 19 ? " 1" : " 0";
        write_file(root + "/device/kd_robots",
                   "version 10\n\"vl\" \"Tervane\" \"VL-1\"" + fields + "\n");
        wst__free_table_entries();
        drive_uuid(1);
        daemon.start(root, false);
        if (HasFatalFailure()) return;
        ASSERT_TRUE(lm__setup(&library->header.uuid, 0, 1, &err)) << std::hex << err;
        kd::lm::state()->wait_ms = 1;
        session = lm_session{1, 0, 0, drive(1), 0};
    }
    void TearDown() override
    {
        if (HasFailure()) std::fprintf(stderr, "daemon:\n%s\n", daemon.log().c_str());
        daemon.stop();
        LibraryManager::TearDown();
    }

    // A new cartridge with barcode in slot.
    void cartridge(const char *slot, const char *barcode)
    {
        char text[LM_ID_MAX + 1] = {};
        std::snprintf(text, sizeof text, "%s", barcode);
        int err = 0;
        ASSERT_TRUE(
            lm__manip_vid(&session, LM_VID_NEW_TAPE, kBarcode, text, kNormal, slot, 0, 0, &err))
            << std::hex << err;
    }
    int move(int op, int sk, const char *st, int dk, const char *dt)
    {
        int err = 0;
        bool ok = lm__move(&session, op, sk, st, dk, dt, &err);
        EXPECT_EQ(ok, err == 0) << std::hex << err;
        return err;
    }
    static lm_element_state *element(int type, uint32_t number)
    {
        return kd::lm::get_element_state_p(type, number);
    }
    // Makes slot hold a cleaning tape with uses of max_uses spent.
    void cleaning_tape(const char *slot, int uses, int max_uses)
    {
        cartridge(slot, (std::string("CLN") + slot).c_str());
        lm_element_state *e = element(LM_SE, uint32_t(std::atoi(slot)));
        e->flags |= LM_ES_CLEANING;
        e->u.clean.uses = int16_t(uses);
        e->u.clean.max_uses = int16_t(max_uses);
    }
    int clean(int flags, uint32_t slot)
    {
        int err = 0;
        bool ok = lm__clean(&session, flags, slot, &err);
        EXPECT_EQ(ok, err == 0) << std::hex << err;
        return err;
    }
    static bool full(int type, uint32_t number)
    {
        const lm_element_state *e = element(type, number);
        return (e->flags & LM_ES_VALID) && !(e->flags & LM_ES_VACANT);
    }

    kd_test::CatalogServiceDaemon daemon;
    lm_session session{};
};

} // namespace kd_test

#endif
