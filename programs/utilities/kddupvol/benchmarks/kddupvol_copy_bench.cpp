// The local copy engine against dd: --mib (default 1024) MiB in four tape
// files of blocks of 64 KiB, 256 KiB and 1 MiB, copied by dupvol__copy_local
// from a virtual tape in one drive of a virtual library onto a virtual tape
// in its other drive (the engine finds each file's block size by its first
// short read, as it does on a real drive, and the output is closed, its
// data on disk, before the clock stops); beside it "dd bs=<block>
// conv=fsync" copying the same bytes between two files of the same
// directory. Each side starts with an empty destination. The sides take turns; prints the median ratio engine/dd per
// block size (goal: at least 0.9).
//
//   kddupvol_copy_bench [--mib=N] [--rounds=N] [benchmark flags]
//   (scratch files in KD_BENCH_DIR, default /tmp)
#include "core/config/configuration.h"
#include "core/devices/devices.h"
#include "core/devices/virtual_devices.h"
#include "core/objects/class_objects.h"
#include "core/objects/device_objects.h"
#include "core/objects/object_store.h"
#include "core/util/utilities.h"
#include "platform/memory/memory.h"
#include "programs/testsupport/bench_domain.h"
#include "programs/utilities/kddupvol/kddupvol.h"
#include "testsupport/bench_support.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <spawn.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char **environ;

namespace
{

constexpr int kFiles = 4;
constexpr int kDriverMax = 0x200000;

kd_test::BenchDomain domain;
std::string root, lib_dir;
size_t total_bytes = size_t(1) << 30;
std::map<int64_t, std::vector<double>> engine_s, dd_s; // seconds by block size
int64_t prepared_block = 0;

// A scratch installation, this host its own administrative server, with a
// virtual library of two drives.
void set_up()
{
    const char *base = std::getenv("KD_BENCH_DIR");
    if (!kd_test::make_bench_domain(base != nullptr ? base : "/tmp", "kddupvol-bench",
                                    {"/device", "/lib", "/files"}, &domain) ||
        !kd_test::write_bench_drive_types(domain))
        std::abort();
    root = domain.root;
    int err = 0;
    cvcf__local_admin_dir(nullptr, 0, &err);
    qcl__init();
    qob__local_set_cvserviced(QOB_MODE_LOCAL);
    qcl__local_setup(&err);
    qde__init();
    qde__local_setup(&err);
    rvd__init();
    lib_dir = root + "/lib";
    qde_device *lib =
        kd_test::make_bench_device(domain, "vlib", QDE_KIND_LIBRARY | RVD_FLAG_VIRTUAL, lib_dir);
    kd_test::make_bench_device(domain, "vdrive1", QDE_KIND_TAPE | RVD_FLAG_VIRTUAL,
                               root + "/drive1", lib, 1);
    kd_test::make_bench_device(domain, "vdrive2", QDE_KIND_TAPE | RVD_FLAG_VIRTUAL,
                               root + "/drive2", lib, 2);
}

void tear_down()
{
    kd_test::remove_bench_domain(domain);
}

std::vector<unsigned char> block_bytes(size_t block)
{
    std::vector<unsigned char> b(block);
    for (size_t i = 0; i < block; ++i)
        b[i] = static_cast<unsigned char>(i * 131 + 7);
    return b;
}

// The source tape and the source file of block, made once per block size.
void prepare(int64_t block)
{
    if (prepared_block == block) return;
    int err = 0;
    for (const char *t : {"/SRC", "/DST"}) {
        rvt__rm_tape((lib_dir + t).c_str(), &err);
        if (!rvt__make_tape((lib_dir + t).c_str(), uint32_t(total_bytes >> 20) * 2, 0, &err)) {
            std::fprintf(stderr, "tape: 0x%x\n", err);
            std::exit(1);
        }
    }
    rvt__write_tape_name(lib_dir.c_str(), 1, "SRC", &err);
    rvt__write_tape_name(lib_dir.c_str(), 2, "DST", &err);
    const std::vector<unsigned char> b = block_bytes(size_t(block));
    const size_t per_file = total_bytes / kFiles / size_t(block);
    int h = wst__open(nullptr, (root + "/drive1").c_str(), O_RDWR, &err);
    const int fd = open((root + "/files/in").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (h < 0 || fd < 0) std::abort();
    wst_status st{};
    for (int f = 0; f < kFiles; ++f) {
        for (size_t i = 0; i < per_file; ++i) {
            wst__exec(h, WST_OP_WRITE, const_cast<unsigned char *>(b.data()), int(block), 0, &st);
            if (st.code != 0 || write(fd, b.data(), b.size()) != ssize_t(b.size())) std::abort();
        }
        wst__exec(h, WST_OP_WFM, nullptr, 1, 0, &st);
    }
    wst__close(h, &err);
    fsync(fd);
    close(fd);
    prepared_block = block;
}

double engine_copy()
{
    // Both sides write to an empty destination: dd's file is removed before
    // its clock starts, the tape made anew before this one's.
    int err = 0;
    rvt__rm_tape((lib_dir + "/DST").c_str(), &err);
    if (!rvt__make_tape((lib_dir + "/DST").c_str(), uint32_t(total_bytes >> 20) * 2, 0, &err))
        return -1;
    rvt__write_tape_name(lib_dir.c_str(), 2, "DST", &err);
    dupvol_run *run = dupvol__run();
    *run = dupvol_run{};
    run->in.handle = run->out.handle = -1;
    run->max_transfer = kDriverMax;
    run->compression_set = 1;
    run->in.path = const_cast<char *>("");
    const auto t0 = std::chrono::steady_clock::now();
    run->in.handle = wst__open(nullptr, (root + "/drive1").c_str(), O_RDONLY, &err);
    run->out.handle = wst__open(nullptr, (root + "/drive2").c_str(), O_RDWR, &err);
    if (run->in.handle < 0 || run->out.handle < 0) std::abort();
    wst_status st{};
    wst__exec(run->in.handle, WST_OP_REWIND, nullptr, 0, 0, &st);
    wst__exec(run->out.handle, WST_OP_REWIND, nullptr, 0, 0, &st);
    dupvol__copy_local(run);
    const bool complete = run->bytes == total_bytes / kFiles / size_t(prepared_block) * kFiles *
                                             size_t(prepared_block) &&
                          run->filemarks == kFiles;
    wst__close(run->in.handle, &err);
    wst__close(run->out.handle, &err);
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    run->in.handle = run->out.handle = -1;
    run->in.path = nullptr;
    // Each round allocates its transfer buffer as a run of the program does.
    if (run->buffer_block != nullptr) mm__free("CVbu/open_archive/ar_block", run->buffer_block);
    run->buffer_block = run->buffer = nullptr;
    return complete ? s : -1;
}

double dd_copy(int64_t block)
{
    const std::string out = root + "/files/out";
    unlink(out.c_str());
    const std::string bs = "bs=" + std::to_string(block / 1024) + "k";
    const std::string in = "if=" + root + "/files/in", of = "of=" + out;
    const char *argv[] = {"dd", bs.c_str(), in.c_str(), of.c_str(), "conv=fsync", "status=none",
                          nullptr};
    const auto t0 = std::chrono::steady_clock::now();
    pid_t pid = 0;
    if (posix_spawnp(&pid, "dd", nullptr, nullptr, const_cast<char **>(argv), environ) != 0)
        return -1;
    int status = 0;
    waitpid(pid, &status, 0);
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? s : -1;
}

void BM_Copy(benchmark::State &state)
{
    const int64_t block = state.range(0);
    prepare(block);
    for (auto _ : state) {
        const size_t round = size_t(state.range(1));
        double e = -1, d = -1;
        if (kd_test::ours_first(round)) {
            e = engine_copy();
            d = dd_copy(block);
        } else {
            d = dd_copy(block);
            e = engine_copy();
        }
        if (e <= 0 || d <= 0) {
            state.SkipWithError("a copy stopped short");
            return;
        }
        engine_s[block].push_back(e);
        dd_s[block].push_back(d);
        state.SetIterationTime(e);
        state.SetBytesProcessed(int64_t(total_bytes));
    }
}

} // namespace

int main(int argc, char **argv)
{
    total_bytes = kd_test::take_flag(argc, argv, "mib", 1024) << 20;
    const size_t rounds = kd_test::take_flag(argc, argv, "rounds", 3);
    set_up();
    for (int64_t block : {int64_t(64) << 10, int64_t(256) << 10, int64_t(1) << 20})
        for (size_t r = 0; r < rounds; ++r)
            benchmark::RegisterBenchmark("engine_then_dd", BM_Copy)
                ->Args({block, int64_t(r)})
                ->Iterations(1)
                ->UseManualTime()
                ->Unit(benchmark::kMillisecond);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    for (const auto &[block, times] : engine_s) {
        const double e = kd_test::median(times), d = kd_test::median(dd_s[block]);
        std::printf("block %lld KiB: engine %.3f s, dd %.3f s, ratio (dd time / engine time) %.2f\n",
                    static_cast<long long>(block >> 10), e, d, e > 0 ? d / e : 0.0);
    }
    kd_test::print_load_average();
    tear_down();
    return 0;
}
