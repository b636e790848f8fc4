/* What the benchmark programs share: the median of alternating rounds, which
 * side goes first in a round, the load average to print beside a ratio, the
 * processor time of a thread or of a server process, and their own
 * "--name=value" options taken out of argv before Google Benchmark reads it.
 * Header only (the benchmarks link no test library). */
#ifndef KD_TESTSUPPORT_BENCH_SUPPORT_H
#define KD_TESTSUPPORT_BENCH_SUPPORT_H

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>
#include <vector>

namespace kd_test
{

// The middle value (the mean of the two middle values for an even count).
inline double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    size_t n = v.size();
    if (n == 0) return 0;
    return n % 2 != 0 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Whether our side goes first in round r (counted from 0). The sides take
// turns, so that neither always meets the colder cache or the other's dirty
// pages.
inline bool ours_first(size_t round)
{
    return round % 2 == 0;
}

// "load average 1.23 0.98 0.76" (1, 5 and 15 minutes): a ratio means little
// without what else the machine was doing.
inline std::string load_average()
{
    double one = -1, five = -1, fifteen = -1;
    if (FILE *f = std::fopen("/proc/loadavg", "r")) {
        if (std::fscanf(f, "%lf %lf %lf", &one, &five, &fifteen) != 3) one = five = fifteen = -1;
        std::fclose(f);
    }
    char text[64];
    if (one < 0)
        std::snprintf(text, sizeof text, "load average unknown");
    else
        std::snprintf(text, sizeof text, "load average %.2f %.2f %.2f", one, five, fifteen);
    return text;
}

// Prints the load average on a line of its own, after a block of ratios.
inline void print_load_average()
{
    std::printf("%s\n", load_average().c_str());
    std::fflush(stdout);
}

// Processor seconds of the calling thread.
inline double thread_cpu_seconds()
{
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// User and system seconds of a process (a server beside the benchmark), read
// from /proc in clock ticks; 0 when it cannot be read.
inline double process_cpu_seconds(pid_t pid)
{
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
    std::string text;
    if (FILE *f = std::fopen(path, "r")) {
        char buf[1024];
        size_t n = 0;
        while ((n = std::fread(buf, 1, sizeof buf, f)) > 0)
            text.append(buf, n);
        std::fclose(f);
    }
    // The name in parentheses may hold spaces and parentheses itself.
    size_t at = text.rfind(')');
    if (at == std::string::npos || at + 2 > text.size()) return 0;
    unsigned long utime = 0, stime = 0;
    // After the name: state, then 10 fields before utime and stime.
    if (std::sscanf(text.c_str() + at + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu",
                    &utime, &stime) != 2)
        return 0;
    return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Takes "--name=value" out of argv; the fallback when absent or not positive.
inline size_t take_flag(int &argc, char **argv, const char *name, size_t fallback)
{
    std::string prefix = std::string("--") + name + "=";
    for (int k = 1; k < argc; ++k) {
        if (std::strncmp(argv[k], prefix.c_str(), prefix.size()) != 0) continue;
        size_t value = std::strtoull(argv[k] + prefix.size(), nullptr, 10);
        for (int j = k; j + 1 < argc; ++j)
            argv[j] = argv[j + 1];
        --argc;
        return value > 0 ? value : fallback;
    }
    return fallback;
}

} // namespace kd_test

#endif
