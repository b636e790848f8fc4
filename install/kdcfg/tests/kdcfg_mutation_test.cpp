// Damaged input files: the registry stand-in, kdconfig.txt, the daemon's
// unit and drop-in and a device key, each mutated from a sound one with a
// fixed seed. Reading them may fail; it must not crash (the sanitizer
// build checks the reads).
#include "driver/names/names.h"
#include "install/kdcfg/internal/kdcfg_internal.h"
#include "install/kdcfg/kdcfg.h"
#include "install/kdcfg/tests/kdcfg_fixture.h"

#include <random>

namespace
{

using kd_test::write_file;
using namespace kd::cfg;

// Each edit works on the result of the one before, so damage piles up: a cut may be followed by an
// insert into what is left. The generator comes in by reference, so each call moves it on and the
// next file gets other edits.
std::string mutated(const std::string &sound, std::mt19937 &rng)
{
    std::string s = sound;
    int edits = 1 + static_cast<int>(rng() % 8);
    for (int i = 0; i < edits; ++i) {
        // A cut at 0 can leave the string empty, and a remainder by size 0 is undefined; position
        // 0 still suits the insert and the cut.
        size_t at = s.empty() ? 0 : rng() % s.size();
        switch (rng() % 5) {
        case 0: // a byte changed
            if (!s.empty()) s[at] = static_cast<char>(rng());
            break;
        case 1: // bytes put in
            s.insert(at, std::string(1 + rng() % 8, static_cast<char>(rng())));
            break;
        case 2: // cut short
            s.resize(at);
            break;
        // One of six characters repeated 5000 to 9999 times; when the newline is drawn, this is a
        // run of empty lines instead.
        case 3: // a very long line
            s.insert(at, std::string(5000 + rng() % 5000, "a:=\n%\\"[rng() % 6]));
            break;
        default: // no line end at the end
            while (!s.empty() && s.back() == '\n')
                s.pop_back();
            break;
        }
    }
    return s;
}

class KdcfgMutation : public kd_test::KdcfgHost
{
};

TEST_F(KdcfgMutation, DamagedFilesGiveErrorsNotCrashes)
{
    host.add({"1:0:0:0", 1, "sg1", "VNDR", "T1", "S1", "st"});
    CDaemonService daemon(root, "kdserviced", "Keldrin Services", root + "/bin/kdserviced", "-d",
                          START_MANUAL);
    ASSERT_TRUE(daemon.record.Create());
    char key[KDN_KEY_MAX + 1];
    int err = 0;
    ASSERT_TRUE(kdn__device_key("1:0:0:0", key, &err));
    const std::string registry =
        "RootDir=" + root + "\nInstallOptions=mediaserver admin\n10.1\\Name=x\n";
    const std::string config =
        "# notes\nkd dir: " + root + "\nlocal db dir: " + root + "/db\ntemp dir: /tmp\n";
    // Read before the first round overwrites both files, so every round damages the sound text and
    // not the last round's leftovers.
    const std::string unit_text = unit(), dropin_text = dropin();
    const std::string key_text = "Service=kd\nDeviceName=kdt0\nNonKDNDriver=st\nConfigFlags=1088\n";
    const std::string unit_file = sysroot + "/usr/lib/systemd/system/kdserviced.service";
    const std::string dropin_file = sysroot + "/etc/systemd/system/kdserviced.service.d/kdcfg.conf";

    // One generator serves all five files in turn, so adding or reordering a write changes the
    // damage in everything after it.
    std::mt19937 rng(20261214);
    for (int round = 0; round < 100; ++round) {
        write_file(dir.path() + "/registry", mutated(registry, rng));
        write_file(root + "/db/kdconfig.txt", mutated(config, rng));
        write_file(unit_file, mutated(unit_text, rng));
        write_file(dropin_file, mutated(dropin_text, rng));
        write_file(host.state() + "/devices/" + key, mutated(key_text, rng));

        // Results from here on are dropped on purpose, as success and failure are both acceptable.
        cfg__has_install_option("admin");
        CRegistryKey k;
        std::string v;
        if (k.Open("")) k.QueryValue("RootDir", &v);
        CInstallConfig c;
        c.admin_server = round % 2 == 0;
        // Takes the scratch root, not the value just read from the damaged registry.
        c.SetRoot(root);
        c.WriteConfigFile();
        CServiceRecord r("kdserviced", "", "");
        r.RefreshConfig();
        r.LogonName();
        CScsiDeviceList list;
        list.Enumerate();
        // A device that reads as bound is restored and any other is bound, so both directions get
        // to meet damaged keys.
        for (CScsiDevice &d : list.devices) {
            int code = 0;
            if (d.bound())
                d.Restore(&code);
            else
                d.Bind(&code);
        }
    }
}

} // namespace
