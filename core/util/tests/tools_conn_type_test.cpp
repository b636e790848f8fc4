// The type of an NDMP data connection, the media server's mover being the
// NDMP test server with the interface list each case gives it.
#include "core/util/tools.h"
#include "core/util/internal/tools_internal.h"
#include "core/messaging/tests/domain_objects_fixture.h"
#include "core/testsupport/terminal_capture.h"
#include "core/util/tests/ndmp_session.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace
{

using kd::qtl::NdmpPeer;

// Default type set for both servers. A call that leaves the sets out can be narrowed only by the
// flags, the kind, the host's settings or the interface list.
constexpr uint32_t kAll = QTL_CT_BIT(QTL_CT_TCP) | QTL_CT_BIT(QTL_CT_TCP6) |
                          QTL_CT_BIT(QTL_CT_RDS) | QTL_CT_BIT(QTL_CT_RDMA);
// The same set with TCP6 removed. Given as the data side's set, it makes the common types fall
// through to plain TCP.
constexpr uint32_t kNoTcp6 = kAll & ~QTL_CT_BIT(QTL_CT_TCP6);

// Fixture for one media server and one client. A test connects first, then stores a preferred
// interface, then selects, because the selection asks the connected server for its interfaces and
// compares them with the stored name.
class ConnType : public kd_test::DomainObjects
{
  protected:
    kd_test::HelperProcess server;
    // Null means there is no session to close. A test that disconnects by itself must set it back
    // to null, or TearDown would disconnect it a second time.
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
        // In this state the selection looks the preferred interface up in the media server's
        // stored list. QHO_PNI_NONE would make it skip that lookup altogether.
        media->preferred_index = QHO_PNI_UNRESOLVED;
        kd_test::start_terminal_capture();
    }
    void TearDown() override
    {
        kd_test::stop_terminal_capture();
        int err = 0;
        // The session has to go before np__term, as it belongs to that layer.
        if (h != nullptr) np__disconnect(h, &err);
        np__term();
        qtl__term();
        DomainObjects::TearDown();
    }

    // The options tell the test server which interfaces to report or how to misbehave, and version
    // is the NDMP version of the session.
    void connect(const std::vector<std::string> &options, int version = 4)
    {
        kd_test::open_ndmp_session(server, options, version, false, &h);
    }

    // The media server's preferred interface for the client is pni.
    void prefer(const char *pni)
    {
        // The entry borrows the caller's string, so only its client list is allocated here and has
        // to be freed after the store call.
        qho_pni_entry entry{};
        entry.ip_name = const_cast<char *>(pni);
        int err = 0;
        ASSERT_TRUE(uu__add_to_uuid_list(&entry.clients, &client->header.uuid, 0, &err));
        ASSERT_TRUE(qho__set_pni_list(&media->header.uuid, &entry, &err)) << std::hex << err;
        uu__free_uuid_list(&entry.clients);
        char name[QHO_IP_NAME_SIZE] = "";
        // Reading the entry back proves that the lookup for this client yields pni, so a later
        // mismatch in a selection is not caused by the stored list.
        ASSERT_TRUE(qho__get_pni_list(&media->header.uuid, &client->header.uuid, nullptr, name, &err));
        ASSERT_STREQ(name, pni);
    }

    // Only the mover's peer carries a session; the data peer has a null handle and contributes
    // just its type set.
    int select(int flags, uint32_t mover_types = kAll, uint32_t data_types = kAll,
               int kind = QTL_NDMP_KIND_OWN)
    {
        // Tests keep a reference to this same string, so clearing it here means that they see the
        // output of the latest selection only.
        kd_test::captured_terminal().clear();
        return kd::qtl::select_conn_type(media, client, NdmpPeer{h, kind, mover_types},
                                         NdmpPeer{nullptr, QTL_NDMP_KIND_OWN, data_types}, flags);
    }
};

bool has(const std::string &text, const std::string &what)
{
    return text.find(what) != std::string::npos;
}

} // namespace

// Three entries share the preferred address, so the order of the server's list decides among those
// the flags allow: RDMA, then RDS, then TCP.
TEST_F(ConnType, TheFirstMatchAllowedByPolicyDecides)
{
    connect({"ifaces=local,rdma:127.0.0.1,rds:127.0.0.1,tcp:127.0.0.1"});
    prefer("127.0.0.1");
    const std::string &out = kd_test::captured_terminal();
    struct Case {
        int flags, type;
        const char *match;
    };
    // QTL_SCT_NO_RDS bars RDMA as well as RDS. With it both entries are skipped and TCP is left,
    // while QTL_SCT_NO_RDMA skips one entry and stops at RDS.
    for (const Case &c : {Case{0, QTL_CT_RDMA, "family 255, address 127.0.0.1\n"},
                          Case{QTL_SCT_NO_RDMA, QTL_CT_RDS, "family 255"},
                          Case{QTL_SCT_NO_RDS, QTL_CT_TCP, "family 2, address 127.0.0.1\n"}}) {
        EXPECT_EQ(select(c.flags | QTL_SCT_TRACE), c.type) << c.flags;
        EXPECT_TRUE(has(out, "0:(sct) found PNI match for address " + std::string(c.match))) << out;
        EXPECT_EQ(has(out, "0:(sct) skipping RDMA address due to policy\n"), c.flags != 0) << out;
        EXPECT_EQ(has(out, "0:(sct) skipping RDS address due to policy\n"),
                  c.flags == QTL_SCT_NO_RDS)
            << out;
    }
    EXPECT_EQ(select(0), QTL_CT_RDMA);
    EXPECT_EQ(out, "") << "nothing without the trace bit";
}

TEST_F(ConnType, AHostNameAndAnIPv6AddressFindTheirEntries)
{
    connect({"ifaces=tcp:127.0.0.2,tcp6:::1,rds:127.0.0.1"});
    prefer("::1");
    EXPECT_EQ(select(QTL_SCT_NO_RDS), QTL_CT_TCP6);
    EXPECT_EQ(select(0), QTL_CT_TCP6) << "RDS and RDMA allowed, yet the match decides";
    prefer("localhost");
    EXPECT_EQ(select(0), QTL_CT_RDS);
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
    // The preferred address is not in the list, so the best type common to both sets wins, in the
    // order RDMA, RDS, TCP6, TCP. In the last row the sets share nothing, and the answer is TCP.
    for (const Case &c : {
             Case{0, kAll, kAll, QTL_CT_RDMA},
             Case{QTL_SCT_NO_RDMA, kAll, kAll, QTL_CT_RDS},
             Case{QTL_SCT_NO_RDS, kAll, kAll, QTL_CT_TCP6},
             Case{QTL_SCT_NO_RDS, kAll, kNoTcp6, QTL_CT_TCP},
             Case{0, kAll, QTL_CT_BIT(QTL_CT_TCP6) | QTL_CT_BIT(QTL_CT_RDS), QTL_CT_RDS},
             Case{0, QTL_CT_BIT(QTL_CT_RDMA), QTL_CT_BIT(QTL_CT_TCP6), QTL_CT_TCP},
         })
        EXPECT_EQ(select(c.flags, c.mover, c.data), c.type) << c.flags << " " << c.mover << " " << c.data;
}

TEST_F(ConnType, NoPreferredInterfaceGoesStraightToTheServersTypes)
{
    connect({"ifaces=tcp:127.0.0.1"});
    prefer("127.0.0.1");
    const std::string &out = kd_test::captured_terminal();
    EXPECT_EQ(select(QTL_SCT_TRACE, kAll, kAll, 1), QTL_CT_RDMA);
    EXPECT_EQ(out, "1:(sct) non-KDN media server detected, using server-supplied connection types\n");
    media->preferred_index = QHO_PNI_NONE;
    EXPECT_EQ(select(QTL_SCT_TRACE), QTL_CT_RDMA);
    EXPECT_EQ(out, "1:(sct) a preferred network interface does not apply to this connection\n");
    media->preferred_index = QHO_PNI_UNRESOLVED;
    tx_text_list *names = media->ip_names;
    // The name list is only detached for one call. It must be put back, since the host object owns
    // it and the later prefer call needs the names.
    media->ip_names = nullptr;
    EXPECT_EQ(select(QTL_SCT_TRACE), QTL_CT_RDMA);
    EXPECT_EQ(out, "1:(sct) no explicit IP names are configured for the media server\n");
    media->ip_names = names;
    // This check has to stay ahead of the selections below, because the server's output
    // accumulates over the session.
    EXPECT_FALSE(has(server.output(), "request 0x20C00381")) << "no interface list was asked for";

    int err = 0;
    // A null entry clears the list, which leaves the host with names but no preference for this
    // client.
    ASSERT_TRUE(qho__set_pni_list(&media->header.uuid, nullptr, &err));
    EXPECT_EQ(select(QTL_SCT_TRACE | QTL_SCT_NO_RDS), QTL_CT_TCP6);
    EXPECT_EQ(out, "1:(sct) no explicit interface is configured for this client and media server\n");
    // The name is one of the host's IP names, so it can be stored, but it does not resolve. The
    // message appears even without the trace bit.
    prefer("no-such-host.invalid");
    EXPECT_EQ(select(QTL_SCT_NO_RDS), QTL_CT_TCP6);
    EXPECT_TRUE(has(out, "6:(sct) can't resolve interface no-such-host.invalid for media server "
                         "media - "))
        << out;
}

TEST_F(ConnType, AnInterfaceListThatCannotBeHadFallsBack)
{
    // Two ways to fail: a version 3 session, and a version 4 session whose replies are altered.
    // Both end in the types common to the servers, which is TCP6 once RDS and RDMA are barred.
    for (const auto &[options, version] :
         {std::pair<std::vector<std::string>, int>{{}, 3}, {{"mutate-replies"}, 4}}) {
        SCOPED_TRACE(version);
        connect(options, version);
        prefer("127.0.0.1");
        EXPECT_EQ(select(QTL_SCT_NO_RDS), QTL_CT_TCP6);
        EXPECT_TRUE(has(kd_test::captured_terminal(),
                        "6:(sct) unable to obtain interface list from the media server - "))
            << kd_test::captured_terminal();
        int err = 0;
        np__disconnect(h, &err);
        // The handle is cleared for TearDown, and the server process must have ended before the
        // next round starts another in the same object.
        h = nullptr;
        int status = 0;
        server.wait_exit(&status);
    }
}
