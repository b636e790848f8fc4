// The vaulting scan: the volumes of each location that are due to move,
// grouped by destination into media movement jobs sent to the scheduler.
#include "programs/utilities/kdmediamgr/kdmediamgr.h"

#include <ctime>
#include <string>
#include <vector>

#include "core/media/rotation_policy.h"
#include "core/tools/tools_reports.h"
#include "core/tools/tools_vaulting.h"
#include "core/messaging/connection_manager.h"
#include "core/messaging/message_output.h"
#include "core/objects/media_family_objects.h"
#include "platform/memory/memory.h"
#include "programs/utilities/kdmediamgr/internal/kdmediamgr_internal.h"

using namespace kd::mmgr;

namespace
{

// One entry of a movement list: the volume's name to its library (its tag,
// else its id) and its id, by which the scheduler finds it.
struct Entry {
    // The sort key of a list: entries for one destination stand next to each other, which the job
    // grouping in scan_location relies on.
    uu_uuid dest;
    int32_t oid;
    std::string name;
    // Kept beside name because the readable_vol requirement is made from the volume id, even when
    // name holds the tag.
    std::string vid;
};

// Adds an entry before the first whose destination sorts after dest; a
// volume already listed counts as added.
void add_entry(std::vector<Entry> &list, const uu_uuid &dest, int32_t oid, const std::string &name,
               const std::string &vid)
{
    // The first entry for a volume stays, with its destination, even if the later call brings
    // another one.
    for (const Entry &e : list)
        if (e.oid == oid && e.name == name) {
            cvprintf("Info: volume %s already in media movement list\n", name.c_str());
            return;
        }
    // Passing equal destinations too keeps volumes of one destination in the order they were
    // added. With destinations A, A, C, another A goes in at index 2, and so does a B.
    auto at = list.begin();
    while (at != list.end() && uu__compare(&at->dest, &dest) <= 0)
        ++at;
    list.insert(at, Entry{dest, oid, name, vid});
}

// Owns the jobs of the whole scan and frees them on every way out, whether or not they were
// submitted.
struct Jobs {
    std::vector<rj_job *> list;
    ~Jobs()
    {
        for (rj_job *&j : list)
            rj__free(&j);
    }
};

// Makes an empty movement job from one location to one destination; volumes come later through
// add_to_job. Returns null with err set on failure, and otherwise the caller owns the job.
rj_job *new_job(const mmgr_run *run, const uu_uuid &location, const uu_uuid &cap,
                const uu_uuid &dest, int *err)
{
    rj_job *job = nullptr;
    if (!rj__make_shell(RJ_TYPE_MEDIA_MOVEMENT, &job, err)) return nullptr;
    job->id = tx__malloc_and_copy("DVrj/job id", job_user(run->job_id).c_str());
    job->intro_time = static_cast<int32_t>(std::time(nullptr));
    job->sched_time = job->do_time = 0;
    // The flag is set or cleared explicitly, so the result depends on the auto_run policy and not
    // on what the shell came with.
    if (run->auto_run)
        job->flags |= RJ_FLAG_POTENT;
    else
        job->flags &= ~static_cast<uint32_t>(RJ_FLAG_POTENT);
    // Zeroed memory gives add_to_job empty volume and name lists to start from.
    auto *mm = static_cast<rj_mm_data *>(mm__calloc("DVrj/mm job data", 1, sizeof(rj_mm_data)));
    if (mm == nullptr) {
        // The shell is not yet in a Jobs list, so it has to be freed here.
        rj__free(&job);
        *err = RJ_ERR_NO_MEMORY;
        return nullptr;
    }
    mm->location = location;
    mm->dest_location = dest;
    mm->cap = cap;
    job->type_data = mm;
    return job;
}

// Adds one volume to job; at an active location also its readable_vol
// requirement.
bool add_to_job(rj_job *job, const Entry &e, bool active)
{
    auto *mm = static_cast<rj_mm_data *>(job->type_data);
    int err = 0;
    // The oid and the name go into two lists in step, one entry each per volume. A failure in a
    // later step leaves the earlier additions in the job.
    if (!qdb__add_to_oid_list(&mm->volumes, e.oid, 0, &err)) {
        cverror("can't add volume %s to oid list - %s\n", e.name.c_str(), er__get_error(err));
        return false;
    }
    if (!tx__add_to_text_list(&mm->vol_names, e.name.c_str(), 0, &err)) {
        cverror("can't add volume %s to volume name list - %s\n", e.name.c_str(),
                er__get_error(err));
        return false;
    }
    // The scheduler looks the requirement up by volume id; a tag there is
    // found nowhere and fails the job.
    if (active && !rj__add_rsrc(&job->resources, 1, RJ_RSRC_READABLE_VOL, 0, e.vid.c_str(),
                                nullptr, nullptr, &err)) {
        cverror("can't add volume %s to oid list - %s\n", e.name.c_str(), er__get_error(err));
        return false;
    }
    return true;
}

// The writable-volume threshold of an active location: its device's, else
// the policy's.
int32_t threshold(const mmgr_run *run, const qlo_location *loc)
{
    // Returning 0 when the device can't be read turns early moves off: the count compared with it
    // in scan_location can't fall below zero.
    int err = 0;
    Object device = fetch(QOB_TYPE_DEVICE, loc->device, &err);
    if (!device) {
        cverror("can't get the device object for location %s\n", name_of(&loc->header).c_str());
        return 0;
    }
    // Zero on the device means no value of its own, and the policy's applies.
    uint32_t min = as<qde_device>(device)->min_writable;
    return min != 0 ? static_cast<int32_t>(min) : run->min_writable;
}

// One location of the restriction list.
void scan_location(const mmgr_run *run, qdb_rhandle *db, const uu_uuid &cap_id,
                   const uu_uuid &loc_id, const std::vector<std::string> &families, Jobs *jobs)
{
    // Either id of the pair may be nil. Errors are printed and end this location alone; the jobs
    // made are appended to those of earlier locations.
    int err = 0;
    Object location;
    if (!is_nil(loc_id)) {
        location = fetch(QOB_TYPE_LOCATION, loc_id, &err);
        if (!location) {
            cverror("can't read location %s - %s\n", uuid_text(loc_id).c_str(), er__get_error(err));
            return;
        }
    }
    // The port is read even when the location is given, so an unreadable port skips the pair.
    if (!is_nil(cap_id)) {
        Object cap = fetch(QOB_TYPE_DEVICE, cap_id, &err);
        if (!cap) {
            cverror("can't read CAP %s - %s\n", uuid_text(cap_id).c_str(), er__get_error(err));
            return;
        }
        // With a port alone, the location is found by way of the port's library: port, library
        // device, then that device's location.
        if (!location) {
            const uu_uuid lib = as<qde_device>(cap)->library;
            Object library = fetch(QOB_TYPE_DEVICE, lib, &err);
            if (!library) {
                cverror("can't read device %s - %s\n", uuid_text(lib).c_str(), er__get_error(err));
                return;
            }
            const uu_uuid where = as<qde_device>(library)->location;
            location = fetch(QOB_TYPE_LOCATION, where, &err);
            if (!location) {
                cverror("can't read location %s - %s\n", uuid_text(where).c_str(),
                        er__get_error(err));
                return;
            }
        }
    }
    // Both ids were nil, so there is nothing to scan.
    if (!location) return;
    const auto *loc = as<qlo_location>(location);
    const uu_uuid here = loc->header.uuid;
    // A location with a device counts as active; the duplication check, the writable threshold and
    // the readable_vol requirement apply there alone.
    const bool active = !is_nil(loc->device);
    const std::string loc_name = name_of(&loc->header);
    cvprintf("Processing location %s\n", loc_name.c_str());

    std::vector<Entry> moves, fulls;
    int counted = 0, full_count = 0;
    unsigned char r[QDB_VOLUME_LEN];
    // The callback returns true on every path: an unreadable or unsuitable volume is passed over
    // by itself. Those that return before the active count below don't enter the threshold either.
    each_volume_at(
        db, here,
        [&](int32_t oid) {
            int e = 0;
            if (!read_volume(db, oid, r, &e)) {
                cverror("can't read oid %d volume record - %s\n", oid, er__get_error(e));
                return true;
            }
            const std::string vid = text_at(r, QDB_VOL_VOLUME_ID);
            const uint32_t f = flags(r);
            if (f & QDB__MISSING_VF) {
                cvdebugnt("Skipping the missing volume %s (oid %d) \n", vid.c_str(), oid);
                return true;
            }
            if (!families.empty()) {
                const std::string fam = text_at(r, QDB_VOL_MEDIA_FAMILY, 25);
                bool in = false;
                for (const std::string &n : families)
                    in = in || n == fam;
                if (!in) return true;
            }
            cvinfo("Checking volume %s\n", vid.c_str());
            // At an active location a volume still awaiting duplication stays where it is, even if
            // it is flagged for recall or release.
            if (active && !qtl__check_duplication_done(r)) {
                cvprintf("Volume %s needs duplication, not considering for move\n", vid.c_str());
                return true;
            }
            int kind = 0;
            const std::string name = volume_name(r, &kind);
            uu_uuid next{};
            int32_t due = 0;
            bool policy_due = false;
            // The first matching case decides the destination: recall, system recall, release, and
            // then the rotation policy. A volume with both a recall and a release flag is
            // therefore recalled.
            if (f & QDB__RECALLINIT_VF) {
                uu_uuid dest = uuid_at(r, kNextLocAt);
                // A recall without a next location goes back to the original one.
                if (is_nil(dest)) dest = uuid_at(r, kOrigLocAt);
                add_entry(moves, dest, oid, name, vid);
                cvprintf("Volume %s added to media movement list for recall\n", vid.c_str());
            } else if (f & QDB__SYSRECALLINIT_VF) {
                add_entry(moves, uuid_at(r, kOrigLocAt), oid, name, vid);
                cvprintf("Volume %s added to media movement list for sysrecall\n", vid.c_str());
            } else if (f & (QDB__RELEASE_VF | QDB__SYSRELEASE_VF)) {
                add_entry(moves, uuid_at(r, kExpdLocAt), oid, name, vid);
                cvprintf("Volume %s added to media movement list for release\n", vid.c_str());
            } else {
                int te = 0;
                policy_due = qtl__vol_time_to_move(r, &due, &next, &te) != 0;
                // A volume that is due but has no next location is not moved.
                if (policy_due && !is_nil(next)) {
                    add_entry(moves, next, oid, name, vid);
                    cvprintf("Volume %s added to volume movement list\n", vid.c_str());
                }
            }
            if (active) {
                // Counts volumes already put on the move list as well.
                ++counted;
                // Collects full volumes that could leave early, for use if the threshold check
                // after the walk calls for it.
                if (full(r) && !(f & QDB__VAULTDONE_VF) && !is_nil(uuid_at(r, kRotPolicyAt))) {
                    // The flag cases above don't ask the policy, and a volume not yet due may
                    // still have a next location. Asking here fills next; when policy_due is set
                    // it is already filled.
                    if (!policy_due) {
                        int te = 0;
                        qtl__vol_time_to_move(r, &due, &next, &te);
                    }
                    if (!is_nil(next)) {
                        add_entry(fulls, next, oid, name, vid);
                        cvprintf("Volume %s added to full volume list\n", vid.c_str());
                        ++full_count;
                    }
                }
            }
            return true;
        },
        &err);

    if (active && counted > 0) {
        const int32_t min = threshold(run, loc);
        // The difference is the volumes not listed as full, taken as the writable ones. With 10
        // counted, 7 full and a minimum of 5, 3 is below 5 and the full ones move early; with 5
        // full, 5 is not below 5 and they stay.
        if (!fulls.empty() && counted - full_count < min) {
            cvprintf("Minimum writable volume threshold reached, following will be moved early:\n");
            for (const Entry &e : fulls) {
                // A full volume already due is recognised by add_entry and keeps its first entry.
                add_entry(moves, e.dest, e.oid, e.name, e.vid);
                cvprintf("         %s\n", e.name.c_str());
            }
        }
    }

    rj_job *current = nullptr;
    for (size_t i = 0; i < moves.size(); ++i) {
        const Entry &e = moves[i];
        // A change of destination starts a new job, so destinations A, A, B give two jobs. This
        // works because the list is sorted by destination.
        if (i == 0 || !same(moves[i - 1].dest, e.dest)) {
            int je = 0;
            // On failure current becomes null, so the remaining volumes of this destination are
            // passed over, and the next destination tries again.
            current = new_job(run, here, cap_id, e.dest, &je);
            if (current == nullptr) {
                cverror("can't create media movement request - %s\n", er__get_error(je));
                continue;
            }
            // Jobs takes ownership before any volume is added. The list runs across locations, so
            // the number printed next is the one submit reports for the same job.
            jobs->list.push_back(current);
            cvprintf("Created media movement request %d\n", static_cast<int>(jobs->list.size()));
        }
        // The result is not used: a volume that can't be added is reported, and the job keeps the
        // others.
        if (current != nullptr) add_to_job(current, e, active);
    }
    cvprintf("Done processing location %s\n", loc_name.c_str());
}

void submit(Jobs *jobs)
{
    cvd_bhandle *h = nullptr;
    int err = 0;
    // Without a connection nothing is sent, and the jobs are freed with the caller's Jobs.
    if (!cvd__connect_buffered(&cvd__admin_cdesc, CVU_COMPONENT_KDSCHEDULED, nullptr, 0, &h,
                               &err)) {
        cverror("can't connect to scheduler on admin host - %s\n", er__get_error(err));
        return;
    }
    for (size_t i = 0; i < jobs->list.size(); ++i) {
        rj_job *job = jobs->list[i];
        int extra = 0;
        const int n = static_cast<int>(i + 1);
        // A job that can't be sent is reported and the next one is still tried.
        if (!rj__send_job(h, job, 0, &extra, &err)) {
            cverror("can't submit media movement request %d - %s\n", n, er__get_error(err));
            continue;
        }
        char xid[RJ_XJOBID_BUF];
        // Without an id in the job, one is built in xid, which has to outlive the uses of id
        // below.
        const char *id = job->id != nullptr ? job->id : rj__make_xjobid(job, xid);
        // The pick report follows a successful send; if it fails, the job stays submitted.
        if (!qtl__vol_create_report(job, nullptr, QTL_REPORT_PICK, &err))
            cverror("can't create pick report for job %s - %s\n", id, er__get_error(err));
        cvprintf("Media movement request %d submitted; job id is %s\n", n, id);
    }
    cvd__disconnect_buffered(h, &err);
}

} // namespace

// Returns 0 with err set when the policies, a media family or the database can't be read. Trouble
// with single locations, volumes or submissions is printed and still gives 1.
extern "C" int mmgr__vaulting_scan(mmgr_run *run, int *err)
{
    *err = 0;
    qob_object_list *policies = nullptr;
    if (!qob__enum(QOB_TYPE_ROTATION, nullptr, 0, &policies, err)) {
        cverror("can't enumerate rotation policies - %s\n", er__get_error(*err));
        return 0;
    }
    // Taken before the list is freed.
    const bool none = policies == nullptr || policies->count == 0;
    qob__free_object_list(policies);
    // Without policies the scan ends as a success before any volume is looked at, so flagged
    // recalls and releases wait too.
    if (none) {
        cvwarn("no rotation policies defined, no media movement can occur\n");
        return 1;
    }
    // Empty means no filter in scan_location.
    std::vector<std::string> families;
    const auto *sc = run->job != nullptr && run->job->job_type == RJ_TYPE_SCAN_CONTROL
                         ? static_cast<const rj_sc_data *>(run->job->type_data)
                         : nullptr;
    if (sc != nullptr && sc->families != nullptr)
        for (int i = 0; i < sc->families->count; ++i) {
            // An unreadable family ends the scan. Were it skipped and the list left empty, volumes
            // of every family would be taken.
            Object f = fetch(QOB_TYPE_FAMILY, sc->families->uuids[i], err);
            if (!f) {
                cverror("can't fetch media family %s - %s\n",
                        uuid_text(sc->families->uuids[i]).c_str(), er__get_error(*err));
                return 0;
            }
            families.push_back(name_of(f.get()));
        }
    qdb_rhandle *db = nullptr;
    if (!qdb__connect_db_host(&cvd__admin_cdesc, QDB_VOLUME, nullptr, &db, err)) {
        cverror("can't connect to database host - %s\n", er__get_error(*err));
        return 0;
    }
    Jobs jobs;
    const uu_list *r = run->restrict_;
    // Pairs of (port, location); an odd last entry has no partner.
    for (int i = 0; r != nullptr && i + 1 < r->count; i += 2)
        scan_location(run, db, r->uuids[i], r->uuids[i + 1], families, &jobs);
    // A separate error variable keeps the disconnect from touching the caller's err.
    int e = 0;
    qdb__disconnect_db_host(db, &e);
    // The jobs are sent after all locations are scanned and the database connection is closed.
    if (!jobs.list.empty()) submit(&jobs);
    return 1;
}
