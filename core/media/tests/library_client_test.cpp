// The library client against the test robot daemon and the core tests'
// service daemon: the open passes with the reservation hand-over, the
// handle slots, requests and their errors.
#include "core/media/internal/library_client_internal.h"
#include "core/media/tests/support/robot_setup.h"
#include "core/media/device_manager.h"
#include "core/media/library_manager.h"
#include "core/devices/tests/virtual_devices_fixture.h"
#include "core/messaging/service_daemon_requests.h"
#include "core/objects/class_objects.h"
#include "core/objects/host_objects.h"
#include "core/testsupport/service_daemon.h"
#include "platform/memory/memory.h"
#include "platform/processes/program_manager.h"
#include "testsupport/helper_process.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace
{

class LibraryClient : public kd_test::VirtualDevices
{
  protected:
    void SetUp() override
    {
        VirtualDevices::SetUp();
        kd_test::write_test_robot_table(root);
        int err = 0;
        ASSERT_EQ(qho__init(), QHO_VERSION);
        ASSERT_TRUE(qho__local_setup(&err)) << err;
        kd_test::create_self_host(host);
        ASSERT_TRUE(service.start(kd_test::kServiceDaemon, service_options()));
        ASSERT_TRUE(service.wait_ready());
        int sd_port = kd_test::service_daemon_port(service);
        ASSERT_EQ(qlm__init(), QLM_VERSION);
        ASSERT_TRUE(pr__register_component(51, &err));
        kd_test::connect_shared_service_conn(sd_port);
        if (HasFatalFailure()) return;
        kd_test::RobotIds ids;
        kd_test::robot_ids(library->header.uuid, &ids);
        if (HasFatalFailure()) return;
        const char *text = ids.library, *self = ids.self, *admin_id = ids.admin;
        std::vector<std::string> args{std::to_string(sd_port), text, self, admin_id, robot_mode()};
        int port = 0;
        kd_test::start_test_robot(robot, args, &port);
        if (HasFatalFailure()) return;
        if (zantu_qualifier.empty())
            kd_test::register_robot_port(port);
        else
            ASSERT_TRUE(cvd__register_port(&cvd__local_cdesc, 88, zantu_qualifier.c_str(), port,
                                           CVD_PORT_KEEP, &err));
        if (HasFatalFailure()) return;
        kd::qlm::set_pass_timing(50, 750);
        helper_args = {std::to_string(sd_port), std::to_string(port), text, self, admin_id};
    }
    void TearDown() override
    {
        int err = 0;
        for (int i = 0; i < QLM_HANDLES; ++i)
            if (kd::qlm::state()->slots[i] != nullptr) qlm__close(i, &err);
        qlm__term(&err);
        cvd_bhandle *h = cvu__get_shared_conn_int();
        if (h != nullptr) qsd__disconnect(h, &err);
        cvu__register_shared_conn(nullptr);
        int e2 = 0;
        qho__local_teardown(&e2);
        qho__term();
        VirtualDevices::TearDown();
    }

    virtual std::string robot_mode() const { return "trace"; }
    virtual std::vector<std::string> service_options() const { return {"qsd", "rights=0"}; }

    // What "open <index> <code>" the program second_program printed when
    // it opened the library.
    std::string second_program(const std::vector<std::string> &more = {})
    {
        std::vector<std::string> args = helper_args;
        args.insert(args.end(), more.begin(), more.end());
        kd_test::HelperResult r = kd_test::run_helper("second_program", args);
        EXPECT_TRUE(r.finished);
        size_t at = r.output.find("open ");
        return at == std::string::npos ? r.output
                                       : r.output.substr(at, r.output.find('\n', at) - at);
    }
    std::vector<std::string> helper_args;
    // Set: the daemon is reached as a ZANTU library daemon of this command
    // line only.
    std::string zantu_qualifier;

    kd_test::HelperProcess service, robot;
};

// Stays on the test robot daemon: only a scripted peer sends a reply
// without its status.
class BrokenRobot : public LibraryClient
{
  protected:
    std::string robot_mode() const override { return "short"; }
};

TEST_F(BrokenRobot, AReplyWithoutItsStatusIsRefused)
{
    int err = 0;
    int index = qlm__open(library, nullptr, nullptr, &err);
    ASSERT_EQ(index, 0) << std::hex << err;
    EXPECT_FALSE(qlm__db(index, &err));
    EXPECT_EQ(err, QLM_ERR_SHORT_REPLY);
    // The handle stays usable.
    EXPECT_FALSE(qlm__time_used(index, 1, &err));
    EXPECT_EQ(err, LM_ERR_NO_SESSION_DRIVE);
    EXPECT_TRUE(qlm__close(index, &err)) << std::hex << err;
}

} // namespace

namespace
{

// A library drive with a tape in it and no robot daemon for its library.
class UnloadWithoutDaemon : public kd_test::VirtualDevices
{
  protected:
    void SetUp() override
    {
        VirtualDevices::SetUp();
        int err = 0;
        ASSERT_EQ(qho__init(), QHO_VERSION);
        ASSERT_TRUE(qho__local_setup(&err)) << err;
        kd_test::create_self_host(host);
        ASSERT_EQ(qlm__init(), QLM_VERSION);
        kd::qlm::set_pass_timing(10, 50);
        drive = make_device("vdrive1", QDE_KIND_TAPE | RVD_FLAG_VIRTUAL, root + "/vdrive1", library,
                            1, [](qde_device *d) { d->in_service = 1; });
        make_tape("VT0001", 10, 0, 1);
    }
    void TearDown() override
    {
        int err = 0;
        qlm__term(&err);
        qho__local_teardown(&err);
        qho__term();
        VirtualDevices::TearDown();
    }
    std::string loaded() const
    {
        char name[32] = {};
        int err = 0;
        rvt__read_tape_name(lib_dir.c_str(), 1, name, &err);
        return name;
    }
    qde_device *drive = nullptr;
};

TEST_F(UnloadWithoutDaemon, TheDriveIsUnloadedAlone)
{
    ASSERT_EQ(loaded(), "VT0001");
    int handle = -1, err = 0;
    EXPECT_TRUE(qlm__unload(drive, -1, &handle, O_RDWR, 0, &err)) << std::hex << err;
    EXPECT_EQ(handle, -1);
    EXPECT_EQ(loaded(), "");
    // An empty drive is no failure.
    EXPECT_TRUE(qlm__unload(drive, -1, &handle, O_RDWR, 0, &err)) << std::hex << err;
    for (int i = 0; i < QLM_HANDLES; ++i)
        EXPECT_EQ(kd::qlm::state()->slots[i], nullptr);
}

} // namespace

namespace
{

// Stays on the test service daemon: on an installation with certificates
// every program of the host is proven, and this one must not be.
TEST_F(LibraryClient, AnUnprovenSecondProgramCannotJoin)
{
    int err = 0;
    int index = qlm__open(library, nullptr, nullptr, &err);
    ASSERT_EQ(index, 0) << std::hex << err << "\n" << robot.output();
    EXPECT_EQ(second_program(), "open -1 0x20001601") << robot.output();
    EXPECT_TRUE(qlm__close(index, &err)) << std::hex << err;
}

// A program the service daemon does not place on the daemon's host (kdtar
// run for a library session of another host) joins at once with the
// cookie the session hands it; a cookie that is not the daemon's gets it
// nothing.
TEST_F(LibraryClient, AProgramHandedTheSessionsCookieJoinsFromAnyHost)
{
    int err = 0;
    int index = qlm__open(library, nullptr, nullptr, &err);
    ASSERT_EQ(index, 0) << std::hex << err << "\n" << robot.output();
    const uint32_t cookie = kd::qlm::state()->slots[index]->library_cookie;
    ASSERT_NE(cookie, 0u);
    char hex[16];
    std::snprintf(hex, sizeof hex, "%x", unsigned(cookie));
    EXPECT_EQ(second_program({"cookie", hex}), "open 0 0x0") << robot.output();
    std::snprintf(hex, sizeof hex, "%x", unsigned(cookie ^ 0x5a5a));
    EXPECT_EQ(second_program({"cookie", hex}), "open -1 0x20001601") << robot.output();
    // The session goes on.
    uint32_t counts[5] = {};
    EXPECT_TRUE(qlm__counts(index, counts, &err)) << std::hex << err;
    EXPECT_TRUE(qlm__close(index, &err)) << std::hex << err;
}

} // namespace

namespace
{

// A ZANTU library is reached through its library daemon (component 88),
// named by the command line of the library server's settings; the calls a
// ZANTU library server answers itself send nothing, and the ZANTU-only
// requests go out.
// Stays on the test robot daemon: it stands in for the ZANTU library daemon, not kdrobotd.
class ZantuLibrary : public LibraryClient
{
  protected:
    ZantuLibrary() { zantu_qualifier = " -a zanhost -p 5000 -i 3 -u ops -l vlib"; }
};

TEST_F(ZantuLibrary, AZantuLibraryIsReachedThroughItsDaemon)
{
    // This process's copy of the library names the server; the daemon
    // started from the stored one.
    library->flags |= QDE_FLAG_ZAN;
    std::strcpy(library->zantu_host, "zanhost");
    library->zantu_port = 5000;
    library->zan_id = 3;
    std::strcpy(library->zantu_userid, "ops");
    int err = 0;
    int index = qlm__open(library, nullptr, nullptr, &err);
    ASSERT_EQ(index, 0) << std::hex << err << "\n" << robot.output();
    std::string before = robot.output();
    EXPECT_TRUE(qlm__clean(index, 1, 0, &err)) << std::hex << err;
    EXPECT_TRUE(qlm__ctl_door(index, 1, 1, &err)) << std::hex << err;
    EXPECT_TRUE(qlm__manip_vid(index, 4, QLM_REF_CLEANING, nullptr, 2, "1", 3, 0, &err));
    EXPECT_EQ(robot.output(), before) << "answered by the ZANTU library server alone";

    EXPECT_FALSE(qlm__ping_device(index, 1, &err));
    EXPECT_EQ(err, QLM_ERR_NOT_FOR_DEVICE) << std::hex << err;
    EXPECT_NE(robot.output().find("\n61 0x20009c26\n"), std::string::npos) << robot.output();
    tx_text_list *many = nullptr;
    for (int i = 0; i < 534; ++i)
        tx__add_to_text_list(&many, "1", 0, &err);
    EXPECT_FALSE(qlm__export_ses_to_cap(index, 1, many, &err));
    EXPECT_EQ(err, QLM_ERR_NO_MEMORY) << std::hex << err;
    tx__free_text_list(&many);
    tx__add_to_text_list(&many, "7", 0, &err);
    EXPECT_FALSE(qlm__export_ses_to_cap(index, 1, many, &err));
    EXPECT_EQ(err, CVD_ERR_UNKNOWN_MESSAGE) << std::hex << err;
    EXPECT_NE(robot.output().find("\n59 0x20008807\n"), std::string::npos) << robot.output();
    tx__free_text_list(&many);
    EXPECT_TRUE(qlm__close(index, &err)) << std::hex << err;
}

} // namespace
