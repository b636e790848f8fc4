// SnapVault address lists and their wire form.
#include <cerrno>
#include <cstring>

#include "ndmp/client/internal/np_internal.h"
#include "platform/memory/memory.h"

namespace
{

// Keeps a growable list of address entries in one memory block and turns it into the array that
// goes on the wire. An add may move the list to a bigger block, so callers pass the address of
// their pointer and must drop any older copy of it. The wire array borrows its host names from the
// list, so the list has to outlive it. Each form has its own free call, and memory is freed under
// the tag it was allocated with.
const char kListTag[] = "NDMPnp/sv tcp address";
const char kHostTag[] = "NDMPnp/sym tcp addr";
const char kWireTag[] = "NDMPnp/sv tcp addr list";

// Header and entries share one zeroed allocation, so a single mm__free releases both and count
// starts at 0.
np_sv_tcp_addr *block(int capacity)
{
    size_t size = sizeof(np_sv_tcp_addr) + static_cast<size_t>(capacity) * sizeof(np_sv_tcp_entry);
    auto *l = static_cast<np_sv_tcp_addr *>(mm__malloc(kListTag, static_cast<int>(size)));
    if (l == nullptr) return nullptr;
    std::memset(l, 0, size);
    l->capacity = capacity;
    // This pointer refers into the same block, so a header must not be copied bytewise into
    // another one.
    l->entries = reinterpret_cast<np_sv_tcp_entry *>(l + 1);
    return l;
}

} // namespace

extern "C" {

// Capacity goes 4, 8, 12, so the fifth add is the first to move the list. The count rises only
// after the name is copied, and a failed add therefore leaves its half-filled slot outside the
// list.
FSP_API int np__add_sv_tcp_addr(const ndaddr *a, const char *host_name, np_sv_tcp_addr **list,
                                int *err)
{
    *err = 0;
    np_sv_tcp_addr *l = *list;
    if (l == nullptr || l->count == l->capacity) {
        np_sv_tcp_addr *n = block(l == nullptr ? 4 : l->capacity + 4);
        if (n == nullptr) {
            *err = NP_ERR_NO_MEMORY;
            return 0;
        }
        if (l != nullptr) {
            n->count = l->count;
            std::memcpy(n->entries, l->entries,
                        static_cast<size_t>(l->count) * sizeof(np_sv_tcp_entry));
            // Only the block goes: the names and env lists now belong to the copied entries.
            mm__free(kListTag, l);
        }
        *list = l = n;
    }
    np_sv_tcp_entry &e = l->entries[l->count];
    e.addr = *a;
    e.host_name = nullptr;
    e.env = nullptr;
    // A null name and an empty one are both stored as null.
    if (host_name != nullptr && host_name[0] != 0) {
        size_t n = std::strlen(host_name) + 1;
        e.host_name = static_cast<char *>(mm__malloc(kHostTag, static_cast<int>(n)));
        if (e.host_name == nullptr) {
            *err = NP_ERR_NO_MEMORY;
            return 0;
        }
        std::memcpy(e.host_name, host_name, n);
    }
    l->count += 1;
    return 1;
}

// Overwrites *list without freeing it, so a list already held there must be freed first.
FSP_API int np__make_sv_tcp_addr(const ndaddr *a, const char *host_name, np_sv_tcp_addr **list,
                                 int *err)
{
    *list = nullptr;
    return np__add_sv_tcp_addr(a, host_name, list, err);
}

FSP_API void np__free_sv_tcp_addr(np_sv_tcp_addr **list)
{
    np_sv_tcp_addr *l = *list;
    if (l == nullptr) return;
    for (int i = 0; i < l->count; ++i) {
        if (l->entries[i].host_name != nullptr) mm__free(kHostTag, l->entries[i].host_name);
        np__free_env_list(&l->entries[i].env);
    }
    mm__free(kListTag, l);
    *list = nullptr;
}

FSP_API int np__np_to_ndmp_sv_tcp_ae(const np_sv_tcp_entry *e, ndmp_sv_tcp_addr *out, int *err)
{
    *err = 0;
    std::memset(out, 0, sizeof *out);
    unsigned char ip[4];
    int port = 0;
    if (nd__get_address(&e->addr, ip, sizeof ip, err) == 0 ||
        nd__get_port_number(&e->addr, &port, err) == 0)
        return 0;
    out->ip_addr = static_cast<uint32_t>(ip[0]) << 24 | static_cast<uint32_t>(ip[1]) << 16 |
                   static_cast<uint32_t>(ip[2]) << 8 | ip[3];
    out->port = static_cast<uint32_t>(port);
    // Borrowed, which is why np__free_ndmp_sv_tcp_ae does not free it.
    out->host_name = e->host_name;
    return np__env_to_pval(e->env, &out->addr_env_val, &out->addr_env_len, err);
}

// A null or empty list succeeds with length 0. The output is filled in only after every entry has
// converted.
FSP_API int np__np_to_ndmp_sv_tcp_addr(const np_sv_tcp_addr *list, ndmp_sv_tcp_addr_a *out,
                                       int *err)
{
    *err = 0;
    out->addrs_len = 0;
    out->addrs_val = nullptr;
    if (list == nullptr || list->count == 0) return 1;
    auto *a = static_cast<ndmp_sv_tcp_addr *>(mm__malloc(
        kWireTag, static_cast<int>(static_cast<size_t>(list->count) * sizeof(ndmp_sv_tcp_addr))));
    if (a == nullptr) {
        *err = errno != 0 ? errno : ENOMEM;
        return 0;
    }
    for (int i = 0; i < list->count; ++i) {
        if (np__np_to_ndmp_sv_tcp_ae(&list->entries[i], &a[i], err) == 0) {
            for (int j = 0; j < i; ++j)
                np__free_ndmp_sv_tcp_ae(&a[j]);
            mm__free(kWireTag, a);
            return 0;
        }
    }
    out->addrs_val = a;
    out->addrs_len = static_cast<uint32_t>(list->count);
    return 1;
}

FSP_API void np__free_ndmp_sv_tcp_ae(ndmp_sv_tcp_addr *e)
{
    np__free_pval(&e->addr_env_val);
    e->addr_env_len = 0;
}

// Clearing the pointer and length makes a second call do nothing.
FSP_API void np__free_ndmp_sv_tcp_addr(ndmp_sv_tcp_addr_a *list)
{
    for (uint32_t i = 0; list->addrs_val != nullptr && i < list->addrs_len; ++i)
        np__free_ndmp_sv_tcp_ae(&list->addrs_val[i]);
    if (list->addrs_val != nullptr) mm__free(kWireTag, list->addrs_val);
    list->addrs_val = nullptr;
    list->addrs_len = 0;
}

} // extern "C"
