// The session: its connection status, the protocol version, who is served
// before the login, the logins by token, and the extension negotiation.
#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <set>

#include "programs/kdndmpd/session/ndmpd_session.h"
#include "programs/testsupport/ndmpd_dma.h"
#include "programs/kdndmpd/session/tests/support/ndmpd_fixture.h"

namespace
{

using kd_test::Dma;
using kd_test::NdmpdSessionTest;
using kd_test::RawDma;
using kd_test::RawReply;

TEST_F(NdmpdSessionTest, StatusThenOneProtocolVersion)
{
    start();
    {
        Dma dma;
        ASSERT_TRUE(dma.connect(server.port()));
        ASSERT_GE(dma.posts().size(), 1u);
        const kd_test::DmaPost &status = dma.posts()[0];
        EXPECT_EQ(status.code, 0x502u);
        EXPECT_EQ(status.reason, 0u);
        EXPECT_EQ(status.version, 4u);
        EXPECT_EQ(status.text, "");
        EXPECT_EQ(dma.open(4), 0u);
        EXPECT_EQ(dma.open(4), 19u);
    }
    Dma dma; // served once the first one went
    ASSERT_TRUE(dma.connect(server.port()));
    EXPECT_EQ(dma.open(5), 9u);
    EXPECT_EQ(dma.open(1), 9u);
    EXPECT_EQ(dma.open(3), 0u);
}

// Every row of the table at every version, before and after the login:
// before it only the opening, closing and login requests are served; a
// message the server only sends is never served.
TEST_F(NdmpdSessionTest, TheLoginGatesEveryOtherRequest)
{
    start();
    const std::set<uint32_t> open_codes = {0x900, 0x901, 0x902, 0x103, 0x108, 0x20C00200};
    size_t size = 0;
    const ndmp_msg_row *table = ndmpdMessageTable(&size);
    ASSERT_EQ(size / sizeof(ndmp_msg_row), 109u); // 108 rows and the end
    for (uint16_t version = 2; version <= 4; ++version) {
        for (int login = 0; login < 2; ++login) {
            RawDma raw;
            ASSERT_TRUE(raw.connect(server.port()));
            ASSERT_TRUE(raw.send(0x900, {0, 0, 0, static_cast<unsigned char>(version)}));
            RawReply r;
            ASSERT_TRUE(raw.read_reply(&r));
            ASSERT_EQ(r.body, (kd_test::Bytes{0, 0, 0, 0}));
            if (login) {
                unsigned char token[16];
                ASSERT_TRUE(new_token(token));
                kd_test::Bytes body(20, 0xFF);
                body[0] = 0x7F;
                std::memcpy(body.data() + 4, token, 16);
                ASSERT_TRUE(raw.send(0x901, body));
                ASSERT_TRUE(raw.read_reply(&r));
                ASSERT_EQ(r.body, (kd_test::Bytes{0, 0, 0, 0})) << inst.log();
            }
            for (const ndmp_msg_row *row = table; row->code != 0; ++row) {
                uint32_t lo = row->versions & 0xFFFF, hi = row->versions >> 16;
                bool extension = row->code > 0xFFFF;
                // extensions at the class versions a DMA gets without asking
                if (extension ? lo != 1 : (version < lo || version > hi)) continue;
                if (row->code == 0x902 || row->code == 0x900 || row->code == 0x901) continue;
                // SSL_LISTEN's reply is followed by the server's TLS
                // handshake, which the next plain record ends (the SEC
                // tests run it to its end).
                if (row->code == 0x20C00200) continue;
                bool server_only = row->handler == nullptr;
                // A request goes as a header alone (a body fails to decode
                // once it passed the gate); a message the server only sends
                // gets zeros that decode as its empty body.
                ASSERT_TRUE(raw.send(row->code, kd_test::Bytes(server_only ? 256 : 0, 0)))
                    << std::hex << row->code;
                ASSERT_TRUE(raw.read_reply(&r)) << std::hex << row->code;
                EXPECT_EQ(r.code, row->code);
                bool open =
                    open_codes.count(row->code) != 0 || (row->code == 0x100 && version == 2);
                if (row->code == 0x502)
                    EXPECT_EQ(r.error, 1u);
                else if (!login && !open)
                    EXPECT_EQ(r.error, 4u) << std::hex << row->code << " v" << version;
                else if (server_only)
                    EXPECT_EQ(r.error, 1u) << std::hex << row->code << " v" << version;
                else
                    EXPECT_NE(r.error, 4u) << std::hex << row->code << " v" << version;
            }
            ASSERT_TRUE(raw.send(0x902));
            EXPECT_TRUE(raw.closed_within(10000));
        }
    }
}

TEST_F(NdmpdSessionTest, TokensAreGoodOnceAndNeedTheDaemon)
{
    start();
    unsigned char token[16];
    ASSERT_TRUE(new_token(token));
    {
        Dma dma;
        ASSERT_TRUE(dma.connect(server.port()));
        ASSERT_EQ(dma.open(4), 0u);
        EXPECT_EQ(dma.token_auth(token), 0u) << inst.log();
        EXPECT_TRUE(ndmpGetAuthorized(dma.conn()) != 0);
    }
    {
        Dma dma;
        ASSERT_TRUE(dma.connect(server.port()));
        ASSERT_EQ(dma.open(4), 0u);
        EXPECT_EQ(dma.token_auth(token), 4u);
        ndmp_connect_client_auth_request none{};
        EXPECT_EQ(dma.body_error(0x901, &none), 9u);
        ndmp_connect_client_auth_request md5{};
        md5.auth_data.auth_type = 2;
        md5.auth_data.u.auth_md5.auth_id = const_cast<char *>("someone");
        EXPECT_NE(dma.body_error(0x901, &md5), 0u);
    }
    ASSERT_TRUE(new_token(token));
    daemon.signal(SIGKILL);
    int status = 0;
    ASSERT_TRUE(daemon.wait_exit(&status));
    Dma dma;
    ASSERT_TRUE(dma.connect(server.port()));
    ASSERT_EQ(dma.open(4), 0u);
    EXPECT_EQ(dma.token_auth(token), 20u);
    EXPECT_NE(inst.log().find("ndmpdConnectClientAuth: can't connect to local kdserviced"),
              std::string::npos);
}

TEST_F(NdmpdSessionTest, ExtensionVersionsAreNegotiatedOnce)
{
    start();
    auto set = [](Dma &dma, std::vector<ndmp_class_version> pairs) {
        ndmp_config_set_ext_list_request req{static_cast<uint32_t>(pairs.size()), pairs.data()};
        return dma.body_error(0x109, &req);
    };
    auto get = [](Dma &dma, uint32_t *classes) {
        void *reply = nullptr;
        int r = dma.request(0x10A, nullptr, &reply);
        if (r != 0 || reply == nullptr) return 1000u;
        auto *list = static_cast<ndmp_config_get_ext_list_reply *>(reply);
        uint32_t error = list->error;
        *classes = list->class_list_len;
        ndmpFreeMessage(dma.conn());
        return error;
    };
    uint32_t classes = 0;
    {
        Dma dma;
        authorized(dma);
        EXPECT_EQ(get(dma, &classes), 0u);
        EXPECT_EQ(classes, 3u);
        EXPECT_EQ(set(dma, {{0x20C0, 2}}), 28u);
        EXPECT_EQ(set(dma, {{0x2050, 1}, {0x2050, 1}}), 29u);
        EXPECT_EQ(set(dma, {{0x1234, 1}}), 27u);
        EXPECT_EQ(set(dma, {{0x7FF0, 2}}), 0u);
        EXPECT_EQ(set(dma, {{0x7FF0, 1}}), 30u);
        int err = 0;
        ASSERT_TRUE(ndmpSetClassVersion(dma.conn(), 0x7FF0, 2, &err));
        ndmp_test_echo_request_v2 echo{const_cast<char *>("hello"), 77};
        void *reply = nullptr;
        ASSERT_EQ(dma.request(0x7FF00000, &echo, &reply), 0);
        auto *back = static_cast<ndmp_test_echo_reply_v2 *>(reply);
        EXPECT_STREQ(back->text, "hello");
        EXPECT_EQ(back->value, 77u);
        ndmpFreeMessage(dma.conn());
    }
    {
        Dma dma;
        authorized(dma);
        EXPECT_EQ(set(dma, {}), 0u);
        EXPECT_EQ(get(dma, &classes), 30u);
        EXPECT_EQ(set(dma, {}), 30u);
    }
    {
        Dma dma;
        authorized(dma);
        ndmp_kdn_pval_list args{};
        // Refused in the body: credentials need TLS on the connection.
        EXPECT_EQ(dma.request(0x20C00300, &args, nullptr), 0);
        EXPECT_EQ(get(dma, &classes), 30u);
        EXPECT_EQ(set(dma, {{0x7FF0, 2}}), 30u);
        ASSERT_TRUE(dma.wait_posts(2));
        EXPECT_NE(dma.posts().back().text.find("ndmpdKdnSetCredentials"), std::string::npos);
    }
}

// A silent peer, then one that falls silent inside a record: each is closed
// at the login deadline, and the DMA after them is served.
TEST_F(NdmpdSessionTest, AConnectionNotLoggedInInTimeIsClosed)
{
    start();
    RawDma silent, half;
    ASSERT_TRUE(silent.connect(server.port()));
    ASSERT_TRUE(half.connect(server.port())); // waits in the listen queue
    const kd_test::Bytes record = RawDma::record(1, 0x7FF00000, {0, 0, 0, 4, 'a', 'b', 'c', 'd'});
    ASSERT_TRUE(half.send_bytes(kd_test::Bytes(record.begin(), record.begin() + 20)));
    EXPECT_TRUE(silent.closed_within((NDMPD_AUTH_DEADLINE_SECONDS + 15) * 1000));
    EXPECT_TRUE(half.closed_within((NDMPD_AUTH_DEADLINE_SECONDS + 15) * 1000));
    Dma next;
    authorized(next);
    std::string log = inst.log();
    size_t first = log.find("not authorized within 30 seconds");
    ASSERT_NE(first, std::string::npos);
    EXPECT_NE(log.find("not authorized within 30 seconds", first + 1), std::string::npos) << log;
}

} // namespace
