/* The backup driver's per-entry loop and the session status it combines. */
#ifndef KD_PROGRAMS_KDTAR_BACKUP_ENTRIES_H
#define KD_PROGRAMS_KDTAR_BACKUP_ENTRIES_H

#include "programs/kdtar/kdtar.h"
#include "programs/kdtar/ndmp/kdtar_ndmp_backup.h"

QTAR_BEGIN_DECLS

/* Combines one entry's status into *combined (-1: nothing yet): 0 success,
 * 2 no pathnames found, 94 all failed, 97 general NDMP error, 100 some not
 * found, 112 some failed, 115 invalid NDMP path. */
QTAR_API void qtar__combine_status(int *combined, int status);
/* Refused: prints its line and returns 0. */
QTAR_API int qtar__append_archive(void);
/* Backs up each entry from first through NDMP at the session's level, with
 * its before ('B', 'b') and after ('A', 'a') programs; a failing program
 * gives the entry status 11 and ends the loop. level: the level whose
 * backup dates an incremental backup counts from. A restarted session
 * resumes at the checkpoint's entry. Returns the combined status. */
QTAR_API int qtar__backup_entries(qtar_bdf_entry *first, int combined, int level);
/* Where the mover and the data service of the entries run (null: unknown;
 * kept, not copied). */
QTAR_API void qtar__backup_entries_hosts(const qtarndmp_hosts *hosts);

QTAR_END_DECLS

#endif
