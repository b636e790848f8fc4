// Modes, compression and density, hardware encryption, tape alerts,
// counters and waits on the scripted drive.
#include "core/devices/tests/devices_fixture.h"

#include <cstring>
#include <fcntl.h>
#include <string>

namespace
{

using kd_test::Answer;
using kd_test::Bytes;
using kd_test::scripted;
using kd_test::sense_data;

// The library's output callback takes only the text and no context pointer, so capture and the
// tests share the trace through this one string.
std::string &traced()
{
    static std::string text;
    return text;
}

void capture(const char *text)
{
    traced() += text;
}

// The trace is emptied before the callback is installed, so a test sees only its own output. The
// callback is taken out before the base class is torn down.
class Modes : public kd_test::Devices
{
  protected:
    void SetUp() override
    {
        Devices::SetUp();
        traced().clear();
        wst__set_db_output(capture);
    }
    void TearDown() override
    {
        wst__set_db_output(nullptr);
        Devices::TearDown();
    }
    // A mode sense reply of a 4-byte header and an 8-byte block descriptor. The first byte counts
    // those after it, hence 11 for 12 bytes. 0x10 in byte 2 is buffered mode 1, byte 4 is the
    // density code, and the zero block length at the end means variable blocks.
    static Bytes header(int density)
    {
        return Bytes{11, 0, 0x10, 8, static_cast<uint8_t>(density), 0, 0, 0, 0, 0, 0, 0};
    }
};

TEST_F(Modes, DensityAndCompression)
{
    // Scheme 2: format B kept compressed.
    scripted().mode_pages[0] = header(0x90);
    int h = open_scripted();
    int err = 0;
    EXPECT_TRUE(wst__set_mode(h, WST_MODE_DENSITY, 1, &err)) << std::hex << err;
    auto sel = scripted().sent_with(0x15);
    ASSERT_EQ(sel.size(), 1u);
    // The parameter list length in the command block: 4 bytes of header and 8 of descriptor, with
    // no mode page after them.
    EXPECT_EQ(sel[0][4], 12);
    ASSERT_GE(scripted().last_out.size(), 12u);
    // The drive reported 0x90 and format 1 was asked for, so the density becomes 0x8C while the
    // buffered mode in byte 2 goes back as it was read.
    EXPECT_EQ(scripted().last_out[4], 0x8C);
    EXPECT_EQ(scripted().last_out[2], 0x10);

    // Scheme 1 knows no third format.
    scripted().product = "SCHEME1";
    // The kind of drive stays with the handle. s1 is opened while the product is SCHEME1 and is
    // still treated as that drive at the end of the test, when the product has become COMPRESS.
    int s1 = wst__open(nullptr, "scripted1", O_RDWR, &err);
    ASSERT_GE(s1, 0) << std::hex << err;
    EXPECT_FALSE(wst__set_mode(s1, WST_MODE_DENSITY, 2, &err));
    EXPECT_EQ(err, WST_ERR_INTERNAL);
    EXPECT_NE(traced().find("set_mode: oldden unrecognized... oldden=0x90, newden=0x2"),
              std::string::npos)
        << traced();

    // A compression page that already has DCE set sends no MODE SELECT.
    scripted().product = "COMPRESS";
    Bytes page = header(0);
    // 28 bytes in all, less this one: the 12 of the header and descriptor, then a page of 16,
    // which is its code, its length byte and the 14 bytes that length counts.
    page[0] = 27;
    page.resize(28);
    page[12] = 0x0F;
    page[13] = 14;
    page[14] = 0xC0; // DCE and DCC
    scripted().mode_pages[0x0F] = page;
    int c = wst__open(nullptr, "scripted2", O_RDWR, &err);
    ASSERT_GE(c, 0) << std::hex << err;
    // Forgets what the open sent, so the check for no MODE SELECT covers set_mode alone.
    scripted().clear_sent();
    EXPECT_TRUE(wst__set_mode(c, WST_MODE_COMPRESSION, 1, &err)) << std::hex << err;
    EXPECT_TRUE(scripted().sent_with(0x15).empty());
    unsigned char info[WST_INFO_SIZE];
    // The fill value marks bytes the call has not written: with 100 bytes asked for, index 100 is
    // the first that must keep it.
    std::memset(info, 0xEE, sizeof info);
    EXPECT_TRUE(wst__info(c, 100, info, &err)) << std::hex << err;
    EXPECT_EQ(info[WST_INFO_FLAGS1] & (WST_F1_COMPRESSION_CAPABLE | WST_F1_COMPRESSION_ON),
              WST_F1_COMPRESSION_CAPABLE | WST_F1_COMPRESSION_ON);
    EXPECT_EQ(info[100], 0xEE);       // only the size asked for
    EXPECT_TRUE(wst__set_mode(c, WST_MODE_COMPRESSION, 0, &err));
    ASSERT_EQ(scripted().sent_with(0x15).size(), 1u);
    // DCE is the top bit of the page's third byte, at offset 12 + 2 of the data sent.
    EXPECT_EQ(scripted().last_out[14] & 0x80, 0);
    // The tape drive without compression refuses it.
    EXPECT_FALSE(wst__set_mode(s1, WST_MODE_COMPRESSION, 1, &err));
    EXPECT_EQ(err, WST_ERR_NOT_SUPPORTED);
}

TEST_F(Modes, DebugFlagsAndBadModes)
{
    int h = open_scripted();
    int err = 0;
    // For the debug and report-check modes the return value is the previous setting, not success,
    // so a 0 here is no failure.
    EXPECT_EQ(wst__set_mode(h, WST_MODE_DEBUG, WST_DBG_ERRORS | WST_DBG_VERBOSE, &err), 0);
    EXPECT_EQ(wst__set_mode(h, WST_MODE_DEBUG, 0x21, &err), 2); // restore: nothing changes
    EXPECT_EQ(wst__set_mode(h, WST_MODE_DEBUG, 0, &err), 2);
    EXPECT_EQ(wst__set_mode(h, WST_MODE_REPORT_CHECK, 1, &err), 0);
    EXPECT_EQ(wst__set_mode(h, WST_MODE_REPORT_CHECK, 0, &err), 1);
    EXPECT_FALSE(wst__set_mode(h, 9, 0, &err));
    EXPECT_EQ(err, WST_ERR_BAD_PARAM);
    // This name gives a handle with no tape driver behind it, so a mode that needs one is refused
    // with its own error.
    int f = wst__open(nullptr, "-", O_RDONLY, &err);
    EXPECT_FALSE(wst__set_mode(f, WST_MODE_DENSITY, 0, &err));
    EXPECT_EQ(err, WST_ERR_NEEDS_DRIVER);
    // Default flags for handles opened later.
    EXPECT_TRUE(wst__set_mode(-1, WST_MODE_DEBUG, WST_DBG_DEFAULT | WST_DBG_CALLS, &err));
    // g never has flags set on its own handle, and the trace is emptied after the default was
    // changed, so the text found below can only come from the default acting during the open.
    traced().clear();
    int g = wst__open(nullptr, "scripted1", O_RDWR, &err);
    ASSERT_GE(g, 0);
    EXPECT_NE(traced().find("open for \"scripted1\""), std::string::npos) << traced();
}

TEST_F(Modes, Encryption)
{
    // Supported pages, then the capabilities page of three descriptors.
    Bytes pages(18, 0);
    // Each page carries its length in bytes 2 and 3, not counting the first four: 14 + 4 = 18
    // here, and 88 + 4 = 92 for the capabilities.
    pages[3] = 14;
    Bytes caps(92, 0);
    caps[1] = 0x10;
    caps[3] = 88;
    // Descriptors of 24 bytes start at 20, 44 and 68. 0x0A says that the drive both encrypts and
    // decrypts in hardware, and 32 is the key length in bytes.
    for (int d = 20; d < 92; d += 24) {
        caps[d + 4] = 0x0A;
        caps[d + 11] = 32;
    }
    caps[20 + 4] |= 0x80; // the mounted tape can be encrypted
    for (const Bytes &b : {pages, caps, caps, caps})
        scripted().next[0xA2].push_back(Answer{Answer::DATA, b, {}});
    scripted().product = "CRYPT";
    int err = 0;
    int h = wst__open(nullptr, "scripted0", O_RDWR, &err);
    ASSERT_GE(h, 0) << std::hex << err;
    auto spin = scripted().sent_with(0xA2);
    ASSERT_EQ(spin.size(), 4u);
    // The requested length is big-endian and its low half is in bytes 8 and 9. The open first asks
    // for 18 bytes of supported pages, then for the capabilities with room for one, two and three
    // descriptors: 20 + 24 = 44, then 68, then 92. That is why the same page is queued three
    // times.
    int lengths[4];
    for (int i = 0; i < 4; ++i)
        lengths[i] = (spin[static_cast<size_t>(i)][8] << 8) | spin[static_cast<size_t>(i)][9];
    EXPECT_EQ(lengths[0], 18);
    EXPECT_EQ(lengths[1], 44);
    EXPECT_EQ(lengths[2], 68);
    EXPECT_EQ(lengths[3], 92);

    // Tracing is turned on before the key is set, otherwise the search for key bytes in the trace
    // would prove nothing.
    wst__set_mode(h, WST_MODE_DEBUG, 0x0F, &err);
    EXPECT_EQ(err, 0);
    unsigned char key[WST_KEY_SIZE];
    // Consecutive values from A0 give a run that is easy to find if the key is ever dumped.
    for (int i = 0; i < WST_KEY_SIZE; ++i)
        key[i] = static_cast<unsigned char>(0xA0 + i);
    traced().clear();
    ASSERT_TRUE(wst__set_hwencryption(h, 1, key, &err)) << std::hex << err;
    const Bytes &p = scripted().last_out;
    // 20 bytes of fixed fields and a 32-byte key make 52; the page length leaves out the first
    // four, hence 48.
    ASSERT_EQ(p.size(), 52u);
    EXPECT_EQ((p[0] << 8) | p[1], 0x0010);
    EXPECT_EQ((p[2] << 8) | p[3], 48);
    EXPECT_EQ(p[4], 0x20);
    EXPECT_EQ(p[5], 0x04);
    // Mode 2 encrypts what is written, and 3 is the mixed decryption mode, in which blocks that
    // are not encrypted can still be read.
    EXPECT_EQ(p[6], 2);
    EXPECT_EQ(p[7], 3);
    EXPECT_EQ(p[8], 1);
    EXPECT_EQ((p[18] << 8) | p[19], 32);
    EXPECT_EQ(std::memcmp(p.data() + 20, key, 32), 0);
    EXPECT_EQ(traced().find("A0 A1 A2"), std::string::npos) << traced();
    // Shows that the command was traced, so the missing key bytes are not just the result of an
    // empty trace.
    EXPECT_NE(traced().find("security protocol out"), std::string::npos) << traced();

    scripted().next[0xB5].push_back(Answer{Answer::CHECK, {}, sense_data(5, 0x24, 0)});
    EXPECT_FALSE(wst__set_hwencryption(h, 0, nullptr, &err));
    EXPECT_EQ(err, WST_ERR_NO_HW_ENCRYPTION);
    // No capabilities page: not encryptable, no error.
    int tape = 1, drive = 1;
    // Both results start at 1, so the zeros must have been written by the call.
    EXPECT_TRUE(wst__tape_hwencryptable(h, &tape, &drive, &err)) << std::hex << err;
    EXPECT_EQ(tape, 0);
    EXPECT_EQ(drive, 0);
}

TEST_F(Modes, CleaningFailureByTapeAlerts)
{
    // The list of supported log pages: a length of 3, then pages 0x00, 0x02 and 0x2E.
    scripted().log_pages[0] = Bytes{0, 0, 0, 3, 0x00, 0x02, 0x2E};
    // The sense is the same each time and only the alert flags choose the code. Flag 23 alone
    // means an invalid cleaning tape, flag 22 takes precedence when both are set, and with neither
    // the general cleaning failure remains.
    struct Case {
        int flag22, flag23;
        int code;
    } cases[] = {{0, 1, WST_ERR_INVALID_CLEANING_TAPE},
                 {1, 1, WST_ERR_CLEANING_EXPIRED},
                 {0, 0, WST_ERR_CLEANING_FAILED}};
    int h = open_scripted();
    for (const Case &c : cases) {
        // Two parameters of five bytes make the page length of 10: a two-byte number, a control
        // byte, a value length of 1 and the flag itself.
        Bytes page{0x2E, 0, 0, 10, 0, 22, 0, 1, static_cast<uint8_t>(c.flag22),
                   0, 23, 0, 1, static_cast<uint8_t>(c.flag23)};
        scripted().log_pages[0x2E] = page;
        scripted().next[0x00].push_back(Answer{Answer::CHECK, {}, sense_data(2, 0x30, 0x07)});
        wst_status s{};
        EXPECT_LT(wst__exec(h, WST_OP_NOP, nullptr, 0, 0, &s), 0);
        EXPECT_EQ(s.code, c.code) << c.flag22 << c.flag23;
    }
    // Without the page in the supported list the alerts are never read.
    kd_test::reset_scripted();
    int g = open_scripted();
    scripted().next[0x00].push_back(Answer{Answer::CHECK, {}, sense_data(2, 0x30, 0x07)});
    wst_status s{};
    EXPECT_LT(wst__exec(g, WST_OP_NOP, nullptr, 0, 0, &s), 0);
    EXPECT_EQ(s.code, WST_ERR_CLEANING_FAILED);
    EXPECT_TRUE(scripted().sent_with(0x4D).empty());
}

TEST_F(Modes, CountersAndWaits)
{
    int h = open_scripted();
    wst_counters c{};
    int err = 0;
    EXPECT_FALSE(wst__get_ctrs(h, 2, &c, 0, &err));
    EXPECT_EQ(err, WST_ERR_BAD_PARAM);
    // The length of 17 covers parameters of 5, 7 and 5 bytes. Number 2 holds 7, number 5 holds the
    // three bytes 01 00 00, which are 0x10000, and number 6 holds 4. Values differ in width, so
    // each must be read by its own length byte.
    scripted().log_pages[0x03] = Bytes{0x03, 0, 0, 17, 0, 2, 0, 1, 7, 0, 5, 0, 3, 1, 0, 0, 0, 6, 0, 1, 4};
    ASSERT_TRUE(wst__get_ctrs(h, 0, &c, 1, &err)) << std::hex << err;
    EXPECT_EQ(c.rewrites, 7u);
    EXPECT_EQ(c.bytes_low, 0x10000u);
    EXPECT_EQ(c.uncorrected, 4u);
    EXPECT_EQ(c.unit, 1u);
    auto sel = scripted().sent_with(0x4C);
    ASSERT_EQ(sel.size(), 1u);
    // The last argument of get_ctrs asked for a reset, which goes out as a LOG SELECT with the
    // parameter code reset bit set.
    EXPECT_EQ(sel[0][1], 0x02);
    EXPECT_EQ(sel[0][2], 0xC0);
    // Its one parameter has a nine-byte value, more than a 64-bit integer can hold, and the whole
    // page is refused.
    scripted().log_pages[0x02] = Bytes{0x02, 0, 0, 13, 0, 2, 0, 9, 1, 2, 3, 4, 5, 6, 7, 8, 9};
    EXPECT_FALSE(wst__get_ctrs(h, 1, &c, 0, &err));
    EXPECT_EQ(err, WST_ERR_BAD_COUNTER_PAGE);

    // Off line without an error (the check condition of the test unit
    // ready is the state): one poll, no sleep, the time-out code.
    scripted().next[0x00].push_back(Answer{Answer::CHECK, {}, sense_data(2, 0x3A, 0)});
    wst_status s{};
    EXPECT_FALSE(wst__wait(h, WST_WAIT_READY, -1, 5, &s));
    EXPECT_EQ(s.code, WST_ERR_WAIT_READY);
    // A busy drive also ends the single poll, but its own code is kept instead of the time-out
    // code.
    scripted().next[0x00].push_back(Answer{Answer::BUSY, {}, {}});
    EXPECT_FALSE(wst__wait(h, WST_WAIT_READY, -1, 5, &s));
    EXPECT_EQ(s.code, WST_ERR_BUSY);
    EXPECT_TRUE(wst__wait(h, WST_WAIT_READY, 0, 5, &s)) << std::hex << s.code;
    // A ready drive whose sense says off line ends the wait with that.
    scripted().pending_sense = sense_data(2, 0x04, 0x00);
    EXPECT_FALSE(wst__wait(h, WST_WAIT_READY, 0, 5, &s));
    EXPECT_EQ(s.code, WST_ERR_OFFLINE);
}

} // namespace
