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

/* Base of module codes and of system codes. */
#define ER_MODULE_BASE 0x20000000
#define ER_SYSTEM_BASE 0x10000000
/* The code of error k of module m. */
#define ER_CODE(m, k) ((int)(ER_MODULE_BASE + (m)*256 + (k)))

FSP_BEGIN_DECLS

/* Module init and term (counted per thread); init returns 20000. */
FSP_API int er__init(void);
FSP_API void er__term(void);

/* Registers a module's table under its short name and title; the three must
 * be static data. Registering the same name and table again only counts. */
FSP_API void er__register(const char *short_name, const char *title, const er_table_row *table);

/* Adds a text for one code that is neither a module code nor a system code;
 * a code already present keeps its first text. */
FSP_API void er__register_ext(int code, const char *text);

/* The bare row text of a module code (the module title for k = 0), or null. */
FSP_API const char *er__text_from_code(int code);

/* The full text of any code. With len > 0 it is copied into buf (cut to
 * len - 1 characters) and buf is returned; with len = 0 a heap copy is
 * returned, to be released with mm__free. */
FSP_API char *er__text(int code, char *buf, int len);

/* The full text of code in the thread's own buffer, overwritten by the next
 * call on the same thread. */
FSP_API char *er__get_error(int code);

/* 1 when some text is known for code, else 0. */
FSP_API int er__got_text(int code);

/* Non-zero: this thread's texts leave out the module title. */
FSP_API void er__set_suppress_module(int on);

/* Output stream and prefixes of er__printf on this thread; prefix_char 0 and
 * a null or empty prefix mean none. */
FSP_API void er__printf_init(FILE *stream, int prefix_char, const char *prefix);

/* Writes one line: prefixes, the formatted message, " - " and the code's text
 * (when there is one), a line feed. */
FSP_API void er__printf(int code, const char *format, ...) __attribute__((format(printf, 2, 3)));
FSP_API void er__vprintf(int code, const char *format, va_list args)
    __attribute__((format(printf, 2, 0)));

FSP_END_DECLS

#endif
