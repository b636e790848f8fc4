// The job modules (job files and job bins) up for a test's scope, as a
// program that writes jobs has them. Header only.
//
//   kd_test::JobModules modules;
//   ASSERT_TRUE(modules.up());
#ifndef KD_CORE_TESTSUPPORT_JOB_MODULES_H
#define KD_CORE_TESTSUPPORT_JOB_MODULES_H

#include "core/jobs/job_bin.h"
#include "core/jobs/job_manager.h"

namespace kd_test
{

class JobModules
{
  public:
    JobModules() : up_(rj__init() == RJ_VERSION && dvx__init() == DVX_VERSION) {}
    ~JobModules()
    {
        dvx__term();
        rj__term();
    }
    JobModules(const JobModules &) = delete;
    JobModules &operator=(const JobModules &) = delete;
    bool up() const { return up_; }

  private:
    bool up_;
};

} // namespace kd_test

#endif
