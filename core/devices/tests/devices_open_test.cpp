// What the open asks of a real drive: its mode set with page format, a
// refused mode select let go only when the drive is already in that mode,
// and the unit attention a drive reports after power-on or a load.
#include "core/devices/tests/devices_fixture.h"

#include <cstring>
#include <string>
#include <vector>

namespace
{

using kd_test::Answer;
using kd_test::Bytes;
using kd_test::check_answer;
using kd_test::scripted;

std::string g_open_trace;
void capture_open_trace(const char *text)
{
    g_open_trace += text;
}

class OpenDrive : public kd_test::Devices
{
  protected:
    void SetUp() override
    {
        Devices::SetUp();
        g_open_trace.clear();
        wst__set_db_output(capture_open_trace);
    }
    void TearDown() override
    {
        wst__set_db_output(nullptr);
        Devices::TearDown();
    }
};

TEST_F(OpenDrive, ModeSelectWithPageFormat)
{
    int err = 0;
    int h = wst__open(nullptr, "scripted0", O_RDWR, &err);
    ASSERT_GE(h, 0) << std::hex << err;
    auto sel = scripted().sent_with(0x15);
    ASSERT_EQ(sel.size(), 1u);
    EXPECT_EQ(sel[0][1], 0x10);
    wst__close(h, &err);
}

TEST_F(OpenDrive, RefusedModeSelect)
{
    // The drive's current mode: buffered (header byte 2) and its block size
    // (descriptor bytes 9-11).
    auto mode = [](int buffered, int block) {
        return Bytes{11, 0, uint8_t(buffered << 4), 8, 0x8C, 0, 0, 0, 0, uint8_t(block >> 16),
                     uint8_t(block >> 8), uint8_t(block)};
    };
    struct Case {
        const char *what;
        Bytes current;
        Answer refusal;
        int code;       // of the open
        const char *named; // in the trace when it fails
    } cases[] = {
        {"invalid field in the command, mode right", mode(1, 0), check_answer(5, 0x24, 0), 0, nullptr},
        {"invalid field in the data, mode right", mode(1, 0), check_answer(5, 0x26, 0), 0, nullptr},
        {"fixed 512-byte blocks", mode(1, 512), check_answer(5, 0x24, 0), WST_ERR_ILLEGAL_REQUEST,
         "refused block size 0"},
        {"unbuffered", mode(0, 0), check_answer(5, 0x24, 0), WST_ERR_ILLEGAL_REQUEST,
         "refused buffered mode 1"},
        {"no block descriptor", Bytes{3, 0, 0x10, 0}, check_answer(5, 0x24, 0), WST_ERR_ILLEGAL_REQUEST,
         "refused block size 0"},
        {"parameter list length", mode(1, 0), check_answer(5, 0x1A, 0), WST_ERR_INCORRECT_LENGTH, nullptr},
    };
    for (const Case &c : cases) {
        kd_test::reset_scripted();
        g_open_trace.clear();
        scripted().mode_pages[0] = c.current;
        scripted().next[0x15].push_back(c.refusal);
        int err = 0;
        int h = wst__open(nullptr, "scripted0", O_RDWR, &err);
        EXPECT_EQ(err, c.code) << c.what << std::hex << " " << err;
        EXPECT_EQ(h >= 0, c.code == 0) << c.what;
        if (c.named != nullptr) {
            EXPECT_NE(g_open_trace.find(c.named), std::string::npos) << c.what << g_open_trace;
        }
        if (h >= 0) wst__close(h, &err);
    }
}

TEST_F(OpenDrive, UnitAttentionAtOpenAndAfterALoad)
{
    // Switched on (29/00) at the open's mode sense, then the medium may
    // have changed (28/00): sent again, traced once.
    scripted().next[0x1A].push_back(check_answer(6, 0x29, 0));
    scripted().next[0x1A].push_back(check_answer(6, 0x28, 0));
    int err = 0;
    int h = wst__open(nullptr, "scripted0", O_RDWR, &err);
    ASSERT_GE(h, 0) << std::hex << err;
    EXPECT_EQ(err, 0);
    EXPECT_EQ(scripted().sent_with(0x1A).size(), 3u);
    size_t first = g_open_trace.find("unit attention");
    ASSERT_NE(first, std::string::npos) << g_open_trace;
    EXPECT_EQ(g_open_trace.find("unit attention", first + 1), std::string::npos) << g_open_trace;

    // After the open an attention reaches the caller.
    wst_status s{};
    scripted().next[0x00].push_back(check_answer(6, 0x29, 0));
    EXPECT_LT(wst__exec(h, WST_OP_NOP, nullptr, 0, 0, &s), 0);
    EXPECT_EQ(s.code, WST_ERR_DEVICE_RESET);
    EXPECT_EQ(s.checks & WST_CHK_ATTENTION, WST_CHK_ATTENTION);
    // Any attention is worth sending again to a caller that asks.
    EXPECT_EQ(wst__op_retryable(WST_OP_NOP, &s, 0), WST_RETRY_NOW);

    // The first command after a load is sent again; the next is not. The
    // load itself meets the attention of a cartridge a changer put in.
    scripted().next[0x1B].push_back(check_answer(6, 0x28, 0));
    ASSERT_EQ(wst__exec(h, WST_OP_LOAD, nullptr, 0, 0, &s), 0) << std::hex << s.code;
    EXPECT_EQ(scripted().sent_with(0x1B).size(), 2u);
    scripted().clear_sent();
    scripted().next[0x00].push_back(check_answer(6, 0x28, 0));
    EXPECT_EQ(wst__exec(h, WST_OP_NOP, nullptr, 0, 0, &s), 0) << std::hex << s.code;
    EXPECT_EQ(scripted().sent_with(0x00).size(), 2u);
    scripted().next[0x00].push_back(check_answer(6, 0x28, 0));
    EXPECT_LT(wst__exec(h, WST_OP_NOP, nullptr, 0, 0, &s), 0);
    EXPECT_EQ(s.code, WST_ERR_MEDIA_CHANGE);
    wst__close(h, &err);

    // A drive that goes on reporting attentions fails the open, after a
    // bounded number of tries.
    kd_test::reset_scripted();
    for (int i = 0; i < 100; ++i)
        scripted().next[0x1A].push_back(check_answer(6, 0x29, 0));
    h = wst__open(nullptr, "scripted0", O_RDWR, &err);
    EXPECT_LT(h, 0);
    EXPECT_EQ(err, WST_ERR_DEVICE_RESET);
    EXPECT_LE(scripted().sent_with(0x1A).size(), 30u);
}

} // namespace
