// The background server's side of a client: who is let in, message groups
// 183 and 136, the output sent back in turns, and the terminal callbacks
// that gather a command's output and take its input from the client.
#include <cstdio>
#include <poll.h>
#include <cstring>
#include <sys/socket.h>
#include <unistd.h>

#include "core/messaging/connection_manager.h"
#include "platform/events/event_manager.h"
#include "platform/logs/terminal_output.h"
#include "programs/daemon/connections/daemon_connections.h"
#include "programs/kdtool/shell/internal/kdtool_background_internal.h"
#include "programs/kdtool/shell/internal/kdtool_session_internal.h"
#include "programs/kdtool/shell/kdtool_shell.h"

namespace kd::cvt
{

// Admits one client at a time and turns a command's terminal traffic into messages for it. The
// hooks accept a connection, dispatch its messages and note its end; the handlers check a request,
// store it in the shared Background state and set marks that the serving loop acts on later. What
// a command writes gathers in pending. Sending it needs may_send, which an exec message sets and
// each output message uses up. Waiting for that turn runs the frame's passes, so handlers also run
// in the middle of a command, and busy keeps a second command out.
Background &background()
{
    static Background b;
    return b;
}

// Counts on the monotonic clock, so a change of the system time cannot make a client look silent.
// 12 s and 345678901 ns give 12345.
long long steady_ms()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

} // namespace kd::cvt

namespace
{

using kd::cvt::background;
using kd::cvt::get32;
using kd::cvt::put32;

constexpr int kHeader = 16;

// Lines of the server itself go to the terminal when there is one, never
// into a client's output.
void server_line(const char *text)
{
    if (!background().interactive) return;
    std::fputs(text, stderr);
    std::fflush(stderr);
}

// The pointer alone is not enough: a closed connection may still be recorded as the client, with a
// negative socket.
bool client_alive()
{
    auto &b = background();
    return b.client != nullptr && dmn__conn_socket(b.client) >= 0;
}

// Polls with a zero timeout, so it returns at once and leaves unread data in the socket.
bool hung_up(int sock)
{
    pollfd p{sock, POLLRDHUP, 0};
    return poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

// Negative when the header's length is below 16, so the handlers check the message's least length
// before they use the body.
int body_length(const ns_header *h)
{
    return static_cast<int>(h->length) - kHeader;
}

void status(dmn_conn *conn, int code)
{
    dmn__send_status(conn, code, nullptr);
}

// The session's user is named: from now on only its client's account
// (and root) may connect.
void take_user(const uu_uuid &user)
{
    // The user is recorded here and loaded by the serving loop through mark_user. client_account
    // was set when the connection was accepted, and from now on it decides who else may connect.
    auto &b = background();
    b.user = user;
    b.user_known = true;
    b.mark_user = true;
    b.account = b.client_account;
    b.account_known = true;
}

// Sets the session's user and idle limit. A repeated init of the same user just renews the limit.
// Status 0 means the request was taken; the user's object is loaded afterwards, in the serving
// loop.
void serve_init(dmn_conn *conn, const ns_header *h, const unsigned char *body)
{
    auto &b = background();
    if (h->length < CVT_BKGD_INIT_LEN) {
        dmn__malformed_msg(conn);
        return;
    }
    const uu_uuid user = kd::cvt::get_uuid(body);
    // Once a user is the session's, another one's client is refused: its
    // commands would run with the first user's rights.
    if (b.user_known && uu__compare(&user, &b.user) != 0) {
        status(conn, CVT_ERR_WRONG_USER);
        return;
    }
    b.idle_limit = static_cast<int>(get32(body + 16));
    if (!b.user_known) take_user(user);
    b.mark_watchdog = true;
    status(conn, 0);
}

// Asks for an orderly end: the loop goes on until this client has disconnected, which lets the
// status reach it.
void serve_shutdown(dmn_conn *conn, const ns_header *h, const unsigned char *body)
{
    auto &b = background();
    if (h->length < CVT_BKGD_SHUTDOWN_LEN) {
        dmn__malformed_msg(conn);
        return;
    }
    const uu_uuid user = kd::cvt::get_uuid(body);
    if (b.user_known && uu__compare(&user, &b.user) != 0) {
        status(conn, CVT_ERR_WRONG_USER);
        return;
    }
    auto &s = kd::cvt::session();
    // A session already at this state or beyond it is left alone, so an immediate end is not
    // turned back into a waiting one.
    if (s.state < CVT_STATE_END) s.state = CVT_STATE_END;
    status(conn, 0);
}

// Takes a new command, a plain turn or a turn with input. A status is sent back for refusals
// alone; an accepted message is answered later by an output message, which uses the turn granted
// at the end.
void serve_exec(dmn_conn *conn, const ns_header *h, const unsigned char *body)
{
    auto &b = background();
    if (h->length < CVT_BKGD_EXEC_LEN) {
        dmn__malformed_msg(conn);
        return;
    }
    const bool continuation = body[CVT_BKGD_EXEC_CONT_AT] != 0;
    const bool has_input = body[CVT_BKGD_EXEC_INPUT_AT] != 0;
    const uint32_t word = get32(body + CVT_BKGD_EXEC_WORD_AT);
    const unsigned char *text = body + CVT_BKGD_EXEC_TEXT_AT;
    const size_t text_length = static_cast<size_t>(body_length(h) - CVT_BKGD_EXEC_TEXT_AT);
    // Input is exactly the bytes announced; a new command holds its NUL.
    if (has_input ? word != text_length
                  : !continuation && std::memchr(text, '\0', text_length) == nullptr) {
        dmn__malformed_msg(conn);
        return;
    }
    // Each turn replaces the input of the one before, so a turn without input leaves reply_read
    // with an empty answer instead of an old line.
    b.input.clear();
    b.have_input = false;
    if (has_input) {
        b.input.assign(reinterpret_cast<const char *>(text), text_length);
        b.have_input = true;
    }
    if (!continuation) {
        if (b.busy) {
            status(conn, CVT_ERR_IN_PROGRESS);
            return;
        }
        const uu_uuid user = kd::cvt::get_uuid(body + CVT_BKGD_EXEC_USER_AT);
        if (!b.user_known) {
            take_user(user);
        } else if (uu__compare(&user, &b.user) != 0) {
            status(conn, CVT_ERR_WRONG_USER);
            return;
        }
        // In a new command the word is the client's idle limit. The timer is set up again when it
        // differs, and the loop does that before it runs the command.
        if (static_cast<int>(word) != b.idle_limit) {
            b.idle_limit = static_cast<int>(word);
            b.mark_watchdog = true;
            if (b.interactive)
                std::fprintf(stderr, "Info: resetting watchdog timer to %d seconds.\n",
                             b.idle_limit);
        }
        // The check above found a NUL within the message, so this copy stops inside the received
        // bytes.
        b.command = reinterpret_cast<const char *>(text);
        b.busy = true;
        // The command is just marked here; the serving loop runs it after this handler has
        // returned.
        b.mark_command = true;
    } else if (!b.busy) {
        status(conn, CVT_ERR_NOT_IN_PROGRESS);
        return;
    }
    b.may_send = true;
}

// Module 136: the service requests every server of the domain answers.
int serve_cvd(dmn_conn *conn, const ns_header *h)
{
    switch (h->message) {
    case CVD__SET_FLAGS_REQ_MT:
    case CVD__CTL_DBMODE_REQ_MT:
        // The 16-byte header and one 4-byte word.
        if (h->length < 20) {
            dmn__malformed_msg(conn);
            return 1;
        }
        status(conn, 0);
        return 1;
    case CVD__GET_DSTATE_REQ_MT: {
        // The reply repeats the request's sequence and version and carries a single zero word as
        // the state.
        ns_header reply{CVD_MODULE_CVD, CVD__GET_DSTATE_RES_MT, h->sequence, 20, h->version, {}};
        unsigned char word[4] = {};
        dmn__conn_reply(conn, &reply, word);
        return 1;
    }
    default:
        return 0;
    }
}

// The tool's own module: a client's session, shutdown and commands.
int cvt__bkgd_msg(dmn_conn *conn, const ns_header *h, const unsigned char *body)
{
    switch (h->message) {
    case CVT_BKGD_INIT:
        serve_init(conn, h, body);
        return 1;
    case CVT_BKGD_SHUTDOWN:
        serve_shutdown(conn, h, body);
        return 1;
    case CVT_BKGD_EXEC:
        serve_exec(conn, h, body);
        return 1;
    default:
        return 0;
    }
}

// Sends one output message: a more flag, an input flag, two zero bytes, the text and a NUL. The
// text "ok" makes a body of 7 bytes and a length of 23.
bool send_one(bool more, bool input_wanted, const std::string &text)
{
    auto &b = background();
    std::string body(4, '\0');
    body[0] = more ? 1 : 0;
    body[1] = input_wanted ? 1 : 0;
    body += text;
    body.push_back('\0');
    ns_header h{CVD_MODULE_CVT, CVT_BKGD_OUTPUT, 0, static_cast<uint32_t>(kHeader + body.size()),
                0, {}};
    // The turn is used up before sending; another message needs a further exec message from the
    // client.
    b.may_send = false;
    return dmn__conn_reply(b.client, &h, body.data()) != 0;
}

// Runs the loop until the client gives its turn or goes.
bool await_turn()
{
    auto &b = background();
    while (client_alive() && !b.may_send) {
        // A pass that did something may have brought the turn or ended the client, so both are
        // looked at again before the thread sleeps.
        if (dmn__embed_pass()) continue;
        if (!client_alive() || b.may_send) break;
        int err = 0;
        if (!ev__wait(&err) && err != 0 && err != EV_ERR_NO_EVENTS) {
            server_line("Error: ev__wait trouble\n");
            return false;
        }
    }
    return client_alive() && b.may_send;
}

// Queues the text and sends what was gathered before when the new text would pass the flush limit.
// One text larger than the limit is queued whole and cut up on sending. The count returned leaves
// out the prefix.
int reply_write(int, const char *prefix, const char *text)
{
    auto &b = background();
    std::string t;
    if (prefix != nullptr) t += prefix;
    if (text != nullptr) t += text;
    if (t.empty()) return 0;
    if (!b.pending.empty() && b.pending.size() + t.size() > CVT_BKGD_FLUSH_AT)
        cvt__bkgd_send_output(CVT_BKGD_MORE);
    b.pending += t;
    return static_cast<int>(text != nullptr ? std::strlen(text) : 0);
}

// Sends the gathered output, such as a prompt, together with the request for input, and blocks
// until the client's next turn. Without an answer the line is empty.
int reply_read(int, char *buf, int size)
{
    auto &b = background();
    if (size <= 0) return 0;
    cvt__bkgd_send_output(CVT_BKGD_MORE | CVT_BKGD_INPUT_WANTED);
    if (!b.have_input) {
        buf[0] = '\0';
        return 0;
    }
    // Leaves room for the NUL: with size 10 an input of 12 bytes is cut to 9, and the rest is
    // dropped.
    size_t n = b.input.size() < static_cast<size_t>(size) ? b.input.size()
                                                          : static_cast<size_t>(size) - 1;
    std::memcpy(buf, b.input.data(), n);
    buf[n] = '\0';
    b.input.clear();
    b.have_input = false;
    return static_cast<int>(n);
}

// Reports the full length, so a writer sees its text as written.
int discard_write(int, const char *, const char *text)
{
    return text != nullptr ? static_cast<int>(std::strlen(text)) : 0;
}

int discard_read(int, char *buf, int size)
{
    if (size > 0) buf[0] = '\0';
    return 0;
}

const tio__callbacks kReply = {reply_write, reply_read};
const tio__callbacks kDiscard = {discard_write, discard_read};

} // namespace

namespace kd::cvt
{

// The frame's hooks.
void bkgd_accepted(dmn_conn *conn)
{
    auto &b = background();
    b.last_activity = std::time(nullptr);
    // A client that has hung up, and whose command is done, makes room at
    // once: its end of file may wait behind this accept.
    if (client_alive() && !b.busy && hung_up(dmn__conn_socket(b.client))) {
        dmn__conn_close(b.client);
        b.client = nullptr;
    }
    if (client_alive()) {
        dmn__conn_close(conn);
        server_line("Error: superfluous connection rejected.\n");
        return;
    }
    // Only this host's clients of the server's own account, of the account
    // whose client named the session's user, or of root are served; before
    // that, any account of this host.
    const int sock = dmn__conn_socket(conn);
    sockaddr_storage local{}, peer{};
    socklen_t ll = sizeof local, pl = sizeof peer;
    unsigned owner = 0;
    if (getsockname(sock, reinterpret_cast<sockaddr *>(&local), &ll) != 0 ||
        getpeername(sock, reinterpret_cast<sockaddr *>(&peer), &pl) != 0 ||
        !cvt__bkgd_socket_owner(reinterpret_cast<sockaddr *>(&local),
                                reinterpret_cast<sockaddr *>(&peer), &owner) ||
        !(owner == 0 || owner == geteuid() || (b.account_known && owner == b.account) ||
          !b.account_known)) {
        dmn__conn_close(conn);
        server_line("Error: connection of another account rejected.\n");
        return;
    }
    b.client = conn;
    // Kept for take_user, which makes it the session's account if this client names the user.
    b.client_account = owner;
    b.client_heard_ms = steady_ms();
    b.may_send = false;
}

// A refused connection is not the client and changes nothing. For the client's own end the idle
// time starts here. busy stays set, since a running command finishes without its client.
void bkgd_conn_gone(dmn_conn *conn)
{
    auto &b = background();
    if (conn != b.client) return;
    b.client = nullptr;
    b.may_send = false;
    b.last_activity = std::time(nullptr);
}

int bkgd_dispatch(dmn_conn *conn)
{
    const ns_header *h = dmn__conn_header(conn);
    const unsigned char *body = dmn__conn_body(conn);
    auto &b = background();
    // The watchdog measures a client's silence from this moment.
    if (conn == b.client) b.client_heard_ms = steady_ms();
    b.last_activity = std::time(nullptr);
    if (h->module == CVD_MODULE_CVD) return serve_cvd(conn, h);
    if (h->module == CVD_MODULE_CVT) return cvt__bkgd_msg(conn, h, body);
    return 0;
}

} // namespace kd::cvt

extern "C" {

// Sends pending in pieces of at most CVT_BKGD_TEXT_MAX, one for each turn of the client. Two and a
// half times that size makes three messages: the first two announce more, and the last carries the
// caller's flags. Without CVT_BKGD_MORE a message goes out even when pending is empty, because the
// client waits for the one that ends the command.
KDTOOL_API void cvt__bkgd_send_output(int flags)
{
    auto &b = background();
    const bool more = (flags & CVT_BKGD_MORE) != 0;
    const bool wanted = (flags & CVT_BKGD_INPUT_WANTED) != 0;
    bool asked = false;
    while (client_alive()) {
        // Nothing is left to say and more will come: the turn is kept for later output.
        if (b.pending.empty() && more && !wanted && !asked) return;
        if (!await_turn()) return;
        // The turn after an input request is the client's answer.
        if (asked) return;
        std::string text;
        bool m = more, w = false;
        if (b.pending.size() <= CVT_BKGD_TEXT_MAX) {
            w = wanted;
            asked = wanted;
            text.swap(b.pending);
        } else {
            text = b.pending.substr(0, CVT_BKGD_TEXT_MAX);
            b.pending.erase(0, CVT_BKGD_TEXT_MAX);
            m = true;
        }
        if (!send_one(m, w, text) || !m) return;
    }
}

KDTOOL_API void cvt__bkgd_output_mode(int mode)
{
    auto &b = background();
    b.mode = mode;
    switch (mode) {
    case CVT_BKGD_MODE_REPLY:
        tio__set_callback(&kReply);
        break;
    case CVT_BKGD_MODE_DISCARD:
        tio__set_callback(&kDiscard);
        break;
    default:
        tio__set_callback(nullptr);
        break;
    }
}

} // extern "C"
