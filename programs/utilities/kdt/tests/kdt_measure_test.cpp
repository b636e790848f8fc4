// The measurements on the virtual tape through the real kdserviced: the
// patterned write and read-back test, the peak rate, the query frequency
// and the stopwatch calibration. The drive reports its remaining capacity
// (in KiB, from its sense data) so the lengths can be cut to the tape.
#include "programs/utilities/kdt/tests/kdt_fixture.h"

#include <regex>
#include <string>

namespace
{

class KdtMeasure : public kd_test::Kdt
{
  protected:
    void SetUp() override
    {
        Kdt::SetUp();
        if (HasFatalFailure()) return;
        write_drive_type({{1, 32}, {25, 23}, {26, 3}, {27, 32}});
    }
    // The text after the n-th prompt up to the next one.
    static std::string answer(const Run &r, int n)
    {
        size_t at = 0;
        for (int i = 0; i < n; ++i) {
            at = r.output.find("kdt> ", at);
            if (at == std::string::npos) return "<no prompt " + std::to_string(n) + ">";
            at += 5;
        }
        return r.output.substr(at, r.output.find("kdt> ", at) - at);
    }
};

// Two passes of 65,536 bytes in blocks of 16,384, the second with
// descending words (what the tape holds after it); a length of 0 moves
// nothing; the words are checked.
TEST_F(KdtMeasure, VmtestWritesAndChecksWordsInPasses)
{
    start();
    const Run r = kdt({"-t", "vdrive1"}, "v 65536 2 16384\na 16384\nr\nd 0 15\nv 0\nr\n"
                                         "v\nv x\nv 1 1 x\nv 3000000 1 16384\nq\n");
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(answer(r, 1), "using block size 16384 (4000)\n"
                            "end of pass   1, 0 errors\n"
                            "end of pass   2, 0 errors\n");
    EXPECT_NE(answer(r, 4).find("0x0000:  0000 0000 FCFF FFFF  F8FF FFFF F4FF FFFF"),
              std::string::npos)
        << r.output;
    EXPECT_EQ(answer(r, 5), "using block size 0 (0)\nend of pass   1, 0 errors\n");
    // The 16,384-byte block of the second pass is still there.
    EXPECT_EQ(answer(r, 6), "");
    EXPECT_EQ(answer(r, 7), "length required\n");
    EXPECT_EQ(answer(r, 8), "bad length\n");
    EXPECT_EQ(answer(r, 9), "bad block length\n");
    EXPECT_EQ(answer(r, 10), "using block size 16384 (4000)\nend of pass   1, 0 errors\n");
}

// Blocks of the length asked for or of the largest transfer, cut to the
// total; a flush writes no filemark (the tape ends after the data).
TEST_F(KdtMeasure, PeakRateWritesAndReadsTheTotal)
{
    start();
    const Run r = kdt({"-t", "vdrive1"}, "pk 65536\neom\nrp\npk\npk 0 0 flush\neom\nrp\npk x\nq\n");
    EXPECT_EQ(r.status, 0) << r.output;
    const std::regex rates("using block size 65536 \\(0x10000\\), totlen=1048576 \\(0x100000\\),\n"
                           "write: [^\n]*\\(([0-9.]+)[KMG]?B/S\\)\n"
                           "read:  [^\n]*\\(([0-9.]+)[KMG]?B/S\\)\n");
    EXPECT_TRUE(std::regex_match(answer(r, 1), rates)) << answer(r, 1);
    EXPECT_NE(answer(r, 3).find("0x0000:  0000 0010"), std::string::npos) << r.output;
    EXPECT_EQ(
        answer(r, 4).rfind("blklen set to max_xfer = 2097152 (0x200000)\n"
                           "blklen 2097152 > totlen 1048576; reduced to totlen\n"
                           "using block size 1048576 (0x100000), totlen=1048576 (0x100000),\n",
                           0),
        0u)
        << r.output;
    EXPECT_EQ(answer(r, 5).find("ERROR"), std::string::npos) << r.output;
    EXPECT_NE(answer(r, 7).find("0x0000:  0000 0001"), std::string::npos) << r.output;
    EXPECT_EQ(answer(r, 8), "bad block length\n");
}

// One line per query interval, doubling up to the length; the calibration
// sleeps a second, then counts clock reads for one.
TEST_F(KdtMeasure, QueryFrequencyAndCalibration)
{
    start();
    const Run r = kdt({"-t", "vdrive1"}, "qf 0 2097152\ncal\nq\n");
    EXPECT_EQ(r.status, 0) << r.output;
    const std::string line = "[0-9.]+(usec|msec|sec) \\([0-9.]+(B|KB|MB)/S\\) *"
                             "  restore delay = [0-9.]+(usec|msec|sec)\n";
    const std::regex lines("blklen set to max_xfer = 2097152 \\(0x200000\\)\n"
                           "using block size 2097152 \\(200000\\)\n"
                           "using len=2097152 \\(0x200000\\), block size 2097152 \\(0x200000\\)\n"
                           "qf    1024: " +
                           line + "qf    2048: " + line);
    EXPECT_TRUE(std::regex_match(answer(r, 1), lines)) << answer(r, 1);
    const std::regex cal("sleeping for 1 second...\n[^\n]*\nexecuting for 1 second...\n[^\n]*\n"
                         "\\(loop count was [1-9][0-9]*\\)\n");
    EXPECT_TRUE(std::regex_match(answer(r, 2), cal)) << answer(r, 2);
}

class KdtMeasureSmallTape : public KdtMeasure
{
  protected:
    void SetUp() override
    {
        drive_tape_megabytes = 1;
        KdtMeasure::SetUp();
    }
};

// Less than 1 MiB left: the length is cut to what is left and no pass runs
// (the drive counts what is left in units of 32 KiB).
TEST_F(KdtMeasureSmallTape, QueryFrequencyStopsBeforeAPass)
{
    start();
    const Run r = kdt({"-t", "vdrive1"}, "a 4096\nw\nqf\nq\n");
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(answer(r, 3), "blklen set to max_xfer = 2097152 (0x200000)\n"
                            "totlen is greater than remtape; reduced to 1015808 (0xF8000)\n"
                            "blklen 2097152 > totlen 1015808; reduced to totlen\n"
                            "using block size 1015808 (F8000)\n"
                            "using len=1015808 (0xF8000), block size 1015808 (0xF8000)\n");
}

} // namespace
