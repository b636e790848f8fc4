/*
 * Exercises the chained hash table through its C interface: callers obtain an entry from the
 * table, fill in its key, then link it, and lookups compare key contents. The fixture tests share
 * one 37-bucket table and its error variable, while the plain tests build their own tables with
 * other sizes, factors or routines. Growth, refusal of duplicates, deletion, statistics, prime
 * bucket counts and fixed hash values are checked.
 */
#include "platform/memory/hash_table.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "platform/errors/errors.h"

namespace
{

/* The shape the backup engine uses: 72-byte entries keyed by 8 bytes. */
struct Item {
    // No offset of the link is passed to ht__create_table, only the entry's size, so the link
    // stays the first member.
    ht_entry link;
    uint64_t key;
    char payload[48];
};
// 48 bytes of payload and 8 of key leave 16 for the link, padding included; a larger ht_entry
// stops the build here.
static_assert(sizeof(Item) == 72);

uint32_t hash_key(const void *key)
{
    return ht__hash_func(key, 8);
}
// Returns non-zero for equal keys, the reverse of memcmp's result. It must cover the same 8 bytes
// as hash_key, or equal keys could land in different buckets.
int equal_key(const void *a, const void *b)
{
    return std::memcmp(a, b, 8) == 0;
}

class HashTableTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        ht__init();
        table_ = ht__create_table(32, 2.0f, 2.0f, sizeof(Item), hash_key, equal_key, &err_);
        ASSERT_NE(table_, nullptr);
        EXPECT_EQ(err_, 0);
    }
    void TearDown() override
    {
        ht__destroy_table(table_);
        ht__term();
    }
    // The key is set before the insertion because the insertion hashes it. The payload byte is
    // derived from the key (7919 & 0x7F is 111), which lets all_found recognise the entry later. A
    // failed insertion is only recorded, since gtest's fatal assertions need a void function.
    Item *add(uint64_t key)
    {
        auto *item = static_cast<Item *>(ht__get_new_entry(table_));
        item->key = key;
        std::memset(item->payload, static_cast<int>(key & 0x7F), sizeof item->payload);
        EXPECT_EQ(ht__insert_entry(table_, &item->key, item, &err_), 1) << key;
        return item;
    }
    // Expects the keys to be the multiples of 7919 from 0 to count - 1, as the growth tests add
    // them.
    bool all_found(uint64_t count)
    {
        for (uint64_t k = 0; k < count; ++k) {
            uint64_t probe = k * 7919; /* a copy: lookups compare keys, not addresses */
            auto *item = static_cast<Item *>(ht__find_entry(table_, &probe));
            if (item == nullptr || item->key != probe ||
                item->payload[0] != static_cast<char>(probe & 0x7F))
                return false;
        }
        return true;
    }
    // Returns a snapshot by value, so it has to be fetched again after the table changes.
    ht_stats stats()
    {
        ht_stats s;
        ht__get_tabstats(table_, &s);
        return s;
    }
    ht_table *table_ = nullptr;
    // Starts at a value other than 0, so that the check in SetUp proves ht__create_table wrote it.
    int err_ = -1;
};

TEST_F(HashTableTest, GrowsAtTheLoadLimitToTheNextPrime)
{
    EXPECT_EQ(stats().bucket_count, 37);
    for (uint64_t k = 0; k < 74; ++k)
        add(k * 7919);
    EXPECT_EQ(stats().bucket_count, 37); /* 74 = 37 x 2 is still within the limit */
    EXPECT_EQ(stats().times_grown, 0);
    // The 75th entry exceeds the limit of 74; 37 x 2 = 74 buckets are asked for and the next prime
    // is 79.
    add(74 * 7919);
    EXPECT_EQ(stats().bucket_count, 79);
    EXPECT_EQ(stats().times_grown, 1);
    EXPECT_TRUE(all_found(75));
    // These 84 entries make 159, one more than 79 x 2 = 158, and the next prime from 158 is 163.
    for (uint64_t k = 75; k < 159; ++k)
        add(k * 7919);
    EXPECT_EQ(stats().bucket_count, 163);
    EXPECT_EQ(stats().times_grown, 2);
    EXPECT_EQ(stats().entry_count, 159);
    EXPECT_TRUE(all_found(159));
}

/* 11 x 1.05 gives 11 again: every insertion past the limit is a growth to
 * the same bucket count, and each one counts. */
TEST(HashTable, GrowthToTheSamePrimeCounts)
{
    int err = -1;
    ht_table *t = ht__create_table(11, 1.05f, 1.0f, sizeof(Item), hash_key, equal_key, &err);
    ASSERT_NE(t, nullptr);
    std::vector<Item *> items;
    for (uint64_t k = 0; k < 30; ++k) {
        auto *item = static_cast<Item *>(ht__get_new_entry(t));
        item->key = k;
        ASSERT_EQ(ht__insert_entry(t, &item->key, item, &err), 1);
        items.push_back(item);
    }
    ht_stats s;
    ht__get_tabstats(t, &s);
    EXPECT_EQ(s.bucket_count, 11);
    EXPECT_EQ(s.times_grown, 19); /* insertions 12 to 30 */
    // The addresses must match as well as the keys: growing relinks the entries and does not copy
    // them.
    for (Item *item : items)
        EXPECT_EQ(ht__find_entry(t, &item->key), item);
    ht__destroy_table(t);
}

TEST_F(HashTableTest, DuplicateKeyIsRefusedAndChangesNothing)
{
    Item *first = add(42);
    auto *second = static_cast<Item *>(ht__get_new_entry(table_));
    second->key = 42;
    EXPECT_EQ(ht__insert_entry(table_, &second->key, second, &err_), 0);
    EXPECT_EQ(err_, HT_ERR_DUPLICATE_KEY);
    EXPECT_EQ(stats().entry_count, 1);
    uint64_t probe = 42;
    EXPECT_EQ(ht__find_entry(table_, &probe), first);
    EXPECT_STREQ(er__get_error(HT_ERR_DUPLICATE_KEY),
                 "duplicate hash key (ZID Hash Table facility)");
    std::free(second); /* never linked: the caller still owns it */
}

TEST_F(HashTableTest, DeleteUnlinksAndMissingKeyFails)
{
    for (uint64_t k = 0; k < 10; ++k)
        add(k * 7919);
    uint64_t probe = 3 * 7919;
    EXPECT_EQ(ht__delete_entry(table_, &probe, &err_), 1);
    EXPECT_EQ(err_, 0);
    EXPECT_EQ(ht__find_entry(table_, &probe), nullptr);
    EXPECT_EQ(stats().entry_count, 9);
    EXPECT_EQ(ht__delete_entry(table_, &probe, &err_), 0);
    EXPECT_EQ(err_, HT_ERR_KEY_NOT_FOUND);
    EXPECT_EQ(stats().entry_count, 9);
    EXPECT_STREQ(er__get_error(HT_ERR_KEY_NOT_FOUND),
                 "hash key not found (ZID Hash Table facility)");
    // A neighbouring key must survive both the deletion and the failed second attempt.
    probe = 4 * 7919;
    EXPECT_NE(ht__find_entry(table_, &probe), nullptr);
}

TEST_F(HashTableTest, Statistics)
{
    ht_stats s = stats();
    EXPECT_EQ(s.entry_count, 0);
    EXPECT_EQ(s.buckets_in_use, 0);
    EXPECT_EQ(s.longest_chain, 0);
    // With no bucket in use the average is defined as 0 rather than a division by zero.
    EXPECT_EQ(s.average_chain, 0.0f);
    for (uint64_t k = 0; k < 60; ++k)
        add(k * 7919);
    s = stats();
    EXPECT_EQ(s.entry_count, 60);
    EXPECT_GT(s.buckets_in_use, 0);
    EXPECT_LE(s.buckets_in_use, 37);
    EXPECT_GE(s.longest_chain, 2); /* 60 entries in 37 buckets */
    // The average is taken over the occupied buckets, not all 37: 60 entries in 30 used buckets
    // would give 2.0.
    EXPECT_FLOAT_EQ(s.average_chain, 60.0f / static_cast<float>(s.buckets_in_use));
}

TEST(HashTable, BucketCountsArePrime)
{
    // Each size is raised to the smallest prime not below it: 24 gives 29, while 7919 is prime
    // already and stays. Sizes 0 and 1 give 2.
    struct {
        int size, buckets;
    } cases[] = {{0, 2},   {1, 2},   {2, 2},     {3, 3},       {4, 5},
                 {24, 29}, {32, 37}, {100, 101}, {7919, 7919}, {7920, 7927}};
    for (auto c : cases) {
        int err = -1;
        ht_table *t = ht__create_table(c.size, 2.0f, 2.0f, sizeof(Item), hash_key, equal_key, &err);
        ASSERT_NE(t, nullptr);
        EXPECT_EQ(t->bucket_count, c.buckets) << c.size;
        ht__destroy_table(t);
    }
}

TEST(HashTable, SmallGrowthFactorGetsOneAdded)
{
    int err;
    // A factor of 1.0 or less would never enlarge the table, so 0.5 becomes 1.5 and 1.0 becomes
    // 2.0. The 1.05 used further up is above that bound and stays as given.
    ht_table *t = ht__create_table(10, 0.5f, 1.0f, sizeof(Item), hash_key, equal_key, &err);
    EXPECT_FLOAT_EQ(t->growth, 1.5f);
    ht__destroy_table(t);
    t = ht__create_table(10, 1.0f, 1.0f, sizeof(Item), hash_key, equal_key, &err);
    EXPECT_FLOAT_EQ(t->growth, 2.0f);
    ht__destroy_table(t);
}

/* Without routines only the first 16-bit word of a key counts. */
TEST(HashTable, DefaultRoutinesUseTheFirstWord)
{
    ht__init();
    int err;
    ht_table *t = ht__create_table(11, 2.0f, 2.0f, sizeof(Item), nullptr, nullptr, &err);
    auto *a = static_cast<Item *>(ht__get_new_entry(t));
    auto *b = static_cast<Item *>(ht__get_new_entry(t));
    a->key = 0x1111000000000005ULL; /* little-endian: the first word is 0x0005 */
    b->key = 0x2222000000000005ULL;
    ASSERT_EQ(ht__insert_entry(t, &a->key, a, &err), 1);
    // The keys differ only in their top 16 bits, which the default routines do not read, so the
    // second counts as a duplicate and its lookup below yields the first entry.
    EXPECT_EQ(ht__insert_entry(t, &b->key, b, &err), 0);
    EXPECT_EQ(err, HT_ERR_DUPLICATE_KEY);
    EXPECT_EQ(ht__find_entry(t, &b->key), a);
    std::free(b);
    ht__destroy_table(t);
    ht__term();
}

TEST(HashTable, ByteStringHash)
{
    // Fixed results for several lengths: a change to the hash function that alters any of them
    // fails here.
    struct {
        const char *data;
        int length;
        uint32_t want;
    } cases[] = {
        {"", 0, 0x89165149u},
        {"a", 1, 0xd9be1ea2u},
        {"12345678", 8, 0x0d8422edu},
        {"abcdefghijklmnopqrst", 20, 0x0714de34u},
    };
    for (auto c : cases)
        EXPECT_EQ(ht__hash_func(c.data, c.length), c.want) << c.data;
    unsigned char seq[31];
    for (int i = 0; i < 31; ++i)
        seq[i] = static_cast<unsigned char>(i);
    EXPECT_EQ(ht__hash_func(seq, 31), 0xa2a305d0u);
    /* an unaligned key hashes like an aligned one */
    std::vector<unsigned char> shifted(40);
    // Offsets 1 to 3 cover each misalignment of a 4-byte word; the last copy ends at byte 34 of
    // the 40.
    for (int off = 1; off < 4; ++off) {
        std::memcpy(shifted.data() + off, seq, 31);
        EXPECT_EQ(ht__hash_func(shifted.data() + off, 31), 0xa2a305d0u) << off;
    }
}

} // namespace
