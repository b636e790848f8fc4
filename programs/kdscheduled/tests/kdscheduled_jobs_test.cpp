// Jobs at the real scheduler through the job manager's client calls and a
// raw peer: chunked submission, inquiry, listing, held jobs, management
// and the refusals of broken requests.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "core/jobs/job_manager.h"
#include "core/messaging/connection_manager.h"
#include "platform/memory/memory.h"
#include "platform/processes/program_manager.h"
#include "platform/text/text.h"
#include "programs/kdscheduled/tests/support/sched_fixture.h"

namespace
{

using kd_test::Bytes;

class KdscheduledJobs : public kd_test::SchedFixture
{
  protected:
    void SetUp() override
    {
        kd_test::SchedFixture::SetUp();
        if (HasFatalFailure()) return;
        rj__init();
        rj_started = true;
        start_domain();
    }
    void TearDown() override
    {
        for (rj_job *j : jobs)
            rj__free(&j);
        if (rj_started) rj__term();
        kd_test::SchedFixture::TearDown();
    }
    // A new job of this process's user with log_bytes of log. It waits for
    // a time a day ahead, so that the scheduler does not launch it.
    rj_job *make(int log_bytes = 0)
    {
        rj_job *j = nullptr;
        int err = 0;
        EXPECT_TRUE(rj__make_shell(RJ_TYPE_NULL, &j, &err)) << std::hex << err;
        j->do_time = static_cast<int32_t>(time(nullptr)) + 86400;
        j->id = static_cast<char *>(mm__malloc("DVrj/job id", 5));
        std::memcpy(j->id, "root", 5);
        if (log_bytes > 0) cvu__append_to_str(&j->log, std::string(log_bytes, 'l').c_str());
        jobs.push_back(j);
        return j;
    }
    // A new Tervane backup job of this process's user for database db,
    // waiting a day as make's.
    rj_job *make_tb(const char *db)
    {
        rj_job *j = nullptr;
        int err = 0;
        EXPECT_TRUE(rj__make_shell(RJ_TYPE_DB_BACKUP, &j, &err)) << std::hex << err;
        if (j == nullptr) return nullptr;
        jobs.push_back(j);
        j->do_time = static_cast<int32_t>(time(nullptr)) + 86400;
        j->id = static_cast<char *>(mm__malloc("DVrj/job id", 5));
        std::memcpy(j->id, "root", 5);
        auto *d = static_cast<rj_tb_data *>(
            mm__calloc("DVrj/tb job data", 1, static_cast<int>(sizeof(rj_tb_data))));
        std::snprintf(d->db_name, sizeof d->db_name, "%s", db);
        d->db_id = 7;
        j->type_data = d;
        return j;
    }
    static void set_id(rj_job *j, const std::string &id)
    {
        mm__free("DVrj/job id", j->id);
        j->id = static_cast<char *>(mm__malloc("DVrj/job id", static_cast<int>(id.size()) + 1));
        std::memcpy(j->id, id.c_str(), id.size() + 1);
    }
    std::vector<std::string> listing(cvd_bhandle *h)
    {
        rj_job_filter f{};
        f.flags = RJ_FILTER_ACTIVE | RJ_FILTER_DEPENDENT | RJ_FILTER_PENDING | RJ_FILTER_FINISHED;
        tx_text_list *list = nullptr;
        int err = 0;
        EXPECT_TRUE(rj__enum_xjobs(h, &f, &list, &err)) << std::hex << err;
        std::vector<std::string> out;
        for (int i = 0; list != nullptr && i < list->count; ++i)
            out.push_back(list->entries[i]);
        tx__free_text_list(&list);
        return out;
    }
    static std::string xid(const std::string &id)
    {
        std::string x = id;
        x[x.find('/')] = '@';
        return x;
    }
    std::vector<rj_job *> jobs;
    bool rj_started = false;
};

TEST_F(KdscheduledJobs, AJobGoesInChunksAndComesBackWhole)
{
    ASSERT_FALSE(HasFatalFailure());
    cvd_bhandle *h = connect_client();
    ASSERT_NE(h, nullptr);
    // Three chunks of SEND_JOB; the inquiry's bulk transfer several too.
    rj_job *j = make(5000);
    int extra = 0, err = 0;
    ASSERT_TRUE(rj__send_job(h, j, 0, &extra, &err)) << std::hex << err << sched_log();
    ASSERT_NE(j->id, nullptr);
    std::string id = j->id;
    EXPECT_EQ(id.rfind("root/", 0), 0u) << id;
    rj_job *got = nullptr;
    ASSERT_TRUE(rj__inq_job(h, id.c_str(), &got, &err)) << std::hex << err;
    EXPECT_STREQ(got->id, id.c_str());
    EXPECT_EQ(std::string(got->log.buf, static_cast<size_t>(got->log.length)),
              std::string(5000, 'l'));
    rj__free(&got);
    std::vector<std::string> ids = listing(h);
    EXPECT_EQ(ids, std::vector<std::string>{xid(id)});
    // An id that is no job's.
    EXPECT_FALSE(rj__inq_job(h, "root/999", &got, &err));
    EXPECT_EQ(err, RJ_ERR_JOB_NOT_FOUND);
    // An update takes the type data of a job of its own type only.
    rj_job *other = nullptr;
    ASSERT_TRUE(rj__make_shell(RJ_TYPE_BACKUP, &other, &err));
    jobs.push_back(other);
    other->id = static_cast<char *>(mm__malloc("DVrj/job id", static_cast<int>(id.size()) + 1));
    std::memcpy(other->id, id.c_str(), id.size() + 1);
    EXPECT_FALSE(rj__send_job(h, other, RJ_SEND_REPLACE, &extra, &err));
    EXPECT_EQ(err, RJ_ERR_WRONG_TYPE);
    rj_job *same = make(10);
    mm__free("DVrj/job id", same->id);
    same->id = static_cast<char *>(mm__malloc("DVrj/job id", static_cast<int>(id.size()) + 1));
    std::memcpy(same->id, id.c_str(), id.size() + 1);
    ASSERT_TRUE(rj__send_job(h, same, RJ_SEND_REPLACE, &extra, &err)) << std::hex << err;
    // Its log holds nothing the job's does not begin with: nothing changes.
    ASSERT_TRUE(rj__inq_job(h, id.c_str(), &got, &err)) << std::hex << err;
    EXPECT_EQ(std::string(got->log.buf, static_cast<size_t>(got->log.length)),
              std::string(5000, 'l'));
    rj__free(&got);
}

// The job as its run host ran it (kdnotify's update before the outcome):
// the log the scheduler sent it and the run's lines. The scheduler's log
// keeps the lines it wrote while the job ran and takes the run's lines
// once, whatever copy of the run comes again.
TEST_F(KdscheduledJobs, AnUpdateKeepsTheSchedulersLinesAndTakesTheRunsOnce)
{
    ASSERT_FALSE(HasFatalFailure());
    cvd_bhandle *h = connect_client();
    ASSERT_NE(h, nullptr);
    rj_job *j = make();
    cvu__append_to_str(&j->log, "sent\n");
    int extra = 0, err = 0;
    ASSERT_TRUE(rj__send_job(h, j, 0, &extra, &err)) << std::hex << err;
    const std::string id = j->id;
    // A line of the scheduler's own: an operator resets the priority.
    int flags = SCH_ADJ_PRIORITY, priority = 5, cookie = 0;
    uu_uuid dev{};
    ASSERT_TRUE(
        rj__manage_job(h, id.c_str(), RJ_MJ_RESERVATION, &flags, &priority, &dev, &cookie, &err))
        << std::hex << err;
    auto log_now = [&] {
        rj_job *got = nullptr;
        EXPECT_TRUE(rj__inq_job(h, id.c_str(), &got, &err)) << std::hex << err;
        std::string text =
            got != nullptr ? std::string(got->log.buf, static_cast<size_t>(got->log.length)) : "";
        rj__free(&got);
        return text;
    };
    const std::string before = log_now();
    ASSERT_NE(before.find("sent\n"), std::string::npos) << before;
    ASSERT_NE(before.find("Operator requested that job priority be reset to 5.\n"),
              std::string::npos)
        << before;
    const std::string ran = "sent\nran: started\nran: ended\n";
    struct Case {
        const char *name;
        std::string sent_log;
        std::string log; // the scheduler's afterwards
    } cases[] = {
        {"the run's copy", ran, before + "ran: started\nran: ended\n"},
        {"the same copy again", ran, before + "ran: started\nran: ended\n"},
        {"a copy with the sent log only", "sent\n", before + "ran: started\nran: ended\n"},
        {"a copy with one line more", ran + "ran: saved\n",
         before + "ran: started\nran: ended\nran: saved\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        rj_job *update = make();
        mm__free("DVrj/job id", update->id);
        update->id =
            static_cast<char *>(mm__malloc("DVrj/job id", static_cast<int>(id.size()) + 1));
        std::memcpy(update->id, id.c_str(), id.size() + 1);
        cvu__append_to_str(&update->log, c.sent_log.c_str());
        ASSERT_TRUE(rj__send_job(h, update, RJ_SEND_REPLACE, &extra, &err)) << std::hex << err;
        EXPECT_EQ(log_now(), c.log);
    }
}

TEST_F(KdscheduledJobs, HeldJobsWaitForQueueHeldAndGoWithTheirConnection)
{
    ASSERT_FALSE(HasFatalFailure());
    cvd_bhandle *h = connect_client();
    ASSERT_NE(h, nullptr);
    int extra = 0, err = 0;
    for (int i = 0; i < 2; ++i)
        ASSERT_TRUE(rj__send_job(h, make(), RJ_SEND_HOLD, &extra, &err)) << std::hex << err;
    EXPECT_TRUE(listing(h).empty());
    tx_text_list *list = nullptr;
    ASSERT_TRUE(rj__queue_held(h, &list, &err)) << std::hex << err;
    ASSERT_NE(list, nullptr);
    ASSERT_EQ(list->count, 2);
    std::vector<std::string> held{xid(list->entries[0]), xid(list->entries[1])};
    tx__free_text_list(&list);
    EXPECT_EQ(listing(h), held);
    // Jobs held on a connection that closes are never admitted.
    cvd_bhandle *other = connect_client();
    ASSERT_NE(other, nullptr);
    ASSERT_TRUE(rj__send_job(other, make(), RJ_SEND_HOLD, &extra, &err)) << std::hex << err;
    drop_client(other);
    cvd_bhandle *third = connect_client();
    ASSERT_NE(third, nullptr);
    ASSERT_TRUE(rj__queue_held(third, &list, &err));
    EXPECT_EQ(list, nullptr);
    EXPECT_EQ(listing(h), held);
}

// A connection holds at most 10,000 jobs on hold: the next is refused and
// the ones held go with the connection. The requests go in batches, each
// written at once and its replies read after.
TEST_F(KdscheduledJobs, AConnectionHoldsAtMostTenThousandJobs)
{
    ASSERT_FALSE(HasFatalFailure());
    kd_test::RawPeer p;
    ASSERT_TRUE(peer(&p));
    unsigned char *wire = nullptr;
    int length = 0, err = 0;
    ASSERT_TRUE(rj__hton_job(make(), &wire, &length, -1, -1, &err)) << std::hex << err;
    Bytes send(8, 0);
    kd_test::put_word(send, 0, static_cast<uint32_t>(length));
    send[4] = 1;
    send[5] = 1;
    send[6] = RJ_SEND_HOLD;
    send.insert(send.end(), wire, wire + length);
    mm__free("DVrj/job msg data", wire);
    const Bytes one = kd_test::RawPeer::frame(RJ_MODULE, RJ__SEND_JOB_REQ_MT, send);
    constexpr int kBatch = 100, kHeld = 10000;
    auto status_of_reply = [&]() -> long {
        kd_test::RawMessage reply;
        if (!p.read(&reply, 20000) || reply.body.size() < 8) return -1;
        return static_cast<long>(kd_test::word_at(reply.body, 0));
    };
    for (int sent = 0; sent < kHeld; sent += kBatch) {
        Bytes batch;
        for (int i = 0; i < kBatch; ++i)
            batch.insert(batch.end(), one.begin(), one.end());
        ASSERT_TRUE(p.send_bytes(batch));
        for (int i = 0; i < kBatch; ++i)
            ASSERT_EQ(status_of_reply(), 0) << sent + i << sched_log();
    }
    ASSERT_TRUE(p.send_bytes(one));
    EXPECT_EQ(status_of_reply(), RJ_ERR_NO_MEMORY);
    // Refused, not dropped: the connection still serves.
    EXPECT_GE(dstate(&p), 0);
    p.close();
    cvd_bhandle *h = connect_client();
    ASSERT_NE(h, nullptr);
    EXPECT_TRUE(listing(h).empty());
}

TEST_F(KdscheduledJobs, ManagementOperations)
{
    ASSERT_FALSE(HasFatalFailure());
    cvd_bhandle *h = connect_client();
    ASSERT_NE(h, nullptr);
    int extra = 0, err = 0;
    rj_job *j = make();
    ASSERT_TRUE(rj__send_job(h, j, 0, &extra, &err)) << std::hex << err;
    std::string id = j->id;
    // A job due in an hour stays pending.
    rj_job *later = make();
    later->do_time = static_cast<int>(time(nullptr)) + 3600;
    ASSERT_TRUE(rj__send_job(h, later, 0, &extra, &err)) << std::hex << err;
    std::string pending = later->id;
    // A Tervane backup hangs below its database's parent job.
    rj_job *child = make_tb("ORCL");
    ASSERT_TRUE(rj__send_job(h, child, 0, &extra, &err)) << std::hex << err;
    const std::string tb = child->id, parent = tb.substr(0, tb.rfind('.'));
    // A job due now goes to the administrative server's service daemon,
    // which gives it up (its user is not made here) without a word: the
    // scheduler keeps it running.
    rj_job *due = make();
    due->do_time = static_cast<int>(time(nullptr));
    ASSERT_TRUE(rj__send_job(h, due, 0, &extra, &err)) << std::hex << err;
    const std::string running = due->id;
    ASSERT_TRUE(wait_for([&] {
        rj_job *got = nullptr;
        int e = 0;
        const bool now_running = rj__inq_job(h, running.c_str(), &got, &e) &&
                                 got->job_state == RJ_STATE_RUNNING;
        rj__free(&got);
        return now_running;
    })) << sched_log();
    int start_now = 0x1, pri = 0, cookie = 0;
    uu_uuid dev{};
    struct Case {
        const std::string &id;
        int op;
        const void *p1, *p2, *p3, *p4;
        int status;
    } cases[] = {
        {id, 99, nullptr, nullptr, nullptr, nullptr, RJ_ERR_BAD_OPERATION},
        // Start now needs the reservation cookie of its device.
        {pending, RJ_MJ_RESERVATION, &start_now, &pri, &dev, &cookie, RJ_ERR_RUN_NOW_DEVICE},
        {id, RJ_MJ_CANCEL, nullptr, nullptr, nullptr, nullptr, 0},
        {id, RJ_MJ_KILLED, nullptr, nullptr, nullptr, nullptr, RJ_ERR_FINISHED},
        // Finished, the job lives only in its file: nothing queues it again.
        {id, RJ_MJ_POSTPONE, &pri, &pri, nullptr, nullptr, RJ_ERR_FINISHED},
        {id, RJ_MJ_RESERVATION, &start_now, &pri, &dev, &cookie, RJ_ERR_NOT_PENDING},
        {id, RJ_MJ_REMOVE, nullptr, nullptr, nullptr, nullptr, 0},
        {id, RJ_MJ_CANCEL, nullptr, nullptr, nullptr, nullptr, RJ_ERR_JOB_NOT_FOUND},
        {pending, RJ_MJ_REMOVE, nullptr, nullptr, nullptr, nullptr, 0},
        {running, RJ_MJ_REMOVE, nullptr, nullptr, nullptr, nullptr, RJ_ERR_IS_RUNNING},
        {parent, RJ_MJ_REMOVE, nullptr, nullptr, nullptr, nullptr, RJ_ERR_HAS_CHILD},
        {tb, RJ_MJ_REMOVE, nullptr, nullptr, nullptr, nullptr, 0},
        {parent, RJ_MJ_REMOVE, nullptr, nullptr, nullptr, nullptr, 0},
    };
    for (const Case &c : cases) {
        err = 0;
        bool ok = rj__manage_job(h, c.id.c_str(), c.op, c.p1, c.p2, c.p3, c.p4, &err) != 0;
        EXPECT_EQ(ok, c.status == 0) << c.op;
        EXPECT_EQ(err, c.status) << std::hex << c.op << " " << err;
    }
    EXPECT_EQ(listing(h), std::vector<std::string>{xid(running)});
    EXPECT_TRUE(sched_log_shows("Info: user removed job " + id)) << sched_log();
}

TEST_F(KdscheduledJobs, BrokenRequestsAreRefused)
{
    ASSERT_FALSE(HasFatalFailure());
    kd_test::RawPeer p;
    ASSERT_TRUE(peer(&p));
    Bytes manage(229 - 16, 0);
    manage[0] = RJ_MJ_CANCEL;
    std::memset(manage.data() + 40, 'x', manage.size() - 40); // the id never ends
    // An inquiry's id runs to the end of the message: one without its end
    // there, and one too long for any job id.
    Bytes unended(32, 0), too_long(32, 0);
    unended.insert(unended.end(), 60, 'x');
    too_long.insert(too_long.end(), 200, 'x');
    too_long.push_back('\0');
    Bytes send_past(8 + 64, 0);
    kd_test::put_word(send_past, 0, 32); // a total below the first chunk
    send_past[4] = 1;
    struct Case {
        const char *what;
        int module, message;
        Bytes body;
        int status;
    } cases[] = {
        {"bulk offset at the length", 185, RJ__BULK_REQ_MT, Bytes(8, 0), RJ_ERR_BULK_OFFSET},
        {"short manage", 185, RJ__MANAGE_JOB_REQ_MT, Bytes(100, 0), CVD_ERR_UNKNOWN_MESSAGE},
        {"unterminated id", 185, RJ__MANAGE_JOB_REQ_MT, manage, CVD_ERR_UNKNOWN_MESSAGE},
        {"short inquiry", 185, RJ__INQ_JOB_REQ_MT, Bytes(20, 0), CVD_ERR_UNKNOWN_MESSAGE},
        {"inquiry id without its end", 185, RJ__INQ_JOB_REQ_MT, unended, CVD_ERR_UNKNOWN_MESSAGE},
        {"over-long inquiry id", 185, RJ__INQ_JOB_REQ_MT, too_long, CVD_ERR_PROTOCOL_MISMATCH},
        {"unknown job message", 185, 42, Bytes(8, 0), CVD_ERR_UNKNOWN_MESSAGE},
        {"unknown control message", 136, 99, Bytes(8, 0), CVD_ERR_UNKNOWN_MESSAGE},
    };
    for (const Case &c : cases)
        EXPECT_EQ(p.status_of(c.module, c.message, c.body), c.status) << c.what;
    // A chunk past the total is refused in SEND_JOB's own reply.
    kd_test::RawMessage reply;
    ASSERT_EQ(p.status_of(185, RJ__SEND_JOB_REQ_MT, send_past, 0, &reply), 0);
    ASSERT_GE(reply.body.size(), 8u);
    EXPECT_EQ(kd_test::word_at(reply.body, 0), static_cast<uint32_t>(RJ_ERR_RPC_SKEWED));
    // READ_TLIST with nothing pending: an empty piece; TIME: now.
    Bytes want(12, 0);
    kd_test::put_word(want, 8, 5000);
    ASSERT_EQ(p.status_of(136, 1, want, 0, &reply), 0);
    EXPECT_EQ(kd_test::word_at(reply.body, 0), 0u);
    ASSERT_EQ(p.status_of(136, 8, Bytes(4, 0), 0, &reply), 0);
    EXPECT_NEAR(static_cast<double>(kd_test::word_at(reply.body, 0)),
                static_cast<double>(time(nullptr)), 60.0);
}

} // namespace

namespace
{

TEST_F(KdscheduledJobs, AConfigurationProblemStopsDispatchUntilResumed)
{
    ASSERT_FALSE(HasFatalFailure());
    cvd_bhandle *h = connect_client();
    ASSERT_NE(h, nullptr);
    int extra = 0, err = 0;
    rj_job *j = make();
    ASSERT_TRUE(rj__send_job(h, j, 0, &extra, &err)) << std::hex << err;
    kd_test::RawPeer p;
    ASSERT_TRUE(peer(&p));
    Bytes manage(240 - 16, 0);
    manage[0] = RJ_MJ_FREE_RESV;
    manage[32] = 3; // the job failed on a configuration problem
    std::memcpy(manage.data() + 40, j->id, std::strlen(j->id) + 1);
    // Before header version 2 the problem byte is not read.
    ASSERT_EQ(p.status_of(185, RJ__MANAGE_JOB_REQ_MT, manage, 1), 0);
    EXPECT_EQ(dstate(&p), 0);
    ASSERT_EQ(p.status_of(185, RJ__MANAGE_JOB_REQ_MT, manage, 2), 0);
    EXPECT_EQ(dstate(&p), 2);
    EXPECT_TRUE(sched_log_shows("see log and transcript for job " + std::string(j->id)));
    // Suspending again is refused; resuming starts dispatch again.
    EXPECT_EQ(p.status_of(153, 1, ctl_body(SCH_CTL_SUSPEND)), SCH_ERR_ALREADY_SUSPENDED);
    EXPECT_EQ(p.status_of(153, 1, ctl_body(SCH_CTL_RESUME)), 0);
    Bytes flags(4, 0);
    kd_test::put_word(flags, 0, 0x1);
    ASSERT_EQ(p.status_of(136, 7, flags), 0);
    EXPECT_TRUE(sched_log_shows("scheduling resumes at operator's request")) << sched_log();
    EXPECT_EQ(dstate(&p), 0);
    EXPECT_EQ(ctl().find("suspended:"), std::string::npos) << ctl();
}

} // namespace

#include <filesystem>
#include <fstream>

namespace
{

// The state file of the job with external id xid below dir, "" when none.
std::string state_file(const std::string &dir, const std::string &xid)
{
    for (const auto &e : std::filesystem::recursive_directory_iterator(dir))
        if (e.is_regular_file() && e.path().filename() == xid) return e.path().string();
    return "";
}

// A job that was ready when the scheduler stopped had not been sent: it is
// examined again (a day ahead, it waits). A running one had been
// acknowledged by its run host's service daemon, which reports its end, or
// reports it failed from its journal when it was itself restarted: it stays
// running rather than be sent a second time behind that report.
TEST_F(KdscheduledJobs, AJobReadyWhenTheSchedulerStoppedIsExaminedAgainARunningOneAwaitsItsReport)
{
    ASSERT_FALSE(HasFatalFailure());
    const struct {
        const char *state;
        bool stays_running;
    } cases[] = {{"ready", false}, {"running", true}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.state);
        cvd_bhandle *h = connect_client();
        ASSERT_NE(h, nullptr);
        int extra = 0, err = 0;
        rj_job *j = make();
        ASSERT_TRUE(rj__send_job(h, j, 0, &extra, &err)) << std::hex << err;
        std::string id = j->id;
        drop_client(h);
        stop_scheduler();
        std::string path = state_file(inst.root, xid(id));
        ASSERT_FALSE(path.empty()) << [&] {
            std::string all;
            for (const auto &e : std::filesystem::recursive_directory_iterator(inst.root))
                all += e.path().string() + "\n";
            return all;
        }();
        std::string text = kd_test::read_file(path);
        size_t at = text.find("job_state:");
        ASSERT_NE(at, std::string::npos) << text;
        size_t end = text.find('\n', at);
        text.replace(at, end - at, std::string("job_state:          ") + c.state);
        kd_test::write_file(path, text);
        start_scheduler();
        ASSERT_FALSE(HasFatalFailure());
        h = connect_client();
        ASSERT_NE(h, nullptr);
        rj_job *got = nullptr;
        ASSERT_TRUE(rj__inq_job(h, id.c_str(), &got, &err)) << std::hex << err;
        if (c.stays_running)
            EXPECT_EQ(got->job_state, RJ_STATE_RUNNING);
        else
            EXPECT_LT(got->job_state, RJ_STATE_READY);
        rj__free(&got);
        drop_client(h);
    }
}

} // namespace

namespace
{

TEST_F(KdscheduledJobs, ProgressCountsKeepTheirHighWords)
{
    ASSERT_FALSE(HasFatalFailure());
    cvd_bhandle *h = connect_client();
    ASSERT_NE(h, nullptr);
    int extra = 0, err = 0;
    rj_job *backup = nullptr;
    ASSERT_TRUE(rj__make_shell(RJ_TYPE_BACKUP, &backup, &err)) << std::hex << err;
    jobs.push_back(backup);
    backup->id = static_cast<char *>(mm__malloc("DVrj/job id", 5));
    std::memcpy(backup->id, "root", 5);
    backup->type_data = mm__calloc("DVrj/bu job data", 1, static_cast<int>(sizeof(rj_bu_data)));
    ASSERT_TRUE(rj__send_job(h, backup, 0, &extra, &err)) << std::hex << err << sched_log();
    rj_job *plain = make();
    ASSERT_TRUE(rj__send_job(h, plain, 0, &extra, &err)) << std::hex << err;
    uint64_t kb = 5000000000ull, files = 7000000001ull;
    struct Case {
        const char *id;
        int op;
        int status;
    } cases[] = {
        {plain->id, RJ_MJ_PROGRESS, RJ_ERR_WRONG_TYPE},
        {plain->id, RJ_MJ_ENCRYPTION, RJ_ERR_WRONG_TYPE},
        {plain->id, RJ_MJ_USER_INPUT, RJ_ERR_WRONG_TYPE},
        {backup->id, RJ_MJ_PROGRESS, 0},
    };
    int zero = 0;
    for (const Case &c : cases) {
        err = 0;
        const void *p1 = c.op == RJ_MJ_PROGRESS ? static_cast<const void *>(&kb) : &zero;
        const void *p2 = c.op == RJ_MJ_PROGRESS ? static_cast<const void *>(&files) : &zero;
        rj__manage_job(h, c.id, c.op, p1, p2, &zero, &zero, &err);
        EXPECT_EQ(err, c.status) << c.op << " " << std::hex << err;
    }
    rj_job *got = nullptr;
    ASSERT_TRUE(rj__inq_job(h, backup->id, &got, &err)) << std::hex << err;
    auto *d = static_cast<rj_bu_data *>(got->type_data);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->progress_kb, kb);
    EXPECT_EQ(d->progress_files, files);
    rj__free(&got);
}

} // namespace

namespace
{

TEST_F(KdscheduledJobs, AListIsReadBackInPiecesOfAtMost2124Bytes)
{
    ASSERT_FALSE(HasFatalFailure());
    cvd_bhandle *h = connect_client();
    ASSERT_NE(h, nullptr);
    int extra = 0, err = 0;
    size_t expected = 0;
    for (int i = 0; i < 260; ++i) {
        rj_job *j = make();
        ASSERT_TRUE(rj__send_job(h, j, 0, &extra, &err)) << std::hex << err;
        expected += std::strlen(j->id) + 1;
    }
    kd_test::RawPeer p;
    ASSERT_TRUE(peer(&p));
    Bytes filter(492 - 16, 0);
    filter[1] = RJ_FILTER_ACTIVE | RJ_FILTER_DEPENDENT | RJ_FILTER_PENDING | RJ_FILTER_FINISHED;
    kd_test::RawMessage reply;
    ASSERT_EQ(p.status_of(RJ_MODULE, RJ__ENUM_XJOBS_REQ_MT, filter, 0, &reply), 0);
    ASSERT_GE(reply.body.size(), 12u);
    uint32_t total = kd_test::word_at(reply.body, 8);
    EXPECT_EQ(total, expected);
    Bytes want(12, 0);
    kd_test::put_word(want, 8, 5000);
    size_t got = 0;
    while (got < total) {
        ASSERT_EQ(p.status_of(136, 1, want, 0, &reply), 0);
        uint32_t n = kd_test::word_at(reply.body, 0);
        ASSERT_GT(n, 0u);
        EXPECT_LE(n, 2124u);
        EXPECT_EQ(reply.body.size(), 4 + n);
        if (got == 0) {
            EXPECT_EQ(n, 2124u);
        }
        got += n;
    }
    EXPECT_EQ(got, total);
    // The list is gone once read.
    ASSERT_EQ(p.status_of(136, 1, want, 0, &reply), 0);
    EXPECT_EQ(kd_test::word_at(reply.body, 0), 0u);
}

} // namespace

namespace
{

TEST_F(KdscheduledJobs, TervaneBackupsOfOneDatabaseShareAParentUntilItFinishes)
{
    ASSERT_FALSE(HasFatalFailure());
    cvd_bhandle *h = connect_client();
    ASSERT_NE(h, nullptr);
    auto send = [&](const char *db) {
        rj_job *j = make_tb(db);
        int err = 0, extra = 0;
        EXPECT_TRUE(rj__send_job(h, j, 0, &extra, &err)) << std::hex << err << sched_log();
        return std::string(j->id != nullptr ? j->id : "");
    };
    auto parent_of = [](const std::string &id) { return id.substr(0, id.rfind('.')); };
    std::string a = send("ORCL"), b = send("ORCL"), other = send("TEST");
    ASSERT_NE(a.find('.'), std::string::npos) << a;
    EXPECT_EQ(parent_of(a), parent_of(b));
    EXPECT_NE(parent_of(a), parent_of(other));
    rj_job *got = nullptr;
    int err = 0;
    ASSERT_TRUE(rj__inq_job(h, parent_of(a).c_str(), &got, &err)) << std::hex << err;
    EXPECT_EQ(got->job_type, RJ_TYPE_DB_PARENT);
    EXPECT_EQ(got->job_state, RJ_STATE_DEPENDENT);
    rj__free(&got);
    // Both children finished: the next backup of the database gets a new
    // parent.
    int zero = 0, state = RJ_STATE_SUCCEEDED;
    for (const std::string &id : {a, b})
        ASSERT_TRUE(
            rj__manage_job(h, id.c_str(), RJ_MJ_FINISHED, &state, &zero, &zero, &zero, &err))
            << std::hex << err;
    std::string c = send("ORCL");
    EXPECT_NE(parent_of(c), parent_of(a)) << c;
}

} // namespace

namespace
{

// The log section of a state file's text.
std::string log_section(const std::string &text)
{
    const size_t from = text.find("begin_job_log"), to = text.find("end_job_log");
    return from == std::string::npos || to == std::string::npos ? std::string()
                                                                : text.substr(from, to - from);
}

// kdnotify hands over a Tervane backup whose tree finished and left memory
// before the update came: the job's state file takes the sent type data
// and keeps its log. Only kdnotify's update of a Tervane backup looks
// there, and only an id that decodes names a file.
TEST_F(KdscheduledJobs, KdnotifysUpdateOfATervaneBackupOutOfMemoryGoesToItsFile)
{
    ASSERT_FALSE(HasFatalFailure());
    cvd_bhandle *h = connect_client(); // identifies as no component
    ASSERT_NE(h, nullptr);
    int extra = 0, err = 0;
    rj_job *tb = make_tb("ORCL");
    cvu__append_to_str(&tb->log, "sent\n");
    ASSERT_TRUE(rj__send_job(h, tb, 0, &extra, &err)) << std::hex << err << sched_log();
    const std::string id = tb->id, top = id.substr(0, id.rfind('.'));
    rj_job *plain = make();
    ASSERT_TRUE(rj__send_job(h, plain, 0, &extra, &err)) << std::hex << err;
    const std::string plain_id = plain->id;
    int zero = 0, state = RJ_STATE_SUCCEEDED;
    for (const std::string &done : {id, plain_id})
        ASSERT_TRUE(
            rj__manage_job(h, done.c_str(), RJ_MJ_FINISHED, &state, &zero, &zero, &zero, &err))
            << std::hex << err;
    // Finished, both trees leave memory for their "-nc" files.
    const std::string dir = inst.admin + "/state/scheduler/job/";
    const std::string file = dir + xid(id) + "-nc";
    ASSERT_TRUE(wait_for([&] {
        return kd_test::exists(file) && kd_test::exists(dir + xid(top) + "-nc") &&
               kd_test::exists(dir + xid(plain_id) + "-nc");
    })) << sched_log();
    const std::string before = kd_test::read_file(file);
    ASSERT_NE(log_section(before).find("sent\n"), std::string::npos) << before;

    auto update = [&](cvd_bhandle *on, const std::string &to, bool tervane) {
        rj_job *u = tervane ? make_tb("ORCL") : make();
        set_id(u, to);
        if (tervane) {
            auto *d = static_cast<rj_tb_data *>(u->type_data);
            std::snprintf(d->file_name, sizeof d->file_name, "%s", "piece_1");
            d->progress_kb = 42;
        }
        cvu__append_to_str(&u->log, "sent\nran: ended\n");
        int status = 0, ignored = 0;
        rj__send_job(on, u, RJ_SEND_REPLACE, &ignored, &status);
        return status;
    };
    // From another component the job is not looked for outside memory.
    EXPECT_EQ(update(h, id, true), RJ_ERR_JOB_NOT_FOUND);
    EXPECT_EQ(kd_test::read_file(file), before);

    ASSERT_TRUE(pr__register_component(CVU_COMPONENT_KDNOTIFY, &err));
    cvd_bhandle *notify = connect_client();
    ASSERT_NE(notify, nullptr);
    // A copy of the job's file where a name joined from "../5" would lead:
    // nothing reads or writes it.
    const std::string up = inst.admin + "/state/scheduler/5-nc";
    kd_test::write_file(up, before);
    struct Case {
        const char *what;
        std::string id;
        bool tervane;
        int status;
    } cases[] = {
        {"a job of another type", plain_id, false, RJ_ERR_JOB_NOT_FOUND},
        {"a Tervane backup with no file", top + ".9", true, RJ_ERR_JOB_NOT_FOUND},
        {"an id that climbs out of the directory", "../5", true, RJ_ERR_JOB_NOT_FOUND},
        {"an id with a path in its numbers", "root/../5", true, RJ_ERR_NOT_JOBID},
        {"the Tervane backup", id, true, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(update(notify, c.id, c.tervane), c.status) << std::hex << sched_log();
    }
    EXPECT_EQ(kd_test::read_file(up), before);

    // Written back under its "-nc" name, still out of memory, its log as
    // it was.
    const std::string after = kd_test::read_file(file);
    EXPECT_NE(after, before);
    EXPECT_EQ(log_section(after), log_section(before)) << after;
    EXPECT_FALSE(kd_test::exists(dir + xid(id))) << sched_log();
    rj_job *got = nullptr;
    ASSERT_TRUE(rj__inq_job(notify, id.c_str(), &got, &err)) << std::hex << err;
    auto *d = static_cast<rj_tb_data *>(got->type_data);
    ASSERT_NE(d, nullptr);
    EXPECT_STREQ(d->file_name, "piece_1");
    EXPECT_EQ(d->progress_kb, 42u);
    EXPECT_EQ(std::string(got->log.buf, static_cast<size_t>(got->log.length)).find("ran: ended"),
              std::string::npos);
    EXPECT_NE(got->flags & RJ_FLAG_NO_CACHE, 0u);
    rj__free(&got);
}

} // namespace
