// The real program as the administrative server of a test domain that
// trusts its own host (a host object of the administrative role), with
// certificates on every connection; this process one of that host's
// programs, connected over SSL with the host's own certificate and so
// proven as the administrative server.
#ifndef KD_PROGRAMS_KDSERVICED_TESTS_SUPPORT_SVCD_PROVEN_FIXTURE_H
#define KD_PROGRAMS_KDSERVICED_TESTS_SUPPORT_SVCD_PROVEN_FIXTURE_H

#include <cstdlib>
#include <string>
#include <vector>

#include "core/config/configuration.h"
#include "core/messaging/service_daemon_requests.h"
#include "core/objects/host_objects.h"
#include "core/security/network_security.h"
#include "core/util/utilities.h"
#include "programs/kdserviced/tests/support/svcd_domain_fixture.h"

namespace kd_test
{

class ServicedProvenFixture : public ServicedDomainFixture
{
  protected:
    void SetUp() override
    {
        ServicedDomainFixture::SetUp();
        if (HasFatalFailure()) return;
        write_file(inst.admin + "/config/default/security",
                   class_line("securecomms", "on") + class_line("trusted hosts", "off"));
        setenv("KDREGISTRY", registry(inst).c_str(), 1);
        ASSERT_EQ(cvcf__init(), CVCF_VERSION);
        qzn__init();
        initialised = true;
        int err = 0;
        cvu_host_id id{};
        ASSERT_TRUE(cvcf__local_read_host_id(&id, &err)) << std::hex << err;
        host = id.host;
        char text[UU_STRING_SIZE] = "";
        uu__to_string(&id.host, text);
        cvu__free_host_id_contents(&id);
        std::string error;
        ASSERT_TRUE(add_host_object(registry(inst), text, "admin", "127.0.0.1", QHO_ROLE_ADMIN,
                                    &error))
            << error;
    }
    void TearDown() override
    {
        disconnect();
        if (!initialised) return;
        qzn__term();
        cvcf__term();
    }
    // Starts the daemon, then connects this process to it as its host's
    // program, the connection shared.
    void start_proven(const std::vector<std::string> &args = {},
                      const std::vector<std::string> &env = {})
    {
        start(args, env);
        if (HasFatalFailure()) return;
        connect_proven();
    }
    void connect_proven()
    {
        disconnect();
        daemon.map_service_port();
        int err = 0;
        ASSERT_TRUE(connect_as_installation_host(&shared, &err)) << std::hex << err << log();
        cvu__register_shared_conn(shared);
    }
    void disconnect()
    {
        if (shared == nullptr) return;
        int err = 0;
        cvu__register_shared_conn(nullptr);
        qsd__disconnect(shared, &err);
        shared = nullptr;
    }

    bool initialised = false;
    uu_uuid host{};
    cvd_bhandle *shared = nullptr;
};

} // namespace kd_test

#endif
