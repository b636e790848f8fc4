/* Listen handles: the listening sockets of a daemon, the interfaces at which
 * it can be reached, and their accept events. */
#include "core/tools/tools.h"
#include "core/tools/internal/tools_internal.h"

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>

#include "platform/crypto/random_values.h"
#include "platform/files/rock_files.h"
#include "platform/logs/terminal_output.h"
#include "platform/memory/memory.h"
#include "platform/streams/network_streams.h"
#include "platform/internal/error_return.h"

namespace
{

// The same tag goes to the allocation, the growth and the release of a handle.
const char kHandleTag[] = "KDqtl/listen handle";

using kd::fail;

// Frees an address list when it goes out of scope.
struct AddressList {
    // The destructor frees this list, and copying is ruled out so that two objects never free the
    // same one.
    nd_address_list *list = nullptr;
    AddressList() = default;
    AddressList(const AddressList &) = delete;
    AddressList &operator=(const AddressList &) = delete;
    ~AddressList() { nd__free_address_list(&list); }
};

int add_address(AddressList &to, int family, bool loopback, int *err)
{
    ndaddr a{};
    if (loopback)
        nd__init_loopback(&a, family);
    else
        nd__init_any(&a, family);
    return nd__add_to_address_list(&to.list, &a, 0, err);
}

// Both families' wildcard (or loopback) addresses as the system has them.
int system_addresses(AddressList &to, bool loopback, int *err)
{
    if (!nd__supports_ipv6()) return add_address(to, ND_FAMILY_INET, loopback, err);
    if (!add_address(to, ND_FAMILY_INET6, loopback, err)) return 0;
    // With mapped addresses an IPv6 socket also takes IPv4 connections, so the one address is
    // enough. Otherwise each family gets its own.
    return nd__supports_mapped_addresses() ? 1 : add_address(to, ND_FAMILY_INET, loopback, err);
}

int buffer_size(int operation)
{
    // Gives 0 unless the operation asks for it and the variable starts with a number. sscanf stops
    // at the first other character, so "64k" gives 64.
    const char *value = std::getenv(QTL_SOCK_BUF_VARIABLE);
    if (!(operation & QTL_LISTEN_SOCK_BUF) || value == nullptr) return 0;
    int size = 0;
    return std::sscanf(value, "%d", &size) == 1 ? size : 0;
}

// The handle is one block with its entries at the end. Growing may move it, so *handle is set
// last; if memory runs out it still names the old block, and the socket remains the caller's to
// close.
int append(qtl_listen_handle **handle, const ndaddr &a, int sock, int *err)
{
    qtl_listen_handle *h = *handle;
    size_t base = offsetof(qtl_listen_handle, entries);
    if (h == nullptr) {
        // Zeroed memory gives the new handle a count of 0 and no interface list, which
        // close_handle and build_interfaces rely on.
        h = static_cast<qtl_listen_handle *>(mm__calloc(
            kHandleTag, 1, static_cast<int>(base + QTL_LISTEN_SLOTS * sizeof(qtl_listen_entry))));
        if (h == nullptr) return fail(err, ER_SYSTEM_BASE + ENOMEM);
        h->capacity = QTL_LISTEN_SLOTS;
    } else if (h->count == h->capacity) {
        int slots = h->capacity + QTL_LISTEN_SLOTS;
        auto *grown = static_cast<qtl_listen_handle *>(
            mm__realloc(kHandleTag, h, static_cast<int>(base + slots * sizeof(qtl_listen_entry))));
        if (grown == nullptr) return fail(err, ER_SYSTEM_BASE + ENOMEM);
        h = grown;
        h->capacity = slots;
    }
    h->entries[h->count] = qtl_listen_entry{a, sock, QTL_EV_NONE};
    ++h->count;
    *handle = h;
    return 1;
}

// Listens on a, on *chosen when a port is chosen already, else on a port
// of low..high (or one the system picks when low is 0), and appends the
// socket to the handle.
int open_one(qtl_listen_handle **handle, ndaddr a, int *chosen, int low, int high, int bufsize,
             int *err)
{
    int sock = -1;
    // A port chosen by an earlier address is binding: if it is taken here, the call fails and
    // leaves the search for another one to open_handle.
    if (*chosen > 0) {
        if (!nd__set_port_number(&a, *chosen, err) ||
            !ns__listen(QTL_LISTEN_BACKLOG, &a, &sock, bufsize, err))
            return 0;
    } else if (high < low) {
        return fail(err, ND_ERR_BAD_PORT);
    } else if (low != 0) {
        int n = high - low + 1;
        // The search starts at a random port and tries each port of the range once. For 5000..5009
        // n is 10; a start at 5007 goes on to 5008 and 5009, then wraps to 5000 and ends at 5006.
        int port = low == high ? low : low + ran__rand() % n;
        bool listening = false;
        for (int tries = 0; tries < n && !listening; ++tries, ++port) {
            if (port > high) port = low;
            if (!nd__set_port_number(&a, port, err)) return 0;
            listening = ns__listen(QTL_LISTEN_BACKLOG, &a, &sock, bufsize, err) != 0;
            // Only a port in use is worth another try; a different error ends the search at once.
            if (!listening && *err != NS_SOCK_ADDRESS_IN_USE) return 0;
        }
        if (!listening) return fail(err, NS_SOCK_ADDRESS_IN_USE);
    } else {
        if (!nd__set_port_number(&a, 0, err) ||
            !ns__listen(QTL_LISTEN_BACKLOG, &a, &sock, bufsize, err))
            return 0;
    }
    int port = 0, e = 0;
    if (!nd__get_port_number(&a, &port, err) || !append(handle, a, sock, err)) {
        // The handle does not hold the socket yet, so it is closed here. The separate e keeps the
        // first error in *err.
        ns__close(sock, &e);
        return 0;
    }
    *chosen = port;
    // Without close-on-exec a program started by the daemon would inherit the socket and could
    // keep the port occupied. Failing to set it is logged, and the socket stays in use.
    int flags = fcntl(sock, F_GETFD);
    if (flags < 0 || fcntl(sock, F_SETFD, flags | FD_CLOEXEC) != 0)
        tio__printf(6, "can't mark listen handle %d as non-inheritable - %s", sock,
                    er__get_error(ER_SYSTEM_BASE + errno));
    return 1;
}

// Works through all sockets even if some fail and reports the first error, yet the handle is gone
// afterwards either way. A null handle counts as closed already.
int close_handle(qtl_listen_handle **handle, int rock, int *err)
{
    *err = 0;
    qtl_listen_handle *h = *handle;
    if (h == nullptr) return 1;
    for (int i = h->count - 1; i >= 0; --i) {
        qtl_listen_entry &e = h->entries[i];
        int code = 0;
        // The event goes first, while its socket is still open to identify it.
        if (e.event_state != QTL_EV_NONE) ev__delete(EV_SOCK_READ, e.sock, &e.address, &code);
        int close_err = 0;
        ns__close(e.sock, &close_err);
        if (code == 0) code = close_err;
        if (*err == 0) *err = code;
        // Lowered step by step so that the handle does not count sockets already closed.
        h->count = i;
    }
    nd__free_iface_list(&h->interfaces);
    mm__free(kHandleTag, h);
    *handle = nullptr;
    // A rock of -1 means there is none. Otherwise it gets an empty interface list, so that it no
    // longer names addresses where nobody listens.
    if (rock != -1) {
        nd_iface_list none{};
        int code = 0;
        if (!rk__set_ifl(rock, &none, &code) && *err == 0) *err = code;
    }
    return *err == 0 ? 1 : 0;
}

// The interfaces at which the handle's sockets are reached, with the port.
int build_interfaces(qtl_listen_handle *h, const nd_address_list *specific, int *err)
{
    nd__free_iface_list(&h->interfaces);
    nd_iface_list *list = nullptr;
    if (!nd__get_iface_list(0, &list, ND_IFACE_TRIM_V6, err)) return 0;
    // The first entry speaks for all, so the handle must have at least one socket.
    bool mapped =
        nd__supports_mapped_addresses() && h->entries[0].address.family == ND_FAMILY_INET6;
    int port = 0;
    nd__get_port_number(&h->entries[0].address, &port, err);
    // Runs from the end because deleting an entry moves those behind it, and they have been dealt
    // with already.
    for (int i = list->count - 1; i >= 0; --i) {
        nd_iface_entry &e = list->entries[i];
        if (mapped && e.address.family == ND_FAMILY_INET) {
            ndaddr m{};
            if (!nd__v4_to_v4mapped(&e.address, &m, err)) {
                nd__free_iface_list(&list);
                return 0;
            }
            // The mapped form has to be in place before the comparison below, as an IPv6 socket's
            // address list would not match a plain IPv4 address.
            e.address = m;
            if (e.netmask.family == ND_FAMILY_INET && e.netmask.length > 0) {
                if (!nd__v4_to_v4mapped(&e.netmask, &m, err)) {
                    nd__free_iface_list(&list);
                    return 0;
                }
                e.netmask = m;
            }
        }
        bool keep = e.up != 0;
        // Without a specific list the sockets are bound to the wildcard, and each interface that
        // is up counts. Addresses are compared without the port, which is set afterwards.
        if (keep && specific != nullptr) {
            int index = 0, e2 = 0;
            keep =
                nd__find_in_address_list(specific, &e.address, ND_EQ_ADDRESS, 0, &index, &e2) != 0;
        }
        if (!keep) {
            int e2 = 0;
            nd__delete_from_iface_list(list, i, &e2);
            continue;
        }
        nd__set_port_number(&e.address, port, err);
    }
    *err = 0;
    h->interfaces = list;
    return 1;
}

// All addresses must share one port. The first address picks it and the others have to follow; if
// it is taken on one of them, all sockets are closed and the search starts over. *handle has to be
// null on entry.
int open_handle(qtl_listen_handle **handle, const nd_address_list *list, int low, int high,
                int bufsize, int *err)
{
    int from = low;
    for (;;) {
        int chosen = 0;
        if (!open_one(handle, list->entries[0], &chosen, from, high, bufsize, err)) return 0;
        int i = 1;
        for (; i < list->count; ++i)
            if (!open_one(handle, list->entries[i], &chosen, from, high, bufsize, err)) break;
        if (i == list->count) return 1;
        int failure = *err, e = 0;
        close_handle(handle, -1, &e);
        *err = failure;
        if (failure != NS_SOCK_ADDRESS_IN_USE) return 0;
        if (low != 0) {
            // The port was free on the first address only: search above it.
            if (chosen >= high) return 0;
            // With a range of 5000..5009 and a conflict on 5003, the next round searches
            // 5004..5009, so the rounds come to an end. When low is 0, from stays 0 and the system
            // picks again.
            from = chosen + 1;
        }
    }
}

} // namespace

int qtl__listen(int operation, qtl_listen_handle **handle, int low_port, int high_port,
                const nd_address_list *addresses, int rock, int *err)
{
    *err = 0;
    if (handle == nullptr) return fail(err, QTL_ERR_NO_LISTEN_HANDLE);
    int op = operation & QTL_LISTEN_OP_MASK;
    if (op == QTL_LISTEN_CLOSE) return close_handle(handle, rock, err);
    // These own the lists that list may point to below, so they are declared outside the inner
    // blocks and live until the return.
    AddressList own, with_loopback;
    const nd_address_list *list = addresses;
    if (list == nullptr || list->count == 0) {
        if (!system_addresses(own, false, err)) return 0;
        list = own.list;
    }
    bool wildcard = false, specific = false, loopback = false;
    for (int i = 0; i < list->count; ++i) {
        if (nd__is_any(&list->entries[i]))
            wildcard = true;
        else
            specific = true;
        if (nd__is_loopback(&list->entries[i])) loopback = true;
    }
    // A wildcard already covers the specific addresses, so the two cannot be asked for together.
    // Loopback counts as specific.
    if (wildcard && specific) return fail(err, QTL_ERR_CONTRADICTORY_ADDRESSES);
    if (!wildcard && !loopback) {
        // Bound to specific addresses, a daemon is still reachable locally.
        if (!nd__copy_address_list(list, &with_loopback.list, err)) return 0;
        AddressList local;
        if (!system_addresses(local, true, err)) return 0;
        for (int i = 0; i < local.list->count; ++i)
            if (!nd__add_to_address_list(&with_loopback.list, &local.list->entries[i], 0, err))
                return 0;
        list = with_loopback.list;
    }
    // An open handle is left alone and reported as success; ports and rock are not looked at,
    // though the addresses have been checked by then.
    if (op == QTL_LISTEN_OPEN && *handle != nullptr) return 1;
    if (op != QTL_LISTEN_OPEN) return fail(err, QTL_ERR_LISTEN_OPERATION);
    if (!open_handle(handle, list, low_port, high_port, buffer_size(operation), err)) {
        // Closing must not overwrite the reason for the failure, so the code is set aside first.
        int failure = *err, e = 0;
        close_handle(handle, -1, &e);
        *err = failure;
        return 0;
    }
    // A null list tells build_interfaces to keep every interface that is up.
    const nd_address_list *only = wildcard ? nullptr : list;
    if (!build_interfaces(*handle, only, err)) return 0;
    if (rock != -1 && !rk__set_ifl(rock, (*handle)->interfaces, err)) return 0;
    return 1;
}

int qtl__add_listen_ev(qtl_listen_handle *handle, ev_callback callback, const char *description,
                       int *err)
{
    *err = 0;
    if (handle == nullptr) return 1;
    // Marks what earlier calls registered. These entries keep their events and callbacks, and the
    // undo step below can tell them from the ones added now.
    for (int i = 0; i < handle->count; ++i)
        if (handle->entries[i].event_state != QTL_EV_NONE)
            handle->entries[i].event_state = QTL_EV_EARLIER;
    for (int i = 0; i < handle->count; ++i) {
        qtl_listen_entry &e = handle->entries[i];
        if (e.event_state != QTL_EV_NONE) continue;
        if (ev__add(EV_SOCK_READ, e.sock, &e.address, callback, description, err)) {
            e.event_state = QTL_EV_CURRENT;
            continue;
        }
        int failure = *err;
        // All or nothing: the events this call added are taken back, while those marked as earlier
        // stay. An entry whose removal fails keeps its mark, so close_handle will try again.
        for (int k = 0; k < handle->count; ++k) {
            qtl_listen_entry &r = handle->entries[k];
            int ignored = 0;
            if (r.event_state == QTL_EV_CURRENT &&
                ev__delete(EV_SOCK_READ, r.sock, &r.address, &ignored))
                r.event_state = QTL_EV_NONE;
        }
        *err = failure;
        return 0;
    }
    return 1;
}
