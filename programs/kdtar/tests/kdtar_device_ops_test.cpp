// Tape motion on the virtual tape drive: position strings, block sizes
// the media's blocking factor cannot hold, and shorter blocks.

#include <cstring>
#include <ctime>
#include <random>
#include <string>
#include <vector>

#include "core/media/library_client.h"
#include "core/messaging/message_output.h"
#include "programs/kdtar/internal/kdtar_internal.h"
#include "platform/memory/memory.h"
#include "programs/kdtar/kdtar_device_ops.h"
#include "programs/kdtar/kdtar_index.h"
#include "programs/kdtar/kdtar_records.h"
#include "programs/kdtar/tests/positioning_drive_fixture.h"
#include "testsupport/scratch_dir.h"

namespace
{

// Moves, reads and writes a virtual tape through the buffer layer and judges the outcome by the
// bytes, counts and positions that come back. Several tests first lay down a known layout with raw
// drive commands, then open the buffer over the same handle, so the calls under test meet blocks
// whose content identifies them. Buffer, drive and session settings are process-wide, so a value
// must be set before the call that reads it and put back if later calls should not see it. Calls
// that end the process run in a death-test child.
class DeviceOps : public kd_test::PositioningDrive
{
  protected:

    // Blocks of records records each; record r of block b holds 'A' + b
    // then r.
    void write_blocks(int count, int records)
    {
        for (int b = 0; b < count; ++b) {
            kd_test::Bytes data(size_t(records) * QTAR_RECORD);
            for (int r = 0; r < records; ++r) {
                data[size_t(r) * QTAR_RECORD] = static_cast<unsigned char>('A' + b);
                // The number is kept in one byte, so in a block of more than 256 records it starts
                // again at 0.
                data[size_t(r) * QTAR_RECORD + 1] = static_cast<unsigned char>(r);
            }
            wst_status st{};
            ASSERT_GE(wst__exec(handle, WST_OP_WRITE, data.data(), int(data.size()), 0, &st), 0);
        }
        wst_status st{};
        // The file mark closes the data, and the rewind lets the test start at the first block.
        wst__exec(handle, WST_OP_WFM, nullptr, 1, 0, &st);
        wst__exec(handle, WST_OP_REWIND, nullptr, 0, 0, &st);
    }

    // Uses one factor for reading, writing and the maximum, so a block of more records than factor
    // does not fit the buffer.
    void open_reading(int factor)
    {
        qtar_buffer_setup s{};
        s.handle = handle;
        s.display = "vdrive1";
        s.reading = 1;
        s.factor = s.write_factor = factor;
        s.max_factor = factor;
        s.tape = 1;
        qtar__buffer_open(&s);
    }

};

TEST_F(DeviceOps, APositionStringLocatesItsBlockAndSkipsItsRecords)
{
    write_blocks(4, 20);
    open_reading(20);
    wst_status st{};
    // Spacing over two blocks from BOT leaves the drive in front of block 2, counted from 0.
    ASSERT_EQ(qtar__do_op(WST_OP_SR, 2, &st), 2) << std::hex << st.code;
    char text[QTAR_POSITION_TEXT];
    ASSERT_TRUE(qtar__read_position(text, &st)) << std::hex << st.code;
    std::string position = text;
    ASSERT_EQ(position, "00000002");
    ASSERT_EQ(qtar__do_op(WST_OP_REWIND, 0, &st), 0);

    // Ten position bytes: the drive's four and zeros.
    std::string where = position + std::string(12, '0') + "0003";
    // Eight digits from the drive, twelve zeros and four digits for the records to skip make 24.
    ASSERT_EQ(where.size(), 24u);
    qtar__goto_position(where.c_str(), 1);
    char *r = qtar__next_record();
    ASSERT_NE(r, nullptr);
    // Block 2 is marked 'A' + 2, which is 'C', and record 3 follows the three skipped.
    EXPECT_EQ(r[0], 'C');
    EXPECT_EQ(r[1], 3);
    char now[QTAR_POSITION_TEXT];
    ASSERT_NE(qtar__position_string(now), nullptr);
    // Reading block 2 has moved the drive on to block 3, while the record within the buffer is
    // still 3.
    EXPECT_EQ(std::string(now), "000000030003");
}

TEST_F(DeviceOps, BackingOverFileMarksLeavesTheTapeAfterTheLastOneBack)
{
    // Three files of one block each, a file mark after each.
    for (int f = 0; f < 3; ++f) {
        kd_test::Bytes data(QTAR_RECORD, static_cast<unsigned char>('a' + f));
        wst_status st{};
        ASSERT_GE(wst__exec(handle, WST_OP_WRITE, data.data(), QTAR_RECORD, 0, &st), 0);
        ASSERT_GE(wst__exec(handle, WST_OP_WFM, nullptr, 1, 0, &st), 0);
    }
    open_reading(1);
    // The tape stands after the third mark. Reading 'c' next shows that the call ended on the far
    // side of the second mark, at the start of the third file; stopping in front of that mark
    // would not give this record.
    EXPECT_EQ(qtar__back_files(2), 0);
    char *r = qtar__next_record();
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r[0], 'c');
    // Spacing back past the start of the tape leaves it at BOT.
    EXPECT_EQ(qtar__space_files(-10), 0);
    EXPECT_TRUE(qtar__at_bot());
}

TEST_F(DeviceOps, ASectionIsVerifiedToTheBlankMedia)
{
    // An earlier image, then the section: three blocks and two file marks.
    kd_test::Bytes data(10240, 'v');
    wst_status st{};
    ASSERT_GE(wst__exec(handle, WST_OP_WRITE, data.data(), 10240, 0, &st), 0);
    ASSERT_GE(wst__exec(handle, WST_OP_WFM, nullptr, 1, 0, &st), 0);
    for (int i = 0; i < 3; ++i)
        ASSERT_GE(wst__exec(handle, WST_OP_WRITE, data.data(), 10240, 0, &st), 0);
    ASSERT_GE(wst__exec(handle, WST_OP_WFM, nullptr, 2, 0, &st), 0);
    open_reading(20);
    kd::qtar::session().verify = true;
    // Starting at -1 keeps an untouched result from passing as a count. The tape holds four blocks
    // and three marks in all, so 3 and 2 show that the earlier image was left out.
    int blocks = -1, marks = -1;
    qtar__verify_section(2, &blocks, &marks);
    EXPECT_EQ(blocks, 3);
    EXPECT_EQ(marks, 2);
}

TEST_F(DeviceOps, BadPositionStringsEndTheSession)
{
    write_blocks(1, 20);
    open_reading(20);
    // With the output hook cleared, the message reaches the stderr that EXPECT_EXIT matches.
    cvtermio_set_vprintf_func(nullptr);
    // Three characters cannot even hold the four record digits. The second string has the full 24,
    // so it passes the length check and fails on the zz in its block part.
    EXPECT_EXIT(qtar__goto_position("abc", 1), ::testing::ExitedWithCode(QTAR_STATUS_BAD_POSITION),
                "position string \"abc\" too short");
    EXPECT_EXIT(qtar__goto_position("0000zz000000000000000003", 1),
                ::testing::ExitedWithCode(QTAR_STATUS_BAD_POSITION),
                "Invalid block position string");
}

// Damaged position strings locate somewhere or are refused; none reads
// outside its text.
TEST_F(DeviceOps, DamagedPositionStringsAreLocatedOrRefused)
{
    write_blocks(3, 20);
    open_reading(20);
    // A fixed seed gives the same damaged strings on every run, so a failing round can be
    // repeated.
    std::mt19937 rng(62);
    const std::string good = "000000010000000000000002";
    for (int round = 0; round < 200; ++round) {
        std::string text = good.substr(0, rng() % (good.size() + 1));
        for (char &c : text)
            if (rng() % 4 == 0) c = static_cast<char>(rng() % 256);
        // The last four characters are cut off below; with fewer, the unsigned subtraction would
        // wrap around.
        if (text.size() < 4) continue;
        wst_status st{};
        // A zero byte among the damaged characters ends the text early for the call, since it gets
        // a C string.
        std::string where = text.substr(0, text.size() - 4);
        int ok = qtar__locate(where.c_str(), &st);
        if (!ok) {
            EXPECT_NE(st.code, 0) << round;
        }
        // The next round starts from BOT wherever this locate left the tape.
        wst__exec(handle, WST_OP_REWIND, nullptr, 0, 0, &st);
    }
}

TEST_F(DeviceOps, ABlockTheMaximumFactorCannotHoldEndsTheSession)
{
    // 512 records of 512 bytes make a block of 262144 bytes, against a buffer limit of 128
    // records, or 65536 bytes.
    write_blocks(1, 512);
    open_reading(128);
    cvtermio_set_vprintf_func(nullptr);
    EXPECT_EXIT(qtar__next_record(), ::testing::ExitedWithCode(QTAR_STATUS_BLOCK_TOO_BIG),
                "media contains a block of 262144 bytes, however the max blocking\n"
                " +factor is set to 128 records \\(65536 bytes\\).*\n.*\n +to at least 512");
}

TEST_F(DeviceOps, ADriveWithoutATapeIsOfflineAndASessionThatMayNotWaitEnds)
{
    std::string empty = make_drive(2);
    int other = open(empty);
    ASSERT_GE(other, 0);
    int state = -1, err = 0;
    ASSERT_TRUE(wst__dev_state(other, &state, &err)) << std::hex << err;
    ASSERT_FALSE(state & WST_STATE_ONLINE) << state;
    qtar_buffer_setup s{};
    s.handle = other;
    s.tape = 1;
    qtar__buffer_open(&s);
    cvtermio_set_vprintf_func(nullptr);
    // EXPECT_EXIT waits for its child, so the clock read in this process covers the child's whole
    // wait.
    time_t start = std::time(nullptr);
    EXPECT_EXIT(qtar__wait_online(0), ::testing::ExitedWithCode(QTAR_STATUS_NOT_READY),
                "the device is offline");
    EXPECT_GE(std::time(nullptr) - start, QTAR_WAIT_OFFLINE_NOTICE);
    wst__close(other, &err);
}

TEST_F(DeviceOps, AWritableTapeInAReadyDriveMayBeWritten)
{
    open_reading(20);
    qtar__check_writable(1);
    unsigned char info[WST_INFO_SIZE] = {};
    qtar__get_info(info);
    EXPECT_TRUE(info[WST_INFO_FLAGS2] & WST_F2_TAPE);
    EXPECT_TRUE(qtar__get_state() & WST_STATE_ONLINE);
}

TEST_F(DeviceOps, AnIndexedReadTakesThePositionOfEachBlock)
{
    write_blocks(3, 20);
    // Static, because the setup passes on its address and the index may outlive this function's
    // frame.
    static const uu_uuid client{};
    qtar_index_setup setup{};
    setup.client = &client;
    setup.max_buffer_kb = -1;
    std::string path = root + "/index";
    char *made = path.data();
    int local = 0;
    ASSERT_TRUE(qtar__index_create(&setup, &local, &made));
    ASSERT_EQ(local, 1);
    // The call may replace the pointer with a name of its own, which is then freed here; an
    // unchanged pointer still belongs to the string and must not be.
    if (made != path.data()) mm__free("test", made);
    // One block is 20 * 512 = 10240 bytes, so a position falls due at each block.
    qtar__drive()->query_frequency = 10240;
    open_reading(20);
    qtar__set_query_bytes(10240);
    std::vector<std::string> seen;
    for (int block = 0; block < 3; ++block) {
        for (int r = 0; r < 20; ++r)
            qtar__use_records(qtar__next_record() + QTAR_RECORD - 1);
        seen.push_back(qtar__last_position());
    }
    qtar__index_dump();
    EXPECT_EQ(seen, (std::vector<std::string>{"00000000", "00000001", "00000002"}));
}

// With positions kept per block, each block written leaves a 'p' record
// of where it begins; the session's blocking and query frequency reach the
// buffer and the drive.
TEST_F(DeviceOps, EachBlockWrittenLeavesItsPositionInTheIndex)
{
    kd::qtar::Session &session = kd::qtar::session();
    session.block_size = 4 * QTAR_RECORD;
    // 8192 bytes are four blocks of 2048, more than the three written below, so this frequency
    // alone would not account for a position at each block.
    session.position_query_bytes = 8192;
    static const uu_uuid client{};
    qtar_index_setup setup{};
    setup.client = &client;
    setup.max_buffer_kb = -1;
    std::string index_path = root + "/index";
    char *made = index_path.data();
    int local = 0;
    ASSERT_TRUE(qtar__index_create(&setup, &local, &made));
    ASSERT_EQ(local, 1);
    if (made != index_path.data()) {
        // The name is copied before the memory holding it is freed, as the file is read back
        // later.
        index_path = made;
        mm__free("test", made);
    }

    qtar__session_buffer_open(handle, "vdrive1", 0, 0, 0, 1);
    EXPECT_EQ(qtar__blocking_factor(), 4);
    EXPECT_EQ(qtar__query_bytes(), 8192u);
    EXPECT_EQ(qtar__drive()->query_frequency, 8192);
    qtar__drive()->block_positions = 1;
    // Twelve records at four to a block fill exactly three blocks.
    for (int r = 0; r < 12; ++r) {
        char *record = qtar__next_record();
        ASSERT_NE(record, nullptr);
        std::memset(record, 'a' + r, QTAR_RECORD);
        qtar__use_records(record + QTAR_RECORD - 1);
    }
    // The buffer is flushed before the index is dumped, so the file read below covers the last
    // block too.
    qtar__flush_block();
    qtar__index_dump();
    session.block_size = 0;
    session.position_query_bytes = 0;

    std::vector<std::string> positions;
    std::string text = kd_test::read_file(index_path);
    for (size_t at = 0; at < text.size();) {
        size_t nl = text.find('\n', at);
        std::string line = text.substr(at, nl - at);
        if (!line.empty() && line[0] == 'p') positions.push_back(line);
        // A last line without a newline ends the loop, since npos + 1 would wrap to 0 and start
        // over.
        at = nl == std::string::npos ? text.size() : nl + 1;
    }
    // Each record is 'p', eight digits of block position and four zeros for the record, as a block
    // begins at its record 0.
    EXPECT_EQ(positions,
              (std::vector<std::string>{"p000000000000", "p000000010000", "p000000020000"}));
}

// A drive in a library is unloaded by the library client through the
// session's library handle; one that is not open says so.
TEST_F(DeviceOps, UnloadingALibraryDriveNeedsTheLibraryClient)
{
    open_reading(20);
    // An index of 0 or more sends the unload to the library client, which has nothing open here;
    // with -1 the same operation goes to the drive and succeeds.
    kd::qtar::session().library_index = 0;
    wst_status st{};
    EXPECT_EQ(qtar__do_op(WST_OP_UNLOAD, 0, &st), -1);
    EXPECT_EQ(st.code, QLM_ERR_NOT_OPEN);
    kd::qtar::session().library_index = -1;
    EXPECT_EQ(qtar__do_op(WST_OP_UNLOAD, 0, &st), 0) << std::hex << st.code;
    int err = 0;
    EXPECT_FALSE(qtar__library_set_vid("VOL001", 7, &err));
    EXPECT_EQ(err, int(ER_SYSTEM_BASE + ENOSYS));
}

TEST_F(DeviceOps, AShorterBlockIsReadWithoutAnError)
{
    // The blocks are 10240 bytes and the requests 20480. Finding 'B' at the start of the second
    // read shows that the first stopped at its block's end and did not fill up from the next.
    write_blocks(2, 20);
    open_reading(40);
    std::vector<char> buf(20480);
    wst_status st{};
    EXPECT_EQ(qtar__read_dev_block(buf.data(), 20480, &st), 10240);
    EXPECT_EQ(buf[0], 'A');
    EXPECT_EQ(qtar__read_dev_block(buf.data(), 20480, &st), 10240);
    EXPECT_EQ(buf[0], 'B');
}

} // namespace
