/* The NDMP server's session (trvndmpd): the program's start, the session
 * that serves one NDMP connection from a data management application, its
 * message table, event loop and request handlers. The routines keep the
 * names the server's own parts know them by; every one has C linkage.
 *
 * Results follow the server's convention: 1 success, 0 failure, -1 where
 * noted; handlers answer the DMA and return nothing. */
#ifndef KD_PROGRAMS_KDNDMPD_SESSION_NDMPD_SESSION_H
#define KD_PROGRAMS_KDNDMPD_SESSION_NDMPD_SESSION_H

#include <stddef.h>
#include <stdint.h>

#include "ndmp/common/connection/ndmp_connection.h"
#include "platform/common/export.h"
#include "programs/kdndmpd/services/ndmpd_area.h"

/* The program's component number. */
#define NDMPD_COMPONENT 40

/* Exit statuses of kdndmpd. */
#define NDMPD_EXIT_OK 0
#define NDMPD_EXIT_USAGE 1      /* options, a stray argument, -c, the log's path */
#define NDMPD_EXIT_NO_SERVICE 2 /* a service could not attach its area */
#define NDMPD_EXIT_PRIVILEGES 4 /* the data service's privileges */
#define NDMPD_EXIT_NO_HOST_ID 11
#define NDMPD_EXIT_HOST_ID_NOT_REGISTERED 12

/* Start-up modes of -c. */
#define NDMPD_MODE_SESSION 0
#define NDMPD_MODE_DATA 1
#define NDMPD_MODE_MOVER 2

/* A connection not authorized by then is closed. */
#define NDMPD_AUTH_DEADLINE_SECONDS 30

/* Interest bits of a file handler. */
#define NDMPD_SELECT_READ 0x1
#define NDMPD_SELECT_WRITE 0x2
#define NDMPD_SELECT_EXCEPTION 0x4
/* Class mask bits: the control connection, and every class. */
#define NDMPD_CLASS_CONTROL 0x1
#define NDMPD_CLASS_ALL 0xFFFFFFFFu
/* ndmpdSelect modes. */
#define NDMPD_SELECT_POLL 0  /* waits at most a millisecond */
#define NDMPD_SELECT_BLOCK 1 /* waits without a time-out */
/* The most sockets of each kind one pass waits on. */
#define NDMPD_SELECT_MAX 64

/* NDMP log types of ndmpdApiLog. */
#define NDMPD_LOG_NORMAL 0
#define NDMPD_LOG_DEBUG 1
#define NDMPD_LOG_ERROR 2
#define NDMPD_LOG_WARNING 3

/* The longest LOG text, terminator included. */
#define NDMPD_LOG_TEXT_MAX 2000

typedef struct ndmpd_session ndmpd_session;

/* A file handler's callback: cookie, socket, the interest bits found ready. */
typedef void (*ndmpd_file_proc)(void *cookie, int sock, unsigned ready);

/* One file handler (newest first in its list). */
typedef struct ndmpd_file_handler {
    int sock;
    unsigned interest;
    unsigned class_mask;
    void *cookie;
    ndmpd_file_proc proc;
    unsigned ready;
    const char *tag;
    struct ndmpd_file_handler *next;
} ndmpd_file_handler;

FSP_BEGIN_DECLS

/* The program: roles, options, logs and exit statuses as the README gives
 * them. Returns the exit status (never returns for -V and -?). */
FSP_API int ndmpdMain(int argc, char **argv);
/* The role's log in this host's temp directory ("kdndmpd.log",
 * "kdndmpdds.log", "kdndmpdms.log" for NDMPD_MODE_*): from now on the
 * process' terminal output at or above the log level goes there a line at a
 * time. Returns 1, or 0 after its message when the path cannot be had. */
FSP_API int ndmpdOpenLog(int mode);
FSP_API void ndmpdCloseLog(void);
/* Raises the capabilities the data service reads and restores every file
 * with (CAP_DAC_READ_SEARCH, CAP_DAC_OVERRIDE, CAP_FOWNER, CAP_CHOWN) from
 * the process' permitted set. Returns 1, or 0 after "<step> failed - <error>"
 * at level 7 with *err the system error (0x10000000 + errno). */
FSP_API int ndmpdEnablePrivileges(int *err);
/* The end of every role: the timer table when asked for, the modules, the
 * log, the live allocations under -m. */
FSP_API void ndmpdExitCleanup(void);

/* Called by ndmpRun for each connection; returns when the session is over. */
FSP_API void ndmpdConnectionHandler(ndmp_connection *conn);
/* The control connection's file handler: reads and dispatches; a closed or
 * failed connection ends the session. */
FSP_API void ndmpdConnectionReadable(void *cookie, int sock, unsigned ready);
/* Stops both service processes and destroys their areas. */
FSP_API void ndmpdStopServices(ndmpd_session *session);

/* The server's message table (its terminating row included) and its size in
 * bytes. */
FSP_API const ndmp_msg_row *ndmpdMessageTable(size_t *size);

/* Extension classes of a session: each class at its first listed version,
 * negotiation open. Returns 1, or 0 with *err when a version could not be
 * recorded on the connection (12: out of memory). */
FSP_API int ndmpdSetupExtensions(ndmpd_session *session, int *err);
FSP_API void ndmpdFreeExtensions(ndmpd_session *session);

/* File handlers. Add returns 0, or -1 when memory runs out; remove returns
 * the removed handler's callback, or null when no handler has exactly that
 * socket and interest. */
FSP_API int ndmpdAddFileHandler(ndmpd_file_handler **list, void *cookie, int sock,
                                unsigned interest, unsigned class_mask, ndmpd_file_proc proc,
                                const char *tag);
FSP_API ndmpd_file_proc ndmpdRemoveFileHandler(ndmpd_file_handler **list, int sock,
                                               unsigned interest);
/* One pass of the session's loop over its handlers whose class mask meets
 * class_mask: waits (NDMPD_SELECT_*), forwards the services' posts, runs the
 * ready handlers' callbacks. Returns 1 handlers ran, 0 nothing ready or
 * interrupted, -1 failure (the session ends). */
FSP_API int ndmpdSelect(ndmpd_session *session, int mode, unsigned class_mask);

/* Forwards the posts a service queued in area to the DMA, first telling it
 * of a service process that died (halted, reason 3). Returns 1, or 0 when
 * a message to the DMA could not be sent or built, or a ring index lies
 * outside its ring. */
FSP_API int ndmpdProcessPosts(ndmpd_session *session, ndmpd_area *area, ndmpd_pw_context *pw);
/* Forwards the data area's file-history blocks as index data. Returns 1, or
 * 0 on a send failure or a bad block. */
FSP_API int ndmpdProcessHistory(ndmpd_session *session, ndmpd_area *area);

/* Sends the DMA a LOG of type log_type: the text as it stands when
 * verbatim's low byte is set, else formatted. associated ties it to the
 * last reply sent (version 4). Returns 0 sent, -1 failed or no session. */
FSP_API int ndmpdApiLog(ndmpd_session *session, int verbatim, int log_type, int associated,
                        const char *format, ...) __attribute__((format(printf, 5, 6)));

/* Waits for the service of area to set reply-ready, forwarding the
 * services' posts meanwhile. Returns 1, or 0 when a wait failed (*err;
 * NDMPD_ERR_PEER_GONE: the service is gone). */
FSP_API int ndmpdWaitReply(ndmpd_session *session, ndmpd_area *area, ndmpd_pw_context *pw,
                           int *err);
/* The reply of a handler that talked to a service: clears reply-ready
 * and the message rings of both areas, then sends the reply (its error in
 * the body). Returns 1, or 0 after "kdndmpd send_reply failed.". */
FSP_API int ndmpdSendReply(ndmp_connection *conn, void *body);

/* The unsigned 64-bit value of two 32-bit halves. */
FSP_API uint64_t ndmpdMakeU64(uint32_t high, uint32_t low);

/* The session's connection (tests and the handlers of other parts). */
FSP_API ndmp_connection *ndmpdSessionConnection(const ndmpd_session *session);

FSP_END_DECLS

#endif
