// The background server's life: start-up under its key, the loop that runs
// one client's commands one at a time, the watchdog that ends an idle
// server, the console of a server on a terminal, and the teardown.
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "core/config/configuration.h"
#include "core/messaging/connection_manager.h"
#include "core/objects/object_store.h"
#include "core/tools/tools.h"
#include "core/util/utilities.h"
#include "platform/events/event_manager.h"
#include "platform/files/rock_files.h"
#include "platform/memory/memory.h"
#include "platform/network/network_database.h"
#include "platform/text/text.h"
#include "programs/daemon/connections/daemon_connections.h"
#include "programs/daemon/frame/daemon_frame.h"
#include "programs/kdtool/shell/internal/kdtool_background_internal.h"
#include "programs/kdtool/shell/internal/kdtool_session_internal.h"
#include "programs/kdtool/shell/kdtool_shell.h"
#include "platform/common/version.h"

namespace kd::cvt
{
// Starts, runs and tears down the server; start, serve and stop are meant to be called in that
// order. Start takes the key's rock file, listens, announces the addresses and gives the listener
// to the embedded frame. Serve alternates between the frame's passes, the marks left by message
// handlers and a wait for events, from which the watchdog and console callbacks run. A client's
// command runs inside this loop on the main thread. The console thread just reads lines into a
// shared buffer, and two events say whose turn it is to use it.
void bkgd_accepted(dmn_conn *conn);
void bkgd_conn_gone(dmn_conn *conn);
int bkgd_dispatch(dmn_conn *conn);
} // namespace kd::cvt

namespace
{

using kd::cvt::background;
using kd::cvt::session;

constexpr int kTempDirMax = 3072;
// The tokenizer of a client's command line: quotes group words, '#' is
// ordinary, a backslash escapes.
constexpr unsigned short kCommandTokens = TX_TOK_LINE_START | TX_TOK_QUOTES | TX_TOK_HASH_ORDINARY;
// The watchdog's handle: its timer is told apart from the frame's own.
int watchdog_handle;

const dmn_level_row kLevels[] = {{"debug2", 0}, {"debug1", 2}, {"note", 4}, {"info", 6},
                                 {"warn", 8},   {"error", 10}, {"fatal", 12}, {nullptr, 0}};

dmn_daemon server_record()
{
    dmn_daemon d{};
    d.program = "kdtool";
    d.title = "KD tool";
    d.version = "kdtool";
    d.component = CVT_COMPONENT;
    d.level_table = kLevels;
    d.levels = {0, 2, 4, 6, 6, 8, 10, 12, 14};
    d.default_level = 8;
    d.serves_test = 1;
    d.serves_dbmode = 0; // answered with status 0 and nothing else
    d.max_length = CVT_BKGD_MESSAGE_MAX;
    // The largest message counts its 16-byte header: a header announcing
    // more ends the connection before anything is read into the buffer.
    d.body_size = CVT_BKGD_MESSAGE_MAX - 16;
    d.object_flags = 1; // the session's object store names IDENT's hosts
    d.dispatch = kd::cvt::bkgd_dispatch;
    d.accepted = kd::cvt::bkgd_accepted;
    d.conn_gone = kd::cvt::bkgd_conn_gone;
    return d;
}

void say(const char *text)
{
    std::fputs(text, stderr);
    std::fflush(stderr);
}

void watchdog_tick(int, int, void *, int *err);

// Replaces the watchdog timer by one that fits the present idle limit. Timers are found again by
// their interval, so watchdog_ms must hold the value the current one was added with.
bool set_watchdog()
{
    auto &b = background();
    const int ms = cvt__bkgd_watchdog_interval(b.idle_limit) * 1000;
    int err = 0;
    if (b.watchdog_ms != 0 && !ev__delete(EV_REL_TIME, b.watchdog_ms, &watchdog_handle, &err)) {
        cvt__error(err, "Error: can't delete old watchdog timer\n");
        return false;
    }
    // Zero while no timer exists: if the add below fails, the teardown does not try to delete one.
    b.watchdog_ms = 0;
    if (!ev__add(EV_REL_TIME, ms, &watchdog_handle, watchdog_tick, "watchdog timer", &err)) {
        cvt__error(err, "Error: can't setup new watchdog timer\n");
        return false;
    }
    b.watchdog_ms = ms;
    return true;
}

// Runs at each watchdog interval and ends the session when no client has been connected for longer
// than the limit. A connected client counts as activity, but one silent for too long is closed.
void watchdog_tick(int, int value, void *, int *err)
{
    auto &b = background();
    *err = 0;
    const time_t now = std::time(nullptr);
    long idle = 0;
    if (b.client != nullptr && dmn__conn_socket(b.client) >= 0) {
        b.last_activity = now;
        // A client that keeps the server waiting longer than the idle
        // limit holds the only slot: it is let go.
        if (b.idle_limit > 0 &&
            kd::cvt::steady_ms() - b.client_heard_ms > static_cast<long long>(b.idle_limit) * 1000)
            dmn__conn_close(b.client);
    } else {
        idle = static_cast<long>(now - b.last_activity);
    }
    // A limit of 0 turns the check off. The comparison is strict: with a limit of 600 and ticks at
    // 60, 120 and so on, the tick at 600 passes and the one at 660 ends the server.
    if (b.idle_limit != 0 && idle > b.idle_limit) {
        char line[128];
        std::snprintf(line, sizeof line,
                      "Warning: idle time limit exceeded -- max is %d, observed is %ld.\n",
                      b.idle_limit, idle);
        if (b.interactive) say(line);
        // Unlike CVT_STATE_END, this state ends the loop without waiting for a client to leave.
        session().state = CVT_STATE_END_NOW;
    }
    int e = 0;
    // The timer is renewed with the same interval, so watchdog_ms still names it.
    if (!ev__refresh_timer(value, value, &watchdog_handle, &e) && b.interactive)
        say("Error: can't refresh watchdog timer\n");
}

// The session user: the service daemon's login of this account (a login
// the client's own run left) when it names the same user, so the
// administrative server grants that user's rights; else the user object
// alone, whose rights the tool checks while the server grants only what a
// connection without login may do.
bool load_user()
{
    auto &b = background();
    auto &s = session();
    qob_object *user = nullptr;
    int err = 0;
    if (qtl__user_validate(&user, &err) && user != nullptr && uu__compare(&user->uuid, &b.user) == 0) {
        // The session owns its user object: the old one is freed and the validated one is handed
        // over.
        if (s.logged_in != nullptr) qob__free(s.logged_in);
        s.logged_in = user;
        b.user_loaded = true;
        return true;
    }
    if (user != nullptr) qob__free(user);
    user = nullptr;
    // Not another user's login: the server acts for the client's user only.
    cvu__register_user(&uu__nil);
    if (!qob__fetch_by_uuid(QOB_TYPE_USER, &b.user, &user, &err)) {
        if (b.interactive) cvt__error(err, "Error: can't load user UUID\n");
        return false;
    }
    if (!qtl__recache_rights(user, &err)) {
        if (b.interactive) cvt__error(err, "Error: can't cache user rights\n");
        qob__free(user);
        return false;
    }
    // Registered after the object and its rights are both there; a failure above leaves no user
    // registered.
    cvu__register_user(&b.user);
    if (s.logged_in != nullptr) qob__free(s.logged_in);
    s.logged_in = user;
    b.user_loaded = true;
    return true;
}

// Splits a client's command line as its client joined it.
std::vector<std::string> command_words(const std::string &text)
{
    std::vector<std::string> words;
    tx_token_state t{};
    t.cursor = text.c_str();
    t.flags = kCommandTokens;
    // No word can be longer than the whole line, so one buffer of that size serves for each token.
    std::string token(text.size() + 1, '\0');
    int err = 0;
    while (tx__next_token_int(&t, token.data(), &err))
        words.emplace_back(token.c_str());
    return words;
}

// Runs the marked command with its output going to the client, sends the closing message and
// restores the server's own output mode. busy is cleared after the closing message, because
// waiting for the client's turn can still bring in other messages.
void run_command()
{
    auto &b = background();
    auto &s = session();
    if (b.interactive) {
        std::fprintf(stdout, "RPC: \"%s\"\n", b.command.c_str());
        std::fflush(stdout);
        say("kd-bkgd> ");
    }
    cvt__bkgd_output_mode(CVT_BKGD_MODE_REPLY);
    std::vector<std::string> words = command_words(b.command);
    // The pointers lead into words, which must not change or go away until the dispatch has
    // returned.
    std::vector<char *> argv;
    for (std::string &w : words)
        argv.push_back(w.data());
    argv.push_back(nullptr);
    s.exit_status = cvt__dispatch(static_cast<int>(words.size()), argv.data());
    cvt__bkgd_send_output(0);
    // If the client left early, part of its output is still here and must not reach the next
    // client.
    b.pending.clear();
    b.command.clear();
    b.busy = false;
    cvt__bkgd_output_mode(b.interactive ? CVT_BKGD_MODE_TERMINAL : CVT_BKGD_MODE_DISCARD);
}

// The console thread: prompt, read a line, hand it to the main thread,
// wait for the next turn.
void console_thread(int helper_event, int stdin_event, char *line, size_t size)
{
    for (;;) {
        pollfd p{helper_event, POLLIN, 0};
        if (poll(&p, 1, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        uint64_t v = 0;
        // Reading the 8-byte counter takes the signal, so one wake-up gives one prompt.
        if (read(helper_event, &v, sizeof v) != static_cast<ssize_t>(sizeof v)) continue;
        say("kd-bkgd> ");
        // One byte is kept free for the NUL that is set at line[n].
        ssize_t n = read(0, line, size - 1);
        if (n <= 0) return; // the console is gone: the server goes on
        line[n] = '\0';
        if (line[n - 1] == '\n') line[n - 1] = '\0';
        // From this signal on the buffer belongs to the main thread, until it sets helper_event
        // again. That exchange stands in for a lock.
        uint64_t one = 1;
        if (write(stdin_event, &one, sizeof one) != static_cast<ssize_t>(sizeof one)) {
            say("Error: signalling stdin event\n");
            return;
        }
    }
}

// Runs on the main thread out of ev__wait. A client's command also waits there for its turn, so a
// console line can arrive in the middle of one and is then turned away.
void console_line(int, int, void *, int *err)
{
    auto &b = background();
    *err = 0;
    b.last_activity = std::time(nullptr);
    if (b.busy) {
        say("Error: an RPC command is in progress; I can't do this now.\n");
    } else {
        int count = 0, e = 0;
        char **words = nullptr;
        if (cvt__split_line(b.line, &count, &words, &e)) {
            // Blank lines and lines whose first word starts with '#' do nothing.
            if (count > 0 && words[0][0] != '#') cvt__dispatch(count, words);
            cvt__free_words(count, words);
        }
    }
    // Set again after the command, so the time it took does not count as idle.
    b.last_activity = std::time(nullptr);
    int e = 0;
    // Hands the buffer back to the console thread, so it has to come after the last use of b.line.
    ev__set_event_object(b.helper_event, &e);
}

// Creates both events and registers the callback before the thread starts, since the thread uses
// them at once. It shows no prompt until the serving loop sets helper_event for the first time.
bool start_console()
{
    auto &b = background();
    int err = 0;
    if (!ev__create_event_object(EV_AUTO_RESET, EV_NOT_SIGNALLED, &b.helper_event, &err)) {
        cvt__error(err, "Error: creating helper event\n");
        return false;
    }
    if (!ev__create_event_object(EV_AUTO_RESET, EV_NOT_SIGNALLED, &b.stdin_event, &err)) {
        cvt__error(err, "Error: creating stdin event\n");
        return false;
    }
    if (!ev__add(EV_EVENT, b.stdin_event, nullptr, console_line, "stdin helper thread", &err)) {
        cvt__error(err, "Error: ev__add trouble with stdin event\n");
        return false;
    }
    try {
        // The detached thread borrows b.line, which lives in the static Background and so outlasts
        // this call.
        std::thread(console_thread, b.helper_event, b.stdin_event, b.line, sizeof b.line).detach();
    } catch (...) {
        cvt__error(0, "Error: starting helper thread\n");
        return false;
    }
    return true;
}

// Standard output and error closed for the invoker keep descriptors 1 and
// 2 taken, so nothing opened later lands on them.
void hold_std_fds()
{
    int fd = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (fd < 0) return;
    dup2(fd, 1);
    dup2(fd, 2);
    // With 1 and 2 closed, open may return one of those numbers itself, and that descriptor has to
    // stay.
    if (fd > 2) close(fd);
}

// Handles a key whose server already runs, and frees the interface list. Without a terminal it
// prints the running server's addresses in the form announce uses, so whoever started this process
// can read them the same way; the exit code tells the cases apart.
int another_server(nd_iface_list *interfaces, int pid)
{
    auto &b = background();
    if (!b.interactive) {
        char *text = interfaces != nullptr ? nd__encode_iface_list(interfaces) : nullptr;
        std::printf("%s\n", text != nullptr ? text : "");
        std::fflush(stdout);
        if (text != nullptr) mm__free("FSPnd/textual interface list", text);
        mm__free("FSPrk/interface list", interfaces);
        return CVT_BKGD_EXIT_RUNNING;
    }
    std::printf("Error: already running in pid %d, listening on --\n", pid);
    char buf[256];
    for (int i = 0; interfaces != nullptr && i < interfaces->count; ++i)
        std::printf("    %s\n", dmn__listen_addr_text(&interfaces->entries[i], buf, 1));
    std::fflush(stdout);
    mm__free("FSPrk/interface list", interfaces);
    return 1;
}

void announce()
{
    auto &b = background();
    const nd_iface_list *list = b.listener->interfaces;
    if (!b.interactive) {
        // The starting service daemon reads this line to learn the port.
        char *text = list != nullptr ? nd__encode_iface_list(list) : nullptr;
        std::printf("%s\n", text != nullptr ? text : "");
        if (text != nullptr) mm__free("FSPnd/textual interface list", text);
        // Flushed before descriptor 1 is closed, or the buffered line would not reach its reader.
        std::fflush(stdout);
        close(1);
        close(2);
        hold_std_fds();
        return;
    }
    std::printf("kdtool: %s release %s pid %d\n", QTL_PRODUCT_NAME, KD_VERSION,
                static_cast<int>(getpid()));
    int port = 0, err = 0;
    // The port is taken from the first interface and shown for the whole list.
    if (list == nullptr || list->count == 0 ||
        !nd__get_port_number(&list->entries[0].address, &port, &err)) {
        std::printf("%s on port (unknown), no interfaces", "listening for requests");
    } else {
        std::printf("%s on port %d, interfaces:", "listening for requests", port);
        char buf[256];
        for (int i = 0; i < list->count; ++i)
            std::printf("\n    %s", dmn__listen_addr_text(&list->entries[i], buf, 0));
    }
    std::printf("\n");
    std::fflush(stdout);
}

} // namespace

extern "C" {

// A tenth of the idle limit in whole seconds, held between 5 and 60: 600 gives 60, 120 gives 12,
// and 30 gives 3, which is raised to 5.
KDTOOL_API int cvt__bkgd_watchdog_interval(int idle_limit)
{
    const int seconds = idle_limit / 10;
    return seconds < 5 ? 5 : seconds > 60 ? 60 : seconds;
}

// Returns 0 when the server is ready for cvt__bkgd_serve, else the exit code. What was opened is
// recorded in Background step by step, so cvt__bkgd_stop can undo a start that failed halfway.
KDTOOL_API int cvt__bkgd_start(void)
{
    auto &b = background();
    auto &s = session();
    b.interactive = isatty(0) && isatty(1);
    b.idle_limit = s.timeout;
    if (!b.interactive) cvd__finish_invoke(1);
    cvt__bkgd_output_mode(b.interactive ? CVT_BKGD_MODE_TERMINAL : CVT_BKGD_MODE_DISCARD);
    char temp[kTempDirMax];
    int err = 0;
    if (!cvcf__local_tmp_dir(temp, sizeof temp, &err)) {
        say("Error: can't determine temp dir name\n");
        return 1;
    }
    // One file for each key: key K gives "kdtool.K.lck" in the temporary directory, and no key
    // gives "kdtool.lck".
    b.rock_path = std::string(temp) + "/kdtool." + (s.key.empty() ? "" : s.key + ".") + "lck";
    // PATH_MAX counts the NUL, so a path of exactly that length is already too long.
    if (b.rock_path.size() >= PATH_MAX) {
        say("Error: can't build rock file pathname\n");
        return 1;
    }
    nd_iface_list *interfaces = nullptr;
    int pid = 0;
    if (!rk__create(b.rock_path.c_str(), 0600, &b.rock_fd, &interfaces, &pid, &err)) {
        // Keeps cvt__bkgd_stop from deleting the rock file of the server that holds it.
        b.rock_fd = -1;
        if (err == RK_ERR_EXISTS) return another_server(interfaces, pid);
        std::fprintf(stderr, "Error: can't create/read rock file %s\n", b.rock_path.c_str());
        return 1;
    }
    uint16_t low = 0, high = 0;
    cvd__daemon_port_range(CVT_COMPONENT, &low, &high);
    if (!qtl__listen(QTL_LISTEN_OPEN, &b.listener, low, high, nullptr, b.rock_fd, &err)) {
        cvt__error(err, "can't listen for connections\n");
        return 1;
    }
    announce();
    // The addresses are known once the listener is open; a second start under this key gets them
    // back from rk__create.
    if (!rk__set_ifl(b.rock_fd, b.listener->interfaces, &err)) {
        if (b.interactive)
            std::fprintf(stderr, "Error: can't write to rock file %s, fd %d\n",
                         b.rock_path.c_str(), b.rock_fd);
        return 1;
    }
    const char *domain = nullptr;
    if (!cvu__my_domain_name(&domain, &err) && b.interactive)
        say("Error: can't determine NT domain\n");
    const dmn_daemon record = server_record();
    if (!dmn__embed_start(&record, b.listener, &err)) {
        if (b.interactive) say("Error: can't register connection events\n");
        return 1;
    }
    // Tells cvt__bkgd_stop that the frame has to be ended too.
    b.serving = true;
    b.last_activity = std::time(nullptr);
    if (b.interactive && !start_console()) return 1;
    b.mark_watchdog = true;
    return 0;
}

// Returns 0 after an ordered end, CVT_BKGD_EXIT_NO_USER when the user cannot be loaded, and 1 when
// the watchdog or the event wait fails. Each mark handled starts the loop afresh, so new messages
// and a requested end are seen before the next mark.
KDTOOL_API int cvt__bkgd_serve(void)
{
    auto &b = background();
    auto &s = session();
    b.last_activity = std::time(nullptr);
    for (;;) {
        // Requests first: a whole message already read is served before
        // the loop looks at what it marked.
        while (dmn__embed_pass()) {
        }
        const bool connected = b.client != nullptr && dmn__conn_socket(b.client) >= 0;
        if (s.state == CVT_STATE_END_NOW) return 0;
        if (s.state == CVT_STATE_END && !connected) return 0;
        if (b.mark_watchdog) {
            b.mark_watchdog = false;
            if (!set_watchdog()) return 1;
            continue;
        }
        // Comes before the command mark: one exec message can set both, and the command needs the
        // user's rights in place.
        if (b.mark_user) {
            b.mark_user = false;
            if (!load_user()) return CVT_BKGD_EXIT_NO_USER;
            continue;
        }
        if (b.mark_command) {
            // Cleared before the run, because run_command serves messages while it waits for the
            // client.
            b.mark_command = false;
            run_command();
            continue;
        }
        // Reached when no mark is left, so the first console prompt appears after the start-up
        // work.
        if (b.interactive && b.first_prompt) {
            b.first_prompt = false;
            int e = 0;
            ev__set_event_object(b.helper_event, &e);
        }
        int err = 0;
        if (!ev__wait(&err) && err != 0 && err != EV_ERR_NO_EVENTS) {
            if (b.interactive) say("Error: ev__wait trouble\n");
            return 1;
        }
    }
}

// Each step looks at the field that records it, so this also works after a partial start, and a
// second call finds little to do.
KDTOOL_API void cvt__bkgd_stop(void)
{
    auto &b = background();
    int err = 0;
    if (b.serving) dmn__embed_end();
    b.serving = false;
    b.client = nullptr;
    if (b.watchdog_ms != 0) ev__delete(EV_REL_TIME, b.watchdog_ms, &watchdog_handle, &err);
    b.watchdog_ms = 0;
    if (b.stdin_event >= 0) ev__delete(EV_EVENT, b.stdin_event, nullptr, &err);
    if (b.listener != nullptr) qtl__listen(QTL_LISTEN_CLOSE, &b.listener, 0, 0, nullptr, -1, &err);
    b.listener = nullptr;
    // Deleted after the listener is closed: while the file exists, another server of this key
    // cannot start.
    if (b.rock_fd >= 0) rk__delete(b.rock_path.c_str(), b.rock_fd, &err);
    b.rock_fd = -1;
    // Messages printed from here on go to the terminal instead of being gathered or dropped.
    cvt__bkgd_output_mode(CVT_BKGD_MODE_TERMINAL);
}

} // extern "C"
