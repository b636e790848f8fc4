// Who may send what to the robot daemon over plain connections: with
// "trusted hosts" on, a peer no certificate proved is refused everything
// but IDENT and closed; a message larger than the body buffer ends its own
// connection only.
#include <gtest/gtest.h>

#include "core/media/library_protocol.h"
#include "programs/kdrobotd/robot_daemon.h"
#include "programs/testsupport/hostile_peers.h"
#include "programs/kdrobotd/tests/support/robot_fixture.h"

namespace
{

using kd_test::Bytes;
using kd_test::RawMessage;
using kd_test::RawPeer;

class KdrobotdPeers : public kd_test::RobotFixture
{
  protected:
    // kdrobotd started by kdserviced; its port.
    int start_robot()
    {
        int port = 0, err = 0;
        EXPECT_TRUE(cvd__inq_remote_port(&cvd__local_cdesc, 20, kLibrary, CVD_INQ_START, &port,
                                         &err))
            << std::hex << err << log();
        return port;
    }
    static bool ident(RawPeer *p, int port)
    {
        RawMessage m;
        return p->connect(port) && p->send(CVD_MODULE_GEN, GEN__IDENT_REQ_MT, RawPeer::ident_body(), 5) &&
               p->read(&m) && m.message == GEN__IDENT_RES_MT;
    }
};

TEST_F(KdrobotdPeers, AnUnprovenPeerIsRefusedWhenTrustedHostsIsOn)
{
    security(false, true);
    start_domain();
    ASSERT_FALSE(HasFatalFailure());
    int port = start_robot();
    ASSERT_GT(port, 0);
    Bytes set_user(CVD_SET_USER_REQ_LEN - NS_HEADER_SIZE, 0);
    kd_test::put_text(set_user, CVD_SET_USER_NAME_AT, "root");
    kd_test::put_text(set_user, CVD_SET_USER_TEXT2_AT, "root");
    struct Case {
        int module, message;
        Bytes body;
    } cases[] = {
        {CVD_MODULE_GEN, GEN__SET_USER_REQ_MT, set_user},
        {LMP_MODULE, QLM__SEND_COOKIE_REQ_MT, Bytes(8, 1)},
        {LMP_MODULE, QLM__DB_REQ_MT, {}},
        {CVD_MODULE_CVD, CVD__TLIST_LEN_REQ_MT, {}},
        {CVD_MODULE_CVD, CVD__CTL_DBMODE_REQ_MT, Bytes(4, 1)},
    };
    // The daemon ends with its last client: one stays throughout.
    RawPeer keeper;
    ASSERT_TRUE(ident(&keeper, port));
    for (const Case &c : cases) {
        RawPeer p;
        ASSERT_TRUE(ident(&p, port)) << robot_log();
        EXPECT_EQ(p.status_of(c.module, c.message, c.body), CVD_ERR_UNTRUSTED_HOST) << c.message;
        EXPECT_TRUE(p.closed_within(5000)) << c.message;
    }
    EXPECT_FALSE(library_reserved());
    EXPECT_TRUE(robot_log_shows("is not trusted to access the robot")) << robot_log();
}

// The security class is read once and again only on POLICY_CHANGE_NOTIFY:
// "trusted hosts" switched on in the file refuses unproven peers from the
// notice on, not before.
TEST_F(KdrobotdPeers, PolicyChangeNotifyCachesThePoliciesAgain)
{
    security(false, false);
    start_domain();
    ASSERT_FALSE(HasFatalFailure());
    int port = start_robot();
    ASSERT_GT(port, 0);
    RawPeer keeper;
    ASSERT_TRUE(ident(&keeper, port));
    security(false, true);
    RawPeer before;
    ASSERT_TRUE(ident(&before, port));
    EXPECT_EQ(before.status_of(CVD_MODULE_CVD, CVD__TLIST_LEN_REQ_MT, {}), 0) << robot_log();
    EXPECT_EQ(keeper.status_of(CVD_MODULE_CVD, CVD__POLICY_CHANGE_NOTIFY_REQ_MT,
                               kd_test::body_with_word(4, 0, 0x2000)),
              0);
    RawPeer after;
    ASSERT_TRUE(ident(&after, port));
    EXPECT_EQ(after.status_of(CVD_MODULE_CVD, CVD__TLIST_LEN_REQ_MT, {}), CVD_ERR_UNTRUSTED_HOST)
        << robot_log();
    EXPECT_TRUE(after.closed_within(5000));
    // A connection that was served before is judged again too.
    EXPECT_EQ(before.status_of(CVD_MODULE_CVD, CVD__TLIST_LEN_REQ_MT, {}), CVD_ERR_UNTRUSTED_HOST);
}

TEST_F(KdrobotdPeers, AnOversizedMessageEndsItsOwnConnection)
{
    security(false);
    start_domain();
    ASSERT_FALSE(HasFatalFailure());
    int port = start_robot();
    ASSERT_GT(port, 0);
    RawPeer big, good;
    ASSERT_TRUE(ident(&big, port));
    ASSERT_TRUE(ident(&good, port));
    ASSERT_TRUE(big.send(CVD_MODULE_CVD, CVD__TLIST_LEN_REQ_MT, Bytes(LMD_BODY_SIZE + 1, 0)));
    EXPECT_TRUE(big.closed_within(5000));
    RawMessage m;
    EXPECT_EQ(good.status_of(CVD_MODULE_CVD, CVD__GET_DSTATE_REQ_MT, {}, 0, &m), 0);
    EXPECT_EQ(m.message, CVD__GET_DSTATE_RES_MT);
    EXPECT_EQ(good.status_of(CVD_MODULE_CVD, CVD__TLIST_LEN_REQ_MT, Bytes(LMD_BODY_SIZE, 0)), 0);
}

TEST_F(KdrobotdPeers, RandomRequestsLeaveTheDaemonServing)
{
    security(false);
    start_domain();
    ASSERT_FALSE(HasFatalFailure());
    int port = start_robot();
    ASSERT_GT(port, 0);
    RawPeer keeper;
    ASSERT_TRUE(ident(&keeper, port));
    kd_test::RandomRequestRules rules;
    rules.seed = 94;
    rules.rounds = 1500;
    rules.favoured = {LMP_MODULE, CVD_MODULE_CVD, CVD_MODULE_GEN};
    kd_test::RandomRequestResult r = kd_test::random_requests(port, rules);
    ASSERT_TRUE(r.failure.empty()) << r.failure << robot_log();
    EXPECT_GT(r.answered, 0);
    // A random cookie names no reservation: nothing was reserved.
    EXPECT_FALSE(library_reserved());
    RawPeer good;
    ASSERT_TRUE(ident(&good, port));
    RawMessage m;
    EXPECT_EQ(good.status_of(CVD_MODULE_CVD, CVD__GET_DSTATE_REQ_MT, {}, 0, &m), 0);
    EXPECT_EQ(m.message, CVD__GET_DSTATE_RES_MT);
}

} // namespace
