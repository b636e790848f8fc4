/* Error messages with the error's text: a tools operation (its name is the
 * tools module's) that lives with the output levels because commands below
 * the tools print their errors with it. */
#ifndef KD_CORE_MESSAGE_OUTPUT_ERRORS_H
#define KD_CORE_MESSAGE_OUTPUT_ERRORS_H

#include "core/common/export.h"

CV_BEGIN_DECLS

/* Longest message qtl__print_err formats, before the error's text. */
#define QTL_PRINT_ERR_MAX 3069

/* Formats the message (cut to QTL_PRINT_ERR_MAX characters) and, when
 * error is not 0, puts " - " and the error's text before its first newline
 * (after its end when it has none); writes the result at output level 7. */
CV_API void qtl__print_err(int error, const char *format, ...)
    __attribute__((format(printf, 2, 3)));

CV_END_DECLS

#endif
