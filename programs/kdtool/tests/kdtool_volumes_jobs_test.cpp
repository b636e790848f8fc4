// vault by the real kdtool against the real kdserviced and the real
// kdscheduled it starts: the scan jobs are read back from the scheduler.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "core/config/configuration.h"
#include "core/jobs/job_manager.h"
#include "core/messaging/connection_manager.h"
#include "core/util/utilities.h"
#include "programs/kdtool/kdtool.h"
#include "programs/kdtool/tests/support/kdtool_served_domain.h"

namespace
{

using kd_test::has;
using kd_test::ToolRun;

class VaultJobs : public kd_test::ServedDomain
{
  protected:
    void prepare_domain() override
    {
        add_policy("security", "securecomms: off");
        add_policy("security", "trusted hosts: off");
        const std::string bin = inst.root + "/bin";
        mkdir(bin.c_str(), 0755);
        ASSERT_EQ(symlink(KDSCHEDULED_PROGRAM, (bin + "/kdscheduled").c_str()), 0);
        ASSERT_EQ(symlink(KDNOTIFY_PROGRAM, (bin + "/kdnotify").c_str()), 0);
        daemon.map_own_port(admin_ipv4());
    }
    void SetUp() override
    {
        ServedDomain::SetUp();
        if (HasFatalFailure()) return;
        // This process reaches the daemons as kdtool does.
        for (const std::string &e : env) {
            const size_t eq = e.find('=');
            setenv(e.substr(0, eq).c_str(), e.substr(eq + 1).c_str(), 1);
        }
        rj__init();
        cvcf__init();
        cvu_host_id id = identity();
        int err = 0;
        cvu__register_host_id(nullptr, &err);
        const bool registered = cvu__register_host_id(&id, &err) != 0;
        cvu__free_host_id_contents(&id);
        ASSERT_TRUE(registered) << std::hex << err;
    }
    void TearDown() override
    {
        cvcf__term();
        rj__term();
        ServedDomain::TearDown();
    }
    // The job id of an "Info: ... job id is <id>." line.
    static std::string job_id(const std::string &output)
    {
        const std::string mark = "job id is ";
        const size_t at = output.find(mark);
        if (at == std::string::npos) return "";
        const size_t end = output.find(".\n", at);
        return output.substr(at + mark.size(), end - at - mark.size());
    }
    // The job of id as the scheduler holds it (null when it cannot be read
    // within 30 s: the scheduler may still be starting).
    rj_job *inquire(const std::string &id)
    {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        for (;;) {
            cvd_bhandle *h = nullptr;
            int err = 0;
            rj_job *job = nullptr;
            if (cvd__connect_buffered(&cvd__admin_cdesc, CVU_COMPONENT_KDSCHEDULED, nullptr, 0, &h,
                                      &err)) {
                const bool got = rj__inq_job(h, id.c_str(), &job, &err) != 0;
                cvd__disconnect_buffered(h, &err);
                if (got) return job;
            }
            if (std::chrono::steady_clock::now() >= until) {
                ADD_FAILURE() << "no job " << id << std::hex << " " << err;
                return nullptr;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
    // vault with words until the scheduler takes it (it may be starting).
    ToolRun vault(const std::vector<std::string> &words)
    {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        for (;;) {
            ToolRun r = admin(words);
            if (r.status == 0 || std::chrono::steady_clock::now() >= until ||
                !has(r.output, "can't connect to schedule daemon"))
                return r;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }
};

TEST_F(VaultJobs, ScanJobsAtTheScheduler)
{
    ToolRun r = vault({"vault"});
    ASSERT_EQ(r.status, 0) << r.output;
    ASSERT_TRUE(has(r.output, "Info: vaulting scan request 1 submitted; job id is ")) << r.output;
    rj_job *job = inquire(job_id(r.output));
    ASSERT_NE(job, nullptr);
    EXPECT_EQ(job->job_type, RJ_TYPE_SCAN_CONTROL);
    EXPECT_EQ(job->priority, 100);
    EXPECT_EQ(job->flags & CVT_JOB_AT_TIME, 0u);
    EXPECT_EQ(job->expire_time, 0);
    ASSERT_NE(job->type_data, nullptr);
    EXPECT_EQ(static_cast<rj_sc_data *>(job->type_data)->scantype, RJ_SC_VAULTING);
    rj__free(&job);

    // At 14:00 today, expiring two days after it.
    r = vault({"vault", "--at", "14:00", "-x", "2days", "-p", "7"});
    ASSERT_EQ(r.status, 0) << r.output;
    job = inquire(job_id(r.output));
    ASSERT_NE(job, nullptr);
    const time_t now = std::time(nullptr);
    struct tm tm {
    };
    localtime_r(&now, &tm);
    tm.tm_hour = 14;
    tm.tm_min = tm.tm_sec = 0;
    tm.tm_isdst = -1;
    const time_t at = mktime(&tm);
    EXPECT_EQ(job->sched_time, static_cast<int32_t>(at));
    EXPECT_NE(job->flags & CVT_JOB_AT_TIME, 0u);
    EXPECT_EQ(job->priority, 7);
    tm.tm_mday += 2;
    tm.tm_isdst = -1;
    EXPECT_EQ(job->expire_time, static_cast<int32_t>(mktime(&tm)));
    rj__free(&job);

    struct Case {
        std::vector<std::string> words;
        const char *message;
    } const cases[] = {
        {{"vault", "-p", "0"}, "Error: priority must be greater than 0.\n"},
        {{"vault", "-p", "x"}, "Error: --priority argument is not a decimal value.\n"},
        {{"vault", "-p", "3", "-p", "4"}, "Error: --priority may be specified only once.\n"},
        {{"vault", "--at", "soon"}, "Error: bad date/time specification follows --at.\n"},
        {{"vault", "-x", "often"}, "Error: --expires value required where \"often\" was found.\n"},
    };
    for (const Case &c : cases) {
        r = admin(c.words);
        EXPECT_EQ(r.status, 1) << r.output;
        EXPECT_TRUE(has(r.output, c.message)) << r.output;
    }
}

} // namespace
