/* The device layer (wst__): every program drives a tape drive or a media
 * changer through a small per-thread handle and the abstract device
 * operations below. A handle reaches its device by one of four command
 * paths chosen at open: SCSI pass-through over the sg driver (type 8),
 * plain file I/O (9), a device behind an NDMP server (phantom, 10) and the
 * virtual device provider (11). Later paths plug in through the provider
 * tables; nothing else of the layer changes for them.
 *
 * Every operation that takes err sets it to 0 on entry. Handles belong to
 * the thread that opened them. Formats of the description tables and the
 * hardware error log: core/devices/README.md. */
#ifndef KD_CORE_DEVICES_H
#define KD_CORE_DEVICES_H

#include <stddef.h>
#include <stdint.h>

#include "core/common/export.h"
#include "platform/errors/errors.h"
#include "platform/text/uuid.h"

/* Version returned by wst__init. */
#define WST_VERSION 100

/* Facility "dv" (title "KD device driver"): the device layer's codes. */
#define WST_ERRORS(X) \
    X(WST_ERR_NOT_OPEN, 0x20008101, "device not open") \
    X(WST_ERR_UNSUPPORTED_DEVICE, 0x20008102, "unsupported device") \
    X(WST_ERR_IO, 0x20008103, "i/o error") \
    X(WST_ERR_NOT_PRESENT, 0x20008104, "device not present") \
    X(WST_ERR_SELECT_FAILED, 0x20008105, "device select failed") \
    X(WST_ERR_SELECT_TIMEOUT, 0x20008106, "device select timeout") \
    X(WST_ERR_PHASE_WRONG, 0x20008107, "scsi phase wrong") \
    X(WST_ERR_TIMED_OUT, 0x20008108, "operation timed out") \
    X(WST_ERR_PARITY, 0x20008109, "scsi parity error") \
    X(WST_ERR_UNKNOWN_SCSI, 0x2000810a, "unknown scsi error") \
    X(WST_ERR_CHECK_CONDITION, 0x2000810b, "device reported check condition(s)") \
    X(WST_ERR_BUSY, 0x2000810c, "device is busy") \
    X(WST_ERR_UNKNOWN_CHECK, 0x2000810d, "unknown check condition") \
    X(WST_ERR_NOT_BLOCK_MULTIPLE, 0x2000810e, "length not multiple of block size") \
    X(WST_ERR_NOT_READY, 0x2000810f, "device not ready") \
    X(WST_ERR_HARDWARE, 0x20008110, "hardware error") \
    X(WST_ERR_UNRECOVERABLE, 0x20008111, "unrecoverable error") \
    X(WST_ERR_END_OF_MEDIA, 0x20008112, "physical end of media encountered") \
    X(WST_ERR_ILLEGAL_REQUEST, 0x20008113, "illegal request") \
    X(WST_ERR_WRITE_PROTECTED, 0x20008114, "medium is write protected") \
    X(WST_ERR_NO_RESOURCES, 0x20008115, "no resources for request") \
    X(WST_ERR_OFFLINE, 0x20008116, "device offline") \
    X(WST_ERR_INTERNAL, 0x20008117, "internal kd error") \
    X(WST_ERR_INTERRUPTED, 0x20008118, "interrupt out of wait") \
    X(WST_ERR_ABORTED, 0x20008119, "command aborted") \
    X(WST_ERR_PROTOCOL, 0x2000811a, "scsi protocol error") \
    X(WST_ERR_NEEDS_DRIVER, 0x2000811b, "operation requires kd driver") \
    X(WST_ERR_MEMORY_FAULT, 0x2000811c, "memory fault") \
    X(WST_ERR_COMING_READY, 0x2000811d, "device is coming ready") \
    X(WST_ERR_ILLEGAL_OPERATION, 0x2000811e, "illegal operation") \
    X(WST_ERR_BAD_PARAM, 0x2000811f, "bad parameter") \
    X(WST_ERR_DMA_OVERRUN, 0x20008127, "dma overrun") \
    X(WST_ERR_DEVICE_RESET, 0x20008128, "device reset") \
    X(WST_ERR_READ_ONLY, 0x20008129, "device is opened read-only") \
    X(WST_ERR_LOG_BUFFER_SMALL, 0x2000812a, "log buffer is too small") \
    X(WST_ERR_BUS_BUSY, 0x2000812b, "scsi bus busy") \
    X(WST_ERR_BUS_FREE, 0x2000812c, "unexpected bus free") \
    X(WST_ERR_PHASE_SEQUENCE, 0x2000812d, "scsi phase sequence error") \
    X(WST_ERR_MESSAGE_REJECTED, 0x2000812e, "scsi message rejected") \
    X(WST_ERR_HOST_ABORT, 0x2000812f, "operation aborted by host") \
    X(WST_ERR_SENSE_FAILED, 0x20008130, "sense operation failed") \
    X(WST_ERR_CANNOT_ABORT, 0x20008131, "cannot abort operation") \
    X(WST_ERR_INVALID_REQUEST, 0x20008132, "invalid request") \
    X(WST_ERR_NOT_SUPPORTED, 0x20008133, "function not supported by this device") \
    X(WST_ERR_BAD_POSITION, 0x20008134, "invalid position string") \
    X(WST_ERR_CLEANING_EXPIRED, 0x20008135, "cleaning tape has expired") \
    X(WST_ERR_RESERVATION_CONFLICT, 0x20008136, "reservation conflict") \
    X(WST_ERR_POSITION_UNKNOWN, 0x20008137, "block position unknown") \
    X(WST_ERR_DECOMPRESSION_OFF, 0x20008138, "tape is compressed, but decompression is off") \
    X(WST_ERR_GOING_OFFLINE, 0x20008139, "device going offline") \
    X(WST_ERR_INVALID_CLEANING_TAPE, 0x2000813a, "invalid cleaning tape") \
    X(WST_ERR_CLEANING_FAILED, 0x2000813b, "cleaning failed") \
    X(WST_ERR_WAIT_READY, 0x2000813c, "timed out waiting for ready") \
    X(WST_ERR_WAIT_BOT, 0x2000813d, "timed out waiting for bot") \
    X(WST_ERR_WAIT_OFFLINE, 0x2000813e, "timed out waiting for offline") \
    X(WST_ERR_INVALID_HANDLE, 0x2000813f, "invalid handle") \
    X(WST_ERR_COUNT_TOO_LARGE, 0x20008140, "count too large") \
    X(WST_ERR_UNRECOGNIZED_OP, 0x20008141, "unrecognized op to dv__exec") \
    X(WST_ERR_INCORRECT_LENGTH, 0x20008142, "incorrect length") \
    X(WST_ERR_UNRECOGNIZED_PATH, 0x20008143, "unrecognized pathname for kd device") \
    X(WST_ERR_UNSUPPORTED_TYPE, 0x20008144, "unsupported device type (not tape or library)") \
    X(WST_ERR_COMPRESSED_UNREADABLE, 0x20008145, "compressed tape not readable on this drive") \
    X(WST_ERR_PROTOCOL_INTERFERENCE, 0x20008146, "protocol error (interference by mediad?)") \
    X(WST_ERR_NO_SWITCH, 0x20008147, "doswitch or switch.sh not found or failed to execute") \
    X(WST_ERR_INCOMPATIBLE_MEDIA, 0x20008148, "media is incompatible with this drive") \
    X(WST_ERR_NEEDS_CLEANING, 0x20008149, "drive needs cleaning or dirty media") \
    X(WST_ERR_NOT_SCSI2, 0x2000814a, "device must be in SCSI-2 mode") \
    X(WST_ERR_MODE_CHANGED, 0x2000814b, "mode parameters changed") \
    X(WST_ERR_LOG_CHANGED, 0x2000814c, "log parameters changed") \
    X(WST_ERR_CLEARED_BY_OTHER, 0x2000814d, "command cleared by another initiator") \
    X(WST_ERR_NEW_FIRMWARE, 0x2000814e, "new firmware loaded") \
    X(WST_ERR_REMOVAL_REQUESTED, 0x2000814f, "operator requested media removal") \
    X(WST_ERR_UNKNOWN_ATTENTION, 0x20008150, "unknown attention condition") \
    X(WST_ERR_PARAMETERS_CHANGED, 0x20008151, "operating parameter(s) changed") \
    X(WST_ERR_STOP_PRESSED, 0x20008152, "control panel stop button pressed") \
    X(WST_ERR_MEDIA_CHANGE, 0x20008153, "unexpected media change") \
    X(WST_ERR_POWERFAIL, 0x20008154, "powerfail status reported by spt driver") \
    X(WST_ERR_INIT_REQUIRED, 0x20008155, "initializing command required") \
    X(WST_ERR_PANEL_NOT_READY, 0x20008156, "control panel not ready") \
    X(WST_ERR_INVALID_LUN, 0x20008157, "invalid logical lunit") \
    X(WST_ERR_CLEANING_CARTRIDGE, 0x20008158, "tape is cleaning cartridge") \
    X(WST_ERR_FORMAT_CORRUPTED, 0x20008159, "media format corrupted") \
    X(WST_ERR_UNEXPECTED_BOT, 0x2000815a, "unexpected beginning of tape") \
    X(WST_ERR_REPOSITION, 0x2000815b, "tape reposition error") \
    X(WST_ERR_ENVIRONMENT, 0x2000815c, "environmental fault") \
    X(WST_ERR_NOT_FORMATTED, 0x2000815d, "tape is not formatted") \
    X(WST_ERR_ALREADY_FORMATTED, 0x2000815e, "tape is already formatted") \
    X(WST_ERR_NOT_IN_TABLE, 0x2000815f, "device not found in external table") \
    X(WST_ERR_BAD_TABLE_LINE, 0x20008160, "bad line format in external table") \
    X(WST_ERR_BAD_TABLE_NUMBER, 0x20008161, "bad number format in external table") \
    X(WST_ERR_TABLE_LINE_TOO_LONG, 0x20008162, "external device table line too long") \
    X(WST_ERR_UNKNOWN_TABLE_KIND, 0x20008163, "unknown device type in dv__find") \
    X(WST_ERR_BAD_VALIDATION_KEY, 0x20008164, "invalid validation key in file") \
    X(WST_ERR_BAD_TABLE_VERSION_LINE, 0x20008165, "malformed or missing version line in table") \
    X(WST_ERR_TABLE_VERSION, 0x20008166, "table version is incorrect") \
    X(WST_ERR_NO_TABLE, 0x20008167, "could not find external device table") \
    X(WST_ERR_BAD_INQUIRY, 0x20008168, "bad inquiry data (messed up bus?)") \
    X(WST_ERR_TOO_MANY_PAGES, 0x20008169, "buffer spans too many pages") \
    X(WST_ERR_BAD_ALIGNMENT, 0x2000816a, "bad buffer alignment") \
    X(WST_ERR_PHANTOM_SET_UP, 0x2000816b, "phantom devices already setup") \
    X(WST_ERR_NOT_FOR_PHANTOM, 0x2000816c, "operation doesn't apply to phantom device") \
    X(WST_ERR_ONLY_PHANTOM, 0x2000816d, "operation only applies to phantom device") \
    X(WST_ERR_NOT_SG, 0x2000816e, "device not controlled by sg driver") \
    X(WST_ERR_NO_SG_FILES, 0x2000816f, "unable to find generic scsi files") \
    X(WST_ERR_OVER_TEMPERATURE, 0x20008170, "over-temperature condition") \
    X(WST_ERR_ALREADY_OPEN, 0x20008171, "device already opened by this process") \
    X(WST_ERR_TOO_MANY_DRIVES, 0x20008172, "device recognized, but has too many drives") \
    X(WST_ERR_TOO_MANY_SLOTS, 0x20008173, "device recognized, but has too many storage elements") \
    X(WST_ERR_WRITE_AT_BOT, 0x20008174, "attempted write at BOT!") \
    X(WST_ERR_REMOVAL_PREVENTED, 0x20008175, "media removal prevented") \
    X(WST_ERR_SG_ACCESS, 0x20008176, "access denied to /dev/sg* device file") \
    X(WST_ERR_SHORT_WRITE, 0x20008177, "short write (0 bytes) to disk file") \
    X(WST_ERR_FILE_NOT_FOUND, 0x20008178, "device file not found") \
    X(WST_ERR_IMMEDIATE_IN_PROGRESS, 0x20008179, "immediate mode command in progress") \
    X(WST_ERR_BAD_FIRMWARE, 0x2000817a, "bad firmware update") \
    X(WST_ERR_NOT_SELF_CONFIGURED, 0x2000817b, "logical unit not self-configured") \
    X(WST_ERR_CALIBRATION, 0x2000817c, "calibration error") \
    X(WST_ERR_LOAD_EJECT, 0x2000817d, "media load or eject failure") \
    X(WST_ERR_NO_DIRECT_IO, 0x2000817e, "direct i/o requested but not performed") \
    X(WST_ERR_BAD_COUNTER_PAGE, 0x2000817f, "bad data in r/w error counter page") \
    X(WST_ERR_UNKNOWN_DEVICE, 0x20008180, "warning: unknown device") \
    X(WST_ERR_NO_HW_ENCRYPTION, 0x20008181, "drive does not support hardware encryption") \
    X(WST_ERR_ENCRYPTION_INCOMPATIBLE, 0x20008182, "drive encryption capabilities are incompatible") \
    X(WST_ERR_TAPE_NOT_ENCRYPTABLE, 0x20008183, "tape is not capable of hardware encryption") \
    X(WST_ERR_DECRYPTION_OFF, 0x20008184, "tape decryption turned off; encrypted block seen") \
    X(WST_ERR_DECRYPTION_ON, 0x20008185, "tape decryption turned on; cleartext block seen") \
    X(WST_ERR_WRONG_KEY, 0x20008186, "wrong key provided") \
    X(WST_ERR_BAD_BLOCK_INTEGRITY, 0x20008187, "bad encrypted block integrity") \
    X(WST_ERR_ENCRYPTION_MODE, 0x20008188, "encryption mode mismatch") \
    X(WST_ERR_RAW_READ_DISABLED, 0x20008189, "raw mode read disabled at write time") \
    X(WST_ERR_KEY_DESCRIPTOR_CHANGED, 0x2000818a, "key associated descriptor changed") \
    X(WST_ERR_KEY_ATTEMPTS, 0x2000818b, "exceeded 10 failed key attempts") \
    X(WST_ERR_KEY_INSTANCE_CHANGED, 0x2000818c, "key instance counter changed with lock set") \
    X(WST_ERR_KEY_SERVICE_TIMEOUT, 0x2000818d, "key service timeout") \
    X(WST_ERR_KEY_SERVICE_FAILURE, 0x2000818e, "key service failure") \
    X(WST_ERR_KEY_REQUIRED, 0x2000818f, "encryption key required")
enum { WST_ERRORS(ER_CODE_CONSTANT) };

/* Facility "dv_user" (title "KD scsi device driver"): the low-level codes,
 * converted by wst__cvt_status before they leave an operation. */
#define WST_USER_ERRORS(X) \
    X(WST_UERR_NO_RESPONSE, 0x20000f01, "dev did not respond") \
    X(WST_UERR_SELECT_FAILED, 0x20000f02, "dev select failed") \
    X(WST_UERR_SELECT_TIMEOUT, 0x20000f03, "dev select timeout") \
    X(WST_UERR_DATA_PHASE, 0x20000f04, "unexp data phase") \
    X(WST_UERR_TIMED_OUT, 0x20000f05, "op timed out") \
    X(WST_UERR_BUS_PARITY, 0x20000f06, "scsi bus parity err") \
    X(WST_UERR_FSM, 0x20000f07, "unknown fsm err") \
    X(WST_UERR_CHECK_CONDITION, 0x20000f08, "check cond") \
    X(WST_UERR_BUSY, 0x20000f09, "dev busy") \
    X(WST_UERR_BLOCK_MULTIPLE, 0x20000f0a, "len not mult of blk size") \
    X(WST_UERR_QUIT_WAIT, 0x20000f0b, "quit out of wait") \
    X(WST_UERR_DATA_OVERRUN, 0x20000f0c, "data overrun") \
    X(WST_UERR_PARITY, 0x20000f0d, "bus parity err") \
    X(WST_UERR_BUS_RESET, 0x20000f0e, "bus reset") \
    X(WST_UERR_PKT_BUSY, 0x20000f0f, "busy from pkt_transport ") \
    X(WST_UERR_PKT_BAD, 0x20000f10, "bad pkt from pkt_transport") \
    X(WST_UERR_PKT_STATUS, 0x20000f11, "unk stat from pkt_transport") \
    X(WST_UERR_INCOMPLETE, 0x20000f12, "cmd incomplete") \
    X(WST_UERR_DMA, 0x20000f13, "dma data err") \
    X(WST_UERR_TRANSPORT, 0x20000f14, "transport err") \
    X(WST_UERR_CMD_RESET, 0x20000f15, "cmd reset") \
    X(WST_UERR_CMD_ABORTED, 0x20000f16, "cmd aborted") \
    X(WST_UERR_CMD_TIMEOUT, 0x20000f17, "cmd timeout") \
    X(WST_UERR_OVERRUN, 0x20000f18, "data overrun") \
    X(WST_UERR_CMD_OVERRUN, 0x20000f19, "cmd overrun") \
    X(WST_UERR_STATUS_OVERRUN, 0x20000f1a, "status overrun") \
    X(WST_UERR_BAD_MSG, 0x20000f1b, "bad msg") \
    X(WST_UERR_NO_MSGOUT, 0x20000f1c, "no msgout") \
    X(WST_UERR_XID, 0x20000f1d, "xid failed") \
    X(WST_UERR_IDE, 0x20000f1e, "ide failed") \
    X(WST_UERR_ABORT, 0x20000f1f, "abort failed") \
    X(WST_UERR_RJT, 0x20000f20, "rjt failed") \
    X(WST_UERR_NOP, 0x20000f21, "nop failed") \
    X(WST_UERR_PER, 0x20000f22, "per failed") \
    X(WST_UERR_BDR, 0x20000f23, "bdr failed") \
    X(WST_UERR_ID, 0x20000f24, "id failed") \
    X(WST_UERR_BUS_FREE, 0x20000f25, "unexp bus free") \
    X(WST_UERR_PKT_REASON, 0x20000f26, "unk pkt_reason") \
    X(WST_UERR_HOST_BUS, 0x20000f27, "host i/o bus err") \
    X(WST_UERR_BUS_FAILURE, 0x20000f28, "scsi bus failure") \
    X(WST_UERR_NO_DEV_RESPONSE, 0x20000f29, "no dev resp") \
    X(WST_UERR_ADAPTER_HW, 0x20000f2a, "adapter hdwr failure") \
    X(WST_UERR_ADAPTER_SW, 0x20000f2b, "adapter sfwr failure") \
    X(WST_UERR_FUSE, 0x20000f2c, "blown fuse or bad term") \
    X(WST_UERR_BUS_BUSY, 0x20000f2d, "bus busy") \
    X(WST_UERR_BUS_FREE2, 0x20000f2e, "unexp bus free") \
    X(WST_UERR_PHASE_SEQ, 0x20000f2f, "phase seq err") \
    X(WST_UERR_MSG_REJ, 0x20000f30, "msg rej") \
    X(WST_UERR_HOST_ABORT, 0x20000f31, "abort by host") \
    X(WST_UERR_SENSE_FAILED, 0x20000f32, "sense failed") \
    X(WST_UERR_CANT_ABORT, 0x20000f33, "cant abort") \
    X(WST_UERR_INVALID_REQUEST, 0x20000f34, "inv request") \
    X(WST_UERR_UNSUPPORTED, 0x20000f35, "unsuptd fcn") \
    X(WST_UERR_PATH_TOO_LONG, 0x20000f36, "pathname too long") \
    X(WST_UERR_BAD_BUS_TYPE, 0x20000f37, "invalid bus type in device file") \
    X(WST_UERR_DEVICE_FILE_CORRUPT, 0x20000f38, "device file corrupt") \
    X(WST_UERR_AIX, 0x20000f39, "unknown AIX driver problem")
enum { WST_USER_ERRORS(ER_CODE_CONSTANT) };

/* Number of handles per thread; longest device name wst__open takes. */
#define WST_MAX_HANDLES 32
#define WST_NAME_MAX 1022

/* Connection types (wst__get_driver_name names them). */
#define WST_CONN_NT 8
#define WST_CONN_UNIX 9
#define WST_CONN_PHANTOM 10
#define WST_CONN_VIRTUAL 11

/* The device operations of wst__exec. */
enum {
    WST_OP_NOP = 0, /* TEST UNIT READY */
    WST_OP_RESET,
    WST_OP_SENSE,
    WST_OP_RBL,
    WST_OP_INQUIRY,
    WST_OP_MODESEL,
    WST_OP_MODESEN,
    WST_OP_READPOS,
    WST_OP_REWIND,
    WST_OP_READ,
    WST_OP_WRITE,
    WST_OP_SR,
    WST_OP_BSR,
    WST_OP_ERASE,
    WST_OP_UNLOAD,
    WST_OP_LOCATE,
    WST_OP_WFM,
    WST_OP_SFM,
    WST_OP_BSFM,
    WST_OP_LIB_MOVE,
    WST_OP_LIB_POS,
    WST_OP_RETEN,
    WST_OP_EOD,
    WST_OP_RAW,
    WST_OP_LOG_SENSE,
    WST_OP_RESERVE,
    WST_OP_RELEASE,
    WST_OP_CTL_MEDIA_RMVL,
    WST_OP_LOG_SELECT,
    WST_OP_LOAD,
    WST_OP_WRITE_POST,
    WST_OP_WRITE_FINI,
    WST_OP_READ_POST,
    WST_OP_READ_FINI,
    WST_OP_LAST
};

/* Parameter bit of WST_OP_READ: the caller knows the size of the blocks
 * it reads, so a block of another length than count (incorrect_count with
 * a residual, no filemark and no blank tape) is a failure for it:
 * WST_ERR_CHECK_CONDITION, the residual and condition bits kept, and a log
 * entry as any failed read leaves. Without it such a read succeeds with
 * incorrect_count and its residual. */
#define WST_READ_EXACT 0x1

/* Parameter bit of WST_OP_WFM: the filemarks may stay in the drive's
 * buffer with the blocks before them (the command's immediate bit); the
 * next filemark written without it puts them on the medium with it. For a
 * writer that knows more of the same volume follows. */
#define WST_WFM_IMMEDIATE 0x1

/* Condition bits of wst_status.checks. */
#define WST_CHK_ATTENTION 0x01
#define WST_CHK_INCORRECT_COUNT 0x02
#define WST_CHK_FILEMARK 0x04
#define WST_CHK_OLD_BEYOND_EOT 0x08
#define WST_CHK_MEDIA_LIMIT 0x10
#define WST_CHK_BLANK_TAPE 0x20
#define WST_CHK_MEDIA_CHANGED 0x40
#define WST_CHK_NO_DATA_READ 0x80

/* Device state word of wst__dev_state. */
#define WST_STATE_ONLINE 0x01
#define WST_STATE_BOT 0x02
#define WST_STATE_HAS_CLEANING 0x08
#define WST_STATE_CLEANING_REQUIRED 0x10

/* Directions of a raw command (WST_OP_RAW). */
#define WST_RAW_NONE 0
#define WST_RAW_IN 1
#define WST_RAW_OUT 2

/* Answers of wst__op_retryable. */
#define WST_RETRY_NO 1
#define WST_RETRY_NOW 2
#define WST_RETRY_LATER 3

/* Modes of wst__set_mode, and the mode-0 argument bits. */
#define WST_MODE_DEBUG 0
#define WST_MODE_DENSITY 3
#define WST_MODE_COMPRESSION 5
#define WST_MODE_REWIND_ON_CLOSE 6
#define WST_MODE_REPORT_CHECK 7
#define WST_MODE_RESET_BOT_GUARD 8
#define WST_DBG_CALLS 0x01
#define WST_DBG_ERRORS 0x02
#define WST_DBG_VERBOSE 0x04
#define WST_DBG_DATA 0x08
#define WST_DBG_EARLY_WARNING 0x10
#define WST_DBG_RESTORE 0x20
#define WST_DBG_NO_TIMEOUTS 0x40
#define WST_DBG_VIRTUAL_ONLY 0x100
#define WST_DBG_INSERTED_ERROR 0x200
#define WST_DBG_BOT_GUARD 0x400
#define WST_DBG_DEFAULT 0x800
#define WST_DBG_NO_TRANSFERS 0x2000

/* Kinds of wst__wait. */
#define WST_WAIT_READY 0
#define WST_WAIT_BOT 1
#define WST_WAIT_OFFLINE 2

/* Table kinds of wst__find (the component numbers of the two tables). */
#define WST_TABLE_DRIVES 27
#define WST_TABLE_ROBOTS 28
#define WST_DRIVE_FIELDS 34
#define WST_ROBOT_FIELDS 76 /* 28 numbers and 16 triples */

/* Switch of wst__dump_log that keeps the entry from the administrative
 * server's log. */
#define WST_DUMP_NO_SEND (-2)
#define WST_DUMP_DEFAULT 0

/* Sizes of the records handed out. */
#define WST_LOG_ENTRY_MAX 236
#define WST_INFO_SIZE 232
#define WST_DEVICE_INFO_SIZE 83
#define WST_KEY_SIZE 32

/* The information record of wst__info (little-endian numbers): offsets,
 * and the bits of its four flag bytes. */
#define WST_INFO_DRIVE_TYPE 20
#define WST_INFO_DMA_MAX 24
#define WST_INFO_FLAGS1 28
#define WST_INFO_FLAGS2 29
#define WST_INFO_FLAGS3 30
#define WST_INFO_FLAGS4 31
#define WST_INFO_DEVNAME 33 /* 128 bytes */
#define WST_INFO_REMAINING 168
#define WST_INFO_PORT 176
#define WST_INFO_TARGET 180
#define WST_INFO_BLOCK_SIZE 184
#define WST_INFO_SERIAL 188 /* 32 bytes */
#define WST_INFO_BLOCK_HINT 220
#define WST_INFO_BOT_CAPACITY 224
#define WST_F1_REWIND_ON_CLOSE 0x02
#define WST_F1_DENSITY 0x04
#define WST_F1_COMPRESSION_CAPABLE 0x08
#define WST_F1_COMPRESSION_ON 0x10
#define WST_F1_TRACE_CALLS 0x20
#define WST_F1_TRACE_ERRORS 0x40
#define WST_F1_TRACE_VERBOSE 0x80
#define WST_F2_TRACE_DATA 0x01
#define WST_F2_EARLY_WARNING 0x02
#define WST_F2_ONLINE 0x04
#define WST_F2_WRITE_PROTECTED 0x08
#define WST_F2_CHANGER 0x10
#define WST_F2_SCSI 0x20
#define WST_F2_TAPE 0x40
#define WST_F2_COMPRESSION_REPORTED 0x80
#define WST_F3_REPORT_CHECK 0x04
#define WST_F3_VIRTUAL 0x08
#define WST_F3_HW_ENCRYPT 0x10
#define WST_F3_ENCRYPT_ON 0x20
#define WST_F3_DECRYPT_ON 0x40
#define WST_F3_TAPE_ENCRYPTABLE 0x80
#define WST_F4_SQUASHING 0x01

/* Hardware error log entries: the command entry's type, the offset of its
 * presence flags and their bits. */
#define WST_LOG_COMMAND 6
#define WST_LOG_FLAGS_AT 24
#define WST_LOG_HAS_CDB 0x80
#define WST_LOG_HAS_SENSE 0x40
#define WST_LOG_HAS_64BIT 0x20
#define WST_LOG_HAS_HOST 0x10
#define WST_LOG_HAS_PATH 0x08

/* Status of every device operation. */
typedef struct wst_status {
    int32_t code;   /* 0 or a code above */
    int32_t resid;  /* bytes, blocks or marks not done */
    int32_t checks; /* WST_CHK_* */
} wst_status;

/* A description entry (wst__find): the three texts (null when the table
 * gave an empty token) and the numbers of the line by field number. */
typedef struct wst_entry {
    char *name;
    char *vendor;
    char *product;
    uint8_t field[WST_ROBOT_FIELDS];
} wst_entry;

/* The counters of wst__get_ctrs. */
typedef struct wst_counters {
    uint32_t rewrites;      /* rewrites or rereads (parameter 2) */
    uint32_t corrected;     /* errors corrected (3) */
    uint32_t algorithm_ran; /* times the correction algorithm ran (4) */
    uint32_t uncorrected;   /* uncorrected errors (6) */
    uint32_t bytes_high;    /* bytes processed (5), high and low word */
    uint32_t bytes_low;
    uint32_t unit; /* the counters count units of this many */
} wst_counters;

/* The phantom provider's request record (exec_cdb), filled by the layer
 * up to sense; the provider fills the rest and owns what it returns until
 * free_data. */
#define WST_PH_NONE 0
#define WST_PH_IN 1
#define WST_PH_OUT 2
typedef struct wst_phantom_request {
    int32_t flags;        /* WST_PH_* */
    int32_t timeout_ms;
    int32_t datain_wanted;
    int32_t cdb_len;
    const unsigned char *cdb;
    int32_t dataout_len;
    const void *dataout;
    int32_t cdb_status;   /* the SCSI status byte */
    int32_t reserved;
    int32_t datain_len;
    const unsigned char *datain;
    int32_t sense_len;
    const unsigned char *sense;
} wst_phantom_request;

/* The phantom provider: a device on a remote NDMP server. */
typedef struct wst_phantom_ops {
    int (*wst_open)(const char *name, int flags, int value, void **open_data, int *err);
    int (*wst_close)(void *open_data, int *err);
    /* fills host (128), attach (32), device (128) texts, target and lun */
    int (*get_config)(const char *name, int value, char *host, char *attach, char *device,
                      int *target, int *lun, int *err);
    int (*exec_cdb)(void *open_data, wst_phantom_request *req, int *err);
    void (*free_data)(void *open_data, wst_phantom_request *req);
    int (*reset_device)(void *open_data, wst_status *status);
    int (*conn_type)(void *open_data, int *type, int *err);
    int (*sense_on_good_status)(void *open_data);
    void (*set_ssl_noencrypt)(void *open_data);
    int (*get_fd)(void *open_data, int *sock, int *err);
    int (*get_xfer_limit)(void *open_data, int *limit, int *err);
} wst_phantom_ops;

/* The virtual provider. exec_cdb runs one command block (cdb_len bytes)
 * with count bytes of buffer, and reports 0, WST_UERR_BUSY,
 * WST_UERR_CHECK_CONDITION (the sense is then fetched with REQUEST SENSE
 * through the same call) or another code in *err. */
typedef struct wst_virtual_ops {
    int (*wst_open)(const char *name, int flags, int *handle, int *err);
    int (*wst_close)(int handle, int *err);
    int (*exec_cdb)(int handle, const unsigned char *cdb, int cdb_len, void *buf, int count,
                    int *err);
    int (*set_mode)(int handle, int mode, int arg, int *err);
    int (*wst_test)(const char *name, int *err);
} wst_virtual_ops;

/* A device's SCSI address (wst__get_config). */
typedef struct wst_config {
    int32_t controller; /* the channel (bus) of the host adapter */
    int32_t target;
    int32_t lun;
} wst_config;

/* Output routine that replaces the default trace output. */
typedef void (*wst_output_fn)(const char *text);

CV_BEGIN_DECLS

/* Counted start and end of the layer on this thread: the first init starts
 * the configuration, connection and utility modules and registers the
 * facilities "dv" and "dv_user"; the last term frees the cached table
 * entries and closes what is still open. Returns WST_VERSION. */
CV_API int wst__init(void);
CV_API void wst__term(void);

/* ---- Handles ---- */

/* Opens a device: "-" (standard input read-only, output read-write), a
 * configured local device (SCSI pass-through on its sg node), a phantom or
 * virtual name, or else a file (created 0600, never through a symbolic
 * link). uuid names the device object whose hardware error log receives
 * entries (null: none). flags are open(2) flags. Returns the handle, or -1.
 * A drive of type 28 or 3 opens with WST_ERR_UNKNOWN_DEVICE set. Errors:
 * WST_UERR_PATH_TOO_LONG (over WST_NAME_MAX), WST_ERR_NO_RESOURCES (no free
 * handle), WST_ERR_FILE_NOT_FOUND, WST_ERR_BAD_INQUIRY,
 * WST_ERR_UNSUPPORTED_TYPE, WST_ERR_NOT_SCSI2, table and command codes,
 * system errors. */
CV_API int wst__open(const uu_uuid *uuid, const char *name, int flags, int *err);
/* The SCSI address of the device name names, without opening it: a
 * pass-through device of this host from its sysfs address, a phantom
 * device from the provider, a virtual device all zero. Returns 1, or 0
 * with *err: WST_ERR_BAD_PARAM, WST_ERR_NO_RESOURCES (no wst__init), the
 * provider's errors, CVCF_ERR_BAD_DEVICE_NAME (none of these: the name
 * would open as a file). */
CV_API int wst__get_config(const char *name, wst_config *config, int *err);
/* Closes the handle (a SCSI tape with rewind-on-close handling is rewound
 * first). Errors: those of wst__getw (the record is freed all the same),
 * system errors. */
CV_API int wst__close(int handle, int *err);
/* 1 when handle is open, with its record (internal) in *record. Errors:
 * WST_ERR_INVALID_HANDLE (outside 0-31), WST_ERR_NOT_OPEN. */
CV_API int wst__getw(int handle, void **record, int *err);
/* The name of a connection type ("nt", "unix", ...; "" for unknown). */
CV_API const char *wst__get_driver_name(int type);
/* The text of table (count entries) at index, for names shown in traces;
 * an index outside the table, or a null entry, gives WST_UNKNOWN_THING.
 * flags: 0 (no other value is defined). */
#define WST_UNKNOWN_THING "unknown"
CV_API const char *wst__get_thing(int index, const char *const *table, int count, int flags);
/* The handle's connection type (WST_CONN_*). */
CV_API int wst__get_conn_type(int handle, int *type, int *err);
/* Phantom handles ask the provider; every other handle gives 1. */
CV_API int wst__conn_type(int handle, int *type, int *err);
/* The descriptor (the pass-through driver's handle, or the virtual provider's handle); -1 and
 * WST_ERR_NOT_FOR_PHANTOM for a phantom handle. */
CV_API int wst__get_fd(int handle, int *err);
/* The phantom provider's open data. Errors: WST_ERR_ONLY_PHANTOM. */
CV_API int wst__get_phantom_open_data(int handle, void **data, int *err);
/* Copies the path as opened (128 bytes). */
CV_API int wst__get_devpath(int handle, char *buf, int *err);
/* The device name of the handle's description entry (null when none). */
CV_API const char *wst__get_devname(int handle, int *err);
/* The handle's description entry (*entry null when it has none), as the
 * handle uses it: what a device tester shows field by field. Errors: those
 * of wst__getw. */
CV_API int wst__get_entry(int handle, const wst_entry **entry, int *err);
/* Stores the bypass byte for a phantom handle (the next command first asks
 * the provider to stop encrypting). */
CV_API int wst__set_bypass(int handle, int value, int *err);
/* Stores and returns the asynchronous I/O policy. */
CV_API int wst__set_asyncio_policy(int handle, int policy);
/* Arms (on) or clears the inserted write error with its countdown. */
CV_API int wst__set_inserted_write_error(int handle, int on, int count);
/* 1 when a phantom provider is installed and name has the phantom form
 * (a ':' before any '/' or '\', not a drive letter's). *out is set to 0. */
CV_API int wst__is_phantom_device(const char *name, int *out);
/* The virtual provider's answer for name; 0 without a provider. */
CV_API int wst__is_virtual_device(const char *name);
/* Replace ':' by '~' (map) or back (unmap) in place; return path. */
CV_API char *wst__map(char *path);
CV_API char *wst__unmap(char *path);
/* Install the provider tables of this thread (kept by pointer). Errors:
 * WST_ERR_NO_RESOURCES without wst__init. */
CV_API int wst__set_phantom_devices(const wst_phantom_ops *ops, int *err);
CV_API int wst__set_virtual_devices(const wst_virtual_ops *ops, int *err);

/* ---- Commands ---- */

/* Runs device operation op (WST_OP_*) with buffer, count and parameter;
 * *status is always set. Returns a negative number on failure, else the
 * path's result (bytes moved on the file path, 0 on the SCSI paths).
 * Errors (status->code): WST_ERR_UNRECOGNIZED_OP, WST_ERR_COUNT_TOO_LARGE,
 * WST_ERR_NOT_BLOCK_MULTIPLE, WST_ERR_READ_ONLY, WST_ERR_WRITE_AT_BOT,
 * WST_ERR_BAD_POSITION, WST_ERR_ILLEGAL_REQUEST, WST_ERR_BAD_PARAM,
 * WST_ERR_NOT_SUPPORTED, WST_ERR_NEEDS_DRIVER and the decoded device
 * conditions (WST_ERR_CHECK_CONDITION too for a block of another length
 * read with WST_READ_EXACT). */
CV_API int wst__exec(int handle, int op, void *buf, int count, intptr_t parm, wst_status *status);
/* A raw command of three words of command bytes (byte 0 in the high byte
 * of b0) with direction WST_RAW_*. */
CV_API int wst_raw_cmd(int handle, int direction, uint32_t b0, uint32_t b4, uint32_t b8,
                       void *buf, int count, wst_status *status);
/* "%x (name)" of an operation, "0x%x (?)" outside the table. */
CV_API const char *wst__get_op(int op);
/* WST_RETRY_NO, _NOW or _LATER (sleeping delay seconds first when above
 * 0); 0 when status->code is 0. */
CV_API int wst__op_retryable(int op, const wst_status *status, int delay);

/* ---- Status and texts ---- */

/* The low-level codes (WST_UERR_*) turned into device-layer codes. */
CV_API int wst__cvt_status(int code);
/* Copies the last sense data (at most size bytes). Errors:
 * WST_ERR_NEEDS_DRIVER for a handle without SCSI path. */
CV_API int wst__get_sense(int handle, void *buf, int size, int *length, int *err);
/* The sense map's code for the last sense data; also in *err. */
CV_API int wst__get_raw_code(int handle, int *err);
/* Texts in per-thread buffers, each call overwriting the last. */
CV_API const char *wst__get_status(const wst_status *status, int indent);
CV_API const char *wst__get_checks(int checks);
CV_API const char *wst__get_cdb(const unsigned char *cdb);
/* The sense text into buf (size bytes), indented. */
CV_API const char *wst__format_sense(int handle, const wst_entry *entry, const unsigned char *sense,
                                     char *buf, int indent, int size);

/* ---- Description tables ---- */

/* Looks a device up by vendor (null: any) and product in the drive table
 * (kind WST_TABLE_DRIVES; unknown drives get the "canned" entry) or the
 * robot table; entries are cached per thread. handle only serves traces
 * (-1: none). Errors: WST_ERR_NO_TABLE, WST_ERR_NOT_IN_TABLE,
 * WST_ERR_BAD_TABLE_LINE, WST_ERR_BAD_TABLE_NUMBER,
 * WST_ERR_BAD_TABLE_VERSION_LINE, WST_ERR_TABLE_VERSION, system errors. */
CV_API int wst__find(int handle, int kind, const char *vendor, const char *product,
                     const wst_entry **entry, int *err);
/* Frees both cached lists. */
CV_API void wst__free_table_entries(void);

/* ---- State, information, counters, waits ---- */

/* The device state word (WST_STATE_*). */
CV_API int wst__dev_state(int handle, int *state, int *err);
/* Fills a WST_INFO_SIZE record and copies size bytes of it to info. */
CV_API int wst__info(int handle, int size, void *info, int *err);
/* Read (type 0) or write (1) error counters; reset clears them after.
 * Errors: WST_ERR_BAD_PARAM (another type), WST_ERR_BAD_COUNTER_PAGE. */
CV_API int wst__get_ctrs(int handle, int type, wst_counters *ctrs, int reset, int *err);
/* The unit serial number text into a zero-filled buf of size bytes. */
CV_API int wst__get_sn(int handle, char *buf, int size, int *err);
/* Waits for WST_WAIT_* (timeout 0: for ever; below 0: one poll).
 * Errors: WST_ERR_WAIT_READY, _BOT, _OFFLINE, the device's. */
CV_API int wst__wait(int handle, int kind, int timeout, int poll, wst_status *status);

/* ---- Modes ---- */

/* Changes a mode (WST_MODE_*); returns the previous setting for modes 0, 6
 * and 7, else 1; 0 on failure. Errors: WST_ERR_BAD_PARAM,
 * WST_ERR_NEEDS_DRIVER, WST_ERR_NOT_SUPPORTED, WST_ERR_INTERNAL
 * (unrecognised density), command codes. */
CV_API int wst__set_mode(int handle, int mode, int arg, int *err);
/* Block size of drives of type 22; variable (0) for every other. */
CV_API int wst__set_blocksize(int handle, int size, wst_status *status);
CV_API int wst__get_blocksize(int handle, int *size, wst_status *status);
/* Whether the loaded tape can be encrypted and the drive can. */
CV_API int wst__tape_hwencryptable(int handle, int *tape, int *drive, int *err);
/* Turns drive encryption on with the 32-byte key, or off (key may be
 * null). The key is never traced or logged; the command's copy is wiped.
 * Errors: WST_ERR_NO_HW_ENCRYPTION. */
CV_API int wst__set_hwencryption(int handle, int on, const unsigned char *key, int *err);

/* ---- Hardware error log and traces ---- */

/* Hands the pending entry on: to the administrative server's log of the
 * device object (unless sw is WST_DUMP_NO_SEND or the object is nil) and
 * into buf when given. Errors: WST_ERR_LOG_BUFFER_SMALL (the entry stays
 * pending), those of cvcf__log_wst_event. */
CV_API int wst__dump_log(int handle, int sw, void *buf, int size, int *length, int *err);
/* Appends length bytes of entries to the device's hardware error log on
 * this host (a new file gets the "WST-LOG" header; a failed append is cut
 * back). Errors: CVCF_ERR_BAD_PARAM (no entry), WST_ERR_SHORT_WRITE, name
 * and system errors. */
CV_API int wst__local_log_wst_event(const uu_uuid *device, const void *entries, int length,
                                    int *err);
/* Prints a log file (fd_in, or -1 for the entry in buf) as text to fd_out
 * (1: the trace output); command entries before earliest are skipped. */
CV_API int wst__format_log(int fd_in, const void *buf, int size, int fd_out, int *done,
                           int64_t earliest, const wst_entry *entry, int *err);
/* A new WST_DEVICE_INFO_SIZE record of the handle (tag "CVwst/device
 * info"). Errors: 12 (out of memory). */
CV_API int wst__make_device_info(int handle, unsigned char **record, int *err);
/* Writes the heading (may be null) and a hex dump of length bytes through
 * the trace writer, each line after indent blanks. */
CV_API void wst__dmpbuf(const char *heading, int indent, const void *bytes, int length);
/* For an open phantom handle "sock %d connects (local) %s to (remote) %s"
 * into text (256 bytes); otherwise why not. Returns 1 for a valid handle. */
CV_API int wst__display_conn_info(int handle, char *text);
/* The trace writer (handle -1: none) and its replacement output. */
CV_API void wst__wt(int handle, const char *format, ...) __attribute__((format(printf, 2, 3)));
CV_API void wst__set_db_output(wst_output_fn fn);

CV_END_DECLS

#endif
