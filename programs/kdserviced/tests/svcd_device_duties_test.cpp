// The administrative server's device duties at the real daemon: an idle
// library drive is unloaded by kdexec unless something reserved it first,
// and a device the system took out of service comes back once its time has
// passed, checked by kdexec only when the testing policy asks for it.
#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <string>
#include <sys/stat.h>

#include "programs/kdserviced/tests/support/svcd_devices_fixture.h"

namespace
{

class KdservicedDeviceDuties : public kd_test::ServicedDevicesFixture
{
  protected:
    void SetUp() override
    {
        ServicedDevicesFixture::SetUp();
        if (HasFatalFailure()) return;
        const uu_uuid lib = make_device("lib0", [](qde_device *d) { d->flags = QDE_KIND_LIBRARY; });
        drive = make_device("drive0", [&](qde_device *d) {
            d->flags = QDE_KIND_TAPE;
            d->library = lib;
        });
        // kdexec records its arguments and, for a check, waits for its
        // answer: the file checked.<n>.exit holds its exit value.
        const std::string bin = inst.root + "/bin";
        std::filesystem::create_directories(bin);
        const std::string path = bin + "/kdexec";
        kd_test::write_file(path, "#!/bin/sh\n"
                                  "d=\"$KD_STANDIN_DIR\"\n"
                                  "echo \"$@\" >> \"$d/kdexec.args\"\n"
                                  "[ \"$2\" = checkdevice ] || exit 0\n"
                                  "until [ -e \"$d/check.exit\" ]; do sleep 0.05; done\n"
                                  "exit $(cat \"$d/check.exit\")\n");
        ASSERT_EQ(chmod(path.c_str(), 0755), 0);
    }
    void policies(const std::string &idle, bool check)
    {
        kd_test::write_file(inst.admin + "/config/default/devices",
                            class_line("maximum drive idle time", idle));
        kd_test::write_file(inst.admin + "/config/default/testing",
                            class_line("return to service check", check ? "on" : "off"));
    }
    // A device the system took out of service, due back seconds_ago.
    uu_uuid out_of_service(const std::string &name, int seconds_ago)
    {
        return make_device(name, [&](qde_device *d) {
            d->flags = QDE_KIND_TAPE | QSD_DEVICE_OUT_OF_SERVICE_FLAG;
            d->in_service = 0;
            d->rts_interval = 60;
            d->rts_time = static_cast<uint32_t>(time(nullptr) - seconds_ago);
        });
    }
    std::string exec_args() const { return kd_test::read_file(dir / "kdexec.args"); }
    // The cookie of the reservation the console just made.
    std::string reserve()
    {
        const size_t from = daemon.output().size();
        if (!answers("res dev drive0", "reservation cookie is 0x")) return "";
        std::string out = daemon.output().substr(from);
        size_t at = out.find("reservation cookie is ") + 22;
        return out.substr(at, out.find('\n', at) - at);
    }
    uu_uuid drive{};
};

// The console's hold on the drive ends, the drive sits idle; reserved again
// before its idle time is over it leaves the list without an unload; idle
// once more it is unloaded.
TEST_F(KdservicedDeviceDuties, AnIdleDriveIsUnloadedUnlessReservedFirst)
{
    policies("3 seconds", false);
    start({"-d"}, {standin_env()});
    ASSERT_TRUE(log_shows("note: this machine is an administrative server")) << log();
    std::string cookie = reserve();
    ASSERT_FALSE(cookie.empty()) << daemon.output();
    ASSERT_TRUE(answers("rel dev drive0 " + cookie, "kdserviced> ")) << daemon.output();
    cookie = reserve();
    ASSERT_FALSE(cookie.empty());
    ASSERT_TRUE(log_shows("from unload list, reason 0", 20000)) << log();
    EXPECT_EQ(exec_args().find("-a unload"), std::string::npos) << exec_args();

    ASSERT_TRUE(answers("rel dev drive0 " + cookie, "kdserviced> "));
    ASSERT_TRUE(log_shows("info: drive \"drive0\" was unloaded successfully", 20000)) << log();
    EXPECT_EQ(exec_args().rfind("-a unload -d " + text(drive) + " -c ", 0), 0u) << exec_args();
    // The unload's own reservation is gone with it.
    EXPECT_TRUE(answers("res", "No reservations."));
}

// Without the check a device whose time passed is back at the next pass
// (the console's aoos of another device asks for one) without kdexec.
TEST_F(KdservicedDeviceDuties, ADeviceWhoseTimePassedReturnsWithoutACheck)
{
    policies("forever", false);
    out_of_service("tape1", 5);
    start({"-d"}, {standin_env()});
    ASSERT_TRUE(log_shows("note: this machine is an administrative server")) << log();
    ASSERT_TRUE(answers("aoos drive0 600", "kdserviced> "));
    EXPECT_TRUE(log_shows("device tape1 returned to service", 20000)) << log();
    EXPECT_EQ(log().find("device drive0 returned"), std::string::npos);
    EXPECT_FALSE(kd_test::exists(dir / "kdexec.args"));
}

// A device taken out for a few seconds is back when they have passed, not
// at the daemon's next look a minute on (a job queued for it waits that
// long); the look that found it not yet due is the one that asked.
TEST_F(KdservicedDeviceDuties, ADeviceTakenOutForSecondsReturnsWhenTheyPass)
{
    policies("forever", false);
    make_device("tape1", [](qde_device *d) {
        d->flags = QDE_KIND_TAPE;
        d->in_service = 1;
    });
    start({"-d"}, {standin_env()});
    ASSERT_TRUE(log_shows("note: this machine is an administrative server")) << log();
    ASSERT_TRUE(answers("aoos tape1 2", "kdserviced> "));
    EXPECT_TRUE(log_shows("device tape1 returned to service", 20000)) << log();
}

// With the check, one kdexec runs at a time: the second device due is
// dropped while the first is checked and comes back at a later pass.
TEST_F(KdservicedDeviceDuties, TheSecondDeviceDueDuringACheckIsListedAgainLater)
{
    policies("forever", true);
    const uu_uuid t1 = out_of_service("tape1", 5), t2 = out_of_service("tape2", 5);
    make_device("spare", [](qde_device *d) { d->flags = QDE_KIND_TAPE; });
    start({"-d"}, {standin_env()});
    ASSERT_TRUE(log_shows("note: this machine is an administrative server")) << log();
    ASSERT_TRUE(answers("aoos drive0 600", "kdserviced> "));
    ASSERT_TRUE(log_shows(" started in pid", 20000)) << log();
    // Whichever came first is checked; the other waits in the list.
    const bool one_first = log().find("checkdevice for device " + text(t1)) != std::string::npos;
    const std::string first = one_first ? "tape1" : "tape2", second = one_first ? "tape2" : "tape1";
    // The next pass takes the other from the list and drops it.
    ASSERT_TRUE(answers("aoos spare 600", "kdserviced> "));
    ASSERT_TRUE(log_shows("kdexec -a checkdevice launch suppressed", 20000)) << log();
    kd_test::write_file(dir / "check.exit", "0");
    ASSERT_TRUE(log_shows("device " + first + " returned to service", 20000)) << log();
    EXPECT_EQ(log().find("device " + second + " returned"), std::string::npos);
    // Listed again at a later pass, it is checked and returns.
    ASSERT_TRUE(answers("aoos lib0 600", "kdserviced> "));
    EXPECT_TRUE(log_shows("device " + second + " returned to service", 20000)) << log();
    EXPECT_NE(exec_args().find("-a checkdevice -d " + text(one_first ? t2 : t1)), std::string::npos)
        << exec_args();
}

} // namespace
