// What the server puts on the wire, judged by tshark's NDMP dissector.
#include <gtest/gtest.h>

#include "ndmp/testsupport/ndmp_peers.h"
#include "programs/testsupport/ndmpd_dma.h"
#include "programs/kdndmpd/session/tests/support/ndmpd_fixture.h"

namespace
{

using kd_test::NdmpdSessionTest;

// One version 4 session runs through a relay, whose record is then dissected twice: the fault
// filter must select nothing, and the list of message codes must hold the expected ones.
TEST_F(NdmpdSessionTest, AQueryDissectsWithoutFaults)
{
    KD_NDMP_NEED_TOOL(kd_test::dissector_missing());
    start();
    kd_test::NdmpRelay relay(server.port());
    {
        kd_test::Dma dma;
        ASSERT_TRUE(dma.connect(relay.port()));
        ASSERT_EQ(dma.open(4), 0u);
        unsigned char token[16];
        ASSERT_TRUE(new_token(token));
        ASSERT_EQ(dma.token_auth(token), 0u);
        for (uint32_t code : {0x108u, 0x100u, 0x104u, 0x102u, 0x105u, 0x106u, 0x107u}) {
            void *reply = nullptr;
            EXPECT_EQ(dma.request(code, nullptr, &reply), 0) << std::hex << code;
            // Releases the reply received through the pointer before the next request is sent.
            ndmpFreeMessage(dma.conn());
        }
        ndmp_config_get_auth_attr_request attr{1};
        EXPECT_EQ(dma.body_error(0x103, &attr), 0u);
        EXPECT_EQ(dma.request(0x902, nullptr, nullptr), 0);
    }
    // The record is read only after the DMA went out of scope and the relay finished.
    relay.finish();
    std::string dump = relay.text2pcap_dump();
    bool ok = false;
    // Empty output counts as a pass only together with ok, so a failed dissector run cannot look
    // like a faultless one.
    std::string faults =
        kd_test::dissect(dump, 40001, "_ws.malformed || _ws.expert.severity==error", {}, &ok);
    EXPECT_TRUE(ok) << faults;
    EXPECT_EQ(faults, "");
    std::string list = kd_test::dissect(dump, 40001, "ndmp", {"ndmp.msg"}, &ok);
    EXPECT_TRUE(ok);
    // A substring search, so neither order nor repetition of the messages matters.
    for (const char *code : {"0x00000502", "0x00000900", "0x00000901", "0x00000108", "0x00000100",
                             "0x00000104", "0x00000102", "0x00000103", "0x00000902"})
        EXPECT_NE(list.find(code), std::string::npos) << code << "\n" << list;
}

} // namespace
