// The connection record and what the files of the connection layer share.
#ifndef KD_NDMP_COMMON_CONNECTION_INTERNAL_NDMP_CONNECTION_INTERNAL_H
#define KD_NDMP_COMMON_CONNECTION_INTERNAL_NDMP_CONNECTION_INTERNAL_H

#ifndef TRVNDMPCOMMON_BUILDING
#error "private header of trvndmpcommon: include ndmp/common/connection/ndmp_connection.h instead"
#endif

#include <atomic>
#include <cstdint>

#include <sys/uio.h>

#include "ndmp/common/connection/ndmp_connection.h"

namespace kd::ndmp
{

constexpr int kHashBuckets = 113;
constexpr unsigned kStreamBuffer = 0x20000;
// Runs of opaque bytes at least this long go between the caller's memory and
// the socket without passing through the stream's buffers.
constexpr unsigned kDirectBytes = 0x4000;
// Pieces of one outgoing fragment gathered before it must be sent.
constexpr int kStreamPieces = 16;

struct ClassVersion {
    uint16_t cls;
    uint16_t version;
};

// The message being processed: its header, its row and its decoded body.
struct Message {
    ndmp_header header{};
    ndmp_msg_row *row = nullptr;
    void *body = nullptr;
};

// The XDR record stream of a connection (record marking over the socket).
// Output: small items are copied into out behind room for the fragment
// header; a long run of bytes is kept as a piece pointing at the caller's
// memory, which must stay put until the record is ended. Input: fragment
// headers and small items come through in; a long run is read straight into
// its destination.
struct RecordStream {
    char *in = nullptr;
    char *in_pos = nullptr;
    char *in_end = nullptr;
    uint32_t frag_left = 0; // bytes of the current input fragment not yet taken
    bool last_frag = true;
    char *out = nullptr;
    char *out_pos = nullptr;
    char *piece_start = nullptr; // where the buffered piece being filled begins
    iovec pieces[kStreamPieces]{};
    int piece_count = 0;
};

} // namespace kd::ndmp

struct ndmp_connection {
    int sock = -1;
    XDR xdr{};
    uint32_t last_sequence = 0;
    uint32_t assoc_sequence = 0;
    int authorized = 0;
    int closed = 0;
    // Why the connection closed, in errno's form (0: open, or closed by this
    // side): every request after it fails with the same.
    int closed_errno = 0;
    int sent = 0;
    int proto_established = 0;
    int hash_version = 0; // 0: stale
    int extension_used = 0;
    uint32_t exempt_codes[NDMP_EXEMPT_CODES_MAX] = {};
    int exempt_count = 0;
    kd::ndmp::Message current;
    kd::ndmp::RecordStream stream;
    ndmp_msg_row *table = nullptr; // own copy: the hash chains its rows
    uint16_t version = 2;
    void *client_data = nullptr;
    ndmp_msg_row *hash[kd::ndmp::kHashBuckets] = {};
    int class_count = 0;
    int class_capacity = 0;
    kd::ndmp::ClassVersion *classes = nullptr;
    zn_cxt *cxt = nullptr;
    // Input/output progress, written by the connection's thread and (the
    // state) by a watchdog.
    std::atomic<uint32_t> io_seq{0};
    std::atomic<int> io_state{NDMP_IO_IDLE};
    // Bytes read while a message is being decoded, and whether that count is
    // held against the record cap.
    uint64_t record_bytes = 0;
    bool record_capped = false;
    bool record_refused = false; // a record went past the cap: closed after the reply
    // The reply wait's bound: the setting (milliseconds, 0 for none), the
    // steady-clock instant the running request gives up at (0: no request
    // is waiting), what ended it, and a descriptor that turns readable while
    // an interrupt is pending for a caller that blocks the signal.
    int reply_timeout_ms = NDMP_DEFAULT_REPLY_TIMEOUT_MS;
    bool in_request = false;
    int64_t wait_until_ms = 0; // 0: no deadline
    int wait_end = 0; // kWaitTimedOut or kWaitInterrupted once the wait was broken
    int interrupt_fd = -1;
    // Set while a readiness event is served outside any request: each wait
    // for more of a message is then bounded by the reply time-out, and
    // gap_broken tells that such a wait ran out.
    bool event_read = false;
    bool gap_broken = false;
};

namespace kd::ndmp
{

// Why a bounded wait ended without its reply.
enum { kWaitTimedOut = 1, kWaitInterrupted = 2 };

// Milliseconds of the steady clock.
int64_t now_ms();
// Starts and ends the bound of a request: the interrupt descriptor is made
// when the caller blocks the interrupt signal.
void wait_begin(ndmp_connection *c);
void wait_end(ndmp_connection *c);
// Within a bounded wait: sets c->wait_end and returns true when the wait must
// give up now.
bool wait_broken(ndmp_connection *c);

// Hash and lookup.
void build_hash(ndmp_connection *c);
ndmp_msg_row *find_row(ndmp_connection *c, uint32_t code);

// The record stream: set up on c->xdr (false when memory runs out), freed,
// the next record made current, the rest of the current one skipped (true
// when nothing more is buffered), and the record being sent ended and sent.
bool stream_create(ndmp_connection *c);
void stream_destroy(ndmp_connection *c);
bool stream_skip_record(ndmp_connection *c);
bool stream_eof(ndmp_connection *c);
bool stream_end_record(ndmp_connection *c);

// One read of at most len bytes (-1 when the connection ends), and a write
// of every byte of the pieces (false when it ends).
int readit(ndmp_connection *c, void *buf, int len);
bool write_pieces(ndmp_connection *c, iovec *pieces, int count);
void io_state_set(ndmp_connection *c, int state);

// The socket error number of a C library error number.
int socket_error(int sys_errno);

// The services lookup ndmpRun uses for port 0; tests replace it.
using ServiceLookup = int (*)(const char *service, int *port);
void set_service_lookup(ServiceLookup lookup);

// Process-wide flags of ndmpInPM and ndmpInSAR.
extern std::atomic<int> g_dispatching;
extern std::atomic<int> g_sending;

// Traces at the level of the layer's own messages.
void trace(int level, const char *format, ...) __attribute__((format(printf, 2, 3)));

} // namespace kd::ndmp

#endif
