/* kdtool (cvt__): The session's shell: the program, the command table and its dispatcher,
 * the "kd> " loop, the output, prompt and shared routines every command
 * uses, the argument parsers, the session variables and built-in commands,
 * and the background command server and client. */
#ifndef KD_PROGRAMS_KDTOOL_SHELL_KDTOOL_SHELL_H
#define KD_PROGRAMS_KDTOOL_SHELL_KDTOOL_SHELL_H

#include "programs/kdtool/shell/kdtool_common.h"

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

KDTOOL_END_DECLS

#endif
