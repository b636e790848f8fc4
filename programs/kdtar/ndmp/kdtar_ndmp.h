/* The NDMP side of a kdtar session: the environment lists handed to a data
 * service, and the file history a data service reports during a backup
 * turned into sorted bulk files and the NDMP position file. */
#ifndef KD_PROGRAMS_KDTAR_NDMP_H
#define KD_PROGRAMS_KDTAR_NDMP_H

#include <stdint.h>
#include <stdio.h>

#include "programs/kdtar/kdtar.h"

/* Entry flags of a BEGINTREE group; the bit order is the order in which the
 * group names them. */
#define QTARNDMP_TREE_FOUND (1u << 0)
#define QTARNDMP_TREE_FIRSTCH (1u << 1)
#define QTARNDMP_TREE_REGEXP (1u << 2)
#define QTARNDMP_TREE_STARTED (1u << 3)
#define QTARNDMP_TREE_COMPLETED (1u << 4)
#define QTARNDMP_TREE_IS_OOB (1u << 5)
#define QTARNDMP_TREE_IS_MSEX (1u << 6)
#define QTARNDMP_TREE_ISDATA (1u << 7)
#define QTARNDMP_TREE_FAKE_TREE (1u << 8)
#define QTARNDMP_TREE_IS_SQL (1u << 9)
#define QTARNDMP_TREE_NOT_THIS (1u << 10)
#define QTARNDMP_TREE_POS_HERE (1u << 11)
#define QTARNDMP_TREE_IS_ACTDIR (1u << 12)
#define QTARNDMP_TREE_IS_CERTSRV (1u << 13)
#define QTARNDMP_TREE_IS_CLUSCFG (1u << 14)
#define QTARNDMP_TREE_IS_RSM (1u << 15)
#define QTARNDMP_TREE_IS_EX2K (1u << 16)
#define QTARNDMP_TREE_IS_TRVQMT (1u << 17)
#define QTARNDMP_TREE_IS_LAST (1u << 18)
#define QTARNDMP_TREE_EXPANDED (1u << 19)
#define QTARNDMP_TREE_INDEX_ME (1u << 20)
#define QTARNDMP_TREE_CROSSLCL (1u << 21)
#define QTARNDMP_TREE_CROSSRMT (1u << 22)

/* What an NDMP data service learns of one backup description entry. Texts
 * may be null (absent); the lists are arrays of count texts. */
typedef struct qtarndmp_tree_entry {
    const char *path;
    int level;
    const qtar_exclusion *exclusions;
    const char *const *attributes;
    int attribute_count;
    const char *cd, *cud, *as;
    int position_len;
    uint64_t inode;
    const char *position, *prefix;
    unsigned int flags; /* QTARNDMP_TREE_* */
    char ex2k_type;     /* NUL: none */
    const char *const *volume_info;
    int volume_info_count;
} qtarndmp_tree_entry;

QTAR_BEGIN_DECLS

/* Appends the entry's BEGINTREE group to list. Returns 1, 0 without memory. */
QTAR_API int qtarndmp__tree_env(const qtarndmp_tree_entry *entry, np_env **list);
/* Adds EXCLUDE (also when empty) from the entry's name exclusions, leaving
 * out with a warning what a NetApp data service cannot apply unless
 * KDTARNOEXCHECK is in the process environment. Returns 1, 0 without memory. */
QTAR_API int qtarndmp__exclusions(const qtarndmp_tree_entry *entry, np_env **list);
/* Adds the client host's pairs, then the policy's, each replacing an earlier
 * pair of its name; HIST=n (or N) clears *history_wanted. host_err non-zero:
 * the host's pairs could not be read (warned with host and the error's
 * text) and only the policy's are added. Returns 1, 0 without memory. */
QTAR_API int qtarndmp__host_env(np_env **list, const char *host, const np_env *host_pairs,
                                int host_err, const np_env *policy_pairs, int *history_wanted);

/* File history of one backup, kept in temporary files in temp_dir. */
typedef struct qtarndmp_fh_config {
    const char *temp_dir;
    int index;              /* an index is made or the session lists verbosely */
    int restarted;          /* a restarted backup */
    uint64_t restart_inode; /* where a restarted backup resumed */
    const char *restart_uuid; /* of the job, in the kept files' permanent names */
    int sort_mb;            /* KDTARSORTMB; below 1: 400 */
    int save_intermediate;  /* KDTARSAVENIT: the bulk files stay */
    int checkpoints;        /* checkpoints taken, in kept files' names */
    int want_v2;            /* -Xwritev2ndmppos */
    int skip_dirs;          /* the server's directories have no tape position */
} qtarndmp_fh_config;

/* What the nodes of a backup added up to; the kbytes count 512-byte blocks. */
typedef struct qtarndmp_fh_counts {
    uint64_t entries, directories, files, symlinks, kbytes_scanned, file_kbytes;
    uint64_t no_stat, multiple_stats, first_fh_info;
} qtarndmp_fh_counts;

/* The identities a version 3 or 4 position file carries (network form). */
typedef struct qtarndmp_pos_ids {
    unsigned char edcf[16];
    unsigned char client[16];
} qtarndmp_pos_ids;

/* Temporary file switches. */
#define QTARNDMP_FILE_DIR 1
#define QTARNDMP_FILE_NODE 2
#define QTARNDMP_FILE_CKPT 3
#define QTARNDMP_FILE_EDCF 4
#define QTARNDMP_FILE_POS 5
#define QTARNDMP_FILE_BULKT 6
#define QTARNDMP_FILE_UNPBULKT 7

/* Sizes of the temporary files' records. */
#define QTARNDMP_NODE_RECORD 72
#define QTARNDMP_BULKT_RECORD 264
#define QTARNDMP_DIR_HEADER 16

typedef struct qtarndmp_fh qtarndmp_fh;

/* How a finished tree goes into the index: its path and level, whether
 * attribute ('s') records are written, and where records go (null: the
 * session's index, flushed at the end). */
typedef struct qtarndmp_tree_index {
    const char *path;
    int level;
    int stat_records;
    void (*write)(int type, const char *text);
} qtarndmp_tree_index;

/* A history with config's settings (copied; temp_dir must outlive it), or
 * null without memory. */
QTAR_API qtarndmp_fh *qtarndmp__fh_create(const qtarndmp_fh_config *config);
/* Closes the history's files, deleting the temporary ones, and frees it. */
QTAR_API void qtarndmp__fh_destroy(qtarndmp_fh *fh);
/* The full name of a temporary file of the history. */
QTAR_API const char *qtarndmp__fh_file_name(const qtarndmp_fh *fh, int file_switch);
QTAR_API const qtarndmp_fh_counts *qtarndmp__fh_counts(const qtarndmp_fh *fh);
/* What a checkpoint keeps of the history: whether the DIR (with bulkt)
 * and NODE files were started, whether an inode needs 64 bits, and the
 * counters of node entries, pending bulkt entries and DIR records. */
typedef struct qtarndmp_fh_restart {
    uint8_t dir_started, node_started, wide_inodes;
    uint32_t entries, bulkt_pending, dir_records;
} qtarndmp_fh_restart;
QTAR_API void qtarndmp__fh_get_restart(const qtarndmp_fh *fh, qtarndmp_fh_restart *out);
QTAR_API void qtarndmp__fh_set_restart(qtarndmp_fh *fh, const qtarndmp_fh_restart *in);
/* The open working file of a switch (null: none); reopened ones are taken
 * over (the history closes them). */
QTAR_API FILE *qtarndmp__fh_file(const qtarndmp_fh *fh, int file_switch);
QTAR_API void qtarndmp__fh_adopt_file(qtarndmp_fh *fh, int file_switch, FILE *file, const char *name);
/* One NDMP_FH_ADD_DIR entry. Returns 0, or the exit status after its
 * message (6, 9, 37, 98). */
QTAR_API int qtarndmp__fh_add_dir(qtarndmp_fh *fh, const char *name, uint64_t node, uint64_t parent);
/* One NDMP_FH_ADD_NODE entry. Returns 0, or the exit status (6, 9). */
QTAR_API int qtarndmp__fh_add_node(qtarndmp_fh *fh, const np_node_entry *node);
/* Finishes a tree: sorts its files, appends its section to the position
 * file pos_fd (-1: none) and keeps or deletes the files. Returns 0, or the
 * exit status after its message (6, 9, 16). */
QTAR_API int qtarndmp__fh_finish(qtarndmp_fh *fh, int pos_fd, const qtarndmp_pos_ids *ids,
                                 uint32_t first_section, uint32_t last_section);
/* The tree the next finish turns into index records (copied; path must
 * outlive the finish); null: none. */
QTAR_API void qtarndmp__fh_set_tree(qtarndmp_fh *fh, const qtarndmp_tree_index *tree);
/* The permanent name "dvndmpckpt.<word>.<uuid>" in dir of a file switch
 * into out (size at least 1024). Returns 0, or the exit status after its
 * message (9; 93 for a bad switch or no uuid). */
QTAR_API int qtarndmp__perm_name(const char *dir, int file_switch, const char *uuid, char *out, size_t size);
/* Opens path for reading and writing only when it does not exist yet and
 * is no link, mode 0600; -1 with errno otherwise. */
QTAR_API int qtarndmp__create_private(const char *path);

QTAR_END_DECLS

#endif
