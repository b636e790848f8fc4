/* kdtar's archive device: the list of devices of a session, the open with
 * its blocking, position-query and error-counter set-up, the drive's
 * format and compression, the image trailer, and the close with the
 * drive's error rate. */
#ifndef KD_PROGRAMS_KDTAR_ARCHIVE_H
#define KD_PROGRAMS_KDTAR_ARCHIVE_H

#include <stdint.h>

#include "platform/text/uuid.h"
#include "programs/kdtar/kdtar.h"

/* Largest blocking factor a driver takes. */
#define QTAR_DRIVER_MAX_FACTOR 4096
/* Open mode flag: no "device_spec" label event. */
#define QTAR_OPEN_NO_EVENT 8

/* Statuses of the open. */
#define QTAR_STATUS_BUSY 40
#define QTAR_STATUS_NOT_FOUND 46
#define QTAR_STATUS_ACCESS 47
#define QTAR_STATUS_OPEN_TEXT 49
#define QTAR_STATUS_NDMP_DOWN 99

/* What the blocking of an open is made from. */
typedef struct qtar_open_limits {
    int object_max;      /* the device object's maximum factor (0: none) */
    int policy_max;      /* the media policy's "max blocking factor" */
    int policy_explicit; /* that value was set explicitly */
    int session_factor;  /* -b or the session's default */
    int max_transfer;    /* the device's largest transfer in bytes */
    int reading;
} qtar_open_limits;

/* What the position-query frequency of an open is made from (bytes). */
typedef struct qtar_query_limits {
    int64_t device_info; /* the driver's frequency: 0 none, -1 unknown */
    int64_t session;     /* the explicit policy's frequency, 0: not explicit */
    int object_set;      /* the device object has its own */
    int64_t object;
    int block_size;
} qtar_query_limits;

/* Error counters of the drive, as the close adds them up. */
typedef struct qtar_error_totals {
    uint64_t bytes_written, bytes_read;
    uint64_t write_errors, read_errors;
    int unit;
    int rate; /* the last error rate in percent */
} qtar_error_totals;

QTAR_BEGIN_DECLS

/* Appends a device (-f, is_device 1) or file (-Xf, 0) to the session's
 * archive list. Returns 1, or 0 after its message. */
QTAR_API int qtar__add_archive(const char *text, int is_device, uint32_t cookie);
/* Forgets the archive list (a new session). */
QTAR_API void qtar__archive_list_reset(void);
QTAR_API int qtar__archive_count(void);

/* The block size of an open (factor x 512); ends the session with status 1
 * when writing asks more than the device takes. */
QTAR_API int qtar__open_blocking(const qtar_open_limits *limits);
/* The session's encryption type (0 off, 1 on, 2 transient, 3 forced off,
 * 5 QUIL, 6 hardware, 7 hardware transient) as the data path takes it
 * once the device is open: a session that writes with hardware
 * encryption (kind 2) turns 1 into 6 and 2 into 7 and sets *algorithm to
 * 2 (AES256); a session that writes without encryption keeps only 3.
 * Another type with hardware encryption ends the session with status 9. */
QTAR_API int qtar__encryption_type(int type, int encrypt, int writing, int kind, int *algorithm);
/* The position-query frequency in bytes (0: queries off). */
QTAR_API int64_t qtar__open_query_frequency(const qtar_query_limits *limits);

/* Opens the first archive of the list (mode: wst__open flags and
 * QTAR_OPEN_NO_EVENT); ends the session on failure. */
QTAR_API void archive_open(int mode);
/* Opens with the label event only when the mount database says a volume
 * is mounted, clearing that mark unless keep_mounted. */
QTAR_API void qtar__archive_open_checked(int mode, int keep_mounted);
/* The drivers' entry: opens, sets up the buffer and positions for file
 * number. */
QTAR_API void open_archive(int file_number, int for_writing);
/* Ends the session with status 1 when -M compress is on and the drive
 * cannot compress, waits for BOT when it must be there, then sets the
 * drive's format, density and compression. */
QTAR_API int qtar__check_bot(int must_be_at_bot);
QTAR_API void archive_configure_drive(void);
/* The trailer of the image (or the end of an unlabeled one). */
QTAR_API void qtar__terminate_archive(void);
/* Time used, error rate, encryption clean-up and the device's close. */
QTAR_API void qtar__close_device(void);
/* The library's manual mode with the drive lent to the operator; with
 * tape_required "go" is taken only with a tape in the drive. Returns 1,
 * or 0 with the library error in *err. */
QTAR_API int qtar__manual_mode(int tape_required, int *err);
/* Once per session: records status, writes a partly filled block, leaves
 * the tape after the last file mark and closes the device;
 * qtar__abort_and_exit then ends the session with status. */
QTAR_API void qtar__abort_archive(int status);
QTAR_API void qtar__abort_and_exit(int status) __attribute__((noreturn));
/* The trailer, the close and the block buffer's release. */
QTAR_API void qtar__close_archive(void);
/* The session status of a device error; ends the session when exit_now.
 * Returns the status. */
QTAR_API int qtar__device_status_exit(int code, int exit_now);
/* Reads (or resets) the drive's error counters (writing: the write
 * counters). Returns 1, or 0 with *err. */
QTAR_API int qtar__error_counters(int writing, void *counters, int reset, int *err);
QTAR_API const qtar_error_totals *qtar__error_totals(void);
/* The open device's handle, -1 while closed. */
QTAR_API int qtar__archive_handle(void);
/* Asks the library to load the volume into the drive. */
QTAR_API int qtar__load_volume(const char *volume_id);
/* The session's -M compress (1 on, 0 off, -1 not given), -M format code
 * and whether the session is a label or reuse, or an unlabel session. */
QTAR_API void qtar__set_archive_options(int compress, int format, int label_mode, int unlabel);
/* Reserves a volume for writing once per session (kept for the exit to
 * release). Returns 1, or 0 with *err. */
QTAR_API int qtar__reserve_volume_uuid(const uu_uuid *uuid, int *err);
/* The same for the volume of a label of version 7 or later; a refusal is
 * printed, and with hard ends the session with status 39. Returns 1 when
 * the volume is held (or the label names none). */
QTAR_API int qtar__reserve_label_volume(const char *label, int hard);
/* The library status of a library error (0, 70 to 74, 86). */
QTAR_API int qtar__library_status(int err);

QTAR_END_DECLS

#endif
