/* Writing framed messages in chunks and reading them as they arrive. */
#include "platform/streams/network_streams.h"
#include "platform/streams/internal/network_streams_internal.h"

#include <arpa/inet.h>
#include <cerrno>
#include <algorithm>
#include <cstring>
#include <sys/socket.h>
#include <sys/uio.h>

#include "platform/events/event_manager.h"
#include "platform/memory/memory.h"
#include "platform/ssl/internal/ssl_layer_internal.h"
#include "platform/time/time_calendar.h"

namespace
{

void now(int *sec, int *msec)
{
    int usec = 0;
    ti__now_usec(sec, &usec);
    *msec = usec / 1000;
}

// The SSL layer maps every system error number, EAGAIN included.
bool would_block(int sock_err)
{
    return sock_err == ZN_SOCK_WOULD_BLOCK;
}

// The largest plaintext of one TLS record.
constexpr int kRecordPlain = 16384;

// The length of the chunk that starts at sent. In plain the message is sent
// from where it lies, so the rest of it goes in one send: a chunk's worth at a
// time would only add calls and waits. Through a session the header goes out
// copied together with just enough body to fill one record: a full chunk
// behind it would be copied for nothing and end in a record of a few bytes,
// one more for both sides to send and take.
int chunk_length(const ns_wcxt *w, int sent)
{
    if (kd::zn::writes_plain(w->xcxt->ssl)) return w->total - sent;
    if (sent < NS_HEADER_SIZE) {
        int first = kRecordPlain - NS_HEADER_SIZE;
        return NS_HEADER_SIZE - sent + (w->body_len < first ? w->body_len : first);
    }
    int rest = w->body_len - (sent - NS_HEADER_SIZE);
    return rest < NS_CHUNK_BODY ? rest : NS_CHUNK_BODY;
}

// A chunk that went through the buffer stays there after the send: a
// message holding a password or a key must not outlive its write.
void forget_secret(const ns_wcxt *w, kd::ns::State *s)
{
    if (w->secret && s != nullptr && s->write_buffer)
        explicit_bzero(s->write_buffer.get(), NS_WRITE_BUFFER_SIZE);
}

// Sends the next chunk; the outcome of one write step.
enum class Step { Done, Wait, Failed };

Step send_chunk(ns_wcxt *w, int *err)
{
    *err = 0;
    kd::ns::State *s = kd::ns::state();
    if (s == nullptr || !s->write_buffer) {
        *err = NS_ERR_NO_MEMORY;
        w->state = NS_STATE_ERROR;
        return Step::Failed;
    }
    int count = 0, sock_err = 0, zerr = 0;
    bool ok = false;
    if (w->xcxt->sock < 0) {
        // closed: reported below as a reset
    } else if (w->sent < NS_HEADER_SIZE) {
        int head = NS_HEADER_SIZE - w->sent;
        int body = chunk_length(w, w->sent) - head;
        if (kd::zn::writes_plain(w->xcxt->ssl)) {
            // In plain the header and the body leave in one send, uncopied.
            ok = kd::zn::write_plain(w->xcxt->ssl, w->wire_header + w->sent, head, w->body, body,
                                     &count, &sock_err, &zerr) != 0;
        } else {
            unsigned char *chunk = s->write_buffer.get();
            std::memcpy(chunk, w->wire_header + w->sent, static_cast<size_t>(head));
            if (body > 0) std::memcpy(chunk + head, w->body, static_cast<size_t>(body));
            ok = zn__writewrap(w->xcxt->ssl, chunk, head + body, &count, &sock_err, &zerr) != 0;
        }
    } else {
        // A chunk of body alone is already contiguous: sent from where it lies.
        ok = zn__writewrap(w->xcxt->ssl, w->body + (w->sent - NS_HEADER_SIZE),
                           chunk_length(w, w->sent), &count, &sock_err, &zerr) != 0;
    }
    if (w->xcxt->sock < 0) sock_err = NS_SOCK_RESET;
    if (ok) w->sent += count;
    if (ok && w->sent >= w->total) {
        w->state = NS_STATE_COMPLETE;
        forget_secret(w, s);
        return Step::Done;
    }
    if (ok || would_block(sock_err)) {
        w->state = NS_STATE_WRITE_WAITING;
        return Step::Wait;
    }
    forget_secret(w, s);
    if (zerr == ZN_ERR_WRITE_EOF) sock_err = NS_SOCK_RESET;
    *err = sock_err != 0 ? sock_err : zerr;
    w->state = *err == NS_SOCK_RESET ? NS_STATE_CLOSED : NS_STATE_ERROR;
    return Step::Failed;
}

// Reads once through the SSL layer; 1 with bytes, 0 with *outcome set:
// 0 for a quiet would-block, -1 for the end of the stream, or the error.
int read_some(ns_rcxt *r, void *buf, int len, int *count, int *outcome)
{
    int sock_err = 0, zerr = 0;
    *outcome = 0;
    if (zn__readwrap(r->xcxt->ssl, buf, len, 0, count, &sock_err, &zerr)) return 1;
    if (zerr == ZN_ERR_READ_EOF)
        *outcome = -1;
    else if (!would_block(sock_err))
        *outcome = sock_err != 0 ? sock_err : zerr;
    return 0;
}

// Reads the rest of a header and, when the header is then whole, the start
// of the body: in plain one receive fills both, through a session two reads.
// As read_some.
int read_header(ns_rcxt *r, int before, int *count, int *outcome)
{
    auto *header = reinterpret_cast<unsigned char *>(r->header) + before;
    const int head = NS_HEADER_SIZE - before;
    zn_cxt *cxt = r->xcxt->ssl;
    if (!kd::zn::writes_plain(cxt)) {
        if (!read_some(r, header, head, count, outcome)) return 0;
        int more = 0;
        if (*count == head && r->body_size > 0 &&
            read_some(r, r->body, r->body_size, &more, outcome))
            *count += more;
        *outcome = 0;
        return 1;
    }
    *outcome = 0;
    iovec iov[2] = {{header, static_cast<size_t>(head)},
                    {r->body, static_cast<size_t>(r->body_size)}};
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = r->body_size > 0 ? 2 : 1;
    ssize_t n;
    do
        n = recvmsg(cxt->sock, &msg, 0);
    while (n < 0 && errno == EINTR);
    if (n > 0) {
        *count = static_cast<int>(n);
        return 1;
    }
    if (n == 0) {
        *outcome = -1;
        return 0;
    }
    cxt->sock_err = kd::zn::socket_error(errno);
    if (!would_block(cxt->sock_err)) *outcome = cxt->sock_err != 0 ? cxt->sock_err : ZN_ERR_READ;
    return 0;
}

void finish(ns_rcxt *r, int state, int code)
{
    int err = code;
    r->state = state;
    r->callback(EV_SOCK_READ, r->xcxt->sock, r->data, &err);
}

void mark_partial(ns_rcxt *r, int before)
{
    if (before == 0) now(&r->first_sec, &r->first_msec);
    r->state = NS_STATE_PARTIAL;
}

// Assembles what has arrived (received bytes, of which `before` were there
// at the last event). Bytes past a completed message stay in the body
// buffer behind it for the next refresh. Returns true when the callback
// asked for the next message and bytes of it are already there.
bool assemble(ns_rcxt *r, int before)
{
    if (r->received < NS_HEADER_SIZE) {
        mark_partial(r, before);
        return false;
    }
    if (before < NS_HEADER_SIZE) {
        uint32_t wire = r->header->length;
        uint32_t length = ntohl(wire);
        if (length & NS_LENGTH_INVALID_BITS) {
            finish(r, NS_STATE_ERROR, NS_ERR_NOT_FRAMED);
            return false;
        }
        if (length > static_cast<uint32_t>(r->body_size) + NS_HEADER_SIZE) {
            r->header->length = length;
            const int64_t need = int64_t(length) - NS_HEADER_SIZE;
            if (r->grow == nullptr || need > r->body_limit) {
                finish(r, NS_STATE_ERROR, NS_ERR_TOO_LARGE);
                return false;
            }
            // Doubling keeps a run of growing messages to a few copies.
            int64_t size = std::max<int64_t>(need, std::min<int64_t>(r->body_limit, 2 * int64_t(r->body_size)));
            unsigned char *body = r->grow(r->data, int(size));
            if (body == nullptr) {
                finish(r, NS_STATE_ERROR, NS_ERR_NO_MEMORY);
                return false;
            }
            r->body = body;
            r->body_size = int(size);
        }
        r->header->length = length;
        r->header->sequence = ntohs(r->header->sequence);
    }
    int length = static_cast<int>(r->header->length);
    if (length < NS_HEADER_SIZE) {
        finish(r, NS_STATE_CLOSED, 0);
        return false;
    }
    if (r->received < length) {
        mark_partial(r, before);
        return false;
    }
    r->carried = r->received - length;
    r->carried_at = length - NS_HEADER_SIZE;
    r->received = length;
    finish(r, NS_STATE_COMPLETE, 0);
    return r->state == NS_STATE_PARTIAL && r->received > 0;
}

// Reads what arrived while a complete message waits to be taken into the
// room behind the bytes carried after it. Without room it waits in the
// socket; the end of the stream or an error ends the connection as it
// would any read.
void read_behind(ns_rcxt *r)
{
    int at = r->carried_at + r->carried;
    int room = r->body_size - at;
    if (room <= 0) return;
    int count = 0, outcome = 0;
    if (read_some(r, r->body + at, room, &count, &outcome)) {
        r->carried += count;
        return;
    }
    if (outcome == 0) return;
    r->carried = 0;
    if (outcome == -1)
        finish(r, NS_STATE_CLOSED, 0);
    else
        finish(r, outcome == NS_SOCK_RESET ? NS_STATE_CLOSED : NS_STATE_ERROR, outcome);
}

// Moves the carried bytes to the front as the start of the next message.
void take_carried(ns_rcxt *r)
{
    int n = r->carried;
    r->carried = 0;
    r->state = NS_STATE_READY;
    r->received = 0;
    if (n <= 0) return;
    auto *header = reinterpret_cast<unsigned char *>(r->header);
    int head = n < NS_HEADER_SIZE ? n : NS_HEADER_SIZE;
    std::memcpy(header, r->body + r->carried_at, static_cast<size_t>(head));
    std::memmove(r->body, r->body + r->carried_at + head, static_cast<size_t>(n - head));
    r->received = n;
    mark_partial(r, 0);
}

// Hands out every whole message already received, then reads what a TLS
// session holds decrypted (which raises no socket event).
void deliver_received(ns_rcxt *r)
{
    r->assembling = 1;
    while (assemble(r, 0)) {
    }
    r->assembling = 0;
    if ((r->state == NS_STATE_READY || r->state == NS_STATE_PARTIAL) && r->xcxt != nullptr &&
        kd::zn::pending(r->xcxt->ssl) > 0) {
        int err = 0;
        ns__read_func(EV_SOCK_READ, r->xcxt->sock, r, &err);
    }
}

} // namespace

void ns__init_rcxt(ns_rcxt *r, ns_xcxt *x, ns_header *header, void *body, int body_size,
                   ns_callback callback, void *data)
{
    *r = ns_rcxt{};
    r->xcxt = x;
    r->header = header;
    r->body = static_cast<unsigned char *>(body);
    r->body_size = body_size;
    r->callback = callback;
    r->data = data;
    ns__refresh_rcxt(r);
}

void ns__set_rcxt_growth(ns_rcxt *r, int limit, unsigned char *(*grow)(void *data, int size))
{
    r->body_limit = limit;
    r->grow = grow;
}

void ns__refresh_rcxt(ns_rcxt *r)
{
    take_carried(r);
    // Within the read function's own hand-out it goes on by itself.
    if (r->assembling) return;
    if (r->received > 0 || (r->xcxt != nullptr && kd::zn::pending(r->xcxt->ssl) > 0))
        deliver_received(r);
}

void ns__read_func(int, int, void *handle, int *)
{
    auto *r = static_cast<ns_rcxt *>(handle);
    // A message not yet taken keeps its place: what arrives meanwhile goes
    // behind the bytes carried after it, for the refresh to hand out.
    if (r->state == NS_STATE_COMPLETE) {
        read_behind(r);
        return;
    }
    do {
        int before = r->received;
        int count = 0, outcome = 0;
        bool ok = before < NS_HEADER_SIZE
                      ? read_header(r, before, &count, &outcome)
                      : read_some(r, r->body + (before - NS_HEADER_SIZE),
                                  r->body_size - (before - NS_HEADER_SIZE), &count, &outcome);
        if (!ok) {
            if (outcome == 0) return; // a spurious wake
            if (outcome == -1)
                finish(r, NS_STATE_CLOSED, 0);
            else
                finish(r, outcome == NS_SOCK_RESET ? NS_STATE_CLOSED : NS_STATE_ERROR, outcome);
            return;
        }
        r->received += count;

        r->assembling = 1;
        for (bool more = assemble(r, before); more; more = assemble(r, 0)) {
        }
        r->assembling = 0;
        // Session data already decrypted raises no socket event: go on with it.
    } while ((r->state == NS_STATE_READY || r->state == NS_STATE_PARTIAL) &&
             kd::zn::pending(r->xcxt->ssl) > 0);
}

void ns__init_wcxt(ns_wcxt *w, ns_xcxt *x, int sock, const ns_header *header, const void *body,
                   ns_callback callback, void *data)
{
    *w = ns_wcxt{};
    w->xcxt = x;
    w->sock = sock;
    w->header = header;
    w->body = static_cast<const unsigned char *>(body);
    w->callback = callback;
    w->data = data;
    w->state = NS_STATE_READY;
}

int ns__write(ns_wcxt *w)
{
    w->state = NS_STATE_READY;
    w->total = static_cast<int>(w->header->length);
    w->body_len = w->total - NS_HEADER_SIZE;
    w->sent = 0;
    std::memcpy(w->wire_header, w->header, NS_HEADER_SIZE);
    uint16_t sequence = htons(w->header->sequence);
    uint32_t length = htonl(w->header->length);
    std::memcpy(w->wire_header + 2, &sequence, sizeof sequence);
    std::memcpy(w->wire_header + 4, &length, sizeof length);

    int err = 0;
    switch (send_chunk(w, &err)) {
    case Step::Wait:
        if (!ev__add(EV_SOCK_WRITE, w->sock, w, ns__continue_write_func, "NS continue socket write",
                     &err)) {
            w->state = NS_STATE_ERROR;
            break;
        }
        now(&w->wait_sec, &w->wait_msec);
        return w->state;
    case Step::Done:
    case Step::Failed:
        break;
    }
    w->callback(EV_SOCK_WRITE, w->sock, w->data, &err);
    return w->state;
}

void ns__continue_write_func(int, int, void *handle, int *)
{
    auto *w = static_cast<ns_wcxt *>(handle);
    int err = 0;
    // Chunks go on while the socket takes them whole; the event waits for room.
    Step step;
    int before;
    do {
        before = w->sent;
        step = send_chunk(w, &err);
    } while (step == Step::Wait && w->sent - before == chunk_length(w, before));
    if (step == Step::Wait) return;
    int derr = 0;
    ev__delete(EV_SOCK_WRITE, w->sock, w, &derr);
    w->callback(EV_SOCK_WRITE, w->sock, w->data, &err);
}
