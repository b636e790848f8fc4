// Extension posts: the product's statistics, index, path and connection
// data, the snapshot end posts and the SnapVault notifications.
#include <cstring>

#include "ndmp/client/internal/np_internal.h"

namespace
{

// Flattens the thirteen 64-bit counts of a statistics post into one record, for both kdn_stat_data
// and kdn_stat_data_v2. A pointer's position in q is the index the statistics routine sees:
// entries_scanned lands in counters[0], kbytes_scanned in counters[11], file_kbytes in
// counters[12]. Reordering q changes what each counter means, and the compiler will not notice.
np_stat_record stats_of(const ndmp_kdn_notify_stat_data_post &p)
{
    const ndmp_u_quad *q[] = {&p.entries_scanned, &p.entries_excluded,     &p.entries_skipped,
                              &p.files,           &p.directories,          &p.hardlinks,
                              &p.symlinks,        &p.mount_points_skipped, &p.filesys_errors,
                              &p.unknown_type,    &p.sparse_files,         &p.kbytes_scanned,
                              &p.file_kbytes};
    // Zeroed as a whole, so the extra values read 0 unless kdn_stat_data_v2 fills them afterwards.
    np_stat_record r{};
    // The bound has to match the number of pointers in q; a new count means changing both.
    for (int i = 0; i < 13; ++i)
        r.counters[i] = np__quad_to_int64(*q[i]);
    r.values[0] = p.errors1;
    r.values[1] = p.errors2;
    return r;
}

// Maps a wire status to a reason by its position in the table: 1 gives NP_REASON_SUCCESSFUL, 3
// gives NP_REASON_FAILED. A status of 5 or more, say 7, falls outside the table and becomes
// NP_REASON_UNKNOWN.
int snap_reason(uint32_t status)
{
    static const int kReasons[] = {NP_REASON_NOT_IN_PROGRESS, NP_REASON_SUCCESSFUL,
                                   NP_REASON_SUCCESSFUL_WITH_EXCEPTIONS, NP_REASON_FAILED,
                                   NP_REASON_INTERNAL_ERROR};
    return status < 5 ? kReasons[status] : NP_REASON_UNKNOWN;
}

// What differs between the three snapshot operations. The member pointers tell snap_end which
// state and changed fields of the handle to update, so a single routine serves create, delete and
// recover.
struct SnapOp {
    // Goes into the trace line only; the caller's notify routine gets service instead.
    const char *name;
    int service;
    int32_t np_handle::*state;
    uint8_t np_handle::*changed;
};
const SnapOp kCreate{"create_end", NP_SERVICE_SNAP_CREATE, &np_handle::snap_create_state,
                     &np_handle::snap_create_changed};
const SnapOp kDelete{"delete_end", NP_SERVICE_SNAP_DELETE, &np_handle::snap_delete_state,
                     &np_handle::snap_delete_changed};
const SnapOp kRecover{"recover_end", NP_SERVICE_SNAP_RECOVER, &np_handle::snap_recover_state,
                      &np_handle::snap_recover_changed};

// Common end of a snapshot operation: it translates error and status, keeps the create
// information, traces, calls the notify routine and then marks the operation halted. A null info
// means the post carries none, and snap_info and its valid flag are then left as an earlier create
// set them.
void snap_end(ndmp_connection *c, const SnapOp &op, uint32_t status, uint32_t error,
              const char *info)
{
    bool trace = kd::np::nfy_verbose();
    np_handle *h = kd::np::handle_of(c);
    int code = np__ndmp_to_code(error);
    int reason = snap_reason(status);
    if (info != nullptr) {
        // Statuses 1 and 2 are the two successful outcomes, the second with exceptions. Any other
        // status marks the stored information invalid but leaves its bytes in place. The copy
        // takes the full size of snap_info, so info must point to at least that many bytes.
        if (status == 1 || status == 2) {
            std::memcpy(h->snap_info, info, sizeof h->snap_info);
            h->snap_info_valid = 1;
        } else {
            h->snap_info_valid = 0;
        }
    }
    if (trace) {
        char from[32], rs[40];
        // The trace reads the old state through op.state, so it has to come before the assignment
        // at the end.
        ndmp__Log("Received snap_notify_%s post: state from %s to %s, reason=%s\n", op.name,
                  np__state_to_text(h->*op.state, from), "halted", np__reason_to_text(reason, rs));
        if (code != 0)
            ndmp__Log("    code is 0x%X - %s\n", static_cast<unsigned>(code), er__get_error(code));
    }
    // The routine runs before the handle's state changes: it is told NP_STATE_HALTED as an
    // argument, while the state field still holds the previous value. The snapshot information has
    // already been stored by then.
    if (h->routines.notify != nullptr)
        h->routines.notify(h, op.service, NP_STATE_HALTED, reason, 0, nullptr, code);
    h->*op.state = NP_STATE_HALTED;
    h->*op.changed = 1;
}

// Traces one SnapVault post. A null time_value selects the line without a time, so a time of 0
// from a create-snapshot post is still printed.
void sv_trace(int kind, uint32_t rseq, int code, const uint32_t *time_value)
{
    if (!kd::np::nfy_verbose()) return;
    char k[48];
    const char *text = code == 0 ? "ok" : er__get_error(code);
    if (time_value != nullptr)
        ndmp__Log("Received snapvault notify %s: rseq=%u, timeval=%u, code=%s\n",
                  np__svnp_to_text(kind, k), rseq, *time_value, text);
    else
        ndmp__Log("Received snapvault notify %s: rseq=%u, code=%s\n", np__svnp_to_text(kind, k),
                  rseq, text);
}

// Handler for the SnapVault posts that carry only a sequence number and an error. Kind is fixed at
// compile time and passed on as the second argument of sv_notify, which lets one routine tell the
// posts apart; time and information go out as 0 and null.
template <int Kind> void np__nfy_sv(ndmp_connection *c, void *body)
{
    auto *b = static_cast<ndmp_sv_reply *>(body);
    np_handle *h = kd::np::handle_of(c);
    int code = np__ndmp_to_code(b->error);
    sv_trace(Kind, b->rseq, code, nullptr);
    if (h->routines.sv_notify != nullptr) h->routines.sv_notify(h, Kind, b->rseq, code, 0, nullptr);
}

// Variant for the two create-snapshot posts, which also bring a time and an information block. The
// block is handed over as a pointer into the message body, without a copy made here.
template <int Kind> void np__nfy_sv_create_snap(ndmp_connection *c, void *body)
{
    auto *b = static_cast<ndmp_sv_notify_create_snap_post *>(body);
    np_handle *h = kd::np::handle_of(c);
    int code = np__ndmp_to_code(b->error);
    sv_trace(Kind, b->rseq, code, &b->time_value);
    if (h->routines.sv_notify != nullptr)
        h->routines.sv_notify(h, Kind, b->rseq, code, b->time_value, b->info);
}

// One handler per SnapVault post, named after it.
constexpr ndmp_msg_handler np__nfy_svs_create_snap = np__nfy_sv_create_snap<1>;
// The template number is the kind that sv_notify and the trace text receive, so renumbering a line
// changes what callers see. Kinds 1 and 9 use the create-snapshot body; the others use the plain
// reply body.
constexpr ndmp_msg_handler np__nfy_svs_abort_snap = np__nfy_sv<2>;
constexpr ndmp_msg_handler np__nfy_svs_create_relationship = np__nfy_sv<3>;
constexpr ndmp_msg_handler np__nfy_svs_delete_relationship = np__nfy_sv<4>;
constexpr ndmp_msg_handler np__nfy_svs_restart_relationship = np__nfy_sv<5>;
constexpr ndmp_msg_handler np__nfy_svs_release_relationship = np__nfy_sv<6>;
constexpr ndmp_msg_handler np__nfy_svs_transfer_backup = np__nfy_sv<7>;
constexpr ndmp_msg_handler np__nfy_svs_abort_transfer = np__nfy_sv<8>;
constexpr ndmp_msg_handler np__nfy_svp_create_snap = np__nfy_sv_create_snap<9>;
constexpr ndmp_msg_handler np__nfy_svp_recover_backup = np__nfy_sv<10>;
constexpr ndmp_msg_handler np__nfy_svp_abort_transfer = np__nfy_sv<11>;
constexpr ndmp_msg_handler np__nfy_svp_release_relationship = np__nfy_sv<12>;

} // namespace

namespace kd::np
{

void kdn_stat_data(ndmp_connection *c, void *body)
{
    np_handle *h = handle_of(c);
    if (nfy_verbose()) ndmp__Log("Received kdn_notify_stat_data\n");
    np_stat_record r = stats_of(*static_cast<ndmp_kdn_notify_stat_data_post *>(body));
    if (h->routines.statistics != nullptr) h->routines.statistics(h, r);
}

// The first-version statistics sit inside this post as b->stats, so stats_of does the shared part.
// The device byte counts follow in extra, written at index 0 and read at index 1.
void kdn_stat_data_v2(ndmp_connection *c, void *body)
{
    np_handle *h = handle_of(c);
    if (nfy_verbose()) ndmp__Log("Received kdn_notify_stat_data\n");
    auto *b = static_cast<ndmp_kdn_notify_stat_data_v2_post *>(body);
    np_stat_record r = stats_of(b->stats);
    r.extra[0] = np__quad_to_int64(b->device_bytes_written);
    r.extra[1] = np__quad_to_int64(b->device_bytes_read);
    if (h->routines.statistics != nullptr) h->routines.statistics(h, r);
}

// Passes the index buffer straight from the message body with its length; no copy is made here,
// and without a routine the data is dropped.
void np__kdn_nfy_index_data(ndmp_connection *c, void *body)
{
    np_handle *h = handle_of(c);
    auto *b = static_cast<ndmp_kdn_notify_index_data_post *>(body);
    if (nfy_verbose())
        ndmp__Log("Received kdn_notify_index_data: buffer size:%d\n",
                  static_cast<int>(b->index_data_len));
    if (h->routines.index_data != nullptr)
        h->routines.index_data(h, b->index_data_val, b->index_data_len);
}

void np__kdn_nfy_path_data(ndmp_connection *c, void *body)
{
    np_handle *h = handle_of(c);
    auto *b = static_cast<ndmp_kdn_pval_list *>(body);
    if (nfy_verbose())
        ndmp__Log("Received kdn_notify_path_data: num paths:%d\n", static_cast<int>(b->pvals_len));
    // A list the controller did not take is replaced, not leaked.
    np__free_env_list(&h->path_list);
    np_env *list = nullptr;
    // A zero result is only logged. Whatever part of the list was built is still stored on the
    // handle below.
    if (np__pval_to_env(b->pvals_val, b->pvals_len, &list) == 0)
        ndmp__Log("(np__kdn_nfy_path_data) no memory: path list incomplete\n");
    h->path_list = list;
    h->path_count = static_cast<int32_t>(b->pvals_len);
}

// Converts the wire address and gives it to the conn_data routine. Ownership goes with it: the
// address is freed here only when no routine is installed.
void np__kdn_nfy_conn_data(ndmp_connection *c, void *body)
{
    np_handle *h = handle_of(c);
    if (nfy_verbose()) ndmp__Log("Received kdn_notify_conn_data\n");
    np_addr *a = nullptr;
    int err = 0;
    np__ndmp_to_np_addr(&static_cast<ndmp_kdn_addr_body *>(body)->address, &a, &err);
    if (h->routines.conn_data != nullptr)
        h->routines.conn_data(h, a);
    else
        np__free_addr(&a);
}

// Of the three end posts, only this one hands information to snap_end, so a delete or recover
// cannot disturb what a create left in the handle.
void np__snap_nfy_create_end(ndmp_connection *c, void *body)
{
    auto *b = static_cast<ndmp_snap_notify_create_end_post *>(body);
    snap_end(c, kCreate, b->status, b->error, b->info);
}

void np__snap_nfy_delete_end(ndmp_connection *c, void *body)
{
    auto *b = static_cast<ndmp_snap_notify_end_post *>(body);
    snap_end(c, kDelete, b->status, b->error, nullptr);
}

void np__snap_nfy_recover_end(ndmp_connection *c, void *body)
{
    auto *b = static_cast<ndmp_snap_notify_end_post *>(body);
    snap_end(c, kRecover, b->status, b->error, nullptr);
}

// Finds the handler for a SnapVault message code, or null when the code is not one of these posts,
// which the caller has to test for. The codes do not follow the order of the kinds: 0x20500380
// leads to kind 3 and 0x20500385 to kind 1.
ndmp_msg_handler sv_handler(uint32_t code)
{
    switch (code) {
    case 0x20500385:
        return np__nfy_svs_create_snap;
    case 0x20500386:
        return np__nfy_svs_abort_snap;
    case 0x20500380:
        return np__nfy_svs_create_relationship;
    case 0x20500383:
        return np__nfy_svs_delete_relationship;
    case 0x20500384:
        return np__nfy_svs_restart_relationship;
    case 0x20500387:
        return np__nfy_svs_release_relationship;
    case 0x20500381:
        return np__nfy_svs_transfer_backup;
    case 0x20500382:
        return np__nfy_svs_abort_transfer;
    case 0x20500480:
        return np__nfy_svp_create_snap;
    case 0x20500482:
        return np__nfy_svp_recover_backup;
    case 0x20500481:
        return np__nfy_svp_abort_transfer;
    case 0x20500483:
        return np__nfy_svp_release_relationship;
    default:
        return nullptr;
    }
}

} // namespace kd::np
