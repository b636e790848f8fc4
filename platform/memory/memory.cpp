// Tagged memory manager.
//
// Block layout (one allocation of size + MM_OVERHEAD bytes), as memory.h
// names it; the header's words are little-endian, so on this host the first
// eight bytes read as one word: checksum | flags << 16 | size << 32.
//
// A release must decide whether an address was already released without
// reading the released memory. The tracking table is authoritative for live
// tracked blocks; addresses released from a table are remembered in a
// process-wide set until the manager hands the address out again untracked,
// so a second release of a tracked block is recognised without touching its
// header. Only blocks known to be live (or still held by the manager) have
// their header read. A tracked block handed out at a remembered address may
// stay remembered: a release finds it in its thread's table first, and any
// other thread must refuse it anyway.
//
// Released tracked blocks go back to the heap a batch at a time, their
// addresses remembered under one lock first. Until then the manager still
// holds them, so a second release reads a header that is still there (marked
// tracked, and in no table) and is refused like a remembered one. A thread
// that ends without its final mm__term leaves its batch behind, as it leaves
// its table.
//
// Costs. A thread's state is used without a lock while its context array has
// never been handed out to another thread (then nothing else can reach it);
// once it has been, every operation takes the state's lock. Untracked blocks
// cost one heap call, the header and guard writes, and a look at one counter
// of the remembered set; tracked blocks are found through an index of the
// table, and only their releases take the remembered set's lock (once a
// batch).
#include "platform/memory/memory.h"

#include <sys/mman.h>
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

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__,
              "the block header is read and written as little-endian words");

namespace
{

constexpr int kHeader = MM_HEADER_BYTES;
constexpr int kOverhead = MM_OVERHEAD;
constexpr int kBlobEntries = 40;
constexpr size_t kBlobAlign = 1024; // a blob is found from any of its entries
constexpr int kHistorySlots = MM_HISTORY_DEPTH + 1;
constexpr int kPendingBlocks = 32;
constexpr char kLeadGuard[MM_GUARD_BYTES] = {'A', 'B', 'C', 'D', 'E', 'F', 'G', 'H'};
constexpr char kTrailGuard[MM_GUARD_BYTES] = {'Z', 'Y', 'X', 'W', 'V', 'U', 'T', 'S'};

constexpr uint64_t word_of(const char (&bytes)[8])
{
    uint64_t w = 0;
    for (int i = 0; i < 8; ++i)
        w |= static_cast<uint64_t>(static_cast<unsigned char>(bytes[i])) << (8 * i);
    return w;
}
constexpr uint64_t kLeadWord = word_of(kLeadGuard);
constexpr uint64_t kTrailWord = word_of(kTrailGuard);

// The exclusive-or of the four 16-bit words of w.
constexpr uint16_t fold16(uint64_t w)
{
    w ^= w >> 32;
    w ^= w >> 16;
    return static_cast<uint16_t>(w);
}

// A blob's entries stay where they were put, so that the index that finds
// them changes only with the entry itself; an empty entry has no address, and
// the positions of the empty ones are stacked in free_slots[0 .. 39 - used].
struct Blob {
    Blob *next;
    Blob *prev;
    uint16_t used;
    uint8_t free_slots[kBlobEntries];
    mm_entry entries[kBlobEntries];
};
static_assert(sizeof(Blob) <= kBlobAlign);

struct HistorySlot {
    mm_entry entry;
    const char *free_tag;
};

struct State {
    int count; // init count: must stay the first field
    bool constructed;
    bool keeps_counts; // false for the state of threads without init
    Blob *first;
    Blob *last;
    kd::mm::AddressSet live; // address of every tracked block -> its entry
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
    bool plain; // none of the four above: the short paths serve
    std::recursive_mutex lock;
    unsigned reports; // a report routine may change the table under us
    // Released tracked blocks whose memory goes back to the heap together,
    // after their addresses were remembered under one lock.
    unsigned char *pending[kPendingBlocks];
    int pending_count;
};

void settings_changed(State &s)
{
    s.plain = !s.check_every_op && !s.fill_alloc && !s.fill_free && !s.tracking;
}

void construct(State &s)
{
    new (&s.lock) std::recursive_mutex();
    new (&s.live) kd::mm::AddressSet();
    s.constructed = true;
}

// Threads that never called mm__init share this state: untracked, no fills,
// and no counters, so that they share nothing they would have to lock.
State &fallback_state()
{
    static State *state = [] {
        auto *s = static_cast<State *>(std::calloc(1, sizeof(State)));
        construct(*s);
        settings_changed(*s);
        s->page_size = static_cast<int>(sysconf(_SC_PAGESIZE));
        return s;
    }();
    return *state;
}

// The calling thread's state, and whether another thread may use it at the
// same time.
struct Access {
    State &s;
    bool shared;
};

inline __attribute__((always_inline)) Access access()
{
    kd::tls::ModuleBlock b = kd::tls::peek_module_block(TLS_CONSUMER_MM);
    auto *s = static_cast<State *>(b.block);
    if (s == nullptr || !s->constructed) return {fallback_state(), false};
    return {*s, b.shared};
}

State &state()
{
    return access().s;
}

// Holds the state's lock when the state may be shared.
class Guard
{
  public:
    Guard(State &s, bool shared) : lock_(shared ? &s.lock : nullptr)
    {
        if (lock_ != nullptr) lock_->lock();
    }
    explicit Guard(Access a) : Guard(a.s, a.shared) {}
    ~Guard()
    {
        if (lock_ != nullptr) lock_->unlock();
    }
    Guard(const Guard &) = delete;
    Guard &operator=(const Guard &) = delete;

  private:
    std::recursive_mutex *lock_;
};

// Addresses released from a tracking table and not handed out untracked
// since. A counter per group of addresses lets an untracked block's
// allocation or release pass by without the lock while nothing of its group
// is remembered. Never destroyed: releases may still come from other
// libraries' exit code.
class Remembered
{
  public:
    void add(void *addr) { add_all(&addr, 1); }

    void add_all(void *const *addrs, int n)
    {
        std::lock_guard<std::mutex> guard(lock_);
        map_counters();
        for (int i = 0; i < n; ++i) {
            auto a = reinterpret_cast<uintptr_t>(addrs[i]);
            size_t before = set_.size();
            set_.insert(a);
            if (set_.size() != before) count(a, +1);
        }
    }

    // No address of one of addr's two groups is remembered: addr is not.
    bool surely_not(void *addr) const
    {
        Counter *c = counters_.load(std::memory_order_acquire);
        if (c == nullptr) return !unmapped_.load(std::memory_order_acquire);
        auto a = reinterpret_cast<uintptr_t>(addr);
        return Atomic(c[group(a, 0)]).load(std::memory_order_relaxed) == 0 ||
               Atomic(c[kGroups + group(a, 1)]).load(std::memory_order_relaxed) == 0;
    }

    // An untracked block was handed out at addr.
    void forget(void *addr)
    {
        if (surely_not(addr)) return;
        auto a = reinterpret_cast<uintptr_t>(addr);
        std::lock_guard<std::mutex> guard(lock_);
        if (set_.erase(a)) count(a, -1);
    }

    bool contains(void *addr)
    {
        if (surely_not(addr)) return false;
        std::lock_guard<std::mutex> guard(lock_);
        return set_.contains(reinterpret_cast<uintptr_t>(addr));
    }

  private:
    // Every address that reaches a counter was remembered under the lock
    // before its block went back to the heap, and the heap hands it out again
    // only after that; so a counter read as 0 means none of its group. Each
    // address belongs to a group of each of two unrelated groupings, so that
    // an address that shares one group with remembered ones seldom shares
    // the other too (and takes the lock only then).
    static constexpr int kGroupBits = 19;
    static constexpr size_t kGroups = size_t{1} << kGroupBits;
    using Counter = uint32_t;
    using Atomic = std::atomic_ref<Counter>;
    static_assert(Atomic::is_always_lock_free);
    static size_t group(uintptr_t a, int grouping)
    {
        static constexpr uint64_t kMultipliers[2] = {0x9E3779B97F4A7C15ull, 0xC2B2AE3D27D4EB4Full};
        return static_cast<size_t>((static_cast<uint64_t>(a >> 4) * kMultipliers[grouping]) >>
                                   (64 - kGroupBits));
    }
    void count(uintptr_t a, int change)
    {
        Counter *c = counters_.load(std::memory_order_relaxed);
        if (c == nullptr) return;
        for (int g = 0; g < 2; ++g)
            Atomic(c[g * kGroups + group(a, g)])
                .fetch_add(static_cast<Counter>(change), std::memory_order_relaxed);
    }

    // The counters (4 MB) are mapped when the first address is remembered:
    // most processes never release from a table, and as a global they were
    // paged in by every process's exit-time leak scan. Mapped zero pages are
    // the counters' starting state; anything mapped this way is never
    // scanned, which is right since they hold no pointers. Without them
    // every check takes the lock. Called under the lock.
    void map_counters()
    {
        if (counters_.load(std::memory_order_relaxed) != nullptr ||
            unmapped_.load(std::memory_order_relaxed))
            return;
        void *p = mmap(nullptr, 2 * kGroups * sizeof(Counter), PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        if (p == MAP_FAILED) {
            unmapped_.store(true, std::memory_order_release);
            return;
        }
        counters_.store(static_cast<Counter *>(p), std::memory_order_release);
    }

    std::mutex lock_;
    kd::mm::AddressSet set_;
    std::atomic<Counter *> counters_{nullptr};
    std::atomic<bool> unmapped_{false};
};

Remembered g_remembered;

// Gives the pending released blocks back to the heap, their addresses
// remembered first.
void flush_pending(State &s)
{
    if (s.pending_count == 0) return;
    void *addrs[kPendingBlocks];
    for (int i = 0; i < s.pending_count; ++i)
        addrs[i] = s.pending[i] + kHeader;
    g_remembered.add_all(addrs, s.pending_count);
    for (int i = 0; i < s.pending_count; ++i)
        std::free(s.pending[i]);
    s.pending_count = 0;
}

// Reports

void report(State &s, const char *format, ...) __attribute__((format(printf, 2, 3)));
void report(State &s, const char *format, ...)
{
    char text[512];
    va_list args;
    va_start(args, format);
    vsninsertf(text, sizeof text, 0, format, args);
    va_end(args);
    // The shared state of threads without init is read under its lock.
    Guard guard(s, !s.keeps_counts);
    ++s.reports;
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

uint64_t load64(const unsigned char *p)
{
    uint64_t w;
    std::memcpy(&w, p, sizeof w);
    return w;
}

// The header's two words.
struct Header {
    uint64_t first; // checksum, flags, size
    uint64_t lead;  // the leading guard

    explicit Header(const unsigned char *base)
        : first(load64(base + MM_OFFSET_CHECKSUM)), lead(load64(base + MM_OFFSET_LEAD_GUARD))
    {
    }
    bool sum_ok() const { return fold16(first ^ lead) == 0; }
    uint16_t stored_sum() const { return static_cast<uint16_t>(first); }
    uint16_t flags() const { return static_cast<uint16_t>(first >> 16); }
    int size() const { return static_cast<int32_t>(static_cast<uint32_t>(first >> 32)); }
};
static_assert(MM_OFFSET_FLAGS == 2 && MM_OFFSET_SIZE == 4 && MM_OFFSET_LEAD_GUARD == 8);

void write_header(unsigned char *base, int size, bool tracked)
{
    uint64_t first = static_cast<uint64_t>(tracked ? MM_FLAG_TRACKED : 0) << 16 |
                     static_cast<uint64_t>(static_cast<uint32_t>(size)) << 32;
    first |= fold16(first ^ kLeadWord);
    std::memcpy(base + MM_OFFSET_CHECKSUM, &first, sizeof first);
    std::memcpy(base + MM_OFFSET_LEAD_GUARD, &kLeadWord, sizeof kLeadWord);
    std::memcpy(base + kHeader + size, &kTrailWord, sizeof kTrailWord);
}

// Checks one block; every finding is reported. True when intact.
bool check_block(State &s, const char *checking_tag, const mm_entry &e)
{
    const unsigned char *base = base_of(e.addr);
    Header h(base);
    if (!h.sum_ok()) {
        report(s,
               "(mm) heap corruption detected from %s before %s: checksum 0x%lX failed\n(at %lX, "
               "%d bytes)\n",
               checking_tag, e.tag, static_cast<unsigned long>(h.stored_sum()), addr_of(e.addr),
               e.size);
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

// check_block without the reports when nothing is wrong: the header is read
// once, the guards compared as words.
// The trailing guard is found through the header's size, which an intact
// header shares with the entry: its load need not wait for the entry's.
bool check_quietly(State &s, const char *checking_tag, const mm_entry &e, const Header &h)
{
    if (h.sum_ok() && h.lead == kLeadWord && h.size() == e.size &&
        load64(base_of(e.addr) + kHeader + h.size()) == kTrailWord)
        return true;
    return check_block(s, checking_tag, e);
}

// Tracking table: new entries go into the first blob; a full first blob gets
// a new blob in front of it; a blob that fills up moves to the end and one
// that stops being full moves to the front. The index finds an entry from its
// block's address.

Blob *blob_of(mm_entry *e)
{
    return reinterpret_cast<Blob *>(reinterpret_cast<uintptr_t>(e) & ~(kBlobAlign - 1));
}

// Also gives where the index holds addr, for remove_entry.
mm_entry *find_entry(State &s, const void *addr, size_t *place)
{
    *place = s.first == nullptr ? kd::mm::AddressSet::kAbsent
                                : s.live.locate(reinterpret_cast<uintptr_t>(addr));
    if (*place == kd::mm::AddressSet::kAbsent) return nullptr;
    return reinterpret_cast<mm_entry *>(s.live.value_at(*place));
}

mm_entry *find_entry(State &s, const void *addr)
{
    size_t place;
    return find_entry(s, addr, &place);
}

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

// Puts e into the table and returns its entry; null when memory runs out
// (nothing changed then).
mm_entry *add_entry(State &s, const mm_entry &e)
{
    Blob *b = s.first;
    bool fresh = b == nullptr || b->used == kBlobEntries;
    if (fresh) {
        b = static_cast<Blob *>(std::aligned_alloc(kBlobAlign, kBlobAlign));
        if (b == nullptr) return nullptr;
        std::memset(b, 0, sizeof(Blob));
        for (int i = 0; i < kBlobEntries; ++i)
            b->free_slots[i] = static_cast<uint8_t>(kBlobEntries - 1 - i);
    }
    mm_entry *slot = &b->entries[b->free_slots[kBlobEntries - 1 - b->used]];
    if (!s.live.insert(reinterpret_cast<uintptr_t>(e.addr), reinterpret_cast<uintptr_t>(slot))) {
        if (fresh) std::free(b);
        return nullptr;
    }
    if (fresh) push_front(s, b);
    *slot = e;
    ++b->used;
    if (b->used == kBlobEntries && b != s.last) {
        unlink_blob(s, b);
        push_back(s, b);
    }
    return slot;
}

// Takes e, which the index holds at place, out of the table.
void remove_entry(State &s, mm_entry *e, size_t place)
{
    Blob *b = blob_of(e);
    bool was_full = b->used == kBlobEntries;
    s.live.erase_at(place);
    *e = mm_entry{};
    --b->used;
    b->free_slots[kBlobEntries - 1 - b->used] = static_cast<uint8_t>(e - b->entries);
    if (was_full && b != s.first) {
        unlink_blob(s, b);
        push_front(s, b);
    }
}

// Calls f with every live entry of the table, blob by blob.
template <typename F> void for_each_entry(State &s, F &&f)
{
    for (Blob *b = s.first; b != nullptr; b = b->next)
        for (int i = 0, seen = 0; seen < b->used; ++i)
            if (b->entries[i].addr != nullptr) {
                ++seen;
                f(b->entries[i]);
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
    for (Blob *b = s.first; b != nullptr; b = b->next)
        ++t.blobs;
    for_each_entry(s, [&](const mm_entry &e) {
        ++t.entries;
        bytes += e.size;
    });
    t.bytes = bytes > INT32_MAX ? INT32_MAX : static_cast<int>(bytes);
    return t;
}

std::vector<mm_entry> snapshot(State &s)
{
    std::vector<mm_entry> all;
    for_each_entry(s, [&](const mm_entry &e) { all.push_back(e); });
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
    if (!s.keeps_counts) return 0;
    int number = bump(s.allocs);
    if (s.break_no != 0 && number == s.break_no) break_hook(s);
    return number;
}

void count_release(State &s, void *addr)
{
    if (!s.keeps_counts) return;
    bump(s.frees);
    s.last_released = addr;
}

void forget_last_release(State &s)
{
    if (s.keeps_counts) s.last_released = nullptr;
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
    s.next = s.next + 1 == kHistorySlots ? 0 : s.next + 1;
    if (s.next == s.oldest) s.oldest = s.oldest + 1 == kHistorySlots ? 0 : s.oldest + 1;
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

inline __attribute__((always_inline)) Kind classify(State &s, void *ptr, mm_entry **found,
                                                    size_t *place)
{
    *found = find_entry(s, ptr, place);
    if (*found != nullptr) return Kind::Tracked;
    if (g_remembered.contains(ptr)) return Kind::Released;
    if (Header(base_of(ptr)).flags() & MM_FLAG_TRACKED) return Kind::ForeignTracked;
    return Kind::Untracked;
}

void check_before(State &s, const char *tag)
{
    if (s.check_every_op) mm__check_all(tag);
}

__attribute__((noinline)) void *allocate(Access a, const char *op, const char *tag, long long size)
{
    State &s = a.s;
    Guard guard(a);
    forget_last_release(s);
    unsigned char *base = nullptr;
    if (size >= 0 && size <= INT32_MAX - kOverhead)
        base = static_cast<unsigned char *>(std::malloc(static_cast<size_t>(size) + kOverhead));
    if (base == nullptr) {
        report_no_space(s, op, tag);
        return nullptr;
    }
    void *user = base + kHeader;
    mm_entry e{tag, user, 0, static_cast<int>(size)};
    mm_entry *entry = nullptr;
    if (s.tracking) {
        entry = add_entry(s, e);
        if (entry == nullptr) {
            std::free(base);
            report_no_space(s, op, tag);
            return nullptr;
        }
    }
    int number = next_number(s);
    if (entry != nullptr) entry->number = number;
    write_header(base, e.size, entry != nullptr);
    if (s.fill_alloc) std::memset(user, s.alloc_fill, static_cast<size_t>(size));
    if (entry == nullptr) g_remembered.forget(user);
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

__attribute__((noinline)) void release(Access a, const char *tag, void *ptr)
{
    State &s = a.s;
    Guard guard(a);
    mm_entry *found;
    size_t place;
    Kind kind = classify(s, ptr, &found, &place);
    forget_last_release(s);
    if (kind == Kind::Released || kind == Kind::ForeignTracked) {
        report_unallocated(s, ptr, tag);
        return;
    }
    unsigned char *base = base_of(ptr);
    Header h(base);
    if (kind == Kind::Untracked) {
        mm_entry e{"FSPmm__free/dummy ent", ptr, 0, h.size()};
        check_quietly(s, tag, e, h);
        // The size of an untracked block is only as good as its header.
        if (s.fill_free && h.sum_ok() && e.size > 0)
            std::memset(ptr, s.free_fill, static_cast<size_t>(e.size));
    } else {
        mm_entry e = *found;
        unsigned reports = s.reports;
        check_quietly(s, tag, e, h);
        remember_release(s, e, tag);
        if (s.fill_free && e.size > 0) std::memset(ptr, s.free_fill, static_cast<size_t>(e.size));
        if (s.reports != reports) found = find_entry(s, ptr, &place);
        if (found != nullptr) remove_entry(s, found, place);
        // Until it goes back to the heap the block is still the manager's: a
        // second release reads its header safely and finds it tracked and
        // not live, which it reports like a remembered one.
        if (s.pending_count == kPendingBlocks) flush_pending(s);
        s.pending[s.pending_count++] = base;
        count_release(s, ptr);
        return;
    }
    std::free(base);
    count_release(s, ptr);
}

void *resize(Access a, const char *tag, void *ptr, int size)
{
    State &s = a.s;
    Guard guard(a);
    mm_entry *found;
    size_t place;
    Kind kind = classify(s, ptr, &found, &place);
    if (kind != Kind::Untracked && kind != Kind::Tracked) {
        report(s, "(mm) invalid realloc of %lX from %s; returning NULL\n", addr_of(ptr), tag);
        return nullptr;
    }
    bool tracked = kind == Kind::Tracked;
    mm_entry e = tracked
                     ? *found
                     : mm_entry{"FSPmm__realloc/dummy ent", ptr, 0, Header(base_of(ptr)).size()};
    unsigned reports = s.reports;
    check_block(s, tag, e);
    if (s.keeps_counts) bump(s.frees);
    forget_last_release(s);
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
                g_remembered.add(ptr);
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
        if (found != nullptr) {
            // Same slot, new address.
            s.live.erase(reinterpret_cast<uintptr_t>(ptr));
            s.live.insert(reinterpret_cast<uintptr_t>(user), reinterpret_cast<uintptr_t>(found));
            *found = e;
        }
    }
    write_header(base, size, tracked);
    if (s.fill_alloc && old_size >= 0 && size > old_size)
        std::memset(static_cast<unsigned char *>(user) + old_size, s.alloc_fill,
                    static_cast<size_t>(size - old_size));
    if (!tracked) g_remembered.forget(user);
    return user;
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
    if (!s->constructed) construct(*s);
    s->keeps_counts = true;
    std::lock_guard<std::recursive_mutex> guard(s->lock);
    read_settings(*s);
    settings_changed(*s);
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
        flush_pending(*s);
        while (s->first != nullptr && s->first->used == 0) {
            Blob *b = s->first;
            unlink_blob(*s, b);
            std::free(b);
        }
        // Live tracked blocks keep the state (and their table) for a later init.
        if (s->first != nullptr) return;
    }
    s->live.clear();
    s->lock.~recursive_mutex();
    s->constructed = false;
    tls__free_module_context(TLS_CONSUMER_MM);
}

void *mm__malloc(const char *tag, int size)
{
    Access a = access();
    // The short path: a state of one thread without tracking, checks or
    // fills; what allocate does then, without its report paths.
    if (a.s.plain && !a.shared && size >= 0 && size <= INT32_MAX - kOverhead) {
        auto *base =
            static_cast<unsigned char *>(std::malloc(static_cast<size_t>(size) + kOverhead));
        if (base != nullptr) {
            forget_last_release(a.s);
            next_number(a.s);
            write_header(base, size, false);
            void *user = base + kHeader;
            g_remembered.forget(user);
            return user;
        }
    }
    check_before(a.s, "FSPmm/before mm__malloc()");
    return allocate(a, "mm__malloc", tag, size);
}

void *mm__valloc(const char *tag, int size)
{
    Access a = access();
    check_before(a.s, "FSPmm/before mm__malloc()");
    return allocate(a, "mm__malloc", tag, size);
}

void *mm__calloc(const char *tag, int count, int size)
{
    Access a = access();
    check_before(a.s, "FSPmm/before mm__calloc()");
    long long total = (count < 0 || size < 0) ? -1 : static_cast<long long>(count) * size;
    void *user = allocate(a, "mm__calloc", tag, total);
    if (user != nullptr) std::memset(user, 0, static_cast<size_t>(total));
    return user;
}

void mm__free(const char *tag, void *ptr)
{
    if (ptr == nullptr) return;
    Access a = access();
    // The short path: an intact untracked block on a state of one thread
    // that tracks nothing, with no checks or fills; what release does then.
    if (a.s.plain && !a.shared && a.s.first == nullptr && g_remembered.surely_not(ptr)) {
        unsigned char *base = base_of(ptr);
        Header h(base);
        if ((h.flags() & MM_FLAG_TRACKED) == 0 && h.sum_ok() && h.lead == kLeadWord &&
            load64(base + kHeader + h.size()) == kTrailWord) {
            std::free(base);
            count_release(a.s, ptr);
            return;
        }
    }
    check_before(a.s, "FSPmm/before mm__free()");
    release(a, tag, ptr);
}

void mm__cfree(const char *tag, void *pptr)
{
    if (pptr == nullptr) return;
    Access a = access();
    check_before(a.s, "FSPmm/before mm__cfree()");
    void **ref = static_cast<void **>(pptr);
    if (*ref != nullptr) release(a, tag, *ref);
    *ref = nullptr;
}

void *mm__realloc(const char *tag, void *ptr, int size)
{
    Access a = access();
    check_before(a.s, "FSPmm/before mm__realloc()");
    if (ptr == nullptr) return allocate(a, "mm__malloc", tag, size);
    if (size == 0) {
        release(a, tag, ptr);
        return nullptr;
    }
    return resize(a, tag, ptr, size);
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
    mm_entry *found;
    size_t place;
    Kind kind = classify(s, ptr, &found, &place);
    if (kind == Kind::Untracked) return;
    if (kind != Kind::Tracked) {
        report(s, "(mm) heap entry at %lX not found, from %s\n", addr_of(ptr), tag);
        return;
    }
    mm_entry e = *found;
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
    for_each_entry(s, [&](const mm_entry &e) { sorted[n++] = e; });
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
    settings_changed(s);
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
