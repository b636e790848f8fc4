/* Who may make index files at an index daemon that knows its peers by their
 * certificates and the domain's hosts by their objects: a trusted host proven
 * by its certificate streams a client's index and its own; the same requests
 * over a connection that proves nothing make nothing. */
#include "core/catalog/index/index_database.h"
#include "core/messaging/tests/domain_objects_fixture.h"
#include "core/testsupport/host_certificates.h"
#include "core/testsupport/service_daemon.h"
#include "platform/memory/memory.h"
#include "platform/ssl/ssl_layer.h"
#include "testsupport/helper_process.h"

#include <gtest/gtest.h>

#include <string>

namespace
{

// This machine's host, the domain's administrative server: a trusted host.
const char kThisHost[] = "11111111-1111-1111-1111-111111111111";
// A client host whose index the daemon keeps.
const char kClient[] = "cccccccc-0000-0000-0000-00000000000c";

uu_uuid uuid(const char *text)
{
    uu_uuid u{};
    int err = 0;
    uu__from_string(&u, text, &err);
    return u;
}

class IndexPeers : public kd_test::DomainObjects
{
  protected:
    kd_test::ScratchDir certs_dir;
    kd_test::HostCertificates certs;
    kd_test::HelperProcess daemon;
    ndaddr address{};
    cvd_cdesc cdesc{};
    cvd_bhandle *handle = nullptr;

    void SetUp() override
    {
        DomainObjects::SetUp();
        const uu_uuid self = uuid(kThisHost), client = uuid(kClient);
        create_host("keeper", {"192.0.2.1"}, QHO_ROLE_ADMIN, &self);
        create_host("clienthost", {"192.0.2.12"}, QHO_ROLE_CLIENT, &client);
        ASSERT_TRUE(certs.make(certs_dir.path()));
        ASSERT_TRUE(certs.host(kThisHost));
        cvu__assert_admin_qsd(CVU_ADMIN_QSD_CLEAR);
        register_host(false);
        ASSERT_TRUE(daemon.start(kd_test::kServiceDaemon,
                                 {"qsd", "objects", "wallet=" + certs.wallet_dir(kThisHost),
                                  "index", std::string("index-client=") + kClient}));
        ASSERT_TRUE(daemon.wait_ready()) << daemon.output();
        int err = 0;
        nd__init_loopback(&address, ND_FAMILY_INET);
        nd__set_port_number(&address, kd_test::service_daemon_port(daemon), &err);
        cdesc = cvd_cdesc{CVD_CDESC_ADDRESS, &address, nullptr};
    }
    void TearDown() override
    {
        int err = 0;
        disconnect();
        zn__set_identity_wallet_loc(nullptr, &err);
        zn__close_wallet(&err);
        DomainObjects::TearDown();
    }
    void disconnect()
    {
        int err = 0;
        if (handle != nullptr) qsd__disconnect(handle, &err);
        handle = nullptr;
    }
    // Connects with the wallet of host (empty: without SSL).
    bool connect_as(const std::string &host, int *err)
    {
        disconnect();
        int e = 0;
        zn__close_wallet(&e);
        zn__set_identity_wallet_loc(host.empty() ? nullptr : certs.wallet_dir(host).c_str(), &e);
        return qsd__connect(&cdesc, host.empty() ? 0 : CVD_CONNECT_SSL, &handle, err) != 0;
    }
    // Makes an index file of host; its path, or "" with *err.
    std::string create(const char *host, int *err)
    {
        const uu_uuid u = uuid(host);
        char *path = nullptr;
        if (!qix__index_create(handle, 1781222400u, &u, 0, &path, err)) return "";
        std::string made = path != nullptr ? path : "";
        mm__free("CVqix/remote index file name", path);
        return made;
    }
};

TEST_F(IndexPeers, ATrustedHostProvenByItsCertificateStreamsAndNoOneElse)
{
    int err = 0;
    ASSERT_TRUE(connect_as("", &err)) << std::hex << err;
    for (const char *host : {kClient, kThisHost}) {
        EXPECT_EQ(create(host, &err), "") << host;
        EXPECT_EQ(err, CVD_ERR_UNTRUSTED_HOST) << host << " " << std::hex << err;
    }
    EXPECT_FALSE(admin_exists(admin + "/history")) << "a folder was made";

    ASSERT_TRUE(connect_as(kThisHost, &err)) << std::hex << err << daemon.output();
    for (const char *host : {kClient, kThisHost}) {
        std::string path = create(host, &err);
        ASSERT_NE(path, "") << host << " " << std::hex << err << daemon.output();
        EXPECT_NE(path.find(std::string("/history/host/") + host + "/"), std::string::npos) << path;
        ASSERT_TRUE(qix__index_write(handle, "F0\n", 3, &err)) << std::hex << err;
        ASSERT_TRUE(qix__index_stamp(handle, QIX_IXF_FORMAT, &err)) << std::hex << err;
        ASSERT_TRUE(qix__index_close(handle, &err)) << std::hex << err;
        EXPECT_EQ(read_admin(path), "F2\n") << path;
    }
}

} // namespace
