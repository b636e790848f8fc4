// The driver test suite on the virtual tape through the real kdserviced:
// the whole sequence and the short vmtest without a warning or an error, a
// word the suite does not know, and the end-of-tape test on a 64 MiB tape
// whose drive does not report what remains (the early warning ends the
// writing).
#include "programs/utilities/kdt/tests/kdt_fixture.h"

#include <string>

namespace
{

class KdtSuite : public kd_test::Kdt
{
  protected:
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

TEST_F(KdtSuite, TheSequenceAndTheVmtestPass)
{
    start();
    const Run r = kdt({"-t", "vdrive1"}, "a 1024\nw\nt x\nrp\nt nw\nq\n");
    EXPECT_EQ(r.status, 0) << r.output;
    // Nothing ran: the tape is still after the one block.
    EXPECT_EQ(answer(r, 3), "kd_test: unrecognized arg: x\n");
    EXPECT_NE(answer(r, 4).find("0x0000:  0000 0001"), std::string::npos) << r.output;
    EXPECT_EQ(answer(r, 5), "*** testing sequential operations ***\n"
                            "*** testing a 256KB vmtest, 2 passes ***\n"
                            "using block size 262144 (40000)\n"
                            "\nend of driver test -- 0 warnings, 0 errors\n\n");
}

// The label block, the tape filled up to the early warning, 16 blocks given
// back, the filemark, then the ending label (file 2, marked P) and two
// filemarks.
TEST_F(KdtSuite, TheEndOfTapeTestWritesUpToTheWarning)
{
    start();
    const Run r = kdt({"-t", "vdrive1"}, "t eot\nrew\na 20000\nr\ndvl\nfsf\nrp\nr\nd 672 751\nq\n");
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_NE(answer(r, 1).find(", buflen=2097152 (0x200000), -9223372036854775808 "
                                "(0x8000000000000000) to eot\n"
                                "writing volume label...\n"
                                "writing...\n"
                                "writing fm...\n"
                                "writing ending label/fm/fm...\n"),
              std::string::npos)
        << r.output;
    EXPECT_NE(answer(r, 5).find("Volume ID:          VOL000136"), std::string::npos) << r.output;
    // 33 blocks of 2 MiB reach the early warning of 64 MiB: the label, 16
    // of them and the filemark stay.
    EXPECT_NE(answer(r, 7).find("0x0000:  0000 0012"), std::string::npos) << r.output;
    EXPECT_NE(answer(r, 9).find("0x02A0:  3030 3030 3030 3030  3030 3200"), std::string::npos)
        << r.output;
    EXPECT_NE(answer(r, 9).find("0x02E0:  0000 5000 3030 3030  3030 3100"), std::string::npos)
        << r.output;
}

} // namespace
