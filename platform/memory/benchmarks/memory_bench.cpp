// The tagged memory manager beside the bare heap, in alternating rounds of
// the same program. Each benchmark prints the medians of the manager's and
// the heap's nanoseconds per operation and their ratio (heap time divided by
// manager time: 1.0 is parity, 0.5 half the heap's speed).
//   Pair/n            mm__malloc + mm__free of n bytes, tracking off
//   TrackedRelease    mm__free of a tracked block among 10,000 live ones,
//                     beside free
//   PairAfterTracked  Pair/16 on a thread that tracks nothing, after another
//                     thread released 10,000 tracked blocks
#include "testsupport/bench_support.h"
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <thread>
#include <vector>

#include "platform/memory/memory.h"

namespace
{

constexpr int kRoundOps = 1000;
constexpr int kLiveBlocks = 10000;


// Nanoseconds per operation of one round.
template <typename Round> double timed(Round &&round)
{
    auto start = std::chrono::steady_clock::now();
    round();
    std::chrono::duration<double, std::nano> spent = std::chrono::steady_clock::now() - start;
    return spent.count() / kRoundOps;
}

// One benchmark iteration is one round of each, the side that goes first
// changing from one iteration to the next.
template <typename Mm, typename Heap>
void alternate(benchmark::State &state, Mm &&mm_round, Heap &&heap_round)
{
    std::vector<double> mm, heap;
    size_t round = 0;
    for (auto _ : state) {
        if (kd_test::ours_first(round++)) {
            mm.push_back(mm_round());
            heap.push_back(heap_round());
        } else {
            heap.push_back(heap_round());
            mm.push_back(mm_round());
        }
    }
    double m = kd_test::median(mm), h = kd_test::median(heap);
    state.counters["mm_ns"] = m;
    state.counters["heap_ns"] = h;
    state.counters["ratio"] = h / m;
    state.SetLabel(kd_test::load_average());
}

double mm_pairs(int size)
{
    return timed([size] {
        for (int i = 0; i < kRoundOps; ++i) {
            void *p = mm__malloc("BENCH/block", size);
            benchmark::DoNotOptimize(p);
            mm__free("BENCH/free", p);
        }
    });
}

double heap_pairs(int size)
{
    return timed([size] {
        for (int i = 0; i < kRoundOps; ++i) {
            void *p = std::malloc(static_cast<size_t>(size));
            benchmark::DoNotOptimize(p);
            std::free(p);
        }
    });
}

void BM_Pair(benchmark::State &state)
{
    int size = static_cast<int>(state.range(0));
    mm__init();
    alternate(state, [&] { return mm_pairs(size); }, [&] { return heap_pairs(size); });
    mm__term();
}
BENCHMARK(BM_Pair)->Arg(16)->Arg(256)->Arg(4096)->Iterations(2000);

void BM_TrackedRelease(benchmark::State &state)
{
    mm__init();
    mm__enable_tracking();
    std::vector<void *> live;
    for (int i = 0; i < kLiveBlocks; ++i)
        live.push_back(mm__malloc("BENCH/live", 64));
    std::vector<void *> blocks(kRoundOps);
    auto mm_round = [&] {
        for (void *&p : blocks)
            p = mm__malloc("BENCH/block", 64);
        return timed([&] {
            for (void *p : blocks)
                mm__free("BENCH/free", p);
        });
    };
    auto heap_round = [&] {
        for (void *&p : blocks)
            p = std::malloc(64);
        return timed([&] {
            for (void *p : blocks)
                std::free(p);
        });
    };
    alternate(state, mm_round, heap_round);
    for (void *p : live)
        mm__free("BENCH/free", p);
    mm__term();
}
BENCHMARK(BM_TrackedRelease)->Iterations(500);

void BM_PairAfterTracked(benchmark::State &state)
{
    std::thread tracker([] {
        mm__init();
        mm__enable_tracking();
        std::vector<void *> blocks;
        for (int i = 0; i < kLiveBlocks; ++i)
            blocks.push_back(mm__malloc("BENCH/tracked", 16 + i % 64));
        for (void *p : blocks)
            mm__free("BENCH/tracked free", p);
        mm__term();
    });
    tracker.join();
    mm__init();
    alternate(state, [] { return mm_pairs(16); }, [] { return heap_pairs(16); });
    mm__term();
}
BENCHMARK(BM_PairAfterTracked)->Iterations(2000);

} // namespace

BENCHMARK_MAIN();
