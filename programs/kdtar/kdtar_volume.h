/* kdtar's volume records: the label events sent to the catalog of the
 * administrative server, the device's mount database entry, the library's
 * record of the drive's element, the marks kdtar sets in volume records,
 * and the check that decides whether kdtar may write where it stands. */
#ifndef KD_PROGRAMS_KDTAR_VOLUME_H
#define KD_PROGRAMS_KDTAR_VOLUME_H

#include <stdint.h>

#include "core/catalog/catalog_database.h"
#include "platform/text/uuid.h"
#include "programs/kdtar/kdtar.h"

typedef struct qdb_rhandle qdb_rhandle;
struct qde_device;

/* Overwrite check statuses. */
#define QTAR_STATUS_PERMANENT_FAMILY 55
#define QTAR_STATUS_UNEXPIRED 56
#define QTAR_STATUS_SET_EXPIRED 57
#define QTAR_STATUS_OUTLIVES_SET 58
#define QTAR_STATUS_WINDOW_CLOSED 59
#define QTAR_STATUS_READ_ONLY 81

QTAR_BEGIN_DECLS

/* The session's catalog connection to the administrative server, made on
 * first use (null with *err when it cannot be made). */
QTAR_API qdb_rhandle *qtar__catalog(int *err);
QTAR_API void qtar__catalog_close(void);
/* The device whose mount database entry and library element the label
 * events keep in step; without driver extensions no event is sent. */
QTAR_API void qtar__set_label_device(const uu_uuid *device, const struct qde_device *object,
                                     int extensions, int library);

/* Sends label event key (QDB_LEV_*) with its data and does the work
 * around it. Returns 1, or 0 with *err. */
QTAR_API int record_label_event(int key, const void *data, int32_t *volume_oid,
                                int32_t *section_oid, int *err);
QTAR_API void volume_label_update_library(const char *label, int32_t volume_oid);
/* flags: bit 0 rewrites the whole entry, bit 2 marks a write. */
QTAR_API int volume_mount_db_rewrite(const char *label, int flags, int32_t volume_oid);
QTAR_API int volume_mark_authoritative(int32_t volume_oid, int *err);
QTAR_API int volume_set_last_write(int32_t volume_oid, int *err);
QTAR_API int volume_id_exists(const char *volume_id, int *err);
QTAR_API int volume_find_oid(const char *volume_id, int32_t set_create, int32_t *oid, int *err);
/* The end-of-session reconciliation of the volume set of volume_oid. */
QTAR_API int volume_set_reconcile(int32_t volume_oid, int *err);
/* 1 when kdtar may write at the current position, else 0 with the exit
 * status in *err (QTAR_STATUS_SYSTEM when the catalog cannot be read, its
 * error printed). label: the label found there. */
QTAR_API int volume_overwrite_check(char *label, int *err);

/* The backup images the catalog holds on a volume from a file number on
 * (one count per section record on the volume). */
typedef struct qtar_volume_images {
    int complete;        /* neither deleted nor flagged incomplete */
    int live;            /* of those, the ones not expired at the session time */
    int32_t live_file;   /* the lowest file number of a live one (0: none) */
    int32_t live_expire; /* that one's expire time (0: it has none) */
} qtar_volume_images;
/* Fills images for the volume named by label (its volume id and volume
 * set create time, or the mounted volume's oid), counting the sections of
 * file number from and later. A volume the catalog does not know, or whose
 * label has volume sequence 0 (labelled, not written since), holds none.
 * Returns 1, or 0 with the catalog error in *err. */
QTAR_API int volume_images_from(const char *label, int32_t from, qtar_volume_images *images,
                                int *err);
/* 1 when the session was told to write over what the volume holds: a label
 * or reuse session, an unlabel session, -X overwrite, or a mount in
 * overwrite or write-over-here mode. */
QTAR_API int volume_overwrite_requested(void);
/* Local time as "%a %b %d %X %Y" (a static buffer). */
QTAR_API const char *volume_time_text(int32_t t);

QTAR_END_DECLS

#endif
