/* The robot daemon kdrobotd (lmd__): one tape library for every program
 * that drives it, on the domain daemons' frame. Requests of module 156
 * are served by the library protocol's server half (lmp__serve) with each
 * connection's own library manager session; the daemon adds the trace,
 * its two request queues, the user log of a volume selection (module 136)
 * and its life: the library's reservation, the idle limit and the exit.
 * Everything runs in the daemon's main thread. README.md beside this
 * header tells who may send each request. */
#ifndef KD_PROGRAMS_KDROBOTD_ROBOT_DAEMON_H
#define KD_PROGRAMS_KDROBOTD_ROBOT_DAEMON_H

#include <stdarg.h>

#include "core/devices/element_state.h"
#include "platform/common/export.h"
#include "programs/daemon/connections/daemon_connections.h"

/* Queue membership of a connection. */
#define LMD_QUEUE_NONE 0
#define LMD_QUEUE_LOW 1
#define LMD_QUEUE_REGULAR 2

/* The bound of a processing pass without KDROBOTD_PROCESS_REQ_MAX. */
#define LMD_PROCESS_MAX_DEFAULT 17
/* The message body buffer, and IDENT's maximum message length. */
#define LMD_BODY_SIZE 5120
/* The longest library name (the command line's operand). */
#define LMD_LIBRARY_MAX 127
/* Exit status of a library attachment that failed on a terminal. */
#define LMD_EXIT_SETUP 7

FSP_BEGIN_DECLS

/* The queue settings from KDROBOTD_1QUEUE (set: one queue) and
 * KDROBOTD_PROCESS_REQ_MAX (value, or null): *two 1 or 0, *max the bound of
 * a pass (below 2 it is 2 with two queues, 1 with one; 17 without it). */
FSP_API void lmd__queue_settings(const char *one_queue, const char *process_max, int *two,
                                 int *max);

/* Puts conn (its message whole) at the tail of the low queue (MOVE and
 * INQ_INVENTORY with two queues) or of the regular one. */
FSP_API void lmd__enqueue(dmn_conn *conn);
/* Takes conn off whichever queue holds it. */
FSP_API void lmd__dequeue(dmn_conn *conn);
/* One processing pass: at most max + 1 requests, at most max regular ones
 * with two queues (the last place offered to the low queue first). */
FSP_API void lmd__process_requests(void);
/* Serves the request of a context taken off a queue (the frame's dispatch:
 * 23 always, 136 and 156 once identified). */
FSP_API int lmd__process_one_request(dmn_conn *conn);

/* Module 156: the pending fatal error, the trace, lmp__serve, the reply. 1. */
FSP_API int lmd__handle_qlm_request(dmn_conn *conn);
/* Module 136: READ_TLIST, TLIST_LEN, GET_DSTATE, POLICY_CHANGE_NOTIFY,
 * CTL_DBMODE; others unsupported. 1. */
FSP_API int lmd__handle_cvd_request(dmn_conn *conn);
/* Answers the request being served with reply id + 1 carrying length bytes
 * of body, or with the generic status of error when it is not 0. */
FSP_API void lmd__send_reply(dmn_conn *conn, const unsigned char *body, int length, int error);

/* Reserves the library with the cookie 0 (the service daemon gives one)
 * and attaches the library manager. Errors: QLM_ERR_HANDLER_RESERVED,
 * QLM_ERR_BAD_COOKIE, the service daemon's. */
FSP_API int lmd__reserve_library(int *err);

/* The log level from the library manager's debug setting (conn given) or
 * the default level (conn null); the trace is on exactly at debug2. */
FSP_API void lmd__set_trace_level(dmn_conn *conn);
/* Whether the request trace is on. */
FSP_API int lmd__tracing(void);
/* Gathers a user-log piece of conn's volume selection: "<level>," starts a
 * line, a piece ending in a line feed ends it. */
FSP_API void lmd__ulog_line(dmn_conn *conn, int level, const char *text);
/* Appends to the trace line; a line feed at its end logs it at info. */
FSP_API void lmd__trace(const char *format, ...) __attribute__((format(printf, 1, 2)));
/* count element states into their wire form (88 bytes each). */
FSP_API void lmd__el_state_to_net(const lm_element_state *states, unsigned char *wire,
                                  int count);

/* Ends the daemon: the library released while the service daemon can be
 * reached, the rock file, the log; then exit with status. */
FSP_API void lmd__exit(int status) __attribute__((noreturn));
/* Logs at fatal and to the system log, then ends with the code as status
 * (0 without one). */
FSP_API void lmd__fatal(int error, const char *format, ...) __attribute__((format(printf, 2, 3)))
__attribute__((noreturn));
/* A failed library attachment: on a terminal "<text> - <error text>" and
 * the end with LMD_EXIT_SETUP; otherwise the code waits as the pending
 * fatal error for the next request. */
FSP_API void lmd__error(int error, const char *format, ...) __attribute__((format(printf, 2, 3)));
/* Caches the logs and security policies (exit 10 when one cannot be read)
 * and the secure-communications flag; "trusted hosts" turns the trust
 * check on. */
FSP_API void lmd__cache_policies(void);
/* The administrative server's service daemon closed the shared connection. */
FSP_API void lmd__on_admin_eof(void);

FSP_END_DECLS

#endif
