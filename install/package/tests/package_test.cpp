// The package as an administrator meets it: built by scripts/make-deb.sh
// from this build tree, installed, installed again, upgraded from 10.1.0,
// removed and purged by dpkg in a scratch root (DPKG_ROOT, scripts run
// outside a chroot), and the same through scripts/install.sh into a
// DESTDIR. Needs root, dpkg-deb and systemd-analyze.
#include "platform/common/version.h"
#include "testsupport/command_output.h"
#include "testsupport/outside_program.h"
#include "testsupport/scratch_dir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <sys/stat.h>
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
        setenv("KD_DEB_MAINTAINER", "Keldrin developers <keldrin@example.org>", 1);
    }

    // The package of this build tree; version "" takes the build's.
    std::string make_deb(const std::string &version, const std::vector<std::string> &more = {})
    {
        std::vector<std::string> args = {"--build",  KD_BUILD_ROOT, "--out",
                                         dir.path(), "--compress",  "none"};
        if (!version.empty()) args.insert(args.end(), {"--version", version});
        args.insert(args.end(), more.begin(), more.end());
        kd_test::ProgramResult r = kd_test::run_program(KD_SOURCE_ROOT "/scripts/make-deb.sh", args,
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
          "./opt/keldrin/lib/libseclib.so", "./opt/keldrin/lib/libtrvdisam.so",
          "kdserviced.service", "./opt/keldrin/drv/60-keldrin-kd.rules",
          "./opt/keldrin/samples/new_client.ds"})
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

// The programs of the service daemon's component table, less those of the
// product it only names (the web server, the ZANTU library daemons and the
// programs outside this system).
std::vector<std::string> component_programs()
{
    const std::set<std::string> outside = {"kdrestore", "kdcopy",    "kdcleanup", "sleepert",
                                           "kdhttpd",   "kdzanlibd", "kdzanssid"};
    std::string table = read_file(KD_SOURCE_ROOT "/core/config/configuration_install.cpp");
    std::regex row(R"re(\{\s*\d+,\s*"bin",\s*"([a-z0-9_]+)"\s*\})re");
    std::vector<std::string> out;
    for (std::sregex_iterator it(table.begin(), table.end(), row), end; it != end; ++it)
        if (!outside.count((*it)[1].str())) out.push_back((*it)[1].str());
    return out;
}

// The modes dpkg-deb lists for the package's files (not directories), by
// path below the root.
std::map<std::string, mode_t> packaged_file_modes(const std::string &deb)
{
    std::map<std::string, mode_t> modes;
    std::istringstream in(kd_test::command_output("dpkg-deb --contents '" + deb + "'"));
    std::string perms, owner, size, date, time, path;
    while (in >> perms >> owner >> size >> date >> time >> path) {
        std::string rest;
        std::getline(in, rest);
        if (perms.size() != 10 || perms[0] == 'd') continue;
        mode_t m = 0;
        for (int i = 0; i < 9; ++i)
            if (perms[1 + i] != '-') m |= 0400 >> i;
        modes[path.substr(1)] = m;
    }
    return modes;
}

TEST_F(Package, HoldsEveryProgramKeepsModesAndPassesLintian)
{
    std::string deb = make_deb("");
    ASSERT_TRUE(exists(deb)) << deb;
    EXPECT_EQ(kd_test::command_output("dpkg-deb -f '" + deb + "' Version"),
              std::string(KD_VERSION) + "\n");
    std::string contents = kd_test::command_output("dpkg-deb --contents '" + deb + "'");
    std::vector<std::string> programs = component_programs();
    EXPECT_GE(programs.size(), 14u);
    for (const std::string &p : programs)
        EXPECT_NE(contents.find(" ./opt/keldrin/bin/" + p + "\n"), std::string::npos) << p;

    // A tree without one of them is refused, naming it.
    std::string stage = dir / "stage";
    ASSERT_EQ(kd_test::run_shell("DESTDIR='" + stage +
                                     "' cmake --install '" KD_BUILD_ROOT
                                     "' --prefix /opt/keldrin >/dev/null && rm '" +
                                     stage + "/opt/keldrin/bin/kdmediamgr'",
                                 nullptr),
              0);
    kd_test::ProgramResult r = kd_test::run_program(
        KD_SOURCE_ROOT "/scripts/make-deb.sh",
        {"--build", KD_BUILD_ROOT, "--stage", stage, "--out", dir / "refused"});
    EXPECT_TRUE(r.finished && WIFEXITED(r.status) && WEXITSTATUS(r.status) == 1) << r.output;
    EXPECT_NE(r.output.find("missing from the package: kdmediamgr\n"), std::string::npos)
        << r.output;
    EXPECT_FALSE(exists(dir / "refused"));

    // Debian's checks, all of them, pass: what they ask only of files
    // outside /opt is overridden in the package. The test's package is not
    // compressed.
    // A package is made from a Release build: the sanitized programs are
    // linked for the sanitizers, not as Debian's checks ask.
#ifndef KD_SANITIZE_BUILD
    if (access("/usr/bin/lintian", X_OK) == 0) {
        std::string out;
        int status = kd_test::run_shell(
            "lintian --pedantic --display-info --fail-on error,warning,info,pedantic "
            "--suppress-tags uses-no-compression-for-control-tarball,"
            "uses-no-compression-for-data-tarball '" +
                deb + "' 2>&1",
            &out);
        EXPECT_EQ(status, 0) << out;
        EXPECT_FALSE(std::regex_search(out, std::regex("(^|\n)[EWIPX]: "))) << out;
    }
#endif

    // After postinst's initial configuration every packaged file has the
    // package's mode, temp is every user's but sticky, and no other
    // directory is open to all.
    make_root();
    r = dpkg({"-i", deb});
    ASSERT_TRUE(ok(r)) << r.output;
    for (const auto &[path, mode] : packaged_file_modes(deb)) {
        struct stat st;
        ASSERT_EQ(lstat((root + path).c_str(), &st), 0) << path;
        if (!S_ISLNK(st.st_mode)) {
            EXPECT_EQ(st.st_mode & 07777, mode) << path;
        }
    }
    struct stat st;
    ASSERT_EQ(stat((k + "/temp").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 01777u);
    for (const auto &e : std::filesystem::recursive_directory_iterator(k)) {
        if (e.is_symlink() || !e.is_directory()) continue;
        ASSERT_EQ(lstat(e.path().c_str(), &st), 0);
        if (st.st_mode & S_IWOTH) {
            EXPECT_TRUE(st.st_mode & S_ISVTX) << e.path();
        }
    }

    // Every program that prints its version prints this one.
    std::regex version(R"(\d+(\.\d+)+)");
    for (const char *p :
         {"kdserviced", "kdscheduled", "kdixd", "kdrobotd", "kdproxyd", "kdndmpd", "kdtar",
          "kdtool", "kdt", "kdexec", "kdmediamgr", "kddupvol", "dbload", "dbdump"}) {
        r = kd_test::run_program("/usr/bin/env",
                                 {"KDREGISTRY=" + root + "/etc/keldrin/registry",
                                  "KDCONFIG=" + k + "/db/kdconfig.txt", k + "/bin/" + p, "-V"});
        // dbload, dbdump and kddupvol end with status 1 after their banner.
        EXPECT_TRUE(r.finished) << p;
        int found = 0;
        for (std::sregex_iterator it(r.output.begin(), r.output.end(), version), end; it != end;
             ++it, ++found)
            EXPECT_EQ(it->str(), KD_VERSION) << p << ": " << r.output;
        EXPECT_GT(found, 0) << p << ": " << r.output;
    }
    ASSERT_TRUE(ok(dpkg({"-P", "keldrin"})));
}

} // namespace
