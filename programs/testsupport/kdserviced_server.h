// kdserviced for tests: an installation of the test's own in a scratch
// directory (as make_ndmpd_installation lays it out: registry, configuration
// naming its directories, this host's identity file), and the real program
// started in it in the foreground (-f) on a port taken from the test's
// TakenPorts, until the fixture stops it. The test process's clients find it
// where this host's service daemon listens: port 400 of the loopback
// addresses is mapped to it (TBR_MAP_ variables, set by map_service_port).
//
//   kd_test::ScratchDir dir;
//   kd_test::NdmpdInstallation inst;
//   ASSERT_TRUE(kd_test::make_serviced_installation(dir.path(), &inst));
//   kd_test::ServicedServer daemon;
//   ASSERT_TRUE(daemon.start(KDSERVICED_PROGRAM, inst));
//   daemon.map_service_port();
//   ... cvd__connect... to the local host's component 10 ...
//   daemon.kill_hard();            // SIGKILL: rock file and port left behind
//   ASSERT_TRUE(daemon.restart()); // the same command line on the same port
#ifndef KD_PROGRAMS_TESTSUPPORT_KDSERVICED_SERVER_H
#define KD_PROGRAMS_TESTSUPPORT_KDSERVICED_SERVER_H

#include <string>
#include <vector>

#include "programs/testsupport/kdndmpd_server.h"
#include "testsupport/outside_program.h"

namespace kd_test
{

// The installation of make_ndmpd_installation; the service daemon's log is
// kdserviced.log in its temp directory.
bool make_serviced_installation(const std::string &root, NdmpdInstallation *out,
                                bool host_id = true);
std::string serviced_log(const NdmpdInstallation &inst);

class ServicedServer
{
  public:
    ServicedServer() = default;
    ~ServicedServer();
    ServicedServer(const ServicedServer &) = delete;
    ServicedServer &operator=(const ServicedServer &) = delete;

    // Starts program -f [args] -p <port> with the installation's environment
    // (and env), and returns once it listens and has published its
    // interfaces; false when it ends first or 30 seconds pass.
    bool start(const std::string &program, const NdmpdInstallation &inst,
               const std::vector<std::string> &args = {}, const std::vector<std::string> &env = {});
    // Starts the same command line again on the same port.
    bool restart();
    // Ends the program with SIGKILL and reaps it.
    void kill_hard();
    // Ends the program with SIGTERM; its wait status, -1 when not running.
    int stop();
    // Maps port 400 of the loopback addresses to the daemon's port in this
    // process's environment.
    void map_service_port() const;
    // From the next start on, the program's environment maps port 400 of
    // the loopback addresses to its own port, so that the programs it
    // starts (kdndmpd) reach it as this host's service daemon; and of the
    // IPv4 addresses also (an administrative server's address, say).
    void map_own_port(const std::vector<std::string> &also = {})
    {
        map_own_port_ = true;
        also_mapped_ = also;
    }
    int port() const { return port_; }
    int pid() const { return program_.pid(); }
    std::string output() const { return program_.output(); }
    // The console's standard input: lines typed, and its end.
    bool write_input(const std::string &text) { return program_.write_input(text); }
    void close_input() { program_.close_input(); }

  private:
    bool launch();
    OutsideProgram program_;
    std::string path_;
    NdmpdInstallation inst_;
    std::vector<std::string> args_, env_;
    int port_ = 0;
    bool running_ = false;
    bool map_own_port_ = false;
    std::vector<std::string> also_mapped_;
};

} // namespace kd_test

#endif
