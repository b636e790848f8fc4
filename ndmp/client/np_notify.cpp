// The standard NOTIFY posts: connection status, data and mover halted,
// mover paused and data read.
#include "ndmp/client/internal/np_internal.h"

namespace
{

// Receives the server's NOTIFY posts, records what they report in the handle and passes it on to
// the caller's routines. A handler finds the handle from the connection, translates the wire
// reason if the post has one, writes the trace if it is on, and calls the notify or data_read
// routine if one was supplied. The halted and paused handlers store the new state after that call,
// so the trace and the routine still see the old one, and the routine must not free the handle.
// The connection status handler fills the fields np__await_connection_status waits for.
const char *word(ndmp_connection *c)
{
    return ndmpGetVersion(c) < 4 ? "request" : "post";
}

// Printing nothing for a null text covers halts from version 4 on, for which halted_body supplies
// none.
void text_line(const char *text)
{
    if (text != nullptr && text[0] != 0) ndmp__Log("    Text reason for above is \"%s\"\n", text);
}

// Data halts have their own numbering: 1 is NP_REASON_SUCCESSFUL here but NP_REASON_CLOSED in
// mover_halt_reason. Numbers past the table, 5 and up, become NP_REASON_UNKNOWN.
int data_halt_reason(uint32_t r)
{
    static const int kReasons[] = {NP_REASON_NOT_IN_PROGRESS, NP_REASON_SUCCESSFUL,
                                   NP_REASON_ABORTED, NP_REASON_INTERNAL_ERROR,
                                   NP_REASON_CONNECT_ERROR};
    return r < 5 ? kReasons[r] : NP_REASON_UNKNOWN;
}

// Has one entry more than the data table, NP_REASON_MEDIA_ERROR at 5, so its bound is 6.
int mover_halt_reason(uint32_t r)
{
    static const int kReasons[] = {NP_REASON_NOT_IN_PROGRESS, NP_REASON_CLOSED,
                                   NP_REASON_ABORTED,         NP_REASON_INTERNAL_ERROR,
                                   NP_REASON_CONNECT_ERROR,   NP_REASON_MEDIA_ERROR};
    return r < 6 ? kReasons[r] : NP_REASON_UNKNOWN;
}

// Wire number 3 gives NP_REASON_SEEK, the one reason for which np__nfy_mover_paused also reads a
// position.
int mover_pause_reason(uint32_t r)
{
    static const int kReasons[] = {NP_REASON_NOT_IN_PROGRESS, NP_REASON_END_OF_MEDIUM,
                                   NP_REASON_END_OF_FILE,     NP_REASON_SEEK,
                                   NP_REASON_MEDIA_ERROR,     NP_REASON_END_OF_WINDOW};
    return r < 6 ? kReasons[r] : NP_REASON_UNKNOWN;
}

// The halted bodies differ by version: a text reason below version 4.
void halted_body(ndmp_connection *c, void *body, uint32_t *reason, const char **text)
{
    // The text is not copied: it points into the body and is valid only as long as the body is.
    if (ndmpGetVersion(c) < 4) {
        auto *b = static_cast<ndmp_notify_halted_request_v2_3 *>(body);
        *reason = b->reason;
        *text = b->text_reason;
    } else {
        *reason = static_cast<ndmp_notify_halted_post *>(body)->reason;
        *text = nullptr;
    }
}

} // namespace

namespace kd::np
{

void np__nfy_connection_status(ndmp_connection *c, void *body)
{
    bool trace = nfy_verbose();
    np_handle *h = handle_of(c);
    auto *b = static_cast<ndmp_notify_connection_status_post *>(body);
    // Idle with an unknown reason is the starting point, and only wire reason 0 makes the
    // connection active. A shutdown or a refusal therefore reports idle together with its own
    // reason.
    int state = NP_STATE_IDLE, reason = NP_REASON_UNKNOWN;
    switch (b->reason) {
    case 0:
        state = NP_STATE_ACTIVE;
        reason = NP_REASON_CONNECTED;
        break;
    case 1:
        reason = NP_REASON_SHUTDOWN;
        break;
    case 2:
        reason = NP_REASON_REFUSED;
        break;
    default:
        break;
    }
    // np__await_connection_status loops while this count is 0 and then reads the version and
    // reason. Both are stored in the same handler run, so they are in place when the loop tests
    // the count again.
    h->status_count += 1;
    h->server_version = b->protocol_version;
    h->status_reason = reason;
    if (trace) {
        char st[32], rs[40];
        ndmp__Log("Received notify_connect request: ver=%d, state to %s, reason=%s\n",
                  b->protocol_version, np__state_to_text(state, st),
                  np__reason_to_text(reason, rs));
        text_line(b->text_reason);
    }
    // The routine gets the text pointer just as the body held it, so it has to allow for null.
    if (h->routines.notify != nullptr)
        h->routines.notify(h, NP_SERVICE_CONNECTION, state, reason, 0, b->text_reason, 0);
}

void np__nfy_data_halted(ndmp_connection *c, void *body)
{
    bool trace = nfy_verbose();
    np_handle *h = handle_of(c);
    uint32_t raw;
    const char *text;
    halted_body(c, body, &raw, &text);
    // A server of this product hides its own reason behind a success.
    if ((raw & NP_REASON_PRODUCT) != 0) {
        // The flag bit is stripped and the rest kept in the handle, then raw becomes 1 so that
        // data_halt_reason yields NP_REASON_SUCCESSFUL. This happens before the notify call, so
        // the routine can already read real_reason.
        h->real_reason = raw & ~static_cast<uint32_t>(NP_REASON_PRODUCT);
        raw = 1;
    } else {
        // Cleared so that the reason of an earlier halt does not linger.
        h->real_reason = 0;
    }
    int reason = data_halt_reason(raw);
    if (trace) {
        char from[32], rs[40];
        ndmp__Log("Received notify_data_halted %s: state from %s to %s, reason=%s\n", word(c),
                  np__state_to_text(h->data_state, from), "halted", np__reason_to_text(reason, rs));
        text_line(text);
    }
    if (h->routines.notify != nullptr)
        h->routines.notify(h, NP_SERVICE_DATA, NP_STATE_HALTED, reason, 0, text, 0);
    h->data_state = NP_STATE_HALTED;
    h->data_changed = 1;
}

// Follows np__nfy_data_halted but knows no product flag: the raw number goes straight to
// mover_halt_reason, and real_reason keeps its value.
void np__nfy_mover_halted(ndmp_connection *c, void *body)
{
    bool trace = nfy_verbose();
    np_handle *h = handle_of(c);
    uint32_t raw;
    const char *text;
    halted_body(c, body, &raw, &text);
    int reason = mover_halt_reason(raw);
    if (trace) {
        char from[32], rs[40];
        ndmp__Log("Received notify_mover_halted %s: state from %s to %s, reason=%s\n", word(c),
                  np__state_to_text(h->mover_state, from), "halted",
                  np__reason_to_text(reason, rs));
        text_line(text);
    }
    if (h->routines.notify != nullptr)
        h->routines.notify(h, NP_SERVICE_MOVER, NP_STATE_HALTED, reason, 0, text, 0);
    h->mover_state = NP_STATE_HALTED;
    h->mover_changed = 1;
}

void np__nfy_mover_paused(ndmp_connection *c, void *body)
{
    bool trace = nfy_verbose();
    np_handle *h = handle_of(c);
    auto *b = static_cast<ndmp_notify_mover_paused_post *>(body);
    int reason = mover_pause_reason(b->reason);
    // Stays 0 for a pause that is not a seek. Since 0 can also be a real seek position, the
    // routine has to check the reason before using the value.
    uint64_t value = 0;
    if (trace) {
        char from[32], rs[40];
        ndmp__Log("Received notify_mover_paused %s: state from %s to %s, reason=%s\n", word(c),
                  np__state_to_text(h->mover_state, from), "paused",
                  np__reason_to_text(reason, rs));
    }
    if (reason == NP_REASON_SEEK) {
        value = np__quad_to_int64(b->seek_position);
        if (trace)
            ndmp__Log("the seek key in the notify_mover_paused message is %lld\n",
                      static_cast<long long>(value));
    }
    if (h->routines.notify != nullptr)
        h->routines.notify(h, NP_SERVICE_MOVER, NP_STATE_PAUSED, reason, value, nullptr, 0);
    h->mover_state = NP_STATE_PAUSED;
    h->mover_changed = 1;
}

// Only passes the range on. No state in the handle changes, and without a data_read routine the
// post has no effect beyond the trace.
void np__nfy_data_read(ndmp_connection *c, void *body)
{
    bool trace = nfy_verbose();
    np_handle *h = handle_of(c);
    auto *b = static_cast<ndmp_notify_data_read_post *>(body);
    uint64_t offset = np__quad_to_int64(b->offset), length = np__quad_to_int64(b->length);
    if (trace)
        ndmp__Log("Received notify_data_read: offset:%llu len:%llu\n",
                  static_cast<unsigned long long>(offset), static_cast<unsigned long long>(length));
    if (h->routines.data_read != nullptr) h->routines.data_read(h, offset, length);
}

} // namespace kd::np
