/* The tools' vaulting decisions and volume finder (qtl__): which rule of a
 * volume's rotation policy applies where the volume stands, when it is due
 * to move and where it goes next; and where a volume physically is (in a
 * drive, in a library, or at a location without a device).
 *
 * Volume records are QDB_VOLUME_LEN bytes in host order, as
 * qdb__read_object gives them. Messages go to the terminal output at level
 * 7 unless said otherwise. */
#ifndef KD_CORE_TOOLS_VAULTING_H
#define KD_CORE_TOOLS_VAULTING_H

#include <stdint.h>

#include "core/common/export.h"
#include "core/media/device_manager.h"
#include "core/tools/tools_duplication.h"
#include "platform/text/uuid.h"

struct qrp_policy;
struct qrp_rule;

/* The name of the location volumes reach at the end of their rotation. */
#define QTL_RECYCLE_BIN "Media_Recycle_Bin"

/* The finder's answer for a volume at a location without a device, which
 * must be recalled from there (the tools' error table has no text for
 * it). */
#define QTL_ERR_NEEDS_RECALL 0x20009923

/* Flags of qtl__find_volume. */
#define QTL_FIND_VIA_DB 0x1 /* look in the library's databases before asking its robot daemon */

/* Where a volume is (qtl__find_volume). */
typedef struct qtl_whereabouts {
    uint8_t mounted;       /* found in a drive's mount database */
    uint8_t in_drive;      /* the library manager reports it in a drive */
    qdv_mount_info mount;  /* the drive's mount info when mounted */
    uu_list *drives;       /* the drives it was found in, or null */
    uu_uuid library;       /* the library that holds it; nil when none */
    uint32_t recall_count; /* the recall time of a location without a device */
    uint32_t recall_unit;  /* CVU_UNIT_* */
} qtl_whereabouts;

CV_BEGIN_DECLS

/* The rule of policy for a volume (a record) at location: the first rule
 * naming that location; the first rule also matches with no location
 * when location is the volume's original location. Null when none. */
CV_API const struct qrp_rule *qtl__find_rotation_rule(const void *volume,
                                                      const struct qrp_policy *policy,
                                                      const uu_uuid *location);

/* Whether volume (a record) is due to leave its current location now under
 * its rotation policy. *due gets when it is due (0 when never); next (may
 * be null) its next location (qtl__vol_next_location; nil when none). Not
 * due, with the reason printed at level 3: a volume not at its expected
 * location and not in transit or recalled ("Error: volume <v> is not at
 * expected location."), one that was vaulted once and is back at its
 * origin ("Info: volume <v> has already been vaulted once, skipping it."),
 * one without a rule for its location outside the recycle bin ("Error:
 * can't find matching rotation rule for volume <v>."). A rule of duration
 * disabled or forever is never due. Returns 1 when due, else 0; *err holds
 * a failed fetch of the policy ("Error: can't read rotation policy <name> -
 * <text>") or of what the event time needs. */
CV_API int qtl__vol_time_to_move(const void *volume, int32_t *due, uu_uuid *next, int *err);

/* Where volume (a record) goes after its current location under policy:
 * the next rule's location; after the last rule its original location
 * (which must still exist), or nil when the last rule is disabled. A
 * volume at the recycle bin without a rule has the nil next location.
 * Errors: QRP_ERR_RULE_NOT_FOUND (no rule for the location elsewhere), the
 * original location's fetch. */
CV_API int qtl__vol_next_location(const void *volume, const struct qrp_policy *policy,
                                  uu_uuid *next, int *err);

/* Finds where the volume key names is: by volume id, narrowed by oid and
 * tag where given, or by oid alone. flags: QTL_FIND_VIA_DB. The whereabouts are
 * cleared first (a drive list they held is not freed); free them with
 * qtl__free_whereabouts. A volume at a library is looked for there only;
 * one without a location, or at a location deleted from the store, in
 * every drive's mount database and then every library.
 * Errors: QTL_ERR_NO_VOLUME (no such volume, or found nowhere),
 * QTL_ERR_NEEDS_RECALL (at a location without a device: its recall time
 * is given), those of the connection, the fetches, the library sessions and
 * the mount database reads. */
CV_API int qtl__find_volume(const qtl_volume_key *key, int flags, qtl_whereabouts *where, int *err);
/* Frees the drive list of where. */
CV_API void qtl__free_whereabouts(qtl_whereabouts *where);

/* The tape drive configured at drive element element ("dte", any letter
 * case, then blanks and a number of up to 31 digits; none is 1) of
 * library. Errors: QTL_ERR_NOT_DTE, QTL_ERR_DTE_NOT_CONFIGURED,
 * QTL_ERR_DTE_SHARED (more than one drive there), the listing's. */
CV_API int qtl__find_drive_from_dte(const uu_uuid *library, const char *element, uu_uuid *drive,
                                    int *err);

CV_END_DECLS

#endif
