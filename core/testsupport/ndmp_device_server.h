// An NDMP server in front of this installation's devices: the NDMP test
// server (ndmp/testsupport/ndmp_test_server.h, with all its option words)
// whose TAPE and SCSI requests are carried out by the device layer in its
// own process, on the virtual tapes and libraries of the test's
// installation (their device objects must exist before it starts; its host
// is 11111111-1111-1111-1111-111111111111, the administrative server, as the
// core tests' installation registers it).
//   TAPE requests         the test server's tape service
//                         (ndmp/testsupport/ndmp_test_server_tape.h) on
//                         the device: "tape-drive=PATH" for the mover too
//   TAPE_OPEN, SCSI_OPEN  wst__open of the device (read-only for tape mode
//                         0); "dev:NAME=PATH" makes NAME open PATH; any
//                         other name but the "tape-drive=" one gets
//                         NO_DEVICE; prints "open NAME mode M"
//   SCSI_CLOSE            wst__close
//   TAPE_EXECUTE_CDB, SCSI_EXECUTE_CDB  the command block (12 bytes at
//                         most) through wst_raw_cmd: status 0, or 2 with
//                         the device's sense data (also for a clean code
//                         with conditions), BUSY 8, I/O error when the
//                         command never reached the device; data in as far
//                         as it came; prints "cdb 0xOP"
//   SCSI_RESET_DEVICE     succeeds
// Any other SCSI request gets NOT_SUPPORTED.
//
//   kd_test::HelperProcess server;
//   ASSERT_TRUE(server.start(kd_test::kNdmpDeviceServer, {"dev:vtape0=" + dir}));
//   ASSERT_TRUE(server.wait_ready());
//   int port = kd_test::ndmp_test_server_port(server);
#ifndef KD_CORE_TESTSUPPORT_NDMP_DEVICE_SERVER_H
#define KD_CORE_TESTSUPPORT_NDMP_DEVICE_SERVER_H

#include "ndmp/testsupport/ndmp_test_server.h"

namespace kd_test
{

inline constexpr const char kNdmpDeviceServer[] = "ndmp_device_server";

} // namespace kd_test

#endif
