// Hardware error log entries handed to the administrative server's service
// daemon (the real one, serving this installation's device objects to this
// process as one of the host's programs) end in the device's log file.
#include "core/devices/devices.h"
#include "core/testsupport/scripted_device.h"
#include "core/messaging/connection_manager.h"
#include "core/messaging/tests/domain_objects_fixture.h"
#include "core/objects/tests/support/catalog_service_daemon.h"
#include "core/util/utilities.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>

namespace
{

using kd_test::Answer;
using kd_test::scripted;
using kd_test::sense_data;

// One test runs from a device object in the local store, through a failed command on the scripted
// drive, to a log file read back from disk. SetUp leaves the daemon stopped. The test creates its
// device first and then calls start_daemon, which connects to it and registers that connection as
// the shared one.
class LogDaemon : public kd_test::DomainObjects
{
  protected:
    kd_test::CatalogServiceDaemon daemon;
    ndaddr address{};
    // Points at address, which is still zero here; start_daemon fills it in before the descriptor
    // is used to connect.
    cvd_cdesc host{CVD_CDESC_ADDRESS, &address, nullptr};

    void SetUp() override
    {
        DomainObjects::SetUp();
        ASSERT_TRUE(kd_test::use_scripted_drive(root));
    }
    void TearDown() override
    {
        int err = 0;
        // Unregistered before it is disconnected, so the registry never holds a closed handle.
        cvu__register_shared_conn(nullptr);
        if (shared != nullptr) cvd__disconnect_buffered(shared, &err);
        if (HasFailure()) std::fprintf(stderr, "kdserviced:\n%s\n", daemon.log().c_str());
        daemon.stop();
        wst__term();
        DomainObjects::TearDown();
    }

    void start_daemon()
    {
        daemon.start(root);
        // A fatal assertion inside start only leaves that function, so the failure is looked for
        // here before its port is used.
        if (HasFatalFailure()) return;
        int err = 0;
        nd__init_loopback(&address, ND_FAMILY_INET);
        nd__set_port_number(&address, daemon.port(), &err);
        cvd__force_nonlocal_ref(1);
        ASSERT_TRUE(cvd__connect_buffered(&host, CVU_COMPONENT_KDSERVICED, nullptr, CVD_CONNECT_SSL,
                                          &shared, &err))
            << std::hex << err << daemon.log();
        cvu__register_shared_conn(shared);
    }
    // Null until the connect succeeds, which is how TearDown knows whether there is anything to
    // disconnect.
    cvd_bhandle *shared = nullptr;
};

TEST_F(LogDaemon, FailedCommandReachesTheDevicesLog)
{
    const uu_uuid drive = create_device("drive1", QDE_KIND_TAPE)->header.uuid;
    start_daemon();
    int err = 0;
    int h = wst__open(&drive, "scripted0", O_RDWR, &err);
    ASSERT_GE(h, 0) << std::hex << err;
    // The next six-byte WRITE fails with sense key 3, a medium error.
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
    // 28 bytes ahead of a single 236-byte entry make 264, so a second entry would fail here too.
    ASSERT_EQ(log.size(), 28u + 236u) << path;
    // The explicit length keeps the closing NUL in the comparison; without it the literal would
    // end after seven characters.
    EXPECT_EQ(log.substr(0, 8), std::string("WST-LOG\0", 8));
    EXPECT_EQ(static_cast<uint8_t>(log[28 + 26]), WST_OP_WRITE);
}

} // namespace
