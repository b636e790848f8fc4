// The pass-through path over SG_IO, with the scripted device behind the
// sg calls and a device of a fake sysfs tree.
#include "core/devices/tests/devices_fixture.h"

#include <cstdlib>
#include <cstring>
#include <fcntl.h>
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
        std::string dev = root + "/sys/bus/scsi/devices/1:0:2:0";
        std::string cmd = "mkdir -p '" + dev + "/scsi_generic/sg3' '" + root +
                          "/sys/class/scsi_host/host1'";
        ASSERT_EQ(std::system(cmd.c_str()), 0);
        kd_test::write_file(dev + "/type", "1\n");
        kd_test::write_file(root + "/sys/class/scsi_host/host1/max_sectors", "4096\n");
        setenv("KDSYSFS", (root + "/sys").c_str(), 1);
        kd_test::use_scripted_sg(true);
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
    scripted().reserved_size = 64 * 1024;
    int h = open_sg();
    ASSERT_EQ(scripted().opened.size(), 1u);
    EXPECT_EQ(scripted().opened[0], "/dev/sg3");
    int type = 0, err = 0;
    EXPECT_TRUE(wst__get_conn_type(h, &type, &err));
    EXPECT_EQ(type, WST_CONN_NT);
    unsigned char info[WST_INFO_SIZE];
    ASSERT_TRUE(wst__info(h, sizeof info, info, &err)) << std::hex << err;
    int dma = 0;
    std::memcpy(&dma, info + WST_INFO_DMA_MAX, 4);
    EXPECT_EQ(dma, 64 * 1024);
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
    // A check condition fetches its sense with REQUEST SENSE on the same path.
    scripted().clear_sent();
    scripted().next[0x01].push_back(Answer{Answer::CHECK, {}, sense_data(2, 0x3A, 0)});
    wst_status s{};
    EXPECT_LT(wst__exec(h, WST_OP_REWIND, nullptr, 0, 0, &s), 0);
    EXPECT_EQ(s.code, WST_ERR_OFFLINE);
    ASSERT_EQ(scripted().sent.size(), 2u);
    EXPECT_EQ(scripted().sent[1][0], 0x03);
}

} // namespace
