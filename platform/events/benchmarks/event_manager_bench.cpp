// Cost of one ev__wait that dispatches a signalled event object behind
// n-1 quiet registrations (the list is scanned and the wait set brought in
// line each round), and the CPU a loop spends on a timer left due: the CPU
// column must stay far below the real time column.
#include <benchmark/benchmark.h>

#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <vector>

#include "platform/events/event_manager.h"

namespace
{

void nothing(int, int, void *, int *) {}

void *h(intptr_t n)
{
    return reinterpret_cast<void *>(n);
}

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

// A daemon with many idle connections: every socket has its read and write
// directions registered, one other socket has data.
void BM_WaitAmongIdleSockets(benchmark::State &state)
{
    ev__init();
    int err = 0;
    std::vector<int> fds;
    for (int i = 0; i < state.range(0); i++) {
        int sv[2];
        socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, sv);
        fds.push_back(sv[0]);
        fds.push_back(sv[1]);
        ev__add(EV_SOCK_READ, sv[0], h(i), nothing, "idle read", &err);
    }
    int busy[2];
    socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, busy);
    (void)!write(busy[1], "x", 1);
    ev__add(EV_SOCK_READ, busy[0], h(0), nothing, "busy read", &err);
    for (auto _ : state) {
        ev__wait(&err);
        if (err != 0) state.SkipWithError("wait failed");
    }
    ev__term();
    for (int fd : fds)
        close(fd);
    close(busy[0]);
    close(busy[1]);
}
BENCHMARK(BM_WaitAmongIdleSockets)->Arg(10)->Arg(400);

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

} // namespace

BENCHMARK_MAIN();
