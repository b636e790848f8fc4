/* The job wire form. */
#include "core/jobs/job_manager.h"
#include "core/jobs/internal/job_manager_internal.h"

#include <cstring>

#include "platform/memory/memory.h"

namespace
{

// Turns an rj_job into one flat buffer and back. rj__hton_job works in two passes: it adds up the
// size of each variable part, then allocates once and fills the buffer behind a moving cursor.
// After the RJ_WIRE_FIXED head come the id, the reservations, the resources, the type's own data,
// the superseded id and the log, in that order. Head bytes 136 to 139 flag the optional parts,
// while the reservations and the log carry a count. rj__ntoh_job walks the same order, so the two
// functions must change together.
constexpr char kMsgTag[] = "DVrj/job msg data";
constexpr char kIdTag[] = "DVrj/job id";

using kd::rj::get32;
using kd::rj::put32;

void put_uuid(unsigned char *p, const uu_uuid &u)
{
    uu_uuid net;
    uu__to_network(&u, &net);
    std::memcpy(p, &net, 16);
}

void get_uuid(const unsigned char *p, uu_uuid *u)
{
    uu_uuid net;
    std::memcpy(&net, p, 16);
    uu__from_network(u, &net);
}

// A NUL-terminated id of at most RJ_JOBID_MAX characters within the
// remaining bytes, copied.
bool take_id(const unsigned char **p, int *left, char **out)
{
    // The search is bounded by the bytes left, so an id with no terminator before the end of the
    // message is refused instead of read past.
    const void *nul = std::memchr(*p, 0, *left);
    if (nul == nullptr) return false;
    int n = (int)((const unsigned char *)nul - *p);
    if (n > RJ_JOBID_MAX) return false;
    *out = kd::rj::copy_text(kIdTag, reinterpret_cast<const char *>(*p), n);
    // A failed copy leaves the cursor where it was. A good one moves it over the terminator too:
    // "admin/12" takes 9 bytes.
    if (*out == nullptr) return false;
    *p += n + 1;
    *left -= n + 1;
    return true;
}

} // namespace

// Returns 1 with a buffer allocated under kMsgTag, which the caller then owns, or 0 with *err set
// and *buffer null.
int rj__hton_job(const rj_job *job, unsigned char **buffer, int *length, int message_version,
                 int type_version, int *err)
{
    *err = 0;
    *buffer = nullptr;
    *length = 0;
    // Only the low 8 bits count, so a caller passing 255 means the same as -1: no particular
    // version asked for.
    int8_t mv = (int8_t)message_version;
    if (mv != -1 && mv != RJ_WIRE_VERSION) {
        *err = RJ_ERR_BAD_VERSION;
        return 0;
    }
    const rj_type_ops *ops = rj__type_ops(job->job_type);
    // Summed in 64 bits so that large parts cannot wrap the total before it is compared with the
    // largest int below.
    int64_t total = RJ_WIRE_FIXED;
    if (job->id != nullptr) total += (int64_t)std::strlen(job->id) + 1;
    int rsrc_len = 0;
    if (job->resources != nullptr) {
        rsrc_len = rj__rsrc_spec_len(job->resources, 1, err);
        if (*err != 0) return 0;
        total += rsrc_len;
    }
    int type_len = 0;
    if (job->type_data != nullptr && ops != nullptr && ops->len != nullptr) {
        type_len = ops->len(job->type_data, type_version, err);
        if (*err != 0) return 0;
        total += type_len;
    }
    if (job->superseded_id != nullptr) total += (int64_t)std::strlen(job->superseded_id) + 1;
    int n_resv = 0;
    for (const rj_resv *r = job->reservations; r != nullptr; r = r->next)
        n_resv++;
    total += (int64_t)n_resv * RJ_WIRE_RESV;
    total += job->log.length;
    if (total > 0x7fffffff) {
        *err = RJ_ERR_NO_MEMORY;
        return 0;
    }
    // Zeroed memory matters: head bytes that are not assigned, such as 5 to 7, go out as 0, and a
    // flag left at 0 tells the reader that the part is absent.
    auto *b = static_cast<unsigned char *>(mm__calloc(kMsgTag, 1, (int)total));
    if (b == nullptr) {
        *err = RJ_ERR_NO_MEMORY;
        return 0;
    }
    put32(b + 0, (uint32_t)total);
    b[4] = RJ_WIRE_VERSION;
    put32(b + 8, job->flags);
    put32(b + 12, (uint32_t)job->intro_time);
    put32(b + 16, (uint32_t)job->sched_time);
    put32(b + 20, (uint32_t)job->do_time);
    put32(b + 24, (uint32_t)job->expire_time);
    put32(b + 32, (uint32_t)job->state_ch_time);
    put_uuid(b + 52, job->run_host);
    put_uuid(b + 68, job->parent_job_uuid);
    put_uuid(b + 84, job->job_uuid);
    put32(b + 100, (uint32_t)job->priority);
    put32(b + 104, (uint32_t)job->attempts);
    put32(b + 108, (uint32_t)job->fail_code);
    b[112] = (unsigned char)job->fail_action;
    b[113] = job->defer_code;
    b[114] = (unsigned char)job->job_state;
    b[115] = (unsigned char)job->job_type;
    put32(b + 120, (uint32_t)n_resv);
    b[132] = job->no_hw_encr;
    put32(b + 148, (uint32_t)job->storekey);
    put32(b + 152, (uint32_t)job->encryption);
    put32(b + 156, (uint32_t)job->algorithm);
    std::memcpy(b + 160, job->keyhash, 20);
    std::memcpy(b + 180, job->enc_key, 16);
    unsigned char *p = b + RJ_WIRE_FIXED;
    if (job->id != nullptr) {
        size_t n = std::strlen(job->id) + 1;
        std::memcpy(p, job->id, n);
        p += n;
        b[136] = 1;
    }
    // Each record has a fixed size of RJ_WIRE_RESV: the kind at 0, the cookie at 4 and the uuid at
    // 8 to 23.
    for (const rj_resv *r = job->reservations; r != nullptr; r = r->next) {
        p[0] = (unsigned char)r->kind;
        put32(p + 4, (uint32_t)r->cookie);
        put_uuid(p + 8, r->id);
        p += RJ_WIRE_RESV;
    }
    bool ok = true;
    if (job->resources != nullptr) {
        // The encoder gets the address of the cursor and has to advance it by exactly rsrc_len;
        // the type's hton below has the same duty with type_len.
        ok = rj__hton_rsrc_spec(rsrc_len, job->resources, &p, 1, err) != 0;
        b[137] = 1;
    }
    if (ok && job->type_data != nullptr) {
        b[138] = 1;
        if (ops != nullptr && ops->hton != nullptr)
            ok = ops->hton(type_len, job->type_data, &p, type_version, err) != 0;
    }
    if (ok && job->superseded_id != nullptr) {
        size_t n = std::strlen(job->superseded_id) + 1;
        std::memcpy(p, job->superseded_id, n);
        p += n;
        b[139] = 1;
    }
    if (ok && job->log.length > 0) {
        std::memcpy(p, job->log.buf, job->log.length);
        p += job->log.length;
    }
    put32(b + 140, (uint32_t)job->log.length);
    // The cursor must land exactly on the size computed in the first pass. A part whose length
    // function and encoder disagree is caught here, and the buffer is dropped.
    if (!ok || p != b + total) {
        mm__free(kMsgTag, b);
        *err = RJ_ERR_ENCODE_SKEWED;
        return 0;
    }
    *buffer = b;
    *length = (int)total;
    return 1;
}

// Returns 1 with a new job in *out, or 0 with *out null and *err set. The input is only read; the
// job gets its own copies of the ids and the log.
int rj__ntoh_job(const unsigned char *b, int length, rj_job **out, int *err)
{
    *err = 0;
    *out = nullptr;
    // Byte 4 can be looked at only when at least 5 bytes came. A short message of another version
    // is then reported as a version error, not as a damaged one.
    if (length < RJ_WIRE_FIXED) {
        *err = length >= 5 && b[4] != RJ_WIRE_VERSION ? RJ_ERR_BAD_VERSION : RJ_ERR_JOB_SKEWED;
        return 0;
    }
    if (b[4] != RJ_WIRE_VERSION) {
        *err = RJ_ERR_BAD_VERSION;
        return 0;
    }
    rj_job *job = nullptr;
    // The type byte is needed first, because the shell is made for that type. From here on each
    // failing path has to free the job.
    if (!rj__make_shell(b[115], &job, err)) return 0;
    job->flags = get32(b + 8);
    job->intro_time = (int32_t)get32(b + 12);
    job->sched_time = (int32_t)get32(b + 16);
    job->do_time = (int32_t)get32(b + 20);
    job->expire_time = (int32_t)get32(b + 24);
    job->state_ch_time = (int32_t)get32(b + 32);
    get_uuid(b + 52, &job->run_host);
    get_uuid(b + 68, &job->parent_job_uuid);
    get_uuid(b + 84, &job->job_uuid);
    job->priority = (int32_t)get32(b + 100);
    job->attempts = (int32_t)get32(b + 104);
    job->fail_code = (int32_t)get32(b + 108);
    job->fail_action = b[112];
    job->defer_code = b[113];
    job->job_state = b[114];
    job->no_hw_encr = b[132];
    job->storekey = (int32_t)get32(b + 148);
    job->encryption = (int32_t)get32(b + 152);
    job->algorithm = (int32_t)get32(b + 156);
    std::memcpy(job->keyhash, b + 160, 20);
    std::memcpy(job->enc_key, b + 180, 16);
    const unsigned char *p = b + RJ_WIRE_FIXED;
    int left = length - RJ_WIRE_FIXED;
    bool ok = true;
    if (b[136] != 0) {
        ok = take_id(&p, &left, &job->id);
        int user = 0;
        // An id that does not decode is still accepted: the sequence is zeroed and the error
        // cleared, or a later failure would report this one instead of its own.
        if (ok && !rj__decode_jobid(job->id, &user, job->seq, err)) {
            job->seq[0] = job->seq[1] = job->seq[2] = 0;
            *err = 0;
        }
    }
    uint32_t n_resv = get32(b + 120);
    // The count comes from the message, so the bytes left are checked before each record; an
    // inflated count ends the loop as soon as the data runs out.
    for (uint32_t i = 0; ok && i < n_resv; i++) {
        ok = left >= RJ_WIRE_RESV;
        if (!ok) break;
        uu_uuid id;
        get_uuid(p + 8, &id);
        if (!rj__add_resv(job, p[0], &id, (int32_t)get32(p + 4), err)) {
            rj__free(&job);
            return 0;
        }
        p += RJ_WIRE_RESV;
        left -= RJ_WIRE_RESV;
    }
    if (ok && b[137] != 0 && !rj__ntoh_rsrc_spec(&p, &left, &job->resources, 1, err)) {
        rj__free(&job);
        return 0;
    }
    if (ok && b[138] != 0) {
        const rj_type_ops *ops = rj__type_ops(job->job_type);
        if (ops != nullptr && ops->ntoh != nullptr) {
            int before = left;
            if (!ops->ntoh(&p, &left, &job->type_data, err)) {
                rj__free(&job);
                return 0;
            }
            // The type reports what it took; the cursor must agree.
            ok = left >= 0 && left <= before;
        }
    }
    if (ok && b[139] != 0) ok = take_id(&p, &left, &job->superseded_id);
    uint32_t log_len = get32(b + 140);
    if (ok && log_len != 0) {
        // Compared as unsigned: a length of 0xFFFFFFFF is larger than left, whereas as an int it
        // would be -1 and pass.
        ok = log_len <= (uint32_t)left;
        if (ok) {
            char *text =
                kd::rj::copy_text("DVrj/log", reinterpret_cast<const char *>(p), (int)log_len);
            if (text == nullptr) {
                rj__free(&job);
                *err = RJ_ERR_NO_MEMORY;
                return 0;
            }
            // The log is text; a NUL inside it shortens it and fails the
            // count below.
            ok = cvu__append_to_str(&job->log, text) != 0;
            mm__free("DVrj/log", text);
            ok = ok && job->log.length == (int)log_len;
            p += log_len;
            left -= (int)log_len;
        }
    }
    // The message must be used up to its last byte and its own length field must equal length, so
    // trailing bytes are refused as well. A more specific error set earlier is kept.
    if (!ok || left != 0 || get32(b) != (uint32_t)length || p != b + length) {
        rj__free(&job);
        if (*err == 0) *err = RJ_ERR_JOB_SKEWED;
        return 0;
    }
    *out = job;
    return 1;
}
