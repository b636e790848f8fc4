/*
 * Runs the real service daemon in a test's installation and lets the test stop, kill and restart
 * it on one port. start stores the program, arguments, environment and port, and launch builds the
 * command line from them, which is why restart needs an earlier start. Clients reach the daemon
 * through TBR_MAP_ variables: map_service_port sets them in the test process, launch in the
 * daemon's own environment once map_own_port was called.
 */
#include "programs/testsupport/kdserviced_server.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <sys/wait.h>
#include <unistd.h>

#include "core/messaging/connection_manager.h"
#include "testsupport/scratch_dir.h"
#include "testsupport/taken_ports.h"

namespace kd_test
{

bool make_serviced_installation(const std::string &root, NdmpdInstallation *out, bool host_id)
{
    return make_ndmpd_installation(root, out, host_id);
}

std::string serviced_log(const NdmpdInstallation &inst)
{
    std::string path = inst.temp + "/kdserviced.log";
    return exists(path) ? read_file(path) : std::string();
}

ServicedServer::~ServicedServer()
{
    stop();
}

bool ServicedServer::start(const std::string &program, const NdmpdInstallation &inst,
                           const std::vector<std::string> &args,
                           const std::vector<std::string> &env)
{
    path_ = program;
    inst_ = inst;
    args_ = args;
    env_ = inst.env;
    env_.insert(env_.end(), env.begin(), env.end());
    // Another process may take the port between its release and the
    // daemon's listen: then the daemon ends and another port is tried.
    for (int attempt = 0; attempt < 5; ++attempt) {
        TakenPorts ports;
        port_ = ports.take(1);
        if (port_ == 0) continue;
        // The port was held up to here; the daemon could not listen on it otherwise.
        ports.release_last();
        if (launch()) return true;
    }
    return false;
}

bool ServicedServer::restart()
{
    // One try on the stored port: moving to another would leave mappings made earlier pointing at
    // the old one.
    return launch();
}

bool ServicedServer::launch()
{
    std::vector<std::string> argv{"-f"};
    argv.insert(argv.end(), args_.begin(), args_.end());
    argv.push_back("-p");
    argv.push_back(std::to_string(port_));
    // A copy, so that the mappings of one launch do not pile up in env_ for the next.
    std::vector<std::string> env = env_;
    if (map_own_port_) {
        // Its own children find it where this host's service daemon listens.
        const std::string service = "_" + std::to_string(CVD_SERVICE_DAEMON_PORT) + "=";
        const std::string at = "_" + std::to_string(port_);
        // With port 5123 this gives TBR_MAP_127_0_0_1_400=127_0_0_1_5123.
        env.push_back("TBR_MAP_127_0_0_1" + service + "127_0_0_1" + at);
        env.push_back("TBR_MAP_0_0_0_0_0_0_0_1" + service + "0_0_0_0_0_0_0_1" + at);
        for (std::string address : also_mapped_) {
            std::replace(address.begin(), address.end(), '.', '_');
            env.push_back("TBR_MAP_" + address + service + "127_0_0_1" + at);
        }
    }
    if (!program_.start(path_, argv, env)) return false;
    running_ = true;
    // Ready once the interfaces are published, the last step before the
    // loop that matters to clients.
    const std::string listening = "listening for requests on port " + std::to_string(port_);
    const int up = await_listening(program_, port_, std::chrono::seconds(30), [&] {
        return serviced_log(inst_).find(listening) != std::string::npos;
    });
    if (up == 1) return true;
    if (up == 0) {
        running_ = false;
        return false;
    }
    // Reached on a timeout, with the program still running; stop() needs running_ true to end it.
    stop();
    return false;
}

void ServicedServer::kill_hard()
{
    if (!running_) return;
    running_ = false;
    // SIGKILL cannot be caught, so the daemon gets no chance to tidy up. port_ and the stored
    // command line stay, ready for restart().
    kill(program_.pid(), SIGKILL);
    int status = 0;
    program_.wait_exit(&status, std::chrono::seconds(20));
}

int ServicedServer::stop()
{
    if (!running_) return -1;
    running_ = false;
    kill(program_.pid(), SIGTERM);
    int status = -1;
    if (!program_.wait_exit(&status, std::chrono::seconds(20))) status = -1;
    return status;
}

void ServicedServer::map_service_port() const
{
    const std::string at = "_" + std::to_string(port_);
    const std::string service = "_" + std::to_string(CVD_SERVICE_DAEMON_PORT);
    // Overwrites earlier values, so a call after a new start points clients at the new port.
    // Programs started from this process later inherit the mapping unless given another
    // environment.
    setenv(("TBR_MAP_127_0_0_1" + service).c_str(), ("127_0_0_1" + at).c_str(), 1);
    setenv(("TBR_MAP_0_0_0_0_0_0_0_1" + service).c_str(), ("0_0_0_0_0_0_0_1" + at).c_str(), 1);
}

} // namespace kd_test
