// catxcr and rpyjob through kdtool's real command line: transcripts of jobs
// in the real kdscheduled read through the real kdserviced, and a helper
// acting as a job that waits for input through the service daemon's
// background I/O.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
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

// A job's part: writes a message, asks a question and writes the answer
// it gets. argv: job id, question.
KD_TEST_HELPER(asking_job)
{
    kd_test::JobPrompt job;
    if (!kd_test::open_job_prompt(argv[0], &job)) return 2;
    qbio__tiow(5, job.h, "before the question\n");
    qbio__tiow(5, job.h, argv[1]);
    kd_test::helper_ready();
    char answer[256] = "";
    const int n = qbio__tior(job.h, answer, sizeof answer);
    std::printf("answer %d [%s] %x\n", n, answer, qbio__get_last_code(job.h));
    qbio__tiow(5, job.h, "after the answer\n");
    return n > 0 ? 0 : 3;
}

// Ends once the administrative server's service daemon lists a process of
// the job id waiting for input. argv: job id.
KD_TEST_HELPER(await_prompt)
{
    return kd_test::await_prompting(argv[0]);
}

std::string transcript_line(char kind, bool end, unsigned number, const std::string &text)
{
    char header[16];
    std::snprintf(header, sizeof header, "[%c%c%08X]", kind, end ? '1' : '0', number);
    return header + text + "\n";
}

class Transcripts : public kd_test::SchedulerDomain
{
  protected:
    void SetUp() override
    {
        SchedulerDomain::SetUp();
        if (HasFatalFailure()) return;
        await_scheduler();
        if (HasFatalFailure()) return;
        job = pending_job();
        ASSERT_FALSE(job.empty());
    }
    // The job's part started and its question asked.
    bool ask(kd_test::HelperProcess *asker, const std::string &question)
    {
        kd_test::HelperOptions o;
        o.env = env;
        // The service daemon takes a job's transcript name in the form
        // without "/".
        std::string name = job;
        name[name.find('/')] = '@';
        if (!asker->start("asking_job", {name, question}, o) || !asker->wait_ready()) return false;
        kd_test::HelperResult r = kd_test::run_helper("await_prompt", {name}, o);
        return r.finished && kd_test::exited_with(r.status, 0);
    }
    std::string job;
};

// Levels, header-less lines, two-part messages, the counted cuts and the
// message numbers.
TEST_F(Transcripts, FiltersAndCuts)
{
    std::string text =
        transcript_line('0', true, 1, "debug two") + transcript_line('3', true, 2, "info line") +
        "no header at all\n" + transcript_line('6', false, 3, "first half, ") +
        transcript_line('6', true, 3, "second half") + transcript_line('A', true, 4, "Mount? ") +
        transcript_line('5', true, 5, "summary") + "[bad header\n" +
        transcript_line('@', true, 6, "at sign");
    for (int i = 0; i < 6; ++i)
        text += transcript_line('7', true, 10 + i, "error " + std::to_string(i));
    write_transcript(job, text);
    struct Case {
        std::vector<std::string> options;
        std::string output;
    } cases[] = {
        {{"-N"},
         "no header at all\nfirst half, second half\nsummary\n[bad header\nerror 0\nerror 1\nerror "
         "2\nerror 3\nerror 4\nerror 5\n"},
        {{"-N", "--level", "debug2", "--head", "3"}, "debug two\ninfo line\nno header at all\n"},
        {{"-N", "-l", "7", "--tail", "2"}, "error 4\nerror 5\n"},
        {{"-N", "-l", "error", "-t", "50"},
         "no header at all\n[bad header\nerror 0\nerror 1\nerror 2\nerror 3\nerror 4\nerror 5\n"},
        {{"-N", "-l", "warning", "-m", "-h", "2"},
         "   0: no header at all\n   3: first half, second half\n"},
        {{"-N", "-l", "0", "--start", "13"}, "error 3\nerror 4\nerror 5\n"},
        {{"-N", "-f", "-l", "fatal"}, "no header at all\n[bad header\n"},
    };
    for (const Case &c : cases) {
        std::vector<std::string> words{"catxcr"};
        words.insert(words.end(), c.options.begin(), c.options.end());
        words.push_back(job);
        ToolRun r = admin(words);
        EXPECT_EQ(r.status, 0) << c.options.back() << "\n" << r.output;
        EXPECT_EQ(r.output, c.output) << c.options.size() << " " << c.options.back();
    }
    struct Refusal {
        std::vector<std::string> words;
        const char *message;
    } refusals[] = {
        {{"catxcr", "--head", "5", "--tail", "5", job},
         "Error: specify only one of --head, --tail.\n"},
        {{"catxcr", "-h", "5", "-s", "5", job}, "Error: specify only one of --head, --start.\n"},
        {{"catxcr", "-l", "loud", job}, "Error: --level value must be a decimal integer.\n"},
        {{"catxcr", "-l", "10", job}, "Error: --level value too large; maximum is 9.\n"},
        {{"catxcr", "-h", "0", job}, "Error: --head value too small; minimum is 1.\n"},
        {{"catxcr", "-h", "1", "-h", "2", job},
         "Error: multiple --head specifications are not permitted.\n"},
        {{"catxcr"}, "Error: one more or job ids must be specified.\n"},
        {{"catxcr", "admin/999"},
         "Error: job admin/999 not found or doesn't match selection criteria.\n"},
        {{"rpyjob", job}, "Error: a reply is required.\n"},
        {{"rpyjob", "-r", std::string(1404, 'r'), job},
         "Error: --reply may be at most 1403 characters long.\n"},
    };
    for (const Refusal &c : refusals) {
        ToolRun r = admin(c.words);
        EXPECT_EQ(r.status, 1) << c.words.back() << "\n" << r.output;
        EXPECT_TRUE(has(r.output, c.message)) << c.message << "\n" << r.output;
    }
}

// Two jobs: every line carries its job's id, a line of underscores between
// the jobs; a job without transcript is reported and the other shown.
TEST_F(Transcripts, TwoJobsAndBadTranscripts)
{
    const std::string other = pending_job();
    ASSERT_FALSE(other.empty());
    write_transcript(job,
                     transcript_line('5', true, 1, "one") + transcript_line('5', true, 2, "two"));
    write_transcript(other, transcript_line('5', true, 1, "three"));
    ToolRun r = admin({"catxcr", job, other});
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(r.output, job + ": one\n" + job + ": two\n" + std::string(79, '_') + "\n" + other +
                            ": three\n");
    // --tail cuts each transcript.
    r = admin({"catxcr", "-t", "1", job, other});
    EXPECT_EQ(r.output, job + ": two\n" + std::string(79, '_') + "\n" + other + ": three\n");
    // Long lines, binary bytes and broken headers come out whole.
    const std::string wide(5000, 'w');
    std::string binary = "bin";
    for (int c = 1; c < 256; ++c)
        if (c != '\n' && c != '\r') binary += static_cast<char>(c);
    write_transcript(other, transcript_line('5', true, 1, wide) + wide + "\n" + binary + "\n[5\n[" +
                                std::string(20, '9') + "\n" + transcript_line('5', false, 2, wide) +
                                "\n");
    r = admin({"catxcr", "-N", other});
    EXPECT_EQ(r.status, 0) << r.output.substr(0, 200);
    EXPECT_EQ(r.output, wide + "\n" + wide + "\n" + binary + "\n[5\n[" + std::string(20, '9') +
                            "\n" + wide + "\n");
    // A transcript that is gone.
    unlink(transcript(job).c_str());
    r = admin({"catxcr", job, other});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(has(r.output, "Error: unable to open transcript for " + job))
        << r.output.substr(0, 300);
}

// A question at the end of the transcript is answered with the typed line;
// one in the middle is not; rpyjob answers from its command line.
TEST_F(Transcripts, AnswersReachTheWaitingJob)
{
    kd_test::HelperProcess asker;
    ASSERT_TRUE(ask(&asker, "Mount volume V1? ")) << asker.output();
    ToolRun r = admin({"catxcr", job}, "mounted\n");
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(r.output, "before the question\nMount volume V1? ") << r.output;
    int status = 0;
    ASSERT_TRUE(asker.wait_exit(&status));
    EXPECT_TRUE(has(asker.output(), "[mounted")) << asker.output();
    // Now the question lies in the middle: nothing is read or answered,
    // and the echoed answer is shown as a message.
    r = admin({"catxcr", job}, "again\n");
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_FALSE(has(r.output, "Error:")) << r.output;
    EXPECT_TRUE(has(r.output, "after the answer\n")) << r.output;

    // Nobody waits: said, and no failure.
    r = admin({"rpyjob", "--reply", "go", job});
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(r.output, "Error: job \"" + job + "\" is not currently prompting for input.\n");
    kd_test::HelperProcess second;
    ASSERT_TRUE(ask(&second, "Continue? ")) << second.output();
    r = admin({"rpyjob", "-r", "go", job});
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(r.output, "");
    ASSERT_TRUE(second.wait_exit(&status));
    EXPECT_TRUE(has(second.output(), "[go")) << second.output();
}

// A user who may list but not change jobs reads without answering.
TEST_F(Transcripts, ListRightsAlonePreventAnswers)
{
    ASSERT_EQ(admin({"mkclass", "lister", "--listownjobs", "yes"}).status, 0);
    ASSERT_EQ(admin({"mkuser", "rita", "--class", "lister", "--password", "pw1"}).status, 0);
    ASSERT_EQ(admin({"mkclass", "none"}).status, 0);
    ASSERT_EQ(admin({"mkuser", "nils", "--class", "none", "--password", "pw2"}).status, 0);
    write_transcript(job, transcript_line('5', true, 1, "hello") +
                              transcript_line('A', true, 2, "Go on? "));
    ToolRun r = as("rita", "pw1", {"catxcr", job});
    EXPECT_EQ(r.status, 1) << r.output;
    EXPECT_TRUE(has(r.output, "Error: no permission to access job " + job + ".\n")) << r.output;
    EXPECT_TRUE(has(r.output, "Warning: responding to prompts is disabled due to insufficient "
                              "rights.\n"))
        << r.output;
    r = as("nils", "pw2", {"catxcr", job});
    EXPECT_EQ(r.status, 1) << r.output;
    EXPECT_EQ(r.output, "Error: insufficient rights to perform operation.\n");
    r = as("nils", "pw2", {"rpyjob", "-r", "x", job});
    EXPECT_EQ(r.output, "Error: insufficient rights to perform operation.\n");
}

} // namespace
