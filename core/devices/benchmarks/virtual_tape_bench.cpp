// A virtual tape against plain file I/O: --mib (default 1024) MiB written
// through wst__exec to a virtual tape in blocks of 64 KiB, 256 KiB and
// 2 MiB and one filemark, then read back; beside it the same bytes in the
// same block sizes written with write(2) to one file in the same directory
// with an fsync at the end, and read back with read(2). Each side reads
// back right after its own write, then both read again (--rereads times,
// the sides taking turns); a round one side did not complete (a full disk,
// a failed command) counts for neither. Prints the median ratio of writes,
// reads and rereads (goal: at least 0.9).
//
// With --cipher=1 the drive enciphers (AES-256, the key set with SECURITY
// PROTOCOL OUT on each open) and the file side enciphers each block with
// OpenSSL's EVP before its write and deciphers it in place after its read:
// the drive's cipher beside the same cipher done by hand.
//
// With --cold=1 both read back from the disk (their cached pages dropped
// first), as a restore long after the backup does; the rereads then find
// what that read left in the cache (how a reader reads from the disk
// decides the folios its pages stay in, and so the speed of every later
// read).
//
//   core_virtual_tape_bench [--mib=N] [--rounds=N] [--rereads=N] [--cold=1] [--cipher=1]
//                           [benchmark flags]
//   (scratch files in TMPDIR)
#include "core/config/configuration.h"
#include "core/devices/devices.h"
#include "core/devices/virtual_devices.h"
#include "core/objects/class_objects.h"
#include "core/objects/device_objects.h"
#include "core/objects/object_store.h"
#include "core/util/utilities.h"
#include "programs/testsupport/bench_domain.h"
#include "testsupport/bench_support.h"

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <map>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace
{

constexpr int kLargestBlock = 0x200000; // the drive's largest block

kd_test::BenchDomain domain;
std::string lib_dir, drive_dir;
size_t total_bytes = size_t(1) << 30;
std::map<std::string, std::map<int64_t, double>> rates; // bytes per second by name and round
bool cold = false; // --cold: both read back from the disk, not from cache
bool cipher = false; // --cipher: both encipher what they write, decipher what they read
EVP_CIPHER_CTX *enc_ctx = nullptr, *dec_ctx = nullptr; // the file side's, kept

// The key both sides use: the drive's key page and the bytes in it.
unsigned char key_byte(int i)
{
    return uint8_t(i * 7 + 1);
}

// Sets the drive's key (encipher writes, decipher reads); true when taken.
bool set_key(int h)
{
    unsigned char page[52] = {};
    page[1] = 0x10;
    page[3] = 48;
    page[6] = 2;
    page[7] = 3;
    page[8] = 1;
    page[19] = 32;
    for (int i = 0; i < 32; ++i)
        page[20 + i] = key_byte(i);
    wst_status st{};
    // SECURITY PROTOCOL OUT, protocol 0x20, page 0x0010, 52 bytes.
    wst_raw_cmd(h, WST_RAW_OUT, 0xB5200010u, 0, 52u << 16, page, sizeof page, &st);
    return st.code == 0;
}

void make_contexts()
{
    unsigned char key[32];
    for (int i = 0; i < 32; ++i)
        key[i] = key_byte(i);
    enc_ctx = EVP_CIPHER_CTX_new();
    dec_ctx = EVP_CIPHER_CTX_new();
    EVP_EncryptInit_ex(enc_ctx, EVP_aes_256_ecb(), nullptr, key, nullptr);
    EVP_DecryptInit_ex(dec_ctx, EVP_aes_256_ecb(), nullptr, key, nullptr);
    EVP_CIPHER_CTX_set_padding(enc_ctx, 0);
    EVP_CIPHER_CTX_set_padding(dec_ctx, 0);
}

// Drops the cached pages of a file, or of every file in a directory. Under
// memory pressure the kernel drops the pages of many small closed files
// (the segments) long before those of one large one, so on a busy machine a
// warm read measures what the cache kept more than the two readers.
void drop_cache(const std::string &path)
{
    if (DIR *d = opendir(path.c_str())) {
        while (struct dirent *e = readdir(d))
            if (e->d_name[0] != '.') drop_cache(path + "/" + e->d_name);
        closedir(d);
        return;
    }
    int fd = open(path.c_str(), O_RDONLY);
    if (fd < 0) return;
    posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    close(fd);
}

// A scratch installation, this host its own administrative server, with a
// virtual library and one drive in it.
void set_up()
{
    const char *tmp = std::getenv("TMPDIR");
    if (!kd_test::make_bench_domain(tmp != nullptr ? tmp : "/tmp", "vtape-bench",
                                    {"/device", "/lib"}, &domain) ||
        !kd_test::write_bench_drive_types(domain))
        std::abort();
    const std::string &root = domain.root;
    int err = 0;
    cvcf__local_admin_dir(nullptr, 0, &err);
    qcl__init();
    qob__local_set_cvserviced(QOB_MODE_LOCAL);
    qcl__local_setup(&err);
    qde__init();
    qde__local_setup(&err);
    rvd__init();
    lib_dir = root + "/lib";
    drive_dir = root + "/drive";
    qde_device *lib =
        kd_test::make_bench_device(domain, "vlib", QDE_KIND_LIBRARY | RVD_FLAG_VIRTUAL, lib_dir);
    kd_test::make_bench_device(
        domain, "vdrive", QDE_KIND_TAPE | RVD_FLAG_VIRTUAL | (cipher ? RVD_FLAG_HW_ENCRYPT : 0),
        drive_dir, lib);
}

// Records a run that moved every byte; a short one (a full disk, a failed
// command) would otherwise count as a fast one.
void record(benchmark::State &state, const std::string &name, double seconds, bool complete,
            int64_t pass = 0)
{
    if (!complete) {
        state.SkipWithError((name + " stopped short").c_str());
        return;
    }
    state.SetBytesProcessed(int64_t(total_bytes));
    state.SetIterationTime(seconds);
    // A read's pass tells rereads of one round apart.
    int64_t key = state.range(1) * 1000 + pass;
    if (seconds > 0) rates[name][key] = double(total_bytes) / seconds;
}

// Argument 2 of a read: 0 the read right after the write, then the rereads.
std::string read_name(const char *side, const benchmark::State &state)
{
    return std::string(side) + (state.range(2) != 0 ? " reread " : " read ");
}

std::vector<unsigned char> &data(size_t block)
{
    static std::vector<unsigned char> b;
    if (b.size() < block) {
        b.resize(block);
        for (size_t i = 0; i < block; ++i)
            b[i] = uint8_t(i * 31 + 7);
    }
    return b;
}

// The buffer both sides read into: one, page-aligned and touched before
// any timing. A buffer allocated in each run comes from wherever the heap
// stands then (freshly mapped for one side, reused for the other), and the
// first side to touch fresh pages pays for their faults.
unsigned char *read_buffer()
{
    static unsigned char *b = [] {
        void *p = std::aligned_alloc(4096, kLargestBlock);
        if (p == nullptr) std::abort();
        std::memset(p, 0, kLargestBlock);
        return static_cast<unsigned char *>(p);
    }();
    return b;
}

double now()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

void BM_VirtualWrite(benchmark::State &state)
{
    int block = int(state.range(0));
    for (auto _ : state) {
        int err = 0;
        rvt__rm_tape((lib_dir + "/BENCH").c_str(), &err);
        rvt__make_tape((lib_dir + "/BENCH").c_str(), 0, cipher ? 0x4 : 0, &err);
        unlink((lib_dir + "/dte1").c_str());
        rvt__write_tape_name(lib_dir.c_str(), 1, "BENCH", &err);
        double t0 = now();
        int h = wst__open(nullptr, drive_dir.c_str(), O_RDWR, &err);
        if (h < 0 || (cipher && !set_key(h))) {
            state.SkipWithError("open failed");
            return;
        }
        wst_status st{};
        size_t done = 0;
        for (; done < total_bytes; done += size_t(block))
            if (wst__exec(h, WST_OP_WRITE, data(size_t(block)).data(), block, 0, &st) < 0) break;
        bool ok = done == total_bytes && wst__exec(h, WST_OP_WFM, nullptr, 1, 0, &st) >= 0;
        ok = wst__close(h, &err) && ok;
        record(state, "virtual write " + std::to_string(block), now() - t0, ok);
    }
}

void BM_VirtualRead(benchmark::State &state)
{
    int block = int(state.range(0));
    unsigned char *in = read_buffer();
    for (auto _ : state) {
        int err = 0;
        if (cold && state.range(2) == 0) drop_cache(lib_dir + "/BENCH");
        double t0 = now();
        int h = wst__open(nullptr, drive_dir.c_str(), O_RDONLY, &err);
        wst_status st{};
        bool ok = h >= 0 && (!cipher || set_key(h)) &&
                  wst__exec(h, WST_OP_REWIND, nullptr, 0, 0, &st) >= 0;
        size_t done = 0;
        for (; ok && done < total_bytes; done += size_t(block))
            if (wst__exec(h, WST_OP_READ, in, block, 0, &st) < 0) break;
        ok = ok && done == total_bytes;
        if (h >= 0) ok = wst__close(h, &err) && ok;
        record(state, read_name("virtual", state) + std::to_string(block), now() - t0, ok,
               state.range(2));
    }
}

void BM_FileWrite(benchmark::State &state)
{
    int block = int(state.range(0));
    std::string path = lib_dir + "/plain";
    std::vector<unsigned char> out(cipher ? size_t(block) : 0);
    for (auto _ : state) {
        // A new file, as the tape is a new one: truncating the last round's
        // file in the time would charge this side for dropping its pages.
        unlink(path.c_str());
        double t0 = now();
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        size_t done = 0;
        for (; fd >= 0 && done < total_bytes; done += size_t(block)) {
            const unsigned char *from = data(size_t(block)).data();
            if (cipher) {
                int n = 0;
                EVP_EncryptUpdate(enc_ctx, out.data(), &n, from, block);
                from = out.data();
            }
            if (write(fd, from, size_t(block)) != block) break;
        }
        bool ok = fd >= 0 && done == total_bytes && fsync(fd) == 0;
        if (fd >= 0) ok = close(fd) == 0 && ok;
        record(state, "file write " + std::to_string(block), now() - t0, ok);
    }
}

void BM_FileRead(benchmark::State &state)
{
    int block = int(state.range(0));
    std::string path = lib_dir + "/plain";
    unsigned char *in = read_buffer();
    for (auto _ : state) {
        if (cold && state.range(2) == 0) drop_cache(path);
        double t0 = now();
        int fd = open(path.c_str(), O_RDONLY);
        size_t done = 0;
        for (; fd >= 0 && done < total_bytes; done += size_t(block)) {
            if (read(fd, in, size_t(block)) != block) break;
            int n = 0;
            if (cipher) EVP_DecryptUpdate(dec_ctx, in, &n, in, block);
        }
        if (fd >= 0) close(fd);
        record(state, read_name("file", state) + std::to_string(block), now() - t0,
               done == total_bytes, state.range(2));
    }
}

} // namespace

int main(int argc, char **argv)
{
    total_bytes = kd_test::take_flag(argc, argv, "mib", 1024) << 20;
    int rounds = int(kd_test::take_flag(argc, argv, "rounds", 3));
    int rereads = int(kd_test::take_flag(argc, argv, "rereads", 1));
    cold = kd_test::take_flag(argc, argv, "cold", 0) != 0;
    cipher = kd_test::take_flag(argc, argv, "cipher", 0) != 0;
    benchmark::Initialize(&argc, argv);
    if (cipher) make_contexts();
    set_up();
    const int blocks[] = {64 * 1024, 256 * 1024, kLargestBlock};
    for (int r = 0; r < rounds; ++r) {
        for (int b : blocks) {
            // Each reads back right after its own write: a read that followed
            // the other side's write would find its pages older in the cache
            // and the first to go under memory pressure.
            // A reread finds every page in the cache on both sides: it
            // measures the two readers alone, where the first also measures
            // what the cache kept (the tape's segments are written back as
            // they fill, so they are clean and can be dropped while the tape
            // is still being written; the file stays dirty until its fsync).
            // Rereads alternate between the sides, so a change in the load
            // of a shared machine falls on both.
            // Which side goes first changes from round to round.
            const int first = kd_test::ours_first(size_t(r)) ? 0 : 1;
            for (int turn = 0; turn < 2; ++turn) {
                const int side = (first + turn) % 2;
                auto write = side == 0 ? BM_VirtualWrite : BM_FileWrite;
                auto read = side == 0 ? BM_VirtualRead : BM_FileRead;
                const char *name = side == 0 ? "BM_Virtual" : "BM_File";
                benchmark::RegisterBenchmark((name + std::string("Write")).c_str(), write)
                    ->Args({b, r})->Iterations(1)->UseManualTime();
                benchmark::RegisterBenchmark((name + std::string("Read")).c_str(), read)
                    ->Args({b, r, 0})->Iterations(1)->UseManualTime();
            }
            for (int pass = 1; pass <= rereads; ++pass)
                for (int turn = 0; turn < 2; ++turn) {
                    const int side = (first + turn + pass) % 2;
                    benchmark::RegisterBenchmark(side == 0 ? "BM_VirtualRead" : "BM_FileRead",
                                                 side == 0 ? BM_VirtualRead : BM_FileRead)
                        ->Args({b, r, pass})->Iterations(1)->UseManualTime();
                }
        }
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    for (int b : blocks) {
        for (const char *dir : {"write", "read", "reread"}) {
            std::string key = std::string(" ") + dir + " " + std::to_string(b);
            // A round counts only when both sides completed it.
            std::vector<double> ours, theirs, ratios;
            for (const auto &[round, rate] : rates["virtual" + key]) {
                auto other = rates["file" + key].find(round);
                if (other == rates["file" + key].end()) continue;
                ours.push_back(rate);
                theirs.push_back(other->second);
                ratios.push_back(rate / other->second);
            }
            if (ratios.empty()) continue;
            std::printf("%-6s %7d-byte blocks: virtual tape %.0f MB/s, file %.0f MB/s (medians), "
                        "median ratio %.3f (goal 0.9)\n",
                        dir, b, kd_test::median(ours) / 1e6, kd_test::median(theirs) / 1e6,
                        kd_test::median(ratios));
        }
    }
    kd_test::print_load_average();
    EVP_CIPHER_CTX_free(enc_ctx);
    EVP_CIPHER_CTX_free(dec_ctx);
    rvd__term();
    kd_test::remove_bench_domain(domain);
    return 0;
}
