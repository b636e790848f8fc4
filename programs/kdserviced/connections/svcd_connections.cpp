// Connection contexts: the accept, the handshake a step at a time, the
// read path with its deadline, the pending-request queue and the closing.
#include <cerrno>
#include <cstring>
#include <ctime>
#include <sys/socket.h>

#include "platform/errors/errors.h"
#include "platform/events/event_manager.h"
#include "platform/network/network_database.h"
#include "platform/streams/network_streams.h"
#include "programs/kdserviced/internal/svcd_connections.h"
#include "programs/kdserviced/internal/svcd_internal.h"

namespace kd::svc
{

namespace
{

// The monotonic clock keeps deadlines right when the wall clock is set. A reading of 12 s and
// 345678901 ns gives 12345.
long long steady_ms()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Numbers the connections, starting from the daemon's start time. Until the counter has come full
// circle no number can repeat, so the search through the live contexts is needed only after that.
uint32_t next_number()
{
    Daemon &d = daemon();
    // Both values are tested because next_conn_number alone may be 0 after it overflows, and that
    // must not start the numbering afresh.
    if (d.next_conn_number == 0 && d.first_conn_number == 0) {
        d.first_conn_number = static_cast<uint32_t>(d.start_time);
        d.next_conn_number = d.first_conn_number;
    }
    for (;;) {
        uint32_t n = d.next_conn_number++;
        // With a first number of 100, handing out 99 brings the counter back to 100 and sets the
        // flag. The 99 itself is then already checked against the live contexts.
        if (d.next_conn_number == d.first_conn_number) d.conn_numbers_wrapped = true;
        if (n == 0) continue;
        if (!d.conn_numbers_wrapped) return n;
        bool taken = false;
        for (Context *c = d.contexts; c != nullptr && !taken; c = c->next)
            taken = c->number == n;
        if (!taken) return n;
    }
}

// Closes the socket of a context; the context is freed by the main loop.
void close_context(Context *ctx, const char *where)
{
    Daemon &d = daemon();
    if (ctx->conn != nullptr) {
        if (d.trace_conn) log_msg(0, DMN_SVC_INFO, 0, "socket fd %d closed", ctx->sock);
        int err = 0;
        if (!cvd__disconnect(ctx->conn, &err))
            log_msg(0, DMN_SVC_ERROR, err, "error closing socket %d in %s", ctx->sock, where);
        // Cleared so that a second close of the same context does not disconnect twice.
        ctx->conn = nullptr;
    }
    // A negative socket marks the context as closed. The loops skip it by this mark, and
    // kill_closed_contexts picks it out by the same one.
    ctx->sock = -1;
    unlink_conn(ctx);
    d.kill_closed = true;
}

// A peer whose replies pile up unread holds the daemon back: its next
// request waits until the socket takes a reply without blocking, and the
// peer is dropped when that takes too long or too much is left unread.
bool can_reply(Context *ctx, long long now)
{
    int err = 0;
    // False with err still 0 means not yet: the context keeps its place in the queue and is tried
    // again on a later pass.
    if (dmn__reply_room(ctx->sock, &ctx->room, now, &err)) return true;
    if (err == ER_SYSTEM_BASE + ENOBUFS)
        log_msg(0, DMN_SVC_ERROR, 0, "%3d: peer left its replies unread, %d bytes (closing)",
                ctx->sock, ctx->room.unread);
    else if (err != 0)
        log_msg(0, DMN_SVC_ERROR, 0, "%3d: peer left its replies unread for %d s (closing)",
                ctx->sock, DMN_UNREAD_REPLY_MS / 1000);
    if (err != 0) close_context(ctx, "process_requests");
    return false;
}

// Appends the context to the queue, which is linked through the contexts themselves. Adding one
// twice would overwrite its queue_next and cut off those behind it, so a queued context is left
// alone.
void enqueue(Context *ctx)
{
    Daemon &d = daemon();
    if (ctx->queued) return;
    ctx->queued = true;
    ctx->queue_next = nullptr;
    if (d.queue_tail != nullptr)
        d.queue_tail->queue_next = ctx;
    else
        d.queue_head = ctx;
    d.queue_tail = ctx;
    ++ctx->messages;
    if (d.trace_msg) trace_message(ctx);
}

// The read side of an identified connection: a complete message joins the
// queue; a message that is not whole within its deadline ends the
// connection.
void watch_reads(Context *ctx, long long now)
{
    int state = cvd__read_state(ctx->conn);
    // A peer that simply closed is dropped without a message; only a read error is logged.
    if (state == NS_STATE_CLOSED || state == NS_STATE_ERROR) {
        if (state == NS_STATE_ERROR)
            log_msg(0, DMN_SVC_ERROR, 0, "trouble reading from socket %d (closing)", ctx->sock);
        close_context(ctx, "read_sock");
        return;
    }
    if (state == NS_STATE_COMPLETE) {
        ctx->partial_since_ms = 0;
        enqueue(ctx);
        return;
    }
    if (state != NS_STATE_PARTIAL) {
        ctx->partial_since_ms = 0;
        return;
    }
    // The deadline counts from the first pass that saw the partial message, and 0 means none is
    // open. More bytes do not restart it, so a peer sending slowly cannot stretch the time.
    if (ctx->partial_since_ms == 0) ctx->partial_since_ms = now;
    if (now - ctx->partial_since_ms >= kMessageDeadlineMs) {
        log_msg(0, DMN_SVC_ERROR, 0,
                "%3d: message not whole within %d s of its first byte (closing)", ctx->sock,
                kMessageDeadlineMs / 1000);
        close_context(ctx, "read_sock");
    }
}

} // namespace

void unlink_conn(Context *ctx)
{
    Daemon &d = daemon();
    if (!ctx->queued) return;
    Context *prev = nullptr;
    for (Context *c = d.queue_head; c != nullptr; prev = c, c = c->queue_next) {
        if (c != ctx) continue;
        if (prev != nullptr)
            prev->queue_next = c->queue_next;
        else
            d.queue_head = c->queue_next;
        // Removing the last entry moves the tail back. If it was also the only one, prev is null,
        // and head and tail both end up null.
        if (d.queue_tail == c) d.queue_tail = prev;
        break;
    }
    ctx->queued = false;
    ctx->queue_next = nullptr;
}

// Turns a waiting connection into a context at the front of the list. Failures are dealt with here
// and *err stays 0, so the caller does not see them.
void accept_conn(int, int listen_sock, void *, int *err)
{
    Daemon &d = daemon();
    *err = 0;
    cvd_connection *c = nullptr;
    int e = 0;
    if (!cvd__accept(listen_sock, CVD_SERVER_MAX_BODY, &c, &e)) {
        if (e != NS_SOCK_RESET && (e & ~ER_SYSTEM_BASE) != 11)
            log_msg(0, DMN_SVC_ERROR, e, "ns__accept failed");
        return;
    }
    auto *ctx = new (std::nothrow) Context;
    if (ctx == nullptr) {
        // Refusing one connection keeps the daemon serving the others.
        log_msg(0, DMN_SVC_ERROR, ER_SYSTEM_BASE + ENOMEM, "can't create context for new socket");
        // No context owns the connection yet, so it must be disconnected here or it would leak.
        cvd__disconnect(c, &e);
        return;
    }
    ctx->conn = c;
    ctx->sock = cvd__socket(c);
    ctx->number = next_number();
    ctx->next = d.contexts;
    d.contexts = ctx;
    if (d.trace_conn) {
        ndaddr local{}, peer{};
        char l[160] = "?", p[160] = "?";
        if (ns__get_local_address(ctx->sock, &local, &e) &&
            ns__get_peer_address(ctx->sock, &peer, &e)) {
            nd__addr_text(&local, ND_TEXT_PORT, l, sizeof l);
            nd__addr_text(&peer, ND_TEXT_PORT, p, sizeof p);
            log_msg(0, DMN_SVC_INFO, 0, "KDN socket fd %d connects %s to %s", ctx->sock, l, p);
        } else {
            log_msg(0, DMN_SVC_INFO, e, "couldn't get local/remote socket name");
        }
    }
    d.may_wait = false;
}

// Works in two steps: each open connection is first read or moved on in its handshake, then the
// queued requests are served in order of arrival. Closed contexts stay in the list throughout,
// since both loops still hold pointers to them.
void process_requests()
{
    Daemon &d = daemon();
    long long now = steady_ms();
    for (Context *ctx = d.contexts; ctx != nullptr; ctx = ctx->next) {
        // A queued context still holds its unserved message and a deferred one waits for
        // resume_context, so neither may be read further yet.
        if (ctx->sock < 0 || ctx->queued || ctx->deferred) continue;
        if (!ctx->identified)
            serve_handshake(ctx);
        else
            watch_reads(ctx, now);
    }
    for (Context *ctx = d.queue_head; ctx != nullptr;) {
        // The successor is taken first because unlinking or closing the context clears its
        // queue_next.
        Context *next = ctx->queue_next;
        if (ctx->sock >= 0 && can_reply(ctx, now)) {
            unlink_conn(ctx);
            dispatch_request(ctx);
            d.may_wait = false; // served: the duty has no number of its own in the trace
            // For a deferred request nothing is closed or read here; resume_context does that
            // later.
            if (ctx->deferred) {
            } else if (ctx->sock >= 0 && ctx->close_after_reply)
                close_context(ctx, "process_requests");
            else if (ctx->sock >= 0)
                cvd__read_next(ctx->conn);
        }
        ctx = next;
    }
}

// Ends a deferred request the way process_requests ends an ordinary one. Unless deferred is
// cleared, process_requests would go on passing the connection over.
void resume_context(Context *ctx)
{
    ctx->deferred = false;
    daemon().may_wait = false;
    if (ctx->sock >= 0 && ctx->close_after_reply)
        close_context(ctx, "process_requests");
    else if (ctx->sock >= 0)
        cvd__read_next(ctx->conn);
}

// Closes the connection but leaves the context allocated, so a caller may still test ctx->sock
// afterwards.
void drop_context(Context *ctx, const char *where)
{
    close_context(ctx, where);
}

// Frees the closed contexts. The walk holds the address of the link rather than a previous node,
// so removing the first context needs no case of its own, and after a removal the link already
// names the next one.
void kill_closed_contexts()
{
    Daemon &d = daemon();
    Context **link = &d.contexts;
    while (*link != nullptr) {
        Context *ctx = *link;
        if (ctx->sock >= 0) {
            link = &ctx->next;
            continue;
        }
        *link = ctx->next;
        // Makes sure the queue holds no pointer to the context once it is deleted.
        unlink_conn(ctx);
        delete ctx;
    }
}

void kill_all_contexts()
{
    Daemon &d = daemon();
    for (Context *ctx = d.contexts; ctx != nullptr; ctx = ctx->next)
        if (ctx->sock >= 0) close_context(ctx, "shut_down");
    kill_closed_contexts();
}

// Contexts that are closed but not yet freed are not counted.
int context_count()
{
    int n = 0;
    for (Context *ctx = daemon().contexts; ctx != nullptr; ctx = ctx->next)
        if (ctx->sock >= 0) ++n;
    return n;
}

} // namespace kd::svc
