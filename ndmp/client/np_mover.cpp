// The MOVER requests.
#include <cstring>

#include "ndmp/client/internal/np_internal.h"

namespace
{

// Sends the MOVER requests of a handle and translates between wire numbers and the client's
// constants. A call checks and builds its body, passes it to kd::np::exchange, takes what it needs
// from the reply and then calls kd::np::release, after which the reply must not be read. The
// functions that translate reply values give 0 for a number they do not know. The handle keeps its
// own copy of the mover window, which np__mover_get_state and np__mover_set_window refresh.
uint32_t mover_mode(uint32_t wire)
{
    switch (wire) {
    case 0:
        return NP_MOVER_BACKUP;
    case 1:
        return NP_MOVER_RECOVER;
    case 2:
        return NP_MOVER_NOACTION;
    default:
        return 0;
    }
}

// The wire number is an index into the table, so 3 reads as NP_STATE_PAUSED. The bound has to
// match the table's length; 5 and above give 0.
uint32_t mover_state(uint32_t wire)
{
    static const uint32_t kStates[] = {NP_STATE_IDLE, NP_STATE_LISTEN, NP_STATE_ACTIVE,
                                       NP_STATE_PAUSED, NP_STATE_HALTED};
    return wire < 5 ? kStates[wire] : 0u;
}

// Pause and halt reasons are numbered separately: 4 is NP_REASON_MEDIA_ERROR here but
// NP_REASON_CONNECT_ERROR in halt_reason, so the two tables cannot be merged.
uint32_t pause_reason(uint32_t wire)
{
    static const uint32_t kReasons[] = {NP_REASON_NOT_IN_PROGRESS, NP_REASON_END_OF_MEDIUM,
                                        NP_REASON_END_OF_FILE,     NP_REASON_SEEK,
                                        NP_REASON_MEDIA_ERROR,     NP_REASON_END_OF_WINDOW};
    return wire < 6 ? kReasons[wire] : 0u;
}

// A media error is number 5 in this table. A number of 6 or more yields 0, the same value
// np__mover_get_state cleared the field to.
uint32_t halt_reason(uint32_t wire)
{
    static const uint32_t kReasons[] = {NP_REASON_NOT_IN_PROGRESS, NP_REASON_CLOSED,
                                        NP_REASON_ABORTED,         NP_REASON_INTERNAL_ERROR,
                                        NP_REASON_CONNECT_ERROR,   NP_REASON_MEDIA_ERROR};
    return wire < 6 ? kReasons[wire] : 0u;
}

// The client's backup and recover modes on the wire: the mover reads the
// data connection for a backup and writes it back for a recover.
bool wire_mode(int mode, uint32_t *out, int *err)
{
    // NP_MOVER_NOACTION can be reported in a state but not requested, so it is refused here before
    // anything is sent.
    if (mode != NP_MOVER_BACKUP && mode != NP_MOVER_RECOVER) {
        *err = NP_ERR_BAD_MOVER_MODE;
        return false;
    }
    *out = mode == NP_MOVER_BACKUP ? 0 : 1;
    return true;
}

// The fields every reply layout shares, from the state word on.
template <typename R> void common_fields(const R &r, np_mover_state *s)
{
    // The template works on field names, so the three reply layouts may place these fields at
    // different offsets. A new layout has to keep the names to be read here.
    s->state = mover_state(r.state);
    s->pause_reason = pause_reason(r.pause_reason);
    s->halt_reason = halt_reason(r.halt_reason);
    s->record_size = r.record_size;
    s->record_number = r.record_num;
    s->seek_position = np__quad_to_int64(r.seek_position);
    s->bytes_left_to_read = np__quad_to_int64(r.bytes_left_to_read);
    s->window_offset = np__quad_to_int64(r.window_offset);
    s->window_length = np__quad_to_int64(r.window_length);
}

// Release also runs after a failed exchange. If the exchange was refused because the caller holds
// an earlier reply, release does nothing and that reply survives.
int bodiless(np_handle *h, uint32_t code, int *err)
{
    *err = 0;
    void *reply = nullptr;
    int ok = kd::np::exchange(h, code, nullptr, &reply, 0, err);
    kd::np::release(h);
    return ok;
}

// Serves np__mover_set_window and np__mover_read, whose bodies are the same two quads under
// different codes. It does not touch the window kept in the handle, because a read leaves that
// unchanged.
int window_request(np_handle *h, uint32_t code, uint64_t offset, uint64_t length, int *err)
{
    *err = 0;
    ndmp_mover_window_request q{np__int64_to_quad(offset), np__int64_to_quad(length)};
    void *reply = nullptr;
    int ok = kd::np::exchange(h, code, &q, &reply, 0, err);
    kd::np::release(h);
    return ok;
}

} // namespace

extern "C" {

FSP_API int np__mover_get_state(np_handle *h, np_mover_state *s, int *err)
{
    // Clearing first matters because the older replies carry less: version 2 leaves both mode and
    // address at zero, and version 3 leaves mode at zero.
    std::memset(s, 0, sizeof *s);
    *err = 0;
    uint16_t version = ndmpGetVersion(h->conn);
    void *reply = nullptr;
    if (!kd::np::exchange(h, 0xA00, nullptr, &reply, 0, err)) {
        kd::np::release(h);
        return 0;
    }
    // A data connection address that does not convert is reported in *err
    // while the state itself still counts as read.
    int addr_err = 0;
    if (version == 2) {
        auto *r = static_cast<ndmp_mover_get_state_reply_v2 *>(reply);
        common_fields(*r, s);
        s->bytes_moved = np__quad_to_int64(r->data_written);
    } else if (version == 3) {
        auto *r = static_cast<ndmp_mover_get_state_reply_v3 *>(reply);
        common_fields(*r, s);
        s->bytes_moved = np__quad_to_int64(r->data_written);
        np__ndmp_to_np_addr_v2_3(&r->data_connection_addr, &s->address, &addr_err);
    } else {
        auto *r = static_cast<ndmp_mover_get_state_reply *>(reply);
        s->mode = mover_mode(r->mode);
        common_fields(*r, s);
        s->bytes_moved = np__quad_to_int64(r->bytes_moved);
        np__ndmp_to_np_addr(&r->data_connection_addr, &s->address, &addr_err);
    }
    // r points into the reply, so the conversions above have to be finished before this.
    kd::np::release(h);
    // The handle takes over the window the server reports, which may differ from the one last set
    // through np__mover_set_window.
    h->window_offset = s->window_offset;
    h->window_length = s->window_length;
    *err = addr_err;
    return 1;
}

// Mode and address type are translated before sending, so a bad argument fails without an
// exchange. *out is null on those early returns and otherwise receives the address the mover
// listens on.
FSP_API int np__mover_listen(np_handle *h, int mode, uint32_t addr_type, np_addr **out, int *err)
{
    *out = nullptr;
    *err = 0;
    ndmp_mover_listen_request q{};
    if (!wire_mode(mode, &q.mode, err) ||
        np__np_to_ndmp_addr_type(addr_type, &q.addr_type, err) == 0)
        return 0;
    void *reply = nullptr;
    if (!kd::np::exchange(h, 0xA01, &q, &reply, 0, err)) {
        kd::np::release(h);
        return 0;
    }
    // The reply layout changes at version 4, and the address converter changes with it.
    int ok = ndmpGetVersion(h->conn) < 4
                 ? np__ndmp_to_np_addr_v2_3(
                       &static_cast<ndmp_mover_listen_reply_v2_3 *>(reply)->data_connection_addr,
                       out, err)
                 : np__ndmp_to_np_addr(&static_cast<ndmp_mover_listen_reply *>(reply)->connect_addr,
                                       out, err);
    kd::np::release(h);
    // A converter that returns nonzero but sets an error still counts as a failure, so the return
    // value alone is enough to test.
    return ok != 0 && *err == 0 ? 1 : 0;
}

FSP_API int np__mover_set_record_size(np_handle *h, uint32_t size, int *err)
{
    *err = 0;
    ndmp_mover_set_record_size_request q{size};
    void *reply = nullptr;
    int ok = kd::np::exchange(h, 0xA08, &q, &reply, 0, err);
    kd::np::release(h);
    return ok;
}

FSP_API int np__mover_set_window(np_handle *h, uint64_t offset, uint64_t length, int *err)
{
    // The copy in the handle changes only once the request has succeeded; after a failure it still
    // holds the previous window.
    if (window_request(h, 0xA05, offset, length, err) == 0 || *err != 0) return 0;
    h->window_offset = offset;
    h->window_length = length;
    return 1;
}

// Shares the window request's body but leaves the window kept in the handle as it was.
FSP_API int np__mover_read(np_handle *h, uint64_t offset, uint64_t length, int *err)
{
    return window_request(h, 0xA06, offset, length, err);
}

FSP_API int np__mover_continue(np_handle *h, int *err)
{
    return bodiless(h, 0xA02, err);
}

FSP_API int np__mover_abort(np_handle *h, int *err)
{
    return bodiless(h, 0xA03, err);
}

FSP_API int np__mover_stop(np_handle *h, int *err)
{
    return bodiless(h, 0xA04, err);
}

FSP_API int np__mover_close(np_handle *h, int *err)
{
    return bodiless(h, 0xA07, err);
}

// The mode and then the address are converted before anything is sent, so the early returns have
// no reply to release.
FSP_API int np__mover_connect(np_handle *h, int mode, const np_addr *addr, int *err)
{
    *err = 0;
    uint32_t wmode = 0;
    if (!wire_mode(mode, &wmode, err)) return 0;
    void *reply = nullptr;
    int ok = 0;
    if (ndmpGetVersion(h->conn) == 3) {
        ndmp_mover_connect_request_v3 q{wmode, {}};
        if (np__np_to_ndmp_addr_v2_3(addr, &q.addr, err) == 0) return 0;
        ok = kd::np::exchange(h, 0xA09, &q, &reply, 0, err);
        // The exchange reads the converted address through q, so it is freed only afterwards,
        // whether or not the request succeeded.
        np__free_ndmp_addr_v2_3(&q.addr);
    } else {
        ndmp_mover_connect_request q{wmode, {}};
        if (np__np_to_ndmp_addr(addr, &q.addr, err) == 0) return 0;
        ok = kd::np::exchange(h, 0xA09, &q, &reply, 0, err);
        np__free_ndmp_addr(&q.addr);
    }
    kd::np::release(h);
    return ok;
}

} // extern "C"
