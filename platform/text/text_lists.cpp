/* Text lists: a growable array of separately allocated strings. */
#include "platform/text/text.h"
#include "platform/text/internal/text_internal.h"
#include "platform/memory/memory.h"

#include <climits>
#include <cstddef>
#include <cstdlib>
#include <cstring>

namespace
{

// Capacity rises by a fixed step: 20, 40, 60 and so on.
constexpr int kGrowBy = 20;

/* Equality of two entries where either may be null: a null entry equals only a
 * null entry. */
bool same_text(const char *a, const char *b)
{
    if (a == nullptr || b == nullptr) return a == b;
    return std::strcmp(a, b) == 0;
}

/* Bytes of a list block for capacity entries, or -1 when the size does not fit
 * the memory manager's size argument. */
int block_size(int capacity)
{
    // Computed in 64 bits so that an oversized result can be seen before it is narrowed to int.
    // With 8-byte pointers, 20 entries need 8 + 160 = 168 bytes.
    const long long bytes =
        static_cast<long long>(offsetof(tx_text_list, entries)) +
        static_cast<long long>(capacity) * static_cast<long long>(sizeof(char *));
    return bytes > INT_MAX ? -1 : static_cast<int>(bytes);
}

// Tests for null first, so callers can pass a null list and get the bad index error. An index
// equal to count is refused even when the block has spare capacity.
bool valid_index(const tx_text_list *l, int index)
{
    return l != nullptr && index >= 0 && index < l->count;
}

} // namespace

int tx__add_to_text_list(tx_text_list **plist, const char *text, int flags, int *err)
{
    *err = 0;
    /* A null text is kept as the empty string, the way copies treat null entries. */
    if (text == nullptr) text = "";
    tx_text_list *l = *plist;
    if ((flags & TX_ADD_NO_DUPLICATE) != 0 && l != nullptr) {
        // A linear scan, so adding with this flag takes longer as the list grows.
        for (int i = 0; i < l->count; i++) {
            if (same_text(l->entries[i], text)) {
                *err = TX_ERR_DUPLICATE;
                return 0;
            }
        }
    }

    /* Copy first, so that a failure at any step leaves the list as it was. */
    char *copy = tx__malloc_and_copy(TX_TAG_ENTRY, text);
    if (copy == nullptr) {
        *err = TX_ERR_NO_MEMORY;
        return 0;
    }

    if (l == nullptr || l->count >= l->capacity) {
        const int capacity = (l == nullptr ? 0 : l->capacity) + kGrowBy;
        // A size of -1 skips the allocation below, leaving grown null, so an oversized list ends
        // in the same error path as a shortage of memory.
        const int size = capacity < 0 ? -1 : block_size(capacity);
        tx_text_list *grown = nullptr;
        if (size > 0) {
            grown = static_cast<tx_text_list *>(l == nullptr ? mm__malloc(TX_TAG_LIST, size)
                                                             : mm__realloc(TX_TAG_LIST, l, size));
        }
        if (grown == nullptr) {
            // The list does not own the copy yet, so it has to be released here or it would leak.
            mm__free(TX_TAG_ENTRY, copy);
            *err = TX_ERR_NO_MEMORY;
            return 0;
        }
        // A fresh block needs its count set before the append below uses it; a resized block
        // carries its count over.
        if (l == nullptr) grown->count = 0;
        grown->capacity = capacity;
        l = grown;
        *plist = l;
    }
    // Stored last, once both the copy and the room for it are certain. From here on the list owns
    // the copy.
    l->entries[l->count++] = copy;
    return 1;
}

// Returns the first match in list order. A null text matches a null entry and not an empty string,
// so it does not find an entry that tx__add_to_text_list stored for a null text.
int tx__find_in_text_list(const tx_text_list *l, const char *text, int *index, int *err)
{
    *err = 0;
    if (l != nullptr) {
        for (int i = 0; i < l->count; i++) {
            if (same_text(l->entries[i], text)) {
                *index = i;
                return 1;
            }
        }
    }
    *index = 0;
    *err = TX_ERR_NOT_FOUND;
    return 0;
}

int tx__replace_in_text_list(tx_text_list *l, int index, const char *text, int *err)
{
    *err = 0;
    if (!valid_index(l, index)) {
        *err = TX_ERR_BAD_INDEX;
        return 0;
    }
    // The copy is made before the old entry is freed. A failure therefore keeps the old text, and
    // text may even point into the entry being replaced.
    char *copy = tx__malloc_and_copy(TX_TAG_ENTRY, text == nullptr ? "" : text);
    if (copy == nullptr) {
        *err = TX_ERR_NO_MEMORY;
        return 0;
    }
    if (l->entries[index] != nullptr) mm__free(TX_TAG_ENTRY, l->entries[index]);
    l->entries[index] = copy;
    return 1;
}

int tx__delete_from_text_list(tx_text_list *l, int index, int *err)
{
    *err = 0;
    if (!valid_index(l, index)) {
        *err = TX_ERR_BAD_INDEX;
        return 0;
    }
    if (l->entries[index] != nullptr) mm__free(TX_TAG_ENTRY, l->entries[index]);
    // Moves just the pointers behind the gap: with count 5 and index 1 that is three of them, and
    // for the last entry none. The block keeps its capacity for later additions.
    std::memmove(&l->entries[index], &l->entries[index + 1],
                 static_cast<size_t>(l->count - index - 1) * sizeof(char *));
    l->count--;
    return 1;
}

int tx__free_text_list(tx_text_list **plist)
{
    if (plist == nullptr || *plist == nullptr) return 1;
    tx_text_list *l = *plist;
    // Entries go before the block, because their pointers are stored inside it.
    for (int i = 0; i < l->count; i++) {
        if (l->entries[i] != nullptr) mm__free(TX_TAG_ENTRY, l->entries[i]);
    }
    mm__free(TX_TAG_LIST, l);
    *plist = nullptr;
    return 1;
}

// Whatever *pdst held is overwritten without being freed, so the caller must release an old list
// first. A source with no entries gives a null result, since the list is created by the first add.
int tx__copy_text_list(const tx_text_list *src, tx_text_list **pdst, int *err)
{
    *err = 0;
    *pdst = nullptr;
    if (src == nullptr) return 1;
    for (int i = 0; i < src->count; i++) {
        const char *entry = src->entries[i] == nullptr ? "" : src->entries[i];
        if (!tx__add_to_text_list(pdst, entry, 0, err)) {
            // Freeing leaves *err alone, so the caller still sees the code that the failed add
            // stored.
            tx__free_text_list(pdst);
            return 0;
        }
    }
    return 1;
}

// A null entry counts one byte, the same as the empty string it is copied as. The entries "ab" and
// "" give 3 + 1 = 4.
int tx__bytes_in_text_list(const tx_text_list *l)
{
    if (l == nullptr) return 0;
    int total = 0;
    for (int i = 0; i < l->count; i++)
        total += (l->entries[i] == nullptr ? 0 : static_cast<int>(std::strlen(l->entries[i]))) + 1;
    return total;
}

int tx__equiv_text_list(const tx_text_list *a, const tx_text_list *b)
{
    const int na = a == nullptr ? 0 : a->count;
    const int nb = b == nullptr ? 0 : b->count;
    // Past this point both counts are equal, so the loop body runs only when neither list is null.
    if (na != nb) return 0;
    for (int i = 0; i < na; i++) {
        if (!same_text(a->entries[i], b->entries[i])) return 0;
    }
    return 1;
}

// Only the pointers are rearranged, the strings stay where they are. qsort hands the comparator
// the addresses of array slots, hence the extra level of indirection there.
int tx__sort_text_list(tx_text_list *l)
{
    if (l != nullptr && l->count >= 2)
        std::qsort(l->entries, static_cast<size_t>(l->count), sizeof(char *), tx__compare_text);
    return 1;
}

int tx__compare_text(const void *a, const void *b)
{
    const auto *sa = *static_cast<const unsigned char *const *>(a);
    const auto *sb = *static_cast<const unsigned char *const *>(b);
    /* Null entries sort before every string. */
    if (sa == nullptr || sb == nullptr) return sa == sb ? 0 : (sa == nullptr ? -1 : 1);
    for (;; sa++, sb++) {
        // Unsigned bytes put values above 127 after ASCII. A prefix sorts first, because its
        // terminator 0 is below any other byte: "ab" against "abc" gives -1.
        if (*sa != *sb) return *sa < *sb ? -1 : 1;
        if (*sa == 0) return 0;
    }
}
