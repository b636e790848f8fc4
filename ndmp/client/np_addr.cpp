// Client addresses and their wire forms.
#include <cstring>

#include "ndmp/client/internal/np_internal.h"
#include "platform/memory/memory.h"
#include "platform/text/bounded_strings.h"

namespace
{

// Builds, converts, prints and frees client addresses. The add functions start or extend an
// np_addr, np__np_to_ndmp_addr turns it into a wire ndmp_addr with heap arrays of its own, and
// np__ndmp_to_np_addr goes back through the same add helpers. The two release functions,
// np__free_addr and np__free_ndmp_addr, choose what to free from the type field, so that field has
// to be right before memory hangs off the struct. Blocks made here are freed under the tag they
// were allocated with, so a tag changed on one side must change on the other.
const char kLocalTag[] = "NDMPnp/local address";
const char kIpcTag[] = "NDMPnp/ipc address";
const char kTcpTag[] = "NDMPnp/tcp address";
const char kNdmpTcpTag[] = "NDMPnp/NDMP tcp address";
const char kNdmpRdsTag[] = "NDMPnp/NDMP rds address";

// Values kept in ndaddr.family. The V4 and RDS forms share a 6-byte layout, 4 of address and 2 of
// port; V6 uses 18 bytes, 16 of address and 2 of port.
constexpr int16_t kFamilyV4 = 2, kFamilyV6 = 23, kFamilyRds = 255;

bool is_tcp(uint32_t t)
{
    return t == NP_ADDR_TCP || t == NP_ADDR_TCP6;
}
bool is_rds(uint32_t t)
{
    return t == NP_ADDR_RDS || t == NP_ADDR_RDMA;
}

// A tcp block for capacity entries; the entries follow the header.
np_addr *tcp_block(uint32_t type, int capacity)
{
    // Header and entries are one allocation, so one mm__free releases both. The entries pointer
    // refers into its own block, which is why a larger block is filled entry by entry and not by
    // copying the old header.
    size_t size = sizeof(np_addr) + static_cast<size_t>(capacity) * sizeof(np_tcp_entry);
    auto *a = static_cast<np_addr *>(mm__malloc(kTcpTag, static_cast<int>(size)));
    if (a == nullptr) return nullptr;
    std::memset(a, 0, size);
    a->type = type;
    a->u.tcp.capacity = capacity;
    a->u.tcp.entries = reinterpret_cast<np_tcp_entry *>(a + 1);
    return a;
}

// Appends one entry, or starts a block when *addr is null. The type argument counts only for a new
// block; an existing tcp or tcp6 block keeps its own. On failure *addr is left as it was.
int add_tcp(uint32_t type, const ndaddr *na, np_addr **addr, int *err)
{
    *err = 0;
    np_addr *a = *addr;
    if (a == nullptr) {
        a = tcp_block(type, 4);
        if (a == nullptr) {
            *err = NP_ERR_NO_MEMORY;
            return 0;
        }
        *addr = a;
    } else if (!is_tcp(a->type)) {
        *err = NP_ERR_NOT_TCP;
        return 0;
    }
    // A full block is replaced by one with four more slots: the fifth add to a block of 4
    // allocates 8. The block moves, so pointers to it or to its entries kept across an add go
    // stale and must be read again through *addr.
    if (a->u.tcp.count == a->u.tcp.capacity) {
        np_addr *b = tcp_block(a->type, a->u.tcp.capacity + 4);
        if (b == nullptr) {
            *err = NP_ERR_NO_MEMORY;
            return 0;
        }
        b->u.tcp.count = a->u.tcp.count;
        // The copy carries the env pointers over, so the new block now owns those lists.
        std::memcpy(b->u.tcp.entries, a->u.tcp.entries,
                    static_cast<size_t>(a->u.tcp.count) * sizeof(np_tcp_entry));
        // Frees the block alone. Going through np__free_addr here would also free the env lists
        // that the new block has just taken over.
        mm__free(kTcpTag, a);
        *addr = a = b;
    }
    np_tcp_entry &e = a->u.tcp.entries[a->u.tcp.count++];
    e.addr = *na;
    // The env starts null and the caller attaches a list afterwards if the address has one.
    e.env = nullptr;
    return 1;
}

// Holds a single address: a second call on the same block replaces the first address and drops its
// env list, where add_tcp would append.
int add_rds(uint32_t type, const ndaddr *na, np_addr **addr, int *err)
{
    *err = 0;
    np_addr *a = *addr;
    if (a == nullptr) {
        // Allocated under the tcp tag, which np__free_addr also uses for the RDS and RDMA types.
        a = static_cast<np_addr *>(mm__malloc(kTcpTag, sizeof(np_addr)));
        if (a == nullptr) {
            *err = NP_ERR_NO_MEMORY;
            return 0;
        }
        // Needed for the env release further down, which also runs on a fresh block and must find
        // a null list.
        std::memset(a, 0, sizeof *a);
        a->type = type;
        *addr = a;
    } else if (!is_rds(a->type)) {
        *err = NP_ERR_NOT_TCP;
        return 0;
    }
    np__free_env_list(&a->u.single.env);
    a->u.single.addr = *na;
    return 1;
}

// Reads a big-endian port at byte offset at: 4 after an IPv4 or RDS address, 16 after an IPv6 one.
// Bytes 0x27 0x10 give 0x2710, which is 10000.
uint16_t port_of(const ndaddr &a, int at)
{
    return static_cast<uint16_t>(a.addr[at] << 8 | a.addr[at + 1]);
}

uint32_t ipv4_of(const ndaddr &a)
{
    return static_cast<uint32_t>(a.addr[0]) << 24 | static_cast<uint32_t>(a.addr[1]) << 16 |
           static_cast<uint32_t>(a.addr[2]) << 8 | a.addr[3];
}

// The inverse of ipv4_of and port_of(a, 4). Clearing the struct first leaves the unused address
// bytes zero.
void set_v4(ndaddr &a, int16_t family, uint32_t ip, uint16_t port)
{
    std::memset(&a, 0, sizeof a);
    a.family = family;
    // Four address bytes and two port bytes; to_tcp_entry accepts no other length.
    a.length = 6;
    a.addr[0] = static_cast<unsigned char>(ip >> 24);
    a.addr[1] = static_cast<unsigned char>(ip >> 16);
    a.addr[2] = static_cast<unsigned char>(ip >> 8);
    a.addr[3] = static_cast<unsigned char>(ip);
    a.addr[4] = static_cast<unsigned char>(port >> 8);
    a.addr[5] = static_cast<unsigned char>(port);
}

// A tcp-form wire entry from a client entry of the expected family.
int to_tcp_entry(const np_tcp_entry &e, int16_t family, ndmp_tcp_addr *out, int *err)
{
    // Family and length are both checked, because the fixed offsets used below hold for the 6-byte
    // form alone.
    if (e.addr.family != family || e.addr.length != 6) {
        *err = NP_ERR_BAD_ADDRESS;
        return 0;
    }
    out->ip_addr = ipv4_of(e.addr);
    out->port = port_of(e.addr, 4);
    // When this fails, out may be partly filled; the callers release the whole ndmp_addr.
    return np__env_to_pval(e.env, &out->addr_env_val, &out->addr_env_len, err);
}

// Gives the wire form its own copy of the bytes, so it does not depend on the client address
// staying alive.
int copy_bytes(const np_addr *a, ndmp_ipc_addr *out, int *err)
{
    out->comm_data_len = 0;
    out->comm_data_val = nullptr;
    // Zero bytes are a valid address and go out as a null pointer with length 0.
    if (a->u.ipc.length == 0) return 1;
    out->comm_data_val =
        static_cast<char *>(mm__malloc(kIpcTag, static_cast<int>(a->u.ipc.length)));
    if (out->comm_data_val == nullptr) {
        *err = NP_ERR_NO_MEMORY;
        return 0;
    }
    std::memcpy(out->comm_data_val, a->u.ipc.bytes, a->u.ipc.length);
    // Set last, so a failed allocation leaves length 0 beside the null pointer.
    out->comm_data_len = a->u.ipc.length;
    return 1;
}

// Adds n wire entries to *out, which the caller has set to null. A list of zero entries returns 1
// and leaves *out null. On failure the entries added so far stay in *out for the caller to free.
int from_tcp_list(uint32_t type, const ndmp_tcp_addr *entries, uint32_t n, np_addr **out, int *err)
{
    for (uint32_t i = 0; i < n; ++i) {
        ndaddr na;
        // RDS and RDMA entries both get the RDS family, which is what to_tcp_entry expects of them
        // on the way back.
        set_v4(na, type == NP_ADDR_TCP ? kFamilyV4 : kFamilyRds, entries[i].ip_addr,
               entries[i].port);
        int ok = type == NP_ADDR_TCP ? add_tcp(type, &na, out, err) : add_rds(type, &na, out, err);
        np_env **env = type == NP_ADDR_TCP ? &(*out)->u.tcp.entries[(*out)->u.tcp.count - 1].env
                                           : &(*out)->u.single.env;
        if (ok == 0) return 0;
        if (np__pval_to_env(entries[i].addr_env_val, entries[i].addr_env_len, env) == 0) {
            *err = NP_ERR_NO_MEMORY;
            return 0;
        }
    }
    return 1;
}

} // namespace

extern "C" {

// A local address has no payload; the type in the zeroed header says it all.
FSP_API int np__make_local_addr(np_addr **out, int *err)
{
    *err = 0;
    *out = static_cast<np_addr *>(mm__malloc(kLocalTag, sizeof(np_addr)));
    if (*out == nullptr) {
        *err = NP_ERR_NO_MEMORY;
        return 0;
    }
    std::memset(*out, 0, sizeof(np_addr));
    (*out)->type = NP_ADDR_LOCAL;
    return 1;
}

// Copies the bytes into the same block, right behind the header, so the caller keeps ownership of
// its buffer.
FSP_API int np__make_ipc_addr(const void *bytes, uint32_t length, np_addr **out, int *err)
{
    *err = 0;
    *out = nullptr;
    // Tested before the length goes into the allocation size, which is cast to int.
    if (length > NDMP_MAX_DATA) {
        *err = NP_ERR_BAD_ADDRESS;
        return 0;
    }
    auto *a =
        static_cast<np_addr *>(mm__malloc(kIpcTag, static_cast<int>(sizeof(np_addr) + length)));
    if (a == nullptr) {
        *err = NP_ERR_NO_MEMORY;
        return 0;
    }
    std::memset(a, 0, sizeof *a);
    a->type = NP_ADDR_IPC;
    a->u.ipc.length = length;
    a->u.ipc.bytes = reinterpret_cast<unsigned char *>(a + 1);
    // With length 0 the source is not read, so bytes may then be null.
    if (length != 0) std::memcpy(a->u.ipc.bytes, bytes, length);
    *out = a;
    return 1;
}

// The caller must set *addr to null before the first add; a non-null value is taken as an existing
// block to extend.
FSP_API int np__add_tcp_addr(const ndaddr *a, np_addr **addr, int *err)
{
    return add_tcp(NP_ADDR_TCP, a, addr, err);
}
FSP_API int np__add_tcp6_addr(const ndaddr *a, np_addr **addr, int *err)
{
    return add_tcp(NP_ADDR_TCP6, a, addr, err);
}
// Unlike the tcp calls, a repeated call replaces the stored address.
FSP_API int np__add_rds_addr(const ndaddr *a, np_addr **addr, int *err)
{
    return add_rds(NP_ADDR_RDS, a, addr, err);
}
FSP_API int np__add_rdma_addr(const ndaddr *a, np_addr **addr, int *err)
{
    return add_rds(NP_ADDR_RDMA, a, addr, err);
}
// Clearing *out first forces the add function to allocate. An address that *out held before is not
// freed here.
FSP_API int np__make_tcp_addr(const ndaddr *a, np_addr **out, int *err)
{
    *out = nullptr;
    return np__add_tcp_addr(a, out, err);
}
FSP_API int np__make_tcp6_addr(const ndaddr *a, np_addr **out, int *err)
{
    *out = nullptr;
    return np__add_tcp6_addr(a, out, err);
}
FSP_API int np__make_rds_addr(const ndaddr *a, np_addr **out, int *err)
{
    *out = nullptr;
    return np__add_rds_addr(a, out, err);
}
FSP_API int np__make_rdma_addr(const ndaddr *a, np_addr **out, int *err)
{
    *out = nullptr;
    return np__add_rdma_addr(a, out, err);
}

// Frees the block and the env lists hanging off it, then nulls *addr, so a second call does
// nothing and returns 1. An unrecognised type returns 0 and leaves *addr as it was.
FSP_API int np__free_addr(np_addr **addr)
{
    np_addr *a = *addr;
    if (a == nullptr) return 1;
    switch (a->type) {
    case NP_ADDR_LOCAL:
    case NP_ADDR_FC:
        mm__free(kLocalTag, a);
        break;
    case NP_ADDR_IPC:
        mm__free(kIpcTag, a);
        break;
    case NP_ADDR_TCP:
    case NP_ADDR_TCP6:
        // The env lists are separate allocations, so they go before the block that holds their
        // pointers.
        for (int i = 0; i < a->u.tcp.count; ++i)
            np__free_env_list(&a->u.tcp.entries[i].env);
        mm__free(kTcpTag, a);
        break;
    case NP_ADDR_RDS:
    case NP_ADDR_RDMA:
        np__free_env_list(&a->u.single.env);
        mm__free(kTcpTag, a);
        break;
    default:
        return 0;
    }
    *addr = nullptr;
    return 1;
}

// Builds a wire copy that the caller releases with np__free_ndmp_addr. On failure nothing stays
// allocated. A type with no case here, NP_ADDR_FC among them, is refused as a bad address.
FSP_API int np__np_to_ndmp_addr(const np_addr *a, ndmp_addr *out, int *err)
{
    *err = 0;
    std::memset(out, 0, sizeof *out);
    if (a == nullptr) {
        *err = NP_ERR_BAD_ADDRESS;
        return 0;
    }
    switch (a->type) {
    case NP_ADDR_LOCAL:
        out->addr_type = NDMP_ADDR_LOCAL;
        return 1;
    case NP_ADDR_IPC:
        out->addr_type = NDMP_ADDR_IPC;
        return copy_bytes(a, &out->u.ipc, err);
    case NP_ADDR_TCP:
    case NP_ADDR_TCP6: {
        bool v6 = a->type == NP_ADDR_TCP6;
        out->addr_type = v6 ? NDMP_ADDR_TCP6 : NDMP_ADDR_TCP;
        uint32_t n = static_cast<uint32_t>(a->u.tcp.count);
        // A tcp address without entries is valid and goes out as a null array with length 0.
        if (n == 0) return 1;
        size_t each = v6 ? sizeof(ndmp_tcp6_addr) : sizeof(ndmp_tcp_addr);
        void *arr = mm__malloc(kNdmpTcpTag, static_cast<int>(n * each));
        if (arr == nullptr) {
            *err = NP_ERR_NO_MEMORY;
            return 0;
        }
        // The cleanup below walks n entries even when filling stopped early. With 3 entries and a
        // failure at index 1, entry 2 still has the null env array set here.
        std::memset(arr, 0, n * each);
        // The array and its length are stored before the loop so that np__free_ndmp_addr can find
        // them if an entry fails.
        if (v6) {
            out->u.tcp6.tcp6_val = static_cast<ndmp_tcp6_addr *>(arr);
            out->u.tcp6.tcp6_len = n;
        } else {
            out->u.tcp.tcp_val = static_cast<ndmp_tcp_addr *>(arr);
            out->u.tcp.tcp_len = n;
        }
        for (uint32_t i = 0; i < n; ++i) {
            const np_tcp_entry &e = a->u.tcp.entries[i];
            int ok;
            if (v6) {
                ndmp_tcp6_addr &t = out->u.tcp6.tcp6_val[i];
                // 16 address bytes plus 2 port bytes. An IPv4 entry in a tcp6 list fails the whole
                // conversion.
                ok = e.addr.family == kFamilyV6 && e.addr.length == 18;
                if (!ok) {
                    *err = NP_ERR_BAD_ADDRESS;
                } else {
                    std::memcpy(t.ip6_addr, e.addr.addr, 16);
                    t.port = port_of(e.addr, 16);
                    ok = np__env_to_pval(e.env, &t.addr_env_val, &t.addr_env_len, err);
                }
            } else {
                ok = to_tcp_entry(e, kFamilyV4, &out->u.tcp.tcp_val[i], err);
            }
            if (!ok) {
                np__free_ndmp_addr(out);
                return 0;
            }
        }
        return 1;
    }
    case NP_ADDR_RDS:
    case NP_ADDR_RDMA: {
        out->addr_type = a->type == NP_ADDR_RDS ? NDMP_ADDR_RDS : NDMP_ADDR_RDMA;
        auto *t = static_cast<ndmp_tcp_addr *>(mm__malloc(kNdmpRdsTag, sizeof(ndmp_tcp_addr)));
        if (t == nullptr) {
            *err = NP_ERR_NO_MEMORY;
            return 0;
        }
        std::memset(t, 0, sizeof *t);
        // RDS and RDMA travel in the tcp arm of the union as a list of one.
        out->u.tcp.tcp_val = t;
        out->u.tcp.tcp_len = 1;
        if (to_tcp_entry(a->u.single, kFamilyRds, t, err) == 0) {
            np__free_ndmp_addr(out);
            return 0;
        }
        return 1;
    }
    default:
        *err = NP_ERR_BAD_ADDRESS;
        return 0;
    }
}

// This form carries one IPv4 address and no env. A list of three entries sends entry 0 and drops
// the rest without an error; tcp6, RDS, RDMA and a null address are refused.
FSP_API int np__np_to_ndmp_addr_v2_3(const np_addr *a, ndmp_addr_v2_3 *out, int *err)
{
    *err = 0;
    std::memset(out, 0, sizeof *out);
    if (a != nullptr && a->type == NP_ADDR_LOCAL) {
        out->addr_type = NDMP_ADDR_LOCAL;
        return 1;
    }
    if (a != nullptr && a->type == NP_ADDR_IPC) {
        out->addr_type = NDMP_ADDR_IPC;
        return copy_bytes(a, &out->u.ipc, err);
    }
    // The count is tested first, because entries[0] holds no address while the list is empty.
    if (a != nullptr && a->type == NP_ADDR_TCP && a->u.tcp.count > 0 &&
        a->u.tcp.entries[0].addr.family == kFamilyV4 && a->u.tcp.entries[0].addr.length == 6) {
        out->addr_type = NDMP_ADDR_TCP;
        out->u.tcp.ip_addr = ipv4_of(a->u.tcp.entries[0].addr);
        out->u.tcp.port = port_of(a->u.tcp.entries[0].addr, 4);
        return 1;
    }
    *err = NP_ERR_BAD_ADDRESS;
    return 0;
}

// Rebuilds a client address that the caller releases with np__free_addr. The local and ipc cases
// return directly, since their make functions leave *out null on failure and there is nothing to
// clean up.
FSP_API int np__ndmp_to_np_addr(const ndmp_addr *in, np_addr **out, int *err)
{
    *err = 0;
    *out = nullptr;
    int ok = 1;
    switch (in->addr_type) {
    case NDMP_ADDR_LOCAL:
        return np__make_local_addr(out, err);
    case NDMP_ADDR_IPC:
        return np__make_ipc_addr(in->u.ipc.comm_data_val, in->u.ipc.comm_data_len, out, err);
    case NDMP_ADDR_TCP:
        ok = from_tcp_list(NP_ADDR_TCP, in->u.tcp.tcp_val, in->u.tcp.tcp_len, out, err);
        break;
    case NDMP_ADDR_TCP6:
        for (uint32_t i = 0; ok && i < in->u.tcp6.tcp6_len; ++i) {
            const ndmp_tcp6_addr &t = in->u.tcp6.tcp6_val[i];
            ndaddr na{};
            na.family = kFamilyV6;
            na.length = 18;
            std::memcpy(na.addr, t.ip6_addr, 16);
            // High byte first at offsets 16 and 17, matching port_of(a, 16).
            na.addr[16] = static_cast<unsigned char>(t.port >> 8);
            na.addr[17] = static_cast<unsigned char>(t.port);
            ok = add_tcp(NP_ADDR_TCP6, &na, out, err);
            // The last entry is looked up through *out on each pass, as add_tcp may have moved the
            // block. The test of ok comes first because *out can be null after a failed add.
            if (ok && np__pval_to_env(t.addr_env_val, t.addr_env_len,
                                      &(*out)->u.tcp.entries[(*out)->u.tcp.count - 1].env) == 0) {
                *err = NP_ERR_NO_MEMORY;
                ok = 0;
            }
        }
        break;
    case NDMP_ADDR_RDS:
    case NDMP_ADDR_RDMA:
        // The client form has room for one RDS address, so other counts are refused instead of
        // keeping the last entry.
        if (in->u.tcp.tcp_len != 1) {
            *err = NP_ERR_BAD_ADDRESS;
            return 0;
        }
        ok = from_tcp_list(in->addr_type == NDMP_ADDR_RDS ? NP_ADDR_RDS : NP_ADDR_RDMA,
                           in->u.tcp.tcp_val, 1, out, err);
        break;
    default:
        *err = NP_ERR_BAD_ADDRESS;
        return 0;
    }
    // Drops a partly built list and nulls *out. If the first add failed, *out is null and the call
    // has nothing to do.
    if (!ok) np__free_addr(out);
    return ok;
}

// One allocation at most is made in each case, so no cleanup is needed after a failure.
FSP_API int np__ndmp_to_np_addr_v2_3(const ndmp_addr_v2_3 *in, np_addr **out, int *err)
{
    *err = 0;
    *out = nullptr;
    switch (in->addr_type) {
    case NDMP_ADDR_LOCAL:
        return np__make_local_addr(out, err);
    case NDMP_ADDR_IPC:
        return np__make_ipc_addr(in->u.ipc.comm_data_val, in->u.ipc.comm_data_len, out, err);
    case NDMP_ADDR_TCP: {
        ndaddr na;
        set_v4(na, kFamilyV4, in->u.tcp.ip_addr, in->u.tcp.port);
        return add_tcp(NP_ADDR_TCP, &na, out, err);
    }
    default:
        *err = NP_ERR_BAD_ADDRESS;
        return 0;
    }
}

// Frees what the struct points to, not the struct itself. The pointers and lengths are reset, so a
// second call finds nothing to free.
FSP_API void np__free_ndmp_addr(ndmp_addr *a)
{
    switch (a->addr_type) {
    case NDMP_ADDR_IPC:
        if (a->u.ipc.comm_data_val != nullptr) mm__free(kIpcTag, a->u.ipc.comm_data_val);
        a->u.ipc.comm_data_val = nullptr;
        a->u.ipc.comm_data_len = 0;
        break;
    case NDMP_ADDR_TCP:
    case NDMP_ADDR_RDS:
    case NDMP_ADDR_RDMA:
        // The null test in the condition keeps a length without an array from being walked.
        for (uint32_t i = 0; a->u.tcp.tcp_val != nullptr && i < a->u.tcp.tcp_len; ++i)
            np__free_pval(&a->u.tcp.tcp_val[i].addr_env_val);
        if (a->u.tcp.tcp_val != nullptr)
            mm__free(a->addr_type == NDMP_ADDR_TCP ? kNdmpTcpTag : kNdmpRdsTag, a->u.tcp.tcp_val);
        a->u.tcp.tcp_val = nullptr;
        a->u.tcp.tcp_len = 0;
        break;
    case NDMP_ADDR_TCP6:
        for (uint32_t i = 0; a->u.tcp6.tcp6_val != nullptr && i < a->u.tcp6.tcp6_len; ++i)
            np__free_pval(&a->u.tcp6.tcp6_val[i].addr_env_val);
        if (a->u.tcp6.tcp6_val != nullptr) mm__free(kNdmpTcpTag, a->u.tcp6.tcp6_val);
        a->u.tcp6.tcp6_val = nullptr;
        a->u.tcp6.tcp6_len = 0;
        break;
    default:
        break;
    }
}

// The ipc bytes are the one heap allocation this form owns; its tcp address is stored inline.
FSP_API void np__free_ndmp_addr_v2_3(ndmp_addr_v2_3 *a)
{
    if (a->addr_type == NDMP_ADDR_IPC && a->u.ipc.comm_data_val != nullptr) {
        mm__free(kIpcTag, a->u.ipc.comm_data_val);
        a->u.ipc.comm_data_val = nullptr;
        a->u.ipc.comm_data_len = 0;
    }
}

FSP_API int np__np_to_ndmp_addr_type(uint32_t type, uint32_t *out, int *err)
{
    // Indexed by type - 1, so the order must follow the NP_ADDR_* numbering, with NP_ADDR_LOCAL as
    // 1 and NP_ADDR_RDMA as 7. A new type needs its row here and the range check below moved.
    static const uint32_t kWire[] = {NDMP_ADDR_LOCAL, NDMP_ADDR_TCP, NDMP_ADDR_FC,  NDMP_ADDR_IPC,
                                     NDMP_ADDR_TCP6,  NDMP_ADDR_RDS, NDMP_ADDR_RDMA};
    *err = 0;
    if (type < NP_ADDR_LOCAL || type > NP_ADDR_RDMA) {
        *err = NP_ERR_BAD_ADDRESS;
        return 0;
    }
    *out = kWire[type - 1];
    return 1;
}

// Writes a readable form and returns buf. Two tcp entries read "tcp: [0]=X port 10000, [1]=Y port
// 10001"; ipc bytes 0A FF read "ipc: 0A FF". With a size of zero or less buf is not touched.
FSP_API char *np__addr_to_text(const np_addr *a, char *buf, int size)
{
    if (size <= 0) return buf;
    buf[0] = 0;
    // A null address is switched on as type 0, which no address type uses, so it lands in the
    // default case.
    switch (a != nullptr ? a->type : 0u) {
    case NP_ADDR_LOCAL:
        sninsertf(buf, size, 0, "local");
        break;
    case NP_ADDR_FC:
        sninsertf(buf, size, 0, "fibre-channel (deprecated)");
        break;
    case NP_ADDR_IPC:
        sninsertf(buf, size, static_cast<int>(std::strlen(buf)), "ipc:");
        for (uint32_t i = 0; i < a->u.ipc.length; ++i)
            sninsertf(buf, size, static_cast<int>(std::strlen(buf)), " %02X", a->u.ipc.bytes[i]);
        break;
    case NP_ADDR_TCP:
    case NP_ADDR_TCP6:
        sninsertf(buf, size, static_cast<int>(std::strlen(buf)),
                  a->type == NP_ADDR_TCP ? "tcp:" : "tcp6:");
        // The current length of buf is the insert position, so each entry lands behind the one
        // before.
        for (int i = 0; i < a->u.tcp.count; ++i) {
            char text[56];
            const ndaddr &na = a->u.tcp.entries[i].addr;
            nd__addr_text(&na, 0, text, sizeof text);
            sninsertf(buf, size, static_cast<int>(std::strlen(buf)), "%s [%d]=%s port %d",
                      i > 0 ? "," : "", i, text, port_of(na, na.family == kFamilyV6 ? 16 : 4));
        }
        break;
    default:
        sninsertf(buf, size, 0, "unknown address type value %d",
                  a != nullptr ? static_cast<int>(a->type) : 0);
        break;
    }
    return buf;
}

} // extern "C"
