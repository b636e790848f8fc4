// What the job manager's tests share: an installation with the job manager
// started, and jobs that are freed when the test ends.
#ifndef KD_CORE_JOBS_TESTS_JOB_FIXTURE_H
#define KD_CORE_JOBS_TESTS_JOB_FIXTURE_H

#include "core/config/tests/installation_fixture.h"
#include "core/jobs/job_manager.h"

#include <gtest/gtest.h>

#include "platform/memory/memory.h"

#include <cstdio>
#include <string>
#include <vector>

namespace kd_test
{

class Jobs : public Installation
{
  protected:
    std::vector<rj_job *> jobs;

    void SetUp() override
    {
        Installation::SetUp();
        ASSERT_EQ(rj__init(), RJ_VERSION);
    }
    void TearDown() override
    {
        for (rj_job *j : jobs)
            rj__free(&j);
        while (rj__thread.first_child != nullptr)
            rj__unlink_and_free(rj__thread.first_child);
        rj__term();
        Installation::TearDown();
    }

    // A new job of type, freed at the end unless the test takes it over.
    rj_job *make(int type = RJ_TYPE_NULL, const char *id = nullptr)
    {
        rj_job *j = nullptr;
        int err = 0;
        EXPECT_TRUE(rj__make_shell(type, &j, &err)) << std::hex << err;
        if (j != nullptr && id != nullptr) {
            j->id = static_cast<char *>(mm__malloc("DVrj/job id", (int)std::string(id).size() + 1));
            std::snprintf(j->id, std::string(id).size() + 1, "%s", id);
            int user = 0;
            rj__decode_jobid(id, &user, j->seq, &err);
        }
        jobs.push_back(j);
        return j;
    }
    // Hands j over to a routine that frees it (the tree, rj__free).
    void release(rj_job *j) { std::erase(jobs, j); }
};

} // namespace kd_test

#endif
