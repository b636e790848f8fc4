// kdndmpd as the NDMP server of the kdtar tests' tape host "tapehost": run
// in the test's installation (its registry, directories and this host's
// identity), routed to the administrative server's daemon, which must be
// started first (kdndmpd has the DMA's token validated there; the daemon
// must trust it: "trust-all", "rights=3"). The daemon reads the host
// objects when it starts, so the tape host names the NDMP port 10000,
// which nothing binds, and this process (and the programs it starts from
// then on) routes that port to kdndmpd's, or to a relay in front of it.
#ifndef KDTAR_TESTS_KDNDMPD_TAPE_HOST_H
#define KDTAR_TESTS_KDNDMPD_TAPE_HOST_H

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "core/objects/host_objects.h"
#include "programs/kdtar/tests/ndmp_loopback_host.h"
#include "programs/testsupport/this_host_installation.h"
#include "programs/testsupport/kdndmpd_server.h"
#include "testsupport/scratch_dir.h"

namespace kd_test
{

class KdndmpdTapeHost
{
  public:
    static constexpr int kPort = 10000;

    ~KdndmpdTapeHost() { stop(); }

    // The host object "tapehost" (this product's: the login is a token).
    static qho_host *make_host() { return ndmp_loopback_host("tapehost", kPort, QHO_ACCESS_KD); }

    // (Re)starts kdndmpd in the installation of root and temp (again on
    // its port, which programs started since may have in their routes) and
    // routes the tape host's port to it. own_daemon: the port of this host's
    // service daemon where that is not the administrative server's (the
    // daemon that issues a DMA's tokens validates them).
    ::testing::AssertionResult start(const std::string &root, const std::string &temp,
                                     int own_daemon = 0)
    {
        const int again = server_.pid() > 0 ? server_.port() : 0;
        server_.stop();
        inst_.root = root;
        inst_.temp = temp;
        inst_.env = {"KDREGISTRY=" + root + "/registry"};
        std::vector<std::string> env;
        if (const char *to = std::getenv(kAdminPortMaps[0]))
            env.push_back(std::string(kAdminPortMaps[0]) + "=" + to);
        if (own_daemon != 0) {
            const std::string p = std::to_string(own_daemon);
            env.push_back(std::string(kAdminPortMaps[1]) + "=127_0_0_1_" + p);
            env.push_back(std::string(kAdminPortMaps[2]) + "=0_0_0_0_0_0_0_1_" + p);
        } else {
            for (const char *map : {kAdminPortMaps[1], kAdminPortMaps[2]})
                if (const char *to = std::getenv(map)) env.push_back(std::string(map) + "=" + to);
        }
        if (!server_.start(KDNDMPD_PROGRAM, inst_, {}, env, again))
            return ::testing::AssertionFailure() << "kdndmpd did not start\n" << server_.output();
        route_to(server_.port());
        return ::testing::AssertionSuccess();
    }
    // Routes the tape host's port to port (a relay in front of kdndmpd).
    static void route_to(int port) { setenv(kRoute, ("127_0_0_1_" + std::to_string(port)).c_str(), 1); }
    void stop()
    {
        server_.stop();
        unsetenv(kRoute);
    }
    int port() const { return server_.port(); }
    int pid() const { return server_.pid(); }

    // The session's log, the mover's and the data service's.
    std::string log() const
    {
        std::string text = inst_.log();
        const std::string mover = inst_.temp + "/kdndmpdms.log";
        if (exists(mover)) text += "\nmover:\n" + read_file(mover);
        const std::string data = inst_.temp + "/kdndmpdds.log";
        if (exists(data)) text += "\ndata service:\n" + read_file(data);
        return text;
    }

  private:
    static constexpr const char *kRoute = "TBR_MAP_127_0_0_1_10000";
    NdmpdServer server_;
    NdmpdInstallation inst_;
};

} // namespace kd_test

#endif
