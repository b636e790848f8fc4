/* Socket wrappers that retry interrupted calls and log failures to the I/O
 * error log. */
#include "core/messaging/message_output.h"
#include "core/messaging/internal/message_output_internal.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/errors/errors.h"

namespace
{

// Receives and sends on sockets, repeating interrupted calls, and appends a line to a log file
// when a call fails for good. Both directions turn errno into the module's own codes through one
// mapping and decide from that code whether to retry, return or log. The logger turns the code
// back into an errno to find its text. A signal handler that reinstalls itself is kept here too.
int socket_error(int sys_errno)
{
    switch (sys_errno) {
    case EINTR:
        return CVIO_INTERRUPTED;
    case EAGAIN:
        return CVIO_WOULD_BLOCK;
    case ECONNRESET:
    case EPIPE:
        return 10054;
    default:
        return sys_errno;
    }
}

// Appends one line; any failure is silent.
void log_failure(const char *operation, int code)
{
    std::time_t now = std::time(nullptr);
    std::tm t{};
    localtime_r(&now, &t);
    std::string name = kd::cvio::program_name();
    char prefix[100];
    if (!name.empty())
        std::snprintf(prefix, sizeof prefix, "%s[%d]:", name.c_str(), static_cast<int>(getpid()));
    else
        std::snprintf(prefix, sizeof prefix, "[%d]: ", static_cast<int>(getpid()));
    // Undoes socket_error for the text lookup. EPIPE and ECONNRESET both became 10054, so a broken
    // pipe is logged with the ECONNRESET text.
    int sys = code == CVIO_INTERRUPTED   ? EINTR
              : code == CVIO_WOULD_BLOCK ? EAGAIN
              : code == 10054            ? ECONNRESET
                                         : code;
    char line[200];
    std::snprintf(line, sizeof line, "%02d/%02d.%02d:%02d:%02d %-16s %s - %s\n", t.tm_mon + 1,
                  t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec, prefix, operation,
                  er__get_error(ER_SYSTEM_BASE + sys));
    const char *dir = std::getenv("TMPDIR");
    std::string path =
        std::string(dir != nullptr && *dir != '\0' ? dir : "/tmp") + "/" + CVIO_LOG_NAME;
    int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0640);
    if (fd < 0) return;
    // Other writers wait for the line to be complete.
    struct flock lock {
    };
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    // The zeroed start and length lock the whole file, and the zeroed l_pid is required for this
    // kind of lock. Closing fd releases it.
    if (fcntl(fd, F_OFD_SETLKW, &lock) == 0) {
        ssize_t n = write(fd, line, std::strlen(line));
        (void)n;
    }
    close(fd);
}

} // namespace

int cvio__read(int sock, void *buf, int size, int *err)
{
    for (;;) {
        *err = 0;
        ssize_t n = recv(sock, buf, static_cast<size_t>(size), 0);
        // A result of 0 with *err 0 means that the peer ended the stream, or that size was 0.
        if (n >= 0) return static_cast<int>(n);
        *err = socket_error(errno);
        if (*err == CVIO_INTERRUPTED) continue;
        // Would-block is an ordinary result on a non-blocking socket, so it returns -1 without a
        // log line.
        if (*err != CVIO_WOULD_BLOCK) {
            char op[80];
            std::snprintf(op, sizeof op, "cvio__read (%d, %lX, %d)", sock,
                          static_cast<unsigned long>(reinterpret_cast<uintptr_t>(buf)), size);
            log_failure(op, *err);
        }
        return -1;
    }
}

int cvio__write(int sock, const void *data, int length, int *err)
{
    *err = 0;
    const char *at = static_cast<const char *>(data);
    int sent = 0;
    while (sent < length) {
        *err = 0;
        // MSG_NOSIGNAL makes a closed peer show up as EPIPE instead of a SIGPIPE, which by default
        // ends the process.
        ssize_t n = send(sock, at + sent, static_cast<size_t>(length - sent), MSG_NOSIGNAL);
        if (n >= 0) {
            // A send may take only part: of 10 bytes with 4 accepted, the next round offers 6 from
            // offset 4.
            sent += static_cast<int>(n);
            continue;
        }
        *err = socket_error(errno);
        if (*err == CVIO_INTERRUPTED || *err == CVIO_WOULD_BLOCK) continue;
        char op[80];
        std::snprintf(op, sizeof op, "cvio__write (%d, %lX, %d)", sock,
                      static_cast<unsigned long>(reinterpret_cast<uintptr_t>(at + sent)),
                      length - sent);
        log_failure(op, *err);
        return -1;
    }
    return sent;
}

void cvio__handle_sig(int sig)
{
    // The handler may run between a failed call and the test of its errno, so errno must come out
    // unchanged.
    int saved = errno;
    std::signal(sig, cvio__handle_sig);
    errno = saved;
}
