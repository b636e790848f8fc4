// Records behind the opaque handles of seclib.h; shared by the library's own
// files only.
#ifndef KD_COMPAT_SECLIB_INTERNAL_H
#define KD_COMPAT_SECLIB_INTERNAL_H

#ifndef SECLIB_BUILDING
#error "private header of the security library: include compat/seclib/seclib.h instead"
#endif

#include <string>
#include <vector>

#include <openssl/ssl.h>
#include <openssl/x509.h>

struct sl_context {
    int initialised = 1;
};

struct sl_wallet {
    X509 *cert = nullptr;
    EVP_PKEY *key = nullptr;
    STACK_OF(X509) *trusted = nullptr; // the certificates the wallet trusts
    X509_REQ *request = nullptr;       // the pending certificate request
    struct Secret {
        std::string alias;
        std::vector<unsigned char> value;
    };
    std::vector<Secret> secrets; // the secret store, in the order of first storing
};

namespace kd::sl
{

// Releases a wallet, wiping its secrets; a null is accepted.
void free_wallet(sl_wallet *w);
// Reads the wallet file SL_WALLET_FILE (a password given) or
// SL_WALLET_AUTO_LOGIN of the directory into a new wallet.
// Returns 0, SL_ERR_WALLET_OPEN or SL_ERR_NO_MEMORY.
int load_wallet(const std::string &directory, const char *password, sl_wallet **wallet);
// Writes n bytes as the file path: a new file beside it (mode), flushed and
// renamed over the old one. Returns false on any failure, leaving the old
// file.
bool write_file_whole(const std::string &path, const void *data, size_t n, unsigned mode);
// The certificate in a PEM text, or null.
X509 *read_certificate(const char *text, int length);
// The revocation list of a PEM file, or null.
X509_CRL *read_crl_file(const char *path);

} // namespace kd::sl

struct sl_config {
    SSL_CTX *ctx = nullptr;
    int role = 0;
    int auth = 0;
};

struct sl_session {
    SSL *ssl = nullptr;
    int want_write = 0;
    int socket_error = 0;
    int suite = 0;
    bool done = false;
    // Socket I/O never waits, whatever the socket's own mode (sl_set_no_wait).
    bool no_wait = false;
    // Within one sl_read, after its first bytes: reads of what is already
    // there only.
    bool gathering = false;
};

#endif
