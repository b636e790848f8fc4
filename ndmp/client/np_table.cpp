// The client message table: every message the client sends with its reply,
// and every post of the server with its handler.
#include <vector>

#include "ndmp/client/internal/np_internal.h"
#include "ndmp/common/xdr/ndmp_message_rows.h"

namespace
{

std::vector<ndmp_msg_row> build()
{
    std::vector<ndmp_msg_row> rows = kd::ndmp_rows::message_rows();
    for (ndmp_msg_row &r : rows)
        if (kd::ndmp_rows::is_post(r)) r.handler = kd::np::post_handler(r.code);
    rows.push_back(ndmp_msg_row{});
    return rows;
}

} // namespace

namespace kd::np
{

const ndmp_msg_row *client_table(size_t *size)
{
    static const std::vector<ndmp_msg_row> table = build();
    *size = table.size() * sizeof(ndmp_msg_row);
    return table.data();
}

size_t client_table_rows()
{
    size_t size;
    client_table(&size);
    return size / sizeof(ndmp_msg_row) - 1;
}

} // namespace kd::np
