// The driver test suite on a scripted drive, for what the virtual tape
// never does: reads that report no residual where a short block should,
// and a drive without READ POSITION. The suite runs in this process on
// the drive kdt would have opened.
#include "core/devices/tests/devices_fixture.h"

#include <cstdio>
#include <deque>
#include <string>

#include "programs/utilities/kdt/internal/kdt_internal.h"

namespace
{

using kd_test::Answer;
using kd_test::Bytes;
using kd_test::scripted;

class KdtSuiteScripted : public kd_test::Devices
{
  protected:
    void SetUp() override
    {
        Devices::SetUp();
        if (HasFatalFailure()) return;
        // The drive tells the beginning of tape by READ POSITION (field 14).
        write_table("version 8\n" + kd_test::drive_line("canned", "", "canned", {{0, 99}}) +
                    kd_test::drive_line("scripted", "SCRIPTED", "TAPE",
                                        {{0, 5}, {9, 1}, {14, 1}, {21, 4}, {22, 2}}));
        drive = open_scripted();
        ASSERT_GE(drive, 0);
        kd::kdt::State &s = kd::kdt::state();
        s.current = s.drive.handle = drive;
        s.one_command = true;
    }
    // The READ POSITION answers: the first as given, then the beginning
    // of tape every time, so the rewinds' waits end at once.
    static void positions(const Answer &first)
    {
        Answer bop;
        bop.data = Bytes(20, 0);
        bop.data[0] = 0x80;
        scripted().next[0x34] = std::deque<Answer>(256, bop);
        scripted().next[0x34].front() = first;
    }
    void TearDown() override
    {
        kd::kdt::State &s = kd::kdt::state();
        s.current = -1;
        s.drive = kd::kdt::Device{};
        s.one_command = false;
        int err = 0;
        if (drive >= 0) wst__close(drive, &err);
        Devices::TearDown();
    }
    static std::string run(const std::string &line)
    {
        testing::internal::CaptureStdout();
        kd::kdt::command_loop(line);
        std::fflush(stdout);
        return testing::internal::GetCapturedStdout();
    }
    int drive = -1;
};

TEST_F(KdtSuiteScripted, AWrongResidualAndNoPositions)
{
    // The suite's first READ POSITION is refused: the drive cannot tell
    // positions, and no step reads one or locates.
    positions(kd_test::check_answer(5, 0x20, 0));
    const std::string said = run("t");
    EXPECT_NE(said.find("test 7: (error) incorrect residual count reported...\n"
                        "   expected resid = -512, actual resid = 0\n"),
              std::string::npos)
        << said;
    for (const char *step : {"test 8:", "test 12:", "test 20:"})
        EXPECT_EQ(said.find(step), std::string::npos) << step << "\n" << said;
    EXPECT_TRUE(scripted().sent_with(0x2B).empty());
    EXPECT_NE(said.find("\nend of driver test -- 0 warnings, "), std::string::npos) << said;
    EXPECT_EQ(kd::kdt::state().error, KDT_EXIT_DEVICE);
}

// A drive that tells positions is sent back to the one read at step 12.
TEST_F(KdtSuiteScripted, PositionsAreReadAndLocated)
{
    Answer bop;
    bop.data = Bytes(20, 0);
    bop.data[0] = 0x80;
    positions(bop);
    run("t");
    EXPECT_EQ(scripted().sent_with(0x2B).size(), 1u);
}

// The on-line test: a line per change of the drive's sense or of the
// wait's answer, "..." once while they repeat.
TEST_F(KdtSuiteScripted, OnLineTestShowsTheSenseChanges)
{
    Answer bop;
    bop.data = Bytes(20, 0);
    bop.data[0] = 0x80;
    positions(bop);
    const Answer gone = kd_test::check_answer(2, 0x3A, 0);
    const Answer coming = kd_test::check_answer(2, 0x04, 0x01);
    scripted().next[0x00] = {Answer{}, gone, coming, coming, coming};
    EXPECT_EQ(
        run("t onl"),
        "spacing...\n"
        "rewinding...\n"
        "sk=0x0, asc=0x00, ascq=0x00, wait said: ok\n"
        "unloading...\n"
        "sk=0x2, asc=0x3a, ascq=0x00, wait said: ok\n"
        "Please load the tape\n"
        "sk=0x2, asc=0x04, ascq=0x01, wait said: timed out waiting for bot (KD device driver)\n"
        "...\n"
        "sk=0x0, asc=0x00, ascq=0x00, wait said: ok\n");
    EXPECT_EQ(kd::kdt::state().error, 0);
}

} // namespace
