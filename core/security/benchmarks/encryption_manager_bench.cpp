// Block encryption of backup data: qse__encrypt_block and qse__decrypt_block
// on 64 KiB buffers, and a kept decipher (qse__open_cipher, as a reader of
// many blocks uses it), each beside OpenSSL's AES-256-ECB with one context
// kept for the whole run, on the same buffers. The runs of each pair
// alternate which goes first, so that both met much the same load from the
// rest of the machine; prints the median of the pairs' ratios (goal: at
// least 0.9).
//
//   core_encryption_manager_bench [benchmark flags]
#include "core/security/encryption_manager.h"
#include "testsupport/bench_support.h"

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace
{

constexpr int kBuffer = 64 * 1024;
constexpr int kPairs = 9;

// Rate of each run by its iteration count: the runs Google Benchmark makes
// to find the count are left out of the ratio.
using Rates = std::vector<std::pair<long long, double>>;
std::map<std::string, Rates> rates; // by benchmark name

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

template <typename Body> void timed(benchmark::State &state, const char *name, Body body)
{
    auto start = std::chrono::steady_clock::now();
    for (auto _ : state)
        body();
    double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.SetBytesProcessed(state.iterations() * kBuffer);
    if (seconds > 0)
        rates[name].emplace_back(static_cast<long long>(state.iterations()),
                                 static_cast<double>(state.iterations()) * kBuffer / seconds);
}

void BM_EncryptBlock(benchmark::State &state)
{
    qse__init();
    qse_key key = bench_key();
    std::vector<unsigned char> out(kBuffer);
    int err = 0;
    timed(state, "BM_EncryptBlock", [&] {
        qse__encrypt_block(key, kBuffer, input().data(), out.data(), &err);
        benchmark::DoNotOptimize(out.data());
    });
    if (err != 0) state.SkipWithError("qse__encrypt_block failed");
    qse__term();
}

void BM_DecryptBlock(benchmark::State &state)
{
    qse__init();
    qse_key key = bench_key();
    std::vector<unsigned char> out(kBuffer);
    int err = 0;
    timed(state, "BM_DecryptBlock", [&] {
        qse__decrypt_block(key, kBuffer, input().data(), out.data(), &err);
        benchmark::DoNotOptimize(out.data());
    });
    if (err != 0) state.SkipWithError("qse__decrypt_block failed");
    qse__term();
}

void BM_KeptDecipher(benchmark::State &state)
{
    qse__init();
    std::vector<unsigned char> out(kBuffer);
    qse_cipher *c = nullptr;
    int err = 0;
    if (!qse__open_cipher(bench_key(), 1, &c, &err)) {
        state.SkipWithError("qse__open_cipher failed");
        qse__term();
        return;
    }
    timed(state, "BM_KeptDecipher", [&] {
        qse__run_cipher(c, kBuffer, input().data(), out.data(), &err);
        benchmark::DoNotOptimize(out.data());
    });
    if (err != 0) state.SkipWithError("qse__run_cipher failed");
    qse__close_cipher(&c);
    qse__term();
}

void openssl_kept(benchmark::State &state, const char *name, int encipher)
{
    qse_key key = bench_key();
    std::vector<unsigned char> out(kBuffer);
    EVP_CIPHER_CTX *c = EVP_CIPHER_CTX_new();
    EVP_CipherInit_ex(c, EVP_aes_256_ecb(), nullptr, key.material, nullptr, encipher);
    EVP_CIPHER_CTX_set_padding(c, 0);
    int n = 0;
    timed(state, name, [&] {
        EVP_CipherUpdate(c, out.data(), &n, input().data(), kBuffer);
        benchmark::DoNotOptimize(out.data());
    });
    EVP_CIPHER_CTX_free(c);
}

void BM_OpensslKeptContext(benchmark::State &state)
{
    openssl_kept(state, "BM_OpensslKeptContext", 1);
}

void BM_OpensslKeptDecipher(benchmark::State &state)
{
    openssl_kept(state, "BM_OpensslKeptDecipher", 0);
}

// Each of ours beside its reference.
struct Pair {
    const char *ours, *reference;
    void (*run_ours)(benchmark::State &), (*run_reference)(benchmark::State &);
    const char *label, *reference_label;
};
const Pair kPairsOf[] = {
    {"BM_EncryptBlock", "BM_OpensslKeptContext", BM_EncryptBlock, BM_OpensslKeptContext,
     "qse__encrypt_block", "OpenSSL kept context"},
    {"BM_DecryptBlock", "BM_OpensslKeptDecipher", BM_DecryptBlock, BM_OpensslKeptDecipher,
     "qse__decrypt_block", "OpenSSL kept decipher"},
    {"BM_KeptDecipher", "BM_OpensslKeptDecipher", BM_KeptDecipher, BM_OpensslKeptDecipher,
     "kept qse decipher", "OpenSSL kept decipher"},
};

} // namespace

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    // A reference shared by two pairs runs once per round before or after
    // both of them.
    for (int i = 0; i < kPairs; ++i) {
        bool ours_first = kd_test::ours_first(size_t(i));
        if (!ours_first) {
            benchmark::RegisterBenchmark("BM_OpensslKeptContext", BM_OpensslKeptContext);
            benchmark::RegisterBenchmark("BM_OpensslKeptDecipher", BM_OpensslKeptDecipher);
        }
        for (const Pair &p : kPairsOf)
            benchmark::RegisterBenchmark(p.ours, p.run_ours);
        if (ours_first) {
            benchmark::RegisterBenchmark("BM_OpensslKeptContext", BM_OpensslKeptContext);
            benchmark::RegisterBenchmark("BM_OpensslKeptDecipher", BM_OpensslKeptDecipher);
        }
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    for (const Pair &p : kPairsOf) {
        std::vector<double> ours = full_runs(rates[p.ours]), theirs = full_runs(rates[p.reference]);
        std::vector<double> ratios;
        for (size_t i = 0; i < ours.size() && i < theirs.size(); ++i)
            ratios.push_back(ours[i] / theirs[i]);
        if (!ratios.empty())
            std::printf("%s %.1f MB/s, %s %.1f MB/s (medians), median ratio of the pairs %.3f "
                        "(goal 0.9)\n",
                        p.label, kd_test::median(ours) / 1e6, p.reference_label,
                        kd_test::median(theirs) / 1e6, kd_test::median(ratios));
    }
    kd_test::print_load_average();
    return 0;
}
