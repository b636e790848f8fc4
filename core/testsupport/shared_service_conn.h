// The service-daemon connection that the media and tools tests and their
// helper programs (the test robot daemon) share through the utilities, to
// the test service daemon on loopback.
#ifndef KD_CORE_TESTSUPPORT_SHARED_SERVICE_CONN_H
#define KD_CORE_TESTSUPPORT_SHARED_SERVICE_CONN_H

namespace kd_test
{

// Connects to the service daemon on the loopback port and registers the
// connection as the process's shared one; 0 with *err set when the connect
// fails.
int open_shared_service_conn(int port, int *err);

} // namespace kd_test

#endif
