// The NDMP test server's mover in TAPE mode (beside ndmp_test_server.h),
// with the option "tape-mover=PATH" at version 4: a backup's records go to
// the file PATH, its virtual tape.
//   MOVER_SET_RECORD_SIZE  the record size (default 10240)
//   MOVER_SET_WINDOW       the window (default none: every record pauses)
//   MOVER_LISTEN           mode 0 (records from the data connection to
//                          tape), tcp: listens on 127.0.0.1, answers the
//                          address; LISTEN
//   the data connection    accepted: ACTIVE; each whole record is appended
//                          to PATH; at the window's end PAUSED for end of
//                          window, at "ew=N" bytes on the tape PAUSED for
//                          end of medium (each with NOTIFY_MOVER_PAUSED);
//                          at its end the last part record is padded with
//                          zeros and the mover HALTED, connection closed
//   MOVER_CONTINUE         a paused mover goes on (the end of medium is
//                          told once)
//   MOVER_GET_STATE        the live state, records, bytes moved, window
//   MOVER_ABORT            HALTED, aborted (posted first); MOVER_STOP IDLE
// Each prints its line ("mover ...") as well as the "request" line.
#ifndef KD_NDMP_TESTSUPPORT_NDMP_TEST_SERVER_MOVER_H
#define KD_NDMP_TESTSUPPORT_NDMP_TEST_SERVER_MOVER_H

#include "ndmp/common/connection/ndmp_connection.h"

namespace kd_test
{

// Serves the request when the option asks for the mover; false leaves it.
bool ndmp_test_server_mover_request(ndmp_connection *c, uint32_t code, void *body);
// The descriptor the mover waits on (listening or data socket), else -1.
int ndmp_test_server_mover_fd();
// Takes what waits on that descriptor.
void ndmp_test_server_mover_pump(ndmp_connection *c);

} // namespace kd_test

#endif
