// lsjob on jobs that wait, through kdtool's real command line against the
// real kdserviced and kdscheduled: a job whose part asks the operator a
// question through the service daemon's background I/O, and a backup the
// scheduler holds for want of a device.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "core/config/configuration.h"
#include "core/messaging/background_io.h"
#include "core/messaging/connection_manager.h"
#include "core/util/utilities.h"
#include "programs/kdtool/tests/support/kdtool_job_prompt.h"
#include "programs/kdtool/tests/support/kdtool_scheduler_domain.h"
#include "testsupport/helper_process.h"

namespace
{

using kd_test::has;
using kd_test::ToolRun;

// A job's part that asks a question and waits for the answer. argv: the
// name its transcript is opened under.
KD_TEST_HELPER(asking_part)
{
    kd_test::JobPrompt part;
    if (!kd_test::open_job_prompt(argv[0], &part)) return 2;
    qbio__tiow(5, part.h, "Go on? ");
    kd_test::helper_ready();
    char answer[64] = "";
    const int n = qbio__tior(part.h, answer, sizeof answer);
    std::printf("answer [%s]\n", answer);
    return n > 0 ? 0 : 3;
}

// Ends once the administrative server lists a process of the named job
// waiting for input (argv[0]), or none at all (argv[0] "-").
KD_TEST_HELPER(await_prompts)
{
    return kd_test::await_prompting(std::strcmp(argv[0], "-") == 0 ? nullptr : argv[0]);
}

class LsjobWaits : public kd_test::SchedulerDomain
{
  protected:
    void SetUp() override
    {
        SchedulerDomain::SetUp();
        if (HasFatalFailure()) return;
        await_scheduler();
    }
    kd_test::HelperOptions options() const
    {
        kd_test::HelperOptions o;
        o.env = env;
        return o;
    }
    // Starts a part of job asking its question under name (the job's id
    // in either form); true once the service daemon lists it waiting.
    bool ask(kd_test::HelperProcess *part, const std::string &name)
    {
        if (!part->start("asking_part", {name}, options()) || !part->wait_ready()) return false;
        kd_test::HelperResult r = kd_test::run_helper("await_prompts", {name}, options());
        return r.finished && kd_test::exited_with(r.status, 0);
    }
    static std::string row(const std::string &output, const std::string &id)
    {
        const std::string start = id + std::string(17 - std::min<size_t>(16, id.size()), ' ');
        const size_t at = output.find(start);
        if (at == std::string::npos || (at > 0 && output[at - 1] != '\n')) return std::string();
        return output.substr(at, output.find('\n', at) - at);
    }
};

// --inputrequest keeps only the job that waits for input, whichever form
// of its id its part opened the transcript under; a named job that does
// not wait keeps every named job from being shown.
TEST_F(LsjobWaits, InputRequestKeepsTheJobThatAsks)
{
    const std::string asking = pending_job(), quiet = pending_job();
    ASSERT_FALSE(asking.empty() || quiet.empty());
    std::string at_form = asking;
    at_form[at_form.find('/')] = '@';
    for (const std::string &name : {at_form, asking}) {
        kd_test::HelperProcess part;
        ASSERT_TRUE(ask(&part, name)) << name << "\n" << part.output();
        ToolRun r = admin({"lsjob", "--inputrequest", "-A"});
        EXPECT_EQ(r.status, 0) << r.output;
        EXPECT_FALSE(row(r.output, asking).empty()) << name << "\n" << r.output;
        EXPECT_TRUE(row(r.output, quiet).empty()) << name << "\n" << r.output;
        // Without a class only running jobs are asked for: a pending one
        // is not among them.
        r = admin({"lsjob", "-i"});
        EXPECT_EQ(r.status, 0) << r.output;
        EXPECT_TRUE(row(r.output, asking).empty()) << name << "\n" << r.output;
        r = admin({"lsjob", "-i", "-s", asking});
        EXPECT_EQ(r.status, 0) << r.output;
        EXPECT_EQ(r.output, asking + "\n") << name;
        r = admin({"lsjob", "-i", asking, quiet});
        EXPECT_EQ(r.status, 1) << r.output;
        EXPECT_EQ(r.output,
                  "Error: job " + quiet + " not found or doesn't match selection criteria.\n");
        ASSERT_EQ(admin({"rpyjob", "-r", "yes", asking}).status, 0);
        int status = 0;
        ASSERT_TRUE(part.wait_exit(&status));
        EXPECT_TRUE(has(part.output(), "answer [yes")) << part.output();
        kd_test::HelperResult gone = kd_test::run_helper("await_prompts", {"-"}, options());
        ASSERT_TRUE(gone.finished && kd_test::exited_with(gone.status, 0)) << gone.output;
    }
    // Answered: nothing waits any more.
    ToolRun r = admin({"lsjob", "-i", "-A"});
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_TRUE(row(r.output, asking).empty()) << r.output;
}

// A backup held for want of a device (state 20): with scheduling suspended
// the note says jobs may be waiting for resources because of it; a listing
// without such a job gets the plain note.
TEST_F(LsjobWaits, SuspendedSchedulerNoteForAJobWaitingForResources)
{
    // This host by name in the dataset: the backup is expanded for it and
    // waits for a device, of which the domain has none.
    ToolRun r = admin({"lshost"});
    ASSERT_EQ(r.status, 0) << r.output;
    const std::string host = r.output.substr(0, r.output.find_first_of(" \n"));
    kd_test::write_file(inst.admin + "/config/dataset/ds", "dataset ds {\n  include host " + host +
                                                               " {\n    include path " +
                                                               dir.path() + "\n  }\n}\n");
    r = admin({"backup", "-D", "ds", "--go"});
    const std::vector<std::string> ids = submitted(r.output);
    ASSERT_EQ(ids.size(), 1u) << r.output;
    const std::string backup = ids[0] + ".1";
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!has(row(admin({"lsjob", backup}).output, backup), "pending resource availability"))
        ASSERT_LT(std::chrono::steady_clock::now(), until) << admin({"lsjob", "-A"}).output;
    r = admin({"lsjob", "-R", backup});
    EXPECT_TRUE(has(r.output, "    deferred because a required device is not available\n"))
        << r.output;
    // Not suspended: no note.
    EXPECT_FALSE(has(r.output, "Note:")) << r.output;

    ASSERT_EQ(admin({"ctldaemon", "-c", "suspend"}).status, 0);
    const std::string waits = "Note: Jobs may be awaiting resource availability because "
                              "Keldrin's scheduler is suspended. ";
    r = admin({"lsjob"});
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_TRUE(has(r.output, "pending resource availability\n\n" + waits + "\n\n")) << r.output;
    r = kd_test::run_kdtool({"-g", "-u", "admin", "lsjob"}, "pw\n", env);
    EXPECT_TRUE(has(r.output, "pending resources\n" + waits + "\n")) << r.output;
    EXPECT_FALSE(has(r.output, waits + "\n\n")) << r.output;
    // The dataset job alone does not wait for resources.
    r = admin({"lsjob", ids[0]});
    EXPECT_FALSE(has(r.output, waits)) << r.output;
    EXPECT_TRUE(has(r.output, "\n\nNote: Keldrin's scheduler is suspended. \n")) << r.output;
    ASSERT_EQ(admin({"ctldaemon", "-c", "resume"}).status, 0);
}

} // namespace
