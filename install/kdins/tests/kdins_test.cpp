// kdins as the maintainer scripts run it: one action per run, properties
// as NAME=value words in and out, on a scratch host (registry stand-in,
// installation root, rules folder, menu folders).
#include "install/kdins/kdins.h"
#include "testsupport/helper_process.h"
#include "testsupport/outside_program.h"
#include "testsupport/scratch_dir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <grp.h>
#include <map>
#include <random>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace
{

using kd_test::exists;
using kd_test::read_file;
using kd_test::write_file;

// exit stays -1 when the program was killed or did not finish, so it matches none of the statuses
// the tests expect.
struct ActionRun {
    int exit = -1;
    std::map<std::string, std::string> set;
    std::string output;
};

class Kdins : public ::testing::Test
{
  protected:
    // Must be declared before root and registry, whose initialisers build their paths from it.
    kd_test::ScratchDir dir;
    std::string root = dir / "kd";
    std::string registry = dir / "etc/keldrin/registry";

    void SetUp() override
    {
        // etc is left out on purpose: RegistryHacks has to make the registry's folder itself, and
        // set_registry makes it for the other tests.
        for (const std::string &d :
             {root, dir / "rules", dir / "apps", dir / "home", dir / "state"})
            mkdir(d.c_str(), 0755);
        // kdins runs as a child process and inherits these variables, which point it at the
        // scratch directory instead of the real host.
        setenv("KDREGISTRY", registry.c_str(), 1);
        setenv("KDRULESDIR", (dir / "rules").c_str(), 1);
        setenv("KDUDEVADM", (dir / "no-udevadm").c_str(), 1);
        // With this set, DriverInstall does not derive the state directory from RootDir.
        setenv("KDSTATEDIR", (dir / "state").c_str(), 1);
        setenv("KDAPPLICATIONSDIR", (dir / "apps").c_str(), 1);
        setenv("HOME", (dir / "home").c_str(), 1);
        // An inherited value could move the user's menu folder away from HOME/.local/share, where
        // the shortcut test looks for it.
        unsetenv("XDG_DATA_HOME");
        setenv("KDBINDV6ONLY", (dir / "bindv6only").c_str(), 1);
    }

    // The mkdir results are ignored because the folders may exist from an earlier call in the same
    // test.
    void set_registry(const std::string &text)
    {
        mkdir((dir / "etc").c_str(), 0755);
        mkdir((dir / "etc/keldrin").c_str(), 0755);
        write_file(registry, text);
    }

    // Runs the program once and sorts its output into exit status, properties and raw text.
    ActionRun kdins(const std::vector<std::string> &args)
    {
        kd_test::ProgramResult r = kd_test::run_program(KDINS_PROGRAM, args);
        ActionRun out;
        out.output = r.output;
        if (r.finished && WIFEXITED(r.status)) out.exit = WEXITSTATUS(r.status);
        std::istringstream lines(r.output);
        std::string l;
        while (std::getline(lines, l)) {
            // A line is a property when its '=' comes before any space: "PreInstall=1" counts, a
            // message with a space ahead of its '=' does not. Without a space find gives npos,
            // which is greater than any position. Spaces within the value are kept.
            size_t eq = l.find('=');
            if (eq != std::string::npos && l.find(' ') > eq)
                out.set[l.substr(0, eq)] = l.substr(eq + 1);
        }
        return out;
    }
};

// PreInstall as a user other than root.
KD_TEST_HELPER(pre_install_as_nobody)
{
    // The order matters: once setuid has given up root, the process may no longer change its
    // groups. 99 here and 98 below lie outside the statuses 0, 1 and 2 of kdins, so a broken setup
    // cannot pass for a refused action.
    if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0) return 99;
    char *args[] = {const_cast<char *>(KDINS_PROGRAM), const_cast<char *>("PreInstall"), nullptr};
    execv(KDINS_PROGRAM, args);
    return 98;
}

TEST_F(Kdins, PreInstallNeedsRoot)
{
    // Only root can change to another user, and the first half of the test expects PreInstall to
    // succeed.
    if (geteuid() != 0) GTEST_SKIP() << "needs root to be someone else";
    ActionRun r = kdins({"PreInstall"});
    EXPECT_EQ(r.exit, 0) << r.output;
    EXPECT_EQ(r.set["PreInstall"], "1");
    kd_test::HelperResult h = kd_test::run_helper("pre_install_as_nobody");
    EXPECT_TRUE(kd_test::exited_with(h.status, 1)) << h.status << h.output;
    EXPECT_NE(h.output.find("You must have Administrator privileges to install Keldrin.\n"),
              std::string::npos)
        << h.output;
    EXPECT_NE(h.output.find("PreInstall=0\n"), std::string::npos);
}

TEST_F(Kdins, RegistryHacksKeepsAGivenInstallType)
{
    // An empty before stands for no registry file at all. An InstallType that is missing or empty
    // becomes client; one with a value stays, even an unknown one such as x.
    struct Case {
        const char *before, *type;
    } cases[] = {
        {"", "client"},
        {"InstallType=\n", "client"},
        {"InstallType=x\n", "x"},
        {"InstallType=server\n", "server"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.before);
        // Without this, the InstallType=client written in one round would still be there in the
        // next.
        unlink(registry.c_str());
        if (*c.before != '\0') set_registry(c.before);
        // The trailing slash is deliberate: the RootDir check below expects it stripped, as
        // dir_property does.
        ActionRun r =
            kdins({"RegistryHacks", "INSTALLDIR=" + root + "/", "INSTALLOPTIONS=mediaserver"});
        EXPECT_EQ(r.exit, 0) << r.output;
        EXPECT_EQ(r.set["RegistryHacks"], "1");
        std::string text = read_file(registry);
        EXPECT_NE(text.find(std::string("InstallType=") + c.type + "\n"), std::string::npos)
            << text;
        EXPECT_NE(text.find("RootDir=" + root + "\n"), std::string::npos) << text;
        EXPECT_NE(text.find("InstallOptions=mediaserver\n"), std::string::npos) << text;
    }
    // A registry folder that cannot be made fails the action.
    setenv("KDREGISTRY", (dir / "file/registry").c_str(), 1);
    // The registry's folder is now a plain file. mkdir reports EEXIST for it, and only the
    // directory check at the end of make_dirs turns that into a failure.
    write_file(dir / "file", "");
    ActionRun r = kdins({"RegistryHacks", "INSTALLDIR=" + root});
    EXPECT_EQ(r.exit, 1);
    EXPECT_EQ(r.set["RegistryHacks"], "0");
}

TEST_F(Kdins, CopyTemplatesKeepsTheFirstCopies)
{
    // There is no registry yet, so installation_root finds no RootDir, prints its message and the
    // action fails.
    ActionRun none = kdins({"CopyTemplates"});
    EXPECT_EQ(none.exit, 1);
    EXPECT_EQ(none.set["CopyTemplates"], "0");
    EXPECT_NE(none.output.find("Cannot determine Keldrin installation directory\n"),
              std::string::npos);

    set_registry("RootDir=" + root + "/\n");
    mkdir((root + "/samples").c_str(), 0755);
    for (const char *n : {"admin_domain", "new_button", "new_client"})
        write_file(root + "/samples/" + n + ".ds", std::string("first ") + n + "\n");
    EXPECT_EQ(kdins({"CopyTemplates"}).exit, 0);
    // The samples change between the runs, but copy_new opens its target with O_EXCL and leaves an
    // existing one alone. The checks below therefore still find the first texts, and the action
    // succeeds all the same.
    for (const char *n : {"admin_domain", "new_button", "new_client"})
        write_file(root + "/samples/" + n + ".ds", "second\n");
    ActionRun again = kdins({"CopyTemplates"});
    EXPECT_EQ(again.exit, 0);
    EXPECT_EQ(again.set["CopyTemplates"], "1");
    std::string ds = root + "/admin/config/dataset/";
    EXPECT_EQ(read_file(ds + ".~t~e~m~p~l~a~t~e~s/new_client"), "first new_client\n");
    EXPECT_EQ(read_file(ds + ".~t~e~m~p~l~a~t~e~s/admin_domain"), "first admin_domain\n");
    EXPECT_TRUE(exists(ds + ".~s~a~m~p~l~e~s"));
    EXPECT_TRUE(exists(ds + "~n~e~w_~c~l~i~e~n~t~s"));
}

TEST_F(Kdins, DatabaseTreeMovesAroundAnUpgrade)
{
    // The saved tree goes into admin when that folder exists, else into savedb beside db.
    struct Case {
        bool admin;
        const char *saved;
    } cases[] = {{true, "admin/db"}, {false, "savedb"}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.saved);
        // Each case gets a host of its own, so the admin folder of the first cannot steer the
        // second.
        kd_test::ScratchDir host;
        std::string d = host.path() + "/";
        mkdir((d + "db").c_str(), 0755);
        write_file(d + "db/kdconfig.txt", "kd dir: x\n");
        if (c.admin) mkdir((d + "admin").c_str(), 0755);
        ActionRun save = kdins({"SaveDBTree", "INSTALLDIR=" + d});
        EXPECT_EQ(save.exit, 0) << save.output;
        EXPECT_EQ(read_file(d + c.saved + "/kdconfig.txt"), "kd dir: x\n");
        EXPECT_FALSE(exists(d + "db"));
        ActionRun restore = kdins({"RestoreDBTree", "INSTALLDIR=" + d});
        EXPECT_EQ(restore.exit, 0) << restore.output;
        EXPECT_EQ(restore.set["DBTree"], "1");
        EXPECT_EQ(read_file(d + "db/kdconfig.txt"), "kd dir: x\n");
        EXPECT_FALSE(exists(d + c.saved));
    }
    // Failures: no directory, and a move that does not happen (the saved
    // tree's place is taken).
    ActionRun empty = kdins({"RestoreDBTree", "INSTALLDIR="});
    EXPECT_EQ(empty.exit, 1);
    EXPECT_EQ(empty.set["DBTree"], "0");
    // Without the old installation's path this action fails. The properties file test below shows
    // that, given a path with nothing to move, it succeeds.
    EXPECT_EQ(kdins({"SaveDBTree_10_1_0"}).exit, 1);
    std::string d = dir.path() + "/";
    mkdir((d + "db").c_str(), 0755);
    mkdir((d + "savedb").c_str(), 0755);
    // The file keeps savedb from being an empty directory, which a rename could simply replace.
    write_file(d + "savedb/other", "");
    write_file(d + "db/kdconfig.txt", "");
    ActionRun blocked = kdins({"SaveDBTree", "INSTALLDIR=" + d});
    EXPECT_EQ(blocked.exit, 1);
    EXPECT_EQ(blocked.set["DBTree"], "0");
    // A refused save must leave the live database where it was.
    EXPECT_TRUE(exists(d + "db/kdconfig.txt"));
    // Now db and savedb both hold files, so restoring would have to overwrite the live tree, and
    // that is refused too.
    write_file(d + "db/more", "");
    ActionRun over = kdins({"RestoreDBTree", "INSTALLDIR=" + d});
    EXPECT_EQ(over.exit, 1);
    EXPECT_EQ(over.set["DBTree"], "0");
}

TEST_F(Kdins, OlderReleaseAndWalletAreDetected)
{
    set_registry("RootDir=/opt/old\n");
    // A suffix such as -2 still counts as 10.1.0, but 10.1.01 does not, so comparing the leading
    // text alone would not be enough. A null path means the property must not be set at all.
    struct Case {
        const char *installed, *flag, *path;
    } cases[] = {
        {"10.1.0", "1", "/opt/old/"},
        {"10.1.0-2", "1", "/opt/old/"},
        {"10.1.01", "0", nullptr},
        {"", "0", nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.installed);
        ActionRun r = kdins({"IsKDN10_1_0_Installed", "KDN_10_1_0_GUID=10.1.0",
                             std::string("INSTALLEDVERSION=") + c.installed});
        EXPECT_EQ(r.exit, 0);
        EXPECT_EQ(r.set["KDN_10_1_0_Installed"], c.flag);
        // count is used because operator[] would add the missing name to the map and hide the
        // difference between unset and empty.
        EXPECT_EQ(r.set.count("Old10_1_0_ProgramPath"), c.path != nullptr ? 1u : 0u);
        if (c.path != nullptr) {
            EXPECT_EQ(r.set["Old10_1_0_ProgramPath"], c.path);
        }
    }
    // A missing wallet is an answer, not a failure: the action sets the property to 0 and still
    // returns success.
    EXPECT_EQ(kdins({"WalletExists", "INSTALLDIR=" + root + "/"}).set["WalletExists"], "0");
    std::string wallet = root + "/admin/encryption/wallet";
    ASSERT_EQ(kd_test::run_program("/bin/mkdir", {"-p", wallet}).status, 0);
    // An empty file will do, since WalletExists only asks for a regular file and never reads it.
    write_file(wallet + "/wallet.p12", "");
    ActionRun w = kdins({"WalletExists", "INSTALLDIR=" + root + "/"});
    EXPECT_EQ(w.exit, 0);
    EXPECT_EQ(w.set["WalletExists"], "1");
}

TEST_F(Kdins, DriverInstallTwiceSucceeds)
{
    set_registry("RootDir=" + root + "\n");
    // The second round stands for a repeated installation; DriverInstall counts CFG_SERVICE_EXISTS
    // as success.
    for (int i = 0; i < 2; ++i) {
        ActionRun r = kdins({"DriverInstall"});
        EXPECT_EQ(r.exit, 0) << r.output;
    }
    std::string rules = read_file(dir / "rules/60-keldrin-kd.rules");
    // The kdname path comes from KDSTATEDIR, not from the drv folder below RootDir.
    EXPECT_NE(rules.find(dir / "state/kdname"), std::string::npos) << rules;
    // The rules folder is missing now. The message checked below is the one DriverInstall keeps
    // for ENOENT, EACCES, EPERM and ENOTDIR; other errors get a different text.
    setenv("KDRULESDIR", (dir / "no-rules").c_str(), 1);
    ActionRun r = kdins({"DriverInstall"});
    EXPECT_EQ(r.exit, 1);
    EXPECT_NE(r.output.find("The installer failed to open the service control manager"),
              std::string::npos);
}

TEST_F(Kdins, PostInstallMarksOnlyHostsWithoutDualStack)
{
    set_registry("RootDir=" + root + "\n");
    std::string marker = root + "/temp/needs_dual_listen_marker";
    // A null bindv6only means the setting's file does not exist. The marked case also needs a host
    // that can open an IPv6 socket, because PostInstall probes for one first.
    struct Case {
        const char *bindv6only;
        bool marked;
    } cases[] = {{nullptr, false}, {"0\n", false}, {"1\n", true}};
    for (const Case &c : cases) {
        // The marker of an earlier round would otherwise still be there, as PostInstall never
        // removes one.
        unlink(marker.c_str());
        unlink((dir / "bindv6only").c_str());
        if (c.bindv6only != nullptr) write_file(dir / "bindv6only", c.bindv6only);
        ActionRun r = kdins({"PostInstall"});
        EXPECT_EQ(r.exit, 0) << r.output;
        EXPECT_EQ(r.set["PostInstall"], "1");
        EXPECT_EQ(exists(marker), c.marked) << (c.bindv6only ? c.bindv6only : "none");
    }
    // A marker that cannot be made fails the action with its reason.
    unlink(marker.c_str());
    // bindv6only still holds 1 from the last case, so PostInstall goes on to the marker.
    // O_NOFOLLOW makes the open fail on the link; without it, O_CREAT would make /nowhere on the
    // real host.
    ASSERT_EQ(symlink("/nowhere", marker.c_str()), 0);
    ActionRun r = kdins({"PostInstall"});
    EXPECT_EQ(r.exit, 1);
    EXPECT_EQ(r.set["PostInstall"], "0");
    EXPECT_NE(r.output.find("Can't create marker file " + marker + ": "), std::string::npos)
        << r.output;
}

TEST_F(Kdins, ShortcutGoesToTheMenuOfAllUsersElseTheUsers)
{
    // The apps folder exists, so the menu of all users is chosen. The Keldrin folder inside it is
    // made by the action.
    ActionRun r = kdins({"CreateWebUIShortcut"});
    EXPECT_EQ(r.set["CreateWebUIShortcut"], "1");
    std::string all = dir / "apps/Keldrin/Keldrin Administrator Web Tool.desktop";
    EXPECT_NE(read_file(all).find("Type=Link\n"), std::string::npos);
    EXPECT_NE(read_file(all).find("URL=https://localhost/\n"), std::string::npos);
    // no-apps is never made, which leaves the menu below HOME, whose missing folders are made on
    // the way.
    setenv("KDAPPLICATIONSDIR", (dir / "no-apps").c_str(), 1);
    kdins({"CreateWebUIShortcut"});
    EXPECT_TRUE(exists(
        dir / "home/.local/share/applications/Keldrin/Keldrin Administrator Web Tool.desktop"));
}

TEST_F(Kdins, PropertiesFileCarriesPropertiesAndUsageErrorsAreRefused)
{
    std::string props = dir / "props";
    set_registry("RootDir=/opt/old\n");
    // The file given with -p serves both ways: properties the action sets are written to it, and
    // the next run takes its input from it.
    EXPECT_EQ(kdins({"-p", props, "IsKDN10_1_0_Installed", "KDN_10_1_0_GUID=10.1.0",
                     "INSTALLEDVERSION=10.1.0"})
                  .exit,
              0);
    std::string text = read_file(props);
    EXPECT_NE(text.find("Old10_1_0_ProgramPath=/opt/old/\n"), std::string::npos) << text;
    // The next action reads it from the file.
    ActionRun save = kdins({"-p", props, "SaveDBTree_10_1_0"});
    EXPECT_EQ(save.exit, 0) << save.output; // nothing there to move
    // Status 2 means kdins was called wrongly, as opposed to 1 for an action that ran and failed.
    // The cases are no action, an unknown one, -p without a file, a word without '=', a space in
    // the name and an empty name.
    struct Case {
        std::vector<std::string> args;
        int exit;
    } cases[] = {
        {{}, 2},
        {{"NoSuchAction"}, 2},
        {{"-p"}, 2},
        {{"WalletExists", "no-equals"}, 2},
        {{"WalletExists", "BAD NAME=1"}, 2},
        {{"WalletExists", "=1"}, 2},
    };
    for (const Case &c : cases)
        EXPECT_EQ(kdins(c.args).exit, c.exit) << (c.args.empty() ? "" : c.args[0]);
}

// Mutated properties files and registry files: every run ends with a
// result, never a crash.
TEST_F(Kdins, MutatedInputsFailCleanly)
{
    // The seed is fixed and mt19937's sequence is set by the C++ standard, so a failure in round i
    // comes back in every run.
    std::mt19937 rng(129);
    const std::string props_seed =
        "INSTALLDIR=" + root + "/\nOld10_1_0_ProgramPath=/x/\nKDN_10_1_0_GUID=10.1.0\n";
    const std::string reg_seed = "RootDir=" + root + "\nInstallType=client\nInstallOptions=admin\n";
    const char *actions[] = {"RegistryHacks",  "CopyTemplates",         "RestoreDBTree",
                             "WalletExists",   "IsKDN10_1_0_Installed", "PostInstall",
                             "CheckInstallDir"};
    // Forty rounds over seven actions: the first five run six times each, the last two five times.
    for (int i = 0; i < 40; ++i) {
        std::string p = props_seed, r = reg_seed;
        // The root's own text stays, so whatever is made stays in the
        // scratch directory.
        const size_t keep = std::string("INSTALLDIR=").size() + root.size();
        for (std::string *t : {&p, &r}) {
            int edits = 1 + static_cast<int>(rng() % 6);
            for (int e = 0; e < edits; ++e) {
                // Positions run from keep up to and including the end, so text can also be
                // appended; erasing and overwriting check for the end themselves. No edit reaches
                // below keep, so the size never drops under it and the modulus is at least 1. In
                // the registry text RootDir= is three characters shorter than INSTALLDIR=, so its
                // line break and the next two characters are spared as well.
                size_t at = keep + rng() % (t->size() - keep + 1);
                switch (rng() % 4) {
                case 0:
                    t->insert(at, 1, static_cast<char>(rng() % 256));
                    break;
                case 1:
                    if (at < t->size()) t->erase(at, 1);
                    break;
                case 2:
                    // Inserts up to 4999 characters, which tries the length limits on values and
                    // lines.
                    t->insert(at, std::string(rng() % 5000, 'A'));
                    break;
                default:
                    if (at < t->size()) (*t)[at] = static_cast<char>(rng() % 256);
                }
            }
        }
        write_file(dir / "props", p);
        set_registry(r);
        ActionRun run = kdins({"-p", dir / "props", actions[i % 7]});
        // A crash leaves exit at -1 and fails here; each of the three regular statuses is
        // acceptable for damaged input.
        EXPECT_TRUE(run.exit == 0 || run.exit == 1 || run.exit == 2) << i << run.output;
    }
}

} // namespace
