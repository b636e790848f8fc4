// recallvol: volumes at a storage location asked back, chosen by vol-spec
// or by the database backup pieces on them; with --immediate a media
// movement job brings them.
#include <cstring>
#include <string>

#include "core/tools/tools_duplication.h"
#include "core/objects/location_objects.h"
#include "core/objects/object_store.h"
#include "platform/processes/option_parsing.h"
#include "platform/text/text.h"
#include "programs/kdtool/shell/internal/kdtool_session_internal.h"
#include "programs/kdtool/shell/kdtool_shell.h"
#include "programs/kdtool/volumes/internal/kdtool_volumes_internal.h"
#include "programs/kdtool/volumes/kdtool_volumes.h"

namespace
{

using namespace kd::cvt;

// Inclusive: a name of 512 bytes is still looked up, one of 513 is reported as unreadable.
constexpr size_t kPieceNameMax = 512;


bool update_word(qdb_rhandle *db, int32_t oid, int item, int32_t value, int *err)
{
    qdb_item_value v{};
    v.words[0] = value;
    return qdb__update_object(db, QDB_VOLUME, oid, item, &v, 0, err) != 0;
}

// Runs the checks first, then marks the record, then sets the next location and last queues a job.
// The result 1 covers a volume that was skipped (no rotation policy, already at its origin,
// already recalled) as well as one recalled; 0 counts as a failure in recall_pieces.
int recall_volume(qdb_rhandle *db, void *context, unsigned char *v, int *err)
{
    *err = 0;
    auto *c = static_cast<cvt_volume_context *>(context);
    const cvt_volume_options &o = *c->options;
    const std::string id = vol_id(v);
    const uint32_t flags = vol_flags(v);
    if (flags & QDB__MISSING_VF) {
        cvt__error(0, "Error: volume %s is missing\n", id.c_str());
        return 0;
    }
    if (nil_at(v, volrec::kRotPolicyAt)) {
        cvt__error(0, "Warning: volume %s is not associated with a rotation policy.\n", id.c_str());
        return 1;
    }
    // Both uuids lie in the same record in the same form, so comparing their 16 raw bytes is
    // enough to test for equality.
    if (std::memcmp(v + volrec::kCurrLocAt, v + volrec::kOrigLocAt, 16) == 0) {
        cvt__error(0, "Warning: recall is not needed for volume %s.\n", id.c_str());
        return 1;
    }
    // An expected location that differs from the current one is taken as a recall already made,
    // and the volume is left as it is.
    if (std::memcmp(v + volrec::kCurrLocAt, v + volrec::kExpdLocAt, 16) != 0) {
        cvt__error(0, "Error: volume %s has already been recalled.\n", id.c_str());
        return 1;
    }
    const uu_uuid current = uuid_at(v, volrec::kCurrLocAt);
    qob_object *loc = nullptr;
    if (!qob__fetch_by_uuid(QOB_TYPE_LOCATION, &current, &loc, err)) {
        cvt__error(*err, "Error: can't fetch current location object\n");
        return 0;
    }
    // A location without a device is a storage location; cvt__make_move_job uses the same test the
    // other way round to find a library.
    const bool storage = uu__compare(&reinterpret_cast<qlo_location *>(loc)->device, &uu__nil) == 0;
    qob__free(loc);
    if (!storage) {
        cvt__error(0, "Error: volume can only be recalled from a storage location.\n");
        return 0;
    }
    if (flags & QDB__SYSRECALLINIT_VF) {
        cvt__error(0, "Warning: recall has already been requested for volume id %s.\n", id.c_str());
        return 0;
    }
    // The new bit is added to the flags read at the start, so the other flags keep their values.
    // Only the database record is written, and the caller's buffer still shows the old flags.
    if (!update_word(db, vol_oid(v), QDB_ITEM_FLAGS, static_cast<int32_t>(flags | QDB__RECALLINIT_VF),
                     err)) {
        cvt__error(*err, "Error: can't update volume record for vid %s\n", id.c_str());
        return 0;
    }
    const bool to_given = uu__compare(&o.tolocation, &uu__nil) != 0;
    if (to_given) {
        qdb_item_value next{};
        // The uuid is put into network byte order before it goes into the record.
        uu__to_network(&o.tolocation, reinterpret_cast<uu_uuid *>(next.bytes));
        if (!qdb__update_object(db, QDB_VOLUME, vol_oid(v), QDB_ITEM_NEXT_LOC, &next, 0, err)) {
            cvt__error(*err, "Error: can't update next location in volume record for vid %s\n",
                       id.c_str());
            return 0;
        }
    }
    // Without --tolocation the volume goes back to its original location. The job is only queued
    // here; it goes out when cvt__recallvol calls cvt__send_move_jobs, so later volumes on the
    // same route can still join it.
    if (o.immediate &&
        !move_volume(*c, to_given ? o.tolocation : uuid_at(v, volrec::kOrigLocAt), v)) {
        cvt__error(0, "Error: can't create media movement job for volume %s\n", id.c_str());
        return 0;
    }
    return 1;
}

// A piece or volume that fails clears ok and the loops go on, so one bad name does not hold back
// the rest. Both catalog connections stay open for the whole run.
bool recall_pieces(cvt_volume_context &c)
{
    qdb_rhandle *db = connect_catalog(QDB_VOLUME, "Error: cannot connect to volume database\n");
    if (db == nullptr) return false;
    qdb_rhandle *pieces = connect_catalog(QDB_QMTPIECE, "Error: cannot connect to piece database\n");
    if (pieces == nullptr) {
        disconnect_catalog(db, nullptr);
        return false;
    }
    bool ok = true;
    unsigned char p[QDB_QMTPIECE_LEN], v[QDB_VOLUME_LEN];
    for (int i = 0; c.options->piecenames != nullptr && i < c.options->piecenames->count; ++i) {
        const char *name = c.options->piecenames->entries[i];
        int err = 0;
        // The length is tested first, so a name that is too long never reaches the lookup and is
        // reported with err still 0.
        if (std::strlen(name) > kPieceNameMax || !qdb__find_qmt_piece(pieces, name, p, &err)) {
            cvt__error(err, "Error:  can't read record for piece %s\n", name);
            ok = false;
            continue;
        }
        qdb_piece_section *list = nullptr;
        int unusable = 0;
        if (!qtl__explode_piece_best_vol(pieces, word(p, 0), p, &list, &unusable, &err)) {
            cvt__error(err, "Error:  can't read record for piece OID %d\n", word(p, 0));
            ok = false;
            continue;
        }
        // A piece can have several sections, and the buffer v is read anew for each, so the checks
        // work on the record as it now stands in the database.
        for (const qdb_piece_section *s = list; s != nullptr; s = s->next) {
            if (!read_record(db, QDB_VOLUME, s->volume, v, sizeof v, &err)) {
                cvt__error(err, "Error:  can't read volume record for volume OID %d\n", s->volume);
                ok = false;
                continue;
            }
            if (!cvt__recall_volume(db, &c, v, &err)) ok = false;
        }
        qdb__free_piece_section_data(&list);
    }
    disconnect_catalog(pieces, nullptr);
    disconnect_catalog(db, nullptr);
    return ok;
}

} // namespace

extern "C" {

// Serves as the callback of cvt__select_volumes and is called directly by recall_pieces. The
// context must be a cvt_volume_context with its options set.
int cvt__recall_volume(qdb_rhandle *db, void *context, unsigned char *volume, int *err)
{
    *err = 0;
    return guarded(err, [&] { return recall_volume(db, context, volume, err); });
}

int cvt__recallvol(int argc, char **argv)
{
    cvt_volume_options o{};
    if (!cvt__parse_volume_options(argc, argv, GO_OPTIONS_AFTER_NAMES, cvt__recallvol_options, &o))
        return 1;
    // Exactly one way of choosing is allowed, piece names or a vol-spec. The refusals below set
    // the status and do not return, so the options are freed in one place at the end.
    const bool spec = o.vids != nullptr || o.barcodes != nullptr;
    int status = 0;
    if (o.piecenames != nullptr && spec) {
        cvt__error(0, "Error: piecename and vol-spec are mutually exclusive.\n");
        status = 1;
    } else if (o.piecenames == nullptr && !spec) {
        cvt__error(0, "Error: a piecename or vol-spec of recalled volume(s) should be specified.\n");
        status = 1;
    } else if (o.tolocation_count > 0 && !o.tolocation_active) {
        // An empty --tolocation also ends here, since its count is 1 but no active location was
        // found.
        cvt__error(0, "Error: recall is permitted only to an active location.\n");
        status = 1;
    }
    if (status == 0) {
        // The context points at the options, so it lives in this inner block and is gone before
        // they are freed.
        VolumeContext c(&o);
        int err = 0;
        if (spec && !cvt__select_volumes(CVT_VS_SINGLES, o.vids, o.barcodes, cvt__recall_volume,
                                         &c.c, &err)) {
            // Only a quit by the user passes its code on to the message; other failures are
            // printed with 0.
            cvt__error(err == CVT_ERR_USER_QUIT ? err : 0, "Error: recall(s) failed\n");
            status = 1;
        }
        if (!spec && !recall_pieces(c.c)) status = 1;
        // Runs even after a failed recall, so jobs already queued for other volumes are still
        // sent.
        if (cvt__send_move_jobs(&c.c) != 0) status = 1;
        // The sent list holds only jobs that the scheduler accepted, so a refused job is not
        // announced here.
        if (kd::cvt::session().verbose)
            for (int i = 0; c.c.sent != nullptr && i < c.c.sent->count; ++i)
                cvt__print("Info: media movement job %s submitted.\n", c.c.sent->entries[i]);
    }
    cvt__free_volume_options(&o);
    return status;
}

} // extern "C"
