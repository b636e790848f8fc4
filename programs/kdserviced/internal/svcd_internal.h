// What the parts of kdserviced share: the daemon-wide state, the logger's
// entry points and the routines the main loop calls.
#ifndef KD_PROGRAMS_KDSERVICED_INTERNAL_SVCD_INTERNAL_H
#define KD_PROGRAMS_KDSERVICED_INTERNAL_SVCD_INTERNAL_H

#ifndef TRVSVCD_BUILDING
#error "private header of trvsvcd: include programs/kdserviced/svcd.h instead"
#endif

#include <cstdint>
#include <ctime>
#include <deque>
#include <string>
#include <vector>

#include "core/config/configuration.h"
#include "core/jobs/job_manager.h"
#include "core/messaging/connection_manager.h"
#include "core/tools/tools.h"
#include "core/util/utilities.h"
#include "platform/network/network_database.h"
#include "platform/text/uuid.h"
#include "programs/daemon/connections/daemon_connections.h"
#include "programs/daemon/logger/daemon_logger.h"

namespace kd::svc
{

// Trouble mask bits.
constexpr uint32_t kTroubleNoIdData = 0x1;
constexpr uint32_t kTroubleNoHostId = 0x2;
constexpr uint32_t kTroubleNoAdminId = 0x4;
constexpr uint32_t kTroubleNoAdminIp = 0x8;
constexpr uint32_t kTroubleIdentity = 0xF;
constexpr uint32_t kTroubleNotActedUpon = 0x10;
constexpr uint32_t kTroubleCertRequested = 0x80;
constexpr uint32_t kTroubleNoAdminParams = 0x100;
constexpr uint32_t kTroubleAdminParamsOld = 0x200;
constexpr uint32_t kTroubleNoAdminComm = 0x1000;
constexpr uint32_t kTroubleTryAdminComm = 0x2000;
constexpr uint32_t kTroubleHostInfo = 0x10000;
constexpr uint32_t kTroubleHostObject = 0x20000;
constexpr uint32_t kTroubleAtStart = 0x3031F;
// The bits for which the watchdog asks for another pass.
constexpr uint32_t kTroubleRetried = 0x10 | 0x200 | 0x1000 | 0x10000 | 0x20000;

// Stop requests.
constexpr int kStopNone = 0;
constexpr int kStopWhenIdle = 1;
constexpr int kStopNow = 2;

// Work numbers of the main loop's trace.
constexpr int kWorkKillContext = 8;
constexpr int kWorkTraceMax = 14;

// A message must be whole within this time of its first byte.
constexpr int kMessageDeadlineMs = DMN_MESSAGE_DEADLINE_MS;

struct Context;

// A daemon this one started: clients find its port by component and
// qualifier; its exit slot is filled by the child-exit event.
struct DaemonRecord {
    DaemonRecord *next = nullptr;
    int component = 0;
    std::string qualifier; // empty when none
    int port = 0;
    int pid = 0;
    cvu_run_record exit{}; // ended: the child-exit event came
};

// A program started for a client (we_invoked) or a process that
// registered itself with this daemon.
struct ChildRecord {
    ChildRecord *next = nullptr;
    int pid = 0;
    bool we_invoked = false;
    bool found_terminated = false;
    bool notify_done = false;
    int os = 0;
    int component = 0;
    int invoking_component = 0;
    uu_uuid invoking_host{}; // nil for a self-registered process
    uu_uuid user{};
    cvu_run_record exit{}; // ended: the exit was reported
    // A notifier carrying daemon flags: what to do when it fails.
    void (*flags_failed)(int component, const std::string &qualifier, int daemon_pid) = nullptr;
    int flags_component = 0;
    std::string qualifier;
    int daemon_pid = 0;
    // A notifier carrying a job notice: told whether it was delivered.
    void (*notice_ended)(int tag, bool delivered) = nullptr;
    int notice_tag = 0;
};

// The arguments of a job operation for kdnotify; which ones an operation
// sends is its own.
struct JobNotice {
    int error = 0;       // complete, dvxfail
    int state = 0;       // complete, dvxfail: the job state
    int fail_action = 0; // complete, dvxfail
    bool has_extra = false;
    int extra = 0;       // complete: -O
    int signal = 0;      // kill
    int retries = 0;     // retry: -r
    int retry_value = 0; // retry: -O
    uu_uuid uuid{};      // dvxfail: the device; setruuid: the restart context
    // When given, runs from the main loop once the notifier ended, with
    // tag and whether the notice was delivered.
    void (*ended)(int tag, bool delivered) = nullptr;
    int tag = 0;
};

// Job operations of notify_job.
constexpr int kJobRelease = 1;
constexpr int kJobComplete = 2;
constexpr int kJobKill = 3;
constexpr int kJobDvxFail = 4;
constexpr int kJobRetry = 5;
constexpr int kJobRemove = 6;
constexpr int kJobCancel = 7;
constexpr int kJobSetRuuid = 9;

// Component numbers this daemon starts or names.
constexpr int kCompServiced = 10;
constexpr int kCompScheduler = 15;
constexpr int kCompRobot = 20;
constexpr int kCompIndex = 22;
constexpr int kCompTool = 51;
constexpr int kCompSleeper = 65;
constexpr int kCompNotify = 66;
constexpr int kCompWebServer = 72;
constexpr int kCompChangeNotify = 82;
constexpr int kCompProxy = 83;
constexpr int kCompLibrary = 88;

// One queued operator mail; to and cc are absent unless has_to, has_cc.
struct MailRequest {
    std::string from, subject, to, cc, body;
    bool has_to = false, has_cc = false;
    int flags = 0; // rma__mail's
};

struct Daemon {
    // Options.
    int log_level = DMN_SVC_NOTE;
    bool foreground = false;
    bool console = true;
    bool service = false; // started by the service manager (NOTIFY_SOCKET)
    bool stdout_tty = false;
    bool trace_conn = false, trace_msg = false, trace_ssl = false, trace_trust = false;
    int device_retries = 4;
    int retry_time = 0;
    bool no_scheduler = false, no_proxy = false, no_library = false;
    bool debug_shared_conn = false;
    bool memory_tracking = false;
    int port = CVD_SERVICE_DAEMON_PORT;
    int ndmp_port = 0;
    bool ndmp_optional = false;
    bool silent_second = false;   // -s
    bool skip_privileges = false; // -S
    bool env_file_loaded = false;
    std::string env_file;
    // Files.
    std::string temp_dir;
    std::string rock_path;
    int rock_fd = -1;
    int log_handle = -1;
    unsigned int log_options = 0;
    qtl_listen_handle *listener = nullptr;
    qtl_listen_handle *ndmp_listener = nullptr; // null: NDMP is not served
    std::string host_name = "<undefined>";
    std::string domain_name;
    bool domain_known = false;
    std::string leaf = "kdserviced";
    bool admin_server = false;
    bool admin_role_set = false;   // the configuration reader has decided the role
    bool policy_read_once = false; // the policy classes were read before
    std::string local_db_dir;
    void *policy[CVCF_CLASS_DUPLICATION + 1] = {}; // the cached policy classes, by class
    uint32_t trouble = kTroubleAtStart;
    uint32_t uncached_types = 0; // a bit (1 << type) per object type whose cache did not load
    // Identity.
    uu_uuid host_uuid{}, admin_uuid{};
    std::string admin_name;
    bool admin_address = false;
    time_t last_resolve = 0;
    bool operator_user = false;
    // Loop.
    int stop_request = kStopNone;
    bool may_wait = true;
    bool reread_config = false;
    bool resolve_requested = false;
    bool kill_closed = false;
    int wake_event = -1;
    time_t start_time = 0;
    time_t next_log_prune = 0, next_transcript_cleanup = 0, next_temp_cleanup = 0,
           next_child_check = 0, next_vault_cleanup = 0, next_return_check = 0;
    int watchdog_ms = 60000;
    int fd_limit = 256;
    // Work trace.
    std::vector<int> pass_work, last_nowait_work;
    unsigned waits = 0, max_waits = 0, nowaits = 0, max_nowaits = 0;
    // Connections: newest first; the pending-request queue.
    Context *contexts = nullptr;
    Context *queue_head = nullptr, *queue_tail = nullptr;
    uint32_t next_conn_number = 0, first_conn_number = 0;
    bool conn_numbers_wrapped = false;
    // Children to stop at shut-down: (pid, kind, component).
    struct Child {
        int pid;
        std::string kind;
        int component;
    };
    std::vector<Child> children;
    // Started daemons (newest first) and known child processes (in order).
    DaemonRecord *daemons = nullptr;
    ChildRecord *child_list = nullptr;
    // Policy classes changed (bit n: class n) and whether the domain is to
    // hear of it.
    bool policy_pending = false;
    uint32_t policy_mask = 0;
    bool change_notifier_due = false;
    int change_timer = 0; // the handle of the "Change notifier" timer
    // The shared connection to the administrative server's service daemon
    // lives in the daemon-frame library (dmn__shared_conn_*).
    // Log policy (from the configuration reader; absent until then).
    bool log_policy = false;
    int log_keep_unit = 0, log_keep_amount = 0;
    std::string admin_log_path;
    bool restart_cleanup_due = false; // the time-zone timer asked for the restart cleanup
    int tz_reset_hhmm = 200;
    time_t tz_reset_at = 0;
    // Operator mail to send, newest first; prompts waited too long.
    std::deque<MailRequest> mail_queue;
    bool assistance_mail_due = false;
    // The console's switch for an NDMP daemon run by hand in the
    // foreground: tokens are issued without an NDMP listener.
    bool foreground_ndmpd = false;
};

Daemon &daemon();

// Logger.
void log_msg(int flags, int level, int error, const char *format, ...)
    __attribute__((format(printf, 4, 5)));
[[noreturn]] void fatal_exit(int error, const char *format, ...)
    __attribute__((format(printf, 2, 3)));
std::string iface_text(const nd_iface_entry &entry, bool with_port);
void log_listen_ifaces(const qtl_listen_handle *handle, const char *text, int level);

// Start, loop and stop.
int daemon_main(int argc, char **argv);
int parse_options(int argc, char **argv); // -1 to go on, else the exit status
[[noreturn]] void shut_down(int status);
void stop_child(int pid, const char *kind, int component);
void main_loop();
void service_notify(const char *text); // a line to NOTIFY_SOCKET, when set
// From the start until install_signals: a stop or reload asked for while
// the daemon starts waits for the handler instead of ending the daemon by
// the signal's default action (it announces that it listens before the
// handler is in place). Threads started meanwhile keep them blocked.
void hold_signals();
void install_signals();                // SIGTERM: stop now; SIGHUP: read the configuration again
void take_signals();                   // what the signals asked for, at the start of a pass
void add_work(int number);

// The configuration reader and the role it decides (host/svcd_config.cpp).
void read_configuration();
void set_admin_role(bool admin);
bool cache_policy_class(int class_id, void **record, int *err);
// Tells the local scheduler to read its configuration again.
void reset_local_scheduler();
// What the reader calls to fetch the "local" class and to wait before its
// next attempt; tests replace them.
struct ConfigSeams {
    int (*fetch_local)(void **record, int *err);
    void (*pause)(unsigned seconds);
};
ConfigSeams &config_seams();

// Connections.
void accept_conn(int kind, int sock, void *handle, int *err);
void process_requests(); // handshakes, deadlines, then the queued requests
void kill_closed_contexts();
void kill_all_contexts();
void list_connections();
int context_count();

// Host identity.
bool load_host_identity();
void resolve_trouble();
void check_privileges();
std::string trouble_text(uint32_t mask);

// Timers.
void watchdog_timer(int kind, int value, void *handle, int *err);
void arm_tz_timer();
int tz_reset_hhmm(const char *value);
time_t next_reset(time_t now, int hhmm);
void copy_to_admin_log(FILE *file);
// Appends file, from its start, to the log at path; false (logged) when it
// could not be opened or written whole.
bool copy_to_log_file(FILE *file, const std::string &path);

// The mail queue (main thread): queue_mail puts a request first (absent
// sender "Keldrin", absent subject the assistance subject, absent
// recipients the holders of the input-request right); send_queued_mail
// sends and drops every request; mail_input_requests queues the assistance
// mail of each job prompt the watchdog found waiting too long.
bool queue_mail(const char *from, const char *subject, const char *to, const char *cc,
                const char *body, int flags, int *err);
void send_queued_mail();
void mail_input_requests();
std::string assistance_mail_body(const char *job, long long deadline);
// A prompt is waited on this long before the operators are mailed.
constexpr int kPromptMailSeconds = 60;

// Daemons and children.
// Starts a daemon for the port inquiry of waiter. True when waiter has its
// answer or waits for it (deferred until the daemon has reported its
// interfaces or its deadline passed); false with *err when the start failed.
bool invoke_daemon(int component, const char *qualifier, Context *waiter, int *err);
// A daemon started for this daemon's own duties: done (may be null) is told
// its outcome (err 0: it reported its interfaces) from the main loop. *pid
// is the process started.
using DaemonStarted = void (*)(int component, const std::string &qualifier, int pid, int err);
bool start_daemon(int component, const char *qualifier, DaemonStarted done, int *pid, int *err);
// The index daemon of the host named qualifier ended with status and value.
void index_daemon_ended(const std::string &qualifier, int status, int value);
// A start of the same daemon on its way: waiter waits for it too.
bool join_daemon_start(int component, const char *qualifier, Context *waiter);
// Takes in the reports of the daemons started, answers their waiters.
void pending_starts_pass();
// The INQ_PORT answer of a started daemon (a STATUS when err), and the
// waiting connection's next request.
void answer_port_inquiry(Context *ctx, int port, int err);
DaemonRecord *add_daemon_record(int component, const char *qualifier, int *err);
bool remove_daemon_record(DaemonRecord *record);
DaemonRecord *find_daemon(int component, const char *qualifier);
bool reap_daemons();
bool probe_local_port(int port);
void list_daemons();
// The command line of a daemon's start as it is logged: CVFORKPREFIX
// (when shorter than 324 characters), the program's leaf, the qualifier.
std::string daemon_command_line(const char *prefix, const char *path, const char *qualifier);
// The argument vector of the same start: the prefix's words by the
// tokenizer's rule, the program's path, the qualifier.
bool daemon_argv(const char *prefix, const char *path, const char *qualifier,
                 std::vector<std::string> *argv, int *err);
ChildRecord *find_child(int pid);
// Whether KILL may stop pid: a program or daemon this daemon started.
bool killable(int pid);
void add_child(ChildRecord *record);
void prune_children();
// For a program whose end event could not be added: when it has ended, its
// end is taken into exit (and the program reaped) as the event would have
// done it. Whether it was.
bool take_unwatched_end(int pid, cvu_run_record *exit);
bool notify_finished_children();
void check_children_alive();
void list_children();
bool notify_job(const rj_job *job, int operation, const JobNotice &args, int *err);
// Daemon flags (SET_FLAGS) for a daemon of this host (qualifier null or
// empty when none), carried by kdnotify: the daemon may itself be waiting
// on this one, which therefore never waits on it. When failed is given and
// the notifier ends without delivering, failed(component, qualifier,
// daemon_pid) runs from the main loop. False when the notifier cannot be
// started (*err).
bool notify_daemon_flags(int component, const char *qualifier, uint32_t flags,
                         void (*failed)(int, const std::string &, int), int daemon_pid,
                         int *err);
void change_notifier_fired(int kind, int value, void *handle, int *err);
void run_change_notifier();
void policy_change_notice();

// The NDMP listener on port (0: the "ndmp" service's, else 10000): 1 when
// listening, -1 when kdndmpd is not installed, 0 on failure.
int ndmp_listen(int port);
// The TCP/IP buffer size kdndmpd is started with (-S; 0: none).
bool ndmp_buffer_size(unsigned *size, int *err);

// The shared connection: this daemon's test of a communication error, the
// installation of the frame library's routines off the administrative
// server, and the main loop's look at the connection.
int is_comm_error(int error);
void setup_admin_comm();
// The shared connection's callbacks of a host that is not the
// administrative server.
void install_admin_comm();
void shared_conn_pass();

// The account a program started as a user runs under, from the user's
// domain list (triples: domain or "*", account, password form).
bool choose_account(const tx_text_list *list, cvd_credentials *out, int *err);
// The credentials_of hook of the program start: the user object's account.
int credentials_of(const uu_uuid *user, cvd_credentials *out, int *err);

// Command-line and file helpers.
bool add_option(std::string *line, const char *format, ...) __attribute__((format(printf, 2, 3)));
bool remove_file(const char *path);
void slash_path(char *out, const char *path);

} // namespace kd::svc

#endif
