// The NDMP tests' server: one helper, started by name, that serves NDMP on
// the connection layer with the server table, one connection at a time. It
// listens on 127.0.0.1 at a free port, prints "port N" and its ready line,
// and hands each accepted socket to ndmpRun as a negative port (printing
// "served R" with ndmpRun's result). Each connection starts at version 4
// with NOTIFY_CONNECTION_STATUS; every request prints "request 0x<code> seq
// <sequence>" before its handler runs.
//
// Handlers: CONNECT_OPEN takes versions 2 to 4; CONNECT_CLIENT_AUTH
// authorizes user "ndmp" with the text password "ndmp" (else error 4);
// CONNECT_CLOSE closes; CONFIG_GET_HOST_INFO answers host "kdtest", os
// "Linux"; CONFIG_GET_SERVER_INFO vendor "Keldrin", product "test server";
// CONFIG_GET_CONNECTION_TYPE local and TCP;
// DATA_GET_STATE answers the form of the version with its first word (v3
// invalid, v4 unsupported) set to the version; TEST_ECHO echoes; any other
// request gets error 1.
//
// Option words change that script:
//   "once"          serve one connection, then exit 0
//   "default-port"  no port of its own: ndmpRun(0) with no "ndmp" service
//                   (prints "listen R" when ndmpRun fails)
//   "error9"        CONFIG_GET_HOST_INFO is answered with header error 9
//   "halted"        DATA_GET_STATE first sends NOTIFY_DATA_HALTED
//   "log"           CONFIG_GET_HOST_INFO first sends LOG_MESSAGE, printing
//                   "assoc before A", "assoc after log B", and after the
//                   reply "assoc after reply C"
//   "silent"        CONFIG_GET_HOST_INFO gets no reply at all
//
//   kd_test::HelperProcess server;
//   ASSERT_TRUE(server.start(kd_test::kNdmpTestServer, {"once"}));
//   ASSERT_TRUE(server.wait_ready());
//   int port = kd_test::ndmp_test_server_port(server);
#ifndef KD_NDMP_TESTSUPPORT_NDMP_TEST_SERVER_H
#define KD_NDMP_TESTSUPPORT_NDMP_TEST_SERVER_H

#include "testsupport/helper_process.h"

namespace kd_test
{

inline constexpr const char kNdmpTestServer[] = "ndmp_test_server";

// The port the server printed; 0 when it printed none.
int ndmp_test_server_port(const HelperProcess &server);

} // namespace kd_test

#endif
