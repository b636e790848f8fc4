// The session's archive list and the open of its first device: the
// library client, the device-layer open, the blocking against the
// device's limits, position queries, error counters and hardware
// encryption.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "core/config/configuration.h"
#include "core/devices/devices.h"
#include "core/devices/ndmp_interface_manager.h"
#include "core/media/device_manager.h"
#include "core/media/library_client.h"
#include "core/tools/library_commands.h"
#include "core/tools/tools_reservations.h"
#include "core/messaging/message_output.h"
#include "core/objects/device_objects.h"
#include "core/objects/object_store.h"
#include "core/tools/tools.h"
#include "platform/errors/errors.h"
#include "programs/kdtar/internal/kdtar_archive_state.h"
#include "programs/kdtar/internal/kdtar_internal.h"
#include "programs/kdtar/kdtar_archive.h"
#include "programs/kdtar/kdtar_device_ops.h"
#include "programs/kdtar/kdtar_label.h"
#include "programs/kdtar/kdtar_positioning.h"
#include "programs/kdtar/kdtar_records.h"
#include "programs/kdtar/kdtar_volume.h"

namespace kd::qtar
{

// archive_open calls this as soon as it has a handle, because the device calls it makes next
// already work through the buffer's handle.
void set_buffer_handle(int handle);

// Built on the first call and shared by the whole process, so the references taken across the
// functions below all see one entry list, one handle and one set of drive flags.
ArchiveState &archive_state()
{
    static ArchiveState s;
    return s;
}

} // namespace kd::qtar

using namespace kd::qtar;

namespace
{

constexpr int kReserveDrive = 1;
// The mode selectors handed to qlm__set_mode, not levels: the value for the mode goes in the
// argument after it.
constexpr int kLibraryModeDebug = 1;
constexpr int kLibraryModeNoisy = 3;
// The highest drive type number accepted without a warning: 27 passes, 28 warns.
constexpr int kKnownDeviceTypes = 27;
constexpr const char *kDriverName = "Tervane's";
// The device-layer errors that say the drive is not ready.
bool not_ready(int err)
{
    return err == WST_ERR_NOT_READY || err == WST_ERR_OFFLINE || err == WST_ERR_GOING_OFFLINE;
}
// Errors of the library open that mean the drive has no library.
bool no_library(int err)
{
    return err == CVCF_ERR_PARAM_NOT_FOUND || err == CVCF_ERR_BAD_DEVICE_NAME ||
           err == QLM_ERR_DRIVE_NOT_IN_LIBRARY || err == QDV_ERR_DRIVE_NOT_IN_LIBRARY;
}

// uu__compare returns 0 for equal ids, as memcmp does.
bool is_nil(const uu_uuid &u)
{
    return uu__compare(&u, &uu__nil) == 0;
}

// Assembles the value byte by byte, so neither the host's byte order nor the alignment of p
// matters. The bytes 00 00 04 00 give 262144. The caller must supply four readable bytes.
uint32_t le32(const unsigned char *p)
{
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// A failed lookup counts as not explicit, so the caller falls back to its defaults.
bool explicit_param(int param)
{
    unsigned char flag = 0;
    int err = 0;
    return cvcf__is_explicit(param, &flag, &err) && flag;
}

// The fallback is returned when the lookup fails or yields no field. The reported type is not
// checked, so pass only parameters stored as 32-bit integers.
int int_param(int param, int fallback)
{
    int type = 0;
    void *field = nullptr;
    unsigned char flag = 0;
    int err = 0;
    if (!cvcf__get_param_info(param, 0, &type, &field, &flag, &err) || !field) return fallback;
    int32_t v;
    std::memcpy(&v, field, sizeof v);
    return v;
}

// Sets a.library only when a library session is usable. Failure never stops the open: the reason
// is kept in a.library_error and the drive is then used on its own.
void open_library(ArchiveEntry &e)
{
    Session &s = session();
    ArchiveState &a = archive_state();
    a.library = false;
    qtar_options *o = s.opts;
    if (!e.is_device || !e.object || is_nil(e.object->library)) return;
    // A forced standalone drive leaves the same error that a drive outside a library would give,
    // and no library call is made.
    if (o && o->sa_drive) {
        cvdebugnt("    A_O:  forcing standalone drive\n");
        a.library_error = QDV_ERR_DRIVE_NOT_IN_LIBRARY;
        return;
    }
    // The index lives in the session, so a later open reuses the library session instead of
    // opening a second one.
    if (s.library_index >= 0) {
        a.library = true;
        return;
    }
    // Done once for the list's lifetime; qtar__archive_list_reset pairs it with rlm__term. A
    // result of 0 or less leaves the flag false, so the next open tries again.
    if (!a.commands_inited) a.commands_inited = rlm__init() > 0;
    qob_object *library = nullptr;
    int err = 0;
    if (!qob__fetch_by_uuid(QOB_TYPE_DEVICE, &e.object->library, &library, &err)) {
        a.library_error = err;
        return;
    }
    // The library session that started this run holds the library; its
    // daemon, maybe on another host, is joined with that session's cookie.
    if (o && o->libcookie != 0) qlm__present_cookie(&e.object->library, o->libcookie);
    int index = qlm__open(reinterpret_cast<qde_device *>(library), e.object, &e.cookie, &err);
    // The fetched object is needed only for the call above and is freed before the result is
    // looked at, so both outcomes release it.
    qob__free(library);
    if (index < 0) {
        // A drive that simply has no library is a normal case and leaves library_error untouched;
        // other errors are kept.
        if (!no_library(err)) a.library_error = err;
        return;
    }
    s.library_index = index;
    a.library = true;
}

// Turns a failed open's error into kdtar's exit status. System errors arrive as ER_SYSTEM_BASE
// plus the errno, so each cause is matched both in that form and in the device layer's own code.
int open_status(int err)
{
    switch (err) {
    case ER_SYSTEM_BASE + ENOENT:
    case WST_ERR_FILE_NOT_FOUND:
        return QTAR_STATUS_NOT_FOUND;
    case ER_SYSTEM_BASE + EACCES:
    case WST_ERR_SG_ACCESS:
        return QTAR_STATUS_ACCESS;
    case ER_SYSTEM_BASE + EBUSY:
    case WST_ERR_BUSY:
        return QTAR_STATUS_BUSY;
    case 0x20002649:
        return QTAR_STATUS_NDMP_DOWN;
    default:
        // Whatever is not listed above is a general device error, unless it is one of the three
        // not-ready codes.
        return not_ready(err) ? QTAR_STATUS_NOT_READY : QTAR_STATUS_DEVICE;
    }
}

// The device-layer open of the entry; the handle, or -1 with *err.
int qtar__open_device(ArchiveEntry &e, int flags, int *err)
{
    ArchiveState &a = archive_state();
    // Cleared before the open, so that a failure does not leave the flags of the drive opened
    // before.
    a.tape = a.extensions = false;
    int handle = -1;
    *err = 0;
    // A device is opened by its id together with its resolved path; a plain file has only its
    // path, so it goes with the nil id.
    if (e.is_device) {
        handle = wst__open(&e.uuid, e.raw.c_str(), flags, err);
    } else {
        handle = wst__open(&uu__nil, e.text.c_str(), flags, err);
    }
    // Codes from 128 on within their module are notes of an open that
    // worked.
    if (handle >= 0 && *err && (*err & 0xff) >= 0x80) {
        cvwarn("%s\n", er__get_error(*err));
        *err = 0;
    }
    if (handle < 0) return -1;
    // The parameter disables while the policy enables, hence the inversion: unset or 0 gives
    // policy 1.
    wst__set_asyncio_policy(handle, int_param(CVCF_P_DISABLE_ASYNC_IO, 0) ? 0 : 1);
    // A corrupted-format error does not fail the open, and *err is cleared below. With any other
    // error the handle is closed here, since the caller gets only -1.
    if (!wst__info(handle, WST_INFO_SIZE, a.info, err) && *err != WST_ERR_FORMAT_CORRUPTED) {
        // The close gets its own error variable, so *err still tells the caller why the info call
        // failed.
        int ignored = 0;
        wst__close(handle, &ignored);
        return -1;
    }
    *err = 0;
    a.tape = (a.info[WST_INFO_FLAGS2] & WST_F2_TAPE) != 0;
    a.extensions = (a.info[WST_INFO_FLAGS2] & WST_F2_SCSI) != 0;
    qtar_options *o = session().opts;
    if (o && o->count['K']) {
        // Debugging is an aid only, so a failure to switch it on does not fail the open.
        int ignored = 0;
        wst__set_mode(handle, WST_MODE_DEBUG, int(o->driver_debug), &ignored);
    }
    return handle;
}

// A drive reached through NDMP belongs to the filer: its error counters
// and its type are the filer's to keep, and its commands pass through a
// server that need not carry the counter pages.
bool through_ndmp()
{
    // Asks about archive_state().handle, so it may be called only after archive_open has stored
    // the handle. A failed query counts as not NDMP.
    int type = 0, err = 0;
    return wst__get_conn_type(archive_state().handle, &type, &err) && type == WST_CONN_PHANTOM;
}

void setup_error_counters()
{
    ArchiveState &a = archive_state();
    // -1 means no threshold checking. It is set first, so the early returns below leave checking
    // off.
    a.threshold = -1;
    if (!a.tape || !a.extensions) return;
    if (through_ndmp()) {
        cvdebugnt("    A_O:  error counters not applicable to a drive reached through NDMP\n");
        return;
    }
    // 8 is the default rate and is read as "not set on the drive": an object with 20 keeps 20,
    // while one with 8, or no object at all, takes the configured parameter, itself 8 when absent.
    int threshold = a.entry().object ? int(a.entry().object->erate) : 8;
    if (!a.entry().object || threshold == 8) threshold = int_param(CVCF_P_ERROR_RATE, 8);
    a.threshold = threshold;
    if (threshold == -1) return;
    cvdebugnt("    A_O:  resetting read and write error counters to 0\n");
    wst_counters c{};
    int err = 0;
    // Both counter sets must be reset for the threshold to mean anything. The first failure skips
    // the second call and turns checking off for this open.
    if (!qtar__error_counters(1, &c, 1, &err) || !qtar__error_counters(0, &c, 1, &err)) {
        cverror("problem %s error ctrs: %s\n", "resetting", er__get_error(err));
        cverrornt("               further error threshold checking is disabled\n");
        a.threshold = -1;
    }
}

// Chooses between hardware, software and no encryption. It needs a.info and a.handle from the open
// and runs before open_archive derives the session's encryption state from its result.
void setup_encryption()
{
    ArchiveState &a = archive_state();
    a.hw_drive = (a.info[WST_INFO_FLAGS3] & WST_F3_HW_ENCRYPT) != 0;
    a.hw_tape = (a.info[WST_INFO_FLAGS3] & WST_F3_TAPE_ENCRYPTABLE) != 0;
    if (a.hw_drive) {
        int err = 0;
        // Every open starts with the drive's encryption switched off, even when reading or not
        // encrypting. If that fails the drive is treated as having no hardware encryption, so
        // a.encryption_kind can then only become software or none.
        if (!wst__set_hwencryption(a.handle, 0, nullptr, &err)) {
            cvwarn("unable to reset encryption - reverting to software encryption.\n");
            a.hw_drive = false;
        }
    }
    a.encryption_kind = kEncryptNone;
    Session &s = session();
    if (!a.reading && s.encrypt)
        a.encryption_kind = a.hw_drive && a.hw_tape ? kEncryptHardware : kEncryptSoftware;
    // Software encryption is no substitute for an NDMP client, so the session goes on unencrypted
    // after the warning. Clearing s.encrypt matters as well as the kind, because
    // qtar__encryption_type is given both.
    if (!a.reading && s.encrypt && s.ndmp_client && a.encryption_kind != kEncryptHardware) {
        cvwarn("Turning off encryption.  Encryption of NDMP clients requires hardware encryption."
               "   hwencdrive=%s, hwenctape=%s\n",
               a.hw_drive ? "yes" : "no", a.hw_tape ? "yes" : "no");
        s.encrypt = false;
        a.encryption_kind = kEncryptNone;
    }
}

} // namespace

// Appends one entry and returns 1, or returns 0 after a message when -f and -Xf are mixed or the
// device can't be resolved. A device that is not a tape, or a failed reservation, ends the session
// through qtar__fatal.
extern "C" int qtar__add_archive(const char *text, int is_device, uint32_t cookie)
{
    ArchiveState &a = archive_state();
    // Comparing with the first entry is enough, since every later one passed this same test.
    if (!a.entries.empty() && a.entries.front().is_device != (is_device != 0)) {
        cverror("only -f or -Xf may be used, but not both.\n");
        return 0;
    }
    ArchiveEntry e;
    e.text = text;
    e.is_device = is_device != 0;
    e.cookie = cookie;
    if (!is_device) {
        e.display = "file \"" + e.text + "\"";
        a.entries.push_back(std::move(e));
        return 1;
    }
    if (e.text == "-") {
        e.display = "standard input/output";
        // Stored as a non-device, because archive_open takes its standard input/output branch only
        // for "-" with is_device false.
        e.is_device = false;
        a.entries.push_back(std::move(e));
        return 1;
    }
    qnp_device_ref ref{};
    char resolved[QDE_RESOLVED_NAME_SIZE + 128] = {};
    int err = 0;
    // The data of a client of another host meets the drive at a mover, so
    // the drive is opened through its host's NDMP server even when that host
    // is this one: a bare local path has no mover behind it.
    const int flags = !session().data_local ? QNP_RESOLVE_PREFIX_HOST : 0;
    if (!qnp__resolve_device(flags, text, &ref, resolved, &err)) {
        cverror("can't resolve device %s - %s\n", text, er__get_error(err));
        return 0;
    }
    if (!ref.device || (ref.device->flags & QDE_KIND_MASK) != QDE_KIND_TAPE) {
        // Released by hand before the fatal call, as the reference has no destructor to rely on
        // here.
        qnp__free_device_ref(&ref);
        qtar__fatal(QTAR_STATUS_DEVICE, "%s is not a tape drive.\n", text);
    }
    e.uuid = ref.device->header.uuid;
    e.raw = resolved;
    // Must be built before the reference is freed below, since the attachment's raw name is read
    // from it. A device without a name is shown as the user typed it.
    e.display = std::string(ref.device->header.name ? ref.device->header.name : text) +
                " (raw device \"" + (ref.attachment ? ref.attachment->raw_name : resolved) + "\")";
    // The entry takes over the device object. Clearing the pointer in ref keeps the next call from
    // freeing it; qtar__archive_list_reset does so later.
    e.object = ref.device;
    ref.device = nullptr;
    qnp__free_device_ref(&ref);
    e.owns_object = true;
    for (const ArchiveEntry &other : a.entries)
        if (other.is_device && uu__compare(&other.uuid, &e.uuid) == 0) {
            // The same drive given twice shares the first entry's reservation; reserving it again
            // would run into our own.
            e.cookie = other.cookie;
            e.reserved = other.reserved;
            a.entries.push_back(std::move(e));
            return 1;
        }
    // A cookie passed in by the caller stands for a reservation already held, so none is made.
    if (session().reserve_drive && !e.cookie) {
        if (!qtl__reserve(kReserveDrive, &e.uuid, &e.cookie, nullptr, &err))
            qtar__fatal(QTAR_STATUS_DEVICE, "can't reserve drive %s - %s\n", text,
                        er__get_error(err));
        e.reserved = true;
        // The cookie is the only token of the reservation: it is not traced.
        cvdebugnt("    ATAL: reserved drive %s\n", text);
    }
    a.entries.push_back(std::move(e));
    return 1;
}

// Frees the device objects the entries own before dropping them, and ends the library command
// layer if it was started. Pointers to an entry or its object are invalid afterwards.
extern "C" void qtar__archive_list_reset(void)
{
    ArchiveState &a = archive_state();
    for (ArchiveEntry &e : a.entries)
        if (e.owns_object && e.object) qob__free(&e.object->header);
    a.entries.clear();
    a.current = 0;
    if (a.commands_inited) {
        int err = 0;
        rlm__term(&err);
        a.commands_inited = false;
    }
}

extern "C" int qtar__archive_count(void)
{
    return int(archive_state().entries.size());
}

// archive_open sets the handle to -1 before it tries the device, so a failed open does not leave
// the previous one here.
extern "C" int qtar__archive_handle(void)
{
    return archive_state().handle;
}

extern "C" void qtar__set_archive_options(int compress, int format, int label_mode, int unlabel)
{
    ArchiveState &a = archive_state();
    a.compress = compress;
    a.format = format;
    a.label_mode = label_mode != 0;
    a.unlabel = unlabel != 0;
}

// Maps the session's encryption state for the coming write; when reading, the state passes through
// unchanged. Kind 2 turns 1 into 6 and 2 into 7. Since 6 and 7 map to themselves, open_archive can
// store the result and feed it in again at the next open.
extern "C" int qtar__encryption_type(int type, int encrypt, int writing, int kind, int *algorithm)
{
    if (!writing) return type;
    // Without encryption the state falls back to 0, except that 3 is kept.
    if (!encrypt) return type == 3 ? 3 : 0;
    // For other kinds the type stays and *algorithm is not written.
    if (kind != 2) return type;
    switch (type) {
    case 1:
    case 6:
        *algorithm = 2;
        return 6;
    case 2:
    case 7:
        *algorithm = 2;
        return 7;
    default:
        qtar__fatal(QTAR_STATUS_SYSTEM, "invalid encrypt_info.enc type\n");
    }
}

// Returns the block size in bytes. The limit comes from the device object if set, else an explicit
// policy, else the session's factor, and is then held between 1 and what the device can transfer.
extern "C" int qtar__open_blocking(const qtar_open_limits *l)
{
    // Rounds down to whole records, but never below one, so the result can't be a zero block size.
    int device_factor = std::max(1, l->max_transfer / QTAR_RECORD);
    int maximum;
    if (l->object_max > 0) {
        maximum = l->object_max;
        cvdebugnt("    A_O:  using max blocking factor %d from device object\n", maximum);
    } else {
        maximum = l->policy_explicit ? l->policy_max : l->session_factor;
        cvdebugnt("    A_O:  using %smax blocking factor %d from media defaults/policies\n",
                  l->policy_explicit ? "explicit " : "", l->policy_max);
    }
    int factor;
    if (maximum > QTAR_DRIVER_MAX_FACTOR) {
        cvwarn("max blocking factor %d exceeds driver maximum %d; it is ignored.\n", maximum,
               QTAR_DRIVER_MAX_FACTOR);
        // An oversized limit is dropped rather than cut to the driver's maximum, leaving only the
        // device's own limit.
        factor = device_factor;
    } else {
        // A limit of 512 on a device that takes 256 records gives 256; an explicit policy of 0
        // gives 1.
        factor = std::min(std::max(maximum, 1), device_factor);
    }
    // Only writing is refused, because there the session's factor sets the size of the blocks to
    // be written.
    if (!l->reading && l->session_factor * QTAR_RECORD > l->max_transfer)
        qtar__fatal(QTAR_STATUS_CLI,
                    "blocking factor %d is too large -- max for this media server and device is "
                    "%d\n",
                    l->session_factor, device_factor);
    return factor * QTAR_RECORD;
}

// Returns the bytes between position queries, or 0 for none. A device hint of 0 rules them out
// whatever else is set; otherwise the session's value wins over the drive object's, and that over
// the hint.
extern "C" int64_t qtar__open_query_frequency(const qtar_query_limits *l)
{
    if (l->device_info == 0) return 0;
    // object_set is tested rather than the value, so an object can set 0 and thereby turn the
    // queries off.
    int64_t frequency = l->session > 0 ? l->session : l->object_set ? l->object : l->device_info;
    if (frequency <= 0) return 0;
    if (frequency < l->block_size) {
        // Rounds the block size up to whole KiB: a block of 65000 bytes gives 65536, shown as 64
        // in the warning.
        frequency = (int64_t(l->block_size) + 1023) / 1024 * 1024;
        cvwarn("    A_O:  warning: query frequency too small; reset to %d\n",
               int(frequency / 1024));
    }
    return frequency;
}

extern "C" int qtar__device_status_exit(int code, int exit_now)
{
    int status;
    switch (code) {
    case WST_ERR_NEEDS_CLEANING:
        status = QTAR_STATUS_MEDIA;
        // Told before the possible exit below, which would otherwise end the process first.
        library_needs_cleaning();
        break;
    case WST_ERR_UNRECOVERABLE:
        status = QTAR_STATUS_MEDIA;
        break;
    case WST_ERR_BAD_POSITION:
        status = QTAR_STATUS_BAD_POSITION;
        break;
    default:
        status = QTAR_STATUS_UNEXPECTED;
        break;
    }
    // Recorded before cvexit, so the status is already set when the exit runs.
    set_last_status(status);
    if (exit_now) cvexit(status);
    return status;
}

// Opens the current entry. The order matters: library, volume load, device, then the limits and
// settings taken from the device's info block. The caller must have set a.session_factor,
// a.reading and a.interactive. Failures end the session through qtar__fatal, so a return means the
// handle is valid.
extern "C" void archive_open(int mode)
{
    ArchiveState &a = archive_state();
    Session &s = session();
    if (a.entries.empty()) qtar__fatal(QTAR_STATUS_CLI, "no backup image device was given\n");
    ArchiveEntry &e = a.entry();
    a.handle = -1;
    open_library(e);
    if (a.library) {
        int err = 0;
        cvdebugnt("    DOLM: %s (for %s)\n", "nop", e.text.c_str());
        // The harmless command shows in the debug log whether the library answers; a failure
        // changes nothing else.
        if (rlm__command(s.library_index, "nop", &err))
            cvdebugnt("    DOLM: ok\n");
        else
            cvdebugnt("    DOLM: failed - %s\n", er__get_error(err));
    }
    // Provisional until the query frequency is known further down.
    a.positioning = true;
    // a.loaded keeps a later open in the same session from loading the volume again.
    if (s.opts && s.opts->volume_id && a.library && !a.loaded) {
        qtar__load_volume(s.opts->volume_id);
        a.loaded = true;
    }

    // QTAR_OPEN_NO_EVENT is kdtar's own bit and is masked out, so the device layer sees only open
    // flags.
    int flags = (mode & ~QTAR_OPEN_NO_EVENT) | (a.reading ? O_RDONLY : O_RDWR);
    int err = 0;
    int handle;
    if (e.text == "-" && !e.is_device) {
        handle = wst__open(&uu__nil, "-", flags, &err);
        // A pipe or terminal may have no device info to give, so a failure here is dropped.
        if (handle >= 0) wst__info(handle, WST_INFO_SIZE, a.info, &err), err = 0;
    } else {
        handle = qtar__open_device(e, flags, &err);
    }
    if (handle < 0) {
        char text[512];
        er__text(err, text, sizeof text);
        // An error of -1 gets a status of its own and the bare message, without the usual prefix.
        if (err == -1) qtar__fatal(QTAR_STATUS_OPEN_TEXT, "%s\n", text);
        qtar__fatal(open_status(err), "cannot open %sbackup image file %s: %s\n",
                    e.is_device ? "" : "", e.display.c_str(), text);
    }
    a.handle = handle;
    // The device calls of the rest of the open (the error counters' reset
    // above all) go through the buffer's handle, which the buffer's own
    // open sets only later.
    set_buffer_handle(handle);
    qtar__set_label_device(&e.uuid, e.object, a.extensions, a.library);
    if (!(mode & QTAR_OPEN_NO_EVENT)) {
        if (!record_label_event(QDB_LEV_DEVICE_SPEC, e.text.c_str(), nullptr, nullptr, &err))
            qtar__fatal(QTAR_STATUS_LABEL_EVENT, "can't record label event - %s\n",
                        er__get_error(err));
    }
    if (a.library && a.extensions && a.tape) {
        qlm__set_mode(s.library_index, kLibraryModeNoisy, a.interactive ? 1 : 0, &err);
        // Bit 0x10 alone does not reach the library: 0x10 leaves its debug mode off, 0x11 turns it
        // on.
        if (s.opts && s.opts->count['K'] && (s.opts->driver_debug & ~0x10u))
            qlm__set_mode(s.library_index, kLibraryModeDebug, 1, &err);
    }
    // Off unless configured. The handle must be open by now, as the check is made against the
    // drive itself.
    if (e.is_device && e.object && int_param(CVCF_P_CHECK_SERIAL_NUMBERS, 0) &&
        !qtl__check_sn(handle, &e.uuid, e.object, &err))
        qtar__fatal(QTAR_STATUS_UNEXPECTED, "unable to validate serial number for \"%s\" - %s\n",
                    e.text.c_str(), er__get_error(err));

    // Blocking against the device's limits.
    qtar_open_limits limits{};
    // The signed cast makes values with the top bit set negative, which qtar__open_blocking treats
    // as no limit.
    limits.object_max = e.object ? int(int32_t(e.object->max_blocking)) : 0;
    limits.policy_explicit = explicit_param(CVCF_P_MAX_BLOCKING_FACTOR) ? 1 : 0;
    limits.policy_max = int_param(CVCF_P_MAX_BLOCKING_FACTOR, 128);
    limits.session_factor = a.session_factor;
    limits.max_transfer = int(le32(a.info + WST_INFO_DMA_MAX));
    // Without a usable device limit the session's own block size stands in, so the too-large check
    // can't fire for a plain file.
    if (!a.tape || limits.max_transfer <= 0) limits.max_transfer = a.session_factor * QTAR_RECORD;
    limits.reading = a.reading;
    a.max_transfer = limits.max_transfer;
    a.block_size = qtar__open_blocking(&limits);

    // Position queries.
    qtar_query_limits q{};
    // 0 for anything but a tape with the extensions, which makes the frequency 0 and so turns
    // positioning off.
    q.device_info =
        a.tape && a.extensions ? int64_t(int32_t(le32(a.info + WST_INFO_BLOCK_HINT))) : 0;
    q.session = int64_t(s.position_query_bytes);
    q.object_set = e.object && (e.object->flags & QDE_FLAG_QUERY_FREQ) ? 1 : 0;
    q.object = e.object ? int64_t(e.object->query_freq) : 0;
    q.block_size = a.block_size;
    a.query_frequency = qtar__open_query_frequency(&q);
    a.positioning = a.query_frequency > 0;
    // Writes back only a value the session had asked for, since it may have been raised to the
    // block size.
    if (a.positioning && q.session > 0) s.position_query_bytes = uint64_t(a.query_frequency);
    qtar__set_query_bytes(uint64_t(a.query_frequency));
    char text[32];
    std::snprintf(text, sizeof text, "%lld", static_cast<long long>(a.query_frequency));
    qtar__send_option(121, text);

    // Both setups work on a.handle and a.info, so they can't move above the open.
    setup_error_counters();
    setup_encryption();
    // Warnings only: the real decision was made above in a.positioning.
    if (s.opts && s.opts->count['q']) {
        if (!a.extensions) {
            cvwarn("direct block positioning requires %s driver.\n", kDriverName);
            cvwarnnt("ignoring -q option.\n");
        } else if (!a.positioning) {
            cvwarn("this drive does not support direct block positioning.\n");
        }
    }
    if (s.opts && s.opts->count['F'] && !a.tape) {
        cvwarn("you cannot specify -F unless you are %s a tape device.\n",
               a.reading ? "reading from" : "writing to");
        cvwarnnt("ignoring -F option.\n");
    }
    uint32_t type = le32(a.info + WST_INFO_DRIVE_TYPE);
    // through_ndmp stands last because it queries the device; it is asked only when the type is
    // already out of range.
    if (a.tape && type > uint32_t(kKnownDeviceTypes) && !through_ndmp()) {
        cvwarn("unknown device type. This device is not supported by %s\n", "Keldrin");
        cvwarnnt("and is therefore not guaranteed to work with %s driver.\n", kDriverName);
    }
    cvdebugnt("    A_O:  device %s: max DMA %d, block size %d, query frequency %lld, threshold "
              "%d\n",
              e.text.c_str(), a.max_transfer, a.block_size,
              static_cast<long long>(a.query_frequency), a.threshold);
    a.open_time = std::time(nullptr);
}

// The full open for a session: settles the blocking factor and direction, opens the device, hands
// the results to the buffer and the drive record, and positions the tape last, when all of these
// are in place.
extern "C" void open_archive(int file_number, int for_writing)
{
    ArchiveState &a = archive_state();
    Session &s = session();
    // An explicit option wins; otherwise the session's block size is converted to records, and one
    // smaller than a record gives 0, which is refused below.
    int factor = s.opts && s.opts->blocking_factor > 0 ? s.opts->blocking_factor
                                                       : s.block_size / QTAR_RECORD;
    if (factor <= 0) qtar__fatal(QTAR_STATUS_CLI, "invalid value for blocksize\n");
    a.session_factor = factor;
    a.reading = !for_writing;
    // An operator answers prompts when the session was started by hand at
    // a terminal rather than by the job system.
    a.interactive = !s.job_system && isatty(STDIN_FILENO);
    archive_open(0);
    if (!a.tape && a.max_transfer <= 0)
        qtar__fatal(QTAR_STATUS_SYSTEM, "invalid value for devinfo.max_xfer: %d\n", a.max_transfer);
    // Must follow archive_open, where setup_encryption picks the kind and may clear s.encrypt.
    s.encryption_state = qtar__encryption_type(s.encryption_state, s.encrypt, !a.reading,
                                               a.encryption_kind, &s.encryption_algorithm);
    qtar__session_buffer_open(a.handle, a.entry().display.c_str(), a.reading,
                              a.block_size / QTAR_RECORD, a.max_transfer, a.tape);
    // The drive record gets what the open found out; it is filled before qtar__position_at_open.
    qtar_drive *d = qtar__drive();
    d->extensions = a.extensions;
    d->positioning = a.positioning;
    d->may_wait = 1;
    d->interactive = a.interactive;
    d->query_frequency = int(a.query_frequency);
    d->product = "Keldrin";
    qtar__set_query_bytes(uint64_t(a.query_frequency));
    qtar__set_volume_end(qtar__volume_end_hook);
    qtar__position_at_open(file_number);
}

// Opens the current entry with regard to the mount database. A drive counts as mounted when its
// record can be read and rw_mode is not 0.
extern "C" void qtar__archive_open_checked(int mode, int keep_mounted)
{
    ArchiveState &a = archive_state();
    if (a.entries.empty()) qtar__fatal(QTAR_STATUS_CLI, "no backup image device was given\n");
    ArchiveEntry &e = a.entry();
    qdv_mount_info info{};
    int err = 0;
    bool mounted = e.is_device && qdv__read_mount_db(&e.uuid, &info, &err) && info.rw_mode != 0;
    // Overwrites the record with zeros, so the drive reads as not mounted from here on unless the
    // caller asked to keep it.
    if (mounted && !keep_mounted) {
        qdv_mount_info cleared{};
        qdv__write_mount_db(&e.uuid, &cleared, &err);
    }
    // Uses the state read before the clearing: the label event is recorded only for a drive that
    // was mounted.
    archive_open(mode | (mounted ? 0 : QTAR_OPEN_NO_EVENT));
    set_buffer_handle(a.handle);
}
