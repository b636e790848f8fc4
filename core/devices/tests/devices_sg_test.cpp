// The pass-through path through the driver kd, with the scripted device
// behind the driver's sg calls and a device of a fake sysfs tree.
#include "core/devices/tests/devices_fixture.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <vector>
#include <sys/stat.h>

namespace
{

using kd_test::Answer;
using kd_test::Bytes;
using kd_test::scripted;
using kd_test::sense_data;

class PassThrough : public kd_test::Devices
{
  protected:
    void SetUp() override
    {
        Devices::SetUp();
        // Unit 1: no bits of it in byte 1.
        kd_test::scripted_pass_through(root, "1:0:2:1", 1, "sg3", "kdt0");
    }

    int open_sg()
    {
        int err = 0;
        int h = wst__open(nullptr, "//./kdt0", O_RDWR, &err);
        EXPECT_GE(h, 0) << std::hex << err;
        scripted().clear_sent();
        scripted().timeouts.clear();
        return h;
    }
};

TEST_F(PassThrough, OpensTheSgNodeAndItsLimits)
{
    int err = 0;
    auto dma_max = [&](int h) {
        unsigned char info[WST_INFO_SIZE];
        EXPECT_TRUE(wst__info(h, sizeof info, info, &err)) << std::hex << err;
        int dma = 0;
        std::memcpy(&dma, info + WST_INFO_DMA_MAX, 4);
        return dma;
    };
    // Neither the reserved buffer nor the queue's largest request is a
    // limit; the drive's block limits (1 MiB) are.
    scripted().reserved_size = 32 * 1024;
    scripted().max_request = 128 * 1024;
    scripted().sg_tablesize = 16;
    int h = open_sg();
    ASSERT_EQ(scripted().opened.size(), 1u);
    EXPECT_EQ(scripted().opened[0], "/dev/sg3");
    int type = 0;
    EXPECT_TRUE(wst__get_conn_type(h, &type, &err));
    EXPECT_EQ(type, WST_CONN_NT);
    EXPECT_EQ(dma_max(h), 1024 * 1024);
    std::vector<unsigned char> block(256 * 1024, 0x5A);
    wst_status s{};
    ASSERT_EQ(wst__exec(h, WST_OP_WRITE, block.data(), int(block.size()), 0, &s), 0) << std::hex << s.code;
    auto writes = scripted().sent_with(0x0A);
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_EQ(writes[0][2] << 16 | writes[0][3] << 8 | writes[0][4], 256 * 1024);
    EXPECT_EQ(scripted().written, block);
    // The logical unit (1 here) stays out of byte 1.
    EXPECT_EQ(writes[0][1] & 0xE0, 0);
    scripted().read_data = Bytes(block.size(), 0xA5);
    std::vector<unsigned char> in(block.size());
    ASSERT_EQ(wst__exec(h, WST_OP_READ, in.data(), int(in.size()), 0, &s), 0) << std::hex << s.code;
    EXPECT_EQ(Bytes(in.begin(), in.end()), scripted().read_data);
    ASSERT_TRUE(wst__close(h, &err));

    // A drive that takes 4 MiB blocks gets them; a block the kernel
    // refuses (SG_IO's EINVAL) is too large, not a failure of the call.
    scripted().block_limits = {0, 0x40, 0, 0, 0, 1};
    h = open_sg();
    EXPECT_EQ(dma_max(h), 4 * 1024 * 1024);
    std::vector<unsigned char> big(4 * 1024 * 1024, 0x3C);
    scripted().written.clear();
    EXPECT_EQ(wst__exec(h, WST_OP_WRITE, big.data(), int(big.size()), 0, &s), 0) << std::hex << s.code;
    EXPECT_EQ(scripted().written, big);
    scripted().sg_largest = 2 * 1024 * 1024;
    EXPECT_LT(wst__exec(h, WST_OP_WRITE, big.data(), int(big.size()), 0, &s), 0);
    EXPECT_EQ(s.code, WST_ERR_COUNT_TOO_LARGE);
    EXPECT_EQ(wst__exec(h, WST_OP_WRITE, big.data(), 2 * 1024 * 1024, 0, &s), 0) << std::hex << s.code;
    ASSERT_TRUE(wst__close(h, &err));
    // No limit from the drive: as large as a READ(6) carries.
    scripted().block_limits = {0, 0, 0, 0, 0, 1};
    h = open_sg();
    EXPECT_EQ(dma_max(h), 0xFFFFFF);
}

TEST_F(PassThrough, TimeoutsAndResending)
{
    int h = open_sg();
    wst_status s{};
    EXPECT_EQ(wst__exec(h, WST_OP_SR, nullptr, 1, 0, &s), 0);
    ASSERT_EQ(scripted().timeouts.size(), 1u);
    EXPECT_EQ(scripted().timeouts[0], 21600000u); // not capped

    Answer timeout{Answer::HOST, {}, {}, 0x03};
    for (int i = 0; i < 3; ++i)
        scripted().next[0x00].push_back(timeout);
    scripted().clear_sent();
    EXPECT_LT(wst__exec(h, WST_OP_NOP, nullptr, 0, 0, &s), 0);
    EXPECT_EQ(s.code, WST_ERR_TIMED_OUT);
    EXPECT_EQ(scripted().sent_with(0x00).size(), 3u);

    scripted().next[0x0A].push_back(timeout);
    char buf[16] = {};
    EXPECT_LT(wst__exec(h, WST_OP_WRITE, buf, 16, 0, &s), 0);
    EXPECT_EQ(s.code, WST_ERR_TIMED_OUT);
    EXPECT_EQ(scripted().sent_with(0x0A).size(), 1u);
}

TEST_F(PassThrough, HostStatusesAndCheckConditions)
{
    int h = open_sg();
    struct Case {
        int host;
        int code;
    } cases[] = {{0x01, WST_ERR_NOT_PRESENT},
                 {0x04, WST_ERR_NOT_PRESENT},
                 {0x02, WST_ERR_BUSY},
                 {0x08, WST_ERR_DEVICE_RESET},
                 {0x06, WST_ERR_PARITY},
                 {0x07, WST_ERR_INTERNAL}};
    for (const Case &c : cases) {
        scripted().next[0x01].push_back(Answer{Answer::HOST, {}, {}, c.host});
        wst_status s{};
        EXPECT_LT(wst__exec(h, WST_OP_REWIND, nullptr, 0, 0, &s), 0) << c.host;
        EXPECT_EQ(s.code, c.code) << c.host;
    }
}

// Check conditions as the kernel gives them: the sense comes with the failed
// command, and the device has nothing pending afterwards.
TEST_F(PassThrough, SenseDeliveredWithTheCommandIsDecoded)
{
    int h = open_sg();
    std::vector<unsigned char> buf(1024);
    struct Case {
        const char *what;
        int op, opcode, count;
        Bytes sense;
        int resid;
        int code, checks, st_resid;
    } cases[] = {
        {"write, medium error", WST_OP_WRITE, 0x0A, 1024, sense_data(3, 0x0C, 0x00), 0,
         WST_ERR_UNRECOVERABLE, 0, 0},
        // Filemark and incorrect length: 512 of the 1,024 bytes were not there.
        {"read into a filemark", WST_OP_READ, 0x08, 1024, sense_data(0, 0x00, 0x01, 512, true, 0xA0),
         1024, 0, WST_CHK_FILEMARK | WST_CHK_INCORRECT_COUNT, 512},
        {"rewind, no medium", WST_OP_REWIND, 0x01, 0, sense_data(2, 0x3A, 0x00), 0, WST_ERR_OFFLINE, 0,
         0},
        {"unsupported operation", WST_OP_REWIND, 0x01, 0, sense_data(5, 0x20, 0x00), 0,
         WST_ERR_ILLEGAL_OPERATION, 0, 0},
    };
    for (const Case &c : cases) {
        Answer a = kd_test::check_answer(0, 0, 0);
        a.sense = c.sense;
        a.resid = c.resid;
        scripted().next[c.opcode].push_back(a);
        scripted().clear_sent();
        wst_status s{};
        EXPECT_EQ(wst__exec(h, c.op, c.count != 0 ? buf.data() : nullptr, c.count, 0, &s) < 0,
                  c.code != 0)
            << c.what;
        EXPECT_EQ(s.code, c.code) << c.what << std::hex << " " << s.code;
        EXPECT_EQ(s.checks, c.checks) << c.what;
        EXPECT_EQ(s.resid, c.st_resid) << c.what;
        EXPECT_TRUE(scripted().sent_with(0x03).empty()) << c.what << ": no REQUEST SENSE";
    }
    // A REQUEST SENSE after a failed command gets that command's sense from
    // the driver, which keeps it until the next command with data.
    scripted().next[0x01].push_back(kd_test::check_answer(2, 0x3A, 0x00));
    wst_status s{};
    EXPECT_LT(wst__exec(h, WST_OP_REWIND, nullptr, 0, 0, &s), 0);
    unsigned char sense[32] = {};
    EXPECT_EQ(wst__exec(h, WST_OP_SENSE, sense, sizeof sense, 0, &s), 0) << std::hex << s.code;
    EXPECT_EQ(sense[2] & 0x0F, 2);
    EXPECT_EQ(sense[12], 0x3A);
    EXPECT_TRUE(scripted().sent_with(0x03).empty());
    int length = 0, err = 0;
    ASSERT_TRUE(wst__get_sense(h, sense, sizeof sense, &length, &err)) << std::hex << err;
    EXPECT_EQ(sense[12], 0x3A);
    char buf16[16];
    ASSERT_EQ(wst__exec(h, WST_OP_READ, buf16, sizeof buf16, 0, &s), 0) << std::hex << s.code;
    EXPECT_EQ(wst__exec(h, WST_OP_SENSE, sense, sizeof sense, 0, &s), 0) << std::hex << s.code;
    EXPECT_TRUE(scripted().sent_with(0x03).empty());
    EXPECT_EQ(sense[2] & 0x0F, 0);
}

TEST_F(PassThrough, SenseLeftPendingIsFetchedWithRequestSense)
{
    scripted().sg_sense = kd_test::ScriptedDevice::LEFT_PENDING;
    int h = open_sg();
    scripted().next[0x01].push_back(Answer{Answer::CHECK, {}, sense_data(2, 0x3A, 0)});
    wst_status s{};
    EXPECT_LT(wst__exec(h, WST_OP_REWIND, nullptr, 0, 0, &s), 0);
    EXPECT_EQ(s.code, WST_ERR_OFFLINE);
    ASSERT_EQ(scripted().sent.size(), 2u);
    EXPECT_EQ(scripted().sent[1][0], 0x03);
}

// A transfer the kernel's residual says was cut short, with a good status
// and no sense: a read brought a shorter block, a write did not put the
// whole block on tape. The reply pages of other commands are often shorter
// than asked, which is no short block.
TEST_F(PassThrough, TransfersTheKernelCutShort)
{
    int h = open_sg();
    std::vector<unsigned char> buf(1024);
    struct Case {
        const char *what;
        int op, opcode;
        intptr_t parm;
        int resid;
        int code, checks, st_resid;
    } cases[] = {
        {"read of a shorter block", WST_OP_READ, 0x08, 0, 384, 0, WST_CHK_INCORRECT_COUNT, 384},
        {"read that knows the block size", WST_OP_READ, 0x08, WST_READ_EXACT, 384,
         WST_ERR_CHECK_CONDITION, WST_CHK_INCORRECT_COUNT, 384},
        {"write taken in part", WST_OP_WRITE, 0x0A, 0, 512, WST_ERR_CHECK_CONDITION,
         WST_CHK_INCORRECT_COUNT, 512},
        {"read moved whole", WST_OP_READ, 0x08, 0, 0, 0, 0, 0},
        {"read moved more than asked", WST_OP_READ, 0x08, 0, -16, WST_ERR_DMA_OVERRUN, 0, -16},
        {"log page shorter than asked", WST_OP_LOG_SENSE, 0x4D, 0, 1000, 0, 0, 0},
    };
    for (const Case &c : cases) {
        Answer a;
        a.data = Bytes(buf.size() - size_t(std::max(c.resid, 0)), 0x6B);
        a.resid = c.resid;
        scripted().next[c.opcode].push_back(a);
        wst_status s{};
        EXPECT_EQ(wst__exec(h, c.op, buf.data(), int(buf.size()), c.parm, &s) < 0, c.code != 0)
            << c.what;
        EXPECT_EQ(s.code, c.code) << c.what << std::hex << " " << s.code;
        EXPECT_EQ(s.checks, c.checks) << c.what;
        EXPECT_EQ(s.resid, c.st_resid) << c.what;
    }
}

} // namespace
