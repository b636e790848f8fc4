// The operator console of a daemon run by hand: a thread that only prompts
// and reads standard input, and the words served in the main thread. The
// two take turns through two events, so the line buffer is never used by
// both at once. The end of input ends the console, never the daemon.
#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "core/messaging/service_daemon_requests.h"
#include "core/objects/object_store.h"
#include "platform/diagnostics/trace_buffer.h"
#include "platform/events/event_manager.h"
#include "platform/memory/memory.h"
#include "platform/text/numbers64.h"
#include "platform/text/text.h"
#include "programs/daemon/sharedconn/shared_connection.h"
#include "platform/logs/terminal_output.h"
#include "programs/kdserviced/internal/svcd_admin.h"
#include "programs/kdserviced/internal/svcd_completion.h"
#include "programs/kdserviced/internal/svcd_index.h"
#include "programs/kdserviced/internal/svcd_internal.h"

namespace kd::svc
{

namespace
{

// Serves typed commands without letting a blocking read hold up the event loop. start_console sets
// up two events and a helper thread; each prompt_again gives the helper one turn, which ends with
// text in the shared line buffer and the other event signalled. stdin_ready then copies the line
// and passes it to console_command, which splits it into words, lets run_word pick the handler and
// prompts again. Many words only set a flag or a field in the daemon's state and leave the work to
// be done later. A word that stops the daemon returns false, and the helper gets no further turn.
constexpr size_t kLineMax = 200;
constexpr char kPrompt[] = "kdserviced> ";

struct Console {
    int helper_event = -1; // the main thread is done with the line
    int stdin_event = -1;  // a line (or the end of input) is in the buffer
    // One byte beyond kLineMax, so a full piece of 200 characters still has room for its
    // terminator.
    char line[kLineMax + 1] = "";
    // Set by the helper before it signals stdin_event, so stdin_ready finds it true when the last
    // signal is served. It is atomic because one thread writes it and the other reads it.
    std::atomic<bool> ended{false};
    bool active = false;
};

Console &console()
{
    // Both threads come here; the language builds a function's static exactly once, even if they
    // arrive together.
    static Console c;
    return c;
}

// The holder of the console's own reservations.
const int g_console_holder = 0;

void out(const char *text)
{
    // The text goes through "%s" so that a percent sign in it is printed, not taken as a format.
    log_msg(0, DMN_SVC_CONSOLE, 0, "%s", text);
}

// Callback for the dump routines. It strips the newlines at the end, since out writes each text as
// a log message of its own: "abc\n\n" is logged as "abc". A null text becomes an empty line.
void sink(void *, const char *text)
{
    std::string l = text != nullptr ? text : "";
    while (!l.empty() && l.back() == '\n')
        l.pop_back();
    out(l.c_str());
}

// The attribute lets the compiler check the arguments of each call against its format string.
void err_out(const char *format, ...) __attribute__((format(printf, 1, 2)));
// Writes straight to standard error, past the log, so callers must put the newline into their
// format themselves, unlike with out.
void err_out(const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    std::vfprintf(stderr, format, ap);
    va_end(ap);
    std::fflush(stderr);
}

// Waits without a timeout. True only when there is data to read: a descriptor reporting nothing
// but an error or hangup gives false, as does a failed poll, while an interrupted poll is
// repeated.
bool wait_readable(int fd)
{
    pollfd p{fd, POLLIN, 0};
    for (;;) {
        int n = poll(&p, 1, -1);
        if (n > 0) return (p.revents & POLLIN) != 0;
        if (n < 0 && errno != EINTR) return false;
    }
}

// The helper thread: waits for its turn, prompts, hands the next line over
// (a longer one in pieces of kLineMax). At the end of input it hands over
// once more and ends.
void stdin_thread(int helper_event, int stdin_event)
{
    Console &c = console();
    // Bytes read beyond the current line stay here for later turns. If "ev\nconn\n" arrives in one
    // read, "conn" is handed over on the next turn without reading again.
    std::string pending;
    bool eof = false;
    for (;;) {
        // The helper must not touch c.line before this wait succeeds: until then the main thread
        // may still be using it.
        if (!wait_readable(helper_event)) return;
        uint64_t v = 0;
        // The read takes the signal, so one signal gives one turn. A failed or short read means no
        // turn was gained, and the helper waits again.
        if (read(helper_event, &v, sizeof v) != static_cast<ssize_t>(sizeof v)) continue;
        std::fputs(kPrompt, stderr);
        std::fflush(stderr);
        size_t nl = std::string::npos;
        // The search comes first so that nl is up to date however the loop ends. Exactly 200 bytes
        // without a newline still lead to another read, because the next byte may be the newline
        // that ends the line; from 201 bytes on a piece is cut.
        while ((nl = pending.find('\n')) == std::string::npos && !eof &&
               pending.size() <= kLineMax) {
            char buf[256];
            ssize_t n = read(0, buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            // A read error counts as the end of input, just as a zero read does.
            if (n <= 0)
                eof = true;
            else
                pending.append(buf, static_cast<size_t>(n));
        }
        int err = 0;
        // Reached with nothing pending only after the end of input. Text left without a final
        // newline is handed over first: "ev" followed by the end of input gives one turn with "ev"
        // and ends the console on the turn after.
        if (nl == std::string::npos && pending.empty()) {
            c.ended = true;
            ev__set_event_object(stdin_event, &err);
            return;
        }
        // Takes up to the newline, or everything pending if there is none, but at most 200 bytes.
        // A line of 230 characters is thus handed over as 200 and then 30, each served as a
        // command line of its own.
        size_t take = std::min(nl == std::string::npos ? pending.size() : nl, kLineMax);
        std::memcpy(c.line, pending.data(), take);
        c.line[take] = '\0';
        // The newline is dropped together with the text before it. For "ev\nconn\n", take is 2 and
        // three bytes go. With a newline right after 200 characters it goes too, so no empty line
        // follows; an empty line has take 0 and still loses its newline, or it would come back
        // forever.
        pending.erase(0, take < pending.size() && pending[take] == '\n' ? take + 1 : take);
        ev__set_event_object(stdin_event, &err);
    }
}

// Runs in the main thread when the helper has signalled. It must not call prompt_again itself for
// a line: console_command does so, unless the daemon is to stop.
void stdin_ready(int, int, void *, int *err)
{
    *err = 0;
    Console &c = console();
    // The helper has already returned, so the event is removed and no new turn is given.
    if (c.ended) {
        int e = 0;
        ev__delete(EV_EVENT, c.stdin_event, nullptr, &e);
        c.active = false;
        log_msg(0, DMN_SVC_INFO, 0, "console input ended; the console is closed");
        return;
    }
    // The command works on a copy, so nothing depends on the shared buffer once prompt_again has
    // given it back to the helper.
    char copy[kLineMax + 1];
    std::memcpy(copy, c.line, sizeof copy);
    copy[kLineMax] = '\0';
    console_command(copy);
}

void prompt_again()
{
    Console &c = console();
    int err = 0;
    // helper_event is still -1 when no console was started; console_command can be called from
    // outside this unit, and then there is nobody to prompt.
    if (c.helper_event >= 0) ev__set_event_object(c.helper_event, &err);
}

// Printed one entry at a time by "help". run_word compares words on its own, so a new word has to
// be added in both places; some, such as "email", "strust" and "qixclup", are served without being
// listed.
const char *const kHelp[] = {
    "STATE DATA DISPLAY COMMANDS:",
    "    act            .. display actions list",
    "    conn           .. display current connections",
    "    daemons        .. display daemons list",
    "    dstr <a> [<l>] .. dump string at addr, [limit to <l> bytes]",
    "    dtl  <a>       .. dump text list whose header is at addr",
    "    dump           .. dump general state data (ev, mm, conn, wl)",
    "    ev             .. dump event table",
    "    evt            .. dump event trace (micro)",
    "    fd             .. dump file descriptor table",
    "    jobs           .. dump all jobs",
    "    kids           .. display registered/invoked child processes",
    "    mm             .. display memory allocations",
    "    ports          .. display port records",
    "    qixr           .. display qix request records",
    "    res            .. display reserved resources",
    "    state          .. display miscellaneous state",
    "    time           .. display current UTC and local time",
    "    trc            .. dump trace buffer",
    "    trouble        .. dump trouble flags",
    "",
    "ACTION COMMANDS:",
    "    aoos <dev> <t> .. simulate device auto out of service state",
    "    csc            .. close shared (admin server) connection",
    "    clrc           .. cleanup restart contexts",
    "    ctod           .. cleanup temp objects directory",
    "    cxcr [<tu>]    .. cleanup transcript directory",
    "    level [<lev>]  .. set (show) log display level",
    "    mmc            .. check all memory manager allocations",
    "    ndmpd [0|1]    .. toggle foreground ndmpd (for debug)",
    "    nsconn         .. don't show connects/disconnects",
    "    nsmsg          .. don't show messages received",
    "    nsssl          .. don't show SSL negotiation",
    "    q              .. quit (when quiescent)",
    "    q!             .. quit (immediately)",
    "    qixretry <host>.. retry the qix update for client <host>",
    "    rel <rtype> [<rname>] <cookie>",
    "                   .. release the named resource",
    "    res <rtype> [<rname>]",
    "                   .. reserve the named resource",
    "    reset          .. reset configuration data from kdconfig file",
    "    scad [on|off]  .. set (show) shared conn auto close on disc",
    "    sconn          .. show connects/disconnects as they happen",
    "    smsg           .. show messages received",
    "    sssl           .. show SSL negotiation",
    "    scto [<nsecs>] .. set (show) shared conn close timeout",
    "    syslog <t>     .. write <t> to system log",
    "    unquit         .. un-quit (cancel pending quit)",
    "    wdog [<n>]     .. set or show watchdog timer",
    "",
    "KEY:",
    "    <rtype> is one of \"bda\", \"vid\", \"vwr\" or \"dev\"",
    "",
    "WARNING:",
    "    In the hands of the uninitiated, use of \"dtl\" WILL cause kdserviced",
    "    to crash!",
};

// Accepts one to ten digits and nothing else: no sign, blank or hex. The upper bound is checked
// after conversion, so "2147483648" passes the digit test but fails against a max of 0x7fffffff.
// Zero is accepted; callers that can't use it must check for themselves.
bool decimal(const std::string &t, long max, long *v)
{
    if (t.empty() || t.size() > 10) return false;
    for (char ch : t)
        if (ch < '0' || ch > '9') return false;
    *v = std::strtol(t.c_str(), nullptr, 10);
    return *v <= max;
}

// The uuid of the object of type named name; the failure is told.
bool dmn__uuid_by_name(int type, const char *name, uu_uuid *out)
{
    qob_object *o = nullptr;
    int err = 0;
    if (!qob__fetch_by_name(type, name, &o, &err)) {
        err_out("can't get info for %s - %s\n", name, er__get_error(err));
        return false;
    }
    *out = o->uuid;
    // The uuid is copied out first, as the object is gone after this. On a failed fetch the
    // caller's uuid is left as it was.
    qob__free(o);
    return true;
}

// Serves both "res" and "rel". The words are the kind, then a name or uuid if the kind takes one,
// then an optional cookie.
void word_reserve(bool reserve, const std::vector<std::string> &t)
{
    const char *verb = reserve ? "reserve" : "release";
    Daemon &d = daemon();
    // Only a warning: the request is still carried out.
    if (!d.admin_server) out("Warning: this machine is not the admin server");
    if (t.size() < 2) {
        list_reservations();
        return;
    }
    const cvu_host_id *id = nullptr;
    int err = 0;
    if (!cvu__get_host_id(&id, &err)) {
        err_out("can't get local host id - %s\n", er__get_error(err));
        return;
    }
    // The type column decides how the next word is read: a positive one looks the name up as that
    // object type, -1 parses a uuid, and 0 takes no name and leaves the resource all zero. "dev"
    // and "amt" both name a device and differ only in the kind passed on.
    struct Kind {
        const char *word;
        int kind;
        int type; // 0: no name; -1: a uuid
    } kinds[] = {{"dev", 1, QOB_TYPE_DEVICE},
                 {"bda", 2, QOB_TYPE_HOST},
                 {"vid", 3, 0},
                 {"vwr", 4, -1},
                 {"amt", 5, QOB_TYPE_DEVICE}};
    const Kind *k = nullptr;
    for (const Kind &x : kinds)
        if (t[1] == x.word) k = &x;
    if (k == nullptr) {
        out("1st arg must be \"amt\", \"bda\", \"dev\", \"vid\" or \"vwr\"");
        return;
    }
    // Index of the cookie among the words: 2 for "rel vid 0x1F", 3 for "rel dev tape1 0x1F".
    size_t next = 2;
    uu_uuid resource{};
    if (k->type != 0) {
        if (t.size() < 3) {
            char buf[96];
            std::snprintf(buf, sizeof buf, "2nd arg must be name of object to %s", verb);
            out(buf);
            return;
        }
        if (k->type < 0) {
            if (!uu__from_string(&resource, t[2].c_str(), &err)) {
                out("can't decode UUID");
                return;
            }
        } else if (!dmn__uuid_by_name(k->type, t[2].c_str(), &resource)) {
            return;
        }
        next = 3;
    }
    uint32_t cookie = 0;
    if (t.size() > next) {
        char *end = nullptr;
        // Cleared first because the check below reads errno, and an older error would make a good
        // cookie look bad.
        errno = 0;
        uint64_t v = nm__strtou64(t[next].c_str(), &end, 0);
        // Refuses an empty number, trailing characters and anything over 32 bits; 0x100000000
        // would otherwise be cut to 0 by the cast.
        if (errno != 0 || end == t[next].c_str() || *end != '\0' || v > UINT32_MAX) {
            char buf[kLineMax + 32];
            std::snprintf(buf, sizeof buf, "bad cookie, %s", t[next].c_str());
            out(buf);
            return;
        }
        cookie = static_cast<uint32_t>(v);
    }
    // Reserving passes the cookie by address and the value found there afterwards is printed, to
    // be typed in a later "rel". Both calls name the same holder, the address of g_console_holder.
    bool ok = reserve
                  ? qsd__local_reserve(k->kind, &resource, &id->host, static_cast<int>(getpid()),
                                       kCompServiced, &cookie, &g_console_holder, &err) != 0
                  : qsd__local_release(k->kind, &resource, cookie, &g_console_holder, &err) != 0;
    if (!ok) {
        err_out("can't %s %s - %s\n", verb, t.back().c_str(), er__get_error(err));
        return;
    }
    if (reserve) {
        char buf[64];
        std::snprintf(buf, sizeof buf, "reservation cookie is 0x%X", cookie);
        out(buf);
    }
}

// Without an argument shows the interval, otherwise replaces the timer. Accepts 1 to 2147483647
// ms.
void word_wdog(const std::vector<std::string> &t)
{
    Daemon &d = daemon();
    if (t.size() < 2) {
        err_out("timer interval is %d ms\n", d.watchdog_ms);
        return;
    }
    long ms = 0;
    if (!decimal(t[1], 0x7fffffff, &ms) || ms <= 0) {
        err_out("timer interval requires decimal number of ms\n");
        return;
    }
    int err = 0;
    // The old timer is identified by its interval, so it must be deleted while d.watchdog_ms still
    // holds the old value. If that fails, the interval stays unchanged.
    if (!ev__delete(EV_REL_TIME, d.watchdog_ms, nullptr, &err)) {
        err_out("can't delete old watchdog timer - %s\n", er__get_error(err));
        return;
    }
    d.watchdog_ms = static_cast<int>(ms);
    if (!ev__add(EV_REL_TIME, d.watchdog_ms, nullptr, watchdog_timer, "watchdog timer", &err))
        err_out("can't add new watchdog timer - %s\n", er__get_error(err));
}

void word_jobs()
{
    if (rj__rsrcq.head != nullptr) {
        out("Job resource queue (jobs awaiting dispatch):");
        list_job_queue(&rj__rsrcq);
        out("");
    } else {
        out("Job resource queue empty.");
    }
    if (rj__runq.head != nullptr) {
        out("Job run queue (dispatched jobs awaiting completion):");
        list_job_queue(&rj__runq);
    } else {
        out("Job run queue empty.");
    }
}

void word_level(const std::vector<std::string> &t)
{
    Daemon &d = daemon();
    if (t.size() < 2) {
        dmn__show_level(d.log_level);
        return;
    }
    int v = 0;
    if (!dmn__svc_level_value(t[1].c_str(), &v)) {
        out("bad log display level");
        return;
    }
    // The daemon's own copy is what a bare "level" shows, and the logger is set separately, so the
    // two must change together. A bad level has returned before either is touched.
    d.log_level = v;
    dmn__logger_set_level(v);
}

void word_qixretry(const std::vector<std::string> &t)
{
    if (t.size() < 2) {
        err_out("host name required\n");
        return;
    }
    qob_object *o = nullptr;
    int err = 0;
    if (!qob__fetch_by_name(QOB_TYPE_HOST, t[1].c_str(), &o, &err)) {
        err_out("can't get host info for %s - %s\n", t[1].c_str(), er__get_error(err));
        return;
    }
    IndexQueue &q = index_queue();
    bool found = false;
    // Only the first request of this host that has a retry time is changed; found shuts out later
    // ones. A do_after of 0 means no deferral, so such requests are passed over and clearing it
    // makes this one no longer deferred.
    for (IndexRequest &r : q.requests)
        if (!found && r.do_after != 0 && std::memcmp(&r.host, &o->uuid, sizeof r.host) == 0) {
            r.do_after = 0;
            q.launch_due = true;
            found = true;
        }
    // Freed only after the loop, which compares against the object's uuid.
    qob__free(o);
    if (!found) err_out("couldn't find %s with deferred retry time\n", t[1].c_str());
}

void word_aoos(const std::vector<std::string> &t)
{
    if (t.size() < 2) {
        err_out("<dev> and <t> required\n");
        return;
    }
    qob_object *o = nullptr;
    int err = 0;
    if (!qob__fetch_by_name(QOB_TYPE_DEVICE, t[1].c_str(), &o, &err)) {
        err_out("can't fetch device %s - %s\n", t[1].c_str(), er__get_error(err));
        return;
    }
    long seconds = 0;
    // The branches below don't return, so each of them reaches the qob__free at the end. Keep it
    // so when adding one.
    if (t.size() < 3) {
        err_out("<t> required\n");
    } else if (!decimal(t[2], 0x7fffffff, &seconds)) {
        // The bound of 0x7fffffff keeps the later cast to int exact.
        err_out("number of seconds required\n");
    } else if (qsd__local_out_of_service(&o->uuid, "{nojob}", static_cast<int>(seconds), &err)) {
        look_at_returns_soon();
    } else {
        err_out("can't place device %s out of service - %s\n", t[1].c_str(), er__get_error(err));
    }
    qob__free(o);
}

// Transcript cleanup now, with the typed age or the logs policy's.
void word_cxcr(const char *rest)
{
    cvu_duration age{};
    while (*rest == ' ' || *rest == '\t')
        ++rest;
    // The age is parsed from the raw rest of the line, not from a single word, so an age typed
    // with blanks in it reaches the parser whole.
    if (*rest != '\0') {
        tx_token_state ts{};
        ts.cursor = rest;
        int err = 0, count = 0, unit = 0;
        if (!cvu__parse_timeunits(&ts, &count, &unit, &err)) {
            err_out("can't decode time units - %s\n", er__get_error(err));
            return;
        }
        age.count = count;
        age.unit = unit;
    } else {
        const auto *logs = static_cast<const cvcf_logs_record *>(daemon().policy[CVCF_CLASS_LOGS]);
        // With neither a typed age nor a logs policy there is no age to go by, and nothing is
        // cleaned.
        if (logs == nullptr) return;
        age = logs->transcript_retain_time;
    }
    clean_transcripts(age);
}

// Returns false when the daemon is about to stop (no prompt follows).
bool run_word(const std::vector<std::string> &t, const char *rest)
{
    Daemon &d = daemon();
    const std::string &w = t[0];
    // The match is exact and case counts: "q" waits for the daemon to be idle, "Q" stops it at
    // once.
    auto is = [&](const char *a, const char *b = nullptr) {
        return w == a || (b != nullptr && w == b);
    };
    if (is("help", "h")) {
        for (const char *l : kHelp)
            out(l);
    } else if (is("dump")) {
        // The whole dump, of which events and connections are the start.
        state_dump();
    } else if (is("jobs")) {
        word_jobs();
    } else if (is("email")) {
        // Uses the rest of the line rather than the split words, so the message keeps its inner
        // spacing.
        while (*rest == ' ' || *rest == '\t')
            ++rest;
        int err = 0;
        if (*rest == '\0')
            out("Error: no email message text supplied.");
        else if (!queue_mail(nullptr, nullptr, nullptr, nullptr, rest, 0, &err))
            err_out("can't queue mail - %s\n", er__get_error(err));
    } else if (is("ev")) {
        ev__dump(sink, nullptr);
    } else if (is("evt")) {
        ev__dump_trace(sink, nullptr);
    } else if (is("conn")) {
        list_connections();
    } else if (is("trouble")) {
        show_trouble();
    } else if (is("sconn", "nsconn")) {
        // The first letter gives the switch: "sconn" turns it on, "nsconn" off. The three pairs
        // below work the same way.
        d.trace_conn = w[0] == 's';
    } else if (is("smsg", "nsmsg")) {
        d.trace_msg = w[0] == 's';
    } else if (is("sssl", "nsssl")) {
        d.trace_ssl = w[0] == 's';
    } else if (is("strust", "nstrust")) {
        d.trace_trust = w[0] == 's';
    } else if (is("csc")) {
        if (d.admin_server)
            out("Error: can't do this; you're running on the admin server.");
        else
            dmn__close_shared_conn();
    } else if (is("mm")) {
        mm__check_all("CVqsd");
        mm__dump();
    } else if (is("mmc")) {
        mm__check_all("CVqsd");
    } else if (is("fd", "time") || is("state")) {
        // The word itself is passed on and selects what is shown.
        show_state(w.c_str());
    } else if (is("qixr")) {
        list_index_requests();
    } else if (is("qixretry")) {
        word_qixretry(t);
    } else if (is("res", "rel")) {
        word_reserve(w == "res", t);
    } else if (is("q", "quit")) {
        d.may_wait = false;
        // The request is recorded before the idle check, so it stands when clients or dispatched
        // jobs remain; the prompt then returns and "unquit" can still withdraw it. Jobs still
        // waiting in the resource queue don't hold the quit back.
        d.stop_request = kStopWhenIdle;
        if (context_count() == 0 && rj__runq.head == nullptr) return false;
        out("kdserviced will quit when last client disconnects");
    } else if (is("unq", "unquit")) {
        if (d.stop_request != kStopNone) {
            d.stop_request = kStopNone;
            out("quit request cancelled");
        } else {
            out("no quit request was pending");
        }
    } else if (is("Q", "q!")) {
        // No idle check here: open connections and running jobs don't delay this stop.
        d.may_wait = false;
        d.stop_request = kStopNow;
        return false;
    } else if (is("qixclup")) {
        if (t.size() < 2 || (t[1] != "e" && t[1] != "d")) {
            out("\"e\" (for enable) or \"d\" (for disable) argument required");
        } else {
            IndexQueue &q = index_queue();
            q.window_inside = t[1] == "e";
            q.window_changed = true;
        }
    } else if (is("reset")) {
        // Only the flag is set; the configuration is not read again inside this command. "clrc"
        // below works in the same way.
        d.reread_config = true;
    } else if (is("wdog")) {
        word_wdog(t);
    } else if (is("trc")) {
        if (t.size() < 2)
            trc__dump(sink, nullptr);
        else if (t[1] == "on")
            trc__set(TRC_ON);
        else if (t[1] == "off")
            trc__set(TRC_OFF);
        else
            err_out("no argument to dump, else \"off\" or \"on\", please\n");
    } else if (is("ports")) {
        cvd__dump_port_recs(sink, nullptr);
    } else if (is("level")) {
        word_level(t);
    } else if (is("ctod")) {
        d.next_temp_cleanup = 0;
    } else if (is("clrc")) {
        d.restart_cleanup_due = true;
    } else if (is("daemons", "da")) {
        list_daemons();
    } else if (is("kids", "ki")) {
        list_children();
    } else if (is("aoos")) {
        word_aoos(t);
    } else if (is("ndmpd")) {
        unsigned char on = 0;
        if (t.size() >= 2) {
            // A word that is not a boolean leaves the switch alone. In every case the current
            // value is printed afterwards, so a bare "ndmpd" just shows it.
            if (cvu__decode_bool(t[1].c_str(), &on))
                d.foreground_ndmpd = on != 0;
            else
                out("boolean value required");
        }
        char buf[64];
        std::snprintf(buf, sizeof buf, "foreground NDMP daemon switch is %d",
                      d.foreground_ndmpd ? 1 : 0);
        out(buf);
    } else if (is("cxcr")) {
        word_cxcr(rest);
    } else if (is("syslog")) {
        if (t.size() < 2)
            err_out("argument required\n");
        else
            tio__printf_to_syslog(6, "%s", t[1].c_str());
    } else {
        // dtl, textlist and dstr read memory at typed addresses: not served.
        err_out("invalid command \"%s\"\n", w.c_str());
    }
    return true;
}

} // namespace

// Splits the line, runs the first word and gives the helper its next turn. When run_word returns
// false there is no prompt, and the helper stays waiting on its event.
void console_command(const char *line)
{
    std::vector<std::string> t;
    tx_token_state ts{};
    ts.cursor = line;
    // As long as the whole line plus a terminator, enough for a line that is one single word.
    std::vector<char> token(std::strlen(line) + 1);
    int err = 0;
    const char *rest = line;
    while (tx__next_token_int(&ts, token.data(), &err)) {
        t.emplace_back(token.data());
        // Remembers where the first word ended, for words that take free text: with "email disk
        // full" it leaves the message with both blanks.
        if (t.size() == 1) rest = ts.cursor;
    }
    // A blank line has no words, so run_word, which reads t[0] unchecked, is skipped and only a
    // new prompt follows.
    bool prompt = t.empty() || run_word(t, rest);
    if (prompt) prompt_again();
}

// A failure at any step is logged and leaves the daemon running without a console.
void start_console()
{
    Console &c = console();
    int err = 0;
    // Both events must exist and stdin_ready be registered before the thread starts, as the thread
    // gets the two event numbers by value. They begin unsignalled, so the helper sleeps until its
    // first turn.
    if (!ev__create_event_object(EV_AUTO_RESET, EV_NOT_SIGNALLED, &c.helper_event, &err) ||
        !ev__create_event_object(EV_AUTO_RESET, EV_NOT_SIGNALLED, &c.stdin_event, &err) ||
        !ev__add(EV_EVENT, c.stdin_event, nullptr, stdin_ready, "stdin helper thread", &err)) {
        log_msg(0, DMN_SVC_ERROR, err, "can't start the console");
        return;
    }
    try {
        // Detached because the helper may sit in a read of standard input that nothing ends, and
        // joining it could then block forever. The constructor throws if no thread can be made,
        // hence the catch.
        std::thread(stdin_thread, c.helper_event, c.stdin_event).detach();
    } catch (...) {
        log_msg(0, DMN_SVC_ERROR, 0, "can't start the console's thread");
        return;
    }
    c.active = true;
    // Gives the first turn; without it the helper would wait forever and no prompt would appear.
    prompt_again();
}

} // namespace kd::svc
