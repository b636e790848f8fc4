// The job protocol's client against the test service daemon's scripted
// scheduler: chunked submission, the bulk transfer of an inquiry with its
// broken forms, listings, management requests and held jobs.
#include "core/jobs/job_manager.h"
#include "core/jobs/tests/support/job_fixture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "core/messaging/connection_manager.h"
#include "core/testsupport/service_daemon.h"
#include "platform/memory/memory.h"
#include "platform/processes/program_manager.h"
#include "testsupport/helper_process.h"

namespace
{

// Connects the client side of the job protocol to a daemon in a process of its own. Tests check
// both ends: what the call returns, and the line the daemon prints for the request it received.
class Requests : public kd_test::Jobs
{
  protected:
    kd_test::HelperProcess daemon;
    cvd_bhandle *handle = nullptr;

    void start(std::vector<std::string> args = {})
    {
        int err = 0;
        ASSERT_TRUE(pr__register_component(CVU_COMPONENT_KDTOOL, &err));
        // "jobs" always comes first, and a test's own arguments follow it.
        args.insert(args.begin(), "jobs");
        ASSERT_TRUE(daemon.start(kd_test::kServiceDaemon, args));
        ASSERT_TRUE(daemon.wait_ready());
        int port = kd_test::service_daemon_port(daemon);
        // Redirects the connection to the port that this daemon listens on. It must be set before
        // cvd__connect_buffered looks for the service.
        setenv("TBR_MAP_127_0_0_1_400", ("127_0_0_1_" + std::to_string(port)).c_str(), 1);
        ASSERT_TRUE(cvd__connect_buffered(&cvd__local_cdesc, CVU_COMPONENT_KDSERVICED, nullptr, 0,
                                          &handle, &err))
            << std::hex << err;
    }
    void TearDown() override
    {
        int err = 0;
        // The handle is null when a test failed before connecting. The state of a bulk transfer
        // belongs to the module and not to the handle, so it is freed separately.
        if (handle != nullptr) cvd__disconnect_buffered(handle, &err);
        rj__free_bulk();
        kd_test::Jobs::TearDown();
    }

    // Waits for text in the daemon's output.
    bool printed(const std::string &text)
    {
        return daemon.until_output([&] { return daemon.output().find(text) != std::string::npos; },
                                   std::chrono::seconds(5));
    }

    // A job whose wire form is exactly length bytes.
    rj_job *job_of_length(int length)
    {
        rj_job *j = make(RJ_TYPE_NULL);
        for (int round = 0; round < 2; round++) {
            unsigned char *wire = nullptr;
            int n = 0, err = 0;
            EXPECT_TRUE(rj__hton_job(j, &wire, &n, -1, -1, &err));
            mm__free("DVrj/job msg data", wire);
            if (n == length) break;
            cvu__append_to_str(&j->log, std::string((size_t)(length - n), 'x').c_str());
        }
        return j;
    }
};

TEST_F(Requests, ASubmissionGoesInChunksAndTakesTheLastRepliesId)
{
    start();
    // 5000 bytes travel as 2120 + 2120 + 760. In the lines checked below, the number after the
    // length is 1 in the first chunk and the next one is 1 in the last.
    rj_job *j = job_of_length(5000);
    int extra = -1, err = 0;
    ASSERT_TRUE(rj__send_job(handle, j, RJ_SEND_HOLD, &extra, &err)) << std::hex << err;
    EXPECT_STREQ(j->id, "42");
    EXPECT_EQ(j->seq[0], 42);
    EXPECT_EQ(extra, 0);
    // Waiting for the last chunk's line makes sure that the lines of the earlier ones are in the
    // output too.
    ASSERT_TRUE(printed("SEND 760 0 1 2\n"));
    const std::string out = daemon.output();
    EXPECT_NE(out.find("SEND 2120 1 0 2\nSEND 2120 0 0 2\nSEND 760 0 1 2\n"), std::string::npos)
        << out;

    tx_text_list *held = nullptr;
    // Submitted with RJ_SEND_HOLD, the job must now appear in the scheduler's list of held jobs.
    ASSERT_TRUE(rj__queue_held(handle, &held, &err)) << std::hex << err;
    ASSERT_NE(held, nullptr);
    ASSERT_EQ(held->count, 1);
    EXPECT_STREQ(held->entries[0], "42");
    tx__free_text_list(&held);

    // Replacing keeps the job's own id.
    ASSERT_TRUE(rj__send_job(handle, j, RJ_SEND_REPLACE, &extra, &err));
    EXPECT_STREQ(j->id, "42");
}

TEST_F(Requests, ARefusedFirstChunkStopsTheSubmission)
{
    // The daemon is told to answer with this status, the value of RJ_ERR_DUP_QUEUE_ENTRY.
    start({"jobs-refuse=0x2000b908"});
    rj_job *j = job_of_length(5000);
    int extra = 0, err = 0;
    EXPECT_FALSE(rj__send_job(handle, j, 0, &extra, &err));
    EXPECT_EQ(err, RJ_ERR_DUP_QUEUE_ENTRY);
    // The extra value comes back even with a refusal, but the job gets no id.
    EXPECT_EQ(extra, 77);
    EXPECT_EQ(j->id, nullptr);
    // Nothing followed the first chunk: the next request gets its own reply.
    EXPECT_TRUE(
        rj__manage_job(handle, "5", RJ_MJ_REMOVE, nullptr, nullptr, nullptr, nullptr, &err));
    const std::string out = daemon.output();
    // A second chunk of this job would have been printed with this beginning.
    EXPECT_EQ(out.find("SEND 2120 0 0"), std::string::npos) << out;
}

TEST_F(Requests, AnInquiryAssemblesTheBulkTransferAndRefusesBrokenOnes)
{
    start();
    rj_job *job = nullptr;
    int err = 0;
    ASSERT_TRUE(rj__inq_job(handle, "1", &job, &err)) << std::hex << err;
    ASSERT_NE(job, nullptr);
    // Hands the received job to the fixture's list, which also leaves the pointer free for use in
    // the loop below.
    jobs.push_back(job);
    EXPECT_STREQ(job->id, "1");
    EXPECT_GT(job->log.length, 3990);

    struct Case {
        const char *id;
        int err;
    } cases[] = {
        {"2", RJ_ERR_BULK_SYNC},      // ends 1000 bytes short
        {"3", RJ_ERR_BULK_SYNC},      // announces more than 64 MiB
        {"4", RJ_ERR_BULK_SYNC},      // next offset out of step
        {"5", CVD_ERR_WRONG_MESSAGE}, // not a bulk chunk
    };
    for (const Case &c : cases) {
        // Each on a connection of its own: a broken transfer leaves the
        // scheduler's side mid-way.
        cvd__disconnect_buffered(handle, &err);
        handle = nullptr;
        ASSERT_TRUE(cvd__connect_buffered(&cvd__local_cdesc, CVU_COMPONENT_KDSERVICED, nullptr, 0,
                                          &handle, &err));
        // Drops what the previous broken transfer had collected, so that it cannot mix with this
        // one.
        rj__free_bulk();
        EXPECT_FALSE(rj__inq_job(handle, c.id, &job, &err)) << c.id;
        EXPECT_EQ(err, c.err) << c.id << " " << std::hex << err;
        // Before the first of these calls the pointer still holds the job received above, so a
        // null here shows that a failed inquiry clears it.
        EXPECT_EQ(job, nullptr);
    }
}

TEST_F(Requests, ManagementRequestsCarryTheirFields)
{
    start();
    int err = 0;
    // A count wider than 32 bits goes out in two halves: 0x100000002 appears as 2 in the first
    // group of numbers and as 1 after the 7 of the files.
    uint64_t kb = 0x100000002ull, files = 7;
    ASSERT_TRUE(
        rj__manage_job(handle, "alice/3", RJ_MJ_PROGRESS, &kb, &files, nullptr, nullptr, &err))
        << std::hex << err;
    EXPECT_TRUE(printed("MANAGE 240 2 11 0 0 2 00000000000000000000000000000000 0 0 00000000 7 1 0 "
                        "alice/3\n"))
        << daemon.output();

    // The same four pointers mean state, action, code and one more value for this operation.
    // 536918277 is RJ_ERR_JOB_NOT_FOUND in decimal, and the 3 shows up as the first byte of
    // 03000000.
    int state = RJ_STATE_FAILED, action = 6, code = RJ_ERR_JOB_NOT_FOUND, r = 3;
    ASSERT_TRUE(rj__manage_job(handle, "7", RJ_MJ_FINISHED, &state, &action, &code, &r, &err));
    EXPECT_TRUE(printed("MANAGE 240 2 2 92 6 536918277 00000000000000000000000000000000 0 0 "
                        "03000000 0 0 0 7\n"))
        << daemon.output();

    // These operations carry no fields: the 9 passed in all four places must not reach the wire,
    // where zeros are sent.
    for (int op : {0, 13}) {
        int v = 9;
        ASSERT_TRUE(rj__manage_job(handle, "8", op, &v, &v, &v, &v, &err));
        EXPECT_TRUE(printed("MANAGE 240 2 " + std::to_string(op) +
                            " 0 0 0 00000000000000000000000000000000 0 0 00000000 0 0 0 8\n"))
            << daemon.output();
    }

    // The scheduler's status is the result.
    EXPECT_FALSE(
        rj__manage_job(handle, "done", RJ_MJ_CANCEL, nullptr, nullptr, nullptr, nullptr, &err));
    EXPECT_EQ(err, RJ_ERR_FINISHED);
}

TEST_F(Requests, AListingSendsTheFilterAndReadsTheList)
{
    start();
    rj_job_filter f{};
    f.flags = RJ_FILTER_FINISHED | RJ_FILTER_TOP;
    // The daemon's line shows the fields in this order: the two flags together as 136, then the
    // level, the dataset and the job id.
    f.sub_level = 2;
    std::snprintf(f.dataset, sizeof f.dataset, "weekly");
    std::snprintf(f.job_id, sizeof f.job_id, "alice/2");
    tx_text_list *list = nullptr;
    int err = 0;
    ASSERT_TRUE(rj__enum_xjobs(handle, &f, &list, &err)) << std::hex << err;
    ASSERT_NE(list, nullptr);
    ASSERT_EQ(list->count, 2);
    EXPECT_STREQ(list->entries[1], "alice@2-nc");
    tx__free_text_list(&list);
    EXPECT_TRUE(printed("ENUM 492 136 2 weekly alice/2\n")) << daemon.output();
}

TEST_F(Requests, WithoutAConnectionManagementOpensItsOwnToTheScheduler)
{
    // The scheduler's own daemon, and the service daemon of the
    // administrative host that tells its port.
    kd_test::HelperProcess scheduler;
    ASSERT_TRUE(scheduler.start(kd_test::kServiceDaemon, {"jobs"}));
    ASSERT_TRUE(scheduler.wait_ready());
    int scheduler_port = kd_test::service_daemon_port(scheduler);
    // The host has to be registered before the call that is given no handle, since that call must
    // find the administrative host by itself.
    register_host(true, "127.0.0.1");
    start({"admin", "admin-server", "15=" + std::to_string(scheduler_port)});
    int err = 0;
    ASSERT_TRUE(
        rj__manage_job(nullptr, "9", RJ_MJ_REMOVE, nullptr, nullptr, nullptr, nullptr, &err))
        << std::hex << err;
    // The request must arrive at the second daemon and not at the one the fixture is connected to.
    // The 6 is the operation, followed by its empty fields.
    EXPECT_TRUE(scheduler.until_output(
        [&] { return scheduler.output().find(" 6 0 0 0 ") != std::string::npos; },
        std::chrono::seconds(5)))
        << scheduler.output();
}

} // namespace
