// uninstall on a scratch host: an installation root that the registry
// stand-in names, a systemd root for the unit with the systemctl stand-in,
// a udev rules folder, menu folders, and a fake sysfs tree for the
// driver's devices. The Keep/Delete question is answered on standard
// input.
#include "driver/names/names.h"
#include "driver/testsupport/fake_devices.h"
#include "install/uninstall/uninstall.h"
#include "testsupport/outside_program.h"
#include "testsupport/scratch_dir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <thread>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace
{

using kd_test::exists;
using kd_test::read_file;
using kd_test::write_file;

// Runs the real uninstall program against a scratch host and compares its output, its log and the
// files left behind. SetUp builds an installation and points the program's environment variables
// at it; these are inherited by the child, so they must be set before uninstall() is called.
// registry() can then replace the settings for a single test. Later tests cover a bound device,
// the default root in a mount namespace, and direct calls of the tree removal and the option
// parser.
class Uninstall : public ::testing::Test
{
  protected:
    kd_test::ScratchDir dir;
    // Takes its path from dir, so dir has to be declared first and outlives it.
    kd_test::FakeHost host{dir.path()};
    std::string root = dir / "kd";
    std::string outside = dir / "outside";
    std::string unit = dir / "sysroot/usr/lib/systemd/system/kdserviced.service";

    void SetUp() override
    {
        // mkdir makes one level at a time, so each parent stands before its children.
        for (const char *d : {"/kd",
                              "/kd/admin",
                              "/kd/savedb",
                              "/kd/db",
                              "/kd/temp",
                              "/kd/temp/job",
                              "/kd/bin",
                              "/kd/apache",
                              "/kd/apache/conf",
                              "/kd/apache/conf/ssl.key",
                              "/kd/apache/logs",
                              "/outside",
                              "/rules",
                              "/log",
                              "/apps",
                              "/apps/Keldrin",
                              "/home",
                              "/sysroot",
                              "/sysroot/usr",
                              "/sysroot/usr/lib",
                              "/sysroot/usr/lib/systemd",
                              "/sysroot/usr/lib/systemd/system"})
            mkdir((dir.path() + d).c_str(), 0755);
        write_file(root + "/admin/domain", "x");
        write_file(root + "/savedb/kdconfig.txt", "x");
        write_file(root + "/db/kdconfig.txt", "x");
        write_file(root + "/apache/conf/ssl.key/k", "x");
        write_file(root + "/apache/conf/httpd.conf", "x");
        write_file(root + "/bin/rand.tmp", "x");
        write_file(root + "/bin/kdserviced", "x");
        // A link out of the tree below temp, and a read-only folder.
        write_file(outside + "/keep", "x");
        // If the removal of temp followed this link, outside/keep would be deleted; the order test
        // reads that file afterwards.
        symlink(outside.c_str(), (root + "/temp/job/out").c_str());
        write_file(root + "/temp/job/file", "x");
        // Without write permission the entries cannot be removed by a user other than root, so the
        // removal has to deal with the mode first. It is set last because the link and the file
        // must be created before.
        chmod((root + "/temp/job").c_str(), 0555);
        write_file(dir / "rules/60-keldrin-kd.rules", "rules\n");
        write_file(dir / "apps/Keldrin/Keldrin Administrator Web Tool.desktop", "x");
        write_file(unit, "[Unit]\nDescription=x\n[Service]\nExecStart=/bin/"
                         "true\n[Install]\nWantedBy=multi-user.target\n");
        // RootDir ends in a slash here, while the log is expected to show the root without one.
        registry("RootDir=" + root + "/\nInstallOptions=admin\n");
        setenv("KDSYSTEMDROOT", (dir / "sysroot").c_str(), 1);
        setenv("KDSYSTEMCTL", KDCFG_SYSTEMCTL, 1);
        setenv("KDSYSTEMCTL_STATE", (dir / "states").c_str(), 1);
        setenv("KDSYSTEMCTL_LOG", (dir / "calls").c_str(), 1);
        setenv("KDRULESDIR", (dir / "rules").c_str(), 1);
        // SetUp creates nothing at this path, so the host's own udevadm is not the one named.
        setenv("KDUDEVADM", (dir / "no-udevadm").c_str(), 1);
        setenv("KDUNINSTALLLOGDIR", (dir / "log").c_str(), 1);
        setenv("KDAPPLICATIONSDIR", (dir / "apps").c_str(), 1);
        setenv("HOME", (dir / "home").c_str(), 1);
        // With this unset the user's menu folder is expected below HOME, in .local/share. A value
        // from the developer's session would lead out of the scratch directory.
        unsetenv("XDG_DATA_HOME");
        write_file(dir / "states", "kdserviced.service=active,deactivating,inactive\n");
    }

    void registry(const std::string &text)
    {
        // Replaces the whole text, so a key that is left out is missing for the next run: without
        // InstallOptions the system counts as a client.
        write_file(dir / "registry", text);
        setenv("KDREGISTRY", (dir / "registry").c_str(), 1);
    }

    // uninstall with args and input on standard input (closed after it).
    std::string uninstall(const std::vector<std::string> &args, const std::string &input = "")
    {
        kd_test::OutsideProgram p;
        EXPECT_TRUE(p.start(UNINSTALL_PROGRAM, args));
        if (!input.empty()) p.write_input(input);
        // A question that gets no answer then meets the end of input instead of waiting for the
        // time limit.
        p.close_input();
        int status = -1;
        // Longer than the 60 seconds that stopping the service may take, so a slow stop alone does
        // not fail the test.
        EXPECT_TRUE(p.wait_exit(&status, std::chrono::seconds(90)));
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        return p.output();
    }
    std::string log() const { return read_file(dir / "log/kduninstall.log"); }
};

TEST_F(Uninstall, KeepsWhatTheOptionsOrTheAnswerSay)
{
    // In the third case -delete comes after -keep and wins. The second passes two options in one
    // argument, which must be split at the blank. In the last, level 3 is not quiet, so the
    // question comes and its answer d beats -keep.
    struct Case {
        std::vector<std::string> args;
        const char *input;
        bool asked, kept, quiet;
    } cases[] = {
        {{"-uilevel", "2"}, "", false, false, true},
        {{"-quiet -keep"}, "", false, true, true},
        {{"-quiet", "-keep", "-delete"}, "", false, false, true},
        {{"-keep"}, "", true, false, false},     // the end of input is Delete
        {{"-delete"}, "k\n", true, true, false}, // without -quiet the answer counts
        {{"-uilevel", "3", "-keep"}, "d\n", true, false, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args[0] + " " + c.input);
        // A case that deleted the folders needs them back. After one that kept them mkdir just
        // fails, which does no harm.
        mkdir((root + "/admin").c_str(), 0755);
        mkdir((root + "/savedb").c_str(), 0755);
        std::string out = uninstall(c.args, c.input);
        EXPECT_EQ(out.find("configured as an Keldrin Administrative Server.") != std::string::npos,
                  c.asked)
            << out;
        EXPECT_EQ(exists(root + "/admin"), c.kept);
        EXPECT_EQ(exists(root + "/savedb"), c.kept);
        // The quiet cases come first, so the later ones pass only if each run starts its log
        // afresh; an old quiet line would otherwise still be found.
        EXPECT_EQ(log().find("UninstallKD: this is a quiet uninstall\n") != std::string::npos,
                  c.quiet);
        EXPECT_NE(log().find(c.kept ? "UninstallKD: preserving admin directory\n"
                                    : "UninstallKD: deleting admin directory\n"),
                  std::string::npos);
    }
    // A client is asked about its identity.
    registry("RootDir=" + root + "\n");
    EXPECT_NE(uninstall({}).find("configured as an Keldrin Client."), std::string::npos);
}

// On a terminal (a tmux pane of the test's own server): -keep without
// -quiet asks, and the end of the input is Delete.
TEST_F(Uninstall, AsksOnATerminal)
{
    if (access("/usr/bin/tmux", X_OK) != 0) GTEST_SKIP() << "tmux is missing";
    auto tmux = [&](std::vector<std::string> args) {
        // The options go in front of the tmux command. The socket of its own keeps this server
        // apart from a user's sessions, and /dev/null as configuration keeps personal settings
        // out.
        args.insert(args.begin(), {"-S", dir / "tmux", "-f", "/dev/null"});
        return kd_test::run_program("/usr/bin/tmux", args);
    };
    // A width of 200 leaves room for the program's sentences, which are searched for as whole
    // text.
    ASSERT_EQ(tmux({"new-session", "-d", "-s", "u", "-x", "200", "-y", "50"}).status, 0);
    // Keeps the pane after its program ends; without it the final screen and the pane_dead flag
    // would be gone.
    tmux({"set-option", "-g", "remain-on-exit", "on"});
    // The scratch host's settings go on the command line too: a pane that
    // missed them would work on this host's installation.
    std::string cmd = "env";
    // Each name must be set by now, because getenv gives null for an unset one and that cannot be
    // appended. KDSYSFS, KDRUNDIR and KDSTATEDIR are not among those SetUp sets itself.
    for (const char *v : {"KDREGISTRY", "KDSYSTEMDROOT", "KDSYSTEMCTL", "KDSYSTEMCTL_STATE",
                          "KDSYSTEMCTL_LOG", "KDRULESDIR", "KDUDEVADM", "KDUNINSTALLLOGDIR",
                          "KDAPPLICATIONSDIR", "HOME", "KDSYSFS", "KDRUNDIR", "KDSTATEDIR"})
        cmd += std::string(" ") + v + "='" + getenv(v) + "'";
    cmd += " " UNINSTALL_PROGRAM " -keep";
    // -k ends the shell the session began with and runs cmd in its place.
    ASSERT_EQ(tmux({"respawn-pane", "-k", "-t", "u", cmd}).status, 0);
    // The question is up before the input ends.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    std::string screen;
    // Polls until the question is drawn. A key sent earlier would not show that the program waits
    // for an answer.
    while ((screen = tmux({"capture-pane", "-p", "-J", "-t", "u"}).output).find("[d] Delete:") ==
           std::string::npos) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << screen;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // On an empty line the terminal turns Ctrl-D into the end of input, so no answer text reaches
    // the program.
    tmux({"send-keys", "-t", "u", "C-d"});
    // Waits for the program's end before the files are checked, under the same 60-second deadline
    // as the first loop.
    while (tmux({"display-message", "-p", "-t", "u", "#{pane_dead}"}).output != "1\n") {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    screen = tmux({"capture-pane", "-p", "-J", "-t", "u"}).output;
    // Stopped before the checks that follow, so that none of them can leave the server running.
    tmux({"kill-server"});
    EXPECT_NE(screen.find("This system was configured as an Keldrin Administrative Server."),
              std::string::npos)
        << screen;
    EXPECT_FALSE(exists(root + "/admin"));
    EXPECT_NE(log().find("UninstallKD: deleting admin directory\n"), std::string::npos);
}

TEST_F(Uninstall, RemovesTheServiceFilesAndLogsInOrder)
{
    uninstall({"-quiet"});
    std::string text = log();
    std::vector<std::string> lines;
    // Takes only text that ends in a line end: "a\nb\n" gives "a" from 0 to 1 and "b" from 2 to 3,
    // and an unfinished last line is dropped.
    for (size_t at = 0, nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1)
        lines.push_back(text.substr(at, nl - at));
    // One line with the time and the 12 expected ones. It is an ASSERT because lines[0] is read
    // next.
    ASSERT_GE(lines.size(), 13u) << text;
    // Only the form of the time is checked, since its value changes with each run.
    EXPECT_TRUE(
        std::regex_match(lines[0], std::regex("UninstallKD: beginning uninstall of Keldrin at "
                                              "[A-Z][a-z]+day, [A-Z][a-z]+ [0-9]{2}, [0-9]{4} "
                                              "[0-9]{2}:[0-9]{2}:[0-9]{2}")))
        << lines[0];
    // The whole rest of the log is compared, so an added, missing or moved message fails. The path
    // below home is expected although SetUp puts no file there: the line does not depend on the
    // file existing.
    std::vector<std::string> expected = {
        "UninstallKD: this is an administrative server",
        "UninstallKD: Keldrin is installed in " + root,
        "UninstallKD: this is a quiet uninstall",
        "UninstallKD: stopping service daemon",
        "UninstallKD: removing service daemon Registry entries",
        "UninstallKD: removing Registry entries for Keldrin Event Logging",
        "UninstallKD: removing Keldrin driver",
        "UninstallKD: removing files",
        "UninstallKD: deleting admin directory",
        "Deleting " + dir / "apps/Keldrin/Keldrin Administrator Web Tool.desktop",
        "Deleting " +
            dir / "home/.local/share/applications/Keldrin/Keldrin Administrator Web Tool.desktop",
        "UninstallKD: uninstall of Keldrin completed",
    };
    EXPECT_EQ(std::vector<std::string>(lines.begin() + 1, lines.end()), expected) << text;
    // The unit was stopped and is gone; the files of the list are gone,
    // db stays, and nothing outside the tree was touched.
    EXPECT_NE(read_file(dir / "calls").find("stop kdserviced.service\n"), std::string::npos);
    EXPECT_FALSE(exists(unit));
    for (const char *gone : {"/temp", "/apache/conf/ssl.key", "/apache/conf/httpd.conf",
                             "/apache/logs", "/bin/rand.tmp", "/admin"})
        EXPECT_FALSE(exists(root + gone)) << gone;
    EXPECT_TRUE(exists(root + "/db/kdconfig.txt"));
    EXPECT_TRUE(exists(root + "/bin/kdserviced"));
    EXPECT_EQ(read_file(outside + "/keep"), "x");
    // The folder goes too, not just the entry in it.
    EXPECT_FALSE(exists(dir / "apps/Keldrin"));
    // Without a bound device the driver's rules stay.
    EXPECT_TRUE(exists(dir / "rules/60-keldrin-kd.rules"));
}

TEST_F(Uninstall, BoundDevicesLoseTheDriverAndThenItsRules)
{
    host.add({"1:0:0:0", 1, "sg1", "VNDR", "T1", "S1"});
    // This second device is never given the service kd, so only the first has to be taken from the
    // driver.
    host.add({"1:0:1:0", 8, "sg2", "VNDR", "C1", "S2", "ch"});
    char key[KDN_KEY_MAX + 1], name[16];
    int err = 0;
    ASSERT_TRUE(kdn__device_key("1:0:0:0", key, &err));
    // The service is entered first and the device restarted after it, as on a host where the
    // driver is in use. These steps are ASSERTs because the later checks mean nothing without a
    // bound device.
    ASSERT_TRUE(kdn__key_set(key, "Service", "kd", &err));
    ASSERT_TRUE(kdn__restart("1:0:0:0", &err)) << err;
    ASSERT_TRUE(kdn__map_name("1:0:0:0", name, &err));
    // Shows that the link exists beforehand; otherwise its absence after the uninstall would prove
    // nothing.
    ASSERT_EQ(host.link(name), "/dev/sg1");
    uninstall({"-quiet", "-keep"});
    char v[KDN_VALUE_MAX];
    EXPECT_FALSE(kdn__key_get(key, "Service", v, &err));
    EXPECT_EQ(host.link(name), "");
    // The counterpart of the order test, where no device was bound and the same rules file had to
    // stay.
    EXPECT_FALSE(exists(dir / "rules/60-keldrin-kd.rules"));
    EXPECT_EQ(log().find("Error removing"), std::string::npos) << log();
}

TEST_F(Uninstall, WithoutRootDirWorksBelowTheDefaultRoot)
{
    if (geteuid() != 0) GTEST_SKIP() << "needs root for a mount namespace";
    // With RootDir left out, the program has to fall back to /opt/keldrin.
    registry("InstallOptions=mediaserver\n");
    // /opt/keldrin is a fresh tmpfs in a mount namespace of its own.
    std::string script = "mkdir -p /opt/keldrin && mount -t tmpfs none /opt/keldrin && "
                         "mkdir -p /opt/keldrin/temp/x /opt/keldrin/db && "
                         "'" UNINSTALL_PROGRAM "' -quiet && test ! -e /opt/keldrin/temp && "
                         "test -e /opt/keldrin/db && echo done-below-default";
    // The mount is seen only inside the new namespace and ends with it, so files the host may have
    // in /opt/keldrin are covered and not deleted.
    kd_test::ProgramResult r =
        kd_test::run_program("/usr/bin/unshare", {"-m", "/bin/sh", "-c", script});
    // Skips only when unshare itself was refused, as in some containers. If the shell ran and a
    // later step failed, the test goes on and fails.
    if (r.output.find("done-below-default") == std::string::npos &&
        r.output.find("unshare failed") != std::string::npos)
        GTEST_SKIP() << r.output;
    EXPECT_NE(r.output.find("done-below-default"), std::string::npos) << r.output;
    // The log lies in the scratch directory, outside the tmpfs, so it can still be read after the
    // namespace is gone.
    EXPECT_NE(log().find("UninstallKD: Keldrin is installed in /opt/keldrin\n"), std::string::npos)
        << log();
}

TEST(UninstallTree, NeverFollowsALink)
{
    kd_test::ScratchDir dir;
    mkdir((dir / "outside").c_str(), 0755);
    write_file(dir / "outside/f", "x");
    mkdir((dir / "tree").c_str(), 0755);
    // A folder without write permission must not stop the removal.
    mkdir((dir / "tree/sub").c_str(), 0500);
    // One link to a folder and one to a file, both leading out of the tree: the links must go and
    // outside/f must stay.
    symlink((dir / "outside").c_str(), (dir / "tree/dirlink").c_str());
    symlink((dir / "outside/f").c_str(), (dir / "tree/filelink").c_str());
    symlink((dir / "outside").c_str(), (dir / "top").c_str());
    int err = 0;
    EXPECT_TRUE(un__delete_tree((dir / "tree").c_str(), &err)) << err;
    EXPECT_FALSE(exists(dir / "tree"));
    // A link given as the tree goes alone.
    EXPECT_TRUE(un__delete_tree((dir / "top").c_str(), &err));
    EXPECT_FALSE(exists(dir / "top"));
    EXPECT_EQ(read_file(dir / "outside/f"), "x");
    // A missing tree is a failure with ENOENT, not a quiet success, so callers have to allow for
    // it themselves.
    EXPECT_FALSE(un__delete_tree((dir / "none").c_str(), &err));
    EXPECT_EQ(err, ENOENT);
}

TEST(UninstallOptions, WordsAreSplitAtBlanksAndTabs)
{
    // -delete cancels an earlier -keep and has no flag of its own, hence 0. In "-uilevel -quiet"
    // the second word is used up as the level. Options are case-sensitive, and a last -uilevel
    // without a value is ignored.
    struct Case {
        std::vector<const char *> args;
        int options;
    } cases[] = {
        {{}, 0},
        {{"-quiet\t-keep"}, UN_QUIET | UN_KEEP},
        {{"-keep", "-delete"}, 0},
        {{"-uilevel", "2"}, UN_QUIET},
        {{"-uilevel -quiet"}, 0}, // -uilevel takes the next word
        {{"-Quiet", "-uilevel"}, 0},
    };
    for (const Case &c : cases) {
        // The first entry stands for the program's name. No null pointer follows the last argument
        // as it would in main, so the parser has to stop by the count.
        std::vector<char *> argv = {const_cast<char *>("uninstall")};
        for (const char *a : c.args)
            argv.push_back(const_cast<char *>(a));
        EXPECT_EQ(un__parse_options(static_cast<int>(argv.size()), argv.data()), c.options);
    }
}

} // namespace
