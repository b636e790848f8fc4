/* Uuid lists: one heap block {capacity, count, uuids[capacity]}, grown by 10. */
#include <cstddef>
#include <cstring>

#include "platform/memory/memory.h"
#include "platform/text/uuid.h"

namespace
{

// Keeps uuids in a single heap block that the caller owns through a pointer, with null standing
// for the empty list. Adding may move the block, so the functions that change a list take the
// address of that pointer, and pointers into the list do not outlive an addition. Deleting closes
// the gap but keeps the capacity, and copying is built on repeated adding.
constexpr const char *kTag = "FSPuu/uuid list";
constexpr int kStep = 10;

// The header takes 8 bytes and each uuid 16, so a capacity of 10 needs 168 bytes.
int block_size(int capacity)
{
    return static_cast<int>(offsetof(uu_list, uuids) +
                            sizeof(uu_uuid) * static_cast<size_t>(capacity));
}

int count_of(const uu_list *l)
{
    return l != nullptr ? l->count : 0;
}

} // namespace

int uu__add_to_uuid_list(uu_list **plist, const uu_uuid *u, int flags, int *err)
{
    uu_list *l = *plist;
    if ((flags & UU_NO_DUPLICATES) != 0 && l != nullptr) {
        for (int i = 0; i < l->count; ++i) {
            // The fields fill the 16 bytes without padding, so comparing raw memory compares
            // exactly the values.
            if (std::memcmp(&l->uuids[i], u, sizeof *u) == 0) {
                *err = UU_ERR_DUPLICATE;
                return 0;
            }
        }
    }
    if (l == nullptr || l->count >= l->capacity) {
        int capacity = (l != nullptr ? l->capacity : 0) + kStep;
        // A null list starts with capacity 10; a full one of 10 grows to 20.
        auto *grown = static_cast<uu_list *>(mm__realloc(kTag, l, block_size(capacity)));
        if (grown == nullptr) {
            *err = UU_ERR_NO_MEMORY;
            return 0;
        }
        // A new block has no count yet, while a grown one keeps its own.
        if (l == nullptr) grown->count = 0;
        grown->capacity = capacity;
        l = grown;
        *plist = l;
    }
    l->uuids[l->count++] = *u;
    *err = 0;
    return 1;
}

int uu__find_in_uuid_list(const uu_list *l, const uu_uuid *u, int *index, int *err)
{
    for (int i = 0; i < count_of(l); ++i) {
        if (std::memcmp(&l->uuids[i], u, sizeof *u) == 0) {
            *index = i;
            *err = 0;
            return 1;
        }
    }
    *index = 0;
    *err = UU_ERR_NOT_FOUND;
    return 0;
}

int uu__delete_from_uuid_list(uu_list **plist, int index, int *err)
{
    uu_list *l = *plist;
    // A null list counts as 0 entries, so every index is refused before l is used.
    if (index < 0 || index >= count_of(l)) {
        *err = UU_ERR_BAD_INDEX;
        return 0;
    }
    // The ranges overlap, hence memmove. Deleting index 1 of 5 moves 3 entries; deleting the last
    // moves none.
    std::memmove(&l->uuids[index], &l->uuids[index + 1],
                 sizeof(uu_uuid) * static_cast<size_t>(l->count - index - 1));
    --l->count;
    *err = 0;
    return 1;
}

int uu__equiv_uuid_list(const uu_list *a, const uu_list *b)
{
    int n = count_of(a);
    if (n != count_of(b)) return 0;
    // The test for 0 comes first because either list may be null then. Capacities are not
    // compared.
    return n == 0 || std::memcmp(a->uuids, b->uuids, sizeof(uu_uuid) * static_cast<size_t>(n)) == 0
               ? 1
               : 0;
}

int uu__copy_uuid_list(const uu_list *src, uu_list **pdst, int *err)
{
    *pdst = nullptr;
    *err = 0;
    for (int i = 0; i < count_of(src); ++i) {
        if (!uu__add_to_uuid_list(pdst, &src->uuids[i], 0, err)) {
            /* a half-made copy would be mistaken for the whole list */
            uu__free_uuid_list(pdst);
            return 0;
        }
    }
    return 1;
}

int uu__free_uuid_list(uu_list **plist)
{
    if (*plist != nullptr) mm__free(kTag, *plist);
    *plist = nullptr;
    return 1;
}
