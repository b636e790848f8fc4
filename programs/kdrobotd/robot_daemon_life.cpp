// The robot daemon's life on the frame: its start (the library resolved,
// on a terminal reserved at once), the trust check of its peers, the idle
// limit, the end of the administrative server's service daemon and the
// exit that releases the library.
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <unistd.h>

#include "core/config/configuration.h"
#include "core/devices/ndmp_interface_manager.h"
#include "core/media/library_client.h"
#include "core/media/library_manager.h"
#include "core/messaging/connection_manager.h"
#include "core/messaging/service_daemon_requests.h"
#include "core/objects/device_objects.h"
#include "core/tools/tools.h"
#include "core/util/utilities.h"
#include "platform/errors/errors.h"
#include "platform/events/event_manager.h"
#include "platform/logs/log_files.h"
#include "platform/logs/terminal_output.h"
#include "programs/kdrobotd/internal/robot_daemon_internal.h"

namespace kd::lmd
{

namespace
{

// The system log's level of the daemon's fatal lines.
constexpr int kSyslogLevel = 9;
constexpr int kLogNameKind = CVCF_NK_DEVICE_LOG_BY_NAME;
constexpr int kFirstPruneS = 45;
// Takes the place of a nonzero idle limit once the first client is accepted. Because tick tests
// with greater-than, a limit of 2 makes the third idle tick in a row ask the daemon to quit.
constexpr int kIdleLimitAfterClient = 2;

// Formats the message once, cut to size, and sends that text to the system log and the daemon's
// log. The buffer is the caller's because lmd__error prints the same text again on the terminal.
void vreport(int error, const char *format, va_list ap, char *text, size_t size)
{
    std::vsnprintf(text, size, format, ap);
    if (error != 0)
        tio__printf_to_syslog(kSyslogLevel, "%s -- error is %s\n", text, er__get_error(error));
    else
        tio__printf_to_syslog(kSyslogLevel, "%s\n", text);
    // The finished text may contain percent signs, from a library name for instance, so it is
    // passed as an argument and not as the format.
    dmn__log(0, kFatal, error, "%s", text);
}

// Installed by start as the library session's callback. On a terminal lmd__error exits the
// process; otherwise it keeps the error as pending_fatal, which lmd__handle_qlm_request reports to
// clients.
void setup_failed(int error)
{
    lmd__error(error, "lm setup failed");
}

// The connection layer watches the shared connection between requests
// and tells when the service daemon has closed it.
void shared_closed(cvd_connection *, void *)
{
    lmd__on_admin_eof();
}

void watch_shared_conn()
{
    cvd_bhandle *h = cvu__get_shared_conn_int();
    if (h != nullptr && h->conn != nullptr) cvd__eof_notify(h->conn, shared_closed, nullptr);
}

// A devices class that cannot be read leaves the check off and the start goes on, whereas a
// missing logs or security class ends the process in lmd__cache_policies.
void check_serial_numbers()
{
    void *record = nullptr;
    int err = 0;
    int check = 0;
    if (cvcf__get_class(CVCF_CLASS_DEVICES, 0, &record, &err) && record != nullptr)
        check = static_cast<cvcf_devices_record *>(record)->check_serial_numbers != 0;
    lm__set_sn(check);
}

// Either fills r.lmp.library or ends the process. The first lookup ignores the service state and
// serves to check the kind; the second demands device and host in service and supplies the uuid.
void resolve_library()
{
    auto &r = robot();
    // What the operand names is known before whether it can serve: a drive
    // out of service, or behind a host out of service (an NDMP host's drive
    // often is), is still no library, which is no fault of the daemon.
    auto resolve = [&](int flags, qnp_device_ref *ref) {
        char resolved[1024] = "";
        int err = 0;
        if (!qnp__resolve_device(flags | QNP_RESOLVE_PREFER_THIS_HOST, r.library_name.c_str(),
                                 ref, resolved, &err) ||
            ref->device == nullptr)
            return err;
        return 0;
    };
    qnp_device_ref ref{};
    if (resolve(0, &ref) == 0) {
        bool library = (ref.device->flags & QDE_KIND_MASK) == QDE_KIND_LIBRARY;
        qnp__free_device_ref(&ref);
        if (!library) lmd__fatal(0, "\"%s\" is not a library", r.library_name.c_str());
    }
    int err = resolve(QNP_RESOLVE_DEVICE_IN_SERVICE | QNP_RESOLVE_HOST_IN_SERVICE, &ref);
    if (err != 0 || ref.device == nullptr)
        lmd__fatal(err, "Can't resolve device %s", r.library_name.c_str());
    // The uuid is copied out before the reference is freed; leaving names the reservation to
    // release by it.
    r.lmp.library = ref.device->header.uuid;
    qnp__free_device_ref(&ref);
}

} // namespace

Robot &robot()
{
    static Robot r;
    return r;
}

// Callers must test for null: accepted attaches a context only when it is complete, and conn_gone
// detaches it before deleting it.
Conn *conn_of(const dmn_conn *conn)
{
    return static_cast<Conn *>(dmn__conn_data(conn));
}

int open_log(int *handle, int *err)
{
    std::string name = robot().library_name + " kdrobotd";
    return qtl__log_open(kLogNameKind, name.c_str(), handle, err);
}

void close_log(int handle)
{
    int err = 0;
    if (!robot().admin_gone)
        qtl__log_close(handle, &err);
    else
        log__close(handle, &err);
}

// The order matters: resolve_library must have set the uuid before the library can be reserved,
// and the policies are read before any client is judged by trusted_hosts. Failures end the process
// through lmd__fatal or lmd__exit, so a return means success.
int start(int *err)
{
    auto &r = robot();
    *err = 0;
    // Both conditions are needed. With standard input redirected, an interactive daemon still
    // loses its idle limit below, but it does not reserve the library at the start and keeps setup
    // errors for its clients.
    r.interactive = dmn__interactive() && isatty(0);
    if (dmn__interactive()) r.idle_limit = 0;
    r.lmp.setup_failed = setup_failed;
    // -d has set debug2 before the start: it stays the default.
    if (dmn__level() == kDebug2) r.default_level = kDebug2;
    check_serial_numbers();
    watch_shared_conn();
    lmd__cache_policies();
    dmn__set_log_prune(time(nullptr) + kFirstPruneS);
    dmn__log(0, kInfo, 0, "use_two_request_queues: %d", r.two_queues ? 1 : 0);
    dmn__log(0, kInfo, 0, "process_requests_max_cnt: %d", r.process_max);
    resolve_library();
    std::snprintf(r.lmp.library_name, sizeof r.lmp.library_name, "%s", r.library_name.c_str());
    lmd__set_trace_level(nullptr);
    if (r.interactive && !lmd__reserve_library(err))
        lmd__fatal(*err, "unable to reserve %s", r.library_name.c_str());
    return 1;
}

void tick(time_t)
{
    auto &r = robot();
    if (dmn__conn_count() > 0) {
        r.idle_ticks = 0;
        return;
    }
    ++r.idle_ticks;
    if (r.idle_limit != 0 && r.idle_ticks > r.idle_limit) {
        dmn__log(0, kInfo, 0, "idle time limit exceeded -- goodbye!");
        dmn__request_quit(DMN_QUIT_NOW);
    }
}

// Returns 1 to let the connection's request go on and 0 when it is refused. The verdict is reached
// once per connection and kept in the context, so a host is looked up and warned about a single
// time; a failed lookup counts as untrusted.
int admit(dmn_conn *conn)
{
    auto &r = robot();
    Conn *c = conn_of(conn);
    if (c == nullptr) return 0;
    if (!r.trusted_hosts) return 1;
    dmn_peer peer{};
    dmn__conn_peer(conn, &peer);
    if (!c->trust_judged) {
        c->trust_judged = true;
        // Only a host a certificate proved can be judged; a plain
        // connection could claim any host in its IDENT.
        int trusted = 0, err = 0;
        if (!peer.proven) {
            c->trusted = false;
        } else if (!qsd__trust(&peer.proven_host, &trusted, &err)) {
            dmn__log(0, kWarn, err, "can't determine trusted status of host %s, component %s on fd %d",
                     peer.host_name, cvu__component_name(peer.component) != nullptr
                                         ? cvu__component_name(peer.component)
                                         : "unknown",
                     dmn__conn_socket(conn));
            c->trusted = false;
        } else {
            c->trusted = trusted != 0;
        }
        if (!c->trusted)
            dmn__log(0, kWarn, 0, "host %s is not trusted to access the robot, component %s on fd %d",
                     peer.host_name,
                     cvu__component_name(peer.component) != nullptr
                         ? cvu__component_name(peer.component)
                         : "unknown",
                     dmn__conn_socket(conn));
    }
    if (c->trusted) return 1;
    dmn__send_status(conn, CVD_ERR_UNTRUSTED_HOST, nullptr);
    dmn__conn_close_after_reply(conn);
    return 0;
}

void accepted(dmn_conn *conn)
{
    auto &r = robot();
    auto *c = new (std::nothrow) Conn;
    if (c != nullptr) c->lmp = lmp__connection_new(dmn__conn_socket(conn));
    if (c == nullptr || c->lmp == nullptr) {
        // Without its context the connection is refused alone.
        delete c;
        dmn__log(0, kError, ER_SYSTEM_BASE + ENOMEM, "can't create context for new socket");
        dmn__conn_close_after_reply(conn);
        return;
    }
    c->conn = conn;
    dmn__conn_set_data(conn, c);
    r.idle_ticks = 0;
    // A limit of 0 means no idle exit and stays 0; any other limit is replaced at the first
    // client.
    if (!r.accepted_one && r.idle_limit != 0) r.idle_limit = kIdleLimitAfterClient;
    r.accepted_one = true;
}

// The context must leave its queue before it is deleted, since the queues hold plain pointers to
// it, and before the connection's data is cleared, since lmd__dequeue finds it through conn_of. A
// connection refused in accepted has no context and returns early.
void conn_gone(dmn_conn *conn)
{
    auto &r = robot();
    Conn *c = conn_of(conn);
    if (c == nullptr) return;
    if (r.trace && lmp__connection_open(c->lmp)) {
        dmn_peer peer{};
        dmn__conn_peer(conn, &peer);
        lmd__trace("(%s) %s: context killed\n",
                   peer.host_name != nullptr && *peer.host_name ? peer.host_name : "[unknown host]",
                   c->drive.c_str());
    }
    lmd__dequeue(conn);
    lmp__connection_free(c->lmp);
    dmn__conn_set_data(conn, nullptr);
    delete c;
    // Started by a service daemon, the daemon serves its clients and goes.
    if (!r.interactive && dmn__conn_count() == 0 && r.accepted_one)
        dmn__request_quit(DMN_QUIT_NOW);
}

int dispatch(dmn_conn *conn)
{
    return lmd__process_one_request(conn);
}

// The reservation is given back only while the administrative daemon can still be asked. Clearing
// the cookie keeps a second call from releasing it again.
void leaving(int)
{
    auto &r = robot();
    dmn__log(0, kInfo, 0, "kdrobotd exitting");
    if (r.lmp.cookie != 0 && !r.admin_gone) {
        int err = 0;
        qsd__release(LMP_RESERVE_KIND, &r.lmp.library, &err);
        r.lmp.cookie = 0;
    }
}

int quiescent()
{
    return 1;
}

void show_state()
{
    auto &r = robot();
    dmn__log(0, kConsole, 0, "library %s, cookie 0x%x, trace %s, queues %d (max %d)",
             r.library_name.c_str(), r.lmp.cookie, r.trace ? "on" : "off", r.two_queues ? 2 : 1,
             r.process_max);
}

} // namespace kd::lmd

using kd::lmd::robot;

// Returns 0 when the module is neither of the two or the connection has no context; otherwise the
// handler has answered and returns 1.
int lmd__process_one_request(dmn_conn *conn)
{
    const ns_header *h = dmn__conn_header(conn);
    if (h->module == LMP_MODULE) return lmd__handle_qlm_request(conn);
    if (h->module == CVD_MODULE_CVD) return lmd__handle_cvd_request(conn);
    return 0;
}

int lmd__reserve_library(int *err)
{
    return lmp__reserve_library(&robot().lmp, 0, err);
}

// Sets the log level and derives the trace flag from it. With a connection, a nonzero
// lm__check_debug raises the level to debug2; with null, default_level alone decides. A later call
// with the check at zero falls back to default_level, so whoever changes the level for good must
// change default_level too.
void lmd__set_trace_level(dmn_conn *conn)
{
    auto &r = robot();
    int level = conn != nullptr && lm__check_debug() != 0 ? kd::lmd::kDebug2 : r.default_level;
    dmn__set_level(level);
    r.trace = level == kd::lmd::kDebug2;
}

int lmd__tracing(void)
{
    return robot().trace ? 1 : 0;
}

void lmd__exit(int status)
{
    dmn__exit(status);
}

void lmd__fatal(int error, const char *format, ...)
{
    char text[DMN_FATAL_TEXT];
    va_list ap;
    va_start(ap, format);
    kd::lmd::vreport(error, format, ap, text, sizeof text);
    va_end(ap);
    // An exit status keeps only the low byte of the code: one that would
    // read as success ends with 1.
    int status = error & 0xff;
    // For example 0x105 ends with status 5, while 0x200 has a zero low byte and ends with
    // DMN_EXIT_FATAL. Error 0 ends with status 0 even though its text was logged as fatal.
    lmd__exit(error == 0 ? 0 : (status != 0 ? status : DMN_EXIT_FATAL));
}

void lmd__error(int error, const char *format, ...)
{
    char text[DMN_FATAL_TEXT];
    va_list ap;
    va_start(ap, format);
    kd::lmd::vreport(error, format, ap, text, sizeof text);
    va_end(ap);
    if (robot().interactive) {
        std::printf("%s - %s\n", text, er__get_error(error));
        std::fflush(stdout);
        lmd__exit(LMD_EXIT_SETUP);
    }
    // Off a terminal the function returns, so the caller carries on and the daemon stays up to
    // tell its clients the reason.
    robot().pending_fatal = error;
}

// The cached classes are dropped first so that both reads see the present configuration. The logs
// record is fetched only to prove it can be read; the security record sets trusted_hosts and the
// SSL bit, leaving the other ident flags as they were.
void lmd__cache_policies(void)
{
    auto &r = robot();
    cvcf__free_all_class_data();
    void *logs = nullptr, *security = nullptr;
    int err = 0;
    if (!cvcf__get_class(CVCF_CLASS_LOGS, 0, &logs, &err) || logs == nullptr) {
        dmn__log(0, kd::lmd::kFatal, err, "can't cache %s configuration data", "logs");
        lmd__exit(DMN_EXIT_BAD_CLASS);
    }
    if (!cvcf__get_class(CVCF_CLASS_SECURITY, 0, &security, &err) || security == nullptr) {
        dmn__log(0, kd::lmd::kFatal, err, "can't cache %s configuration data", "security");
        lmd__exit(DMN_EXIT_BAD_CLASS);
    }
    auto *s = static_cast<cvcf_security_record *>(security);
    int flags = cvd__get_ident_flags();
    cvd__cache_ident_flags(s->securecomms ? (flags | CVD_IDENT_SSL) : (flags & ~CVD_IDENT_SSL));
    r.trusted_hosts = s->trusted_hosts != 0;
}

void lmd__on_admin_eof(void)
{
    // Must be set before the exit: close_log and leaving test it to choose the way of closing and
    // to skip the release.
    robot().admin_gone = true;
    dmn__log(0, kd::lmd::kFatal, 0, "administrative kdserviced has exited; terminating now.");
    lmd__exit(0);
}
