// The end of an image and of the device: the trailer (a marker label
// between file marks), the drive time reported to the library, the
// drive's error rate and the close. Also the drive's format, density and
// compression at BOT, and the library's loads.
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "core/config/configuration.h"
#include "core/media/device_manager.h"
#include "core/media/library_client.h"
#include "core/tools/library_commands.h"
#include "core/media/library_manager.h"
#include "core/messaging/message_output.h"
#include "core/messaging/service_daemon_requests.h"
#include "platform/errors/errors.h"
#include "programs/kdtar/internal/kdtar_archive_state.h"
#include "programs/kdtar/internal/kdtar_internal.h"
#include "programs/kdtar/kdtar_archive.h"
#include "programs/kdtar/kdtar_device_ops.h"
#include "programs/kdtar/kdtar_label.h"
#include "programs/kdtar/kdtar_records.h"
#include "programs/kdtar/kdtar_volume.h"
#include "programs/kdtar/ndmp/kdtar_ndmp_session.h"

using namespace kd::qtar;

namespace
{

constexpr int kNeedsCleaningAttribute = 15;
constexpr int kReserveWritableVolume = 4;
constexpr int kStatusVolumeInUse = 39;
constexpr uint32_t kSizeFlag = 0x80000000u;

// Runs one tape operation count times. A failure ends the session inside qtar__device_status_exit,
// so callers ignore the result and may rely on the operation having succeeded.
int do_op(int op, int count)
{
    wst_status st{};
    if (qtar__do_op(op, count, &st) < 0) qtar__device_status_exit(st.code, 1);
    return 1;
}

// Builds the value from the last byte down to the first, so it depends on neither the host's byte
// order nor alignment: bytes 01 02 followed by six zeros give 0x0201, which is 513.
uint64_t le64(const unsigned char *p)
{
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i)
        v = (v << 8) | p[i];
    return v;
}

} // namespace

namespace kd::qtar
{

// A negative library index means the session has no library and nothing is marked. A failure to
// set the attribute is dropped on purpose of the unused err, so the caller goes on either way.
void library_needs_cleaning()
{
    int index = session().library_index;
    int err = 0;
    int32_t one = 1;
    if (index >= 0) qlm__set_attr(index, kNeedsCleaningAttribute, &one, &err);
}

} // namespace kd::qtar

// counters must point to a wst_counters. *err is written on both outcomes, 0 on success, so a
// caller need not clear it first.
extern "C" int qtar__error_counters(int writing, void *counters, int reset, int *err)
{
    wst_status st{};
    int ok = qtar__dev_counters(writing, static_cast<wst_counters *>(counters), reset, &st);
    *err = ok ? 0 : st.code;
    return ok;
}

// The pointer leads to the live session state, so the figures change when qtar__close_device adds
// the drive's counters.
extern "C" const qtar_error_totals *qtar__error_totals(void)
{
    return &archive_state().totals;
}

// Must run while the device is open and the block buffer still exists. Every path depends on what
// the session did: unlabel, read, unlabeled write or labeled write, tested in that order. Disk
// archives need no trailer and return at once.
extern "C" void qtar__terminate_archive(void)
{
    ArchiveState &a = archive_state();
    if (!a.tape) return;
    // The file mark replaces whatever stood at the beginning of the tape, so the rewind has to
    // come first.
    if (a.unlabel) {
        qtar__rewind(0);
        cvdebugnt("    A_T:  writing single filemark at BOT\n");
        do_op(WST_OP_WFM, 1);
        qtar__rewind(0);
        return;
    }
    bool rewinds = (a.info[WST_INFO_FLAGS1] & WST_F1_REWIND_ON_CLOSE) != 0;
    if (a.reading) {
        // Reading moves on past the file mark to the next file, unless the close will rewind
        // anyway or the read already met blank tape, where no file mark lies ahead.
        if (!rewinds && !a.blank_met) qtar__space_files(1);
        return;
    }
    char *label = qtar__current_label();
    // After an NDMP image the record buffer holds nothing unwritten: the
    // mover wrote the data and the EDCF went out through the tape service.
    // Flushing it would write that EDCF block a second time.
    const bool pending = !a.ndmp_wrote_filemark;
    if (!a.labeled || !label) {
        cvdebugnt("    A_T:  terminating unlabeled volume\n");
        if (pending) qtar__flush_block();
        // The image ends in two file marks either way: the NDMP mover's one plus one here, or two
        // written here.
        do_op(WST_OP_WFM, a.ndmp_wrote_filemark ? 1 : 2);
        qtar__back_files(1);
        return;
    }
    // Buffered records must reach the tape before the file mark, or the end of the image would
    // land behind it.
    if (pending) qtar__flush_block();
    if (a.ndmp_wrote_filemark) {
        cvdebugnt("    A_T:  suppressing filemark output due to NDMP having written one\n");
    } else {
        cvdebugnt("    A_T:  writing first FM\n");
        do_op(WST_OP_WFM, 1);
    }
    // The marker label is made in the session's own label buffer, which no longer describes the
    // finished image afterwards. After an image in file 3 it names file 4, section 1. The same
    // buffer goes to volume_mount_db_rewrite below.
    int file = qvl__label_number(label, QVL_LB_FILE, QVL_LW_NUMBER);
    qvl__label_set_number(label, QVL_LB_FILE, QVL_LW_NUMBER, uint32_t(file + 1));
    qvl__label_set_number(label, QVL_LB_SECTION, QVL_LW_NUMBER, 1);
    // Called with null only to learn the state of the record buffer, which decides whether the
    // marker stands for the end of the data alone or of the volume too.
    int state = qtar__use_records(nullptr);
    label[QVL_LB_MARKER] =
        state == QTAR_RECORDS_END_OF_VOLUME ? QVL_MARKER_END_OF_BOTH : QVL_MARKER_END_OF_DATA;
    cvdebugnt("    A_T:  writing marker label; here it is:\n");
    volume_label_write(label);
    qtar__write_eof();
    // Pushes the marker label out of the buffer before the closing file marks are written.
    qtar__flush_block();
    unsigned char info[WST_INFO_SIZE] = {};
    qtar__get_info(info);
    uint64_t kb = le64(info + WST_INFO_REMAINING);
    // The size is skipped only when the high word is exactly 0x80000000 and the low word is 0.
    // Otherwise it is recorded low word first: 5,000,000,000 KB gives the words 0x2A05F200 and 1.
    if (uint32_t(kb >> 32) != kSizeFlag || uint32_t(kb) != 0) {
        uint32_t words[2] = {uint32_t(kb), uint32_t(kb >> 32)};
        int err = 0;
        if (!record_label_event(QDB_LEV_SET_KB_REM, words, nullptr, nullptr, &err))
            qtar__fatal(QTAR_STATUS_LABEL_EVENT, "can't record label event - %s\n",
                        er__get_error(err));
    }
    cvdebugnt("    A_T:  writing two more FMs\n");
    do_op(WST_OP_WFM, 2);
    qtar__verify_section(3, nullptr, nullptr);
    // A label session leaves the tape at its beginning and does not rewrite the mount database
    // entry here.
    if (a.label_mode) {
        if (!rewinds) qtar__rewind(0);
        return;
    }
    // Stepping back is pointless when the close rewinds the tape, so the position is kept only on
    // other devices, and the mount database call gets a different code for each case.
    if (!rewinds) {
        // The tape stands at the marker label, where a later image goes.
        qtar__back_files(3);
        volume_mount_db_rewrite(label, 5, 0);
    } else {
        volume_mount_db_rewrite(label, 4, 0);
    }
}

// The counters and the encryption clean-up need the open handle, so both come before the close.
// Calling this again once the handle is -1 repeats only the library's time report.
extern "C" void qtar__close_device(void)
{
    ArchiveState &a = archive_state();
    Session &s = session();
    int err = 0;
    if (s.library_index >= 0) {
        uint32_t seconds = uint32_t(std::time(nullptr) - a.open_time);
        // A failed report never stops the close. Only a cleaning request is shown to the operator;
        // other errors go to the debug trace.
        if (!qlm__time_used(s.library_index, seconds, &err)) {
            if (err == QLM_ERR_NEEDS_CLEANING)
                cvwarn("%s\n", er__get_error(err));
            else
                cvdebugnt("    DVTR: trouble reporting time used: %s\n", er__get_error(err));
        }
    }
    // A threshold of -1 turns the error-rate check off, counters included.
    if (a.handle >= 0 && a.tape && a.extensions && a.threshold != -1) {
        qtar_error_totals &t = a.totals;
        t.unit = 0;
        wst_counters w{}, r{};
        if (qtar__error_counters(1, &w, 0, &err)) {
            t.bytes_written += uint64_t(w.bytes_high) << 32 | w.bytes_low;
            t.write_errors += w.rewrites;
            t.unit = int(w.unit);
        } else {
            // A failed read may leave partial figures, and the rate below uses this structure, so
            // it is zeroed again.
            w = wst_counters{};
        }
        if (qtar__error_counters(0, &r, 0, &err)) {
            t.bytes_read += uint64_t(r.bytes_high) << 32 | r.bytes_low;
            t.read_errors += r.corrected;
        } else {
            r = wst_counters{};
        }
        // The unit comes from the write counters alone, so without them no rate is worked out.
        // With 1,000,000 bytes and a unit of 1000, q is 1000; 35 errors give 3.5, cut to 3. A
        // threshold of 3 then gives no warning, as the rate must exceed it.
        if (t.unit > 0) {
            float q = float(t.bytes_written + t.bytes_read) / float(t.unit);
            t.rate = q == 0.0f ? 0 : int(100.0f * float(w.rewrites + r.corrected) / q);
            if (t.rate > a.threshold)
                cvwarn("error rate %d%% exceeds threshold %d%%\n", t.rate, a.threshold);
        }
    }
    if (a.handle >= 0 && a.encryption_kind == kEncryptHardware &&
        !wst__set_hwencryption(a.handle, 0, nullptr, &err))
        cvwarn("unable to cleanup encryption - reverting to software encryption.\n");
    if (a.handle < 0) return;
    int handle = a.handle;
    // The handle is forgotten before the close, so if a failed close leads back here through the
    // exit, the device is not closed twice.
    a.handle = -1;
    set_buffer_handle(-1);
    void *behind = nullptr;
    int ignored = 0;
    // Has to be fetched while the handle is still valid. The NDMP side is told of the close even
    // when it fails, with null when there is no such data.
    if (!wst__get_phantom_open_data(handle, &behind, &ignored)) behind = nullptr;
    const bool closed = wst__close(handle, &err) != 0;
    qtarndmp__device_closed(static_cast<const qnp_connection *>(behind));
    if (!closed) {
        cverror("close failed: %s\n", er__get_error(err));
        int status = qtar__device_status_exit(err, 0);
        // cvexit may itself be closing the device; entering it a second time from here would nest
        // the exit.
        if (!s.in_cvexit) cvexit(status);
    }
}

extern "C" void qtar__abort_archive(int status)
{
    ArchiveState &a = archive_state();
    if (a.aborted) return;
    // Set before any device work, so an error during the abort that leads back here returns at
    // once.
    a.aborted = true;
    set_last_status(status);
    if (a.handle >= 0) {
        if (!a.reading && qtar__block_records_used() > 0) {
            qtar__clear_block_rest();
            qtar__write_block();
        }
        // The tape is left just after the last file mark.
        if (a.tape) qtar__back_files(1);
    }
    // From here an interrupt ends the process by the default action, so a hanging close can still
    // be broken off.
    std::signal(SIGINT, SIG_DFL);
    qtar__close_device();
}

extern "C" void qtar__abort_and_exit(int status)
{
    qtar__abort_archive(status);
    cvexit(status);
}

// The order matters: the trailer goes through the buffer to the open device, the close detaches
// the buffer from the handle, and only then is the buffer released.
extern "C" void qtar__close_archive(void)
{
    qtar__terminate_archive();
    qtar__close_device();
    qtar__buffer_close();
}

// A drive that needs cleaning still did its work and counts as 0. A library error without a case
// of its own ends up as 74.
extern "C" int qtar__library_status(int err)
{
    switch (err) {
    case 0:
    case LM_ERR_NEEDS_CLEANING:
    case QLM_ERR_NEEDS_CLEANING:
        return 0;
    case LM_ERR_HANDLER_DB_MISSING:
    case LM_ERR_DRIVE_DB_MISSING:
    case LM_ERR_NO_LIBRARY:
    case CVCF_ERR_PARAM_NOT_FOUND:
    case CVCF_ERR_NO_DEVICE_DB:
    case QDV_ERR_DRIVE_NOT_IN_LIBRARY:
    case QLM_ERR_DRIVE_NOT_IN_LIBRARY:
    case ER_SYSTEM_BASE + 19:
        return 70;
    case LM_ERR_HANDLER_DB_CORRUPT:
    case LM_ERR_DRIVE_DB_CORRUPT:
    case LM_ERR_NO_CURRENT_SE:
        return 71;
    case LM_ERR_EMPTY_SE_IN_SWAP:
        return 72;
    case LM_ERR_SE_NOT_IN_USE_LIST:
    case LM_ERR_NO_AVAILABLE_SE:
        return 73;
    case LM_ERR_TAPE_STUCK:
        return 86;
    default:
        return 74;
    }
}

// Returns 1 when the volume counts as loaded, else 0. It never ends the session, so the caller
// decides what a 0 means.
extern "C" int qtar__load_volume(const char *volume_id)
{
    Session &s = session();
    if (s.library_index < 0) return 0;
    int err = 0;
    // The volume from its storage element into the session's drive ("0").
    if (qlm__move(s.library_index, RLM_MOVE_LOAD, QLM_REF_VOLUME, volume_id, QLM_REF_NORMAL, "0",
                  &err))
        return 1;
    // Some error codes still count as loaded: a low byte from 128 to 191 with upper 16 bits that
    // are not zero. 0x00010080 passes; 0x00000080 goes on to the switch.
    if ((err & 0xff) >= 128 && (err & 0xff) <= 191 && (err >> 16) != 0) return 1;
    switch (err) {
    case LM_ERR_HANDLER_DB_MISSING:
    case LM_ERR_DRIVE_DB_MISSING:
    case LM_ERR_NO_LIBRARY:
    case CVCF_ERR_PARAM_NOT_FOUND:
    case QDV_ERR_ALREADY_MOUNTED:
        return 0;
    default:
        cvwarn("couldn't load volume %s - %s\n", volume_id, er__get_error(err));
        return 0;
    }
}

// Leaves the drive alone when reading or write-protected. A density that cannot be set ends the
// session, while a compression failure only warns.
extern "C" void archive_configure_drive(void)
{
    ArchiveState &a = archive_state();
    if (a.reading || (a.info[WST_INFO_FLAGS2] & WST_F2_WRITE_PROTECTED)) return;
    uint32_t type = uint32_t(a.info[WST_INFO_DRIVE_TYPE]);
    bool dlt = type == 12 || type == 15;
    if (type == 2 || type == 8 || type == 14) {
        // These drive types take only a yes or no here: format 0 or QTAR_FORMAT_UNCHANGED gives 0,
        // another code gives 1. The branch below passes the code itself.
        if (!qtar__set_mode(WST_MODE_DENSITY,
                            a.format != 0 && a.format != QTAR_FORMAT_UNCHANGED ? 1 : 0, 0))
            qtar__fatal(QTAR_STATUS_UNEXPECTED,
                        "(archive_configure_drive) exabyte tape format setup failed\n");
    } else if (dlt && a.format != QTAR_FORMAT_UNCHANGED) {
        if (!qtar__set_mode(WST_MODE_DENSITY, a.format, 0))
            qtar__fatal(QTAR_STATUS_UNEXPECTED,
                        "(archive_configure_drive) DLT tape format setup failed\n");
        cvdebugnt("    ACFD: configured DLT drive with density code 0x%X\n", unsigned(a.format));
    } else if (dlt) {
        // Without a format the drive takes its optimum density.
        if (!qtar__set_mode(WST_MODE_DENSITY, -2, 0))
            qtar__fatal(QTAR_STATUS_UNEXPECTED,
                        "(archive_configure_drive) DLT tape format setup failed\n");
        cvdebugnt("    ACFD: configured DLT drive for optimum density\n");
    }
    bool can = (a.info[WST_INFO_FLAGS1] & WST_F1_COMPRESSION_CAPABLE) != 0;
    bool on = (a.info[WST_INFO_FLAGS1] & WST_F1_COMPRESSION_ON) != 0;
    // Without -M compress (-1) the dlt types keep their setting, but on other drives -1 counts as
    // wanted, so compression is turned on by default.
    if (can && (!dlt || a.compress != -1)) {
        bool wanted = a.compress != 0;
        // Types 8, 14 and 19 are set even when the drive already reports the wanted state.
        if (wanted != on || type == 8 || type == 14 || type == 19) {
            if (!qtar__set_mode(WST_MODE_COMPRESSION, wanted ? 1 : 0, 1))
                cvwarn("unable to set compression %s: %s\n", wanted ? "on" : "off", "device error");
            else
                cvdebugnt("    ACFD: %s hardware data compression\n",
                          wanted ? "enabled" : "disabled");
        }
    }
}

extern "C" int qtar__check_bot(int must_be_at_bot)
{
    ArchiveState &a = archive_state();
    if (a.compress == 1 && !(a.info[WST_INFO_FLAGS1] & WST_F1_COMPRESSION_CAPABLE))
        qtar__fatal(QTAR_STATUS_CLI, "drive does not support hardware compression.\n");
    if (a.extensions && must_be_at_bot) {
        // The state is read again after each rewind, so both a reloaded tape and a plain <return>
        // are checked. Without an operator the function gives up with 0 and the drive stays
        // unconfigured; end of input ends the session.
        while (!(qtar__get_state() & WST_STATE_BOT)) {
            cvprintf("%s: Drive %s must be at BOT but isn't.\n", "kdtar", a.entry().text.c_str());
            if (!a.interactive) return 0;
            cvprintf("Please reload the tape in %s and press <return> when ready.\n",
                     a.entry().text.c_str());
            cvprintf("(If you want to rewind and use the current tape, just press <return>.): ");
            char line[256];
            if (cvread(2, line, sizeof line) <= 0) cvexit(QTAR_STATUS_INTERRUPTED);
            qtar__rewind(0);
        }
    }
    archive_configure_drive();
    qtar__set_blocking();
    return 1;
}

extern "C" int qtar__reserve_volume_uuid(const uu_uuid *uuid, int *err)
{
    Session &s = session();
    *err = 0;
    // A volume this session already holds succeeds without a second request. New ones join the
    // list only after the reservation is granted.
    for (const uu_uuid &held : s.writable_volumes)
        if (uu__compare(&held, uuid) == 0) return 1;
    uint32_t cookie = 0;
    if (!qsd__reserve(kReserveWritableVolume, uuid, &cookie, nullptr, err)) return 0;
    s.writable_volumes.push_back(*uuid);
    return 1;
}

extern "C" int qtar__reserve_label_volume(const char *label, int hard)
{
    // The UUID field is looked at only from label version 7 on. An older label, an empty field or
    // text that is no UUID leaves nothing to reserve and returns 1, like a held volume.
    if (qvl__label_version(label) < 7 || !label[QVL_LB_VOLUME_UUID]) return 1;
    char text[QVL_LW_UUID + 1] = {};
    qvl__label_text(label, QVL_LB_VOLUME_UUID, QVL_LW_UUID, text, sizeof text);
    uu_uuid uuid{};
    int err = 0;
    if (!uu__from_string(&uuid, text, &err)) return 1;
    if (qtar__reserve_volume_uuid(&uuid, &err)) return 1;
    char id[QVL_LW_TEXT] = {};
    qvl__label_text(label, QVL_LB_VOLUME_ID, QVL_LW_TEXT, id, sizeof id);
    std::string name = id[0] ? std::string("\"") + id + "\"" : std::string("UUID ") + text;
    if (err == QSD_ERR_IN_USE)
        cverror("the current volume, %s is in use.\n", name.c_str());
    else
        cverror("cannot reserve volume %s - %s\n", name.c_str(), er__get_error(err));
    if (hard) qtar__fatal(kStatusVolumeInUse, "can't continue.\n");
    return 0;
}
