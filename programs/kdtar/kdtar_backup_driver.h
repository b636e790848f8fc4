/* The backup driver and its helpers: the backup dates of an entry, the
 * identity before and after programs run as, the media family a volume
 * being appended to passes on, and the history entry every volume label
 * of the image is made from. */
#ifndef KD_PROGRAMS_KDTAR_BACKUP_DRIVER_H
#define KD_PROGRAMS_KDTAR_BACKUP_DRIVER_H

#include <stdint.h>

#include "programs/archive/common/qtar_common.h"
#include "programs/kdtar/kdtar.h"
#include "programs/kdtar/kdtar_label.h"

/* Most previous dates an entry carries (levels 1 to 10). */
#define QTAR_DATES_MAX 10

/* Database kinds of qtar__entry_db_kind (0: a file-system entry). */
#define QTAR_DB_KIND_NONE 0

/* Who before and after programs of an NDMP client run as: the local
 * account of the logon user name. The logon password is not kept: a
 * program never runs with it. Cleared (every byte) after each use. */
typedef struct qtar_user_map {
    char domain[64], user[256];
    int in_use;
} qtar_user_map;

QTAR_BEGIN_DECLS

/* Runs a backup (create_archive's mode 2) and returns the combined status
 * of its entries; failures end the session through cvexit. */
QTAR_API int qtar__backup_driver(void);

/* The logon identity of the client host for before and after programs
 * into map. Returns 1, or 0 with *err (the map stays cleared; a name that
 * does not fit is refused rather than cut to another account's). */
QTAR_API int qtar__user_map_setup(qtar_user_map *map, int *err);
/* Wipes the map. */
QTAR_API void qtar__user_map_clear(qtar_user_map *map);

/* The date found for dates_level (0: none) and, below it, the dates of the
 * lower levels into dates[level - 1] (QTAR_DATES_MAX elements); *count the
 * last index given to the data service (-1: none). ndmp: the data service
 * keeps its own basis texts (basis, basis_size bytes, gets the one of the
 * top date); without one, or without any date, *entry_level becomes 0
 * after a note. */
QTAR_API int32_t qtar__backup_dates(int ndmp, const char *path, int dates_level, int *entry_level,
                                    int64_t *dates, int *count, char *basis, int basis_size);

/* Appending to a labeled volume: the media family of label (version 3 or
 * later) becomes the session's when it names none; a family that does not
 * allow appending ends the session with status 59. */
QTAR_API void qtar__inherit_media_family(const char *label);

/* The history entry's database and encryption fields from the session; in
 * a database backup (-X shm) with a Tervane-backup job, the piece name,
 * database name and id, copy number and content code come from the job and
 * go to the labels as well. */
QTAR_API void qtar__history_db_fields(qtar_history_entry *entry);
QTAR_API void qtar__history_enc_fields(qtar_history_entry *entry);

/* Adds the volume id and tag of label to the entry's volume list; ends the
 * session with status 14 when the list cannot grow. */
QTAR_API void qtar__entry_volume_list(qtar_bdf_entry *entry, const char *label);
/* The intrinsic database kind of a database entry (QTAR_DB_KIND_NONE for
 * a file-system entry), its name (QDBS name size, may be null) and the
 * rest of its id (may be null). */
QTAR_API void qtar__entry_db_kind(const qtar_bdf_entry *entry, int *kind, char *name,
                                  const char **rest);

QTAR_END_DECLS

#endif
