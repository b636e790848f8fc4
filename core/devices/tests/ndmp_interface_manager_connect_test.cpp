// Connecting to NDMP servers: address choice, connection status, protocol
// version, server identification and its version rules, extension
// selection, disconnecting.
#include "core/devices/tests/ndmp_interface_fixture.h"

#include "platform/processes/program_manager.h"
#include "core/util/utilities.h"

namespace
{

using kd_test::Owned;

// Starts an NDMP test server with words that shape its answers, calls qnp__connect, and checks the
// error, the fields of the connection and the request lines the server printed. The server must be
// up before ndmp_host is called, because the host object takes its port from the fixture's port
// member. Connections land in the fixture's conn, which TearDown disconnects, so a test that
// connects again after a success must disconnect first.
class QnpConnect : public kd_test::NdmpInterface
{
};

TEST_F(QnpConnect, IdentifiesALinuxServerAndClosesOnDisconnect)
{
    start({});
    Owned<qho_host> host{ndmp_host("hostA")};
    int err = 0;
    ASSERT_TRUE(qnp__connect(host.get(), 0, &conn, &err)) << std::hex << err;
    EXPECT_EQ(conn->version, 4);
    EXPECT_EQ(conn->device_state, QNP_DEV_CLOSED);
    EXPECT_EQ(conn->id.server_type, QNP_SERVER_LINUX);
    EXPECT_EQ(conn->id.rewind_requires_mtio, 1);
    // Version 4 overrides what the type table said.
    EXPECT_EQ(conn->id.space_past_fm_fence, 9);
    EXPECT_EQ(conn->id.server_writes_closing_fm, 9);
    EXPECT_EQ(conn->id.mover_window_mask, 7);
    EXPECT_EQ(conn->id.conn_types, NP_CONN_TYPE_BIT(NP_ADDR_LOCAL) | NP_CONN_TYPE_BIT(NP_ADDR_TCP));
    EXPECT_EQ(conn->mover.state, NP_STATE_IDLE);
    EXPECT_EQ(conn->data.state, NP_STATE_IDLE);
    // The only address connected first.
    EXPECT_EQ(host->interface_index, -1);

    qnp_host_info *info = nullptr;
    ASSERT_TRUE(qnp__make_host_info(conn, &info, &err));
    EXPECT_STREQ(info->host_name, "kdtest");
    EXPECT_STREQ(info->os_type, "Linux");
    EXPECT_STREQ(info->vendor, "Keldrin");
    EXPECT_EQ(info->unused, nullptr);
    // The caller owns info and returns it with this one call; its strings are not freed one by
    // one.
    mm__free("CVqnp/host info", info);

    ASSERT_TRUE(qnp__disconnect(&conn, 0, &err)) << std::hex << err;
    EXPECT_EQ(conn, nullptr);
    // The server may print the close request only after qnp__disconnect has returned, so a plain
    // count could still read 0 here.
    EXPECT_EQ(count_reaching("request 0x902", 1), 1); // CONNECT_CLOSE
}

TEST_F(QnpConnect, ConnectOnlyStopsAfterTheStatus)
{
    start({});
    Owned<qho_host> host{ndmp_host("hostA")};
    int err = 0;
    ASSERT_TRUE(qnp__connect(host.get(), QNP_CONNECT_ONLY, &conn, &err)) << std::hex << err;
    // Request 0x900 is NDMP's CONNECT_OPEN. With this flag the connect ends before it, so the
    // identification fields keep their unset values.
    EXPECT_EQ(conn->host_info, nullptr);
    EXPECT_EQ(conn->id.server_type, QNP_SERVER_UNKNOWN);
    EXPECT_FALSE(printed("request 0x900"));
}

TEST_F(QnpConnect, StatusReasonsOtherThanConnectedFail)
{
    struct Case {
        const char *status;
        int err;
    } cases[] = {
        {"status=refused", QNP_ERR_REFUSED},
        {"status=shutdown", QNP_ERR_SHUTDOWN},
        {"status=odd", QNP_ERR_REFUSED_UNKNOWN},
    };
    for (const Case &c : cases) {
        // Each case has a server process of its own. It is not the fixture's active one, so count
        // and printed would not see its output.
        kd_test::HelperProcess s;
        ASSERT_TRUE(s.start(kd_test::kNdmpTestServer, {c.status}));
        ASSERT_TRUE(s.wait_ready());
        port = kd_test::ndmp_test_server_port(s);
        // Adding 7 skips "status=", so "status=refused" gives the host name "h-refused".
        Owned<qho_host> host{ndmp_host(std::string("h-") + (c.status + 7))};
        int err = 0;
        EXPECT_FALSE(qnp__connect(host.get(), 0, &conn, &err)) << c.status;
        EXPECT_EQ(err, c.err) << c.status << std::hex << " " << err;
        EXPECT_EQ(conn, nullptr);
    }
}

TEST_F(QnpConnect, ForcedVersionIsSentAndARefusalNamed)
{
    start({"max-version=3"});
    Owned<qho_host> four{ndmp_host("four", [](qho_host *h) { h->ndmp_version = 4; })};
    int err = 0;
    // The server goes no higher than 3 and the host insists on 4: the connect must fail rather
    // than settle for 3.
    EXPECT_FALSE(qnp__connect(four.get(), 0, &conn, &err));
    EXPECT_EQ(err, QNP_ERR_FORCED_VERSION) << std::hex << err;

    Owned<qho_host> three{ndmp_host("three", [](qho_host *h) { h->ndmp_version = 3; })};
    ASSERT_TRUE(qnp__connect(three.get(), 0, &conn, &err)) << std::hex << err;
    EXPECT_EQ(conn->version, 3);
    // Below version 4 the type table's values stand.
    EXPECT_EQ(conn->id.space_past_fm_fence, 0);
    // At version 4 the first test expects 9 for both of these fields.
    EXPECT_EQ(conn->id.server_writes_closing_fm, 1);
}

TEST_F(QnpConnect, ARefusingPreferredAddressEndsTheTries)
{
    start({});
    // Nothing listens on 127.0.0.2 at the port: refused at once.
    // (The index fields are set on the copy: the store computes its own.)
    Owned<qho_host> refused{ndmp_host("refused", nullptr, {"127.0.0.1", "127.0.0.2"})};
    // Indexes count from 0, so 1 is 127.0.0.2. The server would answer at entry 0, so the error
    // and the absence of any request line show that the other address was not tried.
    refused->preferred_index = 1;
    int err = 0;
    EXPECT_FALSE(qnp__connect(refused.get(), 0, &conn, &err));
    EXPECT_EQ(err, NP_ERR_NOT_RUNNING) << std::hex << err;
    EXPECT_FALSE(printed("request"));

    // The preferred entry is tried first and recorded as -1; the last-used
    // one serves when there is no preferred one.
    Owned<qho_host> preferred{ndmp_host("preferred", nullptr, {"127.0.0.2", "127.0.0.1"})};
    preferred->preferred_index = 1;
    ASSERT_TRUE(qnp__connect(preferred.get(), 0, &conn, &err)) << std::hex << err;
    EXPECT_EQ(preferred->interface_index, -1);
    ASSERT_TRUE(qnp__disconnect(&conn, 0, &err));
    Owned<qho_host> last{ndmp_host("last", nullptr, {"127.0.0.2", "127.0.0.1"})};
    last->preferred_index = QHO_PNI_NONE;
    last->interface_index = 1;
    ASSERT_TRUE(qnp__connect(last.get(), 0, &conn, &err)) << std::hex << err;
    // The index was 1 before the call and the same address was used: -1 marks the address tried
    // first, not its place in the list.
    EXPECT_EQ(last->interface_index, -1);
}

TEST_F(QnpConnect, NetAppVersionRules)
{
    // Kept apart from the fixture's server, so that the request count further down covers only the
    // second filer.
    kd_test::HelperProcess old;
    ASSERT_TRUE(old.start(kd_test::kNdmpTestServer, {"os=NetApp Release", "osver=5.3.2"}));
    ASSERT_TRUE(old.wait_ready());
    port = kd_test::ndmp_test_server_port(old);
    Owned<qho_host> filer{ndmp_host("old-filer")};
    int err = 0;
    EXPECT_FALSE(qnp__connect(filer.get(), 0, &conn, &err));
    EXPECT_EQ(err, QNP_ERR_SERVER_VERSION) << std::hex << err;

    // A 6.1.5 filer reached at version 4 by the backup engine is asked
    // again at 3, and the host keeps that version.
    start({"os=NetApp Release", "osver=6.1.5"});
    Owned<qho_host> newer{ndmp_host("filer")};
    ASSERT_TRUE(pr__register_component(CVU_COMPONENT_KDTAR, &err));
    ASSERT_TRUE(qnp__connect(newer.get(), QNP_CONNECT_ALLOW_V3, &conn, &err)) << std::hex << err;
    EXPECT_EQ(conn->version, 3);
    EXPECT_EQ(conn->id.server_type, QNP_SERVER_NETAPP);
    // Two decimal digits each for the second and third parts: 6 * 10000 + 1 * 100 + 5 = 60105.
    EXPECT_EQ(conn->id.version_number, 60105);
    // One open at version 4 and one more at 3.
    EXPECT_EQ(count("request 0x900"), 2);
    // newer is only a copy, so the version is read back from the store to show that it was saved
    // there.
    Owned<qho_host> stored{host(newer->header.uuid)};
    EXPECT_EQ(stored->ndmp_version, 3);
}

TEST_F(QnpConnect, NetAppAtVersionFourStaysWithoutTheFlag)
{
    start({"os=NetApp", "osver=6.1.5"});
    Owned<qho_host> filer{ndmp_host("filer")};
    int err = 0;
    // Registered here too, so that a missing component cannot be the reason the connection stays
    // at 4.
    ASSERT_TRUE(pr__register_component(CVU_COMPONENT_KDTAR, &err));
    ASSERT_TRUE(qnp__connect(filer.get(), 0, &conn, &err)) << std::hex << err;
    EXPECT_EQ(conn->version, 4);
    EXPECT_EQ(count("request 0x900"), 1);
}

TEST_F(QnpConnect, SelectsExtensionVersions)
{
    start({"own-ext"});
    Owned<qho_host> host{ndmp_host("hostA")};
    int err = 0;
    ASSERT_TRUE(qnp__connect(host.get(), QNP_CONNECT_SELECT_EXT, &conn, &err)) << std::hex << err;
    EXPECT_TRUE(printed("ext set 2"));
    EXPECT_TRUE(printed("ext pair 0x2050 2"));
    EXPECT_TRUE(printed("ext pair 0x20C0 1"));
    // The version is left off on purpose: lines are matched by prefix, so a pair for 0x7FF0 at any
    // version would fail this.
    EXPECT_FALSE(printed("ext pair 0x7FF0"));
}

TEST_F(QnpConnect, ThisProductsServerPassesItsCodes)
{
    start({"os=Tervane NDMP"});
    Owned<qho_host> host{ndmp_host("hostA")};
    int err = 0;
    ASSERT_TRUE(qnp__connect(host.get(), 0, &conn, &err)) << std::hex << err;
    // Only the os text differs from the plain server, which is identified as Linux.
    EXPECT_EQ(conn->id.server_type, QNP_SERVER_KELDRIN);
    EXPECT_EQ(conn->id.dev_conn_type, 4);
}

TEST_F(QnpConnect, OddIdentificationTextsAreTakenWithoutHarm)
{
    // 4006 characters with no break after "NetApp": the type must still be recognised, and the
    // text must come back uncut below.
    std::string long_os = "NetApp" + std::string(4000, 'N');
    start({"os=" + long_os, "osver=" + std::string(300, '9') + ".1.2" + std::string(500, 'x'),
           "product=" + std::string(2000, 'p'), "vendor=" + std::string(3000, 'v')});
    Owned<qho_host> host{ndmp_host("hostA")};
    int err = 0;
    ASSERT_TRUE(qnp__connect(host.get(), 0, &conn, &err)) << std::hex << err;
    EXPECT_EQ(conn->id.server_type, QNP_SERVER_NETAPP);
    // A number no version has: none, so the NetApp default.
    EXPECT_EQ(conn->id.version_number, 60000);
    qnp_host_info *info = nullptr;
    ASSERT_TRUE(qnp__make_host_info(conn, &info, &err));
    EXPECT_EQ(std::string(info->os_type), long_os);
    // An empty string, not null: EXPECT_STREQ would fail on a null pointer.
    EXPECT_STREQ(info->version, "");
    EXPECT_EQ(std::string(info->vendor), std::string(3000, 'v'));
    mm__free("CVqnp/host info", info);
}

} // namespace
