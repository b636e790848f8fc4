/* Background I/O (qbio__): a job program's terminal output becomes its job
 * transcript, and its terminal input becomes an operator prompt answered at
 * the administrative server's service daemon.
 *
 * A transcript is a text file of lines, each
 *
 *   "[" KIND END NUMBER "]" [STAMP] TEXT "\n"
 *
 * KIND "0" to "9" for output of that level, "A" to "Z" for a prompt of type
 * 0 to 25 (TEXT its time-out in seconds), "@" for a line readers skip; END
 * "1" when the line ends with the message's own newline, "0" when the writer
 * added it; NUMBER the message number as 8 upper-case hexadecimal digits;
 * STAMP with QBIO_TIMESTAMP the local time "YYYY/MM/DD.hh:mm:ss " (with
 * QBIO_TIMESTAMP_MS ".mmm" before the blank).
 *
 * A transcript elsewhere is written by the administrative server's service
 * daemon from the QBIO requests of module 152; the daemon serves them with
 * the local twins below. State is per thread; call qbio__init first. */
#ifndef KD_CORE_BACKGROUND_IO_H
#define KD_CORE_BACKGROUND_IO_H

#include "core/common/export.h"
#include "core/config/configuration.h"
#include "core/messaging/connection_manager.h"
#include "platform/errors/errors.h"
#include "platform/text/uuid.h"

/* Version returned by qbio__init. */
#define QBIO_VERSION 10000

/* The module's error codes (module 152, "DV.qbio"). */
#define QBIO_ERRORS(X)                                                                             \
    X(QBIO_ERR_NOT_PROMPTING, 0x20009801, "process is not requesting input now")                   \
    X(QBIO_ERR_BOF, 0x20009802, "reached BOF while reading file backward")                         \
    X(QBIO_ERR_NOT_LOCAL, 0x20009803, "local operation attempted via remote connection")           \
    X(QBIO_ERR_LINE_TOO_LONG, 0x20009804, "line too long")                                         \
    X(QBIO_ERR_ALREADY_SETUP, 0x20009805, "qbio background I/O already setup")                     \
    X(QBIO_ERR_NOT_SETUP, 0x20009806, "qbio background I/O not setup")                             \
    X(QBIO_ERR_PROTOCOL, 0x20009807, "message protocol error")                                     \
    X(QBIO_ERR_TIMED_OUT, 0x20009808, "input request timed out")                                   \
    X(QBIO_ERR_IN_USE, 0x20009809, "transcript file in use")
enum { QBIO_ERRORS(ER_CODE_CONSTANT) };

/* Flags of qbio__setup_background_io. */
#define QBIO_RESUME 1        /* keep an existing transcript and go on numbering */
#define QBIO_NO_CALLBACKS 2  /* do not take over the thread's terminal */
#define QBIO_DISCARD 4       /* no transcript: output is discarded */
#define QBIO_TIMESTAMP 8     /* time-stamp every message */
#define QBIO_TIMESTAMP_MS 16 /* time stamps with milliseconds */

/* Message ids of module 152. */
#define QBIO_MODULE 152
#define QBIO__REPLY_MT 1
#define QBIO__SEND_MT 2
#define QBIO__OPEN_MT 3
#define QBIO__SOLICIT_MT 4
#define QBIO__SOLICIT_RES_MT 5
#define QBIO__ANSWER_MT 6
#define QBIO__INQ_PROMPT_MT 7
#define QBIO__INQ_PROMPT_RES_MT 8

/* Body layouts (offsets from the start of the body). */
#define QBIO_SEND_LEVEL_AT 0
#define QBIO_SEND_FIRST_AT 1
#define QBIO_SEND_MORE_AT 2
#define QBIO_SEND_CONTINUATION_AT 3
#define QBIO_SEND_TOTAL_AT 4
#define QBIO_SEND_PIECE_AT 8
#define QBIO_SEND_PIECE_MAX 2119
/* The longest whole text a daemon gathers from SEND pieces. */
#define QBIO_SEND_TOTAL_MAX (1024 * 1024)
#define QBIO_OPEN_KIND_AT 0
#define QBIO_OPEN_FLAGS_AT 4
#define QBIO_OPEN_JOB_AT 8
#define QBIO_SOLICIT_KIND_AT 0
#define QBIO_SOLICIT_TIMEOUT_AT 4
#define QBIO_SOLICIT_JOB_AT 8
#define QBIO_ANSWER_HOST_AT 0
#define QBIO_ANSWER_PID_AT 16
#define QBIO_ANSWER_TEXT_AT 20
#define QBIO_INQ_FIRST_AT 0
#define QBIO_INQ_RES_MORE_AT 0
#define QBIO_INQ_RES_PRESENT_AT 1
#define QBIO_INQ_RES_KIND_AT 2
#define QBIO_INQ_RES_SPARE_AT 3
#define QBIO_INQ_RES_COMPONENT_AT 4
#define QBIO_INQ_RES_HOST_AT 8
#define QBIO_INQ_RES_PID_AT 24
#define QBIO_INQ_RES_SECONDS_AT 28
#define QBIO_INQ_RES_JOB_AT 32

/* The service daemon's component number, which prompts are sent to. */
#define QBIO_SERVICE_COMPONENT 10
/* Longest read time-out; other values count as none. */
#define QBIO_READ_TIMEOUT_MAX 3600
/* Header length of a transcript line. */
#define QBIO_HEADER_LEN 12
/* Longest transcript line before its newline. */
#define QBIO_LINE_MAX 1389
/* Results of qbio__tior other than an answer's length. */
#define QBIO_READ_TIMED_OUT (-2)
#define QBIO_READ_FAILED (-3)

/* Kinds of a parsed line header. */
#define QBIO_LINE_OUTPUT 1
#define QBIO_LINE_PROMPT 2
#define QBIO_LINE_SKIP 3

/* A background I/O handle (tag "CVqbio/background I/O handle"). */
typedef struct qbio_handle qbio_handle;

/* The kind word that starts a handle and a relay record. */
#define QBIO_KIND_HANDLE 1
#define QBIO_KIND_RELAY 2

/* A relay record: passed to qbio__tiow in place of a handle, it writes the
 * output of another process, which already carries transcript headers, into
 * its target. Its creator owns the partial-line buffer. */
typedef struct qbio_relay {
    int kind;             /* QBIO_KIND_RELAY */
    qbio_handle *target;  /* null: the current handle */
    void *creator[2];     /* the creator's own fields */
    unsigned last_number; /* of the last relayed line */
    int partial_length;   /* bytes of a line without its newline yet */
    int partial_size;     /* room of partial */
    char *partial;
} qbio_relay;

/* What qbio__parse_line_header finds. */
typedef struct qbio_line_header {
    int kind;        /* QBIO_LINE_* */
    int prompt_type; /* 0 to 25 for a prompt */
    int level;       /* 0 to 9 for output */
    unsigned number; /* the message number */
    int end;         /* 1: the line ends with the message's own newline */
    char kind_char;
} qbio_line_header;

/* A process that waits for input (tag "CVqbio/prompting proc"). */
typedef struct qbio_prompting_proc {
    struct qbio_prompting_proc *next;
    int name_kind;
    uu_uuid host;
    int pid;
    int component;
    int spare;
    int seconds_left; /* -1: no time limit */
    char *job_id;
} qbio_prompting_proc;

/* Flags of qbio__load_xcript and qbio__parse. */
#define QBIO_PARSE_KEEP_PROMPT 2 /* a waiting prompt's message stays in the output too */

/* A transcript read back (tag "CVqbio/handle"). */
typedef struct qbio_read_handle {
    cvcf_cached_file *transcript;
    cvcf_cached_file *output;   /* in memory: the text of the output lines */
    tx_text_list *prompt_lines; /* the waiting prompt's message, or null */
    int prompt_type;            /* of the waiting prompt */
    int prompting;              /* 1 when the transcript ends with a prompt line */
} qbio_read_handle;

/* One connection's state at the service daemon (what OPEN set up, a pending
 * SOLICIT). */
typedef struct qbio_session qbio_session;

CV_BEGIN_DECLS

/* Module init, counted per thread. The first init initialises the error,
 * event, file, memory, time, text, uuid, terminal, connection, utilities
 * and configuration modules and registers the error table. Returns
 * QBIO_VERSION. */
CV_API int qbio__init(void);
/* The last term frees the current handle and the thread's sessions. */
CV_API void qbio__term(void);

/* Makes a handle. where: this host (the transcript is written by this
 * process) or any other (through the shared connection to the
 * administrative server's service daemon, with OPEN). flags: QBIO_*.
 * name_kind: the name builder's kind that names the transcript with job_id
 * (0: no file, output discarded). out null: the handle becomes the current
 * one. Unless QBIO_NO_CALLBACKS, the handle takes over the thread's terminal
 * output and input. Errors: QBIO_ERR_ALREADY_SETUP (a second current
 * handle), QBIO_ERR_IN_USE (another process writes the transcript), the
 * name builder's, system and connection errors. */
CV_API int qbio__setup_background_io(const cvd_cdesc *where, int flags, int name_kind,
                                     const char *job_id, qbio_handle **out, int *err);
/* Closes the transcript and frees handle; null frees the current handle. */
CV_API void qbio__free_bgio(qbio_handle *handle);
/* Writes one message of level (0 to 9) through handle (null: the current).
 * Given a qbio_relay (cast to a handle) instead, writes the complete lines
 * of text that carry a valid header into the relay's target, each with its
 * own kind, the target's number advancing only when the relayed number
 * changes; a prompt line that ends text is not relayed, headerless lines are
 * dropped, and an unfinished line waits in the relay's buffer. Returns 1, -1
 * on a failure (the code in the handle's last code), 0 without a handle. */
CV_API int qbio__tiow(int level, qbio_handle *handle, const char *text);
/* Asks the operator: sends SOLICIT with the handle's read time-out to the
 * administrative server's service daemon, writes the prompt line, waits for
 * the answer and writes it. Returns the answer's length (at most size - 1
 * characters copied, NUL-terminated), 0 for a size of at most 1,
 * QBIO_READ_TIMED_OUT (last code QBIO_ERR_TIMED_OUT) or QBIO_READ_FAILED. */
CV_API int qbio__tior(qbio_handle *handle, char *buffer, int size);
/* The handle's last code; QBIO_ERR_NOT_SETUP without any handle. */
CV_API int qbio__get_last_code(qbio_handle *handle);
/* Sets the time-out of the next prompt (0 to QBIO_READ_TIMEOUT_MAX seconds;
 * other values mean none). Error: QBIO_ERR_NOT_SETUP. */
CV_API int qbio__set_read_timeout(qbio_handle *handle, int seconds, int *err);
/* Sets the prompt type (0 to 25) of the next prompt. Error:
 * QBIO_ERR_NOT_SETUP. */
CV_API int qbio__set_prompt_type(qbio_handle *handle, int type, int *err);
/* QBIO_HEADER_LEN when text starts with a valid line header (filled into
 * *out when out is not null), else 0. */
CV_API int qbio__parse_line_header(const char *text, qbio_line_header *out);
/* Sends ANSWER with text (null: empty) for the process pid of host on a
 * buffered connection to the administrative server's service daemon.
 * Errors: QBIO_ERR_NOT_PROMPTING from the daemon, connection errors. */
CV_API int qbio__answer(cvd_bhandle *handle, const uu_uuid *host, int pid, const char *text,
                        int *err);
/* The processes that wait for input at the service daemon of where, in the
 * daemon's order, appended to *list. Errors: connection errors. */
CV_API int qbio__inq_prompting_procs(const cvd_cdesc *where, qbio_prompting_proc **list, int *err);
/* Frees a list of qbio__inq_prompting_procs and clears *list. */
CV_API void qbio__free_prompting_procs(qbio_prompting_proc **list);
/* Cuts from the start of the handle's local transcript the lines older than
 * amount units (ti__adjust_time units): what remains starts at the first
 * time-stamped line not older than that; without one the transcript is
 * emptied. Errors: QBIO_ERR_NOT_SETUP, QBIO_ERR_NOT_LOCAL,
 * QBIO_ERR_LINE_TOO_LONG (a line longer than a 14000-byte block), system
 * errors. */
CV_API int qbio__prune(qbio_handle *handle, int unused, int amount, int unit, int *err);

/* Reads the transcript (name_kind, name) of where through the configuration
 * file cache and parses it (qbio__parse) into a new read handle. Errors:
 * those of cvcf__cache_file and qbio__parse. */
CV_API int qbio__load_xcript(const cvd_cdesc *where, int name_kind, const char *name, int min_level,
                             int flags, qbio_read_handle **out, int *err);
/* Parses the handle's transcript again: the output gets the text of the
 * output lines of level min_level and above (the pieces of a cut line
 * joined); a transcript whose last line is a prompt gives that prompt's type
 * and its message's lines in prompt_lines, and (unless
 * QBIO_PARSE_KEEP_PROMPT) leaves that message out of the output. Lines
 * without a valid header, "@" lines and an unfinished last line are
 * skipped. Errors: those of the in-memory file and text lists. */
CV_API int qbio__parse(qbio_read_handle *handle, int min_level, int flags, int *err);
/* Frees the handle with its files and lists. */
CV_API int qbio__free_read_handle(qbio_read_handle *handle, int *err);

/* ---- The service daemon's side ---- */

/* Serves one QBIO request that was read on c (module 152; its header and
 * body are c's reply) for the connection's session *session (made by OPEN,
 * kept in the thread's session table). Replies are written on c, except
 * for SOLICIT, whose reply waits for an ANSWER on another connection or for
 * its time-out (qbio__local_expire). Errors of the requests: SEND without
 * OPEN QBIO_ERR_NOT_SETUP, pieces longer than announced or a whole text
 * announced above QBIO_SEND_TOTAL_MAX QBIO_ERR_PROTOCOL, an OPEN or SOLICIT
 * naming anything but a job transcript (kind 16 or its direct twin 61, or
 * kind 0) by a job id without separators, "." or ".." CVCF_ERR_BAD_PARAM
 * (no file touched), ANSWER for a process that does not wait
 * QBIO_ERR_NOT_PROMPTING; each is also sent to the peer as a STATUS reply. */
CV_API int qbio__local_dispatch(cvd_connection *c, qbio_session **session, int *err);
/* Answers the pending SOLICITs whose time-out has passed with a STATUS of
 * QBIO_ERR_TIMED_OUT. Returns the milliseconds until the next time-out, -1
 * when none is pending. */
CV_API int qbio__local_expire(void);
/* A SOLICIT that has waited long enough for the operators to be told. */
#define QBIO_OVERDUE_JOB_MAX 256
typedef struct qbio_overdue {
    int kind;                          /* the transcript kind (16: a job's) */
    char job_id[QBIO_OVERDUE_JOB_MAX]; /* the prompt's job id, cut to fit */
    long long deadline;                /* its time-out, seconds since 1970 UTC; 0: none */
} qbio_overdue;
/* The watchdog's look at the waiting SOLICITs at now (seconds since 1970
 * UTC): each that has waited more than after_seconds and had no reminder
 * gets one due. Returns how many got one; *pending (may be null) tells
 * whether some waiting SOLICIT is still within after_seconds. */
CV_API int qbio__local_mark_overdue(long long now, int after_seconds, int *pending);
/* Takes the next SOLICIT whose reminder is due into *out and marks it
 * reminded, so that it is never told of again while it waits. Returns 1,
 * or 0 when none is due. */
CV_API int qbio__local_take_overdue(qbio_overdue *out);
/* Frees the connection's session (its transcript handle and any pending
 * SOLICIT) and clears *session. */
CV_API void qbio__local_free_session(qbio_session **session);

CV_END_DECLS

#endif
