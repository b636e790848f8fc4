// kdproxyd's requests of group 128: the table of requests with their
// shortest lengths, TIME, the job requests (backup, restore, state, end)
// and the send to the scheduler, which may ask to be tried again later.
#include <cstring>
#include <ctime>

#include "core/config/configuration.h"
#include "core/objects/device_objects.h"
#include "core/tools/tools.h"
#include "platform/events/event_manager.h"
#include "platform/memory/memory.h"
#include "platform/text/text.h"
#include "platform/text/uuid.h"
#include "core/objects/class_objects.h"
#include "platform/time/time_calendar.h"
#include "programs/kdproxyd/internal/proxy_internal.h"

namespace kd::pxd
{

namespace
{

// Tag handed to the allocator together with the size of the job id.
constexpr char kJobIdTag[] = "DVrj/job id";
constexpr char kFamilyTag[] = "DVrj/media family";

// Body offsets of the requests.
constexpr int kRestoreDevice = 513, kRestoreText = 641, kRestoreDelay = 1668,
              kRestoreDelayUnit = 1672;
// These offsets count from the start of the body, after the header, as do the ones above.
constexpr int kEndState = 176, kEndAction = 180, kEndError = 184;
// Replies.
constexpr int kJobIdReply = QSP_CREATE_BACKUP_JOB_RES_LEN - NS_HEADER_SIZE;
constexpr int kStateReply = QSP_GET_JOB_STATE_RES_LEN - NS_HEADER_SIZE;
// The TIME reply is a single 32-bit count of seconds.
constexpr int kTimeReply = 4;

// One row for each request that is served. min_length counts the header as well, while the text
// offsets count from the start of the body. A pair with size 0 is an unused place.
struct Request {
    int message;
    int min_length;
    const char *name;
    // Text fields that must hold their NUL: offset and size, up to three.
    int texts[4][2];
};

// A new request needs a row here and a case in handle_qsp_msg. The backup request has more texts
// than a row can hold; well_formed checks its last two by themselves.
const Request kRequests[] = {
    {QSP_CREATE_BACKUP_JOB_MT,
     QSP_CREATE_BACKUP_JOB_LEN,
     "CREATE_BACKUP_JOB",
     {{0, 513}, {513, 9}, {540, 25}, {565, 128}}},
    {QSP_CREATE_RESTORE_JOB_MT,
     QSP_CREATE_RESTORE_JOB_LEN,
     "CREATE_RESTORE_JOB",
     {{0, 513}, {513, 128}, {641, 1024}, {0, 0}}},
    {QSP_GET_JOB_STATE_MT, QSP_GET_JOB_STATE_LEN, "GET_JOB_STATE", {{0, QSP_JOB_ID_SIZE}}},
    {QSP_END_JOB_MT, QSP_END_JOB_LEN, "END_JOB", {{0, QSP_JOB_ID_SIZE}}},
    {QSP_INSERT_PIECE_MT, QSP_INSERT_PIECE_LEN, "INSERT_PIECE", {{0, 513}}},
    {QSP_REMOVE_PIECE_MT, QSP_REMOVE_PIECE_LEN, "REMOVE_PIECE", {{0, 513}}},
    {QSP_QUERY_PIECE_MT, QSP_QUERY_PIECE_LEN, "QUERY_CATALOG", {{0, 513}}},
    {QSP_GET_SECTION_MT, QSP_GET_SECTION_LEN, "GET_PIECE_SEC_DATA", {{0, 513}}},
    {QSP_TIME_MT, 20, "TIME", {}},
};

// Reads a body field as a C string. This relies on well_formed having found a NUL inside the
// field, so a text field missing from the checks must not be read this way.
const char *text(const Ctx *c, int at)
{
    return reinterpret_cast<const char *>(c->body + at);
}

// Answers with the same code as an unknown message, so only the log tells the two apart. The
// connection stays open for the next request.
void malformed(Ctx *c, const char *name)
{
    dmn__log(0, kWarn, 0, "%3d: warning, malformed message %s received", 0, name);
    pxd__send_status(c, CVD_ERR_UNKNOWN_MESSAGE, nullptr);
}

// The request's checks: long enough and every text ends inside its field.
bool well_formed(Ctx *c, const Request &r)
{
    // The header is taken off because the offsets in the table are relative to the body.
    int body = static_cast<int>(c->header.length) - NS_HEADER_SIZE;
    if (static_cast<int>(c->header.length) < r.min_length) return false;
    for (const auto &t : r.texts) {
        if (t[1] == 0) continue;
        // The field must lie wholly within what the client sent, since bytes after that are not
        // part of this request. For the backup's pair 513 and 9, the body needs at least 522
        // bytes, with a NUL somewhere in bytes 513 to 521.
        if (t[0] + t[1] > body || !text_ok(c->body + t[0], t[1])) return false;
    }
    // The two remaining texts follow directly on the last one in the table: 565 + 128 is 693, and
    // 693 + 128 is 821.
    if (r.message == QSP_CREATE_BACKUP_JOB_MT &&
        (!text_ok(c->body + 693, 128) || !text_ok(c->body + 821, 1024)))
        return false;
    return true;
}

// The job's id is its owner's name until the scheduler gives it one.
bool set_owner(rj_job *job, const char *owner)
{
    size_t n = std::strlen(owner) + 1;
    job->id = static_cast<char *>(mm__malloc(kJobIdTag, static_cast<int>(n)));
    if (job->id == nullptr) return false;
    std::memcpy(job->id, owner, n);
    return true;
}

// Whether a job id names a job of the connection's pre-authorised user.
bool owned(const Ctx *c, const char *id)
{
    // The owner is the part before the first slash, or the whole id without one. For the owner
    // "ops", both "ops/17" and "ops" match, but "opsx/17" does not, because the lengths 3 and 4
    // differ. An empty owner owns nothing, so a connection without a validated user is refused.
    const char *slash = std::strchr(id, '/');
    size_t n = slash != nullptr ? static_cast<size_t>(slash - id) : std::strlen(id);
    const char *owner = preauth_name(c);
    return *owner != '\0' && std::strlen(owner) == n && std::strncmp(owner, id, n) == 0;
}

// Declared ahead because the two functions call each other: send_job sets the timer and retry_send
// calls send_job again.
void send_job(Ctx *c, rj_job *job, int message);

void retry_send(int, int value, void *handle, int *)
{
    auto *c = static_cast<Ctx *>(handle);
    int err = 0;
    ev__delete(EV_REL_TIME, value, handle, &err);
    rj_job *job = c->pending_job;
    // The job is taken out of the context before it is sent, because send_job may store it there
    // again with a new timer. Clearing the field afterwards would lose that job.
    c->pending_job = nullptr;
    if (job == nullptr) return;
    if (c->conn == nullptr) {
        rj__free(&job);
        return;
    }
    send_job(c, job, c->pending_message);
}

// Sends the job to the scheduler and answers; a refusal that asks for a
// later try waits on a timer while the other connections are served.
void send_job(Ctx *c, rj_job *job, int message)
{
    const char *kind = message == QSP_CREATE_BACKUP_JOB_MT ? "backup" : "restore";
    int extra = 0, err = 0;
    if (!rj__send_job(c->sched, job, 0, &extra, &err)) {
        // A positive value is the wait in milliseconds before the next try; otherwise the refusal
        // is final and is sent to the client.
        if (extra > 0) {
            int e = 0;
            // Stored before the timer is added, so that pxd__kill_context and free_ctx can find
            // both the job and the delay they need to delete the timer.
            c->pending_job = job;
            c->pending_message = message;
            c->pending_delay_ms = extra;
            if (ev__add(EV_REL_TIME, extra, c, retry_send, "job send retry timer", &e)) {
                // The client waits for its answer; reading on shows at once
                // a client that leaves, whose job is then not sent.
                read_again(c);
                return;
            }
            // Without a timer nobody would send the job again, so it is taken back and the refusal
            // is handled as final.
            c->pending_job = nullptr;
        }
        rj__free(&job);
        dmn__log(0, kWarn, err, "handle_qsp_msg: unable to create tervane %s job", kind);
        pxd__send_status(c, err, nullptr);
        return;
    }
    dmn__log(0, kInfo, 0, "handle_qsp_msg: created tervane %s job '%s'", kind, job->id);
    unsigned char r[kJobIdReply] = {};
    copy_text(r, QSP_JOB_ID_SIZE, job->id, QSP_JOB_ID_SIZE - 1);
    // The context remembers one job, the latest; the one before it is freed here and the last one
    // in free_ctx.
    if (c->last_job != nullptr) rj__free(&c->last_job);
    c->last_job = job;
    // Relies on the number of each job reply being one above that of its request.
    send_reply(c, CVD_MODULE_QSP, message + 1, r, sizeof r);
}

void create_backup(Ctx *c)
{
    dmn__log(0, kInfo, 0, "handle_qsp_msg: received create tervane backup job request");
    dmn__log(0, kInfo, 0, "    piece '%s', dbname '%s', dbid %u", text(c, 0), text(c, 513),
             get32(c->body + 524));
    int err = 0;
    // Has to come before set_owner, since the job's owner is the pre-authorised user found by the
    // validation.
    if (!pxd__validate_user(c, &err)) return pxd__send_status(c, err, c->user);
    rj_job *job = nullptr;
    if (!rj__make_shell(RJ_TYPE_DB_BACKUP, &job, &err)) return pxd__send_status(c, err, nullptr);
    int now = static_cast<int>(time(nullptr));
    if (!set_owner(job, preauth_name(c))) {
        rj__free(&job);
        return pxd__send_status(c, QSP_ERR_NO_MEMORY, nullptr);
    }
    job->intro_time = job->state_ch_time = now;
    job->flags |= RJ_FLAG_IGNORE_BW;
    auto *d = static_cast<rj_tb_data *>(mm__calloc("DVrj/tb job data", 1, sizeof(rj_tb_data)));
    if (d == nullptr) {
        rj__free(&job);
        return pxd__send_status(c, QSP_ERR_NO_MEMORY, nullptr);
    }
    d->host_uuid = proxy().host_uuid;
    // Once attached, the data belongs to the job, and the error paths below free only the job.
    job->type_data = d;
    // Fills in the job from the request body. A refusal for lack of rights names the
    // pre-authorised user in the status; other errors carry no name.
    if (!backup_preproc(c, job, c->body, &err)) {
        rj__free(&job);
        return pxd__send_status(c, err, err == QSP_ERR_PRIVILEGES ? preauth_name(c) : nullptr);
    }
    d->link = nullptr;
    send_job(c, job, QSP_CREATE_BACKUP_JOB_MT);
}

// The start time of a restore with a delay: now plus the delay, plus the
// policy's restore start delay.
int restore_start(const Ctx *c)
{
    int unit = static_cast<int>(get32(c->body + kRestoreDelayUnit));
    // Unit 0 means that the request has no delay. The start time is then 0 and the policy's delay
    // is not looked up either.
    if (unit == 0) return 0;
    // Both additions are made on local time and only the sum is turned back into UTC. A request at
    // 10:00 with a delay of two hours and a policy delay of 30 minutes starts at 12:30.
    int t = ti__utc_to_local(static_cast<int>(time(nullptr)));
    int out = t;
    ti__adjust_time(t, TI_ADD, unit, static_cast<int>(get32(c->body + kRestoreDelay)), &out);
    int type = 0;
    void *field = nullptr;
    unsigned char flag = 0;
    int err = 0;
    // When the policy value cannot be read, the delay from the request stands alone.
    if (cvcf__get_param_info(CVCF_P_QUIL_RESTORE_START_DELAY, 0, &type, &field, &flag, &err) &&
        field != nullptr) {
        auto *delay = static_cast<cvu_duration *>(field);
        if (delay->unit != 0) ti__adjust_time(out, TI_ADD, delay->unit, delay->count, &out);
    }
    return ti__local_to_utc(out);
}

// Checks the user's right first, then finds the piece and its sections, and builds a job that
// names the volumes to read and the device to use.
void create_restore(Ctx *c)
{
    dmn__log(0, kInfo, 0, "handle_qsp_msg: received create tervane restore job request");
    dmn__log(0, kInfo, 0, "    piece '%s'", text(c, 0));
    if (*text(c, kRestoreDevice) != '\0')
        dmn__log(0, kInfo, 0, "    device '%s'", text(c, kRestoreDevice));
    int err = 0;
    if (!pxd__validate_user(c, &err)) return pxd__send_status(c, err, c->user);
    if ((c->rights & QCL_RIGHT_TERVANEUSER) == 0)
        return pxd__send_status(c, QSP_ERR_PRIVILEGES, preauth_name(c));
    unsigned char piece[QDB_QMTPIECE_LEN] = {};
    qdb_piece_section *sections = nullptr;
    // On success this function owns the section list and has to free it on each way out until the
    // job's volumes have been added.
    if (!pxd__find_piece(text(c, 0), piece, &sections, true, true, c, &err))
        return pxd__send_status(c, err,
                                err == QSP_ERR_NO_RESTORE_RIGHT ? preauth_name(c) : nullptr);
    rj_job *job = nullptr;
    auto *d = static_cast<rj_tr_data *>(mm__calloc("DVrj/tr job data", 1, sizeof(rj_tr_data)));
    if (d == nullptr || !rj__make_shell(RJ_TYPE_DB_RESTORE, &job, &err) ||
        !set_owner(job, preauth_name(c))) {
        // The data is not attached to the job yet, so it must be freed separately; after the
        // assignment to type_data below, that would free it twice. The three causes share one
        // answer, whatever err holds.
        if (d != nullptr) mm__free("DVrj/tr job data", d);
        rj__free(&job);
        qdb__free_piece_section_data(&sections);
        return pxd__send_status(c, QSP_ERR_NO_MEMORY, nullptr);
    }
    job->type_data = d;
    int now = static_cast<int>(time(nullptr));
    job->intro_time = job->state_ch_time = now;
    job->flags |= RJ_FLAG_TWAIT;
    d->host_uuid = proxy().host_uuid;
    copy_text(d->shmidfile, sizeof d->shmidfile, text(c, kRestoreText), sizeof d->shmidfile - 1);
    copy_text(d->piecename, sizeof d->piecename, text(c, 0), sizeof d->piecename - 1);
    // The file position comes from the first section only. Without sections these fields keep the
    // zeros from mm__calloc.
    if (sections != nullptr) {
        d->filenumber = static_cast<uint32_t>(sections->file_number);
        d->filesection = static_cast<uint32_t>(sections->file_section);
        d->proxy_value = sections->image_create_time;
    }
    for (qdb_piece_section *s = sections; s != nullptr; s = s->next) {
        // The arrays have one byte more than is copied and start out zeroed, so an id that fills
        // all 32 bytes still ends with a NUL at index 32.
        char vid[33] = "", tag[33] = "";
        std::memcpy(vid, s->volume_id, 32);
        std::memcpy(tag, s->volume_tag, 32);
        tx__add_to_text_list(&d->r_vid_list, vid, 0, &err);
        tx__add_to_text_list(&d->r_tag_list, tag, 0, &err);
    }
    d->file_type = piece[kPieceContent];
    uu__to_network(&proxy().host_uuid, &d->orighost);
    d->db_id = get32(piece + kPieceDbId);
    // Leaves the last byte at the zero from mm__calloc, so the name always ends inside its field.
    std::memcpy(d->db_name, piece + kPieceDbName, sizeof d->db_name - 1);
    job->do_time = restore_start(c);
    // One volume requirement per section in order; all but the first may
    // be left out.
    bool first = true;
    for (qdb_piece_section *s = sections; s != nullptr; s = s->next) {
        char vid[33] = "", tag[33] = "";
        std::memcpy(vid, s->volume_id, 32);
        std::memcpy(tag, s->volume_tag, 32);
        if (!rj__add_rsrc(&job->resources, 1, RJ_RSRC_READABLE_VOL, first ? 0 : RJ_RSRC_OPTIONAL,
                          vid, tag, nullptr, &err)) {
            dmn__log(0, kWarn, err,
                     "handle_qsp_msg: unable to add volume '%s' resource to restore job", vid);
            rj__free(&job);
            qdb__free_piece_section_data(&sections);
            return pxd__send_status(c, err, nullptr);
        }
        first = false;
    }
    // The list is no longer needed, so the error paths below have only the job to free.
    qdb__free_piece_section_data(&sections);
    uu_uuid device{}, host{};
    if (*text(c, kRestoreDevice) != '\0') {
        qob_object *dev = nullptr;
        // An unknown name is answered with QSP_ERR_NO_DEVICE; the actual error appears only in the
        // log.
        if (!qob__fetch_by_name(QOB_TYPE_DEVICE, text(c, kRestoreDevice), &dev, &err)) {
            dmn__log(0, kWarn, err,
                     "handle_qsp_msg: unable to fetch user specified device '%s' for restore",
                     text(c, kRestoreDevice));
            rj__free(&job);
            return pxd__send_status(c, QSP_ERR_NO_DEVICE, nullptr);
        }
        device = dev->uuid;
        qob__free(dev);
    }
    // Without a device name in the request, device is passed as initialised above; host is passed
    // that way in both cases.
    if (!rj__add_rsrc(&job->resources, 1, RJ_RSRC_DEVICE, 0, &device, &host, nullptr, &err)) {
        dmn__log(0, kWarn, err, "handle_qsp_msg: unable to add device resource to restore job");
        rj__free(&job);
        return pxd__send_status(c, err, nullptr);
    }
    send_job(c, job, QSP_CREATE_RESTORE_JOB_MT);
}

// The job named by the request, when the connection's user owns it.
bool pxd__inq_job(Ctx *c, const char *id, rj_job **job, int *err)
{
    *job = nullptr;
    // Ownership is not tested here: job_state and end_job call owned() on the id first, and a new
    // caller has to do the same. On success the caller must free the job.
    if (c->sched == nullptr) {
        *err = QSP_ERR_NO_SCHEDULER;
        return false;
    }
    if (!rj__inq_job(c->sched, id, job, err)) return false;
    return true;
}

void job_state(Ctx *c)
{
    dmn__log(0, kInfo, 0, "handle_qsp_msg: received get job state request");
    dmn__log(0, kInfo, 0, "    job id '%s'", text(c, 0));
    int err = 0;
    // Validation comes before owned(), which compares the id with the user that validation finds.
    if (!pxd__validate_user(c, &err)) return pxd__send_status(c, err, c->user);
    if (!owned(c, text(c, 0))) return pxd__send_status(c, QSP_ERR_PRIVILEGES, preauth_name(c));
    rj_job *job = nullptr;
    if (!pxd__inq_job(c, text(c, 0), &job, &err)) return pxd__send_status(c, err, nullptr);
    unsigned char r[kStateReply] = {};
    // The reply holds three 32-bit values at 0, 4 and 8, followed by the failure text at 12.
    // Everything is copied out before the job is freed.
    put32(r, static_cast<uint32_t>(job->job_state));
    put32(r + 4, static_cast<uint32_t>(job->fail_action));
    put32(r + 8, static_cast<uint32_t>(job->fail_code));
    char buf[QSP_FAILURE_TEXT_SIZE] = "";
    rj__encode_fail_code(job->job_state, job->fail_code, buf);
    copy_text(r + 12, QSP_FAILURE_TEXT_SIZE, buf, QSP_FAILURE_TEXT_SIZE - 1);
    rj__free(&job);
    send_reply(c, CVD_MODULE_QSP, QSP_GET_JOB_STATE_RES_MT, r, sizeof r);
}

void end_job(Ctx *c)
{
    dmn__log(0, kInfo, 0, "handle_qsp_msg: received end job request");
    dmn__log(0, kInfo, 0, "    job id '%s'", text(c, 0));
    int err = 0;
    if (!pxd__validate_user(c, &err)) return pxd__send_status(c, err, c->user);
    if (!owned(c, text(c, 0))) return pxd__send_status(c, QSP_ERR_PRIVILEGES, preauth_name(c));
    rj_job *job = nullptr;
    if (!pxd__inq_job(c, text(c, 0), &job, &err)) return pxd__send_status(c, err, nullptr);
    // The job was fetched only to find out whether the scheduler knows it; the request below works
    // with the id.
    rj__free(&job);
    int state = static_cast<int>(get32(c->body + kEndState));
    int action = static_cast<int>(get32(c->body + kEndAction));
    int error = static_cast<int>(get32(c->body + kEndError));
    rj__manage_job(c->sched, text(c, 0), RJ_MJ_FINISHED, &state, &action, &error, nullptr, &err);
    dmn__log(0, kInfo, err, "handle_qsp_msg: sent end job request for job '%s'", text(c, 0));
    // Success and failure are both answered with a status: this request has no reply type of its
    // own, and err 0 tells the client that the job was ended.
    pxd__send_status(c, err, nullptr);
}

// The one request here that needs no validated user; an identified connection is enough.
void time_request(Ctx *c)
{
    dmn__log(0, kInfo, 0, "handle_qsp_msg: received time request");
    unsigned char r[kTimeReply] = {};
    put32(r, static_cast<uint32_t>(time(nullptr)));
    send_reply(c, CVD_MODULE_QSP, QSP_TIME_RES_MT, r, sizeof r);
}

} // namespace

// Refuses unknown and malformed requests before a handler reads the body, so the handlers can take
// the lengths and text ends listed in kRequests as given.
void handle_qsp_msg(Ctx *c)
{
    const Request *req = nullptr;
    for (const Request &r : kRequests)
        if (r.message == c->header.message) req = &r;
    if (req == nullptr) {
        dmn__log(0, kWarn, 0, "%3d: warning, unsupported message %d.%d received", 0,
                 c->header.module, c->header.message);
        return pxd__send_status(c, CVD_ERR_UNKNOWN_MESSAGE, nullptr);
    }
    if (!well_formed(c, *req)) return malformed(c, req->name);
    switch (req->message) {
    case QSP_CREATE_BACKUP_JOB_MT:
        return create_backup(c);
    case QSP_CREATE_RESTORE_JOB_MT:
        return create_restore(c);
    case QSP_GET_JOB_STATE_MT:
        return job_state(c);
    case QSP_END_JOB_MT:
        return end_job(c);
    case QSP_INSERT_PIECE_MT:
        return insert_piece(c);
    case QSP_REMOVE_PIECE_MT:
        return remove_piece(c);
    case QSP_QUERY_PIECE_MT:
        return query_catalog(c);
    case QSP_GET_SECTION_MT:
        return piece_section(c);
    // Reached only by TIME, since req comes from the table. A row added without its own case would
    // be answered with the time.
    default:
        return time_request(c);
    }
}

} // namespace kd::pxd
