// The scheduler's domain with tape drives: device objects made in the
// administrative server's store before its daemons start (online,
// automount, attached to the administrative server), backup jobs of this
// process's user, and the job programs of the service daemon replaced by
// the stand-in that records its argument vector.
#ifndef KD_PROGRAMS_KDSCHEDULED_TESTS_SUPPORT_SCHED_DEVICES_FIXTURE_H
#define KD_PROGRAMS_KDSCHEDULED_TESTS_SUPPORT_SCHED_DEVICES_FIXTURE_H

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "core/jobs/job_manager.h"
#include "core/jobs/schedule_manager.h"
#include "core/objects/device_objects.h"
#include "core/objects/host_objects.h"
#include "core/objects/location_objects.h"
#include "core/testsupport/domain_members.h"
#include "core/objects/object_store.h"
#include "platform/memory/memory.h"
#include "platform/text/text.h"
#include "programs/kdscheduled/tests/support/sched_fixture.h"

namespace kd_test
{

class SchedDevicesFixture : public SchedFixture
{
  protected:
    static constexpr uint32_t kAutomount = 0x10; // device object flag

    void SetUp() override
    {
        SchedFixture::SetUp();
        if (HasFatalFailure()) return;
        rj__init();
        ASSERT_EQ(qde__init(), QDE_VERSION);
        started = true;
        int err = 0;
        cvu_host_id id{};
        ASSERT_TRUE(cvcf__local_read_host_id(&id, &err)) << std::hex << err;
        cvu__register_host_id(nullptr, &err);
        ASSERT_TRUE(cvu__register_host_id(&id, &err)) << std::hex << err;
        cvu__free_host_id_contents(&id);
        ASSERT_TRUE(cvcf__local_admin_dir(nullptr, 0, &err)) << std::hex << err;
        qob__local_set_cvserviced(QOB_MODE_LOCAL);
        ASSERT_TRUE(qde__local_setup(&err)) << std::hex << err;
        set_up = true;
        for (const char *program : {"kdexec", "kdtar", "kddupvol"}) {
            install_standin(program);
            write_file(dir / (std::string(program) + ".job"), "0\n");
        }
    }
    void TearDown() override
    {
        for (rj_job *j : jobs)
            rj__free(&j);
        int err = 0;
        if (set_up) qde__local_teardown(&err);
        if (started) {
            qde__term();
            rj__term();
        }
        SchedFixture::TearDown();
    }
    // An online automount tape drive attached to the administrative server
    // (or the host given); its uuid.
    uu_uuid make_drive(const std::string &name, uint32_t flags = kAutomount,
                       const uu_uuid *attached = nullptr)
    {
        qob_object *request = nullptr, *made = nullptr;
        int err = 0;
        EXPECT_TRUE(qob__make_shell(QOB_TYPE_DEVICE, name.c_str(), &request, &err));
        auto *d = reinterpret_cast<qde_device *>(request);
        d->zantu_port = d->zan_id = -1;
        d->flags = QDE_KIND_TAPE | flags;
        d->in_service = 1;
        EXPECT_NE(qde__add_attachment(d, attached != nullptr ? attached : &host,
                                      ("/dev/" + name).c_str(), nullptr, &err),
                  nullptr);
        EXPECT_TRUE(qob__local_create(request, &made, &err)) << name << std::hex << err;
        qob__free(request);
        // The made object is the store's cached one.
        return made != nullptr ? made->uuid : uu_uuid{};
    }
    // The domain with the stand-in job programs; the scheduler at debug2.
    void start_devices_domain(const std::vector<std::string> &args = {"-d", "0"},
                              const std::vector<std::string> &env = {})
    {
        daemon.map_own_port();
        start({}, {standin_env()});
        if (HasFatalFailure()) return;
        daemon.map_service_port();
        start_scheduler(env, args);
    }
    // A backup job of this process's user that may run outside the backup
    // window, needing any drive, or the drive given.
    rj_job *backup(const uu_uuid *drive = nullptr, int priority = 100)
    {
        rj_job *j = nullptr;
        int err = 0;
        EXPECT_TRUE(rj__make_shell(RJ_TYPE_BACKUP, &j, &err)) << std::hex << err;
        j->id = static_cast<char *>(mm__malloc("DVrj/job id", 5));
        std::memcpy(j->id, "root", 5);
        j->flags |= RJ_FLAG_IGNORE_BW;
        j->priority = priority;
        j->type_data = mm__calloc("DVrj/bu job data", 1, static_cast<int>(sizeof(rj_bu_data)));
        static const uu_uuid none{};
        EXPECT_TRUE(rj__add_rsrc(&j->resources, 1, RJ_RSRC_DEVICE, 0,
                                 drive != nullptr ? drive : &none, &none, nullptr, &err))
            << std::hex << err;
        jobs.push_back(j);
        return j;
    }
    // A location whose volumes come back recall_count units of unit after
    // they are recalled; its uuid.
    uu_uuid make_location(const char *name, int recall_count, int unit)
    {
        int err = 0;
        EXPECT_EQ(qlo__init(), QLO_VERSION);
        EXPECT_TRUE(qlo__local_setup(&err)) << std::hex << err;
        qob_object *request = nullptr, *made = nullptr;
        EXPECT_TRUE(qob__make_shell(QOB_TYPE_LOCATION, name, &request, &err));
        auto *loc = reinterpret_cast<qlo_location *>(request);
        loc->recall_count = recall_count;
        loc->recall_unit = unit;
        EXPECT_TRUE(qob__local_create(request, &made, &err)) << std::hex << err;
        qob__free(request);
        // What the create hands back is the cache's, freed with it.
        const uu_uuid u = made != nullptr ? made->uuid : uu_uuid{};
        qlo__local_teardown(&err);
        qlo__term();
        return u;
    }
    // A duplication job, outside the duplication window, needing two drives.
    rj_job *duplication()
    {
        rj_job *j = backup();
        j->job_type = RJ_TYPE_DUPLICATION;
        mm__free("DVrj/bu job data", j->type_data);
        j->type_data = mm__calloc("DVrj/dp job data", 1, static_cast<int>(sizeof(rj_dp_data)));
        j->flags |= RJ_FLAG_IGNORE_DW;
        static const uu_uuid none{};
        int err = 0;
        EXPECT_TRUE(rj__add_rsrc(&j->resources, 1, RJ_RSRC_DEVICE, 0, &none, &none, nullptr, &err));
        return j;
    }
    // Sends the jobs on hold and queues them in one request, so that one
    // resource queue run sees them all; their ids in order.
    std::vector<std::string> submit_together(cvd_bhandle *h, const std::vector<rj_job *> &list)
    {
        int extra = 0, err = 0;
        for (rj_job *j : list)
            EXPECT_TRUE(rj__send_job(h, j, RJ_SEND_HOLD, &extra, &err)) << std::hex << err;
        tx_text_list *ids = nullptr;
        EXPECT_TRUE(rj__queue_held(h, &ids, &err)) << std::hex << err << sched_log();
        std::vector<std::string> out;
        for (int i = 0; ids != nullptr && i < ids->count; ++i)
            out.push_back(ids->entries[i]);
        tx__free_text_list(&ids);
        return out;
    }
    rj_job *inquire(cvd_bhandle *h, const std::string &id)
    {
        rj_job *got = nullptr;
        int err = 0;
        EXPECT_TRUE(rj__inq_job(h, id.c_str(), &got, &err)) << std::hex << err;
        if (got != nullptr) jobs.push_back(got);
        return got;
    }
    // A backup schedule of dataset d1 (one directory of this host) due
    // every day at midnight.
    void daily_schedule()
    {
        std::filesystem::create_directories(inst.admin + "/config/dataset");
        kd_test::write_file(inst.admin + "/config/dataset/d1",
                            "dataset d1 {\n  include host admin {\n    include path " + dir.path() +
                                "\n  }\n}\n");
        ASSERT_EQ(qsk__init(), QSK_VERSION);
        int err = 0;
        ASSERT_TRUE(qsk__local_setup(&err)) << std::hex << err;
        qob_object *request = nullptr, *made = nullptr;
        ASSERT_TRUE(qob__make_shell(QOB_TYPE_SCHEDULE, "nightly", &request, &err));
        auto *sk = reinterpret_cast<qsk_schedule *>(request);
        sk->type = QSK_TYPE_BACKUP;
        ASSERT_TRUE(qsk__parse_item("level full daily at 00:00", QSK_PARSE_ALL, &sk->items, nullptr,
                                    0, &err))
            << std::hex << err;
        sk->items_tail = sk->items;
        ASSERT_TRUE(tx__add_to_text_list(&sk->datasets, "d1", 0, &err));
        EXPECT_TRUE(qob__local_create(request, &made, &err)) << std::hex << err;
        qob__free(request);
        qsk__local_teardown(&err);
        qsk__term();
    }
    // Submits a backup onto drive that only host (named name) may run; its
    // id once the scheduler dispatched it there and it runs ("" after a
    // failure).
    std::string dispatched_backup(cvd_bhandle *h, const uu_uuid *drive, const uu_uuid &host,
                                  const std::string &name)
    {
        rj_job *job = backup(drive);
        job->resources->second = host;
        job->resources->any_host = 0;
        std::vector<std::string> ids = submit_together(h, {job});
        if (ids.size() != 1u) {
            ADD_FAILURE() << ids.size() << " jobs queued\n" << sched_log();
            return std::string();
        }
        const std::string dispatched = "Dispatching job to run on " + name + ".";
        if (!wait_for([&] {
                rj_job *j = inquire(h, ids[0]);
                return j != nullptr && j->job_state == RJ_STATE_RUNNING &&
                       log_of(j).find(dispatched) != std::string::npos;
            })) {
            ADD_FAILURE() << sched_log() << log_of(inquire(h, ids[0]));
            return std::string();
        }
        return ids[0];
    }
    // Cancels the job; true once the scheduler lists it cancelled.
    bool cancelled(cvd_bhandle *h, const std::string &id)
    {
        int err = 0;
        if (!rj__manage_job(h, id.c_str(), RJ_MJ_CANCEL, nullptr, nullptr, nullptr, nullptr,
                            &err)) {
            ADD_FAILURE() << "cancel: " << std::hex << err;
            return false;
        }
        return wait_for([&] {
            rj_job *j = inquire(h, id);
            return j != nullptr && j->job_state == RJ_STATE_CANCELLED;
        });
    }
    static std::string log_of(const rj_job *j)
    {
        return j != nullptr && j->log.buf != nullptr
                   ? std::string(j->log.buf, static_cast<size_t>(j->log.length))
                   : std::string();
    }

    std::vector<rj_job *> jobs;
    bool started = false, set_up = false;
};

} // namespace kd_test

#endif
