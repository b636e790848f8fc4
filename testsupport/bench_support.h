/* What the benchmark programs share: the median of alternating rounds and
 * their own "--name=value" options taken out of argv before Google
 * Benchmark reads it. Header only (the benchmarks link no test library). */
#ifndef KD_TESTSUPPORT_BENCH_SUPPORT_H
#define KD_TESTSUPPORT_BENCH_SUPPORT_H

#include <algorithm>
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
