// A DMA that connects to the service daemon's NDMP port is served by a
// real kdndmpd session of its own: the connection status, then CONNECT;
// and the one-time tokens of this host's programs, over the wire and
// through kdndmpd.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <unistd.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <vector>

#include "core/messaging/service_daemon_requests.h"
#include "programs/testsupport/ndmpd_dma.h"
#include "programs/kdserviced/tests/support/svcd_fixture.h"
#include "programs/kdserviced/tests/support/svcd_proven_fixture.h"
#include "programs/kdserviced/tests/support/svcd_shifted_clock.h"
#include "testsupport/taken_ports.h"

namespace
{

constexpr uint32_t kNotifyConnectionStatus = 0x502;
constexpr uint32_t kNdmpNoErr = 0;
constexpr uint32_t kNdmpNotAuthorized = 4;

// The refusal names both caps.
bool has_ndmp_cap_line(const std::string &log)
{
    return log.find("connections await their login, 4 of them from that address (at most 6, 4 "
                    "from one address)") != std::string::npos;
}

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
        std::vector<std::string> env = extra_env();
        if (shifted_clock()) {
            clock = std::make_unique<kd_test::ShiftedClock>(dir.path());
            const std::vector<std::string> moved = clock->env();
            env.insert(env.end(), moved.begin(), moved.end());
        }
        start_proven({"-d", "-m", std::to_string(ndmp)}, env);
        ASSERT_TRUE(log_shows("listening for NDMP connections")) << log();
    }
    // Whether the test runs the daemon on a clock it moves.
    virtual bool shifted_clock() const { return false; }
    // Settings of the daemon's environment.
    virtual std::vector<std::string> extra_env() const { return {}; }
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

// Connections that have not logged in are capped at 6, 4 from one address.
class KdservicedNdmpLoginCap : public KdservicedNdmpTokens
{
  protected:
    std::vector<std::string> extra_env() const override
    {
        return {"KDNDMPD_LOGIN_CAP=6", "KDNDMPD_LOGIN_CAP_PER_ADDRESS=4"};
    }
    // Times the log holds text.
    int log_count(const std::string &text) const
    {
        const std::string l = log();
        int n = 0;
        for (size_t at = l.find(text); at != std::string::npos; at = l.find(text, at + 1))
            ++n;
        return n;
    }
    // A TCP connection to the NDMP port from the loopback address source
    // that never says a word; -1 when it cannot be made.
    int idle_connection(const char *source) const
    {
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        inet_pton(AF_INET, source, &a.sin_addr);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(static_cast<uint16_t>(ndmp));
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
            ::connect(fd, reinterpret_cast<sockaddr *>(&to), sizeof to) != 0) {
            if (fd >= 0) close(fd);
            return -1;
        }
        return fd;
    }
};

// Many idle connections from two addresses start processes up to the cap
// and no further, each refusal logged; a session logged in beside them is
// served throughout, and once the idle ones leave, a new session comes in.
TEST_F(KdservicedNdmpLoginCap, IdleConnectionsStartNoMoreProcessesThanTheCap)
{
    constexpr char kStarted[] = "Keldrin NDMP daemon started in pid ";
    constexpr char kRefused[] = "refused: ";
    unsigned char token[QSD_NDMP_TOKEN_SIZE] = {};
    int err = 0;
    ASSERT_TRUE(qsd__inq_ndmpd(shared, token, &err)) << std::hex << err << log();
    kd_test::Dma session;
    ASSERT_TRUE(session.connect(ndmp)) << log() << inst.log();
    ASSERT_EQ(session.open(4), kNdmpNoErr) << inst.log();
    ASSERT_EQ(session.token_auth(token), kNdmpNoErr) << inst.log() << log();
    ASSERT_TRUE(log_shows("NDMP connection from 127.0.0.1 logged in")) << log();

    constexpr int kPerAddress = 50;
    std::vector<int> idle;
    for (const char *source : {"127.0.0.2", "127.0.0.3"})
        for (int i = 0; i < kPerAddress; ++i) {
            const int fd = idle_connection(source);
            ASSERT_GE(fd, 0) << source << " " << i;
            idle.push_back(fd);
        }
    // Every connection is either started or refused.
    ASSERT_TRUE(wait_for([&] {
        return log_count(kStarted) + log_count(kRefused) == 1 + 2 * kPerAddress;
    })) << log();
    EXPECT_EQ(log_count(kStarted), 1 + 6) << log();
    EXPECT_EQ(log_count("NDMP connection from 127.0.0.2 refused: "), kPerAddress - 4) << log();
    EXPECT_EQ(log_count("NDMP connection from 127.0.0.3 refused: "), kPerAddress - 2) << log();
    EXPECT_TRUE(has_ndmp_cap_line(log())) << log();
    // The logged-in session is served all along.
    EXPECT_EQ(session.request(0x100, nullptr, nullptr), 0) << inst.log();

    for (int fd : idle)
        close(fd);
    ASSERT_TRUE(wait_for([&] { return log_count("ended before a login") == 6; })) << log();
    kd_test::Dma next;
    ASSERT_TRUE(next.connect(ndmp)) << log() << inst.log();
    ASSERT_EQ(next.open(4), kNdmpNoErr) << inst.log();
    EXPECT_EQ(next.request(0x100, nullptr, nullptr), 4) << inst.log(); // not logged in yet
    EXPECT_EQ(log_count(kStarted), 1 + 6 + 1) << log();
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
