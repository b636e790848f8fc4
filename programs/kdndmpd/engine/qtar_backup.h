/* The backup side of the engine: one selection tree turned into archive
 * entries by a depth-first walk in byte order of the names, with the file
 * writer (dump_file), the walk's helpers and its counters.
 *
 * Main thread of the data service only; the walk's state is process-wide
 * (a data service process serves one backup). */
#ifndef KD_PROGRAMS_KDNDMPD_ENGINE_QTAR_BACKUP_H
#define KD_PROGRAMS_KDNDMPD_ENGINE_QTAR_BACKUP_H

#include <stdint.h>

#include "programs/archive/datasources/ntops.h"
#include "programs/kdndmpd/engine/qtar_engine.h"

struct bt_tree;

/* Tree statuses besides the engine's exit statuses. */
#define QTAR_STATUS_UNSET (-1)
#define QTAR_STATUS_NO_PATHS 2
#define QTAR_STATUS_NOT_FOUND_GENERAL 97
#define QTAR_STATUS_SOME_NOT_FOUND 100
#define QTAR_STATUS_SOME_ERRORS 112

/* The walk's counters, in this order (qtar__backup_counters). The data
 * service's statistics record orders and names its own (NDMPD_STAT_*):
 * qtar__backup_statistics maps these onto it. */
#define QTAR_CTR_SEEN 0
#define QTAR_CTR_WRITTEN 1
#define QTAR_CTR_LINKS 2
#define QTAR_CTR_FAILURES 3
#define QTAR_CTR_FAILED 4
#define QTAR_CTR_EXCLUDED 5
#define QTAR_CTR_MOUNTPOINTS 6
#define QTAR_CTR_DATABASES 7
#define QTAR_CTR_UNKNOWN 8
#define QTAR_CTR_CHANGED 9
#define QTAR_CTR_UNCHANGED 10
#define QTAR_CTR_DEPTH 11
#define QTAR_CTR_NESTING 12
#define QTAR_CTR_COUNT 13

/* dump_file results. */
#define QTAR_DUMP_FAILED 0
#define QTAR_DUMP_WRITTEN 1
#define QTAR_DUMP_DATABASE 2

/* The file-system types of qtar__fs_type. */
#define QTAR_FS_LOCAL 0
#define QTAR_FS_REMOTE 1
#define QTAR_FS_OTHER 2

QTAR_BEGIN_DECLS

/* The directory sorter's set-up before a backup: the data-source managers,
 * the remote mount table (KD_CHK_MNTTAB), position marks (KD_PQT with
 * KD_INDEX), nesting 0, the comparison time and the walk start time. */
QTAR_API void qtar__init_dir_sort(void);
/* Backs up the tree (the first of its chain) and returns exit_value merged
 * with the tree's status. */
QTAR_API int create_archive(struct bt_tree *tree, int exit_value);

/* Writes one file, stream or section of e under name: header (flags 0),
 * its bytes read through e's vector (enciphered record by record with
 * backup encryption), zeros after a read error or a shrink. section_high
 * and section_low: the section's offset, used when e is a section. Returns
 * QTAR_DUMP_*; *changed is left as it is (the walk asks the vector). */
QTAR_API int dump_file(nt_entry *e, const char *name, uint32_t section_high, uint32_t section_low,
                       int unused, int flags, int *changed);

/* Merges a result into a status cell by the engine's table. */
QTAR_API void qtar__merge_status(int *status, int result);
/* 1 when path lies on a remote file system (nfs, nfs4, cifs, smb3), 2 when
 * its type cannot be had, else 0. */
QTAR_API int qtar__fs_type(const char *path);
/* Loads the remote mount points of /proc/self/mountinfo once. */
QTAR_API void qtar__load_mount_table(void);
/* 1 when path is at or below a remote mount point of the table. */
QTAR_API int qtar__is_remote_mount(const char *path);
/* Writes the end of the archive, then leaves through cvexit(status); the
 * caller returns. */
QTAR_API void qtar__finish_and_exit(int status);
/* Times here are UTC already: *seconds = t. Returns 1. */
QTAR_API int qtar__file_time_utc(int64_t t, int64_t *seconds);

/* The counters (QTAR_CTR_COUNT of them). */
QTAR_API const uint64_t *qtar__backup_counters(void);
/* The backup statistics as the data service posts them: out gets
 * NDMPD_BACKUP_COUNTERS counters, each at its NDMPD_STAT_* place (scanned:
 * the entries seen; skipped: unchanged and database files; hard links: the
 * further links written as links; file-system errors: the entries failed;
 * files, directories and symbolic links: those written; kbytes: 512-byte
 * blocks of the sizes of the entries seen and of the files written). */
QTAR_API void qtar__backup_statistics(uint64_t *out);

QTAR_END_DECLS

#endif
