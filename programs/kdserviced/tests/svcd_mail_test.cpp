// The mail queue: requests handed to the mail sender newest first and
// delivered to the operations policy's mail server (an SMTP sink on
// loopback), and the assistance mail of a job that waits for an operator.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <ctime>
#include <sstream>
#include <string>
#include <vector>

#include "core/config/configuration.h"
#include "core/messaging/background_io.h"
#include "core/util/utilities.h"
#include "platform/mail/mail_manager.h"
#include "platform/mail/tests/support/smtp_sink.h"
#include "programs/kdserviced/internal/svcd_internal.h"
#include "programs/kdserviced/tests/support/svcd_fixture.h"
#include "programs/kdserviced/tests/support/svcd_objects_fixture.h"
#include "programs/kdserviced/tests/support/svcd_shifted_clock.h"
#include "testsupport/helper_process.h"

namespace
{

KD_TEST_HELPER(svcd_smtp_sink)
{
    return kd_test::run_smtp_sink("ok", argv[0]);
}

std::vector<std::string> lines_starting(const std::string &text, const std::string &prefix)
{
    std::vector<std::string> v;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (line.rfind(prefix, 0) == 0) v.push_back(line);
    return v;
}

class KdservicedMail : public kd_test::ServicedFixture
{
  protected:
    void SetUp() override
    {
        ServicedFixture::SetUp();
        ASSERT_TRUE(sink.start("svcd_smtp_sink", {sink_dir.path()}));
        ASSERT_TRUE(sink.wait_ready());
        kd_test::write_file(inst.admin + "/config/default/operations",
                            "mail server:                127.0.0.1\n"
                            "mail port:                  " +
                                kd_test::read_file(sink_dir.path() + "/port") + "\n");
        ASSERT_EQ(cvcf__init(), CVCF_VERSION);
        cvu__init();
        // This process is the installation's host, its administrative server.
        cvu_host_id id{};
        int err = 0;
        ASSERT_TRUE(cvcf__local_read_host_id(&id, &err)) << std::hex << err;
        ASSERT_TRUE(cvu__register_host_id(&id, &err)) << std::hex << err;
        cvu__free_host_id_contents(&id);
    }
    void TearDown() override
    {
        cvu__term();
        cvcf__term();
    }
    std::string record()
    {
        ma__check_mailer();
        return kd_test::read_file(sink_dir.path() + "/record");
    }
    kd_test::ScratchDir sink_dir;
    kd_test::HelperProcess sink;
};

// Two requests of one pass go to the sender newest first; both arrive, and
// the queue is empty after the pass. A request without subject gets the
// assistance subject.
TEST_F(KdservicedMail, QueuedRequestsAreSentNewestFirst)
{
    kd::svc::Daemon &d = kd::svc::daemon();
    int err = 0;
    ASSERT_TRUE(
        kd::svc::queue_mail(nullptr, "first", "ann@example.org", nullptr, "one\n", 0, &err));
    ASSERT_TRUE(
        kd::svc::queue_mail(nullptr, nullptr, "ann@example.org", nullptr, "two\n", 0, &err));
    ASSERT_EQ(d.mail_queue.size(), 2u);
    EXPECT_EQ(d.mail_queue.front().body, "two\n");
    EXPECT_EQ(d.mail_queue.front().subject, "Keldrin assistance needed");
    EXPECT_EQ(d.mail_queue.front().from, "Keldrin");
    kd::svc::send_queued_mail();
    EXPECT_TRUE(d.mail_queue.empty());
    std::string got = record();
    std::vector<std::string> subjects = lines_starting(got, "Subject:");
    ASSERT_EQ(subjects.size(), 2u) << got;
    std::sort(subjects.begin(), subjects.end());
    EXPECT_EQ(subjects,
              (std::vector<std::string>{"Subject: Keldrin assistance needed", "Subject: first"}));
    EXPECT_EQ(lines_starting(got, "RCPT TO:").size(), 2u) << got;
}

// The body of the assistance mail with and without the prompt's time-out.
TEST(KdservicedMailBody, TheAssistanceMailSaysWhenTheJobResumes)
{
    std::string none = kd::svc::assistance_mail_body("J7", 0);
    EXPECT_EQ(none.rfind("Dear reader:\n\nKeldrin job J7 is requesting assistance.\n"
                         "The job will resume when an operator responds.\n",
                         0),
              0u)
        << none;
    EXPECT_NE(none.find("kdtool catxcr --tail 25 J7\n"), std::string::npos);
    EXPECT_NE(none.find("\nThank you,\nKeldrin\n"), std::string::npos);
    struct tm lt {
    };
    lt.tm_year = 2026 - 1900;
    lt.tm_mon = 11;
    lt.tm_mday = 24;
    lt.tm_hour = 18;
    lt.tm_min = 5;
    lt.tm_isdst = -1;
    std::string timed = kd::svc::assistance_mail_body("J7", static_cast<long long>(mktime(&lt)));
    EXPECT_NE(timed.find("The job will resume at 2026/12/24.18:05, or sooner if an operator "
                         "responds.\n"),
              std::string::npos)
        << timed;
}

// A job's transcript named directly rather than by the job.
constexpr int kTranscriptByItsName = 61;

// The real daemon on a clock the test moves, an operator whose class is
// mailed input requests, the mail server an SMTP sink.
class KdservicedPromptMail : public kd_test::ServicedObjects
{
  protected:
    void SetUp() override
    {
        if (!kd_test::ShiftedClock::available()) GTEST_SKIP() << "no faketime library";
        ServicedObjects::SetUp();
        if (HasFatalFailure()) return;
        ASSERT_TRUE(sink.start("svcd_smtp_sink", {sink_dir.path()}));
        ASSERT_TRUE(sink.wait_ready());
        write_class("operations", "mail server:                127.0.0.1\n"
                                  "mail port:                  " +
                                      kd_test::read_file(sink_dir.path() + "/port") + "\n");
        make_user("op", make_class("operators", QCL_RIGHT_MAILINPUT), "oppw");
        start({"-d"}, clock.env());
    }
    // A connection of its own that opens the job's transcript of kind and
    // prompts there without a time-out (the daemon answers when somebody
    // does).
    void prompt(kd_test::RawPeer *p, const std::string &job, int kind)
    {
        ASSERT_TRUE(greet(p));
        kd_test::Bytes open(QBIO_OPEN_JOB_AT, 0);
        open[QBIO_OPEN_KIND_AT] = static_cast<unsigned char>(kind);
        kd_test::put_text(open, QBIO_OPEN_JOB_AT, job);
        ASSERT_EQ(p->status_of(QBIO_MODULE, QBIO__OPEN_MT, open), 0) << job;
        kd_test::Bytes solicit(QBIO_SOLICIT_JOB_AT, 0);
        solicit[QBIO_SOLICIT_KIND_AT] = static_cast<unsigned char>(kind);
        kd_test::put_text(solicit, QBIO_SOLICIT_JOB_AT, job);
        ASSERT_TRUE(p->send(QBIO_MODULE, QBIO__SOLICIT_MT, solicit));
        ++prompts;
        // The prompt's start is taken on the daemon's clock: it must be
        // there before the test moves that clock on.
        ASSERT_TRUE(wait_for([&] { return prompting() == prompts; })) << job;
    }
    // How many prompts the daemon lists.
    int prompting()
    {
        if (watcher.fd() < 0 && !greet(&watcher)) return -1;
        int n = 0;
        kd_test::Bytes inq(4, 0);
        inq[QBIO_INQ_FIRST_AT] = 1;
        for (;;) {
            kd_test::RawMessage m;
            if (watcher.status_of(QBIO_MODULE, QBIO__INQ_PROMPT_MT, inq, 0, &m) != 0) return -1;
            if (m.body.size() <= QBIO_INQ_RES_PRESENT_AT || m.body[QBIO_INQ_RES_PRESENT_AT] == 0)
                return n;
            ++n;
            if (m.body[QBIO_INQ_RES_MORE_AT] == 0) return n;
            inq[QBIO_INQ_FIRST_AT] = 0;
        }
    }
    std::string mailed() const
    {
        const std::string path = sink_dir.path() + "/record";
        return kd_test::exists(path) ? kd_test::read_file(path) : "";
    }
    bool mail_about(const std::string &job) const
    {
        return wait_for([&] {
            return mailed().find("assistance needed for job " + job + "\n") != std::string::npos;
        });
    }
    kd_test::ScratchDir sink_dir;
    kd_test::HelperProcess sink;
    kd_test::ShiftedClock clock{dir.path()};
    kd_test::RawPeer watcher;
    int prompts = 0;
};

// A job's prompt unanswered for a minute mails the operators once, however
// long it goes on prompting; a prompt of another kind mails nobody.
TEST_F(KdservicedPromptMail, AJobPromptingAMinuteMailsTheOperatorsOnce)
{
    kd_test::RawPeer j1, j2, j3;
    prompt(&j1, "J1", CVCF_NK_TRANSCRIPT);
    prompt(&j2, "J2", kTranscriptByItsName);
    clock.set("+61");
    ASSERT_TRUE(mail_about("J1")) << mailed() << log();
    // A later prompt's mail shows that passes ran since with J1 still
    // prompting.
    prompt(&j3, "J3", CVCF_NK_TRANSCRIPT);
    clock.set("+200");
    ASSERT_TRUE(mail_about("J3")) << mailed() << log();
    const std::string all = mailed();
    std::vector<std::string> subjects = lines_starting(all, "Subject:");
    EXPECT_EQ(std::count_if(subjects.begin(), subjects.end(),
                            [](const std::string &l) { return l.find("job J1") != l.npos; }),
              1)
        << all;
    EXPECT_EQ(all.find("job J2"), std::string::npos) << all;
    EXPECT_NE(all.find("RCPT TO:<op@example.com>"), std::string::npos) << all;
    EXPECT_NE(all.find("The job will resume when an operator responds."), std::string::npos) << all;
}

} // namespace
