/* The error record and the texts of codes. */
#include "install/kdcfg/internal/kdcfg_internal.h"
#include "install/kdcfg/kdcfg.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>

namespace kd::cfg
{

namespace
{

// Turns failure codes into text, either as a message on standard error or in a buffer the caller
// owns. The lookup sits in one function, which tries the service table first and the C library
// second; when it finds nothing, its callers print the number instead. An error holder keeps just
// its latest failure, so SetError has to run before ReportError has something to show.
struct ServiceText {
    int code;
    const char *text;
};
// systemd reports these conditions in its own words; the codes stay those
// callers compare.
const ServiceText kServiceTexts[] = {
    {CFG_INVALID_SERVICE_CONTROL, "The service cannot be paused or continued."},
    {CFG_SERVICE_REQUEST_TIMEOUT, "The service did not reach the requested state in time."},
    {CFG_INVALID_SERVICE_ACCOUNT, "The account is not a local user."},
    {CFG_SERVICE_DOES_NOT_EXIST, "The service is not installed."},
    {CFG_SERVICE_MARKED_FOR_DELETE, "The service is being removed."},
    {CFG_SERVICE_EXISTS, "The service is installed already."},
};

// The text of code, or "" when there is none.
std::string known_text(int code)
{
    // The table goes first because the range test below would turn away a service code of 4096 or
    // more.
    for (const ServiceText &t : kServiceTexts)
        if (t.code == code) return t.text;
    if (code <= 0 || code >= 4096) return "";
    char buf[256];
    // This is the GNU strerror_r, which may return a static string and leave buf unfilled, so the
    // code reads s and not buf.
    const char *s = strerror_r(code, buf, sizeof buf);
    if (s == nullptr || std::strncmp(s, "Unknown error", 13) == 0) return "";
    return s;
}

} // namespace

void CErrorHolder::SetError(int c, const char *format, ...)
{
    // Formatting ends before text is assigned, so an argument may point into the old text.
    // Anything past 1023 characters is cut.
    char buf[1024];
    va_list ap;
    va_start(ap, format);
    std::vsnprintf(buf, sizeof buf, format, ap);
    va_end(ap);
    code = c;
    text = buf;
}

int CErrorHolder::ReportError() const
{
    if (code == 0) return 0;
    std::string sys = known_text(code);
    char hex[32];
    // Without a text, code 5000 shows as "Error code 1388", in hexadecimal.
    std::snprintf(hex, sizeof hex, "Error code %x", static_cast<unsigned>(code));
    message(text + ":\n" + (sys.empty() ? std::string(hex) : sys));
    return 1;
}

void message(const std::string &text)
{
    std::cerr << text << std::endl;
}

std::string binding_failure_text(int code)
{
    char sys[512];
    cfg__system_error_text(code, sys, sizeof sys);
    return std::string(
               "An error occurred while setting the device driver for this device. You may wish "
               "to reboot before retrying the operation.\n\n") +
           sys;
}

} // namespace kd::cfg

void cfg__system_error_text(int code, char *buf, int len)
{
    if (buf == nullptr || len <= 0) return;
    std::string t = kd::cfg::known_text(code);
    if (t.empty()) {
        // The decimal part has just the low 16 bits: 0x12345 gives "Unknown error 0x12345 (9029)".
        std::snprintf(buf, static_cast<size_t>(len), "Unknown error 0x%x (%d)",
                      static_cast<unsigned>(code), code & 0xFFFF);
        return;
    }
    size_t cut = t.find_last_of('\n');
    if (cut != std::string::npos) t.resize(cut);
    std::snprintf(buf, static_cast<size_t>(len), "%s", t.c_str());
}

void cfg__record_failure(const char *operation, int code, char *buf, int len)
{
    if (buf == nullptr || len <= 0) return;
    // With code 0 the operation is already the whole message, so it is copied alone, without the
    // newline the other forms end in.
    if (code == 0) {
        std::snprintf(buf, static_cast<size_t>(len), "%s", operation);
        return;
    }
    std::string t = kd::cfg::known_text(code);
    if (t.empty())
        std::snprintf(buf, static_cast<size_t>(len), "%s failed, error %d (0x%x)\n", operation,
                      code, static_cast<unsigned>(code));
    else
        std::snprintf(buf, static_cast<size_t>(len), "%s failed, error %d: %s\n", operation, code,
                      t.c_str());
}
