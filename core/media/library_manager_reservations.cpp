/* Drive reservations (the sessions attached to a drive and the service
 * daemon's reservation the first of them took) and element reservations
 * (one word per element naming the session that holds it). */
#include "core/media/internal/library_manager_internal.h"

#include "core/messaging/service_daemon_requests.h"

#include <cstring>

int lm__set_drive(lm_session *session, const uu_uuid *drive, uint32_t cookie, int *err)
{
    using namespace kd::lm;
    *err = 0;
    if (drive != nullptr && uu__compare(drive, &uu__nil) == 0) drive = nullptr;
    if (session->drive != nullptr && drive != nullptr &&
        uu__compare(&session->drive->uuid, drive) == 0)
        return 1;
    if (!lm__release_drive(session, err)) return 0;
    if (drive == nullptr) return 1;
    return lm__reserve_drive(session, drive, cookie, err);
}

int lm__reserve_drive(lm_session *session, const uu_uuid *drive, uint32_t cookie, int *err)
{
    using namespace kd::lm;
    *err = 0;
    lm_handle *d = nullptr;
    if (!lm__get_handle(drive, LM_WHICH_DRIVE, LM_ANY, &d, err)) return 0;
    // A drive this daemon holds already is joined only with the cookie of
    // its reservation (or the one its first session presented): any other
    // would hand a peer the drive of a job that holds it, which the service
    // daemon refuses the same peer when the daemon does not hold it yet.
    if (d->sessions > 0 && cookie != d->cookie && cookie != d->rsv_value) {
        wt(1, "    LMres: drive held with another cookie than 0x%x\n", cookie);
        return fail(err, LM_ERR_DRIVE_RESERVED);
    }
    if (d->sessions == 0) {
        uint32_t c = cookie;
        if (!qsd__reserve(QSD_RES_DEVICE, &d->uuid, &c, nullptr, err)) {
            d->sessions = 0;
            if (*err == QSD_ERR_IN_USE) *err = LM_ERR_DRIVE_RESERVED;
            wt(1, "    LMres: reserve failed with cookie 0x%x - %s\n", cookie, err_text(*err));
            return 0;
        }
        d->cookie = c;
        d->rsv_value = cookie;
    }
    ++d->sessions;
    session->drive = d;
    return 1;
}

int lm__release_drive(lm_session *session, int *err)
{
    using namespace kd::lm;
    *err = 0;
    lm_handle *d = session->drive;
    if (d == nullptr) return 1;
    session->drive = nullptr;
    if (--d->sessions > 0) return 1;
    d->sessions = 0;
    return qsd__release(QSD_RES_DEVICE, &d->uuid, err);
}

int lm__read_and_rsv(lm_session *session, int rtype, uint32_t rnum, lm_element_state *state,
                     int reltype, uint32_t relnum, int *err)
{
    using namespace kd::lm;
    *err = 0;
    lm_handle *lib = library();
    if (lib == nullptr) return fail(err, LM_ERR_NO_LIBRARY);
    uint32_t me = session->number;
    int rc = 1;
    if (rtype != LM_NO_TYPE) {
        uint32_t *word = get_element_res_p(rtype, rnum);
        const lm_element_state *e = get_element_state_p(rtype, rnum);
        if (word == nullptr || e == nullptr) {
            rc = fail(err, LM_ERR_BAD_ELEMENT);
        } else if (*word != 0 && *word != me) {
            rc = fail(err, LM_ERR_ELEMENT_RESERVED);
        } else {
            *word = me;
            if (state != nullptr) *state = *e;
        }
    }
    if (reltype == LM_NO_TYPE) {
        if (relnum == LM_ANY)
            for (auto &words : lib->res)
                for (uint32_t &w : words)
                    if (w == me) w = 0;
    } else {
        uint32_t *word = get_element_res_p(reltype, relnum);
        if (word == nullptr) {
            if (rc) rc = fail(err, LM_ERR_BAD_ELEMENT);
        } else if (*word == me) {
            *word = 0;
        }
    }
    return rc;
}
