// The job state directory at scale: rj__load_cache over N cached state
// files, and rj__lcl_enum_xjobs with flag 0x08 over N "-nc" files, each
// beside a loop that only opens and reads the same files. The runs of a
// pair alternate; prints the median ratio of the loop's time to the job
// manager's for each (goal: at least 0.25).
//
//   core_job_manager_bench [--files=N (100000)] [benchmark flags]
#include "core/config/configuration.h"
#include "core/jobs/job_manager.h"
#include "programs/testsupport/bench_domain.h"
#include "testsupport/bench_support.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace
{

// Builds a throwaway domain whose job directory holds two equal sets of generated state files,
// then times four benchmark bodies against it. Each body appends its own measured seconds to one
// of four vectors, and main divides them index by index once all the runs are over. The count must
// be taken from the command line before set_up, which writes twice that many files. The vectors,
// the domain and the directory path are shared by set_up, the bodies and main.
size_t files = 100000;
kd_test::BenchDomain domain;
std::string job_dir;
std::vector<double> load_times, load_loop_times, list_times, list_loop_times;

// The stream is a temporary, so the file is flushed and closed before the call returns.
void write_text(const std::string &path, const std::string &text)
{
    std::ofstream(path) << text;
}

// Lets the job manager write one finished restore job, then clones its text under new ids, so the
// generated files have the format the manager itself writes. False when the domain, the init, the
// job shell or its state file cannot be made.
bool set_up()
{
    if (!kd_test::make_bench_domain("/tmp", "kd-job-bench", {}, &domain)) return false;
    int err = 0;
    if (rj__init() != RJ_VERSION) return false;

    // One real state file as the pattern of all of them.
    rj_job *job = nullptr;
    if (!rj__make_shell(RJ_TYPE_RESTORE, &job, &err)) return false;
    int user = 0;
    rj__assign_job_id(nullptr, nullptr, job, &err);
    // Fills the job's seq from the id just assigned.
    rj__decode_jobid(job->id, &user, job->seq, &err);
    job->job_state = RJ_STATE_SUCCEEDED;
    rj__log(job, "Job completed successfully.\n");
    if (!rj__write_bs(job, &err)) return false;
    char x[RJ_XJOBID_BUF], path[CVCF_PATH_MAX];
    rj__make_xjobid(job, x);
    cvcf__build_name(CVCF_NK_JOB, x, path, sizeof path, CVCF_NO_CREATE, &err);
    job_dir = path;
    // Cuts the path at its last slash, so /a/b/7 leaves /a/b.
    job_dir.resize(job_dir.rfind('/'));
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    std::string text = s.str();
    // The pattern must go, or the directory would hold one file more than the generated ones.
    unlink(path);
    rj__free(&job);
    // The first line carries the id and is replaced; the rest, from its newline on, is shared by
    // all the copies.
    size_t at = text.find('\n');
    std::string tail = text.substr(at);
    // With 3 files the cached ones are 1, 2 and 3 and the others 4-nc, 5-nc and 6-nc, so no id
    // occurs in both sets.
    for (size_t i = 1; i <= files; i++) {
        std::string n = std::to_string(i), m = std::to_string(files + i);
        write_text(job_dir + "/" + n, "id:                 " + n + tail);
        write_text(job_dir + "/" + m + "-nc", "id:                 " + m + tail);
    }
    return true;
}

// Opens and reads every file of the directory whose name ends (or not) in
// "-nc": the least any scan of them must do.
void read_loop(bool uncached)
{
    DIR *d = opendir(job_dir.c_str());
    char buf[8192];
    while (struct dirent *e = readdir(d)) {
        size_t n = std::strlen(e->d_name);
        // The length test keeps the pointer from starting before the name when it is shorter than
        // the suffix.
        bool nc = n > 3 && std::strcmp(e->d_name + n - 3, "-nc") == 0;
        if (e->d_name[0] == '.' || nc != uncached) continue;
        int fd = open((job_dir + "/" + e->d_name).c_str(), O_RDONLY);
        while (read(fd, buf, sizeof buf) > 0) {
        }
        close(fd);
    }
    closedir(d);
}

// Uses the steady clock, so a change of the system's time during a run does not distort the
// result.
double seconds_of(auto body)
{
    auto start = std::chrono::steady_clock::now();
    body();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Only the load is inside the measured call. The jobs it leaves in this thread's list are freed
// with the timer paused, so the next run starts from an empty list again.
void BM_LoadCache(benchmark::State &state)
{
    for (auto _ : state) {
        int err = 0;
        load_times.push_back(seconds_of([&] { rj__load_cache(&err); }));
        state.PauseTiming();
        while (rj__thread.first_child != nullptr)
            rj__unlink_and_free(rj__thread.first_child);
        state.ResumeTiming();
    }
}

void BM_LoadLoop(benchmark::State &state)
{
    for (auto _ : state)
        load_loop_times.push_back(seconds_of([] { read_loop(false); }));
}

// The list is freed after the measured call, so its release does not count in list_times.
void BM_ListFinished(benchmark::State &state)
{
    rj_job_filter f{};
    f.flags = RJ_FILTER_FINISHED;
    for (auto _ : state) {
        tx_text_list *list = nullptr;
        int err = 0;
        list_times.push_back(seconds_of([&] { rj__lcl_enum_xjobs(&f, &list, &err); }));
        tx__free_text_list(&list);
    }
}

void BM_ListLoop(benchmark::State &state)
{
    for (auto _ : state)
        list_loop_times.push_back(seconds_of([] { read_loop(true); }));
}

} // namespace

int main(int argc, char **argv)
{
    files = kd_test::take_flag(argc, argv, "files", files);
    benchmark::Initialize(&argc, argv);
    if (!set_up()) {
        std::fprintf(stderr, "set-up failed\n");
        return 1;
    }
    constexpr int kPairs = 5;
    auto add = [](const char *name, void (*fn)(benchmark::State &)) {
        // One iteration per registration gives one sample per run, which is what lets equal
        // indexes in two vectors stand for the same pair.
        benchmark::RegisterBenchmark(name, fn)->Iterations(1)->Unit(benchmark::kMillisecond);
    };
    for (int i = 0; i < kPairs; i++) {
        // Swapping which side goes first spreads the effect of a warm file cache over both.
        if (kd_test::ours_first(size_t(i))) {
            add("LoadCache", BM_LoadCache);
            add("LoadLoop", BM_LoadLoop);
            add("ListFinished", BM_ListFinished);
            add("ListLoop", BM_ListLoop);
        } else {
            add("LoadLoop", BM_LoadLoop);
            add("LoadCache", BM_LoadCache);
            add("ListLoop", BM_ListLoop);
            add("ListFinished", BM_ListFinished);
        }
    }
    benchmark::RunSpecifiedBenchmarks();
    std::vector<double> load_ratio, list_ratio;
    // Stops at the shorter vector, as a benchmark filter can leave one side without samples. A
    // loop of 1 s against a load of 4 s gives 0.25, so a higher ratio means a faster manager.
    for (size_t i = 0; i < load_times.size() && i < load_loop_times.size(); i++)
        load_ratio.push_back(load_loop_times[i] / load_times[i]);
    for (size_t i = 0; i < list_times.size() && i < list_loop_times.size(); i++)
        list_ratio.push_back(list_loop_times[i] / list_times[i]);
    std::printf("load of %zu files: median ratio of the read loop to rj__load_cache %.3f "
                "(goal: at least 0.25)\n",
                files, kd_test::median(load_ratio));
    std::printf("listing of %zu -nc files: median ratio of the read loop to rj__lcl_enum_xjobs "
                "%.3f (goal: at least 0.25)\n",
                files, kd_test::median(list_ratio));
    kd_test::print_load_average();
    rj__term();
    cvcf__term();
    return kd_test::remove_bench_domain(domain) ? 0 : 1;
}
