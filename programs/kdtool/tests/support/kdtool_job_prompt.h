// Helper processes of kdtool tests that stand in for a job's part asking
// the operator a question through the service daemon's background I/O,
// and that wait until the administrative server lists such a part.
#ifndef KD_PROGRAMS_KDTOOL_TESTS_SUPPORT_KDTOOL_JOB_PROMPT_H
#define KD_PROGRAMS_KDTOOL_TESTS_SUPPORT_KDTOOL_JOB_PROMPT_H

#include <cstdio>
#include <cstring>
#include <unistd.h>

#include "core/config/configuration.h"
#include "core/messaging/background_io.h"
#include "core/messaging/connection_manager.h"
#include "core/util/utilities.h"

namespace kd_test
{

// This host's identity as the installation holds it.
inline bool register_identity()
{
    cvcf__init();
    cvu_host_id id{};
    int err = 0;
    const bool ok = cvcf__local_read_host_id(&id, &err) && cvu__register_host_id(&id, &err);
    cvu__free_host_id_contents(&id);
    return ok;
}

// A job's part's background I/O: its transcript and questions go to the
// administrative server on the shared connection. Both are released when
// it goes.
struct JobPrompt {
    cvd_bhandle *shared = nullptr;
    qbio_handle *h = nullptr;

    JobPrompt() = default;
    JobPrompt(const JobPrompt &) = delete;
    JobPrompt &operator=(const JobPrompt &) = delete;
    ~JobPrompt()
    {
        int err = 0;
        if (h != nullptr) qbio__free_bgio(h);
        if (shared != nullptr) cvd__disconnect_buffered(shared, &err);
    }
};

// Sets up p as a part of the job whose transcript is opened under name,
// reads waiting up to ten minutes for the answer. False after printing
// "connect failed <err>" or "setup failed <err>", or when this host's
// identity cannot be read.
inline bool open_job_prompt(const char *name, JobPrompt *p)
{
    cvd__init();
    qbio__init();
    if (!register_identity()) return false;
    int err = 0;
    if (!cvd__connect_buffered(&cvd__admin_cdesc, QBIO_SERVICE_COMPONENT, nullptr, 0, &p->shared,
                               &err)) {
        std::printf("connect failed %x\n", err);
        return false;
    }
    cvu__register_shared_conn(p->shared);
    if (!qbio__setup_background_io(&cvd__local_cdesc, QBIO_NO_CALLBACKS, CVCF_NK_TRANSCRIPT, name,
                                   &p->h, &err)) {
        std::printf("setup failed %x\n", err);
        return false;
    }
    qbio__set_read_timeout(p->h, 600, &err);
    return true;
}

// Returns once the administrative server lists a process of job_id
// waiting for input (with job_id nullptr: lists none at all): 0; 2 when
// this host's identity cannot be read, 3 when the server cannot be asked.
inline int await_prompting(const char *job_id)
{
    cvd__init();
    qbio__init();
    if (!register_identity()) return 2;
    for (;;) {
        qbio_prompting_proc *procs = nullptr;
        int err = 0;
        if (!qbio__inq_prompting_procs(&cvd__admin_cdesc, &procs, &err)) return 3;
        bool found = false;
        for (const qbio_prompting_proc *p = procs; p != nullptr; p = p->next)
            found = found || (job_id != nullptr && p->job_id != nullptr &&
                              std::strcmp(p->job_id, job_id) == 0);
        const bool empty = procs == nullptr;
        qbio__free_prompting_procs(&procs);
        if (job_id == nullptr ? empty : found) return 0;
        usleep(10000);
    }
}

} // namespace kd_test

#endif
