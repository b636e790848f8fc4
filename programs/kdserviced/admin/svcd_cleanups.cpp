// The cleanup duties: old job transcripts and vaulting reports are
// deleted, and the restart cleanup tool is started. Only regular files
// named by an external job id or a uuid are deleted, through the
// directory they were found in and never through a link.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "core/config/configuration.h"
#include "core/jobs/job_manager.h"
#include "core/util/utilities.h"
#include "platform/errors/errors.h"
#include "platform/events/event_manager.h"
#include "platform/text/uuid.h"
#include "platform/time/time_calendar.h"
#include "programs/kdserviced/internal/svcd_admin.h"
#include "programs/kdserviced/internal/svcd_internal.h"

namespace kd::svc
{

namespace
{

constexpr int kCompExec = 75;
constexpr char kRestartCleanup[] = "kdexec -a cleanuprestart";
// Transcripts are looked at no sooner than this and no later than that.
constexpr time_t kTranscriptEarliest = 900;
constexpr time_t kTranscriptLatest = 21600;
// Directories below the report directory that are walked, at most.
constexpr int kReportDepthMax = 8;

struct RestartRun {
    int pid = 0;
    cvu_run_record exit{};
    // Without its end event its end is looked for at each pass: kept as
    // running for good, it refused every later run.
    bool watched = true;
};

RestartRun &restart_run()
{
    static RestartRun r;
    return r;
}

bool named_by_job_or_uuid(const std::string &name)
{
    int user_length = 0, seq[3] = {}, cached = 0, err = 0;
    if (rj__decode_xjobid(name.c_str(), &user_length, seq, &cached, &err)) return true;
    uu_uuid u{};
    return name.size() == UU_STRING_SIZE - 1 && uu__from_string(&u, name.c_str(), &err);
}

// A report file is its job's: the directory it lies in below the report
// directory, or its name up to the job's suffix ("-pick.xml", "_P.IM").
bool report_of_a_job(const std::string &dir_name, const std::string &name)
{
    if (!dir_name.empty() && named_by_job_or_uuid(dir_name)) return true;
    if (named_by_job_or_uuid(name)) return true;
    for (size_t at = name.find_first_of("-_."); at != std::string::npos;
         at = name.find_first_of("-_.", at + 1))
        if (at > 0 && named_by_job_or_uuid(name.substr(0, at))) return true;
    return false;
}

std::string local_minutes(time_t t)
{
    tm l{};
    localtime_r(&t, &l);
    char text[64];
    std::snprintf(text, sizeof text, "%04d/%02d/%02d.%02d:%02d", l.tm_year + 1900, l.tm_mon + 1,
                  l.tm_mday, l.tm_hour, l.tm_min);
    return text;
}

// A file a job still writes holds a write lock on it.
bool in_use(int dir_fd, const std::string &name)
{
    int fd = openat(dir_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return true;
    struct flock lk {
    };
    lk.l_type = F_RDLCK;
    lk.l_whence = SEEK_SET;
    bool busy = fcntl(fd, F_OFD_SETLK, &lk) != 0;
    close(fd);
    return busy;
}

struct Candidate {
    int dir_fd; // the directory it was found in (owned by the walk)
    std::string dir_path, name;
    time_t modified;
};

struct Walk {
    const char *what;           // "transcript file", "report entry"
    const char *stat_failure;   // "can't stat transcript file %s"
    cvu_duration retention{};
    time_t now = 0;
    bool reports = false;       // walk sub-directories; names judged as reports
    std::vector<int> dir_fds;   // closed at the end
    std::vector<Candidate> list;
};

bool due(const Walk &w, time_t modified)
{
    int until = 0;
    if (!ti__adjust_time(static_cast<int>(modified), TI_ADD, w.retention.unit, w.retention.count,
                         &until))
        return false;
    return static_cast<time_t>(until) <= w.now;
}

// Walks the directory open as dir_fd (at path); false with *err when it
// cannot be listed.
bool walk(Walk &w, int dir_fd, const std::string &path, const std::string &top_name, int depth,
          int *err)
{
    int list_fd = dup(dir_fd);
    DIR *d = list_fd >= 0 ? fdopendir(list_fd) : nullptr;
    if (d == nullptr) {
        *err = ER_SYSTEM_BASE + errno;
        if (list_fd >= 0) close(list_fd);
        return false;
    }
    while (dirent *e = readdir(d)) {
        const std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        const std::string full = path + "/" + name;
        struct stat st {
        };
        if (fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            log_msg(0, DMN_SVC_ERROR, ER_SYSTEM_BASE + errno, w.stat_failure, full.c_str());
            continue;
        }
        if (S_ISDIR(st.st_mode)) {
            if (!w.reports || name[0] == '.' || depth >= kReportDepthMax) continue;
            int sub = openat(dir_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (sub < 0) continue;
            w.dir_fds.push_back(sub);
            int e2 = 0;
            walk(w, sub, full, depth == 0 ? name : top_name, depth + 1, &e2);
            continue;
        }
        if (!S_ISREG(st.st_mode)) continue;
        bool named = w.reports ? report_of_a_job(top_name, name) : named_by_job_or_uuid(name);
        if (!named || !due(w, st.st_mtime) || in_use(dir_fd, name)) continue;
        w.list.push_back({dir_fd, path, name, st.st_mtime});
    }
    closedir(d);
    return true;
}

// Runs a cleanup over the directory at path; the directories it emptied
// are removed when reports is set.
void clean(Walk &w, const std::string &path, const char *scan_failure, const char *nothing)
{
    int top = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    int err = 0;
    bool walked = false;
    if (top < 0) {
        err = ER_SYSTEM_BASE + errno;
    } else {
        w.dir_fds.push_back(top);
        walked = walk(w, top, path, "", 0, &err);
    }
    if (!walked) {
        if (err != ER_SYSTEM_BASE + ENOENT) log_msg(0, DMN_SVC_ERROR, err, scan_failure, path.c_str());
        w.list.clear();
    }
    // The directories that held a deleted report, deepest first.
    std::vector<std::pair<std::string, int>> emptied;
    for (const Candidate &c : w.list) {
        const std::string full = c.dir_path + "/" + c.name;
        if (unlinkat(c.dir_fd, c.name.c_str(), 0) != 0) {
            log_msg(0, DMN_SVC_ERROR, ER_SYSTEM_BASE + errno, "    %s %s not deleted", w.what,
                    full.c_str());
            continue;
        }
        log_msg(0, DMN_SVC_DEBUG1, 0, "    %s %s deleted; dtm was %s", w.what, full.c_str(),
                local_minutes(c.modified).c_str());
        if (w.reports && c.dir_fd != top &&
            std::find_if(emptied.begin(), emptied.end(), [&](const auto &p) {
                return p.first == c.dir_path;
            }) == emptied.end())
            emptied.emplace_back(c.dir_path, c.dir_fd);
    }
    if (walked && w.list.empty()) log_msg(0, DMN_SVC_DEBUG1, 0, "%s", nothing);
    std::sort(emptied.begin(), emptied.end(),
              [](const auto &a, const auto &b) { return a.first.size() > b.first.size(); });
    for (const auto &[dir, fd] : emptied) {
        // Removed through its parent, only when nothing is left in it.
        const size_t slash = dir.rfind('/');
        const std::string parent = dir.substr(0, slash), leaf = dir.substr(slash + 1);
        int parent_fd = open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (parent_fd < 0) continue;
        struct stat a {
        }, b{};
        // The directory removed is the one walked, not one put in its place.
        if (fstatat(parent_fd, leaf.c_str(), &a, AT_SYMLINK_NOFOLLOW) == 0 && fstat(fd, &b) == 0 &&
            a.st_dev == b.st_dev && a.st_ino == b.st_ino)
            unlinkat(parent_fd, leaf.c_str(), AT_REMOVEDIR);
        close(parent_fd);
    }
    for (int fd : w.dir_fds)
        close(fd);
    w.dir_fds.clear();
}

std::string db_subdir(const char *leaf)
{
    char dir[CVCF_PATH_MAX] = "";
    int err = 0;
    if (!cvcf__local_db_dir(dir, sizeof dir, &err) || dir[0] == '\0') {
        log_msg(0, DMN_SVC_ERROR, err, "Error: can't build transcript directory path");
        return "";
    }
    return std::string(dir) + "/" + leaf;
}

} // namespace

void clean_transcripts(const cvu_duration &retention)
{
    const std::string dir = db_subdir("xcr");
    if (dir.empty()) return;
    Walk w;
    w.what = "transcript file";
    w.stat_failure = "can't stat transcript file %s";
    w.retention = retention;
    w.now = time(nullptr);
    clean(w, dir, "Error: can't scan %s looking for old transcripts",
          "there are no transcript files to cleanup now");
}

void clean_vault_reports(const cvu_duration &retention)
{
    const std::string dir = db_subdir("report");
    if (dir.empty()) return;
    Walk w;
    w.what = "report entry";
    w.stat_failure = "can't stat report entry %s";
    w.retention = retention;
    w.now = time(nullptr);
    w.reports = true;
    clean(w, dir, "Error: can't scan %s looking for old vaulting reports",
          "there are no vaulting report files to cleanup now");
}

void start_restart_cleanup()
{
    RestartRun &r = restart_run();
    if (r.pid != 0) {
        log_msg(0, DMN_SVC_DEBUG2, 0, "restart cleanup tool launch suppressed; it's running in pid %d",
                r.pid);
        return;
    }
    log_msg(0, DMN_SVC_DEBUG2, 0, "%s", kRestartCleanup);
    int pid = 0, err = 0;
    if (!cvd__local_inv_component(kCompExec, kRestartCleanup, nullptr, nullptr, 0, 0, &pid, &err)) {
        log_msg(0, DMN_SVC_ERROR, err, "Error: can't launch restart cleanup tool");
        return;
    }
    r.pid = pid;
    r.exit = cvu_run_record{};
    r.watched = ev__add(EV_CHILD, pid, &r.exit, cvu__process_kid,
                        "DVdvsd/restart cleanup tool child process event", &err) != 0;
    if (!r.watched)
        log_msg(0, DMN_SVC_ERROR, err, "Error: can't add pid wait event for restart cleanup tool");
}

bool restart_cleanup_ended()
{
    RestartRun &r = restart_run();
    if (r.pid == 0 || !r.exit.ended) return false;
    if (r.exit.status == 0 && r.exit.exit_code == 0)
        log_msg(0, DMN_SVC_DEBUG2, 0, "restart cleanup tool exited with \"ok\" status");
    else
        log_msg(0, DMN_SVC_DEBUG2, 0, "restart cleanup tool exited status %X/%d",
                static_cast<unsigned>(r.exit.status), r.exit.exit_code);
    r = RestartRun{};
    return true;
}

void cleanup_duties(time_t now)
{
    Daemon &d = daemon();
    RestartRun &r = restart_run();
    if (!r.watched && take_unwatched_end(r.pid, &r.exit)) restart_cleanup_ended();
    const auto *logs = static_cast<const cvcf_logs_record *>(d.policy[CVCF_CLASS_LOGS]);
    if (logs != nullptr && now >= d.next_transcript_cleanup) {
        // The transcripts are looked at again after their retention, within
        // a quarter of an hour and six hours.
        int next = 0;
        const cvu_duration &keep = logs->transcript_retain_time;
        if (!ti__adjust_time(static_cast<int>(now), TI_ADD, keep.unit, keep.count, &next))
            next = static_cast<int>(now + kTranscriptLatest);
        d.next_transcript_cleanup =
            std::clamp<time_t>(next, now + kTranscriptEarliest, now + kTranscriptLatest);
        clean_transcripts(keep);
    }
    const auto *vaulting = static_cast<const cvcf_vaulting_record *>(d.policy[CVCF_CLASS_VAULTING]);
    if (vaulting != nullptr && now >= d.next_vault_cleanup) {
        int next = 0;
        const cvu_duration &keep = vaulting->report_retain_time;
        if (!ti__adjust_time(static_cast<int>(now), TI_ADD, keep.unit, keep.count, &next))
            next = static_cast<int>(now + kTranscriptLatest);
        d.next_vault_cleanup = std::max<time_t>(next, now + kTranscriptEarliest);
        clean_vault_reports(keep);
    }
    if (d.restart_cleanup_due) {
        d.restart_cleanup_due = false;
        if (d.admin_server) start_restart_cleanup();
    }
}

} // namespace kd::svc
