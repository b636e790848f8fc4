// The duplication scan: the volumes of each active location that are due
// for duplication under their policy get one duplication job per copy of
// each rule, sent to the scheduler.
#include "programs/utilities/kdmediamgr/kdmediamgr.h"

#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include "core/tools/tools_duplication.h"
#include "core/messaging/connection_manager.h"
#include "core/messaging/message_output.h"
#include "core/objects/duplication_policy_objects.h"
#include "core/objects/media_family_objects.h"
#include "core/tools/tools.h"
#include "platform/memory/memory.h"
#include "programs/utilities/kdmediamgr/internal/kdmediamgr_internal.h"

using namespace kd::mmgr;

namespace
{

// Owns the jobs built for one volume until the function that made them returns. The destructor
// frees them on each way out, so the early error returns in create_jobs need no cleanup, and jobs
// that were sent are freed here as well.
struct Jobs {
    std::vector<rj_job *> list;
    ~Jobs()
    {
        for (rj_job *&j : list)
            rj__free(&j);
    }
};

// Lists what the job needs before it can run: the source volume by its id, a writable volume by
// media family name, the host and the devices. On false, resources added so far stay on the job;
// create_jobs then gives up the whole set.
bool add_resources(const mmgr_run *run, rj_job *job, const qdp_policy *policy,
                   const std::string &vid, const std::string &family, const uu_uuid &host, int *err)
{
    if (!rj__add_rsrc(&job->resources, 1, RJ_RSRC_READABLE_VOL, 0, vid.c_str(), nullptr, nullptr,
                      err) ||
        !rj__add_rsrc(&job->resources, 1, RJ_RSRC_WRITABLE_VOL, 0, family.c_str(), nullptr, nullptr,
                      err))
        return false;
    // A nil host adds no host resource, so the job is not tied to one machine by this entry.
    if (!is_nil(host) &&
        !rj__add_rsrc(&job->resources, 1, RJ_RSRC_HOST, 0, &host, nullptr, nullptr, err))
        return false;
    const uu_list *r = policy->restrictions;
    // A list of h0, d0, h1, d1 gives two device resources, (d0 on h0) and (d1 on h1): the host
    // comes first in the list but the device is passed first. An unpaired last uuid is ignored,
    // since with a count of 5 the loop ends after i = 2. A count of 1 falls through to the
    // unrestricted case below.
    if (r != nullptr && r->count >= 2) {
        // Pairs of (media server host, device).
        for (int i = 0; i + 1 < r->count; i += 2)
            if (!rj__add_rsrc(&job->resources, 2, RJ_RSRC_DEVICE, 0, &r->uuids[i + 1], &r->uuids[i],
                              nullptr, err))
                return false;
        return true;
    }
    // Without restrictions, two device entries are added that name no particular device, as a copy
    // reads one volume and writes another. Both are bound to the run host unless duplication over
    // the network is allowed, in which case the host is left nil too.
    const uu_uuid &device_host = run->over_network ? uu__nil : host;
    for (int i = 0; i < 2; ++i)
        if (!rj__add_rsrc(&job->resources, 1, RJ_RSRC_DEVICE, 0, &uu__nil, &device_host, nullptr,
                          err))
            return false;
    return true;
}

// The jobs of one volume (record r) at location under policy.
bool create_jobs(const mmgr_run *run, const unsigned char *r, const qlo_location *loc,
                 const qdp_policy *policy, int *err)
{
    // Every job is built before the scheduler is contacted, so a failure at any rule or copy
    // returns with nothing submitted.
    Jobs jobs;
    const std::string vid = text_at(r, QDB_VOL_VOLUME_ID);
    for (const qdp_rule *rule = policy->rules; rule != nullptr; rule = rule->next) {
        if (is_nil(rule->family)) {
            cverror("no media family specified for new duplicate");
            *err = QTL_ERR_NO_MEDIA_FAMILY;
            return false;
        }
        Object family = fetch(QOB_TYPE_FAMILY, rule->family, err);
        if (!family) {
            cverror("can't fetch media family %s - %s\n", uuid_text(rule->family).c_str(),
                    er__get_error(*err));
            return false;
        }
        const std::string fam = name_of(family.get());
        // One job per copy: rules asking for 2 and 1 duplicates give three jobs, numbered 1 to 3
        // across the rules. A rule with 0 duplicates gives none.
        for (uint32_t copy = 0; copy < rule->duplicates; ++copy) {
            rj_job *job = nullptr;
            if (!rj__make_shell(RJ_TYPE_DUPLICATION, &job, err)) {
                cverror("can't make duplication job entry - %s\n", er__get_error(*err));
                return false;
            }
            // Handed to the list before it is filled in, so that any return below frees it.
            jobs.list.push_back(job);
            // Only the user part goes in, "alice" for a scan running as "alice/12"; it is an empty
            // string when the scan has no job id.
            job->id = tx__malloc_and_copy("DVrj/job id", job_user(run->job_id).c_str());
            job->intro_time = static_cast<int32_t>(std::time(nullptr));
            job->priority = run->dup_priority;
            // Must come before add_resources, which takes the run host for the host and device
            // entries.
            if (!qtl__decide_duplication_run_host(loc, &job->run_host, err)) {
                cverror("could not decide host to run duplication job - %s", er__get_error(*err));
                return false;
            }
            auto *dp =
                static_cast<rj_dp_data *>(mm__calloc("DVrj/dp job data", 1, sizeof(rj_dp_data)));
            if (dp == nullptr) {
                cverror("can't allocate memory for duplication job data\n");
                *err = RJ_ERR_NO_MEMORY;
                return false;
            }
            job->type_data = dp;
            dp->volume_oid = word(r, QDB_VOL_OID);
            std::snprintf(dp->volume_vid, sizeof dp->volume_vid, "%s", vid.c_str());
            std::snprintf(dp->family, sizeof dp->family, "%s", fam.c_str());
            const uint64_t size = u64_at(r, QDB_VOL_VOL_SIZE);
            // The amount to copy is the used part of the volume: size 1000 with 300 remaining
            // gives 700. The min keeps the unsigned subtraction from wrapping, so 1200 remaining
            // gives 0. When the remaining figure is unknown the full size is used.
            dp->data_size =
                kb_unknown(r) ? size : size - std::min(size, u64_at(r, QDB_VOL_KB_REMAINING));
            if (policy->flags & QDP_FLAG_MIGRATE) dp->flags |= 2;
            if (!add_resources(run, job, policy, vid, fam, job->run_host, err)) {
                cverror("can't add resources - %s\n", er__get_error(*err));
                return false;
            }
            cvprintf("Created duplication job request %d\n", static_cast<int>(jobs.list.size()));
        }
    }
    // A policy that yields no jobs counts as success, and no connection is opened for it.
    if (jobs.list.empty()) return true;
    cvd_bhandle *h = nullptr;
    if (!cvd__connect_buffered(&cvd__admin_cdesc, CVU_COMPONENT_KDSCHEDULED, nullptr, 0, &h, err)) {
        cverror("can't connect to scheduler on admin host - %s\n", er__get_error(*err));
        return false;
    }
    for (size_t i = 0; i < jobs.list.size(); ++i) {
        // Errors of single submissions stay in a local, so one refused job is reported and the
        // rest are still sent.
        int extra = 0, e = 0;
        rj_job *job = jobs.list[i];
        if (!rj__send_job(h, job, 0, &extra, &e)) {
            cverror("can't submit duplication request %d - %s\n", static_cast<int>(i + 1),
                    er__get_error(e));
            continue;
        }
        char xid[RJ_XJOBID_BUF];
        cvprintf("Info: duplication request %d submitted; job id is %s\n", static_cast<int>(i + 1),
                 job->id != nullptr ? job->id : rj__make_xjobid(job, xid));
    }
    int e = 0;
    cvd__disconnect_buffered(h, &e);
    return true;
}

// The format must hold exactly one %s, which takes the volume id; nothing is printed without -d.
void debug_line(const mmgr_run *run, const char *format, const std::string &vid)
{
    if (run->debug) cvprintf(format, vid.c_str());
}

// Runs the checks on each volume whose current location is this one. The callback returns true on
// every path, so a volume that fails or is passed over never ends the walk. A failure of the walk
// itself is reported by each_volume_at, and the scan goes on with the next location.
void scan_location(const mmgr_run *run, qdb_rhandle *db, const qlo_location *loc)
{
    cvprintf("Processing location %s\n", name_of(&loc->header).c_str());
    unsigned char r[QDB_VOLUME_LEN];
    int err = 0;
    each_volume_at(
        db, loc->header.uuid,
        [&](int32_t oid) {
            int e = 0;
            if (!read_volume(db, oid, r, &e)) {
                cverror("can't read oid %d volume record - %s\n", oid, er__get_error(e));
                return true;
            }
            const std::string vid = text_at(r, QDB_VOL_VOLUME_ID);
            const uint32_t f = flags(r);
            cvinfo("Checking volume %s\n", vid.c_str());
            const int32_t orig = word(r, kOrigVolumeAt);
            if (orig == 0) {
                debug_line(run, "Volume %s is less than version 10\n", vid);
                return true;
            }
            // A record whose original is another volume is itself a copy and is not copied again,
            // unless it carries the migrate flag.
            if (orig != oid && !(f & QDB__MIGRATE_VF)) {
                debug_line(run, "Volume %s is duplicate\n", vid);
                return true;
            }
            // Set at the end of this callback once jobs were made; this test keeps a later scan
            // from making them again.
            if (f & QDB__DUPPRO_VF) {
                debug_line(run, "Volume %s already processed\n", vid);
                return true;
            }
            const uu_uuid pid = uuid_at(r, kDupPolicyAt);
            if (is_nil(pid)) {
                debug_line(run, "Volume %s has no duplication policy\n", vid);
                return true;
            }
            Object policy = fetch(QOB_TYPE_DUPLICATION, pid, &e);
            if (!policy) {
                cverror("can't read duplication policy %s - %s\n", uuid_text(pid).c_str(),
                        er__get_error(e));
                return true;
            }
            int32_t due = 0;
            // A zero return passes the volume over without a message.
            if (!qtl__vol_time_to_duplicate(r, as<qdp_policy>(policy), &due, &e)) return true;
            // On failure the processed flag is not written, so a later scan tries this volume
            // again.
            if (!create_jobs(run, r, loc, as<qdp_policy>(policy), &e)) {
                cverror("can't create duplication jobs for %s - %s\n", vid.c_str(),
                        er__get_error(e));
                return true;
            }
            qdb_item_value v{};
            // The item holds the whole flags word, so the new bit is added to the value read above
            // to keep the others. The update leaves the current location alone, which is the item
            // the walk searches by.
            v.words[0] = static_cast<int32_t>(f | QDB__DUPPRO_VF);
            if (!qdb__update_object(db, QDB_VOLUME, oid, QDB_ITEM_FLAGS, &v, 0, &e))
                cverror("can't update record for %s - %s\n", vid.c_str(), er__get_error(e));
            return true;
        },
        &err);
    cvprintf("Done processing location %s\n", name_of(&loc->header).c_str());
}

} // namespace

extern "C" int mmgr__duplication_scan(mmgr_run *run, int named, int *err)
{
    *err = 0;
    qob_object_list *policies = nullptr;
    if (!qob__enum(QOB_TYPE_DUPLICATION, nullptr, 0, &policies, err)) {
        cverror("can't enumerate duplication policies - %s\n", er__get_error(*err));
        return 0;
    }
    // Worked out before the list is freed, as it reads the count. A null list means the same as an
    // empty one.
    const bool none = policies == nullptr || policies->count == 0;
    qob__free_object_list(policies);
    if (none) {
        cvwarn("No duplication policies defined, no duplication can occur\n");
        // Having no policies is a normal outcome, so the scan succeeds without connecting to the
        // database.
        return 1;
    }
    // One connection serves all the locations and is closed after the last.
    qdb_rhandle *db = nullptr;
    if (!qdb__connect_db_host(&cvd__admin_cdesc, QDB_VOLUME, nullptr, &db, err)) {
        cverror("can't connect to database host - %s\n", er__get_error(*err));
        return 0;
    }
    const uu_list *r = run->restrict_;
    for (int i = 0; r != nullptr && i < r->count; ++i) {
        // Kept apart from *err: a location that cannot be read is reported and skipped, and the
        // scan still returns 1. Only the set-up steps above make it return 0.
        int e = 0;
        Object location = fetch(QOB_TYPE_LOCATION, r->uuids[i], &e);
        if (!location) {
            cverror("can't read location %s - %s\n", uuid_text(r->uuids[i]).c_str(),
                    er__get_error(e));
            continue;
        }
        // Borrowed from the owner above, so it is valid only within this pass of the loop.
        const auto *loc = as<qlo_location>(location);
        // A location without a device is a storage location and is not scanned. It is reported
        // only when the job named it; otherwise it is skipped silently.
        if (is_nil(loc->device)) {
            if (named)
                cvwarnnt("Error: storage location %s specified for duplication scan\n",
                         name_of(&loc->header).c_str());
            continue;
        }
        scan_location(run, db, loc);
    }
    int e = 0;
    qdb__disconnect_db_host(db, &e);
    return 1;
}
