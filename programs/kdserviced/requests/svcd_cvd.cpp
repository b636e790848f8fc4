// The daemon-control requests (module 136): text lists, program starts for
// remote callers, daemon ports, flags and stop requests, the clock, process
// notices, the debug mode and changed policy classes.
#include <algorithm>
#include <arpa/inet.h>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "core/objects/object_store.h"
#include "platform/errors/errors.h"
#include "platform/events/event_manager.h"
#include "platform/processes/program_manager.h"
#include "programs/kdserviced/internal/svcd_admin.h"
#include "programs/kdserviced/internal/svcd_completion.h"
#include "programs/kdserviced/internal/svcd_connections.h"
#include "programs/kdserviced/internal/svcd_internal.h"

namespace kd::svc
{

namespace
{

// Bit 0 of INV's flags byte: a completion notice is wanted.
constexpr unsigned char kInvNotifyDone = 0x1;
// Bit 0 of INV's debug byte: the user the program runs as is logged.
constexpr unsigned char kInvDebugUser = 0x1;
// Fixed bodies of the requests that carry one.
constexpr int kInqPortBody = 132;
// Shared by SET_FLAGS, CTL_DBMODE and both policy requests. CTL_DBMODE reads the four bytes one by
// one, the others as one big-endian word.
constexpr int kWordBody = 4;
constexpr int kNotifyProcBody = 12;
constexpr int kDynBody = 8;
constexpr int kInqPidBody = 32;
constexpr int kReadTlistBody = 12;
// The wanted size is the last word of the 12-byte body, bytes 8 to 11. The handler does not read
// the bytes before it.
constexpr int kReadTlistMaxAt = 8;

// Words travel in network order and may lie at any offset of a body, so they are copied out rather
// than read through a cast pointer.
uint32_t get32(const unsigned char *at)
{
    uint32_t v = 0;
    std::memcpy(&v, at, sizeof v);
    return ntohl(v);
}

void put32(unsigned char *at, uint32_t v)
{
    v = htonl(v);
    std::memcpy(at, &v, sizeof v);
}

const unsigned char *body(Context *ctx)
{
    return cvd__reply_body(ctx->conn);
}

// The header's length counts the header too, so it is taken off here and added again in reply(). A
// header without a body gives 0.
int body_length(Context *ctx)
{
    return static_cast<int>(cvd__reply_header(ctx->conn)->length) - NS_HEADER_SIZE;
}

// The result goes straight into %s of log lines, so a number without a name must still yield a
// string.
const char *component_name(int component)
{
    const char *name = cvu__component_name(component);
    return name != nullptr ? name : "unknown";
}

// A failed write drops the connection here, so handlers need not test for it. Errors are not sent
// this way but with send_status.
void reply(Context *ctx, int message, const unsigned char *data, int length, int version = 0)
{
    ns_header h{CVD_MODULE_CVD,
                static_cast<uint8_t>(message),
                static_cast<uint8_t>(version),
                static_cast<uint32_t>(NS_HEADER_SIZE + length),
                0,
                {}};
    int err = 0;
    if (!cvd__write(ctx->conn, &h, data, &err)) drop_context(ctx, "process_requests");
}

void reply_word(Context *ctx, int message, uint32_t word, int version = 0)
{
    unsigned char b[4];
    put32(b, word);
    reply(ctx, message, b, sizeof b, version);
}

// The sink start_program hands to cvd__set_db_flags. The text is passed as an argument and not as
// the format, so a percent sign in it is harmless.
void trace_line(int, const char *text)
{
    log_msg(0, DMN_SVC_DEBUG2, 0, "%s", text);
}

// Answers with the byte count in the first word and the piece behind it. tlist_piece moves the
// position in ctx->local forward, so the peer repeats the request to get the rest; a count of 0
// for a nonzero size means that no text is left.
void read_tlist(Context *ctx)
{
    if (!need_body(kReadTlistBody, ctx)) return;
    uint32_t max = get32(body(ctx) + kReadTlistMaxAt);
    unsigned char out[4 + CVD_TLIST_PIECE_MAX];
    // The minimum is taken on the unsigned value, before the cast: a request for 0xFFFFFFFF bytes
    // becomes CVD_TLIST_PIECE_MAX and not -1, and the piece cannot outgrow the buffer.
    int n = tlist_piece(&ctx->local, static_cast<int>(std::min<uint32_t>(max, CVD_TLIST_PIECE_MAX)),
                        out + 4);
    put32(out, static_cast<uint32_t>(n));
    reply(ctx, CVD__READ_TLIST_RES_MT, out, 4 + n);
}

// Checks the request, starts the program and records it as a child, then answers with its pid. The
// steps up to the start share ok and err, so that a failure in any of them reaches the one error
// exit below.
void start_program(Context *ctx)
{
    const unsigned char *b = body(ctx);
    int len = body_length(ctx);
    // The length test must come first: it makes the count of the last memchr at least 1. Both
    // texts need their zero inside their field because the command is later used as a C string
    // straight from the body.
    if (len <= CVD_INV_CMD_AT ||
        std::memchr(b + CVD_INV_HOST_AT, '\0', CVD_INV_HOST_LEN) == nullptr ||
        std::memchr(b + CVD_INV_CMD_AT, '\0', static_cast<size_t>(len - CVD_INV_CMD_AT)) ==
            nullptr) {
        warn_malformed(ctx);
        return;
    }
    // Starting a program is the most a peer can ask: the trust check comes
    // before anything is looked up.
    if (!peer_trusted_or_modconfig(ctx)) {
        send_status(ctx, CVD_ERR_UNTRUSTED_HOST, nullptr);
        return;
    }
    int component = b[CVD_INV_COMPONENT_AT];
    const char *command = reinterpret_cast<const char *>(b + CVD_INV_CMD_AT);
    uu_uuid user{}, wire{};
    std::memcpy(&wire, b + CVD_INV_USER_AT, sizeof wire);
    uu__from_network(&user, &wire);
    // A nil uuid asks for no particular user: no credentials are looked up, and the start call
    // gets a null pointer in their place.
    bool as_user = uu__compare(&user, &uu__nil) != 0;
    cvd_credentials credentials{};
    int err = 0;
    bool ok = !as_user || credentials_of(&user, &credentials, &err);
    if (b[CVD_INV_DEBUG_AT] & kInvDebugUser) {
        if (as_user)
            log_msg(0, DMN_SVC_INFO, 0, "cvd__inv_req: user \"%s\"", credentials.user);
        else
            log_msg(0, DMN_SVC_INFO, 0, "cvd__inv_req: uuid nil");
    }
    // The address handed to the program is the peer address of this socket with the port from the
    // request. The host text in the body is checked for its zero but not used for this.
    ndaddr back{};
    // Stays "?" in the failure line below when an earlier step failed and no address was formed.
    char address[160] = "?";
    if (ok && !(ns__get_peer_address(ctx->sock, &back, &err) &&
                nd__set_port_number(&back, static_cast<int>(get32(b + CVD_INV_PORT_AT)), &err)))
        ok = false;
    if (ok) nd__addr_text(&back, ND_TEXT_PORT, address, sizeof address);
    int pid = 0;
    if (ok) {
        // The debug flags hold just for this one start and are reset right after it. Their errors
        // go into e, so that the reset cannot overwrite the err of a failed start.
        int e = 0;
        cvd__set_db_flags(b[CVD_INV_DEBUG_AT], trace_line, &e);
        ok = cvd__local_inv_component(component, command, &back, as_user ? &credentials : nullptr,
                                      b[CVD_INV_COUNT_AT], b[CVD_INV_DEBUG_AT], &pid, &err) != 0;
        cvd__set_db_flags(0, nullptr, &e);
    }
    std::memset(&credentials, 0, sizeof credentials);
    if (!ok) {
        log_msg(0, DMN_SVC_ERROR, err, "cvd__local_inv_component of %s command %s addr %s failed",
                component_name(component), command, address);
        send_status(ctx, err, nullptr);
        return;
    }
    auto *child = new (std::nothrow) ChildRecord;
    if (child == nullptr) {
        send_status(ctx, CVD_ERR_NO_MEMORY, nullptr);
        return;
    }
    child->pid = pid;
    // Tells inquire_pid to judge this process by its exit event instead of probing the pid.
    child->we_invoked = true;
    child->notify_done = (b[CVD_INV_BYTE3_AT] & kInvNotifyDone) != 0;
    child->os = ctx->client_os;
    child->component = component;
    child->invoking_component = ctx->component;
    child->invoking_host = ctx->peer_host;
    child->user = user;
    // The event lives inside the record, so the record has to stay allocated while the event is
    // registered. It joins the child list only once that has worked; until then this function owns
    // it and deletes it on failure.
    if (!ev__add(EV_CHILD, pid, &child->exit, cvu__process_kid, "DVdvsd/invoked child process",
                 &err)) {
        log_msg(0, DMN_SVC_ERROR, err, "Error: can't add invoke child process event");
        delete child;
        send_status(ctx, err, nullptr);
        return;
    }
    add_child(child);
    reply_word(ctx, CVD__INV_RES_MT, static_cast<uint32_t>(pid), CVD_INV_REQ_VERSION);
}

// The components a port inquiry may cause to be started. start_program does not consult this list;
// it relies on its trust check.
bool may_start(int component)
{
    return component == kCompScheduler || component == kCompRobot || component == kCompIndex ||
           component == 23 || component == kCompTool || component == kCompLibrary;
}

// Answers at once when the port is known and no check is wanted. Otherwise the request joins a
// start under way or begins one, and this function returns without a reply; answer_port_inquiry
// gives the answer for a start.
void inquire_port(Context *ctx)
{
    if (!need_body(kInqPortBody, ctx)) return;
    const unsigned char *b = body(ctx);
    const unsigned char *field = b + CVD_INQ_PORT_QUALIFIER_AT;
    if (std::memchr(field, '\0', CVD_INQ_PORT_QUALIFIER_LEN) == nullptr) {
        warn_malformed(ctx);
        return;
    }
    char qualifier[CVD_INQ_PORT_QUALIFIER_LEN];
    std::memcpy(qualifier, field, sizeof qualifier);
    int component = b[CVD_INQ_PORT_COMPONENT_AT];
    int port = 0, err = 0;
    // Has to come before the lookups: while a start is under way the inquiry waits for its outcome
    // instead of being answered from a record or starting a second daemon.
    if (join_daemon_start(component, qualifier, ctx)) return;
    DaemonRecord *r = find_daemon(component, qualifier);
    if (r != nullptr)
        port = r->port;
    else if (!cvd__inq_port(&cvd__local_cdesc, component, qualifier, &port, &err)) {
        send_status(ctx, err, nullptr);
        return;
    }
    // Port 0 means that no daemon is known, and leads to a start only if the start byte is set.
    // The verify byte takes this path even with a known port. With port 0 and both bytes zero, the
    // peer is simply told 0.
    if ((port == 0 && b[CVD_INQ_PORT_START_AT]) || b[CVD_INQ_PORT_VERIFY_AT]) {
        log_msg(0, DMN_SVC_DEBUG1, 0, "inquire port request component %s qual %s",
                component_name(component), qualifier);
        if (!may_start(component)) {
            send_status(ctx, CVD_ERR_BAD_COMPONENT, nullptr);
            return;
        }
        if ((component == kCompScheduler || component == kCompIndex) && !daemon().admin_server) {
            send_status(ctx, CVD_ERR_NOT_ADMIN_SERVER, nullptr);
            return;
        }
        // A failure that left err at 0 still needs a nonzero status, since 0 would tell the peer
        // of success.
        if (!invoke_daemon(component, qualifier, ctx, &err))
            send_status(ctx, err != 0 ? err : CVD_ERR_NO_SUCH_PROCESS, nullptr);
        return;
    }
    // The started byte stays 0 here, which sets this reply apart from the one answer_port_inquiry
    // sends.
    unsigned char out[8] = {};
    put32(out + CVD_INQ_PORT_RES_PORT_AT, static_cast<uint32_t>(port));
    reply(ctx, CVD__INQ_PORT_RES_MT, out, sizeof out);
}

// Carries out one action per request, the first that matches in the order of the tests: STARTUP
// together with EXIT_NOW only cancels a pending stop. A word with no known flag changes no setting
// and is answered with 0.
void set_flags(Context *ctx)
{
    if (!need_body(kWordBody, ctx)) return;
    Daemon &d = daemon();
    uint32_t flags = get32(body(ctx));
    // A limited connection may ask for a reread and nothing else. One further bit refuses the
    // whole request, so REREAD with EXIT_NOW does not even reread.
    if (ctx->limited && (flags & ~static_cast<uint32_t>(CVD_SF_REREAD)) != 0) {
        send_status(ctx, CVD_ERR_WRONG_MESSAGE, nullptr);
        return;
    }
    int code = 0;
    if (flags & CVD_SF_STARTUP) {
        if (d.stop_request == kStopNone)
            log_msg(0, DMN_SVC_DEBUG1, 0, "innocuous startup request received");
        else
            log_msg(0, DMN_SVC_INFO, 0,
                    "startup request received; previous exit request cancelled");
        d.stop_request = kStopNone;
    } else if (flags & CVD_SF_EXIT_NOW) {
        d.stop_request = kStopNow;
        log_msg(0, DMN_SVC_INFO, 0, "kdserviced will exit immediately at client request");
    } else if (flags & CVD_SF_ZAN_START) {
        d.reread_config = true;
        log_msg(0, DMN_SVC_DEBUG1, 0,
                "client requested that configuration be reread now to start kdzanlibd");
    } else if (flags & CVD_SF_ZAN_STOP) {
        log_msg(0, DMN_SVC_DEBUG1, 0, "client requested to kill kdzanlibd");
        stop_all_zantu_daemons();
    } else if (flags & CVD_SF_EXIT_IDLE) {
        // The refusal is kept in code and sent at the end, so an earlier stop request stays as it
        // was.
        if (!alone_or_paired(ctx)) {
            code = CVD_ERR_TOO_MANY_ATTEMPTS;
        } else {
            d.stop_request = kStopWhenIdle;
            log_msg(0, DMN_SVC_INFO, 0, "kdserviced will exit when idle at client request");
        }
    } else if (flags & CVD_SF_REREAD) {
        d.reread_config = true;
        log_msg(0, DMN_SVC_DEBUG1, 0, "client requested that configuration be reread now");
    }
    d.may_wait = false;
    send_status(ctx, code, nullptr);
}

// The notice is only logged; no child record is touched. The level is tested first to spare the
// host name lookup when the line would not be written.
void notify_proc(Context *ctx)
{
    if (!need_body(kNotifyProcBody, ctx)) return;
    const unsigned char *b = body(ctx);
    if (daemon().log_level <= DMN_SVC_DEBUG1) {
        char host[128] = "";
        qob__text_name(QOB_TYPE_HOST, &ctx->peer_host, host);
        log_msg(0, DMN_SVC_DEBUG1, 0, "%s pid %d exited 0x%X/%d", host, static_cast<int>(get32(b)),
                get32(b + 4), static_cast<int>(get32(b + 8)));
    }
    send_status(ctx, 0, nullptr);
}

// The status is the answer: 0 for a process still running, CVD_ERR_NO_SUCH_PROCESS for one that is
// unknown or has ended. A pid without a child record is not probed, even if such a process exists
// on the host.
void inquire_pid(Context *ctx)
{
    if (!need_body(kInqPidBody, ctx)) return;
    int pid = static_cast<int>(get32(body(ctx)));
    ChildRecord *c = find_child(pid);
    int code = 0;
    bool prune = false;
    if (c == nullptr) {
        code = CVD_ERR_NO_SUCH_PROCESS;
    } else if (c->found_terminated) {
        code = CVD_ERR_NO_SUCH_PROCESS;
        prune = true;
    } else if (c->we_invoked) {
        // The exit event is the authority for our own children, as a pid may be given to another
        // process after the exit.
        if (c->exit.ended) code = CVD_ERR_NO_SUCH_PROCESS;
    } else {
        int err = 0;
        if (!pr__alive(pid, &err)) {
            c->found_terminated = true;
            prune = true;
            // An ended process is told by ESRCH itself, not a system code.
            code = err == ESRCH || err == 0 ? CVD_ERR_NO_SUCH_PROCESS : err;
        }
    }
    if (code != 0 && code != CVD_ERR_NO_SUCH_PROCESS)
        log_msg(0, DMN_SVC_ERROR, code, "inq_pid for pid %d failed", pid);
    send_status(ctx, code, nullptr);
    // Comes last because pruning may remove the record c points to.
    if (prune) prune_children();
}

// The body is three independent switches: byte 0 sets the log level, byte 1 asks for a state dump,
// byte 2 for a reread. The dump runs first and so shows the level from before the change.
void control_debug_mode(Context *ctx)
{
    if (!need_body(kWordBody, ctx)) return;
    Daemon &d = daemon();
    const unsigned char *b = body(ctx);
    if (b[1]) {
        log_msg(0, DMN_SVC_INFO, 0, "CTL_DBMODE REQUEST -- dumping state");
        state_dump();
    }
    if (b[2]) d.reread_config = true;
    if (b[0] == CVD_DBMODE_DEBUG_ON && d.log_level != DMN_SVC_DEBUG2) {
        log_msg(0, DMN_SVC_INFO, 0, "CTL_DBMODE REQUEST -- log level set to DEBUG2");
        d.log_level = DMN_SVC_DEBUG2;
        // The level is held twice, in the daemon and in the logger, and both must change together:
        // notify_proc tests the first, GET_DSTATE reports the second.
        dmn__logger_set_level(d.log_level);
    } else if (b[0] == CVD_DBMODE_DEBUG_OFF && d.log_level == DMN_SVC_DEBUG2) {
        log_msg(0, DMN_SVC_INFO, 0, "CTL_DBMODE REQUEST -- log level reset to default");
        // Switching off goes to NOTE and not to the level from before: a daemon at INFO that is
        // switched on and off again ends at NOTE. A level other than DEBUG2 is left alone.
        d.log_level = DMN_SVC_NOTE;
        dmn__logger_set_level(d.log_level);
    }
    send_status(ctx, 0, nullptr);
}

// Takes a whole mask of classes and stores it for later work; nothing is reread here. An
// administrative server only logs the notice, yet still answers 0.
void policy_change(Context *ctx)
{
    if (!need_body(kWordBody, ctx)) return;
    Daemon &d = daemon();
    uint32_t mask = get32(body(ctx));
    log_msg(0, DMN_SVC_DEBUG1, 0, "policy 0x%x changed", mask);
    if (!d.admin_server) {
        d.policy_pending = true;
        d.policy_mask = mask;
        d.may_wait = false;
    } else {
        log_msg(0, DMN_SVC_ERROR, 0, "notification of change received on admin server");
    }
    send_status(ctx, 0, nullptr);
}

// Takes one class number and adds its bit to the mask: 3 and then 5 give 0x8 and then 0x28.
void changed_class(Context *ctx)
{
    if (!need_body(kWordBody, ctx)) return;
    Daemon &d = daemon();
    uint32_t n = get32(body(ctx));
    if (d.policy_mask == 0) d.policy_pending = true;
    // A class number past the mask's width names no policy class.
    if (n < 32) d.policy_mask |= 1u << n;
    d.may_wait = false;
    send_status(ctx, 0, nullptr);
}

} // namespace

// Copies up to max bytes of the list, each line with its zero, and goes on where the last call
// stopped. With "ab" and "cde" (3 + 4 bytes) and max 5, the first call gives "ab", its zero and
// "cd"; the second gives "e" and its zero, and frees the list. Later calls return 0. The buffer
// out must hold max bytes.
int tlist_piece(cvd_local_daemon *l, int max, unsigned char *out)
{
    int n = 0;
    if (l->tlist == nullptr) return 0;
    // tlist_sent is the position in the list's lines and their zeros.
    int at = 0;
    for (int i = 0; i < l->tlist->count && n < max; ++i) {
        const char *line = l->tlist->entries[i] != nullptr ? l->tlist->entries[i] : "";
        int len = static_cast<int>(std::strlen(line)) + 1;
        if (at + len <= l->tlist_sent) {
            at += len;
            continue;
        }
        // Not negative: at has passed only lines sent in full, so it is at most tlist_sent here.
        // It is above 0 when the last piece ended inside this line.
        int from = l->tlist_sent - at;
        int take = std::min(len - from, max - n);
        std::memcpy(out + n, line + from, static_cast<size_t>(take));
        n += take;
        l->tlist_sent += take;
        at += len;
    }
    // Freeing the list and resetting the position belong together; a position left over would make
    // the next list start in its middle.
    if (l->tlist_sent >= static_cast<int>(tx__bytes_in_text_list(l->tlist))) {
        tx__free_text_list(&l->tlist);
        l->tlist_sent = 0;
    }
    return n;
}

// Sends each message to its handler. A limited connection gets no further than SET_FLAGS, where
// set_flags narrows it again to the reread flag.
void handle_cvd_msg(Context *ctx)
{
    const ns_header &h = *cvd__reply_header(ctx->conn);
    if (ctx->limited && h.message != CVD__SET_FLAGS_REQ_MT) {
        warn_unsupported(ctx);
        return;
    }
    switch (h.message) {
    case CVD__READ_TLIST_REQ_MT:
        read_tlist(ctx);
        return;
    case CVD__INV_REQ_MT:
        start_program(ctx);
        return;
    case CVD__INQ_PORT_REQ_MT:
        inquire_port(ctx);
        return;
    case CVD__SET_FLAGS_REQ_MT:
        set_flags(ctx);
        return;
    case CVD__TIME_REQ_MT:
        reply_word(ctx, CVD__TIME_RES_MT, static_cast<uint32_t>(std::time(nullptr)));
        return;
    case CVD__NOTIFY_PROC_REQ_MT:
        notify_proc(ctx);
        return;
    case CVD__DYN_REQ_MT:
        // Not answered: the peer waits for progress messages.
        if (body_length(ctx) >= kDynBody) ctx->dyn_mode = body(ctx)[0];
        return;
    // Only noted on the connection; an acknowledgement gets no reply.
    case CVD__DYN_ACK_RES_MT:
        ctx->dyn_acked = true;
        return;
    case CVD__INQ_PID_REQ_MT:
        inquire_pid(ctx);
        return;
    case CVD__CTL_DBMODE_REQ_MT:
        control_debug_mode(ctx);
        return;
    case CVD__GET_DSTATE_REQ_MT: {
        // Read from the logger itself, so the answer tells what is really being logged. Levels
        // other than the two debug ones are reported as 0.
        int level = dmn__logger_level();
        reply_word(ctx, CVD__GET_DSTATE_RES_MT,
                   level == DMN_SVC_DEBUG2   ? CVD_DSTATE_MOST_DETAILED
                   : level == DMN_SVC_DEBUG1 ? CVD_DSTATE_DETAILED
                                             : 0);
        return;
    }
    case CVD__POLICY_CHANGE_NOTIFY_REQ_MT:
        policy_change(ctx);
        return;
    case CVD__UPDATE_CHANGED_CLASS_REQ_MT:
        changed_class(ctx);
        return;
    default:
        warn_unsupported(ctx);
    }
}

// Completes an inquiry that inquire_port left open: a nonzero err goes out as a status, otherwise
// the port with the started byte set.
void answer_port_inquiry(Context *ctx, int port, int err)
{
    if (err != 0) {
        send_status(ctx, err, nullptr);
    } else {
        unsigned char out[8] = {};
        put32(out + CVD_INQ_PORT_RES_PORT_AT, static_cast<uint32_t>(port));
        out[CVD_INQ_PORT_RES_STARTED_AT] = 1;
        reply(ctx, CVD__INQ_PORT_RES_MT, out, sizeof out);
    }
    // After the reply, so that the answer to this inquiry goes out before the connection's further
    // requests are taken up.
    if (ctx->deferred) resume_context(ctx);
}

} // namespace kd::svc
