// The core tests' service daemon: one helper, started by name, that listens
// on loopback, prints "port N" and its ready line, and serves every
// connection at once through the event loop with the library's handshake.
// Each request goes to the serving routine of its group: the connection
// manager's requests (CVD) to cvd__local_dispatch, the configuration file
// requests (CVCF) to cvcf__local_dispatch, the remote log requests (QTL) to
// qtl__local_log_dispatch; the others are answered CVD_ERR_UNKNOWN_MESSAGE.
//
//   kd_test::HelperProcess daemon;
//   ASSERT_TRUE(daemon.start(kd_test::kServiceDaemon, {"admin", "print"}));
//   ASSERT_TRUE(daemon.wait_ready());
//   int port = kd_test::service_daemon_port(daemon);
//
// Its arguments are the option words below.
#ifndef KD_CORE_TESTSUPPORT_SERVICE_DAEMON_H
#define KD_CORE_TESTSUPPORT_SERVICE_DAEMON_H

#include "testsupport/helper_process.h"

namespace kd_test
{

// The helper's name for HelperProcess::start.
inline constexpr const char kServiceDaemon[] = "service_daemon";

// Option words, each one setting the bit of the same name.
//   "admin"    registers host 2222... as its own administrative server
//   "print"    prints "<message name> <total length> <third body word>" for
//              every request (the word 0 for a request shorter than 28 bytes)
//   "classes"  prints "class N" for every UPDATE_CHANGED_CLASS
//   "refuse"   answers UPDATE_CHANGED_CLASS as a daemon that does not know it
inline constexpr unsigned KD_TSD_ADMIN_HOST = 0x1;
inline constexpr unsigned KD_TSD_PRINT_REQUESTS = 0x2;
inline constexpr unsigned KD_TSD_PRINT_CLASSES = 0x4;
inline constexpr unsigned KD_TSD_REFUSE_CLASSES = 0x8;

// The port the daemon printed on its first line, 0 when there is none.
int service_daemon_port(const HelperProcess &daemon);

} // namespace kd_test

#endif
