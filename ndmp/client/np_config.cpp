// The CONFIG requests.
#include <cstring>
#include <string>

#include "ndmp/client/internal/np_internal.h"
#include "platform/memory/memory.h"

namespace
{

// Sends the CONFIG requests and turns the replies into records the caller owns. Host info, server
// info and the extension list are single blocks with their texts or arrays behind the header; the
// butype, file system and device lists are chains of separately allocated nodes. In those chains a
// node is zeroed and linked before it is filled, so the public free function doubles as the
// cleanup for a half-built list. The extension calls also record class versions on the connection.
const char kHostTag[] = "NDMPnp/hostinfo";
const char kServerTag[] = "NDMPnp/serverinfo";
const char kButypeTag[] = "NDMPnp/butype";
const char kButypeNameTag[] = "NDMPnp/butype_name";
const char kFsTag[] = "NDMPnp/fs";
const char kFsTypeTag[] = "NDMPnp/fs_type";
const char kFsLogicalTag[] = "NDMPnp/fs_logical_device";
const char kFsPhysicalTag[] = "NDMPnp/fs_physical_device";
const char kFsStatusTag[] = "NDMPnp/fs_status";
const char kExtListTag[] = "NDMPnp/extension list";
const char kExtVersionsTag[] = "NDMPnp/ext versions";

// The tag set for one device kind. device_info allocates with it, and np__free_device_info picks
// the same set again from the node's scsi flag.
struct DeviceTags {
    const char *info, *model, *cap, *device;
};
const DeviceTags kTape = {"NDMPnp/tape info", "NDMPnp/tape model", "NDMPnp/tape cap",
                          "NDMPnp/tape cap device"};
const DeviceTags kScsi = {"NDMPnp/scsi info", "NDMPnp/scsi model", "NDMPnp/scsi cap",
                          "NDMPnp/scsi cap device"};

// A null text is copied as an empty string, so a null result can mean one thing: the allocation
// failed.
char *copy_text(const char *tag, const char *s)
{
    if (s == nullptr) s = "";
    size_t n = std::strlen(s) + 1;
    auto *p = static_cast<char *>(mm__malloc(tag, static_cast<int>(n)));
    if (p != nullptr) std::memcpy(p, s, n);
    return p;
}

// The null test is for nodes whose texts were not all copied.
void free_text(const char *tag, char *s)
{
    if (s != nullptr) mm__free(tag, s);
}

template <typename T> T *new_node(const char *tag)
{
    auto *n = static_cast<T *>(mm__malloc(tag, sizeof(T)));
    // Zeroed links, texts and env lists are what let the free functions take a node that was
    // abandoned halfway.
    if (n != nullptr) std::memset(n, 0, sizeof(T));
    return n;
}

// Adds the pairs in order, with null names and values as empty strings. On false the pairs added
// so far stay in *env, and the caller frees them along with the node.
bool env_of(const ndmp_pval *pvals, uint32_t count, np_env **env)
{
    for (uint32_t i = 0; i < count; ++i)
        if (np__add_env(env, pvals[i].name != nullptr ? pvals[i].name : "",
                        pvals[i].value != nullptr ? pvals[i].value : "") == 0)
            return false;
    return true;
}

// Host info v2 column and server info column of the auth type table.
uint32_t auth_bit(uint32_t wire, bool server)
{
    switch (wire) {
    case NDMP_AUTH_NONE:
        return NP_AUTH_NONE;
    case NDMP_AUTH_TEXT:
        return NP_AUTH_TEXT;
    case NDMP_AUTH_MD5:
        return NP_AUTH_MD5;
    case NDMP_AUTH_VOID:
        // The one value the two columns disagree on: server info reads it as SSL, host info as
        // undefined.
        return server ? NP_AUTH_SSL : NP_AUTH_UNDEFINED;
    case NDMP_AUTH_TOKEN:
        return NP_AUTH_TOKEN;
    default:
        return NP_AUTH_UNDEFINED;
    }
}

// Turns a wire address type into a flag, so that a list of types can be ORed into one mask.
uint32_t connection_bit(uint32_t wire)
{
    switch (wire) {
    case NDMP_ADDR_LOCAL:
        return NP_CONN_TYPE_BIT(NP_ADDR_LOCAL);
    case NDMP_ADDR_TCP:
        return NP_CONN_TYPE_BIT(NP_ADDR_TCP);
    case NDMP_ADDR_FC:
        return NP_CONN_TYPE_BIT(NP_ADDR_FC);
    case NDMP_ADDR_IPC:
        return NP_CONN_TYPE_BIT(NP_ADDR_IPC);
    case NDMP_ADDR_TCP6:
        return NP_CONN_TYPE_BIT(NP_ADDR_TCP6);
    case NDMP_ADDR_RDS:
        return NP_CONN_TYPE_BIT(NP_ADDR_RDS);
    case NDMP_ADDR_RDMA:
        return NP_CONN_TYPE_BIT(NP_ADDR_RDMA);
    default:
        return NP_CONN_TYPE_UNKNOWN;
    }
}

// The no-rewind flag is inverted: it is set when the wire has neither rewind nor unload. So 0
// gives NO_REWIND, 1 gives nothing, 4 gives NO_REWIND and RAW, and 6 gives UNLOAD and RAW.
uint32_t tape_attrs(uint32_t wire)
{
    constexpr uint32_t kRewind = 1, kUnload = 2, kRaw = 4;
    uint32_t bits = 0;
    if ((wire & (kRewind | kUnload)) == 0) bits |= NP_TAPE_ATTR_NO_REWIND;
    if ((wire & kUnload) != 0) bits |= NP_TAPE_ATTR_UNLOAD;
    if ((wire & kRaw) != 0) bits |= NP_TAPE_ATTR_RAW;
    return bits;
}

// One block of the record and its texts, in the given order behind it.
template <typename R>
R *info_block(const char *tag, const char *const *texts, char *R::*const *fields, int n)
{
    // Texts "ab" and "c" add 3 + 2 bytes to the record size, terminators included; a null text
    // counts as empty and adds 1. The copy loop below must measure the same way, or it would run
    // past the block.
    size_t size = sizeof(R);
    for (int i = 0; i < n; ++i)
        size += std::strlen(texts[i] != nullptr ? texts[i] : "") + 1;
    if (size > 0x7FFFFFFF) return nullptr;
    auto *r = static_cast<R *>(mm__malloc(tag, static_cast<int>(size)));
    if (r == nullptr) return nullptr;
    std::memset(r, 0, sizeof(R));
    char *at = reinterpret_cast<char *>(r + 1);
    for (int i = 0; i < n; ++i) {
        const char *t = texts[i] != nullptr ? texts[i] : "";
        size_t len = std::strlen(t) + 1;
        std::memcpy(at, t, len);
        // Points the member named by fields[i] at its copy, so texts and fields must be in the
        // same order and both hold n items. The texts live in the record's block and must not be
        // freed one by one.
        r->*fields[i] = at;
        at += len;
    }
    return r;
}

// Ends a request whose reply arrived but could not be turned into a record. It returns 0 so
// callers can return its result directly, and the reply must not be read afterwards.
int fail(ndmp_connection *c, int code, int *err)
{
    ndmpFreeMessage(c);
    *err = code;
    return 0;
}

// Common to tape and scsi, whose replies share one layout. Devices and their capabilities keep the
// order of the reply. On failure *out is null again, because np__free_device_info empties the
// list.
int device_info(np_handle *h, uint32_t code, const DeviceTags &tags, bool scsi,
                np_device_info **out, int *err)
{
    *out = nullptr;
    *err = 0;
    void *reply = nullptr;
    if (!kd::np::exchange(h, code, nullptr, &reply, 0, err)) {
        kd::np::release(h);
        return 0;
    }
    auto *r = static_cast<ndmp_config_get_device_info_reply *>(reply);
    np_device_info **tail = out;
    for (uint32_t i = 0; i < r->device_info_len; ++i) {
        const ndmp_device_info &d = r->device_info_val[i];
        auto *node = new_node<np_device_info>(tags.info);
        if (node == nullptr) {
            // Releases the devices finished before this one.
            np__free_device_info(out);
            return fail(h->conn, NP_ERR_NO_MEMORY, err);
        }
        // Set before a step that can fail, since np__free_device_info reads it to choose the tags.
        node->scsi = scsi ? 1 : 0;
        *tail = node;
        tail = &node->next;
        node->model = copy_text(tags.model, d.model);
        bool ok = node->model != nullptr;
        // A second tail pointer, restarted for each device, appends to that device's own
        // capability list.
        np_device_cap **ctail = &node->caps;
        for (uint32_t j = 0; ok && j < d.caplist_len; ++j) {
            const ndmp_device_capability &cap = d.caplist_val[j];
            auto *cn = new_node<np_device_cap>(tags.cap);
            ok = cn != nullptr;
            // Leaves before the link below, so the list does not receive a null node and the code
            // does not go on to fill one.
            if (!ok) break;
            *ctail = cn;
            ctail = &cn->next;
            cn->device = copy_text(tags.device, cap.device);
            // The attribute bits are translated for tapes; scsi capabilities report 0.
            cn->attrs = scsi ? 0 : tape_attrs(cap.attr);
            // The env is filled last and is skipped when the device name could not be copied.
            ok = cn->device != nullptr && env_of(cap.capability_val, cap.capability_len, &cn->env);
        }
        if (!ok) {
            np__free_device_info(out);
            return fail(h->conn, NP_ERR_NO_MEMORY, err);
        }
    }
    kd::np::release(h);
    return 1;
}

} // namespace

extern "C" {

FSP_API int np__config_get_host_info(np_handle *h, np_host_info **out, int *err)
{
    *out = nullptr;
    *err = 0;
    void *reply = nullptr;
    if (!kd::np::exchange(h, 0x100, nullptr, &reply, 0, err)) {
        kd::np::release(h);
        return 0;
    }
    // Both reply forms begin alike; version 2 adds the auth types.
    auto *r = static_cast<ndmp_config_get_host_info_reply *>(reply);
    // Same order as kFields below; swapping entries in one table alone would put texts into the
    // wrong members.
    const char *texts[] = {r->hostname, r->os_vers, r->os_type, r->hostid};
    static char *np_host_info::*const kFields[] = {&np_host_info::host_name,
                                                   &np_host_info::os_version,
                                                   &np_host_info::os_type, &np_host_info::host_id};
    np_host_info *info = info_block<np_host_info>(kHostTag, texts, kFields, 4);
    if (info == nullptr) return fail(h->conn, NP_ERR_NO_MEMORY, err);
    // Under other versions the reply has no auth types to read, and info->auth_types keeps the
    // zero from info_block.
    if (ndmpGetVersion(h->conn) == 2) {
        auto *r2 = static_cast<ndmp_config_get_host_info_reply_v2 *>(reply);
        for (uint32_t i = 0; i < r2->auth_type_len; ++i)
            info->auth_types |= auth_bit(r2->auth_type_val[i], false);
    }
    kd::np::release(h);
    *out = info;
    return 1;
}

FSP_API int np__config_get_server_info(np_handle *h, np_server_info **out, int *err)
{
    *out = nullptr;
    *err = 0;
    void *reply = nullptr;
    if (!kd::np::exchange(h, 0x108, nullptr, &reply, 0, err)) {
        kd::np::release(h);
        return 0;
    }
    auto *r = static_cast<ndmp_config_get_server_info_reply *>(reply);
    const char *texts[] = {r->vendor_name, r->product_name, r->revision_number};
    static char *np_server_info::*const kFields[] = {
        &np_server_info::vendor, &np_server_info::product, &np_server_info::revision};
    np_server_info *info = info_block<np_server_info>(kServerTag, texts, kFields, 3);
    if (info == nullptr) return fail(h->conn, NP_ERR_NO_MEMORY, err);
    // The flags are ORed, so a type listed twice changes nothing. Here the server column of
    // auth_bit applies.
    for (uint32_t i = 0; i < r->auth_type_len; ++i)
        info->auth_types |= auth_bit(r->auth_type_val[i], true);
    kd::np::release(h);
    *out = info;
    return 1;
}

// The texts sit in the same block and go with it. A null *info is accepted, and *info is null
// afterwards.
FSP_API void np__free_host_info(np_host_info **info)
{
    if (*info != nullptr) mm__free(kHostTag, *info);
    *info = nullptr;
}

FSP_API void np__free_server_info(np_server_info **info)
{
    if (*info != nullptr) mm__free(kServerTag, *info);
    *info = nullptr;
}

// *attrs is 0 unless the exchange succeeds.
FSP_API int np__config_get_butype_attr(np_handle *h, const char *name, uint32_t *attrs, int *err)
{
    *attrs = 0;
    *err = 0;
    ndmp_config_get_butype_attr_request_v2 q{const_cast<char *>(name)};
    void *reply = nullptr;
    int ok = kd::np::exchange(h, 0x101, &q, &reply, 0, err);
    if (ok) *attrs = static_cast<ndmp_config_get_butype_attr_reply_v2 *>(reply)->attrs;
    kd::np::release(h);
    return ok;
}

// Returns the backup types in reply order, each with its name and default env. An empty reply
// succeeds with *out null.
FSP_API int np__config_get_butype_info(np_handle *h, np_butype **out, int *err)
{
    *out = nullptr;
    *err = 0;
    void *reply = nullptr;
    if (!kd::np::exchange(h, 0x104, nullptr, &reply, 0, err)) {
        kd::np::release(h);
        return 0;
    }
    auto *r = static_cast<ndmp_config_get_butype_info_reply *>(reply);
    np_butype **tail = out;
    for (uint32_t i = 0; i < r->butype_info_len; ++i) {
        const ndmp_butype_info &b = r->butype_info_val[i];
        auto *node = new_node<np_butype>(kButypeTag);
        bool ok = node != nullptr;
        if (ok) {
            *tail = node;
            tail = &node->next;
            node->attrs = b.attrs;
            node->name = copy_text(kButypeNameTag, b.butype_name);
            // The name is tested first, so env_of does not run for a node that is about to be
            // dropped.
            ok = node->name != nullptr &&
                 env_of(b.default_env_val, b.default_env_len, &node->default_env);
        }
        if (!ok) {
            // The failing node is already linked if it was allocated, so this frees it together
            // with the earlier ones and nulls *out.
            np__free_butype_info(out);
            return fail(h->conn, NP_ERR_NO_MEMORY, err);
        }
    }
    kd::np::release(h);
    return 1;
}

// Returns one node per file system, in reply order, released with np__free_fs_info.
FSP_API int np__config_get_fs_info(np_handle *h, np_fs **out, int *err)
{
    *out = nullptr;
    *err = 0;
    void *reply = nullptr;
    if (!kd::np::exchange(h, 0x105, nullptr, &reply, 0, err)) {
        kd::np::release(h);
        return 0;
    }
    auto *r = static_cast<ndmp_config_get_fs_info_reply *>(reply);
    np_fs **tail = out;
    for (uint32_t i = 0; i < r->fs_info_len; ++i) {
        const ndmp_fs_info &f = r->fs_info_val[i];
        auto *node = new_node<np_fs>(kFsTag);
        bool ok = node != nullptr;
        if (ok) {
            *tail = node;
            tail = &node->next;
            node->invalid = f.invalid;
            // The four copies are made without a test in between. A failed one leaves null, which
            // the check below catches and free_text tolerates.
            node->type = copy_text(kFsTypeTag, f.fs_type);
            node->logical_device = copy_text(kFsLogicalTag, f.fs_logical_device);
            node->physical_device = copy_text(kFsPhysicalTag, f.fs_physical_device);
            node->status = copy_text(kFsStatusTag, f.fs_status);
            node->total_size = np__quad_to_int64(f.total_size);
            node->used_size = np__quad_to_int64(f.used_size);
            node->avail_size = np__quad_to_int64(f.avail_size);
            node->total_inodes = np__quad_to_int64(f.total_inodes);
            node->used_inodes = np__quad_to_int64(f.used_inodes);
            ok = node->type != nullptr && node->logical_device != nullptr &&
                 node->physical_device != nullptr && node->status != nullptr &&
                 env_of(f.fs_env_val, f.fs_env_len, &node->env);
        }
        if (!ok) {
            np__free_fs_info(out);
            return fail(h->conn, NP_ERR_NO_MEMORY, err);
        }
    }
    kd::np::release(h);
    return 1;
}

FSP_API int np__config_get_tape_info(np_handle *h, np_device_info **out, int *err)
{
    return device_info(h, 0x106, kTape, false, out, err);
}

FSP_API int np__config_get_scsi_info(np_handle *h, np_device_info **out, int *err)
{
    return device_info(h, 0x107, kScsi, true, out, err);
}

// Moves *list on before freeing the node, so no freed link is read, and leaves it null at the end.
FSP_API void np__free_butype_info(np_butype **list)
{
    while (*list != nullptr) {
        np_butype *n = *list;
        *list = n->next;
        free_text(kButypeNameTag, n->name);
        np__free_env_list(&n->default_env);
        mm__free(kButypeTag, n);
    }
}

FSP_API void np__free_fs_info(np_fs **list)
{
    while (*list != nullptr) {
        np_fs *n = *list;
        *list = n->next;
        free_text(kFsTypeTag, n->type);
        free_text(kFsLogicalTag, n->logical_device);
        free_text(kFsPhysicalTag, n->physical_device);
        free_text(kFsStatusTag, n->status);
        np__free_env_list(&n->env);
        mm__free(kFsTag, n);
    }
}

// Also called by device_info on a half-built list, so a node may lack its model or have a
// capability without a device name.
FSP_API void np__free_device_info(np_device_info **list)
{
    while (*list != nullptr) {
        np_device_info *n = *list;
        *list = n->next;
        // Chosen per node, since the list itself does not say whether it came from the tape or the
        // scsi request.
        const DeviceTags &tags = n->scsi != 0 ? kScsi : kTape;
        // The capabilities go first, while the node that leads to them still exists.
        while (n->caps != nullptr) {
            np_device_cap *c = n->caps;
            n->caps = c->next;
            free_text(tags.device, c->device);
            np__free_env_list(&c->env);
            mm__free(tags.cap, c);
        }
        free_text(tags.model, n->model);
        mm__free(tags.info, n);
    }
}

// Builds a mask with one flag per address type offered: a server listing TCP and TCP6 yields both
// flags. Wire types without a case add NP_CONN_TYPE_UNKNOWN instead of failing the call.
FSP_API int np__config_get_connection_type(np_handle *h, uint32_t *types, int *err)
{
    *types = 0;
    *err = 0;
    void *reply = nullptr;
    int ok = kd::np::exchange(h, 0x102, nullptr, &reply, 0, err);
    if (ok) {
        auto *r = static_cast<ndmp_config_get_connection_type_reply *>(reply);
        for (uint32_t i = 0; i < r->addr_types_len; ++i)
            *types |= connection_bit(r->addr_types_val[i]);
    }
    kd::np::release(h);
    return ok;
}

// Asks for the attributes of one auth type and hands back the MD5 challenge. The challenge buffer
// is zeroed on success for the other types and is not written when the call fails.
FSP_API int np__config_get_auth_attr(np_handle *h, int auth_type, unsigned char challenge[64],
                                     int *err)
{
    *err = 0;
    ndmp_config_get_auth_attr_request q{};
    switch (auth_type) {
    case NP_AUTH_NONE:
        q.auth_type = NDMP_AUTH_NONE;
        break;
    case NP_AUTH_TEXT:
        q.auth_type = NDMP_AUTH_TEXT;
        break;
    case NP_AUTH_MD5:
        q.auth_type = NDMP_AUTH_MD5;
        break;
    case NP_AUTH_TOKEN:
        q.auth_type = NDMP_AUTH_TOKEN;
        break;
    // Types without a case are refused before a request goes out, so there is nothing to release.
    default:
        *err = NP_ERR_BAD_AUTH_TYPE;
        return 0;
    }
    void *reply = nullptr;
    int ok = kd::np::exchange(h, 0x103, &q, &reply, 0, err);
    if (ok) {
        std::memset(challenge, 0, 64);
        const ndmp_auth_attr &a =
            static_cast<ndmp_config_get_auth_attr_reply *>(reply)->server_attr;
        // The challenge is one arm of a union, so it is read just when the reply itself says MD5
        // as well as the caller.
        if (auth_type == NP_AUTH_MD5 && a.auth_type == NDMP_AUTH_MD5)
            std::memcpy(challenge, a.u.challenge, 64);
    }
    kd::np::release(h);
    return ok;
}

// Returns the extension classes with their versions in one block and records a version for each
// class that lists one. On failure *out stays null, though versions recorded for earlier classes
// remain on the connection.
FSP_API int np__config_get_ext_list(np_handle *h, np_ext_list **out, int *err)
{
    *out = nullptr;
    *err = 0;
    void *reply = nullptr;
    if (!kd::np::exchange(h, 0x10A, nullptr, &reply, 0, err)) {
        kd::np::release(h);
        return 0;
    }
    auto *r = static_cast<ndmp_config_get_ext_list_reply *>(reply);
    // The layout is header, then class array, then the version numbers of the classes in turn. Two
    // classes with 3 and 1 versions take the header, 2 class records and 4 * 2 = 8 bytes.
    size_t size = sizeof(np_ext_list) + r->class_list_len * sizeof(np_ext_class);
    for (uint32_t i = 0; i < r->class_list_len; ++i) {
        // The count is stored in 16 bits below, so a larger one would be cut short.
        if (r->class_list_val[i].ext_version_len > 0xFFFF)
            return fail(h->conn, NP_ERR_BAD_VALUE, err);
        size += r->class_list_val[i].ext_version_len * sizeof(uint16_t);
    }
    if (size > 0x7FFFFFFF) return fail(h->conn, NP_ERR_BAD_VALUE, err);
    auto *list = static_cast<np_ext_list *>(mm__malloc(kExtListTag, static_cast<int>(size)));
    if (list == nullptr) return fail(h->conn, NP_ERR_NO_MEMORY, err);
    list->count = r->class_list_len;
    list->classes = reinterpret_cast<np_ext_class *>(list + 1);
    // The first byte behind the class array. From here slot runs through the version area without
    // going back to the start for a new class.
    auto *slot = reinterpret_cast<uint16_t *>(list->classes + list->count);
    // Stops on *err as well, because the break in the inner loop leaves that loop alone.
    for (uint32_t i = 0; i < r->class_list_len && *err == 0; ++i) {
        const ndmp_class_list &cl = r->class_list_val[i];
        np_ext_class &e = list->classes[i];
        e.cls = cl.ext_class_id;
        e.count = static_cast<uint16_t>(cl.ext_version_len);
        // A class without versions gets count 0 and a pointer to where the next class begins, so
        // count must be checked before reading.
        e.versions = slot;
        for (uint32_t j = 0; j < cl.ext_version_len; ++j) {
            *slot++ = cl.ext_version_val[j];
            // The first version the server lists is the one it prefers.
            if (j == 0 &&
                ndmpSetClassVersion(h->conn, cl.ext_class_id, cl.ext_version_val[0], err) == 0)
                break;
        }
    }
    // Confirms that the filling loop used exactly the bytes counted above. It is skipped after an
    // earlier error, when slot has stopped short by design.
    if (*err == 0 && reinterpret_cast<char *>(slot) != reinterpret_cast<char *>(list) + size)
        *err = NP_ERR_MEMORY_SKEW;
    // Held until here because the loop reads classes and versions straight from the reply.
    kd::np::release(h);
    if (*err != 0) {
        mm__free(kExtListTag, list);
        return 0;
    }
    *out = list;
    return 1;
}

FSP_API void np__free_ext_list(np_ext_list **list)
{
    if (*list != nullptr) mm__free(kExtListTag, *list);
    *list = nullptr;
}

// Sends the chosen class versions and, once the server has accepted them, records them on the
// connection. A null or empty list is sent as a selection of zero entries.
FSP_API int np__config_set_ext_list(np_handle *h, const np_class_versions *list, int *err)
{
    *err = 0;
    ndmp_config_set_ext_list_request q{0, nullptr};
    if (list != nullptr && list->count > 0) {
        // A temporary array for the request alone; it is freed before the function returns.
        q.ndmp_selected_ext_val = static_cast<ndmp_class_version *>(mm__malloc(
            kExtVersionsTag, static_cast<int>(list->count * sizeof(ndmp_class_version))));
        if (q.ndmp_selected_ext_val == nullptr) {
            *err = NP_ERR_NO_MEMORY;
            return 0;
        }
        for (int i = 0; i < list->count; ++i)
            q.ndmp_selected_ext_val[i] =
                ndmp_class_version{list->entries[i].cls, list->entries[i].version};
        q.ndmp_selected_ext_len = static_cast<uint32_t>(list->count);
    }
    void *reply = nullptr;
    int ok = kd::np::exchange(h, 0x109, &q, &reply, 0, err);
    kd::np::release(h);
    // Runs after the exchange, so a refused selection leaves the connection's versions unchanged.
    // It stops at the first failure, and versions set before that one stay set.
    for (uint32_t i = 0; ok && i < q.ndmp_selected_ext_len; ++i)
        ok = ndmpSetClassVersion(h->conn, q.ndmp_selected_ext_val[i].ext_class_id,
                                 q.ndmp_selected_ext_val[i].ext_version, err);
    // Freed last, because both the request and the loop above read from it.
    if (q.ndmp_selected_ext_val != nullptr) mm__free(kExtVersionsTag, q.ndmp_selected_ext_val);
    return *err == 0 ? 1 : 0;
}

} // extern "C"
