// Background I/O: the service daemon's side of the QBIO requests, the local
// twins of the client calls.
#include <cstdio>
#include <cstring>
#include <ctime>
#include <new>

#include "core/config/configuration.h"
#include "core/config/internal/configuration_internal.h"
#include "core/messaging/background_io.h"
#include "core/messaging/internal/background_io_internal.h"
#include "core/messaging/internal/connection_manager_internal.h"
#include "platform/memory/memory.h"

using kd::qbio::Module;
using kd::qbio::State;

namespace
{

// Answers the QBIO requests that reach a daemon. qbio__local_dispatch gives a connection its
// session on the first request, puts it on the module state's session list and picks a handler by
// message type. OPEN must come before SEND, because it creates the handle that SEND writes
// through. SOLICIT only marks its session as waiting; the reply comes later, from an ANSWER on
// another connection or from qbio__local_expire. The daemon's loop drives the expire and overdue
// calls, which walk the same list, so a session has to leave through qbio__local_free_session.
int fail(int *err, int code)
{
    if (err != nullptr) *err = code;
    return 0;
}

// Refuses the request with code, on the wire and to the caller.
int refuse(cvd_connection *c, int code, int *err)
{
    // The send's own error goes to a local, so the caller gets code even when the STATUS could not
    // be sent. The result is 0 in both cases.
    int e = 0;
    cvd__send_status(c, code, nullptr, &e);
    return fail(err, code);
}

// A NUL-terminated text inside the body, or the empty text.
std::string text_at(const unsigned char *body, size_t length, size_t at)
{
    // Both the offset and the scan are bounded by the body: with length 10 and at 4, at most 6
    // bytes are read, so a text without its terminator ends where the body ends.
    if (at >= length) return "";
    const char *p = reinterpret_cast<const char *>(body + at);
    return std::string(p, strnlen(p, length - at));
}

// OPEN empties the file it names, so a peer may name only a job transcript
// (or none: kind 0 writes nothing), by a job id that stays inside the
// transcript directory; any other kind would let it empty and write a
// policy class or the configuration text file.
// The number that opens a job transcript directly rather than through a
// service daemon: the same file.
constexpr int kTranscriptDirect = 61;

bool transcript_name_ok(int kind, const std::string &job)
{
    // Kind 0 passes whatever the job text is; the other accepted kinds need a nonempty job that
    // remote_name_ok also accepts.
    if (kind == 0) return true;
    if (kind != CVCF_NK_TRANSCRIPT && kind != kTranscriptDirect) return false;
    return !job.empty() && kd::cvcf::remote_name_ok(kind, job.c_str());
}

// The length and name checks run before the old handle is touched, so an OPEN refused by them
// leaves the session's current transcript usable.
int serve_open(cvd_connection *c, qbio_session *s, const unsigned char *body, size_t len, int *err)
{
    if (len < QBIO_OPEN_JOB_AT) return refuse(c, QBIO_ERR_PROTOCOL, err);
    std::string job = text_at(body, len, QBIO_OPEN_JOB_AT);
    if (!transcript_name_ok(body[QBIO_OPEN_KIND_AT], job))
        return refuse(c, CVCF_ERR_BAD_PARAM, err);
    // A second OPEN replaces the first. The pointer is cleared right after the free, so a failed
    // setup cannot leave a stale handle for SEND or for freeing the session.
    if (s->handle != nullptr) qbio__free_bgio(s->handle);
    s->handle = nullptr;
    // QBIO_NO_CALLBACKS is added whatever flags the peer sent.
    int flags = static_cast<int>(kd::cvd::get32(body + QBIO_OPEN_FLAGS_AT)) | QBIO_NO_CALLBACKS;
    int kind =
        body[QBIO_OPEN_KIND_AT] == kTranscriptDirect ? CVCF_NK_TRANSCRIPT : body[QBIO_OPEN_KIND_AT];
    if (!qbio__setup_background_io(&cvd__local_cdesc, flags, kind, job.c_str(), &s->handle, err))
        return refuse(c, *err, err);
    return cvd__send_status(c, 0, nullptr, err);
}

// Gathers a text that may arrive in several SEND messages and writes it once a piece says no more
// follow. A pending_total of -1 means that no text is being gathered.
int serve_send(cvd_connection *c, qbio_session *s, const unsigned char *body, size_t len, int *err)
{
    if (s->handle == nullptr) return refuse(c, QBIO_ERR_NOT_SETUP, err);
    if (len < QBIO_SEND_PIECE_AT) return refuse(c, QBIO_ERR_PROTOCOL, err);
    // The total is compared while still unsigned. As an int, 0xFFFFFFFF would be -1 and would slip
    // under the limit.
    uint32_t announced = kd::cvd::get32(body + QBIO_SEND_TOTAL_AT);
    // The whole text is gathered before it is written: a total beyond what
    // one message may hold is refused before anything grows.
    if (announced > QBIO_SEND_TOTAL_MAX) {
        s->pending.clear();
        s->pending.shrink_to_fit();
        s->pending_total = -1;
        return refuse(c, QBIO_ERR_PROTOCOL, err);
    }
    int total = static_cast<int>(announced);
    // A first piece, or one that arrives with nothing in progress, drops any partial text and
    // fixes the total and level. The level byte of later pieces is ignored.
    if (body[QBIO_SEND_FIRST_AT] != 0 || s->pending_total < 0) {
        s->pending.clear();
        s->pending_total = total;
        s->pending_level = body[QBIO_SEND_LEVEL_AT];
    }
    size_t piece = len - QBIO_SEND_PIECE_AT;
    // The announced total is a ceiling: with 100 announced and 80 gathered, a piece of 30 makes
    // 110 and the whole text is dropped.
    if (s->pending.size() + piece > static_cast<size_t>(s->pending_total)) {
        s->pending.clear();
        s->pending_total = -1;
        return refuse(c, QBIO_ERR_PROTOCOL, err);
    }
    s->pending.append(reinterpret_cast<const char *>(body + QBIO_SEND_PIECE_AT), piece);
    if (body[QBIO_SEND_MORE_AT] == 0) {
        s->handle->continuation = body[QBIO_SEND_CONTINUATION_AT] != 0;
        int level = s->pending_level;
        // The text is moved out and the gathering state reset before writing, so the next SEND
        // starts afresh even when the write fails. The clear is needed because a moved-from string
        // has unspecified contents.
        std::string text = std::move(s->pending);
        s->pending.clear();
        s->pending_total = -1;
        // Prompt letters and "@" travel as their distance from "0".
        char kind_char = static_cast<char>('0' + level);
        // '0' is 48, so level 16 gives '@' and level 17 gives 'A'. Levels 0 to 9 stay digits and
        // go to qbio__tiow.
        if ((kind_char >= 'A' && kind_char <= 'Z') || kind_char == '@') {
            // A continuation keeps the current message number and uses up the flag; otherwise the
            // prompt takes the next number.
            if (s->handle->continuation)
                s->handle->continuation = false;
            else
                ++s->handle->number;
            int code = kd::qbio::write_local(s->handle, kind_char, text);
            if (code != 0) return refuse(c, code, err);
        } else if (qbio__tiow(level, s->handle, text.c_str()) < 0) {
            return refuse(c, qbio__get_last_code(s->handle), err);
        }
    }
    // An accepted piece gets its own STATUS of 0, not just the last one.
    return cvd__send_status(c, 0, nullptr, err);
}

// Records the prompt and sends nothing on success. The job's reply is the answer text from
// serve_answer or the time-out STATUS from qbio__local_expire.
int serve_solicit(cvd_connection *c, qbio_session *s, const unsigned char *body, size_t len,
                  int *err)
{
    if (len < QBIO_SOLICIT_JOB_AT) return refuse(c, QBIO_ERR_PROTOCOL, err);
    if (!transcript_name_ok(body[QBIO_SOLICIT_KIND_AT], text_at(body, len, QBIO_SOLICIT_JOB_AT)))
        return refuse(c, CVCF_ERR_BAD_PARAM, err);
    s->waiting = true;
    s->name_kind = body[QBIO_SOLICIT_KIND_AT];
    s->spare = body[1];
    int timeout = static_cast<int>(kd::cvd::get32(body + QBIO_SOLICIT_TIMEOUT_AT));
    // Two deadlines are kept: deadline_ms on the now_ms clock for expiry, deadline_time in
    // calendar seconds for the overdue notice. 0 means no time limit in both. The long long factor
    // matters, since 3000000 seconds times 1000 does not fit in 32 bits.
    s->deadline_ms = timeout > 0 ? kd::qbio::now_ms() + 1000LL * timeout : 0;
    s->prompt_time = static_cast<long long>(time(nullptr));
    s->deadline_time = timeout > 0 ? s->prompt_time + timeout : 0;
    // Steps from 0 (not reported) to 1 (marked overdue) to 2 (handed out); the reset lets a new
    // prompt on this session be reported again.
    s->reminder = 0;
    s->job_id = text_at(body, len, QBIO_SOLICIT_JOB_AT);
    // serve_answer finds the prompt by this process id and host, so they are copied into the
    // session now.
    cvd__peer_identity(c, &s->peer_component, &s->peer_pid, &s->peer_host);
    return 1; // answered later
}

// Two connections take part: the text goes to the waiting session's connection, the STATUS to c,
// which sent the answer.
int serve_answer(cvd_connection *c, const unsigned char *body, size_t len, int *err)
{
    if (len < QBIO_ANSWER_TEXT_AT) return refuse(c, QBIO_ERR_PROTOCOL, err);
    uu_uuid host{};
    kd::cvd::get_uuid(body + QBIO_ANSWER_HOST_AT, &host);
    int pid = static_cast<int>(kd::cvd::get32(body + QBIO_ANSWER_PID_AT));
    std::string answer = text_at(body, len, QBIO_ANSWER_TEXT_AT);
    State *st = Module::state();
    for (qbio_session *s : st->sessions) {
        if (!s->waiting || s->peer_pid != pid || uu__compare(&s->peer_host, &host) != 0) continue;
        // Cleared first, so that neither a second answer nor the expiry pass replies to this
        // prompt again.
        s->waiting = false;
        // The length counts the answer without a terminating NUL, so the receiver has to go by the
        // length.
        ns_header h{QBIO_MODULE, QBIO__SOLICIT_RES_MT,
                    0,           static_cast<uint32_t>(NS_HEADER_SIZE + answer.size()),
                    0,           {}};
        int e = 0;
        cvd__write(s->conn, &h, answer.data(), &e);
        return cvd__send_status(c, 0, nullptr, err);
    }
    return refuse(c, QBIO_ERR_NOT_PROMPTING, err);
}

// Returns one waiting prompt per request. The list and its cursor belong to the module state, not
// to the session, so a request with the first byte set restarts the walk for everyone.
int serve_inquiry(cvd_connection *c, const unsigned char *body, size_t len, int *err)
{
    State *st = Module::state();
    if (len >= 1 && body[QBIO_INQ_FIRST_AT] != 0) {
        st->inquiry.clear();
        for (qbio_session *s : st->sessions)
            if (s->waiting) st->inquiry.push_back(s);
        st->inquiry_next = 0;
    }
    // Starts as the reply for an exhausted list: the present byte is 0 and the job text empty.
    std::vector<unsigned char> reply(QBIO_INQ_RES_JOB_AT + 1, 0);
    if (st->inquiry_next < st->inquiry.size()) {
        const qbio_session *s = st->inquiry[st->inquiry_next++];
        reply.resize(QBIO_INQ_RES_JOB_AT + s->job_id.size() + 1, 0);
        // Judged after the cursor has moved: three prompts give 1, 1, 0.
        reply[QBIO_INQ_RES_MORE_AT] = st->inquiry_next < st->inquiry.size() ? 1 : 0;
        reply[QBIO_INQ_RES_PRESENT_AT] = 1;
        reply[QBIO_INQ_RES_KIND_AT] = static_cast<unsigned char>(s->name_kind);
        reply[QBIO_INQ_RES_SPARE_AT] = static_cast<unsigned char>(s->spare);
        reply[QBIO_INQ_RES_COMPONENT_AT] = static_cast<unsigned char>(s->peer_component);
        kd::cvd::put_uuid(&reply[QBIO_INQ_RES_HOST_AT], &s->peer_host);
        kd::cvd::put32(&reply[QBIO_INQ_RES_PID_AT], static_cast<uint32_t>(s->peer_pid));
        long long left = -1;
        if (s->deadline_ms != 0) {
            // Rounds up, so 1 ms left still shows as 1 second. The clamp keeps late prompts apart
            // from -1, which means no time-out: 2500 ms overdue would otherwise come out as -1.
            left = (s->deadline_ms - kd::qbio::now_ms() + 999) / 1000;
            if (left < 0) left = 0;
        }
        kd::cvd::put32(&reply[QBIO_INQ_RES_SECONDS_AT], static_cast<uint32_t>(left));
        memcpy(&reply[QBIO_INQ_RES_JOB_AT], s->job_id.c_str(), s->job_id.size() + 1);
    }
    ns_header h{QBIO_MODULE, QBIO__INQ_PROMPT_RES_MT,
                0,           static_cast<uint32_t>(NS_HEADER_SIZE + reply.size()),
                0,           {}};
    return cvd__write(c, &h, reply.data(), err);
}

} // namespace

int qbio__local_dispatch(cvd_connection *c, qbio_session **session, int *err)
{
    if (err != nullptr) *err = 0;
    State *st = Module::state();
    if (st == nullptr || c == nullptr || session == nullptr) return fail(err, QBIO_ERR_NOT_SETUP);
    // The session is made on any first request, even an ANSWER or inquiry that does not use it.
    // The caller keeps the pointer and passes it back with each later request.
    if (*session == nullptr) {
        void *block = mm__malloc(kd::qbio::kTagSession, sizeof(qbio_session));
        if (block == nullptr) return fail(err, CVD_ERR_NO_MEMORY);
        *session = new (block) qbio_session();
        (*session)->conn = c;
        st->sessions.push_back(*session);
    }
    qbio_session *s = *session;
    const ns_header *h = cvd__reply_header(c);
    const unsigned char *body = cvd__reply_body(c);
    // A header length no larger than the header itself counts as an empty body; subtracting
    // blindly would wrap to a huge size.
    size_t len = h->length > NS_HEADER_SIZE ? h->length - NS_HEADER_SIZE : 0;
    switch (h->message) {
    case QBIO__OPEN_MT:
        return serve_open(c, s, body, len, err);
    case QBIO__SEND_MT:
        return serve_send(c, s, body, len, err);
    case QBIO__SOLICIT_MT:
        return serve_solicit(c, s, body, len, err);
    case QBIO__ANSWER_MT:
        return serve_answer(c, body, len, err);
    case QBIO__INQ_PROMPT_MT:
        return serve_inquiry(c, body, len, err);
    default:
        return refuse(c, CVD_ERR_UNKNOWN_MESSAGE, err);
    }
}

// Sends the time-out STATUS to prompts whose deadline has come and returns the milliseconds to the
// nearest one left, or -1 for none. Deadlines 500 and 2000 ms away give 500.
int qbio__local_expire(void)
{
    State *st = Module::state();
    if (st == nullptr) return -1;
    // Every pass of a daemon's main loop comes here: the clock is read only
    // when a prompt waits with a time-out.
    long long now = -1;
    long long next = -1;
    for (qbio_session *s : st->sessions) {
        if (!s->waiting || s->deadline_ms == 0) continue;
        if (now < 0) now = kd::qbio::now_ms();
        if (s->deadline_ms <= now) {
            s->waiting = false;
            int e = 0;
            // A failed send is ignored, so one broken connection does not keep the other prompts
            // from expiring.
            cvd__send_status(s->conn, QBIO_ERR_TIMED_OUT, nullptr, &e);
        } else if (next < 0 || s->deadline_ms - now < next) {
            next = s->deadline_ms - now;
        }
    }
    return static_cast<int>(next);
}

// now must be calendar seconds, as prompt_time is. *pending becomes 1 while some unmarked prompt
// has not waited long enough, which tells the caller to look again later.
int qbio__local_mark_overdue(long long now, int after_seconds, int *pending)
{
    if (pending != nullptr) *pending = 0;
    State *st = Module::state();
    if (st == nullptr) return 0;
    int marked = 0;
    for (qbio_session *s : st->sessions) {
        if (!s->waiting || s->reminder != 0) continue;
        // Strictly more: with a limit of 60, a prompt made at 1000 is marked at 1061, not at 1060.
        if (now - s->prompt_time > after_seconds) {
            s->reminder = 1;
            ++marked;
        } else if (pending != nullptr) {
            *pending = 1;
        }
    }
    return marked;
}

// Hands out one marked prompt per call, so call it until it returns 0. A prompt answered or
// expired in the meantime is skipped.
int qbio__local_take_overdue(qbio_overdue *out)
{
    State *st = Module::state();
    if (st == nullptr) return 0;
    for (qbio_session *s : st->sessions) {
        if (!s->waiting || s->reminder != 1) continue;
        s->reminder = 2;
        *out = qbio_overdue{};
        out->kind = s->name_kind;
        // A job id longer than the field is cut, and the result is still terminated.
        std::snprintf(out->job_id, sizeof out->job_id, "%s", s->job_id.c_str());
        out->deadline = s->deadline_time;
        return 1;
    }
    return 0;
}

// Releases the session but does not close its connection.
void qbio__local_free_session(qbio_session **session)
{
    if (session == nullptr || *session == nullptr) return;
    State *st = Module::state();
    if (st != nullptr) {
        // Both lists hold plain pointers to the session, so it leaves both before its memory goes.
        std::erase(st->sessions, *session);
        std::erase(st->inquiry, *session);
        // Keeps the cursor within the shortened list: with 3 entries all sent, removing one moves
        // it from 3 to 2.
        if (st->inquiry_next > st->inquiry.size()) st->inquiry_next = st->inquiry.size();
    }
    if ((*session)->handle != nullptr) qbio__free_bgio((*session)->handle);
    (*session)->~qbio_session();
    // The session was built by placement new in a tagged block, so its destructor is called by
    // hand and the block goes back under the same tag.
    mm__free(kd::qbio::kTagSession, *session);
    *session = nullptr;
}
