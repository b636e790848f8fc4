// Option words both programs read the same way: booleans, the option error
// flag and the verification level of a backup image.
#include "programs/archive/common/qtar_common.h"

#include <string>

#include "core/messaging/message_output.h"
#include "core/util/utilities.h"

namespace
{

// Keeps the option error flag and the verification level in one process-wide object and turns
// option texts into values. A word that is no boolean goes through the error reporter, which
// raises the flag; it stays up until cleared, so a caller can read many options and ask once at
// the end.
struct Options {
    bool error = false;
    int verify = QTAR_VERIFY_OFF;
};

Options &options()
{
    // Built at the first call, so it is ready even for a caller that runs during static
    // initialisation.
    static Options o;
    return o;
}

} // namespace

extern "C" void qtar__option_error(const char *format, const char *argument)
{
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    cverror(format, argument != nullptr ? argument : "");
#pragma GCC diagnostic pop
    options().error = true;
}

extern "C" int qtar__option_error_seen(void)
{
    return options().error ? 1 : 0;
}

extern "C" void qtar__clear_option_error(void)
{
    options().error = false;
}

extern "C" int qtar__opt_bool(const char *value)
{
    unsigned char b = 0;
    if (value == nullptr || !cvu__decode_bool(value, &b)) {
        qtar__option_error("Unknown option value: %s\n", value != nullptr ? value : "[NULL]");
        return 0;
    }
    return b != 0 ? 1 : 0;
}

extern "C" void qtar__set_verify_level(const char *text)
{
    const std::string t = text != nullptr ? text : "";
    if (t.empty()) return;
    if (t == "no" || t == "none") {
        options().verify = QTAR_VERIFY_OFF;
    } else if (t == "block" || t == "yes") {
        options().verify = QTAR_VERIFY_BLOCK;
    } else {
        // The option error flag is left alone here: a word such as "paranoid" turns block
        // verification on and is no option error.
        cvwarn("backup image verification level \"%s\" not supported; using \"block\" instead\n",
               t.c_str());
        options().verify = QTAR_VERIFY_BLOCK;
    }
}

extern "C" int qtar__verify_level(void)
{
    return options().verify;
}
