// kdixd on the administrative server: started for the queued index updates
// within "max index updaters" and one a host, told what its run is for,
// and a run whose kdixd dies leaves its update failed; cleanups are due by
// each host's last cleanup and start inside the daily window when due. The
// stand-in plays kdixd.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <ctime>
#include <string>

#include "core/messaging/service_daemon_requests.h"
#include "core/objects/host_objects.h"
#include "programs/kdserviced/tests/support/svcd_proven_fixture.h"
#include "programs/kdserviced/tests/support/svcd_shifted_clock.h"

namespace
{

constexpr char kHostA[] = "aaaaaaaa-0000-0000-0000-00000000000a";
constexpr char kHostB[] = "bbbbbbbb-0000-0000-0000-00000000000b";

class KdservicedIndexLaunch : public kd_test::ServicedProvenFixture
{
  protected:
    void SetUp() override
    {
        ServicedProvenFixture::SetUp();
        if (HasFatalFailure()) return;
        std::string error;
        for (const auto &[uuid, name] : {std::pair{kHostA, "hosta"}, std::pair{kHostB, "hostb"}})
            ASSERT_TRUE(kd_test::add_host_object(registry(inst), uuid, name, "127.0.0.1",
                                                 QHO_ROLE_CLIENT, &error))
                << error;
        install_standin("kdixd");
        // kdnotify tells each kdixd what its run is for.
        install_notifier(KDNOTIFY_PROGRAM);
        kd_test::write_file(dir / "kdixd.serve", "");
        // The stand-in serves plain connections only.
        plain_security();
    }
    static uu_uuid uuid_of(const char *text)
    {
        uu_uuid u{};
        int err = 0;
        uu__from_string(&u, text, &err);
        return u;
    }
    // The flags the kdixd of a host was given ("" until then).
    std::string flags_of(const std::string &name) const
    {
        return kd_test::read_file(dir / ("kdixd-" + name + ".flags"));
    }
    bool told(const std::string &name, const std::string &flags) const
    {
        return wait_for([&] { return flags_of(name) == flags + "\n"; });
    }
    std::string queue_file() const { return kd_test::read_file(inst.temp + "/kdserviced.qix"); }
    std::string host_text() const
    {
        char text[UU_STRING_SIZE] = "";
        uu__to_string(&host, text);
        return text;
    }
};

TEST_F(KdservicedIndexLaunch, TwoUpdatersAtATimeOneAHost)
{
    kd_test::write_file(inst.admin + "/config/default/daemons",
                        class_line("max index updaters", "2"));
    start_proven({"-d"}, {standin_env()});
    const uu_uuid a = uuid_of(kHostA), b = uuid_of(kHostB);
    int err = 0;
    for (const uu_uuid *h : {static_cast<const uu_uuid *>(&host), &a, &b})
        ASSERT_TRUE(qsd__import_qix(shared, h, &err)) << std::hex << err << log();
    ASSERT_TRUE(told("admin", "0x4")) << log();
    ASSERT_TRUE(told("hosta", "0x4")) << log();
    // Both were started in the pass that took the imports: the third waits.
    EXPECT_EQ(count(log(), "(lqfu) launching kdixd"), 2) << log();
    // A second import for a host whose update runs waits behind it.
    ASSERT_TRUE(qsd__import_qix(shared, &host, &err)) << std::hex << err;
    EXPECT_EQ(count(queue_file(), host_text()), 2) << queue_file();

    // hosta's update is done: hostb's starts, the host whose update runs
    // still waits.
    ASSERT_TRUE(qsd__set_qix_state(shared, &a, 4, 0, 0, &err)) << std::hex << err;
    ASSERT_TRUE(told("hostb", "0x4")) << log();
    EXPECT_EQ(count(log(), "(lqfu) launching kdixd"), 3) << log();

    // The kdixd of this host dies: its update failed, in place of the one
    // behind it, and held back 15 minutes.
    const int pid = std::atoi(kd_test::read_file(dir / "kdixd-admin.pid").c_str());
    ASSERT_GT(pid, 0);
    kill(pid, SIGKILL);
    ASSERT_TRUE(wait_for([&] { return queue_file().find("\n1 1 3 ") != std::string::npos; }))
        << queue_file() << log();
    EXPECT_EQ(count(queue_file(), host_text()), 1) << queue_file();
    EXPECT_TRUE(log_shows("set qix update state for admin"));
}

// A kdixd that cannot be told what its run is for (here it cannot take
// the SSL connection the security policy asks for) is stopped, and its
// host's update fails for a later retry.
TEST_F(KdservicedIndexLaunch, AKdixdThatCannotBeToldItsRunIsStopped)
{
    kd_test::write_file(inst.admin + "/config/default/security",
                        class_line("securecomms", "on") + class_line("trusted hosts", "off"));
    start_proven({"-d"}, {standin_env()});
    int err = 0;
    ASSERT_TRUE(qsd__import_qix(shared, &host, &err)) << std::hex << err << log();
    ASSERT_TRUE(log_shows("(lqfu) couldn't set server flags for kdixd admin", 30000)) << log();
    ASSERT_TRUE(wait_for([&] { return queue_file().find("\n1 1 3 ") != std::string::npos; }))
        << queue_file() << log();
    EXPECT_EQ(flags_of("admin"), "");
}

// A kdixd that ends cleanly without a report never took its run (one that
// was leaving at its idle limit when the run came): the run starts again
// at once rather than waiting 15 minutes as a failure. A second such end
// fails it.
TEST_F(KdservicedIndexLaunch, ARunWhoseKdixdLeftWithoutAReportStartsAgainOnce)
{
    start_proven({"-d"}, {standin_env()});
    int err = 0;
    ASSERT_TRUE(qsd__import_qix(shared, &host, &err)) << std::hex << err << log();
    ASSERT_TRUE(told("admin", "0x4")) << log();
    const auto pid = [&] { return std::atoi(kd_test::read_file(dir / "kdixd-admin.pid").c_str()); };
    const int first = pid();
    ASSERT_GT(first, 0);
    kill(first, SIGTERM);
    ASSERT_TRUE(told("admin", "0x4\n0x4")) << log();
    EXPECT_EQ(count(log(), "(lqfu) launching kdixd"), 2) << log();
    EXPECT_EQ(queue_file().find("\n1 1 3 "), std::string::npos) << queue_file();

    const int second = pid();
    ASSERT_GT(second, 0);
    ASSERT_NE(second, first);
    kill(second, SIGTERM);
    ASSERT_TRUE(wait_for([&] { return queue_file().find("\n1 1 3 ") != std::string::npos; }))
        << queue_file() << log();
    EXPECT_EQ(count(log(), "(lqfu) launching kdixd"), 2) << log();
}

// On a clock the test moves: a window from an hour ago to three hours
// ahead (across midnight or not), cleanups every two hours.
class KdservicedIndexCleanup : public KdservicedIndexLaunch
{
  protected:
    kd_test::ShiftedClock clock{dir.path()};
};

std::string time_of_day(time_t t)
{
    tm l{};
    localtime_r(&t, &l);
    char text[16];
    std::snprintf(text, sizeof text, "%02d:%02d", l.tm_hour, l.tm_min);
    return text;
}

TEST_F(KdservicedIndexCleanup, ANewHostIsCleanedAFullPeriodLater)
{
    if (!kd_test::ShiftedClock::available()) GTEST_SKIP() << "no faketime library";
    const time_t now = time(nullptr);
    kd_test::write_file(inst.admin + "/config/default/index",
                        class_line("index cleanup frequency", "2 hours") +
                            class_line("earliest index cleanup time", time_of_day(now - 3600)) +
                            class_line("latest index cleanup time", time_of_day(now + 3 * 3600)));
    kd_test::write_file(inst.admin + "/config/default/daemons",
                        class_line("max index updaters", "3"));
    std::vector<std::string> env = clock.env();
    env.push_back(standin_env());
    start_proven({"-d"}, env);
    // No host had a last cleanup: each counts as cleaned now, and its
    // cleanup waits in the queue for the end of its period.
    ASSERT_TRUE(log_shows("(dqcx) client admin is new")) << log();
    const std::string last =
        kd_test::read_file(inst.admin + "/state/host/admin/last-index-cleanup");
    const long long cleaned = std::atoll(last.c_str());
    EXPECT_GE(cleaned, now);
    EXPECT_LE(cleaned, time(nullptr));
    ASSERT_TRUE(wait_for([&] { return queue_file().find(" " + host_text()) != std::string::npos; }))
        << queue_file() << log();
    const std::string line = "2 0 0 " + std::to_string(cleaned + 7200) + " 0 0 " + host_text();
    EXPECT_NE(queue_file().find(line), std::string::npos) << queue_file();
    EXPECT_EQ(flags_of("admin"), "");
    // Two hours later the watchdog starts it.
    clock.set("+7230");
    ASSERT_TRUE(told("admin", "0x3c")) << log();
}

} // namespace
