// kdtool on a terminal of its own: a pseudo-terminal whose far side is the
// program's controlling terminal and standard input, output and error. The
// test types lines and waits for text to show.
#ifndef KD_PROGRAMS_KDTOOL_TESTS_SUPPORT_KDTOOL_TERMINAL_H
#define KD_PROGRAMS_KDTOOL_TESTS_SUPPORT_KDTOOL_TERMINAL_H

#include <chrono>
#include <string>
#include <sys/types.h>
#include <vector>

namespace kd_test
{

class ToolTerminal
{
  public:
    ToolTerminal() = default;
    ~ToolTerminal();
    ToolTerminal(const ToolTerminal &) = delete;
    ToolTerminal &operator=(const ToolTerminal &) = delete;

    // Starts path with args (env added to the test's environment).
    bool start(const std::string &path, const std::vector<std::string> &args,
               const std::vector<std::string> &env = {});
    // Types text as a user would.
    bool type(const std::string &text);
    // True once the screen shows text after what earlier waits took;
    // false when the program ends or the time runs out first.
    bool wait_for(const std::string &text,
                  std::chrono::milliseconds timeout = std::chrono::seconds(20));
    // True once the program turned the terminal's echo off (a password
    // prompt): what is typed before then would show, or be flushed.
    bool wait_echo_off(std::chrono::milliseconds timeout = std::chrono::seconds(20));
    // The exit status once the program ended (-1 otherwise).
    int wait_exit(std::chrono::milliseconds timeout = std::chrono::seconds(20));
    // The program's process id (-1 before start).
    pid_t pid() const { return pid_; }
    // Everything the terminal showed.
    const std::string &screen() const { return screen_; }

  private:
    void drain(int timeout_ms);
    int master_ = -1;
    pid_t pid_ = -1;
    bool reaped_ = false;
    int status_ = 0;
    std::string screen_;
    size_t seen_ = 0;
};

} // namespace kd_test

#endif
