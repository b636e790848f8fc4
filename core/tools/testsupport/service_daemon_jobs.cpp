// The test service daemon's scheduler side of the job protocol (module 185),
// with "jobs": it answers as a script, printing what clients send.
//
// Inquiry (1) by job id: "1" sends a job (id "1", a log of 4000 bytes) in
// chunks of 1000 bytes; "2" announces 3000 bytes and ends after 2000; "3"
// announces more than 64 MiB; "4" gives a next offset one short; "5"
// answers with a submission reply (the wrong message).
// Submission (7): prints "SEND <chunk> <first> <last> <flags>", answers
// status 0 with the id "42" on the last chunk (or "jobs-refuse").
// Management (9): prints "MANAGE <length> <version> <op> <A> <B> <v1> <uuid>
// <v2> <v3> <R bytes> <v4> <v5> <v6> <id>"; the id "done" is answered
// 0x2000b916, others 0.
// With "jobs-table=FILE", an inquiry of an id that a line "<id> <type>
// <state> [<restart uuid>]" of FILE names gets that job (a backup with the
// restart uuid in its data), and one of an id the file does not name
// RJ_ERR_JOB_NOT_FOUND. A management of a tabled job that binds a restart
// context to it (RJ_MJ_RESTART_CXT) makes that its restart uuid, as the
// scheduler keeps it, for later inquiries.
// Listing (3): prints "ENUM <length> <flags> <level> <dataset> <id>" and
// answers the list "1", "alice@2-nc"; release (10) the list "42".
#include "core/tools/testsupport/service_daemon_jobs.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "core/jobs/job_manager.h"
#include "platform/memory/memory.h"
#include "platform/text/uuid.h"

namespace
{

int refuse = 0;
std::string table;
// Restart uuids bound to tabled jobs since, by job id.
std::map<std::string, uu_uuid> bound;
// The transfer in progress: its bytes and the script's choices.
std::vector<unsigned char> bulk;
size_t bulk_sent = 0;
int script = 0;

uint32_t get32(const unsigned char *p)
{
    return ((uint32_t)p[0] << 24) | ((uint32_t)p[1] << 16) | ((uint32_t)p[2] << 8) | p[3];
}
void put32(unsigned char *p, uint32_t v)
{
    p[0] = (unsigned char)(v >> 24);
    p[1] = (unsigned char)(v >> 16);
    p[2] = (unsigned char)(v >> 8);
    p[3] = (unsigned char)v;
}

// A request body, read only within its length: a field past the end reads
// as zeros, a text stops at its field's width or the body's end.
struct Body {
    const unsigned char *p;
    size_t length;

    unsigned char byte(size_t at) const { return at < length ? p[at] : 0; }
    uint32_t word(size_t at) const { return at + 4 <= length ? get32(p + at) : 0; }
    std::string text(size_t at, size_t width) const
    {
        if (at >= length) return {};
        size_t n = std::min(width, length - at);
        const auto *begin = reinterpret_cast<const char *>(p + at);
        const void *nul = std::memchr(begin, 0, n);
        return std::string(begin, nul != nullptr ? static_cast<const char *>(nul) - begin : n);
    }
};

constexpr size_t kInquiryIdAt = 32;
constexpr size_t kManageIdAt = 40, kManageIdWidth = 176;
constexpr size_t kEnumDatasetAt = 44, kEnumDatasetWidth = 256;
constexpr size_t kEnumIdAt = 300, kEnumIdWidth = 176;

int reply(cvd_connection *c, int message, const std::vector<unsigned char> &body, int *err)
{
    ns_header h{};
    h.module = RJ_MODULE;
    h.message = (uint8_t)message;
    h.length = (uint32_t)(sizeof h + body.size());
    return cvd__write(c, &h, body.data(), err);
}

int chunk(cvd_connection *c, uint32_t length, uint32_t remaining, uint32_t next, bool last,
          int *err)
{
    std::vector<unsigned char> b(20 + length);
    put32(b.data(), 7);
    put32(b.data() + 4, length);
    put32(b.data() + 8, remaining);
    put32(b.data() + 12, next);
    b[16] = last ? 1 : 0;
    if (bulk_sent + length <= bulk.size())
        std::memcpy(b.data() + 20, bulk.data() + bulk_sent, length);
    return reply(c, RJ__BULK_RES_MT, b, err);
}

// The next piece of the scripted transfer.
int next_chunk(cvd_connection *c, int *err)
{
    uint32_t total = script == 2 ? 3000 : (uint32_t)bulk.size();
    if (script == 3) return chunk(c, 100, 0x4000001, 100, false, err);
    uint32_t length = 1000;
    if (bulk_sent + length > bulk.size()) length = (uint32_t)(bulk.size() - bulk_sent);
    bool last = bulk_sent + length >= bulk.size();
    uint32_t next = (uint32_t)(bulk_sent + length) - (script == 4 ? 1 : 0);
    int ok = chunk(c, length, total - (uint32_t)(bulk_sent + length), next, last, err);
    bulk_sent += length;
    return ok;
}

// The job the table gives id into bulk; false with *code when it gives none.
bool tabled_job(const char *id, int *code)
{
    FILE *f = std::fopen(table.c_str(), "r");
    char line[512];
    bool found = false;
    int type = 0, state = 0;
    char uuid[64] = "";
    while (f != nullptr && !found && std::fgets(line, sizeof line, f) != nullptr) {
        char word[200] = "";
        uuid[0] = '\0';
        found = std::sscanf(line, "%199s %d %d %63s", word, &type, &state, uuid) >= 3 &&
                std::strcmp(word, id) == 0;
    }
    if (f != nullptr) std::fclose(f);
    *code = RJ_ERR_JOB_NOT_FOUND;
    if (!found) return false;
    rj_job *job = nullptr;
    if (!rj__make_shell(type, &job, code)) return false;
    job->id = static_cast<char *>(mm__malloc("DVrj/job id", (int)std::strlen(id) + 1));
    std::strcpy(job->id, id);
    job->job_state = state;
    if (type == RJ_TYPE_BACKUP) {
        if (job->type_data == nullptr)
            job->type_data = mm__calloc("DVrj/bu job data", 1, sizeof(rj_bu_data));
        auto *data = static_cast<rj_bu_data *>(job->type_data);
        if (uuid[0] != '\0') uu__from_string(&data->restart_uuid, uuid, code);
        if (auto at = bound.find(id); at != bound.end()) data->restart_uuid = at->second;
    }
    unsigned char *wire = nullptr;
    int length = 0;
    bool ok = rj__hton_job(job, &wire, &length, -1, -1, code) != 0;
    rj__free(&job);
    if (!ok) return false;
    bulk.assign(wire, wire + length);
    mm__free("DVrj/job msg data", wire);
    return true;
}

int inquiry(cvd_connection *c, const Body &body, int *err)
{
    const std::string id = body.text(kInquiryIdAt, body.length);
    if (!table.empty()) {
        bulk.clear();
        bulk_sent = 0;
        script = 0;
        int code = 0;
        if (!tabled_job(id.c_str(), &code)) return cvd__send_status(c, code, nullptr, err);
        return next_chunk(c, err);
    }
    script = std::atoi(id.c_str());
    bulk.clear();
    bulk_sent = 0;
    if (script == 5) return reply(c, RJ__SEND_JOB_RES_MT, std::vector<unsigned char>(12), err);
    if (script == 1) {
        rj_job *job = nullptr;
        int e = 0;
        if (!rj__make_shell(RJ_TYPE_NULL, &job, &e)) return cvd__send_status(c, e, nullptr, err);
        job->id = static_cast<char *>(mm__malloc("DVrj/job id", 2));
        std::memcpy(job->id, "1", 2);
        std::string text(3990, 'x');
        rj__log(job, "%s\n", text.c_str());
        unsigned char *wire = nullptr;
        int length = 0;
        int ok = rj__hton_job(job, &wire, &length, -1, -1, &e);
        rj__free(&job);
        if (!ok) return cvd__send_status(c, e, nullptr, err);
        bulk.assign(wire, wire + length);
        mm__free("DVrj/job msg data", wire);
    } else {
        bulk.assign(2000, 0);
    }
    return next_chunk(c, err);
}

int list_reply(cvd_connection *c, int message, std::vector<const char *> entries,
               tx_text_list **tlist, int *tlist_sent, int *err)
{
    tx__free_text_list(tlist);
    for (const char *e : entries)
        tx__add_to_text_list(tlist, e, 0, err);
    *tlist_sent = 0;
    std::vector<unsigned char> b(12);
    put32(b.data(), 1);
    put32(b.data() + 4, 2);
    put32(b.data() + 8, (uint32_t)tx__bytes_in_text_list(*tlist));
    return reply(c, message, b, err);
}

void print_manage(const ns_header *h, const Body &b)
{
    char uuid[40];
    for (size_t i = 0; i < 16; i++)
        std::snprintf(uuid + 2 * i, 3, "%02x", b.byte(8 + i));
    std::printf("MANAGE %u %u %u %u %u %u %s %u %u %02x%02x%02x%02x %u %u %u %s\n", h->length,
                h->version, b.byte(0), b.byte(1), b.byte(2), b.word(4), uuid, b.word(24),
                b.word(28), b.byte(32), b.byte(33), b.byte(34), b.byte(35), b.word(36), b.word(216),
                b.word(220), b.text(kManageIdAt, kManageIdWidth).c_str());
    std::fflush(stdout);
}

} // namespace

void kd_test::jobs_argument(const char *arg)
{
    if (std::strncmp(arg, "jobs-refuse=", 12) == 0)
        refuse = (int)std::strtoul(arg + 12, nullptr, 0);
    if (std::strncmp(arg, "jobs-table=", 11) == 0) table = arg + 11;
}

int kd_test::serve_jobs(cvd_connection *c, tx_text_list **tlist, int *tlist_sent, int *err)
{
    static bool started = rj__init() == RJ_VERSION;
    if (!started) return cvd__send_status(c, RJ_ERR_INTERNAL, nullptr, err);
    const ns_header *h = cvd__reply_header(c);
    const Body b{cvd__reply_body(c), h->length > NS_HEADER_SIZE ? h->length - NS_HEADER_SIZE : 0};
    int ok = 1;
    switch (h->message) {
    case RJ__INQ_JOB_REQ_MT:
        ok = inquiry(c, b, err);
        break;
    case RJ__BULK_REQ_MT:
        ok = next_chunk(c, err);
        break;
    case RJ__SEND_JOB_REQ_MT: {
        std::printf("SEND %u %u %u %u\n", h->length - 24, b.byte(4), b.byte(5), b.byte(6));
        std::vector<unsigned char> r(12);
        if (refuse != 0) {
            put32(r.data(), (uint32_t)refuse);
            put32(r.data() + 4, 77);
        } else if (b.byte(5) == 1) {
            std::memcpy(r.data() + 8, "42", 3);
        }
        ok = reply(c, RJ__SEND_JOB_RES_MT, r, err);
        break;
    }
    case RJ__MANAGE_JOB_REQ_MT: {
        print_manage(h, b);
        const std::string id = b.text(kManageIdAt, kManageIdWidth);
        if (!table.empty() && b.byte(0) == RJ_MJ_RESTART_CXT && b.length >= 24) {
            uu_uuid net{}, uuid{};
            std::memcpy(&net, b.p + 8, sizeof net);
            uu__from_network(&uuid, &net);
            bound[id] = uuid;
        }
        std::fflush(stdout); // seen before the client has its answer
        ok = cvd__send_status(c, id == "done" ? RJ_ERR_FINISHED : 0, nullptr, err);
        break;
    }
    case RJ__ENUM_XJOBS_REQ_MT:
        std::printf("ENUM %u %u %u %s %s\n", h->length, (b.byte(0) << 8) | b.byte(1), b.byte(2),
                    b.text(kEnumDatasetAt, kEnumDatasetWidth).c_str(),
                    b.text(kEnumIdAt, kEnumIdWidth).c_str());
        ok = list_reply(c, RJ__ENUM_XJOBS_RES_MT, {"1", "alice@2-nc"}, tlist, tlist_sent, err);
        break;
    case RJ__QUEUE_HELD_REQ_MT:
        ok = list_reply(c, RJ__QUEUE_HELD_RES_MT, {"42"}, tlist, tlist_sent, err);
        break;
    default:
        ok = cvd__send_status(c, RJ_ERR_BAD_OPERATION, nullptr, err);
        break;
    }
    std::fflush(stdout);
    return ok;
}
