// The NDMP test server's data service with a real backup stream (beside
// ndmp_test_server_mover.h), with the option "tape-mover=PATH" at
// version 4:
//   DATA_CONNECT        tcp: connects to the first address (the mover's)
//                       and keeps the connection; local: to this server's
//                       mover listening for a local address; CONNECTED
//   DATA_START_BACKUP   the tree named by FILESYSTEM is walked: one
//                       FH_ADD_DIR post per entry ("." first, for the top)
//                       and one FH_ADD_NODE post per entry, fh_info counting
//                       up from 1 in 512-byte steps; then a helper process
//                       sends GNU tar's "tar -cf -" output of the tree
//                       (blocking factor from DATA_BLOCK_SIZE in KiB, so
//                       that the stream is whole records) to the mover;
//                       ACTIVE. When the stream ends: HALTED successful
//                       (NOTIFY_DATA_HALTED), bytes processed the stream's
//                       length; a helper failure halts with internal error.
//                       Prints "data env N=V" for each variable received
//   BRE_RESTART_BACKUP  prints "bre restart CONTEXT BYTES type T node N fh F";
//                       F must not be 0 nor past BYTES, and a node the last
//                       backup reported must have been at F (else
//                       ILLEGAL_ARGS, "data restart refused"): prints "data
//                       restart from NAME at F" ("node N" for a node never
//                       reported), reports the nodes past it again and
//                       streams the last backup's tree from byte BYTES on
//                       (the tape holds those before; bytes processed
//                       count them)
//   DATA_GET_STATE      the live state and bytes processed
//   DATA_ABORT          active or connected: HALTED aborted (posted), the
//                       data connection closed; DATA_STOP IDLE
// Each prints its line ("data ...").
#ifndef KD_NDMP_TESTSUPPORT_NDMP_TEST_SERVER_DATA_H
#define KD_NDMP_TESTSUPPORT_NDMP_TEST_SERVER_DATA_H

#include "ndmp/common/connection/ndmp_connection.h"

namespace kd_test
{

// Serves the request when the option asks for the data service.
bool ndmp_test_server_data_request(ndmp_connection *c, uint32_t code, void *body);
// The descriptor the data service waits on (its helper's report), else -1.
int ndmp_test_server_data_fd();
// Takes the helper's report.
void ndmp_test_server_data_pump(ndmp_connection *c);
// For a recover: the connection DATA_CONNECT made (the service becomes
// ACTIVE), or -1 when the service is not CONNECTED.
int ndmp_test_server_data_take_connection();
// Ends what a connection left (the helper, its report, the data
// connection): the next connection finds an idle service.
void ndmp_test_server_data_reset();
// Halts the service (successful or internal error) and posts it.
void ndmp_test_server_data_halt(ndmp_connection *c, bool success);

} // namespace kd_test

#endif
