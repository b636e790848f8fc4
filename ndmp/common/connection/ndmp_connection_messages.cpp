// Messages on a connection: reading and decoding one record, dispatching
// requests and posts to the handlers of their rows, sending requests and
// waiting for the matching reply, sending replies, freeing bodies.
#include <cerrno>
#include <ctime>

#include <poll.h>
#include <sys/socket.h>

#include "ndmp/common/connection/internal/ndmp_connection_internal.h"
#include "platform/memory/memory.h"

namespace kd::ndmp
{

namespace
{

constexpr const char *kTagRequestBody = "NDMP/connection msg body/a1";
constexpr const char *kTagReplyBody = "NDMP/connection msg body/a2";

// Results of process_messages.
enum { kClosed = -1, kNothing = 0, kReply = 1, kFailed = 2 };

// Runs the row's XDR filter in free mode to release what decoding allocated inside the body, then
// frees the body itself. The header type picks the filter, so header and row must still be those
// the body was decoded with. Clearing the pointer makes a second call harmless.
void free_body(ndmp_connection *c, Message &m, const char *tag)
{
    if (m.body == nullptr) return;
    if (m.row != nullptr) {
        xdrproc_t f = m.header.message_type == NDMP_MESSAGE_REQUEST ? m.row->request_filter
                                                                    : m.row->reply_filter;
        if (f != nullptr) {
            // The stream's direction is put back afterwards, because the caller may be in the
            // middle of decoding or encoding.
            xdr_op saved = c->xdr.x_op;
            c->xdr.x_op = XDR_FREE;
            f(&c->xdr, m.body);
            c->xdr.x_op = saved;
        }
    }
    mm__free(tag, m.body);
    m.body = nullptr;
}

// Reads one record into the current message. Returns its NDMP error (0 when
// usable); *header_ok says whether the header was decoded.
uint32_t read_message(ndmp_connection *c, bool *header_ok)
{
    *header_ok = false;
    c->xdr.x_op = XDR_DECODE;
    c->record_capped = false;
    // Moves to the start of the next record, so whatever an earlier message left unread is not
    // taken for a header. This skip runs with record_capped off; only the header and body of the
    // new record are decoded with it on.
    if (!stream_skip_record(c)) return NDMP_XDR_DECODE_ERR;
    c->record_bytes = 0;
    c->record_capped = true;
    // Turns record_capped off again on each return path below.
    struct Uncap {
        ndmp_connection *c;
        ~Uncap() { c->record_capped = false; }
    } uncap{c};
    Message &m = c->current;
    if (!xdr_ndmp_header(&c->xdr, &m.header)) return NDMP_XDR_DECODE_ERR;
    *header_ok = true;
    m.row = find_row(c, m.header.message);
    m.body = nullptr;
    if (m.row == nullptr) return NDMP_NOT_SUPPORTED_ERR;
    // No body is decoded when the header itself reports an error. For a reply this still counts as
    // usable: the body stays null and ndmpSendRequest returns the header's error to its caller.
    if (m.header.error != NDMP_NO_ERR) return NDMP_NO_ERR;
    xdrproc_t filter;
    uint32_t size;
    const char *tag;
    if (m.header.message_type != NDMP_MESSAGE_REQUEST) {
        if (m.row->reply_size < 1) return NDMP_NO_ERR;
        filter = m.row->reply_filter;
        size = m.row->reply_size;
        tag = kTagReplyBody;
    } else {
        // The refusal comes before the body is allocated or decoded; process_messages sends the
        // error back as the reply.
        if (m.row->auth_required && !c->authorized) return NDMP_NOT_AUTHORIZED_ERR;
        if (m.row->request_size < 1) return NDMP_NO_ERR;
        filter = m.row->request_filter;
        size = m.row->request_size;
        tag = kTagRequestBody;
    }
    if (filter == nullptr) return NDMP_NOT_SUPPORTED_ERR;
    // The body must start zeroed: XDR filters allocate storage for pointers they find null, and
    // freeing a partly decoded body relies on untouched pointers being null.
    m.body = mm__calloc(tag, 1, static_cast<int>(size));
    if (m.body == nullptr) return NDMP_NO_MEM_ERR;
    if (!filter(&c->xdr, m.body)) {
        // The filter may have allocated nested parts before it failed, so the body goes through
        // free_body and not straight to mm__free.
        free_body(c, m, "NDMP/connection msg body/f2");
        return NDMP_XDR_DECODE_ERR;
    }
    return NDMP_NO_ERR;
}

// Reads and dispatches what is buffered or arriving until the stream holds
// no more input. With waiting set, the first reply is held and put back as
// the current message (result kReply).
int process_messages(ndmp_connection *c, bool waiting, uint32_t *error_out)
{
    *error_out = 0;
    g_dispatching.store(1);
    Message held;
    bool have_held = false, failed = false;
    // A held reply is owned by the local variable and not by the connection, so the exits that
    // don't hand it back must free it.
    auto drop_held = [&](const char *tag) {
        if (have_held) free_body(c, held, tag);
    };
    do {
        // Starts from an empty message without freeing the previous one, so a body still wanted or
        // still to be freed must be dealt with before this function runs.
        c->current = Message{};
        bool header_ok = false;
        uint32_t error = read_message(c, &header_ok);
        Message &m = c->current;
        if (error != NDMP_NO_ERR) {
            if (c->closed) {
                // The connection is ending, but a request whose header was decoded is still
                // answered with its error when its record was refused.
                if (c->record_refused && header_ok && m.header.message_type == NDMP_MESSAGE_REQUEST)
                    ndmpSendReply(c, error, nullptr);
                g_dispatching.store(0);
                drop_held("NDMP/connection msg body/f3");
                return kClosed;
            }
            if (!header_ok) {
                // Without a header there is no sequence to answer, so the error is only recorded.
                // The first such error is kept, and one that arrives after a reply is already held
                // does not spoil that reply.
                if (!have_held) {
                    failed = true;
                    if (*error_out == 0) *error_out = error;
                }
            } else if (m.header.message_type != NDMP_MESSAGE_REQUEST) {
                free_body(c, m, "NDMP/connection msg body/f1");
                if (!have_held) {
                    failed = true;
                    if (*error_out == 0) *error_out = error;
                }
            } else {
                // A bad request is answered with its error and does not fail a wait in progress;
                // the loop goes on to the next record.
                ndmpSendReply(c, error, nullptr);
                free_body(c, m, "NDMP/connection msg body/f1");
            }
            // In a do-while loop this jumps to the condition at the bottom, so the loop still ends
            // when the connection closed or no input is left.
            continue;
        }
        if (m.header.message_type != NDMP_MESSAGE_REQUEST) {
            // Holding the reply lets the requests buffered behind it be handled before the caller
            // sees it. Later replies, and those read when nobody waits or after a failure, are
            // freed.
            if (waiting && !have_held && !failed) {
                held = m;
                have_held = true;
                // The body now belongs to held; clearing current keeps it from having two owners.
                c->current = Message{};
            } else {
                free_body(c, m, "NDMP/connection msg body/f1");
            }
            continue;
        }
        // Happens when the request's header carried an error, since read_message then leaves the
        // body null. The handler is not called, because its row promises it a body, and no reply
        // is sent.
        if (m.row->request_size > 0 && m.body == nullptr) {
            trace(7, "malformed request message: 0x%X.\n", m.header.message);
            continue;
        }
        if (m.row->handler != nullptr) {
            if (m.header.message != NDMP_CONNECT_OPEN) c->proto_established = 1;
            // The request stays the current message during the call, because ndmpSendReply takes
            // the code and sequence of its answer from there.
            m.row->handler(c, m.body);
        } else {
            ndmpSendReply(c, NDMP_NOT_SUPPORTED_ERR, nullptr);
        }
        // Does nothing if the handler has already called ndmpFreeMessage.
        free_body(c, c->current, "NDMP/connection msg body/f1");
    } while (!c->closed && !stream_eof(c));
    g_dispatching.store(0);
    // A close wins over a reply already held: the reply is dropped and the caller sees only the
    // closed connection.
    if (c->closed) {
        drop_held("NDMP/connection msg body/f3");
        return kClosed;
    }
    // A failure and a held reply exclude each other, since each is only recorded while the other
    // is absent.
    if (failed) {
        drop_held("NDMP/connection msg body/f4");
        return kFailed;
    }
    if (!have_held) return kNothing;
    // Ownership of the body goes back to the connection, where ndmpSendRequest looks for it.
    c->current = held;
    return kReply;
}

// Ends and flushes the record whatever happened to its contents, so that
// the stream keeps its record boundaries.
void end_record(ndmp_connection *c)
{
    stream_end_record(c);
}

// Raises the flag for a whole scope, so it is cleared on each return path. In ndmpSendRequest that
// scope includes the wait for the reply.
struct Sending {
    Sending() { g_sending.store(1); }
    ~Sending() { g_sending.store(0); }
};

// The bound of one request; a request sent from a handler inside another's
// wait gets its own and gives the outer one back.
struct Bounded {
    ndmp_connection *c;
    // These initializers run before the constructor body, so they save the outer bound before
    // wait_begin replaces it. They read c, which therefore has to be declared first.
    bool was_in = c->in_request;
    int64_t was_until = c->wait_until_ms;
    explicit Bounded(ndmp_connection *conn) : c(conn) { wait_begin(c); }
    ~Bounded()
    {
        wait_end(c);
        if (was_in) {
            c->in_request = true;
            c->wait_until_ms = was_until;
        }
    }
};

// A request whose bound broke: the peer's half-sent record cannot be
// resumed, so the connection ends here for both sides.
int broken(ndmp_connection *c)
{
    // Zero means that the wait itself did not break and the connection was already closed, so only
    // errno is left to set.
    int why = c->wait_end;
    if (why == 0) {
        // Closed before or by the read or write: by the peer, or by a
        // failure that gave its reason then.
        errno = c->closed_errno != 0 ? c->closed_errno : NDMP_SOCKET_ERRNO(10057);
        return -1;
    }
    c->closed = 1;
    // Shutdown stops traffic both ways but leaves the descriptor open, so c->sock stays valid
    // until it is closed elsewhere.
    if (c->sock >= 0) shutdown(c->sock, SHUT_RDWR);
    trace(7, "%s while waiting for a reply.\n",
          why == kWaitTimedOut ? "timed out" : "interrupted");
    // Set last, because shutdown and trace may change errno. The copy in closed_errno lets later
    // calls report the same reason.
    errno = c->closed_errno = why == kWaitTimedOut ? NDMP_SOCKET_ERRNO(10060) : 10004;
    return -1;
}

} // namespace

} // namespace kd::ndmp

using namespace kd::ndmp;

extern "C" {

// Returns 1 when the code has no row, -1 with errno when sending failed or the connection ended,
// and -2 with errno when the reply was unreadable or did not match. Otherwise it returns the error
// in the reply's header, 0 for success. Requests from the peer that arrive during the wait are
// dispatched from here, so handlers can run inside this call.
int ndmpSendRequest(ndmp_connection *c, uint32_t code, uint32_t error, void *request, void **reply)
{
    if (reply != nullptr) *reply = nullptr;
    ndmp_msg_row *row = find_row(c, code);
    if (row == nullptr) return 1;
    Sending sending;
    Bounded bounded(c);
    ndmp_header h{};
    h.sequence = ++c->last_sequence;
    h.time_stamp = static_cast<uint32_t>(time(nullptr));
    h.message_type = NDMP_MESSAGE_REQUEST;
    h.message = code;
    h.error = error;
    c->sent = 1;
    // Codes from NDMP_LOG_FIRST to NDMP_LOG_LAST use up a sequence number but leave assoc_sequence
    // at the last message outside that range.
    if (code < NDMP_LOG_FIRST || code > NDMP_LOG_LAST) c->assoc_sequence = h.sequence;
    c->xdr.x_op = XDR_ENCODE;
    if (!xdr_ndmp_header(&c->xdr, &h)) {
        // Saved because trace and end_record may overwrite the errno of the encoding failure.
        int saved = errno;
        trace(7, "sending message 0x%X: encoding request header.\n", code);
        end_record(c);
        errno = saved;
        return -1;
    }
    if (error == NDMP_NO_ERR && row->request_filter != nullptr && request != nullptr &&
        !row->request_filter(&c->xdr, request)) {
        int saved = errno;
        trace(7, "sending message 0x%X: encoding request body.\n", code);
        end_record(c);
        errno = saved;
        return -1;
    }
    end_record(c);
    // A row without a reply filter is a post: nothing will answer it, so the call ends once the
    // record is flushed.
    if (row->reply_filter == nullptr) return c->closed ? broken(c) : 0;
    if (c->closed) return broken(c);
    for (;;) {
        uint32_t read_error = 0;
        int rc = process_messages(c, true, &read_error);
        if (rc == kClosed) return broken(c);
        // Only requests were handled or stray input was dropped; the reply is still to come. The
        // bound set up by Bounded keeps this loop from waiting forever.
        if (rc == kNothing) continue;
        if (rc == kFailed) {
            errno = static_cast<int>(read_error != 0 ? read_error : NDMP_XDR_DECODE_ERR);
            return -2;
        }
        // A reply counts only when it answers this request: same code and
        // our sequence as its reply sequence.
        Message &m = c->current;
        // If this request went out with sequence 7, only a reply with the same code and
        // reply_sequence 7 is accepted.
        if (m.header.message != code || m.header.reply_sequence != h.sequence) {
            trace(7, "received unexpected reply 0x%X.\n", m.header.message);
            free_body(c, m, "NDMP/connection msg body/f1");
            errno = static_cast<int>(NDMP_SEQUENCE_NUM_ERR);
            return -2;
        }
        // The body also stays in c->current, and ndmpFreeMessage releases it from there. The
        // caller must do so before the next message is read, which would overwrite the pointer.
        // The result is null when the reply carried an error or has no body.
        if (reply != nullptr)
            *reply = m.body;
        else
            free_body(c, m, "NDMP/connection msg body/f1");
        return static_cast<int>(m.header.error);
    }
}

// Must be called while the request is still the current message. A request with sequence 12 is
// answered with reply_sequence 12, under a new sequence of our own. The body is left out when
// error is set or reply is null.
int ndmpSendReply(ndmp_connection *c, uint32_t error, void *reply)
{
    Sending sending;
    ndmp_header h{};
    h.sequence = ++c->last_sequence;
    h.time_stamp = static_cast<uint32_t>(time(nullptr));
    h.message_type = NDMP_MESSAGE_REPLY;
    h.message = c->current.header.message;
    h.reply_sequence = c->current.header.sequence;
    h.error = error;
    c->sent = 1;
    c->assoc_sequence = h.sequence;
    // Restored at the end so that a reply sent from a handler leaves the stream in the direction
    // its caller was using.
    xdr_op saved_op = c->xdr.x_op;
    c->xdr.x_op = XDR_ENCODE;
    int rc = 0;
    if (!xdr_ndmp_header(&c->xdr, &h)) {
        trace(7, "(ndmpSendReply) sending message 0x%X: encoding reply header.\n", h.message);
        rc = -1;
    } else if (error == NDMP_NO_ERR && c->current.row != nullptr &&
               c->current.row->reply_filter != nullptr && reply != nullptr &&
               !c->current.row->reply_filter(&c->xdr, reply)) {
        trace(7, "(ndmpSendReply) sending message 0x%X: encoding reply body.\n", h.message);
        rc = -1;
    }
    end_record(c);
    c->xdr.x_op = saved_op;
    // Flushing the record may have closed the connection, so a reply that encoded well can still
    // fail here.
    if (c->closed) rc = -1;
    return rc;
}

void ndmpFreeMessage(ndmp_connection *c)
{
    free_body(c, c->current, "NDMP/connection msg body/f1");
}

// Returns 0 unless the connection closed. Unreadable messages don't count as a failure here, and
// replies are freed, since nobody waits for them.
int ndmpProcessRequests(ndmp_connection *c)
{
    struct EventRead {
        ndmp_connection *c;
        // The earlier value is put back on exit, so a nested call from a handler does not switch
        // the flag off for the outer one.
        bool was = c->event_read;
        explicit EventRead(ndmp_connection *conn) : c(conn)
        {
            c->event_read = true;
            c->gap_broken = false;
        }
        ~EventRead() { c->event_read = was; }
    } event_read(c);
    uint32_t error = 0;
    if (process_messages(c, false, &error) >= 0) return 0;
    if (c->gap_broken) {
        // The rest of the message cannot be told from what follows it.
        c->closed = 1;
        if (c->sock >= 0) shutdown(c->sock, SHUT_RDWR);
        trace(7, "timed out waiting for the rest of a message.\n");
        errno = c->closed_errno = NDMP_SOCKET_ERRNO(10060);
    }
    return -1;
}

// Returns 0 when nothing is pending or the input was handled, and -1 with errno when the
// connection is closed. A nonzero block waits without limit; zero only looks.
int ndmpPoll(ndmp_connection *c, int block)
{
    if (c->sock < 0) {
        c->closed = 1;
        errno = c->closed_errno != 0 ? c->closed_errno : NDMP_SOCKET_ERRNO(10057);
        return -1;
    }
    for (;;) {
        pollfd p{c->sock, POLLIN | POLLPRI, 0};
        int n = poll(&p, 1, block ? -1 : 0);
        if (n == 0) return 0;
        // Any event, a hang-up included, goes to the reader, which finds out for itself whether
        // the connection has ended.
        if (n > 0) return ndmpProcessRequests(c);
        if (errno == EINTR) continue;
        int e = socket_error(errno);
        c->closed = 1;
        if (c->sock >= 0) ndmpClosesock(c->sock);
        // With the descriptor gone, the next call stops at the check at the top and reports the
        // errno saved in closed_errno.
        c->sock = -1;
        errno = c->closed_errno = NDMP_SOCKET_ERRNO(e);
        return -1;
    }
}

} // extern "C"
