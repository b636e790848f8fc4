// Process-wide stopwatch over process CPU time and a steady clock.
#include "platform/diagnostics/stopwatch.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "platform/diagnostics/internal/stopwatch_report.h"

namespace
{

// One per process, used by one thread at a time.
double g_cpu_usec = 0;
double g_wall_usec = 0;

double clock_usec(clockid_t id)
{
    struct timespec ts;
    clock_gettime(id, &ts);
    return static_cast<double>(ts.tv_sec) * 1e6 + static_cast<double>(ts.tv_nsec) / 1e3;
}

} // namespace

void sw_start(void)
{
    g_cpu_usec = clock_usec(CLOCK_PROCESS_CPUTIME_ID);
    g_wall_usec = clock_usec(CLOCK_MONOTONIC);
}

double sw_stop(int fd, int count, uint64_t bytes)
{
    double cpu = clock_usec(CLOCK_PROCESS_CPUTIME_ID) - g_cpu_usec;
    double elapsed = clock_usec(CLOCK_MONOTONIC) - g_wall_usec;
    char text[120];
    double rate = kd::sw::format_report(text, sizeof(text), cpu, elapsed, count, bytes);
    if (fd >= 0) {
        size_t len = strlen(text);
        ssize_t w;
        do {
            w = write(fd, text, len);
        } while (w < 0 && errno == EINTR);
    }
    sw_start();
    return rate;
}
