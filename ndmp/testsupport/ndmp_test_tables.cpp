// The client and server message tables of the NDMP tests.
#include "ndmp/testsupport/ndmp_test_tables.h"

#include "ndmp/common/xdr/ndmp_message_rows.h"

namespace kd_test
{

namespace
{

enum : uint32_t {
    kConfigGetButypeAttr = 0x101,
    kConfigGetButypeInfo = 0x104,
    kConfigSetExtList = 0x109,
    kNetappGetSession = 0x2050FD00,
    kDiagConfig = 0x20C00102,
};

// The test server stands for a filer that wants a login before most CONFIG
// requests (CONFIG_GET_HOST_INFO from version 4 on, refused by the server
// itself in a whole reply), serves the session
// utility at class version 1 only and has no diagnostics configuration.
std::vector<ndmp_msg_row> server_rows()
{
    std::vector<ndmp_msg_row> rows;
    for (ndmp_msg_row r : kd::ndmp_rows::message_rows()) {
        switch (r.code) {
        case kConfigGetHostInfo:
            if (r.versions == NDMP_VERSIONS(3, 4)) {
                r.versions = NDMP_VERSIONS(3, 3);
                rows.push_back(r);
                r.versions = NDMP_VERSIONS(4, 4);
            }
            break;
        case kConfigGetButypeAttr:
        case kConfigGetConnectionType:
        case kConfigGetButypeInfo:
        case kConfigSetExtList:
        case kConfigGetExtList:
            r.auth_required = 1;
            break;
        case kNetappGetSession:
            r.versions = NDMP_VERSIONS(1, 1);
            break;
        case kDiagConfig:
            continue;
        default:
            break;
        }
        rows.push_back(r);
    }
    return rows;
}

// The server serves what it is sent and posts nothing back; the client
// handles only posts.
std::vector<ndmp_msg_row> bind(std::vector<ndmp_msg_row> rows, bool server,
                               ndmp_msg_handler handler)
{
    for (ndmp_msg_row &r : rows)
        r.handler = server == kd::ndmp_rows::is_post(r) ? nullptr : handler;
    rows.push_back(ndmp_msg_row{});
    return rows;
}

} // namespace

std::vector<ndmp_msg_row> ndmp_client_table(ndmp_msg_handler post_handler)
{
    return bind(kd::ndmp_rows::message_rows(), false, post_handler);
}

std::vector<ndmp_msg_row> ndmp_server_table(ndmp_msg_handler request_handler)
{
    return bind(server_rows(), true, request_handler);
}

size_t ndmp_table_rows(const std::vector<ndmp_msg_row> &table)
{
    return table.size() - 1;
}

} // namespace kd_test
