// Terminal output and input: level routing, the installed routines and the
// sockets that replace the console.
#include "platform/logs/terminal_output.h"

#include <cerrno>
#include <cstring>
#include <sys/socket.h>

#include "platform/text/bounded_strings.h"
#include "platform/errors/errors.h"
#include "platform/internal/module_init.h"

namespace
{

// Routes console text and input to one of three places: installed routines, sockets, or the
// standard C streams. The choice rests on a per-thread state, which the setters change and the
// read and write calls look up anew. tio__write and tio__read try the routines first and then fall
// to the raw calls, which look at the sockets before the streams. Where state() gives null, the
// writes and reads use the streams and the setters do nothing.
constexpr int kLineSize = 2048;

struct TioState {
    const tio__callbacks *callbacks = nullptr;
    int out_sock = -1;
    int err_sock = -1;
};

const er_table_row kTioErrors[] = {{0, nullptr}};

using TioModule = kd::Module<TioState, TLS_CONSUMER_TIO, TIO_VERSION>;

TioState *state()
{
    return TioModule::state();
}

bool level_is_stdout(int level)
{
    return level >= 2 && level <= 5;
}

// Loops because send may take part of the text: of 10 bytes, 4 may go first and 6 on the next
// turn. MSG_NOSIGNAL turns a closed peer into an error instead of a SIGPIPE. An error after a
// partial send still returns -1.
int send_text(int sock, const char *text)
{
    size_t len = strlen(text);
    size_t done = 0;
    while (done < len) {
        ssize_t n = send(sock, text + done, len - done, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        done += static_cast<size_t>(n);
    }
    return static_cast<int>(done);
}

int put_stream(FILE *stream, const char *text)
{
    int rc = fputs(text, stream);
    fflush(stream);
    return rc < 0 ? -1 : static_cast<int>(strlen(text));
}

void end_marker(char *buf, int size)
{
    if (size >= 1) buf[0] = static_cast<char>(0xFF);
    if (size >= 2) buf[1] = '\0';
}

int read_stdin_line(char *buf, int size)
{
    if (buf == nullptr || size <= 0) return -1;
    if (fgets(buf, size, stdin) == nullptr) {
        // Tells the end of input, 0 with the marker, from a read error, -1. An empty line is
        // neither: with room for it, its line feed gives a length of 1.
        if (feof(stdin)) {
            end_marker(buf, size);
            return 0;
        }
        return -1;
    }
    return static_cast<int>(strlen(buf));
}

} // namespace

int tio__init(void)
{
    return TioModule::init([](TioState &) {
        er__init();
        er__register("ZID.tio", "ZID terminal I/O functions", kTioErrors);
    });
}

void tio__term(void)
{
    TioModule::term([](TioState &) { er__term(); });
}

int tio__vprintf(int level, const char *format, va_list ap)
{
    char line[kLineSize];
    line[0] = '\0';
    vsninsertf(line, sizeof line, 0, format, ap);
    return tio__write(level, line);
}

int tio__printf(int level, const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    int rc = tio__vprintf(level, format, ap);
    va_end(ap);
    return rc;
}

int tio__vprintf2(int level, const char *prefix, const char *format, va_list ap)
{
    char line[kLineSize];
    line[0] = '\0';
    vsninsertf(line, sizeof line, 0, format, ap);
    return tio__write2(level, prefix, line);
}

int tio__printf2(int level, const char *prefix, const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    int rc = tio__vprintf2(level, prefix, format, ap);
    va_end(ap);
    return rc;
}

int tio__write(int level, const char *text)
{
    if (text == nullptr) text = "";
    TioState *st = state();
    // The table may lack a write routine; output then goes on as if none were installed.
    if (st != nullptr && st->callbacks != nullptr && st->callbacks->write != nullptr)
        return st->callbacks->write(level, nullptr, text);
    return tio__wrt_raw(level_is_stdout(level) ? stdout : stderr, text);
}

int tio__write2(int level, const char *prefix, const char *text)
{
    if (text == nullptr) text = "";
    TioState *st = state();
    if (st != nullptr && st->callbacks != nullptr && st->callbacks->write != nullptr)
        return st->callbacks->write(level, prefix, text);
    // The prefix is for the routine alone. This path goes to the streams directly and does not
    // look at the sockets.
    if (level_is_stdout(level)) return put_stream(stdout, text);
    fflush(stdout);
    return put_stream(stderr, text);
}

int tio__wrt_raw(FILE *stream, const char *text)
{
    if (text == nullptr) text = "";
    TioState *st = state();
    if (stream == stdout) {
        if (st != nullptr && st->out_sock != -1) return send_text(st->out_sock, text);
        return put_stream(stdout, text);
    }
    if (st != nullptr && st->err_sock != -1) return send_text(st->err_sock, text);
    // Pushes out pending standard output first, so that both streams appear in order when they
    // share a terminal.
    fflush(stdout);
    return put_stream(stream, text);
}

int tio__read(char *buf, int size)
{
    TioState *st = state();
    if (st != nullptr && st->callbacks != nullptr && st->callbacks->read != nullptr)
        return st->callbacks->read(0, buf, size);
    return tio__rd_raw(buf, size);
}

int tio__read2(int level, char *buf, int size)
{
    TioState *st = state();
    if (st != nullptr && st->callbacks != nullptr && st->callbacks->read != nullptr)
        return st->callbacks->read(level, buf, size);
    return read_stdin_line(buf, size);
}

int tio__rd_raw(char *buf, int size)
{
    TioState *st = state();
    // Input comes from the output socket, which therefore serves both directions.
    if (st == nullptr || st->out_sock == -1) return read_stdin_line(buf, size);
    if (buf == nullptr || size <= 0) return -1;
    ssize_t n;
    do {
        // May fill buf to its last byte, leaving no room for a terminator, so callers must go by
        // the returned count.
        n = recv(st->out_sock, buf, static_cast<size_t>(size), 0);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return -1;
    if (n == 0) {
        end_marker(buf, size);
        return 0;
    }
    // Room permitting, terminate so a caller may treat the data as text.
    if (n < size) buf[n] = '\0';
    return static_cast<int>(n);
}

void tio__set_stdout(int sock)
{
    TioState *st = state();
    if (st == nullptr) return;
    st->out_sock = sock;
    // Standard error follows only while it has no socket: with both at -1, sock 5 goes into both
    // fields; with err_sock at 6, it stays 6.
    if (st->err_sock == -1) st->err_sock = sock;
}

void tio__set_stderr(int sock)
{
    TioState *st = state();
    if (st != nullptr) st->err_sock = sock;
}

const tio__callbacks *tio__set_callback(const tio__callbacks *t)
{
    TioState *st = state();
    if (st == nullptr) return nullptr;
    const tio__callbacks *old = st->callbacks;
    // The pointer is kept, not a copy, so the table must live for as long as it is installed.
    st->callbacks = t;
    return old;
}

// Nothing to open: the system-log path makes its socket with the first record and keeps it.
void tio__open_syslog(void) {}
void tio__close_syslog(void) {}
