// One resource queue run over N queued backup jobs of one priority with D
// free virtual drives (online, automount, attached to this host), beside
// the job manager alone checking each job's requirements once and each
// job-drive pair once (rj__rsrc_satisfied, rj__rsrc_device_match) in the
// same program. No service daemon runs here, so each reservation is
// refused at once; the run still scores every pair and takes every drive
// off the list, as it does when reservations succeed. Prints the median
// ratio of the job manager's time to the run's (goal: at least 0.25).
//
//   kdscheduled_kdscheduled_rsrcq_bench [--jobs=N (10000)] [--drives=D (20)]
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "core/config/configuration.h"
#include "core/jobs/job_manager.h"
#include "core/objects/device_objects.h"
#include "core/objects/object_store.h"
#include "platform/memory/memory.h"
#include "programs/kdscheduled/sched_daemon.h"
#include "programs/testsupport/bench_domain.h"
#include "testsupport/bench_support.h"

namespace
{

size_t jobs = 10000, drives = 20;
kd_test::BenchDomain domain;
std::vector<rj_job *> queued;
std::vector<qob_object *> devices;
std::vector<double> sched_times, manager_times;

bool set_up()
{
    if (!kd_test::make_bench_domain("/tmp", "kd-rsrcq-bench", {}, &domain)) return false;
    int err = 0;
    if (rj__init() != RJ_VERSION || qde__init() != QDE_VERSION) return false;
    qob__local_set_cvserviced(QOB_MODE_LOCAL);
    if (!qde__local_setup(&err)) return false;
    for (size_t i = 0; i < drives; ++i) {
        std::string name = "vtape" + std::to_string(i);
        qob_object *request = nullptr, *made = nullptr;
        if (!qob__make_shell(QOB_TYPE_DEVICE, name.c_str(), &request, &err)) return false;
        auto *d = reinterpret_cast<qde_device *>(request);
        d->zantu_port = d->zan_id = -1;
        d->flags = QDE_KIND_TAPE | 0x10; // automount
        d->in_service = 1;
        qde__add_attachment(d, &domain.host, ("/dev/" + name).c_str(), nullptr, &err);
        if (!qob__local_create(request, &made, &err)) return false;
        qob__free(request);
        devices.push_back(made);
    }
    static const uu_uuid none{};
    for (size_t i = 0; i < jobs; ++i) {
        rj_job *j = nullptr;
        if (!rj__make_shell(RJ_TYPE_BACKUP, &j, &err)) return false;
        if (!rj__assign_job_id("root", nullptr, j, &err)) return false;
        j->flags |= RJ_FLAG_IGNORE_BW;
        j->type_data = mm__calloc("DVrj/bu job data", 1, static_cast<int>(sizeof(rj_bu_data)));
        if (!rj__add_rsrc(&j->resources, 1, RJ_RSRC_DEVICE, 0, &none, &none, nullptr, &err))
            return false;
        queued.push_back(j);
    }
    return true;
}

// Every job waits for resources again, in the same order.
void requeue()
{
    rj__clear_queues();
    for (rj_job *j : queued) {
        if (j->queue != nullptr) rj__rmq(j);
        j->job_state = RJ_STATE_PENDING_RSRC;
        j->defer_code = 0;
        rj__addq(&rj__rsrcq, nullptr, j);
    }
}

double seconds_of(auto body)
{
    auto start = std::chrono::steady_clock::now();
    body();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_ResourceQueueRun(benchmark::State &state)
{
    for (auto _ : state) {
        state.PauseTiming();
        requeue();
        state.ResumeTiming();
        sched_times.push_back(seconds_of([] { sch__run_rsrc_queue(); }));
    }
}

void BM_JobManagerAlone(benchmark::State &state)
{
    for (auto _ : state) {
        state.PauseTiming();
        requeue();
        state.ResumeTiming();
        manager_times.push_back(seconds_of([] {
            int matched = 0;
            for (rj_job *j = rj__rsrcq.head; j != nullptr; j = j->queue_next) {
                for (rj_rsrc *r = j->resources; r != nullptr; r = r->next)
                    r->available = 3;
                rj__rsrc_satisfied(j);
                for (const qob_object *d : devices)
                    matched += rj__rsrc_device_match(j->resources,
                                                     reinterpret_cast<const qde_device *>(d));
            }
            benchmark::DoNotOptimize(matched);
        }));
    }
}

} // namespace

int main(int argc, char **argv)
{
    jobs = kd_test::take_flag(argc, argv, "jobs", jobs);
    drives = kd_test::take_flag(argc, argv, "drives", drives);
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
            add("ResourceQueueRun", BM_ResourceQueueRun);
            add("JobManagerAlone", BM_JobManagerAlone);
        } else {
            add("JobManagerAlone", BM_JobManagerAlone);
            add("ResourceQueueRun", BM_ResourceQueueRun);
        }
    }
    benchmark::RunSpecifiedBenchmarks();
    std::vector<double> ratio;
    for (size_t i = 0; i < sched_times.size() && i < manager_times.size(); i++)
        ratio.push_back(manager_times[i] / sched_times[i]);
    std::printf("resource queue run over %zu jobs and %zu drives: median ratio of the job "
                "manager alone to the run %.3f (goal: at least 0.25)\n",
                jobs, drives, kd_test::median(ratio));
    kd_test::print_load_average();
    rj__clear_queues();
    for (rj_job *j : queued)
        rj__free(&j);
    int err = 0;
    qde__local_teardown(&err);
    qde__term();
    rj__term();
    cvcf__term();
    return kd_test::remove_bench_domain(domain) ? 0 : 1;
}
