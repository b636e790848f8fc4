// Records behind the opaque handles of seclib.h; shared by the library's own
// files only.
#ifndef KD_COMPAT_SECLIB_INTERNAL_H
#define KD_COMPAT_SECLIB_INTERNAL_H

#ifndef SECLIB_BUILDING
#error "private header of the security library: include compat/seclib/seclib.h instead"
#endif

#include <openssl/ssl.h>
#include <openssl/x509.h>

struct sl_context {
    int initialised = 1;
};

struct sl_wallet {
    X509 *cert = nullptr;
    EVP_PKEY *key = nullptr;
    STACK_OF(X509) *trusted = nullptr; // the certificates the wallet trusts
};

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
};

#endif
