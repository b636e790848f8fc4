// The restartable-backup requests (class 0x2050 at version 2).
#include <cerrno>
#include <cstring>

#include "ndmp/client/internal/np_internal.h"
#include "platform/memory/memory.h"

namespace
{

// Sends the restartable-backup requests and copies their replies into memory the caller owns. A
// request is built on the stack, kd::np::exchange sends it and supplies the reply, the needed
// parts are copied out, and kd::np::release ends it on success and failure alike. A restart
// context is an opaque run of bytes: new_cxth copies it out of a reply, and wire lends it to a
// later request without copying.
const char kCxthTag[] = "NDMPnp/restart context handle";
const char kEntryTag[] = "NDMPnp/context list entry";
const char kButypeTag[] = "NDMPnp/restart context backup type";
// Added to the request number to form the message code: n + 0x506 is 0x20500506.
constexpr uint32_t n = 0x20500000u;

// Header and context bytes share one block. Null means either too large or no memory, and callers
// report both as lack of memory.
np_bre_cxth *new_cxth(const ndmp_bre_context &c)
{
    size_t size = sizeof(np_bre_cxth) + c.context_len;
    // The allocator takes an int, so a larger size would be cut by the cast.
    if (size > 0x7FFFFFFF) return nullptr;
    auto *h = static_cast<np_bre_cxth *>(mm__malloc(kCxthTag, static_cast<int>(size)));
    if (h == nullptr) return nullptr;
    h->length = c.context_len;
    if (c.context_len > 0) std::memcpy(h->bytes, c.context_val, c.context_len);
    return h;
}

// Borrows the bytes, so h must outlive the request that uses the result. A null handle becomes an
// empty context.
ndmp_bre_context wire(const np_bre_cxth *h)
{
    if (h == nullptr) return ndmp_bre_context{0, nullptr};
    return ndmp_bre_context{h->length,
                            const_cast<char *>(reinterpret_cast<const char *>(h->bytes))};
}

uint32_t halt_reason(uint32_t wire)
{
    static const uint32_t kReasons[] = {NP_REASON_NOT_IN_PROGRESS, NP_REASON_SUCCESSFUL,
                                        NP_REASON_ABORTED, NP_REASON_INTERNAL_ERROR,
                                        NP_REASON_CONNECT_ERROR};
    // The wire value is the table index: 2 gives NP_REASON_ABORTED, and 5 or more gives 0.
    return wire < 5 ? kReasons[wire] : 0u;
}

// For requests where success is the whole answer; the reply body is ignored.
int plain(np_handle *h, uint32_t code, void *body, int *err)
{
    *err = 0;
    void *reply = nullptr;
    int ok = kd::np::exchange(h, code, body, &reply, 0, err);
    kd::np::release(h);
    return ok;
}

} // namespace

extern "C" {

FSP_API int np__bre_create_context(np_handle *h, np_bre_cxth **out, int *err)
{
    *out = nullptr;
    *err = 0;
    void *reply = nullptr;
    if (!kd::np::exchange(h, n + 0x500, nullptr, &reply, 0, err)) {
        kd::np::release(h);
        return 0;
    }
    *out = new_cxth(static_cast<ndmp_bre_create_context_reply *>(reply)->context);
    // Released after the copy, since the context bytes belong to the reply, and before the null
    // test, so both outcomes pass through here once.
    kd::np::release(h);
    if (*out == nullptr) {
        *err = NP_ERR_NO_MEMORY;
        return 0;
    }
    return 1;
}

// Asks the server to drop the context. The local handle stays valid until np__bre_free_cxth.
FSP_API int np__bre_delete_context(np_handle *h, const np_bre_cxth *cxth, int *err)
{
    ndmp_bre_delete_context_request q{wire(cxth)};
    return plain(h, n + 0x501, &q, err);
}

FSP_API int np__bre_flush_file_history(np_handle *h, int *err)
{
    return plain(h, n + 0x502, nullptr, err);
}

FSP_API int np__bre_preset_mover(np_handle *h, uint64_t bytes_moved, uint32_t record_num, int *err)
{
    ndmp_bre_preset_mover_request q{np__int64_to_quad(bytes_moved), record_num};
    return plain(h, n + 0x503, &q, err);
}

// The offset goes out as bytes_moved and the position in its node form. pos must not be null.
FSP_API int np__bre_restart_backup_node(np_handle *h, const np_bre_cxth *cxth, uint64_t offset,
                                        const np_bre_node_pos *pos, int *err)
{
    ndmp_bre_restart_backup_request q{};
    q.context = wire(cxth);
    q.bytes_moved = np__int64_to_quad(offset);
    q.position.type = NDMP_BRE_FH_NODE;
    q.position.u.node.node = np__int64_to_quad(pos->node);
    q.position.u.node.fh_info = np__int64_to_quad(pos->fh_info);
    return plain(h, n + 0x504, &q, err);
}

FSP_API int np__bre_get_server_info(np_handle *h, uint32_t values[4], int *err)
{
    // The four values read as zero if the exchange fails.
    std::memset(values, 0, 4 * sizeof values[0]);
    *err = 0;
    void *reply = nullptr;
    int ok = kd::np::exchange(h, n + 0x505, nullptr, &reply, 0, err);
    if (ok)
        std::memcpy(values, static_cast<ndmp_bre_get_server_info_reply *>(reply)->value,
                    4 * sizeof values[0]);
    kd::np::release(h);
    return ok;
}

// Returns the contexts in server order. The nodes own their cxth, butype and env, all freed by
// np__bre_free_context_list, so a caller must not free or keep a cxth taken from the list. An
// empty list succeeds with *out null.
FSP_API int np__bre_get_context_list(np_handle *h, np_bre_context **out, int *err)
{
    *out = nullptr;
    *err = 0;
    void *reply = nullptr;
    if (!kd::np::exchange(h, n + 0x506, nullptr, &reply, 0, err)) {
        kd::np::release(h);
        return 0;
    }
    auto *r = static_cast<ndmp_bre_get_context_list_reply *>(reply);
    np_bre_context *head = nullptr, **tail = &head;
    for (uint32_t i = 0; i < r->contexts_len && *err == 0; ++i) {
        const ndmp_bre_context_state &c = r->contexts_val[i];
        auto *node = static_cast<np_bre_context *>(mm__malloc(kEntryTag, sizeof(np_bre_context)));
        if (node == nullptr) {
            *err = errno != 0 ? errno : ENOMEM;
            break;
        }
        // Zeroed and linked before its members are allocated, so a failure further down leaves a
        // node the list release can handle.
        std::memset(node, 0, sizeof *node);
        *tail = node;
        tail = &node->next;
        node->time_stamp = c.time_stamp;
        node->flags = c.flags;
        node->halt_reason = halt_reason(c.halt_reason);
        const char *bt = c.bu_type != nullptr ? c.bu_type : "";
        size_t len = std::strlen(bt) + 1;
        node->cxth = new_cxth(c.context);
        // A text too long for an int size leaves butype null, which the test below treats as a
        // failure.
        if (len <= 0x7FFFFFFF)
            node->butype = static_cast<char *>(mm__malloc(kButypeTag, static_cast<int>(len)));
        if (node->cxth == nullptr || node->butype == nullptr ||
            np__pval_to_env(c.env_val, c.env_len, &node->env) == 0) {
            *err = errno != 0 ? errno : ENOMEM;
            break;
        }
        std::memcpy(node->butype, bt, len);
    }
    kd::np::release(h);
    if (*err != 0) {
        np__bre_free_context_list(&head);
        return 0;
    }
    *out = head;
    return 1;
}

FSP_API int np__bre_get_path_info(np_handle *h, const char *path, uint32_t *flags, int *err)
{
    *flags = 0;
    *err = 0;
    // A null path is sent as an empty string.
    ndmp_bre_get_path_info_request q{const_cast<char *>(path != nullptr ? path : "")};
    void *reply = nullptr;
    int ok = kd::np::exchange(h, n + 0x507, &q, &reply, 0, err);
    if (ok) *flags = static_cast<ndmp_bre_get_path_info_reply *>(reply)->flags;
    kd::np::release(h);
    return ok;
}

// Accepts a null pointer and a null handle, which a half-built list node can hold.
FSP_API void np__bre_free_cxth(np_bre_cxth **cxth)
{
    if (cxth == nullptr || *cxth == nullptr) return;
    mm__free(kCxthTag, *cxth);
    *cxth = nullptr;
}

// Unlinks a node before freeing it, and leaves *head null.
FSP_API void np__bre_free_context_list(np_bre_context **head)
{
    while (*head != nullptr) {
        np_bre_context *node = *head;
        *head = node->next;
        np__bre_free_cxth(&node->cxth);
        np__free_env_list(&node->env);
        if (node->butype != nullptr) mm__free(kButypeTag, node->butype);
        mm__free(kEntryTag, node);
    }
}

} // extern "C"
