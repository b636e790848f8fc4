/* The library protocol (message module 156): the request ids, their fixed
 * payload lengths and reply lengths, the element state and library
 * information block on the wire, and the server half that a robot daemon
 * wraps: one lmp__serve call answers one request of one connection with the
 * connection's library manager session. The layout of every message is in
 * core/media/README.md. Who may send: any peer that reached the daemon
 * may send SEND_COOKIE and DB; every other request is served only on a
 * connection whose own SEND_COOKIE matched the daemon's library reservation
 * (QLM_ERR_NOT_RESERVED otherwise) and, for everything but OPEN, once the
 * connection has opened a session. */
#ifndef KD_CORE_MEDIA_LIBRARY_PROTOCOL_H
#define KD_CORE_MEDIA_LIBRARY_PROTOCOL_H

#include <stdint.h>

#include "core/common/export.h"
#include "core/devices/element_state.h"
#include "platform/text/uuid.h"

#define LMP_MODULE 156

/* Request ids; the reply to request n is n + 1. */
#define QLM__OPEN_REQ_MT 1
#define QLM__CLOSE_REQ_MT 3
#define QLM__AVAIL2_REQ_MT 5
#define QLM__CTL_DOOR_REQ_MT 7
#define QLM__DRIVE_INFO_REQ_MT 9
#define QLM__INFO_REQ_MT 11
#define QLM__INQ_ATTR_REQ_MT 13
#define QLM__INQ_EL_STATE_REQ_MT 15
#define QLM__INQ_INVENTORY_REQ_MT 17
#define QLM__READ_INVENTORY_REQ_MT 19
#define QLM__MANIP_VID_REQ_MT 21
#define QLM__MOVE_REQ_MT 23
#define QLM__SET_ATTR_REQ_MT 25
#define QLM__SET_EL_STATE_REQ_MT 27
#define QLM__SET_MODE_REQ_MT 29
#define QLM__SET_USELIST_REQ_MT 31
#define QLM__TAKE_INVENTORY_REQ_MT 33
#define QLM__COUNTS_REQ_MT 35
#define QLM__AVAIL_REQ_MT 37
#define QLM__DB_REQ_MT 39
#define QLM__CLEAN_REQ_MT 41
#define QLM__TIME_USED_REQ_MT 43
#define QLM__READ_AND_RSV_REQ_MT 45
#define QLM__SEND_COOKIE_REQ_MT 47
#define QLM__SET_DRIVE_REQ_MT 49
#define QLM__BORROW_DRIVE_REQ_MT 51
#define QLM__FIND_VID_REQ_MT 53
#define QLM__NOTIFY_REQ_MT 55
#define QLM__GET_CAP_SIZE_REQ_MT 57
#define QLM__EXPORT_CAP_REQ_MT 59
#define QLM__PING_DEVICE_REQ_MT 61
#define QLM__TAKE_INVENTORY2_REQ_MT 63
#define QLM__FIND_VID2_REQ_MT 65
#define QLM__SELECT_VOL_REQ_MT 67
#define LMP_REQUESTS 34

/* Sizes on the wire. */
#define LMP_ELEMENT_STATE_SIZE 88
#define LMP_INFO_SIZE 604
#define LMP_BUFFER_MAX 5120 /* the client's receive buffer bounds every reply */
#define LMP_INVENTORY_HEAD 32
#define LMP_FIND_VID2_HEAD 20
#define LMP_USE_LIST_FIELD 502

/* Library reservation kind of the service daemon. */
#define LMP_RESERVE_KIND 1

CV_BEGIN_DECLS

/* The fixed payload length of request id (EXPORT_CAP: without its list);
 * -1 for an id that is no request of the module. */
CV_API int lmp__request_length(int id);
/* The reply payload length of request id; 0 when computed per reply, -1
 * for an id that is no request or has no reply. */
CV_API int lmp__reply_length(int id);
/* "QLM__MOVE_REQ_MT" and the like; null for an id without a name. */
CV_API const char *lmp__message_name(int id);

/* One element state record to (and from) its 88 wire bytes: flags,
 * lastse, scratch pool and mediainfo in network order; the word at 8 one
 * u32 oid, or for a cleaning tape two u16 counts. */
CV_API void lmp__el_state_to_net(const lm_element_state *state, unsigned char *wire);
CV_API void lmp__net_to_el_state(const unsigned char *wire, lm_element_state *state);
/* The library information block: the u16 at 0 and 2 and the u32 at 4 to
 * 23, 88 and 92 swapped between host and network order in place (the
 * conversion is its own inverse). */
CV_API void lmp__swap_info(unsigned char block[LMP_INFO_SIZE], int to_network);

/* State the daemon keeps for all its connections. */
typedef struct lmp_daemon {
    uu_uuid library; /* the library this daemon serves */
    char library_name[128];
    uint32_t cookie; /* the library reservation joined, kept while the daemon runs; 0 none yet */
    /* Called when the library manager cannot be attached to the library
     * just reserved (the reservation stands); may be null. */
    void (*setup_failed)(int error);
} lmp_daemon;

/* State of one connection (opaque; tag "LMP/conn"). */
typedef struct lmp_connection lmp_connection;

/* A connection numbered number (the number warnings name). */
CV_API lmp_connection *lmp__connection_new(int number);
/* Closes the connection's session, if any, and frees it. */
CV_API void lmp__connection_free(lmp_connection *c);
/* Whether the connection has an open library manager session. */
CV_API int lmp__connection_open(const lmp_connection *c);
/* The name of the session's drive ("[no drive]" without one). */
CV_API const char *lmp__connection_label(const lmp_connection *c);

/* Answers request id with payload (length bytes) on connection c; buffer
 * is the peer's receive buffer size (taken as at most LMP_BUFFER_MAX).
 * Returns 1 with the reply payload (status word 0 first) in reply and its
 * length in *reply_length (reply holds LMP_BUFFER_MAX bytes), to be sent
 * as id + 1; returns 0 with the code to send in the generic status
 * message. Never reads past length bytes of payload. */
CV_API int lmp__serve(lmp_daemon *d, lmp_connection *c, int id, const void *payload, int length,
                      int buffer, unsigned char *reply, int *reply_length, int *err);
/* The log lines the last SELECT_VOL collected, one per call until none
 * are left (null then); *level (may be null) gets the library manager's
 * level of the line. */
CV_API const char *lmp__next_log_line(lmp_connection *c);
CV_API const char *lmp__next_log_entry(lmp_connection *c, int *level);

/* Reserves d's library at the service daemon with cookie (0: the service
 * daemon gives one) and attaches the library manager to it, as the first
 * SEND_COOKIE does; a daemon that holds its library from its start calls
 * it itself. Returns 1 with d->cookie set; 0 with QLM_ERR_HANDLER_RESERVED
 * (the holders logged), QLM_ERR_BAD_COOKIE or the service daemon's error. */
CV_API int lmp__reserve_library(lmp_daemon *d, uint32_t cookie, int *err);

CV_END_DECLS

#endif
