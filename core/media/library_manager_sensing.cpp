/* Element states change three ways: an operation stores one, a physical
 * move carries one from source to destination, or the changer is asked
 * what an element holds. */
#include "core/media/internal/library_manager_internal.h"

#include "core/devices/devices.h"

#include <cstdio>
#include <cstring>

namespace kd::lm
{

// Replaces what is known of one element. flags carries the state bits, code goes into the status
// byte above them, and oid_or_uses is an oid or, for a cleaning tape, a use count. An element
// number the table does not have is ignored without an error.
void set_element_state(int type, uint32_t number, uint16_t flags, uint32_t lastse,
                       const char *volume_id, const char *barcode, uint32_t oid_or_uses,
                       uint32_t max_uses, uint32_t scratch_pool, uint32_t mediainfo, int code)
{
    lm_element_state *e = get_element_state_p(type, number);
    if (e == nullptr) return;
    bool known = (flags & LM_ES_VALID) != 0;
    bool vacant = (flags & LM_ES_VACANT) != 0;
    // A tape already known to be a cleaning tape stays one with its counts.
    if (known && !vacant && !(flags & LM_ES_CLEANING) && (e->flags & LM_ES_CLEANING)) {
        flags |= LM_ES_CLEANING;
        // The uses share storage with the oid, so the caller's oid must be replaced by the old
        // counts here, or it would be written over them below.
        oid_or_uses = uint32_t(uint16_t(e->u.clean.uses));
        max_uses = uint32_t(uint16_t(e->u.clean.max_uses));
    }
    // The state bits fill the low byte and the low 8 bits of code go above them, so a longer error
    // code is kept only in part.
    e->flags = uint16_t((flags & 0xff) | ((uint32_t(code) & 0xff) << LM_ES_STATUS_SHIFT));
    // 0 means the caller knows nothing new and the old value stays; to store a real 0 the caller
    // passes kMediainfoZero.
    if (mediainfo != 0) e->mediainfo = mediainfo == kMediainfoZero ? 0 : mediainfo;
    copy_id(e->volume_id, volume_id);
    copy_id(e->barcode, barcode);
    if (e->flags & LM_ES_CLEANING) {
        e->u.clean.uses = int16_t(oid_or_uses);
        e->u.clean.max_uses = int16_t(max_uses);
    } else {
        e->u.oid = oid_or_uses;
    }
    // A pool belongs to a storage slot, while lastse tells which slot a cartridge came from, so
    // each kind of element keeps one of the two and clears the other.
    if (type == LM_SE) {
        e->scratch_pool = scratch_pool;
        e->lastse = 0;
    } else {
        e->lastse = lastse;
        e->scratch_pool = 0;
    }
    if (!known) e->flags &= LM_ES_STATUS_MASK;
    // A volume id contradicts the unlabeled flag, and the id wins. The state is logged first,
    // while the flag is still set.
    if (volume_id != nullptr && *volume_id != '\0' && (e->flags & LM_ES_UNLABELED)) {
        lm_show_state("LMse", type, number, code);
        e->flags &= uint16_t(~LM_ES_UNLABELED);
    }
    // An element that is empty or not known must not keep the identity of an earlier cartridge,
    // even if the caller passed one.
    if (!known || vacant) {
        e->lastse = 0;
        e->volume_id[0] = e->barcode[0] = '\0';
        e->mediainfo = 0;
        if (!(e->flags & LM_ES_CLEANING)) e->u.oid = 0;
    }
    if (type == LM_DTE) lm_show_state("LMse", type, number, code);
    if (lm_handle *lib = library()) lib->dirty = true;
}

// Carries the entry along with a cartridge that has been moved, and asks the changer when the
// carried data is doubtful. Both elements are looked up before anything is written, so an unknown
// one leaves the table as it was.
int move_element_state(int st, uint32_t sn, int dt, uint32_t dn, int *err)
{
    *err = 0;
    lm_handle *lib = library();
    int trace = trace_level();
    if (lib != nullptr && lib->audit_moves) lm_show_state("mv fm:", st, sn, 0);
    lm_element_state *src = get_element_state_p(st, sn);
    lm_element_state *dst = get_element_state_p(dt, dn);
    if (src == nullptr) {
        wt(7, "Problem finding source element, type:%d id:%u, for move\n", st, sn);
        return fail(err, LM_ERR_BAD_ELEMENT);
    }
    if (dst == nullptr) {
        wt(7, "Problem finding destination element, type:%d id:%u, for move\n", dt, dn);
        return fail(err, LM_ERR_BAD_ELEMENT);
    }
    bool from_iee = st == LM_IEE;
    // Must be worked out before the source entry is cleared below. The carried data is doubtful if
    // the source was an LM_IEE element, was not valid, was believed empty, or had a questionable
    // or no barcode.
    bool need_sense = from_iee || !(src->flags & LM_ES_VALID) || (src->flags & LM_ES_VACANT) ||
                      (src->flags & LM_ES_BCQ) || src->barcode[0] == '\0';
    *dst = *src;
    // Drops the status byte, which described the source element and not the destination.
    dst->flags &= 0xff;
    *src = lm_element_state{};
    src->flags = LM_ES_VALID | LM_ES_VACANT;
    lib->dirty = true;
    dst->scratch_pool = 0;
    // From slot 12 to a drive lastse becomes 12; from that drive to another the copied 12 stays;
    // back in a slot it is 0.
    if (dt == LM_SE)
        dst->lastse = 0;
    else if (st == LM_SE)
        dst->lastse = sn;
    // The volume id and oid recorded for an LM_IEE element are not carried over; they have to be
    // found again from the barcode.
    if (from_iee) {
        dst->volume_id[0] = '\0';
        dst->u.oid = 0;
    }
    bool sensed = false;
    // A cleaning tape is not sensed, so its counts move along unchanged. When the library reads
    // barcodes, each other move is checked, even with good data.
    if (!(dst->flags & LM_ES_CLEANING) && (need_sense || lib->read_barcodes)) {
        if (trace) {
            wt(1, "    LMms: doing sense_element on eltype %d, elnum %u;\n", dt, dn);
            wt(1, "    LMms: old data were vid \"%s\", barcode \"%s\", oid %u\n", dst->volume_id,
               dst->barcode, dst->u.oid);
        }
        bool may = true;
        int e = 0;
        sensed = sense_element(dt, dn, false, false, &may, &e) != 0;
        dst = get_element_state_p(dt, dn);
        if (trace) {
            if (sensed)
                wt(1, "    LMms: new data are  vid \"%s\", barcode \"%s\", oid %u\n",
                   dst->volume_id, dst->barcode, dst->u.oid);
            else
                wt(1, "    LMms: sense_element failed - %s\n", err_text(e));
        }
    }
    // The cartridge was moved whether or not it could be sensed. Marking the element valid and not
    // vacant keeps it occupied with unknown contents, where a failed sensing may have stored it as
    // empty.
    if (from_iee && !sensed) {
        dst->flags = LM_ES_VALID;
        dst->lastse = 0;
        dst->barcode[0] = '\0';
        dst->u.oid = 0;
        dst->mediainfo = 0;
    }
    if (lib->audit_moves) lm_show_state("   to:", dt, dn, 0);
    // A failed sensing does not make the move fail, since the cartridge is already in its new
    // place.
    return 1;
}

// Asks the device for one element and turns harmless conditions into plain status. 0 means the
// request failed; with 1, sense_err can still hold a condition the device reported for the
// element.
int int_sense_element(int type, uint32_t number, th_element_status *es, int *sense_err)
{
    lm_handle *lib = library();
    *sense_err = 0;
    *es = th_element_status{};
    int code = 0, err = 0;
    int ok = lib != nullptr && th__sense_element(lib->dev, type, int(number), es, &code, &err);
    if (lib == nullptr) err = LM_ERR_NO_LIBRARY;
    if (!ok && err != TH_ERR_DRIVE_NOT_INSTALLED_OR_TARGETTED) {
        *sense_err = err;
        return 0;
    }
    // A drive that is not installed is reported as an empty element and not as an error.
    if (!ok || code == TH_ERR_DRIVE_NOT_INSTALLED_OR_TARGETTED) {
        es->flags &= ~TH_EL_FULL;
        code = 0;
    }
    // A missing barcode only means there is no volume tag; the cartridge itself is still reported
    // as present.
    if (code == TH_ERR_BARCODE_MISSING) {
        es->flags &= ~TH_EL_VOLTAG;
        code = 0;
    }
    // With barcodes turned off the tag is removed here, so sense_element takes its path for
    // elements without a tag.
    if (!lib->read_barcodes) {
        es->flags &= ~TH_EL_VOLTAG;
        std::memset(es->voltag, 0, 36);
    }
    *sense_err = code;
    return 1;
}

// Brings one element's entry in line with what the changer reports: empty, failed, or holding a
// cartridge with or without a tag. With reread the device looks again first. may_reread_all lets a
// caller that senses many elements pay for one full rescan at most.
int sense_element(int type, uint32_t number, bool reread, bool unassign, bool *may_reread_all,
                  int *err)
{
    *err = 0;
    lm_handle *lib = library();
    if (lib == nullptr) return fail(err, LM_ERR_NO_LIBRARY);
    if (reread && !th__sense_device(lib->dev, type, int(number), type, int(number), err)) return 0;
    th_element_status es{};
    int code = 0;
    // The return value is not needed, as a failed request also leaves a nonzero code.
    int_sense_element(type, number, &es, &code);
    bool status_q = (es.flags & 0x40) != 0;
    if (code == TH_ERR_CARTRIDGE_QUESTIONABLE || (code == 0 && (es.flags & TH_EL_QUESTIONABLE))) {
        code = 0;
        int e = 0;
        bool again = false;
        // With ops[5] only this element is looked at again. Otherwise the whole library has to be
        // rescanned, and the permission is used up before the attempt, even if it fails.
        if (lib->ops[5]) {
            again = th__sense_device(lib->dev, type, int(number), type, int(number), &e) != 0;
        } else if (*may_reread_all) {
            *may_reread_all = false;
            again = th__sense_device(lib->dev, 0, 0, 0, 0, &e) != 0;
        }
        if (again) {
            int_sense_element(type, number, &es, &code);
            status_q = (es.flags & 0x40) != 0;
        }
    }
    // For a slot, doubt that survives the second look becomes an error; for other element types it
    // is passed over.
    if (type == LM_SE && code == 0 && status_q) code = TH_ERR_CARTRIDGE_QUESTIONABLE;
    if (code != 0) {
        // Later operations must not rely on what was known before.
        set_element_state(type, number, LM_ES_VALID | LM_ES_VACANT, 0, nullptr, nullptr, 0, 0, 0, 0,
                          code);
        if (lib->debug) lm_show_state("snele", type, number, code);
        return fail(err, code);
    } else if (!(es.flags & TH_EL_FULL)) {
        set_element_state(type, number, LM_ES_VALID | LM_ES_VACANT, 0, nullptr, nullptr, 0, 0, 0, 0,
                          0);
    } else {
        lm_element_state *e = get_element_state_p(type, number);
        if (e == nullptr) return fail(err, LM_ERR_BAD_ELEMENT);
        // An entry that was not valid is wiped before it is copied to old, so stale ids cannot be
        // taken for earlier knowledge.
        if (!(e->flags & LM_ES_VALID)) *e = lm_element_state{};
        // Keeps the former barcode, volume id and oid, which the steps below overwrite before they
        // are compared.
        lm_element_state old = *e;
        e->flags = uint16_t((e->flags & 0xff & ~LM_ES_VACANT) | LM_ES_VALID);
        // The device itself names the slot a drive's cartridge came from, so lastse is right even
        // if the cartridge was not moved by move_element_state.
        if (type == LM_DTE && (es.flags & TH_EL_SOURCE_KNOWN) && es.source_type == LM_SE)
            e->lastse = uint32_t(es.source_number);
        e->scratch_pool = 0;
        lib->dirty = true;
        if (e->flags & LM_ES_CLEANING) {
            // A cleaning tape keeps what is known of it.
        } else if (!(es.flags & TH_EL_VOLTAG)) {
            e->flags &= uint16_t(~LM_ES_BCQ);
            // Without a tag, the old barcode stays only if the library does not read barcodes and
            // the cartridge has an oid; otherwise its absence is taken as real.
            if (lib->read_barcodes || e->u.oid == 0) e->barcode[0] = '\0';
        } else if (es.voltag[0] == '\0' || es.voltag[0] == ' ') {
            // A blank tag identifies nothing, so the whole entry is reset with an unreadable
            // status; only mediainfo is carried across the reset.
            uint32_t mi = e->mediainfo;
            *e = lm_element_state{};
            e->flags = uint16_t(LM_ES_VALID | ((TH_ERR_BARCODE_UNREADABLE_ALL_BLANKS & 0xff)
                                               << LM_ES_STATUS_SHIFT));
            e->mediainfo = mi;
        } else {
            char tag[33] = {};
            std::memcpy(tag, es.voltag, 32);
            // Tags come padded: "ABC123" followed by blanks ends with n = 6. Anything beyond
            // LM_ID_MAX is cut so that it fits the barcode field.
            size_t n = strnlen(tag, 32);
            while (n > 0 && (tag[n - 1] == ' ' || tag[n - 1] == '\0'))
                --n;
            if (n > LM_ID_MAX) n = LM_ID_MAX;
            tag[n] = '\0';
            bool same_barcode = std::strcmp(old.barcode, tag) == 0;
            std::memcpy(e->barcode, tag, n + 1);
            // move_element_state takes this flag as a reason to sense the cartridge again on its
            // next move.
            if (es.flags & TH_EL_TAG_QUESTIONABLE)
                e->flags |= LM_ES_BCQ;
            else
                e->flags &= uint16_t(~LM_ES_BCQ);
            e->volume_id[0] = '\0';
            e->u.oid = 0;
            // The old volume id is passed on only if nothing ties it to another cartridge. With
            // oid 7 and barcode "A1" on record, a new tag "A2" gives "", but with oid 0 the old id
            // is kept. unassign passes null instead.
            const char *vid = unassign                           ? nullptr
                              : (old.u.oid == 0 || same_barcode) ? old.volume_id
                                                                 : "";
            char keep_vid[LM_ID_MAX + 1];
            if (vid != nullptr) {
                copy_id(keep_vid, vid);
                vid = keep_vid;
            }
            // On failure the entry keeps the new barcode while its volume id and oid are already
            // cleared.
            if (!adjust_dbs(type, number, vid, tag, 0, 0, err)) return 0;
        }
    }
    if (lib->debug) lm_show_state("snele", type, number, code);
    return 1;
}

// Asks the device for its log after an operation failed with code. The listed conditions end it
// without a dump, as does a handle that is not open. Errors of the dump go into a local, so the
// caller's own error is not disturbed.
void dump_log(lm_handle *h, int code)
{
    switch (code) {
    case WST_ERR_NOT_OPEN:
    case WST_ERR_BUSY:
    case WST_ERR_WRITE_PROTECTED:
    case WST_ERR_OFFLINE:
    case WST_ERR_COMING_READY:
    case WST_ERR_GOING_OFFLINE:
    case WST_ERR_IMMEDIATE_IN_PROGRESS:
        return;
    default:
        break;
    }
    if (h == nullptr || !h->device_open) return;
    int len = 0, e = 0;
    // Drives and libraries are opened through different interfaces, so the device number must go
    // back to the one it came from.
    if (h->which == LM_WHICH_DRIVE)
        wst__dump_log(h->dev, WST_DUMP_DEFAULT, nullptr, 0, &len, &e);
    else
        th__dump_log(h->dev, WST_DUMP_DEFAULT, nullptr, 0, &len, &e);
}

} // namespace kd::lm
