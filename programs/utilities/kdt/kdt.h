/* kdt, the interactive tester of tape drives and media changers: its
 * operations, exported by name from the program (and linked by its tests
 * from the same objects). The command language and the exit statuses are in
 * programs/utilities/kdt/README.md. */
#ifndef KD_PROGRAMS_UTILITIES_KDT_H
#define KD_PROGRAMS_UTILITIES_KDT_H

#include <stdint.h>

#include "core/devices/devices.h"

#define KDT_API __attribute__((visibility("default")))

/* The component number of the program. */
#define KDT_COMPONENT 7

/* Exit statuses besides a device-layer code left by the last failing call. */
#define KDT_EXIT_OK 0
#define KDT_EXIT_FAILED 1 /* start-up failure or unknown command */
#define KDT_EXIT_DEVICE 2 /* a device operation ended with a non-zero status; no right */

/* Limits of the command language: a line holds at most KDT_LINE_MAX - 1
 * characters, a word KDT_WORD_MAX - 1, a line KDT_WORDS words. */
#define KDT_LINE_MAX 256
#define KDT_WORD_MAX 64
#define KDT_WORDS 64

/* Buffer slots: 1 to KDT_BUFFERS - 1 are handed out. */
#define KDT_BUFFERS 16

/* Device requirements of the command table. */
#define KDT_DEV_NONE 0
#define KDT_DEV_DRIVE 'd'
#define KDT_DEV_HANDLER 'h'
#define KDT_DEV_EITHER 'x'
#define KDT_DEV_CHOSEN 'c'

/* An I/O buffer: data is page-aligned inside raw. */
typedef struct kdt_buffer {
    unsigned char *data;
    int32_t length; /* allocated */
    int32_t valid;  /* set by the last read */
    void *raw;
} kdt_buffer;

/* One row of the command table. */
typedef struct kdt_command {
    const char *name;
    int8_t op;        /* WST_OP_* the handler executes, or -1 */
    uint8_t number;   /* selects the handler */
    uint8_t count;    /* default count */
    uint8_t wait;     /* 0 none, WST_WAIT_BOT or WST_WAIT_OFFLINE */
    uint8_t long_arg; /* third word parsed as a 64-bit number */
    char device;      /* KDT_DEV_* */
} kdt_command;

#ifdef __cplusplus
extern "C" {
#endif

/* The whole program: start-up, the command loop and the exit; returns the
 * exit status. */
KDT_API int kdt__main(int argc, char **argv);

/* The command table (*count rows). */
KDT_API const kdt_command *kdt__commands(int *count);

/* Numbers of the command language: decimal, 0x hexadecimal or 0 octal, with
 * an optional last K, M or G (1024, 1048576, 1073741824) applied only while
 * the product stays small; 1 and *value when text is numeric. */
KDT_API int kdt__parse_number(const char *text, int32_t *value);
/* The 64-bit form: leading blanks, a sign; *err ERANGE (negative, overflow,
 * 2^62 or more) or EINVAL (not a number) on failure. */
KDT_API int kdt__parse_long(const char *text, int64_t *value, int *err);
/* The next word of line from *pos: *text (KDT_WORD_MAX bytes) and the
 * character that ended it; 0 when no word is left ("#" starts a comment),
 * -1 when the word is longer than KDT_WORD_MAX - 1 characters. */
KDT_API int kdt__next_word(const char *line, int *pos, char *text, int *stop);

/* Opens the drive (mode 0 read, 2 read/write) and closes it. */
KDT_API int kdt__open_drive(const char *reference, int mode);
KDT_API void kdt__close_drive(void);
KDT_API int kdt__open_handler(const char *reference);
KDT_API void kdt__close_handler(void);
/* Shows the open handler's capabilities and geometry (once while they are
 * known); 0 after a failure, reported. */
KDT_API int kdt__changer_setup(void);
/* An element name of the open handler: its number (the type in *type), or
 * -1 after reporting the failure. */
KDT_API int kdt__decode_element(const char *text, int *type);
/* The name of an element ("se12"), "??" when the handler cannot name it;
 * valid until the next call. */
KDT_API const char *kdt__element_name(int type, int number);
/* Sets the current device for a requirement (KDT_DEV_*); 0 after printing
 * why not. */
KDT_API int kdt__select_device(int requirement);
/* Prints "<prefix> <text>: <error text>" for a non-zero code; 1 then. */
KDT_API int kdt__report(int code, const char *text);
/* Changer failures (the code is the error word) with the newest log entry. */
KDT_API int kdt__report_th(const char *text);

/* Runs op on the current device with the retry rule of one-command mode;
 * *status and the actual count (kdt__actual_count) tell the result. */
KDT_API void kdt__exec(int op, void *buf, int length, intptr_t parm, wst_status *status);
KDT_API int kdt__actual_count(void);
KDT_API int kdt__wait(int kind, int timeout, int poll, wst_status *status);
KDT_API int kdt__rewind_wait(int with_wait);
/* The size text of value * unit ("999.0mic", "1.0KB", ... "TB") into buf
 * (at least 32 bytes); returns buf. */
KDT_API char *kdt__size_text(double value, double unit, char *buf);

/* Buffers and dumps. */
KDT_API int wstt_getbuf(int length, kdt_buffer *buffer, int *err);
KDT_API void wstt_freebuf(kdt_buffer *buffer);
KDT_API void kdt__dump_bytes(const char *title, int first, const unsigned char *data, int count);
/* The header test at offset of the current buffer: 1 for a header, else 0
 * with the failing test's number in *test (7 for a header). */
KDT_API int kdt__is_tar_hdr(int offset, int *test);

/* Measurements on the current drive. The patterned write and read-back
 * test of length bytes in passes (words ascending in odd passes, descending
 * in even ones); returns the mismatches and failures counted. */
KDT_API int kdt__vmtest(int length, int passes, int blklen, int verbose);
/* Writes totlen bytes with two writes in flight and reads them back,
 * timing both; flush empties the drive's buffer after writing. 1 when
 * every step worked and the data matched. */
KDT_API int kdt__peak_rate(int blklen, int64_t totlen, int flush);
/* The write rate with the position read every 1 MiB, 2 MiB, ... up to the
 * length (at most 1 GiB), with the restore delay each interval implies. */
KDT_API int kdt__query_freq(int blklen, int64_t totlen);
/* Fills length bytes with the data pattern of m D (zeroes, ones, random). */
KDT_API void kdt__fill_pattern(unsigned char *data, int length);
/* The wall-clock time in microseconds. */
KDT_API int64_t kdt__mark_time(void);

/* The driver test suite on the current drive: the sequence and a short
 * vmtest (the error count), or the end-of-tape or on-line test (0 when it
 * passed). */
KDT_API int kdt__test_suite(int eot, int onl, int verbose);
/* One test operation, compared with the status, residual and checks
 * expected; 1 when all matched. */
KDT_API int kdt__test_op(int op, void *buf, int length, int code, int resid, int checks);
/* Counts and prints a failed step ("test n: (error) text"), a warning when
 * error is 0. */
KDT_API void kdt__test_fail(int error, const char *text);
/* Prints a failure of the end-of-tape or on-line test with the newest
 * hardware log entry. */
KDT_API void kdt__test_check(int code, const char *text);
/* The remaining capacity (KiB) as the end-of-tape test sees it; -1 when
 * not known. */
KDT_API int64_t kdt__test_remaining(int verbose);
/* Waits for WST_WAIT_* polling, printing the sense at every change. */
KDT_API int kdt__test_wait_sense(int kind);

/* Page displays of the current device; each reads only the bytes the
 * device returned. The inquiry data (page -1), a page, or all (-2). */
KDT_API int kdt__show_inquiry(int page);
/* A log page of length bytes read with page control pc; nonzero_only
 * skips parameters whose value is all zero. A parameter whose length runs
 * past the bytes read ends the display. */
KDT_API void kdt__show_log_page(const unsigned char *data, int pc, int length, int nonzero_only);
/* Names of a log page (by the drive's device type) and of a parameter. */
KDT_API const char *kdt__log_page_name(int page, int type);
KDT_API const char *kdt__log_parm_name(int page, int code);
KDT_API int kdt__show_error_events(void);
KDT_API int kdt__show_tape_alerts(void);
/* The density support report (media: of the loaded medium only). */
KDT_API int kdt__report_density(int media);
/* Vendor parameters of the current device: a DLT drive's text page (all
 * of it, or the entry of name; with value, name set to value), a TLS
 * library's parameters listed one by one. */
KDT_API int kdt__vendor_parms(const char *name, const char *value);

#ifdef __cplusplus
}
#endif

#endif
