// kdproxyd's life: its options, the endpoint it listens on, the shared
// connection to the administrative server's service daemon, the policies
// it keeps, the end without clients, the main loop's own work and the
// console words of its own.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "core/config/configuration.h"
#include "core/messaging/service_daemon_requests.h"
#include "core/tools/tools.h"
#include "core/util/utilities.h"
#include "platform/logs/log_files.h"
#include "programs/daemon/logger/daemon_logger.h"
#include "platform/errors/errors.h"
#include "platform/events/event_manager.h"
#include "platform/system/users_groups.h"
#include "programs/daemon/sharedconn/shared_connection.h"
#include "programs/kdproxyd/internal/proxy_internal.h"

namespace kd::pxd
{

// The one Proxy of the process, built on the first call and alive until exit, so references to it
// and addresses of its members (the trouble word, the timer handles) stay good. The functions
// below share their state through it.
Proxy &proxy()
{
    static Proxy p;
    return p;
}

namespace
{

// console_first() walks this list up to the closing nullptr, so that entry has to stay last. Some
// words listed here, such as ev or wdog, aren't known to console_first(), which returns 0 for
// them.
const char *const kHelp[] = {
    "STATE DATA DISPLAY COMMANDS:",
    "    conn           .. display current connections",
    "    dump           .. dump general state data (ev, mm, conn, job)",
    "    ev             .. dump event table",
    "    fd             .. dump file descriptor table",
    "    mm             .. display memory allocations",
    "    st             .. display general state flags",
    "    time           .. display current UTC and local time",
    "    trouble        .. dump trouble flags",
    "",
    "ACTION COMMANDS:",
    "    csc            .. close shared (admin server) connection",
    "    level [<lev>]  .. set (show) log display level",
    "    nsconn         .. don't show connects/disconnects",
    "    nsmsg          .. don't show messages received",
    "    sconn          .. show connects/disconnects as they happen",
    "    smsg           .. show messages received",
    "    q              .. quit (when quiescent)",
    "    q!             .. quit (immediately)",
    "    reset          .. reset configuration data from kdconfig file",
    "    scad [on|off]  .. set (show) shared conn auto close on disc",
    "    scto [<nsecs>] .. set (show) shared conn close timeout",
    "    wdog [<n>]     .. set or show watchdog timer",
    "",
    nullptr,
};

// Compares whole words, and case matters: "q" matches is(word, "q", "quit"), "q!" doesn't.
bool is(const char *word, const char *a, const char *b = nullptr)
{
    return std::strcmp(word, a) == 0 || (b != nullptr && std::strcmp(word, b) == 0);
}

bool decimal(const char *text)
{
    if (text == nullptr || *text == '\0') return false;
    for (const char *p = text; *p != '\0'; ++p)
        if (*p < '0' || *p > '9') return false;
    // At most nine digits keep the later std::atoi() inside a 32-bit int: 999999999 fits, while
    // ten digits could pass 2147483647. A sign fails the digit test above, so "-5" is refused.
    return std::strlen(text) <= 9;
}

// The first word of rest, empty when none.
std::string first_word(const char *rest)
{
    // %63s leaves room for the terminating zero. A longer word is cut at 63 characters, and a rest
    // made of blanks alone reads nothing and gives the empty string.
    char word[64] = "";
    if (rest == nullptr || std::sscanf(rest, "%63s", word) != 1) return "";
    return word;
}

// Nobody connected within the wait after start: a daemon for one client
// ends.
void connect_wait_over(int, int, void *handle, int *)
{
    int err = 0;
    // Type, milliseconds and handle repeat what start() gave ev__add(), so the two calls have to
    // be changed together.
    ev__delete(EV_REL_TIME, kConnectWaitSeconds * 1000, handle, &err);
    Proxy &p = proxy();
    // ever_connected spares a proxy whose client has already come and gone; with a fixed endpoint
    // the wait doesn't count.
    if (p.fixed || p.ever_connected || context_count() != 0) return;
    dmn__log(0, kInfo, 0, "timed out waiting for connect; kdproxyd will exit");
    dmn__request_quit(DMN_QUIT_NOW);
}

// The connections' deadlines are looked at this often, and when the
// earliest is due: a held endpoint is freed at its deadline, not up to a
// tick later.
constexpr int kDeadlineTickMs = 5000;

void deadline_tick(int, int value, void *, int *)
{
    const time_t now = time(nullptr);
    const time_t next = check_deadlines(now);
    int ms = kDeadlineTickMs;
    // A deadline 3 seconds ahead gives 3000 ms; one 5 or more seconds ahead leaves the 5000. The
    // test next > now keeps the interval from becoming zero or negative.
    if (next > now && next - now < kDeadlineTickMs / 1000) ms = static_cast<int>(next - now) * 1000;
    int err = 0;
    // value and the address of contexts name the timer that start() added; its interval is set
    // anew on each run.
    ev__refresh_timer(value, ms, &proxy().contexts, &err);
}

// The shared connection: opened on demand through the frame's getter,
// closed after a communication error.
void pxd__setup_shared_conn()
{
    Proxy &p = proxy();
    // The frame gets the address of trouble, not a copy, so both sides look at the same word. The
    // getter is installed next, ahead of the first cvu__get_shared_conn() below.
    dmn__shared_conn_setup(&p.trouble, dmn__is_conn_error, p.debug_shared ? 1 : 0);
    cvu__set_get_shared_conn_cb(dmn__shared_conn_get_cb);
    // The trouble bits stay clear: this daemon only waits for the server.
    cvu__set_shared_conn_trouble_cb(dmn__shared_conn_trouble_cb);
    cvd_bhandle *h = nullptr;
    int err = 0;
    // This is a first try only: a failure is logged and start() goes on without the connection.
    if (!cvu__get_shared_conn(&h, &err))
        dmn__log(0, kWarn, err, "can't open the shared connection to the admin kdserviced");
}

void print_time_line(const char *what, time_t t, const char *tail)
{
    // Zero marks an event that hasn't happened yet; formatted as a time it would show up as the
    // beginning of 1970.
    if (t == 0) {
        dmn__log(0, kConsole, 0, "%-32s not set", what);
        return;
    }
    char buf[64];
    struct tm tm {
    };
    localtime_r(&t, &tm);
    std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S", &tm);
    dmn__log(0, kConsole, 0, "%-32s %s%s", what, buf, tail);
}

void show_times()
{
    time_t opened = 0, used = 0, closed = 0;
    dmn__shared_conn_times(&opened, &used, &closed);
    // The state is told only on the open line, as a tail; the other three lines get an empty one.
    int state = dmn__shared_conn_state();
    const char *open_tail = state == DMN_SHARED_OPEN ? " (it's open now)"
                            : state == DMN_SHARED_ERROR
                                ? " (it's open now, but an error was detected)"
                                : "";
    print_time_line("last shared conn open time", opened, open_tail);
    print_time_line("last shared conn get time", used, "");
    print_time_line("last shared conn close time", closed, "");
    print_time_line("last resolve_trouble time", proxy().last_resolve, "");
}

void show_trouble()
{
    uint32_t t = proxy().trouble;
    if ((t & (DMN_TROUBLE_NO_ADMIN_COMM | DMN_TROUBLE_TRY_ADMIN_COMM)) == 0) {
        dmn__log(0, kConsole, 0, "No trouble.");
        return;
    }
    std::string words;
    if (t & DMN_TROUBLE_NO_ADMIN_COMM) words += ", no admin comm";
    if (t & DMN_TROUBLE_TRY_ADMIN_COMM) words += ", try admin comm";
    // Each phrase brings its own leading ", " and the + 2 skips the first one: both bits give "no
    // admin comm, try admin comm". The early return above guarantees at least one phrase, so there
    // is something to skip.
    dmn__log(0, kConsole, 0, "Trouble: %s", words.c_str() + 2);
    if (t & DMN_TROUBLE_NO_ADMIN_COMM)
        dmn__log(0, kConsole, dmn__shared_conn_error(), "Most recent trouble");
}

} // namespace

int option(int, const char *)
{
    return 0;
}

int listen(int *err)
{
    Proxy &p = proxy();
    // The pid keeps proxies without a fixed endpoint apart, so several can listen at once: pid
    // 4711 gets the suffix "-4711".
    p.endpoint =
        p.fixed ? std::string(kEndpoint) : std::string(kEndpoint) + "-" + std::to_string(getpid());
    if (!qip__listen(QIP_LISTEN_OPEN, &p.listener, p.endpoint.c_str(), nullptr, nullptr, err))
        return 0;
    if (!qip__add_listen_ev(p.listener, pxd__accept, "IPC accept connection event", err)) {
        // The close reports into its own e, so the caller still sees why adding the event failed.
        int e = 0;
        qip__listen(QIP_LISTEN_CLOSE, &p.listener, nullptr, nullptr, nullptr, &e);
        return 0;
    }
    // Tells whoever reads standard output the endpoint's name, pid suffix included. At an
    // interactive console the log line below has to do.
    if (!dmn__interactive()) std::printf("IPC,%s\n", p.endpoint.c_str());
    dmn__log(0, kInfo, 0, "listening for requests on IPC (%s)", p.endpoint.c_str());
    return 1;
}

// Failing to get the user, host name, host id or debug level doesn't stop the start; only a timer
// that can't be added returns 0. *err is cleared at the end because those tolerated failures may
// have left a code in it.
int start(int *err)
{
    Proxy &p = proxy();
    // tick() measures the wait for a first client from this time.
    p.started = time(nullptr);
    // The shared connection's notes and the core library's lines go into
    // this daemon's log with the same level numbers.
    dmn__logger_start(dmn__log_handle(),
                      LOG_OPT_FULL_DATE | (dmn__interactive() ? LOG_OPT_STDERR : 0u), dmn__level(),
                      dmn__interactive(), [](int status) { dmn__exit(status); });
    char user[256] = "";
    if (ug__real_user(user, sizeof user, err)) p.own_user = user;
    const char *name = nullptr;
    if (cvu__get_host_name(&name, err) && name != nullptr && *name != '\0')
        p.host_name = name;
    else
        dmn__log(0, kError, *err, "can't get my own host name");
    const cvu_host_id *id = nullptr;
    // insert_piece() writes this uuid into each piece record as the piece's host.
    if (cvu__get_host_id(&id, err) && id != nullptr)
        p.host_uuid = id->host;
    else
        dmn__log(0, kError, *err, "can't get my own host id");
    // The testing policy names the level unless -d asked for debug2.
    int type = 0;
    // For this parameter field points to a char pointer, hence the casts to char ** and the two
    // null tests before the name is looked up. An unknown name leaves the level as it was.
    void *field = nullptr;
    unsigned char flag = 0;
    int level = 0;
    if (!p.debug &&
        cvcf__get_param_info(CVCF_P_KDPROXYD_DEBUG_LEVEL, 0, &type, &field, &flag, err) &&
        field != nullptr && *static_cast<char **>(field) != nullptr &&
        dmn__table_level(*static_cast<char **>(field), &level)) {
        // Frame and logger each hold a level of their own; setting only one would let them drift
        // apart. The console word "level" does the same pair of calls.
        dmn__set_level(level);
        dmn__logger_set_level(level);
    }
    dmn__log(0, kInfo, 0, "log display level is %d", dmn__level());
    // The setup comes before pxd__recheck_trouble(), whose resolve works on the shared connection
    // set up here.
    pxd__setup_shared_conn();
    pxd__cache_policies();
    pxd__recheck_trouble();
    dmn__set_log_prune(time(nullptr) + 45);
    // The address of contexts is the handle by which deadline_tick() finds this timer again, so it
    // has to be the same in both places.
    if (!ev__add(EV_REL_TIME, kDeadlineTickMs, &p.contexts, deadline_tick,
                 "connection deadline timer", err))
        return 0;
    if (!p.fixed && !ev__add(EV_REL_TIME, kConnectWaitSeconds * 1000, &p, connect_wait_over,
                             "connect wait timer", err))
        return 0;
    *err = 0;
    return 1;
}

// Only open contexts count; the request queue isn't looked at.
int quiescent()
{
    return context_count() == 0;
}

void tick(time_t now)
{
    Proxy &p = proxy();
    if (!p.fixed && context_count() == 0 && now - p.started >= kConnectWaitSeconds) {
        dmn__log(0, kInfo, 0, "timed out waiting for connect; kdproxyd will exit");
        dmn__request_quit(DMN_QUIT_NOW);
    }
    // Asks for another try no sooner than 60 seconds after the last: with last_resolve at 1000,
    // from 1060 on. Only the flag is set here; work() makes the call, and pxd__recheck_trouble()
    // moves last_resolve forward.
    if ((p.trouble & DMN_TROUBLE_NO_ADMIN_COMM) && now - p.last_resolve >= 60)
        p.recheck_trouble = true;
}

// One pass of the main loop. Queued requests are handled before closed contexts are killed, and a
// reread of the policies comes after both. The result is 1 only when closed contexts were killed.
int work()
{
    Proxy &p = proxy();
    int busy = 0;
    if (p.recheck_trouble) {
        pxd__recheck_trouble();
        p.recheck_trouble = false;
    }
    if (p.queue_head != nullptr) pxd__process_requests();
    if (p.kill_closed) {
        // Cleared before the call, so that a context closed while it runs can raise the flag again
        // for the next pass.
        p.kill_closed = false;
        pxd__kill_closed_contexts();
        busy = 1;
        // Without a fixed endpoint the proxy ends with its last client, unless someone sits at its
        // console.
        if (context_count() == 0 && !p.fixed && !dmn__interactive())
            dmn__request_quit(DMN_QUIT_NOW);
    }
    if (p.reread) {
        p.reread = false;
        pxd__cache_policies();
    }
    // Tells the frame whether clients remain, which it needs to judge if the shared connection is
    // idle.
    dmn__shared_conn_idle_check(context_count() != 0);
    return busy;
}

void stop()
{
    Proxy &p = proxy();
    dmn__log(0, kInfo, 0, "kdproxyd is terminating now");
    // The contexts go first, the listener after them. A failed close is logged and doesn't hold up
    // the end.
    kill_all_contexts();
    int err = 0;
    if (p.listener != nullptr)
        if (!qip__listen(QIP_LISTEN_CLOSE, &p.listener, nullptr, nullptr, nullptr, &err))
            dmn__log(0, kError, err, "error closing listen ports");
}

void pxd__cache_policies()
{
    // Runs at start and again after the console word "reset". Dropping the held classes first
    // makes the reread begin afresh.
    cvcf__free_all_class_data();
    static const struct {
        int id;
        const char *name;
    } kClasses[] = {{CVCF_CLASS_LOCAL, "local"},
                    {CVCF_CLASS_LOGS, "logs"},
                    {CVCF_CLASS_OPERATIONS, "operations"},
                    {CVCF_CLASS_DAEMONS, "daemons"},
                    {CVCF_CLASS_SECURITY, "security"}};
    void *security = nullptr;
    for (const auto &c : kClasses) {
        void *data = nullptr;
        int err = 0;
        // A class that can't be had ends the daemon, and that goes for a reread too, even with
        // clients connected.
        if (!cvcf__get_class(c.id, 0, &data, &err) || data == nullptr) {
            dmn__log(0, kFatal, err, "can't cache %s configuration data", c.name);
            dmn__exit(DMN_EXIT_BAD_CLASS);
        }
        if (c.id == CVCF_CLASS_SECURITY) security = data;
    }
    auto *s = static_cast<cvcf_security_record *>(security);
    int flags = cvd__get_ident_flags();
    // Only the CVD_IDENT_SSL bit follows the policy, the other flags are kept. Clearing it
    // explicitly matters on a reread, when securecomms may have been turned off since.
    cvd__cache_ident_flags(s->securecomms ? (flags | CVD_IDENT_SSL) : (flags & ~CVD_IDENT_SSL));
}

void pxd__recheck_trouble()
{
    Proxy &p = proxy();
    // Without trouble last_resolve stays untouched, so the "time" display shows real attempts
    // only.
    if ((p.trouble & (DMN_TROUBLE_NO_ADMIN_COMM | DMN_TROUBLE_TRY_ADMIN_COMM)) == 0) return;
    // Stamped before the attempt, so a failed one also has to wait its 60 seconds.
    p.last_resolve = time(nullptr);
    dmn__shared_conn_resolve();
}

void show_state()
{
    dmn__log(0, kConsole, 0, "    this space for rent (state goes here)");
}

// Returns 1 when the word is dealt with, 2 for a quit that waits for the clients, and 0 to leave
// the word, or the rest of its work, to the frame.
int console_first(const char *word, const char *rest)
{
    Proxy &p = proxy();
    if (is(word, "help", "h")) {
        // Empty help entries are printed as a single blank.
        for (const char *const *l = kHelp; *l != nullptr; ++l)
            dmn__log(0, kConsole, 0, "%s", **l != '\0' ? *l : " ");
        return 1;
    }
    if (is(word, "conn")) {
        show_connections();
        return 1;
    }
    if (is(word, "trouble")) {
        show_trouble();
        return 1;
    }
    if (is(word, "time")) {
        show_times();
        return 0; // the frame adds the clock lines
    }
    if (is(word, "csc")) {
        dmn__close_shared_conn();
        return 1;
    }
    if (is(word, "level")) {
        std::string name = first_word(rest);
        // A bare "level" is left to the frame; only setting a level is done here.
        if (name.empty()) return 0;
        int level = 0;
        if (!dmn__table_level(name.c_str(), &level)) {
            dmn__log(0, kConsole, 0, "bad log display level");
            return 1;
        }
        dmn__set_level(level);
        dmn__logger_set_level(level);
        dmn__log(0, kConsole, 0, "log level is set to %s", name.c_str());
        return 1;
    }
    if (is(word, "scad")) {
        std::string v = first_word(rest);
        if (v.empty())
            dmn__log(0, kConsole, 0, "auto-close on disconnect is %s",
                     dmn__shared_conn_auto_close() ? "on" : "off");
        else if (v == "on" || v == "off")
            dmn__shared_conn_set_auto_close(v == "on");
        else
            dmn__log(0, kConsole, 0, "\"on\" or \"off\" required");
        return 1;
    }
    if (is(word, "scto")) {
        std::string v = first_word(rest);
        if (v.empty()) {
            int n = dmn__shared_conn_idle_seconds();
            dmn__log(0, kConsole, 0, "admin kdserviced shared connection timeout is %d second%s", n,
                     n == 1 ? "" : "s");
        } else if (decimal(v.c_str())) {
            // decimal() has already ruled out signs, letters and numbers too long for an int; 0 is
            // accepted.
            dmn__shared_conn_set_idle_seconds(std::atoi(v.c_str()));
        } else {
            dmn__log(0, kConsole, 0, "number of seconds required");
        }
        return 1;
    }
    if (is(word, "reset")) {
        // Nothing is read here: work() sees the flag on its next pass and calls
        // pxd__cache_policies().
        p.reread = true;
        return 1;
    }
    if (is(word, "q", "quit")) {
        dmn__request_quit(DMN_QUIT_QUIESCENT);
        // Shown only while something still holds the daemon up; otherwise the quit needs no
        // explanation.
        if (!dmn__quiescent())
            dmn__log(0, kConsole, 0, "kdproxyd will quit when last client disconnects");
        return 2;
    }
    return 0;
}

} // namespace kd::pxd
