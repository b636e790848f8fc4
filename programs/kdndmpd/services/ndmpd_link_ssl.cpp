// The TLS handshake of a data connection, for the data service and the
// mover alike.
#include "platform/errors/errors.h"
#include "platform/logs/terminal_output.h"
#include "platform/ssl/ssl_layer.h"
#include "programs/kdndmpd/services/internal/ndmpd_link_ssl_internal.h"

namespace kd::ndmpd
{

// Returns 0 on success. Each failure has a kSsl code of its own, so a caller can tell missing peer
// credentials from other handshake errors.
uint32_t link_ssl_handshake(void *ssl, bool server, const char *who)
{
    auto *cxt = static_cast<zn_cxt *>(ssl);
    if (cxt == nullptr) {
        tio__printf(9, "%s:    zn_cxt not initialized\n", who);
        return kSslNoContext;
    }
    int err = 0;
    // Both ends pass the wallet and non-blocking flags; the server flag alone says which side of
    // the handshake this end takes.
    const int flags = ZN_HS_WALLET | ZN_HS_NONBLOCKING | (server ? ZN_HS_SERVER : 0);
    if (!zn__ssl_handshake(cxt, flags, &err)) {
        char text[256];
        tio__printf(7, "%s:    failure to negotiate SSL connection - %s\n", who,
                    er__text(err, text, static_cast<int>(sizeof text)));
        return err == ZN_ERR_PEER_CREDENTIALS ? kSslNoCredentials : kSslHandshakeFailed;
    }
    tio__printf(3, "%s:    SSL handshake completed successfully\n", who);
    return 0;
}

} // namespace kd::ndmpd
