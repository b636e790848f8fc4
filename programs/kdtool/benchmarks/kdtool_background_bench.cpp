// lsuser --long of 2,000 users (about 1 MiB) through a background server
// (kdtool -c <key>) beside the same command run directly, the two taking
// turns at going first in each round, both programs started afresh every
// round and logged in; the ratio is the median time through the server over
// the direct one (goal: at most 1.2). The same pair for one user shows what
// a run through the server costs before any output: its connections.
//
//   kdtool_kdtool_background_bench [--rounds=N] [--users=N] [benchmark flags]
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "programs/kdtool/tests/support/kdtool_background_domain.h"
#include "testsupport/bench_support.h"

namespace
{

class BenchDomain : public kd_test::Background
{
  public:
    void TestBody() override {}
    bool up()
    {
        SetUp();
        return !HasFatalFailure();
    }
    void down() { TearDown(); }
    using Background::admin;
    using Background::env;
    using Background::launch;
};

BenchDomain *domain = nullptr;
std::string key;
size_t users = 2000;

struct Pair {
    const char *what;
    std::vector<std::string> words;
    size_t least_output; // a shorter output means the run failed
    std::vector<double> direct_s, served_s;
};
Pair listing{"lsuser --long of all users", {"lsuser", "--long"}, 0, {}, {}};
Pair one{"lsuser --long of one user", {"lsuser", "--long", "benchuser0"}, 100, {}, {}};

double run(const Pair &p, bool served)
{
    std::vector<std::string> args{"-u", "admin", "-p", "pw"};
    if (served) {
        args.push_back("-c");
        args.push_back(key);
    }
    args.insert(args.end(), p.words.begin(), p.words.end());
    const auto start = std::chrono::steady_clock::now();
    kd_test::ToolRun r = kd_test::run_kdtool(args, "", domain->env);
    const auto end = std::chrono::steady_clock::now();
    if (r.status != 0 || r.output.size() < p.least_output) {
        std::fprintf(stderr, "run failed (%d): %.200s\n", r.status, r.output.c_str());
        return -1;
    }
    return std::chrono::duration<double>(end - start).count();
}

// One round: both sides, the served one first in every other round.
void bench(benchmark::State &state, Pair *p)
{
    for (auto _ : state) {
        const bool served_first = kd_test::ours_first(p->served_s.size());
        double direct = 0, served = 0;
        for (int side = 0; side < 2; ++side) {
            if ((side == 0) == served_first)
                served = run(*p, true);
            else
                direct = run(*p, false);
        }
        if (direct < 0 || served < 0) {
            state.SkipWithError("kdtool failed");
            break;
        }
        p->direct_s.push_back(direct);
        p->served_s.push_back(served);
        state.SetIterationTime(served);
    }
}

void BM_ThroughServer(benchmark::State &state)
{
    bench(state, &listing);
}
void BM_OneUserThroughServer(benchmark::State &state)
{
    bench(state, &one);
}

void report(const Pair &p, const char *goal)
{
    const double direct = kd_test::median(p.direct_s), served = kd_test::median(p.served_s);
    std::vector<double> ratios;
    for (size_t i = 0; i < p.direct_s.size(); ++i)
        ratios.push_back(p.served_s[i] / p.direct_s[i]);
    if (direct > 0)
        std::printf("%s: direct %.3f s, through the server %.3f s (%+.3f s), ratio %.2f, "
                    "median of the rounds' ratios %.2f%s\n",
                    p.what, direct, served, served - direct, served / direct,
                    kd_test::median(ratios), goal);
}

} // namespace

int main(int argc, char **argv)
{
    const size_t rounds = kd_test::take_flag(argc, argv, "rounds", 5);
    users = kd_test::take_flag(argc, argv, "users", 2000);
    ::testing::InitGoogleTest(&argc, argv);
    benchmark::Initialize(&argc, argv);
    BenchDomain d;
    domain = &d;
    if (!d.up()) {
        std::fprintf(stderr, "could not set the domain up\n");
        return 1;
    }
    // The users, made in one session: one mkuser line each.
    std::string lines;
    for (size_t i = 0; i < users; ++i)
        lines += "mkuser benchuser" + std::to_string(i) +
                 " --class user --password pw12345 --unixname benchuser" + std::to_string(i) +
                 " --email benchuser" + std::to_string(i) +
                 "@mail.example.com --givenname \"Benchmark User Number " + std::to_string(i) +
                 "\"\n";
    kd_test::OutsideProgram maker;
    if (!maker.start(KDTOOL_PROGRAM, {"-u", "admin", "-p", "pw"}, d.env)) return 1;
    maker.write_input(lines);
    maker.close_input();
    int status = 0;
    if (!maker.wait_exit(&status, std::chrono::seconds(1800)) ||
        maker.output().find("Error") != std::string::npos) {
        std::fprintf(stderr, "making the users failed: %.300s\n", maker.output().c_str());
        return 1;
    }
    key = d.launch();
    if (key.empty()) return 1;
    listing.least_output = users * 100;
    for (auto *b :
         {benchmark::RegisterBenchmark("BM_ThroughServer", BM_ThroughServer),
          benchmark::RegisterBenchmark("BM_OneUserThroughServer", BM_OneUserThroughServer)})
        b->Iterations(static_cast<benchmark::IterationCount>(rounds))
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    report(listing, " (goal: at most 1.2)");
    report(one, "");
    kd_test::print_load_average();
    d.down();
    return 0;
}
