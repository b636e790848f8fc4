// The engine's LZW beside compress(1) on the same data: --bytes (default
// 100 MiB) of text-like data whose words change midway, so that the table
// fills and is cleared. Expanding: the data service (a helper process over
// a real service area) restores an image holding the data's compress -c
// output as one COMPRESSED entry into an empty directory, timed from the
// helper's start to its exit, beside "compress -dc < F.Z > file".
// Compressing: the engine's writer at 16 bits reads the data through a
// mapped view of its file, as a data source hands a file over, and writes
// the stream to a file, beside "compress -c < file > F.Z". Every
// side's writes are synced inside its own timing. Each result is checked
// (outside the timing) against the data. The ratio is compress's time / the
// engine's (goal: at least 1.0 each), medians over --rounds (default 3), the
// sides taking turns in first place.
//
//   kdndmpd_qtar_lzw_bench [--bytes=N] [--rounds=N] [--dir=PATH]
//
// --dir: where the data, the streams and the extracts go (default the temp
// directory).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "programs/kdndmpd/engine/qtar_engine.h"
#include "programs/kdndmpd/engine/qtar_restore.h"
#include "programs/kdndmpd/engine/tests/support/restore_run.h"
#include "programs/kdndmpd/engine/benchmarks/bench_trees.h"
#include "testsupport/bench_support.h"

namespace
{

size_t g_bytes = size_t(100) << 20;

// Words of a small vocabulary for the first half, numbered words after it,
// so that the ratio drops and the table is cleared and built again.
bool make_data(const std::string &path, size_t bytes)
{
    FILE *f = std::fopen(path.c_str(), "w");
    if (f == nullptr) return false;
    std::mt19937 random(97);
    const char *words[] = {"archive ", "block ", "record ", "header ",
                           "restore ", "tape\n", "volume "};
    std::string chunk;
    for (size_t done = 0; done < bytes;) {
        chunk.clear();
        while (chunk.size() < (1u << 20)) {
            chunk += words[random() % 7];
            if (done >= bytes / 2) chunk += std::to_string(random() % 5000);
        }
        const size_t n = std::min(bytes - done, chunk.size());
        if (std::fwrite(chunk.data(), 1, n, f) != n) break;
        done += n;
    }
    return std::fclose(f) == 0;
}

bool read_all(const std::string &path, std::vector<unsigned char> *out)
{
    FILE *f = std::fopen(path.c_str(), "r");
    if (f == nullptr) return false;
    struct stat st {
    };
    if (fstat(fileno(f), &st) != 0) {
        std::fclose(f);
        return false;
    }
    out->resize(static_cast<size_t>(st.st_size));
    const bool ok = std::fread(out->data(), 1, out->size(), f) == out->size();
    std::fclose(f);
    return ok;
}

class Run : public kd_test::RestoreRun
{
  public:
    void TestBody() override {}
    bool begin()
    {
        SetUp();
        return !HasFatalFailure();
    }
    void end() { TearDown(); }
    // The engine's seconds restoring image's entry "s/data" into the empty
    // dest, or a negative value on failure.
    double expand(const std::string &image, const std::string &dest)
    {
        const double t0 = kd_bench::now();
        const kd_test::RestoreResult r = restore(image, {"tree:s=>" + dest});
        sync();
        const double t = kd_bench::now() - t0;
        if (r.exit_code != 0 || r.exit_value != 0) {
            std::fprintf(stderr, "engine expand: exit %d, status %d\n%s\n", r.exit_code,
                         r.exit_value, r.output.c_str());
            return -1;
        }
        return t;
    }
};

// The engine's writer: the data's file in (through a mapped view, as a
// data source gives it), the stream's file out.
double compress_engine(const std::string &data, const std::string &stream)
{
    const double t0 = kd_bench::now();
    const int fd = open(data.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st {
    };
    if (fd < 0 || fstat(fd, &st) != 0 || st.st_size == 0) {
        if (fd >= 0) close(fd);
        return -1;
    }
    const size_t size = static_cast<size_t>(st.st_size);
    void *view = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    close(fd);
    if (view == MAP_FAILED) return -1;
    madvise(view, size, MADV_SEQUENTIAL);
    unsigned char *out = nullptr;
    int64_t length = 0;
    const int packed = qtar__compress(static_cast<const unsigned char *>(view),
                                      static_cast<int64_t>(size), 16, 0, &out, &length);
    munmap(view, size);
    if (!packed) return -1;
    FILE *f = std::fopen(stream.c_str(), "w");
    const bool ok =
        f != nullptr &&
        std::fwrite(out, 1, static_cast<size_t>(length), f) == static_cast<size_t>(length) &&
        std::fclose(f) == 0;
    qtar__free(out, "QTAR/compressed");
    sync();
    const double t = kd_bench::now() - t0;
    return ok ? t : -1;
}

void report(const char *what, const char *theirs_name, const std::vector<double> &ours,
            const std::vector<double> &theirs, int *failed)
{
    const double t = kd_test::median(ours), ref = kd_test::median(theirs);
    const double ratio = t > 0 && ref > 0 ? ref / t : 0.0;
    std::printf("%s: engine %.3f s, %s %.3f s, %s / engine %.2f (goal 1.0)\n", what, t, theirs_name,
                ref, theirs_name, ratio);
    std::fflush(stdout);
    if (ratio < 1.0) (*failed)++;
}

} // namespace

int main(int argc, char **argv)
{
    const int helper = kd_test::run_helper_main(argc, argv);
    if (helper >= 0) return helper;
    g_bytes = kd_test::take_flag(argc, argv, "bytes", g_bytes);
    const int rounds = int(kd_test::take_flag(argc, argv, "rounds", 3));
    const std::string work = kd_bench::work_dir(argc, argv, "qtar_lzw_bench");
    if (work.empty()) return 1;
    benchmark::Initialize(&argc, argv);
    int gargc = 1;
    testing::InitGoogleTest(&gargc, argv);

    const std::string data = work + "/data", z = work + "/data.Z", image = work + "/image";
    const std::string dest = work + "/dest", ours_z = work + "/ours.Z";
    auto done = [&](int status) {
        kd_bench::run("rm -rf '" + work + "'");
        return status;
    };
    if (!make_data(data, g_bytes) ||
        kd_bench::run("compress -c < '" + data + "' > '" + z + "'") != 0) {
        std::fprintf(stderr, "the data could not be made in %s\n", work.c_str());
        return done(1);
    }
    std::vector<unsigned char> stream;
    if (!read_all(z, &stream)) return done(1);
    {
        const std::string entry(stream.begin(), stream.end());
        std::string body =
            kd_test::ustar_header("s/", '5', 0, "", 0755) +
            kd_test::ustar_header("s/data", 'B', static_cast<int64_t>(entry.size())) +
            kd_test::records(entry);
        body = kd_test::finish_image(std::move(body));
        FILE *f = std::fopen(image.c_str(), "w");
        if (f == nullptr || std::fwrite(body.data(), 1, body.size(), f) != body.size() ||
            std::fclose(f) != 0)
            return done(1);
    }
    std::printf("%zu bytes of data, %zu bytes compressed\n", g_bytes, stream.size());
    Run engine_run;
    if (!engine_run.begin()) return done(1);
    int failed = 0;

    std::vector<double> ours, theirs;
    for (int round = 0; round < rounds; ++round) {
        const bool first = kd_test::ours_first(static_cast<size_t>(round));
        if (!first && kd_bench::fresh(dest))
            theirs.push_back(kd_bench::timed("compress -dc < '" + z + "' > '" + dest + "/data'"));
        if (kd_bench::fresh(dest)) ours.push_back(engine_run.expand(image, dest));
        if (kd_bench::run("cmp -s '" + data + "' '" + dest + "/data'") != 0) {
            std::fprintf(stderr, "the engine's expansion differs from the data\n");
            failed++;
        }
        if (first && kd_bench::fresh(dest))
            theirs.push_back(kd_bench::timed("compress -dc < '" + z + "' > '" + dest + "/data'"));
    }
    report("expanding", "compress -dc", ours, theirs, &failed);

    ours.clear();
    theirs.clear();
    for (int round = 0; round < rounds; ++round) {
        const bool first = kd_test::ours_first(static_cast<size_t>(round));
        if (!first) theirs.push_back(kd_bench::timed("compress -c < '" + data + "' > '" + z + "'"));
        ours.push_back(compress_engine(data, ours_z));
        if (first) theirs.push_back(kd_bench::timed("compress -c < '" + data + "' > '" + z + "'"));
    }
    if (kd_bench::run("compress -dc < '" + ours_z + "' | cmp -s - '" + data + "'") != 0) {
        std::fprintf(stderr, "compress -d does not read the engine's stream back\n");
        failed++;
    }
    report("compressing", "compress -c", ours, theirs, &failed);

    kd_test::print_load_average();
    engine_run.end();
    return done(failed == 0 ? 0 : 2);
}
