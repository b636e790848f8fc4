/* The backup driver's per-entry loop and the session status it combines. */
#ifndef KD_PROGRAMS_KDTAR_BACKUP_ENTRIES_H
#define KD_PROGRAMS_KDTAR_BACKUP_ENTRIES_H

#include "programs/kdtar/kdtar.h"

QTAR_BEGIN_DECLS

/* Combines one entry's status into *combined (-1: nothing yet): 0 success,
 * 2 no pathnames found, 94 all failed, 97 general NDMP error, 100 some not
 * found, 112 some failed, 115 invalid NDMP path. */
QTAR_API void qtar__combine_status(int *combined, int status);
/* Refused: prints its line and returns 0. */
QTAR_API int qtar__append_archive(void);
/* Backs up each entry from first at level through NDMP, with its before
 * ('B', 'b') and after ('A', 'a') programs; a failing program gives the
 * entry status 11 and ends the loop. Returns the combined status. */
QTAR_API int qtar__backup_entries(qtar_bdf_entry *first, int combined, int level);

QTAR_END_DECLS

#endif
