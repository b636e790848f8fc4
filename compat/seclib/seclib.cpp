// Library handles, wallets and session settings.
#include "compat/seclib/seclib.h"
#include "compat/seclib/internal/seclib_internal.h"

#include <cstring>
#include <memory>
#include <new>
#include <string>

#include <openssl/err.h>
#include <openssl/pkcs12.h>
#include <openssl/pem.h>

namespace
{

// Anonymous key exchange exists only up to TLS 1.2 and needs security level 0,
// which is therefore set on the anonymous settings alone.
const char kAnonymousSuites[] = "ADH-AES256-GCM-SHA384:ADH-AES128-GCM-SHA256:"
                                "ADH-AES256-SHA256:ADH-AES128-SHA256:@SECLEVEL=0";

// Puts the wallet's certificate, key and trusted certificates into ctx. OpenSSL takes its own
// references, so free_wallet still has the wallet's own to release. The key is checked against the
// certificate here, so a mismatch fails the configuration rather than a later handshake.
int set_up_wallet_auth(SSL_CTX *ctx, const sl_wallet *w)
{
    if (SSL_CTX_use_certificate(ctx, w->cert) != 1) return SL_ERR_INIT;
    if (SSL_CTX_use_PrivateKey(ctx, w->key) != 1) return SL_ERR_INIT;
    if (SSL_CTX_check_private_key(ctx) != 1) return SL_ERR_INIT;
    X509_STORE *store = SSL_CTX_get_cert_store(ctx);
    for (int i = 0; w->trusted != nullptr && i < sk_X509_num(w->trusted); ++i)
        X509_STORE_add_cert(store, sk_X509_value(w->trusted, i));
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
    return 0;
}

} // namespace

void kd::sl::free_wallet(sl_wallet *w)
{
    if (w == nullptr) return;
    // The OpenSSL release functions accept null, so a wallet filled only in part can be passed.
    X509_free(w->cert);
    EVP_PKEY_free(w->key);
    sk_X509_pop_free(w->trusted, X509_free);
    X509_REQ_free(w->request);
    // Wiped before the delete, which would give the memory back with the secret bytes still in it.
    for (auto &secret : w->secrets)
        OPENSSL_cleanse(secret.value.data(), secret.value.size());
    delete w;
}

int sl_initialize(sl_context **ctx)
{
    if (ctx == nullptr) return SL_ERR_BAD_ARGUMENT;
    *ctx = nullptr;
    if (OPENSSL_init_ssl(0, nullptr) != 1) return SL_ERR_INIT;
    *ctx = new (std::nothrow) sl_context;
    // The nothrow allocation turns a lack of memory into a null handle and an error number, so no
    // exception crosses the C interface.
    return *ctx == nullptr ? SL_ERR_NO_MEMORY : 0;
}

void sl_deinitialize(sl_context **ctx)
{
    if (ctx == nullptr) return;
    delete *ctx;
    *ctx = nullptr;
}

int sl_session_open_wallet(sl_context *ctx, const char *location, int length, const char *password,
                           sl_wallet **wallet)
{
    if (ctx == nullptr || location == nullptr || length <= 0 || wallet == nullptr)
        return SL_ERR_BAD_ARGUMENT;
    *wallet = nullptr;
    sl_wallet *w = nullptr;
    int rc = kd::sl::load_wallet(std::string(location, static_cast<size_t>(length)), password, &w);
    if (rc != 0) return rc;
    // A session needs both certificate and key, so a wallet lacking either is released again and
    // *wallet stays null.
    if (w->cert == nullptr || w->key == nullptr) {
        kd::sl::free_wallet(w);
        return SL_ERR_NO_PERSONA;
    }
    *wallet = w;
    return 0;
}

int sl_close_wallet(sl_context *ctx, sl_wallet **wallet)
{
    if (ctx == nullptr || wallet == nullptr || *wallet == nullptr) return SL_ERR_BAD_ARGUMENT;
    kd::sl::free_wallet(*wallet);
    *wallet = nullptr;
    return 0;
}

int sl_wallet_dist_name(const sl_wallet *wallet, char *buf, int size)
{
    if (wallet == nullptr || buf == nullptr || size <= 0) return SL_ERR_BAD_ARGUMENT;
    if (wallet->cert == nullptr) return SL_ERR_NO_PERSONA;
    char *name = X509_NAME_oneline(X509_get_subject_name(wallet->cert), nullptr, 0);
    if (name == nullptr) return SL_ERR_NO_MEMORY;
    // The strict comparison keeps room for the NUL: a name of 20 characters needs a size of 21.
    // When the name does not fit, buf is left untouched.
    int rc = static_cast<int>(strlen(name)) < size ? 0 : SL_ERR_BUFFER_TOO_SMALL;
    if (rc == 0) strcpy(buf, name);
    OPENSSL_free(name);
    return rc;
}

int sl_configure(sl_context *ctx, int role, int auth, sl_wallet *wallet, sl_config **config)
{
    if (ctx == nullptr || config == nullptr) return SL_ERR_BAD_ARGUMENT;
    *config = nullptr;
    if ((role != SL_ROLE_SERVER && role != SL_ROLE_CLIENT) ||
        (auth != SL_AUTH_ANONYMOUS && auth != SL_AUTH_WALLET) ||
        (auth == SL_AUTH_WALLET && wallet == nullptr))
        return SL_ERR_BAD_ARGUMENT;
    SSL_CTX *c = SSL_CTX_new(role == SL_ROLE_SERVER ? TLS_server_method() : TLS_client_method());
    if (c == nullptr) return SL_ERR_INIT;
    int rc = 0;
    SSL_CTX_set_min_proto_version(c, TLS1_2_VERSION);
    // Lets a write that must be repeated pass its bytes from another address; OpenSSL otherwise
    // demands the same buffer pointer.
    SSL_CTX_set_mode(c, SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    // No read-ahead: bytes the peer sent after the handshake must stay in the
    // socket, where the event loop sees them.
    SSL_CTX_set_session_cache_mode(c, SSL_SESS_CACHE_OFF);
    // A TLS 1.3 server would otherwise send session tickets after the handshake, making the
    // client's socket readable without application data.
    SSL_CTX_set_num_tickets(c, 0);
    if (auth == SL_AUTH_ANONYMOUS) {
        SSL_CTX_set_max_proto_version(c, TLS1_2_VERSION);
        if (SSL_CTX_set_cipher_list(c, kAnonymousSuites) != 1) rc = SL_ERR_INIT;
        // The server supplies the Diffie-Hellman parameters, so only that role needs them chosen.
        if (rc == 0 && role == SL_ROLE_SERVER && SSL_CTX_set_dh_auto(c, 1) != 1) rc = SL_ERR_INIT;
    } else {
        rc = set_up_wallet_auth(c, wallet);
    }
    // OpenSSL's error queue belongs to the thread; an entry left here could make SSL_get_error
    // misjudge a later call on another session.
    ERR_clear_error();
    if (rc != 0) {
        SSL_CTX_free(c);
        return rc;
    }
    auto *cfg = new (std::nothrow) sl_config;
    if (cfg == nullptr) {
        SSL_CTX_free(c);
        return SL_ERR_NO_MEMORY;
    }
    cfg->ctx = c;
    cfg->role = role;
    cfg->auth = auth;
    *config = cfg;
    return 0;
}

int sl_set_crl_file(sl_config *config, const char *path)
{
    if (config == nullptr || path == nullptr) return SL_ERR_BAD_ARGUMENT;
    BIO *in = BIO_new_file(path, "rbe");
    if (in == nullptr) {
        ERR_clear_error();
        return SL_ERR_CRL_FILE;
    }
    X509_CRL *crl = PEM_read_bio_X509_CRL(in, nullptr, nullptr, nullptr);
    // The file is tried as PEM first. That attempt has read from the BIO, so it is rewound before
    // the same bytes are tried as DER.
    if (crl == nullptr) {
        (void)BIO_reset(in);
        crl = d2i_X509_CRL_bio(in, nullptr);
    }
    BIO_free(in);
    ERR_clear_error();
    if (crl == nullptr) return SL_ERR_CRL_FILE;
    X509_STORE *store = SSL_CTX_get_cert_store(config->ctx);
    int ok = X509_STORE_add_crl(store, crl);
    X509_CRL_free(crl);
    ERR_clear_error();
    if (ok != 1) return SL_ERR_CRL_FILE;
    // Turned on only after the list is in the store, so a list that fails to load leaves the
    // checking as it was. The second flag extends the check from the peer's certificate to its
    // whole chain, so verification also fails when the list of an issuer in the chain is absent.
    X509_STORE_set_flags(store, X509_V_FLAG_CRL_CHECK | X509_V_FLAG_CRL_CHECK_ALL);
    return 0;
}

void sl_destroy_config(sl_config **config)
{
    if (config == nullptr || *config == nullptr) return;
    // An SSL object holds its own reference to its SSL_CTX, so this drops only the one the config
    // owns.
    SSL_CTX_free((*config)->ctx);
    delete *config;
    *config = nullptr;
}
