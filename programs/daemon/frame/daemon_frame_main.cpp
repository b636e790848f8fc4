// The start-up of a domain daemon, in the order its steps depend on each
// other, and the main loop.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <unistd.h>

#include "core/config/configuration.h"
#include "core/messaging/connection_manager.h"
#include "core/security/network_security.h"
#include "core/tools/tools.h"
#include "core/util/utilities.h"
#include "platform/errors/errors.h"
#include "platform/events/event_manager.h"
#include "platform/files/file_io.h"
#include "platform/files/rock_files.h"
#include "platform/logs/log_files.h"
#include "platform/logs/terminal_output.h"
#include "platform/memory/memory.h"
#include "platform/network/network_database.h"
#include "platform/processes/program_manager.h"
#include "platform/streams/network_streams.h"
#include "platform/text/text.h"
#include "platform/text/uuid.h"
#include "platform/time/time_calendar.h"
#include "programs/daemon/connections/daemon_connections.h"
#include "programs/daemon/internal/daemon_frame_internal.h"
#include "programs/daemon/logger/daemon_logger.h"

namespace kd::dmn
{

Frame &frame()
{
    static Frame f;
    return f;
}

const void *terminal_callbacks();

} // namespace kd::dmn

namespace
{

using kd::dmn::Frame;
using kd::dmn::frame;

constexpr int kDefaultBody = 2144;
constexpr int kDefaultWatchdogMs = 60000;
constexpr int kTempDirMax = 3072;
// The connections' deadlines are looked at this often.
constexpr int kDeadlineTickMs = 1000;

bool decimal(const char *text)
{
    if (text == nullptr || *text == '\0') return false;
    for (const char *p = text; *p != '\0'; ++p)
        if (*p < '0' || *p > '9') return false;
    return true;
}

// The options: -1 to go on, else the status to end with.
int parse_options(int argc, char **argv)
{
    Frame &f = frame();
    const char *values = f.rec.value_letters != nullptr ? f.rec.value_letters : "";
    bool have_port = false;
    for (int i = 1; i < argc; ++i) {
        const char *a = argv[i];
        if (a[0] != '-' || a[1] == '\0') {
            if (have_port) {
                std::fputs(f.rec.usage, stderr);
                return DMN_EXIT_FATAL;
            }
            if (!decimal(a) || std::strlen(a) > 5 || std::atoi(a) > 65535) {
                std::fprintf(stderr, "bad port number: \"%s\"\n", a);
                return DMN_EXIT_FATAL;
            }
            f.port = std::atoi(a);
            have_port = true;
            continue;
        }
        for (const char *p = a + 1; *p != '\0'; ++p) {
            int letter = *p;
            switch (letter) {
            case 'd':
                f.level = f.rec.levels.debug2;
                continue;
            case 'M':
                f.trace_msg = true;
                continue;
            case 'c':
                f.trace_conn = true;
                continue;
            case 'U':
                f.memory_tracking = true;
                continue;
            case 'V':
                std::printf("%s\n", f.rec.version);
                return DMN_EXIT_OK;
            case '?':
                continue;
            default:
                break;
            }
            const char *value = nullptr;
            if (letter != ':' && std::strchr(values, letter) != nullptr) {
                value = p[1] != '\0' ? p + 1 : (i + 1 < argc ? argv[++i] : nullptr);
                if (value == nullptr) {
                    std::fputs(f.rec.usage, stderr);
                    return DMN_EXIT_FATAL;
                }
            }
            if (f.rec.option == nullptr || !f.rec.option(letter, value)) {
                std::fputs(f.rec.usage, stderr);
                return DMN_EXIT_FATAL;
            }
            if (value != nullptr) break;
        }
    }
    return -1;
}

void start_sleep()
{
    const char *v = std::getenv("CVSTARTSLEEP");
    if (!decimal(v)) return;
    long seconds = std::strtol(v, nullptr, 10);
    if (seconds <= 0) return;
    timespec ts{seconds, 0};
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

void init_modules()
{
    er__init();
    ev__init();
    fs__init();
    mm__init();
    nd__init();
    ns__init();
    rk__init();
    ti__init();
    tx__init();
    log__init();
    uu__init();
    tio__init();
    cvu__init();
    cvd__init();
    cvcf__init();
    qtl__init();
    qzn__init();
}

void open_log()
{
    Frame &f = frame();
    int err = 0;
    if (f.rec.open_log != nullptr) {
        if (!f.rec.open_log(&f.log_handle, &err)) {
            f.log_handle = -1;
            er__printf(err, "Error: can't open %s log", f.rec.program);
            std::exit(DMN_EXIT_FATAL);
        }
        f.log_options = LOG_OPT_FULL_DATE | (f.interactive ? LOG_OPT_STDERR : 0);
        log__set_default_options(f.log_handle, f.log_options, &err);
        return;
    }
    f.log_path = f.temp_dir + "/" + (f.rec.log_name != nullptr ? f.rec.log_name : "daemon.log");
    // The daemon's own file, whoever made it before.
    int fd = open(f.log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd >= 0) {
        fchmod(fd, 0600);
        close(fd);
    }
    if (!log__open(f.log_path.c_str(), &f.log_handle, &err)) {
        f.log_handle = -1;
        std::fprintf(stderr, "Error: can't open log file %s - %s\n", f.log_path.c_str(),
                     er__get_error(err));
        std::exit(DMN_EXIT_FATAL);
    }
    f.log_options = LOG_OPT_FULL_DATE | (f.interactive ? LOG_OPT_STDERR : 0);
    log__set_default_options(f.log_handle, f.log_options, &err);
}

// Another copy holds the rock file: tell who, and end.
[[noreturn]] void another_copy(nd_iface_list *interfaces, int pid)
{
    Frame &f = frame();
    if (!f.interactive) {
        char *text = interfaces != nullptr ? nd__encode_iface_list(interfaces) : nullptr;
        if (text != nullptr) {
            std::printf("%s\n", text);
            std::fflush(stdout);
            mm__free("FSPnd/textual interface list", text);
        }
        mm__free("FSPrk/interface list", interfaces);
        std::exit(DMN_EXIT_SECOND_COPY);
    }
    std::printf("%s already running in pid %d, listening on --\n", f.rec.title, pid);
    char buf[256];
    for (int i = 0; interfaces != nullptr && i < interfaces->count; ++i)
        std::printf("    %s\n", dmn__listen_addr_text(&interfaces->entries[i], buf, 1));
    std::fflush(stdout);
    mm__free("FSPrk/interface list", interfaces);
    std::exit(DMN_EXIT_FATAL);
}

void take_rock_file()
{
    Frame &f = frame();
    f.rock_path = f.temp_dir + "/" + f.rec.rock_name;
    nd_iface_list *interfaces = nullptr;
    int pid = 0, err = 0;
    if (!rk__create(f.rock_path.c_str(), 0600, &f.rock_fd, &interfaces, &pid, &err)) {
        f.rock_fd = -1;
        if (err == RK_ERR_EXISTS) another_copy(interfaces, pid);
        dmn__fatal(err, "can't create/read rock file %s", f.rock_path.c_str());
    }
}

// What the invoker reads is written: standard output and error are closed
// and only the file log is kept.
void leave_invoker()
{
    Frame &f = frame();
    int err = 0;
    std::fflush(stdout);
    close(1);
    close(2);
    dmn__hold_std_fds();
    f.log_options &= ~static_cast<unsigned>(LOG_OPT_STDERR);
    log__set_default_options(f.log_handle, f.log_options, &err);
}

void listen_and_announce()
{
    Frame &f = frame();
    int err = 0;
    uint16_t low = 0, high = 0;
    if (f.port >= 0) {
        low = high = static_cast<uint16_t>(f.port);
    } else {
        cvd__daemon_port_range(f.rec.component, &low, &high);
    }
    if (!qtl__listen(QTL_LISTEN_OPEN, &f.listener, low, high, nullptr, f.rock_fd, &err))
        dmn__fatal(err, "can't listen for connections");
    if (f.interactive) return;
    // The invoker reads this line to learn the port.
    char *text =
        f.listener->interfaces != nullptr ? nd__encode_iface_list(f.listener->interfaces) : nullptr;
    if (text != nullptr) {
        std::printf("%s\n", text);
        mm__free("FSPnd/textual interface list", text);
    }
    leave_invoker();
}

// A daemon listening its own way: its listener, then the invoker's pipe
// left as for the network listener.
void listen_own_way()
{
    Frame &f = frame();
    int err = 0;
    if (!f.rec.listen(&err)) dmn__fatal(err, "can't listen for connections");
    if (!f.interactive) leave_invoker();
}

void log_start_lines()
{
    Frame &f = frame();
    const dmn_levels &l = f.rec.levels;
    dmn__log(0, l.xcr, 0, "%s on %s pid %d", f.rec.version, f.host_name.c_str(),
             static_cast<int>(getpid()));
    if (f.rec.listen != nullptr) return; // the daemon names its own endpoint
    const nd_iface_list *list = f.listener != nullptr ? f.listener->interfaces : nullptr;
    if (list == nullptr || list->count == 0) {
        dmn__log(0, l.warn, 0, "%s on port (unknown), no interfaces", "listening for requests");
        return;
    }
    int port = 0, err = 0;
    if (!nd__get_port_number(&list->entries[0].address, &port, &err)) port = 0;
    dmn__log(0, l.info, 0, "%s on port %d, interfaces:", "listening for requests", port);
    char buf[256];
    for (int i = 0; i < list->count; ++i)
        dmn__log(0, l.info, 0, "    %s", dmn__listen_addr_text(&list->entries[i], buf, 0));
}

void deadline_tick(int, int, void *, int *err)
{
    int e = 0;
    ev__refresh_timer(kDeadlineTickMs, kDeadlineTickMs, nullptr, &e);
    *err = 0;
}

void main_loop()
{
    Frame &f = frame();
    int err = 0;
    ev__add(EV_REL_TIME, kDeadlineTickMs, nullptr, deadline_tick, "connection deadline timer",
            &err);
    for (;;) {
        f.idle = true;
        if (f.quit == DMN_QUIT_NOW || (f.quit == DMN_QUIT_QUIESCENT && dmn__quiescent())) break;
        kd::dmn::process_requests();
        if (f.kill_closed) {
            f.kill_closed = false;
            dmn__kill_closed_contexts();
            f.idle = false;
        }
        if (f.rec.work != nullptr && f.rec.work() != 0) f.idle = false;
        if (!f.idle) continue;
        if (f.first_idle && f.interactive && f.helper_event >= 0) {
            f.first_idle = false;
            ev__set_event_object(f.helper_event, &err);
        }
        if (!ev__wait(&err) && err != 0 && err != EV_ERR_NO_EVENTS)
            dmn__log(DMN_FATAL, f.rec.levels.fatal, err, "ev__wait trouble");
        // The peers the wait found ready with the one it served are read now,
        // so that the next pass serves all their requests in one look at the
        // connections instead of one pass each.
        while (ev__dispatch_queued(&err)) {
        }
        if (err != 0) dmn__log(DMN_FATAL, f.rec.levels.fatal, err, "ev__wait trouble");
    }
}

} // namespace

int dmn__main(const dmn_daemon *daemon, int argc, char **argv)
{
    Frame &f = frame();
    f.rec = *daemon;
    if (f.rec.max_length <= 0) f.rec.max_length = kDefaultBody;
    if (f.rec.body_size <= 0) f.rec.body_size = kDefaultBody;
    f.watchdog_ms = f.rec.watchdog_ms > 0 ? f.rec.watchdog_ms : kDefaultWatchdogMs;
    f.level = f.rec.default_level;
    // The shutdown signal waits until its event is in place.
    sigset_t term;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    sigprocmask(SIG_BLOCK, &term, nullptr);
    int err = 0;
    pr__init();
    pr__register_arg0(argv[0], &err);
    pr__register_component(f.rec.component, &err);
    int status = parse_options(argc, argv);
    if (status != -1) return status;
    start_sleep();
    init_modules();
    dmn__hold_std_fds();
    if (f.memory_tracking) mm__enable_tracking();
    if (f.rec.object_flags != 0) {
        // Each call reports its own failure. A host with no identity in a
        // domain has nothing to serve: its daemon ends normally, unless the
        // daemon is there for a local client (the proxy) that must learn
        // it was not served.
        const int quiet = f.rec.object_flags & QTL_INIT_QUIET;
        if (!qtl__init_objects(QTL_INIT_IDENTITY_ONLY | quiet, &err)) {
            if (!f.rec.identity_required) std::exit(DMN_EXIT_OK);
            er__printf(err, "can't register our host id - exiting");
            std::exit(DMN_EXIT_FATAL);
        }
        // Past it, a service daemon of the administrative server that cannot
        // be reached, or that knows neither this host nor the server, is a
        // failure, which whoever started the daemon must not take for an end.
        if ((f.rec.object_flags & QTL_INIT_IDENTITY_ONLY) == 0 &&
            !qtl__init_objects(f.rec.object_flags | QTL_INIT_KEEP_IDENTITY, &err))
            std::exit(DMN_EXIT_FATAL);
        // This host's identity alone sets up no object store.
        f.objects = (f.rec.object_flags & QTL_INIT_IDENTITY_ONLY) == 0;
    }
    f.interactive = isatty(1) != 0;
    char temp[kTempDirMax];
    if (!cvcf__local_tmp_dir(temp, sizeof temp, &err)) {
        er__printf(err, "Error: can't make %s log directory", f.rec.program);
        std::exit(DMN_EXIT_FATAL);
    }
    f.temp_dir = temp;
    int failed = 0;
    if (!fs__vfy_dirs(f.temp_dir.c_str(), 1, 0700, &failed, &err)) {
        er__printf(err, "Error: can't make %s log directory", f.rec.program);
        std::exit(DMN_EXIT_FATAL);
    }
    open_log();
    kd::dmn::install_crash_dump();
    tio__set_callback(static_cast<const tio__callbacks *>(kd::dmn::terminal_callbacks()));
    // Started by a service daemon: its pipe is all this daemon keeps of
    // what it inherited.
    if (!f.interactive) cvd__finish_invoke(1);
    if (f.rec.listen != nullptr) {
        listen_own_way();
        f.started = true;
    } else {
        take_rock_file();
        listen_and_announce();
        f.started = true;
        if (!qtl__add_listen_ev(f.listener, kd::dmn::dmn__accept, "RPC accept connection event",
                                &err))
            dmn__fatal(err, "can't register connection events");
    }
    const char *name = nullptr;
    // A daemon that reads the object store only at its first request (the
    // service daemon that started it waits on it meanwhile) has no host
    // object yet: the machine's own name stands for it until then.
    if (cvu__get_host_name(&name, &err) && name != nullptr && *name != '\0')
        f.host_name = name;
    else if (nd__my_host_name(&name, &err) && name != nullptr && *name != '\0')
        f.host_name = name;
    else
        dmn__log(0, f.rec.levels.error, err, "can't get my own host name");
    const char *domain = nullptr;
    if (cvu__my_domain_name(&domain, &err) && domain != nullptr)
        f.domain_name = domain;
    else
        dmn__log(0, f.rec.levels.debug1, err, "can't determine NT domain");
    log_start_lines();
    if (f.interactive) kd::dmn::start_console();
    kd::dmn::install_shutdown_event();
    if (f.rec.start != nullptr && !f.rec.start(&err))
        dmn__fatal(err, "can't start %s", f.rec.program);
    kd::dmn::start_watchdog();
    kd::dmn::arm_tz_timer(true);
    main_loop();
    dmn__exit(DMN_EXIT_OK);
}

int dmn__quiescent(void)
{
    Frame &f = frame();
    if (kd::dmn::context_count() != 0) return 0;
    return f.rec.quiescent == nullptr || f.rec.quiescent();
}

int dmn__trace_conn(void)
{
    return frame().trace_conn ? 1 : 0;
}

int dmn__trace_msg_on(void)
{
    return frame().trace_msg ? 1 : 0;
}

int dmn__interactive(void)
{
    return frame().interactive ? 1 : 0;
}

void dmn__request_quit(int how)
{
    Frame &f = frame();
    if (how > f.quit) f.quit = how;
    f.idle = false;
}
