/* Option parsing (go__): the extended getopt used by every program and by the
 * administration tool's commands. */
#ifndef KD_PLATFORM_OPTION_PARSING_H
#define KD_PLATFORM_OPTION_PARSING_H

#include "platform/common/export.h"

FSP_BEGIN_DECLS

/* Code word bits of an option row. */
#define GO_TAKES_VALUE 0x80000000u
#define GO_KIND_MASK 0x00F00000u
#define GO_KIND_TEXT 0x00000000u
#define GO_KIND_DECIMAL 0x00100000u
#define GO_KIND_INTEGER 0x00200000u
#define GO_ONCE 0x20000000u
#define GO_VALUE_MAY_DASH 0x08000000u
#define GO_VALUE_MUST_DASH 0x04000000u
/* Code word of a name (operand) in the result list. */
#define GO_NAME 0x90000000u

/* Parse flags. */
#define GO_OPTIONS_AFTER_NAMES 0x01
#define GO_NO_OPTION_AFTER_NAME 0x02
#define GO_NAMES_IN_PLACE 0x04
#define GO_STOP_AT_NAME 0x08
#define GO_NAME_REQUIRED 0x10

/* One row of an option table; the table ends with a row whose long name is
 * null. letter is '-' for a long-only option, long_name "" for a short-only
 * one; min_abbrev 0 means the long name must be typed in full. */
typedef struct go__option {
    int letter;
    const char *long_name;
    int min_abbrev;
    unsigned int code;
} go__option;

typedef struct go__result go__result;

/* One entry of a result list: text points into the list (a text value or a
 * name); number holds a decimal or integer value. */
typedef struct go__item {
    unsigned int code;
    const char *text;
    unsigned int number;
} go__item;

FSP_API int go__init(void);
FSP_API void go__term(void);
FSP_API int go__parse(int flags, int argc, char *const argv[], const go__option *table,
                      go__result **presult, int *first_name);
FSP_API int go__next(go__result *r, go__item *out);
FSP_API void go__free(go__result **presult);
FSP_API int go__set_prefix(const char *prefix, int *err);

FSP_END_DECLS

#endif
