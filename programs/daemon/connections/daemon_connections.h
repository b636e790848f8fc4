/* The domain daemons' connection layer (dmn__): a context per accepted
 * client, the request queue the main loop drains, identification (IDENT
 * with an optional SSL session and the trust check), the generic status
 * reply, the test messages and CTL_DBMODE. A daemon's own dispatch routine
 * (dmn_daemon.dispatch) reads the request at dmn__conn_header and
 * dmn__conn_body and answers with dmn__conn_reply or dmn__send_status; a
 * connection's requests are served one at a time, in order. */
#ifndef KD_PROGRAMS_DAEMON_CONNECTIONS_DAEMON_CONNECTIONS_H
#define KD_PROGRAMS_DAEMON_CONNECTIONS_DAEMON_CONNECTIONS_H

#include "platform/common/export.h"
#include "platform/streams/network_streams.h"
#include "platform/text/uuid.h"
#include "programs/daemon/frame/daemon_frame.h"

typedef struct cvd_connection cvd_connection;

/* A message must be whole within this time of its first byte; IDENT and
 * the SSL handshake each within this time; replies left unread this long,
 * or this many bytes of them, end the connection. */
#define DMN_MESSAGE_DEADLINE_MS 30000
#define DMN_HANDSHAKE_DEADLINE_MS 30000
#define DMN_UNREAD_REPLY_MS 30000
#define DMN_UNREAD_REPLY_BYTES (1 << 20)

/* Test messages (module 22). */
#define DMN_TEST_SINK 1
#define DMN_TEST_SOURCE 2
#define DMN_TEST_ECHO 3

/* SET_USER names. */
#define DMN_USER_NAME_MAX 49

FSP_BEGIN_DECLS

/* How far a connection's replies are ahead of its peer: bytes the socket
 * takes without another look, since when a reply waits for room (0: none
 * waits), and the bytes left unread when the peer was given up. */
typedef struct dmn_reply_room {
    int credit;
    long long blocked_since_ms;
    int unread;
} dmn_reply_room;

/* Whether the next reply on socket sock may be written now without
 * blocking, now_ms being a monotonic clock in milliseconds. Returns 1 when
 * it may; 0 otherwise, with *err 0 while the peer is waited on,
 * ER_SYSTEM_BASE + ENOBUFS when DMN_UNREAD_REPLY_BYTES or more are unread
 * (room->unread tells how many), ER_SYSTEM_BASE + ETIMEDOUT when a reply
 * has waited DMN_UNREAD_REPLY_MS: the caller then ends the connection. */
FSP_API int dmn__reply_room(int sock, dmn_reply_room *room, long long now_ms, int *err);

/* What IDENT told of a connection's peer, and what its certificate proved. */
typedef struct dmn_peer {
    int identified;
    int component, pid;
    int max_length; /* the most the peer takes in one message */
    uu_uuid host;   /* from IDENT */
    const char *host_name;
    int proven; /* a certificate proved proven_host */
    uu_uuid proven_host;
} dmn_peer;

/* The request being served: header (host order) and body. */
FSP_API const ns_header *dmn__conn_header(const dmn_conn *conn);
FSP_API const unsigned char *dmn__conn_body(const dmn_conn *conn);
/* The connection's socket, -1 once closed. */
FSP_API int dmn__conn_socket(const dmn_conn *conn);
/* Sends a reply (header in host order, then its body); a failed send
 * closes the connection. Returns 1, or 0 when it was closed. */
FSP_API int dmn__conn_reply(dmn_conn *conn, const ns_header *header, const void *body);
/* The connection closes once the request being served is answered. */
FSP_API void dmn__conn_close_after_reply(dmn_conn *conn);

/* Closes the connection now (an accepted hook refusing a peer, a peer
 * given up); the context is freed by the next pass. */
FSP_API void dmn__conn_close(dmn_conn *conn);
/* Sends the generic status (module 23, message 1): code (an error number
 * from 1 to 199 travels as the platform's code, its text from the number),
 * the sender's text (may be null) and the code's text. */
FSP_API void dmn__send_status(dmn_conn *conn, int code, const char *text);
/* Warn and answer "unknown message type" / "unknown message type" /
 * "protocol mismatch". */
FSP_API void dmn__unsupported_msg(dmn_conn *conn);
FSP_API void dmn__malformed_msg(dmn_conn *conn);
FSP_API void dmn__truncated_msg(dmn_conn *conn);
/* Warns of a body of the wrong length; nothing is answered. */
FSP_API void dmn__bad_length_msg(const char *name, int need, dmn_conn *conn);

/* The peer of a connection (host_name valid while the context lives). */
FSP_API void dmn__conn_peer(const dmn_conn *conn, dmn_peer *peer);
/* The connection's message connection, for the core's servers that
 * answer on it themselves (null once closed). */
FSP_API cvd_connection *dmn__conn_cvd(const dmn_conn *conn);
/* The daemon's own data of a connection (null until set). */
FSP_API void *dmn__conn_data(const dmn_conn *conn);
FSP_API void dmn__conn_set_data(dmn_conn *conn, void *data);
/* The connections still open. */
FSP_API int dmn__conn_count(void);
/* Serves the request of a context that a daemon's own queue held (see
 * dmn_daemon.serve_queues): 1 when it was served, 0 when it must wait for
 * its peer to read earlier replies (it stays where it is) or the
 * connection was closed. */
FSP_API int dmn__serve_queued(dmn_conn *conn);

/* Takes a context off the request queue, keeping the tail right. */
FSP_API void dmn__unlink_conn(dmn_conn *conn);
/* Frees every context whose connection is closed. */
FSP_API void dmn__kill_closed_contexts(void);
/* The connection listing and one message's trace line, at the console and
 * info levels. */
FSP_API void dmn__show_connections(void);
FSP_API void dmn__trace_msg(dmn_conn *conn);

FSP_END_DECLS

#endif
