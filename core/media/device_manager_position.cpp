// Positioning a mounted volume for writing: where the next backup image
// goes, decided from the mount info, the catalog and the records before the
// end of the recorded data, with a remount in the mode that fits.
#include "core/media/device_manager.h"
#include "core/media/internal/device_manager_internal.h"

#include "core/catalog/catalog_database.h"
#include "core/catalog/volume_record.h"
#include "core/devices/devices.h"
#include "core/messaging/connection_manager.h"

#include <cstring>
#include <ctime>

namespace
{

using kd::qdv::etext;
using kd::qdv::trace;

// The values start at 1 so that a zeroed entry of the types array in inspect_and_decide, meaning
// no record was looked at, equals none of them.
enum RecordType { kData = 1, kBot = 2, kFilemark = 3 };
constexpr int kInspectMax = 4;
constexpr int kForwardMarks = 200;

/* Outcomes of the previous volume check. */
enum { kPrevNotApplicable = 1, kPrevIncomplete = 2, kPrevBroken = 3 };

// Carries one positioning attempt. run checks the drive and the mount info and settles the cases
// that need no search; otherwise it moves to the end of the data and hands over to
// inspect_and_decide. Both report through err, target and change, which position_on_handle passes
// on to the caller. An err of 0 means the volume is ready for writing where it stands.
struct Positioning {
    int flags;
    qnp_device_ref *ref;
    // A copy of the caller's handle. qdv__mount gets its address and may replace it, so
    // position_on_handle has to copy it back afterwards.
    int handle;
    qdv_mount_info *info;
    // The file number the next image is to get, or 0 when no particular number is asked for and
    // the image simply follows the recorded data.
    int target = 0;
    bool change = false; /* a volume change is asked for */
    bool stop = false;
    int err = 0;

    int t() const { return flags & QDV_TRACE; }

    // Besides changing the mode, this refreshes info from the tape, so flags, file number and
    // format must be read again after it. The two counters qdv__mount fills in are of no use here
    // and are dropped.
    bool remount(int mode, int mount_flags)
    {
        int unmounted = 0, written = 0;
        return qdv__mount(ref, mode, mount_flags | t(), &handle, info, &unmounted, &written,
                          &err) != 0;
    }
    // Remounts for an overwrite from BOT.
    void overwrite_from_bot()
    {
        if (remount(QDV_MODE_OVERWRITE,
                    QDV_MOUNT_REWIND | QDV_MOUNT_UNMOUNT_FIRST | QDV_MOUNT_NO_SCHEDULER))
            trace(flags, "(pvfw) mounted ok\n");
        else
            trace(flags, "(pvfw) local mount/overwrite failed - %s\n", etext(err));
    }
    // Moves no tape: the volume is already where writing should start, and just the mode in info
    // and in the mount database changes. The write resets err, so from here on err tells whether
    // the database was updated.
    void set_mode(int mode)
    {
        info->rw_mode = mode;
        qdv__write_mount_db(&ref->device->header.uuid, info, &err);
        stop = true;
    }
    // Asks for another volume. The code in err is then a request and not a breakdown, and change
    // makes position_on_handle return a state with which the caller can come back once the other
    // volume is mounted.
    void need(int code, int file)
    {
        err = code;
        target = file;
        change = true;
    }
    // A false result isn't always a failure. Callers read err to learn what stopped the tape: a
    // filemark, the beginning of the tape or blank medium.
    bool space(int op, int count)
    {
        return qdv__space(handle, op, count, &err) != 0;
    }
    int previous_volume_check();
    void run(int requested_mode, const qdv_pos_state &prev);
    void inspect_and_decide(bool at_bot_start);
};

// Decides what to do about an image whose earlier section lies on the adjacent volume. It takes
// the archive uuid from the label at the current position, finds the adjacent volume and the
// preceding section in the catalog, and compares. It returns one of the kPrev values, or 0 if it
// can't tell, in which case err holds the cause.
int Positioning::previous_volume_check()
{
    unsigned char label[QVL_LABEL_SIZE] = {};
    int valid = 0, lost = 0, block = 0;
    if (!qdv__read_label(handle, label, &valid, &lost, &block, &err)) {
        trace(flags, "(pvc) unable to read volume label - %s\n", etext(err));
        return 0;
    }
    if (!valid) {
        trace(flags, "(pvc) volume label is invalid\n");
        err = QDV_ERR_INVALID_LABEL;
        return 0;
    }
    char vid[32];
    kd::qdv::label_text(label, kd::qdv::kLabelVolumeId, 32, vid);
    trace(flags, "(pvc) read volume %s label\n", vid);
    char image_uuid_text[37];
    kd::qdv::label_text(label, kd::qdv::kLabelArchUuid, 37, image_uuid_text);
    uu_uuid image_uuid{};
    if (!uu__from_string(&image_uuid, image_uuid_text, &err)) {
        trace(flags, "(pvc) unable to decode archive uuid in volume label - %s\n", etext(err));
        return 0;
    }
    qdb_rhandle *db = nullptr;
    if (!qdb__connect_db_host(&cvd__admin_cdesc, QDB_VOLUME, nullptr, &db, &err)) {
        trace(flags, "(pvc) unable to connect to volumes database host - %s\n", etext(err));
        return 0;
    }
    int result = 0;
    qdb_item_value v{};
    std::snprintf(v.text, 32, "%s", info->adj_volume_id);
    int32_t oid = 0, found = 0;
    unsigned char vol[QDB_VOLUME_LEN] = {};
    // A volume id may occur more than once in the catalog, so a hit counts only if its volume set
    // creation time equals the mounted one's. A record that can't be read is skipped; its error
    // goes to e, so that err still shows how the search itself ended. The loop stops at the match,
    // which leaves that volume's record in vol.
    for (int f = 0; found == 0 && qdb__find_object(db, QDB_VOLUME, QDB_ITEM_VOLUME_ID, &v, f,
                                                    &oid, nullptr, &err);
         f = QDB_FIND_NEXT) {
        int len = 0, e = 0;
        if (!qdb__read_object(db, QDB_VOLUME, oid, vol, sizeof vol, &len, &e)) {
            trace(flags, "(pvc) cannot read volume %s (oid %d) volume record - %s\n",
                  info->adj_volume_id, oid, etext(e));
            continue;
        }
        int32_t create = 0;
        std::memcpy(&create, vol + QDB_VOL_VS_CREATE_TIME, 4);
        if (create == info->vs_create_time) found = oid;
    }
    if (found != 0) {
        err = 0;
        trace(flags, "(pvc) found desired volume %s (oid %d)\n", info->adj_volume_id, found);
        // If the record names an original volume, the archives are looked up under that one. For
        // example, a match with oid 57 and original 12 searches under 12, and with original 0 it
        // searches under 57.
        const int32_t orig =
            kd::qdb::volume_record::word(vol, kd::qdb::volume_record::kOrigVolumeAt);
        qdb_item_value key{};
        key.words[0] = orig != 0 ? orig : found;
        key.words[1] = info->file_no;
        // The caller comes here only for sections above 1, so this is at least 1. For file 5,
        // section 2 on the mounted volume, the key asks for file 5, section 1.
        key.words[2] = info->file_section - 1;
        int32_t section = 0;
        unsigned char arc[QDB_ARCHIVE_LEN] = {};
        int len = 0;
        if (!qdb__find_object(db, QDB_ARCHIVE, QDB_ITEM_VOLUME_FILE_SECTION, &key, 0, &section,
                              nullptr, &err)) {
            trace(flags, "(pvc) can't find record for archive section %d.%d in archives database - %s\n",
                  info->file_no, info->file_section - 1, etext(err));
        } else if (!qdb__read_object(db, QDB_ARCHIVE, section, arc, sizeof arc, &len, &err)) {
            trace(flags, "(pvc) can't read record for archive section %d.%d in archives database - %s\n",
                  info->file_no, info->file_section - 1, etext(err));
        } else {
            trace(flags, "(pvc) read archive section %d.%d record\n", info->file_no,
                  info->file_section - 1);
            uu_uuid arc_uuid{};
            // Copied out of the byte buffer because the field may not be aligned, then converted
            // in place from network order so that it can be compared with the uuid decoded from
            // the label.
            std::memcpy(&arc_uuid, arc + 120, sizeof arc_uuid);
            uu__from_network(&arc_uuid, &arc_uuid);
            int32_t arc_flags = 0;
            std::memcpy(&arc_flags, arc + QDB_ARC_FLAGS, 4);
            // The uuid is compared before the flags, since the incomplete flag of an unrelated
            // image would say nothing about this one.
            if (uu__compare(&arc_uuid, &image_uuid) != 0) {
                trace(flags, "(pvc) archive section %d.%d on previous volume %s is not\n",
                      info->file_no, info->file_section - 1, info->adj_volume_id);
                trace(flags, "(pvc) the predecsssor of archive section %d.%d on volume %s\n",
                      info->file_no, info->file_section, info->volume_id);
                result = kPrevNotApplicable;
            } else if (arc_flags & QDB__INCOMPLETE_BU_AF) {
                trace(flags, "(pvc) archive section %d.%d on previous volume %s is incomplete\n",
                      info->file_no, info->file_section - 1, info->adj_volume_id);
                trace(flags, "(pvc) OK to overwrite previous volume %s\n", info->adj_volume_id);
                result = kPrevIncomplete;
            } else {
                trace(flags, "(pvc) archive section %d.%d on volume %s is not correctly terminated\n",
                      info->file_no, info->file_section, info->volume_id);
                trace(flags, "(pvc) a new tape will be requested\n");
                result = kPrevBroken;
            }
        }
    } else if (err == QDB_ERR_NOT_FOUND) {
        // Running out of matches is an answer here, not an error: with no catalog record there is
        // no previous volume to go back to. Other codes stay in err and the result stays 0.
        err = 0;
        trace(flags, "(pvc) previous volume %s record not found in volumes database\n",
              info->adj_volume_id);
        result = kPrevNotApplicable;
    } else {
        trace(flags, "(pvc) unexpected error accessing volumes database - %s\n", etext(err));
    }
    // A separate variable keeps the disconnect from overwriting the err that belongs to the
    // result.
    int e = 0;
    qdb__disconnect_db_host(db, &e);
    return result;
}

// The order of the checks matters. Drive state and mount info must agree before anything is
// decided from them, the reasons to overwrite the whole tape come next, then the state left by an
// earlier call, and the tape is moved only when none of these settles the matter.
void Positioning::run(int requested_mode, const qdv_pos_state &prev)
{
    int state = 0, e = 0;
    // The outcome of the wait goes to e and isn't examined; the online bit of the state read after
    // it decides.
    qdv__wait_ready(handle, &e);
    wst__dev_state(handle, &state, &e);
    if (!(state & WST_STATE_ONLINE)) {
        trace(flags, "(pvfw) reporting QDV__NOT_IN_SERVICE\n");
        err = QDV_ERR_NOT_IN_SERVICE;
        return;
    }
    if (info->rw_mode == QDV_MODE_UNKNOWN) {
        trace(flags, "(pvfw) reporting QDV__NOT_MOUNTED\n");
        err = QDV_ERR_NOT_MOUNTED;
        return;
    }
    if (info->rw_mode == QDV_MODE_READ) {
        trace(flags, "(pvfw) reporting QDV__MOUNTED_READ\n");
        err = QDV_ERR_MOUNTED_READ;
        return;
    }
    const bool mi_bot = (info->mount_flags & QDV_MF_BOT) != 0;
    const bool at_bot = (state & WST_STATE_BOT) != 0;
    trace(flags, "(pvfw) %sat BOT\n", mi_bot ? "" : "not ");
    // The drive and the mount info disagree about the position, so the info no longer describes
    // what is under the head. Past this test both values are equal, and the code below uses at_bot
    // alone.
    if (at_bot != mi_bot) {
        trace(flags, "(pvfw) BOT mismatch, reporting QDV__REMOUNT_NEEDED\n");
        err = QDV_ERR_REMOUNT_NEEDED;
        return;
    }
    unsigned char dev[WST_INFO_SIZE] = {};
    wst__info(handle, WST_INFO_SIZE, dev, &e);
    if ((dev[WST_INFO_FLAGS2] & WST_F2_ONLINE) && (dev[WST_INFO_FLAGS2] & WST_F2_WRITE_PROTECTED)) {
        trace(flags, "(pvfw) reporting QDV__WRITE_PROTECTED\n");
        err = QDV_ERR_WRITE_PROTECTED;
        return;
    }

    // At the beginning of the tape a volume in another format is overwritten without further
    // questions. Away from it, such a volume goes through the remaining checks. As a result, what
    // is still at the beginning below this block has the QDV_LFMT_KDTAR format.
    if (requested_mode == QDV_MODE_OVERWRITE || (at_bot && info->lformat != QDV_LFMT_KDTAR)) {
        overwrite_from_bot();
        return;
    }
    // For volumes managed by content the catalog decides whether they can be reused, and the
    // expiration time isn't consulted. For the others, a time of 0 means no expiration, and a time
    // equal to the present one already counts as expired.
    if (info->content_managed == 'C') {
        int recyclable = 0;
        if (!qdv__volume_recyclable(info->vol_oid, &recyclable, &err)) {
            trace(flags, "(pvfw) qdv__volume_recyclable check failed - %s\n", etext(err));
            return;
        }
        if (recyclable) {
            trace(flags, "(pvfw) volume is recyclable; remount to overwrite from BOT\n");
            overwrite_from_bot();
            return;
        }
    } else if (info->vs_expire_time != 0 && info->vs_expire_time <= int32_t(time(nullptr))) {
        trace(flags, "(pvfw) volume has expired; remount to overwrite from BOT\n");
        overwrite_from_bot();
        return;
    }

    // A state of all zeros is no previous state.
    const bool have_prev = prev.target_filenum != 0 || prev.vs_create_time != 0 ||
                           prev.volset_id[0] != '\0';
    // The earlier state counts only if the mounted volume belongs to the same volume set, by id
    // and by creation time. Otherwise target goes back to 0 and the volume is treated as if no
    // state had been passed.
    if (have_prev && prev.vs_create_time == info->vs_create_time &&
        std::strncmp(prev.volset_id, info->volset_id, 32) == 0) {
        trace(flags, "(pvfw) using previous position state data (vsc=%d, vs=%s)\n",
              prev.vs_create_time, prev.volset_id);
        target = prev.target_filenum;
        // The comparisons below set the target against the image at the start of the tape, so they
        // make sense only with the volume positioned there.
        if (!at_bot) {
            trace(flags, "(pvfw) not at BOT; this is required in this path\n");
            err = QDV_ERR_NO_BOT_IN_PVFW;
            return;
        }
        if (target != 0) {
            // With target 5, a tape that starts with file 7 lies too far on, and one that starts
            // with file 5, section 2 continues an image begun earlier; both ask for the previous
            // volume. A start with file 5, section 1 is overwritten in place, and a start with
            // file 3 goes on to the search for the end of the data.
            if (target < info->file_no || (target == info->file_no && info->file_section > 1)) {
                trace(flags, "(pvfw) previous volume required: target_filenum %d,\n", target);
                trace(flags, "(pvfw)     mount_info -> file_no=%d, mount_info -> file_secion=%d\n",
                      info->file_no, info->file_section);
                need(QDV_ERR_NEED_PREV_VOL, target);
                return;
            }
            if (target == info->file_no) {
                trace(flags, "(pvfw) at target file %d, remounting in 'overwrite here' (1)\n",
                      target);
                set_mode(QDV_MODE_OVER_HERE);
                return;
            }
        }
    } else {
        trace(flags, "(pvfw) previous state is invalid\n");
        target = 0;
    }

    // A valid label with the end-of-volume flag alone means that the set continues on another
    // tape. With the end-of-data flag the tape already stands where the next image goes. With
    // neither flag an image lies ahead, and the code continues to the end of the data.
    if (qdv__arch_label_valid(flags, info)) {
        if ((info->mount_flags & QDV_MF_EOV) && !(info->mount_flags & QDV_MF_EOD)) {
            trace(flags, "(pvfw) at KD EOV, returning (1) QDV__NEED_NEXT_VOLUME\n");
            need(QDV_ERR_NEED_NEXT_VOL, target);
            return;
        }
        if (info->mount_flags & QDV_MF_EOD) {
            trace(flags, "(pvfw) at KD EOD, returning (1)\n");
            return;
        }
    } else if (at_bot) {
        trace(flags, "(pvfw) at BOT with no valid backup image label; write here\n");
        return;
    }

    // The position is cleared in the database before the tape moves. If the work is cut short, the
    // stored record then doesn't claim a position the tape has left. This also clears mount_flags
    // in info, which is why at_bot is kept in a local and passed on.
    trace(flags, "(pvfw) invalidating tape position in mount db\n");
    qdv__inv_arch_label(flags, info);
    if (!qdv__write_mount_db(&ref->device->header.uuid, info, &err)) return;

    trace(flags, "(pvfw) space to EOD\n");
    if (!space(WST_OP_EOD, 1)) {
        trace(flags, "(pvfw) space to EOD failed - %s\n", etext(err));
        if (!qdv__rewind(handle, &err)) {
            trace(flags, "(pvfw) rewind failed - %s\n", etext(err));
            return;
        }
        // Fallback for when the direct move fails: from the beginning, skip filemarks in batches
        // until blank medium stops the tape, which marks the end of the data. The bound prevents
        // an endless loop. Were it 3, the fourth successful batch, after 800 marks, would end it
        // with err still 0, which then becomes QDV_ERR_MEDIA_LIMIT.
        for (int round = 0; space(WST_OP_SFM, kForwardMarks); ++round)
            if (round >= kd::qdv::kMaxAttempts) break;
        if (err == QDV_ERR_BLANK) {
            err = 0;
        } else {
            if (err == 0) err = QDV_ERR_MEDIA_LIMIT;
            trace(flags, "(pvfw) space failed - %s\n", etext(err));
            return;
        }
    }
    inspect_and_decide(at_bot);
}

// Steps back from the end of the data, one record or filemark at a time, to find out how the
// recording ends. A last file with a single block can be a label, which a remount then reads; a
// longer one means an image without its closing label. The outcome is a mode change, a request for
// another volume, or an error.
void Positioning::inspect_and_decide(bool at_bot_start)
{
    int types[kInspectMax] = {};
    int n = 0;
    bool ready = false;
    bool seen_data = false;
    while (n < kInspectMax) {
        int type = kData;
        // A plain success means a data record was passed. The two expected stops are turned into
        // record types and cleared from err; any other error ends the attempt.
        if (!space(WST_OP_BSR, 1)) {
            if (err == QDV_ERR_FILEMARK) {
                type = kFilemark;
            } else if (err == QDV_ERR_MEDIA_LIMIT) {
                type = kBot;
            } else {
                trace(flags, "(pvfw) inspect_recs BSR: rtypes [%d] = ERROR %s\n", n, etext(err));
                return;
            }
            err = 0;
        }
        types[n] = type;
        trace(flags, "(pvfw) inspect_recs BSR: rtypes [%d] = %s\n", n,
              type == kData ? "data" : type == kFilemark ? "filemark" : "BOT");
        ++n;
        // The entry just before the first data block decides. A filemark or the beginning of the
        // tape means that the block stands alone. For a tape ending in filemark, block, filemark,
        // filemark, the types read backwards are filemark, filemark, data, filemark.
        if (seen_data) {
            if (type == kFilemark) {
                // Stepping back has crossed the filemark, so it is passed forward again. That
                // leaves the tape right in front of the lone block, where the remount can read it.
                // At the beginning of the tape no such step is needed.
                if (!space(WST_OP_SFM, 1)) {
                    trace(flags, "(pvfw) inspect recs: FSF failed - %s\n", etext(err));
                    return;
                }
                trace(flags, "(pvfw) inspect_recs FSF\n");
            }
            ready = type != kData;
            if (ready) trace(flags, "(pvfw) inspect_recs ready to mount\n");
            break;
        }
        if (type == kBot) break;
        if (type == kData) seen_data = true;
    }
    const int r0 = types[0], r1 = types[1], r2 = types[2];
    char word[QDV_LFMT_TEXT_MAX];
    // No data block between the end and the beginning of the tape, with at most two filemarks,
    // means nothing worth keeping. The tape is back at its beginning by now, so this remount does
    // without the rewind that overwrite_from_bot asks for.
    if (r0 == kBot || (r0 == kFilemark && r1 == kBot) ||
        (r0 == kFilemark && r1 == kFilemark && r2 == kBot)) {
        trace(flags, "(pvfw) overwriting this blank or unlabeled tape\n");
        if (remount(QDV_MODE_OVERWRITE, QDV_MOUNT_UNMOUNT_FIRST | QDV_MOUNT_NO_SCHEDULER))
            trace(flags, "(pvfw) mounted ok\n");
        else
            trace(flags, "(pvfw) mount failed - %s\n", etext(err));
        return;
    }
    if (ready) {
        trace(flags, "(pvfw) mounting at inspect_rec's request in rw_mode %d\n", info->rw_mode);
        if (!remount(info->rw_mode, QDV_MOUNT_UNMOUNT_FIRST | QDV_MOUNT_NO_SCHEDULER)) {
            trace(flags, "(pvfw) mount failed - %s\n", etext(err));
            return;
        }
        trace(flags, "(pvfw) mounted ok\n");
        // These flags come from the remount just done; run had cleared the earlier ones.
        const bool eod = (info->mount_flags & QDV_MF_EOD) != 0;
        const bool eov = (info->mount_flags & QDV_MF_EOV) != 0;
        if (info->lformat != QDV_LFMT_KDTAR) {
            if (at_bot_start) {
                trace(flags, "(pvfw) not kdtar format (it's %s), at BOT: remounting for overwrite\n",
                      qdv__lfmt_to_text(info->lformat, word));
                set_mode(QDV_MODE_OVERWRITE);
            } else {
                trace(flags,
                      "(pvfw) not kdtar format (it's %s), not at BOT: reporting QDV__MIXED_LABEL\n",
                      qdv__lfmt_to_text(info->lformat, word));
                err = QDV_ERR_MIXED_LABEL;
            }
            return;
        }
        // Without a target, end of volume asks for the next tape and end of data leaves everything
        // as it is for appending. With neither flag, the label belongs to an image with no proper
        // end, which is overwritten from here.
        if (target == 0) {
            if (eov && !eod) {
                trace(flags, "(pvfw) at KD EOV, returning (2) QDV__NEED_NEXT_VOLUME\n");
                need(QDV_ERR_NEED_NEXT_VOL, target);
            } else if (!eod) {
                trace(flags, "(pvfw) at EOD, mi.file %d, remounting in 'overwrite here' (2)\n",
                      info->file_no);
                set_mode(QDV_MODE_OVER_HERE);
            } else {
                trace(flags, "(pvfw) at KD EOD, returning (2)\n");
            }
            return;
        }
        trace(flags, "(pvfw) target_filenum is %d\n", target);
        // End of data is tested first, as appending there fits any target. Otherwise the numbers
        // decide, here for a label with file 4: target 6 belongs on a later volume, target 3
        // breaks the file order, and target 4 is overwritten here if this is its first section, or
        // sent back to the previous volume if it is a later one.
        if (eod) {
            trace(flags, "(pvfw) at KD EOD, mi.file %d, done (3)\n", info->file_no);
        } else if (info->volume_id[0] == '\0') {
            trace(flags, "(pvfw) minimally labeled volume, done\n");
        } else if (target > info->file_no) {
            trace(flags, "(pvfw) at KD EOV, returning (3) QDV__NEED_NEXT_VOL\n");
            need(QDV_ERR_NEED_NEXT_VOL, target);
        } else if (target < info->file_no) {
            trace(flags, "(pvfw) target_filenum %d, mi.file_no %d, QDV__INV_FILE_ORDER\n", target,
                  info->file_no);
            err = QDV_ERR_INV_FILE_ORDER;
        } else if (info->file_section < 2) {
            trace(flags, "(pvfw) target_filenum == mi.file_no (%d), done\n", target);
            set_mode(QDV_MODE_OVER_HERE);
        } else {
            trace(flags, "(pvfw) target_filenum == mi.file_no (%d) but mi.fs %d: QDV__NEED_PREV_VOL\n",
                  target, info->file_section);
            need(QDV_ERR_NEED_PREV_VOL, target);
        }
        return;
    }

    trace(flags, "(pvfw) data at EOV isn't KD LABEL; checking at previous filemark\n");
    bool at_bot = false;
    // Going back over the last filemark and forward over it again puts the tape at the start of
    // the last file, in front of its first block. If there is no filemark left, the tape stops at
    // its beginning, which is then the start of that file, so QDV_ERR_MEDIA_LIMIT is accepted
    // below and remembered in at_bot.
    if (space(WST_OP_BSFM, 1)) {
        trace(flags, "(pvfw) BSFM\n");
        if (space(WST_OP_SFM, 1))
            trace(flags, "(pvfw) SFM\n");
        else
            trace(flags, "(pvfw) SFM failed - %s\n", etext(err));
    } else {
        trace(flags, "(pvfw) BSFM failed - %s\n", etext(err));
    }
    if (err == QDV_ERR_MEDIA_LIMIT) {
        trace(flags, "(pvfw) at BOT\n");
        err = 0;
        at_bot = true;
    } else {
        trace(flags, "(pvfw) not at BOT\n");
    }
    // Tested after the beginning-of-tape case has been cleared, so what remains is a real failure
    // of one of the two moves.
    if (err != 0) return;
    trace(flags, "(pvfw) mounting volume in rw_mode %d\n", info->rw_mode);
    if (!remount(info->rw_mode, QDV_MOUNT_UNMOUNT_FIRST | QDV_MOUNT_NO_SCHEDULER)) {
        trace(flags, "(pvfw) mount failed - %s\n", etext(err));
        return;
    }
    trace(flags, "(pvfw) mounted ok\n");
    if (info->lformat != QDV_LFMT_KDTAR) {
        if (at_bot) {
            trace(flags, "(pvfw) not qtar format (it's %s), at BOT: mounting for overwrite\n",
                  qdv__lfmt_to_text(info->lformat, word));
            set_mode(QDV_MODE_OVERWRITE);
        } else {
            trace(flags, "(pvfw) not qtar format (it's %s), not at BOT: reporting QDV__MIXED_LABEL\n",
                  qdv__lfmt_to_text(info->lformat, word));
            err = QDV_ERR_MIXED_LABEL;
        }
        return;
    }
    // The unfinished image began on another volume, so overwriting just this section could leave
    // its first part without a continuation. The catalog tells whether that part matters.
    if (info->file_section > 1) {
        switch (previous_volume_check()) {
        case kPrevNotApplicable:
            trace(flags, "(pvfw) at file section %d, but previous volume not applicable\n",
                  info->file_section);
            break;
        case kPrevIncomplete:
            trace(flags, "(pvfw) at file section %d, report QDV__NEED_PREV_VOL\n",
                  info->file_section);
            // The earlier section is incomplete as well, so writing has to restart there. The
            // number passed on is that of the image found here, not the target of this call.
            need(QDV_ERR_NEED_PREV_VOL, info->file_no);
            return;
        case kPrevBroken:
            trace(flags, "(pvfw) need new volume\n");
            // The earlier section is complete but this one isn't properly ended, so the tape is
            // left as it is and a new one is requested. The original target is kept for the next
            // call.
            need(QDV_ERR_NEED_NEW_VOL, target);
            return;
        default:
            trace(flags, "(pvfw) can't determine suitability of previous volume\n");
            return;
        }
    }
    trace(flags, "(pvfw) mounted incomplete backup image; overwrite at file %d\n", info->file_no);
    // Also reached when the previous volume turned out not to matter. The remount has left the
    // tape at the start of the image, so the new one replaces it from there.
    set_mode(QDV_MODE_OVER_HERE);
}

} // namespace

// Serves callers that already have an open handle. state is both input and output: it brings the
// request of an earlier call and takes the next one, so a caller can pass the same structure again
// after each volume change.
int kd::qdv::position_on_handle(int flags, qnp_device_ref *ref, int *handle, qdv_mount_info *info,
                                int requested_mode, qdv_pos_state *state, int *err)
{
    // Copied before the caller's structure is cleared. Unless a volume change is requested, the
    // caller gets all zeros back, which the next call takes as no previous state.
    const qdv_pos_state prev = *state;
    std::memset(state, 0, sizeof *state);
    Positioning p{flags, ref, *handle, info};
    p.run(requested_mode, prev);
    *handle = p.handle;
    *err = p.err;
    if (p.change) {
        state->target_filenum = p.target;
        // The set's creation time and id are stored so that the next call can tell whether the
        // volume it finds belongs to the same set.
        state->vs_create_time = info->vs_create_time;
        std::memcpy(state->volset_id, info->volset_id, sizeof state->volset_id);
        // A previous or next volume is a particular one, so its id goes along. For a new volume
        // the field stays cleared.
        if (p.err == QDV_ERR_NEED_PREV_VOL || p.err == QDV_ERR_NEED_NEXT_VOL)
            std::memcpy(state->adj_volume_id, info->adj_volume_id, sizeof state->adj_volume_id);
        trace(flags, "(pvfw) pos_vol_cleanup returning pstate:\n");
        trace(flags, "(pvfw)     target_filenum %d\n", state->target_filenum);
        trace(flags, "(pvfw)     vs_create_time %d\n", state->vs_create_time);
        trace(flags, "(pvfw)     volset         %s\n", state->volset_id);
        trace(flags, "(pvfw)     adj_vid        %s\n", state->adj_volume_id);
    } else {
        trace(flags, "(pvfw) pos_vol_cleanup not returning pstate\n");
    }
    return *err == 0;
}

// Opens the drive, positions through position_on_handle and closes again. The handle is passed by
// address because a remount may replace it, and the close must get the current one.
int qdv__pos_vol_for_write(int flags, qnp_device_ref *ref, qdv_mount_info *info,
                           int requested_mode, qdv_pos_state *state, int *err)
{
    *err = 0;
    // Noted before mount_open, which may fill in host and attachment, so that mount_close knows
    // what the caller already had.
    const bool had_host = ref->host != nullptr, had_attachment = ref->attachment != nullptr;
    int handle = -1;
    if (!kd::qdv::mount_open(ref, &handle, err)) {
        trace(flags, "(pvfw) couldn't open %s - %s\n",
              ref->device != nullptr && ref->device->header.name != nullptr
                  ? ref->device->header.name
                  : "",
              etext(*err));
        std::memset(state, 0, sizeof *state);
        return 0;
    }
    kd::qdv::position_on_handle(flags, ref, &handle, info, requested_mode, state, err);
    int closed = kd::qdv::mount_close(ref, handle, had_host, had_attachment);
    // The positioning result comes first, as it may be a request for another volume that the
    // caller has to see; a close error is reported only when there is none.
    if (*err == 0) *err = closed;
    return *err == 0;
}

// File number and section must both be nonzero, so a cleared record, or one put through
// qdv__inv_arch_label, counts as having no label. A null info is accepted and gives 0.
int qdv__arch_label_valid(int flags, const qdv_mount_info *info)
{
    if (info != nullptr && info->file_no != 0 && info->file_section != 0) {
        trace(flags, "(alv)  backup image label is valid, file %d, section %d\n", info->file_no,
              info->file_section);
        return 1;
    }
    trace(flags, "(alv)  backup image label is not valid\n");
    return 0;
}

int qdv__inv_arch_label(int flags, qdv_mount_info *info)
{
    if (info != nullptr) {
        trace(flags, "(ial)  invalidate backup image label (was valid)\n");
        // Only the fields about the image and the position are cleared; the volume and volume set
        // fields stay, since the same tape is still mounted. The caller has to write info to the
        // mount database itself, where the zeroed fields then get no line.
        info->file_no = info->file_section = 0;
        info->arch_create_time = info->arch_expire_time = 0;
        info->mount_flags = 0;
    } else {
        trace(flags, "(ial)  invalidate backup image label (was not valid)\n");
    }
    return 1;
}
