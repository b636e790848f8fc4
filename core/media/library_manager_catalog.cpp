/* Reconciliation of an element with the volume catalog: the catalog object
 * of the element's volume is found or made, and whichever of volume id and
 * barcode one side lacks is filled in from the other. */
#include "core/media/internal/library_manager_internal.h"

#include "core/catalog/catalog_database.h"
#include "core/media/device_manager.h"
#include "core/messaging/connection_manager.h"

#include <cstdio>
#include <cstring>

namespace kd::lm
{

namespace
{

// A raw catalog record with accessors at fixed offsets. The id fields may fill all LM_ID_MAX bytes
// without a terminator, hence strnlen rather than strlen.
struct Volume {
    unsigned char rec[QDB_VOLUME_LEN] = {};
    std::string vid() const
    {
        return std::string(
            reinterpret_cast<const char *>(rec) + QDB_VOL_VOLUME_ID,
            strnlen(reinterpret_cast<const char *>(rec) + QDB_VOL_VOLUME_ID, LM_ID_MAX));
    }
    std::string barcode() const
    {
        return std::string(
            reinterpret_cast<const char *>(rec) + QDB_VOL_VOLUME_TAG,
            strnlen(reinterpret_cast<const char *>(rec) + QDB_VOL_VOLUME_TAG, LM_ID_MAX));
    }
    int state() const { return rec[QDB_VOL_STATE]; }
};

const char *or_null(const char *t)
{
    return t != nullptr ? t : "(NULL)";
}

int read_volume(qdb_rhandle *h, uint32_t oid, Volume *v, int *err)
{
    int len = 0;
    return qdb__read_object(h, QDB_VOLUME, int32_t(oid), v->rec, sizeof v->rec, &len, err);
}

// Changes one text item of a volume object and leaves the others to the catalog; adjust_dbs passes
// an empty text to blank a barcode.
int update_text(qdb_rhandle *h, uint32_t oid, int item, const char *text, int *err)
{
    qdb_item_value value{};
    copy_id(value.text, text);
    return qdb__update_object(h, QDB_VOLUME, int32_t(oid), item, &value, 0, err);
}

} // namespace

// Opens a connection that the caller must disconnect itself. The reference kept in the state is
// separate, and failing to get it does not fail the call.
int catalog_connect(qdb_rhandle **db, int *err)
{
    if (!qdb__connect_db_host(&cvd__admin_cdesc, QDB_VOLUME, nullptr, db, err)) return 0;
    // A second reference, held until the last session closes: the catalog
    // client hands the same connection to every later connect of this
    // thread. The catalog server keeps no state of these requests between
    // them (a label context is made only by label events, which a library
    // never sends), so nothing waits for this connection's close.
    // One kept and not handed out is a connection the daemon closed: the
    // new one takes its place.
    State *s = state();
    // The extra reference is taken only while a session or a CatalogHold is there to release it
    // later. If the kept connection is the one just handed out, it is still good and stays.
    if (s == nullptr || (s->open_sessions <= 0 && s->catalog_holds <= 0) || s->catalog == *db)
        return 1;
    catalog_release();
    int e = 0;
    if (!qdb__connect_db_host(&cvd__admin_cdesc, QDB_VOLUME, nullptr, &s->catalog, &e))
        s->catalog = nullptr;
    return 1;
}

CatalogHold::CatalogHold()
{
    if (State *s = state()) ++s->catalog_holds;
}

// Holds nest by counting, and the connection goes with the last one. An open session, or keep
// being set, leaves it in place.
CatalogHold::~CatalogHold()
{
    State *s = state();
    if (s == nullptr || --s->catalog_holds > 0) return;
    if (s->open_sessions <= 0 && !keep) catalog_release();
}

void catalog_release()
{
    State *s = state();
    if (s == nullptr || s->catalog == nullptr) return;
    int e = 0;
    qdb__disconnect_db_host(s->catalog, &e);
    // Cleared whatever the disconnect returned, so a closed connection is never released twice and
    // the next catalog_connect takes a fresh reference.
    s->catalog = nullptr;
}

// Stores the given ids in the element, finds or creates the matching catalog volume, and fills in
// what either side lacks. A null volume_id asks for the id to be unassigned, while an empty one
// means it is not known. An oid of 0 means search, and a mediainfo of 0 means leave it alone. The
// id arguments must not point into the element's own state, which is overwritten here.
int adjust_dbs(int type, uint32_t number, const char *volume_id, const char *barcode, uint32_t oid,
               uint32_t mediainfo, int *err)
{
    *err = 0;
    int trace = trace_level();
    if (trace)
        wt(1, "    LMad: eltype %d, elnum %u, vid_a \"%s\", barcode \"%s\", vol_oid %u\n", type,
           number, or_null(volume_id), or_null(barcode), oid);
    lm_element_state *e = get_element_state_p(type, number);
    // An unknown element and a cleaning tape count as success and never reach the catalog.
    if (e == nullptr || (e->flags & LM_ES_CLEANING)) return 1;
    bool unassign = volume_id == nullptr;
    bool by_barcode = barcode != nullptr && *barcode != '\0';
    // With neither id there is nothing to search by. It follows that unassigning a volume id needs
    // a barcode.
    if (!by_barcode && (volume_id == nullptr || *volume_id == '\0')) return 1;
    int index = by_barcode ? QDB_ITEM_VOLUME_TAG : QDB_ITEM_VOLUME_ID;
    const char *words = by_barcode ? "barcode" : "volume id";
    // The element is updated before the catalog is contacted, so the local entry holds the new ids
    // even if the connection fails. The library is marked dirty on that path too.
    copy_id(e->barcode, barcode != nullptr ? barcode : "");
    copy_id(e->volume_id, volume_id != nullptr ? volume_id : "");
    e->u.oid = oid;
    // Since 0 already means no change, kMediainfoZero is how a caller asks for a real 0 to be
    // stored.
    if (mediainfo != 0) e->mediainfo = mediainfo == kMediainfoZero ? 0 : mediainfo;
    const char *key = by_barcode ? e->barcode : e->volume_id;
    lm_handle *lib = library();

    qdb_rhandle *db = nullptr;
    if (!catalog_connect(&db, err)) {
        wt(7, "cannot connect to admin server to lookup barcode: %s\n", err_text(*err));
        lib->dirty = true;
        return 0;
    }
    int rc = 1;
    bool found = false;
    Volume v;
    if (oid != 0) {
        int e2 = 0;
        // The caller's oid is only a hint. It is used if the record can be read, is not deleted
        // and agrees with the element in volume id or barcode; otherwise the search below runs.
        // Errors go to e2 because a bad hint is no failure.
        if (read_volume(db, oid, &v, &e2) && v.state() != QDB_VS_DELETED &&
            ((e->volume_id[0] != '\0' && v.vid() == e->volume_id) ||
             (e->barcode[0] != '\0' && v.barcode() == e->barcode)))
            found = true;
        else
            oid = 0;
    }
    if (!found) {
        if (trace) wt(1, "    LMad: search for %s %s in volume catalog\n", words, key);
        qdb_item_value value{};
        copy_id(value.text, key);
        int32_t got = 0;
        int created = 0;
        // This search passes no create flag. Finding nothing is a normal outcome, so that error is
        // cleared and found stays false, which leads to the creation branch.
        if (qdb__find_object(db, QDB_VOLUME, index, &value, 0, &got, &created, err)) {
            if (!read_volume(db, uint32_t(got), &v, err)) {
                wt(7, "trouble reading volume catalog object %d, %s %s; %s\n", got, words, key,
                   err_text(*err));
                rc = 0;
            } else {
                found = true;
                oid = uint32_t(got);
            }
        } else if (*err != QDB_ERR_NOT_FOUND) {
            wt(7, "trouble locating %s %s in volume catalog: %s\n", words, key, err_text(*err));
            rc = 0;
        } else {
            *err = 0;
        }
    }
    bool rewrite = false, updated = false;
    if (rc) e->u.oid = oid;
    if (rc && found && e->barcode[0] != '\0' && e->volume_id[0] != '\0') {
        std::string have = v.vid();
        // The catalog ties this barcode to another volume id than the local one, and the local one
        // wins. If the catalog has barcode B1 with volume V1 and the element says V2, the barcode
        // is blanked on V1's object and the reconciliation starts again.
        if (!have.empty() && have != e->volume_id) {
            wt(7, "warning: volume id/barcode mismatch: volume catalog maps barcode\n");
            wt(7, "         %s to volume id %s, but local database also specifies", e->barcode,
               have.c_str());
            wt(7, "         volume id %s; updating volume catalog\n", e->volume_id);
            if (!update_text(db, oid, QDB_ITEM_VOLUME_TAG, "", err)) {
                wt(7, "can't update barcode in volume catalog: %s\n", err_text(*err));
                rc = 0;
            } else {
                int e2 = 0;
                // The connection is given back first because the recursive call opens its own.
                // With its barcode blanked, the old object matches neither id, so the call does
                // not settle on it again through the oid hint.
                qdb__disconnect_db_host(db, &e2);
                if (trace) wt(1, "    LMad: recursive call time\n");
                char vid[LM_ID_MAX + 1], bar[LM_ID_MAX + 1];
                copy_id(vid, e->volume_id);
                copy_id(bar, e->barcode);
                rc = adjust_dbs(type, number, vid, bar, oid, mediainfo, err);
                if (trace) wt(1, "    LMad: end recursive calls\n");
                lib->dirty = true;
                return rc;
            }
        } else if (!have.empty()) {
            if (trace) wt(1, "    LMad: all done; no update required\n");
        } else {
            if (trace) wt(1, "    LMad: adding volume id to volume catalog object\n");
            if (!update_text(db, oid, QDB_ITEM_VOLUME_ID, e->volume_id, err)) {
                wt(7, "couldn't update volume catalog object %u (barcode %s) with\n", oid,
                   e->barcode);
                wt(7, "volume id %s: %s\n", e->volume_id, err_text(*err));
                rc = 0;
            }
            // The flag is read only while rc is set and only for the trace text, so setting it
            // after a failed update has no effect.
            updated = true;
        }
    } else if (rc && !found) {
        if (trace) {
            wt(1, "    LMad: create new inventory volume catalog object with %s %s\n", words, key);
            wt(1, "          (doing this cuz *code says \"%s\")\n", err_text(QDB_ERR_NOT_FOUND));
        }
        qdb_item_value value{};
        copy_id(value.text, key);
        int32_t got = 0;
        int created = 0;
        // Uses the same index and key as the failed search, so the new object is found by that key
        // next time.
        if (!qdb__find_object(db, QDB_VOLUME, index, &value, QDB_FIND_CREATE, &got, &created,
                              err)) {
            wt(7, "can't create volume catalog object for %s %s: %s\n", words, key, err_text(*err));
            rc = 0;
        } else {
            e->u.oid = uint32_t(got);
            if (trace) wt(1, "    LMad: success\n");
        }
    } else if (rc && found) {
        if (trace) wt(1, "    LMad: search worked, volume catalog object %u found\n", oid);
        // Both values are taken before the element is filled in, so the tests below still compare
        // against what the catalog held.
        std::string cbar = v.barcode(), cvid = v.vid();
        if (e->barcode[0] == '\0' && !cbar.empty()) copy_id(e->barcode, cbar.c_str());
        // The catalog's volume id is adopted, and a medium with an id no longer counts as
        // unlabeled. When unassigning, adopting it would bring back the id that is to be removed.
        if (e->volume_id[0] == '\0' && !cvid.empty() && !unassign) {
            if (trace) {
                wt(1, "    LMad: turning off unlabeled...\n");
                lm_show_state("LMad", type, number, 0);
            }
            copy_id(e->volume_id, cvid.c_str());
            e->flags &= uint16_t(~LM_ES_UNLABELED);
            if (trace) lm_show_state("LMad", type, number, 0);
        }
        // Only a blank catalog barcode is filled in; a different one already there is left as it
        // is.
        if (rc && e->barcode[0] != '\0' && cbar.empty()) {
            if (trace)
                wt(1, "    LMad: set barcode in this volume catalog object to %s\n", e->barcode);
            if (!update_text(db, oid, QDB_ITEM_VOLUME_TAG, e->barcode, err)) {
                wt(7, "can't update barcode %s in volume catalog: %s\n", e->barcode,
                   err_text(*err));
                rc = 0;
            }
            updated = true;
        }
        if (rc && e->volume_id[0] != '\0' && cvid != e->volume_id) {
            if (trace)
                wt(1, "    LMad: set volume id in this volume catalog object to %s\n",
                   e->volume_id);
            if (!update_text(db, oid, QDB_ITEM_VOLUME_ID, e->volume_id, err)) {
                wt(7, "can't update volume id %s in volume catalog: %s\n", e->volume_id,
                   err_text(*err));
                rc = 0;
            }
            updated = true;
        }
        if (rc && unassign) {
            if (trace) wt(1, "    LMad: unassign vid in this volume catalog object, mh db\n");
            // Unassigning replaces the whole record instead of one item. Just the oid and barcode
            // are carried over, the state becomes scratch and the remaining capacity is set to
            // unknown; all other fields become zero.
            unsigned char rec[QDB_VOLUME_LEN] = {};
            int32_t o = int32_t(oid);
            std::memcpy(rec + QDB_VOL_OID, &o, 4);
            copy_id(reinterpret_cast<char *>(rec) + QDB_VOL_VOLUME_TAG, e->barcode);
            rec[QDB_VOL_STATE] = QDB_VS_SCRATCH;
            uint32_t low = 0, high = QDB_KB_UNKNOWN;
            std::memcpy(rec + QDB_VOL_KB_REMAINING, &low, 4);
            std::memcpy(rec + QDB_VOL_KB_REMAINING + 4, &high, 4);
            if (!qdb__write_object(db, QDB_VOLUME, rec, sizeof rec, err)) {
                wt(7, "can't write volume oid %u (unassign vid) to catalog: %s\n", oid,
                   err_text(*err));
                rc = 0;
            } else {
                // The oid is read back from the record, so a value put there by the write is the
                // one the element keeps. The local volume id is dropped only now, after the
                // catalog has accepted the change.
                std::memcpy(&o, rec + QDB_VOL_OID, 4);
                e->u.oid = uint32_t(o);
                e->volume_id[0] = '\0';
                e->flags |= LM_ES_UNLABELED;
                rewrite = true;
            }
        }
    }
    if (rc && mediainfo != 0) {
        uint32_t value = mediainfo == kMediainfoZero ? 0 : mediainfo;
        if (trace) wt(1, "    LMad: set mediainfo in this volume catalog object to %x\n", value);
        // This comes after the branches because u.oid is final only here: it may be the found, the
        // created or the rewritten object.
        if (!qdv__update_voldb_field(int32_t(e->u.oid), QDV_VOLDB_MEDIAINFO, value, err)) {
            wt(7, "can't update mediainfo %x in volume catalog: %s\n", value, err_text(*err));
            rc = 0;
        }
        updated = true;
    }
    if (rc && trace) {
        if (rewrite || updated)
            wt(1, "    LMad: %s complete\n", rewrite ? "rewrite" : "update");
        else
            wt(1, "    LMad: search complete, no update required\n");
    }
    int e2 = 0;
    // The disconnect is made in any case, but its error counts only when nothing failed before it.
    if (!qdb__disconnect_db_host(db, &e2) && rc) {
        *err = e2;
        rc = 0;
    }
    // Set on failure as well, since the element's ids were already changed near the top.
    lib->dirty = true;
    return rc;
}

// Reads both ids of a catalog volume by its oid. The buffers are written only on success and must
// take LM_ID_MAX characters and a terminator. Unlike adjust_dbs, this does not look at the
// volume's state, so a deleted volume's ids are returned too.
int inq_vol_db(uint32_t oid, char *volume_id, char *barcode, int *err)
{
    *err = 0;
    qdb_rhandle *db = nullptr;
    if (!catalog_connect(&db, err)) return 0;
    Volume v;
    int rc = read_volume(db, oid, &v, err);
    if (rc) {
        copy_id(volume_id, v.vid().c_str());
        copy_id(barcode, v.barcode().c_str());
    }
    int e2 = 0;
    qdb__disconnect_db_host(db, &e2);
    return rc;
}

} // namespace kd::lm
