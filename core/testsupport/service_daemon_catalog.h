// The test service daemon's serving of the catalog database requests
// (module 138), in its own source file beside the daemon.
#ifndef KD_CORE_TESTSUPPORT_SERVICE_DAEMON_CATALOG_H
#define KD_CORE_TESTSUPPORT_SERVICE_DAEMON_CATALOG_H

#include "core/messaging/connection_manager.h"

namespace kd_test
{

// Sets up the catalog serving (option "catalog") over the tables of the
// installation the environment names, as the administrative server's
// daemon; "catalog-other" serves as another host, "trusted-hosts" turns the
// setting on, and "catalog-rights=N" gives every peer the QDB_PEER_* bits N.
void start_catalog(unsigned options, int argc, char **argv);
// Serves the module 138 request just read on c, with the connection's own
// label context.
int serve_catalog(cvd_connection *c, int *err);
// Releases what a connection kept.
void end_catalog(cvd_connection *c);

} // namespace kd_test

#endif
