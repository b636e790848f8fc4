// The daemon's logger: its lines, fatal stops and interface listings.
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "platform/errors/errors.h"
#include "platform/logs/terminal_output.h"
#include "platform/network/network_database.h"
#include "programs/kdserviced/internal/svcd_internal.h"

namespace kd::svc
{

namespace
{
// The terminal level of the system log's fatal records.
constexpr int kSyslogFatalLevel = 9;
constexpr int kFatalTextMax = 1100;
} // namespace

void log_msg(int flags, int level, int error, const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    dmn__vlog_line(flags, level, error, format, ap);
    va_end(ap);
}

// Formats the text once and reports it twice, to the system log and to the daemon's own log, then
// shuts the daemon down with status 1.
void fatal_exit(int error, const char *format, ...)
{
    char text[kFatalTextMax + 1];
    va_list ap;
    va_start(ap, format);
    std::vsnprintf(text, sizeof text, format, ap);
    va_end(ap);
    // Error 0 means that there is no error code to explain, so the text goes out alone.
    if (error != 0)
        tio__printf_to_syslog(kSyslogFatalLevel, "%s -- error is %s\n", text, er__get_error(error));
    else
        tio__printf_to_syslog(kSyslogFatalLevel, "%s", text);
    // The finished text is passed through "%s", so a percent sign in it is not read as a format
    // again.
    log_msg(DMN_LOG_FATAL, DMN_SVC_ERROR, error, "%s", text);
    shut_down(1); // in case the logger had no stop routine yet
}

// Gives for example "eth0 (DOWN) (<address>) port 400"; the DOWN mark appears only when the
// interface is not up.
std::string iface_text(const nd_iface_entry &entry, bool with_port)
{
    char address[128];
    nd__addr_text(&entry.address, 0, address, sizeof address);
    std::string text = std::string(entry.name) + (entry.up ? "" : " (DOWN)") + " (" + address + ")";
    if (!with_port) return text;
    int port = 0, err = 0;
    // An address without a port adds nothing. Other errors are written into the text, so the
    // caller still gets a line to print.
    if (nd__get_port_number(&entry.address, &port, &err))
        text += " port " + std::to_string(port);
    else if (err != ND_ERR_NO_PORT)
        text += std::string(" can't get port number - ") + er__get_error(err);
    return text;
}

void log_listen_ifaces(const qtl_listen_handle *handle, const char *text, int level)
{
    if (handle == nullptr) {
        log_msg(0, DMN_SVC_WARN, 0, "%s on port (unknown), no interfaces", text);
        return;
    }
    const nd_iface_list *list = handle->interfaces;
    int port = 0, err = 0;
    // The port shown is that of the first interface. It is 0 when the list is empty or the lookup
    // fails.
    if (list != nullptr && list->count > 0 &&
        !nd__get_port_number(&list->entries[0].address, &port, &err))
        port = 0;
    log_msg(0, level, 0, "%s on port %d, interfaces:", text, port);
    for (int i = 0; list != nullptr && i < list->count; ++i)
        log_msg(0, level, 0, "    %s", iface_text(list->entries[i], false).c_str());
}

} // namespace kd::svc
