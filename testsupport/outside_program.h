/* An outside program for tests: a program the tree did not build (a peer
 * implementation, a dissector), started by path with its standard input a
 * pipe the fixture holds, ready once it prints an agreed line, and ended by
 * the fixture: closing the pipe first (programs that serve until their input
 * ends then leave on their own), a kill after a grace time.
 *
 *   kd_test::OutsideProgram peer;
 *   ASSERT_TRUE(peer.start("/path/to/peer", {"-p", "4000"}, {"LD_LIBRARY_PATH=..."}));
 *   ASSERT_TRUE(peer.wait_line("READY"));
 *   ...                                       // the destructor ends it
 *
 * run_program runs one to its end and returns its status and output. */
#ifndef KD_TESTSUPPORT_OUTSIDE_PROGRAM_H
#define KD_TESTSUPPORT_OUTSIDE_PROGRAM_H

#include <chrono>
#include <string>
#include <sys/types.h>
#include <vector>

namespace kd_test
{

class OutsideProgram
{
  public:
    OutsideProgram() = default;
    ~OutsideProgram();
    OutsideProgram(const OutsideProgram &) = delete;
    OutsideProgram &operator=(const OutsideProgram &) = delete;

    // Starts path with args; env entries (NAME=VALUE) are added to the test's
    // environment. Standard output and error are kept for output().
    bool start(const std::string &path, const std::vector<std::string> &args,
               const std::vector<std::string> &env = {});
    // True once the program printed line (a whole line); false when it ends
    // or the time runs out first.
    bool wait_line(const std::string &line,
                   std::chrono::milliseconds timeout = std::chrono::seconds(20));
    // True once the program's output holds text anywhere (a line whose
    // start varies, such as a time stamp); false as wait_line.
    bool wait_text(const std::string &text,
                   std::chrono::milliseconds timeout = std::chrono::seconds(20));
    // Writes text to the program's standard input (false when it is closed
    // or the program stopped reading).
    bool write_input(const std::string &text);
    // Closes the program's standard input.
    void close_input();
    // True when the program ended within the time; *status is its wait status.
    bool wait_exit(int *status, std::chrono::milliseconds timeout = std::chrono::seconds(20));
    std::string output() const;
    pid_t pid() const { return pid_; }

  private:
    void end();
    bool wait_output(const std::string &needle, std::chrono::milliseconds timeout);
    pid_t pid_ = -1;
    int input_fd_ = -1;
    int output_fd_ = -1;
    bool reaped_ = false;
};

struct ProgramResult {
    bool started = false;
    bool finished = false; // false: killed after the time-out
    int status = 0;
    std::string output;
};

// Runs path with args (standard input empty) to its end.
ProgramResult run_program(const std::string &path, const std::vector<std::string> &args,
                          std::chrono::milliseconds timeout = std::chrono::seconds(60));

} // namespace kd_test

#endif
