// Growable lists of network addresses.
#include "platform/network/network_database.h"
#include "platform/memory/memory.h"

#include <cerrno>
#include <cstddef>
#include <cstring>

namespace
{

constexpr const char *kListTag = "FSPnd/address list";
constexpr int kGrowBy = 3;

int block_size(int capacity)
{
    // The size runs from the start of entries, so the bytes before the array are counted once and
    // capacity records follow them.
    return int(offsetof(nd_address_list, entries) + sizeof(ndaddr) * size_t(capacity));
}

// Callers clear errno before they allocate, so a nonzero value here stems from that allocation;
// ENOMEM stands in when errno was left at 0. The 0 returned is the callers' own failure result.
int no_memory(int *err)
{
    *err = errno != 0 ? errno : ENOMEM;
    return 0;
}

} // namespace

// A null *list is an empty list, and the first add creates it. Growth can move the block, so
// callers must go on with *list and drop older copies of the pointer.
int nd__add_to_address_list(nd_address_list **list, const ndaddr *a, int flags, int *err)
{
    *err = 0;
    if (*list == nullptr) {
        errno = 0;
        auto *fresh = static_cast<nd_address_list *>(mm__malloc(kListTag, block_size(kGrowBy)));
        if (fresh == nullptr) return no_memory(err);
        fresh->capacity = kGrowBy;
        fresh->count = 0;
        *list = fresh;
    }
    nd_address_list *l = *list;
    int index;
    int ignored;
    if ((flags & ND_LIST_UNIQUE) &&
        nd__find_in_address_list(l, a, ND_EQ_PORT | ND_EQ_ADDRESS, 0, &index, &ignored)) {
        *err = ND_ERR_ALREADY_IN_LIST;
        return 0;
    }
    if (flags & (ND_LIST_UNIQUE_HOST | ND_LIST_REPLACE_HOST)) {
        // The host search ignores ports, so a replacement also takes over the port of the new
        // record. With both flags set, ND_LIST_UNIQUE_HOST wins and the old record stays.
        if (nd__find_in_address_list(l, a, ND_EQ_ADDRESS, 0, &index, &ignored)) {
            if (flags & ND_LIST_UNIQUE_HOST) {
                *err = ND_ERR_ALREADY_IN_LIST;
                return 0;
            }
            l->entries[index] = *a;
            return 1;
        }
    }
    if (l->count == l->capacity) {
        errno = 0;
        // *list changes only after the call has succeeded. The moved block still holds the old
        // capacity, so adding kGrowBy is right: a full list of 3 becomes one of 6.
        auto *grown = static_cast<nd_address_list *>(
            mm__realloc(kListTag, l, block_size(l->capacity + kGrowBy)));
        if (grown == nullptr) return no_memory(err);
        grown->capacity += kGrowBy;
        *list = l = grown;
    }
    l->entries[l->count++] = *a;
    return 1;
}

// Passing the last index plus 1 as start continues a search. A miss also sets *index to 0, so only
// the return value tells it from a hit on the first record.
int nd__find_in_address_list(const nd_address_list *list, const ndaddr *a, int flags, int start,
                             int *index, int *err)
{
    *err = 0;
    *index = 0;
    if (list != nullptr && start >= 0) {
        for (int i = start; i < list->count; ++i) {
            if (nd__addr_eq(&list->entries[i], a, nullptr, flags)) {
                *index = i;
                return 1;
            }
        }
    }
    *err = ND_ERR_NOT_IN_LIST;
    return 0;
}

// A null list copies to null and counts as success. The copy keeps the full capacity, not just the
// used part, because the capacity field is copied with it.
int nd__copy_address_list(const nd_address_list *list, nd_address_list **out, int *err)
{
    *err = 0;
    *out = nullptr;
    if (list == nullptr) return 1;
    errno = 0;
    auto *copy = static_cast<nd_address_list *>(mm__malloc(kListTag, block_size(list->capacity)));
    if (copy == nullptr) return no_memory(err);
    std::memcpy(copy, list, size_t(block_size(list->capacity)));
    *out = copy;
    return 1;
}

int nd__free_address_list(nd_address_list **list)
{
    if (*list != nullptr) mm__free(kListTag, *list);
    *list = nullptr;
    return 1;
}
