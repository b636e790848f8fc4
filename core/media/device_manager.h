/* The device manager (qdv__): what volume a tape drive holds and whether it
 * may be read, written, overwritten or recycled. It works the tape through
 * the device layer (wst__), keeps the drive's mount database on the
 * administrative server (format: the mount database section of
 * core/media/README.md), reports what it finds to the catalog and the
 * library manager, and positions a mounted volume for writing.
 *
 * Module context 72 ("DV.qdv", "KD device mgr"); state is per thread: call
 * qdv__init first. Every operation with an err argument sets it to 0 on
 * entry and returns 1 on success, 0 on failure with the reason in *err,
 * unless its comment says otherwise. Trace lines (flag QDV_TRACE) go to
 * tio__printf at level 1. */
#ifndef KD_CORE_MEDIA_DEVICE_MANAGER_H
#define KD_CORE_MEDIA_DEVICE_MANAGER_H

#include <stdint.h>
#include <stdio.h>

#include "core/common/export.h"
#include "core/config/configuration.h"
#include "core/devices/ndmp_interface_manager.h"
#include "core/catalog/volume_label.h"
#include "core/objects/device_objects.h"
#include "core/objects/object_store.h"
#include "platform/errors/errors.h"
#include "platform/text/text.h"
#include "platform/text/uuid.h"

/* Version returned by qdv__init and qdv__io_init. */
#define QDV_VERSION 10000

/* The module's error codes (module 150, "DV.qdv"). Number 0x41 has none. */
#define QDV_ERRORS(X)                                                                              \
    X(QDV_ERR_BAD_USAGE, 0x20009601, "bad value for usage")                                        \
    X(QDV_ERR_NOT_APPLICABLE, 0x20009602, "operation doesn't apply to device")                     \
    X(QDV_ERR_NO_SUCH_DEVICE, 0x20009603, "no such device")                                        \
    X(QDV_ERR_RPC_USAGE, 0x20009604, "RPC internal usage error")                                   \
    X(QDV_ERR_NOT_MOUNTED, 0x20009605, "volume is not mounted")                                    \
    X(QDV_ERR_WRITE_PROTECTED, 0x20009606, "volume is write protected")                            \
    X(QDV_ERR_ALREADY_MOUNTED, 0x20009607, "a volume is already mounted")                          \
    X(QDV_ERR_NOT_IN_SERVICE, 0x20009608, "device is not in service")                              \
    X(QDV_ERR_FILEMARK, 0x20009609, "filemark encountered")                                        \
    X(QDV_ERR_MEDIA_LIMIT, 0x2000960a, "media limit encountered")                                  \
    X(QDV_ERR_INVALID_LABEL, 0x2000960b, "invalid backup image label")                             \
    X(QDV_ERR_BLANK, 0x2000960c, "blank medium encountered")                                       \
    X(QDV_ERR_NOT_TAR_HEADER, 0x2000960d, "not at a tar file header")                              \
    X(QDV_ERR_NO_OVERWRITE_HERE, 0x2000960e, "overwrite not permitted here")                       \
    X(QDV_ERR_EXPIRES_TOO_SOON, 0x2000960f, "volume set expires too soon")                         \
    X(QDV_ERR_FAMILY_MISMATCH, 0x20009610, "media family doesn't apply")                           \
    X(QDV_ERR_REMOUNT_NEEDED, 0x20009611, "remount required; mount data stale")                    \
    X(QDV_ERR_NEED_PREV_VOL, 0x20009612, "the previous volume of this set is needed")              \
    X(QDV_ERR_NEED_NEXT_VOL, 0x20009613, "the next volume of this set is needed")                  \
    X(QDV_ERR_SET_CLOSED, 0x20009614, "volume set is closed to further update")                    \
    X(QDV_ERR_BAD_MODE, 0x20009615, "invalid value for mount mode")                                \
    X(QDV_ERR_NO_WSTINFO, 0x20009616, "wstinfo program is missing")                                \
    X(QDV_ERR_NO_FIRST_FRAGMENT, 0x20009617, "missing first message fragment")                     \
    X(QDV_ERR_PRIVATE, 0x20009618, "device is private")                                            \
    X(QDV_ERR_NOT_FOR_SCHEDULED, 0x20009619, "device is not usable for scheduled backups")         \
    X(QDV_ERR_NO_NOREWIND_PATH, 0x2000961a, "can't build no-rewind pathname")                      \
    X(QDV_ERR_BUSY, 0x2000961b, "device is busy")                                                  \
    X(QDV_ERR_MOUNTED_READ, 0x2000961c, "volume is mounted for read-only")                         \
    X(QDV_ERR_NOT_AUTOMOUNTABLE, 0x2000961d, "volumes in this drive are not automountable")        \
    X(QDV_ERR_AUTOMOUNT_NOT_BOT, 0x2000961e, "volume can't be automounted if not at bot")          \
    X(QDV_ERR_CRITERIA, 0x2000961f, "volume doesn't meet mount criteria")                          \
    X(QDV_ERR_SET_EXPIRED, 0x20009620, "volume set is expired")                                    \
    X(QDV_ERR_NOT_EXPIRED, 0x20009621, "can't overwrite; volume set not expired")                  \
    X(QDV_ERR_DRIVE_NOT_IN_LIBRARY, 0x20009622, "drive not configured in library")                 \
    X(QDV_ERR_NO_VACANCY, 0x20009623, "no vacancy to which to unload volume")                      \
    X(QDV_ERR_NO_USABLE_VOLUME, 0x20009624, "can't find usable volume in library")                 \
    X(QDV_ERR_EOV_LABEL, 0x20009625, "can't mount at this EOV label")                              \
    X(QDV_ERR_LIBRARY_SKEWED, 0x20009626, "library database is skewed")                            \
    X(QDV_ERR_BOT_DISAGREES, 0x20009627, "BOT state from drive disagrees w/ mount data")            \
    X(QDV_ERR_BEYOND_BOT, 0x20009628, "can't mount beyond BOT in this context")                    \
    X(QDV_ERR_UNUSABLE_BLANK, 0x20009629, "volume unusable (it is blank)")                         \
    X(QDV_ERR_UNUSABLE_UNREADABLE, 0x2000962a, "volume unusable (it is unreadable)")               \
    X(QDV_ERR_UNUSABLE_FOREIGN, 0x2000962b, "volume unusable (its format is foreign)")             \
    X(QDV_ERR_UNUSABLE_INCOMPATIBLE, 0x2000962c,                                                   \
      "volume unusable (it is incompatible w/ the drive)")                                         \
    X(QDV_ERR_UNUSABLE_UNKNOWN, 0x2000962d, "volume unusable (its lformat is unknown)")            \
    X(QDV_ERR_MIXED_LABEL, 0x2000962e, "labels inconsistent - contact Tervane")                    \
    X(QDV_ERR_NO_EXPIRATION, 0x2000962f, "volume has no expiration - can't overwrite it")          \
    X(QDV_ERR_NO_BOT_IN_PVFW, 0x20009630, "expected to see BOT in pvfw but did not")               \
    X(QDV_ERR_INV_FILE_ORDER, 0x20009631, "inconsistent file ordering on volume set")              \
    X(QDV_ERR_TAPE_IN_DRIVE, 0x20009632, "tape in drive")                                          \
    X(QDV_ERR_CLEANING_TIMEOUT, 0x20009633, "timed out waiting for cleaning to finish")            \
    X(QDV_ERR_NO_BARCODE, 0x20009634,                                                              \
      "mount for write disallowed because tape has no readable barcode")                           \
    X(QDV_ERR_NOT_IMPLEMENTED, 0x20009635, "feature not implemented")                              \
    X(QDV_ERR_UNUSABLE_TAR, 0x20009636, "volume unusable (it appears to be a tar tape)")            \
    X(QDV_ERR_UNUSABLE_UNLABELED, 0x20009637, "volume unusable (it is unlabeled)")                 \
    X(QDV_ERR_BLOCK_TOO_BIG, 0x20009638, "tape block size exceeds maximum (see media policy)")     \
    X(QDV_ERR_VOLUME_FULL, 0x20009639, "volume is full; need another")                             \
    X(QDV_ERR_PROTECTED, 0x2000963a, "volume is protected for a restartable backup")               \
    X(QDV_ERR_NOT_CONTENT_MANAGED, 0x2000963b, "volume is not content managed")                    \
    X(QDV_ERR_VOLUME_IN_USE, 0x2000963c, "volume is in use")                                       \
    X(QDV_ERR_NOT_HW_ENCRYPTABLE, 0x2000963d, "tape is not hardware encryptable")                  \
    X(QDV_ERR_NEED_NEW_VOL, 0x2000963e, "a new volume is needed for this operation")               \
    X(QDV_ERR_TOO_SMALL, 0x2000963f, "volume size is less than requested size")                    \
    X(QDV_ERR_ACTIVE_PIECES, 0x20009640, "volume unusable (it has active pieces)")                 \
    X(QDV_ERR_BAD_VTYPE, 0x20009642, "unsupported vtype in mount request")                         \
    X(QDV_ERR_NO_READ_VID, 0x20009643, "no volume ID specified in mount request for read")         \
    X(QDV_ERR_OTHER_DRIVE, 0x20009644, "volume is in a different reserved drive")                  \
    X(QDV_ERR_NOT_IN_USELIST, 0x20009645, "volume is not in drive's uselist")                      \
    X(QDV_ERR_VALID_BACKUPS, 0x20009646, "volume contains valid backups")                          \
    X(QDV_ERR_NO_MEMORY, 0x20009647, "failed to allocate memory")                                  \
    X(QDV_ERR_NEEDS_CLEANING, 0x20009680, "drive needs cleaning")
enum { QDV_ERRORS(ER_CODE_CONSTANT) };

/* Mount modes (rw mode of the mount info). */
#define QDV_MODE_UNKNOWN 0 /* nothing mounted */
#define QDV_MODE_READ 1
#define QDV_MODE_WRITE 2
#define QDV_MODE_OVERWRITE 3 /* write from the beginning of the tape */
#define QDV_MODE_OVER_HERE 4 /* write from the current position */

/* Label formats: what a mount found on the tape. */
#define QDV_LFMT_DUMMY 0
#define QDV_LFMT_BLANK 1
#define QDV_LFMT_TAR 2
#define QDV_LFMT_KDTAR 3 /* a volume label of this system; the only one with label data */
#define QDV_LFMT_UNREADABLE 4
#define QDV_LFMT_INCOMPATIBLE 5
#define QDV_LFMT_FOREIGN 6
#define QDV_LFMT_UNLABELED 7
/* Room qdv__lfmt_to_text needs ("UNKNOWN(-2147483648)" and its NUL). */
#define QDV_LFMT_TEXT_MAX 21

/* Mount flags (mount_flags of the mount info). */
#define QDV_MF_BOT 0x1   /* the tape was at its beginning when mounted */
#define QDV_MF_EOD 0x2   /* the label is an end-of-data marker */
#define QDV_MF_EOV 0x4   /* an end-of-volume marker (both: 0x6) */
#define QDV_MF_BLANK 0x8 /* the tape is blank */

/* Mixed media type bits (also the catalog's media information bits). */
#define QDV_MMT_NORMAL 0x1
#define QDV_MMT_NOT_ENCRYPTABLE 0x2
#define QDV_MMT_ENCRYPTABLE 0x4

/* Bits of the caller's mount flags word. */
#define QDV_MFW_SKIP_VALID_BACKUPS 0x1 /* qdv__volume_overwritable skips its valid-backup test */

/* Flags of qdv__mount. */
#define QDV_MOUNT_REWIND 0x1          /* rewind before reading the label */
#define QDV_MOUNT_UNMOUNT_FIRST 0x4   /* unmount a recorded volume and mount again */
#define QDV_MOUNT_PREVIOUS 0x8        /* the mount info passed in is the previous mount */
#define QDV_MOUNT_NO_SCHEDULER 0x10   /* do not notify the scheduler */
#define QDV_MOUNT_NEED_BARCODE 0x20   /* require a barcode even for a read mount */
#define QDV_MOUNT_FILE_START 0x40     /* back to the start of the current tape file first */
/* Trace flag of qdv__mount, qdv__pos_vol_for_write and the label tests. */
#define QDV_TRACE 0x100

/* Flags of qdv__unmount. */
#define QDV_UNMOUNT_REWIND 0x1 /* rewind (or unload) through the drive */
#define QDV_UNMOUNT_UNLOAD 0x2 /* through the library manager for a library drive */

/* Overwrite answers of qdv__volume_overwritable. */
#define QDV_OW_UNKNOWN 0     /* cannot tell (error set) */
#define QDV_OW_NO 1          /* not overwritable (error set) */
#define QDV_OW_KDTAR 2       /* a volume of this system: expiry and catalog decide */
#define QDV_OW_YES 3
#define QDV_OW_VALID_BACKUPS 4

/* Results of qdv__check_write_possible. */
#define QDV_WRITE_APPEND 2
#define QDV_WRITE_OVERWRITE 3

/* Volume types of qdv__usable_vol. */
#define QDV_VTYPE_READ 1

/* Field kinds of qdv__update_voldb_field. */
#define QDV_VOLDB_MEDIAINFO 0

/* Stored times: within one day of the epoch means none; this or later
 * means never. */
#define QDV_TIME_NONE_LIMIT 86400
#define QDV_TIME_NEVER 2147310847

/* What a mount found in a drive; its file form is the mount database. */
typedef struct qdv_mount_info {
    int32_t rw_mode; /* QDV_MODE_*; 0: nothing mounted */
    int32_t lformat; /* QDV_LFMT_* */
    char volume_id[32];
    char adj_volume_id[32]; /* the neighbouring volume the label names */
    char volset_id[32];
    char media_family[25];
    int32_t vs_create_time;
    int32_t vs_expire_time;
    int32_t vs_close_time;
    int32_t arch_create_time; /* backup image create and expire times */
    int32_t arch_expire_time;
    int32_t file_no;
    int32_t file_section;
    int32_t volume_seq;
    uint32_t mount_flags; /* QDV_MF_* */
    int32_t vol_oid;      /* catalog oid; 0 unknown */
    int32_t family_sticky;   /* 'S' or 0 */
    int32_t content_managed; /* 'C' or 0 */
    int32_t scratch_pool_id;
    uint32_t mixed_media_type; /* QDV_MMT_* */
    uint32_t flags_word;       /* the caller's (QDV_MFW_*) */
} qdv_mount_info;

/* A tape position as the drive reported it; length 0: none known. */
typedef struct qdv_tape_pos {
    int32_t length;
    unsigned char data[10];
} qdv_tape_pos;

/* What a writer asks of a mounted volume (qdv__check_write_possible). */
typedef struct qdv_write_request {
    const char *media_family; /* empty or null for none */
    int32_t retention_count;
    int32_t retention_unit; /* CVU_UNIT_*; 0 none */
} qdv_write_request;

/* Where writing must go on, kept by the caller between calls of
 * qdv__pos_vol_for_write for one volume set. */
typedef struct qdv_pos_state {
    int32_t target_filenum;
    int32_t vs_create_time;
    char adj_volume_id[32];
    char volset_id[32];
} qdv_pos_state;

/* The first member of qdv__check_must_not_overwrite's result. */
typedef struct qdv_overwrite_check {
    int32_t must_not_overwrite;
} qdv_overwrite_check;

/* Item kinds of the automount state. */
#define QDV_AMH_ITEM_OID 0 /* a volume, by catalog oid */
#define QDV_AMH_ITEM_SE 1  /* a storage element, by number */
/* Element types of the element a library selection reserved. */
#define QDV_AMH_ELTYPE_SE 1
#define QDV_AMH_ELTYPE_NONE 4

/* One thing an automount search considered, and how often. */
typedef struct qdv_amh_item {
    int32_t kind; /* QDV_AMH_ITEM_* */
    int32_t value;
    int32_t count;
} qdv_amh_item;

/* Room for the id of the job an automount state belongs to, with its NUL. */
#define QDV_AMH_JOB_SIZE 64

/* Where a drive's automount search stands (file form: the automount state
 * section of core/media/README.md). Release with qdv__free_automh_state. */
typedef struct qdv_amh_state {
    cvcf_cached_file *file; /* the cached state file while open, or null */
    /* The job whose search made the marks; empty: not known (a search
     * outside a job, or a file written before states named their job). */
    char job[QDV_AMH_JOB_SIZE];
    int32_t pass;           /* search pass; 0: none has run */
    int32_t last_se_checked;
    int32_t mediainfo_pass;
    int32_t mediainfo_loops;
    int32_t rls_eltype; /* QDV_AMH_ELTYPE_*: the element to release */
    int32_t rls_elnum;
    int32_t item_capacity;
    int32_t item_count;
    qdv_amh_item *items; /* tag "CVqdv/mh automount state", grows by 10 */
} qdv_amh_state;

/* Volume types of a mount volume option. */
#define QDV_VT_UNKNOWN 0
#define QDV_VT_READ 1
#define QDV_VT_OVERWRITE 2
#define QDV_VT_APPEND 3
#define QDV_VT_CLEANING 4
#define QDV_VT_SCRATCH 5
/* Media attribute flag of an option: a hardware-encryptable tape is wanted. */
#define QDV_MATTR_HW_ENCRYPTABLE 0x4

/* Flags of qdv__automount_this_vol (besides QDV_TRACE). */
#define QDV_ATV_ANY_DRIVE 0x80   /* test even where the drive does not allow automount */
#define QDV_ATV_STRICT_HW 0x1000 /* a hardware-encryptable tape is strictly required */
/* Hardware test mask of qdv__volume_criteria: apply the encryption test. */
#define QDV_HW_TEST 0x1
/* Flag of qdv__volume_criteria: the library manager's form of the test, whose
 * clients read its own wording and take a volume without expiry asked for
 * overwriting as QDV_ERR_NO_EXPIRATION. */
#define QDV_CRIT_LM 0x2000

/* One volume a job can use. */
typedef struct qdv_mount_vopt {
    int32_t vtype;            /* QDV_VT_* */
    char volume_id[32];       /* empty: any */
    int32_t vs_create_time;   /* 0: any */
    char media_family[25];    /* empty: none */
    int32_t retention_count;
    int32_t retention_unit;   /* CVU_UNIT_*; CVU_UNIT_DISABLED: none */
    int64_t size_kb;          /* an overwritten volume must offer this; 0: any */
    int32_t scratch_pool_id;
    uint32_t media_attr;      /* QDV_MATTR_* */
} qdv_mount_vopt;

/* What a job asks of a volume: exactly one option is served. */
typedef struct qdv_mount_req {
    int32_t option_count;
    const qdv_mount_vopt *options;
} qdv_mount_req;

/* What the scans draw from a requirement. */
typedef struct qdv_mreq_summary {
    int32_t vs_create_time;
    int64_t size_kb;
    int32_t scratch_pool_id;
    int32_t writing;       /* vtype overwrite or append */
    int32_t overwriting;   /* vtype overwrite */
    int32_t hw_encryption; /* writing and a hardware-encryptable tape wanted */
    int32_t no_volume_id;
} qdv_mreq_summary;

/* The catalog handle of the client calls. */
typedef struct qdb_rhandle qdb_rhandle;

CV_BEGIN_DECLS

/* ---- Module ---- */

/* Counted per-thread init: the first inits the platform modules, the
 * catalog, media family, device object, object store, configuration,
 * connection, utility, service-daemon, changer and device layer modules and
 * registers QDV_ERRORS. Returns QDV_VERSION. */
CV_API int qdv__init(void);
/* Ends one qdv__init; the last ends what the first started. */
CV_API void qdv__term(void);

/* ---- Tape primitives ----
 * handle is an open device-layer handle. A device operation is repeated
 * while the device layer classes its status as retryable (unit attention,
 * media change, and after a second's sleep coming ready, cleaning
 * cartridge, immediate command in progress), at most 300 times. A failure
 * other than a normal condition (offline, busy, write protected, ...)
 * leaves the drive's hardware error record in its log. */

/* Counts one tape I/O user; the first inits the device layer. Returns
 * QDV_VERSION. */
CV_API int qdv__io_init(void);
/* Counts one user less; the last ends the device layer. */
CV_API void qdv__io_term(void);
/* The word of a label format ("dummy" ... "unlabeled", else "UNKNOWN(%d)")
 * into buf (QDV_LFMT_TEXT_MAX). Returns buf. */
CV_API char *qdv__lfmt_to_text(int lformat, char *buf);
/* The error that says why a volume of that label format cannot be used
 * (QDV_ERR_UNUSABLE_*) into *code. Returns 0. */
CV_API int qdv__set_unusable_code(int lformat, int *code);
/* Waits up to 300 seconds for the drive to be ready. Errors: device-layer
 * codes (WST_ERR_OFFLINE and WST_ERR_GOING_OFFLINE at once). */
CV_API int qdv__wait_ready(int handle, int *err);
/* 1 when an operation with these condition flags and code moved the tape. */
CV_API int qdv__moved_tape(int checks, int code);
/* Rewinds and waits up to 240 seconds for the beginning of tape. */
CV_API int qdv__rewind(int handle, int *err);
/* Reads the position (retried a second apart while it is unknown);
 * failure leaves pos->length 0. */
CV_API int qdv__read_pos(int handle, qdv_tape_pos *pos, int *err);
/* Locates to a position read with qdv__read_pos. */
CV_API int qdv__set_pos(int handle, const qdv_tape_pos *pos, int *err);
/* Runs a spacing operation (WST_OP_SR, _BSR, _SFM, _BSFM, _EOD) over count
 * units. Errors: QDV_ERR_FILEMARK, QDV_ERR_MEDIA_LIMIT, QDV_ERR_BLANK for a
 * check condition that reported one, device-layer codes. */
CV_API int qdv__space(int handle, int op, int count, int *err);
/* Reads one block into buf (length bytes): *bytes read, *block_len the
 * bytes beyond the buffer (or the real block length when no data was read)
 * and the condition flags still meaningful (WST_CHK_FILEMARK, _BLANK_TAPE,
 * _NO_DATA_READ, _OLD_BEYOND_EOT). Errors: WST_ERR_CHECK_CONDITION (the
 * flags tell why), device-layer codes. */
CV_API int qdv__read(int handle, void *buf, int length, int *bytes, int *block_len, int *checks,
                     int *err);
/* Reads the volume label at the current position and puts the tape back.
 * label receives the QVL_LABEL_SIZE bytes of the body; *valid is 1 when it
 * was read; *pos_lost 1 when the tape could not be put back; *block_size
 * is the block size found (in: a hint, 0 unknown). Errors:
 * QDV_ERR_NOT_IN_SERVICE, QDV_ERR_BLOCK_TOO_BIG, QDV_ERR_NOT_TAR_HEADER (no
 * tar header, or a block too short to hold the label), QDV_ERR_INVALID_LABEL
 * (a tar header of another name), QDV_ERR_BLANK, QDV_ERR_FILEMARK,
 * 12 (out of memory), device-layer codes. */
CV_API int qdv__read_label(int handle, void *label, int *valid, int *pos_lost, int *block_size,
                           int *err);

/* ---- Mount database ---- */

/* Reads the drive's mount info; the first read of a drive creates its
 * empty file. Errors: QDV_ERR_RPC_USAGE (the file is already cached by
 * this thread), uuid, file and connection errors. */
CV_API int qdv__read_mount_db(const uu_uuid *device, qdv_mount_info *info, int *err);
/* Parses an already cached mount database. Errors: QDV_ERR_RPC_USAGE (held
 * more than once), line-reading errors. */
CV_API int qdv__parse_mount_info(cvcf_cached_file *file, qdv_mount_info *info, int *err);
/* Records info in the drive's mount database: the device manager's lines
 * are replaced (none at all for rw mode 0), every other line kept. Errors:
 * QDV_ERR_RPC_USAGE, uuid, file, line and connection errors. */
CV_API int qdv__write_mount_db(const uu_uuid *device, const qdv_mount_info *info, int *err);
/* Sets media information bits (value QDV_MMT_ENCRYPTABLE or
 * QDV_MMT_NOT_ENCRYPTABLE) of volume oid in the catalog when it has none
 * of them; kind QDV_VOLDB_MEDIAINFO is the only kind that changes
 * anything. Errors: QDV_ERR_NOT_MOUNTED (oid 0), catalog errors. */
CV_API int qdv__update_voldb_field(int32_t oid, int kind, uint32_t value, int *err);

/* ---- Mount and unmount ---- */

/* Inspects the tape in the drive, reports it to the catalog and the
 * library manager and records it in the mount database.
 *   ref        the drive: its device object, and the host object and
 *              attachment (each null: qnp__open chooses them, and the call
 *              releases what it fetched)
 *   mode       QDV_MODE_READ to QDV_MODE_OVER_HERE
 *   flags      QDV_MOUNT_*, QDV_TRACE
 *   handle     an open handle, or -1: the call opens and closes the drive
 *   info       in: the caller's flags word (and the previous mount with
 *              QDV_MOUNT_PREVIOUS); out: the new mount info
 *   unmounted  out: 1 when QDV_MOUNT_UNMOUNT_FIRST unmounted a volume
 *   db_written out: 1 when the mount database was written
 * Errors: QDV_ERR_BAD_MODE, QDV_ERR_NO_BARCODE, QDV_ERR_ALREADY_MOUNTED,
 * QDV_ERR_NOT_IN_SERVICE, QDV_ERR_WRITE_PROTECTED (unless CVNOWPCHECK is
 * set), QDV_ERR_NO_OVERWRITE_HERE, QDV_ERR_EOV_LABEL, QDV_ERR_BLANK (away
 * from BOT), label, catalog, mount database and device-layer errors. */
CV_API int qdv__mount(qnp_device_ref *ref, int mode, int flags, int *handle,
                      qdv_mount_info *info, int *unmounted, int *db_written, int *err);
/* Forgets the drive's volume (rw mode 0 in the mount database) and, with
 * QDV_UNMOUNT_REWIND, rewinds it; with QDV_UNMOUNT_UNLOAD unloads it
 * through the library manager (library drives) or the drive. lm_arg goes
 * to the library client's open. Errors: QDV_ERR_NOT_MOUNTED, mount
 * database, library and device-layer errors. */
CV_API int qdv__unmount(qnp_device_ref *ref, int flags, int *handle, const void *lm_arg,
                        int *db_written, int *err);
/* Builds a mount info from a QVL_LABEL_SIZE-byte label image (only format
 * QDV_LFMT_KDTAR reads the label). Returns 1. */
CV_API int qdv__build_mount_info(const void *label, int mode, int lformat, uint32_t mount_flags,
                                 uint32_t mixed_media_type, qdv_mount_info *info);
/* path without a leading "host:" of exactly this (non-empty) host name;
 * otherwise path itself. */
CV_API const char *qdv__canon_devpath(const char *host, const char *path);
/* 1 when CVNOWPCHECK is defined in the environment. */
CV_API int qdv__suppress_wp_check(void);

/* ---- Volume usability rules ---- */

/* Whether the mounted tape may be overwritten (QDV_OW_*); trace, when
 * given, receives the "(vow) " lines. Errors: QDV_ERR_VALID_BACKUPS,
 * QDV_ERR_NO_OVERWRITE_HERE (not at BOT), QDV_ERR_NOT_MOUNTED, the
 * QDV_ERR_UNUSABLE_* code of a format the media policy protects, policy
 * and catalog errors. */
CV_API int qdv__volume_overwritable(const qdv_mount_info *info, FILE *trace, int *err);
/* result->must_not_overwrite 1 when the volume holds backups that must be
 * kept. Returns 1 when the test could be made. Errors: catalog errors
 * (object not found is none). */
CV_API int qdv__check_must_not_overwrite(const qdv_mount_info *info, qdv_overwrite_check *result,
                                         int *err);
/* Whether the catalog's volume oid is recyclable. Errors:
 * QDV_ERR_NOT_CONTENT_MANAGED, catalog errors. */
CV_API int qdv__volume_recyclable(int32_t oid, int *recyclable, int *err);
/* The same for a volume record (QDB_VOLUME_LEN bytes, host order). */
CV_API int qdv__volume_recyclable_int(const void *volume, int *recyclable, int *err);
/* Whether the request may write to the mounted volume: *result
 * QDV_WRITE_APPEND or QDV_WRITE_OVERWRITE. Errors: QDV_ERR_NOT_MOUNTED,
 * QDV_ERR_MOUNTED_READ, QDV_ERR_INVALID_LABEL, QDV_ERR_SET_CLOSED,
 * QDV_ERR_FAMILY_MISMATCH, QDV_ERR_CRITERIA, QDV_ERR_EXPIRES_TOO_SOON,
 * those of the overwrite and recycle tests, object store errors. */
CV_API int qdv__check_write_possible(const qdv_mount_info *info, const qdv_write_request *request,
                                     int *result, int *err);
/* Whether the mounted volume may be used for reading (vtype
 * QDV_VTYPE_READ) or writing, with an optional wanted volume id, media
 * family and protected list; *overwrite 1 when writing must start at BOT.
 * Errors: QDV_ERR_NOT_MOUNTED, QDV_ERR_UNUSABLE_*, QDV_ERR_CRITERIA,
 * QDV_ERR_PROTECTED, those of qdv__check_write_possible. */
CV_API int qdv__usable_vol(const qdv_mount_info *info, int vtype, const char *wanted_id,
                           const char *media_family, const tx_text_list *protected_ids,
                           int *overwrite, int *err);

/* ---- Positioning for writing ---- */

/* Puts the drive where the next backup image may be written and remounts
 * in mode QDV_MODE_OVERWRITE or QDV_MODE_OVER_HERE (unchanged at an
 * end-of-data label). state: in the caller's state, out the new state, all
 * zero unless a volume change is asked for. Errors: QDV_ERR_NEED_PREV_VOL,
 * QDV_ERR_NEED_NEXT_VOL and QDV_ERR_NEED_NEW_VOL (mount the volume the
 * state names, or a new one), QDV_ERR_NOT_IN_SERVICE, QDV_ERR_NOT_MOUNTED,
 * QDV_ERR_MOUNTED_READ, QDV_ERR_REMOUNT_NEEDED, QDV_ERR_WRITE_PROTECTED,
 * QDV_ERR_NO_BOT_IN_PVFW, QDV_ERR_INV_FILE_ORDER, QDV_ERR_MIXED_LABEL,
 * mount, catalog and device-layer errors. */
CV_API int qdv__pos_vol_for_write(int flags, qnp_device_ref *ref, qdv_mount_info *info,
                                  int requested_mode, qdv_pos_state *state, int *err);
/* 1 when info is given and its file number and section are both set. */
CV_API int qdv__arch_label_valid(int flags, const qdv_mount_info *info);
/* Clears the backup image part of info (file, section, image times, mount
 * flags). Returns 1. */
CV_API int qdv__inv_arch_label(int flags, qdv_mount_info *info);

/* ---- Automount state ---- */

/* Clears *state (all zero, rls_eltype QDV_AMH_ELTYPE_NONE). With keep 0
 * deletes the drive's state file (a missing one is no error) and returns
 * the empty state; with keep 1 reads the file, keeping it cached in the
 * state (a missing file reads as the empty state). Lines that do not read
 * are ignored; repeated items add up their counts. QDV_TRACE writes the
 * "(amh)" lines of the values read. Errors: QDV_ERR_NO_MEMORY, file,
 * line-reading and connection errors (the state then freed). */
CV_API int qdv__read_automh_state(int flags, int keep, const uu_uuid *device,
                                  qdv_amh_state *state, int *err);
/* Replaces the drive's state file by the lines of state (creating it when
 * missing) and frees the state in every case. A line that cannot be
 * inserted stops the insertion; what was inserted is still written back,
 * and the call returns 0 with that error. Errors: file, line and
 * connection errors. */
CV_API int qdv__write_automh_state(const uu_uuid *device, qdv_amh_state *state, int *err);
/* Adds count to the item (kind, value), appending it when new. Errors:
 * QDV_ERR_NO_MEMORY (the state unchanged). */
CV_API int qdv__add_item_to_state(qdv_amh_state *state, int kind, int32_t value, int32_t count,
                                  int *err);
/* The first item (kind, value), or null. */
CV_API qdv_amh_item *qdv__find_item_in_state(qdv_amh_state *state, int kind, int32_t value);
/* Releases the cached file and the items; safe to call twice. */
CV_API void qdv__free_automh_state(qdv_amh_state *state);
/* Names the job on whose behalf this thread's automount searches run (null
 * or empty: none). A search of a named job takes no marks of another named
 * job from the drive's state: that job has ended or never shared the drive,
 * and what its search looked at says nothing of this one's. The states this
 * thread writes carry the name. Errors: QDV_ERR_BAD_USAGE (a name of
 * QDV_AMH_JOB_SIZE characters or more or holding a blank, or no qdv__init
 * on this thread; the job unchanged). */
CV_API int qdv__set_automount_job(const char *job, int *err);
/* Starts the drive's automount search afresh: deletes its state file (a
 * failure ignored) and, when the drive's mount database names a volume
 * oid, writes pass 1 and that volume counted once, so that the search does
 * not consider the mounted volume again. Errors: those of the writer. */
CV_API int qdv__reset_mh_state(const uu_uuid *device, int *err);

/* ---- Mount requirements ---- */

/* The summary of req. Errors: QDV_ERR_BAD_USAGE (not exactly one option),
 * QDV_ERR_BAD_VTYPE (a vtype other than read, overwrite or append). */
CV_API int qdv__scan_mreq(const qdv_mount_req *req, qdv_mreq_summary *summary, int *err);
/* Whether the candidate volume (its catalog record, QDB_VOLUME_LEN bytes,
 * host order) may be loaded for req; db is the catalog connection. With
 * QDV_TRACE the reasons are traced as "(mmr)" lines. Errors: those of
 * qdv__scan_mreq, QDV_ERR_VOLUME_IN_USE (reserved for writing),
 * QDV_ERR_CRITERIA, QDV_ERR_FAMILY_MISMATCH (a sticky family),
 * QDV_ERR_ACTIVE_PIECES, QDV_ERR_NOT_EXPIRED, QDV_ERR_SET_CLOSED (within
 * 600 seconds of its close time), QDV_ERR_NEED_NEXT_VOL,
 * QDV_ERR_VOLUME_FULL, QDV_ERR_NOT_HW_ENCRYPTABLE (hw_mask QDV_HW_TEST),
 * catalog errors. */
CV_API int qdv__volume_criteria(int flags, int hw_mask, qdb_rhandle *db, const qdv_mount_req *req,
                                const void *volume, int *err);
/* Mounts the tape loaded in device (handle -1: opened and closed here),
 * decides whether req may use it and records the mode (QDV_MODE_READ,
 * _WRITE for appending, _OVERWRITE) in the mount database. A volume this
 * call mounted and then refused is unmounted; an already mounted volume
 * whose drive state disagrees is unmounted too. Flags: QDV_ATV_*,
 * QDV_TRACE ("(atv)" lines). Errors: those of qdv__scan_mreq,
 * QDV_ERR_NOT_AUTOMOUNTABLE, QDV_ERR_MOUNTED_READ, QDV_ERR_NOT_IN_SERVICE,
 * QDV_ERR_WRITE_PROTECTED, QDV_ERR_BOT_DISAGREES,
 * QDV_ERR_NOT_HW_ENCRYPTABLE, QDV_ERR_TOO_SMALL, QDV_ERR_BEYOND_BOT,
 * QDV_ERR_INVALID_LABEL, QDV_ERR_PROTECTED, QDV_ERR_CRITERIA,
 * QDV_ERR_VOLUME_IN_USE, QDV_ERR_ACTIVE_PIECES, QDV_ERR_NOT_EXPIRED,
 * QDV_ERR_NO_EXPIRATION, QDV_ERR_FAMILY_MISMATCH, QDV_ERR_SET_CLOSED,
 * mount, catalog and device-layer errors. */
CV_API int qdv__automount_this_vol(int flags, qde_device *device, const qdv_mount_req *req,
                                   int handle, const tx_text_list *protected_ids, int *err);
/* Flags of qdv__automount_in_mh (besides QDV_TRACE). */
#define QDV_AMH_ANY_DRIVE 0x80   /* automount where the drive does not allow it */
#define QDV_AMH_KEEP_STATE 0x200 /* resume the previous search (no volume id asked) */
#define QDV_AMH_NOT_LOADED 0x800 /* do not try the volume already loaded */
#define QDV_AMH_STRICT_HW 0x1000 /* a hardware-encryptable volume is strictly required */
#define QDV_AMH_TIMING 0x2000    /* trace how long each library call took */
/* Bits of the testing policy's "mount flags" that the automount reads. */
#define QDV_MNT_RESERVE 0x1     /* hold the library's automount reservation */
#define QDV_MNT_RSV_TIMEOUT 0x4 /* give up on a reserved element after a time too */
#define QDV_MNT_TIMING 0x8      /* QDV_AMH_TIMING */
#define QDV_MNT_LM_CHOICE 0x20  /* the library manager chooses the volume */
#define QDV_MNT_FALLBACK 0x40   /* ... and the element scan runs when it fails */

/* Finds a volume for req in device, a library drive: the volume already
 * loaded, else for reading the one volume req names (unloaded first from
 * another drive), for writing the first cartridge of the drive's use list
 * that passes the volume tests (qdv__automount_this_vol), pass after
 * pass, resuming where the drive's automount state says. lm_arg goes to
 * qlm__open_int as the drive cookie; protected_ids (or null) are volume
 * ids never chosen. Library calls are retried while the library is busy
 * or the element reserved; a cartridge the drive cannot use is dropped
 * from the use list and the operator mailed. On success the drive holds
 * the volume, mounted with its mode in the mount database. Errors:
 * QDV_ERR_NOT_AUTOMOUNTABLE, QDV_ERR_BAD_USAGE (no requirement, or not
 * exactly one option), QDV_ERR_BAD_VTYPE, QDV_ERR_NO_READ_VID,
 * LM_ERR_TAPE_IN_DRIVE (the volume to read is in this drive),
 * QDV_ERR_OTHER_DRIVE, QDV_ERR_NOT_IN_USELIST, QDV_ERR_NO_USABLE_VOLUME,
 * QDV_ERR_NOT_IN_SERVICE, LM_ERR_TAPE_STUCK, the library's hardware
 * errors (the seventh of a call), those of the library client, the
 * catalog, the reservations, the automount state and the volume tests. */
CV_API int qdv__automount_in_mh(int flags, qde_device *device, const void *lm_arg,
                                const qdv_mount_req *req, const tx_text_list *protected_ids,
                                int *err);

/* Sets info's rw mode and, when it changed, writes the drive's mount
 * database. Errors: those of qdv__write_mount_db. */
CV_API int qdv__update_mount_mode(const uu_uuid *device, qdv_mount_info *info, int mode,
                                  int *err);

/* ---- Volume lookup in a library's databases ---- */

/* Which element of library holds the volume id (kind QLM_REF_VOLUME) or
 * barcode (QLM_REF_BARCODE) text, read from the library's geometry and
 * handler databases at the administrative server without its robot
 * daemon. *type and *number name the element. For a slot, the drives of
 * the library whose use lists hold it are added to *drives (none
 * qualifying is success); for a drive, that drive, and *in_drive is set.
 * ignored is not used.
 * Errors: TH_ERR_ZANTU_VERSION (a ZANTU library), QDV_ERR_NOT_APPLICABLE
 * (no geometry db, or one counting more than 65535 elements of a type),
 * QLM_ERR_NO_INVENTORY_MEMORY, LM_ERR_HANDLER_DB_CORRUPT (a line of an
 * unknown or misplaced key), LM_ERR_VOLUME_NOT_FOUND (nowhere, or in a port
 * or transport: the element is still named), LM_ERR_DRIVE_NOT_IN_HANDLER
 * (no drive configured in the library, or at that drive element),
 * LM_ERR_CONFLICTING_DTE (more than one there), LM_ERR_BAD_USE_LIST (the
 * use list of the last drive listed does not read; a drive db without a
 * use list, or none yet, reads as "all"), those of the handler db's fetch
 * and the listing. */
CV_API int qdv__find_vid2(const qde_device *library, const char *text, int kind,
                          const void *ignored, unsigned char *in_drive, uu_list **drives, int *type,
                          uint32_t *number, int *err);

CV_END_DECLS

#endif
