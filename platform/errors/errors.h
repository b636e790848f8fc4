/* Error codes and their texts.
 *
 * An error code is a signed 32-bit integer:
 *   0                          success
 *   1 .. errno count - 1       a C library error number
 *   0x20000000 + m*256 + k     error k of module m (m from 2 to 191; k = 0
 *                              names the module itself)
 *   0x10000000 + n             system or socket error n
 *   anything else              a system or exception code, or an extra code
 *                              registered with er__register_ext
 *
 * Each module registers a static table of {code, text} rows, ended by a row
 * with code 0, at its first init. Registrations are per thread. */
#ifndef KD_PLATFORM_ERRORS_H
#define KD_PLATFORM_ERRORS_H

#include <stdarg.h>
#include <stdio.h>

#include "platform/common/export.h"

/* One row of a module's error table. */
typedef struct er_table_row {
    unsigned int code;
    const char *text;
} er_table_row;

/* A module declares its codes once, as a list macro of rows
 * X(NAME, code, "text"); the list gives the named constants in its header and
 * the rows of its table in its source:
 *
 *   #define TX_ERRORS(X) \
 *       X(TX_ERR_NO_MEMORY, 0x20002C01, "out of memory") \
 *       X(TX_ERR_NOT_FOUND, 0x20002C02, "text list entry not found")
 *   enum { TX_ERRORS(ER_CODE_CONSTANT) };                       header
 *   const er_table_row t[] = {TX_ERRORS(ER_TABLE_ROW) {0, 0}};  source */
#define ER_CODE_CONSTANT(name, code, text) name = (int)(code),
#define ER_TABLE_ROW(name, code, text) {(unsigned int)(code), text},

/* Version returned by er__init. */
#define ER_VERSION 20000

/* Base of module codes and of system codes. */
#define ER_MODULE_BASE 0x20000000
#define ER_SYSTEM_BASE 0x10000000
/* Module numbers of module codes: a code with a number outside this range is
 * not a module code, whatever its bits. */
#define ER_MODULE_MIN 2
#define ER_MODULE_MAX 191
/* The code of error k of module m. */
#define ER_CODE(m, k) ((int)(ER_MODULE_BASE + (m)*256 + (k)))

/* The module keeps no error codes of its own: none of its operations fails
 * with one. */

FSP_BEGIN_DECLS

/* Initialises the module on the calling thread (counted per thread). The
 * first init sets er__printf's stream to standard error, clears the prefixes,
 * the suppress flag and the lists, and initialises the memory manager.
 * Returns ER_VERSION. */
FSP_API int er__init(void);

/* Ends one er__init on the calling thread. The last one releases the
 * registrations and the extra texts and ends the memory manager. */
FSP_API void er__term(void);

/* Registers a module's error table on the calling thread.
 *   short_name  the module's short name ("ZID.tx")
 *   title       the module's title, shown after a row's text
 *   table       rows {code, text} ended by {0, null}; every code carries the
 *               module number of the first row, and a table with only the end
 *               row answers no code
 * The three are kept by reference and must be static data. Registering the
 * same short name with a table of the same first code again only counts. A
 * registration that cannot be stored (out of memory) is dropped: the
 * module's codes get the fallback texts. */
FSP_API void er__register(const char *short_name, const char *title, const er_table_row *table);

/* Adds a text for a code that is neither a module code nor a system code.
 *   code  the code
 *   text  its text (copied)
 * A code already present keeps its first text; a copy that cannot be made
 * adds nothing. */
FSP_API void er__register_ext(int code, const char *text);

/* The bare text of a module code: the row's text for error k, the module's
 * title for k = 0. Null when code is not a module code, no table of its
 * module is registered on this thread, or the table has no such row. The
 * text belongs to the registered table. */
FSP_API const char *er__text_from_code(int code);

/* Composes the full text of any code: a module row followed by its title in
 * parentheses (unless suppressed), "error code %X" for a module code without
 * a row, the C library's text of an error number, the system text of
 * ER_SYSTEM_BASE + n or of another system value, an extra text, or else
 * "error code %d (0x%X) (no message text)".
 *   code  any code
 *   buf   receives the text when len > 0
 *   len   the size of buf; the text is cut to len - 1 characters. With 0,
 *         buf is ignored and a heap copy is returned instead
 * Returns buf, or with len 0 the heap copy (release it with mm__free; null
 * when it cannot be made). */
FSP_API char *er__text(int code, char *buf, int len);

/* The full text of code (as er__text) in the calling thread's own buffer of
 * 256 characters, which the thread's next call overwrites. */
FSP_API char *er__get_error(int code);

/* Returns 1 when some text is known for code (always for 0, error numbers
 * and module codes), else 0. */
FSP_API int er__got_text(int code);

/* With on non-zero, the calling thread's texts leave out the module title
 * (and the fallback of a module code without a row leaves it out too); with
 * 0 they show it again. */
FSP_API void er__set_suppress_module(int on);

/* Sets the calling thread's output of er__printf.
 *   stream       where the lines go
 *   prefix_char  a character written first on every line; 0 for none
 *   prefix       a text written as "(prefix) " after it; null or empty for
 *                none (copied, cut to 255 characters) */
FSP_API void er__printf_init(FILE *stream, int prefix_char, const char *prefix);

/* Writes one line on the calling thread's stream: the prefixes, the message
 * (format with its arguments when it holds a '%', else format as it is when
 * it holds anything but blanks), " - " and the text of code when both are
 * there, and a line feed.
 *   code    the error code whose text ends the line; 0 for none
 *   format  a printf format */
FSP_API void er__printf(int code, const char *format, ...) __attribute__((format(printf, 2, 3)));

/* er__printf with its arguments in a va_list. */
FSP_API void er__vprintf(int code, const char *format, va_list args)
    __attribute__((format(printf, 2, 0)));

FSP_END_DECLS

#endif
