// The backup and the restore, sent as the scheduler sends jobs: the job
// built from a dataset of this host and the tree, the drive reserved for
// it, SEND_JOB to this host's service daemon over SSL with this host's
// certificate. The daemon keeps a job in its journal until it has finished
// it and reports the end to the scheduler through kdnotify: the journal
// emptying is the job's end, the notice in the daemon's log its outcome.
// The image is then found in the catalog and restored into R.
#include "programs/utilities/kdmainjob/internal/kdmainjob_internal.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fstream>
#include <poll.h>
#include <sstream>

#include "core/catalog/catalog_database.h"
#include "core/jobs/dataset_manager.h"
#include "core/jobs/job_manager.h"
#include "core/messaging/connection_manager.h"
#include "core/messaging/service_daemon_requests.h"
#include "core/util/utilities.h"
#include "platform/memory/memory.h"
#include "platform/text/text.h"

namespace kd::mj
{
namespace
{

// The reservation kind of a drive.
constexpr int kDriveReservation = 1;
constexpr const char *kBuTag = "DVrj/bu job data";
// Room of an image record's client host name.
constexpr size_t kClientNameMax = 64;

struct Lines {
    std::istringstream in;
};

int next_line(void *context, char *buf, int size, int *err)
{
    *err = 0;
    auto *l = static_cast<Lines *>(context);
    std::string line;
    if (!std::getline(l->in, line)) return 0;
    std::snprintf(buf, static_cast<size_t>(size), "%s", line.c_str());
    return 1;
}

struct Trouble {
    std::string text;
};

void trouble(void *data, const char *dataset, int line, const char *text, int code,
             const char *token)
{
    auto *t = static_cast<Trouble *>(data);
    char buf[512];
    std::snprintf(buf, sizeof buf, "%s line %d: %s (0x%X%s%s)\n", dataset ? dataset : "", line,
                  text ? text : "", unsigned(code), token ? ", " : "", token ? token : "");
    t->text += buf;
}

// The expanded dataset of the tree on this host, as the scheduler makes
// one for each host of a dataset.
bool expanded_dataset(Run *run, cvu_str *dsx)
{
    Lines lines;
    lines.in.str("include host " + run->host_name + " {\n  include path " + run->tree + "\n}\n");
    Trouble t;
    qds_item *tree = nullptr, *hosts = nullptr;
    int err = 0, ignored = 0;
    bool ok = qds__parse("mainjob", next_line, &lines, trouble, &t, 0, &tree, &err) != 0 &&
              qds__validate("mainjob", tree, trouble, &t, &err) != 0 &&
              qds__split_per_host(tree, &hosts, &err) != 0 &&
              qds__resolve_pathlist(hosts, trouble, &t, &err) != 0 &&
              qds__write_exp(hosts, dsx, &err) != 0;
    qds__free_all_sibs(hosts, &ignored);
    qds__free_item(tree, &ignored);
    if (!ok) run->why = code_text("cannot expand the dataset", err) + "\n" + t.text;
    return ok;
}

// Reserves the drive for a job, as the scheduler does before it sends one.
bool reserve_drive(Run *run, rj_job *job)
{
    int err = 0;
    uint32_t cookie = 0;
    // A job before this one took its reservation over and released it.
    if (run->drive_cookie != 0) qsd__release(kDriveReservation, &run->drive, &err);
    if (!qsd__reserve(kDriveReservation, &run->drive, &cookie, nullptr, &err)) {
        run->why = code_text("cannot reserve the drive", err);
        return false;
    }
    run->drive_cookie = cookie;
    if (!rj__add_resv(job, kDriveReservation, &run->drive, int32_t(run->drive_cookie), &err)) {
        run->why = code_text("cannot add the reservation", err);
        return false;
    }
    return rj__add_rsrc(&job->resources, 1, RJ_RSRC_DEVICE, 0, &run->drive, &run->mover, nullptr,
                        &err) != 0 ||
           (run->why = code_text("cannot add the drive", err), false);
}

// The scheduler takes the job in first, under the administrator's name,
// as if it had made it: kdtar reports the job's progress to it and
// kdserviced tells it the job's end, both by the id it gives.
bool admit(Run *run, rj_job *job)
{
    cvd_bhandle *h = nullptr;
    int err = 0;
    if (!cvd__connect_buffered(&cvd__admin_cdesc, CVU_COMPONENT_KDSCHEDULED, nullptr, 0, &h,
                               &err)) {
        run->why = code_text("cannot connect to kdscheduled", err);
        return false;
    }
    if (job->id != nullptr) mm__free("DVrj/job id", job->id);
    job->id = tx__malloc_and_copy("DVrj/job id", "admin");
    int extra = 0;
    const bool sent = job->id != nullptr && rj__send_job(h, job, 0, &extra, &err) != 0;
    int e = 0;
    cvd__disconnect_buffered(h, &e);
    if (!sent) run->why = code_text("kdscheduled refused the job", err);
    return sent;
}

// Hands the admitted job to this host's service daemon over SSL; *id gets
// its id.
bool hand_over(Run *run, rj_job *job, std::string *id)
{
    cvd_bhandle *h = nullptr;
    int err = 0;
    if (!qsd__connect(&cvd__admin_cdesc, CVD_CONNECT_SSL, &h, &err)) {
        run->why = code_text("cannot connect to kdserviced over SSL", err);
        return false;
    }
    int extra = 0;
    const bool sent = rj__send_job(h, job, 0, &extra, &err) != 0;
    int e = 0;
    qsd__disconnect(h, &e);
    if (!sent) {
        run->why = code_text("SEND_JOB refused", err) + "\n" + serviced_log_tail(*run, 10);
        return false;
    }
    char xid[RJ_XJOBID_BUF];
    *id = job->id != nullptr ? job->id : rj__make_xjobid(job, xid);
    return true;
}

// Sends job to the scheduler and then to this host's service daemon.
bool send(Run *run, rj_job *job, std::string *id)
{
    return admit(run, job) && hand_over(run, job, id);
}

// Entries of the job journal (the jobs the daemon has not finished).
int journal_entries(const Run &run)
{
    DIR *d = opendir((run.temp + "/kdserviced.jobs").c_str());
    if (d == nullptr) return 0;
    int n = 0;
    while (dirent *e = readdir(d))
        if (std::strncmp(e->d_name, "job.", 4) == 0) n++;
    closedir(d);
    return n;
}

// The daemon's notice of the job's end ("kdnotify -j <id> -x -o complete
// -e <code> -s <state> ..."): the state word (the operation for a job
// handed back to the scheduler) and the code; false when none has been
// logged.
bool completion(const Run &run, const std::string &id, std::string *state, std::string *code)
{
    std::ifstream in(run.temp + "/kdserviced.log");
    const std::string want = "kdnotify -j " + id + " ";
    bool found = false;
    for (std::string line; std::getline(in, line);) {
        const size_t at = line.find(want);
        if (at == std::string::npos) continue;
        const std::string rest = line.substr(at);
        // The notices that end the job here: finished, mount failed,
        // killed, or handed back to the scheduler to run later, removed
        // or cancelled.
        std::istringstream words(rest);
        std::string w, op;
        std::string st, cd;
        while (words >> w) {
            if (w == "-o") words >> op;
            if (w == "-s") words >> st;
            if (w == "-e") words >> cd;
        }
        if (op == "complete" || op == "dvxfail") {
            *state = st;
        } else if (op == "kill" || op == "retry" || op == "remove" || op == "cancel") {
            *state = op;
        } else {
            continue;
        }
        *code = cd;
        found = true;
    }
    return found;
}

// Waits for job id to leave the journal, with a progress line every 5 s.
bool wait_job(Run *run, const std::string &what, const std::string &id, double *seconds)
{
    const auto start = std::chrono::steady_clock::now();
    auto next_line_at = start + std::chrono::seconds(5);
    const auto until = start + run->job_limit;
    std::string state, code;
    for (;;) {
        int status = 0;
        if (run->serviced > 0 && child_ended(run->serviced, &status)) {
            run->serviced = -1;
            // Started again, it reports the job of its journal as failed:
            // that notice ends the wait.
            if (!run->restarted) {
                run->restarted = true;
                if (restart_serviced(run, status)) continue;
                return false;
            }
            run->why = "kdserviced ended with " + std::to_string(status) + " while the " + what +
                       " ran:\n" + serviced_log_tail(*run, 20);
            return false;
        }
        const auto now = std::chrono::steady_clock::now();
        if (journal_entries(*run) == 0 && completion(*run, id, &state, &code)) break;
        if (stop_asked()) {
            run->why = "interrupted while the " + what + " job " + id + " ran";
            return false;
        }
        if (now >= until) {
            run->why = what + " job " + id + " did not finish within " +
                       std::to_string(run->job_limit.count()) + " s\n" +
                       serviced_log_tail(*run, 20);
            return false;
        }
        if (now >= next_line_at) {
            next_line_at += std::chrono::seconds(5);
            const double s = std::chrono::duration<double>(now - start).count();
            char line[128];
            std::snprintf(line, sizeof line, "%s running: %.0f s, %llu bytes on tape", what.c_str(),
                          s, static_cast<unsigned long long>(tape_bytes(*run)));
            say(*run, line);
        }
        pollfd none{-1, 0, 0};
        poll(&none, 0, 100);
    }
    *seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    int value = 0;
    if (rj__decode_job_state(state.c_str(), &value) && value == RJ_STATE_SUCCEEDED) return true;
    run->why = what + " job " + id + " ended " + (state.empty() ? "without a state" : state) +
               (code.empty() ? "" : ", error 0x" + code) + "\n" + serviced_log_tail(*run, 25);
    return false;
}

std::string field(const unsigned char *record, size_t at, size_t size)
{
    const char *p = reinterpret_cast<const char *>(record + at);
    return std::string(p, strnlen(p, size));
}

int32_t word(const unsigned char *record, size_t at)
{
    int32_t v = 0;
    std::memcpy(&v, record + at, sizeof v);
    return v;
}

} // namespace

bool send_backup(Run *run)
{
    rj_job *job = nullptr;
    int err = 0;
    if (!rj__make_shell(RJ_TYPE_BACKUP, &job, &err)) {
        run->why = code_text("cannot make a job", err);
        return false;
    }
    auto *bu = static_cast<rj_bu_data *>(mm__calloc(kBuTag, 1, sizeof(rj_bu_data)));
    bool ok = bu != nullptr;
    if (ok) {
        job->type_data = bu;
        bu->host_uuid = run->host;
        bu->level = 0;
        bu->family = tx__malloc_and_copy("DVrj/media family", run->family.c_str());
        job->run_host = run->host;
        job->sched_time = job->do_time = int32_t(std::time(nullptr));
        ok = bu->family != nullptr && expanded_dataset(run, &bu->dsx);
    }
    if (ok) ok = rj__assign_job_id(nullptr, nullptr, job, &err) != 0;
    if (ok)
        ok =
            rj__add_rsrc(&job->resources, 1, RJ_RSRC_HOST, 0, &run->host, nullptr, nullptr, &err) &&
            rj__add_rsrc(&job->resources, 1, RJ_RSRC_WRITABLE_VOL, 0, run->family.c_str(), nullptr,
                         nullptr, &err);
    if (!ok && run->why.empty()) run->why = code_text("cannot build the backup job", err);
    if (ok) ok = reserve_drive(run, job);
    run->backup_started = int32_t(std::time(nullptr));
    if (ok) ok = send(run, job, &run->backup_id);
    rj__free(&job);
    if (ok) say(*run, "backup job " + run->backup_id + " sent");
    return ok;
}

bool wait_backup(Run *run)
{
    return wait_job(run, "backup", run->backup_id, &run->backup_seconds);
}

bool find_image(Run *run)
{
    qdb_rhandle *arc = nullptr, *vol = nullptr;
    int err = 0;
    if (!qdb__connect_db_host(&cvd__admin_cdesc, QDB_ARCHIVE, nullptr, &arc, &err) ||
        !qdb__connect_db_host(&cvd__admin_cdesc, QDB_VOLUME, nullptr, &vol, &err)) {
        run->why = code_text("cannot reach the catalog", err);
        return false;
    }
    // The newest image of this host made since the backup started.
    qdb_item_value v{};
    int32_t oid = 0, found_oid = 0;
    int created = 0;
    unsigned char best[QDB_ARCHIVE_LEN] = {};
    while (
        qdb__find_object(arc, QDB_ARCHIVE, QDB_ITEM_OID, &v, QDB_FIND_SCAN, &oid, &created, &err)) {
        unsigned char record[QDB_ARCHIVE_LEN] = {};
        int len = 0;
        if (!qdb__read_object(arc, QDB_ARCHIVE, oid, record, sizeof record, &len, &err)) break;
        if ((word(record, QDB_ARC_FLAGS) & QDB__DELETED_AF) != 0) continue;
        // The client is named by its host object's name.
        if (field(record, QDB_ARC_CLIENT, kClientNameMax) != run->host_name) continue;
        if (word(record, QDB_ARC_CREATE_TIME) + 1 < run->backup_started) continue;
        if (found_oid == 0 ||
            word(record, QDB_ARC_CREATE_TIME) >= word(best, QDB_ARC_CREATE_TIME)) {
            found_oid = oid;
            std::memcpy(best, record, sizeof best);
        }
    }
    bool ok = found_oid != 0;
    if (!ok) {
        run->why = code_text("no image of this backup in the catalog", err);
    } else {
        run->file_number = uint32_t(word(best, QDB_ARC_FILE_NUMBER));
        run->file_section = uint32_t(word(best, QDB_ARC_FILE_SECTION));
        run->image_create = uint32_t(word(best, QDB_ARC_CREATE_TIME));
        unsigned char volume[QDB_VOLUME_LEN] = {};
        int len = 0;
        ok = qdb__read_object(vol, QDB_VOLUME, word(best, QDB_ARC_VOLUME), volume, sizeof volume,
                              &len, &err) != 0;
        if (!ok) {
            run->why = code_text("cannot read the image's volume", err);
        } else {
            run->vid = field(volume, QDB_VOL_VOLUME_ID, QDB_VOL_VOLUME_TAG - QDB_VOL_VOLUME_ID);
            run->tag =
                field(volume, QDB_VOL_VOLUME_TAG, QDB_VOL_VS_CREATE_TIME - QDB_VOL_VOLUME_TAG);
            say(*run, "image found: volume " + run->vid + " (" + run->tag + "), file " +
                          std::to_string(run->file_number));
        }
    }
    int e = 0;
    qdb__disconnect_db_host(arc, &e);
    qdb__disconnect_db_host(vol, &e);
    return ok;
}

// The restore is kdtool's: the tree browsed in the catalog and restored as
// R, sent to the scheduler, which admits it and gives its id. The job is
// then fetched from the scheduler and handed to this host's service daemon
// with the drive reserved, as the scheduler's launch will.
bool send_restore(Run *run)
{
    // The backup's index reaches the catalog after the job's end: the
    // catalog is asked again until it shows the tree.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    std::string out;
    while (!kdtool(run, {"cd", "-h", run->host_name, run->tree}, true, &out)) {
        if (std::chrono::steady_clock::now() >= until || stop_asked()) return false;
        pollfd none{-1, 0, 0};
        poll(&none, 0, 200);
    }
    if (!kdtool(run,
                {"cd", "-h", run->host_name, run->tree, ";", "restore", run->tree, "--aspath",
                 run->restored, "--go"},
                true, &out))
        return false;
    const std::string mark = "job id is ";
    const size_t at = out.find(mark);
    const size_t end = at == std::string::npos ? at : out.find(".\n", at);
    if (end == std::string::npos) {
        run->why = "kdtool restore gave no job id:\n" + out;
        return false;
    }
    const std::string id = out.substr(at + mark.size(), end - at - mark.size());
    cvd_bhandle *h = nullptr;
    rj_job *job = nullptr;
    int err = 0, e = 0;
    if (!cvd__connect_buffered(&cvd__admin_cdesc, CVU_COMPONENT_KDSCHEDULED, nullptr, 0, &h,
                               &err)) {
        run->why = code_text("cannot connect to kdscheduled", err);
        return false;
    }
    const bool got = rj__inq_job(h, id.c_str(), &job, &err) != 0;
    cvd__disconnect_buffered(h, &e);
    if (!got) {
        run->why = code_text(("kdscheduled does not know job " + id).c_str(), err);
        return false;
    }
    const bool ok = reserve_drive(run, job) && hand_over(run, job, &run->restore_id);
    rj__free(&job);
    if (ok) say(*run, "restore job " + run->restore_id + " sent (" + id + ")");
    return ok;
}

bool wait_restore(Run *run)
{
    return wait_job(run, "restore", run->restore_id, &run->restore_seconds);
}

} // namespace kd::mj
