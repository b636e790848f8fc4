// The backup and the restore, as an administrator runs them: dataset ds
// of the tree, `backup -D ds --go` and `restore ... --go` in kdtool, which
// hand them to the scheduler; the scheduler expands the dataset job into a
// backup job of this host, chooses the free drive, reserves it and launches
// the job on this host's service daemon. The daemon keeps a job in its
// journal until it has finished it and reports the end to the scheduler
// through kdnotify: the journal emptying is the job's end, the notice in
// the daemon's log its outcome. The image is then found with lsbu and the
// tree restored into R.
#include "programs/utilities/kdmainjob/internal/kdmainjob_internal.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include "core/jobs/job_manager.h"
#include "core/jobs/job_program.h"
#include "core/messaging/connection_manager.h"
#include "core/util/utilities.h"
#include "platform/text/text.h"

namespace kd::mj
{
namespace
{

constexpr const char *kDataset = "ds";
// The jobs ask for the drive on mover: kdtar reaches a drive through an
// NDMP server only by an attachment of another host than its own (README).
constexpr const char *kDriveOnMover = "vdrive1@mover";

// The job id kdtool reports ("... job id is admin/N."), or empty.
std::string reported_id(const std::string &out)
{
    const std::string mark = "job id is ";
    const size_t at = out.find(mark);
    const size_t end = at == std::string::npos ? at : out.find(".\n", at);
    return end == std::string::npos ? std::string()
                                    : out.substr(at + mark.size(), end - at - mark.size());
}

// What the scheduler says of job id: its state, defer code and the last
// line of its log; false when it cannot be asked.
bool scheduler_view(const std::string &id, int *state, std::string *text)
{
    cvd_bhandle *h = nullptr;
    rj_job *job = nullptr;
    int err = 0, e = 0;
    if (!cvd__connect_buffered(&cvd__admin_cdesc, CVU_COMPONENT_KDSCHEDULED, nullptr, 0, &h, &err))
        return false;
    const bool got = rj__inq_job(h, id.c_str(), &job, &err) != 0 && job != nullptr;
    cvd__disconnect_buffered(h, &e);
    if (!got) return false;
    *state = job->job_state;
    std::string log = job->log.buf != nullptr
                          ? std::string(job->log.buf, static_cast<size_t>(job->log.length))
                          : std::string();
    while (!log.empty() && (log.back() == '\n' || log.back() == '\0'))
        log.pop_back();
    const size_t nl = log.rfind('\n');
    char buf[RJ_CODE_BUF];
    *text = std::string("scheduler: ") + rj__encode_job_state(job->job_state, buf) + ", defer " +
            std::to_string(job->defer_code) +
            (log.empty() ? "" : ": " + log.substr(nl == std::string::npos ? 0 : nl + 1));
    rj__free(&job);
    return true;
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

// The daemon's notice of the job's end: its state word (the operation for
// a job handed back to the scheduler), its code and the id that ran; false
// when none has been logged. nth (from 1) takes that notice, 0 the last.
bool completion(const Run &run, const std::string &id, std::string *state, std::string *code,
                std::string *ran, size_t nth = 0)
{
    dvx_end_notice n{};
    if (!dvx__end_notice_nth(read_text(run.temp + "/kdserviced.log").c_str(), id.c_str(), nth, &n))
        return false;
    *state = n.state;
    *code = n.code;
    *ran = n.ran;
    return true;
}

// How many end notices of job id (or of ones made of it) the log holds.
size_t notices(const Run &run, const std::string &id)
{
    const std::string log = read_text(run.temp + "/kdserviced.log");
    dvx_end_notice n{};
    size_t count = 0;
    while (dvx__end_notice_nth(log.c_str(), id.c_str(), count + 1, &n))
        count++;
    return count;
}

// The daemon's folder and its job journal as inotify watches: a job's
// start and end change one of them (the journal's entry, the log's end
// notice), so a wait wakes as they change instead of a tenth of a second
// later, which a job of an empty tree would count as its own time.
struct DaemonWatch {
    int fd = -1;
    explicit DaemonWatch(const Run &run)
    {
        fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (fd < 0) return;
        const uint32_t changes = IN_MODIFY | IN_CREATE | IN_DELETE | IN_MOVED_TO | IN_MOVED_FROM;
        inotify_add_watch(fd, run.temp.c_str(), changes);
        inotify_add_watch(fd, (run.temp + "/kdserviced.jobs").c_str(), changes);
    }
    ~DaemonWatch()
    {
        if (fd >= 0) close(fd);
    }
    // Until something changes, or 100 ms at most: some ends (a daemon's
    // death, the scheduler's own view) make no event here.
    void wait() const
    {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, fd >= 0 ? 1 : 0, 100) <= 0 || fd < 0) return;
        char events[4096];
        while (read(fd, events, sizeof events) > 0) {
        }
    }
};

// Waits until the scheduler has launched job id (or one it made of it)
// and the service daemon has finished it, with a progress line every 5 s.
bool wait_job(Run *run, const std::string &what, const std::string &id, double *seconds)
{
    const DaemonWatch watch(*run);
    const auto start = std::chrono::steady_clock::now();
    auto next_line_at = start + std::chrono::seconds(5);
    const auto until = start + run->job_limit;
    std::string state, code, ran;
    bool launched = false;
    // After a restart: the notices the log held before it.
    size_t before_restart = 0;
    bool restarted_here = false;
    for (;;) {
        int status = 0;
        if (run->serviced > 0 && child_ended(run->serviced, &status)) {
            run->serviced = -1;
            // Started again, it reports the job of its journal as failed:
            // that notice ends the wait (the scheduler keeps the job it
            // had sent running until that report, and sends it no more).
            if (!run->restarted) {
                run->restarted = true;
                restarted_here = true;
                before_restart = notices(*run, id);
                if (restart_serviced(run, status)) continue;
                return false;
            }
            run->why = "kdserviced ended with " + std::to_string(status) + " while the " + what +
                       " ran:\n" + serviced_log_tail(*run, 20);
            return false;
        }
        const auto now = std::chrono::steady_clock::now();
        const int entries = journal_entries(*run);
        // A job that came and went between two looks was launched all the
        // same: its end notice says so.
        const bool ended =
            restarted_here
                ? completion(*run, id, &state, &code, &ran, before_restart + 1)
                : entries == 0 && completion(*run, id, &state, &code, &ran);
        if ((entries > 0 || ended) && !launched) {
            launched = true;
            say(*run, what + " launched by the scheduler");
        }
        if (ended) break;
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
            int sched_state = 0;
            std::string view;
            const bool seen = scheduler_view(id, &sched_state, &view);
            say(*run, std::string(line) + (seen ? "; " + view : ""));
            // Ended in the scheduler without the service daemon's notice:
            // never launched, cancelled or expired.
            if (seen && sched_state >= RJ_STATE_CANCELLED && sched_state != RJ_STATE_SUCCEEDED &&
                sched_state != RJ_STATE_SUCCEEDED_PARTLY &&
                sched_state != RJ_STATE_SUCCEEDED_WARNINGS && journal_entries(*run) == 0 &&
                !completion(*run, id, &state, &code, &ran)) {
                run->why = what + " job " + id + " ended in the " + view + "\n" +
                           serviced_log_tail(*run, 20);
                return false;
            }
        }
        watch.wait();
    }
    *seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (ran != id) say(*run, what + " ran as job " + ran);
    int value = 0;
    if (rj__decode_job_state(state.c_str(), &value) && value == RJ_STATE_SUCCEEDED) return true;
    run->why = what + " job " + ran + " ended " + (state.empty() ? "without a state" : state) +
               (code.empty() ? "" : ", error 0x" + code) + "\n" + serviced_log_tail(*run, 25);
    return false;
}

// The value after "<label>:" on the last line that has it, or empty.
std::string last_value(const std::string &out, const std::string &label)
{
    const size_t at = out.rfind(label + ":");
    if (at == std::string::npos) return std::string();
    size_t from = out.find_first_not_of(' ', at + label.size() + 1);
    const size_t end = out.find('\n', at);
    if (from == std::string::npos || (end != std::string::npos && from > end)) return "";
    return out.substr(from, end == std::string::npos ? std::string::npos : end - from);
}

} // namespace

bool define_dataset(Run *run)
{
    const std::string text = "dataset " + std::string(kDataset) + " {\n  include host " +
                             run->host_name + " {\n    include path " + run->tree + "\n  }\n}\n.\n";
    return kdtool(run, {"mkds", "--nq", "--input", kDataset}, true, nullptr, text);
}

// The first job the scheduler holds (none other exists in this domain),
// asked again for up to 2 minutes: the scheduling pass that makes the
// schedule's job runs when kdtool has told the scheduler of the schedule.
bool scheduled_job(Run *run, std::string *id)
{
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    for (;;) {
        cvd_bhandle *h = nullptr;
        tx_text_list *list = nullptr;
        int err = 0, e = 0;
        if (cvd__connect_buffered(&cvd__admin_cdesc, CVU_COMPONENT_KDSCHEDULED, nullptr, 0, &h,
                                  &err)) {
            rj_job_filter f{};
            f.flags =
                RJ_FILTER_ACTIVE | RJ_FILTER_DEPENDENT | RJ_FILTER_PENDING | RJ_FILTER_FINISHED;
            if (rj__enum_xjobs(h, &f, &list, &err) && list != nullptr && list->count > 0) {
                char text[RJ_XJOBID_BUF];
                *id = rj__xjobid_to_jobid(list->entries[0], text);
            }
            tx__free_text_list(&list);
            cvd__disconnect_buffered(h, &e);
        }
        if (!id->empty()) return true;
        if (std::chrono::steady_clock::now() >= until || stop_asked()) {
            run->why = code_text("the scheduler made no job of schedule mainjob", err);
            return false;
        }
        pollfd none{-1, 0, 0};
        poll(&none, 0, 200);
    }
}

bool send_backup(Run *run)
{
    run->backup_started = int32_t(std::time(nullptr));
    std::string out;
    if (run->scheduled) {
        // Due since midnight: the scheduling pass makes its job at once.
        if (!kdtool(run,
                    {"mksched", "--type", "backup", "--day", "daily", "--time", "00:00", "--level",
                     "full", "--family", run->family, "-D", kDataset, "-r", kDriveOnMover,
                     "mainjob"},
                    true, &out) ||
            !scheduled_job(run, &run->backup_id))
            return false;
        say(*run, "backup job " + run->backup_id + " made by schedule mainjob");
        return true;
    }
    if (!kdtool(run,
                {"backup", "-D", kDataset, "--family", run->family, "--level", "full", "--restrict",
                 kDriveOnMover, "--go"},
                true, &out))
        return false;
    run->backup_id = reported_id(out);
    if (run->backup_id.empty()) {
        run->why = "kdtool backup gave no job id:\n" + out;
        return false;
    }
    say(*run, "backup job " + run->backup_id + " submitted");
    return true;
}

bool wait_backup(Run *run)
{
    return wait_job(run, "backup", run->backup_id, &run->backup_seconds);
}

// The backup's image in the catalog: its index reaches the catalog after
// the job's end, so lsbu is asked again (up to 2 minutes) until it lists a
// section.
bool find_image(Run *run)
{
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    std::string out;
    for (;;) {
        const bool listed = kdtool(run, {"lsbu", "--host", run->host_name, "--long"}, true, &out);
        run->vid = last_value(out, "Volume ID");
        if (listed && !run->vid.empty()) break;
        if (std::chrono::steady_clock::now() >= until || stop_asked()) {
            if (listed) run->why = "lsbu lists no backup of " + run->host_name + ":\n" + out;
            return false;
        }
        pollfd none{-1, 0, 0};
        poll(&none, 0, 200);
    }
    run->tag = last_value(out, "Volume tag");
    run->file_number = uint32_t(std::strtoul(last_value(out, "File number").c_str(), nullptr, 10));
    say(*run, "image found: volume " + run->vid + " (" + run->tag + "), file " +
                  std::to_string(run->file_number));
    return true;
}

bool send_restore(Run *run)
{
    // The backup's index reaches the index daemon after the image reaches
    // the catalog: the browser is asked again until it shows the tree.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    std::string out;
    while (!kdtool(run, {"cd", "-h", run->host_name, run->tree}, true, &out)) {
        if (std::chrono::steady_clock::now() >= until || stop_asked()) return false;
        pollfd none{-1, 0, 0};
        poll(&none, 0, 200);
    }
    if (!kdtool(run,
                {"cd", "-h", run->host_name, run->tree, ";", "restore", run->tree, "--aspath",
                 run->restored, "--device", kDriveOnMover, "--go"},
                true, &out))
        return false;
    run->restore_id = reported_id(out);
    if (run->restore_id.empty()) {
        run->why = "kdtool restore gave no job id:\n" + out;
        return false;
    }
    say(*run, "restore job " + run->restore_id + " submitted");
    return true;
}

bool wait_restore(Run *run)
{
    // kdtool follows the restore's transcript until the job ends; the
    // service daemon's notice then tells how it ended.
    const auto start = std::chrono::steady_clock::now();
    std::string out;
    if (!kdtool(run, {"catxcr", "--follow", run->restore_id}, true, &out)) return false;
    const double followed =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    size_t lines = 0;
    for (char c : out)
        lines += c == '\n';
    say(*run,
        "catxcr --follow " + run->restore_id + ": " + std::to_string(lines) + " lines" +
            (out.find("Archive label:") != std::string::npos ? ", the archive label among them"
                                                             : ""));
    if (!wait_job(run, "restore", run->restore_id, &run->restore_seconds)) return false;
    // The restore's time counts from the follow's start.
    run->restore_seconds += followed;
    return true;
}

} // namespace kd::mj
