// With tracking off an allocation should cost about one heap call plus the
// header and guard writes; compare with the bare heap.
#include <benchmark/benchmark.h>

#include <cstdlib>

#include "platform/memory/memory.h"

namespace
{

void BM_HeapMallocFree(benchmark::State &state)
{
    for (auto _ : state) {
        void *p = std::malloc(static_cast<size_t>(state.range(0)));
        benchmark::DoNotOptimize(p);
        std::free(p);
    }
}
BENCHMARK(BM_HeapMallocFree)->Arg(16)->Arg(256)->Arg(4096);

void BM_MmMallocFreeUntracked(benchmark::State &state)
{
    mm__init();
    for (auto _ : state) {
        void *p = mm__malloc("BENCH/block", static_cast<int>(state.range(0)));
        benchmark::DoNotOptimize(p);
        mm__free("BENCH/free", p);
    }
    mm__term();
}
BENCHMARK(BM_MmMallocFreeUntracked)->Arg(16)->Arg(256)->Arg(4096);

void BM_MmMallocFreeTracked(benchmark::State &state)
{
    mm__init();
    mm__enable_tracking();
    for (auto _ : state) {
        void *p = mm__malloc("BENCH/block", static_cast<int>(state.range(0)));
        benchmark::DoNotOptimize(p);
        mm__free("BENCH/free", p);
    }
    mm__term();
}
BENCHMARK(BM_MmMallocFreeTracked)->Arg(16)->Arg(256);

} // namespace

BENCHMARK_MAIN();
