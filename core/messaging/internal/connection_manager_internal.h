// What the connection manager's files share: the connection record, the
// thread's state and the handshake steps.
#ifndef KD_CORE_CONNECTION_MANAGER_INTERNAL_H
#define KD_CORE_CONNECTION_MANAGER_INTERNAL_H

#ifndef TRVCV_BUILDING
#error "private header of trvcv: include core/messaging/connection_manager.h instead"
#endif

#include <cstdint>

#include "core/messaging/connection_manager.h"
#include "platform/text/uuid.h"

struct cvd_connection {
    cvd_connection *next;
    int state;
    int sock;
    ns_xcxt xcxt;
    ns_header reply_header;
    unsigned char *reply_body; // tag "CVcvd/connect/rdata"
    int reply_size;
    ns_rcxt rcxt;
    ns_wcxt wcxt;
    int read_outcome;
    int write_outcome;
    char description[80];
    int peer_version;
    int peer_os;
    int peer_max_body;
    ndaddr target;
    int old_peer;
    char peer_domain[64];
    cvd_eof_func eof_callback;
    void *eof_arg;
    // The accepting side: what the peer said of itself.
    int peer_flags;
    char user_claim[CVD_SET_USER_FIELD_LEN];
};

namespace kd::cvd
{

struct State {
    cvd_connection *connections = nullptr; // newest first
    bool op_group = false;
    int db_flags = 0;
    bool trace_on = false;
    cvd_trace_func trace = nullptr;
    cvd_conn_error_func conn_error = nullptr;
    int ident_flags = 0;
};

State *state();

// Big-endian fields of message bodies.
inline void put32(unsigned char *at, uint32_t v)
{
    at[0] = static_cast<unsigned char>(v >> 24);
    at[1] = static_cast<unsigned char>(v >> 16);
    at[2] = static_cast<unsigned char>(v >> 8);
    at[3] = static_cast<unsigned char>(v);
}

inline uint32_t get32(const unsigned char *at)
{
    return (uint32_t(at[0]) << 24) | (uint32_t(at[1]) << 16) | (uint32_t(at[2]) << 8) | at[3];
}

// A new record for a connected socket: listed, registered for reads, its
// contexts set up. Closes the socket on failure.
int attach(int sock, int reply_size, cvd_connection **out, int *err);

// Frees a record that is no longer listed or registered.
void free_record(cvd_connection *c);

// The client's handshake on a connected record.
int init_server(cvd_connection *c, int flags, int *err);

// Connects to one address and runs the handshake; with retry 1 a peer that
// answers with an interface list is tried once more on its listed port.
int connect_int(const ndaddr *addr, int flags, int reply_size, int retry, cvd_connection **c,
                ns_header **reply_header, unsigned char **reply_body, int *err);

} // namespace kd::cvd

#endif
