/* Helper processes for tests: a second process started by name from the test
 * binary itself (re-run with "--kd-helper=<name>"), waited on for its ready
 * line with a time-out, and ended by the fixture that owns it.
 *
 *   KD_TEST_HELPER(echo_server) {            // runs in the helper process
 *       ... listen ...;
 *       kd_test::helper_ready();             // the test's wait_ready returns
 *       ... serve ...;
 *       return 0;                            // the helper's exit code
 *   }
 *
 *   kd_test::HelperProcess server;
 *   ASSERT_TRUE(server.start("echo_server", {"port", "0"}));
 *   ASSERT_TRUE(server.wait_ready());
 *   ...                                       // the destructor ends it
 */
#ifndef KD_TESTSUPPORT_HELPER_PROCESS_H
#define KD_TESTSUPPORT_HELPER_PROCESS_H

#include <chrono>
#include <csignal>
#include <functional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace kd_test
{

// The body of a helper: its arguments (after the name), its exit code.
using HelperMain = int (*)(int argc, char **argv);

struct HelperRegistration {
    HelperRegistration(const char *name, HelperMain body);
};

#define KD_TEST_HELPER(name)                                                                       \
    static int kd_test_helper_##name(int argc, char **argv);                                       \
    static const ::kd_test::HelperRegistration kd_test_helper_reg_##name(#name,                    \
                                                                         kd_test_helper_##name);   \
    static int kd_test_helper_##name([[maybe_unused]] int argc, [[maybe_unused]] char **argv)

// In a helper: writes the ready line the test waits for. Does nothing in a
// process that was not started as a helper.
void helper_ready();

// Runs the helper named by argv[1] ("--kd-helper=<name>") and returns its
// exit code, or returns -1 when argv names no helper. The test main calls it.
int run_helper_main(int argc, char **argv);

// The path of the running test program, for code under test that starts a
// helper by path ("<path> --kd-helper=<name> ...").
std::string test_program_path();

struct HelperOptions {
    std::vector<std::string> env;   // NAME=VALUE entries added to (or replacing) the test's
    std::vector<std::string> unset; // names removed from the helper's environment
    bool capture_output = true;     // standard output and error kept for output()
    std::string stdin_text;         // given on standard input (else /dev/null)
};

class HelperProcess
{
  public:
    HelperProcess() = default;
    ~HelperProcess();
    HelperProcess(const HelperProcess &) = delete;
    HelperProcess &operator=(const HelperProcess &) = delete;

    bool start(const std::string &name, const std::vector<std::string> &args = {},
               const HelperOptions &options = {});
    // True once the helper has written its ready line; false when it exits or
    // the time runs out first.
    bool wait_ready(std::chrono::milliseconds timeout = std::chrono::seconds(20));
    // True when the helper ended within the time; *status is its wait status.
    bool wait_exit(int *status, std::chrono::milliseconds timeout = std::chrono::seconds(60));
    // True once done() holds, looked at again each time the helper writes
    // output; false when the time runs out first or the helper ended
    // without it.
    bool until_output(const std::function<bool()> &done,
                      std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;
    // Sends a signal to a running helper.
    void signal(int sig = SIGTERM);
    // Standard output and error of the helper so far.
    std::string output() const;
    pid_t pid() const { return pid_; }
    // The caller reaps the process from now on (the fixture leaves it alone).
    pid_t release();

  private:
    void end();
    pid_t pid_ = -1;
    int ready_fd_ = -1;
    int output_fd_ = -1;
    bool reaped_ = false;
};

struct HelperResult {
    bool finished = false; // false: killed after the time-out
    int status = 0;        // wait status
    std::string output;
};

// Starts a helper, waits for it to end and returns what it did.
HelperResult run_helper(const std::string &name, const std::vector<std::string> &args = {},
                        const HelperOptions &options = {},
                        std::chrono::milliseconds timeout = std::chrono::seconds(60));

bool exited_with(int status, int code);
bool killed_by(int status, int sig);

} // namespace kd_test

#endif
