// On-demand backups: the session's backup request queue (backup, lsbackup,
// rmbackup), their one options record and its parser.
#ifndef KD_PROGRAMS_KDTOOL_CATALOG_INTERNAL_KDTOOL_BACKUP_INTERNAL_H
#define KD_PROGRAMS_KDTOOL_CATALOG_INTERNAL_KDTOOL_BACKUP_INTERNAL_H

#ifndef KDTOOL_BUILDING
#error "private header of kdtool: include programs/kdtool/catalog/kdtool_catalog.h"
#endif

#include <stdint.h>

#include "platform/processes/option_parsing.h"
#include "platform/text/text.h"
#include "platform/text/uuid.h"
#include "programs/kdtool/hosts/kdtool_hosts.h"

/* The longest passphrase (characters). */
#define CVT_PASSPHRASE_MAX 127
/* The longest word of a --restrict list. */
#define CVT_RESTRICT_TOKEN_MAX 128

/* Tool-only bits of a queued request's job flags: --at was given; selected
 * because no items were named; selected by number. They never leave the
 * tool. */
#define CVT_BACKUP_AT_GIVEN 0x10000
#define CVT_BACKUP_SEL_ALL 0x20000
#define CVT_BACKUP_SEL_NUMBER 0x40000

/* One command run's options (zeroed by the parser). */
typedef struct cvt_backup_options {
    uint8_t short_form, long_form, level_given, priority_given, at_given, go, quiet, noheader, all;
    uint8_t privileged, unprivileged, encryption_given, algorithm_given, no_hw_encryption;
    uint8_t storekey, passphrase_given, expires_given;
    int32_t at_time;
    int32_t level;
    int32_t expiry_amount, expiry_unit;
    int32_t priority;
    char *family;            /* owned */
    uu_list *restrictions;   /* host, device, host, device ... */
    tx_text_list *datasets;  /* in order, duplicates kept */
    tx_text_list *items;     /* the words that are not options */
    char *passphrase;        /* owned, zeroed when freed */
    int32_t encryption;      /* QSE state code */
    int32_t algorithm;       /* -1 default */
} cvt_backup_options;

KDTOOL_BEGIN_DECLS

KDTOOL_API extern const go__option cvt__backup_options[];
KDTOOL_API extern const go__option cvt__lsbackup_options[];
KDTOOL_API extern const go__option cvt__rmbackup_options[];

/* Parses the words after argv[0] against table (go__parse flags) into *out,
 * then the checks across options; 0 after the first message (or an
 * interrupt) with *out released. */
KDTOOL_API int cvt__parse_backup_options(int argc, char **argv, int flags, const go__option *table,
                                         cvt_backup_options *out);
/* Releases what *o owns; the passphrase is overwritten first. */
KDTOOL_API void cvt__free_backup_options(cvt_backup_options *o);
/* Marks the requests named by number in items (null or empty: every
 * request); 0 after a message for a word that is not a number or names no
 * request (the other words are still examined). */
KDTOOL_API int cvt__select_backup_items(const tx_text_list *items);
/* Removes and frees every queued request (the session's end). */
KDTOOL_API void cvt__free_backup_queue(void);
/* 1 when the queue holds a request. */
KDTOOL_API int cvt__backups_pending(void);

KDTOOL_API int cvt__backup(int argc, char **argv);
KDTOOL_API int cvt__lsbackup(int argc, char **argv);
KDTOOL_API int cvt__rmbackup(int argc, char **argv);

KDTOOL_END_DECLS

struct rj_queue;
namespace kd::cvt
{
// The session's backup request queue.
rj_queue &backup_queue();
} // namespace kd::cvt

#endif
