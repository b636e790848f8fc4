/* Media movement bookkeeping (qmm__): keeps the location fields of the
 * catalog's volume records in step with where volumes are and which
 * rotation policy governs them, always against the catalog of the
 * administrative server. The backup engine and the duplication program set
 * a new volume's origin; mounts, library moves and the volume change
 * command record arrivals; the media family change command applies a
 * changed rotation policy to the family's volumes.
 *
 * A device's location: the location of its library when it names one,
 * else its own location. Every operation returns 1 on success and 0 with
 * the reason in *err (0 on success); failures of the object store and of
 * the catalog are passed on with their own codes, and a catalog connection
 * an operation made is closed on every path. */
#ifndef KD_CORE_MEDIA_MOVEMENT_H
#define KD_CORE_MEDIA_MOVEMENT_H

#include <stdint.h>

#include "core/catalog/catalog_database.h"
#include "core/common/export.h"
#include "core/objects/device_objects.h"
#include "platform/errors/errors.h"

/* Version returned by qmm__init. */
#define QMM_VERSION 10000

/* The module's error codes (module 164, "qmm"). QMM_ERR_NO_MEMORY is
 * registered for its text only. */
#define QMM_ERRORS(X)                                                                              \
    X(QMM_ERR_NO_MEMORY, 0x2000a401, "out of memory")                                              \
    X(QMM_ERR_NULL_OID, 0x2000a402, "null volume OID")                                             \
    X(QMM_ERR_POLICY_MISMATCH, 0x2000a403, "rotation policy and origin location mismatch")
enum { QMM_ERRORS(ER_CODE_CONSTANT) };

CV_BEGIN_DECLS

/* Counted per-thread init: the first inits the memory, error, time, text,
 * uuid, object store, repository, configuration, location, rotation
 * policy, catalog, media family and utilities modules and registers
 * QMM_ERRORS ("qmm", "KD configuration object manager"). Returns
 * QMM_VERSION. */
CV_API int qmm__init(void);
/* Ends one qmm__init; the last terms what the first inited. */
CV_API void qmm__term(void);

/* Records where a newly written volume starts and under which rotation
 * policy: origin, current and (with a policy) expected location become the
 * device's location, the policy that of family (null: none), the arrival
 * time now. A policy without rules, or whose first rule names a location
 * other than the device's, refuses with nothing written.
 *   oid     the volume's catalog oid
 *   device  the drive that wrote it
 *   family  the volume's media family name, or null
 * Errors: QMM_ERR_NULL_OID, QMM_ERR_POLICY_MISMATCH, the fetches' and the
 * catalog's. */
CV_API int qmm__set_origin_location(int32_t oid, const qde_device *device, const char *family,
                                    int *err);

/* Sets the volume's current location to the device's. Oid 0 does nothing
 * and succeeds. Errors: the fetch's and the catalog's. */
CV_API int qmm__update_current_location(int32_t oid, const qde_device *device, int *err);

/* Records the volume's arrival or presence: a volume in transit seen
 * without a device, or at its next location, has arrived there (in transit
 * cleared, current location the next one, next location cleared);
 * otherwise a device's location becomes the current one (and the origin
 * when it has none). The arrival time becomes now in every case.
 *   handle  a catalog connection of the administrative server, or null to
 *           connect (and disconnect) here
 *   oid     the volume's catalog oid
 *   device  the device the volume is in, or null
 * Errors: the fetch's and the catalog's. */
CV_API int qmm__update_volume(qdb_rhandle *handle, int32_t oid, const qde_device *device, int *err);

/* Applies a media family's change of rotation policy to the family's live
 * volumes that had the old one: a volume still at its origin takes the new
 * policy and an expected location (none under no policy; its current one
 * when it had no policy; else unchanged); a volume that moved keeps both.
 * Equal policies change nothing. Every volume is written even when an
 * earlier write failed; the last failure is the error. Errors: those of
 * qmm__compatible_rotation_policies, the catalog's. */
CV_API int qmm__change_mf_rotation_policy(const char *family, const uu_uuid *old_policy,
                                          const uu_uuid *new_policy, int *err);

/* Whether the family's volumes can move from the old policy to the new
 * one: equal or nil policies and a family without live volumes always can;
 * otherwise both need rules, and the new one's first location must be nil
 * or the old one's first location. Errors: QMM_ERR_POLICY_MISMATCH, the
 * fetches' and the catalog's. */
CV_API int qmm__compatible_rotation_policies(const char *family, const uu_uuid *old_policy,
                                             const uu_uuid *new_policy, int *err);

CV_END_DECLS

#endif
