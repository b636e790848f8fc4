// NetApp class 0x2050: snapshots, SnapVault, restartable backup and the
// session utility. The fields the system only passes through keep their
// wire order and width; their meaning is the NetApp server's.
#include "ndmp/common/xdr/internal/ndmp_xdr_prims.h"

using namespace kd::ndmp;

extern "C" {

// ---- snapshots ----

bool_t xdr_ndmp_snap_create_request(XDR *x, ndmp_string_pair *p)
{
    // The shared pair routine sets the layout of the snapshot create and rename requests and of
    // several SnapVault requests, so a change to it alters all of those messages at once.
    return xdr_ndmp_string_pair(x, p);
}
bool_t xdr_ndmp_snap_delete_request(XDR *x, ndmp_string_body *p)
{
    return text(x, &p->text);
}

bool_t xdr_ndmp_snap_recover_request(XDR *x, ndmp_snap_recover_request *p)
{
    // The flags have no fixed offset, because the snapshot name and the counted list before them
    // both vary in length. A reader has to go through the whole list to reach them.
    return text(x, &p->snapshot) && array(x, &p->names_val, &p->names_len, xdr_ndmp_name) &&
           u32(x, &p->flags);
}

bool_t xdr_ndmp_snap_rename_request(XDR *x, ndmp_string_pair *p)
{
    return xdr_ndmp_string_pair(x, p);
}

bool_t xdr_ndmp_snap_get_server_info_reply(XDR *x, ndmp_snap_get_server_info_reply *p)
{
    // The literal 5 has to agree with the value array in the struct and with the peer's layout.
    // The values follow even when error is nonzero.
    return u32(x, &p->error) && words(x, p->value, 5);
}

bool_t xdr_ndmp_snap_get_snapshot_names_request(XDR *x, ndmp_string_body *p)
{
    return text(x, &p->text);
}

bool_t xdr_ndmp_snap_get_snapshot_names_reply(XDR *x, ndmp_snap_get_snapshot_names_reply *p)
{
    // The elements are plain strings, so text_elem is passed here, unlike the recover request,
    // whose elements are name records. An empty list still sends its count of zero.
    return u32(x, &p->error) && array(x, &p->names_val, &p->names_len, text_elem);
}

bool_t xdr_ndmp_snap_get_snapshot_state_request(XDR *x, ndmp_string_body *p)
{
    return text(x, &p->text);
}

bool_t xdr_ndmp_snap_get_snapshot_state_reply(XDR *x, ndmp_snap_get_snapshot_state_reply *p)
{
    // The size of info comes from its declaration: sizeof works only because info is an array
    // member, and resizing it would change the wire layout. The whole body is transferred even
    // when error or invalid is set, so the sender has to give every field a value that can be
    // encoded.
    return u32(x, &p->error) && u32(x, &p->invalid) && text(x, &p->of) &&
           u16(x, &p->used_percent) && u16(x, &p->total_percent) && u32(x, &p->taken_at) &&
           fixed(x, p->info, sizeof p->info) && u16(x, &p->busy) && u16(x, &p->dependency);
}

bool_t xdr_ndmp_snap_get_cdr_op_state_request(XDR *x, ndmp_snap_get_cdr_op_state_request *p)
{
    return u32(x, &p->operation);
}

bool_t xdr_ndmp_snap_get_cdr_op_state_reply(XDR *x, ndmp_snap_get_cdr_op_state_reply *p)
{
    return u32(x, &p->error) && u32(x, &p->state) && quad(x, &p->value1) && quad(x, &p->value2) &&
           quad(x, &p->value3) && u32(x, &p->value4);
}

bool_t xdr_ndmp_snap_get_snapshot_path_request(XDR *x, ndmp_string_body *p)
{
    return text(x, &p->text);
}

bool_t xdr_ndmp_snap_get_snapshot_path_reply(XDR *x, ndmp_snap_get_snapshot_path_reply *p)
{
    return u32(x, &p->error) && u16(x, &p->max_snapshots) && u32(x, &p->path_type) &&
           text(x, &p->path);
}

bool_t xdr_ndmp_snap_set_reserve_request(XDR *x, ndmp_snap_set_reserve_request *p)
{
    return text(x, &p->file_system) && u16(x, &p->reserve);
}

bool_t xdr_ndmp_snap_get_reserve_info_request(XDR *x, ndmp_string_body *p)
{
    return text(x, &p->text);
}

bool_t xdr_ndmp_snap_get_reserve_info_reply(XDR *x, ndmp_snap_get_reserve_info_reply *p)
{
    return u32(x, &p->error) && quad(x, &p->reserved_kbytes) && u16(x, &p->reserved_percent);
}

// Shared by the set request and the info reply, which keeps the two identical on the wire. The
// hours list sits in the middle with its own count, and XDR widens each 16-bit element to four
// bytes: hours 8 and 12 take 4 + 2*4 = 12 bytes, and days follows directly.
static bool schedule(XDR *x, ndmp_snap_schedule *p)
{
    return u16(x, &p->count1) && u16(x, &p->count2) && u16(x, &p->count3) &&
           array(x, &p->hours_val, &p->hours_len, u16_elem) && u32(x, &p->days) &&
           u16(x, &p->value) && text(x, &p->text);
}

bool_t xdr_ndmp_snap_set_schedule_request(XDR *x, ndmp_snap_set_schedule_request *p)
{
    return text(x, &p->file_system) && schedule(x, &p->schedule);
}

bool_t xdr_ndmp_snap_get_schedule_info_request(XDR *x, ndmp_string_body *p)
{
    return text(x, &p->text);
}

bool_t xdr_ndmp_snap_get_schedule_info_reply(XDR *x, ndmp_snap_get_schedule_info_reply *p)
{
    return u32(x, &p->error) && schedule(x, &p->schedule);
}

bool_t xdr_ndmp_snap_dir_list_request(XDR *x, ndmp_snap_dir_list_request *p)
{
    return text(x, &p->path) && u32(x, &p->end_listing) && u32(x, &p->max_entries);
}

bool_t xdr_ndmp_snap_dir_list_reply(XDR *x, ndmp_snap_dir_list_reply *p)
{
    // The entries reuse xdr_ndmp_file, the element routine of the file history post, so a change
    // there reaches directory listings too.
    return u32(x, &p->error) && array(x, &p->entries_val, &p->entries_len, xdr_ndmp_file) &&
           u32(x, &p->flags);
}
NDMP_ERROR_REPLY(snap_reply)

bool_t xdr_ndmp_snap_notify_create_end_post(XDR *x, ndmp_snap_notify_create_end_post *p)
{
    return u32(x, &p->status) && u32(x, &p->error) && fixed(x, p->info, sizeof p->info);
}

bool_t xdr_ndmp_snap_notify_delete_end_post(XDR *x, ndmp_snap_notify_end_post *p)
{
    // Here status comes before error, unlike the snapshot replies, which begin with error.
    return u32(x, &p->status) && u32(x, &p->error);
}

bool_t xdr_ndmp_snap_notify_recover_end_post(XDR *x, ndmp_snap_notify_end_post *p)
{
    return u32(x, &p->status) && u32(x, &p->error);
}

// ---- SnapVault ----

bool_t xdr_ndmp_sv_tcp_addr(XDR *x, ndmp_sv_tcp_addr *p)
{
    // The addr_env list lies inside each address, and the address is itself an element of the list
    // in xdr_ndmp_sv_tcp_addr_a. Two addresses with three entries each therefore run xdr_ndmp_pval
    // six times.
    return u32(x, &p->ip_addr) && u32(x, &p->port) && text(x, &p->host_name) &&
           array(x, &p->addr_env_val, &p->addr_env_len, xdr_ndmp_pval);
}

bool_t xdr_ndmp_sv_tcp_addr_a(XDR *x, ndmp_sv_tcp_addr_a *p)
{
    return array(x, &p->addrs_val, &p->addrs_len, xdr_ndmp_sv_tcp_addr);
}

bool_t xdr_ndmp_sv_snap_sched_item(XDR *x, ndmp_sv_snap_sched_item *p)
{
    return text(x, &p->text1) && text(x, &p->text2) && u32(x, &p->value1) && text(x, &p->text3) &&
           text(x, &p->text4) && u32(x, &p->value2);
}

bool_t xdr_ndmp_sv_status(XDR *x, ndmp_sv_status *p)
{
    // The field named value is the one signed number in this record and needs i32, so that a value
    // such as -1 stays negative.
    return text(x, &p->text1) && text(x, &p->text2) && text(x, &p->text3) && text(x, &p->text4) &&
           u32(x, &p->state) && i32(x, &p->value) && u32(x, &p->status) && quad(x, &p->quad);
}

bool_t xdr_ndmp_sv_snap_status_item(XDR *x, ndmp_sv_snap_status_item *p)
{
    return text(x, &p->text1) && text(x, &p->text2) && u32(x, &p->status);
}

bool_t xdr_ndmp_svs_client_status_item(XDR *x, ndmp_svs_client_status_item *p)
{
    return text(x, &p->text1) && text(x, &p->text2) && text(x, &p->text3) && u32(x, &p->value1) &&
           u32(x, &p->value2);
}

bool_t xdr_ndmp_sv_reply(XDR *x, ndmp_sv_reply *p)
{
    // Error and rseq also open the other SnapVault replies below, so a receiver can read these 8
    // bytes the same way whichever body follows.
    return u32(x, &p->error) && u32(x, &p->rseq);
}

bool_t xdr_ndmp_svs_create_relationship_request(XDR *x, ndmp_svs_create_relationship_request *p)
{
    return text(x, &p->text1) && text(x, &p->text2) && text(x, &p->text3) && u32(x, &p->value1) &&
           u32(x, &p->value2) && xdr_ndmp_sv_tcp_addr_a(x, &p->addrs);
}

bool_t xdr_ndmp_svs_modify_relationship_request(XDR *x, ndmp_svs_create_relationship_request *p)
{
    // Modify takes the same body as create, so a field added for one is added for both.
    return xdr_ndmp_svs_create_relationship_request(x, p);
}

bool_t xdr_ndmp_svs_transfer_backup_request(XDR *x, ndmp_svs_transfer_backup_request *p)
{
    // The number lies between the two strings here but after both in the abort request, so the two
    // bodies are not interchangeable although they hold the same kinds of fields. An XDR string is
    // a length word plus bytes padded to a multiple of four: a five-letter text1 takes 4 + 8 = 12
    // bytes, which puts value at byte 12.
    return text(x, &p->text1) && u32(x, &p->value) && text(x, &p->text2);
}

bool_t xdr_ndmp_sv_abort_transfer_request(XDR *x, ndmp_sv_abort_transfer_request *p)
{
    return text(x, &p->text1) && text(x, &p->text2) && u32(x, &p->value);
}

bool_t xdr_ndmp_svs_delete_relationship_request(XDR *x, ndmp_string_body *p)
{
    return text(x, &p->text);
}
bool_t xdr_ndmp_svs_restart_relationship_request(XDR *x, ndmp_string_body *p)
{
    return text(x, &p->text);
}

bool_t xdr_ndmp_sv_set_snap_sched_request(XDR *x, ndmp_sv_set_snap_sched_request *p)
{
    return xdr_ndmp_sv_snap_sched_item(x, &p->item);
}

bool_t xdr_ndmp_sv_get_snap_sched_request(XDR *x, ndmp_string_pair *p)
{
    return xdr_ndmp_string_pair(x, p);
}

bool_t xdr_ndmp_sv_get_snap_sched_reply(XDR *x, ndmp_sv_get_snap_sched_reply *p)
{
    // The list is transferred even when error is set, so a failed query has to leave items_len at
    // zero or supply valid items. With no items the reply is 12 bytes: error, rseq and the count.
    return u32(x, &p->error) && u32(x, &p->rseq) &&
           array(x, &p->items_val, &p->items_len, xdr_ndmp_sv_snap_sched_item);
}

bool_t xdr_ndmp_sv_delete_snap_sched_request(XDR *x, ndmp_string_pair *p)
{
    return xdr_ndmp_string_pair(x, p);
}
bool_t xdr_ndmp_sv_create_snap_request(XDR *x, ndmp_string_pair *p)
{
    return xdr_ndmp_string_pair(x, p);
}
bool_t xdr_ndmp_sv_get_status_request(XDR *x, ndmp_string_body *p)
{
    return text(x, &p->text);
}

bool_t xdr_ndmp_sv_get_status_reply(XDR *x, ndmp_sv_get_status_reply *p)
{
    return u32(x, &p->error) && u32(x, &p->rseq) &&
           array(x, &p->items_val, &p->items_len, xdr_ndmp_sv_status);
}

bool_t xdr_ndmp_sv_get_snap_status_request(XDR *x, ndmp_string_pair *p)
{
    return xdr_ndmp_string_pair(x, p);
}

bool_t xdr_ndmp_sv_get_snap_status_reply(XDR *x, ndmp_sv_get_snap_status_reply *p)
{
    return u32(x, &p->error) && u32(x, &p->rseq) &&
           array(x, &p->items_val, &p->items_len, xdr_ndmp_sv_snap_status_item);
}

bool_t xdr_ndmp_svs_get_client_status_request(XDR *x, ndmp_string_body *p)
{
    return text(x, &p->text);
}

bool_t xdr_ndmp_svs_get_client_status_reply(XDR *x, ndmp_svs_get_client_status_reply *p)
{
    return u32(x, &p->error) && u32(x, &p->rseq) &&
           array(x, &p->items_val, &p->items_len, xdr_ndmp_svs_client_status_item);
}

bool_t xdr_ndmp_sv_get_access_info_reply(XDR *x, ndmp_sv_get_access_info_reply *p)
{
    return u32(x, &p->error) && u32(x, &p->rseq) && text(x, &p->access);
}

bool_t xdr_ndmp_sv_set_access_info_request(XDR *x, ndmp_string_body *p)
{
    return text(x, &p->text);
}

bool_t xdr_ndmp_sv_get_info_reply(XDR *x, ndmp_sv_get_info_reply *p)
{
    // The three enum lists and the address list each carry their own count, so an empty one still
    // holds its place. With all four empty, the counts alone take 16 bytes after the fixed values.
    return u32(x, &p->error) && u32(x, &p->rseq) && words(x, p->value, 4) &&
           array(x, &p->list1_val, &p->list1_len, enum_elem) &&
           array(x, &p->list2_val, &p->list2_len, enum_elem) &&
           array(x, &p->list3_val, &p->list3_len, enum_elem) &&
           array(x, &p->addrs_val, &p->addrs_len, xdr_ndmp_sv_tcp_addr);
}

bool_t xdr_ndmp_svs_abort_snap_request(XDR *x, ndmp_string_pair *p)
{
    return xdr_ndmp_string_pair(x, p);
}

bool_t xdr_ndmp_sv_release_relationship_request(XDR *x, ndmp_sv_string_triple *p)
{
    return text(x, &p->text1) && text(x, &p->text2) && text(x, &p->text3);
}

bool_t xdr_ndmp_svp_recover_backup_request(XDR *x, ndmp_svp_recover_backup_request *p)
{
    return text(x, &p->text1) && text(x, &p->text2) && text(x, &p->text3) && text(x, &p->text4) &&
           u32(x, &p->value) && u32(x, &p->granularity) && u32(x, &p->method) &&
           xdr_ndmp_sv_tcp_addr_a(x, &p->addrs);
}

bool_t xdr_ndmp_sv_notify_create_snap_post(XDR *x, ndmp_sv_notify_create_snap_post *p)
{
    // Begins with the same two words as xdr_ndmp_sv_reply, then a time word, so info starts at
    // byte 12. Its length is set by the array's declaration in the struct.
    return u32(x, &p->error) && u32(x, &p->rseq) && u32(x, &p->time_value) &&
           fixed(x, p->info, sizeof p->info);
}

bool_t xdr_ndmp_sv_notify_post(XDR *x, ndmp_sv_reply *p)
{
    return xdr_ndmp_sv_reply(x, p);
}

// ---- restartable backup ----

static bool context(XDR *x, ndmp_bre_context *p)
{
    // The context is transferred as counted raw bytes and is not parsed here, so the create reply,
    // the delete and restart requests and the context list all carry it in one form.
    return bytes(x, &p->context_val, &p->context_len);
}

bool_t xdr_ndmp_bre_create_context_reply(XDR *x, ndmp_bre_create_context_reply *p)
{
    return u32(x, &p->error) && context(x, &p->context);
}

bool_t xdr_ndmp_bre_delete_context_request(XDR *x, ndmp_bre_delete_context_request *p)
{
    return context(x, &p->context);
}

bool_t xdr_ndmp_bre_preset_mover_request(XDR *x, ndmp_bre_preset_mover_request *p)
{
    return quad(x, &p->bytes_moved) && u32(x, &p->record_num);
}

// A tagged union: the type word picks the member of u that is transferred. When encoding, the
// caller must set type to match the member it filled, since the routine goes by type alone.
bool_t xdr_ndmp_bre_fh_data(XDR *x, ndmp_bre_fh_data *p)
{
    // The type has to go first, because decoding fills p->type here and the switch depends on it.
    if (!u32(x, &p->type)) return 0;
    switch (p->type) {
    case NDMP_BRE_FH_NODE:
        return xdr_ndmp_node(x, &p->u.node);
    case NDMP_BRE_FH_FILE:
        return xdr_ndmp_file(x, &p->u.file);
    default:
        // An unknown type fails the transfer, as the layout of what follows cannot be known. The
        // type word has already been moved by then, and the failure also ends the restart request
        // that contains this record.
        return 0;
    }
}

bool_t xdr_ndmp_bre_restart_backup_request(XDR *x, ndmp_bre_restart_backup_request *p)
{
    // The position comes last, so a failure there leaves the context already transferred. After a
    // failed decode the context may own memory that the caller still has to release.
    return context(x, &p->context) && quad(x, &p->bytes_moved) &&
           xdr_ndmp_bre_fh_data(x, &p->position);
}

bool_t xdr_ndmp_bre_get_server_info_reply(XDR *x, ndmp_bre_get_server_info_reply *p)
{
    return u32(x, &p->error) && words(x, p->value, 4);
}

bool_t xdr_ndmp_bre_context_state(XDR *x, ndmp_bre_context_state *p)
{
    return context(x, &p->context) && u32(x, &p->time_stamp) && u32(x, &p->flags) &&
           text(x, &p->bu_type) && array(x, &p->env_val, &p->env_len, xdr_ndmp_pval) &&
           u32(x, &p->halt_reason);
}

bool_t xdr_ndmp_bre_get_context_list_reply(XDR *x, ndmp_bre_get_context_list_reply *p)
{
    // Each entry holds its own byte string, text and environment list, so releasing a decoded
    // reply has to go through the element routine and not just drop the outer array.
    return u32(x, &p->error) &&
           array(x, &p->contexts_val, &p->contexts_len, xdr_ndmp_bre_context_state);
}

bool_t xdr_ndmp_bre_get_path_info_request(XDR *x, ndmp_bre_get_path_info_request *p)
{
    return text(x, &p->path);
}

bool_t xdr_ndmp_bre_get_path_info_reply(XDR *x, ndmp_bre_get_path_info_reply *p)
{
    return u32(x, &p->error) && u32(x, &p->flags);
}
NDMP_ERROR_REPLY(bre_reply)

// ---- session utility ----

bool_t xdr_ndmp_netapp_util_get_session_reply_v1(XDR *x, ndmp_netapp_util_get_session_reply_v1 *p)
{
    return u32(x, &p->error) && u32(x, &p->session_id);
}

} // extern "C"
