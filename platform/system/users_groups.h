/* Users and groups (ug__): id blocks for accounts, name and id lookups with a
 * per-thread cache, and the identity of the current process. */
#ifndef KD_PLATFORM_USERS_GROUPS_H
#define KD_PLATFORM_USERS_GROUPS_H

#include "platform/common/export.h"
#include "platform/errors/errors.h"

/* Version returned by ug__init. */
#define UG_VERSION 10000

/* The module's error codes with a text (module 35, "zid.ug"). */
#define UG_ERRORS(X) \
    X(UG_ERR_BAD_ID, 0x20002301, "missing or incorrect id") \
    X(UG_ERR_BAD_TYPE, 0x20002302, "id type unrecognized on this system") \
    X(UG_ERR_SMALL_BUFFER, 0x20002303, "buffer too small for name") \
    X(UG_ERR_NO_USER, 0x20002304, "user name not found") \
    X(UG_ERR_NO_GROUP, 0x20002305, "group name not found") \
    X(UG_ERR_NO_ORIGINAL_USER, 0x20002306, "user's original name unknown") \
    X(UG_ERR_NO_ORIGINAL_GROUP, 0x20002307, "user's original group unknown") \
    X(UG_ERR_NAME_TOO_LONG, 0x2000230b, "name too long")
/* Codes of the module that have no row in its table (their text is the
 * generic one for an unknown code); the texts here only describe them. */
#define UG_ERRORS_WITHOUT_TEXT(X) \
    X(UG_ERR_BAD_KIND, 0x20002308, "bad kind") \
    X(UG_ERR_BAD_LENGTH, 0x20002309, "bad length") \
    X(UG_ERR_NO_MEMORY, 0x2000230a, "out of memory")
enum { UG_ERRORS(ER_CODE_CONSTANT) UG_ERRORS_WITHOUT_TEXT(ER_CODE_CONSTANT) };

/* Kinds of id. */
#define UG_KIND_USER 1
#define UG_KIND_GROUP 2
/* Longest id (bytes) and longest cached name (characters). */
#define UG_MAX_ID_LENGTH 256
#define UG_MAX_NAME 32

/* A user or group id: kind, length of the identifier and its bytes. On this
 * platform the identifier is the 4-byte numeric id in host order. */
typedef struct ug__id {
    int kind;
    int length;
    unsigned char bytes[1];
} ug__id;

/* One cached name and id. */
typedef struct ug__cache_entry {
    ug__id *id;
    char name[UG_MAX_NAME + 1];
} ug__cache_entry;

/* The cache of one kind: chained blocks of entries, and the three most
 * recently used entries, latest first. */
typedef struct ug__cache_part ug__cache_part;

FSP_BEGIN_DECLS

/* Counted per-thread init: the first call initialises the memory and error
 * modules, registers the error table and empties the cache; every call fills
 * whichever of the four process ids is missing. Returns UG_VERSION. */
FSP_API int ug__init(void);
/* The last term releases the process ids, the cache and the modules. */
FSP_API void ug__term(void);

/* Makes an id block of kind (UG_KIND_*) holding length bytes (0 to
 * UG_MAX_ID_LENGTH; 0 is the empty id of a name without account) and stores
 * it in *id (null on failure; with a null id the block is made and freed).
 * Returns 1, or 0 with UG_ERR_BAD_KIND, UG_ERR_BAD_LENGTH or
 * UG_ERR_NO_MEMORY. */
FSP_API int ug__make_id(int kind, const void *bytes, int length, ug__id **id, int *err);
/* Releases an id block (null is allowed). */
FSP_API void ug__free(ug__id *id);
/* 1 when both ids have the same length and bytes, else 0 (also for null). */
FSP_API int ug__ideq(const ug__id *a, const ug__id *b);
/* Looks the account name of kind up in the system's account database and
 * stores a new id in *id (null on failure). Returns 1, or 0 with
 * UG_ERR_BAD_TYPE, UG_ERR_NO_USER / UG_ERR_NO_GROUP (no such account or an
 * empty name) or a system code. */
FSP_API int ug__get_id_from_name(int kind, const char *name, ug__id **id, int *err);
/* Copies the account name of id into buffer (size bytes). Returns 1, or 0
 * with UG_ERR_BAD_ID (null id, kind above 2, bad length), UG_ERR_BAD_TYPE,
 * UG_ERR_NO_USER / UG_ERR_NO_GROUP, UG_ERR_SMALL_BUFFER or a system code. */
FSP_API int ug__get_name_from_id(const ug__id *id, char *buffer, int size, int *err);

/* The name of id, from the cache or else from the system (the answer is
 * cached, an id without account with an empty name, and *looked_up set to
 * 1). Returns 1 when buffer holds a non-empty name; 0 with *err 0 and an
 * empty buffer for an id without account; 0 with UG_ERR_BAD_ID,
 * UG_ERR_BAD_TYPE, UG_ERR_SMALL_BUFFER or a system code. */
FSP_API int ug__find_name(const ug__id *id, char *buffer, int size, int *looked_up, int *err);
/* The id of name, from the cache or else from the system (a name without
 * account is cached with an empty id). *id receives the cache's own block,
 * valid until ug__term. Returns 1 when a non-empty id is known; 0 with *id
 * null otherwise (*err 0 for an empty or unknown name), or 0 with
 * UG_ERR_NAME_TOO_LONG, UG_ERR_BAD_TYPE, UG_ERR_NO_MEMORY or a system code. */
FSP_API int ug__find_id(int kind, const char *name, ug__id **id, int *err);
/* Caches id with name unless the id is cached already (*added 1 when it
 * was added). Returns 1, or 0 with UG_ERR_BAD_ID, UG_ERR_BAD_TYPE,
 * UG_ERR_NAME_TOO_LONG or UG_ERR_NO_MEMORY. */
FSP_API int ug__add_to_cache(const ug__id *id, const char *name, int *added, int *err);
/* Records name as having no account (an empty id of kind) unless it is
 * cached already (*added 1 when it was added). Returns 1; 0 for an empty
 * name (*err 0); 0 with UG_ERR_NAME_TOO_LONG, UG_ERR_BAD_TYPE or
 * UG_ERR_NO_MEMORY. */
FSP_API int ug__add_name_to_cache(int kind, const char *name, int *added, int *err);
/* Empties the thread's cache without releasing it (its first step). */
FSP_API void ug__cache_init(void);
/* Releases the thread's cache: its blocks and id copies. */
FSP_API void ug__cache_term(void);
/* The thread's cache part of kind, or null (bad kind, no module state). */
FSP_API ug__cache_part *ug__gcp(int kind);
/* Finds the cache entry of id (kind, length and bytes), stores it in *entry
 * and moves it to the front of the recently used list. Returns 1, or 0 (entry
 * null) when it is not cached. */
FSP_API int ug__search_by_id(const ug__id *id, ug__cache_entry **entry);
/* The same by kind and exact name. */
FSP_API int ug__search_by_name(int kind, const char *name, ug__cache_entry **entry);
/* Adds an entry of a copy of id and name (null: empty) at the front of the
 * cache. Returns 1, or 0 with UG_ERR_BAD_ID, UG_ERR_NAME_TOO_LONG or
 * UG_ERR_NO_MEMORY. */
FSP_API int ug__make_cache_entry(const ug__id *id, const char *name, int *err);

/* The user id of the process (kept in the module state when present, else
 * a new block in *id). Returns 1, or 0 with UG_ERR_NO_MEMORY. */
FSP_API int ug__real_uid(ug__id **id, int *err);
/* The effective user id, as ug__real_uid. */
FSP_API int ug__effective_uid(ug__id **id, int *err);
/* The group id of the process, as ug__real_uid. */
FSP_API int ug__real_gid(ug__id **id, int *err);
/* The effective group id, as ug__real_uid. */
FSP_API int ug__effective_gid(ug__id **id, int *err);
/* Copies the user name of the process into buffer. Returns 1, or 0 with
 * UG_ERR_NO_USER, UG_ERR_SMALL_BUFFER or a system code. */
FSP_API int ug__real_user(char *buffer, int size, int *err);
/* The same operation as ug__real_user. */
FSP_API int ug__effective_user(char *buffer, int size, int *err);
/* Copies the name of the group of the process into buffer. Returns 1, or 0
 * with UG_ERR_NO_GROUP, UG_ERR_SMALL_BUFFER or a system code. */
FSP_API int ug__real_group(char *buffer, int size, int *err);
/* The same for the effective group. */
FSP_API int ug__effective_group(char *buffer, int size, int *err);
/* 1 when the process belongs to group, else 0. "Administrators" is the
 * superuser or group 0; "Backup Operators" the group named by the setting
 * KDOPERATORGROUP (default "backup"); any other name fails with
 * UG_ERR_BAD_ID. */
FSP_API int ug__am_i_in_group(const char *group, int *err);
/* 1 when the process belongs to the group of this machine named name (its
 * effective, real or a supplementary group), else 0; a group the machine
 * does not have, or an empty name, has no members. */
FSP_API int ug__am_i_in_named_group(const char *name);
/* ug__am_i_in_group of "Administrators". */
FSP_API int ug__am_i_root(int *err);
/* Does nothing on this platform and succeeds (returns 1). */
FSP_API int ug__become(const ug__id *user, const ug__id *group, int *err);
/* ug__become with the process's own ids. Returns 1, or 0 with
 * UG_ERR_NO_ORIGINAL_USER when they are not known. */
FSP_API int ug__become_original_user(int *err);
/* Not possible on this platform: returns 0. */
FSP_API int ug__become_root(void);

FSP_END_DECLS

#endif
