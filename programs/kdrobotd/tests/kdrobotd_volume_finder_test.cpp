// The volume finder asking the library's robot daemon, which kdserviced
// starts for it: the catalog kdserviced serves knows volume ROBOT01 as the
// cartridge labelled VT0001, in a location of the library.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/catalog/catalog_database.h"
#include "core/tools/tools_vaulting.h"
#include "core/objects/location_objects.h"
#include "core/testsupport/terminal_capture.h"
#include "programs/kdrobotd/tests/support/robot_fixture.h"

namespace
{

// Sets up a catalog with one volume record tied to a location, then runs the same volume lookup
// against two contents of the library's device database file. SetUp starts the domain, initialises
// the object layer, creates the location and writes the record that refers to it; the test then
// rewrites the file and compares where the volume was found, whether the robot log is empty and
// what was printed. TearDown undoes these steps, guided by db and locations.
class KdrobotdVolumeFinder : public kd_test::RobotFixture
{
  protected:
    void SetUp() override
    {
        RobotFixture::SetUp();
        // A fatal assertion in the base SetUp only returns from that function, so the failure must
        // be checked here before going on.
        if (HasFatalFailure()) return;
        start_domain();
        if (HasFatalFailure()) return;
        int err = 0;
        ASSERT_EQ(qlo__init(), QLO_VERSION);
        ASSERT_TRUE(qlo__local_setup(&err)) << err;
        // Set only once the local setup has succeeded, because gtest runs TearDown even after
        // SetUp stopped at a failed assertion.
        locations = true;
        ASSERT_EQ(qdb__init(), QDB_VERSION);
        // The location's device is the library's uuid; this links a volume in that location to the
        // library.
        qlo_location *l = kd_test::Objects::create_object<qlo_location>(
            QOB_TYPE_LOCATION, "in-library",
            [&](qlo_location *o) { o->device = library->header.uuid; }, nullptr);
        ASSERT_NE(l, nullptr);
        uu_uuid in_library = l->header.uuid;
        ASSERT_TRUE(qdb__connect_db_host(&cvd__admin_cdesc, QDB_VOLUME, nullptr, &db, &err))
            << std::hex << err << log();
        std::vector<unsigned char> r(QDB_VOLUME_LEN, 0);
        std::strcpy(reinterpret_cast<char *>(r.data() + QDB_VOL_VOLUME_ID), "ROBOT01");
        std::strcpy(reinterpret_cast<char *>(r.data() + QDB_VOL_VOLUME_TAG), "VT0001");
        r[QDB_VOL_STATE] = QDB_VS_KNOWN;
        uu_uuid net;
        uu__to_network(&in_library, &net);
        // The record holds the location's uuid in network form, so it is converted first and not
        // copied straight from the object.
        std::memcpy(r.data() + 280, &net, sizeof net);
        ASSERT_TRUE(qdb__write_object(db, QDB_VOLUME, r.data(), int(r.size()), &err))
            << std::hex << err << log();
        kd_test::start_terminal_capture();
    }
    void TearDown() override
    {
        kd_test::stop_terminal_capture();
        int err = 0;
        // The catalog connection is closed before qdb__term, and the base fixture is torn down
        // last.
        if (db != nullptr) qdb__disconnect_db_host(db, &err);
        qdb__term();
        if (locations) {
            qlo__local_teardown(&err);
            qlo__term();
        }
        RobotFixture::TearDown();
    }
    qdb_rhandle *db = nullptr;
    bool locations = false;
};

// Asked to look in the library's databases first, the finder asks the
// robot daemon only when they do not know the volume.
TEST_F(KdrobotdVolumeFinder, TheDaemonIsAskedOnlyWhenTheDatabasesFail)
{
    char rel[128], path[1024];
    int err = 0;
    cvcf__make_obj_rel_path(&library->header.uuid, nullptr, rel);
    ASSERT_TRUE(cvcf__build_name(CVCF_NK_GEOM, rel, path, sizeof path, 1, &err));
    kd_test::write_file(path, "se count:        4\ndte count:       2\n");
    ASSERT_TRUE(cvcf__build_name(CVCF_NK_DEVICE_DB, rel, path, sizeof path, 1, &err));
    // The order matters: the first line names ROBOT01, so the robot log must still be empty, while
    // the second lists only a vacant slot and makes the finder start the daemon, which fills that
    // log.
    for (const char *line :
         {"in se1:             volume ROBOT01 barcode VT0001\n", "in se3:             vacant\n"}) {
        SCOPED_TRACE(line);
        kd_test::write_file(path, line);
        const bool known = std::strstr(line, "ROBOT01") != nullptr;
        // Drops the previous pass's output, since the text is compared whole below.
        kd_test::captured_terminal().clear();
        qtl_volume_key key{0, "ROBOT01", nullptr, 0};
        qtl_whereabouts where{};
        ASSERT_TRUE(qtl__find_volume(&key, QTL_FIND_VIA_DB, &where, &err))
            << std::hex << err << "\n"
            << kd_test::captured_terminal() << robot_log();
        EXPECT_EQ(uu__compare(&where.library, &library->header.uuid), 0);
        EXPECT_EQ(where.in_drive, 0);
        EXPECT_EQ(where.mounted, 0);
        // The daemon is started only to be asked.
        EXPECT_EQ(robot_log().empty(), known) << robot_log();
        EXPECT_EQ(kd_test::captured_terminal(),
                  known ? "1:(qfv) found volume ROBOT01 via db\n"
                        : "1:(qfv) found volume ROBOT01 via find_vid2\n");
        qtl__free_whereabouts(&where);
    }
}

} // namespace
