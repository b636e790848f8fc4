// Mount and unmount: what the tape in a drive is, told to the catalog, the
// library manager and the mount database, and forgotten again.
#include "core/media/device_manager.h"
#include "core/media/internal/device_manager_internal.h"
#include "core/media/library_client.h"

#include "core/catalog/catalog_database.h"
#include "core/devices/devices.h"
#include "core/messaging/connection_manager.h"
#include "core/objects/media_movement.h"
#include "core/util/utilities.h"

#include <cstring>
#include <fcntl.h>

namespace
{

using kd::qdv::etext;
using kd::qdv::trace;

constexpr int kLmDriveElement = 2;
constexpr int kLmAttrBarcodeRequired = 9;
// The operations given to qlm__manip_vid; the kinds on the next line say what sort of name goes
// with them.
constexpr int kVidSetVolume = 1, kVidBarcode = 3, kVidSetBarcode = 5;
constexpr int kVidKindUnlabeled = 5, kVidKindVolume = 6, kVidKindBarcode = 7;
constexpr int kVolCloseTime = QDB_VOL_VS_CLOSE_TIME;
constexpr int kSchedulerFlagMedia = 2;
// Used for each open made here, by a read-only mount and by an unmount too; the mode itself is
// checked separately in qdv__mount.
constexpr uint32_t kOpenReadWrite = O_RDWR;

// An all-zero library id marks a drive that stands alone.
bool has_library(const qde_device *d)
{
    uu_uuid nil{};
    return d != nullptr && uu__compare(&d->library, &nil) != 0;
}

/* The library session of a mount: the drive's own. */
struct LmSession {
    // There is no destructor, so each way out of a mount has to call close. A second close does
    // nothing, because the first resets both fields.
    int index = -1;
    bool opened = false; /* by this call */
    void open(const qde_device *drive)
    {
        bool existed = false;
        int e = 0;
        index = kd::qdv::drive_session(drive, nullptr, &existed, &e);
        // A session that was already there belongs to someone else and is left open by close.
        opened = index >= 0 && !existed;
    }
    void close()
    {
        if (index >= 0 && opened) {
            int e = 0;
            qlm__close(index, &e);
        }
        index = -1;
        opened = false;
    }
};

// A b of '\0' means there is no second choice, so a label with an empty marker does not match by
// accident.
bool marker_is(const unsigned char *label, char a, char b = '\0')
{
    char m = char(label[kd::qdv::kLabelMarker]);
    return m == a || (b != '\0' && m == b);
}

void fill(unsigned char *label, int at, int n, char c)
{
    std::memset(label + at, c, size_t(n));
}

// Seven octal digits and a terminating null fill the 8 bytes: version 10 is stored as "0000012".
void set_version(unsigned char *label, int v)
{
    std::memset(label + kd::qdv::kLabelVersion, 0, 8);
    std::snprintf(reinterpret_cast<char *>(label + kd::qdv::kLabelVersion), 8, "%07o", v);
}

/* Clears what a label of version v lacks and makes it version 10. */
void upgrade_label(unsigned char *l, int v)
{
    using namespace kd::qdv;
    // The steps add up: a version 1 label passes through all of them, a version 6 label through
    // the last two. Octal time fields are filled with the character '0' here, so that they read as
    // zero.
    if (v < 2) {
        fill(l, 236, 32, 0);
        fill(l, kLabelVsCreate, 12, '0');
        fill(l, 280, 128, 0);
        fill(l, kLabelVsExpire, 12, '0');
    }
    if (v < 3) {
        fill(l, kLabelFamily, 32, 0);
        fill(l, kLabelVsClose, 12, '0');
    }
    // The field is cleared for these two markers alone, so a caller that wants a previous volume
    // in it has to write it after the upgrade.
    if (v < 4 && marker_is(l, 'V', 'X')) fill(l, kLabelPrevVolume, 32, 0);
    if (v < 5) {
        fill(l, kLabelIntroTime, 12, 0);
        l[kLabelSticky] = 0;
    }
    if (v < 7)
        for (int at : {kLabelVolumeUuid, kLabelArchUuid, kLabelSectionUuid, kLabelClientUuid})
            fill(l, at, 37, 0);
    if (v < 8) {
        l[kLabelContentMgd] = 0;
        fill(l, kLabelOwnerUuid, 37, 0);
        fill(l, kLabelOwnerClassUuid, 37, 0);
    }
    // Written last, after each test on the old version has been made.
    set_version(l, 10);
}

/* The label format of a failed label read, or -1 when the failure stands. */
int classify(int code, bool at_bot, bool compression_capable)
{
    switch (code) {
    case WST_ERR_NOT_FORMATTED: return QDV_LFMT_BLANK;
    // Blank tape met past the beginning does not prove the whole volume blank, so it counts as a
    // blank volume just at BOT.
    case QDV_ERR_BLANK: return at_bot ? QDV_LFMT_BLANK : -1;
    case QDV_ERR_INVALID_LABEL: return QDV_LFMT_TAR;
    case QDV_ERR_NOT_TAR_HEADER: return QDV_LFMT_FOREIGN;
    case QDV_ERR_FILEMARK: return QDV_LFMT_UNLABELED;
    case WST_ERR_COMPRESSED_UNREADABLE:
    case WST_ERR_INCOMPATIBLE_MEDIA: return QDV_LFMT_INCOMPATIBLE;
    case WST_ERR_IO:
    case WST_ERR_HARDWARE:
    case WST_ERR_UNRECOVERABLE: return QDV_LFMT_UNREADABLE;
    case WST_ERR_DECOMPRESSION_OFF:
        return compression_capable ? QDV_LFMT_UNREADABLE : QDV_LFMT_INCOMPATIBLE;
    default: return -1;
    }
}

// Least significant byte first: the bytes 01 02 00 00 give 513. Each byte is widened before its
// shift, so the top one cannot run into a sign bit.
uint32_t info_word(const unsigned char *info, int at)
{
    return uint32_t(info[at]) | uint32_t(info[at + 1]) << 8 | uint32_t(info[at + 2]) << 16 |
           uint32_t(info[at + 3]) << 24;
}

} // namespace

int kd::qdv::mount_open(qnp_device_ref *ref, int *handle, int *err)
{
    *handle = qnp__open(ref, kOpenReadWrite, err);
    return *handle >= 0;
}

// Undoes mount_open and puts ref back as the caller had it: a host is freed and an attachment
// cleared if there was none before. With a handle of -1 just ref is restored, which is what a
// failed open needs. Returns the error of the close.
int kd::qdv::mount_close(qnp_device_ref *ref, int handle, bool had_host, bool had_attachment)
{
    int e = 0;
    if (handle >= 0) wst__close(handle, &e);
    if (!had_host && ref->host != nullptr) {
        qob__free(&ref->host->header);
        ref->host = nullptr;
    }
    if (!had_attachment) ref->attachment = nullptr;
    return e;
}

// Builds the record from its arguments alone, with no device or database access. For a format
// other than QDV_LFMT_KDTAR, or without a label, just the four plain values are set and the rest
// stays zero.
int qdv__build_mount_info(const void *label, int mode, int lformat, uint32_t mount_flags,
                          uint32_t mixed_media_type, qdv_mount_info *info)
{
    using namespace kd::qdv;
    std::memset(info, 0, sizeof *info);
    info->rw_mode = mode;
    info->lformat = lformat;
    info->mount_flags = mount_flags;
    info->mixed_media_type = mixed_media_type;
    if (lformat != QDV_LFMT_KDTAR || label == nullptr) return 1;
    const auto *l = static_cast<const unsigned char *>(label);
    int v = label_version(l);
    label_text(l, kLabelVolumeId, 32, info->volume_id);
    label_text(l, kLabelPrevVolume, 32, info->adj_volume_id);
    // A 'V' label has the two names the other way round: with "B" as volume id and "A" as previous
    // volume, info gets "A" as its volume and "B" as the adjacent one. An 'X' label is taken as it
    // stands.
    if (marker_is(l, 'V')) {
        char t[32];
        std::memcpy(t, info->volume_id, 32);
        std::memcpy(info->volume_id, info->adj_volume_id, 32);
        std::memcpy(info->adj_volume_id, t, 32);
    }
    info->arch_create_time = label_octal(l, kLabelArchCreate, 12);
    info->arch_expire_time = label_octal(l, kLabelArchExpire, 12);
    // Fields that came with a later label version are read from that version on; for older labels
    // they keep the zero set above.
    if (v >= 2) {
        info->vs_create_time = label_octal(l, kLabelVsCreate, 12);
        info->vs_expire_time = label_octal(l, kLabelVsExpire, 12);
    }
    info->file_no = label_octal(l, kLabelFileNumber, 12);
    info->file_section = label_octal(l, kLabelSection, 12);
    info->volume_seq = label_octal(l, kLabelSequence, 12);
    // File 1, section 1 with sequence 0 is recorded as no file position at all.
    if (info->volume_seq == 0 && info->file_no == 1 && info->file_section == 1)
        info->file_no = info->file_section = 0;
    label_text(l, kLabelVolsetId, 32, info->volset_id);
    // The first volume of a set may leave the set unnamed and then lends it its own name. This has
    // to follow the swap above, which settles what volume_id is.
    if (info->volset_id[0] == '\0' && info->volume_seq == 1)
        std::memcpy(info->volset_id, info->volume_id, 32);
    if (v >= 3) {
        info->vs_close_time = label_octal(l, kLabelVsClose, 12);
        label_text(l, kLabelFamily, 25, info->media_family);
    }
    if (v >= 5) info->family_sticky = l[kLabelSticky];
    if (v >= 8) info->content_managed = l[kLabelContentMgd];
    // These are added to the flags passed in; 'X' stands for both conditions.
    if (marker_is(l, 'P')) info->mount_flags |= QDV_MF_EOD;
    if (marker_is(l, 'V')) info->mount_flags |= QDV_MF_EOV;
    if (marker_is(l, 'X')) info->mount_flags |= QDV_MF_EOD | QDV_MF_EOV;
    return 1;
}

// A handle of -1 makes the call open the device itself and close it again before returning. info
// is read as well as written: its flags word is carried over, and with QDV_MOUNT_PREVIOUS it
// brings the volume mounted before. The result follows the write of the mount database; many
// device, catalog and library errors after the open are just traced.
int qdv__mount(qnp_device_ref *ref, int mode, int flags, int *handle, qdv_mount_info *info,
               int *unmounted, int *db_written, int *err)
{
    using namespace kd::qdv;
    *err = 0;
    *unmounted = *db_written = 0;
    // Noted before any open, so that mount_close can tell what the caller brought from what was
    // added here.
    const bool had_host = ref->host != nullptr, had_attachment = ref->attachment != nullptr;
    qdv_mount_info previous{};
    // Both copies have to be taken before info is cleared below.
    if (flags & QDV_MOUNT_PREVIOUS) previous = *info;
    const uint32_t flags_word = info->flags_word;
    unsigned char volrec[QDB_VOLUME_LEN] = {};
    std::memset(info, 0, sizeof *info);

    // A range test, so it relies on the mode constants being consecutive. Nothing is open yet, and
    // a plain return is enough.
    if (mode < QDV_MODE_READ || mode > QDV_MODE_OVER_HERE) {
        trace(flags, "(mt)   bad RW mode %d\n", mode);
        *err = QDV_ERR_BAD_MODE;
        return 0;
    }

    LmSession lm;
    char barcode[32] = "";
    int32_t barcode_required = 0;
    if (has_library(ref->device)) {
        lm.open(ref->device);
        // No session is not an error: the mount goes on with an empty barcode and none required.
        if (lm.index >= 0) {
            int e = 0;
            if (!qlm__manip_vid(lm.index, kVidBarcode, kVidKindBarcode, barcode, kLmDriveElement,
                                "0", 0, 0, &e))
                barcode[0] = '\0';
            if (!qlm__inq_attr(lm.index, kLmAttrBarcodeRequired, 0, nullptr, &barcode_required, 4,
                               nullptr, &e))
                barcode_required = 0;
        }
    }

    bool opened = false;
    if (*handle == -1) {
        if (!mount_open(ref, handle, err)) {
            lm.close();
            trace(flags, "(mt)   qnp__open() failed - %s\n", etext(*err));
            // The open may have filled in ref before it failed, so ref is restored even without a
            // handle.
            mount_close(ref, -1, had_host, had_attachment);
            return 0;
        }
        opened = true;
    }
    // Every failure from here closes what this call opened.
    auto fail = [&](int code) {
        *err = code;
        lm.close();
        if (opened) {
            mount_close(ref, *handle, had_host, had_attachment);
            *handle = -1;
        }
        return 0;
    };

    // Reading is allowed without a required barcode unless the caller insists. The barcode is
    // still the library's at this point; the one taken from the label further down comes too late
    // to satisfy this test.
    if (barcode[0] == '\0' && barcode_required != 0 &&
        (mode != QDV_MODE_READ || (flags & QDV_MOUNT_NEED_BARCODE))) {
        trace(flags, "(mt)   fail - no barcode\n");
        return fail(QDV_ERR_NO_BARCODE);
    }

    qdv_mount_info recorded{};
    if (!qdv__read_mount_db(&ref->device->header.uuid, &recorded, err)) {
        trace(flags, "(mt)   qdv__read_mount_db() failed - %s\n", etext(*err));
        return fail(*err);
    }
    trace(flags, "(mt)   qdv__read_mount_db() succeeded, found vol_oid %d\n", recorded.vol_oid);
    // A mode other than unknown in the database means that a mount was recorded and not yet
    // undone.
    if (recorded.rw_mode != QDV_MODE_UNKNOWN) {
        // Our own handle is closed first, and qdv__unmount opens one if it needs it. Clearing
        // opened keeps fail from closing twice. A handle of the caller is left open and passed on.
        if (opened) {
            mount_close(ref, *handle, had_host, had_attachment);
            *handle = -1;
            opened = false;
        }
        if (!(flags & QDV_MOUNT_UNMOUNT_FIRST)) {
            trace(flags, "(mt)   volume is already mounted\n");
            return fail(QDV_ERR_ALREADY_MOUNTED);
        }
        trace(flags, "(mt)   calling qdv__unmount()\n");
        int unmount_written = 0;
        // Just the rewind bit is handed over, so the unmount does not go to the library and needs
        // no library argument.
        if (!qdv__unmount(ref, flags & QDV_UNMOUNT_REWIND, handle, nullptr, &unmount_written,
                          err)) {
            trace(flags, "(mt)   qdv__unmount() failed - %s\n", etext(*err));
            return fail(*err);
        }
        *info = recorded;
        // Closed before the nested call, which looks up a session of its own.
        lm.close();
        trace(flags, "(mt)   recursive qdv__mount()\n");
        int ignored = 0;
        // Taking the unmount bit away limits this to one level: if the database still shows a
        // mount, the nested call fails with QDV_ERR_ALREADY_MOUNTED. The added bit makes it take
        // info, now the old record, as the previous volume.
        int ok = qdv__mount(ref, mode, (flags & ~QDV_MOUNT_UNMOUNT_FIRST) | QDV_MOUNT_PREVIOUS,
                            handle, info, &ignored, db_written, err);
        *unmounted = unmount_written;
        if (ok)
            trace(flags, "(mt)   recursive qdv__mount() worked, found vol_oid %d\n", info->vol_oid);
        else
            trace(flags, "(mt)   recursive qdv__mount() failed - %s\n", etext(*err));
        return ok;
    }

    int state = 0, e = 0;
    // The result of the wait is not used; the state read after it decides.
    qdv__wait_ready(*handle, &e);
    wst__dev_state(*handle, &state, &e);
    if (!(state & WST_STATE_ONLINE)) {
        trace(flags, "(mt)   device not in service\n");
        return fail(QDV_ERR_NOT_IN_SERVICE);
    }
    unsigned char dev[WST_INFO_SIZE] = {};
    if (!wst__info(*handle, WST_INFO_SIZE, dev, &e))
        trace(flags, "(mt)   wst__info() failed - %s\n", etext(e));
    // The write-protect bit counts just when the drive also reports itself online. Mounts for
    // reading pass in any case.
    if ((dev[WST_INFO_FLAGS2] & WST_F2_ONLINE) && (dev[WST_INFO_FLAGS2] & WST_F2_WRITE_PROTECTED) &&
        mode != QDV_MODE_READ && !qdv__suppress_wp_check()) {
        trace(flags, "(mt)   volume is write protected\n");
        return fail(QDV_ERR_WRITE_PROTECTED);
    }

    bool at_bot = (state & WST_STATE_BOT) != 0;
    if (flags & QDV_MOUNT_REWIND) {
        if (qdv__rewind(*handle, &e))
            at_bot = true;
        else
            trace(flags, "(mt)   qdv__rewind() failed - %s\n", etext(e));
    } else if (flags & QDV_MOUNT_FILE_START) {
        // Back over one filemark and forward over it again leaves the tape at the start of the
        // current file. Meeting the limit of the medium means there was no filemark before it, so
        // the tape is at its beginning.
        if (!qdv__space(*handle, WST_OP_BSFM, 1, &e)) {
            if (e == QDV_ERR_MEDIA_LIMIT)
                at_bot = true;
            else
                trace(flags, "(mt)   qdv__space(bsfm 1) failed - %s\n", etext(e));
        } else if (!qdv__space(*handle, WST_OP_SFM, 1, &e)) {
            trace(flags, "(mt)   qdv__space(sfm 1) failed - %s\n", etext(e));
        }
    }
    // Comes after the positioning above, so a rewind asked for in the same call makes an overwrite
    // possible.
    if (mode == QDV_MODE_OVERWRITE && !at_bot) {
        trace(flags, "(mt)   overwrite not permitted here\n");
        return fail(QDV_ERR_NO_OVERWRITE_HERE);
    }

    unsigned char label[QVL_LABEL_SIZE] = {};
    int valid = 0, lost = 0, block = 0;
    int lformat = QDV_LFMT_KDTAR;
    uint32_t mount_flags = 0;
    if (qdv__read_label(*handle, label, &valid, &lost, &block, &e)) {
        trace(flags, "(mt)   qdv__read_label() succeeded; read %d bytes\n", block);
        int changed = 0;
        // A label whose expiration time cannot be settled fails the mount, although the label
        // itself was read.
        if (!qdb__get_expire_time(nullptr, label, &changed, &e)) {
            trace(flags, "(mt)   qdb__get_expire_time() failed - %s\n", etext(e));
            return fail(e);
        }
        trace(flags, "(mt)   exp time obtained from %s\n", changed ? "database" : "label");
    } else {
        if (block > 0)
            trace(flags, "(mt)   qdv__read_label() of %d bytes failed - %s\n", block, etext(e));
        else
            trace(flags, "(mt)   qdv__read_label() failed - %s\n", etext(e));
        // Many read failures describe the tape rather than the drive, and become a format to be
        // recorded.
        lformat = classify(e, at_bot, (dev[WST_INFO_FLAGS1] & WST_F1_COMPRESSION_CAPABLE) != 0);
        if (lformat < 0) return fail(e);
        if (lformat == QDV_LFMT_BLANK) mount_flags |= QDV_MF_BLANK;
    }

    if (lformat == QDV_LFMT_KDTAR && marker_is(label, 'V', 'X')) {
        int v = label_version(label);
        // A label of version 10 is kept as it is, and versions 4 to 9 are upgraded. A version 3
        // label is upgraded if the previous volume is known, and otherwise refused with
        // QDV_ERR_EOV_LABEL.
        bool inner = (flags & QDV_MOUNT_PREVIOUS) && previous.volume_id[0] != '\0';
        if (v < 10 && (v >= 4 || inner)) {
            upgrade_label(label, v);
            if (flags & QDV_MOUNT_PREVIOUS) {
                fill(label, kLabelPrevVolume, 32, 0);
                // At most 31 characters go into the 32 zeroed bytes, so the name stays terminated.
                // The copy has to follow upgrade_label, which clears this field for old versions.
                std::memcpy(label + kLabelPrevVolume, previous.volume_id,
                            strnlen(previous.volume_id, 31));
            }
        } else if (v < 4) {
            trace(flags, "(mt)   mounting a volume at this position isn't allowed\n");
            return fail(QDV_ERR_EOV_LABEL);
        }
    }
    if (barcode[0] == '\0' && lformat == QDV_LFMT_KDTAR)
        label_text(label, kLabelVolumeTag, 32, barcode);

    int32_t oid = 0;
    uint32_t mixed = 0;
    // Without a barcode or a label of ours nothing identifies the volume: the catalog is not asked
    // and oid stays 0.
    if (barcode[0] != '\0' || lformat == QDV_LFMT_KDTAR) {
        qdb_rhandle *db = nullptr;
        if (!qdb__connect_db_host(&cvd__admin_cdesc, QDB_VOLUME, nullptr, &db, &e)) {
            trace(flags, "(mt)   can't connect to db host - %s\n", etext(e));
            return fail(e);
        }
        // A copy for the catalog, so the barcode put in below does not alter the label that the
        // mount record is built from. For a tape without our label it holds no more than a version
        // and the barcode.
        unsigned char image[QVL_LABEL_SIZE] = {};
        if (lformat == QDV_LFMT_KDTAR)
            std::memcpy(image, label, sizeof image);
        else
            set_version(image, 10);
        if (barcode[0] != '\0') {
            // Cleared first, so that no tail of a longer old tag stays behind a shorter barcode.
            fill(image, kLabelVolumeTag, 32, 0);
            std::memcpy(image + kLabelVolumeTag, barcode, strnlen(barcode, 31));
        }
        int32_t image_oid = 0;
        bool events_ok = qdb__label_event(db, QDB_LEV_NOTICED, image, &oid, &image_oid, &e) != 0;
        if (events_ok) {
            trace(flags, "(mt)   qdb__label_event() returned vol_oid %d\n", oid);
        } else {
            // An event that fails costs the mount its volume id but does not stop it; the steps
            // that depend on oid are then skipped.
            oid = 0;
            trace(flags, "(mt)   non-fatal: reporting \"noticed volume\" event - %s\n", etext(e));
        }
        char marker = char(image[kLabelMarker]);
        if (events_ok && oid != 0 && marker != '\0') {
            // The pair reported for markers other than 'P'. For 'P' the drive's own two words
            // replace it.
            uint32_t pair[2] = {1, QDB_KB_UNKNOWN};
            bool report = true;
            if (marker == 'P') {
                pair[0] = info_word(dev, WST_INFO_REMAINING);
                pair[1] = info_word(dev, WST_INFO_REMAINING + 4);
                // Words of 0 and 0 become 0 and QDB_KB_UNKNOWN, which the next line holds back as
                // no information; 0 and 500 would be reported.
                if (pair[0] == 0 && pair[1] == 0) pair[1] = QDB_KB_UNKNOWN;
                report = !(pair[0] == 0 && pair[1] == QDB_KB_UNKNOWN);
            }
            if (report && !qdb__label_event(db, QDB_LEV_SET_KB_REM, pair, nullptr, nullptr, &e)) {
                trace(flags, "(mt)   non-fatal: reporting \"set kb remaining\" event - %s\n",
                      etext(e));
                // Skips the record read below but keeps oid, so the volume is still named in the
                // mount record.
                events_ok = false;
            }
        }
        if (events_ok && oid != 0) {
            int len = 0;
            if (!qdb__read_object(db, QDB_VOLUME, oid, volrec, sizeof volrec, &len, &e)) {
                trace(flags, "(mt)   can't read volume record - %s\n", etext(e));
                // fail knows nothing of this connection, so it is ended here by hand.
                qdb__disconnect_db_host(db, &e);
                return fail(e);
            }
            if (dev[WST_INFO_FLAGS3] & WST_F3_HW_ENCRYPT) {
                mixed = (dev[WST_INFO_FLAGS3] & WST_F3_TAPE_ENCRYPTABLE) ? QDV_MMT_ENCRYPTABLE
                                                                       : QDV_MMT_NOT_ENCRYPTABLE;
                qdv__update_voldb_field(oid, QDV_VOLDB_MEDIAINFO, mixed, &e);
            }
        }
        qdb__disconnect_db_host(db, &e);
    }

    // The movement record is secondary: its failure is traced and the mount goes on.
    if (oid != 0 && !qmm__update_volume(nullptr, oid, ref->device, &e))
        trace(flags, "(mt)   writing volume db failed - %s\n", etext(e));

    qdv_mount_info built{};
    qdv__build_mount_info(label, mode, lformat, mount_flags | (at_bot ? QDV_MF_BOT : 0), mixed,
                          &built);
    // Has to follow the build, which clears the whole structure.
    built.vol_oid = oid;
    trace(flags, "(mt)   setting vol_oid in mount_info to %d\n", oid);
    built.flags_word |= flags_word;
    int32_t close_time = 0;
    // Copied bytewise, as the offset need not be aligned for an int32_t. If no record was read,
    // volrec is still zero and the label's close time stands.
    std::memcpy(&close_time, volrec + kVolCloseTime, 4);
    if (close_time != 0) {
        built.vs_close_time = close_time;
        trace(flags, "(mt)   updated volume close time from db\n");
    }

    // The one step from here on that sets *err. If it fails, info stays cleared, but the library
    // is still told and everything is still closed.
    if (qdv__write_mount_db(&ref->device->header.uuid, &built, err)) {
        *db_written = 1;
        *info = built;
    } else {
        trace(flags, "(mt)   writing mount db failed - %s\n", etext(*err));
    }

    if (lm.index >= 0) {
        // A tape without our label is reported with an empty name and the unlabeled kind, so the
        // library session does not keep the name of an earlier volume.
        char vid[32] = "";
        if (lformat == QDV_LFMT_KDTAR) std::memcpy(vid, built.volume_id, 32);
        qlm__manip_vid(lm.index, kVidSetVolume,
                       lformat == QDV_LFMT_KDTAR ? kVidKindVolume : kVidKindUnlabeled, vid,
                       kLmDriveElement, "0", oid, int32_t(mixed), &e);
        if (oid != 0 && barcode[0] != '\0')
            qlm__manip_vid(lm.index, kVidSetBarcode, kVidKindBarcode, barcode, kLmDriveElement,
                           "0", oid, int32_t(mixed), &e);
    }
    lm.close();
    if (opened) {
        mount_close(ref, *handle, had_host, had_attachment);
        *handle = -1;
    }
    if (!(flags & QDV_MOUNT_NO_SCHEDULER) && mode != QDV_MODE_READ)
        cvd__set_server_flags(&cvd__admin_cdesc, CVU_COMPONENT_KDSCHEDULED, nullptr,
                              kSchedulerFlagMedia, &e);
    return *err == 0;
}

// The record is changed first and the tape moved afterwards, so a failed rewind or unload returns
// 0 with db_written already 1, and the drive counts as unmounted from then on.
int qdv__unmount(qnp_device_ref *ref, int flags, int *handle, const void *lm_arg, int *db_written,
                 int *err)
{
    using namespace kd::qdv;
    *err = 0;
    *db_written = 0;
    const bool had_host = ref->host != nullptr, had_attachment = ref->attachment != nullptr;
    qdv_mount_info m{};
    if (!qdv__read_mount_db(&ref->device->header.uuid, &m, err)) return 0;
    if (m.rw_mode == QDV_MODE_UNKNOWN) {
        *err = QDV_ERR_NOT_MOUNTED;
        return 0;
    }
    // Just the mode is reset; the volume's other data stay in the database.
    m.rw_mode = QDV_MODE_UNKNOWN;
    if (!qdv__write_mount_db(&ref->device->header.uuid, &m, err)) return 0;
    *db_written = 1;

    if (flags & QDV_UNMOUNT_UNLOAD) {
        if (has_library(ref->device)) {
            int index = qlm__open(nullptr, ref->device, lm_arg, err);
            if (index < 0) return 0;
            int e = 0;
            // The outcome is taken from *err. The session is closed either way, and the error of
            // the close is reported if the unload had none.
            qlm__unload(ref->device, index, handle, 2, 0, err);
            qlm__close(index, &e);
            if (*err == 0) *err = e;
            return *err == 0;
        }
        // Without a library the drive ejects the tape itself: this bit gets past the return below,
        // and the unload bit still selects the operation further down.
        flags |= QDV_UNMOUNT_REWIND;
    }
    if (!(flags & QDV_UNMOUNT_REWIND)) return 1;

    bool opened = false;
    if (*handle == -1) {
        if (!mount_open(ref, handle, err)) {
            mount_close(ref, -1, had_host, had_attachment);
            return 0;
        }
        opened = true;
    }
    int state = 0, e = 0;
    qdv__wait_ready(*handle, &e);
    wst__dev_state(*handle, &state, &e);
    // A drive that is not online has nothing to rewind, and the unmount succeeds.
    if (state & WST_STATE_ONLINE) {
        wst_status st{};
        if (flags & QDV_UNMOUNT_UNLOAD) {
            wst__exec(*handle, WST_OP_UNLOAD, nullptr, 0, 0, &st);
            if (st.code == 0) {
                wst__wait(*handle, WST_WAIT_OFFLINE, 240, 2, &st);
                // After an unload, not ready or offline is the state waited for and no failure.
                // The rewind below forgives not ready alone.
                if (st.code == WST_ERR_NOT_READY || st.code == WST_ERR_OFFLINE) st.code = 0;
            }
        } else {
            wst__exec(*handle, WST_OP_REWIND, nullptr, 0, 0, &st);
            if (st.code == 0) {
                wst__wait(*handle, WST_WAIT_BOT, 240, 2, &st);
                if (st.code == WST_ERR_NOT_READY) st.code = 0;
            }
        }
        *err = st.code;
    }
    if (opened) {
        mount_close(ref, *handle, had_host, had_attachment);
        *handle = -1;
    }
    return *err == 0;
}
