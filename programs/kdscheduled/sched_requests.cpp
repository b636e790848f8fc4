// The scheduler's requests: daemon control (modules 136 and 153) and the
// job listing of module 185. Sizes and names from the wire are checked
// before anything is allocated or looked up.
#include <algorithm>
#include <cstring>
#include <string>

#include "core/internal/big_endian.h"
#include "core/jobs/job_manager.h"
#include "core/messaging/connection_manager.h"
#include "platform/text/text.h"
#include "platform/text/uuid.h"
#include "programs/kdscheduled/internal/sched_internal.h"

namespace
{

using kd::get_be16;
using kd::get_be32;
using kd::put_be32;

// These lengths count the message header as well as the body, as ns_header.length does, so they
// are compared with h->length directly. Where a body size is needed, as in offer_list,
// NS_HEADER_SIZE comes off first.
constexpr int kCtlReqLen = 32;
constexpr int kSetFlagsReqLen = 20;
constexpr int kNotifyReqLen = 28;
constexpr int kListResLen = 28;
// Offsets into the body, not the message. They follow from the fields before them: the second uuid
// starts at 28 and takes 16 bytes, so the dataset name starts at 44.
constexpr int kDatasetAt = 44;
constexpr int kJobIdAt = 300;
constexpr int kJobIdField = 173;

// Takes the length of the body alone and adds the header's size itself; a caller that passed a
// whole message length would announce too many bytes.
void reply(dmn_conn *conn, int module, int message, const unsigned char *body, int length)
{
    ns_header rh{};
    rh.module = static_cast<uint8_t>(module);
    rh.message = static_cast<uint8_t>(message);
    rh.length = static_cast<uint32_t>(NS_HEADER_SIZE + length);
    dmn__conn_reply(conn, &rh, body);
}

void reply_word(dmn_conn *conn, int module, int message, uint32_t word)
{
    unsigned char out[4];
    put_be32(out, word);
    reply(conn, module, message, out, 4);
}

// Makes list the connection's pending text list and answers with its
// length (0, the time, the byte count).
void offer_list(dmn_conn *conn, kd::sch::Conn *c, const tx_text_list *list, int message)
{
    // A new list replaces whatever the client had not yet fetched. The read position must go back
    // to zero with it, because read_tlist subtracts it from the size.
    c->tlist.clear();
    c->tlist_sent = 0;
    // The byte count includes one terminator for each entry: "ab" and "c" make 5 bytes. A null
    // list is offered as an empty one, with a count of 0.
    for (int i = 0; list != nullptr && i < list->count; ++i) {
        c->tlist += list->entries[i];
        c->tlist.push_back('\0');
    }
    unsigned char out[kListResLen - NS_HEADER_SIZE] = {};
    put_be32(out + 4, static_cast<uint32_t>(time(nullptr)));
    put_be32(out + 8, static_cast<uint32_t>(c->tlist.size()));
    reply(conn, RJ_MODULE, message, out, sizeof out);
}

void read_tlist(dmn_conn *conn, kd::sch::Conn *c, const unsigned char *b)
{
    int want = static_cast<int>(get_be32(b + 8));
    size_t left = c->tlist.size() - c->tlist_sent;
    // The piece is the smallest of what is left, what was asked for and the reply buffer. With 10
    // bytes pending, requests for 4 are answered with 4, 4 and 2, then 0. A count that reads as
    // negative becomes 0, or the cast to size_t would make it huge.
    size_t n = std::min<size_t>(
        {left, static_cast<size_t>(std::max(want, 0)), static_cast<size_t>(SCH_TLIST_PIECE_MAX)});
    unsigned char out[4 + SCH_TLIST_PIECE_MAX];
    put_be32(out, static_cast<uint32_t>(n));
    std::memcpy(out + 4, c->tlist.data() + c->tlist_sent, n);
    c->tlist_sent += n;
    // Once the last byte is out the text is dropped, since the connection may stay open long
    // after. Later reads then find nothing left and are answered with a count of 0.
    if (c->tlist_sent >= c->tlist.size()) {
        c->tlist.clear();
        c->tlist.shrink_to_fit();
        c->tlist_sent = 0;
    }
    reply(conn, CVD_MODULE_CVD, CVD__READ_TLIST_RES_MT, out, static_cast<int>(4 + n));
}

void set_flags(dmn_conn *conn, uint32_t flags)
{
    // Answered first: the work waits for the next pass.
    dmn__send_status(conn, 0, nullptr);
    // The bits are independent: 0x3 asks for both the schedule pass and the start of operations.
    // Bits not tested here are ignored, and the client has its status 0 either way.
    if (flags & 0x1) {
        dmn__log(0, SCH_DEBUG1, 0, "client requested that schedules be read now");
        sch__flag(SCH_W_SCHEDULES);
    }
    if (flags & 0x2) {
        dmn__log(0, SCH_DEBUG1, 0, "client requested that operations be started now");
        sch__flag(SCH_W_WAITQ | SCH_W_DISPATCH);
    }
    if (flags & 0x4000) {
        dmn__log(0, SCH_DEBUG1, 0, "client requested that configuration be reread now");
        sch__flag(SCH_W_REREAD);
    }
}

// A name must end within its field; true with its length.
bool field_name(const unsigned char *at, int field, size_t *length)
{
    // The search is bounded by the field, so a field filled to its last byte without a terminator
    // is refused. A field of 173 bytes thus holds at most 172 characters.
    const void *end = std::memchr(at, '\0', static_cast<size_t>(field));
    if (end == nullptr) return false;
    *length = static_cast<size_t>(static_cast<const unsigned char *>(end) - at);
    return true;
}

} // namespace

// The caller must have made sure that the body reaches the end of the job id field (300 + 173 =
// 473 bytes) and that the connection has a Conn, as neither is tested here.
void kd::sch::enum_xjobs(dmn_conn *conn)
{
    kd::sch::Conn *c = kd::sch::conn_of(conn);
    const unsigned char *b = dmn__conn_body(conn);
    rj_job_filter f{};
    f.flags = get_be16(b);
    f.sub_level = b[2];
    f.from_time = static_cast<int32_t>(get_be32(b + 4));
    f.to_time = static_cast<int32_t>(get_be32(b + 8));
    uu_uuid net{};
    std::memcpy(&net, b + 12, sizeof net);
    uu__from_network(&f.user, &net);
    std::memcpy(&net, b + 28, sizeof net);
    uu__from_network(&f.host, &net);
    size_t ds = 0, id = 0;
    if (!field_name(b + kDatasetAt, RJ_FILTER_DSNAME_BUF, &ds) ||
        !field_name(b + kJobIdAt, kJobIdField, &id)) {
        dmn__malformed_msg(conn);
        return;
    }
    // The characters are copied without their terminators; the zeroed filter supplies those.
    std::memcpy(f.dataset, b + kDatasetAt, ds);
    std::memcpy(f.job_id, b + kJobIdAt, id);
    tx_text_list *list = nullptr;
    int err = 0;
    if (!rj__lcl_enum_xjobs(&f, &list, &err)) {
        tx__free_text_list(&list);
        dmn__send_status(conn, err, nullptr);
        return;
    }
    offer_list(conn, c, list, RJ__ENUM_XJOBS_RES_MT);
    tx__free_text_list(&list);
}

// Returns 1 when the request was answered, even with an error, and 0 when the connection has no
// Conn and nothing was sent. A case that finds the message too short breaks out of the switch to
// the malformed answer at the end.
int sch__cvd_request(dmn_conn *conn)
{
    const ns_header *h = dmn__conn_header(conn);
    const unsigned char *b = dmn__conn_body(conn);
    int total = static_cast<int>(h->length);
    kd::sch::Conn *c = kd::sch::conn_of(conn);
    if (c == nullptr) return 0;
    switch (h->message) {
    case CVD__READ_TLIST_REQ_MT:
        if (total < CVD_READ_TLIST_REQ_LEN) break;
        read_tlist(conn, c, b);
        return 1;
    case CVD__SET_FLAGS_REQ_MT:
        if (total < kSetFlagsReqLen) break;
        set_flags(conn, get_be32(b));
        return 1;
    case CVD__TIME_REQ_MT:
        reply_word(conn, CVD_MODULE_CVD, CVD__TIME_RES_MT, static_cast<uint32_t>(time(nullptr)));
        return 1;
    case CVD__NOTIFY_PROC_REQ_MT: {
        if (total < kNotifyReqLen) break;
        dmn_peer peer{};
        dmn__conn_peer(conn, &peer);
        dmn__log(0, SCH_DEBUG1, 0, "%s pid %d exited 0x%X/%d",
                 peer.host_name != nullptr ? peer.host_name : "(unknown)",
                 static_cast<int>(get_be32(b)), get_be32(b + 4), static_cast<int>(get_be32(b + 4)));
        dmn__send_status(conn, 0, nullptr);
        return 1;
    }
    case CVD__GET_DSTATE_REQ_MT: {
        int state = sch__suspend_state();
        // The suspend state and the debug level share one word: a suspended scheduler at
        // SCH_DEBUG1 answers 1 | 0x10 = 0x11.
        uint32_t word = state == SCH_SUSPEND_PENDING || state == SCH_SUSPENDED ||
                                state == SCH_SUSPENDED_AT_START
                            ? 1
                        : state == SCH_DISPATCH_STOPPED ? 2
                                                        : 0;
        if (dmn__level() == SCH_DEBUG2) word |= 0x20;
        if (dmn__level() == SCH_DEBUG1) word |= 0x10;
        reply_word(conn, CVD_MODULE_CVD, CVD__GET_DSTATE_RES_MT, word);
        return 1;
    }
    default:
        dmn__unsupported_msg(conn);
        return 1;
    }
    dmn__malformed_msg(conn);
    return 1;
}

int sch__qtl_request(dmn_conn *conn)
{
    const ns_header *h = dmn__conn_header(conn);
    if (h->message != 1) {
        dmn__unsupported_msg(conn);
        return 1;
    }
    if (static_cast<int>(h->length) < kCtlReqLen) {
        dmn__malformed_msg(conn);
        return 1;
    }
    int function = dmn__conn_body(conn)[4], err = 0;
    // Functions 1 and 3 are acknowledged with status 0 without reaching sch__control.
    if (function != 1 && function != 3) sch__control(function, &err);
    dmn__send_status(conn, err, nullptr);
    return 1;
}
