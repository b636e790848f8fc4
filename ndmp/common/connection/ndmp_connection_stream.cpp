// The XDR record stream of a connection. Tape records and other bulk data
// are megabytes long: they go from the caller's memory to the socket and from
// the socket to their destination in one copy, and a record leaves in one
// send, where a stream that buffers everything would copy each byte twice and
// send it a buffer at a time.
#include <climits>
#include <cstring>
#include <type_traits>

#include <arpa/inet.h>

#include "ndmp/common/connection/internal/ndmp_connection_internal.h"
#include "platform/memory/memory.h"

namespace kd::ndmp
{

namespace
{

constexpr const char *kTagIn = "NDMP/record stream input";
constexpr const char *kTagOut = "NDMP/record stream output";
constexpr uint32_t kLastFragment = 0x80000000u;
constexpr size_t kMostFragment = 0x7FFFFFFFu;

ndmp_connection *conn(XDR *x)
{
    return static_cast<ndmp_connection *>(x->x_private);
}

// ---- input ----

// Counts n more bytes of the record being decoded against the cap. A record
// past it ends the connection rather than being read to its end and
// dropped: its fragments may claim gigabytes still to come.
bool take(ndmp_connection *c, uint32_t n)
{
    if (!c->record_capped) return true;
    c->record_bytes += n;
    if (c->record_bytes <= NDMP_MAX_RECORD) return true;
    c->record_refused = true;
    c->closed = 1;
    c->closed_errno = NDMP_SOCKET_ERRNO(10040);
    io_state_set(c, NDMP_IO_IDLE);
    return false;
}

bool fill(ndmp_connection *c)
{
    RecordStream &s = c->stream;
    int n = readit(c, s.in, static_cast<int>(kStreamBuffer));
    if (n <= 0) return false;
    s.in_pos = s.in;
    s.in_end = s.in + n;
    return true;
}

// n bytes of the stream, whatever fragments they belong to, into p (or
// dropped when p is null).
bool get_input(ndmp_connection *c, char *p, size_t n)
{
    RecordStream &s = c->stream;
    while (n > 0) {
        size_t held = static_cast<size_t>(s.in_end - s.in_pos);
        if (held > 0) {
            size_t k = held < n ? held : n;
            if (p != nullptr) {
                std::memcpy(p, s.in_pos, k);
                p += k;
            }
            s.in_pos += k;
            n -= k;
        } else if (p != nullptr && n >= kDirectBytes) {
            int want = n > INT_MAX ? INT_MAX : static_cast<int>(n);
            int got = readit(c, p, want);
            if (got <= 0) return false;
            p += got;
            n -= static_cast<size_t>(got);
        } else if (!fill(c)) {
            return false;
        }
    }
    return true;
}

bool next_fragment(ndmp_connection *c)
{
    RecordStream &s = c->stream;
    uint32_t header = 0;
    if (!get_input(c, reinterpret_cast<char *>(&header), sizeof header)) return false;
    header = ntohl(header);
    // An empty fragment that is not the last makes no progress: a peer could
    // keep the reader turning on it for ever.
    if (header == 0) return false;
    s.last_frag = (header & kLastFragment) != 0;
    s.frag_left = header & ~kLastFragment;
    return true;
}

bool x_getbytes(XDR *x, char *p, u_int len)
{
    ndmp_connection *c = conn(x);
    RecordStream &s = c->stream;
    while (len > 0) {
        if (s.frag_left == 0) {
            if (s.last_frag || !next_fragment(c)) return false;
            continue;
        }
        uint32_t n = len < s.frag_left ? len : s.frag_left;
        if (!take(c, n) || !get_input(c, p, n)) return false;
        s.frag_left -= n;
        p += n;
        len -= n;
    }
    return true;
}

// A pointer to len bytes of the current fragment when the buffer holds them,
// word-aligned.
int32_t *x_inline_in(ndmp_connection *c, u_int len)
{
    RecordStream &s = c->stream;
    if (len > s.frag_left || static_cast<size_t>(s.in_end - s.in_pos) < len ||
        reinterpret_cast<uintptr_t>(s.in_pos) % alignof(int32_t) != 0)
        return nullptr;
    if (!take(c, len)) return nullptr;
    auto *p = reinterpret_cast<int32_t *>(s.in_pos);
    s.in_pos += len;
    s.frag_left -= len;
    return p;
}

bool_t x_getlong(XDR *x, long *v)
{
    int32_t word;
    if (int32_t *p = x_inline_in(conn(x), sizeof word))
        word = *p;
    else if (conn(x)->closed || !x_getbytes(x, reinterpret_cast<char *>(&word), sizeof word))
        return FALSE;
    *v = static_cast<long>(static_cast<int32_t>(ntohl(static_cast<uint32_t>(word))));
    return TRUE;
}

bool_t x_getbytes_op(XDR *x, char *p, u_int len)
{
    return x_getbytes(x, p, len) ? TRUE : FALSE;
}

// ---- output ----

size_t pending_bytes(const RecordStream &s)
{
    size_t n = static_cast<size_t>(s.out_pos - s.piece_start);
    for (int i = 0; i < s.piece_count; ++i)
        n += s.pieces[i].iov_len;
    return n - sizeof(uint32_t);
}

void close_piece(RecordStream &s)
{
    if (s.out_pos == s.piece_start) return;
    s.pieces[s.piece_count++] =
        iovec{s.piece_start, static_cast<size_t>(s.out_pos - s.piece_start)};
    s.piece_start = s.out_pos;
}

// Sends what is gathered as one fragment, the record's last when last is set.
bool flush(ndmp_connection *c, bool last)
{
    RecordStream &s = c->stream;
    uint32_t header = static_cast<uint32_t>(pending_bytes(s)) | (last ? kLastFragment : 0);
    header = htonl(header);
    std::memcpy(s.out, &header, sizeof header);
    close_piece(s);
    bool ok = write_pieces(c, s.pieces, s.piece_count);
    s.out_pos = s.out + sizeof header;
    s.piece_start = s.out;
    s.piece_count = 0;
    return ok;
}

// Room for n more buffered bytes, sending the fragment so far when needed.
bool room(ndmp_connection *c, size_t n)
{
    RecordStream &s = c->stream;
    bool fits = static_cast<size_t>(s.out + kStreamBuffer - s.out_pos) >= n &&
                pending_bytes(s) + n <= kMostFragment;
    return fits || flush(c, false);
}

bool_t x_putbytes(XDR *x, const char *p, u_int len)
{
    ndmp_connection *c = conn(x);
    RecordStream &s = c->stream;
    if (len < kDirectBytes) {
        if (!room(c, len)) return FALSE;
        std::memcpy(s.out_pos, p, len);
        s.out_pos += len;
        return TRUE;
    }
    // Places for the buffered bytes before the run, the run, and the bytes
    // buffered after it, which the fragment's end adds.
    if (len > kMostFragment - sizeof(uint32_t)) return FALSE;
    if ((s.piece_count + 3 > kStreamPieces || pending_bytes(s) + len > kMostFragment) &&
        !flush(c, false))
        return FALSE;
    close_piece(s);
    s.pieces[s.piece_count++] = iovec{const_cast<char *>(p), len};
    return TRUE;
}

bool_t x_putlong(XDR *x, const long *v)
{
    uint32_t word = htonl(static_cast<uint32_t>(*v));
    return x_putbytes(x, reinterpret_cast<const char *>(&word), sizeof word);
}

int32_t *x_inline(XDR *x, u_int len)
{
    ndmp_connection *c = conn(x);
    RecordStream &s = c->stream;
    if (x->x_op == XDR_DECODE) return x_inline_in(c, len);
    if (x->x_op != XDR_ENCODE || static_cast<size_t>(s.out + kStreamBuffer - s.out_pos) < len ||
        pending_bytes(s) + len > kMostFragment ||
        reinterpret_cast<uintptr_t>(s.out_pos) % alignof(int32_t) != 0)
        return nullptr;
    auto *p = reinterpret_cast<int32_t *>(s.out_pos);
    s.out_pos += len;
    return p;
}

u_int x_getpostn(XDR *)
{
    return 0;
}

bool_t x_setpostn(XDR *, u_int)
{
    return FALSE;
}

void x_destroy(XDR *x)
{
    stream_destroy(conn(x));
}

bool_t x_control(XDR *, int, void *)
{
    return FALSE;
}

using Ops = std::remove_cv_t<std::remove_pointer_t<decltype(XDR::x_ops)>>;
const Ops kOps = {
    x_getlong,  x_putlong, x_getbytes_op, x_putbytes, x_getpostn,
    x_setpostn, x_inline,  x_destroy,     x_control,
};

} // namespace

bool stream_create(ndmp_connection *c)
{
    RecordStream &s = c->stream;
    s.in = static_cast<char *>(mm__malloc(kTagIn, static_cast<int>(kStreamBuffer)));
    s.out = static_cast<char *>(mm__malloc(kTagOut, static_cast<int>(kStreamBuffer)));
    if (s.in == nullptr || s.out == nullptr) {
        stream_destroy(c);
        return false;
    }
    s.in_pos = s.in_end = s.in;
    s.out_pos = s.out + sizeof(uint32_t);
    s.piece_start = s.out;
    c->xdr.x_ops = &kOps;
    c->xdr.x_private = c;
    return true;
}

void stream_destroy(ndmp_connection *c)
{
    RecordStream &s = c->stream;
    if (s.in != nullptr) mm__free(kTagIn, s.in);
    if (s.out != nullptr) mm__free(kTagOut, s.out);
    s = RecordStream{};
    c->xdr.x_ops = nullptr;
}

bool stream_skip_record(ndmp_connection *c)
{
    RecordStream &s = c->stream;
    while (s.frag_left > 0 || !s.last_frag) {
        if (!get_input(c, nullptr, s.frag_left)) return false;
        s.frag_left = 0;
        if (!s.last_frag && !next_fragment(c)) return false;
    }
    s.last_frag = false;
    return true;
}

bool stream_eof(ndmp_connection *c)
{
    RecordStream &s = c->stream;
    while (s.frag_left > 0 || !s.last_frag) {
        if (!get_input(c, nullptr, s.frag_left)) return true;
        s.frag_left = 0;
        if (!s.last_frag && !next_fragment(c)) return true;
    }
    return s.in_pos == s.in_end;
}

bool stream_end_record(ndmp_connection *c)
{
    return flush(c, true);
}

} // namespace kd::ndmp
