/* The NDMP restore of kdtar: the restore names and environment of each
 * EDCF tree of another maker's image, direct access recovery, and the
 * settings the restore driver hands over (record size, records to skip). */
#ifndef KD_PROGRAMS_KDTAR_NDMP_RESTORE_H
#define KD_PROGRAMS_KDTAR_NDMP_RESTORE_H

#include <stdint.h>

#include "programs/kdtar/ndmp/kdtar_ndmp_edcf.h"
#include "programs/kdtar/ndmp/kdtar_ndmp_session.h"

/* Why direct access recovery is off for a tree (reset per tree). */
#define QTARNDMP_DAR_MULTI_TAPE 0x01    /* the data server hangs on a multi-tape DAR */
#define QTARNDMP_DAR_FULL 0x02          /* a whole tree, or no names */
#define QTARNDMP_DAR_NO_POSITION 0x04   /* a name without 8 position bytes */
#define QTARNDMP_DAR_UNSUPPORTED 0x08   /* the data server does not support it */
#define QTARNDMP_DAR_UNIMPLEMENTED 0x10 /* the data server does not implement it */
#define QTARNDMP_DAR_NO_WINDOW 0x20     /* the mover cannot set windows */

/* (user path, NDMP original path), newest first
 * (tags "DVdvtar/NDMP restore path map", ".../user path", ".../NDMP path"). */
typedef struct qtarndmp_path_map {
    char *user_path;
    char *ndmp_path;
    struct qtarndmp_path_map *next;
} qtarndmp_path_map;

/* A restore the data server may not perform as asked: (path to restore,
 * destination, EDCF tree path). */
typedef struct qtarndmp_rename {
    char *path, *destination, *tree_path;
    struct qtarndmp_rename *next;
} qtarndmp_rename;

/* The restore's own state besides the session's. */
typedef struct qtarndmp_restore_state {
    unsigned int dar_flags;      /* QTARNDMP_DAR_* of the current tree */
    int directory_dar;           /* a NetApp service restores directories directly */
    int levels_below_mountpoint; /* of the current tree */
    qtarndmp_path_map *path_map;
    qtarndmp_rename *renames; /* in the order made */
    int record_size;
    int skip_records;
    uint64_t current_block; /* tape block of the image the drive is at; 0: unknown */
} qtarndmp_restore_state;

/* What follows one restore operation once it started: its status. */
typedef int (*qtarndmp_restore_monitor_fn)(void);

QTAR_BEGIN_DECLS

QTAR_API qtarndmp_restore_state *qtarndmp__restore_state(void);

/* The destination of path into *dest (heap, tag "DVdvtar/NDMP restore
 * destination"): the entry's restore-as path when it has one, else path with
 * the first matching -s prefix replaced, else path. A destination that is
 * relative or holds a ".." component is refused with a warning and the entry
 * (when given) is marked QTARNDMP_TREE_NOT_THIS. Returns 1, or 0. */
QTAR_API int qtarndmp__substitute_path(qtar_name *entry, const char *path, char **dest);

/* Adds the restore name of path_to_restore (tree: the EDCF tree it lies
 * in; entry: its name list entry or null) to *names, with the file-history
 * position, and pushes its path map pair; a rename the data server may not
 * perform goes on the rename list. Returns 1, or 0 after its messages when
 * no valid original path or destination can be formed (the entry is marked
 * QTARNDMP_TREE_NOT_THIS). */
QTAR_API int qtarndmp__add_restore_name(np_rname **names, const qtarndmp_edcf_tree *tree,
                                        qtar_name *entry, const char *path_to_restore,
                                        uint64_t position);
QTAR_API void qtarndmp__free_path_map(void);
/* The user's path that a reported NDMP original path came from (null:
 * none). */
QTAR_API const char *qtarndmp__user_path(const char *ndmp_path);

/* Plans the restore of one tree for the names of names: marks the entries
 * in it, builds *env (the tree's saved environment finished for a restore)
 * and *out (its restore names), and decides on direct access recovery with
 * its messages. Returns 1 when the tree is to be restored, 0 when nothing
 * of it is wanted or no restore name could be made. */
QTAR_API int qtarndmp__plan_tree(const qtarndmp_edcf_tree *tree, qtar_name *names, np_env **env,
                                 np_rname **out);

/* Restores each EDCF tree of trees that holds something of the session's
 * name list (all of each when the list is empty), one NDMP restore per
 * tree over the session's connections. Returns the status of the last tree
 * restored: 2 when none was, 6 without trees, 9 when the tape position is
 * unknown, 17, 18 or 21 when the data service refuses, else the monitor's. */
QTAR_API int qtarndmp__restore(const qtarndmp_edcf_tree *trees);
/* Restores a KDN image (the system's own data service) in one operation:
 * the BEGINTREE groups of first and, unless the session restores by
 * positions, of every entry after it, with the block size, encryption and
 * records to skip. Returns 0, 9 when the tape position is unknown, 17, 18
 * or 21 when a service refuses, else the monitor's status. */
QTAR_API int qtarndmp__kdn_restore(const qtar_name *first);
/* What follows each restore operation in place of the notification loop
 * (null: the loop itself). */
QTAR_API void qtarndmp__set_restore_monitor(qtarndmp_restore_monitor_fn monitor);

/* The mover record size of a restore: block_size found while reading the
 * image, or the configured one when none was found (0). */
QTAR_API void qtarndmp__set_record_size(int block_size, int configured);
QTAR_API void qtarndmp__set_skip_records(int count);

QTAR_END_DECLS

#endif
