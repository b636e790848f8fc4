// canceljob, runjob and rmjob through kdtool's real command line on jobs
// that backup requests made in the real kdscheduled.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "core/jobs/restart_manager.h"
#include "core/objects/class_objects.h"
#include "core/objects/user_objects.h"
#include "core/tools/tools.h"
#include "core/util/utilities.h"
#include "platform/processes/program_manager.h"
#include "programs/kdtool/tests/support/kdtool_helper_login.h"
#include "programs/kdtool/tests/support/kdtool_scheduler_domain.h"
#include "testsupport/helper_process.h"

namespace
{

using kd_test::has;
using kd_test::ToolRun;

// Restart contexts at the administrative server, reached as kdtool reaches
// it (logged in: contexts are served to proven hosts and logged-in users).
// argv: "set" and a job id (stores a restartable backup context of the
// job), or "count" and a job id (prints "contexts N", those of the job).
KD_TEST_HELPER(restart_contexts)
{
    rre__init();
    if (!kd_test::helper_connection_login()) return 2;
    int err = 0;
    const cvu_host_id *id = nullptr;
    if (!cvu__get_host_id(&id, &err)) return 3;
    const std::string what = argv[0], job = argv[1];
    int status = 0;
    if (what == "set") {
        rre_context c{};
        c.client = id->host;
        c.type = RRE_TYPE_BACKUP;
        c.current_handle[0] = 1;
        c.current_length = 1;
        std::snprintf(c.job_id, sizeof c.job_id, "%s", job.c_str());
        c.restartable = 1;
        if (!rre__set_context(&c, &err)) {
            std::printf("set failed %x\n", err);
            status = 4;
        }
    } else {
        rre_context all{};
        uu_list *uuids = nullptr;
        int n = 0;
        if (!rre__find_context(&all, &uuids, &err)) status = 5;
        for (int i = 0; uuids != nullptr && i < uuids->count; ++i) {
            rre_context c{};
            c.uuid = uuids->uuids[i];
            if (rre__get_context(&c, &err) && job == c.job_id) ++n;
        }
        uu__free_uuid_list(&uuids);
        std::printf("contexts %d\n", n);
    }
    qus__rpc_teardown(&err);
    qcl__rpc_teardown(&err);
    return status;
}

class Jobs : public kd_test::SchedulerDomain
{
  protected:
    void SetUp() override
    {
        SchedulerDomain::SetUp();
        if (HasFatalFailure()) return;
        await_scheduler();
    }
};

// Refusals before anything is sent.
TEST_F(Jobs, RefusedCommandLines)
{
    const std::string long_id = "admin/" + std::string(167, '1');
    struct Case {
        std::vector<std::string> words;
        const char *message;
    } cases[] = {
        {{"runjob", "--now", "admin/1"},
         "Error: to run a job with --now, you must also supply --device or --mediamovement.\n"},
        {{"runjob", "--priority", "5", "--asap", "admin/1"},
         "Error: --priority, --asap, and --now are exclusive of one another.\n"},
        {{"runjob", "-q", "-v", "-a", "admin/1"}, "Error: specify only one of --verbose, --quiet.\n"},
        {{"runjob", "-p", "x", "admin/1"}, "Error: --priority argument is not a decimal value.\n"},
        {{"runjob", "-p", "5", "-p", "6", "admin/1"}, "Error: --priority may be specified only once.\n"},
        {{"runjob", "-d", "nosuch", "admin/1"}, "Error: can't resolve device \"nosuch\""},
        {{"runjob", "-v", "admin/1"}, "Error: no action was selected.\n"},
        {{"runjob", "-a", long_id}, "too long.\n"},
        {{"runjob", "-a"}, "Error: at least one job ID is required.\n"},
        {{"canceljob"}, "Error: at least one job ID is required.\n"},
        {{"rmjob", "--keep"}, "Error: at least one job ID is required.\n"},
        {{"canceljob", "admin/999"}, "Error: no job called \"admin/999\" exists.\n"},
        {{"rmjob", "--nq", "admin/999"}, "Error: no job called \"admin/999\" exists.\n"},
        {{"runjob", "-a", "admin/999"}, "Error: no job called \"admin/999\" exists.\n"},
    };
    EXPECT_EQ(long_id.size(), 173u);
    for (const Case &c : cases) {
        ToolRun r = admin(c.words);
        EXPECT_EQ(r.status, 1) << c.words[0] << " " << c.words[1] << "\n" << r.output;
        EXPECT_TRUE(has(r.output, c.message)) << c.words[1] << "\n" << r.output;
    }
}

// A pending job is cancelled once; after that nothing is eligible, unless
// verbose counts it again.
TEST_F(Jobs, CancelAPendingJob)
{
    const std::string id = pending_job();
    ASSERT_FALSE(id.empty());
    ToolRun r = admin({"canceljob", id});
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(r.output, "Info: cancelled job " + id + ".\n");
    r = admin({"canceljob", id});
    EXPECT_EQ(r.status, 1) << r.output;
    EXPECT_EQ(r.output, "Error: no jobs were eligible for cancellation.\n");
    r = admin({"canceljob", "-v", id});
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_TRUE(has(r.output, "Info: cancelled job " + id + ".\n")) << r.output;
    EXPECT_TRUE(has(r.output, "Info: 1 job was cancelled.\n")) << r.output;
    // Running it is no longer possible.
    r = admin({"runjob", "-a", id});
    EXPECT_EQ(r.status, 1) << r.output;
    EXPECT_TRUE(has(r.output, "this operation does not apply.\n")) << r.output;
}

// A cancelled job loses its restart context; another job's stays.
TEST_F(Jobs, CancelDropsTheJobsRestartContext)
{
    const std::string id = pending_job(), other = pending_job();
    ASSERT_FALSE(id.empty() || other.empty());
    kd_test::HelperOptions o;
    o.env = env;
    for (const std::string &job : {id, other}) {
        kd_test::HelperResult set = kd_test::run_helper("restart_contexts", {"set", job}, o);
        ASSERT_TRUE(kd_test::exited_with(set.status, 0)) << set.output;
    }
    ASSERT_TRUE(has(kd_test::run_helper("restart_contexts", {"count", id}, o).output, "contexts 1\n"));
    ToolRun r = admin({"canceljob", id});
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_TRUE(has(kd_test::run_helper("restart_contexts", {"count", id}, o).output, "contexts 0\n"));
    EXPECT_TRUE(has(kd_test::run_helper("restart_contexts", {"count", other}, o).output, "contexts 1\n"));
}

// A pending job's priority changes; a user with own-job rights may not
// touch another's job, and that skip is no failure.
TEST_F(Jobs, RunjobChangesAPendingJob)
{
    const std::string id = pending_job();
    ASSERT_FALSE(id.empty());
    ToolRun r = admin({"runjob", "-v", "-p", "50", id});
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(r.output, "Info: job " + id + " updated.\n");
    ASSERT_EQ(admin({"mkclass", "own", "--listownjobs", "yes", "--modownjobs", "yes"}).status, 0);
    ASSERT_EQ(admin({"mkuser", "olga", "--class", "own", "--password", "pw1"}).status, 0);
    ASSERT_EQ(admin({"mkclass", "none"}).status, 0);
    ASSERT_EQ(admin({"mkuser", "nora", "--class", "none", "--password", "pw2"}).status, 0);
    for (const char *command : {"runjob", "canceljob", "rmjob"}) {
        std::vector<std::string> words{command, id};
        if (std::string(command) == "runjob") words.insert(words.begin() + 1, "-a");
        r = as("olga", "pw1", words);
        EXPECT_EQ(r.status, 0) << command << "\n" << r.output;
        EXPECT_EQ(r.output, "Error: no permission to access job " + id + ".\n") << command;
        r = as("nora", "pw2", words);
        EXPECT_EQ(r.status, 1) << command << "\n" << r.output;
        EXPECT_EQ(r.output, "Error: insufficient rights to perform operation.\n") << command;
    }
    // Still pending: it can be cancelled.
    EXPECT_EQ(admin({"canceljob", id}).status, 0);
}

// rmjob refuses nothing finished; each job is confirmed, its transcript goes
// with it unless kept, and a transcript already gone is no failure.
TEST_F(Jobs, RemoveFinishedJobs)
{
    const std::string a = pending_job(), b = pending_job(), c = pending_job();
    ASSERT_FALSE(a.empty() || b.empty() || c.empty());
    ASSERT_EQ(admin({"canceljob", "-q", a, b, c}).status, 0);
    write_transcript(a, "[31000001]first\n");
    write_transcript(b, "[31000001]second\n");
    // A no keeps the job and its transcript.
    ToolRun r = admin({"rmjob", a}, "n\n");
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_FALSE(has(r.output, "Info: removing job")) << r.output;
    EXPECT_TRUE(kd_test::exists(transcript(a)));
    r = admin({"rmjob", a}, "y\n");
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_TRUE(has(r.output, "Info: removing job " + a + ".\n")) << r.output;
    EXPECT_FALSE(kd_test::exists(transcript(a)));
    r = admin({"rmjob", a}, "y\n");
    EXPECT_TRUE(has(r.output, "Error: no job called \"" + a + "\" exists.\n")) << r.output;
    // --keepxcr keeps it; c has none to remove.
    r = admin({"rmjob", "--nq", "-k", b});
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_TRUE(kd_test::exists(transcript(b)));
    r = admin({"rmjob", "--nq", "-v", c});
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_TRUE(has(r.output, "Info: removing transcript for job " + c +
                                  " on administrative server.\n"))
        << r.output;
}

// A job waiting in the scheduler's queue (scheduling suspended, so it is
// not started) counts as active: rmjob leaves it whole and says so, and
// catxcr --follow reads it once.
TEST_F(Jobs, AQueuedJobIsLeftAlone)
{
    ToolRun r = admin({"ctldaemon", "-c", "suspend"});
    ASSERT_EQ(r.status, 0) << r.output;
    r = admin({"backup", "-D", "ds", "--go"});
    const std::vector<std::string> ids = submitted(r.output);
    ASSERT_EQ(ids.size(), 1u) << r.output;
    const std::string id = ids[0];
    r = admin({"rmjob", "--nq", id});
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(r.output, "Error: job " + id + " is active or has active subordinates.\n" +
                            "       Use \"lsjob -Aj " + id + "\" to display them.\n");
    r = kd_test::run_kdtool({"-g", "-u", "admin", "rmjob", "--nq", id}, "pw\n", env);
    EXPECT_EQ(r.output, "Error: job " + id + " is active or has active subordinates.\n");
    write_transcript(id, "[5100000001]started\n");
    r = admin({"catxcr", "--follow", id});
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(r.output, "started\n");
    EXPECT_EQ(admin({"canceljob", "-q", id}).status, 0);
}

} // namespace
