// MOVER requests of the session: checked here, carried out by the mover
// service, which the first TAPE_OPEN starts; and the session's own halt of
// a mover whose service does not answer.
#include <cstring>
#include <vector>

#include "platform/diagnostics/measurement_timers.h"
#include "platform/logs/terminal_output.h"
#include "platform/memory/memory.h"
#include "programs/kdndmpd/internal/ndmpd_internal.h"
#include "programs/kdndmpd/services/internal/ndmpd_area_internal.h"
#include "programs/kdndmpd/services/internal/ndmpd_service_internal.h"
#include "programs/kdndmpd/services/ndmpd_device.h"
#include "programs/kdndmpd/services/ndmpd_mover.h"
#include "programs/kdndmpd/services/ndmpd_mover_bodies.h"
#include "programs/kdndmpd/session/ndmpd_handlers.h"

namespace
{

using kd::ndmpd::session_of;

// Request codes given to send_first, one per MOVER request forwarded to the service. Requests,
// waits and answers go through the same s->mover_pw, so a handler finishes one exchange before it
// starts another.
constexpr uint32_t kGetState = 0xA00, kListen = 0xA01, kContinue = 0xA02, kAbort = 0xA03,
                   kStop = 0xA04, kSetWindow = 0xA05, kRead = 0xA06, kClose = 0xA07,
                   kSetRecordSize = 0xA08, kConnect = 0xA09;

// R{} zeroes the reply, so a failure carries nothing but its error. R must be the reply body the
// DMA expects for that request and version; the default suits requests answered by an error alone.
template <typename R = ndmp_error_reply> void reply_error(ndmp_connection *conn, uint32_t error)
{
    R r{};
    r.error = error;
    ndmpdSendReply(conn, &r);
}

// Must hold before state_of or tape_of is used: the null tests come first because the flag itself
// lives in the area. A null session counts as not started, so handlers need no test of their own.
bool started(const ndmpd_session *s)
{
    return s != nullptr && s->mover_area != nullptr &&
           *kd::ndmpd::byte_at(s->mover_area, NDMPD_SA_STARTED) != 0;
}

// Reads the state straight from the area, with no message to the service, so a handler can refuse
// a request without a round trip. The area must exist; there is no null test here.
uint32_t state_of(const ndmpd_session *s)
{
    return kd::ndmpd::field<uint32_t>(s->mover_area, NDMPD_SA_MOVER_STATE);
}

// The session writes the state itself in two cases: ndmpdMoverError halts the mover, and
// ndmpdMoverStop makes it idle when the service gave no answer.
void set_state(ndmpd_session *s, uint32_t state)
{
    kd::ndmpd::set_field<uint32_t>(s->mover_area, NDMPD_SA_MOVER_STATE, state);
}

// The two types hold their halves in opposite order: the NDMP quad high word first, ndmpd_u64 low
// word first. The value 0x100000002 is {1, 2} as a quad and {2, 1} as an ndmpd_u64, so a plain
// byte copy would swap the halves.
ndmp_u_quad quad(ndmpd_u64 v)
{
    return {v.high, v.low};
}

ndmpd_u64 words(ndmp_u_quad q)
{
    return {q.low, q.high};
}

// Sends the request's first message. False after the failed wait's reply.
bool send_first(ndmpd_session *s, uint32_t code, const void *body, size_t size)
{
    // Nothing is sent to the DMA from here; on false the caller still owes the reply. After true,
    // await and then take_answer must follow on the same mover_pw.
    return kd::ndmpd::send_request(&s->mover_pw, s->mover_area, code, body, size);
}

// Waits for the answer of who's request. On a failed wait: false, the DMA
// told and the mover halted (unless quiet, for STOP).
bool await(ndmpd_session *s, const char *who, bool quiet = false)
{
    int err = 0;
    if (ndmpdWaitReply(s, s->mover_area, &s->mover_pw, &err)) return true;
    // Quiet skips both the log line and the halt. STOP runs on a mover that is already HALTED and
    // settles the state itself.
    if (quiet) return false;
    ndmpdApiLog(s, 0, NDMPD_LOG_ERROR, 1, "%s:   trouble waiting for reply from service\n", who);
    // The halt comes before the caller's error reply, so a DMA that is due a halted notice is sent
    // it ahead of the answer to its request.
    ndmpdMoverError(s, NDMPD_HALT_INTERNAL_ERROR);
    return false;
}

// A request of one message whose answer is its error alone.
void forward_error(ndmp_connection *conn, ndmpd_session *s, uint32_t code, const void *body,
                   size_t size, const char *who, uint32_t *answered = nullptr)
{
    // Exactly one reply leaves on each path: an undefined error if sending, waiting or reading the
    // answer fails, otherwise the error the service gave, passed on unchanged.
    if (!send_first(s, code, body, size)) return reply_error(conn, NDMPD_UNDEFINED_ERR);
    if (!await(s, who)) return reply_error(conn, NDMPD_UNDEFINED_ERR);
    std::vector<unsigned char> a;
    int err = 0;
    if (!kd::ndmpd::take_answer(&s->mover_pw, s->mover_area, true, &a, &err))
        return reply_error(conn, NDMPD_UNDEFINED_ERR);
    uint32_t error = 0;
    // The answer is a plain byte buffer, so the error is copied out rather than read through a
    // cast pointer, which could break alignment and aliasing rules.
    std::memcpy(&error, a.data(), 4);
    // Written only once the service has answered. A caller that tests the value must preset it to
    // something other than success, as ndmpdMoverClose does.
    if (answered != nullptr) *answered = error;
    reply_error(conn, error);
}

// The answered state, or false after the reply.
template <typename R>
bool fetch_state(ndmp_connection *conn, ndmpd_session *s, ndmpd_mover_state_answer *out)
{
    std::vector<unsigned char> a;
    int err = 0;
    // The steps short-circuit: nothing is awaited if the send failed, and no answer is taken if
    // the wait failed. R gives the failure reply the same layout as the success reply of the
    // calling version.
    if (!send_first(s, kGetState, nullptr, 0) || !await(s, "ndmpdMoverGetState") ||
        !kd::ndmpd::take_answer(&s->mover_pw, s->mover_area, true, &a, &err)) {
        reply_error<R>(conn, NDMPD_UNDEFINED_ERR);
        return false;
    }
    // True means that an answer arrived, not that it reports success; its error travels on through
    // common_state.
    std::memcpy(out, a.data(), sizeof *out);
    return true;
}

// A template because the three reply versions are separate types that share these field names.
// What differs is left to the handlers: the byte count (data_written or bytes_moved), the mode and
// the address.
template <typename R> void common_state(R *r, const ndmpd_mover_state_answer &a)
{
    r->error = a.error;
    r->state = a.state;
    r->pause_reason = a.pause_reason;
    r->halt_reason = a.halt_reason;
    r->record_size = a.record_size;
    r->record_num = a.record_num;
    r->seek_position = quad(a.seek_position);
    r->bytes_left_to_read = quad(a.bytes_left_to_read);
    r->window_offset = quad(a.window_offset);
    r->window_length = quad(a.window_length);
}

// Covers LISTEN for all versions; ndmpdMoverListen refuses RDS and RDMA below version 4 before it
// gets here. CONNECT has a narrower test of its own, without LOCAL and IPC.
bool valid_type(uint32_t t)
{
    return t == NDMP_ADDR_LOCAL || t == NDMP_ADDR_TCP || t == NDMP_ADDR_IPC ||
           t == NDMP_ADDR_TCP6 || t == NDMP_ADDR_RDS || t == NDMP_ADDR_RDMA;
}

// The answered address list of a version-4 TCP listen into r. False after
// the reply.
bool read_listen_list(ndmp_connection *conn, ndmpd_session *s, uint32_t type,
                      ndmp_mover_listen_reply *r, std::vector<ndmp_tcp_addr> *v4,
                      std::vector<ndmp_tcp6_addr> *v6)
{
    // Just two entry layouts exist here: TCP6 has its own, and every other type passed in, RDS and
    // RDMA included, is read as IPv4 entries.
    const bool six = type == NDMP_ADDR_TCP6;
    const size_t entry = six ? NDMPD_ADDR_ENTRY_TCP6 : NDMPD_ADDR_ENTRY_TCP;
    std::vector<unsigned char> a;
    uint32_t total = 0;
    size_t have = 0;
    // The total is known only from the first message, hence the forced first pass. With a total of
    // 5 sent as 3 and 2, have goes 0, 3, 5 and the second pass asks take_answer for a continuation
    // with first false.
    for (bool first = true; first || have < total; first = false) {
        int err = 0;
        if (!kd::ndmpd::take_answer(&s->mover_pw, s->mover_area, first, &a, &err)) {
            reply_error<ndmp_mover_listen_reply>(conn, NDMPD_UNDEFINED_ERR);
            ndmpdApiLog(s, 0, NDMPD_LOG_ERROR, 1,
                        "ndmpdMoverListen:    trouble waiting for reply from mover service\n");
            return false;
        }
        ndmpd_addr_list_header h;
        std::memcpy(&h, a.data(), sizeof h);
        if (first) {
            // In the first message this header word is the service's error. On an error no entries
            // are read and the result is still true: r carries the error and the caller sends it.
            r->error = h.error_or_mode;
            if (h.error_or_mode != NDMP_NO_ERR) return true;
            total = h.total;
            // Checked before any entry is stored, so the announced total cannot make the vectors
            // grow beyond the limit.
            if (total > NDMPD_ADDR_LIST_MAX) {
                reply_error<ndmp_mover_listen_reply>(conn, NDMP_NO_MEM_ERR);
                return false;
            }
        }
        // have never exceeds total, so the unsigned subtraction cannot wrap. With total 5 and have
        // 3, a count of 3 is refused because 2 are left. The second test keeps the entry copies
        // below inside the received buffer.
        if (h.count > total - have || sizeof h + h.count * entry > a.size()) {
            reply_error<ndmp_mover_listen_reply>(conn, NDMPD_UNDEFINED_ERR);
            return false;
        }
        for (uint32_t i = 0; i < h.count; ++i) {
            const unsigned char *at = a.data() + sizeof h + i * entry;
            if (six) {
                ndmpd_tcp6_entry e;
                std::memcpy(&e, at, sizeof e);
                ndmp_tcp6_addr t{};
                std::memcpy(t.ip6_addr, e.ipv6, 16);
                t.port = static_cast<uint16_t>(e.port);
                v6->push_back(t);
            } else {
                ndmpd_tcp_entry e;
                std::memcpy(&e, at, sizeof e);
                v4->push_back(ndmp_tcp_addr{e.ipv4, static_cast<uint16_t>(e.port), 0, nullptr});
            }
        }
        have += h.count;
        if (total == 0) break;
    }
    // The pointers are taken after the last push_back, since growth can move a vector's storage.
    // The vectors belong to the caller and must live until the reply has been sent.
    r->connect_addr.addr_type = type;
    if (six) {
        r->connect_addr.u.tcp6.tcp6_len = static_cast<uint32_t>(v6->size());
        r->connect_addr.u.tcp6.tcp6_val = v6->data();
    } else {
        r->connect_addr.u.tcp.tcp_len = static_cast<uint32_t>(v4->size());
        r->connect_addr.u.tcp.tcp_val = v4->data();
    }
    return true;
}

} // namespace

extern "C" {

// Halts the mover from the session's side: marks the area HALTED, tells the DMA unless that was
// done before, then resets three timers. It sends no message to the service, so it works when the
// service is the thing that failed.
void ndmpdMoverError(ndmpd_session *s, uint32_t reason)
{
    if (s == nullptr || s->mover_area == nullptr) return;
    const uint32_t state = state_of(s);
    // An idle mover has nothing to halt and a halted one has been dealt with, so a repeated call
    // sends no second notice and leaves the timers alone.
    if (state == NDMPD_MOVER_HALTED || state == NDMPD_MOVER_IDLE) return;
    set_state(s, NDMPD_MOVER_HALTED);
    // A service found dead has been reported halted already.
    if (!s->mover_gone_told) {
        // Set before the send, so a notice that fails is logged and not tried again by a later
        // halt.
        s->mover_gone_told = true;
        // The message code is the same for all versions, but the body is not: before version 4 it
        // has a text field beside the reason.
        if (ndmpGetVersion(s->connection) < 4) {
            ndmp_notify_halted_request_v2_3 body{reason, const_cast<char *>("")};
            if (ndmpSendRequest(s->connection, 0x503, 0, &body, nullptr) < 0)
                tio__printf(7, "ndmpdMoverError: error sending notify_mover_halted request\n");
        } else {
            ndmp_notify_halted_post body{reason};
            if (ndmpSendRequest(s->connection, 0x503, 0, &body, nullptr) < 0)
                tio__printf(7, "ndmpdMoverError: error sending notify_mover_halted post\n");
        }
    }
    // Reached also when the notice was skipped because the DMA had been told already; the timer
    // calls' errors are not looked at.
    int err = 0;
    tmr__set(3, 0, &err);
    tmr__set(5, 0, &err);
    tmr__set(4, 0, &err);
}

void ndmpMoverGetStateV2(ndmp_connection *conn, void *)
{
    ndmpd_session *s = session_of(conn);
    ndmp_mover_get_state_reply_v2 r{};
    // A mover without a service is answered with a zeroed reply rather than an error, so a DMA may
    // ask for the state before it opens a tape.
    if (!started(s)) {
        tio__printf(3, "(mover get state V2)       : service not started\n");
        ndmpdSendReply(conn, &r);
        return;
    }
    ndmpd_mover_state_answer a{};
    // fetch_state has already replied on failure; another reply here would answer the same request
    // twice.
    if (!fetch_state<ndmp_mover_get_state_reply_v2>(conn, s, &a)) return;
    common_state(&r, a);
    r.data_written = quad(a.bytes_moved);
    ndmpdSendReply(conn, &r);
}

void ndmpMoverGetStateV3(ndmp_connection *conn, void *)
{
    ndmpd_session *s = session_of(conn);
    ndmp_mover_get_state_reply_v3 r{};
    // The address stays LOCAL unless the service reports TCP. This reply has room for one IPv4
    // address, so a TCP6 connection also shows as LOCAL.
    r.data_connection_addr.addr_type = NDMP_ADDR_LOCAL;
    if (!started(s)) {
        tio__printf(3, "(mover get state V3)       : service not started\n");
        ndmpdSendReply(conn, &r);
        return;
    }
    ndmpd_mover_state_answer a{};
    if (!fetch_state<ndmp_mover_get_state_reply_v3>(conn, s, &a)) return;
    common_state(&r, a);
    r.data_written = quad(a.bytes_moved);
    if (a.addr_type == NDMP_ADDR_TCP) {
        r.data_connection_addr.addr_type = NDMP_ADDR_TCP;
        r.data_connection_addr.u.tcp.ip_addr = a.ipv4;
        r.data_connection_addr.u.tcp.port = static_cast<uint16_t>(a.port);
    }
    ndmpdSendReply(conn, &r);
}

void ndmpMoverGetState(ndmp_connection *conn, void *)
{
    ndmpd_session *s = session_of(conn);
    ndmp_mover_get_state_reply r{};
    r.data_connection_addr.addr_type = NDMP_ADDR_LOCAL;
    if (!started(s)) {
        tio__printf(3, "(mover get state)       : service not started\n");
        // With no service there is no transfer direction to report, so the mode is set explicitly
        // instead of being left at the zero of the fresh reply.
        r.mode = NDMPD_MOVER_MODE_NOACTION;
        ndmpdSendReply(conn, &r);
        return;
    }
    ndmpd_mover_state_answer a{};
    if (!fetch_state<ndmp_mover_get_state_reply>(conn, s, &a)) return;
    common_state(&r, a);
    r.mode = a.mode;
    r.bytes_moved = quad(a.bytes_moved);
    // Both addresses are declared outside the branches because the reply holds pointers to them:
    // they must still exist when ndmpdSendReply runs at the end.
    ndmp_tcp_addr tcp{a.ipv4, static_cast<uint16_t>(a.port), 0, nullptr};
    ndmp_tcp6_addr tcp6{};
    if (a.addr_type == NDMP_ADDR_TCP) {
        r.data_connection_addr.addr_type = NDMP_ADDR_TCP;
        r.data_connection_addr.u.tcp.tcp_len = 1;
        r.data_connection_addr.u.tcp.tcp_val = &tcp;
    } else if (a.addr_type == NDMP_ADDR_TCP6) {
        std::memcpy(tcp6.ip6_addr, a.ipv6, 16);
        tcp6.port = static_cast<uint16_t>(a.port6);
        r.data_connection_addr.addr_type = NDMP_ADDR_TCP6;
        r.data_connection_addr.u.tcp6.tcp6_len = 1;
        r.data_connection_addr.u.tcp6.tcp6_val = &tcp6;
    }
    ndmpdSendReply(conn, &r);
}

// Checks the arguments first, then that the service runs, then that the mover is idle, so bad
// arguments are reported as such whatever the state. What follows depends on the version and
// address type: a fixed answer with one address, an address list, or an error alone.
void ndmpdMoverListen(ndmp_connection *conn, void *body)
{
    ndmpd_session *s = session_of(conn);
    auto *req = static_cast<ndmp_mover_listen_request *>(body);
    const uint16_t version = ndmpGetVersion(conn);
    // The listen reply differs by version, so every refusal made here goes through this choice.
    // read_listen_list needs none, as it runs for version 4 and later only.
    auto refuse = [&](uint32_t error) {
        if (version < 4)
            reply_error<ndmp_mover_listen_reply_v2_3>(conn, error);
        else
            reply_error<ndmp_mover_listen_reply>(conn, error);
    };
    if (version < 4 && (req->addr_type == NDMP_ADDR_RDS || req->addr_type == NDMP_ADDR_RDMA)) {
        tio__printf(7, "(mover listen)         failed (address type is invalid for NDMP ver %d)\n",
                    version);
        refuse(NDMP_ILLEGAL_ARGS_ERR);
        ndmpdApiLog(s, 0, NDMPD_LOG_ERROR, 1,
                    "NDMP_MOVER_LISTEN failed with illegal args because the address type is "
                    "invalid.\n");
        return;
    }
    if (req->mode > NDMPD_MOVER_MODE_WRITE || !valid_type(req->addr_type)) {
        tio__printf(1, "(mover listen)         failed (address type is invalid)\n");
        refuse(NDMP_ILLEGAL_ARGS_ERR);
        ndmpdApiLog(s, 0, NDMPD_LOG_ERROR, 1,
                    "NDMP_MOVER_LISTEN failed with illegal args because the address type is "
                    "invalid or mover mode is bad.\n");
        return;
    }
    if (!started(s)) {
        tio__printf(1, "(mover listen)       illegal state: service not started\n");
        return refuse(NDMP_ILLEGAL_STATE_ERR);
    }
    // Only an idle mover takes a new data connection: from any other state
    // the one it holds would be left behind.
    if (state_of(s) != NDMPD_MOVER_IDLE) {
        tio__printf(1, "(mover listen)       illegal state: not idle\n");
        return refuse(NDMP_ILLEGAL_STATE_ERR);
    }
    ndmpd_mover_listen_body b{req->mode, req->addr_type};
    if (!send_first(s, kListen, &b, sizeof b) || !await(s, "ndmpdMoverListen"))
        return refuse(NDMPD_UNDEFINED_ERR);
    std::vector<unsigned char> a;
    int err = 0;
    // Older versions take one answer of fixed size. The reply names an address for TCP and just
    // the type for IPC; other accepted types come back as LOCAL.
    if (version < 4) {
        if (!kd::ndmpd::take_answer(&s->mover_pw, s->mover_area, true, &a, &err))
            return refuse(NDMPD_UNDEFINED_ERR);
        ndmpd_mover_listen_answer_v3 ans;
        std::memcpy(&ans, a.data(), sizeof ans);
        ndmp_mover_listen_reply_v2_3 r{};
        r.error = ans.error;
        r.data_connection_addr.addr_type = NDMP_ADDR_LOCAL;
        if (req->addr_type == NDMP_ADDR_TCP) {
            r.data_connection_addr.addr_type = NDMP_ADDR_TCP;
            r.data_connection_addr.u.tcp.ip_addr = ans.ipv4;
            r.data_connection_addr.u.tcp.port = static_cast<uint16_t>(ans.port);
        } else if (req->addr_type == NDMP_ADDR_IPC) {
            r.data_connection_addr.addr_type = NDMP_ADDR_IPC;
        }
        ndmpdSendReply(conn, &r);
        return;
    }
    ndmp_mover_listen_reply r{};
    // Set before the list is read, so a reply that carries the service's error still names the
    // requested type, with an empty list.
    r.connect_addr.addr_type = req->addr_type;
    if (req->addr_type == NDMP_ADDR_TCP || req->addr_type == NDMP_ADDR_TCP6 ||
        req->addr_type == NDMP_ADDR_RDS || req->addr_type == NDMP_ADDR_RDMA) {
        // Owned here because r will point into them; they outlive the send below.
        std::vector<ndmp_tcp_addr> v4;
        std::vector<ndmp_tcp6_addr> v6;
        if (!read_listen_list(conn, s, req->addr_type, &r, &v4, &v6)) return;
        ndmpdSendReply(conn, &r);
        return;
    }
    if (!kd::ndmpd::take_answer(&s->mover_pw, s->mover_area, true, &a, &err))
        return refuse(NDMPD_UNDEFINED_ERR);
    // LOCAL and IPC have no address to list, so of this answer only the leading error is used.
    std::memcpy(&r.error, a.data(), 4);
    ndmpdSendReply(conn, &r);
}

// Copies the DMA's addresses into the service's entry layout, checks them, and sends them in as
// many messages as the slot size requires. The service is awaited once, after the last message,
// and its error is the reply.
void ndmpdMoverConnect(ndmp_connection *conn, void *body)
{
    ndmpd_session *s = session_of(conn);
    const uint16_t version = ndmpGetVersion(conn);
    if (!started(s)) return reply_error(conn, NDMP_ILLEGAL_STATE_ERR);
    uint32_t mode = 0, type = 0;
    std::vector<ndmpd_tcp_entry> v4;
    std::vector<ndmpd_tcp6_entry> v6;
    if (version < 4) {
        auto *req = static_cast<ndmp_mover_connect_request_v3 *>(body);
        mode = req->mode;
        type = req->addr.addr_type;
        if (type == NDMP_ADDR_TCP) v4.push_back({req->addr.u.tcp.ip_addr, req->addr.u.tcp.port, 0});
    } else {
        auto *req = static_cast<ndmp_mover_connect_request *>(body);
        mode = req->mode;
        type = req->addr.addr_type;
        // A missing or overlong list is not copied. The vector stays empty, and the test for empty
        // lists below turns that into an illegal-arguments reply.
        if (type == NDMP_ADDR_TCP && req->addr.u.tcp.tcp_val != nullptr &&
            req->addr.u.tcp.tcp_len <= NDMPD_ADDR_LIST_MAX)
            for (uint32_t i = 0; i < req->addr.u.tcp.tcp_len; ++i)
                v4.push_back(
                    {req->addr.u.tcp.tcp_val[i].ip_addr, req->addr.u.tcp.tcp_val[i].port, 0});
        if (type == NDMP_ADDR_TCP6 && req->addr.u.tcp6.tcp6_val != nullptr &&
            req->addr.u.tcp6.tcp6_len <= NDMPD_ADDR_LIST_MAX)
            for (uint32_t i = 0; i < req->addr.u.tcp6.tcp6_len; ++i) {
                ndmpd_tcp6_entry e{};
                std::memcpy(e.ipv6, req->addr.u.tcp6.tcp6_val[i].ip6_addr, 16);
                e.port = req->addr.u.tcp6.tcp6_val[i].port;
                v6.push_back(e);
            }
    }
    // RDS and RDMA pass here so that they can be refused as unsupported rather than illegal. A
    // TCP6 request below version 4 fails here, because no address was copied for it.
    if (mode > NDMPD_MOVER_MODE_WRITE ||
        (type != NDMP_ADDR_TCP && type != NDMP_ADDR_TCP6 && type != NDMP_ADDR_RDS &&
         type != NDMP_ADDR_RDMA) ||
        ((type == NDMP_ADDR_TCP || type == NDMP_ADDR_TCP6) && v4.empty() && v6.empty())) {
        reply_error(conn, NDMP_ILLEGAL_ARGS_ERR);
        ndmpdApiLog(s, 0, NDMPD_LOG_ERROR, 1,
                    "NDMP_MOVER_CONNECT failed with illegal args because address type or mover "
                    "mode is incorrect.\n");
        return;
    }
    const ndmpd_tape_record *tape = kd::ndmpd::tape_of(s->mover_area);
    // A mover in READ mode takes data from the connection and writes it to tape, which a tape
    // opened for reading does not permit. A negative handle means no tape is open, and then the
    // mode is not compared.
    if (mode == NDMPD_MOVER_MODE_READ && tape->handle >= 0 && tape->open_mode == NDMPD_TAPE_READ)
        return reply_error(conn, NDMP_PERMISSION_ERR);
    // The transports beside TCP come with the data service.
    if (type == NDMP_ADDR_RDS || type == NDMP_ADDR_RDMA)
        return reply_error(conn, NDMP_NOT_SUPPORTED_ERR);
    // Tested last, so a connect that is also unsupported or not permitted gets that error even
    // when the mover is busy.
    if (state_of(s) != NDMPD_MOVER_IDLE) return reply_error(conn, NDMP_ILLEGAL_STATE_ERR);
    const bool six = type == NDMP_ADDR_TCP6;
    const size_t entry = six ? NDMPD_ADDR_ENTRY_TCP6 : NDMPD_ADDR_ENTRY_TCP;
    const uint32_t slot = kd::ndmpd::message_slot_size(s->mover_area);
    // Entries that fit in one message slot after the list header. If 10 fit and the DMA named 25,
    // the loop below sends 10, 10 and 5. Empty lists were refused above, so at least one message
    // goes out.
    const uint32_t capacity = static_cast<uint32_t>((slot - NDMPD_ADDR_LIST_HEADER) / entry);
    const uint32_t total = static_cast<uint32_t>(six ? v6.size() : v4.size());
    std::vector<unsigned char> msg(slot);
    uint32_t sent = 0;
    for (bool first = true; sent < total; first = false) {
        const uint32_t here = total - sent < capacity ? total - sent : capacity;
        // Mode, type and total are repeated in every message; only the last field, the count in
        // this message, varies.
        ndmpd_addr_list_header h{mode, type, total, here};
        std::memcpy(msg.data(), &h, sizeof h);
        const void *from = six ? static_cast<const void *>(v6.data() + sent)
                               : static_cast<const void *>(v4.data() + sent);
        // The vectors hold entries in the layout that is sent, so a run of them is copied in one
        // piece. This needs the entry size constants to equal the sizes of the two structs.
        std::memcpy(msg.data() + sizeof h, from, here * entry);
        int err = 0;
        const size_t size = sizeof h + here * entry;
        // The first message opens the request under its code; the later ones continue it through
        // send_more and carry no code.
        const bool ok =
            first ? send_first(s, kConnect, msg.data(), size)
                  : kd::ndmpd::send_more(&s->mover_pw, s->mover_area, msg.data(), size, &err);
        if (!ok) {
            reply_error(conn, NDMPD_UNDEFINED_ERR);
            ndmpdApiLog(s, 0, NDMPD_LOG_ERROR, 1,
                        "ndmpdMoverConnect:    trouble waiting for reply from mover service\n");
            return;
        }
        sent += here;
    }
    if (!await(s, "ndmpdMoverConnect")) return reply_error(conn, NDMPD_UNDEFINED_ERR);
    std::vector<unsigned char> a;
    int err = 0;
    if (!kd::ndmpd::take_answer(&s->mover_pw, s->mover_area, true, &a, &err))
        return reply_error(conn, NDMPD_UNDEFINED_ERR);
    uint32_t error = 0;
    std::memcpy(&error, a.data(), 4);
    reply_error(conn, error);
}

void ndmpdMoverContinue(ndmp_connection *conn, void *)
{
    ndmpd_session *s = session_of(conn);
    // started comes first since state_of needs the area. Only a paused mover can go on; any other
    // state is refused without asking the service.
    if (!started(s) || state_of(s) != NDMPD_MOVER_PAUSED) {
        tio__printf(1, "(mover continue)       illegal state: not paused\n");
        return reply_error(conn, NDMP_ILLEGAL_STATE_ERR);
    }
    forward_error(conn, s, kContinue, nullptr, 0, "ndmpdMoverContinue");
}

void ndmpdMoverAbort(ndmp_connection *conn, void *)
{
    ndmpd_session *s = session_of(conn);
    if (!started(s)) {
        tio__printf(1, "(mover abort)       aborted (illegal state: idle)\n");
        return reply_error(conn, NDMP_ILLEGAL_STATE_ERR);
    }
    // Aborting a halted mover succeeds without a message to the service. Other states, idle
    // included, are forwarded and the service decides.
    if (state_of(s) == NDMPD_MOVER_HALTED) {
        tio__printf(3, "(mover abort)    abort is a no-op\n");
        return reply_error(conn, NDMP_NO_ERR);
    }
    forward_error(conn, s, kAbort, nullptr, 0, "ndmpdMoverAbort");
}

// Takes a halted mover back to idle, after which LISTEN and CONNECT pass their state check again.
void ndmpdMoverStop(ndmp_connection *conn, void *)
{
    ndmpd_session *s = session_of(conn);
    if (!started(s) || state_of(s) != NDMPD_MOVER_HALTED) {
        tio__printf(1, "(mover stop)    stop failed (illegal state: not halted)\n");
        return reply_error(conn, NDMP_ILLEGAL_STATE_ERR);
    }
    // A failed send or wait still ends in success for the DMA, unlike in the other handlers: the
    // session sets the mover idle itself. An answer that cannot be read, further down, is reported
    // as an error.
    if (!send_first(s, kStop, nullptr, 0) || !await(s, "ndmpdMoverStop", true)) {
        // A service that does not answer holds nothing the DMA can stop.
        set_state(s, NDMPD_MOVER_IDLE);
        return reply_error(conn, NDMP_NO_ERR);
    }
    std::vector<unsigned char> a;
    int err = 0;
    if (!kd::ndmpd::take_answer(&s->mover_pw, s->mover_area, true, &a, &err))
        return reply_error(conn, NDMPD_UNDEFINED_ERR);
    uint32_t error = 0;
    std::memcpy(&error, a.data(), 4);
    // Done whatever error the service answered, and before the DMA gets its reply.
    kd::ndmpd::release_qmt_mover(s);
    reply_error(conn, error);
    if (error == NDMP_NO_ERR) tio__printf(1, "(mover stop)           stop (ok)\n");
}

void ndmpdMoverSetWindow(ndmp_connection *conn, void *body)
{
    ndmpd_session *s = session_of(conn);
    auto *req = static_cast<ndmp_mover_window_request *>(body);
    const uint16_t version = ndmpGetVersion(conn);
    // Without a started service the state must not be read, as there may be no area; HALTED stands
    // in because no version allows a window in that state.
    const uint32_t state = started(s) ? state_of(s) : NDMPD_MOVER_HALTED;
    // A paused mover takes a new window in any version. The first window differs: before version 4
    // it is set while listening, from version 4 on while idle. So a version 3 request on an idle
    // mover is refused, and a version 4 one is forwarded.
    const bool allowed = started(s) && (state == NDMPD_MOVER_PAUSED ||
                                        (version < 4 && state == NDMPD_MOVER_LISTEN) ||
                                        (version >= 4 && state == NDMPD_MOVER_IDLE));
    if (!allowed) {
        tio__printf(1, "(mover set window)     failed (illegal state)\n");
        return reply_error(conn, NDMP_ILLEGAL_STATE_ERR);
    }
    ndmpd_mover_window_body b{words(req->offset), words(req->length)};
    forward_error(conn, s, kSetWindow, &b, sizeof b, "ndmpdMoverSetWindow");
}

// Shares its request and body layout with SET_WINDOW, an offset and a length. Only the started
// service is checked here; whether the mover's state allows the read is for the service to answer.
void ndmpdMoverRead(ndmp_connection *conn, void *body)
{
    ndmpd_session *s = session_of(conn);
    auto *req = static_cast<ndmp_mover_window_request *>(body);
    if (!started(s)) {
        tio__printf(1, "(mover read)       failed (not active | not recovery)\n");
        return reply_error(conn, NDMP_ILLEGAL_STATE_ERR);
    }
    ndmpd_mover_window_body b{words(req->offset), words(req->length)};
    forward_error(conn, s, kRead, &b, sizeof b, "ndmpdMoverRead");
}

void ndmpdMoverClose(ndmp_connection *conn, void *)
{
    ndmpd_session *s = session_of(conn);
    const uint16_t version = ndmpGetVersion(conn);
    // Below version 4 a listening mover has no connection yet and gets its own log line. The DMA
    // sees the same illegal-state error as for any other mover that is not paused.
    if (!started(s) || (version < 4 && state_of(s) == NDMPD_MOVER_LISTEN)) {
        tio__printf(1,
                    "(mover close)          failed (illegal state: no established connection)\n");
        return reply_error(conn, NDMP_ILLEGAL_STATE_ERR);
    }
    if (state_of(s) != NDMPD_MOVER_PAUSED) {
        tio__printf(1, "(mover close)          failed (illegal state: not paused)\n");
        return reply_error(conn, NDMP_ILLEGAL_STATE_ERR);
    }
    // Preset to a value other than success: forward_error leaves it alone when no answer came, and
    // the closing message must not be logged then.
    uint32_t error = 1;
    forward_error(conn, s, kClose, nullptr, 0, "ndmpdMoverClose", &error);
    if (error == NDMP_NO_ERR) tio__printf(1, "(mover close)          closing data connection\n");
}

void ndmpdMoverSetRecordSize(ndmp_connection *conn, void *body)
{
    ndmpd_session *s = session_of(conn);
    auto *req = static_cast<ndmp_mover_set_record_size_request *>(body);
    // A DMA may size the mover's records before it opens the tape (the mover
    // is IDLE then): the request starts the mover service rather than being
    // refused, and the service's own state rule answers it.
    if (s != nullptr && s->mover_area == nullptr) {
        if (!kd::ndmpd::start_mover_service(conn, s)) return;
    } else if (!started(s)) {
        // Reached for a null session, or for an area whose service is not marked started. Past
        // this point s is known to be non-null.
        return reply_error(conn, NDMP_ILLEGAL_STATE_ERR);
    }
    // Sizing the records is how a DMA readies the mover for a data
    // transfer; one that only labels or mounts a tape never does. The data
    // service starts now, coming up while the DMA sets the transfer up.
    kd::ndmpd::prestart_data_service(s, ndmpGetVersion(conn));
    // The service gets the raw bytes of this variable, so its type fixes the message at four
    // bytes.
    uint32_t size = req->len;
    forward_error(conn, s, kSetRecordSize, &size, sizeof size, "ndmpdMoverSetRecordSize");
}

} // extern "C"
