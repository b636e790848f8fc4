// The rows both sides of NDMP share: every message of the system with its
// version range, authorization flag and XDR filters. Each table takes a copy
// and binds its own handlers; where a table must differ (the NDMP test
// server's CONFIG rows) it changes its copy where everyone can see it.
#ifndef KD_NDMP_COMMON_XDR_NDMP_MESSAGE_ROWS_H
#define KD_NDMP_COMMON_XDR_NDMP_MESSAGE_ROWS_H

#include <vector>

#include "ndmp/common/connection/ndmp_connection.h"
#include "ndmp/common/xdr/ndmp_xdr.h"

namespace kd::ndmp_rows
{

// Builds the list that ties each message code and version range to its authorization flag, its XDR
// filters and the sizes of the bodies they work on. message_rows() passes one Builder through
// standard(), netapp() and product(), which append rows through add(), and then hands the finished
// vector to the caller. add() deduces the body types from the filters, so a size cannot drift from
// its filter. A code may have several rows with ranges that do not overlap, so a row is identified
// by code and version together. Nothing is kept between calls, so changing one returned list
// leaves the others alone.
constexpr uint32_t kConnectClose = 0x902u;
// Shared by the two echo rows at the end of product(), which differ in version and body but not in
// code.
constexpr uint32_t kTestEchoCode = 0x7FF00000u;

// A message this side receives without answering it. CONNECT_CLOSE has
// no reply either, but it is a request the server serves.
inline bool is_post(const ndmp_msg_row &r)
{
    // The missing reply filter is the whole test, so a new row with kNone as its reply counts as a
    // post unless it is exempted here. For example, 0x502 has no reply filter and is a post, 0x900
    // has one and is not, and 0x902 has none but is ruled out by its code.
    return r.reply_filter == nullptr && r.code != kConnectClose;
}

namespace detail
{

// Stands in as the body type where a message has no body. It gives the template parameters of
// add() something to deduce.
struct None {
};
using NoFilter = bool_t (*)(XDR *, None *);
// A typed null pointer. A bare nullptr passed to add() would not compile, because Q or P could not
// be deduced from it.
constexpr NoFilter kNone = nullptr;

template <typename T> constexpr uint32_t size_of()
{
    return sizeof(T);
}
// An empty struct still has sizeof 1 in C++, so without this specialization an absent body would
// measure one byte. It has to be declared before anything instantiates size_of<None>().
template <> constexpr uint32_t size_of<None>()
{
    return 0;
}

// Collects rows in call order. It neither sorts nor checks for duplicate codes or overlapping
// ranges, so the callers must keep the ranges of one code apart.
struct Builder {
    std::vector<ndmp_msg_row> rows;

    // Q and P are the request and reply bodies, deduced from the filter signatures. Calls
    // therefore never name a type, and a filter with another signature fails to compile.
    template <typename Q, typename P>
    void add(uint32_t code, int lo, int hi, int auth, bool_t (*req)(XDR *, Q *),
             bool_t (*rep)(XDR *, P *))
    {
        // Value-initialization zeroes whatever is not set below, so the handlers stay null until a
        // table binds its own.
        ndmp_msg_row r{};
        r.code = code;
        r.versions = NDMP_VERSIONS(lo, hi);
        r.auth_required = static_cast<uint32_t>(auth);
        // The cast erases the body type to fit the common filter type, and a null filter stays
        // null. From here on only the size recorded beside it tells how large the body is.
        r.request_filter = reinterpret_cast<xdrproc_t>(req);
        // The size is taken while Q is still known. Swapping a filter in a row thus updates its
        // size too, and a null filter gets 0.
        r.request_size = req != nullptr ? size_of<Q>() : 0;
        r.reply_filter = reinterpret_cast<xdrproc_t>(rep);
        r.reply_size = rep != nullptr ? size_of<P>() : 0;
        rows.push_back(r);
    }
};

// Rows of the standard messages.
inline void standard(Builder &b)
{
    // CONFIG
    b.add(0x100, 2, 2, 0, kNone, xdr_ndmp_config_get_host_info_reply_v2);
    // Version 2 has its own reply body, so the code is split into 2-2 and 3-4. Widening either
    // range would make two rows match the same version.
    b.add(0x100, 3, 4, 0, kNone, xdr_ndmp_config_get_host_info_reply);
    b.add(0x101, 2, 2, 0, xdr_ndmp_config_get_butype_attr_request_v2,
          xdr_ndmp_config_get_butype_attr_reply_v2);
    b.add(0x102, 2, 4, 0, kNone, xdr_ndmp_config_get_connection_type_reply);
    b.add(0x103, 2, 4, 0, xdr_ndmp_config_get_auth_attr_request,
          xdr_ndmp_config_get_auth_attr_reply);
    b.add(0x104, 3, 4, 0, kNone, xdr_ndmp_config_get_butype_info_reply);
    // File system, tape and SCSI details need authorization, unlike the other CONFIG rows, which a
    // client can use before it has logged in.
    b.add(0x105, 3, 4, 1, kNone, xdr_ndmp_config_get_fs_info_reply);
    b.add(0x106, 3, 4, 1, kNone, xdr_ndmp_config_get_tape_info_reply);
    b.add(0x107, 3, 4, 1, kNone, xdr_ndmp_config_get_scsi_info_reply);
    b.add(0x108, 3, 4, 0, kNone, xdr_ndmp_config_get_server_info_reply);
    b.add(0x109, 4, 4, 0, xdr_ndmp_config_set_ext_list_request, xdr_ndmp_config_set_ext_list_reply);
    b.add(0x10A, 4, 4, 0, kNone, xdr_ndmp_config_get_ext_list_reply);
    // SCSI
    b.add(0x200, 2, 4, 1, xdr_ndmp_scsi_open_request, xdr_ndmp_scsi_open_reply);
    b.add(0x201, 2, 4, 1, kNone, xdr_ndmp_scsi_close_reply);
    b.add(0x202, 2, 4, 1, kNone, xdr_ndmp_scsi_get_state_reply);
    // Ends at version 3, as does 0x205 below, so a version 4 session finds no row for either code.
    b.add(0x203, 2, 3, 1, xdr_ndmp_scsi_set_target_request, xdr_ndmp_scsi_set_target_reply);
    b.add(0x204, 2, 4, 1, kNone, xdr_ndmp_scsi_reset_device_reply);
    b.add(0x205, 2, 3, 1, kNone, xdr_ndmp_scsi_reset_bus_reply);
    b.add(0x206, 2, 4, 1, xdr_ndmp_execute_cdb_request, xdr_ndmp_execute_cdb_reply);
    // TAPE
    b.add(0x300, 2, 4, 1, xdr_ndmp_tape_open_request, xdr_ndmp_tape_open_reply);
    b.add(0x301, 2, 4, 1, kNone, xdr_ndmp_tape_close_reply);
    b.add(0x302, 2, 2, 1, kNone, xdr_ndmp_tape_get_state_reply_v2);
    // The tape state reply has a separate body in each of the three versions, hence three rows of
    // one version each. DATA and MOVER state follow the same pattern.
    b.add(0x302, 3, 3, 1, kNone, xdr_ndmp_tape_get_state_reply_v3);
    b.add(0x302, 4, 4, 1, kNone, xdr_ndmp_tape_get_state_reply);
    b.add(0x303, 2, 4, 1, xdr_ndmp_tape_mtio_request, xdr_ndmp_tape_mtio_reply);
    b.add(0x304, 2, 4, 1, xdr_ndmp_tape_write_request, xdr_ndmp_tape_write_reply);
    b.add(0x305, 2, 4, 1, xdr_ndmp_tape_read_request, xdr_ndmp_tape_read_reply);
    // The codes are not contiguous: 0x306 has no row, so a row cannot be found by its offset from
    // the first code of a group.
    b.add(0x307, 2, 4, 1, xdr_ndmp_tape_execute_cdb_request, xdr_ndmp_tape_execute_cdb_reply);
    // DATA
    b.add(0x400, 2, 2, 1, kNone, xdr_ndmp_data_get_state_reply_v2);
    b.add(0x400, 3, 3, 1, kNone, xdr_ndmp_data_get_state_reply_v3);
    b.add(0x400, 4, 4, 1, kNone, xdr_ndmp_data_get_state_reply);
    b.add(0x401, 2, 2, 1, xdr_ndmp_data_start_backup_request_v2, xdr_ndmp_data_start_backup_reply);
    // Only the request changed after version 2. Both rows name the same reply filter, so a change
    // to that reply body affects versions 2 to 4.
    b.add(0x401, 3, 4, 1, xdr_ndmp_data_start_backup_request, xdr_ndmp_data_start_backup_reply);
    b.add(0x402, 2, 2, 1, xdr_ndmp_data_start_recover_request_v2,
          xdr_ndmp_data_start_recover_reply);
    b.add(0x402, 3, 4, 1, xdr_ndmp_data_start_recover_request, xdr_ndmp_data_start_recover_reply);
    b.add(0x403, 2, 4, 1, kNone, xdr_ndmp_data_abort_reply);
    b.add(0x404, 2, 4, 1, kNone, xdr_ndmp_data_get_env_reply);
    b.add(0x407, 2, 4, 1, kNone, xdr_ndmp_data_stop_reply);
    // The reverse of 0x40A below: here the request is common to versions 3 and 4 and the reply
    // differs, while there the request differs and the reply is common.
    b.add(0x409, 3, 3, 1, xdr_ndmp_data_listen_request, xdr_ndmp_data_listen_reply_v3);
    b.add(0x409, 4, 4, 1, xdr_ndmp_data_listen_request, xdr_ndmp_data_listen_reply);
    b.add(0x40A, 3, 3, 1, xdr_ndmp_data_connect_request_v3, xdr_ndmp_data_connect_reply);
    b.add(0x40A, 4, 4, 1, xdr_ndmp_data_connect_request, xdr_ndmp_data_connect_reply);
    b.add(0x40B, 4, 4, 1, xdr_ndmp_data_start_recover_filehist_request,
          xdr_ndmp_data_start_recover_filehist_reply);
    // NOTIFY
    b.add(0x501, 2, 3, 1, xdr_ndmp_notify_data_halted_request_v2_3, kNone);
    b.add(0x501, 4, 4, 1, xdr_ndmp_notify_data_halted_post, kNone);
    // The one NOTIFY row without the authorization flag, since connection status has to reach a
    // client that has not authenticated yet.
    b.add(0x502, 2, 4, 0, xdr_ndmp_notify_connection_status_post, kNone);
    b.add(0x503, 2, 3, 1, xdr_ndmp_notify_mover_halted_request_v2_3, kNone);
    b.add(0x503, 4, 4, 1, xdr_ndmp_notify_mover_halted_post, kNone);
    b.add(0x504, 2, 4, 1, xdr_ndmp_notify_mover_paused_post, kNone);
    b.add(0x505, 2, 4, 1, xdr_ndmp_notify_data_read_post, kNone);
    // LOG
    b.add(0x600, 2, 2, 1, xdr_ndmp_log_log_request, kNone);
    // Named a request, yet it has no reply filter, so is_post() is true for it as for the other
    // LOG and FH rows. The missing filter decides, not the name.
    b.add(0x601, 2, 2, 1, xdr_ndmp_log_debug_request, kNone);
    b.add(0x602, 2, 2, 1, xdr_ndmp_log_file_request_v2, kNone);
    b.add(0x602, 3, 3, 1, xdr_ndmp_log_file_request_v3, kNone);
    b.add(0x602, 4, 4, 1, xdr_ndmp_log_file_post, kNone);
    b.add(0x603, 3, 3, 1, xdr_ndmp_log_message_request_v3, kNone);
    b.add(0x603, 4, 4, 1, xdr_ndmp_log_message_post, kNone);
    // FH
    b.add(0x700, 2, 2, 1, xdr_ndmp_fh_add_unix_path_request, kNone);
    b.add(0x701, 2, 2, 1, xdr_ndmp_fh_add_unix_dir_request, kNone);
    b.add(0x702, 2, 2, 1, xdr_ndmp_fh_add_unix_node_request, kNone);
    // File history changes codes rather than bodies between versions: 0x700 to 0x702 exist only in
    // version 2, and 0x703 to 0x705 only in 3 and 4.
    b.add(0x703, 3, 4, 1, xdr_ndmp_fh_add_file_post, kNone);
    b.add(0x704, 3, 4, 1, xdr_ndmp_fh_add_dir_post, kNone);
    b.add(0x705, 3, 4, 1, xdr_ndmp_fh_add_node_post, kNone);
    // CONNECT
    b.add(0x900, 2, 4, 0, xdr_ndmp_connect_open_request, xdr_ndmp_connect_open_reply);
    // Open and client authentication must keep flag 0. They are the steps by which a session
    // becomes authorized, so requiring authorization here would lock every client out.
    b.add(0x901, 2, 4, 0, xdr_ndmp_connect_client_auth_request, xdr_ndmp_connect_client_auth_reply);
    // Both filters are absent, so both sizes are 0. This is the row that is_post() exempts by
    // code.
    b.add(0x902, 2, 4, 0, kNone, kNone);
    b.add(0x903, 2, 4, 1, xdr_ndmp_connect_server_auth_request, xdr_ndmp_connect_server_auth_reply);
    // MOVER
    b.add(0xA00, 2, 2, 1, kNone, xdr_ndmp_mover_get_state_reply_v2);
    b.add(0xA00, 3, 3, 1, kNone, xdr_ndmp_mover_get_state_reply_v3);
    b.add(0xA00, 4, 4, 1, kNone, xdr_ndmp_mover_get_state_reply);
    // Split at version 4 rather than 3: versions 2 and 3 share a reply body, and the request is
    // the same throughout.
    b.add(0xA01, 2, 3, 1, xdr_ndmp_mover_listen_request, xdr_ndmp_mover_listen_reply_v2_3);
    b.add(0xA01, 4, 4, 1, xdr_ndmp_mover_listen_request, xdr_ndmp_mover_listen_reply);
    b.add(0xA02, 2, 4, 1, kNone, xdr_ndmp_mover_continue_reply);
    b.add(0xA03, 2, 4, 1, kNone, xdr_ndmp_mover_abort_reply);
    b.add(0xA04, 2, 4, 1, kNone, xdr_ndmp_mover_stop_reply);
    b.add(0xA05, 2, 4, 1, xdr_ndmp_mover_set_window_request, xdr_ndmp_mover_set_window_reply);
    b.add(0xA06, 2, 4, 1, xdr_ndmp_mover_read_request, xdr_ndmp_mover_read_reply);
    b.add(0xA07, 2, 4, 1, kNone, xdr_ndmp_mover_close_reply);
    b.add(0xA08, 2, 4, 1, xdr_ndmp_mover_set_record_size_request,
          xdr_ndmp_mover_set_record_size_reply);
    b.add(0xA09, 3, 3, 1, xdr_ndmp_mover_connect_request_v3, xdr_ndmp_mover_connect_reply);
    b.add(0xA09, 4, 4, 1, xdr_ndmp_mover_connect_request, xdr_ndmp_mover_connect_reply);
}

// NetApp rows.
inline void netapp(Builder &b)
{
    // Base added to each offset below, so n + 0x100 is 0x20500100. The version ranges in this
    // function count class versions, not the protocol versions 2 to 4 used in standard().
    constexpr uint32_t n = 0x20500000;
    // snapshots, class versions 1-2
    b.add(n + 0x100, 1, 2, 1, xdr_ndmp_snap_create_request, xdr_ndmp_snap_reply);
    b.add(n + 0x101, 1, 2, 1, xdr_ndmp_snap_delete_request, xdr_ndmp_snap_reply);
    b.add(n + 0x102, 1, 2, 1, xdr_ndmp_snap_recover_request, xdr_ndmp_snap_reply);
    b.add(n + 0x103, 1, 2, 1, xdr_ndmp_snap_rename_request, xdr_ndmp_snap_reply);
    b.add(n + 0x104, 1, 2, 1, kNone, xdr_ndmp_snap_get_server_info_reply);
    b.add(n + 0x105, 1, 2, 1, xdr_ndmp_snap_get_snapshot_names_request,
          xdr_ndmp_snap_get_snapshot_names_reply);
    b.add(n + 0x106, 1, 2, 1, xdr_ndmp_snap_get_snapshot_state_request,
          xdr_ndmp_snap_get_snapshot_state_reply);
    b.add(n + 0x107, 1, 2, 1, xdr_ndmp_snap_get_cdr_op_state_request,
          xdr_ndmp_snap_get_cdr_op_state_reply);
    b.add(n + 0x108, 1, 2, 1, xdr_ndmp_snap_get_snapshot_path_request,
          xdr_ndmp_snap_get_snapshot_path_reply);
    b.add(n + 0x109, 1, 2, 1, xdr_ndmp_snap_set_reserve_request, xdr_ndmp_snap_reply);
    b.add(n + 0x10A, 1, 2, 1, xdr_ndmp_snap_get_reserve_info_request,
          xdr_ndmp_snap_get_reserve_info_reply);
    b.add(n + 0x10B, 1, 2, 1, xdr_ndmp_snap_set_schedule_request, xdr_ndmp_snap_reply);
    b.add(n + 0x10C, 1, 2, 1, xdr_ndmp_snap_get_schedule_info_request,
          xdr_ndmp_snap_get_schedule_info_reply);
    b.add(n + 0x10D, 1, 2, 1, xdr_ndmp_snap_dir_list_request, xdr_ndmp_snap_dir_list_reply);
    b.add(n + 0x180, 1, 2, 1, xdr_ndmp_snap_notify_create_end_post, kNone);
    b.add(n + 0x181, 1, 2, 1, xdr_ndmp_snap_notify_delete_end_post, kNone);
    b.add(n + 0x182, 1, 2, 1, xdr_ndmp_snap_notify_recover_end_post, kNone);
    // SnapVault, class version 2; secondary then primary side
    b.add(n + 0x300, 2, 2, 1, xdr_ndmp_svs_create_relationship_request, xdr_ndmp_sv_reply);
    b.add(n + 0x301, 2, 2, 1, xdr_ndmp_svs_modify_relationship_request, xdr_ndmp_sv_reply);
    b.add(n + 0x302, 2, 2, 1, xdr_ndmp_svs_transfer_backup_request, xdr_ndmp_sv_reply);
    b.add(n + 0x303, 2, 2, 1, xdr_ndmp_sv_abort_transfer_request, xdr_ndmp_sv_reply);
    b.add(n + 0x304, 2, 2, 1, xdr_ndmp_svs_delete_relationship_request, xdr_ndmp_sv_reply);
    b.add(n + 0x305, 2, 2, 1, xdr_ndmp_svs_restart_relationship_request, xdr_ndmp_sv_reply);
    b.add(n + 0x306, 2, 2, 1, xdr_ndmp_sv_set_snap_sched_request, xdr_ndmp_sv_reply);
    b.add(n + 0x307, 2, 2, 1, xdr_ndmp_sv_get_snap_sched_request, xdr_ndmp_sv_get_snap_sched_reply);
    b.add(n + 0x308, 2, 2, 1, xdr_ndmp_sv_delete_snap_sched_request, xdr_ndmp_sv_reply);
    b.add(n + 0x309, 2, 2, 1, xdr_ndmp_sv_create_snap_request, xdr_ndmp_sv_reply);
    b.add(n + 0x30A, 2, 2, 1, xdr_ndmp_sv_get_status_request, xdr_ndmp_sv_get_status_reply);
    b.add(n + 0x30B, 2, 2, 1, xdr_ndmp_sv_get_snap_status_request,
          xdr_ndmp_sv_get_snap_status_reply);
    b.add(n + 0x30C, 2, 2, 1, xdr_ndmp_svs_get_client_status_request,
          xdr_ndmp_svs_get_client_status_reply);
    b.add(n + 0x30D, 2, 2, 1, kNone, xdr_ndmp_sv_get_access_info_reply);
    b.add(n + 0x30E, 2, 2, 1, xdr_ndmp_sv_set_access_info_request, xdr_ndmp_sv_reply);
    b.add(n + 0x30F, 2, 2, 1, kNone, xdr_ndmp_sv_get_info_reply);
    b.add(n + 0x310, 2, 2, 1, xdr_ndmp_svs_abort_snap_request, xdr_ndmp_sv_reply);
    b.add(n + 0x311, 2, 2, 1, xdr_ndmp_sv_release_relationship_request, xdr_ndmp_sv_reply);
    // The 0x400 codes reuse many filters of the 0x300 codes, but not at matching offsets: deleting
    // a schedule is 0x308 there and 0x403 here. One code cannot be computed from the other.
    b.add(n + 0x400, 2, 2, 1, xdr_ndmp_sv_set_snap_sched_request, xdr_ndmp_sv_reply);
    b.add(n + 0x401, 2, 2, 1, xdr_ndmp_sv_get_snap_sched_request, xdr_ndmp_sv_get_snap_sched_reply);
    b.add(n + 0x402, 2, 2, 1, xdr_ndmp_sv_get_snap_status_request,
          xdr_ndmp_sv_get_snap_status_reply);
    b.add(n + 0x403, 2, 2, 1, xdr_ndmp_sv_delete_snap_sched_request, xdr_ndmp_sv_reply);
    b.add(n + 0x404, 2, 2, 1, xdr_ndmp_sv_create_snap_request, xdr_ndmp_sv_reply);
    b.add(n + 0x405, 2, 2, 1, xdr_ndmp_sv_get_status_request, xdr_ndmp_sv_get_status_reply);
    b.add(n + 0x406, 2, 2, 1, xdr_ndmp_sv_abort_transfer_request, xdr_ndmp_sv_reply);
    b.add(n + 0x407, 2, 2, 1, xdr_ndmp_svp_recover_backup_request, xdr_ndmp_sv_reply);
    b.add(n + 0x408, 2, 2, 1, xdr_ndmp_sv_release_relationship_request, xdr_ndmp_sv_reply);
    b.add(n + 0x409, 2, 2, 1, kNone, xdr_ndmp_sv_get_access_info_reply);
    b.add(n + 0x40A, 2, 2, 1, xdr_ndmp_sv_set_access_info_request, xdr_ndmp_sv_reply);
    b.add(n + 0x40B, 2, 2, 1, kNone, xdr_ndmp_sv_get_info_reply);
    // These ten codes share one body, so only the code tells the events apart. 0x385 and 0x480 are
    // left out because they carry a different body and get their own rows below. As a result the
    // list is not in ascending code order, and a binary search over it would fail.
    for (uint32_t code :
         {0x380u, 0x381u, 0x382u, 0x383u, 0x384u, 0x386u, 0x387u, 0x481u, 0x482u, 0x483u})
        b.add(n + code, 2, 2, 1, xdr_ndmp_sv_notify_post, kNone);
    b.add(n + 0x385, 2, 2, 1, xdr_ndmp_sv_notify_create_snap_post, kNone);
    b.add(n + 0x480, 2, 2, 1, xdr_ndmp_sv_notify_create_snap_post, kNone);
    // restartable backup, class version 2
    b.add(n + 0x500, 2, 2, 1, kNone, xdr_ndmp_bre_create_context_reply);
    b.add(n + 0x501, 2, 2, 1, xdr_ndmp_bre_delete_context_request, xdr_ndmp_bre_reply);
    b.add(n + 0x502, 2, 2, 1, kNone, xdr_ndmp_bre_reply);
    b.add(n + 0x503, 2, 2, 1, xdr_ndmp_bre_preset_mover_request, xdr_ndmp_bre_reply);
    b.add(n + 0x504, 2, 2, 1, xdr_ndmp_bre_restart_backup_request, xdr_ndmp_bre_reply);
    b.add(n + 0x505, 2, 2, 1, kNone, xdr_ndmp_bre_get_server_info_reply);
    b.add(n + 0x506, 2, 2, 1, kNone, xdr_ndmp_bre_get_context_list_reply);
    b.add(n + 0x507, 2, 2, 1, xdr_ndmp_bre_get_path_info_request, xdr_ndmp_bre_get_path_info_reply);
}

// The product's class, the session utility and the test class.
inline void product(Builder &b)
{
    // Base of the product's own class, so k + 0x101 is 0x20C00101. The first row below and the
    // echo rows lie outside it and give their codes in full.
    constexpr uint32_t k = 0x20C00000;
    // One reply body serves both class versions, although its filter is named for version 1.
    b.add(0x2050FD00, 1, 2, 1, kNone, xdr_ndmp_netapp_util_get_session_reply_v1);
    b.add(k + 0x101, 1, 1, 1, kNone, xdr_ndmp_ws_diag_get_id_reply);
    b.add(k + 0x102, 1, 1, 1, xdr_ndmp_ws_diag_config_request, xdr_ndmp_ws_diag_config_reply);
    b.add(k + 0x103, 1, 1, 1, xdr_ndmp_ws_diag_exec_request, xdr_ndmp_ws_diag_reply);
    b.add(k + 0x200, 1, 1, 0, kNone, xdr_ndmp_sec_reply);
    // These four need authorization, whereas 0x200 and 0x205 on either side of them do not.
    // Folding those two into the loop would change their flag.
    for (uint32_t code : {0x201u, 0x202u, 0x203u, 0x204u})
        b.add(k + code, 1, 1, 1, kNone, xdr_ndmp_sec_reply);
    b.add(k + 0x205, 1, 1, 0, kNone, xdr_ndmp_sec_reply);
    b.add(k + 0x300, 1, 1, 1, xdr_ndmp_kdn_set_credentials_request, xdr_ndmp_kdn_reply);
    b.add(k + 0x301, 1, 1, 1, xdr_ndmp_kdn_set_encryptkey_request, xdr_ndmp_kdn_reply);
    b.add(k + 0x302, 1, 1, 1, xdr_ndmp_kdn_args_request, xdr_ndmp_kdn_args_reply);
    b.add(k + 0x303, 1, 1, 1, xdr_ndmp_kdn_mover_args_request, xdr_ndmp_kdn_reply);
    b.add(k + 0x304, 1, 1, 1, xdr_ndmp_kdn_set_sectionoid_request, xdr_ndmp_kdn_reply);
    b.add(k + 0x306, 1, 1, 1, kNone, xdr_ndmp_kdn_reply);
    b.add(k + 0x307, 1, 1, 1, xdr_ndmp_kdn_mover_setconn_request, xdr_ndmp_kdn_reply);
    b.add(k + 0x358, 1, 1, 1, xdr_ndmp_kdn_notify_stat_data_post, kNone);
    b.add(k + 0x359, 1, 1, 1, xdr_ndmp_kdn_notify_path_data_post, kNone);
    b.add(k + 0x360, 1, 1, 1, xdr_ndmp_kdn_notify_index_data_post, kNone);
    // The second form of the stat data has its own code instead of a higher class version, so
    // 0x358 and 0x361 are both valid in version 1 and each keeps its own body.
    b.add(k + 0x361, 1, 1, 1, xdr_ndmp_kdn_notify_stat_data_v2_post, kNone);
    b.add(k + 0x362, 1, 1, 1, xdr_ndmp_kdn_notify_conn_data_post, kNone);
    b.add(k + 0x380, 1, 1, 1, kNone, xdr_ndmp_kdn_device_xfer_limit_reply);
    b.add(k + 0x381, 1, 1, 1, kNone, xdr_ndmp_kdn_get_iface_list_reply);
    b.add(kTestEchoCode, 1, 1, 1, xdr_ndmp_test_echo_request_v1, xdr_ndmp_test_echo_reply_v1);
    // Has separate request and reply bodies from the version 1 row, so the version must be known
    // before either body can be decoded.
    b.add(kTestEchoCode, 2, 2, 1, xdr_ndmp_test_echo_request_v2, xdr_ndmp_test_echo_reply_v2);
}

} // namespace detail

// Every row without handlers and without the terminating row, in the order
// the tables have always listed them.
inline std::vector<ndmp_msg_row> message_rows()
{
    detail::Builder b;
    // The order of these three calls fixes the order of the rows in every table copied from the
    // result.
    detail::standard(b);
    detail::netapp(b);
    detail::product(b);
    // The move is needed because a member of a local object is not moved implicitly on return;
    // without it the whole vector would be copied.
    return std::move(b.rows);
}

} // namespace kd::ndmp_rows

#endif
