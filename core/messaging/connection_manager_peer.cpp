/* What the SSL session of a connection proves about its peer. */
#include "core/messaging/connection_manager.h"
#include "core/messaging/internal/connection_manager_internal.h"

#include "platform/ssl/ssl_layer.h"

int cvd__peer_cert_dist_name(const cvd_connection *c, char *buf, int size, int *err)
{
    *err = 0;
    if (c == nullptr || c->xcxt.ssl == nullptr || !zn__ssl_cxt_running(c->xcxt.ssl)) {
        *err = ZN_ERR_NOT_ACTIVE;
        return 0;
    }
    return zn__get_peer_dist_name(c->xcxt.ssl, buf, size, err);
}
