// Block encryption of backup data: qse__encrypt_block on 64 KiB buffers
// beside OpenSSL's AES-256-ECB with one context kept for the whole run, on
// the same buffers. The runs of the two alternate, so that each pair met
// much the same load from the rest of the machine; prints the median of the
// pairs' ratios (goal: at least 0.9).
//
//   core_encryption_manager_bench [benchmark flags]
#include "core/security/encryption_manager.h"
#include "testsupport/bench_support.h"

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <utility>
#include <vector>

namespace
{

constexpr int kBuffer = 64 * 1024;
constexpr int kPairs = 9;

// Rate of each run by its iteration count: the runs Google Benchmark makes
// to find the count are left out of the ratio.
using Rates = std::vector<std::pair<long long, double>>;
Rates key_manager_rates, reference_rates;

// The rates of the runs whose iteration count was settled, in run order:
// each registration first runs a few short rounds to find its count.
std::vector<double> full_runs(const Rates &rates)
{
    std::vector<double> v;
    for (size_t i = 0; i < rates.size(); ++i)
        if (i + 1 == rates.size() || rates[i + 1].first <= rates[i].first)
            v.push_back(rates[i].second);
    return v;
}

qse_key bench_key()
{
    qse_key k{};
    k.algorithm = QSE_ALG_AES256;
    for (int i = 0; i < QSE_MATERIAL_SIZE; ++i)
        k.material[i] = static_cast<unsigned char>(i * 11 + 3);
    return k;
}

std::vector<unsigned char> &input()
{
    static std::vector<unsigned char> in = [] {
        std::vector<unsigned char> v(kBuffer);
        for (int i = 0; i < kBuffer; ++i)
            v[i] = static_cast<unsigned char>(i * 31 + 7);
        return v;
    }();
    return in;
}

template <typename Body> void timed(benchmark::State &state, Rates &rates, Body body)
{
    auto start = std::chrono::steady_clock::now();
    for (auto _ : state)
        body();
    double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.SetBytesProcessed(state.iterations() * kBuffer);
    if (seconds > 0)
        rates.emplace_back(static_cast<long long>(state.iterations()),
                           static_cast<double>(state.iterations()) * kBuffer / seconds);
}

void BM_EncryptBlock(benchmark::State &state)
{
    qse__init();
    qse_key key = bench_key();
    std::vector<unsigned char> out(kBuffer);
    int err = 0;
    timed(state, key_manager_rates, [&] {
        qse__encrypt_block(key, kBuffer, input().data(), out.data(), &err);
        benchmark::DoNotOptimize(out.data());
    });
    if (err != 0) state.SkipWithError("qse__encrypt_block failed");
    qse__term();
}

void BM_OpensslKeptContext(benchmark::State &state)
{
    qse_key key = bench_key();
    std::vector<unsigned char> out(kBuffer);
    EVP_CIPHER_CTX *c = EVP_CIPHER_CTX_new();
    EVP_EncryptInit_ex(c, EVP_aes_256_ecb(), nullptr, key.material, nullptr);
    EVP_CIPHER_CTX_set_padding(c, 0);
    int n = 0;
    timed(state, reference_rates, [&] {
        EVP_EncryptUpdate(c, out.data(), &n, input().data(), kBuffer);
        benchmark::DoNotOptimize(out.data());
    });
    EVP_CIPHER_CTX_free(c);
}

} // namespace

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    for (int i = 0; i < kPairs; ++i) {
        if (kd_test::ours_first(size_t(i))) {
            benchmark::RegisterBenchmark("BM_EncryptBlock", BM_EncryptBlock);
            benchmark::RegisterBenchmark("BM_OpensslKeptContext", BM_OpensslKeptContext);
        } else {
            benchmark::RegisterBenchmark("BM_OpensslKeptContext", BM_OpensslKeptContext);
            benchmark::RegisterBenchmark("BM_EncryptBlock", BM_EncryptBlock);
        }
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::vector<double> ours = full_runs(key_manager_rates), theirs = full_runs(reference_rates);
    std::vector<double> ratios;
    for (size_t i = 0; i < ours.size() && i < theirs.size(); ++i)
        ratios.push_back(ours[i] / theirs[i]);
    if (!ratios.empty())
        std::printf("qse__encrypt_block %.1f MB/s, OpenSSL kept context %.1f MB/s (medians), "
                    "median ratio of the pairs %.3f (goal 0.9)\n",
                    kd_test::median(ours) / 1e6, kd_test::median(theirs) / 1e6,
                    kd_test::median(ratios));
    kd_test::print_load_average();
    return 0;
}
