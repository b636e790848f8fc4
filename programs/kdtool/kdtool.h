/* kdtool (cvt__): the administration tool. One process runs one session:
 * start-up, options and login, the command table and its dispatcher, the
 * "kd> " loop, and the output, prompt and shared routines every command
 * uses. The operations have C linkage and leave the program by name (it is
 * linked with exported symbols), so commands built later and the tests call
 * the same objects. Every operation runs on the session's main thread. */
#ifndef KD_PROGRAMS_KDTOOL_KDTOOL_H
#define KD_PROGRAMS_KDTOOL_KDTOOL_H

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

KDTOOL_BEGIN_DECLS

/* ---- The program ---- */

/* The whole program: start-up, the mode, teardown. Returns the exit status
 * (0 normal, 1 any start-up failure, else the mode's result). */
KDTOOL_API int cvt__main(int argc, char **argv);
/* Session teardown: variables, help file, buffers and queues, then the
 * modules in the reverse of start-up; dump (--dumpmm) dumps the memory
 * table first. */
KDTOOL_API void cvt__terminate(int dump);

/* ---- Command table and dispatcher ---- */

/* The row of word: exact name, or a prefix of at least the row's minimum
 * abbreviation (not 0) and shorter than the name; the first row in table
 * order that fits; null for none and for the empty word. Case matters. */
KDTOOL_API const cvt_command *cvt__lookup_command(const char *word);
/* The table (ended by a row with an empty name) and its row count. */
KDTOOL_API const cvt_command *cvt__command_table(int *count);
/* Runs one command line, ";" words separating commands; the status of the
 * last command run; 0 for an empty line. Messages: "Error: unknown
 * command, %s", the argument-count errors, "Error: insufficient rights to
 * perform operation.". */
KDTOOL_API int cvt__dispatch(int argc, char **argv);
/* The handler of rows whose command is not built yet: prints "Error:
 * <name> is not available in this release of kdtool." and returns 1. */
KDTOOL_API int cvt__not_built(int argc, char **argv);

/* ---- The loop ---- */

/* Reads command lines from the input until the input ends (0) or a command
 * ends the session (its status). */
KDTOOL_API int cvt__interactive_loop(void);
/* 1 when line was an input redirection ("<path" or "< path") and is used
 * up (opened or refused with a message), 0 when it is to run as a
 * command. */
KDTOOL_API int cvt__redirect_input(const char *line);
/* Splits a command line as the loop does (session escape character, quotes,
 * "#" ordinary); "--webpass" words dropped. *words (mm__free each word and
 * the array; cvt__free_words) gets *count words. Returns 1, or 0 with
 * *err (the tokenizer's error) after "Error: can't parse command line". */
KDTOOL_API int cvt__split_line(const char *line, int *count, char ***words, int *err);
KDTOOL_API void cvt__free_words(int count, char **words);
/* The first token of an option value as a command line would read it,
 * into out (size bytes): 1, or 0 when there is none. */
KDTOOL_API int cvt__option_token(const char *value, char *out, int size);

/* ---- Output ----
 * Normal output goes to terminal level 4, errors to level 7; a background
 * server's output callback takes both. */

/* Formats like printf (at most 2047 characters) and writes at level 4. */
KDTOOL_API void cvt__print(const char *format, ...) __attribute__((format(printf, 1, 2)));
/* Formats the message (at most 3068 characters) and, for a code other than
 * 0, puts " - " and the code's text before its first newline (or at its
 * end); writes at level 7. Adds no prefix: callers begin with "Error: ",
 * "Warning: ", "Info: " or "Internal error: ". */
KDTOOL_API void cvt__error(int code, const char *format, ...) __attribute__((format(printf, 2, 3)));
/* The column collector: cvt__columns_add appends one item (null as empty);
 * cvt__columns_reset empties it; cvt__columns_next gives the items in
 * order after a reset, sort or print, null after the last. */
KDTOOL_API void cvt__columns_add(const char *text);
KDTOOL_API void cvt__columns_reset(void);
KDTOOL_API const char *cvt__columns_next(void);
/* Sorts the entries (per_entry items each, 1 or 2; pairs stay together) by
 * their first item in byte order. 0 after "Internal error: sdn nple not 1
 * or 2." for another per_entry; 1 otherwise. */
KDTOOL_API int cvt__columns_sort(int per_entry);
/* Prints the first item of each entry in as many columns as the output
 * width allows, filled column by column (CVT_COLUMNS_ONE_PER_LINE: one per
 * line), stopping when interrupted; then empties the collector. */
KDTOOL_API void cvt__columns_print(int flags, int per_entry);
/* "friendly", "f", "fr" (CVT_NUMBERS_FRIENDLY), "precise", "pr", "plain",
 * "pl" into *value: 1. Else 0 after "Error: incorrect value for <what>,
 * "<text>".". */
KDTOOL_API int cvt__parse_numberformat(const char *what, const char *text, int *value);
/* count in the format asked for, unless the session's number format says
 * otherwise (plain or precise win; friendly turns other requests precise):
 * digits, digits with commas, or a four-wide count under 1024 and else one
 * decimal of KB, MB, GB or TB. buf: at least 32 bytes. Returns buf. */
KDTOOL_API char *cvt__format_bytes(int format, uint64_t count, char *buf);
/* part times 100 over whole; 0 for a whole of 0. */
KDTOOL_API double cvt__percent(uint64_t part, uint64_t whole);
/* '0'-'9', 'I' (10), 'X' (11) or '?' and a NUL into buf (2 bytes). */
KDTOOL_API char *cvt__level_char(int level, char *buf);
/* A second of the day as "hh:mm:ss", or "hh:mm" when the seconds are 0;
 * empty for a value outside the day. Returns buf. */
KDTOOL_API char *cvt__hms_text(int seconds, char *buf, int size);
/* "never" from 2147310847 on; zero (when given) for 0; else the local time
 * as "yyyy/mm/dd.hh:mm", or with zero given the short forms "mm/dd.hh:mm"
 * (from 183 days back to 62 days ahead) and "yyyy/mm/dd". buf: at least 32
 * bytes. Returns buf. */
KDTOOL_API char *cvt__time_text(int32_t t, char *buf, const char *zero);
/* The job's state in the short or long form with its cancellation suffix,
 * cut to size. Returns buf. */
KDTOOL_API char *cvt__job_state_text(int short_form, const struct rj_job *job, char *buf, int size);
/* text with control characters as the escape character and three octal
 * digits and the escape character doubled: text itself when nothing needs
 * it (or memory is short), else the session's escape buffer, valid until
 * the next call. Null for null. */
KDTOOL_API const char *cvt__escape_name(const char *text);
/* Frees the escape buffer. */
KDTOOL_API void cvt__free_escape_buffer(void);
/* Every backslash of text made a slash, in place. Returns text. */
KDTOOL_API char *cvt__to_forward_slashes(char *text);
/* In gui mode the one-line marker after a question, at level 3. */
KDTOOL_API void cvt__print_gui_marker(void);

/* ---- Prompts ----
 * Answers are read through the terminal module; an answer line longer
 * than a prompt keeps is read to its end and dropped whole. */

/* Asks "<verb> <noun> <object>? (a, n, q, y, ?) [y|n]: " unless *state
 * (CVT_CONFIRM_*) answers already; "a" sets CVT_CONFIRM_ALL, "q"
 * CVT_CONFIRM_QUIT; "?" prints the five help lines; an empty answer takes
 * def (CVT_DEFAULT_YES or CVT_DEFAULT_NO); another answer asks again.
 * 1 to act, 0 not to (also at the end of the input). */
KDTOOL_API int cvt__confirm(int def, unsigned char *state, const char *verb, const char *noun,
                            const char *plural, const char *object);
/* Asks question until "y"/"yes" (1) or "n"/"no" (0), any case; an empty
 * answer or the end of the input takes def. */
KDTOOL_API int cvt__ask_yes_no(int def, const char *question);
/* One password line read without echo (standard input when it is not a
 * terminal), in the session's buffer. */
KDTOOL_API const char *cvt__read_password(const char *prompt);
/* A new password into buf: asked twice (prompt or "Password", then " (again)
 * "), or one line of standard input in gui mode. 1 when set; 0 after its
 * message when the answers differ, the answer has max or more characters,
 * or max is above 128. The copies are cleared. */
KDTOOL_API int cvt__query_password(char *buf, int max, const char *prompt);
/* Copies lines into path until a line "." or the end of the input (a first
 * dot of a line is dropped). CVT_INPUT_INTERRUPTED, CVT_INPUT_APPLY with
 * no_question, else the answer to "Apply your changes [yes]? "
 * (CVT_INPUT_APPLY or CVT_INPUT_DISCARD); CVT_INPUT_FAILED with *err (a
 * system error) when the file cannot be written. */
KDTOOL_API int cvt__read_input_to_file(int no_question, const char *path, int *err);
/* As cvt__read_input_to_file, the lines (without line ends) into a new
 * text list *lines; CVT_INPUT_FAILED with the list's error. */
KDTOOL_API int cvt__read_input_lines(int no_question, struct tx_text_list **lines, int *err);
/* Runs the first editor of VISUAL, EDITOR (split into words),
 * /usr/bin/editor, /usr/bin/vi on path (an argument vector, no shell) and
 * waits for it. 1 to apply the file: with no_question after any end of the
 * editor but a failed wait; else as the user answers. 0 when no editor is
 * found ("No suitable editor could be found"), it cannot run, or the user
 * says no. */
KDTOOL_API int cvt__run_editor(const char *path, int no_question);
/* Tells the daemons of the bits (CVT_NOTIFY_*): the administrative
 * server's service daemon or scheduler rereads its configuration, runs
 * ready jobs or reads the schedules; verbose sessions print what is told;
 * failures are two warning lines. Returns 1. */
KDTOOL_API int cvt__notify_daemons(int bits);
/* The same operation under its other name. */
KDTOOL_API int cvt__tell_daemons(int bits);

/* ---- Shared routines ---- */

/* An empty object of type named name; exits the process with 1 after
 * "Internal error: can't make otype <type>" when it cannot be made. */
KDTOOL_API struct qob_object *cvt__make_shell(int type, const char *name);
/* qob__exec (QOB_OP_*) with its errors; under --dryrun nothing: 1, *result
 * null, *err 0. */
KDTOOL_API int cvt__exec_object(const struct qob_object *object, struct qob_object **result, int op,
                                char *error_path, int *err);
/* A password value as stored: a value of whole 32-hex-digit blocks as it
 * is; else the value padded with NULs to 16-byte blocks, enciphered with
 * the domain's value key (qzn__e) and written as upper-case hex into out
 * (size bytes). Empty for none. 0 after "Internal error: can't encrypt
 * password" when out is too small or the cipher fails. */
KDTOOL_API int cvt__encrypt_password(const char *value, char *out, int size);
/* The value of a stored text: every block deciphered, up to the first NUL,
 * cut to size - 1. Empty for none. 0 after "Internal error: bad encrypted
 * password string" (not whole blocks of hex digits) or "Internal error:
 * can't decrypt password". */
KDTOOL_API int cvt__decrypt_password(const char *stored, char *out, int size);
/* "CN=<uuid>,O=Tervane,C=US" of host into out (CVT_DIST_NAME_SIZE bytes).
 * Returns 1. */
KDTOOL_API int cvt__host_dist_name(const uu_uuid *host, char *out);
/* The row of table named exactly name decides: 1 (refused) when its mask
 * holds operation (CVT_OP_*), else its check's result (0 without one);
 * 0 when no row names it. */
KDTOOL_API int cvt__check_reserved_name(const cvt_reserved_name *table, const char *name,
                                        int operation, void *object, int extra);
/* 1 when the process runs as the account of kdserviced.service as the
 * service manager (KDSYSTEMCTL, default /usr/bin/systemctl) reports it
 * (User= unset: root); 0 otherwise and when there is no such unit. */
KDTOOL_API int cvt__is_service_account(void);
/* Sets nothing: there is no Windows directory on Linux. Returns 0. */
KDTOOL_API int cvt__set_system_env(void);
/* fwrite, fread and fseek (from the start) of whole lengths: 1, or 0 after
 * "Error: fwrite to <name> failed" ("fread from", "fseek in <name> to
 * <offset>") with errno kept. */
KDTOOL_API int cvt__write_file(const void *data, size_t length, FILE *file, const char *name);
KDTOOL_API int cvt__read_file(void *data, size_t length, FILE *file, const char *name);
KDTOOL_API int cvt__seek_file(long offset, FILE *file, const char *name);
/* 1 when every host of an NDMP DMA host list (commas or blanks between
 * names; the commas are replaced in place) is at most 127 characters,
 * runs this system's daemons and is a media server or the administrative
 * server; else 0 after the message naming the first that is not. */
KDTOOL_API int cvt__check_dma_hosts(char *text);
/* The daemons that run on host (reached through d): 0 after a message for
 * a host reached only through NDMP (before any connection) and for
 * connect and request failures. With list, one record per daemon is
 * appended; with states, each daemon's state flags are asked for (not of
 * kdrobotd, kdtool and kdzanlibd). */
KDTOOL_API int cvt__inq_daemons(const struct cvd_cdesc *d, const struct qho_host *host, int states,
                                cvt_daemon **list);
/* Frees every record of *list and clears it. */
KDTOOL_API void cvt__free_daemon_list(cvt_daemon **list);
/* Adds the process's device reservations (kind 1, with their cookies) to
 * job; other kinds are passed over. 1 when no error; else *err. */
KDTOOL_API int cvt__add_reservations(struct rj_job *job, int *err);
/* Frees every attachment of the devices that names host and stores each
 * device changed; failures for one device are reported and the next is
 * handled. 0 only when the devices cannot be listed. */
KDTOOL_API int cvt__free_host_attachments(const uu_uuid *host);
/* The one volume record (QDB_VOLUME_LEN bytes, host order) of state
 * referenced or known with the volume id, its orig volume set to its own
 * oid when 0; 0 after a message when there is none, more than one, or the
 * search fails. */
KDTOOL_API int cvt__find_volume_by_id(qdb_rhandle *db, const char *id, unsigned char *record);
/* *out: a new list of the uuids in order (duplicates kept; none gives an
 * empty list). 0 after "Error: can't add to UUID list". */
KDTOOL_API int cvt__uuid_list(const uu_list *uuids, uu_list **out);
/* The help message file kdtoolhelp.msg of the help directory, opened once
 * per session; 0 after a message. */
KDTOOL_API int cvt__open_help_file(void);
/* The first line of the help message of key; the empty text when the file
 * cannot be opened or the key has none. Valid until the next call. */
KDTOOL_API const char *cvt__message_text(int *err, const char *key);
/* Closes the help file and frees the last message. */
KDTOOL_API void cvt__close_help_file(void);

/* ---- Argument and restriction parsers ----
 * Each reports its own errors through cvt__error and returns 0 on failure;
 * *err (where there is one) gets the error of the list operation that
 * failed. */

/* Yes/no states of cvt__parse_yes_no_option. */
#define CVT_YES 1
#define CVT_NO 2

/* "yes", "y", "on", "enable" set *state CVT_YES; "no", "n", "off",
 * "disable" CVT_NO (exact words): 1. An empty value sets CVT_NO: 2. 0 for a
 * second occurrence (*state already set) and another word. */
KDTOOL_API int cvt__parse_yes_no_option(const char *name, unsigned char *state, const char *value);
/* A job's --priority: a decimal above 0 into *priority: 1. 0 after its
 * message ("may be specified only once" when given is set, "is not a
 * decimal value", "must be greater than 0"), *priority unchanged. */
KDTOOL_API int cvt__parse_priority_option(int given, const char *value, int *priority);
/* The words of text (commas or blanks between them)
 * appended to *list: without duplicates (a duplicate is dropped), with
 * them, and as host-path words (a ':' not followed by '/' makes
 * backslashes forward slashes). The _flags form adds tokenizer flags
 * (TX_TOK_*) to the line-start flag. */
KDTOOL_API int cvt__parse_list(const char *text, struct tx_text_list **list, int *err);
KDTOOL_API int cvt__parse_list_dups(const char *text, struct tx_text_list **list, int *err);
KDTOOL_API int cvt__parse_host_list(const char *text, struct tx_text_list **list, int *err);
KDTOOL_API int cvt__parse_list_flags(const char *text, struct tx_text_list **list, int unique,
                                     int flags, int *err);
/* Edits *list: with set, *list becomes a copy of set (one empty word
 * empties it); else the words of add are added without duplicates and
 * those of remove taken out (absent ones ignored). Null lists are not
 * given. The uuid form copies a set list as it is. */
KDTOOL_API int cvt__edit_list(struct tx_text_list **list, const struct tx_text_list *set,
                              const struct tx_text_list *add, const struct tx_text_list *remove,
                              int *err);
KDTOOL_API int cvt__edit_uuid_list(uu_list **list, const uu_list *set, const uu_list *add,
                                   const uu_list *remove, int *err);
/* A uuid text, optionally after the word "uuid" (any case) and blanks,
 * tabs or '=': 1 with *out; 0 (no message) otherwise. */
KDTOOL_API int cvt__parse_uuid_spec(const char *text, uu_uuid *out);
/* Name/value lists (name, value, name, value ...): setting a name moves
 * it last with the new value; unsetting a name not there is an error. */
KDTOOL_API int cvt__set_nv_pair(struct tx_text_list **list, const char *name, const char *value);
KDTOOL_API int cvt__unset_nv_pair(struct tx_text_list **list, const char *name);
/* "device@host" (either part may be empty, names or uuid texts; no '@':
 * a device) into the two uuids, nil for an empty part. A library and an
 * empty restriction are refused. */
KDTOOL_API int cvt__parse_device_restrict(const char *text, uu_uuid *host, uu_uuid *device);
/* "location@CAP": a CAP only with a location tied to a library (or none),
 * and only one of that library. */
KDTOOL_API int cvt__parse_location_restrict(const char *text, uu_uuid *cap, uu_uuid *location);
/* Restrictions separated by commas or blanks (the commas are replaced in
 * text): each pair appended to *list, the first uuid first. */
KDTOOL_API int cvt__parse_restrict_list(int location, uu_list **list, char *text);
/* The uuid of the media family named text. */
KDTOOL_API int cvt__parse_family_select(const char *text, uu_uuid *family);
/* Path flags of cvt__resolve_path: keep the root (an absolute result). */
#define CVT_PATH_ABSOLUTE 0x1
/* The position reached from current by given ("/"-separated, "." and
 * ".." understood; a given path beginning with "/" starts afresh) into out
 * (size bytes); empty when neither is given. */
KDTOOL_API int cvt__resolve_path(int flags, const char *current, const char *given, char *out,
                                 int size);

/* ---- User options and pre-authorisation ---- */

/* Codes of the user option tables (the low bits of a row's code). */
#define CVT_UOPT_LONG 1
#define CVT_UOPT_SHORT 2
#define CVT_UOPT_PASSWORD 3
#define CVT_UOPT_QUERYPASSWORD 4
#define CVT_UOPT_CLASS 5
#define CVT_UOPT_UNIXNAME 6
#define CVT_UOPT_UNIXGROUP 7
#define CVT_UOPT_DOMAIN_ADD 8     /* mkuser --domain, chuser --adddomain */
#define CVT_UOPT_DOMAIN_SELECT 9  /* lsuser --domain, chuser --rmdomain */
#define CVT_UOPT_NDMPUSER 10      /* with a yes/no value */
#define CVT_UOPT_NDMPUSER_FLAG 11 /* lsuser: without value */
#define CVT_UOPT_EMAIL 12
#define CVT_UOPT_GIVENNAME 13
#define CVT_UOPT_PREAUTH 14
#define CVT_UOPT_ADDPREAUTH 15
#define CVT_UOPT_RMPREAUTH 16
#define CVT_UOPT_NOQUERY 17

/* The options of the user commands, parsed (zeroed first; free with
 * cvt__free_user_options). Domain passwords are kept encoded. */
typedef struct cvt_user_options {
    struct tx_text_list *names; /* operands in order, duplicates kept */
    int no_query;
    int long_count, short_count;
    char password[CVT_PASSWORD_MAX + 1];
    int password_given, password_empty;
    uu_uuid class_uuid;
    uint32_t class_rights;
    char class_name[64];
    int class_given;
    unsigned char ndmp_user; /* 0 not given, CVT_YES, CVT_NO */
    int ndmp_yes;
    char unix_name[32];
    int unix_name_given;
    char unix_group[32];
    int unix_group_given;
    char email[64];
    int email_given;
    char given_name[48];
    int given_name_given;
    struct tx_text_list *domains; /* triples: domain, account, encoded password */
    int domains_given;
    struct tx_text_list *domain_removals;
    int domain_removals_given;
    struct qus_preauth *preauth, *add_preauth, *remove_preauth; /* newest first */
    int preauth_given, add_preauth_given, remove_preauth_given;
} cvt_user_options;

/* The option tables of lsuser, mkuser, chuser, and of rmuser and renuser. */
KDTOOL_API extern const struct go__option cvt__lsuser_options[];
KDTOOL_API extern const struct go__option cvt__mkuser_options[];
KDTOOL_API extern const struct go__option cvt__chuser_options[];
KDTOOL_API extern const struct go__option cvt__rmuser_options[];

/* Parses a user command's words (word 0 the command) against table under
 * the option parser's flags into *out: 1, or 0 after the first error's
 * message with *out freed. Passwords asked for come from the terminal. */
KDTOOL_API int cvt__parse_user_options(int argc, char **argv, int flags,
                                       const struct go__option *table, cvt_user_options *out);
/* Frees what the record holds, clears the passwords and zeroes it. */
KDTOOL_API void cvt__free_user_options(cvt_user_options *options);
/* The attribute words of text ("+" or blanks between them; "quil",
 * "cmdline") added to *attributes: 1, or 0 after a message. */
KDTOOL_API int cvt__parse_preauth_attrs(const char *text, uint16_t *attributes);
/* *conflict 1 (after the message) when a user other than user (exact
 * name; empty for none) holds an entry of entries with the same host,
 * account and domain, else 0. 0 only when the check itself failed. */
KDTOOL_API int cvt__check_preauth_conflicts(const struct qus_preauth *entries, const char *user,
                                            int *conflict);

/* ---- Class commands ---- */

/* Codes of the class option tables: a right option is CVT_COPT_RIGHT plus
 * its right number. */
#define CVT_COPT_RIGHT 0x100
#define CVT_COPT_BROWSE 1
#define CVT_COPT_TERVANE 2
#define CVT_COPT_FS 3
#define CVT_COPT_ABBREVIATE 4
#define CVT_COPT_LONG 5
#define CVT_COPT_SHORT 6
#define CVT_COPT_NOQUERY 7

/* A named right of a class: its word and bit number. */
typedef struct cvt_class_right {
    const char *name;
    int number;
} cvt_class_right;

/* The options of a class command, parsed (free with cvt__free_class_args). */
typedef struct cvt_class_args {
    int long_form, short_form, abbreviate;
    unsigned char no_query;                 /* CVT_CONFIRM_* for cvt__confirm */
    uint32_t yes_mask, no_mask, given_mask; /* bit n: right n */
    int browse, browse_given;               /* QCL_BROWSE_* */
    int tervane, tervane_given;             /* QCL_ACCESS_* */
    int file_system, file_system_given;     /* QCL_ACCESS_* */
    struct tx_text_list *names;
} cvt_class_args;

/* The option tables of mkclass, chclass, lsclass, and of rmclass and
 * renclass. */
KDTOOL_API extern const struct go__option cvt__mkclass_options[];
KDTOOL_API extern const struct go__option cvt__chclass_options[];
KDTOOL_API extern const struct go__option cvt__lsclass_options[];
KDTOOL_API extern const struct go__option cvt__rmclass_options[];
/* The named rights in listing order, ended by a row with a null name. */
KDTOOL_API const cvt_class_right *cvt__class_rights(void);
/* Parses a class command's words (word 0 the command; options and names
 * mixed) against table into *out: 1, or 0 after the first error's message
 * with *out freed. A right's yes sets its bit in the yes mask, no or an
 * empty value in the no mask. */
KDTOOL_API int cvt__parse_class_args(int argc, char **argv, const struct go__option *table,
                                     cvt_class_args *out);
KDTOOL_API void cvt__free_class_args(cvt_class_args *args);
/* 1 when the session's user holds right; else 0 after "Error: no right to
 * perform requested operation". */
KDTOOL_API int cvt__need_right(int right);
/* The class commands (handlers of the table). Commands naming several
 * classes handle each and fail (1) when any failed. */
KDTOOL_API int cvt__mkclass(int argc, char **argv);
KDTOOL_API int cvt__chclass(int argc, char **argv);
KDTOOL_API int cvt__lsclass(int argc, char **argv);
KDTOOL_API int cvt__rmclass(int argc, char **argv);
KDTOOL_API int cvt__renclass(int argc, char **argv);

/* ---- User commands ----
 * Handlers of the table; each named user is handled on its own and the
 * status is 1 when any failed. chuser lets a user with modself change its
 * own password and given name; everything else needs modconfig. */
KDTOOL_API int cvt__mkuser(int argc, char **argv);
KDTOOL_API int cvt__chuser(int argc, char **argv);
KDTOOL_API int cvt__lsuser(int argc, char **argv);
KDTOOL_API int cvt__rmuser(int argc, char **argv);
KDTOOL_API int cvt__renuser(int argc, char **argv);

/* ---- Location commands ---- */

/* Codes of the location option tables. */
#define CVT_LOPT_COMMENT 1
#define CVT_LOPT_INPUTCOMMENT 2
#define CVT_LOPT_CUSTOMERID 3
#define CVT_LOPT_NOTIFICATION 4
#define CVT_LOPT_RECALLTIME 5
#define CVT_LOPT_MAILTO 6
#define CVT_LOPT_ADDMAILTO 7
#define CVT_LOPT_RMMAILTO 8
#define CVT_LOPT_NOQUERY 9
#define CVT_LOPT_LONG 10
#define CVT_LOPT_SHORT 11

/* The location flag of a location the system made for a device. */
#define CVT_LOCATION_GENERATED 0x1

/* The options of a location command, parsed (free with
 * cvt__free_location_options). A comment of one empty line removes it. */
typedef struct cvt_location_options {
    int long_form, short_form;
    unsigned char no_query; /* CVT_CONFIRM_* for cvt__confirm */
    struct tx_text_list *comment;
    int comment_given;
    struct tx_text_list *mailto, *add_mailto, *rm_mailto;
    int mailto_given;
    char customer_id[32];
    int customer_id_given;
    int notification, notification_given;
    int recall_count, recall_unit, recall_given;
    struct tx_text_list *names;
} cvt_location_options;

/* The option tables of mkloc, chloc, lsloc, and of rmloc and renloc. */
KDTOOL_API extern const struct go__option cvt__mkloc_options[];
KDTOOL_API extern const struct go__option cvt__chloc_options[];
KDTOOL_API extern const struct go__option cvt__lsloc_options[];
KDTOOL_API extern const struct go__option cvt__rmloc_options[];
/* Parses a location command's words (word 0 the command) against table
 * under the option parser's flags: 1, or 0 after the first error's message
 * (or an interrupt) with *out freed. */
KDTOOL_API int cvt__parse_location_options(int argc, char **argv, int flags,
                                           const struct go__option *table,
                                           cvt_location_options *out);
KDTOOL_API void cvt__free_location_options(cvt_location_options *options);
/* Each recipient that is neither an address (with "@") nor a uuid text
 * becomes the uuid text of the user of that name: 1, or 0 after a message
 * when a name matches no user. A null list passes. */
KDTOOL_API int cvt__resolve_mail_recipients(struct tx_text_list *list);
/* The handlers of the table: 0 success, 1 failure. A success of mkloc,
 * chloc, renloc or rmloc has the scheduler reread its configuration. */
KDTOOL_API int cvt__mkloc(int argc, char **argv);
KDTOOL_API int cvt__chloc(int argc, char **argv);
KDTOOL_API int cvt__lsloc(int argc, char **argv);
KDTOOL_API int cvt__renloc(int argc, char **argv);
KDTOOL_API int cvt__rmloc(int argc, char **argv);
/* The kind word of a device: "cap", "library", "drive" or "device". */
KDTOOL_API const char *cvt__device_kind_word(const struct qob_object *device);
/* 1 when nothing refers to location (a location object): no rotation
 * policy rule, no schedule, no volume of the catalog. device_mode 0 also
 * refuses a location tied to a device or made by the system. Each refusal
 * is reported (noun "device" in device mode, else "location"). */
KDTOOL_API int cvt__check_location_removal(const struct qob_object *location, int device_mode);
/* *names: the names of the schedules whose selection names location; 0
 * after a message when they cannot be enumerated. */
KDTOOL_API int cvt__location_schedules(const struct qob_object *location,
                                       struct tx_text_list **names);

/* ---- Media family commands ---- */

/* Codes of the media family option tables. */
#define CVT_MOPT_APPEND 1
#define CVT_MOPT_NOAPPEND 2
#define CVT_MOPT_COMMENT 3
#define CVT_MOPT_VIDDEFAULT 4
#define CVT_MOPT_DUPPOLICY 5
#define CVT_MOPT_VIDFAMILY 6
#define CVT_MOPT_VIDFILE 7
#define CVT_MOPT_INPUTCOMMENT 8
#define CVT_MOPT_RETAIN 9
#define CVT_MOPT_ROTPOLICY 10
#define CVT_MOPT_SCRATCHID 11
#define CVT_MOPT_VIDUNIQUE 12
#define CVT_MOPT_WRITEWINDOW 13
#define CVT_MOPT_CONTENTMANAGED 14
#define CVT_MOPT_LONG 15
#define CVT_MOPT_SHORT 16
#define CVT_MOPT_NOQUERY 17

/* The longest media family name and volume-id file name. */
#define CVT_MF_NAME_MAX 24
#define CVT_MF_VIDFILE_MAX 1023

/* The options of a media family command, parsed (free with
 * cvt__free_mf_options). */
typedef struct cvt_mf_options {
    unsigned char no_query; /* CVT_CONFIRM_* for cvt__confirm */
    unsigned char long_form, short_form;
    unsigned char window_given, retain_given;
    unsigned char vid_default, vid_unique;
    unsigned char append, no_append, content_managed;
    unsigned char rotation_given, duplication_given, scratch_given;
    unsigned char comment_given;
    struct tx_text_list *comments;
    int window_count, window_unit;
    int retain_count, retain_unit;
    char *vid_family; /* or null */
    char *vid_file;   /* or null */
    uu_uuid rotation, duplication;
    int32_t scratch_pool;
    struct tx_text_list *names;
} cvt_mf_options;

/* The option tables of mkmf, chmf, lsmf, and of rmmf and renmf. */
KDTOOL_API extern const struct go__option cvt__mkmf_options[];
KDTOOL_API extern const struct go__option cvt__chmf_options[];
KDTOOL_API extern const struct go__option cvt__lsmf_options[];
KDTOOL_API extern const struct go__option cvt__rmmf_options[];
/* Parses a media family command's words (word 0 the command): 1, or 0
 * after the first error's message (or an interrupt) with *out freed. */
KDTOOL_API int cvt__parse_mf_options(int argc, char **argv, int flags,
                                     const struct go__option *table, cvt_mf_options *out);
KDTOOL_API void cvt__free_mf_options(cvt_mf_options *options);
/* Prints the family of that name in the form the options ask for; 0 after
 * a message when it cannot be read. */
KDTOOL_API int cvt__print_mf(const cvt_mf_options *options, const char *name);
/* 1 when no duplication policy names the family; else 0 after the names
 * (or after a failed enumeration). */
KDTOOL_API int cvt__mf_in_use(const char *name);
/* 1 when the family's duplication policy (if any) copies to a family
 * managed the same way (by time or by content). */
KDTOOL_API int cvt__check_mf_dup_policy(const struct qob_object *family);
/* The change callbacks of the reserved families: they drop the options
 * the family must not take (object: the cvt_mf_options). Return 0. */
KDTOOL_API int cvt__quil_default_change(const char *name, int operation, void *object, int extra);
KDTOOL_API int cvt__catalog_mf_change(const char *name, int operation, void *object, int extra);
/* The reserved family rows (ended by a row with a null name). */
KDTOOL_API extern const cvt_reserved_name cvt__reserved_families[];
/* The handlers of the table: 0 success, 1 failure. */
KDTOOL_API int cvt__mkmf(int argc, char **argv);
KDTOOL_API int cvt__chmf(int argc, char **argv);
KDTOOL_API int cvt__lsmf(int argc, char **argv);
KDTOOL_API int cvt__rmmf(int argc, char **argv);
KDTOOL_API int cvt__renmf(int argc, char **argv);

/* ---- Rotation policy commands ---- */

/* Codes of the rotation option tables. */
#define CVT_ROPT_COMMENT 1
#define CVT_ROPT_INPUTCOMMENT 2
#define CVT_ROPT_RULE 3
#define CVT_ROPT_ADDRULE 4
#define CVT_ROPT_RMRULE 5
#define CVT_ROPT_CHRULE 6
#define CVT_ROPT_POSITION 7
#define CVT_ROPT_LONG 8
#define CVT_ROPT_SHORT 9
#define CVT_ROPT_NOQUERY 10

struct qrp_rule;
struct qrp_policy;

/* A chain of rotation rules (the records of the policy type), head and
 * tail. */
typedef struct cvt_rule_list {
    struct qrp_rule *head, *tail;
} cvt_rule_list;

/* The options of a rotation command, parsed (free with
 * cvt__free_rot_options). */
typedef struct cvt_rot_options {
    unsigned char no_query; /* CVT_CONFIRM_* for cvt__confirm */
    unsigned char long_form, short_form;
    unsigned char rule_given, add_given, rm_given, ch_given, position_given, comment_given;
    uint32_t position;
    struct tx_text_list *comments;
    cvt_rule_list rules, add, rm, ch;
    struct tx_text_list *names;
} cvt_rot_options;

KDTOOL_API extern const struct go__option cvt__mkrot_options[];
KDTOOL_API extern const struct go__option cvt__chrot_options[];
KDTOOL_API extern const struct go__option cvt__lsrot_options[];
KDTOOL_API extern const struct go__option cvt__rmrot_options[];
/* Parses a rotation command's words (word 0 the command): 1, or 0 after
 * the first error's message with *out freed. */
KDTOOL_API int cvt__parse_rot_options(int argc, char **argv, const struct go__option *table,
                                      cvt_rot_options *out);
KDTOOL_API void cvt__free_rot_options(cvt_rot_options *options);
/* Appends the rules of text ("location[:event[:duration]]", commas or
 * blanks between them) to *list: 1, or 0 after a message. */
KDTOOL_API int cvt__parse_rotation_rules(const char *text, cvt_rule_list *list);
/* Frees every rule of *list and empties it. */
KDTOOL_API void cvt__free_rule_list(cvt_rule_list *list);
/* Appends a copy of every rule of from to *to: 1, or 0 after a message. */
KDTOOL_API int cvt__copy_rules(const struct qrp_rule *from, cvt_rule_list *to);
/* 1 when the policy's rule list is sound (locations, events, durations);
 * else 0 after the first fault's message. */
KDTOOL_API int cvt__check_rotation_rules(const struct qrp_policy *policy);
/* Applies --rule, --addrule or --rmrule (with the position) to the
 * policy's rules: 1, or 0 after a message. */
KDTOOL_API int cvt__edit_rotation_rules(struct qrp_policy *policy, const cvt_rot_options *options);
/* Applies --chrule: 1, or 0 after a message. */
KDTOOL_API int cvt__change_rotation_rules(struct qrp_policy *policy,
                                          const cvt_rot_options *options);
/* 1 when every volume of the policy standing somewhere still has a rule
 * there in the changed policy; else 0 after a message. */
KDTOOL_API int cvt__check_rotation_volumes(const struct qrp_policy *policy);
/* 1 when no media family and no volume uses the policy; else 0 after the
 * names. */
KDTOOL_API int cvt__rot_in_use(const struct qrp_policy *policy);
/* The handlers of the table: 0 success, 1 failure. */
KDTOOL_API int cvt__mkrot(int argc, char **argv);
KDTOOL_API int cvt__chrot(int argc, char **argv);
KDTOOL_API int cvt__lsrot(int argc, char **argv);
KDTOOL_API int cvt__renrot(int argc, char **argv);
KDTOOL_API int cvt__rmrot(int argc, char **argv);

/* ---- Duplication policy commands ---- */

/* Codes of the duplication option tables. */
#define CVT_DOPT_COMMENT 1
#define CVT_DOPT_INPUTCOMMENT 2
#define CVT_DOPT_TRIGGER 3
#define CVT_DOPT_RESTRICT 4
#define CVT_DOPT_MIGRATE 5
#define CVT_DOPT_RULE 6
#define CVT_DOPT_CHRULE 7
#define CVT_DOPT_ADDRESTRICT 8
#define CVT_DOPT_RMRESTRICT 9
#define CVT_DOPT_ADDRULE 10
#define CVT_DOPT_RMRULE 11
#define CVT_DOPT_LONG 12
#define CVT_DOPT_SHORT 13
#define CVT_DOPT_NOQUERY 14

struct qdp_rule;
struct qdp_policy;

/* A chain of duplication rules (the records of the policy type). */
typedef struct cvt_dup_rules {
    struct qdp_rule *head, *tail;
} cvt_dup_rules;

/* The trigger of a duplication policy. */
typedef struct cvt_dup_trigger {
    int event, count, unit;
} cvt_dup_trigger;

/* The options of a duplication command, parsed (free with
 * cvt__free_dup_options). */
typedef struct cvt_dup_options {
    int long_count, short_count;
    unsigned char no_query; /* CVT_CONFIRM_* for cvt__confirm */
    unsigned char migrate_yes, migrate_no, restrict_cleared, trigger_given, comment_given;
    unsigned char rule_given, add_given, rm_given, ch_given;
    struct tx_text_list *comments;
    cvt_dup_trigger trigger;
    struct tx_text_list *restrict_texts, *add_restrict_texts, *rm_restrict_texts;
    uu_list *restricts, *add_restricts, *rm_restricts; /* (host, device) pairs */
    cvt_dup_rules rules, add, rm, ch;
    struct tx_text_list *names;
} cvt_dup_options;

KDTOOL_API extern const struct go__option cvt__mkdup_options[];
KDTOOL_API extern const struct go__option cvt__chdup_options[];
KDTOOL_API extern const struct go__option cvt__lsdup_options[];
KDTOOL_API extern const struct go__option cvt__rmdup_options[];
/* Parses a duplication command's words (word 0 the command): 1, or 0
 * after the first error's message with *out freed. */
KDTOOL_API int cvt__parse_dup_options(int argc, char **argv, int flags,
                                      const struct go__option *table, cvt_dup_options *out);
KDTOOL_API void cvt__free_dup_options(cvt_dup_options *options);
/* "device", "device@host" or "@host" items (or "*" alone: *any) into
 * texts and (host, device) pairs: 1, or 0 after a message. */
KDTOOL_API int cvt__parse_dup_restrictions(int kind, struct tx_text_list **texts, uu_list **pairs,
                                           const char *text, int *any);
/* "event:duration" (one item): 1, or 0 after a message. */
KDTOOL_API int cvt__parse_dup_trigger(const char *text, cvt_dup_trigger *trigger);
/* "family:number" items appended to *rules: 1, or 0 after a message. */
KDTOOL_API int cvt__parse_dup_rules(const char *text, cvt_dup_rules *rules);
KDTOOL_API void cvt__free_dup_rules(cvt_dup_rules *rules);
/* 1 when the policy's rules suit its migration flag, agree in how their
 * families are managed and suit its restrictions; else 0 after a message. */
KDTOOL_API int cvt__check_dup_rules(const struct qdp_policy *policy);
/* 1 when no volume of the policy is being duplicated. */
KDTOOL_API int cvt__dup_has_active_volumes(const struct qdp_policy *policy);
/* 1 when no media family and no not yet duplicated volume uses it. */
KDTOOL_API int cvt__dup_in_use(const struct qdp_policy *policy);
/* The handlers of the table: 0 success, 1 failure. */
KDTOOL_API int cvt__mkdup(int argc, char **argv);
KDTOOL_API int cvt__chdup(int argc, char **argv);
KDTOOL_API int cvt__lsdup(int argc, char **argv);
KDTOOL_API int cvt__rendup(int argc, char **argv);
KDTOOL_API int cvt__rmdup(int argc, char **argv);

/* ==== The domain's settings: the policy tree (cdp, pwdp, lsp, setp, addp,
 * rmp, resetp), the dataset files (cdds ... rmds) and the backup and
 * duplication windows (lsbw ... chkbw, lsdw ... chkdw). ==== */

struct cvcf_cached_file;
struct qsk_bw_list;
struct cvu_num_list;

/* ---- Policy tree ---- */

/* Style word of a policy row: display variant, validation kind, and the
 * daemons that must reread the configuration after a change. */
#define CVT_DP_VARIANT(style) ((style)&0xff)
#define CVT_DP_KIND(style) (((style) >> 8) & 0xf)
#define CVT_DP_NOTIFY_MASK 0xf0000

/* One row of a class's policy list; a row with parameter 0 ends it. */
typedef struct cvt_dp_row {
    uint32_t param;
    uint32_t style;
    const char *name;
} cvt_dp_row;

/* One class of the policy table; a class id of 0 ends the table. */
typedef struct cvt_dp_class {
    int class_id;
    const cvt_dp_row *rows;
} cvt_dp_class;

/* The options of the policy commands (cvt__parse_policy_options). */
typedef struct cvt_dp_options {
    unsigned char no_query; /* CVT_CONFIRM_ALL with --nq */
    int long_form, short_form, dir, fullname, novalue, nodefault, defaultvalue;
    unsigned char type, webpass;
    struct tx_text_list *names; /* the names and values in order */
} cvt_dp_options;

/* Operations of cvt__set_policy_value. */
#define CVT_DP_SET 0
#define CVT_DP_RESET 1
#define CVT_DP_ADD 2
#define CVT_DP_REMOVE 3

/* Which value cvt__format_dp_value shows. */
#define CVT_DP_CURRENT 0
#define CVT_DP_DEFAULT 4

/* lsp display flags. */
#define CVT_LSP_SELF 0x1
#define CVT_LSP_LEAF 0x2
#define CVT_LSP_CLASS_HELP 0x4
#define CVT_LSP_HELP 0x8
#define CVT_LSP_VALUE 0x10
#define CVT_LSP_DEFAULT 0x20
#define CVT_LSP_TYPE 0x40
#define CVT_LSP_DEFAULT_VALUE 0x80
#define CVT_LSP_WEBPASS 0x100

/* The option tables of lsp, resetp and the other policy commands. */
KDTOOL_API extern const struct go__option cvt__lsp_options[];
KDTOOL_API extern const struct go__option cvt__resetp_options[];
KDTOOL_API extern const struct go__option cvt__no_options[];

/* The policy table (built once; 122 rows in 15 classes). */
KDTOOL_API const cvt_dp_class *cvt__load_dp_table(void);
/* The rows of class_id, or null. */
KDTOOL_API const cvt_dp_row *cvt__dp_class_rows(int class_id);
/* The row of param and its class, or null. */
KDTOOL_API const cvt_dp_row *cvt__dp_find_row(uint32_t param, int *class_id);
/* Frees what the table and the value formatter keep. */
KDTOOL_API void cvt__free_dp_entries(void);
KDTOOL_API void cvt__free_dup_entries(void);
/* Resolves path (joined with the current directory already; size bytes)
 * in place to "", "class" or "class/policy": 1 with *class_id (0 for the
 * root) and *param (0 for a class or the root); 0 after a message. */
KDTOOL_API int cvt__find_policy(char *path, int size, int *class_id, uint32_t *param);
/* Parses a policy command's words (parser flags: 0 for setp and addp,
 * GO_OPTIONS_AFTER_NAMES for the others): 1, or 0 after the message with
 * *out freed. */
KDTOOL_API int cvt__parse_policy_options(int argc, char **argv, int flags,
                                         const struct go__option *table, cvt_dp_options *out);
KDTOOL_API void cvt__free_policy_options(cvt_dp_options *options);
/* Validates, stores and writes back (CVT_DP_* operation; the name list
 * holds the policy name, then its values): 1, with *style the row's style
 * word; 0 after a message. */
KDTOOL_API int cvt__set_policy_value(int operation, uint32_t param, cvt_dp_options *options,
                                     uint32_t *style);
/* The display text of param's current or default value: one text in buf
 * (size bytes) and *single, or lines in *list (kept until the next call);
 * *explicit_flag tells whether the class file sets it; decrypt shows a
 * password in clear. 1, or 0 after a message. */
KDTOOL_API int cvt__format_dp_value(uint32_t param, int which, char *buf, int size,
                                    const char **single, const struct tx_text_list **list,
                                    unsigned char *explicit_flag, int decrypt);
/* Prints one tree entry (class 0: the root; param 0: a class) and, unless
 * CVT_LSP_SELF, its contents. 1, or 0 when a value could not be shown. */
KDTOOL_API int cvt__dp_ls_1(int flags, int class_id, uint32_t param);
/* Resets one policy, a class's policies, or (class 0) every class's but
 * local's; the notification bits go into *notify. 1 when every reset
 * succeeded. */
KDTOOL_API int cvt__reset_policies(cvt_dp_options *options, int class_id, uint32_t param,
                                   int *notify);
KDTOOL_API int cvt__cdp(int argc, char **argv);
KDTOOL_API int cvt__pwdp(int argc, char **argv);
KDTOOL_API int cvt__lsp(int argc, char **argv);
KDTOOL_API int cvt__setp(int argc, char **argv);
KDTOOL_API int cvt__addp(int argc, char **argv);
KDTOOL_API int cvt__rmp(int argc, char **argv);
KDTOOL_API int cvt__resetp(int argc, char **argv);

/* ---- Backup and duplication windows ---- */

/* The two window families. */
#define CVT_WINDOWS_BACKUP 0
#define CVT_WINDOWS_DUPLICATION 1

/* The options of the window commands (cvt__parse_window_options). */
typedef struct cvt_window_options {
    unsigned char short_form;
    unsigned char times_given;
    unsigned char times_none;    /* "--times none": these days have no window */
    struct cvu_num_list *ranges; /* start/end pairs, seconds after midnight */
    struct tx_text_list *names;  /* the day specifiers */
} cvt_window_options;

KDTOOL_API extern const struct go__option cvt__lsbw_options[];
KDTOOL_API extern const struct go__option cvt__chbw_options[];

/* Parses a window command's words (family CVT_WINDOWS_*): 1, or 0 after the
 * message with *out freed. */
KDTOOL_API int cvt__parse_window_options(int family, int argc, char **argv, int flags,
                                         const struct go__option *table, cvt_window_options *out);
KDTOOL_API void cvt__free_window_options(cvt_window_options *options);
/* The current windows of a family into *list: 1, or 0 after the message. */
KDTOOL_API int cvt__read_backup_windows(struct qsk_bw_list *list);
KDTOOL_API int cvt__read_duplication_windows(struct qsk_bw_list *list);
/* Writes the list back (nothing under --dryrun) and marks the scheduler to
 * reread: 1, or 0 after the message. */
KDTOOL_API int cvt__write_backup_windows(const struct qsk_bw_list *list);
KDTOOL_API int cvt__write_duplication_windows(const struct qsk_bw_list *list);
/* The day specifiers as window entries without time ranges: 1, or 0
 * after the message with *list freed. */
KDTOOL_API int cvt__parse_day_specs(int family, const struct tx_text_list *names,
                                    struct qsk_bw_list *list);
KDTOOL_API int cvt__lsbw(int argc, char **argv);
KDTOOL_API int cvt__setbw(int argc, char **argv);
KDTOOL_API int cvt__addbw(int argc, char **argv);
KDTOOL_API int cvt__rmbw(int argc, char **argv);
KDTOOL_API int cvt__lsdw(int argc, char **argv);
KDTOOL_API int cvt__setdw(int argc, char **argv);
KDTOOL_API int cvt__adddw(int argc, char **argv);
KDTOOL_API int cvt__rmdw(int argc, char **argv);
KDTOOL_API int cvt__chkdw(int argc, char **argv);

/* ---- Dataset files ---- */

/* The options of the dataset commands (cvt__parse_ds_options). */
typedef struct cvt_ds_options {
    unsigned char no_query; /* CVT_CONFIRM_ALL with --nq */
    int long_form, short_form;
    unsigned char nocheck, noedit, dir, input, recursive, nowarn;
    struct tx_text_list *names;
} cvt_ds_options;

/* Modes of cvt__edit_dataset. */
#define CVT_DS_EDIT 0
#define CVT_DS_CREATE 1

/* Longest dataset name as typed, and longest resolved path. */
#define CVT_DS_NAME_MAX 127
#define CVT_DS_PATH_MAX 1024

/* The reserved dataset rows: the catalog's own dataset is neither removed
 * nor renamed. */
KDTOOL_API extern const cvt_reserved_name cvt__reserved_datasets[];
KDTOOL_API extern const struct go__option cvt__chkds_options[];
KDTOOL_API extern const struct go__option cvt__edds_options[];
KDTOOL_API extern const struct go__option cvt__lsds_options[];
KDTOOL_API extern const struct go__option cvt__mkds_options[];
KDTOOL_API extern const struct go__option cvt__query_options[];

/* Parses a dataset command's words: 1, or 0 after the message with *out
 * freed. */
KDTOOL_API int cvt__parse_ds_options(int argc, char **argv, int flags,
                                     const struct go__option *table, cvt_ds_options *out);
KDTOOL_API void cvt__free_name_options(cvt_ds_options *options);
/* A name joined with the current dataset directory into path
 * (CVT_DS_PATH_MAX bytes): 1, or 0 after the message. */
KDTOOL_API int cvt__resolve_ds_path(const char *name, char *path);
/* Lists one dataset directory (its path, the length of the listed path's
 * prefix, the depth): 1, or 0 after a message. */
KDTOOL_API int cvt__list_ds_dir(const cvt_ds_options *options, const char *path, int start,
                                int depth);
/* The problem reporter handed to the dataset language (data: a state byte,
 * set once the heading is printed). */
KDTOOL_API void cvt__dataset_problem(void *state, const char *dataset, int line, const char *text,
                                     int code, const char *token);
/* Parses and validates a dataset held as a cached file (warn: report empty
 * datasets): 1 when valid, else 0 with *err. */
KDTOOL_API int cvt__check_dataset(const char *name, struct cvcf_cached_file *file, int warn,
                                  int *err);
/* The create-and-edit procedure of mkds and edds: 1 on success. */
KDTOOL_API int cvt__edit_dataset(int mode, cvt_ds_options *options, const char *name);
KDTOOL_API int cvt__cdds(int argc, char **argv);
KDTOOL_API int cvt__pwdds(int argc, char **argv);
KDTOOL_API int cvt__lsds(int argc, char **argv);
KDTOOL_API int cvt__catds(int argc, char **argv);
KDTOOL_API int cvt__mkds(int argc, char **argv);
KDTOOL_API int cvt__edds(int argc, char **argv);
KDTOOL_API int cvt__chkds(int argc, char **argv);
KDTOOL_API int cvt__rends(int argc, char **argv);
KDTOOL_API int cvt__rmds(int argc, char **argv);
/* ---- Schedule commands ---- */

/* Codes of the schedule option tables. */
#define CVT_SOPT_TYPE 1
#define CVT_SOPT_COMMENT 2
#define CVT_SOPT_INPUTCOMMENT 3
#define CVT_SOPT_DATASET 4
#define CVT_SOPT_ADDDATASET 5
#define CVT_SOPT_RMDATASET 6
#define CVT_SOPT_DAY 7
#define CVT_SOPT_TIME 8
#define CVT_SOPT_LEVEL 9
#define CVT_SOPT_FAMILY 10
#define CVT_SOPT_EXPIRES 11
#define CVT_SOPT_ADDTRIGGER 12
#define CVT_SOPT_CHTRIGGER 13
#define CVT_SOPT_RMTRIGGER 14
#define CVT_SOPT_RESTRICT 15
#define CVT_SOPT_ADDRESTRICT 16
#define CVT_SOPT_RMRESTRICT 17
#define CVT_SOPT_LOCATION 18
#define CVT_SOPT_ADDLOCATION 19
#define CVT_SOPT_RMLOCATION 20
#define CVT_SOPT_SELECT 21
#define CVT_SOPT_ADDSELECT 22
#define CVT_SOPT_RMSELECT 23
#define CVT_SOPT_PRIORITY 24
#define CVT_SOPT_ENCRYPTION 25
#define CVT_SOPT_ENABLED 26
#define CVT_SOPT_DISABLED 27
#define CVT_SOPT_LONG 28
#define CVT_SOPT_SHORT 29
#define CVT_SOPT_CALENDAR 30
#define CVT_SOPT_TRIGGER 31
#define CVT_SOPT_NOQUERY 32

/* Schedule type masks (option values and filters). */
#define CVT_SCHED_MASK_BACKUP 1
#define CVT_SCHED_MASK_DUPLICATION 2
#define CVT_SCHED_MASK_VAULTING 4

/* Parse modes of cvt__parse_sched_options. */
#define CVT_SCHED_PARSE_MAKE 0
#define CVT_SCHED_PARSE_CHANGE 1

struct qsk_item;
struct qsk_schedule;
struct cvu_num_list;
struct cvu_ptr_list;

/* The options of a schedule command, parsed (free with
 * cvt__free_sched_options). Restriction lists hold uuid pairs. */
typedef struct cvt_sched_options {
    unsigned char no_query; /* CVT_CONFIRM_* for cvt__confirm */
    unsigned char long_form, short_form, add_trigger, priority_given, restrict_given;
    unsigned char add_restrict_given, clear_restricts, calendar_given, trigger_given;
    unsigned char ch_trigger, rm_trigger, encryption_given, select_given, add_select_given;
    unsigned char clear_selects, state_given, trigger_data, disabled, comment_given;
    unsigned char restrict_taken; /* an option of the three restriction options was taken */
    uint8_t type_mask;
    uint32_t n_level, n_family, n_expires, n_time, n_day;
    uint32_t priority, cal_month, cal_year, encryption;
    struct tx_text_list *restrict_texts, *add_restrict_texts, *rm_restrict_texts;
    struct tx_text_list *comments;
    struct tx_text_list *datasets, *add_datasets, *rm_datasets;
    struct tx_text_list *families;
    struct tx_text_list *locations, *add_locations, *rm_locations;
    struct tx_text_list *names;
    uu_list *restricts, *add_restricts, *rm_restricts;
    uu_list *selects, *add_selects, *rm_selects;
    struct cvu_num_list *triggers, *rm_triggers, *ch_triggers;
    struct cvu_num_list *times, *levels, *expires; /* expires: (count, unit) pairs */
    struct qsk_item *items, *items_tail;
} cvt_sched_options;

KDTOOL_API extern const struct go__option cvt__mksched_options[];
KDTOOL_API extern const struct go__option cvt__chsched_options[];
KDTOOL_API extern const struct go__option cvt__lssched_options[];
KDTOOL_API extern const struct go__option cvt__rmsched_options[];
/* Type mask 1, 2, 4 to type 0, 1, 2; -1 for any other mask. */
KDTOOL_API int cvt__sched_type_from_mask(int mask);
/* Type 0, 1, 2 to mask 1, 2, 4; 0 for any other type. */
KDTOOL_API int cvt__sched_mask_from_type(int type);
/* Parses a schedule command's words (word 0 the command) against table in
 * mode CVT_SCHED_PARSE_*, then checks the trigger data and deals it to the
 * --day triggers: 1, or 0 after the first error's message (or an
 * interrupt) with *out freed. */
KDTOOL_API int cvt__parse_sched_options(int argc, char **argv, const struct go__option *table,
                                        int mode, cvt_sched_options *out);
KDTOOL_API void cvt__free_sched_options(cvt_sched_options *options);
/* The restriction texts parsed in the form of the type mask into the set,
 * add and remove pairs: 1, or 0 after the messages (every entry tried). */
KDTOOL_API int cvt__parse_sched_restricts(cvt_sched_options *options, int mask);
/* Each entry of list that is not a uuid text becomes the uuid text of the
 * location of that name: 1, or 0 after the messages (every entry tried).
 * A null list passes. */
KDTOOL_API int cvt__resolve_location_names(struct tx_text_list *list);
/* Each location uuid text of locations appended to *pairs as (nil CAP,
 * location) unless there already: 1, or 0 after a message. */
KDTOOL_API int cvt__vault_location_restricts(const struct tx_text_list *locations, uu_list **pairs);
/* 1 when the two triggers are equal as the duplicate check counts them:
 * day part, time, level; the expiry when a has one; the family when both
 * have one. */
KDTOOL_API int cvt__triggers_equal(const struct qsk_item *a, const struct qsk_item *b);
/* 1 when a trigger of a equals one of b, or (b null) two triggers of a
 * are equal. */
KDTOOL_API int cvt__find_duplicate_trigger(const struct qsk_item *a, const struct qsk_item *b);
/* Appends a copy of every trigger of from to the list (*head, *tail): 1, or
 * 0 after "Error: can't allocate schedule item". */
KDTOOL_API int cvt__copy_trigger_list(const struct qsk_item *from, struct qsk_item **head,
                                      struct qsk_item **tail);
/* Edits a pair list as cvt__edit_uuid_list edits a uuid list, a pair at a
 * time: set replaces (one (nil, nil) pair empties), add appends pairs not
 * there, remove deletes those there. */
KDTOOL_API int cvt__edit_restrict_pairs(uu_list **list, const uu_list *set, const uu_list *add,
                                        const uu_list *remove, int *err);
/* Appends object to *list unless an object with its uuid is there: 1 added,
 * 2 already there (the caller keeps it), 0 with *err. */
KDTOOL_API int cvt__add_unique_object(struct cvu_ptr_list **list, struct qob_object *object,
                                      int *err);
/* 1 when the schedule's settings suit its type, its locations exist (no
 * storage location for duplication) and its families' origin locations
 * suit its restrictions; else 0 after the message. */
KDTOOL_API int cvt__check_sched(const struct qsk_schedule *schedule);
/* Whether device restrictions (host, device pairs) fit the location the
 * media family is kept at: 1, or 0 after the message. */
KDTOOL_API int cvt__check_family_restrictions(const char *family, const struct uu_list *restrictions);
/* The change check of the catalog schedule (object: the options): 1
 * refuses a dataset option, a first level other than full or encryption. */
KDTOOL_API int cvt__check_catalog_sched(const char *name, int operation, void *object, int extra);
/* The reserved schedule rows (ended by a row with a null name). */
KDTOOL_API extern const cvt_reserved_name cvt__reserved_schedules[];
/* The days of the calendar month of options on which a trigger (of those
 * --trigger lists) applies, " %d" each, into buf; "none" for none. */
KDTOOL_API char *cvt__sched_calendar(const struct qsk_schedule *schedule,
                                     const cvt_sched_options *options, char *buf, int size);
/* Shows the schedule named name as the options ask: 1 shown or skipped by
 * the type filter, 0 after "Error: cannot read schedule '%s'". */
KDTOOL_API int cvt__show_sched(const cvt_sched_options *options, const char *name);
/* The handlers of the table: 0 success, 1 failure. A success of mksched,
 * chsched, rensched or rmsched has the scheduler read the schedules. */
KDTOOL_API int cvt__mksched(int argc, char **argv);
KDTOOL_API int cvt__chsched(int argc, char **argv);
KDTOOL_API int cvt__lssched(int argc, char **argv);
KDTOOL_API int cvt__rensched(int argc, char **argv);
KDTOOL_API int cvt__rmsched(int argc, char **argv);

/* ---- Storage selector commands ---- */

/* Codes of the storage selector option tables. */
#define CVT_SSOPT_CONTENT 1
#define CVT_SSOPT_ADDCONTENT 2
#define CVT_SSOPT_RMCONTENT 3
#define CVT_SSOPT_DBNAME 4
#define CVT_SSOPT_ADDDBNAME 5
#define CVT_SSOPT_RMDBNAME 6
#define CVT_SSOPT_DBID 7
#define CVT_SSOPT_ADDDBID 8
#define CVT_SSOPT_RMDBID 9
#define CVT_SSOPT_HOST 10
#define CVT_SSOPT_ADDHOST 11
#define CVT_SSOPT_RMHOST 12
#define CVT_SSOPT_RESTRICTION 13
#define CVT_SSOPT_ADDRESTRICTION 14
#define CVT_SSOPT_RMRESTRICTION 15
#define CVT_SSOPT_COPYNUMBER 16
#define CVT_SSOPT_FAMILY 17
#define CVT_SSOPT_ENCRYPTION 18
#define CVT_SSOPT_WAITTIME 19
#define CVT_SSOPT_LONG 20
#define CVT_SSOPT_SHORT 21
#define CVT_SSOPT_NOQUERY 22

/* Bits of the "*" words. */
#define CVT_SSEL_ALL_NAMES 1
#define CVT_SSEL_ALL_IDS 2
#define CVT_SSEL_ALL_HOSTS 4

/* The set, add or remove part of the storage selector options. */
typedef struct cvt_ssel_part {
    uint8_t all;     /* CVT_SSEL_ALL_* given as "*" */
    uint8_t content; /* content bits */
    struct tx_text_list *db_names, *db_ids, *host_names, *restrict_texts;
    uu_list *hosts;        /* the uuids of host_names */
    uu_list *restrictions; /* (host, device) pairs */
} cvt_ssel_part;

/* The options of a storage selector command, parsed (free with
 * cvt__free_ssel_options). */
typedef struct cvt_ssel_options {
    unsigned char no_query; /* CVT_CONFIRM_* for cvt__confirm */
    unsigned char long_form, short_form, wait_given, copy_given, family_given;
    unsigned char clear_restrictions, encryption_given;
    int wait_unit, wait_count;
    int copy_number;
    char family[25];
    uint8_t encryption;
    cvt_ssel_part set, add, rm;
    struct tx_text_list *names;
} cvt_ssel_options;

KDTOOL_API extern const struct go__option cvt__mkssel_options[];
KDTOOL_API extern const struct go__option cvt__chssel_options[];
KDTOOL_API extern const struct go__option cvt__lsssel_options[];
KDTOOL_API extern const struct go__option cvt__rmssel_options[];
/* Parses a storage selector command's words (word 0 the command) and runs
 * the cross-checks: 1, or 0 after the messages with *out freed. */
KDTOOL_API int cvt__parse_ssel_options(int argc, char **argv, const struct go__option *table,
                                       cvt_ssel_options *out);
KDTOOL_API void cvt__free_ssel_options(cvt_ssel_options *options);
/* Content words into *mask: 1, or 0 after a message. */
KDTOOL_API int cvt__parse_ssel_content(const char *text, uint8_t *mask);
/* One encryption word (empty: the default) into *setting: 1, or 0 after
 * a message. */
KDTOOL_API int cvt__parse_ssel_encryption(const char *text, uint8_t *setting);
/* Host names ("*" alone: CVT_SSEL_ALL_HOSTS in *all) into part: 1, or 0
 * after a message. */
KDTOOL_API int cvt__parse_ssel_objects(const char *text, cvt_ssel_part *part);
/* 1 when no entry of add is in remove; else 0 after the first one's
 * message. */
KDTOOL_API int cvt__check_add_remove_overlap(const struct tx_text_list *add,
                                             const struct tx_text_list *remove);
/* 1 when the selector is complete, suits its family's origin location and
 * overlaps no other selector; else 0 after the message. */
KDTOOL_API int cvt__check_ssel(const struct qob_object *selector);
/* 1 when the two selectors cover some backup alike: databases, hosts,
 * content and copy number. */
KDTOOL_API int cvt__ssel_overlap(const struct qob_object *a, const struct qob_object *b);
/* Edits the selector's name (bit CVT_SSEL_ALL_NAMES) or id list by the
 * options: 1, or 0 after a message. */
KDTOOL_API int cvt__edit_ssel_db_list(struct qob_object *selector, int bit,
                                      const cvt_ssel_options *options);
/* Edits the selector's host and restriction lists: 1, or 0 after a
 * message. */
KDTOOL_API int cvt__edit_ssel_uuid_list(struct qob_object *selector,
                                        const cvt_ssel_options *options);
/* Appends the selection words of the filters to *text (at most max
 * characters): 1, or 0 after "Error: enum expression too long.". */
KDTOOL_API int cvt__add_content_filter(const cvt_ssel_options *options, char *text, int max);
/* The handlers of the table: 0 success, 1 failure. No daemon is told. */
KDTOOL_API int cvt__mkssel(int argc, char **argv);
KDTOOL_API int cvt__chssel(int argc, char **argv);
KDTOOL_API int cvt__lsssel(int argc, char **argv);
KDTOOL_API int cvt__renssel(int argc, char **argv);
KDTOOL_API int cvt__rmssel(int argc, char **argv);

/* ---- Job summary commands ---- */

/* Codes of the summary option tables. */
#define CVT_JOPT_DAYS 1
#define CVT_JOPT_REPORTTIME 2
#define CVT_JOPT_COVERS 3
#define CVT_JOPT_SINCE 4
#define CVT_JOPT_MAILTO 5
#define CVT_JOPT_ADDMAILTO 6
#define CVT_JOPT_RMMAILTO 7
#define CVT_JOPT_HOST 8
#define CVT_JOPT_ADDHOST 9
#define CVT_JOPT_RMHOST 10
#define CVT_JOPT_COMMENT 11
#define CVT_JOPT_INPUTCOMMENT 12
#define CVT_JOPT_LONG 13
#define CVT_JOPT_SHORT 14
#define CVT_JOPT_NOQUERY 15
/* The job kind options: CVT_JOPT_KIND + index in cvt__sum_kinds. */
#define CVT_JOPT_KIND 32

/* The job kinds of a summary, in option order. */
#define CVT_SUM_KINDS 11
typedef struct cvt_sum_kind {
    const char *word;  /* the option's name */
    const char *label; /* its line in lssum -l */
    uint32_t flag;     /* QSM_FLAG_* */
    int by_default;    /* set by mksum when not given */
} cvt_sum_kind;
/* In option order, which is also the order of lssum -l. */
KDTOOL_API extern const cvt_sum_kind cvt__sum_kinds[CVT_SUM_KINDS];

/* The options of a summary command, parsed (free with
 * cvt__free_sum_options). */
typedef struct cvt_sum_options {
    unsigned char no_query; /* CVT_CONFIRM_* for cvt__confirm */
    unsigned char long_form, short_form, time_given, days_given, covers_given, since_given;
    unsigned char comment_given;
    unsigned char kinds[CVT_SUM_KINDS]; /* 0, CVT_YES, CVT_NO */
    struct tx_text_list *comments;
    struct tx_text_list *mailto, *add_mailto, *rm_mailto;
    struct tx_text_list *hosts, *add_hosts, *rm_hosts;
    uint32_t days;
    int32_t time;
    int32_t span_mode, span_value, span_unit;
    struct tx_text_list *names;
} cvt_sum_options;

KDTOOL_API extern const struct go__option cvt__mksum_options[];
KDTOOL_API extern const struct go__option cvt__chsum_options[];
KDTOOL_API extern const struct go__option cvt__lssum_options[];
KDTOOL_API extern const struct go__option cvt__rmsum_options[];
/* Parses a summary command's words (word 0 the command): 1, or 0 after the
 * first error's message (or an interrupt) with *out freed. */
KDTOOL_API int cvt__parse_sum_options(int argc, char **argv, const struct go__option *table,
                                      cvt_sum_options *out);
KDTOOL_API void cvt__free_sum_options(cvt_sum_options *options);
/* Each entry of list without "@" that is not a uuid text becomes the uuid
 * text of the user of that name: 1, or 0 after the messages (every entry
 * tried). A null list passes. */
KDTOOL_API int cvt__resolve_mail_users(struct tx_text_list *list);
/* Each entry of list that is not a uuid text becomes the host's uuid
 * text: 1, or 0 after the messages. */
KDTOOL_API int cvt__resolve_host_names(struct tx_text_list *list);
/* 1 when a summary of flags selects some jobs; else 0 after the message
 * naming the summary. */
KDTOOL_API int cvt__check_sum_selection(const char *name, uint32_t flags);
/* The change check of the catalog summary (object: the options): 1
 * refuses --catalog no or --subjobs no. */
KDTOOL_API int cvt__check_catalog_sum(const char *name, int operation, void *object, int extra);
/* The reserved summary rows (ended by a row with a null name). */
KDTOOL_API extern const cvt_reserved_name cvt__reserved_summaries[];
/* Shows the summary named name as the options ask: 1, or 0 after
 * "Error: cannot read summary '%s'". */
KDTOOL_API int cvt__show_sum(const cvt_sum_options *options, const char *name);
/* The handlers of the table: 0 success, 1 failure. A success of mksum,
 * chsum, rensum or rmsum has the scheduler reread its configuration. */
KDTOOL_API int cvt__mksum(int argc, char **argv);
KDTOOL_API int cvt__chsum(int argc, char **argv);
KDTOOL_API int cvt__lssum(int argc, char **argv);
KDTOOL_API int cvt__rensum(int argc, char **argv);
KDTOOL_API int cvt__rmsum(int argc, char **argv);

/* ---- Device locations ---- */

/* Makes the location named name that device (or none) owns: the comment
 * "KDN-generated location for <kind> <name>" (or "KDN-generated
 * location"), tied to the device, with the generated flag; *out (may be
 * null) gets its uuid, nil under --dryrun, where nothing is made. 0 after
 * a message when it cannot be made. */
KDTOOL_API int cvt__make_device_location(const char *name, const struct qob_object *device,
                                         uu_uuid *out);
/* 1 when the device's location (its uuid) may go with the device: the
 * removal checks in device mode. */
KDTOOL_API int cvt__check_device_location(const uu_uuid *location);
/* Removes the location of that name: 1 removed, absent, or under
 * --dryrun; 0 after a message. */
KDTOOL_API int cvt__remove_location(const char *name);
/* Renames a device's location old to new and, when it is tied to a device
 * still there, renews its generated comment with the new name (a failed
 * comment update is reported but does not fail the rename). 0 after a
 * message when the rename failed. */
KDTOOL_API int cvt__rename_device_location(const char *old_name, const char *new_name);

/* ---- Device options, attach points and device lists ---- */

/* Option codes of the device option tables (the low bits of a row's code). */
enum {
    CVT_DEVOPT_NQ = 1, CVT_DEVOPT_LONG, CVT_DEVOPT_SHORT, CVT_DEVOPT_ATTACH, CVT_DEVOPT_ADDATTACH,
    CVT_DEVOPT_RMATTACH, CVT_DEVOPT_DTE, CVT_DEVOPT_ERATE, CVT_DEVOPT_LIBRARY, CVT_DEVOPT_TYPE,
    CVT_DEVOPT_BARCODESREQUIRED, CVT_DEVOPT_AUTOCLEAN, CVT_DEVOPT_CLEANEMPTIEST, CVT_DEVOPT_AUTOMOUNT,
    CVT_DEVOPT_UNLOADREQUIRED, CVT_DEVOPT_DEBUG, CVT_DEVOPT_AUDITMOVES, CVT_DEVOPT_ENCRYPTION,
    CVT_DEVOPT_BARCODEREADER, CVT_DEVOPT_CLEANINTERVAL, CVT_DEVOPT_USAGE, CVT_DEVOPT_BLOCKINGFACTOR,
    CVT_DEVOPT_MAXBLOCKINGFACTOR, CVT_DEVOPT_CURRENT, CVT_DEVOPT_USELIST, CVT_DEVOPT_WWN, CVT_DEVOPT_HOST,
    CVT_DEVOPT_SINCE, CVT_DEVOPT_SECOUNT, CVT_DEVOPT_IEECOUNT, CVT_DEVOPT_QUERYFREQ, CVT_DEVOPT_SERIAL,
    CVT_DEVOPT_VSN, CVT_DEVOPT_MODEL, CVT_DEVOPT_MINWRITABLE, CVT_DEVOPT_EJECTION, CVT_DEVOPT_CLASS,
    CVT_DEVOPT_ZANTU, CVT_DEVOPT_LSM, CVT_DEVOPT_PANEL, CVT_DEVOPT_DRIVE, CVT_DEVOPT_CAPID, CVT_DEVOPT_PORT,
    CVT_DEVOPT_ZANID, CVT_DEVOPT_USERID, CVT_DEVOPT_UPDATESERIAL, CVT_DEVOPT_MIGRATE, CVT_DEVOPT_INSERVICE,
    CVT_DEVOPT_NOTINSERVICE, CVT_DEVOPT_READ, CVT_DEVOPT_WRITE, CVT_DEVOPT_OVERWRITE,
    /* valueless flags */
    CVT_DEVOPT_IN, CVT_DEVOPT_ME, CVT_DEVOPT_MOUNTED, CVT_DEVOPT_ALL, CVT_DEVOPT_RESERVED,
    CVT_DEVOPT_NOHIERARCHY, CVT_DEVOPT_NOTYPE, CVT_DEVOPT_RESERVATIONS, CVT_DEVOPT_NOWARN,
    CVT_DEVOPT_UNLOAD, CVT_DEVOPT_NOREWIND, CVT_DEVOPT_UNMOUNT, CVT_DEVOPT_NOUPDATE, CVT_DEVOPT_QUIET,
    CVT_DEVOPT_VERBOSE, CVT_DEVOPT_MISSING, CVT_DEVOPT_DESCRIPTION, CVT_DEVOPT_NOCOMM,
    CVT_DEVOPT_NODISPLAY, CVT_DEVOPT_DUMPFILE, CVT_DEVOPT_CLEAR, CVT_DEVOPT_GEOMETRY, CVT_DEVOPT_BORROWED,
    CVT_DEVOPT_VIRTUAL
};

/* Device kinds of an option record (the device object's kind bits). */
#define CVT_DEV_TAPE 0x1000
#define CVT_DEV_LIBRARY 0x2000
#define CVT_DEV_CAP 0x4000
/* Bits of zantu_position. */
#define CVT_ZPOS_LSM 0x1
#define CVT_ZPOS_PANEL 0x2
#define CVT_ZPOS_DRIVE 0x4
/* Device object flags mkdev sets beside the kind (the device layer's own
 * bits; QDE_FLAG_* and RVD_FLAG_* name the rest). */
#define CVT_DEVF_AUTOMOUNT 0x10
#define CVT_DEVF_BARCODES_REQUIRED 0x40
#define CVT_DEVF_DEBUG 0x80
#define CVT_DEVF_AUTOCLEAN 0x100
#define CVT_DEVF_CLEAN_EMPTIEST 0x200
#define CVT_DEVF_AUDIT_MOVES 0x10000
#define CVT_DEVF_UNLOAD_REQUIRED 0x100000
#define CVT_DEVF_UNLOAD_EXPLICIT 0x400000
#define CVT_DEVF_VIRTUAL 0x800000
#define CVT_DEVF_HW_ENCRYPT 0x4000000
#define CVT_DEVF_VTL 0x8000000
/* The dte of a ZANTU drive or cap: this bit and the packed position. */
#define CVT_DTE_ZANTU 0x80000000u

/* The options of a device command, parsed (zeroed first; free with
 * cvt__free_device_options). Seen flags and yes/no states as named. */
typedef struct cvt_device_options {
    uint8_t noquery, long_count, short_count;
    uint8_t erate_seen, dte_seen, barcodereader_seen, cleaninterval_seen, blocking_seen,
        max_blocking_seen;
    uint8_t in, me, mounted, all, reserved, nohierarchy, notype, reservations, nowarn, unload,
        norewind, unmount, noupdate, quiet, verbose, missing, description, nocomm;
    uint8_t usage_seen, nodisplay, dumpfile, clear, since_seen, geometry, borrowed, virtual_dev;
    uint8_t secount_seen, ieecount_seen, queryfreq_seen, minwritable_seen, ejection_seen;
    uint8_t zantu_class, capid_seen, zantu_position, port_seen, zanid_seen, updateserial;
    uint8_t migrate_seen, encryption_seen;
    uint8_t encryption, vtl_class, barcodesrequired, autoclean, cleanemptiest, auditmoves;
    uint8_t service_state, automount, unloadrequired, debug;
    uint8_t barcode_reader; /* 0 default, 1 no, 2 yes */
    uint8_t ejection;       /* 1 automatic, 2 on demand, 4 manual */
    uint8_t library_is_virtual, library_is_zantu;
    uint32_t device_type; /* CVT_DEV_*, 0 not given */
    int32_t error_rate, dte, se_count, iee_count, query_frequency, since, mount_mode;
    int32_t clean_count, usage_count;
    uint32_t clean_unit, usage_unit;
    int32_t attach_option; /* CVT_DEVOPT_ATTACH, _ADDATTACH, _RMATTACH or 0 */
    int32_t blocking_factor, max_blocking_factor;
    char *library_name, *wwn, *uselist, *current, *aspec, *migrate_name, *model, *serial, *vsn;
    struct qob_object *hosts; /* chained through next, in the order given */
    uu_uuid library_uuid;
    struct tx_text_list *names;
    int32_t min_writable_volumes, lsm, panel, drive, capid, zantu_port, zanid;
    char *zantu_userid;
} cvt_device_options;

/* One attach point: host, raw device name and hardware address. */
typedef struct cvt_attachment {
    struct cvt_attachment *next;
    char host[128];
    uu_uuid host_uuid;
    char raw[128];
    char scsi_device[128];
    char st_device[128];
    int32_t st_controller, st_target, st_lun; /* -1 when absent */
} cvt_attachment;

/* Flags of cvt__resolve_devices. */
#define CVT_RESOLVE_REPORT 0x1
#define CVT_RESOLVE_NO_HIERARCHY 0x2

KDTOOL_API extern const struct go__option cvt__mkdev_options[];
/* Parses a device command's words (word 0 the command) against table into
 * *out and runs the cross-checks: 1, or 0 after the messages with *out
 * released. */
KDTOOL_API int cvt__parse_device_options(int argc, char **argv, const struct go__option *table,
                                         cvt_device_options *out);
KDTOOL_API void cvt__free_device_options(cvt_device_options *options);
/* A decimal from min to max into *value with *seen set: 1; an empty text
 * stores 0: 2; 0 after the message (a second occurrence, no number, out of
 * range) with nothing changed. */
KDTOOL_API int cvt__parse_int_option(const char *name, uint8_t *seen, int32_t *value, int min,
                                     int max, const char *text);
/* The error rate of the devices class; 8 when it cannot be read. */
KDTOOL_API int cvt__default_error_rate(void);
/* One attach point "host:raw[+key=value...]" into *out (text is changed):
 * 1, or 0 (no message) when malformed. A host, raw name or name value of
 * more than 127 characters is malformed. */
KDTOOL_API int cvt__parse_aspec(char *text, cvt_attachment *out);
/* Attach points separated by commas or blanks appended to *list. */
KDTOOL_API int cvt__parse_aspec_list(const char *text, cvt_attachment **list);
KDTOOL_API void cvt__free_aspec_list(cvt_attachment **list);
/* The devices of names (null or empty: all) into *list (chained through
 * next; free with qob__free_list), libraries with their members unless
 * CVT_RESOLVE_NO_HIERARCHY; positions (may be null) gets each listed
 * name's attachment position (-1 none). 1 when every name resolved, else
 * 0 with *err the first error (the list still handed out). */
KDTOOL_API int cvt__resolve_devices(int flags, const struct tx_text_list *names,
                                    struct qob_object **list, struct tx_text_list **positions,
                                    int *err);
/* Inserts device into *list (freed when its uuid is listed already). */
KDTOOL_API void cvt__insert_device_sorted(struct qob_object **list, struct qob_object *device,
                                          int hierarchical);

/* ---- Device creation ---- */

/* 1 when no other device (not device, null for none) has the attach
 * point (same host and raw name; with zan_id >= 0 only devices of that zan
 * id clash); 0 after the messages. */
KDTOOL_API int cvt__check_attach_unique(const cvt_attachment *attachment, const char *wwn,
                                        int zan_id, const uu_uuid *device);
/* 1 when no other drive (cap with cap set) of library has number. */
KDTOOL_API int cvt__check_dte_unique(int number, const uu_uuid *library, const uu_uuid *device,
                                     int cap);
/* Drop (with a warning) or refuse the options that do not apply. */
KDTOOL_API int cvt__check_virtual_options(int is_virtual, int is_library, cvt_device_options *o);
KDTOOL_API int cvt__check_zantu_options(int zantu, uint32_t kind, cvt_device_options *o);
/* 1 only for the host type code of Linux (15). */
KDTOOL_API int cvt__zantu_os_ok(int ostype);
/* The first 8 characters of a new uuid's text, zero-filled to size. */
KDTOOL_API void cvt__make_vsn(char *buf, int size);
/* Library-manager attributes of a drive in a library (current, use list,
 * usage), through kdrobotd or, when it cannot be reached, the drive's
 * database file. 0 after the message. */
KDTOOL_API int cvt__set_drive_lm_attrs(const cvt_device_options *o, const struct qob_object *device,
                                       int new_in_library);
KDTOOL_API int cvt__mkdev(int argc, char **argv);

/* ---- Library commands ---- */

/* Target mask bits of cvt__run_library_op. */
#define CVT_LIB_DRIVE 0x1
#define CVT_LIB_LIBRARY 0x2
#define CVT_LIB_STANDALONE 0x4
#define CVT_LIB_DRIVE_FIRST 0x8
/* The kdtar option text's room, terminator included. */
#define CVT_KDTAR_OPTIONS_SIZE 64

/* Runs library operation (RLM_CMD_*) with the command's words, the
 * target taken from --library/-L, --drive/-D and the library and drive
 * variables; 1 when a fetch, open or close failed, else 0. */
KDTOOL_API int cvt__run_library_op(int operation, int argc, char **argv, int mask);
/* The cookie of a borrowed drive, 0 when it is not borrowed. */
KDTOOL_API uint32_t cvt__borrow_cookie(const char *drive);
/* The setter of "library" and "drive". */
KDTOOL_API int cvt__set_library_drive_var(int operation, int variable, char *value);
KDTOOL_API int cvt__movevol(int argc, char **argv);
KDTOOL_API int cvt__loadvol(int argc, char **argv);
KDTOOL_API int cvt__unloadvol(int argc, char **argv);
KDTOOL_API int cvt__inventory(int argc, char **argv);
KDTOOL_API int cvt__identifyvol(int argc, char **argv);
KDTOOL_API int cvt__insertvol(int argc, char **argv);
KDTOOL_API int cvt__extractvol(int argc, char **argv);
KDTOOL_API int cvt__labelvol(int argc, char **argv);
KDTOOL_API int cvt__reusevol(int argc, char **argv);
KDTOOL_API int cvt__setvol(int argc, char **argv);
KDTOOL_API int cvt__unlabelvol(int argc, char **argv);
KDTOOL_API int cvt__opendoor(int argc, char **argv);
KDTOOL_API int cvt__closedoor(int argc, char **argv);
KDTOOL_API int cvt__clean(int argc, char **argv);
KDTOOL_API int cvt__importvol(int argc, char **argv);
KDTOOL_API int cvt__exportvol(int argc, char **argv);
/* borrowdev, returndev: 1 when every drive was handled, 0 after an error. */
KDTOOL_API int cvt__borrowdev(int argc, char **argv);
KDTOOL_API int cvt__returndev(int argc, char **argv);

/* ---- Volumes, backup sections and pieces ---- */

/* Volume set choices of cvt__select_volumes (CVT_VS_*). */
#define CVT_VS_UNIQUE 0x1    /* refuse a vol-spec that matches more than one entry */
#define CVT_VS_SINGLES 0x2   /* keep volume sets apart: every match is one volume */
#define CVT_VS_AS_SETS 0x4   /* offer a whole volume set as one entry */
#define CVT_VS_ASK 0x8       /* always list and ask, even for a single match */
#define CVT_VS_ALL 0x10      /* apply to every match without listing or asking */
#define CVT_VS_GO_ON 0x20    /* go on after a failed operation */
/* --vsopt values. */
#define CVT_VSOPT_NONE 0
#define CVT_VSOPT_IGNORE 1
#define CVT_VSOPT_PROMPT 2
#define CVT_VSOPT_ALL 3
/* --attribute bits. */
#define CVT_VATTR_OPEN 0x1
#define CVT_VATTR_CLOSED 0x2
#define CVT_VATTR_EXPIRED 0x4
#define CVT_VATTR_UNEXPIRED 0x8
#define CVT_VATTR_RECYCLABLE 0x10
/* The time that --expiresat never stores, and the first time that means
 * never. */
#define CVT_TIME_NEVER_SET 2147397247
#define CVT_TIME_NEVER 2147310847

/* The volume option record of lsvol, chvol, recallvol and releasevol (all
 * zero before cvt__parse_volume_options). */
typedef struct cvt_volume_options {
    int long_count;
    unsigned char short_form, all, relation, novid, nobarcode, members, duplicates;
    unsigned char noheader, contents;
    unsigned char immediate, relocate, force, nomovement, notintransit;
    unsigned char catalog_mark, library_mark;
    unsigned attributes; /* CVT_VATTR_* */
    struct tx_text_list *vids, *vsets, *dsets, *barcodes, *families, *locations, *piecenames;
    struct cvu_num_list *oids;
    int rotation_count;
    uu_uuid rotation; /* nil: none (an empty value removes the policy) */
    int tolocation_count;
    uu_uuid tolocation; /* nil: none */
    unsigned char tolocation_active;
    int duppolicy_count;
    uu_uuid duppolicy;
    char dup_kind; /* 'C' content managed, 'T' time managed, 0 none */
    unsigned char missing; /* CVT_YES, CVT_NO, 0 */
    unsigned char expires_given, retain_given, vsopt;
    int32_t expires_at;
    int retain_count, retain_unit;
} cvt_volume_options;

extern const struct go__option cvt__lsvol_options[];
extern const struct go__option cvt__chvol_options[];
extern const struct go__option cvt__recallvol_options[];
extern const struct go__option cvt__releasevol_options[];

/* Parses argv (the command name first) with table into o: 1, or 0 after
 * the message (o freed). */
KDTOOL_API int cvt__parse_volume_options(int argc, char **argv, int flags,
                                         const struct go__option *table, cvt_volume_options *o);
KDTOOL_API void cvt__free_volume_options(cvt_volume_options *o);

/* A per-volume operation of cvt__select_volumes: the volumes connection,
 * the caller's context and a copy of the volume record (QDB_VOLUME_LEN
 * bytes, host order); 1 done, 0 failed. */
typedef int (*cvt_volume_op)(qdb_rhandle *db, void *context, unsigned char *volume, int *err);
/* The vol-spec selection: each volume id, then each barcode, is matched
 * against the volumes table, volume sets expanded (CVT_VS_*), the user asked
 * where the flags and the matches say so, and op run on each chosen volume.
 * 1 when all went well; 0 with *err (QDB_ERR_NOT_FOUND, CVT_ERR_USER_QUIT,
 * CVT_ERR_DUPLICATES, the operation's or the catalog's). */
KDTOOL_API int cvt__select_volumes(int flags, const struct tx_text_list *vids,
                                   const struct tx_text_list *barcodes, cvt_volume_op op,
                                   void *context, int *err);

/* The handlers. */
KDTOOL_API int cvt__lsvol(int argc, char **argv);
KDTOOL_API int cvt__chvol(int argc, char **argv);
KDTOOL_API int cvt__releasevol(int argc, char **argv);
KDTOOL_API int cvt__recallvol(int argc, char **argv);
/* dupvol: a duplication job; its data's flags. */
#define CVT_DUP_ON_DEMAND 0x1 /* asked for by hand */
#define CVT_DUP_MIGRATE 0x2   /* the copy replaces the volume */
KDTOOL_API int cvt__dupvol(int argc, char **argv);
KDTOOL_API int cvt__rmvol(int argc, char **argv);
KDTOOL_API int cvt__lssection(int argc, char **argv);
KDTOOL_API int cvt__rmsection(int argc, char **argv);
KDTOOL_API int cvt__lspiece(int argc, char **argv);
KDTOOL_API int cvt__rmpiece(int argc, char **argv);
/* vault: a vaulting scan job; CVT_JOB_AT_TIME marks one that starts at the
 * time --at gave. */
#define CVT_JOB_AT_TIME 0x10000
KDTOOL_API int cvt__vault(int argc, char **argv);

/* The vol-spec's choices (cvt__find_volume_choices): copies of volume
 * records (QDB_VOLUME_LEN bytes, host order) in match order, each with its
 * marker (CVT_CHOICE_*) and the entry number cvt__choose_volumes shows. */
#define CVT_CHOICE_SINGLE 0     /* a volume on its own */
#define CVT_CHOICE_SET_FIRST 1  /* the first volume of a set offered as one entry */
#define CVT_CHOICE_SET_MEMBER 2 /* a further member of such a set */
typedef struct cvt_volume_choice {
    unsigned char *record;
    int marker;
    int number;
} cvt_volume_choice;
typedef struct cvt_volume_choices {
    cvt_volume_choice *entries;
    int count;
} cvt_volume_choices;
/* Every volume whose volume id (item QDB_ITEM_VOLUME_ID) or barcode
 * (QDB_ITEM_VOLUME_TAG) is text, sets expanded as flags (CVT_VS_*) say, into
 * *out (empty first; free with cvt__free_volume_choices). 1, or 0 after the
 * message with *err (QDB_ERR_NOT_FOUND for no match, CVT_ERR_NO_MEMORY, the
 * catalog's). */
KDTOOL_API int cvt__find_volume_choices(qdb_rhandle *db, int flags, int item, const char *text,
                                        cvt_volume_choices *out, int *err);
KDTOOL_API void cvt__free_volume_choices(cvt_volume_choices *choices);
/* Lists the choices of spec and asks where flags and the matches say so,
 * then runs op on each chosen entry in list order: 1 when all went well
 * (nothing chosen included); 0 with *err (CVT_ERR_USER_QUIT,
 * CVT_ERR_DUPLICATES, the operation's). */
KDTOOL_API int cvt__choose_volumes(qdb_rhandle *db, int flags, const char *spec,
                                   cvt_volume_choices *choices, cvt_volume_op op, void *context,
                                   int *err);
/* 1 when the volume set of volume (a record as above) is whole: every
 * member readable, naming the same first volume, linked back to the one
 * before it, and volume met on the way unless it duplicates another. 0
 * after the messages (the volume then counts as a single volume). */
KDTOOL_API int cvt__check_volume_set(qdb_rhandle *db, const unsigned char *volume);

typedef struct cvt_section_options cvt_section_options;

/* 1 when volume (a record as above) is one that lsvol's selectors in o
 * choose; vsets and dsets hold the first and orig volume OIDs that --vset
 * and --dset named (null: none). */
KDTOOL_API int cvt__volume_matches(const unsigned char *volume, const cvt_volume_options *o,
                                   const struct cvu_num_list *vsets,
                                   const struct cvu_num_list *dsets);
/* Lists every backup section of volume, deleted ones included, in o's form
 * (default or --short, --noheader): 1, or 0 after the message. */
KDTOOL_API int cvt__list_volume_contents(qdb_rhandle *db, const cvt_volume_options *o,
                                         const unsigned char *volume);

/* A media movement job (type 8) of chvol or recallvol, from one location to
 * one destination. */
typedef struct cvt_move_job {
    struct cvt_move_job *next;
    struct rj_job *job;
    int device_location; /* the source is a library's location */
} cvt_move_job;
/* The context of the per-volume operations. */
typedef struct cvt_volume_context {
    const cvt_volume_options *options;
    int quiet_warnings;        /* releasevol --all: its warnings left out */
    cvt_move_job *jobs;        /* the movement jobs made so far, in order */
    struct tx_text_list *sent; /* the ids of those the scheduler took */
} cvt_volume_context;
/* A new movement job for volume from its current location to destination
 * (null: none) into *job (free with cvt__free_move_jobs). 1, or 0 after the
 * message with *err (the vaulting policy's, the location fetch's,
 * CVT_ERR_NO_MEMORY). */
KDTOOL_API int cvt__make_move_job(const unsigned char *volume, const uu_uuid *destination,
                                  cvt_move_job **job, int *err);
/* 1 when jobs holds a job from volume's current location to destination
 * and volume was added to it; 0 otherwise. */
KDTOOL_API int cvt__add_to_move_job(cvt_move_job *jobs, const uu_uuid *destination,
                                    const unsigned char *volume);
/* Sends the context's jobs in order, each with its pick report, adds the
 * ids of those taken to its sent list and frees them: 0, or 1 after a
 * message. */
KDTOOL_API int cvt__send_move_jobs(cvt_volume_context *context);
KDTOOL_API void cvt__free_move_jobs(cvt_move_job **jobs);
/* The per-volume operations of chvol, recallvol, releasevol and rmvol
 * (cvt_volume_op; context a cvt_volume_context, for rmvol a
 * cvt_remove_context). */
typedef struct cvt_remove_context cvt_remove_context;
/* rmvol's context for its options (kept by the caller): volumes removed or
 * refused are remembered, so one is handled once. Free with
 * cvt__free_remove_context; null when out of memory. */
KDTOOL_API cvt_remove_context *cvt__make_remove_context(const struct cvt_section_options *o);
KDTOOL_API void cvt__free_remove_context(cvt_remove_context **c);
KDTOOL_API int cvt__change_volume(qdb_rhandle *db, void *context, unsigned char *volume, int *err);
KDTOOL_API int cvt__recall_volume(qdb_rhandle *db, void *context, unsigned char *volume, int *err);
KDTOOL_API int cvt__release_volume(qdb_rhandle *db, void *context, unsigned char *volume,
                                   int *err);
KDTOOL_API int cvt__remove_volume(qdb_rhandle *db, void *context, unsigned char *volume, int *err);

/* The option records of vault, dupvol and of the section, piece and rmvol
 * commands (opaque; the parsers allocate them). Each parser takes argv
 * with the command name first: 1 with *out, or 0 after the message. */
typedef struct cvt_vault_options cvt_vault_options;
typedef struct cvt_dupvol_options cvt_dupvol_options;
KDTOOL_API int cvt__parse_vault_options(int argc, char **argv, cvt_vault_options **out);
KDTOOL_API void cvt__free_vault_options(cvt_vault_options **o);
KDTOOL_API int cvt__parse_dupvol_options(int argc, char **argv, cvt_dupvol_options **out);
KDTOOL_API void cvt__free_dupvol_options(cvt_dupvol_options **o);
KDTOOL_API int cvt__parse_section_options(int argc, char **argv, cvt_section_options **out);
KDTOOL_API void cvt__free_section_options(cvt_section_options **o);
/* remove: the rmpiece table, else the lspiece one. */
KDTOOL_API int cvt__parse_piece_options(int argc, char **argv, int remove,
                                        cvt_section_options **out);
KDTOOL_API void cvt__free_piece_options(cvt_section_options **o);
KDTOOL_API int cvt__parse_rmvol_options(int argc, char **argv, cvt_section_options **out);
KDTOOL_API void cvt__free_rmvol_options(cvt_section_options **o);
/* The section OIDs of the volume of volume_oid (all, or the first of each
 * of o's --file numbers) added to o's --oid ranges; id names the volume in
 * messages (null: by OID). 1, or 0 after the message. */
KDTOOL_API int cvt__collect_volume_sections(qdb_rhandle *db, cvt_section_options *o,
                                            const char *id, int32_t volume_oid);
/* Prints one backup section record (QDB_ARCHIVE_LEN bytes, host order) in
 * o's form; o keeps the command's volume cache and heading state. 1, or 0
 * out of memory. */
KDTOOL_API int cvt__print_section(qdb_rhandle *db, cvt_section_options *o,
                                  const unsigned char *section);
/* Examines piece oid (its record given, QDB_QMTPIECE_LEN bytes, or null to
 * read it) against o's selectors, or lists it whatever they say with
 * list_all; *matched 1 when it was listed. 1 done, 0 after an error that
 * ends the command. */
KDTOOL_API int cvt__list_piece(qdb_rhandle *db, int32_t oid, cvt_section_options *o, int list_all,
                               const unsigned char *piece, int *matched);
/* Marks the sections of piece oid (record given or null) deleted, checks
 * their volumes for recycling and removes the piece: 1, or 0 after the
 * message. */
KDTOOL_API int cvt__remove_piece(qdb_rhandle *db, int32_t oid, const unsigned char *piece);
/* The one catalog volume record with volume id (and tag, unless null or
 * empty) into volume (QDB_VOLUME_LEN bytes, host order). 1, or 0 after the
 * message with *err (QDB_ERR_NOT_FOUND, CVT_ERR_DUPLICATES, the catalog's). */
KDTOOL_API int cvt__find_volume_for_dup(const char *volume_id, const char *tag,
                                        unsigned char *volume, int *err);

/* ---- Device reservations and mounting ---- */

/* Flags of cvt__reserve_device and cvt__reserve_library_drive. */
#define CVT_RES_REPORT 0x1          /* print the messages (else silent) */
#define CVT_RES_IN_SERVICE 0x2      /* refuse a device that is not in service */
#define CVT_RES_WARN_SERVICE 0x4    /* warn about a device that is not in service */
#define CVT_RES_REFUSE_HELD 0x8     /* refuse a device this process holds already */
#define CVT_RES_PREFER_HELD 0x10    /* a library's drive this process holds comes first */

/* Reserves the device name (device: its object, or null to fetch it) for
 * this process with the administrative server's service daemon.
 *   already  out (may be null): 1 when the process held it before
 *   cookie   out (may be null): the reservation's cookie
 * Returns 1 when the process holds the device afterwards.
 * Errors: QNP_ERR_DEVICE_OUT_OF_SERVICE (CVT_RES_IN_SERVICE),
 * QSD_ERR_ALREADY_RESERVED (CVT_RES_REFUSE_HELD), QSD_ERR_IN_USE, those of
 * qob__fetch_by_name and qsd__reserve. */
KDTOOL_API int cvt__reserve_device(int flags, const char *name, const struct qob_object *device,
                                   int *already, uint32_t *cookie, int *err);
/* Releases this process's reservation of the device (flags:
 * CVT_RES_REPORT). Errors: QSD_ERR_NOT_RESERVED, those of qsd__release and
 * qob__fetch_by_name. */
KDTOOL_API int cvt__unreserve_device(int flags, const char *name, const struct qob_object *device,
                                     int *err);
/* Reserves one tape drive of library (CVT_RES_* flags); its name into
 * drive (QOB_TEXT_NAME_SIZE bytes). Errors: QDE_ERR_NOT_A_LIBRARY,
 * QDE_ERR_NO_DRIVE, QNP_ERR_DEVICE_OUT_OF_SERVICE, those of qob__enum. */
KDTOOL_API int cvt__reserve_library_drive(int flags, const char *library, char *drive,
                                          int *already, int *err);
/* The hardware state cvt__probe_device reads (zeroed, last_field -1,
 * before a probe). */
typedef struct cvt_hw_state {
    int32_t max_block_size;
    int64_t remaining; /* blocks left; negative beyond the end of medium */
    uint8_t unrecognized, state_known, online, at_bot, write_protect1, write_protect2;
    uint8_t hardware_info, compression_available, compression_on, last_read_uncompressed;
    uint8_t capacity_known;
    int32_t connection_type; /* WST_CONN_* */
    int32_t capacity;        /* megabytes, 0 unlimited */
    int32_t last_field;      /* -1 when not read */
    uint8_t encryption_available, capability2, capability3;
} cvt_hw_state;

/* Flags of cvt__probe_device. */
#define CVT_PROBE_OPEN 0x1       /* open the device (reserving it) */
#define CVT_PROBE_STATE 0x2      /* read the hardware state */
#define CVT_PROBE_DEBUG 0x4      /* the device layer's debug level up for the open */
#define CVT_PROBE_NO_CACHED 0x8  /* skip the stored description; open without the sn check */

/* Reads the device's stored description (info, a cvcf_device_info; cached
 * set) and, with CVT_PROBE_OPEN, opens the device through host and
 * attachment (null: any), stores a fresh description (cached cleared) and
 * with CVT_PROBE_STATE fills state. Returns 1 when a description is at
 * hand. Errors: those of the reservation, qnp__open and wst__info. */
KDTOOL_API int cvt__probe_device(int flags, const struct qob_object *device,
                                 struct cvcf_device_info *info, int *cached, cvt_hw_state *state,
                                 struct qob_object *host, void *attachment, int *err);
/* The text of a drive identity into buf (70 bytes): "(from <source>)
 * <vendor> <product> <serial>", "(from <source>) sn <serial>" without a
 * vendor, "no ID" without a serial. */
KDTOOL_API char *cvt__device_id_text(const struct cvcf_device_info *id, const char *source,
                                     char *buf);
/* Every NUL within length bytes of buffer made a blank. */
KDTOOL_API void cvt__blank_pad(char *buffer, int length);
/* Room of a usage text and of a mount line. */
#define CVT_USAGE_TEXT_SIZE 64
#define CVT_MOUNT_LINE_SIZE 80
/* Drive usage as at most two parts ("1 day, 1 hour"), "none" for 0, into
 * text (CVT_USAGE_TEXT_SIZE). Returns text. */
KDTOOL_API char *cvt__usage_text(int seconds, char *text);
/* The mount record of device: with line (CVT_MOUNT_LINE_SIZE) its one-line
 * columns, else the long block printed. */
KDTOOL_API void cvt__print_mount_state(const struct qob_object *device,
                                       const struct qdv_mount_info *mount, char *line);
/* The library-manager attributes of a drive in a library, long form. */
KDTOOL_API void cvt__print_drive_attrs(const struct qob_object *device);
KDTOOL_API int cvt__lsdev(int argc, char **argv);
/* "Info: media server <h> has no device attachments." when no device is
 * attached to host any more. */
KDTOOL_API void cvt__note_host_without_devices(const uu_uuid *host);
KDTOOL_API int cvt__rmdev(int argc, char **argv);
KDTOOL_API int cvt__rendev(int argc, char **argv);
/* Whether the ZANTU library daemon of library runs on its media server
 * (its service daemon reports a port for component 88 with the daemon's
 * command line). Errors: 0x20009928 (the host is not reached with the
 * system's own daemons), those of the host fetch and the port inquiry. */
KDTOOL_API int cvt__zantu_daemon_running(const struct qob_object *library, int *running,
                                         int *err);
/* 1 when the ZANTU connection attributes the options change may change
 * now (the library daemon is not running); 0 after the messages. */
KDTOOL_API int cvt__check_zantu_change(const struct qob_object *device,
                                       const cvt_device_options *options, int *err);
KDTOOL_API int cvt__chdev(int argc, char **argv);
KDTOOL_API int cvt__pingdev(int argc, char **argv);
KDTOOL_API int cvt__dumpdev(int argc, char **argv);
KDTOOL_API int cvt__discoverdev(int argc, char **argv);
/* Checks the version line of the library manager's robot table (component
 * 28, version 10) or drive table (27, version 8); 0 after the message. */
KDTOOL_API int cvt__check_table_version(int component);
KDTOOL_API int cvt__vfylibs(int argc, char **argv);
/* lsdev --geometry of a library reached through the device layer (raw_name
 * its attach point on this host): counts and addresses, the move matrix
 * and the drive in each dte. */
KDTOOL_API void cvt__print_geometry(int probe_flags, const uu_uuid *library, const char *raw_name);
KDTOOL_API void cvt__print_dte_addresses(int handle, const uu_uuid *library, int dtes);
/* "        0 <name>", "        1 <name>: <first>" or "      <n> <name>: <first> - <last>". */
KDTOOL_API void cvt__print_element_count(const char *name, int count, int first);
/* rmdev --migrate: every reference to removed's location (schedules,
 * rotation rules, catalog volume records) moved onto successor's; 0 after
 * the messages when something could not be moved. */
KDTOOL_API int cvt__migrate_location(const struct qob_object *removed,
                                     const struct qob_object *successor, int *err);
/* The schedule's locations and vaulting restrictions naming from name to;
 * 0 after the message (a cap restriction outside to's library refuses). */
KDTOOL_API int cvt__migrate_schedule_location(const uu_uuid *schedule, const uu_uuid *from,
                                              const uu_uuid *to, int *err);
KDTOOL_API int cvt__resdev(int argc, char **argv);
KDTOOL_API int cvt__unresdev(int argc, char **argv);
KDTOOL_API int cvt__mountdev(int argc, char **argv);
KDTOOL_API int cvt__unmountdev(int argc, char **argv);

/* ---- Domain initialisation ----
 * --initnewdomain makes this host the administrative server of a new
 * domain, working on its own object store with the service daemon down.
 * Every operation that "exits" prints its "Error:" line and ends the
 * process with status 1; what earlier steps made stays. */

/* Product name in the service messages. */
#define CVT_PRODUCT_NAME "Keldrin"
/* The longest passwords this tool creates or takes for the domain. */
#define CVT_DOMAIN_PASSWORD_MAX 16
/* The random tervane password's length. */
#define CVT_TERVANE_PASSWORD_LENGTH 16
/* Setting (environment) holding the key wallet password used with
 * --nullpassword and no --keypassword; its default. */
#define CVT_KEY_WALLET_PASSWORD_SETTING "KDKEYWALLETPASSWORD"
#define CVT_DEFAULT_KEY_WALLET_PASSWORD "pinegrove"
/* The host flag of a host whose stored passwords have the current format
 * (beside the host module's certified flag). */
#define CVT_HOST_FLAG_CURRENT_PASSWORDS 0x2
/* The location every domain keeps for recycled media. */
#define CVT_RECYCLE_BIN_LOCATION "Media_Recycle_Bin"

struct cvu_host_id;

/* The whole initialisation (force: --force; start_service: not
 * --noserviced). Returns only on success. */
KDTOOL_API void cvt__init_new_domain(int force, int start_service);
/* The steps once the identity is known: service down, identity file,
 * wallets, host object and keystore, classes, users, recycle location,
 * service up again. Exits on failure. */
KDTOOL_API void cvt__init_domain_core(struct cvu_host_id *id, const char *id_path,
                                      const char *host_name, int start_service);
/* Asks the local kdserviced to exit when idle and waits until it no
 * longer answers. Exits on failure (a busy daemon, no answer, ...). */
KDTOOL_API void cvt__stop_service_daemon(void);
/* Starts kdserviced.service through the service manager (KDSYSTEMCTL,
 * default /usr/bin/systemctl) unless it is active, and waits until it is:
 * 1, or 0 after a "Warning: unable to ..." line with *err (0x10000000 +
 * errno; ETIMEDOUT when it was not active within 60 s). Never exits. */
KDTOOL_API int cvt__start_service_daemon(int *err);
/* Polls the unit's state each second for at most 60 s until it is wanted
 * ("active"): 1, or 0 with *err (ETIMEDOUT, or the service manager's
 * failure). service is the unit's name. */
KDTOOL_API int cvt__wait_service_state(const char *service, const char *wanted, int *err);
/* The admin user gets the given or asked password and e-mail: 1 when it
 * exists (changed or not); 0 with *err 0 when there is none, 0 with *err
 * set after its message when a step failed. */
KDTOOL_API int cvt__update_admin_user(int *err);
/* An existing tervane user without a password gets a random one nobody
 * sees: 1 when it exists; 0 with *err 0 when there is none, 0 with *err
 * after its message when a step failed. */
KDTOOL_API int cvt__secure_tervane_user(int *err);
/* Makes the tervane user (class tervane, a random password, a domain entry
 * for every Windows domain, a pre-authorisation of any host). */
KDTOOL_API int cvt__create_tervane_user(int *err);
/* Asks the admin password (prompt, twice, fewer than 17 characters): 1
 * when given. */
KDTOOL_API int cvt__query_admin_password(void);
/* Creates user (a shell of type 6, freed by the caller) in the class
 * named class_name with the fields given (null for none), then its salt
 * and the hash of password (an empty one too). *created (may be null)
 * gets the cached user. 0 after its message. */
KDTOOL_API int cvt__create_user(struct qob_object *user, struct qob_object **created, int flags,
                                const char *class_name, const struct tx_text_list *domains,
                                const char *unix_name, const char *unix_group, const char *password,
                                const char *email, const char *given_name,
                                const struct qus_preauth *preauth, int *err);
/* length - 1 random printable characters (32 to 127) and a NUL in buf. */
KDTOOL_API int cvt__random_password(char *buf, int length, int *err);
/* A new salt (eight upper-case hex digits) in the user. */
KDTOOL_API int cvt__make_salt(struct qob_object *user, int *err);
/* Makes host's keystore (keystore_flags) and its first key (key_type,
 * algorithm, passphrase or null). */
KDTOOL_API int cvt__create_host_keystore(const uu_uuid *host, int key_type, int algorithm,
                                         const char *passphrase, int keystore_flags, int *err);
/* The names (or, unresolvable, the address texts) of this machine's
 * interfaces into *names without duplicates. 0 after its message. */
KDTOOL_API int cvt__interface_names(struct tx_text_list **names);
/* Resolves name, dropping labels while it does not resolve (a.b.c.d:
 * a.c.d; a.b.c: a); name keeps the form that resolved. 0 after a warning
 * when none does. */
KDTOOL_API int cvt__resolve_loosely(char *name);

/* ---- Domain upgrade ----
 * --upgradedomain converts what an older release stored on the
 * administrative server: host keystores, device locations, uuids in
 * object files, host and policy NDMP passwords, classes, duplication rules
 * naming families, and user passwords; then the admin and tervane users,
 * the recycle location, and the service started again. Every operation
 * that "exits" prints its line and ends the process with status 1. */

/* The whole upgrade. Returns only on success. */
KDTOOL_API void cvt__upgrade_domain(void);
/* The conversions once the identity is known (host: this host's uuid). */
KDTOOL_API void cvt__upgrade_domain_core(const uu_uuid *host, const char *id_path,
                                         const char *host_name);
/* An NDMP password in the platform cipher's hex form (at most 96 hex
 * digits, even) re-enciphered with the key wallet, in place (size bytes):
 * 1, or 0 after its message (text unchanged). */
KDTOOL_API int cvt__recrypt_ndmp_password(char *text, int size);
/* The per-type conversions: 1, or 0 when an object failed (each reported,
 * the others still handled). cvt__upgrade_hosts sets *first when the
 * administrative server's own host was converted: the first upgrade. */
KDTOOL_API int cvt__upgrade_keystores(void);
KDTOOL_API int cvt__upgrade_devices(void);
KDTOOL_API int cvt__upgrade_add_uuids(int kind, const char *word);
KDTOOL_API int cvt__upgrade_hosts(const uu_uuid *admin, int *first);
KDTOOL_API int cvt__upgrade_classes(void);
KDTOOL_API int cvt__upgrade_dup_policies(void);
KDTOOL_API int cvt__upgrade_policies(void);
KDTOOL_API int cvt__upgrade_users(void);

/* ---- Session variables and built-in commands ---- */

/* Operations of a variable setter. */
#define CVT_VAR_SET 2
#define CVT_VAR_UNSET 3
/* Results of a variable setter: refuse, keep the value, keep no entry. */
#define CVT_VAR_REFUSE 0
#define CVT_VAR_ACCEPT 1
#define CVT_VAR_NO_ENTRY 2
/* The value buffer a setter may rewrite, and the longest value set through
 * a setter. */
#define CVT_VAR_VALUE_SIZE 1024
/* Variable numbers of the table. */
#define CVT_VAR_HOST 1
#define CVT_VAR_FS 2
#define CVT_VAR_VOLUME 3
#define CVT_VAR_SNAPSHOT 4
#define CVT_VAR_LEVEL 5
#define CVT_VAR_MAXLEVEL 6
#define CVT_VAR_BROWSEMODE 7
#define CVT_VAR_VERBOSE 8
#define CVT_VAR_NUMBERFORMAT 9
#define CVT_VAR_ERRORS 10
#define CVT_VAR_CD 11
#define CVT_VAR_CANONICAL_CD 12
#define CVT_VAR_VIEWMODE 13
#define CVT_VAR_BROWSE_DEBUG 14
#define CVT_VAR_WIDTH 15
#define CVT_VAR_NAMEWIDTH 16
#define CVT_VAR_ESCAPE 17
#define CVT_VAR_LIBRARY 18
#define CVT_VAR_DRIVE 19

/* A variable setter: (CVT_VAR_SET or CVT_VAR_UNSET, variable number, the
 * value buffer of CVT_VAR_VALUE_SIZE bytes on set, which it may rewrite to
 * a canonical spelling, else null) -> CVT_VAR_REFUSE (after its message),
 * CVT_VAR_ACCEPT or CVT_VAR_NO_ENTRY. */
typedef int (*cvt_var_setter)(int operation, int variable, char *value);
/* One row of the variable table: a primary row, then its aliases. */
typedef struct cvt_variable {
    int primary;
    const char *name;
    int number;
    cvt_var_setter setter; /* or null */
} cvt_variable;

/* The 45 rows (and their count). */
KDTOOL_API const cvt_variable *cvt__variable_table(int *count);
/* The index of the primary row of name (any row's name, case ignored), or
 * -1. */
KDTOOL_API int cvt__var_index(const char *name);
/* The primary name of a table variable, else name itself. */
KDTOOL_API const char *cvt__var_primary_name(const char *name);
/* Sets name to value (null: the empty text). Unless raw, a table name
 * becomes its primary name and its setter decides; a value of more than
 * 1023 characters is then refused with its message. 1 when set (or when
 * name is null); 0 when refused, or with *err ENOMEM's system error when
 * the entry cannot be made. */
KDTOOL_API int cvt__set_var(const char *name, const char *value, int raw, int *err);
/* The stored value of the primary name (exact), or null. */
KDTOOL_API const char *cvt__get_var(const char *name);
/* Unsets name (unless raw through its setter): 1 when an entry was removed
 * or the setter took the unset, else 0. */
KDTOOL_API int cvt__unset_var(const char *name, int raw);
/* Removes every entry raw (session end). */
KDTOOL_API void cvt__unset_all_vars(void);

/* Options of a built-in command, parsed. */
typedef struct cvt_builtin_args {
    int flag1, flag2;           /* the option codes 1 and 2 seen */
    struct tx_text_list *words; /* the other words in order (or null) */
} cvt_builtin_args;
/* Parses the words after the command word (argv[0]) against table (codes
 * 1 and 2; go__parse flags): 1, or 0 after the message. Free the record
 * with cvt__free_builtin_args. */
KDTOOL_API int cvt__parse_builtin_args(int argc, char **argv, int flags,
                                       const struct go__option *table, cvt_builtin_args *out);
KDTOOL_API void cvt__free_builtin_args(cvt_builtin_args *args);

/* The built-in commands (handlers of the table): status 0 or 1. */
KDTOOL_API int cvt__id(int argc, char **argv);
KDTOOL_API int cvt__logout(int argc, char **argv);
KDTOOL_API int cvt__quit(int argc, char **argv);
KDTOOL_API int cvt__help(int argc, char **argv);
KDTOOL_API int cvt__dump(int argc, char **argv);
KDTOOL_API int cvt__check(int argc, char **argv);
KDTOOL_API int cvt__show(int argc, char **argv);
KDTOOL_API int cvt__set(int argc, char **argv);
KDTOOL_API int cvt__unset(int argc, char **argv);

/* ---- Session host data ---- */

/* Once per session (until cvt__reset_host_data): fetches this host's (and
 * the administrative server's) host object, sets "host" raw to this host's
 * name when it is unset, and registers both names and IP name lists.
 * Ends the program with status 1 when a host object cannot be fetched; a
 * failed registration is reported and tried again next time. */
KDTOOL_API void cvt__register_host_data(void);
/* Makes the next cvt__register_host_data register again. */
KDTOOL_API void cvt__reset_host_data(void);
/* The setter of "host": on set the host object of that name becomes the
 * browser's host; an unknown name is refused with its message. */
KDTOOL_API int cvt__set_host_var(int operation, int variable, char *value);

/* ---- Host options ---- */

/* Codes of the host option tables (the low bits of a row's code). */
#define CVT_HOPT_ACCESS 1
#define CVT_HOPT_NDMPAUTH 2
#define CVT_HOPT_NDMPBACKUPTYPE 3
#define CVT_HOPT_TCPIPBUFSIZE 4
#define CVT_HOPT_DISABLERDS 5
#define CVT_HOPT_DFTNDMPPASS 6
#define CVT_HOPT_ENCRYPTION 7
#define CVT_HOPT_REKEYFREQUENCY 8
#define CVT_HOPT_IP 9
#define CVT_HOPT_ADDIP 10
#define CVT_HOPT_RMIP 11
#define CVT_HOPT_CERTKEYSIZE 12
#define CVT_HOPT_ALGORITHM 13
#define CVT_HOPT_NDMPPORT 14
#define CVT_HOPT_NOCOMM 15
#define CVT_HOPT_INSERVICE 16
#define CVT_HOPT_NOTINSERVICE 17
#define CVT_HOPT_NDMPPASS 18
#define CVT_HOPT_QUERYNDMPPASS 19
#define CVT_HOPT_QUERYPASSPHRASE 20
#define CVT_HOPT_ROLES 21
#define CVT_HOPT_ADDROLES 22
#define CVT_HOPT_RMROLES 23
#define CVT_HOPT_PASSPHRASE 24
#define CVT_HOPT_DBUFSIZE 25
#define CVT_HOPT_KEYTYPE 26
#define CVT_HOPT_NDMPUSER 27
#define CVT_HOPT_NDMPPVER 28
#define CVT_HOPT_BACKUPEV 29
#define CVT_HOPT_ADDBACKUPEV 30
#define CVT_HOPT_RMBACKUPEV 31
#define CVT_HOPT_RESTOREEV 32
#define CVT_HOPT_ADDRESTOREEV 33
#define CVT_HOPT_RMRESTOREEV 34
#define CVT_HOPT_LONG 35
#define CVT_HOPT_SHORT 36
#define CVT_HOPT_NOROLES 37
#define CVT_HOPT_NOQUERY 38
#define CVT_HOPT_ALL 39
#define CVT_HOPT_ADDRFAMILY 40
#define CVT_HOPT_VERBOSE 41
#define CVT_HOPT_QUIET 42
#define CVT_HOPT_FORCE 43
#define CVT_HOPT_RECERTIFY 44
#define CVT_HOPT_INTERFACE 45
#define CVT_HOPT_CLIENT 46
#define CVT_HOPT_ADDCLIENT 47
#define CVT_HOPT_RMCLIENT 48

/* List operations of roles and IP names. */
#define CVT_LIST_SET 1
#define CVT_LIST_ADD 2
#define CVT_LIST_REMOVE 3
/* In-service choices. */
#define CVT_IN_SERVICE 1
#define CVT_NOT_IN_SERVICE 2
/* The longest role word, IP name or interface name, client name and key
 * passphrase; the NDMP password answer asked for. */
#define CVT_ROLE_MAX 128
#define CVT_IP_NAME_MAX 510
#define CVT_CLIENT_NAME_MAX 128
#define CVT_PASSPHRASE_MAX 127
#define CVT_NDMP_PASSWORD_QUERY_MAX 96
/* The longest host name cvt__check_ip_name takes. */
#define CVT_HOST_NAME_MAX 255
/* Address families of --addrfamily. */
#define CVT_FAMILY_ANY 0
#define CVT_FAMILY_INET4 2
#define CVT_FAMILY_INET6 23

/* Supplementary tags of a host's NDMP backup and restore environments
 * (name and value lines). */
#define CVT_SUPP_BACKUP_ENV 305
#define CVT_SUPP_RESTORE_ENV 306

/* The options of the host and preferred-interface commands, parsed
 * (zeroed first; free with cvt__free_host_options, which clears the NDMP
 * password and the passphrase). */
typedef struct cvt_host_options {
    struct tx_text_list *names; /* operands in order, duplicates kept */
    int no_query;
    int long_count, short_count, verbose_count, quiet_count, all, no_comm, force_count,
        recertify_count, noroles_count, dftndmppass_count;
    int in_service; /* 0, CVT_IN_SERVICE, CVT_NOT_IN_SERVICE */
    int role_op;    /* 0 or CVT_LIST_* */
    uint32_t roles; /* QHO_ROLE_* bits */
    int ip_op;      /* 0 or CVT_LIST_* */
    struct tx_text_list *ips;
    int access_mode; /* 0 not given, 1 kd, 2 NDMP */
    char *ndmp_password, *ndmp_user, *ndmp_backup_type; /* or null when not given */
    int ndmp_port, ndmp_port_given;
    int ndmp_version, ndmp_version_given;
    int ndmp_auth, ndmp_auth_given;
    int data_buffer_size, data_buffer_size_given;
    int cert_key_size, cert_key_size_given;
    int algorithm, algorithm_given; /* -1 for "default" */
    int encryption, encryption_given;
    int rekey_count, rekey_unit, rekey_given;
    int key_type, key_type_given;
    int tcpip_buffer_size, tcpip_buffer_size_given;
    int disable_rds, disable_rds_given; /* 0 system default, CVT_YES, CVT_NO */
    int address_family;                 /* CVT_FAMILY_* */
    char passphrase[CVT_PASSPHRASE_MAX + 1];
    int passphrase_given;
    struct tx_text_list *backup_env_set, *backup_env_add, *backup_env_remove;
    int backup_env_set_given;
    struct tx_text_list *restore_env_set, *restore_env_add, *restore_env_remove;
    int restore_env_set_given;
    struct tx_text_list *clients_set, *clients_add, *clients_remove;
    struct tx_text_list *interfaces;
} cvt_host_options;

/* The option tables of the twelve commands. */
KDTOOL_API extern const struct go__option cvt__lshost_options[];
KDTOOL_API extern const struct go__option cvt__mkhost_options[];
KDTOOL_API extern const struct go__option cvt__chhost_options[];
KDTOOL_API extern const struct go__option cvt__rmhost_options[];
KDTOOL_API extern const struct go__option cvt__renhost_options[];
KDTOOL_API extern const struct go__option cvt__revhost_options[];
KDTOOL_API extern const struct go__option cvt__pinghost_options[];
KDTOOL_API extern const struct go__option cvt__updatehost_options[];
KDTOOL_API extern const struct go__option cvt__lspni_options[];
KDTOOL_API extern const struct go__option cvt__mkpni_options[];
KDTOOL_API extern const struct go__option cvt__chpni_options[];
KDTOOL_API extern const struct go__option cvt__rmpni_options[];

/* Parses a host command's words (word 0 the command) against table under
 * the option parser's flags into *out: 1, or 0 after the first error's
 * message with *out freed. Asked passwords come from the terminal. The
 * only message of a success is the --tcpipbufsize 0 "Info:" line. */
KDTOOL_API int cvt__parse_host_options(int argc, char **argv, int flags,
                                       const struct go__option *table, cvt_host_options *out);
/* Frees what the record holds, clears the secrets and zeroes it. */
KDTOOL_API void cvt__free_host_options(cvt_host_options *options);
/* 1 when text is a numeric address that parses or a host name of labels of
 * 2 to 63 letters, digits and inner hyphens, not all digits, at most 255
 * characters in all; else 0 after its message. */
KDTOOL_API int cvt__check_ip_name(const char *text);

/* ---- Host contact and identity exchange ---- */

/* Contact flags of cvt__contact_host. */
#define CVT_CONTACT_REPORT 0x01      /* report failures (else silent) */
#define CVT_CONTACT_WARN 0x02        /* as "Warning:" rather than "Error:" */
#define CVT_CONTACT_KD 0x04          /* try the host's service daemon */
#define CVT_CONTACT_NDMP 0x08        /* then its NDMP server */
#define CVT_CONTACT_NDMP_FOUND 0x10  /* out: only the NDMP server answered */
#define CVT_CONTACT_PROGRESS 0x20    /* print the "Info:" progress lines */
#define CVT_CONTACT_ACCEPT_ANON 0x40 /* connect accepting anonymous SSL */
/* Operations of cvt__contact_host. */
#define CVT_CONTACT_CONNECT 0
#define CVT_CONTACT_GET_ID 1
#define CVT_CONTACT_SET_ID 2
#define CVT_CONTACT_RELOAD 3
/* Kinds of cvt__exchange_host_id. */
#define CVT_EXCHANGE_MAKE 0
#define CVT_EXCHANGE_REMOVE 1
#define CVT_EXCHANGE_UPDATE 2

struct cvd_bhandle;
struct cvu_host_id;

/* Reaches host (its service daemon, then its NDMP server, as *flags say)
 * unless handle (or null) is a service daemon connection already, and
 * runs the operation through the service daemon: get the host's identity
 * into *id, send *id (not under --dryrun), or have it reload its host
 * object. When only the NDMP server answers, CVT_CONTACT_NDMP_FOUND is set
 * in *flags and nothing else is done. 1, or 0 with *err (an interrupt is
 * never reported). */
KDTOOL_API int cvt__contact_host(int operation, int *flags, struct cvd_bhandle *handle,
                                 struct qho_host *host, struct cvu_host_id *id, int *err);
/* The identity exchange of a host being made, removed or updated (kind):
 * nothing with --nocomm; else the host's identity is read and checked
 * against this domain (*got_id 1 when *id holds it, to be freed with
 * cvu__free_host_id_contents). A host found only over NDMP becomes an NDMP
 * host. 1, or 0 after the message. */
KDTOOL_API int cvt__exchange_host_id(int kind, const cvt_host_options *options,
                                     struct qho_host *host, int *got_id, struct cvu_host_id *id);
/* Waits, a second at a time, until the host object of uuid is certified;
 * every fifth try prints "Info: waiting for host to update certification
 * status..." (not under --gui). 0 with PR_ERR_INTERRUPTED on SIGINT; ends
 * the program when the object cannot be fetched. */
KDTOOL_API int cvt__await_certification(const uu_uuid *host, int *err);
/* 1 when name is (exactly) one of the ndmp policy's dmahosts. */
KDTOOL_API int cvt__in_dma_hosts(const char *name);

/* ---- Commands built here ---- */

/* lshost: the hosts (all, or those named), one line each, --short names
 * only, --long every setting; selected by --roles and --inservice or
 * --notinservice. 1 when a named host is unknown or a host cannot be
 * read. */
KDTOOL_API int cvt__lshost(int argc, char **argv);

/* pinghost: for each address of the hosts named (or --all), whether the
 * service daemon and the NDMP server answer; 1 only for option errors and
 * hosts that cannot be read. cvt__ping_address: 0 none, 1 service daemon,
 * 2 NDMP, 3 both, with its line under --verbose. cvt__prefix_text puts
 * text in front of the buffer's text (room is the caller's). */
KDTOOL_API int cvt__pinghost(int argc, char **argv);
KDTOOL_API int cvt__ping_address(const void *policy, const struct cvt_host_options *o,
                                 struct qho_host *host, const char *address, int flags);
KDTOOL_API void cvt__ping_host_addresses(const void *policy,
                                         const struct cvt_host_options *o,
                                         struct qho_host *host);
KDTOOL_API void cvt__prefix_text(char *buffer, const char *text);

/* Preferred network interfaces. lspni: the entries of the hosts named (or
 * all). mkpni: one server's interface for the --client hosts, which leave
 * any other entry of it. chpni: an interface's clients set, added to or
 * taken from. rmpni: entries of hosts, interfaces or clients removed. */
KDTOOL_API int cvt__lspni(int argc, char **argv);
KDTOOL_API int cvt__mkpni(int argc, char **argv);
KDTOOL_API int cvt__chpni(int argc, char **argv);
KDTOOL_API int cvt__rmpni(int argc, char **argv);
/* The uuids of the client host names, "*" the nil uuid, added to *out
 * without duplicates; the server's own name is refused. 0 after the first
 * error's message. */
KDTOOL_API int cvt__resolve_pni_clients(const struct tx_text_list *names, uu_list **out,
                                        const char *server);

/* The longest NDMP password the host commands take: its stored form (whole
 * 16-byte blocks as hex) fits the host's 127-character field. */
#define CVT_NDMP_PASSWORD_MAX 48
/* The stored form of an NDMP password into *stored (tag "CVqho/NDMP
 * pass"; empty for an empty password): 1, or 0 after "Error: password too
 * long." or "Error: can't encode password". */
KDTOOL_API int cvt__store_ndmp_password(const char *password, char **stored);
/* The two "Info:" lines of a domain without automatic certification. */
KDTOOL_API void cvt__manual_provisioning_notice(void);
/* 1 when host is this host (admin 0) or the administrative server (admin
 * 1) of the session's identity. */
KDTOOL_API int cvt__is_own_host(const uu_uuid *host, int admin);
/* Sets (set list, or clear) or edits (add and remove lists) the name and
 * value lines of host's supplementary tag: 1, or 0 after the message. */
KDTOOL_API int cvt__update_host_env(const uu_uuid *host, int tag, int clear,
                                    const struct tx_text_list *set, const struct tx_text_list *add,
                                    const struct tx_text_list *remove);
/* Removes the pre-authorisations naming host from every user. */
KDTOOL_API int cvt__drop_host_preauths(const uu_uuid *host);
/* Drops host from the host restrictions of every summary (a summary left
 * without one is deleted), or of the summary named summary. */
KDTOOL_API int cvt__drop_host_from_summaries(const char *name, const uu_uuid *host);
KDTOOL_API int cvt__drop_host_from_summary(const char *name, const uu_uuid *host,
                                           const char *summary);
/* The host commands (handlers of the table): 0 when every name was
 * handled, else 1. */
KDTOOL_API int cvt__mkhost(int argc, char **argv);
KDTOOL_API int cvt__chhost(int argc, char **argv);
KDTOOL_API int cvt__rmhost(int argc, char **argv);
KDTOOL_API int cvt__renhost(int argc, char **argv);
KDTOOL_API int cvt__revhost(int argc, char **argv);
KDTOOL_API int cvt__updatehost(int argc, char **argv);
/* chkbw: the note when no backup window is configured; always 0. */
KDTOOL_API int cvt__chkbw(int argc, char **argv);

/* ---- NDMP hosts ----
 * A session holds at most one NDMP connection, to one host; lsfs, the
 * snapshot commands and the live browser share it. It is kept across
 * commands, replaced when a command needs another host, broken when a
 * request finds it closed by its peer (the next use connects again), and
 * closed at the end of the session. Its requests wait for their replies
 * as long as the setting KDTOOLNDMPTIMEOUT (environment, seconds, default
 * 60) says, and SIGINT ends such a wait at once. */

/* The longest server path built for a file system or snapshot. */
#define CVT_NDMP_PATH_MAX 1024
/* The setting of the reply deadline and its default, in seconds. */
#define CVT_NDMP_TIMEOUT_SETTING "KDTOOLNDMPTIMEOUT"
#define CVT_NDMP_TIMEOUT_DEFAULT 60

struct qnp_connection;
struct np_fs;

/* The session's connection to host's NDMP server: the one held when it
 * serves host, else a new one (the old one closed first). *out (may be
 * null) gets it. 0 after "Error: can't connect to NDMP host "<name>""
 * with the error text; the session then holds none. */
KDTOOL_API int cvt__ndmp_connect(struct qho_host *host, struct qnp_connection **out);
/* Closes the session's connection, if any ("Warning: can't break NDMP
 * connection." when the close fails); the session then holds none. */
KDTOOL_API void cvt__ndmp_disconnect(void);
/* After a failed request on the session's connection: breaks it when the
 * request found it closed (the peer left, the wait ran out or was
 * interrupted), so that the next command connects again. */
KDTOOL_API void cvt__ndmp_check_broken(void);
/* The server path of file system fs (or none) with leaf (or none) appended,
 * into out (CVT_NDMP_PATH_MAX bytes): a bare name on a NetApp server
 * becomes "/vol/<name>"; a trailing '/' is removed. Connects first. 0 after
 * the connect's or the leafname message. */
KDTOOL_API int cvt__ndmp_fs_path(struct qho_host *host, const char *fs, const char *leaf,
                                 char *out);
/* The path of snapshot snap of fs: the file system's path, ".snapshot" and
 * the name. 0 after "Error: no file system specified." for an empty file
 * system path, or the leafname message. */
KDTOOL_API int cvt__ndmp_snapshot_path(struct qho_host *host, const char *fs, const char *snap,
                                       char *out);
/* The server's file systems (CONFIG_GET_FS_INFO) into *out (free with
 * np__free_fs_info; null when it reports none). 0 after its message. */
KDTOOL_API int cvt__ndmp_fs_info(struct qho_host *host, struct np_fs **out);

/* ---- The file browser: browse context, modes, cd, pwd, ls, lsbu ---- */

/* Browse modes and view modes. */
#define CVT_BROWSE_NONE 0
#define CVT_BROWSE_LIVE 1
#define CVT_BROWSE_SNAPSHOT 2
#define CVT_BROWSE_CATALOG 3
#define CVT_VIEW_EXACT 1
#define CVT_VIEW_INCLUSIVE 2
/* Texts of browse options and paths hold at most this many characters. */
#define CVT_BROWSE_TEXT_MAX 1023
#define CVT_BROWSE_PATH_SIZE 1024

/* Backup selector kinds. */
#define CVT_SEL_ALL 1
#define CVT_SEL_EARLIEST 2
#define CVT_SEL_LATEST 3
#define CVT_SEL_RANGE 4
#define CVT_SEL_BACKUP 5
#define CVT_SEL_EXACT 6
#define CVT_SEL_DATE 7

/* One backup selector of a list (tag "CVcvtool/bu selector"). */
typedef struct cvt_selector {
    struct cvt_selector *next;
    int kind;
    int64_t first, second; /* seconds since 1970 UTC: a range or a date's period */
    int number;            /* backup id of CVT_SEL_BACKUP and CVT_SEL_EXACT */
} cvt_selector;

/* ls flag word. */
#define CVT_LS_ONEPERLINE 0x1
#define CVT_LS_DIRECTORY 0x2
#define CVT_LS_LONG 0x4
#define CVT_LS_BACKUP 0x8
#define CVT_LS_MAX_GIVEN 0x10
#define CVT_LS_STARTAT_GIVEN 0x20
#define CVT_LS_NOTYPE 0x40
#define CVT_LS_LABEL 0x80
#define CVT_LS_NOHEADER 0x100
#define CVT_LS_POSITION 0x200
#define CVT_LS_INODE 0x400
#define CVT_LS_NOBACKUPID 0x800
#define CVT_LS_NOERRORS 0x1000
#define CVT_LS_NOSORT 0x2000
#define CVT_LS_NOESCAPE 0x4000
#define CVT_LS_SHORT 0x8000
#define CVT_LS_REVERSE 0x10000

/* Display times. */
#define CVT_TIME_NONE 0
#define CVT_TIME_MTIME 1
#define CVT_TIME_CTIME 2
#define CVT_TIME_UTIME 3

/* What a mode's ls operation is asked to list. */
typedef struct cvt_ls_args {
    uint32_t flags; /* CVT_LS_* */
    int32_t max, startat;
    int view;
    int number_format;
    int display_time;
    const cvt_selector *selectors;
    const struct tx_text_list *paths;
} cvt_ls_args;

typedef struct cvt_browse_context cvt_browse_context;

/* The browse context: which host is browsed, in which mode, where, and the
 * mode's operations. cd works on a copy and installs it on success. */
struct cvt_browse_context {
    int mode; /* CVT_BROWSE_* */
    int view; /* CVT_VIEW_* */
    struct qho_host *host;
    char *browse_path;   /* the "cd" variable's value, or null */
    char *absolute_path; /* the "canonical_cd" variable's value, or null */
    cvt_selector *selectors;
    int (*close)(cvt_browse_context *c, int full);
    /* fs is a CVT_BROWSE_PATH_SIZE buffer the commit may rewrite. */
    int (*cd_commit)(cvt_browse_context *c, char *fs, const char *snapshot, char *browse_path,
                     char *absolute_path);
    int (*cd_resolve)(cvt_browse_context *c, const char *fs, const char *snapshot,
                      const char *path, char *browse_path, int browse_size, char *absolute_path,
                      int absolute_size);
    int (*ls)(cvt_browse_context *c, const cvt_ls_args *args);
};

/* The session's browse context. */
KDTOOL_API cvt_browse_context *cvt__browse_session(void);
/* Mode and view words: 1 with the number, else 0 after "Error: bad value
 * for <what>, "<word>"." */
KDTOOL_API int cvt__browse_mode_word(const char *what, const char *word, int *mode);
KDTOOL_API int cvt__view_mode_word(const char *what, const char *word, int *view);
/* Names of a mode and a view: "" for 0, "UNKNOWN" for another number. */
KDTOOL_API const char *cvt__browse_mode_name(int mode);
KDTOOL_API const char *cvt__view_mode_name(int view);
/* Installs mode's operations (resetting the context when the mode
 * changes) and records view. Returns 1. */
KDTOOL_API int cvt__browse_set_mode(cvt_browse_context *c, int mode, int view);
/* Closes the mode fully, drops the selectors and the operations. 0 when the
 * close refused (nothing changed). */
KDTOOL_API int cvt__browse_reset(cvt_browse_context *c);
/* Closes the mode (not fully) and drops the host; paths and mode stay. */
KDTOOL_API int cvt__browse_close(cvt_browse_context *c);
/* Reset, paths freed, close. */
KDTOOL_API void cvt__browse_free(cvt_browse_context *c);
/* A copy of c with its own host object (fetched again by uuid), paths and
 * selectors. 0 after its message. */
KDTOOL_API int cvt__browse_copy(const cvt_browse_context *c, cvt_browse_context *copy);
/* Frees a copy's host, paths and selectors; the mode stays. */
KDTOOL_API void cvt__fbs_free(cvt_browse_context *c);
/* The session's end: the context freed and the catalog closed fully. */
KDTOOL_API void cvt__browse_end(void);

/* Browse option record of cd, pwd and ls. */
typedef struct cvt_browse_options {
    int long_count, short_count, oneperline, backup, directory, notype, label, noheader,
        position, inode, nobackupid, noerrors, nosort, noescape, reverse;
    int display_time; /* CVT_TIME_* */
    int32_t max, startat;
    int max_given, startat_given;
    int number_format;
    int mode, view; /* 0 when not given */
    char *host, *snapshot, *fs;
    int snapshot_given, fs_given;
    cvt_selector *selectors;
    int selectors_given;
    struct tx_text_list *paths;
} cvt_browse_options;

KDTOOL_API extern const struct go__option cvt__cd_options[];
KDTOOL_API extern const struct go__option cvt__pwd_options[];
KDTOOL_API extern const struct go__option cvt__ls_options[];
KDTOOL_API extern const struct go__option cvt__lsbu_options[];
/* Parses argv (argv[0] the command word) against table into *out. 0 after
 * the message (or when interrupted), with *out freed. */
KDTOOL_API int cvt__parse_browse_options(int argc, char **argv, int flags, const struct go__option *table,
                                         cvt_browse_options *out);
KDTOOL_API void cvt__free_browse_options(cvt_browse_options *o);

/* Selectors: one text, or a list (commas or blanks between). 0 after the
 * message. */
KDTOOL_API int cvt__parse_selector(const char *text, cvt_selector **out);
KDTOOL_API int cvt__parse_selector_list(const char *text, cvt_selector **list);
KDTOOL_API void cvt__free_selectors(cvt_selector **list);
/* The list's text ("latest" when empty) into a new block (mm__free with
 * tag "CVcvtool/selector text"); null when out of memory. */
KDTOOL_API char *cvt__selector_text(const cvt_selector *list);
/* Duplicates a selector list; 0 when out of memory. */
KDTOOL_API int cvt__copy_selectors(const cvt_selector *list, cvt_selector **out);

/* Variable setters of the browse variables. */
KDTOOL_API int cvt__set_browse_readonly_var(int operation, int variable, char *value);
KDTOOL_API int cvt__set_viewmode_var(int operation, int variable, char *value);
KDTOOL_API int cvt__set_browse_debug_var(int operation, int variable, char *value);
/* The session's browse-debug flag. */
KDTOOL_API int cvt__browse_debug(void);

/* Live and snapshot modes (NDMP hosts). */
KDTOOL_API int cvt__live_cd_resolve(cvt_browse_context *c, const char *fs, const char *snapshot,
                                    const char *path, char *browse_path, int browse_size,
                                    char *absolute_path, int absolute_size);
KDTOOL_API int cvt__ndmp_cd_resolve(cvt_browse_context *c, const char *fs, const char *snapshot,
                                    const char *path, char *browse_path, int browse_size,
                                    char *absolute_path, int absolute_size);
KDTOOL_API int cvt__live_cd_commit(cvt_browse_context *c, char *fs, const char *snapshot,
                                   char *browse_path, char *absolute_path);
KDTOOL_API int cvt__snapshot_cd_commit(cvt_browse_context *c, char *fs, const char *snapshot,
                                       char *browse_path, char *absolute_path);
/* Lists the context's directory on the NDMP server (also in snapshot
 * mode). */
KDTOOL_API int cvt__live_ls(cvt_browse_context *c, const cvt_ls_args *args);

/* Catalog mode (the client's backup catalog through kdixd). Each request
 * to the index daemon waits for its whole reply as long as the setting
 * KDTOOLINDEXTIMEOUT (environment, seconds) says, else the default; a
 * daemon that leaves a reply short cannot hold the tool for good. */
#define CVT_INDEX_TIMEOUT_SETTING "KDTOOLINDEXTIMEOUT"
#define CVT_INDEX_TIMEOUT_DEFAULT 60
KDTOOL_API int cvt__catalog_browse_close(cvt_browse_context *c, int full);
KDTOOL_API int cvt__catalog_cd_resolve(cvt_browse_context *c, const char *fs,
                                       const char *snapshot, const char *path, char *browse_path,
                                       int browse_size, char *absolute_path, int absolute_size);
KDTOOL_API int cvt__catalog_cd_commit(cvt_browse_context *c, char *fs, const char *snapshot,
                                      char *browse_path, char *absolute_path);
KDTOOL_API int cvt__catalog_ls(cvt_browse_context *c, const cvt_ls_args *args);
/* The ten-character mode text of mode into out (11 bytes). */
KDTOOL_API char *cvt__mode_text(unsigned int mode, char *out);

/* cd, pwd, ls and lsbu. */
KDTOOL_API int cvt__cd(int argc, char **argv);
KDTOOL_API int cvt__pwd(int argc, char **argv);
KDTOOL_API int cvt__ls(int argc, char **argv);
KDTOOL_API int cvt__lsbu(int argc, char **argv);

/* lsfs codes of the option table. */
#define CVT_FSOPT_LONG 1
#define CVT_FSOPT_SHORT 2
#define CVT_FSOPT_HOST 3
#define CVT_FSOPT_NOHEADER 4
#define CVT_FSOPT_LOGICAL 5
#define CVT_FSOPT_PHYSICAL 6

/* lsfs's options, parsed (zeroed first; free with cvt__free_fs_options). */
typedef struct cvt_fs_options {
    int short_form, long_form, logical, physical, noheader;
    /* While listing: which names the host's file systems have. */
    int some_physical, all_physical, some_logical, all_logical;
    int header_printed;
    struct tx_text_list *hosts;   /* checked host names, each once */
    struct tx_text_list *volumes; /* the other words in order */
} cvt_fs_options;

KDTOOL_API extern const struct go__option cvt__lsfs_options[];
/* Parses lsfs's words (word 0 the command) against table into *out: 1, or
 * 0 after the message with *out freed. */
KDTOOL_API int cvt__parse_fs_options(int argc, char **argv, int flags,
                                     const struct go__option *table, cvt_fs_options *out);
KDTOOL_API void cvt__free_fs_options(cvt_fs_options *options);
/* Shows one file system in the short, long or normal form, each line
 * starting with prefix. Returns 1. */
KDTOOL_API int cvt__show_fs(cvt_fs_options *options, const struct np_fs *fs, const char *prefix);
/* lsfs: the file systems of NDMP hosts. */
KDTOOL_API int cvt__lsfs(int argc, char **argv);

/* Snapshot command option codes. */
#define CVT_SNAPOPT_FS 1
#define CVT_SNAPOPT_HOST 2
#define CVT_SNAPOPT_NOHEADER 3
#define CVT_SNAPOPT_LONG 4
#define CVT_SNAPOPT_NUMBERFORMAT 5
#define CVT_SNAPOPT_RESERVE 6
#define CVT_SNAPOPT_SHORT 7
#define CVT_SNAPOPT_NOQUERY 8
#define CVT_SNAPOPT_NOWAIT 9

/* The snapshot commands' options (zeroed first; free with
 * cvt__free_snap_options). */
typedef struct cvt_snap_options {
    int short_form, long_form, noheader, nowait, reserve;
    unsigned char no_query; /* a confirmation state: CVT_CONFIRM_ALL with --nq */
    int header_printed;
    int number_format; /* CVT_NUMBERS_*, 0 when not given */
    struct tx_text_list *fs, *hosts, *names;
} cvt_snap_options;

/* Invalid-field bits of a snapshot's state. */
#define CVT_SNAP_NO_OF 0x01
#define CVT_SNAP_NO_USED 0x02
#define CVT_SNAP_NO_TOTAL 0x04
#define CVT_SNAP_NO_TIME 0x08
#define CVT_SNAP_NO_BUSY 0x10
#define CVT_SNAP_NO_DEPENDENCY 0x20
/* The longest short name of a snapshot, with its NUL. */
#define CVT_SNAP_NAME_SIZE 256

/* One snapshot (tag "CVcvtool/snap info"). */
typedef struct cvt_snap {
    struct cvt_snap *next;
    char *name; /* tag "CVcvtool/snap name" */
    uint32_t invalid;
    char *of; /* the path it is of, or null */
    uint16_t used_percent, total_percent;
    uint32_t taken_at; /* the server's seconds */
    uint16_t busy, dependency;
} cvt_snap;

/* One file system's snapshots (tag "CVcvtool/snap fs info"). */
typedef struct cvt_snap_fs {
    struct cvt_snap_fs *next;
    char *name; /* tag "CVcvtool/snap fs info l-name" */
    char *dir;  /* the snapshot directory, or null */
    int path_kind, max_count;
    int reserve_valid;
    uint64_t reserved_kb;
    int reserved_percent;
    cvt_snap *snaps;
} cvt_snap_fs;

/* Flags of a snapshot operation's state. */
#define CVT_SNAPOP_VALID 0x01
#define CVT_SNAPOP_FROM_SERVER 0x02
#define CVT_SNAPOP_DETAILS 0x04
#define CVT_SNAPOP_RESULT 0x08
/* Kinds and states of a snapshot operation. */
#define CVT_SNAPOP_MAKE 1
#define CVT_SNAPOP_REMOVE 2
#define CVT_SNAPOP_RECOVER 3
#define CVT_SNAPOP_RUNNING 5
#define CVT_SNAPOP_ENDED 2

/* The last asynchronous snapshot operation of the session's connection. */
typedef struct cvt_snap_op_state {
    int flags, kind, state;
    uint32_t server_state; /* the server's answer about it */
    uint64_t server_values[3];
    uint32_t server_value4;
    unsigned char details[64];
    int result; /* 0 success, else an error code */
} cvt_snap_op_state;

KDTOOL_API extern const struct go__option cvt__lssnap_options[];
KDTOOL_API extern const struct go__option cvt__mksnap_options[];
KDTOOL_API extern const struct go__option cvt__rensnap_options[];
/* Parses a snapshot command's words against table into *out: 1, or 0
 * after the message (also when interrupted) with *out freed. */
KDTOOL_API int cvt__parse_snap_options(int argc, char **argv, int flags,
                                       const struct go__option *table, cvt_snap_options *out);
KDTOOL_API void cvt__free_snap_options(cvt_snap_options *options);
/* The snapshots of fs (every file system for null or empty) of host, those
 * of wanted (null: all), or the reserves alone, into *out. 0 after the
 * message, with nothing in *out. */
KDTOOL_API int cvt__snap_list(struct qho_host *host, const char *fs,
                              const struct tx_text_list *wanted, int reserve, cvt_snap_fs **out);
/* One file system's record appended to *list. 0 after the message. */
KDTOOL_API int cvt__snap_fs_info(struct qho_host *host, const char *fs,
                                 const struct tx_text_list *wanted, int reserve,
                                 cvt_snap_fs **list);
/* Frees the records, their snapshots and texts, and clears *list. */
KDTOOL_API void cvt__free_snap_info(cvt_snap_fs **list);
/* Shows one host's list as the options ask. Returns 1. */
KDTOOL_API int cvt__show_snapshots(cvt_snap_options *options, const struct qho_host *host,
                                   const cvt_snap_fs *list);
/* The state of the session connection's last make or remove (no flags when
 * there is none): 1, or 0 with *err when the server cannot say. */
KDTOOL_API int cvt__snap_op_state(cvt_snap_op_state *out, int *err);
/* Runs the event loop until that operation ends or SIGINT: 1 with *result
 * (0 when none arrived), 0 after "Error: event wait failed". */
KDTOOL_API int cvt__snap_wait(int *result);
/* lssnap; mksnap and rmsnap (one handler, told apart by the command
 * word's first letter); rensnap. */
KDTOOL_API int cvt__lssnap(int argc, char **argv);
KDTOOL_API int cvt__mksnap(int argc, char **argv);
KDTOOL_API int cvt__rensnap(int argc, char **argv);

/* ---- Background command server and client ----
 * "--key" runs the tool as a server of its key (started by the local
 * kdserviced as component 51 with "--key <key>"); "--background" starts
 * one, "--connect" sends it a command line, "--terminate" ends it. The
 * server speaks message group 183 on the daemon frame's connections. */
#define CVT_BKGD_INIT 1     /* client: user uuid (16), idle limit */
#define CVT_BKGD_SHUTDOWN 2 /* client: user uuid (16) */
#define CVT_BKGD_EXEC 3     /* client: see CVT_BKGD_EXEC_* */
#define CVT_BKGD_OUTPUT 4   /* server: more, input wanted, 2 zero bytes, text and NUL */
#define CVT_BKGD_INIT_LEN 36
#define CVT_BKGD_SHUTDOWN_LEN 32
#define CVT_BKGD_EXEC_LEN 40   /* before the text */
#define CVT_BKGD_OUTPUT_LEN 20 /* before the text and its NUL */
/* Exec body: continuation flag, input flag, 2 zero bytes, idle limit or
 * input length, user uuid (16), then the command with its NUL or the
 * input bytes. */
#define CVT_BKGD_EXEC_CONT_AT 0
#define CVT_BKGD_EXEC_INPUT_AT 1
#define CVT_BKGD_EXEC_WORD_AT 4
#define CVT_BKGD_EXEC_USER_AT 8
#define CVT_BKGD_EXEC_TEXT_AT 24
/* Largest message either side takes, most text in one output message,
 * longest command line a client sends, output gathered before it is sent
 * while a command runs (a full message: each one waits for the client's
 * turn, so fewer and fuller messages stream faster). */
#define CVT_BKGD_MESSAGE_MAX 2144
#define CVT_BKGD_TEXT_MAX 2123
#define CVT_BKGD_LINE_MAX 2103
#define CVT_BKGD_FLUSH_AT CVT_BKGD_TEXT_MAX
/* cvt__bkgd_send_output flags. */
#define CVT_BKGD_MORE 1
#define CVT_BKGD_INPUT_WANTED 2
/* Output modes. */
#define CVT_BKGD_MODE_TERMINAL 0
#define CVT_BKGD_MODE_REPLY 1
#define CVT_BKGD_MODE_DISCARD 2
/* Exit statuses of the server beside 0 and 1. */
#define CVT_BKGD_EXIT_NO_USER 3
#define CVT_BKGD_EXIT_RUNNING 5

/* Server start-up: rock file kdtool.<key>.lck (0600) in the temp
 * directory, the listener on component 51's port range, the interface list
 * on standard output (no terminal) or the banner, the console on a
 * terminal. 0 when started; else the status to end with after its message
 * (1, or CVT_BKGD_EXIT_RUNNING when another server holds the key and no
 * terminal is attached). */
KDTOOL_API int cvt__bkgd_start(void);
/* The server's loop: serves clients one at a time and one command at a
 * time until shutdown or the idle limit; its exit status (0, 1, or
 * CVT_BKGD_EXIT_NO_USER when the session user cannot be loaded). */
KDTOOL_API int cvt__bkgd_serve(void);
/* The server's teardown: connections, listener, console, rock file. */
KDTOOL_API void cvt__bkgd_stop(void);
/* --background: starts a server under a new key and prints the key. 0, or
 * 1 after the message. */
KDTOOL_API int cvt__bkgd_launch(void);
/* --terminate: asks the key's server to end once this client leaves. 0,
 * or 1 after the message. */
KDTOOL_API int cvt__bkgd_terminate(void);
/* --connect: sends the words as one command line and prints its output,
 * forwarding terminal lines when it asks. 0 (the command's own status is
 * not passed back), or 1 after the message. */
KDTOOL_API int cvt__bkgd_connect(int argc, char **argv);
/* Sends the pending output to the client (flags CVT_BKGD_*), waiting for
 * the client's turn. */
KDTOOL_API void cvt__bkgd_send_output(int flags);
/* Installs the terminal callbacks of an output mode (CVT_BKGD_MODE_*). */
KDTOOL_API void cvt__bkgd_output_mode(int mode);
/* The watchdog's interval in seconds for an idle limit: a tenth of it,
 * from 5 to 60. */
KDTOOL_API int cvt__bkgd_watchdog_interval(int idle_limit);
struct sockaddr;
/* The owner of the TCP connection whose local end is local and remote end
 * peer, as /proc/net/tcp and tcp6 tell: 1 with *uid, else 0. */
KDTOOL_API int cvt__bkgd_socket_owner(const struct sockaddr *local, const struct sockaddr *peer,
                                      unsigned int *uid);

/* ---- Daemon commands ---- */

/* The options of lsdaemon and ctldaemon. */
typedef struct cvt_daemon_args {
    int short_form, long_form, no_header, verbose, all;
    int header_printed;
    struct tx_text_list *hosts;     /* host names, no duplicates */
    char *command;                  /* ctldaemon's control word, or null */
    struct tx_text_list *selectors; /* component names and process ids */
} cvt_daemon_args;

/* The option tables of the two commands. */
KDTOOL_API extern const struct go__option cvt__lsdaemon_options[];
KDTOOL_API extern const struct go__option cvt__ctldaemon_options[];
/* Parses the words (after the command word) into *out (zeroed first).
 * 1, or 0 after the message (out freed). */
KDTOOL_API int cvt__parse_daemon_args(int argc, char **argv, const struct go__option *table,
                                      cvt_daemon_args *out);
KDTOOL_API void cvt__free_daemon_args(cvt_daemon_args *args);
/* One host's listing, each line after prefix; selectors are component
 * numbers or negated process ids (count of them). 1, or 0 when the host
 * could not be asked or a selector matched nothing there. */
KDTOOL_API int cvt__list_daemons(cvt_daemon_args *args, const struct cvd_cdesc *d,
                                 const struct qho_host *host, const int *selectors, int count,
                                 const char *prefix);
/* Sends CTL_DBMODE (level CVD_DBMODE_*, dump, reread) to every daemon the
 * selectors name on each host of hosts (count; none: this host). 1, or 0
 * after the message of anything that failed. */
KDTOOL_API int cvt__control_daemons(cvt_daemon_args *args, struct qho_host *const *hosts,
                                    int host_count, const int *selectors, int count, int level,
                                    int dump, int reread);
/* The handlers. */
KDTOOL_API int cvt__lsdaemon(int argc, char **argv);
KDTOOL_API int cvt__ctldaemon(int argc, char **argv);

KDTOOL_END_DECLS

#endif
