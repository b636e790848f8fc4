/* Resource requirements: the list, its text forms and wire form, its
 * evaluation, and the release of a job's reservations. */
#include "core/jobs/job_manager.h"
#include "core/jobs/internal/job_manager_internal.h"

#include <cstring>

#include "platform/memory/memory.h"

namespace
{

// Builds, copies and frees lists of resource requirements. An entry and its texts share one block,
// so a single free releases both, and text1 and text2 must not be freed or replaced on their own.
// Copying goes through rj__add_rsrc, which keeps the layout in one place.
constexpr char kRsrcTag[] = "DVrj/resource";

bool has_text1(int type)
{
    return type == RJ_RSRC_READABLE_FILE || type == RJ_RSRC_READABLE_VOL ||
           type == RJ_RSRC_WRITABLE_VOL;
}

} // namespace

// What first and second point to depends on the type: uuids for a host or device, a uuid and a
// text for a readable file, texts for volumes.
int rj__add_rsrc(rj_rsrc **list, int level, int type, int flags, const void *first,
                 const void *second, rj_rsrc **made, int *err)
{
    *err = 0;
    if (made != nullptr) *made = nullptr;
    if (type < RJ_RSRC_NULL || type > RJ_RSRC_WRITABLE_VOL) {
        *err = RJ_ERR_BAD_RSRC_TYPE;
        return 0;
    }
    const char *t1 = nullptr, *t2 = nullptr;
    if (type == RJ_RSRC_READABLE_FILE)
        t1 = static_cast<const char *>(second);
    else if (type == RJ_RSRC_READABLE_VOL) {
        t1 = static_cast<const char *>(first);
        t2 = static_cast<const char *>(second);
    } else if (type == RJ_RSRC_WRITABLE_VOL)
        t1 = static_cast<const char *>(first);
    size_t n1 = t1 != nullptr ? std::strlen(t1) + 1 : 0;
    size_t n2 = t2 != nullptr ? std::strlen(t2) + 1 : 0;
    size_t size = sizeof(rj_rsrc) + n1 + n2;
    // Checked before the size is narrowed to int for the allocation.
    if (size > 0x7fffffff) {
        *err = RJ_ERR_NO_MEMORY;
        return 0;
    }
    // The zeroed block leaves a uuid that was not given as zeros.
    auto *r = static_cast<rj_rsrc *>(mm__calloc(kRsrcTag, 1, (int)size));
    if (r == nullptr) {
        *err = RJ_ERR_NO_MEMORY;
        return 0;
    }
    r->type = type;
    r->level = (uint8_t)level;
    r->flags = (uint8_t)flags;
    char *tail = reinterpret_cast<char *>(r + 1);
    if (t1 != nullptr) {
        std::memcpy(tail, t1, n1);
        r->text1 = tail;
        tail += n1;
    }
    if (t2 != nullptr) {
        std::memcpy(tail, t2, n2);
        r->text2 = tail;
    }
    switch (type) {
    case RJ_RSRC_HOST:
    case RJ_RSRC_READABLE_FILE:
        if (first != nullptr) r->first = *static_cast<const uu_uuid *>(first);
        break;
    case RJ_RSRC_DEVICE:
        if (first != nullptr) r->first = *static_cast<const uu_uuid *>(first);
        if (second != nullptr) r->second = *static_cast<const uu_uuid *>(second);
        // A nil uuid stands for any device or any host.
        r->any_device = uu__compare(&r->first, &uu__nil) == 0;
        r->any_host = uu__compare(&r->second, &uu__nil) == 0;
        break;
    default:
        break;
    }
    // New entries go to the end, because neighbouring level 2 entries are judged as one group and
    // order decides who is a neighbour.
    rj_rsrc **at = list;
    while (*at != nullptr)
        at = &(*at)->next;
    *at = r;
    if (made != nullptr) *made = r;
    return 1;
}

// The source must not be the list being extended, or the walk would keep meeting its own copies.
// On failure the entries already added stay on the list.
int rj__append_rsrc_list(rj_rsrc **list, const rj_rsrc *source, int *err)
{
    *err = 0;
    for (const rj_rsrc *s = source; s != nullptr; s = s->next) {
        // A readable file keeps its text in text1 but passes it as second, so the fields are
        // mapped back to the arguments that made them.
        const void *first = has_text1(s->type) && s->type != RJ_RSRC_READABLE_FILE
                                ? static_cast<const void *>(s->text1)
                                : &s->first;
        const void *second = s->type == RJ_RSRC_DEVICE ? &s->second
                             : s->type == RJ_RSRC_READABLE_FILE
                                 ? static_cast<const void *>(s->text1)
                             : s->type == RJ_RSRC_READABLE_VOL ? static_cast<const void *>(s->text2)
                                                               : nullptr;
        rj_rsrc *made = nullptr;
        if (!rj__add_rsrc(list, s->level, s->type, s->flags, first, second, &made, err)) return 0;
        if (s->type == RJ_RSRC_DEVICE) {
            // The source's flags win over those just derived from the uuids.
            made->any_device = s->any_device;
            made->any_host = s->any_host;
        }
    }
    return 1;
}

void rj__free_rsrc_list(rj_rsrc **list)
{
    rj_rsrc *r = *list;
    while (r != nullptr) {
        // The link is read before the block that holds it is freed.
        rj_rsrc *next = r->next;
        mm__free(kRsrcTag, r);
        r = next;
    }
    *list = nullptr;
}
