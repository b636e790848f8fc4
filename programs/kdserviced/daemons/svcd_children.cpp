// Child processes this daemon knows of, their completion notices, and the
// notifier programs: kdnotify for job operations and completions, kdcnotify
// for changed policy classes.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "core/jobs/job_bin.h"
#include "core/objects/object_store.h"
#include "platform/errors/errors.h"
#include "platform/errors/portable_errors.h"
#include "platform/events/event_manager.h"
#include "platform/processes/program_manager.h"
#include "platform/text/text.h"
#include "programs/kdserviced/internal/svcd_internal.h"

namespace kd::svc
{

namespace
{

// Keeps the list of child processes the daemon knows of and turns their ends into notices. A
// launch goes through start_local, which puts a record on the shared child list and ties the
// record's exit field to a child event. Once that field is filled in, notify_finished_children
// runs the record's callbacks, launches a completion notifier where one was asked for, and has
// prune_children free the record. Children started elsewhere have no event here, so
// check_children_alive polls them. Policy changes set flags in the daemon state and end in a
// separate notifier launch.
constexpr size_t kNoticeMax = 1024;
constexpr int kChangeNotifierMs = 10000;

const char *name_of(int component)
{
    const char *name = cvu__component_name(component);
    return name != nullptr ? name : "unknown";
}

std::string uuid_text(const uu_uuid &u)
{
    // A UUID in its usual text form takes 36 characters, so 40 leaves room for the terminator.
    char text[40] = "";
    uu__to_string(&u, text);
    return text;
}

// Returns false only when the launch itself fails. Once the process runs the result is true even
// if it can't be tracked, and *record is then null, so callers must test it before attaching
// callbacks. On a failed launch *record is left untouched.
bool start_local(int component, const std::string &command, int *err,
                 ChildRecord **record = nullptr)
{
    int pid = 0;
    if (!cvd__local_inv_component(component, command.c_str(), nullptr, nullptr, 0, 0, &pid, err))
        return false;
    // Nobody waits for the notifiers: their ends are only reaped.
    auto *child = new (std::nothrow) ChildRecord;
    if (record != nullptr) *record = child;
    if (child == nullptr) return true;
    child->pid = pid;
    child->component = component;
    child->os = 7;
    int e = 0;
    // The event keeps the address of child->exit, so the record must stay in place until the event
    // has fired or been deleted.
    if (!ev__add(EV_CHILD, pid, &child->exit, cvu__process_kid, "notifier child process", &e)) {
        delete child;
        if (record != nullptr) *record = nullptr;
        return true;
    }
    child->we_invoked = true;
    add_child(child);
    return true;
}

std::string format(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char *fmt, ...)
{
    // Text beyond 1024 characters is cut off silently; the extra byte holds the terminator.
    char buf[kNoticeMax + 1];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    return buf;
}

} // namespace

ChildRecord *find_child(int pid)
{
    for (ChildRecord *c = daemon().child_list; c != nullptr; c = c->next)
        if (c->pid == pid) return c;
    return nullptr;
}

void add_child(ChildRecord *record)
{
    // Appends at the tail. notify_finished_children adds notifiers while it walks this list, so
    // its walk reaches them too and passes over them until their exit has been recorded.
    ChildRecord **link = &daemon().child_list;
    while (*link != nullptr)
        link = &(*link)->next;
    record->next = nullptr;
    *link = record;
}

// Frees the records marked found_terminated and leaves the others linked. Pointers to marked
// records are invalid afterwards.
void prune_children()
{
    ChildRecord **link = &daemon().child_list;
    while (*link != nullptr) {
        ChildRecord *c = *link;
        if (!c->found_terminated) {
            link = &c->next;
            continue;
        }
        *link = c->next;
        int e = 0, code = 0;
        // The end was noticed before its event was delivered. The event still points into this
        // record, so it is withdrawn before the delete, and the process status is collected here
        // instead.
        if (c->we_invoked && !c->exit.ended) {
            ev__delete(EV_CHILD, c->pid, &c->exit, &e);
            ev__pid_status(c->pid, &code, &e);
        }
        delete c;
    }
}

// Takes the end of a process whose event has not come, by calling the event's handler directly.
// Only ESRCH counts as proof that the process is gone; any other error leaves exit unchanged and
// returns false.
bool take_unwatched_end(int pid, cvu_run_record *exit)
{
    int e = 0;
    if (pid <= 0 || exit->ended || pr__alive(pid, &e) || e != ESRCH) return false;
    cvu__process_kid(EV_CHILD, pid, exit, &e);
    return true;
}

bool notify_finished_children()
{
    bool any = false;
    for (ChildRecord *c = daemon().child_list; c != nullptr; c = c->next) {
        if (!c->we_invoked || !c->exit.ended || c->found_terminated) continue;
        any = true;
        // Marking the record first means its callbacks and notice run once, as later passes skip
        // it.
        c->found_terminated = true;
        // The two callbacks judge failure differently. With status 0 and exit code 2, flags_failed
        // is not called, while notice_ended is told false.
        if (c->flags_failed != nullptr && c->exit.status != 0)
            c->flags_failed(c->flags_component, c->qualifier, c->daemon_pid);
        if (c->notice_ended != nullptr)
            c->notice_ended(c->notice_tag, c->exit.status == 0 && c->exit.exit_code == 0);
        if (!c->notify_done) continue;
        int to = c->invoking_component;
        if (to == kCompSleeper) {
            log_msg(0, DMN_SVC_DEBUG1, 0,
                    "note: in the following, sleepert is changed to kdserviced");
            // This changes only the name in the log line below; the notifier's command line does
            // not carry it.
            to = kCompServiced;
        }
        char host[128] = "";
        qob__text_name(QOB_TYPE_HOST, &c->invoking_host, host);
        log_msg(0, DMN_SVC_DEBUG1, 0, "%s in pid %d finished w/ 0x%X/%d, notify %s on %s",
                name_of(c->component), c->pid, c->exit.status, c->exit.exit_code, name_of(to),
                host);
        std::string command =
            format("\"kd process completion notifier\" -h %s -c %s -p %d -e %X -v %d -u %s",
                   tx__tokenize(host), name_of(c->component), c->pid, c->exit.status,
                   c->exit.exit_code, uuid_text(c->invoking_host).c_str());
        log_msg(0, DMN_SVC_DEBUG2, 0, "%s", command.c_str());
        int err = 0;
        if (!start_local(kCompNotify, command, &err))
            log_msg(0, DMN_SVC_ERROR, err, "can't invoke notifier");
    }
    // Records are freed only after the walk, since deleting one inside the loop would lose its
    // next pointer.
    prune_children();
    return any;
}

// Polls children that have no end event here. They are dropped without a completion notice,
// because notify_finished_children handles only those with we_invoked set.
void check_children_alive()
{
    bool gone = false;
    for (ChildRecord *c = daemon().child_list; c != nullptr; c = c->next) {
        // The end of a program this daemon started comes as its event.
        if (c->found_terminated || c->we_invoked) continue;
        int e = 0;
        if (!pr__alive(c->pid, &e)) {
            c->found_terminated = true;
            gone = true;
        }
    }
    if (gone) prune_children();
}

void list_children()
{
    Daemon &d = daemon();
    if (d.child_list == nullptr) {
        log_msg(0, DMN_SVC_CONSOLE, 0, "No children.");
        return;
    }
    log_msg(0, DMN_SVC_CONSOLE, 0, "component      pid  invoked by   on              info");
    for (ChildRecord *c = d.child_list; c != nullptr; c = c->next) {
        char host[128] = "";
        qob__text_name(QOB_TYPE_HOST, &c->invoking_host, host);
        std::string info;
        if (c->we_invoked) info += " we_invoked";
        if (c->notify_done) info += " notify_done";
        if (c->found_terminated) info += " discovered_terminated";
        if (c->exit.ended)
            info += format(" reported_terminated 0x%X/%d", c->exit.status, c->exit.exit_code);
        log_msg(0, DMN_SVC_CONSOLE, 0, "%-12s%6d  %-12s %-14s %s", name_of(c->component), c->pid,
                name_of(c->invoking_component), host, info.c_str());
    }
}

bool notify_job(const rj_job *job, int operation, const JobNotice &a, int *err)
{
    *err = 0;
    const char *word = nullptr;
    bool bin = false;
    std::string options;
    char state[RJ_CODE_BUF] = "", action[RJ_CODE_BUF] = "";
    // Assigns options afresh, so the cases call it before they append their own switches.
    auto completion = [&] {
        int zid = 0;
        sy__sys_to_zid(a.error, &zid);
        options = format(" -e %X -s %s -a %s", static_cast<unsigned>(zid),
                         rj__encode_job_state(a.state, state),
                         rj__encode_fail_action(a.fail_action, action));
    };
    switch (operation) {
    case kJobRelease:
        word = "release";
        break;
    case kJobComplete:
        word = "complete";
        bin = true;
        completion();
        if (a.has_extra) options += format(" -O %d", a.extra);
        break;
    case kJobKill:
        word = "kill";
        bin = true;
        // Signal 9 for job id 42 gives "kdnotify -j 42 -x -o kill -S 9".
        options = format(" -S %d", a.signal);
        break;
    case kJobDvxFail:
        word = "dvxfail";
        bin = true;
        completion();
        options += " -d " + uuid_text(a.uuid);
        break;
    case kJobRetry:
        word = "retry";
        bin = true;
        options = format(" -r %d -O %d", a.retries, a.retry_value);
        break;
    case kJobRemove:
        word = "remove";
        break;
    case kJobCancel:
        word = "cancel";
        break;
    case kJobSetRuuid:
        word = "setruuid";
        options = " -R " + uuid_text(a.uuid);
        break;
    default:
        *err = RJ_ERR_BAD_OPERATION;
        return false;
    }
    if (bin) {
        char path[kNoticeMax] = "";
        // The job file is written before the launch, so a failed write stops the operation with no
        // notifier started.
        if (!dvx__write_job_bin(job, path, sizeof path, err)) {
            log_msg(0, DMN_SVC_ERROR, *err, "Error: can't write job binary file");
            return false;
        }
    }
    std::string command = format("kdnotify -j %s%s -o %s%s", job->id != nullptr ? job->id : "",
                                 bin ? " -x" : "", word, options.c_str());
    log_msg(0, DMN_SVC_DEBUG2, 0, "%s", command.c_str());
    ChildRecord *child = nullptr;
    if (!start_local(kCompNotify, command, err, &child)) {
        log_msg(0, DMN_SVC_ERROR, *err, "Error: can't launch notifier");
        return false;
    }
    if (child != nullptr && a.ended != nullptr) {
        // Setting the callback after the launch is early enough even for a notifier that ends at
        // once, since it is read only in notify_finished_children.
        child->notice_ended = a.ended;
        child->notice_tag = a.tag;
    }
    return true;
}

bool notify_daemon_flags(int component, const char *qualifier, uint32_t flags,
                         void (*failed)(int, const std::string &, int), int daemon_pid,
                         int *err)
{
    const bool qualified = qualifier != nullptr && *qualifier != '\0';
    // Flags are written in hex and the component in decimal: flags 0x1F for component 12 give "-F
    // 1F -C 12".
    std::string command = format("kdnotify -F %X -C %d", flags, component);
    if (qualified) command += std::string(" -Q ") + tx__tokenize(qualifier);
    log_msg(0, DMN_SVC_DEBUG2, 0, "%s", command.c_str());
    ChildRecord *child = nullptr;
    if (!start_local(kCompNotify, command, err, &child)) return false;
    if (child != nullptr && failed != nullptr) {
        child->flags_failed = failed;
        child->flags_component = component;
        child->qualifier = qualified ? qualifier : "";
        child->daemon_pid = daemon_pid;
    }
    return true;
}

void change_notifier_fired(int kind, int value, void *handle, int *err)
{
    Daemon &d = daemon();
    int e = 0;
    // The timer event is removed by its own handler, then the work is left to run_change_notifier
    // through the flag. Clearing may_wait keeps the main loop from sleeping on it.
    ev__delete(kind, value, handle, &e);
    d.change_notifier_due = true;
    d.may_wait = false;
    *err = 0;
}

void run_change_notifier()
{
    Daemon &d = daemon();
    // Cleared before the launch, so a failed launch is logged and not tried again until the next
    // change.
    d.change_notifier_due = false;
    std::string command = format("kdcnotify -l %s", d.admin_server ? "-b" : "");
    log_msg(0, DMN_SVC_DEBUG2, 0, "Invoking %s", command.c_str());
    int err = 0;
    if (!start_local(kCompChangeNotify, command, &err))
        log_msg(0, DMN_SVC_ERROR, err, "Error: can't launch change notifier");
}

void policy_change_notice()
{
    Daemon &d = daemon();
    d.policy_pending = false;
    // A zero mask is only logged; the notice still goes ahead.
    if (d.policy_mask == 0)
        log_msg(0, DMN_SVC_DEBUG2, 0,
                "Though we were asked to send policy change mask, the mask is zero");
    if (d.admin_server) {
        // Changes come in bursts: the domain hears of them once they settle.
        int err = 0;
        // The notifier starts about ten seconds later, through change_notifier_fired. Other hosts
        // skip the delay: they ask for a configuration reread and launch at once.
        if (!ev__add(EV_REL_TIME, kChangeNotifierMs, &d.change_timer, change_notifier_fired,
                     "Change notifier", &err))
            log_msg(0, DMN_SVC_ERROR, err, "Error: trouble adding change notifier event");
        return;
    }
    d.reread_config = true;
    run_change_notifier();
}

} // namespace kd::svc
