// Terminal output's system-log path. Each record names the event identifier
// and category that the event log carries on Windows, so a reader of the
// system log can still sort by them; the level decides the severity.
#include "platform/logs/terminal_output.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <sys/socket.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include "platform/internal/module_context_internal.h"
#include "platform/memory/module_context.h"
#include "platform/processes/program_manager.h"
#include "platform/text/bounded_strings.h"

namespace
{

constexpr int kLineSize = 2048;
constexpr char kIdent[] = "Keldrin";
constexpr int kFacility = LOG_DAEMON;
constexpr char kDefaultSink[] = "/dev/log";

struct EventKind {
    int severity;
    int id;
};

EventKind event_kind(int level)
{
    if (level < 0 || level >= 7) return {LOG_ERR, 102};
    if (level == 6) return {LOG_WARNING, 101};
    return {LOG_INFO, 100};
}

// The program's leaf name, or "<noname>" on a thread that never initialised
// the program module (asking that module there would complain on the console).
const char *program_leaf()
{
    const auto *count = static_cast<const int *>(kd::tls::peek_module_context(TLS_CONSUMER_PR));
    const char *leaf = nullptr;
    int err = 0;
    if (count == nullptr || *count <= 0 || !pr__arg0_leaf(&leaf, &err) || leaf == nullptr)
        return "<noname>";
    return leaf;
}

// The first program name contained in the leaf decides the category.
int event_category()
{
    static const char *const kPrograms[] = {"kdtar",      "kdrestore", "kdexec",
                                            "kdserviced", "kdnotify",  "kdscheduled",
                                            "kdrobotd",   "kdixd",     "kdtool"};
    const char *leaf = program_leaf();
    for (size_t i = 0; i < sizeof kPrograms / sizeof kPrograms[0]; ++i)
        if (strstr(leaf, kPrograms[i]) != nullptr) return static_cast<int>(i) + 1;
    return 0;
}

// One datagram socket for the whole process, made by the first record and
// never closed, so no thread closes it under another. The records are written
// in the system logger's own line format rather than through openlog/syslog:
// those keep one ident for the whole process, which this module would take
// from the program (or the program from it).
int sink_socket()
{
    static std::atomic<int> shared{-1};
    int fd = shared.load(std::memory_order_acquire);
    if (fd >= 0) return fd;
    fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    int made_first = -1;
    if (shared.compare_exchange_strong(made_first, fd, std::memory_order_acq_rel)) return fd;
    close(fd); // another thread's socket won
    return made_first;
}

// Sends "<PRI>Mmm dd hh:mm:ss ident[pid]: text" to the logger at path; 1 when
// the logger took it.
int send_record(const char *path, int priority, const char *body)
{
    static const char *const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (strlen(path) >= sizeof addr.sun_path) return 0;
    memcpy(addr.sun_path, path, strlen(path) + 1);

    time_t now = time(nullptr);
    struct tm tm {
    };
    localtime_r(&now, &tm);
    char line[kLineSize + 128];
    line[0] = '\0';
    sninsertf(line, sizeof line, 0, "<%d>%s %2d %02d:%02d:%02d %s[%d]: %s", priority,
              kMonths[tm.tm_mon], tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, kIdent,
              static_cast<int>(getpid()), body);

    int fd = sink_socket();
    if (fd < 0) return 0;
    ssize_t n;
    do {
        n = sendto(fd, line, strlen(line), MSG_NOSIGNAL, reinterpret_cast<sockaddr *>(&addr),
                   sizeof addr);
    } while (n < 0 && errno == EINTR);
    return n < 0 ? 0 : 1;
}

} // namespace

int tio__vprintf_to_syslog(int level, const char *format, va_list ap)
{
    char msg[kLineSize];
    msg[0] = '\0';
    vsninsertf(msg, sizeof msg, 0, format, ap);
    size_t len = strlen(msg);
    if (len > 0 && msg[len - 1] == '\n') msg[len - 1] = '\0';

    EventKind kind = event_kind(level);
    char body[kLineSize + 64];
    body[0] = '\0';
    sninsertf(body, sizeof body, 0, "category %d, event %d: %s", event_category(), kind.id, msg);

    const char *sink = getenv("KDSYSLOG_SOCKET");
    if (sink == nullptr || sink[0] == '\0') sink = kDefaultSink;
    return send_record(sink, kFacility | kind.severity, body);
}

int tio__printf_to_syslog(int level, const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    int rc = tio__vprintf_to_syslog(level, format, ap);
    va_end(ap);
    return rc;
}
