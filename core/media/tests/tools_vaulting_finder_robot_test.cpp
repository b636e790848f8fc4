// The volume finder asking a library's robot daemon: the virtual library
// with one labelled cartridge, the test robot daemon serving it, the core
// tests' service daemon for its reservations and another for the catalog
// that both this process and the daemon read.
#include "core/media/tools_vaulting.h"

#include "core/catalog/catalog_database.h"
#include "core/devices/tests/virtual_devices_fixture.h"
#include "core/media/internal/library_client_internal.h"
#include "core/media/tests/support/robot_setup.h"
#include "core/media/library_client.h"
#include "core/messaging/service_daemon_requests.h"
#include "core/objects/host_objects.h"
#include "core/objects/location_objects.h"
#include "core/testsupport/service_daemon.h"
#include "core/testsupport/terminal_capture.h"
#include "platform/processes/program_manager.h"
#include "testsupport/helper_process.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace
{

// Brings up an installation in layers, each needing the one before. Host, location and library
// objects come first. The catalog daemon and its one volume record follow, then the reservation
// daemon, and the robot daemon comes last because its arguments carry the ports of both others.
// The test then rewrites the library's device file, asks the finder for the volume and counts the
// requests in the robot daemon's trace. TearDown closes the connections before it ends the
// modules, in the reverse of their setup.
class RobotFinder : public kd_test::VirtualDevices
{
  protected:
    void SetUp() override
    {
        VirtualDevices::SetUp();
        kd_test::write_test_robot_table(root);
        int err = 0;
        ASSERT_EQ(qho__init(), QHO_VERSION);
        ASSERT_TRUE(qho__local_setup(&err)) << err;
        ASSERT_EQ(qlo__init(), QLO_VERSION);
        ASSERT_TRUE(qlo__local_setup(&err)) << err;
        ASSERT_EQ(qdb__init(), QDB_VERSION);
        kd_test::create_self_host(host);
        // The location names the library by uuid. The volume record below names this location in
        // turn, which ties the volume to the library.
        qlo_location *l = create_object<qlo_location>(
            QOB_TYPE_LOCATION, "in-library",
            [&](qlo_location *o) { o->device = library->header.uuid; }, nullptr);
        ASSERT_NE(l, nullptr);
        in_library = l->header.uuid;

        // The cartridge in slot 12 (element se11), labelled VT0012, which
        // the catalog knows as volume ROBOT12.
        char rel[128], path[CS_PATH_MAX];
        cvcf__make_obj_rel_path(&library->header.uuid, nullptr, rel);
        ASSERT_TRUE(cvcf__build_name(CVCF_NK_VDB, rel, path, sizeof path, 1, &err)) << err;
        write_admin(path, "in se11: barcode VT0012\n");
        make_device("vdrive1", QDE_KIND_TAPE | RVD_FLAG_VIRTUAL, root + "/vdrive1", library, 1,
                    [](qde_device *d) { d->in_service = 1; });

        ASSERT_TRUE(
            catalog.start(kd_test::kServiceDaemon, {"catalog", "admin", "catalog-rights=4"}));
        ASSERT_TRUE(catalog.wait_ready()) << catalog.output();
        // Read after wait_ready and used twice: registered below for this process, and handed to
        // the robot daemon as its catalog= argument, so both read the same catalog.
        const int catalog_port = kd_test::service_daemon_port(catalog);
        register_host(true, "127.0.0.1");
        ASSERT_TRUE(cvd__register_port(&cvd__admin_cdesc, CVU_COMPONENT_KDSERVICED, nullptr,
                                       catalog_port, CVD_PORT_KEEP, &err))
            << std::hex << err;
        ASSERT_TRUE(qdb__connect_db_host(&cvd__admin_cdesc, QDB_VOLUME, nullptr, &db, &err))
            << std::hex << err;
        // Zero-filled, so the fields not set below are zero and the copied strings are followed by
        // zeros.
        std::vector<unsigned char> r(QDB_VOLUME_LEN, 0);
        std::strcpy(reinterpret_cast<char *>(r.data() + QDB_VOL_VOLUME_ID), "ROBOT12");
        std::strcpy(reinterpret_cast<char *>(r.data() + QDB_VOL_VOLUME_TAG), "VT0012");
        r[QDB_VOL_STATE] = QDB_VS_KNOWN;
        // The record holds uuids in network form, so the location's uuid is converted before it is
        // copied in.
        uu_uuid net;
        uu__to_network(&in_library, &net);
        std::memcpy(r.data() + 280, &net, sizeof net);
        ASSERT_TRUE(qdb__write_object(db, QDB_VOLUME, r.data(), int(r.size()), &err))
            << std::hex << err;

        ASSERT_TRUE(service.start(kd_test::kServiceDaemon, {"qsd", "rights=0"}));
        ASSERT_TRUE(service.wait_ready());
        const int sd_port = kd_test::service_daemon_port(service);
        ASSERT_EQ(qlm__init(), QLM_VERSION);
        ASSERT_TRUE(pr__register_component(51, &err));
        kd_test::connect_shared_service_conn(sd_port);
        // A fatal assertion inside a helper returns from that helper alone. Without this check
        // SetUp would go on with no shared connection.
        if (HasFatalFailure()) return;
        char lib[40], self[40];
        uu__to_string(&library->header.uuid, lib);
        uu__to_string(&host, self);
        int port = 0;
        kd_test::start_test_robot(robot,
                                  {std::to_string(sd_port), lib, self, self, "trace",
                                   "catalog=" + std::to_string(catalog_port)},
                                  &port);
        if (HasFatalFailure()) return;
        // The port is known once start_test_robot has filled it in, so the registration cannot
        // come earlier.
        kd_test::register_robot_port(port);
        if (HasFatalFailure()) return;
        kd::qlm::set_pass_timing(50, 750);
        kd_test::start_terminal_capture();
    }
    void TearDown() override
    {
        kd_test::stop_terminal_capture();
        if (HasFailure())
            std::fprintf(stderr, "robot:\n%s\ncatalog:\n%s\n", robot.output().c_str(),
                         catalog.output().c_str());
        int err = 0;
        qlm__term(&err);
        // db is still null when SetUp stopped before the catalog connection was made.
        if (db != nullptr) qdb__disconnect_db_host(db, &err);
        cvd_bhandle *h = cvu__get_shared_conn_int();
        if (h != nullptr) qsd__disconnect(h, &err);
        // Takes the closed handle out of the shared slot, so nothing later in the process picks it
        // up.
        cvu__register_shared_conn(nullptr);
        qdb__term();
        qlo__local_teardown(&err);
        qlo__term();
        qho__local_teardown(&err);
        qho__term();
        VirtualDevices::TearDown();
    }

    // TearDown does not stop these. They last until the fixture object is destroyed, after the
    // connections to them are closed.
    kd_test::HelperProcess catalog, service, robot;
    qdb_rhandle *db = nullptr;
    uu_uuid in_library{};
};

// Asked to look in the library's databases first, the finder asks the
// robot daemon only when they do not know the volume. (A robot daemon
// takes one client session in its life here: its reservation's cookie is
// not handed to a second client.)
TEST_F(RobotFinder, TheDaemonIsAskedOnlyWhenTheDatabasesFail)
{
    // Counts the trace lines that read exactly "65 0x0". The newline put in front lets the first
    // line of the output match too. The search moves on by one character, not by the match's
    // length, because neighbouring lines share a newline: in "\n65 0x0\n65 0x0\n" the matches
    // start at 0 and 7, and a jump of 8 would miss the second.
    auto lookups = [&] {
        std::string out = "\n" + robot.output();
        int n = 0;
        for (size_t at = 0; (at = out.find("\n65 0x0\n", at)) != std::string::npos; ++at)
            ++n;
        return n;
    };
    char rel[128], path[1024];
    int err = 0;
    cvcf__make_obj_rel_path(&library->header.uuid, nullptr, rel);
    ASSERT_TRUE(cvcf__build_name(CVCF_NK_GEOM, rel, path, sizeof path, 1, &err));
    write_admin(path, "se count:        20\ndte count:       1\n");
    ASSERT_TRUE(cvcf__build_name(CVCF_NK_DEVICE_DB, rel, path, sizeof path, 1, &err));
    // The order matters because lookups() counts over the daemon's whole output. The pass that
    // finds the volume in the file expects 0 and must come first; the vacant slot then sends the
    // finder to the daemon and expects 1.
    for (const char *line :
         {"in se12:            volume ROBOT12 barcode VT0012\n", "in se3:             vacant\n"}) {
        SCOPED_TRACE(line);
        write_admin(path, line);
        const bool known = std::strstr(line, "ROBOT12") != nullptr;
        // The terminal text is compared as a whole below, so what the previous pass printed has to
        // go.
        kd_test::captured_terminal().clear();
        qtl_volume_key key{0, "ROBOT12", nullptr, 0};
        qtl_whereabouts where{};
        ASSERT_TRUE(qtl__find_volume(&key, QTL_FIND_VIA_DB, &where, &err))
            << std::hex << err << "\n"
            << kd_test::captured_terminal();
        // Both passes expect the same whereabouts; the lookup count and the message are what tell
        // the two ways apart.
        EXPECT_EQ(uu__compare(&where.library, &library->header.uuid), 0);
        EXPECT_EQ(where.in_drive, 0);
        EXPECT_EQ(where.mounted, 0);
        EXPECT_EQ(lookups(), known ? 0 : 1) << robot.output();
        EXPECT_EQ(kd_test::captured_terminal(),
                  known ? "1:(qfv) found volume ROBOT12 via db\n"
                        : "1:(qfv) found volume ROBOT12 via find_vid2\n");
        qtl__free_whereabouts(&where);
    }
}

} // namespace
