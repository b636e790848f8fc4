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
#include "core/testsupport/service_daemon_jobs.h"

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

int inquiry(cvd_connection *c, const unsigned char *body, int *err)
{
    const char *id = reinterpret_cast<const char *>(body + 32);
    if (!table.empty()) {
        bulk.clear();
        bulk_sent = 0;
        script = 0;
        int code = 0;
        if (!tabled_job(id, &code)) return cvd__send_status(c, code, nullptr, err);
        return next_chunk(c, err);
    }
    script = std::atoi(id);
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

void print_manage(const ns_header *h, const unsigned char *b)
{
    char uuid[40];
    for (int i = 0; i < 16; i++)
        std::snprintf(uuid + 2 * i, 3, "%02x", b[8 + i]);
    char id[177];
    std::snprintf(id, sizeof id, "%s", reinterpret_cast<const char *>(b + 40));
    std::printf("MANAGE %u %u %u %u %u %u %s %u %u %02x%02x%02x%02x %u %u %u %s\n", h->length,
                h->version, b[0], b[1], b[2], get32(b + 4), uuid, get32(b + 24), get32(b + 28),
                b[32], b[33], b[34], b[35], get32(b + 36), get32(b + 216), get32(b + 220), id);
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
    const unsigned char *b = cvd__reply_body(c);
    int ok = 1;
    switch (h->message) {
    case RJ__INQ_JOB_REQ_MT:
        ok = inquiry(c, b, err);
        break;
    case RJ__BULK_REQ_MT:
        ok = next_chunk(c, err);
        break;
    case RJ__SEND_JOB_REQ_MT: {
        std::printf("SEND %u %u %u %u\n", h->length - 24, b[4], b[5], b[6]);
        std::vector<unsigned char> r(12);
        if (refuse != 0) {
            put32(r.data(), (uint32_t)refuse);
            put32(r.data() + 4, 77);
        } else if (b[5] == 1) {
            std::memcpy(r.data() + 8, "42", 3);
        }
        ok = reply(c, RJ__SEND_JOB_RES_MT, r, err);
        break;
    }
    case RJ__MANAGE_JOB_REQ_MT:
        print_manage(h, b);
        if (!table.empty() && b[0] == RJ_MJ_RESTART_CXT) {
            char id[177];
            std::snprintf(id, sizeof id, "%s", reinterpret_cast<const char *>(b + 40));
            uu_uuid net{}, uuid{};
            std::memcpy(&net, b + 8, sizeof net);
            uu__from_network(&uuid, &net);
            bound[id] = uuid;
        }
        std::fflush(stdout); // seen before the client has its answer
        ok = cvd__send_status(
            c,
            std::strcmp(reinterpret_cast<const char *>(b + 40), "done") == 0 ? RJ_ERR_FINISHED : 0,
            nullptr, err);
        break;
    case RJ__ENUM_XJOBS_REQ_MT:
        std::printf("ENUM %u %u %u %s %s\n", h->length, (b[0] << 8) | b[1], b[2],
                    reinterpret_cast<const char *>(b + 44),
                    reinterpret_cast<const char *>(b + 300));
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
