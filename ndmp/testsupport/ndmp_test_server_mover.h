// The NDMP test server's mover in TAPE mode (beside ndmp_test_server.h),
// with the option "tape-mover=PATH" at version 4: a backup's records go to
// the file PATH, its virtual tape. (A mover in front of a drive is
// kdndmpd's.)
//   MOVER_SET_RECORD_SIZE  the record size (default 10240)
//   MOVER_SET_WINDOW       the window (default none: every record pauses)
//   MOVER_LISTEN           mode 0 (records from the data connection to
//                          tape), tcp: listens on 127.0.0.1, answers the
//                          address; LISTEN. local (one agent for data and
//                          tape): the same listen, answered as local; the
//                          data service's DATA_CONNECT to a local address
//                          connects to it
//   the data connection    accepted: ACTIVE; each whole record is appended
//                          to PATH (a thread reads records ahead of the
//                          tape, up to about 8 MiB; one is moved and
//                          counted only once written, and a halt drops
//                          those not written); at the window's end PAUSED
//                          for end of window, at "ew=N" bytes on the tape
//                          PAUSED for end of medium (each with
//                          NOTIFY_MOVER_PAUSED);
//                          at its end the last part record is padded with
//                          zeros and the mover HALTED, connection closed
//   MOVER_LISTEN mode 1  records from PATH to the data connection
//                          (restore): each record is sent as soon as the
//                          connection takes it, no window applies; at the
//                          tape's end the mover HALTED, connection closed
//   MOVER_CONTINUE         a paused mover goes on (the end of medium is
//                          told once)
//   "fail-after=N"         a backup's record that would take the bytes
//                          moved past N halts the mover with a media error
//                          instead of being written, once in the server's
//                          life (prints "mover fails at BYTES")
//   MOVER_SET_WINDOW while a backup is paused (or idle after a preset
//                          count): the window starts at the bytes moved
//   BRE_PRESET_MOVER       an idle mover's bytes moved and record number
//                          start from the values given, when they are whole
//                          records of one size
//   MOVER_GET_STATE        the live state, records, bytes moved, window
//   MOVER_ABORT            HALTED, aborted (posted first); MOVER_STOP IDLE
//   "pause-told-late"      a window's end is told only after a GET_STATE
//                          answered PAUSED, or a second after the pause when
//                          none came: a tape server whose answers overtake
//                          its notifications
// Each prints its line ("mover ...") as well as the "request" line.
#ifndef KD_NDMP_TESTSUPPORT_NDMP_TEST_SERVER_MOVER_H
#define KD_NDMP_TESTSUPPORT_NDMP_TEST_SERVER_MOVER_H

#include "ndmp/common/connection/ndmp_connection.h"

namespace kd_test
{

// Whether the mover works in TAPE mode: the option "tape-mover=PATH".
bool ndmp_test_server_tape_mover();
// Serves the request when the option asks for the mover; false leaves it.
bool ndmp_test_server_mover_request(ndmp_connection *c, uint32_t code, void *body);
// An idle mover's counts start from these (a restarted backup's) when they
// are whole records of one size.
void ndmp_test_server_mover_preset(uint64_t bytes_moved, uint32_t record_number);
// The descriptor the mover waits on (listening or data socket), else -1,
// and the poll events it waits for.
// The loopback port a mover listening for a local address took (-1 when
// it does not).
int ndmp_test_server_mover_local_port();
// Milliseconds until a pause held by "pause-told-late" is due to be told
// (0: due now; -1: none held), and its telling once due.
int ndmp_test_server_mover_untold_ms();
void ndmp_test_server_mover_tell(ndmp_connection *c);
int ndmp_test_server_mover_fd();
short ndmp_test_server_mover_events();
// Takes what waits on that descriptor.
void ndmp_test_server_mover_pump(ndmp_connection *c);
// Ends what a connection left (sockets, read-ahead, the tape file): the
// next connection finds an idle mover.
void ndmp_test_server_mover_reset();

} // namespace kd_test

#endif
