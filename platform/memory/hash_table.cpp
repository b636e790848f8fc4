/* Hash tables: prime-sized chains, growth, statistics. */
#include "platform/memory/hash_table.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/memory/module_context.h"
#include "platform/internal/module_init.h"

namespace
{

constexpr int64_t kLargestPrime = 2147483647; /* the largest prime that fits a bucket count */

// Empty because each table carries its own state; the module just needs its inits and terms
// counted.
struct ht_state {
};
using HtModule = kd::Module<ht_state, TLS_CONSUMER_HT, HT_VERSION>;

const er_table_row kErrors[] = {HT_ERRORS(ER_TABLE_ROW){0, nullptr}};

// Trial division by odd numbers up to the square root. The 64-bit type matters near the top of the
// int range, where d * d can pass it: 46341 squared is 2147488281.
bool is_prime(int64_t n)
{
    if (n < 2) return false;
    if (n % 2 == 0) return n == 2;
    for (int64_t d = 3; d * d <= n; d += 2)
        if (n % d == 0) return false;
    return true;
}

/* The smallest prime at or above n. */
int next_prime(int64_t n)
{
    // Zero and negative sizes end here too, so a bucket count is at least 2 and the modulo in
    // chain_of cannot divide by zero. For a larger value such as 8, the search tries 9, then
    // returns 11.
    if (n <= 2) return 2;
    if (n >= kLargestPrime) return static_cast<int>(kLargestPrime);
    if (n % 2 == 0) ++n;
    while (!is_prime(n))
        n += 2;
    return static_cast<int>(n);
}

// The zero fill is what makes new buckets start as empty chains.
void *zeroed(void *, size_t size)
{
    return std::calloc(1, size);
}
void release(void *, void *block)
{
    std::free(block);
}

uint16_t first_word(const void *key)
{
    // Copied because the key may lie at any address; it must have at least two readable bytes.
    uint16_t w;
    std::memcpy(&w, key, sizeof w);
    return w;
}

uint32_t hash_of(const ht_table *t, const void *key)
{
    // The hash and the comparison fall back separately, so a caller who supplies one of them must
    // see that equal keys still hash alike. Otherwise link_to searches the wrong chain.
    return t->hash != nullptr ? t->hash(key) : first_word(key);
}

bool equal(const ht_table *t, const void *key, const void *entry_key)
{
    if (t->equal != nullptr) return t->equal(key, entry_key) != 0;
    return first_word(key) == first_word(entry_key);
}

ht_entry **chain_of(const ht_table *t, const void *key)
{
    // Returns the address of the chain's head, not the head, so that callers can link a new entry
    // in front.
    return &t->buckets[hash_of(t, key) % static_cast<uint32_t>(t->bucket_count)];
}

/* The link that points at the entry of key, or null. */
ht_entry **link_to(const ht_table *t, const void *key)
{
    // Walks the links instead of the entries, so a deletion can overwrite the link it gets without
    // treating the first entry of a chain specially.
    for (ht_entry **link = chain_of(t, key); *link != nullptr; link = &(*link)->next)
        if (equal(t, key, (*link)->key)) return link;
    return nullptr;
}

void grow(ht_table *t)
{
    // The product is truncated before the search: 11 buckets with a factor of 1.5 give 16.5, then
    // 16, then the prime 17.
    int count = next_prime(static_cast<int64_t>(static_cast<double>(t->bucket_count) * t->growth));
    if (count <= t->bucket_count) {
        /* A small factor on a small table gives back the same prime: a growth
         * all the same, counted, with nothing to move. */
        ++t->times_grown;
        return;
    }
    auto **buckets = static_cast<ht_entry **>(
        t->alloc(t->alloc_arg, sizeof(ht_entry *) * static_cast<size_t>(count)));
    if (buckets == nullptr) return; /* the table stays as it is, only longer chains */
    ht_entry **old = t->buckets;
    int old_count = t->bucket_count;
    // Both fields change before any entry moves, because chain_of reads them to find the new
    // chain.
    t->buckets = buckets;
    t->bucket_count = count;
    for (int i = 0; i < old_count; ++i) {
        for (ht_entry *e = old[i], *next; e != nullptr; e = next) {
            // Saved first, since linking the entry into its new chain overwrites e->next. Every
            // key is hashed again here, so keys must stay readable and unchanged while their
            // entries are in the table.
            next = e->next;
            ht_entry **chain = chain_of(t, e->key);
            e->next = *chain;
            *chain = e;
        }
    }
    t->release(t->alloc_arg, old);
    ++t->times_grown;
}

uint32_t rd32(const unsigned char *p)
{
    // Built byte by byte, so the result depends neither on alignment nor on the machine's byte
    // order.
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

void mix(uint32_t s[4])
{
    /* {a, b, shift}: a += b, b += a, a ^= a shifted (positive: right) */
    static constexpr struct {
        int a, b, shift;
    } kStages[8] = {{0, 3, 7}, {1, 0, -13}, {2, 1, 17}, {3, 2, -9},
                    {0, 3, 3}, {1, 0, -7},  {2, 1, 15}, {3, 2, -11}};
    // The first stage does s0 += s3, s3 += s0, s0 ^= s0 >> 7. Each stage uses the results of the
    // one before, so their order is part of the hash value.
    for (const auto &st : kStages) {
        s[st.a] += s[st.b];
        s[st.b] += s[st.a];
        s[st.a] ^= st.shift > 0 ? s[st.a] >> st.shift : s[st.a] << -st.shift;
    }
}

} // namespace

int ht__init(void)
{
    return HtModule::init([](ht_state &) {
        er__init();
        er__register("ZID.ht", "ZID Hash Table facility", kErrors);
    });
}

void ht__term(void)
{
    HtModule::term([](ht_state &) { er__term(); });
}

ht_table *ht__create_table(int size, float growth, float load_limit, int entry_size,
                           ht_hash_fn hash, ht_equal_fn equal, int *err)
{
    *err = 0;
    auto *t = static_cast<ht_table *>(zeroed(nullptr, sizeof(ht_table)));
    if (t == nullptr) {
        *err = ER_SYSTEM_BASE | ENOMEM;
        return nullptr;
    }
    t->bucket_count = next_prime(size);
    // A factor of 0.5 is taken as an increase by half and becomes 1.5; 1.0 becomes 2.0, and 2.0
    // stays.
    t->growth = growth <= 1.0f ? growth + 1.0f : growth;
    t->load_limit = load_limit;
    t->hash = hash;
    t->equal = equal;
    t->entry_size = entry_size;
    t->alloc = zeroed;
    t->release = release;
    t->buckets = static_cast<ht_entry **>(
        t->alloc(nullptr, sizeof(ht_entry *) * static_cast<size_t>(t->bucket_count)));
    if (t->buckets == nullptr) {
        std::free(t);
        *err = ER_SYSTEM_BASE | ENOMEM;
        return nullptr;
    }
    return t;
}

void *ht__get_new_entry(ht_table *t)
{
    // An entry size too small for the table's own two fields is raised to theirs, as the links are
    // written into every entry.
    size_t size = t->entry_size > static_cast<int>(sizeof(ht_entry))
                      ? static_cast<size_t>(t->entry_size)
                      : sizeof(ht_entry);
    ht_entry *e = t->free_entries;
    if (e == nullptr) return t->alloc(t->alloc_arg, size);
    t->free_entries = e->next;
    --t->free_count;
    // A reused entry still holds its old key, link and caller fields, so it is cleared to match a
    // newly allocated one.
    std::memset(e, 0, size);
    return e;
}

int ht__insert_entry(ht_table *t, const void *key, void *e, int *err)
{
    // Checked before anything is written: on a duplicate, e is untouched and still the caller's.
    if (link_to(t, key) != nullptr) {
        *err = HT_ERR_DUPLICATE_KEY;
        return 0;
    }
    auto *entry = static_cast<ht_entry *>(e);
    ht_entry **chain = chain_of(t, key);
    entry->key = key;
    entry->next = *chain;
    *chain = entry;
    ++t->entry_count;
    // The limit is truncated: 11 buckets at 0.75 give 8, so the ninth entry triggers growth. If
    // grow finds no memory, the insertion still counts as done.
    if (t->entry_count > static_cast<int64_t>(static_cast<double>(t->bucket_count) * t->load_limit))
        grow(t);
    *err = 0;
    return 1;
}

void *ht__find_entry(ht_table *t, const void *key)
{
    ht_entry **link = link_to(t, key);
    return link != nullptr ? *link : nullptr;
}

int ht__delete_entry(ht_table *t, const void *key, int *err)
{
    ht_entry **link = link_to(t, key);
    if (link == nullptr) {
        *err = HT_ERR_KEY_NOT_FOUND;
        return 0;
    }
    ht_entry *e = *link;
    *link = e->next;
    --t->entry_count;
    // The key may lie inside the entry, so it is not used from here on.
    if (t->free_count < t->free_limit) {
        e->next = t->free_entries;
        t->free_entries = e;
        ++t->free_count;
    } else {
        t->release(t->alloc_arg, e);
    }
    *err = 0;
    return 1;
}

void ht__destroy_table(ht_table *t)
{
    if (t == nullptr) return;
    // Kept entries are in no chain, so the bucket loop below would miss them.
    for (ht_entry *e = t->free_entries, *next; e != nullptr; e = next) {
        next = e->next;
        t->release(t->alloc_arg, e);
    }
    for (int i = 0; i < t->bucket_count; ++i) {
        for (ht_entry *e = t->buckets[i], *next; e != nullptr; e = next) {
            next = e->next;
            t->release(t->alloc_arg, e);
        }
    }
    t->release(t->alloc_arg, t->buckets);
    std::free(t);
}

void ht__get_tabstats(ht_table *t, ht_stats *s)
{
    *s = ht_stats{};
    s->bucket_count = t->bucket_count;
    s->entry_count = t->entry_count;
    s->times_grown = t->times_grown;
    int seen = 0;
    // Stops once every entry has been counted, which spares the remaining buckets; an empty table
    // is not scanned at all.
    for (int i = 0; i < t->bucket_count && seen < t->entry_count; ++i) {
        int length = 0;
        for (ht_entry *e = t->buckets[i]; e != nullptr; e = e->next)
            ++length;
        if (length == 0) continue;
        ++s->buckets_in_use;
        if (length > s->longest_chain) s->longest_chain = length;
        seen += length;
    }
    s->average_chain =
        s->buckets_in_use > 0 ? static_cast<float>(s->entry_count) / s->buckets_in_use : 0.0f;
}

uint32_t ht__hash_func(const void *key, int length)
{
    const auto *p = static_cast<const unsigned char *>(key);
    uint32_t s[4] = {0x9E3779B9u, 0x9E3779B9u, 0x9E3779B9u, 0x14530451u};
    // A negative length reads no bytes, though its value still enters the hash below.
    int left = length > 0 ? length : 0;
    for (; left >= 16; left -= 16, p += 16) {
        for (int i = 0; i < 4; ++i)
            s[i] += rd32(p + 4 * i);
        mix(s);
    }
    // Adding the length separates keys that differ just in trailing zero bytes, such as one zero
    // byte and two.
    s[3] += static_cast<uint32_t>(length);
    // Byte 5 goes into s1 shifted by 8, and byte 13 into s3 shifted by 16. A 20-byte key has 4
    // bytes left here, which fill s0.
    for (int i = 0; i < left; ++i) {
        /* bytes 0-11 fill s0..s2 from their low byte up; 12-14 go above the
         * length in s3 */
        if (i < 12)
            s[i / 4] += static_cast<uint32_t>(p[i]) << (8 * (i % 4));
        else
            s[3] += static_cast<uint32_t>(p[i]) << (8 * (i - 11));
    }
    mix(s);
    // The last stage of mix changes s3, so it is the word that has taken in all the others.
    return s[3];
}
