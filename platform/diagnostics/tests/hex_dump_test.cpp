/*
 * Checks the hex dump's line layout, its folding of repeated lines and its stop flag through the
 * public du__ calls. The output routine stores each line in a Sink, and the tests compare either
 * whole lines or just their offsets and fold lines. The fixture links Sink and context both ways:
 * the context passes the Sink to the routine, and the Sink points back so that the routine can set
 * the stop flag.
 */
#include "platform/diagnostics/hex_dump.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace
{

struct Sink {
    std::vector<std::string> lines;
    // A negative value means the routine never asks to stop.
    int stop_after = -1;
    du__context *ctx = nullptr;
};

void collect(void *arg, const char *line)
{
    auto *s = static_cast<Sink *>(arg);
    s->lines.emplace_back(line);
    if (s->stop_after >= 0 && static_cast<int>(s->lines.size()) >= s->stop_after) s->ctx->stop = 1;
}

std::string prefix(const std::string &line)
{
    // Without a colon, find returns npos and adding 1 wraps to 0, so the result is empty. That is
    // why prefixes() passes fold lines through whole.
    return line.substr(0, line.find(':') + 1);
}

class HexDump : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        EXPECT_EQ(du__init(), 10000);
        du__init_dump(collect, &sink, 0, &ctx);
        sink.ctx = &ctx;
    }
    void TearDown() override { du__term(); }
    std::vector<std::string> prefixes()
    {
        std::vector<std::string> out;
        // rfind with position 0 matches only at the start of the line.
        for (const auto &l : sink.lines)
            out.push_back(l.rfind("       --", 0) == 0 ? l : prefix(l));
        return out;
    }
    Sink sink;
    du__context ctx;
};

TEST_F(HexDump, LineLayout)
{
    // Seventeen bytes give one full line and one of a single byte. The values around the printable
    // range, such as 0x7f and 0x80, must show as dots.
    const unsigned char data[] = {'A', 'B', 0, 0x7f, 'z', ' ', '~',  0x80, 1,
                                  2,   3,   4, 5,    6,   7,   0xff, 'x'};
    ASSERT_EQ(du__dump(&ctx, data, sizeof(data)), 1);
    ASSERT_EQ(du__finish_dump(&ctx), 1);
    ASSERT_EQ(sink.lines.size(), 2u);
    EXPECT_EQ(sink.lines[0],
              "0000:  41 42 00 7F 7A 20 7E 80   01 02 03 04 05 06 07 FF   AB..z ~......... \n");
    // The lone byte takes 3 of the 50 hex columns, hence 47 blanks, and 1 of the 17 character
    // columns, hence 16.
    EXPECT_EQ(sink.lines[1],
              "0010:  78 " + std::string(47, ' ') + "  x" + std::string(16, ' ') + "\n");
}

TEST_F(HexDump, FortyZerosShowThreeLines)
{
    // Forty bytes make lines of 16, 16 and 8. The second is held back as a repeat, then shown in
    // full when the shorter third differs, so finishing adds nothing.
    const std::vector<unsigned char> zeros(40, 0);
    ASSERT_EQ(du__dump(&ctx, zeros.data(), 40), 1);
    EXPECT_EQ(prefixes(), (std::vector<std::string>{"0000:", "0010:", "0020:"}));
    ASSERT_EQ(du__finish_dump(&ctx), 1);
    EXPECT_EQ(sink.lines.size(), 3u);
}

TEST_F(HexDump, RepeatsFoldIntoCopiesLine)
{
    // Three equal lines leave two held back; the differing line at 0x30 releases them as one fold
    // line.
    std::vector<unsigned char> data(48, 'q');
    data.push_back('r');
    ASSERT_EQ(du__dump(&ctx, data.data(), static_cast<int>(data.size())), 1);
    ASSERT_EQ(du__finish_dump(&ctx), 1);
    EXPECT_EQ(prefixes(),
              (std::vector<std::string>{
                  "0000:", "       -- 2 more copies of the previous line --\n", "0030:"}));
}

TEST_F(HexDump, FinishShowsHeldBackRepeats)
{
    struct Case {
        int bytes;
        std::vector<std::string> expected;
    };
    // These sizes make 2, 3 and 5 equal lines, so 1, 2 and 4 are held back. Finishing shows the
    // last one itself and counts the others: 0, 1 and 3.
    const Case cases[] = {
        {32, {"0000:", "0010:"}},
        {48, {"0000:", "       -- 1 more copy of the previous line --\n", "0020:"}},
        {80, {"0000:", "       -- 3 more copies of the previous line --\n", "0040:"}},
    };
    for (const Case &c : cases) {
        sink.lines.clear();
        du__init_dump(collect, &sink, 0, &ctx);
        std::vector<unsigned char> data(static_cast<size_t>(c.bytes), 0x55);
        ASSERT_EQ(du__dump(&ctx, data.data(), c.bytes), 1);
        ASSERT_EQ(du__finish_dump(&ctx), 1);
        EXPECT_EQ(prefixes(), c.expected) << c.bytes;
    }
}

TEST_F(HexDump, EachCallStartsALineAndFoldsAcrossCalls)
{
    du__init_dump(collect, &sink, 0x1000, &ctx);
    // Each 4-byte call makes its own line, at 0x1000, 0x1004 and 0x1008, and the repeats are still
    // recognised from one call to the next.
    std::vector<unsigned char> a(4, 1);
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(du__dump(&ctx, a.data(), 4), 1);
    ASSERT_EQ(du__finish_dump(&ctx), 1);
    EXPECT_EQ(prefixes(),
              (std::vector<std::string>{"1000:", "       -- 1 more copy of the previous line --\n",
                                        "1008:"}));
    EXPECT_EQ(du__dump(&ctx, a.data(), 0), 1);
}

TEST_F(HexDump, StopFlagEndsTheDump)
{
    std::vector<unsigned char> data(64);
    // Distinct bytes keep the four lines from folding, so the routine is called for each line
    // until it sets the flag on the second.
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<unsigned char>(i);
    sink.stop_after = 2;
    EXPECT_EQ(du__dump(&ctx, data.data(), 64), 0);
    EXPECT_EQ(sink.lines.size(), 2u);
    EXPECT_EQ(du__finish_dump(&ctx), 0);
}

} // namespace
