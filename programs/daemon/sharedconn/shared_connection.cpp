// The shared connection to the administrative server's service daemon and
// the communication trouble around it.
#include "programs/daemon/sharedconn/shared_connection.h"

#include <cerrno>
#include <ctime>

#include "core/messaging/service_daemon_requests.h"
#include "platform/errors/errors.h"
#include "platform/network/network_database.h"
#include "programs/daemon/logger/daemon_logger.h"
#include "programs/daemon/sharedconn/internal/shared_connection_internal.h"

namespace kd::dmn
{

// The one state of the process, built at the first call. Tests reach the same object through this
// function to set the clock.
SharedConn &shared_conn()
{
    static SharedConn s;
    return s;
}

} // namespace kd::dmn

namespace
{

using kd::dmn::shared_conn;
using kd::dmn::SharedConn;

// Times are taken here, so the idle and retry comparisons follow a test's clock when one is set.
time_t now()
{
    SharedConn &s = shared_conn();
    return s.clock != nullptr ? s.clock() : time(nullptr);
}

// Returns a reference so that callers change the bits in place, in the daemon's mask once one was
// given and in own_trouble before that.
uint32_t &trouble()
{
    SharedConn &s = shared_conn();
    return s.trouble != nullptr ? *s.trouble : s.own_trouble;
}

// Without a test from the daemon no error counts as a communication error, so neither the trouble
// bit nor the error state is ever set.
bool comm_error(int error)
{
    SharedConn &s = shared_conn();
    return s.is_conn_error != nullptr && s.is_conn_error(error) != 0;
}

void trace_line(int, const char *text)
{
    // The text goes in as an argument, not as the format, so percent signs in it are harmless.
    dmn__log_line(0, DMN_SVC_DEBUG2, 0, "%s", text);
}

void rejected(const char *why, int error)
{
    if (!shared_conn().debug) return;
    dmn__log_line(0, DMN_SVC_DEBUG2, 0, "Note: rejected shared connection request due to %s", why);
    dmn__log_line(0, DMN_SVC_DEBUG2, error, "      the error reported");
}

} // namespace

// Marks the state closed without disconnecting anything, so it belongs before the first open. The
// clock and the opened, used and closed times are left as they were.
void dmn__shared_conn_setup(uint32_t *trouble_mask, dmn_conn_error_func is_conn_error, int debug)
{
    SharedConn &s = shared_conn();
    s.trouble = trouble_mask;
    s.is_conn_error = is_conn_error;
    s.debug = debug != 0;
    s.close_on_remote_close = true;
    s.idle_seconds = DMN_SHARED_IDLE_SECONDS;
    s.state = DMN_SHARED_CLOSED;
    s.comm_error = s.last_error = 0;
    s.first_trouble = s.last_trouble = 0;
    // Must follow the assignment of s.trouble, which decides the mask that is changed. The
    // daemon's other bits survive: 0x7001 becomes 0x4001.
    trouble() &= ~static_cast<uint32_t>(DMN_TROUBLE_NO_ADMIN_COMM | DMN_TROUBLE_TRY_ADMIN_COMM);
}

int dmn__shared_conn_get_cb(cvd_bhandle *registered, int *err)
{
    SharedConn &s = shared_conn();
    *err = 0;
    // A connection in the error state is still handed out; it goes at the next idle check. A
    // registered handle with a closed state does not count and leads to a new connect.
    if (registered != nullptr && s.state != DMN_SHARED_CLOSED) {
        s.last_used = now();
        return 1;
    }
    uint32_t &t = trouble();
    if (t & DMN_TROUBLE_NO_ADMIN_COMM) {
        if (!(t & DMN_TROUBLE_TRY_ADMIN_COMM)) {
            // Every request would wait for the same failing connect.
            *err = s.comm_error;
            rejected("comm trouble", *err);
            return 0;
        }
        // Used up before the connect, so one permission buys one attempt. The other bit stays
        // until dmn__admin_comm_result hears of a success.
        t &= ~static_cast<uint32_t>(DMN_TROUBLE_TRY_ADMIN_COMM);
    }
    int e = 0;
    if (s.debug) cvd__set_db_flags(1, trace_line, &e);
    cvd_bhandle *h = nullptr;
    int ok = qsd__connect(&cvd__admin_cdesc, 0, &h, err);
    // Tracing covers the connect alone and ends on both outcomes. Its result goes to e, which
    // keeps the connect's error in err.
    if (s.debug) cvd__set_db_flags(0, nullptr, &e);
    if (!ok) {
        rejected("connect failure", *err);
        return 0;
    }
    cvd__eof_notify(h->conn, dmn__on_shared_conn_eof, nullptr);
    cvu__register_shared_conn(h);
    // Opening counts as a use, so the idle time runs from here.
    s.opened_at = s.last_used = now();
    s.state = DMN_SHARED_OPEN;
    if (s.debug) dmn__log_line(0, DMN_SVC_DEBUG2, 0, "Note: opened shared connection");
    return 1;
}

void dmn__shared_conn_trouble_cb(cvd_bhandle *, int error)
{
    SharedConn &s = shared_conn();
    // Only marks the connection; dmn__shared_conn_idle_check does the closing. A closed state is
    // left alone, since there is nothing to close.
    if (s.state != DMN_SHARED_CLOSED && comm_error(error)) s.state = DMN_SHARED_ERROR;
}

void dmn__on_shared_conn_eof(cvd_connection *, void *)
{
    dmn__log_line(0, DMN_SVC_WARN, 0,
                  "Warning: connection to admin kdserviced was closed remotely");
    if (shared_conn().close_on_remote_close)
        dmn__close_shared_conn();
    else
        dmn__log_line(0, DMN_SVC_WARN, 0, "         suppressing local disconnect");
}

void dmn__close_shared_conn(void)
{
    SharedConn &s = shared_conn();
    if (s.state == DMN_SHARED_CLOSED) return;
    int was = s.state;
    // Closed first: the disconnect's own end-of-file notice finds nothing
    // left to close.
    s.state = DMN_SHARED_CLOSED;
    cvd_bhandle *h = cvu__get_shared_conn_int();
    if (h != nullptr) {
        // Unregistered before the disconnect, so that the handle is no longer registered while it
        // is being torn down. If the disconnect fails, that is logged and the state stays closed.
        cvu__register_shared_conn(nullptr);
        int err = 0;
        if (!qsd__disconnect(h, &err))
            dmn__log_line(0, DMN_SVC_ERROR, err, "Error: can't close shared connection");
    }
    s.closed_at = now();
    if (s.debug)
        dmn__log_line(0, DMN_SVC_DEBUG2, 0, "Note: closed shared connection%s",
                      was == DMN_SHARED_ERROR ? " (an error was detected)" : " (it timed out)");
}

// Switches between two modes by choosing which outcomes it is told about next. Without trouble it
// asks for failures only; in trouble it asks for successes too, because a success is what cures
// it.
void dmn__admin_comm_result(int error)
{
    SharedConn &s = shared_conn();
    uint32_t &t = trouble();
    if (error == 0) {
        if (t & DMN_TROUBLE_NO_ADMIN_COMM) {
            t &= ~static_cast<uint32_t>(DMN_TROUBLE_NO_ADMIN_COMM | DMN_TROUBLE_TRY_ADMIN_COMM);
            dmn__log_line(0, DMN_SVC_NOTE, 0,
                          "Note: administrative server kdserviced communication trouble is cured");
            s.comm_error = s.last_error = 0;
            s.first_trouble = s.last_trouble = 0;
        } else {
            t &= ~static_cast<uint32_t>(DMN_TROUBLE_TRY_ADMIN_COMM);
        }
        cvd__set_aqsd_cb(CVD_AQSD_FAILURE, dmn__admin_comm_result);
        return;
    }
    // A failed exchange withdraws any pending retry, whatever kind of error it was.
    t &= ~static_cast<uint32_t>(DMN_TROUBLE_TRY_ADMIN_COMM);
    // Other errors are logged but leave the trouble bit, the times and the recorded error
    // unchanged.
    if (!comm_error(error)) {
        dmn__log_line(0, DMN_SVC_NOTE, error,
                      "Note: non-network trouble communicating with administrative kdserviced");
        return;
    }
    if (t & DMN_TROUBLE_NO_ADMIN_COMM) {
        // Compared before comm_error is overwritten below, so a repeat of the same error logs
        // nothing.
        if (error != s.comm_error)
            dmn__log_line(0, DMN_SVC_NOTE, error, "Note: communications error has changed");
    } else {
        t |= DMN_TROUBLE_NO_ADMIN_COMM;
        // Set only when trouble begins, while last_trouble moves with each further communication
        // error and so restarts the wait for a retry.
        s.first_trouble = now();
        dmn__log_line(0, DMN_SVC_NOTE, error,
                      "Note: trouble communicating with administrative kdserviced");
    }
    s.comm_error = error;
    s.last_trouble = now();
    s.last_error = error;
    cvd__set_aqsd_cb(CVD_AQSD_SUCCESS | CVD_AQSD_FAILURE, dmn__admin_comm_result);
}

void dmn__shared_conn_resolve(void)
{
    SharedConn &s = shared_conn();
    uint32_t &t = trouble();
    // The limit itself is enough: with the last error at 1000 and 15 seconds to wait, a retry is
    // allowed from 1015 on.
    if ((t & DMN_TROUBLE_NO_ADMIN_COMM) && now() >= s.last_trouble + DMN_SHARED_RETRY_SECONDS)
        t |= DMN_TROUBLE_TRY_ADMIN_COMM;
}

void dmn__shared_conn_idle_check(int holds_reservations)
{
    SharedConn &s = shared_conn();
    // An error closes the connection even while reservations are held. The idle limit must be
    // exceeded: last used at 1000 with 45 seconds, it stays open at 1045 and closes at 1046. Zero
    // is tested by itself because 1000 + 0 < 1000 would keep it open within the same second.
    if (s.state == DMN_SHARED_ERROR ||
        (s.state == DMN_SHARED_OPEN &&
         (s.idle_seconds == 0 || s.last_used + s.idle_seconds < now()) && !holds_reservations))
        dmn__close_shared_conn();
}

int dmn__check_shared_conn(int is_admin, int *err)
{
    *err = 0;
    if (is_admin) return 1;
    SharedConn &s = shared_conn();
    cvd_bhandle *h = nullptr;
    if (s.state != DMN_SHARED_CLOSED) {
        int e = 0;
        // Errors of this probe go to e, since a failure here only leads to the reopening below,
        // whose error is the one reported.
        if (cvu__get_shared_conn(&h, &e) && h != nullptr && h->conn != nullptr) {
            ns_header req{CVD_MODULE_CVD, CVD__TIME_REQ_MT, 0, NS_HEADER_SIZE, 0, {}};
            // An end met inside this exchange must not free the connection
            // under it: the check closes it itself.
            bool keep = s.close_on_remote_close;
            s.close_on_remote_close = false;
            int ok = cvd__sar(h->conn, &req, nullptr, &e);
            s.close_on_remote_close = keep;
            if (ok) return 1;
        }
        dmn__close_shared_conn();
    }
    uint32_t &t = trouble();
    // Set after the probe, because a failure reported to dmn__admin_comm_result clears this bit.
    // It lets the getter connect without waiting out the retry time.
    if (t & DMN_TROUBLE_NO_ADMIN_COMM) t |= DMN_TROUBLE_TRY_ADMIN_COMM;
    h = nullptr;
    return cvu__get_shared_conn(&h, err);
}

void dmn__shared_conn_set_auto_close(int on)
{
    shared_conn().close_on_remote_close = on != 0;
}

int dmn__shared_conn_auto_close(void)
{
    return shared_conn().close_on_remote_close ? 1 : 0;
}

void dmn__shared_conn_set_idle_seconds(int seconds)
{
    // Negative values become 0, so -5 closes an unused connection at the next idle check.
    shared_conn().idle_seconds = seconds < 0 ? 0 : seconds;
}

int dmn__shared_conn_idle_seconds(void)
{
    return shared_conn().idle_seconds;
}

// All three pointers are written without a test, so none may be null.
void dmn__shared_conn_times(time_t *opened, time_t *used, time_t *closed)
{
    SharedConn &s = shared_conn();
    *opened = s.opened_at;
    *used = s.last_used;
    *closed = s.closed_at;
}

int dmn__is_conn_error(int error)
{
    // The socket errors by their numbers and by this system's errno values
    // of the same conditions, and the codes of a server out of reach.
    static constexpr int kSocketErrors[] = {10050, 10051, 10052, 10054, 10057, 10058, 10060, 10061};
    static constexpr int kErrnos[] = {ENETDOWN, ENETUNREACH, ENETRESET, ECONNRESET,
                                      ENOTCONN, ESHUTDOWN,   ETIMEDOUT, ECONNREFUSED};
    static constexpr int kCodes[] = {ND_ERR_HOST_NOT_FOUND, ND_ERR_NO_NAME_SERVERS,
                                     ND_ERR_NO_AUTHORITY, CVD_ERR_NO_SERVICE_DAEMON};
    for (int e : kSocketErrors)
        if (error == e) return 1;
    // System errors arrive with ER_SYSTEM_BASE added, so the errno values are compared with that
    // offset, while the other two tables are compared as they stand.
    for (int e : kErrnos)
        if (error == ER_SYSTEM_BASE + e) return 1;
    for (int e : kCodes)
        if (error == e) return 1;
    return 0;
}

int dmn__shared_conn_state(void)
{
    return shared_conn().state;
}

int dmn__shared_conn_error(void)
{
    // Zero after setup and after a cure; otherwise the latest error that the daemon's test
    // accepted.
    return shared_conn().comm_error;
}
