// Key pairs, requests, a domain's root, signed host certificates and
// revocation lists, checked with the openssl command line.
#include "compat/seclib/seclib.h"
#include "compat/seclib/tests/support/openssl_command.h"
#include "testsupport/scratch_dir.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <ctime>
#include <string>
#include <sys/stat.h>

namespace
{

// Checks certificate handling twice over, through the library's own calls and through the openssl
// program, so that the files are also read by something that did not write them. The fixture gives
// each test a context, a scratch directory and an end date; make_root and sign_host then build the
// authority and a host certificate signed by it. make_root has to run before sign_host, which
// signs with the root wallet. Texts come out of a wallet through text_of and go back into library
// calls or into files for the command line.
constexpr auto &run = kd_test::command_output;
using kd_test::read_file;
using kd_test::write_file;

const char kRootName[] = "CN=22222222-2222-2222-2222-222222222222,O=Tervane,C=US";
const char kHostName[] = "CN=33333333-3333-3333-3333-333333333333,O=Tervane,C=US";

// Holds the state the tests share. The root and host wallets start null and are made only by the
// tests that need them, so TearDown closes just those that exist, and does so before the context
// goes.
class Certificates : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        ASSERT_EQ(sl_initialize(&ctx), 0);
        ASSERT_EQ(mkdir(root_dir().c_str(), 0700), 0);
        ASSERT_EQ(mkdir(host_dir().c_str(), 0700), 0);
        // Ten years of 365 days ahead, 315360000 seconds; the long long factor keeps the product
        // out of int arithmetic.
        end = static_cast<long long>(time(nullptr)) + 3650LL * 86400;
    }
    void TearDown() override
    {
        if (root != nullptr) sl_close_wallet(ctx, &root);
        if (host != nullptr) sl_close_wallet(ctx, &host);
        sl_deinitialize(&ctx);
    }
    std::string root_dir() const { return dir / "root"; }
    std::string host_dir() const { return dir / "host"; }
    static int len(const std::string &s) { return static_cast<int>(s.size()); }

    // The root wallet: a request signed by its own key.
    void make_root(int bits = 1024)
    {
        ASSERT_EQ(sl_create_empty_wallet(ctx, &root), 0);
        ASSERT_EQ(sl_add_cert_request(ctx, root, kRootName, bits), 0);
        ASSERT_EQ(sl_create_root_certificate(ctx, root, end), 0);
    }
    // Uses EXPECT and not ASSERT because a fatal assertion can only stand in a function returning
    // void. The buffer is cut down to the length the call reports.
    std::string text_of(const sl_wallet *w, int item, int index = 0)
    {
        std::string t(16384, '\0');
        int n = 0;
        EXPECT_EQ(sl_get_item_text(w, item, index, t.data(), len(t), &n), 0);
        t.resize(static_cast<size_t>(n));
        return t;
    }
    // A host with a request, its certificate signed by the root for name.
    std::string sign_host(const char *subject = nullptr)
    {
        EXPECT_EQ(sl_create_empty_wallet(ctx, &host), 0);
        EXPECT_EQ(sl_add_cert_request(ctx, host, kHostName, 2048), 0);
        std::string req = text_of(host, SL_ITEM_REQUEST);
        std::string cert(16384, '\0');
        int n = 0;
        // Only the request's text goes from the host wallet to the signing call, so the root never
        // handles the host's private key.
        EXPECT_EQ(sl_sign_request(ctx, root, req.c_str(), len(req), subject, end, cert.data(),
                                  len(cert), &n),
                  0);
        cert.resize(static_cast<size_t>(n));
        return cert;
    }

    kd_test::ScratchDir dir;
    sl_context *ctx = nullptr;
    sl_wallet *root = nullptr, *host = nullptr;
    long long end = 0;
};

TEST_F(Certificates, RootIsSelfSignedAuthorityWithAtLeast2048BitsAndSurvivesTheWallet)
{
    // Asks for 1024 bits on purpose: the check of key_bits below expects the request to be raised
    // to 2048.
    make_root(1024);
    sl_item_info info;
    ASSERT_EQ(sl_get_item_info(root, SL_ITEM_CERTIFICATE, 0, &info), 0);
    // Subject and issuer being the same name is what marks the certificate as self-signed.
    EXPECT_STREQ(info.dist_name, kRootName);
    EXPECT_STREQ(info.issuer, kRootName);
    EXPECT_EQ(info.key_bits, 2048);
    EXPECT_EQ(info.not_after, end);
    EXPECT_NE(std::string(info.key_usage).find("certificate signing"), std::string::npos);
    int requests = 0, certs = 0, trust = 0;
    ASSERT_EQ(sl_get_persona_counts(root, &requests, &certs, &trust), 0);
    // One request, one certificate and one trust point: creating the root leaves the request
    // pending and makes the root its own trust point.
    EXPECT_EQ(requests + certs + trust, 3);

    // Both forms hold key, certificate, trust point and the pending request.
    ASSERT_EQ(sl_store_wallet(ctx, root, root_dir().c_str(), len(root_dir()), "pw"), 0);
    ASSERT_EQ(
        sl_store_identity(ctx, root, SL_ITEM_CERTIFICATE, root_dir().c_str(), len(root_dir())), 0);
    ASSERT_EQ(sl_store_identity(ctx, root, SL_ITEM_REQUEST, root_dir().c_str(), len(root_dir())),
              0);
    std::string p12 = root_dir() + "/" SL_WALLET_FILE;
    // With -clcerts openssl prints only certificates that carry a local key id, so this also
    // checks that the own certificate is marked and the trust point is not. The sep_comma_plus
    // option prints the name without spaces, as kRootName is written.
    EXPECT_EQ(run("openssl pkcs12 -in " + p12 +
                  " -passin pass:pw -nokeys -clcerts | openssl x509 "
                  "-noout -subject -nameopt sep_comma_plus"),
              std::string("subject=") + kRootName + "\n");
    EXPECT_EQ(
        run("openssl req -noout -verify -in " + root_dir() + "/" SL_REQUEST_FILE).find("FAILED"),
        std::string::npos);
    std::string pem = read_file(root_dir() + "/" SL_CERTIFICATE_FILE);
    EXPECT_EQ(pem.rfind("-----BEGIN CERTIFICATE-----\n", 0), 0u);
    std::istringstream lines(pem);
    std::string line, last;
    // Each base64 line is checked when the next one turns up, so the last, which may be shorter,
    // is left out: for lines of 64, 64 and 20 characters only the first two are tested.
    for (int i = 0; std::getline(lines, line); ++i)
        if (i > 0 && line.rfind("-----", 0) != 0) {
            if (!last.empty()) {
                EXPECT_EQ(last.size(), 64u);
            }
            last = line;
        }
    sl_close_wallet(ctx, &root);
    // Opening again from the file shows that the counts come from what was stored. The request in
    // particular has to survive as the secret bag without a friendly name.
    ASSERT_EQ(sl_open_wallet(ctx, root_dir().c_str(), len(root_dir()), "pw", &root), 0);
    ASSERT_EQ(sl_get_persona_counts(root, &requests, &certs, &trust), 0);
    EXPECT_EQ(requests, 1);
    EXPECT_EQ(certs, 1);
    EXPECT_EQ(trust, 1);
}

TEST_F(Certificates, SignedHostVerifiesAgainstTheRootOnlyAndTakesTheGivenSubject)
{
    make_root();
    std::string ca = text_of(root, SL_ITEM_CERTIFICATE);
    // The subject given here differs from kHostName in the request, so the checks below can tell
    // which of the two names ended up in the certificate.
    std::string cert = sign_host("CN=44444444-4444-4444-4444-444444444444,O=Tervane,C=US");
    write_file(dir / "ca.pem", ca);
    write_file(dir / "host.pem", cert);
    EXPECT_EQ(run("openssl verify -CAfile " + (dir / "ca.pem") + " " + (dir / "host.pem")),
              dir / "host.pem" + ": OK\n");
    EXPECT_EQ(run("openssl x509 -noout -subject -nameopt sep_comma_plus -in " + (dir / "host.pem")),
              "subject=CN=44444444-4444-4444-4444-444444444444,O=Tervane,C=US\n");
    EXPECT_EQ(sl_verify_certificate(ca.c_str(), len(ca), cert.c_str(), len(cert), nullptr), 0);
    // The certificate carries the public key of the host's request, so it matches the host wallet
    // and not the root that signed it.
    EXPECT_EQ(sl_certificate_has_key(host, cert.c_str(), len(cert)), 1);
    EXPECT_EQ(sl_certificate_has_key(root, cert.c_str(), len(cert)), 0);

    // Another authority's certificate does not vouch for it; its own request
    // is not a certificate; a tampered request is not signed.
    sl_wallet *other = nullptr;
    ASSERT_EQ(sl_create_empty_wallet(ctx, &other), 0);
    // The other authority has the same name as the root but a key of its own, so the refusal has
    // to come from the signature and not from a differing issuer name.
    ASSERT_EQ(sl_add_cert_request(ctx, other, kRootName, 2048), 0);
    ASSERT_EQ(sl_create_root_certificate(ctx, other, end), 0);
    std::string other_ca = text_of(other, SL_ITEM_CERTIFICATE);
    EXPECT_EQ(
        sl_verify_certificate(other_ca.c_str(), len(other_ca), cert.c_str(), len(cert), nullptr),
        SL_ERR_NOT_VERIFIED);
    std::string req = text_of(host, SL_ITEM_REQUEST);
    // A request is well-formed PEM too; the error has to say that it is no certificate, not that
    // verification failed.
    EXPECT_EQ(sl_verify_certificate(ca.c_str(), len(ca), req.c_str(), len(req), nullptr),
              SL_ERR_CERTIFICATE);
    char name[SL_DIST_NAME_MAX + 1];
    // The request still carries its own name, although the certificate was issued under another.
    ASSERT_EQ(sl_get_request_dist_name(req.c_str(), len(req), name, sizeof name), 0);
    EXPECT_STREQ(name, kHostName);

    // Import: the wrong key is refused, the right one taken; a trust point
    // is held once.
    EXPECT_EQ(sl_import_certificate(ctx, other, SL_ITEM_CERTIFICATE, cert.c_str(), len(cert)),
              SL_ERR_KEY_MISMATCH);
    EXPECT_EQ(sl_import_certificate(ctx, host, SL_ITEM_TRUST_POINT, ca.c_str(), len(ca)), 0);
    EXPECT_EQ(sl_import_certificate(ctx, host, SL_ITEM_TRUST_POINT, ca.c_str(), len(ca)), 0);
    // Accepted although its subject is not the one in the request: what has to match is the key.
    EXPECT_EQ(sl_import_certificate(ctx, host, SL_ITEM_CERTIFICATE, cert.c_str(), len(cert)), 0);
    int requests = 0, certs = 0, trust = 0;
    ASSERT_EQ(sl_get_persona_counts(host, &requests, &certs, &trust), 0);
    // The same trust point was imported twice above and both calls succeeded, so a duplicate is no
    // error and adds nothing.
    EXPECT_EQ(trust, 1);
    EXPECT_EQ(certs, 1);
    int item = 0;
    EXPECT_EQ(sl_map_string_to_type("NZDST_CLEAR_PTP", &item), 0);
    EXPECT_EQ(item, SL_ITEM_TRUST_POINT);
    EXPECT_EQ(sl_map_string_to_type("NZDST_CERTIFICATE", &item), 0);
    EXPECT_EQ(item, SL_ITEM_CERTIFICATE);
    EXPECT_EQ(sl_map_string_to_type("other", &item), SL_ERR_BAD_ARGUMENT);
    // TearDown knows only root and host, so a wallet made inside a test has to be closed there.
    sl_close_wallet(ctx, &other);
}

TEST_F(Certificates, MalformedNamesAndRequestsAreRefused)
{
    make_root();
    ASSERT_EQ(sl_create_empty_wallet(ctx, &host), 0);
    // In turn: an empty name, a type without a value, an empty part between commas, a value
    // without a type, and an unknown type after a good part.
    for (const char *bad : {"", "CN", "CN=a,,O=b", "=x", "CN=a,XX=b"})
        EXPECT_EQ(sl_add_cert_request(ctx, host, bad, 2048), SL_ERR_BAD_ARGUMENT) << bad;
    char out[8192];
    int n = 0;
    // The header is right but the body is cut short and has no end line, so the text gets past a
    // look at its first line and has to fail in decoding.
    const std::string junk = "-----BEGIN CERTIFICATE REQUEST-----\nAAAA\n";
    EXPECT_EQ(
        sl_sign_request(ctx, root, junk.c_str(), len(junk), nullptr, end, out, sizeof out, &n),
        SL_ERR_REQUEST);
    // The host wallet is still without a request, which also shows that the refused names above
    // left nothing behind.
    EXPECT_EQ(sl_create_root_certificate(ctx, host, end), SL_ERR_NO_ITEM);
}

TEST_F(Certificates, RevocationListNamesRevokedSerialsAndVerifiesAgainstItsIssuer)
{
    make_root();
    std::string ca = text_of(root, SL_ITEM_CERTIFICATE);
    std::string cert = sign_host();
    std::string crl = dir / "crl.txt";
    ASSERT_EQ(sl_create_crl(ctx, root, end, crl.c_str()), 0);
    struct stat st;
    ASSERT_EQ(stat(crl.c_str(), &st), 0);
    // The mask drops the file type bits and keeps the permissions. Unlike a wallet, the list is
    // meant to be readable by everyone.
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    EXPECT_EQ(run("openssl crl -noout -in " + crl).find("FAILED"), std::string::npos);
    write_file(dir / "ca.pem", ca);
    write_file(dir / "host.pem", cert);
    const std::string verify =
        "openssl verify -crl_check -CAfile " + (dir / "ca.pem") + " -CRLfile " + crl + " ";
    // With -crl_check openssl fails when it finds no usable list, so OK also means that the still
    // empty list was accepted.
    EXPECT_EQ(run(verify + (dir / "host.pem")), dir / "host.pem" + ": OK\n");
    // Starts at a value other than the expected one, so the check below cannot pass on a leftover.
    int status = -1;
    ASSERT_EQ(sl_check_cert_status(ctx, crl.c_str(), cert.c_str(), len(cert), &status), 0);
    EXPECT_EQ(status, SL_CERT_STATUS_GOOD);

    ASSERT_EQ(sl_revoke_cert(ctx, root, crl.c_str(), cert.c_str(), len(cert), end), 0);
    // Keeps the list as it is after the first revocation, to show that the refused second one does
    // not rewrite the file; the same text serves for the sl_verify_crl checks.
    std::string once = read_file(crl);
    EXPECT_EQ(sl_revoke_cert(ctx, root, crl.c_str(), cert.c_str(), len(cert), end),
              SL_ERR_ALREADY_REVOKED);
    EXPECT_EQ(read_file(crl), once);
    ASSERT_EQ(sl_check_cert_status(ctx, crl.c_str(), cert.c_str(), len(cert), &status), 0);
    EXPECT_EQ(status, SL_CERT_STATUS_REVOKED);
    std::string out = run(verify + (dir / "host.pem"));
    EXPECT_NE(out.find("certificate revoked"), std::string::npos) << out;
    // The certificate's signature is still good; the refusal comes from the list given as last
    // argument, which the calls in the earlier test leave null.
    EXPECT_EQ(sl_verify_certificate(ca.c_str(), len(ca), cert.c_str(), len(cert), crl.c_str()),
              SL_ERR_NOT_VERIFIED);
    std::string serial = run("openssl x509 -noout -serial -in " + (dir / "host.pem"));
    std::string listed = run("openssl crl -noout -text -in " + crl);
    // openssl prints "serial=" and hexadecimal digits; the first eight after the equals sign are
    // looked up in the printed list.
    EXPECT_NE(listed.find("Serial Number: " + serial.substr(serial.find('=') + 1, 8)),
              std::string::npos)
        << listed << serial;

    // The list verifies against its issuer only.
    EXPECT_EQ(sl_verify_crl(ca.c_str(), len(ca), once.data(), len(once)), 0);
    sl_wallet *other = nullptr;
    ASSERT_EQ(sl_create_empty_wallet(ctx, &other), 0);
    // Again an authority of the same name with another key, so only the signature can tell the two
    // issuers apart.
    ASSERT_EQ(sl_add_cert_request(ctx, other, kRootName, 2048), 0);
    ASSERT_EQ(sl_create_root_certificate(ctx, other, end), 0);
    std::string other_ca = text_of(other, SL_ITEM_CERTIFICATE);
    EXPECT_EQ(sl_verify_crl(other_ca.c_str(), len(other_ca), once.data(), len(once)),
              SL_ERR_NOT_VERIFIED);
    // Text that is no list at all gives its own error, distinct from a proper list signed by
    // someone else.
    EXPECT_EQ(sl_verify_crl(ca.c_str(), len(ca), "junk", 4), SL_ERR_CRL);
    sl_close_wallet(ctx, &other);
}

} // namespace
