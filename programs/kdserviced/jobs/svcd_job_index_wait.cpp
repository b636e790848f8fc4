// A backup ends before its index reaches the catalog: kdtar asks for the
// import and exits, and the index daemon converts the raw index later. A
// raw index the index daemon cannot convert is set aside (renamed with
// ".unconvertible"), and the backup is then not in the catalog although
// kdtar ended well. So a backup whose raw index still waits holds its
// completion report until the index daemon reports on its host: the file
// taken, the backup completes as it stood; the file set aside, it
// completes with warnings and the index's error. The wait is bounded: a
// report that does not come never keeps a job from completing.
#include <cerrno>
#include <climits>
#include <ctime>
#include <filesystem>
#include <list>
#include <string>
#include <sys/stat.h>

#include "core/catalog/index/index_database.h"
#include "platform/errors/errors.h"
#include "programs/kdserviced/internal/svcd_completion.h"
#include "programs/kdserviced/internal/svcd_index.h"
#include "programs/kdserviced/internal/svcd_internal.h"
#include "programs/kdserviced/internal/svcd_jobs.h"

namespace kd::svc
{

namespace
{

struct HeldCompletion {
    rj_job *job = nullptr;
    int state = 0, fail_action = 0, error = 0, need_op = 0;
    std::string index;   // the raw index file
    dev_t dev = 0;       // and its identity: a file set aside is the same file
    ino_t ino = 0;       // under another name
    time_t deadline = 0; // completes as it stood from then on
};

std::list<HeldCompletion> &held()
{
    static std::list<HeldCompletion> list;
    return list;
}

const char *id_of(const rj_job *job)
{
    return job->id != nullptr ? job->id : "?";
}

bool same_file(const std::string &path, const HeldCompletion &h)
{
    struct stat st {
    };
    return lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_dev == h.dev &&
           st.st_ino == h.ino;
}

// The name the index daemon gave the file when it set it aside; empty when
// it did not.
std::string set_aside_name(const HeldCompletion &h)
{
    char name[PATH_MAX + 32];
    for (int n = 0; n <= QIX_SET_ASIDE_LAST; ++n) {
        if (qix__set_aside_name(h.index.c_str(), n, name, sizeof name) == 0) break;
        struct stat st {
        };
        if (lstat(name, &st) != 0) break;
        if (same_file(name, h)) return name;
    }
    return {};
}

// The name of the directory that holds path: the host's index directory
// is named after the host.
std::string directory_leaf(const std::string &path)
{
    return std::filesystem::path(path).parent_path().filename().string();
}

// A raw index file's path as kdtar names it: absolute, a leaf with
// ".$raw.", nothing that climbs. The status file is the job owner's: the
// path is only ever looked at, never opened.
bool raw_index_path(const std::string &path)
{
    const size_t slash = path.rfind('/');
    return !path.empty() && path[0] == '/' && path.find("/../") == std::string::npos &&
           slash != std::string::npos && path.find(".$raw.", slash) != std::string::npos;
}

void complete(HeldCompletion &h)
{
    JobNotice n;
    n.state = h.state;
    n.fail_action = h.fail_action;
    n.error = h.error;
    n.has_extra = true;
    n.extra = h.need_op;
    int e = 0;
    if (!notify_job(h.job, kJobComplete, n, &e))
        log_msg(0, DMN_SVC_ERROR, e, "can't report job %s", id_of(h.job));
    finish_job(h.job);
    h.job = nullptr;
}

// The index daemon set the file aside: the backup's data is on the volume
// but not in the catalog.
void set_aside(HeldCompletion &h, const std::string &aside, int code)
{
    const int error = code != 0 ? code : kKdtarErrorBase + kExitWarnings;
    // The index daemon's errors are the catalog's: its module names them.
    qix__init();
    const std::string text = er__get_error(error);
    qix__term();
    rj__log(h.job,
            "Warning: index file %s of this backup can't be converted; set aside as %s - %s\n",
            h.index.c_str(), aside.c_str(), text.c_str());
    log_msg(0, DMN_SVC_WARN, error, "job %s: its index file %s was set aside", id_of(h.job),
            h.index.c_str());
    if (h.state == RJ_STATE_SUCCEEDED) h.state = RJ_STATE_SUCCEEDED_WARNINGS;
    h.error = error;
}

} // namespace

bool hold_for_index(rj_job *job, const std::string &index, int state, int fail_action, int error,
                    int need_op)
{
    if (index.empty() || !daemon().admin_server) return false;
    if (state != RJ_STATE_SUCCEEDED && state != RJ_STATE_SUCCEEDED_PARTLY &&
        state != RJ_STATE_SUCCEEDED_WARNINGS)
        return false;
    if (!raw_index_path(index)) {
        log_msg(0, DMN_SVC_WARN, 0, "job %s names no raw index file: %s", id_of(job),
                index.c_str());
        return false;
    }
    struct stat st {
    };
    // Taken (or set aside) already: nothing is left to wait for.
    if (lstat(index.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    HeldCompletion h;
    h.job = job;
    h.state = state;
    h.fail_action = fail_action;
    h.error = error;
    h.need_op = need_op;
    h.index = index;
    h.dev = st.st_dev;
    h.ino = st.st_ino;
    h.deadline = index_seams().now() + kIndexWaitSeconds;
    // The drive and volume are free for the next job while the import runs.
    int e = 0;
    if (!rj__release_resv(job, &e))
        log_msg(0, DMN_SVC_ERROR, e, "can't release the reservations of job %s", id_of(job));
    log_msg(0, DMN_SVC_DEBUG1, 0, "job %s completes once index %s is imported", id_of(job),
            index.c_str());
    held().push_back(std::move(h));
    return true;
}

void index_report_arrived(const uu_uuid *host, int state, int code)
{
    if (held().empty()) return;
    const std::string name = index_seams().host_name(host);
    bool more = false; // another import of the host waits in the queue
    for (const IndexRequest &r : index_queue().requests)
        if (r.type == kQixImport && uu__compare(&r.host, host) == 0) more = true;
    for (auto it = held().begin(); it != held().end();) {
        HeldCompletion &h = *it;
        if (directory_leaf(h.index) != name) {
            ++it;
            continue;
        }
        if (same_file(h.index, h)) {
            // Not reached yet: the scan that ran may have come before the
            // file was complete, and the next import is queued.
            if (state == kQixSuccess && more) {
                ++it;
                continue;
            }
            log_msg(0, DMN_SVC_NOTE, 0,
                    "index %s of job %s was not imported (state %s); the job completes",
                    h.index.c_str(), id_of(h.job), index_state_name(state));
        } else if (const std::string aside = set_aside_name(h); !aside.empty()) {
            set_aside(h, aside, state == kQixSuccess ? code : 0);
        }
        complete(h);
        it = held().erase(it);
    }
}

void index_waits_due(time_t now)
{
    for (auto it = held().begin(); it != held().end();) {
        if (now < it->deadline) {
            ++it;
            continue;
        }
        log_msg(0, DMN_SVC_NOTE, 0,
                "job %s no longer waits for the import of its index %s; it completes",
                id_of(it->job), it->index.c_str());
        complete(*it);
        it = held().erase(it);
    }
}

void end_index_waits()
{
    for (HeldCompletion &h : held())
        complete(h);
    held().clear();
}

} // namespace kd::svc
