// The requests of the product's extension class: engine settings, the
// interface list, and the security requests that put SSL on the control
// connection.
#include <cstring>

#include "ndmp/client/internal/np_internal.h"
#include "platform/memory/memory.h"
#include "platform/ssl/ssl_layer.h"
#include "platform/text/bounded_strings.h"

namespace
{

const char kIfaceTag[] = "NDMPnp/network interface list";
// Base of the request codes in this file; each request adds its own offset, so credentials go out
// as 0x20C00300.
constexpr uint32_t k = 0x20C00000u;
constexpr int16_t kFamilyNone = 0, kFamilyV4 = 2, kFamilyV6 = 23, kFamilyRds = 255;
// The C library's invalid-argument number, what callers of this request
// have always been given for a malformed credential list.
constexpr int kInvalidArgument = 22;

// Checks the negotiated protocol version before anything is built or sent. Callers return 0 at
// once when it fails, with the error already set.
bool gate(np_handle *h, int version, int *err)
{
    if (ndmpGetVersion(h->conn) >= version) return true;
    *err = NP_ERR_UNSUPPORTED_VERSION;
    return false;
}

// Sends a request whose reply holds nothing the caller needs. The reply is released whether or not
// the exchange worked, so callers have no cleanup of their own for it.
int plain(np_handle *h, uint32_t code, void *body, int *err)
{
    void *reply = nullptr;
    int ok = kd::np::exchange(h, code, body, &reply, 0, err);
    kd::np::release(h);
    return ok;
}

// Secrets go out only encrypted or, where the connection has no SSL at all,
// as the installation chose (and traced). A session whose encryption was
// switched off must not carry them.
bool secrets_allowed(np_handle *h, const char *what, int *err)
{
    zn_cxt *cxt = ndmpGetCxt(h->conn);
    // With SSL running, the bypass flag alone decides, and a refusal sets NP_ERR_PRECONDITION.
    // With no context, or one that is not running, the request goes ahead and leaves a line in the
    // log.
    if (cxt != nullptr && zn__ssl_cxt_running(cxt) != 0) {
        if (zn__ssl_encryption_bypassed(cxt) == 0) return true;
        *err = NP_ERR_PRECONDITION;
        ndmp__Log("%s refused: the connection's encryption is bypassed\n", what);
        return false;
    }
    ndmp__Log("%s sent without SSL on the connection\n", what);
    return true;
}

// Sends an environment list as the request body. It returns -1 if the list could not be converted:
// nothing was sent, and there is no reply to release. Any other result comes from the exchange,
// and the caller must release the reply after reading it.
int env_request(np_handle *h, uint32_t code, const np_env *env, void **reply, int *err)
{
    ndmp_kdn_pval_list q{};
    if (np__env_to_pval(env, &q.pvals_val, &q.pvals_len, err) == 0) return -1;
    int ok = kd::np::exchange(h, code, &q, reply, 0, err);
    np__free_pval(&q.pvals_val);
    return ok;
}

// Stores the first address of the list as four bytes, highest first: 0x01020304 becomes 1, 2, 3, 4
// whatever the byte order of the machine. An empty list sets family and length only and leaves the
// bytes as they were.
void set_ipv4(ndaddr &a, int16_t family, const ndmp_addr &w)
{
    a.family = family;
    a.length = 4;
    if (w.u.tcp.tcp_len == 0) return;
    uint32_t ip = w.u.tcp.tcp_val[0].ip_addr;
    a.addr[0] = static_cast<unsigned char>(ip >> 24);
    a.addr[1] = static_cast<unsigned char>(ip >> 16);
    a.addr[2] = static_cast<unsigned char>(ip >> 8);
    a.addr[3] = static_cast<unsigned char>(ip);
}

// Fills in the type and address of one interface. Local and IPC addresses carry no bytes, and the
// two RDS kinds share one family and the four-byte form. An unknown address type returns false,
// which makes np__kdn_get_interface_list give up the whole list.
bool iface_address(const ndmp_addr &w, np_iface *e)
{
    switch (w.addr_type) {
    case NDMP_ADDR_LOCAL:
        e->type = NP_ADDR_LOCAL;
        e->address.family = kFamilyNone;
        return true;
    case NDMP_ADDR_IPC:
        e->type = NP_ADDR_IPC;
        e->address.family = kFamilyNone;
        return true;
    case NDMP_ADDR_TCP:
        e->type = NP_ADDR_TCP;
        set_ipv4(e->address, kFamilyV4, w);
        return true;
    case NDMP_ADDR_TCP6:
        e->type = NP_ADDR_TCP6;
        e->address.family = kFamilyV6;
        e->address.length = 16;
        if (w.u.tcp6.tcp6_len > 0) std::memcpy(e->address.addr, w.u.tcp6.tcp6_val[0].ip6_addr, 16);
        return true;
    case NDMP_ADDR_RDS:
        e->type = NP_ADDR_RDS;
        set_ipv4(e->address, kFamilyRds, w);
        return true;
    case NDMP_ADDR_RDMA:
        e->type = NP_ADDR_RDMA;
        set_ipv4(e->address, kFamilyRds, w);
        return true;
    default:
        return false;
    }
}

} // namespace

extern "C" {

// Sends a flat text list as name and value pairs. A count of 2, 5 or 8 is accepted; 4 is refused,
// since (4 - 2) % 3 is 2. The list built here is freed on every way out.
FSP_API int np__kdn_set_credentials(np_handle *h, const tx_text_list *list, int *err)
{
    *err = 0;
    if (!gate(h, 3, err)) return 0;
    // A first pair, then whole triples: anything else is not a list this
    // request can carry.
    if (list == nullptr || list->count < 2 || (list->count - 2) % 3 != 0) {
        *err = kInvalidArgument;
        return 0;
    }
    np_env *env = nullptr;
    bool ok = np__add_env_dupok(&env, list->entries[0], list->entries[1]) != 0;
    // Each triple turns into two pairs: its first two texts form one, and its third becomes a name
    // with the value 1. With a count of 5, entries 2 and 3 are paired and entry 4 gets the 1. The
    // first failed addition ends the loop.
    for (int i = 2; ok && i < list->count; i += 3)
        ok = np__add_env_dupok(&env, list->entries[i], list->entries[i + 1]) != 0 &&
             np__add_env_dupok(&env, list->entries[i + 2], "1") != 0;
    if (!ok) {
        np__free_env_list(&env);
        *err = NP_ERR_NO_MEMORY;
        return 0;
    }
    if (!secrets_allowed(h, "credentials", err)) {
        np__free_env_list(&env);
        return 0;
    }
    void *reply = nullptr;
    int rc = env_request(h, k + 0x300, env, &reply, err);
    np__free_env_list(&env);
    // A negative result means nothing was sent, so there is no reply to release.
    if (rc < 0) return 0;
    kd::np::release(h);
    return rc;
}

// Sends six numbers and three binary fields. The array sizes in the parameter list are not checked
// by the compiler, and each copy takes the size of its destination, so callers must pass buffers
// at least that large.
FSP_API int np__kdn_set_encryptkey(np_handle *h, const uint32_t values[6], const char hash[20],
                                   const char salt[16], const char material[40], int *err)
{
    *err = 0;
    if (!gate(h, 3, err)) return 0;
    if (!secrets_allowed(h, "encryption key", err)) return 0;
    // The fields are binary and go whole, zeros and all: the data service
    // must encipher with exactly the catalog's key.
    char b1[NDMP_KDN_KEY_HASH_SIZE], b2[NDMP_KDN_KEY_SALT_SIZE], b3[NDMP_KDN_KEY_MATERIAL_SIZE];
    std::memcpy(b1, hash, sizeof b1);
    std::memcpy(b2, salt, sizeof b2);
    std::memcpy(b3, material, sizeof b3);
    ndmp_kdn_set_encryptkey_request q{};
    std::memcpy(q.value, values, sizeof q.value);
    q.hash_len = sizeof b1;
    q.hash = b1;
    q.salt_len = sizeof b2;
    q.salt = b2;
    q.material_len = sizeof b3;
    q.material = b3;
    int ok = plain(h, k + 0x301, &q, err);
    // The local copies are wiped whether or not the request succeeded. explicit_bzero is used
    // because an ordinary memset of arrays that are not read again may be optimized away.
    explicit_bzero(b1, sizeof b1);
    explicit_bzero(b2, sizeof b2);
    explicit_bzero(b3, sizeof b3);
    return ok;
}

// Sends the arguments and returns the server's value, cut to its low 16 bits. The value is 0
// whenever no reply arrives, so the return code has to be checked to tell that from a real 0.
FSP_API int np__kdn_args(np_handle *h, const np_env *env, uint16_t *value, int *err)
{
    *value = 0;
    *err = 0;
    if (!gate(h, 3, err)) return 0;
    void *reply = nullptr;
    int rc = env_request(h, k + 0x302, env, &reply, err);
    if (rc < 0) return 0;
    if (reply != nullptr)
        *value = static_cast<uint16_t>(static_cast<ndmp_kdn_args_reply *>(reply)->value);
    // The value has to be read before this, because the reply is gone afterwards.
    kd::np::release(h);
    return rc;
}

FSP_API int np__kdn_mover_args(np_handle *h, const np_env *env, int *err)
{
    *err = 0;
    if (!gate(h, 3, err)) return 0;
    void *reply = nullptr;
    int rc = env_request(h, k + 0x303, env, &reply, err);
    if (rc < 0) return 0;
    kd::np::release(h);
    return rc;
}

FSP_API int np__kdn_set_sectionoid(np_handle *h, uint32_t oid, int *err)
{
    *err = 0;
    if (!gate(h, 3, err)) return 0;
    ndmp_kdn_set_sectionoid_request q{oid};
    return plain(h, k + 0x304, &q, err);
}

FSP_API int np__kdn_rdssock_closed(np_handle *h, int *err)
{
    *err = 0;
    if (!gate(h, 4, err)) return 0;
    return plain(h, k + 0x306, nullptr, err);
}

// Asks the mover to use the given address. The converted copy belongs to this function and is
// freed after the exchange, whatever its result.
FSP_API int np__kdn_mover_setconn(np_handle *h, const np_addr *addr, int *err)
{
    *err = 0;
    if (!gate(h, 4, err)) return 0;
    ndmp_kdn_addr_body q{};
    if (np__np_to_ndmp_addr(addr, &q.address, err) == 0) return 0;
    int ok = plain(h, k + 0x307, &q, err);
    np__free_ndmp_addr(&q.address);
    return ok;
}

FSP_API int np__kdn_get_device_xfer_limit(np_handle *h, uint32_t *limit, int *err)
{
    *limit = 0;
    *err = 0;
    if (!gate(h, 4, err)) return 0;
    void *reply = nullptr;
    int ok = kd::np::exchange(h, k + 0x380, nullptr, &reply, 0, err);
    // The reply is read only after a successful exchange and before it is released; on failure the
    // limit stays 0.
    if (ok) *limit = static_cast<ndmp_kdn_device_xfer_limit_reply *>(reply)->limit;
    kd::np::release(h);
    return ok;
}

// Fetches the server's interfaces as one block, a header followed by its entries, which the caller
// frees with np__free_interface_list. It is all or nothing: on failure *out stays null. A server
// without interfaces yields a list with count 0, not null.
FSP_API int np__kdn_get_interface_list(np_handle *h, np_iface_list **out, int *err)
{
    *out = nullptr;
    *err = 0;
    if (!gate(h, 4, err)) return 0;
    void *reply = nullptr;
    if (!kd::np::exchange(h, k + 0x381, nullptr, &reply, 0, err)) {
        kd::np::release(h);
        return 0;
    }
    auto *r = static_cast<ndmp_kdn_get_iface_list_reply *>(reply);
    // The count comes from the server, so the size is computed in 64 bits and compared with the
    // largest int before it is narrowed for mm__malloc.
    uint64_t size = sizeof(np_iface_list) + uint64_t{r->ifaces_len} * sizeof(np_iface);
    np_iface_list *list = nullptr;
    if (size <= 0x7FFFFFFF)
        list = static_cast<np_iface_list *>(mm__malloc(kIfaceTag, static_cast<int>(size)));
    if (list == nullptr) {
        kd::np::release(h);
        *err = NP_ERR_NO_MEM_SERVER;
        return 0;
    }
    // Clearing the block gives defined values to fields that iface_address leaves alone, such as
    // the address bytes of a local interface.
    std::memset(list, 0, static_cast<size_t>(size));
    list->count = r->ifaces_len;
    // Stops at the first address that cannot be converted, since err is also the loop condition.
    for (uint32_t i = 0; i < r->ifaces_len && *err == 0; ++i) {
        np_iface &e = list->entries[i];
        sncopystr(e.name, r->ifaces_val[i].name != nullptr ? r->ifaces_val[i].name : "",
                  sizeof e.name);
        e.in_use = 1;
        if (!iface_address(r->ifaces_val[i].address, &e)) *err = NP_ERR_BAD_ADDRESS;
    }
    // The names and addresses have been copied by now, so the reply can go before the result is
    // decided.
    kd::np::release(h);
    if (*err != 0) {
        mm__free(kIfaceTag, list);
        return 0;
    }
    *out = list;
    return 1;
}

FSP_API void np__free_interface_list(np_iface_list **list)
{
    if (*list != nullptr) mm__free(kIfaceTag, *list);
    *list = nullptr;
}

// This and the four requests after it only tell the server what to do, and they have no version
// check. The handshake on this side is a separate step, in np__sec_sslconnect.
FSP_API int np__sec_ssl_listen(np_handle *h, int *err)
{
    *err = 0;
    return plain(h, k + 0x200, nullptr, err);
}

FSP_API int np__sec_data_sslconnect(np_handle *h, int *err)
{
    *err = 0;
    return plain(h, k + 0x201, nullptr, err);
}

FSP_API int np__sec_data_ssllisten(np_handle *h, int *err)
{
    *err = 0;
    return plain(h, k + 0x202, nullptr, err);
}

FSP_API int np__sec_mover_sslconnect(np_handle *h, int *err)
{
    *err = 0;
    return plain(h, k + 0x203, nullptr, err);
}

FSP_API int np__sec_mover_ssllisten(np_handle *h, int *err)
{
    *err = 0;
    return plain(h, k + 0x204, nullptr, err);
}

FSP_API int np__sec_sslconnect(np_handle *h, int *err)
{
    *err = 0;
    // No ZN_HS_CREDENTIALS: the session may later be switched to plain.
    // Non-blocking: the connection's reads and writes wait for the socket in
    // slices that a cancel or the watchdog can end.
    return zn__ssl_handshake(ndmpGetCxt(h->conn), ZN_HS_WALLET | ZN_HS_NONBLOCKING, err);
}

// Takes the session out of encryption on both sides. Without SSL, or when it is already bypassed,
// it returns 1 and sends nothing. Once it succeeds, secrets_allowed refuses credentials and keys
// on this connection.
FSP_API int np__sec_ssl_noencrypt(np_handle *h, int *err)
{
    *err = 0;
    zn_cxt *cxt = ndmpGetCxt(h->conn);
    if (cxt == nullptr || zn__ssl_cxt_running(cxt) == 0 || zn__ssl_encryption_bypassed(cxt) != 0)
        return 1;
    // The server is asked first, so that the request and its reply still travel encrypted. If it
    // refuses, this side keeps encrypting and the session goes on as before.
    if (plain(h, k + 0x205, nullptr, err) == 0) return 0;
    // The server has left encryption: a session that cannot follow it can
    // only be ended.
    if (zn__ssl_set_bypass_mode(cxt, 1, err) == 0) {
        ndmpClose(h->conn);
        return 0;
    }
    return 1;
}

} // extern "C"
