// The diagnostic displays (state dump, descriptors, times) and the address
// texts of interfaces and peers.
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <sys/stat.h>

#include "platform/errors/errors.h"
#include "platform/events/event_manager.h"
#include "platform/network/network_database.h"
#include "programs/daemon/connections/daemon_connections.h"
#include "programs/daemon/internal/daemon_frame_internal.h"

using kd::dmn::frame;

namespace
{

int console_level()
{
    return frame().rec.levels.console;
}

// Output routine handed to ev__dump by dump_sections. Null text is logged as an empty line, and
// one trailing line feed is cut because dmn__log is given lines without one in these displays. The
// text goes through "%s", so a percent sign in it is not taken as a conversion.
void event_line(void *, const char *text)
{
    std::string line = text != nullptr ? text : "";
    if (!line.empty() && line.back() == '\n') line.pop_back();
    dmn__log(0, console_level(), 0, "%s", line.c_str());
}

// The result is either a literal or buf itself, so the caller must keep buf alive while the text
// is in use. Modes of none of the listed types are shown as octal digits: 0600 without type bits
// gives "0000600".
const char *type_word(mode_t mode, char *buf, size_t size)
{
    if (S_ISDIR(mode)) return "dir";
    if (S_ISCHR(mode)) return "char";
    if (S_ISREG(mode)) return "file";
    if (S_ISFIFO(mode) || S_ISSOCK(mode) || S_ISBLK(mode)) return "special";
    std::snprintf(buf, size, "%07o", static_cast<unsigned>(mode));
    return buf;
}

void time_line(time_t t, const char *what)
{
    // Zero stands for "no time set", which is how next_log_prune and tz_reset_at start out in the
    // frame; without this test they would be shown as a date around 1970.
    if (t == 0) {
        dmn__log(0, console_level(), 0, "%-25s %s", "not set", what);
        return;
    }
    tm local{};
    localtime_r(&t, &local);
    // struct tm counts years from 1900 and months from 0, so tm_year 125 with tm_mon 0 prints as
    // 2025/01.
    dmn__log(0, console_level(), 0, "%4d/%02d/%02d.%02d:%02d:%02d %-5s   %s", local.tm_year + 1900,
             local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec,
             local.tm_zone != nullptr ? local.tm_zone : "", what);
}

void show_state_flags()
{
    auto &f = frame();
    int c = console_level();
    dmn__log(0, c, 0, "log level %d, socket trace %s, message trace %s", f.level,
             f.trace_conn ? "on" : "off", f.trace_msg ? "on" : "off");
    dmn__log(0, c, 0, "quit request %d, interactive %s, watchdog %d ms", f.quit,
             f.interactive ? "yes" : "no", f.watchdog_ms);
    // The daemon may supply its own state lines through this hook; a null one is skipped.
    if (f.rec.show_state != nullptr) f.rec.show_state();
}

} // namespace

namespace kd::dmn
{

// The body of the dump without its headings (the console word "dump").
void dump_sections(bool headings)
{
    auto &f = frame();
    int c = console_level();
    // With headings off, both the blank separator and the title are dropped and only the section
    // bodies are logged.
    auto heading = [&](const char *text) {
        if (!headings) return;
        dmn__log(0, c, 0, " ");
        dmn__log(0, c, 0, "%s", text);
    };
    heading("-- Events:");
    ev__dump(event_line, nullptr);
    heading("-- Connections:");
    dmn__show_connections();
    heading("-- Open file descriptors:");
    dmn__show_fds();
    // A short dump ends here, after events, connections and descriptors: the times, the state
    // flags and the daemon's own dump hook are left out.
    if (f.rec.short_dump) return;
    heading("-- Times:");
    dmn__show_times();
    heading("-- State:");
    show_state_flags();
    if (f.rec.dump != nullptr) f.rec.dump();
}

void show_state()
{
    show_state_flags();
}

} // namespace kd::dmn

// The dumping flag covers the whole run, from the first blank line to the end marker. It is
// cleared only by the last statement, so an early return added in between has to clear it too.
void dmn__state_dump(void)
{
    auto &f = frame();
    int c = console_level();
    // Into the log even on a terminal, where the log's copy on standard
    // error shows it.
    f.dumping = true;
    dmn__log(0, c, 0, " ");
    dmn__log(0, c, 0, "-- REQUESTED STATE DUMP FOLLOWS:");
    kd::dmn::dump_sections(true);
    dmn__log(0, c, 0, " ");
    dmn__log(0, c, 0, "-- END OF REQUESTED STATE DUMP");
    dmn__log(0, c, 0, " ");
    f.dumping = false;
}

void dmn__show_fds(void)
{
    int c = console_level();
    dmn__log(0, c, 0, " fd  type      flags         dev.inode   owner.group    size  modified");
    int used = 0;
    // Only descriptor numbers 0 to 255 are probed; higher ones are neither listed nor counted in
    // the total below.
    for (int fd = 0; fd < 256; ++fd) {
        struct stat st {
        };
        // fstat fails on a number that is not open, which is how unused slots are passed over.
        if (fstat(fd, &st) != 0) continue;
        ++used;
        tm local{};
        localtime_r(&st.st_mtime, &local);
        // Declared here because type_word may return this buffer, which must last until the line
        // has been logged.
        char mode[16];
        dmn__log(0, c, 0, "%3d  %-7s  %6o %2s %8lX.%-8lX%5d.%-5d  %6ld  %04d/%02d/%02d.%02d:%02d",
                 fd, type_word(st.st_mode, mode, sizeof mode), 0, "",
                 static_cast<unsigned long>(st.st_dev), static_cast<unsigned long>(st.st_ino),
                 static_cast<int>(st.st_uid), static_cast<int>(st.st_gid),
                 static_cast<long>(st.st_size), local.tm_year + 1900, local.tm_mon + 1,
                 local.tm_mday, local.tm_hour, local.tm_min);
    }
    dmn__log(0, c, 0, " ");
    dmn__log(0, c, 0, "%d fds in use.", used);
}

void dmn__show_times(void)
{
    auto &f = frame();
    int c = console_level();
    // The clock is read once, so the UTC line and the local line show the same instant in two
    // conversions.
    time_t now = time(nullptr);
    tm utc{}, local{};
    gmtime_r(&now, &utc);
    localtime_r(&now, &local);
    dmn__log(0, c, 0, "%4d/%02d/%02d.%02d:%02d:%02d UTC   system clock", utc.tm_year + 1900,
             utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec);
    time_line(now, "system clock (local conversion)");
    time_line(f.next_log_prune, "next log prune time");
    time_line(f.tz_reset_at, "next timezone reset");
    dmn__log(0, c, 0, "next real timer expiration not available");
}

// Only the first interface of the listener is asked. The result is 0 when there is no listener, no
// interface list, an empty list or no port to be had from the address.
int dmn__listen_port(void)
{
    auto &f = frame();
    const nd_iface_list *list = f.listener != nullptr ? f.listener->interfaces : nullptr;
    int port = 0, err = 0;
    // The order of the tests matters: entries[0] may be looked at only after the list is known to
    // exist and to hold an entry.
    if (list == nullptr || list->count == 0 ||
        !nd__get_port_number(&list->entries[0].address, &port, &err))
        return 0;
    return port;
}

// No size is passed, so buf must have room for 160 bytes, the limit used by the writes below.
char *dmn__listen_addr_text(const nd_iface_entry *entry, char *buf, int with_port)
{
    char address[128] = "";
    nd__addr_text(&entry->address, 0, address, sizeof address);
    int n = std::snprintf(buf, 160, "%s (%s)", entry->name, address);
    if (!with_port || n < 0 || n >= 160) return buf;
    int port = 0, err = 0;
    if (nd__get_port_number(&entry->address, &port, &err))
        std::snprintf(buf + n, static_cast<size_t>(160 - n), " port %d", port);
    else
        std::snprintf(buf + n, static_cast<size_t>(160 - n), " can't get port number - %s",
                      er__get_error(err));
    return buf;
}

char *dmn__peer_text(const struct sockaddr *address, socklen_t length, char *buf, int size)
{
    (void)length;
    // Without room for even the terminator buf is left untouched; otherwise it is emptied first,
    // so an address that cannot be converted gives an empty text.
    if (size <= 0) return buf;
    buf[0] = '\0';
    ndaddr a{};
    int err = 0;
    if (!nd__sockaddr_to_ndaddr(address, &a, &err)) return buf;
    char host[256];
    int port = 0;
    // A host found for the address is preferred, with the port when there is one; failing that,
    // the address itself is written as text.
    if (nd__get_host_from_address(&a, host, sizeof host, &err)) {
        if (nd__get_port_number(&a, &port, &err))
            std::snprintf(buf, static_cast<size_t>(size), "%s port %d", host, port);
        else
            std::snprintf(buf, static_cast<size_t>(size), "%s", host);
        return buf;
    }
    nd__addr_text(&a, ND_TEXT_PORT, buf, static_cast<unsigned>(size));
    return buf;
}
