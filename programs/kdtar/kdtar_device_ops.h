/* kdtar's device operations and tape motion: position strings, locate,
 * spacing, waits for a drive, and the library's volume records. Every
 * operation works on the record buffer's device (kdtar_records.h). */
#ifndef KD_PROGRAMS_KDTAR_DEVICE_OPS_H
#define KD_PROGRAMS_KDTAR_DEVICE_OPS_H

#include <stdint.h>

#include "core/devices/devices.h"
#include "platform/text/uuid.h"
#include "programs/kdtar/kdtar.h"

/* Bytes of a device position, and characters of a position string. */
#define QTAR_POSITION_BYTES 10
#define QTAR_POSITION_TEXT (2 * QTAR_POSITION_BYTES + 4 + 1)

/* Exit statuses of the device calls. */
#define QTAR_STATUS_NOT_READY 42
#define QTAR_STATUS_WRITE_PROTECTED 44
#define QTAR_STATUS_UNEXPECTED 45
#define QTAR_STATUS_BAD_POSITION 62
#define QTAR_STATUS_VERIFY 83
#define QTAR_STATUS_BLOCK_TOO_BIG 84
#define QTAR_STATUS_NO_HW_ENCRYPTION 95

/* Seconds between polls of a waiting drive, before the offline text, and
 * before a drive is reported not ready. */
#define QTAR_WAIT_POLL 3
#define QTAR_WAIT_OFFLINE_NOTICE 6
#define QTAR_WAIT_LIMIT 300

/* What the device open tells these calls about the drive. */
typedef struct qtar_drive {
    int tape;            /* a tape device */
    int extensions;      /* block positioning, error counters, device state */
    int positioning;     /* position queries are on */
    int max_factor;      /* the media's maximum blocking factor */
    int may_wait;        /* the session may wait for the drive */
    int interactive;     /* an operator answers prompts */
    int gui;             /* messages without line breaks */
    int query_frequency; /* bytes between position queries of an indexed read; 0: none */
    int verifying;       /* a section verification is running */
    int block_positions; /* each block written puts its position into the index */
    int device_type;     /* the device layer's drive type */
    const char *product;
} qtar_drive;

QTAR_BEGIN_DECLS

/* The drive record the device open fills. */
QTAR_API qtar_drive *qtar__drive(void);

/* The device position as hexadecimal text (text: QTAR_POSITION_TEXT
 * bytes, without the record count). Returns 1, or 0 with status set. */
QTAR_API int qtar__read_position(char *text, wst_status *status);
/* Locates to the position of a hexadecimal text. Returns 1, or 0 with
 * status set (WST_ERR_BAD_POSITION: "Invalid block position string"). */
QTAR_API int qtar__locate(const char *text, wst_status *status);
/* The current position string (position and record in the block) into
 * text; null without block positioning. Ends the session when the query
 * fails. */
QTAR_API char *qtar__position_string(char *text);
/* The current position string into text (size bytes), as the NDMP
 * transfer records where a volume starts. Returns 0, or QTAR_STATUS_SYSTEM
 * without block positioning. */
QTAR_API int qtar__position_text(char *text, int size);
/* Moves to a position string: the text before its last 4 characters is
 * located; with read_block the block there is read and its first records
 * (the last 4 characters, hexadecimal) handed back. Ends the session on a
 * bad string (status 62) or a failed locate. */
QTAR_API void qtar__goto_position(const char *text, int read_block);

/* One motion operation (WST_OP_*) count times on a tape device. Returns
 * the count done or -1 with status set. */
QTAR_API int qtar__dev_op(int op, int count, wst_status *status);
/* The same, printing the failure and recording the session status. */
QTAR_API int qtar__do_op(int op, int count, wst_status *status);

/* Spacing: forward for positive n, backward for negative. Returns 0 when
 * spacing back met the beginning of the tape (at BOT from then on), else
 * 1; a failure on a drive with extensions ends the session. */
QTAR_API int qtar__space_files(int n);
QTAR_API int qtar__space_records(int n);
/* Back over n file marks and, when all were passed, forward over one: the
 * tape stands after the n-th file mark back. Returns the residual. */
QTAR_API int qtar__back_files(int n);
/* After a label read: rewind at BOT, else back over one file mark and
 * forward over one. */
QTAR_API void qtar__reposition(int at_bot);
/* 1 on a drive with extensions at BOT. */
QTAR_API int qtar__at_bot(void);
/* "text - message" as an error (a warning while probing). */
QTAR_API void qtar__dev_message(const char *text, const wst_status *status, int probing);

/* Reads back the backup section just written (filemarks: the file marks
 * it ends with) until blank media, counting blocks and file marks into
 * *blocks and *marks (either may be null). Only on a tape device with
 * extensions while verification is on; failures end the session with
 * status 83. */
QTAR_API void qtar__verify_section(int filemarks, int *blocks, int *marks);

/* The position taken before the last block read for the index, or "". */
QTAR_API const char *qtar__last_position(void);
/* Rewinds and waits for the drive; the tape is at BOT afterwards. */
QTAR_API void qtar__rewind(int loading);

/* Reads a block for the record buffer: a longer block than asked for ends
 * the session with status 84 when the media's maximum blocking factor
 * cannot hold it. Returns the bytes read, 0 at a file mark, -1 on error. */
QTAR_API int qtar__read_dev_block(char *buffer, int length, wst_status *status);

/* Writes a block for the record buffer. With block positions on and an
 * index open, the position taken before the write goes to the index as a
 * 'p' record (record 0000 of that block); a drive that answers the query
 * with a reset is not written. End of medium sets the end-of-volume
 * record state. Returns the bytes written or -1. */
QTAR_API int qtar__write_dev_block(const char *buffer, int length, wst_status *status);

/* The device's information record (WST_INFO_SIZE bytes) and state word;
 * failures print their message and end the session. */
QTAR_API void qtar__get_info(unsigned char *info);
QTAR_API int qtar__get_state(void);
/* Sets a device mode; failures print their message unless quiet. */
QTAR_API int qtar__set_mode(int mode, int value, int quiet);
/* Before writing: waits for the drive and ends the session with status 44
 * when its tape is write protected. */
QTAR_API void qtar__check_writable(int writing);

/* Waits until the drive is online (prompting after 6 seconds) and at BOT.
 * A session that may not wait ends with status 42. */
QTAR_API void qtar__wait_online(int loading);
/* Repeats nop while the drive answers busy, not ready or offline. */
QTAR_API void qtar__wait_ready(void);

/* Device calls with a status record; each returns 1, or 0 with status
 * set (errors out of the ordinary leave the drive's error log). */
QTAR_API int qtar__dev_counters(int write, wst_counters *counters, int reset, wst_status *status);
QTAR_API int qtar__dev_info(unsigned char *info, wst_status *status);
QTAR_API int qtar__dev_state(int *state, wst_status *status);
QTAR_API int qtar__dev_set_mode(int mode, int value, wst_status *status);
/* Waits for the drive (WST_WAIT_*). */
QTAR_API int qtar__dev_wait(int kind, wst_status *status);
/* Drive encryption on with the key (WST_KEY_SIZE bytes) or off. */
QTAR_API int qtar__dev_set_hwencryption(int on, const unsigned char *key, wst_status *status);
/* qtar__dev_wait that ends the session with the device status on failure. */
QTAR_API void qtar__wait_device(int kind);

/* What the device open lends the waits that hand a tape to the operator
 * through the library: closing and reopening the device around the
 * library's moves, the operator's manual mode and the library commands.
 * Null entries do nothing, except manual mode, which then runs the
 * library's (qtar__manual_mode), and the library commands, which then go
 * to the library command interpreter (rlm__command). */
typedef struct qtar_device_hooks {
    void (*close_device)(void);
    void (*reopen_device)(void);
    void (*manual_mode)(int tape_required);
    int (*library_command)(int index, const char *line, int *err);
} qtar_device_hooks;
QTAR_API void qtar__set_device_hooks(const qtar_device_hooks *hooks);

/* Before writing in a library or operator session: while the tape is
 * write protected, hands it to the operator (in a library through the
 * import/export door, else the storage element; stand-alone by unloading
 * it) and waits for a writable one. */
QTAR_API void qtar__wait_writable(void);
/* The library half: moves the tape out and back around manual mode.
 * Returns 1 when every library command worked. */
QTAR_API int qtar__library_eject_protected(void);
/* While writing with hardware encryption (encryption states 6 and 7):
 * waits for a tape that takes it; a drive that lost it ends the session
 * with status 95. */
QTAR_API void qtar__wait_encryptable(void);
QTAR_API int qtar__library_replace_unencryptable(void);

/* After a volume was unlabelled: label events "noticed" (the old label,
 * QDB_LABEL_LEN bytes, or null) and "overwrite", the library's volume id
 * forced to unknown, and, for mount_db_device (null: none kept), the
 * drive's mount database entry rewritten as a mounted unlabelled tape. */
QTAR_API void qtar__unlabel_done(const void *old_label, const uu_uuid *mount_db_device);

/* Operator prompts. qtar__yes_no reads lines until one starts with y or n
 * (1 for yes); the end of input ends the session with status -1. */
QTAR_API int qtar__yes_no(void);
/* "Do you wish to continue? "; no ends the session with status. */
QTAR_API void qtar__ask_continue(int status);
/* During a backup explains that quitting leaves it incomplete, then
 * "Do you really wish to quit now? "; yes ends the session with status. */
QTAR_API void qtar__ask_quit(int status, int backup);

/* The library's volume records of the drive; without the library client
 * they fail with its reason in *err. */
QTAR_API int qtar__library_set_vid(const char *volume_id, int32_t volume_oid, int *err);
QTAR_API int qtar__library_set_tag(const char *tag, int32_t volume_oid, int *err);
QTAR_API int qtar__library_get_tag(char *tag, int size, int *err);
/* Whether the volume's tag is usable: with barcodes required an error or
 * an empty tag is false; otherwise errors are warnings and it is true. */
QTAR_API int qtar__check_library_tag(char *tag, int size);

/* Sets the encrypted flag of the backup image record oid in the catalog
 * of the administrative server. Returns 1, or 0 after its message. */
QTAR_API int qtar__mark_image_encrypted(int32_t image_oid);

/* Turns every backslash of text into a slash. */
QTAR_API void qtar__slashes(char *text);

QTAR_END_DECLS

#endif
