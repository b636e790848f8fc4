// KDN ARGS and SET_SECTIONOID through the session to the data service with
// the engine's frame (kdndmpd_frame_engine): the options reach the engine
// that a following backup runs.
#include <gtest/gtest.h>

#include <cstring>
#include <netinet/in.h>
#include <string>
#include <vector>

#include "ndmp/client/np.h"
#include "ndmp/common/xdr/ndmp_xdr.h"
#include "platform/ipc/shared_memory.h"
#include "programs/testsupport/ndmpd_engine_fixture.h"
#include "testsupport/scratch_dir.h"

namespace
{

using kd_test::Dma;
using kd_test::EnvPair;
using kd_test::LoopbackMover;

constexpr uint32_t kArgs = 0x20C00302, kSectionOid = 0x20C00304;

struct ArgsAnswer {
    uint32_t error = 1000, value = 1000;
};

ArgsAnswer args(Dma &dma, std::vector<EnvPair> options)
{
    std::vector<ndmp_pval> v;
    for (EnvPair &p : options)
        v.push_back(ndmp_pval{p.name.data(), p.value.data()});
    ndmp_kdn_pval_list req{static_cast<uint32_t>(v.size()), v.data()};
    ArgsAnswer a;
    void *reply = nullptr;
    if (dma.request(kArgs, &req, &reply) != 0 || reply == nullptr) return a;
    a.error = static_cast<ndmp_kdn_args_reply *>(reply)->error;
    a.value = static_cast<ndmp_kdn_args_reply *>(reply)->value;
    ndmpFreeMessage(dma.conn());
    return a;
}

uint32_t section(Dma &dma, uint32_t oid)
{
    ndmp_kdn_set_sectionoid_request req{oid};
    return dma.body_error(kSectionOid, &req);
}

using NdmpdKdnData = kd_test::NdmpdEngine;

TEST_F(NdmpdKdnData, TheOptionsReachTheEngineOfTheFollowingBackup)
{
    login(dma);
    // Neither goes anywhere without a data service.
    EXPECT_EQ(args(dma, {{"KD_INDEX", ""}}).error, NDMP_ILLEGAL_STATE_ERR);
    EXPECT_EQ(section(dma, 7), NDMP_ILLEGAL_STATE_ERR);
    // A connect that fails leaves a data service IDLE: the section id is
    // taken, the options wait for a connection.
    ASSERT_NE(kd_test::connect_to_closed_port(dma), NDMP_NO_ERR);
    EXPECT_EQ(section(dma, 7), NDMP_NO_ERR);
    EXPECT_EQ(args(dma, {{"KD_INDEX", ""}}).error, NDMP_ILLEGAL_STATE_ERR);

    LoopbackMover mover;
    ASSERT_EQ(connect(mover), NDMP_NO_ERR) << data_log();
    const ArgsAnswer answer =
        args(dma, {{"KD_CLIENT", "c1"}, {"KD_LEVEL", "i"}, {"KD_INDEX", ""}, {"KD_JOB", "j42"}});
    EXPECT_EQ(answer.error, NDMP_NO_ERR) << data_log();
    EXPECT_EQ(answer.value, 0u);
    EXPECT_TRUE(in_data_log("svc_datakdnargs:    job ID is j42")) << data_log();
    ASSERT_EQ(begin(kStartBackup, tree("records=1")), NDMP_NO_ERR) << data_log();
    // The name type the data service gives when none was chosen: NT.
    EXPECT_TRUE(posted(kLog, "frame engine: options client c1 level 10 given 1 index 1 name "
                             "type 3 job j42"))
        << data_log();
    EXPECT_TRUE(halted(1, 0)) << data_log();
    // KD_INDEX: the engine's index records reach the DMA, escaped.
    EXPECT_TRUE(posted(0x20C00360, "Zrecords=1\n a\\\\b\\nc\n")) << data_log();
}

// The option step's errors are the answer. A data service serves one
// request and keeps its options, so each case has a session of its own.
TEST_F(NdmpdKdnData, TheOptionStepsErrorIsTheAnswer)
{
    struct Case {
        std::vector<EnvPair> options;
        uint32_t error;
        const char *logged; // in the data log
    };
    const Case cases[] = {
        {{{"KD_VERBOSE", ""}, {"KD_FOO", ""}, {"KD_LIST", ""}}, NP_ERR_UNKNOWN_ENV, nullptr},
        // 1: a value error stopped the scan at the next entry.
        {{{"KD_LEVEL", "x"}, {"KD_VERBOSE", ""}}, 1, "Invalid backup level 'x'"},
        // A QMT area that no client made: the attach's error.
        {{{"KD_SHM", "area1"}}, SSM_ERR_NOT_IN_USE, "dsinit: shmem_init failed"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.options.front().name);
        Dma session;
        login(session);
        LoopbackMover mover;
        ASSERT_EQ(connect(mover, &session), NDMP_NO_ERR) << data_log();
        const ArgsAnswer answer = args(session, c.options);
        EXPECT_EQ(answer.error, c.error) << data_log();
        EXPECT_EQ(answer.value, 0u);
        if (c.logged != nullptr) {
            EXPECT_TRUE(reported(c.logged, &session)) << data_log();
        }
    }
}

// Options over many slots arrive whole and in order; a pair no slot holds
// is refused before anything reaches the service, which serves on.
TEST_F(NdmpdKdnData, ALongListArrivesWholeAndAnOversizedPairIsRefused)
{
    login(dma);
    LoopbackMover mover;
    ASSERT_EQ(connect(mover), NDMP_NO_ERR) << data_log();
    // Each text within the wire's 4096, the pair beyond a slot's room.
    const ArgsAnswer too_big =
        args(dma, {{"KD_" + std::string(4087, 'N'), std::string(4095, 'v')}});
    EXPECT_EQ(too_big.error, 20u);
    EXPECT_TRUE(posted(kLog, "ndmpdKdnArgs:    trouble sending envvars to data service"));
    std::vector<EnvPair> many;
    for (int i = 0; i < 400; i++)
        many.push_back({"KD_CLIENT", "client" + std::to_string(i) + std::string(50, '.')});
    EXPECT_EQ(args(dma, many).error, NDMP_NO_ERR) << data_log();
    ASSERT_EQ(begin(kStartBackup, tree("records=1")), NDMP_NO_ERR) << data_log();
    EXPECT_TRUE(posted(kLog, "frame engine: options client client399" + std::string(50, '.')))
        << data_log();
    EXPECT_TRUE(halted(1, 0)) << data_log();
}

// The interface list, answered by the session alone: the loopback is there
// as an IPv4 address (type 1), ::1 as an IPv6 one where the host has it.
TEST_F(NdmpdKdnData, TheInterfaceListHoldsTheLoopback)
{
    login(dma);
    void *reply = nullptr;
    ASSERT_EQ(dma.request(0x20C00381, nullptr, &reply), 0);
    ASSERT_NE(reply, nullptr);
    auto *r = static_cast<ndmp_kdn_get_iface_list_reply *>(reply);
    EXPECT_EQ(r->error, NDMP_NO_ERR);
    bool v4 = false, v6 = false;
    const unsigned char v6_loopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    for (uint32_t i = 0; i < r->ifaces_len; i++) {
        const ndmp_addr &a = r->ifaces_val[i].address;
        if (a.addr_type == NDMP_ADDR_TCP && a.u.tcp.tcp_len == 1)
            v4 = v4 || a.u.tcp.tcp_val[0].ip_addr == INADDR_LOOPBACK;
        if (a.addr_type == NDMP_ADDR_TCP6 && a.u.tcp6.tcp6_len == 1)
            v6 = v6 || std::memcmp(a.u.tcp6.tcp6_val[0].ip6_addr, v6_loopback, 16) == 0;
    }
    ndmpFreeMessage(dma.conn());
    EXPECT_TRUE(v4);
    if (kd_test::exists("/proc/net/if_inet6") &&
        kd_test::read_file("/proc/net/if_inet6").find("00000000000000000000000000000001") !=
            std::string::npos) {
        EXPECT_TRUE(v6);
    }
}

} // namespace
