// Sense decoding and the texts of statuses, sense data and command blocks.
#include "core/devices/tests/devices_fixture.h"

#include <cstring>
#include <fcntl.h>

namespace
{

using kd_test::Answer;
using kd_test::Bytes;
using kd_test::scripted;
using kd_test::sense_data;

// Tests queue one check condition through check and look at the status the library makes of it.
// The sense bytes are thus decoded on the same path as for a real command.
class Sense : public kd_test::Devices
{
  protected:
    // The status of a TEST UNIT READY answered with a check condition.
    wst_status check(int h, const Bytes &sense, int op = WST_OP_NOP, void *buf = nullptr,
                     int count = 0)
    {
        // The answer is queued under the opcode the operation will send: 0x00, 0x08 for a read,
        // and 0x11, the SPACE command, for anything else. An operation that sends another opcode
        // would never meet it.
        scripted().next[op == WST_OP_NOP ? 0x00 : op == WST_OP_READ ? 0x08 : 0x11].push_back(
            Answer{Answer::CHECK, {}, sense});
        wst_status s{};
        wst__exec(h, op, buf, count, 0, &s);
        return s;
    }
};

TEST_F(Sense, MapAndDriveRules)
{
    int h = open_scripted();
    // A code of 0 with a bit in checks is a condition to report, not an error, as for the blank
    // tape. Pairs with the same key and asc show that ascq counts: 04/02 is off line while 04/03
    // is a hardware error.
    struct Case {
        int key, asc, ascq;
        int code, checks;
    } cases[] = {
        {6, 0x28, 0x01, 0, WST_CHK_ATTENTION},
        {2, 0x04, 0x02, WST_ERR_OFFLINE, 0}, // initializing command required
        {2, 0x04, 0x03, WST_ERR_HARDWARE, 0},
        {3, 0x30, 0xFF, WST_ERR_COMPRESSED_UNREADABLE, 0},
        {3, 0x30, 0x05, WST_ERR_UNRECOVERABLE, 0},
        {1, 0x00, 0x17, 0, 0}, // cleaning wanted, recovered
        {8, 0x00, 0x05, 0, WST_CHK_BLANK_TAPE},
        {7, 0x74, 0x03, WST_ERR_WRONG_KEY, 0},
    };
    for (const Case &c : cases) {
        wst_status s = check(h, sense_data(c.key, c.asc, c.ascq));
        EXPECT_EQ(s.code, c.code) << c.key << " " << std::hex << c.asc << "/" << c.ascq;
        EXPECT_EQ(s.checks, c.checks) << c.key << " " << std::hex << c.asc << "/" << c.ascq;
    }
    int err = 0;
    Bytes got(64);
    int len = 0;
    EXPECT_TRUE(wst__get_sense(h, got.data(), 64, &len, &err));
    EXPECT_GE(len, 18);
    // The low four bits of byte 2 are the sense key, here 7 from the last case in the table; a
    // case added after it changes this number.
    EXPECT_EQ(got[2] & 0x0F, 7);
    // An unknown check condition on a no-op is sent again.
    scripted().clear_sent();
    wst_status again = check(h, sense_data(0x0E, 0x1D, 0));
    EXPECT_EQ(again.code, 0);
    // Only one check condition was queued, so the second try succeeds and the status comes back
    // clean.
    EXPECT_EQ(scripted().sent_with(0x00).size(), 2u);
}

TEST_F(Sense, ResidualsFromTheInformationField)
{
    scripted().product = "FIXED";
    int h = open_scripted();
    wst_status s{};
    // The last three bytes are the block length, 00 02 00 or 512, matching the size set next.
    scripted().mode_pages[0] = Bytes{11, 0, 0x10, 8, 0, 0, 0, 0, 0, 0, 2, 0};
    ASSERT_TRUE(wst__set_blocksize(h, 512, &s));
    std::vector<char> buf(2048);
    // A filemark is no error: the count not read and the mark are.
    s = check(h, sense_data(0, 0, 1, 3, true, 0x80), WST_OP_READ, buf.data(), 2048);
    EXPECT_EQ(s.code, 0);
    // The information field says 3 blocks were not read. 3 * 512 = 1536 bytes of the 2048 asked
    // for, so one block did arrive.
    EXPECT_EQ(s.resid, 1536);
    EXPECT_EQ(s.checks, WST_CHK_INCORRECT_COUNT | WST_CHK_FILEMARK);

    int err = 0;
    int t = wst__open(nullptr, "scripted1", O_RDWR, &err);
    ASSERT_GE(t, 0) << std::hex << err;
    s = check(t, sense_data(0, 0, 1, -2, true, 0x80), WST_OP_SR);
    // The field held -2. The residual is given without its sign, and for spacing it counts
    // records, so no block size is multiplied in.
    EXPECT_EQ(s.resid, 2);
}

TEST_F(Sense, MutatedSenseNeverCrashes)
{
    int h = open_scripted();
    // A fixed seed makes each run try the same 300 inputs, so a crash can be repeated.
    uint32_t seed = 12345;
    for (int i = 0; i < 300; ++i) {
        Bytes s(32);
        for (uint8_t &b : s) {
            seed = seed * 1103515245u + 12345u;
            // The low bits of such a generator repeat after short cycles, so the byte is taken
            // from higher up.
            b = static_cast<uint8_t>(seed >> 16);
        }
        char buf[64];
        wst_status st = check(h, s, WST_OP_READ, buf, sizeof buf); // a no-op would be retried
        (void)st;
        char text[2048];
        s.resize(128); // room for any additional length
        wst__format_sense(h, nullptr, s.data(), text, 4, sizeof text);
    }
}

TEST_F(Sense, Texts)
{
    // 0x05 is bits 0 and 2, named in ascending order.
    EXPECT_STREQ(wst__get_checks(0x05), "[attention, filemark_detected]");
    EXPECT_STREQ(wst__get_checks(0), "[]");
    EXPECT_STREQ(wst__get_checks(0x100), "[bit08??]");
    const unsigned char space[] = {0x11, 0x01, 0x00, 0x00, 0x02, 0x00};
    EXPECT_STREQ(wst__get_cdb(space), "11 01 00 00 02 00 space, cnt=2 fms");
    // The count is a signed 24-bit number in bytes 2 to 4: FFFFFE is 2 below 1000000 hex, so -2,
    // which spaces backwards. The low bits of byte 1 choose blocks (0) or filemarks (1).
    const unsigned char back[] = {0x11, 0x00, 0xFF, 0xFF, 0xFE, 0x00};
    EXPECT_STREQ(wst__get_cdb(back), "11 00 FF FF FE 00 space, cnt=-2 blks");
    // Bit 0 of byte 4 would mean load; clear, it means unload. Bit 0 of byte 1 asks for an
    // immediate return.
    const unsigned char unload[] = {0x1B, 0x01, 0x00, 0x00, 0x00, 0x00};
    EXPECT_STREQ(wst__get_cdb(unload), "1B 01 00 00 00 00  unload imm");
    const unsigned char odd[] = {0xC9, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_STREQ(wst__get_cdb(odd), "C9 00 00 00 00 00 00 00 00 00  [unknown opcode]");
    EXPECT_STREQ(wst__get_op(11), "b (sr)");
    EXPECT_STREQ(wst__get_op(40), "0x28 (?)");
    wst_status s{WST_ERR_BUSY, 3, 0x04};
    EXPECT_STREQ(wst__get_status(&s, 2),
                 "code=device is busy,\n  resid=3 (0x3), checks=0x4 [filemark_detected]");
    EXPECT_EQ(wst__cvt_status(WST_UERR_DATA_OVERRUN), WST_ERR_DMA_OVERRUN);
    EXPECT_EQ(wst__cvt_status(WST_UERR_BUS_RESET), WST_ERR_DEVICE_RESET);
    // A code with no translation is passed through unchanged.
    EXPECT_EQ(wst__cvt_status(0x1234), 0x1234);
}

} // namespace
