/* The tools' duplication bookkeeping (qtl__): which volumes are copies of a
 * volume, when a volume is due for duplication under its duplication
 * policy, whether its duplication is done (and recording that), which host
 * runs a duplication, and which copy of a volume is the best one to read,
 * also for every section of a database backup piece.
 *
 * Each call reaches the catalog of the administrative server through a
 * connection of its own, closed before it returns (except
 * qtl__explode_piece_best_vol, which uses the caller's). Volume records
 * are QDB_VOLUME_LEN bytes in host order, as qdb__read_object gives them.
 * Messages go to the terminal output at level 7 unless said otherwise.
 * Every call with an err argument returns 1 on success and 0 with the
 * reason in *err (0 on success). */
#ifndef KD_CORE_TOOLS_DUPLICATION_H
#define KD_CORE_TOOLS_DUPLICATION_H

#include <stdint.h>

#include "core/catalog/catalog_database.h"
#include "core/common/export.h"
#include "core/tools/tools.h"
#include "platform/text/uuid.h"

struct qdp_policy;
struct qlo_location;

/* Which volume a lookup means: an oid or a volume id is required; the
 * volume tag and the volume set create time narrow the match when given. */
typedef struct qtl_volume_key {
    int32_t oid;            /* 0: none */
    const char *volume_id;  /* null or empty: none */
    const char *volume_tag; /* null or empty: any */
    int32_t vs_create_time; /* 0: any */
} qtl_volume_key;

/* One volume of a copy list (tag QTL_DUP_VOLUME_TAG). */
#define QTL_DUP_VOLUME_TAG "qtl/dup volume"
typedef struct qtl_dup_volume {
    struct qtl_dup_volume *next;
    unsigned char record[QDB_VOLUME_LEN]; /* host order */
} qtl_dup_volume;

CV_BEGIN_DECLS

/* The volume key names and its copies, the copied volume first where the
 * catalog keeps it first. A volume that is no copy and has none lists
 * itself, its "orig volume" field set to its own oid in the record
 * returned. Copies flagged QDB__DUPKDT_VF (made on demand) are left out unless
 * include_obsolete is set. A volume id that no volume has gives an empty
 * list (*list null) and success.
 * Errors: QDB_ERR_NOT_FOUND (neither oid nor volume id: "Error: oid or vid
 * must be specified"), those of the connection ("Error: cannot connect to
 * volume database - <text>"), the reads and the searches. */
CV_API int qtl__get_duplicates(const qtl_volume_key *key, qtl_dup_volume **list,
                               int include_obsolete, int *err);
/* Frees a copy list and clears the pointer. */
CV_API void qtl__free_duplicates(qtl_dup_volume **list);

/* Whether volume (a record) is due for duplication now under policy: the
 * time of the policy's trigger event plus its delay lies before now. *due
 * gets that time, 0 when the event has no time (then never due). The
 * trigger "firstmove" takes the time the volume is due to leave its
 * location (qtl__vol_time_to_move). Returns 1 when due, else 0; *err holds
 * a failed fetch behind the event time. */
CV_API int qtl__vol_time_to_duplicate(const void *volume, const struct qdp_policy *policy,
                                      int32_t *due, int *err);

/* 1 when volume (a record) needs no more duplication: flagged
 * QDB__DUPDONE_VF, or without a duplication policy. */
CV_API int qtl__check_duplication_done(const void *volume);

/* Counts the copies of volume oid against the rules of its duplication
 * policy and, when every rule has its copies, sets QDB__DUPDONE_VF in its
 * flags; *done 1 then (also when it was set already), else 0. Copies
 * flagged QDB__DUPKDT_VF count for nothing. A volume without a policy is
 * success with done 0 ("Warning: no duplication policy associated with
 * volume", level 6).
 * Errors: those of the connection, the volume's read, the policy's fetch
 * ("Warning: can not read duplication policy"), a media family's fetch,
 * the searches, and the update of the flags. */
CV_API int qtl__set_dupdone(int32_t oid, int *done, int *err);

/* Stores the duplication policy of media_family (null or empty: none, the
 * nil uuid) as volume oid's duplication policy.
 * Errors: QTL_ERR_NULL_VOLUME_OID (oid 0), the family's fetch, those of
 * the connection and the update. */
CV_API int qtl__set_duplication_policy(int32_t oid, const char *media_family, int *err);

/* The host that runs a duplication at location: the first attachment
 * host of the location's device whose access mode is QHO_ACCESS_KD (a
 * host of this system, not an NDMP server); nil when there is none. A
 * host that cannot be fetched is passed over ("Error: can't get the media
 * server - <text>").
 * Errors: the device's fetch ("Error: can't get the device object for
 * location specified - <text>"). */
CV_API int qtl__decide_duplication_run_host(const struct qlo_location *location, uu_uuid *host,
                                            int *err);

/* The copy of the volume key names that is best to read: the volume
 * itself unless it is deleted, missing (QDB__MISSING_VF) or at a location
 * without a device, else a copy at a location with a device, else the one
 * whose location recalls it soonest. volume gets the record
 * (QDB_VOLUME_LEN bytes), *recall_needed 1 when it stands at a location
 * without a device. A current location whose name holds "(DELETED)" and
 * that the store no longer knows counts as none.
 * Errors: QDB_ERR_NOT_FOUND (neither oid nor volume id; no volume; the
 * best is deleted or missing), those of the connection, the reads and the
 * searches, a location's fetch ("Error: can't read location <name> -
 * <text>"). */
CV_API int qtl__find_best_vol(const qtl_volume_key *key, void *volume, int *recall_needed,
                              int *err);

/* Expands the database backup piece (piece: its QDB_QMTPIECE_LEN-byte
 * record, host order; null: read by piece_oid) into its sections through
 * db, and gives each section the best volume to read (oid, volume id and
 * tag). *first_unusable gets the number of the first section without a
 * usable volume (none found, or its state not QDB_VS_KNOWN; the walk stops
 * there), 0 when every section has one. Free the list with
 * qdb__free_piece_section_data.
 * Errors: those of the piece's read and of qdb__explode_piece. */
CV_API int qtl__explode_piece_best_vol(qdb_rhandle *db, int32_t piece_oid, const void *piece,
                                       qdb_piece_section **list, int *first_unusable, int *err);

CV_END_DECLS

#endif
