// Naming over a fake sysfs tree: persistent numbers from the name store,
// anonymous devices, changers, collisions, services and restarts, and
// damaged store files, keys and map entries.
#include "driver/names/names.h"
#include "driver/testsupport/fake_devices.h"
#include "driver/testsupport/fake_sg.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <random>

namespace
{

using kd_test::FakeDevice;
using kd_test::read_file;

// Runs the naming calls against a scratch folder that stands for sysfs, run dir and state dir,
// with SG_IO answered by FakeSg. add_kd() puts a device into the tree and gives it a key that
// hands it to kd, name() names it, and the tests then compare links, map entries and store files.
// The fixture's FakeHost sets the environment that leads the driver to the tree, so it has to
// exist before a device is added or named.
class Names : public ::testing::Test
{
  protected:
    kd_test::ScratchDir dir;
    kd_test::FakeHost host{dir.path()};

    void SetUp() override
    {
        kd_test::FakeSg::install(); // an INQUIRY for page 0x80 finds no serial
        // FakeSg is one object for the whole process, so answers left over from an earlier test
        // would be served in this one.
        kd_test::FakeSg::get().answers.clear();
    }

    // A device bound to kd through its key.
    void add_kd(const FakeDevice &d)
    {
        host.add(d);
        char key[KDN_KEY_MAX + 1];
        int err = 0;
        ASSERT_TRUE(kdn__device_key(d.address.c_str(), key, &err)) << std::hex << err;
        host.key(key, "Service=kd\n");
    }
    std::string name(const std::string &address)
    {
        char n[16];
        int err = 0;
        EXPECT_TRUE(kdn__name(address.c_str(), n, &err)) << std::hex << err;
        return n;
    }
    // Only the run dir goes. The name store and the device keys are in the state dir and outlast
    // it, as they would a real restart.
    void reboot() { std::system(("rm -rf '" + host.run() + "'").c_str()); }
    // Builds the expected key without the driver's help: two lowercase digits a byte, the closing
    // NUL included, so "S9" becomes 533900.
    static std::string unique(const std::string &id)
    {
        static const char d[] = "0123456789abcdef";
        std::string out;
        // The bytes must be unsigned: a negative char shifted right would index in front of the
        // digits.
        for (unsigned char c : id + std::string(1, '\0'))
            out += std::string{d[c >> 4], d[c & 15]};
        return out;
    }
};

TEST_F(Names, PersistentNumbersFromTheStore)
{
    add_kd({"3:0:1:0", 1, "sg2", "VNDR", "T1", "S9"});
    EXPECT_EQ(name("3:0:1:0"), "kdt0");
    EXPECT_EQ(host.link("kdt0"), "/dev/sg2");
    EXPECT_EQ(read_file(host.state() + "/names/kdt0"), "UIDType=1\nUniqueId=" + unique("VNDRT1S9") + "\n");
    EXPECT_EQ(unique("VNDRT1S9").size(), 18u);
    EXPECT_EQ(read_file(host.run() + "/map/3:0:1:0"), "DeviceName=kdt0\nType=TapePeripheral\n");
    char key[KDN_KEY_MAX + 1], value[KDN_VALUE_MAX];
    int err = 0;
    ASSERT_TRUE(kdn__device_key("3:0:1:0", key, &err));
    EXPECT_EQ(std::string(key), unique("VNDRT1S9"));
    ASSERT_TRUE(kdn__key_get(key, "DeviceName", value, &err));
    EXPECT_STREQ(value, "kdt0");
    // Naming it again changes nothing.
    EXPECT_EQ(name("3:0:1:0"), "kdt0");

    // After a reboot another drive is found first: it gets a number of its
    // own, the first drive keeps kdt0.
    reboot();
    add_kd({"2:0:0:0", 1, "sg1", "VNDR", "T1", "S8"});
    // The link kdt0 went with the run dir, but its store file still holds the number for serial
    // S9, so S8 gets the next one.
    EXPECT_EQ(name("2:0:0:0"), "kdt1");
    EXPECT_EQ(name("3:0:1:0"), "kdt0");
    EXPECT_EQ(host.link("kdt0"), "/dev/sg2");
    EXPECT_EQ(host.link("kdt1"), "/dev/sg1");

    // No serial number: the lowest number without a store file or a link,
    // and no file for it. A changer counts on its own.
    add_kd({"4:0:0:0", 1, "sg5", "VNDR", "T1", ""});
    add_kd({"4:0:1:0", 8, "sg6", "VNDR", "L1", "C1"});
    // kdt0 and kdt1 have store files and this folder blocks kdt2, which leaves kdt3 as the lowest
    // free number.
    ASSERT_EQ(mkdir((host.run() + "/kdt2").c_str(), 0755), 0); // taken in this boot
    EXPECT_EQ(name("4:0:0:0"), "kdt3");
    EXPECT_FALSE(kd_test::exists(host.state() + "/names/kdt3"));
    EXPECT_EQ(name("4:0:1:0"), "kdl0");
    EXPECT_EQ(read_file(host.run() + "/map/4:0:1:0"), "DeviceName=kdl0\nType=MediumChangerPeripheral\n");

    // The same identity twice: the second device finds the link taken.
    add_kd({"5:0:0:0", 1, "sg7", "VNDR", "T1", "S9"});
    char n[16];
    EXPECT_FALSE(kdn__name("5:0:0:0", n, &err));
    EXPECT_EQ(err, 0x10000000 + EEXIST);
    EXPECT_STREQ(n, "");
    EXPECT_EQ(host.link("kdt0"), "/dev/sg2");
    EXPECT_FALSE(kd_test::exists(host.run() + "/map/5:0:0:0"));

    // The node goes: its link and map entry go with it.
    int e = 0;
    ASSERT_TRUE(kdn__remove_node("sg2", &e));
    EXPECT_FALSE(kd_test::exists(host.run() + "/kdt0"));
    EXPECT_FALSE(kd_test::exists(host.run() + "/map/3:0:1:0"));
    EXPECT_TRUE(kd_test::exists(host.run() + "/kdt1"));
}

TEST_F(Names, OnlyDevicesOfKdAreNamed)
{
    // unbound tells whether the device's address is expected in the unbind file of its kernel
    // driver.
    struct Case {
        const char *what;
        FakeDevice device;
        const char *key;   // the key's lines, or null for none
        bool names_dir;
        const char *named; // after a restart
        bool unbound;
    } cases[] = {
        {"served by st", {"1:0:0:0", 1, "sg1", "VNDR", "T1", "S1", "st"}, nullptr, true, "", false},
        {"no driver, no key", {"1:0:0:0", 1, "sg1", "VNDR", "T1", "S1"}, nullptr, true, "", false},
        {"kd over st", {"1:0:0:0", 1, "sg1", "VNDR", "T1", "S1", "st"}, "Service=kd\n", true, "kdt0", true},
        {"kd over ch", {"1:0:0:0", 8, "sg1", "VNDR", "L1", "S1", "ch"}, "Service=kd\n", true, "kdl0", true},
        {"no store", {"1:0:0:0", 1, "sg1", "VNDR", "T1", "S1"}, "Service=kd\n", false, "", false},
        {"another service", {"1:0:0:0", 1, "sg1", "VNDR", "T1", "S1"}, "Service=kdx\n", true, "", false},
    };
    for (const Case &c : cases) {
        kd_test::ScratchDir d;
        // Each FakeHost points the environment at its own tree, so every case starts with an empty
        // store and run dir.
        kd_test::FakeHost h(d.path());
        h.add(c.device);
        char key[KDN_KEY_MAX + 1];
        int err = 0;
        ASSERT_TRUE(kdn__device_key(c.device.address.c_str(), key, &err));
        if (c.key != nullptr) h.key(key, c.key);
        // rmdir() works only on an empty folder, which the store still is because nothing has been
        // named yet.
        if (!c.names_dir) rmdir((h.state() + "/names").c_str());
        EXPECT_TRUE(kdn__restart(c.device.address.c_str(), &err)) << c.what << std::hex << err;
        // With no name expected, link("") asks for the run dir itself, which is no link, and gives
        // "".
        EXPECT_EQ(h.link(c.named), c.named[0] != '\0' ? "/dev/sg1" : "") << c.what;
        if (c.named[0] == '\0') {
            DIR *run = opendir(h.run().c_str());
            int links = 0;
            while (run != nullptr && readdir(run) != nullptr)
                ++links;
            if (run != nullptr) closedir(run);
            // A run dir that was never made counts 0 entries and passes as well.
            EXPECT_LE(links, 3) << c.what; // ".", ".." and perhaps "map"
        }
        if (!c.device.driver.empty()) {
            // The fake driver starts with an empty unbind file, so "" here means that nobody asked
            // it to let go.
            EXPECT_EQ(read_file(h.sys() + "/bus/scsi/drivers/" + c.device.driver + "/unbind"),
                      c.unbound ? c.device.address : "")
                << c.what;
        }
    }
    // A device that leaves kd loses its link.
    kd_test::FakeHost h(dir.path());
    // The FakeHost made just above points the environment back at the fixture's tree, which the
    // cases had replaced. Without it the driver would work in the last case's folders while host
    // looks in its own.
    add_kd({"1:0:0:0", 1, "sg1", "VNDR", "T1", "S1"});
    EXPECT_EQ(name("1:0:0:0"), "kdt0");
    char key[KDN_KEY_MAX + 1];
    int err = 0;
    ASSERT_TRUE(kdn__device_key("1:0:0:0", key, &err));
    // Only the Service line goes; change() writes the key's other values back.
    ASSERT_TRUE(kdn__key_delete(key, "Service", &err));
    EXPECT_TRUE(kdn__restart("1:0:0:0", &err));
    EXPECT_EQ(host.link("kdt0"), "");
    EXPECT_FALSE(kd_test::exists(host.run() + "/map/1:0:0:0"));
}

TEST_F(Names, NamesAndValuesAreChecked)
{
    int err = 0;
    char value[KDN_VALUE_MAX];
    // ABC fails for its upper case and the empty key for its length. The others do not parse as
    // addresses, and then a dot, slash or colon fails the check for hex digits.
    for (const char *bad : {"../x", "ABC", "", "1:2:3", "1:2:3:256", "devices/../x"}) {
        EXPECT_FALSE(kdn__key_set(bad, "Service", "kd", &err)) << bad;
        EXPECT_EQ(err, KD_STATUS_INVALID_PARAMETER) << bad;
    }
    // abc is a good key, so it is the space in the name that is refused here, and the newline in
    // the value on the next line.
    EXPECT_FALSE(kdn__key_set("abc", "Serv ice", "kd", &err));
    EXPECT_FALSE(kdn__key_set("abc", "Service", "kd\nService=x", &err));
    ASSERT_TRUE(kdn__key_set("1:0:0:0", "Service", "kd", &err)) << std::hex << err;
    ASSERT_TRUE(kdn__key_get("1:0:0:0", "Service", value, &err));
    EXPECT_STREQ(value, "kd");
    ASSERT_TRUE(kdn__key_delete("1:0:0:0", "Service", &err));
    EXPECT_FALSE(kdn__key_get("1:0:0:0", "Service", value, &err));
    // The value is missing, not the request malformed, so the error is an errno on the system
    // base.
    EXPECT_EQ(err, 0x10000000 + ENOENT);
    EXPECT_FALSE(kdn__remove_node("../sg1", &err));
    EXPECT_FALSE(kdn__name("1:0:0:0/..", value, &err));
}

TEST_F(Names, DamagedFilesGiveAStatusAndNoLinkOutside)
{
    // A fixed seed gives the same random numbers in every run, so a round that fails can be
    // repeated.
    std::mt19937 rng(80);
    auto garbage = [&](size_t n) {
        std::string s(n, '\0');
        for (char &c : s)
            c = static_cast<char>(rng() % 4 == 0 ? "=\n"[rng() % 2] : rng());
        return s;
    };
    std::string outside = dir.path() + "/outside";
    mkdir(outside.c_str(), 0755);
    for (int round = 0; round < 60; ++round) {
        reboot();
        mkdir(host.run().c_str(), 0755);
        mkdir((host.run() + "/map").c_str(), 0755);
        // The * stands outside the quotes so that the shell expands it. The folders themselves
        // must stay, as only FakeHost's constructor makes them.
        std::system(("rm -rf '" + host.state() + "/names'/* '" + host.state() + "/devices'/*").c_str());
        // Round 7 gives address 1:0:0:3, type 1 + 7 = 8, node sg7 and serial S7. Every third round
        // has no serial number, so its key comes from the address.
        FakeDevice d{"1:0:0:" + std::to_string(round % 4), 1 + 7 * (round % 2), "sg" + std::to_string(round),
                     "VNDR", "T1", round % 3 == 0 ? "" : "S" + std::to_string(round)};
        add_kd(d);
        // Store files, keys and map entries of random bytes, some of them
        // links out of the tree.
        for (const char *n : {"kdt0", "kdt1", "kdl0", "kdl1"}) {
            std::string p = host.state() + "/names/" + n;
            if (rng() % 3 == 0)
                symlink(outside.c_str(), p.c_str());
            else
                kd_test::write_file(p, rng() % 2 ? garbage(rng() % 300) : "UIDType=1\nUniqueId=" + garbage(20) + "\n");
        }
        // The link's target does not exist, so writing through it would create a file in the
        // outside folder, which the count at the end of the round would show.
        for (const std::string &p : {host.run() + "/map/" + d.address, host.run() + "/map/9:9:9:9"})
            rng() % 3 == 0 ? (void)symlink((outside + "/m").c_str(), p.c_str()) : kd_test::write_file(p, garbage(rng() % 200));
        char key[KDN_KEY_MAX + 1];
        int err = 0;
        kdn__device_key(d.address.c_str(), key, &err);
        std::string kp = host.state() + "/devices/" + key;
        if (rng() % 4 == 0) {
            // add_kd() has already written this key, and symlink() fails on a name that exists.
            unlink(kp.c_str());
            symlink(outside.c_str(), kp.c_str());
        } else if (rng() % 2) {
            // The good first line keeps a Service value in the file, so that some rounds get past
            // the service check with damage behind it.
            kd_test::write_file(kp, "Service=kd\n" + garbage(rng() % 200));
        }
        char n[16];
        for (const char *a : {"9:9:9:9", d.address.c_str()})
            if (kdn__map_name(a, n, &err)) {
                EXPECT_TRUE(std::string(n).rfind("kdt", 0) == 0 || std::string(n).rfind("kdl", 0) == 0) << n;
            }
        kdn__name(d.address.c_str(), n, &err);
        kdn__restart(d.address.c_str(), &err);
        kdn__remove_node(d.node.c_str(), &err);
        // Links only in the run dir, and only to sg nodes.
        if (DIR *run = opendir(host.run().c_str())) {
            while (dirent *e = readdir(run)) {
                // link() gives "" for what is no link, such as "map" or "..", so those entries
                // pass.
                std::string t = host.link(e->d_name);
                EXPECT_TRUE(t.empty() || t.rfind("/dev/sg", 0) == 0) << e->d_name << " " << t;
            }
            closedir(run);
        }
        DIR *o = opendir(outside.c_str());
        int entries = 0;
        while (o != nullptr && readdir(o) != nullptr)
            ++entries;
        if (o != nullptr) closedir(o);
        // Just "." and "..": nothing was written through the links that lead here.
        EXPECT_EQ(entries, 2) << "round " << round;
    }
}

} // namespace
