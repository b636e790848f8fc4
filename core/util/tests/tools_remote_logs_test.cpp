// Log files kept on the administrative server: its real service daemon
// writes the lines a program of the domain's host sends it; on the
// administrative server itself no connection is made.
#include "core/util/tools.h"
#include "core/config/tests/installation_fixture.h"
#include "core/messaging/connection_manager.h"
#include "core/objects/host_objects.h"
#include "core/security/network_security.h"
#include "core/testsupport/domain_members.h"
#include "platform/logs/log_files.h"
#include "programs/testsupport/kdserviced_server.h"
#include "testsupport/scratch_dir.h"

#include <gtest/gtest.h>

#include <string>

namespace
{

// The daemon is the administrative server of a test domain that trusts its
// own host, with certificates on every connection; this process reaches it
// as one of that host's programs, proven by the host's certificate, and
// sends its log lines rather than writing them itself.
class RemoteLogs : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        ASSERT_TRUE(kd_test::make_serviced_installation(dir.path(), &inst));
        const std::string registry = inst.root + "/registry";
        std::string error;
        ASSERT_TRUE(kd_test::make_domain_root(registry, &error)) << error;
        cvcf__init();
        qzn__init();
        ASSERT_EQ(qtl__init(), QTL_VERSION);
        cvu_host_id id{};
        int err = 0;
        ASSERT_TRUE(cvcf__local_read_host_id(&id, &err)) << std::hex << err;
        char host[UU_STRING_SIZE] = "";
        uu__to_string(&id.host, host);
        cvu__register_host_id(nullptr, &err);
        ASSERT_TRUE(cvu__register_host_id(&id, &err)) << std::hex << err;
        cvu__free_host_id_contents(&id);
        ASSERT_TRUE(
            kd_test::add_host_object(registry, host, "admin", "127.0.0.1", QHO_ROLE_ADMIN, &error))
            << error;
        kd_test::write_file(inst.admin + "/config/default/security",
                            "securecomms:                 on\ntrusted hosts:               off\n");
        ASSERT_TRUE(daemon.start(KDSERVICED_PROGRAM, inst)) << kd_test::serviced_log(inst);
        daemon.map_service_port();
        cvd__force_nonlocal_ref(1);
    }
    void TearDown() override
    {
        int err = 0;
        cvd__force_nonlocal_ref(0);
        cvu__register_host_id(nullptr, &err);
        qtl__term();
        qzn__term();
        cvcf__term();
    }
    kd_test::ScratchDir dir;
    kd_test::NdmpdInstallation inst;
    kd_test::ServicedServer daemon;
};

TEST_F(RemoteLogs, ALineArrivesInTheServersLogFile)
{
    int log = -1, err = 0;
    ASSERT_TRUE(qtl__log_open(CVCF_NK_LOG, "remote", &log, &err))
        << std::hex << err << kd_test::serviced_log(inst);
    void *context = nullptr;
    ASSERT_TRUE(log__get_context(log, &context, &err));
    EXPECT_NE(context, nullptr); // the line goes over the connection
    ASSERT_TRUE(log__write(log, 0, 0, LOG_OPT_ALWAYS | LOG_OPT_RAW, 0, "0123456789"));
    ASSERT_TRUE(qtl__log_close(log, &err)) << std::hex << err;
    EXPECT_EQ(kd_test::read_file(inst.admin + "/log/remote"), "0123456789");
}

class LocalLogs : public kd_test::Installation
{
  protected:
    void SetUp() override
    {
        Installation::SetUp();
        ASSERT_EQ(qtl__init(), QTL_VERSION);
    }
    void TearDown() override
    {
        qtl__term();
        Installation::TearDown();
    }
};

TEST_F(LocalLogs, OnTheAdministrativeServerNoConnectionIsMade)
{
    int log = -1, err = 0;
    cvu__register_host_id(nullptr, &err);
    register_host(true);
    ASSERT_TRUE(qtl__log_open(CVCF_NK_LOG, "direct", &log, &err)) << std::hex << err;
    void *context = &err;
    ASSERT_TRUE(log__get_context(log, &context, &err));
    EXPECT_EQ(context, nullptr);
    ASSERT_TRUE(log__write(log, 0, 0, LOG_OPT_ALWAYS | LOG_OPT_RAW, 0, "here"));
    ASSERT_TRUE(qtl__log_close(log, &err));
    EXPECT_EQ(kd_test::read_file(admin + "/log/direct"), "here");
}

} // namespace
