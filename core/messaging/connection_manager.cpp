/* Init and term of the connection manager, its settings, trace and the
 * attributes and reply checks of connections. */
#include "core/messaging/connection_manager.h"
#include "core/messaging/internal/connection_manager_internal.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "platform/internal/module_init.h"
#include "core/util/utilities.h"
#include "platform/errors/portable_errors.h"
#include "platform/events/event_manager.h"
#include "platform/files/file_io.h"
#include "platform/logs/terminal_output.h"
#include "platform/memory/memory.h"
#include "platform/processes/program_manager.h"
#include "platform/text/text.h"
#include "platform/time/time_calendar.h"

namespace
{

// Holds the connection manager's start and stop, its settings, and the questions callers ask about
// a connection's last reply and its peer. cvd__init brings up the modules it relies on, and
// cvd__term releases ports and connections before taking them down again. The reply checks look
// only at the header and body the last read left in the connection, so they belong between that
// read and the next. Settings live in the module state; without one, the setters do nothing and
// the getters return a default.
const er_table_row cvd_error_table[] = {CVD_ERRORS(ER_TABLE_ROW){0, nullptr}};

using CvdModule = kd::Module<kd::cvd::State, TLS_CONSUMER_CVD, CVD_VERSION>;

const char kContextTag[] = "CVcvd/context string";

// The STATUS field offsets mean nothing in another message, so both readers of those fields ask
// this first.
bool is_status(const cvd_connection *c)
{
    return c->reply_header.module == CVD_MODULE_GEN && c->reply_header.message == GEN__STATUS_MT;
}

} // namespace

// The length counts the header: 40 bytes of body plus 16 of header make 56.
const ns_header cvd__ident_template = {CVD_MODULE_GEN,    GEN__IDENT_REQ_MT,     0,
                                       CVD_IDENT_REQ_LEN, CVD_IDENT_REQ_VERSION, {}};
const ns_header cvd__set_user_template = {CVD_MODULE_GEN,       GEN__SET_USER_REQ_MT,     0,
                                          CVD_SET_USER_REQ_LEN, CVD_SET_USER_REQ_VERSION, {}};

kd::cvd::State *kd::cvd::state()
{
    return CvdModule::state();
}

int cvd__init(void)
{
    return CvdModule::init([](kd::cvd::State &) {
        er__init();
        mm__init();
        ev__init();
        fs__init();
        ns__init();
        nd__init();
        pr__init();
        ti__init();
        tx__init();
        uu__init();
        tio__init();
        cvu__init();
        // Comes last because the error module must be up before a table can be registered with it.
        er__register("cvd", "KD connection mgr", cvd_error_table);
    });
}

void cvd__term(void)
{
    CvdModule::term([](kd::cvd::State &s) {
        // Port records hold tagged blocks: freed while the modules are up.
        s.ports.clear();
        s.registry.clear();
        // Takes the head of the list each time, since a successful disconnect unlinks it. After a
        // failure the head is unlinked by hand; otherwise the loop would meet the same record
        // forever.
        while (s.connections != nullptr) {
            cvd_connection *c = s.connections;
            int err = 0;
            if (!cvd__disconnect(c, &err)) {
                // Still listed: release it anyway, the thread is done with it.
                s.connections = c->next;
                kd::cvd::free_record(c);
            }
        }
        // The modules go down in exactly the reverse order of cvd__init, with the error module
        // last.
        cvu__term();
        tio__term();
        uu__term();
        tx__term();
        ti__term();
        pr__term();
        nd__term();
        ns__term();
        fs__term();
        ev__term();
        mm__term();
        er__term();
    });
}

// Turns a STATUS value into a local error code, returning 1 for an error and 0 for the value 0. It
// takes the body and length apart from a connection, so a caller can pass any STATUS body.
int kd::cvd::status_error(int value, const unsigned char *body, int length, int *code)
{
    if (value == 0) return 0;
    // System errors travel as portable numbers 1 to 0x2e above the base, since numbering differs
    // between systems. They are mapped to the local number and return before any text is
    // registered.
    if (value > SY_PORTABLE_BASE && value <= SY_PORTABLE_BASE + 0x2e) {
        int sys = 0;
        sy__zid_to_sys(value, &sys);
        *code = ER_SYSTEM_BASE + sys;
        return 1;
    }
    *code = value;
    // The peer's text is used only for a code that has none here, and only when the message is
    // long enough to hold the whole text field.
    if (!er__got_text(value) && length >= CVD_STATUS_LEN) {
        char text[CVD_STATUS_TEXT_LEN];
        std::memcpy(text, body + CVD_STATUS_TEXT_AT, sizeof text);
        // The peer may have filled all 200 bytes, so the last one is overwritten to end the text.
        text[sizeof text - 1] = '\0';
        er__register_ext(value, text);
    }
    return 1;
}

int cvd__error_response(cvd_connection *c, int *code)
{
    *code = 0;
    // A shorter STATUS has no code, and reading one would pick up bytes that are not part of this
    // message.
    if (!is_status(c) || c->reply_header.length < CVD_STATUS_MIN_LEN) return 0;
    int value = static_cast<int>(kd::cvd::get32(c->reply_body + CVD_STATUS_CODE_AT));
    return kd::cvd::status_error(value, c->reply_body, c->reply_header.length, code);
}

int cvd__right_type(const cvd_connection *c, int module, int message, int *err)
{
    *err = 0;
    // Message numbers repeat between groups, so both parts must match: 1 is STATUS in the GEN
    // group but READ_TLIST_REQ in the CVD group.
    if (c->reply_header.module == module && c->reply_header.message == message) return 1;
    *err = CVD_ERR_WRONG_MESSAGE;
    return 0;
}

// The caller owns the copy. Running out of memory looks the same as having no text: 0 and null.
int cvd__get_cxt_string(const cvd_connection *c, char **text)
{
    *text = nullptr;
    if (!is_status(c) || c->reply_header.length < CVD_STATUS_LEN) return 0;
    const char *at = reinterpret_cast<const char *>(c->reply_body + CVD_STATUS_CONTEXT_AT);
    // Stops at 199 characters, so a field without a terminator does not run on into the text field
    // behind it.
    size_t len = strnlen(at, CVD_STATUS_TEXT_LEN - 1);
    if (len == 0) return 0;
    *text = static_cast<char *>(mm__malloc(kContextTag, static_cast<int>(len) + 1));
    if (*text == nullptr) return 0;
    std::memcpy(*text, at, len);
    (*text)[len] = '\0';
    return 1;
}

const ns_header *cvd__reply_header(const cvd_connection *c)
{
    return &c->reply_header;
}

const unsigned char *cvd__reply_body(const cvd_connection *c)
{
    return c->reply_body;
}

int cvd__server_os(const cvd_connection *c)
{
    return c->peer_os;
}

int cvd__server_cv_version(const cvd_connection *c, int *version)
{
    *version = c->peer_version;
    return 1;
}

int cvd__max_receive_len(const cvd_connection *c)
{
    return c->peer_max_body;
}

int cvd__message_version(const cvd_connection *c)
{
    return c->reply_header.version;
}

int cvd__is_connection_secure(const cvd_connection *c)
{
    return zn__ssl_cxt_running(c->xcxt.ssl);
}

int cvd__eof_notify(cvd_connection *c, cvd_eof_func callback, void *arg)
{
    c->eof_callback = callback;
    c->eof_arg = arg;
    // With the socket already closed, no later read would report the end, so the callback runs
    // now. c is not used after the call.
    if (c->sock < 0 && callback != nullptr) callback(c, arg);
    return 1;
}

int cvd__peer_ident_flags(const cvd_connection *c)
{
    return c->peer_flags;
}

void cvd__peer_identity(const cvd_connection *c, int *component, int *pid, uu_uuid *host)
{
    if (component != nullptr) *component = c->peer_component;
    if (pid != nullptr) *pid = c->peer_pid;
    // Copied by value, so it stays usable after the connection is gone.
    if (host != nullptr) *host = c->peer_host;
}

const char *cvd__peer_user_claim(const cvd_connection *c)
{
    return c->user_claim;
}

void cvd__cache_ident_flags(int flags)
{
    kd::cvd::State *s = kd::cvd::state();
    if (s != nullptr) s->ident_flags = flags;
}

int cvd__get_ident_flags(void)
{
    kd::cvd::State *s = kd::cvd::state();
    return s != nullptr ? s->ident_flags : 0;
}

void cvd__op_group(void)
{
    kd::cvd::State *s = kd::cvd::state();
    if (s != nullptr) s->op_group = true;
}

int cvd__set_db_flags(int flags, cvd_trace_func trace, int *err)
{
    *err = 0;
    kd::cvd::State *s = kd::cvd::state();
    if (s == nullptr) return 1;
    // Only the low byte is kept: 0x103 is stored as 0x03, with tracing on because bit 0x01 is set.
    s->db_flags = flags & 0xff;
    s->trace_on = (flags & CVD_DB_TRACE) != 0;
    s->trace = trace;
    return 1;
}

int cvd__wt(const char *format, ...)
{
    kd::cvd::State *s = kd::cvd::state();
    // Tracing needs both the flag and a function. Testing them first avoids formatting text that
    // nobody receives.
    if (s == nullptr || !s->trace_on || s->trace == nullptr) return 1;
    char text[CVD_TRACE_MAX];
    va_list args;
    va_start(args, format);
    // Longer text is cut to CVD_TRACE_MAX - 1 characters plus the terminator.
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    s->trace(0, text);
    return 1;
}

// The previous reporter is returned so that a caller can put it back later. Null means there was
// none, or that the module has no state and nothing was set.
cvd_conn_error_func cvd__set_conn_error_callback(cvd_conn_error_func reporter)
{
    kd::cvd::State *s = kd::cvd::state();
    if (s == nullptr) return nullptr;
    cvd_conn_error_func previous = s->conn_error;
    s->conn_error = reporter;
    return previous;
}
