// The cleanup duties on a clock the test moves: transcripts and vaulting
// reports older than their retention are deleted (only regular files named
// by a job or a uuid, not one a job still writes), emptied report
// directories go, and the restart cleanup tool runs when the time-zone
// timer fires, its end logged.
#include <gtest/gtest.h>

#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "programs/kdserviced/tests/support/svcd_domain_fixture.h"
#include "programs/kdserviced/tests/support/svcd_shifted_clock.h"

namespace
{

constexpr long kDay = 86400;
constexpr int kEcho = 3;

class KdservicedCleanups : public kd_test::ServicedDomainFixture
{
  protected:
    void SetUp() override
    {
        if (!kd_test::ShiftedClock::available()) GTEST_SKIP() << "no faketime library";
        ServicedDomainFixture::SetUp();
        if (HasFatalFailure()) return;
        plain_security();
        start_time = time(nullptr);
    }
    void start_shifted(std::vector<std::string> env = {})
    {
        for (const std::string &e : clock.env())
            env.push_back(e);
        env.push_back(standin_env());
        start({"-d"}, env);
        // The start-up (the reading, the timers) is over once a request is
        // served: the clock moves after it.
        kd_test::RawPeer p;
        kd_test::RawMessage m;
        ASSERT_TRUE(greet(&p));
        ASSERT_TRUE(p.send(CVD_MODULE_NS, kEcho, kd_test::Bytes(4, 1)) && p.read(&m));
    }
    // A file last written age seconds before the test began.
    void old_file(const std::string &path, long age, const std::string &text = "x\n")
    {
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        kd_test::write_file(path, text);
        timespec times[2] = {{start_time - age, 0}, {start_time - age, 0}};
        ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
    }
    bool gone(const std::string &path, int timeout_ms = 30000) const
    {
        return wait_for([&] { return !kd_test::exists(path); }, timeout_ms);
    }
    kd_test::ShiftedClock clock{dir.path()};
    time_t start_time = 0;
};

// An index cleanup window open at start-up in a domain without host
// objects: the daemon schedules nothing and goes on serving.
TEST_F(KdservicedCleanups, AnOpenCleanupWindowWithoutHostsLeavesTheDaemonServing)
{
    auto time_of_day = [](time_t t) {
        tm l{};
        localtime_r(&t, &l);
        char text[16];
        std::snprintf(text, sizeof text, "%02d:%02d", l.tm_hour, l.tm_min);
        return std::string(text);
    };
    kd_test::write_file(inst.admin + "/config/default/index",
                        class_line("earliest index cleanup time", time_of_day(start_time - 3600)) +
                            class_line("latest index cleanup time",
                                       time_of_day(start_time + 3 * 3600)));
    start({"-d"}, {standin_env()});
    kd_test::RawPeer p;
    kd_test::RawMessage m;
    ASSERT_TRUE(greet(&p)) << log();
    ASSERT_TRUE(p.send(CVD_MODULE_NS, kEcho, kd_test::Bytes(4, 1)) && p.read(&m)) << log();
}

TEST_F(KdservicedCleanups, OldTranscriptsAndReportsGo)
{
    kd_test::write_file(inst.admin + "/config/default/logs",
                        class_line("transcript retain time", "7 days"));
    kd_test::write_file(inst.admin + "/config/default/vaulting",
                        class_line("report retain time", "7 days"));
    const std::string xcr = inst.db + "/xcr", report = inst.db + "/report";
    struct File {
        std::string path;
        long age;
        bool deleted;
    } files[] = {
        {xcr + "/admin@3", 8 * kDay, true},
        {xcr + "/11111111-2222-3333-4444-555555555555", 8 * kDay, true},
        {xcr + "/admin@5", 7 * kDay, true}, // seven days to the minute
        {xcr + "/notajob", 8 * kDay, false},
        {xcr + "/admin@6", kDay, false},
        {report + "/admin@3/admin@3-pick.xml", 8 * kDay, true},
        {report + "/admin@4/admin@4-pick.xml", 8 * kDay, true},
        {report + "/admin@4/admin@4-dist.xml", kDay, false},
        {report + "/.keep/admin@5-pick.xml", 8 * kDay, false},
        {report + "/notes.txt", 8 * kDay, false},
    };
    for (const File &f : files)
        old_file(f.path, f.age);
    // A link by a job's name to an old file elsewhere, and a transcript a
    // job still writes.
    old_file(dir / "outside", 8 * kDay);
    ASSERT_EQ(symlink((dir / "outside").c_str(), (xcr + "/admin@7").c_str()), 0);
    const std::string held = xcr + "/admin@4";
    old_file(held, 8 * kDay);
    int writer = open(held.c_str(), O_RDWR | O_CLOEXEC);
    struct flock lk {
    };
    lk.l_type = F_WRLCK;
    lk.l_whence = SEEK_SET;
    ASSERT_EQ(fcntl(writer, F_OFD_SETLK, &lk), 0);

    start_shifted();
    clock.set("+130"); // past the first cleanup time
    // The emptied report directory goes last, after the transcripts and
    // the reports.
    ASSERT_TRUE(gone(report + "/admin@3")) << log();
    for (const File &f : files)
        EXPECT_EQ(kd_test::exists(f.path), !f.deleted) << f.path << log();
    EXPECT_TRUE(kd_test::exists(report + "/admin@4"));
    EXPECT_TRUE(kd_test::exists(dir / "outside"));
    EXPECT_TRUE(kd_test::exists(xcr + "/admin@7"));
    EXPECT_TRUE(kd_test::exists(held));
    EXPECT_TRUE(log_shows("    transcript file " + xcr + "/admin@3 deleted; dtm was "));

    // Once the job lets go, the next pass takes it.
    close(writer);
    clock.set("+" + std::to_string(130 + 6 * 3600 + 60));
    EXPECT_TRUE(gone(held)) << log();
}

TEST_F(KdservicedCleanups, TheRestartCleanupToolRunsAtTheTimeZoneReset)
{
    const std::string bin = inst.root + "/bin";
    std::filesystem::create_directories(bin);
    kd_test::write_file(bin + "/kdexec",
                        "#!/bin/sh\necho \"$@\" >> \"$KD_STANDIN_DIR/kdexec.args\"\n"
                        "exit $(cat \"$KD_STANDIN_DIR/kdexec.exit\")\n");
    ASSERT_EQ(chmod((bin + "/kdexec").c_str(), 0755), 0);
    // The reset two minutes on, to the minute.
    time_t reset = start_time + 120;
    tm l{};
    localtime_r(&reset, &l);
    char hhmm[8];
    std::snprintf(hhmm, sizeof hhmm, "%02d%02d", l.tm_hour, l.tm_min);
    start_shifted({std::string("CVTZTIME=") + hhmm});
    struct Case {
        const char *exit;
        const char *line;
    } cases[] = {{"0", "restart cleanup tool exited with \"ok\" status"},
                 {"3", "restart cleanup tool exited status 20008F06/3"}};
    long shift = 130;
    for (const Case &c : cases) {
        kd_test::write_file(dir / "kdexec.exit", std::string(c.exit) + "\n");
        clock.set("+" + std::to_string(shift));
        EXPECT_TRUE(log_shows(c.line, 30000)) << log();
        shift += kDay; // the next reset is a day later
    }
    EXPECT_EQ(kd_test::read_file(dir / "kdexec.args"), "-a cleanuprestart\n-a cleanuprestart\n");
}

} // namespace
