// Revocation lists: made empty, checked, extended one certificate at a time
// and signed again each time, verified against an authority.
#include "compat/seclib/seclib.h"
#include "compat/seclib/internal/seclib_internal.h"

#include <ctime>
#include <string>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

namespace
{

// Keeps a certificate revocation list as a PEM file. A new or extended list goes through sign_crl,
// which stamps and signs it in memory, and only then through store_crl, which writes it to the
// path. Revoking reads the stored list back, adds one entry and repeats those two steps, so the
// file must have been created first. The status check reads the same file and looks up a serial
// number, while verification works on list text held in memory and needs only the authority's
// certificate. Nothing is cached between calls: the file is the only state they share.
X509_CRL *read_crl_text(const void *data, int length)
{
    // BIO_new_mem_buf takes a negative length as an order to measure the data with strlen, so such
    // lengths are turned away before it.
    if (data == nullptr || length <= 0) return nullptr;
    BIO *b = BIO_new_mem_buf(data, length);
    X509_CRL *crl = b != nullptr ? PEM_read_bio_X509_CRL(b, nullptr, nullptr, nullptr) : nullptr;
    BIO_free(b);
    ERR_clear_error();
    return crl;
}

// Stamps the list now, valid to next_update, names the issuer and signs it.
bool sign_crl(X509_CRL *crl, const sl_wallet *issuer, long long next_update)
{
    ASN1_TIME *now = X509_time_adj_ex(nullptr, 0, 0, nullptr);
    ASN1_TIME *next = ASN1_TIME_set(nullptr, static_cast<time_t>(next_update));
    // The signature covers the encoded list, so version, issuer, dates and the sorted entries must
    // all be in place before X509_CRL_sign runs last. The set1 calls copy the times, which is why
    // both are freed below on either outcome.
    bool ok = now != nullptr && next != nullptr &&
              X509_CRL_set_version(crl, X509_CRL_VERSION_1) == 1 &&
              X509_CRL_set_issuer_name(crl, X509_get_subject_name(issuer->cert)) == 1 &&
              X509_CRL_set1_lastUpdate(crl, now) == 1 && X509_CRL_set1_nextUpdate(crl, next) == 1 &&
              X509_CRL_sort(crl) == 1 && X509_CRL_sign(crl, issuer->key, EVP_sha256()) > 0;
    ASN1_TIME_free(now);
    ASN1_TIME_free(next);
    ERR_clear_error();
    return ok;
}

// Encodes into memory first, so a list that can't be encoded never reaches the file.
bool store_crl(X509_CRL *crl, const char *path)
{
    BIO *b = BIO_new(BIO_s_mem());
    char *data = nullptr;
    bool ok = b != nullptr && PEM_write_bio_X509_CRL(b, crl) == 1;
    long n = ok ? BIO_get_mem_data(b, &data) : 0;
    // The bytes at data belong to the BIO, so they must be written out before BIO_free.
    ok = ok && n > 0 && kd::sl::write_file_whole(path, data, static_cast<size_t>(n), 0644);
    BIO_free(b);
    ERR_clear_error();
    return ok;
}

// X509_CRL_get0_by_serial answers 2 for an entry whose reason is removeFromCRL, so only an answer
// of 1 counts as revoked. The entry stays owned by the list.
bool is_revoked(X509_CRL *crl, X509 *cert)
{
    X509_REVOKED *entry = nullptr;
    return X509_CRL_get0_by_serial(crl, &entry, X509_get0_serialNumber(cert)) == 1;
}

} // namespace

X509_CRL *kd::sl::read_crl_file(const char *path)
{
    // "e": the descriptor is not inherited by a program another thread
    // starts meanwhile.
    BIO *b = BIO_new_file(path, "rbe");
    X509_CRL *crl = b != nullptr ? PEM_read_bio_X509_CRL(b, nullptr, nullptr, nullptr) : nullptr;
    BIO_free(b);
    ERR_clear_error();
    return crl;
}

int sl_create_crl(sl_context *ctx, const sl_wallet *issuer, long long next_update, const char *path)
{
    if (ctx == nullptr || issuer == nullptr || path == nullptr) return SL_ERR_BAD_ARGUMENT;
    if (issuer->key == nullptr || issuer->cert == nullptr) return SL_ERR_NO_ITEM;
    X509_CRL *crl = X509_CRL_new();
    bool ok = crl != nullptr && sign_crl(crl, issuer, next_update) && store_crl(crl, path);
    X509_CRL_free(crl);
    return ok ? 0 : SL_ERR_CRL;
}

// The status is written only when both the certificate and the list could be read; on an error the
// caller's variable keeps its old value.
int sl_check_cert_status(sl_context *ctx, const char *path, const char *certificate, int length,
                         int *status)
{
    if (ctx == nullptr || path == nullptr || status == nullptr) return SL_ERR_BAD_ARGUMENT;
    X509 *cert = kd::sl::read_certificate(certificate, length);
    if (cert == nullptr) return SL_ERR_CERTIFICATE;
    X509_CRL *crl = kd::sl::read_crl_file(path);
    int rc = crl != nullptr ? 0 : SL_ERR_CRL;
    if (rc == 0) *status = is_revoked(crl, cert) ? SL_CERT_STATUS_REVOKED : SL_CERT_STATUS_GOOD;
    X509_CRL_free(crl);
    X509_free(cert);
    return rc;
}

int sl_revoke_cert(sl_context *ctx, const sl_wallet *issuer, const char *path,
                   const char *certificate, int length, long long next_update)
{
    if (ctx == nullptr || issuer == nullptr || path == nullptr) return SL_ERR_BAD_ARGUMENT;
    if (issuer->key == nullptr || issuer->cert == nullptr) return SL_ERR_NO_ITEM;
    X509 *cert = kd::sl::read_certificate(certificate, length);
    if (cert == nullptr) return SL_ERR_CERTIFICATE;
    X509_CRL *crl = kd::sl::read_crl_file(path);
    int rc = crl != nullptr ? 0 : SL_ERR_CRL;
    // A serial already listed ends the call here, leaving the file and its dates as they were.
    if (rc == 0 && is_revoked(crl, cert)) rc = SL_ERR_ALREADY_REVOKED;
    if (rc == 0) {
        X509_REVOKED *entry = X509_REVOKED_new();
        ASN1_TIME *now = X509_time_adj_ex(nullptr, 0, 0, nullptr);
        bool ok = entry != nullptr && now != nullptr &&
                  X509_REVOKED_set_serialNumber(entry, X509_get_serialNumber(cert)) == 1 &&
                  X509_REVOKED_set_revocationDate(entry, now) == 1 &&
                  X509_CRL_add0_revoked(crl, entry) == 1;
        // Once X509_CRL_add0_revoked succeeds the list owns the entry, and X509_CRL_free releases
        // it. Only when a step failed is it still ours to free; the date and serial were copied
        // into it.
        if (!ok) X509_REVOKED_free(entry);
        ASN1_TIME_free(now);
        ok = ok && sign_crl(crl, issuer, next_update) && store_crl(crl, path);
        rc = ok ? 0 : SL_ERR_CRL;
    }
    X509_CRL_free(crl);
    X509_free(cert);
    ERR_clear_error();
    return rc;
}

int sl_verify_crl(const char *ca, int ca_length, const void *data, int length)
{
    X509 *root = kd::sl::read_certificate(ca, ca_length);
    if (root == nullptr) return SL_ERR_CERTIFICATE;
    X509_CRL *crl = read_crl_text(data, length);
    int rc = crl != nullptr ? 0 : SL_ERR_CRL;
    // The issuer name must equal the authority's subject and the signature must match its public
    // key; either mismatch gives SL_ERR_NOT_VERIFIED, while unreadable list text gives SL_ERR_CRL.
    if (rc == 0 && (X509_NAME_cmp(X509_CRL_get_issuer(crl), X509_get_subject_name(root)) != 0 ||
                    X509_CRL_verify(crl, X509_get0_pubkey(root)) != 1))
        rc = SL_ERR_NOT_VERIFIED;
    X509_CRL_free(crl);
    X509_free(root);
    ERR_clear_error();
    return rc;
}
