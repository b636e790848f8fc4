// Best fit through the B-tree of free extents beside a scan of every free
// extent (what the table would do without its index), over the same
// extents and requests. Each request takes the best fit and puts it back, so
// the set stays the same. After the Google Benchmark cases the program times
// both over --requests=N requests (default 50000) and prints their ratio
// (above 1: the tree is faster).
//
// BM_InsertAndClose gives the cost of a whole update of a database in a
// temporary directory: create, insert range(0) names into the superdir,
// write it and close (a clean close syncs the file twice).
#include "testsupport/bench_support.h"
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

#include "core/catalog/index/index_database.h"

namespace
{

constexpr int kExtents = 20000;

struct Workload {
    std::vector<qix__extent_el> extents;
    std::vector<uint32_t> requests;
};

const Workload &workload()
{
    static const Workload w = [] {
        Workload w;
        std::mt19937 rng(7);
        uint32_t start = 100;
        for (int i = 0; i < kExtents; ++i) {
            uint32_t length = 1 + rng() % 2000;
            w.extents.push_back({start, length});
            start += length + 1 + rng() % 50;
        }
        for (int i = 0; i < 4096; ++i)
            w.requests.push_back(1 + rng() % 2100);
        return w;
    }();
    return w;
}

struct Tree {
    qix__index_t *tree = qix__index_new();
    Tree()
    {
        for (const qix__extent_el &e : workload().extents)
            qix__index_add(tree, &e);
    }
    ~Tree() { qix__index_delete(tree); }
    uint32_t fit(uint32_t length)
    {
        qix__extent_el request = {QIX_EXTENT_NONE, length};
        qix__index_extract(tree, &request);
        if (request.start == QIX_EXTENT_NONE) return QIX_EXTENT_NONE;
        /* the extracted extent's length is not known here: find it back */
        qix__extent_el back = {request.start, lengths[request.start]};
        qix__index_add(tree, &back);
        return request.start;
    }
    std::vector<uint32_t> lengths = [] {
        uint32_t last = workload().extents.back().start;
        std::vector<uint32_t> v(last + 1, 0);
        for (const qix__extent_el &e : workload().extents)
            v[e.start] = e.length;
        return v;
    }();
};

/* The reference: one pass over every extent for the smallest that holds
 * the request, lowest start first. */
uint32_t scan_fit(const std::vector<qix__extent_el> &extents, uint32_t length)
{
    uint32_t best = QIX_EXTENT_NONE, best_length = QIX_EXTENT_NONE;
    for (const qix__extent_el &e : extents)
        if (e.length >= length && e.length < best_length) {
            best = e.start;
            best_length = e.length;
        }
    return best;
}

void BM_BestFitTree(benchmark::State &state)
{
    qix__init();
    {
        Tree t;
        size_t k = 0;
        for (auto _ : state)
            benchmark::DoNotOptimize(t.fit(workload().requests[k++ % workload().requests.size()]));
    }
    qix__term();
}
BENCHMARK(BM_BestFitTree);

void BM_BestFitScan(benchmark::State &state)
{
    size_t k = 0;
    for (auto _ : state)
        benchmark::DoNotOptimize(
            scan_fit(workload().extents, workload().requests[k++ % workload().requests.size()]));
}
BENCHMARK(BM_BestFitScan);

void BM_InsertAndClose(benchmark::State &state)
{
    qix__init();
    char dir[] = "/tmp/kd-index-bench-XXXXXX";
    if (mkdtemp(dir) == nullptr) {
        state.SkipWithError("no temporary directory");
        return;
    }
    const std::string path = std::string(dir) + "/indices.cur";
    const int names = static_cast<int>(state.range(0));
    for (auto _ : state) {
        qix__fh *fh = nullptr;
        qix__dir_h *top = nullptr;
        int err = 0, found = 0;
        if (!qix__open(path.c_str(), QIX_O_READWRITE | QIX_O_CREATE, 0, &fh, &err) ||
            !qix__read_superdir(fh, &top, &err)) {
            state.SkipWithError("open failed");
            break;
        }
        qix__dir_rec c;
        qix__dir_rec_init(&c, top);
        char name[32];
        for (int i = 0; i < names && err == 0; ++i) {
            std::snprintf(name, sizeof name, "file%07d", (i * 7919) % names);
            qix__dir_rec_rewind(&c, &err);
            if (qix__search_int(&c, name, &found, &err) && !found)
                qix__add_name(&c, name, -1, nullptr, &err);
        }
        qix__dir_rec_term(&c);
        if (err == 0) qix__write_dir(top, &err);
        qix__free_dir(top, nullptr);
        int cerr = 0;
        qix__close(fh, &cerr);
        unlink(path.c_str());
        if (err != 0 || cerr != 0) {
            state.SkipWithError("insert or close failed");
            break;
        }
    }
    rmdir(dir);
    state.SetItemsProcessed(state.iterations() * names);
    qix__term();
}
BENCHMARK(BM_InsertAndClose)->Arg(100)->Arg(2000)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv)
{
    size_t requests = kd_test::take_flag(argc, argv, "requests", 50000);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    qix__init();
    const Workload &w = workload();
    uint64_t tree_sum = 0, scan_sum = 0;
    Tree *t = new Tree;
    auto t0 = std::chrono::steady_clock::now();
    for (size_t k = 0; k < requests; ++k)
        tree_sum += t->fit(w.requests[k % w.requests.size()]);
    auto t1 = std::chrono::steady_clock::now();
    delete t;
    for (size_t k = 0; k < requests; ++k)
        scan_sum += scan_fit(w.extents, w.requests[k % w.requests.size()]);
    auto t2 = std::chrono::steady_clock::now();
    qix__term();
    double tree = std::chrono::duration<double>(t1 - t0).count();
    double scan = std::chrono::duration<double>(t2 - t1).count();
    std::printf("best fit over %d extents, %zu requests: tree %.3f s, scan %.3f s, "
                "ratio %.1f%s\n",
                kExtents, requests, tree, scan, scan / tree,
                tree_sum == scan_sum ? "" : " (the two disagree!)");
    kd_test::print_load_average();
    return tree_sum == scan_sum ? 0 : 1;
}
