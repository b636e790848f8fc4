/* The NDMP connection layer (trvndmpcommon): NDMP connections over TCP for
 * both sides of the protocol. Each side hands the layer a message table;
 * the layer hashes the rows that apply to the negotiated protocol version
 * and to the selected extension class versions, frames every message as one
 * XDR record, and dispatches what arrives to the handlers of the rows.
 *
 * Results follow the NDMP libraries' own convention rather than *err: ints
 * with -1, -2, -3 for failures and errno set; a socket failure sets errno to
 * NDMP_SOCKET_ERRNO(socket error number), e.g. 0x1000274D for a refused
 * connection (10061); a peer that closed or reset the connection gives
 * NDMP_SOCKET_ERRNO(10054), whether it was met reading or writing.
 *
 * A connection is used by one thread at a time. Its input/output state may
 * be set from another thread (ndmpSetIoState) to abandon a blocked read or
 * write. */
#ifndef KD_NDMP_COMMON_CONNECTION_NDMP_CONNECTION_H
#define KD_NDMP_COMMON_CONNECTION_NDMP_CONNECTION_H

#include <stddef.h>
#include <stdint.h>

#include "ndmp/common/xdr/ndmp_xdr.h"
#include "platform/common/export.h"
#include "platform/ssl/ssl_layer.h"

/* Returned by ndmp__init. */
#define NDMP_VERSION 10000

/* Port a server listens on when the services database has no "ndmp". */
#define NDMP_DEFAULT_PORT 10000

/* How long ndmpSendRequest waits for a reply unless ndmpSetReplyTimeout
 * says otherwise, in milliseconds. */
#define NDMP_DEFAULT_REPLY_TIMEOUT_MS 60000

/* errno of a socket failure: the socket error number with the system bit. */
#define NDMP_SOCKET_ERRNO(n) (0x10000000 | (n))

/* Input/output states of a connection (ndmpGetIoState, ndmpSetIoState). */
#define NDMP_IO_IDLE 0
#define NDMP_IO_READING 1
#define NDMP_IO_WRITING 2
#define NDMP_IO_ABANDON 3 /* set by a watchdog: the blocked read or write gives up */

/* A row's version range: lowest in the low 16 bits, highest in the high. */
#define NDMP_VERSIONS(lowest, highest) (((uint32_t)(highest) << 16) | (uint32_t)(lowest))

/* The LOG family, whose requests leave the associated sequence alone. */
#define NDMP_LOG_FIRST 0x600u
#define NDMP_LOG_LAST 0x6FFu
#define NDMP_CONNECT_OPEN 0x900u

typedef struct ndmp_connection ndmp_connection;

/* Called for a received request or post with its decoded body (or null). */
typedef void (*ndmp_msg_handler)(ndmp_connection *conn, void *body);
/* Called by ndmpRun for each accepted connection. */
typedef void (*ndmp_con_handler)(ndmp_connection *conn);

/* One row of a message table; a table ends with a row whose code is 0. */
typedef struct ndmp_msg_row {
    uint32_t code;            /* above 0xFFFF: extension class in the high 16 bits */
    uint32_t versions;        /* NDMP_VERSIONS(lowest, highest) */
    ndmp_msg_handler handler; /* null for messages this side only sends */
    uint32_t auth_required;   /* 1: refused with error 4 until authorized */
    xdrproc_t request_filter; /* null when the request has no body */
    uint32_t request_size;
    xdrproc_t reply_filter; /* null when no reply is awaited */
    uint32_t reply_size;
    struct ndmp_msg_row *link; /* hash chain; 0 in the table as written */
} ndmp_msg_row;

FSP_BEGIN_DECLS

/* A connection without socket for table (table_size bytes, the terminating
 * row included): protocol version 2, hash built. Returns null with errno 12
 * when memory runs out. */
FSP_API ndmp_connection *ndmpCreateConnection(const ndmp_msg_row *table, size_t table_size);
/* Ends SSL, closes the socket, frees the record. A decoded message still held
 * is not freed: call ndmpFreeMessage first. */
FSP_API void ndmpDestroyConnection(ndmp_connection *conn);
/* Ends SSL, closes the socket and marks the connection closed; the record
 * stays for the accessors and ndmpDestroyConnection. */
FSP_API void ndmpClose(ndmp_connection *conn);
/* Closes a socket; returns close's result. */
FSP_API int ndmpClosesock(int sock);

/* The listening sockets of port (0: the "ndmp" TCP service, else
 * NDMP_DEFAULT_PORT) for every address family the host has: one
 * where IPv4 maps into IPv6, else one per family (*count of socks[2]);
 * non-blocking when asked. Returns 0, or -1 socket, -2 bind, -3 listen with
 * nothing left open. */
FSP_API int ndmpListen(int port, int nonblocking, int socks[2], int *count);
/* The listener. port > 0: listen there; 0: the "ndmp" TCP service, else
 * NDMP_DEFAULT_PORT; < 0: serve the already accepted socket -port once and
 * return 0. fork must be 0. Each connection gets a record of table and goes
 * to handler, one at a time. Returns only on failure: -1 socket, -2 bind,
 * -3 listen (-4, -5 for a single socket whose record or SSL context cannot
 * be made). */
FSP_API int ndmpRun(int port, int fork, const ndmp_msg_row *table, size_t table_size,
                    ndmp_con_handler handler);
/* Connects to host (name or numeric) at port, bound to local_host when given.
 * Returns 0; -2 when host does not resolve, -3 when local_host does not;
 * -1 otherwise with errno (NDMP_SOCKET_ERRNO of the last try, 10004 when the
 * process was interrupted). */
FSP_API int ndmpConnect(ndmp_connection *conn, const char *host, int port, const char *local_host);

/* Waits for input (not at all when block is 0) and processes what arrived.
 * Returns 0, or -1 when the connection failed or closed. */
FSP_API int ndmpPoll(ndmp_connection *conn, int block);
/* Reads and dispatches the messages that are buffered or arriving. Meant
 * for a readiness event: outside a request, a message whose rest does not
 * come within the reply time-out (none when it is 0) breaks the connection
 * (errno NDMP_SOCKET_ERRNO(10060)). Returns 0, or -1 when the connection
 * failed or closed while reading. */
FSP_API int ndmpProcessRequests(ndmp_connection *conn);

/* Sends request code with header error and body (null for none) and, when the
 * row has a reply, waits for it, dispatching requests and posts meanwhile.
 * *reply (may be null) receives the reply body, owned by the connection until
 * ndmpFreeMessage. Returns the reply header's error (0 for a message without
 * reply), 1 when no row has code at this version, -1 on a send or transport
 * failure, -2 when the reply could not be read (errno holds its NDMP error;
 * NDMP_SEQUENCE_NUM_ERR for a reply that does not answer this request).
 *
 * The send and the wait together are bounded by the connection's reply
 * time-out and by an interrupt: SIGINT (pending while the caller blocks it,
 * or caught, waking the wait) or the flag of pr__set_interrupt_p. Either
 * breaks the connection (closed, socket shut down) and returns -1 with errno
 * NDMP_SOCKET_ERRNO(10060) for the time-out, 10004 for the interrupt. */
FSP_API int ndmpSendRequest(ndmp_connection *conn, uint32_t code, uint32_t error, void *request,
                            void **reply);
/* The bound of ndmpSendRequest in milliseconds (0: none; negative counts as
 * 0). A new connection has NDMP_DEFAULT_REPLY_TIMEOUT_MS. */
FSP_API void ndmpSetReplyTimeout(ndmp_connection *conn, int milliseconds);
FSP_API int ndmpGetReplyTimeout(const ndmp_connection *conn);
/* Replies to the request being processed. Returns 0 or -1. */
FSP_API int ndmpSendReply(ndmp_connection *conn, uint32_t error, void *reply);
/* Frees the decoded body of the current message. */
FSP_API void ndmpFreeMessage(ndmp_connection *conn);
/* The header of the message being processed (valid in a handler and after a
 * reply until the next read). */
FSP_API const ndmp_header *ndmpGetCurrentHeader(const ndmp_connection *conn);

FSP_API int ndmpGetFd(const ndmp_connection *conn);
FSP_API zn_cxt *ndmpGetCxt(const ndmp_connection *conn);
FSP_API void ndmpSetClientData(ndmp_connection *conn, void *data);
FSP_API void *ndmpGetClientData(const ndmp_connection *conn);

/* Protocol version: setting it marks the hash stale. The conditional form
 * returns 1 after setting, 0 (nothing changed) once a message was sent. The
 * server form also marks the protocol established. */
FSP_API void ndmpSetVersion(ndmp_connection *conn, uint16_t version);
FSP_API int ndmpSetVersionConditionally(ndmp_connection *conn, uint16_t version);
FSP_API uint16_t ndmpGetVersion(const ndmp_connection *conn);
FSP_API void ndmpSetServerProtoVersion(ndmp_connection *conn, uint16_t version);
FSP_API int ndmpServerProtoEstablished(const ndmp_connection *conn);

FSP_API void ndmpSetAuthorized(ndmp_connection *conn, int authorized);
FSP_API int ndmpGetAuthorized(const ndmp_connection *conn);
/* The sequence of the last reply sent and of the last non-LOG request sent. */
FSP_API uint32_t ndmpGetAssocSequence(const ndmp_connection *conn);
/* 1 once an extension class message was looked up on the connection,
 * other than the codes made exempt. */
FSP_API int ndmpAnyExtensionMsg(const ndmp_connection *conn);
/* Lookups of the extension message code no longer count for
 * ndmpAnyExtensionMsg (a server's requests on the connection's own
 * transport, which a DMA sends before it negotiates extensions). Returns 1,
 * or 0 when NDMP_EXEMPT_CODES_MAX codes are exempt already or code is a
 * standard one. */
#define NDMP_EXEMPT_CODES_MAX 4
FSP_API int ndmpExemptExtensionMsg(ndmp_connection *conn, uint32_t code);
/* 1 once the peer closed, a read or write failed or was abandoned. */
FSP_API int ndmpIsClosed(const ndmp_connection *conn);

/* Selects version of extension class cls (marks the hash stale). Returns 1,
 * or 0 with *err 12 when memory runs out. */
FSP_API int ndmpSetClassVersion(ndmp_connection *conn, uint16_t cls, uint16_t version, int *err);
/* Returns 1 with the selected version of cls, or 0 when none is selected. */
FSP_API int ndmpGetClassVersion(const ndmp_connection *conn, uint16_t cls, uint16_t *version);

/* Input/output progress of the connection: a sequence that moves at every
 * read and write, and the state NDMP_IO_*. Setting NDMP_IO_ABANDON from
 * another thread ends a blocked read or write within a second (closed, -1). */
FSP_API uint32_t ndmpGetIoSeq(const ndmp_connection *conn);
FSP_API int ndmpGetIoState(const ndmp_connection *conn);
FSP_API void ndmpSetIoState(ndmp_connection *conn, int state);

/* 1 while this process reads and dispatches messages; 1 while a request or
 * reply is being sent. */
FSP_API int ndmpInPM(void);
FSP_API int ndmpInSAR(void);

/* Counted init and term of the calling thread's library context (and of the
 * platform modules the layer uses). ndmp__init returns NDMP_VERSION. */
FSP_API int ndmp__init(void);
FSP_API void ndmp__term(void);

/* Logging: ndmp__Log prints at level 3. ndmp__LogDebug prints when
 * (mask & level & 0xFFFFFFF0) and (mask & 0xF) <= (level & 0xF), level being
 * the thread's debug level, prefixed with the file and line saved by
 * ndmp__LogSaveFileAndLine. ndmp__LogError prints with the name and level of
 * type 0 (EMERGENCY) to 7 (DEBUG; higher types count as 7). */
FSP_API void ndmp__Log(const char *format, ...) __attribute__((format(printf, 1, 2)));
FSP_API void ndmp__LogDebug(uint32_t mask, const char *format, ...)
    __attribute__((format(printf, 2, 3)));
FSP_API void ndmp__LogError(int type, const char *format, ...)
    __attribute__((format(printf, 2, 3)));
FSP_API void ndmp__LogSaveFileAndLine(const char *file, int line);
/* Returns the previous level. */
FSP_API uint32_t ndmp__SetDebugLevel(uint32_t level);
FSP_API uint32_t ndmp__GetDebugLevel(void);

/* Process-wide input/output progress, following the latest read or write of
 * any connection; read and written only with __atomic builtins. */
FSP_API extern uint32_t ndmp__io_seq;
FSP_API extern uint8_t ndmp__io_state;

FSP_END_DECLS

#endif
