// The job journal: a job this daemon acknowledged lives only in its memory,
// so a crash would lose it without anyone hearing. Each accepted job is on
// disk before its acknowledgement and leaves when it is finished; a later
// instance reports what it finds there as failed, and keeps it until the
// scheduler has that report.
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "core/jobs/job_manager.h"
#include "core/util/utilities.h"
#include "platform/errors/errors.h"
#include "programs/kdserviced/internal/svcd_internal.h"
#include "programs/kdserviced/internal/svcd_jobs.h"

namespace kd::svc
{

namespace
{

constexpr char kJournalDir[] = "kdserviced.jobs";
constexpr char kMagic[] = "KDJOB 1";
// The header line: magic, pid, the process's start time in clock ticks,
// the job's run step (left out by earlier versions).
constexpr size_t kHeaderMax = 96;

int g_dir = -1;
int g_next = 1;

int sys_err()
{
    return ER_SYSTEM_BASE + errno;
}

std::string entry_name(int number)
{
    return "job." + std::to_string(number);
}

// The start time of a process (clock ticks since boot), 0 when unknown:
// with the pid it names one process, not a later one that reuses the id.
unsigned long long start_ticks(int pid)
{
    if (pid <= 0) return 0;
    std::string path = "/proc/" + std::to_string(pid) + "/stat";
    FILE *f = std::fopen(path.c_str(), "re");
    if (f == nullptr) return 0;
    char buf[1024];
    size_t n = std::fread(buf, 1, sizeof buf - 1, f);
    std::fclose(f);
    buf[n] = '\0';
    // The command name may hold blanks and parentheses: fields count from
    // the last ')'.
    const char *p = std::strrchr(buf, ')');
    if (p == nullptr) return 0;
    int field = 2;
    for (; *p != '\0' && field < 22; ++p)
        if (*p == ' ') ++field;
    return std::strtoull(p, nullptr, 10);
}

bool write_all(int fd, const void *data, size_t length)
{
    const char *p = static_cast<const char *>(data);
    while (length > 0) {
        ssize_t n = write(fd, p, length);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        length -= static_cast<size_t>(n);
    }
    return true;
}

// Writes an entry whole under a scratch name, then renames it into place:
// a crash leaves the old entry or the new one, never half of one.
bool write_entry(int number, int pid, int step, const unsigned char *wire, int length, int *err)
{
    std::string name = entry_name(number), scratch = name + ".new";
    char header[kHeaderMax];
    int h = std::snprintf(header, sizeof header, "%s %d %llu %d\n", kMagic, pid, start_ticks(pid),
                          step);
    unlinkat(g_dir, scratch.c_str(), 0);
    int fd = openat(g_dir, scratch.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                    0600);
    if (fd < 0) {
        *err = sys_err();
        return false;
    }
    bool ok = write_all(fd, header, static_cast<size_t>(h)) &&
              write_all(fd, wire, static_cast<size_t>(length)) && fsync(fd) == 0;
    if (!ok) *err = sys_err();
    close(fd);
    if (ok && renameat(g_dir, scratch.c_str(), g_dir, name.c_str()) != 0) {
        *err = sys_err();
        ok = false;
    }
    if (!ok) {
        unlinkat(g_dir, scratch.c_str(), 0);
        return false;
    }
    fsync(g_dir);
    return true;
}

struct Entry {
    int pid = 0;
    unsigned long long ticks = 0;
    int step = -1; // -1: not recorded
    std::vector<unsigned char> wire;
};

bool read_entry(const char *name, Entry *e)
{
    int fd = openat(g_dir, name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
        st.st_size > static_cast<off_t>(RJ_BULK_MAX + kHeaderMax)) {
        close(fd);
        return false;
    }
    std::vector<unsigned char> all(static_cast<size_t>(st.st_size));
    size_t got = 0;
    while (got < all.size()) {
        ssize_t n = read(fd, all.data() + got, all.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    close(fd);
    if (got != all.size()) return false;
    auto nl = std::find(all.begin(), all.begin() + std::min(all.size(), kHeaderMax), '\n');
    if (nl == all.end() || nl == all.begin() + std::min(all.size(), kHeaderMax)) return false;
    std::string header(all.begin(), nl);
    if (header.compare(0, sizeof kMagic - 1, kMagic) != 0) return false;
    if (std::sscanf(header.c_str() + sizeof kMagic - 1, "%d %llu %d", &e->pid, &e->ticks,
                    &e->step) < 2)
        return false;
    e->wire.assign(nl + 1, all.end());
    return true;
}

// A job a former instance accepted and never finished waits under a name
// of its own ("left.<n>") until the scheduler has its report: a report
// that is lost would leave the job running in the scheduler for good, and
// the scheduler does not send a running job again on its own.
struct Left {
    std::string name;
    bool sending = false;
    // Left by the instance just before this one: what its mount left on
    // the drive is cleared before the first report, while no other job can
    // have the drive yet.
    bool fresh = false;
};
std::vector<Left> g_left;
bool g_released = false;

bool left_name(const std::string &name, int *number)
{
    if (name.compare(0, 5, "left.") != 0 || name.size() == 5 || name.size() > 14) return false;
    if (name.find_first_not_of("0123456789", 5) != std::string::npos) return false;
    *number = std::atoi(name.c_str() + 5);
    return true;
}

// Stops the job's program when it still runs; false when the entry is of
// no use (then logged).
bool take_left(const char *name)
{
    Entry e;
    if (!read_entry(name, &e)) {
        log_msg(0, DMN_SVC_ERROR, 0, "job journal entry %s unreadable; removed", name);
        return false;
    }
    if (e.pid > 0 && e.ticks != 0 && start_ticks(e.pid) == e.ticks) {
        if (kill(e.pid, SIGTERM) == 0)
            log_msg(0, DMN_SVC_INFO, 0, "stopped pid %d of a job accepted before the restart",
                    e.pid);
    }
    rj_job *job = nullptr;
    int err = 0;
    if (!rj__ntoh_job(e.wire.data(), static_cast<int>(e.wire.size()), &job, &err)) {
        log_msg(0, DMN_SVC_ERROR, err, "job journal entry %s undecodable; removed", name);
        return false;
    }
    rj__free(&job);
    return true;
}

void left_reported(int tag, bool delivered);

// The scheduler hears that the job failed; the entry goes once it has.
void report_left_job(Left &left, int tag)
{
    Entry e;
    rj_job *job = nullptr;
    int err = 0;
    if (!read_entry(left.name.c_str(), &e) ||
        !rj__ntoh_job(e.wire.data(), static_cast<int>(e.wire.size()), &job, &err)) {
        log_msg(0, DMN_SVC_ERROR, err, "job journal entry %s unreadable; removed",
                left.name.c_str());
        unlinkat(g_dir, left.name.c_str(), 0);
        left.name.clear();
        return;
    }
    log_msg(0, DMN_SVC_ERROR, 0, "job %s was accepted before the restart: reporting it failed",
            job->id != nullptr ? job->id : "?");
    if (left.fresh) {
        left.fresh = false;
        if (e.step == kStepMount || e.step == kStepDupMountRead || e.step == kStepDupMountWrite)
            clear_left_mount(job);
    }
    JobNotice n;
    n.error = CVU_ERR_PROGRAM_FAILED;
    n.state = RJ_STATE_FAILED;
    n.fail_action = kFailActionExec;
    n.ended = left_reported;
    n.tag = tag;
    if (notify_job(job, kJobComplete, n, &err))
        left.sending = true;
    else
        log_msg(0, DMN_SVC_ERROR, err, "can't report job %s", job->id != nullptr ? job->id : "?");
    rj__free(&job);
}

void left_reported(int tag, bool delivered)
{
    if (tag < 0 || static_cast<size_t>(tag) >= g_left.size()) return;
    Left &left = g_left[static_cast<size_t>(tag)];
    left.sending = false;
    if (left.name.empty()) return;
    if (!delivered) {
        // The watchdog sends it again.
        log_msg(0, DMN_SVC_ERROR, 0, "the report of job journal entry %s was not delivered",
                left.name.c_str());
        return;
    }
    if (g_dir >= 0 && unlinkat(g_dir, left.name.c_str(), 0) == 0) fsync(g_dir);
    left.name.clear();
}

} // namespace

void journal_report_left()
{
    g_released = true;
    if (g_dir < 0) return;
    for (size_t i = 0; i < g_left.size(); ++i)
        if (!g_left[i].name.empty() && !g_left[i].sending)
            report_left_job(g_left[i], static_cast<int>(i));
}

void journal_retry_left()
{
    if (g_released) journal_report_left();
}

bool journal_start(const std::string &temp_dir, int *err)
{
    *err = 0;
    std::string path = temp_dir + "/" + kJournalDir;
    if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
        *err = sys_err();
        return false;
    }
    int dir = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    struct stat st {};
    if (dir < 0 || fstat(dir, &st) != 0) {
        *err = sys_err();
        if (dir >= 0) close(dir);
        return false;
    }
    // Another account's directory could hand jobs to this one.
    if (st.st_uid != geteuid()) {
        close(dir);
        *err = ER_SYSTEM_BASE + EPERM;
        return false;
    }
    if ((st.st_mode & 077) != 0) fchmod(dir, 0700);
    if (g_dir >= 0) close(g_dir);
    g_dir = dir;
    g_next = 1;
    g_left.clear();
    g_released = false;
    int scan = dup(dir);
    DIR *d = scan >= 0 ? fdopendir(scan) : nullptr;
    if (d == nullptr) {
        if (scan >= 0) close(scan);
        *err = sys_err();
        return false;
    }
    std::vector<std::string> names;
    int last_left = 0;
    while (dirent *de = readdir(d)) {
        int number = 0;
        if (std::strncmp(de->d_name, "job.", 4) == 0) {
            names.emplace_back(de->d_name);
        } else if (left_name(de->d_name, &number)) {
            // Left by an instance before the last, its report never
            // delivered.
            g_left.push_back(Left{de->d_name});
            last_left = std::max(last_left, number);
        }
    }
    closedir(d);
    for (const std::string &n : names) {
        bool keep =
            (n.size() < 4 || n.compare(n.size() - 4, 4, ".new") != 0) && take_left(n.c_str());
        std::string left = "left." + std::to_string(++last_left);
        if (keep && renameat(g_dir, n.c_str(), g_dir, left.c_str()) == 0)
            g_left.push_back(Left{left, false, true});
        else
            unlinkat(g_dir, n.c_str(), 0);
    }
    if (!names.empty()) fsync(g_dir);
    return true;
}

bool journal_add(const unsigned char *wire, int length, int *number, int *err)
{
    *err = 0;
    *number = 0;
    if (g_dir < 0) {
        *err = ER_SYSTEM_BASE + EBADF;
        return false;
    }
    int n = g_next++;
    if (!write_entry(n, 0, kStepNull, wire, length, err)) return false;
    *number = n;
    return true;
}

bool journal_set_pid(int number, int pid, int step, int *err)
{
    *err = 0;
    Entry e;
    if (g_dir < 0 || number <= 0 || !read_entry(entry_name(number).c_str(), &e)) {
        *err = ER_SYSTEM_BASE + ENOENT;
        return false;
    }
    return write_entry(number, pid, step, e.wire.data(), static_cast<int>(e.wire.size()), err);
}

void journal_remove(int number)
{
    if (g_dir < 0 || number <= 0) return;
    if (unlinkat(g_dir, entry_name(number).c_str(), 0) == 0) fsync(g_dir);
}

void journal_forget(rj_job *job)
{
    auto *run = static_cast<JobRunData *>(job->run_data);
    if (run == nullptr) return;
    journal_remove(run->journal);
    run->journal = 0;
}

} // namespace kd::svc
