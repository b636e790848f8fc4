// A robot daemon's start to its first client served: kdserviced starts the
// real kdrobotd for a library OPEN, whose reply comes once the library
// manager's set-up (with its inventory) is done. The library holds four
// tapes or none, the two alternated over one kdserviced; the ratio four /
// none shows what the tapes add, and the connections kdserviced saw from
// each start are counted from its connection trace.
//
//   kdrobotd_kdrobotd_start_bench [--benchmark_repetitions=N] [benchmark flags]
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "programs/kdrobotd/tests/support/robot_fixture.h"

namespace
{

class Domain : public kd_test::RobotFixture
{
  public:
    void TestBody() override {}
    bool up()
    {
        SetUp();
        if (HasFatalFailure()) return false;
        start_domain({}, {"-c", "-d"});
        return !HasFatalFailure();
    }
    void down() { TearDown(); }
    // The virtual changer's slots: VT0001 to VT0004, or empty.
    bool fill(bool tapes)
    {
        std::string uuid(40, '\0');
        uu__to_string(&library->header.uuid, uuid.data());
        uuid.resize(std::strlen(uuid.c_str()));
        char vdb[1100];
        int err = 0;
        if (!cvcf__build_name(CVCF_NK_VDB, uuid.c_str(), vdb, sizeof vdb, 1, &err)) return false;
        kd_test::write_file(vdb, tapes ? "in se0: barcode VT0001\nin se1: barcode VT0002\nin se2: "
                                         "barcode VT0003\nin se3: barcode VT0004\n"
                                       : "");
        return true;
    }
    // Seconds from the OPEN that starts the daemon to its answer; the
    // daemon has ended when it returns.
    double start_once(bool *ok)
    {
        int err = 0;
        const auto t0 = std::chrono::steady_clock::now();
        const int index = open_library(&err);
        const double s =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        *ok = index >= 0 && qlm__close(index, &err) && within([&] { return !rock_exists(); });
        return s;
    }
    size_t robot_connections() const
    {
        const std::string text = log();
        const std::string what = "connected component kdrobotd on fd";
        size_t n = 0;
        for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
            ++n;
        return n;
    }
};

void BM_StartToFirstClient(benchmark::State &state)
{
    Domain domain;
    if (!domain.up()) {
        state.SkipWithError("could not start kdserviced");
        return;
    }
    std::vector<double> ms[2];
    size_t conns[2] = {};
    bool ok = true;
    for (auto _ : state) {
        for (int side : {0, 1}) {
            if (!domain.fill(side == 1)) ok = false;
            const size_t before = domain.robot_connections();
            ms[side].push_back(domain.start_once(&ok) * 1000);
            conns[side] = domain.robot_connections() - before;
        }
        if (!ok) {
            state.SkipWithError("a start failed");
            break;
        }
    }
    domain.down();
    if (!ok) return;
    auto median = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return v[v.size() / 2];
    };
    std::printf("kdrobotd start to first client: no tapes %.1f ms (%zu connections), four tapes "
                "%.1f ms (%zu connections), ratio four / none %.2f (medians of %zu)\n",
                median(ms[0]), conns[0], median(ms[1]), conns[1], median(ms[1]) / median(ms[0]),
                ms[0].size());
}
BENCHMARK(BM_StartToFirstClient)->Iterations(10)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
