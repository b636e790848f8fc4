/* Remote component invocation: the caller listens for call-backs, asks the
 * host's service daemon to start the component (INV) and relays the
 * child's output and its own input; the service daemon's local start; and
 * the started program's own part. */
#include "core/messaging/connection_manager.h"
#include "core/messaging/internal/connection_manager_internal.h"

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "core/config/configuration.h"
#include "core/internal/child_spawn.h"
#include "core/util/utilities.h"
#include "platform/events/event_manager.h"
#include "platform/files/file_io.h"
#include "platform/logs/terminal_output.h"
#include "platform/memory/memory.h"
#include "platform/processes/program_manager.h"
#include "platform/internal/error_return.h"

namespace
{

const char kInvTag[] = "CVDinv";
const char kAcceptDescription[] = "CVcvd/accept connection event";
const char kReadDescription[] = "CVcvd/read text";
const char kWatchdogDescription[] = "CVcvd/remote proc watchdog timer";
const char kTranscriptPrefix[] = "CVDI";
// Leaves one byte of read_text's buffer free, since a full piece still gets a terminating NUL
// before it goes to tio__write.
constexpr int kReadPiece = 4095;
// The line buffer is two bytes larger than this: a full read of 126 bytes without a line end grows
// to 127 when relay_input appends the newline.
constexpr int kInputPiece = 126;
// Ticks without an answer that are tolerated before the child counts as dead; see watchdog_tick.
constexpr int kWatchdogGrace = 3;
// Modes of fs__set_blocking_io.
constexpr int kBlocking = 0;
constexpr int kNonBlocking = 1;

using kd::fail;

struct Relay;

// One call-back connection: its slot in the relay.
struct Slot {
    Relay *relay;
    int index;
};

// State of one invocation, shared between cvd__inv_component and the event handlers it registers.
// It lives on that function's stack, so each handler holding a pointer to it, or to one of its
// slots, has to be deleted before the function returns.
struct Relay {
    // Holds the wildcard address first and then the port the listener was given, which goes into
    // the INV request.
    ndaddr listening{};
    int fds[2] = {-1, -1};
    // Last receive error of a connection. It is kept here instead of being passed through the
    // handler's err, so that the other connection is still drained; cvd__inv_component reports it
    // at the end.
    int error = 0;
    bool error_flag = false;
    bool end_flag = false;
    bool text_mode = false;
    bool no_wait = false;
    bool input_ended = false;
    // Each slot points back at this very object. A copied Relay would carry slots that still refer
    // to the original, so pass it by reference or pointer.
    Slot slots[2] = {{this, 0}, {this, 1}};
    // True while read_text is registered for the slot, so that close_slot deletes just those
    // handlers that were really added.
    bool reading[2] = {false, false};
};

// Handle of the timer event. Ticks are counted from 1, and last_alive holds the tick of the latest
// successful ping, so their difference is the number of ticks without proof of life.
struct Watchdog {
    const cvd_cdesc *host;
    int pid;
    int ticks = 0;
    int last_alive = 0;
    int flags;
    int interval;
};

// Can be called repeatedly: a slot that is already closed has fd -1 and is left alone. The handler
// goes before the descriptor, because the number may be given to another file as soon as it is
// closed.
void close_slot(Relay &r, int i)
{
    int e = 0;
    if (r.fds[i] < 0) return;
    if (r.reading[i]) ev__delete(EV_SOCK_READ, r.fds[i], &r.slots[i], &e);
    r.reading[i] = false;
    ns__close(r.fds[i], &e);
    r.fds[i] = -1;
}

// Fills the slots in order of arrival. The starting side connects the child's input/output socket
// first and its error socket second, so slot 0 becomes output and slot 1 becomes error. A third
// connection is closed at once and does not fail the invocation.
void accept_callback(int, int listen_sock, void *handle, int *err)
{
    auto *r = static_cast<Relay *>(handle);
    int sock = -1, e = 0;
    if (!ns__accept(nullptr, listen_sock, &sock, &e)) {
        *err = e;
        return;
    }
    int i = r->fds[0] < 0 ? 0 : r->fds[1] < 0 ? 1 : -1;
    if (i < 0) {
        ns__close(sock, &e);
        cvd__wt("cvd__inv_component: 0x%x\n", CVD_ERR_TOO_MANY_ATTEMPTS);
        return;
    }
    r->fds[i] = sock;
    cvd__wt("accepted connection on evh->fds[%d] = %d (no_wait = %d)\n", i, sock,
            r->no_wait ? 1 : 0);
    // read_text loops until the socket has nothing left, which needs a receive that returns
    // instead of waiting. A connection meant for a no-wait caller is handed over in the mode it
    // was accepted in.
    if (!r->no_wait) fs__set_blocking_io(sock, kNonBlocking, &e);
}

// Drains one connection and copies it to the terminal output, or to descriptor 1 or 2 by slot. It
// returns with the handler still registered when the socket is merely empty; at end of file or on
// an error it closes the slot, which is what lets the wait loop in cvd__inv_component finish.
void read_text(int, int sock, void *handle, int *)
{
    auto *slot = static_cast<Slot *>(handle);
    Relay &r = *slot->relay;
    char buf[kReadPiece + 1];
    for (;;) {
        ssize_t n = recv(sock, buf, kReadPiece, 0);
        if (n > 0) {
            buf[n] = '\0';
            if (r.text_mode) {
                tio__write(4, buf);
            } else {
                int to = slot->index == 0 ? 1 : 2;
                // A write may take just part of the piece, so the rest is offered again. When the
                // target refuses, the remainder of this piece is dropped but the connection is
                // still read on, so the child does not block on a full socket.
                for (ssize_t done = 0; done < n;) {
                    ssize_t w = write(to, buf + done, static_cast<size_t>(n - done));
                    if (w <= 0) break;
                    done += w;
                }
            }
            continue;
        }
        // Nothing to read for now, or an interrupted call: the slot stays open and the next read
        // event continues here.
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
        if (n == 0) {
            r.end_flag = true;
            cvd__wt("read_text: EOF on %d\n", sock);
        } else {
            r.error = ER_SYSTEM_BASE + errno;
            r.error_flag = true;
            cvd__wt("read_text: error 0x%x on %d\n", r.error, sock);
        }
        close_slot(r, slot->index);
        return;
    }
}

// The caller's standard input to the child, line by line, until the end of
// input or the stop event. Works on its own copy of the first connection.
void relay_input(int sock, int stop)
{
    for (;;) {
        // Waits for input and for the stop event together. A plain read of descriptor 0 could
        // block for good after the child has ended, and the join in cvd__inv_component would block
        // with it.
        pollfd p[2] = {{0, POLLIN, 0}, {stop, POLLIN, 0}};
        if (poll(p, 2, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        // The stop event is looked at first, so input that arrives together with it is no longer
        // sent.
        if (p[1].revents != 0) break;
        if (p[0].revents == 0) continue;
        char line[kInputPiece + 2];
        ssize_t n = read(0, line, kInputPiece);
        if (n < 0) break;
        if (n == 0) {
            // Only the sending side: the child's output still comes back.
            shutdown(sock, SHUT_WR);
            break;
        }
        // Brings the line end to a single newline: "abc\r\n" is read as 5 bytes, loses both end
        // characters and goes out as the 4 bytes "abc\n". A last line without any line end gets
        // one.
        if (line[n - 1] == '\n') --n;
        if (n > 0 && line[n - 1] == '\r') --n;
        line[n++] = '\n';
        // MSG_NOSIGNAL turns a connection closed by the child into an error return; otherwise
        // SIGPIPE could end the whole calling program.
        if (send(sock, line, static_cast<size_t>(n), MSG_NOSIGNAL) < 0) break;
    }
    // Closes this thread's own copy; the relay's descriptor for the same socket is closed
    // separately by close_slot.
    close(sock);
}

// Timer handler: takes the timer off, pings the child's process id through its host and sets the
// timer again, so that the next interval starts after the ping has come back. A non-zero *err
// reports a dead child or a timer that could not be set again.
void watchdog_tick(int kind, int interval, void *handle, int *err)
{
    auto *w = static_cast<Watchdog *>(handle);
    ++w->ticks;
    if (!ev__delete(kind, interval, handle, err)) return;
    int e = 0, outcome = 0;
    // With the last answer at tick 5, failed pings at ticks 6, 7 and 8 are tolerated, and the one
    // at tick 9 gives 9 - 5 = 4, above the grace of 3. A daemon that does not know the ping
    // request proves nothing about the child, so CVD_ERR_UNKNOWN_MESSAGE does not count as a
    // death.
    if (cvd__ping_pid(w->host, &w->pid, &e))
        w->last_alive = w->ticks;
    else if (e != CVD_ERR_UNKNOWN_MESSAGE && w->ticks - w->last_alive > kWatchdogGrace)
        outcome = CVD_ERR_PROCESS_DIED;
    int add_err = 0;
    ev__add(EV_REL_TIME, w->interval, handle, watchdog_tick, kWatchdogDescription, &add_err);
    // In one-tick mode the first tick ends the wait with CVD_ERR_PROCESS_DIED, even if the ping
    // was answered.
    if (outcome == 0 && (w->flags & CVD_INV_ONE_TICK)) outcome = CVD_ERR_PROCESS_DIED;
    if (outcome == 0) outcome = add_err;
    *err = outcome;
}

// Listens on a port of the daemon port range (any port when none is set).
int listen_for_callbacks(ndaddr &a, int *sock, int *err)
{
    uint16_t low = 0, high = 0;
    cvd__daemon_port_range(0, &low, &high);
    if (low == 0 && high == 0) {
        // Port 0 lets the system choose; the caller asks for the chosen number afterwards with
        // nd__get_port_number.
        if (!nd__set_port_number(&a, 0, err) || !ns__listen(2, &a, sock, 0, err)) {
            cvd__wt("can't create a socket to listen for connections - %s\n", er__get_error(*err));
            return 0;
        }
        return 1;
    }
    if (high < low) return fail(err, CVD_ERR_BAD_PORT_RANGE);
    // Goes through the range from the low end until a listen succeeds. An address in use moves on
    // to the next port, while another error would come back for each of them and ends the search.
    // The int counter matters: a uint16_t could never get past a high end of 65535.
    for (int port = low; port <= high; ++port) {
        if (!nd__set_port_number(&a, port, err)) {
            cvd__wt("nd__set_port_number failed - %s\n", er__get_error(*err));
            return 0;
        }
        if (ns__listen(2, &a, sock, 0, err)) return 1;
        if (*err != NS_SOCK_ADDRESS_IN_USE) break;
    }
    if (*err == NS_SOCK_ADDRESS_IN_USE && low != 0) {
        if (low == high)
            cvd__wt("can't listen for connections on explicit port %d - %s\n", low,
                    er__get_error(*err));
        else
            cvd__wt("can't listen for connections on any explicit port %d to %d - %s\n", low, high,
                    er__get_error(*err));
    } else {
        cvd__wt("can't create a socket to listen for connections - %s\n", er__get_error(*err));
    }
    return 0;
}

// Two connections unless standard output and error are one file.
int connection_count(int flags)
{
    // The order of the tests decides: no call-back wins over everything, and a no-wait caller gets
    // one connection because it is handed a single descriptor.
    if (flags & CVD_INV_NO_CALLBACK) return 0;
    if (flags & CVD_INV_NO_WAIT) return 1;
    struct stat out {
    }, errs{};
    // Compares device and inode, so "2>&1" or one terminal for both gives a single connection,
    // which keeps the child's two streams in the order it wrote them. Text mode skips the
    // comparison, since its output does not go to descriptors 1 and 2.
    if (!(flags & CVD_INV_TEXT) && fstat(1, &out) == 0 && fstat(2, &errs) == 0 &&
        out.st_dev == errs.st_dev && out.st_ino == errs.st_ino)
        return 1;
    return 2;
}

// Sends INV and takes the reply; *pid 0 when the daemon reported none.
int send_inv(cvd_connection *c, int component, int count, int flags, int port, const uu_uuid &user,
             const char *host, const char *command, int *pid, int *err)
{
    size_t cmd_len = std::strlen(command) + 1;
    int body_len = static_cast<int>(CVD_INV_CMD_AT + cmd_len);
    // The body is zeroed, so the fixed-length host field stays NUL-terminated after strncpy copies
    // at most CVD_INV_HOST_LEN - 1 characters, and the gaps between fields carry no old memory.
    auto *body = static_cast<unsigned char *>(mm__calloc(kInvTag, 1, body_len));
    if (body == nullptr) return fail(err, CVD_ERR_NO_MEMORY);
    kd::cvd::State *s = kd::cvd::state();
    body[CVD_INV_COMPONENT_AT] = static_cast<unsigned char>(component);
    body[CVD_INV_COUNT_AT] = static_cast<unsigned char>(count);
    body[CVD_INV_DEBUG_AT] = static_cast<unsigned char>(s != nullptr ? s->db_flags : 0);
    body[CVD_INV_BYTE3_AT] = (flags & CVD_INV_BYTE3) ? 1 : 0;
    kd::cvd::put32(body + CVD_INV_PORT_AT, static_cast<uint32_t>(port));
    kd::cvd::put_uuid(body + CVD_INV_USER_AT, &user);
    std::strncpy(reinterpret_cast<char *>(body + CVD_INV_HOST_AT), host, CVD_INV_HOST_LEN - 1);
    std::memcpy(body + CVD_INV_CMD_AT, command, cmd_len);
    ns_header h{CVD_MODULE_CVD,
                CVD__INV_REQ_MT,
                0,
                static_cast<uint32_t>(NS_HEADER_SIZE + body_len),
                CVD_INV_REQ_VERSION,
                {}};
    int ok = cvd__sar(c, &h, body, err);
    mm__free(kInvTag, body);
    if (!ok) {
        cvd__wt("cvd__sar failed: 0x%x\n", *err);
        return 0;
    }
    int code = 0;
    // An error status has to be ruled out first, because the test below accepts a GEN status
    // message as success.
    if (cvd__error_response(c, &code)) {
        cvd__wt("cvd__error_response said 0x%x\n", code);
        return fail(err, code);
    }
    // A plain status means the program was started but no process id came with it: *pid keeps the
    // 0 its caller set. An INV_RES reply carries the id in its first word.
    if (cvd__right_type(c, CVD_MODULE_GEN, GEN__STATUS_MT, err)) return 1;
    cvd__wt("cvd__right_type(1) failed: 0x%x\n", *err);
    if (!cvd__right_type(c, CVD_MODULE_CVD, CVD__INV_RES_MT, err)) {
        cvd__wt("cvd__right_type(2) failed: 0x%x\n", *err);
        return fail(err, CVD_ERR_WRONG_MESSAGE);
    }
    *pid = static_cast<int>(kd::cvd::get32(cvd__reply_body(c)));
    return 1;
}

} // namespace

// Runs in a fixed order: connect to the daemon, listen, send INV with the listening port, collect
// the call-backs, then either hand over the connection (no-wait) or relay until each connection is
// closed. Returns 1 on success and 0 with *err set; *pid is filled in even if a later step fails.
// Events are served inside ev__wait on the calling thread, while standard input has a thread of
// its own.
int cvd__inv_component(const cvd_cdesc *d, int component, const char *command, int flags, int *conn,
                       int *pid, int *err)
{
    *err = 0;
    if (pid != nullptr) *pid = 0;
    if (conn != nullptr) *conn = -1;
    const char *host = nullptr;
    if (!cvu__get_host_name(&host, err)) return 0;
    char text[CVD_CDESC_TEXT_MAX];
    cvd__wt("cvd__inv_component for %s\n", cvu__component_name(component));
    cvd__wt("host: %s, flags: 0x%x\n", cvd__cdesc_to_text(d, text, sizeof text), flags);
    cvd__wt("cmd: %s\n", command);
    kd::cvd::State *s = kd::cvd::state();
    // When op_group is set the user stays nil, and the serving side then starts the program
    // without looking up credentials.
    uu_uuid user = uu__nil;
    if ((s == nullptr || !s->op_group) && !cvu__get_user(&user, err)) return 0;

    cvd_connection *c = nullptr;
    if (!cvd__connect_component_qual(d, CVU_COMPONENT_KDSERVICED, nullptr, 0, CVD_BUFFER_SIZE, &c,
                                     nullptr, nullptr, err)) {
        cvd__wt("cvd__connect_component_qual() failed: 0x%x\n", *err);
        return 0;
    }
    int e = 0;
    ndaddr peer{};
    // The listener takes the address family of the daemon's connection, because the daemon calls
    // back to this end's address as it sees it: an IPv4 connection needs an IPv4 listener.
    if (!ns__get_peer_address(c->sock, &peer, err)) {
        cvd__disconnect(c, &e);
        return 0;
    }
    Relay relay;
    nd__init_any(&relay.listening, peer.family);
    int lsock = -1;
    if (!listen_for_callbacks(relay.listening, &lsock, err)) {
        cvd__disconnect(c, &e);
        return 0;
    }
    int port = 0;
    if (!nd__get_port_number(&relay.listening, &port, err)) {
        cvd__wt("nd__get_port_number: 0x%x\n", *err);
        ns__close(lsock, &e);
        cvd__disconnect(c, &e);
        return 0;
    }
    relay.text_mode = (flags & CVD_INV_TEXT) != 0;
    relay.no_wait = (flags & CVD_INV_NO_WAIT) != 0;
    // The handler is in place before INV is sent, as the daemon opens its connections before it
    // answers the request.
    if (!ev__add(EV_SOCK_READ, lsock, &relay, accept_callback, kAcceptDescription, err)) {
        cvd__disconnect(c, &e);
        ns__close(lsock, &e);
        cvd__wt("ev__add failed: 0x%x\n", *err);
        return 0;
    }
    cvd__wt("cvd__inv_component listening for connections on port %d, family %d\n", port,
            relay.listening.family);

    int count = connection_count(flags);
    int child = 0;
    if (send_inv(c, component, count, flags, port, user, host, command, &child, err) && count > 0) {
        cvd__wt("waiting for connections\n");
        // Waits for exactly the number of connections announced in INV; with two, reading does not
        // begin until both are there.
        while (*err == 0 && (relay.fds[0] < 0 || (count == 2 && relay.fds[1] < 0)))
            ev__wait(err);
        for (int i = 0; i < 2 && *err == 0 && !relay.no_wait; ++i) {
            if (relay.fds[i] < 0) continue;
            if (ev__add(EV_SOCK_READ, relay.fds[i], &relay.slots[i], read_text, kReadDescription,
                        &e))
                relay.reading[i] = true;
            else
                close_slot(relay, i);
        }
    }
    if (pid != nullptr) *pid = child;
    // The error is set aside while the daemon connection and the listener are closed, which
    // success and failure have in common.
    int failure = *err;
    cvd__disconnect(c, &e);
    // From here on no further call-back can be accepted, and the listener's handler no longer
    // refers to the relay on this stack.
    ev__delete(EV_SOCK_READ, lsock, &relay, &e);
    ns__close(lsock, &e);
    if (failure != 0) {
        close_slot(relay, 0);
        close_slot(relay, 1);
        cvd__wt("cvd__inv_component returning with 0x%x\n", failure);
        return fail(err, failure);
    }
    if (relay.no_wait) {
        // The caller relays the connection it is handed.
        if (count > 0) {
            if (conn != nullptr)
                *conn = relay.fds[0];
            else
                close_slot(relay, 0);
            cvd__wt("cvd__inv_component not waiting, returning fd %d\n", relay.fds[0]);
        } else {
            cvd__wt("cvd__inv_component not waiting\n");
        }
        return 1;
    }

    std::thread input;
    int stop = -1;
    if (!(flags & CVD_INV_NO_INPUT) && relay.fds[0] >= 0) {
        // The thread gets a descriptor of its own, since read_text may close slot 0 while the
        // thread is sending, and the freed number could then belong to another file. Starting at 3
        // keeps the copy off the standard descriptors.
        int copy = fcntl(relay.fds[0], F_DUPFD_CLOEXEC, 3);
        if (copy < 0 || !ev__create_event_object(0, 0, &stop, err)) {
            if (*err == 0) *err = ER_SYSTEM_BASE + errno;
            if (copy >= 0) close(copy);
            close_slot(relay, 0);
            close_slot(relay, 1);
            return 0;
        }
        // Published so that code outside this function can end the input thread; set back to -1
        // once the event is closed.
        if (s != nullptr) s->input_stop_event = stop;
        input = std::thread(relay_input, copy, stop);
    }
    Watchdog watchdog{d,     child,
                      0,     0,
                      flags, (flags & CVD_INV_ONE_TICK) ? CVD_WATCHDOG_SHORT_MS : CVD_WATCHDOG_MS};
    bool watching = false;
    // Without a process id there is nothing to ping, and the end of the connections alone ends the
    // wait.
    if (child > 0) {
        watching = ev__add(EV_REL_TIME, watchdog.interval, &watchdog, watchdog_tick,
                           kWatchdogDescription, err) != 0;
    }
    cvd__wt("cvd__inv_component waiting for action\n");
    // Ends when both slots are closed or an error is set. With no call-backs both are -1 from the
    // start, and the loop is not entered.
    while (*err == 0 && (relay.fds[0] >= 0 || relay.fds[1] >= 0))
        ev__wait(err);
    // The thread must be joined before the event is closed, because it polls that descriptor, and
    // before the return, because destroying a joinable std::thread terminates the program.
    if (input.joinable()) {
        ev__set_event_object(stop, &e);
        input.join();
        ev__close_event_object(stop, &e);
        if (s != nullptr) s->input_stop_event = -1;
    }
    // The timer's handle is the local watchdog, so the event may not outlive this function. A
    // failed removal is reported only if nothing went wrong earlier.
    if (watching) {
        int removal = 0;
        ev__delete(EV_REL_TIME, watchdog.interval, &watchdog, &removal);
        if (*err == 0) *err = removal;
    }
    close_slot(relay, 0);
    close_slot(relay, 1);
    if (*err == 0 && relay.error_flag) *err = relay.error;
    return *err == 0 ? 1 : 0;
}

namespace
{

// The local-start trace: to the terminal output and, while the caller's
// connection is open, to the caller as child output.
void local_trace(const char *format, ...) __attribute__((format(printf, 1, 2)));
void local_trace(const char *format, ...)
{
    kd::cvd::State *s = kd::cvd::state();
    if (s == nullptr || !s->trace_on) return;
    char text[CVD_TRACE_MAX];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    tio__printf(6, "CVDi: %s", text);
    if (s->local_stdin_sock >= 0) {
        time_t now = std::time(nullptr);
        struct tm tm {
        };
        localtime_r(&now, &tm);
        char line[CVD_TRACE_MAX];
        int n = std::snprintf(line, sizeof line, "    %02d:%02d:%02d CVDi: %s", tm.tm_hour,
                              tm.tm_min, tm.tm_sec, text);
        // Sends strlen(line) and not n: snprintf returns the length the full text would have had,
        // which exceeds the buffer when a long trace is cut.
        if (n > 0) send(s->local_stdin_sock, line, std::strlen(line), MSG_NOSIGNAL);
    }
}

void close_all(std::vector<int> &socks)
{
    int e = 0;
    for (int sock : socks)
        ns__close(sock, &e);
    socks.clear();
}

int program_path(int component, char *path, int size, int *err)
{
    cvcf__init();
    int ok = cvcf__local_component_name(component, path, size, err);
    cvcf__term();
    if (!ok) {
        local_trace("failed to build component name\n");
        if (*err == 0) *err = CVCF_ERR_NO_COMPONENT;
        return 0;
    }
    struct stat st {
    };
    // The file must be both readable and executable for the caller's real user id, which is what
    // access tests.
    if (stat(path, &st) != 0 || access(path, R_OK | X_OK) != 0) {
        *err = errno == ENOENT ? CVCF_ERR_NO_COMPONENT : ER_SYSTEM_BASE + errno;
        local_trace("stat of %s failed: 0x%x\n", path, *err);
        return 0;
    }
    return 1;
}

// A transcript file of the backup engine, when its caller asks for one.
int transcript_file(int *fd, int *err)
{
    char dir[CVU_PATH_MAX];
    cvcf__init();
    int have_dir = cvcf__local_tmp_dir(dir, sizeof dir, err);
    cvcf__term();
    char *name = nullptr;
    if (!have_dir || !cvu__temp_name(dir, kTranscriptPrefix, &name, err)) return 0;
    *fd = open(name, O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (*fd < 0)
        *err = ER_SYSTEM_BASE + errno;
    else
        local_trace("kdtar transcript file is %s\n", name);
    mm__free("CVcvu/temp name", name);
    return *fd >= 0 ? 1 : 0;
}

} // namespace

// Starts a program on this host with its standard streams on connections made back to the caller.
// The connections come first, so that traces and a failed start can be shown to the caller as if
// they were child output. On each way out the sockets here are closed and local_stdin_sock is -1
// again.
int cvd__local_inv_component(int component, const char *command, const ndaddr *callback,
                             cvd_credentials *credentials, int count, int debug, int *pid, int *err)
{
    *err = 0;
    if (pid != nullptr) *pid = 0;
    kd::cvd::State *s = kd::cvd::state();
    if (s != nullptr) s->local_stdin_sock = -1;
    local_trace("cvd__local_inv_component for %s\n", cvu__component_name(component));
    if (credentials != nullptr)
        local_trace("user: \"%s\"\n", credentials->user);
    else
        local_trace("user: [nil]\n");
    // The password never reaches a trace, whatever the caller's debug byte.
    local_trace("cmd: %s\n", command);

    char path[CVU_PATH_MAX];
    if (!program_path(component, path, sizeof path, err)) return 0;
    std::vector<int> socks;
    // The count comes from the request as a byte; more than two is cut to two, as there are no
    // further streams to connect.
    for (int i = 0; i < count && i < 2; ++i) {
        int sock = -1;
        int ok = ns__connect(callback, 0, &sock, err);
        local_trace("code from ns__connect: 0x%x, socket[%d] = %d\n", *err, i, sock);
        if (!ok) {
            close_all(socks);
            return 0;
        }
        socks.push_back(sock);
        // The sockets become the child's standard descriptors, and ordinary programs expect those
        // to block.
        if (!fs__set_blocking_io(sock, kBlocking, err)) {
            local_trace("code from fs__set_blocking_io: 0x%x, socket[%d] = %d\n", *err, i, sock);
            close_all(socks);
            return 0;
        }
    }
    if (s != nullptr && !socks.empty() && component != 3) s->local_stdin_sock = socks[0];

    tx_text_list *words = nullptr;
    int transcript = -1;
    int ok = 0;
    if (!cvu__parse_cmdline(command, 0, &words, err)) {
        local_trace("from cvu__parse_cmdline: 0x%x\n", *err);
    } else {
        // The socket options go right after the program name and before the caller's own words.
        // With two connections, "prog -a b" becomes "prog -Xstdin_sock:0 -Xstderr_sock:2 -a b";
        // with one, the second option is left out.
        std::vector<std::string> argv_text{words->entries[0]};
        int fds[3] = {-1, -1, -1};
        if (!socks.empty()) {
            // The numbers the child knows its sockets by.
            argv_text.push_back("-Xstdin_sock:0");
            fds[0] = socks[0];
        }
        bool transcript_wanted = component == CVU_COMPONENT_KDTAR && (debug & CVD_DB_TRANSCRIPT);
        if (transcript_wanted && !transcript_file(&transcript, err)) {
            tx__free_text_list(&words);
            close_all(socks);
            if (s != nullptr) s->local_stdin_sock = -1;
            return 0;
        }
        // A transcript takes both output streams, while input still comes from the first socket.
        // Otherwise a single connection carries input, output and errors together.
        if (transcript >= 0) {
            fds[1] = fds[2] = transcript;
        } else if (!socks.empty()) {
            fds[1] = socks[0];
            fds[2] = socks.size() == 2 ? socks[1] : socks[0];
            if (socks.size() == 2) argv_text.push_back("-Xstderr_sock:2");
        }
        for (int i = 1; i < words->count; ++i)
            argv_text.emplace_back(words->entries[i]);
        // Built after the last push_back: the pointers lead into the strings of argv_text, and a
        // later insertion could move these and leave the pointers dangling.
        std::vector<char *> argv;
        for (std::string &a : argv_text)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        kd::RunAs as;
        if (credentials != nullptr) {
            local_trace("using windows domain = %s for LogonUser\n", credentials->domain);
            bool found = kd::run_as_user(credentials->user, as);
            // The password is wiped as soon as the user has been looked up, whether found or not,
            // and before the child is started.
            std::memset(credentials->password, 0, sizeof credentials->password);
            if (!found) *err = CVU_ERR_PROGRAM_NOT_FOUND;
        }
        pid_t child = -1;
        if (*err == 0) ok = kd::spawn_child(path, argv.data(), fds, as, &child, err);
        // A caller that takes the id waits for the child's end.
        if (ok && pid != nullptr) ok = kd::watch_child(child, err);
        local_trace("using CreateProcess (ok = %d, code = 0x%x)\n", ok, *err);
        tx__free_text_list(&words);
        // This process gives up its copies of the sockets. As long as it held one, the caller
        // would see no end of file when the child exits and would keep waiting.
        if (ok) {
            close_all(socks);
            if (transcript >= 0) close(transcript);
            if (s != nullptr) s->local_stdin_sock = -1;
            if (pid != nullptr) *pid = child;
            return 1;
        }
    }
    if (transcript >= 0) close(transcript);
    char line[CVD_TRACE_MAX];
    std::snprintf(line, sizeof line, "Couldn't start NT kdtar: %s\n", er__get_error(*err));
    // Reaches the caller over the output connection, so the reason appears where the program's own
    // output would have.
    if (!socks.empty()) send(socks[0], line, std::strlen(line), MSG_NOSIGNAL);
    local_trace("%s", line);
    close_all(socks);
    if (s != nullptr) s->local_stdin_sock = -1;
    return 0;
}

// Called in the started program: closes the descriptors inherited from its parent and leaves fd as
// both standard output and standard error.
int cvd__finish_invoke(int fd)
{
    const char *value = std::getenv("CVFORKSLEEP");
    int sleep_seconds = value != nullptr ? std::atoi(value) : 0;
    if (std::getenv("DAEMON_RETAIN_LOOPBACK") != nullptr) setenv("ND__RETAIN_LOOPBACK", "1", 1);
    // What the parent left open is closed; what this program opened since
    // its start (close-on-exec, as every descriptor of ours: the log, the
    // events) stays. Only the open ones are looked at where the system
    // lists them: a look at each number up to a limit of 20,000 cost every
    // daemon's start 24 ms.
    std::vector<int> open_fds;
    // The numbers are collected first and closed later, since closing while reading would change
    // the very directory being listed. Entries such as ".." are skipped because strtol consumes
    // nothing of them, and the listing's own descriptor is left to closedir.
    if (DIR *dir = opendir("/proc/self/fd"); dir != nullptr) {
        const int own = dirfd(dir);
        while (const dirent *e = readdir(dir)) {
            char *end = nullptr;
            const long n = std::strtol(e->d_name, &end, 10);
            if (end != e->d_name && *end == '\0' && n >= 0 && n <= INT_MAX && n != own)
                open_fds.push_back(static_cast<int>(n));
        }
        closedir(dir);
    } else {
        for (int i = 0, limit = pr__get_maxfds(); i < limit; ++i)
            open_fds.push_back(i);
    }
    for (int i : open_fds) {
        // fd must survive the sweep, as it is duplicated onto 1 and 2 below. Descriptors 0, 1 and
        // 2 get no exemption.
        if (i == fd) continue;
        int flags = fcntl(i, F_GETFD);
        if (flags >= 0 && !(flags & FD_CLOEXEC)) close(i);
    }
    // If fd is already 1, dup2 would change nothing and the close would destroy the output just
    // kept. An fd of 2 works as well: it is copied to 1, closed, and then made again from 1.
    if (fd != 1) {
        dup2(fd, 1);
        close(fd);
    }
    dup2(1, 2);
    if (sleep_seconds > 0) pr__sleep(sleep_seconds);
    return 1;
}
