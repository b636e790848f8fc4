/* The move engine: one physical move with the changer, the drive on either
 * side asked and waited for, the element states and drive handle kept in
 * step, and the administrator told about drives that need attention. */
#include "core/media/internal/library_manager_internal.h"

#include "core/devices/devices.h"
#include "core/media/device_manager.h"

#include <cstdio>
#include <cstring>

namespace kd::lm
{

namespace
{

// Carries one cartridge between two elements in a fixed order: checks that can refuse the move,
// unloading of a source drive, the changer's own move with its retries, then loading of a target
// drive. move_engine and changer_move call each other, because a cartridge that arrived despite a
// hardware error, or that the drive then fails to load in certain ways, is sent back by
// move_engine with source and target swapped. The drive handle has to be updated before such a
// reverse call, which reads it. Conditions that do not stop the move are returned as a failure at
// its end.
const char *drive_name(lm_handle *d, char *buf, size_t size)
{
    std::snprintf(buf, size, "%s", d->devname.c_str());
    return cvcf__phys_disp_dev(d->devhost.c_str(), buf, 1);
}

const char *library_name(char *buf, size_t size)
{
    lm_handle *lib = library();
    std::snprintf(buf, size, "%s", lib != nullptr ? lib->devname.c_str() : "");
    State *s = state();
    return cvcf__phys_disp_dev(s != nullptr ? s->host_name.c_str() : "", buf, 1);
}

// Which slot the drive's tape came from, kept by the drive handle.
void update_drive_handle(lm_handle *d, int st, uint32_t sn, int dt, bool cleaning)
{
    // The target is tested first, so a move from drive to drive ends as loaded. A cleaning
    // cartridge sets loaded but leaves current_se as it was.
    if (dt == LM_DTE) {
        d->loaded = true;
        if (st == LM_SE && !cleaning) d->current_se = sn;
    } else if (st == LM_DTE) {
        d->loaded = false;
        if (dt == LM_SE && !cleaning) d->current_se = LM_SE_UNKNOWN;
    } else {
        return;
    }
    d->loaded_known = true;
    d->dirty = true;
}

bool usage_due(const lm_handle *d)
{
    // An interval of 0 turns the check off. With an interval of 50, the drive is due once
    // time_used reaches 50.
    return d->clean_interval != 0 && d->time_used >= d->clean_interval;
}

int sense_flags(int type, uint32_t number)
{
    lm_handle *lib = library();
    th_element_status es{};
    int code = 0, e = 0;
    // A failed read gives 0, which callers see as neither full nor accessible.
    if (!th__sense_element(lib->dev, type, int(number), &es, &code, &e)) return 0;
    return es.flags;
}

// The changer's move, retried while the Part's transient answers last.
int changer_move(lm_session *session, lm_handle *d, int st, uint32_t sn, int dt, uint32_t dn,
                 int flags, int *err)
{
    lm_handle *lib = library();
    bool drive_involved = st == LM_DTE || dt == LM_DTE;
    int hw_errors = 0;
    // 180 seconds of tries 3 seconds apart, counted so that shortened
    // waits keep the same number of tries.
    constexpr int kTries = 180 / 3;
    // 180 / 3 gives 60 tries with at most 59 waits between them. Transient answers and hardware
    // errors draw on the same count.
    for (int tries = 1;; ++tries) {
        *err = 0;
        if (th__move(lib->dev, 1, st, int(sn), dt, int(dn), err)) return 1;
        int c = *err;
        // A closed door is waited out only when no drive takes part, and missing media only when
        // the source is a drive. In other moves these answers end the attempt at once.
        bool transient = (c == TH_ERR_DRIVE_DOOR_IS_CLOSED && !drive_involved) ||
                         (c == TH_ERR_MEDIA_NOT_PRESENT && st == LM_DTE);
        if (transient) {
            if (tries >= kTries) return 0;
            nap(3);
            continue;
        }
        if (c != TH_ERR_INTERNAL_LIBRARY_HARDWARE_ERROR && c != TH_ERR_TAPE_DRIVE_HARDWARE_ERROR)
            return 0;
        // The cartridge may have travelled in spite of the error, so both ends are read before
        // deciding what to record or undo.
        bool left = !(sense_flags(st, sn) & TH_EL_FULL);
        bool arrived = (sense_flags(dt, dn) & TH_EL_FULL) != 0;
        if (left && arrived) {
            // Recorded before the reverse move below, because move_engine answers "source is
            // empty" for a drive whose handle says it is known to be empty.
            if (d != nullptr) update_drive_handle(d, st, sn, dt, flags & kMoveCleaning);
            int e = 0;
            move_element_state(st, sn, dt, dn, &e);
        }
        // Two hardware errors are retried and the third ends the move. A cartridge that arrived on
        // that third try stays at the target, where it has just been recorded.
        if (++hw_errors > 2) {
            if (d != nullptr) notice_hardware(d, c);
            return fail(err, c);
        }
        if (left && arrived) {
            int e = 0;
            // The next try starts from the source again, so the cartridge must be back there
            // first. If the return fails, the caller gets the changer's first error c, not the one
            // from the return.
            if (!move_engine(session, dt, dn, st, sn, flags, &e)) return fail(err, c);
        }
        if (tries >= kTries) return fail(err, c);
        nap(3);
    }
}

} // namespace

void notice_cleaning(lm_handle *d)
{
    d->cleaning_required = true;
    d->dirty = true;
    char dn[256], ln[256];
    bawl(6, "Drive %s, dte %u in %s requires cleaning.\n", drive_name(d, dn, sizeof dn), d->dte,
         library_name(ln, sizeof ln));
}

void notice_unstuck(lm_handle *d, uint32_t slot)
{
    // The barcode and volume id are read from the slot's element state, so the move into the slot
    // must be recorded before this is called. Without a state both print as empty text.
    const lm_element_state *e = get_element_state_p(LM_SE, slot);
    char dn[256];
    bawl(6, "Drive %s had a stuck tape with barcode \"%s\" and volume id: \"%s\". It was "
            "recovered into se%u.\n",
         drive_name(d, dn, sizeof dn), e != nullptr ? e->barcode : "",
         e != nullptr ? e->volume_id : "", slot);
}

void notice_stuck(lm_handle *d)
{
    char dn[256];
    bawl(7, "Drive %s may have a stuck tape and has been taken out of service.\n",
         drive_name(d, dn, sizeof dn));
}

void notice_hardware(lm_handle *d, int code)
{
    char dn[256], ln[256];
    wt(7, "Drive %s, dte %u in %s is experiencing hardware errors:\n   %s\n",
       drive_name(d, dn, sizeof dn), d->dte, library_name(ln, sizeof ln), err_text(code));
}

int move_engine(lm_session *session, int st, uint32_t sn, int dt, uint32_t dn, int flags, int *err)
{
    *err = 0;
    lm_handle *lib = library();
    State *s = state();
    if (lib != nullptr && lib->debug)
        wt(1, "move: handle=%p, src %s/%x, dst %s/%x\n", static_cast<void *>(session),
           lm__eltype_to_text(st), sn, lm__eltype_to_text(dt), dn);
    if (lib == nullptr) return fail(err, LM_ERR_NO_LIBRARY);
    // Tested before the drive is looked up, so a move onto the same element succeeds without a
    // session drive.
    if (same_element(st, sn, dt, dn)) return 1;
    bool cleaning = flags & kMoveCleaning;
    // When set, a drive that needs cleaning does not refuse the load. With auto_clean off,
    // notice_cleaning is still called.
    bool quiet_cleaning = (flags & kMoveAfterClean) || s->cleaning;
    lm_handle *d = nullptr;
    if (st == LM_DTE || dt == LM_DTE) {
        d = get_drive(session, err);
        if (d == nullptr) return 0;
    }
    // Holds an error that does not stop the move. It is returned at the very end, so a failure
    // from here can mean that the cartridge did reach its target.
    int noted = 0;
    if (dt == LM_DTE && !cleaning) {
        int e = 0;
        lm__preload(d->dev, &d->uuid, d->debug ? 0x10 : 0, &e);
        if (e == 0) {
            if (lib->auto_clean && (usage_due(d) || d->cleaning_required) && !quiet_cleaning)
                return fail(err, LM_ERR_TIME_TO_CLEAN);
        } else if (e == LM_ERR_NEEDS_CLEANING) {
            if (lib->auto_clean) {
                if (!quiet_cleaning) return fail(err, LM_ERR_NEEDS_CLEANING);
            } else {
                notice_cleaning(d);
            }
        } else if (e == LM_ERR_TAPE_IN_DRIVE) {
            // The request counts as already loaded only if the handle knows the drive is loaded
            // and the slot matches. With current_se 7, asking for slot 7 gives
            // LM_ERR_TAPE_ALREADY_LOADED and asking for slot 8 gives LM_ERR_TAPE_IN_DRIVE.
            bool same = st == LM_SE && (sn == d->current_se || sn == LM_SE_CURRENT);
            return fail(err, same && d->loaded_known && d->loaded ? LM_ERR_TAPE_ALREADY_LOADED
                                                                  : LM_ERR_TAPE_IN_DRIVE);
        } else {
            return fail(err, e);
        }
    }
    if (st == LM_SE && dt == LM_DTE) {
        if (!get_drive_se(d, sn, &sn, 1, err)) return 0;
    } else if (st == LM_DTE && dt == LM_SE) {
        if (lib->debug)
            wt(7, "(move1) loaded_val/loaded/curr_ea = %d/%d/%x for %s\n", d->loaded_known,
               d->loaded, d->current_se, d->devname.c_str());
        // An empty drive is reported ahead of a slot that could not be resolved, so the caller
        // sees the missing tape as the cause. A plain move with flags 0 and an unknown current_se
        // is answered the same way.
        bool known_empty = d->loaded_known && !d->loaded;
        int e = 0;
        bool resolved = get_drive_se(d, dn, &dn, 0, &e);
        if (known_empty || (!resolved && flags == 0 && d->current_se == LM_SE_UNKNOWN)) {
            if (lib->debug) wt(7, "(move1) returning src_empty for %s\n", d->devname.c_str());
            return fail(err, TH_ERR_SOURCE_IS_EMPTY);
        }
        if (!resolved) return fail(err, e);
    }
    // Looked up only now because sn or dn may have been replaced by get_drive_se above. A word of
    // 0 is free, and the session's own number does not block it.
    const uint32_t *rs = get_element_res_p(st, sn), *rd = get_element_res_p(dt, dn);
    if ((rs != nullptr && *rs != 0 && *rs != session->number) ||
        (rd != nullptr && *rd != 0 && *rd != session->number))
        return fail(err, LM_ERR_ELEMENT_RESERVED);
    char saved[LM_DISPLAY_LINES][LM_DISPLAY_MAX + 1] = {};
    // This saves and clears the stored panel text, so each return from here on has to call
    // restore_display_text first.
    show_move_on_display(st, sn, dt, dn, saved);

    if (st == LM_DTE) {
        int e = 0;
        if (lib->kind == 2) {
            if (!th__position(lib->dev, 1, dt, int(dn), &e) ||
                (lib->ndrives > 1 && !th__position(lib->dev, 1, LM_DTE, int(d->dte), &e))) {
                dump_log(lib, e);
                restore_display_text(saved);
                return fail(err, e);
            }
        }
        int uf = (lib->unload_required ? 0x8 : 0) | (cleaning ? 0x20 : 0) |
                 ((flags & kMoveTimeClean) ? 0x80 : 0) | (d->debug ? 0x10 : 0);
        lm__unload(d->dev, &d->uuid, uf, &e);
        // An unload without error still counts as needing cleaning once the drive's usage is due,
        // provided auto_clean is on.
        if (e == 0 && lib->auto_clean && usage_due(d)) e = LM_ERR_NEEDS_CLEANING;
        if (e == LM_ERR_NEEDS_CLEANING) {
            if (lib->zantu) {
                if (!lib->auto_clean) notice_cleaning(d);
                else if (!cleaning && !quiet_cleaning) noted = LM_ERR_NEEDS_CLEANING;
            }
        } else if (e == LM_ERR_CLEANING_TAPE_USED_UP || e == LM_ERR_BAD_CLEANING_TAPE ||
                   e == LM_ERR_CLEANING_FAILED) {
            // Held back instead of returned, so that the cartridge is still carried out of the
            // drive.
            noted = e;
        } else if (e == LM_ERR_CLEANING_TIMEOUT) {
            restore_display_text(saved);
            return fail(err, LM_ERR_NEEDS_CLEANING);
        } else if (e != 0) {
            restore_display_text(saved);
            return fail(err, e);
        }
        if (!lib->zantu)
            for (int i = 0; i < 10 && !(sense_flags(LM_DTE, d->dte) & TH_EL_ACCESSIBLE); ++i)
                nap(1);
    }
    if (st == LM_IEE || dt == LM_IEE) {
        // The port is drawn in, where the transport reaches it.
        int e = 0;
        th__ctl_port(lib->dev, 1, int(st == LM_IEE ? sn : dn), TH_PORT_CLOSE, &e);
    }

    // On failure the handle is corrected first, then the panel is restored, and only then is the
    // error returned.
    if (!changer_move(session, d, st, sn, dt, dn, flags, err)) {
        int c = *err;
        if (c != TH_ERR_SOURCE_IS_EMPTY && !(c == WST_ERR_CLEANING_CARTRIDGE && (lib->geo.flags2 & 0x08)))
            dump_log(lib, c);
        if (st == LM_DTE && (c == 0x20008123 || c == 0x2000820a || c == TH_ERR_SOURCE_IS_EMPTY ||
                             c == TH_ERR_MEDIA_NOT_PRESENT)) {
            d->loaded_known = true;
            d->loaded = false;
            d->dirty = true;
        } else if (dt == LM_DTE) {
            // This answer becomes success when the handle already shows the drive loaded from slot
            // sn. The element states are then left untouched.
            if (c == 0x20008124 && d->loaded_known && d->loaded && sn == d->current_se)
                c = 0;
            else {
                d->loaded_known = true;
                d->loaded = true;
                d->dirty = true;
            }
        }
        restore_display_text(saved);
        // Only a slot source gets this code. An empty drive keeps TH_ERR_SOURCE_IS_EMPTY, so
        // callers can tell the two apart.
        if (c == TH_ERR_SOURCE_IS_EMPTY && st == LM_SE) c = LM_ERR_EMPTY_SE_IN_SWAP;
        if (c != 0) return fail(err, c);
        *err = 0;
        return 1;
    }
    if (dt == LM_IEE && !lib->fake_iee && lib->kind != 25) {
        // An exported cartridge is put out for the operator.
        int e = 0;
        th__ctl_port(lib->dev, 1, int(dn), TH_PORT_OPEN, &e);
    }
    // Reads the slot up to five times, a second apart, and carries on even if it never shows full.
    if (st == LM_DTE && dt == LM_SE)
        for (int i = 0; i < 5 && !(sense_flags(LM_SE, dn) & TH_EL_FULL); ++i)
            nap(1);
    // Must come before the load below: if the load fails and the cartridge is sent back, the
    // reverse move would otherwise still find the drive marked empty.
    if (d != nullptr) update_drive_handle(d, st, sn, dt, cleaning);
    move_element_state(st, sn, dt, dn, err);
    *err = 0;

    if (dt == LM_DTE && cleaning && d->virtual_lib) {
        // A virtual drive takes a cartridge only with a load command; a
        // real one starts its cleaning cycle by itself.
        wst_status ls{};
        wst__exec(d->dev, WST_OP_LOAD, nullptr, 0, 0, &ls);
    }
    if (dt == LM_DTE && !cleaning) {
        int mediainfo = 0, e = 0;
        lm__load(d->dev, &d->uuid, d->debug ? 0x10 : 0, &mediainfo, d->virtual_lib ? 1 : 0, &e);
        // For these errors the cartridge goes back to its source. The caller gets the load error
        // whether or not the return worked.
        if (e == 0x2000813d || e == 0x20008158 || e == LM_ERR_DRIVE_NOT_ONLINE) {
            int back = 0;
            move_engine(session, dt, dn, st, sn, flags, &back);
            restore_display_text(saved);
            return fail(err, e);
        }
        // Other load errors leave the cartridge in the drive, and an error noted during the unload
        // takes precedence.
        if (e != 0) noted = noted != 0 ? noted : e;
        if (mediainfo != 0) {
            lm_element_state *de = get_element_state_p(LM_DTE, dn);
            if (de != nullptr) {
                // The volume database is updated only for a cartridge with an object id, while the
                // element state takes the value either way.
                if (de->u.oid != 0) qdv__update_voldb_field(int32_t(de->u.oid), QDV_VOLDB_MEDIAINFO,
                                                            uint32_t(mediainfo), &e);
                de->mediainfo = uint32_t(mediainfo);
            }
            lib->dirty = true;
        }
    }
    restore_display_text(saved);
    update_mh_display(st, sn, dt, dn);
    return noted == 0 ? 1 : fail(err, noted);
}

} // namespace kd::lm
