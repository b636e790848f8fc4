// The frame test daemon for tests: started in an installation of the test's
// own with standard output a pipe, as a service daemon starts a daemon (it
// prints its interfaces there and leaves the pipe), or on a
// pseudo-terminal (the console), until the fixture ends it.
#ifndef KD_PROGRAMS_DAEMON_TESTS_SUPPORT_FRAME_DAEMON_H
#define KD_PROGRAMS_DAEMON_TESTS_SUPPORT_FRAME_DAEMON_H

#include <string>
#include <sys/types.h>
#include <vector>

#include "programs/testsupport/kdndmpd_server.h"

namespace kd_test
{

// Makes the installation (whose registry this process's KDREGISTRY names)
// its own administrative server, reached at the loopback address: a daemon
// started with KDFRAMETEST_IDENTITY then reads the domain's policies
// itself. False when its identity could not be read or written.
bool make_administrative_server(const NdmpdInstallation &inst);

class FrameDaemon
{
  public:
    enum Mode { kPipe, kTerminal };
    FrameDaemon() = default;
    ~FrameDaemon();
    FrameDaemon(const FrameDaemon &) = delete;
    FrameDaemon &operator=(const FrameDaemon &) = delete;

    // Another program than the test's own daemon, with its log file in the
    // installation's temp directory (a test that runs two daemons).
    void use_program(const std::string &path, const std::string &log_name)
    {
        program_ = path;
        log_name_ = log_name;
    }
    // Starts the program with args (a port of "0" when args is empty) and
    // the installation's environment plus env.
    bool start(const NdmpdInstallation &inst, Mode mode,
               const std::vector<std::string> &args = {"0"},
               const std::vector<std::string> &env = {});
    // The first line on the pipe (the interface list) within the time;
    // the port it names once read.
    bool read_interfaces(int timeout_ms = 20000);
    const std::string &interfaces() const { return interfaces_; }
    int port() const { return port_; }
    // Everything the program wrote until it closed its end or the time
    // passed.
    std::string rest_of_output(int timeout_ms = 20000);
    // On a terminal: writes a line; waits until the output holds text.
    bool type(const std::string &line);
    // Waits until the output holds text at or after offset from.
    bool shows(const std::string &text, int timeout_ms = 20000, size_t from = 0);
    const std::string &seen() const { return seen_; }
    // The wait status once the program ended within the time, else -1.
    int wait_exit(int timeout_ms = 20000);
    void signal(int number);
    pid_t pid() const { return pid_; }
    std::string log() const;
    // Whether the log holds text at or after offset from within the time.
    bool log_shows(const std::string &text, int timeout_ms = 20000, size_t from = 0) const;

  private:
    void end();
    bool read_more(int timeout_ms);
    pid_t pid_ = -1;
    int out_fd_ = -1; // the pipe's or the terminal's own end
    bool reaped_ = false;
    int status_ = -1;
    int port_ = 0;
    std::string interfaces_, seen_, log_path_;
    std::string program_ = FRAME_TEST_DAEMON, log_name_ = "kdframetestd.log";
};

} // namespace kd_test

#endif
