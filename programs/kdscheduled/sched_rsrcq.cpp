// The resource queue run: which waiting jobs may run now. Every online
// tape drive is scored for every job of a priority group that needs one;
// the best pair is reserved with the administrative server's service
// daemon and its job made ready. A job's scores are worked out once per
// run: after a drive is chosen only that drive leaves the other jobs'
// lists, so a group of many jobs is not scored again for each drive.
#include <algorithm>
#include <cstring>
#include <map>
#include <unordered_set>
#include <string>
#include <vector>

#include "core/config/configuration.h"
#include "core/tools/tools_duplication.h"
#include "core/tools/tools_vaulting.h"
#include "core/messaging/service_daemon_requests.h"
#include "core/objects/device_objects.h"
#include "core/objects/host_objects.h"
#include "core/objects/object_store.h"
#include "core/devices/virtual_devices.h"
#include "core/tools/tools.h"
#include "core/util/utilities.h"
#include "platform/errors/errors.h"
#include "platform/ssl/ssl_layer.h"
#include "platform/streams/network_streams.h"
#include "platform/text/text.h"
#include "programs/kdscheduled/internal/sched_internal.h"
#include "programs/kdscheduled/internal/sched_rsrc.h"

namespace kd::sch
{
namespace
{

// Serves twice: as the time to the next run, and as the first wait after a failed volume lookup.
constexpr int kDispatchEveryS = 45;
// Volume lookups that meet an unreachable daemon, and the longest wait
// between two of them.
constexpr int kLookupTries = 6;
constexpr int kLookupWaitMaxS = 360;
constexpr const char *kDriveSelection =
    "type tape attr online attr cookie attr unres-x-kdtool-kdproxyd attr attach";
constexpr uint32_t kDeviceAutomount = 0x10; // device object flag: automount allowed

struct ListFree {
    void operator()(qob_object_list *l) const { qob__free_object_list(l); }
};

// A (job, drive) score.
struct Pair {
    // An index into run().drives. It stays good as long as nothing is removed from or reordered in
    // that list while the run's profiles exist; chosen drives are marked taken instead.
    int drive;
    // SCH_SCORE_ bits joined by OR and compared as one number, so a higher bit outweighs all lower
    // bits together.
    int score;
};

// The scores of a requirement profile: jobs whose requirements, as the
// drives see them, are alike share one list, worked out for the first of
// them.
struct Profile {
    // May be empty in a shared profile. It is kept even so, and tells later jobs with the same key
    // that no drive suits them.
    std::vector<Pair> pairs;
    std::vector<int> members; // indices into the group, in queue order
    size_t next = 0;          // the first member that may still be chosen
    bool duplication = false;
};

using Member = GroupMember;

// Values looked up once per run.
struct RunCache {
    std::map<std::string, std::pair<int, uu_uuid>> family_location; // err, location
};

// dev() is tested because a drive whose object could not be fetched stays in the list without one.
bool automount(const Candidate &c)
{
    return c.dev() != nullptr && (c.dev()->flags & kDeviceAutomount) != 0;
}

bool mounted(const Candidate &c)
{
    return c.have_mount && c.mount.rw_mode != QDV_MODE_UNKNOWN;
}

// False ends the run: the device list, or the library of a drive, could not be read. A drive whose
// own object fails is still listed, and usable_for passes over it.
bool build_candidates(Run &r)
{
    // -1 means not yet counted. The count belongs to the drive list and has to be reset whenever
    // that list is rebuilt.
    r.free_unheld = -1;
    r.drives.clear();
    r.libraries.clear();
    qob_object_list *raw = nullptr;
    int err = 0;
    if (!qob__enum(QOB_TYPE_DEVICE, kDriveSelection, 0, &raw, &err)) {
        dmn__log(0, SCH_ERROR, err, "(run_rsrc_queue) can't obtain device list");
        return false;
    }
    // Owns the list from here on, so the early return for an unreadable library frees it too. raw
    // stays in use as a plain view of it.
    std::unique_ptr<qob_object_list, ListFree> list(raw);
    for (int i = 0; raw != nullptr && i < raw->count; ++i) {
        Candidate c;
        c.uuid = raw->entries[i].uuid;
        c.name = raw->entries[i].name != nullptr ? raw->entries[i].name : uuid_text(c.uuid);
        c.cookie = static_cast<uint32_t>(raw->entries[i].code);
        // A reserved drive is kept as a candidate, because a job holding a shared reservation with
        // this cookie may still use it.
        if (c.cookie != 0)
            dmn__log(0, SCH_WARN, 0, "Note: device %s already reserved with cookie 0x%X",
                     c.name.c_str(), c.cookie);
        qob_object *o = nullptr;
        if (!qob__fetch_by_uuid(QOB_TYPE_DEVICE, &c.uuid, &o, &err)) {
            dmn__log(0, SCH_ERROR, err, "can't get device data for %s", c.name.c_str());
        } else {
            c.object.reset(o);
            if (qdv__read_mount_db(&c.uuid, &c.mount, &err))
                c.have_mount = true;
            else
                dmn__log(0, SCH_ERROR, err, "can't get mount data for %s", c.name.c_str());
            const uu_uuid lib = c.dev()->library;
            if (!nil(lib)) {
                auto at = std::find_if(r.libraries.begin(), r.libraries.end(),
                                       [&](const Library &l) { return same(l.uuid, lib); });
                if (at == r.libraries.end()) {
                    qob_object *lo = nullptr;
                    if (!qob__fetch_by_uuid(QOB_TYPE_DEVICE, &lib, &lo, &err)) {
                        dmn__log(0, SCH_ERROR, err, "can't get library for %s", c.name.c_str());
                        return false;
                    }
                    r.libraries.push_back(Library{lib, ObjectPtr(lo)});
                    // The push may have moved the vector's storage, so the iterator is taken anew.
                    // For the same reason the candidate keeps an index to its library rather than
                    // a pointer.
                    at = r.libraries.end() - 1;
                }
                c.library = static_cast<int>(at - r.libraries.begin());
            }
        }
        r.drives.push_back(std::move(c));
    }
    return true;
}

// The first writable volume requirement with a non-empty family name decides, and later ones are
// not looked at. On false, family is left untouched. The pointer refers to the requirement's own
// text.
bool writes_family(const rj_job *job, const char **family)
{
    for (const rj_rsrc *r = job->resources; r != nullptr; r = r->next)
        if (r->type == RJ_RSRC_WRITABLE_VOL && r->text1 != nullptr && r->text1[0] != '\0') {
            *family = r->text1;
            return true;
        }
    return false;
}

// The location where the volumes of family start (nil when none).
uu_uuid family_location(RunCache &cache, const char *family)
{
    auto at = cache.family_location.find(family);
    if (at == cache.family_location.end()) {
        // The result is stored whether or not the lookup succeeded, so a family is looked up once
        // per run however many jobs write to it.
        uu_uuid loc{};
        int err = 0;
        qtl__get_location(family, &loc, &err);
        at = cache.family_location.emplace(family, std::make_pair(err, loc)).first;
    }
    return at->second.second;
}

bool job_has_host(const rj_job *job, const uu_uuid &host)
{
    for (const rj_rsrc *r = job->resources; r != nullptr; r = r->next)
        if (r->type == RJ_RSRC_HOST && same(r->first, host)) return true;
    return false;
}

bool usable_for(const Candidate &c, const rj_job *job, int now)
{
    if (c.taken || c.object == nullptr) return false;
    // A reserved drive is open to a job that holds a shared reservation for this very drive with
    // this very cookie. An unreserved one goes straight on to the check for unusable drives.
    if (c.cookie != 0 && !sch__shares_reservation(&c.uuid, c.cookie, job)) return false;
    return !sch__is_unusable(job, &c.uuid, now);
}

const FoundVolume *found(const std::string &vid)
{
    for (const auto &f : run().found)
        if (f.vid == vid) return &f;
    // The pointer returned above leads into run().found, which sch__find_volume may enlarge; do
    // not hold it across a call to that function.
    return nullptr;
}

bool in_list(const std::vector<uu_uuid> &list, const uu_uuid &u)
{
    return std::any_of(list.begin(), list.end(), [&](const uu_uuid &x) { return same(x, u); });
}

void make_ready(rj_job *job)
{
    // The job must leave its present queue before it joins the run queue, as both use the same
    // link. This is also why sch__run_rsrc_queue cannot simply follow queue_next after a group's
    // work.
    rj__rmq(job);
    job->job_state = RJ_STATE_READY;
    job->state_ch_time = sch__now();
    rj__changed(job);
    rj__thinking_addq(&rj__runq, job);
}

// An absolute time, comparable with sch__now(), or 0 for no deadline. Jobs other than database
// backups and restores have none.
int tervane_deadline(const rj_job *job)
{
    if (job->type_data == nullptr) return 0;
    if (job->job_type == RJ_TYPE_DB_BACKUP)
        return static_cast<const rj_tb_data *>(job->type_data)->resource_wait_time;
    if (job->job_type == RJ_TYPE_DB_RESTORE)
        return static_cast<const rj_tr_data *>(job->type_data)->resource_wait_time;
    return 0;
}

bool has_device_requirement(const rj_job *job)
{
    for (const rj_rsrc *r = job->resources; r != nullptr; r = r->next)
        if (r->type == RJ_RSRC_DEVICE) return true;
    return false;
}

// Whether a volume lookup's error says only that the place that knows the
// volume could not be reached or did not answer as itself.
bool unreachable(int err)
{
    // The module number is the second lowest byte: 0x20018803 gives 0x88. Comparing modules
    // accepts every error of the same module as the named one, not just that error.
    const auto module = [](int e) { return (e >> 8) & 0xFF; };
    if ((err & 0xF0000000) == ER_SYSTEM_BASE) return true;
    if (err == NS_SOCK_RESET || err == NS_SOCK_REFUSED) return true;
    // System errors and the two socket errors have been accepted above. Of the rest, those outside
    // this class are final, and those inside it must still match a module or a code below.
    if ((err & 0xF0000000) != 0x20000000) return false;
    return module(err) == module(NS_ERR_TIMED_OUT) || module(err) == module(ZN_ERR_CERT_INVALID) ||
           err == CVD_ERR_NO_SUCH_PROCESS || err == CVD_ERR_NO_SERVICE_DAEMON;
}

// Steps 1 to 4 of a job: windows, availabilities, volume lookups. False
// when the job is left (or was made ready or finished).
bool examine(rj_job *job, RunCache &cache, int now)
{
    // A dataset job waits for the window as its backups do: the launch
    // would not start it, and a drive reserved for it would stay held
    // while the window is closed.
    const bool backup = job->job_type == RJ_TYPE_BACKUP || job->job_type == RJ_TYPE_DB_BACKUP ||
                        job->job_type == RJ_TYPE_DATASET;
    // The defer code records why a job was left waiting. A job flagged to ignore the window goes
    // on regardless.
    if (backup && !sch__backup_window_open() && !(job->flags & RJ_FLAG_IGNORE_BW)) {
        job->defer_code = SCH_DEFER_BACKUP_WINDOW;
        return false;
    }
    if (job->job_type == RJ_TYPE_DUPLICATION && !sch__dup_window_open() &&
        !(job->flags & RJ_FLAG_IGNORE_DW)) {
        job->defer_code = SCH_DEFER_DUP_WINDOW;
        return false;
    }
    // Cleared once the windows are passed, so that a reason from an earlier run does not linger;
    // the steps below set a new one if the job still has to wait.
    job->defer_code = 0;
    // An answer of 1 leaves the job waiting before any volume is looked up. It is asked again
    // after the loop, when the availabilities have been filled in.
    if (rj__rsrc_satisfied(job) == 1) return false;

    const char *family = nullptr;
    bool writes = writes_family(job, &family);
    uu_uuid location = writes ? family_location(cache, family) : uu_uuid{};
    // Run data is made only for a job that reads a volume.
    JobRun *jr = job->run_data != nullptr ? run_of(job) : nullptr;
    if (jr != nullptr) jr->reads.clear();
    bool first_chosen = false;
    sch_candidates drives{&run().drives};
    for (rj_rsrc *r = job->resources; r != nullptr; r = r->next) {
        if (r->type == RJ_RSRC_HOST && r->available == SCH_AVAIL_MAYBE) {
            // Every waiting job's requirement of that host learns it too.
            r->available = static_cast<uint8_t>(sch__host_avail(&r->first));
        } else if (r->type == RJ_RSRC_DEVICE && r->available == SCH_AVAIL_MAYBE) {
            int first = -1;
            // The location is passed until one requirement has been given a definite drive; later
            // device requirements of the job are checked without it. first stays -1 when the
            // answer names no drive.
            r->available = static_cast<uint8_t>(sch__device_avail(
                job, r, &drives, writes && !first_chosen && !nil(location) ? &location : nullptr,
                &first));
            if (first >= 0) first_chosen = true;
        } else if (r->type == RJ_RSRC_READABLE_VOL && r->available == SCH_AVAIL_MAYBE &&
                   r->text1 != nullptr) {
            uu_uuid drive{}, library{};
            int recall_s = 0, err = 0;
            // The wait after a failed lookup has not run out, so the job is left without asking
            // again.
            if (jr != nullptr && jr->lookup_failures > 0 && now < jr->lookup_after) {
                job->defer_code = SCH_DEFER_READ_VOLUME;
                return false;
            }
            if (sch__find_volume(r->text1, &drive, &library, &recall_s, &err)) {
                if (jr != nullptr) jr->lookup_failures = 0;
                // The volume is noted for the scoring and for the in-use check below. An optional
                // volume is not noted, and a later required one replaces an earlier one.
                if (!(r->flags & RJ_RSRC_OPTIONAL) && (jr = run_of(job)) != nullptr)
                    jr->reads = r->text1;
                continue;
            }
            // The robot daemon or a host's service daemon out of reach for
            // a while (restarting, its port in passing to a new process)
            // says nothing of the volume: the job waits and the lookup is
            // made again, later each time, before the job is given up.
            if (unreachable(err) && (jr = run_of(job)) != nullptr &&
                jr->lookup_failures < kLookupTries - 1) {
                // Doubles from 45 s up to the cap: 45, 90, 180, 360, and then 360 again where 45
                // << 4 would give 720. The shift uses the count before it is raised on the next
                // line.
                const int wait = std::min(kDispatchEveryS << jr->lookup_failures, kLookupWaitMaxS);
                ++jr->lookup_failures;
                jr->lookup_after = now + wait;
                dmn__log(0, SCH_INFO, err,
                         "lookup for volume %s, required for job %s, failed; next try in %d s",
                         r->text1, job->id != nullptr ? job->id : "", wait);
                job->defer_code = SCH_DEFER_READ_VOLUME;
                return false;
            }
            if (err == QTL_ERR_NEEDS_RECALL) {
                // The recall was already asked for in an earlier run, so it is not requested a
                // second time.
                if (job->job_state == RJ_STATE_PENDING_VOL_RECALL) continue;
                // A database restore that cannot get its volume in time fails now instead of at
                // its deadline: with 1800 s left and a recall of 3600 s, waiting would gain
                // nothing.
                int deadline = tervane_deadline(job);
                if (job->job_type == RJ_TYPE_DB_RESTORE && deadline != 0 &&
                    deadline < now + recall_s) {
                    rj__finish_job(job, RJ_STATE_FAILED, SCH_FA_WAIT_FOR_RESOURCE, err);
                    return false;
                }
                int e = 0;
                // If the request is refused the job's state stays as it was, so the next run that
                // finds a recall needed makes the request again.
                if (sch__volume_request(r->text1, SCH_VOLREQ_RECALL, &e)) {
                    job->job_state = RJ_STATE_PENDING_VOL_RECALL;
                    job->flags |= RJ_FLAG_MMRECALL;
                    job->defer_code = SCH_DEFER_READ_VOLUME;
                    rj__changed(job);
                }
                continue;
            }
            dmn__log(0, SCH_ERROR, err, "Error: lookup for volume %s, required for job %s, failed",
                     r->text1, job->id != nullptr ? job->id : "");
            rj__finish_job(job, RJ_STATE_FAILED, SCH_FA_WAIT_FOR_RESOURCE, err);
            return false;
        }
    }
    int sat = rj__rsrc_satisfied(job);
    // With everything available, a job that needs no drive becomes ready here and takes no part in
    // the scoring. One that needs a drive goes on to be scored, unless its volume is in use.
    if (sat == 3) {
        if (jr != nullptr && !jr->reads.empty() && sch__volume_in_use(jr->reads.c_str())) {
            job->defer_code = SCH_DEFER_VOLUME_IN_USE;
            return false;
        }
        if (!has_device_requirement(job)) {
            make_ready(job);
            return false;
        }
    }
    return sat != 1;
}

// Step 5: the job's scores over the drives it may use.
void score(rj_job *job, std::vector<Pair> &pairs, RunCache &cache, int now)
{
    const char *family = nullptr;
    bool writes = writes_family(job, &family);
    uu_uuid location = writes ? family_location(cache, family) : uu_uuid{};
    const JobRun *jr = run_of(static_cast<const rj_job *>(job));
    const FoundVolume *fv = jr != nullptr && !jr->reads.empty() ? found(jr->reads) : nullptr;
    auto &drives = run().drives;
    pairs.reserve(drives.size());
    for (int i = 0; i < static_cast<int>(drives.size()); ++i) {
        const Candidate &c = drives[static_cast<size_t>(i)];
        // A drive that cannot mount by itself is of use just when a volume is already in it.
        if (!usable_for(c, job, now) || !(automount(c) || mounted(c))) continue;
        int best = 0;
        for (const rj_rsrc *r = job->resources; r != nullptr; r = r->next) {
            if (r->type != RJ_RSRC_DEVICE || r->available != SCH_AVAIL_YES) continue;
            int e = 0;
            if (!nil(location) && !qtl__check_dev_compat(&location, c.dev(), &e)) continue;
            int sc_bits = 0;
            // A requirement that names a drive or a host must match this one, and the match earns
            // a bit that an open requirement does not get.
            if (!(r->any_device && r->any_host)) {
                if (!rj__rsrc_device_match(r, c.dev())) continue;
                sc_bits |= SCH_SCORE_DEV_RESTRICT;
            }
            if (fv != nullptr) {
                bool contains = fv->in_drive && same(fv->drive, c.uuid);
                bool same_lib = c.library >= 0 && !nil(fv->library) &&
                                same(c.dev()->library, fv->library);
                if (contains)
                    sc_bits |= SCH_SCORE_CONTAINS_VOL;
                else if (in_list(fv->drives, c.uuid))
                    sc_bits |= SCH_SCORE_LISTED_DRIVE;
                if (same_lib) sc_bits |= SCH_SCORE_SAME_LIBRARY;
                // The drive neither holds the volume nor sits in its library. A job that just
                // reads cannot use it; one that also writes may still take it for its writing.
                if (!contains && !same_lib) {
                    job->defer_code = SCH_DEFER_READ_VOLUME;
                    if (!writes) continue;
                }
            }
            if (c.library >= 0) sc_bits |= SCH_SCORE_IN_LIBRARY;
            if (automount(c)) sc_bits |= SCH_SCORE_AUTOMOUNT;
            // A mounted volume earns its bit when the family could be written to it; being mounted
            // is not enough.
            if (writes && mounted(c)) {
                qdv_write_request wr{family, 0, 0};
                int result = 0;
                if (qdv__check_write_possible(&c.mount, &wr, &result, &e))
                    sc_bits |= SCH_SCORE_MOUNTED_USABLE;
            }
            bool local = false;
            for (const qde_attachment *a = c.dev()->attachments; a != nullptr; a = a->next) {
                if (job_has_host(job, a->host)) local = true;
                sc_bits |= local ? SCH_SCORE_LOCAL_TO_DATA : SCH_SCORE_REMOTE_FROM_DATA;
            }
            // The best single requirement counts; they are not joined. Scores of 5 and 9 leave 9,
            // not 5 | 9 = 13.
            best = std::max(best, sc_bits);
        }
        // A score of 0 is not listed. run_group depends on this, as its search starts from a best
        // score of 0.
        if (best != 0) pairs.push_back(Pair{i, best});
    }
}

// Both drives need an object, since dev() is followed without a test. Drives taken from a score
// list have one, because usable_for turns away the others.
bool shares_host(const Candidate &a, const Candidate &b)
{
    for (const qde_attachment *x = a.dev()->attachments; x != nullptr; x = x->next)
        for (const qde_attachment *y = b.dev()->attachments; y != nullptr; y = y->next)
            if (same(x->host, y->host)) return true;
    return false;
}

bool in_virtual_library(const Candidate &c)
{
    // A drive outside any library is not virtual, and so earns SCH_SCORE_DUP_NOT_VTL in
    // second_drive.
    if (c.library < 0) return false;
    const qob_object *l = run().libraries[static_cast<size_t>(c.library)].object.get();
    return l != nullptr && (reinterpret_cast<const qde_device *>(l)->flags & RVD_FLAG_VIRTUAL);
}

// A duplication job's second drive: the best of its others once the two
// duplication bits are added; -1 when none.
int second_drive(const Profile &sc, int first)
{
    auto &drives = run().drives;
    int best = -1, best_score = 0;
    for (const Pair &p : sc.pairs) {
        const Candidate &c = drives[static_cast<size_t>(p.drive)];
        if (p.drive == first || c.taken) continue;
        int v = p.score;
        // The shared host bit depends on which drive was chosen first, so it is added to a copy
        // and the stored pairs stay as score() left them.
        if (shares_host(drives[static_cast<size_t>(first)], c)) v |= SCH_SCORE_DUP_SHARED_HOST;
        if (!in_virtual_library(c)) v |= SCH_SCORE_DUP_NOT_VTL;
        // A tie keeps the drive listed earlier. The test for best < 0 accepts the first one
        // whatever its score.
        if (best < 0 || v > best_score) {
            best = p.drive;
            best_score = v;
        }
    }
    return best;
}

void show_scores(const std::vector<Member> &group, const std::vector<Profile> &profiles,
                 const rj_job *chosen, int drive, int second)
{
    auto &drives = run().drives;
    dmn__log(0, SCH_CONSOLE, 0, "%s", "");
    for (const Member &m : group) {
        if (m.done && m.job != chosen) continue;
        const Profile &pr = profiles[static_cast<size_t>(m.profile)];
        // A job is shown while at least one of its drives is free, and then with all its pairs,
        // including those already taken. The caller must show the scores before it marks the new
        // choice as taken.
        bool any = std::any_of(pr.pairs.begin(), pr.pairs.end(), [&](const Pair &p) {
            return !drives[static_cast<size_t>(p.drive)].taken || m.job == chosen;
        });
        if (!any) continue;
        dmn__log(0, SCH_CONSOLE, 0, "%s%s:", m.job->id != nullptr ? m.job->id : "",
                 m.job == chosen ? " (best)" : "");
        for (const Pair &p : pr.pairs) {
            const Candidate &c = drives[static_cast<size_t>(p.drive)];
            char words[RJ_CODE_BUF * 2] = "";
            rj__score_to_text(p.score, words);
            bool best = m.job == chosen && (p.drive == drive || p.drive == second);
            dmn__log(0, SCH_CONSOLE, 0, "    %8X %-24s %-12s%s", static_cast<unsigned>(p.score),
                     (std::string("(") + words + ")").c_str(), c.name.c_str(),
                     best ? " (best)" : "");
        }
    }
}

// Reserves drive for job: with the cookie it shares, else anew. The
// cookie held, or 0 when refused.
uint32_t reserve(rj_job *job, Candidate &c)
{
    int err = 0;
    // Tries to join the reservation the job shares. If its cookie is no longer valid, the job's
    // shared reservations are dropped and a fresh one is tried below, starting from cookie 0.
    if (c.cookie != 0) {
        uint32_t cookie = c.cookie;
        if (qsd__reserve(QSD_RES_DEVICE, &c.uuid, &cookie, nullptr, &err)) {
            dmn__log(0, SCH_DEBUG1, 0, "Debug1: shared reservation established for %s",
                     job->id != nullptr ? job->id : "");
            return cookie;
        }
        dmn__log(0, SCH_DEBUG1, err, "Debug1: cookie 0x%X for %s no longer valid", c.cookie,
                 job->id != nullptr ? job->id : "");
        rj__free_resv(&job->shared_reservations);
    }
    uint32_t cookie = 0;
    if (qsd__reserve(QSD_RES_DEVICE, &c.uuid, &cookie, nullptr, &err)) {
        dmn__log(0, SCH_DEBUG2, 0, "Debug2: job %s reserved %s, cookie %08X",
                 job->id != nullptr ? job->id : "", c.name.c_str(), cookie);
        return cookie;
    }
    dmn__log(0, SCH_DEBUG1, err, "Info: someone snuck in and reserved %s", c.name.c_str());
    // The drive could not be reserved, although it looked free when the list was built. The job
    // stays queued with this as its reason.
    job->defer_code = SCH_DEFER_DEVICE;
    return 0;
}

void release_one(const uu_uuid &drive)
{
    int err = 0;
    qsd__release(QSD_RES_DEVICE, &drive, &err);
}

// Steps 7 and 8 for the chosen pair(s).
void take(rj_job *job, int first, int second)
{
    auto &drives = run().drives;
    Candidate &a = drives[static_cast<size_t>(first)];
    Candidate *b = second >= 0 ? &drives[static_cast<size_t>(second)] : nullptr;
    sch__choose_run_host(job, &a.uuid, b != nullptr ? &b->uuid : nullptr);
    uint32_t ca = reserve(job, a);
    // The second drive is tried just when the first is held, so a refusal leaves at most one
    // reservation to undo.
    uint32_t cb = b != nullptr && ca != 0 ? reserve(job, *b) : 0;
    if (ca == 0 || (b != nullptr && cb == 0)) {
        // Half a pair is of no use to a duplication, and keeping it would hold the drive from
        // other jobs. The job is not made ready, which is how run_group learns of the failure.
        if (ca != 0) release_one(a.uuid);
        return;
    }
    int err = 0;
    bool added = rj__add_resv(job, QSD_RES_DEVICE, &a.uuid, static_cast<int>(ca), &err) &&
                 (b == nullptr ||
                  rj__add_resv(job, QSD_RES_DEVICE, &b->uuid, static_cast<int>(cb), &err));
    if (!added) {
        dmn__log(0, SCH_ERROR, err, "Error: can not add resources - %s\n", "");
        // The service daemon already holds these reservations, so they are released there first,
        // and then whatever part was recorded in the job is dropped.
        release_one(a.uuid);
        if (b != nullptr) release_one(b->uuid);
        rj__free_resv(&job->reservations);
        return;
    }
    // Just a duplication gets a second drive, so type_data can be taken as rj_dp_data here. The
    // best pair's drive becomes the input and the second the output.
    if (b != nullptr && job->type_data != nullptr) {
        auto *dp = static_cast<rj_dp_data *>(job->type_data);
        dp->inp_dev = a.uuid;
        dp->out_dev = b->uuid;
    }
    make_ready(job);
}

// The key of the requirements a job's scores depend on; empty for a job
// whose scores are its own (a duplication, one with unusable drives, one
// holding shared reservations or reading a volume).
bool profile_key(const rj_job *job, std::string *key)
{
    // The key must cover whatever score() reads from the job. If scoring comes to use another
    // field, add it here, or unlike jobs will share one list. After a false return the key may be
    // partly filled and must not be used.
    key->clear();
    if (job->job_type == RJ_TYPE_DUPLICATION || job->run_data != nullptr ||
        job->shared_reservations != nullptr)
        return false;
    for (const rj_rsrc *r = job->resources; r != nullptr; r = r->next) {
        // Scores then depend on where that volume is, which the key does not describe.
        if (r->type == RJ_RSRC_READABLE_VOL) return false;
        if (r->type != RJ_RSRC_DEVICE && r->type != RJ_RSRC_HOST &&
            r->type != RJ_RSRC_WRITABLE_VOL)
            continue;
        const unsigned char head[] = {static_cast<unsigned char>(r->type), r->available,
                                      r->any_device, r->any_host};
        key->append(reinterpret_cast<const char *>(head), sizeof head);
        key->append(reinterpret_cast<const char *>(&r->first), sizeof r->first);
        key->append(reinterpret_cast<const char *>(&r->second), sizeof r->second);
        if (r->type == RJ_RSRC_WRITABLE_VOL && r->text1 != nullptr) key->append(r->text1);
        // Ends the variable-length family name, so that it cannot run into the next requirement's
        // bytes.
        key->push_back('\0');
    }
    return true;
}

// One priority group (its jobs in queue order).
void run_group(std::vector<rj_job *> &jobs_of_group, RunCache &cache, int now)
{
    std::vector<Member> &group = run().group;
    group.clear();
    std::vector<Profile> profiles;
    std::map<std::string, int> by_key;
    std::string key, last_key;
    int last_profile = -1;
    group.reserve(jobs_of_group.size());
    for (rj_job *job : jobs_of_group) {
        // Must come before profile_key: it fills in the availabilities that are part of the key,
        // and may create the run data that makes a job's scores its own.
        if (!examine(job, cache, now)) continue;
        int p = -1;
        bool shared = profile_key(job, &key);
        // Neighbours in the queue are often alike; comparing with the last key first saves the
        // search in the map.
        if (shared && last_profile >= 0 && key == last_key) {
            p = last_profile;
        } else if (shared) {
            auto at = by_key.find(key);
            if (at != by_key.end()) p = at->second;
        }
        if (p < 0) {
            Profile pr;
            score(job, pr.pairs, cache, now);
            pr.duplication = job->job_type == RJ_TYPE_DUPLICATION;
            // A job that does not share its scores and suits no drive is dropped. A shared empty
            // profile is stored, so that jobs like it are not scored again.
            if (pr.pairs.empty() && !shared) continue;
            p = static_cast<int>(profiles.size());
            profiles.push_back(std::move(pr));
            if (shared) by_key.emplace(key, p);
        }
        if (shared) {
            // The map holds its own copy by now. The swap leaves the old text in key, which
            // profile_key clears for the next job.
            last_key.swap(key);
            last_profile = p;
        }
        if (profiles[static_cast<size_t>(p)].pairs.empty()) continue;
        // The job's index is the group's size before it is added, so this line has to stay ahead
        // of the push_back.
        profiles[static_cast<size_t>(p)].members.push_back(static_cast<int>(group.size()));
        group.push_back(Member{job, p});
    }
    auto &drives = run().drives;
    for (;;) {
        // The best pair of each profile is its first member still in the
        // running with its best drive still free; the best of those wins,
        // the earlier job on equal scores.
        int best_member = -1, best_drive = -1, best_score = 0;
        for (Profile &pr : profiles) {
            // A job that is done stays done during the group, so next just moves forward and each
            // member is passed over at most once per profile.
            while (pr.next < pr.members.size() &&
                   group[static_cast<size_t>(pr.members[pr.next])].done)
                ++pr.next;
            if (pr.next >= pr.members.size()) continue;
            const int member = pr.members[pr.next];
            for (const Pair &p : pr.pairs) {
                if (drives[static_cast<size_t>(p.drive)].taken) continue;
                // The first pair wins because its score is above 0. If members 0 and 3 both reach
                // 9, member 0 is kept, even when its profile comes later.
                if (p.score > best_score || (p.score == best_score && member < best_member)) {
                    best_member = member;
                    best_drive = p.drive;
                    best_score = p.score;
                }
            }
        }
        if (best_member < 0) return;
        Member &m = group[static_cast<size_t>(best_member)];
        const Profile &pr = profiles[static_cast<size_t>(m.profile)];
        int second = -1;
        if (pr.duplication) {
            second = second_drive(pr, best_drive);
            if (second < 0) {
                if (sch__score_level() > 0) show_scores(group, profiles, m.job, best_drive, -1);
                return;
            }
        }
        if (sch__score_level() > 0) show_scores(group, profiles, m.job, best_drive, second);
        take(m.job, best_drive, second);
        // The drives leave the run even if take() failed. Otherwise the next pass would choose the
        // same pair again without end; as it is, each pass uses up at least one free drive. A
        // refused job may still win another drive.
        drives[static_cast<size_t>(best_drive)].taken = true;
        if (second >= 0) drives[static_cast<size_t>(second)].taken = true;
        // The kept count of free drives included the ones just taken, so sch__device_avail has to
        // count again for the next group.
        run().free_unheld = -1;
        if (m.job->job_state == RJ_STATE_READY) m.done = true;
    }
}

} // namespace

void read_dispatch_policies()
{
    auto &s = sched();
    void *record = nullptr;
    int err = 0;
    cvcf__free_some_class_data(CVCF_CLASS_TESTING);
    // A class that cannot be read leaves the settings from the last successful reading in force.
    if (cvcf__get_class(CVCF_CLASS_TESTING, 0, &record, &err) && record != nullptr) {
        auto *t = static_cast<cvcf_testing_record *>(record);
        s.use_dma_hosts = t->use_dma_hosts != 0;
        s.mount_flags = t->mount_flags;
        s.return_to_service_check = t->return_to_service_check != 0;
    }
    if (cvcf__get_class(CVCF_CLASS_VAULTING, 0, &record, &err) && record != nullptr)
        s.release_after_restore =
            static_cast<cvcf_vaulting_record *>(record)->release_volume_after_restore != 0;
    if (cvcf__get_class(CVCF_CLASS_NDMP, 0, &record, &err) && record != nullptr) {
        const char *hosts = static_cast<cvcf_ndmp_record *>(record)->ndmp_dma_hosts;
        std::vector<std::string> list;
        std::string word;
        for (const char *p = hosts != nullptr ? hosts : ""; ; ++p) {
            // The end of the text counts as a separator, so the last word is stored before the
            // loop stops. Runs of separators add nothing: "a, b" gives "a" and "b".
            if (*p == '\0' || *p == ',' || *p == ' ' || *p == '\t') {
                if (!word.empty()) list.push_back(word);
                word.clear();
                if (*p == '\0') break;
            } else {
                word.push_back(*p);
            }
        }
        // last_dma belongs to the list it was set for. The comparison has to come before the move
        // on the next line, which replaces the old list.
        if (list != s.dma_hosts) s.last_dma = -1;
        s.dma_hosts = std::move(list);
    }
}

} // namespace kd::sch

using kd::sch::run;
using kd::sch::same;

int sch__score_level(void)
{
    return kd::sch::sched().score_level;
}

// All three must agree: the type in the low byte of kind, the drive and the cookie. The same drive
// under another cookie does not count as shared.
int sch__shares_reservation(const uu_uuid *drive, uint32_t cookie, const rj_job *job)
{
    for (const rj_resv *r = job->shared_reservations; r != nullptr; r = r->next)
        if ((r->kind & 0xff) == QSD_RES_DEVICE && same(r->id, *drive) &&
            static_cast<uint32_t>(r->cookie) == cookie)
            return 1;
    return 0;
}

int sch__host_avail(const uu_uuid *host)
{
    qob_object *o = nullptr;
    // A host whose object cannot be read stays unavailable, like one that is out of service.
    int err = 0, avail = SCH_AVAIL_NO;
    if (qob__fetch_by_uuid(QOB_TYPE_HOST, host, &o, &err)) {
        if (reinterpret_cast<qho_host *>(o)->in_service != 0) avail = SCH_AVAIL_YES;
        qob__free(o);
    }
    for (rj_job *job = rj__rsrcq.head; job != nullptr; job = job->queue_next)
        for (rj_rsrc *r = job->resources; r != nullptr; r = r->next)
            if (r->type == RJ_RSRC_HOST && same(r->first, *host))
                r->available = static_cast<uint8_t>(avail);
    return avail;
}

int sch__device_avail(rj_job *job, rj_rsrc *requirement, const sch_candidates *drives,
                      const uu_uuid *location, int *first)
{
    *first = -1;
    const auto &list = *drives->drives;
    const bool dup = job->job_type == RJ_TYPE_DUPLICATION;
    // Most jobs have no unusable drives and share no reservation: then
    // only the free drives count.
    const bool plain = job->run_data == nullptr && job->shared_reservations == nullptr;
    // The time is needed just for checking unusable drives, which a plain job does not have.
    const int now = plain ? 0 : sch__now();
    // The count for such jobs is the same for all of them until a drive
    // is taken: kept for the run rather than counted for each job.
    auto &this_run = run();
    // The kept count is valid for the run's own drive list; any other list is counted afresh and
    // its count is not stored.
    const bool cached = plain && drives->drives == &this_run.drives;
    int usable = cached ? this_run.free_unheld : -1;
    if (usable < 0) {
        usable = 0;
        for (const auto &c : list) {
            if (c.taken) continue;
            if (plain ? c.cookie == 0
                      : (c.cookie == 0 || sch__shares_reservation(&c.uuid, c.cookie, job)) &&
                            !sch__is_unusable(job, &c.uuid, now))
                ++usable;
        }
        if (cached) this_run.free_unheld = usable;
    }
    // With one usable drive a backup can go on, while a duplication is refused at once, before its
    // single requirements are looked at.
    if (usable < (dup ? 2 : 1)) return SCH_AVAIL_NO;
    if (requirement->any_device && requirement->any_host && location == nullptr)
        return SCH_AVAIL_YES;
    // A duplication job's second device requirement needs another drive
    // than its first found.
    static thread_local const rj_job *dup_job = nullptr;
    static thread_local uu_uuid dup_first{};
    bool first_of_job = true;
    for (const rj_rsrc *r = job->resources; r != nullptr && r != requirement; r = r->next)
        if (r->type == RJ_RSRC_DEVICE) first_of_job = false;
    // Forgets the drive remembered from an earlier pass over the same job. Without this its first
    // requirement would be denied the drive it found last time.
    if (first_of_job) dup_job = nullptr;
    for (size_t i = 0; i < list.size(); ++i) {
        const auto &c = list[i];
        if (c.taken || c.object == nullptr) continue;
        int err = 0;
        if (location != nullptr && !qtl__check_dev_compat(location, c.dev(), &err)) continue;
        if (!requirement->any_device && !same(requirement->first, c.uuid)) continue;
        if (c.cookie != 0 && !sch__shares_reservation(&c.uuid, c.cookie, job)) continue;
        if (!requirement->any_host) {
            bool attached = false;
            for (const qde_attachment *a = c.dev()->attachments; a != nullptr; a = a->next)
                if (same(a->host, requirement->second)) attached = true;
            if (!attached) continue;
        }
        // With drives A and B both fitting, the first requirement finds A and the second B. If A
        // alone fits, the second is not available.
        if (dup && dup_job == job && same(dup_first, c.uuid)) continue;
        if (dup && dup_job != job) {
            dup_job = job;
            dup_first = c.uuid;
        }
        *first = static_cast<int>(i);
        return SCH_AVAIL_YES;
    }
    return SCH_AVAIL_NO;
}

int sch__find_volume(const char *vid, uu_uuid *drive, uu_uuid *library, int *recall_s, int *err)
{
    *drive = uu_uuid{};
    *library = uu_uuid{};
    *recall_s = 0;
    auto &r = run();
    // Each volume is looked up once per run, and a failure is remembered just as a find is. A
    // later call in the same run gets the same error back without a new lookup.
    auto at = std::find_if(r.found.begin(), r.found.end(),
                           [&](const kd::sch::FoundVolume &f) { return f.vid == vid; });
    if (at == r.found.end()) {
        kd::sch::FoundVolume f;
        f.vid = std::string(vid).substr(0, 31);
        qtl_volume_key key{0, vid, nullptr, 0};
        qtl_whereabouts where{};
        int e = 0;
        int flags = (kd::sch::sched().mount_flags & SCH_MOUNT_FIND_VIA_DB) ? QTL_FIND_VIA_DB : 0;
        if (!qtl__find_volume(&key, flags, &where, &e)) {
            f.err = e;
            if (e == QTL_ERR_NEEDS_RECALL)
                f.recall_s = kd::sch::duration_seconds(static_cast<int>(where.recall_count),
                                                       static_cast<int>(where.recall_unit));
        } else {
            f.in_drive = where.in_drive != 0 || where.mounted != 0;
            for (int i = 0; where.drives != nullptr && i < where.drives->count; ++i)
                f.drives.push_back(where.drives->uuids[i]);
            // The list alone does not say that the volume is in one of these drives. Its first
            // entry is taken as the holder when the lookup reports the volume in a drive or
            // mounted.
            if (f.in_drive && !f.drives.empty()) f.drive = f.drives.front();
            f.library = where.library;
        }
        // Frees the lookup's results on both paths. What is needed later has been copied into f by
        // then.
        qtl__free_whereabouts(&where);
        r.found.push_back(std::move(f));
        // The push may have moved the vector, so the old iterator is not used again.
        at = r.found.end() - 1;
        // Every waiting job that reads this volume learns the answer.
        for (rj_job *job = rj__rsrcq.head; job != nullptr; job = job->queue_next)
            for (rj_rsrc *q = job->resources; q != nullptr; q = q->next)
                if (q->type == RJ_RSRC_READABLE_VOL && q->text1 != nullptr &&
                    at->vid == q->text1)
                    q->available = at->err == 0 ? SCH_AVAIL_YES : SCH_AVAIL_NO;
    }
    *err = at->err;
    if (at->err != 0) {
        *recall_s = at->recall_s;
        return 0;
    }
    *drive = at->drive;
    *library = at->library;
    return 1;
}

void sch__run_rsrc_queue(void)
{
    auto &s = kd::sch::sched();
    const int now = sch__now();
    // Set before anything can fail, so a run that ends early for want of a device list is still
    // followed by another 45 s later.
    s.next_dispatch = now + kd::sch::kDispatchEveryS;
    auto &r = run();
    // Cleared at the start and not at the end, so the answers can still be read between runs.
    r.found.clear();
    kd::sch::read_dispatch_policies();
    if (!kd::sch::build_candidates(r)) return;
    std::vector<rj_job *> &queued = r.queued;
    queued.clear();
    // One walk of the list; the jobs that end here end after it, as
    // ending one moves it to another queue.
    for (rj_job *job = rj__rsrcq.head; job != nullptr; job = job->queue_next) {
        // Availabilities from the last run no longer hold. MAYBE is what makes examine ask again.
        for (rj_rsrc *q = job->resources; q != nullptr; q = q->next)
            q->available = SCH_AVAIL_MAYBE;
        queued.push_back(job);
    }
    for (rj_job *job : queued) {
        // Expiry is tested before the resource deadline, so a job past both ends as expired and
        // not as failed. In both tests 0 means no limit, and a time equal to now has passed.
        if (job->expire_time != 0 && job->expire_time <= now) {
            rj__finish_job(job, RJ_STATE_EXPIRED, 0, 0);
            continue;
        }
        int deadline = kd::sch::tervane_deadline(job);
        if (deadline != 0 && deadline <= now)
            rj__finish_job(job, RJ_STATE_FAILED, SCH_FA_WAIT_FOR_RESOURCE, 0);
    }
    kd::sch::RunCache cache;
    // Groups of one priority number, in queue order; a group ends at the
    // first job whose number is greater than its first job's. Should a
    // group's work move the next job to another queue (a finished job
    // settles the one waiting for it), the walk starts again from the
    // queue's head, past the jobs already looked at.
    std::vector<rj_job *> &members = r.members, &looked_at = r.looked_at;
    looked_at.clear();
    std::unordered_set<const rj_job *> seen;
    bool restarted = false;
    for (rj_job *job = rj__rsrcq.head; job != nullptr;) {
        members.clear();
        const int priority = job->priority;
        // Queued numbers 100, 100, 50, 200 make two groups: the 50 joins the first because it is
        // not above 100, and the 200 starts the second.
        for (; job != nullptr && job->priority <= priority; job = job->queue_next)
            if (!restarted || seen.count(job) == 0) members.push_back(job);
        kd::sch::run_group(members, cache, now);
        if (restarted)
            seen.insert(members.begin(), members.end());
        else
            looked_at.insert(looked_at.end(), members.begin(), members.end());
        // job is the first of the next group. It is read here even though the group's work may
        // have moved it, so finishing a job must not free it during the run.
        if (job == nullptr || job->queue == &rj__rsrcq) continue;
        // The set is filled at the first restart; until then the plain list is enough and costs
        // less. From here on each group adds its jobs to the set directly.
        if (!restarted) seen.insert(looked_at.begin(), looked_at.end());
        restarted = true;
        job = rj__rsrcq.head;
        while (job != nullptr && seen.count(job) != 0)
            job = job->queue_next;
    }
    if (sch__score_level() > 0) {
        dmn__log(0, SCH_CONSOLE, 0, "%s", "");
        for (const auto &c : r.drives)
            dmn__log(0, SCH_CONSOLE, 0, "(rrq) %s %sobj %smount", c.name.c_str(),
                     c.object != nullptr ? "have " : "", c.have_mount ? "have " : "");
    }
    // Only the found-volume cache outlives the run.
    r.drives.clear();
    r.libraries.clear();
    // Goes with the drives: a kept count would otherwise answer for a list that is now empty.
    r.free_unheld = -1;
}
