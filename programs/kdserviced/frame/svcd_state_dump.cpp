// The daemon's state as the operator sees it: the job queues, the
// reservations, the trouble mask, the clocks and descriptors, and the
// state dump that gathers them all (the console's words and CTL_DBMODE).
#include <cstdio>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <string>
#include <unistd.h>

#include "core/jobs/job_manager.h"
#include "core/messaging/connection_manager.h"
#include "core/messaging/service_daemon_requests.h"
#include "core/objects/object_store.h"
#include "platform/diagnostics/trace_buffer.h"
#include "platform/events/event_manager.h"
#include "programs/kdserviced/internal/svcd_completion.h"
#include "programs/kdserviced/internal/svcd_connections.h"
#include "programs/kdserviced/internal/svcd_index.h"
#include "programs/kdserviced/internal/svcd_internal.h"
#include "programs/kdserviced/internal/svcd_jobs.h"

namespace kd::svc
{

namespace
{

// Writes the daemon's live state to the log as console lines. Text formatted here goes out through
// line(), while the listings of platform modules are handed dmn__print_sink and the address of
// g_to_log. state_dump runs the listings one after another, each under a section title, and
// show_state picks a single one by its word. The job queues, contexts and reservations are linked
// lists walked in place, so they must not change during a listing.
void line(const char *text)
{
    log_msg(0, DMN_SVC_CONSOLE, 0, "%s", text);
}

// The platform's listings go into the log through the frame's print sink.
int g_to_log = 1;

// Local day of the month and time, without month or year: the 5th at 14:03:09 gives "05.14:03:09",
// eleven characters, which is the width of the time columns in show_job. Zero stands for no time
// and gives an empty string, so the column stays blank.
std::string day_time(time_t t)
{
    if (t == 0) return "";
    tm lt{};
    localtime_r(&t, &lt);
    char buf[32];
    std::snprintf(buf, sizeof buf, "%02d.%02d:%02d:%02d", lt.tm_mday, lt.tm_hour, lt.tm_min,
                  lt.tm_sec);
    return buf;
}

std::string uuid_text(const uu_uuid &u)
{
    char t[UU_STRING_SIZE] = "";
    uu__to_string(&u, t);
    return t;
}

// Falls back to the uuid's text when the fetch fails or the object has no name, so a listing still
// identifies the object; the fetch error itself is dropped. The name is copied before qob__free
// releases the object it belongs to.
std::string object_name(int type, const uu_uuid &u)
{
    qob_object *o = nullptr;
    int err = 0;
    std::string name;
    if (qob__fetch_by_uuid(type, &u, &o, &err)) {
        if (o->name != nullptr) name = o->name;
        qob__free(o);
    }
    return name.empty() ? uuid_text(u) : name;
}

const char *kind_word(int kind)
{
    switch (kind) {
    case 0:
        return "NU?";
    case 1:
        return "dev";
    case 2:
        return "bda";
    case 3:
        return "vid";
    case 4:
        return "vwr";
    case 5:
        return "amt";
    default:
        return "UNK";
    }
}

// Tells the queue by its address, not by any field in it: a job on a queue other than these four
// shows as "unk", and a job on no queue leaves the column blank.
const char *queue_word(const rj_job *job)
{
    if (job->queue == nullptr) return "";
    if (job->queue == &rj__waitq) return "wait";
    if (job->queue == &rj__rsrcq) return "rsrc";
    if (job->queue == &rj__runq) return "run";
    if (job->queue == &rj__doneq) return "done";
    return "unk";
}

// The caller starts *header at false and passes the same flag for each job of a listing. The
// titles therefore come once, above the first job, and an empty queue prints nothing.
void show_job(const rj_job *job, bool *header)
{
    if (!*header) {
        line("Queue Flags    Job id      Job type  Job state    Do time     Expire time Run host   "
             "   "
             "Pri Att Act");
        *header = true;
    }
    // Eight fixed places and the terminator. Place 0 shows 'I' when bit 0x1 is clear, the reverse
    // of the others, and bits[i] fills place i + 1 when its bit is set. For example, 0x13 leaves
    // place 0 blank and puts 'A' in place 1 and 'C' in place 4.
    char flags[9] = "        ";
    const struct {
        uint32_t bit;
        char c;
    } bits[] = {{0x2, 'A'},  {0x4, 'S'},     {0x8, 'K'},     {0x10, 'C'},
                {0x20, 'B'}, {0x80000, 'F'}, {0x100000, 'U'}};
    if ((job->flags & 0x1) == 0) flags[0] = 'I';
    for (int i = 0; i < 7; ++i)
        if ((job->flags & bits[i].bit) != 0) flags[i + 1] = bits[i].c;
    char type[RJ_CODE_BUF] = "", state[RJ_CODE_BUF] = "";
    rj__encode_job_type(job->job_type, type);
    rj__encode_job_state(job->job_state, state);
    static const uu_uuid nil{};
    // An all-zero uuid means no run host is set; it is left blank, not looked up and shown as
    // zeros.
    std::string host = std::memcmp(&job->run_host, &nil, sizeof nil) == 0
                           ? ""
                           : object_name(QOB_TYPE_HOST, job->run_host);
    const auto *run = static_cast<const JobRunData *>(job->run_data);
    char buf[512];
    // The strings from day_time are temporaries that last until the whole call ends, so their
    // c_str() pointers hold while snprintf reads them. A line longer than buf is cut, not overrun.
    std::snprintf(buf, sizeof buf, "%-5s %s %-11s %-9s %-12s %11s %11s %-12s %4d %3d %s",
                  queue_word(job), flags, job->id != nullptr ? job->id : "", type, state,
                  day_time(job->do_time).c_str(), day_time(job->expire_time).c_str(), host.c_str(),
                  job->priority, job->attempts,
                  run != nullptr ? step_label(run->step) : "NULL PTR");
    line(buf);
    if (job->resources != nullptr) {
        cvu_str s{};
        cvu__init_str(&s);
        const char *text = rj__fmt_rsrc_list(job->resources, &s);
        // Copied into buf and logged before s is freed, as the text may lie in its storage.
        std::snprintf(buf, sizeof buf, "        resources: %s", text != nullptr ? text : "");
        line(buf);
        cvu__free_str(&s);
    }
    line(("        job_uuid: " + uuid_text(job->job_uuid)).c_str());
    line(("        parent_job_uuid: " + uuid_text(job->parent_job_uuid)).c_str());
    // The pid is still listed after the child has ended, with a mark so that it isn't taken for a
    // running process.
    if (run != nullptr && run->pid > 0) {
        std::snprintf(buf, sizeof buf, "        pid: %d%s", run->pid,
                      run->exit.ended ? " (ended)" : "");
        line(buf);
    }
    // type_data is untyped, and job_type is the only guard for this cast: another job type must
    // not reach it.
    if (job->job_type == RJ_TYPE_BACKUP && job->type_data != nullptr) {
        const auto *bu = static_cast<const rj_bu_data *>(job->type_data);
        std::snprintf(buf, sizeof buf, "        level: %d, family: %s", bu->level,
                      bu->family != nullptr ? bu->family : "(null)");
        line(buf);
    }
}

// The clocks: UTC and local time now, and when the daemon started.
void show_clocks()
{
    time_t now = time(nullptr);
    char buf[128];
    tm t{};
    gmtime_r(&now, &t);
    std::strftime(buf, sizeof buf, "UTC time:   %Y/%m/%d.%H:%M:%S", &t);
    line(buf);
    localtime_r(&now, &t);
    std::strftime(buf, sizeof buf, "local time: %Y/%m/%d.%H:%M:%S %Z", &t);
    line(buf);
    time_t start = daemon().start_time;
    localtime_r(&start, &t);
    std::strftime(buf, sizeof buf, "started:    %Y/%m/%d.%H:%M:%S", &t);
    line(buf);
}

// The first line holds what steers the next pass: take_signals sets the stop request and the
// reread flag, and clears "may wait" with either.
void show_loop_state()
{
    const Daemon &d = daemon();
    char buf[256];
    std::snprintf(buf, sizeof buf, "stop request %d, may wait %d, reread %d, admin server %d",
                  d.stop_request, d.may_wait ? 1 : 0, d.reread_config ? 1 : 0,
                  d.admin_server ? 1 : 0);
    line(buf);
    std::snprintf(buf, sizeof buf, "waits %u (max %u), passes without wait %u (max %u)", d.waits,
                  d.max_waits, d.nowaits, d.max_nowaits);
    line(buf);
    std::snprintf(buf, sizeof buf, "job running %d, connections %d, watchdog %d ms",
                  job_running() ? 1 : 0, context_count(), d.watchdog_ms);
    line(buf);
}

void list_descriptors()
{
    DIR *dir = opendir("/proc/self/fd");
    if (dir == nullptr) return;
    // opendir takes a descriptor of its own, which is left out because it exists only for this
    // listing.
    const int own = dirfd(dir);
    while (dirent *e = readdir(dir)) {
        if (e->d_name[0] == '.' || std::atoi(e->d_name) == own) continue;
        char target[512] = "";
        std::string path = std::string("/proc/self/fd/") + e->d_name;
        // readlink adds no terminator, so one byte is held back for it. When the call fails,
        // target stays empty and the number is listed alone.
        ssize_t n = readlink(path.c_str(), target, sizeof target - 1);
        if (n > 0) target[n] = '\0';
        std::string l = e->d_name;
        // Right-aligns the number in four columns: "7" becomes "   7", and longer numbers are left
        // as they are.
        if (l.size() < 4) l.insert(0, 4 - l.size(), ' ');
        line((l + " " + target).c_str());
    }
    closedir(dir);
}

void section(const char *title)
{
    line("");
    line(title);
}

} // namespace

void list_connections()
{
    if (context_count() == 0) {
        line("No connections.");
        return;
    }
    line(
        "     fd  host                                 component      pid  messages  user & group");
    for (const Context *c = daemon().contexts; c != nullptr; c = c->next) {
        // A context without a socket has no descriptor to show and is passed over.
        if (c->sock < 0) continue;
        const char *component = cvu__component_name(c->component);
        char buf[512];
        std::snprintf(buf, sizeof buf, "    %3d  %-36s %-11s %6d %9d  %s", c->sock,
                      uuid_text(c->peer_host).c_str(), component != nullptr ? component : "?",
                      c->pid, c->messages,
                      c->user_known ? (std::string(c->user) + "." + c->group).c_str()
                                    : "(unidentified)");
        line(buf);
    }
}

void list_job_queue(const rj_queue *queue)
{
    bool header = false;
    for (const rj_job *job = queue->head; job != nullptr; job = job->queue_next)
        show_job(job, &header);
}

void list_reservations()
{
    const qsd_local_res *r = qsd__get_first_res();
    if (r == nullptr) {
        line("No reservations.");
        return;
    }
    line("resvn made    cookie   resource reserved       process component    by host");
    for (; r != nullptr; r = r->next) {
        std::string resource;
        // The kind decides how the uuid is looked up: 1 and 5 as a device, 2 as a host. Kind 4 is
        // shown as a bare uuid, and other kinds leave the column blank.
        if (r->kind == 1 || r->kind == 5)
            resource = object_name(QOB_TYPE_DEVICE, r->resource);
        else if (r->kind == 2)
            resource = object_name(QOB_TYPE_HOST, r->resource);
        else if (r->kind == 4)
            resource = uuid_text(r->resource);
        const char *component = cvu__component_name(r->component);
        char buf[512];
        std::snprintf(buf, sizeof buf, "%s 0x%08X %-4s%-36s %6d %-12s %s",
                      day_time(r->time).c_str(), r->cookie, kind_word(r->kind), resource.c_str(),
                      r->pid, component != nullptr ? component : "?",
                      object_name(QOB_TYPE_HOST, r->host).c_str());
        line(buf);
    }
}

void show_trouble()
{
    const Daemon &d = daemon();
    std::string t = trouble_text(d.trouble);
    // The joined string is a temporary that lasts until line() returns. With no trouble, the text
    // from trouble_text stands without the prefix.
    line(d.trouble == 0 ? t.c_str() : ("Trouble: " + t).c_str());
}

// A word other than these three prints nothing, and the caller isn't told. The word must not be
// null, since strcmp reads it at once.
void show_state(const char *what)
{
    if (std::strcmp(what, "time") == 0)
        show_clocks();
    else if (std::strcmp(what, "state") == 0)
        show_loop_state();
    else if (std::strcmp(what, "fd") == 0)
        list_descriptors();
}

void state_dump()
{
    // Paired with the call that passes 0 at the end; a return added in between would leave the
    // logger in its dump setting.
    dmn__logger_dump_to_log(1);
    section("-- REQUESTED STATE DUMP FOLLOWS:");
    section("-- Events:");
    ev__dump(dmn__print_sink, &g_to_log);
    section("-- Event trace (macro):");
    trc__dump(dmn__print_sink, &g_to_log);
    section("-- Event trace (micro):");
    ev__dump_trace(dmn__print_sink, &g_to_log);
    section("-- Connections:");
    list_connections();
    section("-- Open file descriptors:");
    list_descriptors();
    section("-- Daemons:");
    list_daemons();
    section("-- Children:");
    list_children();
    section("-- CVD ports:");
    cvd__dump_port_recs(dmn__print_sink, &g_to_log);
    section("-- Device reservations:");
    list_reservations();
    section("-- Times:");
    show_clocks();
    section("-- QIX requests:");
    list_index_requests();
    section("-- Environment/communication trouble:");
    show_trouble();
    section("-- Job resource queue (jobs awaiting dispatch):");
    // Only this queue and the run queue are dumped: jobs on rj__waitq or rj__doneq don't appear.
    list_job_queue(&rj__rsrcq);
    section("-- Job run queue (dispatched jobs awaiting completion):");
    list_job_queue(&rj__runq);
    section("-- Miscellany:");
    show_loop_state();
    section("-- END OF REQUESTED STATE DUMP");
    line("");
    dmn__logger_dump_to_log(0);
}

} // namespace kd::svc
