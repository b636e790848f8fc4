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

/* Error codes (module 54). */
#define HT_ERR_DUPLICATE_KEY 0x20003601
#define HT_ERR_KEY_NOT_FOUND 0x20003602

/* The table's part of every entry. */
typedef struct ht_entry {
    struct ht_entry *next;
    const void *key;
} ht_entry;

/* hash(key); equal(key, entry key) is non-zero when the keys are equal.
 * Without them the first 16-bit word of the key is hashed and compared. */
typedef uint32_t (*ht_hash_fn)(const void *key);
typedef int (*ht_equal_fn)(const void *key, const void *entry_key);
typedef void *(*ht_alloc_fn)(void *arg, size_t size);
typedef void (*ht_release_fn)(void *arg, void *block);

typedef struct ht_table {
    ht_entry **buckets;
    int bucket_count; /* always prime */
    int entry_count;
    float growth; /* always above 1.0 */
    float load_limit;
    int times_grown;
    ht_hash_fn hash;
    ht_equal_fn equal;
    ht_entry *free_entries;
    int free_count;
    int free_limit;
    int entry_size;
    ht_alloc_fn alloc;
    ht_release_fn release;
    void *alloc_arg;
} ht_table;

typedef struct ht_stats {
    int bucket_count;
    int entry_count;
    int buckets_in_use;
    int longest_chain;
    int times_grown;
    float average_chain; /* entries per bucket in use; 0 for an empty table */
} ht_stats;

FSP_BEGIN_DECLS

/* Module init and term (counted per thread); init returns 10000. */
FSP_API int ht__init(void);
FSP_API void ht__term(void);

/* A new empty table of the next prime at or above size buckets. Null (with
 * a system code in *err) only when memory runs out. */
FSP_API ht_table *ht__create_table(int size, float growth, float load_limit, int entry_size,
                                   ht_hash_fn hash, ht_equal_fn equal, int *err);
/* A zero-filled entry of the table's entry size, not yet in the table. */
FSP_API void *ht__get_new_entry(ht_table *t);
/* Links e under key; HT_ERR_DUPLICATE_KEY when an equal key is present. */
FSP_API int ht__insert_entry(ht_table *t, const void *key, void *e, int *err);
FSP_API void *ht__find_entry(ht_table *t, const void *key);
/* Unlinks and releases the entry of key; HT_ERR_KEY_NOT_FOUND when none. */
FSP_API int ht__delete_entry(ht_table *t, const void *key, int *err);
/* Releases the entries, the buckets and the table (not the keys). */
FSP_API void ht__destroy_table(ht_table *t);
FSP_API void ht__get_tabstats(ht_table *t, ht_stats *s);
/* A 32-bit hash of length bytes at key. */
FSP_API uint32_t ht__hash_func(const void *key, int length);

FSP_END_DECLS

#endif
