/* The library client (qlm__): how programs reach a tape library through
 * its robot daemon in the library protocol (library_protocol.h). Up to
 * QLM_HANDLES handles per thread, each used only by the thread that opened
 * it. Calls return 1 on success and 0 with the code in *err. The
 * facility's codes are also what the daemon's server half answers with. */
#ifndef KD_CORE_MEDIA_LIBRARY_CLIENT_H
#define KD_CORE_MEDIA_LIBRARY_CLIENT_H

#include <stdint.h>

#include "core/common/export.h"
#include "core/devices/element_state.h"
#include "platform/errors/errors.h"
#include "platform/text/text.h"
#include "platform/text/uuid.h"

/* Facility "DV.qlm" ("KD library mgr"). */
#define QLM_ERRORS(X)                                                                              \
    X(QLM_ERR_NOT_OPEN, 0x20009c01, "handle not open")                                             \
    X(QLM_ERR_ALREADY_OPEN, 0x20009c02, "connection already open")                                 \
    X(QLM_ERR_NO_HANDLE_MEMORY, 0x20009c03, "no memory to alloc handle")                           \
    X(QLM_ERR_NO_INVENTORY_MEMORY, 0x20009c04, "no memory to alloc inventory")                     \
    X(QLM_ERR_BAD_OPEN_MODE, 0x20009c05, "unrecognized open mode")                                 \
    X(QLM_ERR_DB_BUSY, 0x20009c06, "database being updated by another user")                       \
    X(QLM_ERR_DB_NOT_FOR_UPDATE, 0x20009c07, "database not open for update")                       \
    X(QLM_ERR_CMD_BUFFER, 0x20009c08, "cmd buffer too small")                                      \
    X(QLM_ERR_BAD_HANDLE, 0x20009c09, "invalid handle")                                            \
    X(QLM_ERR_TOO_MANY_HANDLES, 0x20009c0a, "too many open handles")                               \
    X(QLM_ERR_TERM_WITH_HANDLES, 0x20009c0b, "term attempted with open handles")                   \
    X(QLM_ERR_NOT_IMPLEMENTED, 0x20009c0c, "request currently not implemented")                    \
    X(QLM_ERR_BAD_MOUNT_MODE, 0x20009c0d, "invalid mount mode")                                    \
    X(QLM_ERR_DRIVE_MUST_BE_LOCAL, 0x20009c0e, "non-media-handler drive must be local")            \
    X(QLM_ERR_BAD_IDENTIFY_OP, 0x20009c0f, "unrecognized identify op")                             \
    X(QLM_ERR_INPUT_READ, 0x20009c10, "command input read error")                                  \
    X(QLM_ERR_RESERVED_ELSEWHERE, 0x20009c11, "library reserved, but not by kdrobotd")             \
    X(QLM_ERR_DRIVE_NOT_IN_LIBRARY, 0x20009c12, "drive not configured in library")                 \
    X(QLM_ERR_NOT_ATTACHED, 0x20009c13, "library not attached")                                    \
    X(QLM_ERR_HANDLER_RESERVED, 0x20009c14, "handler is reserved")                                 \
    X(QLM_ERR_BAD_COOKIE, 0x20009c15, "incorrect cookie")                                          \
    X(QLM_ERR_NOT_RESERVED, 0x20009c16, "operation attempted before handler reserved")             \
    X(QLM_ERR_BAD_PROTOCOL, 0x20009c17, "unrecognized protocol for attach point")                  \
    X(QLM_ERR_NEED_DEVICE, 0x20009c18, "either a library or a drive must be specified")            \
    X(QLM_ERR_SHORT_REPLY, 0x20009c19, "response to request too short")                            \
    X(QLM_ERR_NEED_DRIVE, 0x20009c1a, "operation requires a drive specification")                  \
    X(QLM_ERR_NOT_CONNECTED, 0x20009c1b, "not connected to kdrobotd")                              \
    X(QLM_ERR_DRIVE_IN_USE, 0x20009c1c, "requested drive is in use")                               \
    X(QLM_ERR_NO_KDTAR_STATUS, 0x20009c1d, "kdtar status unavailable -- no output file generated") \
    X(QLM_ERR_NO_USE_LIST_MEMORY, 0x20009c1e, "no memory to allocate use list")                    \
    X(QLM_ERR_OUT_OF_SE, 0x20009c1f, "ran out of storage elements")                                \
    X(QLM_ERR_OUT_OF_IEE, 0x20009c20, "ran out of import/export elements")                         \
    X(QLM_ERR_TOO_LARGE, 0x20009c21, "parameter too large for api")                                \
    X(QLM_ERR_NO_MEMORY, 0x20009c22, "out of memory")                                              \
    X(QLM_ERR_ZAN, 0x20009c23, "ZAN error - examine kdzanlibd log file")                           \
    X(QLM_ERR_ZAN_COMMAND, 0x20009c24, "invalid ZANTU command")                                    \
    X(QLM_ERR_ZAN_INTERNAL, 0x20009c25, "internal error to zan subsystem")                         \
    X(QLM_ERR_NOT_FOR_DEVICE, 0x20009c26, "request not supported for this device type")            \
    X(QLM_ERR_RANGE_TOO_LONG, 0x20009c27, "range argument is too long")                            \
    X(QLM_ERR_NOT_ADDRESSABLE, 0x20009c80, "warning: element not directly addressable")            \
    X(QLM_ERR_NEEDS_CLEANING, 0x20009c81, "warning: drive needs to be cleaned")
enum { QLM_ERRORS(ER_CODE_CONSTANT) };

#define QLM_VERSION 10000
#define QLM_HANDLES 4

/* Open flags of qlm__open_int. */
#define QLM_OPEN_REUSE 0x1     /* this thread's handle of the library, with QLM_ERR_ALREADY_OPEN */
#define QLM_OPEN_ONLY_FIND 0x2 /* look for such a handle only */
#define QLM_OPEN_NO_SESSION 0x4

/* Allowed-kind bits of qlm__decode_element. */
#define QLM_ALLOW_CURRENT 0x1 /* an empty text is the current element */
#define QLM_ALLOW_VACANT 0x2

/* Reference kinds of the protocol. */
#define QLM_REF_UNKNOWN 1
#define QLM_REF_NORMAL 2
#define QLM_REF_CURRENT 3
#define QLM_REF_VACANT 4
#define QLM_REF_UNLABELED 5
#define QLM_REF_VOLUME 6
#define QLM_REF_BARCODE 7
#define QLM_REF_CLEANING 9

/* qlm__state_to_text flags: 0x1 names the oid. */
#define QLM_STT_OID 0x1

typedef struct qlm_handle qlm_handle;
typedef struct qde_device qde_device;

CV_BEGIN_DECLS

/* Counted per-thread init; registers QLM_ERRORS. Returns QLM_VERSION. */
CV_API int qlm__init(void);
/* QLM_ERR_TERM_WITH_HANDLES while a handle is open (nothing released). */
CV_API int qlm__term(int *err);
/* The handle of index. Errors: QLM_ERR_BAD_HANDLE, QLM_ERR_NOT_OPEN. */
CV_API qlm_handle *qlm__get_handle(int index, int *err);
/* Opens a handle on library (null: the library of drive) through its
 * robot daemon, attaching drive (or none) with the drive cookie that
 * cookie points to (null or 0: the handle reserves the drive). Returns
 * the index, or -1. Errors: QLM_ERR_NEED_DEVICE, QLM_ERR_NOT_ATTACHED,
 * QLM_ERR_ALREADY_OPEN (with the index: QLM_OPEN_REUSE found one),
 * QLM_ERR_NOT_OPEN, QLM_ERR_TOO_MANY_HANDLES, QLM_ERR_NO_HANDLE_MEMORY,
 * QLM_ERR_BAD_PROTOCOL, 0x20001601 (no daemon reached within the time),
 * QLM_ERR_DRIVE_IN_USE, those of the objects, reservations, connection
 * and OPEN. */
CV_API int qlm__open_int(const qde_device *library, const qde_device *drive, const void *cookie,
                         int flags, int *err);
CV_API int qlm__open(const qde_device *library, const qde_device *drive, const void *cookie,
                     int *err);
/* The cookie of library's reservation that a library session of another
 * program handed on (kdtar's -Xlibcookie): this process's opens of the
 * library present it to the service daemon and the library's daemon,
 * which join it at once wherever they run. A cookie that no reservation
 * carries is forgotten at the first open. */
CV_API void qlm__present_cookie(const uu_uuid *library, uint32_t cookie);
/* Makes drive (null or nil: none) the handle's, releasing a drive the
 * handle reserved. Errors: QLM_ERR_DRIVE_IN_USE, those of the service
 * daemon. */
CV_API int qlm__set_drive_int(qlm_handle *h, const uu_uuid *drive, uint32_t cookie, int *err);
/* Sends CLOSE when a session is open, disconnects, releases a drive the
 * handle reserved and frees the handle; the first error is reported. */
CV_API int qlm__close(int index, int *err);
/* Sends request id with payload (the request's fixed length; for
 * EXPORT_CAP plus the list length of its third word) and checks the
 * reply. Errors: QLM_ERR_NOT_CONNECTED, QLM_ERR_SHORT_REPLY, the status
 * the daemon answered, those of the connection. */
CV_API int qlm__sar(int index, int id, const void *payload, int *err);

/* Tells the library's daemon text (cut to 64 characters) of kind, on this
 * thread's handle of the library or on one opened, without a session, for
 * the call alone. */
CV_API int qlm__notify(const qde_device *library, const qde_device *drive, const void *cookie,
                       const char *text, int kind, int *err);

/* The protocol version the daemon announced on connecting, as major,
 * minor and patch. Errors: QLM_ERR_NOT_OPEN (no session). */
CV_API int qlm__get_server_version(int index, int *major, int *minor, int *patch, int *err);

/* Requests (1 on success; the daemon's code otherwise). */
/* out (five words or null): four counts, then the four layout bytes. */
CV_API int qlm__counts(int index, uint32_t *out, int *err);
/* out (LMP_INFO_SIZE bytes or null) receives the block in host order. */
CV_API int qlm__info(int index, void *out, int *err);
/* *states (count records, tag "QLMinv") belongs to the caller; counts as
 * qlm__counts. Errors: QLM_ERR_NO_INVENTORY_MEMORY. */
CV_API int qlm__inq_inventory(int index, lm_element_state **states, int *count, uint32_t *counts,
                              int *err);
CV_API int qlm__read_and_rsv(int index, int rtype, uint32_t rnum, lm_element_state *state,
                             int reltype, uint32_t relnum, int *err);
CV_API int qlm__move(int index, int op, int source_kind, const char *source, int dest_kind,
                     const char *dest, int *err);
CV_API int qlm__set_vol(int index, int op, uint32_t arg, const char *element, int *err);
CV_API int qlm__ctl_door(int index, int key, int which, int *err);
CV_API int qlm__clean(int index, uint32_t se, int force, int *err);
/* Unloads drive: through library handle index (-1: one is opened here,
 * and when that fails the drive is unloaded alone, once it is ready or
 * 300 seconds have passed), with operation unload_any when any is set. A
 * device-layer handle in *handle (-1: none) is closed for the move and
 * opened again on its path with open flags mode. A tape put back
 * elsewhere, and a drive not ready or off line, are success. */
CV_API int qlm__unload(const qde_device *drive, int index, int *handle, int mode, int any,
                       int *err);
CV_API int qlm__drive_info(int index, int *value, int *err);
CV_API int qlm__set_mode(int index, int mode, int value, int *err);
/* Errors: LM_ERR_USE_LIST_TOO_LONG for a text of 502 characters or more. */
CV_API int qlm__set_uselist(int index, int op, const char *text, int *err);
/* Errors: QLM_ERR_RANGE_TOO_LONG for a range over 501 characters. */
CV_API int qlm__take_inventory(int index, int force, const char *range, int *err);
/* The library manager's LM_ERR_NEEDS_CLEANING comes back as
 * QLM_ERR_NEEDS_CLEANING (the time is counted). */
CV_API int qlm__time_used(int index, uint32_t seconds, int *err);
CV_API int qlm__db(int index, int *err);
/* Only on a ZANTU library, else QLM_ERR_NOT_FOR_DEVICE. */
CV_API int qlm__ping_device(int index, uint32_t device, int *err);
CV_API int qlm__get_cap_size(int index, uint32_t port, uint32_t *size, int *err);

/* Volume identity operation on an element; vid (or null) is sent and
 * receives the volume id the daemon leaves (emptied on failure, kept with
 * the barcode differing). Succeeds also with the warning
 * LM_ERR_BARCODE_QUESTIONABLE in *err. */
CV_API int qlm__manip_vid(int index, int operation, int kind, char *vid, int source_kind,
                          const char *element, int32_t value, int32_t value2, int *err);
/* Attribute code's name (32 bytes, or null), value (an int32_t for types
 * 1 and 4, two for type 2, else a text cut to size) and type (or null).
 * Errors: QLM_ERR_TOO_LARGE when value cannot hold the number. */
CV_API int qlm__inq_attr(int index, int code, int qualifier, char *name, void *value, int size,
                         int *type, int *err);

/* Sets attribute code of the session's library or drive to value: an
 * int32_t for an integer or flag attribute, two (count, unit) for a
 * duration, a text of at most 127 characters, or for an element attribute
 * an element text (qlm__decode_element, no optional kinds). The type is
 * the one the device attribute table gives the name the code is written
 * under. Errors: CVCF_ERR_BAD_PARAM (no such code, or no value),
 * CVCF_ERR_BAD_PARAM_TYPE (a type the request cannot carry),
 * QLM_ERR_TOO_LARGE (a longer text), those of qlm__decode_element and of
 * the library manager. */
CV_API int qlm__set_attr(int index, int code, const void *value, int *err);
/* Exports the storage elements of elements (decimal numbers, at most 533)
 * to import/export port port of a ZANTU library. Errors:
 * QLM_ERR_NOT_FOR_DEVICE (not a ZANTU library), QLM_ERR_NO_MEMORY (more
 * than 533 elements, or none to be had), CVCF_ERR_BAD_PARAM (an entry that
 * is no number). */
CV_API int qlm__export_ses_to_cap(int index, uint32_t port, const tx_text_list *elements,
                                  int *err);

/* Makes drive (null or nil: none) the session's, here and at the daemon;
 * a refusal by the daemon gives the handle its earlier drive back. */
CV_API int qlm__set_drive(int index, const uu_uuid *drive, uint32_t cookie, int *err);
/* Operation 2 returns the drive's reservation value in *cookie. */
CV_API int qlm__borrow(int index, const uu_uuid *drive, int operation, uint32_t *cookie, int *err);
/* Where the volume id (kind 6) or barcode (7) is; *drive nil unless in a
 * drive. */
CV_API int qlm__find_vid(int index, const char *text, int kind, uu_uuid *drive, int *type,
                         uint32_t *number, int *err);
/* As qlm__find_vid; with flags 0x1, or when the volume is in a drive
 * (*in_drive), every drive uuid of the reply and its continuations is
 * added to *drives. Errors: QLM_ERR_SHORT_REPLY for a reply whose counts
 * do not fit it. */
CV_API int qlm__find_vid2(int index, const char *text, int kind, int flags, int *in_drive,
                          uu_list **drives, int *type, uint32_t *number, int *err);
/* Has the daemon choose and reserve a storage element of the handle's
 * drive whose cartridge meets record (LM_VOLREQ_LEN bytes): *se and, when
 * state is not null, its element state; *log (caller frees with
 * tx__free_text_list) receives the selection's trace lines, also when the
 * selection fails. A failed transfer of the lines is reported only when
 * the selection succeeded. Errors: QLM_ERR_NOT_CONNECTED,
 * QLM_ERR_SHORT_REPLY, the library manager's, text-list transfer errors. */
CV_API int qlm__select_volume(int index, const unsigned char *record, tx_text_list **log,
                              uint32_t *se, lm_element_state *state, int *err);

/* Local helpers over a handle's counts and layout. */
CV_API int qlm__decode_element(const char *text, int allowed, int *kind, char *name, int *err);
CV_API void qlm__encode_se_ref(const qlm_handle *h, uint32_t se, char *text);
/* The bitmap (tag "QLM/tt", (slots + 31) / 32 words, caller frees with
 * mm__free) of the slots text names. Errors: QLM_ERR_NO_USE_LIST_MEMORY,
 * LM_ERR_BAD_USE_LIST. */
CV_API int qlm__text_to_uselist(int index, const char *text, uint32_t **bitmap, int *err);
/* Element element (numbered over transports, slots, ports, drives) of the
 * handle's library: its name into name (64 bytes) and a description of s
 * into desc (LM_STATE_TEXT_SIZE bytes); flags QLM_STT_OID names the oid.
 * With catalog (a qdb_rhandle of the volume catalog, or null) the
 * volume's space left and expiry are added from its record. Errors: QLM_ERR_NOT_ADDRESSABLE for a transport or
 * port the library does not address, LM_ERR_BAD_ELEMENT, those of
 * fetching counts and information. */
CV_API int qlm__state_to_text(int index, const lm_element_state *s, int element, char *name,
                              char *desc, int flags, const void *catalog, int *err);
CV_API int qlm__net_to_el_state(const unsigned char *wire, lm_element_state *out, int count);

CV_END_DECLS

#endif
