// What kdmainjob's files share: the run's record, the step table, the tree
// comparison, child programs and the progress output.
#ifndef KD_PROGRAMS_KDMAINJOB_INTERNAL_H
#define KD_PROGRAMS_KDMAINJOB_INTERNAL_H

#ifndef KDMAINJOB_BUILDING
#error "private header of kdmainjob"
#endif

#include <chrono>
#include <cstdint>
#include <string>
#include <sys/types.h>
#include <vector>

#include "platform/text/uuid.h"

namespace kd::mj
{

// Exit statuses.
constexpr int kExitSame = 0;
constexpr int kExitDiffer = 1;
constexpr int kExitFailed = 2;

// ---- The tree comparison (kdmainjob_compare.cpp) ----

// One difference between two trees: the path below the tops and what
// differs ("contents", "mode", "owner", "mtime", "type", "link target",
// "hard links", "missing in B", ...).
struct Difference {
    std::string path;
    std::string what;
};

// What was looked at: entries and bytes of regular files of the first tree.
struct TreeFigures {
    uint64_t files = 0;
    uint64_t bytes = 0;
};

// Compares the trees under a and b without following links: every entry's
// type, permission bits, owner and group, modification time (nanoseconds;
// a symbolic link's own), a regular file's contents, a link's target, a
// device's number, and which entries of a tree are hard links of one
// another. Directory times are compared too: a restore sets them last.
// Returns false with *error set when a tree cannot be read; the
// differences found are appended to diffs (at most limit of them).
bool compare_trees(const std::string &a, const std::string &b, std::vector<Difference> *diffs,
                   size_t limit, TreeFigures *figures, std::string *error);

// Counts what the tree under top holds (as compare_trees' figures).
bool measure_tree(const std::string &top, TreeFigures *figures, std::string *error);

// ---- Child programs (kdmainjob_programs.cpp) ----

// A finished program: its exit status (128 + signal when killed; -1 when
// it could not run) and what it wrote on its standard streams.
struct ProgramRun {
    int status = -1;
    std::string output;
};

// Runs path with args (no shell) and the environment of this process plus
// env, standard input from input, output kept; waits at most limit.
ProgramRun run_program(const std::string &path, const std::vector<std::string> &args,
                       const std::vector<std::string> &env, const std::string &input,
                       std::chrono::seconds limit);

// Starts path with args in the background, its standard streams into the
// file log (appended). Returns the pid, or -1 with *error.
pid_t start_program(const std::string &path, const std::vector<std::string> &args,
                    const std::vector<std::string> &env, const std::string &log,
                    std::string *error);

// Whether pid (our child) has ended; *status gets its exit status then.
bool child_ended(pid_t pid, int *status);

// Sends SIGTERM to pid, waits up to limit, then SIGKILL. Returns the exit
// status (128 + signal when killed by one).
int stop_child(pid_t pid, std::chrono::seconds limit);

// ---- The run (kdmainjob_steps.cpp, kdmainjob_domain.cpp, kdmainjob_jobs.cpp) ----

// The programs an installation's bin holds.
extern const char *const kPrograms[];
extern const size_t kProgramCount;

struct Run {
    // From the command line.
    std::string bin;  // where the built programs are
    std::string work; // where the temporary directory is made
    std::string tree; // what is backed up (empty: a tree made here)
    bool keep = false;
    bool scheduled = false; // the backup made by a schedule due now
    // A library and its drive of this host named by the kd driver
    // ("//./kdl0", "//./kdt0") in place of the virtual library, the slots
    // (from 1) whose cartridges are labelled, and the folder whose
    // kd_drives and kd_robots describe them. Empty: the virtual library.
    std::string real_library, real_drive, tables;
    int first_slot = 1, last_slot = 4;
    std::chrono::seconds job_limit{3600};

    // The installation.
    std::string root, admin, db, temp, registry, lib_dir, drive_dir, restored;
    std::string admin_password, key_password;
    int service_port = 0, ndmp_port = 0;
    // Sockets keeping the ports chosen here bound until the run ends.
    std::vector<int> held_ports;
    std::vector<std::string> env; // what every program started gets
    pid_t serviced = -1;
    bool connected = false; // this process's shared connection is open
    bool logged_in = false;
    bool restarted = false; // kdserviced was started again after it died
    // This host, the host object of its NDMP server as a tape server, the
    // library and its drive.
    uu_uuid host{}, mover{}, library{}, drive{};
    std::string host_name;

    // The backup and the restore.
    std::string family = "MAINJOB";
    std::string backup_id, restore_id;
    int32_t backup_started = 0;
    std::string vid, tag;
    uint32_t file_number = 0;
    TreeFigures figures;
    double backup_seconds = 0, restore_seconds = 0;
    uint64_t tape_bytes = 0;

    // The step that failed and why.
    std::string failed_step, why;
};

// One step: its name and its work; false with run->why set when it fails.
struct Step {
    const char *name;
    bool (*work)(Run *run);
    // The programs of bin it needs (null-ended), checked before it runs.
    const char *const *needs;
};

// The steps of the main job in order, and the count.
extern const Step kSteps[];
extern const size_t kStepCount;

// Steps (each in the file named).
bool make_installation(Run *run); // kdmainjob_steps.cpp
bool make_tree(Run *run);         // kdmainjob_steps.cpp
bool init_domain(Run *run);       // kdmainjob_steps.cpp
bool start_serviced(Run *run);    // kdmainjob_steps.cpp
bool log_in(Run *run);            // kdmainjob_domain.cpp
bool define_library(Run *run);    // kdmainjob_domain.cpp
bool make_tapes(Run *run);        // kdmainjob_domain.cpp
bool define_family(Run *run);     // kdmainjob_domain.cpp
bool label_tapes(Run *run);       // kdmainjob_domain.cpp
bool define_dataset(Run *run);    // kdmainjob_jobs.cpp
bool send_backup(Run *run);       // kdmainjob_jobs.cpp
bool wait_backup(Run *run);       // kdmainjob_jobs.cpp
bool find_image(Run *run);        // kdmainjob_jobs.cpp
bool send_restore(Run *run);      // kdmainjob_jobs.cpp
bool wait_restore(Run *run);      // kdmainjob_jobs.cpp

// The modules of the core library the run uses, on this thread
// (kdmainjob_domain.cpp).
void init_modules();
void term_modules();

// Kills every process still running a program of the installation and
// waits until each is gone.
void stop_leftovers(Run *run);
// After kdserviced ended with status while a job ran: its leftovers
// stopped, it is started again (once per run); false with run->why.
bool restart_serviced(Run *run, int status);
// Ends what the run started: this process's connection, kdserviced (and
// with it its children), every process still running from the
// installation's bin; the directory unless kept.
void finish(Run *run);

// kdtool of the installation with words, logged in as admin (login true)
// or not, input on its standard input; the failure (with its output) in
// run->why.
bool kdtool(Run *run, const std::vector<std::string> &words, bool login, std::string *output,
            const std::string &input = "");

// The whole of the file at path (empty when it cannot be read).
std::string read_text(const std::string &path);

// The last lines of the service daemon's log, for a failure's reasons.
std::string serviced_log_tail(const Run &run, size_t lines);

// "what: 0x<code> (<text of the code>)".
std::string code_text(const char *what, int err);

// Progress: prints "kdmainjob: <text>" with the time since the start.
void say(const Run &run, const std::string &text);
// The bytes the installation's virtual tapes hold.
uint64_t tape_bytes(const Run &run);

// Whether SIGINT or SIGTERM asked the run to stop (kdmainjob_main.cpp).
bool stop_asked();

// Seconds since the run began.
double elapsed();

} // namespace kd::mj

#endif
