// Log files kept on the administrative server: a service daemon stand-in
// serves the QTL log requests through the library's serving side.
#include "core/util/tools.h"
#include "core/config/tests/installation_fixture.h"
#include "core/messaging/connection_manager.h"
#include "core/testsupport/service_daemon.h"
#include "platform/logs/log_files.h"
#include "platform/streams/network_streams.h"
#include "testsupport/helper_process.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <poll.h>
#include <string>

namespace
{

class RemoteLogs : public kd_test::Installation
{
  protected:
    kd_test::HelperProcess daemon;
    bool admin_server() const override { return false; }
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

TEST_F(RemoteLogs, ALineArrivesInTheServersLogFile)
{
    ASSERT_TRUE(daemon.start(kd_test::kServiceDaemon, {"admin", "print"}));
    ASSERT_TRUE(daemon.wait_ready());
    int port = kd_test::service_daemon_port(daemon), err = 0;
    // The administrative server's address, and its service daemon's port.
    cvu_host_id id{};
    uu__from_string(&id.host, "11111111-1111-1111-1111-111111111111", &err);
    uu__from_string(&id.admin, "22222222-2222-2222-2222-222222222222", &err);
    tx__add_to_text_list(&id.admin_ips, "127.0.0.1", 0, &err);
    cvu__register_host_id(nullptr, &err); // the fixture's identity gives way
    ASSERT_TRUE(cvu__register_host_id(&id, &err));
    tx__free_text_list(&id.admin_ips);
    ASSERT_TRUE(cvd__register_port(&cvd__admin_cdesc, CVU_COMPONENT_KDSERVICED, nullptr, port,
                                   CVD_PORT_KEEP, &err))
        << std::hex << err;

    int log = -1;
    ASSERT_TRUE(qtl__log_open(CVCF_NK_LOG, "remote", &log, &err)) << std::hex << err;
    ASSERT_TRUE(log__write(log, 0, 0, LOG_OPT_ALWAYS | LOG_OPT_RAW, 0, "0123456789"));
    ASSERT_TRUE(qtl__log_close(log, &err)) << std::hex << err;
    EXPECT_EQ(kd_test::read_file(admin + "/log/remote"), "0123456789");
    std::string out = daemon.output();
    EXPECT_NE(out.find("QTL__LOG_OPEN_REQ_MT 30 "), std::string::npos) << out;
    EXPECT_NE(out.find("QTL__LOG_WRITE_REQ_MT 27 "), std::string::npos) << out;
    EXPECT_NE(out.find("QTL__LOG_CLOSE_REQ_MT 16 0\n"), std::string::npos) << out;
}

TEST_F(RemoteLogs, OnTheAdministrativeServerNoConnectionIsMade)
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
