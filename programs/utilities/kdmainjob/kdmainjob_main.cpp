// kdmainjob: one command that makes a one-host domain in a temporary
// directory, backs a tree up through the service daemon, kdtar and kdndmpd
// onto a virtual tape, restores it, compares the two trees and takes the
// domain down again; and, alone, the comparison of two trees.
#include "programs/utilities/kdmainjob/internal/kdmainjob_internal.h"

#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/statvfs.h>
#include <unistd.h>

#include "core/util/utilities.h"
#include "platform/errors/errors.h"
#include "platform/processes/program_manager.h"

namespace kd::mj
{

namespace
{

const auto kStart = std::chrono::steady_clock::now();
// Below this a virtual tape is at its early warning (4 MB) or near it.
constexpr uint64_t kFullDiskBytes = 8000000;

const char *const kNothing[] = {nullptr};
const char *const kNeedsTool[] = {"kdtool", nullptr};
const char *const kNeedsDaemon[] = {"kdserviced", "kdscheduled", "kdnotify", "kdndmpd", nullptr};
const char *const kNeedsRobot[] = {"kdrobotd", "kdtool", nullptr};
const char *const kNeedsLabel[] = {"kdrobotd", "kdtar", "kdtool", nullptr};
const char *const kNeedsJob[] = {"kdtool",   "kdexec",   "kdtar", "kdndmpd",
                                 "kdnotify", "kdrobotd", nullptr};

// Set by SIGINT and SIGTERM: the run stops after its step and cleans up.
volatile sig_atomic_t interrupted = 0;

void on_signal(int)
{
    interrupted = 1;
}

int usage()
{
    std::fputs("usage: kdmainjob [--keep] [--schedule] [--bin DIR] [--work DIR] [--ports P,Q]\n"
               "                 [--job-limit SECONDS] [--devices LIBRARY,DRIVE,FIRST-LAST\n"
               "                 --tables DIR] [TREE]\n"
               "       kdmainjob --compare A B\n",
               stderr);
    return kExitFailed;
}

// kdmainjob --compare A B.
int compare_command(const std::string &a, const std::string &b)
{
    std::vector<Difference> diffs;
    std::string error;
    if (!compare_trees(a, b, &diffs, 100, nullptr, &error)) {
        std::fprintf(stderr, "kdmainjob: %s\n", error.c_str());
        return kExitFailed;
    }
    for (const Difference &d : diffs)
        std::printf("kdmainjob: %s differs: %s\n", d.path.c_str(), d.what.c_str());
    if (diffs.empty()) std::printf("kdmainjob: %s and %s are identical\n", a.c_str(), b.c_str());
    return diffs.empty() ? kExitSame : kExitDiffer;
}

// --devices LIBRARY,DRIVE,FIRST-LAST: two device names and a slot range
// (from 1), first no higher than last.
bool devices_option(const std::string &value, Run *run)
{
    const size_t c1 = value.find(','), c2 = c1 == std::string::npos ? c1 : value.find(',', c1 + 1);
    if (c2 == std::string::npos || c1 == 0 || c2 == c1 + 1) return false;
    int first = 0, last = 0, used = 0;
    const std::string range = value.substr(c2 + 1);
    if (std::sscanf(range.c_str(), "%d-%d%n", &first, &last, &used) != 2 ||
        size_t(used) != range.size() || first < 1 || last < first || last > 9999)
        return false;
    run->real_library = value.substr(0, c1);
    run->real_drive = value.substr(c1 + 1, c2 - c1 - 1);
    run->first_slot = first;
    run->last_slot = last;
    return true;
}

// The directory this program was started from: bin's default.
std::string own_directory(const char *argv0)
{
    const std::string called(argv0);
    if (called.find('/') != std::string::npos) return called.substr(0, called.rfind('/'));
    char path[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0) return ".";
    std::string p(path, static_cast<size_t>(n));
    return p.substr(0, p.rfind('/'));
}

std::string rate(uint64_t bytes, double seconds)
{
    char text[64];
    std::snprintf(text, sizeof text, "%.1f MB/s", seconds > 0 ? bytes / 1e6 / seconds : 0.0);
    return text;
}

// A full disk stops whichever step it meets, often as something else (a
// virtual tape takes it for the end of its medium, the job for a library
// error): the failure says so while the installation is still there.
void note_full_disk(Run *run)
{
    struct statvfs fs {
    };
    if (run->root.empty() || statvfs(run->root.c_str(), &fs) != 0) return;
    const uint64_t free_bytes = uint64_t(fs.f_bavail) * fs.f_frsize;
    if (free_bytes < kFullDiskBytes)
        run->why += "\nthe file system holding " + run->root + " is full (" +
                    std::to_string(free_bytes) + " bytes free)";
}

} // namespace

const Step kSteps[] = {
    {"installation", make_installation, kNothing},
    {"tree", make_tree, kNothing},
    {"domain", init_domain, kNeedsTool},
    {"kdserviced", start_serviced, kNeedsDaemon},
    {"login", log_in, kNeedsTool},
    {"library", define_library, kNeedsTool},
    {"tapes", make_tapes, kNeedsRobot},
    {"family", define_family, kNeedsTool},
    {"labels", label_tapes, kNeedsLabel},
    {"dataset", define_dataset, kNeedsTool},
    {"backup", send_backup, kNeedsJob},
    {"backup end", wait_backup, kNothing},
    {"image", find_image, kNothing},
    {"restore", send_restore, kNeedsJob},
    {"restore end", wait_restore, kNothing},
};
const size_t kStepCount = sizeof kSteps / sizeof kSteps[0];

bool stop_asked()
{
    return interrupted != 0;
}

double elapsed()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - kStart).count();
}

void say(const Run &, const std::string &text)
{
    std::printf("kdmainjob: [%6.1f s] %s\n", elapsed(), text.c_str());
    std::fflush(stdout);
}

std::string code_text(const char *what, int err)
{
    char reason[256] = "";
    er__text(err, reason, sizeof reason);
    char text[512];
    std::snprintf(text, sizeof text, "%s: 0x%X (%s)", what, unsigned(err), reason);
    return text;
}

int main_job(Run &run)
{
    for (size_t i = 0; i < kStepCount; ++i) {
        const Step &s = kSteps[i];
        // On real devices the backup is made without an index, which the
        // catalog's browser and restore need: the run ends with the backup.
        if (!run.real_library.empty() && s.work == find_image) break;
        if (interrupted) {
            run.failed_step = s.name;
            run.why = "interrupted";
            break;
        }
        for (const char *const *p = s.needs; *p != nullptr; ++p) {
            if (access((run.bin + "/" + *p).c_str(), X_OK) != 0) {
                run.failed_step = s.name;
                run.why = std::string(*p) + " is missing from " + run.bin;
                break;
            }
        }
        if (run.failed_step.empty() && !s.work(&run)) run.failed_step = s.name;
        if (!run.failed_step.empty()) break;
        say(run, std::string("step ") + s.name + " done");
    }
    int status = kExitFailed;
    std::vector<Difference> diffs;
    const bool restored = run.real_library.empty();
    if (run.failed_step.empty() && restored) {
        say(run, "comparing " + run.restored + " with " + run.tree);
        TreeFigures seen;
        if (!compare_trees(run.tree, run.restored, &diffs, 100, &seen, &run.why))
            run.failed_step = "comparison";
        else
            status = diffs.empty() ? kExitSame : kExitDiffer;
        run.tape_bytes = tape_bytes(run);
    }
    if (!run.failed_step.empty()) note_full_disk(&run);
    finish(&run);
    term_modules();
    if (!run.failed_step.empty()) {
        std::printf("kdmainjob: step %s failed: %s\n", run.failed_step.c_str(), run.why.c_str());
        return kExitFailed;
    }
    std::printf("kdmainjob: figures: %llu bytes in %llu files; %llu bytes on tape\n",
                static_cast<unsigned long long>(run.figures.bytes),
                static_cast<unsigned long long>(run.figures.files),
                static_cast<unsigned long long>(run.tape_bytes));
    if (!restored) {
        std::printf("kdmainjob: backup %.2f s, %s\n", run.backup_seconds,
                    rate(run.figures.bytes, run.backup_seconds).c_str());
        std::printf("main job: backup of %s to %s done\n", run.tree.c_str(),
                    run.real_drive.c_str());
        return kExitSame;
    }
    std::printf("kdmainjob: backup %.2f s, %s; restore %.2f s, %s\n", run.backup_seconds,
                rate(run.figures.bytes, run.backup_seconds).c_str(), run.restore_seconds,
                rate(run.figures.bytes, run.restore_seconds).c_str());
    for (const Difference &d : diffs)
        std::printf("kdmainjob: %s differs: %s\n", d.path.c_str(), d.what.c_str());
    if (status == kExitSame)
        std::printf("main job: backup and restore of %s identical\n", run.tree.c_str());
    else
        std::printf("main job: backup and restore of %s differ\n", run.tree.c_str());
    return status;
}

} // namespace kd::mj

int main(int argc, char **argv)
{
    using namespace kd::mj;
    std::vector<std::string> args(argv + 1, argv + argc);
    if (!args.empty() && args[0] == "--compare") {
        if (args.size() != 3) return usage();
        return compare_command(args[1], args[2]);
    }
    // The run stands in for the administrator's tool: its connections say
    // so.
    pr__init();
    int err = 0;
    pr__register_arg0(argv[0], &err);
    pr__register_component(CVU_COMPONENT_KDTOOL, &err);
    Run run;
    run.bin = own_directory(argv[0]);
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string &a = args[i];
        const bool has_value = i + 1 < args.size();
        if (a == "--keep") {
            run.keep = true;
        } else if (a == "--schedule") {
            run.scheduled = true;
        } else if (a == "--bin" && has_value) {
            run.bin = args[++i];
        } else if (a == "--work" && has_value) {
            run.work = args[++i];
        } else if (a == "--ports" && has_value) {
            // The service daemon's and the NDMP listener's, instead of free
            // ones the kernel names.
            if (std::sscanf(args[++i].c_str(), "%d,%d", &run.service_port, &run.ndmp_port) != 2 ||
                run.service_port <= 0 || run.service_port > 65535 || run.ndmp_port <= 0 ||
                run.ndmp_port > 65535 || run.service_port == run.ndmp_port)
                return usage();
        } else if (a == "--job-limit" && has_value) {
            char *end = nullptr;
            const long v = std::strtol(args[++i].c_str(), &end, 10);
            if (end == nullptr || *end != '\0' || v <= 0) return usage();
            run.job_limit = std::chrono::seconds(v);
        } else if (a == "--devices" && has_value) {
            if (!devices_option(args[++i], &run)) return usage();
        } else if (a == "--tables" && has_value) {
            run.tables = args[++i];
        } else if (!a.empty() && a[0] != '-' && run.tree.empty()) {
            run.tree = a;
        } else {
            return usage();
        }
    }
    // Real devices need the rows that describe them.
    if (run.real_library.empty() != run.tables.empty()) return usage();
    if (!run.tree.empty() && run.tree[0] != '/') {
        char cwd[PATH_MAX];
        if (getcwd(cwd, sizeof cwd) == nullptr) return usage();
        run.tree = std::string(cwd) + "/" + run.tree;
    }
    while (run.tree.size() > 1 && run.tree.back() == '/')
        run.tree.pop_back();
    struct sigaction sa {
    };
    sa.sa_handler = on_signal;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    signal(SIGPIPE, SIG_IGN);
    return main_job(run);
}
