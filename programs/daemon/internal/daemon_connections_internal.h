// The client connection context of the domain daemons.
#ifndef KD_PROGRAMS_DAEMON_INTERNAL_DAEMON_CONNECTIONS_INTERNAL_H
#define KD_PROGRAMS_DAEMON_INTERNAL_DAEMON_CONNECTIONS_INTERNAL_H

#ifndef DMN_BUILDING
#error "private header of dmn: include programs/daemon/connections/daemon_connections.h instead"
#endif

#include <string>

#include "core/messaging/connection_manager.h"
#include "platform/text/uuid.h"
#include "programs/daemon/connections/daemon_connections.h"

struct dmn_conn {
    dmn_conn *next = nullptr;       // the context list, newest first
    cvd_connection *conn = nullptr; // null once closed
    int sock = -1;                  // -1 once closed: the main loop frees the context
    bool identified = false, user_set = false, close_after_reply = false;
    bool queued = false;
    bool tls_running = false;  // IDENT answered, its SSL handshake under way
    bool read_started = false; // the step that served the request started the next read
    dmn_conn *queue_next = nullptr;
    long long opened_ms = 0;        // an unidentified peer has its deadline from here
    long long partial_since_ms = 0; // first byte of an unfinished message
    dmn_reply_room room{};          // how far replies are ahead of the peer
    int messages = 0;
    // From IDENT.
    int client_version = 0, client_capability = 0, client_max = 0, component = 0, pid = 0;
    int client_flags = 0;
    uu_uuid host{};
    std::string host_name;
    bool proven = false; // a certificate proved proven_host
    uu_uuid proven_host{};
    void *data = nullptr; // the daemon's own
    // From SET_USER.
    int uid = 0, gid = 0;
    char user[DMN_USER_NAME_MAX + 1] = "", group[DMN_USER_NAME_MAX + 1] = "";
};

namespace kd::dmn
{

long long steady_ms();
void close_conn(dmn_conn *ctx, const char *where);
// Serves the request waiting on an identified or unidentified connection.
void dispatch(dmn_conn *ctx);
// Takes an IDENT's SSL handshake on; identifies the peer once it is done.
void tls_step(dmn_conn *ctx);
const char *component_text(int component);

} // namespace kd::dmn

#endif
