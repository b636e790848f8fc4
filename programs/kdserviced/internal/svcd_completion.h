// What happens once a job's program has ended: the next step, a run again,
// or the job's end reported to the scheduler; the status file kdtar leaves;
// the device duties; the operator console and the state dump.
#ifndef KD_PROGRAMS_KDSERVICED_INTERNAL_SVCD_COMPLETION_H
#define KD_PROGRAMS_KDSERVICED_INTERNAL_SVCD_COMPLETION_H

#ifndef TRVSVCD_BUILDING
#error "private header of trvsvcd: include programs/kdserviced/svcd.h instead"
#endif

#include <cstdint>
#include <ctime>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "core/jobs/dataset_manager.h"
#include "core/jobs/job_manager.h"
#include "core/tools/tools.h"

namespace kd::svc
{

// Fail actions of the reports.
constexpr int kFailActionNone = 0;
constexpr int kFailActionReadJob = 10;
constexpr int kFailActionMount = 11;
constexpr int kFailActionKdtar = 12;
constexpr int kFailActionMediaMgr = 14;
constexpr int kFailActionDupVol = 15;

// Exit values with a meaning of their own.
constexpr int kExitStopped = 13;             // the value a program stopped by this daemon ends with
constexpr int kExitNoRestart = 37;           // kdtar: restart of this operation is not possible
constexpr int kExitVolumeExpired = 57;       // kdtar: volume has already expired
constexpr int kExitWarnings = 114;           // kdtar: warnings or non-critical errors
constexpr int kExitNoRestartData = 72;       // kdexec: insufficient data for restart
constexpr int kExitStuckTape = 81;           // kdexec: stuck tape
constexpr int kExitOpenFailed = 82;          // kdexec: the device would not open
constexpr int kKdtarErrorBase = 0x2000bd00;  // kdtar status n is this error + n
constexpr int kKdexecErrorBase = 0x2000ba00; // kdexec status n is this error + n
constexpr int kSignalErrorBase = 0x20002e00; // a program ended by signal n

// Item codes the status file gives an item of the expanded dataset.
constexpr uint32_t kItemNotStarted = 0x2000901A;
constexpr uint32_t kItemIncomplete = 0x20009019;
constexpr uint32_t kItemCompleted = 0x2000901B;

// The code of an ended program (the run data's exit record): 0, or
// CVU_ERR_PROGRAM_FAILED with its exit value. On this platform a program
// killed by SIGTERM (what the daemon's stop sends) counts as stopped, as
// the exit value 13 does.
bool stopped_by_daemon(int code, int status);

// The completion pass of the main loop: handles every job of the run queue
// whose program ended; true when any was. Clears and sets the job-running
// flag.
bool scan_job_exits();
// Whether a job's program may still run (the main loop waits on it and
// counts the daemon busy).
bool job_running();
void set_job_running();

void complete_backup(rj_job *job, int code, int status);
void complete_restore(rj_job *job, int code, int status);
void complete_operation(rj_job *job, int code, int status);
void complete_duplication(rj_job *job, int code, int status);

// Reports and releases a finished job, removes its journal entry and
// frees it (the tail of every completion).
void finish_job(rj_job *job);

// The decision of a backup's (or restore's, duplication's) completion,
// apart from its effects: what is reported, whether the device leaves
// service.
enum class JobKind { Backup, TvBackup, Restore, TvRestore, Operation, Duplication };
struct CompletionInput {
    JobKind kind = JobKind::Backup;
    int code = 0, status = 0;
    qtl_exit_class cls{};
    int file_number = 0;      // from the status file (backups)
    int data_failures = 0;    // the host record's count before this run
    int max_data_retries = 6; // scheduler policy
    int retry_time = 0;       // option -r
    int device_count = 0;     // the device's consecutive error count after this run
    int device_retries = 4;   // option -D
};
struct CompletionOutcome {
    int state = 0;
    int fail_action = 0;
    int error = 0;         // of the complete report
    int data_failures = 0; // the host record's count to keep
    bool retry = false;    // a retry report with retry_delay (step 9)
    int retry_delay = 0;
    int dev_delay = 0;     // not 0: the device leaves service (negative: until the operator)
    bool at_limit = false; // the device's count reached the limit: reset it
};
CompletionOutcome decide_completion(const CompletionInput &in);
// The job log lines of a completion ("Backup completed ..." and the
// diagnostic line) for word ("Backup", "Restore", ...).
std::vector<std::string> completion_lines(const char *word, int code, int status,
                                          const qtl_exit_class &cls);
// The device-error lines of the job log for dev_delay.
std::vector<std::string> device_error_lines(int dev_delay);

// Status files. A line of at most kStatusLineMax characters; a file of at
// most kStatusFileMax bytes, owned by root, this daemon's account or
// owner_uid (-1: none), never through a link.
constexpr size_t kStatusLineMax = 4096;
constexpr long kStatusFileMax = 16L << 20;
struct StatusResult {
    int64_t size = QDS_SIZE_NOT_SET; // kilobytes written
    int file = 0;
    std::vector<std::string> volumes, voltags;
    std::string index;              // the raw index file the backup completed; empty: none
    std::vector<std::string> lines; // every line, for "retain backup metrics"
};
// Reads a status file's text into the host record (items' codes), result
// the other values. Malformed lines are logged and skipped.
void apply_status_text(const std::string &text, qds_item *host, StatusResult *result);
bool read_status_path(const char *path, long owner_uid, std::string *text, int *err);
// Fills the host record from the job's status file; index (when given)
// gets the raw index file the backup completed (empty: none).
void read_status_file(rj_job *job, qds_item *host, std::string *index = nullptr);
// The per-job files (kind, word for the job log) a finished step leaves:
// kept with CVKEEPSTATE or the testing policy's "keep stat and bdf files"
// (the job log names them), else removed.
void dispose_job_files(rj_job *job, std::initializer_list<std::pair<int, const char *>> files);

// A backup's completion waits for the import of the raw index it made
// (the status file's "index"), at most kIndexWaitSeconds: the index daemon
// may set the file aside, and the backup is then not in the catalog.
constexpr time_t kIndexWaitSeconds = 600;
// Holds the completion (state, fail action, error, need_op) of a backup
// whose raw index index still waits for its import on this administrative
// server; its reservations are released now. False when there is nothing
// to wait for: the caller completes the job.
bool hold_for_index(rj_job *job, const std::string &index, int state, int fail_action, int error,
                    int need_op);
// The index daemon's report on host (state, its error): the held backups
// of the host whose index was taken complete as they stood; those whose
// index was set aside complete with warnings and the index's error.
void index_report_arrived(const uu_uuid *host, int state, int code);
// The watchdog: held completions past their time complete as they stood.
void index_waits_due(time_t now);
// The daemon stops: every held completion is reported as it stood.
void end_index_waits();

// Device duties on the administrative server.
void unload_next_drive();
bool unload_running();
void unload_ended();
void check_out_of_service_devices();
// A device was taken out of service for a time: the main loop's next pass
// looks for returns, so that its return is seen when it is due rather
// than at the next minute's look.
void look_at_returns_soon();
void device_check_ended();
// The main loop's look at the duties: the unload timer's flag, the minute
// pass, the end of a kdexec run. True when any work was done.
bool device_duties(bool child_ended);

// The console (console mode with standard input open) and the state dump.
void start_console();
void console_command(const char *line);
void state_dump();
void list_reservations();
void show_trouble();
void list_job_queue(const rj_queue *queue);
// "time", "state" and "fd": the clocks, the main loop's state, the open
// descriptors.
void show_state(const char *what);

} // namespace kd::svc

#endif
