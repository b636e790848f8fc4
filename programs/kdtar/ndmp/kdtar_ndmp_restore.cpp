// The NDMP restore of another maker's image: one restore operation per
// EDCF tree that holds something asked for, over the session's mover and
// data service.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/messaging/message_output.h"
#include "platform/errors/errors.h"
#include "programs/kdtar/internal/kdtar_internal.h"
#include "programs/kdtar/kdtar_device_ops.h"
#include "programs/kdtar/kdtar_index.h"
#include "programs/kdtar/ndmp/kdtar_ndmp_backup.h"
#include "programs/kdtar/ndmp/kdtar_ndmp_restore.h"

namespace
{

// Drives restores through an NDMP mover and data service, either tree by tree from an EDCF or as
// one operation for a KDN image. Both entry functions put the drive in SCSI mode, check the tape
// position, hand a prepared environment to run_operation and free it afterwards. run_operation
// switches the drive to tape reading, gets the mover listening, starts the data service and waits
// in the monitor. The steps share the session, restore state and backup state; current_block
// carries the tape position from one tree to the next.
constexpr int kStatusNoEdcf = 6, kStatusSystem = 9, kStatusNothing = 2;

qtarndmp_restore_monitor_fn g_monitor = nullptr;

// Maps the error of a refused request to an exit status: illegal arguments give 17, missing
// authorization 18, and every other error 21.
int refusal_status(int err)
{
    if (err == NP_ERR_ILLEGAL_ARGS) return 17;
    if (err == NP_ERR_NOT_AUTHORIZED) return 18;
    return 21;
}

// Only the local connection type is translated. Other values go to the mover unchanged, so they
// have to be NDMP address types already.
uint32_t listen_type(const qtarndmp_session *s)
{
    if (s->conn_type == QTARNDMP_CONN_LOCAL) return NP_ADDR_LOCAL;
    return static_cast<uint32_t>(s->conn_type);
}

// One restore operation: of a tree (its names and environment planned, the
// tape at its first block), or with tree null of a KDN image for the
// BEGINTREE groups of env.
int run_operation(const qtarndmp_edcf_tree *tree, np_env *env, np_rname *names,
                  np_mover_state *final_out = nullptr)
{
    const char *tag = tree ? "RNPC" : "RONPC";
    qtarndmp_session *s = qtarndmp__session();
    qtarndmp_restore_state *r = qtarndmp__restore_state();
    // Without a separate data connection, one server plays both parts and the mover's connection
    // also carries the data requests.
    qnp_connection *mover = s->mover, *data = s->data ? s->data : s->mover;
    int err = 0;
    if (int st = qtarndmp__set_tape_mode(QNP_DEV_TAPE_READ)) return st;
    np_mover_state ms{};
    if (int st = qtarndmp__mover_state(&ms)) return st;
    // Only the state is needed from this query, so the address that came with it is freed before
    // any return below.
    np__free_addr(&ms.address);
    if (ms.state != NP_STATE_IDLE) {
        cverror("NDMP mover is not idle; can't start restore\n");
        return kStatusSystem;
    }
    if (!np__mover_set_record_size(mover->np, static_cast<uint32_t>(r->record_size), &err)) {
        cverror("can't set NDMP mover record size - %s\n", er__get_error(err));
        return refusal_status(err);
    }
    // Filled in by listen and owned by this function until the data service has started; a failed
    // start passes it to qtarndmp__abandon_start instead.
    np_addr *addr = nullptr;
    auto listen = [&]() {
        if (np__mover_listen(mover->np, NP_MOVER_RECOVER, listen_type(s), &addr, &err)) {
            qtarndmp__mover_listening();
            return 0;
        }
        cverror("can't tell NDMP mover to listen - %s\n", er__get_error(err));
        return refusal_status(err);
    };
    // The listen request has two possible places: up to version 3 it comes before the mover window
    // is set, from version 4 on after it. Exactly one of the two runs when nothing fails, so addr
    // is ready for the data service below.
    if (mover->version <= 3)
        if (int st = listen()) return st;
    for (const np_env *e = env; e; e = e->next)
        cvdebugnt("    %s: env %s=%s\n", tag, e->name, e->value);
    // The mover's window search walks the tree's sections by index.
    std::vector<qtarndmp_section> sections;
    for (const qtarndmp_edcf_section *e = tree ? tree->sections : nullptr; e; e = e->next) {
        qtarndmp_section one{};
        std::snprintf(one.volume_id, sizeof one.volume_id, "%s",
                      e->volume_id != nullptr ? e->volume_id : "");
        one.number = e->number;
        one.cumulative_bytes = e->cum_bytes_eos;
        sections.push_back(one);
    }
    // With no tree, or a tree without sections, the session gets a null pointer, a count of 0 and
    // a current section of -1; otherwise the search starts at section 0. The array belongs to the
    // local vector, which must not grow once its address is handed out.
    s->sections = sections.empty() ? nullptr : sections.data();
    s->section_count = static_cast<int>(sections.size());
    s->current_section = s->section_count > 0 ? 0 : -1;
    s->previous_section = -1;
    s->dar = tree && r->dar_flags == 0;
    int st = qtarndmp__set_mover_window_for_recovery(tree ? 0 : 1);
    if (st == 0 && mover->version >= 4) st = listen();
    np_tape_state ts{};
    if (st == 0 && qtarndmp__tape_state(&ts) == 0)
        cvdebugnt("    %s: tape fileno/blockno before restore are %u/%u\n", tag, ts.file_num,
                  ts.block_num);
    // From version 3 on the data service connects to the mover in a request of its own. A version
    // 2 service gets the address with the start request instead.
    if (st == 0 && data->version >= 3 && !np__data_connect(data->np, addr, &err)) {
        cverror("data service cannot connect to mover - %s\n", er__get_error(err));
        st = refusal_status(err);
    }
    if (st == 0 && !tree && s->data_id.server_type == QNP_SERVER_KELDRIN) {
        // Our own clients' images carry no NDMP type in their label, and
        // our data service reads only its tar images.
        if (s->butype[0] == '\0') std::snprintf(s->butype, sizeof s->butype, "tar");
        // The options are copied to a list owned here, because qtarndmp__send_kdn_args takes the
        // address of the list head; the shared option list stays as it is. The copy is freed
        // whether or not the sending worked.
        np_env *options = nullptr;
        for (const np_env *e = *qtar__option_env(); e; e = e->next)
            np__add_env_dupok(&options, e->name, e->value);
        st = qtarndmp__send_kdn_args(data, &options);
        np__free_env_list(&options);
    }
    if (st == 0) {
        // The mover may have moved the whole image and halted already.
        if (mover->mover.state != NP_STATE_HALTED) mover->mover.state = NP_STATE_ACTIVE;
        data->data.state = NP_STATE_ACTIVE;
        cvdebugnt("    %s: issuing NDMP_DATA_START_RECOVER\n", tag);
        if (!np__data_start_recover(data->np, s->butype, env, names,
                                    data->version == 2 ? addr : nullptr, &err)) {
            cverror("can't tell NDMP data service on %s to start restore - %s\n",
                    data->conn_text ? data->conn_text : "the data server", er__get_error(err));
            st = qtarndmp__data_failed(data, err, refusal_status(err));
        }
    }
    // A failed start frees the drive the listening mover holds (it did not
    // fail).
    if (st) return qtarndmp__abandon_start(&addr, st);
    np__free_addr(&addr);
    // The data service reports files by the names it was sent; its
    // complaints name the user's.
    std::vector<const char *> sent, users;
    for (const qtarndmp_path_map *m = r->path_map; m; m = m->next) {
        sent.push_back(m->ndmp_path);
        users.push_back(m->user_path);
    }
    // The two arrays run in parallel: entry i of one is the sent name, entry i of the other the
    // user's name for it. They borrow their strings from the path map, so the map must outlive the
    // monitor.
    s->restore_sent = sent.data();
    s->restore_users = users.data();
    s->restore_count = static_cast<int>(sent.size());
    // A volume change during the restore is judged against the volume the
    // data started on.
    qtarndmp_backup *b = qtarndmp__backup();
    qtarndmp_label_info label{};
    if (b->volume.label != nullptr) b->volume.label(&label);
    // Without a label callback the label stays zeroed, and an empty volume name is saved.
    std::snprintf(b->saved_vid, sizeof b->saved_vid, "%s", label.volume_id);
    np_mover_state final_state{};
    // A monitor that was set takes no arguments and fills in no final state, so final_out then
    // receives zeros.
    st = g_monitor ? g_monitor() : qtarndmp__monitor(nullptr, &final_state);
    np__free_addr(&final_state.address);
    if (final_out != nullptr) *final_out = final_state;
    // These pointed into vectors local to this call and would dangle after the return.
    s->restore_sent = s->restore_users = nullptr;
    s->restore_count = 0;
    s->sections = nullptr;
    s->section_count = 0;
    np_tape_state after{};
    if (qtarndmp__tape_state(&after) == 0) {
        if (after.file_num == ts.file_num) {
            // Within one tape file the position moves by the blocks read: from tape block 10 to
            // 250, a current_block of 5 becomes 245.
            r->current_block += after.block_num - ts.block_num;
        } else {
            cvdebugnt("    %s: NDMP read-ahead positioned tape past filemark%s\n", tag,
                      tree ? "; backing up" : "");
        }
        if (tree)
            cvdebugnt("    RNPC: the section-relative block number at end of restore is 0x%X\n",
                      static_cast<unsigned>(r->current_block));
    }
    return st;
}

// Runs before an operation, so that sections of an earlier one are not counted, and again after
// it.
void free_volume_lists(qtarndmp_backup *b)
{
    tx__free_text_list(&b->s_vids);
    tx__free_text_list(&b->s_vtags);
    tx__free_text_list(&b->s_vol_start_pos);
    b->eov_count = 0;
}

// An indexed restore keeps, as a backup does, where each volume section of
// the image starts and what it holds, for the image's VDW lines: the
// volume the data start on is its first.
int start_volume_lists(qtarndmp_backup *b)
{
    free_volume_lists(b);
    if (int st = qtarndmp__add_volume_start(b, "RONPC"); st != 0) return st;
    return qtarndmp__add_volume_label(b, 1, "RONPC");
}

// The end of the data closes the last section; the image's VDW lines then
// name every section's volume, start and blocks.
void write_volume_lines(qtarndmp_backup *b, const np_mover_state &final_state, int record_size)
{
    // The bound keeps the write inside the arrays. With eov_count at 1, the final totals go in
    // slot 1 and the count becomes 2; bytes then gets four entries, two for each section with the
    // upper half first.
    if (b->eov_count < QTARNDMP_EOV_MAX) {
        b->eov_bytes[b->eov_count] = final_state.bytes_moved;
        b->eov_records[b->eov_count] = final_state.record_number;
        b->eov_count++;
    }
    std::vector<uint64_t> bytes;
    for (int i = 0; i < b->eov_count; ++i) {
        bytes.push_back(b->eov_bytes[i] >> 32);
        bytes.push_back(b->eov_bytes[i]);
    }
    // A list that was never started is passed on as a null array with a count of 0.
    auto entries = [](const tx_text_list *l) {
        return l != nullptr ? const_cast<const char *const *>(l->entries) : nullptr;
    };
    auto count = [](const tx_text_list *l) { return l != nullptr ? l->count : 0; };
    qtar__vdw_tree_lines(nullptr, entries(b->s_vids), count(b->s_vids), entries(b->s_vtags),
                         count(b->s_vtags), entries(b->s_vol_start_pos), count(b->s_vol_start_pos),
                         bytes.data(), static_cast<int>(bytes.size()), record_size);
}

} // namespace

// The setting is global and lasts for later restores too; null brings back qtarndmp__monitor.
extern "C" void qtarndmp__set_restore_monitor(qtarndmp_restore_monitor_fn monitor)
{
    g_monitor = monitor;
}

extern "C" int qtarndmp__restore(const qtarndmp_edcf_tree *trees)
{
    qtarndmp_restore_state *r = qtarndmp__restore_state();
    qtarndmp__free_path_map();
    // Stays the result when no tree holds anything asked for.
    int result = kStatusNothing;
    if (!trees) {
        cverror("no valid EDCF data exist on tape or the administrative server for this\n");
        cverrornt("backup.  This is probably because the backup that produced this backup image\n");
        cverrornt("file failed and incomplete data were saved.\n");
        return kStatusNoEdcf;
    }
    cvdebugnt("    RNPC: begin NDMP data restore\n");
    const qtar_options *o = kd::qtar::session().opts;
    qtar_name *names = o ? o->names : nullptr;
    bool any = false;
    for (const qtarndmp_edcf_tree *t = trees; t; t = t->next) {
        np_env *env = nullptr;
        np_rname *rnames = nullptr;
        if (!qtarndmp__plan_tree(t, names, &env, &rnames)) continue;
        any = true;
        // Spacing is done by this program's own device calls, so the drive goes to SCSI mode
        // first; run_operation then changes it to tape reading.
        int st = qtarndmp__set_tape_mode(QNP_DEV_SCSI);
        // Block 0 stands for a lost position, from which no distance to the tree can be worked
        // out.
        if (st == 0 && r->current_block == 0) {
            cverror("an earlier error has made it impossible to continue the restore\n");
            st = kStatusSystem;
        }
        if (st == 0 && r->current_block != t->first_block) {
            // The sign picks the direction and the size is the count: from block 101 to a first
            // block of 501, delta is 400 and the tape spaces forward 400 blocks. When the two are
            // equal the tape is not moved.
            const int64_t delta = static_cast<int64_t>(t->first_block - r->current_block);
            cvdebugnt("    RNPC: spacing %s 0x%X tape blocks to position to desired NDMP data\n",
                      delta > 0 ? "forward" : "backward",
                      static_cast<unsigned>(delta > 0 ? delta : -delta));
            wst_status ws{};
            if (qtar__dev_op(delta > 0 ? WST_OP_SR : WST_OP_BSR,
                             static_cast<int>(delta > 0 ? delta : -delta), &ws) < 0)
                st = kStatusSystem;
            else
                r->current_block = t->first_block;
        }
        if (st == 0) st = run_operation(t, env, rnames);
        result = st;
        np__free_env_list(&env);
        np__free_rname_list(&rnames);
        // Freed only now because run_operation hands the monitor pointers into this map.
        qtarndmp__free_path_map();
        qtarndmp__set_tape_mode(QNP_DEV_SCSI);
    }
    if (!any) {
        cvwarn("you asked for data not stored in this archive; the trees here are named:\n");
        for (const qtarndmp_edcf_tree *t = trees; t; t = t->next)
            cvwarnnt("          %s\n", t->path);
    }
    qtarndmp__set_tape_mode(QNP_DEV_SCSI);
    return result;
}

extern "C" int qtarndmp__kdn_restore(const qtar_name *first)
{
    qtarndmp_restore_state *r = qtarndmp__restore_state();
    qtarndmp__free_path_map();
    cvdebugnt("    RONPC: begin KDN NDMP data restore\n");
    const qtarndmp_session *s = qtarndmp__session();
    qtarndmp_backup *b = qtarndmp__backup();
    if (s->index) {
        // The lists may be partly built when this fails, so they are freed before the status is
        // returned.
        if (int st = start_volume_lists(b)) {
            free_volume_lists(b);
            return st;
        }
    }
    np_env *env = nullptr;
    bool ok = true;
    const bool by_positions = kd::qtar::session().position_state != 0;
    // In position mode only the first name is used, whatever follows it; otherwise each name in
    // the chain adds its own entry.
    for (const qtar_name *n = first; n && ok; n = by_positions ? nullptr : n->next) {
        std::string pos;
        char hex[3];
        for (int i = 0; i < n->position_len; ++i) {
            // Two digits for each byte, leading zero kept: bytes 0x0A and 0x1F become 0A1F.
            std::snprintf(hex, sizeof hex, "%02X", n->position[i]);
            pos += hex;
        }
        qtarndmp_tree_entry e{};
        e.path = n->name;
        e.level = n->level;
        e.cd = n->chdir;
        e.as = n->restore_as;
        e.position_len = n->position_len;
        e.inode = n->inode;
        // e only borrows its strings, and pos ends with this pass of the loop, so the pointer is
        // good just for the call below.
        e.position = pos.empty() ? nullptr : pos.c_str();
        e.flags = (n->completion & QTAR_PATH_FOUND) ? QTARNDMP_TREE_FOUND : 0;
        // The last entry must carry this flag; in position mode that is the first name, even when
        // others follow it in the chain.
        if (!n->next || by_positions) e.flags |= QTARNDMP_TREE_IS_LAST;
        ok = qtarndmp__tree_env(&e, &env) != 0;
    }
    // The record size is in bytes and the variable in units of 1024, so 262144 is sent as 256.
    // Once ok is false the later additions are skipped and the shared failure path below cleans
    // up.
    ok = ok &&
         np__add_env_dupok(&env, "DATA_BLOCK_SIZE", std::to_string(r->record_size / 1024).c_str());
    if (s->software_encryption) ok = ok && np__add_env_dupok(&env, "DATA_ENCRYPT", "1");
    ok = ok && np__add_env_dupok(&env, "SKIP_RECORDS", std::to_string(r->skip_records).c_str());
    if (!ok) {
        np__free_env_list(&env);
        free_volume_lists(b);
        cverror("no memory for the NDMP restore environment\n");
        return kStatusSystem;
    }
    int st = qtarndmp__set_tape_mode(QNP_DEV_SCSI);
    if (st == 0 && r->current_block == 0) {
        cverror("an earlier error has made it impossible to continue the restore\n");
        st = kStatusSystem;
    }
    np_mover_state final_state{};
    // Tells only that run_operation was called, not that it succeeded. If it fails before the
    // monitor, final_state is still zero and adds nothing to the byte count.
    const bool ran = st == 0;
    if (ran) st = run_operation(nullptr, env, nullptr, &final_state);
    // What the data service sent for the index last is written before the
    // index is closed.
    if (s->index) {
        cvdebugnt("    RONPC: writing index data\n");
        qtar__index_data_flush();
        // Only the index of a host of the product's own software has them.
        if (ran && kd::qtar::session().native) write_volume_lines(b, final_state, r->record_size);
        // The image's size in the catalog counts what the mover read.
        if (ran) kd::qtar::session().running_bytes += final_state.bytes_moved;
    }
    // Reached after success and failure alike; st was settled earlier, so the cleanup does not
    // change what the caller sees.
    free_volume_lists(b);
    np__free_env_list(&env);
    qtarndmp__set_tape_mode(QNP_DEV_SCSI);
    return st;
}
