// Recover names and their wire arrays, copies of host and server info, and
// the 64-bit format.
#include <cstdio>
#include <cstring>

#include "ndmp/client/internal/np_internal.h"
#include "platform/memory/memory.h"
#include "platform/text/text.h"

namespace
{

// Builds and releases what a recover passes around: a list of np_rname entries grown by
// np__add_rname, the flat wire arrays made from that list, and deep copies of host and server
// info. List entries and info copies are single blocks with their texts packed behind the struct,
// so one free releases an entry whole. The wire arrays only borrow the list's texts, so the list
// has to outlive them.
const char kRnameTag[] = "NDMPnp/recover name";
const char kNlistTag[] = "NDMPnp/name list";
// Copies are released by the same operations as the names they copy, so they
// carry those names' tags.
const char kHostTag[] = "NDMPnp/hostinfo";
const char kServerTag[] = "NDMPnp/serverinfo";

// An empty list counts as 0, which lets both converters return before allocating.
uint32_t count_of(const np_rname *head)
{
    uint32_t n = 0;
    for (; head != nullptr; head = head->next)
        ++n;
    return n;
}

// The entries are not filled here; the caller has to set all n of them. Failure is reported as
// NP_ERR_NO_MEM_SERVER, where copy_info uses NP_ERR_NO_MEMORY.
template <typename T> T *name_array(uint32_t n, int *err)
{
    auto *a = static_cast<T *>(mm__malloc(kNlistTag, static_cast<int>(n * sizeof(T))));
    if (a == nullptr) *err = NP_ERR_NO_MEM_SERVER;
    return a;
}

// The text members are passed as member pointers, so one body serves both info types. Those texts
// must not be null, since their lengths are taken directly. A null info is no error: the result is
// 1 with a null copy.
template <typename R>
int copy_info(const R *info, R **copy, const char *tag, char *R::*const *fields, int n, int *err)
{
    *err = 0;
    *copy = nullptr;
    if (info == nullptr) return 1;
    // Counts the struct plus each text with its terminator: texts of 3, 0 and 5 characters add 4 +
    // 1 + 6 = 11 bytes.
    size_t size = sizeof(R);
    for (int i = 0; i < n; ++i)
        size += std::strlen(info->*fields[i]) + 1;
    auto *c = static_cast<R *>(mm__malloc(tag, static_cast<int>(size)));
    if (c == nullptr) {
        *err = NP_ERR_NO_MEMORY;
        return 0;
    }
    *c = *info;
    // The struct assignment also brought over the source's pointers, so the loop redirects each
    // listed one into this block. Characters need no alignment, so they can start right behind the
    // struct.
    char *at = reinterpret_cast<char *>(c + 1);
    for (int i = 0; i < n; ++i) {
        size_t len = std::strlen(info->*fields[i]) + 1;
        std::memcpy(at, info->*fields[i], len);
        c->*fields[i] = at;
        at += len;
    }
    *copy = c;
    return 1;
}

} // namespace

extern "C" {

// Null texts are stored as empty strings, so readers of the list need no null test. If the entry
// is too large or memory runs out, 0 is returned and the list is unchanged.
FSP_API int np__add_rname(np_rname **head, const char *original_path, const char *destination_dir,
                          const char *new_name, const char *other_name, uint64_t node,
                          uint64_t fh_info)
{
    const char *texts[] = {original_path != nullptr ? original_path : "",
                           destination_dir != nullptr ? destination_dir : "",
                           new_name != nullptr ? new_name : "",
                           other_name != nullptr ? other_name : ""};
    size_t size = sizeof(np_rname);
    for (const char *t : texts)
        size += std::strlen(t) + 1;
    // mm__malloc is given an int here, so a size beyond that range has to stop first.
    if (size > 0x7FFFFFFF) return 0;
    auto *r = static_cast<np_rname *>(mm__malloc(kRnameTag, static_cast<int>(size)));
    if (r == nullptr) return 0;
    char *at = reinterpret_cast<char *>(r + 1);
    char **fields[] = {&r->original_path, &r->destination_dir, &r->new_name, &r->other_name};
    for (int i = 0; i < 4; ++i) {
        size_t len = std::strlen(texts[i]) + 1;
        std::memcpy(at, texts[i], len);
        *fields[i] = at;
        at += len;
    }
    r->node = node;
    r->fh_info = fh_info;
    r->next = nullptr;
    // Walking the link fields instead of the nodes makes an empty list no special case. The new
    // entry goes last, so the wire array later keeps the order in which names were added.
    np_rname **tail = head;
    while (*tail != nullptr)
        tail = &(*tail)->next;
    *tail = r;
    return 1;
}

// Leaves *head null, so a second call finds nothing to free.
FSP_API int np__free_rname_list(np_rname **head)
{
    while (*head != nullptr) {
        np_rname *r = *head;
        *head = r->next;
        mm__free(kRnameTag, r);
    }
    return 1;
}

// Version 2 names carry the two paths and fh_info; new_name, other_name and node are left out. An
// empty list succeeds with null names and a count of 0.
FSP_API int np__rname_to_nlist_v2(const np_rname *head, ndmp_name_v2 **names, uint32_t *count,
                                  int *err)
{
    *err = 0;
    *names = nullptr;
    *count = 0;
    uint32_t n = count_of(head);
    if (n == 0) return 1;
    ndmp_name_v2 *a = name_array<ndmp_name_v2>(n, err);
    if (a == nullptr) return 0;
    uint32_t i = 0;
    for (const np_rname *r = head; r != nullptr; r = r->next, ++i)
        a[i] = ndmp_name_v2{r->original_path, r->destination_dir, np__int64_to_quad(r->fh_info)};
    *names = a;
    *count = n;
    return 1;
}

// Here node comes before fh_info. Both are 64-bit quads, so swapping them would still compile and
// send wrong values.
FSP_API int np__rname_to_nlist(const np_rname *head, ndmp_name **names, uint32_t *count, int *err)
{
    *err = 0;
    *names = nullptr;
    *count = 0;
    uint32_t n = count_of(head);
    if (n == 0) return 1;
    ndmp_name *a = name_array<ndmp_name>(n, err);
    if (a == nullptr) return 0;
    uint32_t i = 0;
    for (const np_rname *r = head; r != nullptr; r = r->next, ++i)
        a[i] =
            ndmp_name{r->original_path, r->destination_dir,         r->new_name,
                      r->other_name,    np__int64_to_quad(r->node), np__int64_to_quad(r->fh_info)};
    *names = a;
    *count = n;
    return 1;
}

// Frees the array alone, as the texts belong to the np_rname list.
FSP_API void np__free_nlist_v2(ndmp_name_v2 **names)
{
    if (*names != nullptr) mm__free(kNlistTag, *names);
    *names = nullptr;
}

FSP_API void np__free_nlist(ndmp_name **names)
{
    if (*names != nullptr) mm__free(kNlistTag, *names);
    *names = nullptr;
}

FSP_API int np__copy_host_info(const np_host_info *info, np_host_info **copy, int *err)
{
    static char *np_host_info::*const kFields[] = {&np_host_info::host_name,
                                                   &np_host_info::os_version,
                                                   &np_host_info::os_type, &np_host_info::host_id};
    // The count must match kFields. A text member missing from the table would keep pointing into
    // the source's memory.
    return copy_info(info, copy, kHostTag, kFields, 4, err);
}

FSP_API int np__copy_server_info(const np_server_info *info, np_server_info **copy, int *err)
{
    static char *np_server_info::*const kFields[] = {
        &np_server_info::vendor, &np_server_info::product, &np_server_info::revision};
    return copy_info(info, copy, kServerTag, kFields, 3, err);
}

// Returns buf itself, so the call can stand directly as an argument of another.
FSP_API char *np__format_int64(const char *format, uint64_t value, char *buf)
{
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    std::sprintf(buf, tx__adjust_format(format), value);
#pragma GCC diagnostic pop
    return buf;
}

} // extern "C"
