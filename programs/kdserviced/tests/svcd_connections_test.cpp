// Connections of the real program: the gate before and after the
// handshake, malformed and refused handshakes that keep the connection, the
// limited state of a peer without certificate, the test module and
// pipelined requests.
#include <gtest/gtest.h>

#include "core/catalog/catalog_database.h"
#include "core/objects/object_repository.h"
#include "core/objects/object_store.h"
#include "core/tools/tools.h"
#include "programs/kdserviced/tests/support/svcd_fixture.h"

namespace
{

using kd_test::Bytes;
using kd_test::RawMessage;
using kd_test::RawPeer;

constexpr int kConnectionsEcho = 3;

class KdservicedConnections : public kd_test::ServicedFixture
{
  protected:
    void SetUp() override
    {
        ServicedFixture::SetUp();
        start();
    }
    static Bytes ident_with_version(uint32_t version)
    {
        Bytes b = RawPeer::ident_body();
        kd_test::put_word(b, CVD_IDENT_REQ_VERSION_AT, version);
        return b;
    }
};

// Before the handshake only IDENT and SET_USER are served, and what else
// comes is answered without losing the connection.
TEST_F(KdservicedConnections, TheGateBeforeTheHandshakeKeepsTheConnection)
{
    RawPeer p;
    ASSERT_TRUE(p.connect(daemon.port()));
    EXPECT_EQ(p.status_of(CVD_MODULE_QDB, 1, Bytes(24, 0)), CVD_ERR_UNKNOWN_MESSAGE);
    EXPECT_EQ(p.status_of(CVD_MODULE_NS, kConnectionsEcho, Bytes(8, 1)), CVD_ERR_UNKNOWN_MESSAGE);
    EXPECT_EQ(p.status_of(CVD_MODULE_GEN, GEN__SET_USER_REQ_MT, Bytes(108, 0), 1),
              CVD_ERR_UNKNOWN_MESSAGE);
    // An IDENT of header version 4, and one too short.
    EXPECT_EQ(p.status_of(CVD_MODULE_GEN, GEN__IDENT_REQ_MT, RawPeer::ident_body(), 4),
              CVD_ERR_MALFORMED);
    EXPECT_EQ(p.status_of(CVD_MODULE_GEN, GEN__IDENT_REQ_MT, Bytes(39, 0), 5), CVD_ERR_MALFORMED);
    // A version the tools refuse, then again a request that is not GEN.
    EXPECT_EQ(p.status_of(CVD_MODULE_GEN, GEN__IDENT_REQ_MT, ident_with_version(1), 5),
              QTL_ERR_CLIENT_TOO_OLD);
    EXPECT_EQ(p.status_of(CVD_MODULE_CVD, CVD__TIME_REQ_MT, {}), CVD_ERR_UNKNOWN_MESSAGE);
    // The same connection then passes.
    ASSERT_TRUE(p.handshake());
    RawMessage m;
    EXPECT_EQ(p.status_of(CVD_MODULE_NS, kConnectionsEcho, Bytes{1, 2, 3}, 0, &m), 0);
    EXPECT_EQ(m.body, (Bytes{1, 2, 3}));
}

// A SET_USER whose name fills its 50 bytes without a terminating zero is
// malformed; the peer may send a proper one.
TEST_F(KdservicedConnections, SetUserNamesMustEndInTheirField)
{
    RawPeer p;
    ASSERT_TRUE(p.connect(daemon.port()));
    RawMessage m;
    ASSERT_TRUE(p.send(CVD_MODULE_GEN, GEN__IDENT_REQ_MT, RawPeer::ident_body(), 5) && p.read(&m));
    ASSERT_EQ(m.message, GEN__IDENT_RES_MT);
    EXPECT_EQ(kd_test::word_at(m.body, CVD_IDENT_RES_VERSION_AT), 100400u);
    EXPECT_EQ(kd_test::word_at(m.body, CVD_IDENT_RES_MAX_BODY_AT), 2144u);
    EXPECT_EQ(
        std::string(reinterpret_cast<const char *>(m.body.data() + CVD_IDENT_RES_DESCRIPTION_AT)),
        "KDN services daemon");
    Bytes su(108, 0);
    std::fill(su.begin() + 8, su.begin() + 58, 'u');
    EXPECT_EQ(p.status_of(CVD_MODULE_GEN, GEN__SET_USER_REQ_MT, su, 1), CVD_ERR_MALFORMED);
    EXPECT_EQ(p.status_of(CVD_MODULE_GEN, GEN__SET_USER_REQ_MT, Bytes(107, 0), 1),
              CVD_ERR_MALFORMED);
    su[57] = 0;
    EXPECT_EQ(p.status_of(CVD_MODULE_GEN, GEN__SET_USER_REQ_MT, su, 1, &m), 0);
    EXPECT_EQ(m.message, GEN__SET_USER_RES_MT);
    // Identified: SET_USER again is answered the same way, a bad one too.
    su[57] = 'u';
    EXPECT_EQ(p.status_of(CVD_MODULE_GEN, GEN__SET_USER_REQ_MT, su, 1), CVD_ERR_MALFORMED);
    su[57] = 0;
    EXPECT_EQ(p.status_of(CVD_MODULE_GEN, GEN__SET_USER_REQ_MT, su, 1, &m), 0);
    EXPECT_EQ(m.message, GEN__SET_USER_RES_MT);
}

TEST_F(KdservicedConnections, TestModuleAndPipelinedRequests)
{
    RawPeer p;
    ASSERT_TRUE(greet(&p));
    RawMessage m;
    Bytes hundred = kd_test::counting(84); // 100 bytes with the header
    ASSERT_EQ(p.status_of(CVD_MODULE_NS, kConnectionsEcho, hundred, 0, &m), 0);
    EXPECT_EQ(m.module, CVD_MODULE_NS);
    EXPECT_EQ(m.message, kConnectionsEcho);
    EXPECT_EQ(m.body, hundred);
    // Sink and source answer nothing; a source of the wrong size neither.
    ASSERT_TRUE(p.send(CVD_MODULE_NS, 1, Bytes(30, 1)));
    ASSERT_TRUE(p.send(CVD_MODULE_NS, 2, Bytes(8, 0)));
    ASSERT_TRUE(p.send(CVD_MODULE_NS, 2, Bytes(9, 0)));
    EXPECT_EQ(p.status_of(CVD_MODULE_NS, 9, {}), CVD_ERR_UNKNOWN_MESSAGE);
    // Groups with a handler answer for themselves (here: a packed object
    // of version 0, database 0, object type 0); unknown ones as unknown.
    const std::pair<int, int> groups[] = {{CVD_MODULE_QOB, QOB_ERR_BAD_VERSION},
                                          {CVD_MODULE_QDB, QDB_ERR_NOT_LOCAL},
                                          {CVD_MODULE_QOR, QOR_ERR_BAD_TYPE},
                                          {7, CVD_ERR_UNKNOWN_MESSAGE},
                                          {255, CVD_ERR_UNKNOWN_MESSAGE}};
    for (const auto &[module, code] : groups)
        EXPECT_EQ(p.status_of(module, 1, Bytes(40, 0)), code) << module;
    // Requests written back to back are answered in their order, also
    // when they follow the handshake's messages at once.
    RawPeer eager;
    ASSERT_TRUE(eager.connect(daemon.port()));
    Bytes su(108, 0);
    su[8] = 'u';
    Bytes opening = RawPeer::frame(CVD_MODULE_GEN, GEN__IDENT_REQ_MT, RawPeer::ident_body(), 5);
    for (const Bytes &next : {RawPeer::frame(CVD_MODULE_GEN, GEN__SET_USER_REQ_MT, su, 1),
                              RawPeer::frame(CVD_MODULE_NS, kConnectionsEcho, Bytes(10, 9))})
        opening.insert(opening.end(), next.begin(), next.end());
    ASSERT_TRUE(eager.send_bytes(opening));
    for (int expected : {GEN__IDENT_RES_MT, GEN__SET_USER_RES_MT, kConnectionsEcho}) {
        ASSERT_TRUE(eager.read(&m)) << expected;
        EXPECT_EQ(m.message, expected);
    }
    Bytes all;
    for (unsigned char i = 1; i <= 5; ++i) {
        Bytes one = RawPeer::frame(CVD_MODULE_NS, kConnectionsEcho, Bytes(2000, i));
        all.insert(all.end(), one.begin(), one.end());
    }
    ASSERT_TRUE(p.send_bytes(all));
    for (unsigned char i = 1; i <= 5; ++i) {
        ASSERT_TRUE(p.read(&m)) << int(i);
        EXPECT_EQ(m.body, Bytes(2000, i));
    }
    EXPECT_TRUE(log_shows(
        "warning, invalid message data length received for NS__SOURCE_MT; need 8, got 9"));
}

// A peer that asks for SSL without certificate (identity bit 1) gets an
// anonymous session, and with it only GEN and the daemon, service and
// certificate groups: the test module and the object group are refused.
TEST_F(KdservicedConnections, APeerWithoutCertificateIsLimited)
{
    daemon.map_service_port();
    cvd__init();
    int err = 0;
    for (int flags : {0, CVD_IDENT_SSL | CVD_IDENT_ANON_SSL}) {
        cvd__cache_ident_flags(flags);
        cvd_connection *c = nullptr;
        ASSERT_TRUE(cvd__connect_component_qual(&cvd__local_cdesc, 10, nullptr,
                                                CVD_CONNECT_ACCEPT_ANON, CVD_BUFFER_SIZE, &c,
                                                nullptr, nullptr, &err))
            << std::hex << err;
        EXPECT_EQ(cvd__is_connection_secure(c), flags != 0);
        unsigned char body[100] = {9, 8, 7};
        ns_header h{CVD_MODULE_NS, kConnectionsEcho, 0, NS_HEADER_SIZE + sizeof body, 0, {}};
        ASSERT_TRUE(cvd__sar(c, &h, body, &err)) << std::hex << err;
        int code = 0;
        EXPECT_EQ(cvd__error_response(c, &code), flags != 0);
        EXPECT_EQ(code, flags != 0 ? CVD_ERR_UNKNOWN_MESSAGE : 0);
        ns_header q{CVD_MODULE_QOB, 1, 0, NS_HEADER_SIZE + 40, 0, {}};
        unsigned char qb[40] = {};
        ASSERT_TRUE(cvd__sar(c, &q, qb, &err));
        EXPECT_TRUE(cvd__error_response(c, &code));
        EXPECT_EQ(code, flags != 0 ? int(CVD_ERR_UNKNOWN_MESSAGE) : int(QOB_ERR_BAD_VERSION));
        cvd__disconnect(c, &err);
    }
    cvd__term();
}

} // namespace
