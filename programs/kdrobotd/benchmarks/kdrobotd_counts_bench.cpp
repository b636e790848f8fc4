// COUNTS latency of the real kdrobotd (started by the real kdserviced) while
// four clients each have a slow MOVE queued ahead of it: with two request
// queues a COUNTS waits at most for the move being made, with one for every
// move ahead of it. The ratio two / one is printed at the end (goal: at most
// 0.5).
//
//   kdrobotd_kdrobotd_counts_bench [--benchmark_repetitions=N] [benchmark flags]
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "programs/kdrobotd/tests/support/robot_fixture.h"

namespace
{

using kd_test::Bytes;
using kd_test::RobotPeer;

// The test fixture as a set-up for one benchmark: its own installation,
// kdserviced, and the library of eight slots (tapes in the first four).
class Domain : public kd_test::RobotFixture
{
  public:
    Domain() { slots = 8; }
    void TestBody() override {}
    bool up(const std::vector<std::string> &env)
    {
        SetUp();
        if (HasFatalFailure()) return false;
        start_domain(env);
        return !HasFatalFailure();
    }
    void down() { TearDown(); }
    uint32_t cookie() { return reserve_library(); }
};

Bytes move_body(const std::string &from, const std::string &to)
{
    Bytes b(static_cast<size_t>(lmp__request_length(QLM__MOVE_REQ_MT)), 0);
    b[1] = 2; // both named by their slot number
    std::memcpy(b.data() + 2, from.c_str(), from.size());
    b[36] = 2;
    std::memcpy(b.data() + 37, to.c_str(), to.size());
    return b;
}

bool open_session(RobotPeer *p, uint32_t cookie)
{
    Bytes open(static_cast<size_t>(lmp__request_length(QLM__OPEN_REQ_MT)), 0);
    return p->connect("vlib") &&
           p->qlm(QLM__SEND_COOKIE_REQ_MT, kd_test::body_with_word(8, 0, cookie)) == 0 &&
           p->qlm(QLM__OPEN_REQ_MT, open) == 0;
}

double mean_ms[2];

void BM_CountsBehindSlowMoves(benchmark::State &state)
{
    const bool two = state.range(0) == 2;
    std::vector<std::string> env = {"KDRVLMOVESLEEP=1"};
    if (!two) env.push_back("KDROBOTD_1QUEUE=1");
    Domain domain;
    if (!domain.up(env)) {
        state.SkipWithError("could not start kdserviced and kdrobotd");
        return;
    }
    uint32_t cookie = domain.cookie();
    std::vector<std::unique_ptr<RobotPeer>> movers;
    RobotPeer asker;
    bool ok = open_session(&asker, cookie);
    for (int i = 0; ok && i < 4; ++i) {
        movers.push_back(std::make_unique<RobotPeer>());
        ok = open_session(movers.back().get(), cookie);
    }
    if (!ok) {
        state.SkipWithError("could not open the sessions");
        asker.close();
        movers.clear();
        domain.down();
        return;
    }
    // Mover i shuttles the tape of slot i + 1 to slot i + 5 and back.
    bool there = false;
    double total = 0;
    int n = 0;
    for (auto _ : state) {
        for (int i = 0; i < 4; ++i) {
            std::string home = std::to_string(i + 1), away = std::to_string(i + 5);
            movers[static_cast<size_t>(i)]->send(LMP_MODULE, QLM__MOVE_REQ_MT,
                                                 there ? move_body(away, home)
                                                       : move_body(home, away));
        }
        auto start = std::chrono::steady_clock::now();
        int code = asker.qlm(QLM__COUNTS_REQ_MT, {});
        double secs =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        state.SetIterationTime(secs);
        total += secs;
        ++n;
        for (auto &m : movers)
            if (m->answer() != 0) code = -1;
        there = !there;
        if (code != 0) {
            state.SkipWithError("a request failed");
            break;
        }
    }
    if (n > 0) mean_ms[two ? 1 : 0] = total * 1000 / n;
    // The connections go while the modules they use are still there.
    asker.close();
    movers.clear();
    domain.down();
}
BENCHMARK(BM_CountsBehindSlowMoves)
    ->Arg(1)
    ->Arg(2)
    ->Iterations(4)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (mean_ms[0] > 0 && mean_ms[1] > 0)
        std::printf(
            "COUNTS behind four slow moves: one queue %.0f ms, two queues %.0f ms, ratio %.2f "
            "(goal: at most 0.5)\n",
            mean_ms[0], mean_ms[1], mean_ms[1] / mean_ms[0]);
    return 0;
}
