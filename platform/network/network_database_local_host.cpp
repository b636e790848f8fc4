// Service ports, socket-address ports, this machine's name and address, the
// local-reference test and host:path references.
#include "platform/network/network_database.h"
#include "platform/network/internal/network_database_state.h"
#include "platform/network/internal/network_database_hosts.h"
#include "platform/errors/errors.h"
#include "platform/memory/memory.h"
#include "platform/internal/error_return.h"

#include <netinet/in.h>
#include <strings.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>

namespace
{

constexpr const char *kHostNameTag = "FSPnd/my_hostname";
constexpr size_t kHostNameMax = 127;

using kd::fail;

bool v4_layout_sockaddr(const sockaddr *sa)
{
    return sa->sa_family == AF_INET || sa->sa_family == ND_FAMILY_INET_OTHER;
}

int is_local_address(const ndaddr *a, int *err)
{
    if (nd__is_any(a) || nd__is_loopback(a)) return 1;
    nd_iface_list *list = nullptr;
    if (!nd__get_iface_list(a->family, &list, 0, err)) return 0;
    int local = 0;
    for (int i = 0; i < list->count && !local; ++i)
        local = nd__addr_eq(&list->entries[i].address, a, nullptr, ND_EQ_ADDRESS);
    nd__free_iface_list(&list);
    return local;
}

} // namespace

void nd_free_local_host(nd_state *st)
{
    if (st->own_host_name != nullptr) mm__free(kHostNameTag, st->own_host_name);
    st->own_host_name = nullptr;
    st->own_host = nullptr;
    st->resolved_own_address = 0;
}

int nd__get_service_port(const char *service, int protocol, int *port, int *err)
{
    *err = 0;
    *port = 0;
    addrinfo hints{};
    hints.ai_protocol = protocol;
    addrinfo *answer = nullptr;
    if (service == nullptr || getaddrinfo(nullptr, service, &hints, &answer) != 0 ||
        answer == nullptr)
        return fail(err, ND_ERR_NO_PORT);
    ndaddr a;
    int ignored;
    int ok = nd__sockaddr_to_ndaddr(answer->ai_addr, &a, &ignored) &&
             nd__get_port_number(&a, port, &ignored);
    freeaddrinfo(answer);
    return ok ? 1 : fail(err, ND_ERR_NO_PORT);
}

int nd__get_socket_port(const struct sockaddr *sa, int *port, int *err)
{
    *err = 0;
    *port = 0;
    if (v4_layout_sockaddr(sa)) {
        sockaddr_in in;
        std::memcpy(&in, sa, sizeof in);
        *port = ntohs(in.sin_port);
        return 1;
    }
    if (sa->sa_family == AF_INET6) {
        sockaddr_in6 in6;
        std::memcpy(&in6, sa, sizeof in6);
        *port = ntohs(in6.sin6_port);
        return 1;
    }
    return fail(err, ND_ERR_UNKNOWN_FAMILY);
}

int nd__set_socket_port(struct sockaddr *sa, int port, int *err)
{
    *err = 0;
    if (!v4_layout_sockaddr(sa) && sa->sa_family != AF_INET6)
        return fail(err, ND_ERR_UNKNOWN_FAMILY);
    if (port < 0 || port > 65535) return fail(err, ND_ERR_BAD_PORT);
    uint16_t net = htons(uint16_t(port));
    if (sa->sa_family == AF_INET6)
        std::memcpy(reinterpret_cast<char *>(sa) + offsetof(sockaddr_in6, sin6_port), &net, 2);
    else
        std::memcpy(reinterpret_cast<char *>(sa) + offsetof(sockaddr_in, sin_port), &net, 2);
    return 1;
}

int nd__my_host_name(const char **name, int *err)
{
    *err = 0;
    nd_state *st = nd_current_state();
    if (st == nullptr) return fail(err, ND_ERR_NO_HOSTNAME);
    if (st->own_host_name == nullptr) {
        char buf[kHostNameMax + 1] = {};
        if (gethostname(buf, kHostNameMax) != 0) return fail(err, ER_SYSTEM_BASE + errno);
        if (buf[0] == '\0') return fail(err, ND_ERR_NO_HOSTNAME);
        size_t len = std::strlen(buf);
        auto *copy = static_cast<char *>(mm__malloc(kHostNameTag, int(len + 1)));
        if (copy == nullptr) return fail(err, ND_ERR_NO_MEMORY);
        std::memcpy(copy, buf, len + 1);
        st->own_host_name = copy;
    }
    if (name != nullptr) *name = st->own_host_name;
    return 1;
}

// The own host entry is kept as it was resolved: the family asks for the
// first address of that family when the entry has one, else the first.
int nd__my_host_address(int family, ndaddr *out, int *err)
{
    *err = 0;
    nd_state *st = nd_current_state();
    if (st == nullptr) return fail(err, ND_ERR_NO_HOSTNAME);
    if (!st->resolved_own_address) {
        const char *name = nullptr;
        nd_hostent *e = nullptr;
        if (!nd__my_host_name(&name, err) || !nd__resolve_host(name, &e, err)) return 0;
        st->own_host = e;
        st->resolved_own_address = 1;
    }
    ndaddr **addrs = st->own_host->addresses;
    if (out == nullptr || addrs == nullptr || addrs[0] == nullptr) return 1;
    *out = *addrs[0];
    for (ndaddr **p = addrs; *p != nullptr; ++p) {
        if ((*p)->family == family) {
            *out = **p;
            break;
        }
    }
    return 1;
}

int nd__is_local_ref(int kind, const void *ref, int *err)
{
    *err = 0;
    if (ref == nullptr) return 1;
    if (kind == ND_REF_ADDRESS) return is_local_address(static_cast<const ndaddr *>(ref), err);
    if (kind != ND_REF_NAME) return fail(err, ND_ERR_BAD_REFERENCE);

    const char *name = static_cast<const char *>(ref);
    nd_state *st = nd_current_state();
    if (*name == '\0' ||
        (st != nullptr && st->own_host_name != nullptr && strcasecmp(name, st->own_host_name) == 0))
        return 1;
    nd_hostent *e = nullptr;
    if (!nd__resolve_host(name, &e, err)) return 0;
    for (ndaddr **p = e->addresses; p != nullptr && *p != nullptr; ++p) {
        int local = is_local_address(*p, err);
        if (*err != 0) return 0;
        if (local) return 1;
    }
    return 0;
}

int nd__disect_mpath(const char *text, int default_kind, char *host, char *path, int *kind)
{
    host[0] = '\0';
    path[0] = '\0';
    *kind = default_kind;
    size_t sep = std::strcspn(text, ":/");
    bool colon = text[sep] == ':';
    if (text[sep] == ':')
        *kind = ND_MPATH_HOST;
    else if (text[sep] == '/')
        *kind = ND_MPATH_PATH;
    if (*kind == ND_MPATH_NONE) return 0;
    if (*kind == ND_MPATH_PATH) {
        std::strcpy(path, text);
        return 1;
    }
    std::memcpy(host, text, sep);
    host[sep] = '\0';
    if (colon && text[sep + 1] != '\0') {
        std::strcpy(path, text + sep + 1);
        *kind = ND_MPATH_HOST_AND_PATH;
    }
    return 1;
}
