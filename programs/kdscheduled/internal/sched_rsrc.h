// What one resource queue run knows of the drives and volumes, and what
// the scheduler keeps beside each job (its run data).
#ifndef KD_PROGRAMS_KDSCHEDULED_INTERNAL_SCHED_RSRC_H
#define KD_PROGRAMS_KDSCHEDULED_INTERNAL_SCHED_RSRC_H

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/jobs/job_manager.h"
#include "core/media/device_manager.h"
#include "core/objects/device_objects.h"
#include "platform/text/uuid.h"

namespace kd::sch
{

struct ObjectFree {
    void operator()(qob_object *o) const { qob__free(o); }
};
using ObjectPtr = std::unique_ptr<qob_object, ObjectFree>;

// One online tape drive of the run.
struct Candidate {
    uu_uuid uuid{};
    std::string name;
    uint32_t cookie = 0; // of a reservation it holds; 0 none
    ObjectPtr object;    // its device object, or none
    bool have_mount = false;
    qdv_mount_info mount{};
    int library = -1; // index into the run's libraries, -1 in none
    bool taken = false; // chosen this run: out of the list
    qde_device *dev() const { return reinterpret_cast<qde_device *>(object.get()); }
};

struct Library {
    uu_uuid uuid{};
    ObjectPtr object;
};

// A volume looked up during one run.
struct FoundVolume {
    std::string vid;
    int err = 0;
    bool in_drive = false;
    uu_uuid drive{};
    std::vector<uu_uuid> drives;
    uu_uuid library{};
    int recall_s = 0;
};

// An unusable-device entry of a job.
struct Unusable {
    uu_uuid device{};
    int32_t expires = 0;
    int32_t code = 0;
};

// The scheduler's data beside a job (rj_job.run_data).
struct JobRun {
    std::vector<Unusable> unusable;
    std::string reads; // the volume the job reads, found this run
    int reads_found = 0;
    // Volume lookups that could not reach where the volume is kept, in a
    // row, and when the next may be made.
    int lookup_failures = 0;
    int32_t lookup_after = 0;
};
JobRun *run_of(rj_job *job);
const JobRun *run_of(const rj_job *job);
void free_run_data(rj_job *job);

// A job of the priority group being chosen.
struct GroupMember {
    rj_job *job;
    int profile;       // its shared scores
    bool done = false; // made ready, or finished
};

struct Run {
    std::vector<Candidate> drives;
    std::vector<Library> libraries;
    std::vector<FoundVolume> found;
    // Lists of one run over the queue, kept with their room between runs:
    // a queue of many jobs then costs no fresh pages at every run.
    std::vector<rj_job *> queued, members, looked_at;
    std::vector<GroupMember> group;
    // The drives of the run neither taken nor held by anyone: what a job
    // without unusable drives or shared cookies may have; -1 when a drive
    // was taken since it was counted.
    int free_unheld = -1;
};
// The last run's drives and volumes (the found-volume cache lives until the
// next run empties it).
Run &run();

bool same(const uu_uuid &a, const uu_uuid &b);
bool nil(const uu_uuid &u);
std::string uuid_text(const uu_uuid &u);
// A device's name (its uuid text when it has none left).
std::string device_name(const uu_uuid &u);
std::string host_name(const uu_uuid &u);
// This host's uuid, or nil.
uu_uuid my_host();

} // namespace kd::sch

struct sch_candidates {
    std::vector<kd::sch::Candidate> *drives;
};

#endif
