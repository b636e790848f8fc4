// What the core tests' service daemon adds for the class and host objects
// and the certificates of its peers (option "objects", argument
// "wallet=DIR"); used by service_daemon.cpp only.
#ifndef KD_CORE_TOOLS_TESTSUPPORT_SERVICE_DAEMON_OBJECTS_H
#define KD_CORE_TOOLS_TESTSUPPORT_SERVICE_DAEMON_OBJECTS_H

#include "core/messaging/service_daemon_requests.h"

namespace kd_test
{

// Serves the class and host objects of the installation locally
// (as the administrative server's daemon does) for judging certificate
// peers with qtl__trust_peer. False when the set-up failed.
bool sd_serve_objects();
// Takes the argument "wallet=DIR" (the daemon's identity wallet).
void sd_argument(const char *arg);
// A connection whose certificate proved its host: the host becomes the
// proven peer of serving, trusted when its host object says so.
void sd_prove_peer(cvd_connection *c, qsd_serving *serving);

// A handshake failed with err: prints "handshake 0x<err>".
void sd_handshake_failed(int err);

} // namespace kd_test

#endif
