/* Option parsing (go__): the extended getopt used by every program and by the
 * administration tool's commands. State (the message prefix) is per thread:
 * call go__init first. */
#ifndef KD_PLATFORM_OPTION_PARSING_H
#define KD_PLATFORM_OPTION_PARSING_H

#include "platform/common/export.h"
#include "platform/errors/errors.h"

/* Version returned by go__init. */
#define GO_VERSION 10000

/* The module's error codes (its table, "zid.go", is empty: every parse error
 * is reported by a message). */
#define GO_ERRORS(X)

/* Code word bits of an option row. */
#define GO_TAKES_VALUE 0x80000000u
#define GO_KIND_MASK 0x00F00000u
#define GO_KIND_TEXT 0x00000000u
#define GO_KIND_DECIMAL 0x00100000u
#define GO_KIND_INTEGER 0x00200000u
#define GO_ONCE 0x20000000u
#define GO_VALUE_MAY_DASH 0x08000000u
#define GO_VALUE_MUST_DASH 0x04000000u
/* The bits of a code word that hold the option's own code. */
#define GO_CODE_MASK 0x000FFFFFu
/* Code word of a name (operand) in the result list. */
#define GO_NAME 0x90000000u

/* Parse flags. */
#define GO_OPTIONS_AFTER_NAMES 0x01
#define GO_NO_OPTION_AFTER_NAME 0x02
#define GO_NAMES_IN_PLACE 0x04
#define GO_STOP_AT_NAME 0x08
#define GO_NAME_REQUIRED 0x10

/* The longest long option name, in characters. */
#define GO_LONG_NAME_MAX 128

/* One row of an option table; the table ends with a row whose long name is
 * null. letter is '-' for a long-only option, long_name "" for a short-only
 * one; min_abbrev 0 means the long name must be typed in full. */
typedef struct go__option {
    int letter;
    const char *long_name;
    int min_abbrev;
    unsigned int code;
} go__option;

/* A packed result list (a heap block tagged "FSPgo/result buffer"). */
typedef struct go__result go__result;

/* One entry of a result list: text points into the list (a text value or a
 * name); number holds a decimal or integer value. */
typedef struct go__item {
    unsigned int code;
    const char *text;
    unsigned int number;
} go__item;

FSP_BEGIN_DECLS

/* Counted per-thread init: the first call on a thread initialises the error,
 * memory, program and terminal modules and registers the module's (empty)
 * error table. Returns GO_VERSION, or 0 when the thread's state cannot be
 * allocated. */
FSP_API int go__init(void);
/* Counted term: the last one terminates the modules go__init initialised, in
 * the reverse order. */
FSP_API void go__term(void);

/* Parses the argc arguments of argv (those after the program or command
 * name) against table, under the GO_* parse flags (low byte of flags). On
 * success returns 1 with *presult holding the result list (null when nothing
 * was found) ready for go__next; *first_name (may be null) is -1, or with
 * GO_STOP_AT_NAME the index of the name parsing stopped at. On any error
 * prints its message through the terminal output at level 7, prefixed with
 * the thread's prefix (by default the program's leaf name and ": "), sets
 * *presult to null and returns 0. */
FSP_API int go__parse(int flags, int argc, char *const argv[], const go__option *table,
                      go__result **presult, int *first_name);
/* Reads the next entry of r into *out: its code word and, for a value, the
 * text (pointing into the list) or the number. Returns 1, or 0 at the end of
 * the list or for a null list. */
FSP_API int go__next(go__result *r, go__item *out);
/* Frees the list *presult (when there is one) and clears the pointer. */
FSP_API void go__free(go__result **presult);
/* Sets the thread's message prefix (cut to 79 characters; null sets none) in
 * place of the program's leaf name. Always returns 1 with *err 0. */
FSP_API int go__set_prefix(const char *prefix, int *err);

FSP_END_DECLS

#endif
