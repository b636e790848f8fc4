// The tape primitives and the label read on a virtual tape through the
// device layer: labels are found at the beginning and in the middle of the
// tape, every other first block gets its own answer, and the tape is always
// put back where it was.
#include "core/media/tests/device_manager_fixture.h"

#include <cstdlib>
#include <random>

namespace
{

using kd_test::Bytes;
using kd_test::VolumeLabel;

class TapeIo : public kd_test::DeviceManager
{
  protected:
    void SetUp() override
    {
        DeviceManager::SetUp();
        make_tape("T1", 64);
        open_drive();
    }

    struct Read {
        bool ok;
        int err, valid, lost, size;
        Bytes body;
    };
    // The size works in both directions: it carries the caller's hint into the call and the size
    // of the block found out of it.
    Read read_label(int hint = 0)
    {
        Read r{false, 0, 0, 0, hint, Bytes(QVL_LABEL_SIZE, 0)};
        r.ok = qdv__read_label(handle, r.body.data(), &r.valid, &r.lost, &r.size, &r.err);
        return r;
    }
    // Writes blocks from BOT and rewinds.
    void tape(const std::vector<Bytes> &blocks, int marks_after = 1)
    {
        ASSERT_EQ(rewind(), 0);
        for (const Bytes &b : blocks) {
            ASSERT_EQ(b.empty() ? filemark() : write_block(b), 0);
        }
        if (marks_after > 0) {
            ASSERT_EQ(filemark(marks_after), 0);
        }
        ASSERT_EQ(rewind(), 0);
    }
};

// The formats are given as plain numbers, which ties each number to its word. Setting the code
// returns 0 for each row although the code is stored, and kdtar gets the unknown code just as 0
// and 9 do.
TEST_F(TapeIo, FormatWordsAndUnusableCodes)
{
    struct Case {
        int lformat;
        const char *word;
        int code;
    } cases[] = {
        {0, "dummy", QDV_ERR_UNUSABLE_UNKNOWN},      {1, "blank", QDV_ERR_UNUSABLE_BLANK},
        {2, "tar", QDV_ERR_UNUSABLE_TAR},            {3, "kdtar", QDV_ERR_UNUSABLE_UNKNOWN},
        {4, "unreadable", QDV_ERR_UNUSABLE_UNREADABLE}, {5, "incompatible", QDV_ERR_UNUSABLE_INCOMPATIBLE},
        {6, "foreign", QDV_ERR_UNUSABLE_FOREIGN},    {7, "unlabeled", QDV_ERR_UNUSABLE_UNLABELED},
        {9, "UNKNOWN(9)", QDV_ERR_UNUSABLE_UNKNOWN}, {INT32_MIN, "UNKNOWN(-2147483648)", QDV_ERR_UNUSABLE_UNKNOWN},
    };
    for (const Case &c : cases) {
        // The longest text here is UNKNOWN(-2147483648) with 20 characters, so the buffer needs
        // room for at least 21 bytes.
        char buf[QDV_LFMT_TEXT_MAX];
        EXPECT_STREQ(qdv__lfmt_to_text(c.lformat, buf), c.word);
        int code = 0;
        EXPECT_EQ(qdv__set_unusable_code(c.lformat, &code), 0);
        EXPECT_EQ(code, c.code) << c.lformat;
    }
    EXPECT_STREQ(er__text_from_code(QDV_ERR_NO_MEMORY), "failed to allocate memory");
    EXPECT_STREQ(er__text_from_code(QDV_ERR_VALID_BACKUPS), "volume contains valid backups");
}

// The position is noted before each read away from BOT and compared after it, for a read that
// finds a label as well as for one that fails.
TEST_F(TapeIo, LabelsAreReadAtBotAndMidTapeAndTheTapeStaysPut)
{
    VolumeLabel first = label("VOL001", 1), second = label("VOL001", 2);
    tape({label_block(first), Bytes(65536, 7), {}, label_block(second, 2048), Bytes(4096, 9)});
    Read r = read_label();
    ASSERT_TRUE(r.ok) << std::hex << r.err;
    EXPECT_EQ(r.valid, 1);
    EXPECT_EQ(r.size, 32768);
    EXPECT_EQ(r.body, first.bytes);
    EXPECT_TRUE(at_bot());

    // Skips forward over the one filemark, which leaves the tape right before the second label.
    ASSERT_EQ(op(WST_OP_SFM, 1), 0);
    std::vector<unsigned char> here = position();
    r = read_label();
    ASSERT_TRUE(r.ok) << std::hex << r.err;
    EXPECT_EQ(r.size, 2048);
    EXPECT_EQ(r.body, second.bytes);
    EXPECT_EQ(position(), here);

    // The data block after it is no label; the tape still stays put.
    ASSERT_EQ(op(WST_OP_SR, 1), 0);
    // The tape was moved on purpose, past the second label, so the expected position has to be
    // taken again.
    here = position();
    r = read_label();
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.err, QDV_ERR_NOT_TAR_HEADER);
    EXPECT_EQ(position(), here);
}

TEST_F(TapeIo, WhatComesFirstDecidesTheAnswer)
{
    Bytes bad_sum = label_block(label("V"));
    // Changes one bit of the first header byte while the stored checksum stays. The name is now
    // wrong as well, but the answer is that this is no tar header, so the checksum is judged
    // before the name.
    bad_sum[0] ^= 1;
    // The tar header takes 512 bytes and the label 1492, together 2004. A block of 1536 is a whole
    // number of 512-byte records and yet too short, while the 3000 bytes used below are long
    // enough but no such multiple.
    Bytes short_block = label_block(label("V"), 1536);
    struct Case {
        const char *what;
        std::vector<Bytes> blocks;
        int marks;
        int err;
    } cases[] = {
        {"blank tape", {}, 0, QDV_ERR_BLANK},
        {"filemark first", {}, 1, QDV_ERR_FILEMARK},
        {"another tar header", {label_block(label("V"), 32768, "###LABEX")}, 1,
         QDV_ERR_INVALID_LABEL},
        {"no tar header", {Bytes(32768, 'x')}, 1, QDV_ERR_NOT_TAR_HEADER},
        {"bad checksum", {bad_sum}, 1, QDV_ERR_NOT_TAR_HEADER},
        {"block shorter than a label", {short_block}, 1, QDV_ERR_NOT_TAR_HEADER},
        {"block not a record multiple", {Bytes(label_block(label("V"), 3000))}, 1,
         QDV_ERR_NOT_TAR_HEADER},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(rewind(), 0);
        // Erasing from BOT removes the blocks of the row before. Without it a row that writes
        // nothing would not find a blank tape.
        ASSERT_EQ(op(WST_OP_ERASE, 1), 0);
        tape(c.blocks, c.marks);
        Read r = read_label();
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.err, c.err) << std::hex << r.err;
        EXPECT_EQ(r.valid, 0);
        EXPECT_EQ(r.lost, 0);
        EXPECT_TRUE(at_bot());
    }
}

// The factor counts units of 512 bytes, so 128 allows 65536 and 256 allows 131072, which is
// exactly the block on this tape.
TEST_F(TapeIo, BlockSizesFollowTheMediaPolicy)
{
    // Factor 128: a caller's 128 KiB is refused before the tape moves.
    tape({label_block(label("BIG"), 131072)});
    Read r = read_label(131072);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.err, QDV_ERR_BLOCK_TOO_BIG);
    EXPECT_TRUE(at_bot());
    // Without a hint the tape has to be read to find out. The answer is the same, but the real
    // size is now reported and the tape has been put back.
    r = read_label();
    EXPECT_EQ(r.err, QDV_ERR_BLOCK_TOO_BIG);
    EXPECT_EQ(r.size, 131072);
    EXPECT_TRUE(at_bot());

    // Factor 256 takes it: 64 KiB asked first, the rest reported beyond.
    media_policy("max blocking factor: 256\n");
    r = read_label();
    ASSERT_TRUE(r.ok) << std::hex << r.err;
    EXPECT_EQ(r.size, 131072);
    EXPECT_EQ(r.body, label("BIG").bytes);
    EXPECT_TRUE(at_bot());
}

// The header comes from another tar implementation, so the reader's checksum and field rules are
// tested against something other than the fixture's own label_block.
TEST_F(TapeIo, AHeaderWrittenByPythonTarfilePasses)
{
    // The script uses only single quotes because the command wraps it in double quotes for the
    // shell.
    const std::string py = "import sys, tarfile\n"
                           "i = tarfile.TarInfo('###LABEL'); i.size = 1492; i.type = b'A'\n"
                           "sys.stdout.buffer.write(i.tobuf(tarfile.USTAR_FORMAT))\n";
    std::string cmd = "python3 -c \"" + py + "\"";
    FILE *p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    Bytes header(512, 0);
    size_t n = std::fread(header.data(), 1, header.size(), p);
    int status = pclose(p);
    if (n != 512 || status != 0) GTEST_SKIP() << "python3 with tarfile is not available";
    VolumeLabel l = label("PYVOL");
    Bytes block = header;
    // The label follows the 512-byte header directly, and the block is then filled with zeros to
    // 10240 bytes, which is 20 records.
    block.insert(block.end(), l.bytes.begin(), l.bytes.end());
    block.resize(10240, 0);
    tape({block});
    Read r = read_label();
    ASSERT_TRUE(r.ok) << std::hex << r.err;
    EXPECT_EQ(r.body, l.bytes);
}

// Four bytes are changed among the first 700, which covers the header and the first 188 bytes of
// the label. The answer may therefore be a success when the damage misses what is checked.
TEST_F(TapeIo, DamagedLabelBlocksGiveAnAnswerNeverACrash)
{
    // A fixed seed makes each run produce the same sequence of random numbers, so a failing round
    // can be repeated.
    std::mt19937 rng(5656);
    const int answers[] = {0, QDV_ERR_NOT_TAR_HEADER, QDV_ERR_INVALID_LABEL};
    for (int round = 0; round < 40; ++round) {
        Bytes block = label_block(label("DMG"), 4096);
        for (int k = 0; k < 4; ++k)
            block[rng() % 700] = uint8_t(rng());
        // The length becomes 1 to 8 records, and in about a third of the rounds up to 510 bytes
        // more, so it ranges from 512 to 4606. Growing beyond 4096 adds zeros.
        block.resize(512 * (1 + rng() % 8) + (rng() % 3 == 0 ? rng() % 511 : 0));
        tape({block});
        Read r = read_label();
        EXPECT_NE(std::find(std::begin(answers), std::end(answers), r.err), std::end(answers))
            << std::hex << r.err;
        EXPECT_TRUE(at_bot());
    }
}

TEST_F(TapeIo, PositionsSpacingAndReadsReportWhatTheDriveSaw)
{
    tape({Bytes(1024, 1), Bytes(2048, 2), {}, Bytes(512, 3)});
    int err = 0;
    EXPECT_TRUE(qdv__space(handle, WST_OP_SR, 1, &err)) << std::hex << err;
    qdv_tape_pos at1{};
    ASSERT_TRUE(qdv__read_pos(handle, &at1, &err)) << std::hex << err;
    EXPECT_GT(at1.length, 0);
    // From behind the first block, the first step passes the second block and the next one meets
    // the filemark, so the request for two ends in an error.
    EXPECT_FALSE(qdv__space(handle, WST_OP_SR, 2, &err));
    EXPECT_EQ(err, QDV_ERR_FILEMARK);
    EXPECT_TRUE(qdv__set_pos(handle, &at1, &err)) << std::hex << err;

    Bytes buf(1024);
    int bytes = 0, beyond = 0, checks = 0;
    // The block has 2048 bytes: 1024 are delivered and 1024 reported as beyond. The tape is then
    // past the whole block, so the next read meets the filemark and not the remaining half.
    ASSERT_TRUE(qdv__read(handle, buf.data(), 1024, &bytes, &beyond, &checks, &err));
    EXPECT_EQ(bytes, 1024);
    EXPECT_EQ(beyond, 1024) << "the block was longer than the buffer";
    EXPECT_FALSE(qdv__read(handle, buf.data(), 1024, &bytes, &beyond, &checks, &err));
    EXPECT_EQ(err, WST_ERR_CHECK_CONDITION);
    EXPECT_EQ(checks, WST_CHK_FILEMARK);

    EXPECT_TRUE(qdv__rewind(handle, &err)) << std::hex << err;
    EXPECT_TRUE(at_bot());
    EXPECT_FALSE(qdv__space(handle, WST_OP_BSFM, 1, &err));
    EXPECT_EQ(err, QDV_ERR_MEDIA_LIMIT);
    EXPECT_TRUE(qdv__wait_ready(handle, &err)) << std::hex << err;

    // Success and a filemark count as movement, and so does a check condition with no data read,
    // unless the tape is also blank there. A plain I/O error does not.
    EXPECT_TRUE(qdv__moved_tape(0, 0));
    EXPECT_TRUE(qdv__moved_tape(WST_CHK_FILEMARK, WST_ERR_CHECK_CONDITION));
    EXPECT_TRUE(qdv__moved_tape(WST_CHK_NO_DATA_READ, WST_ERR_CHECK_CONDITION));
    EXPECT_FALSE(qdv__moved_tape(WST_CHK_NO_DATA_READ | WST_CHK_BLANK_TAPE,
                                 WST_ERR_CHECK_CONDITION));
    EXPECT_FALSE(qdv__moved_tape(0, WST_ERR_IO));
}

TEST_F(TapeIo, AnEmptyDriveIsOfflineAtOnceWithoutALogEntry)
{
    int err = 0;
    wst__close(handle, &err);
    // The handle was closed above, so its old number must not be used again before open_drive sets
    // a new one.
    handle = -1;
    ASSERT_TRUE(rvt__write_tape_name(lib_dir.c_str(), 1, "", &err)) << std::hex << err;
    open_drive();
    EXPECT_FALSE(qdv__wait_ready(handle, &err));
    EXPECT_EQ(err, WST_ERR_OFFLINE);
    EXPECT_FALSE(admin_exists(admin + "/log/device/vdrive1"));
    // Waiting reports the empty drive as offline, whereas the label read reports it as not in
    // service, so callers cannot expect the same code from both.
    Read r = read_label();
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.err, QDV_ERR_NOT_IN_SERVICE);
}

} // namespace
