/* Users and groups (ug__): id blocks for accounts, name and id lookups with a
 * per-thread cache, and the identity of the current process. */
#ifndef KD_PLATFORM_USERS_GROUPS_H
#define KD_PLATFORM_USERS_GROUPS_H

#include "platform/common/export.h"

#define UG_KIND_USER 1
#define UG_KIND_GROUP 2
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

FSP_API int ug__init(void);
FSP_API void ug__term(void);

FSP_API int ug__make_id(int kind, const void *bytes, int length, ug__id **id, int *err);
FSP_API void ug__free(ug__id *id);
FSP_API int ug__ideq(const ug__id *a, const ug__id *b);
FSP_API int ug__get_id_from_name(int kind, const char *name, ug__id **id, int *err);
FSP_API int ug__get_name_from_id(const ug__id *id, char *buffer, int size, int *err);

FSP_API int ug__find_name(const ug__id *id, char *buffer, int size, int *looked_up, int *err);
FSP_API int ug__find_id(int kind, const char *name, ug__id **id, int *err);
FSP_API int ug__add_to_cache(const ug__id *id, const char *name, int *added, int *err);
FSP_API int ug__add_name_to_cache(int kind, const char *name, int *added, int *err);
FSP_API void ug__cache_init(void);
FSP_API void ug__cache_term(void);
FSP_API ug__cache_part *ug__gcp(int kind);
FSP_API int ug__search_by_id(const ug__id *id, ug__cache_entry **entry);
FSP_API int ug__search_by_name(int kind, const char *name, ug__cache_entry **entry);
FSP_API int ug__make_cache_entry(const ug__id *id, const char *name, int *err);

FSP_API int ug__real_uid(ug__id **id, int *err);
FSP_API int ug__effective_uid(ug__id **id, int *err);
FSP_API int ug__real_gid(ug__id **id, int *err);
FSP_API int ug__effective_gid(ug__id **id, int *err);
FSP_API int ug__real_user(char *buffer, int size, int *err);
FSP_API int ug__effective_user(char *buffer, int size, int *err);
FSP_API int ug__real_group(char *buffer, int size, int *err);
FSP_API int ug__effective_group(char *buffer, int size, int *err);
FSP_API int ug__am_i_in_group(const char *group, int *err);
FSP_API int ug__am_i_root(int *err);
FSP_API int ug__become(const ug__id *user, const ug__id *group, int *err);
FSP_API int ug__become_original_user(int *err);
FSP_API int ug__become_root(void);

FSP_END_DECLS

#endif
