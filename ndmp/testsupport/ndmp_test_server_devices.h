// The NDMP test server's device lists (beside ndmp_test_server.h), for
// device discovery. With the option "devices=FILE" the server answers
// CONFIG_GET_TAPE_INFO and CONFIG_GET_SCSI_INFO from FILE, read at each
// request, one line per entry, fields separated by tabs:
//   tape MODEL CAP...   a tape drive ("-" for an empty model); each CAP is
//                       "PATH|ATTR[|NAME=VALUE]..." (ATTR the wire
//                       attributes in C notation: for tapes 1 rewind, 2
//                       unload, 4 raw)
//   scsi MODEL CAP...   a SCSI device (media changer), the same way
//   unsupported KIND    the request for KIND (tape or scsi) gets
//                       NOT_SUPPORTED
//   present PATH VENDOR PRODUCT
//                       TAPE_OPEN or SCSI_OPEN of PATH succeeds (when the
//                       file has present lines, others get NO_DEVICE, error
//                       16) and an INQUIRY on it answers VENDOR and PRODUCT;
//                       "present PATH ua VENDOR PRODUCT" answers the first
//                       INQUIRY with CHECK CONDITION, UNIT ATTENTION
// A line that does not parse is passed over; a model or path is sent as
// written, however long.
#ifndef KD_NDMP_TESTSUPPORT_NDMP_TEST_SERVER_DEVICES_H
#define KD_NDMP_TESTSUPPORT_NDMP_TEST_SERVER_DEVICES_H

#include "ndmp/common/connection/ndmp_connection.h"

namespace kd_test
{

// Serves the request when the device file has an answer; false leaves it.
bool ndmp_test_server_devices_request(ndmp_connection *c, uint32_t code, void *body);

} // namespace kd_test

#endif
