// What the tests of the real program share: an installation in a scratch
// directory and the daemon started in it.
#ifndef KD_PROGRAMS_KDSERVICED_TESTS_SUPPORT_SVCD_FIXTURE_H
#define KD_PROGRAMS_KDSERVICED_TESTS_SUPPORT_SVCD_FIXTURE_H

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "core/config/configuration.h"
#include "core/messaging/connection_manager.h"
#include "core/messaging/service_daemon_requests.h"
#include "core/testsupport/raw_peer.h"
#include "core/util/utilities.h"
#include "programs/testsupport/kdserviced_server.h"
#include "testsupport/saved_environment.h"
#include "testsupport/scratch_dir.h"

namespace kd_test
{

class ServicedFixture : public ::testing::Test
{
  protected:
    // The installation (and a proven fixture after it) names its registry
    // for the whole process; the next test gets the environment back.
    SavedEnvironment environment{"KDREGISTRY", "KDCONFIG"};
    void SetUp() override { ASSERT_TRUE(make_serviced_installation(dir.path(), &inst)); }
    // Starts the daemon with the options (besides -f and -p).
    void start(const std::vector<std::string> &args = {}, const std::vector<std::string> &env = {})
    {
        ASSERT_TRUE(daemon.start(KDSERVICED_PROGRAM, inst, args, env)) << daemon.output() << log();
    }
    std::string log() const { return serviced_log(inst); }
    // Whether the log holds text within timeout_ms.
    bool log_shows(const std::string &text, int timeout_ms = 5000) const
    {
        auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        do {
            if (log().find(text) != std::string::npos) return true;
        } while (std::chrono::steady_clock::now() < until && (wait_a_little(), true));
        return false;
    }
    // Whether ready() holds within timeout_ms.
    static bool wait_for(const std::function<bool()> &ready, int timeout_ms = 30000)
    {
        auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        while (!ready()) {
            if (std::chrono::steady_clock::now() >= until) return false;
            wait_a_little();
        }
        return true;
    }
    static int count(const std::string &text, const std::string &what)
    {
        int n = 0;
        for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
            ++n;
        return n;
    }
    static void wait_a_little()
    {
        struct timespec ts {
            0, 20 * 1000 * 1000
        };
        nanosleep(&ts, nullptr);
    }
    // An identified raw peer.
    bool greet(RawPeer *p) const { return p->connect(daemon.port()) && p->handshake(); }
    // Installs the component stand-in as the program name (kdrobotd,
    // kdndmpd, ...); it keeps its notes where standin_env() points.
    void install_standin(const std::string &name)
    {
        mkdir((inst.root + "/bin").c_str(), 0700);
        ASSERT_EQ(symlink(KD_COMPONENT_STANDIN, (inst.root + "/bin/" + name).c_str()), 0) << name;
    }
    std::string standin_env() const { return "KD_STANDIN_DIR=" + dir.path(); }
    // Installs the real kdnotify (program), which carries the daemon's flags
    // to the daemons it runs, and lets it reach the daemon as this host's
    // service daemon. Before start().
    void install_notifier(const std::string &program)
    {
        mkdir((inst.root + "/bin").c_str(), 0700);
        ASSERT_EQ(symlink(program.c_str(), (inst.root + "/bin/kdnotify").c_str()), 0);
        daemon.map_own_port();
    }
    // Makes this installation a host whose administrative server is another.
    void not_the_admin_server()
    {
        cvcf__init();
        cvu_host_id id{};
        int err = 0;
        ASSERT_TRUE(uu__from_string(&id.host, "44444444-4444-4444-4444-444444444444", &err));
        ASSERT_TRUE(uu__from_string(&id.admin, "55555555-5555-5555-5555-555555555555", &err));
        ASSERT_TRUE(cvcf__local_write_host_id(&id, &err)) << std::hex << err;
        cvcf__term();
    }
    // An INQ_PORT body: start when absent, always start, the qualifier.
    static Bytes inq_port(int component, bool start, bool always = false,
                          const std::string &qualifier = "")
    {
        Bytes b(CVD_INQ_PORT_REQ_LEN - NS_HEADER_SIZE, 0);
        b[CVD_INQ_PORT_COMPONENT_AT] = static_cast<unsigned char>(component);
        b[CVD_INQ_PORT_START_AT] = start ? 1 : 0;
        b[CVD_INQ_PORT_VERIFY_AT] = always ? 1 : 0;
        put_text(b, CVD_INQ_PORT_QUALIFIER_AT, qualifier);
        return b;
    }

    ScratchDir dir;
    NdmpdInstallation inst;
    ServicedServer daemon;
};

// Bytes 0, 1, 2 ... of n.
inline Bytes counting(size_t n)
{
    Bytes b(n);
    for (size_t i = 0; i < n; ++i)
        b[i] = static_cast<unsigned char>(i * 7 + 1);
    return b;
}

// Takes the installation's host identity as this process's and opens an SSL
// connection to the administrative server, proven by the host's own
// certificate.
inline bool connect_as_installation_host(cvd_bhandle **out, int *err)
{
    cvu_host_id id{};
    if (!cvcf__local_read_host_id(&id, err)) return false;
    int ignored = 0;
    cvu__register_host_id(nullptr, &ignored);
    const bool registered = cvu__register_host_id(&id, err) != 0;
    cvu__free_host_id_contents(&id);
    return registered && qsd__connect(&cvd__admin_cdesc, CVD_CONNECT_SSL, out, err) != 0;
}

} // namespace kd_test

#endif
