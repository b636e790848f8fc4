/* The domain daemons' frame (dmn__): start-up from a command line, the log
 * with the daemon's own levels, the rock file, the listener, the operator
 * console, the watchdog and timezone timers, the shutdown event, the
 * diagnostic displays and the orderly exit. What differs between the
 * daemons is the record each passes to dmn__main; the connection layer is
 * in programs/daemon/connections/daemon_connections.h. Everything runs in
 * the daemon's main thread but the console's reading thread. */
#ifndef KD_PROGRAMS_DAEMON_FRAME_DAEMON_FRAME_H
#define KD_PROGRAMS_DAEMON_FRAME_DAEMON_FRAME_H

#include <stdarg.h>
#include <sys/socket.h>
#include <time.h>

#include "platform/common/export.h"
#include "platform/network/network_database.h"

/* Exit statuses. */
#define DMN_EXIT_OK 0
#define DMN_EXIT_FATAL 1 /* fatal error, bad command line, second copy on a terminal */
#define DMN_EXIT_SECOND_COPY                                                                       \
    5                         /* second copy without a terminal: the first's interfaces printed    \
                               */
#define DMN_EXIT_BAD_CLASS 10 /* a policy class that cannot be read */

/* Flag of dmn__log: write whatever the level, then end with status 1. */
#define DMN_FATAL 0x10

/* The console line buffer, and the text limit of dmn__fatal. */
#define DMN_CONSOLE_LINE 200
#define DMN_FATAL_TEXT 1100

/* Quit requests. */
#define DMN_QUIT_NONE 0
#define DMN_QUIT_QUIESCENT 1
#define DMN_QUIT_NOW 2

/* One row of a daemon's level table; the table ends with a null name. */
typedef struct dmn_level_row {
    const char *name;
    int value;
} dmn_level_row;

/* The levels the frame itself logs at, as numbers of the daemon's table. */
typedef struct dmn_levels {
    int debug2, debug1, note, info, xcr, warn, error, fatal;
    int console; /* answers to console words and dumps: always written */
} dmn_levels;

/* A client connection context (connections/daemon_connections.h). */
typedef struct dmn_conn dmn_conn;

/* What one daemon is. Null routines and zero numbers take the defaults
 * named. */
typedef struct dmn_daemon {
    const char *program;   /* "kdscheduled": prompt, shutdown event, messages */
    const char *title;     /* "KD scheduling daemon": IDENT description, second copy */
    const char *version;   /* the version text of -V and the start line */
    int component;         /* component number (shutdown event, port range) */
    const char *usage;     /* the usage line (with its line end) */
    const char *rock_name; /* the rock file in the temp directory */
    const char *log_name;  /* the log file in the temp directory */
    const dmn_level_row *level_table;
    dmn_levels levels;
    int default_level;
    int serves_test;   /* module 22 is answered */
    int serves_dbmode; /* 136.18 CTL_DBMODE is answered */
    int max_length;    /* IDENT's maximum message length; 0: 2144 */
    int body_size;     /* the message body buffer; 0: 2144 */
    int object_flags;  /* qtl__init_objects flags at start (0: none) */
    /* With object_flags: a host with no identity is a failure (exit 1,
     * "can't register our host id - exiting"), not a quiet end (exit 0). */
    int identity_required;
    int watchdog_ms;   /* 0: 60000 */
    /* Daemon-specific command-line letter (with its value for a letter of
     * value_letters): 1 taken, 0 a bad option. */
    const char *value_letters;
    int (*option)(int letter, const char *value);
    /* The daemon's own start (step 17), after the listener: 1 or 0 (fatal
     * with *err). */
    int (*start)(int *err);
    /* Serves a request of the daemon's own modules; 0 when the module is
     * not the daemon's (answered as unsupported). */
    int (*dispatch)(dmn_conn *conn);
    /* The daemon's own quiescence test beside "no client". */
    int (*quiescent)(void);
    /* Each watchdog tick, before the log prune. */
    void (*tick)(time_t now);
    /* A console word of the daemon's own: 1 served, 0 unknown. */
    int (*console_word)(const char *word, const char *rest);
    /* The daemon's own sections of the state dump and its state flags. */
    void (*dump)(void);
    void (*show_state)(void);
    /* Frees the daemon's own data at exit. */
    void (*stop)(void);
    /* The help text lines of the daemon's own words, null-ended (may be
     * null). */
    const char *const *help;
    /* A daemon with request queues of its own: enqueue takes a context
     * whose message is whole (instead of the frame's one queue), dequeue
     * takes a context off whichever of them holds it, and serve_queues
     * serves them, each context through dmn__serve_queued. All three or
     * none. */
    void (*enqueue)(dmn_conn *conn);
    void (*dequeue)(dmn_conn *conn);
    void (*serve_queues)(void);
    /* Whether an identified context may send the request it sent (IDENT
     * aside): 0 when the daemon refused it, having answered it itself. */
    int (*admit)(dmn_conn *conn);
    /* A context was accepted, and one is about to be freed. */
    void (*accepted)(dmn_conn *conn);
    void (*conn_gone)(dmn_conn *conn);
    /* The log: the daemon's own opening (then closing) instead of the file
     * log_name in the temp directory; 0 from open_log is fatal. */
    int (*open_log)(int *handle, int *err);
    void (*close_log)(int handle);
    /* The first step of dmn__exit, with the status it ends with. */
    void (*leaving)(int status);
    /* A console word served before the common ones, for a daemon whose
     * help, level or quit differ or that lacks a common word: 1 served, 2
     * served without a prompt after it (a quit word), 0 the common word. */
    int (*console_first)(const char *word, const char *rest);
    /* The state dump has only its events, connections and descriptors. */
    int short_dump;
    /* The connection listing gains a device column with what this gives
     * for a context. */
    const char *(*conn_device)(dmn_conn *conn);
    /* The daemon's own work of each main-loop pass, after the requests:
     * 1 when it did work that may make more (the loop goes round again
     * without waiting), 0 when idle. */
    int (*work)(void);
    /* A daemon that listens its own way (a local IPC endpoint) and keeps no
     * rock file: called in place of the rock file and the network
     * listener; it registers its accept events, logs its listening line
     * and, when standard output is no terminal, prints what its invoker
     * reads there (the frame then closes descriptors 1 and 2). 0 with *err
     * is fatal ("can't listen for connections"). */
    int (*listen)(int *err);
} dmn_daemon;

FSP_BEGIN_DECLS

/* Runs a daemon to its end: start-up, main loop, exit. Returns only the
 * status of -V or a bad command line before anything started; every other
 * end goes through dmn__exit. */
FSP_API int dmn__main(const dmn_daemon *daemon, int argc, char **argv);

/* Writes one log line when level is at least the current level, or with
 * DMN_FATAL (then ends through dmn__exit with status 1). A nonzero error
 * appends " - " and its text. The console level on a terminal, outside a
 * state dump, goes to standard error only, without date. */
FSP_API void dmn__log(int flags, int level, int error, const char *format, ...)
    __attribute__((format(printf, 4, 5)));
FSP_API void dmn__vlog(int flags, int level, int error, const char *format, va_list ap)
    __attribute__((format(printf, 4, 0)));
/* Formats the text (DMN_FATAL_TEXT bytes), sends it to the system log
 * ("<text> -- error is <error text>" for a nonzero code), logs it at the
 * error level and ends with status 1. */
FSP_API void dmn__fatal(int error, const char *format, ...) __attribute__((format(printf, 2, 3)))
__attribute__((noreturn));
/* Ends the daemon: rock file, listener, connections, the daemon's data, the
 * modules, the log; then exits with status. */
FSP_API void dmn__exit(int status) __attribute__((noreturn));

/* The handle of the daemon's log file, -1 when none is open. */
FSP_API int dmn__log_handle(void);

/* The current log level, and a new one. */
FSP_API int dmn__level(void);
FSP_API void dmn__set_level(int level);
/* The level of a name in the running daemon's table: 1, or 0 leaving
 * *level as it was. */
FSP_API int dmn__table_level(const char *name, int *level);

/* The socket trace (sconn, -c) and the message trace (smsg, -M). */
FSP_API int dmn__trace_conn(void);
FSP_API int dmn__trace_msg_on(void);

/* Whether standard output is a terminal (the console runs). */
FSP_API int dmn__interactive(void);

/* Requests a quit (DMN_QUIT_QUIESCENT or DMN_QUIT_NOW). */
FSP_API void dmn__request_quit(int how);
/* No client context left and the daemon's own test holds. */
FSP_API int dmn__quiescent(void);

/* Diagnostic output at the console level. */
FSP_API void dmn__state_dump(void);
FSP_API void dmn__show_fds(void);
FSP_API void dmn__show_times(void);
/* Serves one console line in the main thread. */
FSP_API void dmn__console(const char *line);

/* The port of the listener's first interface; 0 when there is none. */
FSP_API int dmn__listen_port(void);
/* "<name> (<address>)", with_port adding " port <n>" (or " can't get port
 * number - <error text>"), into buf of at least 160 bytes; returns buf. */
FSP_API char *dmn__listen_addr_text(const nd_iface_entry *entry, char *buf, int with_port);
/* The host name of a socket address with " port <n>", or its numeric text
 * with the port when no name is known; returns buf. */
FSP_API char *dmn__peer_text(const struct sockaddr *address, socklen_t length, char *buf, int size);

/* Runs the watchdog with a new interval from now on; an unchanged one
 * is left alone. 0 when the old timer could not go or the new one come. */
FSP_API int dmn__set_watchdog(int ms);

/* Sets when the watchdog next prunes the log (seconds since 1970; 0: not).
 * The prune keeps the lines of the logs policy's "log retain time" and sets
 * the time after it; "pruned log file" is logged at debug1, a failure
 * "trouble pruning log file" at error. */
FSP_API void dmn__set_log_prune(time_t at);

/* The timezone reset time of day from a CVTZTIME text: HHMM from 0000 to
 * 2359 with minutes below 60; any other text (or null) gives 200. */
FSP_API int dmn__tz_reset_hhmm(const char *value);
/* The next reset after now (seconds since 1970): today at hhmm local time
 * when that is still ahead, else tomorrow. */
FSP_API time_t dmn__next_tz_reset(time_t now, int hhmm);

/* Serving inside a program that keeps its own start-up, loop and end (the
 * administration tool's background server): the record's requests are
 * served on the connections accepted from listener, with the frame's
 * framing, IDENT, test messages, status replies and deadlines; the log is
 * standard error on a terminal and nothing otherwise. Only the record's
 * title, version, component, levels, serving flags, sizes and connection
 * hooks are used. 0 with *err when the accept events cannot be added. */
FSP_API int dmn__embed_start(const dmn_daemon *daemon, struct qtl_listen_handle *listener,
                             int *err);
/* One pass over the connections: completed reads are served, closed
 * contexts freed. 1 when something was done (look again before waiting),
 * 0 when idle. */
FSP_API int dmn__embed_pass(void);
/* Closes every connection and forgets the listener (which the caller
 * closes). */
FSP_API void dmn__embed_end(void);

FSP_END_DECLS

#endif
