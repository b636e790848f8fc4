// Certificate peers of the frame test daemon over SSL: after the handshake
// the peer must pass the trust check and prove the host its IDENT named,
// else the connection closes once the IDENT reply is out; the daemon goes
// on serving the others.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/wait.h>

#include "core/config/configuration.h"
#include "core/messaging/connection_manager.h"
#include "core/testsupport/host_certificates.h"
#include "core/testsupport/raw_peer.h"
#include "core/util/utilities.h"
#include "platform/network/network_database.h"
#include "platform/ssl/ssl_layer.h"
#include "platform/text/text.h"
#include "programs/daemon/connections/daemon_connections.h"
#include "programs/daemon/tests/support/frame_daemon.h"
#include "testsupport/helper_process.h"
#include "testsupport/scratch_dir.h"

namespace
{

using kd_test::FrameDaemon;

// The daemon's own host, another member, and the administrative server.
const char kSelf[] = "a1a1a1a1-0000-4000-8000-000000000001";
const char kOther[] = "b2b2b2b2-0000-4000-8000-000000000002";
const char kAdmin[] = "c3c3c3c3-0000-4000-8000-000000000003";
constexpr int kFrameComponent = 15;

uu_uuid uuid(const char *text)
{
    uu_uuid u{};
    int err = 0;
    uu__from_string(&u, text, &err);
    return u;
}

constexpr int kServed = 0;
constexpr int kEnded = 1;
constexpr int kNoSetUp = 2;

// A client of the daemon on port argv[0] over SSL, identified as the host
// argv[1] (a process names one host in its IDENTs), holding the
// certificate of the wallet directory argv[2]: kServed when its ECHO came
// back, kEnded when the connection ended first.
KD_TEST_HELPER(ssl_echo)
{
    if (argc < 3) return kNoSetUp;
    cvcf__init();
    int err = 0;
    zn__set_identity_wallet_loc(argv[2], &err);
    cvu_host_id id{};
    id.host = uuid(argv[1]);
    id.admin = uuid(kAdmin);
    tx__add_to_text_list(&id.admin_ips, "127.0.0.1", 0, &err);
    bool registered = cvu__register_host_id(&id, &err) != 0;
    tx__free_text_list(&id.admin_ips);
    if (!registered) return kNoSetUp;
    ndaddr address{};
    nd__init_loopback(&address, ND_FAMILY_INET);
    nd__set_port_number(&address, std::atoi(argv[0]), &err);
    cvd_cdesc d{CVD_CDESC_ADDRESS, &address, nullptr};
    cvd_connection *c = nullptr;
    ns_header *rh = nullptr;
    unsigned char *rb = nullptr;
    int result = kEnded;
    if (cvd__connect_component_qual(&d, kFrameComponent, nullptr, CVD_CONNECT_SSL, 4096, &c, &rh,
                                    &rb, &err)) {
        const char body[] = "trusted?";
        ns_header h{CVD_MODULE_NS, DMN_TEST_ECHO, 0, NS_HEADER_SIZE + sizeof body, 0, {}};
        int code = -1;
        if (cvd__sar(c, &h, body, &err) && !cvd__error_response(c, &code) &&
            rh->message == DMN_TEST_ECHO && std::memcmp(rb, body, sizeof body) == 0)
            result = kServed;
        cvd__disconnect(c, &err);
    }
    cvu__register_host_id(nullptr, &err);
    cvcf__term();
    return result;
}

class DaemonFrameTrust : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        ASSERT_TRUE(kd_test::make_ndmpd_installation(dir.path(), &inst));
        ASSERT_TRUE(certs.make(certs_dir.path()));
        for (const char *host : {kSelf, kOther, kAdmin})
            ASSERT_TRUE(certs.host(host)) << host;
        // The daemon's identity wallet and the domain's (empty) revocation
        // list where the installation keeps them.
        ASSERT_EQ(std::system(("cd '" + certs_dir.path() +
                               "' && openssl ca -config ca.cnf -gencrl -cert root.pem -keyfile "
                               "root.key -out root.crl >/dev/null 2>&1 && mkdir -p '" +
                               inst.db + "/wallet' && cp -r '" + certs.wallet_dir(kSelf) +
                               "'/. '" + inst.db + "/wallet/' && cp root.crl '" + inst.db +
                               "/wallet/crl.txt'")
                                  .c_str()),
                      0);
        // A member host whose administrative server is reached at the
        // loopback address.
        cvcf__init();
        cvu_host_id id{};
        int err = 0;
        id.host = uuid(kSelf);
        id.admin = uuid(kAdmin);
        tx__add_to_text_list(&id.admin_ips, "127.0.0.1", 0, &err);
        ASSERT_TRUE(cvcf__local_write_host_id(&id, &err)) << std::hex << err;
        tx__free_text_list(&id.admin_ips);
        cvcf__term();
        ASSERT_TRUE(daemon.start(inst, FrameDaemon::kPipe, {"0"}, {"KDFRAMETEST_IDENTITY=1"}));
        ASSERT_TRUE(daemon.read_interfaces()) << daemon.seen() << daemon.log();
    }

    // What the client identified as ident with the certificate of wallet
    // got: kServed or kEnded.
    int echo_as(const char *ident, const char *wallet)
    {
        kd_test::HelperResult r = kd_test::run_helper(
            "ssl_echo", {std::to_string(daemon.port()), ident, certs.wallet_dir(wallet)});
        if (!r.finished || !WIFEXITED(r.status)) return -1;
        return WEXITSTATUS(r.status);
    }

    kd_test::ScratchDir dir, certs_dir;
    kd_test::NdmpdInstallation inst;
    kd_test::HostCertificates certs;
    FrameDaemon daemon;
};

TEST_F(DaemonFrameTrust, TheCertificateMustProveTheIdentifiedHost)
{
    struct Case {
        const char *ident, *wallet;
        bool served;
        const char *logged;
    } cases[] = {
        // This host's own certificate from this machine.
        {kSelf, kSelf, true, nullptr},
        // The certificate proves this host, the IDENT names another.
        {kOther, kSelf, false, "UUID mis-match between ident and certificate"},
        // The administrative server's certificate from an address that is
        // not one registered for it, and a host this daemon knows no
        // addresses of.
        {kAdmin, kAdmin, false, "failed trust checks"},
        {kOther, kOther, false, "failed trust checks"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.ident) + " with the certificate of " + c.wallet);
        size_t before = daemon.log().size();
        EXPECT_EQ(echo_as(c.ident, c.wallet), c.served ? kServed : kEnded);
        if (c.logged != nullptr) {
            EXPECT_TRUE(daemon.log_shows(c.logged, 20000, before)) << daemon.log();
        }
    }
    // The daemon goes on: a plain peer is still served.
    kd_test::RawPeer p;
    ASSERT_TRUE(p.connect(daemon.port()) && p.handshake());
    EXPECT_EQ(p.status_of(CVD_MODULE_NS, DMN_TEST_ECHO, kd_test::Bytes{4}), 0);
}

} // namespace
