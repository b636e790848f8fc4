// A virtual drive with block positions, holding the tape T1 and open on
// handle, with kdtar's drive record set for a tape that may be positioned
// and blocks of up to 128 records.
#ifndef KDTAR_TESTS_POSITIONING_DRIVE_FIXTURE_H
#define KDTAR_TESTS_POSITIONING_DRIVE_FIXTURE_H

#include "core/devices/tests/virtual_devices_fixture.h"

#include <string>

#include "programs/kdtar/internal/kdtar_internal.h"
#include "programs/kdtar/kdtar_records.h"

namespace kd_test
{

class PositioningDrive : public VirtualDevices
{
  protected:
    void SetUp() override
    {
        VirtualDevices::SetUp();
        // The canned drive with block positions (field 9).
        std::string fields = " 99" + zeros(8) + " 6" + zeros(24);
        write_file(root + "/device/kd_drives", "version 8\n\"canned\" \"\" \"canned\"" + fields + "\n");
        drive_dir = make_drive(1);
        make_tape("T1", 100);
        handle = open(drive_dir);
        ASSERT_GE(handle, 0);
        *qtar__drive() = qtar_drive{};
        qtar__drive()->tape = qtar__drive()->extensions = qtar__drive()->positioning = 1;
        qtar__drive()->max_factor = 128;
    }
    void TearDown() override
    {
        // The session outlives the test in a run of the whole program: a
        // verify left on would make a later test's backup check its
        // section and end.
        kd::qtar::session().verify = false;
        qtar__buffer_close();
        int err = 0;
        wst__close(handle, &err);
        VirtualDevices::TearDown();
    }

    std::string drive_dir;
    int handle = -1;
};

} // namespace kd_test

#endif
