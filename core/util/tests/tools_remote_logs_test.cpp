// Log files kept on the administrative server: a service daemon stand-in
// serves the QTL log requests through the library's serving side.
#include "core/util/tools.h"
#include "core/config/tests/installation_fixture.h"
#include "core/messaging/connection_manager.h"
#include "platform/logs/log_files.h"
#include "platform/streams/network_streams.h"
#include "testsupport/helper_process.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <poll.h>
#include <string>

KD_TEST_HELPER(qtl_log_service_daemon)
{
    qtl__init();
    cvu_host_id id{};
    int err = 0;
    uu__from_string(&id.host, "22222222-2222-2222-2222-222222222222", &err);
    id.admin = id.host;
    cvu__register_host_id(&id, &err);
    ndaddr a{};
    nd__init_loopback(&a, ND_FAMILY_INET);
    int listener = -1, port = 0;
    if (!ns__listen(8, &a, &listener, 0, &err)) return 1;
    nd__get_port_number(&a, &port, &err);
    std::printf("port %d\n", port);
    std::fflush(stdout);
    kd_test::helper_ready();
    cvd_server_ident mine{"KDN services daemon", CVD_SERVER_MAX_BODY, "", 0};
    for (;;) {
        pollfd p{listener, POLLIN, 0};
        while (poll(&p, 1, -1) < 0) {
        }
        cvd_connection *c = nullptr;
        if (!cvd__accept(listener, CVD_SERVER_MAX_BODY, &c, &err)) continue;
        int log = -1;
        if (cvd__serve_handshake(c, &mine, &err)) {
            while (cvd__read(c, &err)) {
                std::printf("%s %u\n", qtl__msg_name(cvd__reply_header(c)->module,
                                                     cvd__reply_header(c)->message),
                            cvd__reply_header(c)->length);
                std::fflush(stdout);
                if (!qtl__local_log_dispatch(c, &log, &err)) break;
            }
        }
        cvd__disconnect(c, &err);
    }
}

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
    ASSERT_TRUE(daemon.start("qtl_log_service_daemon"));
    ASSERT_TRUE(daemon.wait_ready());
    int port = 0, err = 0;
    std::sscanf(daemon.output().c_str(), "port %d", &port);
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
    EXPECT_NE(out.find("QTL__LOG_OPEN_REQ_MT 30\n"), std::string::npos) << out;
    EXPECT_NE(out.find("QTL__LOG_WRITE_REQ_MT 27\n"), std::string::npos) << out;
    EXPECT_NE(out.find("QTL__LOG_CLOSE_REQ_MT 16\n"), std::string::npos) << out;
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
