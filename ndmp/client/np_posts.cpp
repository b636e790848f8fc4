// Which handler takes each post of the client table.
#include "ndmp/client/internal/np_internal.h"

namespace
{

// Maps the message code of a post to the function that handles it. post_handler searches kRoutes
// from the top and returns the first match; a code not listed there goes to sv_handler, whose
// answer is returned unchanged.
struct Route {
    uint32_t code;
    ndmp_msg_handler handler;
};

// The handlers share one signature and cast the untyped body themselves, so a handler placed
// beside the wrong code would still compile and misread the message.
const Route kRoutes[] = {
    {0x501, kd::np::np__nfy_data_halted},
    {0x502, kd::np::np__nfy_connection_status},
    {0x503, kd::np::np__nfy_mover_halted},
    {0x504, kd::np::np__nfy_mover_paused},
    {0x505, kd::np::np__nfy_data_read},
    {0x600, kd::np::np__log_log},
    {0x601, kd::np::np__log_debug},
    {0x602, kd::np::np__log_file},
    {0x603, kd::np::np__log_message},
    {0x700, kd::np::np__fh_add_unix_path},
    {0x701, kd::np::np__fh_add_unix_dir},
    {0x702, kd::np::np__fh_add_unix_node},
    {0x703, kd::np::np__fh_add_file},
    {0x704, kd::np::np__fh_add_dir},
    {0x705, kd::np::np__fh_add_node},
    {0x20500180, kd::np::np__snap_nfy_create_end},
    {0x20500181, kd::np::np__snap_nfy_delete_end},
    {0x20500182, kd::np::np__snap_nfy_recover_end},
    {0x20C00358, kd::np::kdn_stat_data},
    {0x20C00359, kd::np::np__kdn_nfy_path_data},
    {0x20C00360, kd::np::np__kdn_nfy_index_data},
    {0x20C00361, kd::np::kdn_stat_data_v2},
    {0x20C00362, kd::np::np__kdn_nfy_conn_data},
};

} // namespace

namespace kd::np
{

ndmp_msg_handler post_handler(uint32_t code)
{
    for (const Route &r : kRoutes)
        if (r.code == code) return r.handler;
    return sv_handler(code);
}

} // namespace kd::np
