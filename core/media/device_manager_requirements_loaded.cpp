// The test of the tape loaded in a drive against a mount requirement: it is
// mounted, judged, and the mode in which it may be used is recorded in the
// drive's mount database. What this call mounted and then refused is
// unmounted again, so the drive's record never names a rejected volume.
#include "core/media/device_manager.h"
#include "core/media/internal/device_manager_internal.h"

#include "core/catalog/catalog_database.h"
#include "core/catalog/volume_record.h"
#include "core/devices/devices.h"
#include "core/messaging/connection_manager.h"
#include "core/messaging/service_daemon_requests.h"
#include "core/objects/media_family_objects.h"
#include "core/util/utilities.h"
#include "platform/time/time_calendar.h"

#include <cstring>
#include <ctime>
#include <string>

namespace
{

using kd::qdv::etext;
using kd::qdv::family_content_managed;
using kd::qdv::trace;

constexpr uint32_t kDeviceAutomount = 0x10; /* device object flag: automount allowed */
constexpr int kVolUuid = kd::qdb::volume_record::kVolumeUuidAt;
// In seconds: a set that closes within ten minutes is treated as closed already, so that a job
// does not start writing just before the end.
constexpr int kCloseMargin = 600;

// Narrowed to 32 bits to match the times held in the mount data, with which it is compared.
int32_t now()
{
    return int32_t(time(nullptr));
}

std::string time_text(int32_t t)
{
    time_t tt = t;
    struct tm local {
    };
    char buf[64] = "";
    // If the conversion fails the buffer stays empty, and the trace shows no time.
    if (localtime_r(&tt, &local) != nullptr) std::strftime(buf, sizeof buf, "%c", &local);
    return buf;
}

// Builds the value from the highest byte down, so the result does not depend on the host's byte
// order. The bytes 01 02 followed by six zeros give 0x0201, which is 513.
uint64_t le64(const unsigned char *p)
{
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i)
        v = v << 8 | p[i];
    return v;
}

bool listed(const tx_text_list *list, const char *id)
{
    // No list means that nothing is protected. Null entries are skipped because strcmp may not be
    // given one, and an id has to match in full, including case.
    if (list == nullptr) return false;
    for (int i = 0; i < list->count; ++i)
        if (list->entries[i] != nullptr && std::strcmp(list->entries[i], id) == 0) return true;
    return false;
}

// One call of the test: what it opened and mounted, to be undone at the end.
struct Atv {
    int flags;
    qde_device *device;
    const qdv_mount_req *req;
    const tx_text_list *protected_ids;
    // Holds the device for the open, mount, unmount and close calls. It starts out empty and must
    // have its device set before run() is called.
    qnp_device_ref ref{};
    // A negative value means the caller has no open handle. set_up then opens the device, and
    // opened records that it must be closed again.
    int handle;
    bool opened = false;
    // Set only after qdv__mount has succeeded. It keeps unmount_mine from touching a volume that
    // was mounted before this call.
    bool mounted_here = false;
    // The mount database showed the drive in a valid mode when the call began, so the volume is
    // judged as it stands, without a new mount.
    bool already = false;
    qdb_rhandle *db = nullptr;
    qdv_mreq_summary s{};
    qdv_mount_info info{};
    bool strict = false;

    const uu_uuid *uuid() const { return &device->header.uuid; }

    // Always returns 0, so a check can set its reason and leave in one statement.
    int fail(int code, int *err)
    {
        *err = code;
        return 0;
    }
    void unmount_mine()
    {
        if (!mounted_here) return;
        // The unmount has its own error variable, so its outcome does not replace the reason for
        // the refusal in *err. Clearing the flag afterwards makes a second call harmless.
        int dbw = 0, e = 0;
        qdv__unmount(&ref, 0, &handle, nullptr, &dbw, &e);
        mounted_here = false;
    }
    int record_mode(int mode, int *err) { return qdv__update_mount_mode(uuid(), &info, mode, err); }

    int set_up(int *err);
    int state_checks(int *err);
    int label_checks(int *err);
    int writing(bool *done, int *err);
    int overwrite_allowed(bool at_bot, bool *allowed, int *err);
    bool option_passes(const qdv_mount_vopt &o);
    int run(int *err);
};

int Atv::set_up(int *err)
{
    // Must come first: it proves that the request has exactly one option, and the later steps read
    // options[0] without testing again.
    if (!qdv__scan_mreq(req, &s, err)) {
        trace(flags, "(atv)  scan_mreq failed - %s\n", etext(*err));
        return 0;
    }
    // The drive's encryption report is held against the request only if the job writes, asks for
    // hardware encryption and the caller set the strict flag.
    strict = s.hw_encryption && (flags & QDV_ATV_STRICT_HW);
    if (!qdv__read_mount_db(uuid(), &info, err)) {
        trace(flags, "(atv)  can't read mount data - %s\n", etext(*err));
        return 0;
    }
    // QDV_ATV_ANY_DRIVE waives the need for the device's own automount flag.
    if (!(flags & QDV_ATV_ANY_DRIVE) && !(device->flags & kDeviceAutomount)) {
        trace(flags, "(atv)  volumes on this device aren't automountable, flags 0x%X\n",
              device->flags);
        return fail(QDV_ERR_NOT_AUTOMOUNTABLE, err);
    }
    // Depends on the usable modes being numbered from QDV_MODE_READ to QDV_MODE_OVERWRITE; a value
    // outside that range counts as not mounted.
    already = info.rw_mode >= QDV_MODE_READ && info.rw_mode <= QDV_MODE_OVERWRITE;
    // A volume someone has already mounted for reading is not raised to a write mode. This does
    // not affect a mount made later in this call, which also starts in read mode and has its mode
    // raised once the volume is accepted.
    if (already && info.rw_mode == QDV_MODE_READ && s.writing) {
        trace(flags, "(atv)  this volume is mounted for read-only\n");
        return fail(QDV_ERR_MOUNTED_READ, err);
    }
    if (!device->in_service) return fail(QDV_ERR_NOT_IN_SERVICE, err);
    if (handle < 0) {
        if (!kd::qdv::mount_open(&ref, &handle, err)) {
            trace(flags, "(atv)  can't open this device - %s\n", etext(*err));
            return 0;
        }
        opened = true;
    }
    // The state and information queries that follow need a drive that has settled, so this wait
    // comes before them.
    if (!qdv__wait_ready(handle, err)) {
        trace(flags, "(atv)  wait_ready failed - %s\n", etext(*err));
        return 0;
    }
    // The connection serves the volume record reads and the incomplete section check. It stays
    // open on every path through run(), and qdv__automount_this_vol closes it.
    if (!qdb__connect_db_host(&cvd__admin_cdesc, QDB_VOLUME, nullptr, &db, err)) {
        trace(flags, "(atv)  couldn't connect to database host - %s\n", etext(*err));
        return 0;
    }
    return 1;
}

// Looks at the drive itself, before any mount. A failed query returns with the error set by that
// query.
int Atv::state_checks(int *err)
{
    int state = 0;
    unsigned char dinfo[WST_INFO_SIZE] = {};
    if (!wst__dev_state(handle, &state, err) || !wst__info(handle, WST_INFO_SIZE, dinfo, err))
        return 0;
    if (!(state & WST_STATE_ONLINE)) return fail(QDV_ERR_NOT_IN_SERVICE, err);
    // Write protection matters only to a writing job, and qdv__suppress_wp_check can turn the
    // refusal off.
    if (s.writing && (dinfo[WST_INFO_FLAGS2] & WST_F2_WRITE_PROTECTED) && !qdv__suppress_wp_check())
        return fail(QDV_ERR_WRITE_PROTECTED, err);
    const int at_bot = (state & WST_STATE_BOT) ? 1 : 0;
    if (already) {
        const int says = (info.mount_flags & QDV_MF_BOT) ? 1 : 0;
        // Both flags are reduced to 0 or 1 so that they can be compared. If the tape is not where
        // the mount data says, that data can't be relied on for the position tests that follow.
        if (at_bot != says) {
            trace(flags, "(atv)  BOT mismatch, device says %d, mount data says %d\n", at_bot, says);
            return fail(QDV_ERR_BOT_DISAGREES, err);
        }
    }
    if (strict && !(dinfo[WST_INFO_FLAGS3] & WST_F3_TAPE_ENCRYPTABLE))
        return fail(QDV_ERR_NOT_HW_ENCRYPTABLE, err);
    if (s.overwriting && s.size_kb > 0) {
        // The capacity field is wanted as reported at the beginning of the tape. A tape standing
        // elsewhere is rewound and the information read again, because the first copy was taken at
        // the old position.
        if (!at_bot && (!qdv__rewind(handle, err) || !wst__info(handle, WST_INFO_SIZE, dinfo, err)))
            return 0;
        const int64_t capacity = int64_t(le64(dinfo + WST_INFO_BOT_CAPACITY));
        // A tape of exactly the requested size passes: a request for 1000 accepts 1000 and refuses
        // 999.
        if (capacity < s.size_kb) {
            trace(flags, "(atv) volume size %lld is less than the requested size %lld\n",
                  static_cast<long long>(capacity), static_cast<long long>(s.size_kb));
            return fail(QDV_ERR_TOO_SMALL, err);
        }
    }
    return 1;
}

int Atv::label_checks(int *err)
{
    char word[QDV_LFMT_TEXT_MAX];
    const bool at_bot = (info.mount_flags & QDV_MF_BOT) != 0;
    // Past the beginning of the tape only a kdtar volume is accepted. At the beginning a foreign
    // or unlabeled tape may still go on, but only for writing, as the next test shows.
    if (!at_bot && info.lformat != QDV_LFMT_KDTAR) {
        trace(flags, "(atv)  mount beyond BOT fails due to non-kdtar tape (it's %s)\n",
              qdv__lfmt_to_text(info.lformat, word));
        return fail(QDV_ERR_BEYOND_BOT, err);
    }
    if (!s.writing && info.lformat != QDV_LFMT_KDTAR) {
        trace(flags, "(atv)  volume unusable for reading - not labeled (it's %s)\n",
              qdv__lfmt_to_text(info.lformat, word));
        return fail(QDV_ERR_INVALID_LABEL, err);
    }
    // Protected ids are refused for reading as well as writing. The list is consulted only for
    // kdtar tapes, since it is their label that supplies the id.
    if (info.lformat == QDV_LFMT_KDTAR && listed(protected_ids, info.volume_id))
        return fail(QDV_ERR_PROTECTED, err);
    // Zero means the request sets no condition on the create time.
    const int32_t wanted = req->options[0].vs_create_time;
    if (wanted != 0 && wanted != info.vs_create_time) {
        trace(flags, "(atv)  vs create time mismatch, options says %d, mount data says %d\n",
              int(wanted), int(info.vs_create_time));
        return fail(QDV_ERR_CRITERIA, err);
    }
    return 1;
}

// The refinement of a volume of this system (answer QDV_OW_KDTAR).
int Atv::overwrite_allowed(bool at_bot, bool *allowed, int *err)
{
    *allowed = false;
    // Away from the beginning of the tape an overwrite can only be one already under way, so the
    // recorded mode alone decides. Returning 1 with *allowed false is not an error: the caller
    // goes on to the other criteria.
    if (!at_bot) {
        if (info.rw_mode == QDV_MODE_OVERWRITE) {
            trace(flags, "(atv)  allow overwrite beyond BOT - mounted in overwrite mode\n");
            *allowed = true;
        }
        return 1;
    }
    int answer = qdv__volume_overwritable(&info, nullptr, err);
    *err = 0; // a refusal only means the volume is not overwritten
    if (answer == QDV_OW_YES) {
        *allowed = true;
        return 1;
    }
    // A volume already in overwrite mode keeps that permission, unless the answer is that it holds
    // valid backups.
    if (answer != QDV_OW_VALID_BACKUPS && info.rw_mode == QDV_MODE_OVERWRITE) {
        trace(flags, "(atv)  allow overwrite - originally mounted in that mode\n");
        *allowed = true;
        return 1;
    }
    // Only the answer QDV_OW_KDTAR is looked into further; the remaining ones leave *allowed
    // false.
    if (answer != QDV_OW_KDTAR) return 1;
    unsigned char record[QDB_VOLUME_LEN] = {};
    bool have_record = false;
    if (info.vol_oid != 0) {
        int len = 0;
        // A failed read is tolerated and its error cleared. Without the record the volume can't be
        // shown to lack an id, so a content managed one goes through the recyclable test below.
        have_record =
            qdb__read_object(db, QDB_VOLUME, info.vol_oid, record, sizeof record, &len, err) != 0;
        *err = 0;
    }
    auto incomplete_only = [&] {
        int all = 0, e = 0;
        // Without a catalog oid there are no sections to look up, and a failed lookup gives the
        // same answer, false, so an overwrite that depends on it is refused.
        if (info.vol_oid == 0) return false;
        if (!qdb__check_incomplete_archives(db, info.vol_oid, &all, &e)) {
            trace(flags, "(atv) check for incomplete archive failed - %s\n", etext(e));
            return false;
        }
        return all != 0;
    };
    if (info.content_managed == 'C' && !(have_record && record[QDB_VOL_VOLUME_ID] == '\0')) {
        int recyclable = 0;
        if (!qdv__volume_recyclable(info.vol_oid, &recyclable, err)) {
            trace(flags, "(atv)  qdv__volume_recyclable check failed - %s\n", etext(*err));
            return 0;
        }
        // Three outcomes: a recyclable volume may be overwritten, one that is not refuses an
        // overwrite request with an error, and for an append the function returns 1 with *allowed
        // still false.
        if (recyclable) {
            trace(flags, "(atv)  allow overwrite - volume recyclable\n");
            *allowed = true;
        } else if (s.overwriting) {
            trace(flags, "(atv)  db says %s is not recyclable -- NOT OK to use\n", info.volume_id);
            trace(flags, "(atv)  volume not recyclable; can't overwrite\n");
            return fail(QDV_ERR_ACTIVE_PIECES, err);
        }
        return 1;
    }
    if (info.content_managed == 'C') {
        trace(flags, "(atv)  db says volume can be overwritten -- minimally labeled volume\n");
    } else if (info.vs_expire_time != 0) {
        // An expired volume is allowed whatever kind of write was asked for, so an append request
        // on it also ends in overwrite mode in writing().
        if (kd::qdv::time_expired(info.vs_expire_time, now())) {
            trace(flags, "(atv)  allow overwrite - volume expired\n");
            *allowed = true;
        } else if (s.overwriting) {
            if (!incomplete_only()) {
                trace(flags, "(atv)  db says %s doesn't expire 'til %s -- NOT OK to use\n",
                      info.volume_id, time_text(info.vs_expire_time).c_str());
                return fail(QDV_ERR_NOT_EXPIRED, err);
            }
            trace(flags,
                  "(atv)  db says %s contains only incomplete backup sections -- OK to use\n",
                  info.volume_id);
            *allowed = true;
        }
        return 1;
    } else if (info.volume_id[0] != '\0') {
        // With an id but no expiration date, an append simply continues without overwrite
        // permission. An overwrite needs every section to be incomplete.
        if (s.overwriting) {
            if (!incomplete_only()) {
                trace(flags, "(atv)  volume has no expiration; can't overwrite\n");
                return fail(QDV_ERR_NO_EXPIRATION, err);
            }
            *allowed = true;
        }
        return 1;
    }
    // Reached in two ways: from a content managed volume whose catalog record has no id, and from
    // a volume with neither expiration date nor id. The test on the mount data's own id is what
    // decides for the first.
    if (info.volume_id[0] == '\0') {
        trace(flags, "(atv)  allow overwrite - minimally labeled volume\n");
        *allowed = true;
    }
    return 1;
}

// Sets *done when the mode has been recorded and nothing is left to judge, so run() skips the
// close time and option tests. A return of 1 with *done false hands the volume on to them.
int Atv::writing(bool *done, int *err)
{
    *done = false;
    // The uuid needed for the reservation inquiry comes from the catalog record, so a volume
    // without an oid has no inquiry made for it.
    if (info.vol_oid != 0) {
        unsigned char record[QDB_VOLUME_LEN] = {};
        int len = 0;
        if (!qdb__read_object(db, QDB_VOLUME, info.vol_oid, record, sizeof record, &len, err)) {
            trace(flags, "(atv)  can't read db object for %d - %s\n", int(info.vol_oid),
                  etext(*err));
            return 0;
        }
        uu_uuid net, u;
        std::memcpy(&net, record + kVolUuid, sizeof net);
        uu__from_network(&u, &net);
        if (uu__compare(&u, &uu__nil) != 0) {
            qsd_res *holders = nullptr;
            int e = 0;
            bool held = qsd__inq_reserved(QSD_RES_VOLUME, &u, &holders, &e) && holders != nullptr;
            qsd__free_res(&holders);
            if (held) {
                char text[UU_STRING_SIZE];
                uu__to_string(&u, text);
                trace(flags, "(atv)  volume \"%s\", uuid %s, is reserved -- NOT OK to use\n",
                      info.volume_id, text);
                return fail(QDV_ERR_VOLUME_IN_USE, err);
            }
        }
    }
    const bool at_bot = (info.mount_flags & QDV_MF_BOT) != 0;
    if (at_bot) {
        const qdv_mount_vopt &o = req->options[0];
        // At the beginning of the tape, a request that names this very volume is accepted here,
        // before the overwrite rules are consulted.
        if (o.volume_id[0] != '\0' && std::strcmp(o.volume_id, info.volume_id) == 0) {
            *done = true;
            return record_mode(o.vtype == QDV_VT_READ ? QDV_MODE_READ : QDV_MODE_WRITE, err);
        }
    }
    bool allowed = false;
    if (!overwrite_allowed(at_bot, &allowed, err)) return 0;
    // No overwrite permission is not a refusal, since the volume may still serve an append.
    if (!allowed) return 1;
    // Overwriting would relabel the volume, so a sticky family has to match the request before the
    // overwrite mode is recorded.
    if (info.family_sticky == 'S' && info.media_family[0] != '\0') {
        if (std::strcmp(req->options[0].media_family, info.media_family) != 0) {
            trace(flags, "(atv)  oops! - volume has sticky media family %s; disallow write\n",
                  info.media_family);
            return fail(QDV_ERR_FAMILY_MISMATCH, err);
        }
        trace(flags, "(atv)  volume has sticky media family %s that matches\n", info.media_family);
    }
    *done = true;
    return record_mode(QDV_MODE_OVERWRITE, err);
}

// Applies the request to the mount data instead of a catalog record. It gives no error code; run()
// supplies the general one when no option passes.
bool Atv::option_passes(const qdv_mount_vopt &o)
{
    if (o.volume_id[0] != '\0' && std::strcmp(o.volume_id, info.volume_id) != 0) return false;
    if (o.vs_create_time != 0 && o.vs_create_time != info.vs_create_time) return false;
    if (o.vtype == QDV_VT_READ) return true;
    if (o.media_family[0] != '\0') {
        // A volume without a family has an empty name here and so fails an option that names one.
        if (std::strcmp(o.media_family, info.media_family) != 0) return false;
        bool managed = false;
        int e = 0;
        if (!family_content_managed(o.media_family, &managed, &e)) {
            trace(flags, "(atv)  failed to read media family %s - %s\n", o.media_family, etext(e));
            return false;
        }
        if (managed != (info.content_managed == 'C')) return false;
    } else if (info.media_family[0] != '\0') {
        return false;
    }
    if (o.retention_unit != CVU_UNIT_DISABLED) {
        // A missing expiration date fails the option at once only for a volume that is not content
        // managed.
        if (info.content_managed != 'C' && info.vs_expire_time == 0) return false;
        int required = 0;
        ti__adjust_time(now(), TI_ADD, o.retention_unit, o.retention_count, &required);
        const int32_t expire = info.vs_expire_time;
        // The special times are settled before the numeric comparison; an expiration equal to the
        // required time is enough.
        bool enough = kd::qdv::time_is_none(required) || kd::qdv::time_is_never(expire) ||
                      (!kd::qdv::time_is_none(expire) && expire >= required);
        if (!enough) return false;
    }
    return true;
}

int Atv::run(int *err)
{
    if (!set_up(err)) return 0;
    if (!state_checks(err)) {
        // The reason is saved for the trace. A volume that was mounted before the call is
        // unmounted on this path, which unmount_mine would not do because it handles only this
        // call's own mount.
        const int why = *err;
        if (already) {
            int dbw = 0, e = 0;
            qdv__unmount(&ref, 0, &handle, nullptr, &dbw, &e);
        }
        trace(flags, "(atv)  state check failed - %s\n", etext(why));
        if (already) trace(flags, "(atv)  unmounted originally-mounted volume\n");
        return 0;
    }
    if (!already) {
        // The tape is mounted for reading whatever the job wants, because its label has to be read
        // before it can be judged. An accepted volume has its mode raised afterwards through
        // record_mode.
        int mflags =
            QDV_MOUNT_REWIND | (s.writing ? QDV_MOUNT_NEED_BARCODE : 0) | (flags & QDV_TRACE);
        int unmounted = 0, dbw = 0;
        trace(flags, "(atv)  calling qdv__mount\n");
        // Clears what set_up read about the drive, so old values can't pass for those of the tape
        // now being mounted.
        info = qdv_mount_info{};
        if (!qdv__mount(&ref, QDV_MODE_READ, mflags, &handle, &info, &unmounted, &dbw, err)) {
            trace(flags, "(atv)  local mount failed - %s\n", etext(*err));
            return 0;
        }
        mounted_here = true;
        trace(flags, "(atv)  qdv__mount succeeded\n");
    }
    bool done = false;
    // The label is checked first, since writing() relies on the mount data it has accepted. If
    // either refuses, a mount made here is undone and one found in place is left alone.
    if (!label_checks(err) || (s.writing && !writing(&done, err))) {
        trace(flags, "(atv)  automount failed - %s\n", etext(*err));
        unmount_mine();
        return 0;
    }
    if (done) return 1;
    // Concerns writes that did not get overwrite permission; a closed set can still be read. The
    // sum is made in 64 bits so that the margin can't overflow.
    if (s.writing && info.vs_close_time != 0 &&
        int64_t(now()) + kCloseMargin >= int64_t(info.vs_close_time)) {
        *err = QDV_ERR_SET_CLOSED;
        unmount_mine();
        trace(flags, "(atv)  failed before criteria check - %s\n", etext(*err));
        return 0;
    }
    for (int i = 0; i < req->option_count; ++i) {
        const qdv_mount_vopt &o = req->options[i];
        if (!option_passes(o)) continue;
        // The mode is written to the drive's mount data only once an option has passed, so the
        // record does not promise writing on a volume still being judged.
        if (!record_mode(o.vtype == QDV_VT_READ ? QDV_MODE_READ : QDV_MODE_WRITE, err)) return 0;
        trace(flags, "(atv)  automount worked\n");
        return 1;
    }
    *err = QDV_ERR_CRITERIA;
    unmount_mine();
    trace(flags, "(atv)  automount failed after criteria check - %s\n", etext(*err));
    return 0;
}

} // namespace

int qdv__update_mount_mode(const uu_uuid *device, qdv_mount_info *info, int mode, int *err)
{
    *err = 0;
    // An unchanged mode needs no write to the mount database. Otherwise info is changed first,
    // because the whole structure is what gets written.
    if (info->rw_mode == mode) return 1;
    info->rw_mode = mode;
    return qdv__write_mount_db(device, info, err);
}

int qdv__automount_this_vol(int flags, qde_device *device, const qdv_mount_req *req, int handle,
                            const tx_text_list *protected_ids, int *err)
{
    *err = 0;
    trace(flags, "(atv)  qdv__automount_this_vol entered\n");
    // The values are matched to the members by position, so the first six members of Atv must keep
    // their order.
    Atv atv{flags, device, req, protected_ids, {}, handle};
    atv.ref.device = device;
    // The result is not used: *err decides the answer at the end, so each refusal inside run() has
    // to set a code.
    atv.run(err);
    // Closes only a device opened by this call, on success as well as failure. It uses atv.handle
    // because set_up stores the newly opened handle there, not in the parameter.
    if (atv.opened) kd::qdv::mount_close(&atv.ref, atv.handle, false, false);
    int e = 0;
    // The disconnect has its own error variable, so trouble here can't turn an accepted volume
    // into a failure.
    if (atv.db != nullptr) qdb__disconnect_db_host(atv.db, &e);
    trace(flags, "(atv)  qdv__automount_this_vol exited\n");
    return *err == 0;
}
