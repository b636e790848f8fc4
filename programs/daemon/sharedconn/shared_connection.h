/* The shared connection of a daemon to the administrative server's service
 * daemon (dmn__ shared connection): opened on demand by the core library's
 * getter, kept while it is used, closed when idle or after a network
 * error, and the communication trouble around it: whether the
 * administrative server can be reached, since when, with which error, and
 * when to try again. Main thread only. */
#ifndef KD_PROGRAMS_DAEMON_SHAREDCONN_SHARED_CONNECTION_H
#define KD_PROGRAMS_DAEMON_SHAREDCONN_SHARED_CONNECTION_H

#include <stdint.h>
#include <time.h>

#include "core/messaging/connection_manager.h"
#include "core/util/utilities.h"
#include "platform/common/export.h"

/* Trouble bits the shared connection keeps in the daemon's trouble mask. */
#define DMN_TROUBLE_NO_ADMIN_COMM 0x1000  /* the administrative server is not reached */
#define DMN_TROUBLE_TRY_ADMIN_COMM 0x2000 /* the next request may try again */

/* States of the shared connection. */
#define DMN_SHARED_CLOSED 0
#define DMN_SHARED_OPEN 1
#define DMN_SHARED_ERROR 2 /* open, a network error seen: closed at the next pass */

/* Seconds an unused connection stays open, and seconds after the last
 * communication error before a retry is allowed. */
#define DMN_SHARED_IDLE_SECONDS 45
#define DMN_SHARED_RETRY_SECONDS 15

/* The daemon's test of a communication error: 1 when error means the
 * administrative server cannot be reached. */
typedef int (*dmn_conn_error_func)(int error);

FSP_BEGIN_DECLS

/* Takes the daemon's trouble mask (whose DMN_TROUBLE_* bits it keeps), the
 * daemon's error test and its debug switch; the state starts closed and
 * without trouble, and a remote close closes the local side. */
FSP_API void dmn__shared_conn_setup(uint32_t *trouble, dmn_conn_error_func is_conn_error,
                                    int debug);
/* The getter for cvu__set_get_shared_conn_cb. With a connection registered
 * it only notes its use. Otherwise, while the administrative server is not
 * reached and no retry is allowed, it fails at once with the recorded
 * error; else it clears the retry, connects (qsd__connect to
 * cvd__admin_cdesc), registers the end-of-file notice and the connection.
 * Returns 1, or 0 with the recorded error or the connect's. */
FSP_API int dmn__shared_conn_get_cb(cvd_bhandle *registered, int *err);
/* The trouble routine for cvu__set_shared_conn_trouble_cb: a communication
 * error marks the connection to be closed at the next pass. */
FSP_API void dmn__shared_conn_trouble_cb(cvd_bhandle *handle, int error);
/* The end-of-file notice of the connection: logged, and the local side
 * closed. */
FSP_API void dmn__on_shared_conn_eof(cvd_connection *c, void *arg);
/* Closes the connection when one is open and registers none. */
FSP_API void dmn__close_shared_conn(void);
/* The result routine for cvd__set_aqsd_cb: told the outcome (0 or the
 * error) of each exchange with the administrative server's service daemon;
 * keeps the trouble bits, the first and latest trouble times and errors,
 * and logs each change once ("cured", "trouble", "changed", non-network
 * trouble). */
FSP_API void dmn__admin_comm_result(int error);
/* Allows a retry once DMN_SHARED_RETRY_SECONDS have passed since the last
 * communication error. */
FSP_API void dmn__shared_conn_resolve(void);
/* The main loop's look at the connection: closes it after an error, or
 * when unused for DMN_SHARED_IDLE_SECONDS while holds_reservations is 0. */
FSP_API void dmn__shared_conn_idle_check(int holds_reservations);
/* Makes sure a working connection exists before requests that need the
 * administrative server: on the administrative server itself (is_admin
 * set) nothing is needed. An open connection is asked the time
 * (CVD__TIME_REQ_MT); when it answers, done; else it is closed. A retry is
 * allowed at once when the server was not reached, and the connection is
 * opened again through cvu__get_shared_conn. Returns 1, or 0 with that
 * call's error. */
FSP_API int dmn__check_shared_conn(int is_admin, int *err);
/* Whether a remote close closes the local side (on at setup), and the
 * seconds an unused connection stays open (DMN_SHARED_IDLE_SECONDS at
 * start; 0 closes it at the next idle check). */
FSP_API void dmn__shared_conn_set_auto_close(int on);
FSP_API int dmn__shared_conn_auto_close(void);
FSP_API void dmn__shared_conn_set_idle_seconds(int seconds);
FSP_API int dmn__shared_conn_idle_seconds(void);
/* When the connection was last opened, used and closed (0: never). */
FSP_API void dmn__shared_conn_times(time_t *opened, time_t *used, time_t *closed);
/* The domain daemons' test of a communication error: 1 for the socket
 * errors 10050, 10051, 10052, 10054, 10057, 10058, 10060 and 10061 (as
 * numbers and as this system's codes of the same conditions),
 * ND_ERR_HOST_NOT_FOUND, ND_ERR_NO_NAME_SERVERS, ND_ERR_NO_AUTHORITY and
 * CVD_ERR_NO_SERVICE_DAEMON; else 0. */
FSP_API int dmn__is_conn_error(int error);
/* The state (DMN_SHARED_*) and the recorded communication error. */
FSP_API int dmn__shared_conn_state(void);
FSP_API int dmn__shared_conn_error(void);

FSP_END_DECLS

#endif
