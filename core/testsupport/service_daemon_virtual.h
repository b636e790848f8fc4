// The test service daemon's virtual device requests (module 139): with
// "virtual" each request prints "virtual <total length> <operation>
// <device uuid>" and is answered with a status of 0 (the serving side
// itself, rvd__serve_configure, is tested in-process).
#ifndef KD_CORE_TESTSUPPORT_SERVICE_DAEMON_VIRTUAL_H
#define KD_CORE_TESTSUPPORT_SERVICE_DAEMON_VIRTUAL_H

#include "core/messaging/connection_manager.h"

namespace kd_test
{

int serve_virtual(cvd_connection *c, int *err);

} // namespace kd_test

#endif
