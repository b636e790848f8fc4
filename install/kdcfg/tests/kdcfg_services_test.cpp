// Service records on a scratch systemd root with the systemctl stand-in:
// state changes, start types and logon accounts.
#include "install/kdcfg/internal/kdcfg_internal.h"
#include "install/kdcfg/kdcfg.h"
#include "install/kdcfg/tests/kdcfg_fixture.h"

namespace
{

using kd_test::read_file;
using kd_test::write_file;
using namespace kd::cfg;

class KdcfgServices : public kd_test::KdcfgHost
{
  protected:
    // Held by pointer because it can only be built once the base SetUp has made the folders and
    // set the environment.
    std::unique_ptr<CDaemonService> daemon;

    void SetUp() override
    {
        // Must come first: Create below writes its unit under the scratch systemd root that this
        // call sets up.
        KdcfgHost::SetUp();
        daemon = std::make_unique<CDaemonService>(root, "kdserviced", "Keldrin Services",
                                                  root + "/bin/kdserviced", "-d", START_AUTOMATIC);
        ASSERT_TRUE(daemon->record.Create()) << daemon->record.error.text;
        daemon->record.wait_interval_ms = 1;
        // Drops whatever Create logged, so a test's log holds only its own calls.
        unlink(calls.c_str());
    }
    CServiceRecord &record() { return daemon->record; }
};

// A comma list gives the state each successive show reports, and the last one stays. In the first
// row three shows read deactivating, deactivating and inactive; only then is start called, and a
// fourth show confirms active. A pending state is waited out before any command, a failed unit is
// started like a stopped one, and a unit already in the target state gets no command.
TEST_F(KdcfgServices, SetStateWalksFromEachState)
{
    const std::string show = "show -p ActiveState --value kdserviced.service\n";
    struct Case {
        std::string states;
        int target;
        bool ok;
        std::string calls, after;
    } cases[] = {
        {"deactivating,deactivating,inactive", STATE_RUNNING, true,
         show + show + show + "start kdserviced.service\n" + show, "active"},
        {"active", STATE_STOPPED, true, show + "stop kdserviced.service\n" + show, "inactive"},
        {"activating,active", STATE_STOPPED, true, show + show + "stop kdserviced.service\n" + show,
         "inactive"},
        {"activating,active", STATE_RUNNING, true, show + show, "active"},
        {"inactive", STATE_STOPPED, true, show, "inactive"},
        {"failed", STATE_RUNNING, true, show + "start kdserviced.service\n" + show, "active"},
        {"active", STATE_PAUSED, false, show, "active"},
    };
    for (const Case &c : cases) {
        write_file(states, "kdserviced.service=" + c.states + "\n");
        // The log is compared whole, so the calls of the case before must be gone.
        unlink(calls.c_str());
        EXPECT_EQ(record().SetState(c.target), c.ok) << c.states << " " << c.target;
        EXPECT_EQ(read_file(calls), c.calls) << c.states << " " << c.target;
        EXPECT_EQ(read_file(states), "kdserviced.service=" + c.after + "\n");
    }
    // Holds for the last row, the refused pause, so that row has to stay last.
    EXPECT_EQ(record().error.code, CFG_INVALID_SERVICE_CONTROL);
}

// The state never leaves deactivating, so the wait runs out. The older error set first must be
// replaced in both code and text, and no start may follow the failed wait.
TEST_F(KdcfgServices, TimeOutIsItsOwnError)
{
    record().error.SetError(CFG_SERVICE_EXISTS, "an older failure");
    write_file(states, "kdserviced.service=deactivating\n");
    EXPECT_FALSE(record().SetState(STATE_RUNNING));
    EXPECT_EQ(record().error.code, CFG_SERVICE_REQUEST_TIMEOUT);
    EXPECT_EQ(record().error.text, "WaitForState(1)");
    EXPECT_EQ(read_file(calls).find("start"), std::string::npos);
}

TEST_F(KdcfgServices, MissingUnitAndStartTypes)
{
    CServiceRecord other("kdserviced_9", "", "");
    EXPECT_FALSE(other.Open());
    EXPECT_EQ(other.error.code, CFG_SERVICE_DOES_NOT_EXIST);
    EXPECT_EQ(other.error.text, "OpenService(kdserviced_9,983551)");

    EXPECT_EQ(enabled(), "enabled");
    // Starts from enabled and masks twice, so the walk also covers leaving the masked state, which
    // has to be undone before the unit can read as disabled. Ending on masked matters for the
    // deletion below.
    for (auto [type, shown] : {std::pair{START_DISABLED, "masked"},
                               {START_MANUAL, "disabled"},
                               {START_AUTOMATIC, "enabled"},
                               {START_DISABLED, "masked"}}) {
        ASSERT_TRUE(record().SetStartType(type));
        EXPECT_EQ(enabled(), shown);
        // A new record has to take the start type from the files, not from what the first record
        // remembers setting.
        CServiceRecord fresh("kdserviced", "", "");
        ASSERT_TRUE(fresh.RefreshConfig());
        EXPECT_EQ(fresh.start_type, type);
    }
    int err = 0;
    // The unit is still masked here, which systemd keeps as a link under etc, so deletion has
    // three things to remove: that link, the unit file and the drop-in folder.
    EXPECT_TRUE(cfg__delete_service("kdserviced", &err));
    EXPECT_FALSE(kd_test::exists(sysroot + "/etc/systemd/system/kdserviced.service"));
    EXPECT_FALSE(kd_test::exists(sysroot + "/usr/lib/systemd/system/kdserviced.service"));
    EXPECT_FALSE(kd_test::exists(sysroot + "/etc/systemd/system/kdserviced.service.d"));
    EXPECT_TRUE(cfg__delete_service("kdserviced", &err)); // gone already
}

TEST_F(KdcfgServices, LogonAccounts)
{
    std::string before = dropin();
    struct Case {
        const char *account; // null: none given
        bool ok;
        std::string user, logon;
    } cases[] = {
        {"nobody", true, "User=nobody\n", "nobody"}, {".\\daemon", true, "User=daemon\n", "daemon"},
        {"LocalSystem", true, "", "LocalSystem"},    {nullptr, true, "", "LocalSystem"},
        {"kd-no-such-user", false, "", ""},          {"", false, "", ""},
    };
    for (const Case &c : cases) {
        std::string account = c.account != nullptr ? c.account : "";
        // Puts back the drop-in without a User line, so no case sees the account of the one
        // before.
        write_file(sysroot + "/etc/systemd/system/kdserviced.service.d/kdcfg.conf", before);
        EXPECT_EQ(record().SetLogon(c.account != nullptr ? &account : nullptr), c.ok) << account;
        if (!c.ok) {
            EXPECT_EQ(record().error.code, CFG_INVALID_SERVICE_ACCOUNT);
            // A refused account must leave the drop-in exactly as it was.
            EXPECT_EQ(dropin(), before);
            continue;
        }
        EXPECT_EQ(dropin(),
                  "[Service]\nExecStart=\nExecStart=" + root + "/bin/kdserviced -d\n" + c.user);
        // Reads the account back from the drop-in through a new record; with no User line it comes
        // out as LocalSystem.
        CServiceRecord fresh("kdserviced", "", "");
        EXPECT_EQ(fresh.LogonName(), c.logon);
    }
}

} // namespace
