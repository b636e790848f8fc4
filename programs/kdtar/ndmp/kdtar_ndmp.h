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

QTAR_END_DECLS

#endif
