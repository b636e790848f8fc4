// The served one-host domain with the real kdscheduled, which kdserviced
// starts, plain connections; a dataset "ds" and helpers for the jobs that
// backup requests become.
#ifndef KD_PROGRAMS_KDTOOL_TESTS_SUPPORT_KDTOOL_SCHEDULER_DOMAIN_H
#define KD_PROGRAMS_KDTOOL_TESTS_SUPPORT_KDTOOL_SCHEDULER_DOMAIN_H

#include <chrono>
#include <functional>
#include <regex>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "programs/kdtool/tests/support/kdtool_served_domain.h"
#include "testsupport/file_watch.h"

namespace kd_test
{

class SchedulerDomain : public ServedDomain
{
  protected:
    void prepare_domain() override
    {
        add_policy("security", "securecomms: off");
        serve_real_scheduler();
        if (HasFatalFailure()) return;
        mkdir((inst.admin + "/config/dataset").c_str(), 0755);
        write_file(inst.admin + "/config/dataset/ds",
                   "dataset ds {\n  include host localhost {\n    include path " + dir.path() +
                       "\n  }\n}\n");
    }
    // The scheduler answers once the service daemon has seen it listen.
    void await_scheduler()
    {
        ASSERT_TRUE(serviced_log_shows("note: kdscheduled listening"))
            << read_file(inst.temp + "/kdserviced.log");
    }
    // Waits until done() holds, looking again each time the scheduler
    // writes its log or its state (jobs, worklist); false when limit passes.
    bool until_sched_changes(const std::function<bool()> &done,
                             std::chrono::milliseconds limit = std::chrono::seconds(30)) const
    {
        return until_files_change({inst.admin + "/log/scheduler", inst.admin + "/state/scheduler",
                                   inst.admin + "/state/scheduler/job"},
                                  done, limit);
    }
    // Every job id that output reports submitted.
    static std::vector<std::string> submitted(const std::string &output)
    {
        std::vector<std::string> ids;
        const std::regex re("job id is ([^ ]+)\\.\\n");
        for (std::sregex_iterator it(output.begin(), output.end(), re), end; it != end; ++it)
            ids.push_back((*it)[1]);
        return ids;
    }
    // A job that waits until tomorrow; its id.
    std::string pending_job()
    {
        ToolRun r = admin({"backup", "-D", "ds", "--at", tomorrow(), "--go"});
        std::vector<std::string> ids = submitted(r.output);
        EXPECT_EQ(ids.size(), 1u) << r.output;
        return ids.empty() ? std::string() : ids[0];
    }
    static std::string tomorrow()
    {
        const time_t t = time(nullptr) + 86400;
        struct tm lt {
        };
        localtime_r(&t, &lt);
        char buf[32];
        strftime(buf, sizeof buf, "%Y/%m/%d.12:00:00", &lt);
        return buf;
    }
    // The transcript file of a job id on this host.
    std::string transcript(const std::string &id) const
    {
        std::string leaf = id;
        const size_t slash = leaf.find('/');
        if (slash != std::string::npos) leaf[slash] = '@';
        return inst.db + "/xcr/" + leaf;
    }
    void write_transcript(const std::string &id, const std::string &text)
    {
        mkdir((inst.db + "/xcr").c_str(), 0755);
        write_file(transcript(id), text);
    }
};

} // namespace kd_test

#endif
