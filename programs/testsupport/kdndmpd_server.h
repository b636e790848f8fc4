// kdndmpd for tests: an installation of the test's own in a scratch
// directory (registry stand-in, configuration naming its directories, this
// host's identity file for host 11111111-...), and the program started in
// it, listening on a free loopback port with -p, until the fixture stops
// it. Until the service daemon hands NDMP connections over, this is how
// tests and later programs reach a server.
//
//   kd_test::ScratchDir dir;
//   kd_test::NdmpdInstallation inst;
//   ASSERT_TRUE(kd_test::make_ndmpd_installation(dir.path(), &inst));
//   kd_test::NdmpdServer server;
//   ASSERT_TRUE(server.start(KDNDMPD_PROGRAM, inst));
//   ... connect to 127.0.0.1:server.port() ...
#ifndef KD_PROGRAMS_TESTSUPPORT_KDNDMPD_SERVER_H
#define KD_PROGRAMS_TESTSUPPORT_KDNDMPD_SERVER_H

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "testsupport/outside_program.h"

namespace kd_test
{

// The host identity the installation's file names.
inline constexpr const char kNdmpdHostUuid[] = "11111111-1111-1111-1111-111111111111";

struct NdmpdInstallation {
    std::string root, db, temp, admin;
    // What the program's environment needs: KDREGISTRY naming the registry.
    std::vector<std::string> env;
    // The session's log, once written.
    std::string log() const;
};

// Lays the installation out below root; without host_id the identity file
// is left out. The calling process' KDREGISTRY names it from then on.
bool make_ndmpd_installation(const std::string &root, NdmpdInstallation *out, bool host_id = true);

// Makes program the installation's bin/kdndmpd, which the session starts
// its service processes from and whose presence has kdserviced serve NDMP
// (it looks at its start): what was there before is replaced. False when
// the link cannot be made.
bool install_ndmpd(const std::string &program, const NdmpdInstallation &inst);

class NdmpdServer
{
  public:
    NdmpdServer() = default;
    ~NdmpdServer();
    NdmpdServer(const NdmpdServer &) = delete;
    NdmpdServer &operator=(const NdmpdServer &) = delete;

    // Starts program with -p on a free port (and extra args and env), and
    // makes it the installation's bin/kdndmpd (install_ndmpd); returns once
    // the port takes connections; false when the program ends first or 20
    // seconds pass.
    // port: that port rather than a free one (a server started again where
    // the programs that route to it expect it).
    bool start(const std::string &program, const NdmpdInstallation &inst,
               const std::vector<std::string> &args = {}, const std::vector<std::string> &env = {},
               int port = 0);
    int port() const { return port_; }
    int pid() const { return program_.pid(); }
    // Ends the program (SIGTERM) and returns its wait status, -1 when it
    // was not running.
    int stop();
    std::string output() const { return program_.output(); }

  private:
    OutsideProgram program_;
    int port_ = 0;
    bool running_ = false;
};

// Waits until a started daemon accepts on port (and ready(), when given,
// holds first): 1 listening, 0 the program ended, -1 the limit passed.
int await_listening(OutsideProgram &program, int port, std::chrono::seconds limit,
                    const std::function<bool()> &ready = {});

} // namespace kd_test

#endif
