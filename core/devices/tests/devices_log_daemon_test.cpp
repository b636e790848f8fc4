// Hardware error log entries handed to the administrative server's service
// daemon (the test service daemon, serving this installation's device
// objects) end in the device's log file.
#include "core/devices/devices.h"
#include "core/testsupport/scripted_device.h"
#include "core/messaging/connection_manager.h"
#include "core/messaging/tests/domain_objects_fixture.h"
#include "core/testsupport/service_daemon.h"
#include "core/util/utilities.h"
#include "testsupport/helper_process.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fcntl.h>
#include <string>

namespace
{

using kd_test::Answer;
using kd_test::scripted;
using kd_test::sense_data;

class LogDaemon : public kd_test::DomainObjects
{
  protected:
    kd_test::HelperProcess daemon;
    ndaddr address{};
    cvd_cdesc host{CVD_CDESC_ADDRESS, &address, nullptr};

    void SetUp() override
    {
        DomainObjects::SetUp();
        ASSERT_TRUE(kd_test::use_scripted_drive(root));
    }
    void TearDown() override
    {
        int err = 0;
        cvu__register_shared_conn(nullptr);
        if (shared != nullptr) cvd__disconnect_buffered(shared, &err);
        wst__term();
        DomainObjects::TearDown();
    }

    void start_daemon()
    {
        ASSERT_TRUE(daemon.start(kd_test::kServiceDaemon, {"admin", "qsd", "objects"}));
        ASSERT_TRUE(daemon.wait_ready());
        int port = kd_test::service_daemon_port(daemon), err = 0;
        nd__init_loopback(&address, ND_FAMILY_INET);
        nd__set_port_number(&address, port, &err);
        cvd__force_nonlocal_ref(1);
        ASSERT_TRUE(cvd__connect_buffered(&host, CVU_COMPONENT_KDSERVICED, nullptr, 0, &shared, &err))
            << std::hex << err;
        cvu__register_shared_conn(shared);
    }
    cvd_bhandle *shared = nullptr;
};

TEST_F(LogDaemon, FailedCommandReachesTheDevicesLog)
{
    const uu_uuid drive = create_device("drive1", QDE_KIND_TAPE)->header.uuid;
    start_daemon();
    int err = 0;
    int h = wst__open(&drive, "scripted0", O_RDWR, &err);
    ASSERT_GE(h, 0) << std::hex << err;
    scripted().next[0x0A].push_back(Answer{Answer::CHECK, {}, sense_data(3, 0x11, 0)});
    char buf[64] = {};
    wst_status s{};
    EXPECT_LT(wst__exec(h, WST_OP_WRITE, buf, 64, 0, &s), 0);
    int len = 0;
    ASSERT_TRUE(wst__dump_log(h, WST_DUMP_DEFAULT, nullptr, 0, &len, &err)) << std::hex << err;
    char text[UU_STRING_SIZE], path[1024];
    uu__to_string(&drive, text);
    ASSERT_TRUE(cvcf__build_name(CVCF_NK_HARDWARE_ERRORS, text, path, sizeof path, 0, &err))
        << std::hex << err;
    std::string log = kd_test::read_file(path);
    ASSERT_EQ(log.size(), 28u + 236u) << path;
    EXPECT_EQ(log.substr(0, 8), std::string("WST-LOG\0", 8));
    EXPECT_EQ(static_cast<uint8_t>(log[28 + 26]), WST_OP_WRITE);
}

} // namespace
