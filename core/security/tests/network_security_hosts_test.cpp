// Two hosts on one machine: the administrative server is the real service
// daemon in an installation of its own (the test service daemon where it
// must answer as no real daemon does), host B is this test process in
// another; each has its own root and .hostid. B is certified by the
// administrative server, fetches its revocation list, has passwords
// enciphered there and is revoked by a user logged in with the right to
// change the configuration; the files are checked with the openssl command
// line.
#include "core/security/network_security.h"

#include "compat/seclib/seclib.h"
#include "core/messaging/connection_manager.h"
#include "core/messaging/service_daemon_requests.h"
#include "core/objects/class_objects.h"
#include "core/objects/object_store.h"
#include "core/objects/user_objects.h"
#include "core/security/tests/two_hosts_fixture.h"
#include "core/testsupport/service_daemon.h"
#include "core/util/utilities.h"
#include "platform/ssl/ssl_layer.h"
#include "testsupport/helper_process.h"
#include "testsupport/scratch_dir.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace
{

// The host object the daemon makes for B is named after its first part.
const char kHostBName[] = "host-33333333";

constexpr auto &hosts_cmd = kd_test::command_output;
using kd_test::dist_name;
using kd_test::hex;

class TwoHosts : public kd_test::TwoHostInstallation
{
  protected:
    void SetUp() override
    {
        kd_test::TwoHostInstallation::SetUp();
        wallet = db + "/wallet";
    }

    // Revoking B is refused with err and leaves the master list as it was.
    void expect_revocation_refused(int code)
    {
        std::string before = kd_test::read_file(a_admin + "/security/crl.txt");
        int err = 0;
        EXPECT_FALSE(qzn__request_revocation(&b, &err));
        EXPECT_EQ(err, code);
        EXPECT_EQ(kd_test::read_file(a_admin + "/security/crl.txt"), before);
    }

    // Starts the administrative server with the option words and arguments.
    void start_admin(std::vector<std::string> args) { start_admin_daemon(args); }

    // The STATUS code answering one raw request of module 170 on a new
    // connection (connect flags as given); -1 when the exchange failed.
    static int raw_status(int message, const std::vector<unsigned char> &body, int flags = 0)
    {
        return raw_request_status(CVD_MODULE_QZN, message, body, flags);
    }

    static std::vector<unsigned char> data_request(int length)
    {
        std::vector<unsigned char> body(4 + static_cast<size_t>(length), 0x5a);
        body[0] = body[1] = 0;
        body[2] = static_cast<unsigned char>(length >> 8);
        body[3] = static_cast<unsigned char>(length);
        return body;
    }

    // The key under RCVPWD in the administrative server's key wallet.
    std::string admin_rcvpwd()
    {
        std::string text =
            kd_test::wallet_secret(a_admin + "/encryption/wallet", "pw", QZN_ALIAS_RCVPWD);
        int m = 0;
        unsigned char record[4096];
        EXPECT_EQ(sl_base64_decode(text.c_str(), static_cast<int>(text.size()), record,
                                   sizeof record, &m),
                  0);
        return hex(record + 6, QZN_KEY_SIZE); // after "*", N, "e" and L
    }

    std::string admin_host_file(const char *leaf) const
    {
        return a_admin + "/state/host/" + kHostBName + "/" + leaf;
    }

    std::string wallet;
};

TEST_F(TwoHosts, HostIsCertifiedEnciphersThroughTheAdminAndIsRevoked)
{
    make_users();
    start_admin({"sec", "sec-init", "login", std::string("sec-host=") + kHostB});
    certify();
    EXPECT_EQ(hosts_cmd("openssl verify -CAfile " + wallet + "/certificate_ca.txt " + wallet +
                        "/certificate.txt"),
              wallet + "/certificate.txt: OK\n");
    EXPECT_EQ(hosts_cmd("openssl x509 -noout -subject -nameopt sep_comma_plus -in " + wallet +
                        "/certificate.txt"),
              "subject=" + dist_name(kHostB) + "\n");
    std::string root = kd_test::read_file(a_wallet + "/certificate.txt");
    EXPECT_EQ(kd_test::read_file(admin_host_file("certificate.txt")),
              kd_test::read_file(wallet + "/certificate.txt"));
    EXPECT_EQ(kd_test::read_file(admin_host_file("cert-chain.txt")),
              root + kd_test::read_file(wallet + "/certificate.txt"));
    EXPECT_EQ(kd_test::read_file(wallet + "/certificate_ca.txt"), root);
    // The authority keeps the host's files as closed as its own.
    EXPECT_EQ(mode_of(a_admin + "/state/host/" + kHostBName), 0700);
    int err = -1;
    EXPECT_TRUE(qzn__am_i_certified(&b, &err)) << std::hex << err;
    EXPECT_EQ(mode_of(wallet + "/crl.txt"), 0644);
    EXPECT_EQ(kd_test::read_file(wallet + "/crl.txt"),
              kd_test::read_file(a_admin + "/security/crl.txt"));

    // Encipherment through messages 6 and 8 over SSL agrees with AES-256-ECB
    // under the administrative server's key.
    unsigned char data[32], original[32];
    for (int i = 0; i < 32; ++i)
        data[i] = original[i] = static_cast<unsigned char>(i * 5 + 1);
    ASSERT_TRUE(qzn__e(data, 32, &err)) << std::hex << err << output();
    kd_test::write_file(dir / "plain", std::string(reinterpret_cast<char *>(original), 32));
    ASSERT_EQ(hosts_cmd("openssl enc -aes-256-ecb -nopad -K " + admin_rcvpwd() + " -in " +
                        (dir / "plain") + " -out " + (dir / "cipher"))
                  .find("FAILED"),
              std::string::npos);
    EXPECT_EQ(kd_test::read_file(dir / "cipher"), std::string(reinterpret_cast<char *>(data), 32));
    ASSERT_TRUE(qzn__d(data, 32, &err)) << std::hex << err;
    EXPECT_EQ(std::memcmp(data, original, 32), 0);
    std::vector<unsigned char> big(144, 7);
    EXPECT_FALSE(qzn__e(big.data(), 144, &err));
    EXPECT_EQ(err, QZN_ERR_PASSWORD_TOO_LONG);
    EXPECT_EQ(big, std::vector<unsigned char>(144, 7));
    EXPECT_TRUE(shows("processed password encryption request from")) << output();

    // Without SSL, or with a length unlike the message's, the request is
    // refused; a bulk offset past any transfer too.
    EXPECT_EQ(raw_status(QZN__ENCRYPT_RCVPWD_REQ_MT, data_request(16)),
              QZN_ERR_NEEDS_SECURE_CONNECTION);
    std::vector<unsigned char> longer = data_request(20);
    longer[3] = 16; // the message carries 20 bytes, its word says 16
    EXPECT_EQ(raw_status(QZN__DECRYPT_RCVPWD_REQ_MT, longer, CVD_CONNECT_SSL), CVD_ERR_MALFORMED);
    std::vector<unsigned char> offset = {0, 0, 0, 0, 0, 1, 0, 0};
    EXPECT_EQ(raw_status(QZN__BULK_REQ_MT, offset), QZN_ERR_BULK_OFFSET);
    EXPECT_EQ(raw_status(QZN__RPC_REVOKE_REQ_MT, std::vector<unsigned char>(16, 0)),
              QZN_ERR_NEEDS_SECURE_CONNECTION);

    // A revocation needs a user logged in on its connection whose class
    // holds modconfig: on a new SSL connection nobody is, on the shared one
    // nobody yet, then u1 without the right.
    expect_revocation_refused(QOB_ERR_NO_RIGHTS);
    join_as_program();
    expect_revocation_refused(QOB_ERR_NO_RIGHTS);
    ASSERT_TRUE(user_session.log_in("u1", "secret", &err)) << std::hex << err << output();
    expect_revocation_refused(QOB_ERR_NO_RIGHTS);
    EXPECT_EQ(output().find("revoked certification"), std::string::npos);

    // Revocation by boss: the master list names B's serial, B's new copy
    // shows B revoked, and its SSL connections are refused from now on.
    ASSERT_TRUE(user_session.log_in("boss", "bosspw", &err)) << std::hex << err << output();
    ASSERT_TRUE(user_session.holds(2));
    ASSERT_TRUE(qzn__request_revocation(&b, &err)) << std::hex << err << output();
    std::string serial =
        hosts_cmd("openssl x509 -noout -serial -in " + wallet + "/certificate.txt");
    serial = serial.substr(serial.find('=') + 1);
    serial.pop_back();
    EXPECT_NE(hosts_cmd("openssl crl -noout -text -in " + a_admin + "/security/crl.txt")
                  .find("Serial Number: " + serial),
              std::string::npos);
    ASSERT_TRUE(qzn__update_local_crl(&err)) << std::hex << err;
    std::string out =
        hosts_cmd("openssl verify -crl_check -CAfile " + wallet + "/certificate_ca.txt -CRLfile " +
                  wallet + "/crl.txt " + wallet + "/certificate.txt");
    EXPECT_NE(out.find("certificate revoked"), std::string::npos) << out;
    EXPECT_TRUE(shows("revoked certification of host " + std::string(kHostBName))) << output();
    EXPECT_TRUE(shows("cleared certified flag for host " + std::string(kHostBName)));
    EXPECT_NE(
        kd_test::read_file(a_admin + "/config/host/" + kHostBName).find("flags:          0x0\n"),
        std::string::npos);
    // The administrative server ends the revoked host's connections: a new
    // one is refused.
    qsd__disconnect(shared, &err);
    shared = nullptr;
    cvu__register_shared_conn(nullptr);
    // The daemon runs: what it refuses is the certificate.
    EXPECT_FALSE(qzn__e(data, 32, &err));
    EXPECT_EQ(err, ZN_ERR_CERT_INVALID) << std::hex << err;
    EXPECT_EQ(std::memcmp(data, original, 32), 0);

    // Decertifying removes B's wallet files, request, certificates and list.
    ASSERT_TRUE(qzn__decertify(&err)) << std::hex << err;
    for (const char *leaf : {"wallet.p12", "wallet.auto", "certreq.txt", "certificate.txt",
                             "certificate_ca.txt", "cert-chain.txt", "crl.txt"})
        EXPECT_FALSE(kd_test::exists(wallet + "/" + leaf)) << leaf;
}

TEST_F(TwoHosts, WithoutALoginEveryRevocationIsRefused)
{
    start_admin({"sec", "sec-init", std::string("sec-host=") + kHostB});
    certify();
    expect_revocation_refused(QOB_ERR_NO_RIGHTS);
    int err = 0;
    EXPECT_TRUE(qzn__am_i_certified(&b, &err)) << std::hex << err;
}

TEST_F(TwoHosts, ManualProvisioningKeepsTheSignedFilesOnTheAdmin)
{
    start_admin({"sec", "sec-init", "sec-manual", std::string("sec-host=") + kHostB});
    int err = 0;
    EXPECT_FALSE(qzn__request_certificate(&b, dist_name(kHostB).c_str(), 1024, &err));
    EXPECT_EQ(err, QSD_ERR_MANUAL_PROVISIONING);
    EXPECT_TRUE(kd_test::exists(admin_host_file("certificate.txt")));
    EXPECT_TRUE(kd_test::exists(admin_host_file("cert-chain.txt")));
    EXPECT_FALSE(kd_test::exists(wallet + "/certificate.txt"));

    // The administrator copies the files over; the host imports them.
    std::string root = kd_test::read_file(a_wallet + "/certificate.txt");
    kd_test::write_file(wallet + "/certificate_ca.txt", root);
    kd_test::write_file(wallet + "/certificate.txt",
                        kd_test::read_file(admin_host_file("certificate.txt")));
    EXPECT_FALSE(qzn__am_i_certified(&b, &err));
    EXPECT_EQ(err, QZN_ERR_NOT_CERTIFIED);
    ASSERT_TRUE(qzn__import_certificate(&err)) << std::hex << err;
    EXPECT_TRUE(qzn__am_i_certified(&b, &err)) << std::hex << err;

    // A request text of 2124 bytes reaches the signing (which refuses what
    // is not a request); a word unlike the message's length is malformed.
    std::vector<unsigned char> longest = data_request(QZN_CERT_REQ_MAX);
    EXPECT_EQ(raw_status(QZN__RPC_CERT_REQ_MT, longest), QZN_ERR_CERT_CREATE);
    longest[3] = 0;
    EXPECT_EQ(raw_status(QZN__RPC_CERT_REQ_MT, longest), CVD_ERR_MALFORMED);
}

TEST_F(TwoHosts, UnknownOrCertifiedHostsAndLongRequestsGetNothingSigned)
{
    start_admin({"sec", "sec-init", std::string("sec-certified=") + kHostB});
    int err = 0;
    EXPECT_FALSE(qzn__request_certificate(&b, dist_name(kHostB).c_str(), 1024, &err));
    EXPECT_EQ(err, CVD_ERR_UNKNOWN_MESSAGE);
    EXPECT_TRUE(shows("unexpected certificate request from host " + std::string(kHostB)))
        << output();
    EXPECT_FALSE(kd_test::exists(admin_host_file("certificate.txt")));

    // A request of more than 2124 bytes (a 6144-bit key) is refused before
    // any connection is made.
    auto requests = [this] {
        std::string text = output();
        int n = 0;
        for (size_t at = text.find("certificate request"); at != std::string::npos;
             at = text.find("certificate request", at + 1))
            ++n;
        return n;
    };
    const int before = requests();
    EXPECT_FALSE(qzn__request_certificate(&b, dist_name(kHostB).c_str(), 6144, &err));
    EXPECT_EQ(err, QZN_ERR_CERT_TOO_LONG);
    EXPECT_GT(kd_test::read_file(wallet + "/certreq.txt").size(), 2124u);
    EXPECT_EQ(requests(), before);
}

TEST_F(TwoHosts, AHostWithoutAHostObjectIsUnknown)
{
    start_admin({"sec", "sec-init"});
    int err = 0;
    EXPECT_FALSE(qzn__request_certificate(&b, dist_name(kHostB).c_str(), 1024, &err));
    EXPECT_EQ(err, CVD_ERR_UNKNOWN_MESSAGE);
    EXPECT_TRUE(shows("certificate request from unknown host " + std::string(kHostB))) << output();
    EXPECT_FALSE(kd_test::exists(a_admin + "/state/host"));
}

TEST_F(TwoHosts, TrustedHostsRefuseAClientHost)
{
    start_admin({"sec", "sec-init", "trusted-hosts", std::string("sec-host=") + kHostB});
    certify();
    unsigned char data[16] = {1, 2, 3};
    int err = 0;
    EXPECT_FALSE(qzn__e(data, 16, &err));
    EXPECT_EQ(err, CVD_ERR_UNTRUSTED_HOST);
    EXPECT_EQ(data[0], 1);
    EXPECT_FALSE(qzn__request_revocation(&b, &err));
    EXPECT_EQ(err, CVD_ERR_UNTRUSTED_HOST);
}

TEST_F(TwoHosts, ACipherAnswerShorterThanTheDataLeavesTheBuffer)
{
    start_admin({"sec", "sec-init", "sec-cipher=short", std::string("sec-host=") + kHostB});
    certify();
    unsigned char data[32], original[32];
    for (int i = 0; i < 32; ++i)
        data[i] = original[i] = static_cast<unsigned char>(i + 1);
    for (bool encipher : {true, false}) {
        int err = 0;
        EXPECT_FALSE(encipher ? qzn__e(data, 32, &err) : qzn__d(data, 32, &err)) << encipher;
        EXPECT_EQ(err, QZN_ERR_BAD_BLOCK_LENGTH) << encipher;
        EXPECT_EQ(std::memcmp(data, original, 32), 0) << encipher;
    }
}

TEST_F(TwoHosts, APairThatDoesNotNameTheHostIsNotStored)
{
    start_admin({"sec", "sec-init", "sec-pair=root", std::string("sec-host=") + kHostB});
    int err = 0;
    EXPECT_FALSE(qzn__request_certificate(&b, dist_name(kHostB).c_str(), 1024, &err));
    EXPECT_EQ(err, QZN_ERR_CERT_CREATE);
    EXPECT_FALSE(kd_test::exists(wallet + "/certificate.txt"));
    EXPECT_FALSE(kd_test::exists(wallet + "/certificate_ca.txt"));
    EXPECT_FALSE(qzn__am_i_certified(&b, &err));
}

TEST_F(TwoHosts, AShortListTransferLeavesTheOldList)
{
    start_admin({"sec", "sec-init", "sec-crl=short"});
    int err = 0;
    kd_test::write_file(wallet + "/crl.txt", "old");
    EXPECT_FALSE(qzn__update_local_crl(&err));
    EXPECT_EQ(err, QZN_ERR_BULK_SYNC);
    EXPECT_EQ(kd_test::read_file(wallet + "/crl.txt"), "old");
}

TEST_F(TwoHosts, AHostThatIsNotTheAdminServesNothing)
{
    start_admin({"sec", "sec-other"});
    EXPECT_EQ(raw_status(QZN__ENCRYPT_RCVPWD_REQ_MT, data_request(16)), CVD_ERR_NOT_ADMIN_SERVER);
    EXPECT_EQ(raw_status(QZN__RPC_CRL_REQ_MT, {0, 0, 0, 0}), CVD_ERR_NOT_ADMIN_SERVER);
    EXPECT_EQ(raw_status(QZN__RPC_REVOKE_REQ_MT, std::vector<unsigned char>(16, 0)),
              CVD_ERR_NOT_ADMIN_SERVER);
}

TEST_F(TwoHosts, AListFromAnotherAuthorityIsRefused)
{
    start_admin({"sec", "sec-init"});
    // B trusts a root of its own: the administrative server's list does
    // not verify against it.
    sl_context *ctx = nullptr;
    sl_wallet *w = nullptr;
    ASSERT_EQ(sl_initialize(&ctx), 0);
    ASSERT_EQ(sl_create_empty_wallet(ctx, &w), 0);
    ASSERT_EQ(sl_add_cert_request(ctx, w, dist_name(kAdmin).c_str(), 2048), 0);
    ASSERT_EQ(sl_create_root_certificate(ctx, w, time(nullptr) + 86400), 0);
    std::string ca(8192, '\0');
    int n = 0;
    ASSERT_EQ(sl_get_item_text(w, SL_ITEM_CERTIFICATE, 0, ca.data(), 8192, &n), 0);
    sl_close_wallet(ctx, &w);
    sl_deinitialize(&ctx);
    kd_test::write_file(wallet + "/certificate_ca.txt", ca.substr(0, static_cast<size_t>(n)));
    kd_test::write_file(wallet + "/crl.txt", "old");
    int err = 0;
    EXPECT_FALSE(qzn__update_local_crl(&err));
    EXPECT_EQ(err, QZN_ERR_CRL_CREATE);
    EXPECT_EQ(kd_test::read_file(wallet + "/crl.txt"), "old");
}

} // namespace
