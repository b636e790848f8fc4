// The restore requests of a session: the option record that restore,
// lsrestore and rmrestore share, the queue of restore items and the
// operations that fill, list, prune and submit it.
#ifndef KD_PROGRAMS_KDTOOL_CATALOG_INTERNAL_KDTOOL_RESTORE_INTERNAL_H
#define KD_PROGRAMS_KDTOOL_CATALOG_INTERNAL_KDTOOL_RESTORE_INTERNAL_H

#ifndef KDTOOL_BUILDING
#error "private header of kdtool: include programs/kdtool/catalog/kdtool_catalog.h"
#endif

#include <cstdint>

#include "core/jobs/job_manager.h"
#include "platform/processes/option_parsing.h"
#include "platform/text/text.h"
#include "programs/kdtool/catalog/kdtool_catalog.h"
#include "programs/kdtool/hosts/kdtool_hosts.h"

/* Restore controls (the item's rflags). */
#define CVT_RC_KEEP_EXISTING 0x01
#define CVT_RC_KEEP_INUSE 0x02
#define CVT_RC_INCREMENTAL 0x04
#define CVT_RC_NDMP_DEST 0x08
#define CVT_RC_NO_POSITION 0x10
#define CVT_RC_IGNORE_MISMATCH 0x20

/* Destination and origin kinds. */
#define CVT_KIND_NDMP 1
#define CVT_KIND_OTHER 2

/* The longest passphrase, in characters. */
#define CVT_PASSPHRASE_MAX 127
/* Mask bytes drawn once per session for queued passphrases. */
#define CVT_PASSPHRASE_MASK 63

/* The options of restore, lsrestore and rmrestore (zeroed before parsing,
 * released with cvt__free_restore_options). */
typedef struct cvt_restore_options {
    int long_count, short_count, privileged, unprivileged, show_position, noposition,
        oneperline, detail, noheader;
    int go, raw, goraw, catalog, gocatalog, all;
    int replaceexisting, keepexisting, replaceinuse, keepinuse, incremental;
    int priority_given, algorithm_given, filenumber_given, position_given;
    int dest_kind; /* CVT_KIND_*, 0 without --tohost */
    int ignoremismatch, preview, recall;
    tx_text_list *positions; /* one entry per name */
    char *dest_host;
    char *device;
    int32_t filenumber;
    int32_t priority;
    cvt_selector *selectors;
    tx_text_list *aspaths; /* one entry per name */
    tx_text_list *kdtaropts;
    tx_text_list *tags;
    tx_text_list *vids;
    tx_text_list *names;
    char *passphrase;
    int32_t algorithm;
    /* Parser state: whether the last name got its own --aspath and
     * --position. */
    int name_has_aspath, name_has_position;
} cvt_restore_options;

/* One node of the session's restore request queue. */
typedef struct cvt_restore_node {
    struct cvt_restore_node *prev, *next;
    rj_re_data *item;
} cvt_restore_node;

/* What an item needs of one backup section of the catalog. */
typedef struct cvt_restore_section {
    int32_t backup_id, file_number, file_section, level;
    uint32_t time, volset_time;
    const char *volume_id, *volume_tag, *device; /* may be null */
} cvt_restore_section;

KDTOOL_BEGIN_DECLS

KDTOOL_API extern const go__option cvt__restore_options[];
KDTOOL_API extern const go__option cvt__lsrestore_options[];
KDTOOL_API extern const go__option cvt__rmrestore_options[];

/* Parses argv (argv[0] the command word) into *out and runs the cross
 * checks; 0 after the message (or when interrupted) with *out released. */
KDTOOL_API int cvt__parse_restore_options(int argc, char **argv, int flags,
                                          const go__option *table, cvt_restore_options *out);
KDTOOL_API void cvt__free_restore_options(cvt_restore_options *o);

/* The queue. */
KDTOOL_API cvt_restore_node *cvt__restore_queue_head(void);
KDTOOL_API int cvt__restores_pending(void);
KDTOOL_API void cvt__free_restore_queue(void);
KDTOOL_API void cvt__remove_restore_item(cvt_restore_node *node);
KDTOOL_API int cvt__restore_item_depth(const cvt_restore_node *node);
KDTOOL_API char *cvt__restore_item_number_text(const uint32_t inum[3], char *buf, int size);
/* The next node after node whose depth is not greater than node's, or
 * null. */
KDTOOL_API cvt_restore_node *cvt__next_restore_item_at_depth(cvt_restore_node *node);
/* Builds one item and appends it; 0 after the message with nothing
 * queued. section may be null. */
KDTOOL_API int cvt__add_restore_item(int depth, const cvt_restore_options *o, const char *name,
                                     const char *dest, const char *position, const char *inode,
                                     const cvt_restore_section *section, int with_section,
                                     int multi_section, int continuation, int controls);
/* A deep copy of an item, the passphrase still masked; null when out of
 * memory. */
KDTOOL_API rj_re_data *cvt__copy_restore_item(const rj_re_data *item);
/* Frees an item, its passphrase overwritten first. */
KDTOOL_API void cvt__free_restore_item(rj_re_data **item);
/* Unmasks (or masks again) a passphrase of length bytes in place. */
KDTOOL_API void cvt__mask_passphrase(char *text, int length);
/* Clears every mark, then marks what the patterns select; 0 after the
 * message with every mark cleared. */
KDTOOL_API int cvt__select_restore_items(const tx_text_list *patterns);

/* The commands. */
KDTOOL_API int cvt__restore(int argc, char **argv);
KDTOOL_API int cvt__lsrestore(int argc, char **argv);
KDTOOL_API int cvt__rmrestore(int argc, char **argv);

/* Submission of the queue (restore --go, --goraw, --gocatalog): the
 * requests leave the queue only once the scheduler took every job. */
KDTOOL_API int cvt__submit_restores(const cvt_restore_options *o, int raw, int cooked);
/* The --recall and --preview work over vids. */
KDTOOL_API int cvt__recall_restore_volumes(const cvt_restore_options *o, const tx_text_list *vids,
                                           tx_text_list **recalled, int *err);

KDTOOL_END_DECLS

#endif
