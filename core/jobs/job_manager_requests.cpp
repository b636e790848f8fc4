/* The client of the job protocol (module 185): inquiry with its bulk
 * transfer, listing, chunked submission, management and held-job release. */
#include "core/jobs/internal/job_manager_internal.h"

#include <cstring>

#include "core/messaging/connection_manager.h"
#include "platform/memory/memory.h"

using kd::rj::get32;
using kd::rj::put16;
using kd::rj::put32;

namespace
{

// Builds job requests in the connection handle's request buffer, sends them and decodes the
// replies. Most calls fill the body at fixed offsets, let header() describe it and use exchange()
// to send it and sort out error replies. Reply lengths are checked with body_length before fields
// are read. An inquiry gathers its chunks in one bulk buffer held in the shared state, which later
// inquiries reuse and overwrite until rj__free_bulk drops it.
constexpr char kBulkTag[] = "DVrj/bulk data";
constexpr char kMsgTag[] = "DVrj/job msg data";
constexpr int kHeader = (int)sizeof(ns_header);
// The version table takes the first ten of these 32 bytes; the rest are sent as zeros.
constexpr int kInquiryIdAt = 32;
// Four 32-bit words come first, then the last-chunk byte at 16.
constexpr int kChunkDataAt = 20;
constexpr int kSendDataAt = 8;
constexpr int kManageIdAt = 40;
// The longest id fills bytes 40 to 214, which leaves a zero byte at 215 before the progress word
// at 216.
constexpr int kManageIdMax = 175;

// The total counts header and body together. Clearing first keeps fields of the previous request
// from being sent again.
void header(cvd_bhandle *h, int message, int total, int version)
{
    std::memset(&h->request_header, 0, sizeof h->request_header);
    h->request_header.module = RJ_MODULE;
    h->request_header.message = (uint8_t)message;
    h->request_header.length = (uint32_t)total;
    h->request_header.version = (uint8_t)version;
}

// Sends the request and checks that the reply is (module, message): a
// status reply gives its code, any other message the wrong-type error.
bool exchange(cvd_bhandle *h, int module, int message, int *err)
{
    if (!cvd__sar(h->conn, &h->request_header, h->request_body, err)) return false;
    int code = 0;
    // The status reply must be tested before the type, or the peer's own error code would be lost
    // behind a wrong-type error.
    if (cvd__error_response(h->conn, &code)) {
        *err = code;
        return false;
    }
    return cvd__right_type(h->conn, module, message, err) != 0;
}

// The result can be negative when the announced length is shorter than a header, so callers
// compare it with their minimum before reading.
int body_length(const cvd_bhandle *h)
{
    const ns_header *r = cvd__reply_header(h->conn);
    return (int)r->length - kHeader;
}

// The old contents are not carried over, so this must run before the first chunk is stored. If the
// allocation fails, the old buffer and its capacity stay valid.
bool grow_bulk(kd::rj::State *s, int total, int *err)
{
    if (s->bulk_capacity >= total) return true;
    unsigned char *b = static_cast<unsigned char *>(mm__malloc(kBulkTag, total));
    if (b == nullptr) {
        *err = RJ_ERR_NO_MEMORY;
        return false;
    }
    if (s->bulk != nullptr) mm__free(kBulkTag, s->bulk);
    s->bulk = b;
    s->bulk_capacity = total;
    return true;
}

bool read_list(cvd_bhandle *h, tx_text_list **list, int *err)
{
    if (body_length(h) < 12) {
        *err = RJ_ERR_RPC_SKEWED;
        return false;
    }
    const unsigned char *b = cvd__reply_body(h->conn);
    return cvd__read_tlist(h->conn, (int)get32(b), (int)get32(b + 4), (int)get32(b + 8),
                           cvd__reply_header(h->conn), b, CVD_BUFFER_SIZE, &h->request_header,
                           h->request_body, list, err) != 0;
}

void put_uuid(unsigned char *at, const uu_uuid *u)
{
    // Converted in a local first, because the place in the body need not be aligned for a uu_uuid.
    uu_uuid net{};
    uu__to_network(u, &net);
    std::memcpy(at, &net, sizeof net);
}

// A missing argument is sent as zero.
int int_at(const void *p)
{
    return p != nullptr ? *static_cast<const int *>(p) : 0;
}

} // namespace

// Resetting the capacity along with the pointer makes the next inquiry allocate again instead of
// writing through a freed one.
void rj__free_bulk(void)
{
    kd::rj::State *s = kd::rj::state();
    if (s == nullptr) return;
    if (s->bulk != nullptr) mm__free(kBulkTag, s->bulk);
    s->bulk = nullptr;
    s->bulk_capacity = 0;
    s->bulk_length = 0;
}

// Asks by id, then fetches the encoded job chunk by chunk and decodes it once complete. The first
// reply fixes the total, and later requests carry the peer's handle and the next offset instead of
// the id. Errors return at once and leave *job null.
int rj__inq_job(cvd_bhandle *h, const char *id, rj_job **job, int *err)
{
    *err = 0;
    *job = nullptr;
    kd::rj::State *s = kd::rj::state();
    size_t n = std::strlen(id);
    if (n > RJ_XJOBID_MAX) {
        *err = RJ_ERR_NOT_JOBID;
        return 0;
    }
    // The wire versions this client decodes: the message, then types 1-9.
    static const unsigned char versions[10] = {RJ_WIRE_VERSION, 1, 2, 2, 2, 2, 1, 1, 1, 2};
    std::memset(h->request_body, 0, kInquiryIdAt);
    std::memcpy(h->request_body, versions, sizeof versions);
    std::memcpy(h->request_body + kInquiryIdAt, id, n + 1);
    header(h, RJ__INQ_JOB_REQ_MT, kHeader + kInquiryIdAt + (int)n + 1, 0);
    s->bulk_length = 0;
    // A negative total marks that no chunk has been seen yet.
    int64_t total = -1;
    for (;;) {
        if (!exchange(h, RJ_MODULE, RJ__BULK_RES_MT, err)) return 0;
        const unsigned char *b = cvd__reply_body(h->conn);
        int have = body_length(h);
        if (have < kChunkDataAt) {
            *err = RJ_ERR_BULK_SYNC;
            return 0;
        }
        uint32_t handle = get32(b), length = get32(b + 4), remaining = get32(b + 8),
                 next = get32(b + 12);
        bool last = b[16] == 1;
        // Everything announced is checked before a byte is allocated or
        // copied: the sizes come from the peer.
        if (length > (uint32_t)(have - kChunkDataAt)) {
            *err = RJ_ERR_BULK_SYNC;
            return 0;
        }
        if (total < 0) {
            // A first chunk of 3000 bytes with 5000 remaining gives 8000. The sum is taken in 64
            // bits so that two large 32-bit values cannot wrap past the limit check.
            total = (int64_t)length + remaining;
            if (total > RJ_BULK_MAX) {
                *err = RJ_ERR_BULK_SYNC;
                return 0;
            }
            if (!grow_bulk(s, (int)total, err)) return 0;
        }
        // A chunk that would run past the announced total is not copied, since the buffer is sized
        // for that total alone.
        if (length > 0 && (int64_t)length <= total - s->bulk_length) {
            std::memcpy(s->bulk + s->bulk_length, b + kChunkDataAt, length);
            s->bulk_length += (int)length;
        }
        if (last) break;
        // The peer's next offset must equal the bytes held: after a first chunk of 3000 it has to
        // be 3000, or data would be missing or doubled.
        if ((int64_t)next != s->bulk_length) {
            *err = RJ_ERR_BULK_SYNC;
            return 0;
        }
        put32(h->request_body, handle);
        put32(h->request_body + 4, next);
        header(h, RJ__BULK_REQ_MT, RJ_BULK_REQ_LEN, 0);
    }
    // A last flag that comes too early is caught here, before a partial job is decoded.
    if (s->bulk_length != total) {
        *err = RJ_ERR_BULK_SYNC;
        return 0;
    }
    return rj__ntoh_job(s->bulk, s->bulk_length, job, err);
}

int rj__enum_xjobs(cvd_bhandle *h, const rj_job_filter *f, tx_text_list **list, int *err)
{
    *err = 0;
    *list = nullptr;
    unsigned char *b = h->request_body;
    // Clearing the body gives the unused bytes and the ends of the two strings below their zeros.
    std::memset(b, 0, RJ_ENUM_REQ_LEN - kHeader);
    put16(b, f->flags);
    b[2] = f->sub_level;
    put32(b + 4, (uint32_t)f->from_time);
    put32(b + 8, (uint32_t)f->to_time);
    put_uuid(b + 12, &f->user);
    put_uuid(b + 28, &f->host);
    // Copying at most one byte less than the field leaves a closing zero even if the filter's text
    // fills its buffer.
    std::memcpy(b + 44, f->dataset, strnlen(f->dataset, RJ_FILTER_DSNAME_BUF - 1));
    std::memcpy(b + 300, f->job_id, strnlen(f->job_id, RJ_FILTER_JOBID_BUF - 1));
    header(h, RJ__ENUM_XJOBS_REQ_MT, RJ_ENUM_REQ_LEN, 0);
    if (!exchange(h, RJ_MODULE, RJ__ENUM_XJOBS_RES_MT, err)) return 0;
    return read_list(h, list, err) ? 1 : 0;
}

int rj__queue_held(cvd_bhandle *h, tx_text_list **list, int *err)
{
    *err = 0;
    *list = nullptr;
    header(h, RJ__QUEUE_HELD_REQ_MT, kHeader, 0);
    if (!exchange(h, RJ_MODULE, RJ__QUEUE_HELD_RES_MT, err)) return 0;
    return read_list(h, list, err) ? 1 : 0;
}

// Encodes the whole job, then sends it in pieces, waiting for the reply to one before sending the
// next. The peer's refusal code goes to *err and its second word to *extra. After a new submission
// the job takes the id from the last reply.
int rj__send_job(cvd_bhandle *h, rj_job *job, int flags, int *extra, int *err)
{
    *err = 0;
    if (extra != nullptr) *extra = 0;
    unsigned char *data = nullptr;
    int total = 0;
    if (!rj__hton_job(job, &data, &total, -1, -1, err)) return 0;
    int sent = 0, ok = 1;
    while (sent < total) {
        int rest = total - sent;
        // The rest goes in one piece if it fits the buffer with both headers; otherwise a piece of
        // the maximum size is sent.
        int chunk = kHeader + kSendDataAt + rest <= CVD_BUFFER_SIZE ? rest : RJ_SEND_CHUNK_MAX;
        bool last = chunk == rest;
        unsigned char *b = h->request_body;
        put32(b, (uint32_t)total);
        b[4] = sent == 0 ? 1 : 0;
        b[5] = last ? 1 : 0;
        b[6] = (unsigned char)flags;
        b[7] = 0;
        std::memcpy(b + kSendDataAt, data + sent, (size_t)chunk);
        header(h, RJ__SEND_JOB_REQ_MT, kHeader + kSendDataAt + chunk, 0);
        // Failures leave by break, not return, so that the encoded data is still freed below.
        if (!exchange(h, RJ_MODULE, RJ__SEND_JOB_RES_MT, err)) {
            ok = 0;
            break;
        }
        const unsigned char *r = cvd__reply_body(h->conn);
        int have = body_length(h);
        if (have < 8) {
            *err = RJ_ERR_RPC_SKEWED;
            ok = 0;
            break;
        }
        if (get32(r) != 0) {
            *err = (int)get32(r);
            if (extra != nullptr) *extra = (int)get32(r + 4);
            ok = 0;
            break;
        }
        sent += chunk;
        if (last && (flags & RJ_SEND_REPLACE) == 0) {
            const char *id = reinterpret_cast<const char *>(r + 8);
            size_t n = strnlen(id, (size_t)(have - 8));
            // The id must end inside the reply: with 12 bytes after the two words, 11 characters
            // and a zero pass, while 12 characters without one do not. An unusable id leaves the
            // job's old one in place.
            if (n > 0 && n < (size_t)(have - 8) && n <= RJ_XJOBID_MAX) {
                // The copy is made before the old id is freed, so the job keeps a valid id if
                // memory runs out.
                char *copy = kd::rj::copy_text("DVrj/job id", id, (int)n);
                if (copy == nullptr) {
                    *err = RJ_ERR_NO_MEMORY;
                    ok = 0;
                    break;
                }
                if (job->id != nullptr) mm__free("DVrj/job id", job->id);
                job->id = copy;
                // A decoding error goes to a local and does not fail the submission.
                int user = 0, e = 0;
                rj__decode_jobid(copy, &user, job->seq, &e);
            }
        }
    }
    mm__free(kMsgTag, data);
    return ok;
}

// Sends one operation on a job; what p1 to p4 point to depends on op. With a null handle it opens
// an admin connection for this call and closes it again.
int rj__manage_job(cvd_bhandle *handle, const char *id, int op, const void *p1, const void *p2,
                   const void *p3, const void *p4, int *err)
{
    *err = 0;
    size_t n = std::strlen(id);
    if (n > kManageIdMax) {
        *err = RJ_ERR_NOT_JOBID;
        return 0;
    }
    cvd_bhandle *h = handle;
    if (h == nullptr) {
        cvd_cdesc admin{CVD_CDESC_ADMIN, nullptr, nullptr};
        if (!cvd__connect_buffered(&admin, CVU_COMPONENT_KDSCHEDULED, nullptr, 0, &h, err))
            return 0;
    }
    unsigned char *b = h->request_body;
    // Operations fill just their own fields, so what they leave alone must go out as zero.
    std::memset(b, 0, RJ_MANAGE_REQ_LEN - kHeader);
    b[0] = (unsigned char)op;
    std::memcpy(b + kManageIdAt, id, n);
    // R goes as one byte and three zero bytes: the receiver reads its first
    // byte whatever order the sender's words have.
    auto value = [&](int at, int v) { put32(b + at, (uint32_t)v); };
    switch (op) {
    case RJ_MJ_FINISHED:
        b[1] = (unsigned char)int_at(p1);
        b[2] = (unsigned char)int_at(p2);
        value(4, int_at(p3));
        if (p4 != nullptr) b[32] = (unsigned char)int_at(p4);
        break;
    case RJ_MJ_KILLED:
        value(4, int_at(p1));
        break;
    case RJ_MJ_MOUNT_FAILED:
        if (p4 != nullptr) put_uuid(b + 8, static_cast<const uu_uuid *>(p4));
        b[1] = (unsigned char)int_at(p1);
        b[2] = (unsigned char)int_at(p2);
        value(4, int_at(p3));
        break;
    case RJ_MJ_POSTPONE:
        value(4, int_at(p1));
        if (p2 != nullptr) b[32] = (unsigned char)int_at(p2);
        break;
    case RJ_MJ_RESERVATION:
        value(24, int_at(p1));
        if (p2 != nullptr) value(4, int_at(p2));
        if (p3 != nullptr) put_uuid(b + 8, static_cast<const uu_uuid *>(p3));
        if (p4 != nullptr) value(28, int_at(p4));
        break;
    case RJ_MJ_RESTART_CXT:
        if (p1 != nullptr) put_uuid(b + 8, static_cast<const uu_uuid *>(p1));
        break;
    case RJ_MJ_ENCRYPTION:
        value(4, int_at(p1));
        break;
    // The counters are 64 bits wide but their words are not adjacent: a kb of 0x100000002 puts 2
    // at offset 4 and 1 at offset 216.
    case RJ_MJ_PROGRESS: {
        uint64_t kb = p1 != nullptr ? *static_cast<const uint64_t *>(p1) : 0;
        uint64_t files = p2 != nullptr ? *static_cast<const uint64_t *>(p2) : 0;
        put32(b + 4, (uint32_t)kb);
        put32(b + 216, (uint32_t)(kb >> 32));
        put32(b + 36, (uint32_t)files);
        put32(b + 220, (uint32_t)(files >> 32));
        break;
    }
    case RJ_MJ_USER_INPUT:
        b[1] = (unsigned char)int_at(p1);
        break;
    default:
        break; // 1, 6, 7 carry nothing; others only the op and the id
    }
    header(h, RJ__MANAGE_JOB_REQ_MT, RJ_MANAGE_REQ_LEN, 2);
    int ok = 0;
    // A failure here does not return, because a connection opened above still has to be closed.
    if (cvd__sar(h->conn, &h->request_header, h->request_body, err)) {
        int code = 0;
        if (cvd__error_response(h->conn, &code))
            *err = code;
        else
            ok = cvd__right_type(h->conn, CVD_MODULE_GEN, GEN__STATUS_MT, err);
    }
    if (handle == nullptr) {
        int close_err = 0;
        // A close error is reported only after a successful request, so it cannot hide the
        // request's own error.
        if (!cvd__disconnect_buffered(h, &close_err) && ok) {
            *err = close_err;
            ok = 0;
        }
    }
    return ok;
}
