// Tagged memory manager.
//
// Block layout (one allocation of size + 24 bytes):
//   [0]  checksum: xor of the seven 16-bit little-endian words at [2]..[15]
//   [2]  flags: bit 0 = the block is in its thread's tracking table
//   [4]  size (int32)
//   [8]  leading guard "ABCDEFGH"
//   [16] user data (size bytes), then the trailing guard "ZYXWVUTS"
//
// A release must decide whether an address was already released without
// reading the released memory. The tracking table is authoritative for live
// tracked blocks; addresses released from the table are remembered in a
// process-wide set until the manager hands the address out again, so a second
// release of a tracked block is recognised without touching its header. Only
// blocks known to be live have their header read.
#include "platform/memory/memory.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

#include "platform/memory/internal/memory_address_set.h"
#include "platform/memory/internal/memory_internal.h"
#include "platform/text/bounded_strings.h"
#include "platform/memory/module_context.h"
#include "platform/internal/module_context_internal.h"

namespace
{

constexpr int kHeader = MM_HEADER_BYTES;
constexpr int kOverhead = MM_OVERHEAD;
constexpr int kBlobEntries = 40;
constexpr int kHistorySlots = MM_HISTORY_DEPTH + 1;
constexpr char kLeadGuard[MM_GUARD_BYTES] = {'A', 'B', 'C', 'D', 'E', 'F', 'G', 'H'};
constexpr char kTrailGuard[MM_GUARD_BYTES] = {'Z', 'Y', 'X', 'W', 'V', 'U', 'T', 'S'};

struct Blob {
    Blob *next;
    Blob *prev;
    uint16_t used;
    mm_entry entries[kBlobEntries];
};

struct HistorySlot {
    mm_entry entry;
    const char *free_tag;
};

struct State {
    int count; // init count: must stay the first field
    bool constructed;
    Blob *first;
    Blob *last;
    void *last_released;
    int allocs;
    int break_no;
    int break_runs;
    int frees;
    HistorySlot history[kHistorySlots];
    int oldest;
    int next;
    int page_size;
    mm_report_fn report;
    void *report_arg;
    bool check_every_op;
    bool fill_alloc;
    bool fill_free;
    bool tracking;
    unsigned char alloc_fill;
    unsigned char free_fill;
    std::recursive_mutex lock;
    unsigned reports; // a report routine may change the table under us
};

// Threads that never called mm__init share this state: untracked, no fills.
State &fallback_state()
{
    static State *state = [] {
        auto *s = static_cast<State *>(std::calloc(1, sizeof(State)));
        new (&s->lock) std::recursive_mutex();
        s->constructed = true;
        s->page_size = static_cast<int>(sysconf(_SC_PAGESIZE));
        return s;
    }();
    return *state;
}

State &state()
{
    auto *s = static_cast<State *>(kd::tls::peek_module_context(TLS_CONSUMER_MM));
    if (s == nullptr || !s->constructed) return fallback_state();
    return *s;
}

// Addresses released from a tracking table and not handed out since. Never
// destroyed: releases may still come from other libraries' exit code.
std::mutex g_released_lock;
kd::mm::AddressSet g_released;
std::atomic<size_t> g_released_count{0};

void note_released(void *addr)
{
    std::lock_guard<std::mutex> guard(g_released_lock);
    g_released.insert(reinterpret_cast<uintptr_t>(addr));
    g_released_count.store(g_released.size());
}

void note_handed_out(void *addr)
{
    if (g_released_count.load(std::memory_order_relaxed) == 0) return;
    std::lock_guard<std::mutex> guard(g_released_lock);
    g_released.erase(reinterpret_cast<uintptr_t>(addr));
    g_released_count.store(g_released.size());
}

bool known_released(void *addr)
{
    if (g_released_count.load(std::memory_order_relaxed) == 0) return false;
    std::lock_guard<std::mutex> guard(g_released_lock);
    return g_released.contains(reinterpret_cast<uintptr_t>(addr));
}

// Reports

void report(State &s, const char *format, ...) __attribute__((format(printf, 2, 3)));
void report(State &s, const char *format, ...)
{
    char text[512];
    ++s.reports;
    va_list args;
    va_start(args, format);
    vsninsertf(text, sizeof text, 0, format, args);
    va_end(args);
    if (s.report != nullptr)
        s.report(s.report_arg, text);
    else
        std::fputs(text, stderr);
}

unsigned long addr_of(const void *p)
{
    return static_cast<unsigned long>(reinterpret_cast<uintptr_t>(p));
}

// Header access

unsigned char *base_of(void *user)
{
    return static_cast<unsigned char *>(user) - kHeader;
}

uint16_t load16(const unsigned char *p)
{
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}

void store16(unsigned char *p, uint16_t v)
{
    p[0] = static_cast<unsigned char>(v);
    p[1] = static_cast<unsigned char>(v >> 8);
}

uint16_t checksum_of(const unsigned char *base)
{
    uint16_t sum = 0;
    for (int i = MM_OFFSET_CHECKSUM + 2; i < kHeader; i += 2)
        sum ^= load16(base + i);
    return sum;
}

int header_size(const unsigned char *base)
{
    int32_t size;
    std::memcpy(&size, base + MM_OFFSET_SIZE, sizeof size);
    return size;
}

uint16_t header_flags(const unsigned char *base)
{
    return load16(base + MM_OFFSET_FLAGS);
}

void write_header(unsigned char *base, int size, bool tracked)
{
    store16(base + MM_OFFSET_FLAGS, tracked ? MM_FLAG_TRACKED : 0);
    int32_t size32 = size;
    std::memcpy(base + MM_OFFSET_SIZE, &size32, sizeof size32);
    std::memcpy(base + MM_OFFSET_LEAD_GUARD, kLeadGuard, sizeof kLeadGuard);
    std::memcpy(base + kHeader + size, kTrailGuard, sizeof kTrailGuard);
    store16(base + MM_OFFSET_CHECKSUM, checksum_of(base));
}

// Checks one block; every finding is reported. True when intact.
bool check_block(State &s, const char *checking_tag, const mm_entry &e)
{
    const unsigned char *base = base_of(e.addr);
    uint16_t stored = load16(base);
    if (stored != checksum_of(base)) {
        report(s,
               "(mm) heap corruption detected from %s before %s: checksum 0x%lX failed\n(at %lX, "
               "%d bytes)\n",
               checking_tag, e.tag, static_cast<unsigned long>(stored), addr_of(e.addr), e.size);
        return false;
    }
    bool intact = true;
    for (int i = 0; i < MM_GUARD_BYTES; ++i) {
        if (base[MM_OFFSET_LEAD_GUARD + i] != static_cast<unsigned char>(kLeadGuard[i])) {
            report(s,
                   "(mm) heap corruption detected from %s before %s #%d\n     (at %lX, %d bytes)\n",
                   checking_tag, e.tag, e.number, addr_of(e.addr), e.size);
            intact = false;
        }
    }
    const unsigned char *trail = base + kHeader + e.size;
    for (int i = 0; i < MM_GUARD_BYTES; ++i) {
        if (trail[i] != static_cast<unsigned char>(kTrailGuard[i])) {
            report(s,
                   "(mm) heap corruption detected from %s after %s #%d\n     (at %lX, %d bytes)\n",
                   checking_tag, e.tag, e.number, addr_of(e.addr), e.size);
            intact = false;
        }
    }
    return intact;
}

// Tracking table: new entries go into the first blob; a full first blob gets
// a new blob in front of it; a blob that fills up moves to the end and one
// that stops being full moves to the front.

void unlink_blob(State &s, Blob *b)
{
    (b->prev ? b->prev->next : s.first) = b->next;
    (b->next ? b->next->prev : s.last) = b->prev;
    b->next = b->prev = nullptr;
}

void push_front(State &s, Blob *b)
{
    b->prev = nullptr;
    b->next = s.first;
    (s.first ? s.first->prev : s.last) = b;
    s.first = b;
}

void push_back(State &s, Blob *b)
{
    b->next = nullptr;
    b->prev = s.last;
    (s.last ? s.last->next : s.first) = b;
    s.last = b;
}

mm_entry *take_slot(State &s)
{
    Blob *b = s.first;
    if (b == nullptr || b->used == kBlobEntries) {
        b = static_cast<Blob *>(std::calloc(1, sizeof(Blob)));
        if (b == nullptr) return nullptr;
        push_front(s, b);
    }
    mm_entry *e = &b->entries[b->used++];
    if (b->used == kBlobEntries && b != s.last) {
        unlink_blob(s, b);
        push_back(s, b);
    }
    return e;
}

struct Found {
    Blob *blob;
    int index;
};

Found find_entry(State &s, const void *addr)
{
    for (Blob *b = s.first; b != nullptr; b = b->next)
        for (int i = 0; i < b->used; ++i)
            if (b->entries[i].addr == addr) return {b, i};
    return {nullptr, 0};
}

void remove_entry(State &s, Found f)
{
    Blob *b = f.blob;
    bool was_full = b->used == kBlobEntries;
    b->entries[f.index] = b->entries[b->used - 1];
    --b->used;
    if (was_full && b != s.first) {
        unlink_blob(s, b);
        push_front(s, b);
    }
}

struct Totals {
    int entries = 0;
    int bytes = 0; // capped at INT_MAX: the reports print an int
    int blobs = 0;
};

Totals totals(State &s)
{
    Totals t;
    long long bytes = 0;
    for (Blob *b = s.first; b != nullptr; b = b->next) {
        ++t.blobs;
        t.entries += b->used;
        for (int i = 0; i < b->used; ++i)
            bytes += b->entries[i].size;
    }
    t.bytes = bytes > INT32_MAX ? INT32_MAX : static_cast<int>(bytes);
    return t;
}

std::vector<mm_entry> snapshot(State &s)
{
    std::vector<mm_entry> all;
    for (Blob *b = s.first; b != nullptr; b = b->next)
        all.insert(all.end(), b->entries, b->entries + b->used);
    return all;
}

// A fixed place for a debugger breakpoint on the allocation numbered in
// MMBREAKALLOCNO.
__attribute__((noinline)) void break_hook(State &s)
{
    s.break_no = 0;
    ++s.break_runs;
    asm volatile("" ::: "memory");
}

// The counters of a long-lived thread run past 2^31: they wrap within 31 bits
// instead of overflowing.
int bump(int &counter)
{
    counter = static_cast<int>((static_cast<unsigned>(counter) + 1u) & 0x7fffffffu);
    return counter;
}

int next_number(State &s)
{
    int number = bump(s.allocs);
    if (s.break_no != 0 && number == s.break_no) break_hook(s);
    return number;
}

void report_no_space(State &s, const char *op, const char *tag)
{
    report(s, "(mm) %s from %s: no heap space left\n", op, tag);
    Totals t = totals(s);
    report(s, "(mm) %d current allocations using %d bytes in %d blobs\n", t.entries, t.bytes,
           t.blobs);
}

// History of released tracked blocks

void remember_release(State &s, const mm_entry &e, const char *free_tag)
{
    s.history[s.next] = {e, free_tag};
    s.next = (s.next + 1) % kHistorySlots;
    if (s.next == s.oldest) s.oldest = (s.oldest + 1) % kHistorySlots;
}

void report_unallocated(State &s, void *ptr, const char *tag)
{
    report(s, "(mm) attempt to free unallocated entry at %lX, from %s\n", addr_of(ptr), tag);
    int j = 0;
    for (int i = s.next; i != s.oldest;) {
        i = (i + kHistorySlots - 1) % kHistorySlots;
        ++j;
        if (s.history[i].entry.addr == ptr) {
            report(s, "     this block was freed %d free%s ago by %s\n", j, j > 1 ? "s" : "",
                   s.history[i].free_tag);
            return;
        }
    }
    report(s, "     this block was not freed in the most recent %d calls to mm__free()\n",
           MM_HISTORY_DEPTH);
}

// What the manager knows of an address handed to it.
enum class Kind { Tracked, Released, ForeignTracked, Untracked };

Kind classify(State &s, void *ptr, Found *found)
{
    *found = s.first != nullptr ? find_entry(s, ptr) : Found{nullptr, 0};
    if (found->blob != nullptr) return Kind::Tracked;
    if (known_released(ptr)) return Kind::Released;
    if (header_flags(base_of(ptr)) & MM_FLAG_TRACKED) return Kind::ForeignTracked;
    return Kind::Untracked;
}

void check_before(State &s, const char *tag)
{
    if (s.check_every_op) mm__check_all(tag);
}

void *allocate(State &s, const char *op, const char *tag, long long size)
{
    std::lock_guard<std::recursive_mutex> guard(s.lock);
    s.last_released = nullptr;
    unsigned char *base = nullptr;
    if (size >= 0 && size <= INT32_MAX - kOverhead)
        base = static_cast<unsigned char *>(std::malloc(size + kOverhead));
    if (base == nullptr) {
        report_no_space(s, op, tag);
        return nullptr;
    }
    mm_entry *slot = nullptr;
    if (s.tracking) {
        slot = take_slot(s);
        if (slot == nullptr) {
            std::free(base);
            report_no_space(s, op, tag);
            return nullptr;
        }
    }
    void *user = base + kHeader;
    mm_entry e{tag, user, next_number(s), static_cast<int>(size)};
    if (slot != nullptr) *slot = e;
    write_header(base, e.size, slot != nullptr);
    if (s.fill_alloc) std::memset(user, s.alloc_fill, static_cast<size_t>(size));
    note_handed_out(user);
    return user;
}

void read_settings(State &s)
{
    auto on = [](const char *name) {
        const char *v = std::getenv(name);
        return v != nullptr && std::strcmp(v, "0") != 0;
    };
    auto fill = [](const char *name, bool *enabled, unsigned char *value) {
        *enabled = false;
        const char *v = std::getenv(name);
        unsigned int x = 0;
        if (v != nullptr && std::sscanf(v, "%x", &x) == 1 && x <= 0xff) {
            *enabled = true;
            *value = static_cast<unsigned char>(x);
        }
    };
    s.check_every_op = on(MM_ENV_CHECK_EVERY_OP);
    s.tracking = s.tracking || s.check_every_op || on(MM_ENV_MAINTAIN_TABLE);
    fill(MM_ENV_ALLOC_FILL, &s.fill_alloc, &s.alloc_fill);
    fill(MM_ENV_FREE_FILL, &s.fill_free, &s.free_fill);
    s.break_no = 0;
    if (const char *v = std::getenv(MM_ENV_BREAK_ALLOC_NO)) {
        int n = 0;
        if (std::sscanf(v, "%d", &n) == 1) s.break_no = n;
    }
}

void release(State &s, const char *tag, void *ptr)
{
    std::lock_guard<std::recursive_mutex> guard(s.lock);
    Found found;
    Kind kind = classify(s, ptr, &found);
    s.last_released = nullptr;
    if (kind == Kind::Released || kind == Kind::ForeignTracked) {
        report_unallocated(s, ptr, tag);
        return;
    }
    bool tracked = kind == Kind::Tracked;
    mm_entry e = tracked ? found.blob->entries[found.index]
                         : mm_entry{"FSPmm__free/dummy ent", ptr, 0, header_size(base_of(ptr))};
    // The size of an untracked block is only as good as its header.
    bool size_known = tracked || load16(base_of(ptr)) == checksum_of(base_of(ptr));
    unsigned reports = s.reports;
    check_block(s, tag, e);
    if (tracked) remember_release(s, e, tag);
    if (s.fill_free && size_known && e.size > 0)
        std::memset(ptr, s.free_fill, static_cast<size_t>(e.size));
    if (tracked) {
        if (s.reports != reports) found = find_entry(s, ptr);
        if (found.blob != nullptr) remove_entry(s, found);
        note_released(ptr);
    }
    std::free(base_of(ptr));
    bump(s.frees);
    s.last_released = ptr;
}

} // namespace

int kd::mm::break_hook_runs()
{
    return state().break_runs;
}

int kd::mm::break_setting()
{
    return state().break_no;
}

extern "C" {

int mm__init(void)
{
    auto *s = static_cast<State *>(tls__alloc_module_context(TLS_CONSUMER_MM, sizeof(State)));
    if (s == nullptr) return MM_VERSION;
    int before = s->count;
    s->count = before + 1;
    if (before != 0) return MM_VERSION;
    if (!s->constructed) {
        new (&s->lock) std::recursive_mutex();
        s->constructed = true;
    }
    std::lock_guard<std::recursive_mutex> guard(s->lock);
    read_settings(*s);
    s->page_size = static_cast<int>(sysconf(_SC_PAGESIZE));
    return MM_VERSION;
}

void mm__term(void)
{
    auto *s = static_cast<State *>(tls__get_module_context(TLS_CONSUMER_MM));
    if (s == nullptr || s->count <= 0) return;
    if (--s->count > 0) return;
    {
        std::lock_guard<std::recursive_mutex> guard(s->lock);
        while (s->first != nullptr && s->first->used == 0) {
            Blob *b = s->first;
            unlink_blob(*s, b);
            std::free(b);
        }
        // Live tracked blocks keep the state (and their table) for a later init.
        if (s->first != nullptr) return;
    }
    s->lock.~recursive_mutex();
    s->constructed = false;
    tls__free_module_context(TLS_CONSUMER_MM);
}

void *mm__malloc(const char *tag, int size)
{
    State &s = state();
    check_before(s, "FSPmm/before mm__malloc()");
    return allocate(s, "mm__malloc", tag, size);
}

void *mm__valloc(const char *tag, int size)
{
    State &s = state();
    check_before(s, "FSPmm/before mm__malloc()");
    return allocate(s, "mm__malloc", tag, size);
}

void *mm__calloc(const char *tag, int count, int size)
{
    State &s = state();
    check_before(s, "FSPmm/before mm__calloc()");
    long long total = (count < 0 || size < 0) ? -1 : static_cast<long long>(count) * size;
    void *user = allocate(s, "mm__calloc", tag, total);
    if (user != nullptr) std::memset(user, 0, static_cast<size_t>(total));
    return user;
}

void mm__free(const char *tag, void *ptr)
{
    if (ptr == nullptr) return;
    State &s = state();
    check_before(s, "FSPmm/before mm__free()");
    release(s, tag, ptr);
}

void mm__cfree(const char *tag, void *pptr)
{
    if (pptr == nullptr) return;
    State &s = state();
    check_before(s, "FSPmm/before mm__cfree()");
    void **ref = static_cast<void **>(pptr);
    if (*ref != nullptr) release(s, tag, *ref);
    *ref = nullptr;
}

void *mm__realloc(const char *tag, void *ptr, int size)
{
    State &s = state();
    check_before(s, "FSPmm/before mm__realloc()");
    if (ptr == nullptr) return allocate(s, "mm__malloc", tag, size);
    if (size == 0) {
        release(s, tag, ptr);
        return nullptr;
    }
    std::lock_guard<std::recursive_mutex> guard(s.lock);
    Found found;
    Kind kind = classify(s, ptr, &found);
    if (kind != Kind::Untracked && kind != Kind::Tracked) {
        report(s, "(mm) invalid realloc of %lX from %s; returning NULL\n", addr_of(ptr), tag);
        return nullptr;
    }
    bool tracked = kind == Kind::Tracked;
    mm_entry e = tracked ? found.blob->entries[found.index]
                         : mm_entry{"FSPmm__realloc/dummy ent", ptr, 0, header_size(base_of(ptr))};
    unsigned reports = s.reports;
    check_block(s, tag, e);
    bump(s.frees);
    s.last_released = nullptr;
    unsigned char *base = nullptr;
    if (size > 0 && size <= INT32_MAX - kOverhead) {
        size_t bytes = static_cast<size_t>(size) + kOverhead;
        if (tracked) {
            // The old address must count as released before the heap can hand
            // it to another thread, so the move is done by hand.
            base = static_cast<unsigned char *>(std::malloc(bytes));
            if (base != nullptr) {
                std::memcpy(base, base_of(ptr),
                            static_cast<size_t>(std::min(e.size, size)) + kHeader);
                note_released(ptr);
                std::free(base_of(ptr));
            }
        } else {
            base = static_cast<unsigned char *>(std::realloc(base_of(ptr), bytes));
        }
    }
    if (base == nullptr) {
        report(s, "(mm) realloc returned NULL when realloc'ing (in use) %lX from %s\n",
               addr_of(ptr), tag);
        return nullptr;
    }
    void *user = base + kHeader;
    int old_size = e.size;
    e = {tag, user, next_number(s), size};
    if (tracked) {
        if (s.reports != reports) found = find_entry(s, ptr);
        if (found.blob != nullptr) found.blob->entries[found.index] = e;
    }
    write_header(base, size, tracked);
    if (s.fill_alloc && old_size >= 0 && size > old_size)
        std::memset(static_cast<unsigned char *>(user) + old_size, s.alloc_fill,
                    static_cast<size_t>(size - old_size));
    note_handed_out(user);
    return user;
}

int mm__check_all(const char *tag)
{
    State &s = state();
    std::lock_guard<std::recursive_mutex> guard(s.lock);
    bool intact = true;
    for (const mm_entry &e : snapshot(s))
        if (!check_block(s, tag, e)) intact = false;
    return intact ? 1 : 0;
}

void mm__verify(const char *tag, int report_ok, void *ptr)
{
    State &s = state();
    std::lock_guard<std::recursive_mutex> guard(s.lock);
    if (!s.tracking || ptr == nullptr) return;
    Found found;
    Kind kind = classify(s, ptr, &found);
    if (kind == Kind::Untracked) return;
    if (kind != Kind::Tracked) {
        report(s, "(mm) heap entry at %lX not found, from %s\n", addr_of(ptr), tag);
        return;
    }
    mm_entry e = found.blob->entries[found.index];
    if (check_block(s, tag, e) && report_ok)
        report(s, "(mm) (from %s) %8lX ok: %6d bytes alloc'ed from %s, #%d\n", tag, addr_of(e.addr),
               e.size, e.tag, e.number);
}

void mm__dump(void)
{
    State &s = state();
    std::lock_guard<std::recursive_mutex> guard(s.lock);
    if (!s.tracking) {
        report(s, "(mm) allocation tracking table is not enabled\n");
        return;
    }
    Totals t = totals(s);
    report(s,
           "\nMemory Manager (mm_) allocation table contents\n    %d allocs, %d frees, %d bytes "
           "now in %d entries using "
           "%d blobs\n",
           s.allocs, s.frees, t.bytes, t.entries, t.blobs);
    auto *sorted = static_cast<mm_entry *>(
        std::malloc(sizeof(mm_entry) * static_cast<size_t>(std::max(t.entries, 1))));
    if (sorted == nullptr) return;
    int n = 0;
    for (Blob *b = s.first; b != nullptr; b = b->next)
        for (int i = 0; i < b->used; ++i)
            sorted[n++] = b->entries[i];
    std::qsort(sorted, static_cast<size_t>(n), sizeof(mm_entry), mm__compare);
    for (int i = 0; i < n; ++i)
        report(s, "%8d. %8d bytes @ %8lX: %s\n", sorted[i].number, sorted[i].size,
               addr_of(sorted[i].addr), sorted[i].tag);
    std::free(sorted);
}

void mm__enable_tracking(void)
{
    State &s = state();
    if (&s == &fallback_state()) return;
    std::lock_guard<std::recursive_mutex> guard(s.lock);
    s.tracking = true;
}

int mm__set_cb(void *arg, mm_report_fn routine)
{
    State &s = state();
    std::lock_guard<std::recursive_mutex> guard(s.lock);
    s.report_arg = arg;
    s.report = routine;
    return 1;
}

int mm__get_pagesize(void)
{
    return state().page_size;
}

int mm__compare(const void *a, const void *b)
{
    int x = static_cast<const mm_entry *>(a)->number;
    int y = static_cast<const mm_entry *>(b)->number;
    return x < y ? -1 : (x > y ? 1 : 0);
}

} // extern "C"
