// The program entry and the start-up of the daemon, in the order its steps
// depend on each other.
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <strings.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/catalog/catalog_database.h"
#include "core/catalog/database_ids.h"
#include "core/catalog/deleted_archives.h"
#include "core/config/configuration.h"
#include "core/devices/devices.h"
#include "core/devices/ndmp_interface_manager.h"
#include "core/devices/virtual_devices.h"
#include "core/jobs/dataset_manager.h"
#include "core/jobs/job_bin.h"
#include "core/jobs/job_manager.h"
#include "core/jobs/restart_manager.h"
#include "core/jobs/schedule_manager.h"
#include "core/jobs/summary_manager.h"
#include "core/media/device_manager.h"
#include "core/media/rotation_policy.h"
#include "core/messaging/background_io.h"
#include "core/messaging/connection_manager.h"
#include "core/messaging/service_daemon_requests.h"
#include "core/objects/class_objects.h"
#include "core/objects/device_objects.h"
#include "core/objects/duplication_policy_objects.h"
#include "core/objects/host_objects.h"
#include "core/objects/location_objects.h"
#include "core/objects/object_repository.h"
#include "core/objects/object_store.h"
#include "core/objects/storage_selector_objects.h"
#include "core/objects/user_objects.h"
#include "core/security/encryption_manager.h"
#include "core/security/network_security.h"
#include "core/util/remote_mail.h"
#include "core/tools/tools.h"
#include "core/util/utilities.h"
#include "platform/diagnostics/trace_buffer.h"
#include "platform/errors/errors.h"
#include "platform/events/event_manager.h"
#include "platform/files/file_io.h"
#include "platform/files/rock_files.h"
#include "platform/ipc/shared_memory.h"
#include "platform/logs/log_files.h"
#include "platform/logs/terminal_output.h"
#include "platform/memory/memory.h"
#include "platform/network/address_mapping.h"
#include "platform/network/network_database.h"
#include "platform/processes/option_parsing.h"
#include "platform/processes/program_manager.h"
#include "platform/streams/network_streams.h"
#include "platform/system/machine_info.h"
#include "platform/system/users_groups.h"
#include "platform/text/text.h"
#include "platform/text/uuid.h"
#include "platform/time/time_calendar.h"
#include "programs/kdserviced/internal/svcd_admin.h"
#include "programs/kdserviced/internal/svcd_completion.h"
#include "programs/kdserviced/internal/svcd_index.h"
#include "programs/kdserviced/internal/svcd_internal.h"
#include "programs/kdserviced/internal/svcd_jobs.h"
#include "programs/rdf/rdf.h"
#include "programs/kdserviced/svcd.h"
#include "platform/common/version.h"

namespace kd::svc
{

// The one Daemon object, which the other routines change in place. As a function-local static it
// is built at the first call, so it exists whenever a caller asks for it.
Daemon &daemon()
{
    static Daemon d;
    return d;
}

namespace
{

constexpr int kServiceComponent = 10;
constexpr int kTempDirMax = 3072;
// With the 15 characters of "/kdserviced.lck" and the terminator, the longest directory gives a
// path of 1008 + 15 + 1 = 1024 bytes.
constexpr size_t kRockDirMax = 1008;
constexpr int kDesiredFds = 4096;

// Environment switches of the event manager, taken before the options.
int set_evx_env(int argc, char **argv)
{
    for (int i = 1; i < argc; ++i) {
        const char *name = nullptr;
        if (strcasecmp(argv[i], "--evxthreadlog") == 0) name = "KDEVXTHREADLOG";
        if (strcasecmp(argv[i], "--evxthreadstress") == 0) name = "KDEVXTHREADSTRESS";
        // The last argument of setenv makes the switch win over a value already in the
        // environment.
        if (name != nullptr && setenv(name, "1", 1) != 0) return errno;
    }
    return 0;
}

// Runs after the options are parsed and before init_core. ts__init has to be done here because
// daemon_main calls ts__setup for the environment file before it starts the core modules.
void init_platform()
{
    rk__init();
    er__init();
    ev__init();
    fs__init();
    mm__init();
    nd__init();
    ns__init();
    ti__init();
    tx__init();
    ug__init();
    uu__init();
    log__init();
    trc__init();
    ssm__init();
    tio__init();
    service_notify("STATUS=platform modules ready");
    ts__init();
}

// Runs after the environment file was handled, since the peer check at the end takes its flags
// from trace_trust and env_file_loaded once; setting either field later would not change the
// check.
void init_core()
{
    cvu__init();
    wst__init();
    qdv__init();
    cvd__init();
    cvcf__init();
    qdb__init();
    qdb__local_init();
    qdbs__init();
    qda__init();
    qds__init();
    qbio__init();
    qsd__init();
    qnp__init();
    rvd__init();
    qor__init();
    qob__init();
    qho__init();
    qde__init();
    qcl__init();
    roc__init();
    qlo__init();
    qrp__init();
    qdp__init();
    qus__init();
    qsk__init();
    qsm__init();
    dvx__init();
    rre__init();
    rdf__init();
    rma__init();
    rj__init();
    rj__set_free_run_data_cb(free_job_run_data);
    qtl__init();
    qzn__init();
    qse__init();
    // The handshake's trust check: trust tracing from -T, and the test
    // address mapping once an environment file was loaded.
    Daemon &d = daemon();
    cvd__set_peer_check(qtl__trust_peer, (d.trace_trust ? QTL_TRUST_TRACE : 0) |
                                             (d.env_file_loaded ? QTL_TRUST_TEST_MODE : 0));
    service_notify("STATUS=core modules ready");
}

// Another instance holds the rock file: tell who, and end.
[[noreturn]] void another_instance(nd_iface_list *interfaces, int pid)
{
    Daemon &d = daemon();
    // Without a terminal, the encoded interface list goes to stdout for whatever program reads it,
    // unless -s was given, and the exit status tells that another instance runs. With a terminal,
    // a person gets readable lines on stderr and the plain failure status.
    if (!d.stdout_tty) {
        if (!d.silent_second && interfaces != nullptr) {
            char *text = nd__encode_iface_list(interfaces);
            if (text != nullptr) {
                std::fputs(text, stdout);
                std::fflush(stdout);
                mm__free("FSPnd/textual interface list", text);
            }
        }
        mm__free("FSPrk/interface list", interfaces);
        std::exit(SVCD_EXIT_OTHER_RUNNING);
    }
    std::fprintf(stderr, "%s already running on %s in pid %d, listening on --\n",
                 "KDN services daemon", d.host_name.c_str(), pid);
    for (int i = 0; interfaces != nullptr && i < interfaces->count; ++i)
        std::fprintf(stderr, "    %s\n", iface_text(interfaces->entries[i], true).c_str());
    tio__printf_to_syslog(6, "%s already running on %s in pid %d", "KDN services daemon",
                          d.host_name.c_str(), pid);
    mm__free("FSPrk/interface list", interfaces);
    std::exit(SVCD_EXIT_FAILURE);
}

// Makes the rock file the sign that one instance runs: rk__create fails with RK_ERR_EXISTS when
// another holds it and hands back that one's interfaces and pid. Needs d.temp_dir to be set. The
// descriptor stays in d.rock_fd, because daemon_main later writes the interfaces through it.
void take_rock_file()
{
    Daemon &d = daemon();
    if (d.temp_dir.size() > kRockDirMax)
        fatal_exit(0, "can't build pathname for creating rock file - pathname too long");
    d.rock_path = d.temp_dir + "/kdserviced.lck";
    nd_iface_list *interfaces = nullptr;
    int pid = 0, err = 0;
    if (!rk__create(d.rock_path.c_str(), 0600, &d.rock_fd, &interfaces, &pid, &err)) {
        // Does not return, so the lines below handle only the other errors.
        if (err == RK_ERR_EXISTS) another_instance(interfaces, pid);
        // Reset before fatal_exit, which ends in shut_down, so that no leftover value passes for
        // an open rock file there.
        d.rock_fd = -1;
        fatal_exit(err, "can't create/read rock file %s", d.rock_path.c_str());
    }
}

// Raises the soft limit to 4096 where the hard limit allows it and never lowers it. With soft 1024
// and hard 8192 the result is 4096; with soft 1024 and hard 2048 it is 2048. A failure is only
// logged, and the daemon goes on with the limit it has.
void raise_fd_limit()
{
    Daemon &d = daemon();
    rlimit rl{};
    if (getrlimit(RLIMIT_NOFILE, &rl) != 0) {
        log_msg(0, DMN_SVC_NOTE, errno + ER_SYSTEM_BASE, "Info: can't check fd limit");
        return;
    }
    // RLIM_INFINITY has to be handled before the cast to int below; d.fd_limit keeps its earlier
    // value in this case.
    if (rl.rlim_cur == RLIM_INFINITY) {
        log_msg(0, DMN_SVC_DEBUG1, 0, "this process permits unlimited fd's open");
        return;
    }
    if (rl.rlim_cur >= static_cast<rlim_t>(kDesiredFds)) {
        d.fd_limit = static_cast<int>(rl.rlim_cur);
        log_msg(0, DMN_SVC_DEBUG1, 0, "this process permits %d fd's open; no need to change it",
                d.fd_limit);
        return;
    }
    rlim_t want = kDesiredFds;
    // The soft limit cannot be set above the hard one, so the wish is cut to the hard limit
    // instead of letting setrlimit fail.
    if (rl.rlim_max != RLIM_INFINITY && rl.rlim_max < want) {
        log_msg(0, DMN_SVC_NOTE, 0, "max fd limit (%d) is less than desirable (%d)",
                static_cast<int>(rl.rlim_max), kDesiredFds);
        want = rl.rlim_max;
    }
    // Only the soft limit changes in the copy. The original rl is still needed to record the old
    // limit if setrlimit fails.
    rlimit raised = rl;
    raised.rlim_cur = want;
    if (setrlimit(RLIMIT_NOFILE, &raised) != 0) {
        log_msg(0, DMN_SVC_WARN, errno + ER_SYSTEM_BASE, "can't increase fd limit to %d",
                static_cast<int>(want));
        d.fd_limit = static_cast<int>(rl.rlim_cur);
        return;
    }
    d.fd_limit = static_cast<int>(want);
    log_msg(0, DMN_SVC_DEBUG1, 0, "increased fd limit to %d", d.fd_limit);
}

// Opens kdserviced.log in the temp directory and points the logger at it, which until then runs
// with no file. Needs d.temp_dir and an existing directory.
void open_log()
{
    Daemon &d = daemon();
    std::string path = d.temp_dir + "/kdserviced.log";
    int err = 0;
    // The daemon's own file, whoever made it before.
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd >= 0) {
        // The mode given to open counts only when the file is created, so a log left from an
        // earlier run gets 0600 here. The descriptor is then closed, as log__open opens the file
        // by its path.
        fchmod(fd, 0600);
        close(fd);
    }
    // A missing log file does not stop the daemon: the handle becomes -1, and daemon_main tests
    // for that before it changes the log's options.
    if (!log__open(path.c_str(), &d.log_handle, &err)) {
        d.log_handle = -1;
        return;
    }
    d.log_options = LOG_OPT_FULL_DATE | (d.stdout_tty ? LOG_OPT_STDERR : 0);
    log__set_default_options(d.log_handle, d.log_options, &err);
    dmn__logger_set_log(d.log_handle, d.log_options);
}

// The stop routine handed to dmn__logger_start. Before that call the logger has none, which is why
// fatal_exit also calls shut_down itself.
void stop_from_logger(int status)
{
    shut_down(status);
}

} // namespace

// Brings the daemon up step by step and then runs main_loop. The order matters: options before
// modules, the temp directory before the log and the rock file, the rock file before the port, the
// wake event before the signals. A step the daemon cannot do without ends in fatal_exit; the
// others are logged and passed over.
int daemon_main(int argc, char **argv)
{
    Daemon &d = daemon();
    hold_signals();
    // Asked now because stdout is closed further down when the daemon leaves the terminal;
    // open_log and another_instance use the saved answer.
    d.stdout_tty = isatty(1) != 0;
    int err = 0;
    pr__init();
    pr__register_arg0(argv[0], &err);
    pr__register_component(kServiceComponent, &err);
    go__init();
    mi__init();
    int status = parse_options(argc, argv);
    // Only -1 means go on. After -V or a bad port number the process ends here with that status,
    // before the platform modules are started.
    if (status != -1) return status;
    init_platform();
    // Loaded between the two groups of modules, so the core modules already start with the
    // variables of the file.
    if (!d.env_file.empty()) {
        if (!ts__setup(d.env_file.c_str())) {
            tio__printf(7, "error in setting up environment variables - exiting\n");
            shut_down(SVCD_EXIT_FAILURE);
        }
        d.env_file_loaded = true;
    }
    init_core();
    d.trouble = kTroubleAtStart;
    dmn__hold_std_fds();
    const char *leaf = nullptr;
    if (pr__arg0_leaf(&leaf, &err) && leaf != nullptr && *leaf != '\0') d.leaf = leaf;
    trc__set(1);
    // The logger starts with handle -1 because the temp directory, and so the log's path, is not
    // known yet; open_log gives it the file later.
    dmn__logger_start(-1, LOG_OPT_FULL_DATE, d.log_level, d.console ? 1 : 0, stop_from_logger);
    tio__set_callback(static_cast<const tio__callbacks *>(dmn__tio_callbacks()));

    char temp[kTempDirMax];
    if (!cvcf__local_tmp_dir(temp, sizeof temp, &err))
        fatal_exit(err, "can't determine temp dir name - exiting");
    d.temp_dir = temp;
    // Nobody else writes into the daemon's directory; children get the
    // usual mask.
    umask(022);
    int failed = 0;
    // The log, the rock file, the index queue and the journal are all placed under this directory,
    // so the daemon cannot start without it.
    if (!fs__vfy_dirs(d.temp_dir.c_str(), 1, 0755, &failed, &err))
        fatal_exit(err, "can't find/create %s directory - Exiting", d.temp_dir.c_str());
    open_log();

    char host[128] = "";
    // gethostname need not terminate a name that it had to cut. The array starts filled with zeros
    // and its last byte is held back, so the text ends in any case. On failure d.host_name keeps
    // its earlier value.
    if (gethostname(host, sizeof host - 1) == 0 && host[0] != '\0') d.host_name = host;
    d.start_time = time(nullptr);
    // The first due times lie between 45 and 300 seconds after the start. From then on each duty
    // sets its next time when it runs, as main_loop does by adding 60 seconds to next_child_check.
    d.next_log_prune = d.start_time + 45;
    d.next_transcript_cleanup = d.start_time + 120;
    d.next_temp_cleanup = d.start_time + 300;
    d.next_child_check = d.start_time + 60;
    d.next_vault_cleanup = d.start_time + 120;
    d.next_return_check = d.start_time + 60;

    service_notify("STATUS=taking the rock file");
    // Comes before the port is opened, so a second instance learns here who is running instead of
    // failing on a port in use.
    take_rock_file();

    const char *domain = nullptr;
    if (cvu__my_domain_name(&domain, &err) && domain != nullptr) {
        d.domain_name = domain;
        d.domain_known = true;
    } else {
        // Not fatal: the daemon runs on with domain_known unset, and the start line below shows
        // "[?]" for the domain.
        log_msg(0, DMN_SVC_ERROR, err, "can't determine NT domain");
    }

    service_notify("STATUS=listening");
    // Both the port and the event that accepts connections are needed; without either of them no
    // request could reach the daemon, so the start ends.
    if (!qtl__listen(QTL_LISTEN_OPEN, &d.listener, d.port, d.port, nullptr, -1, &err) ||
        !qtl__add_listen_ev(d.listener, accept_conn, "RPC accept connection event", &err))
        fatal_exit(err, "can't listen for connections");

    // Done only after the rock file and the port are taken, so that failures up to here still
    // reach the terminal. Closing 0 to 2 frees these numbers for the next files opened, so
    // dmn__hold_std_fds has to follow before anything else is opened. LOG_OPT_STDERR is dropped
    // because stderr is gone.
    if (!d.foreground) {
        close(0);
        close(1);
        close(2);
        dmn__hold_std_fds();
        d.log_options = LOG_OPT_FULL_DATE;
        if (d.log_handle >= 0) log__set_default_options(d.log_handle, d.log_options, &err);
        dmn__logger_set_log(d.log_handle, d.log_options);
    }
    log_msg(0, DMN_SVC_INFO, 0, "%s on %s (domain %s) pid %d", "kdserviced " KD_VERSION,
            d.host_name.c_str(), d.domain_known ? d.domain_name.c_str() : "[?]",
            static_cast<int>(getpid()));
    check_privileges();
    // Only the existence of boot_req counts, not its content; as long as the file is there, each
    // start ends here.
    if (access((d.temp_dir + "/boot_req").c_str(), F_OK) == 0)
        fatal_exit(0, "Please reboot before starting the %s service.", "Keldrin");
    // A result of 0 means that no NDMP listener came up. With -N the daemon goes on without one.
    if (ndmp_listen(d.ndmp_port) == 0 && !d.ndmp_optional)
        fatal_exit(0, "can't listen for NDMP connections");
    log_listen_ifaces(d.listener, "listening for requests", DMN_SVC_INFO);
    // The interfaces are known only after listening. Once written here, a second instance gets
    // them from rk__create and can print where this one listens.
    if (!rk__set_ifl(d.rock_fd, d.listener->interfaces, &err))
        fatal_exit(err, "can't write to rock file %s", d.rock_path.c_str());

    // Auto-reset: the wait that sees the signal also clears it, so one signal ends one wait. The
    // event is added without a routine, as waking the main loop is its whole effect.
    if (!ev__create_event_object(EV_AUTO_RESET, EV_NOT_SIGNALLED, &d.wake_event, &err))
        fatal_exit(err, "from CreateEvent");
    if (!ev__add(EV_EVENT, d.wake_event, nullptr, nullptr, "CVqsd supper", &err))
        fatal_exit(err, "adding supper");
    // Comes after the wake event is created and added; signals have been held since the top of
    // daemon_main.
    install_signals();

    // No certificate yet (the configuration reader sets what it has): SSL
    // only when a peer asks for it, and then anonymous.
    cvd__cache_ident_flags(CVD_IDENT_ANON_SSL);
    load_host_identity();
    setup_admin_comm();
    resolve_trouble();
    raise_fd_limit();
    if (d.admin_server) redistribute_deletions();
    // KDSERVICED_WATCHDOG_MS: the watchdog's interval instead of a minute,
    // for tests of what its passes do (token expiry, prompt mail).
    if (const char *v = std::getenv("KDSERVICED_WATCHDOG_MS"); v != nullptr && std::atoi(v) > 0)
        d.watchdog_ms = std::min(std::atoi(v), 60000);
    // The interval is final here: 500 from the environment stays 500, 90000 was cut to 60000, and
    // a text that atoi reads as 0 left the preset value.
    if (!ev__add(EV_REL_TIME, d.watchdog_ms, nullptr, watchdog_timer, "watchdog timer", &err))
        fatal_exit(err, "ev__add trouble with watchdog timer");
    arm_tz_timer();
    // The index updates acknowledged before this daemon last ended.
    if (!load_index_queue(d.temp_dir + "/" + kIndexQueueFile, &err))
        log_msg(0, DMN_SVC_ERROR, err, "can't read the index-update queue file");
    // Jobs acknowledged before this daemon last ended are lost: the
    // scheduler hears so.
    if (!journal_start(d.temp_dir, &err)) log_msg(0, DMN_SVC_ERROR, err, "can't open the job journal");
    // The scheduler this daemon starts takes them once it listens.
    if (!scheduler_runs_here()) journal_report_left();
    if (std::getenv("CVKEEPSTATE") != nullptr)
        log_msg(0, DMN_SVC_DEBUG1, 0, "keeping job state files");
    // Typed words only from a terminal or pipe that a daemon run by hand
    // keeps; a service has none.
    if (d.console && d.foreground && !d.service) start_console();
    // Sent last, so that a service manager counts the unit as started only when the port is open
    // and the saved queue and journal have been dealt with.
    service_notify("READY=1\nSTATUS=serving");
    main_loop();
    // main_loop returns only for a stop request, either at once or when idle, so this is the
    // normal end with status 0.
    shut_down(0);
}

} // namespace kd::svc

int svcd__main(int argc, char **argv)
{
    using namespace kd::svc;
    // Has to come before daemon_main, whose init_platform starts the event manager. parse_options
    // later accepts both switches without acting on them.
    set_evx_env(argc, argv);
    Daemon &d = daemon();
    // Only the first argument is looked at, and only its first two characters: "-fd" selects the
    // run by hand, while "-d -f" does not and is treated as a service start.
    if (argc > 1 && (std::strncmp(argv[1], "-f", 2) == 0 || std::strncmp(argv[1], "-V", 2) == 0))
        return daemon_main(argc, argv);
    // Otherwise the service of the unit; without its manager there is none
    // to serve.
    if (std::getenv("NOTIFY_SOCKET") == nullptr) return SVCD_EXIT_OK;
    // As a service the daemon has no console; the two fields are set before the options are read,
    // and start_console is then skipped.
    d.console = false;
    d.service = true;
    return daemon_main(argc, argv);
}
