// The main loop: every duty of the daemon in one thread, a pass at a time,
// waiting for events only when no duty did work.
#include <algorithm>
#include <cstdio>
#include <ctime>

#include "core/messaging/background_io.h"
#include "core/util/utilities.h"
#include "platform/events/event_manager.h"
#include "programs/kdserviced/internal/svcd_admin.h"
#include "programs/kdserviced/internal/svcd_completion.h"
#include "programs/kdserviced/internal/svcd_index.h"
#include "programs/kdserviced/internal/svcd_internal.h"
#include "programs/kdserviced/internal/svcd_jobs.h"

namespace kd::svc
{

namespace
{

// Work numbers of the trace, and how often the children are looked at.
constexpr int kWorkChildren = 4;
constexpr int kWorkDaemons = 5;
constexpr int kWorkJobs = 9;
constexpr int kWorkDevices = 10;
constexpr time_t kChildCheckSeconds = 60;

// The connections' deadlines are looked at this often.
constexpr int kDeadlineTickMs = 1000;

void deadline_tick(int, int, void *, int *err)
{
    int e = 0;
    ev__refresh_timer(kDeadlineTickMs, kDeadlineTickMs, nullptr, &e);
    *err = 0;
}

bool idle()
{
    // Daemon peers and the jobs this daemon runs keep it from quitting.
    return context_count() == 0 && rj__runq.head == nullptr && rj__rsrcq.head == nullptr;
}

} // namespace

void add_work(int number)
{
    Daemon &d = daemon();
    d.may_wait = false;
    if (static_cast<int>(d.pass_work.size()) < kWorkTraceMax) d.pass_work.push_back(number);
}

void main_loop()
{
    Daemon &d = daemon();
    int err = 0;
    ev__add(EV_REL_TIME, kDeadlineTickMs, nullptr, deadline_tick, "connection deadline timer",
            &err);
    for (;;) {
        d.may_wait = true;
        d.pass_work.clear();
        bool child_ended = cvu__test_child_finished(1) != 0;
        take_signals();
        if (d.stop_request == kStopNow || (d.stop_request == kStopWhenIdle && idle())) break;
        process_requests();
        pending_starts_pass();
        // Prompts whose time-out passed are answered; the deadline tick
        // wakes the loop for them.
        qbio__local_expire();
        if (d.resolve_requested) {
            d.resolve_requested = false;
            resolve_trouble();
        }
        if (d.reread_config) {
            bool was_admin = d.admin_server;
            read_configuration();
            if (was_admin || d.admin_server) reset_local_scheduler();
        }
        if (d.policy_pending) policy_change_notice();
        if (d.change_notifier_due) run_change_notifier();
        if (child_ended) {
            if (notify_finished_children()) add_work(kWorkChildren);
            if (reap_daemons()) add_work(kWorkDaemons);
            if (scan_job_exits()) add_work(kWorkJobs);
            restart_cleanup_ended();
        }
        time_t now = time(nullptr);
        cleanup_duties(now);
        if (now >= d.next_child_check) {
            d.next_child_check = now + kChildCheckSeconds;
            check_children_alive();
        }
        index_duties();
        if (device_duties(child_ended)) add_work(kWorkDevices);
        run_resource_queue();
        scheduler_pass();
        shared_conn_pass();
        if (d.assistance_mail_due) mail_input_requests();
        send_queued_mail();
        if (d.kill_closed) {
            d.kill_closed = false;
            kill_closed_contexts();
            add_work(kWorkKillContext);
        }
        if (d.may_wait) {
            ++d.waits;
            d.max_waits = std::max(d.max_waits, d.waits);
            d.nowaits = 0;
            if (!ev__wait(&err) && err != 0) fatal_exit(err, "ev__wait trouble");
            // The peers the wait found ready with the one it served are read
            // now, so that the next pass serves all their requests in one
            // look at the connections instead of one pass each.
            while (ev__dispatch_queued(&err)) {
            }
            if (err != 0) fatal_exit(err, "ev__wait trouble");
        } else {
            ++d.nowaits;
            d.max_nowaits = std::max(d.max_nowaits, d.nowaits);
            d.waits = 0;
            d.last_nowait_work = d.pass_work;
        }
    }
}

} // namespace kd::svc
