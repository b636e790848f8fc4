// The test service daemon's serving of the catalog index requests (module
// 157), in its own source file beside the daemon.
#ifndef KD_CORE_TOOLS_TESTSUPPORT_SERVICE_DAEMON_INDEX_H
#define KD_CORE_TOOLS_TESTSUPPORT_SERVICE_DAEMON_INDEX_H

#include "core/catalog/index/index_database.h"
#include "core/messaging/connection_manager.h"

namespace kd_test
{

// Sets up the index serving (option "index") as the index daemon of the
// client host "index-client=UUID", whose index directory lies in the
// installation the environment names (hosts named by their uuid text).
// Index files are made and opened for the host proven by its certificate
// and for trusted hosts: with "trust-all" every peer, else those the
// administrative server trusts.
void start_index(int argc, char **argv);
// Serves the module 157 request just read on c, printing "qix <message>
// <total length> <first body word>": the streaming requests through the
// library's duties with the connection's own stream state; the n-th other
// request with the reply the test left in "index-replies=DIR" (a file
// "n-M-V" holding the body of message M of version V, or "n-s-CODE" for a
// status of the hexadecimal code), else CVD_ERR_UNKNOWN_MESSAGE.
int serve_index(cvd_connection *c, int *err);
// Closes what a connection kept open.
void end_index(cvd_connection *c);

} // namespace kd_test

#endif
