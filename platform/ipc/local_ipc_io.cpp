/* The event objects of a connection, and reading and writing messages. */
#include "platform/ipc/local_ipc.h"
#include "platform/ipc/internal/local_ipc_internal.h"

#include <cerrno>
#include <cstring>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include "platform/time/time_calendar.h"

namespace
{

// Gives the time as seconds and milliseconds, the form the contexts store. The division drops the
// remainder: 734567 microseconds become 734.
void now(int *sec, int *msec)
{
    int usec = 0;
    ti__now_usec(sec, &usec);
    *msec = usec / 1000;
}

// Turns readiness of the socket into the event object callers have registered, then takes the
// watch off. Each arming therefore fires once, and the socket does not keep reporting while the
// reader or writer has yet to run; whoever needs more must call arm again.
void watch_fired(int, int, void *handle, int *)
{
    auto *w = static_cast<kd::ipc::Watch *>(handle);
    ipc_connection *c = w->owner;
    int event = w->kind == EV_READ ? c->read_event : c->write_event;
    int e = 0;
    if (event >= 0) ev__set_event_object(event, &e);
    kd::ipc::disarm(w);
}

// A negative event number means the connection has no such event object, so callers get
// IPC_ERR_NOT_CONNECTED rather than a registration on a bad number.
int add_event(int event, void *handle, ev_callback callback, const char *description, int *err)
{
    *err = 0;
    if (event < 0) {
        *err = IPC_ERR_NOT_CONNECTED;
        return 0;
    }
    return ev__add(EV_EVENT, event, handle, callback, description, err);
}

int remove_event(int event, void *handle, int *err)
{
    *err = 0;
    if (event < 0) {
        *err = IPC_ERR_NOT_CONNECTED;
        return 0;
    }
    return ev__delete(EV_EVENT, event, handle, err);
}

// Ends the current message. The callback may free the connection: nothing
// of it is touched afterwards.
void finish_read(ipc_rcxt *r, int state, int code)
{
    // The event number is copied for the callback's arguments. Watch and event are both quieted
    // before the callback runs, so a callback that calls ipc__refresh_rcxt for the next message
    // keeps the arming it makes.
    ipc_connection *c = r->connection;
    int event = c->read_event;
    int e = 0;
    kd::ipc::disarm(&c->read_watch);
    if (event >= 0) ev__reset_event_object(event, &e);
    r->state = state;
    e = code;
    r->callback(EV_EVENT, event, r->data, &e);
}

// Outcome of send_rest, which sets the context's state to match: Done goes with NS_STATE_COMPLETE,
// Wait with NS_STATE_WRITE_WAITING, Failed with closed or error and a code in *err.
enum class Step { Done, Wait, Failed };

// Sends what is left of the message without waiting.
Step send_rest(ipc_wcxt *w, int *err)
{
    *err = 0;
    int sock = w->connection->sock;
    for (;;) {
        if (sock < 0) {
            *err = NS_SOCK_RESET;
            w->state = NS_STATE_CLOSED;
            return Step::Failed;
        }
        // The pieces are rebuilt from w->sent on each pass, so a short send resumes at the right
        // byte. With a body of 100 (total 116), 10 bytes sent leave 6 of the header plus the whole
        // body; 40 sent give offset 24 and leave 76 of the body.
        iovec iov[2];
        int n = 0;
        if (w->sent < NS_HEADER_SIZE) {
            iov[n].iov_base = w->header_copy + w->sent;
            iov[n++].iov_len = static_cast<size_t>(NS_HEADER_SIZE - w->sent);
            if (w->body_len > 0) {
                iov[n].iov_base = const_cast<unsigned char *>(w->body);
                iov[n++].iov_len = static_cast<size_t>(w->body_len);
            }
        } else {
            int offset = w->sent - NS_HEADER_SIZE;
            iov[n].iov_base = const_cast<unsigned char *>(w->body + offset);
            iov[n++].iov_len = static_cast<size_t>(w->body_len - offset);
        }
        msghdr msg{};
        msg.msg_iov = iov;
        msg.msg_iovlen = static_cast<size_t>(n);
        // MSG_NOSIGNAL makes a vanished peer show up as EPIPE instead of a SIGPIPE signal that
        // could end the process. MSG_DONTWAIT keeps a full socket buffer from blocking the event
        // loop.
        ssize_t got = sendmsg(sock, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (got >= 0) {
            w->sent += static_cast<int>(got);
            if (w->sent >= w->total) {
                w->state = NS_STATE_COMPLETE;
                return Step::Done;
            }
            continue;
        }
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            w->state = NS_STATE_WRITE_WAITING;
            return Step::Wait;
        }
        bool lost = errno == EPIPE || errno == ECONNRESET;
        *err = lost ? NS_SOCK_RESET : kd::ipc::system_error(errno);
        w->state = lost ? NS_STATE_CLOSED : NS_STATE_ERROR;
        return Step::Failed;
    }
}

} // namespace

// Marks both watches as not armed without deleting any registration, so it suits only a record
// whose watches are not registered. The event manager is later given the address of the watch
// inside the record as its handle.
void kd::ipc::init_watches(ipc_connection *c)
{
    c->read_watch = Watch{c, EV_READ, false};
    c->write_watch = Watch{c, EV_WRITE, false};
}

// Arming twice is harmless: the second call finds the flag set and returns 1. On failure the flag
// stays clear and *err holds the event manager's error.
int kd::ipc::arm(Watch *w, int *err)
{
    *err = 0;
    if (w->armed) return 1;
    const char *what = w->kind == EV_READ ? "ZID.ipc data waiting" : "ZID.ipc room to write";
    if (!ev__add(w->kind, w->owner->sock, w, watch_fired, what, err)) return 0;
    w->armed = true;
    return 1;
}

// The registration is found again by the owner's current socket number, so a watch has to be
// disarmed before that number is changed or the socket closed.
void kd::ipc::disarm(Watch *w)
{
    if (!w->armed) return;
    int e = 0;
    ev__delete(w->kind, w->owner->sock, w, &e);
    w->armed = false;
}

// Setting the number to -1 makes a second call do nothing and lets the other functions see that
// the event is gone.
void kd::ipc::close_event(int *event)
{
    if (*event < 0) return;
    int e = 0;
    ev__close_event_object(*event, &e);
    *event = -1;
}

int ipc__add_read_event(ipc_connection *record, void *handle, ev_callback callback,
                        const char *description, int *err)
{
    return add_event(record->read_event, handle, callback, description, err);
}

int ipc__remove_read_event(ipc_connection *record, void *handle, int *err)
{
    return remove_event(record->read_event, handle, err);
}

int ipc__add_write_event(ipc_connection *record, void *handle, ev_callback callback,
                         const char *description, int *err)
{
    return add_event(record->write_event, handle, callback, description, err);
}

int ipc__remove_write_event(ipc_connection *record, void *handle, int *err)
{
    return remove_event(record->write_event, handle, err);
}

void ipc__init_rcxt(ipc_connection *record, ipc_rcxt *r, ns_header *header, void *body,
                    int body_size, ipc_callback callback, void *data)
{
    *r = ipc_rcxt{};
    r->connection = record;
    r->header = header;
    r->body = static_cast<unsigned char *>(body);
    r->body_size = body_size;
    r->callback = callback;
    r->data = data;
    // Comes last because it uses the connection set above. It may already arm the socket, but the
    // caller still has to register ipc__read_func on the read event.
    ipc__refresh_rcxt(r);
}

void ipc__refresh_rcxt(ipc_rcxt *r)
{
    r->state = NS_STATE_READY;
    r->received = 0;
    ipc_connection *c = r->connection;
    int e = 0;
    if (c->read_event < 0) return;
    // Reset comes before arming, since the fallback below may set the event at once and a later
    // reset would lose that wake-up.
    ev__reset_event_object(c->read_event, &e);
    // A closed connection has nothing to wait for: let the reader see it.
    if (c->sock < 0 || !kd::ipc::arm(&c->read_watch, &e)) ev__set_event_object(c->read_event, &e);
}

// Progress lives in the context, so a message may arrive over several calls: received picks both
// the target buffer and the number of bytes still wanted. The loop ends by finishing the message
// or by arming the watch when the socket is empty.
void ipc__read_func(int, int, void *handle, int *)
{
    auto *r = static_cast<ipc_rcxt *>(handle);
    ipc_connection *c = r->connection;
    auto *header = reinterpret_cast<unsigned char *>(r->header);
    int e = 0;
    if (r->state != NS_STATE_READY && r->state != NS_STATE_PARTIAL) {
        // Nothing is wanted until the context is refreshed.
        if (c->read_event >= 0) ev__reset_event_object(c->read_event, &e);
        return;
    }
    for (;;) {
        if (c->sock < 0) return finish_read(r, NS_STATE_CLOSED, NS_SOCK_RESET);
        int length = NS_HEADER_SIZE;
        if (r->received >= NS_HEADER_SIZE) {
            length = static_cast<int>(r->header->length);
            if (r->header->length < NS_HEADER_SIZE) return finish_read(r, NS_STATE_CLOSED, 0);
            // The length counts the header too: with a body buffer of 2048, 2064 is accepted and
            // 2065 refused. This test must precede the recv below, which trusts the length. A
            // length of exactly 16 completes without a body.
            if (r->header->length > static_cast<uint32_t>(r->body_size) + NS_HEADER_SIZE)
                return finish_read(r, NS_STATE_ERROR, IPC_ERR_OVERFLOW);
            if (r->received == length) return finish_read(r, NS_STATE_COMPLETE, 0);
        }
        unsigned char *to = r->received < NS_HEADER_SIZE ? header + r->received
                                                         : r->body + (r->received - NS_HEADER_SIZE);
        // Asks for no more than the current header or body lacks, so bytes of the following
        // message stay in the socket until the context is refreshed.
        ssize_t got = recv(c->sock, to, static_cast<size_t>(length - r->received), MSG_DONTWAIT);
        if (got > 0) {
            if (r->received == 0) now(&r->first_sec, &r->first_msec);
            r->received += static_cast<int>(got);
            r->state = NS_STATE_PARTIAL;
            continue;
        }
        // The request is never for zero bytes, so zero means the end of the stream, also when it
        // comes in the middle of a message.
        if (got == 0) return finish_read(r, NS_STATE_CLOSED, 0);
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK)
            return finish_read(r, NS_STATE_CLOSED, NS_SOCK_RESET);
        // All that has come is taken: wait for more.
        if (c->read_event >= 0) ev__reset_event_object(c->read_event, &e);
        if (!kd::ipc::arm(&c->read_watch, &e)) return finish_read(r, NS_STATE_ERROR, e);
        return;
    }
}

void ipc__init_wcxt(ipc_connection *record, ipc_wcxt *w, const ns_header *header, const void *body,
                    ipc_callback callback, void *data)
{
    *w = ipc_wcxt{};
    w->connection = record;
    w->header = header;
    w->body = static_cast<const unsigned char *>(body);
    w->callback = callback;
    w->data = data;
    w->state = NS_STATE_READY;
}

// Tries to send at once and falls back to the write event only if the socket is full. The context
// is read again after the callback, so the callback must not free it here.
int ipc__write(ipc_wcxt *w)
{
    ipc_connection *c = w->connection;
    w->state = NS_STATE_READY;
    w->total = static_cast<int>(w->header->length);
    w->body_len = w->total - NS_HEADER_SIZE;
    w->sent = 0;
    // The rest of a waiting write is sent from this copy, so the caller's header may change
    // meanwhile. The body is not copied and must stay unchanged until the callback runs.
    std::memcpy(w->header_copy, w->header, NS_HEADER_SIZE);
    int err = 0;
    Step step = Step::Failed;
    if (w->header->length > NS_HEADER_SIZE + IPC_MAX_BODY) {
        // Refused outright: the caller would otherwise wait for a
        // completion that never comes.
        err = IPC_ERR_OVERFLOW;
        w->state = NS_STATE_ERROR;
    } else if (w->header->length < NS_HEADER_SIZE) {
        err = IPC_ERR_WRITE;
        w->state = NS_STATE_ERROR;
    } else {
        step = send_rest(w, &err);
    }
    if (step == Step::Wait) {
        int e = 0;
        if (c->write_event >= 0) ev__reset_event_object(c->write_event, &e);
        // Registration comes before arming, so the event has a listener when the watch fires. If
        // arming fails the registration is taken back, and the callback reports the error left in
        // err.
        if (add_event(c->write_event, w, ipc__continue_write_func, "IPC continue connection write",
                      &err)) {
            if (kd::ipc::arm(&c->write_watch, &err)) {
                now(&w->wait_sec, &w->wait_msec);
                return w->state;
            }
            remove_event(c->write_event, w, &e);
        }
        w->state = NS_STATE_ERROR;
    }
    int event = c->write_event;
    w->callback(EV_EVENT, event, w->data, &err);
    return w->state;
}

void ipc__continue_write_func(int, int, void *handle, int *)
{
    auto *w = static_cast<ipc_wcxt *>(handle);
    ipc_connection *c = w->connection;
    int e = 0, err = 0;
    if (c->write_event >= 0) ev__reset_event_object(c->write_event, &e);
    Step step = send_rest(w, &err);
    if (step == Step::Wait) {
        // The watch went off when it fired, so it is armed again for the remaining bytes; the
        // registration on the write event is still in place.
        if (kd::ipc::arm(&c->write_watch, &err)) return;
        w->state = NS_STATE_ERROR;
    }
    int event = c->write_event;
    // Removed before the callback, so that the callback may start another write with the same
    // context, which registers it anew. Nothing is touched after the callback.
    remove_event(event, w, &e);
    w->callback(EV_EVENT, event, w->data, &err);
}
