/* Error messages that carry the text of an error code. */
#include "core/messaging/message_output_errors.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "core/messaging/message_output.h"
#include "platform/errors/errors.h"
#include "platform/logs/terminal_output.h"

// Formats a printf-style message, splices the text of a nonzero error code into its first line,
// and writes the whole as one error-level message.
void qtl__print_err(int error, const char *format, ...)
{
    char message[QTL_PRINT_ERR_MAX + 1];
    va_list args;
    va_start(args, format);
    std::vsnprintf(message, sizeof message, format, args);
    va_end(args);
    try {
        std::string text = message;
        if (error != 0) {
            char reason[512];
            er__text(error, reason, sizeof reason);
            // "open failed\nretry" becomes "open failed - reason\nretry"; without a newline the
            // reason goes at the end.
            size_t nl = text.find('\n');
            text.insert(nl == std::string::npos ? text.size() : nl, std::string(" - ") + reason);
        }
        tio__write(CV_LEVEL_ERROR, text.c_str());
    } catch (...) {
        // Building the strings can throw; the stack buffer is already formatted, so the message
        // still goes out, without the reason.
        tio__write(CV_LEVEL_ERROR, message);
    }
}
