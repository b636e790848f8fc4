/* Cleaning the session's drive: choosing a cleaning tape, loading it and
 * putting it back, counting its uses, and retiring a tape that the drive
 * or library declares spent. */
#include "core/media/internal/library_manager_internal.h"

#include "core/devices/devices.h"

#include <cstdarg>
#include <cstdio>

namespace kd::lm
{

namespace
{

constexpr int kNormal = 2, kCleaningRef = 9;
constexpr int kOpLoad = 1, kOpClean = 5, kOpForceClean = 6, kOpTimeClean = 7;
// Bits of the flags argument of lm__clean, which may be combined; the constants above are plain
// codes passed to other calls.
constexpr int kCleanAuto = 1, kCleanForce = 2, kCleanTime = 4;

// The subtraction is signed, so a tape counted past its maximum gives a negative number. Callers
// therefore test for <= 0.
int remaining(const lm_element_state *e)
{
    return int(e->u.clean.max_uses) - int(e->u.clean.uses);
}

bool is_cleaning_tape(const lm_element_state *e)
{
    return (e->flags & LM_ES_VALID) && !(e->flags & LM_ES_VACANT) && (e->flags & LM_ES_CLEANING);
}

// An automatic cleaning's report goes to the operators; a manual one to
// the output.
void clean_message(lm_handle *d, bool automatic, int level, const char *format, ...)
    __attribute__((format(printf, 4, 5)));
// Builds one report naming drive and library and sends it to operators or output. Level 7 is
// worded as a failure, any other level as a warning. The message text is cut at 127 characters and
// the whole report at 255.
void clean_message(lm_handle *d, bool automatic, int level, const char *format, ...)
{
    char text[128];
    va_list ap;
    va_start(ap, format);
    std::vsnprintf(text, sizeof text, format, ap);
    va_end(ap);
    State *s = state();
    lm_handle *lib = library();
    char dn[256], ln[256];
    // The device names are copied because the display call is given a writable buffer. An empty
    // devhost means the drive is on this host.
    std::snprintf(dn, sizeof dn, "%s", d->devname.c_str());
    std::snprintf(ln, sizeof ln, "%s", lib != nullptr ? lib->devname.c_str() : "");
    const char *dname =
        cvcf__phys_disp_dev(d->devhost.empty() ? s->host_name.c_str() : d->devhost.c_str(), dn, 1);
    const char *lname = cvcf__phys_disp_dev(s->host_name.c_str(), ln, 1);
    char report[256];
    // The article is completed by the argument: "A" with "n automatic" or with " manual".
    std::snprintf(report, sizeof report, "A%s cleaning of %s, dte %u in %s was requested %s:\n%s\n",
                  automatic ? "n automatic" : " manual", dname, d->dte, lname,
                  level == 7 ? "and failed" : "-- warning", text);
    if (automatic)
        bawl(level, "%s", report);
    else
        wt(level, "%s", report);
}

// Scans all storage elements for a cleaning tape with uses left. With 3, 10 and 0 left, fullest
// picks the 3 and otherwise the 10 is taken; the 0 is skipped. On a tie the first one met stays.
// Slot 0 marks that nothing has been found yet.
int pick_cleaning_tape(bool fullest, uint32_t *slot, int *err)
{
    int t = 0, best = 0;
    uint32_t n = 0;
    *slot = 0;
    for (bool more = first_mh_element(&t, &n); more; more = next_mh_element(&t, &n)) {
        if (t != LM_SE) continue;
        const lm_element_state *e = get_element_state_p(t, n);
        if (e == nullptr) return fail(err, 0x2000820a);
        if (!is_cleaning_tape(e) || remaining(e) <= 0) continue;
        int left = remaining(e);
        if (*slot == 0 || (fullest ? left < best : left > best)) {
            *slot = n;
            best = left;
        }
    }
    return *slot != 0 ? 1 : fail(err, LM_ERR_NO_CLEANING_TAPE);
}

} // namespace

} // namespace kd::lm

// Runs a whole cleaning: choose or check the tape, load it, put it back, then update the use count
// and the drive. A slot of 0 lets the function choose. After hold_devices is set, every return
// must go through finish, which clears it and ends the session's use of the devices.
int lm__clean(lm_session *session, int flags, uint32_t slot, int *err)
{
    using namespace kd::lm;
    *err = 0;
    State *s = state();
    session->hold_devices = 1;
    int first = 0;
    auto finish = [&](int code) {
        session->hold_devices = 0;
        int e = 0;
        terminate(session, &e);
        // An error found earlier takes precedence over one from terminate.
        if (code == 0) code = e;
        if (code != 0) return fail(err, code);
        return 1;
    };
    if (!initialize(session, kInitDrive | kInitLibrary, 0, &first)) return finish(first);
    lm_handle *d = get_drive(session, &first);
    if (d == nullptr) return finish(first);
    lm_handle *lib = library();
    bool automatic = flags & kCleanAuto;
    s->auto_cleaning = automatic;
    bool given = slot != 0;
    if (given) {
        const lm_element_state *e = get_element_state_p(LM_SE, slot);
        if (e == nullptr) return finish(0x2000820a);
        if (!(e->flags & LM_ES_VALID) || (e->flags & LM_ES_VACANT))
            return finish(LM_ERR_SOURCE_EMPTY);
        if (!(e->flags & LM_ES_CLEANING)) return finish(LM_ERR_NOT_CLEANING_TAPE);
        if (remaining(e) <= 0) return finish(LM_ERR_CLEANING_TAPE_USED_UP);
    } else {
        if (!pick_cleaning_tape(lib->clean_fullest, &slot, &first)) {
            if (first == LM_ERR_NO_CLEANING_TAPE)
                clean_message(d, automatic, 7, "a usable cleaning tape was not found.");
            return finish(first);
        }
    }
    // Noted before the moves, which change the drive's state; a forced cleaning uses it to bring
    // the original tape back.
    uint32_t own = d->loaded_known && d->loaded ? d->current_se : 0;
    char name[64];
    get_pref_element_name(LM_SE, slot, name, sizeof name);
    wt(3, "%s clean of dte %u%s se %u\n", automatic ? "automatic" : "manual", d->dte,
       given ? " using" : ", picked", slot);
    // Force takes precedence over time when both bits are set, so flags of 6 select kOpForceClean.
    int op = (flags & kCleanForce) ? kOpForceClean : (flags & kCleanTime) ? kOpTimeClean : kOpClean;
    int e = 0;
    bool was = s->cleaning;
    // Set only around the moves; each path restores the previous value before going on or
    // returning.
    s->cleaning = true;
    bool loaded = lm__move(session, op, kCleaningRef, name, kNormal, "0", &e);
    int result = 0;
    // Even when the load reports a used up tape, the cartridge has to go back to its slot, so both
    // outcomes share this move.
    if (loaded || e == LM_ERR_CLEANING_TAPE_USED_UP) {
        lm__move(session, kOpClean, kNormal, "0", kCleaningRef, name, &result);
    } else if (e == WST_ERR_CLEANING_CARTRIDGE && (lib->geo.flags2 & 0x08)) {
        // With this library flag the cartridge error counts as a finished cleaning, and no move
        // back is made.
        result = 0;
    } else if (e == 0x20008135) {
        lm__move(session, kOpClean, kNormal, "0", kCleaningRef, name, &result);
        if (result == 0) result = LM_ERR_CLEANING_TAPE_USED_UP;
    } else {
        s->cleaning = was;
        clean_message(d, automatic, 7, "load of cleaning tape failed - %s", err_text(e));
        return finish(e);
    }
    // A successful return to the slot must not hide that the tape was spent. If the return itself
    // failed, its error is kept instead.
    if (result == 0 && e == LM_ERR_CLEANING_TAPE_USED_UP) result = e;
    s->cleaning = was;
    lm_element_state *ce = get_element_state_p(LM_SE, slot);
    if (ce == nullptr) return finish(LM_ERR_BAD_ELEMENT);
    int full_code = 0;
    if (result == 0) {
        // With a maximum of 20, the use that takes the count from 19 to 20 triggers the warning.
        // The drive has been cleaned, yet the call then ends with LM_ERR_CLEANING_USED_UP to
        // report the full tape.
        ++ce->u.clean.uses;
        lib->dirty = true;
        if (ce->u.clean.uses >= ce->u.clean.max_uses) {
            ce->u.clean.uses = ce->u.clean.max_uses;
            clean_message(d, automatic, 6, "cleaning tape in storage element %s is now full",
                          name);
            full_code = LM_ERR_CLEANING_USED_UP;
        }
        // Resetting the usage is what stops lm__time_used from asking for cleaning again.
        d->time_used = 0;
        d->cleaning_required = false;
        d->dirty = true;
        int t = 0;
        terminate(session, &t);
    } else if (result == LM_ERR_CLEANING_TIMEOUT || result == LM_ERR_CLEANING_TAPE_USED_UP) {
        // Raising the count to the maximum leaves nothing remaining, so pick_cleaning_tape passes
        // over this tape from now on.
        ce->u.clean.uses = ce->u.clean.max_uses;
        lib->dirty = true;
        int t = 0;
        terminate(session, &t);
        char text[LM_ID_MAX + 1] = {};
        // Uses go in the low 16 bits and the maximum in the high 16: 20 and 20 give 0x00140014.
        // The 16-bit casts keep either value from spilling into the other half.
        int32_t counts = int32_t(uint32_t(uint16_t(ce->u.clean.uses)) |
                                 (uint32_t(uint16_t(ce->u.clean.max_uses)) << 16));
        int m = 0;
        if (!lm__manip_vid(session, LM_VID_APPLY_LABEL, kCleaningRef, text, kCleaningRef, name,
                           counts, 0, &m))
            clean_message(d, automatic, 7, "unable to expire cleaning tape %s  - %s", name,
                          err_text(m));
        else
            clean_message(d, automatic, 7,
                          "%s -- cleaning tape in storage element %s has been marked full.",
                          err_text(result), name);
    } else {
        // For any other error neither the tape's use count nor the drive's usage is changed.
        clean_message(d, automatic, 7, "cleaning failed - %s", err_text(result));
        int t = 0;
        terminate(session, &t);
    }
    // Only a forced cleaning reloads the tape that was in the drive before. A failed reload is
    // reported but does not alter the returned code.
    if ((flags & kCleanForce) && own != 0) {
        char own_name[64];
        get_pref_element_name(LM_SE, own, own_name, sizeof own_name);
        int r = 0;
        if (!lm__move(session, kOpLoad, kNormal, own_name, kNormal, "0", &r))
            clean_message(d, automatic, 7, "reload of original tape failed - %s", err_text(r));
    }
    if (result != 0) return finish(result);
    return finish(full_code);
}
