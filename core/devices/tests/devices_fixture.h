// An installation with a drive table, the device layer started and the
// scripted device installed as the virtual provider.
#ifndef KD_CORE_DEVICES_TESTS_DEVICES_FIXTURE_H
#define KD_CORE_DEVICES_TESTS_DEVICES_FIXTURE_H

#include "core/config/tests/installation_fixture.h"
#include "core/devices/devices.h"
#include "core/testsupport/scripted_device.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <string>
#include <sys/stat.h>

namespace kd_test
{

class Devices : public Installation
{
  protected:
    void SetUp() override
    {
        Installation::SetUp();
        ASSERT_EQ(mkdir((root + "/device").c_str(), 0700), 0);
        write_table(default_table());
        reset_scripted();
        ASSERT_EQ(wst__init(), WST_VERSION);
        int err = 0;
        ASSERT_TRUE(wst__set_virtual_devices(scripted_provider(), &err));
    }
    void TearDown() override
    {
        wst__term();
        use_scripted_sg(false);
        Installation::TearDown();
    }

    void write_table(const std::string &text) { write_file(root + "/device/kd_drives", text); }

    // The drive rows the tests pick by the product of the scripted drive.
    static std::string default_table()
    {
        return "version 8\n" + drive_line("canned", "", "canned", {{0, 99}}) +
               drive_line("scripted", "SCRIPTED", "TAPE", {{0, 5}, {9, 1}, {21, 4}, {22, 2}}) +
               drive_line("scheme 1", "", "SCHEME1", {{0, 5}, {21, 4}, {22, 1}}) +
               drive_line("compression", "", "COMPRESS", {{0, 5}, {11, 1}, {21, 1}}) +
               drive_line("unknown", "", "MYSTERY", {{0, 28}}) +
               drive_line("fixed", "", "FIXED", {{0, 22}}) +
               drive_line("bot by position", "", "BOTPOS", {{0, 5}, {14, 1}}) +
               drive_line("crypt", "", "CRYPT", {{0, 5}, {13, 1}});
    }

    // Opens the scripted drive read-write; the blocks of the probe are
    // forgotten.
    int open_scripted(int flags = O_RDWR)
    {
        int err = 0;
        int h = wst__open(nullptr, "scripted0", flags, &err);
        EXPECT_GE(h, 0) << std::hex << err;
        scripted().clear_sent();
        return h;
    }
};

} // namespace kd_test

#endif
