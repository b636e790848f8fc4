// rmdev and rendev by the real kdtool against the real kdserviced, on the
// device set of the fixture: objects, their locations, the session
// variables and the virtual devices' directories.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include "core/catalog/catalog_database.h"
#include "core/messaging/service_daemon_requests.h"
#include "core/tools/tools.h"
#include "core/util/utilities.h"
#include "platform/processes/program_manager.h"
#include "programs/kdtool/tests/support/kdtool_device_set.h"
#include "programs/kdtool/tests/support/kdtool_helper_login.h"
#include "testsupport/helper_process.h"

namespace
{

using kd_test::has;
using DeviceRemoval = kd_test::DeviceSet;

// The volume location items, as the catalog indexes them.
constexpr int kLocationItems[] = {QDB_ITEM_CURR_LOC, QDB_ITEM_ORIG_LOC, QDB_ITEM_EXPD_LOC,
                                  QDB_ITEM_NEXT_LOC};

// A catalog client, logged in as the tool is. "put <uuid>" writes one
// volume per location item, "V<item>", that item naming the location;
// "at <uuid>" prints "<item> <volume id>" for every volume an item of
// which names the location.
KD_TEST_HELPER(catalog_volumes)
{
    if (argc < 2) return 1;
    int err = 0;
    qdb__init();
    uu_uuid location{}, net{};
    if (!uu__from_string(&location, argv[1], &err)) return 2;
    uu__to_network(&location, &net);
    qdb_item_value value{};
    std::memcpy(value.bytes, &net, sizeof net);
    // Logged in as the tool is: the catalog serves its programs.
    if (!kd_test::helper_login()) return 3;
    qdb_rhandle *db = nullptr;
    if (!qdb__connect_db_host(&cvd__admin_cdesc, QDB_VOLUME, nullptr, &db, &err)) {
        std::printf("no catalog: 0x%X\n", static_cast<unsigned>(err));
        return 3;
    }
    const bool put = std::strcmp(argv[0], "put") == 0;
    for (const int item : kLocationItems) {
        if (put) {
            unsigned char rec[QDB_VOLUME_LEN] = {};
            std::snprintf(reinterpret_cast<char *>(rec + QDB_VOL_VOLUME_ID), 32, "V%d", item);
            rec[QDB_VOL_STATE] = QDB_VS_REFERENCED;
            int32_t oid = 0;
            if (!qdb__write_object(db, QDB_VOLUME, rec, sizeof rec, &err)) return 5;
            std::memcpy(&oid, rec, sizeof oid);
            if (!qdb__update_object(db, QDB_VOLUME, oid, item, &value, 0, &err)) return 6;
            continue;
        }
        int32_t oid = 0;
        int created = 0, flags = 0;
        while (qdb__find_object(db, QDB_VOLUME, item, &value, flags, &oid, &created, &err)) {
            flags = QDB_FIND_NEXT;
            unsigned char rec[QDB_VOLUME_LEN];
            int len = 0;
            if (!qdb__read_object(db, QDB_VOLUME, oid, rec, sizeof rec, &len, &err)) return 7;
            std::printf("%d %.32s\n", item, reinterpret_cast<const char *>(rec + QDB_VOL_VOLUME_ID));
        }
    }
    qdb__disconnect_db_host(db, &err);
    std::fflush(stdout);
    return 0;
}

TEST_F(DeviceRemoval, RenamePairs)
{
    kd_test::ToolRun r = tool({"rendev", "sa"});
    EXPECT_EQ(r.status, 1) << r.output;
    EXPECT_TRUE(has(r.output, "Error: an odd number of device names was supplied\n"
                              "       at least one pair of (old, new) names is required.\n"))
        << r.output;
    EXPECT_TRUE(device("sa").found);

    r = tool({"rendev", "--nq", "sa", "sb", "vd2", "vdx"});
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_FALSE(device("sa").found);
    EXPECT_TRUE(device("sb").found);
    EXPECT_FALSE(device("vd2").found);
    EXPECT_TRUE(device("vdx").found);
    // The stand-alone drive's location went with it, its comment renewed.
    std::string comment;
    EXPECT_FALSE(location("sa"));
    EXPECT_TRUE(location("sb", &comment));
    EXPECT_TRUE(has(comment, "sb")) << comment;
    EXPECT_FALSE(location("vdx"));

    r = tool({"rendev", "--nq", "nosuch", "x"});
    EXPECT_EQ(r.status, 1) << r.output;
    EXPECT_TRUE(has(r.output, "Error: can't rename device nosuch")) << r.output;
}

TEST_F(DeviceRemoval, RemoveRefusalsAndWhatGoesWithTheDevice)
{
    // Refused outright: nothing changes.
    kd_test::ToolRun r = tool({"rmdev", "--nq", "--migrate", "vd1", "sa", "vd2"});
    EXPECT_EQ(r.status, 1) << r.output;
    EXPECT_TRUE(has(r.output, "Error: only one device may be specified for deletion when the\n"
                              "       --migrate option is also used.\n"))
        << r.output;
    EXPECT_TRUE(device("sa").found);
    EXPECT_TRUE(device("vd2").found);
    r = tool({"rmdev", "--nq", "nosuch"});
    EXPECT_EQ(r.status, 1) << r.output;
    EXPECT_TRUE(has(r.output, "Error: can't remove device nosuch")) << r.output;
    r = tool({"--dryrun", "rmdev", "--nq", "sa"});
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_TRUE(device("sa").found);

    // A virtual device whose directory is now a file is kept.
    std::filesystem::remove_all(vdir + "/vd2");
    kd_test::write_file(vdir + "/vd2", "not a drive\n");
    r = tool({"rmdev", "--nq", "vd2"});
    EXPECT_EQ(r.status, 1) << r.output;
    EXPECT_TRUE(has(r.output, "Error: deletion of virtual device vd2 prevented")) << r.output;
    EXPECT_TRUE(device("vd2").found);

    // The drive variable's device: removed with its location, the variable
    // unset; asked first without --nq.
    r = tool({"set", "drive", "sa", ";", "rmdev", "sa", ";", "show", "drive"}, "y\n");
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_TRUE(has(r.output, "Warning: removing a device to which a job is restricted will "
                              "cause the job\n         to become unusable.\n"))
        << r.output;
    EXPECT_TRUE(has(r.output, "drive          (not set)\n")) << r.output;
    EXPECT_FALSE(device("sa").found);
    EXPECT_FALSE(location("sa"));

    // The last device of a media server.
    r = tool({"mkdev", "-t", "tape", "-a", "zanhost:/dev/nst0", "zz"});
    ASSERT_EQ(r.status, 0) << r.output;
    r = tool({"rmdev", "--nq", "zz"});
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_TRUE(has(r.output, "Info: media server zanhost has no device attachments.\n"))
        << r.output;
}

// Schedules (a duplication schedule's location list, a vaulting schedule's
// restriction), rotation rules and catalog volume records move from the
// removed drive's location to the successor's; a vaulting restriction
// whose cap is not in the successor library stops the removal.
TEST_F(DeviceRemoval, MigrateMovesEveryReference)
{
    kd_test::ToolRun r = tool({"mkdev", "-t", "tape", "-a", me_name + ":/dev/nst5", "sb", ";",
                               "mksched", "-Y", "dup", "-L", "sa", "dup1", ";",
                               "mksched", "-Y", "vault", "-L", "sa", "vault1", ";",
                               "mkrot", "r", "-u", "sa:firstwrite:1week"});
    ASSERT_EQ(r.status, 0) << r.output;
    kd_test::HelperOptions options;
    options.env = env;
    auto place = [&](const std::string &name) {
        open_store();
        auto *l = find<qlo_location>(QOB_TYPE_LOCATION, name);
        const std::string uuid = l != nullptr ? uuid_text(l->header.uuid) : "";
        close_store();
        return uuid;
    };
    auto volumes = [&](const char *what, const std::string &uuid) {
        kd_test::HelperResult h = kd_test::run_helper("catalog_volumes", {what, uuid}, options);
        EXPECT_TRUE(h.finished && kd_test::exited_with(h.status, 0)) << h.status << h.output;
        return h.output;
    };
    const std::string sa = place("sa"), sb = place("sb");
    volumes("put", sa);
    const std::string all = volumes("at", sa);
    for (const int item : kLocationItems)
        ASSERT_TRUE(has(all, std::to_string(item) + " V" + std::to_string(item) + "\n")) << all;

    r = tool({"rmdev", "--nq", "--migrate", "sb", "sa"});
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_FALSE(device("sa").found);
    EXPECT_FALSE(location("sa"));
    EXPECT_EQ(volumes("at", sb), all);
    EXPECT_EQ(volumes("at", sa), "");
    r = tool({"lssched", "-l", "dup1", "vault1", ";", "lsrot", "-l", "r"});
    EXPECT_TRUE(has(r.output, "    Location:               sb\n")) << r.output;
    EXPECT_TRUE(has(r.output, "    Restrict:               sb\n")) << r.output;
    EXPECT_TRUE(has(r.output, "sb : firstwrite")) << r.output;
    EXPECT_FALSE(has(r.output, "sa")) << r.output;

    // Two ZANTU libraries, a cap of the first restricting a vaulting scan.
    r = tool({"mkdev", "-t", "lib", "--zantu", "--zanid", "1", "-a", "zanhost:acs1", "z1", ";",
              "mkdev", "-t", "lib", "--zantu", "--zanid", "2", "-a", "zanhost:acs1", "z2", ";",
              "mkdev", "-t", "cap", "-l", "z1", "--lsm", "1", "--capid", "2", "zc", ";",
              "mksched", "-Y", "vault", "-r", "z1@zc", "vault2"});
    ASSERT_EQ(r.status, 0) << r.output;
    r = tool({"rmdev", "--nq", "--migrate", "z2", "z1"});
    EXPECT_EQ(r.status, 1) << r.output;
    EXPECT_TRUE(has(r.output, "Error: restriction conflict, cap \"zc\" not in library \"z2\"\n"))
        << r.output;
    EXPECT_TRUE(device("z1").found);
    EXPECT_TRUE(location("z1"));
    r = tool({"lssched", "-l", "vault2"});
    EXPECT_TRUE(has(r.output, "z1")) << r.output;

    r = tool({"rmdev", "--nq", "--migrate", "nosuch", "sb"});
    EXPECT_EQ(r.status, 1) << r.output;
    EXPECT_TRUE(has(r.output, "Error: can't resolve device name nosuch")) << r.output;
    EXPECT_TRUE(device("sb").found);
}

} // namespace
