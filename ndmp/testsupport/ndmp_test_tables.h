// The two message tables of the system, as the NDMP tests use them, both
// made from the shared message rows: the client table (174 rows: standard
// messages and every extension class) and the server table (174 rows: the
// same but for a few CONFIG rows and two extension rows). On the client
// side every post (NOTIFY, LOG, FH and the extension posts) goes to
// post_handler; on the server side every request goes to request_handler. A
// handler finds the message it was called for with ndmpGetCurrentHeader.
#ifndef KD_NDMP_TESTSUPPORT_NDMP_TEST_TABLES_H
#define KD_NDMP_TESTSUPPORT_NDMP_TEST_TABLES_H

#include <vector>

#include "ndmp/common/connection/ndmp_connection.h"

namespace kd_test
{

// Message codes the tests name.
enum : uint32_t {
    kConfigGetHostInfo = 0x100,
    kConfigGetConnectionType = 0x102,
    kConfigGetServerInfo = 0x108,
    kConfigGetExtList = 0x10A,
    kScsiOpen = 0x200,
    kTapeOpen = 0x300,
    kTapeWrite = 0x304,
    kDataGetState = 0x400,
    kNotifyDataHalted = 0x501,
    kNotifyConnectionStatus = 0x502,
    kLogMessage = 0x603,
    kConnectOpen = 0x900,
    kConnectClientAuth = 0x901,
    kConnectClose = 0x902,
    kSnapCreate = 0x20500100,
    kSvsCreateRelationship = 0x20500300,
    kTestEcho = 0x7FF00000,
};

// Each table ends with its terminating row (code 0).
std::vector<ndmp_msg_row> ndmp_client_table(ndmp_msg_handler post_handler);
std::vector<ndmp_msg_row> ndmp_server_table(ndmp_msg_handler request_handler);

// Rows without the terminating one.
size_t ndmp_table_rows(const std::vector<ndmp_msg_row> &table);
// The byte size ndmpCreateConnection takes.
inline size_t ndmp_table_size(const std::vector<ndmp_msg_row> &table)
{
    return table.size() * sizeof(ndmp_msg_row);
}

} // namespace kd_test

#endif
