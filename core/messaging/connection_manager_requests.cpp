/* The client side of the connection manager's own requests (group CVD):
 * liveness, time, daemon state and debug mode, server flags, process and
 * policy notices, long text lists read in pieces, and dynamic updates. */
#include "core/messaging/connection_manager.h"
#include "core/messaging/internal/connection_manager_internal.h"

#include <cstring>
#include <ctime>
#include <string>

#include "core/util/utilities.h"
#include "platform/memory/memory.h"
#include "platform/processes/program_manager.h"
#include "platform/internal/error_return.h"

namespace
{

// Sends small requests to daemons and turns the replies into a result of 1, or 0 with the reason
// in *err. Several calls open a connection of their own through one_shot, which runs exchange
// between connect and disconnect; others use a connection or handle the caller already holds.
// Dynamic updates work differently: cvd__setup_dyn_update arms a read and writes its request
// without waiting, and kd::cvd::dyn_delivered later hands results to the stored callback. The
// connection's dyn_ack_pending flag links a delivered message to its acknowledgement.
const char kTextTempTag[] = "CVcvd/text list temp buffer";

using kd::fail;

// The length covers the whole message, header included, which is why cvd__ping_pid sizes its body
// as the LEN constant minus NS_HEADER_SIZE.
ns_header header_of(int message, int length)
{
    return ns_header{
        CVD_MODULE_CVD, static_cast<uint8_t>(message), 0, static_cast<uint32_t>(length), 0, {}};
}

// One exchange on c: a STATUS with a code fails with it; else the reply
// must be (CVD, reply) unless reply is 0 (a STATUS expected). *word gets
// the reply's first word when asked for.
int exchange(cvd_connection *c, int message, int length, const void *body, int reply,
             uint32_t *word, int *err)
{
    ns_header h = header_of(message, length);
    if (!cvd__sar(c, &h, body, err)) return 0;
    int code = 0;
    if (cvd__error_response(c, &code)) return fail(err, code);
    if (reply == 0) return cvd__right_type(c, CVD_MODULE_GEN, GEN__STATUS_MT, err);
    if (!cvd__right_type(c, CVD_MODULE_CVD, reply, err)) return 0;
    if (word != nullptr) *word = kd::cvd::get32(cvd__reply_body(c));
    return 1;
}

// Connects to the component, runs one exchange and disconnects; the
// exchange's error wins over the disconnect's.
int one_shot(const cvd_cdesc *d, int component, const char *qualifier, int flags, int message,
             int length, const void *body, int reply, uint32_t *word, int *err)
{
    cvd_bhandle *h = nullptr;
    if (!cvd__connect_buffered(d, component, qualifier, flags, &h, err)) return 0;
    int ok = exchange(h->conn, message, length, body, reply, word, err);
    int derr = 0;
    cvd__disconnect_buffered(h, &derr);
    if (ok && derr != 0) return fail(err, derr);
    return ok;
}

} // namespace

// With a null pid, a connection that opens and closes without error is the whole proof of life.
// Otherwise the pid is sent as well, and a STATUS without an error code means success.
int cvd__ping_pid(const cvd_cdesc *d, const int *pid, int *err)
{
    *err = 0;
    cvd_bhandle *h = nullptr;
    if (!cvd__connect_buffered(d, CVU_COMPONENT_KDSERVICED, nullptr, 0, &h, err)) return 0;
    int ok = 1;
    if (pid != nullptr) {
        unsigned char body[CVD_INQ_PID_REQ_LEN - NS_HEADER_SIZE] = {};
        kd::cvd::put32(body, static_cast<uint32_t>(*pid));
        ok = exchange(h->conn, CVD__INQ_PID_REQ_MT, CVD_INQ_PID_REQ_LEN, body, 0, nullptr, err);
    }
    int derr = 0;
    cvd__disconnect_buffered(h, &derr);
    if (ok && derr != 0) return fail(err, derr);
    return ok;
}

int cvd__inq_time(const cvd_cdesc *d, uint32_t *time, int *err)
{
    *time = 0;
    unsigned char local = 0;
    if (!cvd__is_local_ref(d, &local, err)) return 0;
    // This host's own clock answers directly, so no daemon has to be running for a local question.
    if (local) {
        *time = static_cast<uint32_t>(std::time(nullptr));
        return 1;
    }
    return one_shot(d, CVU_COMPONENT_KDSERVICED, nullptr, 0, CVD__TIME_REQ_MT, CVD_TIME_REQ_LEN,
                    nullptr, CVD__TIME_RES_MT, time, err);
}

int cvd__get_daemon_state(const cvd_cdesc *d, int component, const char *qualifier, int *state,
                          int *err)
{
    *state = 0;
    // The reply lands in a local word first, so *state stays 0 when the exchange works but the
    // disconnect then fails.
    uint32_t word = 0;
    if (!one_shot(d, component, qualifier, 0, CVD__GET_DSTATE_REQ_MT, CVD_GET_DSTATE_REQ_LEN,
                  nullptr, CVD__GET_DSTATE_RES_MT, &word, err))
        return 0;
    *state = static_cast<int>(word);
    return 1;
}

int cvd__ctl_dbmode(const cvd_cdesc *d, int component, const char *qualifier, int level, int dump,
                    int reinit, int *err)
{
    // Each setting travels as a single byte, so values must stay within 0 to 255; 256 would arrive
    // as 0.
    unsigned char body[4] = {static_cast<unsigned char>(level), static_cast<unsigned char>(dump),
                             static_cast<unsigned char>(reinit), 0};
    return one_shot(d, component, qualifier, 0, CVD__CTL_DBMODE_REQ_MT, CVD_CTL_DBMODE_REQ_LEN,
                    body, 0, nullptr, err);
}

int cvd__set_server_flags(const cvd_cdesc *d, int component, const char *qualifier, uint32_t flags,
                          int *err)
{
    unsigned char body[4];
    // The anonymous flag is not sent in the word: it is masked out here and reaches the connect
    // call as CVD_CONNECT_ACCEPT_ANON instead.
    kd::cvd::put32(body, flags & ~CVD_SF_ACCEPT_ANON);
    int connect_flags = (flags & CVD_SF_ACCEPT_ANON) ? CVD_CONNECT_ACCEPT_ANON : 0;
    return one_shot(d, component, qualifier, connect_flags, CVD__SET_FLAGS_REQ_MT,
                    CVD_SET_FLAGS_REQ_LEN, body, 0, nullptr, err);
}

// Packs three words at offsets 0, 4 and 8. Negative values keep their bit pattern, so an exit
// status of -1 is passed on as 0xFFFFFFFF.
int cvd__notify_proc(const cvd_cdesc *d, int component, int pid, int exit_status, int second,
                     int *err)
{
    unsigned char body[12];
    kd::cvd::put32(body, static_cast<uint32_t>(pid));
    kd::cvd::put32(body + 4, static_cast<uint32_t>(exit_status));
    kd::cvd::put32(body + 8, static_cast<uint32_t>(second));
    return one_shot(d, component, nullptr, 0, CVD__NOTIFY_PROC_REQ_MT, CVD_NOTIFY_PROC_REQ_LEN,
                    body, 0, nullptr, err);
}

// The handle stays connected whatever the outcome, so the caller still has to disconnect it. The
// first four bytes of its request body are overwritten.
int cvd__policy_change_notify(cvd_bhandle *handle, int policy_id, int *err)
{
    *err = 0;
    kd::cvd::put32(handle->request_body, static_cast<uint32_t>(policy_id));
    handle->request_header = header_of(CVD__POLICY_CHANGE_NOTIFY_REQ_MT, CVD_POLICY_CHANGE_REQ_LEN);
    return exchange(handle->conn, CVD__POLICY_CHANGE_NOTIFY_REQ_MT, CVD_POLICY_CHANGE_REQ_LEN,
                    handle->request_body, 0, nullptr, err);
}

int cvd__update_changed_class(int class_id, int *err)
{
    *err = 0;
    int own = 0;
    if (!pr__component(&own, err)) return 0;
    // The service daemon on the admin host is the very one this request would go to, so it reports
    // success instead of connecting to itself.
    if (own == CVU_COMPONENT_KDSERVICED && cvu__is_admin_host()) return 1;
    cvd_bhandle *h = nullptr;
    if (!cvd__connect_buffered(&cvd__admin_cdesc, CVU_COMPONENT_KDSERVICED, nullptr, 0, &h, err))
        return 0;
    unsigned char body[4];
    kd::cvd::put32(body, static_cast<uint32_t>(class_id));
    // Kept apart from *err because the disconnect writes there; it is reported once the disconnect
    // has succeeded.
    int xerr = 0;
    exchange(h->conn, CVD__UPDATE_CHANGED_CLASS_REQ_MT, CVD_CHANGED_CLASS_REQ_LEN, body, 0, nullptr,
             &xerr);
    // Here the disconnect's error is the one reported.
    if (!cvd__disconnect_buffered(h, err)) return 0;
    return xerr == 0 ? 1 : fail(err, xerr);
}

// Repeats one request until total bytes, terminators included, have arrived, and cuts the text
// into entries. A piece may end inside an entry: with total 8, a first piece "ab\0cd" adds "ab",
// leaves "cd" in partial and 3 bytes remaining; a second piece "ef\0" then adds "cdef" and ends
// the loop. On success the caller owns the list; on failure it is freed here.
int cvd__read_tlist(cvd_connection *c, int first, int second, int total, const ns_header *,
                    const unsigned char *, int reply_size, ns_header *request_header,
                    unsigned char *request_body, tx_text_list **list, int *err)
{
    *err = 0;
    *list = nullptr;
    *request_header = header_of(CVD__READ_TLIST_REQ_MT, CVD_READ_TLIST_REQ_LEN);
    kd::cvd::put32(request_body, static_cast<uint32_t>(second));
    kd::cvd::put32(request_body + 4, static_cast<uint32_t>(first));
    // The 4 bytes taken off are the count word that precedes the text in the reply body.
    kd::cvd::put32(request_body + 8, static_cast<uint32_t>(reply_size - 4));
    if (total <= 0) return 1;
    std::string partial; // an entry whose terminator is still to come
    int remaining = total;
    while (remaining > 0) {
        int code = 0;
        if (!cvd__sar(c, request_header, request_body, err) || cvd__error_response(c, &code) ||
            !cvd__right_type(c, CVD_MODULE_CVD, CVD__READ_TLIST_RES_MT, err)) {
            // A code from a STATUS reply takes precedence, and the disconnect gets its own error
            // variable so that the cause survives in *err. After this failure the caller's
            // connection has been disconnected.
            if (code != 0) *err = code;
            int e = 0;
            cvd__disconnect(c, &e);
            tx__free_text_list(list);
            return 0;
        }
        const unsigned char *body = cvd__reply_body(c);
        int n = static_cast<int>(kd::cvd::get32(body));
        int room = static_cast<int>(cvd__reply_header(c)->length) - NS_HEADER_SIZE - 4;
        // The count comes from the peer, so it is held to what the message carries: with room for
        // 10 bytes and a count of 50, n becomes 10. A count that turns negative as an int is
        // treated the same way, and a message too short for the count word gives 0.
        if (n < 0 || n > room) n = room < 0 ? 0 : room;
        remaining -= n;
        const char *text = reinterpret_cast<const char *>(body + 4);
        for (int at = 0; at < n;) {
            const void *end = std::memchr(text + at, '\0', static_cast<size_t>(n - at));
            if (end == nullptr) {
                partial.append(text + at, static_cast<size_t>(n - at));
                break;
            }
            int len = static_cast<int>(static_cast<const char *>(end) - (text + at));
            partial.append(text + at, static_cast<size_t>(len));
            // The joined entry passes through a tagged block like every
            // other buffer the list is built from.
            char *entry = tx__malloc_and_copy(kTextTempTag, partial.c_str());
            int ok = entry != nullptr && tx__add_to_text_list(list, entry, 0, err);
            if (entry == nullptr) *err = CVD_ERR_NO_MEMORY;
            mm__free(kTextTempTag, entry);
            if (!ok) {
                tx__free_text_list(list);
                return 0;
            }
            partial.clear();
            // Steps over the terminator too. Two terminators in a row give a len of 0 and so add
            // an empty entry.
            at += len + 1;
        }
        if (n == 0 && remaining > 0) {
            // A server that sends nothing would keep us here for ever.
            tx__free_text_list(list);
            return fail(err, CVD_ERR_BAD_RESPONSE);
        }
    }
    return 1;
}

// The request body is sent as the caller filled it; the header is set here, and the length is the
// first word of the reply.
int cvd__get_tlist_len(cvd_connection *c, const ns_header *, const unsigned char *,
                       ns_header *request_header, unsigned char *request_body, int *length,
                       int *err)
{
    *length = 0;
    *request_header = header_of(CVD__TLIST_LEN_REQ_MT, CVD_TLIST_LEN_REQ_LEN);
    uint32_t word = 0;
    if (!exchange(c, CVD__TLIST_LEN_REQ_MT, CVD_TLIST_LEN_REQ_LEN, request_body,
                  CVD__TLIST_LEN_RES_MT, &word, err))
        return 0;
    *length = static_cast<int>(word);
    return 1;
}

int cvd__alloc_dynrel(cvd_connection *c, int *identifier, int *err)
{
    *identifier = 0;
    uint32_t word = 0;
    if (!exchange(c, CVD__DYNREL_REQ_MT, CVD_DYNREL_REQ_LEN, nullptr, CVD__DYNREL_RES_MT, &word,
                  err))
        return 0;
    *identifier = static_cast<int>(word);
    return 1;
}

namespace
{

// Arms the read for the next update without waiting for it.
void arm_read(cvd_connection *c)
{
    // An outcome left over from an earlier read would make kd::cvd::dyn_delivered report an end or
    // an error instead of the next message.
    c->read_outcome = 0;
    c->state = CVD_STATE_READING;
    ns__refresh_rcxt(&c->rcxt);
}

} // namespace

int cvd__setup_dyn_update(cvd_connection *c, int selector, int value, cvd_dyn_func callback,
                          void *arg, int *err)
{
    *err = 0;
    c->dyn_selector = selector;
    c->dyn_callback = callback;
    c->dyn_arg = arg;
    c->dyn_ack_pending = 0;
    // Selector 0 leaves the mode; nothing is sent.
    if (selector == 0) return 1;
    // Armed before the write, so the connection is already in the reading state when the first
    // update comes in.
    arm_read(c);
    unsigned char body[8] = {static_cast<unsigned char>(selector)};
    kd::cvd::put32(body + 4, static_cast<uint32_t>(value));
    ns_header h = header_of(CVD__DYN_REQ_MT, CVD_DYN_REQ_LEN);
    return cvd__write(c, &h, body, err);
}

// Clearing the flag makes a repeated call succeed without sending. A callback may therefore
// acknowledge early, and kd::cvd::dyn_delivered then sends no second acknowledgement.
int cvd__ack_dyn_upd(cvd_connection *c, int *err)
{
    *err = 0;
    if (!c->dyn_ack_pending) return 1;
    c->dyn_ack_pending = 0;
    arm_read(c);
    ns_header h = header_of(CVD__DYN_ACK_RES_MT, CVD_DYN_ACK_LEN);
    return cvd__write(c, &h, nullptr, err);
}

// Tests the outcomes in order: a reset becomes CVD_DYN_END, another nonzero outcome CVD_DYN_ERROR,
// and a message still incomplete returns without a callback. The callback's own error is dropped;
// *err can be set only by the acknowledgement.
void kd::cvd::dyn_delivered(cvd_connection *c, int *err)
{
    if (c->dyn_callback == nullptr) return;
    int e = 0;
    if (c->read_outcome == NS_SOCK_RESET) {
        c->dyn_callback(c, CVD_DYN_END, &c->reply_header, c->reply_body, c->dyn_arg, &e);
        return;
    }
    if (c->read_outcome != 0) {
        // The callback gets a pointer to this local in place of a message body, so it must not
        // keep it after returning.
        int code = c->read_outcome;
        c->dyn_callback(c, CVD_DYN_ERROR, &c->reply_header, &code, c->dyn_arg, &e);
        return;
    }
    if (c->rcxt.state != NS_STATE_COMPLETE) return;
    // Set before the callback runs, since cvd__ack_dyn_upd does nothing without it and the
    // callback may call that itself.
    c->dyn_ack_pending = 1;
    c->dyn_callback(c, CVD_DYN_MESSAGE, &c->reply_header, c->reply_body, c->dyn_arg, &e);
    // A callback that stopped the updates left the mode.
    if (c->dyn_selector != 0 && c->dyn_ack_pending) cvd__ack_dyn_upd(c, err);
}

// On success the connection stays open and is not returned to the caller; the callback receives it
// with each delivery. If the setup fails, it is disconnected here and the setup's error is kept.
int cvd__dyn_notify(const cvd_cdesc *d, int selector, cvd_dyn_func callback, void *arg, int *err)
{
    cvd_connection *c = nullptr;
    if (!cvd__connect_component_qual(d, CVU_COMPONENT_KDSCHEDULED, nullptr, 0, CVD_BUFFER_SIZE, &c,
                                     nullptr, nullptr, err))
        return 0;
    if (cvd__setup_dyn_update(c, selector, 0, callback, arg, err)) return 1;
    int e = 0;
    cvd__disconnect(c, &e);
    return 0;
}
