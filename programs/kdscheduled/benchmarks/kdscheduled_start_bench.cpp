// The scheduler's start over a job state directory: sch__load_job_queue and
// the first main-loop pass (wait-queue examination, finished jobs dropped
// from the cache, dirty state files written) over N job state files, a
// third each waiting for their time, pending resources and finished,
// beside the job manager alone doing the same work on the same files in
// the same program. The runs of a pair alternate and the files are laid
// out again before each run; prints the median ratio of the job manager's
// time to the scheduler's (goal: at least 0.9). Dispatching is suspended:
// the resource queue's run has a benchmark of its own.
//
//   kdscheduled_kdscheduled_start_bench [--files=N (10000)] [benchmark flags]
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "core/config/configuration.h"
#include "core/jobs/job_manager.h"
#include "programs/kdscheduled/sched_daemon.h"
#include "programs/testsupport/bench_domain.h"
#include "testsupport/bench_support.h"

namespace
{

size_t files = 10000;
kd_test::BenchDomain domain;
std::string job_dir;
std::vector<std::string> patterns; // the text after the id line, per kind
std::vector<double> sched_times, manager_times;

void write_text(const std::string &path, const std::string &text)
{
    std::ofstream(path) << text;
}

std::string pattern(int state, int do_time)
{
    rj_job *job = nullptr;
    int err = 0, user = 0;
    rj__make_shell(RJ_TYPE_NULL, &job, &err);
    rj__assign_job_id(nullptr, nullptr, job, &err);
    rj__decode_jobid(job->id, &user, job->seq, &err);
    job->job_state = state;
    job->do_time = do_time;
    rj__log(job, "Job queued.\n");
    rj__write_bs(job, &err);
    char x[RJ_XJOBID_BUF], path[CVCF_PATH_MAX];
    rj__make_xjobid(job, x);
    cvcf__build_name(CVCF_NK_JOB, x, path, sizeof path, CVCF_NO_CREATE, &err);
    job_dir = path;
    job_dir.resize(job_dir.rfind('/'));
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    std::remove(path);
    rj__free(&job);
    std::string text = s.str();
    return text.substr(text.find('\n'));
}

bool set_up()
{
    if (!kd_test::make_bench_domain("/tmp", "kd-sched-bench", {}, &domain)) return false;
    int err = 0;
    if (rj__init() != RJ_VERSION) return false;
    int later = static_cast<int>(time(nullptr)) + 30 * 86400;
    patterns = {pattern(RJ_STATE_PENDING_TIME, later), pattern(RJ_STATE_PENDING_RSRC, 0),
                pattern(RJ_STATE_SUCCEEDED, 0)};
    // Dispatching stays suspended, as the job manager alone runs no
    // resource queue and launches nothing (a launch would need the service
    // daemon); the suspension is taken here, not in the timed pass.
    if (!sch__control(SCH_CTL_SUSPEND, &err)) return false;
    sch__suspended();
    return !job_dir.empty();
}

// Lays the files out afresh (a run rewrites and uncaches some) and empties
// the job tree and queues.
void lay_out()
{
    rj__clear_queues();
    while (rj__thread.first_child != nullptr)
        rj__unlink_and_free(rj__thread.first_child);
    std::string rm = "rm -rf '" + job_dir + "' && mkdir -p '" + job_dir + "'";
    if (std::system(rm.c_str()) != 0) return;
    for (size_t i = 1; i <= files; i++) {
        std::string n = std::to_string(i);
        write_text(job_dir + "/" + n, "id:                 " + n + patterns[i % 3]);
    }
}

double seconds_of(auto body)
{
    auto start = std::chrono::steady_clock::now();
    body();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_SchedulerStart(benchmark::State &state)
{
    for (auto _ : state) {
        state.PauseTiming();
        lay_out();
        state.ResumeTiming();
        sched_times.push_back(seconds_of([] {
            sch__load_job_queue();
            rj__any_finished = 1;
            sch__flag(SCH_W_WAITQ);
            sch__work();
        }));
    }
}

void BM_JobManagerAlone(benchmark::State &state)
{
    for (auto _ : state) {
        state.PauseTiming();
        lay_out();
        state.ResumeTiming();
        manager_times.push_back(seconds_of([] {
            int err = 0;
            rj__load_cache(&err);
            int now = static_cast<int>(time(nullptr));
            for (rj_job *j = rj__eachjob(nullptr); j != nullptr; j = rj__eachjob(j))
                if (j->job_state < RJ_STATE_DEPENDENT) j->job_state = RJ_STATE_PENDING_EXAM;
            for (rj_job *j = rj__eachjob(nullptr); j != nullptr; j = rj__eachjob(j))
                rj__choose_and_addq(j, now);
            rj__uncache_elig(&err);
            rj__exam_waitq(now);
            if (rj__need_update) {
                rj_job *failed = nullptr;
                rj__update_bs(&failed, &err);
            }
        }));
    }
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
        benchmark::RegisterBenchmark(name, fn)->Iterations(1)->Unit(benchmark::kMillisecond);
    };
    for (int i = 0; i < kPairs; i++) {
        if (kd_test::ours_first(size_t(i))) {
            add("SchedulerStart", BM_SchedulerStart);
            add("JobManagerAlone", BM_JobManagerAlone);
        } else {
            add("JobManagerAlone", BM_JobManagerAlone);
            add("SchedulerStart", BM_SchedulerStart);
        }
    }
    benchmark::RunSpecifiedBenchmarks();
    std::vector<double> ratio;
    for (size_t i = 0; i < sched_times.size() && i < manager_times.size(); i++)
        ratio.push_back(manager_times[i] / sched_times[i]);
    std::printf("start over %zu job state files: median ratio of the job manager alone to the "
                "scheduler %.3f (goal: at least 0.9)\n",
                files, kd_test::median(ratio));
    kd_test::print_load_average();
    lay_out();
    rj__term();
    cvcf__term();
    return kd_test::remove_bench_domain(domain) ? 0 : 1;
}
