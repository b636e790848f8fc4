// The program's start: modules, options, the role's log, then the role.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/resource.h>
#include <unistd.h>

#include "core/config/configuration.h"
#include "core/messaging/connection_manager.h"
#include "core/messaging/service_daemon_requests.h"
#include "core/security/network_security.h"
#include "core/tools/tools.h"
#include "core/util/utilities.h"
#include "ndmp/common/connection/ndmp_connection.h"
#include "platform/diagnostics/measurement_timers.h"
#include "platform/errors/errors.h"
#include "platform/ipc/post_wait.h"
#include "platform/logs/log_files.h"
#include "platform/logs/terminal_output.h"
#include "platform/memory/memory.h"
#include "platform/network/network_database.h"
#include "platform/processes/option_parsing.h"
#include "platform/processes/program_manager.h"
#include "platform/system/machine_info.h"
#include "platform/text/text.h"
#include "platform/time/time_calendar.h"
#include "programs/daemon/levels/daemon.h"
#include "programs/kdndmpd/internal/ndmpd_internal.h"
#include "programs/kdndmpd/services/ndmpd_service.h"
#include "platform/common/version.h"

namespace kd::ndmpd
{

// The one state record that the options, the log callback and the startup code share. It is built
// on the first call, so no static initialization order matters.
Program &program()
{
    static Program p;
    return p;
}

// Writes one byte to the login notice descriptor and closes it. fd is a reference into the
// options, so setting it to -1 makes a later call do nothing.
void tell_login()
{
    int &fd = program().options.login_notice;
    if (fd < 0) return;
    const char byte = 'L';
    // Only an interrupted write is tried again; after any other error the descriptor is still
    // closed.
    while (write(fd, &byte, 1) < 0 && errno == EINTR) {
    }
    close(fd);
    fd = -1;
}

} // namespace kd::ndmpd

namespace
{

using kd::ndmpd::program;

// The position is the timer's number: ndmpdMain names timers 0 to 5 from this array, so its loop
// bound must change with the number of entries.
const char *const kTimerNames[] = {
    "dataRead system read() calls", "Blocking select()s",     "Non-blocking select()s",
    "Mover state \"listen\"",       "Mover state \"active\"", "Mover state \"paused\"",
};

// The codes start at 1, as the row that ends kOptions has 0. They are combined with the GO_ flags
// there and separated again by GO_CODE_MASK, so they must fit within that mask.
enum : unsigned {
    kOptBreak = 1,
    kOptMode,
    kOptDebug,
    kOptIgnored,
    kOptArea,
    kOptDriverDebug,
    kOptMemory,
    kOptTimers,
    kOptPort,
    kOptSocket,
    kOptBuffer,
    kOptLoginNotice,
    kOptTrace,
    kOptDiscard,
    kOptVersion,
    kOptUsage,
};

// Letters are case sensitive: s is a socket, S a buffer size. Values are all taken as text and
// converted in parse_options. A new option needs a row here, a code above and a case there.
const go__option kOptions[] = {
    {'b', "", 0, kOptBreak},
    {'c', "", 0, GO_TAKES_VALUE | GO_KIND_TEXT | kOptMode},
    {'d', "", 0, kOptDebug},
    {'f', "", 0, kOptIgnored},
    {'i', "", 0, GO_TAKES_VALUE | GO_KIND_TEXT | kOptArea},
    {'K', "", 0, GO_TAKES_VALUE | GO_KIND_TEXT | kOptDriverDebug},
    {'m', "", 0, kOptMemory},
    {'M', "", 0, kOptTimers},
    {'p', "", 0, GO_TAKES_VALUE | GO_KIND_TEXT | kOptPort},
    {'s', "", 0, GO_TAKES_VALUE | GO_KIND_TEXT | kOptSocket},
    {'S', "", 0, GO_TAKES_VALUE | GO_KIND_TEXT | kOptBuffer},
    {'L', "", 0, GO_TAKES_VALUE | GO_KIND_TEXT | kOptLoginNotice},
    {'t', "", 0, kOptTrace},
    {'T', "", 0, kOptDiscard},
    {'V', "", 0, kOptVersion},
    {'?', "", 0, kOptUsage},
    {0, nullptr, 0, 0},
};

void usage(const char *arg0)
{
    std::fprintf(stderr, "usage: %s [-d] [-K <driverdebuglevel>] [-p <port>]\n", arg0);
    std::fprintf(stderr, "usage: %s -V\n", arg0);
}

// A number with base detection (decimal, 0x hex, leading-zero octal).
long number(const char *text, int base = 0)
{
    // Null or non-numeric text gives 0. With base 0, "0x10" is 16 and "010" is 8; with base 16, as
    // for -K, "10" is 16.
    return std::strtol(text != nullptr ? text : "0", nullptr, base);
}

// Descriptors this process was handed beyond the standard three.
void note_inherited_fds()
{
    // If the directory can't be opened the list stays empty, and ndmpdMain then closes nothing.
    DIR *d = opendir("/proc/self/fd");
    if (d == nullptr) return;
    int own = dirfd(d);
    while (dirent *e = readdir(d)) {
        int fd = std::atoi(e->d_name);
        // The entries "." and ".." become 0 through atoi and fail the first test. The descriptor
        // that opendir itself uses is left out, as closedir ends it.
        if (fd > 2 && fd != own) program().inherited_fds.push_back(fd);
    }
    closedir(d);
}

// Whether fd is an event object (an eventfd).
bool is_event(int fd)
{
    // readlink adds no terminator; the zero fill and the byte held back supply it.
    char target[64] = {};
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    const ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
    return n > 0 && std::strcmp(target, "anon_inode:[eventfd]") == 0;
}

// The terminal output of the process, a line at a time into the log.
int log_output(int level, const char *prefix, const char *text)
{
    // Text gathers in pending until a newline arrives. For example "ab" and then "c\nd", without
    // prefixes, logs "abc" and keeps "d". A line is logged at the level of the call that completed
    // it.
    kd::ndmpd::Program &p = program();
    if (level < p.log_level || text == nullptr) return 0;
    if (prefix != nullptr) p.pending += prefix;
    p.pending += text;
    for (size_t nl; (nl = p.pending.find('\n')) != std::string::npos;) {
        std::string line = p.pending.substr(0, nl);
        p.pending.erase(0, nl + 1);
        log__write(p.log_handle, static_cast<unsigned>(level), 0, 0, 0, "%s", line.c_str());
    }
    return static_cast<int>(std::strlen(text));
}

// There is no input behind the log, so every read fails.
int log_read(int, char *, int)
{
    return -1;
}

const tio__callbacks kLogCallbacks = {log_output, log_read};

void cvd_debug_print(int, const char *text)
{
    tio__printf(1, "    CVD: %s", text);
}

void init_modules()
{
    er__init();
    go__init();
    pw__init();
    ti__init();
    mm__init();
    tx__init();
    tio__init();
    log__init();
    nd__init();
    mi__init();
    cvcf__init();
    cvu__init();
    qsd__init();
    qtl__init();
    // Locates this host's identity wallet and revocation list, which the
    // TLS handshakes of the control and data connections prove the host
    // with.
    qzn__init();
    tmr__init();
    ndmp__init();
}

// Ends modules in the reverse of their starting order. The log, terminal output and memory modules
// are left out because they are still needed: ndmpdCloseLog ends the first two and
// ndmpdExitCleanup the last.
void term_modules()
{
    ndmp__term();
    tmr__term();
    qzn__term();
    qtl__term();
    qsd__term();
    cvu__term();
    cvcf__term();
    mi__term();
    nd__term();
    tx__term();
    ti__term();
    pw__term();
    go__term();
    er__term();
}

} // namespace

namespace kd::ndmpd
{

// Parses the command line into the program's options. Returns -1 to go on,
// else the exit status.
int parse_options(int argc, char **argv)
{
    Options &o = program().options;
    go__result *result = nullptr;
    // The program's name is skipped. A failed parse returns before the loop, and the status is the
    // usage error.
    if (!go__parse(0, argc - 1, argv + 1, kOptions, &result, nullptr)) return NDMPD_EXIT_USAGE;
    go__item item{};
    int status = -1;
    while (status == -1 && go__next(result, &item)) {
        // GO_NAME marks an argument that is not an option and is compared before masking. The
        // program takes no such arguments, so one ends the parse with the usage text.
        switch (item.code == GO_NAME ? GO_NAME : item.code & GO_CODE_MASK) {
        case GO_NAME:
            usage(argv[0]);
            status = NDMPD_EXIT_USAGE;
            break;
        case kOptBreak: // a debugger's break on Windows; nothing to stop here
        case kOptIgnored:
            break;
        case kOptMode: {
            long mode = number(item.text);
            if (mode != NDMPD_MODE_DATA && mode != NDMPD_MODE_MOVER) {
                tio__printf(7, "invalid value for startup mode -c, ignoring it\n");
                status = NDMPD_EXIT_USAGE;
            }
            o.mode = static_cast<int>(mode);
            break;
        }
        case kOptDebug: {
            // Starts from the level read_policies left. From INFO, one -d gives DEBUG1 and a
            // second DEBUG2; from any other level, the first already gives DEBUG2.
            program().log_level =
                program().log_level == DMN_LEVEL_INFO ? DMN_LEVEL_DEBUG1 : DMN_LEVEL_DEBUG2;
            ++o.debug;
            tio__printf(0, "Note: highest file descriptor number is %d\n", program().highest_fd);
            break;
        }
        case kOptArea:
            o.area_name = item.text != nullptr ? item.text : "";
            break;
        case kOptDriverDebug:
            // Presetting the driver's level needs the device layer, which
            // the session does not open yet.
            o.driver_debug = static_cast<unsigned>(number(item.text, 16));
            break;
        case kOptMemory:
            o.memory_tracking = true;
            mm__enable_tracking();
            break;
        case kOptTimers:
            o.print_timers = true;
            break;
        case kOptPort:
            o.port = static_cast<int>(number(item.text));
            break;
        case kOptSocket:
            // Port and socket share one field, told apart by sign: "-p 10000" stores 10000 and "-s
            // 5" stores -5. If both are given, the later one wins.
            o.port = -static_cast<int>(number(item.text));
            break;
        case kOptLoginNotice:
            o.login_notice = static_cast<int>(number(item.text));
            // The three standard descriptors can't serve as the notice; -1 turns it off.
            if (o.login_notice < 3) o.login_notice = -1;
            break;
        case kOptBuffer: {
            long size = number(item.text);
            // A size of 0, which non-numeric text also gives, is stored as 65537.
            o.tcp_buffer = size == 0 ? 65537u : static_cast<unsigned>(size);
            break;
        }
        case kOptTrace:
            ++o.mover_trace;
            break;
        case kOptDiscard:
            ++o.mover_discard;
            break;
        case kOptVersion:
            pr__print_version("Keldrin NDMP server " KD_VERSION);
            status = NDMPD_EXIT_OK;
            break;
        case kOptUsage:
            usage(argv[0]);
            status = NDMPD_EXIT_OK;
            break;
        default:
            break;
        }
    }
    go__free(&result);
    return status;
}

// The testing policy's level name, when the class can be read and the name
// is known; the progress interval from the operations policy.
void read_policies()
{
    void *record = nullptr;
    int err = 0;
    // If the class can't be read, the level set before this call stays.
    if (cvcf__get_class(CVCF_CLASS_TESTING, 0, &record, &err) && record != nullptr)
        dmn__log_level_value(static_cast<cvcf_testing_record *>(record)->kdndmpd_debug_level,
                             &program().log_level);
    record = nullptr;
    if (cvcf__get_class(CVCF_CLASS_OPERATIONS, 0, &record, &err) && record != nullptr) {
        const cvu_duration &d =
            static_cast<cvcf_operations_record *>(record)->progress_update_frequency;
        int later = 259200;
        // The unit and count become seconds by adding them to a fixed time and taking the
        // difference: a result of 259500 means 300. If later is left untouched the difference is
        // 0, which the minimum below raises to 30.
        ti__adjust_time(259200, TI_ADD, d.unit, d.count, &later);
        int seconds = later - 259200;
        program().progress_interval = seconds < 30 ? 30 : seconds;
    }
}

} // namespace kd::ndmpd

extern "C" {

// Returns 0 when there is no usable log, which ends the program. Once the log is open the result
// is 1, even if its configuration can't be read or pruning fails.
int ndmpdOpenLog(int mode)
{
    char dir[1024];
    int err = 0;
    if (!cvcf__local_tmp_dir(dir, sizeof dir, &err)) {
        tio__printf(7, "can't find local temp dir\n");
        return 0;
    }
    const char *name = mode == NDMPD_MODE_DATA    ? "kdndmpdds.log"
                       : mode == NDMPD_MODE_MOVER ? "kdndmpdms.log"
                                                  : "kdndmpd.log";
    std::string path = std::string(dir) + "/" + name;
    kd::ndmpd::Program &p = program();
    if (path.size() > 259 || !log__open(path.c_str(), &p.log_handle, &err)) {
        tio__printf(7, "%s\n",
                    mode == NDMPD_MODE_DATA    ? "can't construct data service log file pathname"
                    : mode == NDMPD_MODE_MOVER ? "can't construct mover service log file pathname"
                                               : "can't construct log file pathname");
        return 0;
    }
    // isatty has to be asked here, before ndmpdMain points descriptor 1 at /dev/null.
    log__set_default_options(p.log_handle, isatty(1) ? 0x1102u : 0x1100u, &err);
    // From here on tio__printf output passes through log_output into the file, so the handle must
    // already be open.
    tio__set_callback(&kLogCallbacks);
    void *record = nullptr;
    if (!cvcf__get_class(CVCF_CLASS_LOGS, 0, &record, &err) || record == nullptr) {
        char text[256];
        tio__printf(7, "can't get log configuration data - %s\n", er__text(err, text, sizeof text));
        return 1;
    }
    const cvu_duration &keep = static_cast<cvcf_logs_record *>(record)->log_retain_time;
    int next = 0;
    // A log not yet written (the installation's first session) has nothing
    // to prune.
    if (keep.unit != CVU_UNIT_DISABLED &&
        !log__prune(p.log_handle, keep.unit, keep.count, &next, &err) && err != 0 &&
        err != ENOENT) {
        char text[256];
        tio__printf(7, "can't prune log file - %s\n", er__text(err, text, sizeof text));
    }
    return 1;
}

void ndmpdCloseLog(void)
{
    kd::ndmpd::Program &p = program();
    // The callback goes first, so that no output reaches a handle about to be closed. An
    // unfinished line in pending is dropped, not logged.
    tio__set_callback(nullptr);
    p.pending.clear();
    p.pending.shrink_to_fit();
    int err = 0;
    if (p.log_handle >= 0) log__close(p.log_handle, &err);
    p.log_handle = -1;
    log__term();
    tio__term();
}

void ndmpdExitCleanup(void)
{
    kd::ndmpd::Program &p = program();
    // The timers are dumped while their module and the log still exist.
    if (p.options.print_timers || p.log_level <= DMN_LEVEL_DEBUG1) tmr__dump(3);
    term_modules();
    ndmpdCloseLog();
    // Comes after the other modules have ended, so what they release on the way out is not
    // reported, and before mm__term ends the tracking.
    if (p.options.memory_tracking) mm__dump();
    mm__term();
}

int ndmpdMain(int argc, char **argv)
{
    kd::ndmpd::Program &p = program();
    p = kd::ndmpd::Program{};
    // Must come before anything here opens a descriptor, or the program's own would be listed as
    // inherited and closed later.
    note_inherited_fds();
    pr__init();
    int err = 0;
    pr__register_arg0(argv[0], &err);
    pr__register_component(NDMPD_COMPONENT, &err);
    init_modules();
    p.log_level = DMN_LEVEL_INFO;
    if (const char *delay = std::getenv("KDNDMPDSTARTDELAY")) {
        char *end = nullptr;
        long seconds = std::strtol(delay, &end, 10);
        // The whole text must be a positive number: "5" waits five seconds, while "5s", "0" and an
        // empty value are ignored.
        if (end != delay && *end == '\0' && seconds > 0) pr__sleep(static_cast<int>(seconds));
    }
    cvu_host_id id{};
    // Registration is tried only if the ID was read. Both results are kept and judged after the
    // log is open, so that the errors are written there.
    p.host_id_read = cvcf__local_read_host_id(&id, &err) != 0;
    p.host_id_registered = p.host_id_read && cvu__register_host_id(&id, &err) != 0;
    cvu__free_host_id_contents(&id);
    for (int i = 0; i < 6; ++i)
        tmr__set_name(i, kTimerNames[i], &err);
    // Before parse_options, so that -d raises the level the policy chose.
    kd::ndmpd::read_policies();
    long current = 0, maximum = 0;
    // Descriptors count from 0, so a limit of 1024 gives 1023. This too comes before
    // parse_options, which prints it for -d.
    if (pr__get_rlimit(RLIMIT_NOFILE, &current, &maximum, &err))
        p.highest_fd = static_cast<int>(current) - 1;

    int status = kd::ndmpd::parse_options(argc, argv);
    if (status != -1) {
        ndmpdExitCleanup();
        return status;
    }
    if (!ndmpdOpenLog(p.options.mode)) {
        ndmpdExitCleanup();
        return NDMPD_EXIT_USAGE;
    }
    cvd__set_db_flags(1, cvd_debug_print, &err);
    if (!p.host_id_read) {
        tio__printf(7, "Error: can't read local host ID\n");
        ndmpdExitCleanup();
        return NDMPD_EXIT_NO_HOST_ID;
    }
    if (!p.host_id_registered) {
        tio__printf(7, "Error: can't register local host ID\n");
        ndmpdExitCleanup();
        return NDMPD_EXIT_HOST_ID_NOT_REGISTERED;
    }
    // Standard input and output lead nowhere from here on; what the process
    // was handed beyond them (but the served socket) is not its own.
    int null_fd = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null_fd >= 0) {
        // dup2 leaves the copies without close-on-exec, so programs started later inherit them. If
        // open returned one of the standard three, the check below keeps it open.
        dup2(null_fd, 0);
        dup2(null_fd, 1);
        if (null_fd > 2) close(null_fd);
    }
    // A login notice must be a descriptor this process was handed.
    bool notice_kept = false;
    for (int fd : p.inherited_fds) {
        // With "-s 5" the port is -5 and descriptor 5 is kept for ndmpRun. With a listening port
        // the negated value is below 0 and matches none.
        if (fd == -p.options.port) continue;
        if (fd == p.options.login_notice && fd != -p.options.port &&
            fcntl(fd, F_SETFD, FD_CLOEXEC) == 0) {
            notice_kept = true;
            continue;
        }
        // A service keeps the wake-up event of the session that started it
        // (its programs do not get it).
        if (fd == NDMPD_SESSION_WAKE_FD && p.options.mode != NDMPD_MODE_SESSION && is_event(fd) &&
            fcntl(fd, F_SETFD, FD_CLOEXEC) == 0) {
            p.session_wake = fd;
            continue;
        }
        if (fd == NDMPD_SERVICE_REQUEST_FD && p.options.mode != NDMPD_MODE_SESSION &&
            is_event(fd) && fcntl(fd, F_SETFD, FD_CLOEXEC) == 0) {
            p.request_event = fd;
            continue;
        }
        close(fd);
    }
    // A number that was not in the inherited list is forgotten, so tell_login can't write to and
    // close some unrelated descriptor.
    if (!notice_kept) p.options.login_notice = -1;
    if (chdir("/") != 0)
        tio__printf(6, "kdndmpd: can't change directory to / - %s\n", std::strerror(errno));

    // A service process ends here and never handles NDMP connections itself.
    if (p.options.mode != NDMPD_MODE_SESSION) {
        int status = kd::ndmpd::run_service();
        ndmpdExitCleanup();
        return status;
    }
    size_t size = 0;
    const ndmp_msg_row *table = ndmpdMessageTable(&size);
    // A negative port is a connected socket to serve once; zero or above goes to the listening
    // loop, which returns after a stop signal or when it can't listen.
    int result = p.options.port < 0
                     ? ndmpRun(p.options.port, 0, table, size, ndmpdConnectionHandler)
                     : kd::ndmpd::serve_listening(p.options.port, table, size);
    if (result != 0) tio__printf(7, "kdndmpd: can't serve NDMP connections (%d)\n", result);
    ndmpdExitCleanup();
    return NDMPD_EXIT_OK;
}

} // extern "C"
