/* The records a database opened read-only with QIX_O_KEEP_RECORDS keeps
 * once read. Nothing writes such a file while it is open (see ro_blocks),
 * so a record read once stays as it was: a browser that changes directory
 * walks from the top of the tree again, and the index daemon would
 * otherwise read the same few directories from the file for every request
 * of every browser. The least recently used go first past a bound on the
 * bytes kept. */
#include "core/catalog/index/index_database.h"
#include "core/catalog/index/internal/index_database_block_index.h"
#include "core/catalog/index/internal/index_database_internal.h"

#include <cstddef>
#include <cstring>
#include <list>
#include <new>

namespace
{

constexpr char kCacheTag[] = "CVqix/record cache/data rec";
using kd::qix::kKeptBytes;
using kd::qix::kLargestKept;

size_t bytes_of(const qix__imrec *rec)
{
    return offsetof(qix__imrec, data) + static_cast<size_t>(rec->capacity);
}

struct Held {
    uint32_t block;
    qix__imrec *rec;
};

struct Cache {
    std::list<Held> order; /* the most recently used first */
    kd::qix::BlockIndex<std::list<Held>::iterator> by_block;
    size_t bytes = 0;

    ~Cache()
    {
        for (Held &h : order)
            kd::qix::release(kCacheTag, h.rec);
    }

    void drop_last()
    {
        Held &h = order.back();
        bytes -= bytes_of(h.rec);
        by_block.erase(h.block);
        kd::qix::release(kCacheTag, h.rec);
        order.pop_back();
    }
};

bool keeps(const qix__fh *fh)
{
    return (fh->flags & (QIX_O_ACCESS_MASK | QIX_O_KEEP_RECORDS)) ==
           (QIX_O_READ | QIX_O_KEEP_RECORDS);
}

} // namespace

namespace kd::qix
{

const qix__imrec *cached_record(qix__fh *fh, uint32_t block)
{
    auto *c = static_cast<Cache *>(fh->record_cache);
    if (c == nullptr || !keeps(fh)) return nullptr;
    std::list<Held>::iterator *at = c->by_block.find(block);
    if (at == nullptr) return nullptr;
    if (*at != c->order.begin()) c->order.splice(c->order.begin(), c->order, *at);
    return (*at)->rec;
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
    while (!c->order.empty() && c->bytes + bytes > kKeptBytes)
        c->drop_last();
    try {
        c->order.push_front({block, copy});
        c->by_block.insert(block, c->order.begin());
    } catch (const std::bad_alloc &) {
        if (!c->order.empty() && c->order.front().rec == copy) c->order.pop_front();
        release(kCacheTag, copy);
        return;
    }
    c->bytes += bytes;
}

void drop_record_cache(qix__fh *fh)
{
    delete static_cast<Cache *>(fh->record_cache);
    fh->record_cache = nullptr;
}

} // namespace kd::qix
