// A DMA that connects to the service daemon's NDMP port is served by a
// real kdndmpd session of its own: the connection status, then CONNECT.
#include <gtest/gtest.h>

#include <string>
#include <unistd.h>

#include "programs/kdndmpd/session/tests/support/ndmpd_dma.h"
#include "programs/kdserviced/tests/support/svcd_fixture.h"
#include "testsupport/taken_ports.h"

namespace
{

constexpr uint32_t kNotifyConnectionStatus = 0x502;
constexpr uint32_t kNdmpNoErr = 0;

class KdservicedNdmp : public kd_test::ServicedFixture
{
  protected:
    void SetUp() override
    {
        ServicedFixture::SetUp();
        mkdir((inst.root + "/bin").c_str(), 0700);
        ASSERT_EQ(symlink(KDNDMPD_PROGRAM, (inst.root + "/bin/kdndmpd").c_str()), 0);
        kd_test::TakenPorts ports;
        ndmp = ports.take(1);
        ASSERT_GT(ndmp, 0);
        ports.release_last();
        start({"-d", "-m", std::to_string(ndmp)});
        ASSERT_TRUE(log_shows("listening for NDMP connections")) << log();
    }
    int ndmp = 0;
};

TEST_F(KdservicedNdmp, ADmaGetsASessionOfItsOwn)
{
    for (int round = 0; round < 2; ++round) {
        kd_test::Dma dma;
        ASSERT_TRUE(dma.connect(ndmp)) << log() << inst.log();
        ASSERT_GE(dma.posts().size(), 1u);
        EXPECT_EQ(dma.posts()[0].code, kNotifyConnectionStatus);
        EXPECT_EQ(dma.posts()[0].reason, 0u);
        EXPECT_EQ(dma.open(4), kNdmpNoErr) << inst.log();
        // A token this host's daemon never issued opens nothing.
        unsigned char token[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
        EXPECT_NE(dma.token_auth(token), kNdmpNoErr);
    }
    EXPECT_TRUE(log_shows("Keldrin NDMP daemon started in pid ")) << log();
}

} // namespace
