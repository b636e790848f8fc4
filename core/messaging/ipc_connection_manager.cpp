/* The IPC connection manager: buffered connections to a local endpoint,
 * their IDENT exchange, and send and receive on the thread's event loop. */
#include "core/messaging/ipc_connection_manager.h"
#include "core/messaging/internal/ipc_connection_manager_internal.h"

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "platform/internal/module_init.h"
#include "core/messaging/connection_manager.h"
#include "core/messaging/internal/connection_manager_internal.h"
#include "platform/errors/portable_errors.h"
#include "platform/events/event_manager.h"
#include "platform/logs/terminal_output.h"
#include "platform/memory/memory.h"
#include "platform/text/uuid.h"
#include "platform/time/time_calendar.h"
#include "platform/internal/error_return.h"

// Keeps a thread's buffered connections to a local endpoint: a record holds the pipe, the read and
// write contexts and one reply buffer, and the caller's handle points into it.
// qld__connect_buffered opens the pipe, lists the record and runs the IDENT exchange before it
// hands the handle out. Sends and receives start an operation and turn the event loop until the
// context leaves its waiting states, while the completions leave their outcome in the record. A
// reset drops the pipe at once, but the record stays listed until qld__disconnect_buffered or the
// module's end frees it.
struct qld_connection {
    qld_connection *next;
    int state;
    ipc_handle *pipe; // null once the connection is lost
    ns_header reply_header;
    unsigned char *reply_body; // QLD_BODY_SIZE bytes, tag "qld/connect/rdata"
    // Registered events point at rcxt and wcxt inside the record, so it may be freed only after
    // forget_pipe has removed them.
    ipc_rcxt rcxt;
    int read_outcome;
    ipc_wcxt wcxt;
    int write_outcome;
    int server_version;
    int server_max_body;
    char description[QLD_DESCRIPTION_SIZE];
};

namespace
{

using kd::qld::get32;
using kd::qld::put32;

const er_table_row qld_error_table[] = {QLD_ERRORS(ER_TABLE_ROW){0, nullptr}};

const char kRecordTag[] = "qld/connect/server_cxt";
const char kBodyTag[] = "qld/connect/rdata";
const char kHandleTag[] = "qld/buffered connection handle";

struct QldState {
    qld_connection *connections = nullptr; // newest first
    int db_flags = 0;
    qld_trace_func trace = nullptr;
};
using QldModule = kd::Module<QldState, TLS_CONSUMER_QLD, QLD_VERSION>;

using kd::fail;

bool is_status(const qld_connection *c)
{
    return c->reply_header.module == CVD_MODULE_GEN && c->reply_header.message == GEN__STATUS_MT;
}

// Drops a lost pipe: its registrations, the pipe itself and the reference.
void forget_pipe(qld_connection *c, bool write_event)
{
    // A null pipe makes a second call do nothing: a completion may have dropped the pipe before
    // the disconnect or qld__term comes to it.
    if (c->pipe == nullptr) return;
    // Failures go to e and are ignored, so each later step still runs. The events go first, as
    // they are removed through the pipe's own record.
    int e = 0;
    ipc__remove_read_event(c->pipe->record, &c->rcxt, &e);
    if (write_event) ipc__remove_write_event(c->pipe->record, &c->wcxt, &e);
    ipc__disconnect_buffered(c->pipe, &e);
    c->pipe = nullptr;
}

void free_record(qld_connection *c)
{
    if (c->reply_body != nullptr) mm__free("qld/disconnect/rdata", c->reply_body);
    mm__free("qld/disconnect/server_cxt", c);
}

// The result doubles as the handle check: false means c is not on this thread's list, and nothing
// was changed.
bool unlink_record(QldState *s, qld_connection *c)
{
    for (qld_connection **at = &s->connections; *at != nullptr; at = &(*at)->next)
        if (*at == c) {
            *at = c->next;
            return true;
        }
    return false;
}

// The IDENT exchange over the pipe, in host order.
int ident(qld_connection *c, int *err)
{
    ns_header h = cvd__ident_template;
    unsigned char body[CVD_IDENT_REQ_BODY] = {};
    put32(body + CVD_IDENT_REQ_VERSION_AT, CVD_SOFTWARE_VERSION);
    put32(body + CVD_IDENT_REQ_OS_AT, CVD_OS_CODE);
    put32(body + CVD_IDENT_REQ_BUFSIZE_AT, QLD_BODY_SIZE);
    if (!qld__sar(c, &h, body, err)) {
        qld__wt("init_qld_server: from qld__sar 0x%x\n", *err);
        return 0;
    }
    if (c->reply_header.module != CVD_MODULE_GEN || c->reply_header.message != GEN__IDENT_RES_MT) {
        *err = is_status(c) ? QLD_ERR_REMOTE_FAILED : QLD_ERR_BAD_RESPONSE;
        qld__wt("init_qld_server: from check_response 0x%x\n", *err);
        return 0;
    }
    // Fields beyond what the server sent read as zero.
    unsigned char r[CVD_IDENT_RES_BODY] = {};
    // The header's length includes the header: with 8 body bytes, got is 8 and the rest of r stays
    // zero. A longer body is cut to r's size, and a length below NS_HEADER_SIZE copies nothing.
    int got = static_cast<int>(c->reply_header.length) - NS_HEADER_SIZE;
    if (got > CVD_IDENT_RES_BODY) got = CVD_IDENT_RES_BODY;
    if (got > 0) std::memcpy(r, c->reply_body, static_cast<size_t>(got));
    c->server_version = static_cast<int>(get32(r + CVD_IDENT_RES_VERSION_AT));
    const char *description = reinterpret_cast<const char *>(r + CVD_IDENT_RES_DESCRIPTION_AT);
    // The field need not end in a zero byte, so the search is bounded. A text that would leave no
    // room for the terminator is refused, not cut; so is a reply too short to hold the accept
    // field, which then reads as zero.
    size_t length = strnlen(description, CVD_IDENT_RES_DESCRIPTION_LEN);
    if (get32(r + CVD_IDENT_RES_ACCEPT_AT) == 0 || length >= QLD_DESCRIPTION_SIZE)
        return fail(err, QLD_ERR_PROTOCOL_MISMATCH);
    c->server_max_body = static_cast<int>(get32(r + CVD_IDENT_RES_MAX_BODY_AT));
    std::memcpy(c->description, description, length);
    c->description[length] = '\0';
    return 1;
}

} // namespace

int qld__init(void)
{
    return QldModule::init([](QldState &) {
        er__init();
        mm__init();
        ev__init();
        ti__init();
        ipc__init();
        uu__init();
        tio__init();
        er__register("qld", "KD IPC Connection Mgr", qld_error_table);
    });
}

void qld__term(void)
{
    QldModule::term([](QldState &s) {
        // Connections go first, while the modules that their release needs are still up; those
        // then end in the reverse order of qld__init.
        while (s.connections != nullptr) {
            qld_connection *c = s.connections;
            s.connections = c->next;
            forget_pipe(c, true);
            free_record(c);
        }
        tio__term();
        uu__term();
        ipc__term();
        ti__term();
        ev__term();
        mm__term();
        er__term();
    });
}

int qld__connect_buffered(const char *name, qld_handle **handle, int *err)
{
    *err = 0;
    *handle = nullptr;
    QldState *s = QldModule::state();
    auto *h = static_cast<qld_handle *>(mm__calloc(kHandleTag, 1, sizeof(qld_handle)));
    auto *c = static_cast<qld_connection *>(mm__calloc(kRecordTag, 1, sizeof(qld_connection)));
    unsigned char *body = static_cast<unsigned char *>(mm__malloc(kBodyTag, QLD_BODY_SIZE));
    if (s == nullptr || h == nullptr || c == nullptr || body == nullptr) {
        qld__wt("connect_int: no memory for scxtx\n");
        if (h != nullptr) mm__free(kHandleTag, h);
        if (c != nullptr) mm__free(kRecordTag, c);
        if (body != nullptr) mm__free(kBodyTag, body);
        return fail(err, QLD_ERR_NO_MEMORY);
    }
    // From here free_record releases the body together with the record.
    c->reply_body = body;
    if (!ipc__connect(name, QLD_CONNECT_TIMEOUT_MS, &c->pipe, err)) {
        qld__wt("connect_int FAIL: from ipc__connect 0x%x\n", *err);
        free_record(c);
        mm__free(kHandleTag, h);
        return 0;
    }
    ipc_connection *record = c->pipe->record;
    if (!ipc__client_accept(record, err) ||
        !ipc__add_read_event(record, &c->rcxt, ipc__read_func, "qld/server response read", err)) {
        // The record is not listed yet, so qld__disconnect_buffered would refuse it; the pipe is
        // closed directly, with e keeping the first error in *err.
        int e = 0;
        ipc__disconnect_buffered(c->pipe, &e);
        free_record(c);
        mm__free(kHandleTag, h);
        return 0;
    }
    // Listed before ident runs, because its failure path goes through qld__disconnect_buffered,
    // which takes listed records only.
    c->next = s->connections;
    s->connections = c;
    ipc__init_rcxt(record, &c->rcxt, &c->reply_header, c->reply_body, QLD_BODY_SIZE, qld__read_done,
                   c);
    h->connection = c;
    // These point into the record: a read overwrites what they show, and they end with the
    // disconnect.
    h->reply_header = &c->reply_header;
    h->reply_body = c->reply_body;
    if (!ident(c, err)) {
        qld__wt("connect_int: from init_qld_server 0x%x\n", *err);
        int e = 0;
        qld__disconnect_buffered(&h, &e);
        return 0;
    }
    *handle = h;
    return 1;
}

int qld__disconnect_buffered(qld_handle **handle, int *err)
{
    *err = 0;
    QldState *s = QldModule::state();
    qld_handle *h = handle != nullptr ? *handle : nullptr;
    // The connection is looked up by address, but h itself is read, so it must be live. Success
    // clears *handle, so a second call with the same variable fails with QLD_ERR_INVALID_HANDLE.
    if (s == nullptr || h == nullptr || !unlink_record(s, h->connection))
        return fail(err, QLD_ERR_INVALID_HANDLE);
    forget_pipe(h->connection, false);
    free_record(h->connection);
    mm__free(kHandleTag, h);
    *handle = nullptr;
    return 1;
}

void qld__write_done(int, int, void *data, int *err)
{
    auto *c = static_cast<qld_connection *>(data);
    c->write_outcome = *err;
    *err = 0;
    if (c->write_outcome == NS_SOCK_RESET) forget_pipe(c, true);
}

void qld__read_done(int, int, void *data, int *err)
{
    auto *c = static_cast<qld_connection *>(data);
    c->read_outcome = *err;
    *err = 0;
    // A close that carries no error is turned into a reset, so that qld__read fails instead of
    // succeeding without a message.
    if (c->read_outcome == 0 && c->rcxt.state == NS_STATE_CLOSED) c->read_outcome = NS_SOCK_RESET;
    if (c->read_outcome == NS_SOCK_RESET) forget_pipe(c, false);
}

int qld__write(qld_connection *c, const ns_header *header, const void *body, int *err)
{
    *err = 0;
    if (c->pipe == nullptr) return fail(err, NS_SOCK_RESET);
    ipc__init_wcxt(c->pipe->record, &c->wcxt, header, body, qld__write_done, c);
    c->state = QLD_STATE_WRITING;
    c->write_outcome = 0;
    ipc__write(&c->wcxt);
    while (c->wcxt.state == NS_STATE_WRITE_WAITING) {
        int werr = 0;
        // The wait counts as failed only when it returns 0 and sets werr; otherwise the write
        // state is tested again, since the loop may have served another event.
        if (!ev__wait(&werr) && werr != 0) {
            c->state = QLD_STATE_WRITE_FAILED;
            return fail(err, werr);
        }
    }
    if (c->write_outcome != 0) {
        c->state = QLD_STATE_WRITE_FAILED;
        return fail(err, c->write_outcome);
    }
    if (c->wcxt.state != NS_STATE_COMPLETE) {
        qld__wt("qld__write: spurious wake from ipc__write, state 0x%x\n", c->wcxt.state);
        c->state = QLD_STATE_WRITE_FAILED;
        return fail(err, IPC_ERR_WRITE_STATE);
    }
    c->state = QLD_STATE_IDLE;
    return 1;
}

int qld__read(qld_connection *c, int *err)
{
    *err = 0;
    if (c->pipe == nullptr) return fail(err, NS_SOCK_RESET);
    ipc__refresh_rcxt(&c->rcxt);
    c->read_outcome = 0;
    c->state = QLD_STATE_READING;
    while (c->rcxt.state == NS_STATE_READY || c->rcxt.state == NS_STATE_PARTIAL) {
        int werr = 0;
        if (!ev__wait(&werr) && werr != 0) {
            c->state = QLD_STATE_READ_FAILED;
            return fail(err, werr);
        }
    }
    if (c->read_outcome != 0) {
        c->state = QLD_STATE_READ_FAILED;
        return fail(err, c->read_outcome);
    }
    c->state = QLD_STATE_IDLE;
    return 1;
}

int qld__sar(qld_connection *c, const ns_header *header, const void *body, int *err)
{
    return qld__write(c, header, body, err) && qld__read(c, err);
}

int qld__error_response(qld_connection *c, int *err)
{
    *err = 0;
    // Returning 0 with *err 0 means that no code was read: the reply is another kind of message,
    // or a STATUS too short to hold one.
    if (!is_status(c) || c->reply_header.length < CVD_STATUS_MIN_LEN) return 0;
    // Over a local endpoint the code is in host order.
    int value = static_cast<int>(get32(c->reply_body + CVD_STATUS_CODE_AT));
    return kd::cvd::status_error(value, c->reply_body, c->reply_header.length, err);
}

int qld__right_type(qld_connection *c, int module, int message, int *err)
{
    *err = 0;
    // A STATUS reply to a request that expects another type fails here as QLD_ERR_WRONG_MESSAGE;
    // the server's own code comes from qld__error_response.
    if (c->reply_header.module == module && c->reply_header.message == message) return 1;
    return fail(err, QLD_ERR_WRONG_MESSAGE);
}

int qld__server_version(const qld_connection *c)
{
    return c->server_version;
}

int qld__server_max_body(const qld_connection *c)
{
    return c->server_max_body;
}

int qld__set_db_flags(int flags, qld_trace_func trace, int *err)
{
    *err = 0;
    QldState *s = QldModule::state();
    if (s != nullptr) {
        // Keeps the low eight bits: 0x105 is stored as 0x05.
        s->db_flags = flags & 0xff;
        s->trace = trace;
    }
    return 1;
}

int qld__wt(const char *format, ...)
{
    QldState *s = QldModule::state();
    if (s == nullptr || s->trace == nullptr) return 1;
    // Longer text is cut to QLD_BODY_SIZE - 1 characters. The buffer lives on the stack, so the
    // trace function must copy what it wants to keep.
    char text[QLD_BODY_SIZE];
    va_list ap;
    va_start(ap, format);
    std::vsnprintf(text, sizeof text, format, ap);
    va_end(ap);
    s->trace(0, text);
    return 1;
}
