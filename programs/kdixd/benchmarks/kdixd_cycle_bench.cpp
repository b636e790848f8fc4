// The import cycle of kdixd beside the catalog engine alone, on the index
// import benchmark's tree (about 1,000,000 entries;
// core/catalog/index/benchmarks) split into ten ascii index files, each a
// backup of ten /data/tNN trees (the first also holds /data/big).
//
// kdixd: the files lie in the client's directory beside an empty current
// database; from the console's "ascscan" and "enbu" until the last file is
// disposed of and the copy made current: scan, selection, the updater with
// its copy and imports, the structure recheck, promotion and disposal.
// Engine: the same files in this process: qix__copy_file of the empty
// database, qix__import of each file, qix__check_db, rename.
//
// After the Google Benchmark cases the program prints the ratio (above 1:
// kdixd is faster); the goal is 0.9. --rounds=N sets the rounds (default 3).
#include "testsupport/bench_support.h"
#include <benchmark/benchmark.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "core/catalog/index/benchmarks/index_tree_bench.h"
#include "core/catalog/index/index_database.h"
#include "programs/daemon/tests/support/frame_daemon.h"

namespace
{

using namespace kd_bench;

// Names the client's directory under history/host and is the daemon's first argument; the two have
// to match.
constexpr const char kClient[] = "6a3f0d52-1c2b-4e8f-9a7d-0123456789ab";
// Has to divide kTops evenly, because split_files gives each file kTops / kFiles trees and would
// drop a remainder.
constexpr int kFiles = 10;

size_t g_rounds = 3;
// Seconds of whole cycles, one sample per iteration; each registered case runs a single iteration.
std::vector<double> g_kdixd, g_engine;

double seconds_since(std::chrono::steady_clock::time_point t0)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

std::string leaf(int k)
{
    return "13.06.06." + std::to_string(k + 1);
}

// The split files, written once into the work directory.
const std::vector<std::string> &split_files()
{
    static const std::vector<std::string> paths = [] {
        std::vector<std::string> p;
        // This one is a format that takes the size; dstat below has no conversions and is printed
        // through %s. A stat line stands before the name it describes.
        const char *stat = "s1000,1000,%lld,100644,1700000000\n";
        const char *dstat = "s1000,1000,0,40755,1700000000\n";
        const int per = kTops / kFiles;
        for (int k = 0; k < kFiles; ++k) {
            std::string path = work_dir() + "/split." + leaf(k);
            FILE *f = std::fopen(path.c_str(), "w");
            if (f == nullptr) std::abort();
            // File number and time rise together, so no two files claim the same backup: k = 0
            // writes f1 and t1700000000, k = 9 writes f10 and t1700000009.
            std::fprintf(f,
                         "F2\nV1.0\nN1\n@VOL001\nf%d\nt%d\n:client1\nd/dev/nst0\ni/data\n"
                         "+/\n+data\n",
                         k + 1, 1700000000 + k);
            if (k == 0) {
                std::fprintf(f, "%s+big\n", dstat);
                for (int n = 0; n < kBigFiles; ++n) {
                    std::fprintf(f, stat, 1000LL + n);
                    std::fprintf(f, " n%05d\n", n);
                }
                // A line with "-" closes the directory that the matching "+" line opened.
                std::fprintf(f, "-\n");
            }
            // The ranges join without overlap: with 10 trees a file, k = 3 writes t30 to t39.
            for (int t = k * per; t < (k + 1) * per; ++t) {
                std::fprintf(f, "%s+t%02d\n", dstat, t);
                for (int s = 0; s < kSubs; ++s) {
                    std::fprintf(f, "%s+s%03d\n", dstat, s);
                    for (int n = 0; n < kFilesPerSub; ++n) {
                        std::fprintf(f, stat, 100LL * n + s);
                        std::fprintf(f, " f%d\n", n);
                    }
                    std::fprintf(f, "-\n");
                }
                std::fprintf(f, "-\n");
            }
            std::fprintf(f, "-\n");
            // The close flushes the text, so the path is handed out only after the file is
            // written.
            std::fclose(f);
            p.push_back(path);
        }
        return p;
    }();
    return paths;
}

// The old file is unlinked first, so that the open creates a new database and doesn't reuse one
// with entries in it.
void empty_database(const std::string &path)
{
    unlink(path.c_str());
    qix__fh *fh = nullptr;
    int err = 0;
    if (!qix__open(path.c_str(), QIX_O_READWRITE | QIX_O_CREATE, 0600, &fh, &err) ||
        !qix__close(fh, &err)) {
        std::fprintf(stderr, "can't make %s: %x\n", path.c_str(), err);
        std::abort();
    }
}

// A file that can't be opened gives an empty string, which the check of the log then treats as a
// failed cycle.
std::string read_text(const std::string &p)
{
    std::ifstream in(p);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// lstat looks at the name itself, so a dangling symbolic link still counts as present. Any failure
// of the call counts as absent.
bool exists(const std::string &p)
{
    struct stat st {
    };
    return lstat(p.c_str(), &st) == 0;
}

struct Installation {
    kd_test::NdmpdInstallation inst;
    std::string client_dir;
};

// Made once and reused by every round; BM_KdixdCycle clears only the client's directory and the
// log.
Installation &installation()
{
    static Installation *i = [] {
        auto *i = new Installation;
        std::string root = work_dir() + "/inst";
        mkdir(root.c_str(), 0700);
        if (!kd_test::make_ndmpd_installation(root, &i->inst) ||
            !kd_test::make_administrative_server(i->inst))
            std::abort();
        std::ofstream(i->inst.admin + "/config/default/security")
            << "securecomms:                 off\ntrusted hosts:               off\n";
        i->client_dir = i->inst.admin + "/history/host/" + kClient;
        std::filesystem::create_directories(i->client_dir);
        return i;
    }();
    return *i;
}

void BM_KdixdCycle(benchmark::State &state)
{
    Installation &in = installation();
    const std::vector<std::string> &files = split_files();
    for (auto _ : state) {
        state.PauseTiming();
        std::error_code ec;
        // Empties the directory of whatever an earlier cycle left, so each one starts from the
        // same state.
        std::filesystem::remove_all(in.client_dir, ec);
        std::filesystem::create_directories(in.client_dir);
        // The log is searched after the cycle, and a success message from an earlier round must
        // not be found there.
        std::remove((in.inst.temp + "/kdixd.log").c_str());
        empty_database(in.client_dir + "/indices.cur");
        // Hard links cost no copying, and when the daemon disposes of them the split files keep
        // their data for later rounds and for the engine's side. A link can't cross file systems.
        for (int k = 0; k < kFiles; ++k)
            if (link(files[k].c_str(), (in.client_dir + "/" + leaf(k)).c_str()) != 0) std::abort();
        kd_test::FrameDaemon daemon;
        // Waiting for the prompt keeps the daemon's start out of the measured cycle.
        if (!daemon.start(in.inst, kd_test::FrameDaemon::kTerminal, {kClient, "0"}) ||
            !daemon.shows("kdixd> "))
            std::abort();
        state.ResumeTiming();
        auto t0 = std::chrono::steady_clock::now();
        if (!daemon.type("ascscan") || !daemon.type("enbu")) std::abort();
        // Done: every file disposed of and the copy current.
        for (;;) {
            // Both conditions are needed. Right after the commands the copy may not exist yet, but
            // the input files do; later the files may be gone while the copy still waits to be
            // made current.
            bool done = !exists(in.client_dir + "/indices.upd");
            for (int k = 0; done && k < kFiles; ++k) done = !exists(in.client_dir + "/" + leaf(k));
            if (done) break;
            // Keeps a stuck daemon from hanging the benchmark; the log is printed before the
            // abort.
            if (seconds_since(t0) > 600) {
                std::fprintf(stderr, "the cycle did not end:\n%s\n",
                             read_text(in.inst.temp + "/kdixd.log").c_str());
                std::abort();
            }
            // Polling can add about 2 ms to a sample, in exchange for not keeping a processor busy
            // beside the daemon.
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        // Taken before the log is read and the daemon stopped, so neither is part of the sample.
        g_kdixd.push_back(seconds_since(t0));
        state.PauseTiming();
        const std::string log = read_text(in.inst.temp + "/kdixd.log");
        if (log.find("(no general errors)") == std::string::npos) {
            std::fprintf(stderr, "the updater failed:\n%s\n", log.c_str());
            std::abort();
        }
        // The daemon has to be gone before the next iteration removes its directory.
        daemon.type("Q");
        daemon.wait_exit();
        state.ResumeTiming();
    }
}

void BM_EngineAlone(benchmark::State &state)
{
    const std::vector<std::string> &files = split_files();
    const std::string dir = work_dir() + "/engine";
    std::filesystem::create_directories(dir);
    // Both names are in one directory, so the final rename replaces the database in a single step
    // without copying.
    const std::string cur = dir + "/indices.cur", upd = dir + "/indices.upd";
    for (auto _ : state) {
        state.PauseTiming();
        unlink(upd.c_str());
        empty_database(cur);
        state.ResumeTiming();
        auto t0 = std::chrono::steady_clock::now();
        qix__fh *from = nullptr, *copy = nullptr;
        int err = 0;
        // The imports go into the handle that the copy returned; the source is closed as soon as
        // it has been copied.
        if (!qix__open(cur.c_str(), QIX_O_READ, 0, &from, &err) ||
            !qix__copy_file(from, upd.c_str(), &copy, &err) || !qix__close(from, &err))
            std::abort();
        for (const std::string &f : files)
            if (!qix__import(copy, f.c_str(), &err)) {
                std::fprintf(stderr, "import of %s: %x\n", f.c_str(), err);
                std::abort();
            }
        // The chain stops at the first failure, so a copy that fails its check or its close is
        // never renamed over the current database.
        if (!qix__check_db(copy, 0, nullptr, &err) || !qix__close(copy, &err) ||
            std::rename(upd.c_str(), cur.c_str()) != 0)
            std::abort();
        g_engine.push_back(seconds_since(t0));
    }
}

} // namespace

int main(int argc, char **argv)
{
    g_rounds = kd_test::take_flag(argc, argv, "rounds", 3);
    qix__init();
    // Called here so that writing the files falls before any case runs.
    split_files();
    for (size_t r = 0; r < g_rounds; ++r) {
        // Sides alternate by round: when ours_first is true turn 0 is kdixd, otherwise turn 0 is
        // the engine.
        const bool ours_first = kd_test::ours_first(r);
        for (int turn = 0; turn < 2; ++turn) {
            const bool ours = (turn == 0) == ours_first;
            benchmark::RegisterBenchmark(ours ? "KdixdImportCycle" : "EngineImportAlone",
                                         ours ? BM_KdixdCycle : BM_EngineAlone)
                ->Iterations(1)
                ->Unit(benchmark::kMillisecond);
        }
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    double k = kd_test::median(g_kdixd), e = kd_test::median(g_engine);
    std::printf("\nentries: %zu in %d ascii index files\n", rows().size() - 1, kFiles);
    // The ratio is the engine's median over kdixd's: 900 ms against 1000 ms prints 0.90, just at
    // the goal. If a filter left one side without samples, no ratio is printed.
    if (k > 0 && e > 0)
        std::printf("import cycle: kdixd %10.3f ms  engine alone %10.3f ms  speed ratio %.2f "
                    "(goal %.1f)\n",
                    k * 1e3, e * 1e3, e / k, 0.9);
    kd_test::print_load_average();
    std::error_code ec;
    // Removes the split files, the installation and the engine's directory together, as all lie
    // under the work directory.
    std::filesystem::remove_all(work_dir(), ec);
    qix__term();
    return 0;
}
