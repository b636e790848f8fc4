// The frame's connection layer inside a program that runs its own loop: the
// same framing, identification and replies as the daemons, without their
// start-up, log file, rock file or console.
#include <cstdio>
#include <unistd.h>

#include "core/tools/tools.h"
#include "core/util/utilities.h"
#include "platform/events/event_manager.h"
#include "programs/daemon/connections/daemon_connections.h"
#include "programs/daemon/internal/daemon_connections_internal.h"
#include "programs/daemon/internal/daemon_frame_internal.h"

namespace
{

// Serves a daemon record's requests inside a program that has its own loop, using the one shared
// frame state. The start call fills that state, registers the accept event on the caller's
// listener and arms a repeating timer. The program then calls the pass function between its waits,
// until it reports idle. The end call drops the connections and the timer.
constexpr int kDefaultBody = 2144;
// The connections' deadlines are looked at this often.
constexpr int kDeadlineTickMs = 1000;

void deadline_tick(int, int, void *, int *err)
{
    // The timer is armed again on each tick, and a failure to do so is not passed on.
    int e = 0;
    ev__refresh_timer(kDeadlineTickMs, kDeadlineTickMs, nullptr, &e);
    *err = 0;
}

} // namespace

int dmn__embed_start(const dmn_daemon *daemon, qtl_listen_handle *listener, int *err)
{
    auto &f = kd::dmn::frame();
    f.rec = *daemon;
    if (f.rec.max_length <= 0) f.rec.max_length = kDefaultBody;
    if (f.rec.body_size <= 0) f.rec.body_size = kDefaultBody;
    f.level = f.rec.default_level;
    f.interactive = isatty(1) != 0;
    f.listener = listener;
    f.objects = f.rec.object_flags != 0;
    // With this set and no log open, dmn__vlog writes to standard error only on a terminal.
    f.started = true;
    const char *name = nullptr;
    if (cvu__get_host_name(&name, err) && name != nullptr && *name != '\0') f.host_name = name;
    const char *domain = nullptr;
    if (cvu__my_domain_name(&domain, err) && domain != nullptr) f.domain_name = domain;
    *err = 0;
    // Failed name lookups leave the names as they were and are forgiven; from here a failure
    // returns 0.
    if (!qtl__add_listen_ev(listener, kd::dmn::dmn__accept, "RPC accept connection event", err))
        return 0;
    return ev__add(EV_REL_TIME, kDeadlineTickMs, nullptr, deadline_tick,
                   "connection deadline timer", err);
}

int dmn__embed_pass(void)
{
    auto &f = kd::dmn::frame();
    f.idle = true;
    kd::dmn::process_requests();
    // The flag is cleared before the contexts are freed, so a close flagged meanwhile waits for
    // the next pass.
    if (f.kill_closed) {
        f.kill_closed = false;
        dmn__kill_closed_contexts();
        f.idle = false;
    }
    return f.idle ? 0 : 1;
}

void dmn__embed_end(void)
{
    auto &f = kd::dmn::frame();
    kd::dmn::kill_all_contexts();
    int err = 0;
    // Type and interval match those given to ev__add.
    ev__delete(EV_REL_TIME, kDeadlineTickMs, nullptr, &err);
    f.listener = nullptr;
}

void dmn__conn_close(dmn_conn *conn)
{
    if (conn->sock >= 0) kd::dmn::close_conn(conn, "dmn__conn_close");
}
