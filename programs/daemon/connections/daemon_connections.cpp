// Connection contexts: the accept, the read side with its deadlines, the
// request queue and the closing.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <new>
#include <sys/socket.h>

#include "core/util/utilities.h"
#include "platform/errors/errors.h"
#include "platform/events/event_manager.h"
#include "programs/daemon/internal/daemon_connections_internal.h"
#include "programs/daemon/internal/daemon_frame_internal.h"

using kd::dmn::frame;

namespace
{

// Each connection has one context, kept on a list from its accept until it is freed. A pass of
// process_requests steps the TLS start or looks at the read side of each open connection, queues
// complete messages, then serves the queue; a daemon may supply its own queue through the hooks in
// the frame's record. Closing only marks a context, by setting its socket to -1, and
// dmn__kill_closed_contexts frees it later. This is why a loop over the list may close the
// connection it stands on and still follow its next pointer.
dmn_conn *contexts = nullptr;
// Used only while the daemon supplies no enqueue hook. Head and tail are null together when the
// queue is empty.
dmn_conn *queue_head = nullptr, *queue_tail = nullptr;

const dmn_levels &levels()
{
    return frame().rec.levels;
}

// A peer whose replies pile up unread holds the daemon back: its next
// request waits until the socket takes a reply without blocking, and the
// peer is dropped when that takes too long or too much is left unread.
bool can_reply(dmn_conn *ctx, long long now)
{
    // False with err still 0 means wait: the context stays queued and is tried again on a later
    // pass. With an error set the peer is given up, and the ENOBUFS case is told apart only to log
    // the amount unread instead of the time.
    int err = 0;
    if (dmn__reply_room(ctx->sock, &ctx->room, now, &err)) return true;
    if (err == ER_SYSTEM_BASE + ENOBUFS)
        dmn__log(0, levels().error, 0, "%3d: peer left its replies unread, %d bytes (closing)",
                 ctx->sock, ctx->room.unread);
    else if (err != 0)
        dmn__log(0, levels().error, 0, "%3d: peer left its replies unread for %d s (closing)",
                 ctx->sock, DMN_UNREAD_REPLY_MS / 1000);
    if (err != 0) kd::dmn::close_conn(ctx, "process_requests");
    return false;
}

void enqueue(dmn_conn *ctx)
{
    auto &f = frame();
    if (f.trace_msg) dmn__trace_msg(ctx);
    // While this flag is set process_requests leaves the connection's read side alone, so a
    // context cannot be queued twice.
    ctx->queued = true;
    ctx->queue_next = nullptr;
    ++ctx->messages;
    // With a hook the daemon keeps the order itself and the list below stays empty;
    // dmn__unlink_conn has to make the same distinction.
    if (f.rec.enqueue != nullptr) {
        f.rec.enqueue(ctx);
        return;
    }
    if (queue_tail != nullptr)
        queue_tail->queue_next = ctx;
    else
        queue_head = ctx;
    queue_tail = ctx;
}

// The read side: a complete message joins the queue; a message not whole
// within its deadline, and a peer that has not identified within its own,
// end the connection. A request that arrives while the one before it waits
// stays in the socket until that one is served.
void watch_reads(dmn_conn *ctx, long long now)
{
    int state = cvd__read_state(ctx->conn);
    if (state == NS_STATE_CLOSED || state == NS_STATE_ERROR) {
        if (state == NS_STATE_ERROR)
            dmn__log(0, levels().error, 0, "trouble reading from socket %d (closing)", ctx->sock);
        kd::dmn::close_conn(ctx, "read_sock");
        return;
    }
    // Tested before the deadlines, so a message that is complete by now is still queued even if
    // its time has just run out.
    if (state == NS_STATE_COMPLETE) {
        ctx->partial_since_ms = 0;
        enqueue(ctx);
        return;
    }
    // Counted from the accept, so a peer that sends nothing at all is dropped too.
    if (!ctx->identified && now - ctx->opened_ms >= DMN_HANDSHAKE_DEADLINE_MS) {
        dmn__log(0, levels().error, 0, "%3d: peer not identified within %d s (closing)", ctx->sock,
                 DMN_HANDSHAKE_DEADLINE_MS / 1000);
        kd::dmn::close_conn(ctx, "read_sock");
        return;
    }
    if (state != NS_STATE_PARTIAL) {
        ctx->partial_since_ms = 0;
        return;
    }
    // Zero means no message is under way. The time is set once, when a partial message is first
    // seen, and later bytes do not renew it, so a peer sending one byte at a time still meets the
    // deadline.
    if (ctx->partial_since_ms == 0) ctx->partial_since_ms = now;
    if (now - ctx->partial_since_ms >= DMN_MESSAGE_DEADLINE_MS) {
        dmn__log(0, levels().error, 0,
                 "%3d: message not whole within %d s of its first byte (closing)", ctx->sock,
                 DMN_MESSAGE_DEADLINE_MS / 1000);
        kd::dmn::close_conn(ctx, "read_sock");
    }
}

// The caller has already taken the context off the list. The conn_gone hook runs before the
// delete, so the daemon can still read the context and release what it attached.
void free_context(dmn_conn *ctx)
{
    dmn__unlink_conn(ctx);
    if (frame().rec.conn_gone != nullptr) frame().rec.conn_gone(ctx);
    delete ctx;
}

} // namespace

namespace kd::dmn
{

// Monotonic time, so setting the system clock neither shortens nor extends a deadline. 2 s and
// 345678901 ns give 2345.
long long steady_ms()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// The context stays allocated and on the list, so callers may still test ctx->sock afterwards. It
// leaves the queue at once, and kill_closed records that there is something to free. A second call
// skips the disconnect because conn is null by then.
void close_conn(dmn_conn *ctx, const char *where)
{
    auto &f = frame();
    if (ctx->conn != nullptr) {
        if (f.trace_conn) dmn__log(0, levels().info, 0, "socket fd %d closed", ctx->sock);
        int err = 0;
        if (!cvd__disconnect(ctx->conn, &err))
            dmn__log(0, levels().error, err, "error closing socket %d in %s", ctx->sock, where);
        ctx->conn = nullptr;
    }
    ctx->sock = -1;
    dmn__unlink_conn(ctx);
    f.kill_closed = true;
    f.idle = false;
}

namespace
{

// Null when out of memory.
dmn_conn *dmn__make_context(cvd_connection *c)
{
    auto *ctx = new (std::nothrow) dmn_conn;
    if (ctx == nullptr) return nullptr;
    ctx->conn = c;
    ctx->sock = cvd__socket(c);
    // The identification deadline runs from this moment.
    ctx->opened_ms = steady_ms();
    ctx->next = contexts;
    contexts = ctx;
    return ctx;
}

} // namespace

void dmn__accept(int, int listen_sock, void *, int *err)
{
    auto &f = frame();
    *err = 0;
    cvd_connection *c = nullptr;
    int e = 0;
    if (!cvd__accept(listen_sock, f.rec.body_size, &c, &e)) {
        // A peer that reset the connection and an accept with nothing waiting are ordinary events
        // and are not logged. Removing ER_SYSTEM_BASE leaves the plain errno to compare.
        if (e != NS_SOCK_RESET && (e & ~ER_SYSTEM_BASE) != EAGAIN)
            dmn__log(0, levels().error, e, "ns__accept failed");
        return;
    }
    dmn_conn *ctx = dmn__make_context(c);
    if (ctx == nullptr) {
        // Refusing one connection keeps the daemon serving the others.
        dmn__log(0, levels().error, ER_SYSTEM_BASE + ENOMEM, "can't create context for new socket");
        // No context owns the connection yet, so it has to be closed here.
        cvd__disconnect(c, &e);
        return;
    }
    // The hook sees a context that is complete and already on the list.
    if (f.rec.accepted != nullptr) f.rec.accepted(ctx);
    if (f.trace_conn) {
        sockaddr_storage local{}, peer{};
        socklen_t ll = sizeof local, pl = sizeof peer;
        // One log call uses both texts, so each needs its own buffer.
        char l[256], p[256];
        if (getsockname(ctx->sock, reinterpret_cast<sockaddr *>(&local), &ll) == 0 &&
            getpeername(ctx->sock, reinterpret_cast<sockaddr *>(&peer), &pl) == 0)
            dmn__log(0, levels().info, 0, "KD socket fd %d connects %s to %s", ctx->sock,
                     dmn__peer_text(reinterpret_cast<sockaddr *>(&local), ll, l, sizeof l),
                     dmn__peer_text(reinterpret_cast<sockaddr *>(&peer), pl, p, sizeof p));
        else
            dmn__log(0, levels().info, ER_SYSTEM_BASE + errno,
                     "couldn't get local/remote socket name");
    }
    f.idle = false;
}

void process_requests()
{
    auto &f = frame();
    // One time serves the whole pass, so all connections are measured against the same moment.
    long long now = steady_ms();
    for (dmn_conn *ctx = contexts; ctx != nullptr; ctx = ctx->next) {
        // Closed contexts may still be on the list, and a queued one must have its request served
        // before more is read.
        if (ctx->sock < 0 || ctx->queued) continue;
        if (ctx->tls_running)
            tls_step(ctx);
        else
            watch_reads(ctx, now);
    }
    if (f.rec.serve_queues != nullptr) {
        f.rec.serve_queues();
        return;
    }
    for (dmn_conn *ctx = queue_head; ctx != nullptr;) {
        // Taken before serving, which unlinks ctx and clears its queue_next.
        dmn_conn *next = ctx->queue_next;
        dmn__serve_queued(ctx);
        ctx = next;
    }
}

void kill_all_contexts()
{
    // Closing leaves the list intact, so the walk is sound; the call after it frees everything in
    // one go.
    for (dmn_conn *ctx = contexts; ctx != nullptr; ctx = ctx->next)
        if (ctx->sock >= 0) close_conn(ctx, "dmn__exit");
    dmn__kill_closed_contexts();
}

int context_count()
{
    int n = 0;
    // Contexts that are closed but not yet freed do not count.
    for (dmn_conn *ctx = contexts; ctx != nullptr; ctx = ctx->next)
        if (ctx->sock >= 0) ++n;
    return n;
}

const char *component_text(int component)
{
    const char *name = cvu__component_name(component);
    return name != nullptr ? name : "unknown";
}

} // namespace kd::dmn

// Returns 1 when the request was dispatched, and 0 when the connection is closed or its peer
// cannot take a reply yet. In the waiting case the context keeps its place in the queue.
int dmn__serve_queued(dmn_conn *ctx)
{
    auto &f = frame();
    if (ctx->sock < 0 || !can_reply(ctx, kd::dmn::steady_ms())) return 0;
    // Off the queue before the dispatch, so the request is not served a second time.
    dmn__unlink_conn(ctx);
    // Cleared so that after the dispatch it tells whether the next read was started meanwhile; a
    // second start is then skipped below.
    ctx->read_started = false;
    kd::dmn::dispatch(ctx);
    f.idle = false;
    // The socket is tested again because the dispatch may have closed the connection. A close
    // asked for after the reply is held back while TLS is being set up.
    if (ctx->sock >= 0 && ctx->close_after_reply && !ctx->tls_running)
        kd::dmn::close_conn(ctx, "process_requests");
    else if (ctx->sock >= 0 && !ctx->read_started)
        cvd__read_next(ctx->conn);
    return 1;
}

void dmn__conn_peer(const dmn_conn *conn, dmn_peer *peer)
{
    peer->identified = conn->identified;
    peer->component = conn->component;
    peer->pid = conn->pid;
    peer->max_length = conn->client_max;
    peer->host = conn->host;
    // Points into the context's own string, so it is valid only as long as the context lives and
    // the name is unchanged.
    peer->host_name = conn->host_name.c_str();
    peer->proven = conn->proven;
    peer->proven_host = conn->proven_host;
}

void *dmn__conn_data(const dmn_conn *conn)
{
    return conn->data;
}

void dmn__conn_set_data(dmn_conn *conn, void *data)
{
    conn->data = data;
}

int dmn__conn_count(void)
{
    return kd::dmn::context_count();
}

// Does nothing for a context that is not queued, so closing and freeing can both call it.
void dmn__unlink_conn(dmn_conn *ctx)
{
    if (!ctx->queued) return;
    if (frame().rec.dequeue != nullptr) {
        ctx->queued = false;
        frame().rec.dequeue(ctx);
        return;
    }
    dmn_conn *prev = nullptr;
    for (dmn_conn *c = queue_head; c != nullptr; prev = c, c = c->queue_next) {
        if (c != ctx) continue;
        if (prev != nullptr)
            prev->queue_next = c->queue_next;
        else
            queue_head = c->queue_next;
        // Removing the last element moves the tail back to the one before it, or to null if it was
        // alone: from A, B without B the tail is A.
        if (queue_tail == c) queue_tail = prev;
        break;
    }
    ctx->queued = false;
    ctx->queue_next = nullptr;
}

void dmn__kill_closed_contexts(void)
{
    // link points at whichever pointer leads to the current context, the list head or a next
    // field, so removing the first needs no special case. It stays put after a removal, because it
    // then already leads to the following context.
    dmn_conn **link = &contexts;
    while (*link != nullptr) {
        dmn_conn *ctx = *link;
        if (ctx->sock >= 0) {
            link = &ctx->next;
            continue;
        }
        *link = ctx->next;
        free_context(ctx);
    }
}

void dmn__show_connections(void)
{
    int c = levels().console;
    if (kd::dmn::context_count() == 0) {
        dmn__log(0, c, 0, "No connections.");
        return;
    }
    const auto device_of = kd::dmn::frame().rec.conn_device;
    // The heading and the rows below must agree on the device column, so both depend on the same
    // hook.
    if (device_of != nullptr)
        dmn__log(0, c, 0,
                 "     fd  host name      device         component      pid  messages  user & group");
    else
        dmn__log(0, c, 0, "     fd  host name       component      pid  messages  user & group");
    for (dmn_conn *ctx = contexts; ctx != nullptr; ctx = ctx->next) {
        if (ctx->sock < 0) continue;
        const char *host = ctx->host_name.empty() ? "unknown" : ctx->host_name.c_str();
        // The host column, and the device column where the daemon has devices.
        char where[600];
        if (device_of != nullptr) {
            const char *device = device_of(ctx);
            // %-14s pads short names but does not cut long ones; those push the later columns to
            // the right.
            std::snprintf(where, sizeof where, "%-14s %-14s", host,
                          device != nullptr ? device : "[not spec]");
        } else {
            std::snprintf(where, sizeof where, "%-14s ", host);
        }
        char who[200];
        if (ctx->user_set)
            std::snprintf(who, sizeof who, "  %s.%s (%d.%d)", ctx->user, ctx->group, ctx->uid,
                          ctx->gid);
        else
            std::snprintf(who, sizeof who, "%s(unidentified)", device_of != nullptr ? "  " : " ");
        dmn__log(0, c, 0, "    %3d  %s %-11s %6d %9d%s", ctx->sock, where,
                 kd::dmn::component_text(ctx->component), ctx->pid, ctx->messages, who);
    }
}

void dmn__trace_msg(dmn_conn *ctx)
{
    const ns_header *h = cvd__reply_header(ctx->conn);
    const char *name = qtl__msg_name(h->module, h->message);
    // The limit of 97 characters plus comma, blank and terminator makes 100, which fits. Without a
    // known name the numbers are shown in hex: module 2, message 5 gives "module.id 02.5 , ".
    char what[128];
    if (name != nullptr)
        std::snprintf(what, sizeof what, "%.97s, ", name);
    else
        std::snprintf(what, sizeof what, "module.id %02X.%-2X, ", h->module, h->message);
    dmn__log(0, levels().info, 0, "   %3d -> %-28s version %d, sequence %5d, length %5d", ctx->sock,
             what, h->version, h->sequence, static_cast<int>(h->length));
}
