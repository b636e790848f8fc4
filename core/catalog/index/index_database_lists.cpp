/* qix__list_t: a growable array of fixed-size elements kept contiguous, so
 * that its users can keep their own order and binary-search it. */
#include "core/catalog/index/index_database.h"
#include "core/catalog/index/internal/index_database_internal.h"

#include <cstring>

namespace
{

constexpr char kTag[] = "CVqix/qix__list_new/qix__list_t";

unsigned char *slot(const qix__list_t *list, int i)
{
    return static_cast<unsigned char *>(list->entries) + static_cast<size_t>(i) * list->size;
}

// Inverse of slot(): byte distance divided by the element size. A pointer to the third element of
// 8-byte entries is 16 bytes in and gives 2.
int index_of(const qix__list_t *list, const void *element)
{
    return static_cast<int>((static_cast<const unsigned char *>(element) -
                             static_cast<const unsigned char *>(list->entries)) /
                            list->size);
}

// last marks the final allocated slot, not the last element in use; next marks the first free
// slot, or one past the array when it is full. Both are raw pointers, so they must be recomputed
// after any change to entries, max or count.
void set_marks(qix__list_t *list)
{
    list->last = slot(list, list->max - 1);
    list->next = slot(list, list->count);
}

bool full(const qix__list_t *list)
{
    return list->count >= list->max;
}

} // namespace

int qix__list_init(qix__list_t *list, int size)
{
    std::memset(list, 0, sizeof *list);
    list->entries = kd::qix::alloc_zeroed(kTag, static_cast<size_t>(size) * QIX_LIST_STEP);
    if (list->entries == nullptr) return 0;
    list->size = size;
    list->max = QIX_LIST_STEP;
    set_marks(list);
    return 1;
}

qix__list_t *qix__list_new(int size)
{
    auto *list = static_cast<qix__list_t *>(kd::qix::alloc(kTag, sizeof(qix__list_t)));
    if (list == nullptr) return nullptr;
    if (!qix__list_init(list, size)) {
        kd::qix::release(kTag, list);
        return nullptr;
    }
    return list;
}

// Grows by a fixed step. The result of resize is held apart until checked, so a failure leaves the
// list's fields unchanged. On success, element pointers obtained earlier may no longer be valid.
int qix__list_extend(qix__list_t *list)
{
    int max = list->max + QIX_LIST_STEP;
    void *grown = kd::qix::resize(kTag, list->entries, static_cast<size_t>(max) * list->size);
    if (grown == nullptr) return 0;
    list->entries = grown;
    std::memset(slot(list, list->max), 0, static_cast<size_t>(QIX_LIST_STEP) * list->size);
    list->max = max;
    set_marks(list);
    return 1;
}

int qix__list_insert(qix__list_t *list, void *before, const void *element)
{
    // The position is taken as an index before growing, because extending may move the array and
    // leave before dangling. For the same reason element must not point into this list.
    int at = before != nullptr ? index_of(list, before) : list->count;
    if (full(list) && !qix__list_extend(list)) return 0;
    // Opens a gap; the ranges overlap, hence memmove. With 4 elements and an insert at 1, elements
    // 1 to 3 move to 2 to 4. Appending moves zero bytes.
    std::memmove(slot(list, at + 1), slot(list, at),
                 static_cast<size_t>(list->count - at) * list->size);
    std::memcpy(slot(list, at), element, list->size);
    list->count++;
    set_marks(list);
    return 1;
}

int qix__list_append(qix__list_t *list, const void *element)
{
    return qix__list_insert(list, nullptr, element);
}

void qix__list_remove(qix__list_t *list, void *element)
{
    int at = index_of(list, element);
    if (at < 0 || at >= list->count) return;
    std::memmove(slot(list, at), slot(list, at + 1),
                 static_cast<size_t>(list->count - at - 1) * list->size);
    list->count--;
    set_marks(list);
}

void *qix__list_next(qix__list_t *list, void *element)
{
    // A null element starts the walk at the front; in qix__list_prev it starts at the back. Either
    // returns null at its end, which also covers an empty list.
    int at = element == nullptr ? 0 : index_of(list, element) + 1;
    return at < list->count ? slot(list, at) : nullptr;
}

void *qix__list_prev(qix__list_t *list, void *element)
{
    int at = element == nullptr ? list->count - 1 : index_of(list, element) - 1;
    return at >= 0 && at < list->count ? slot(list, at) : nullptr;
}

void qix__list_term(qix__list_t *list)
{
    kd::qix::release(kTag, list->entries);
    // size survives, but the storage is gone. The list struct itself is left to its owner;
    // qix__list_delete is for those made by qix__list_new.
    list->entries = list->last = list->next = nullptr;
    list->count = list->max = 0;
}

void qix__list_delete(qix__list_t *list)
{
    if (list == nullptr) return;
    qix__list_term(list);
    kd::qix::release(kTag, list);
}

void qix__list_dump(qix__list_t *list, int indent)
{
    kd::qix::say("%*slist(0x%p): size(%d) count(%d) max(%d)\n", indent, "",
                 static_cast<void *>(list), list->size, list->count, list->max);
    kd::qix::say("%*sentries(0x%p) last(0x%p) next(0x%p)\n", indent, "", list->entries, list->last,
                 list->next);
}
