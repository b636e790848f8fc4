// The event loop beside a minimal epoll loop, in one run: one ready socket
// among 0, 10, 400 and 4,000 idle socket registrations, and a ping-pong of
// one byte over a socketpair. Repetitions are interleaved; the closing table
// gives the medians and each ratio (epoll time / event-manager time, 1.0 is
// parity). Also: one signalled event object behind quiet registrations, and
// the CPU a loop spends on a timer left due (CPU far below real time).
#include "testsupport/bench_support.h"
#include <benchmark/benchmark.h>

#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "platform/events/event_manager.h"

namespace
{

void nothing(int, int, void *, int *) {}

void *h(intptr_t n)
{
    return reinterpret_cast<void *>(n);
}

/* Socket pairs that stay idle; the first end of each is what is waited on. */
class IdleSockets
{
  public:
    explicit IdleSockets(int64_t count)
    {
        for (int64_t i = 0; i < count; i++) {
            int sv[2];
            if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, sv) != 0) break;
            fds_.push_back(sv[0]);
            fds_.push_back(sv[1]);
        }
    }
    ~IdleSockets()
    {
        for (int fd : fds_)
            close(fd);
    }
    size_t size() const { return fds_.size() / 2; }
    int watched(size_t i) const { return fds_[2 * i]; }

  private:
    std::vector<int> fds_;
};

/* A socket that always has a byte to read (its callback leaves it there). */
struct ReadySocket {
    ReadySocket()
    {
        socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, sv);
        (void)!write(sv[1], "x", 1);
    }
    ~ReadySocket()
    {
        close(sv[0]);
        close(sv[1]);
    }
    int sv[2];
};

void BM_EvReadyAmongIdle(benchmark::State &state)
{
    IdleSockets idle(state.range(0));
    ReadySocket ready;
    ev__init();
    int err = 0;
    for (size_t i = 0; i < idle.size(); i++)
        ev__add(EV_SOCK_READ, idle.watched(i), h(1), nothing, "idle", &err);
    if (ev__add(EV_SOCK_READ, ready.sv[0], h(2), nothing, "ready", &err) == 0 ||
        idle.size() != static_cast<size_t>(state.range(0)))
        state.SkipWithError("set-up failed");
    for (auto _ : state) {
        ev__wait(&err);
        if (err != 0) state.SkipWithError("wait failed");
    }
    ev__term();
}
BENCHMARK(BM_EvReadyAmongIdle)->Arg(0)->Arg(10)->Arg(400)->Arg(4000);

/* The reference: one epoll set, each wait hands its first ready descriptor
 * to a callback. */
struct MinimalLoop {
    MinimalLoop() : epoll(epoll_create1(EPOLL_CLOEXEC)) {}
    ~MinimalLoop() { close(epoll); }
    void watch(int fd)
    {
        struct epoll_event ev = {};
        ev.events = EPOLLIN;
        ev.data.fd = fd;
        epoll_ctl(epoll, EPOLL_CTL_ADD, fd, &ev);
    }
    int wait_once(void (*callback)(int fd))
    {
        struct epoll_event events[64];
        int n = epoll_wait(epoll, events, 64, -1);
        if (n > 0) callback(events[0].data.fd);
        return n;
    }
    int epoll;
};

void raw_nothing(int) {}

void BM_EpollReadyAmongIdle(benchmark::State &state)
{
    IdleSockets idle(state.range(0));
    ReadySocket ready;
    MinimalLoop loop;
    for (size_t i = 0; i < idle.size(); i++)
        loop.watch(idle.watched(i));
    loop.watch(ready.sv[0]);
    for (auto _ : state) {
        if (loop.wait_once(raw_nothing) <= 0) state.SkipWithError("wait failed");
    }
}
BENCHMARK(BM_EpollReadyAmongIdle)->Arg(0)->Arg(10)->Arg(400)->Arg(4000);

/* One byte goes back and forth: each side reads it and sends it on, so each
 * wait finds the other side readable. */
void pass_on(int fd)
{
    char c;
    if (read(fd, &c, 1) == 1) (void)!write(fd, &c, 1);
}

void ev_pass_on(int, int value, void *, int *)
{
    pass_on(value);
}

void BM_EvPingPong(benchmark::State &state)
{
    int sv[2];
    socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, sv);
    ev__init();
    int err = 0;
    ev__add(EV_SOCK_READ, sv[0], h(1), ev_pass_on, "ping", &err);
    ev__add(EV_SOCK_READ, sv[1], h(2), ev_pass_on, "pong", &err);
    (void)!write(sv[1], "x", 1);
    for (auto _ : state) {
        ev__wait(&err);
        if (err != 0) state.SkipWithError("wait failed");
    }
    ev__term();
    close(sv[0]);
    close(sv[1]);
}
BENCHMARK(BM_EvPingPong);

void BM_EpollPingPong(benchmark::State &state)
{
    int sv[2];
    socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, sv);
    {
        MinimalLoop loop;
        loop.watch(sv[0]);
        loop.watch(sv[1]);
        (void)!write(sv[1], "x", 1);
        for (auto _ : state) {
            if (loop.wait_once(pass_on) <= 0) state.SkipWithError("wait failed");
        }
    }
    close(sv[0]);
    close(sv[1]);
}
BENCHMARK(BM_EpollPingPong);

void BM_WaitDispatchesOneObject(benchmark::State &state)
{
    ev__init();
    int err = 0, quiet = -1, busy = -1;
    ev__create_event_object(EV_MANUAL_RESET, EV_NOT_SIGNALLED, &quiet, &err);
    ev__create_event_object(EV_MANUAL_RESET, EV_SIGNALLED, &busy, &err);
    for (int i = 1; i < state.range(0); i++)
        ev__add(EV_EVENT, quiet, h(i), nothing, "quiet", &err);
    ev__add(EV_EVENT, busy, h(0), nothing, "busy", &err);
    for (auto _ : state) {
        ev__wait(&err);
        if (err != 0) state.SkipWithError("wait failed");
    }
    ev__term();
    ev__close_event_object(quiet, &err);
    ev__close_event_object(busy, &err);
}
BENCHMARK(BM_WaitDispatchesOneObject)->Arg(1)->Arg(63)->Arg(1000)->Arg(4032);

void BM_LoopOnATimerLeftDue(benchmark::State &state)
{
    ev__init();
    int err = 0;
    ev__add(EV_REL_TIME, 10, h(1), nothing, "never refreshed", &err);
    for (auto _ : state)
        ev__wait(&err);
    ev__term();
}
BENCHMARK(BM_LoopOnATimerLeftDue)->UseRealTime()->Iterations(50)->Unit(benchmark::kMillisecond);

/* Keeps the real time of every repetition, by benchmark and argument. */
class RatioReporter : public benchmark::ConsoleReporter
{
  public:
    void ReportRuns(const std::vector<Run> &runs) override
    {
        for (const Run &r : runs) {
            if (r.error_occurred) continue;
            const std::string key = r.run_name.function_name + "/" + r.run_name.args;
            if (r.run_type == Run::RT_Iteration)
                times_[key].push_back(r.GetAdjustedRealTime());
            else if (r.aggregate_name == "median")
                medians_[key] = r.GetAdjustedRealTime();
        }
        ConsoleReporter::ReportRuns(runs);
    }

    double median(const std::string &name) const
    {
        auto m = medians_.find(name);
        if (m != medians_.end()) return m->second;
        auto it = times_.find(name);
        if (it == times_.end() || it->second.empty()) return 0;
        std::vector<double> v = it->second;
        std::sort(v.begin(), v.end());
        return v[v.size() / 2];
    }

    void print_ratio(const char *label, const std::string &ev, const std::string &reference) const
    {
        double e = median(ev), r = median(reference);
        if (e <= 0 || r <= 0) return;
        std::printf("%-34s %10.1f ns %10.1f ns   %5.2f\n", label, e, r, r / e);
    }

  private:
    std::map<std::string, std::vector<double>> times_;
    std::map<std::string, double> medians_;
};

} // namespace

int main(int argc, char **argv)
{
    /* 4,000 socket pairs need more than the usual 1,024 descriptors. */
    struct rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
    std::vector<char *> args(argv, argv + argc);
    char repetitions[] = "--benchmark_repetitions=9";
    char interleave[] = "--benchmark_enable_random_interleaving=true";
    char min_time[] = "--benchmark_min_time=0.05";
    bool asked = false;
    for (int i = 1; i < argc; i++)
        asked |= std::string(argv[i]).rfind("--benchmark_repetitions", 0) == 0;
    if (!asked) {
        args.insert(args.begin() + 1, {repetitions, interleave, min_time});
    }
    int count = static_cast<int>(args.size());
    benchmark::Initialize(&count, args.data());
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    std::printf("\nmedian per wait                    event mgr      epoll   ratio\n");
    for (const char *n : {"0", "10", "400", "4000"}) {
        std::string label = std::string("one ready among ") + n + " idle sockets";
        reporter.print_ratio(label.c_str(), std::string("BM_EvReadyAmongIdle/") + n,
                             std::string("BM_EpollReadyAmongIdle/") + n);
    }
    reporter.print_ratio("ping-pong over a socketpair", "BM_EvPingPong/", "BM_EpollPingPong/");
    kd_test::print_load_average();
    benchmark::Shutdown();
    return 0;
}
