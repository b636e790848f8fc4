// Peers proven by their certificates at the real service daemon, which
// keeps the domain's host and device objects: the handshake refuses a
// certificate whose host the peer's address does not belong to, and the
// requests that change the domain act for the host the certificate proves.
// The daemon runs over the test's installation, the root of a test domain
// whose other hosts are certified by it in installations of their own.
#include "compat/seclib/seclib.h"
#include "core/messaging/internal/connection_manager_internal.h"
#include "core/messaging/service_daemon_requests.h"
#include "core/messaging/tests/domain_objects_fixture.h"
#include "core/security/network_security.h"
#include "core/testsupport/domain_members.h"
#include "programs/testsupport/kdserviced_server.h"
#include "core/testsupport/uuid_text.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace
{

using kd::cvd::put32;

const char kThisHost[] = "11111111-1111-1111-1111-111111111111";
const char kHostB[] = "bbbbbbbb-0000-0000-0000-00000000000b";
const char kHostC[] = "cccccccc-0000-0000-0000-00000000000c";
// The administrative server of the daemon of PeerCertificatesOffAdmin.
const char kOtherAdmin[] = "00000002-1111-1111-1111-111111111111";
const char kNameless[] = "no-uuid-here";

std::string id_line(const char *tag, const std::string &value)
{
    char line[256];
    std::snprintf(line, sizeof line, "%-27s %s\n", tag, value.c_str());
    return line;
}

// A wallet in dir whose certificate, signed by the root whose wallet is in
// root_dir (opened with password), names no host.
bool make_nameless_wallet(const std::string &root_dir, const std::string &password,
                          const std::string &dir)
{
    sl_context *ctx = nullptr;
    sl_wallet *root = nullptr, *w = nullptr;
    std::string request(8192, '\0'), cert(8192, '\0'), ca(8192, '\0');
    int n = 0, m = 0, k = 0;
    bool ok =
        sl_initialize(&ctx) == 0 &&
        sl_open_wallet(ctx, root_dir.c_str(), static_cast<int>(root_dir.size()), password.c_str(),
                       &root) == 0 &&
        sl_create_empty_wallet(ctx, &w) == 0 &&
        sl_add_cert_request(ctx, w, (std::string("CN=") + kNameless + ",O=Tervane,C=US").c_str(),
                            1024) == 0 &&
        sl_get_item_text(w, SL_ITEM_REQUEST, 0, request.data(), 8192, &n) == 0 &&
        sl_sign_request(ctx, root, request.c_str(), n, nullptr, time(nullptr) + 86400, cert.data(),
                        8192, &m) == 0 &&
        sl_get_item_text(root, SL_ITEM_CERTIFICATE, 0, ca.data(), 8192, &k) == 0 &&
        sl_import_certificate(ctx, w, SL_ITEM_TRUST_POINT, ca.c_str(), k) == 0 &&
        sl_import_certificate(ctx, w, SL_ITEM_CERTIFICATE, cert.c_str(), m) == 0 &&
        mkdir(dir.c_str(), 0700) == 0 &&
        sl_store_clear_wallet(ctx, w, dir.c_str(), static_cast<int>(dir.size())) == 0;
    if (w != nullptr) sl_close_wallet(ctx, &w);
    if (root != nullptr) sl_close_wallet(ctx, &root);
    if (ctx != nullptr) sl_deinitialize(&ctx);
    return ok;
}

class PeerCertificates : public kd_test::DomainObjects
{
  protected:
    uu_uuid drive{};
    kd_test::ServicedServer daemon, mapped;
    kd_test::ScratchDir members;
    // The identity wallet directory of each host (uuid text) this process
    // may present.
    std::map<std::string, std::string> wallets;
    ndaddr address{};
    cvd_cdesc cdesc{};

    void SetUp() override
    {
        DomainObjects::SetUp();
        const uu_uuid self = uuid(kThisHost), b = uuid(kHostB), c = uuid(kHostC);
        create_host("keeper", {"192.0.2.1"}, QHO_ROLE_ADMIN, &self);
        create_host("hostb", {"192.0.2.9"}, QHO_ROLE_MEDIASERVER, &b);
        create_host("hostc", {"127.0.0.1"}, QHO_ROLE_CLIENT, &c);
        drive = create_device("drive1", QDE_KIND_TAPE)->header.uuid;
        make_domain();
        if (HasFatalFailure()) return;
        // Plain peers are served; "trusted hosts" is off.
        kd_test::write_file(admin + "/config/default/security",
                            "securecomms:                 off\n"
                            "trusted hosts:               off\n");
        // This process asks as a client does: nothing runs here locally.
        cvu__assert_admin_qsd(CVU_ADMIN_QSD_CLEAR);
        register_host(false);
    }
    void TearDown() override
    {
        unshare();
        int err = 0;
        zn__set_identity_wallet_loc(nullptr, &err);
        zn__close_wallet(&err);
        if (HasFailure()) std::fprintf(stderr, "kdserviced:\n%s\n", log().c_str());
        daemon.stop();
        mapped.stop();
        DomainObjects::TearDown();
    }

    static uu_uuid uuid(const char *text) { return kd_test::uuid_of(text); }
    std::string registry() const { return root + "/registry"; }
    kd_test::NdmpdInstallation installation() const
    {
        return {root, db, temp, admin, {"KDREGISTRY=" + registry()}};
    }
    std::string log() const { return kd_test::serviced_log(installation()); }

    // A member installation of the domain whose root's registry is
    // admin_registry for host uuid, certified by it; its wallet is
    // remembered.
    void certified_member(const std::string &admin_registry, const char *host,
                          const std::string &admin_uuid)
    {
        const std::string dir = members.path() + "/" + host;
        ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
        kd_test::NdmpdInstallation i;
        ASSERT_TRUE(kd_test::make_serviced_installation(dir, &i, false));
        setenv("KDREGISTRY", registry().c_str(), 1); // the test's own again
        kd_test::write_file(i.db + "/.hostid", id_line("my host uuid:", host) +
                                                   id_line("admin host uuid:", admin_uuid) +
                                                   id_line("admin host ip:", "127.0.0.1"));
        std::string error;
        ASSERT_TRUE(kd_test::certify_member(admin_registry, dir + "/registry", &error)) << error;
        wallets[host] = i.db + "/wallet";
    }

    // This installation the root of the test domain (this host its
    // administrative server), hosts B and C certified by it, and a
    // certificate it signed that names no host.
    virtual void make_domain()
    {
        int err = 0;
        cvu_host_id own{};
        own.host = own.admin = uuid(kThisHost);
        ASSERT_TRUE(cvcf__local_write_host_id(&own, &err)) << std::hex << err;
        std::string error;
        ASSERT_TRUE(kd_test::make_domain_root(registry(), &error)) << error;
        wallets[kThisHost] = db + "/wallet";
        for (const char *host : {kHostB, kHostC})
            certified_member(registry(), host, kThisHost);
        const std::string nameless = members.path() + "/nameless";
        ASSERT_TRUE(make_nameless_wallet(db + "/wallet", kThisHost, nameless));
        wallets[kNameless] = nameless;
    }

    // Starts the daemon (in the test mode of its trust check with
    // test_mode, with the loopback address standing for ip when given) and
    // aims cdesc at it.
    void start(kd_test::ServicedServer &d, bool test_mode = false, const std::string &ip = "")
    {
        std::vector<std::string> args, env;
        std::string lines;
        if (!ip.empty()) {
            std::string name = "TBR_MAP_" + ip;
            for (char &ch : name)
                if (ch == '.') ch = '_';
            env.push_back(name + "=127_0_0_1");
            lines = env.back() + "\n";
        }
        if (test_mode) {
            const std::string file = root + "/env.txt";
            kd_test::write_file(file, lines);
            args = {"--envvarfile", file};
        }
        ASSERT_TRUE(d.start(KDSERVICED_PROGRAM, installation(), args, env)) << log();
        int err = 0;
        nd__init_loopback(&address, ND_FAMILY_INET);
        nd__set_port_number(&address, d.port(), &err);
        cdesc = cvd_cdesc{CVD_CDESC_ADDRESS, &address, nullptr};
    }
    // Whether the daemon's log holds text within ten seconds (it logs some
    // lines after its answer has left).
    bool said(const std::string &text) const
    {
        for (int i = 0; i < 500; ++i) {
            if (log().find(text) != std::string::npos) return true;
            usleep(20000);
        }
        return false;
    }
    void unshare()
    {
        int err = 0;
        cvd_bhandle *h = cvu__get_shared_conn_int();
        if (h != nullptr) qsd__disconnect(h, &err);
        cvu__register_shared_conn(nullptr);
    }

    // Connects with the wallet of host (empty: without SSL) and shares the
    // connection.
    int connect_as(const std::string &host, int *err)
    {
        unshare();
        int e = 0;
        zn__close_wallet(&e);
        zn__set_identity_wallet_loc(host.empty() ? nullptr : wallets[host].c_str(), &e);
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
    EXPECT_TRUE(said(" (127.0.0.1) identity as KDN host hostb is suspect")) << log();
    EXPECT_TRUE(said("identity of host is suspect (KDN network security manager)")) << log();
    // An address of this machine proves no other host, whatever its object
    // lists.
    EXPECT_FALSE(connect_as(kHostC, &err));
    EXPECT_EQ(err, CVD_ERR_UNTRUSTED_HOST);
    EXPECT_TRUE(said("identity as KDN host hostc is suspect"));
    // A certificate that names no host is never trusted.
    EXPECT_FALSE(connect_as("no-uuid-here", &err));
    EXPECT_EQ(err, CVD_ERR_UNTRUSTED_HOST);
    EXPECT_TRUE(said("(qtp) unrecognized distinguished name string"));

    // This host's certificate passes and proves this host: it marks itself.
    ASSERT_TRUE(connect_as(kThisHost, &err)) << std::hex << err << log();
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
    ASSERT_TRUE(connect_as(kThisHost, &err)) << std::hex << err << log();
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

    // The import joins the daemon's index-update queue. A full disk takes
    // the host's first request (and is logged once an hour); a fatal error
    // needs an update running, which nothing started here.
    ASSERT_TRUE(qsd__import_qix(h, &b, &err)) << std::hex << err;
    for (int i = 0; i < 2; ++i) // logged once an hour
        ASSERT_TRUE(qsd__set_qix_state(h, &b, 2, QSD_ERR_NO_INDEX_DIR, 4, &err)) << std::hex << err;
    EXPECT_FALSE(qsd__set_qix_state(h, &b, 3, QSD_ERR_NO_INDEX_DIR, 5, &err));
    EXPECT_EQ(err, QSD_ERR_NO_UPDATE);
    ASSERT_TRUE(qsd__reload_host_obj(h, &err)) << std::hex << err;
    int index = 5;
    ASSERT_TRUE(qsd__get_ifaceixd(h, &index, &err)) << std::hex << err;
    EXPECT_EQ(index, -1); // no load balancing
    const std::string full =
        "Warning: index import for host " + std::string(kHostB) +
        " stopped (disk full): index directory not found (KD service daemon), exit value 4\n";
    ASSERT_TRUE(said("exit value 4\n")) << log();
    const std::string out = log();
    ASSERT_NE(out.find(full), std::string::npos) << out;
    EXPECT_EQ(out.find(full, out.find(full) + 1), std::string::npos);
    EXPECT_EQ(out.find("stopped (fatal error)"), std::string::npos);

    // Mail for the operators joins the daemon's mail queue (its main loop
    // sends it); a text without its end is malformed.
    const char mail[] = "tape 7 is stuck";
    EXPECT_EQ(raw(QSD__MAIL_REQ_MT, NS_HEADER_SIZE + sizeof mail,
                  reinterpret_cast<const unsigned char *>(mail)),
              0);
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
    // The domain's initialisation made some of them; the rest as a member's
    // certification leaves them.
    for (const std::string &f : files)
        if (access(f.c_str(), F_OK) != 0) kd_test::write_file(f, "x\n");
    ASSERT_TRUE(cvcf__build_name(CVCF_NK_HOST_ID_FILE, nullptr, path, sizeof path, 0, &err));
    const std::string id_file = path;

    start(daemon);
    ASSERT_TRUE(connect_as(kThisHost, &err)) << std::hex << err << log();
    cvd_bhandle *h = cvu__get_shared_conn_int();
    cvu_host_id id{};
    // A new identity leaves the certification alone.
    id.host = id.admin = uuid(kThisHost);
    ASSERT_TRUE(qsd__set_host_id(h, &id, &err)) << std::hex << err;
    ASSERT_EQ(access(id_file.c_str(), F_OK), 0);
    for (const std::string &f : files)
        EXPECT_EQ(access(f.c_str(), F_OK), 0) << f;

    // Nil uuids and no addresses: the host leaves, certification and all.
    id = cvu_host_id{};
    ASSERT_TRUE(qsd__set_host_id(h, &id, &err)) << std::hex << err << log();
    EXPECT_NE(access(id_file.c_str(), F_OK), 0);
    for (const std::string &f : files)
        EXPECT_NE(access(f.c_str(), F_OK), 0) << f;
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
    start(daemon, true);
    int err = 0;
    EXPECT_FALSE(connect_as(kThisHost, &err));
    EXPECT_EQ(err, CVD_ERR_UNTRUSTED_HOST);
    EXPECT_TRUE(said("identity as KDN host keeper is suspect")) << log();

    // Its IP name mapped to the address it comes from: trusted.
    unshare();
    daemon.stop();
    start(mapped, true, "192.0.2.1");
    EXPECT_TRUE(connect_as(kThisHost, &err)) << std::hex << err << log();
}

// A daemon whose administrative server is another host: this installation
// is a member of a domain whose root is that host's installation.
class PeerCertificatesOffAdmin : public PeerCertificates
{
  protected:
    kd_test::ScratchDir other_dir;

    void make_domain() override
    {
        kd_test::NdmpdInstallation other;
        ASSERT_TRUE(kd_test::make_serviced_installation(other_dir.path(), &other, false));
        setenv("KDREGISTRY", registry().c_str(), 1); // the test's own again
        kd_test::write_file(other.db + "/.hostid", id_line("my host uuid:", kOtherAdmin) +
                                                       id_line("admin host uuid:", kOtherAdmin));
        std::string error;
        const std::string other_registry = other_dir.path() + "/registry";
        ASSERT_TRUE(kd_test::make_domain_root(other_registry, &error)) << error;
        wallets[kOtherAdmin] = other.db + "/wallet";
        // This host's object there, and its identity naming that server at
        // 192.0.2.7.
        ASSERT_TRUE(kd_test::add_host_object(other_registry, kThisHost, "keeper", "127.0.0.1",
                                             QHO_ROLE_MEDIASERVER, &error))
            << error;
        kd_test::write_file(db + "/.hostid", id_line("my host uuid:", kThisHost) +
                                                 id_line("admin host uuid:", kOtherAdmin) +
                                                 id_line("admin host ip:", "192.0.2.7"));
        ASSERT_TRUE(kd_test::certify_member(other_registry, registry(), &error)) << error;
    }
};

TEST_F(PeerCertificatesOffAdmin, OffTheAdministrativeServerItIsKnownByItsRegisteredAddresses)
{
    // This daemon's administrative server is reached at 192.0.2.7.
    start(daemon, true);
    int err = 0;
    EXPECT_FALSE(connect_as(kOtherAdmin, &err));
    EXPECT_EQ(err, CVD_ERR_UNTRUSTED_HOST);
    EXPECT_TRUE(said("identity as KDN admin host is suspect\n")) << log();

    unshare();
    daemon.stop();
    start(mapped, true, "192.0.2.7");
    EXPECT_TRUE(connect_as(kOtherAdmin, &err)) << std::hex << err << log();
}

} // namespace
