// The test service daemon's serving of the security requests (module 170),
// in its own source file beside the daemon.
#ifndef KD_CORE_TOOLS_TESTSUPPORT_SERVICE_DAEMON_SECURITY_H
#define KD_CORE_TOOLS_TESTSUPPORT_SERVICE_DAEMON_SECURITY_H

#include "core/messaging/connection_manager.h"

namespace kd_test
{

// Sets up the security serving of the option bits (KD_TSD_SECURITY,
// KD_TSD_TRUSTED_HOSTS) and the arguments "sec-crl=short",
// "sec-pair=root" and "sec-cipher=short" (messages 6 and 8 answered with
// one block less than was sent).
void start_security(unsigned options, int argc, char **argv);
// Serves the module 170 request just read on c.
int serve_security(cvd_connection *c, int *err);
// Releases what a connection kept.
void end_security(cvd_connection *c);

} // namespace kd_test

#endif
