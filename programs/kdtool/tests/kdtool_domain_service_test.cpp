// kdtool --initnewdomain and the host's service daemon: a running
// kdserviced is asked to stop (and refuses while another client is
// connected); afterwards the service manager (a script standing in for
// it) starts the real kdserviced, which serves the new domain: admin logs
// in and stored passwords are enciphered through it.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>
#include <netdb.h>
#include <sys/stat.h>

#include "core/testsupport/raw_peer.h"
#include "programs/kdtool/tests/support/kdtool_new_domain_fixture.h"
#include "testsupport/file_watch.h"
#include "testsupport/loopback_listener.h"
#include "testsupport/taken_ports.h"

namespace
{

using kd_test::ToolRun;

bool has_domain_service(const std::string &text, const std::string &part)
{
    return text.find(part) != std::string::npos;
}

class DomainService : public kd_test::NewDomain
{
  protected:
    void TearDown() override
    {
        // The daemon the script started is ours to end.
        const std::string pid_file = dir.path() + "/serviced.pid";
        if (kd_test::exists(pid_file)) {
            const int pid = std::atoi(kd_test::read_file(pid_file).c_str());
            if (pid > 0) kill(pid, SIGTERM);
        }
        NewDomain::TearDown();
    }

    // The service manager's stand-in: "start" runs kdserviced -f on port
    // in the background, "is-active" says active once it listens.
    void install_service_script(int port)
    {
        const std::string script = dir.path() + "/systemctl";
        const std::string pid_file = dir.path() + "/serviced.pid";
        const std::string log = inst.temp + "/kdserviced.log";
        kd_test::write_file(
            script, kd_test::service_standin_script(KDSERVICED_PROGRAM, port, pid_file, log));
        ASSERT_EQ(chmod(script.c_str(), 0700), 0);
        env.push_back("KDSYSTEMCTL=" + script);
    }
};

TEST_F(DomainService, TheNewDomainIsServedByTheRealDaemon)
{
    kd_test::TakenPorts ports;
    const int port = ports.take(1);
    ASSERT_NE(port, 0);
    ports.release_last();
    map_service_port(port);
    install_service_script(port);

    ToolRun r = init({"-A", "pw", "-K", "keypw", "-v"});
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_TRUE(has_domain_service(r.output, "Info: the Keldrin service has been started.\n"))
        << r.output;
    // The daemon answers before it has read its configuration: the note of
    // its role follows in its own time.
    const std::string log_file = inst.temp + "/kdserviced.log";
    kd_test::until_files_change({inst.temp}, [&] {
        return has_domain_service(kd_test::read_file(log_file),
                                  "note: this machine is an administrative server");
    });
    const std::string log = kd_test::read_file(log_file);
    EXPECT_TRUE(has_domain_service(log, "note: this machine is an administrative server")) << log;
    // Clients find the server at the addresses of its identity: each is
    // routed to the daemon's port.
    map_admin_addresses(port);

    // admin reaches a command's handler; a wrong password does not.
    ToolRun login = kd_test::run_kdtool({"-u", "admin", "-p", "pw", "lsdev"}, "", env);
    EXPECT_EQ(login.status, 0) << login.output;
    EXPECT_FALSE(has_domain_service(login.output, "Error")) << login.output;
    login = kd_test::run_kdtool({"-u", "admin", "-p", "wrong", "lsdev"}, "", env);
    EXPECT_EQ(login.status, 1);
    EXPECT_TRUE(has_domain_service(login.output, "Error: login incorrect.\n")) << login.output;

    // This process as a program of the server's host: a block enciphered
    // and deciphered through the daemon with the new key wallet.
    cvcf__init();
    qzn__init();
    cvu_host_id id = identity();
    int err = 0;
    cvu__register_host_id(nullptr, &err);
    ASSERT_TRUE(cvu__register_host_id(&id, &err)) << std::hex << err;
    cvu__free_host_id_contents(&id);
    for (const std::string &e : env)
        if (e.rfind("TBR_MAP_", 0) == 0) {
            const size_t eq = e.find('=');
            setenv(e.substr(0, eq).c_str(), e.substr(eq + 1).c_str(), 1);
        }
    unsigned char block[QZN_BLOCK_SIZE] = "sixteen bytes..";
    unsigned char copy[QZN_BLOCK_SIZE];
    std::memcpy(copy, block, sizeof block);
    ASSERT_TRUE(qzn__e(block, sizeof block, &err)) << std::hex << err;
    EXPECT_NE(std::memcmp(block, copy, sizeof block), 0);
    ASSERT_TRUE(qzn__d(block, sizeof block, &err)) << std::hex << err;
    EXPECT_EQ(std::memcmp(block, copy, sizeof block), 0);
    qzn__term();
    cvcf__term();
}

// Something takes the connection on the service port and never answers:
// the run ends at the connect's deadline naming the port, nothing changed.
TEST_F(DomainService, ASilentListenerOnTheServicePortEndsTheRun)
{
    int silent_port = 0;
    const int silent = kd_test::listen_on_loopback(8, &silent_port);
    ASSERT_GE(silent, 0);
    map_service_port(silent_port);
    env.push_back("KDSYSTEMCTL=/bin/false");
    const std::string id_path = inst.db + "/.hostid";
    const bool had_id = kd_test::exists(id_path);
    const std::string id_file = had_id ? kd_test::read_file(id_path) : std::string();
    ToolRun r = init({"--noserviced", "-N"});
    close(silent);
    EXPECT_EQ(r.status, 1) << r.output;
    EXPECT_TRUE(has_domain_service(r.output, "Error: no answer from the service daemon port " +
                                                 std::to_string(CVD_SERVICE_DAEMON_PORT) +
                                                 " of this machine within 30 seconds.\n"))
        << r.output;
    EXPECT_EQ(kd_test::exists(id_path), had_id);
    if (had_id) {
        EXPECT_EQ(kd_test::read_file(id_path), id_file);
    }
}

TEST_F(DomainService, ARunningDaemonIsStoppedUnlessBusy)
{
    // The installation already serves as an administrative server.
    kd_test::NdmpdInstallation served;
    ASSERT_EQ(mkdir((dir.path() + "/s").c_str(), 0700), 0);
    ASSERT_TRUE(kd_test::make_serviced_installation(dir.path() + "/s", &served));
    inst = served;
    kd_test::ServicedServer daemon;
    ASSERT_TRUE(daemon.start(KDSERVICED_PROGRAM, inst)) << daemon.output();
    map_service_port(daemon.port());
    env.push_back("KDSYSTEMCTL=/bin/false");
    const std::string id_file = kd_test::read_file(inst.db + "/.hostid");

    {
        // Another client connected: the daemon refuses to stop.
        kd_test::RawPeer peer;
        ASSERT_TRUE(peer.connect(daemon.port()) && peer.handshake());
        ToolRun busy = init({"--force", "--noserviced", "-N"});
        EXPECT_EQ(busy.status, 1);
        EXPECT_TRUE(has_domain_service(
            busy.output, "Error: the Keldrin service / kdserviced on this machine is busy.\n"
                         "       You may perform this operation only when it is idle or "
                         "stopped.\n"))
            << busy.output;
        EXPECT_EQ(kd_test::read_file(inst.db + "/.hostid"), id_file);
    }

    // Idle: asked to stop and awaited; then no start was asked, and the
    // service manager's failure to start it is a warning.
    ToolRun r = init({"--force", "-N", "-v"});
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_TRUE(has_domain_service(r.output,
                                   "Info: waiting for the Keldrin service / kdserviced to stop.\n"))
        << r.output;
    EXPECT_TRUE(has_domain_service(r.output, "Warning: unable to start service kdserviced: "))
        << r.output;
    EXPECT_TRUE(has_domain_service(r.output, "Warning: can't start the Keldrin service\n"))
        << r.output;
    EXPECT_NE(kd_test::read_file(inst.db + "/.hostid"), id_file);
}

} // namespace
