// A DMA that connects to the service daemon's NDMP port is served by a
// real kdndmpd session of its own: the connection status, then CONNECT;
// and the one-time tokens of this host's programs, over the wire and
// through kdndmpd.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <unistd.h>

#include "core/messaging/service_daemon_requests.h"
#include "programs/kdndmpd/session/tests/support/ndmpd_dma.h"
#include "programs/kdserviced/tests/support/svcd_fixture.h"
#include "programs/kdserviced/tests/support/svcd_proven_fixture.h"
#include "programs/kdserviced/tests/support/svcd_shifted_clock.h"
#include "testsupport/taken_ports.h"

namespace
{

constexpr uint32_t kNotifyConnectionStatus = 0x502;
constexpr uint32_t kNdmpNoErr = 0;
constexpr uint32_t kNdmpNotAuthorized = 4;

int free_port()
{
    kd_test::TakenPorts ports;
    int port = ports.take(1);
    ports.release_last();
    return port;
}

class KdservicedNdmp : public kd_test::ServicedFixture
{
  protected:
    void SetUp() override
    {
        ServicedFixture::SetUp();
        mkdir((inst.root + "/bin").c_str(), 0700);
        ASSERT_EQ(symlink(KDNDMPD_PROGRAM, (inst.root + "/bin/kdndmpd").c_str()), 0);
        ndmp = free_port();
        ASSERT_GT(ndmp, 0);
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

// The administrative server proving this process as its host's program,
// NDMP served and kdndmpd installed.
class KdservicedNdmpTokens : public kd_test::ServicedProvenFixture
{
  protected:
    void SetUp() override
    {
        ServicedProvenFixture::SetUp();
        if (HasFatalFailure()) return;
        mkdir((inst.root + "/bin").c_str(), 0700);
        ASSERT_EQ(symlink(KDNDMPD_PROGRAM, (inst.root + "/bin/kdndmpd").c_str()), 0);
        ndmp = free_port();
        ASSERT_GT(ndmp, 0);
        // kdndmpd validates tokens with this host's service daemon.
        daemon.map_own_port();
        if (shifted_clock()) {
            clock = std::make_unique<kd_test::ShiftedClock>(dir.path());
            start_proven({"-d", "-m", std::to_string(ndmp)}, clock->env());
        } else {
            start_proven({"-d", "-m", std::to_string(ndmp)});
        }
        ASSERT_TRUE(log_shows("listening for NDMP connections")) << log();
    }
    // Whether the test runs the daemon on a clock it moves.
    virtual bool shifted_clock() const { return false; }
    std::unique_ptr<kd_test::ShiftedClock> clock;
    int ndmp = 0;
};

class KdservicedNdmpTokenExpiry : public KdservicedNdmpTokens
{
  protected:
    void SetUp() override
    {
        if (!kd_test::ShiftedClock::available()) GTEST_SKIP() << "no faketime library";
        KdservicedNdmpTokens::SetUp();
    }
    bool shifted_clock() const override { return true; }
};

TEST_F(KdservicedNdmpTokens, ATokenValidatesOnceOverTheWire)
{
    unsigned char token[QSD_NDMP_TOKEN_SIZE] = {};
    int err = 0;
    ASSERT_TRUE(qsd__inq_ndmpd(shared, token, &err)) << std::hex << err << log();
    EXPECT_TRUE(qsd__validate_ndmpd_auth_token(shared, token, &err)) << std::hex << err << log();
    EXPECT_FALSE(qsd__validate_ndmpd_auth_token(shared, token, &err));
    EXPECT_EQ(err, QSD_ERR_BAD_NDMP_TOKEN);
}

// The token a program of this host got from its service daemon logs a DMA
// in at kdndmpd, which has that daemon validate it: once.
TEST_F(KdservicedNdmpTokens, ADmaLogsInWithATokenOnce)
{
    unsigned char token[QSD_NDMP_TOKEN_SIZE] = {};
    int err = 0;
    ASSERT_TRUE(qsd__inq_ndmpd(shared, token, &err)) << std::hex << err << log();
    for (uint32_t expected : {kNdmpNoErr, kNdmpNotAuthorized}) {
        kd_test::Dma dma;
        ASSERT_TRUE(dma.connect(ndmp)) << log() << inst.log();
        ASSERT_EQ(dma.open(4), kNdmpNoErr) << inst.log();
        EXPECT_EQ(dma.token_auth(token), expected) << inst.log() << log();
    }
}

} // namespace

// A token nobody presented for 80 hours is dropped by the next watchdog
// pass; one taken since still serves.
TEST_F(KdservicedNdmpTokenExpiry, ATokenNotPresentedFor80HoursIsDropped)
{
    unsigned char stale[QSD_NDMP_TOKEN_SIZE] = {}, fresh[QSD_NDMP_TOKEN_SIZE] = {};
    int err = 0;
    ASSERT_TRUE(qsd__inq_ndmpd(shared, stale, &err)) << std::hex << err << log();
    clock->set("+288001");
    ASSERT_TRUE(log_shows("expired 1 NDMP daemon tokens", 20000)) << log();
    ASSERT_TRUE(qsd__inq_ndmpd(shared, fresh, &err)) << std::hex << err << log();
    EXPECT_FALSE(qsd__validate_ndmpd_auth_token(shared, stale, &err));
    EXPECT_EQ(err, QSD_ERR_BAD_NDMP_TOKEN);
    EXPECT_TRUE(qsd__validate_ndmpd_auth_token(shared, fresh, &err)) << std::hex << err << log();
}
