// The wizard on a terminal: kdcfg runs in a tmux pane of its own server,
// the test types its answers and reads the screen once the program ended.
#include "driver/names/names.h"
#include "install/kdcfg/tests/kdcfg_fixture.h"

#include <chrono>
#include <thread>

namespace
{

using kd_test::read_file;

class KdcfgWizard : public kd_test::KdcfgHost
{
  protected:
    void SetUp() override
    {
        KdcfgHost::SetUp();
        host.add({"1:0:0:0", 1, "sg1", "VNDR", "T1", "S1", "st"});
        host.add({"1:0:1:0", 1, "sg2", "VNDR", "T2", "S2"});
    }
    void TearDown() override { tmux({"kill-server"}); }

    kd_test::ProgramResult tmux(std::vector<std::string> args)
    {
        args.insert(args.begin(), {"-S", dir.path() + "/tmux", "-f", "/dev/null"});
        return kd_test::run_program("/usr/bin/tmux", args);
    }

    // kdcfg with args on a terminal, given lines (and the end of input
    // after them when eof); the screen with its history once it ended.
    std::string wizard(const std::vector<std::string> &args, const std::vector<std::string> &lines,
                       bool eof)
    {
        EXPECT_EQ(tmux({"new-session", "-d", "-s", "w", "-x", "220", "-y", "60"}).status, 0);
        tmux({"set-option", "-g", "remain-on-exit", "on"});
        tmux({"set-option", "-g", "history-limit", "10000"});
        std::string cmd = KDCFG_PROGRAM;
        for (const std::string &a : args)
            cmd += " '" + a + "'";
        EXPECT_EQ(tmux({"respawn-pane", "-k", "-t", "w", cmd}).status, 0);
        for (const std::string &l : lines) {
            tmux({"send-keys", "-t", "w", "-l", l});
            tmux({"send-keys", "-t", "w", "Enter"});
        }
        if (eof) tmux({"send-keys", "-t", "w", "C-d"});
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
        while (tmux({"display-message", "-p", "-t", "w", "#{pane_dead}"}).output != "1\n") {
            if (std::chrono::steady_clock::now() > deadline) {
                ADD_FAILURE() << "kdcfg did not end";
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return tmux({"capture-pane", "-p", "-J", "-S", "-", "-t", "w"}).output;
    }
    static std::string key_value(const std::string &address, const char *name)
    {
        char key[KDN_KEY_MAX + 1], v[KDN_VALUE_MAX];
        int err = 0;
        if (!kdn__device_key(address.c_str(), key, &err)) return "<no key>";
        return kdn__key_get(key, name, v, &err) ? v : "<none>";
    }
};

TEST_F(KdcfgWizard, PagesApplyWhatIsChosen)
{
    std::string screen =
        wizard({}, {"n", "m", "n", "u", "n", "u nobody", "n", "1", "1", "2", "f"}, false);
    // Start-up: manual, applied when the page was left.
    EXPECT_NE(screen.find("Keldrin Configuration - Keldrin Service Startup"), std::string::npos)
        << screen;
    EXPECT_NE(screen.find("(*) [m] Manual"), std::string::npos);
    EXPECT_EQ(enabled(), "disabled");
    // Logon: a root unit loads as the system account; an empty account
    // keeps the page; nobody is applied.
    EXPECT_NE(screen.find("(*) [s] System Account"), std::string::npos);
    EXPECT_NE(screen.find("User not supplied"), std::string::npos);
    EXPECT_NE(dropin().find("User=nobody\n"), std::string::npos);
    // SCSI devices: the drive of st ticked, unticked, the other ticked.
    EXPECT_NE(screen.find(" 1 [x] VNDR T1"), std::string::npos);
    EXPECT_NE(screen.find("1:0:0:0      //./kdt0"), std::string::npos);
    EXPECT_NE(screen.find(" 2 [x] VNDR T2"), std::string::npos);
    EXPECT_EQ(key_value("1:0:0:0", "Service"), "st");
    EXPECT_EQ(key_value("1:0:0:0", "NonKDNDriver"), "st");
    EXPECT_EQ(key_value("1:0:1:0", "DeviceName"), "kdt1");
    // Manual: not started at the end.
    EXPECT_EQ(read_file(states), "");
}

TEST_F(KdcfgWizard, WhichPagesAreShown)
{
    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> lines;
        bool startup, scsi;
    } cases[] = {
        {{"-configure_drives", "no"}, {"n", "n", "n"}, true, true},
        {{"-configure_drives_only"}, {"n"}, false, true},
        {{"-skip_driver_install"}, {"n", "n", "n"}, true, false},
    };
    for (const Case &c : cases) {
        std::string screen = wizard(c.args, c.lines, true);
        EXPECT_EQ(screen.find("- Keldrin Service Startup") != std::string::npos, c.startup)
            << c.args[0] << screen;
        EXPECT_EQ(screen.find("- SCSI Devices") != std::string::npos, c.scsi)
            << c.args[0] << screen;
        tmux({"kill-server"});
    }
}

} // namespace
