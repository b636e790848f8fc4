// The daemons this service daemon starts: their records, the start with
// the interface list read from the daemon's output, the port registry and
// the reaping of the ones that ended.
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "core/config/configuration.h"
#include "core/messaging/service_daemon_requests.h"
#include <csignal>
#include "platform/errors/errors.h"
#include "platform/events/event_manager.h"
#include "platform/memory/memory.h"
#include "platform/processes/program_manager.h"
#include "platform/streams/network_streams.h"
#include "programs/kdserviced/internal/svcd_admin.h"
#include "programs/kdserviced/internal/svcd_connections.h"
#include "programs/kdserviced/internal/svcd_internal.h"

namespace kd::svc
{

namespace
{

// The longest logged command line and prefix, the most of a daemon's
// output that is read, and how long a daemon may take to report its
// interfaces before its start counts as failed.
constexpr size_t kCommandMax = 324;
constexpr size_t kIfaceTextMax = 3069;
constexpr int kIfaceDeadlineMs = 60000;
constexpr int kProbeMs = 30000;
constexpr int kPathMax = 260;
// What a daemon that talks over local IPC only writes instead of its list.
constexpr char kIpcOnly[] = "IPC";
constexpr char kIfaceTag[] = "CVcvserviced/invoke_daemon/iface list";

const char *name_of(int component)
{
    const char *name = cvu__component_name(component);
    return name != nullptr ? name : "unknown";
}

const char *leaf_of(const char *path)
{
    const char *slash = std::strrchr(path, '/');
    return slash != nullptr ? slash + 1 : path;
}

const char *fork_prefix()
{
    const char *prefix = std::getenv("CVFORKPREFIX");
    return prefix != nullptr && std::strlen(prefix) < kCommandMax ? prefix : nullptr;
}

// A start whose interface list is still on its way: the daemon's output is
// read as it comes from the main loop, and the clients that asked for the
// daemon wait for it without holding anyone else.
struct PendingStart {
    PendingStart *next = nullptr;
    int component = 0;
    std::string qualifier;
    int pid = 0;
    int fd = -1;
    std::string line;
    std::string text;
    long long deadline_ms = 0;
    bool ended = false;            // end of output, its limit, or a read error
    std::vector<uint32_t> waiters; // the waiting connections' numbers
    DaemonStarted done = nullptr;  // told the outcome of a start of the daemon's own
};

PendingStart *g_pending = nullptr;

long long steady_ms()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void output_readable(int, int, void *handle, int *err)
{
    *err = 0;
    auto *p = static_cast<PendingStart *>(handle);
    char buf[512];
    for (;;) {
        if (p->text.size() >= kIfaceTextMax) {
            p->ended = true;
            break;
        }
        ssize_t got = read(p->fd, buf, std::min(sizeof buf, kIfaceTextMax - p->text.size()));
        if (got < 0 && errno == EINTR) continue;
        if (got < 0 && errno == EAGAIN) break;
        if (got < 0)
            log_msg(0, DMN_SVC_INFO, ER_SYSTEM_BASE + errno, "error reading interface list");
        if (got <= 0) {
            p->ended = true;
            break;
        }
        p->text.append(buf, static_cast<size_t>(got));
    }
    if (p->ended) {
        int e = 0;
        ev__delete(EV_READ, p->fd, p, &e);
        daemon().may_wait = false;
    }
}

DaemonRecord *record_of(int pid)
{
    for (DaemonRecord *r = daemon().daemons; r != nullptr; r = r->next)
        if (r->pid == pid) return r;
    return nullptr;
}

Context *context_numbered(uint32_t number)
{
    for (Context *c = daemon().contexts; c != nullptr; c = c->next)
        if (c->number == number && c->sock >= 0) return c;
    return nullptr;
}

// The port of the first interface that is up and carries one.
int first_port(const nd_iface_list *list)
{
    for (int i = 0; i < list->count; ++i) {
        int port = 0, e = 0;
        if (list->entries[i].up && nd__get_port_number(&list->entries[i].address, &port, &e) &&
            port > 0)
            return port;
    }
    return 0;
}

bool register_port(const DaemonRecord &r, int port, int *err)
{
    const char *qual = r.qualifier.empty() ? nullptr : r.qualifier.c_str();
    int e = 0;
    cvd__local_register_daemon(r.component, qual, port, port != 0 ? r.pid : 0, &e);
    return cvd__register_port(&cvd__local_cdesc, r.component, qual, port, CVD_PORT_KEEP, err) != 0;
}

// The words of text by the tokenizer's rule, after those of argv.
bool add_words(const char *text, std::vector<std::string> *argv, int *err)
{
    tx_text_list *words = nullptr;
    if (text == nullptr || *text == '\0') return true;
    if (!cvu__parse_cmdline(text, 0, &words, err)) return *err == CVU_ERR_EMPTY_COMMAND;
    for (int i = 0; words != nullptr && i < words->count; ++i)
        argv->emplace_back(words->entries[i]);
    tx__free_text_list(&words);
    return true;
}

} // namespace

std::string daemon_command_line(const char *prefix, const char *path, const char *qualifier)
{
    std::string line;
    if (prefix != nullptr && std::strlen(prefix) < kCommandMax) line = prefix;
    line += leaf_of(path);
    if (qualifier != nullptr && *qualifier != '\0') {
        line += ' ';
        line += qualifier;
    }
    if (line.size() > kCommandMax) line.resize(kCommandMax);
    return line;
}

bool daemon_argv(const char *prefix, const char *path, const char *qualifier,
                 std::vector<std::string> *argv, int *err)
{
    *err = 0;
    argv->clear();
    if (prefix != nullptr && std::strlen(prefix) < kCommandMax && *prefix != '\0') {
        tx_text_list *words = nullptr;
        if (!cvu__parse_cmdline(prefix, 0, &words, err)) {
            // A prefix of blanks only adds no word.
            if (*err != CVU_ERR_EMPTY_COMMAND) return false;
            *err = 0;
        }
        for (int i = 0; words != nullptr && i < words->count; ++i)
            argv->emplace_back(words->entries[i]);
        tx__free_text_list(&words);
    }
    argv->emplace_back(path);
    if (qualifier != nullptr && *qualifier != '\0') argv->emplace_back(qualifier);
    return true;
}

DaemonRecord *add_daemon_record(int component, const char *qualifier, int *err)
{
    auto *r = new (std::nothrow) DaemonRecord;
    if (r == nullptr) {
        *err = CVD_ERR_NO_MEMORY;
        return nullptr;
    }
    r->component = component;
    if (qualifier != nullptr) r->qualifier = qualifier;
    r->next = daemon().daemons;
    daemon().daemons = r;
    return r;
}

bool remove_daemon_record(DaemonRecord *record)
{
    for (DaemonRecord **link = &daemon().daemons; *link != nullptr; link = &(*link)->next) {
        if (*link != record) continue;
        *link = record->next;
        int e = 0, code = 0;
        // A record whose event has not fired yet must not be written to;
        // its process is reaped here instead.
        if (record->pid > 0 && !record->exit.ended) {
            ev__delete(EV_CHILD, record->pid, &record->exit, &e);
            ev__pid_status(record->pid, &code, &e);
        }
        delete record;
        return true;
    }
    return false;
}

DaemonRecord *find_daemon(int component, const char *qualifier)
{
    const char *qual = qualifier != nullptr ? qualifier : "";
    for (;;) {
        DaemonRecord *dead = nullptr;
        for (DaemonRecord *r = daemon().daemons; r != nullptr; r = r->next) {
            if (r->component != component || r->qualifier != qual) continue;
            if (r->pid == 0 || r->exit.ended) continue;
            int e = 0;
            if (pr__alive(r->pid, &e)) return r;
            dead = r;
            break;
        }
        if (dead == nullptr) return nullptr;
        // Dead before its end event was taken: its end is taken now and it
        // is reaped as that event would have it. Dropped unreaped, it kept
        // its port registered for ever (answered to every inquiry, so never
        // started again) and its end never counted.
        int e = 0;
        cvu__process_kid(EV_CHILD, dead->pid, &dead->exit, &e);
        reap_daemons();
    }
}

namespace
{

// The start of invoke_daemon and start_daemon: waiter (may be null) gets
// the port when the daemon has reported, done the outcome.
bool launch_daemon(int component, const char *qualifier, Context *waiter, DaemonStarted done,
                   int *pid_out, int *err)
{
    *err = 0;
    const bool web = component == kCompWebServer;
    char path[kPathMax] = "";
    if (!cvcf__local_component_name(component, path, sizeof path, err) || path[0] == '\0') {
        if (*err == 0) *err = CVCF_ERR_NO_COMPONENT;
        log_msg(0, DMN_SVC_INFO, *err, "note: can't find executable %s", path);
        return false;
    }
    if (access(path, R_OK | X_OK) != 0) {
        *err = ER_SYSTEM_BASE + errno;
        log_msg(0, DMN_SVC_INFO, *err, "note: can't find executable %s", path);
        return false;
    }
    DaemonRecord *r = add_daemon_record(component, qualifier, err);
    if (r == nullptr) {
        log_msg(0, DMN_SVC_ERROR, *err, "can't allocate daemon record");
        return false;
    }
    const char *prefix = fork_prefix();
    std::string line = daemon_command_line(prefix, path, qualifier);
    std::vector<std::string> words;
    // The qualifier of the web server, of a library daemon and of a
    // background kdtool ("--key <key>") is their argument text, words and
    // quotes.
    const bool split = web || component == kCompLibrary || component == kCompTool;
    if (!daemon_argv(prefix, path, split ? nullptr : qualifier, &words, err) ||
        (split && !add_words(qualifier, &words, err))) {
        log_msg(0, DMN_SVC_INFO, *err, "note: can't create daemon process");
        return false;
    }
    std::vector<char *> argv;
    for (std::string &w : words)
        argv.push_back(w.data());
    argv.push_back(nullptr);
    int pipe_fds[2] = {-1, -1};
    if (!web && pipe2(pipe_fds, O_CLOEXEC) != 0) {
        *err = ER_SYSTEM_BASE + errno;
        log_msg(0, DMN_SVC_INFO, *err, "can't create pipe to talk to daemon");
        return false;
    }
    int fds[3] = {-1, pipe_fds[1], pipe_fds[1]};
    int pid = 0;
    if (!cvu__spawn(argv[0], argv.data(), fds, nullptr, &pid, err)) {
        if (!web) {
            close(pipe_fds[0]);
            close(pipe_fds[1]);
        }
        log_msg(0, DMN_SVC_INFO, *err, "note: can't create daemon process");
        return false;
    }
    r->pid = pid;
    if (pid_out != nullptr) *pid_out = pid;
    int e = 0;
    if (!ev__assoc_pid_handle(pid, -1, &e) ||
        !ev__add(EV_CHILD, pid, &r->exit, cvu__process_kid, "invoke_daemon child event", &e))
        log_msg(0, DMN_SVC_ERROR, e, "Error: can't add invoke_daemon child  event");
    daemon().children.push_back({pid, name_of(component), component});
    if (!web) {
        close(pipe_fds[1]);
        auto *p = new (std::nothrow) PendingStart;
        if (p == nullptr || fcntl(pipe_fds[0], F_SETFL, O_NONBLOCK) != 0 ||
            !ev__add(EV_READ, pipe_fds[0], p, output_readable, "invoke_daemon iface list", &e)) {
            *err = p == nullptr ? CVD_ERR_NO_MEMORY : (e != 0 ? e : ER_SYSTEM_BASE + errno);
            log_msg(0, DMN_SVC_ERROR, *err, "daemon cmd \"%s\" failed", line.c_str());
            delete p;
            close(pipe_fds[0]);
            pr__kill(pid, SIGTERM, 0, &e);
            return false;
        }
        p->component = component;
        p->qualifier = r->qualifier;
        p->pid = pid;
        p->fd = pipe_fds[0];
        p->line = line;
        p->deadline_ms = steady_ms() + kIfaceDeadlineMs;
        p->done = done;
        if (waiter != nullptr) {
            p->waiters.push_back(waiter->number);
            waiter->deferred = true;
        }
        p->next = g_pending;
        g_pending = p;
        return true;
    }
    log_msg(0, DMN_SVC_DEBUG1, 0, "Created daemon component %s pid %d port %d cmdline %s",
            name_of(component), pid, r->port, line.c_str());
    if (waiter != nullptr) answer_port_inquiry(waiter, r->port, 0);
    if (done != nullptr) done(component, r->qualifier, pid, 0);
    return true;
}

} // namespace

bool invoke_daemon(int component, const char *qualifier, Context *waiter, int *err)
{
    return launch_daemon(component, qualifier, waiter, nullptr, nullptr, err);
}

bool start_daemon(int component, const char *qualifier, DaemonStarted done, int *pid, int *err)
{
    return launch_daemon(component, qualifier, nullptr, done, pid, err);
}

bool join_daemon_start(int component, const char *qualifier, Context *waiter)
{
    const char *qual = qualifier != nullptr ? qualifier : "";
    for (PendingStart *p = g_pending; p != nullptr; p = p->next)
        if (p->component == component && p->qualifier == qual) {
            p->waiters.push_back(waiter->number);
            waiter->deferred = true;
            return true;
        }
    return false;
}

void pending_starts_pass()
{
    // Every pass of the main loop comes here: without a start waiting its
    // answer it reads no clock.
    if (g_pending == nullptr) return;
    long long now = steady_ms();
    bool reap = false;
    PendingStart **link = &g_pending;
    while (*link != nullptr) {
        PendingStart *p = *link;
        bool late = !p->ended && now >= p->deadline_ms;
        if (!p->ended && !late) {
            link = &p->next;
            continue;
        }
        *link = p->next;
        int e = 0, err = 0, port = 0;
        if (late) ev__delete(EV_READ, p->fd, p, &e);
        close(p->fd);
        DaemonRecord *r = record_of(p->pid);
        std::string &text = p->text;
        if (!text.empty() && text.back() == '\n') {
            text.pop_back();
            if (!text.empty() && text.back() == '\r') text.pop_back();
        }
        if (late) {
            // A daemon that never closes its output would hold its clients.
            err = QSD_ERR_DAEMON_INIT;
            log_msg(0, DMN_SVC_ERROR, err, "daemon cmd \"%s\" failed", p->line.c_str());
            pr__kill(p->pid, SIGTERM, 0, &e);
        } else if (text.compare(0, sizeof kIpcOnly - 1, kIpcOnly) != 0) {
            log_msg(0, DMN_SVC_DEBUG2, 0, "received interface list \"%s\"", text.c_str());
            nd_iface_list *list = nullptr;
            if (text.empty()) err = ND_ERR_BAD_INTERFACE_LIST;
            if (text.empty() || !nd__decode_iface_list(text.c_str(), &list, &err)) {
                log_msg(0, DMN_SVC_ERROR, err, "can't decode interface list \"%s\"", text.c_str());
                log_msg(0, DMN_SVC_ERROR, 0, "daemon cmd \"%s\" failed", p->line.c_str());
                if (err == ND_ERR_BAD_INTERFACE_LIST) err = QSD_ERR_DAEMON_INIT;
            } else if (r == nullptr) {
                // It reported and ended before its report was taken in.
                err = QSD_ERR_DAEMON_INIT;
                log_msg(0, DMN_SVC_ERROR, 0, "daemon cmd \"%s\" failed", p->line.c_str());
            } else {
                r->port = first_port(list);
                if (!register_port(*r, r->port, &err))
                    log_msg(0, DMN_SVC_ERROR, err, "can't register daemon port");
            }
            nd__free_iface_list(&list);
        }
        if (err == 0 && r != nullptr) {
            port = r->port;
            log_msg(0, DMN_SVC_DEBUG1, 0, "Created daemon component %s pid %d port %d cmdline %s",
                    name_of(p->component), p->pid, port, p->line.c_str());
        }
        if (err == 0 && r == nullptr) err = QSD_ERR_DAEMON_INIT;
        for (uint32_t number : p->waiters) {
            Context *ctx = context_numbered(number);
            if (ctx != nullptr) answer_port_inquiry(ctx, port, err);
        }
        if (p->done != nullptr) p->done(p->component, p->qualifier, p->pid, err);
        reap = reap || (r != nullptr && r->exit.ended);
        delete p;
    }
    if (reap) reap_daemons();
}

bool reap_daemons()
{
    Daemon &d = daemon();
    bool removed = false;
    DaemonRecord *r = d.daemons;
    while (r != nullptr) {
        DaemonRecord *next = r->next;
        bool starting = false;
        for (PendingStart *p = g_pending; p != nullptr && !starting; p = p->next)
            starting = p->pid == r->pid;
        // One still reporting is reaped once its report is taken in.
        if (r->pid == 0 || !r->exit.ended || starting) {
            r = next;
            continue;
        }
        const char *name = name_of(r->component);
        const char *blank = r->qualifier.empty() ? "" : " ";
        bool already = r->exit.status == CVU_ERR_PROGRAM_FAILED && r->exit.exit_code == 5;
        if (already)
            log_msg(0, DMN_SVC_DEBUG1, 0, "%s%s%s is already running", name, blank,
                    r->qualifier.c_str());
        else if (r->exit.status != 0 || r->exit.exit_code != 0)
            log_msg(0, DMN_SVC_NOTE, 0, "%s%s%s pid %d exited with code 0x%X, value %d", name,
                    blank, r->qualifier.c_str(), r->pid, r->exit.status, r->exit.exit_code);
        else
            log_msg(0, DMN_SVC_DEBUG1, 0, "%s%s%s pid %d exited", name, blank, r->qualifier.c_str(),
                    r->pid);
        for (auto it = d.children.begin(); it != d.children.end(); ++it)
            if (it->pid == r->pid) {
                d.children.erase(it);
                break;
            }
        DaemonRecord gone;
        gone.component = r->component;
        gone.qualifier = r->qualifier;
        gone.exit = r->exit;
        gone.pid = r->pid;
        remove_daemon_record(r);
        removed = true;
        DaemonRecord *survivor = nullptr;
        for (DaemonRecord *s = d.daemons; s != nullptr && survivor == nullptr; s = s->next)
            if (s->component == gone.component && s->qualifier == gone.qualifier && s->pid != 0 &&
                !s->exit.ended)
                survivor = s;
        int err = 0;
        if (survivor != nullptr) {
            if (register_port(*survivor, survivor->port, &err))
                log_msg(0, DMN_SVC_DEBUG1, 0, "re-registered this service to port %d",
                        survivor->port);
            else
                log_msg(0, DMN_SVC_ERROR, err, "can't %sregister daemon port", "re-");
        } else if (!already) {
            // Another instance that made this one give up keeps its port.
            if (!register_port(gone, 0, &err))
                log_msg(0, DMN_SVC_ERROR, err, "can't %sregister daemon port", "un");
        }
        // An index daemon that ended while no other serves its host leaves
        // that host's update failed.
        if (gone.component == kCompIndex && !already && survivor == nullptr &&
            !gone.qualifier.empty())
            index_daemon_ended(gone.qualifier, gone.exit.status, gone.exit.exit_code);
        companion_ended(gone.component, gone.pid);
        r = next;
    }
    return removed;
}

bool probe_local_port(int port)
{
    ndaddr a{};
    nd__init_loopback(&a, nd__supports_ipv6() ? ND_FAMILY_INET6 : ND_FAMILY_INET);
    int err = 0, sock = -1;
    if (!nd__set_port_number(&a, port, &err) || !ns__connect(&a, kProbeMs, &sock, &err))
        return false;
    ns__close(sock, &err);
    return true;
}

void list_daemons()
{
    Daemon &d = daemon();
    if (d.daemons == nullptr) {
        log_msg(0, DMN_SVC_CONSOLE, 0, "No daemons.");
        return;
    }
    log_msg(0, DMN_SVC_CONSOLE, 0, "local daemon   pid    qualifier (if any)    port");
    for (DaemonRecord *r = d.daemons; r != nullptr; r = r->next)
        log_msg(0, DMN_SVC_CONSOLE, 0, "%-12s%6d  %-22s  %d", name_of(r->component), r->pid,
                r->qualifier.c_str(), r->port);
}

} // namespace kd::svc
