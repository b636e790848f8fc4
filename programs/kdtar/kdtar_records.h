/* kdtar's record buffer and the device calls under it.
 *
 * Every byte of a backup image passes one block buffer: writers take the
 * next free 512-byte record, fill it and hand it back; readers take the next
 * record and hand it back when consumed. The entry codec
 * (programs/archive/format/archive.h) reaches the buffer through
 * qtar__next_record, qtar__use_records, qtar__block_end and
 * qtar__clear_block_rest, which this file's operations complete. */
#ifndef KD_PROGRAMS_KDTAR_RECORDS_H
#define KD_PROGRAMS_KDTAR_RECORDS_H

#include <stdint.h>

#include "core/devices/devices.h"
#include "programs/archive/format/archive.h"
#include "programs/kdtar/kdtar.h"

/* Record states that qtar__use_records returns. */
#define QTAR_RECORDS_NORMAL 0
#define QTAR_RECORDS_END_OF_VOLUME 1
#define QTAR_RECORDS_BLANK 2
/* QTAR_RECORDS_VOLUME_CHANGED (3) is the codec's. */

/* The blocking factor of a session that sets none. */
#define QTAR_DEFAULT_FACTOR 20
/* Failed reads of one block after which the session gives up. */
#define QTAR_READ_RETRIES 10

/* Exit statuses of the buffer and the device calls. */
#define QTAR_STATUS_MEDIA 43
#define QTAR_STATUS_WRITE 45
#define QTAR_STATUS_NOT_TAR 52

/* How the buffer was set up by the device open. */
typedef struct qtar_buffer_setup {
    int handle;          /* the open device (wst__open) */
    const char *display; /* the device's text in messages */
    int reading;         /* 1 while the image is read */
    int factor;          /* records per block */
    int write_factor;    /* records per block when writing */
    int max_factor;      /* reading: the largest block expected, in records */
    int max_transfer;    /* the device's largest transfer in bytes; 0: no limit */
    int tape;            /* a tape device, not a file */
    int from_stdin;      /* the device is "-" and the image is read */
    int labeled;         /* the session works on a labeled volume set */
} qtar_buffer_setup;

QTAR_BEGIN_DECLS

/* Allocates the block buffer (tag "CVbu/open_archive/ar_block", 8192-byte
 * aligned) and takes the device; the counters start at 0. Ends the session
 * with status 14 when memory runs out. */
QTAR_API void qtar__buffer_open(const qtar_buffer_setup *setup);
/* qtar__buffer_open with the session's blocking factor, labeled flag and
 * standard input ("-"); the position-query count starts at the session's
 * query frequency, which the device calls take too. */
QTAR_API void qtar__session_buffer_open(int handle, const char *display, int reading,
                                        int max_factor, int max_transfer, int tape);
/* Frees the block buffer. */
QTAR_API void qtar__buffer_close(void);

/* Blocking factor = min(requested block size, maximum transfer) / 512. */
QTAR_API void qtar__set_blocking(void);
QTAR_API int qtar__block_records_used(void);
QTAR_API int qtar__block_records_left(void);
QTAR_API void qtar__set_block(int reading);
/* Writing: writes the block and starts an empty one; reading: reads the
 * next block. */
QTAR_API void qtar__flush_block(void);
QTAR_API void qtar__write_block(void);
QTAR_API void qtar__read_block(void);
/* Counts a failed read; ends the session at the first read of an image or
 * at the twelfth failure of one block. */
QTAR_API void qtar__read_error(void);
/* Prints "Blocksize = N records" once per session (nothing for 20). */
QTAR_API void qtar__show_blocksize(void);
QTAR_API void qtar__rewind_block(void);
QTAR_API void qtar__empty_block(void);
QTAR_API void qtar__switch_to_read(void);
QTAR_API void qtar__switch_to_write(void);
QTAR_API void qtar__reset_eof(void);

/* Counters: records of blocks written or read, records handed back, the
 * position-query byte count, the current blocking factor, read errors. */
QTAR_API uint64_t qtar__records_processed(void);
QTAR_API uint64_t qtar__record_count(void);
QTAR_API uint64_t qtar__query_bytes(void);
QTAR_API void qtar__set_query_bytes(uint64_t bytes);
QTAR_API int qtar__blocking_factor(void);
QTAR_API int qtar__total_errors(void);
/* Sets the record state (the device calls and the volume change do). */
QTAR_API void qtar__set_record_state(int state);
/* While probing (label search) read errors return instead of ending. */
QTAR_API void qtar__set_probing(int on);
QTAR_API int qtar__probing(void);

/* Where a full block goes instead of the device while the NDMP environment
 * file of an image is written (null: the device). Returns the bytes taken. */
typedef int (*qtar_block_writer)(const char *block, int length);
QTAR_API void qtar__set_block_writer(qtar_block_writer writer);
/* The volume change of a labeled set (1 when a new volume is in place);
 * null: none is possible. */
typedef int (*qtar_volume_end)(int writing);
QTAR_API void qtar__set_volume_end(qtar_volume_end handler);

/* Memory that ends the process with status 14 when it runs out. */
QTAR_API void *qtar__malloc(int size, const char *tag);
QTAR_API char *qtar__strdup(const char *text, const char *tag);

/* Device wrappers: one device operation on the buffer's device, retried
 * while the device layer says so. */
QTAR_API int qtar__dev_read(char *buffer, int length, wst_status *status);
QTAR_API int qtar__dev_write(const char *buffer, int length, wst_status *status);

QTAR_END_DECLS

#endif
