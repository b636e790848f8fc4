// The data service started ahead when the DMA sizes the mover's records:
// a session that only opens a tape starts none, the first DATA_CONNECT
// takes the one started ahead over, the DMA sees no service until then, and
// one never taken over ends with the session.
#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "ndmp/common/xdr/ndmp_xdr.h"
#include "programs/testsupport/ndmpd_device_fixture.h"
#include "testsupport/loopback_listener.h"

namespace
{

using kd_test::Dma;
using kd_test::within;

constexpr uint32_t kDataStartDataState = 0x400, kDataStartDataConnect = 0x40A, kTapeOpen = 0x300,
                   kDataStartTapeClose = 0x301, kDataStartRecordSize = 0xA08;
constexpr uint32_t kIdle = 0, kConnected = 4;

class NdmpdDataStart : public kd_test::NdmpdDevices
{
  protected:
    // The session's service processes started with "-c <mode>" that are
    // still the server's children. The server logs each one it started
    // before it answers the request that started it; a child's command
    // line is no witness, as the kernel fills it in only after the
    // spawning parent has been let go, and a busy machine can leave it
    // empty until after the answer.
    std::vector<int> services(char mode) const
    {
        const std::string said = mode == '1' ? "SvcStart: started data service - pid is "
                                             : "SvcStart: started mover service - pid is ";
        const std::string log = inst.log();
        std::vector<int> started;
        for (size_t at = 0; (at = log.find(said, at)) != std::string::npos;) {
            at += said.size();
            started.push_back(std::atoi(log.c_str() + at));
        }
        std::ifstream in("/proc/" + std::to_string(server.pid()) + "/task/" +
                         std::to_string(server.pid()) + "/children");
        std::vector<int> out;
        for (int kid = 0; in >> kid;) {
            if (std::find(started.begin(), started.end(), kid) == started.end()) continue;
            out.push_back(kid);
            // It runs as the service the log says, once its exec is through
            // (unless it has left since).
            const std::string flag = std::string("-c\0", 3) + mode;
            EXPECT_TRUE(within(std::chrono::seconds(30), [&] {
                const std::string cmd =
                    kd_test::read_file("/proc/" + std::to_string(kid) + "/cmdline");
                return cmd.find(flag) != std::string::npos || kill(kid, 0) != 0;
            })) << kid;
        }
        return out;
    }
    static uint32_t open_tape(Dma &dma, const std::string &drive)
    {
        ndmp_tape_open_request open{const_cast<char *>(drive.c_str()), 1};
        return dma.body_error(kTapeOpen, &open);
    }
    static uint32_t size_records(Dma &dma)
    {
        ndmp_mover_set_record_size_request size{10240};
        return dma.body_error(kDataStartRecordSize, &size);
    }
    // The state and read length of DATA_GET_STATE.
    static std::pair<uint32_t, uint64_t> data_state(Dma &dma)
    {
        void *reply = nullptr;
        if (dma.request(kDataStartDataState, nullptr, &reply) != 0 || reply == nullptr)
            return {~0u, 0};
        auto *r = static_cast<ndmp_data_get_state_reply *>(reply);
        std::pair<uint32_t, uint64_t> out{r->state, (uint64_t{r->read_length.high} << 32) |
                                                        r->read_length.low};
        ndmpFreeMessage(dma.conn());
        return out;
    }
    size_t data_starts() const
    {
        const std::string log = inst.log();
        size_t n = 0;
        for (size_t at = 0;
             (at = log.find("SvcStart: started data service", at)) != std::string::npos; ++at)
            ++n;
        return n;
    }
};

// A labelling or mounting DMA: it opens, uses and closes the tape, and the
// session starts its mover alone.
TEST_F(NdmpdDataStart, ASessionThatOnlyUsesTheTapeStartsNoDataService)
{
    start();
    Dma dma;
    login(dma);
    ASSERT_EQ(open_tape(dma, drive_dir), NDMP_NO_ERR) << mover_log();
    // Each service is started before the request that needed it is
    // answered: none can still be on its way.
    EXPECT_EQ(services('2').size(), 1u);
    EXPECT_TRUE(services('1').empty());
    EXPECT_EQ(dma.body_error(kDataStartTapeClose, nullptr), NDMP_NO_ERR) << mover_log();
    EXPECT_TRUE(services('1').empty());
    EXPECT_EQ(data_starts(), 0u) << inst.log();
}

TEST_F(NdmpdDataStart, TheFirstConnectTakesOverTheServiceStartedAhead)
{
    start();
    Dma dma;
    login(dma);
    ASSERT_EQ(open_tape(dma, drive_dir), NDMP_NO_ERR) << mover_log();
    ASSERT_EQ(size_records(dma), NDMP_NO_ERR) << mover_log();
    ASSERT_EQ(services('2').size(), 1u);
    const std::vector<int> ahead = services('1');
    ASSERT_EQ(ahead.size(), 1u) << inst.log();
    // Not yet the session's: the session answers as without a service.
    EXPECT_EQ(data_state(dma), std::make_pair(kIdle, ~uint64_t{0}));

    int port = 0;
    const int listener = kd_test::listen_on_loopback(1, &port);
    ASSERT_GE(listener, 0);
    ndmp_tcp_addr to{INADDR_LOOPBACK, static_cast<uint16_t>(port), 0, nullptr};
    ndmp_data_connect_request req{};
    req.addr.addr_type = NDMP_ADDR_TCP;
    req.addr.u.tcp.tcp_len = 1;
    req.addr.u.tcp.tcp_val = &to;
    EXPECT_EQ(dma.body_error(kDataStartDataConnect, &req), NDMP_NO_ERR) << inst.log();
    EXPECT_EQ(data_state(dma).first, kConnected);
    EXPECT_EQ(services('1'), ahead);
    EXPECT_EQ(data_starts(), 1u) << inst.log();
    close(listener);
}

// Sessions that never connect their data service: the one started ahead
// ends with each, without complaint.
TEST_F(NdmpdDataStart, OneNeverTakenOverEndsWithTheSession)
{
    start();
    std::vector<int> ended;
    for (int round = 0; round < 2; ++round) {
        Dma dma;
        login(dma);
        ASSERT_EQ(open_tape(dma, drive_dir), NDMP_NO_ERR) << mover_log();
        ASSERT_EQ(size_records(dma), NDMP_NO_ERR) << mover_log();
        // The last session's services may still be on their way out.
        for (char mode : {'1', '2'})
            for (int pid : services(mode))
                if (std::find(ended.begin(), ended.end(), pid) == ended.end())
                    ended.push_back(pid);
    }
    ASSERT_EQ(ended.size(), 4u);
    for (int pid : ended)
        EXPECT_TRUE(within(std::chrono::seconds(30), [&] { return kill(pid, 0) != 0; })) << pid;
    const std::string data_log = kd_test::read_file(temp + "/kdndmpdds.log");
    EXPECT_EQ(data_log.find("can't make the service context"), std::string::npos) << data_log;
    EXPECT_EQ(data_starts(), 2u);
}

} // namespace
