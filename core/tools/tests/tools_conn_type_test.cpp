// The type of an NDMP data connection, the media server's mover being the
// NDMP test server with the interface list each case gives it.
#include "core/tools/tools.h"
#include "core/tools/internal/tools_internal.h"
#include "core/messaging/tests/domain_objects_fixture.h"
#include "core/testsupport/terminal_capture.h"
#include "core/devices/ndmp_interface_manager.h"
#include "core/tools/tests/ndmp_session.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace
{

using kd::qtl::NdmpPeer;

// The four address types used here as one bit mask. It is the default for both peers in select(),
// so with it the flags alone narrow the choice of type.
constexpr uint32_t kAll = NP_CONN_TYPE_BIT(NP_ADDR_TCP) | NP_CONN_TYPE_BIT(NP_ADDR_TCP6) |
                          NP_CONN_TYPE_BIT(NP_ADDR_RDS) | NP_CONN_TYPE_BIT(NP_ADDR_RDMA);
// The same mask without IPv6. Given as the data server's types, it shows that a type must be
// offered by both sides to be chosen.
constexpr uint32_t kNoTcp6 = kAll & ~NP_CONN_TYPE_BIT(NP_ADDR_TCP6);

// Fixture with one NDMP session to the test server and two hosts. A test calls connect(), then
// prefer(), then select(), which reads the session, the stored preference and the host objects
// together.
class ConnType : public kd_test::DomainObjects
{
  protected:
    kd_test::HelperProcess server;
    // Null while no session is open. TearDown() relies on this, so a test that disconnects by
    // itself must set it back to null.
    np_handle *h = nullptr;
    qho_host *media = nullptr, *client = nullptr;

    void SetUp() override
    {
        DomainObjects::SetUp();
        ASSERT_EQ(qtl__init(), QTL_VERSION);
        np__init();
        // A preferred interface must be one of the host's IP names.
        media = create_host("media", {"127.0.0.1", "::1", "localhost", "no-such-host.invalid"},
                            QHO_ROLE_MEDIASERVER);
        client = create_host("client", {"192.0.2.9"}, QHO_ROLE_CLIENT);
        // With this value the configured interface list is looked up. QHO_PNI_NONE would end the
        // search before that, as a test below shows.
        media->preferred_index = QHO_PNI_UNRESOLVED;
        // Capture starts after the set-up and ends first in TearDown(), so the captured text holds
        // nothing printed by either.
        kd_test::start_terminal_capture();
    }
    void TearDown() override
    {
        kd_test::stop_terminal_capture();
        int err = 0;
        // The session is closed while the np layer is still up; the layers then go down in the
        // reverse order of SetUp().
        if (h != nullptr) np__disconnect(h, &err);
        np__term();
        qtl__term();
        DomainObjects::TearDown();
    }

    void connect(const std::vector<std::string> &options, int version = 4)
    {
        kd_test::open_ndmp_session(server, options, version, false, &h);
    }

    // The media server's preferred interface for the client is pni.
    void prefer(const char *pni)
    {
        // The entry lives on the stack and borrows the caller's string. Only the uuid list inside
        // it is allocated, and it is freed once the entry has been stored.
        qho_pni_entry entry{};
        entry.ip_name = const_cast<char *>(pni);
        int err = 0;
        // The client's uuid in this list is what ties the interface to that client.
        ASSERT_TRUE(uu__add_to_uuid_list(&entry.clients, &client->header.uuid, 0, &err));
        ASSERT_TRUE(qho__set_pni_list(&media->header.uuid, &entry, &err)) << std::hex << err;
        uu__free_uuid_list(&entry.clients);
        char name[QHO_IP_NAME_SIZE] = "";
        // Reading the name back by the two uuids proves that the preference is stored, so a wrong
        // result from select() later cannot come from a failed set-up.
        ASSERT_TRUE(
            qho__get_pni_list(&media->header.uuid, &client->header.uuid, nullptr, name, &err));
        ASSERT_STREQ(name, pni);
    }

    // Clears the captured text first, so a test may keep one reference to it and see just the
    // output of the latest call. The data peer has no handle, which leaves the mover's session as
    // the source of the interface list.
    int select(int flags, uint32_t mover_types = kAll, uint32_t data_types = kAll,
               int kind = QNP_SERVER_KELDRIN)
    {
        kd_test::captured_terminal().clear();
        return kd::qtl::select_conn_type(media, client, NdmpPeer{h, kind, mover_types},
                                         NdmpPeer{nullptr, QNP_SERVER_KELDRIN, data_types}, flags);
    }
};

bool has(const std::string &text, const std::string &what)
{
    return text.find(what) != std::string::npos;
}

} // namespace

TEST_F(ConnType, TheFirstMatchAllowedByPolicyDecides)
{
    // Three entries share the preferred address, so their order in the list and the policy flags
    // decide between them.
    connect({"ifaces=local,rdma:127.0.0.1,rds:127.0.0.1,tcp:127.0.0.1"});
    prefer("127.0.0.1");
    const std::string &out = kd_test::captured_terminal();
    struct Case {
        int flags, type;
        const char *match;
    };
    // Forbidding RDS forbids RDMA as well. With QTL_SCT_NO_RDS the rdma and rds entries are both
    // skipped and tcp is taken; with QTL_SCT_NO_RDMA the search stops at rds.
    for (const Case &c : {Case{0, NP_ADDR_RDMA, "family 255, address 127.0.0.1\n"},
                          Case{QTL_SCT_NO_RDMA, NP_ADDR_RDS, "family 255"},
                          Case{QTL_SCT_NO_RDS, NP_ADDR_TCP, "family 2, address 127.0.0.1\n"}}) {
        EXPECT_EQ(select(c.flags | QTL_SCT_TRACE), c.type) << c.flags;
        EXPECT_TRUE(has(out, "0:(sct) found PNI match for address " + std::string(c.match))) << out;
        // Both non-zero flags rule out RDMA, hence the test against 0 and not against one flag.
        EXPECT_EQ(has(out, "0:(sct) skipping RDMA address due to policy\n"), c.flags != 0) << out;
        EXPECT_EQ(has(out, "0:(sct) skipping RDS address due to policy\n"),
                  c.flags == QTL_SCT_NO_RDS)
            << out;
    }
    EXPECT_EQ(select(0), NP_ADDR_RDMA);
    EXPECT_EQ(out, "") << "nothing without the trace bit";
}

TEST_F(ConnType, AHostNameAndAnIPv6AddressFindTheirEntries)
{
    connect({"ifaces=tcp:127.0.0.2,tcp6:::1,rds:127.0.0.1"});
    prefer("::1");
    // TCP6 would also be the fallback under this flag. The next call tells the two apart: without
    // a match, flags of 0 would give RDMA.
    EXPECT_EQ(select(QTL_SCT_NO_RDS), NP_ADDR_TCP6);
    EXPECT_EQ(select(0), NP_ADDR_TCP6) << "RDS and RDMA allowed, yet the match decides";
    prefer("localhost");
    EXPECT_EQ(select(0), NP_ADDR_RDS);
}

TEST_F(ConnType, WithoutAMatchBothServersTypesDecide)
{
    connect({"ifaces=tcp:127.0.0.2,local"});
    prefer("127.0.0.1");
    struct Case {
        int flags;
        uint32_t mover, data;
        int type;
    };
    // The types common to both masks are ranked RDMA, RDS, TCP6, TCP. In the fifth case TCP6 and
    // RDS are common and RDS wins; in the last nothing is common and plain TCP is the result.
    for (const Case &c : {
             Case{0, kAll, kAll, NP_ADDR_RDMA},
             Case{QTL_SCT_NO_RDMA, kAll, kAll, NP_ADDR_RDS},
             Case{QTL_SCT_NO_RDS, kAll, kAll, NP_ADDR_TCP6},
             Case{QTL_SCT_NO_RDS, kAll, kNoTcp6, NP_ADDR_TCP},
             Case{0, kAll, NP_CONN_TYPE_BIT(NP_ADDR_TCP6) | NP_CONN_TYPE_BIT(NP_ADDR_RDS),
                  NP_ADDR_RDS},
             Case{0, NP_CONN_TYPE_BIT(NP_ADDR_RDMA), NP_CONN_TYPE_BIT(NP_ADDR_TCP6), NP_ADDR_TCP},
         })
        EXPECT_EQ(select(c.flags, c.mover, c.data), c.type)
            << c.flags << " " << c.mover << " " << c.data;
}

TEST_F(ConnType, NoPreferredInterfaceGoesStraightToTheServersTypes)
{
    // This entry matches the preferred address and would give TCP. A result of RDMA therefore
    // proves that the list was not used.
    connect({"ifaces=tcp:127.0.0.1"});
    prefer("127.0.0.1");
    const std::string &out = kd_test::captured_terminal();
    EXPECT_EQ(select(QTL_SCT_TRACE, kAll, kAll, QNP_SERVER_NETAPP), NP_ADDR_RDMA);
    EXPECT_EQ(out,
              "1:(sct) non-KDN media server detected, using server-supplied connection types\n");
    media->preferred_index = QHO_PNI_NONE;
    EXPECT_EQ(select(QTL_SCT_TRACE), NP_ADDR_RDMA);
    EXPECT_EQ(out, "1:(sct) a preferred network interface does not apply to this connection\n");
    media->preferred_index = QHO_PNI_UNRESOLVED;
    // The names are taken off the host for one call and put back, so that the host owns its list
    // again before the later steps and the clean-up.
    tx_text_list *names = media->ip_names;
    media->ip_names = nullptr;
    EXPECT_EQ(select(QTL_SCT_TRACE), NP_ADDR_RDMA);
    EXPECT_EQ(out, "1:(sct) no explicit IP names are configured for the media server\n");
    media->ip_names = names;
    // Covers the three calls above: each of them settled on the server's types before sending a
    // request for the interfaces.
    EXPECT_FALSE(has(server.output(), "request 0x20C00381")) << "no interface list was asked for";

    int err = 0;
    // A null entry clears the stored preference, while preferred_index still says that one should
    // be looked up.
    ASSERT_TRUE(qho__set_pni_list(&media->header.uuid, nullptr, &err));
    EXPECT_EQ(select(QTL_SCT_TRACE | QTL_SCT_NO_RDS), NP_ADDR_TCP6);
    EXPECT_EQ(out,
              "1:(sct) no explicit interface is configured for this client and media server\n");
    // Names under .invalid are reserved and do not resolve. The host lists this one among its IP
    // names, so storing it succeeds and the failure comes later, in select().
    prefer("no-such-host.invalid");
    EXPECT_EQ(select(QTL_SCT_NO_RDS), NP_ADDR_TCP6);
    EXPECT_TRUE(has(out, "6:(sct) can't resolve interface no-such-host.invalid for media server "
                         "media - "))
        << out;
}

TEST_F(ConnType, AnInterfaceListThatCannotBeHadFallsBack)
{
    // Two ways to get no list: a session of protocol version 3, and a version 4 server started
    // with mutate-replies. Both must end in the fallback, TCP6 once RDS and RDMA are forbidden.
    for (const auto &[options, version] :
         {std::pair<std::vector<std::string>, int>{{}, 3}, {{"mutate-replies"}, 4}}) {
        SCOPED_TRACE(version);
        connect(options, version);
        prefer("127.0.0.1");
        EXPECT_EQ(select(QTL_SCT_NO_RDS), NP_ADDR_TCP6);
        EXPECT_TRUE(has(kd_test::captured_terminal(),
                        "6:(sct) unable to obtain interface list from the media server - "))
            << kd_test::captured_terminal();
        int err = 0;
        // The same process object serves the next round, so the session is closed and the server's
        // exit awaited before connect() starts it again.
        np__disconnect(h, &err);
        h = nullptr;
        int status = 0;
        server.wait_exit(&status);
    }
}

// Through the interface manager's connections, as the backup engine holds
// them: the identification and connection types are the server's own.
TEST_F(ConnType, TheInterfaceManagersConnectionsAreRead)
{
    ASSERT_EQ(qnp__init(), QNP_VERSION);
    struct Case {
        std::vector<std::string> options;
        int type;
    };
    // Both servers list the same matching rds interface. For the second, the reported system makes
    // the selection ignore it and use the connection's own types, which come to TCP.
    for (const Case &c : {
             Case{{"ifaces=rds:127.0.0.1", "os=Tervane"}, NP_ADDR_RDS}, // the system's own
             Case{{"ifaces=rds:127.0.0.1", "os=NetApp"}, NP_ADDR_TCP},  // another server's types
         }) {
        kd_test::HelperProcess ndmp;
        std::vector<std::string> words = {"once"};
        words.insert(words.end(), c.options.begin(), c.options.end());
        ASSERT_TRUE(ndmp.start(kd_test::kNdmpTestServer, words));
        ASSERT_TRUE(ndmp.wait_ready());
        qho_host *filer = create_object<qho_host>(
            QOB_TYPE_HOST, "ndmp-" + std::to_string(c.type),
            [&](qho_host *h) {
                // This h is the host being filled in and hides the fixture's session handle of the
                // same name.
                int err = 0;
                h->preferred_index = QHO_PNI_NONE;
                h->interface_index = QHO_INTERFACE_NONE;
                h->in_service = 1;
                h->access_mode = QHO_ACCESS_NDMP;
                h->ndmp_port = static_cast<uint32_t>(kd_test::ndmp_test_server_port(ndmp));
                h->ndmp_user = tx__malloc_and_copy("test", "ndmp");
                h->ndmp_password = tx__malloc_and_copy("test", "ndmp");
                EXPECT_TRUE(tx__add_to_text_list(&h->ip_names, "127.0.0.1", 0, &err));
            },
            nullptr);
        qnp_connection *conn = nullptr;
        int err = 0;
        ASSERT_TRUE(qnp__connect(filer, 0, &conn, &err)) << std::hex << err;
        // The preference is stored for media although the connection leads to filer: the host
        // gives the preferred name and the connection gives the interfaces.
        prefer("127.0.0.1");
        EXPECT_EQ(qtl__sel_conn_type_via_pni(0, media, client, conn, conn, 0), c.type);
        EXPECT_TRUE(qnp__disconnect(&conn, 0, &err)) << std::hex << err;
    }
    // Without connections there are no types to compare, and the answer is TCP.
    EXPECT_EQ(qtl__sel_conn_type_via_pni(0, media, client, nullptr, nullptr, 0), NP_ADDR_TCP);
    qnp__term();
}
