// kdexec run as the service daemon runs it, in the device tester's scratch
// installation: the real kdserviced as the administrative server, a virtual
// library "vlib" with drives "vdrive1" and "vdrive2". Jobs reach kdexec
// through job bin files, and its messages for a job through the job's
// transcript.
#ifndef KD_PROGRAMS_UTILITIES_KDEXEC_TESTS_KDEXEC_FIXTURE_H
#define KD_PROGRAMS_UTILITIES_KDEXEC_TESTS_KDEXEC_FIXTURE_H

// The shared installation's runner of its own program is not used here.
#ifndef KDT_PROGRAM
#define KDT_PROGRAM KDEXEC_PROGRAM
#endif
#include "programs/utilities/kdt/tests/kdt_fixture.h"

#include "core/jobs/job_bin.h"
#include "core/jobs/job_manager.h"
#include "platform/memory/memory.h"
#include "testsupport/outside_program.h"

namespace kd_test
{

class Kdexec : public Kdt
{
  protected:
    void SetUp() override
    {
        Kdt::SetUp();
        if (HasFatalFailure()) return;
        ASSERT_EQ(rj__init(), RJ_VERSION);
        ASSERT_EQ(dvx__init(), DVX_VERSION);
        jobs_ready = true;
    }
    void TearDown() override
    {
        for (rj_job *&j : jobs)
            rj__free(&j);
        if (jobs_ready) {
            dvx__term();
            rj__term();
        }
        Kdt::TearDown();
    }

    Run exec(const std::vector<std::string> &args) { return kdt(args); }

    // The bin file job_file wrote last.
    std::string job_path;

    // Whether status is one kdexec's table gives.
    static bool in_table(int status)
    {
        for (int s : {0, 65, 66, 67, 68, 69, 70, 71, 72, 80, 81, 82, 96, 97, 98})
            if (s == status) return true;
        return false;
    }

    // A job of type with id (user/number), written as its bin file.
    rj_job *job_file(int type, const std::string &id,
                     const std::function<void(rj_job *)> &fill = nullptr)
    {
        rj_job *j = nullptr;
        int err = 0;
        EXPECT_TRUE(rj__make_shell(type, &j, &err)) << std::hex << err;
        if (j == nullptr) return nullptr;
        jobs.push_back(j);
        j->id = tx__malloc_and_copy("DVrj/job id", id.c_str());
        int user = 0;
        rj__decode_jobid(id.c_str(), &user, j->seq, &err);
        if (type == RJ_TYPE_BACKUP && j->type_data == nullptr)
            j->type_data = mm__calloc("DVrj/bu job data", 1, sizeof(rj_bu_data));
        if (fill) fill(j);
        char path[1024] = "";
        EXPECT_TRUE(dvx__write_job_bin(j, path, sizeof path, &err)) << std::hex << err;
        job_path = path;
        return j;
    }

    // The job as kdexec left its bin file (null when it cannot be read).
    rj_job *read_job(const std::string &id)
    {
        rj_job *j = nullptr;
        int err = 0;
        if (!dvx__read_job_bin(id.c_str(), 0, &j, &err)) return nullptr;
        jobs.push_back(j);
        return j;
    }

    // The job's transcript as kdexec wrote it.
    std::string transcript(const std::string &id)
    {
        char path[1100];
        int err = 0;
        if (!cvcf__build_name(CVCF_NK_TRANSCRIPT, id.c_str(), path, sizeof path, 0, &err))
            return "";
        return read_file(path);
    }

  private:
    std::vector<rj_job *> jobs;
    bool jobs_ready = false;
};

} // namespace kd_test

#endif
