// The NDMP test server's data service and mover as a controller meets them
// (beside ndmp_test_server.h). Options:
//   "butypes=L"    CONFIG_GET_BUTYPE_INFO lists the comma-separated types
//                  of L (none for an empty L), each with attributes 9
//                  (file history, direct access) and default environment
//                  A=1; with "base-date" also BASE_DATE=0
//   "mover=paused" MOVER_GET_STATE tells a live state: paused for end of
//                  medium until MOVER_ABORT, which first sends
//                  NOTIFY_MOVER_HALTED (aborted), then halted until
//                  MOVER_STOP, then idle; with "mover-bytes=N" it tells
//                  N bytes moved at the first read and one record of
//                  65536 bytes more at each later one
//   "data=active"  DATA_GET_STATE likewise: a backup running until
//                  DATA_ABORT (NOTIFY_DATA_HALTED, aborted; a paused mover
//                  then halts too, connection closed), halted until
//                  DATA_STOP, then idle; "data=halted" starts halted
//   "tape-mover=PATH" a mover in TAPE mode (ndmp_test_server_mover.h) and
//                  the restore side of the data service
//                  (ndmp_test_server_restore.h); with
//                  "data-read" the restore asks for its stream
//                  (NOTIFY_DATA_READ), which kdndmpd's mover waits for
// Every such request still prints its "request" line first.
#ifndef KD_NDMP_TESTSUPPORT_NDMP_TEST_SERVER_SERVICES_H
#define KD_NDMP_TESTSUPPORT_NDMP_TEST_SERVER_SERVICES_H

#include "ndmp/common/connection/ndmp_connection.h"

namespace kd_test
{

// Serves the request when an option above asks for it; false leaves it.
bool ndmp_test_server_services_request(ndmp_connection *c, uint32_t code, void *body);

} // namespace kd_test

#endif
