// The package as an administrator meets it: built by scripts/make-deb.sh
// from this build tree, installed, installed again, upgraded from 10.1.0,
// removed and purged by dpkg in a scratch root (DPKG_ROOT, scripts run
// outside a chroot), and the same through scripts/install.sh into a
// DESTDIR. Needs root, dpkg-deb and systemd-analyze.
#include "testsupport/command_output.h"
#include "testsupport/outside_program.h"
#include "testsupport/scratch_dir.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

namespace
{

using kd_test::exists;
using kd_test::read_file;
using kd_test::write_file;

bool ok(const kd_test::ProgramResult &r)
{
    return r.finished && WIFEXITED(r.status) && WEXITSTATUS(r.status) == 0;
}

class Package : public ::testing::Test
{
  protected:
    kd_test::ScratchDir dir;
    std::string root = dir / "root";
    std::string k = root + "/opt/keldrin";

    void SetUp() override
    {
        if (geteuid() != 0) GTEST_SKIP() << "dpkg and the access lists need root";
        for (const char *tool : {"/usr/bin/dpkg-deb", "/usr/bin/dpkg", "/usr/bin/systemd-analyze"})
            if (access(tool, X_OK) != 0) GTEST_SKIP() << tool << " is missing";
    }

    std::string make_deb(const std::string &version)
    {
        kd_test::ProgramResult r =
            kd_test::run_program(KD_SOURCE_ROOT "/scripts/make-deb.sh",
                                 {"--build", KD_BUILD_ROOT, "--version", version, "--out",
                                  dir.path(), "--compress", "none"},
                                 std::chrono::seconds(300));
        EXPECT_TRUE(ok(r)) << r.output;
        // The package's path is the last line.
        std::string out = r.output;
        while (!out.empty() && out.back() == '\n')
            out.pop_back();
        return out.substr(out.rfind('\n') == std::string::npos ? 0 : out.rfind('\n') + 1);
    }

    // A root dpkg can work in, holding what a Debian host has for the
    // unit check: the system's targets and kill.
    void make_root()
    {
        std::string cmd =
            "mkdir -p '" + root + "'/var/lib/dpkg/info '" + root + "'/var/lib/dpkg/updates '" +
            root + "'/var/log '" + root + "'/bin '" + root + "'/usr/lib/systemd/system && touch '" +
            root + "'/var/lib/dpkg/status '" + root + "'/var/lib/dpkg/available && cp /bin/kill '" +
            root + "'/bin/ && cp -a /usr/lib/systemd/system/*.target '" + root +
            "'/usr/lib/systemd/system/";
        ASSERT_EQ(kd_test::run_shell(cmd, nullptr), 0);
    }

    kd_test::ProgramResult dpkg(const std::vector<std::string> &args)
    {
        std::vector<std::string> all = {"--root=" + root, "--force-script-chrootless",
                                        "--force-depends"};
        all.insert(all.end(), args.begin(), args.end());
        return kd_test::run_program("/usr/bin/dpkg", all, std::chrono::seconds(300));
    }

    std::string log() const { return read_file(root + "/var/log/keldrin/install.log"); }
};

TEST_F(Package, InstallsUpgradesRemovesAndPurges)
{
    std::string deb = make_deb("10.4.0");
    std::string old = make_deb("10.1.0");
    ASSERT_TRUE(exists(deb)) << deb;
    std::string contents = kd_test::command_output("dpkg-deb --contents '" + deb + "'");
    for (const char *f :
         {"./opt/keldrin/bin/kdserviced", "./opt/keldrin/bin/kdtool", "./opt/keldrin/bin/kdins",
          "./opt/keldrin/bin/uninstall", "./opt/keldrin/bin/kdcfg", "./opt/keldrin/drv/kdname",
          "./opt/keldrin/lib/libtrvfsp.so", "kdserviced.service",
          "./opt/keldrin/drv/60-keldrin-kd.rules", "./opt/keldrin/samples/new_client.ds"})
        EXPECT_NE(contents.find(f), std::string::npos) << f;

    make_root();
    kd_test::ProgramResult r = dpkg({"-i", deb});
    ASSERT_TRUE(ok(r)) << r.output;
    std::string registry = read_file(root + "/etc/keldrin/registry");
    EXPECT_NE(registry.find("RootDir=" + k + "\n"), std::string::npos) << registry;
    EXPECT_NE(registry.find("InstallType=client\n"), std::string::npos) << registry;
    EXPECT_TRUE(exists(k + "/admin/config/dataset/.~t~e~m~p~l~a~t~e~s/new_client"));
    EXPECT_NE(read_file(k + "/db/kdconfig.txt").find("kd dir: " + k + "\n"), std::string::npos);
    EXPECT_EQ(
        kd_test::command_output("systemctl --root='" + root + "' is-enabled kdserviced.service"),
        "enabled\n");
    std::string verify;
    EXPECT_EQ(kd_test::run_shell(
                  "systemd-analyze --root='" + root + "' verify kdserviced.service 2>&1", &verify),
              0)
        << verify;
    EXPECT_NE(read_file(root + "/usr/lib/systemd/system/kdserviced.service")
                  .find("ExecStart=/opt/keldrin/bin/kdserviced"),
              std::string::npos);

    // A second installation keeps db, moved aside (into admin, which the
    // templates made) and back.
    write_file(k + "/db/identity", "x");
    r = dpkg({"-i", deb});
    ASSERT_TRUE(ok(r)) << r.output;
    EXPECT_EQ(read_file(k + "/db/identity"), "x");
    EXPECT_NE(log().find("moved " + k + "/db to " + k + "/admin/db\n"), std::string::npos) << log();
    EXPECT_NE(log().find("moved " + k + "/admin/db to " + k + "/db\n"), std::string::npos);
    EXPECT_NE(log().find("DBTree=1\n"), std::string::npos);

    // Removal keeps the domain's files; a purge takes them and the registry.
    r = dpkg({"-r", "keldrin"});
    ASSERT_TRUE(ok(r)) << r.output;
    EXPECT_TRUE(exists(k + "/admin/config"));
    EXPECT_EQ(read_file(k + "/db/identity"), "x");
    EXPECT_FALSE(exists(k + "/bin/kdserviced"));
    EXPECT_FALSE(exists(root + "/usr/lib/systemd/system/kdserviced.service"));
    EXPECT_NE(read_file(root + "/var/tmp/kduninstall.log")
                  .find("UninstallKD: preserving admin directory\n"),
              std::string::npos);
    r = dpkg({"-P", "keldrin"});
    ASSERT_TRUE(ok(r)) << r.output;
    EXPECT_FALSE(exists(k + "/admin"));
    EXPECT_FALSE(exists(k + "/db"));
    EXPECT_FALSE(exists(root + "/etc/keldrin/registry"));

    // An upgrade from 10.1.0 takes the old installation's path.
    ASSERT_TRUE(ok(dpkg({"-i", old})));
    write_file(k + "/db/identity", "old");
    r = dpkg({"-i", deb});
    ASSERT_TRUE(ok(r)) << r.output;
    EXPECT_EQ(read_file(k + "/db/identity"), "old");
    EXPECT_NE(log().find("KDN_10_1_0_Installed=1\n"), std::string::npos) << log();
    EXPECT_NE(log().find("Old10_1_0_ProgramPath=" + k + "/\n"), std::string::npos);
    EXPECT_NE(log().find("moved " + k + "/admin/db to " + k + "/db\n"), std::string::npos);
    ASSERT_TRUE(ok(dpkg({"-P", "keldrin"})));
    EXPECT_FALSE(exists(k));
}

TEST_F(Package, InstallScriptAndItsWayBack)
{
    auto install_sh = [&](const std::vector<std::string> &args) {
        std::vector<std::string> all = {"DESTDIR=" + root, KD_SOURCE_ROOT "/scripts/install.sh"};
        all.insert(all.end(), args.begin(), args.end());
        return kd_test::run_program("/usr/bin/env", all, std::chrono::seconds(300));
    };
    kd_test::ProgramResult r = install_sh({"--build", KD_BUILD_ROOT, "--admin", "--mediaserver"});
    ASSERT_TRUE(ok(r)) << r.output;
    std::string registry = read_file(root + "/etc/keldrin/registry");
    EXPECT_NE(registry.find("InstallOptions=admin mediaserver\n"), std::string::npos) << registry;
    EXPECT_NE(read_file(k + "/db/kdconfig.txt").find("admin dir: "), std::string::npos);
    EXPECT_TRUE(exists(root + "/etc/udev/rules.d/60-keldrin-kd.rules"));
    EXPECT_TRUE(exists(k + "/bin/kdtool"));

    r = install_sh({"--remove"});
    ASSERT_TRUE(ok(r)) << r.output;
    EXPECT_TRUE(exists(k + "/admin/config"));
    EXPECT_TRUE(exists(k + "/db/kdconfig.txt"));
    EXPECT_FALSE(exists(k + "/bin/kdtool"));
    EXPECT_FALSE(exists(root + "/etc/udev/rules.d/60-keldrin-kd.rules"));

    ASSERT_TRUE(ok(install_sh({"--build", KD_BUILD_ROOT})));
    r = install_sh({"--purge"});
    ASSERT_TRUE(ok(r)) << r.output;
    EXPECT_NE(read_file(root + "/var/tmp/kduninstall.log")
                  .find("UninstallKD: deleting admin directory\n"),
              std::string::npos);
    EXPECT_FALSE(exists(k));
    EXPECT_FALSE(exists(root + "/etc/keldrin/registry"));
}

} // namespace
