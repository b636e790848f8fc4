// Scans of the job state directory: loading, listing, pruning and finding.
#include "core/jobs/job_manager.h"
#include "core/jobs/tests/support/job_fixture.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>
#include <vector>

#include "platform/text/text.h"
#include "platform/time/time_calendar.h"

namespace
{

// Sets up jobs in two places, as state files on disk and as entries in the tree, so a test can
// tell which of the two a listing or search has used.
class Scans : public kd_test::Jobs
{
  protected:
    // Ends in a slash, so a file name can be appended directly.
    std::string dir() const { return admin + "/state/scheduler/job/"; }

    // Writes the state file of a job (under "-nc" when uncached) and frees it.
    void file(const char *id, int state, bool cached, int type = RJ_TYPE_RESTORE)
    {
        rj_job *j = make(type, id);
        j->job_state = state;
        // The flag decides the file name: with it, job 8 is stored as "8-nc", without it as "8".
        if (!cached) j->flags |= RJ_FLAG_NO_CACHE;
        int err = 0;
        ASSERT_TRUE(rj__write_bs(j, &err)) << std::hex << err;
    }
    // A job in the tree.
    rj_job *memory(const char *id, int state)
    {
        rj_job *j = make(RJ_TYPE_RESTORE, id);
        j->job_state = state;
        release(j);
        int err = 0;
        EXPECT_TRUE(rj__insert(j, &err));
        return j;
    }
    void junk(const char *name) { std::ofstream(dir() + name) << "not a job\n"; }

    // A filter that matches nothing may leave the list null, so the loop checks it before reading
    // the count. The names are copied out before the list is freed.
    std::vector<std::string> listed(const rj_job_filter &f)
    {
        tx_text_list *l = nullptr;
        int err = 0;
        EXPECT_TRUE(rj__lcl_enum_xjobs(&f, &l, &err)) << std::hex << err;
        std::vector<std::string> v;
        for (int i = 0; l != nullptr && i < l->count; i++)
            v.push_back(l->entries[i]);
        tx__free_text_list(&l);
        return v;
    }
    static rj_job_filter filter(int flags, const char *id = "", int sub_level = 0)
    {
        rj_job_filter f{};
        f.flags = (uint16_t)flags;
        f.sub_level = (uint8_t)sub_level;
        // snprintf cuts an id that is too long and still terminates it, so the field cannot be
        // overrun.
        std::snprintf(f.job_id, sizeof f.job_id, "%s", id);
        return f;
    }
    // Asks for a number without putting the job into the tree or on disk. Successive calls still
    // give different ids, because the numbering remembers what it has handed out.
    std::string next_id(const char *user)
    {
        rj_job *j = make(RJ_TYPE_RESTORE);
        int err = 0;
        EXPECT_TRUE(rj__assign_job_id(user, nullptr, j, &err));
        return j->id != nullptr ? j->id : "";
    }
};

using Names = std::vector<std::string>;

TEST_F(Scans, LoadBuildsTheTreeSkipsStrayNamesAndNotesEveryId)
{
    // The files are written out of order, with 2 before 1, while the tree is expected in order of
    // number and with 1.1 below 1.
    file("2", RJ_STATE_READY, true);
    file("1", RJ_STATE_DEPENDENT, true);
    file("1.1", RJ_STATE_READY, true);
    file("alice/5", RJ_STATE_SUCCEEDED, false);
    file("alice/9", RJ_STATE_SUCCEEDED, false);
    for (const char *name : {".x", "#x", "x~", "x#", "abc", "3~", "#3", "3#", ".3"})
        junk(name);
    // The jobs used to write the files are freed before the load, so what the tree holds
    // afterwards can only come from disk. Clearing the list keeps the fixture from handling them a
    // second time.
    for (rj_job *&j : jobs)
        rj__free(&j);
    jobs.clear();
    int err = 0;
    ASSERT_TRUE(rj__load_cache(&err)) << std::hex << err;
    rj_job *one = rj__thread.first_child;
    ASSERT_NE(one, nullptr);
    EXPECT_STREQ(one->id, "1");
    ASSERT_NE(one->first_child, nullptr);
    EXPECT_STREQ(one->first_child->id, "1.1");
    ASSERT_NE(one->next_sib, nullptr);
    EXPECT_STREQ(one->next_sib->id, "2");
    EXPECT_EQ(one->next_sib->next_sib, nullptr);
    EXPECT_EQ(one->queue, nullptr);
    // The files of alice are uncached and did not enter the tree, yet their numbers count: 9 is
    // the highest seen, so 10 comes next.
    EXPECT_EQ(next_id("alice"), "alice/10");
}

TEST_F(Scans, NumberingWrapsPastTheHighestFilesToTheStart)
{
    for (int n = 90001; n <= 90005; n++)
        file(std::to_string(n).c_str(), RJ_STATE_SUCCEEDED, false);
    int err = 0;
    ASSERT_TRUE(rj__load_cache(&err)) << std::hex << err;
    // With 90005 as the highest number on disk, the next id is 1 and not 90006. The second call
    // gives 2 although nothing was stored under 1.
    EXPECT_EQ(next_id(nullptr), "1");
    EXPECT_EQ(next_id(nullptr), "2");
}

TEST_F(Scans, ListingsFromMemoryAndFromUncachedFiles)
{
    memory("5", RJ_STATE_DEPENDENT);
    rj_job *sub = make(RJ_TYPE_RESTORE, "5.2");
    sub->job_state = RJ_STATE_PENDING_TIME;
    // Job 5 is the sole job in the tree at this point, so the first child is the right parent.
    sub->parent = rj__thread.first_child;
    release(sub);
    int err = 0;
    ASSERT_TRUE(rj__insert(sub, &err));
    memory("7", RJ_STATE_SUCCEEDED);
    memory("8", RJ_STATE_PENDING_ENABLE);
    file("5.3", RJ_STATE_SUCCEEDED, false);
    file("6", RJ_STATE_PENDING_TIME, false);
    file("9", RJ_STATE_SUCCEEDED, false);
    file("9.1", RJ_STATE_SUCCEEDED, false);
    // Listed only when the directory is read: a pending "-nc" file and a
    // broken one.
    junk("12-nc");

    // Names from uncached files carry "-nc", which shows where each result came from; file and
    // memory entries come back merged in order of id. An id selects that job alone, so 9 does not
    // bring 9.1 along. With the TOP flag the job at the top of the id is listed in its place, even
    // when its own state differs: 5 is dependent, not pending.
    struct Case {
        rj_job_filter f;
        Names want;
    } cases[] = {
        {filter(RJ_FILTER_PENDING), {"5.2", "8"}},
        {filter(RJ_FILTER_FINISHED, "7"), {"7"}},
        {filter(RJ_FILTER_FINISHED, "9"), {"9-nc"}},
        {filter(RJ_FILTER_FINISHED, "6"), {}},
        {filter(RJ_FILTER_PENDING | RJ_FILTER_TOP, "5.2"), {"5"}},
        {filter(RJ_FILTER_FINISHED | RJ_FILTER_TOP, "9.1"), {"9-nc"}},
        {filter(RJ_FILTER_DEPENDENT, "", 2), {"5", "5.3-nc"}},
        {filter(RJ_FILTER_FINISHED), {"5.3-nc", "7", "9-nc", "9.1-nc"}},
    };
    for (const Case &c : cases)
        EXPECT_EQ(listed(c.f), c.want) << std::hex << c.f.flags << " " << c.f.job_id;
}

TEST_F(Scans, FindingLooksOneLevelDownThenInTheUncachedFile)
{
    memory("5", RJ_STATE_DEPENDENT);
    rj_job *five = rj__thread.first_child;
    for (const char *id : {"5.2", "5.2.1"}) {
        rj_job *j = make(RJ_TYPE_RESTORE, id);
        // "5.2" ends at index 3 and goes below 5. "5.2.1" has a dot there and goes below 5.2,
        // which the first round has just inserted.
        j->parent = id[3] == 0 ? five : five->first_child;
        release(j);
        int err = 0;
        ASSERT_TRUE(rj__insert(j, &err));
    }
    rj_job *job = nullptr;
    int from_file = 0, err = 0;
    ASSERT_TRUE(rj__find_job_by_id("5.2", 0, &job, &from_file, &err));
    EXPECT_EQ(job, five->first_child);
    EXPECT_EQ(from_file, 0);
    // The job is in the tree, but two levels below the top, and the search stops after one.
    // Allowing files does not help either until a file for it exists.
    EXPECT_FALSE(rj__find_job_by_id("5.2.1", 0, &job, &from_file, &err));
    EXPECT_EQ(err, RJ_ERR_JOB_NOT_FOUND);
    EXPECT_FALSE(rj__find_job_by_id("5.2.1", 1, &job, &from_file, &err));
    EXPECT_EQ(err, RJ_ERR_JOB_NOT_FOUND);

    file("5.2.1", RJ_STATE_SUCCEEDED, false);
    ASSERT_TRUE(rj__find_job_by_id("5.2.1", 1, &job, &from_file, &err)) << std::hex << err;
    EXPECT_EQ(from_file, 1);
    EXPECT_EQ(job->job_state, RJ_STATE_SUCCEEDED);
    // A job read from a file belongs to the caller and must be freed here, unlike the one found in
    // the tree above.
    rj__free(&job);

    // Only an id names a file.
    std::ofstream(admin + "/state/scheduler/x-nc") << "job_id: 3\n";
    // The file just written lies one directory above the job files, where "../x" would lead. The
    // expected code is the one for a bad id, so the name must be refused by its form and not
    // because no file was found.
    for (const char *bad : {"", "../x", "a/../../x"}) {
        EXPECT_FALSE(rj__find_job_by_id(bad, 1, &job, &from_file, &err)) << bad;
        EXPECT_EQ(err, RJ_ERR_NOT_JOBID) << bad;
    }
    EXPECT_FALSE(rj__find_job_by_id(nullptr, 1, &job, &from_file, &err));
    EXPECT_EQ(err, RJ_ERR_NOT_JOBID);
}

TEST_F(Scans, PruneRemovesOldUncachedFilesOnly)
{
    file("8", RJ_STATE_SUCCEEDED, false);
    file("6", RJ_STATE_SUCCEEDED, false);
    file("30", RJ_STATE_SUCCEEDED, true);
    int now = 0, usec = 0;
    ti__now_usec(&now, &usec);
    auto age = [&](const char *name, int days) {
        // utimes takes the access time first and the modification time second; both are moved back
        // by whole days of 86400 seconds.
        struct timeval tv[2] = {{now - days * 86400, 0}, {now - days * 86400, 0}};
        ASSERT_EQ(utimes((dir() + name).c_str(), tv), 0);
    };
    age("8-nc", 8);
    age("6-nc", 6);
    age("30", 30);
    int err = 0;
    // The limit of 7 days falls between the two uncached files, aged 8 and 6 days. The cached file
    // is far older and must stay all the same.
    ASSERT_TRUE(rj__prune(7, TI_DAYS, 0, &err)) << std::hex << err;
    EXPECT_NE(access((dir() + "8-nc").c_str(), F_OK), 0);
    EXPECT_EQ(access((dir() + "6-nc").c_str(), F_OK), 0);
    EXPECT_EQ(access((dir() + "30").c_str(), F_OK), 0);
}

} // namespace
