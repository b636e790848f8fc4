// Jobs at the service daemon: the job requests, the journal that keeps an
// accepted job known across a crash, and the restart-context and
// virtual-device requests.
#ifndef KD_PROGRAMS_KDSERVICED_INTERNAL_SVCD_JOBS_H
#define KD_PROGRAMS_KDSERVICED_INTERNAL_SVCD_JOBS_H

#ifndef TRVSVCD_BUILDING
#error "private header of trvsvcd: include programs/kdserviced/svcd.h instead"
#endif

#include <cstdint>
#include <string>

#include "core/jobs/job_manager.h"
#include "core/util/utilities.h"
#include "platform/text/text.h"
#include "platform/text/uuid.h"

namespace kd::svc
{

struct Context;

// A job refused while the administrative server is out of reach is sent
// again this many seconds later.
constexpr int kJobRetrySeconds = 900;
// The fail action of a job whose program could not be run or was lost.
constexpr int kFailActionExec = 9;

// Run steps: the program a job runs next or now.
constexpr int kStepNull = 0;
constexpr int kStepMount = 1;
constexpr int kStepBackup = 2;
constexpr int kStepRestore = 3;
constexpr int kStepTvBackup = 4;
constexpr int kStepTvRestore = 5;
constexpr int kStepTvParent = 6;
constexpr int kStepScan = 7;
constexpr int kStepMove = 8;
constexpr int kStepDuplicate = 9;
constexpr int kStepDupMountRead = 10;
constexpr int kStepDupMountWrite = 11;

// The longest command line a job step starts.
constexpr size_t kCommandLineMax = 3072;

// What this daemon keeps with a job it accepted (job->run_data). The
// job's files in the temp directory are named from its id by
// cvcf__build_name: the job bin file (CVCF_NK_JOB_FILE, written at each
// dispatch), the status file kdtar writes (CVCF_NK_JOB_STATUS, steps 2 to
// 5), the backup description file (CVCF_NK_BDF, step 2) and the restore
// description file (CVCF_NK_RDF, step 3); the BDF and RDF are 0600.
// Completion reads step, pid and exit: a job on rj__runq with pid > 0
// runs step's program until exit.ended is set.
struct JobRunData {
    rj_job *job = nullptr;
    int journal = 0; // the journal entry's number; 0: none
    int step = kStepNull;
    int pid = 0;           // the step's program while it runs
    cvu_run_record exit{}; // filled by the child-process event
    uu_uuid device{};      // the last device reservation taken over
    // The owner (a job id with a slash).
    tx_text_list *domains = nullptr;
    std::string unix_name, group, email;
    uu_uuid owner{};
};

// The intake: each job of the resource queue is checked against its
// owner's rights, takes over its reservations and starts its first step.
void run_resource_queue();
bool reserve_for_job(int kind, const uu_uuid *resource, uint32_t *cookie, int *err);
// Dispatches the job at run->step; on failure reports it failed and frees
// it.
bool run_job(rj_job *job);
// At step 1 a backup's restart context is dropped when restarts are off or
// used up; then the job bin file, the step's files and its program, the job
// moved to rj__runq. false with *err, the reason in the job's log (*err 0
// when the job lacks what the step needs).
bool dispatch_job(rj_job *job, int *err);
// The step after a mount step whose program ended with 0: from 1 the
// backup's, restore's or Tervane job's kdtar step, from 10 the output
// mount (11), from 11 the copy (9); kStepNull when none follows.
int step_after_mount(const rj_job *job, int step);
// The label of a step in the state dump ("mount", "backup", ...).
const char *step_label(int step);
// The path of one of the job's files in the temp directory (kind
// CVCF_NK_JOB_FILE, CVCF_NK_JOB_STATUS, CVCF_NK_BDF or CVCF_NK_RDF), named
// from its id. Errors: those of cvcf__build_name (an id that names no
// file), RJ_ERR_NOT_JOBID.
bool job_file_name(const rj_job *job, int kind, std::string *path, int *err);
// The command line of the job's run step (steps with a program of their
// own: mounts, media manager, duplication), bounded by kCommandLineMax.
bool step_command_line(const rj_job *job, int step, std::string *line, int *component, int *err);
// Writes the restore description file of a restore job from its odpi
// list; the warnings and the failure go into the job's log.
bool write_restore_description(rj_job *job, int *err);
// Whether pid is the program of a job step this daemon runs; *owner the
// job's owner (nil for a job without one), whom the daemon vouches for
// when the program registers.
bool job_program_owner(int pid, uu_uuid *owner);
// Frees every job of the daemon's queues (at the stop; their journal
// entries stay for the next start).
void free_job_queues();

void handle_rj_msg(Context *ctx);
void handle_rre_msg(Context *ctx);
void handle_rvd_msg(Context *ctx);

// The answer to a job that arrived whole, by the trouble mask: 0 to take
// it; RJ_ERR_NO_ADMIN (with *retry) when only the administrative server is
// out of reach; RJ_ERR_NOT_MEMBER when this host's identity or parameters
// are not in order.
int job_intake_answer(uint32_t trouble, int *retry);

// The peer's certificate proves the administrative server's host: the only
// sender of jobs and of virtual device changes.
bool peer_is_admin_server(Context *ctx);

// The freeing of a job's run data (installed with rj__set_free_run_data_cb).
void free_job_run_data(rj_job *job);

// The job journal in <temp>/kdserviced.jobs: one 0600 file for each job
// acknowledged and not yet finished, holding its wire form, the pid of
// its program and the run step that program is for. journal_start makes the directory and keeps every job a
// former instance left there (its program stopped when it still runs) to
// be reported failed; journal_report_left sends those reports once the
// scheduler can take them, each entry going when its report was
// delivered; journal_retry_left (the watchdog) sends again those that
// were not.
bool journal_start(const std::string &temp_dir, int *err);
void journal_report_left();
void journal_retry_left();
bool journal_add(const unsigned char *wire, int length, int *number, int *err);
bool journal_set_pid(int number, int pid, int step, int *err);
void journal_remove(int number);
// Forgets the job's entry (its run data keeps the number).
void journal_forget(rj_job *job);
// A mount stopped with a former instance of the daemon: the automount
// state of each drive the job reserved is deleted, and the mount record of
// such a drive is cleared when its library shows it empty.
void clear_left_mount(const rj_job *job);

} // namespace kd::svc

#endif
