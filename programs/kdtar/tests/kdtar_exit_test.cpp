// The exit: the status file and job log entry texts, drive releases, the
// warning correction of the exit status, the early exit of the command line
// and the cancel directory.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <csignal>
#include <sys/stat.h>
#include <sys/wait.h>
#include <string>
#include <unistd.h>

#include "core/config/configuration.h"
#include "core/messaging/message_output.h"
#include "core/objects/encryption_codes.h"
#include "core/testsupport/catalog_installation.h"
#include "core/util/utilities.h"
#include "platform/events/event_manager.h"
#include "programs/kdtar/internal/kdtar_archive_state.h"
#include "programs/kdtar/internal/kdtar_internal.h"
#include "programs/kdtar/ndmp/kdtar_ndmp_session.h"
#include "testsupport/child_wait.h"
#include "testsupport/file_watch.h"
#include "testsupport/helper_process.h"
#include "testsupport/outside_program.h"
#include "testsupport/scratch_dir.h"

// Named, so that the library's names stay out of the test files built together
// with this one.
namespace kdtar_exit_test
{
using namespace kd::qtar;

namespace
{

class ExitReport : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        cvu__init();
        // The drive's counters stay from whatever drive an earlier test
        // closed; the report is read against a process that closed none.
        kd::qtar::archive_state().totals = {};
    }
    void TearDown() override { cvu__term(); }
};

TEST_F(ExitReport, CountsRatesAndStatusTexts)
{
    const uint64_t blocks[][2] = {{0, 0}, {1, 1}, {2, 1}, {3, 2}};
    for (const auto &b : blocks)
        EXPECT_EQ(kbytes_of_blocks(b[0]), b[1]) << b[0];

    const struct {
        double bytes;
        int64_t seconds;
        const char *text;
    } rates[] = {{2.5e6, 1, "2.5 MB/S"},
                 {999, 1, "999.0 B/S"},
                 {3000, 2, "1.5 KB/S"},
                 {999, 0, "999.0 B/S"}};
    for (const auto &r : rates) {
        double v = 0;
        const char *unit = "";
        rate_of(r.bytes, r.seconds, &v, &unit);
        char text[64];
        std::snprintf(text, sizeof text, "%.1f %s", v, unit);
        EXPECT_STREQ(text, r.text);
    }

    EXPECT_EQ(overall_status(0), "SUCCESS\n");
    EXPECT_EQ(overall_status(101), "SUCCESS, except some pathnames were inaccessible\n");
    EXPECT_EQ(overall_status(41), "FAILED - cannot open tape drive\n");
    EXPECT_EQ(overall_status(87), "FAILED - code 87\n");
}

TEST_F(ExitReport, StatusFileAndLogEntryLines)
{
    Session s;
    s.client = "client1";
    s.start_time = s.end_time = s.backup_time = 1700000000;
    s.dev_blocks = 3;
    std::string text = status_file_text(s, 0);
    EXPECT_EQ(text.rfind("status 0\ndevices\ndevices 1\nvolumes <none>\nvoltags <none>\nfile 0\n"
                         "host client1\nencryption off\n",
                         0),
              0u)
        << text;
    EXPECT_NE(text.find("\ndev_kbytes 2\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("error_rate"), std::string::npos) << text;

    // A session with encryption data names its state and algorithm.
    struct Encryption {
        int state, algorithm;
        const char *line;
    } encryptions[] = {
        {QSE_STATE_ON, 2, "\nencryption on aes256\n"},
        {QSE_STATE_TRANSIENT, 0, "\nencryption transient aes192\n"},
        {QSE_STATE_FORCED_OFF, 1, "\nencryption forcedoff \n"},
        {QSE_STATE_HARDWARE, 1, "\nencryption hardware aes256\n"},
    };
    for (const Encryption &e : encryptions) {
        Session encrypted;
        encrypted.encrypt = true;
        encrypted.encryption_state = e.state;
        encrypted.encryption_algorithm = e.algorithm;
        text = status_file_text(encrypted, 0);
        EXPECT_NE(text.find(e.line), std::string::npos) << e.state << "\n" << text;
    }

    // Counters the close read from the drive: bytes in the drive's unit.
    archive_state().totals = {2048000, 1024, 3, 1, 1024, 7};
    text = status_file_text(s, 0);
    archive_state().totals = {};
    EXPECT_NE(text.find("B/S\nphysical_blks_written 2000\nwrite_errors 3\n"
                        "physical_blks_read 1\nread_errors 1\nerror_rate 7%\n"),
              std::string::npos)
        << text;

    s.volumes = {{"V1", "TAG1"}, {"V2", ""}};
    s.devices = {{"tape0", {}, false, false}};
    s.file_number = 3;
    text = status_file_text(s, 0);
    EXPECT_NE(text.find("devices tape0\n"), std::string::npos);
    EXPECT_NE(text.find("volumes V1 V2\nvoltags TAG1 (null)\n"), std::string::npos) << text;

    // A restore whose name never turned up in the image.
    qtar_options opts{};
    qtar_name missing{};
    char name[] = "/home/lost";
    missing.name = name;
    opts.names = &missing;
    s.opts = &opts;
    s.extract = true;
    text = status_file_text(s, 100);
    EXPECT_NE(text.find("path /home/lost not started\n"), std::string::npos) << text;
    std::string log = log_entry_text(s, 100, "2026/12/13.01:00");
    EXPECT_NE(
        log.find(
            "2026/12/13.01:00 KD restore status of client1 from file 3 of volume set V1 on tape0"),
        std::string::npos)
        << log;
    EXPECT_NE(log.find("Overall restore status: SUCCESS, except some pathnames were not found\n"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("   /home/lost                 FAILED  not found in backup image\n"),
              std::string::npos)
        << log;

    // A backup of a BDF: completed, started only, never started.
    qtar_bdf bdf{};
    char p1[] = "/a", p2[] = "/b", p3[] = "/c d";
    qtar_bdf_entry e3{};
    e3.path = p3;
    qtar_bdf_entry e2{};
    e2.path = p2;
    e2.completion = QTAR_PATH_STARTED;
    e2.next = &e3;
    qtar_bdf_entry e1{};
    e1.path = p1;
    e1.completion = QTAR_PATH_COMPLETED;
    e1.next = &e2;
    bdf.entries = &e1;
    s.bdf = &bdf;
    s.extract = false;
    s.create = true;
    text = status_file_text(s, 0);
    EXPECT_NE(
        text.find("path /a completed, status 0\npath /b incomplete\npath \"/c d\" not started\n"),
        std::string::npos)
        << text;
    log = log_entry_text(s, 0, "T");
    EXPECT_NE(log.find("T     0  /a                         OK     \n"), std::string::npos) << log;
    EXPECT_NE(log.find("FAILED  backup started but did not finish\n"), std::string::npos) << log;
    EXPECT_NE(log.find("FAILED  backup did not start\n"), std::string::npos) << log;
}

std::vector<std::string> g_released;

int record_release(const uu_uuid *uuid, int *err)
{
    *err = 0;
    g_released.push_back(std::to_string(uuid->bytes[0]));
    return 1;
}

TEST(ExitDrives, EachReservedDriveIsReleasedOnce)
{
    std::vector<Device> devices(3);
    devices[0].uuid.bytes[0] = 1;
    devices[1].uuid.bytes[0] = 2;
    devices[2].uuid.bytes[0] = 1;
    for (Device &d : devices)
        d.reserved = true;
    release_drives(devices, record_release);
    EXPECT_EQ(g_released, (std::vector<std::string>{"1", "2"}));

    g_released.clear();
    devices[0].plain_file = true;
    release_drives(devices, record_release);
    EXPECT_TRUE(g_released.empty());
}

KD_TEST_HELPER(exit_after_warning)
{
    qtar__set_status_file(argv[0]);
    if (std::string(argv[1]) == "warning") {
        cvwarn("something was odd\n");
    } else {
        np_stat_record r{};
        r.counters[3] = 10;
        r.values[1] = std::atoi(argv[1]); // the data service's error count, low word
        qtarndmp__kdn_stats_cb(nullptr, r);
    }
    cvexit(0);
}

// A warning printed here, or errors the NDMP data service counted in its
// last statistics, turn success into 114; the status file keeps 0.
TEST(ExitStatus, AWarningTurnsSuccessInto114WhileTheFileSaysZero)
{
    const struct {
        const char *what;
        int status;
    } cases[] = {{"warning", QTAR_STATUS_WARNINGS}, {"2", QTAR_STATUS_WARNINGS}, {"0", 0}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        kd_test::ScratchDir dir;
        std::string file = dir / "status";
        kd_test::HelperResult r = kd_test::run_helper("exit_after_warning", {file, c.what});
        ASSERT_TRUE(r.finished);
        EXPECT_TRUE(kd_test::exited_with(r.status, c.status)) << r.output;
        EXPECT_EQ(kd_test::read_file(file).rfind("status 0\n", 0), 0u);
    }
}

TEST(ExitStatus, CommandLineFailureLeavesAOneLineStatusFile)
{
    kd_test::ScratchDir dir;
    std::string file = dir / "status";
    kd_test::ProgramResult r = kd_test::run_program(KDTAR_PROGRAM, {"-y", file});
    ASSERT_TRUE(r.finished);
    EXPECT_TRUE(kd_test::exited_with(r.status, 1)) << r.output;
    EXPECT_EQ(kd_test::read_file(file), "status 1\n");
    EXPECT_NE(r.output.find("you must specify one of the g, c, t, x, z"), std::string::npos);
}

TEST(ExitStatus, UsageIsSixtyNineLines)
{
    kd_test::ProgramResult r = kd_test::run_program(KDTAR_PROGRAM, {"-?"});
    ASSERT_TRUE(r.finished);
    EXPECT_TRUE(kd_test::exited_with(r.status, 0));
    EXPECT_EQ(r.output.rfind("kdtar: valid options:\n", 0), 0u) << r.output;
    EXPECT_EQ(std::count(r.output.begin(), r.output.end(), '\n'), 69);
}

// In a helper: a session whose status goes to status_file, with its temp
// directory made and named on the helper's output ("dir <path>") before
// the ready line. False without a temp directory.
bool open_session(const char *status_file)
{
    qtar__set_status_file(status_file);
    ev__init();
    cvcf__init();
    make_temp_dir();
    if (session().temp_dir.empty()) return false;
    std::printf("dir %s\n", session().temp_dir.c_str());
    std::fflush(stdout);
    kd_test::helper_ready();
    return true;
}

// The session's temp directory a helper named on its output; empty when
// it named none.
std::string session_dir(const std::string &out)
{
    const size_t at = out.find("dir ");
    return at == std::string::npos ? std::string()
                                   : out.substr(at + 4, out.find('\n', at) - at - 4);
}

KD_TEST_HELPER(cancel_session)
{
    if (!open_session(argv[0])) return 2;
    for (;;) {
        int err = 0;
        ev__wait(&err);
    }
}

TEST(ExitCancel, OnlyACancelFileEndsTheSession)
{
    kd_test::ScratchDir dir;
    std::string file = dir / "status";
    kd_test::make_catalog_installation(dir.path());
    kd_test::HelperProcess helper;
    ASSERT_TRUE(helper.start("cancel_session", {file}));
    ASSERT_TRUE(helper.wait_ready()) << helper.output();
    const std::string tmp = session_dir(helper.output());
    ASSERT_FALSE(tmp.empty()) << helper.output();
    struct stat st {
    };
    ASSERT_EQ(stat(tmp.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    kd_test::write_file(tmp + "/other", "x");
    int status = 0;
    EXPECT_FALSE(helper.wait_exit(&status, std::chrono::milliseconds(500)));
    kd_test::write_file(tmp + "/cancel", "");
    ASSERT_TRUE(helper.wait_exit(&status));
    EXPECT_TRUE(kd_test::exited_with(status, QTAR_STATUS_KILLED)) << helper.output();
    EXPECT_EQ(kd_test::read_file(file).rfind("status 13\n", 0), 0u);
    EXPECT_NE(stat(tmp.c_str(), &st), 0);
}

// A session that runs the before program argv[1] (which writes its pid to
// argv[2]) with its cancel watch set up, as a backup's entry does.
KD_TEST_HELPER(cancel_in_program)
{
    if (!open_session(argv[0])) return 2;
    qtar__run_attachment((std::string("B") + argv[1]).c_str(), "client", "/p", 0);
    return 3;
}

// Whether pid has ended (gone, or a zombie not reaped yet) within limit.
bool ended(pid_t pid, std::chrono::seconds limit)
{
    return kd_test::wait_ended(pid, limit);
}

// A cancel that comes while a before program runs ends the session at
// once; the program and the command it waits for are ended with it, even
// a program that ignores the polite request.
TEST(ExitCancel, ACancelWhileABeforeProgramRunsEndsTheProgramToo)
{
    const struct {
        const char *name, *trap;
    } cases[] = {{"waits for its command", ""}, {"ignores SIGTERM", "trap '' TERM\n"}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        kd_test::ScratchDir dir;
        kd_test::make_catalog_installation(dir.path());
        const std::string program = dir / "before", pids = dir / "pids";
        kd_test::write_file(program, std::string("#!/bin/sh\n") + c.trap +
                                         "sleep 600 &\necho $! $$ > '" + pids + ".new'\nmv '" +
                                         pids + ".new' '" + pids + "'\nwait\n");
        ASSERT_EQ(chmod(program.c_str(), 0755), 0);
        kd_test::HelperProcess helper;
        ASSERT_TRUE(helper.start("cancel_in_program", {dir / "status", program}));
        ASSERT_TRUE(helper.wait_ready()) << helper.output();
        const std::string tmp = session_dir(helper.output());
        ASSERT_FALSE(tmp.empty()) << helper.output();
        ASSERT_TRUE(kd_test::until_files_change(
            {dir.path()}, [&] { return kd_test::exists(pids); }, std::chrono::seconds(60)))
            << helper.output();
        const std::string both = kd_test::read_file(pids);
        const pid_t command = static_cast<pid_t>(std::atoi(both.c_str()));
        const pid_t shell = static_cast<pid_t>(std::atoi(both.c_str() + both.find(' ')));
        ASSERT_GT(command, 0);
        ASSERT_GT(shell, 0);

        kd_test::write_file(tmp + "/cancel", "");
        int status = 0;
        ASSERT_TRUE(helper.wait_exit(&status)) << helper.output();
        EXPECT_TRUE(kd_test::exited_with(status, QTAR_STATUS_KILLED)) << helper.output();
        EXPECT_TRUE(ended(shell, std::chrono::seconds(30)));
        EXPECT_TRUE(ended(command, std::chrono::seconds(30)));
        EXPECT_NE(helper.output().find("Stopping the program still running"), std::string::npos)
            << helper.output();
    }
}

} // namespace
} // namespace kdtar_exit_test
