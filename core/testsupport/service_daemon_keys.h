// The test service daemon's serving of the keystore requests (module 133),
// in its own source file beside the daemon.
#ifndef KD_CORE_TESTSUPPORT_SERVICE_DAEMON_KEYS_H
#define KD_CORE_TESTSUPPORT_SERVICE_DAEMON_KEYS_H

#include "core/messaging/connection_manager.h"

namespace kd_test
{

// Starts the key manager for the option bits (KD_TSD_KEYS with
// KD_TSD_SECURITY; KD_TSD_TRUSTED_HOSTS, KD_TSD_LOGIN).
void start_keys(unsigned options);
// Serves the module 133 request just read on c.
int serve_keys(cvd_connection *c, int *err);

} // namespace kd_test

#endif
