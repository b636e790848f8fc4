/* Evaluating a job's requirements, matching devices, and releasing the
 * reservations held for a job. */
#include "core/jobs/job_manager.h"

#include <cstring>

#include "core/messaging/service_daemon_requests.h"
#include "core/objects/device_objects.h"
#include "platform/processes/program_manager.h"

namespace
{

// Judges whether a job's requirements are met, matches a requirement to a device and releases
// reservations. The verdict is 1 when a requirement fails, 2 when one is undecided and 3 when all
// are met, drawn from the availability already stored in the list. Of the two releases, one walks
// the job's own list, while the other asks for all reservations and picks those of the job's host.
const uint8_t kDeferOfType[] = {0, 4, 5, 6, 7, 8};

// The table is indexed by requirement type, so a new type needs an entry and a new upper bound.
uint8_t defer_of(int type)
{
    return type >= 0 && type <= RJ_RSRC_WRITABLE_VOL ? kDeferOfType[type] : 0;
}

} // namespace

int rj__rsrc_satisfied(rj_job *job)
{
    int result = 3;
    const rj_rsrc *failing = nullptr;
    bool group_sat = false, group_maybe = false;
    for (const rj_rsrc *r = job->resources; r != nullptr && failing == nullptr; r = r->next) {
        if (r->type == RJ_RSRC_NULL) continue;
        bool optional = (r->flags & RJ_RSRC_OPTIONAL) != 0;
        if (r->level != 2) {
            if (optional) continue;
            if (r->available == 1)
                failing = r;
            else if (r->available == 2)
                result = 2;
            continue;
        }
        // Neighbouring level 2 entries are alternatives, judged at the last of them:
        // availabilities 1, 2, 3 satisfy the group, 1, 2 leave it undecided and 1, 1 fail it.
        if (optional || r->available == 3)
            group_sat = true;
        else if (r->available == 2)
            group_maybe = true;
        const rj_rsrc *n = r->next;
        if (n == nullptr || n->level != 2) {
            if (!group_sat) {
                if (group_maybe)
                    result = 2;
                else
                    failing = r;
            }
            group_sat = group_maybe = false;
        }
    }
    if (failing == nullptr) return result;
    // A defer code other than 0 or 2 is kept.
    if (job->defer_code == 0 || job->defer_code == 2) job->defer_code = defer_of(failing->type);
    return 1;
}

// The device must match unless any will do, and the host must be among the device's attachments
// unless any will do.
int rj__rsrc_device_match(const rj_rsrc *r, const qde_device *device)
{
    if (r->any_device && r->any_host) return 1;
    if (!r->any_device && uu__compare(&device->header.uuid, &r->first) != 0) return 0;
    if (r->any_host) return 1;
    for (const qde_attachment *a = device->attachments; a != nullptr; a = a->next)
        if (uu__compare(&a->host, &r->second) == 0) return 1;
    return 0;
}

int rj__release_resv(rj_job *job, int *err)
{
    *err = 0;
    int component = 0;
    if (!pr__component(&component, err)) return 0;
    bool in_place = component == CVU_COMPONENT_KDSERVICED && cvu__is_admin_host();
    while (job->reservations != nullptr) {
        rj_resv *r = job->reservations;
        int e = 0;
        int ok = in_place ? qsd__local_release(r->kind, &r->id, (uint32_t)r->cookie,
                                               &qsd__pseudo_local_res, &e)
                          : qsd__release(r->kind, &r->id, &e);
        // The first error is kept and the loop goes on, so the list ends empty even when a release
        // fails.
        if (!ok && *err == 0) *err = e != 0 ? e : RJ_ERR_INTERNAL;
        job->reservations = r->next;
        // Cut off first, because rj__free_resv frees a whole list.
        r->next = nullptr;
        rj__free_resv(&r);
    }
    return *err == 0;
}

// Releases what the job's run host holds, not just this job's entries. One already gone is no
// error.
int rj__release_resv_by_host(rj_job *job, int *err)
{
    *err = 0;
    qsd_res *all = nullptr;
    if (!qsd__enum_reservations(&all, err)) return 0;
    for (const qsd_res *r = all; r != nullptr; r = r->next) {
        if (uu__compare(&r->host, &job->run_host) != 0) continue;
        int e = 0;
        if (!qsd__release_by_res(r->kind, &r->resource, &e) && e != QSD_ERR_NOT_RESERVED &&
            *err == 0)
            *err = e;
    }
    qsd__free_res(&all);
    rj__free_resv(&job->reservations);
    return *err == 0;
}
