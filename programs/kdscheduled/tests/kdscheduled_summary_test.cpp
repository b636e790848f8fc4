// A summary report due a few seconds after the scheduler's start is
// generated when its timer fires and mailed to its recipients through the
// operations policy's mail server (an SMTP sink).
#include <gtest/gtest.h>

#include <ctime>

#include "core/jobs/summary_manager.h"
#include "core/objects/object_store.h"
#include "platform/mail/tests/support/smtp_sink.h"
#include "programs/kdscheduled/tests/support/sched_fixture.h"
#include "testsupport/helper_process.h"
#include "testsupport/scratch_dir.h"

namespace
{

// Body of the separate process that plays the mail server. argv[0] is the first argument SetUp
// hands to sink.start, the scratch directory, where the fixture afterwards finds the sink's port
// and record files.
KD_TEST_HELPER(sched_smtp_sink)
{
    return kd_test::run_smtp_sink("ok", argv[0]);
}

// The sink has to run before the operations policy is written, because its port goes into that
// policy. The domain is not started here: the test does that itself once its summary object is in
// the store.
class KdscheduledSummary : public kd_test::SchedFixture
{
  protected:
    void SetUp() override
    {
        kd_test::SchedFixture::SetUp();
        if (HasFatalFailure()) return;
        ASSERT_TRUE(sink.start("sched_smtp_sink", {sink_dir.path()}));
        ASSERT_TRUE(sink.wait_ready());
        kd_test::write_file(inst.admin + "/config/default/operations",
                            class_line("mail server", "127.0.0.1") +
                                class_line("mail port",
                                           kd_test::read_file(sink_dir.path() + "/port")));
        // This process is the administrative server as well: it writes the
        // summary object where the service daemon keeps them.
        cvu_host_id id{};
        int err = 0;
        ASSERT_TRUE(cvcf__local_read_host_id(&id, &err)) << std::hex << err;
        ASSERT_TRUE(cvu__register_host_id(&id, &err)) << std::hex << err;
        cvu__free_host_id_contents(&id);
        setenv("TZ", "UTC", 1);
        tzset();
        qsm__init();
        // Set before the setup is asserted, so that TearDown also undoes qsm__init when the setup
        // fails.
        qsm_started = true;
        ASSERT_TRUE(qsm__local_setup(&err)) << std::hex << err;
    }
    // GoogleTest runs this even after a fatal failure in SetUp, hence the flag.
    void TearDown() override
    {
        if (qsm_started) {
            int err = 0;
            qsm__local_teardown(&err);
            qsm__term();
        }
        kd_test::SchedFixture::TearDown();
    }
    // Empty while the sink has written no record yet, so that a wait can poll it.
    std::string record() const
    {
        std::string path = sink_dir.path() + "/record";
        return kd_test::exists(path) ? kd_test::read_file(path) : std::string();
    }
    kd_test::HelperProcess sink;
    kd_test::ScratchDir sink_dir;
    bool qsm_started = false;
};

TEST_F(KdscheduledSummary, ADueSummaryIsMailedToItsRecipients)
{
    // A summary due after midnight would be tomorrow's.
    if (time(nullptr) % 86400 > 86400 - 30) GTEST_SKIP() << "too close to midnight";
    qob_object *request = nullptr;
    int err = 0;
    ASSERT_TRUE(qob__make_shell(QOB_TYPE_SUMMARY, "nightly", &request, &err)) << std::hex << err;
    auto *s = reinterpret_cast<qsm_summary *>(request);
    s->days = 0x7f;
    // Seconds since midnight UTC, four seconds ahead: at 10:00:00 this is 36000 + 4 = 36004. It
    // agrees with the scheduler's clock because that is started with TZ=UTC too.
    s->time = static_cast<int32_t>((time(nullptr) + 4) % 86400);
    s->span_mode = QSM_SPAN_LAST;
    s->span_value = 1;
    s->span_unit = CVU_UNIT_DAY;
    s->flags = QSM_FLAG_BACKUPS;
    ASSERT_TRUE(tx__add_to_text_list(&s->recipients, "ops@example.org", 0, &err));
    qob_object *made = nullptr;
    // The result is judged by err only after the request is freed, so a failed create does not
    // leak it. The made object is the store's cached one and is not freed here.
    qob__local_create(request, &made, &err);
    qob__free(request);
    ASSERT_EQ(err, 0) << std::hex << err;
    start_domain({"TZ=UTC"});
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_TRUE(sched_log_shows("generating nightly summary report")) << sched_log();
    EXPECT_TRUE(sched_log_shows("summary report \"nightly\" mailed successfully")) << sched_log();
    EXPECT_TRUE(wait_for([&] {
        return record().find("summary report \"nightly\"") != std::string::npos &&
               record().find("ops@example.org") != std::string::npos;
    })) << record();
    EXPECT_NE(record().find("Keldrin"), std::string::npos) << record();
}

} // namespace
