// The NDMP test server's data service on the restore side (beside
// ndmp_test_server.h), with the option "tape-mover=PATH" at version 4:
//   DATA_START_RECOVER  after DATA_CONNECT (ndmp_test_server_data.h): runs
//                       GNU tar "tar -b F -xf - -C DIR" with the data
//                       connection as its input, F twice DATA_BLOCK_SIZE
//                       (KiB, 1 to 1024; else 128), DIR the
//                       first name's destination directory, or without
//                       names the first "AS" of the environment (either
//                       must be absolute); prints "data env N=V" for each
//                       pair and "data tar started DIR", and once it has
//                       answered "data tar answered"; with the option
//                       word "data-read" then asks for the whole stream
//                       (NOTIFY_DATA_READ offset 0, length all ones)
//   when tar ends       prints "data tar status N"; the data service halts
//                       (NOTIFY_DATA_HALTED): successful for status 0, else
//                       internal error
// The mover's side of the stream (MOVER_LISTEN in mode 1) is in
// ndmp_test_server_mover.h.
#ifndef KD_NDMP_TESTSUPPORT_NDMP_TEST_SERVER_RESTORE_H
#define KD_NDMP_TESTSUPPORT_NDMP_TEST_SERVER_RESTORE_H

#include "ndmp/common/connection/ndmp_connection.h"

namespace kd_test
{

// Serves the request when the option asks for it; false leaves it.
bool ndmp_test_server_restore_request(ndmp_connection *c, uint32_t code, void *body);
// True while tar runs.
bool ndmp_test_server_restore_running();
// While tar runs: a descriptor that becomes readable when it ends (-1 when
// none could be had: its end is then noticed on the next round).
int ndmp_test_server_restore_fd();
// Notices the end of tar and tells the controller.
void ndmp_test_server_restore_check(ndmp_connection *c);

} // namespace kd_test

#endif
