// What a tool prints through the terminal calls, collected as
// "<level>:<prefix><text>" for the tests that check its lines, and the
// lines it reads, typed in advance. Header only.
#ifndef KD_CORE_TESTSUPPORT_TERMINAL_CAPTURE_H
#define KD_CORE_TESTSUPPORT_TERMINAL_CAPTURE_H

#include "platform/logs/terminal_output.h"

#include <cstdio>
#include <cstring>
#include <deque>
#include <string>

namespace kd_test
{

// The lines collected since the capture started (or was cleared).
inline std::string &captured_terminal()
{
    static std::string text;
    return text;
}

inline int capture_terminal_line(int level, const char *prefix, const char *text)
{
    captured_terminal() += std::to_string(level) + ":" + (prefix != nullptr ? prefix : "") + text;
    return 1;
}

// Collects the thread's terminal output from now on, from nothing.
inline void start_terminal_capture()
{
    static const tio__callbacks callbacks{capture_terminal_line, nullptr};
    captured_terminal().clear();
    tio__set_callback(&callbacks);
}

inline void stop_terminal_capture()
{
    tio__set_callback(nullptr);
}

// Lines the terminal reads, one per read; an empty deque reads as a
// failed read.
inline std::deque<std::string> &typed_lines()
{
    static std::deque<std::string> lines;
    return lines;
}

inline int read_typed_line(int, char *buf, int size)
{
    if (typed_lines().empty()) return -1;
    std::snprintf(buf, size_t(size), "%s", typed_lines().front().c_str());
    typed_lines().pop_front();
    return int(std::strlen(buf));
}

} // namespace kd_test

#endif
