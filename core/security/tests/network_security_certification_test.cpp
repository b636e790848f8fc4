// The administrative server's side of certification in one installation:
// the root wallet, signing a host's request, revocation and the master
// list, checked with the openssl command line.
#include "core/security/network_security.h"

#include "compat/seclib/seclib.h"
#include "core/objects/class_objects.h"
#include "core/objects/host_objects.h"
#include "core/objects/object_store.h"
#include "core/security/tests/security_fixture.h"
#include "core/util/utilities.h"
#include "platform/memory/memory.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <ctime>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace
{

// Tests how the administrative server issues and withdraws certificates by making the calls in
// this process, then comparing the files they leave on disk with what openssl reads from them. The
// RootWallet fixture prepares an installation with two host objects. A test that signs or revokes
// must call create_root first, because signing needs the root's key. The files that sign leaves in
// a host's directory are what the chain, validity and revocation checks read afterwards. Refusals
// are checked by their error code and, where files could have changed, by the files staying absent
// or the same.
const char kAdmin[] = "11111111-1111-1111-1111-111111111111";
const char kHostB[] = "33333333-3333-3333-3333-333333333333";
const char kHostC[] = "44444444-4444-4444-4444-444444444444";

constexpr auto &cert_cmd = kd_test::command_output;
using kd_test::dist_name;
using kd_test::uuid_of;

// Adds class and host object stores to the base installation, with one object each for kHostB and
// kHostC. The root wallet is left to create_root, so that tests can also start without one.
class RootWallet : public kd_test::SecurityInstallation
{
  protected:
    void SetUp() override
    {
        // The base set-up runs first and its tear-down last, so the object stores live entirely
        // within the installation's lifetime.
        kd_test::SecurityInstallation::SetUp();
        // The host objects of the domain name the hosts' directories.
        int err = 0;
        qcl__init();
        qho__init();
        qob__local_set_cvserviced(QOB_MODE_LOCAL);
        ASSERT_TRUE(qcl__local_setup(&err)) << std::hex << err;
        ASSERT_TRUE(qho__local_setup(&err)) << std::hex << err;
        for (const char *host : {kHostB, kHostC}) {
            qob_object *request = nullptr, *made = nullptr;
            ASSERT_TRUE(qob__make_shell(QOB_TYPE_HOST, name_of(host).c_str(), &request, &err));
            // The object takes the host's fixed UUID because signing and revocation identify a
            // host by UUID, while its files lie in a directory named after the object.
            request->uuid = uuid_of(host);
            reinterpret_cast<qho_host *>(request)->preferred_index = QHO_PNI_NONE;
            EXPECT_TRUE(qob__local_create(request, &made, &err)) << std::hex << err;
            qob__free(request);
        }
        // Two lists share the leaf crl.txt: the master list under admin/security, held in crl, and
        // the local copy inside the wallet directory.
        wallet = db + "/wallet";
        crl = admin + "/security/crl.txt";
    }
    void TearDown() override
    {
        int err = 0;
        // Stores are taken down in the reverse of their set-up order, hosts before classes.
        qho__local_teardown(&err);
        qcl__local_teardown(&err);
        qho__term();
        qcl__term();
        kd_test::SecurityInstallation::TearDown();
    }

    // Uses just the first character of the UUID, so kHostB becomes "host-3" and kHostC "host-4".
    // Another host constant needs a different first digit, or it would share a name and directory
    // with one of these.
    static std::string name_of(const char *host) { return std::string("host-") + host[0]; }

    void create_root()
    {
        int err = -1;
        // Asks for a 1024-bit key, yet the tests find 2048 bits in the certificate. The end of
        // validity is 3650 days, or 315,360,000 seconds, from now. Starting err at -1 makes the
        // check below prove that success sets it to 0.
        ASSERT_TRUE(qzn__create_and_store_root_wallet(kAdmin, dist_name(kAdmin).c_str(), 1024,
                                                      time(nullptr) + 3650LL * 86400, 0, &err))
            << std::hex << err;
        EXPECT_EQ(err, 0);
    }

    // Signs a request of host for the name it should carry.
    bool sign(const char *host, const std::string &name, int *err)
    {
        // The name may deliberately differ from the host's own: the request carries name, while
        // the UUID passed beside it says who is asking.
        std::string req = kd_test::request_text(name);
        uu_uuid u = uuid_of(host);
        char *pair = nullptr;
        int length = 0;
        bool ok = qzn__create_signed_certificate(&u, static_cast<int>(req.size()), req.c_str(),
                                                 &length, &pair, err);
        if (pair != nullptr) {
            EXPECT_EQ(static_cast<int>(std::string(pair, static_cast<size_t>(length)).size()),
                      length);
            // The returned length counts the closing NUL, so the text itself is one byte shorter.
            EXPECT_EQ(pair[length - 1], '\0');
            // The caller owns the returned pair and gives it back under this tag.
            mm__free("QZN/CA cert and ID cert", pair);
        }
        return ok;
    }

    // For kHostB and "certificate.txt" this gives admin/state/host/host-3/certificate.txt.
    std::string host_file(const char *host, const char *leaf) const
    {
        return admin + "/state/host/" + name_of(host) + "/" + leaf;
    }

    std::string wallet, crl;
};

TEST_F(RootWallet, RootWalletNamesTheAdminAndCarriesItsListAndRequest)
{
    create_root();
    // The wallet opens with the admin's UUID as password. The -clcerts option leaves out CA
    // certificates that have no key here, and sep_comma_plus prints the subject in the comma form
    // that dist_name is compared in.
    EXPECT_EQ(cert_cmd("openssl pkcs12 -in " + wallet + "/wallet.p12 -passin pass:" + kAdmin +
                       " -nokeys -clcerts 2>/dev/null | openssl x509 -noout -subject -nameopt "
                       "sep_comma_plus"),
              "subject=" + dist_name(kAdmin) + "\n");
    EXPECT_NE(cert_cmd("openssl x509 -noout -text -in " + wallet + "/certificate.txt")
                  .find("Public-Key: (2048 bit)"),
              std::string::npos);
    std::string pem = kd_test::read_file(wallet + "/certificate.txt");
    std::istringstream lines(pem);
    std::vector<std::string> body;
    for (std::string line; std::getline(lines, line);)
        body.push_back(line);
    ASSERT_GE(body.size(), 4u);
    EXPECT_EQ(body.front(), "-----BEGIN CERTIFICATE-----");
    EXPECT_EQ(body.back(), "-----END CERTIFICATE-----");
    // Base64 lines in PEM hold 64 characters except the last, which may be shorter. With 20 lines
    // the loop checks 1 to 17 and skips 18, the last body line, and 19, the END line.
    for (size_t i = 1; i + 2 < body.size(); ++i)
        EXPECT_EQ(body[i].size(), 64u) << i;
    EXPECT_EQ(cert_cmd("openssl req -noout -verify -in " + wallet + "/certreq.txt").find("FAILED"),
              std::string::npos);
    EXPECT_EQ(cert_cmd("openssl crl -noout -in " + crl).find("FAILED"), std::string::npos);
    EXPECT_EQ(mode_of(crl), 0644);
    // The list itself is readable by everyone, but its directory admits its owner alone.
    EXPECT_EQ(mode_of(admin + "/security"), 0700);
    EXPECT_EQ(mode_of(wallet + "/wallet.p12"), 0600);
    EXPECT_EQ(mode_of(wallet + "/wallet.auto"), 0600);
    EXPECT_EQ(mode_of(wallet), 0700);

    uu_uuid me = uuid_of(kAdmin);
    int err = -1;
    EXPECT_TRUE(qzn__am_i_certified(&me, &err)) << std::hex << err;

    // The detailed display of the identity wallet.
    kd_test::OutputCapture out;
    EXPECT_TRUE(qzn__display_wallet(QZN_IDENTITY_WALLET, nullptr, QZN_DISPLAY_DETAILS, &err));
    const std::string &captured = out.text();
    // Each piece is looked for anywhere in the output, so their order is not checked. Issuer and
    // DN are the same name because the root signs itself.
    for (const std::string &line : std::vector<std::string>{
             "There are 1 certificate requests in the wallet", "There are 1 trust points",
             "\nCertificate request:\n", "\tDN: " + dist_name(kAdmin) + "\n",
             "\tPublic key size: 2048\n", "\nCertificate:\n", "\tKey pair #: 1\n",
             "\tIssuer: " + dist_name(kAdmin) + "\n", "\nTrust point:\n", "\tValid to:   ",
             "\tKey usage: digital signature, certificate signing, CRL signing\n"})
        EXPECT_NE(captured.find(line), std::string::npos) << line << captured;
}

TEST_F(RootWallet, MasterListIsLeftAloneAndReadOnlyOnTheAdmin)
{
    create_root();
    // An existing list, even an invalid one, stays as it is.
    kd_test::write_file(crl, "not a list");
    int err = -1;
    EXPECT_TRUE(qzn__create_master_crl(&err));
    EXPECT_EQ(kd_test::read_file(crl), "not a list");
    // With the file gone the same call writes a new list, so it is the file's presence, not its
    // content, that decides.
    std::remove(crl.c_str());
    EXPECT_TRUE(qzn__create_master_crl(&err)) << std::hex << err;
    EXPECT_EQ(cert_cmd("openssl crl -noout -in " + crl).find("FAILED"), std::string::npos);

    int length = 0;
    char *copy = nullptr;
    ASSERT_TRUE(qzn__read_master_crl(&length, &copy, &err));
    EXPECT_EQ(std::string(copy, static_cast<size_t>(length)), kd_test::read_file(crl));
    mm__free("QZN/master CRL", copy);

    // On the admin the local list is a copy, made without a connection
    // (no daemon runs here).
    EXPECT_TRUE(qzn__update_local_crl(&err)) << std::hex << err;
    EXPECT_EQ(kd_test::read_file(wallet + "/crl.txt"), kd_test::read_file(crl));
    EXPECT_EQ(mode_of(wallet + "/crl.txt"), 0644);

    // From here the process is no longer the admin, so everything that needs that role has to come
    // before this line.
    register_host(false);
    // Both the null pointer and the role are wrong here; the parameter error shows that the
    // pointer is checked first.
    EXPECT_FALSE(qzn__read_master_crl(&length, nullptr, &err));
    EXPECT_EQ(err, QZN_ERR_BAD_PARAMETERS);
    EXPECT_FALSE(qzn__read_master_crl(&length, &copy, &err));
    EXPECT_EQ(err, QZN_ERR_WRONG_ROLE);
    uu_uuid b = uuid_of(kHostB);
    // kHostB has no certificate in this test, which on the admin would give QZN_ERR_CRL_CREATE.
    // Getting the role error instead shows that the role is checked earlier.
    EXPECT_FALSE(qzn__revoke_host_certification(&b, &err));
    EXPECT_EQ(err, QZN_ERR_WRONG_ROLE);
}

TEST_F(RootWallet, SigningTakesOnlyTheHostsOwnNameAndKeepsItsChain)
{
    create_root();
    int err = 0;
    // A request that names another host is not signed; nothing is written.
    EXPECT_FALSE(sign(kHostB, dist_name(kHostC), &err));
    EXPECT_EQ(err, QZN_ERR_SUSPECT_IDENTITY);
    EXPECT_FALSE(kd_test::exists(host_file(kHostB, "certreq.txt")));
    EXPECT_FALSE(kd_test::exists(host_file(kHostB, "certificate.txt")));

    ASSERT_TRUE(sign(kHostB, dist_name(kHostB), &err)) << std::hex << err;
    std::string root = kd_test::read_file(wallet + "/certificate.txt");
    std::string cert = kd_test::read_file(host_file(kHostB, "certificate.txt"));
    // The chain is plain concatenation, root first and host certificate second.
    EXPECT_EQ(kd_test::read_file(host_file(kHostB, "cert-chain.txt")), root + cert);
    EXPECT_TRUE(kd_test::exists(host_file(kHostB, "certreq.txt")));
    EXPECT_EQ(cert_cmd("openssl verify -CAfile " + wallet + "/certificate.txt " +
                       host_file(kHostB, "certificate.txt")),
              host_file(kHostB, "certificate.txt") + ": OK\n");
    EXPECT_EQ(cert_cmd("openssl x509 -noout -subject -nameopt sep_comma_plus -in " +
                       host_file(kHostB, "certificate.txt")),
              "subject=" + dist_name(kHostB) + "\n");
    // Its validity ends with the root's.
    EXPECT_EQ(cert_cmd("openssl x509 -noout -enddate -in " + host_file(kHostB, "certificate.txt")),
              cert_cmd("openssl x509 -noout -enddate -in " + wallet + "/certificate.txt"));
}

TEST_F(RootWallet, RevocationListsAHostOnceAndNeedsItsCertificate)
{
    create_root();
    int err = 0;
    ASSERT_TRUE(sign(kHostB, dist_name(kHostB), &err));
    uu_uuid b = uuid_of(kHostB), c = uuid_of(kHostC);
    std::string before = kd_test::read_file(crl);
    // kHostC has a host object but was never signed, so there is no certificate to take a serial
    // from.
    EXPECT_FALSE(qzn__revoke_host_certification(&c, &err));
    EXPECT_EQ(err, QZN_ERR_CRL_CREATE);
    EXPECT_EQ(kd_test::read_file(crl), before);

    ASSERT_TRUE(qzn__revoke_host_certification(&b, &err)) << std::hex << err;
    std::string once = kd_test::read_file(crl);
    std::string serial =
        cert_cmd("openssl x509 -noout -serial -in " + host_file(kHostB, "certificate.txt"));
    // Openssl prints "serial=0A1B" and a newline; cutting after the equals sign and dropping the
    // last character leaves "0A1B".
    serial = serial.substr(serial.find('=') + 1);
    serial.pop_back();
    EXPECT_NE(cert_cmd("openssl crl -noout -text -in " + crl).find("Serial Number: " + serial),
              std::string::npos);
    EXPECT_FALSE(qzn__revoke_host_certification(&b, &err));
    EXPECT_EQ(err, QZN_ERR_ALREADY_REVOKED);
    EXPECT_EQ(kd_test::read_file(crl), once);
    // Without -crl_check openssl would ignore the list and accept the certificate, whose signature
    // is still good.
    std::string out =
        cert_cmd("openssl verify -crl_check -CAfile " + wallet + "/certificate.txt -CRLfile " +
                 crl + " " + host_file(kHostB, "certificate.txt"));
    EXPECT_NE(out.find("certificate revoked"), std::string::npos) << out;
}

TEST_F(RootWallet, NamesCertificationChecksAndDecertification)
{
    // Both the comma and the slash form are accepted, but the CN must be present and be a UUID:
    // "host-b" is refused.
    struct Case {
        const char *name;
        bool ok;
    } cases[] = {
        {"CN=33333333-3333-3333-3333-333333333333,O=Tervane,C=US", true},
        {"/CN=33333333-3333-3333-3333-333333333333/O=Tervane/C=US", true},
        {"O=Tervane,C=US", false},
        {"CN=host-b,O=Tervane,C=US", false},
        {"", false},
    };
    for (const Case &k : cases) {
        uu_uuid u{};
        int err = -1;
        EXPECT_EQ(qzn__get_uuid_from_dist_name(k.name, &u, &err), k.ok ? 1 : 0) << k.name;
        EXPECT_EQ(err, k.ok ? 0 : QZN_ERR_BAD_DIST_NAME) << k.name;
        uu_uuid b = uuid_of(kHostB);
        if (k.ok) {
            EXPECT_EQ(uu__compare(&u, &b), 0);
        }
    }

    // Decertifying a host that never was succeeds.
    int err = -1;
    EXPECT_TRUE(qzn__decertify(&err)) << std::hex << err;

    // A wallet with request and certificate but no trust point is not a
    // certified host's.
    sl_context *ctx = nullptr;
    // Here w acts as the issuer with a root of its own, and bare gets a certificate signed by it.
    // That root is never imported into bare, which is what leaves the trust point out.
    sl_wallet *w = nullptr;
    ASSERT_EQ(sl_initialize(&ctx), 0);
    ASSERT_EQ(sl_create_empty_wallet(ctx, &w), 0);
    ASSERT_EQ(sl_add_cert_request(ctx, w, dist_name(kAdmin).c_str(), 2048), 0);
    ASSERT_EQ(sl_create_root_certificate(ctx, w, time(nullptr) + 86400), 0);
    sl_wallet *bare = nullptr;
    ASSERT_EQ(sl_create_empty_wallet(ctx, &bare), 0);
    ASSERT_EQ(sl_add_cert_request(ctx, bare, dist_name(kAdmin).c_str(), 2048), 0);
    std::string req(8192, '\0'), cert(8192, '\0');
    int n = 0, m = 0;
    ASSERT_EQ(sl_get_item_text(bare, SL_ITEM_REQUEST, 0, req.data(), 8192, &n), 0);
    ASSERT_EQ(sl_sign_request(ctx, w, req.c_str(), n, nullptr, time(nullptr) + 86400, cert.data(),
                              8192, &m),
              0);
    ASSERT_EQ(sl_import_certificate(ctx, bare, SL_ITEM_CERTIFICATE, cert.c_str(), m), 0);
    mkdir(wallet.c_str(), 0700); // qzn__init made it already
    // Stored under the admin's UUID, the password the root wallet also uses, so the wallet loads
    // and the check below fails for its contents, not for its password.
    ASSERT_EQ(sl_store_wallet(ctx, bare, wallet.c_str(), static_cast<int>(wallet.size()), kAdmin),
              0);
    sl_close_wallet(ctx, &bare);
    sl_close_wallet(ctx, &w);
    sl_deinitialize(&ctx);
    uu_uuid me = uuid_of(kAdmin);
    EXPECT_FALSE(qzn__am_i_certified(&me, &err));
    EXPECT_EQ(err, QZN_ERR_NOT_CERTIFIED);
    EXPECT_TRUE(qzn__decertify(&err));
    EXPECT_FALSE(kd_test::exists(wallet + "/wallet.p12"));
    EXPECT_FALSE(qzn__am_i_certified(&me, &err));
    // Once decertified, the same question gives a load error, because there is no wallet file left
    // to judge.
    EXPECT_EQ(err, QZN_ERR_WALLET_LOAD);
}

// Runs without create_root, so neither file can be left over from the root wallet, and finding one
// would mean the refused call wrote it.
TEST_F(RootWallet, TheAdminDoesNotRequestACertificateAndWritesNothing)
{
    uu_uuid me = uuid_of(kAdmin);
    int err = 0;
    EXPECT_FALSE(qzn__request_certificate(&me, dist_name(kAdmin).c_str(), 2048, &err));
    EXPECT_EQ(err, QZN_ERR_WRONG_ROLE);
    EXPECT_FALSE(kd_test::exists(wallet + "/certreq.txt"));
    EXPECT_FALSE(kd_test::exists(wallet + "/wallet.p12"));
}

} // namespace
