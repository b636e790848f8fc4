/* What the benchmark programs share: the median of alternating rounds, which
 * side goes first in a round, the load average to print beside a ratio, and
 * their own "--name=value" options taken out of argv before Google
 * Benchmark reads it. Header only (the benchmarks link no test library). */
#ifndef KD_TESTSUPPORT_BENCH_SUPPORT_H
#define KD_TESTSUPPORT_BENCH_SUPPORT_H

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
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
