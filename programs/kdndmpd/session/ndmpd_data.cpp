// DATA requests of the session: checked here, carried out by the data
// service, which the first DATA_CONNECT starts. Lists that do not fit one
// message slot (addresses, environment, names) go slot by slot, each slot
// repeating the body header with its own count.
#include <cstring>
#include <vector>

#include "platform/logs/terminal_output.h"
#include "programs/kdndmpd/internal/ndmpd_internal.h"
#include "programs/kdndmpd/services/internal/ndmpd_area_internal.h"
#include "programs/kdndmpd/services/ndmpd_data.h"
#include "programs/kdndmpd/session/ndmpd_handlers.h"

namespace
{

using kd::ndmpd::byte_at;
using kd::ndmpd::fence;
using kd::ndmpd::field;
using kd::ndmpd::session_of;
using kd::ndmpd::set_field;

// Sends a reply that has nothing but its error set; all other fields are zero. R must be the
// layout the DMA expects for the request, which is why the GET_STATE handlers name their own. The
// error may also be NDMP_NO_ERR, which makes this the plain success reply.
template <typename R = ndmp_error_reply> void reply_error(ndmp_connection *conn, uint32_t error)
{
    R r{};
    r.error = error;
    ndmpdSendReply(conn, &r);
}

// Reads the state from the area without asking the service. The area must exist, so callers test
// for it first.
uint32_t data_state(const ndmpd_session *s)
{
    return field<uint32_t>(s->data_area, NDMPD_SA_DATA_STATE);
}

// False also when there is no area, so a caller that gets true may go on to read the area.
bool service_started(const ndmpd_session *s)
{
    return s->data_area != nullptr && *byte_at(s->data_area, NDMPD_SA_STARTED) != 0;
}

// Stores one of the ring's one-byte indexes, given as its offset within ndmpd_ring. The fences
// keep the order seen by the other side: what was written to a slot before comes first, then the
// index, then whatever follows.
void set_index(ndmpd_area *a, size_t member, uint8_t value)
{
    fence();
    *byte_at(a, NDMPD_SA_MESSAGE_RING + static_cast<int>(member)) = value;
    fence();
}

// The slot at put, cleared; null when the ring is out of shape.
unsigned char *slot_at_put(ndmpd_area *a, ndmpd_ring *r)
{
    int err = 0;
    // The check also loads the ring's current values into r, which the lines below use.
    if (!ndmpdRingCheck(a, NDMPD_SA_MESSAGE_RING, r, &err)) return nullptr;
    unsigned char *slot = kd::ndmpd::slot(a, *r, r->put);
    // Cleared whole, so that no bytes of an earlier message are left behind a shorter one.
    std::memset(slot, 0, r->slot_size);
    return slot;
}

// A new request of code: the ring reset, the first slot cleared.
unsigned char *begin_request(ndmpd_session *s, uint32_t code, ndmpd_ring *r)
{
    // The old reply mark is cleared before anything else, or the wait for this request could end
    // on the previous answer.
    ndmpd_area *a = s->data_area;
    *byte_at(a, NDMPD_SA_REPLY_READY) = 0;
    // Both indexes at 0 mean an empty ring, so the request starts in slot 0. This drops whatever
    // the ring still held.
    set_index(a, offsetof(ndmpd_ring, put), 0);
    set_index(a, offsetof(ndmpd_ring, get), 0);
    unsigned char *slot = slot_at_put(a, r);
    if (slot == nullptr) return nullptr;
    fence();
    // Written behind the fence, after the slot is clear. The service is not told yet; that happens
    // when ndmpdDataPassSlot hands over the first slot.
    set_field<uint32_t>(a, NDMPD_SA_REQUEST_CODE, code);
    return slot;
}

// What the data service answered may have taken or closed the mover's
// local path: a mover that waits for that on its own wake-up slot (it
// cannot be woken through the path's slots and the session's at once)
// learns it now rather than when its wait runs out.
void wake_waiting_mover(ndmpd_session *s)
{
    if (s->mover_area == nullptr) return;
    fence();
    // Posting is limited to a mover that has marked itself as waiting for the path; one in another
    // wait is left alone.
    if ((*byte_at(s->mover_area, NDMPD_SA_SERVICE_WAITING) & NDMPD_SA_WAITING_PATH) == 0) return;
    ndmpdpwpost(&s->mover_pw, s->mover_area, NDMPD_AREA_SERVICE);
}

// Waits for the answer and reads its first slot; false after the reply
// and the LOG for the DMA.
bool await(ndmp_connection *conn, ndmpd_session *s, const char *who,
           std::vector<unsigned char> *answer)
{
    int err = 0;
    // Both steps must succeed: the reply has to arrive, and its first slot has to be taken over
    // into answer. On false the DMA has been answered already, so the caller must return without a
    // second reply.
    if (ndmpdWaitReply(s, s->data_area, s->data_pw, &err) &&
        kd::ndmpd::take_answer(s->data_pw, s->data_area, true, answer, &err)) {
        wake_waiting_mover(s);
        return true;
    }
    reply_error(conn, NDMPD_UNDEFINED_ERR);
    ndmpdApiLog(s, 0, NDMPD_LOG_ERROR, 1, "%s:    trouble waiting for reply from data service\n",
                who);
    return false;
}

// The error word that starts an answer. The answer must hold at least 4 bytes; copying them out
// avoids any demand on alignment.
uint32_t first_word(const std::vector<unsigned char> &a)
{
    uint32_t v = 0;
    std::memcpy(&v, a.data(), 4);
    return v;
}

// The data service's state for a GET_STATE of any version; false after the
// error reply (of that version's layout) and the LOG for the DMA.
template <typename Reply>
bool ask_state(ndmp_connection *conn, ndmpd_session *s, const char *who,
               ndmpd_data_state_answer *st)
{
    ndmpd_ring ring{};
    if (begin_request(s, NDMPD_DATA_GET_STATE, &ring) == nullptr) {
        reply_error<Reply>(conn, NDMPD_UNDEFINED_ERR);
        return false;
    }
    int posted = 0;
    uint32_t room = 0;
    // With no slot and no header nothing is written: the cleared slot is handed over as it is, and
    // the request code says it all.
    ndmpdDataPassSlot(s, nullptr, nullptr, 0, &room, &posted, 0);
    std::vector<unsigned char> a;
    int err = 0;
    // Done here instead of through await, because the error reply must have the layout of the
    // GET_STATE version that was asked. An answer shorter than the state structure is treated like
    // a missing one, so the copy below stays within its bytes.
    if (!ndmpdWaitReply(s, s->data_area, s->data_pw, &err) ||
        !kd::ndmpd::take_answer(s->data_pw, s->data_area, true, &a, &err) ||
        a.size() < sizeof *st) {
        reply_error<Reply>(conn, NDMPD_UNDEFINED_ERR);
        ndmpdApiLog(s, 0, NDMPD_LOG_ERROR, 1,
                    "%s:    trouble waiting for reply from data service\n", who);
        return false;
    }
    std::memcpy(st, a.data(), sizeof *st);
    return true;
}

// A request without body whose answer is its error.
void forward_error(ndmp_connection *conn, ndmpd_session *s, uint32_t code, const char *who)
{
    // The service's error word goes to the DMA unchanged, NDMP_NO_ERR included.
    ndmpd_ring r{};
    if (begin_request(s, code, &r) == nullptr) return reply_error(conn, NDMPD_UNDEFINED_ERR);
    int posted = 0;
    uint32_t room = 0;
    ndmpdDataPassSlot(s, nullptr, nullptr, 0, &room, &posted, 0);
    std::vector<unsigned char> a;
    if (!await(conn, s, who, &a)) return;
    reply_error(conn, first_word(a));
}

// Answers without looking at the session's state or reaching the data service, so the result is
// the same whether or not a service runs. The warning goes to the DMA after the reply.
void not_supported(ndmp_connection *conn, const char *failure)
{
    ndmp_data_get_env_reply r{};
    r.error = NDMP_NOT_SUPPORTED_ERR;
    if (!ndmpdSendReply(conn, &r)) tio__printf(7, "%s", failure);
    ndmpdApiLog(session_of(conn), 1, NDMPD_LOG_WARNING, 1, "No DATA service is available.\n");
}

// Makes the data service the session's: the one started beside the mover,
// else a new one. False after the reply.
bool start_data(ndmp_connection *conn, ndmpd_session *s, const char *who)
{
    // Also the way out after to_qmt_mover has just made the mover's area the data area: nothing is
    // started then.
    if (s->data_area != nullptr) return true;
    const uint16_t version = ndmpGetVersion(conn);
    // Adopting is tried first; a new service is made only if there is none to adopt.
    if (kd::ndmpd::adopt_data_service(s, version) || kd::ndmpd::make_data_service(s, version))
        return true;
    reply_error(conn, NDMPD_UNDEFINED_ERR);
    ndmpdApiLog(s, 0, NDMPD_LOG_ERROR, 1, "%s:    could not start the data service", who);
    return false;
}

// A LOCAL connection to a mover that holds a QMT session: the data
// requests go to the mover's process, which runs both sides, and no data
// service is started. A data service that already runs apart would be
// left behind with its area: refused. False after the reply.
bool to_qmt_mover(ndmp_connection *conn, ndmpd_session *s, const char *who)
{
    ndmpd_area *m = s->mover_area;
    // No mover, one that has not started, or one without a QMT session: the usual data service
    // will do, and nothing is changed.
    if (m == nullptr || *byte_at(m, NDMPD_SA_STARTED) == 0 ||
        *byte_at(m, NDMPD_SA_QMT_SESSION) == 0)
        return true;
    // An area equal to the mover's is left from an earlier LOCAL connect and is fine; only a
    // separate one is refused.
    if (s->data_area != nullptr && s->data_area != m) {
        tio__printf(1, "%s:    a data service of its own runs beside the QMT mover\n", who);
        reply_error(conn, NDMP_ILLEGAL_STATE_ERR);
        return false;
    }
    // From here on both roles share one area. That equality is what release_qmt_mover and the path
    // copy in connect test for, so the area and its wake-up pointer must change together.
    s->data_area = m;
    s->data_pw = &s->mover_pw;
    return true;
}

// One address in the form it takes in a slot. Both entry layouts, IPv4 and IPv6, are copied into
// bytes, so neither may grow beyond 24; size tells how many of them count.
struct Address {
    unsigned char bytes[24];
    size_t size;
};

// Common part of both DATA_CONNECT handlers. Version 3 sends its single fixed body from body3 and
// leaves list empty; the later form sends list and ignores body3. The checks come before anything
// is started, so a refused request does not start a service.
void connect(ndmp_connection *conn, uint32_t type, const std::vector<Address> &list, bool v3,
             const ndmpd_data_connect_v3 &body3)
{
    ndmpd_session *s = session_of(conn);
    const char *who = v3 ? "ndmpdDataConnectv3" : "ndmpdDataConnect";
    // Comes first, because a QMT session that has ended would otherwise leave the mover's area in
    // place as the data area and its old state would be judged below.
    kd::ndmpd::release_qmt_mover(s);
    // No area yet counts as idle: the first connect is what starts the service.
    if (s->data_area != nullptr && data_state(s) != NDMPD_DATA_IDLE) {
        tio__printf(1, "(data connect)         failed (not idle state)\n");
        return reply_error(conn, NDMP_ILLEGAL_STATE_ERR);
    }
    // Version 3 knows local and IPv4 addresses only; the other three types are refused there.
    const bool known =
        type == NDMP_ADDR_LOCAL || type == NDMP_ADDR_TCP ||
        (!v3 && (type == NDMP_ADDR_TCP6 || type == NDMP_ADDR_RDS || type == NDMP_ADDR_RDMA));
    if (!known) {
        reply_error(conn, NDMP_ILLEGAL_ARGS_ERR);
        ndmpdApiLog(s, 1, NDMPD_LOG_ERROR, 1,
                    "NDMP_DATA_CONNECT failed with illegal args because address type is "
                    "incorrect.\n");
        return;
    }
    if ((type == NDMP_ADDR_RDS || type == NDMP_ADDR_RDMA) && list.size() > 1) {
        reply_error(conn, NDMP_ILLEGAL_ARGS_ERR);
        ndmpdApiLog(s, 1, NDMPD_LOG_ERROR, 1,
                    "NDMP_DATA_CONNECT failed with illegal args, only one address expected in "
                    "the connect request.\n");
        return;
    }
    // Must run before start_data, which would otherwise start a separate service beside a QMT
    // mover.
    if (type == NDMP_ADDR_LOCAL && !to_qmt_mover(conn, s, who)) return;
    if (!start_data(conn, s, who)) return;
    // A separate data service has to find the mover's local path, so the block of the area from
    // the path name up to NDMPD_SA_PNI is copied over. When both share one area there is nothing
    // to copy, and source and target would overlap.
    if (type == NDMP_ADDR_LOCAL && s->mover_area != nullptr && s->data_area != s->mover_area)
        std::memcpy(s->data_area + NDMPD_SA_DATA_PATH_NAME, s->mover_area + NDMPD_SA_DATA_PATH_NAME,
                    NDMPD_SA_PNI - NDMPD_SA_DATA_PATH_NAME);
    ndmpd_ring r{};
    unsigned char *slot = begin_request(s, NDMPD_DATA_CONNECT, &r);
    if (slot == nullptr) return reply_error(conn, NDMPD_UNDEFINED_ERR);
    int posted = 0;
    uint32_t room = 0;
    if (v3) {
        set_field<uint32_t>(s->data_area, NDMPD_SA_DATA_STATE, NDMPD_DATA_IDLE);
        // The body must fit one slot. It goes without a separate header, so the null below leaves
        // the slot as written here.
        std::memcpy(slot, &body3, sizeof body3);
        ndmpdDataPassSlot(s, slot, nullptr, 0, &room, &posted, 0);
    } else {
        // Holds the type, the total number of addresses and the number in this slot. The total is
        // repeated in each slot, the count is not: with room for 10 entries, 25 addresses go out
        // as counts 10, 10 and 5, each with the total 25.
        ndmpd_data_list_header h{type, static_cast<uint32_t>(list.size()), 0};
        room = r.slot_size - static_cast<uint32_t>(sizeof h);
        size_t at = sizeof h;
        for (size_t i = 0; i < list.size(); ++i) {
            // The slot is full: hand it over with its count and wait for the next one. The call
            // also sets room for the new slot, so just the count and the write position are reset
            // here.
            if (room < list[i].size) {
                slot = reinterpret_cast<unsigned char *>(static_cast<uintptr_t>(
                    ndmpdDataPassSlot(s, slot, &h, sizeof h, &room, &posted, 1)));
                if (slot == nullptr) return reply_error(conn, NDMPD_UNDEFINED_ERR);
                h.count = 0;
                at = sizeof h;
            }
            std::memcpy(slot + at, list[i].bytes, list[i].size);
            at += list[i].size;
            room -= static_cast<uint32_t>(list[i].size);
            ++h.count;
        }
        // The last slot goes out even with an empty list, as for a LOCAL connect: the header then
        // has total 0 and count 0.
        ndmpdDataPassSlot(s, slot, &h, sizeof h, &room, &posted, 0);
    }
    std::vector<unsigned char> a;
    if (!await(conn, s, who, &a)) return;
    reply_error(conn, first_word(a));
}

} // namespace

namespace kd::ndmpd
{

// Lets go of a data area that is really the mover's, once the mover's QMT session flag is clear.
// Only the session's pointers are dropped; the area stays with the mover. With a separate data
// service, or a QMT session still open, nothing happens.
void release_qmt_mover(ndmpd_session *s)
{
    if (s == nullptr || s->data_area == nullptr || s->data_area != s->mover_area ||
        *byte_at(s->mover_area, NDMPD_SA_QMT_SESSION) != 0)
        return;
    tio__printf(1, "(data)    the QMT mover's session has ended: no data service\n");
    s->data_area = nullptr;
    s->data_pw = nullptr;
}

} // namespace kd::ndmpd

extern "C" {

// Hands the slot at put to the data service. Without wait it returns 1; with wait it returns the
// address of the next cleared slot and sets room to what is left behind a header. 0 means failure.
// Because 1 is no address, a caller that did not wait must not write through the result.
uintptr_t ndmpdDataPassSlot(ndmpd_session *s, unsigned char *slot, const void *header,
                            uint32_t header_size, uint32_t *room, int *posted, int wait)
{
    ndmpd_area *a = s->data_area;
    // The header goes in last, as its count is known only when the slot has been filled.
    if (slot != nullptr && header != nullptr) std::memcpy(slot, header, header_size);
    ndmpd_ring r{};
    int err = 0;
    if (!ndmpdRingCheck(a, NDMPD_SA_MESSAGE_RING, &r, &err)) return 0;
    // Moving put on is what hands the slot over. The index wraps at the ring's size: with 4 slots,
    // put goes from 3 back to 0.
    set_index(a, offsetof(ndmpd_ring, put), static_cast<uint8_t>((r.put + 1) % r.count));
    // The pending mark is raised once per request, with its first slot. The caller starts posted
    // at 0 and passes the same variable for each further slot, which then just moves put.
    if (!*posted) {
        fence();
        *byte_at(a, NDMPD_SA_REQUEST_PENDING) = 1;
        fence();
        *posted = 1;
    }
    // Posted for each slot, since the service may be asleep waiting for more of the same request.
    ndmpdpwpost(s->data_pw, a, NDMPD_AREA_SERVICE);
    if (!wait) return 1;
    // All slots may still be unread; writing on without this wait would overwrite one of them.
    if (!ndmpdWaitRingRoom(s->data_pw, a, &err)) return 0;
    unsigned char *next = slot_at_put(a, &r);
    if (next == nullptr) return 0;
    *room = r.slot_size - header_size;
    return reinterpret_cast<uintptr_t>(next);
}

// Opens a request for callers that do not need the slot, such as one that goes on with
// ndmpdDataSendEnv, which finds the slot again through put.
int ndmpdDataBeginRequest(ndmpd_session *s, uint32_t code)
{
    ndmpd_ring r{};
    return begin_request(s, code, &r) != nullptr ? 1 : 0;
}

// Sends name and value pairs as the body of the request opened last, over as many slots as needed.
// begin_request or ndmpdDataBeginRequest must have run before, because the request code it stored
// selects the header. Returns 0 for another code, for a pair too long for a slot, or when no
// further slot can be had. Names and values must not be null.
int ndmpdDataSendEnv(ndmpd_session *s, const char *bu_type, uint32_t count, const ndmp_pval *env,
                     int *posted)
{
    const uint32_t code = field<uint32_t>(s->data_area, NDMPD_SA_REQUEST_CODE);
    unsigned char header[20] = {};
    uint32_t header_size = 0, count_at = 0;
    if (code == NDMPD_DATA_START_BACKUP) {
        // The type takes the first 12 bytes, cut to 11 characters and a terminator. The total
        // follows at 12 and this slot's count at 16, which makes 20 bytes.
        std::snprintf(reinterpret_cast<char *>(header), 12, "%s",
                      bu_type != nullptr ? bu_type : "");
        std::memcpy(header + 12, &count, 4);
        header_size = 20, count_at = 16;
    } else if (code == NDMPD_KDN_ARGS || code == NDMPD_KDN_SET_CREDENTIALS) {
        // No backup type in these requests: the total is at 0 and this slot's count at 4, 8 bytes
        // in all.
        std::memcpy(header, &count, 4);
        header_size = 8, count_at = 4;
    } else {
        return 0;
    }
    ndmpd_ring r{};
    int err = 0;
    if (!ndmpdRingCheck(s->data_area, NDMPD_SA_MESSAGE_RING, &r, &err)) return 0;
    unsigned char *slot = kd::ndmpd::slot(s->data_area, r, r.put);
    uint32_t room = r.slot_size - header_size;
    uint32_t here = 0;
    size_t at = header_size;
    for (uint32_t i = 0; i < count; ++i) {
        const uint32_t ns = static_cast<uint32_t>(std::strlen(env[i].name)) + 1;
        const uint32_t vs = static_cast<uint32_t>(std::strlen(env[i].value)) + 1;
        // Two length words and both texts with their terminators. For LEVEL with value 0 that is 6
        // + 2 + 8 = 16 bytes.
        const uint32_t need = ns + vs + 8;
        // Measured against an empty slot. Without this test such a pair would not fit the fresh
        // slot either, and the copy would run past its end.
        if (need > r.slot_size - header_size) return 0; // a pair no slot holds
        if (room < need) {
            // The count must be in the header before the slot is passed, because ndmpdDataPassSlot
            // copies the header into the slot.
            std::memcpy(header + count_at, &here, 4);
            uintptr_t next = ndmpdDataPassSlot(s, slot, header, header_size, &room, posted, 1);
            if (next == 0) return 0;
            slot = reinterpret_cast<unsigned char *>(next);
            here = 0;
            at = header_size;
        }
        std::memcpy(slot + at, &ns, 4);
        std::memcpy(slot + at + 4, &vs, 4);
        std::memcpy(slot + at + 8, env[i].name, ns);
        std::memcpy(slot + at + 8 + ns, env[i].value, vs);
        at += need;
        room -= need;
        ++here;
    }
    // The last slot may hold no pairs at all, as with an empty environment; the service still
    // needs it to learn the total.
    std::memcpy(header + count_at, &here, 4);
    ndmpdDataPassSlot(s, slot, header, header_size, &room, posted, 0);
    return 1;
}

void ndmpdDataGetStateV2(ndmp_connection *conn, void *)
{
    ndmpd_session *s = session_of(conn);
    ndmp_data_get_state_reply_v2 r{};
    // Values given when no service has started: no read window, shown as all ones, and a local
    // address. The remaining fields stay zero.
    r.read_length = {0xFFFFFFFFu, 0xFFFFFFFFu};
    r.mover.addr_type = NDMP_ADDR_LOCAL;
    if (service_started(s)) {
        int err = 0;
        // begin_request resets the ring, so the service is first given time to read what is still
        // in it.
        if (!ndmpdWaitRingRoom(s->data_pw, s->data_area, &err))
            return reply_error<ndmp_data_get_state_reply_v2>(conn, NDMPD_UNDEFINED_ERR);
        ndmpd_data_state_answer st;
        if (!ask_state<ndmp_data_get_state_reply_v2>(conn, s, "ndmpdDataGetStatev2", &st)) return;
        r.operation = st.operation;
        r.state = st.state;
        r.halt_reason = st.halt_reason;
        r.bytes_processed = {st.bytes_processed[0], st.bytes_processed[1]};
        r.est_bytes_remain = {st.est_bytes_remaining[0], st.est_bytes_remaining[1]};
        r.est_time_remain = st.est_time_remaining;
        r.read_offset = {st.read_offset[0], st.read_offset[1]};
        r.read_length = {st.read_length[0], st.read_length[1]};
        // This layout holds one IPv4 address. A connection of another kind, IPv6 for example, is
        // still reported as local.
        if (st.addr_type == NDMP_ADDR_TCP) {
            r.mover.addr_type = NDMP_ADDR_TCP;
            r.mover.u.tcp = {st.ipv4, static_cast<uint16_t>(st.port)};
        }
    }
    if (!ndmpdSendReply(conn, &r)) tio__printf(7, "ndmpdDataGetStateV2: error sending reply\n");
}

void ndmpdDataGetStateV3(ndmp_connection *conn, void *)
{
    ndmpd_session *s = session_of(conn);
    ndmp_data_get_state_reply_v3 r{};
    r.read_length = {0xFFFFFFFFu, 0xFFFFFFFFu};
    r.data_connection_addr.addr_type = NDMP_ADDR_LOCAL;
    if (service_started(s)) {
        ndmpd_data_state_answer st;
        if (!ask_state<ndmp_data_get_state_reply_v3>(conn, s, "ndmpdDataGetStatev3", &st)) return;
        r.operation = st.operation;
        r.state = st.state;
        r.halt_reason = st.halt_reason;
        r.bytes_processed = {st.bytes_processed[0], st.bytes_processed[1]};
        r.est_time_remain = st.est_time_remaining;
        r.read_offset = {st.read_offset[0], st.read_offset[1]};
        r.read_length = {st.read_length[0], st.read_length[1]};
        // As in version 2, anything but IPv4 leaves the address type at local.
        if (st.addr_type == NDMP_ADDR_TCP) {
            r.data_connection_addr.addr_type = NDMP_ADDR_TCP;
            r.data_connection_addr.u.tcp = {st.ipv4, static_cast<uint16_t>(st.port)};
        }
    }
    if (!ndmpdSendReply(conn, &r)) tio__printf(7, "ndmpdDataGetStateV3: error sending reply\n");
}

void ndmpdDataGetState(ndmp_connection *conn, void *)
{
    ndmpd_session *s = session_of(conn);
    ndmp_data_get_state_reply r{};
    r.read_length = {0xFFFFFFFFu, 0xFFFFFFFFu};
    r.data_connection_addr.addr_type = NDMP_ADDR_LOCAL;
    // The reply only points at these two, so they are declared outside the block and stay valid
    // until it is sent.
    ndmp_tcp_addr tcp{};
    ndmp_tcp6_addr tcp6{};
    if (service_started(s)) {
        ndmpd_data_state_answer st;
        if (!ask_state<ndmp_data_get_state_reply>(conn, s, "ndmpdDataGetState", &st)) return;
        r.operation = st.operation;
        r.state = st.state;
        r.halt_reason = st.halt_reason;
        r.bytes_processed = {st.bytes_processed[0], st.bytes_processed[1]};
        r.est_time_remain = st.est_time_remaining;
        r.read_offset = {st.read_offset[0], st.read_offset[1]};
        r.read_length = {st.read_length[0], st.read_length[1]};
        if (st.addr_type == NDMP_ADDR_TCP) {
            tcp.ip_addr = st.ipv4;
            tcp.port = static_cast<uint16_t>(st.port);
            r.data_connection_addr.addr_type = NDMP_ADDR_TCP;
            // From this version on the address is a list; the service reports one connection, so
            // its length is 1.
            r.data_connection_addr.u.tcp.tcp_len = 1;
            r.data_connection_addr.u.tcp.tcp_val = &tcp;
        } else if (st.addr_type == NDMP_ADDR_TCP6) {
            std::memcpy(tcp6.ip6_addr, st.ipv6, 16);
            // The IPv6 port has its own field in the answer, apart from the IPv4 one.
            tcp6.port = static_cast<uint16_t>(st.port6);
            r.data_connection_addr.addr_type = NDMP_ADDR_TCP6;
            r.data_connection_addr.u.tcp6.tcp6_len = 1;
            r.data_connection_addr.u.tcp6.tcp6_val = &tcp6;
        }
    }
    if (!ndmpdSendReply(conn, &r)) tio__printf(7, "ndmpdDataGetState: error sending reply\n");
}

void ndmpdDataListenV3(ndmp_connection *conn, void *)
{
    not_supported(conn, "ndmpdDataListenV3: error sending reply\n");
}

void ndmpdDataListen(ndmp_connection *conn, void *)
{
    not_supported(conn, "ndmpdDataListen: error sending reply\n");
}

void ndmpdDataStartRecoverV2(ndmp_connection *conn, void *)
{
    not_supported(conn, "ndmpdDataStartRecoverV2: error sending reply\n");
}

void ndmpdDataStartRecoverFileHist(ndmp_connection *conn, void *)
{
    not_supported(conn, "ndmpdDataStartRecoverFileHist: error sending reply\n");
}

void ndmpdDataGetEnv(ndmp_connection *conn, void *)
{
    not_supported(conn, "ndmpdDataGetEnv: error sending reply\n");
}

// Answered like the other version-2 DATA requests, so that the DMA does
// not wait for a reply that never comes.
void ndmpdDataStartBackupV2(ndmp_connection *conn, void *)
{
    not_supported(conn, "ndmpdDataStartBackupV2: error sending reply\n");
}

void ndmpdDataConnectv3(ndmp_connection *conn, void *body)
{
    auto *req = static_cast<ndmp_data_connect_request_v3 *>(body);
    ndmpd_data_connect_v3 b{req->addr.addr_type, 0, 0, 0};
    // The address is read only for TCP, the one type of this request that carries one here. Other
    // types go on with zeros, and connect decides whether to refuse them.
    if (b.addr_type == NDMP_ADDR_TCP) {
        b.ipv4 = req->addr.u.tcp.ip_addr;
        b.port = req->addr.u.tcp.port;
    }
    connect(conn, b.addr_type, {}, true, b);
}

void ndmpdDataConnect(ndmp_connection *conn, void *body)
{
    auto *req = static_cast<ndmp_data_connect_request *>(body);
    const uint32_t type = req->addr.addr_type;
    std::vector<Address> list;
    if (type == NDMP_ADDR_TCP6) {
        for (uint32_t i = 0; i < req->addr.u.tcp6.tcp6_len; ++i) {
            ndmpd_data_addr6_entry e{};
            std::memcpy(e.ipv6, req->addr.u.tcp6.tcp6_val[i].ip6_addr, 16);
            e.port = req->addr.u.tcp6.tcp6_val[i].port;
            Address a{};
            std::memcpy(a.bytes, &e, sizeof e);
            // The size tells connect how far to move on in the slot, so entries are packed by
            // their real length and not by the 24 bytes reserved.
            a.size = sizeof e;
            list.push_back(a);
        }
    } else if (type == NDMP_ADDR_TCP || type == NDMP_ADDR_RDS || type == NDMP_ADDR_RDMA) {
        // The RDS and RDMA addresses come in the same list as the IPv4 ones and get the same entry
        // layout.
        for (uint32_t i = 0; i < req->addr.u.tcp.tcp_len; ++i) {
            ndmpd_data_addr_entry e{req->addr.u.tcp.tcp_val[i].ip_addr,
                                    req->addr.u.tcp.tcp_val[i].port, 0};
            Address a{};
            std::memcpy(a.bytes, &e, sizeof e);
            a.size = sizeof e;
            list.push_back(a);
        }
    }
    // A local address and an unknown type both arrive with an empty list; connect tells them apart
    // by the type.
    connect(conn, type, list, false, ndmpd_data_connect_v3{});
}

void ndmpdDataStartBackup(ndmp_connection *conn, void *body)
{
    ndmpd_session *s = session_of(conn);
    auto *req = static_cast<ndmp_data_start_backup_request *>(body);
    // The area is tested before the state in it is read. A backup needs a connection made by an
    // earlier DATA_CONNECT.
    if (s->data_area == nullptr || data_state(s) != NDMPD_DATA_CONNECTED) {
        tio__printf(1, "ndmpdDataStartBackup:    failed (not connected state)\n");
        return reply_error(conn, NDMP_ILLEGAL_STATE_ERR);
    }
    if (req->bu_type == nullptr || std::strcmp(req->bu_type, "tar") != 0) {
        reply_error(conn, NDMP_ILLEGAL_ARGS_ERR);
        ndmpdApiLog(s, 1, NDMPD_LOG_ERROR, 1,
                    "NDMP_DATA_START_BACKUP failed with illegal args because backup type is "
                    "incorrect.\n");
        return;
    }
    ndmpd_ring r{};
    int posted = 0;
    // The order matters: begin_request stores the code by which ndmpdDataSendEnv chooses its
    // header. If it fails, nothing is sent.
    if (begin_request(s, NDMPD_DATA_START_BACKUP, &r) == nullptr ||
        !ndmpdDataSendEnv(s, req->bu_type, req->env_len, req->env_val, &posted)) {
        reply_error(conn, NDMPD_UNDEFINED_ERR);
        ndmpdApiLog(s, 1, NDMPD_LOG_ERROR, 1,
                    "ndmpdDataStartBackup:    trouble sending backup envvars to data service\n");
        return;
    }
    std::vector<unsigned char> a;
    if (!await(conn, s, "ndmpdDataStartBackup", &a)) return;
    reply_error(conn, first_word(a));
}

// Sends the environment and then the list of names in one request, each list over its own slots,
// and forwards the service's error. Both kinds of slot share a 28-byte header: type at 0,
// environment total at 12 and count at 16, names total at 20 and count at 24. The unused count is
// 0, which tells the kinds apart when there is something in the slot.
void ndmpdDataStartRecover(ndmp_connection *conn, void *body)
{
    ndmpd_session *s = session_of(conn);
    auto *req = static_cast<ndmp_data_start_recover_request *>(body);
    if (s->data_area == nullptr || data_state(s) != NDMPD_DATA_CONNECTED) {
        tio__printf(1, "(data start recover)         failed (not connected state)\n");
        return reply_error(conn, NDMP_ILLEGAL_STATE_ERR);
    }
    if (req->bu_type == nullptr || std::strcmp(req->bu_type, "tar") != 0) {
        reply_error(conn, NDMP_ILLEGAL_ARGS_ERR);
        ndmpdApiLog(s, 1, NDMPD_LOG_ERROR, 1,
                    "NDMP_DATA_START_RECOVER failed with illegal args because backup type is "
                    "incorrect.\n");
        return;
    }
    ndmpd_ring r{};
    unsigned char *slot = begin_request(s, NDMPD_DATA_START_RECOVER, &r);
    if (slot == nullptr) return reply_error(conn, NDMPD_UNDEFINED_ERR);
    unsigned char header[28] = {};
    std::snprintf(reinterpret_cast<char *>(header), 12, "%s", req->bu_type);
    const uint32_t env_total = req->env_len, names_total = req->nlist_len;
    std::memcpy(header + 12, &env_total, 4);
    std::memcpy(header + 20, &names_total, 4);
    int posted = 0;
    uint32_t room = r.slot_size - 28;
    uint32_t here = 0;
    size_t at = 28;
    auto fail = [&](const char *text) {
        reply_error(conn, NDMPD_UNDEFINED_ERR);
        ndmpdApiLog(s, 0, NDMPD_LOG_ERROR, 1, "%s", text);
    };
    // Passes the current slot with its count stored at count_at, 16 for the environment and 24 for
    // names, then starts over behind the header. With wait 0 the result is 1 and not an address,
    // so slot must not be written to afterwards.
    auto pass = [&](uint32_t count_at, int wait) {
        std::memcpy(header + count_at, &here, 4);
        uintptr_t next = ndmpdDataPassSlot(s, slot, header, 28, &room, &posted, wait);
        slot = reinterpret_cast<unsigned char *>(next);
        here = 0;
        at = 28;
        return next != 0;
    };
    const char *env_failure =
        "ndmpdDataStartRecover:    trouble sending recover envvar to data service\n";
    for (uint32_t i = 0; i < env_total; ++i) {
        const uint32_t ns = static_cast<uint32_t>(std::strlen(req->env_val[i].name)) + 1;
        const uint32_t vs = static_cast<uint32_t>(std::strlen(req->env_val[i].value)) + 1;
        const uint32_t need = ns + vs + 8;
        if (need > r.slot_size - 28) return fail(env_failure);
        // A full slot is passed first; pass resets at and room, so the pair then starts the new
        // slot.
        if (room < need && !pass(16, 1)) return fail(env_failure);
        std::memcpy(slot + at, &ns, 4);
        std::memcpy(slot + at + 4, &vs, 4);
        std::memcpy(slot + at + 8, req->env_val[i].name, ns);
        std::memcpy(slot + at + 8 + ns, req->env_val[i].value, vs);
        at += need;
        room -= need;
        ++here;
    }
    // Closes the environment, even an empty one, because names do not share a slot with it. The
    // wait for a further slot is needed only if names follow.
    if (!pass(16, names_total > 0 ? 1 : 0) && names_total > 0) return fail(env_failure);
    if (names_total > 0) {
        const char *names_failure =
            "ndmpdDataStartRecover:    trouble sending nlist to data service\n";
        // Clears the environment's total and count for the name slots. The type and the names
        // total stay in the header.
        std::memset(header + 12, 0, 8);
        for (uint32_t i = 0; i < names_total; ++i) {
            const ndmp_name &n = req->nlist_val[i];
            const char *texts[4] = {n.original_path, n.destination_dir, n.name, n.other_name};
            uint32_t sizes[4];
            // Eight fixed words come before the texts: two 64-bit numbers as halves, then the four
            // text sizes.
            uint32_t need = 32;
            for (int k = 0; k < 4; ++k) {
                // A missing text has size 0 and an empty one size 1 for its terminator, so the
                // service can tell them apart.
                sizes[k] =
                    texts[k] != nullptr ? static_cast<uint32_t>(std::strlen(texts[k])) + 1 : 0;
                need += sizes[k];
            }
            // Texts of 3, 0, 2 and 0 bytes need 32 + 5 = 37. An entry that would not fit an empty
            // slot ends the request, as no later slot could take it.
            if (need > r.slot_size - 28) return fail(names_failure);
            if (room < need && !pass(24, 1)) return fail(names_failure);
            uint32_t words[8] = {n.node.high, n.node.low, n.fh_info.high, n.fh_info.low,
                                 sizes[0],    sizes[1],   sizes[2],       sizes[3]};
            std::memcpy(slot + at, words, 32);
            size_t p = at + 32;
            // The texts follow in the order of their sizes with no gaps; a missing one takes no
            // bytes.
            for (int k = 0; k < 4; ++k)
                if (sizes[k] > 0) {
                    std::memcpy(slot + p, texts[k], sizes[k]);
                    p += sizes[k];
                }
            at += need;
            room -= need;
            ++here;
        }
        pass(24, 0);
    }
    std::vector<unsigned char> a;
    if (!await(conn, s, "ndmpdDataStartRecover", &a)) return;
    reply_error(conn, first_word(a));
}

void ndmpdDataStop(ndmp_connection *conn, void *)
{
    ndmpd_session *s = session_of(conn);
    tio__printf(1, "\n");
    // A service that has not started may be stopped, while a started one must have halted first.
    // With no area there is nothing to stop.
    if (s->data_area == nullptr || (service_started(s) && data_state(s) != NDMPD_DATA_HALTED)) {
        tio__printf(1, "(data stop)    stop failed (illegal state: not halted)\n");
        return reply_error(conn, NDMP_ILLEGAL_STATE_ERR);
    }
    int err = 0;
    // The ring must have room before begin_request sets both of its indexes back, or slots not yet
    // read would be lost.
    if (!ndmpdWaitRingRoom(s->data_pw, s->data_area, &err)) {
        reply_error(conn, NDMPD_UNDEFINED_ERR);
        ndmpdApiLog(s, 0, NDMPD_LOG_ERROR, 1,
                    "ndmpdDataStop:    trouble waiting for reply from data service\n");
        return;
    }
    ndmpd_ring r{};
    if (begin_request(s, NDMPD_DATA_STOP, &r) == nullptr)
        return reply_error(conn, NDMPD_UNDEFINED_ERR);
    int posted = 0;
    uint32_t room = 0;
    ndmpdDataPassSlot(s, nullptr, nullptr, 0, &room, &posted, 0);
    std::vector<unsigned char> a;
    if (!await(conn, s, "ndmpdDataStop", &a)) return;
    // The stop may have ended the mover's QMT session. Its area is dropped at once, so that the
    // next DATA request finds no data service instead of a finished one.
    kd::ndmpd::release_qmt_mover(s);
    if (first_word(a) == NDMP_NO_ERR) tio__printf(1, "ndmpdDataStop:     stop ok\n");
    reply_error(conn, first_word(a));
}

void ndmpdDataAbort(ndmp_connection *conn, void *)
{
    ndmpd_session *s = session_of(conn);
    tio__printf(1, "\n");
    if (!service_started(s)) {
        tio__printf(1, "ndmpdDataAbort:     aborted (illegal state: idle)\n");
        return reply_error(conn, NDMP_ILLEGAL_STATE_ERR);
    }
    // Already halted: the wanted end is reached, so the DMA gets success and the service is not
    // asked.
    if (data_state(s) == NDMPD_DATA_HALTED) return reply_error(conn, NDMP_NO_ERR);
    forward_error(conn, s, NDMPD_DATA_ABORT, "ndmpdDataAbort");
}

} // extern "C"
