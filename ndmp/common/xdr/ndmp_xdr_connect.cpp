// CONNECT: opening, authentication in both directions.
#include "ndmp/common/xdr/internal/ndmp_xdr_prims.h"

using namespace kd::ndmp;

extern "C" {

// Carries the CONNECT bodies: the protocol version on opening, then authentication in both
// directions. The client sends auth_data for itself, or client_attr to make the server answer with
// server_result.
bool_t xdr_ndmp_connect_open_request(XDR *x, ndmp_connect_open_request *p)
{
    return u16(x, &p->protocol_version);
}
NDMP_ERROR_REPLY(connect_open_reply)

bool_t xdr_ndmp_connect_client_auth_request(XDR *x, ndmp_connect_client_auth_request *p)
{
    return xdr_ndmp_auth_data(x, &p->auth_data);
}
NDMP_ERROR_REPLY(connect_client_auth_reply)

bool_t xdr_ndmp_connect_server_auth_request(XDR *x, ndmp_connect_server_auth_request *p)
{
    return xdr_ndmp_auth_attr(x, &p->client_attr);
}

// server_result is processed whatever error holds, so it must be encodable on failure too.
bool_t xdr_ndmp_connect_server_auth_reply(XDR *x, ndmp_connect_server_auth_reply *p)
{
    return u32(x, &p->error) && xdr_ndmp_auth_data(x, &p->server_result);
}

} // extern "C"
