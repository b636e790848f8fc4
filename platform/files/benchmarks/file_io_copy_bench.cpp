// File copies beside their references, in one program: one large file
// through fs__copy_file64 against a copy_file_range loop (what cp does), and
// a tree of small files through fs__walk and fs__copy_file64 against two
// tree copies written with the *at calls and copy_file_range:
//   reference  what cp -r does: each file opened relative to its directory;
//   shared     the same walk doing what the file layer cannot leave out:
//              each file opened by its full path (the form fs__copy_file64
//              is called with) and both opens recording their sharing with
//              one lock each, as fs__open64's sharing marks do.
// The first is the goal; the second separates what the file layer adds of
// its own from what its interface and sharing rules make it do.
//
// Options of this program (before the Google Benchmark ones):
//   --file-mib=N    size of the large file (default 1024)
//   --files=N       files in the tree (default 20000)
//   --rounds=N      alternating rounds of the ratio run (default 9)
// Every file lives in a temporary directory that is removed at exit; the
// tree ratio run keeps its copies there until it ends (3 x rounds copies of
// the tree, about 200 MB each at the default size). After
// the Google Benchmark runs, the ratio run times each copy and its
// references in alternating rounds and prints the medians and reference
// time / our time for each reference (1.0 is parity), of the elapsed time
// and of this process's CPU time (which load from other processes disturbs
// less), with the median of the rounds' own ratios and the ratio of the
// fastest copies beside it. A quick run:
//   platform_file_io_copy_bench --file-mib=16 --files=500 --rounds=3
//       --benchmark_filter=none
#include "testsupport/bench_support.h"
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <ctime>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "platform/files/checked_calls.h"
#include "platform/files/file_io.h"

namespace
{

long g_file_mib = 1024;
long g_files = 20000;
int g_rounds = 9;
std::string g_top; // the temporary directory

std::string big_source()
{
    return g_top + "/big";
}
std::string tree_source()
{
    return g_top + "/tree";
}
// Copies of the tree ratio run are kept until it ends, each under a name of
// its own: ext4 without a journal skips inodes freed in the last 30 seconds
// when it allocates, and a copy made right after the removal of another
// searched past every inode that one had freed, so that its time hung on
// the copies before it rather than on its own work.
bool g_keep_copies = false;
int g_copies_kept = 0;
std::chrono::steady_clock::time_point g_last_removal;

std::string copy_target()
{
    return g_top + "/copy" + (g_keep_copies ? std::to_string(g_copies_kept) : "");
}

void die(const char *what)
{
    std::fprintf(stderr, "file_io_copy_bench: %s: %s\n", what, std::strerror(errno));
    std::exit(1);
}

// Writes out what the file system holds dirty (not timed), so that no copy
// pays for the work before it.
void settle()
{
    int top = open(g_top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (top >= 0) {
        syncfs(top);
        close(top);
    }
}

// Removes the copy made by a round.
void remove_copy()
{
    int err = 0;
    struct stat st;
    if (lstat(copy_target().c_str(), &st) == 0 &&
        !fs__delete_tree(copy_target().c_str(), 0, 0, nullptr, &err))
        die("removing a copy");
    settle();
    if (S_ISDIR(st.st_mode)) g_last_removal = std::chrono::steady_clock::now();
}

// Starts keeping copies, once the inodes freed by removing earlier tree
// copies are free for use again.
void keep_copies()
{
    auto ready = g_last_removal + std::chrono::seconds(35);
    while (std::chrono::steady_clock::now() < ready)
        usleep(100000);
    g_keep_copies = true;
    g_copies_kept = 0;
}

// Removes the copies kept (not timed).
void remove_kept_copies()
{
    int kept = g_copies_kept;
    for (g_copies_kept = 0; g_copies_kept < kept; g_copies_kept++)
        remove_copy();
    g_keep_copies = false;
}

// Writes the large file and the tree of small files.
void make_sources()
{
    std::vector<char> block(1 << 20);
    for (size_t i = 0; i < block.size(); i++)
        block[i] = static_cast<char>(i * 2654435761u >> 13);
    int fd = open(big_source().c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) die("creating the large file");
    for (long i = 0; i < g_file_mib; i++) {
        block[0] = static_cast<char>(i);
        if (write(fd, block.data(), block.size()) != static_cast<ssize_t>(block.size()))
            die("writing the large file");
    }
    close(fd);

    // 200 files to a directory, in directories two levels deep; sizes from
    // a few bytes to 16 KiB.
    if (mkdir(tree_source().c_str(), 0755) != 0) die("creating the tree");
    for (long i = 0; i < g_files; i++) {
        long dir = i / 200;
        std::string d1 = tree_source() + "/d" + std::to_string(dir / 10);
        std::string d2 = d1 + "/e" + std::to_string(dir % 10);
        if (i % 200 == 0) {
            mkdir(d1.c_str(), 0755);
            if (mkdir(d2.c_str(), 0755) != 0) die("creating a tree directory");
        }
        std::string f = d2 + "/f" + std::to_string(i);
        int out = open(f.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (out < 0) die("creating a tree file");
        size_t size = static_cast<size_t>((i * 7919) % 16384) + 1;
        if (write(out, block.data(), size) != static_cast<ssize_t>(size))
            die("writing a tree file");
        close(out);
    }
    settle();
}

// ---- The references ----

// Copies the open file in to out inside the kernel; false on failure.
bool kernel_copy(int in, int out)
{
    for (;;) {
        ssize_t n = copy_file_range(in, nullptr, out, nullptr, size_t(1) << 30, 0);
        if (n == 0) return true;
        if (n < 0) return false;
    }
}

// A file as cp copies it: open both, copy inside the kernel, close.
bool reference_file_at(int from_dir, const char *from, int to_dir, const char *to, mode_t mode)
{
    int in = openat(from_dir, from, O_RDONLY | O_CLOEXEC);
    if (in < 0) return false;
    struct stat st;
    if (fstat(in, &st) != 0) {
        close(in);
        return false;
    }
    int out = openat(to_dir, to, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    bool ok = out >= 0 && kernel_copy(in, out);
    if (out >= 0 && close(out) != 0) ok = false;
    close(in);
    return ok;
}

// A tree as cp -r copies it: each entry examined without following links,
// directories made, files copied inside the kernel.
bool reference_tree(int from_dir, const char *from, int to_dir, const char *to)
{
    struct stat st;
    if (fstatat(from_dir, from, &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
    if (!S_ISDIR(st.st_mode)) return reference_file_at(from_dir, from, to_dir, to, 0777);
    if (mkdirat(to_dir, to, 0777) != 0) return false;
    int in = openat(from_dir, from, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    int out = openat(to_dir, to, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    DIR *d = in >= 0 ? fdopendir(in) : nullptr;
    bool ok = d != nullptr && out >= 0;
    while (ok) {
        struct dirent *e = readdir(d);
        if (e == nullptr) break;
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
        ok = reference_tree(in, e->d_name, out, e->d_name);
    }
    if (d != nullptr)
        closedir(d);
    else if (in >= 0)
        close(in);
    if (out >= 0) close(out);
    return ok;
}

// ---- The reference with sharing ----

// The sharing marks of fs__open64 sit this far into every file; a reader
// holds a shared lock on the first byte, a writer that lets others read
// and write an exclusive one on the third.
constexpr off_t sharing_marks = LLONG_MAX - 64;

bool mark(int fd, short type, off_t byte)
{
    struct flock fl = {};
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    fl.l_start = sharing_marks + byte;
    fl.l_len = 1;
    return fcntl(fd, F_OFD_SETLK, &fl) == 0;
}

// A file as fs__copy_file64 must copy it when handed two full paths:
// both opened by name, each open recording its sharing.
bool shared_file(const char *from, const char *to)
{
    int in = open(from, O_RDONLY | O_CLOEXEC);
    if (in < 0) return false;
    struct stat st;
    if (fstat(in, &st) != 0 || !mark(in, F_RDLCK, 0)) {
        close(in);
        return false;
    }
    int out = open(to, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0777);
    bool ok = out >= 0 && mark(out, F_WRLCK, 2) && kernel_copy(in, out);
    if (out >= 0 && close(out) != 0) ok = false;
    close(in);
    return ok;
}

// The walk of reference_tree, with the full paths beside the descriptors
// (from_name and to_name are the entry's names in from_dir and to_dir).
bool shared_tree(int from_dir, const char *from_name, const std::string &from, int to_dir,
                 const char *to_name, const std::string &to)
{
    struct stat st;
    if (fstatat(from_dir, from_name, &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
    if (!S_ISDIR(st.st_mode)) return shared_file(from.c_str(), to.c_str());
    if (mkdirat(to_dir, to_name, 0777) != 0) return false;
    int in = openat(from_dir, from_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    int out = openat(to_dir, to_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    DIR *d = in >= 0 ? fdopendir(in) : nullptr;
    bool ok = d != nullptr && out >= 0;
    while (ok) {
        struct dirent *e = readdir(d);
        if (e == nullptr) break;
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
        ok = shared_tree(in, e->d_name, from + "/" + e->d_name, out, e->d_name,
                         to + "/" + e->d_name);
    }
    if (d != nullptr)
        closedir(d);
    else if (in >= 0)
        close(in);
    if (out >= 0) close(out);
    return ok;
}

bool shared_tree_copy()
{
    std::string from = tree_source(), to = copy_target();
    return shared_tree(AT_FDCWD, from.c_str(), from, AT_FDCWD, to.c_str(), to);
}

// ---- Ours ----

bool fs_file()
{
    char name[FS_PATH_MAX];
    int which = 0, err = 0;
    return fs__copy_file64(big_source().c_str(), copy_target().c_str(), 0, name, sizeof name,
                           &which, &err) != 0;
}

struct TreeCopy {
    int err = 0;
};

int copy_visit(fs__walk_entry *e, fs__walk_entry *p, void *arg, int code, int *which, int *action,
               int *err)
{
    auto *t = static_cast<TreeCopy *>(arg);
    if (code == FS_VISIT_TOP_PRE || code == FS_VISIT_DIR_PRE) {
        if (cs__mkdir(p->path, 0777) != 0) t->err = errno;
    } else if (code == FS_VISIT_FILE || code == FS_VISIT_TOP_FILE) {
        char name[FS_PATH_MAX];
        int copy_which = 0, copy_err = 0;
        if (!fs__copy_file64(e->path, p->path, 0, name, sizeof name, &copy_which, &copy_err))
            t->err = copy_err;
    }
    if (t->err != 0) {
        *which = FS_WHICH_SECOND;
        *err = t->err;
        *action |= FS_ACT_STOP;
    }
    return 0;
}

bool fs_tree()
{
    char from[FS_PATH_MAX], to[FS_PATH_MAX];
    std::snprintf(from, sizeof from, "%s", tree_source().c_str());
    std::snprintf(to, sizeof to, "%s", copy_target().c_str());
    TreeCopy t;
    int which = 0, err = 0;
    fs__walk(from, sizeof from, to, sizeof to, FS_WALK_PARALLEL, &t, copy_visit, nullptr, nullptr,
             &which, &err);
    return err == 0;
}

bool reference_file()
{
    return reference_file_at(AT_FDCWD, big_source().c_str(), AT_FDCWD, copy_target().c_str(), 0644);
}

bool reference_tree_copy()
{
    return reference_tree(AT_FDCWD, tree_source().c_str(), AT_FDCWD, copy_target().c_str());
}

double cpu_seconds()
{
    struct timespec ts;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

struct Times {
    double wall;
    double cpu; // user and system time of this process: what other load on the machine
                // leaves alone
};

// What one copy takes; the copy is removed afterwards, or kept, untimed.
Times timed_both(bool (*copy)())
{
    double cpu = cpu_seconds();
    auto start = std::chrono::steady_clock::now();
    bool ok = copy();
    Times t;
    t.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    t.cpu = cpu_seconds() - cpu;
    if (!ok) die("a copy failed");
    if (g_keep_copies) {
        settle();
        g_copies_kept++;
    } else {
        remove_copy();
    }
    return t;
}

double timed(bool (*copy)())
{
    return timed_both(copy).wall;
}

void run(benchmark::State &state, bool (*copy)(), double bytes)
{
    for (auto _ : state)
        state.SetIterationTime(timed(copy));
    state.SetBytesProcessed(static_cast<int64_t>(bytes * static_cast<double>(state.iterations())));
}

void BM_FileFs(benchmark::State &s)
{
    run(s, fs_file, static_cast<double>(g_file_mib) * (1 << 20));
}
void BM_FileReference(benchmark::State &s)
{
    run(s, reference_file, static_cast<double>(g_file_mib) * (1 << 20));
}
void BM_TreeFs(benchmark::State &s)
{
    run(s, fs_tree, 0);
    s.counters["files/s"] =
        benchmark::Counter(static_cast<double>(g_files) * static_cast<double>(s.iterations()),
                           benchmark::Counter::kIsRate);
}
void BM_TreeReference(benchmark::State &s)
{
    run(s, reference_tree_copy, 0);
    s.counters["files/s"] =
        benchmark::Counter(static_cast<double>(g_files) * static_cast<double>(s.iterations()),
                           benchmark::Counter::kIsRate);
}
void BM_TreeShared(benchmark::State &s)
{
    run(s, shared_tree_copy, 0);
    s.counters["files/s"] =
        benchmark::Counter(static_cast<double>(g_files) * static_cast<double>(s.iterations()),
                           benchmark::Counter::kIsRate);
}

// One contender of a ratio run and its times, round by round.
struct Contender {
    const char *label;
    bool (*copy)();
    std::vector<double> wall, cpu;
};

// Alternating rounds: every round runs ours and each reference, starting one
// place further along each time, so that each goes first and last as often
// as the others. Prints the medians and reference / ours, of the elapsed
// time and of the CPU time, for each reference.
void ratio(const char *what, bool (*ours)(), std::vector<Contender> references)
{
    std::vector<Contender> all{{"fs__copy_file64", ours, {}, {}}};
    all.insert(all.end(), references.begin(), references.end());
    size_t n = all.size();
    for (int r = 0; r < g_rounds; r++)
        for (size_t k = 0; k < n; k++) {
            Contender &c = all[(static_cast<size_t>(r) + k) % n];
            Times t = timed_both(c.copy);
            c.wall.push_back(t.wall);
            c.cpu.push_back(t.cpu);
        }
    // Beside the ratio of the medians, the median of each round's own ratio:
    // the two copies of a round ran moments apart, under much the same load.
    auto of_rounds = [](const std::vector<double> &ref, const std::vector<double> &ours) {
        std::vector<double> r;
        for (size_t i = 0; i < ref.size(); i++)
            r.push_back(ref[i] / ours[i]);
        return kd_test::median(r);
    };
    // And the ratio of the fastest copies: load from elsewhere only ever adds
    // time, so the fastest of each is the one it disturbed least.
    auto best = [](const std::vector<double> &v) { return *std::min_element(v.begin(), v.end()); };
    double wall = kd_test::median(all[0].wall), cpu = kd_test::median(all[0].cpu);
    for (size_t k = 1; k < n; k++) {
        double rw = kd_test::median(all[k].wall), rc = kd_test::median(all[k].cpu);
        std::printf("%-5s elapsed: fs__copy_file64 %8.4f s  %-9s %8.4f s  ratio %.3f  of rounds "
                    "%.3f  best %.3f\n",
                    what, wall, all[k].label, rw, rw / wall, of_rounds(all[k].wall, all[0].wall),
                    best(all[k].wall) / best(all[0].wall));
        std::printf("%-5s cpu:     fs__copy_file64 %8.4f s  %-9s %8.4f s  ratio %.3f  of rounds "
                    "%.3f  best %.3f\n",
                    what, cpu, all[k].label, rc, rc / cpu, of_rounds(all[k].cpu, all[0].cpu),
                    best(all[k].cpu) / best(all[0].cpu));
    }
}

// Removes the temporary directory however main ends.
struct Scratch {
    Scratch()
    {
        const char *tmp = std::getenv("TMPDIR");
        std::string tmpl = std::string(tmp != nullptr ? tmp : "/tmp") + "/kdcopybenchXXXXXX";
        std::vector<char> buf(tmpl.begin(), tmpl.end());
        buf.push_back('\0');
        if (mkdtemp(buf.data()) == nullptr) die("making the temporary directory");
        g_top = buf.data();
    }
    ~Scratch()
    {
        int err = 0;
        fs__delete_tree(g_top.c_str(), 0, 0, nullptr, &err);
    }
};

bool take_option(const char *arg, const char *name, long *value)
{
    size_t n = std::strlen(name);
    if (std::strncmp(arg, name, n) != 0) return false;
    *value = std::strtol(arg + n, nullptr, 10);
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    std::vector<char *> rest{argv[0]};
    for (int i = 1; i < argc; i++) {
        long rounds = g_rounds;
        if (take_option(argv[i], "--file-mib=", &g_file_mib) ||
            take_option(argv[i], "--files=", &g_files))
            continue;
        if (take_option(argv[i], "--rounds=", &rounds)) {
            g_rounds = static_cast<int>(std::max(1L, rounds));
            continue;
        }
        rest.push_back(argv[i]);
    }
    int rest_count = static_cast<int>(rest.size());
    benchmark::Initialize(&rest_count, rest.data());
    if (benchmark::ReportUnrecognizedArguments(rest_count, rest.data())) return 1;

    fs__init();
    {
        Scratch scratch;
        make_sources();
        benchmark::RegisterBenchmark("FileCopy/fs__copy_file64", BM_FileFs)
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark("FileCopy/copy_file_range", BM_FileReference)
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark("TreeCopy/fs__copy_file64", BM_TreeFs)
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark("TreeCopy/reference", BM_TreeReference)
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark("TreeCopy/shared", BM_TreeShared)
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond);
        benchmark::RunSpecifiedBenchmarks();

        std::printf("\nRatio run: %ld MiB file, %ld-file tree, %d alternating rounds\n", g_file_mib,
                    g_files, g_rounds);
        ratio("file", fs_file, {{"reference", reference_file, {}, {}}});
        keep_copies();
        ratio("tree", fs_tree,
              {{"reference", reference_tree_copy, {}, {}}, {"shared", shared_tree_copy, {}, {}}});
        remove_kept_copies();
        kd_test::print_load_average();
    }
    fs__term();
    benchmark::Shutdown();
    return 0;
}
