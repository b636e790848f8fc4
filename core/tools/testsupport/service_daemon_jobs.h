// The test service daemon's scripted scheduler for the job protocol (module
// 185), in its own source file beside the daemon.
#ifndef KD_CORE_TOOLS_TESTSUPPORT_SERVICE_DAEMON_JOBS_H
#define KD_CORE_TOOLS_TESTSUPPORT_SERVICE_DAEMON_JOBS_H

#include "core/jobs/job_manager.h"
#include "core/messaging/connection_manager.h"
#include "platform/text/text.h"

namespace kd_test
{

// Takes the daemon's argument words: "jobs-refuse=0x..." answers every
// submission chunk with that status (and the value 77); "jobs-table=FILE"
// answers inquiries from the jobs FILE lists (service_daemon_jobs.cpp).
void jobs_argument(const char *arg);
// Serves the module 185 request just read on c; a list it answers with
// becomes the connection's text list (*tlist, *tlist_sent).
int serve_jobs(cvd_connection *c, tx_text_list **tlist, int *tlist_sent, int *err);

} // namespace kd_test

#endif
