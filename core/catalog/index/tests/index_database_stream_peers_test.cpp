/* Who may make index files at an index daemon that knows its peers by their
 * certificates and the domain's hosts by their objects: a trusted host proven
 * by its certificate streams a client's index and its own; the same requests
 * over a connection that proves nothing make nothing. */
#include "core/catalog/index/index_database.h"
#include "core/messaging/tests/peer_domain_fixture.h"
#include "platform/memory/memory.h"

#include <gtest/gtest.h>

#include <string>

namespace
{

// This machine's host, the domain's administrative server: a trusted host.
const char kThisHost[] = "11111111-1111-1111-1111-111111111111";
// A client host whose index the daemon keeps.
const char kStreamClient[] = "cccccccc-0000-0000-0000-00000000000c";

class IndexPeers : public kd_test::PeerDomain
{
  protected:
    cvd_bhandle *handle = nullptr;

    void SetUp() override
    {
        PeerDomain::SetUp();
        const uu_uuid self = uuid(kThisHost), client = uuid(kStreamClient);
        create_host("keeper", {"192.0.2.1"}, QHO_ROLE_ADMIN, &self);
        create_host("clienthost", {"192.0.2.12"}, QHO_ROLE_CLIENT, &client);
        certify({kThisHost});
        if (HasFatalFailure()) return;
        start_daemon(daemon, kThisHost, {"index", std::string("index-client=") + kStreamClient});
    }
    void TearDown() override
    {
        disconnect();
        PeerDomain::TearDown();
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
        use_wallet(host);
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
    for (const char *host : {kStreamClient, kThisHost}) {
        EXPECT_EQ(create(host, &err), "") << host;
        EXPECT_EQ(err, CVD_ERR_UNTRUSTED_HOST) << host << " " << std::hex << err;
    }
    EXPECT_FALSE(admin_exists(admin + "/history")) << "a folder was made";

    ASSERT_TRUE(connect_as(kThisHost, &err)) << std::hex << err << daemon.output();
    for (const char *host : {kStreamClient, kThisHost}) {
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
