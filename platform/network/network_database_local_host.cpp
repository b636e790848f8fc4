// Service ports, socket-address ports, this machine's name and address, the
// local-reference test, host-name comparison and host:path references.
#include "platform/network/network_database.h"
#include "platform/network/internal/network_database_state.h"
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

// Both families keep the port at the offset used by sockaddr_in, so the port functions can treat
// them alike.
bool v4_layout_sockaddr(const sockaddr *sa)
{
    return sa->sa_family == AF_INET || sa->sa_family == ND_FAMILY_INET_OTHER;
}

// Returns 0 both for a remote address and for a failed interface listing; *err tells them apart,
// so callers must look at it.
int is_local_address(const ndaddr *a, int *err)
{
    // Wildcard and loopback addresses are answered first, without the cost of listing the
    // interfaces.
    if (nd__is_any(a) || nd__is_loopback(a)) return 1;
    nd_iface_list *list = nullptr;
    if (!nd__get_iface_list(a->family, &list, 0, err)) return 0;
    int local = 0;
    for (int i = 0; i < list->count && !local; ++i)
        local = nd__addr_eq(&list->entries[i].address, a, nullptr, ND_EQ_ADDRESS);
    nd__free_iface_list(&list);
    return local;
}

kd::nd::LocalHost *local_host()
{
    kd::nd::State *st = kd::nd::Module::state();
    return st != nullptr ? &st->local : nullptr;
}

// Fills s.name once; later calls return the stored text and leave *err alone. A failure leaves the
// name null, so the next call tries again.
int read_name(kd::nd::LocalHost &s, int *err)
{
    if (s.name != nullptr) return 1;
    // The buffer is zeroed and one byte longer than the length given to gethostname, so a name cut
    // at 127 characters still ends in a terminator.
    char buf[kHostNameMax + 1] = {};
    if (gethostname(buf, kHostNameMax) != 0) return fail(err, ER_SYSTEM_BASE + errno);
    if (buf[0] == '\0') return fail(err, ND_ERR_NO_HOSTNAME);
    size_t len = std::strlen(buf);
    auto *copy = static_cast<char *>(mm__malloc(kHostNameTag, int(len + 1)));
    if (copy == nullptr) return fail(err, ND_ERR_NO_MEMORY);
    std::memcpy(copy, buf, len + 1);
    s.name = copy;
    return 1;
}

} // namespace

void kd::nd::LocalHost::release()
{
    if (name != nullptr) mm__free(kHostNameTag, name);
    name = nullptr;
    // The entry belongs to the host cache, so it is forgotten here and not freed; the name is this
    // object's own allocation.
    entry = nullptr;
}

void kd::nd::read_own_name(LocalHost &s)
{
    // A failure is dropped on purpose: nd__my_host_name reads the name again when it is still null
    // and reports the error then.
    int ignored = 0;
    read_name(s, &ignored);
}

int nd__get_service_port(const char *service, int protocol, int *port, int *err)
{
    *err = 0;
    *port = 0;
    addrinfo hints{};
    hints.ai_protocol = protocol;
    addrinfo *answer = nullptr;
    // With no node given, getaddrinfo looks up just the service. A null service is caught first
    // because it must not be passed together with a null node.
    if (service == nullptr || getaddrinfo(nullptr, service, &hints, &answer) != 0 ||
        answer == nullptr)
        return fail(err, ND_ERR_NO_PORT);
    ndaddr a;
    int ignored;
    // Errors of both steps go to a scratch variable, so the caller sees ND_ERR_NO_PORT for each
    // kind of failure.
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
        // Copying into a local structure avoids reading through a pointer of another type or
        // alignment. The caller's buffer must hold the whole structure of its family.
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

// Family and range are checked before the write, so a refused call leaves the socket address
// unchanged.
int nd__set_socket_port(struct sockaddr *sa, int port, int *err)
{
    *err = 0;
    if (!v4_layout_sockaddr(sa) && sa->sa_family != AF_INET6)
        return fail(err, ND_ERR_UNKNOWN_FAMILY);
    // The check must come before the narrowing to 16 bits, where 65536 would turn into port 0.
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
    kd::nd::LocalHost *s = local_host();
    if (s == nullptr) return fail(err, ND_ERR_NO_HOSTNAME);
    if (!read_name(*s, err)) return 0;
    // The caller gets a pointer to the shared text, which stays valid until LocalHost::release
    // frees it.
    if (name != nullptr) *name = s->name;
    return 1;
}

// The own host entry is kept as it was resolved, until the host cache frees
// an entry: the family asks for the first address of that family when the
// entry has one, else the first.
int nd__my_host_address(int family, ndaddr *out, int *err)
{
    *err = 0;
    kd::nd::LocalHost *s = local_host();
    if (s == nullptr) return fail(err, ND_ERR_NO_HOSTNAME);
    // The entry pointer may dangle once the cache has freed anything, so a changed free count
    // forces a new resolve.
    if (s->entry == nullptr || s->frees_seen != kd::nd::host_cache_frees()) {
        // Cleared before resolving, so a failure below cannot leave the old pointer behind.
        s->entry = nullptr;
        const char *name = nullptr;
        nd_hostent *e = nullptr;
        if (!nd__my_host_name(&name, err) || !nd__resolve_host(name, &e, err)) return 0;
        s->entry = e;
        // Read after resolving, so frees made during that call do not cause another resolve next
        // time.
        s->frees_seen = kd::nd::host_cache_frees();
    }
    ndaddr **addrs = s->entry->addresses;
    // Still a success when there is nothing to copy: *out then keeps its old contents.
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
    // The stored name is compared if it is already there; this path does not read it from the
    // system.
    const kd::nd::LocalHost *s = local_host();
    if (*name == '\0' || (s != nullptr && s->name != nullptr && strcasecmp(name, s->name) == 0))
        return 1;
    nd_hostent *e = nullptr;
    if (!nd__resolve_host(name, &e, err)) return 0;
    for (ndaddr **p = e->addresses; p != nullptr && *p != nullptr; ++p) {
        int local = is_local_address(*p, err);
        // A listing error also gives local == 0, so *err is checked before going on to the next
        // address.
        if (*err != 0) return 0;
        if (local) return 1;
    }
    return 0;
}

int nd__hostname_eq(const char *a, const char *b, int *err)
{
    *err = 0;
    const char *own = nullptr;
    if (a == nullptr || *a == '\0' || b == nullptr || *b == '\0') {
        if (!nd__my_host_name(&own, err)) return 0;
    }
    if (a == nullptr || *a == '\0') a = own;
    if (b == nullptr || *b == '\0') b = own;
    // Equal texts are settled before any lookup, so they match even if the name cannot be
    // resolved.
    if (strcasecmp(a, b) == 0) return 1;
    nd_hostent *ea = nullptr, *eb = nullptr;
    if (!nd__resolve_host(a, &ea, err) || !nd__resolve_host(b, &eb, err)) return 0;
    // The cache keeps one entry per host, so two names of one host give the same pointer.
    return ea == eb ? 1 : 0;
}

// The copies are unbounded: host and path must each have room for the whole text and its
// terminator.
int nd__disect_mpath(const char *text, int default_kind, char *host, char *path, int *kind)
{
    host[0] = '\0';
    path[0] = '\0';
    *kind = default_kind;
    // The first separator decides: "alpha:/var/tmp" stops at 5 on the colon, while "/var/a:b"
    // stops at 0 and is all path. Without one, sep is the text length and default_kind stands.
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
    // "alpha:" has nothing after the colon, so it stays ND_MPATH_HOST with an empty path.
    if (colon && text[sep + 1] != '\0') {
        std::strcpy(path, text + sep + 1);
        *kind = ND_MPATH_HOST_AND_PATH;
    }
    return 1;
}
