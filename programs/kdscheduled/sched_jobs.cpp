// Module 185: jobs sent in chunks (alone or held until QUEUE_HELD), their
// inquiry through the bulk transfer, and their management. Sizes and ids
// from the wire are checked before anything is allocated or looked up; a
// submission's buffer grows with the bytes that arrive, never to the total
// a peer announces.
#include <algorithm>
#include <climits>
#include <cstring>
#include <set>
#include <string>
#include <string_view>

#include "core/internal/big_endian.h"
#include "core/jobs/job_bin.h"
#include "core/jobs/job_manager.h"
#include "core/messaging/connection_manager.h"
#include "core/messaging/service_daemon_requests.h"
#include "core/util/utilities.h"
#include "platform/memory/memory.h"
#include "platform/text/text.h"
#include "platform/text/uuid.h"
#include "programs/kdscheduled/internal/sched_internal.h"
#include "programs/kdscheduled/internal/sched_rsrc.h"

namespace
{

using kd::get_be32;
using kd::put_be32;

constexpr int kInquiryIdAt = 32;
constexpr int kInquiryMin = 49;
constexpr int kChunkHeader = 36; // message header and the chunk's fields
constexpr int kBulkReqLen = 24;
constexpr int kSendReqLen = 24;
constexpr int kSendDataAt = 8;
constexpr int kSendReplyBody = 200 - NS_HEADER_SIZE;
constexpr int kJobIdField = 173;
constexpr int kToMessageEnd = INT_MAX; // a field that ends with the message
constexpr int kManageReqLen = 229;
constexpr int kManageIdAt = 40;
constexpr int kListResLen = 28;
constexpr int kMaxHeld = 10000;
constexpr uint32_t kFreeResv = 0x80000;

void send_reply(dmn_conn *conn, int status, int extra, const char *id)
{
    unsigned char out[kSendReplyBody] = {};
    put_be32(out, static_cast<uint32_t>(status));
    put_be32(out + 4, static_cast<uint32_t>(extra));
    if (id != nullptr) std::snprintf(reinterpret_cast<char *>(out + 8), kJobIdField, "%s", id);
    ns_header rh{};
    rh.module = RJ_MODULE;
    rh.message = RJ__SEND_JOB_RES_MT;
    rh.length = NS_HEADER_SIZE + kSendReplyBody;
    dmn__conn_reply(conn, &rh, out);
}

// The job as its run host ran it carries the log it was sent with and the
// run's lines after it; the lines the scheduler wrote meanwhile (a
// cancellation, a restart context) are not in it. Appends to mine the lines
// of theirs past the whole lines both begin with that mine does not hold
// already (a notice the service daemon sends again adds nothing); 0 when
// mine cannot grow (mine unchanged).
int add_run_lines(cvu_str *mine, const cvu_str &theirs)
{
    const std::string_view a(mine->buf != nullptr ? mine->buf : "",
                             static_cast<size_t>(mine->length));
    const std::string_view b(theirs.buf != nullptr ? theirs.buf : "",
                             static_cast<size_t>(theirs.length));
    const size_t same = static_cast<size_t>(
        std::mismatch(a.begin(), a.end(), b.begin(), b.end()).first - a.begin());
    size_t from = same;
    if (same < a.size() && same < b.size()) {
        const size_t end = b.rfind('\n', same == 0 ? 0 : same - 1);
        from = end == std::string_view::npos || same == 0 ? 0 : end + 1;
    }
    auto lines = [](std::string_view text, auto each) {
        while (!text.empty()) {
            const size_t end = text.find('\n');
            const size_t n = end == std::string_view::npos ? text.size() : end + 1;
            each(text.substr(0, n));
            text.remove_prefix(n);
        }
    };
    std::set<std::string_view> held;
    lines(a.substr(std::min(from, a.size())), [&](std::string_view l) { held.insert(l); });
    std::string added;
    lines(b.substr(from), [&](std::string_view l) {
        if (held.count(l) == 0) added.append(l);
    });
    return added.empty() ? 1 : cvu__append_to_str(mine, added.c_str());
}

// An update (the job as its run host ran it) gives the job of its id the
// sent type data. A Tervane backup that kdnotify hands over may have left
// memory already (its tree finished meanwhile): then its state file takes
// the type data and is written back, its log left as it stands. Only an
// id that decodes names that file. The sent job keeps what it took the
// place of; the caller frees it.
void update_job(dmn_conn *conn, rj_job *job, int *err)
{
    dmn_peer peer{};
    dmn__conn_peer(conn, &peer);
    const bool stored =
        job->job_type == RJ_TYPE_DB_BACKUP && peer.component == CVU_COMPONENT_KDNOTIFY;
    rj_job *old = nullptr;
    int from_file = 0;
    if (job->id == nullptr || !rj__find_job_by_id(job->id, stored ? 1 : 0, &old, &from_file, err)) {
        if (*err == 0) *err = RJ_ERR_JOB_NOT_FOUND;
        return;
    }
    // The old type data is freed by the received job's type: both must be
    // of one type.
    if (old->job_type != job->job_type)
        *err = RJ_ERR_WRONG_TYPE;
    else if (!from_file && !add_run_lines(&old->log, job->log))
        *err = RJ_ERR_NO_MEMORY;
    if (*err == 0) std::swap(old->type_data, job->type_data);
    if (!from_file) {
        if (*err == 0) rj__changed(old);
        return;
    }
    if (*err == 0) rj__write_bs(old, err);
    rj__free(&old);
}

// The id of a field of the body: it must end within the field and the
// message.
bool body_id(dmn_conn *conn, int at, int field, std::string *id)
{
    int total = static_cast<int>(dmn__conn_header(conn)->length) - NS_HEADER_SIZE;
    int room = std::min(field, total - at);
    if (room <= 0) return false;
    const unsigned char *b = dmn__conn_body(conn) + at;
    const void *end = std::memchr(b, '\0', static_cast<size_t>(room));
    if (end == nullptr) return false;
    id->assign(reinterpret_cast<const char *>(b));
    return true;
}

// Copies of the job's shared reservations of resources it holds no
// reservation of; null when none (or without memory: the inquiry then
// reports the job's own alone).
rj_resv *shared_not_held(const rj_job *job)
{
    rj_resv *copies = nullptr;
    rj_resv **tail = &copies;
    for (const rj_resv *s = job->shared_reservations; s != nullptr; s = s->next) {
        bool held = false;
        for (const rj_resv *r = job->reservations; r != nullptr && !held; r = r->next)
            held = (r->kind & 0xff) == (s->kind & 0xff) && uu__compare(&r->id, &s->id) == 0;
        if (held) continue;
        auto *c = static_cast<rj_resv *>(mm__malloc("DVrj/resv", sizeof(rj_resv)));
        if (c == nullptr) break;
        *c = *s;
        c->next = nullptr;
        *tail = c;
        tail = &c->next;
    }
    return copies;
}

// The inquiry's id runs on to the end of the message: one that does not
// end within it is malformed, one that ends there but is longer than any
// job id is refused as too long.
void inq_job(dmn_conn *conn, kd::sch::Conn *c)
{
    std::string id;
    if (!body_id(conn, kInquiryIdAt, kToMessageEnd, &id)) {
        dmn__malformed_msg(conn);
        return;
    }
    if (id.size() >= static_cast<size_t>(kJobIdField)) {
        dmn__truncated_msg(conn);
        return;
    }
    const unsigned char *b = dmn__conn_body(conn);
    rj_job *job = nullptr;
    int from_file = 0, err = 0;
    if (!rj__find_job_by_id(id.c_str(), 1, &job, &from_file, &err)) {
        dmn__send_status(conn, err, nullptr);
        return;
    }
    int type = job->job_type >= 0 && job->job_type < kInquiryIdAt ? job->job_type : 0;
    unsigned char *wire = nullptr;
    int length = 0;
    // The reservations a job brought (its shared list) are its own as well:
    // those of drives it does not hold yet are reported after its own, lent
    // to its list for the encoding only.
    rj_resv *lent = shared_not_held(job);
    rj_resv **tail = &job->reservations;
    while (*tail != nullptr)
        tail = &(*tail)->next;
    *tail = lent;
    bool ok = rj__hton_job(job, &wire, &length, b[0] != 0 ? b[0] : -1, b[type] != 0 ? b[type] : -1,
                           &err) != 0;
    *tail = nullptr;
    rj__free_resv(&lent);
    if (from_file) rj__free(&job);
    if (!ok) {
        dmn__send_status(conn, err, nullptr);
        return;
    }
    sch__bulk_free(conn);
    c->bulk.assign(wire, wire + length);
    mm__free("DVrj/job msg data", wire);
    c->bulk_id = ++kd::sch::sched().bulk_ids;
    if (c->bulk.empty()) {
        dmn__send_status(conn, RJ_ERR_BULK_OFFSET, nullptr);
        return;
    }
    sch__bulk_send(conn, 0, &err);
}

const char *type_text(int type, char *buf)
{
    return rj__encode_job_type(type, buf);
}

// A sender's word for the flags this daemon keeps for itself is dropped;
// the rest are the sender's: whether the job is enabled, waits for an
// operator or for the job before it, its privilege, its windows, its
// children's resources, the database-job queue, and the marks the programs
// that make jobs keep there (kdtool's start at a set time).
void keep_sender_flags(rj_job *job)
{
    for (; job != nullptr; job = job->next_sib) {
        job->flags &= ~static_cast<uint32_t>(RJ_FLAGS_SCHEDULER_OWN);
        keep_sender_flags(job->first_child);
    }
}

void send_job(dmn_conn *conn, kd::sch::Conn *c)
{
    const unsigned char *b = dmn__conn_body(conn);
    int body = static_cast<int>(dmn__conn_header(conn)->length) - NS_HEADER_SIZE;
    uint32_t total = get_be32(b);
    bool first = b[4] != 0, last = b[5] != 0;
    int flags = b[6];
    size_t chunk = static_cast<size_t>(body - kSendDataAt);
    if (first) {
        c->recv.clear();
        c->recv_total = total;
        c->receiving = true;
    }
    if (!c->receiving || total != c->recv_total || total > RJ_BULK_MAX ||
        c->recv.size() + chunk > c->recv_total) {
        c->recv.clear();
        c->recv.shrink_to_fit();
        c->receiving = false;
        send_reply(conn, RJ_ERR_RPC_SKEWED, 0, nullptr);
        return;
    }
    c->recv.insert(c->recv.end(), b + kSendDataAt, b + kSendDataAt + chunk);
    if (!last) {
        send_reply(conn, 0, 0, "");
        return;
    }
    std::vector<unsigned char> data;
    data.swap(c->recv);
    c->receiving = false;
    if (data.size() != c->recv_total) {
        send_reply(conn, RJ_ERR_RPC_SKEWED, 0, nullptr);
        return;
    }
    rj_job *job = nullptr;
    int err = 0;
    if (!rj__ntoh_job(data.data(), static_cast<int>(data.size()), &job, &err)) {
        send_reply(conn, err, 0, nullptr);
        return;
    }
    char type[64];
    if ((flags & RJ_SEND_REPLACE) != 0) {
        err = 0;
        update_job(conn, job, &err);
        rj__free(&job);
        send_reply(conn, err, 0, err == 0 ? "" : nullptr);
        return;
    }
    keep_sender_flags(job);
    std::swap(job->shared_reservations, job->reservations);
    if ((flags & RJ_SEND_HOLD) != 0) {
        if (c->held.size() >= kMaxHeld) {
            rj__free(&job);
            send_reply(conn, RJ_ERR_NO_MEMORY, 0, nullptr);
            return;
        }
        dmn__log(0, SCH_DEBUG2, 0, "accepted and held %s job%s", type_text(job->job_type, type),
                 job->shared_reservations != nullptr ? " with shared reservations" : "");
        c->held.push_back(job);
        send_reply(conn, 0, 0, "");
        return;
    }
    std::string id;
    bool shared = job->shared_reservations != nullptr;
    int job_type = job->job_type;
    if (!sch__submit_job(job, &id, &err)) {
        rj__free(&job);
        send_reply(conn, err, 0, nullptr);
        return;
    }
    dmn__log(0, SCH_DEBUG2, 0, "accepted %s job %s%s", type_text(job_type, type), id.c_str(),
             shared ? " with shared reservations" : "");
    send_reply(conn, 0, 0, id.c_str());
}

void offer_list(dmn_conn *conn, kd::sch::Conn *c, const std::string &list)
{
    c->tlist = list;
    c->tlist_sent = 0;
    unsigned char out[kListResLen - NS_HEADER_SIZE] = {};
    put_be32(out + 4, static_cast<uint32_t>(time(nullptr)));
    put_be32(out + 8, static_cast<uint32_t>(c->tlist.size()));
    ns_header rh{};
    rh.module = RJ_MODULE;
    rh.message = RJ__QUEUE_HELD_RES_MT;
    rh.length = kListResLen;
    dmn__conn_reply(conn, &rh, out);
}

void queue_held(dmn_conn *conn, kd::sch::Conn *c)
{
    c->tlist.clear();
    c->tlist_sent = 0;
    std::string list;
    while (!c->held.empty()) {
        rj_job *job = c->held.front();
        c->held.erase(c->held.begin());
        std::string id;
        int err = 0;
        if (!sch__submit_job(job, &id, &err)) {
            rj__free(&job);
            dmn__send_status(conn, err, nullptr);
            return;
        }
        list += id;
        list.push_back('\0');
    }
    offer_list(conn, c, list);
}

int remove_job(rj_job *job, bool from_file, int *err)
{
    if (job->first_child != nullptr) {
        *err = RJ_ERR_HAS_CHILD;
        return 0;
    }
    if (job->job_state >= RJ_STATE_RUNNING && job->job_state < RJ_STATE_DEPENDENT) {
        *err = RJ_ERR_IS_RUNNING;
        return 0;
    }
    // A job read from its file is in no queue and no tree: finishing it
    // would queue it.
    if (!from_file && job->job_state < RJ_STATE_CANCELLED)
        rj__finish_job(job, RJ_STATE_CANCELLED, 0, 0);
    dmn__log(0, SCH_INFO, 0, "Info: user removed job %s", job->id != nullptr ? job->id : "");
    rj__rm_bs(job, err);
    *err = 0;
    return 1;
}

int adjust_job_params(rj_job *job, uint32_t flags, int priority, const uu_uuid *device,
                      uint32_t cookie, int *err)
{
    std::string dev_name = kd::sch::device_name(*device);
    dmn__log(0, SCH_DEBUG2, 0,
             "adjust_job_params (job=%s, flags=0x%X, pri=%d, dev=%s, cookie=0x%X)",
             job->id != nullptr ? job->id : "", flags, priority, dev_name.c_str(), cookie);
    if (job->job_state >= RJ_STATE_READY) {
        *err = RJ_ERR_NOT_PENDING;
        return 0;
    }
    bool logged = false;
    if (flags & SCH_ADJ_START_NOW) {
        if (job->job_type == RJ_TYPE_MEDIA_MOVEMENT) {
            job->flags |= RJ_FLAG_POTENT;
            sch__flag(SCH_W_MMQ);
            return 1;
        }
        if (cookie == 0 || kd::sch::nil(*device)) {
            *err = RJ_ERR_RUN_NOW_DEVICE;
            return 0;
        }
        rj__log(job, "Operator requested that job be started now.\n");
        logged = true;
        rj__free_resv(&job->shared_reservations);
        rj_resv *r = static_cast<rj_resv *>(mm__calloc("DVrj/resv", 1, sizeof(rj_resv)));
        if (r == nullptr) {
            *err = RJ_ERR_NO_MEMORY;
            return 0;
        }
        r->id = *device;
        r->kind = 1;
        r->cookie = static_cast<int32_t>(cookie);
        job->shared_reservations = r;
        sch__unmark_unusable(job, device);
        rj__changed(job);
    }
    if ((flags & SCH_ADJ_DEVICE) && !kd::sch::nil(*device)) {
        rj_rsrc **at = &job->resources;
        while (*at != nullptr) {
            if ((*at)->type == RJ_RSRC_DEVICE) {
                rj_rsrc *gone = *at;
                *at = gone->next;
                gone->next = nullptr;
                rj__free_rsrc_list(&gone);
            } else {
                at = &(*at)->next;
            }
        }
        static const uu_uuid any_host{};
        if (!rj__add_rsrc(&job->resources, 1, RJ_RSRC_DEVICE, 0, device, &any_host, nullptr, err))
            return 0;
        if (!logged)
            rj__log(job, "Operator set job's device restriction to %s.\n", dev_name.c_str());
        logged = true;
        rj__changed(job);
    }
    if (flags & SCH_ADJ_IGNORE_VOLUMES) {
        rj_rsrc **at = &job->resources;
        while (*at != nullptr) {
            if ((*at)->type == RJ_RSRC_READABLE_VOL) {
                rj_rsrc *gone = *at;
                *at = gone->next;
                gone->next = nullptr;
                rj__free_rsrc_list(&gone);
            } else {
                at = &(*at)->next;
            }
        }
        rj__changed(job);
    }
    if (flags & SCH_ADJ_ASAP) {
        int now = static_cast<int>(time(nullptr));
        if (job->do_time > now) job->do_time = now;
        if (job->run_data != nullptr) kd::sch::run_of(job)->unusable.clear();
        if (!logged) rj__log(job, "Operator requested that job be started as soon as possible.\n");
        logged = true;
        rj__changed(job);
    }
    if (flags & SCH_ADJ_PRIORITY) {
        job->priority = priority;
        if (!logged)
            rj__log(job, "Operator requested that job priority be reset to %d.\n", priority);
        rj__changed(job);
    }
    sch__flag(SCH_W_WAITQ | SCH_W_DISPATCH);
    return 1;
}

// Frees the device reservations of drive from the list.
void drop_device_resv(rj_resv **list, const uu_uuid &drive)
{
    while (*list != nullptr) {
        rj_resv *r = *list;
        if ((r->kind & 0xff) == QSD_RES_DEVICE && uu__compare(&r->id, &drive) == 0) {
            *list = r->next;
            r->next = nullptr;
            rj__free_resv(&r);
        } else {
            list = &r->next;
        }
    }
}

// A mount on the job's drive failed: a drive that cannot be used is kept
// from the job for a while and the job waits for another.
void mount_failed(rj_job *job, const unsigned char *b, int code, int *err)
{
    if (job->job_state >= RJ_STATE_CANCELLED) {
        *err = RJ_ERR_FINISHED;
        return;
    }
    const uint32_t c = static_cast<uint32_t>(code);
    if (c < static_cast<uint32_t>(DVX_ERR_DRIVE_UNUSABLE) || c > SCH_MOUNT_UNUSABLE_LAST) {
        rj__finish_job(job, b[1], b[2], code);
        return;
    }
    uu_uuid net{}, device{};
    std::memcpy(&net, b + 8, sizeof net);
    uu__from_network(&device, &net);
    if (!(c == SCH_MOUNT_RETURN_TO_SERVICE && kd::sch::sched().return_to_service_check))
        sch__mark_unusable(job, &device, sch__now() + SCH_UNUSABLE_S, code);
    // The service daemon gave the drive's reservation up with the failed
    // mount; kept, the entry would go out beside the next drive's.
    drop_device_resv(&job->reservations, device);
    drop_device_resv(&job->shared_reservations, device);
    int now = static_cast<int>(time(nullptr));
    rj__rmq(job);
    rj__log(job, "Drive or volume on which mount attempted is unusable.\n");
    job->job_state = RJ_STATE_PENDING_RSRC;
    rj__changed(job);
    rj__choose_and_addq(job, now);
    sch__flag(SCH_W_DISPATCH);
}

// A restore that had its volumes recalled asks for their release once it
// has ended.
void release_recalled(rj_job *job)
{
    if (!(job->flags & RJ_FLAG_MMRECALL) ||
        (job->job_type != RJ_TYPE_RESTORE && job->job_type != RJ_TYPE_DB_RESTORE))
        return;
    for (const rj_rsrc *r = job->resources; r != nullptr; r = r->next)
        if (r->type == RJ_RSRC_READABLE_VOL && r->text1 != nullptr) {
            int err = 0;
            sch__volume_request(r->text1, SCH_VOLREQ_RELEASE, &err);
        }
    job->flags &= ~static_cast<uint32_t>(RJ_FLAG_MMRECALL);
    rj__changed(job);
}

// The progress counts of a backup, restore or Tervane job's type data.
bool progress_of(rj_job *job, uint64_t **kb, uint64_t **files, int *err)
{
    bool known = job->job_type == RJ_TYPE_BACKUP || job->job_type == RJ_TYPE_RESTORE ||
                 job->job_type == RJ_TYPE_DB_BACKUP || job->job_type == RJ_TYPE_DB_RESTORE;
    if (known && job->type_data == nullptr) {
        *err = RJ_ERR_NO_JOB_DATA;
        return false;
    }
    switch (job->job_type) {
    case RJ_TYPE_BACKUP: {
        auto *d = static_cast<rj_bu_data *>(job->type_data);
        *kb = &d->progress_kb;
        *files = &d->progress_files;
        return true;
    }
    case RJ_TYPE_RESTORE: {
        auto *d = static_cast<rj_re_data *>(job->type_data);
        *kb = &d->progress_kb;
        *files = &d->progress_files;
        return true;
    }
    case RJ_TYPE_DB_BACKUP: {
        auto *d = static_cast<rj_tb_data *>(job->type_data);
        *kb = &d->progress_kb;
        *files = &d->progress_files;
        return true;
    }
    case RJ_TYPE_DB_RESTORE: {
        auto *d = static_cast<rj_tr_data *>(job->type_data);
        *kb = &d->progress_kb;
        *files = &d->progress_files;
        return true;
    }
    default:
        *err = RJ_ERR_WRONG_TYPE;
        return false;
    }
}

void set_progress(dmn_conn *conn, rj_job *job, int *err)
{
    const unsigned char *b = dmn__conn_body(conn);
    bool high = static_cast<int>(dmn__conn_header(conn)->length) > 223;
    uint64_t kb = get_be32(b + 4), files = get_be32(b + 36);
    if (high) {
        kb |= static_cast<uint64_t>(get_be32(b + 216)) << 32;
        files |= static_cast<uint64_t>(get_be32(b + 220)) << 32;
    }
    uint64_t *kb_at = nullptr, *files_at = nullptr;
    if (job->job_state >= RJ_STATE_CANCELLED) {
        *err = RJ_ERR_FINISHED;
        return;
    }
    if (!progress_of(job, &kb_at, &files_at, err)) return;
    *kb_at = kb;
    *files_at = files;
    dmn__log(0, SCH_DEBUG2, 0, "received rj__update_br_stats_mop for job %s: %llu kb, %llu files",
             job->id != nullptr ? job->id : "", static_cast<unsigned long long>(kb),
             static_cast<unsigned long long>(files));
    rj__changed(job);
}

void set_restart_context(rj_job *job, const unsigned char *b, int *err)
{
    if (job->job_type != RJ_TYPE_BACKUP) {
        *err = RJ_ERR_WRONG_TYPE;
        return;
    }
    auto *d = static_cast<rj_bu_data *>(job->type_data);
    if (d == nullptr) {
        *err = RJ_ERR_NO_JOB_DATA;
        return;
    }
    uu_uuid net{}, id{};
    std::memcpy(&net, b + 8, sizeof net);
    uu__from_network(&id, &net);
    if (std::memcmp(&id, &d->restart_uuid, sizeof id) == 0) return;
    uu_uuid nil{};
    rj__log(job, std::memcmp(&d->restart_uuid, &nil, sizeof nil) == 0
                     ? "Restart context established.\n"
                     : "Restart context updated.\n");
    d->restart_uuid = id;
    job->state_ch_time = static_cast<int32_t>(time(nullptr));
    rj__changed(job);
}

void manage_job(dmn_conn *conn)
{
    const unsigned char *b = dmn__conn_body(conn);
    std::string id;
    if (!body_id(conn, kManageIdAt, kJobIdField, &id)) {
        dmn__malformed_msg(conn);
        return;
    }
    rj_job *job = nullptr;
    int from_file = 0, err = 0;
    if (!rj__find_job_by_id(id.c_str(), 1, &job, &from_file, &err)) {
        dmn__send_status(conn, err, nullptr);
        return;
    }
    int op = b[0], word = static_cast<int>(get_be32(b + 4));
    if (dmn__conn_header(conn)->version >= 2 && b[32] == 3) sch__config_problem(job);
    // A job read from its file (no longer cached, so finished) is freed
    // after the operation: nothing may queue it or finish it again.
    bool settled =
        from_file && (op == RJ_MJ_FINISHED || op == RJ_MJ_KILLED || op == RJ_MJ_POSTPONE ||
                      op == RJ_MJ_CANCEL || op == RJ_MJ_FREE_RESV || op == RJ_MJ_MOUNT_FAILED);
    switch (settled ? -1 : op) {
    case -1:
        err = RJ_ERR_FINISHED;
        break;
    case RJ_MJ_FREE_RESV:
        job->flags |= kFreeResv;
        sch__flag(SCH_W_FREE_RESV);
        break;
    case RJ_MJ_FINISHED:
    case RJ_MJ_KILLED:
        if (job->job_state >= RJ_STATE_CANCELLED) {
            err = RJ_ERR_FINISHED;
            break;
        }
        if (op == RJ_MJ_FINISHED) release_recalled(job);
        rj__finish_job(job, op == RJ_MJ_KILLED ? RJ_STATE_KILLED : b[1], b[2], word);
        break;
    case RJ_MJ_MOUNT_FAILED:
        mount_failed(job, b, word, &err);
        break;
    case RJ_MJ_POSTPONE:
        rj__rmq(job);
        job->job_state = RJ_STATE_PENDING_TIME;
        job->do_time = static_cast<int>(time(nullptr)) + word;
        rj__changed(job);
        rj__choose_and_addq(job, static_cast<int>(time(nullptr)));
        break;
    case RJ_MJ_REMOVE:
        if (remove_job(job, from_file, &err) && !from_file) {
            rj__rmq(job);
            rj__unlink_and_free(job);
            job = nullptr;
        }
        break;
    case RJ_MJ_CANCEL: {
        int result = 0;
        rj__lcl_cancel_job(job, &result, &err);
        if (result & RJ_CANCEL_REQUESTED) sch__flag(SCH_W_CANCEL);
        dmn__log(0, SCH_INFO, 0, "Info: user cancelled job %s", id.c_str());
        break;
    }
    case RJ_MJ_RESERVATION: {
        uu_uuid net{}, device{};
        std::memcpy(&net, b + 8, sizeof net);
        uu__from_network(&device, &net);
        adjust_job_params(job, get_be32(b + 24), word, &device, get_be32(b + 28), &err);
    } break;
    case RJ_MJ_RESTART_CXT:
        set_restart_context(job, b, &err);
        break;
    case RJ_MJ_ENCRYPTION:
        if (job->job_type != RJ_TYPE_DB_BACKUP) {
            err = RJ_ERR_WRONG_TYPE;
            break;
        }
        job->encryption = word;
        rj__changed(job);
        break;
    case RJ_MJ_PROGRESS:
        set_progress(conn, job, &err);
        break;
    case RJ_MJ_USER_INPUT:
        if ((job->job_state != RJ_STATE_RUNNING &&
             job->job_state != RJ_STATE_WAITING_FOR_USR_INPUT) ||
            (b[1] != RJ_STATE_RUNNING && b[1] != RJ_STATE_WAITING_FOR_USR_INPUT)) {
            err = RJ_ERR_WRONG_TYPE;
            break;
        }
        job->job_state = b[1];
        job->state_ch_time = static_cast<int32_t>(time(nullptr));
        rj__changed(job);
        break;
    default:
        err = RJ_ERR_BAD_OPERATION;
        break;
    }
    if (from_file && job != nullptr) {
        if (err == 0 && (job->flags & 0x100000) != 0) rj__write_bs(job, &err);
        rj__free(&job);
    }
    dmn__send_status(conn, err, nullptr);
}

} // namespace

void sch__bulk_free(dmn_conn *conn)
{
    kd::sch::Conn *c = kd::sch::conn_of(conn);
    if (c == nullptr) return;
    c->bulk.clear();
    c->bulk.shrink_to_fit();
    c->bulk_id = 0;
}

int sch__bulk_send(dmn_conn *conn, uint32_t offset, int *err)
{
    *err = 0;
    kd::sch::Conn *c = kd::sch::conn_of(conn);
    if (c == nullptr || offset >= c->bulk.size()) {
        *err = RJ_ERR_BULK_OFFSET;
        dmn__send_status(conn, *err, nullptr);
        return 0;
    }
    dmn_peer peer{};
    dmn__conn_peer(conn, &peer);
    size_t room = static_cast<size_t>(std::max(peer.max_length - kChunkHeader, 1));
    size_t length = c->bulk.size();
    bool last = offset + room >= length;
    size_t n = last ? length - offset : room;
    std::vector<unsigned char> out(kChunkHeader - NS_HEADER_SIZE + n, 0);
    put_be32(out.data(), c->bulk_id);
    put_be32(out.data() + 4, static_cast<uint32_t>(n));
    put_be32(out.data() + 8, static_cast<uint32_t>(last ? 0 : length - (offset + n)));
    put_be32(out.data() + 12, static_cast<uint32_t>(last ? 0 : offset + n));
    out[16] = last ? 1 : 0;
    std::memcpy(out.data() + kChunkHeader - NS_HEADER_SIZE, c->bulk.data() + offset, n);
    ns_header rh{};
    rh.module = RJ_MODULE;
    rh.message = RJ__BULK_RES_MT;
    rh.length = static_cast<uint32_t>(NS_HEADER_SIZE + out.size());
    dmn__conn_reply(conn, &rh, out.data());
    if (last) sch__bulk_free(conn);
    return 1;
}

int sch__job_request(dmn_conn *conn)
{
    const ns_header *h = dmn__conn_header(conn);
    int total = static_cast<int>(h->length);
    kd::sch::Conn *c = kd::sch::conn_of(conn);
    if (c == nullptr) return 0;
    switch (h->message) {
    case RJ__INQ_JOB_REQ_MT:
        if (total < kInquiryMin) break;
        inq_job(conn, c);
        return 1;
    case RJ__ENUM_XJOBS_REQ_MT:
        if (total < RJ_ENUM_REQ_LEN) break;
        kd::sch::enum_xjobs(conn);
        return 1;
    case RJ__BULK_REQ_MT: {
        if (total < kBulkReqLen) break;
        int err = 0;
        sch__bulk_send(conn, get_be32(dmn__conn_body(conn) + 4), &err);
        return 1;
    }
    case RJ__SEND_JOB_REQ_MT:
        if (total < kSendReqLen) break;
        send_job(conn, c);
        return 1;
    case RJ__MANAGE_JOB_REQ_MT:
        if (total < kManageReqLen) break;
        manage_job(conn);
        return 1;
    case RJ__QUEUE_HELD_REQ_MT:
        queue_held(conn, c);
        return 1;
    default:
        dmn__unsupported_msg(conn);
        return 1;
    }
    dmn__malformed_msg(conn);
    return 1;
}
