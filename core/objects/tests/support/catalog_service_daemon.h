// The catalog served by the real service daemon over the test's own
// installation: the installation is made the root of a domain of its own
// that trusts its host (a host object of the administrative role at the
// loopback address), certificates on every connection, and this process
// reaches the daemon as one of that host's programs, proven by the host's
// certificate. The test's local object store and the daemon share the
// administrative directory, as the programs of one host do. Tests linking
// it are given the program's path (KDSERVICED_PROGRAM) and its starter.
#ifndef KD_CORE_OBJECTS_TESTS_SUPPORT_CATALOG_SERVICE_DAEMON_H
#define KD_CORE_OBJECTS_TESTS_SUPPORT_CATALOG_SERVICE_DAEMON_H

#include "core/config/configuration.h"
#include "core/messaging/connection_manager.h"
#include "core/objects/host_objects.h"
#include "core/security/network_security.h"
#include "core/testsupport/domain_members.h"
#include "core/util/utilities.h"
#include "programs/testsupport/kdserviced_server.h"
#include "testsupport/scratch_dir.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kd_test
{

class CatalogServiceDaemon
{
  public:
    // Starts the daemon over the installation below root (laid out as the
    // configuration tests lay it out, this host registered in this
    // process) and points the administrative connections at it (check
    // HasFatalFailure). Without host_object the test has made this host's
    // object itself (its own name and roles) and the daemon takes that.
    // Without certificates_required peers without one are served too (as
    // clients of no proven host). args: more options of the program.
    void start(const std::string &root, bool host_object = true, bool certificates_required = true,
               const std::vector<std::string> &args = {})
    {
        inst_ = {root, root + "/db", root + "/temp", root + "/admin",
                 {"KDREGISTRY=" + root + "/registry"}};
        const std::string registry = root + "/registry";
        int err = 0;
        const cvu_host_id *id = nullptr;
        ASSERT_TRUE(cvu__get_host_id(&id, &err)) << std::hex << err;
        cvu_host_id own{};
        own.host = id->host;
        own.admin = id->host;
        ASSERT_TRUE(cvcf__local_write_host_id(&own, &err)) << std::hex << err;
        char host[UU_STRING_SIZE] = "";
        uu__to_string(&own.host, host);
        std::string error;
        ASSERT_TRUE(make_domain_root(registry, &error)) << error;
        if (host_object) {
            ASSERT_TRUE(
                add_host_object(registry, host, "admin", "127.0.0.1", QHO_ROLE_ADMIN, &error))
                << error;
        }
        write_file(inst_.admin + "/config/default/security",
                   std::string("securecomms:                 ") +
                       (certificates_required ? "on" : "off") +
                       "\ntrusted hosts:               off\n");
        ASSERT_EQ(qzn__init(), QZN_VERSION);
        security_ = true;
        ASSERT_TRUE(server_.start(KDSERVICED_PROGRAM, inst_, args)) << log();
        cvu_host_id reached{};
        reached.host = own.host;
        reached.admin = own.host;
        ASSERT_TRUE(tx__add_to_text_list(&reached.admin_ips, "127.0.0.1", 0, &err));
        cvu__register_host_id(nullptr, &err);
        const bool registered = cvu__register_host_id(&reached, &err) != 0;
        tx__free_text_list(&reached.admin_ips);
        ASSERT_TRUE(registered) << std::hex << err;
        ASSERT_TRUE(cvd__register_port(&cvd__admin_cdesc, CVU_COMPONENT_KDSERVICED, nullptr,
                                       server_.port(), CVD_PORT_KEEP, &err))
            << std::hex << err;
    }
    // Stops the daemon and this process's security module; before the
    // configuration manager ends.
    void stop()
    {
        server_.stop();
        if (security_) qzn__term();
        security_ = false;
    }
    // Ends the daemon with SIGKILL.
    void kill_hard() { server_.kill_hard(); }
    // Starts it again after kill_hard, on the same port.
    bool restart() { return server_.restart(); }
    std::string log() const { return serviced_log(inst_); }
    // The folder of its log, to wait on its changes.
    const std::string &log_dir() const { return inst_.temp; }
    int port() const { return server_.port(); }
    int pid() const { return server_.pid(); }

  private:
    NdmpdInstallation inst_;
    ServicedServer server_;
    bool security_ = false;
};

} // namespace kd_test

#endif
