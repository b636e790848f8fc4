// The resource queue and the launch at the real scheduler beside the real
// service daemon: which job of a priority group gets the one free drive,
// the score display, the reservation at the service daemon and the job
// sent to its run host, whose job program (a stand-in) is started.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <arpa/inet.h>
#include <filesystem>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <string>
#include <vector>

#include "core/catalog/catalog_database.h"
#include "core/jobs/schedule_manager.h"
#include "core/media/device_manager.h"
#include "core/objects/location_objects.h"
#include "core/messaging/service_daemon_requests.h"
#include "platform/processes/program_manager.h"
#include "programs/kdscheduled/tests/support/sched_devices_fixture.h"
#include "testsupport/loopback_listener.h"

namespace
{

class KdscheduledDispatch : public kd_test::SchedDevicesFixture
{
  protected:
    // The id of the job named in the first "reserved <drive>" line.
    std::string first_reserved(const std::string &drive)
    {
        std::string log = sched_log();
        size_t at = log.find(" reserved " + drive + ", cookie");
        if (at == std::string::npos) return "";
        size_t start = log.rfind("Debug2: job ", at);
        if (start == std::string::npos) return "";
        start += std::strlen("Debug2: job ");
        return log.substr(start, at - start);
    }
};

TEST_F(KdscheduledDispatch, TheOneFreeDriveGoesToTheBestScoreThenTheFirstInTheQueue)
{
    ASSERT_FALSE(HasFatalFailure());
    uu_uuid tape = make_drive("tape1");
    start_devices_domain({"-d", "-s", "0"});
    ASSERT_FALSE(HasFatalFailure());
    cvd_bhandle *h = connect_client();
    ASSERT_NE(h, nullptr);
    // Any drive scores automount and remote-from-data (0x101); naming the
    // drive adds dev-restrict (0x1101).
    struct Case {
        const char *name;
        bool first_names_drive, second_names_drive;
        int winner; // index of the job that gets the drive
    } cases[] = {
        {"higher score, second in queue", false, true, 1},
        {"equal scores", false, false, 0},
    };
    size_t from = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> ids =
            submit_together(h, {backup(c.first_names_drive ? &tape : nullptr),
                                backup(c.second_names_drive ? &tape : nullptr)});
        ASSERT_EQ(ids.size(), 2u);
        const std::string &winner = ids[static_cast<size_t>(c.winner)];
        ASSERT_TRUE(sched_log_shows("Debug2: job " + winner + " reserved tape1", 20000, from))
            << sched_log().substr(from);
        std::string text = sched_log();
        EXPECT_EQ(text.find(" reserved tape1, cookie", from),
                  text.find("Debug2: job " + winner + " reserved tape1", from) +
                      std::strlen("Debug2: job ") + winner.size())
            << text.substr(from);
        // The score display names the chosen job and drive.
        char best[64];
        std::snprintf(best, sizeof best, "    %8X (", c.winner == 1 ? 0x1101 : 0x101);
        size_t chosen = text.find(winner + " (best):", from);
        ASSERT_NE(chosen, std::string::npos) << text.substr(from);
        EXPECT_NE(text.find(best, chosen), std::string::npos) << text.substr(from);
        EXPECT_NE(text.find("tape1        (best)", chosen), std::string::npos) << text.substr(from);
        EXPECT_NE(text.find("(rrq) tape1 have obj", chosen), std::string::npos);
        // The winner is sent to the administrative server's service daemon.
        ASSERT_TRUE(wait_for([&] {
            rj_job *j = inquire(h, winner);
            return log_of(j).find("Dispatching job to run on administrative server.") !=
                   std::string::npos;
        })) << sched_log().substr(from);
        // The winner ends: its reservation goes back and the next run gives
        // the drive to the other job.
        const std::string &other = ids[static_cast<size_t>(1 - c.winner)];
        for (const std::string &id : {winner, other}) {
            ASSERT_TRUE(sched_log_shows("Debug2: job " + id + " reserved tape1", 20000, from))
                << sched_log().substr(from) << log();
            ASSERT_TRUE(wait_for([&] {
                rj_job *j = inquire(h, id);
                return j != nullptr && j->job_state >= RJ_STATE_RUNNING;
            })) << sched_log().substr(from);
            int state = RJ_STATE_SUCCEEDED, action = 0, code = 0, err = 0;
            rj__manage_job(h, id.c_str(), RJ_MJ_FINISHED, &state, &action, &code, nullptr, &err);
        }
        from = sched_log().size();
    }
}

// A day for which no backup window is selected: a warning, and backups
// wait in the resource queue deferred for the window, while one that may
// run outside it gets the drive in the same run.
TEST_F(KdscheduledDispatch, ADayWithoutABackupWindowKeepsBackupsWaiting)
{
    ASSERT_FALSE(HasFatalFailure());
    kd_test::write_file(inst.admin + "/config/default/scheduler",
                        class_line("backup window", "none"));
    make_drive("tape1");
    start_devices_domain();
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(sched_log_shows("no backup window is selected for today")) << sched_log();
    cvd_bhandle *h = connect_client();
    ASSERT_NE(h, nullptr);
    rj_job *waits = backup();
    waits->flags &= ~RJ_FLAG_IGNORE_BW;
    std::vector<std::string> ids = submit_together(h, {waits, backup()});
    ASSERT_EQ(ids.size(), 2u);
    ASSERT_TRUE(sched_log_shows("Debug2: job " + ids[1] + " reserved tape1")) << sched_log();
    rj_job *j = inquire(h, ids[0]);
    ASSERT_NE(j, nullptr);
    EXPECT_EQ(j->job_state, RJ_STATE_PENDING_RSRC);
    EXPECT_EQ(j->defer_code, SCH_DEFER_BACKUP_WINDOW);
    EXPECT_EQ(sched_log().find("Debug2: job " + ids[0] + " reserved"), std::string::npos)
        << sched_log();
}

// A drive an administration tool holds is listed with its cookie and
// serves only a job that shares that cookie.
TEST_F(KdscheduledDispatch, ADriveHeldByTheToolServesTheJobSharingItsCookie)
{
    ASSERT_FALSE(HasFatalFailure());
    uu_uuid tape = make_drive("tape1");
    start_devices_domain();
    ASSERT_FALSE(HasFatalFailure());
    int err = 0;
    pr__register_component(QDE_COMPONENT_ADMIN_TOOL, &err);
    connect_proven();
    ASSERT_FALSE(HasFatalFailure());
    uint32_t cookie = 0;
    ASSERT_TRUE(qsd__reserve(QSD_RES_DEVICE, &tape, &cookie, nullptr, &err)) << std::hex << err;
    cvd_bhandle *h = connect_client();
    ASSERT_NE(h, nullptr);
    rj_job *plain = backup();
    rj_job *sharing = backup();
    ASSERT_TRUE(rj__add_resv(sharing, QSD_RES_DEVICE, &tape, static_cast<int>(cookie), &err));
    std::vector<std::string> ids = submit_together(h, {plain, sharing});
    ASSERT_EQ(ids.size(), 2u);
    ASSERT_TRUE(sched_log_shows("Debug1: shared reservation established for " + ids[1]))
        << sched_log();
    char note[80];
    std::snprintf(note, sizeof note, "Note: device tape1 already reserved with cookie 0x%X",
                  cookie);
    std::string text = sched_log();
    EXPECT_NE(text.find(note), std::string::npos) << text;
    EXPECT_EQ(text.find("job " + ids[0] + " reserved"), std::string::npos) << text;
    rj_job *waiting = inquire(h, ids[0]);
    ASSERT_NE(waiting, nullptr);
    EXPECT_EQ(waiting->job_state, RJ_STATE_PENDING_RSRC);
}

// With "use dma hosts" on, the job runs on the next NDMP DMA host in
// service that answers (the first of the list is out of service), or on
// the administrative server when the list is empty.
struct DmaCase {
    const char *hosts;    // "ndmp dma hosts"
    const char *selected; // the log line's start, before the job id
    const char *runs_on;  // the job log's line
};

class KdscheduledDmaHosts : public KdscheduledDispatch,
                            public ::testing::WithParamInterface<DmaCase>
{
};

TEST_P(KdscheduledDmaHosts, UseDmaHostsTakesTheNextDmaHostInService)
{
    ASSERT_FALSE(HasFatalFailure());
    const DmaCase &c = GetParam();
    std::string error;
    ASSERT_TRUE(kd_test::add_host_object(registry(inst), "55555555-5555-5555-5555-555555555555",
                                         "dma1", "127.0.0.1", QHO_ROLE_MEDIASERVER, &error))
        << error;
    ASSERT_TRUE(kd_test::add_host_object(registry(inst), "66666666-6666-6666-6666-666666666666",
                                         "dma2", "127.0.0.1", QHO_ROLE_MEDIASERVER, &error))
        << error;
    // dma1 is taken out of service in its object file.
    bool edited = false;
    for (const auto &e : std::filesystem::recursive_directory_iterator(inst.admin)) {
        if (!e.is_regular_file()) continue;
        std::string text = kd_test::read_file(e.path().string());
        size_t at = text.find("in service:     yes");
        if (text.find("55555555-5555-5555-5555-555555555555") == std::string::npos ||
            at == std::string::npos)
            continue;
        text.replace(at, std::strlen("in service:     yes"), "in service:     no");
        kd_test::write_file(e.path().string(), text);
        edited = true;
    }
    ASSERT_TRUE(edited);
    kd_test::write_file(inst.admin + "/config/default/testing", class_line("use dma hosts", "on"));
    if (c.hosts[0] != '\0')
        kd_test::write_file(inst.admin + "/config/default/ndmp",
                            class_line("ndmp dma hosts", c.hosts));
    make_drive("tape1");
    start_devices_domain();
    ASSERT_FALSE(HasFatalFailure());
    cvd_bhandle *h = connect_client();
    ASSERT_NE(h, nullptr);
    std::vector<std::string> ids = submit_together(h, {backup()});
    ASSERT_EQ(ids.size(), 1u);
    ASSERT_TRUE(sched_log_shows(c.selected + ids[0])) << sched_log();
    if (c.hosts[0] != '\0') {
        EXPECT_NE(sched_log().find("NDMP DMA host dma1 is not in service"), std::string::npos);
    }
    ASSERT_TRUE(wait_for([&] {
        rj_job *j = inquire(h, ids[0]);
        return log_of(j).find(c.runs_on) != std::string::npos;
    })) << sched_log();
}

INSTANTIATE_TEST_SUITE_P(
    Lists, KdscheduledDmaHosts,
    ::testing::Values(DmaCase{"dma1,dma2", "selected NDMP DMA host dma2 for job ",
                              "Dispatching job to run on dma2."},
                      DmaCase{"", "running job ",
                              "Dispatching job to run on administrative server."}),
    [](const ::testing::TestParamInfo<DmaCase> &i) {
        return std::string(i.param.hosts[0] != '\0' ? "TwoHosts" : "Empty");
    });

// A job waiting for a drive it cannot have is finished as expired by the
// first resource queue run after its expire time.
TEST_F(KdscheduledDispatch, AnExpiredWaitingJobEndsAtTheNextRun)
{
    ASSERT_FALSE(HasFatalFailure());
    make_drive("tape1");
    start_devices_domain();
    ASSERT_FALSE(HasFatalFailure());
    cvd_bhandle *h = connect_client();
    ASSERT_NE(h, nullptr);
    uu_uuid gone{};
    int err = 0;
    ASSERT_TRUE(uu__from_string(&gone, "77777777-7777-7777-7777-777777777777", &err));
    rj_job *j = backup(&gone);
    j->expire_time = static_cast<int32_t>(time(nullptr)) + 2;
    std::vector<std::string> ids = submit_together(h, {j});
    ASSERT_EQ(ids.size(), 1u);
    rj_job *got = inquire(h, ids[0]);
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(got->job_state, RJ_STATE_PENDING_RSRC);
    // "As soon as possible" asks for a run each time.
    ASSERT_TRUE(wait_for([&] {
        unsigned flags = SCH_ADJ_ASAP;
        int none = 0;
        rj__manage_job(h, ids[0].c_str(), RJ_MJ_RESERVATION, &flags, &none, nullptr, nullptr, &err);
        rj_job *now = inquire(h, ids[0]);
        return now != nullptr && now->job_state == RJ_STATE_EXPIRED;
    })) << sched_log();
}

// A backup schedule due since midnight over a dataset of one directory of
// this host: the scheduling pass at start makes the dataset job, its launch
// expands it into a backup job of the host, which gets the free drive
// (local to its data) and goes to the host's service daemon.
TEST_F(KdscheduledDispatch, AScheduledDatasetBecomesABackupJobOnTheFreeDrive)
{
    ASSERT_FALSE(HasFatalFailure());
    make_drive("tape1");
    daily_schedule();
    ASSERT_FALSE(HasFatalFailure());
    int err = 0;
    start_devices_domain({"-d", "-s", "0"});
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(sched_log_shows(" reserved tape1, cookie")) << sched_log() << [&] {
        cvd_bhandle *c = connect_client();
        rj_job_filter f{};
        f.flags = 0xf;
        tx_text_list *list = nullptr;
        std::string out;
        if (c != nullptr && rj__enum_xjobs(c, &f, &list, &err) && list != nullptr)
            for (int i = 0; i < list->count; ++i) {
                char id[RJ_XJOBID_BUF];
                rj__xjobid_to_jobid(list->entries[i], id);
                rj_job *j = inquire(c, id);
                out += std::string(id) + " state " + std::to_string(j->job_state) + " do " +
                       std::to_string(j->do_time) + " defer " + std::to_string(j->defer_code) +
                       "\n" + log_of(j);
            }
        tx__free_text_list(&list);
        return out;
    }();
    std::string text = sched_log();
    size_t at = text.find(" reserved tape1, cookie");
    size_t start = text.rfind("Debug2: job ", at) + std::strlen("Debug2: job ");
    std::string backup_id = text.substr(start, at - start);
    // The backup job is a subordinate of the dataset job, and its drive is
    // local to its data.
    EXPECT_NE(backup_id.find('.'), std::string::npos) << backup_id;
    EXPECT_NE(text.find("local-to-data"), std::string::npos) << text;
    cvd_bhandle *h = connect_client();
    ASSERT_NE(h, nullptr);
    ASSERT_TRUE(wait_for([&] {
        rj_job *j = inquire(h, backup_id);
        return log_of(j).find("Dispatching job to run on administrative server.") !=
               std::string::npos;
    })) << sched_log();
    ASSERT_TRUE(wait_for([&] { return log().find("job " + backup_id) != std::string::npos; }))
        << log();
}

// Volumes the waiting jobs read: one in the second drive's mount record
// (no location: the drives are searched), which that drive wins by
// contains-vol over the first; one at a location without a library, which
// has to be recalled first; and a volume that a running job reads keeps
// another job waiting.
TEST_F(KdscheduledDispatch, AVolumeInADriveWinsItOneInUseWaitsOneAwayIsRecalled)
{
    ASSERT_FALSE(HasFatalFailure());
    make_drive("tape1");
    uu_uuid tape2 = make_drive("tape2");
    int err = 0;
    const uu_uuid vault_uuid = make_location("vault", 2, CVU_UNIT_DAY);
    ASSERT_EQ(qdb__local_init(), QDB_VERSION);
    qdb_table *table = nullptr;
    ASSERT_TRUE(qdb__open(QDB_VOLUME, &table, &err)) << std::hex << err;
    for (const char *vid : {"VOL001", "VOL002"}) {
        unsigned char r[QDB_VOLUME_LEN] = {};
        std::strcpy(reinterpret_cast<char *>(r + QDB_VOL_VOLUME_ID), vid);
        r[QDB_VOL_STATE] = QDB_VS_KNOWN;
        if (std::strcmp(vid, "VOL002") == 0) {
            uu_uuid net{};
            uu__to_network(&vault_uuid, &net);
            std::memcpy(r + 280, &net, sizeof net); // the current location
            // Recalled once already by the vaulting: a restore's end asks
            // for its release.
            const int32_t flags = QDB__SYSRECALL_VF;
            std::memcpy(r + QDB_VOL_FLAGS, &flags, sizeof flags);
        }
        qdb__hton_obj(QDB_VOLUME, r, QDB_VOLUME_LEN);
        ASSERT_TRUE(qdb__local_write_object(table, r, QDB_VOLUME_LEN, &err)) << std::hex << err;
    }
    qdb__close(table, 0, &err);
    qdb__local_term();
    qdv_mount_info info{};
    info.rw_mode = QDV_MODE_READ;
    std::strcpy(info.volume_id, "VOL001");
    ASSERT_TRUE(qdv__write_mount_db(&tape2, &info, &err)) << std::hex << err;
    // The scheduler changes the catalog as a proven host of the domain.
    kd_test::write_file(inst.admin + "/config/default/security",
                        class_line("securecomms", "on") + class_line("trusted hosts", "off"));
    kd_test::write_file(inst.admin + "/config/default/vaulting",
                        class_line("release volume after restore", "on"));
    start_devices_domain({"-d", "-s", "0"});
    ASSERT_FALSE(HasFatalFailure());
    cvd_bhandle *h = connect_client();
    ASSERT_NE(h, nullptr);
    struct Case {
        const char *vid;
        int state; // the job's state after the run (0: reserved tape2)
    } cases[] = {
        {"VOL001", 0},
        {"VOL002", RJ_STATE_PENDING_VOL_RECALL},
    };
    std::vector<rj_job *> list;
    for (const Case &c : cases) {
        // A backup reads the volume in the drive; a raw restore (admitted
        // without catalog checks) the one away.
        rj_job *j = backup();
        if (c.state != 0) {
            j->job_type = RJ_TYPE_RESTORE;
            mm__free("DVrj/bu job data", j->type_data);
            auto *re = static_cast<rj_re_data *>(
                mm__calloc("DVrj/re job data", 1, static_cast<int>(sizeof(rj_re_data))));
            re->raw = 1;
            j->type_data = re;
        }
        EXPECT_TRUE(
            rj__add_rsrc(&j->resources, 1, RJ_RSRC_READABLE_VOL, 0, c.vid, "", nullptr, &err));
        list.push_back(j);
    }
    std::vector<std::string> ids = submit_together(h, list);
    ASSERT_EQ(ids.size(), 2u);
    ASSERT_TRUE(sched_log_shows("(rrq) tape2")) << sched_log();
    std::string text = sched_log();
    for (size_t i = 0; i < ids.size(); ++i) {
        SCOPED_TRACE(cases[i].vid);
        if (cases[i].state == 0) {
            EXPECT_NE(text.find("Debug2: job " + ids[i] + " reserved tape2"), std::string::npos)
                << text;
            EXPECT_NE(text.find("contains-vol"), std::string::npos) << text;
            continue;
        }
        rj_job *j = inquire(h, ids[i]);
        ASSERT_NE(j, nullptr);
        EXPECT_EQ(j->job_state, cases[i].state) << text;
        EXPECT_NE(j->flags & RJ_FLAG_MMRECALL, 0u);
        EXPECT_EQ(j->defer_code, SCH_DEFER_READ_VOLUME);
        // Its end asks for the release of the volume under "release volume
        // after restore".
        int state = RJ_STATE_SUCCEEDED, action = 0, code = 0;
        ASSERT_TRUE(rj__manage_job(h, ids[i].c_str(), RJ_MJ_FINISHED, &state, &action, &code,
                                   nullptr, &err))
            << std::hex << err;
        ASSERT_EQ(qdb__local_init(), QDB_VERSION);
        ASSERT_TRUE(qdb__open(QDB_VOLUME, &table, &err)) << std::hex << err;
        qdb_item_value key{};
        std::strcpy(key.text, cases[i].vid);
        int32_t oid = 0;
        unsigned char r[QDB_VOLUME_LEN] = {};
        int len = 0;
        int created = 0;
        ASSERT_TRUE(
            qdb__local_find_object(table, QDB_ITEM_VOLUME_ID, &key, 0, &oid, &created, &err));
        ASSERT_TRUE(qdb__local_read_object(table, oid, r, sizeof r, &len, &err));
        qdb__ntoh_obj(QDB_VOLUME, r, len);
        qdb__close(table, 0, &err);
        qdb__local_term();
        int32_t flags = 0;
        std::memcpy(&flags, r + QDB_VOL_FLAGS, sizeof flags);
        EXPECT_EQ(flags & (QDB__SYSRECALLINIT_VF | QDB__SYSRECALL_VF | QDB__SYSRELEASE_VF),
                  QDB__SYSRECALLINIT_VF | QDB__SYSRELEASE_VF)
            << std::hex << flags;
    }
    // While the job reading VOL001 runs, another that reads it waits.
    ASSERT_TRUE(wait_for([&] {
        rj_job *j = inquire(h, ids[0]);
        return j != nullptr && j->job_state == RJ_STATE_RUNNING;
    })) << sched_log();
    rj_job *second = backup();
    ASSERT_TRUE(
        rj__add_rsrc(&second->resources, 1, RJ_RSRC_READABLE_VOL, 0, "VOL001", "", nullptr, &err));
    std::vector<std::string> more = submit_together(h, {second});
    ASSERT_EQ(more.size(), 1u);
    ASSERT_TRUE(wait_for([&] {
        rj_job *j = inquire(h, more[0]);
        return j != nullptr && j->defer_code == SCH_DEFER_VOLUME_IN_USE;
    })) << sched_log();
}

// A duplication job needs two drives. Of two free drives only one may
// serve it (the other neither automounts nor holds a volume): its pair
// scores best (first in the queue), no second drive is found, and nothing
// of its priority group is reserved. With two that serve, it gets both.
class KdscheduledDuplication : public KdscheduledDispatch, public ::testing::WithParamInterface<int>
{
};

TEST_P(KdscheduledDuplication, ItsGroupWaitsUntilTwoDrivesAreFree)
{
    ASSERT_FALSE(HasFatalFailure());
    const int serving = GetParam();
    make_drive("tape1");
    make_drive("tape2", serving == 2 ? kAutomount : 0);
    start_devices_domain({"-d", "-s", "0"});
    ASSERT_FALSE(HasFatalFailure());
    cvd_bhandle *h = connect_client();
    ASSERT_NE(h, nullptr);
    std::vector<std::string> ids = submit_together(h, {duplication(), backup()});
    ASSERT_EQ(ids.size(), 2u);
    ASSERT_TRUE(sched_log_shows("(rrq) tape1")) << sched_log();
    std::string text = sched_log();
    if (serving == 1) {
        EXPECT_EQ(text.find(" reserved tape"), std::string::npos) << text;
        rj_job *dup = inquire(h, ids[0]);
        rj_job *other = inquire(h, ids[1]);
        EXPECT_EQ(dup->job_state, RJ_STATE_PENDING_RSRC);
        EXPECT_EQ(other->job_state, RJ_STATE_PENDING_RSRC);
        return;
    }
    EXPECT_NE(text.find("Debug2: job " + ids[0] + " reserved tape1"), std::string::npos) << text;
    EXPECT_NE(text.find("Debug2: job " + ids[0] + " reserved tape2"), std::string::npos) << text;
    EXPECT_EQ(text.find("Debug2: job " + ids[1] + " reserved"), std::string::npos) << text;
    rj_job *dup = inquire(h, ids[0]);
    ASSERT_NE(dup, nullptr);
    EXPECT_GE(dup->job_state, RJ_STATE_READY);
}

INSTANTIATE_TEST_SUITE_P(ServingDrives, KdscheduledDuplication, ::testing::Values(1, 2));

TEST_F(KdscheduledDispatch, AJobGoesToItsRunHostOrWaitsForAnUnreachableOne)
{
    ASSERT_FALSE(HasFatalFailure());
    // A media server whose service daemon cannot be reached (an address of
    // the documentation range), with a drive of its own.
    const char *ghost_uuid = "44444444-4444-4444-4444-444444444444";
    std::string error;
    ASSERT_TRUE(kd_test::add_host_object(registry(inst), ghost_uuid, "ghost", "192.0.2.1",
                                         QHO_ROLE_MEDIASERVER, &error))
        << error;
    uu_uuid ghost{};
    int err = 0;
    ASSERT_TRUE(uu__from_string(&ghost, ghost_uuid, &err));
    // And one whose port takes connections that nobody answers.
    const char *mute_uuid = "88888888-8888-8888-8888-888888888888";
    ASSERT_TRUE(kd_test::add_host_object(registry(inst), mute_uuid, "mute", "127.0.0.2",
                                         QHO_ROLE_MEDIASERVER, &error))
        << error;
    uu_uuid mute{};
    ASSERT_TRUE(uu__from_string(&mute, mute_uuid, &err));
    int silent_port = 0;
    const int silent = kd_test::listen_on_loopback(8, &silent_port);
    ASSERT_GE(silent, 0);
    uu_uuid tape = make_drive("tape1");
    uu_uuid far = make_drive("tape2", kAutomount, &ghost);
    uu_uuid quiet = make_drive("tape3", kAutomount, &mute);
    start_devices_domain({"-d", "0"},
                         {"TBR_MAP_127_0_0_2_400=127_0_0_1_" + std::to_string(silent_port)});
    ASSERT_FALSE(HasFatalFailure());
    cvd_bhandle *h = connect_client();
    ASSERT_NE(h, nullptr);
    rj_job *here = backup(&tape);
    rj_job *there = backup(&far);
    rj_job *unanswered = backup(&quiet);
    // The requirement names the drive's host: the job runs there.
    there->resources->second = ghost;
    there->resources->any_host = 0;
    unanswered->resources->second = mute;
    unanswered->resources->any_host = 0;
    std::vector<std::string> ids = submit_together(h, {here, there, unanswered});
    ASSERT_EQ(ids.size(), 3u);
    // The job on the administrative server reaches its service daemon
    // (which goes on to look for the job's user, not made here).
    ASSERT_TRUE(wait_for([&] {
        rj_job *j = inquire(h, ids[0]);
        return j != nullptr && j->job_state >= RJ_STATE_RUNNING &&
               log_of(j).find("Dispatching job to run on administrative server.") !=
                   std::string::npos;
    })) << sched_log();
    // It gives the job up at once: its last word on it.
    ASSERT_TRUE(wait_for([&] {
        return log().find("can't release the reservations of job " + ids[0]) != std::string::npos;
    })) << log();
    // The others wait to try again in ten minutes: the silent one once the
    // connection limit has passed.
    for (size_t i : {size_t(1), size_t(2)}) {
        ASSERT_TRUE(wait_for(
            [&] {
                rj_job *j = inquire(h, ids[i]);
                return j != nullptr && j->fail_action == SCH_FA_CONNECT;
            },
            60000))
            << sched_log();
        rj_job *j = inquire(h, ids[i]);
        EXPECT_NE(log_of(j).find(std::string("Dispatching job to run on ") +
                                 (i == 1 ? "ghost." : "mute.")),
                  std::string::npos)
            << log_of(j);
        EXPECT_LT(j->job_state, RJ_STATE_READY);
        EXPECT_GE(j->do_time, static_cast<int32_t>(time(nullptr)) + SCH_CONNECT_RETRY_S - 60);
    }
    close(silent);
    // A cancel of the running job is carried to its run host.
    ASSERT_TRUE(
        rj__manage_job(h, ids[0].c_str(), RJ_MJ_CANCEL, nullptr, nullptr, nullptr, nullptr, &err))
        << std::hex << err;
    ASSERT_TRUE(wait_for([&] {
        rj_job *c = inquire(h, ids[0]);
        return log_of(c).find("Requesting the job to stop in response to cancellation request.") !=
               std::string::npos;
    })) << sched_log();
    // The service daemon no longer knows the job: it ends cancelled.
    ASSERT_TRUE(wait_for([&] {
        rj_job *c = inquire(h, ids[0]);
        return c != nullptr && c->job_state == RJ_STATE_CANCELLED;
    })) << sched_log()
        << log_of(inquire(h, ids[0]));
    EXPECT_NE(log_of(inquire(h, ids[0]))
                  .find("This job had stopped before we sent the \"stop\" request."),
              std::string::npos)
        << log_of(inquire(h, ids[0]));
}

} // namespace
