// Mail manager: the worker's SMTP exchange.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/logs/terminal_output.h"
#include "platform/mail/internal/mail_manager_internal.h"
#include "platform/mail/mail_manager.h"
#include "platform/network/network_database.h"

namespace
{

// Both timeouts limit a single wait, not the whole mail: the clock starts again with every chunk
// sent or received, so a server that answers each step within 60 seconds can stretch the exchange
// far beyond that.
constexpr int kIoTimeoutMs = 60 * 1000;
constexpr int kDrainTimeoutMs = 4 * 1000;
constexpr size_t kSendPiece = 4096;
constexpr size_t kReceiveBuffer = 4096;
constexpr size_t kReplyLineMax = 2046;
constexpr size_t kReplyMax = 2048 - 1;
constexpr size_t kMessageLineMax = 1022;
// Syslog level of a mail that could not be delivered (an error).
constexpr int kFailureLogLevel = 7;

// One connection to the server, with the stop descriptor of the job.
struct Conn {
    // Stays -1 until connect_one has a socket, and goes back to -1 when the socket is closed.
    int fd = -1;
    int stop_fd = -1;
    char buf[kReceiveBuffer];
    // The bytes from pos up to have were received but not yet handed out. They outlive a single
    // read_line, because one recv can bring several reply lines at once.
    size_t have = 0;
    size_t pos = 0;
};

// Waits until fd is ready for events, the job is told to stop, or the time
// runs out. Returns 0 when ready, else the error code.
int wait_for(const Conn &c, short events, int timeout_ms)
{
    pollfd p[2] = {{c.fd, events, 0}, {c.stop_fd, POLLIN, 0}};
    for (;;) {
        int n = poll(p, 2, timeout_ms);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return ER_SYSTEM_BASE + errno;
        if (n == 0) return ER_SYSTEM_BASE + ETIMEDOUT;
        // The stop descriptor is tested first, so a stop request wins even when the socket is
        // ready too. Nothing here reads the eventfd, so it stays readable and every later wait on
        // this connection ends at once with ECANCELED.
        if (p[1].revents != 0) return ER_SYSTEM_BASE + ECANCELED;
        // An error or hangup on the socket also counts as ready; the send, recv or SO_ERROR query
        // that follows reports it.
        return 0;
    }
}

// Makes one connection attempt. On success c.fd is open and non-blocking; on failure it is -1, so
// the caller can try another address without cleaning up.
int connect_one(Conn &c, const ndaddr &address, int port)
{
    // The port goes into a copy, since the address belongs to the resolver's host entry.
    ndaddr a = address;
    int err = 0;
    sockaddr_storage ss{};
    if (nd__set_port_number(&a, port, &err) == 0 || nd__ndaddr_to_sockaddr(&a, &ss, &err) == 0)
        return MA_ERR_BAD_SERVER;
    int fd = socket(ss.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return MA_ERR_BAD_SERVER;
    socklen_t len = ss.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
    c.fd = fd;
    if (connect(fd, reinterpret_cast<sockaddr *>(&ss), len) != 0) {
        // A non-blocking connect normally reports EINPROGRESS; waiting in poll rather than in
        // connect lets a stop request interrupt it.
        int code =
            errno == EINPROGRESS ? wait_for(c, POLLOUT, kIoTimeoutMs) : ER_SYSTEM_BASE + errno;
        if (code == 0) {
            int so = 0;
            socklen_t sl = sizeof so;
            // The socket becomes writable whether the connect succeeded or failed; only SO_ERROR
            // tells the two apart.
            getsockopt(fd, SOL_SOCKET, SO_ERROR, &so, &sl);
            if (so != 0) code = ER_SYSTEM_BASE + so;
        }
        if (code != 0) {
            close(fd);
            c.fd = -1;
            return code;
        }
    }
    return 0;
}

// Tries the server's addresses in order; the first that connects is used.
int connect_server(Conn &c, const kd::ma::Job &job)
{
    nd_hostent *host = nullptr;
    int err = 0;
    if (nd__resolve_host(job.server.c_str(), &host, &err) == 0 || host == nullptr ||
        host->addresses == nullptr || host->addresses[0] == nullptr)
        return MA_ERR_BAD_SERVER;
    int code = MA_ERR_BAD_SERVER;
    for (ndaddr **a = host->addresses; *a != nullptr; ++a) {
        code = connect_one(c, **a, job.port);
        // A stop request ends the loop as success does, as further addresses would be cancelled
        // too. Otherwise the error of the last address tried is returned.
        if (code == 0 || code == ER_SYSTEM_BASE + ECANCELED) break;
    }
    return code;
}

// Sends in pieces of at most 4096 bytes with a wait before each, so a stop request is noticed
// between pieces of a long text.
int send_all(Conn &c, const std::string &data)
{
    size_t done = 0;
    while (done < data.size()) {
        int code = wait_for(c, POLLOUT, kIoTimeoutMs);
        if (code != 0) return code;
        size_t piece = std::min(kSendPiece, data.size() - done);
        // MSG_NOSIGNAL turns a connection closed by the peer into EPIPE; a SIGPIPE would by
        // default end the whole process.
        ssize_t n = send(c.fd, data.data() + done, piece, MSG_NOSIGNAL);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n < 0) return ER_SYSTEM_BASE + errno;
        done += static_cast<size_t>(n);
    }
    return 0;
}

int send_line(Conn &c, const std::string &line)
{
    return send_all(c, line + "\r\n");
}

// One byte of the reply stream; 0 or the error that ended it.
int next_byte(Conn &c, char *out)
{
    if (c.pos == c.have) {
        int code = wait_for(c, POLLIN, kIoTimeoutMs);
        if (code != 0) return code;
        ssize_t n;
        do
            n = recv(c.fd, c.buf, sizeof c.buf, 0);
        while (n < 0 && errno == EINTR);
        if (n < 0) return ER_SYSTEM_BASE + errno;
        // The server closed the connection in the middle of a reply.
        if (n == 0) return ER_SYSTEM_BASE + ECONNRESET;
        c.have = static_cast<size_t>(n);
        c.pos = 0;
    }
    *out = c.buf[c.pos++];
    return 0;
}

// A reply line up to CR LF (not kept), cut at kReplyLineMax characters.
int read_line(Conn &c, std::string *line)
{
    line->clear();
    bool cr = false;
    for (;;) {
        char ch = 0;
        int code = next_byte(c, &ch);
        if (code != 0) return code;
        if (cr && ch == '\n') return 0;
        // A CR is held back until the next byte shows whether it ends the line. "a", CR, "b" keeps
        // its CR, and CR CR LF yields a line holding one CR. Characters past the limit are still
        // read, so the next line starts at the right place.
        if (cr && line->size() < kReplyLineMax) *line += '\r';
        cr = ch == '\r';
        if (!cr && line->size() < kReplyLineMax) *line += ch;
    }
}

// Reads a whole (possibly multi-line) reply; *reply_code gets its code.
int read_reply(Conn &c, int *reply_code)
{
    std::string all;
    for (;;) {
        std::string line;
        int code = read_line(c, &line);
        if (code != 0) return code;
        if (line.size() < 3 || !isdigit(static_cast<unsigned char>(line[0])) ||
            !isdigit(static_cast<unsigned char>(line[1])) ||
            !isdigit(static_cast<unsigned char>(line[2])))
            return MA_ERR_BAD_RESPONSE;
        if (!all.empty()) all += "\r\n";
        all += line;
        if (all.size() > kReplyMax) all.resize(kReplyMax);
        // "250-" announces more lines, while "250 " or a bare "250" ends the reply; the code is
        // taken from that last line.
        if (line.size() > 3 && line[3] == '-') continue;
        *reply_code = (line[0] - '0') * 100 + (line[1] - '0') * 10 + (line[2] - '0');
        return 0;
    }
}

// Sends line (unless empty) and reads the reply, which must be of class
// want_class; another class gives MA_ERR_SERVER_ERROR.
int command(Conn &c, const std::string &line, int want_class)
{
    if (!line.empty()) {
        int code = send_line(c, line);
        if (code != 0) return code;
    }
    int reply = 0;
    int code = read_reply(c, &reply);
    if (code != 0) return code;
    // Only the first digit counts: 250 and 251 both satisfy class 2, and 354 satisfies class 3.
    return reply / 100 == want_class ? 0 : MA_ERR_SERVER_ERROR;
}

// Ends the sending side first, then discards what the server still sends until it closes, an error
// occurs, a wait exceeds 4 seconds or the job is told to stop. Closing with unread data could
// reset the connection.
void close_conn(Conn &c)
{
    if (c.fd < 0) return;
    shutdown(c.fd, SHUT_WR);
    char sink[512];
    while (wait_for(c, POLLIN, kDrainTimeoutMs) == 0) {
        ssize_t n = recv(c.fd, sink, sizeof sink, 0);
        if (n <= 0 && !(n < 0 && errno == EINTR)) break;
    }
    shutdown(c.fd, SHUT_RDWR);
    close(c.fd);
    c.fd = -1;
}

// "%a, %d %b %Y %H:%M:%S +hhmm" in English whatever the locale.
std::string date_text(time_t now)
{
    static const char *const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char *const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    tm local{};
    localtime_r(&now, &local);
    long offset = local.tm_gmtoff;
    char sign = offset < 0 ? '-' : '+';
    long abs_offset = offset < 0 ? -offset : offset;
    char buf[64];
    // An offset of -12600 seconds gives sign '-', 12600 / 3600 = 3 and 1800 / 60 = 30, hence
    // "-0330". The sign is split off first so that neither number turns negative.
    snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d %c%02ld%02ld", kDays[local.tm_wday],
             local.tm_mday, kMonths[local.tm_mon], local.tm_year + 1900, local.tm_hour,
             local.tm_min, local.tm_sec, sign, abs_offset / 3600, abs_offset % 3600 / 60);
    return buf;
}

std::string joined(const std::vector<std::string> &list)
{
    std::string out;
    for (const auto &a : list)
        out += (out.empty() ? "" : ",") + a;
    return out;
}

// The message as it travels after DATA, each line already dot-stuffed and
// cut to kMessageLineMax characters. Returns 0 or the error code.
int build_message(const kd::ma::Job &job, std::vector<std::string> *lines)
{
    // Headers and body are gathered in one text, so the splitting below cuts and dot-stuffs both
    // alike.
    std::string text = "From: " + job.from_header + "\n";
    text += "To: " + joined(job.to) + "\n";
    if (!job.cc.empty()) text += "Cc: " + joined(job.cc) + "\n";
    text += "Subject: " + job.subject + "\n";
    text += "Date: " + date_text(time(nullptr)) + "\n";
    text += "MIME-Version: 1.0\n";
    text += "Content-Type: text/plain; charset=ISO-8859-1\n";
    text += "Content-Transfer-Encoding: 7bit\n";
    text += "Content-Disposition: inline\n";
    // The empty line separates the headers from the body.
    text += "\n";
    FILE *body = fopen(job.body_path.c_str(), "rbe");
    if (body == nullptr) return MA_ERR_OPEN_BODY;
    char buf[8192];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, body)) > 0)
        text.append(buf, n);
    bool failed = ferror(body) != 0;
    fclose(body);
    if (failed) return MA_ERR_OPEN_BODY;

    size_t start = 0;
    // A final line feed adds no empty line, and a last line without one is still taken.
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(start, end - start);
        start = end + 1;
        while (!line.empty() && (line.back() == '\r' || line.back() == '\n'))
            line.pop_back();
        size_t at = 0;
        // A line of 2500 characters becomes pieces of 1022, 1022 and 456. The body runs at least
        // once, so an empty line stays as one empty piece.
        do {
            std::string piece = line.substr(at, kMessageLineMax);
            at += kMessageLineMax;
            // Each piece travels as a line of its own, so the dot is doubled per piece, after the
            // cut; a lone "." would otherwise end the message early.
            if (!piece.empty() && piece[0] == '.') piece.insert(0, ".");
            lines->push_back(std::move(piece));
        } while (at < line.size());
    }
    return 0;
}

// The order decides which error is reported when several parts are missing. Cc recipients alone
// are not enough.
int check_job(const kd::ma::Job &job)
{
    if (job.body_path.empty()) return MA_ERR_NO_BODY;
    if (job.subject.empty()) return MA_ERR_NO_SUBJECT;
    if (job.sender.empty()) return MA_ERR_NO_FROM;
    if (job.to.empty()) return MA_ERR_NO_RECIPIENT;
    return 0;
}

// Runs the dialogue in order; the first failure stays in code and skips the remaining steps, so
// one refused recipient stops the mail for all of them.
int exchange(Conn &c, const kd::ma::Job &job)
{
    int code = connect_server(c, job);
    if (code != 0) return code;
    // The empty line sends nothing and just reads the server's greeting. Without a good one the
    // connection is closed with no QUIT.
    code = command(c, "", 2);
    if (code != 0) {
        close_conn(c);
        return code;
    }
    code = command(c, "HELO " + job.helo, 2);
    if (code == 0) {
        std::vector<std::string> lines;
        // Built before MAIL FROM, so an unreadable body file ends the exchange before any sender
        // or recipient is named.
        code = build_message(job, &lines);
        if (code == 0) code = command(c, "MAIL FROM:<" + job.sender + ">", 2);
        for (const auto &list : {&job.to, &job.cc})
            for (const auto &a : *list)
                if (code == 0) code = command(c, "RCPT TO:<" + a + ">", 2);
        if (code == 0) code = command(c, "DATA", 3);
        for (const auto &line : lines)
            if (code == 0) code = send_line(c, line);
        // The lone dot ends the message text; the reply to it tells whether the server accepted
        // the mail.
        if (code == 0) code = command(c, ".", 2);
    }
    // QUIT whatever happened; its reply does not change the outcome.
    if (send_line(c, "QUIT") == 0) {
        int reply = 0;
        read_reply(c, &reply);
    }
    close_conn(c);
    return code;
}

} // namespace

namespace kd::ma
{

int deliver(Job &job)
{
    // The worker keeps module state of its own (host cache, error texts)
    // rather than borrowing the queuing thread's.
    ma__init();
    // localtime_r need not load the time zone itself, and the Date header depends on it.
    tzset();
    int code = check_job(job);
    if (code == 0) {
        Conn c;
        c.stop_fd = job.stop_fd;
        code = exchange(c, job);
    }
    if (code != 0) {
        char text[256];
        // Logged before ma__term, while the modules that supply the error text and the log output
        // are still initialised in this thread.
        tio__printf_to_syslog(kFailureLogLevel, "mail \"%s\" to %s not delivered: %s",
                              job.subject.c_str(),
                              job.to.empty() ? "(nobody)" : joined(job.to).c_str(),
                              er__text(code, text, sizeof text));
    }
    // A temporary body file goes after a failed delivery too; nothing tries the mail again.
    if (job.delete_body) unlink(job.body_path.c_str());
    // This also reaps the calling thread's jobs, but the worker queues none, so it does not wait
    // for itself.
    ma__term();
    return code;
}

} // namespace kd::ma
