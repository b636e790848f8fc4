// The notification loop of an NDMP operation: the bounded wait on the event
// loop, and the rounds that answer the mover's pauses (end of window, end of
// medium, end of file, seek), data reads and halts until both services are
// idle, then the operation's status from their halt reasons.
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/messaging/message_output.h"
#include "ndmp/common/connection/ndmp_connection.h"
#include "platform/errors/errors.h"
#include "platform/events/event_manager.h"
#include "programs/kdtar/internal/kdtar_internal.h"
#include "programs/kdtar/kdtar_index.h"
#include "programs/kdtar/kdtar_records.h"
#include "programs/kdtar/ndmp/kdtar_ndmp_backup.h"

namespace
{

constexpr int kStatusCopy = 6, kStatusSystem = 9, kStatusAborted = 13, kStatusDataConnect = 21;
constexpr int kStatusMover = 23, kStatusDevice = 41, kStatusMedia = 43, kStatusBytes = 95;
constexpr int kStatusInternal = 97, kStatusStates = 98;
constexpr int kMoverHaltWait = 20, kDataHaltWait = 120;
// An unbounded wait for notifications looks at the mover every
// kProgressLookMs; a mover with nothing left to do that moved no byte for
// kStallLimitS (the connection watchdog's limit) ends the operation.
constexpr int kProgressLookMs = 30000, kStallLimitS = 120;
constexpr int kMtioRewind = 4, kMtioForwardFile = 0;

qtarndmp_backup g_backup{};

qtarndmp_session &S()
{
    return *qtarndmp__session();
}

std::string hex(uint64_t v)
{
    char buf[24];
    return qtarndmp__u64_text(v, buf);
}

const char *state_text(int state)
{
    static char buf[64];
    return np__state_to_text(state, buf);
}

const char *reason_text(int reason)
{
    static char buf[64];
    return np__reason_to_text(reason, buf);
}

int mover_state_now()
{
    qnp_connection *m = S().mover;
    return m != nullptr ? m->mover.state : NP_STATE_IDLE;
}

int data_state_now()
{
    qnp_connection *d = S().data;
    return d != nullptr ? d->data.state : NP_STATE_IDLE;
}

// The mover's state with the basis of a restarted backup added.
int read_mover(np_mover_state *st)
{
    *st = np_mover_state{};
    if (int rc = qtarndmp__mover_state(st); rc != 0) return rc;
    np__free_addr(&st->address);
    qtarndmp__take_mover_state(st, 0);
    return 0;
}

// Polls the mover; its state is taken unless a notification changed the
// tracked one meanwhile. A pause is never taken from the answer: the tape
// server may answer before it sends the pause's notification, and only
// that carries the reason to answer (taken here, the pause would lack it
// and the notification, read later, would pause a mover already told to
// go on); the notification is waited for instead. seen, when given, gets
// what the mover answered.
int poll_mover(np_mover_state *seen = nullptr)
{
    qnp_connection *m = S().mover;
    if (m == nullptr) return 0;
    const int before = m->mover.state;
    np_mover_state st{};
    if (int rc = read_mover(&st); rc != 0) return rc;
    if (m->mover.state == before && static_cast<int>(st.state) != NP_STATE_PAUSED)
        m->mover.state = static_cast<int32_t>(st.state);
    if (seen != nullptr) *seen = st;
    return 0;
}

int add_text(tx_text_list **list, const char *text, const char *failure)
{
    int err = 0;
    if (!tx__add_to_text_list(list, text, 0, &err)) {
        cverror("%s", failure);
        return kStatusCopy;
    }
    return 0;
}

// A new volume under the data: its start position and, with a label, its
// section, id and tag.
int record_new_volume()
{
    qtarndmp_backup &b = g_backup;
    if (int st = qtarndmp__add_volume_start(&b, nullptr); st != 0) return st;
    b.current_block = 1;
    return qtarndmp__add_volume_label(&b, 0, nullptr);
}

// What the file history's callbacks brought: the first non-zero position,
// and the first directory record after a restart context was made.
void note_history(qtarndmp_backup &b)
{
    qtarndmp_session &s = S();
    if (s.fh == nullptr) return;
    const qtarndmp_fh_counts *c = qtarndmp__fh_counts(s.fh);
    if (!b.fh_position_seen && c->first_fh_info != 0) {
        b.fh_position_seen = 1;
        b.first_fh_position = c->first_fh_info;
    }
    qtarndmp_fh_restart r{};
    qtarndmp__fh_get_restart(s.fh, &r);
    if (b.context_created && r.dir_records != 0) {
        b.context_created = 0;
        b.establish_due = 1;
    }
}

// A paused backup's mover goes on with its window set again.
int continue_backup()
{
    const qtarndmp_backup &b = g_backup;
    if (int st =
            qtarndmp__set_backup_window(b.establish_due || b.context_created || b.restart_usable);
        st != 0)
        return st;
    return qtarndmp__continue_mover();
}

int establish()
{
    qtarndmp_backup &b = g_backup;
    b.establish_due = 0;
    return b.establish_context != nullptr ? b.establish_context()
                                          : qtarndmp__establish_restart_context();
}

// End of medium or end of window of a backup.
int pause_for_space(qnp_connection *m)
{
    qtarndmp_session &s = S();
    qtarndmp_backup &b = g_backup;
    bool eom = m->mover.reason == NP_REASON_END_OF_MEDIUM;
    if (s.debug >= 2) cvdebugnt("    MNPO: mover paused, eom=%d, eow=%d\n", eom, !eom);
    if (!eom && (s.driver_debug & 0x10) != 0) {
        // The early end-of-tape test turns every window end into a volume
        // end.
        eom = true;
        b.checkpoints++;
        cvdebugnt("    MNPO: changed pause reason to eom due to -K%X\n", s.driver_debug);
    }
    note_history(b);
    if ((b.establish_due || b.context_created || b.restart_usable) && s.data != nullptr) {
        int err = 0;
        if (!np__bre_flush_file_history(s.data->np, &err))
            cvwarn("could not flush file history for restart - %s\n", er__get_error(err));
        if (b.establish_due)
            if (int st = establish(); st != 0) return st;
    }
    np_mover_state st{};
    if (int rc = read_mover(&st); rc != 0) return rc;
    if (!eom) {
        np_env *env = nullptr;
        bool allowed = false;
        if (b.restart_usable && b.fh_position_seen && st.bytes_moved > b.first_fh_position) {
            int err = 0;
            if (s.data == nullptr || !np__data_get_env(s.data->np, &env, &err)) {
                cverror("can't get env vars from NDMP data service - %s\n", er__get_error(err));
                const int lost = qtarndmp__data_failed(s.data, err, kStatusSystem);
                if (lost != kStatusSystem) qtarndmp__abort(nullptr, nullptr);
                return lost;
            }
        }
        allowed = qtarndmp__checkpoint_allowed(st.bytes_moved, env);
        np__free_env_list(&env);
        if (!allowed) return continue_backup();
    }
    if (int rc = qtarndmp__write_filemark(); rc != 0) return rc;
    if (!eom) {
        if (b.volume.backspace_filemark == nullptr) return kStatusMedia;
        if (int rc = b.volume.backspace_filemark(); rc != 0) return kStatusMedia;
        b.checkpoints++;
        if (int rc = b.take_checkpoint != nullptr ? b.take_checkpoint(&st)
                                                  : qtarndmp__take_checkpoint(&st);
            rc != 0)
            return rc;
        if (int rc = qtarndmp__set_tape_mode(QNP_DEV_TAPE_WRITE); rc != 0) return rc;
        cvdebugnt("    MNPO: ready to go after checkpoint; telling mover to continue\n");
        return continue_backup();
    }
    if (int rc = qtarndmp__note_volume_end(&st); rc != 0) return rc;
    qtar__add_section_kb(st.bytes_moved);
    cvdebugnt("    MNPO: end of volume; bytes written thus far %s\n", hex(st.bytes_moved).c_str());
    cvdebugnt("    MNPO: beginning volume swap processing\n");
    if (b.volume.end_of_volume == nullptr) {
        cverror("no volume change is possible here\n");
        return kStatusSystem;
    }
    if (int rc = b.volume.end_of_volume(); rc != 0) return rc;
    if (m->id.rewind_requires_mtio) {
        int err = 0;
        uint32_t resid = 0;
        if (!np__tape_mtio(m->np, kMtioRewind, 1, &resid, &err)) {
            cverror("can't direct tape server to mtio rewind - %s\n", er__get_error(err));
            return 45;
        }
    }
    // The new volume's label waits in the record buffer of the image.
    if (s.archive_open) {
        qtar__clear_block_rest();
        qtar__flush_block();
        if (int rc = qtarndmp__flush_drive_buffer(); rc != 0) return rc;
    }
    if (int rc = qtarndmp__set_tape_mode(QNP_DEV_TAPE_WRITE); rc != 0) return rc;
    if (int rc = record_new_volume(); rc != 0) return rc;
    cvdebugnt("    MNPO: ready to go; telling mover to continue\n");
    return continue_backup();
}

// The end of a tape file in a restore: the data ended on this volume, or
// they go on on the next one.
int pause_at_file_end(qnp_connection *m)
{
    qtarndmp_session &s = S();
    qtarndmp_backup &b = g_backup;
    qtar__empty_block();
    if (int rc = qtarndmp__set_tape_mode(QNP_DEV_SCSI); rc != 0) return rc;
    int err = 0;
    uint32_t resid = 0;
    if (m->id.space_past_fm_fence && !np__tape_mtio(m->np, kMtioForwardFile, 1, &resid, &err)) {
        cverror("can't space beyond filemark at end of volume to read label;\n");
        cverror("       the NDMP server reported %s\n", er__get_error(err));
        return 45;
    }
    // Any data service's image ends on its last volume with a tape file
    // followed by the image's trailer label, of that volume: only a label
    // of another volume (the end-of-volume label naming the next) means a
    // swap, whoever made the image.
    qtarndmp_label_info now{};
    qtarndmp_label_info label{};
    if (b.volume.label != nullptr) b.volume.label(&now);
    const int read = b.volume.read_label != nullptr ? b.volume.read_label(&label) : 0;
    if (now.current && read == 0) {
        cvdebugnt("    MNPO: hmmm.. we are in some trouble here\n");
        qtar__empty_block();
    } else if (!now.current || std::strcmp(label.volume_id, b.saved_vid) == 0) {
        // The data simply ended on this volume.
        if (read != 0) {
            if (b.volume.backspace_record != nullptr)
                if (int rc = b.volume.backspace_record(); rc != 0) return rc;
            if (b.volume.backspace_filemark != nullptr)
                if (int rc = b.volume.backspace_filemark(); rc != 0) return rc;
        }
        if (!np__mover_close(m->np, &err) && err != NP_ERR_ILLEGAL_STATE) {
            cverror("can't send NDMP_MOVER_CLOSE message after seek beyond EOD\n");
            return kStatusMover;
        }
        b.mover_closed = 1;
        return 0;
    }
    cvdebugnt("    MNPO: beginning volume swap processing\n");
    if (s.index) {
        np_mover_state st{};
        if (int rc = read_mover(&st); rc != 0) return rc;
        if (b.eov_count < QTARNDMP_EOV_MAX) {
            b.eov_bytes[b.eov_count] = st.bytes_moved;
            b.eov_records[b.eov_count] = st.record_number;
            b.eov_count++;
        }
        qtar__add_section_kb(st.bytes_moved);
    }
    if (b.volume.end_of_volume == nullptr) {
        cverror("no volume change is possible here\n");
        return kStatusSystem;
    }
    if (int rc = b.volume.end_of_volume(); rc != 0) return rc;
    qtar__empty_block();
    if (int rc = qtarndmp__set_tape_mode(QNP_DEV_TAPE_READ); rc != 0) return rc;
    np_tape_state t{};
    if (qtarndmp__tape_state(&t) == 0)
        cvdebugnt("    MNPO: tape fileno/blockno at BOS are %u/%u\n", t.file_num, t.block_num);
    b.current_block = 1;
    label = qtarndmp_label_info{};
    if (b.volume.label != nullptr) b.volume.label(&label);
    std::snprintf(b.saved_vid, sizeof b.saved_vid, "%s", label.volume_id);
    if (s.index)
        if (int rc = record_new_volume(); rc != 0) return rc;
    if (int rc = qtarndmp__set_mover_window_for_recovery(1); rc != 0) return rc;
    cvdebugnt("    MNPO: telling mover to continue\n");
    if (qtarndmp__test_and_set_state(NP_SERVICE_MOVER, NP_STATE_PAUSED, NP_STATE_ACTIVE) == 1 &&
        !np__mover_continue(m->np, &err)) {
        if (err == NP_ERR_ILLEGAL_STATE && m->mover.state != NP_STATE_ACTIVE) {
            m->mover = {NP_STATE_ACTIVE, 1};
        } else {
            cverror("can't tell mover to continue after tape swap - %s\n", er__get_error(err));
            return kStatusMover;
        }
    }
    return 0;
}

// A seek of a restore: a new window on the section holding the position,
// or the end of the data.
int pause_for_seek(qnp_connection *m)
{
    qtarndmp_session &s = S();
    if (s.data_id.server_type == QNP_SERVER_KELDRIN)
        cverror("we are using KDN DS, so shouldn't have gotten into this situation\n");
    const uint64_t at = m->seek_value;
    if (np__in_mover_window(m->np, at)) {
        cvdebugnt("    MNPO: spurious mover seek to %s (window already set)\n", hex(at).c_str());
    } else {
        cvdebugnt("    MNPO: mover seek to %s\n", hex(at).c_str());
        if (int rc = qtarndmp__set_tape_mode(QNP_DEV_SCSI); rc != 0) return rc;
        const int found = qtarndmp__find_section(at);
        if (found < 0) return -found;
        cvdebugnt("    MNPO: end of seek processing; reopening tape\n");
        if (int rc = qtarndmp__set_tape_mode(QNP_DEV_TAPE_READ); rc != 0) return rc;
        if (found == 0) {
            int err = 0;
            if (qtarndmp__test_and_set_state(NP_SERVICE_MOVER, NP_STATE_PAUSED, NP_STATE_ACTIVE) !=
                1)
                return 0;
            if (!m->id.mover_close_after_seek) {
                if (!np__mover_abort(m->np, &err)) {
                    cverror("can't send NDMP_MOVER_ABORT message after seek beyond EOD - %s\n",
                            er__get_error(err));
                    return kStatusMover;
                }
                cvdebugnt("    MNPO: just sent mover abort after seek beyond end-of-data\n");
            } else if (!np__mover_close(m->np, &err)) {
                if (err != NP_ERR_ILLEGAL_STATE) {
                    cverror("can't send NDMP_MOVER_CLOSE message after seek beyond EOD - %s\n",
                            er__get_error(err));
                    return kStatusMover;
                }
                cvdebugnt("    MNPO: mover close produced illegal state err (ignored)\n");
            }
            return 0;
        }
        np_tape_state t{};
        if (qtarndmp__tape_state(&t) == 0)
            cvdebugnt("    MNPO: tape fileno/blockno at BOS are %u/%u\n", t.file_num, t.block_num);
        if (int rc = qtarndmp__set_mover_window_for_recovery(0); rc != 0) return rc;
    }
    cvdebugnt("    MNPO: telling mover to continue\n");
    if (qtarndmp__test_and_set_state(NP_SERVICE_MOVER, NP_STATE_PAUSED, NP_STATE_ACTIVE) == 1) {
        int err = 0;
        if (!np__mover_continue(m->np, &err)) {
            cverror("can't tell mover to continue after tape swap - %s\n", er__get_error(err));
            return kStatusMover;
        }
    }
    return 0;
}

// The data service halted while the mover is not paused. 1 leaves the loop.
int data_halted(np_env **env, int *success, int *status)
{
    qtarndmp_session &s = S();
    qnp_connection *d = s.data;
    qnp_connection *m = s.mover;
    if (s.data_id.server_type == QNP_SERVER_KELDRIN) {
        const uint32_t qex = np__get_real_reason(d->np);
        *success = static_cast<int>(qex);
        cvdebugnt("    MNPO: data service halted with QEX %d\n", static_cast<int>(qex));
    } else {
        cvdebugnt("    MNPO: data service halted with reason=%s%s%s\n", reason_text(d->data.reason),
                  d->data_text ? ", " : "", d->data_text ? d->data_text : "");
    }
    const bool qmt_running = kd::qtar::session().shm && mover_state_now() == NP_STATE_ACTIVE;
    if (!qmt_running)
        if (int rc = qtarndmp__stop_data(env); rc != 0) {
            *status = rc;
            return 1;
        }
    if (mover_state_now() == NP_STATE_IDLE) return 1;
    if (mover_state_now() == NP_STATE_ACTIVE) {
        int err = 0;
        if (s.conn_type == NP_ADDR_RDS || s.conn_type == NP_ADDR_RDMA)
            np__kdn_rdssock_closed(m->np, &err);
        // A backup's mover writes what it holds of the ended stream,
        // pausing at each window's end, however long the tape takes; one
        // that stops moving ends the wait (an abort here would cut the image
        // short and the data service's success would still count). A
        // restore's data service has all it asked for: its mover is given
        // a while to halt, then aborted.
        if (int rc = await_ndmp_event(1, s.restore ? kMoverHaltWait : -1); rc != 0) {
            *status = rc;
            return 1;
        }
    }
    const int ms = mover_state_now();
    if (ms == NP_STATE_HALTED || ms == NP_STATE_PAUSED) return 0;
    cvdebugnt("    MNPO: data service halted, mover didn't (its state=%s), aborting it\n",
              state_text(ms));
    qtarndmp__abort(env, nullptr);
    return data_state_now() != NP_STATE_HALTED ? 1 : 0;
}

// The mover halted. 1 leaves the loop.
int mover_halted(np_env **env, np_mover_state *final, int *status)
{
    qtarndmp_session &s = S();
    qnp_connection *m = s.mover;
    cvdebugnt("    MNPO: mover halted with reason=%s%s%s\n", reason_text(m->mover.reason),
              m->mover_text ? ", " : "", m->mover_text ? m->mover_text : "");
    if (int rc = qtarndmp__stop_mover(final); rc != 0) {
        *status = rc;
        return 1;
    }
    if (final != nullptr) np__free_addr(&final->address);
    qnp_connection *d = s.data;
    if (d != nullptr && d->data.state == NP_STATE_ACTIVE) {
        for (;;) {
            np_data_state st{};
            int err = 0;
            if (!np__data_get_state(d->np, &st, &err)) {
                // The filer's connection is gone: no halt will come to wait for.
                cverror("NDMP operation failed: can't get data service state - %s\n",
                        er__get_error(err));
                *status = kStatusStates;
                return 1;
            }
            np__free_addr(&st.address);
            if (static_cast<int>(st.state) != NP_STATE_ACTIVE || d->data.state != NP_STATE_ACTIVE)
                break;
            cvdebugnt("    MNPO: mover halted, data service didn't (its state=%s)\n",
                      state_text(NP_STATE_ACTIVE));
            if (s.conn_type == NP_ADDR_RDS || s.conn_type == NP_ADDR_RDMA)
                np__kdn_rdssock_closed(d->np, &err);
            if (int rc = await_ndmp_event(4, kDataHaltWait); rc != 0) {
                *status = rc;
                return 1;
            }
        }
        if (d->data.state == NP_STATE_ACTIVE)
            if (int rc = await_ndmp_event(4, kDataHaltWait); rc != 0) {
                *status = rc;
                return 1;
            }
    }
    const int ds = data_state_now();
    if (ds != NP_STATE_IDLE && ds != NP_STATE_HALTED) {
        cvdebugnt("    MNPO: mover halted, data service didn't (its state=%s), aborting it\n",
                  state_text(ds));
        qtarndmp__abort(env, nullptr);
        return 1;
    }
    return 0;
}

} // namespace

extern "C" int qtarndmp__add_volume_start(qtarndmp_backup *b, const char *trace)
{
    char pos[64] = "";
    if (b->volume.position == nullptr || b->volume.position(pos, sizeof pos) != 0) return 0;
    const size_t len = std::strlen(pos);
    if (len >= 4) pos[len - 4] = 0;
    if (int st =
            add_text(&b->s_vol_start_pos, pos, "can't add volume start position to text list\n");
        st != 0)
        return st;
    if (trace != nullptr)
        cvdebugnt("    %s: volume position \"%s\" added to s_vol_start_pos\n", trace, pos);
    return 0;
}

extern "C" int qtarndmp__add_volume_label(qtarndmp_backup *b, int first, const char *trace)
{
    qtarndmp_label_info label{};
    if (b->volume.label != nullptr) b->volume.label(&label);
    if (!label.current) return 0;
    b->s_last_section = label.section;
    if (first) b->s_first_section = label.section;
    if (int st = add_text(&b->s_vids, label.volume_id, "can't add volume id to text list\n");
        st != 0)
        return st;
    if (trace != nullptr)
        cvdebugnt("    %s: volume ID \"%s\" added to s_vids\n", trace, label.volume_id);
    if (int st = add_text(&b->s_vtags, label.volume_tag, "can't add volume tag to text list\n");
        st != 0)
        return st;
    if (trace != nullptr)
        cvdebugnt("    %s: volume tag \"%s\" added to s_vtags\n", trace, label.volume_tag);
    return 0;
}

extern "C" qtarndmp_backup *qtarndmp__backup(void)
{
    return &g_backup;
}

extern "C" void qtarndmp__take_mover_state(np_mover_state *state, int capture)
{
    qtarndmp_backup &b = g_backup;
    state->record_number += b.basis_records;
    state->bytes_moved += b.basis_bytes;
    if (capture && !b.captured && !S().restore) {
        b.captured_state = *state;
        b.captured_state.address = nullptr;
        b.captured = 1;
    }
}

extern "C" int qtarndmp__capture_mover_state(void)
{
    np_mover_state st{};
    if (int rc = qtarndmp__mover_state(&st); rc != 0) return rc;
    np__free_addr(&st.address);
    qtarndmp__take_mover_state(&st, 1);
    return 0;
}

extern "C" const np_mover_state *qtarndmp__counted_mover_state(const np_mover_state *final)
{
    const qnp_connection *m = S().mover;
    const bool first_exact = m != nullptr && m->id.only_first_mover_state_exact;
    return first_exact && g_backup.captured ? &g_backup.captured_state : final;
}

extern "C" void qtarndmp__reset_backup(void)
{
    qtarndmp_backup &b = g_backup;
    // A restart resumes the checkpoint's sections and volumes.
    const bool restart = S().restart != 0;
    if (!restart) tx__free_text_list(&b.s_vids);
    tx__free_text_list(&b.s_vtags);
    tx__free_text_list(&b.s_vol_start_pos);
    np__bre_free_cxth(&b.context);
    // What outlives an entry: the volume layer, the hooks, the job's
    // restart context and the checkpoint read back for a restart.
    qtarndmp_backup kept{};
    kept.volume = b.volume;
    kept.checkpoints = b.checkpoints;
    kept.take_checkpoint = b.take_checkpoint;
    kept.establish_context = b.establish_context;
    kept.job_context = b.job_context;
    kept.has_restart_uuid = b.has_restart_uuid;
    kept.driver = b.driver;
    std::memcpy(kept.slots, b.slots, sizeof kept.slots);
    std::memcpy(kept.fh_state, b.fh_state, sizeof kept.fh_state);
    kept.restart_offset = b.restart_offset;
    kept.restart_records = b.restart_records;
    kept.first_block = b.first_block;
    kept.current_block = b.current_block;
    if (restart) {
        kept.s_vids = b.s_vids;
        kept.s_first_section = b.s_first_section;
        kept.s_last_section = b.s_last_section;
    }
    b = kept;
    b.checkpoint_frequency = QTARNDMP_NO_CHECKPOINTS;
}

namespace
{

bool g_look_due = false;

void look_due(int, int, void *, int *)
{
    g_look_due = true;
}

// The timer of the progress looks of an unbounded wait, for as long as
// the wait lasts.
struct ProgressTimer {
    bool armed = false;
    explicit ProgressTimer(bool wanted)
    {
        int err = 0;
        g_look_due = false;
        armed = wanted && ev__add(EV_REL_TIME, kProgressLookMs, &g_look_due, look_due,
                                  "NDMP progress look timer", &err);
    }
    ~ProgressTimer()
    {
        int err = 0;
        if (armed) ev__delete(EV_REL_TIME, kProgressLookMs, &g_look_due, &err);
    }
    void rearm()
    {
        int err = 0;
        g_look_due = false;
        if (armed) ev__refresh_timer(kProgressLookMs, kProgressLookMs, &g_look_due, &err);
    }
};

// A look at the mover during an unbounded wait: 0 while it moves bytes or
// may still be given some, else the failure's status once it moved none
// for kStallLimitS with nothing left to do: it says it is paused or halted
// (waiting for this program, whose notification never came) or the data
// service's stream has ended. A mover waiting for a data service that
// walks a tree without writing (a slow incremental) is never judged.
int look_at_progress(uint64_t *last_bytes, std::chrono::steady_clock::time_point *since)
{
    qnp_connection *m = S().mover;
    if (m == nullptr) return 0;
    np_mover_state st{};
    if (int rc = poll_mover(&st); rc != 0) return rc;
    const auto now = std::chrono::steady_clock::now();
    // Both services active: the data service may still hand the mover
    // bytes, however long it takes.
    const bool a_service_stopped =
        static_cast<int>(st.state) != NP_STATE_ACTIVE || data_state_now() != NP_STATE_ACTIVE;
    if (st.bytes_moved != *last_bytes || !a_service_stopped) {
        *last_bytes = st.bytes_moved;
        *since = now;
        return 0;
    }
    if (now - *since < std::chrono::seconds(kStallLimitS)) return 0;
    cverror("NDMP operation made no progress for %d seconds: the mover is %s with %s bytes "
            "moved, the data service %s\n",
            kStallLimitS, state_text(static_cast<int>(st.state)), hex(st.bytes_moved).c_str(),
            state_text(data_state_now()));
    return kStatusStates;
}

// A service whose session connection closed before it halted (its server
// gone) sends nothing more, and its stream may stay open for good (a
// client's data connection held by a process that hangs, which the mover
// waits on): the mover is aborted, so that the image's end finds the drive
// free, and the operation ends as the session's NDMP failure.
int lost_session()
{
    qtarndmp_session &s = S();
    qnp_connection *m = s.mover, *d = s.data;
    auto lost = [](const qnp_connection *c) {
        return c != nullptr && c->np != nullptr &&
               (c->np->connection_lost != 0 || ndmpIsClosed(c->np->conn) != 0);
    };
    const bool data_lost = d != nullptr && d->data.state == NP_STATE_ACTIVE && lost(d);
    const bool mover_lost = m != nullptr && (m->mover.state == NP_STATE_ACTIVE ||
                                             m->mover.state == NP_STATE_PAUSED) && lost(m);
    if (!data_lost && !mover_lost) return 0;
    const int st = qtarndmp__connection_lost(data_lost ? d : m, data_lost);
    qtarndmp__abort(nullptr, nullptr);
    return st;
}

} // namespace

extern "C" int await_ndmp_event(int which, int limit)
{
    qtarndmp_session &s = S();
    const auto start = std::chrono::steady_clock::now();
    int wait_err = 0;
    // A service that stops without a word (a data connection that never
    // carries a byte, a peer hung with its connection open) sends no
    // notification: the unbounded wait looks at the mover now and then.
    ProgressTimer timer(limit < 0);
    uint64_t last_bytes = ~uint64_t{0};
    auto since = start;
    for (;;) {
        // Statistics read inside a request's reply wait (the start of the
        // backup, a mover poll) leave their progress due with nothing more
        // to read: sent only after the wait, it would stay behind for as
        // long as the data service is quiet, a before-backup program's run
        // or a long file.
        if (s.progress_due) {
            cvdebugnt("await_ndmp_event: sending progress update\n");
            qtarndmp__progress_update();
        }
        const int ms = mover_state_now(), ds = data_state_now();
        if (((which & 4) && ds != NP_STATE_ACTIVE) || ((which & 1) && ms != NP_STATE_ACTIVE) ||
            ((which & 8) && ds == NP_STATE_HALTED) || ((which & 2) && ms == NP_STATE_HALTED))
            return 0;
        if (wait_err != 0) {
            cverror("failure while monitoring NDMP activity - %s\n", er__get_error(wait_err));
            return kStatusSystem;
        }
        if (int st = lost_session(); st != 0) return st;
        if (limit >= 0 && std::chrono::steady_clock::now() - start >= std::chrono::seconds(limit)) {
            cvdebugnt("await_ndmp_event timed out waiting for a service to halt, flag is %d\n",
                      which);
            return 0;
        }
        if (g_look_due && !s.terminating) {
            timer.rearm();
            if (int st = look_at_progress(&last_bytes, &since); st != 0) return st;
            continue;
        }
        // A bounded wait polls in rounds of at most a second.
        if (s.terminating || limit >= 0)
            ev__check(&wait_err);
        else
            ev__wait(&wait_err);
        qtarndmp_backup &b = g_backup;
        note_history(b);
        if (b.establish_due)
            if (int st = establish(); st != 0) return st;
        qtar__index_data_flush();
    }
}

extern "C" int qtarndmp__note_volume_end(const np_mover_state *st)
{
    qtarndmp_backup &b = g_backup;
    const uint64_t expected = uint64_t{st->record_size} * st->record_number;
    if (st->bytes_moved != expected) {
        cverror("invalid bytes moved value reported by mover\n");
        cverror("record size %u, num of records %u\n", st->record_size, st->record_number);
        cverror("expected %s, reported %s\n", hex(expected).c_str(), hex(st->bytes_moved).c_str());
        return kStatusBytes;
    }
    if (b.eov_count >= QTARNDMP_EOV_MAX) {
        cverror("can't add volume start position to text list\n");
        return kStatusCopy;
    }
    b.eov_bytes[b.eov_count] = st->bytes_moved;
    b.eov_records[b.eov_count] = st->record_number;
    b.eov_count++;
    return 0;
}

extern "C" int qtarndmp__checkpoint_allowed(uint64_t bytes_moved, const np_env *env)
{
    const qtarndmp_backup &b = g_backup;
    if (!b.restart_usable) {
        cvdebugnt("    MNPO: no checkpoint because restart is not available now\n");
        return 0;
    }
    if (!b.fh_position_seen) {
        cvdebugnt("    MNPO: no checkpoint because no non-zero fh_info have yet appeared\n");
        return 0;
    }
    if (bytes_moved <= b.first_fh_position) {
        cvdebugnt("    MNPO: no checkpoint because too few bytes moved; need %s\n",
                  hex(b.first_fh_position + 1).c_str());
        return 0;
    }
    const char *acl = nullptr;
    if (np__find_env(env, "ACL_START", &acl) && acl != nullptr && *acl != 0) {
        bool digits = std::strlen(acl) <= 20;
        for (const char *p = acl; digits && *p != 0; p++)
            digits = *p >= '0' && *p <= '9';
        const uint64_t limit = digits ? std::strtoull(acl, nullptr, 10) : 0;
        if (!digits || limit < 1024 || bytes_moved >= limit - 1024) {
            cvdebugnt("    MNPO: no checkpoint: %sbeyond the point at which one can be taken\n",
                      digits ? "" : "may be ");
            return 0;
        }
    }
    return 1;
}

extern "C" int qtarndmp__monitor_result(int media_error, int data_reason, int mover_reason,
                                        int success)
{
    if (media_error) {
        if (S().debug >= 1) cverror("NDMP operation failed due to media error\n");
        return kStatusMedia;
    }
    if (data_reason == NP_REASON_SUCCESSFUL) {
        if (success != 0)
            cvdebugnt("    MNPO: operation successful w/QEX status %d\n", success);
        else
            cvdebugnt("    MNPO: operation successful\n");
        return success;
    }
    if (data_reason == NP_REASON_MEDIA_ERROR || mover_reason == NP_REASON_MEDIA_ERROR) {
        cverror("NDMP operation failed due to media error\n");
        return kStatusMedia;
    }
    if (data_reason == NP_REASON_INTERNAL_ERROR || mover_reason == NP_REASON_INTERNAL_ERROR) {
        cverror("NDMP operation failed: unspecified error reported (see above)\n");
        return kStatusInternal;
    }
    if (data_reason == NP_REASON_CONNECT_ERROR) {
        cverror("NDMP operation failed: data service reported connect error\n");
        return kStatusDataConnect;
    }
    if (mover_reason == NP_REASON_CONNECT_ERROR) {
        cverror("NDMP operation failed: mover reported connect error\n");
        return kStatusMover;
    }
    if (data_reason == NP_REASON_ABORTED || mover_reason == NP_REASON_ABORTED) {
        cverror("NDMP operation aborted\n");
        return kStatusAborted;
    }
    return kStatusStates;
}

extern "C" int qtarndmp__monitor(np_env **env, np_mover_state *final)
{
    qtarndmp_session &s = S();
    if (env != nullptr) np__free_env_list(env);
    if (final != nullptr) *final = np_mover_state{};
    s.final_mover = s.final_data = {0, 1};
    g_backup.mover_closed = 0;
    int success = 0, status = 0;
    qnp_connection *m = s.mover;
    qnp_connection *d = s.data;
    if (m == nullptr || d == nullptr) {
        cverror("NDMP services are in unexpected states:\n");
        return kStatusStates;
    }
    for (;;) {
        // A closed mover is polled until it halts.
        if (g_backup.mover_closed && m->mover.state != NP_STATE_HALTED)
            if ((status = poll_mover()) != 0) return status;
        int ms = m->mover.state, ds = d->data.state;
        if (ms == NP_STATE_ACTIVE && ds == NP_STATE_ACTIVE) {
            if ((status = await_ndmp_event(1 | 4, -1)) != 0) return status;
            continue;
        }
        if (ms == NP_STATE_ACTIVE) {
            if ((status = poll_mover()) != 0) return status;
            ms = m->mover.state;
        }
        if (ms == NP_STATE_IDLE && ds == NP_STATE_IDLE) break;
        if (ds == NP_STATE_HALTED && ms != NP_STATE_PAUSED) {
            if (data_halted(env, &success, &status)) {
                if (status != 0) return status;
                break;
            }
            continue;
        }
        if (ms == NP_STATE_HALTED) {
            if (mover_halted(env, final, &status)) {
                if (status != 0) return status;
                break;
            }
            continue;
        }
        if (ms == NP_STATE_PAUSED) {
            const int reason = m->mover.reason;
            if (reason == NP_REASON_END_OF_MEDIUM || reason == NP_REASON_END_OF_WINDOW) {
                if (s.restore) {
                    cverror("WHERE'S THE EOM/EOW CASE FOR READING?\n");
                    return kStatusSystem;
                }
                if ((status = pause_for_space(m)) != 0) return status;
            } else if (reason == NP_REASON_END_OF_FILE) {
                if (!s.restore) {
                    cverror("WHERE'S THE EOF CASE FOR WRITING?\n");
                    return kStatusSystem;
                }
                if (!g_backup.mover_closed && (status = pause_at_file_end(m)) != 0) return status;
                if (g_backup.mover_closed && (status = await_ndmp_event(2, 1)) != 0) return status;
            } else if (reason == NP_REASON_SEEK) {
                if (!s.restore) {
                    cverror("WHERE'S THE SEEK CASE FOR WRITING?\n");
                    return kStatusSystem;
                }
                if ((status = pause_for_seek(m)) != 0) return status;
            } else if ((status = await_ndmp_event(ds == NP_STATE_ACTIVE ? 2 | 8 : 2, -1)) != 0) {
                // A pause this loop does not answer waits for a halt; the
                // wait's look ends it when none comes.
                return status;
            }
            continue;
        }
        if (ds == NP_STATE_DATA_READ) {
            cvdebugnt("    MNPO: received NDMP_NOTIFY_DATA_READ, offset %s, length %s\n",
                      hex(d->data_read_offset).c_str(), hex(d->data_read_length).c_str());
            d->data.state = NP_STATE_ACTIVE;
            int err = 0;
            if (!np__mover_read(m->np, d->data_read_offset, d->data_read_length, &err)) {
                cverror("can't send NDMP_MOVER_READ to %s - %s\n",
                        m->host_info != nullptr ? m->host_info->host_name : "?",
                        er__get_error(err));
                return kStatusMover;
            }
            continue;
        }
        // Nothing to answer yet: wait for the next notification. Once the
        // data service is stopped only the mover's can come: it is waited
        // for, not polled for (a wait that returned at once, the data
        // service not being active, would never read it).
        if (ms == NP_STATE_ACTIVE && ds == NP_STATE_IDLE)
            status = await_ndmp_event(1, -1);
        else
            status = await_ndmp_event(1 | 4, 1);
        if (status != 0) return status;
    }
    if (s.tape_write_error) return qtarndmp__monitor_result(1, 0, 0, 0);
    if (m->mover.state == NP_STATE_IDLE && d->data.state == NP_STATE_IDLE) {
        if (s.final_data.reason != NP_REASON_SUCCESSFUL) {
            if (d->data_text != nullptr)
                cverror("Info: NDMP data service reported \"%s\"\n", d->data_text);
            if (m->mover_text != nullptr)
                cverror("Info: NDMP mover reported \"%s\"\n", m->mover_text);
        }
        return qtarndmp__monitor_result(0, s.final_data.reason, s.final_mover.reason, success);
    }
    cverror("NDMP services are in unexpected states:\n");
    cverror("           mover state %s reason %s\n", state_text(m->mover.state),
            reason_text(m->mover.reason));
    cverror("           data service state %s reason %s\n", state_text(d->data.state),
            reason_text(d->data.reason));
    return kStatusStates;
}
