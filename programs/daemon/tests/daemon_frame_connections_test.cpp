// The connection layer through the frame test daemon and a raw peer: the
// gate before identification, malformed and refused IDENTs that keep the
// connection, SET_USER, the test messages, CTL_DBMODE, SSL failures, and
// the peers that must not hurt the others.
#include <gtest/gtest.h>

#include <algorithm>

#include "core/config/configuration.h"
#include "core/messaging/connection_manager.h"
#include "core/testsupport/raw_peer.h"
#include "core/tools/tools.h"
#include "core/util/utilities.h"
#include "platform/errors/portable_errors.h"
#include "platform/text/text.h"
#include "programs/daemon/connections/daemon_connections.h"
#include "programs/daemon/tests/support/frame_daemon.h"
#include "testsupport/scratch_dir.h"

namespace
{

using kd_test::Bytes;
using kd_test::FrameDaemon;
using kd_test::RawMessage;
using kd_test::RawPeer;

class DaemonFrameConnections : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        ASSERT_TRUE(kd_test::make_ndmpd_installation(dir.path(), &inst));
        ASSERT_TRUE(daemon.start(inst, FrameDaemon::kPipe));
        ASSERT_TRUE(daemon.read_interfaces()) << daemon.seen() << daemon.log();
    }
    static Bytes ident_with(uint32_t version, uint32_t flags = 0)
    {
        Bytes b = RawPeer::ident_body();
        kd_test::put_word(b, CVD_IDENT_REQ_VERSION_AT, version);
        kd_test::put_word(b, CVD_IDENT_REQ_FLAGS_AT, flags);
        return b;
    }
    static Bytes dbmode(int mode, int dump)
    {
        Bytes b(4, 0);
        b[0] = static_cast<unsigned char>(mode);
        b[1] = static_cast<unsigned char>(dump);
        return b;
    }
    bool greet(RawPeer *p) { return p->connect(daemon.port()) && p->handshake(); }
    // The echo of body on p, exactly.
    static bool echoes(RawPeer *p, const Bytes &body)
    {
        RawMessage m;
        return p->status_of(CVD_MODULE_NS, DMN_TEST_ECHO, body, 0, &m) == 0 &&
               m.module == CVD_MODULE_NS && m.message == DMN_TEST_ECHO && m.body == body;
    }
    kd_test::ScratchDir dir;
    kd_test::NdmpdInstallation inst;
    FrameDaemon daemon;
};

// Before identification only module 23 is served; what else comes, and a
// malformed or refused IDENT, is answered and the connection kept; the
// same connection identifies later and is then served.
TEST_F(DaemonFrameConnections, GateBeforeIdentification)
{
    RawPeer p;
    ASSERT_TRUE(p.connect(daemon.port()));
    EXPECT_EQ(p.status_of(CVD_MODULE_CVD, CVD__CTL_DBMODE_REQ_MT, dbmode(0, 0)),
              CVD_ERR_UNKNOWN_MESSAGE);
    EXPECT_EQ(p.status_of(CVD_MODULE_NS, DMN_TEST_ECHO, Bytes{1}), CVD_ERR_UNKNOWN_MESSAGE);
    EXPECT_EQ(p.status_of(CVD_MODULE_GEN, GEN__SET_USER_REQ_MT, Bytes(108, 0), 1),
              CVD_ERR_UNKNOWN_MESSAGE);
    // An IDENT of 55 bytes, and one of header version 4.
    EXPECT_EQ(p.status_of(CVD_MODULE_GEN, GEN__IDENT_REQ_MT, Bytes(39, 0), 5),
              CVD_ERR_UNKNOWN_MESSAGE);
    EXPECT_EQ(p.status_of(CVD_MODULE_GEN, GEN__IDENT_REQ_MT, RawPeer::ident_body(), 4),
              CVD_ERR_UNKNOWN_MESSAGE);
    EXPECT_TRUE(daemon.log_shows("warning, malformed message")) << daemon.log();
    // A client too old: its error, "old" in the log, still unidentified.
    EXPECT_EQ(p.status_of(CVD_MODULE_GEN, GEN__IDENT_REQ_MT, ident_with(1), 5),
              QTL_ERR_CLIENT_TOO_OLD);
    EXPECT_TRUE(daemon.log_shows("Received request from old unsupported client version 1"));
    EXPECT_EQ(p.status_of(CVD_MODULE_CVD, CVD__CTL_DBMODE_REQ_MT, dbmode(0, 0)),
              CVD_ERR_UNKNOWN_MESSAGE);

    RawMessage m;
    ASSERT_TRUE(p.send(CVD_MODULE_GEN, GEN__IDENT_REQ_MT, RawPeer::ident_body(), 5) && p.read(&m));
    ASSERT_EQ(m.message, GEN__IDENT_RES_MT);
    EXPECT_EQ(kd_test::word_at(m.body, CVD_IDENT_RES_VERSION_AT), 100400u);
    EXPECT_EQ(kd_test::word_at(m.body, CVD_IDENT_RES_MAX_BODY_AT), 2144u);
    EXPECT_STREQ(reinterpret_cast<const char *>(m.body.data() + CVD_IDENT_RES_DESCRIPTION_AT),
                 "KD frame test daemon");
    EXPECT_EQ(p.status_of(CVD_MODULE_CVD, CVD__CTL_DBMODE_REQ_MT, dbmode(0, 0)), 0);
    // One identification per connection; other modules stay unknown.
    EXPECT_EQ(p.status_of(CVD_MODULE_GEN, GEN__IDENT_REQ_MT, RawPeer::ident_body(), 5),
              CVD_ERR_UNKNOWN_MESSAGE);
    EXPECT_EQ(p.status_of(CVD_MODULE_QSD, 1, Bytes(16, 0)), CVD_ERR_UNKNOWN_MESSAGE);
    EXPECT_EQ(p.status_of(CVD_MODULE_CVD, CVD__TIME_REQ_MT, {}), CVD_ERR_UNKNOWN_MESSAGE);
}

// On the administrative server a client newer than this release is
// refused with its own error and "new" in the log, and stays unidentified.
TEST(DaemonFrameVersions, ATooNewClientIsRefusedOnTheAdministrativeServer)
{
    kd_test::ScratchDir dir;
    kd_test::NdmpdInstallation inst;
    ASSERT_TRUE(kd_test::make_ndmpd_installation(dir.path(), &inst));
    ASSERT_TRUE(kd_test::make_administrative_server(inst));
    FrameDaemon daemon;
    ASSERT_TRUE(daemon.start(inst, FrameDaemon::kPipe, {"0"}, {"KDFRAMETEST_IDENTITY=1"}));
    ASSERT_TRUE(daemon.read_interfaces()) << daemon.seen() << daemon.log();
    RawPeer p;
    ASSERT_TRUE(p.connect(daemon.port()));
    Bytes b = RawPeer::ident_body();
    kd_test::put_word(b, CVD_IDENT_REQ_VERSION_AT, QTL_RELEASE + 1);
    EXPECT_EQ(p.status_of(CVD_MODULE_GEN, GEN__IDENT_REQ_MT, b, 5), QTL_ERR_CLIENT_TOO_NEW);
    EXPECT_TRUE(daemon.log_shows("Received request from new unsupported client version"))
        << daemon.log();
    EXPECT_EQ(p.status_of(CVD_MODULE_NS, DMN_TEST_ECHO, Bytes{1}), CVD_ERR_UNKNOWN_MESSAGE);
}

TEST_F(DaemonFrameConnections, SetUserNamesMustEndInTheirField)
{
    RawPeer p;
    ASSERT_TRUE(p.connect(daemon.port()));
    RawMessage m;
    ASSERT_TRUE(p.send(CVD_MODULE_GEN, GEN__IDENT_REQ_MT, RawPeer::ident_body(), 5) && p.read(&m));
    Bytes su(108, 0);
    std::fill(su.begin() + 8, su.begin() + 58, 'u');
    EXPECT_EQ(p.status_of(CVD_MODULE_GEN, GEN__SET_USER_REQ_MT, su, 1), CVD_ERR_UNKNOWN_MESSAGE);
    EXPECT_EQ(p.status_of(CVD_MODULE_GEN, GEN__SET_USER_REQ_MT, Bytes(107, 0), 1),
              CVD_ERR_UNKNOWN_MESSAGE);
    su[57] = 0;
    EXPECT_EQ(p.status_of(CVD_MODULE_GEN, GEN__SET_USER_REQ_MT, su, 1, &m), 0);
    EXPECT_EQ(m.message, GEN__SET_USER_RES_MT);
}

// A daemon's own request reaches its dispatch once the peer is identified;
// a bare operating-system number in a status travels as the platform's
// code with the number's own text.
TEST_F(DaemonFrameConnections, DaemonDispatchAndSystemNumbersInStatus)
{
    RawPeer p;
    ASSERT_TRUE(p.connect(daemon.port()));
    Bytes two(4, 0);
    kd_test::put_word(two, 0, 2);
    EXPECT_EQ(p.status_of(CVD_MODULE_CVD, 14, two), CVD_ERR_UNKNOWN_MESSAGE);
    ASSERT_TRUE(p.handshake());
    RawMessage m;
    int platform = 0;
    ASSERT_TRUE(sy__sys_to_zid(2, &platform));
    EXPECT_EQ(p.status_of(CVD_MODULE_CVD, 14, two, 0, &m), platform);
    ASSERT_EQ(m.body.size(), 404u);
    EXPECT_EQ(kd_test::word_at(m.body, 0), static_cast<uint32_t>(platform));
    EXPECT_STREQ(reinterpret_cast<const char *>(m.body.data() + 4), "as asked");
    EXPECT_NE(std::string(reinterpret_cast<const char *>(m.body.data() + 204)).find("No such file"),
              std::string::npos);
    EXPECT_EQ(p.status_of(CVD_MODULE_CVD, 14, Bytes(3, 0)), CVD_ERR_UNKNOWN_MESSAGE);
}

// SINK and a SOURCE of the wrong length get no reply (the ECHO after them
// is the next thing the peer reads); ECHO returns the message.
TEST_F(DaemonFrameConnections, TestMessages)
{
    RawPeer p;
    ASSERT_TRUE(greet(&p));
    ASSERT_TRUE(p.send(CVD_MODULE_NS, DMN_TEST_SINK, Bytes(100, 7)));
    ASSERT_TRUE(p.send(CVD_MODULE_NS, DMN_TEST_SOURCE, Bytes(7, 0)));
    EXPECT_TRUE(echoes(&p, Bytes{9, 8, 7}));
    EXPECT_TRUE(daemon.log_shows(
        "warning, invalid message data length received for NS__SOURCE_MT; need 8, got 7"));
    Bytes big(2100);
    for (size_t i = 0; i < big.size(); ++i)
        big[i] = static_cast<unsigned char>(i * 13);
    EXPECT_TRUE(echoes(&p, big));
    EXPECT_EQ(p.status_of(CVD_MODULE_NS, 9, {}), CVD_ERR_UNKNOWN_MESSAGE);
}

TEST_F(DaemonFrameConnections, CtlDbmode)
{
    RawPeer p;
    ASSERT_TRUE(greet(&p));
    EXPECT_EQ(p.status_of(CVD_MODULE_CVD, CVD__CTL_DBMODE_REQ_MT, Bytes(3, 0)),
              CVD_ERR_UNKNOWN_MESSAGE);
    EXPECT_EQ(p.status_of(CVD_MODULE_CVD, CVD__CTL_DBMODE_REQ_MT, dbmode(CVD_DBMODE_DEBUG_ON, 0)),
              0);
    EXPECT_TRUE(daemon.log_shows("CTL_DBMODE REQUEST -- log level set to DEBUG2"));
    // At debug2 the test messages are logged.
    EXPECT_TRUE(echoes(&p, Bytes{1}));
    EXPECT_TRUE(daemon.log_shows("echo    17 bytes"));
    EXPECT_EQ(p.status_of(CVD_MODULE_CVD, CVD__CTL_DBMODE_REQ_MT, dbmode(CVD_DBMODE_DEBUG_OFF, 1)),
              0);
    EXPECT_TRUE(daemon.log_shows("CTL_DBMODE REQUEST -- log level reset to default"));
    for (const char *section : {"-- REQUESTED STATE DUMP FOLLOWS:", "-- Events:", "-- Connections:",
                                "-- Open file descriptors:", "-- Times:", "-- State:",
                                "-- END OF REQUESTED STATE DUMP", "fds in use.", "root. (0.0)"})
        EXPECT_TRUE(daemon.log_shows(section)) << section;
}

// SSL wanted and the handshake failing: the IDENT reply has gone out, the
// connection is closed, nothing more is answered; the daemon goes on.
TEST_F(DaemonFrameConnections, FailedSslHandshakeClosesAfterTheReply)
{
    RawPeer p;
    ASSERT_TRUE(p.connect(daemon.port()));
    RawMessage m;
    ASSERT_TRUE(p.send(CVD_MODULE_GEN, GEN__IDENT_REQ_MT, ident_with(100400, CVD_IDENT_SSL), 5) &&
                p.read(&m));
    EXPECT_EQ(m.message, GEN__IDENT_RES_MT);
    // No ClientHello: a message in the clear.
    ASSERT_TRUE(p.send(CVD_MODULE_NS, DMN_TEST_ECHO, Bytes(64, 'x')));
    EXPECT_TRUE(p.closed_within(10000));
    RawPeer q;
    ASSERT_TRUE(greet(&q));
    EXPECT_TRUE(echoes(&q, Bytes{5}));
}

// A header announcing more than any body buffer ends that connection only,
// and requests written back to back are answered in order.
TEST_F(DaemonFrameConnections, HugeHeaderAndPipelinedRequests)
{
    RawPeer bad, good;
    ASSERT_TRUE(greet(&bad));
    ASSERT_TRUE(greet(&good));
    Bytes header = RawPeer::frame(CVD_MODULE_NS, DMN_TEST_ECHO, {});
    header[4] = 0x0F;
    header[5] = header[6] = header[7] = 0xFF;
    ASSERT_TRUE(bad.send_bytes(header));
    EXPECT_TRUE(bad.closed_within(10000));

    Bytes all;
    for (int i = 0; i < 20; ++i) {
        Bytes one = RawPeer::frame(CVD_MODULE_NS, DMN_TEST_ECHO,
                                   Bytes(1 + i, static_cast<unsigned char>(i)));
        all.insert(all.end(), one.begin(), one.end());
    }
    ASSERT_TRUE(good.send_bytes(all));
    for (int i = 0; i < 20; ++i) {
        RawMessage m;
        ASSERT_TRUE(good.read(&m)) << i;
        EXPECT_EQ(m.body, Bytes(1 + i, static_cast<unsigned char>(i))) << i;
    }
}

} // namespace
