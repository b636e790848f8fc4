// The records kept in step with the labels on tape: label events to the
// catalog of the administrative server, the device's mount database entry,
// the library's record of the drive's element, and the marks kdtar sets
// in volume records.
#include <cstring>
#include <ctime>
#include <string>

#include "core/catalog/catalog_database.h"
#include "core/config/configuration.h"
#include "core/media/library_manager.h"
#include "core/messaging/connection_manager.h"
#include "core/messaging/message_output.h"
#include "platform/errors/errors.h"
#include "programs/kdtar/internal/kdtar_label_state.h"
#include "programs/kdtar/kdtar_device_ops.h"
#include "programs/kdtar/kdtar_label.h"
#include "programs/kdtar/kdtar_volume.h"

using namespace kd::qtar;

namespace
{

constexpr int kItemFlags = 12;
constexpr int kItemLastWrite = 40;
constexpr int kVolumeIdKey = 1;
constexpr uint32_t kAuthoritative = 0x1;

// Errors of the library's record that mean the drive has none.
bool library_absent(int err)
{
    return err == LM_ERR_HANDLER_DB_MISSING || err == LM_ERR_NO_LIBRARY ||
           err == CVCF_ERR_PARAM_NOT_FOUND;
}

const char *event_name(int key)
{
    // Indexed by the event key itself, so the order of the names must follow the key values.
    static const char *const names[] = {"device_spec", "set_kb_rem",   "noticed",   "read",
                                        "write",       "commit_write", "overwrite", "set_vol_size"};
    return key >= 0 && key <= 7 ? names[key] : "?";
}

// Compares only what identifies the volume and its set. The oid, the mount mode and the tape
// position are left out, so the caller has to compare the oid itself.
bool mount_info_equal(const qdv_mount_info &a, const qdv_mount_info &b)
{
    return a.vs_create_time == b.vs_create_time && a.vs_expire_time == b.vs_expire_time &&
           a.volume_seq == b.volume_seq &&
           std::memcmp(a.volume_id, b.volume_id, sizeof a.volume_id) == 0 &&
           std::memcmp(a.volset_id, b.volset_id, sizeof a.volset_id) == 0;
}

} // namespace

// Connects on first use and keeps the handle in the label state, where later calls find it. *err
// is cleared even when the handle is already there. A failed connect leaves null, so the next call
// tries again. Callers share the handle and must leave disconnecting to qtar__catalog_close.
extern "C" qdb_rhandle *qtar__catalog(int *err)
{
    LabelState &s = label_state();
    *err = 0;
    if (s.catalog) return s.catalog;
    cvdebugnt("    RLE:  connecting to volume/archive database host\n");
    if (!qdb__connect_db_host(&cvd__admin_cdesc, QDB_ARCHIVE, nullptr, &s.catalog, err)) {
        cvdebugnt("    RLE:  cannot connect to volume/archive database host - %s\n",
                  er__get_error(*err));
        s.catalog = nullptr;
    }
    return s.catalog;
}

extern "C" void qtar__catalog_close(void)
{
    LabelState &s = label_state();
    int err = 0;
    if (s.catalog) qdb__disconnect_db_host(s.catalog, &err);
    // Cleared even when the disconnect fails, so a later qtar__catalog connects anew instead of
    // returning a closed handle.
    s.catalog = nullptr;
}

// The device id is copied, but object is kept as a pointer and must outlive its use through the
// label state. extensions decides whether record_label_event reaches the catalog at all, library
// whether the library's record is updated.
extern "C" void qtar__set_label_device(const uu_uuid *device, const qde_device *object,
                                       int extensions, int library)
{
    LabelState &s = label_state();
    s.device_object = object;
    s.device = device ? *device : uu__nil;
    s.extensions = extensions != 0;
    s.library = library != 0;
}

// Adjusts the session's label state for the event, sends it to the catalog, then brings the last
// write time, the mount database and the library record into line with the label. Returns 1 with
// both oids 0 when extensions are off; returns 0 with *err set when the catalog cannot be reached
// or refuses the event for a reason not tolerated below.
extern "C" int record_label_event(int key, const void *data, int32_t *volume_oid,
                                  int32_t *section_oid, int *err)
{
    LabelState &s = label_state();
    int32_t vol = 0, sect = 0;
    if (volume_oid) *volume_oid = 0;
    if (section_oid) *section_oid = 0;
    *err = 0;
    // A label written, or read back to take data from, is a volume the
    // session used, whether or not a catalog hears of it.
    if ((key == QDB_LEV_WRITE || key == QDB_LEV_READ) && data)
        note_label_volume(static_cast<const char *>(data));
    if (!s.extensions) return 1;
    qdb_rhandle *h = qtar__catalog(err);
    if (!h) return 0;
    bool tolerate_no_volume = false;
    switch (key) {
    case QDB_LEV_DEVICE_SPEC: {
        int e = 0;
        s.mount = MountState{};
        // A failed read goes to the local e and only leaves read_ok false; the event is still
        // sent. A mode of 0 in a readable entry counts as not mounted.
        s.mount.read_ok = qdv__read_mount_db(&s.device, &s.mount.info, &e) != 0;
        s.mount.mounted = s.mount.read_ok && s.mount.info.rw_mode != 0;
        // Keeps the mount request as it was first read. volume_mount_db_rewrite changes info
        // later, and the overwrite checks still need the original mode and position.
        s.mount.saved = s.mount.info;
        break;
    }
    case QDB_LEV_SET_KB_REM:
    case QDB_LEV_SET_VOL_SIZE:
        tolerate_no_volume = true;
        break;
    case QDB_LEV_NOTICED:
        s.noticed_held = data != nullptr;
        // Copies a full QVL_LABEL_SIZE bytes, so data must point to a whole label buffer.
        if (data) std::memcpy(s.noticed, data, QVL_LABEL_SIZE);
        break;
    case QDB_LEV_READ:
    case QDB_LEV_COMMIT_WRITE:
        break;
    case QDB_LEV_WRITE:
        s.noticed_held = false;
        break;
    case QDB_LEV_OVERWRITE:
        // Must be worked out before the flag is cleared on the next line: a missing current volume
        // is acceptable only when no noticed label was held.
        tolerate_no_volume = !s.noticed_held;
        s.noticed_held = false;
        break;
    default:
        cvprintf("record_label_event called with unknown key %d\n", key);
        return 1;
    }
    int ok = qdb__label_event(h, key, data, &vol, &sect, err);
    if (!ok && tolerate_no_volume && *err == QDB_ERR_NO_CURRENT_VOLUME) ok = 1;
    // A label session commits a label without a backup image behind it, so the catalog having no
    // current image is no failure there.
    if (!ok && key == QDB_LEV_COMMIT_WRITE && s.settings.label_session &&
        *err == QDB_ERR_NO_CURRENT_IMAGE)
        ok = 1;
    if (!ok) return 0;
    *err = 0;
    cvdebugnt("    RLE:  qdb__%s_se reports vol_oid %d, arch_oid %d\n", event_name(key), vol, sect);
    if (volume_oid) *volume_oid = vol;
    if (section_oid) *section_oid = sect;
    // The event already stands in the catalog, so a failure here goes to the local e and does not
    // turn the result into 0.
    if (key == QDB_LEV_WRITE && vol) {
        int e = 0;
        volume_set_last_write(vol, &e);
    }
    if ((key == QDB_LEV_NOTICED || key == QDB_LEV_READ || key == QDB_LEV_WRITE) && data) {
        // A label merely noticed passes 0 and leaves an overwrite request in the mount entry; once
        // a label is read or written, flag 4 turns that request into plain write mode.
        volume_mount_db_rewrite(static_cast<const char *>(data), key == QDB_LEV_NOTICED ? 0 : 4,
                                vol);
        volume_label_update_library(static_cast<const char *>(data), vol);
    }
    return 1;
}

// Stores volume id and tag separately, so a failure of one does not hold back the other. Failures
// are at most logged, and not even that when the drive simply has no library record.
extern "C" void volume_label_update_library(const char *label, int32_t volume_oid)
{
    if (!label_state().library) return;
    std::string vid = field(label, QVL_LB_VOLUME_ID, 31);
    std::string tag = field(label, QVL_LB_TAG, 31);
    int err = 0;
    if (!qtar__library_set_vid(vid.c_str(), volume_oid, &err) && !library_absent(err))
        cvdebugnt("    ULDB: %s update failed, error is %s\n", "vid", er__get_error(err));
    err = 0;
    if (!qtar__library_set_tag(tag.c_str(), volume_oid, &err) && !library_absent(err))
        cvdebugnt("    ULDB: %s update failed, error is %s\n", "tag", er__get_error(err));
}

// Brings the mount entry into line with label, or blanks it when label is null. Flag 4 turns an
// overwrite mode into write mode; flag 1 forces the entry to be rebuilt and keeps its archive part
// valid. The database is written only if something changed. Returns 1 also when nothing is
// mounted, 0 when the write fails.
extern "C" int volume_mount_db_rewrite(const char *label, int flags, int32_t volume_oid)
{
    LabelState &s = label_state();
    MountState &m = s.mount;
    if (!m.mounted) return 1;
    bool changed = false;
    qdv_mount_info &d = m.info;
    if ((flags & 4) && (d.rw_mode == QDV_MODE_OVERWRITE || d.rw_mode == QDV_MODE_OVER_HERE)) {
        d.rw_mode = QDV_MODE_WRITE;
        changed = true;
    }
    if (label) {
        if (qdv__arch_label_valid(0, &d) || d.mount_flags) {
            qdv__inv_arch_label(0, &d);
            changed = true;
        }
        qdv_mount_info next{};
        qdv__build_mount_info(label, d.rw_mode, QDV_LFMT_KDTAR, 0, 0, &next);
        bool equal = mount_info_equal(next, d);
        // A given oid wins. Without one, the known oid is kept only if the label still names the
        // same volume: with 57 on record, the same volume stays 57 and another volume gets 0, so a
        // stale oid is not carried over.
        int32_t oid = volume_oid ? volume_oid : equal ? d.vol_oid : 0;
        if ((flags & 1) || !equal || oid != d.vol_oid) {
            if (!(flags & 1)) qdv__inv_arch_label(0, &next);
            next.vol_oid = oid;
            d = next;
            changed = true;
        }
        // File, section and volume sequence all 0 marks the entry as being at the beginning of
        // tape, unless the session reads data.
        if (d.file_no == 0 && d.file_section == 0 && d.volume_seq == 0 && !s.settings.reads_data) {
            d.mount_flags |= QDV_MF_BOT;
            changed = true;
        }
    } else {
        // The caller still needs to know how the drive was mounted.
        int32_t mode = d.rw_mode;
        d = qdv_mount_info{};
        int err = 0;
        int ok = qdv__write_mount_db(&s.device, &d, &err);
        // Restored in memory only, after the blank entry has gone to the database; set before the
        // write, the mode would be stored with it.
        d.rw_mode = mode;
        if (!ok) cvwarn("    RSMD: can't rewrite mount db - %s\n", er__get_error(err));
        return ok ? 1 : 0;
    }
    if (!changed) return 1;
    int err = 0;
    if (!qdv__write_mount_db(&s.device, &d, &err)) {
        cvwarn("    RSMD: can't rewrite mount db - %s\n", er__get_error(err));
        return 0;
    }
    return 1;
}

// Reads the flags first so that the other bits are written back unchanged. A volume already marked
// returns 1 without an update.
extern "C" int volume_mark_authoritative(int32_t volume_oid, int *err)
{
    qdb_rhandle *h = qtar__catalog(err);
    if (!h) return 0;
    unsigned char r[QDB_VOLUME_LEN] = {};
    int len = 0;
    if (!qdb__read_object(h, QDB_VOLUME, volume_oid, r, sizeof r, &len, err)) {
        cverror("can't read volume record for oid %d - %s\n", volume_oid, er__get_error(*err));
        return 0;
    }
    uint32_t flags;
    std::memcpy(&flags, r + QDB_VOL_FLAGS, 4);
    if (flags & kAuthoritative) return 1;
    qdb_item_value v{};
    v.words[0] = int32_t(flags | kAuthoritative);
    if (!qdb__update_object(h, QDB_VOLUME, volume_oid, kItemFlags, &v, 0, err)) {
        cverror("can't update volume record for oid %d - %s\n", volume_oid, er__get_error(*err));
        return 0;
    }
    return 1;
}

extern "C" int volume_set_last_write(int32_t volume_oid, int *err)
{
    qdb_rhandle *h = qtar__catalog(err);
    if (!h) return 0;
    qdb_item_value v{};
    v.words[0] = int32_t(std::time(nullptr));
    if (!qdb__update_object(h, QDB_VOLUME, volume_oid, kItemLastWrite, &v, 0, err)) {
        cverror("can't update volume record for oid %d - %s\n", volume_oid, er__get_error(*err));
        return 0;
    }
    return 1;
}

// Returns 0 both when the id is unknown and when the search failed; only *err tells them apart,
// being 0 for an unknown id.
extern "C" int volume_id_exists(const char *volume_id, int *err)
{
    qdb_rhandle *h = qtar__catalog(err);
    if (!h) return 0;
    qdb_item_value v{};
    std::strncpy(v.text, volume_id, 31);
    int32_t oid = 0;
    int created = 0;
    if (qdb__find_object(h, QDB_VOLUME, kVolumeIdKey, &v, 0, &oid, &created, err)) return 1;
    if (*err == QDB_ERR_NOT_FOUND) *err = 0;
    return 0;
}

// Several volume records can share an id, so each one found is compared by set create time. No
// match is a success with *oid 0, which callers must test for. The search runs to the end, so if
// two records match, the last one found wins.
extern "C" int volume_find_oid(const char *volume_id, int32_t set_create, int32_t *oid, int *err)
{
    *oid = 0;
    qdb_rhandle *h = qtar__catalog(err);
    if (!h) return 0;
    qdb_item_value v{};
    std::strncpy(v.text, volume_id, 31);
    int32_t at = 0;
    int flags = 0;
    for (;;) {
        int created = 0;
        if (!qdb__find_object(h, QDB_VOLUME, kVolumeIdKey, &v, flags, &at, &created, err)) {
            if (*err != QDB_ERR_NOT_FOUND) return 0;
            *err = 0;
            return 1;
        }
        flags = QDB_FIND_NEXT;
        unsigned char r[QDB_VOLUME_LEN] = {};
        int len = 0;
        if (!qdb__read_object(h, QDB_VOLUME, at, r, sizeof r, &len, err)) return 0;
        int32_t create;
        std::memcpy(&create, r + QDB_VOL_VS_CREATE_TIME, 4);
        if (create == set_create)
            *oid = at;
        else
            cvdebugnt("    VFO:  mis-match on create time; volume %s rejected\n", volume_id);
    }
}

// The text lives in one static buffer and is overwritten by the next call, so use it before asking
// for another time.
extern "C" const char *volume_time_text(int32_t t)
{
    static char text[80];
    time_t when = t;
    struct tm tm {
    };
    localtime_r(&when, &tm);
    std::strftime(text, sizeof text, "%a %b %d %X %Y", &tm);
    return text;
}

namespace
{

// Classes of a stored time against the session time.
constexpr int32_t kNearZero = 86400;
// Times from this value up mean no expiry.
constexpr int32_t kNever = 2147310847;

// Within a day of 0 on either side; an unset time of 0 falls in here.
bool near_zero(int32_t t)
{
    return t >= -kNearZero && t <= kNearZero;
}
bool never(int32_t t)
{
    return t >= kNever;
}
bool absolute(int32_t t)
{
    return t != 0 && !near_zero(t) && !never(t);
}

// An equal time is no longer ahead: with e 2000000, now 1999999 gives true and now 2000000 gives
// false. A near-zero e is never ahead.
bool still_ahead(int32_t e, int32_t now)
{
    if (never(e)) return !never(now);
    if (absolute(e)) return near_zero(now) || (!never(now) && now < e);
    return false;
}
// Strictly later: equal times give false, and so do two times that never expire. A near-zero a is
// not later than anything.
bool later_than(int32_t a, int32_t v)
{
    if (never(a)) return !never(v);
    if (absolute(a)) return near_zero(v) || (absolute(v) && v < a);
    return false;
}
// The moment itself counts as passed: v 2000000 with now 2000000 gives true. A near-zero v also
// counts as passed, so callers to whom 0 means no date must test for that first.
bool passed(int32_t v, int32_t now)
{
    if (near_zero(v)) return true;
    if (never(v)) return never(now);
    return !(near_zero(now) || (!never(now) && now < v));
}
// Unlike passed, the closing moment itself is still open: c 2000000 closes the window at 2000001.
bool window_closed(int32_t c, int32_t now)
{
    if (near_zero(c)) return !near_zero(now);
    if (never(c)) return false;
    return !near_zero(now) && (never(now) || now > c);
}

// Replaces *err with the session status, so a message quoting the catalog's error must be printed
// before this is called.
int refuse(int status, int *err)
{
    *err = status;
    return 0;
}

} // namespace

// Decides whether the session may write where label was found. Returns 1 to allow it; otherwise
// prints the reason, puts a QTAR_STATUS code in *err and returns 0. The read-only mount is tested
// first, even before sessions that only read data are let through.
extern "C" int volume_overwrite_check(char *label, int *err)
{
    LabelState &s = label_state();
    const qtar_label_session &o = s.settings;
    MountState &m = s.mount;
    *err = 0;
    if (m.read_ok && m.info.rw_mode == QDV_MODE_READ) {
        if (m.info.volume_id[0])
            cverror("this volume, %s, is mounted in read-only mode.\n", m.info.volume_id);
        else
            cverror("this volume is mounted in read-only mode.\n");
        return refuse(QTAR_STATUS_READ_ONLY, err);
    }
    if (o.reads_data || !label) return 1;
    int changed = 0;
    qdb_rhandle *h = qtar__catalog(err);
    // Gets the label before its fields are taken out below, so the checks work on the label as
    // this call leaves it.
    if (!h || !qdb__get_expire_time(h, label, &changed, err)) {
        cverror("can't determine expire time in catalog - %s\n", er__get_error(*err));
        return refuse(QTAR_STATUS_SYSTEM, err);
    }
    int version = qvl__label_version(label);
    int32_t f = qvl__label_number(label, QVL_LB_FILE, 12);
    int32_t sect = qvl__label_number(label, QVL_LB_SECTION, 12);
    int32_t create = qvl__label_number(label, QVL_LB_CREATE, 12);
    int32_t e = qvl__label_number(label, QVL_LB_EXPIRE, 12);
    // Fields that a label of this version does not have are taken as 0, meaning absent. A version
    // 2 label yields set_create and v, while c, permanent and managed stay 0.
    int32_t set_create = version >= 2 ? qvl__label_number(label, QVL_LB_SET_CREATE, 12) : 0;
    int32_t v = version >= 2 ? qvl__label_number(label, QVL_LB_SET_EXPIRE, 12) : 0;
    int32_t c = version >= 3 ? qvl__label_number(label, QVL_LB_SET_CLOSE, 12) : 0;
    char permanent = version >= 5 ? label[QVL_LB_PERMANENT] : 0;
    char managed = version >= 8 ? label[QVL_LB_CONTENT_MANAGED] : 0;
    int32_t now = s.source.create_time;
    int32_t a = s.source.expire_time;
    std::string volume_id = field(label, QVL_LB_VOLUME_ID, 32);
    // File 1, or a later section of any file, stands at the start of a volume: file 3 section 2 is
    // from_start, file 3 section 1 is appending. A label with file 0 and section 0 is neither.
    bool from_start = f == 1 || sect >= 2;
    bool appending = f > 1 && sect == 1;
    const qdv_mount_info &saved = m.saved;
    // The over-here request is taken from the saved mount entry, as info may have been rewritten
    // to write mode by now. It covers only the place it was given for: saved file 3 section 1
    // covers file 3 section 2 but not file 4, and a create time has to match as well.
    bool overridden =
        o.overwrite ||
        (m.read_ok && m.info.lformat == QDV_LFMT_KDTAR && m.info.rw_mode == QDV_MODE_OVERWRITE) ||
        (saved.rw_mode == QDV_MODE_OVER_HERE && saved.file_no == f && sect >= saved.file_section &&
         (saved.arch_create_time == create || saved.vs_create_time == set_create));
    int32_t oid = 0;
    if (m.read_ok && m.info.vol_oid) {
        oid = m.info.vol_oid;
    } else if (!volume_find_oid(volume_id.c_str(), set_create, &oid, err)) {
        cverror("can't determine oid for volume %s - %s\n", volume_id.c_str(), er__get_error(*err));
        return refuse(QTAR_STATUS_SYSTEM, err);
    }
    // For a content-managed volume the catalog's recyclable verdict takes the place of the expire
    // dates tested in the other branch.
    if (m.read_ok && managed == 'C') {
        if (from_start && !overridden) {
            unsigned char record[QDB_VOLUME_LEN] = {};
            int len = 0, recyclable = 0;
            if (!qdb__read_object(h, QDB_VOLUME, oid, record, sizeof record, &len, err) ||
                !qdb__volume_recyclable(h, record, len, &recyclable, err)) {
                cverror("can't overwrite volume %s - %s\n", volume_id.c_str(), er__get_error(*err));
                return refuse(QTAR_STATUS_SYSTEM, err);
            }
            if (!recyclable) {
                cverror("can't overwrite volume %s - volume contains non-deleted backup "
                        "section(s)\n",
                        volume_id.c_str());
                return refuse(QTAR_STATUS_UNEXPIRED, err);
            }
            if (a) {
                cverror("archive expiration time may not be specified for content-managed volume "
                        "%s\n",
                        volume_id.c_str());
                return refuse(QTAR_STATUS_CLI, err);
            }
        }
    } else {
        int all = 0, e2 = 0;
        // A failed query is only logged and the checks go on. With all set, the function ends here
        // with permission, so the window and media family tests are not reached either.
        if (!qdb__check_incomplete_archives(h, oid, &all, &e2))
            cvdebugnt("failed to check incomplete archives - %s\n", er__get_error(e2));
        else if (all)
            return 1;
        char marker = label[QVL_LB_MARKER];
        if ((marker == 0 || marker == ' ') && e && still_ahead(e, now) && !overridden) {
            cverror("can't overwrite unexpired archive at file %d\n", f);
            if (never(e))
                cverrornt("this archive never expires\n");
            else
                cverrornt("this archive doesn't expire until %s\n", volume_time_text(e));
            return refuse(QTAR_STATUS_UNEXPIRED, err);
        }
        // The set's own date matters only at the start of a volume; appending leaves the earlier
        // images in place and is judged further down.
        if (from_start && !overridden && v && still_ahead(v, now)) {
            cverror("can't overwrite unexpired volume %s\n", volume_id.c_str());
            if (never(v))
                cverrornt("this volume set never expires\n");
            else
                cverrornt("this volume set doesn't expire until %s\n", volume_time_text(v));
            return refuse(QTAR_STATUS_UNEXPIRED, err);
        }
        // An image without an expire time of its own is kept until its set
        // runs out by date; a set without one keeps its images for good.
        bool set_ran_out = v && !near_zero(v) && passed(v, now);
        // The label on tape describes one file, while writing from the start also destroys what
        // follows, so the catalog is asked for live images from file f on.
        if (from_start && !overridden && !o.label_session && !o.unlabel && !set_ran_out) {
            qtar_volume_images images{};
            if (!volume_images_from(label, f, &images, err)) {
                cverror("can't read the backup images of volume %s in catalog - %s\n",
                        volume_id.c_str(), er__get_error(*err));
                return refuse(QTAR_STATUS_SYSTEM, err);
            }
            if (images.live) {
                cverror("can't overwrite unexpired archive at file %d\n", images.live_file);
                if (images.live_expire == 0 || never(images.live_expire))
                    cverrornt("this archive never expires\n");
                else
                    cverrornt("this archive doesn't expire until %s\n",
                              volume_time_text(images.live_expire));
                return refuse(QTAR_STATUS_UNEXPIRED, err);
            }
        }
        if (v && appending) {
            // A set that has already passed is left to the next test, which gives the fitting
            // message. With now 1000000 and v 2000000, an a of 3000000 is refused and an a of
            // 2000000 is accepted.
            if (a && !passed(v, now) && later_than(a, v)) {
                cverror("can't write an archive whose expiration time is later than that of\n");
                if (never(v))
                    cverrornt("the containing volume set.  The volume set never expires\n");
                else
                    cverrornt("the containing volume set.  The volume set expires %s\n",
                              volume_time_text(v));
                return refuse(QTAR_STATUS_OUTLIVES_SET, err);
            }
            if (passed(v, now)) {
                cverror("this volume set expired %s; you can write\n", volume_time_text(v));
                cverrornt("only at the beginning of volume\n");
                return refuse(QTAR_STATUS_SET_EXPIRED, err);
            }
        }
    }
    // Stands outside both branches, so it applies to content-managed volumes too. A c of 0 means
    // the label sets no window.
    if (c && appending && window_closed(c, now)) {
        cverror("the window during which you could append data to this volume closed\n");
        cverrornt("at %s\n", volume_time_text(c));
        return refuse(QTAR_STATUS_WINDOW_CLOSED, err);
    }
    std::string family = field(label, QVL_LB_FAMILY, 32);
    std::string mine = o.family ? o.family : "";
    // A session without a family compares as an empty one, so it does not match a stamped name.
    // Label and unlabel sessions are exempt, and so is appending.
    if (permanent && family != mine && !o.label_session && !o.unlabel && from_start) {
        cverror("this volume is stamped with a permanent media family, \"%s\".\n", family.c_str());
        cverrornt("however, this backup will use media family \"%s\".  You can't\n",
                  o.family ? o.family : "(null)");
        cverrornt("use this volume for this backup.\n");
        return refuse(QTAR_STATUS_PERMANENT_FAMILY, err);
    }
    return 1;
}
