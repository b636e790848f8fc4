// A library manager with a library attached by hand: element counts and
// slot naming as a test chooses, drive handles in their slots, and the
// administrative directory of a scratch installation for the databases.
#ifndef KD_CORE_MEDIA_TESTS_LIBRARY_MANAGER_FIXTURE_H
#define KD_CORE_MEDIA_TESTS_LIBRARY_MANAGER_FIXTURE_H

#include "core/media/internal/library_manager_internal.h"
#include "core/media/tests/support/robot_setup.h"
#include "core/testsupport/shared_service_conn.h"
#include "core/messaging/service_daemon_requests.h"
#include "core/util/utilities.h"
#include "platform/processes/program_manager.h"
#include "testsupport/helper_process.h"
#include "core/devices/tests/virtual_devices_fixture.h"
#include "core/objects/host_objects.h"
#include "core/testsupport/terminal_capture.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace kd_test
{

class LibraryManager : public VirtualDevices
{
  protected:
    void SetUp() override
    {
        VirtualDevices::SetUp();
        // The virtual library answers its inquiry as this robot.
        kd_test::write_test_robot_table(root);
        ASSERT_EQ(lm__init(), LM_VERSION);
        wst__free_table_entries();
        // This host, through whose attachments the devices are reached.
        ASSERT_EQ(qho__init(), QHO_VERSION);
        int err = 0;
        ASSERT_TRUE(qho__local_setup(&err)) << err;
        kd_test::create_self_host(host, false);
        start_terminal_capture();
    }
    void TearDown() override
    {
        stop_terminal_capture();
        lm__term();
        int err = 0;
        qho__local_teardown(&err);
        qho__term();
        VirtualDevices::TearDown();
    }

    // A fresh library manager, as a robot daemon that starts again: the
    // databases are read from their files.
    void restart()
    {
        stop_terminal_capture();
        lm__term();
        int err = 0;
        cvcf__tweak_dev_dbs(CVCF_DEVDB_DROP, &err);
        ASSERT_EQ(lm__init(), LM_VERSION);
        start_terminal_capture();
    }

    // Attaches a library of the given counts (transports, slots, ports,
    // drives) with a drive handle in each drive slot.
    lm_handle *attach(uint32_t mte, uint32_t se, uint32_t iee, uint32_t dte, bool exb120 = false,
                      uint32_t row_size = 0)
    {
        kd::lm::State *s = kd::lm::state();
        auto *lib = new lm_handle();
        lib->which = LM_WHICH_LIBRARY;
        uint32_t counts[4] = {mte, se, iee, dte};
        for (int t = 0; t < 4; ++t) {
            lib->counts[t] = counts[t];
            lib->geo.first[t][1] = counts[t];
        }
        lib->exb120 = exb120;
        lib->row_size = row_size;
        lib->lowest_se = 1;
        lib->highest_se = se;
        lib->uuid = library->header.uuid;
        name(lib);
        kd::lm::alloc_element_arrays(lib);
        s->handles.assign(size_t(dte) + 1, nullptr);
        s->handles[0] = lib;
        s->attached = true;
        for (uint32_t d = 1; d <= dte; ++d) {
            auto *h = new lm_handle();
            h->which = LM_WHICH_DRIVE;
            h->dte = d;
            h->uuid = drive_uuid(d);
            name(h);
            int err = 0;
            kd::lm::get_uselist_int("all", &h->uselist, &err);
            s->handles[d] = h;
        }
        return lib;
    }

    static lm_handle *drive(int dte) { return kd::lm::state()->handles[size_t(dte)]; }

    // The device object of drive dte of the library, made at first use.
    uu_uuid drive_uuid(uint32_t dte)
    {
        if (drives.size() < dte) drives.resize(dte, nullptr);
        if (drives[dte - 1] == nullptr)
            drives[dte - 1] =
                make_device("drive" + std::to_string(dte), QDE_KIND_TAPE | RVD_FLAG_VIRTUAL,
                            root + "/vdrive" + std::to_string(dte), library, int(dte));
        return drives[dte - 1]->header.uuid;
    }

    std::vector<qde_device *> drives;

    // The handle's database names, as set-up gives them.
    static void name(lm_handle *h)
    {
        char rel[128];
        cvcf__make_obj_rel_path(&h->uuid, nullptr, rel);
        h->relpath = rel;
        char path[1024];
        int err = 0;
        cvcf__build_name(CVCF_NK_DEVICE_DB, rel, path, sizeof path, 1, &err);
        h->dbpath = path;
    }

    // The text of a handle's database file ("<missing>" when there is none).
    static std::string db_text(const lm_handle *h) { return read_admin(h->dbpath); }
    static void write_db(const lm_handle *h, const std::string &text)
    {
        write_admin(h->dbpath, text);
    }

    // What the library manager printed since the capture was cleared, as
    // "<level>:<text>" pieces.
    static std::string errors_printed() { return captured_terminal(); }
};

} // namespace kd_test

#endif
