/*
 * Runs the buffered client calls against a proxy that the shared fixture starts, either well
 * behaved or told by name to misbehave. The proxy has to be started before a connection is made,
 * and the reply to a request is then read through the handle that holds the connection. The tests
 * cover the limits on a body, a refused ident, a connection lost halfway and the handles a
 * disconnect accepts.
 */
#include "core/messaging/ipc_connection_manager.h"
#include "core/messaging/connection_manager.h"
#include "core/messaging/tests/support/qmt_proxy_fixture.h"

#include <gtest/gtest.h>

#include <string>

namespace
{

using IpcConnectionManager = kd_test::ProxyTest;

TEST_F(IpcConnectionManager, IdentGoesInHostOrderAndBodiesUpToTheLimitArrive)
{
    start_proxy();
    connect();
    EXPECT_NE(proxy.output().find("ident 100400 7 2048\n"), std::string::npos) << proxy.output();
    EXPECT_EQ(qld__server_version(handle->connection), CVD_SOFTWARE_VERSION);
    EXPECT_EQ(qld__server_max_body(handle->connection), QLD_BODY_SIZE);

    // The 17-byte case comes after the refused one to show that a refusal leaves the connection
    // usable.
    struct Case {
        int body;
        int err;
    } cases[] = {{QLD_BODY_SIZE, 0}, {QLD_BODY_SIZE + 1, IPC_ERR_OVERFLOW}, {17, 0}};
    // Changing letters make a shifted or partly overwritten echo differ from what was sent, which
    // a run of one letter would hide.
    std::string big(QLD_BODY_SIZE + 1, 'q');
    for (size_t i = 0; i < big.size(); ++i)
        big[i] = static_cast<char>('a' + i % 26);
    for (const Case &c : cases) {
        // The length counts header and body together: 17 bytes of body give the 33 in the last
        // request recorded below.
        ns_header h{200, 1, 0, static_cast<uint32_t>(NS_HEADER_SIZE + c.body), 0, {}};
        int err = 0;
        EXPECT_EQ(qld__sar(handle->connection, &h, big.data(), &err), c.err == 0) << c.body;
        EXPECT_EQ(err, c.err) << c.body;
        if (c.err != 0) continue;
        EXPECT_TRUE(qld__right_type(handle->connection, 200, 2, &err));
        EXPECT_EQ(std::string(reinterpret_cast<char *>(handle->reply_body),
                              handle->reply_header->length - NS_HEADER_SIZE),
                  big.substr(0, static_cast<size_t>(c.body)));
    }
    // The refused body never reached the proxy.
    EXPECT_EQ(requests(), (std::vector<std::string>{"23 2 56", "200 1 2064", "200 1 33"}));
}

TEST_F(IpcConnectionManager, IdentAnsweredWithAStatusFails)
{
    start_proxy("status_ident");
    qld_handle *h = nullptr;
    int err = 0;
    EXPECT_FALSE(qld__connect_buffered(QSP_ENDPOINT, &h, &err));
    EXPECT_EQ(err, QLD_ERR_REMOTE_FAILED);
    EXPECT_EQ(h, nullptr);
    EXPECT_NE(trace().find("init_qld_server: from check_response 0x20009104"), std::string::npos)
        << trace();
}

TEST_F(IpcConnectionManager, LostConnectionFailsThisCallAndEveryLaterOne)
{
    start_proxy("close_on_query");
    connect();
    ns_header query{CVD_MODULE_QSP, QSP_QUERY_PIECE_MT, 0, QSP_QUERY_PIECE_LEN, 0, {}};
    // The proxy closes during the first pass. The second pass starts with err at 0 again, so the
    // same error must be reported anew on the dead connection.
    for (const char *when : {"while the reply is awaited", "afterwards"}) {
        int err = 0;
        EXPECT_FALSE(qld__sar(handle->connection, &query, handle->request_body, &err)) << when;
        EXPECT_EQ(err, NS_SOCK_RESET) << when;
    }
}

TEST_F(IpcConnectionManager, DisconnectTakesOnlyOpenConnections)
{
    start_proxy();
    connect();
    int not_a_connection = 0;
    qld_handle stranger{};
    // A non-null pointer that no connect returned, so a check for null alone would not refuse it.
    stranger.connection = reinterpret_cast<qld_connection *>(&not_a_connection);
    qld_handle *unknown = &stranger, *none = nullptr;
    for (qld_handle **h : {&unknown, &none}) {
        int err = 0;
        EXPECT_FALSE(qld__disconnect_buffered(h, &err));
        EXPECT_EQ(err, QLD_ERR_INVALID_HANDLE);
    }
    int err = 0;
    EXPECT_TRUE(qld__disconnect_buffered(&handle, &err));
    EXPECT_EQ(handle, nullptr);
}

} // namespace
