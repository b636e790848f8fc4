/* Device objects (qde__, object type 8): one object per tape drive, tape
 * library (media changer) or cartridge access port of the domain. A device
 * holds its kind and flags, its place in a library, identity texts, the
 * settings of the drive or library, the parameters of a library served by a
 * ZANTU library server, and its attachments: which media server hosts reach
 * it, through which raw device path and SCSI address.
 *
 * Besides the type callbacks the module gives the attachment operations,
 * the "$WWN" substitution in raw device paths, the drives of a library and
 * the device names made from a host name and a raw device path. State is
 * per thread. */
#ifndef KD_CORE_DEVICE_OBJECTS_H
#define KD_CORE_DEVICE_OBJECTS_H

#include <stdint.h>

#include "core/common/export.h"
#include "core/objects/object_store.h"
#include "platform/errors/errors.h"
#include "platform/text/uuid.h"

/* Version returned by qde__init. */
#define QDE_VERSION 10000

/* The module's error codes (module 180, "qde"). QDE_ERR_BAD_FLAG and
 * QDE_ERR_MULTIPLE_DEVICES are registered for their texts;
 * QDE_ERR_NOT_A_LIBRARY and QDE_ERR_NO_DRIVE are raised by the
 * administration tool's device commands. */
#define QDE_ERRORS(X)                                                                              \
    X(QDE_ERR_INVALID_NAME, 0x2000b401, "invalid name")                                            \
    X(QDE_ERR_BAD_FLAG, 0x2000b402, "invalid flag token")                                          \
    X(QDE_ERR_NO_MEMORY, 0x2000b403, "out of memory")                                              \
    X(QDE_ERR_NOT_FOUND, 0x2000b404, "device or attachment not found")                             \
    X(QDE_ERR_BAD_SELECTION, 0x2000b405, "bad selection expression")                               \
    X(QDE_ERR_MULTIPLE_DEVICES, 0x2000b406, "multiple devices found (config error)")               \
    X(QDE_ERR_DUPLICATE_ATTACHMENT, 0x2000b407, "duplicate attachment")                            \
    X(QDE_ERR_NOT_A_LIBRARY, 0x2000b408, "not a library")                                          \
    X(QDE_ERR_NO_DRIVE, 0x2000b409, "no drive is available")                                       \
    X(QDE_ERR_NO_WWN, 0x2000b40a, "no WWN resolution for $WWN reference in raw device name")
enum { QDE_ERRORS(ER_CODE_CONSTANT) };

/* Device flag bits. The kind nibble (QDE_KIND_MASK) holds one kind. Other
 * bits belong to the device layer and the administration tool. */
#define QDE_KIND_MASK 0xF000
#define QDE_KIND_TAPE 0x1000      /* tape drive */
#define QDE_KIND_LIBRARY 0x2000   /* tape library (media changer) */
#define QDE_KIND_CAP 0x4000       /* cartridge access port */
#define QDE_FLAG_QUERY_FREQ 0x800 /* query_freq is set */
#define QDE_FLAG_ZAN 0x1000000    /* served by a ZANTU library server */

/* Barcode reader settings. */
#define QDE_BARCODES_UNSET 0
#define QDE_BARCODES_DISABLED 1
#define QDE_BARCODES_ENABLED 2

/* Ejection type bits. */
#define QDE_EJECT_AUTO 0x1
#define QDE_EJECT_ONDEMAND 0x2
#define QDE_EJECT_MANUAL 0x4

/* Capacities of the text fields, in characters. */
#define QDE_WWN_MAX 31
#define QDE_MODEL_MAX 25
#define QDE_SERIAL_MAX 31
#define QDE_VSN_MAX 31
#define QDE_ZANTU_HOST_MAX 127
#define QDE_ZANTU_USERID_MAX 64
/* Longest raw device name, bus name and device name. */
#define QDE_RAW_NAME_MAX 127

/* The version of the packed device fields, their fixed part, and what an
 * attachment adds to it besides its name. */
#define QDE_FORMAT_VERSION 7
#define QDE_PACKED_FIXED 472
#define QDE_PACKED_ATTACHMENT 18
#define QDE_PACKED_HARDWARE 268

/* Size of the buffer qde__resolve_wwn builds in, and of a name made by
 * qde__gen_dev_name past its host name. */
#define QDE_RESOLVED_NAME_SIZE 1024

/* Reservation holders that "attr unres-x-kdtool-kdproxyd" passes over. */
#define QDE_COMPONENT_ADMIN_TOOL 51
#define QDE_COMPONENT_DB_PROXY 83

/* The hardware address of an attachment (268 bytes); a negative number is
 * not set. */
typedef struct qde_hardware {
    char bus_name[128];
    char device_name[128];
    int32_t bus_number;
    int32_t scsi_target;
    int32_t scsi_lun;
} qde_hardware;

struct qde_device;

/* One media server's path to a device (tag "CVqde/attachment"). */
typedef struct qde_attachment {
    struct qde_attachment *next;
    struct qde_device *device; /* the device it belongs to */
    uu_uuid host;              /* the media server's host object */
    qde_hardware *hardware;    /* or null */
    uint32_t flags;            /* 0 when made; device discovery's marks, never stored */
    char raw_name[];           /* in the same block */
} qde_attachment;

/* A device object. */
typedef struct qde_device {
    qob_object header;
    uint32_t flags; /* QDE_KIND_* | QDE_FLAG_* | others */
    uint32_t erate;
    uint32_t dte;    /* data transfer element number; 0 not set */
    uu_uuid library; /* nil when none */
    qde_attachment *attachments;
    uint8_t in_service;
    uint8_t barcodes; /* QDE_BARCODES_* */
    uint8_t ejection; /* QDE_EJECT_* */
    uint32_t clean_count;
    uint32_t clean_unit; /* duration unit of cvu__timeunits_to_text; 0 none */
    uint32_t blocking;
    uint32_t max_blocking;
    char wwn[QDE_WWN_MAX + 1];
    char model[QDE_MODEL_MAX + 1];
    char serial[QDE_SERIAL_MAX + 1];
    uint32_t rts_time;
    uint32_t rts_interval;
    uint32_t query_freq; /* meaningful with QDE_FLAG_QUERY_FREQ */
    uint32_t n_ses;      /* storage elements */
    uint32_t n_iees;     /* import/export elements */
    char vsn[QDE_VSN_MAX + 1];
    char zantu_host[QDE_ZANTU_HOST_MAX + 1];
    int32_t zantu_port; /* negative: not set */
    int32_t zan_id;     /* negative: not set */
    char zantu_userid[QDE_ZANTU_USERID_MAX + 1];
    uu_uuid location; /* nil when none */
    uint32_t min_writable;
} qde_device;

CV_BEGIN_DECLS

/* Counted per-thread init: the first inits the object store, repository
 * and service-daemon request modules (and through them memory, errors,
 * files, text, uuids, configuration and utilities) and registers QDE_ERRORS
 * ("qde", "KD devices manager"). Returns QDE_VERSION. */
CV_API int qde__init(void);
/* Ends one qde__init; the last tears down a setup still in force. */
CV_API void qde__term(void);

/* Registers the device type with its cache and every callback (counted).
 * Errors: QOB_ERR_ALREADY_REGISTERED, QOB_ERR_NO_MEMORY. */
CV_API int qde__local_setup(int *err);
/* Ends one local setup; the last flushes the cache and unregisters the
 * type. Returns 1. */
CV_API int qde__local_teardown(int *err);
/* Registers the device type with the pack, unpack, free and packed-size
 * callbacks only (counted). */
CV_API int qde__rpc_setup(int *err);
/* Ends one remote setup; the last unregisters the type. Returns 1. */
CV_API int qde__rpc_teardown(int *err);

/* Appends an attachment of host to device with raw_name (null: an empty
 * name with room for QDE_RAW_NAME_MAX characters to fill in later) and a
 * copy of hardware (or none). Returns the attachment, or null with
 * QDE_ERR_DUPLICATE_ATTACHMENT (same host and raw name as one the device
 * has) or QDE_ERR_NO_MEMORY. */
CV_API qde_attachment *qde__add_attachment(qde_device *device, const uu_uuid *host,
                                           const char *raw_name, const qde_hardware *hardware,
                                           int *err);
/* Unlinks attachment from device and frees it. Error: QDE_ERR_NOT_FOUND (not
 * in the device's chain). */
CV_API int qde__free_attachment(qde_device *device, qde_attachment *attachment, int *err);
/* Frees every attachment of device. Returns 1. */
CV_API int qde__free_all_attachments(qde_device *device, int *err);
/* The first attachment with exactly raw_name and host into *attachment;
 * returns 1 when found, else 0 with *attachment null and *err 0. */
CV_API int qde__find_attachment(const qde_device *device, qde_attachment **attachment,
                                const char *raw_name, const uu_uuid *host, int *err);
/* raw_name with its first "$WWN" replaced by device's wwn, built in buf
 * (size bytes) and pointed to by *resolved; a name without "$WWN" is
 * *resolved itself. Errors: QDE_ERR_NO_WWN (empty wwn),
 * QOB_ERR_BUFFER_TOO_SMALL. */
CV_API int qde__resolve_wwn(const qde_device *device, const char *raw_name, const char **resolved,
                            char *buf, int size, int *err);
/* The tape drives of library (only those at dte when it is not 0), fetched
 * and chained through header.next in ascending dte order (equal dte in
 * enumeration order) into *chain (free with qob__free_list), their number
 * into *count. Errors: those of qob__enum and qob__fetch_by_uuid (the chain
 * is then freed). */
CV_API int qde__find_drive_by_dte(const uu_uuid *library, int dte, qob_object **chain, int *count,
                                  int *err);
/* A device name from host_name (or null) and raw_path into name (strlen of
 * host_name + 1 + QDE_RESOLVED_NAME_SIZE bytes): "<host>_<leaf>" with every
 * character of the path's leaf but letters and digits made '_', or the
 * changed leaf alone when it held ':'. Returns 0 when no name can be made
 * (no host name and no ':', a leaf that does not fit). */
CV_API int qde__gen_dev_name(const char *host_name, const char *raw_path, char *name);

CV_END_DECLS

#endif
