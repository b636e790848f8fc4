/* What the SSL session of a connection proves about its peer. */
#include "core/messaging/connection_manager.h"
#include "core/messaging/internal/connection_manager_internal.h"

#include <cstring>

#include "platform/ssl/ssl_layer.h"

namespace
{

// The host uuid of a certificate name's common name. The common name must
// be an attribute of its own (at the start, or after "/" or ","), never
// text inside another attribute's value, and hold exactly a uuid.
bool host_of_name(const char *name, uu_uuid *host)
{
    const char *cn = nullptr;
    for (const char *p = name; (p = std::strstr(p, "CN=")) != nullptr; ++p)
        if (p == name || p[-1] == '/' || p[-1] == ',') {
            cn = p + 3;
            break;
        }
    if (cn == nullptr) return false;
    size_t len = std::strcspn(cn, "/,+");
    if (len != UU_STRING_SIZE - 1) return false;
    char text[UU_STRING_SIZE] = {};
    std::memcpy(text, cn, len);
    int err = 0;
    return uu__from_string(host, text, &err) != 0;
}

} // namespace

int cvd__peer_cert_dist_name(const cvd_connection *c, char *buf, int size, int *err)
{
    *err = 0;
    if (c == nullptr || c->xcxt.ssl == nullptr || !zn__ssl_cxt_running(c->xcxt.ssl)) {
        *err = ZN_ERR_NOT_ACTIVE;
        return 0;
    }
    return zn__get_peer_dist_name(c->xcxt.ssl, buf, size, err);
}

int cvd__peer_cert_host(const cvd_connection *c, uu_uuid *host)
{
    *host = uu__nil;
    if (c == nullptr) return 0;
    if (c->cert_proven) {
        *host = c->cert_host;
        return 1;
    }
    char name[ZN_DIST_NAME_MIN * 4];
    int err = 0;
    if (!cvd__peer_cert_dist_name(c, name, sizeof name, &err) || !host_of_name(name, host)) {
        *host = uu__nil;
        return 0;
    }
    return 1;
}
