// The hosts of the drives a job gets: a duplication's second drive shares a
// host with its first where one can, and a drive reached only over NDMP
// makes the job run on the NDMP DMA hosts, one after the other.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "platform/memory/memory.h"
#include "programs/kdscheduled/tests/support/sched_devices_fixture.h"

namespace
{

constexpr const char kOther[] = "55555555-5555-5555-5555-555555555555";
constexpr const char kFiler[] = "99999999-9999-9999-9999-999999999999";

class KdscheduledHosts : public kd_test::SchedDevicesFixture
{
  protected:
    // A media server host object, its uuid; with access mode NDMP when ndmp.
    uu_uuid host(const char *uuid, const char *name, bool ndmp = false)
    {
        std::string error;
        EXPECT_TRUE(kd_test::add_host_object(registry(inst), uuid, name, "127.0.0.1",
                                             QHO_ROLE_MEDIASERVER, &error))
            << error;
        if (ndmp) {
            bool edited = false;
            for (const auto &e : std::filesystem::recursive_directory_iterator(inst.admin)) {
                if (!e.is_regular_file()) continue;
                std::string text = kd_test::read_file(e.path().string());
                const char kd[] = "access mode:    KD";
                size_t at = text.find(kd);
                if (text.find(uuid) == std::string::npos || at == std::string::npos) continue;
                text.replace(at, std::strlen(kd), "access mode:    NDMP");
                kd_test::write_file(e.path().string(), text);
                edited = true;
            }
            EXPECT_TRUE(edited) << name;
        }
        uu_uuid u{};
        int err = 0;
        EXPECT_TRUE(uu__from_string(&u, uuid, &err));
        return u;
    }
};

// Two drives on the administrative server and two on another media server,
// all scoring alike: whichever drive comes first, the second is the one on
// its host, not the next in the list.
TEST_F(KdscheduledHosts, ADuplicationTakesTwoDrivesOfOneHost)
{
    ASSERT_FALSE(HasFatalFailure());
    const uu_uuid other = host(kOther, "other");
    std::map<std::string, uu_uuid> drives;
    std::map<std::string, bool> on_admin;
    for (const char *name : {"tape1", "tape2", "tape3", "tape4"}) {
        const bool admin = name[4] == '1' || name[4] == '3';
        drives[name] = make_drive(name, kAutomount, admin ? nullptr : &other);
        on_admin[name] = admin;
    }
    start_devices_domain({"-d", "-s", "0"});
    ASSERT_FALSE(HasFatalFailure());
    cvd_bhandle *h = connect_client();
    ASSERT_NE(h, nullptr);
    std::vector<std::string> ids = submit_together(h, {duplication()});
    ASSERT_EQ(ids.size(), 1u);
    ASSERT_TRUE(wait_for([&] {
        rj_job *j = inquire(h, ids[0]);
        return j != nullptr && j->job_state >= RJ_STATE_READY;
    })) << sched_log();
    const std::string text = sched_log();
    std::vector<std::string> reserved;
    for (const auto &[name, uuid] : drives)
        if (text.find("Debug2: job " + ids[0] + " reserved " + name + ",") != std::string::npos)
            reserved.push_back(name);
    ASSERT_EQ(reserved.size(), 2u) << text;
    EXPECT_EQ(on_admin[reserved[0]], on_admin[reserved[1]])
        << reserved[0] << " " << reserved[1] << "\n"
        << text;
    // Both are recorded in the job as its input and output drives.
    rj_job *j = inquire(h, ids[0]);
    ASSERT_NE(j, nullptr);
    ASSERT_NE(j->type_data, nullptr);
    const auto *dp = static_cast<const rj_dp_data *>(j->type_data);
    for (const uu_uuid &u : {dp->inp_dev, dp->out_dev})
        EXPECT_TRUE(uu__compare(&u, &drives[reserved[0]]) == 0 ||
                    uu__compare(&u, &drives[reserved[1]]) == 0);
    EXPECT_NE(uu__compare(&dp->inp_dev, &dp->out_dev), 0);
}

// Drives of a filer reached over NDMP alone: each job of one run goes to
// the next DMA host of the list in turn, and a job on a drive of the
// administrative server stays there.
TEST_F(KdscheduledHosts, NdmpDrivesSendTheirJobsRoundTheDmaHosts)
{
    ASSERT_FALSE(HasFatalFailure());
    const uu_uuid filer = host(kFiler, "filer", true);
    host("66666666-6666-6666-6666-666666666666", "dma1");
    host("77777777-7777-7777-7777-777777777777", "dma2");
    kd_test::write_file(inst.admin + "/config/default/ndmp",
                        class_line("ndmp dma hosts", "dma1,dma2"));
    const uu_uuid native = make_drive("tape0");
    for (const char *name : {"tape1", "tape2", "tape3"})
        make_drive(name, kAutomount, &filer);
    start_devices_domain();
    ASSERT_FALSE(HasFatalFailure());
    cvd_bhandle *h = connect_client();
    ASSERT_NE(h, nullptr);
    // The job naming tape0 scores best and is placed first; the others
    // take the filer's drives in queue order.
    std::vector<std::string> ids =
        submit_together(h, {backup(&native), backup(), backup(), backup()});
    ASSERT_EQ(ids.size(), 4u);
    struct Case {
        size_t job;
        const char *runs_on;
    } cases[] = {{0, "administrative server"}, {1, "dma1"}, {2, "dma2"}, {3, "dma1"}};
    for (const Case &c : cases) {
        SCOPED_TRACE(ids[c.job]);
        const std::string line = std::string("Dispatching job to run on ") + c.runs_on + ".";
        ASSERT_TRUE(wait_for([&] {
            rj_job *j = inquire(h, ids[c.job]);
            return j != nullptr && j->job_state >= RJ_STATE_RUNNING &&
                   log_of(j).find(line) != std::string::npos;
        })) << sched_log()
            << log_of(inquire(h, ids[c.job]));
        const bool dma = c.job != 0;
        EXPECT_EQ(sched_log().find(std::string("selected NDMP DMA host ") + c.runs_on +
                                   " for job " + ids[c.job]) != std::string::npos,
                  dma)
            << sched_log();
    }
}

} // namespace
