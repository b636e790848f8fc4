// rmvol: volume records removed from the catalog with the backup sections
// that depend on them, chosen by vol-spec or by the locations they are at,
// were at or go to.
#include <ctime>
#include <new>
#include <set>
#include <string>

#include "core/objects/object_store.h"
#include "platform/text/text.h"
#include "programs/kdtool/shell/internal/kdtool_session_internal.h"
#include "programs/kdtool/shell/kdtool_shell.h"
#include "programs/kdtool/volumes/internal/kdtool_volumes_internal.h"
#include "programs/kdtool/volumes/kdtool_volumes.h"

// Removes volumes from the catalog, passing each candidate through one removal step that checks
// whether it may go, asks for confirmation and deletes it. Candidates come first from volume ids
// and barcodes, through the shared selection code with its own connection, and then from
// locations, over a second connection opened later. Both phases share this context: the
// confirmation state carries an answer from one to the next, and the set of handled oids keeps a
// volume already dealt with from coming up again. The options are borrowed by pointer, so they
// must outlive the context.
struct cvt_remove_context {
    cvt_remove_context(const cvt_section_options *opts, unsigned char st) : o(opts), state(st) {}
    const cvt_section_options *o;
    unsigned char state;
    // Holds the oid of each volume presented for removal, whatever the outcome, as well as those
    // whose record could not be read by location.
    std::set<int32_t> handled;
    bool failed = false;
};

namespace
{

using namespace kd::cvt;
using RemoveContext = ::cvt_remove_context;

constexpr int32_t kDay = 86400;

bool may_go(const unsigned char *v)
{
    // For a content-managed volume only the deletion time of its contents counts; the volume-set
    // expiry is not looked at.
    if (vol_content_managed(v)) return word(v, volrec::kContentDeletedAt) != 0;
    const int32_t e = word(v, volrec::kVsExpireAt);
    if (e == 0) return false;
    // Values within a day of zero, such as 3600 or -86400, count as expired without asking the
    // clock. Any other value must have been reached, equality included.
    return (e >= -kDay && e <= kDay) || e <= std::time(nullptr);
}

// Returns 0 for a refusal or a failed removal and 1 otherwise. A declined confirmation also gives
// 1, so saying no to one volume does not end the selection.
int remove_volume(qdb_rhandle *db, void *context, unsigned char *v, int *err)
{
    auto *c = static_cast<RemoveContext *>(context);
    const int32_t oid = vol_oid(v);
    // Recorded before any check, so a volume that is refused or declined is not offered again when
    // a location also leads to it.
    c->handled.insert(oid);
    const std::string id = vol_id(v);
    if (!c->o->force && !may_go(v)) {
        cvt__error(0, "Error:  volume %s %s, use --force option to remove it\n", id.c_str(),
                   vol_content_managed(v) ? "has non-deleted backup pieces" : "has not expired");
        c->failed = true;
        return 0;
    }
    if (!cvt__confirm(CVT_DEFAULT_YES, &c->state, "remove", "volume", "volumes", id.c_str()))
        return 1;
    // The removal event overwrites the volume as a whole (its sections and
    // pieces go); the record itself goes after it.
    if (!qdb__rmvol_event(db, oid, err) || !qdb__delete_object(db, QDB_VOLUME, oid, err)) {
        // Reached by a failure of either call. When the removal event fails the deletion is not
        // attempted, so the record stays.
        cvt__error(*err, "Error:  can't remove volume %s\n", id.c_str());
        c->failed = true;
        return 0;
    }
    return 1;
}

bool remove_at_location(qdb_rhandle *db, RemoveContext *c, const std::string &name)
{
    qob_object *loc = nullptr;
    int err = 0;
    if (!qob__fetch_by_name(QOB_TYPE_LOCATION, name.c_str(), &loc, &err)) {
        cvt__error(err, "Error: can't fetch location %s\n", name.c_str());
        return false;
    }
    // The uuid is copied out because the location object is released on the next line.
    const uu_uuid where = loc->uuid;
    qob__free(loc);
    bool ok = true;
    // One volume can match under several of these items; the handled set makes it come up once.
    for (int item : {QDB_ITEM_CURR_LOC, QDB_ITEM_ORIG_LOC, QDB_ITEM_EXPD_LOC, QDB_ITEM_NEXT_LOC}) {
        // The oids first: a removal changes the index being walked.
        std::set<int32_t> found;
        qdb_item_value value{};
        // The search value is the uuid in network byte order, put into a value zeroed anew for
        // each item.
        uu__to_network(&where, reinterpret_cast<uu_uuid *>(value.bytes));
        int32_t oid = 0;
        int created = 0, flags = 0;
        while (qdb__find_object(db, QDB_VOLUME, item, &value, flags, &oid, &created, &err)) {
            flags = QDB_FIND_NEXT;
            found.insert(oid);
        }
        for (int32_t o : found) {
            // Quitting or an interruption is no failure in itself: the result reflects what
            // happened up to here.
            if (interrupted || c->state == CVT_CONFIRM_QUIT) return ok;
            if (c->handled.count(o) != 0) continue;
            unsigned char v[QDB_VOLUME_LEN];
            if (!read_record(db, QDB_VOLUME, o, v, sizeof v, &err)) {
                cvt__error(err, "Error:  can't read volume record for volume OID %d\n", o);
                // Marked as handled so the remaining items do not report the same unreadable
                // record again.
                c->handled.insert(o);
                ok = false;
                continue;
            }
            if (!remove_volume(db, c, v, &err)) ok = false;
        }
    }
    return ok;
}

} // namespace

extern "C" {

// Gives null when memory is short. The caller releases the result with cvt__free_remove_context.
cvt_remove_context *cvt__make_remove_context(const cvt_section_options *o)
{
    return new (std::nothrow)
        cvt_remove_context(o, static_cast<unsigned char>(o->nq ? CVT_CONFIRM_ALL : CVT_CONFIRM_ASK));
}

void cvt__free_remove_context(cvt_remove_context **c)
{
    if (c == nullptr) return;
    delete *c;
    *c = nullptr;
}

int cvt__remove_volume(qdb_rhandle *db, void *context, unsigned char *volume, int *err)
{
    *err = 0;
    // A refusal sets no error code, so clearing err first lets it come back as a failure with err
    // 0.
    return guarded(err, [&] { return remove_volume(db, context, volume, err); });
}

int cvt__rmvol(int argc, char **argv)
{
    SectionOptions o;
    if (!parse_rmvol_options(argc, argv, &o)) return 1;
    if (o.vids.empty() && o.barcodes.empty() && o.locations.empty()) {
        cvt__error(0, "Error: no volume selector specified.\n");
        return 1;
    }
    RemoveContext c{&o, static_cast<unsigned char>(o.nq ? CVT_CONFIRM_ALL : CVT_CONFIRM_ASK)};
    int status = 0;
    if (!o.vids.empty() || !o.barcodes.empty()) {
        tx_text_list *vids = nullptr, *barcodes = nullptr;
        int err = 0;
        for (const std::string &v : o.vids)
            tx__add_to_text_list(&vids, v.c_str(), 0, &err);
        for (const std::string &b : o.barcodes)
            tx__add_to_text_list(&barcodes, b.c_str(), 0, &err);
        if (!cvt__select_volumes(CVT_VS_SINGLES, vids, barcodes, cvt__remove_volume, &c, &err)) {
            // The code is suppressed when nothing matched or a removal already reported its own
            // failure, as the specific message has been printed by then.
            cvt__error(err == QDB_ERR_NOT_FOUND || c.failed ? 0 : err, "Error: remove(s) failed\n");
            status = 1;
        }
        tx__free_text_list(&vids);
        tx__free_text_list(&barcodes);
    }
    // Runs even if the selection above failed; status keeps that failure.
    if (!o.locations.empty()) {
        qdb_rhandle *db = connect_catalog(QDB_VOLUME, "Error: cannot connect to database host\n");
        if (db == nullptr) return 1;
        for (const std::string &name : o.locations)
            if (!remove_at_location(db, &c, name)) status = 1;
        disconnect_catalog(db, nullptr);
    }
    if (c.failed) status = 1;
    return status;
}

} // extern "C"
