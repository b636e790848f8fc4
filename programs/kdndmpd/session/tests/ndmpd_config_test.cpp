// What the server tells a DMA about itself: the CONFIG requests, the test
// echo, the diagnostics and the session utility.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstring>
#include <string>

#include "platform/network/network_database.h"
#include "programs/kdndmpd/internal/ndmpd_internal.h"
#include "programs/testsupport/ndmpd_dma.h"
#include "programs/kdndmpd/session/tests/support/ndmpd_fixture.h"

namespace
{

using kd_test::Dma;
using kd_test::NdmpdSessionTest;

// Sends a request without body and hands its reply to check.
template <typename Reply, typename Check> void ask(Dma &dma, uint32_t code, void *body, Check check)
{
    // Stays null unless the request hands a reply back, so the check two lines down is meaningful.
    void *reply = nullptr;
    // A failed ASSERT here leaves only this helper: check is skipped and the calling test carries
    // on with its next request.
    ASSERT_EQ(dma.request(code, body, &reply), 0) << std::hex << code;
    ASSERT_NE(reply, nullptr);
    // The cast is unchecked. Reply must be the type that belongs to this code in the protocol
    // version the connection opened with, which is why version 2 calls name their own _v2 types.
    check(*static_cast<Reply *>(reply));
    // The reply is released once check returns, so a check must copy whatever it wants to keep. An
    // ASSERT failing inside check leaves only the lambda, and the release still runs.
    ndmpFreeMessage(dma.conn());
}

// Asks the same questions from three connections: version 4 before the login, version 2 before the
// login, and one logged in. Before the login the server info has empty names but already the full
// list of authentication types; afterwards the same request fills in the names and the list is
// unchanged.
TEST_F(NdmpdSessionTest, TheServerNamesItselfOnlyAfterTheLogin)
{
    start();
    // This host has no identity wallet here, so no TLS is offered
    // (ndmpd_sec_test has one).
    auto types = [](const ndmp_config_get_server_info_reply &r) {
        // The length must hold before the two elements are read.
        ASSERT_EQ(r.auth_type_len, 2u);
        EXPECT_EQ(r.auth_type_val[0], 1u);
        EXPECT_EQ(r.auth_type_val[1], 0x7FFFFFFFu);
    };
    {
        Dma dma;
        ASSERT_TRUE(dma.connect(server.port()));
        ASSERT_EQ(dma.open(4), 0u);
        ask<ndmp_config_get_server_info_reply>(dma, 0x108, nullptr, [&](auto &r) {
            EXPECT_EQ(r.error, 0u);
            EXPECT_STREQ(r.vendor_name, "");
            EXPECT_STREQ(r.product_name, "");
            EXPECT_STREQ(r.revision_number, "");
            types(r);
        });
        // The refusal comes back as the result of the request itself, whereas the attribute
        // request below goes through and carries its error 9 in the reply's body.
        EXPECT_EQ(dma.request(0x100, nullptr, nullptr), 4); // host info needs the login
        ndmp_config_get_auth_attr_request attr{2};
        ask<ndmp_config_get_auth_attr_reply>(dma, 0x103, &attr,
                                             [](auto &r) { EXPECT_EQ(r.error, 9u); });
        // Type 1 is in the list checked by types, type 2 is not; that is why one succeeds and the
        // other gets an error.
        attr.auth_type = 1;
        ask<ndmp_config_get_auth_attr_reply>(dma, 0x103, &attr, [](auto &r) {
            EXPECT_EQ(r.error, 0u);
            EXPECT_EQ(r.server_attr.auth_type, 1u);
        });
    }
    {
        Dma dma; // version 2 offers its authentication types before the login
        ASSERT_TRUE(dma.connect(server.port()));
        ASSERT_EQ(dma.open(2), 0u);
        ask<ndmp_config_get_host_info_reply_v2>(dma, 0x100, nullptr, [](auto &r) {
            EXPECT_EQ(r.error, 0u);
            ASSERT_EQ(r.auth_type_len, 1u);
            EXPECT_EQ(r.auth_type_val[0], 0x7FFFFFFFu);
        });
    }
    Dma dma;
    authorized(dma);
    ask<ndmp_config_get_server_info_reply>(dma, 0x108, nullptr, [&](auto &r) {
        EXPECT_STREQ(r.vendor_name, "Tervane");
        EXPECT_STREQ(r.product_name, "Keldrin NDMP server");
        EXPECT_STREQ(r.revision_number, "10.4.0.3.0.");
        types(r);
    });
    ask<ndmp_config_get_host_info_reply>(dma, 0x100, nullptr, [](auto &r) {
        EXPECT_EQ(r.error, 0u);
        std::string os = r.os_type;
        const std::string tail = " (running Tervane's KD NDMP server)";
        // The text before the tail depends on the host, so only the end is compared. The strict
        // comparison demands some text there and keeps the unsigned subtraction below from
        // wrapping.
        ASSERT_GT(os.size(), tail.size());
        EXPECT_EQ(os.substr(os.size() - tail.size()), tail);
        EXPECT_STRNE(r.hostname, "");
    });
    ask<ndmp_config_get_butype_info_reply>(dma, 0x104, nullptr, [](auto &r) {
        ASSERT_EQ(r.butype_info_len, 1u);
        const ndmp_butype_info &b = r.butype_info_val[0];
        EXPECT_STREQ(b.butype_name, "tar");
        EXPECT_EQ(b.attrs, 0x2C78u);
        ASSERT_EQ(b.default_env_len, 3u);
        const char *expect[3][2] = {{"HISTORY", "y"}, {"DIRECT", "y"}, {"LEVEL", "0"}};
        // Compared by position, so the order of the defaults counts too.
        for (int i = 0; i < 3; ++i) {
            EXPECT_STREQ(b.default_env_val[i].name, expect[i][0]);
            EXPECT_STREQ(b.default_env_val[i].value, expect[i][1]);
        }
    });
    ask<ndmp_config_get_connection_type_reply>(dma, 0x102, nullptr, [](auto &r) {
        // Only the first address type is fixed; more may follow it.
        ASSERT_GE(r.addr_types_len, 1u);
        EXPECT_EQ(r.addr_types_val[0], 1u);
    });
    ask<ndmp_config_get_device_info_reply>(dma, 0x106, nullptr, [](auto &r) {
        EXPECT_EQ(r.error, 0u); // the test host has no tape drives
        EXPECT_EQ(r.device_info_len, 0u);
    });
    ask<ndmp_config_get_fs_info_reply>(dma, 0x105, nullptr, [](auto &r) {
        EXPECT_EQ(r.error, 0u);
        // The file systems are the host's own, so the loop checks whatever is listed and passes
        // with none.
        for (uint32_t i = 0; i < r.fs_info_len; ++i) {
            EXPECT_EQ(r.fs_info_val[i].invalid, 0x18u);
            EXPECT_STREQ(r.fs_info_val[i].fs_status, "online");
        }
    });
}

TEST_F(NdmpdSessionTest, VersionTwoKnowsOnlyTheTarBackupType)
{
    start();
    Dma dma;
    authorized(dma, 2);
    // The name must match exactly: "TAR" differs only in case and is refused just like "dump",
    // with error 9 and no attributes.
    for (const char *name : {"tar", "TAR", "dump"}) {
        ndmp_config_get_butype_attr_request_v2 req{const_cast<char *>(name)};
        ask<ndmp_config_get_butype_attr_reply_v2>(dma, 0x101, &req, [&](auto &r) {
            bool tar = std::strcmp(name, "tar") == 0;
            EXPECT_EQ(r.error, tar ? 0u : 9u) << name;
            EXPECT_EQ(r.attrs, tar ? 0x2C78u : 0u) << name;
        });
    }
}

TEST_F(NdmpdSessionTest, DiagnosticsNameTheSessionProcess)
{
    start();
    Dma dma;
    authorized(dma);
    const std::string me = "process " + std::to_string(server.pid());
    ask<ndmp_ws_diag_get_id_reply>(dma, 0x20C00101, nullptr, [&](auto &r) {
        EXPECT_EQ(r.error, 0u);
        ASSERT_EQ(r.units_len, 1u);
        EXPECT_EQ(std::string(r.units_val[0].name), me);
    });
    // Again only the exact lower-case command is taken; the upper-case and the empty one get error
    // 9.
    for (const char *command : {"mm", "MM", ""}) {
        ndmp_ws_diag_exec_request req{const_cast<char *>(command)};
        EXPECT_EQ(dma.body_error(0x20C00103, &req), std::strcmp(command, "mm") == 0 ? 0u : 9u)
            << command;
    }
    ask<ndmp_netapp_util_get_session_reply_v1>(dma, 0x2050FD00, nullptr, [&](auto &r) {
        EXPECT_EQ(r.error, 0u);
        EXPECT_EQ(r.session_id, static_cast<uint32_t>(server.pid()));
    });
    ndmp_test_echo_request_v1 echo{const_cast<char *>("ping")};
    ask<ndmp_test_echo_reply_v1>(dma, 0x7FF00000, &echo,
                                 [](auto &r) { EXPECT_STREQ(r.text, "ping"); });
}

// Calls the function directly on hand-built interface lists, so neither a server nor the host's
// real interfaces matter.
TEST(NdmpdInterfaces, OnlyAnAddressBesidesLoopbackOffersIpv6)
{
    auto entry = [](int family, const char *text) {
        nd_iface_entry e{};
        e.address.family = static_cast<int16_t>(family);
        // The entry keeps the ND_ family while inet_pton wants the system's AF_ value, hence the
        // translation.
        inet_pton(family == ND_FAMILY_INET6 ? AF_INET6 : AF_INET, text, e.address.addr);
        return e;
    };
    struct Case {
        std::vector<nd_iface_entry> entries;
        bool offers;
    } cases[] = {
        {{}, false},
        {{entry(ND_FAMILY_INET6, "::1")}, false},
        {{entry(ND_FAMILY_INET, "127.0.0.1"), entry(ND_FAMILY_INET6, "::1")}, false},
        {{entry(ND_FAMILY_INET6, "::1"), entry(ND_FAMILY_INET6, "2001:db8::7")}, true},
    };
    for (const Case &c : cases) {
        // The entries follow the header in one block. The header is counted even for the empty
        // case, so there is still a count of 0 to read.
        std::vector<unsigned char> block(sizeof(nd_iface_list) +
                                         c.entries.size() * sizeof(nd_iface_entry));
        auto *list = reinterpret_cast<nd_iface_list *>(block.data());
        list->count = static_cast<int32_t>(c.entries.size());
        for (size_t i = 0; i < c.entries.size(); ++i)
            list->entries[i] = c.entries[i];
        // The message gives the number of entries: the last two cases both print 2 and are told
        // apart by the expected value.
        EXPECT_EQ(kd::ndmpd::has_ipv6_besides_loopback(list), c.offers) << c.entries.size();
    }
}

} // namespace
