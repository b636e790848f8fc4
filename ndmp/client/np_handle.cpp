// Accessors of the client handle, 64-bit values and class-version selectors.
#include <cstring>

#include "ndmp/client/internal/np_internal.h"
#include "platform/memory/memory.h"

namespace
{
const char kSelectorTag[] = "NDMPnp/client class-version selector list";
}

extern "C" {

// Splits a value into its upper and lower 32 bits: 0x123456789 becomes high 1 and low 0x23456789.
// np__quad_to_int64 reverses this exactly.
FSP_API ndmp_u_quad np__int64_to_quad(uint64_t v)
{
    return ndmp_u_quad{static_cast<uint32_t>(v >> 32), static_cast<uint32_t>(v)};
}

FSP_API uint64_t np__quad_to_int64(ndmp_u_quad q)
{
    // The cast must come before the shift; shifting a 32-bit value by 32 is undefined.
    return static_cast<uint64_t>(q.high) << 32 | q.low;
}

FSP_API void *np__set_client_data(np_handle *h, void *value)
{
    h->client_data = value;
    return value;
}

FSP_API void *np__get_client_data(const np_handle *h)
{
    return h->client_data;
}

FSP_API int np__protocol_version(const np_handle *h)
{
    return ndmpGetVersion(h->conn);
}

FSP_API void np__set_reply_timeout(np_handle *h, int milliseconds)
{
    ndmpSetReplyTimeout(h->conn, milliseconds);
}

FSP_API int np__reply_timeout(const np_handle *h)
{
    return ndmpGetReplyTimeout(h->conn);
}

// Tests whether position lies in the handle's window, start included and end excluded. Length 0
// means no position matches, and UINT64_MAX means every position does, whatever the offset.
FSP_API int np__in_mover_window(const np_handle *h, uint64_t position)
{
    if (h->window_length == 0) return 0;
    if (h->window_length == UINT64_MAX) return 1;
    // Subtracting keeps a window that reaches past 2^64 right.
    return position >= h->window_offset && position - h->window_offset < h->window_length ? 1 : 0;
}

FSP_API int np__free_message(np_handle *h, int *err)
{
    *err = 0;
    // The flag makes a repeated call harmless: the message is freed once, and later calls do
    // nothing and still return 1.
    if (h->reply_held != 0) {
        ndmpFreeMessage(h->conn);
        h->reply_held = 0;
    }
    return 1;
}

// Appends one class and version pair, creating the list when *list is null. Growing moves the list
// to a new block and updates *list, so other pointers to the old one become invalid. If memory
// runs out, the existing list is left intact.
FSP_API int np__add_class_version(np_class_versions **list, uint16_t cls, uint16_t version,
                                  int *err)
{
    *err = 0;
    np_class_versions *l = *list;
    if (l == nullptr || l->count == l->capacity) {
        // Room is added ten entries at a time: the eleventh entry moves a full list of 10 to one
        // of 20.
        int capacity = l == nullptr ? 10 : l->capacity + 10;
        size_t size =
            sizeof(np_class_versions) + static_cast<size_t>(capacity) * sizeof(np_class_version);
        auto *n =
            static_cast<np_class_versions *>(mm__malloc(kSelectorTag, static_cast<int>(size)));
        if (n == nullptr) {
            *err = NP_ERR_NO_MEMORY;
            return 0;
        }
        n->count = l == nullptr ? 0 : l->count;
        n->capacity = capacity;
        // The entries follow the header in the same block, which is why a single mm__free releases
        // both.
        n->entries = reinterpret_cast<np_class_version *>(n + 1);
        if (l != nullptr) {
            std::memcpy(n->entries, l->entries,
                        static_cast<size_t>(l->count) * sizeof(np_class_version));
            mm__free(kSelectorTag, l);
        }
        *list = l = n;
    }
    l->entries[l->count++] = np_class_version{cls, version};
    return 1;
}

FSP_API void np__free_class_versions(np_class_versions **list)
{
    if (*list != nullptr) mm__free(kSelectorTag, *list);
    *list = nullptr;
}

// Reading clears the value, so a second call returns 0 until a new reason is stored.
FSP_API uint32_t np__get_real_reason(np_handle *h)
{
    uint32_t r = h->real_reason;
    h->real_reason = 0;
    return r;
}

FSP_API uint64_t np__fh_lost_entries(const np_handle *h)
{
    return h->fh_lost_entries;
}

} // extern "C"
