// The real kdserviced as the administrative server of a test domain that
// trusts its own host, with certificates on every connection, and this
// process one of that host's programs, proven by the host's own
// certificate; its requests go over the wire even though the daemon is on
// this host (cvd__force_nonlocal_ref). Header only; the test links the
// program starter (kdserviced_server.cpp) and defines KDSERVICED_PROGRAM.
//
//   class MyTest : public kd_test::ProvenServiced {};
//   TEST_F(MyTest, X) { start_daemon(); ... inst.admin ... }
#ifndef KD_PROGRAMS_TESTSUPPORT_PROVEN_SERVICED_H
#define KD_PROGRAMS_TESTSUPPORT_PROVEN_SERVICED_H

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/config/configuration.h"
#include "core/messaging/connection_manager.h"
#include "core/messaging/service_daemon_requests.h"
#include "core/objects/host_objects.h"
#include "core/security/network_security.h"
#include "core/testsupport/domain_members.h"
#include "core/util/utilities.h"
#include "programs/testsupport/kdserviced_server.h"
#include "testsupport/scratch_dir.h"

namespace kd_test
{

class ProvenServiced : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        ASSERT_TRUE(make_serviced_installation(dir.path(), &inst));
        const std::string registry = inst.root + "/registry";
        std::string error;
        ASSERT_TRUE(make_domain_root(registry, &error)) << error;
        // The client side finds the domain's certificates and revocation
        // list through the installation's registry.
        setenv("KDREGISTRY", registry.c_str(), 1);
        cvcf__init();
        qzn__init();
        initialised = true;
        cvu_host_id id{};
        int err = 0;
        ASSERT_TRUE(cvcf__local_read_host_id(&id, &err)) << std::hex << err;
        char host[UU_STRING_SIZE] = "";
        uu__to_string(&id.host, host);
        cvu__register_host_id(nullptr, &err);
        ASSERT_TRUE(cvu__register_host_id(&id, &err)) << std::hex << err;
        cvu__free_host_id_contents(&id);
        ASSERT_TRUE(add_host_object(registry, host, "admin", "127.0.0.1", QHO_ROLE_ADMIN, &error))
            << error;
        write_file(inst.admin + "/config/default/security",
                   "securecomms:                 on\ntrusted hosts:               off\n");
    }
    void TearDown() override
    {
        if (!initialised) return;
        if (HasFailure()) std::fprintf(stderr, "kdserviced:\n%s\n", serviced_log(inst).c_str());
        int err = 0;
        if (shared != nullptr) {
            cvu__register_shared_conn(nullptr);
            qsd__disconnect(shared, &err);
        }
        cvd__force_nonlocal_ref(0);
        cvu__register_host_id(nullptr, &err);
        qzn__term();
        cvcf__term();
    }
    // Starts the daemon with the options and environment entries; this
    // process's clients reach it as this host's service daemon.
    void start_daemon(const std::vector<std::string> &args = {},
                      const std::vector<std::string> &env = {})
    {
        ASSERT_TRUE(daemon.start(KDSERVICED_PROGRAM, inst, args, env)) << serviced_log(inst);
        daemon.map_service_port();
        cvd__force_nonlocal_ref(1);
        // The shared connection, over SSL with the host's certificate,
        // carries the requests that have no connection of their own.
        int err = 0;
        ASSERT_TRUE(qsd__connect(&cvd__admin_cdesc, CVD_CONNECT_SSL, &shared, &err))
            << std::hex << err << serviced_log(inst);
        cvu__register_shared_conn(shared);
    }

    ScratchDir dir;
    NdmpdInstallation inst;
    ServicedServer daemon;
    bool initialised = false;
    cvd_bhandle *shared = nullptr;
};

} // namespace kd_test

#endif
