// The remote object tests' fixtures with the real service daemon over the
// test's installation as its administrative server, this host's:
// ServicedRemote on a plain shared connection; ServicedSslRemote with the
// installation the root of a test domain and this process its client host,
// certified by that root in an installation of its own, on an SSL shared
// connection. Tests linking it are given the program's path
// (KDSERVICED_PROGRAM) and its starter.
#ifndef KD_CORE_OBJECTS_TESTS_SUPPORT_SERVICED_REMOTE_FIXTURE_H
#define KD_CORE_OBJECTS_TESTS_SUPPORT_SERVICED_REMOTE_FIXTURE_H

#include "core/objects/host_objects.h"
#include "core/objects/tests/support/remote_fixture.h"
#include "core/testsupport/domain_members.h"
#include "programs/testsupport/kdserviced_server.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

namespace kd_test
{

class ServicedRemote : public Remote
{
  protected:
    ServicedServer real;

    void TearDown() override
    {
        Remote::TearDown();
        if (HasFailure() && real.pid() > 0)
            std::fprintf(stderr, "kdserviced:\n%s\n", real_log().c_str());
        real.stop();
    }

    NdmpdInstallation installation() const
    {
        return {root, db, temp, admin, {"KDREGISTRY=" + root + "/registry"}};
    }
    std::string real_log() const { return serviced_log(installation()); }

    // Ends the local side and starts the real service daemon over the
    // test's installation as its administrative server, this host's
    // (plain connections served; the security class is the test's when it
    // wrote one); this process then works remotely over the shared
    // connection. The test type is left out on both sides.
    void start_real()
    {
        int err = 0;
        qob__local_flush(kTestType);
        qob__unregister(kTestType, &err);
        ASSERT_TRUE(qcl__local_teardown(&err));
        qob__local_set_cvserviced(QOB_MODE_REMOTE);
        ASSERT_TRUE(qcl__rpc_setup(&err));
        cvu_host_id id{};
        ASSERT_TRUE(uu__from_string(&id.host, "11111111-1111-1111-1111-111111111111", &err));
        id.admin = id.host;
        ASSERT_TRUE(tx__add_to_text_list(&id.admin_ips, "127.0.0.1", 0, &err));
        const bool written = cvcf__local_write_host_id(&id, &err) != 0;
        cvu__register_host_id(nullptr, &err);
        const bool registered = cvu__register_host_id(&id, &err) != 0;
        tx__free_text_list(&id.admin_ips);
        ASSERT_TRUE(written && registered) << std::hex << err;
        if (!exists(class_file("security")))
            write_file(class_file("security"), "securecomms:                 off\n"
                                               "trusted hosts:               off\n");
        ASSERT_TRUE(real.start(KDSERVICED_PROGRAM, installation())) << real_log();
        setenv("TBR_MAP_127_0_0_1_400", ("127_0_0_1_" + std::to_string(real.port())).c_str(), 1);
        cvd_bhandle *h = nullptr;
        ASSERT_TRUE(qsd__connect(&cvd__admin_cdesc, 0, &h, &err)) << std::hex << err << real_log();
        cvu__register_shared_conn(h);
    }
};

class ServicedSslRemote : public Objects
{
  protected:
    static constexpr char kAdminHost[] = "11111111-1111-1111-1111-111111111111";
    static constexpr char kClientHost[] = "aaaaaaaa-0000-4000-8000-00000000000a";

    ScratchDir client_dir;
    NdmpdInstallation client;
    ServicedServer real;

    void TearDown() override
    {
        if (HasFailure() && real.pid() > 0)
            std::fprintf(stderr, "kdserviced:\n%s\n", log().c_str());
        real.stop();
        Objects::TearDown();
    }

    NdmpdInstallation installation() const
    {
        return {root, db, temp, admin, {"KDREGISTRY=" + root + "/registry"}};
    }
    std::string log() const { return serviced_log(installation()); }

    static std::string id_line(const char *tag, const std::string &value)
    {
        char line[256];
        std::snprintf(line, sizeof line, "%-27s %s\n", tag, value.c_str());
        return line;
    }

    // The test domain: this installation its root, with the host objects
    // of both hosts, and the client host certified by it.
    void make_certificates()
    {
        int err = 0;
        cvu_host_id own{};
        ASSERT_TRUE(uu__from_string(&own.host, kAdminHost, &err));
        own.admin = own.host;
        ASSERT_TRUE(cvcf__local_write_host_id(&own, &err)) << std::hex << err;
        const std::string registry = root + "/registry";
        std::string error;
        ASSERT_TRUE(make_domain_root(registry, &error)) << error;
        ASSERT_TRUE(
            add_host_object(registry, kAdminHost, "admin", "127.0.0.1", QHO_ROLE_ADMIN, &error))
            << error;
        ASSERT_TRUE(make_serviced_installation(client_dir.path(), &client, false));
        // Making the installation named it in KDREGISTRY: this one again.
        setenv("KDREGISTRY", registry.c_str(), 1);
        ASSERT_TRUE(make_domain_member(registry, client_dir.path() + "/registry", kClientHost,
                                       "client", &error))
            << error;
        ASSERT_TRUE(certify_member(registry, client_dir.path() + "/registry", &error)) << error;
    }

    // Starts the daemon, its trust check in test mode (an environment
    // file) so that the client's certificate from the loopback address
    // proves the client host; points the loopback administrative server at
    // it and makes the shared connection over SSL as the client host.
    void start_ssl_daemon()
    {
        int err = 0;
        write_file(class_file("security"), "securecomms:                 off\n"
                                           "trusted hosts:               off\n");
        const std::string env = root + "/env.txt";
        write_file(env, "");
        ASSERT_TRUE(real.start(KDSERVICED_PROGRAM, installation(), {"--envvarfile", env})) << log();
        setenv("TBR_MAP_127_0_0_1_400", ("127_0_0_1_" + std::to_string(real.port())).c_str(), 1);
        cvu_host_id id{};
        ASSERT_TRUE(uu__from_string(&id.host, kClientHost, &err));
        ASSERT_TRUE(uu__from_string(&id.admin, kAdminHost, &err));
        ASSERT_TRUE(tx__add_to_text_list(&id.admin_ips, "127.0.0.1", 0, &err));
        cvu__register_host_id(nullptr, &err);
        const bool registered = cvu__register_host_id(&id, &err) != 0;
        tx__free_text_list(&id.admin_ips);
        ASSERT_TRUE(registered) << std::hex << err;
        ASSERT_TRUE(zn__set_identity_wallet_loc((client.db + "/wallet").c_str(), &err));
        ASSERT_TRUE(zn__set_crl_loc((client.db + "/wallet/crl.txt").c_str(), &err));
        cvd_bhandle *h = nullptr;
        ASSERT_TRUE(qsd__connect(&cvd__admin_cdesc, CVD_CONNECT_SSL, &h, &err))
            << std::hex << err << log();
        cvu__register_shared_conn(h);
    }

    // Drops the shared connection, the logged-in user and the mapping to
    // the daemon's port.
    static void end_ssl_connection()
    {
        int err = 0;
        cvd_bhandle *h = cvu__get_shared_conn_int();
        if (h != nullptr) qsd__disconnect(h, &err);
        cvu__register_shared_conn(nullptr);
        cvu__register_user(&uu__nil);
        unsetenv("TBR_MAP_127_0_0_1_400");
        zn__set_identity_wallet_loc(nullptr, &err);
        zn__close_wallet(&err);
    }
};

} // namespace kd_test

#endif
