/* Hash tables (ht__): chained tables with a prime bucket count that grow by
 * a factor when the entries exceed bucket count x load limit.
 *
 * An entry is a record of the table's entry size whose first two fields
 * belong to the table (ht_entry); the caller's fields follow. The key is the
 * caller's memory (usually inside the entry); the table keeps only the
 * pointer. Tables take their memory straight from the C library, not from the
 * tagged memory manager, and belong to one thread at a time. */
#ifndef KD_PLATFORM_HASH_TABLE_H
#define KD_PLATFORM_HASH_TABLE_H

#include <stddef.h>
#include <stdint.h>

#include "platform/common/export.h"
#include "platform/errors/errors.h"

/* Version returned by ht__init. */
#define HT_VERSION 10000

/* The module's error codes (module 54, "ZID.ht"). */
#define HT_ERRORS(X)                                                                               \
    X(HT_ERR_DUPLICATE_KEY, 0x20003601, "duplicate hash key")                                      \
    X(HT_ERR_KEY_NOT_FOUND, 0x20003602, "hash key not found")
enum { HT_ERRORS(ER_CODE_CONSTANT) };

/* The table's part of every entry. */
typedef struct ht_entry {
    struct ht_entry *next;
    const void *key;
} ht_entry;

/* hash(key); equal(key, entry key) is non-zero when the keys are equal.
 * Without them the first 16-bit word of the key is hashed and compared. */
typedef uint32_t (*ht_hash_fn)(const void *key);
typedef int (*ht_equal_fn)(const void *key, const void *entry_key);
/* A zero-filled block of size bytes, and its release; arg is the table's. */
typedef void *(*ht_alloc_fn)(void *arg, size_t size);
typedef void (*ht_release_fn)(void *arg, void *block);

/* A table. Its fields may be read; change them only through the operations. */
typedef struct ht_table {
    ht_entry **buckets;
    int bucket_count; /* always prime */
    int entry_count;
    float growth; /* always above 1.0 */
    float load_limit;
    int times_grown; /* counted even when the next prime is the current count */
    ht_hash_fn hash;
    ht_equal_fn equal;
    ht_entry *free_entries; /* released entries kept for reuse */
    int free_count;
    int free_limit; /* 0: released entries are freed at once */
    int entry_size;
    ht_alloc_fn alloc;
    ht_release_fn release;
    void *alloc_arg;
} ht_table;

/* What ht__get_tabstats reports. */
typedef struct ht_stats {
    int bucket_count;
    int entry_count;
    int buckets_in_use;
    int longest_chain;
    int times_grown;
    float average_chain; /* entries per bucket in use; 0 for an empty table */
} ht_stats;

FSP_BEGIN_DECLS

/* Initialises the module on the calling thread (counted per thread); the
 * first init initialises the error module and registers HT_ERRORS. Returns
 * HT_VERSION. */
FSP_API int ht__init(void);

/* Ends one ht__init on the calling thread; the last one ends the error
 * module. */
FSP_API void ht__term(void);

/* Creates an empty table.
 *   size        bucket count wanted: the table has the next prime at or above
 *   growth      factor of the bucket count at each growth; a value of 1.0 or
 *               less has 1.0 added
 *   load_limit  the table grows when the entries exceed bucket count times it
 *   entry_size  bytes of every entry, ht_entry included
 *   hash, equal the key routines, or null for the first 16-bit word
 *   err         set to 0, or to ER_SYSTEM_BASE + ENOMEM
 * Returns the table, or null when memory runs out. */
FSP_API ht_table *ht__create_table(int size, float growth, float load_limit, int entry_size,
                                   ht_hash_fn hash, ht_equal_fn equal, int *err);

/* Returns a zero-filled entry of the table's entry size (a kept released
 * one when there is one), not yet in the table; null when memory runs out. */
FSP_API void *ht__get_new_entry(ht_table *t);

/* Links entry e under key (which the table keeps by reference) at the head
 * of its chain and grows the table when the entries exceed the load limit.
 * Returns 1, or 0 with HT_ERR_DUPLICATE_KEY in *err when an equal key is in
 * the table (nothing changes then). */
FSP_API int ht__insert_entry(ht_table *t, const void *key, void *e, int *err);

/* Returns the entry whose key equals key, or null. */
FSP_API void *ht__find_entry(ht_table *t, const void *key);

/* Unlinks the entry whose key equals key and releases it (kept for reuse
 * while the table keeps fewer than its limit). Returns 1, or 0 with
 * HT_ERR_KEY_NOT_FOUND in *err. */
FSP_API int ht__delete_entry(ht_table *t, const void *key, int *err);

/* Releases every entry, the buckets and the table; not the keys, nor what
 * the entries point to. A null table is ignored. */
FSP_API void ht__destroy_table(ht_table *t);

/* Fills *s with the table's bucket count, entry count, buckets in use,
 * longest chain, growths and average chain length. */
FSP_API void ht__get_tabstats(ht_table *t, ht_stats *s);

/* Returns a 32-bit hash of length bytes at key (any alignment). */
FSP_API uint32_t ht__hash_func(const void *key, int length);

FSP_END_DECLS

#endif
