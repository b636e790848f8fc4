/* The records a database opened read-only with QIX_O_KEEP_RECORDS keeps
 * once read. Nothing writes such a file while it is open (see ro_blocks),
 * so a record read once stays as it was: a browser that changes directory
 * walks from the top of the tree again, and the index daemon would
 * otherwise read the same few directories from the file for every request
 * of every browser. The least recently used go first past a bound on the
 * bytes kept. */
#include "core/catalog/index/index_database.h"
#include "core/catalog/index/internal/index_database_block_index.h"
#include "core/catalog/index/internal/index_database_entries.h"
#include "core/catalog/index/internal/index_database_internal.h"

#include <cstddef>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

namespace
{

constexpr char kCacheTag[] = "CVqix/record cache/data rec";
using kd::qix::kKeptBytes;
using kd::qix::kLargestKept;

size_t bytes_of(const qix__imrec *rec)
{
    return offsetof(qix__imrec, data) + static_cast<size_t>(rec->capacity);
}

constexpr uint32_t kNone = UINT32_MAX;

/* The recency order is linked through slot numbers of one array rather
 * than list nodes spread over the heap: a lookup moves the record it finds
 * to the front at every level of every browsed path, and the nodes beside
 * it in the order were each a cache miss. */
struct Held {
    uint32_t block = 0;
    uint32_t prev = kNone, next = kNone;
    qix__imrec *rec = nullptr;
    /* A directory's names in order, as offsets of their entries, made at
     * the first search of the record; empty for a record that cannot be
     * searched so (damaged, or its names not strictly in order). */
    std::unique_ptr<std::vector<uint32_t>> names;
    bool names_made = false;
};

struct Cache {
    std::vector<Held> slots;
    std::vector<uint32_t> free_slots;
    uint32_t head = kNone, tail = kNone; /* the most recently used at the head */
    kd::qix::BlockIndex<uint32_t> by_block;
    size_t bytes = 0;

    ~Cache()
    {
        for (uint32_t i = head; i != kNone; i = slots[i].next)
            kd::qix::release(kCacheTag, slots[i].rec);
    }

    void unlink(uint32_t i)
    {
        Held &h = slots[i];
        (h.prev != kNone ? slots[h.prev].next : head) = h.next;
        (h.next != kNone ? slots[h.next].prev : tail) = h.prev;
        h.prev = h.next = kNone;
    }

    void push_front(uint32_t i)
    {
        slots[i].next = head;
        slots[i].prev = kNone;
        (head != kNone ? slots[head].prev : tail) = i;
        head = i;
    }

    void drop_last()
    {
        const uint32_t i = tail;
        Held &h = slots[i];
        bytes -= bytes_of(h.rec);
        if (h.names != nullptr) bytes -= h.names->capacity() * sizeof(uint32_t);
        by_block.erase(h.block);
        kd::qix::release(kCacheTag, h.rec);
        unlink(i);
        h = Held{};
        free_slots.push_back(i); // never grows: each slot was pushed once
    }
};

bool keeps(const qix__fh *fh)
{
    return (fh->flags & (QIX_O_ACCESS_MASK | QIX_O_KEEP_RECORDS)) ==
           (QIX_O_READ | QIX_O_KEEP_RECORDS);
}

/* As the search compares names: bytes as unsigned, a prefix first. */
int compare_names(const unsigned char *a, size_t n, const unsigned char *b, size_t m)
{
    const int r = std::memcmp(a, b, n < m ? n : m);
    if (r != 0) return r < 0 ? -1 : 1;
    return n < m ? -1 : n > m ? 1 : 0;
}

/* The offsets of a directory record's names when every entry is whole and
 * the names rise strictly: then the one entry a search from the start
 * would stop at is the one a binary search finds. Else empty. */
void make_names(const qix__imrec *rec, std::vector<uint32_t> *out)
{
    const int start = kd::qix::dir_entries_offset(rec);
    if (rec->rectype != QIX_RT_DIRECTORY || start < 0) return;
    const unsigned char *p = rec->data + start, *end = rec->data + rec->used_len;
    kd::qix::NameRef ref, last;
    while (p < end) {
        const int r = kd::qix::scan_entry(p, end, &ref);
        if (r < 0) {
            out->clear();
            return;
        }
        if (r == 1) {
            if (last.name != nullptr &&
                compare_names(last.name, last.name_len, ref.name, ref.name_len) >= 0) {
                out->clear();
                return;
            }
            out->push_back(static_cast<uint32_t>(p - rec->data));
            last = ref;
        }
        p += ref.frame.count;
    }
    if (p != end) out->clear();
}

} // namespace

namespace kd::qix
{

const qix__imrec *cached_record(qix__fh *fh, uint32_t block)
{
    auto *c = static_cast<Cache *>(fh->record_cache);
    if (c == nullptr || !keeps(fh)) return nullptr;
    const uint32_t *at = c->by_block.find(block);
    if (at == nullptr) return nullptr;
    if (*at != c->head) {
        c->unlink(*at);
        c->push_front(*at);
    }
    return c->slots[*at].rec;
}

void keep_record(qix__fh *fh, uint32_t block, const qix__imrec *rec)
{
    /* An export reads every record once, through its window; the header
     * record is held by the handle itself. */
    if (!keeps(fh) || fh->window != nullptr || block == 0) return;
    const size_t bytes = bytes_of(rec);
    if (bytes > kLargestKept) return;
    auto *c = static_cast<Cache *>(fh->record_cache);
    if (c == nullptr) {
        c = new (std::nothrow) Cache;
        if (c == nullptr) return;
        fh->record_cache = c;
    }
    if (c->by_block.find(block) != nullptr) return;
    auto *copy = static_cast<qix__imrec *>(alloc(kCacheTag, bytes));
    if (copy == nullptr) return;
    std::memcpy(copy, rec, bytes);
    while (c->tail != kNone && c->bytes + bytes > kKeptBytes)
        c->drop_last();
    try {
        uint32_t i = 0;
        if (!c->free_slots.empty()) {
            i = c->free_slots.back();
            c->by_block.insert(block, i);
            c->free_slots.pop_back();
        } else {
            // Each slot has room on the free list from the start, so that
            // dropping a record later never allocates.
            c->free_slots.reserve(c->slots.size() + 1);
            i = static_cast<uint32_t>(c->slots.size());
            c->slots.emplace_back();
            try {
                c->by_block.insert(block, i);
            } catch (const std::bad_alloc &) {
                c->slots.pop_back();
                throw;
            }
        }
        c->slots[i].block = block;
        c->slots[i].rec = copy;
        c->push_front(i);
    } catch (const std::bad_alloc &) {
        release(kCacheTag, copy);
        return;
    }
    c->bytes += bytes;
}

unsigned char *kept_name_entry(qix__imrec *copy, const unsigned char *first,
                               const unsigned char *end, const char *name, size_t len)
{
    qix__fh *fh = copy->fh;
    auto *c = fh != nullptr ? static_cast<Cache *>(fh->record_cache) : nullptr;
    if (c == nullptr || !keeps(fh) || copy->block == 0) return nullptr;
    const uint32_t *at = c->by_block.find(copy->block);
    if (at == nullptr) return nullptr;
    Held &h = c->slots[*at];
    const qix__imrec *kept = h.rec;
    // Only a copy still as it was read: the order and wholeness of the
    // names were judged on the kept record. The whole copy is compared at
    // every search rather than stamped once: it is the caller's record,
    // whose bytes a caller may change in place through the handle without
    // any call of ours that could mark it changed.
    if (kept->used_len != copy->used_len || kept->rectype != copy->rectype ||
        first != copy->data + dir_entries_offset(kept) || end != copy->data + copy->used_len ||
        std::memcmp(kept->data, copy->data, static_cast<size_t>(copy->used_len)) != 0)
        return nullptr;
    if (!h.names_made) {
        h.names_made = true;
        try {
            h.names = std::make_unique<std::vector<uint32_t>>();
            make_names(kept, h.names.get());
            h.names->shrink_to_fit();
            c->bytes += h.names->capacity() * sizeof(uint32_t);
        } catch (const std::bad_alloc &) {
            h.names.reset();
        }
    }
    if (h.names == nullptr || h.names->empty()) return nullptr;
    const auto *wanted = reinterpret_cast<const unsigned char *>(name);
    size_t lo = 0, hi = h.names->size();
    while (lo < hi) {
        const size_t mid = lo + (hi - lo) / 2;
        unsigned char *entry = copy->data + (*h.names)[mid];
        NameRef ref;
        if (scan_entry(entry, end, &ref) != 1) return nullptr;
        const int r = compare_names(wanted, len, ref.name, ref.name_len);
        if (r == 0) return entry;
        if (r < 0)
            hi = mid;
        else
            lo = mid + 1;
    }
    return nullptr;
}

void drop_record_cache(qix__fh *fh)
{
    delete static_cast<Cache *>(fh->record_cache);
    fh->record_cache = nullptr;
}

} // namespace kd::qix
