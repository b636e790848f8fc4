// The connection record and what the files of the connection layer share.
#ifndef KD_NDMP_COMMON_CONNECTION_INTERNAL_NDMP_CONNECTION_INTERNAL_H
#define KD_NDMP_COMMON_CONNECTION_INTERNAL_NDMP_CONNECTION_INTERNAL_H

#ifndef TRVNDMPCOMMON_BUILDING
#error "private header of trvndmpcommon: include ndmp/common/connection/ndmp_connection.h instead"
#endif

#include <atomic>
#include <cstdint>

#include "ndmp/common/connection/ndmp_connection.h"

namespace kd::ndmp
{

constexpr int kHashBuckets = 113;
constexpr unsigned kStreamBuffer = 0x20000;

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

} // namespace kd::ndmp

struct ndmp_connection {
    int sock = -1;
    XDR xdr{};
    uint32_t last_sequence = 0;
    uint32_t assoc_sequence = 0;
    int authorized = 0;
    int closed = 0;
    int sent = 0;
    int proto_established = 0;
    int hash_version = 0; // 0: stale
    int extension_used = 0;
    kd::ndmp::Message current;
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
};

namespace kd::ndmp
{

// Hash and lookup.
void build_hash(ndmp_connection *c);
ndmp_msg_row *find_row(ndmp_connection *c, uint32_t code);

// Record-stream routines handed to xdrrec_create.
int readit(void *handle, void *buf, int len);
int writeit(void *handle, void *buf, int len);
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
