// SCSI tape drives and changers of a fake sysfs tree: listing, binding to
// kd and restoring the driver they had, in the program and in its parts.
#include "driver/names/names.h"
#include "install/kdcfg/internal/kdcfg_internal.h"
#include "install/kdcfg/kdcfg.h"
#include "install/kdcfg/tests/kdcfg_fixture.h"

#include <cerrno>

namespace
{

using kd_test::exists;
using kd_test::read_file;
using kd_test::write_file;
using namespace kd::cfg;

// Exercises listing, binding and restoring of SCSI devices on a fake host with two tape drives, a
// changer and a disk, where the first drive is held by st. Some tests call CScsiDevice directly
// and others run the whole program. Results are read back from the device keys, the fake sysfs
// files and a new enumeration, since a CScsiDevice is a snapshot of the moment it was listed. No
// kernel reacts to the sysfs writes, so a test has to play that part itself.
class KdcfgDevices : public kd_test::KdcfgHost
{
  protected:
    void SetUp() override
    {
        KdcfgHost::SetUp();
        host.add({"1:0:0:0", 1, "sg1", "VNDR", "T1", "S1", "st"});
        host.add({"1:0:1:0", 1, "sg2", "VNDR", "T2", "S2"});
        host.add({"1:0:2:0", 8, "sg3", "VNDR", "L1", "C1"});
        host.add({"1:0:3:0", 0, "sg4", "VNDR", "DISK", "D1", "sd"});
    }
    static std::string value(const CScsiDevice &d, const char *name)
    {
        char v[KDN_VALUE_MAX];
        int err = 0;
        return kdn__key_get(d.key.c_str(), name, v, &err) ? v : "<none>";
    }
    // Enumerates afresh on each call and returns a copy, because the list is local. An unknown
    // address records a failure but lets the test continue with an empty device.
    static CScsiDevice at(const std::string &address)
    {
        CScsiDeviceList list;
        list.Enumerate();
        for (const CScsiDevice &d : list.devices)
            if (d.address == address) return d;
        ADD_FAILURE() << address;
        return {};
    }
};

TEST_F(KdcfgDevices, ListsTapeDrivesAndChangers)
{
    CScsiDeviceList list;
    list.Enumerate();
    // Fatal on mismatch, since the loop below indexes three entries. The disk at 1:0:3:0 must not
    // be listed.
    ASSERT_EQ(list.devices.size(), 3u);
    const char *expect[][4] = {{"1:0:0:0", "VNDR T1", "SCSI\\Sequential", "st"},
                               {"1:0:1:0", "VNDR T2", "SCSI\\Sequential", ""},
                               {"1:0:2:0", "VNDR L1", "SCSI\\Changer", ""}};
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(list.devices[i].location, expect[i][0]);
        EXPECT_EQ(list.devices[i].description, expect[i][1]);
        EXPECT_EQ(list.devices[i].compatible, expect[i][2]);
        EXPECT_EQ(list.devices[i].service, expect[i][3]);
        // Being held by st does not count as bound; that refers to the kd driver.
        EXPECT_FALSE(list.devices[i].bound());
    }
    // Enumerate and Refresh both advance the counter; the wizard records this number for the list
    // it shows.
    EXPECT_EQ(list.generation, 1);
    list.Refresh();
    EXPECT_EQ(list.generation, 2);
}

TEST_F(KdcfgDevices, BindAndRestoreADriveOfAnotherDriver)
{
    CScsiDevice d = at("1:0:0:0");
    int code = 0;
    ASSERT_TRUE(d.Bind(&code)) << code;
    // The former driver has to be saved before Service is replaced, as Restore has no other record
    // of it here.
    EXPECT_EQ(value(d, "NonKDNDriver"), "st");
    EXPECT_EQ(value(d, "Service"), "kd");
    // The SCSI address written to the driver's unbind file is the request to the kernel to release
    // the device.
    EXPECT_EQ(read_file(host.sys() + "/bus/scsi/drivers/st/unbind"), "1:0:0:0");
    CScsiDevice bound = at("1:0:0:0");
    EXPECT_EQ(bound.device_name, "kdt0");
    EXPECT_TRUE(bound.bound());
    EXPECT_EQ(host.link("kdt0"), "/dev/sg1");

    // The kernel let go of it; restoring hands it back to st.
    unlink((host.sys() + "/bus/scsi/devices/1:0:0:0/driver").c_str());
    write_file(host.sys() + "/bus/scsi/drivers/st/bind", "");
    ASSERT_TRUE(bound.Restore(&code)) << code;
    EXPECT_EQ(value(d, "Service"), "st");
    // Restoring leaves the saved name in place; Service alone tells which driver is current.
    EXPECT_EQ(value(d, "NonKDNDriver"), "st");
    EXPECT_EQ(read_file(host.sys() + "/bus/scsi/drivers/st/bind"), "1:0:0:0");
    EXPECT_EQ(host.link("kdt0"), "");
    EXPECT_EQ(at("1:0:0:0").device_name, "");
}

TEST_F(KdcfgDevices, ADeviceWithoutDriverGetsNoFormerDriver)
{
    CScsiDevice d = at("1:0:2:0");
    int code = 0;
    ASSERT_TRUE(d.Bind(&code)) << code;
    EXPECT_EQ(value(d, "NonKDNDriver"), "<none>");
    EXPECT_EQ(at("1:0:2:0").device_name, "kdl0");
    ASSERT_TRUE(d.Restore(&code)) << code;
    // With no former driver the Service value is removed, not set to an empty string.
    EXPECT_EQ(value(d, "Service"), "<none>");
    EXPECT_EQ(at("1:0:2:0").service, "");

    // A former driver that is no kernel driver's name is not written to
    // sysfs.
    int err = 0;
    // Appended to bus/scsi/drivers, this name would climb two levels and end at bus/x, the path
    // checked below. Restore still succeeds, just without that write.
    ASSERT_TRUE(kdn__key_set(d.key.c_str(), "NonKDNDriver", "../../x", &err));
    ASSERT_TRUE(d.Bind(&code));
    EXPECT_TRUE(d.Restore(&code));
    EXPECT_FALSE(exists(host.sys() + "/bus/x"));
}

TEST_F(KdcfgDevices, ProgramBindsFreeDevicesAndDeleteGivesThemBack)
{
    kdcfg({"-quiet", "-initial_configuration"});
    EXPECT_TRUE(exists(rules + "/60-keldrin-kd.rules"));
    EXPECT_EQ(at("1:0:0:0").service, "st"); // held by st: left alone
    EXPECT_EQ(at("1:0:1:0").device_name, "kdt0");
    EXPECT_EQ(at("1:0:2:0").device_name, "kdl0");
    // A second run finds the rules there and goes on.
    kdcfg({"-quiet", "-initial_configuration"});
    EXPECT_EQ(at("1:0:1:0").device_name, "kdt0");

    kdcfg({"-delete"});
    EXPECT_FALSE(exists(rules + "/60-keldrin-kd.rules"));
    EXPECT_FALSE(exists(sysroot + "/usr/lib/systemd/system/kdserviced.service"));
    // Only the two devices the program bound are checked; the drive held by st was not taken.
    for (const char *a : {"1:0:1:0", "1:0:2:0"}) {
        CScsiDevice d = at(a);
        EXPECT_EQ(d.service, "") << a;
        EXPECT_EQ(d.device_name, "") << a;
    }
}

TEST_F(KdcfgDevices, AFailingBindIsReported)
{
    // The device keys cannot be written.
    std::string keys = host.state() + "/devices";
    // rmdir works only on an empty directory, so this also confirms that no device key exists yet.
    // The plain file put in its place makes paths below it fail with "Not a directory".
    ASSERT_EQ(rmdir(keys.c_str()), 0);
    write_file(keys, "");
    std::string out = kdcfg({"-initial_configuration"});
    // The general sentence comes first, then a blank line and the system's text for the code.
    EXPECT_NE(
        out.find(
            "An error occurred while setting the device driver for this device. You may wish to "
            "reboot before retrying the operation.\n\nNot a directory"),
        std::string::npos)
        << out;
    // Quiet: not shown.
    out = kdcfg({"-quiet", "-initial_configuration"});
    EXPECT_EQ(out.find("An error occurred"), std::string::npos) << out;
}

} // namespace
