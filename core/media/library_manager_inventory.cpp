/* Taking an inventory: the changer re-reads its elements (all, or a range
 * of slots and every other element) and each element is sensed. */
#include "core/media/internal/library_manager_internal.h"

// Refreshes the library's record of its elements in two passes. The changer is first told to
// re-read, run by run for a partial slot range or as a whole when forced; then the elements are
// sensed in turn, and what is learnt about a drive is copied to its handle. The session opened by
// initialize is closed by terminate even when a pass failed. With neither a range nor force, the
// first pass is skipped.
int lm__take_inventory(lm_session *session, int force, const char *range, int *err)
{
    using namespace kd::lm;
    *err = 0;
    lm_handle *lib = library();
    if (lib == nullptr) return fail(err, LM_ERR_NO_LIBRARY);
    CatalogHold hold;
    if (!initialize(session, kInitLibrary, 0, err)) return 0;
    std::vector<uint32_t> bitmap;
    bool ranged = false;
    int rc = 1;
    bool may_reread_all = true;
    // Element 1 is the top bit of word 0, so element 33 is the top bit of word 1. Numbers beyond
    // the bitmap count as outside the range.
    auto in_range = [&](uint32_t n) {
        size_t w = size_t(n - 1) / 32;
        return w < bitmap.size() && (bitmap[w] & (0x80000000u >> ((n - 1) % 32))) != 0;
    };
    uint32_t count = lib->counts[LM_SE];
    if (range != nullptr && *range != '\0' && lib->ops[5]) {
        if (count < 2) {
            rc = fail(err, LM_ERR_RANGE_NO_SE);
        } else if (get_uselist_int(range, &bitmap, err)) {
            uint32_t held = 0;
            for (uint32_t n = 1; n <= count; ++n)
                held += in_range(n) ? 1 : 0;
            if (held == 0)
                rc = fail(err, LM_ERR_RANGE_NO_SE);
            else
                ranged = held < count;
        } else {
            rc = 0;
        }
        if (rc && ranged) {
            may_reread_all = false;
            for (uint32_t n = 1; n <= count && rc;) {
                if (!in_range(n)) {
                    ++n;
                    continue;
                }
                // Neighbouring slots are joined into one request: with 2, 3, 4 and 7 in range, the
                // changer is asked for 2 to 4 and then for 7 to 7.
                uint32_t last = n;
                while (last + 1 <= count && in_range(last + 1))
                    ++last;
                if (!th__sense_device(lib->dev, LM_SE, int(n), LM_SE, int(last), err)) rc = 0;
                n = last + 1;
            }
            for (int t : {LM_MTE, LM_IEE, LM_DTE})
                if (rc && lib->counts[t] > 0 &&
                    !th__sense_device(lib->dev, t, 1, t, int(lib->counts[t]), err))
                    rc = 0;
        }
    } else if (force) {
        if (!th__sense_device(lib->dev, 0, 0, 0, 0, err)) rc = 0;
    }
    if (rc) {
        int first_err = 0;
        int type = 0;
        uint32_t n = 0;
        for (bool more = first_mh_element(&type, &n); more; more = next_mh_element(&type, &n)) {
            if (ranged && type == LM_SE && !in_range(n)) continue;
            int e = 0;
            if (sense_element(type, n, false, false, &may_reread_all, &e)) {
                lib->dirty = true;
            } else {
                dump_log(lib, e);
                // A failed element does not stop the pass; the first code is kept and reported at
                // the end.
                if (first_err == 0) first_err = e;
            }
            if (type != LM_DTE) continue;
            lm_handle *d = nullptr;
            // Drive elements count from 1 and drive indexes from 0, so element 1 is index 0.
            if (!get_drive_by_index(int(n) - 1, &d, &e)) {
                wt(7, "***(taki) no handle for %u - %s\n", n, err_text(e));
                continue;
            }
            const lm_element_state *st = get_element_state_p(type, n);
            if (st != nullptr && (st->flags & LM_ES_VALID)) {
                d->loaded = !(st->flags & LM_ES_VACANT);
                d->loaded_known = true;
                // A home slot is kept for a loaded drive alone, and a lastse of 0 means none is
                // known.
                d->current_se = d->loaded && st->lastse != 0 ? st->lastse : LM_SE_UNKNOWN;
                d->dirty = true;
            }
        }
        if (first_err != 0) rc = fail(err, first_err);
    }
    int e2 = 0;
    // A failed close turns success into failure but does not hide an earlier error.
    if (!terminate(session, &e2) && rc) rc = fail(err, e2);
    return rc;
}
