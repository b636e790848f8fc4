/* lm__move: every cartridge movement a client asks of the library manager,
 * with the drive emptied first when asked, stuck tapes freed or reported,
 * and a drive that asks for cleaning cleaned before the move is retried. */
#include "core/media/internal/library_manager_internal.h"

#include "core/devices/devices.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace kd::lm
{

namespace
{

// Carries out a cartridge move by turning two textual references into element types and numbers
// and handing them to move_engine. lm__move refuses bad requests and owns the cleaning retry,
// while move_once does a single attempt. An attempt resolves source and destination through
// cvt_name, settles symbolic slots such as "vacant", empties the drive for the forced operations
// and then moves. Emptying the drive calls lm__move again, so the session is closed before that
// and opened anew after it. Failures travel as codes, and some of them are answered with an
// inventory or a second move.
constexpr uint32_t kUnknownSe = 0x7fffffffu, kVacantSe = 0x7ffffffbu, kUnlabeledSe = 0x7ffffffau;
constexpr int kNormal = 2, kCurrent = 3, kVacant = 4, kUnlabeled = 5, kVolume = 6, kBarcode = 7,
              kCleaningRef = 9, kScratch = 11;
constexpr int kOpMove = 0, kOpForceLoad = 2, kOpUnload = 3, kOpIfReqd = 4, kOpClean = 5,
              kOpForceClean = 6, kOpTimeClean = 7, kOpUnloadAny = 8, kOpForgetVid = 10;

// Finds the element whose known state carries text as a volume id, a
// barcode or a scratch pool; slots outside the drive's use list only
// explain a miss.
int find_by_identity(lm_handle *d, int kind, const char *text, int *type, uint32_t *number,
                     int *err)
{
    uint32_t pool = 0;
    if (kind == kScratch) {
        char *end = nullptr;
        unsigned long v = std::strtoul(text, &end, 10);
        // The whole text must be a number: an empty text or "12a" is answered like a pool without
        // tapes.
        if (end == text || *end != '\0') return fail(err, LM_ERR_SCRATCH_POOL_EMPTY);
        pool = uint32_t(v);
    }
    int matches = 0, t = 0;
    uint32_t n = 0;
    bool outside = false;
    for (bool more = first_mh_element(&t, &n); more; more = next_mh_element(&t, &n)) {
        const lm_element_state *e = get_element_state_p(t, n);
        // Elements that were not sensed or hold no tape cannot match, whatever text their record
        // still carries.
        if (e == nullptr || !(e->flags & LM_ES_VALID) || (e->flags & LM_ES_VACANT)) continue;
        bool match = kind == kVolume    ? std::strcmp(e->volume_id, text) == 0
                     : kind == kBarcode ? std::strcmp(e->barcode, text) == 0
                                        : t == LM_SE && e->scratch_pool == pool;
        if (!match) continue;
        // The use list limits slots only; a tape found in another kind of element counts. Without
        // a drive there is no list to check.
        if (t == LM_SE && d != nullptr && !se_usable(d, n)) {
            outside = true;
            continue;
        }
        ++matches;
        *type = t;
        *number = n;
    }
    // Two tapes with the same volume id or barcode are refused rather than guessed between. Any
    // tape of a scratch pool will do, so there the last match found is the one returned.
    if (matches > 1 && kind != kScratch) return fail(err, LM_ERR_AMBIGUOUS_SOURCE);
    if (matches > 0) return 1;
    if (outside) return fail(err, LM_ERR_SE_NOT_IN_USE_LIST);
    return fail(err, kind == kVolume    ? LM_ERR_VOLUME_NOT_FOUND
                     : kind == kBarcode ? LM_ERR_BARCODE_NOT_FOUND
                                        : LM_ERR_SCRATCH_POOL_EMPTY);
}

const char *number_text(uint32_t n, char *buf, size_t size)
{
    if (n == kUnknownSe) return "unknown";
    if (n == LM_SE_CURRENT) return "current";
    if (n == kVacantSe) return "vacant";
    if (n == kUnlabeledSe) return "unlabeled";
    // Numbers with the top bit set are printed in hex. The longest result is ten digits, which
    // fits the caller's 16 bytes.
    std::snprintf(buf, size, int32_t(n) < 0 ? "%x" : "%u", n);
    return buf;
}

int cvt_name(lm_session *session, const char *which, int kind, const char *text, int *type,
             uint32_t *number, int *err)
{
    *err = 0;
    // Resolves one reference. The symbolic kinds give a placeholder number that move_once or the
    // layers below it replace later, because the choice depends on the drive, which may not be
    // known yet.
    lm_handle *lib = library();
    const char *t = text != nullptr ? text : "";
    int ok = 1;
    switch (kind) {
    case kNormal:
    case kCleaningRef: {
        // The text "0" stands for the session's own drive and needs no decoding.
        if (kind == kNormal && std::strcmp(t, "0") == 0) {
            lm_handle *d = get_drive(session, err);
            if (d == nullptr) return 0;
            *type = LM_DTE;
            *number = d->dte;
            break;
        }
        int n = -1;
        // An open changer decodes the text itself; with the device closed a simpler decoder that
        // does not use it takes over. Both paths end in n, with -1 for failure.
        if (lib->device_open) {
            n = th__decode_element(lib->dev, t, type, err);
            ok = n >= 0 && *err == 0;
        } else {
            ok = simple_decode_element(t, type, number);
            if (!ok) *err = TH_ERR_BAD_ELEMENT;
            n = ok ? int(*number) : -1;
        }
        if (!ok) return 0;
        *number = uint32_t(n);
        // Whichever drive the text named, the number becomes that of the session's drive.
        if (*type == LM_DTE) {
            lm_handle *d = get_drive(session, err);
            if (d == nullptr) return 0;
            *number = d->dte;
        }
        break;
    }
    case kCurrent:
        *type = LM_SE;
        *number = LM_SE_CURRENT;
        break;
    case kVacant:
        *type = LM_SE;
        *number = kVacantSe;
        break;
    case kUnlabeled:
        *type = LM_SE;
        *number = kUnlabeledSe;
        break;
    case kVolume:
    case kBarcode:
    case kScratch: {
        int e = 0;
        // Failing to find a drive is no error here: its code goes to a local variable, and the
        // search then runs without a use list.
        lm_handle *d = get_drive(session, &e);
        ok = find_by_identity(d, kind, t, type, number, err);
        break;
    }
    default:
        return fail(err, LM_ERR_SE_REQUIRED);
    }
    if (ok && lib->debug) {
        char buf[16];
        wt(1, "cvt_name %s: %s %s --> %s %s\n", which, ref_kind_name(kind), t,
           lm__eltype_to_text(*type), number_text(*number, buf, sizeof buf));
    }
    return ok;
}

// The first known vacant (or unlabelled) slot of the drive's use list.
bool first_slot(const lm_handle *d, bool unlabeled, bool skip_current, uint32_t *slot)
{
    const lm_handle *lib = library();
    State *s = state();
    for (uint32_t n = lib->lowest_se; n <= lib->highest_se; ++n) {
        if (!se_usable(d, n)) continue;
        const lm_element_state *e = get_element_state_p(LM_SE, n);
        // A slot whose state is not known is neither vacant nor unlabelled, so it is never
        // offered.
        if (e == nullptr || !(e->flags & LM_ES_VALID)) continue;
        bool want = unlabeled ? !(e->flags & LM_ES_VACANT) && (e->flags & LM_ES_UNLABELED)
                              : (e->flags & LM_ES_VACANT) != 0;
        if (!want) continue;
        // An empty slot may be the home of a tape now sitting in a drive. With skip_current such
        // slots are passed over, so that the tape can still go back.
        if (skip_current) {
            bool someone = false;
            for (size_t i = 1; i < s->handles.size(); ++i)
                if (s->handles[i] != nullptr && s->handles[i]->current_se == n) someone = true;
            if (someone) continue;
        }
        *slot = n;
        return true;
    }
    return false;
}

// A drive the library manager thinks empty answered "destination is
// full": its tape is put somewhere or the drive is reported.
int free_stuck_tape(lm_session *session, lm_handle *d, int *err)
{
    lm_handle *lib = library();
    uint32_t slot = 0;
    int e = 0;
    // The tape's real home is unknown, so a slot that no drive claims is chosen and the changer is
    // told to move directly, without going through lm__move.
    if (!first_slot(d, false, true, &slot) ||
        !th__move(lib->dev, 1, LM_DTE, int(d->dte), LM_SE, int(slot), &e)) {
        notice_stuck(d);
        return fail(err, LM_ERR_TAPE_STUCK);
    }
    // The direct move changed the library behind the records, so they are read again before the
    // slot is announced.
    if (!lm__take_inventory(session, 1, nullptr, &e)) {
        notice_stuck(d);
        return fail(err, LM_ERR_TAPE_STUCK);
    }
    notice_unstuck(d, slot);
    // Even a freed tape ends in an error code: the drive is empty now, but the move the client
    // asked for has not been done.
    return fail(err, LM_ERR_TAPE_UNSTUCK);
}

int move_once(lm_session *session, int op, int sk, const char *stext, int dk, const char *dtext,
              int flags, int *err)
{
    lm_handle *lib = library();
    State *s = state();
    bool forced = op == kOpForceLoad || op == kOpForceClean || op == kOpIfReqd;
    bool forget_vid = op == kOpForgetVid;
    // From here on the operation is a plain move and meets the same checks; the flag remembers the
    // one difference.
    if (forget_vid) op = kOpMove;
    if (!initialize(session, kInitLibrary, 0, err)) return 0;
    int st = 0, dt = 0;
    uint32_t sn = 0, dn = 0;
    int e = 0;
    // Leaves an attempt whose session is open: the session is closed, a failure of the close is
    // dropped, and the code that caused the exit is reported.
    auto end = [&](int code) {
        int t = 0;
        terminate(session, &t);
        return fail(err, code);
    };
    if (!cvt_name(session, "src", sk, stext, &st, &sn, &e)) return end(e);
    if (!cvt_name(session, "dst", dk, dtext, &dt, &dn, &e)) return end(e);
    if (lib->zantu && op == kOpMove && (st == LM_IEE || dt == LM_IEE))
        return end(LM_ERR_USE_IMPORT_EXPORT);
    lm_handle *d = nullptr;
    if (st == LM_DTE || dt == LM_DTE) {
        if (op == kOpMove) return end(LM_ERR_USE_LOAD_UNLOAD);
        d = get_drive(session, &e);
        // The drive is prepared only once a reference turns out to be a drive, so moves between
        // slots do not need one.
        if (d == nullptr || !initialize(session, kInitDrive, 0, &e)) return end(e);
    }
    if (st == LM_DTE && dt == LM_SE && dn == LM_SE_CURRENT) {
        if (lib->debug)
            wt(7, "(move2) loaded_val/loaded/curr_ea = %d/%d/%x for %s\n", d->loaded_known,
               d->loaded, d->current_se, d->devname.c_str());
        // A drive known to be empty and without a home slot is answered at once, before
        // get_drive_se is asked for a slot that does not exist.
        if (d->loaded_known && !d->loaded && d->current_se == kUnknownSe) {
            if (lib->debug) wt(1, "(move2) returning src_empty for %s\n", d->devname.c_str());
            return end(TH_ERR_SOURCE_IS_EMPTY);
        }
        if (!get_drive_se(d, dn, &dn, 0, &e)) return end(e);
    }
    if (st == LM_DTE && dt == LM_SE && dn == kVacantSe && !first_slot(d, false, false, &dn)) {
        if (lib->debug)
            wt(1, "calling lm__preload2 for %s, handle = 0x%x, flags = LM__CHKLOAD\n",
               d->devname.c_str(), unsigned(d->dev));
        // No slot is free, and the probe finds out which error to give. With flag 0x1 lm__preload
        // does not unload and always ends in a code: a tape in the drive means there is nowhere to
        // put it, an offline drive means there was nothing to move.
        lm__preload(d->dev, &d->uuid, 0x1, &e);
        if (lib->debug) wt(1, "from lm__preload2: 0x%x\n", unsigned(e));
        return end(e == LM_ERR_TAPE_IN_DRIVE ? LM_ERR_NO_VACANT_SE
                   : e == LM_ERR_TAPE_OFFLINE ? TH_ERR_SOURCE_IS_EMPTY
                                              : e);
    }
    if (st == LM_SE && sn == kUnlabeledSe) {
        // d is set here only when the destination is a drive, since the source is a slot; an
        // unlabelled tape can therefore be picked for a load but not for a move between slots.
        if (d == nullptr || !first_slot(d, true, false, &sn)) return end(LM_ERR_NO_UNLABELED);
    }
    const lm_element_state *src = st == LM_SE && sn != LM_SE_CURRENT
                                      ? get_element_state_p(st, sn)
                                      : nullptr;
    // Cleaning cartridges are kept out of ordinary loads; the cleaning operations carry
    // kMoveCleaning and pass.
    if (dt == LM_DTE && !(flags & kMoveCleaning) && src != nullptr &&
        (src->flags & LM_ES_CLEANING))
        return end(LM_ERR_CLEANING_TAPE_SOURCE);

    if (forced && d != nullptr) {
        // The wanted tape may already be in the drive: with current_se 12, a request to load from
        // slot 12 finds its slot empty because the tape came from there.
        bool holds_source = d->loaded_known && d->loaded &&
                            (sn == LM_SE_CURRENT || (st == LM_SE && sn == d->current_se));
        if (holds_source || (st == LM_DTE && dt == LM_DTE)) {
            // Both values only look for a tape, but 0x40 also rewinds the one that is found.
            int pf = op == kOpIfReqd ? 0x1 : 0x41;
            if (lib->debug)
                wt(1, "calling lm__preload (if_req) for %s:%s, handle = 0x%x, flags = 0x%x\n",
                   d->devhost.c_str(), d->devname.c_str(), unsigned(d->dev), unsigned(pf));
            lm__preload(d->dev, &d->uuid, pf, &e);
            if (lib->debug) wt(1, "from lm__preload: 0x%x\n", unsigned(e));
            // The tape is in place, so the request succeeds without a move.
            if (e == LM_ERR_TAPE_IN_DRIVE) {
                terminate(session, &e);
                *err = 0;
                return 1;
            }
        }
        // The nested move opens the session for itself, so this one is closed first. kOpUnloadAny
        // is not a forced operation, so the nested call skips this block.
        terminate(session, &e);
        // The flag is shared state: it is raised for the nested unload of a cleaning request and
        // put back afterwards, whatever the unload answered.
        bool was = s->cleaning;
        if (flags & kMoveCleaning) s->cleaning = true;
        lm__move(session, kOpUnloadAny, kNormal, "0", kCurrent, "", &e);
        s->cleaning = was;
        // These answers do not stand in the way of the load and are dropped;
        // LM_ERR_UNLOADED_ELSEWHERE, for one, means the drive was emptied into another slot.
        if (e == 0x2000820a || e == TH_ERR_SOURCE_IS_EMPTY || e == TH_ERR_DESTINATION_IS_FULL ||
            e == TH_ERR_MEDIA_NOT_PRESENT || e == LM_ERR_NO_CURRENT_SE ||
            e == LM_ERR_UNLOADED_ELSEWHERE)
            e = 0;
        if (e == LM_ERR_NEEDS_CLEANING || e == LM_ERR_TIME_TO_CLEAN) {
            lm__clean(session, 1 | (e == LM_ERR_TIME_TO_CLEAN ? 4 : 0), 0, &e);
            flags |= kMoveAfterClean;
        }
        // No session is open at this point, so the exit goes through fail and not through end.
        if (e != 0) return fail(err, e);
        if (!initialize(session, kInitLibrary | kInitDrive, 0, &e)) return fail(err, e);
    }
    if (forget_vid) {
        lm_element_state *es = get_element_state_p(st, sn);
        // The volume id is wiped before the move, so it stays forgotten even when the move fails.
        if (es != nullptr) es->volume_id[0] = '\0';
    }
    // Noted before move_engine runs, because the question later is what was believed when the move
    // began.
    bool thought_vacant = d != nullptr && dt == LM_DTE && d->loaded_known && !d->loaded;
    bool into_drive_op = op == 1 || op == kOpForceLoad || op == kOpIfReqd;
    if (move_engine(session, st, sn, dt, dn, flags, &e)) {
        e = 0;
    } else if (e == TH_ERR_DESTINATION_IS_FULL && into_drive_op) {
        // A full drive that was believed empty holds a stuck tape. If it was not believed empty,
        // the plain "destination is full" stands.
        if (thought_vacant) free_stuck_tape(session, d, &e);
    } else if (e == TH_ERR_DESTINATION_IS_FULL) {
        terminate(session, &e);
        const lm_element_state *de = get_element_state_p(dt, dn);
        int inv = 0;
        // The record says vacant and the changer says full, so the record is wrong and everything
        // is read again. Trouble with that is logged and does not replace the error.
        if (de != nullptr && (de->flags & LM_ES_VALID) && (de->flags & LM_ES_VACANT) &&
            !lm__take_inventory(session, 1, nullptr, &inv))
            wt(7, "trouble refreshing inventory - %s\n", err_text(inv));
        e = TH_ERR_DESTINATION_IS_FULL;
        // An unload whose slot is taken is tried once more with any vacant slot. The test on dk
        // ends the recursion, as the nested call already asks for kVacant. Its success is still
        // reported as a code, so that the caller learns the tape is not where it was meant to go.
        if (op == kOpUnloadAny && dk != kVacant &&
            lm__move(session, kOpUnloadAny, kNormal, "0", kVacant, "", &e))
            e = LM_ERR_UNLOADED_ELSEWHERE;
    }
    if (e == LM_ERR_NO_SESSION_DRIVE && op == kOpMove) e = LM_ERR_USE_LOAD_UNLOAD;
    int t = 0;
    terminate(session, &t);
    if (e != 0) return fail(err, e);
    *err = 0;
    return 1;
}

} // namespace

} // namespace kd::lm

int lm__move(lm_session *session, int op, int skind, const char *stext, int dkind,
             const char *dtext, int *err)
{
    using namespace kd::lm;
    *err = 0;
    lm_handle *lib = library();
    if (lib == nullptr) return fail(err, LM_ERR_NO_LIBRARY);
    if (lib->debug)
        wt(1, "lm__move: handle=%p, op=%d, src %s/%s, dst %s/%s\n", static_cast<void *>(session),
           op, ref_kind_name(skind), stext != nullptr ? stext : "", ref_kind_name(dkind),
           dtext != nullptr ? dtext : "");
    if (op < 0 || op > kOpForgetVid) return fail(err, LM_ERR_UNKNOWN_PATHNAME);
    // A volume id is found only where a tape already lies, so it cannot name a free place to
    // unload to.
    if ((op == kOpUnload || op == kOpUnloadAny) && dkind == kVolume)
        return fail(err, LM_ERR_SE_REQUIRED);
    int flags = 0;
    if (op == kOpClean || op == kOpForceClean || op == kOpTimeClean) {
        if (lib->zantu) return fail(err, LM_ERR_BAD_COMMAND);
        flags |= kMoveCleaning | (op == kOpTimeClean ? kMoveTimeClean : 0);
    }
    for (bool repeated = false;; repeated = true) {
        if (move_once(session, op, skind, stext, dkind, dtext, flags, err)) return 1;
        int e = *err;
        // One cleaning per call: a drive that asks again after the retry gets its code passed to
        // the client.
        if (repeated || (e != LM_ERR_NEEDS_CLEANING && e != LM_ERR_TIME_TO_CLEAN)) return 0;
        // The drive asked for cleaning: clean it, and retry a move into the
        // drive once after it.
        if (!lm__clean(session, 1 | (e == LM_ERR_TIME_TO_CLEAN ? 4 : 0), 0, err)) return 0;
        bool into_drive = (dkind == kNormal || dkind == kCleaningRef) && dtext != nullptr &&
                          std::strcmp(dtext, "0") == 0;
        // Other destinations are not tried again; a successful cleaning ends the call as a
        // success.
        if (!into_drive) return 1;
        // The second attempt tells move_engine that a cleaning has just taken place.
        flags |= kMoveAfterClean;
    }
}
