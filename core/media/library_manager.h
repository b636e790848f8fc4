/* The library manager (lm__): the state of every element of one tape
 * library, kept inside the robot daemon in the thread that attached the
 * library: element states and their text, the drive, handler and geometry
 * databases, set-up and sessions, the front panel, sensing, reconciliation
 * with the volume catalog, drive attributes, reservations and inventory.
 * Every operation that takes err returns 1 on success and 0 on failure,
 * with the reason in *err (0 on success). The database grammars are in
 * core/media/README.md. */
#ifndef KD_CORE_MEDIA_LIBRARY_MANAGER_H
#define KD_CORE_MEDIA_LIBRARY_MANAGER_H

#include <stdint.h>

#include "core/common/export.h"
#include "core/devices/element_state.h"
#include "platform/errors/errors.h"
#include "platform/text/uuid.h"

#define LM_VERSION 10000

/* Facility "lm" ("library manager"). */
#define LM_ERRORS(X)                                                                               \
    X(LM_ERR_UNKNOWN_PATHNAME, 0x20008401, "unknown pathname spec")                                \
    X(LM_ERR_NOT_INITIALIZED, 0x20008402, "lm not initialized")                                    \
    X(LM_ERR_ALREADY_INITIALIZED, 0x20008403, "lm already initialized")                            \
    X(LM_ERR_HANDLER_DB_MISSING, 0x20008404, "handler database is missing")                        \
    X(LM_ERR_DRIVE_DB_MISSING, 0x20008405, "drive database is missing")                            \
    X(LM_ERR_HANDLER_DB_CORRUPT, 0x20008406, "handler database is corrupted")                      \
    X(LM_ERR_DRIVE_DB_CORRUPT, 0x20008407, "drive database is corrupted")                          \
    X(LM_ERR_DRIVE_NOT_IN_HANDLER, 0x20008408, "requested drive does not belong to handler")       \
    X(LM_ERR_NO_CURRENT_SE, 0x20008409, "no current storage element address")                      \
    X(LM_ERR_SE_NOT_IN_USE_LIST, 0x2000840a,                                                       \
      "specified storage element is not in use list for this drive")                               \
    X(LM_ERR_NO_AVAILABLE_SE, 0x2000840b, "no available storage element")                          \
    X(LM_ERR_SE_REQUIRED, 0x2000840c, "storage element address required")                          \
    X(LM_ERR_READ_ONLY, 0x2000840d, "cannot write database in read-only mode")                     \
    X(LM_ERR_EMPTY_SE_IN_SWAP, 0x2000840e, "empty storage element encountered during swap")        \
    X(LM_ERR_START_OF_USE_LIST, 0x2000840f,                                                        \
      "start of use list encountered; no available storage element found")                         \
    X(LM_ERR_END_OF_USE_LIST, 0x20008410,                                                          \
      "end of use list encountered; no available storage element found")                           \
    X(LM_ERR_QUIT, 0x20008411, "quit command")                                                     \
    X(LM_ERR_BAD_COMMAND, 0x20008412, "unrecognized or unsupported command")                       \
    X(LM_ERR_MISSING_ATTR_NAME, 0x20008413, "missing attribute name")                              \
    X(LM_ERR_BAD_ATTR_NAME, 0x20008414, "unrecognized attribute name")                             \
    X(LM_ERR_MISSING_ATTR_VALUE, 0x20008415, "missing attribute value")                            \
    X(LM_ERR_BAD_ATTR_VALUE, 0x20008416, "unrecognized attribute value")                           \
    X(LM_ERR_MALFORMED_COMMAND, 0x20008417, "malformed command line")                              \
    X(LM_ERR_HANDLER_IN_USE, 0x20008418, "handler is in use")                                      \
    X(LM_ERR_DRIVE_IN_USE, 0x20008419, "drive is in use")                                          \
    X(LM_ERR_GO_IN_MANUAL, 0x2000841a, "go command in manual mode")                                \
    X(LM_ERR_INTERVENTION, 0x2000841b, "intervention required")                                    \
    X(LM_ERR_WOULD_STRAND, 0x2000841c, "specified use list would strand current tape")             \
    X(LM_ERR_BAD_DRIVE_PATH, 0x2000841d, "invalid drive pathname")                                 \
    X(LM_ERR_VOLUME_NOT_FOUND, 0x2000841e, "volume id not found in library")                       \
    X(LM_ERR_DUPLICATE_VOLUME, 0x2000841f, "duplicate volume id in library")                       \
    X(LM_ERR_DB_ALREADY_OPEN, 0x20008420, "database already open")                                 \
    X(LM_ERR_DB_NOT_OPEN, 0x20008421, "database not open")                                         \
    X(LM_ERR_DEVICE_ALREADY_OPEN, 0x20008422, "device already open")                               \
    X(LM_ERR_DEVICE_NOT_OPEN, 0x20008423, "device not open")                                       \
    X(LM_ERR_BAD_USE_LIST, 0x20008424, "invalid use list")                                         \
    X(LM_ERR_WRONG_HANDLE, 0x20008425, "internal error - wrong handle")                            \
    X(LM_ERR_NO_LIBRARY, 0x20008426, "no library found for drive")                                 \
    X(LM_ERR_NO_DRIVE_HANDLE, 0x20008427, "no drive handle (internal error?)")                     \
    X(LM_ERR_NO_VACANT_SE, 0x20008428, "no vacant storage elements in use list")                   \
    X(LM_ERR_NO_UNLABELED, 0x20008429, "no unlabeled volumes in use list")                         \
    X(LM_ERR_REF_NOT_VALID_HERE, 0x2000842a, "source or destination reference not valid here")     \
    X(LM_ERR_DB_STACK_OVERFLOW, 0x2000842b, "open-database stack overflow")                        \
    X(LM_ERR_LIBRARY_CHANGED, 0x2000842c, "containing library changed")                            \
    X(LM_ERR_DRIVE_NOT_FOUND, 0x2000842d, "drive not found in library database")                   \
    X(LM_ERR_BARCODE_DIFFERS, 0x2000842e, "supplied barcode differs from that read from volume")   \
    X(LM_ERR_VOLUME_IN_OTHER_DRIVE, 0x2000842f, "volume is in another drive now")                  \
    X(LM_ERR_DRIVE_NOT_ONLINE, 0x20008430,                                                         \
      "drive didn't come online; check configuration/hardware")                                    \
    X(LM_ERR_BAD_MODE, 0x20008431, "unrecognized mode name")                                       \
    X(LM_ERR_BAD_HANDLE, 0x20008432, "invalid handle")                                             \
    X(LM_ERR_HANDLE_NOT_OPEN, 0x20008433, "handle not open")                                       \
    X(LM_ERR_TOO_MANY_HANDLES, 0x20008434, "too many open handles")                                \
    X(LM_ERR_NO_MEMORY, 0x20008435, "out of memory")                                               \
    X(LM_ERR_BAD_INTERFACE, 0x20008436, "missing or unrecognized interface in handler database")   \
    X(LM_ERR_BAD_DEVICE, 0x20008437, "unrecognized device in handler database")                    \
    X(LM_ERR_BAD_VOLUME_SPEC, 0x20008438, "invalid volume specification")                          \
    X(LM_ERR_BAD_BARCODE_SPEC, 0x20008439, "invalid barcode specification")                        \
    X(LM_ERR_SOURCE_EMPTY, 0x2000843a, "source for move is empty")                                 \
    X(LM_ERR_UNEXPECTED_INVENTORY, 0x2000843b, "unexpected read inventory request")                \
    X(LM_ERR_BAD_DB_NAME, 0x2000843c, "badly formed database name")                                \
    X(LM_ERR_VALUE_TOO_LARGE, 0x2000843d, "attribute value is too large")                          \
    X(LM_ERR_NO_CLEANING_TAPE, 0x2000843e, "could not find a usable cleaning tape")                \
    X(LM_ERR_NOT_CLEANING_TAPE, 0x2000843f, "specified element does not hold a cleaning tape")     \
    X(LM_ERR_CLEANING_TAPE_USED_UP, 0x20008440, "cleaning tape is used up")                        \
    X(LM_ERR_CLEANING_TIMEOUT, 0x20008441, "timed out waiting for cleaning cycle to complete")     \
    X(LM_ERR_CLEANING_TAPE_SOURCE, 0x20008442,                                                     \
      "operation not allowed with cleaning tape as source")                                        \
    X(LM_ERR_ELEMENT_RESERVED, 0x20008443, "element is reserved")                                  \
    X(LM_ERR_ELEMENT_NOT_RESERVED, 0x20008444, "element is not reserved")                          \
    X(LM_ERR_BAD_ELEMENT, 0x20008445, "bad element type or number")                                \
    X(LM_ERR_CONFLICTING_DTE, 0x20008446, "conflicting dte assignments")                           \
    X(LM_ERR_TAPE_IN_DRIVE, 0x20008447, "tape in drive")                                           \
    X(LM_ERR_TAPE_OFFLINE, 0x20008448, "tape is offline")                                          \
    X(LM_ERR_COOKIE_GIVEN, 0x20008449, "reservation cookie already specified")                     \
    X(LM_ERR_NO_DTES, 0x2000844a, "no dtes in handler")                                            \
    X(LM_ERR_HANDLER_RESERVED, 0x2000844b, "handler reserved")                                     \
    X(LM_ERR_DRIVE_RESERVED, 0x2000844c, "drive reserved")                                         \
    X(LM_ERR_NO_AUTO_SWAP, 0x2000844d, "auto-swap mode is disabled")                               \
    X(LM_ERR_NO_RIGHT, 0x2000844e, "no right to perform operation")                                \
    X(LM_ERR_DRIVE_NOT_OWNED, 0x2000844f, "drive not owned by this session")                       \
    X(LM_ERR_NO_SESSION_DRIVE, 0x20008450, "no drive specified for this session")                  \
    X(LM_ERR_BAD_DRIVE_UUID, 0x20008451, "bad uuid passed to qlm__set_drive")                      \
    X(LM_ERR_BARCODE_NOT_FOUND, 0x20008452, "barcode not found in library")                        \
    X(LM_ERR_NO_ATTACH_POINT, 0x20008453, "no attach point specified for device")                  \
    X(LM_ERR_CANNOT_BORROW, 0x20008454, "drive cannot be borrowed")                                \
    X(LM_ERR_MUST_EXTRACT, 0x20008455, "tape with volume ID must be extracted first")              \
    X(LM_ERR_AMBIGUOUS_SOURCE, 0x20008456, "source for move is ambiguous")                         \
    X(LM_ERR_NO_VALID_ELEMENTS, 0x20008457, "no valid elements found")                             \
    X(LM_ERR_BAD_IEE_LIST, 0x20008458, "iee list is invalid")                                      \
    X(LM_ERR_ELEMENT_OCCUPIED, 0x20008459, "specified element is already occupied")                \
    X(LM_ERR_INVENTORY_INVALID, 0x2000845a, "inventory is invalid")                                \
    X(LM_ERR_DUPLICATE_BARCODE, 0x2000845b, "duplicate barcode in library")                        \
    X(LM_ERR_VIRTUAL_ONLY, 0x2000845c, "operation permitted only on virtual device")               \
    X(LM_ERR_USE_LOAD_UNLOAD, 0x2000845d, "use load or unload when referencing a drive")           \
    X(LM_ERR_NOT_ON_ZANTU, 0x2000845e, "operation not permitted on ZANTU libraries")               \
    X(LM_ERR_USE_IMPORT_EXPORT, 0x2000845f, "use importvol or exportvol when referencing a cap")   \
    X(LM_ERR_SCRATCH_POOL_EMPTY, 0x20008460, "scratch pool empty")                                 \
    X(LM_ERR_ELEMENT_NOT_OCCUPIED, 0x20008461, "specified element is not occupied")                \
    X(LM_ERR_RANGE_NO_SE, 0x20008462, "specified range contains no storage elements")              \
    X(LM_ERR_BAD_CLEANING_TAPE, 0x20008463, "invalid cleaning tape")                               \
    X(LM_ERR_CLEANING_FAILED, 0x20008464, "cleaning failed")                                       \
    X(LM_ERR_BOT_TIMEOUT, 0x20008465, "timed out waiting for drive to report BOT")                 \
    X(LM_ERR_BAD_DTE, 0x20008466, "invalid DTE number")                                            \
    X(LM_ERR_USE_LIST_TOO_LONG, 0x20008467, "use list is too long")                                \
    X(LM_ERR_TAPE_ALREADY_LOADED, 0x20008480, "tape already loaded")                               \
    X(LM_ERR_BARCODE_QUESTIONABLE, 0x20008481, "barcode questionable")                             \
    X(LM_ERR_NEEDS_CLEANING, 0x20008482, "drive needs cleaning")                                   \
    X(LM_ERR_CLEANING_USED_UP, 0x20008483, "cleaning tape used up")                                \
    X(LM_ERR_TIME_TO_CLEAN, 0x20008484, "time to clean drive")                                     \
    X(LM_ERR_UNLOADED_ELSEWHERE, 0x20008485, "tape unloaded to alternate location")                \
    X(LM_ERR_INVALID_SKIPPED, 0x20008486, "some invalid elements were skipped")                    \
    X(LM_ERR_TAPE_STUCK, 0x20008487, "tape stuck in drive")                                        \
    X(LM_ERR_TAPE_UNSTUCK, 0x20008488, "tape unstuck from drive")                                  \
    X(LM_ERR_NO_AUTOMOUNT_MATCH, 0x20008489, "failed to find match in library for automount")
enum { LM_ERRORS(ER_CODE_CONSTANT) };

/* Element types. */
#define LM_MTE 0     /* medium transport */
#define LM_SE 1      /* storage element (slot) */
#define LM_IEE 2     /* import/export element */
#define LM_DTE 3     /* data transfer element (drive) */
#define LM_NO_TYPE 4 /* lm__read_and_rsv: no element */

/* Slot numbers with a meaning of their own. */
#define LM_SE_UNKNOWN 0x7fffffffu /* no slot known: "[unknown]" */
#define LM_SE_CURRENT 0x7ffffffeu /* the drive's current slot */
/* lm__get_handle: look up only; lm__read_and_rsv: every element. */
#define LM_ANY 0xf00f00f0u

/* Handle kinds of lm__get_handle. */
#define LM_WHICH_DRIVE 0
#define LM_WHICH_LIBRARY 1

/* Longest front-panel line and the number of lines kept. */
#define LM_DISPLAY_MAX 60
#define LM_DISPLAY_LINES 4
/* Room for lm__state_to_text and a use list's text. */
#define LM_STATE_TEXT_SIZE 256
#define LM_USE_LIST_TEXT_MAX 501

/* Attribute codes of lm__inq_attr and lm__set_attr (the rows of the
 * configuration manager's device attribute table). */
#define LM_ATTR_DBHANDLER 8
#define LM_ATTR_BARCODES_REQUIRED 9
#define LM_ATTR_USE 10
#define LM_ATTR_CURRENT_TAPE 11
#define LM_ATTR_TAPE_LOADED_NOW 12
#define LM_ATTR_TIME_USED 13
#define LM_ATTR_DRIVE_USAGE 14
#define LM_ATTR_CLEANING_REQUIRED 15
#define LM_ATTR_DEBUG 16

/* Value types of lm__set_attr beside the configuration manager's. */
#define LM_VT_ELEMENT 6 /* value: an element reference text */
/* Element reference kind that lm__set_attr takes with LM_VT_ELEMENT. */
#define LM_REF_NORMAL 2

/* Operations of lm__set_uselist. */
#define LM_UL_REPLACE 1
#define LM_UL_REMOVE 2
#define LM_UL_ADD 3

/* Modes of lm__set_mode. */
#define LM_MODE_DEBUG 1  /* the drive's device-layer debug mode */
#define LM_MODE_DBHAND 2 /* the library's debug mode */
#define LM_MODE_HANDLE 4

/* Value of lm__set_attr for LM_ATTR_DRIVE_USAGE: a count of a unit
 * (1 seconds, 2 minutes, 3 hours, 4 days, 5 weeks, 6 months, 7 years). */
typedef struct lm_usage {
    int32_t count;
    int32_t unit;
} lm_usage;

/* A session of the library manager (tag "LM/open"). */
typedef struct lm_session lm_session;
/* A library or drive handle of the attached library. */
typedef struct lm_handle lm_handle;

/* User-log callback: (argument, level, text). */
typedef void (*lm_ulog_cb)(void *arg, int level, const char *text);

/* Operations of lm__manip_vid. */
#define LM_VID_APPLY_LABEL 0
#define LM_VID_FORCE_LABEL 1 /* as apply_label, without the duplicate check */
#define LM_VID_REMOVE 2
#define LM_VID_GET_BARCODE 3
#define LM_VID_SET_BARCODE 4
#define LM_VID_FORCE_BARCODE 5
#define LM_VID_ASSIGN_OID 6
#define LM_VID_NEW_TAPE 7
#define LM_VID_REMKEEP 8
#define LM_VID_SET_SCRATCHID 9
#define LM_VID_GET_MEDIAINFO 10
#define LM_VID_SET_MEDIAINFO 11
#define LM_VID_INSERT 12
#define LM_VID_STEALTH_NEW_TAPE 13 /* as new_tape on a freshly sensed copy */
#define LM_VID_STEALTH_REMOVE 14
#define LM_VID_STEALTH_REMKEEP 15

/* Operations of lm__borrow. */
#define LM_BORROW_CLEAR 0
#define LM_BORROW_SET 1
#define LM_BORROW_VALUE 2 /* the value given when the drive was reserved */

/* The element counts and naming bytes of the library (20 bytes). */
typedef struct lm_counts {
    uint32_t counts[4]; /* mte, se, iee, dte */
    uint8_t row_size;
    uint8_t exb120;
    uint8_t fake_mte;
    uint8_t fake_iee;
} lm_counts;

/* The library information block (604 bytes, host order; the library
 * protocol converts it). The drive fields are zero without a drive. */
typedef struct lm_info_block {
    uint16_t version; /* 4 */
    uint16_t row_size;
    uint32_t current_se;
    uint32_t counts[4];
    uint8_t barcode_state;
    uint8_t display;
    uint8_t zantu;
    uint8_t exb120;
    uint8_t names_2d;
    uint8_t kind;
    uint8_t pad1[2];
    uint8_t moves[16];
    uint8_t ops[6];
    char vendor[8];
    uint8_t pad2[2];
    char product[16];
    uint8_t pad3[2];
    char revision[4];
    uint8_t pad4[2];
    uint32_t qfreq;
    uint32_t dte;
    uint8_t pad5;
    uint8_t loaded;
    uint8_t debug;
    uint8_t qfreq_set;
    char use_list[504];
} lm_info_block;

#ifdef __cplusplus
static_assert(sizeof(lm_counts) == 20, "the counts record is 20 bytes");
static_assert(sizeof(lm_info_block) == 604, "the library information block is 604 bytes");
#endif

CV_BEGIN_DECLS

/* Counted per-thread init: the first creates the context, inits the
 * modules the library manager uses and registers LM_ERRORS. Returns
 * LM_VERSION. */
CV_API int lm__init(void);
/* Ends one lm__init; the last frees the handles and ends those modules. */
CV_API void lm__term(void);

/* Attaches the library of device object library: reads its flags, opens
 * the changer, learns its counts, identity and geometry, checks that the
 * handler db describes this hardware (else empties it and marks the
 * inventory invalid), reads the handler db when load_db is set, makes the
 * drive handles and reads their drive dbs, and flushes. zan_handle is the
 * library server's handle of a ZANTU library (0 otherwise). Errors: those
 * of the object store, LM_ERR_HANDLER_IN_USE, the changer's,
 * LM_ERR_HANDLER_DB_MISSING, LM_ERR_HANDLER_DB_CORRUPT,
 * LM_ERR_DRIVE_DB_CORRUPT, LM_ERR_BAD_DTE, LM_ERR_CONFLICTING_DTE,
 * LM_ERR_NO_MEMORY, the flush's. */
CV_API int lm__setup(const uu_uuid *library, int zan_handle, int load_db, int *err);
/* The handle of device (which LM_WHICH_LIBRARY or LM_WHICH_DRIVE), made
 * when not found unless dte is LM_ANY. Errors: LM_ERR_NOT_INITIALIZED,
 * LM_ERR_DRIVE_NOT_FOUND, LM_ERR_NO_MEMORY, LM_ERR_BAD_DTE,
 * LM_ERR_CONFLICTING_DTE, those of the configuration manager. */
CV_API int lm__get_handle(const uu_uuid *device, int which, uint32_t dte, lm_handle **handle,
                          int *err);
/* Opens a session on the attached library, attaching drive (null or nil:
 * none) with cookie; takes an inventory when the library's is invalid.
 * Errors: those of lm__get_handle, LM_ERR_NO_MEMORY, those of
 * lm__set_drive. */
CV_API int lm__open_session(const uu_uuid *library, const uu_uuid *drive, uint32_t cookie,
                            int zan_handle, lm_session **session, int *err);
/* Releases the session's element reservations and drive and frees it;
 * always succeeds. */
CV_API int lm__close_session(lm_session *session, int *err);
/* Writes every changed database (a handle's changed mark is cleared only
 * once its database was written); terminating also closes the databases
 * and drops them from the configuration manager's cache. Errors:
 * LM_ERR_DB_NOT_OPEN, those of the configuration manager. */
CV_API int lm__flush(int terminating, int *err);
/* Frees everything of an attached ZANTU library; other libraries stay.
 * Errors: LM_ERR_NOT_INITIALIZED. */
CV_API int lm__teardown(int *err);
/* The library's debug mode (0 without a library). */
CV_API int lm__check_debug(void);
/* Sets the callback that receives user-log messages. */
CV_API void lm__set_ulog_cb(void *arg, lm_ulog_cb callback);
/* Whether set-up and opens check devices' serial numbers. */
CV_API void lm__set_sn(int check);

/* Reads attribute code of the library or the session's drive: its name,
 * value (a text, an int32_t, or for LM_ATTR_DRIVE_USAGE an lm_usage) and
 * value type (CVCF_PT_*). qualifier is unused. Errors:
 * LM_ERR_BAD_ATTR_NAME, LM_ERR_NO_LIBRARY, LM_ERR_NO_SESSION_DRIVE. */
CV_API int lm__inq_attr(lm_session *session, int code, int qualifier, const char **name,
                        void *value, int size, int *type, int *err);
/* Sets attribute code of the session's drive: LM_ATTR_CURRENT_TAPE (type
 * LM_VT_ELEMENT, kind LM_REF_NORMAL, value a slot text),
 * LM_ATTR_TAPE_LOADED_NOW and LM_ATTR_CLEANING_REQUIRED (value an int32_t)
 * and LM_ATTR_DRIVE_USAGE (value an lm_usage). Errors: LM_ERR_NO_LIBRARY,
 * LM_ERR_NO_SESSION_DRIVE, LM_ERR_BAD_ATTR_NAME, LM_ERR_SE_REQUIRED,
 * LM_ERR_VALUE_TOO_LARGE, LM_ERR_BAD_ATTR_VALUE, those of the drive's use
 * list. */
CV_API int lm__set_attr(lm_session *session, int code, int type, const void *value, int kind,
                        int *err);
/* Makes drive (null or nil: none) the session's drive, releasing the one
 * it had. Errors: those of lm__reserve_drive and lm__release_drive. */
CV_API int lm__set_drive(lm_session *session, const uu_uuid *drive, uint32_t cookie, int *err);
/* Attaches drive to the session; the first session of a drive reserves it
 * with the service daemon (joining cookie's reservation). Errors: those of
 * lm__get_handle, LM_ERR_DRIVE_RESERVED, those of qsd__reserve. */
CV_API int lm__reserve_drive(lm_session *session, const uu_uuid *drive, uint32_t cookie, int *err);
/* Detaches the session's drive; the last session releases the service
 * daemon's reservation. Errors: those of qsd__release. */
CV_API int lm__release_drive(lm_session *session, int *err);
/* LM_MODE_DEBUG: the drive's device-layer debug mode; LM_MODE_DBHAND: the
 * library's. Errors: LM_ERR_NO_SESSION_DRIVE, LM_ERR_BAD_HANDLE,
 * LM_ERR_BAD_MODE. */
CV_API int lm__set_mode(lm_session *session, int mode, int value, int *err);
/* Replaces (LM_UL_REPLACE), removes (LM_UL_REMOVE) or adds the slots of
 * text (null: every slot) in the use list of the session's drive; an
 * empty text with LM_UL_REMOVE names the drive's current slot. Errors:
 * LM_ERR_NO_LIBRARY, LM_ERR_NO_SESSION_DRIVE, LM_ERR_SE_REQUIRED,
 * LM_ERR_WOULD_STRAND, LM_ERR_BAD_USE_LIST, LM_ERR_NO_MEMORY. */
CV_API int lm__set_uselist(lm_session *session, int op, const char *text, int *err);
/* Virtual libraries: sets (op 1) or clears (op 0) a volume attribute of
 * the medium in element (a slot name; "0" the session's drive). Errors:
 * LM_ERR_VIRTUAL_ONLY, LM_ERR_BAD_ATTR_NAME, LM_ERR_SE_REQUIRED,
 * TH_ERR_BAD_ELEMENT, TH_ERR_DESTINATION_IS_EMPTY, the changer's. */
CV_API int lm__set_vol(lm_session *session, int op, uint32_t arg, const char *element, int *err);
/* Reserves element (rtype, rnum) for the session and copies its state
 * into *state (rtype LM_NO_TYPE: none), then releases (reltype, relnum)
 * (LM_NO_TYPE with LM_ANY: every element the session holds). The release
 * runs even when the reservation failed. Errors: LM_ERR_NO_LIBRARY,
 * LM_ERR_BAD_ELEMENT, LM_ERR_ELEMENT_RESERVED. */
CV_API int lm__read_and_rsv(lm_session *session, int rtype, uint32_t rnum, lm_element_state *state,
                            int reltype, uint32_t relnum, int *err);
/* Senses every element (session may be null); force first has the
 * changer re-read everything; range (a use-list text) limits the slots
 * re-read when the changer can re-read ranges. Every element is sensed
 * even after a failure; the first failure is reported. Errors:
 * LM_ERR_NO_LIBRARY, LM_ERR_RANGE_NO_SE, LM_ERR_BAD_USE_LIST, the
 * changer's. */
CV_API int lm__take_inventory(lm_session *session, int force, const char *range, int *err);
/* Adds seconds of use to the session's drive. Errors:
 * LM_ERR_NO_SESSION_DRIVE, LM_ERR_NEEDS_CLEANING (the time is counted). */
CV_API int lm__time_used(lm_session *session, uint32_t seconds, int *err);

/* The name of element type 0 to 3, null for any other. */
CV_API const char *lm__eltype_to_text(int type);
/* The text of a known state record into text (size bytes; empty for an
 * unknown state). ignored is not used. */
CV_API void lm__state_to_text(const void *ignored, const lm_element_state *state, char *text,
                              int size);

/* Records what is known of the cartridge in one element (op LM_VID_*).
 *   vkind   what text is: 1 unknown, 5 unlabeled, 6 volume id, 7 barcode,
 *           9 cleaning tape, 11 scratch pool id
 *   text    in/out, at most LM_ID_MAX characters
 *   skind   how name names the element: 2 or 9 an element name; 0 with
 *           vkind 6 or 7 and a remove: the slot holding text; name "0" is
 *           the session's drive whatever skind says
 *   value   an oid (a cleaning tape: uses in the low 16 bits, the most in
 *           the high 16); value2 media information (0 unchanged, -1 clear)
 * A virtual library's cartridge is made or removed in its changer first.
 * Returns 1 also with the warning LM_ERR_BARCODE_QUESTIONABLE in *err.
 * Errors: LM_ERR_SE_REQUIRED, LM_ERR_VOLUME_NOT_FOUND,
 * LM_ERR_BARCODE_NOT_FOUND, TH_ERR_BAD_ELEMENT, LM_ERR_ELEMENT_OCCUPIED,
 * LM_ERR_ELEMENT_NOT_OCCUPIED, LM_ERR_DUPLICATE_VOLUME,
 * LM_ERR_DUPLICATE_BARCODE, LM_ERR_INVENTORY_INVALID, LM_ERR_MUST_EXTRACT,
 * LM_ERR_BAD_VOLUME_SPEC, LM_ERR_NOT_CLEANING_TAPE, LM_ERR_BAD_BARCODE_SPEC,
 * LM_ERR_BARCODE_DIFFERS (the stored barcode then in text), catalog,
 * changer and session errors. */
CV_API int lm__manip_vid(lm_session *session, int op, int vkind, char *text, int skind,
                         const char *name, int32_t value, int32_t value2, int *err);

/* The library's element counts and naming bytes (the first argument is
 * not used). Errors: LM_ERR_NO_LIBRARY. */
CV_API int lm__counts(const void *ignored, lm_counts *counts, int *err);
/* Every element's state, transports first, then slots, ports and drives,
 * each in element order, in a new array (tag "LMII", freed by the caller
 * with mm__free); slots of the session drive's use list carry LM_ES_USE.
 * Errors: LM_ERR_NO_LIBRARY, LM_ERR_NO_MEMORY. */
CV_API int lm__inq_inventory(lm_session *session, lm_element_state **states, int *count,
                             lm_counts *counts, int *err);
/* The library information block. Errors: LM_ERR_NO_LIBRARY, the
 * changer's, those of opening the library. */
CV_API int lm__info(lm_session *session, lm_info_block *info, int *err);
/* The session drive's debug mode byte and three zero bytes. Errors:
 * LM_ERR_NO_SESSION_DRIVE. */
CV_API int lm__drive_info(lm_session *session, unsigned char out[4], int *err);
/* Where the volume id (kind 6) or barcode (7) text is: its element, and
 * for a drive the drive object's uuid. Errors: LM_ERR_VOLUME_NOT_FOUND,
 * LM_ERR_CONFLICTING_DTE (not exactly one drive object at the dte),
 * LM_ERR_DRIVE_NOT_IN_HANDLER (none), object store errors. */
CV_API int lm__find_vid(lm_session *session, const char *text, int kind, uu_uuid *drive, int *type,
                        uint32_t *number, int *err);
/* As lm__find_vid, appending drive uuids to *drives (*count of them): the
 * drive holding it, or for a slot every drive of the library whose use
 * list holds the slot. */
CV_API int lm__find_vid2(lm_session *session, const char *text, int kind, const void *ignored,
                         uu_list **drives, int *count, int *type, uint32_t *number, int *err);
/* For every drive handle of drive: LM_BORROW_SET marks it borrowed,
 * LM_BORROW_CLEAR clears the mark, LM_BORROW_VALUE gives the value of its
 * reservation. No handle is success. Errors: LM_ERR_CANNOT_BORROW,
 * LM_ERR_BAD_MODE, LM_ERR_NOT_INITIALIZED. */
CV_API int lm__borrow(const void *ignored, const uu_uuid *drive, int op, uint32_t *value, int *err);
/* Opens (op TH_PORT_OPEN, 0) or closes (TH_PORT_CLOSE, 1) the port of
 * import/export element iee, asking the changer a second time when the
 * first fails. Errors: LM_ERR_NO_LIBRARY, the changer's (TH_ERR_NOT_SUPPORTED
 * for another op). */
CV_API int lm__ctl_door(lm_session *session, int op, uint32_t iee, int *err);
/* Served only by a ZANTU library server: always LM_ERR_MALFORMED_COMMAND. */
CV_API int lm__get_cap_size(lm_session *session, int *err);
CV_API int lm__export_to_cap(lm_session *session, int *err);

/* Moves a cartridge (op 0 move, 1 load, 2 force_load, 3 unload,
 * 4 load_if_reqd, 5 clean, 6 force_clean, 7 time_clean, 8 unload_any,
 * 9 export, 10 move forgetting the source's volume id) between the
 * elements named by the reference kinds and texts (2 normal, 3 current,
 * 4 vacant, 5 unlabeled, 6 volume, 7 barcode, 9 cleaning, 11 scratch).
 * Errors: LM_ERR_UNKNOWN_PATHNAME, LM_ERR_SE_REQUIRED, LM_ERR_BAD_COMMAND,
 * LM_ERR_USE_IMPORT_EXPORT, LM_ERR_USE_LOAD_UNLOAD, LM_ERR_AMBIGUOUS_SOURCE,
 * LM_ERR_NO_VACANT_SE, LM_ERR_NO_UNLABELED, LM_ERR_CLEANING_TAPE_SOURCE,
 * LM_ERR_TAPE_IN_DRIVE, LM_ERR_TAPE_ALREADY_LOADED, LM_ERR_ELEMENT_RESERVED,
 * LM_ERR_DRIVE_NOT_ONLINE, LM_ERR_BOT_TIMEOUT, LM_ERR_NEEDS_CLEANING,
 * LM_ERR_TIME_TO_CLEAN, LM_ERR_UNLOADED_ELSEWHERE, LM_ERR_TAPE_STUCK,
 * LM_ERR_TAPE_UNSTUCK, lookup, changer and device-layer errors. */
CV_API int lm__move(lm_session *session, int op, int skind, const char *stext, int dkind,
                    const char *dtext, int *err);
/* The drive operations of a move, on device-layer handle (-1: the drive is
 * opened and closed here). lm__preload reports LM_ERR_TAPE_IN_DRIVE when a
 * tape is in the drive; lm__load waits for a moved tape (running a load
 * command when load is set) and gives its hardware-encryption kind (4
 * encryptable, 2 not, 0 unknown); lm__unload rewinds and ejects. flags:
 * 0x1 report an empty drive as LM_ERR_TAPE_OFFLINE, 0x8 wait for the drive
 * to go off line, 0x10 device-layer debug mode, 0x20 do not unload an
 * empty drive / a cleaning tape, 0x40 rewind a tape found, 0x80 do not
 * wait for the cleaning cycle. */
CV_API int lm__preload(int handle, const uu_uuid *drive, int flags, int *err);
CV_API int lm__load(int handle, const uu_uuid *drive, int flags, int *mediainfo, int load,
                    int *err);
CV_API int lm__unload(int handle, const uu_uuid *drive, int flags, int *err);
/* Cleans the session's drive with the cleaning tape in slot (0: the
 * library manager picks one: the fewest uses left, or the most when the
 * library cleans using the emptiest). flags: 1 automatic (reports are
 * mailed), 2 force (the drive's own tape is put back and loaded again
 * after), 4 started by the drive's usage. Returns 0 with
 * LM_ERR_CLEANING_USED_UP when the cleaning filled the tape (the use is
 * counted). Errors: LM_ERR_SOURCE_EMPTY, LM_ERR_NOT_CLEANING_TAPE,
 * LM_ERR_CLEANING_TAPE_USED_UP, LM_ERR_NO_CLEANING_TAPE, LM_ERR_BAD_ELEMENT,
 * those of lm__move. */
CV_API int lm__clean(lm_session *session, int flags, uint32_t slot, int *err);

/* ---- Volume selection ---- */

/* The volume requirement record: a drive's uuid and one mount volume
 * option, every u32 in network order. */
#define LM_VOLREQ_LEN 112
/* Request flags of the record. */
#define LM_VSEL_RESUME 0x1 /* go on after the element chosen last */
#define LM_VSEL_TRACE 0x100

/* What the selection draws from a requirement record. */
typedef struct lm_mreq_summary {
    int32_t vs_create_time;
    int32_t scratch_pool_id;
    int64_t size_kb; /* overwriting only */
    int32_t writing;
    int32_t overwriting;
    int32_t hw_encryption; /* a hardware-encryptable tape is wanted */
    int32_t hw_test;       /* the same, cleared by later mediainfo passes */
    int32_t no_volume_id;
} lm_mreq_summary;

/* The summary of record (LM_VOLREQ_LEN bytes). Errors:
 * LM_ERR_BAD_VOLUME_SPEC (a volume type other than 1 to 3). */
CV_API int lm_scan_mreq(const unsigned char *record, lm_mreq_summary *summary, int *err);
/* Chooses and reserves a storage element of the session drive's use list
 * whose cartridge meets record (LM_VOLREQ_LEN bytes), going on from the
 * drive's automount state and leaving in it where it stopped. The element
 * the previous selection reserved is released. Trace lines go to the
 * user-log callback. Errors: LM_ERR_BAD_VOLUME_SPEC,
 * LM_ERR_NO_AUTOMOUNT_MATCH, LM_ERR_BAD_USE_LIST, LM_ERR_NO_MEMORY, state
 * file, catalog and library errors. */
CV_API int lm__select_volume(lm_session *session, const unsigned char *record, uint32_t *se,
                             lm_element_state *state, int *err);

CV_END_DECLS

#endif
