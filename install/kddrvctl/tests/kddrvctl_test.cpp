// kddrvctl run as an administrator runs it, over a fake sysfs tree with a
// state dir, a run dir and a udev rules folder of its own.
#include "driver/testsupport/fake_devices.h"
#include "testsupport/outside_program.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/wait.h>

namespace
{

using kd_test::FakeDevice;
using kd_test::read_file;

// Starts the real kddrvctl program against a fake host with four devices and compares its exact
// output, the device links, the key files and the rules file. Each test gets fresh folders from
// the fixture, and within a test the runs build on each other's state. Where a command must change
// nothing, a snapshot of the folders is taken before and compared after. Usage errors, installing,
// clobbering, removing and devices known only by their key are covered.
const char kUsage[] = "usage1 - device specific installation:\n kddrvctl [-add/remove servicename] "
                      "[-device devicename]\n\nusage2 - install/uninstall tape and changer:\n kddrvctl "
                      "[-install/uninstall] [-quiet]\n\n";

class Kddrvctl : public ::testing::Test
{
  protected:
    // Must stay the first member: host and rules are initialised from dir.path(), and members are
    // initialised in the order of their declaration.
    kd_test::ScratchDir dir;
    kd_test::FakeHost host{dir.path()};
    std::string rules = dir.path() + "/rules";

    void SetUp() override
    {
        // create_service opens the rules folder but does not create it, so without this each
        // install would report a failed service.
        mkdir(rules.c_str(), 0755);
        // A drive of no driver, one held by st, a changer, a second changer
        // held by ch.
        host.add({"1:0:0:0", 1, "sg1", "VNDR", "T1", "S1"});
        // Type 1 makes a tape drive and 8 a changer; the trailing word, where given, is the kernel
        // driver that holds the device already.
        host.add({"1:0:1:0", 1, "sg2", "VNDR", "T1", "S2", "st"});
        host.add({"1:0:2:0", 8, "sg3", "VNDR", "L1", "C1"});
        host.add({"1:0:3:0", 8, "sg4", "VNDR", "L1", "C2", "ch"});
    }

    // Runs kddrvctl; its exit status must be 0.
    std::string run(const std::vector<std::string> &args)
    {
        // KDUDEVADM names a file that does not exist, which keeps the tests from reloading or
        // triggering the udev of the machine they run on.
        kd_test::OutsideProgram p;
        EXPECT_TRUE(p.start(KDDRVCTL_PROGRAM, args,
                            {"KDRULESDIR=" + rules, "KDUDEVADM=" + dir.path() + "/no-udevadm"}));
        int status = -1;
        EXPECT_TRUE(p.wait_exit(&status));
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        return p.output();
    }

    std::string key_of(const std::string &serial, const std::string &product = "T1")
    {
        // A key file is named by the hex digits of vendor, product, serial and a closing null
        // byte: VNDR, T1, S1 gives 564e44525431533100.
        static const char d[] = "0123456789abcdef";
        std::string out;
        for (unsigned char c : "VNDR" + product + serial + std::string(1, '\0'))
            out += std::string{d[c >> 4], d[c & 15]};
        return host.state() + "/devices/" + out;
    }

    // Everything below the state, run and rules folders with its contents.
    std::string snapshot()
    {
        std::string out;
        for (const std::string &top : {host.state(), host.run(), rules}) {
            // Walks the folders with a stack instead of recursion. The order is that of readdir,
            // unsorted, which is enough for comparing folders that should not have changed. Empty
            // folders and names that begin with a dot leave no trace in the text.
            std::vector<std::string> stack{top};
            while (!stack.empty()) {
                std::string at = stack.back();
                stack.pop_back();
                DIR *d = opendir(at.c_str());
                // What cannot be opened as a folder is a leaf: a link is recorded by its target,
                // and a plain file, on which readlink fails, by its contents.
                if (d == nullptr) {
                    char t[256];
                    ssize_t n = readlink(at.c_str(), t, sizeof t);
                    out += at + "=" + (n > 0 ? std::string(t, size_t(n)) : read_file(at)) + "\n";
                    continue;
                }
                while (dirent *e = readdir(d))
                    if (e->d_name[0] != '.') stack.push_back(at + "/" + e->d_name);
                closedir(d);
            }
        }
        return out;
    }
};

TEST_F(Kddrvctl, UsageForEverythingElse)
{
    // "/?" counts only as the first word, and there it wins over a following -install. The lists
    // with just -add or just -device are well formed but lack the other half, so they end in the
    // usage too.
    for (std::vector<std::string> args : std::vector<std::vector<std::string>>{
             {}, {"/?"}, {"/?", "-install"}, {"-bogus"}, {"-add"}, {"-remove"}, {"-add", "kd"},
             {"-device", "SCSI\\Changer"}, {"-add", "kd", "-device"}}) {
        std::string before = snapshot();
        EXPECT_EQ(run(args), kUsage) << (args.empty() ? "" : args[0]);
        EXPECT_EQ(snapshot(), before);
    }
}

TEST_F(Kddrvctl, InstallBindsTheFreeDevicesAndLeavesTheOthers)
{
    std::string out = run({"-install"});
    EXPECT_EQ(out, "kddrvctl: installing devices. Please wait... \nkddrvctl:installation completed. \n");
    std::string text = read_file(rules + "/60-keldrin-kd.rules");
    EXPECT_NE(text.find("GROUP=\"tape\", MODE=\"0660\""), std::string::npos) << text;
    EXPECT_NE(text.find("RUN+=\"" + host.state() + "/kdname add %b\""), std::string::npos) << text;
    EXPECT_EQ(host.link("kdt0"), "/dev/sg1");
    EXPECT_EQ(host.link("kdl0"), "/dev/sg3");
    // The devices held by st and ch get no name, because without -clobber a device that has a
    // service is skipped.
    EXPECT_EQ(host.link("kdt1"), "");
    EXPECT_EQ(host.link("kdl1"), "");
    EXPECT_EQ(read_file(host.sys() + "/bus/scsi/drivers/st/unbind"), "");
    EXPECT_EQ(read_file(key_of("S1")),
              "CompatibleIds=SCSI\\Sequential\nDeviceName=kdt0\nService=kd\nType=TapePeripheral\n");

    // Again: the service is there, nothing changes.
    std::string before = snapshot();
    // The second run finds the rules file through EEXIST and a service on each device, so it
    // succeeds without writing.
    EXPECT_EQ(run({"-install"}), out);
    EXPECT_EQ(snapshot(), before);

    // Clobbering: the drive held by st is unbound and named too.
    run({"-clobber", "-install"});
    // The fake unbind file holds what was written to it, here the address of the drive taken from
    // st.
    EXPECT_EQ(read_file(host.sys() + "/bus/scsi/drivers/st/unbind"), "1:0:1:0");
    EXPECT_EQ(host.link("kdt1"), "/dev/sg2");
    EXPECT_EQ(host.link("kdt0"), "/dev/sg1");
    EXPECT_EQ(host.link("kdl1"), "/dev/sg4");
}

TEST_F(Kddrvctl, RemoveAndUninstall)
{
    // Clobbering binds all four devices, so that the removal below has both changers to work on.
    run({"-clobber", "-install"});
    // -remove strips kd from every changer: their links go, no driver left.
    EXPECT_EQ(run({"-remove", "kd", "-device", "scsi\\changer"}), "kddrvctl: add/remove completed. \n");
    EXPECT_EQ(host.link("kdl0"), "");
    EXPECT_EQ(host.link("kdl1"), "");
    // Only the Service line is dropped; the number survives, which lets kdl0 return to the same
    // changer below.
    EXPECT_EQ(read_file(key_of("C1", "L1")).find("Service="), std::string::npos);
    EXPECT_EQ(host.link("kdt0"), "/dev/sg1");
    // -add gives them back.
    run({"-add", "kd", "-DEVICE", "SCSI\\Changer"});
    EXPECT_EQ(host.link("kdl0"), "/dev/sg3");

    // Quiet uninstalls, either order, change nothing.
    std::string before = snapshot();
    // Here -quiet is found by the look ahead after -uninstall; in the next call the option loop
    // has already recorded it, in any case of letters.
    EXPECT_EQ(run({"-uninstall", "-quiet"}), "kddrvctl: uninstall invoked with quiet option \n");
    EXPECT_EQ(run({"-QUIET", "-uninstall"}), "kddrvctl: uninstall invoked with quiet option \n");
    EXPECT_EQ(snapshot(), before);

    EXPECT_EQ(run({"-uninstall"}),
              "kddrvctl: uninstalling devices. Please wait..  \nkddrvctl: uninstall completed. \n");
    EXPECT_FALSE(kd_test::exists(rules + "/60-keldrin-kd.rules"));
    for (const char *n : {"kdt0", "kdt1", "kdl0", "kdl1"})
        EXPECT_EQ(host.link(n), "") << n;
    // The store keeps the numbers for a later install.
    EXPECT_TRUE(kd_test::exists(host.state() + "/names/kdt0"));
    // Error 2 is ENOENT: the rules file went with the first uninstall, which is reported without
    // counting as a failed deletion.
    EXPECT_EQ(run({"-uninstall"}), "kddrvctl: uninstalling devices. Please wait..  \n"
                                   "OpenService kd service open failed!  Error = 2 \n"
                                   "kddrvctl: uninstall completed. \n");
}

TEST_F(Kddrvctl, DevicesKnownOnlyByTheirKey)
{
    run({"-install"});
    // A drive that is not there now, one of unknown kind.
    host.key("00aa", "Type=TapePeripheral\nDeviceName=kdt7\n");
    // With neither CompatibleIds nor Type this key has no compatible id. It is skipped before the
    // mode is looked at, so even the uninstall below leaves its Service=kd in place.
    host.key("00bb", "Service=kd\n");
    std::string out = run({"-clobber", "-install"});
    EXPECT_NE(out.find("in GetCompatible id(): registry key is not a MULTI_SZ!\n"), std::string::npos);
    EXPECT_NE(read_file(host.state() + "/devices/00aa").find("Service=kd\n"), std::string::npos);
    run({"-uninstall"});
    EXPECT_EQ(read_file(host.state() + "/devices/00aa").find("Service="), std::string::npos);
    EXPECT_EQ(read_file(host.state() + "/devices/00bb"), "Service=kd\n");
}

} // namespace
