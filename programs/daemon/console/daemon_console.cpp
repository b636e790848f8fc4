// The operator console: a thread that only prompts and reads lines, and the
// words served in the main thread. The two take turns through two
// auto-reset events, so the line buffer is never used by both at once.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <string>
#include <thread>
#include <unistd.h>

#include "platform/events/event_manager.h"
#include "platform/memory/memory.h"
#include "platform/text/text.h"
#include "programs/daemon/connections/daemon_connections.h"
#include "programs/daemon/internal/daemon_frame_internal.h"

using kd::dmn::frame;

namespace kd::dmn
{
void dump_sections(bool headings);
void show_state();
bool set_watchdog(int ms);
} // namespace kd::dmn

namespace
{

// The null entry ends the list for word_help. The words are matched separately in dmn__console, so
// a new word needs an entry here and a branch there.
const char *const kCommonHelp[] = {
    "help, h        this list",
    "dump           events, connections, descriptors, times and state",
    "conn           the client connections",
    "sconn, nsconn  socket trace on, off",
    "smsg, nsmsg    message trace on, off",
    "ev             the event table",
    "fd             the open descriptors",
    "mm             the memory tracking table",
    "level [name]   show or set the log level",
    "time           the clock and the daemon's times",
    "wdog [ms]      show or set the watchdog interval",
    "st, state      the daemon's state flags",
    "q, quit        quit once no client is left",
    "Q, q!          quit now",
    nullptr,
};

// The format must hold exactly one %s, for text.
void console_line(const char *format, const char *text)
{
    dmn__log(0, frame().rec.levels.console, 0, format, text);
}

// Receives the event table from ev__dump line by line. One trailing newline is dropped, and the
// text is passed as an argument, so a percent sign in it is not read as a format.
void event_line(void *, const char *text)
{
    std::string line = text != nullptr ? text : "";
    if (!line.empty() && line.back() == '\n') line.pop_back();
    console_line("%s", line.c_str());
}

// Blocks without a time limit. An interrupted poll is repeated; any other failure, or a descriptor
// that reports only an error or hang-up, gives false, and the helper thread then ends.
bool wait_readable(int fd)
{
    pollfd p{fd, POLLIN, 0};
    for (;;) {
        int n = poll(&p, 1, -1);
        if (n > 0) return (p.revents & POLLIN) != 0;
        if (n < 0 && errno != EINTR) return false;
    }
}

// The helper thread: prompt, read a line, hand it over, wait for the turn.
void dmn__stdin_thread(int helper_event, int stdin_event, char *line, std::string prompt)
{
    for (;;) {
        if (!wait_readable(helper_event)) return;
        uint64_t v = 0;
        // Reading the value takes the signal off the event. Left in place, it would make the next
        // wait return at once and prompt out of turn. A failed or short read goes back to waiting.
        if (read(helper_event, &v, sizeof v) != static_cast<ssize_t>(sizeof v)) continue;
        std::fputs(prompt.c_str(), stderr);
        std::fflush(stderr);
        ssize_t n = read(0, line, DMN_CONSOLE_LINE);
        if (n <= 0) return; // the terminal is gone: no more words
        // The last byte read is the line's newline.
        line[n - 1] = '\0';
        int err = 0;
        // From here the buffer belongs to the main thread; this thread leaves it alone until
        // helper_event is signalled again.
        ev__set_event_object(stdin_event, &err);
    }
}

// Event handler for a finished line. dmn__console gives the turn back itself by setting
// helper_event, so nothing is signalled here.
void stdin_ready(int, int, void *, int *err)
{
    *err = 0;
    dmn__console(frame().line);
}

// Without a name shows the level, with one sets it. A level that is missing from the daemon's
// table is shown as "?".
void word_level(const char *name)
{
    auto &f = frame();
    if (name[0] == '\0') {
        const char *shown = "?";
        for (const dmn_level_row *r = f.rec.level_table; r != nullptr && r->name != nullptr; ++r)
            if (r->value == f.level) shown = r->name;
        console_line("log level is set to %s", shown);
        return;
    }
    int level = f.level;
    // The lookup fills a local, so an unknown name leaves the current level untouched.
    if (!dmn__table_level(name, &level)) {
        console_line("%s", "bad log display level");
        return;
    }
    f.level = level;
}

// Without a value shows the interval, with one sets it. Only digits are let through, so "500ms"
// and "-5" are refused before strtol, which would have accepted both in part or whole.
void word_wdog(const char *value)
{
    auto &f = frame();
    if (value[0] == '\0') {
        std::fprintf(stderr, "timer interval is %d ms\n", f.watchdog_ms);
        return;
    }
    for (const char *p = value; *p != '\0'; ++p)
        if (*p < '0' || *p > '9') {
            std::fputs("timer interval requires decimal number of ms\n", stderr);
            return;
        }
    long ms = std::strtol(value, nullptr, 10);
    // Zero is refused, and so is anything above the largest 32-bit int, because set_watchdog takes
    // an int.
    if (ms <= 0 || ms > 0x7fffffff) {
        std::fputs("timer interval requires decimal number of ms\n", stderr);
        return;
    }
    kd::dmn::set_watchdog(static_cast<int>(ms));
}

// The daemon's own list may be null; when present it must end with a null entry like the common
// one.
void word_help()
{
    auto &f = frame();
    for (const char *const *l = kCommonHelp; *l != nullptr; ++l)
        console_line("%s", *l);
    for (const char *const *l = f.rec.help; l != nullptr && *l != nullptr; ++l)
        console_line("%s", *l);
}

} // namespace

namespace kd::dmn
{

// The events and the handler are set up before the thread starts, because it uses both descriptors
// from its first step. Both events start unsignalled, so no prompt appears until helper_event is
// set.
void start_console()
{
    auto &f = frame();
    int err = 0;
    if (!ev__create_event_object(EV_AUTO_RESET, EV_NOT_SIGNALLED, &f.helper_event, &err))
        dmn__fatal(err, "creating helper event");
    if (!ev__create_event_object(EV_AUTO_RESET, EV_NOT_SIGNALLED, &f.stdin_event, &err))
        dmn__fatal(err, "creating stdin event");
    if (!ev__add(EV_EVENT, f.stdin_event, nullptr, stdin_ready, "stdin helper thread", &err))
        dmn__fatal(err, "ev__add trouble with stdin event");
    std::string prompt = std::string(f.rec.program) + "> ";
    try {
        // The thread is detached and never joined, so f.line must stay valid as long as it runs.
        // The prompt is passed by value and needs no such care.
        std::thread(dmn__stdin_thread, f.helper_event, f.stdin_event, f.line, prompt).detach();
    } catch (...) {
        dmn__fatal(0, "starting helper thread");
    }
}

} // namespace kd::dmn

// Runs one line of operator input. The daemon's console_first hook sees a word before the common
// ones, so it can replace them; console_word gets only what nothing else matched.
void dmn__console(const char *line)
{
    auto &f = frame();
    char copy[DMN_CONSOLE_LINE + 1];
    // The words are cut out of a local copy, so rest points into this copy and is valid only
    // during the call.
    std::snprintf(copy, sizeof copy, "%s", line);
    char word[DMN_CONSOLE_LINE + 1] = "", arg[DMN_CONSOLE_LINE + 1] = "";
    int used = 0;
    // %n records how far the first word reached: for "level debug2" used is 5, and after the blank
    // is skipped rest is "debug2". A blank line matches nothing, leaving word empty and used 0.
    if (std::sscanf(copy, "%200s%n", word, &used) != 1) used = 0;
    // The rest of the line for a daemon's own word; its first word for ours.
    const char *rest = copy + used;
    while (*rest == ' ' || *rest == '\t')
        ++rest;
    // With nothing left on the line arg stays empty, which word_level and word_wdog take as a
    // request to show the value.
    std::sscanf(rest, "%200s", arg);
    bool prompt = true;
    const char *w = word;
    // Result 0 means the hook did not take the word, 1 that it did and the prompt should return,
    // and any other value that it did and no prompt is wanted.
    int own = w[0] != '\0' && f.rec.console_first != nullptr ? f.rec.console_first(w, rest) : 0;
    if (own != 0) {
        prompt = own == 1;
    } else if (w[0] == '\0') {
        // Only the prompt again.
    } else if (!std::strcmp(w, "help") || !std::strcmp(w, "h")) {
        word_help();
    } else if (!std::strcmp(w, "dump")) {
        kd::dmn::dump_sections(false);
    } else if (!std::strcmp(w, "conn")) {
        dmn__show_connections();
    } else if (!std::strcmp(w, "sconn") || !std::strcmp(w, "nsconn")) {
        // The first letter decides: "sconn" turns the trace on, "nsconn" turns it off. The message
        // trace below works the same way.
        f.trace_conn = w[0] == 's';
    } else if (!std::strcmp(w, "smsg") || !std::strcmp(w, "nsmsg")) {
        f.trace_msg = w[0] == 's';
    } else if (!std::strcmp(w, "ev")) {
        ev__dump(event_line, nullptr);
    } else if (!std::strcmp(w, "fd")) {
        dmn__show_fds();
    } else if (!std::strcmp(w, "mm")) {
        mm__dump();
    } else if (!std::strcmp(w, "level")) {
        word_level(arg);
    } else if (!std::strcmp(w, "time")) {
        dmn__show_times();
    } else if (!std::strcmp(w, "wdog")) {
        word_wdog(arg);
    } else if (!std::strcmp(w, "st") || !std::strcmp(w, "state")) {
        kd::dmn::show_state();
    } else if (!std::strcmp(w, "q") || !std::strcmp(w, "quit")) {
        // No prompt follows a quit, so the helper thread keeps waiting and reads no further line.
        dmn__request_quit(DMN_QUIT_QUIESCENT);
        prompt = false;
        if (!dmn__quiescent()) {
            console_line("%s will quit when last client disconnects and backups", f.rec.program);
            console_line("%s", "now in progress (if any) complete");
        }
    } else if (!std::strcmp(w, "Q") || !std::strcmp(w, "q!")) {
        // Words are matched by case, so "Q" quits at once while "q" waits for the clients.
        dmn__request_quit(DMN_QUIT_NOW);
        prompt = false;
    } else if (f.rec.console_word == nullptr || !f.rec.console_word(w, rest)) {
        std::fprintf(stderr, "invalid command \"%s\"\n", w);
    }
    int err = 0;
    // Gives the turn back to the helper thread. Without this signal it would stay in its wait and
    // the console would take no more input. A negative helper_event means there is no event to
    // set.
    if (prompt && f.helper_event >= 0) ev__set_event_object(f.helper_event, &err);
}
