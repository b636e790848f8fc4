// What the services queue for the DMA: halted notices of dead services,
// the post ring and the file-history ring.
#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#include "platform/errors/errors.h"
#include "platform/logs/terminal_output.h"
#include "programs/kdndmpd/internal/ndmpd_internal.h"
#include "programs/kdndmpd/services/internal/ndmpd_area_internal.h"
#include "programs/kdndmpd/services/ndmpd_data.h"

namespace
{

using kd::ndmpd::field;

// The upper half of a code is its class, which ndmpdProcessPosts takes with code >> 16: 0x20C00358
// gives 0x20C0, while 0x501 and 0x603 give 0. A new code needs a case in both known() and
// forward().
constexpr uint32_t kDataHalted = 0x501, kMoverHalted = 0x503, kMoverPaused = 0x504,
                   kDataRead = 0x505, kLogMessage = 0x603, kStatData = 0x20C00358,
                   kPathData = 0x20C00359, kIndexData = 0x20C00360, kStatDataV2 = 0x20C00361,
                   kConnData = 0x20C00362;
constexpr uint32_t kHaltInternalError = 3;
constexpr uint32_t kLogNormal = 0, kLogError = 2, kLogWarning = 3;
// Room for the text of a log post with its terminator, so forward() takes at most 1999 characters.
constexpr size_t kLogPayloadText = 2000;

// A false result travels up through forward() and ndmpdProcessPosts and ends the session, so a
// post whose loss is tolerable, such as the path post, calls ndmpSendRequest itself.
bool send(ndmpd_session *s, uint32_t code, void *body, const char *failure)
{
    if (ndmpSendRequest(s->connection, code, 0, body, nullptr) >= 0) return true;
    tio__printf(7, "%s", failure);
    return false;
}

// A halted notification in the body the version wants.
bool halted(ndmpd_session *s, uint32_t code, uint32_t reason)
{
    // Selects the wording of the failure line and nothing else; the body depends on the protocol
    // version. From version 4 it is the reason alone, before that the reason and a text, sent
    // empty.
    bool data = code == kDataHalted;
    if (ndmpGetVersion(s->connection) >= 4) {
        ndmp_notify_halted_post body{reason};
        return send(s, code, &body,
                    data ? "ndmpdProcessPosts: error sending ds halt post\n"
                         : "ndmpdProcessPosts: error sending mover halt post\n");
    }
    ndmp_notify_halted_request_v2_3 body{reason, const_cast<char *>("")};
    return send(s, code, &body,
                data ? "ndmpdProcessPosts: error sending data halt post v23\n"
                     : "ndmpdProcessPosts: error sending mover halt post v23\n");
}

ndmp_u_quad quad(uint64_t v)
{
    // High word first: 0x100000002 becomes {1, 2}.
    return {static_cast<uint32_t>(v >> 32), static_cast<uint32_t>(v)};
}

ndmp_u_quad quad_at(const unsigned char *p)
{
    // Copied bytewise because a counter may lie at an offset that is not a multiple of eight, as
    // the seek position at offset 4 of a pause post does.
    uint64_t v;
    std::memcpy(&v, p, sizeof v);
    return quad(v);
}

// The statistics record: thirteen counters, two counts and (version 2)
// two more counters.
void stats(const unsigned char *p, ndmp_kdn_notify_stat_data_post *out)
{
    // The order here is the layout of the record: entry i is read at offset 8 * i, so file_kbytes,
    // the thirteenth, comes from offset 96. Swapping two entries would silently swap their
    // counters. With the two counts the record takes 112 bytes, which p must hold.
    ndmp_u_quad *q[] = {&out->entries_scanned, &out->entries_excluded,     &out->entries_skipped,
                        &out->files,           &out->directories,          &out->hardlinks,
                        &out->symlinks,        &out->mount_points_skipped, &out->filesys_errors,
                        &out->unknown_type,    &out->sparse_files,         &out->kbytes_scanned,
                        &out->file_kbytes};
    for (int i = 0; i < 13; ++i)
        *q[i] = quad_at(p + 8 * i);
    std::memcpy(&out->errors1, p + 104, 4);
    std::memcpy(&out->errors2, p + 108, 4);
}

// The path post: count entries {name length, value length, name, value},
// checked against the payload they must fit.
bool path_entries(const unsigned char *p, size_t size, std::vector<std::string> *texts)
{
    // Lengths include the terminator. One entry "A" = "bc" has lengths 2 and 3: at goes from 4 to
    // 12 past the lengths, to 14 past the name and to 17 past the value. A count of zero succeeds
    // with no texts; after a failure texts may hold the entries read so far.
    uint32_t count;
    std::memcpy(&count, p, 4);
    size_t at = 4;
    for (uint32_t i = 0; i < count; ++i) {
        uint32_t lengths[2];
        if (at + 8 > size) return false;
        std::memcpy(lengths, p + at, 8);
        at += 8;
        for (uint32_t len : lengths) {
            // at is at most size here, so size - at cannot wrap. The last byte must be the
            // terminator, because the string is then built up to its first zero byte without a
            // length.
            if (len == 0 || len > size - at || p[at + len - 1] != '\0') return false;
            texts->emplace_back(reinterpret_cast<const char *>(p + at));
            at += len;
        }
    }
    return true;
}

// Sends the post in payload (copied out of its slot). Returns false when the
// session must end.
bool forward(ndmpd_session *s, uint32_t code, const unsigned char *p, size_t size)
{
    switch (code) {
    case kDataHalted:
    case kMoverHalted: {
        // The service closed its last history block before it halted, and
        // a DMA may stop reading at the halt: the index goes first.
        if (code == kDataHalted && !ndmpdProcessHistory(s, s->data_area)) return false;
        uint32_t reason;
        std::memcpy(&reason, p, 4);
        if (!halted(s, code, reason)) return false;
        tio__printf(3, code == kDataHalted ? "ndmpdProcessPosts: successfully sent ds halt post\n"
                                           : "ndmpdProcessPosts: successfully sent ms halt post\n");
        return true;
    }
    // The reason takes four bytes and the seek position follows directly at offset 4.
    case kMoverPaused: {
        ndmp_notify_mover_paused_post body{};
        std::memcpy(&body.reason, p, 4);
        body.seek_position = quad_at(p + 4);
        return send(s, code, &body, "ndmpdProcessPosts: error sending mover pause post\n");
    }
    case kDataRead: {
        ndmp_notify_data_read_post body{quad_at(p), quad_at(p + 8)};
        return send(s, code, &body, "ndmpdProcessPosts: error sending ds read post\n");
    }
    // Type at 0, associated flag at 4, text from 8. For a DMA without the product class, type 9
    // becomes ERROR, 6 becomes WARNING and 4 or 5 NORMAL; types up to 3 pass unchanged.
    case kLogMessage: {
        uint32_t type, associated;
        std::memcpy(&type, p, 4);
        std::memcpy(&associated, p + 4, 4);
        std::string text(reinterpret_cast<const char *>(p + 8),
                         strnlen(reinterpret_cast<const char *>(p + 8), kLogPayloadText - 1));
        // The data service's terminal output carries its level (up to 9) as
        // the type; a DMA of another maker knows only NORMAL, DEBUG, ERROR
        // and WARNING.
        if (!s->product_class_spoken && type > kLogWarning)
            type = type >= 7 ? kLogError : type == 6 ? kLogWarning : kLogNormal;
        // The text goes through "%s" so that a percent sign in it is not read as a format.
        return ndmpdApiLog(s, 0, static_cast<int>(type), static_cast<int>(associated),
                           "%s", text.c_str()) == 0;
    }
    case kStatData: {
        ndmp_kdn_notify_stat_data_post body{};
        stats(p, &body);
        return send(s, code, &body, "ndmpdProcessPosts: error sending ds stat post\n");
    }
    // The first 112 bytes are laid out as in the first version, so stats() serves both; the two
    // device counters follow at 112 and 120.
    case kStatDataV2: {
        ndmp_kdn_notify_stat_data_v2_post body{};
        stats(p, &body.stats);
        body.device_bytes_written = quad_at(p + 112);
        body.device_bytes_read = quad_at(p + 120);
        return send(s, code, &body, "ndmpdProcessPosts: error sending ds stat v2 post\n");
    }
    case kPathData: {
        std::vector<std::string> texts;
        if (!path_entries(p, size, &texts)) {
            // the slot is released already: the post is dropped
            tio__printf(7, "ndmpdProcessPosts: error adding env for ds path post\n");
            return true;
        }
        // The pairs point into texts, so they are built once texts has stopped growing, and texts
        // must live until the request is sent. Names lie at even indexes, each value right after
        // its name.
        std::vector<ndmp_pval> vals;
        for (size_t i = 0; i + 1 < texts.size(); i += 2)
            vals.push_back({texts[i].data(), texts[i + 1].data()});
        ndmp_kdn_pval_list body{static_cast<uint32_t>(vals.size()), vals.data()};
        // a path post that cannot be sent is dropped alone
        if (ndmpSendRequest(s->connection, code, 0, &body, nullptr) < 0)
            tio__printf(7, "ndmpdProcessPosts: error sending ds path post\n");
        return true;
    }
    // Type at 0, address at 4, port at 8, passed on in the byte order they were queued in. The
    // address list has one element, the local tcp, which has to outlive the send.
    case kConnData: {
        ndmp_kdn_addr_body body{};
        uint32_t type, ip;
        uint16_t port;
        std::memcpy(&type, p, 4);
        std::memcpy(&ip, p + 4, 4);
        std::memcpy(&port, p + 8, 2);
        ndmp_tcp_addr tcp{ip, port, 0, nullptr};
        body.address.addr_type = type;
        body.address.u.tcp.tcp_len = 1;
        body.address.u.tcp.tcp_val = &tcp;
        return send(s, code, &body, "ndmpdProcessPosts: error sending ds conn data post\n");
    }
    default:
        return true;
    }
}

// Filters codes ahead of forward(): one that is missing here has its slot released and is dropped
// without a log line.
bool known(uint32_t code)
{
    switch (code) {
    case kDataHalted:
    case kMoverHalted:
    case kMoverPaused:
    case kDataRead:
    case kLogMessage:
    case kStatData:
    case kPathData:
    case kStatDataV2:
    case kConnData:
        return true;
    default:
        return false;
    }
}

} // namespace

namespace kd::ndmpd
{

// ndmpdSelect calls this after each wait and gives up the session on false. The mover's ring is
// drained first, then the data service's posts, then its history, so index blocks still queued go
// out even when no halt post asked for them.
bool forward_posts(ndmpd_session *s)
{
    if (s->mover_area != nullptr && !ndmpdProcessPosts(s, s->mover_area, &s->mover_pw))
        return false;
    if (s->data_area != nullptr && s->data_pw != nullptr) {
        if (!ndmpdProcessPosts(s, s->data_area, s->data_pw)) return false;
        if (!ndmpdProcessHistory(s, s->data_area)) return false;
    }
    return true;
}

} // namespace kd::ndmpd

extern "C" {

// Returns 1 once the ring is empty and 0 when the session must end. The checks for dead services
// come first and cover both services whichever ring was passed, so a null area is a valid call
// that makes just those checks.
int ndmpdProcessPosts(ndmpd_session *s, ndmpd_area *area, ndmpd_pw_context *pw)
{
    // The flag is set before the notice is sent, so a death is reported at most once even if
    // sending fails. A state of 0 is left alone.
    if (s->mover_area != nullptr && !s->mover_gone_told &&
        kd::ndmpd::service_ended(s, s->mover_area)) {
        s->mover_gone_told = true;
        // What the DMA is told is what the state says: a STOP may follow.
        if (field<uint32_t>(s->mover_area, NDMPD_SA_MOVER_STATE) != 0)
            kd::ndmpd::set_field<uint32_t>(s->mover_area, NDMPD_SA_MOVER_STATE, 4);
        if (!halted(s, kMoverHalted, kHaltInternalError)) return 0;
    }
    // When both services share one area, the mover's notice above already covers it.
    if (s->data_area != nullptr && s->data_area != s->mover_area && !s->data_gone_told &&
        kd::ndmpd::service_ended(s, s->data_area)) {
        s->data_gone_told = true;
        // As for the mover: told halted, it is halted, so that the DMA's
        // DATA_STOP is taken.
        if (field<uint32_t>(s->data_area, NDMPD_SA_DATA_STATE) != NDMPD_DATA_IDLE)
            kd::ndmpd::set_field<uint32_t>(s->data_area, NDMPD_SA_DATA_STATE, NDMPD_DATA_HALTED);
        // What it indexed before it died is still the DMA's, ahead of the halt.
        if (!ndmpdProcessHistory(s, s->data_area) || !halted(s, kDataHalted, kHaltInternalError))
            return 0;
    }
    if (area == nullptr) return 1;
    for (;;) {
        // The ring is read afresh on each turn, so posts queued while earlier ones are being sent
        // are forwarded in the same call. An index out of range ends the session, since no slot
        // could be located from it.
        ndmpd_ring r{};
        int err = 0;
        if (!ndmpdRingCheck(area, NDMPD_SA_POST_RING, &r, &err)) {
            tio__printf(7, "ndmpdProcessPosts: post ring index outside the ring\n");
            return 0;
        }
        if (r.put == r.get) return 1;
        const unsigned char *slot = kd::ndmpd::slot(area, r, r.get);
        uint32_t code;
        std::memcpy(&code, slot, 4);
        // This is the whole room of the slot, not the length the service filled; path_entries()
        // takes it as its upper bound.
        size_t size = r.slot_size - r.slot_header;
        std::vector<unsigned char> payload(slot + r.slot_header, slot + r.slot_header + size);
        // The payload must be copied before the new get becomes visible, because from then on the
        // service may overwrite the slot. The index wraps: with 8 slots, 7 is followed by 0.
        kd::ndmpd::fence();
        area[NDMPD_SA_POST_RING + offsetof(ndmpd_ring, get)] =
            static_cast<uint8_t>((r.get + 1) % r.count);
        if (!known(code)) continue;
        // Signalled before the send, so a service waiting for a free slot can go on while the DMA
        // is being written to. A post whose send fails is already out of the ring.
        ndmpdpwpost(pw, area, NDMPD_AREA_SERVICE);
        if ((code >> 16) == NDMPD_CLASS_PRODUCT && !s->product_class_spoken) continue;
        if (!forward(s, code, payload.data(), payload.size())) return 0;
    }
}

// Sends the queued index blocks in order and returns 1 when none is left, or at once when there is
// no area or its ring is not set up. In contrast to a post, a block is released after its send, so
// a failed send leaves it in the ring.
int ndmpdProcessHistory(ndmpd_session *s, ndmpd_area *area)
{
    for (;;) {
        ndmpd_ring r{};
        int err = 0;
        if (area == nullptr || field<uint32_t>(area, NDMPD_SA_HISTORY_RING) == 0) return 1;
        if (!ndmpdRingCheck(area, NDMPD_SA_HISTORY_RING, &r, &err)) {
            tio__printf(7, "ndmpdProcessHistory: history ring index outside the ring\n");
            return 0;
        }
        if (r.put == r.get) return 1;
        const unsigned char *block = kd::ndmpd::slot(area, r, r.get);
        uint32_t used;
        std::memcpy(&used, block, 4);
        // The first four bytes of a block hold the used length, the rest is text. used counts the
        // terminator: ten characters need at least 11. A used of 0 is refused, and so is a text
        // without a terminator, whose length comes out as room.
        size_t room = r.slot_size - 4;
        size_t length = strnlen(reinterpret_cast<const char *>(block + 4), room);
        if (used > r.slot_size - 4 || length >= used) {
            tio__printf(7,
                        "ndmpdProcessHistory: Message size (%d) or payload strlen (%d) exceeds "
                        "block size (%d)\n",
                        static_cast<int>(used), static_cast<int>(length),
                        static_cast<int>(r.slot_size));
            return 0;
        }
        std::vector<char> text(block + 4, block + 4 + used);
        ndmp_kdn_notify_index_data_post body{used, text.data()};
        // index records are this system's class: a DMA that does not speak
        // it gets none (the block is taken all the same)
        if (s->product_class_spoken &&
            ndmpSendRequest(s->connection, kIndexData, 0, &body, nullptr) < 0) {
            tio__printf(7, "ndmpdProcessHistory: error sending index records\n");
            return 0;
        }
        kd::ndmpd::fence();
        area[NDMPD_SA_HISTORY_RING + offsetof(ndmpd_ring, get)] =
            static_cast<uint8_t>((r.get + 1) % r.count);
        // ndmpdProcessPosts also gets here for a dead data service having checked data_area alone,
        // hence the test of data_pw.
        if (s->data_pw != nullptr) ndmpdpwpost(s->data_pw, area, NDMPD_AREA_SERVICE);
    }
}

} // extern "C"
