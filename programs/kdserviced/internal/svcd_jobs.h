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

namespace kd::svc
{

struct Context;

// A job refused while the administrative server is out of reach is sent
// again this many seconds later.
constexpr int kJobRetrySeconds = 900;
// The fail action of a job whose program could not be run or was lost.
constexpr int kFailActionExec = 9;

// What this daemon keeps with a job it accepted (job->run_data).
struct JobRunData {
    int journal = 0; // the journal entry's number; 0: none
    int pid = 0;     // the job's program while it runs
};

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
// acknowledged and not yet finished, holding its wire form and the pid of
// its program. journal_start makes the directory and reports every job a
// former instance left there failed (its program stopped when it still
// runs), then forgets it.
bool journal_start(const std::string &temp_dir, int *err);
bool journal_add(const unsigned char *wire, int length, int *number, int *err);
bool journal_set_pid(int number, int pid, int *err);
void journal_remove(int number);
// Forgets the job's entry (its run data keeps the number).
void journal_forget(rj_job *job);

} // namespace kd::svc

#endif
