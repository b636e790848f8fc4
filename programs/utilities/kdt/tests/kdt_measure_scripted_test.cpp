// The measurements on a scripted drive, whose reads return what the test
// says rather than what was written: a wrong word is counted and shown, a
// wrong block fails the peak rate's verification. The commands run in this
// process on the drive kdt would have opened.
#include "core/devices/tests/devices_fixture.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <string>

#include "programs/utilities/kdt/internal/kdt_internal.h"

namespace
{

using kd_test::Bytes;
using kd_test::scripted;

class KdtMeasureScripted : public kd_test::Devices
{
  protected:
    void SetUp() override
    {
        Devices::SetUp();
        if (HasFatalFailure()) return;
        // The drive tells the beginning of tape by READ POSITION (field
        // 14), which answers it every time it is asked.
        write_table("version 8\n" + kd_test::drive_line("canned", "", "canned", {{0, 99}}) +
                    kd_test::drive_line("scripted", "SCRIPTED", "TAPE",
                                        {{0, 5}, {9, 1}, {14, 1}, {21, 4}, {22, 2}}));
        drive = open_scripted();
        ASSERT_GE(drive, 0);
        kd::kdt::State &s = kd::kdt::state();
        s.current = s.drive.handle = drive;
        s.one_command = true;
        kd_test::Answer bop;
        bop.data = Bytes(20, 0);
        bop.data[0] = 0x80;
        scripted().next[0x34] = std::deque<kd_test::Answer>(64, bop);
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

TEST_F(KdtMeasureScripted, AWrongWordIsCountedAndShown)
{
    Bytes back(16, 0);
    const uint32_t words[] = {0, 4, 9, 12};
    std::memcpy(back.data(), words, sizeof words);
    scripted().read_data = back;
    const std::string said = run("v 16 1 16");
    EXPECT_EQ(said, "using block size 16 (10)\n"
                    "error at    8 (buf.buf +   8) data s/b        8, is        9\n"
                    "end of pass   1, 1 error\n");
    EXPECT_EQ(kd::kdt::state().error, KDT_EXIT_DEVICE);
    // What was written: the ascending words of the first pass.
    ASSERT_GE(scripted().written.size(), 16u);
    EXPECT_EQ(std::memcmp(scripted().written.data() + scripted().written.size() - 16, words, 8), 0);
}

TEST_F(KdtMeasureScripted, ABlockReadBackWrongFailsTheVerification)
{
    kd::kdt::state().pattern = 1; // bytes 0xFF; the drive reads back zeroes
    scripted().read_data = Bytes(4096, 0);
    const std::string said = run("pk 4096 8192");
    EXPECT_NE(said.find("using block size 4096 (0x1000), totlen=8192 (0x2000),\n"),
              std::string::npos)
        << said;
    EXPECT_NE(said.find("ERROR: read data failed data match verification\n"), std::string::npos)
        << said;
    EXPECT_EQ(scripted().written, Bytes(8192, 0xFF));
}

} // namespace
