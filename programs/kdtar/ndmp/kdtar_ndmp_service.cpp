// What kdtar does to the mover, the data service and the tape device while
// an NDMP operation is paused or ended: stops, aborts, continuing, the
// restore window of a section, finding the section of an offset, and
// switching the tape device between TAPE and SCSI mode.
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/messaging/message_output.h"
#include "ndmp/common/connection/ndmp_connection.h"
#include "platform/errors/errors.h"
#include "platform/events/event_manager.h"
#include "programs/kdtar/internal/kdtar_archive_state.h"
#include "programs/kdtar/internal/kdtar_internal.h"
#include "programs/kdtar/kdtar_archive.h"
#include "programs/kdtar/ndmp/kdtar_ndmp_backup.h"
#include "programs/kdtar/ndmp/kdtar_ndmp_session.h"

namespace
{

constexpr int kStatusSystem = 9, kStatusMover = 23, kStatusDevice = 41, kStatusFilemark = 45;
constexpr int kStatusEncryption = 45;
constexpr int kStatusUnderflow = 98;
// The filer dropped the data connection: the session's NDMP failure.
constexpr int kStatusLost = 98;
constexpr int kDataWait = 180, kMoverWait = 20;

qtarndmp_session &S()
{
    return *qtarndmp__session();
}

// The status of a request to the data service that failed: status, unless
// the filer dropped the connection, whose stream is gone with it; the mover
// is aborted then, as it would go on holding the tape.
int failed(qnp_connection *c, int err, int status)
{
    const int st = qtarndmp__data_failed(c, err, status);
    if (st == kStatusLost) qtarndmp__abort(nullptr, nullptr);
    return st;
}

// Hexadecimal without the prefix, as messages show 64-bit numbers.
std::string hex(uint64_t v)
{
    char buf[24];
    return qtarndmp__u64_text(v, buf) + 2;
}

bool stopped(int state)
{
    return state == NP_STATE_HALTED || state == NP_STATE_IDLE;
}

// Takes a state read from the server unless a notification changed the
// tracked one while the request was out.
void take(qnp_service_state &tracked, int before, int reported)
{
    if (tracked.state == before) tracked.state = reported;
}

const char *state_text(int state, char *buf)
{
    return np__state_to_text(state, buf);
}

// A database job's stream is one image: it ends here, before its data
// service is stopped, and the data service learns the catalog section the
// image went to.
int end_database_image(qnp_connection *c)
{
    qtarndmp_session &s = S();
    // The section the image's label opened; the trailer may open none.
    const std::vector<kd::qtar::SectionRecord> &sections = kd::qtar::session().sections;
    const int32_t oid = sections.empty() ? 0 : sections.back().section_oid;
    s.image_data = 1;
    if (int rc = qtarndmp__write_filemark(); rc != 0) return rc;
    kd::qtar::archive_state().ndmp_wrote_filemark = true;
    qtar__close_archive();
    int err = 0;
    if (oid != 0 && !np__kdn_set_sectionoid(c->np, static_cast<uint32_t>(oid), &err))
        cvwarn("can't send section oid %d to NDMP data service - %s\n", static_cast<int>(oid),
               er__get_error(err));
    return 0;
}

} // namespace

extern "C" int qtarndmp__data_failed(const qnp_connection *c, int err, int status)
{
    // A close that the read met and a reset look alike from here on: both
    // end the stream, and with it whatever the request was to start or stop.
    const bool lost = err == NDMP_SOCKET_ERRNO(10054) ||
                      (c != nullptr && c->np != nullptr &&
                       (c->np->connection_lost != 0 || ndmpIsClosed(c->np->conn) != 0));
    return lost ? qtarndmp__connection_lost(c, 1) : status;
}

extern "C" int qtarndmp__connection_lost(const qnp_connection *c, int data)
{
    cverror("NDMP operation failed: the connection to the %s on %s closed\n",
            data ? "data service" : "mover",
            c != nullptr && c->conn_text != nullptr ? c->conn_text : "its server");
    return kStatusLost;
}

extern "C" int qtarndmp__await_halt(int object, int seconds)
{
    qtarndmp_session &s = S();
    qnp_connection *c = object == NP_SERVICE_MOVER ? s.mover : s.data;
    if (c == nullptr) return 0;
    const qnp_service_state &t = object == NP_SERVICE_MOVER ? c->mover : c->data;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    // Rounds of at most a second each, so that a terminating session never
    // blocks in a wait that nothing ends.
    while (t.state != NP_STATE_HALTED && std::chrono::steady_clock::now() < end) {
        int err = 0;
        ev__check(&err);
    }
    return t.state == NP_STATE_HALTED;
}

extern "C" int qtarndmp__stop_data(np_env **env)
{
    qtarndmp_session &s = S();
    qnp_connection *c = s.data;
    if (c == nullptr) return 0;
    int err = 0;
    if (env != nullptr && s.data_id.server_type != QNP_SERVER_KELDRIN &&
        !np__data_get_env(c->np, env, &err)) {
        cverror("can't get env vars from NDMP data service - %s\n", er__get_error(err));
        return failed(c, err, kStatusSystem);
    }
    // Such a mover counts differently once its data service is stopped.
    if (s.mover != nullptr && s.mover->id.only_first_mover_state_exact)
        if (int rc = qtarndmp__capture_mover_state(); rc != 0) return rc;
    np_data_state st{};
    if (np__data_get_state(c->np, &st, &err)) {
        np__free_addr(&s.data_state.address);
        s.data_state = st;
        s.data_state_fetched = 1;
        cvdebugnt("    SNPD: Data Service reported bytes processed %s\n",
                  hex(st.bytes_processed).c_str());
    } else {
        cvwarn("unable to get data service state - %s\n", er__get_error(err));
    }
    if (kd::qtar::session().shm && !s.restore)
        if (int rc = end_database_image(c); rc != 0) return rc;
    if (!np__data_stop(c->np, &err)) {
        cverror("can't direct NDMP data service to stop - %s\n", er__get_error(err));
        return failed(c, err, kStatusSystem);
    }
    s.final_data = c->data;
    c->data = {NP_STATE_IDLE, 1};
    return 0;
}

extern "C" int qtarndmp__stop_mover(np_mover_state *final_state)
{
    qtarndmp_session &s = S();
    qnp_connection *c = s.mover;
    if (c == nullptr) return 0;
    int err = 0;
    if (final_state != nullptr) {
        if (np__mover_get_state(c->np, final_state, &err))
            qtarndmp__take_mover_state(final_state, 1);
        else
            cvwarn("can't get mover state for %s - %s\n",
                   c->host_info != nullptr ? c->host_info->host_name : "?", er__get_error(err));
    }
    if (!np__mover_stop(c->np, &err)) {
        cverror("can't direct NDMP mover to stop - %s\n", er__get_error(err));
        return kStatusSystem;
    }
    s.final_mover = c->mover;
    c->mover = {NP_STATE_IDLE, 1};
    return 0;
}

extern "C" int qtarndmp__abort(np_env **env, np_mover_state *final_state)
{
    qtarndmp_session &s = S();
    int err = 0;
    bool data_aborted = false, idle_after_abort = false;
    // Whether the mover needs attention is judged before the data service's
    // abort, which may halt it.
    qnp_connection *m = s.mover;
    const bool mover_running = m != nullptr && !stopped(m->mover.state);
    qnp_connection *d = s.data;
    if (d != nullptr && !stopped(d->data.state)) {
        cvdebugnt("    ANPO: we think we must abort data service; getting state\n");
        np_data_state st{};
        const int before = d->data.state;
        int reported = NP_STATE_IDLE;
        if (np__data_get_state(d->np, &st, &err))
            reported = static_cast<int>(st.state);
        else
            cvwarn("unable to get data service state - %s\n", er__get_error(err));
        np__free_addr(&st.address);
        if (stopped(reported)) {
            take(d->data, before, reported);
        } else if (!np__data_abort(d->np, &err)) {
            cvdebugnt("    ANPO: NDMP_DATA_ABORT failed - %s\n", er__get_error(err));
        } else {
            data_aborted = true;
            const int again = d->data.state;
            if (np__data_get_state(d->np, &st, &err) && d->data.state == again) {
                if (st.state == NP_STATE_HALTED) {
                    d->data = {NP_STATE_HALTED, static_cast<int32_t>(st.halt_reason)};
                    char b[48];
                    cvdebugnt(
                        "    ANPO: data service transitioned immediately to %s state after abort\n",
                        state_text(NP_STATE_HALTED, b));
                } else if (st.state != NP_STATE_ACTIVE) {
                    // Connected or listening, never started, and still so
                    // after the abort: nothing runs there that could halt
                    // later, and its connection is closed below. Waiting for
                    // a halt would only hold the session (an exit too) for
                    // the whole wait.
                    char b[48];
                    cvdebugnt("    ANPO: data service stays in %s state after abort\n",
                              state_text(static_cast<int>(st.state), b));
                    d->data.state = static_cast<int32_t>(st.state);
                    data_aborted = false;
                    idle_after_abort = true;
                }
            }
            np__free_addr(&st.address);
        }
        if (d->data.state != NP_STATE_HALTED && !stopped(reported) && !idle_after_abort &&
            !qtarndmp__await_halt(NP_SERVICE_DATA, kDataWait))
            cvdebugnt("    ANPO: warning: NDMP data service never halted after abort\n");
        if (d->data.state == NP_STATE_HALTED) {
            if (int st2 = qtarndmp__stop_data(env); st2 != 0) return st2;
        } else {
            s.final_data = d->data;
        }
    }
    if (mover_running && m->mover.state != NP_STATE_IDLE) {
        if (data_aborted) qtarndmp__await_halt(NP_SERVICE_MOVER, kMoverWait);
        if (m->mover.state != NP_STATE_HALTED) {
            cvdebugnt("    ANPO: aborting NDMP mover\n");
            if (!np__mover_abort(m->np, &err))
                cvdebugnt("    ANPO: NDMP_MOVER_ABORT failed - %s\n", er__get_error(err));
            qtarndmp__await_halt(NP_SERVICE_MOVER, kMoverWait);
            np_mover_state st{};
            const int before = m->mover.state;
            if (np__mover_get_state(m->np, &st, &err))
                take(m->mover, before, static_cast<int>(st.state));
            np__free_addr(&st.address);
            if (m->mover.state != NP_STATE_HALTED)
                cvdebugnt("    ANPO: NDMP mover never halted after abort\n");
        }
        if (m->mover.state == NP_STATE_HALTED) {
            if (int st2 = qtarndmp__stop_mover(final_state); st2 != 0) return st2;
        } else {
            s.final_mover = m->mover;
        }
    }
    if (s.debug >= 1) {
        char a[48], b[48], c[48], e[48];
        cvdebugnt("    ANPO: NDMP states after abort:\n");
        cvdebugnt("    ANPO:   mover %s (%s), data service %s (%s)\n",
                  state_text(s.final_mover.state, a), np__reason_to_text(s.final_mover.reason, b),
                  state_text(s.final_data.state, c), np__reason_to_text(s.final_data.reason, e));
    }
    return 0;
}

extern "C" void qtarndmp__mover_listening(void)
{
    qtarndmp_session &s = S();
    if (s.mover != nullptr) s.mover->mover = {NP_STATE_LISTEN, 1};
}

extern "C" int qtarndmp__abandon_start(np_addr **addr, int status)
{
    if (addr != nullptr) np__free_addr(addr);
    qtarndmp__abort(nullptr, nullptr);
    return status;
}

extern "C" int qtarndmp__continue_mover(void)
{
    qtarndmp_session &s = S();
    if (s.mover == nullptr) return 0;
    s.mover->mover = {NP_STATE_ACTIVE, 1};
    int err = 0;
    if (!np__mover_continue(s.mover->np, &err)) {
        cverror("can't tell mover to continue after tape swap - %s\n", er__get_error(err));
        return kStatusMover;
    }
    return 0;
}

extern "C" int qtarndmp__set_mover_window_for_recovery(int infinite)
{
    qtarndmp_session &s = S();
    qnp_connection *m = s.mover;
    if (m == nullptr) return 0;
    const bool have_section = s.current_section >= 0 && s.current_section < s.section_count;
    bool finite = false;
    if (infinite) {
        finite = false;
    } else if (m->version >= 4) {
        finite = have_section;
    } else {
        const unsigned mask = m->id.mover_window_mask;
        if ((mask & QNP_WINDOW_SET) == 0) {
            cvdebugnt("    SMW:  this mover doesn't support NDMP_MOVER_SET_WINDOW\n");
            return 0;
        }
        finite = have_section;
        if (!finite) cvdebugnt("    SMW:  no recover section, using infinite mover window\n");
        const char *env = "KDTARINFINITEMW";
        if (s.dar) {
            cvdebugnt("    SMW:  doing direct access recovery, so must set mover window\n");
        } else if ((mask & QNP_WINDOW_DAR_ONLY) != 0) {
            cvdebugnt("    SMW:  mover window use limited to DAR, so using infinite window\n");
            finite = false;
        } else if (s.data == m && (mask & QNP_WINDOW_LOCAL) == 0) {
            cvdebugnt("    SMW:  mover window not for local use, so using infinite window\n");
            finite = false;
        } else if (s.data != m && (mask & QNP_WINDOW_THREE_WAY) == 0) {
            cvdebugnt("    SMW:  mover window not for 3-way use, so using infinite window\n");
            finite = false;
        } else if (std::getenv(env) != nullptr) {
            cvdebugnt("    SMW:  found %s, setting infinite mover window\n", env);
            finite = false;
        }
    }
    uint64_t offset = 0, length = ~uint64_t{0};
    if (finite) {
        const bool has_previous = s.previous_section >= 0 && s.previous_section < s.section_count;
        offset = has_previous ? s.sections[s.previous_section].cumulative_bytes : 0;
        const uint64_t end = s.sections[s.current_section].cumulative_bytes;
        if (end < offset) {
            cverror("(set_mover_window_for_recovery) underflow, off %s, len %s\n",
                    hex(offset).c_str(), hex(end).c_str());
            return kStatusUnderflow;
        }
        length = end - offset;
    }
    cvdebugnt("    SMW:  setting NDMP mover window to offset %s, length %s\n", hex(offset).c_str(),
              hex(length).c_str());
    int err = 0;
    if (!np__mover_set_window(m->np, offset, length, &err)) {
        cverror("can't set mover window - %s\n", er__get_error(err));
        return kStatusMover;
    }
    return 0;
}

extern "C" int qtarndmp__find_section(uint64_t offset)
{
    qtarndmp_session &s = S();
    for (int i = 0; i < s.section_count; i++) {
        if (s.sections[i].cumulative_bytes <= offset) continue;
        if (i == s.current_section) {
            cvwarn("find_section_with offset %s called for current file section %d\n",
                   hex(offset).c_str(), s.sections[i].number);
            return 1;
        }
        if (s.volume_change != nullptr)
            if (int st =
                    s.volume_change(s.sections[i].volume_id, s.file_number, s.sections[i].number);
                st != 0)
                return -st;
        s.current_section = i;
        s.previous_section = i - 1;
        return 1;
    }
    s.current_section = -1;
    s.previous_section = s.section_count - 1;
    cvdebugnt("    FSWO: no file section contains mover-requested offset %s --\n",
              hex(offset).c_str());
    cvdebugnt("    FSWO: must be done!\n");
    return 0;
}

extern "C" int qtarndmp__set_tape_mode(int state)
{
    qtarndmp_session &s = S();
    qnp_connection *m = s.mover;
    if (m == nullptr) return 0;
    // The drive enciphers only what the mover moves: kdtar's own labels,
    // file marks and trailers in SCSI mode stay readable without the key.
    const bool hardware = kd::qtar::archive_state().encryption_kind == kd::qtar::kEncryptHardware;
    int err = 0;
    if (state == QNP_DEV_SCSI) {
        // The device layer opens the device in SCSI mode, and only TAPE mode
        // takes it out again: closing and opening it once more would change
        // nothing but cost the tape server two requests and a device open.
        // A drive with hardware encryption always switches, so its
        // encryption is known to be off.
        const bool still_scsi =
            s.scsi_mover == m ? m->device_state == s.scsi_device_state : s.tape_mover == nullptr;
        if (!hardware && still_scsi && m->device_state != QNP_DEV_CLOSED) return 0;
        s.scsi_mover = nullptr;
        if (!qnp__set_device_state(m, QNP_DEV_CLOSED, s.device, s.attachment, &err)) {
            cverror("can't close NDMP tape device - %s\n", er__get_error(err));
            return kStatusDevice;
        }
        if (!qnp__set_device_state(m, QNP_DEV_SCSI, s.device, s.attachment, &err)) {
            cverror("can't re-open NDMP tape device in SCSI mode - %s\n", er__get_error(err));
            return kStatusDevice;
        }
        if (hardware && !wst__set_hwencryption(s.device_handle, 0, nullptr, &err)) {
            cverror("can't disable hardware encryption - %s\n", er__get_error(err));
            return kStatusEncryption;
        }
        s.scsi_mover = m;
        s.scsi_device_state = m->device_state;
        return 0;
    }
    s.scsi_mover = nullptr;
    s.tape_mover = m;
    if (!qnp__set_device_state(m, state, s.device, s.attachment, &err)) {
        cverror("can't re-open NDMP tape device in TAPE mode - %s\n", er__get_error(err));
        return kStatusDevice;
    }
    uint32_t resid = 0;
    if (s.driver_debug != 0 && !np__tape_mtio(m->np, 8, s.driver_debug, &resid, &err))
        cvwarn("unable to set driver debug flags - %s\n", er__get_error(err));
    if (hardware && !wst__set_hwencryption(s.device_handle, 1, s.hw_key, &err)) {
        cverror("can't enable hardware encryption - %s\n", er__get_error(err));
        return kStatusEncryption;
    }
    return 0;
}

extern "C" int qtarndmp__write_filemark(void)
{
    qtarndmp_session &s = S();
    qnp_connection *m = s.mover;
    if (m == nullptr) return 0;
    int err = 0;
    uint32_t resid = 0;
    if (!s.restore && !m->id.server_writes_closing_fm &&
        !np__tape_mtio(m->np, 5, 1, &resid, &err)) {
        cverror("can't direct NDMP tape device to write filemark - %s\n", er__get_error(err));
        return kStatusFilemark;
    }
    return qtarndmp__set_tape_mode(QNP_DEV_SCSI);
}
