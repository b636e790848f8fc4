// A DMA that connects to the service daemon's NDMP port is served by a
// real kdndmpd session of its own: the connection status, then CONNECT;
// and the one-time tokens of this host's programs, over the wire and
// through kdndmpd.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

#include "core/messaging/service_daemon_requests.h"
#include "programs/kdndmpd/session/tests/support/ndmpd_dma.h"
#include "programs/kdserviced/tests/support/svcd_fixture.h"
#include "programs/kdserviced/tests/support/svcd_proven_fixture.h"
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
            write_clock("+0");
            start_proven({"-d", "-m", std::to_string(ndmp)}, clock_env());
        } else {
            start_proven({"-d", "-m", std::to_string(ndmp)});
        }
        ASSERT_TRUE(log_shows("listening for NDMP connections")) << log();
    }
    // Whether the test runs the daemon on a clock it moves.
    virtual bool shifted_clock() const { return false; }
    // The daemon's wall clock runs from the offset the clock file holds
    // (read at each call); its timers keep the real time, and its watchdog
    // passes come every 100 ms.
    std::vector<std::string> clock_env() const
    {
        const char *asan = std::getenv("ASAN_OPTIONS");
        return {"LD_PRELOAD=" + std::string(kFaketime),
                "FAKETIME_TIMESTAMP_FILE=" + dir.path() + "/clock",
                "FAKETIME_NO_CACHE=1",
                "FAKETIME_DONT_FAKE_MONOTONIC=1",
                "KDSERVICED_WATCHDOG_MS=100",
                // The preloaded clock comes before the sanitizer's runtime.
                "ASAN_OPTIONS=" + std::string(asan != nullptr ? asan : "") +
                    ":verify_asan_link_order=0"};
    }
    void write_clock(const std::string &offset) const
    {
        kd_test::write_file(dir.path() + "/clock.new", offset + "\n");
        std::rename((dir.path() + "/clock.new").c_str(), (dir.path() + "/clock").c_str());
    }
    static constexpr char kFaketime[] = "/usr/lib/x86_64-linux-gnu/faketime/libfaketimeMT.so.1";
    int ndmp = 0;
};

class KdservicedNdmpTokenExpiry : public KdservicedNdmpTokens
{
  protected:
    void SetUp() override
    {
        if (access(kFaketime, R_OK) != 0) GTEST_SKIP() << "no faketime library";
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
    write_clock("+288001");
    ASSERT_TRUE(log_shows("expired 1 NDMP daemon tokens", 20000)) << log();
    ASSERT_TRUE(qsd__inq_ndmpd(shared, fresh, &err)) << std::hex << err << log();
    EXPECT_FALSE(qsd__validate_ndmpd_auth_token(shared, stale, &err));
    EXPECT_EQ(err, QSD_ERR_BAD_NDMP_TOKEN);
    EXPECT_TRUE(qsd__validate_ndmpd_auth_token(shared, fresh, &err)) << std::hex << err << log();
}
