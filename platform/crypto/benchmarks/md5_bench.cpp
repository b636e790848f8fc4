// MD5 beside OpenSSL's MD5 (through EVP) in one program. Backup images and
// the catalog check sums with it, so it should keep up with the reference.
//
// Besides the Google Benchmark cases (one 1 MiB chunk per iteration), the
// program digests --size_mib=N MiB (default 1024) in 1 MiB chunks with each
// implementation in --rounds=R alternating rounds (default 7) and prints the
// medians and their ratio (1.0 is parity, above 1 is faster than OpenSSL).
#include "testsupport/bench_support.h"
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/crypto/md5.h"

namespace
{

constexpr size_t kChunk = size_t{1} << 20;

std::vector<unsigned char> make_chunk()
{
    std::vector<unsigned char> chunk(kChunk);
    uint32_t x = 0x12345678;
    for (auto &byte : chunk) {
        x = x * 1103515245u + 12345u;
        byte = static_cast<unsigned char>(x >> 24);
    }
    return chunk;
}

const std::vector<unsigned char> &chunk()
{
    static const std::vector<unsigned char> c = make_chunk();
    return c;
}

struct Platform {
    md5_context ctx;
    void start() { md5__start(&ctx); }
    void append(const unsigned char *p, size_t n) { md5__append(&ctx, p, static_cast<int>(n)); }
    void finish(unsigned char d[MD5_DIGEST_SIZE]) { md5__finish(&ctx, d); }
};

struct OpenSsl {
    EVP_MD_CTX *ctx = EVP_MD_CTX_new();
    ~OpenSsl() { EVP_MD_CTX_free(ctx); }
    void start() { EVP_DigestInit_ex(ctx, EVP_md5(), nullptr); }
    void append(const unsigned char *p, size_t n) { EVP_DigestUpdate(ctx, p, n); }
    void finish(unsigned char d[MD5_DIGEST_SIZE])
    {
        unsigned int len = 0;
        EVP_DigestFinal_ex(ctx, d, &len);
    }
};

template <typename Impl> void BM_Md5Chunk(benchmark::State &state)
{
    Impl impl;
    unsigned char d[MD5_DIGEST_SIZE];
    impl.start();
    for (auto _ : state)
        impl.append(chunk().data(), kChunk);
    impl.finish(d);
    benchmark::DoNotOptimize(d);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kChunk);
}
BENCHMARK(BM_Md5Chunk<Platform>)->Name("BM_Md5Chunk/platform");
BENCHMARK(BM_Md5Chunk<OpenSsl>)->Name("BM_Md5Chunk/openssl");

// Seconds to digest mib chunks; the digest goes to d.
template <typename Impl> double digest_seconds(size_t mib, unsigned char d[MD5_DIGEST_SIZE])
{
    Impl impl;
    auto t0 = std::chrono::steady_clock::now();
    impl.start();
    for (size_t k = 0; k < mib; ++k)
        impl.append(chunk().data(), kChunk);
    impl.finish(d);
    auto t1 = std::chrono::steady_clock::now();
    return std::chrono::duration<double>(t1 - t0).count();
}



} // namespace

int main(int argc, char **argv)
{
    size_t mib = kd_test::take_flag(argc, argv, "size_mib", 1024);
    size_t rounds = kd_test::take_flag(argc, argv, "rounds", 7);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    std::vector<double> ours, reference;
    unsigned char a[MD5_DIGEST_SIZE], b[MD5_DIGEST_SIZE];
    for (size_t r = 0; r < rounds; ++r) {
        // Alternate which one runs first, so neither always meets a warm cache.
        if (kd_test::ours_first(r)) {
            ours.push_back(digest_seconds<Platform>(mib, a));
            reference.push_back(digest_seconds<OpenSsl>(mib, b));
        } else {
            reference.push_back(digest_seconds<OpenSsl>(mib, b));
            ours.push_back(digest_seconds<Platform>(mib, a));
        }
        if (std::memcmp(a, b, sizeof a) != 0) {
            std::fprintf(stderr, "md5 digests differ\n");
            return 1;
        }
    }
    double t_ours = kd_test::median(ours), t_ref = kd_test::median(reference);
    std::printf("MD5 over %zu MiB in 1 MiB chunks, median of %zu alternating rounds:\n", mib,
                rounds);
    std::printf("  %s\n", kd_test::load_average().c_str());
    std::printf("  platform %.1f MiB/s, OpenSSL %.1f MiB/s, ratio %.3f\n", mib / t_ours,
                mib / t_ref, t_ref / t_ours);
    return 0;
}
