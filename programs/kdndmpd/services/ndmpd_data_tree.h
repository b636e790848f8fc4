/* The selection trees of a backup or recover and the request environment
 * the data service reads them from. The session writes the environment
 * (and a recover's names) into the message slots of the data service area;
 * collect_envvars and collect_nlist_vars read them back into lists of the
 * NDMP client library, build_tree turns the environment into the chain of
 * trees the archive engine walks and into the request's settings. */
#ifndef KD_PROGRAMS_KDNDMPD_SERVICES_NDMPD_DATA_TREE_H
#define KD_PROGRAMS_KDNDMPD_SERVICES_NDMPD_DATA_TREE_H

#include <stdint.h>

#include "ndmp/client/np.h"
#include "platform/common/export.h"
#include "platform/text/text.h"

struct ndmpd_svc_context;

/* Flag byte 1 of a tree. */
#define BT_FOUND 0x01
#define BT_FIRSTCH 0x02
#define BT_REGEXP 0x04
#define BT_STARTED 0x08
#define BT_COMPLETED 0x10
#define BT_IS_OOB 0x20
#define BT_IS_MSEX 0x40
#define BT_ISDATA 0x80
/* Flag byte 2. */
#define BT_FAKE_TREE 0x01
#define BT_IS_SQL 0x02
#define BT_NOT_THIS 0x08
#define BT_POS_HERE 0x10
#define BT_IS_ACTDIR 0x20
#define BT_IS_CERTSRV 0x40
#define BT_IS_CLUSCFG 0x80
/* Flag byte 3. */
#define BT_IS_RSM 0x01
#define BT_IS_EX2K 0x02
#define BT_IS_TRVQMT 0x04
#define BT_IS_LAST 0x08
#define BT_EXPANDED 0x10
#define BT_INDEX_ME 0x20
/* Cross flags. */
#define BT_CROSSLCL 0x01
#define BT_CROSSRMT 0x02

/* Errors of the tree builder (the data service's KDN codes). */
#define BT_ERR_NO_NAME 0x20c00303
#define BT_ERR_INVALID_TREE 0x20c00304
#define BT_ERR_NO_MEMORY 22
#define BT_ERR_BAD_REQUEST 22
#define BT_ERR_LIST 12

/* One exclusion of a tree. */
typedef struct bt_exclusion {
    struct bt_exclusion *next;
    uint16_t length;
    uint8_t any, trv, files, dirs; /* EXCANY, EXCTRV, EXCFIL, EXCDIR */
    char *pattern;                 /* EXCNAM */
} bt_exclusion;

/* One tree (BEGINTREE ... of the environment), in request order. */
typedef struct bt_tree {
    struct bt_tree *next;
    bt_exclusion *exclusions;
    tx_text_list *att;
    char *cd, *cud, *as;
    int32_t poslen;
    uint64_t inode;
    char *pos, *prefix;
    int32_t blevel;
    void *info; /* the engine's; freed with the tree */
    uint8_t flags1, flags2, flags3;
    char ex2ktype;
    tx_text_list *voli;
    uint8_t cross;
    char name[1]; /* NAME, allocated to its length */
} bt_tree;

/* The request's settings build_tree takes from the environment. */
typedef struct bt_settings {
    uint32_t block_size;  /* DATA_BLOCK_SIZE x 1024, 0 when not given */
    int block_size_given; /* a DATA_BLOCK_SIZE entry was seen */
    uint32_t dates[64];   /* DATA_PDATE values */
    int date_count;
    int encrypt;          /* DATA_ENCRYPT given */
    int encrypt_kind;
    char arch_uuid[64];   /* DATA_ARCH_UUID as text */
    uint32_t label_version;
    uint64_t skip_records;
    int trees;            /* trees found */
} bt_settings;

FSP_BEGIN_DECLS

/* Reads the environment of the pending request (START_BACKUP,
 * START_RECOVER, KDN ARGS, KDN SET_CREDENTIALS) from the area's slots,
 * waiting for the session to pass further ones. Returns 1, or 0 with *err:
 * BT_ERR_BAD_REQUEST for another request, BT_ERR_LIST, the wait's error
 * (also told to the DMA); the partial list is freed. */
FSP_API int collect_envvars(struct ndmpd_svc_context *cxt, np_env **env, int *err);
/* The recover's names from the slots after the environment's. */
FSP_API int collect_nlist_vars(struct ndmpd_svc_context *cxt, np_rname **names, int *err);
/* Builds the chain of trees of env (backup: the first entry must be
 * BEGINTREE outside a QMT session) and the request's settings. Returns 1,
 * or 0 with *err BT_ERR_INVALID_TREE, BT_ERR_NO_NAME, BT_ERR_NO_MEMORY or
 * a text list's error; nothing built is left. */
FSP_API int build_tree(struct ndmpd_svc_context *cxt, int backup, const np_env *env,
                       bt_tree **trees, int *err);
/* Frees one tree with its exclusions, lists and texts. */
FSP_API void free_tree(bt_tree *tree);
/* The trees of the operation in progress (null when none). */
FSP_API const bt_tree *ndmpdDataTrees(void);
/* The settings of the last build_tree of the process. */
FSP_API const bt_settings *ndmpdDataSettings(void);

FSP_END_DECLS

#endif
