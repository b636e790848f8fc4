// Mail through the operations policy's mail server (an SMTP sink): a
// summary report due a few seconds after the scheduler's start is generated
// when its timer fires and mailed to its recipients; a job that failed on a
// configuration problem gets the holders of the assistance right a mail.
#include <gtest/gtest.h>

#include <ctime>

#include "core/jobs/job_manager.h"
#include "core/jobs/summary_manager.h"
#include "core/objects/class_objects.h"
#include "core/objects/user_objects.h"
#include "platform/memory/memory.h"
#include "core/objects/object_store.h"
#include "platform/mail/tests/support/smtp_sink.h"
#include "programs/kdscheduled/tests/support/sched_fixture.h"
#include "testsupport/helper_process.h"
#include "testsupport/scratch_dir.h"

namespace
{

// Runs in its own process, launched by SetUp through sink.start. Here argv[0] is the first
// argument given there, the scratch directory, in which the tests then look for the port and
// record files.
KD_TEST_HELPER(sched_smtp_sink)
{
    return kd_test::run_smtp_sink("ok", argv[0]);
}

// SetUp leaves the domain stopped: it starts the sink, writes the mail policy and opens the object
// managers in this process. Each test first creates its objects with qob__local_create and then
// calls start_domain, so the scheduler finds them when it starts.
class KdscheduledMail : public kd_test::SchedFixture
{
  protected:
    void SetUp() override
    {
        kd_test::SchedFixture::SetUp();
        // A failed ASSERT in the base SetUp returns only from that function, so the failure has to
        // be checked again here.
        if (HasFatalFailure()) return;
        ASSERT_TRUE(sink.start("sched_smtp_sink", {sink_dir.path()}));
        // The port file is read just below for the mail policy, so the sink has to be ready first.
        ASSERT_TRUE(sink.wait_ready());
        kd_test::write_file(
            inst.admin + "/config/default/operations",
            class_line("mail server", "127.0.0.1") +
                class_line("mail port", kd_test::read_file(sink_dir.path() + "/port")));
        // This process is the administrative server as well: it writes the
        // summary object where the service daemon keeps them.
        cvu_host_id id{};
        int err = 0;
        ASSERT_TRUE(cvcf__local_read_host_id(&id, &err)) << std::hex << err;
        ASSERT_TRUE(cvu__register_host_id(&id, &err)) << std::hex << err;
        cvu__free_host_id_contents(&id);
        // The summary's time of day is computed as time(nullptr) % 86400, which is UTC. This
        // process and the domain, started with TZ=UTC, must therefore agree on that zone.
        setenv("TZ", "UTC", 1);
        tzset();
        qsm__init();
        qcl__init();
        qus__init();
        // Set before the setups, so that TearDown still cleans up when one of their assertions
        // ends SetUp early.
        qsm_started = true;
        ASSERT_TRUE(qsm__local_setup(&err)) << std::hex << err;
        ASSERT_TRUE(qcl__local_setup(&err)) << std::hex << err;
        ASSERT_TRUE(qus__local_setup(&err)) << std::hex << err;
    }
    void TearDown() override
    {
        // False when SetUp stopped before the managers were initialised. Otherwise they are taken
        // down in the reverse order of their setup.
        if (qsm_started) {
            int err = 0;
            qus__local_teardown(&err);
            qcl__local_teardown(&err);
            qsm__local_teardown(&err);
            qus__term();
            qcl__term();
            qsm__term();
        }
        kd_test::SchedFixture::TearDown();
    }
    std::string record() const
    {
        // The file may not exist before the first mail arrives; an empty string lets wait_for keep
        // polling.
        std::string path = sink_dir.path() + "/record";
        return kd_test::exists(path) ? kd_test::read_file(path) : std::string();
    }
    kd_test::HelperProcess sink;
    kd_test::ScratchDir sink_dir;
    bool qsm_started = false;
};

TEST_F(KdscheduledMail, ADueSummaryIsMailedToItsRecipients)
{
    // A summary due after midnight would be tomorrow's.
    if (time(nullptr) % 86400 > 86400 - 30) GTEST_SKIP() << "too close to midnight";
    qob_object *request = nullptr;
    int err = 0;
    ASSERT_TRUE(qob__make_shell(QOB_TYPE_SUMMARY, "nightly", &request, &err)) << std::hex << err;
    auto *s = reinterpret_cast<qsm_summary *>(request);
    s->days = 0x7f;
    // Seconds since midnight, four seconds ahead: at 10:00:00 this gives 36004. The skip above
    // keeps the sum from wrapping to a small value past midnight.
    s->time = static_cast<int32_t>((time(nullptr) + 4) % 86400);
    s->span_mode = QSM_SPAN_LAST;
    s->span_value = 1;
    s->span_unit = CVU_UNIT_DAY;
    s->flags = QSM_FLAG_BACKUPS;
    ASSERT_TRUE(tx__add_to_text_list(&s->recipients, "ops@example.org", 0, &err));
    qob_object *made = nullptr;
    // The result is judged by err after the request is freed, so a failure does not leak it.
    qob__local_create(request, &made, &err);
    qob__free(request);
    ASSERT_EQ(err, 0) << std::hex << err;
    start_domain({"TZ=UTC"});
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_TRUE(sched_log_shows("generating nightly summary report")) << sched_log();
    EXPECT_TRUE(sched_log_shows("summary report \"nightly\" mailed successfully")) << sched_log();
    // The sink writes its record in another process, so its contents are polled for.
    EXPECT_TRUE(wait_for([&] {
        return record().find("summary report \"nightly\"") != std::string::npos &&
               record().find("ops@example.org") != std::string::npos;
    })) << record();
    EXPECT_NE(record().find("Keldrin"), std::string::npos) << record();
}

TEST_F(KdscheduledMail, AConfigurationProblemMailsTheHoldersOfTheAssistanceRight)
{
    qob_object *request = nullptr, *made = nullptr;
    int err = 0;
    ASSERT_TRUE(qob__make_shell(QOB_TYPE_CLASS, "operators", &request, &err));
    reinterpret_cast<qcl_class *>(request)->rights = 0x400;
    qob__local_create(request, &made, &err);
    qob__free(request);
    ASSERT_EQ(err, 0) << std::hex << err;
    // Taken from the stored object, since the request is already freed; it ties alice to the class
    // below.
    uu_uuid operators = made->uuid;
    ASSERT_TRUE(qob__make_shell(QOB_TYPE_USER, "alice", &request, &err));
    auto *user = reinterpret_cast<qus_user *>(request);
    user->class_uuid = operators;
    // 17 characters and the terminating NUL.
    user->email = static_cast<char *>(mm__malloc(QUS_EMAIL_TAG, 18));
    std::memcpy(user->email, "alice@example.org", 18);
    made = nullptr;
    qob__local_create(request, &made, &err);
    qob__free(request);
    ASSERT_EQ(err, 0) << std::hex << err;
    start_domain({"TZ=UTC"});
    ASSERT_FALSE(HasFatalFailure());

    rj__init();
    cvd_bhandle *h = connect_client();
    ASSERT_NE(h, nullptr);
    rj_job *j = nullptr;
    ASSERT_TRUE(rj__make_shell(RJ_TYPE_NULL, &j, &err));
    j->id = static_cast<char *>(mm__malloc("DVrj/job id", 5));
    std::memcpy(j->id, "root", 5);
    int extra = 0;
    ASSERT_TRUE(rj__send_job(h, j, 0, &extra, &err)) << std::hex << err;
    // Sending replaces the placeholder "root" with the job's assigned id, which must be copied
    // before rj__free releases the job.
    std::string id = j->id;
    rj__free(&j);
    // A request body built by hand: 224 zero bytes, with the operation at byte 0 and the
    // NUL-terminated job id from byte 40.
    kd_test::Bytes manage(240 - 16, 0);
    manage[0] = RJ_MJ_FREE_RESV;
    manage[32] = 3;
    std::memcpy(manage.data() + 40, id.c_str(), id.size() + 1);
    kd_test::RawPeer p;
    ASSERT_TRUE(peer(&p));
    ASSERT_EQ(p.status_of(RJ_MODULE, RJ__MANAGE_JOB_REQ_MT, manage, 2), 0);
    EXPECT_TRUE(wait_for([&] {
        return record().find("assistance needed, job dispatch suspended") != std::string::npos &&
               record().find("alice@example.org") != std::string::npos;
    })) << record()
        << sched_log();
    std::string xid = id;
    // The mail's command writes the id with @ in place of the slash, so root/1 would appear as
    // root@1.
    xid[xid.find('/')] = '@';
    EXPECT_NE(record().find("kdtool lsjob --log " + xid), std::string::npos) << record();
    drop_client(h);
    rj__term();
}

} // namespace
