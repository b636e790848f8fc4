// lsuser --long of 2,000 users (about 1 MiB) through a background server
// (kdtool -c <key>) beside the same command run directly, the same rounds
// of each, both programs started afresh every round and logged in; the
// ratio is the median time through the server over the direct one (goal:
// at most 1.2).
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
std::vector<double> direct_s, served_s;
size_t users = 2000;

double run(const std::vector<std::string> &args)
{
    const auto start = std::chrono::steady_clock::now();
    kd_test::ToolRun r = kd_test::run_kdtool(args, "", domain->env);
    const auto end = std::chrono::steady_clock::now();
    if (r.status != 0 || r.output.size() < users * 100) {
        std::fprintf(stderr, "run failed (%d): %.200s\n", r.status, r.output.c_str());
        return -1;
    }
    return std::chrono::duration<double>(end - start).count();
}

void bench(benchmark::State &state, bool served, std::vector<double> *times)
{
    std::vector<std::string> args{"-u", "admin", "-p", "pw"};
    if (served) {
        args.push_back("-c");
        args.push_back(key);
    }
    args.push_back("lsuser");
    args.push_back("--long");
    for (auto _ : state) {
        const double s = run(args);
        if (s < 0) {
            state.SkipWithError("kdtool failed");
            break;
        }
        times->push_back(s);
        state.SetIterationTime(s);
    }
}

void BM_Direct(benchmark::State &state)
{
    bench(state, false, &direct_s);
}
void BM_ThroughServer(benchmark::State &state)
{
    bench(state, true, &served_s);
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
                 "@mail.example.com --givenname \"Benchmark User Number " + std::to_string(i) + "\"\n";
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
    benchmark::RegisterBenchmark("BM_Direct", BM_Direct)
        ->Iterations(static_cast<benchmark::IterationCount>(rounds))
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("BM_ThroughServer", BM_ThroughServer)
        ->Iterations(static_cast<benchmark::IterationCount>(rounds))
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    const double direct = kd_test::median(direct_s), served = kd_test::median(served_s);
    if (direct > 0)
        std::printf("lsuser --long of %zu users: direct %.3f s, through the server %.3f s, "
                    "ratio %.2f (goal: at most 1.2)\n",
                    users, direct, served, served / direct);
    kd_test::print_load_average();
    d.down();
    return 0;
}
