// Phantom devices against a server that answers command blocks oddly: the
// test server's scripted replies. The phantom path against the system's own
// NDMP server is tested with kdndmpd (programs/kdndmpd/session/tests).
#include "core/devices/changer_handler.h"
#include "core/devices/internal/ndmp_interface_manager_internal.h"
#include "core/devices/ndmp_interface_manager.h"
#include "core/devices/tests/virtual_devices_fixture.h"
#include "core/messaging/service_daemon_requests.h"
#include "core/objects/host_objects.h"
#include "core/objects/tests/ndmp_host_record.h"
#include "ndmp/testsupport/ndmp_peers.h"
#include "ndmp/testsupport/ndmp_test_server.h"
#include "platform/events/event_manager.h"
#include "platform/memory/memory.h"

#include <csignal>
#include <cstring>
#include <map>
#include <unistd.h>

namespace
{

using kd_test::Bytes;

std::string phantom_robot_line(const std::map<int, int> &fields)
{
    std::string s = "\"vl\" \"Tervane\" \"VL-1\"";
    for (int i = 0; i < 28; ++i) {
        auto f = fields.find(i);
        s += " " + std::to_string(f != fields.end() ? f->second : 0);
    }
    return s + "\n";
}

class QnpPhantom : public kd_test::VirtualDevices
{
  protected:
    void SetUp() override
    {
        VirtualDevices::SetUp();
        int err = 0;
        ASSERT_EQ(qho__init(), QHO_VERSION);
        ASSERT_TRUE(qho__local_setup(&err)) << err;
        qsd__init();
        ev__init();
        drive = make_drive(1, 0, "DRIVE-ONE");
        kd_test::write_file(root + "/device/kd_robots",
                            "version 10\n" + phantom_robot_line({{0, 7}, {9, 1}}));
        setenv("KDRVLMOVESLEEP", "0", 1);
        make_tape("VT0001", 10);
        ASSERT_EQ(qnp__init(), QNP_VERSION);
        ASSERT_EQ(th__init(), TH_VERSION);
    }
    void TearDown() override
    {
        th__term();
        qnp__term();
        if (server_a.pid() > 0) {
            int status = 0;
            server_a.signal(SIGKILL);
            server_a.wait_exit(&status);
        }
        unsetenv("KDRVLMOVESLEEP");
        ev__term();
        qsd__term();
        int err = 0;
        qho__local_teardown(&err);
        qho__term();
        VirtualDevices::TearDown();
    }

    // The NDMP test server as host name, the devices vtape0 (the drive) and
    // vlib0 (the library) attached to it under those names.
    void serve(kd_test::HelperProcess &s, const std::string &name)
    {
        ASSERT_TRUE(s.start(kd_test::kNdmpTestServer, {}));
        ASSERT_TRUE(s.wait_ready()) << s.output();
        int port = kd_test::ndmp_test_server_port(s);
        qho_host *h = create_object<qho_host>(
            QOB_TYPE_HOST, name,
            [&](qho_host *r) { kd_test::fill_ndmp_host(r, QHO_ACCESS_NDMP, port, "ndmp", "ndmp"); },
            nullptr);
        ASSERT_NE(h, nullptr);
        make_device(name + "-tape", QDE_KIND_TAPE, "vtape0", nullptr, 0, nullptr, &h->header.uuid);
        make_device(name + "-lib", QDE_KIND_LIBRARY, "vlib0", nullptr, 0, nullptr, &h->header.uuid);
    }
    std::string drive;
    kd_test::HelperProcess server_a;
};

TEST_F(QnpPhantom, OddCommandRepliesFailWithoutHarm)
{
    // The plain test server answers every command block with 0xAB bytes and
    // an unknown drive behind them; or with an I/O error and short sense.
    serve(server_a, "hostA");
    int err = 0;
    int h = wst__open(nullptr, "hostA:vtape0", O_RDWR, &err);
    if (h >= 0) {
        Bytes b(65536);
        wst_status st{};
        raw(h, WST_RAW_IN, {0x08, 0, 1, 0, 0}, b.data(), 65536, &st);
        raw(h, WST_RAW_NONE, {0xFF}, nullptr, 0, &st);
        EXPECT_NE(st.code, 0);
        wst__close(h, &err);
    } else {
        EXPECT_NE(err, 0);
    }
}

// ndmjob's tape server (another maker's: it leaves CONFIG_GET_EXT_LIST
// unanswered and passes no command blocks) as a session's archive device, at
// each version it speaks: the extension query ends at its bound and the
// session goes on to the tape, whose open ends at the refusal of
// TAPE_EXECUTE_CDB, named, with nothing written.
TEST_F(QnpPhantom, AnotherMakersTapeServerEndsTheOpenAtItsRefusal)
{
    KD_NDMP_NEED_TOOL(kd_test::ndmjob_missing());
    kd_test::OutsideProgram ndmjob;
    const int port = kd_test::free_port();
    ASSERT_TRUE(kd_test::start_ndmjob(ndmjob, port)) << ndmjob.output();
    const std::string tape = root + "/ndmjob-tape";
    kd_test::write_file(tape, "");
    for (int version : {3, 4}) {
        SCOPED_TRACE(version);
        const std::string name = "ndmjob" + std::to_string(version);
        qho_host *h = create_object<qho_host>(
            QOB_TYPE_HOST, name,
            [&](qho_host *r) {
                kd_test::fill_ndmp_host(r, QHO_ACCESS_NDMP, port, "ndmp", "ndmp");
                r->ndmp_version = static_cast<uint8_t>(version);
            },
            nullptr);
        ASSERT_NE(h, nullptr);
        make_device(name + "-tape", QDE_KIND_TAPE, tape, nullptr, 0, nullptr, &h->header.uuid);
        int err = 0;
        int d = wst__open(nullptr, (name + ":" + tape).c_str(), O_RDWR, &err);
        if (d >= 0) wst__close(d, &err);
        ASSERT_LT(d, 0);
        EXPECT_EQ(err, QNP_ERR_TAPE_CDB_NOT_SUPPORTED) << std::hex << err;
        // Its simulated tape gets its beginning and end marks at the open;
        // a record written would stand between them.
        const std::string held = kd_test::read_file(tape);
        ASSERT_EQ(held.size(), 64u);
        EXPECT_EQ(held.substr(8, 4), "BOT_");
        EXPECT_EQ(held.substr(40, 4), "EOT_");
    }
    ndmjob.close_input();
    int status = 0;
    ndmjob.wait_exit(&status);
}

} // namespace
