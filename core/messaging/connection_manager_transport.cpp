/* Connection records, the blocking send and receive on the thread's event
 * loop, and their completions. */
#include "core/messaging/connection_manager.h"
#include "core/messaging/connection_idle.h"
#include "core/messaging/internal/connection_manager_internal.h"

#include <cerrno>
#include <cstring>
#include <poll.h>
#include <unistd.h>

#include "platform/events/event_manager.h"
#include "platform/memory/memory.h"
#include "platform/internal/error_return.h"

namespace
{

// Runs blocking message exchanges over sockets on the thread's event loop. attach makes a record,
// registers it for reads and lists it; cvd__write and cvd__read then start a stream operation and
// turn the loop until the context leaves its waiting states. The completions store the outcome in
// the record and clear the error they were handed, so the waiting call reports it. A reset closes
// the socket and sets sock to -1, but the record stays listed until cvd__disconnect frees it.
const char kRecordTag[] = "CVcvd/connect/server_cxt";
const char kReplyTag[] = "CVcvd/connect/rdata";
// An accepted connection's first reply buffer.
constexpr int kFirstReplySize = 16384;
const char kReadDescription[] = "CVcvd/server response read";

using kd::fail;

// Closes the socket of a connection the peer closed or reset.
void drop_socket(cvd_connection *c)
{
    int err = 0;
    // Removed while the descriptor is still open: after the close the system may give its number
    // to another socket, and the event would then refer to that one.
    ev__delete(EV_SOCK_READ, c->sock, &c->rcxt, &err);
    ns__term_xcxt(&c->xcxt);
    ns__close(c->sock, &err);
    c->sock = -1;
}

void unlink_record(cvd_connection *c)
{
    kd::cvd::State *s = kd::cvd::state();
    if (s == nullptr) return;
    for (cvd_connection **at = &s->connections; *at != nullptr; at = &(*at)->next)
        if (*at == c) {
            *at = c->next;
            return;
        }
}

// The read context's growth: the record keeps the buffer it reads into.
unsigned char *grow_reply(void *data, int size)
{
    auto *c = static_cast<cvd_connection *>(data);
    auto *body = static_cast<unsigned char *>(mm__realloc(kReplyTag, c->reply_body, size));
    if (body == nullptr) return nullptr;
    // The buffer may have moved, so a pointer taken from reply_body before a read may be stale
    // after it. On failure the record keeps its old buffer and size.
    c->reply_body = body;
    c->reply_size = size;
    return body;
}

} // namespace

void kd::cvd::free_record(cvd_connection *c)
{
    mm__free(kReplyTag, c->reply_body);
    mm__free(kRecordTag, c);
}

int kd::cvd::attach(int sock, int reply_size, bool grow, cvd_connection **out, int *err)
{
    *err = 0;
    *out = nullptr;
    State *s = state();
    // A daemon's connections mostly carry small requests: the buffer of the
    // largest one it takes is allocated when such a message comes.
    const int limit = reply_size;
    // With grow, a limit of 65536 starts at 16384 bytes and registers growth up to 65536; a limit
    // of 8192 is allocated whole and gets no growth.
    if (grow && reply_size > kFirstReplySize) reply_size = kFirstReplySize;
    auto *c = static_cast<cvd_connection *>(mm__calloc(kRecordTag, 1, sizeof(cvd_connection)));
    unsigned char *body =
        c != nullptr
            ? static_cast<unsigned char *>(mm__malloc(kReplyTag, reply_size > 0 ? reply_size : 1))
            : nullptr;
    if (s == nullptr || c == nullptr || body == nullptr) {
        cvd__wt("connect_int: no memory for scxtx\n");
        if (c != nullptr) mm__free(kRecordTag, c);
        // attach owns the socket from the call on, so a failure closes it; the close reports into
        // e, which keeps the first error in *err.
        int e = 0;
        ns__close(sock, &e);
        return fail(err, CVD_ERR_NO_MEMORY);
    }
    c->sock = sock;
    c->reply_body = body;
    c->reply_size = reply_size;
    if (!ev__add(EV_SOCK_READ, sock, &c->rcxt, ns__read_func, kReadDescription, err)) {
        free_record(c);
        int e = 0;
        ns__close(sock, &e);
        return 0;
    }
    c->next = s->connections;
    s->connections = c;
    c->state = CVD_STATE_IDLE;
    if (!ns__init_xcxt(&c->xcxt, &c->rcxt, &c->wcxt, sock, err)) {
        int e = 0;
        ev__delete(EV_SOCK_READ, sock, &c->rcxt, &e);
        unlink_record(c);
        free_record(c);
        ns__close(sock, &e);
        return 0;
    }
    ns__init_rcxt(&c->rcxt, &c->xcxt, &c->reply_header, c->reply_body, reply_size, cvd__read_done,
                  c);
    if (limit > reply_size) ns__set_rcxt_growth(&c->rcxt, limit, grow_reply);
    *out = c;
    return 1;
}

int cvd__write(cvd_connection *c, const ns_header *header, const void *body, int *err)
{
    *err = 0;
    if (c->sock < 0) return fail(err, NS_SOCK_RESET);
    ns__init_wcxt(&c->wcxt, &c->xcxt, c->sock, header, body, cvd__write_done, c);
    // The mark covers one message: it moves into the write context and is cleared. A call refused
    // above for a closed socket leaves it set.
    c->wcxt.secret = c->next_secret;
    c->next_secret = 0;
    c->state = CVD_STATE_WRITING;
    // Cleared before ns__write, so that a completion that runs inside that call keeps its outcome.
    c->write_outcome = 0;
    ns__write(&c->wcxt);
    while (c->wcxt.state == NS_STATE_WRITE_WAITING) {
        int werr = 0;
        ev__wait(&werr);
        if (werr != 0) {
            c->state = CVD_STATE_WRITE_FAILED;
            return fail(err, werr);
        }
    }
    *err = c->write_outcome;
    if (*err == 0 && c->wcxt.state != NS_STATE_COMPLETE) {
        cvd__wt("cvd__write: spurious wake from ns__write, state 0x%x\n", c->wcxt.state);
        *err = NS_ERR_WRITE_STATE;
    }
    c->state = *err != 0 ? CVD_STATE_WRITE_FAILED : CVD_STATE_IDLE;
    return *err == 0 ? 1 : 0;
}

void cvd__write_done(int, int, void *data, int *err)
{
    auto *c = static_cast<cvd_connection *>(data);
    c->write_outcome = *err;
    *err = 0;
    if (c->write_outcome == NS_SOCK_RESET && c->sock >= 0) drop_socket(c);
}

void cvd__mark_secret(cvd_connection *c)
{
    if (c != nullptr) c->next_secret = 1;
}

int cvd__read(cvd_connection *c, int *err)
{
    *err = 0;
    // Handed out without a refresh, and before the socket is tested, so a message read ahead can
    // still be taken after a write has dropped the socket.
    if (c->unread && c->rcxt.state == NS_STATE_COMPLETE) {
        c->unread = 0;
        c->state = CVD_STATE_IDLE;
        return 1;
    }
    c->unread = 0;
    if (c->sock < 0) return fail(err, NS_SOCK_RESET);
    // A message that came behind the last one is handed out by the refresh
    // itself, its outcome through the callback.
    c->read_outcome = 0;
    // Set before the refresh, as cvd__read_done tests it: a message completed now belongs to this
    // call and must not be marked unread.
    c->state = CVD_STATE_READING;
    ns__refresh_rcxt(&c->rcxt);
    while (c->rcxt.state == NS_STATE_READY || c->rcxt.state == NS_STATE_PARTIAL) {
        int werr = 0;
        ev__wait(&werr);
        if (werr != 0) {
            c->state = CVD_STATE_READ_FAILED;
            return fail(err, werr);
        }
    }
    *err = c->read_outcome;
    c->unread = 0;
    c->state = *err != 0 ? CVD_STATE_READ_FAILED : CVD_STATE_IDLE;
    return *err == 0 ? 1 : 0;
}

void cvd__read_done(int, int, void *data, int *err)
{
    auto *c = static_cast<cvd_connection *>(data);
    c->read_outcome = *err;
    *err = 0;
    // A stream that closed without an error would otherwise look like a successful read with no
    // message.
    if (c->read_outcome == 0 && c->rcxt.state == NS_STATE_CLOSED) c->read_outcome = NS_SOCK_RESET;
    if (c->read_outcome == 0 && c->rcxt.state == NS_STATE_COMPLETE && c->state != CVD_STATE_READING &&
        c->dyn_selector == 0)
        c->unread = 1;
    if (c->read_outcome == NS_SOCK_RESET && c->sock >= 0) {
        drop_socket(c);
        if (c->eof_callback != nullptr) c->eof_callback(c, c->eof_arg);
    }
    if (c->dyn_selector != 0) kd::cvd::dyn_delivered(c, err);
}

int cvd__sar(cvd_connection *c, const ns_header *header, const void *body, int *err)
{
    return cvd__write(c, header, body, err) && cvd__read(c, err);
}

int cvd__disconnect(cvd_connection *c, int *err)
{
    *err = 0;
    kd::cvd::State *s = kd::cvd::state();
    bool listed = false;
    // The walk compares addresses, so a null or already freed c, or a record of another thread, is
    // refused without being read.
    for (cvd_connection *at = s != nullptr ? s->connections : nullptr; at != nullptr; at = at->next)
        if (at == c) listed = true;
    if (!listed) return fail(err, CVD_ERR_INVALID_HANDLE);
    if (c->sock >= 0) {
        if (!ev__delete(EV_SOCK_READ, c->sock, &c->rcxt, err)) return 0;
        ns__term_xcxt(&c->xcxt);
        if (!ns__close(c->sock, err)) return 0;
        c->sock = -1;
    } else if (c->xcxt.ssl != nullptr) {
        ns__term_xcxt(&c->xcxt);
    }
    unlink_record(c);
    kd::cvd::free_record(c);
    return 1;
}

int cvd__accept(int listen_sock, int reply_size, cvd_connection **c, int *err)
{
    *c = nullptr;
    int sock = -1;
    if (!ns__accept(nullptr, listen_sock, &sock, err)) return 0;
    return kd::cvd::attach(sock, reply_size, true, c, err);
}

int cvd__read_state(const cvd_connection *c)
{
    if (c->sock < 0) return NS_STATE_CLOSED;
    return c->rcxt.state;
}

// Lets the next message come in without waiting for it; cvd__read_done records its completion.
void cvd__read_next(cvd_connection *c)
{
    if (c->sock < 0) return;
    c->unread = 0;
    ns__refresh_rcxt(&c->rcxt);
}

int cvd__socket(const cvd_connection *c)
{
    return c->sock;
}

int cvd__idle_and_open(const cvd_connection *c)
{
    if (c == nullptr || c->sock < 0) return 0;
    // With a zero timeout poll answers at once: 0 means no data and no hangup, so the connection
    // is idle; 1 means bytes or a close are pending and -1 a failed poll, and both give 0.
    pollfd p{c->sock, POLLIN | POLLRDHUP, 0};
    int n = 0;
    do
        n = poll(&p, 1, 0);
    while (n < 0 && errno == EINTR);
    return n == 0 ? 1 : 0;
}
