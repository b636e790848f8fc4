// What the connection manager's files share: the connection record, the
// thread's state and the handshake steps.
#ifndef KD_CORE_CONNECTION_MANAGER_INTERNAL_H
#define KD_CORE_CONNECTION_MANAGER_INTERNAL_H

#ifndef TRVCV_BUILDING
#error "private header of trvcv: include core/messaging/connection_manager.h instead"
#endif

#include <cstdint>
#include <cstring>
#include <list>
#include <string>

#include "core/messaging/connection_manager.h"
#include "core/internal/big_endian.h"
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
    int peer_component;
    int peer_pid;
    uu_uuid peer_host; // as the peer wrote it: proven only by a certificate
    // The host a certificate proved in the accepting handshake.
    int cert_proven;
    uu_uuid cert_host;
    char user_claim[CVD_SET_USER_FIELD_LEN];
    // A message the streams completed before anyone asked for it (read
    // ahead while another wait ran); the next cvd__read hands it out.
    int unread;
    // Dynamic-update mode: a nonzero selector puts the connection in it.
    int dyn_selector;
    cvd_dyn_func dyn_callback;
    void *dyn_arg;
    int dyn_ack_pending;
    // The accepting handshake taken a step at a time: the step it is at
    // (0 IDENT, 1 SET_USER, 2 done) and when it must be done (ms, steady
    // clock; 0 before the first step).
    int hs_step;
    long long hs_deadline_ms;
    // Nonzero while the SSL handshake of the IDENT step runs a step at a
    // time: its ZN_HS_* flags. The socket's read event then only wakes the
    // loop, so that the stream reader takes none of the handshake's bytes.
    int hs_tls_flags;
    // The next message written carries a secret (cvd__mark_secret).
    int next_secret;
};

namespace kd::cvd
{

// What a program remembers of a component's port on a host.
struct PortRecord {
    PortRecord() = default;
    PortRecord(const PortRecord &) = delete;
    PortRecord &operator=(const PortRecord &) = delete;
    ~PortRecord();
    long expiry = 0;           // 0: until the program ends
    cvd_cdesc *host = nullptr; // copied, kind 2 for this host
    int component = 0;
    int port = 0;
    nd_address_list *addresses = nullptr; // only printed and freed here
    std::string qualifier;
};

// A daemon running on this host, as the service daemon registered it.
struct LocalDaemonPort {
    int component = 0;
    std::string qualifier;
    int port = 0;
    int pid = 0;
};

struct State {
    cvd_connection *connections = nullptr; // newest first
    bool op_group = false;
    int db_flags = 0;
    bool trace_on = false;
    cvd_trace_func trace = nullptr;
    cvd_conn_error_func conn_error = nullptr;
    int ident_flags = 0;
    // Component connections and port records.
    std::list<PortRecord> ports; // newest first
    bool force_nonlocal = false;
    int aqsd_flags = 0;
    cvd_aqsd_func aqsd = nullptr;
    // The service daemon's side.
    std::list<LocalDaemonPort> registry;
    cvd_version_check ident_check = nullptr; // judges a peer's IDENT version
    cvd_peer_check peer_check = nullptr;     // judges a certificate peer
    int peer_check_flags = 0;
    int local_stdin_sock = -1; // where the local-start trace also goes
    // Remote invocation: the input relay's stop event.
    int input_stop_event = -1;
};

State *state();

// Big-endian fields of message bodies.
inline void put32(unsigned char *at, uint32_t v)
{
    put_be32(at, v);
}

inline uint32_t get32(const unsigned char *at)
{
    return get_be32(at);
}

// A uuid as the wire carries it, in network order.
inline void put_uuid(unsigned char *at, const uu_uuid *u)
{
    uu_uuid net{};
    uu__to_network(u, &net);
    std::memcpy(at, &net, sizeof net);
}

inline void get_uuid(const unsigned char *at, uu_uuid *u)
{
    uu_uuid net{};
    std::memcpy(&net, at, sizeof net);
    uu__from_network(u, &net);
}

// A new record for a connected socket: listed, registered for reads, its
// contexts set up. Closes the socket on failure.
// grow (the accepting side): the reply buffer starts small and grows to
// reply_size as messages need it.
int attach(int sock, int reply_size, bool grow, cvd_connection **out, int *err);

// Frees a record that is no longer listed or registered.
void free_record(cvd_connection *c);

// The client's handshake on a connected record.
int init_server(cvd_connection *c, int flags, int *err);

// Connects to one address and runs the handshake; with retry 1 a peer that
// answers with an interface list is tried once more on its listed port.
int connect_int(const ndaddr *addr, int flags, int reply_size, int retry, cvd_connection **c,
                ns_header **reply_header, unsigned char **reply_body, int *err);

// In dynamic-update mode: hands a completed read to the update callback
// (called by the read completion).
void dyn_delivered(cvd_connection *c, int *err);

// The component connect without the administrative callback (the walk's
// recursive step).
int connect_component(const cvd_cdesc *d, int component, const char *qualifier, int flags,
                      int reply_size, bool armed, cvd_connection **c, int *err);

// The error a GEN STATUS body of length bytes carries, its code already read
// in the connection's byte order: 0 for code 0; a portable system code
// becomes ER_SYSTEM_BASE plus the local errno; an unknown code's text is
// registered so that er__get_error shows it. Returns 1 when *code is set.
int status_error(int value, const unsigned char *body, int length, int *code);

} // namespace kd::cvd

#endif
