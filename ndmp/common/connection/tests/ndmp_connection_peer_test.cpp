// The connection layer against peers nobody here wrote: ndmjob (an NDMP
// v2-v4 implementation) as the server, and the NDMP dissector of tshark as
// the judge of what both sides put on the wire.
#include <arpa/inet.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ndmp/common/connection/ndmp_connection.h"
#include "ndmp/testsupport/ndmp_peers.h"
#include "ndmp/testsupport/ndmp_test_server.h"
#include "ndmp/testsupport/ndmp_test_tables.h"

namespace
{

// One entry goes into both vectors for each connection status post, so index i in one and the
// other describes the same greeting.
struct Seen {
    std::vector<uint32_t> sequences;
    std::vector<uint16_t> status_versions;
};
// It is global because a post handler receives nothing but the connection and the body. Entries
// pile up over the sessions of one test, which the three-version test counts on, and SetUp empties
// it between tests.
Seen g_seen;

// The handler that SetUp places in the client table. The body's type follows from the message
// code, so the cast is made only after the code has been compared; other posts are ignored.
void on_post(ndmp_connection *c, void *body)
{
    const ndmp_header *h = ndmpGetCurrentHeader(c);
    if (h->message == kd_test::kNotifyConnectionStatus) {
        g_seen.sequences.push_back(h->sequence);
        g_seen.status_versions.push_back(
            static_cast<ndmp_notify_connection_status_post *>(body)->protocol_version);
    }
}

class NdmpPeers : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        ndmp__init();
        g_seen = Seen{};
        table_ = kd_test::ndmp_client_table(on_post);
    }
    void TearDown() override { ndmp__term(); }

    // One session at version against port: greeting, open, login, the
    // CONFIG requests. Returns the server info's vendor and product.
    void session(int port, uint16_t version, std::string *vendor = nullptr,
                 std::string *product = nullptr, bool echo = false)
    {
        SCOPED_TRACE("version " + std::to_string(version));
        ndmp_connection *c = ndmpCreateConnection(table_.data(), kd_test::ndmp_table_size(table_));
        // A failed ASSERT returns from session() alone and the calling test goes on. The requests
        // below use EXPECT instead, so that a failed one still lets the close and the destroy be
        // reached.
        ASSERT_NE(c, nullptr);
        ASSERT_EQ(ndmpConnect(c, "127.0.0.1", port, nullptr), 0);
        // Takes in the server's greeting, which runs on_post, before the first request goes out.
        EXPECT_EQ(ndmpPoll(c, 1), 0);
        ndmpSetVersion(c, version);
        ndmp_connect_open_request open{version};
        EXPECT_EQ(ndmpSendRequest(c, kd_test::kConnectOpen, 0, &open, nullptr), 0);
        ndmp_connect_client_auth_request auth{};
        // The type selects the union arm that is encoded, so it has to agree with the auth_text
        // fields filled in below.
        auth.auth_data.auth_type = NDMP_AUTH_TEXT;
        auth.auth_data.u.auth_text.name = const_cast<char *>("ndmp");
        auth.auth_data.u.auth_text.value = const_cast<char *>("ndmp");
        EXPECT_EQ(ndmpSendRequest(c, kd_test::kConnectClientAuth, 0, &auth, nullptr), 0);
        // The client keeps its own authorized mark, which posts from the server need. It is set
        // here even when the login's EXPECT failed.
        ndmpSetAuthorized(c, 1);
        void *reply = nullptr;
        EXPECT_EQ(ndmpSendRequest(c, kd_test::kConfigGetHostInfo, 0, nullptr, &reply), 0);
        EXPECT_NE(reply, nullptr);
        ndmpFreeMessage(c);
        if (echo) {
            // An extension message between standard ones.
            ndmp_test_echo_request_v1 q{const_cast<char *>("hello")};
            // The result is left unchecked: what counts is that an extension record crosses the
            // wire. It uses up client sequence 4, so the server info request after it is 5 instead
            // of 4.
            ndmpSendRequest(c, kd_test::kTestEcho, 0, &q, nullptr);
            ndmpFreeMessage(c);
        }
        // Version 2 sessions skip this request, so vendor and product stay empty for them.
        if (version >= 3) {
            EXPECT_EQ(ndmpSendRequest(c, kd_test::kConfigGetServerInfo, 0, nullptr, &reply), 0);
            if (reply != nullptr) {
                auto *info = static_cast<ndmp_config_get_server_info_reply *>(reply);
                // The assignments copy the text out while the reply still exists; ndmpFreeMessage
                // below ends the life of what info points to.
                if (vendor != nullptr) *vendor = info->vendor_name;
                if (product != nullptr) *product = info->product_name;
            }
            ndmpFreeMessage(c);
        }
        EXPECT_EQ(ndmpSendRequest(c, kd_test::kConfigGetConnectionType, 0, nullptr, &reply), 0);
        ndmpFreeMessage(c);
        EXPECT_EQ(ndmpSendRequest(c, kd_test::kConnectClose, 0, nullptr, nullptr), 0);
        ndmpDestroyConnection(c);
    }

    std::vector<ndmp_msg_row> table_;
};

TEST_F(NdmpPeers, NdmjobAnswersTheClientRowsAtEveryVersion)
{
    KD_NDMP_NEED_TOOL(kd_test::ndmjob_missing());
    kd_test::OutsideProgram ndmjob;
    int port = kd_test::free_port();
    ASSERT_TRUE(kd_test::start_ndmjob(ndmjob, port)) << ndmjob.output();
    // One ndmjob process serves the three sessions in turn.
    for (uint16_t version : {2, 3, 4}) {
        std::string vendor, product;
        session(port, version, &vendor, &product);
        if (version >= 3) {
            EXPECT_EQ(vendor, "PublicDomain");
            EXPECT_EQ(product, "NDMJOB");
        }
    }
    // One greeting per session. The ASSERT also guards the indexing in the loop below.
    ASSERT_EQ(g_seen.sequences.size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
        // Sequences start again at 1 on each connection. The greeting names version 4 whatever the
        // session then opens, since it arrives before CONNECT_OPEN.
        EXPECT_EQ(g_seen.sequences[i], 1u);
        EXPECT_EQ(g_seen.status_versions[i], 4);
    }
    // The input is closed before the wait, as ndmjob is expected to end on that. How it ended is
    // not examined.
    ndmjob.close_input();
    int status = 0;
    EXPECT_TRUE(ndmjob.wait_exit(&status));
}

// The messages of a dump as tshark lists them: one line per NDMP message,
// "code,sequence,reply sequence".
std::string listed(const std::string &dump, int client_port)
{
    bool ok = false;
    // The order of these fields is the order of the columns in the expected lists, which are
    // separated by tabs.
    std::string out = kd_test::dissect(dump, client_port, "ndmp",
                                       {"ndmp.msg", "ndmp.sequence", "ndmp.reply_sequence"}, &ok);
    EXPECT_TRUE(ok) << out;
    return out;
}

// What tshark finds malformed or marks as an error in the dump; an empty string means nothing. The
// check of ok keeps a failed run, which might also print nothing, from passing as a dump without
// faults.
std::string faults(const std::string &dump, int client_port)
{
    bool ok = false;
    std::string out =
        kd_test::dissect(dump, client_port, "_ws.malformed || _ws.expert.severity==error", {}, &ok);
    EXPECT_TRUE(ok) << out;
    return out;
}

TEST_F(NdmpPeers, DissectorFindsBothSidesWellFormed)
{
    KD_NDMP_NEED_TOOL(kd_test::dissector_missing());
    KD_NDMP_NEED_TOOL(kd_test::ndmjob_missing());
    kd_test::OutsideProgram ndmjob;
    int port = kd_test::free_port();
    ASSERT_TRUE(kd_test::start_ndmjob(ndmjob, port)) << ndmjob.output();
    for (uint16_t version : {3, 4}) {
        SCOPED_TRACE(version);
        // A relay for each version, so that a dump holds one session and its sequences count from
        // 1.
        kd_test::NdmpRelay relay(port);
        session(relay.port(), version);
        relay.finish();
        std::string dump = relay.text2pcap_dump();
        EXPECT_EQ(faults(dump, 40000), "");
        // The greeting, then each request with the peer's reply. ndmjob may
        // answer CONNECT_CLOSE before the socket goes, though nobody waits.
        std::string list = listed(dump, 40000);
        // The greeting took the peer's sequence 1 and the five replies took 2 to 6, so a reply to
        // close request 6 is numbered 7. Cutting it off gives one expected list for both outcomes.
        const std::string close_reply = "0x00000902\t7\t6\n";
        // The size is compared first because the subtraction is unsigned and would wrap on a
        // shorter list.
        if (list.size() > close_reply.size() &&
            list.compare(list.size() - close_reply.size(), close_reply.size(), close_reply) == 0)
            list.resize(list.size() - close_reply.size());
        EXPECT_EQ(list, "0x00000502\t1\t0\n"
                        "0x00000900\t1\t0\n0x00000900\t2\t1\n"
                        "0x00000901\t2\t0\n0x00000901\t3\t2\n"
                        "0x00000100\t3\t0\n0x00000100\t4\t3\n"
                        "0x00000108\t4\t0\n0x00000108\t5\t4\n"
                        "0x00000102\t5\t0\n0x00000102\t6\t5\n"
                        "0x00000902\t6\t0\n");
    }
}

TEST_F(NdmpPeers, DissectorShowsExtensionsAsDataAndKeepsDecoding)
{
    KD_NDMP_NEED_TOOL(kd_test::dissector_missing());
    kd_test::HelperProcess server;
    ASSERT_TRUE(server.start(kd_test::kNdmpTestServer, {"once"}));
    ASSERT_TRUE(server.wait_ready());
    kd_test::NdmpRelay relay(kd_test::ndmp_test_server_port(server));
    session(relay.port(), 4, nullptr, nullptr, true);
    relay.finish();
    std::string dump = relay.text2pcap_dump();
    EXPECT_EQ(faults(dump, 40001), "");
    std::string list = listed(dump, 40001);
    // The echo is not listed as an NDMP message, yet it still counts in the sequences: the
    // server's greeting is 1, its first three replies 2 to 4 and the echo's reply 5, so the server
    // info reply is 6, answering request 5.
    EXPECT_EQ(list.find("0x7ff00000"), std::string::npos) << list;
    // The standard request after the echo still decodes.
    EXPECT_NE(list.find("0x00000108\t5\t0\n0x00000108\t6\t5\n"), std::string::npos) << list;
    int status = 0;
    EXPECT_TRUE(server.wait_exit(&status));
}

TEST_F(NdmpPeers, HostInformationAskedBeforeTheLoginIsRefusedInAWholeReply)
{
    KD_NDMP_NEED_TOOL(kd_test::dissector_missing());
    kd_test::HelperProcess server;
    ASSERT_TRUE(server.start(kd_test::kNdmpTestServer, {"once"}));
    ASSERT_TRUE(server.wait_ready());
    kd_test::NdmpRelay relay(kd_test::ndmp_test_server_port(server));
    // The steps are written out here because session() would log in before asking for the host
    // information.
    ndmp_connection *c = ndmpCreateConnection(table_.data(), kd_test::ndmp_table_size(table_));
    ASSERT_NE(c, nullptr);
    ASSERT_EQ(ndmpConnect(c, "127.0.0.1", relay.port(), nullptr), 0);
    EXPECT_EQ(ndmpPoll(c, 1), 0);
    ndmpSetVersion(c, 4);
    ndmp_connect_open_request open{4};
    EXPECT_EQ(ndmpSendRequest(c, kd_test::kConnectOpen, 0, &open, nullptr), 0);
    void *reply = nullptr;
    // The refusal travels in the error field of the reply body, so the call returns 0 and there is
    // a body to read. A refusal in the message header would be the return value instead.
    EXPECT_EQ(ndmpSendRequest(c, kd_test::kConfigGetHostInfo, 0, nullptr, &reply), 0);
    ASSERT_NE(reply, nullptr);
    EXPECT_EQ(static_cast<ndmp_config_get_host_info_reply *>(reply)->error,
              NDMP_NOT_AUTHORIZED_ERR);
    ndmpFreeMessage(c);
    EXPECT_EQ(ndmpSendRequest(c, kd_test::kConnectClose, 0, nullptr, nullptr), 0);
    ndmpDestroyConnection(c);
    relay.finish();
    EXPECT_EQ(faults(relay.text2pcap_dump(), 40003), "");
    int status = 0;
    EXPECT_TRUE(server.wait_exit(&status));
}

// Shows that faults() can fail at all, without which the empty results expected in the other tests
// would prove little.
TEST_F(NdmpPeers, DissectorCheckSeesATruncatedLogin)
{
    KD_NDMP_NEED_TOOL(kd_test::dissector_missing());
    // A greeting and an open, then CONNECT_CLIENT_AUTH whose user name
    // claims 100 bytes and brings 4. (The dissector takes a record as NDMP
    // only with a time stamp between 1980 and 2030.)
    std::string dump = "O\n000000 80 00 00 24 00 00 00 01 5f 00 00 00 00 00 00 00\n"
                       "000010 00 00 05 02 00 00 00 00 00 00 00 00 00 00 00 00\n"
                       "000020 00 00 00 04 00 00 00 00\n"
                       "I\n000000 80 00 00 1c 00 00 00 01 5f 00 00 00 00 00 00 00\n"
                       "000010 00 00 09 00 00 00 00 00 00 00 00 00 00 00 00 04\n"
                       "O\n000000 80 00 00 1c 00 00 00 02 5f 00 00 00 00 00 00 01\n"
                       "000010 00 00 09 00 00 00 00 01 00 00 00 00 00 00 00 00\n";
    // The record mark, 0x24, is 36 bytes and matches what follows: 24 of header, 4 of
    // authentication type, 4 of length and 4 of name. The framing is therefore whole, and the
    // length 0x64 is what runs past the end.
    std::string truncated = "I\n000000 80 00 00 24 00 00 00 02 5f 00 00 00 00 00 00 00\n"
                            "000010 00 00 09 01 00 00 00 00 00 00 00 00 00 00 00 01\n"
                            "000020 00 00 00 64 6e 64 6d 70\n";
    // The dump must pass without the login first, so that the fault found next can come from the
    // added record alone.
    EXPECT_EQ(faults(dump, 40002), "");
    EXPECT_NE(faults(dump + truncated, 40002).find("CONNECT_CLIENT_AUTH"), std::string::npos);
}

} // namespace
