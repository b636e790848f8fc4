/* kdtar's restore, list, label display and index driver, and the checks it
 * makes of an image's label before any data move. The checks return 0, or
 * the exit status after printing their message. */
#ifndef KD_PROGRAMS_KDTAR_RESTORE_H
#define KD_PROGRAMS_KDTAR_RESTORE_H

#include "core/objects/host_objects.h"
#include "core/objects/object_store.h"
#include "programs/kdtar/kdtar.h"

/* Statuses of the driver's checks. */
#define QTAR_STATUS_NOT_FIRST_SECTION 55
#define QTAR_STATUS_IMAGE_ACCESS 68
#define QTAR_STATUS_ENCRYPTION 89
#define QTAR_STATUS_INTERNAL 93

QTAR_BEGIN_DECLS

/* The label (null: none) read at the image's start: an index session must
 * begin at the image's first section; without a label, two or more -z say
 * so, and an explicit volume id (given) cannot be met. */
QTAR_API int qtar__restore_label_check(const char *label, int z_count, int index, int given);
/* Whether a class access level (QCL_ACCESS_*) lets the user (uuid, name
 * and class) at the image the label describes. */
QTAR_API int qtar__image_access_allowed(int level, const qob_object *user,
                                        const uu_uuid *user_class, const char *label);
/* The access check of a labelled image for user (null: unknown), through
 * the user's class object in the object store. */
QTAR_API int qtar__check_image_access(const char *label, const qob_object *user);
/* The job's key algorithm and hash against the label's; ignore: the job
 * asks to go on past a mismatch. */
QTAR_API int qtar__check_key_match(const char *job_algorithm, const char *job_hash,
                                   const char *label_algorithm, const char *label_hash, int ignore);

/* The host object (caller frees) that data from the host called name are
 * indexed under: that host, the one host renamed from it, or a new host
 * made from the template "undefined-host-#" with the six warning lines.
 * Ends the session with status 9 when the store fails. */
QTAR_API qho_host *qtar__foreign_host(const char *name);
/* Reads the version string ('H') and name type ('O') entries after a
 * label into the index as records 'V' and 'N'; an entry missing is said
 * and the rest left. */
QTAR_API void qtar__read_label_info(void);
/* Runs a session of mode QTAR_MODE_EXTRACT, _LIST, _SHOW_LABEL,
 * _INDEX_VOLUME or _EDCF on the session's archive; returns its status or
 * ends the session with it. */
QTAR_API int qtar__restore_driver(int mode);

QTAR_END_DECLS

#endif
