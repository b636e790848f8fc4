// The NDMP tests' server: one helper, started by name, that serves NDMP on
// the connection layer with the server table, one connection at a time. It
// listens on 127.0.0.1 at a free port, prints "port N" and its ready line,
// and hands each accepted socket to ndmpRun as a negative port (printing
// "served R" with ndmpRun's result). Each connection starts at version 4
// with NOTIFY_CONNECTION_STATUS; every request prints "request 0x<code> seq
// <sequence>" before its handler runs. When a connection ends, its tape,
// mover and data service are reset.
//
// Handlers: CONNECT_OPEN takes versions 2 to 4; CONNECT_CLIENT_AUTH
// authorizes user "ndmp" with the text password "ndmp" (else error 4);
// CONNECT_CLOSE closes; CONFIG_GET_HOST_INFO answers host "kdtest", os
// "Linux"; CONFIG_GET_SERVER_INFO vendor "Keldrin", product "test server";
// CONFIG_GET_CONNECTION_TYPE local and TCP; at version 4 host information
// asked before the login is refused in the reply body (error 4);
// DATA_GET_STATE answers the form of the version with its first word (v3
// invalid, v4 unsupported) set to the version; TEST_ECHO echoes; any other
// request gets error 1.
//
// Option words change that script:
//   "once"          serve one connection, then exit 0
//   "os=T", "osver=T", "hostname=T"  host information (default "Linux",
//                   "1", "kdtest"); "vendor=T", "product=T" server
//                   information (default "Keldrin", "test server")
//   "status=S"      the connection status: connected (default), refused,
//                   shutdown, or any other word (reason 7)
//   "max-version=N" CONNECT_OPEN above N gets error 9
//   "offer=L"       auth types offered (host info at version 2, server
//                   info after), a list of text, md5, none and ssl (type
//                   3 in server information; default text); with none offered, auth type none is
//                   taken; CONNECT_CLIENT_AUTH prints "auth type T"
//   "password=P"    the password of user "ndmp" for text and md5 (default
//                   "ndmp")
//   "busy=N"        the first N TAPE_OPENs get DEVICE_BUSY
//   "stall"         on TAPE_WRITE prints "stalled" and reads no more
//   "default-port"  no port of its own: ndmpRun(0) with no "ndmp" service
//                   (prints "listen R" when ndmpRun fails)
//   "error9"        CONFIG_GET_HOST_INFO is answered with header error 9
//   "halted"        DATA_GET_STATE first sends NOTIFY_DATA_HALTED
//   "log"           CONFIG_GET_HOST_INFO first sends LOG_MESSAGE, printing
//                   "assoc before A", "assoc after log B", and after the
//                   reply "assoc after reply C"
//   "silent"        CONFIG_GET_HOST_INFO gets no reply at all
//   "close-at=0xC"  the request of code C closes the connection unanswered
//                   (prints "closing at 0xC")
//   "mute-at=0xC"   from the request of code C on, no request of the
//                   connection is answered (prints "muted at 0xC")
//   "hold-at=0xC"   the request of code C is held unanswered for good
//                   (prints "holding at 0xC"): the server is ended in it
//   "port=N"        listen on port N (a server started again where another
//                   listened)
// The filer's file systems and snapshots: ndmp_test_server_filer.h.
//
//   kd_test::HelperProcess server;
//   ASSERT_TRUE(server.start(kd_test::kNdmpTestServer, {"once"}));
//   ASSERT_TRUE(server.wait_ready());
//   int port = kd_test::ndmp_test_server_port(server);
#ifndef KD_NDMP_TESTSUPPORT_NDMP_TEST_SERVER_H
#define KD_NDMP_TESTSUPPORT_NDMP_TEST_SERVER_H

#include "ndmp/common/connection/ndmp_connection.h"
#include "testsupport/helper_process.h"

namespace kd_test
{

inline constexpr const char kNdmpTestServer[] = "ndmp_test_server";

// The port the server printed; 0 when it printed none.
int ndmp_test_server_port(const HelperProcess &server);

// Asked first for every request (after "busy" and "stall"); true when it
// served the request.
using NdmpRequestHook = bool (*)(ndmp_connection *c, uint32_t code, void *body);
// The server's body, for a helper that serves some requests itself (hook
// may be null): argv holds the option words.
int ndmp_test_server_run(int argc, char **argv, NdmpRequestHook hook);

} // namespace kd_test

#endif
