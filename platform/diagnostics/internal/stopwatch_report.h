// The stopwatch's report line, apart from the clocks that feed it.
// Internal to the library (and its tests); not installed.
#ifndef KD_PLATFORM_STOPWATCH_REPORT_H
#define KD_PLATFORM_STOPWATCH_REPORT_H

#ifndef TRVFSP_BUILDING
#error "private header of trvfsp: include the module's public header instead"
#endif

#include <cstdint>
#include <cstdio>

namespace kd::sw
{

struct Scaled {
    double value;
    const char *unit;
};

// A time in microseconds with the largest unit that keeps it at 1 or more.
inline Scaled scale_time(double usec)
{
    if (usec >= 1e6) return {usec / 1e6, "sec"};
    if (usec >= 1e3) return {usec / 1e3, "msec"};
    return {usec, "usec"};
}

inline Scaled scale_rate(double rate)
{
    if (rate >= 1e6) return {rate / 1e6, "MB/S"};
    if (rate >= 1e3) return {rate / 1e3, "KB/S"};
    return {rate, "B/S"};
}

// Formats the report into buf (120 bytes suffice) and returns the rate in
// bytes per second (0 without bytes or without elapsed time).
inline double format_report(char *buf, size_t size, double cpu_usec, double elapsed_usec, int count,
                            uint64_t bytes)
{
    double rate = 0;
    if (bytes > 0 && elapsed_usec > 0) rate = static_cast<double>(bytes) / (elapsed_usec / 1e6);
    Scaled cpu = scale_time(cpu_usec), el = scale_time(elapsed_usec);
    int n;
    if (count < 2) {
        n = snprintf(buf, size, "cpu time: %-3.1f%s; elapsed time: %-3.1f%s", cpu.value, cpu.unit,
                     el.value, el.unit);
    } else {
        Scaled cpu1 = scale_time(cpu_usec / count), el1 = scale_time(elapsed_usec / count);
        n = snprintf(buf, size, "cpu time: %-3.1f%s (%-3.1f%s); elapsed time: %-3.1f%s (%-3.1f%s)",
                     cpu.value, cpu.unit, cpu1.value, cpu1.unit, el.value, el.unit, el1.value,
                     el1.unit);
    }
    size_t pos = n < 0 ? 0 : static_cast<size_t>(n) < size ? static_cast<size_t>(n) : size - 1;
    if (bytes > 0) {
        Scaled r = scale_rate(rate);
        snprintf(buf + pos, size - pos, " (%-3.1f%s)\n", r.value, r.unit);
    } else {
        snprintf(buf + pos, size - pos, "\n");
    }
    return rate;
}

} // namespace kd::sw

#endif
