/* kdtool (cvt__): the administration tool. One process runs one session;
 * every operation runs on the session's main thread. The operations have C
 * linkage and leave the program by name (it is linked with exported
 * symbols), so commands built later and the tests call the same objects.
 * This header holds what every command set uses: the export macros, the
 * error module, the session's constants and the command row; each set
 * declares its operations in its own folder's header. */
#ifndef KD_PROGRAMS_KDTOOL_SHELL_KDTOOL_COMMON_H
#define KD_PROGRAMS_KDTOOL_SHELL_KDTOOL_COMMON_H

#include <stdint.h>
#include <stdio.h>

#include "platform/errors/errors.h"
#include "platform/text/uuid.h"

#define KDTOOL_API __attribute__((visibility("default")))
#ifdef __cplusplus
#define KDTOOL_BEGIN_DECLS extern "C" {
#define KDTOOL_END_DECLS }
#else
#define KDTOOL_BEGIN_DECLS
#define KDTOOL_END_DECLS
#endif

/* The tool's component number and error module (183). */
#define CVT_COMPONENT 51
#define CVT_ERRORS(X)                                                                              \
    X(CVT_ERR_SDL_BAILOUT, 0x2000B701, "internal SDL bailout notification")                        \
    X(CVT_ERR_WRONG_USER, 0x2000B702, "wrong user ID tried to connect")                            \
    X(CVT_ERR_IN_PROGRESS, 0x2000B703, "command already in progress")                              \
    X(CVT_ERR_NOT_IN_PROGRESS, 0x2000B704, "command not in progress")                              \
    X(CVT_ERR_PATH_TOO_LONG, 0x2000B705, "pathname too long")                                      \
    X(CVT_ERR_NO_MEMORY, 0x2000B706, "no memory for operation")                                    \
    X(CVT_ERR_BAD_SELECTION, 0x2000B707, "invalid list selection")                                 \
    X(CVT_ERR_USER_QUIT, 0x2000B708, "user quit out of operation")                                 \
    X(CVT_ERR_DUPLICATES, 0x2000B709, "duplicate matches found")
enum { CVT_ERRORS(ER_CODE_CONSTANT) };

/* Terminal levels of the tool's output. */
#define CVT_LEVEL_TRACE 1
#define CVT_LEVEL_GUI_MARKER 3
#define CVT_LEVEL_OUTPUT 4
#define CVT_LEVEL_ERROR 7

/* Argument flags of a command row. */
#define CVT_ARGS_REQUIRED 1
#define CVT_ARGS_NONE 2
/* The right of a row the dispatcher does not check. */
#define CVT_RIGHT_NONE 19

/* A command handler: word count and words (word 0 the command as typed);
 * 0 success, 1 failure. */
typedef int (*cvt_handler)(int argc, char **argv);

/* One row of the command table. */
typedef struct cvt_command {
    const char *name;
    int min_abbrev; /* 0: the name must be typed whole */
    uint16_t args;  /* CVT_ARGS_* */
    uint16_t right; /* class right number, or CVT_RIGHT_NONE */
    cvt_handler handler;
} cvt_command;

/* Session states. */
#define CVT_STATE_RUNNING 0
#define CVT_STATE_END 1
#define CVT_STATE_END_NOW 2

/* Number formats (the "numberformat" variable and cvt__format_bytes). */
#define CVT_NUMBERS_UNSET 0
#define CVT_NUMBERS_PLAIN 1
#define CVT_NUMBERS_PRECISE 2
#define CVT_NUMBERS_FRIENDLY 3

/* Pending-notification bits. */
#define CVT_NOTIFY_SERVICED_CONFIG 0x10000
#define CVT_NOTIFY_SCHED_CONFIG 0x20000
#define CVT_NOTIFY_SCHED_RUN_READY 0x40000
#define CVT_NOTIFY_SCHED_SCHEDULES 0x80000

/* Confirmation states and defaults. */
#define CVT_CONFIRM_ASK 0
#define CVT_CONFIRM_ALL 1
#define CVT_CONFIRM_QUIT 2
#define CVT_DEFAULT_NO 1
#define CVT_DEFAULT_YES 2

/* Results of the multi-line readers. */
#define CVT_INPUT_FAILED 0
#define CVT_INPUT_APPLY 1
#define CVT_INPUT_DISCARD 2
#define CVT_INPUT_INTERRUPTED 3

/* Columns: one entry per line. */
#define CVT_COLUMNS_ONE_PER_LINE 0x1

/* Reserved-name operations. */
#define CVT_OP_CREATE 1
#define CVT_OP_REMOVE 2
#define CVT_OP_RENAME 8
#define CVT_OP_CHANGE 16

/* A reserved-name check: 1 refuses the operation. */
typedef int (*cvt_reserved_check)(const char *name, int operation, void *object, int extra);
typedef struct cvt_reserved_name {
    const char *name; /* null ends the table */
    int forbidden;    /* CVT_OP_* */
    cvt_reserved_check check;
} cvt_reserved_name;

/* A daemon found on a host (cvt__inq_daemons). */
#define CVT_DAEMON_SUSPENDED 0x1
#define CVT_DAEMON_SUSPENDED_ON_ERROR 0x2
#define CVT_DAEMON_DEBUG1 0x10
#define CVT_DAEMON_DEBUG 0x20
typedef struct cvt_daemon {
    struct cvt_daemon *next;
    int component;
    char *qualifier; /* or null */
    int pid;
    int port;
    int state;
} cvt_daemon;

/* The longest background key, stored password block and password field. */
#define CVT_KEY_MAX 36
#define CVT_PASSWORD_MAX 16
#define CVT_USER_MAX 128
#define CVT_EMAIL_MAX 64
/* Longest input line of the loop (a longer one is read in pieces). */
#define CVT_LINE_MAX 2048
/* The distinguished name buffer of cvt__host_dist_name. */
#define CVT_DIST_NAME_SIZE 128

struct qob_object;
struct rj_job;
struct tx_text_list;
struct cvd_cdesc;
struct qho_host;
struct qus_preauth;
struct go__option;
typedef struct uu_uuid uu_uuid;
typedef struct uu_list uu_list;
typedef struct qdb_rhandle qdb_rhandle;


#endif
