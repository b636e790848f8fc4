// The physical copy of a database (qix__copy_file) beside a plain file copy
// of the same file (fs__copy_file64). The database (--mib=N, default 256)
// is made once in a temporary directory from records of about 60 KiB with
// every tenth one released (--free-every=N), so that the copy also skips
// free extents.
// After the Google Benchmark cases the program times both in alternating
// rounds (--rounds=N, default 5) and prints the median rates and their
// ratio (the copy's rate over the file copy's; the goal is at least 0.8).
// The copy is timed from the open source to the open copy; the clean close
// after it, which syncs the copy to the disk, is not. The processor time of
// each copy (the calling thread's, kernel work included) is printed too: on
// a loaded machine it varies far less than the elapsed time.
#include "testsupport/bench_support.h"
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <unistd.h>
#include <vector>

#include "core/catalog/index/index_database.h"
#include "platform/files/file_io.h"

namespace
{

std::string g_dir, g_source;
size_t g_mib = 256;
size_t g_free_every = 10;
/* Processor time of the last copy timed. */
double g_cpu = 0;

double cpu_now()
{
    timespec t;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

bool make_source()
{
    char dir[] = "/tmp/kd-copy-bench-XXXXXX";
    if (mkdtemp(dir) == nullptr) return false;
    g_dir = dir;
    g_source = g_dir + "/indices.cur";
    qix__fh *fh = nullptr;
    int err = 0;
    if (!qix__open(g_source.c_str(), QIX_O_READWRITE | QIX_O_CREATE, 0, &fh, &err)) return false;
    const int length = 60000;
    size_t records = g_mib * 1024 * 1024 / length;
    std::vector<int> rxs;
    for (size_t i = 0; i < records; ++i) {
        qix__imrec *rec = nullptr;
        if (!qix__fabricate_imrec(fh, QIX_RT_ERROR, 0, length, &rec, &err)) return false;
        std::memset(rec->data, static_cast<int>(i), length);
        if (!qix__write_imrec(rec, &err)) return false;
        rxs.push_back(rec->self_rx);
        qix__free_imrec(&rec, nullptr);
    }
    for (size_t i = 0; i < rxs.size(); i += g_free_every) {
        qix__imrec *rec = nullptr;
        if (!qix__read_imrec(fh, QIX_RT_ANY, rxs[i], &rec, &err) || !qix__unassign(rec, &err)) return false;
        qix__free_imrec(&rec, nullptr);
    }
    return qix__close(fh, &err) != 0;
}

double copy_qix()
{
    std::string target = g_dir + "/indices.upd";
    unlink(target.c_str());
    qix__fh *src = nullptr, *copy = nullptr;
    int err = 0;
    bool ok = qix__open(g_source.c_str(), QIX_O_READ, 0, &src, &err);
    /* The copy alone: the clean close that follows syncs the file, which
       the plain copy does not. */
    double c0 = cpu_now();
    auto t0 = std::chrono::steady_clock::now();
    ok = ok && qix__copy_file(src, target.c_str(), &copy, &err);
    auto t1 = std::chrono::steady_clock::now();
    g_cpu = cpu_now() - c0;
    if (copy != nullptr) qix__close(copy, &err);
    if (src != nullptr) qix__close(src, &err);
    return ok ? std::chrono::duration<double>(t1 - t0).count() : -1;
}

double copy_fs()
{
    std::string target = g_dir + "/plain.copy";
    unlink(target.c_str());
    double c0 = cpu_now();
    auto t0 = std::chrono::steady_clock::now();
    int which = 0, err = 0;
    bool ok = fs__copy_file64(g_source.c_str(), target.c_str(), 0, nullptr, 0, &which, &err);
    auto t1 = std::chrono::steady_clock::now();
    g_cpu = cpu_now() - c0;
    return ok ? std::chrono::duration<double>(t1 - t0).count() : -1;
}

void BM_QixCopyFile(benchmark::State &state)
{
    for (auto _ : state)
        if (copy_qix() < 0) state.SkipWithError("copy failed");
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(g_mib) << 20);
}
BENCHMARK(BM_QixCopyFile)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_FsCopyFile(benchmark::State &state)
{
    for (auto _ : state)
        if (copy_fs() < 0) state.SkipWithError("copy failed");
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(g_mib) << 20);
}
BENCHMARK(BM_FsCopyFile)->Unit(benchmark::kMillisecond)->Iterations(3);

void remove_all()
{
    for (const char *leaf : {"/indices.cur", "/indices.upd", "/plain.copy"})
        unlink((g_dir + leaf).c_str());
    rmdir(g_dir.c_str());
}

} // namespace

int main(int argc, char **argv)
{
    g_mib = kd_test::take_flag(argc, argv, "mib", 256);
    size_t rounds = kd_test::take_flag(argc, argv, "rounds", 5);
    g_free_every = kd_test::take_flag(argc, argv, "free-every", 10);
    qix__init();
    if (!make_source()) {
        std::fprintf(stderr, "could not make the source database\n");
        return 1;
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    std::vector<double> qix, fs, qix_cpu, fs_cpu;
    for (size_t i = 0; i < rounds; ++i) {
        auto ours = [&] {
            qix.push_back(copy_qix());
            qix_cpu.push_back(g_cpu);
        };
        auto theirs = [&] {
            fs.push_back(copy_fs());
            fs_cpu.push_back(g_cpu);
        };
        if (kd_test::ours_first(i)) {
            ours();
            theirs();
        } else {
            theirs();
            ours();
        }
    }
    double q = kd_test::median(qix), f = kd_test::median(fs);
    std::printf("processor time of one copy, median: qix__copy_file %.1f ms, fs__copy_file64 %.1f ms\n",
                kd_test::median(qix_cpu) * 1e3, kd_test::median(fs_cpu) * 1e3);
    double mib = static_cast<double>(g_mib);
    std::printf("copy of a %zu MiB database, median of %zu rounds: qix__copy_file %.0f MiB/s, "
                "fs__copy_file64 %.0f MiB/s, ratio %.2f (goal 0.8)\n",
                g_mib, rounds, mib / q, mib / f, f / q);
    kd_test::print_load_average();
    remove_all();
    benchmark::Shutdown();
    qix__term();
    return 0;
}
