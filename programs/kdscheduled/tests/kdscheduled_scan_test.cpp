// The scheduling pass when the schedules cannot be listed. Two ways the
// administrative server's service daemon cannot list them: a policy class
// it cannot read at a reading of its configuration (it then stops serving
// the domain's objects, each request answered "not the administrative
// server", until a reading succeeds), and a schedule cache it cannot load
// (the listing refused until a reading loads it, never answered as if no
// schedule were there). A scheduler pass meanwhile fails; the pass that
// failed keeps the last scheduling time, so the next one makes the jobs of
// the days the failed one missed.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

#include "core/jobs/schedule_manager.h"
#include "platform/text/text.h"
#include "programs/kdscheduled/tests/support/sched_devices_fixture.h"

namespace
{

using kd_test::Bytes;

class KdscheduledScan : public kd_test::SchedDevicesFixture
{
  protected:
    // The "last scheduling time:" of the control file, 0 without one.
    long last_pass() const
    {
        const std::string text = ctl();
        const size_t at = text.find("last scheduling time: ");
        return at == std::string::npos ? 0 : std::atol(text.c_str() + at + 22);
    }
};

// One way to make the listing fail: what breaks it, what mends it, and
// the service daemon's log lines that show each took effect at a reading.
struct Breakage {
    const char *name;
    void (*make)(const std::string &admin);
    void (*mend)(const std::string &admin);
    const char *broken_line;
    const char *mended_line;
};

// The "index" class (which the scheduler does not read) made a directory.
void unreadable_class(const std::string &admin)
{
    const std::string index = admin + "/config/default/index";
    std::filesystem::remove(index);
    ASSERT_EQ(mkdir(index.c_str(), 0700), 0);
}
void readable_class(const std::string &admin)
{
    ASSERT_EQ(rmdir((admin + "/config/default/index").c_str()), 0);
}
// A file where the schedule objects' directory belongs.
void schedules_in_the_way(const std::string &admin)
{
    std::filesystem::rename(admin + "/config/schedule", admin + "/config/schedule.aside");
    kd_test::write_file(admin + "/config/schedule", "not a directory\n");
}
void schedules_back(const std::string &admin)
{
    std::filesystem::remove(admin + "/config/schedule");
    std::filesystem::rename(admin + "/config/schedule.aside", admin + "/config/schedule");
}

const Breakage kBreakages[] = {
    {"AnUnreadableClass", unreadable_class, readable_class,
     "note: this machine is no longer an administrative server",
     "note: this machine is an administrative server"},
    {"AScheduleCacheThatDoesNotLoad", schedules_in_the_way, schedules_back,
     "couldn't cache schedule objects - Not a directory", "note: schedule objects cached"},
};

void PrintTo(const Breakage &b, std::ostream *os)
{
    *os << b.name;
}

class KdscheduledScanBroken : public KdscheduledScan, public ::testing::WithParamInterface<Breakage>
{
};

TEST_P(KdscheduledScanBroken, AFailedPassKeepsTheTimeAndTheNextMakesTheMissedDaysJobs)
{
    const Breakage &b = GetParam();
    daily_schedule();
    ASSERT_FALSE(HasFatalFailure());
    // The last pass two days ago; scheduling suspended, so that no pass
    // runs before the test has the schedules' listing fail.
    const long kept = static_cast<long>(time(nullptr)) - 2 * 86400;
    std::filesystem::create_directories(inst.admin + "/state/scheduler");
    kd_test::write_file(ctl_path(),
                        "last scheduling time: " + std::to_string(kept) + "\nsuspended: yes\n");
    start_domain();
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(sched_log_shows("scheduling remains suspended across scheduler restart"))
        << sched_log();

    // Broken, and the service daemon's configuration read again.
    b.make(inst.admin);
    ASSERT_FALSE(HasFatalFailure());
    kd_test::RawPeer svc;
    ASSERT_TRUE(svc.connect(daemon.port()) && svc.handshake());
    Bytes reread(4, 0);
    kd_test::put_word(reread, 0, CVD_SF_REREAD);
    size_t mark = log().size();
    ASSERT_EQ(svc.status_of(CVD_MODULE_CVD, CVD__SET_FLAGS_REQ_MT, reread), 0);
    ASSERT_TRUE(wait_for([&] { return log().find(b.broken_line, mark) != std::string::npos; }))
        << log();

    // Resumed, the pass cannot list the schedules: no job, the time kept.
    kd_test::RawPeer p;
    ASSERT_TRUE(peer(&p));
    ASSERT_EQ(p.status_of(153, 1, ctl_body(SCH_CTL_RESUME)), 0);
    Bytes pass(4, 0);
    kd_test::put_word(pass, 0, 0x1);
    ASSERT_EQ(p.status_of(136, 7, pass), 0);
    ASSERT_TRUE(sched_log_shows("trouble processing schedule in top level schedule"))
        << sched_log();
    ASSERT_GE(dstate(&p), 0);
    EXPECT_EQ(last_pass(), kept) << ctl();
    EXPECT_EQ(sched_log().find("scheduled backup job"), std::string::npos) << sched_log();

    // Mended and read again, the next pass makes a job for each of the
    // three days since the kept time.
    b.mend(inst.admin);
    ASSERT_FALSE(HasFatalFailure());
    mark = log().size();
    ASSERT_EQ(svc.status_of(CVD_MODULE_CVD, CVD__SET_FLAGS_REQ_MT, reread), 0);
    ASSERT_TRUE(wait_for([&] { return log().find(b.mended_line, mark) != std::string::npos; }))
        << log();
    ASSERT_EQ(p.status_of(136, 7, pass), 0);
    EXPECT_TRUE(sched_log_shows("Note: 3 scheduled backup jobs added")) << sched_log();
    EXPECT_TRUE(wait_for([&] { return last_pass() > kept + 86400; })) << ctl();
}

INSTANTIATE_TEST_SUITE_P(, KdscheduledScanBroken, ::testing::ValuesIn(kBreakages),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace
