// What the NDMP test server serves for the client library's tests, beside
// its own script (ndmp_test_server.h). Options:
//   "auth-list"    version 2 host info lists auth types none, text and md5;
//                  server info lists type 3
//   "odd-types"    CONFIG_GET_CONNECTION_TYPE lists local, tcp, tcp6 and 99
//   "auth-type3"   CONNECT_SERVER_AUTH answers with auth type 3
//   "long-user"    CONNECT_SERVER_AUTH answers text with a 40-byte user name
//   "early-halt"   CONFIG_GET_HOST_INFO first sends NOTIFY_DATA_HALTED
//   "mutate"       CONFIG_GET_SERVER_INFO is answered with a NOTIFY_MOVER_PAUSED
//                  missing its seek position and a reply whose vendor name
//                  claims almost 4 GiB
// Always: CONNECT_CLIENT_AUTH takes md5 for "ndmp"/"ndmp" (or the
// "password=P" option's password) over the challenge
// of CONFIG_GET_AUTH_ATTR (bytes 1 to 64), whose digest is MD5 of password
// at 0, challenge at 64 - length, password at 128 - length in 128 bytes;
// CONNECT_SERVER_AUTH answers text "ndmp"/"ndmp"; CONFIG_GET_BUTYPE_INFO
// gives "dump" with environment A=1, A=2, B=x and attributes 5;
// CONFIG_GET_FS_INFO one file system; CONFIG_GET_TAPE_INFO one drive with
// capabilities of attributes 0, 1 and 6; CONFIG_GET_SCSI_INFO one device;
// CONFIG_GET_EXT_LIST classes 0x2050 (2, 1), 0x7FF0 (2) and 0x20C0 (none);
// CONFIG_SET_EXT_LIST prints "ext set N", then "ext pair 0xCLASS V" per
// pair, and applies the selection; with "own-ext" 0x20C0 lists version 1.
//
// TEST_ECHO with a text "posts W..." first sends the posts the words name,
// in the form of the connection's version:
//   status:R[:TEXT]  NOTIFY_CONNECTION_STATUS reason R
//   dh:R[:TEXT]      NOTIFY_DATA_HALTED (the text below version 4)
//   mh:R[:TEXT]      NOTIFY_MOVER_HALTED
//   mp:R:POS         NOTIFY_MOVER_PAUSED with seek position POS
//   dr:OFF:LEN       NOTIFY_DATA_READ
//   fd:NODE:PARENT:NAME  FH_ADD_DIR of one unix name (versions 3, 4)
//   fn:TYPE:NODE:SIZE    FH_ADD_NODE of one node of file type TYPE, mtime
//                    1000, fh_info NODE * 10 (versions 3, 4)
//   lm:TYPE:TEXT     LOG_MESSAGE of type TYPE, '_' in TEXT sent as blanks
//                    (version 4)
#ifndef KD_NDMP_TESTSUPPORT_NDMP_TEST_SERVER_CLIENT_H
#define KD_NDMP_TESTSUPPORT_NDMP_TEST_SERVER_CLIENT_H

#include "ndmp/common/connection/ndmp_connection.h"

namespace kd_test
{

// Whether the server was started with the option word.
bool ndmp_test_server_option(const char *word);
// The value of the option "key=value" it was started with, else fallback.
const char *ndmp_test_server_value(const char *key, const char *fallback);

// Serves the request when the client tests need it; false leaves it to the
// server's own script.
bool ndmp_test_server_client_request(ndmp_connection *c, uint32_t code, void *body);

// Sends the posts a "posts ..." echo text names (nothing for another text).
void ndmp_test_server_posts(ndmp_connection *c, const char *text);

} // namespace kd_test

#endif
