// Peers proven by their certificates at a service daemon that keeps the
// domain's host and device objects: the handshake refuses a certificate
// whose host the peer's address does not belong to, and the requests that
// change the domain act for the host the certificate proves.
#include "core/messaging/internal/connection_manager_internal.h"
#include "core/messaging/tests/peer_domain_fixture.h"
#include "core/util/remote_mail.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

namespace
{

using kd::cvd::put32;

const char kThisHost[] = "11111111-1111-1111-1111-111111111111";
const char kHostB[] = "bbbbbbbb-0000-0000-0000-00000000000b";
const char kHostC[] = "cccccccc-0000-0000-0000-00000000000c";
// The administrative server of a daemon started with "qsd-other".
const char kOtherAdmin[] = "00000002-1111-1111-1111-111111111111";

class PeerCertificates : public kd_test::PeerDomain
{
  protected:
    uu_uuid drive{};

    void SetUp() override
    {
        PeerDomain::SetUp();
        const uu_uuid self = uuid(kThisHost), b = uuid(kHostB), c = uuid(kHostC);
        create_host("keeper", {"192.0.2.1"}, QHO_ROLE_ADMIN, &self);
        create_host("hostb", {"192.0.2.9"}, QHO_ROLE_MEDIASERVER, &b);
        create_host("hostc", {"127.0.0.1"}, QHO_ROLE_CLIENT, &c);
        drive = create_device("drive1", QDE_KIND_TAPE)->header.uuid;
        certify({kThisHost, kHostB, kHostC, kOtherAdmin, "no-uuid-here"});
    }

    // Starts the daemon (with the extra arguments) and aims at it.
    void start(kd_test::HelperProcess &d, const std::vector<std::string> &extra = {})
    {
        start_daemon(d, kThisHost, extra);
    }
    void unshare()
    {
        int err = 0;
        cvd_bhandle *h = cvu__get_shared_conn_int();
        if (h != nullptr) qsd__disconnect(h, &err);
        cvu__register_shared_conn(nullptr);
    }
    void TearDown() override
    {
        unshare();
        PeerDomain::TearDown();
    }

    // Connects with the wallet of host (empty: without SSL) and shares the
    // connection.
    int connect_as(const std::string &host, int *err)
    {
        use_wallet(host);
        cvd_bhandle *h = nullptr;
        if (!qsd__connect(&cdesc, host.empty() ? 0 : CVD_CONNECT_SSL, &h, err)) return 0;
        cvu__register_shared_conn(h);
        return 1;
    }

    // The object as the daemon left it in the store's files.
    template <typename T> T *reread(int type, const uu_uuid &u)
    {
        int err = 0;
        register_host(true); // the store reads its files only there
        qob__local_flush(type);
        EXPECT_TRUE(qob__local_load_cache(type, &err)) << std::hex << err;
        qob_object *o = nullptr;
        EXPECT_TRUE(qob__fetch_by_uuid(type, &u, &o, &err)) << std::hex << err;
        register_host(false);
        if (o == nullptr) ADD_FAILURE() << "no object";
        return reinterpret_cast<T *>(o);
    }

    // Whether the daemon printed text within five seconds (it prints some
    // lines after its answer has left).
    bool said(const std::string &text)
    {
        for (int i = 0; i < 100; ++i) {
            if (daemon.output().find(text) != std::string::npos) return true;
            usleep(50000);
        }
        return false;
    }

    int raw(int message, int length, const unsigned char *body)
    {
        cvd_bhandle *h = cvu__get_shared_conn_int();
        ns_header header{
            CVD_MODULE_QSD, static_cast<uint8_t>(message), 0, static_cast<uint32_t>(length), 0, {}};
        int err = 0, code = 0;
        if (!cvd__sar(h->conn, &header, body, &err)) return err;
        cvd__error_response(h->conn, &code);
        return code;
    }
};

TEST_F(PeerCertificates, AnotherHostsCertificateFromHereIsRefused)
{
    start(daemon);
    int err = 0;
    EXPECT_FALSE(connect_as(kHostB, &err));
    EXPECT_EQ(err, CVD_ERR_UNTRUSTED_HOST);
    EXPECT_NE(daemon.output().find(" (127.0.0.1) identity as KDN host hostb is suspect"),
              std::string::npos)
        << daemon.output();
    EXPECT_TRUE(said("handshake 0x2000aa16\n")) << daemon.output();
    // An address of this machine proves no other host, whatever its object
    // lists.
    EXPECT_FALSE(connect_as(kHostC, &err));
    EXPECT_EQ(err, CVD_ERR_UNTRUSTED_HOST);
    EXPECT_NE(daemon.output().find("identity as KDN host hostc is suspect"), std::string::npos);
    // A certificate that names no host is never trusted.
    EXPECT_FALSE(connect_as("no-uuid-here", &err));
    EXPECT_EQ(err, CVD_ERR_UNTRUSTED_HOST);
    EXPECT_NE(daemon.output().find("(qtp) unrecognized distinguished name string"),
              std::string::npos);

    // This host's certificate passes and proves this host: it marks itself.
    ASSERT_TRUE(connect_as(kThisHost, &err)) << std::hex << err << daemon.output();
    ASSERT_TRUE(qsd__set_certified(cvu__get_shared_conn_int(), &err)) << std::hex << err;
    qho_host *h = reread<qho_host>(QOB_TYPE_HOST, uuid(kThisHost));
    EXPECT_EQ(h->flags & QHO_FLAG_CERTIFIED, static_cast<uint32_t>(QHO_FLAG_CERTIFIED));
    qob__free(&h->header);
    h = reread<qho_host>(QOB_TYPE_HOST, uuid(kHostB));
    EXPECT_EQ(h->flags & QHO_FLAG_CERTIFIED, 0u);
    qob__free(&h->header);
}

TEST_F(PeerCertificates, AProvenAdministrativeServerChangesTheDomain)
{
    start(daemon);
    int err = 0;
    ASSERT_TRUE(connect_as(kThisHost, &err)) << std::hex << err << daemon.output();
    cvd_bhandle *h = cvu__get_shared_conn_int();

    const int32_t now = static_cast<int32_t>(time(nullptr));
    ASSERT_TRUE(qsd__out_of_service(&drive, "job7/2", 120, &err)) << std::hex << err;
    ASSERT_TRUE(qsd__set_sn(&drive, "SN-77", &err)) << std::hex << err;
    qde_device *d = reread<qde_device>(QOB_TYPE_DEVICE, drive);
    EXPECT_NE(d->flags & QSD_DEVICE_OUT_OF_SERVICE_FLAG, 0u);
    EXPECT_EQ(d->in_service, 0);
    EXPECT_GE(static_cast<int32_t>(d->rts_time), now + 120);
    EXPECT_LE(static_cast<int32_t>(d->rts_time), now + 122);
    EXPECT_STREQ(d->serial, "SN-77");
    qob__free(&d->header);

    int trusted = -1;
    const uu_uuid b = uuid(kHostB), self = uuid(kThisHost);
    ASSERT_TRUE(qsd__trust(&b, &trusted, &err)) << std::hex << err;
    EXPECT_EQ(trusted, 1);

    ASSERT_TRUE(qsd__import_qix(h, &b, &err)) << std::hex << err;
    for (int i = 0; i < 2; ++i) // logged once an hour
        ASSERT_TRUE(qsd__set_qix_state(h, &b, 2, 0x2000a601, 4, &err)) << std::hex << err;
    ASSERT_TRUE(qsd__set_qix_state(h, &b, 3, 0x2000a601, 5, &err)) << std::hex << err;
    ASSERT_TRUE(qsd__reload_host_obj(h, &err)) << std::hex << err;
    int index = 5;
    ASSERT_TRUE(qsd__get_ifaceixd(h, &index, &err)) << std::hex << err;
    EXPECT_EQ(index, -1); // no load balancing
    EXPECT_NE(daemon.output().find("import bbbbbbbb-0000-0000-0000-00000000000b\n"),
              std::string::npos);
    EXPECT_NE(daemon.output().find("reload\n"), std::string::npos);
    const std::string out = daemon.output();
    const std::string full =
        "Warning: index import for host " + std::string(kHostB) +
        " stopped (disk full): index directory not found (KD service daemon), exit value 4\n";
    ASSERT_NE(out.find(full), std::string::npos) << out;
    EXPECT_EQ(out.find(full, out.find(full) + 1), std::string::npos);
    EXPECT_NE(
        out.find(
            "stopped (fatal error): index directory not found (KD service daemon), exit value 5\n"),
        std::string::npos);

    // Mail for the operators reaches the mail sender: nobody receives it here.
    const char mail[] = "tape 7 is stuck";
    EXPECT_EQ(raw(QSD__MAIL_REQ_MT, NS_HEADER_SIZE + sizeof mail,
                  reinterpret_cast<const unsigned char *>(mail)),
              RMA_ERR_NO_RECIPIENTS);
    EXPECT_EQ(raw(QSD__MAIL_REQ_MT, NS_HEADER_SIZE + sizeof mail - 1,
                  reinterpret_cast<const unsigned char *>(mail)),
              CVD_ERR_MALFORMED);

    // The job id field must end inside its bytes.
    unsigned char body[CVD_BUFFER_SIZE] = {};
    std::memset(body + QSD_OOS_JOB_AT, 'j', QSD_OOS_JOB_MAX + 1);
    EXPECT_EQ(raw(QSD__OUT_OF_SERVICE_REQ_MT, QSD_OUT_OF_SERVICE_REQ_LEN, body), CVD_ERR_MALFORMED);

    // Its administrative server may give the daemon's host a new identity.
    cvu_host_id id{};
    id.host = self;
    id.admin = self;
    tx__add_to_text_list(&id.admin_ips, "192.0.2.1", 0, &err);
    ASSERT_TRUE(qsd__set_host_id(h, &id, &err)) << std::hex << err;
    cvu__free_host_id_contents(&id);
    char path[1024];
    ASSERT_TRUE(cvcf__build_name(CVCF_NK_HOST_ID_FILE, nullptr, path, sizeof path, 0, &err));
    std::string text = kd_test::read_file(path);
    EXPECT_NE(text.find("192.0.2.1"), std::string::npos) << text;
    cvu_host_id got{};
    ASSERT_TRUE(qsd__get_host_id(h, &got, &err));
    ASSERT_NE(got.admin_ips, nullptr);
    EXPECT_STREQ(got.admin_ips->entries[0], "192.0.2.1");
    cvu__free_host_id_contents(&got);
}

TEST_F(PeerCertificates, AHostLeavingItsDomainKeepsNoCertificate)
{
    // This host's certification as certification leaves it.
    std::vector<std::string> files;
    int err = 0;
    char path[1024];
    for (int kind : {CVCF_NK_WALLET_CERT_REQ, CVCF_NK_WALLET_CERT, CVCF_NK_WALLET_CA_CERT,
                     CVCF_NK_WALLET_CERT_CHAIN, CVCF_NK_WALLET_CRL}) {
        ASSERT_TRUE(cvcf__build_name(kind, nullptr, path, sizeof path, CVCF_CREATE, &err));
        files.push_back(path);
    }
    ASSERT_TRUE(cvcf__build_name(CVCF_NK_WALLET_DIR, "", path, sizeof path, CVCF_CREATE, &err));
    files.push_back(std::string(path) + "/wallet.p12");
    files.push_back(std::string(path) + "/wallet.auto");
    for (const std::string &f : files) kd_test::write_file(f, "x\n");
    ASSERT_TRUE(cvcf__build_name(CVCF_NK_HOST_ID_FILE, nullptr, path, sizeof path, 0, &err));
    const std::string id_file = path;

    start(daemon);
    ASSERT_TRUE(connect_as(kThisHost, &err)) << std::hex << err << daemon.output();
    cvd_bhandle *h = cvu__get_shared_conn_int();
    cvu_host_id id{};
    // A new identity leaves the certification alone.
    id.host = id.admin = uuid(kThisHost);
    ASSERT_TRUE(qsd__set_host_id(h, &id, &err)) << std::hex << err;
    ASSERT_EQ(access(id_file.c_str(), F_OK), 0);
    for (const std::string &f : files) EXPECT_EQ(access(f.c_str(), F_OK), 0) << f;

    // Nil uuids and no addresses: the host leaves, certification and all.
    id = cvu_host_id{};
    ASSERT_TRUE(qsd__set_host_id(h, &id, &err)) << std::hex << err << daemon.output();
    EXPECT_NE(access(id_file.c_str(), F_OK), 0);
    for (const std::string &f : files) EXPECT_NE(access(f.c_str(), F_OK), 0) << f;
}

TEST_F(PeerCertificates, WithoutACertificateNothingIsProven)
{
    start(daemon);
    int err = 0;
    ASSERT_TRUE(connect_as("", &err)) << std::hex << err;
    cvd_bhandle *h = cvu__get_shared_conn_int();
    EXPECT_FALSE(qsd__set_certified(h, &err));
    EXPECT_EQ(err, CVD_ERR_UNTRUSTED_HOST);
    cvu_host_id id{};
    id.host = uuid(kHostB);
    EXPECT_FALSE(qsd__set_host_id(h, &id, &err));
    EXPECT_EQ(err, CVD_ERR_UNTRUSTED_HOST);
    EXPECT_FALSE(qsd__set_sn(&drive, "SN", &err));
    EXPECT_EQ(err, CVD_ERR_UNTRUSTED_HOST);
    EXPECT_FALSE(qsd__import_qix(h, &id.host, &err));
    EXPECT_EQ(err, CVD_ERR_UNTRUSTED_HOST);
    // Reading requests need no proof.
    int trusted = -1;
    const uu_uuid self = uuid(kThisHost);
    ASSERT_TRUE(qsd__trust(&self, &trusted, &err)) << std::hex << err;
    EXPECT_EQ(trusted, 1);
}

TEST_F(PeerCertificates, InTestModeThisHostIsJudgedByItsObjectToo)
{
    start(daemon, {"trust=1"});
    int err = 0;
    EXPECT_FALSE(connect_as(kThisHost, &err));
    EXPECT_EQ(err, CVD_ERR_UNTRUSTED_HOST);
    EXPECT_NE(daemon.output().find("identity as KDN host keeper is suspect"), std::string::npos)
        << daemon.output();

    // Its IP name mapped to the address it comes from: trusted.
    setenv("TBR_MAP_192_0_2_1", "127_0_0_1", 1);
    kd_test::HelperProcess mapped;
    start(mapped, {"trust=1"});
    unsetenv("TBR_MAP_192_0_2_1");
    EXPECT_TRUE(connect_as(kThisHost, &err)) << std::hex << err << mapped.output();
}

TEST_F(PeerCertificates, OffTheAdministrativeServerItIsKnownByItsRegisteredAddresses)
{
    // This daemon's administrative server is reached at 192.0.2.7.
    start(daemon, {"qsd-other", "trust=1"});
    int err = 0;
    EXPECT_FALSE(connect_as(kOtherAdmin, &err));
    EXPECT_EQ(err, CVD_ERR_UNTRUSTED_HOST);
    EXPECT_TRUE(said("identity as KDN admin host is suspect\n")) << daemon.output();

    setenv("TBR_MAP_192_0_2_7", "127_0_0_1", 1);
    kd_test::HelperProcess mapped;
    start(mapped, {"qsd-other", "trust=1"});
    unsetenv("TBR_MAP_192_0_2_7");
    EXPECT_TRUE(connect_as(kOtherAdmin, &err)) << std::hex << err << mapped.output();
}

} // namespace
