// Running dataset jobs: the backup jobs made per host and the state the
// dataset job is given.
#include "core/jobs/dataset_manager.h"
#include "core/jobs/job_manager.h"
#include "core/objects/host_objects.h"
#include "core/objects/tests/objects_fixture.h"
#include "platform/memory/memory.h"

#include <gtest/gtest.h>

#include <ctime>
#include <string>
#include <vector>

namespace
{

// Runs dataset jobs against real dataset files and host objects. rj__ds_run works on a job that is
// already in the tree and adds its backup jobs as children, so the helpers build such a job and
// then read its children and log.
class DatasetRun : public kd_test::Objects
{
  protected:
    void SetUp() override
    {
        Objects::SetUp();
        int err = 0;
        ASSERT_EQ(rj__init(), RJ_VERSION);
        ASSERT_EQ(qho__init(), QHO_VERSION);
        ASSERT_TRUE(qho__local_setup(&err)) << std::hex << err;
    }
    void TearDown() override
    {
        // Freeing a job also unlinks it, which moves first_child on and lets the loop end. The
        // jobs go before the queues are cleared, and the managers are shut down in the reverse
        // order of SetUp.
        while (rj__thread.first_child != nullptr)
            rj__unlink_and_free(rj__thread.first_child);
        rj__clear_queues();
        qho__term();
        rj__term();
        Objects::TearDown();
    }

    static void host(const char *name, int access_mode)
    {
        create_object<qho_host>(
            QOB_TYPE_HOST, name, [&](qho_host *h) { h->access_mode = (uint32_t)access_mode; },
            nullptr);
    }

    // The body is wrapped in a dataset statement carrying the file's own name, as a different name
    // there would be reported as a problem.
    void dataset(const std::string &name, const std::string &body)
    {
        write_admin(admin + "/config/dataset/" + name, "dataset " + name + " {\n" + body + "}\n");
    }

    // A dataset job in the tree for dsname (null: none).
    static rj_job *ds_job(const char *dsname, int type = RJ_TYPE_DATASET)
    {
        rj_job *j = nullptr;
        int err = 0;
        EXPECT_TRUE(rj__make_shell(type, &j, &err));
        // A job of another type stays without type data, which is enough for the test that has it
        // refused.
        if (type == RJ_TYPE_DATASET) {
            auto *d = static_cast<rj_ds_data *>(mm__calloc("DVrj/ds job data", 1, sizeof(rj_ds_data)));
            if (dsname != nullptr) d->dsname = tx__malloc_and_copy("DVrj/parser string", dsname);
            d->level = 10;
            j->type_data = d;
        }
        // A value no dataset here asks for, so a child with 42 must have taken it from its parent.
        j->priority = 42;
        // The id is assigned before the job enters the tree; the ids of its children are later
        // built from it.
        EXPECT_TRUE(rj__assign_job_id(nullptr, nullptr, j, &err));
        EXPECT_TRUE(rj__insert(j, &err)) << std::hex << err;
        return j;
    }

    static std::vector<rj_job *> children(const rj_job *j)
    {
        std::vector<rj_job *> out;
        for (rj_job *c = j->first_child; c != nullptr; c = c->next_sib)
            out.push_back(c);
        return out;
    }

    static std::string log_of(const rj_job *j)
    {
        // The buffer is null as long as nothing has been logged.
        return j->log.buf != nullptr ? std::string(j->log.buf, j->log.length) : "";
    }
};

// A dataset that cannot be used fails the job, while one that is merely empty lets it succeed with
// a warning. Neither leaves a child behind.
TEST_F(DatasetRun, DatasetsThatGiveNoBackupJob)
{
    dataset("empty", "");
    dataset("only-empty", "include dataset empty\n");
    dataset("broken", "  include host\n  no such statement\n");
    // The action tells how far the run came: 1 without a name, 2 when the name is invalid or there
    // is no such file, 3 when the contents do not parse, and 0 on success. A null and an empty
    // name are treated alike.
    struct Case {
        const char *dsname;
        int state, action;
        uint32_t code; // 1: any non-zero
        int attempts;  // a dataset that was processed counts its attempt
    };
    const Case cases[] = {
        {nullptr, RJ_STATE_FAILED, 1, 0, 1},
        {"", RJ_STATE_FAILED, 1, 0, 1},
        {"../outside", RJ_STATE_FAILED, 2, QDS_ERR_INVALID_NAME, 1},
        {"missing", RJ_STATE_FAILED, 2, 1, 1},
        {"broken", RJ_STATE_FAILED, 3, 1, 1},
        {"empty", RJ_STATE_SUCCEEDED, 0, 0, 0},
        {"only-empty", RJ_STATE_SUCCEEDED, 0, 0, 1},
    };
    for (const Case &c : cases) {
        rj_job *j = ds_job(c.dsname);
        int err = 0;
        // The call returns true even when the job fails, since that result is stored in the job.
        // It returns false for the backup job at the end, which it does not accept at all.
        ASSERT_TRUE(rj__ds_run(j, nullptr, nullptr, &err)) << std::hex << err;
        const std::string what = c.dsname != nullptr ? c.dsname : "(none)";
        EXPECT_EQ(j->job_state, c.state) << what;
        EXPECT_EQ(j->fail_action, c.action) << what;
        // In the table 1 stands for any error, for cases where only the presence of a code
        // matters.
        if (c.code == 1) EXPECT_NE(j->fail_code, 0) << what;
        else EXPECT_EQ((uint32_t)j->fail_code, c.code) << what;
        EXPECT_EQ(j->attempts, c.attempts) << what;
        EXPECT_EQ(j->first_child, nullptr) << what;
        // A success that made no backup job says why in the job's log.
        const bool said = log_of(j).find("Warning: dataset " + what + " is empty\n") !=
                          std::string::npos;
        EXPECT_EQ(said, c.state == RJ_STATE_SUCCEEDED) << what << ": " << log_of(j);
    }
    rj_job *bu = ds_job(nullptr, RJ_TYPE_BACKUP);
    int err = 0;
    EXPECT_FALSE(rj__ds_run(bu, nullptr, nullptr, &err));
    EXPECT_EQ(err, RJ_ERR_NOT_DS);
}

// Every host statement becomes a child job of its own, with the settings of the dataset job copied
// to it. A host that is not known still gets a job, which fails at once.
TEST_F(DatasetRun, OneBackupJobPerHost)
{
    // The two access modes lead to different run hosts, checked further down. No object is made
    // for nowhere.
    host("a", QHO_ACCESS_KD);
    host("b", QHO_ACCESS_NDMP);
    dataset("three", "  include host a {\n    include path /x\n  }\n"
                     "  include host b {\n    include path /y\n    backup priority 5\n  }\n"
                     "  include host nowhere {\n    include path /z\n  }\n");
    rj_job *j = ds_job("three");
    j->flags |= RJ_FLAG_IGNORE_BW | RJ_FLAG_PRIV;
    // Read once and kept, so that the children can be compared with an exact time. Both times lie
    // ahead, an hour apart.
    const int soon = (int)time(nullptr) + 3600;
    j->sched_time = soon;
    j->expire_time = soon + 3600;
    static_cast<rj_ds_data *>(j->type_data)->family = tx__malloc_and_copy("DVrj/parser string", "fam");
    for (int cookie : {2, 1}) { // pushed at the head: 1 then 2
        auto *r = static_cast<rj_resv *>(mm__calloc("DVrj/resv", 1, sizeof(rj_resv)));
        r->cookie = cookie;
        r->next = j->shared_reservations;
        j->shared_reservations = r;
    }
    int err = 0;
    // Gives the dataset job a resource of its own, to see it passed on to the children.
    ASSERT_TRUE(rj__add_rsrc(&j->resources, 1, RJ_RSRC_DEVICE, 0, &uu__nil, &uu__nil, nullptr, &err));
    ASSERT_TRUE(rj__ds_run(j, nullptr, nullptr, &err)) << std::hex << err;
    // The dataset job now waits for its children, although one of the three has already failed.
    EXPECT_EQ(j->job_state, RJ_STATE_DEPENDENT);
    EXPECT_NE(log_of(j).find("Dataset processed; host backups scheduled."), std::string::npos)
        << log_of(j);
    std::vector<rj_job *> kids = children(j);
    ASSERT_EQ(kids.size(), 3u);
    const std::string id = j->id;
    for (size_t i = 0; i < kids.size(); i++) {
        rj_job *c = kids[i];
        auto *bu = static_cast<rj_bu_data *>(c->type_data);
        // Children are numbered from 1 in the order of the dataset, as the parent's id, a dot and
        // the number.
        EXPECT_EQ(std::string(c->id), id + "." + std::to_string(i + 1));
        EXPECT_NE(log_of(c).find("Job created."), std::string::npos);
        EXPECT_EQ(c->priority, 5) << i; // b's, for the hosts before it too
        EXPECT_EQ(c->flags & (RJ_FLAG_IGNORE_BW | RJ_FLAG_PRIV), RJ_FLAG_IGNORE_BW | RJ_FLAG_PRIV);
        EXPECT_EQ(c->sched_time, soon);
        EXPECT_EQ(c->expire_time, soon + 3600);
        EXPECT_EQ(bu->level, 10);
        EXPECT_STREQ(bu->family, "fam");
        ASSERT_NE(c->shared_reservations, nullptr);
        // The copied reservations keep the order of the parent's list, 1 before 2.
        EXPECT_EQ(c->shared_reservations->cookie, 1);
        ASSERT_NE(c->shared_reservations->next, nullptr);
        EXPECT_EQ(c->shared_reservations->next->cookie, 2);
        EXPECT_EQ(c->shared_reservations->next->next, nullptr);
        ASSERT_NE(bu->dsx.buf, nullptr);
        // rfind with position 0 can only match at the very start, so this checks that the text
        // begins with "host:".
        EXPECT_EQ(std::string(bu->dsx.buf).rfind("host:", 0), 0u) << bu->dsx.buf;
        if (i < 2) {
            EXPECT_LT(c->job_state, RJ_STATE_DEPENDENT);
            EXPECT_NE(c->queue, nullptr);
            // The job for a runs on the host it backs up. The one for b, reached through NDMP,
            // runs on another.
            EXPECT_EQ(uu__compare(&c->run_host, &bu->host_uuid) == 0, i == 0);
            std::vector<int> types;
            for (const rj_rsrc *r = c->resources; r != nullptr; r = r->next)
                types.push_back(r->type);
            // The job's own needs come first, the host and a writable volume, and the device taken
            // over from the dataset job follows.
            EXPECT_EQ(types, (std::vector<int>{RJ_RSRC_HOST, RJ_RSRC_WRITABLE_VOL, RJ_RSRC_DEVICE}));
        } else {
            // An unknown host fails only its own job, with the reason in that job's code. The
            // attempt is counted although the job was never queued.
            EXPECT_EQ(c->job_state, RJ_STATE_FAILED);
            EXPECT_EQ(c->fail_action, 5);
            EXPECT_EQ((uint32_t)c->fail_code, static_cast<uint32_t>(QHO_ERR_UNKNOWN_DATASET_HOST));
            EXPECT_EQ(c->attempts, 1);
        }
    }

    dataset("cat", "  include catalog\n");
    rj_job *cat = ds_job("cat");
    ASSERT_TRUE(rj__ds_run(cat, nullptr, nullptr, &err)) << std::hex << err;
    ASSERT_NE(cat->first_child, nullptr);
    // The flag is what marks the backup of the catalog, and the child's log names it as well.
    EXPECT_NE(cat->first_child->flags & RJ_FLAG_CATALOG_BACKUP, 0u);
    EXPECT_NE(log_of(cat->first_child).find("Catalog recovery backup job created."),
              std::string::npos);

    // No priority anywhere: the dataset job's own.
    dataset("plain", "  include host a {\n    include path /x\n  }\n");
    rj_job *plain = ds_job("plain");
    ASSERT_TRUE(rj__ds_run(plain, nullptr, nullptr, &err)) << std::hex << err;
    ASSERT_NE(plain->first_child, nullptr);
    EXPECT_EQ(plain->first_child->priority, 42);

    dataset("lost", "  include host nowhere {\n    include path /z\n  }\n");
    rj_job *lost = ds_job("lost");
    ASSERT_TRUE(rj__ds_run(lost, nullptr, nullptr, &err)) << std::hex << err;
    // With nowhere as the only host there is no backup left to wait for, so the dataset job itself
    // fails. Its action is 5 like that of such a child, but its code stays 0.
    EXPECT_EQ(lost->job_state, RJ_STATE_FAILED);
    EXPECT_EQ(lost->fail_action, 5);
    EXPECT_EQ(lost->fail_code, 0);
}

} // namespace
