// The connection manager's trace lines, collected for a test to look at.
#ifndef KD_CORE_MESSAGING_TESTS_TRACE_LINES_H
#define KD_CORE_MESSAGING_TESTS_TRACE_LINES_H

#include <string>
#include <vector>

namespace kd_test
{

// The lines traced since the test last cleared them.
inline std::vector<std::string> &trace_lines()
{
    static std::vector<std::string> lines;
    return lines;
}

// The trace function to hand to cvd__set_db_flags.
inline void collect_trace(int, const char *text)
{
    trace_lines().emplace_back(text);
}

inline bool traced(const std::string &line)
{
    for (const std::string &t : trace_lines())
        if (t == line) return true;
    return false;
}

} // namespace kd_test

#endif
