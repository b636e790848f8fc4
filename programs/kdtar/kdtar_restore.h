/* kdtar's restore, list, label display and index driver, and the checks it
 * makes of an image's label before any data move. The checks return 0, or
 * the exit status after printing their message. */
#ifndef KD_PROGRAMS_KDTAR_RESTORE_H
#define KD_PROGRAMS_KDTAR_RESTORE_H

#include "core/objects/host_objects.h"
#include "core/objects/object_store.h"
#include "programs/kdtar/kdtar.h"

struct qtarndmp_edcf_tree;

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
/* The catalog's piece record (QDB_QMTPIECE_LEN bytes) of the database
 * backup piece whose label is given, its first section being section_oid. */
QTAR_API void qtar__piece_record(const char *label, int32_t section_oid, unsigned char *record);
/* Adds the piece record of a first section's label to the catalog of the
 * administrative server (nothing for a later section). Returns 1, or 0
 * with *err (connection and catalog errors). */
QTAR_API int qtar__update_piece_catalog(const char *label, int32_t section_oid, int *err);
/* The decryption key of an extract of the image whose label is given (null:
 * none): from the label's client keystore, or the job's checked against
 * the label's. Returns 0, or QTAR_STATUS_ENCRYPTION after its message
 * (ignore_mismatch: a mismatch only warns). May turn the session's
 * encryption off when the image has none. */
QTAR_API int qtar__restore_key(const char *label, int ignore_mismatch);

/* The transfer. Each returns the transfer's status (0 success), or the
 * exit status of a failed set-up after its message. */
/* Sets the NDMP session up for reading: the device, attachment and block
 * size of the open archive, the client host's data service (an open data
 * connection is kept), SSL. index: an index is being made. */
QTAR_API int qtar__restore_ndmp_setup(int index);
/* The EDCF trees (caller frees) that the label's EDCF uuid names in the
 * object store. Returns 1, or 0 with *err. */
QTAR_API int qtar__load_edcf_trees(const char *label, struct qtarndmp_edcf_tree **trees, int *err);
/* Another maker's image: one NDMP restore per tree holding a name asked for. */
QTAR_API int qtar__ndmp_transfer(const struct qtarndmp_edcf_tree *trees);
/* The system's own image (label null: unlabeled) through its data
 * service: an extract restores once per positioned name when the session
 * restores by positions, else once; a listing runs once for all names,
 * opening its index records with the image's. */
QTAR_API int qtar__kdn_transfer(const char *label, int extract);
/* Runs a session of mode QTAR_MODE_EXTRACT, _LIST, _SHOW_LABEL,
 * _INDEX_VOLUME or _EDCF on the session's archive; returns its status or
 * ends the session with it. */
QTAR_API int qtar__restore_driver(int mode);

QTAR_END_DECLS

#endif
