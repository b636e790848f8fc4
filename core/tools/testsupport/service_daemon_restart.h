// The test service daemon's serving of the restart-context requests (module
// 131), in its own source file beside the daemon.
#ifndef KD_CORE_TOOLS_TESTSUPPORT_SERVICE_DAEMON_RESTART_H
#define KD_CORE_TOOLS_TESTSUPPORT_SERVICE_DAEMON_RESTART_H

#include "core/jobs/restart_manager.h"

namespace kd_test
{

// Sets up the serving of the option bits (KD_TSD_RRE, KD_TSD_RRE_ANY).
void start_restart(unsigned options);
// Serves the module 131 request just read on c; a list FIND made is left
// in cxt for the daemon to serve to READ_TLIST.
int serve_restart(cvd_connection *c, rre_conn_cxt *cxt, int *err);

} // namespace kd_test

#endif
