/* Attaching a library: its handle and the drive handles, the identity
 * check against the handler db, and tear-down. */
#include "core/media/internal/library_manager_internal.h"

#include "core/messaging/connection_manager.h"
#include "core/objects/device_objects.h"
#include "core/objects/object_store.h"

#include <cstdio>
#include <cstring>
#include <new>
#include <string>

namespace kd::lm
{

namespace
{

// Device object flags that set-up reads.
constexpr uint32_t kBarcodesRequired = 0x40;
constexpr uint32_t kDebug = 0x80;
constexpr uint32_t kAutoClean = 0x100;
constexpr uint32_t kCleanEmptiest = 0x200;
constexpr uint32_t kAuditMoves = 0x10000;
constexpr uint32_t kBarcodesFromPolicy = 0x80000;
constexpr uint32_t kUnloadRequired = 0x100000;
constexpr uint32_t kUnloadGiven = 0x400000;
constexpr uint32_t kVirtualLibrary = 0x800000;
constexpr uint32_t kZantu = 0x1000000;
constexpr int kZantuKind = 37;
// The C run-time's code for out of memory, as set-up has always reported it.
constexpr int kOutOfMemory = 12;

// Runs of blanks reduced to one.
std::string squeeze(const char *text)
{
    // A blank is dropped when the last character kept is a blank too, so "AB  CD" becomes "AB CD";
    // a single leading or trailing blank stays.
    std::string out;
    for (const char *p = text; *p != '\0'; ++p)
        if (*p != ' ' || out.empty() || out.back() != ' ') out += *p;
    return out;
}

// The stored value of an identity attribute of the handler db, or false.
bool stored_identity(lm_handle *lib, int code, std::string *value, int *err)
{
    if (lib->db == nullptr) return fail(err, LM_ERR_DB_NOT_OPEN) != 0;
    const cvcf_dev_attr *row = cvcf__inq_attr(nullptr, code, CVCF_DA_LIBRARY);
    // Rewinding first makes the search cover the file from its start, wherever an earlier reader
    // stopped.
    cvcf__rewind(lib->db->file);
    char line[513];
    for (;;) {
        int rerr = 0;
        int got = cvcf__next_line_cb(lib->db->file, line, sizeof line, &rerr);
        // An overlong line is skipped rather than ending the search; other read errors and the end
        // of the file do end it.
        if (rerr == CVCF_ERR_LINE_TOO_LONG) continue;
        if (!got || rerr != 0) break;
        std::string key, v;
        long number = -1;
        std::vector<std::string> words;
        if (split_db_line(line, &key, &number, &words, &v) && row != nullptr && key == row->name) {
            *value = v;
            return true;
        }
    }
    return fail(err, CVCF_ERR_PARAM_NOT_FOUND) != 0;
}

// Picks the index in the handles array for a new drive handle. Outside zantu the dte is the index
// itself, so it must lie in 1..n and its place must be empty. With zantu the dte need only be
// unique, and the drive takes the first empty place. Slot 0 belongs to the library and isn't
// handed out.
int find_handle_slot(lm_handle *h, int *slot, int *err)
{
    State *s = state();
    lm_handle *lib = library();
    int n = drive_slots();
    if (lib == nullptr || !lib->zantu) {
        if (h->dte < 1 || int64_t(h->dte) > n) return fail(err, LM_ERR_BAD_DTE);
        if (s->handles[h->dte] != nullptr) return fail(err, LM_ERR_CONFLICTING_DTE);
        *slot = int(h->dte);
        return 1;
    }
    // Uniqueness is checked over the whole array before a place is picked, because an empty place
    // may come before the handle that has the same dte.
    for (int i = 1; i <= n; ++i)
        if (s->handles[size_t(i)] != nullptr && s->handles[size_t(i)]->dte == h->dte)
            return fail(err, LM_ERR_CONFLICTING_DTE);
    for (int i = 1; i <= n; ++i)
        if (s->handles[size_t(i)] == nullptr) {
            *slot = i;
            return 1;
        }
    // push_back may move the array, so references to its elements don't outlive this call; the
    // handles they point to stay put.
    s->handles.push_back(nullptr);
    *slot = n + 1;
    return 1;
}

} // namespace

// Whether the identity attribute still describes the changer's value of
// width characters.
bool verify_handler_attr(lm_handle *lib, int code, const char *now, size_t width)
{
    std::string stored;
    int err = 0;
    // No database or no stored value counts as a match: nothing contradicts the changer, and a
    // mismatch would make lm__setup invalidate the database.
    if (!stored_identity(lib, code, &stored, &err)) {
        wt(7, "(lm__setup) verify failure: %s\n", err_text(err));
        return true;
    }
    if (std::strncmp(stored.c_str(), now, width) == 0) return true;
    if (stored == "dvcvtwashere") return true;
    // The database may hold one blank where the changer reports several, so a reported "AB  CD" is
    // tried again as "AB CD".
    std::string squeezed = squeeze(now);
    if (std::strncmp(stored.c_str(), squeezed.c_str(), width) == 0) return true;
    wt(7, "(lm__setup) verify failure: \"%s\" now \"%s\"\n", stored.c_str(), now);
    // Code 2 is the revision, which can change while the library stays the same one, so its
    // mismatch is traced but tolerated. A differing vendor or product returns false.
    return code == 2;
}

// Sizes elems and res for the four element types from lib->counts, which must be set first.
// Earlier contents are replaced by blank records. If memory runs out, both arrays of all four
// types are emptied, so none is left half sized.
bool alloc_element_arrays(lm_handle *lib)
{
    try {
        for (int t = 0; t < 4; ++t) {
            lib->elems[t].assign(lib->counts[t], lm_element_state{});
            lib->res[t].assign(lib->counts[t], 0);
        }
    } catch (const std::bad_alloc &) {
        for (int t = 0; t < 4; ++t) {
            lib->elems[t].clear();
            lib->res[t].clear();
        }
        return false;
    }
    return true;
}

void free_handle(lm_handle *h)
{
    delete h;
}

} // namespace kd::lm

// Returns the handle for a device and creates it on first use. An existing library handle is
// returned from slot 0 without comparing the uuid; drives are matched by uuid in the slots after
// it. The array owns the result, so callers must not delete it. On failure *handle is null.
int lm__get_handle(const uu_uuid *device, int which, uint32_t dte, lm_handle **handle, int *err)
{
    using namespace kd::lm;
    *err = 0;
    *handle = nullptr;
    State *s = state();
    if (s == nullptr) return fail(err, LM_ERR_NOT_INITIALIZED);
    if (which == LM_WHICH_LIBRARY) {
        if (s->handles[0] != nullptr) {
            *handle = s->handles[0];
            if (!(*handle)->names_resolved) resolve_handle_names(*handle);
            return 1;
        }
    } else {
        // The array gets its drive slots in lm__setup, which then sets attached, so drives are
        // refused until that has happened.
        if (!s->attached) return fail(err, LM_ERR_NOT_INITIALIZED);
        for (size_t i = 1; i < s->handles.size(); ++i) {
            lm_handle *h = s->handles[i];
            if (h != nullptr && uu__compare(&h->uuid, device) == 0) {
                if (!h->names_resolved) resolve_handle_names(h);
                *handle = h;
                return 1;
            }
        }
        // With LM_ANY there is no dte to file a new handle under, so an unmatched uuid is an error
        // instead of a reason to create one.
        if (dte == LM_ANY) return fail(err, LM_ERR_DRIVE_NOT_FOUND);
    }
    auto *h = new (std::nothrow) lm_handle();
    if (h == nullptr) return fail(err, LM_ERR_NO_MEMORY);
    h->which = which;
    h->uuid = *device;
    h->dev = -1;
    if (which == LM_WHICH_DRIVE) {
        h->current_se = LM_SE_UNKNOWN;
        h->dte = dte;
    }
    char rel[128];
    cvcf__make_obj_rel_path(device, nullptr, rel);
    h->relpath = rel;
    char path[1024];
    if (!cvcf__remote_build_name(&cvd__admin_cdesc, CVCF_NK_DEVICE_DB, rel, path, sizeof path,
                                 err)) {
        // The array doesn't own the handle until it is stored there, so the error paths up to that
        // point delete it themselves.
        delete h;
        return 0;
    }
    h->dbpath = path;
    if (which == LM_WHICH_LIBRARY) {
        s->handles[0] = h;
        resolve_handle_names(h);
        *handle = h;
        return 1;
    }
    int slot = 0;
    auto name_or = [](const std::string &t) { return t.empty() ? "??" : t.c_str(); };
    if (!find_handle_slot(h, &slot, err)) {
        wt(7, "for %s (on host %s), dteno 0x%x - %s\n", name_or(h->devname), name_or(h->devhost),
           h->dte, err_text(*err));
        delete h;
        return 0;
    }
    resolve_handle_names(h);
    if (s->handles[size_t(slot)] != nullptr) {
        wt(7, "for %s (on host %s), dteno 0x%x - attempted re-use of handles array slot\n",
           name_or(h->devname), name_or(h->devhost), h->dte);
        delete h;
        return fail(err, LM_ERR_CONFLICTING_DTE);
    }
    s->handles[size_t(slot)] = h;
    *handle = h;
    return 1;
}

// Attaches the library in an order the steps depend on: the element counts need the open device,
// the arrays need the counts, the identity check needs the database, and the drives need the
// handles array that is sized from the geometry.
int lm__setup(const uu_uuid *library_uuid, int zan_handle, int load_db, int *err)
{
    using namespace kd::lm;
    *err = 0;
    State *s = state();
    if (s == nullptr) return fail(err, LM_ERR_NOT_INITIALIZED);
    qob_object *object = nullptr;
    if (!qob__fetch_by_uuid(QOB_TYPE_DEVICE, library_uuid, &object, err)) return 0;
    auto *dev = reinterpret_cast<qde_device *>(object);
    // Frees the device object on every way out. It has to live this long because dev points to it
    // and the drive loop still reads its cleaning policy.
    struct Free {
        qob_object *o;
        ~Free() { qob__free(o); }
    } free_object{object};
    lm_handle *lib = nullptr;
    if (!lm__get_handle(library_uuid, LM_WHICH_LIBRARY, 0, &lib, err)) return 0;
    uint32_t f = dev->flags;
    lib->barcodes_required = (f & kBarcodesRequired) != 0;
    if (f & kBarcodesFromPolicy) {
        void *rec = nullptr;
        if (!cvcf__get_class(CVCF_CLASS_MEDIA, 0, &rec, err)) return 0;
        lib->barcodes_required = static_cast<cvcf_media_record *>(rec)->barcodes_required != 0;
    }
    lib->auto_clean = (f & kAutoClean) != 0;
    lib->clean_fullest = (f & kCleanEmptiest) == 0;
    lib->audit_moves = (f & kAuditMoves) != 0;
    lib->debug = (f & kDebug) != 0;
    lib->virtual_lib = (f & kVirtualLibrary) != 0;
    lib->zantu = (f & kZantu) != 0;
    if (lib->zantu) lib->kind = kZantuKind;
    // unload_given records that the object has decided, which keeps the geometry read further down
    // from overriding it.
    if (f & kUnloadGiven) {
        lib->unload_given = true;
        lib->unload_required = (f & kUnloadRequired) != 0;
    }
    lib->zan_setup = zan_handle;
    if (dev->barcodes != QDE_BARCODES_UNSET) {
        lib->read_barcodes = dev->barcodes == QDE_BARCODES_ENABLED;
        lib->barcodes_by_object = true;
    }
    if (!open_device(lib, err)) return 0;
    int c[4] = {};
    if (!th__element_counts(lib->dev, &c[0], &c[1], &c[2], &c[3], err)) return 0;
    // A negative count would become a huge unsigned array size, so it is taken as zero.
    for (int t = 0; t < 4; ++t)
        lib->counts[t] = uint32_t(c[t] < 0 ? 0 : c[t]);
    lib->dirty = true;
    if (!alloc_element_arrays(lib)) return fail(err, kOutOfMemory);
    if (!open_database(lib, err)) return 0;
    lib->lowest_se = 1;
    lib->highest_se = lib->counts[LM_SE];
    // The identity has fixed columns: 8 characters of vendor, 16 of product and 4 of revision with
    // one byte between them. The parts thus start at 0, 9 and 26 and end before 30, which leaves
    // the last of the 31 bytes for the terminator.
    char id[31] = {};
    if (!th__get_id(lib->dev, id, err) || !th__inquire_ops(lib->dev, lib->ops, lib->moves, err) ||
        !th__geometry(lib->dev, &lib->geo, err))
        return 0;
    std::memcpy(lib->vendor, id, 8);
    std::memcpy(lib->product, id + 9, 16);
    std::memcpy(lib->revision, id + 26, 4);
    // assign() clears slot 0 as well, so the library handle is put back. The extra entry lets dte
    // 1..n serve as the index: with n = 4 the slots are 0 to 4.
    if (!s->attached) {
        uint32_t n = lib->geo.first[LM_DTE][1];
        s->handles.assign(size_t(n) + 1, nullptr);
        s->handles[0] = lib;
        s->attached = true;
    }
    lib->exb120 = (lib->geo.flags & 0x40) != 0;
    lib->row_size = lib->geo.slots_per_row;
    lib->fake_mte = (lib->geo.flags & 0x80) != 0;
    lib->fake_iee = (lib->geo.flags2 & 0x01) != 0;
    if (!lib->barcodes_by_object) {
        // The kind is in bits 2 to 4: flags of 0x08 give 2 and 0x10 give 4, which turn reading on,
        // while 0x04 gives 1 and turns it off. This applies when the device object left the
        // setting unset.
        int kind = (lib->geo.flags >> 2) & 7;
        lib->read_barcodes = kind == 2 || kind == 4;
    }
    if (!lib->unload_given) lib->unload_required = (lib->geo.flags2 & 0x04) != 0;

    // The single & runs both checks, so both mismatches get traced. The revision is checked for
    // its trace alone, and its result is dropped.
    bool same =
        verify_handler_attr(lib, 0, lib->vendor, 8) & verify_handler_attr(lib, 1, lib->product, 16);
    verify_handler_attr(lib, 2, lib->revision, 4);
    // The stored contents describe another changer, so they are discarded even if the caller asked
    // for load_db. Within this function, inventory_invalid is cleared again only by a successful
    // inventory below.
    if (!same) {
        wt(7, "(lm__setup) library changed; invalidating current database\n");
        cvcf__inv_file_data(lib->db->file);
        lib->db->dirty = 1;
        lib->dirty = true;
        lib->inventory_invalid = true;
    } else if (load_db) {
        if (!read_handler_db(err)) return 0;
        // The separate error variable keeps a failed geometry write from stopping set-up or
        // disturbing *err.
        int e = 0;
        write_geometry_db(&e);
    } else {
        cvcf__inv_file_data(lib->db->file);
        lib->db->dirty = 1;
        lib->dirty = true;
    }

    qob_object *chain = nullptr;
    int count = 0;
    if (!qde__find_drive_by_dte(library_uuid, 0, &chain, &count, err)) return 0;
    lib->ndrives = count;
    int rc = 1;
    for (qob_object *o = chain; o != nullptr && rc; o = o->next) {
        auto *d = reinterpret_cast<qde_device *>(o);
        lm_handle *drive = nullptr;
        // This needs attached, set above. A drive that already has a handle is found by its uuid,
        // and the assignments below refresh it from its object.
        if (!lm__get_handle(&o->uuid, LM_WHICH_DRIVE, d->dte, &drive, err)) {
            rc = 0;
            break;
        }
        drive->dte = d->dte;
        drive->debug = (d->flags & kDebug) != 0;
        if (d->flags & QDE_FLAG_QUERY_FREQ) {
            drive->qfreq_set = true;
            drive->qfreq = d->query_freq;
        }
        // The cleaning policy is read from the library's object, not the drive's, so the drives
        // share one interval: a count of 2 with a unit of 86400 seconds gives 172800.
        drive->clean_value = dev->clean_count;
        drive->clean_unit = dev->clean_unit;
        drive->clean_interval = dev->clean_count * unit_seconds(dev->clean_unit);
        drive->library = *library_uuid;
        lm_handle *found = nullptr;
        if (!lm__get_handle(&drive->library, LM_WHICH_LIBRARY, 0, &found, err)) {
            wt(7, "(read_drive_db) can't resolve library\n");
            wt(7, "               %s\n", err_text(*err));
            rc = 0;
            break;
        }
        if (!read_drive_db(drive, lib->zantu, err)) rc = 0;
    }
    // Failures inside the loop clear rc instead of returning, so that the chain is freed here in
    // either case.
    qob__free_list(&chain);
    if (!rc) return 0;

    if (lib->virtual_lib || lib->zantu) {
        // A changer that may not initialise its element status while a
        // drive holds a cartridge (a session left one loaded) is read
        // element by element instead; the second reading reconciles over
        // the first's catalog connection. The session that follows the
        // set-up (a robot daemon's first OPEN) keeps using it.
        CatalogHold hold;
        if (!lm__take_inventory(nullptr, 1, nullptr, err) &&
            (*err != TH_ERR_DRIVE_LOADED || !lm__take_inventory(nullptr, 0, nullptr, err)))
            return 0;
        hold.keep_for_sessions();
        lib->inventory_invalid = false;
    }
    // A zantu library keeps its device open until lm__teardown. Others close it here, and a failed
    // close doesn't fail set-up.
    if (!lib->zantu) {
        int e = 0;
        close_device(lib, &e);
    }
    return lm__flush(0, err);
}

// Detaches a zantu library; for others it reports success and leaves the handles in place. Step
// errors go to a local variable, so a failed flush or close doesn't stop the remaining steps or
// change the result.
int lm__teardown(int *err)
{
    using namespace kd::lm;
    *err = 0;
    State *s = state();
    lm_handle *lib = library();
    if (s == nullptr || lib == nullptr) return fail(err, LM_ERR_NOT_INITIALIZED);
    if (!lib->zantu) return 1;
    int e = 0;
    lm__flush(1, &e);
    if (lib->device_open) th__set_zanhandle(lib->dev, lib->zan_setup, &e);
    for (lm_handle *h : s->handles)
        if (h != nullptr && h->device_open) close_device(h, &e);
    // Freeing is a pass of its own, so no handle is gone while another is still being closed.
    for (lm_handle *h : s->handles)
        if (h != nullptr) free_handle(h);
    // One null entry must remain because lm__get_handle reads slot 0 without checking the size.
    // Clearing attached makes the next lm__setup size the array again.
    s->handles.assign(1, nullptr);
    s->attached = false;
    return 1;
}
