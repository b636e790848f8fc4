// Which handler takes each post of the client table.
#include "ndmp/client/internal/np_internal.h"

namespace
{

// Posts this library does not interpret yet are consumed and traced.
void untaken(ndmp_connection *c, void *)
{
    if (kd::np::nfy_verbose())
        ndmp__Log("Received post 0x%X, not interpreted\n", ndmpGetCurrentHeader(c)->message);
}

struct Route {
    uint32_t code;
    ndmp_msg_handler handler;
};

const Route kRoutes[] = {
    {0x501, kd::np::nfy_data_halted},  {0x502, kd::np::nfy_connection_status},
    {0x503, kd::np::nfy_mover_halted}, {0x504, kd::np::nfy_mover_paused},
    {0x505, kd::np::nfy_data_read},
};

} // namespace

namespace kd::np
{

ndmp_msg_handler post_handler(uint32_t code)
{
    for (const Route &r : kRoutes)
        if (r.code == code) return r.handler;
    return untaken;
}

void free_log_state(np_handle *)
{
}

} // namespace kd::np
