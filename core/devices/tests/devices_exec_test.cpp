// The device operations on the scripted drive: the command blocks they
// send and the bookkeeping of wst__exec around them.
#include "core/devices/tests/devices_fixture.h"

#include <cstring>
#include <fcntl.h>
#include <vector>

namespace
{

using kd_test::Answer;
using kd_test::Bytes;
using kd_test::scripted;
using kd_test::sense_data;

// Runs operations through wst__exec and compares the command blocks that went out, the return
// value and the wst_status. The drive's log, product and queued answers are shared by the handles
// a test opens. A test therefore sets the product before it opens, since the probe picks the drive
// row, and clears the log before it counts blocks. An answer pushed into next serves a later
// command with that opcode.
class Exec : public kd_test::Devices
{
  protected:
    // The 24-bit signed count of a SPACE block.
    static int space_count(const Bytes &b)
    {
        int v = (b[2] << 16) | (b[3] << 8) | b[4];
        // Bit 23 is the sign: FF FF FD is 16777213, and less 16777216 it gives -3.
        return (v & 0x800000) ? v - 0x1000000 : v;
    }
};

TEST_F(Exec, SpaceCountsSplitAndChecked)
{
    int h = open_scripted();
    wst_status s{};
    // One block carries at most 0x7FFFFF forward; two of those make 0xFFFFFE, and the 2 left over
    // go in a third block.
    EXPECT_EQ(wst__exec(h, WST_OP_SR, nullptr, 0x1000000, 0, &s), 0) << std::hex << s.code;
    auto sp = scripted().sent_with(0x11);
    ASSERT_EQ(sp.size(), 3u);
    EXPECT_EQ(space_count(sp[0]), 0x7FFFFF);
    EXPECT_EQ(space_count(sp[1]), 0x7FFFFF);
    EXPECT_EQ(space_count(sp[2]), 2);
    scripted().clear_sent();
    EXPECT_EQ(wst__exec(h, WST_OP_BSFM, nullptr, 3, 0, &s), 0);
    sp = scripted().sent_with(0x11);
    ASSERT_EQ(sp.size(), 1u);
    // Code 1 in the low three bits means filemarks; the direction is only in the sign of the
    // count.
    EXPECT_EQ(sp[0][1] & 7, 1);
    EXPECT_EQ(space_count(sp[0]), -3);
    // Filemark counts are not split.
    EXPECT_LT(wst__exec(h, WST_OP_SFM, nullptr, 0x800000, 0, &s), 0);
    // 0x800000 is one above the largest positive 24-bit count and would read as a space backwards.
    EXPECT_EQ(s.code, WST_ERR_COUNT_TOO_LARGE);
}

TEST_F(Exec, RefusalsSendNothing)
{
    int h = open_scripted();
    char buf[1000] = {};
    // The refusal has to come before any transfer: buf has 1000 bytes, far fewer than the 0x100001
    // of the last row. WST_OP_LAST is refused too, so it bounds the operations and is not one of
    // them.
    struct Case {
        const char *what;
        int op;
        int count;
        int code;
    } cases[] = {
        {"operation 35", WST_OP_LAST + 1, 0, WST_ERR_UNRECOGNIZED_OP},
        {"operation -1", -1, 0, WST_ERR_UNRECOGNIZED_OP},
        {"last_op", WST_OP_LAST, 0, WST_ERR_UNRECOGNIZED_OP},
        {"readpos count 2", WST_OP_READPOS, 2, WST_ERR_BAD_POSITION},
        {"above dma_max", WST_OP_READ, 0x100001, WST_ERR_COUNT_TOO_LARGE},
    };
    for (const Case &c : cases) {
        wst_status s{};
        EXPECT_LT(wst__exec(h, c.op, buf, c.count, 0, &s), 0) << c.what;
        EXPECT_EQ(s.code, c.code) << c.what;
    }
    EXPECT_TRUE(scripted().sent.empty());
    wst_status s{};
    // WRITE_FINI succeeds on a drive without a command block, even with a count.
    EXPECT_EQ(wst__exec(h, WST_OP_WRITE_FINI, buf, 10, 0, &s), 0);
    EXPECT_TRUE(scripted().sent.empty());

    int err = 0;
    // A second handle on the same scripted drive; h stays open read-write, so the refusal below
    // follows from this handle's own flags.
    int ro = wst__open(nullptr, "scripted1", O_RDONLY, &err);
    ASSERT_GE(ro, 0);
    scripted().clear_sent();
    EXPECT_LT(wst__exec(ro, WST_OP_WRITE, buf, 10, 0, &s), 0);
    EXPECT_EQ(s.code, WST_ERR_READ_ONLY);
    EXPECT_TRUE(scripted().sent.empty());
}

TEST_F(Exec, FixedBlocksAndPositions)
{
    scripted().product = "FIXED";
    // A mode parameter list: a 4-byte header with descriptor length 8, then the block descriptor,
    // whose last three bytes 0, 2, 0 are the block length 0x200, or 512.
    scripted().mode_pages[0] = Bytes{11, 0, 0x10, 8, 0, 0, 0, 0, 0, 0, 2, 0};
    int h = open_scripted();
    wst_status s{};
    ASSERT_TRUE(wst__set_blocksize(h, 512, &s)) << std::hex << s.code;
    char buf[1024] = {};
    EXPECT_LT(wst__exec(h, WST_OP_WRITE, buf, 1000, 0, &s), 0);
    EXPECT_EQ(s.code, WST_ERR_NOT_BLOCK_MULTIPLE);
    EXPECT_TRUE(scripted().sent_with(0x0A).empty());
    EXPECT_EQ(wst__exec(h, WST_OP_WRITE, buf, 1024, 0, &s), 0);
    auto w = scripted().sent_with(0x0A);
    ASSERT_EQ(w.size(), 1u);
    // Bit 0 of byte 1 marks fixed blocks, and the length then counts blocks instead of bytes: 1024
    // / 512 = 2.
    EXPECT_EQ(w[0][1] & 1, 1);
    EXPECT_EQ(w[0][4], 2);
    EXPECT_LT(wst__exec(h, WST_OP_SR, nullptr, 1, 0, &s), 0);
    EXPECT_EQ(s.code, WST_ERR_NOT_SUPPORTED);
    // This drive has no raw read position.
    unsigned char pos[4];
    EXPECT_LT(wst__exec(h, WST_OP_READPOS, pos, 4, 0, &s), 0);
    EXPECT_EQ(s.code, WST_ERR_ILLEGAL_REQUEST);
    int size = -1;
    EXPECT_TRUE(wst__get_blocksize(h, &size, &s));
    EXPECT_EQ(size, 512);

    // A drive with raw position reports the first block location.
    int err = 0;
    scripted().product = "TAPE";
    int t = wst__open(nullptr, "scripted1", O_RDWR, &err);
    ASSERT_GE(t, 0);
    // READ POSITION's short form is 20 bytes, with the first block location in bytes 4 to 7,
    // highest byte first: block 42 here.
    Bytes raw(20, 0);
    raw[7] = 0x2A;
    scripted().next[0x34].push_back(Answer{Answer::DATA, raw, {}});
    unsigned char p8[8];
    // With this fill the zero expected at p8[4] cannot be a leftover: the call clears it, though
    // the position itself takes only four of the eight bytes.
    std::memset(p8, 0xEE, sizeof p8);
    EXPECT_EQ(wst__exec(t, WST_OP_READPOS, p8, 8, 0, &s), 0) << std::hex << s.code;
    EXPECT_EQ(p8[3], 0x2A);
    EXPECT_EQ(p8[4], 0);
    EXPECT_EQ(s.resid, 4);
    // Flag 0x04 says the position is unknown; the location bytes still hold 0x2A, so the flag
    // alone must fail the call.
    raw[0] = 0x04;
    scripted().next[0x34].push_back(Answer{Answer::DATA, raw, {}});
    EXPECT_LT(wst__exec(t, WST_OP_READPOS, p8, 8, 0, &s), 0);
    EXPECT_EQ(s.code, WST_ERR_POSITION_UNKNOWN);
}

// A type that takes the beginning of tape from READ POSITION without a
// block size hint: its state asks the position (and gives no block hint
// for position queries); refused, every state of a loaded drive failed.
TEST_F(Exec, StateTakesTheBeginningFromReadPositionWithoutABlockHint)
{
    scripted().product = "BOTPOS";
    int h = open_scripted();
    unsigned char info[WST_INFO_SIZE] = {};
    int err = 0;
    ASSERT_TRUE(wst__info(h, sizeof info, info, &err)) << std::hex << err;
    uint32_t hint = 0;
    std::memcpy(&hint, info + WST_INFO_BLOCK_HINT, 4);
    EXPECT_EQ(hint, 0u);
    scripted().clear_sent();
    // Flag 0x80 is READ POSITION's beginning-of-partition bit. The first row has it at block 0,
    // the second is at block 42 without it.
    struct Case {
        unsigned char flags, block;
        bool bot;
    } cases[] = {{0x80, 0, true}, {0x00, 0x2A, false}};
    for (const Case &c : cases) {
        Bytes raw(20, 0);
        raw[0] = c.flags;
        raw[7] = c.block;
        scripted().next[0x34].push_back(Answer{Answer::DATA, raw, {}});
        int state = 0;
        EXPECT_TRUE(wst__dev_state(h, &state, &err)) << std::hex << err;
        EXPECT_EQ((state & WST_STATE_BOT) != 0, c.bot) << int(c.block);
        EXPECT_NE(state & WST_STATE_ONLINE, 0);
    }
    // One READ POSITION a call: the state is asked of the drive each time, not remembered.
    EXPECT_EQ(scripted().sent_with(0x34).size(), 2u);
}

TEST_F(Exec, EarlyWarningEmulation)
{
    int h = open_scripted();
    int err = 0;
    wst__set_mode(h, WST_MODE_DEBUG, WST_DBG_EARLY_WARNING, &err);
    std::vector<char> buf(0x80000);
    wst_status s{};
    // Two writes of 0x80000 make 0x100000 bytes, one past 0xFFFFF. The write that crosses the
    // limit still succeeds; the warning comes with the next write, however small.
    EXPECT_EQ(wst__exec(h, WST_OP_WRITE, buf.data(), 0x80000, 0, &s), 0);
    EXPECT_EQ(wst__exec(h, WST_OP_WRITE, buf.data(), 0x80000, 0, &s), 0) << "passes 0xFFFFF";
    EXPECT_LT(wst__exec(h, WST_OP_WRITE, buf.data(), 0x10, 0, &s), 0);
    EXPECT_EQ(s.code, WST_ERR_CHECK_CONDITION);
    EXPECT_EQ(s.checks, WST_CHK_MEDIA_LIMIT);
    EXPECT_EQ(scripted().sent_with(0x0A).size(), 3u); // carried out all the same
    // A rewind starts counting again.
    EXPECT_EQ(wst__exec(h, WST_OP_REWIND, nullptr, 0, 0, &s), 0);
    EXPECT_EQ(wst__exec(h, WST_OP_WRITE, buf.data(), 0x10, 0, &s), 0);
}

TEST_F(Exec, InsertedWriteErrorAndRetries)
{
    int h = open_scripted();
    // With these arguments nine writes succeed and the tenth fails with its whole count left over.
    wst__set_inserted_write_error(h, 1, 0);
    char buf[16] = {};
    wst_status s{};
    for (int i = 0; i < 9; ++i)
        EXPECT_EQ(wst__exec(h, WST_OP_WRITE, buf, 16, 0, &s), 0) << i;
    EXPECT_LT(wst__exec(h, WST_OP_WRITE, buf, 16, 0, &s), 0);
    EXPECT_EQ(s.code, WST_ERR_UNRECOVERABLE);
    EXPECT_EQ(s.resid, 16);
    EXPECT_EQ(s.checks, WST_CHK_INCORRECT_COUNT);

    // Prevented media removal: allow it, then the command again.
    scripted().clear_sent();
    // Sense 5/53/02, medium removal prevented, is queued once, so the second UNLOAD meets the
    // drive's ordinary answer.
    scripted().next[0x1B].push_back(Answer{Answer::CHECK, {}, sense_data(5, 0x53, 0x02)});
    EXPECT_EQ(wst__exec(h, WST_OP_UNLOAD, nullptr, 0, 0, &s), 0) << std::hex << s.code;
    auto rm = scripted().sent_with(0x1E);
    ASSERT_EQ(rm.size(), 1u);
    EXPECT_EQ(rm[0][4], 0);
    EXPECT_EQ(scripted().sent_with(0x1B).size(), 2u);

    // The advice is drawn from a status made by hand: code, residual, checks. A unit becoming
    // ready needs time, while an attention is normally used up once reported, so that command can
    // go again at once.
    wst_status busy{WST_ERR_COMING_READY, 0, 0};
    EXPECT_EQ(wst__op_retryable(WST_OP_NOP, &busy, 0), WST_RETRY_LATER);
    wst_status attn{WST_ERR_CHECK_CONDITION, 0, WST_CHK_ATTENTION};
    EXPECT_EQ(wst__op_retryable(WST_OP_NOP, &attn, 0), WST_RETRY_NOW);
}

TEST_F(Exec, WriteAtBeginningOfTapeGuard)
{
    int h = open_scripted();
    int err = 0;
    wst__set_mode(h, WST_MODE_DEBUG, WST_DBG_BOT_GUARD, &err);
    ASSERT_EQ(err, 0);
    char buf[16] = {};
    wst_status s{};
    EXPECT_EQ(wst__exec(h, WST_OP_WRITE, buf, 16, 0, &s), 0) << std::hex << s.code; // away from BOT
    // Sense 0/00/04 reports the beginning of the medium; the layer must learn of it before the
    // write goes out, or the guard would come too late.
    scripted().pending_sense = sense_data(0, 0x00, 0x04); // now at BOT
    EXPECT_LT(wst__exec(h, WST_OP_WRITE, buf, 16, 0, &s), 0);
    EXPECT_EQ(s.code, WST_ERR_WRITE_AT_BOT);
    EXPECT_EQ(scripted().sent_with(0x0A).size(), 1u);
    // Once the guard is reset, a write at BOT is what the caller means.
    EXPECT_TRUE(wst__set_mode(h, WST_MODE_RESET_BOT_GUARD, 0, &err));
    // The position is reported again, so the write below passes because of the reset and not
    // because the tape seems to be elsewhere.
    scripted().pending_sense = sense_data(0, 0x00, 0x04);
    EXPECT_EQ(wst__exec(h, WST_OP_WRITE, buf, 16, 0, &s), 0) << std::hex << s.code;
    EXPECT_EQ(scripted().sent_with(0x0A).size(), 2u);
}

// A block of another length than asked is a condition of a read that
// worked, unless the reader knows its block size (WST_READ_EXACT): then the
// read failed, and its entry is pending for the drive's log as any failed
// read's. A filemark or blank tape that ends a read short is no failure.
TEST_F(Exec, AnExactReadFailsABlockOfAnotherLength)
{
    constexpr int kAsked = 4096;
    constexpr uint8_t kIli = 0x20, kFilemark = 0x80;
    // The sense's information field gives the residual, asked less actual: 1024 stands for a block
    // of 3072 bytes, -1024 for one of 5120.
    struct Case {
        const char *what;
        intptr_t parm;
        Bytes sense; // none: the block is as long as asked
        int code, resid, checks;
    } cases[] = {
        {"shorter, exact", WST_READ_EXACT, sense_data(0, 0, 0, 1024, true, kIli),
         WST_ERR_CHECK_CONDITION, 1024, WST_CHK_INCORRECT_COUNT},
        {"longer, exact", WST_READ_EXACT, sense_data(0, 0, 0, -1024, true, kIli),
         WST_ERR_CHECK_CONDITION, -1024, WST_CHK_INCORRECT_COUNT},
        {"shorter", 0, sense_data(0, 0, 0, 1024, true, kIli), 0, 1024, WST_CHK_INCORRECT_COUNT},
        {"as long, exact", WST_READ_EXACT, {}, 0, 0, 0},
        {"filemark, exact", WST_READ_EXACT, sense_data(0, 0, 1, kAsked, true, kFilemark), 0,
         kAsked, WST_CHK_INCORRECT_COUNT | WST_CHK_FILEMARK},
        {"blank tape, exact", WST_READ_EXACT, sense_data(8, 0, 5, kAsked, true), 0, kAsked,
         WST_CHK_INCORRECT_COUNT | WST_CHK_BLANK_TAPE},
    };
    int h = open_scripted();
    unsigned char e[WST_LOG_ENTRY_MAX];
    int len = 0, err = 0;
    // Entry fields are stored highest byte first; the cast to int32_t brings a residual of -1024
    // back with its sign.
    auto be32 = [&](int at) {
        return int32_t(uint32_t(e[at]) << 24 | uint32_t(e[at + 1]) << 16 |
                       uint32_t(e[at + 2]) << 8 | e[at + 3]);
    };
    std::vector<char> buf(kAsked);
    for (const Case &c : cases) {
        // Empties the log first, so that an entry found after the read belongs to this row.
        ASSERT_TRUE(wst__dump_log(h, WST_DUMP_NO_SEND, e, sizeof e, &len, &err)) << c.what;
        if (!c.sense.empty())
            scripted().next[0x08].push_back(Answer{Answer::CHECK, {}, c.sense});
        wst_status s{};
        const int rv = wst__exec(h, WST_OP_READ, buf.data(), kAsked, c.parm, &s);
        EXPECT_EQ(rv < 0, c.code != 0) << c.what;
        EXPECT_EQ(s.code, c.code) << c.what << std::hex << " " << s.code;
        EXPECT_EQ(s.resid, c.resid) << c.what;
        EXPECT_EQ(s.checks, c.checks) << c.what;
        ASSERT_TRUE(wst__dump_log(h, WST_DUMP_NO_SEND, e, sizeof e, &len, &err)) << c.what;
        if (c.code == 0) {
            EXPECT_EQ(len, 0) << c.what;
            continue;
        }
        // A 48-byte head, then 12 bytes for the command block at 48 and 32 of sense from 60: 92 at
        // least.
        ASSERT_GE(len, 48 + 12 + 32) << c.what;
        EXPECT_EQ(e[10], WST_LOG_COMMAND) << c.what;
        EXPECT_EQ(e[26], WST_OP_READ) << c.what;
        EXPECT_EQ(be32(12), c.code) << c.what;
        EXPECT_EQ(be32(16), c.resid) << c.what;
        EXPECT_EQ(be32(20), c.checks) << c.what;
        EXPECT_EQ(be32(36), kAsked) << c.what;
        EXPECT_EQ(e[WST_LOG_FLAGS_AT] & (WST_LOG_HAS_CDB | WST_LOG_HAS_SENSE),
                  WST_LOG_HAS_CDB | WST_LOG_HAS_SENSE)
            << c.what;
        EXPECT_EQ(e[48], 0x08) << c.what;           // the READ's command block
        EXPECT_EQ(e[60 + 2], c.sense[2]) << c.what; // and its sense
    }
}

TEST_F(Exec, CommandBlocks)
{
    int h = open_scripted();
    wst_status s{};
    // Transport, source and destination, each with a different value so that a swapped pair would
    // show in the block.
    int elements[3] = {0x100, 0x1001, 0x2002};
    EXPECT_EQ(wst__exec(h, WST_OP_LIB_MOVE, nullptr, 0, reinterpret_cast<intptr_t>(elements), &s), 0);
    unsigned char page[40];
    // 0x1C0 is page 0xC0 with 0x100 set, which becomes the vital product data bit in byte 1.
    EXPECT_EQ(wst__exec(h, WST_OP_INQUIRY, page, 40, 0x1C0, &s), 0);
    // The three words hold 12 bytes; opcode 0x2B belongs to a group of ten-byte commands, so only
    // 10 are sent.
    EXPECT_EQ(wst_raw_cmd(h, WST_RAW_NONE, 0x2B000000u, 0x00050000u, 0, nullptr, 0, &s), 0);
    ASSERT_EQ(scripted().sent.size(), 3u);
    EXPECT_EQ(scripted().sent[0], (Bytes{0xA5, 0, 1, 0, 0x10, 1, 0x20, 2, 0, 0, 0, 0}));
    EXPECT_EQ(scripted().sent[1], (Bytes{0x12, 1, 0xC0, 0, 40, 0}));
    EXPECT_EQ(scripted().sent[2].size(), 10u);
    // The first word is the direction, and 7 is not an accepted one; the twelve bytes after it are
    // the command block.
    int32_t bad[4] = {7, 0, 0, 0};
    EXPECT_LT(wst__exec(h, WST_OP_RAW, nullptr, 0, reinterpret_cast<intptr_t>(bad), &s), 0);
    EXPECT_EQ(s.code, WST_ERR_BAD_PARAM);
}

} // namespace
