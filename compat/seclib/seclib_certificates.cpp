// Key pairs, certificate requests, signing as a domain's root, the
// certificates of a persona and their verification.
#include "compat/seclib/seclib.h"
#include "compat/seclib/internal/seclib_internal.h"

#include <cstring>
#include <ctime>
#include <string>

#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509v3.h>

namespace
{

// Name flags: the parts in their stored order, "CN=a,O=b,C=c".
const unsigned long kNameFlags = XN_FLAG_SEP_COMMA_PLUS | ASN1_STRFLGS_RFC2253;

// Strips spaces only, so tabs and line breaks stay. For "  a b " the first kept index is 2 and the
// last is 4, which gives substr(2, 3), "a b"; inner spaces survive.
std::string trim(const std::string &s)
{
    size_t a = s.find_first_not_of(' '), b = s.find_last_not_of(' ');
    return a == std::string::npos ? "" : s.substr(a, b - a + 1);
}

// "CN=x,O=y,C=z" as a name, parts in the order given; null when malformed.
X509_NAME *parse_name(const char *text)
{
    // The limit counts bytes, not characters, and is tested before anything is allocated.
    if (text == nullptr || std::strlen(text) > SL_DIST_NAME_MAX) return nullptr;
    X509_NAME *name = X509_NAME_new();
    std::string all = text;
    bool ok = name != nullptr && !all.empty();
    // The bound is <= so that a trailing comma is seen as one more, empty part and rejected. With
    // "CN=a,O=b" (8 bytes) at goes 0, 5, 9 and the loop ends; with "CN=a," (5 bytes) at reaches 5,
    // the part is empty, has no '=' and the name fails.
    for (size_t at = 0; ok && at <= all.size();) {
        size_t comma = all.find(',', at);
        if (comma == std::string::npos) comma = all.size();
        std::string part = all.substr(at, comma - at);
        // Splits at the first '=', so a value may itself contain '='. A comma can't be escaped:
        // "O=a, b" breaks into "O=a" and " b", and the second part makes the whole name malformed.
        size_t eq = part.find('=');
        ok = eq != std::string::npos;
        if (ok) {
            std::string key = trim(part.substr(0, eq)), value = trim(part.substr(eq + 1));
            // Location -1 with set 0 appends each part as a new component, which keeps the order
            // of the text. A key that OpenSSL doesn't know as an attribute type fails here and
            // ends the loop.
            ok = !key.empty() && !value.empty() &&
                 X509_NAME_add_entry_by_txt(name, key.c_str(), MBSTRING_UTF8,
                                            reinterpret_cast<const unsigned char *>(value.c_str()),
                                            -1, -1, 0) == 1;
        }
        at = comma + 1;
    }
    if (!ok) {
        X509_NAME_free(name);
        ERR_clear_error();
        return nullptr;
    }
    return name;
}

// The name as text into buf; false when it does not fit.
bool name_text(const X509_NAME *name, char *buf, size_t size)
{
    BIO *b = BIO_new(BIO_s_mem());
    if (b == nullptr) return false;
    X509_NAME_print_ex(b, name, 0, kNameFlags);
    char *data = nullptr;
    long n = BIO_get_mem_data(b, &data);
    // Strictly less, because the terminator needs a byte: 255 characters fit a buffer of 256, 256
    // do not. When it doesn't fit, buf is left untouched.
    bool ok = n >= 0 && static_cast<size_t>(n) < size;
    if (ok) {
        // data points into memory owned by the BIO, so the copy has to happen before BIO_free.
        std::memcpy(buf, data, static_cast<size_t>(n));
        buf[n] = '\0';
    }
    BIO_free(b);
    return ok;
}

// Parses a PEM request; the caller owns the result and gets null for missing or malformed text.
// Nothing about the request's signature is checked here, make_certificate does that.
X509_REQ *read_request(const char *text, int length)
{
    // A negative length would make BIO_new_mem_buf take the text as null-terminated and measure it
    // itself, so it is refused first.
    if (text == nullptr || length <= 0) return nullptr;
    BIO *b = BIO_new_mem_buf(text, length);
    X509_REQ *r = b != nullptr ? PEM_read_bio_X509_REQ(b, nullptr, nullptr, nullptr) : nullptr;
    BIO_free(b);
    ERR_clear_error();
    return r;
}

// The PEM text of an object written by write into buf.
template <typename T, typename W>
int pem_text(T *object, W write, char *buf, int size, int *out_length)
{
    // Writes to a memory BIO first, so the length is known before buf is touched. On success buf
    // is null-terminated and out_length excludes the terminator; on failure neither is written.
    // The object stays the caller's.
    BIO *b = BIO_new(BIO_s_mem());
    if (b == nullptr) return SL_ERR_NO_MEMORY;
    int rc = write(b, object) == 1 ? 0 : SL_ERR_CERTIFICATE;
    char *data = nullptr;
    long n = BIO_get_mem_data(b, &data);
    if (rc == 0 && (n < 0 || n >= size)) rc = SL_ERR_BUFFER_TOO_SMALL;
    if (rc == 0) {
        std::memcpy(buf, data, static_cast<size_t>(n));
        buf[n] = '\0';
        *out_length = static_cast<int>(n);
    }
    BIO_free(b);
    ERR_clear_error();
    return rc;
}

// Builds one extension from its OpenSSL configuration text, where a leading "critical," sets the
// critical flag. X509_add_ext stores a copy, so ext is freed whether or not adding worked.
bool add_extension(X509 *cert, X509V3_CTX *ctx, int nid, const char *value)
{
    X509_EXTENSION *ext = X509V3_EXT_conf_nid(nullptr, ctx, nid, value);
    bool ok = ext != nullptr && X509_add_ext(cert, ext, -1) == 1;
    X509_EXTENSION_free(ext);
    return ok;
}

// A positive random serial of 63 bits, unique for all practical purposes.
bool set_random_serial(X509 *cert)
{
    // BN_rand yields 0 to 2^63 - 1 and the added 1 shifts that to 1 to 2^63, so a serial of zero
    // can't occur.
    BIGNUM *bn = BN_new();
    bool ok = bn != nullptr && BN_rand(bn, 63, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) == 1 &&
              BN_add_word(bn, 1) == 1;
    ASN1_INTEGER *serial = ok ? BN_to_ASN1_INTEGER(bn, nullptr) : nullptr;
    ok = serial != nullptr && X509_set_serialNumber(cert, serial) == 1;
    ASN1_INTEGER_free(serial);
    BN_free(bn);
    return ok;
}

// A certificate for the request's key and subject, issued by issuer (null:
// the request's own subject, a root) and signed with key.
X509 *make_certificate(X509_REQ *req, const X509_NAME *subject, X509 *issuer, EVP_PKEY *key,
                       long long not_after)
{
    // The request must verify under the public key it carries, which shows that the requester
    // holds the private key. pub is borrowed from req and must not be freed.
    EVP_PKEY *pub = X509_REQ_get0_pubkey(req);
    if (pub == nullptr || X509_REQ_verify(req, pub) != 1) return nullptr;
    X509 *cert = X509_new();
    bool root = issuer == nullptr;
    // The chain stops at the first failure, so a null cert is not used. The public key has to be
    // in place before the extensions below, because the subject key identifier is a hash of it.
    // Validity starts at the current time.
    bool ok = cert != nullptr && X509_set_version(cert, X509_VERSION_3) == 1 &&
              set_random_serial(cert) && X509_set_subject_name(cert, subject) == 1 &&
              X509_set_issuer_name(cert, root ? subject : X509_get_subject_name(issuer)) == 1 &&
              X509_set_pubkey(cert, pub) == 1 &&
              X509_time_adj_ex(X509_getm_notBefore(cert), 0, 0, nullptr) != nullptr &&
              ASN1_TIME_set(X509_getm_notAfter(cert), static_cast<time_t>(not_after)) != nullptr;
    X509V3_CTX ctx;
    if (ok) {
        // The context tells the extension code where to look: the subject key identifier is
        // computed from cert, the authority key identifier is read from the issuer. A root acts as
        // its own issuer.
        X509V3_set_ctx(&ctx, root ? cert : issuer, cert, nullptr, nullptr, 0);
        ok = add_extension(cert, &ctx, NID_subject_key_identifier, "hash");
    }
    if (ok && root)
        ok = add_extension(cert, &ctx, NID_basic_constraints, "critical,CA:TRUE") &&
             add_extension(cert, &ctx, NID_key_usage,
                           "critical,digitalSignature,keyCertSign,cRLSign");
    // Extensions come from these fixed lists; those asked for in the request are not copied, so a
    // requester can't obtain CA:TRUE that way. "keyid:always" fails if the issuer has no subject
    // key identifier, which roots made here do have.
    if (ok && !root)
        ok =
            add_extension(cert, &ctx, NID_basic_constraints, "critical,CA:FALSE") &&
            add_extension(cert, &ctx, NID_key_usage, "critical,digitalSignature,keyEncipherment") &&
            add_extension(cert, &ctx, NID_authority_key_identifier, "keyid:always");
    // Signing comes last because the signature covers all fields and extensions; a change after it
    // would invalidate the certificate.
    ok = ok && X509_sign(cert, key, EVP_sha256()) > 0;
    ERR_clear_error();
    if (!ok) {
        X509_free(cert);
        return nullptr;
    }
    return cert;
}

// Compares certificates by content, not by pointer, so the same certificate parsed twice counts as
// present. A wallet whose list was not yet created has none.
bool has_trust_point(const sl_wallet *w, X509 *cert)
{
    for (int i = 0; w->trusted != nullptr && i < sk_X509_num(w->trusted); ++i)
        if (X509_cmp(sk_X509_value(w->trusted, i), cert) == 0) return true;
    return false;
}

// Takes a reference of its own, so the caller still owns cert and must release it, on success as
// on failure. Adding a duplicate succeeds without changing the list.
int add_trust_point(sl_wallet *w, X509 *cert)
{
    if (has_trust_point(w, cert)) return 0;
    if (w->trusted == nullptr && (w->trusted = sk_X509_new_null()) == nullptr)
        return SL_ERR_NO_MEMORY;
    if (X509_up_ref(cert) != 1) return SL_ERR_NO_MEMORY;
    // A failed push did not store the pointer, so the reference taken just above is given back.
    if (sk_X509_push(w->trusted, cert) <= 0) {
        X509_free(cert);
        return SL_ERR_NO_MEMORY;
    }
    return 0;
}

// Returns a pointer borrowed from the wallet, or null when there is no such item. The wallet's own
// certificate exists at index 0 only; trust points run from 0 up, so a caller can count up until
// null.
X509 *item_certificate(const sl_wallet *w, int item, int index)
{
    if (item == SL_ITEM_CERTIFICATE) return index == 0 ? w->cert : nullptr;
    if (item != SL_ITEM_TRUST_POINT || w->trusted == nullptr || index < 0 ||
        index >= sk_X509_num(w->trusted))
        return nullptr;
    return sk_X509_value(w->trusted, index);
}

// ASN.1 times are converted as UTC, hence timegm and not mktime, which would apply the local time
// zone. A missing or unreadable time gives 0.
long long time_of(const ASN1_TIME *t)
{
    struct tm tm {
    };
    if (t == nullptr || ASN1_TIME_to_tm(t, &tm) != 1) return 0;
    return static_cast<long long>(timegm(&tm));
}

// The key usage bits as words.
void usage_text(X509 *cert, char *buf, size_t size)
{
    static const struct {
        uint32_t bit;
        const char *word;
    } kUsages[] = {{KU_DIGITAL_SIGNATURE, "digital signature"},
                   {KU_NON_REPUDIATION, "non-repudiation"},
                   {KU_KEY_ENCIPHERMENT, "key encipherment"},
                   {KU_DATA_ENCIPHERMENT, "data encipherment"},
                   {KU_KEY_AGREEMENT, "key agreement"},
                   {KU_KEY_CERT_SIGN, "certificate signing"},
                   {KU_CRL_SIGN, "CRL signing"}};
    std::string text;
    uint32_t bits = X509_get_key_usage(cert);
    // UINT32_MAX means the certificate has no key usage extension. Without this test all bits
    // would look set and all the words would be listed; instead the text stays empty. A root made
    // here gives "digital signature, certificate signing, CRL signing".
    if (bits != UINT32_MAX)
        for (const auto &u : kUsages)
            if (bits & u.bit) text += (text.empty() ? "" : ", ") + std::string(u.word);
    std::snprintf(buf, size, "%s", text.c_str());
}

} // namespace

// Reads the first PEM certificate in the text; later ones are ignored. The caller owns the result,
// and null covers missing text and malformed text alike.
X509 *kd::sl::read_certificate(const char *text, int length)
{
    if (text == nullptr || length <= 0) return nullptr;
    BIO *b = BIO_new_mem_buf(text, length);
    X509 *c = b != nullptr ? PEM_read_bio_X509(b, nullptr, nullptr, nullptr) : nullptr;
    BIO_free(b);
    ERR_clear_error();
    return c;
}

// Creates a new RSA key and a request signed with it. A key_bits below SL_MIN_KEY_BITS is raised
// to that minimum, not refused; zero or less is an error.
int sl_add_cert_request(sl_context *ctx, sl_wallet *wallet, const char *dist_name, int key_bits)
{
    if (ctx == nullptr || wallet == nullptr || key_bits <= 0) return SL_ERR_BAD_ARGUMENT;
    X509_NAME *name = parse_name(dist_name);
    if (name == nullptr) return SL_ERR_BAD_ARGUMENT;
    EVP_PKEY *key =
        EVP_RSA_gen(static_cast<unsigned>(key_bits < SL_MIN_KEY_BITS ? SL_MIN_KEY_BITS : key_bits));
    X509_REQ *req = X509_REQ_new();
    bool ok = key != nullptr && req != nullptr && X509_REQ_set_version(req, X509_REQ_VERSION_1) &&
              X509_REQ_set_subject_name(req, name) == 1 && X509_REQ_set_pubkey(req, key) == 1 &&
              X509_REQ_sign(req, key, EVP_sha256()) > 0;
    X509_NAME_free(name);
    ERR_clear_error();
    // The wallet is untouched up to this point, so a failed call keeps the old key, request and
    // certificate together.
    if (!ok) {
        EVP_PKEY_free(key);
        X509_REQ_free(req);
        return SL_ERR_REQUEST;
    }
    EVP_PKEY_free(wallet->key);
    X509_REQ_free(wallet->request);
    X509_free(wallet->cert); // a certificate of the old key is of no use
    // Cleared along with the free, so the wallet holds no dangling pointer until a certificate for
    // the new key is imported or created. Trust points are kept.
    wallet->cert = nullptr;
    wallet->key = key;
    wallet->request = req;
    return 0;
}

// Self-signs the wallet's pending request, so sl_add_cert_request has to come first. The request
// stays in the wallet.
int sl_create_root_certificate(sl_context *ctx, sl_wallet *wallet, long long not_after)
{
    if (ctx == nullptr || wallet == nullptr) return SL_ERR_BAD_ARGUMENT;
    if (wallet->request == nullptr || wallet->key == nullptr) return SL_ERR_NO_ITEM;
    X509 *cert = make_certificate(wallet->request, X509_REQ_get_subject_name(wallet->request),
                                  nullptr, wallet->key, not_after);
    if (cert == nullptr) return SL_ERR_CERTIFICATE;
    // Done before the wallet's certificate is replaced, so a failure leaves the old one in place.
    // Afterwards the new root has two references, one in the trust list and one in wallet->cert.
    // An earlier root remains trusted.
    int rc = add_trust_point(wallet, cert);
    if (rc != 0) {
        X509_free(cert);
        return rc;
    }
    X509_free(wallet->cert);
    wallet->cert = cert;
    return 0;
}

// Issues a certificate for a request held as text and returns it as PEM, leaving the issuer wallet
// unchanged. A null subject keeps the request's own name, any other replaces it.
int sl_sign_request(sl_context *ctx, const sl_wallet *issuer, const char *request, int length,
                    const char *subject, long long not_after, char *out, int size, int *out_length)
{
    if (ctx == nullptr || issuer == nullptr || out == nullptr || size <= 0 || out_length == nullptr)
        return SL_ERR_BAD_ARGUMENT;
    if (issuer->key == nullptr || issuer->cert == nullptr) return SL_ERR_NO_ITEM;
    X509_REQ *req = read_request(request, length);
    if (req == nullptr) return SL_ERR_REQUEST;
    X509_NAME *name = subject != nullptr ? parse_name(subject) : nullptr;
    // A given but malformed subject is an error; falling back to the request's name would issue a
    // certificate under a name the caller did not choose.
    if (subject != nullptr && name == nullptr) {
        X509_REQ_free(req);
        return SL_ERR_BAD_ARGUMENT;
    }
    X509 *cert = make_certificate(req, name != nullptr ? name : X509_REQ_get_subject_name(req),
                                  issuer->cert, issuer->key, not_after);
    // The certificate holds its own copies of the name and key, so both sources can go before it
    // is written out.
    X509_NAME_free(name);
    X509_REQ_free(req);
    if (cert == nullptr) return SL_ERR_CERTIFICATE;
    int rc = pem_text(cert, PEM_write_bio_X509, out, size, out_length);
    X509_free(cert);
    return rc;
}

int sl_get_request_dist_name(const char *request, int length, char *buf, int size)
{
    if (buf == nullptr || size <= 0) return SL_ERR_BAD_ARGUMENT;
    X509_REQ *req = read_request(request, length);
    if (req == nullptr) return SL_ERR_REQUEST;
    bool ok = name_text(X509_REQ_get_subject_name(req), buf, static_cast<size_t>(size));
    X509_REQ_free(req);
    return ok ? 0 : SL_ERR_BUFFER_TOO_SMALL;
}

// The match is exact and case-sensitive, and item is not written for an unknown name.
int sl_map_string_to_type(const char *name, int *item)
{
    if (name == nullptr || item == nullptr) return SL_ERR_BAD_ARGUMENT;
    if (std::strcmp(name, "NZDST_CLEAR_PTP") == 0)
        *item = SL_ITEM_TRUST_POINT;
    else if (std::strcmp(name, "NZDST_CERTIFICATE") == 0)
        *item = SL_ITEM_CERTIFICATE;
    else
        return SL_ERR_BAD_ARGUMENT;
    return 0;
}

int sl_import_certificate(sl_context *ctx, sl_wallet *wallet, int item, const char *text,
                          int length)
{
    if (ctx == nullptr || wallet == nullptr ||
        (item != SL_ITEM_CERTIFICATE && item != SL_ITEM_TRUST_POINT))
        return SL_ERR_BAD_ARGUMENT;
    X509 *cert = kd::sl::read_certificate(text, length);
    if (cert == nullptr) return SL_ERR_CERTIFICATE;
    int rc = 0;
    // add_trust_point keeps its own reference, so the one from parsing is released whatever it
    // returned.
    if (item == SL_ITEM_TRUST_POINT) {
        rc = add_trust_point(wallet, cert);
        X509_free(cert);
        return rc;
    }
    // The wallet's certificate must match its private key, so the key has to exist before the
    // import. On a mismatch the current certificate stays.
    if (wallet->key == nullptr || X509_check_private_key(cert, wallet->key) != 1) {
        ERR_clear_error();
        X509_free(cert);
        return SL_ERR_KEY_MISMATCH;
    }
    X509_free(wallet->cert);
    wallet->cert = cert;
    return 0;
}

// Writes the request or the certificate as PEM to a fixed file name in the directory location.
// Trust points can't be stored this way.
int sl_store_identity(sl_context *ctx, const sl_wallet *wallet, int item, const char *location,
                      int length)
{
    if (ctx == nullptr || wallet == nullptr || location == nullptr || length <= 0)
        return SL_ERR_BAD_ARGUMENT;
    // Built from the explicit length, so location needs no terminator.
    std::string path(location, static_cast<size_t>(length));
    // Room for 16383 characters of PEM plus the terminator; a longer item is reported as
    // SL_ERR_WALLET_STORE.
    std::string text(16384, '\0');
    int n = 0, rc;
    if (item == SL_ITEM_REQUEST) {
        if (wallet->request == nullptr) return SL_ERR_NO_ITEM;
        rc = pem_text(wallet->request, PEM_write_bio_X509_REQ, text.data(),
                      static_cast<int>(text.size()), &n);
        path += "/" SL_REQUEST_FILE;
    } else if (item == SL_ITEM_CERTIFICATE) {
        rc = sl_get_item_text(wallet, item, 0, text.data(), static_cast<int>(text.size()), &n);
        path += "/" SL_CERTIFICATE_FILE;
    } else {
        return SL_ERR_BAD_ARGUMENT;
    }
    if (rc != 0) return rc == SL_ERR_NO_ITEM ? rc : SL_ERR_WALLET_STORE;
    // n leaves out the terminator, so the file holds just the PEM text. Mode 0600 limits access to
    // the owner.
    return kd::sl::write_file_whole(path, text.data(), static_cast<size_t>(n), 0600)
               ? 0
               : SL_ERR_WALLET_STORE;
}

int sl_get_item_text(const sl_wallet *wallet, int item, int index, char *buf, int size,
                     int *out_length)
{
    if (wallet == nullptr || buf == nullptr || size <= 0 || out_length == nullptr)
        return SL_ERR_BAD_ARGUMENT;
    if (item == SL_ITEM_REQUEST) {
        if (wallet->request == nullptr || index != 0) return SL_ERR_NO_ITEM;
        return pem_text(wallet->request, PEM_write_bio_X509_REQ, buf, size, out_length);
    }
    X509 *cert = item_certificate(wallet, item, index);
    if (cert == nullptr) return SL_ERR_NO_ITEM;
    return pem_text(cert, PEM_write_bio_X509, buf, size, out_length);
}

int sl_get_item_info(const sl_wallet *wallet, int item, int index, sl_item_info *info)
{
    if (wallet == nullptr || info == nullptr) return SL_ERR_BAD_ARGUMENT;
    *info = sl_item_info{};
    // The structure was cleared first, so fields that don't apply, such as a request's issuer and
    // dates, stay empty or zero. A name too long for its field is also left empty and the call
    // still succeeds.
    const X509_NAME *name = nullptr;
    EVP_PKEY *key = nullptr;
    X509 *cert = nullptr;
    if (item == SL_ITEM_REQUEST) {
        if (wallet->request == nullptr || index != 0) return SL_ERR_NO_ITEM;
        name = X509_REQ_get_subject_name(wallet->request);
        key = X509_REQ_get0_pubkey(wallet->request);
    } else {
        cert = item_certificate(wallet, item, index);
        if (cert == nullptr) return SL_ERR_NO_ITEM;
        name = X509_get_subject_name(cert);
        key = X509_get0_pubkey(cert);
        name_text(X509_get_issuer_name(cert), info->issuer, sizeof info->issuer);
        usage_text(cert, info->key_usage, sizeof info->key_usage);
        info->not_before = time_of(X509_get0_notBefore(cert));
        info->not_after = time_of(X509_get0_notAfter(cert));
    }
    name_text(name, info->dist_name, sizeof info->dist_name);
    info->key_bits = key != nullptr ? EVP_PKEY_get_bits(key) : 0;
    ERR_clear_error();
    return 0;
}

int sl_verify_certificate(const char *ca, int ca_length, const char *certificate, int length,
                          const char *crl_path)
{
    // Both parse results are tested together below, so either one being unreadable gives
    // SL_ERR_CERTIFICATE. From here on rc guards each step and all paths reach the common cleanup,
    // whose free functions accept null.
    X509 *root = kd::sl::read_certificate(ca, ca_length);
    X509 *cert = kd::sl::read_certificate(certificate, length);
    X509_STORE *store = X509_STORE_new();
    X509_STORE_CTX *vc = X509_STORE_CTX_new();
    int rc = 0;
    if (root == nullptr || cert == nullptr) rc = SL_ERR_CERTIFICATE;
    if (rc == 0 && (store == nullptr || vc == nullptr || X509_STORE_add_cert(store, root) != 1))
        rc = SL_ERR_NO_MEMORY;
    // Without a path, revocation is not checked. With one, an unreadable list is an error, not a
    // skipped check. The flag covers the certificate itself, not the rest of its chain. The store
    // takes its own reference, so crl is freed here.
    if (rc == 0 && crl_path != nullptr) {
        X509_CRL *crl = kd::sl::read_crl_file(crl_path);
        if (crl == nullptr || X509_STORE_add_crl(store, crl) != 1)
            rc = SL_ERR_CRL;
        else
            X509_STORE_set_flags(store, X509_V_FLAG_CRL_CHECK);
        X509_CRL_free(crl);
    }
    // No intermediates are passed, so a certificate that reaches ca only through another CA is not
    // verified. X509_verify_cert can also return a negative value, hence the test against 1.
    if (rc == 0 &&
        (X509_STORE_CTX_init(vc, store, cert, nullptr) != 1 || X509_verify_cert(vc) != 1))
        rc = SL_ERR_NOT_VERIFIED;
    // The context refers to the store and the certificate, so it is freed before them.
    X509_STORE_CTX_free(vc);
    X509_STORE_free(store);
    X509_free(cert);
    X509_free(root);
    ERR_clear_error();
    return rc;
}

// Returns 1 or 0 as an answer, not an error code: 0 also covers a wallet without a key and text
// that doesn't parse.
int sl_certificate_has_key(const sl_wallet *wallet, const char *certificate, int length)
{
    if (wallet == nullptr || wallet->key == nullptr) return 0;
    X509 *cert = kd::sl::read_certificate(certificate, length);
    int ok = cert != nullptr && X509_check_private_key(cert, wallet->key) == 1;
    X509_free(cert);
    ERR_clear_error();
    return ok;
}

// Formats seconds since 1970 in UTC: 86400 gives "1970-01-02 00:00:00". That is 19 characters plus
// the terminator, hence the minimum size of 20.
int sl_time_to_text(long long t, char *buf, int size)
{
    if (buf == nullptr || size < 20) return SL_ERR_BAD_ARGUMENT;
    time_t tt = static_cast<time_t>(t);
    struct tm tm {
    };
    if (gmtime_r(&tt, &tm) == nullptr) return SL_ERR_BAD_ARGUMENT;
    std::strftime(buf, static_cast<size_t>(size), "%Y-%m-%d %H:%M:%S", &tm);
    return 0;
}
