// A volume kept at a location without a library: a restore that reads it
// waits for its recall, where an operator's recall already asked for is
// left as it is, and the console's fvol says where each volume is.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/catalog/catalog_database.h"
#include "core/media/device_manager.h"
#include "core/objects/location_objects.h"
#include "platform/memory/memory.h"
#include "programs/kdscheduled/tests/support/sched_devices_fixture.h"

namespace
{

class KdscheduledRecall : public kd_test::SchedDevicesFixture
{
  protected:
    // A location whose volumes come back in two days; its uuid.
    uu_uuid vault() { return make_location("vault", 2, CVU_UNIT_DAY); }
    // The volume record of vid, at location when not null, with flags.
    void volume(const char *vid, const uu_uuid *location, int32_t flags)
    {
        int err = 0;
        ASSERT_EQ(qdb__local_init(), QDB_VERSION);
        qdb_table *table = nullptr;
        ASSERT_TRUE(qdb__open(QDB_VOLUME, &table, &err)) << std::hex << err;
        unsigned char r[QDB_VOLUME_LEN] = {};
        std::strcpy(reinterpret_cast<char *>(r + QDB_VOL_VOLUME_ID), vid);
        r[QDB_VOL_STATE] = QDB_VS_KNOWN;
        if (location != nullptr) {
            uu_uuid net{};
            uu__to_network(location, &net);
            std::memcpy(r + 280, &net, sizeof net); // the current location
        }
        std::memcpy(r + QDB_VOL_FLAGS, &flags, sizeof flags);
        qdb__hton_obj(QDB_VOLUME, r, QDB_VOLUME_LEN);
        EXPECT_TRUE(qdb__local_write_object(table, r, QDB_VOLUME_LEN, &err)) << std::hex << err;
        qdb__close(table, 0, &err);
        qdb__local_term();
    }
    // The flags of vid's volume record, -1 when it cannot be read.
    int32_t volume_flags(const char *vid)
    {
        int err = 0;
        if (qdb__local_init() != QDB_VERSION) return -1;
        qdb_table *table = nullptr;
        int32_t flags = -1;
        if (qdb__open(QDB_VOLUME, &table, &err)) {
            qdb_item_value key{};
            std::strcpy(key.text, vid);
            int32_t oid = 0;
            int created = 0, len = 0;
            unsigned char r[QDB_VOLUME_LEN] = {};
            if (qdb__local_find_object(table, QDB_ITEM_VOLUME_ID, &key, 0, &oid, &created, &err) &&
                qdb__local_read_object(table, oid, r, sizeof r, &len, &err)) {
                qdb__ntoh_obj(QDB_VOLUME, r, len);
                std::memcpy(&flags, r + QDB_VOL_FLAGS, sizeof flags);
            }
            qdb__close(table, 0, &err);
        }
        qdb__local_term();
        return flags;
    }
    // A raw restore (admitted without catalog checks) that reads vid.
    rj_job *restore(const char *vid)
    {
        rj_job *j = backup();
        j->job_type = RJ_TYPE_RESTORE;
        mm__free("DVrj/bu job data", j->type_data);
        auto *re = static_cast<rj_re_data *>(
            mm__calloc("DVrj/re job data", 1, static_cast<int>(sizeof(rj_re_data))));
        re->raw = 1;
        j->type_data = re;
        int err = 0;
        EXPECT_TRUE(
            rj__add_rsrc(&j->resources, 1, RJ_RSRC_READABLE_VOL, 0, vid, "", nullptr, &err));
        return j;
    }
    // The domain with the scheduler's console on a pseudo-terminal.
    void start_console_domain()
    {
        daemon.map_own_port();
        start({}, {standin_env()});
        if (HasFatalFailure()) return;
        daemon.map_service_port();
        ASSERT_TRUE(sched.start(inst, kd_test::FrameDaemon::kTerminal, {"-d", "0"}));
        ASSERT_TRUE(sched.shows("kdscheduled> ")) << sched.seen() << sched_log();
        ASSERT_TRUE(sched_log_shows("listening for requests on port")) << sched_log();
        std::string log = sched_log();
        size_t at = log.find("listening for requests on port ") +
                    std::strlen("listening for requests on port ");
        port = std::atoi(log.c_str() + at);
    }
    cvd_bhandle *client() { return connect_client(port); }
    bool says(const std::string &line, const std::string &answer)
    {
        size_t from = sched.seen().size();
        return sched.type(line) && sched.shows(answer, 20000, from);
    }
    int port = 0;
};

// VOL1 sits in tape1; VOL2 at the vault has been asked back by nobody, VOL3
// by an operator already. Each restore reading one away waits for its
// recall; the scheduler asks for VOL2's alone.
TEST_F(KdscheduledRecall, ARestoreWaitsForItsVolumeAndAnOperatorsRecallIsLeftAlone)
{
    ASSERT_FALSE(HasFatalFailure());
    const uu_uuid tape = make_drive("tape1");
    const uu_uuid away = vault();
    ASSERT_FALSE(HasFatalFailure());
    volume("VOL1", nullptr, 0);
    volume("VOL2", &away, 0);
    volume("VOL3", &away, QDB__RECALLINIT_VF);
    ASSERT_FALSE(HasFatalFailure());
    qdv_mount_info info{};
    info.rw_mode = QDV_MODE_READ;
    std::strcpy(info.volume_id, "VOL1");
    int err = 0;
    ASSERT_TRUE(qdv__write_mount_db(&tape, &info, &err)) << std::hex << err;
    // The scheduler changes the catalog as a proven host of the domain.
    kd_test::write_file(inst.admin + "/config/default/security",
                        class_line("securecomms", "on") + class_line("trusted hosts", "off"));
    start_console_domain();
    ASSERT_FALSE(HasFatalFailure());
    cvd_bhandle *h = client();
    ASSERT_NE(h, nullptr);
    struct Case {
        const char *vid;
        int32_t flags_after; // the recall flags of its record once the run is over
        bool already;        // "manual recall has already been requested"
    } cases[] = {
        {"VOL2", QDB__SYSRECALLINIT_VF, false},
        {"VOL3", QDB__RECALLINIT_VF, true},
    };
    std::vector<rj_job *> list;
    for (const Case &c : cases)
        list.push_back(restore(c.vid));
    std::vector<std::string> ids = submit_together(h, list);
    ASSERT_EQ(ids.size(), 2u);
    for (size_t i = 0; i < ids.size(); ++i) {
        const Case &c = cases[i];
        SCOPED_TRACE(c.vid);
        ASSERT_TRUE(wait_for([&] {
            rj_job *j = inquire(h, ids[i]);
            return j != nullptr && j->job_state == RJ_STATE_PENDING_VOL_RECALL;
        })) << sched_log();
        rj_job *j = inquire(h, ids[i]);
        EXPECT_NE(j->flags & RJ_FLAG_MMRECALL, 0u);
        EXPECT_EQ(j->defer_code, SCH_DEFER_READ_VOLUME);
        EXPECT_EQ(volume_flags(c.vid) & (QDB__RECALLINIT_VF | QDB__SYSRECALLINIT_VF), c.flags_after)
            << std::hex << volume_flags(c.vid);
        EXPECT_EQ(sched_log().find(std::string("manual recall has already been requested for "
                                               "volume ") +
                                   c.vid) != std::string::npos,
                  c.already)
            << sched_log();
    }
    // The console's view of the three volumes and one nobody knows.
    struct Word {
        const char *line, *answer;
    } words[] = {
        {"fvol VOL1", "library \"\", drive \"tape1\""},
        {"fvol VOL2", "volume needs to be recalled"},
        {"fvol VOL3", "volume needs to be recalled"},
        {"fvol VOL9", "volume not found"},
    };
    for (const Word &w : words)
        EXPECT_TRUE(says(w.line, w.answer)) << w.line << "\n" << sched.seen();
}

} // namespace
