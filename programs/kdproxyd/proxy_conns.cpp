// kdproxyd's client connections: one context per local connection, the
// request queue served by the main loop, identification, the generic
// status, and the mapping of the database user to its pre-authorised user.
#include <cstdio>
#include <cstring>

#include "core/objects/class_objects.h"
#include "core/objects/user_objects.h"
#include "core/tools/tools.h"
#include "core/util/utilities.h"
#include "platform/errors/errors.h"
#include "platform/errors/portable_errors.h"
#include "platform/events/event_manager.h"
#include "platform/text/uuid.h"
#include "programs/daemon/sharedconn/shared_connection.h"
#include "programs/kdproxyd/internal/proxy_internal.h"

namespace kd::pxd
{

namespace
{

// Operating-system numbers that a status carries as the platform's code.
constexpr int kSysErrorMax = 199;
// IDENT: shortest request, lowest header version, the reply.
constexpr int kIdentMin = 56, kIdentVersion = 5, kIdentReplyBody = 284;
// A pass that could not check the shared connection looks again after this.
constexpr int kRecheckMs = 1000;

// Formats into the caller's buffer and returns it, so the call can stand directly among log
// arguments. The text lives only as long as that buffer. Both numbers are decimal: module 128 with
// message 3 gives "128.3".
const char *message_name(int module, int message, char *buf, size_t size)
{
    std::snprintf(buf, size, "%d.%d", module, message);
    return buf;
}

// Runs when a reply has gone out or has failed, and closes the cycle of a connection: a request is
// read, queued and answered, and the completed write starts the next read.
void write_done(int, int, void *data, int *)
{
    auto *c = static_cast<Ctx *>(data);
    c->writing = false;
    // The context may have been closed while the write was under way; then there is nothing to
    // read from and it only waits to be freed.
    if (c->conn == nullptr) return;
    if (c->w.state == NS_STATE_COMPLETE) {
        read_again(c);
        return;
    }
    // The client went away or cannot be written to: only this connection
    // ends.
    dmn__log(0, kInfo, 0, "client disconnect from IPC connection %p (closing)",
             static_cast<void *>(c->conn));
    int err = 0;
    ipc__remove_read_event(c->conn, &c->r, &err);
    ipc__close(c->conn, &err);
    // A null conn marks the context as dead. It is not deleted here because the context list still
    // links to it; pxd__kill_closed_contexts unlinks and frees it later.
    c->conn = nullptr;
    proxy().kill_closed = true;
}

// Takes a context out of any place in the queue, not just the head, because a client can leave
// while its request waits. The pointer at walks over the links themselves, so removing the head
// needs no special case. A context that is not queued is left alone.
void unqueue(Ctx *c)
{
    Proxy &p = proxy();
    if (!c->queued) return;
    Ctx **at = &p.queue_head;
    Ctx *prev = nullptr;
    while (*at != nullptr && *at != c) {
        prev = *at;
        at = &(*at)->queue_next;
    }
    if (*at == c) *at = c->queue_next;
    // prev is the element before c, or null when c was the head. With A, B and C queued, removing
    // C makes B the tail; removing the only element leaves head and tail null.
    if (p.queue_tail == c) p.queue_tail = prev;
    c->queue_next = nullptr;
    c->queued = false;
}

// Closes the connection and withdraws its waiting work, but leaves the context in the list.
// Callers that walk the list can therefore still follow c->next afterwards. A second call for the
// same context returns at once.
void pxd__kill_context(Ctx *c, bool error)
{
    if (c->conn == nullptr) return;
    int err = 0;
    dmn__log(0, error ? kError : kInfo, 0, "%s IPC connection %p (closing)",
             error ? "trouble reading from" : "client disconnect from",
             static_cast<void *>(c->conn));
    // The events are removed while the connection is still open, since both removals take conn as
    // their argument.
    if (!ipc__remove_read_event(c->conn, &c->r, &err))
        dmn__log(0, kError, err, "ev__delete failed on IPC connection EOF");
    if (c->writing) ipc__remove_write_event(c->conn, &c->w, &err);
    if (!ipc__close(c->conn, &err)) dmn__log(0, kError, err, "trouble closing IPC connection");
    c->conn = nullptr;
    unqueue(c);
    if (c->pending_job != nullptr) {
        dmn__log(0, kInfo, 0, "job of connection %p waiting to be sent again is dropped",
                 static_cast<void *>(c));
        // The timer carries c as its handle, so it must be gone before c is freed, or retry_send
        // would run on a deleted context. Delay and handle have to be the same pair that send_job
        // gave to ev__add.
        ev__delete(EV_REL_TIME, c->pending_delay_ms, c, &err);
        rj__free(&c->pending_job);
    }
    proxy().kill_closed = true;
}

// Only queues a complete message; pxd__process_requests serves it later from c->header and
// c->body, which must stay untouched until then.
void pxd__read_done(int, int, void *data, int *)
{
    auto *c = static_cast<Ctx *>(data);
    Proxy &p = proxy();
    switch (c->r.state) {
    case NS_STATE_COMPLETE: {
        if (dmn__trace_msg_on()) {
            char name[32];
            dmn__log(0, kInfo, 0, "   %8p -> %-28s version %d, sequence %5d, length %5d",
                     static_cast<void *>(c->conn),
                     message_name(c->header.module, c->header.message, name, sizeof name),
                     c->header.version, c->header.sequence, static_cast<int>(c->header.length));
        }
        if (c->pending_job != nullptr) {
            // Only its leave is looked for while its job waits to be sent
            // again: a client that speaks before its answer is out of step.
            pxd__kill_context(c, true);
            return;
        }
        // A context has one header, one body and one queue link, so it can stand in the queue only
        // once. Linking it again would break the chain.
        if (c->queued) {
            dmn__log(0, kError, 0, "ccxt %p already on job queue!", static_cast<void *>(c));
            dmn__log(0, kError, 0, "   new msg is %x.%x", c->header.module, c->header.message);
            return;
        }
        ++c->messages;
        c->queued = true;
        if (p.queue_tail != nullptr)
            p.queue_tail->queue_next = c;
        else
            p.queue_head = c;
        p.queue_tail = c;
        return;
    }
    case NS_STATE_ERROR:
        pxd__kill_context(c, true);
        return;
    case NS_STATE_CLOSED:
        pxd__kill_context(c, false);
        return;
    default:
        dmn__log(0, kError, 0, "didn't expect to be here in this state");
        dmn__exit(DMN_EXIT_FATAL);
    }
}

// Releases what the context owns; the caller must have unlinked it first. A pending job is looked
// for here too, because write_done closes a connection without dropping the job.
void free_ctx(Ctx *c)
{
    int err = 0;
    if (c->pending_job != nullptr) {
        ev__delete(EV_REL_TIME, c->pending_delay_ms, c, &err);
        rj__free(&c->pending_job);
    }
    if (c->svc != nullptr) cvd__disconnect_buffered(c->svc, &err);
    if (c->sched != nullptr) cvd__disconnect_buffered(c->sched, &err);
    if (c->user_obj != nullptr) qob__free(c->user_obj);
    if (c->last_job != nullptr) rj__free(&c->last_job);
    free_sections(c);
    delete c;
}

// Removes the timer that fired. Nothing else is needed: the queue was left as it was, so the next
// pxd__process_requests finds the same requests.
void recheck_later(int, int value, void *handle, int *)
{
    int err = 0;
    ev__delete(EV_REL_TIME, value, handle, &err);
}

// IDENT: the client's identity comes from the connection, never from the
// request.
void pxd__ident(Ctx *c)
{
    Proxy &p = proxy();
    if (c->header.message != GEN__IDENT_REQ_MT) {
        char name[32];
        dmn__log(0, kWarn, 0, "%3d: warning, unsupported message %s received", 0,
                 message_name(c->header.module, c->header.message, name, sizeof name));
        pxd__send_status(c, CVD_ERR_UNKNOWN_MESSAGE, nullptr);
        return;
    }
    if (static_cast<int>(c->header.length) < kIdentMin || c->header.version < kIdentVersion) {
        dmn__log(0, kWarn, 0, "%3d: warning, malformed message %s received", 0, "IDENT");
        pxd__send_status(c, CVD_ERR_UNKNOWN_MESSAGE, nullptr);
        return;
    }
    c->max_length = static_cast<int>(get32(c->body + CVD_IDENT_REQ_BUFSIZE_AT));
    c->component = static_cast<int>(get32(c->body + CVD_IDENT_REQ_COMPONENT_AT));
    ipc_identity id{};
    int err = 0;
    if (!ipc__ident_connection(c->conn, &id, &err)) {
        pxd__send_status(c, err, nullptr);
        return;
    }
    if (!id.valid) {
        pxd__send_status(c, QSP_ERR_PRIVILEGES, nullptr);
        return;
    }
    // A proxy started for one client serves only its own account.
    if (!p.fixed && p.own_user != id.user) {
        dmn__log(0, kWarn, 0, "refusing client of user '%s': not the proxy's own user", id.user);
        pxd__send_status(c, QSP_ERR_PRIVILEGES, id.user);
        return;
    }
    // Must come before the strcpy below. The test is >= because the NUL needs a byte as well: a
    // field of 32 bytes would take a name of 31 characters and refuse one of 32.
    if (std::strlen(id.user) >= sizeof c->user) {
        pxd__send_status(c, CVD_ERR_PROTOCOL_MISMATCH, nullptr);
        return;
    }
    std::strcpy(c->user, id.user);
    unsigned char r[kIdentReplyBody] = {};
    put32(r + CVD_IDENT_RES_VERSION_AT, CVD_SOFTWARE_VERSION);
    put32(r + CVD_IDENT_RES_ACCEPT_AT, 1);
    std::strcpy(reinterpret_cast<char *>(r + CVD_IDENT_RES_DESCRIPTION_AT), "KD proxy daemon");
    put32(r + CVD_IDENT_RES_MAX_BODY_AT, kBodySize);
    // Set before send_reply, which carries this version over into the new header.
    c->reply_header.version = 1;
    // From now on pxd__process_requests passes this client's requests to handle_qsp_msg and
    // refuses another IDENT. The refusals above leave the flag false, so such a client can still
    // try again until its deadline.
    c->identified = true;
    send_reply(c, CVD_MODULE_GEN, GEN__IDENT_RES_MT, r, sizeof r);
}

} // namespace

// Prepares the same header and body buffers for the next message. Call it only when nothing more
// is needed from the old body; send_job can do so with a job waiting because the job has already
// been built.
void read_again(Ctx *c)
{
    if (c->conn != nullptr) ipc__refresh_rcxt(&c->r);
}

// Tells whether a NUL lies within the size bytes at the given place, so that the field can be used
// as a C string. The caller must know that these bytes are inside the buffer.
bool text_ok(const unsigned char *at, int size)
{
    return std::memchr(at, '\0', static_cast<size_t>(size)) != nullptr;
}

// Gives an empty string rather than null, so the result can go straight into a log format or
// strlen. The pointer belongs to user_obj and ends when pxd__validate_user replaces that object.
const char *preauth_name(const Ctx *c)
{
    return c->user_obj != nullptr && c->user_obj->name != nullptr ? c->user_obj->name : "";
}

// Starts a reply and returns; write_done hears of the outcome. The sequence number comes from the
// request still held in c->header, which is how the client can match the two.
void send_reply(Ctx *c, int module, int message, const void *body, int body_length)
{
    if (c->conn == nullptr) return;
    // Saved first because the whole header is rebuilt in the next statement, and the version is
    // the one field that callers choose through it.
    uint8_t version = c->reply_header.version;
    c->reply_header = ns_header{static_cast<uint8_t>(module),
                                static_cast<uint8_t>(message),
                                c->header.sequence,
                                static_cast<uint32_t>(NS_HEADER_SIZE + body_length),
                                version,
                                {}};
    // The callers build their bodies on the stack, while the write can outlast this call, so the
    // bytes move into the context. The length must not exceed c->reply.
    if (body_length > 0) std::memcpy(c->reply, body, static_cast<size_t>(body_length));
    // Set before ipc__write: write_done clears the flag, and setting it afterwards could mark a
    // finished write as still running.
    c->writing = true;
    c->write_since = time(nullptr);
    ipc__init_wcxt(c->conn, &c->w, &c->reply_header, c->reply, write_done, c);
    ipc__write(&c->w);
}

// Answers with a code, its text and an optional context string; code 0 goes out as success with an
// empty text.
void pxd__send_status(Ctx *c, int code, const char *sender)
{
    unsigned char body[kStatusBody] = {};
    int wire = code;
    const char *code_text = code != 0 ? er__get_error(code) : "";
    // Codes 1 to 199 are system errors: the wire gets the converted number, while the text is
    // looked up under ER_SYSTEM_BASE plus the original. Code 13 is thus looked up as
    // ER_SYSTEM_BASE + 13, and code 200 goes out unchanged.
    if (code >= 1 && code <= kSysErrorMax) {
        sy__sys_to_zid(code, &wire);
        code_text = er__get_error(ER_SYSTEM_BASE + code);
    }
    put32(body + CVD_STATUS_CODE_AT, static_cast<uint32_t>(wire));
    // Copying at most one byte less than the field into a zeroed body keeps the last byte NUL, so
    // a longer text is cut but still ends. The same holds for the code text below.
    if (sender != nullptr)
        std::strncpy(reinterpret_cast<char *>(body + CVD_STATUS_CONTEXT_AT), sender,
                     CVD_STATUS_TEXT_LEN - 1);
    if (code_text != nullptr)
        std::strncpy(reinterpret_cast<char *>(body + CVD_STATUS_TEXT_AT), code_text,
                     CVD_STATUS_TEXT_LEN - 1);
    c->reply_header.version = 0;
    send_reply(c, CVD_MODULE_GEN, GEN__STATUS_MT, body, sizeof body);
}

namespace
{

// A handle the system hands out again may still have a context: the old one
// goes first, so that no two contexts share a connection.
Ctx *pxd__make_context(qip_entry *entry, ipc_connection *conn)
{
    for (Ctx *old = proxy().contexts; old != nullptr; old = old->next)
        if (old->conn == conn) {
            dmn__log(0, kWarn, 0, "existing context found for handle %p",
                     static_cast<void *>(conn));
            pxd__kill_context(old, false);
        }
    auto *c = new Ctx;
    c->entry = entry;
    c->conn = conn;
    c->accepted_at = time(nullptr);
    return c;
}

} // namespace

void pxd__accept(int, int, void *handle, int *)
{
    Proxy &p = proxy();
    auto *entry = static_cast<qip_entry *>(handle);
    ipc_connection *conn = nullptr;
    int err = 0;
    if (!qip__accept(entry, &conn, &err)) {
        if (err != 11) dmn__log(0, kError, err, "ipc__accept failed");
        return;
    }
    Ctx *c = pxd__make_context(entry, conn);
    if (!ipc__add_read_event(conn, &c->r, ipc__read_func, "IPC message read", &err)) {
        dmn__log(0, kError, err, "can't add IPC read event for new connection %p",
                 static_cast<void *>(conn));
        dmn__exit(DMN_EXIT_FATAL);
    }
    ipc__init_rcxt(conn, &c->r, &c->header, c->body, kBodySize, pxd__read_done, c);
    // New contexts go to the front, so a walk of the list meets the youngest connection first.
    c->next = p.contexts;
    p.contexts = c;
    p.ever_connected = true;
    if (dmn__trace_conn())
        dmn__log(0, kInfo, 0, "KD IPC context %p connects to handle %p", static_cast<void *>(c),
                 static_cast<void *>(conn));
}

// Serves the queue in order of arrival until it is empty. A request ends in a reply or, for a job
// the scheduler wants later, in a waiting timer.
void pxd__process_requests()
{
    Proxy &p = proxy();
    int err = 0;
    // pxd__check_shared_conn: the frame's check is all this daemon needs.
    if (!dmn__check_shared_conn(0, &err)) {
        dmn__log(0, kError, err, "(pr) can't check shared connection");
        int e = 0;
        // The queue stays untouched and the timer brings another pass about a second later. The
        // address of queue_head serves only as the timer's handle, which recheck_later needs to
        // delete it.
        ev__add(EV_REL_TIME, kRecheckMs, &p.queue_head, recheck_later, "shared connection recheck",
                &e);
        return;
    }
    while (p.queue_head != nullptr) {
        Ctx *c = p.queue_head;
        // Taken off before it is handled, so that the loop moves on and pxd__read_done can queue
        // the context again for its next message.
        unqueue(c);
        if (c->conn == nullptr) continue;
        // Clears what an earlier reply left, since send_reply keeps the version it finds; the
        // IDENT reply sets 1.
        c->reply_header.version = 0;
        if (c->identified && c->header.module == CVD_MODULE_QSP) {
            handle_qsp_msg(c);
        } else if (!c->identified && c->header.module == CVD_MODULE_GEN) {
            pxd__ident(c);
        } else {
            char name[32];
            dmn__log(0, kWarn, 0, "%3d: warning, unsupported message %s received", 0,
                     message_name(c->header.module, c->header.message, name, sizeof name));
            pxd__send_status(c, CVD_ERR_UNKNOWN_MESSAGE, nullptr);
        }
    }
}

// Frees the contexts whose conn is null. It must not run while another function is still walking
// the list or holding such a context.
void pxd__kill_closed_contexts()
{
    Proxy &p = proxy();
    Ctx **at = &p.contexts;
    while (*at != nullptr) {
        Ctx *c = *at;
        if (c->conn != nullptr) {
            at = &c->next;
            continue;
        }
        *at = c->next;
        free_ctx(c);
    }
}

// Closes clients that are overdue and returns the earliest time at which another deadline can
// pass, or 0 when none is running. An identified client that is idle between requests falls under
// no rule and may stay.
time_t check_deadlines(time_t now)
{
    // An endpoint has few instances: a client that holds one without
    // identifying, finishing its message or taking its reply loses it.
    time_t next = 0;
    for (Ctx *c = proxy().contexts; c != nullptr; c = c->next) {
        if (c->conn == nullptr) continue;
        const struct {
            bool applies;
            time_t since;
            const char *why;
        } rules[] = {
            {!c->identified && !c->queued && !c->writing, c->accepted_at, "did not identify"},
            {c->r.state == NS_STATE_PARTIAL, c->r.first_sec, "did not finish its message"},
            {c->writing, c->write_since, "did not take its reply"},
        };
        const char *why = nullptr;
        for (const auto &r : rules) {
            if (!r.applies) continue;
            if (now - r.since > kDeadlineSeconds) {
                why = r.why;
                break;
            }
            // The test above is a strict greater-than, so a deadline passes one second after the
            // limit. With a limit of 30, a start at 1000 is still allowed at 1030 and overdue at
            // 1031, which is the time returned.
            const time_t due = r.since + kDeadlineSeconds + 1;
            if (next == 0 || due < next) next = due;
        }
        if (why == nullptr) continue;
        dmn__log(0, kWarn, 0, "IPC connection %p %s in %d seconds (closing)",
                 static_cast<void *>(c->conn), why, kDeadlineSeconds);
        pxd__kill_context(c, false);
    }
    return next;
}

void kill_all_contexts()
{
    Proxy &p = proxy();
    for (Ctx *c = p.contexts; c != nullptr; c = c->next)
        pxd__kill_context(c, false);
    pxd__kill_closed_contexts();
}

// Counts closed contexts as well, until pxd__kill_closed_contexts has removed them.
int context_count()
{
    int n = 0;
    for (Ctx *c = proxy().contexts; c != nullptr; c = c->next)
        ++n;
    return n;
}

void show_connections()
{
    Proxy &p = proxy();
    if (p.contexts == nullptr) {
        dmn__log(0, kConsole, 0, "No connections.");
        return;
    }
    dmn__log(0, kConsole, 0, "    pid  messages  user & group");
    for (Ctx *c = p.contexts; c != nullptr; c = c->next)
        dmn__log(0, kConsole, 0, "    %6d %9d  %s.%s (%d.%d)", 0, c->messages, c->user, "", 0, 0);
}

// Does the costly part of identification on the first request that needs it: the pre-authorised
// user, its class rights and the two service connections. Returns 1 on success, or 0 with the
// reason in err.
int pxd__validate_user(Ctx *c, int *err)
{
    *err = 0;
    if (c->validated) return 1;
    dmn__log(0, kInfo, 0, "validating user '%s'", c->user);
    qob_object *user = nullptr;
    if (!qtl__proxy_user_validate(c->user, &user, err)) {
        dmn__log(0, kWarn, *err, "failed to validate user %s", c->user);
        return 0;
    }
    // An earlier attempt may have failed further down and left its user object here; it is freed
    // before the new one takes its place.
    if (c->user_obj != nullptr) qob__free(c->user_obj);
    c->user_obj = user;
    dmn__log(0, kInfo, 0, "validated user %s: pre-auth KDN user '%s'", c->user, preauth_name(c));
    c->class_uuid = reinterpret_cast<qus_user *>(user)->class_uuid;
    qob_object *cls = nullptr;
    if (!qob__fetch_by_uuid(QOB_TYPE_CLASS, &c->class_uuid, &cls, err)) {
        char text[QOB_TEXT_NAME_SIZE];
        dmn__log(0, kWarn, *err, "failed to fetch class object '%s'",
                 qob__text_name(QOB_TYPE_CLASS, &c->class_uuid, text));
        return 0;
    }
    c->rights = reinterpret_cast<qcl_class *>(cls)->rights;
    c->tervane_level = reinterpret_cast<qcl_class *>(cls)->tervane;
    qob__free(cls);
    cvd_cdesc admin{CVD_CDESC_ADMIN, nullptr, nullptr};
    // A connection made by an earlier, partly failed attempt is kept and used again. After a
    // failure the pointer is set to null so that the next attempt connects afresh and free_ctx has
    // nothing to disconnect.
    if (c->svc == nullptr &&
        !cvd__connect_buffered(&admin, CVU_COMPONENT_KDSERVICED, nullptr, 0, &c->svc, err)) {
        c->svc = nullptr;
        dmn__log(0, kError, *err, "failed to connect to admin service daemon");
        return 0;
    }
    if (c->sched == nullptr &&
        !cvd__connect_buffered(&admin, CVU_COMPONENT_KDSCHEDULED, nullptr, 0, &c->sched, err)) {
        c->sched = nullptr;
        dmn__log(0, kError, *err, "failed to connect to admin scheduler");
        return 0;
    }
    // Set only when all steps have succeeded. While it stays set, the rights and level read above
    // are used without another look at the class.
    c->validated = true;
    return 1;
}

} // namespace kd::pxd
