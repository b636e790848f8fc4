// The volume usability rules: whether a mounted volume may be overwritten,
// appended to, recycled or used at all. They only answer; neither the mount
// info nor the tape changes.
#include "core/media/device_manager.h"
#include "core/media/internal/device_manager_internal.h"

#include "core/catalog/catalog_database.h"
#include "core/catalog/volume_record.h"
#include "core/config/configuration.h"
#include "core/messaging/connection_manager.h"
#include "core/objects/media_family_objects.h"
#include "core/util/utilities.h"
#include "platform/time/time_calendar.h"

#include <cstdarg>
#include <cstring>
#include <ctime>

namespace
{

using namespace kd::qdv;

// Byte offsets into the raw volume record: the content-managed mark is tested as a single
// character, while the flags and the content-deleted value are read as 32-bit words through
// word_at.
constexpr int kVolContentMgd = kd::qdb::volume_record::kContentManagedAt;
constexpr int kVolFlags = QDB_VOL_FLAGS;
constexpr int kVolContentDeleted = kd::qdb::volume_record::kContentDeletedAt;
// The margin is in seconds: with the clock at 10000, a set closing at 10599 is refused and one
// closing at 10600 is still accepted.
constexpr int kCloseMargin = 600; /* a set closing this soon takes no more */

// The separate declaration carries the format attribute, so the compiler checks each trace call's
// arguments against its format string.
void vow(FILE *out, const char *format, ...) __attribute__((format(printf, 2, 3)));
void vow(FILE *out, const char *format, ...)
{
    // A null stream means no tracing; qdv__check_write_possible relies on this to ask for a
    // verdict silently.
    if (out == nullptr) return;
    va_list args;
    va_start(args, format);
    std::vfprintf(out, format, args);
    va_end(args);
}

// On failure *policy is left untouched, so callers must test the return value before using it.
bool media_policy(cvcf_media_record **policy, int *err)
{
    void *record = nullptr;
    if (!cvcf__get_class(CVCF_CLASS_MEDIA, 0, &record, err)) return false;
    *policy = static_cast<cvcf_media_record *>(record);
    return true;
}

int32_t now()
{
    return int32_t(time(nullptr));
}

// Copying the bytes avoids the alignment and aliasing trouble of casting a pointer into a byte
// buffer. The word is taken in the machine's own byte order.
int32_t word_at(const unsigned char *r, int at)
{
    int32_t v = 0;
    std::memcpy(&v, r + at, 4);
    return v;
}

// Null and the empty string count as equal, so a missing family name matches an unnamed one.
bool same_text(const char *a, const char *b)
{
    return std::strcmp(a != nullptr ? a : "", b != nullptr ? b : "") == 0;
}

} // namespace

// Judges a volume record already in memory. The return value says whether the question could be
// answered, and *recyclable holds the answer, so a volume that is not content managed is an error
// and not a plain no.
int qdv__volume_recyclable_int(const void *volume, int *recyclable, int *err)
{
    *err = 0;
    *recyclable = 0;
    const auto *r = static_cast<const unsigned char *>(volume);
    if (r[kVolContentMgd] != 'C') {
        *err = QDV_ERR_NOT_CONTENT_MANAGED;
        return 0;
    }
    *recyclable = (word_at(r, kVolFlags) & QDB__AUTHORITATIVE_VF) != 0 &&
                  word_at(r, kVolContentDeleted) != 0;
    return 1;
}

// Fetches the record by its id and leaves the verdict to qdv__volume_recyclable_int. Test the
// return value before the verdict, since a failed disconnect returns 0 even after *recyclable was
// set to 1.
int qdv__volume_recyclable(int32_t oid, int *recyclable, int *err)
{
    *err = 0;
    *recyclable = 0;
    qdb_rhandle *db = nullptr;
    if (!qdb__connect_db_host(&cvd__admin_cdesc, QDB_VOLUME, nullptr, &db, err)) return 0;
    unsigned char r[QDB_VOLUME_LEN] = {};
    int len = 0;
    // The inner verdict's return value can be dropped because its failure also shows in *err,
    // which decides the result below.
    if (qdb__read_object(db, QDB_VOLUME, oid, r, sizeof r, &len, err))
        qdv__volume_recyclable_int(r, recyclable, err);
    int e = 0;
    // The disconnect reports into its own variable so that it cannot hide an earlier, more telling
    // error.
    qdb__disconnect_db_host(db, &e);
    if (*err == 0) *err = e;
    return *err == 0;
}

// Looks for a reason to lift the protection, from the cheapest test to the archive search. The
// return value tells whether the check ran; the verdict is in result.
int qdv__check_must_not_overwrite(const qdv_mount_info *info, qdv_overwrite_check *result,
                                  int *err)
{
    *err = 0;
    // Protection is assumed from the start, so a path that fails before reaching a verdict leaves
    // the volume protected.
    result->must_not_overwrite = 1;
    // The label format, the mount flag and the lack of a catalog id must all agree before a tape
    // passes as blank; a blank-looking tape that has a volume id goes on to the tests below.
    if (info->lformat == QDV_LFMT_BLANK && (info->mount_flags & QDV_MF_BLANK) &&
        info->vol_oid == 0) {
        result->must_not_overwrite = 0;
        return 1;
    }
    // An expiry of zero settles nothing here and falls through to the later tests.
    if (info->vs_expire_time != 0 && (time_is_none(info->vs_expire_time) ||
                                      time_expired(info->vs_expire_time, now()))) {
        result->must_not_overwrite = 0;
        return 1;
    }
    // A content-managed volume that is not yet recyclable is not refused at this point; the
    // archive search still decides.
    if (info->content_managed == 'C') {
        int recyclable = 0;
        if (!qdv__volume_recyclable(info->vol_oid, &recyclable, err)) return 0;
        if (recyclable) {
            result->must_not_overwrite = 0;
            return 1;
        }
    }
    qdb_rhandle *db = nullptr;
    if (!qdb__connect_db_host(&cvd__admin_cdesc, QDB_ARCHIVE, nullptr, &db, err)) return 0;
    qdb_item_value v{};
    v.words[0] = info->vol_oid;
    int32_t oid = 0;
    bool valid = false;
    // Walks the archive records that refer to this volume and stops at the first valid one, since
    // a single valid backup is enough to protect the tape.
    for (int f = 0; !valid && qdb__find_object(db, QDB_ARCHIVE, QDB_ITEM_IMAGE_VOLUME, &v, f, &oid,
                                                nullptr, err);
         f = QDB_FIND_NEXT) {
        unsigned char r[QDB_ARCHIVE_LEN] = {};
        int len = 0;
        if (!qdb__read_object(db, QDB_ARCHIVE, oid, r, sizeof r, &len, err)) break;
        // An archive counts when it has a positive file number and is not flagged incomplete.
        valid = word_at(r, QDB_ARC_FILE_NUMBER) > 0 &&
                !(word_at(r, QDB_ARC_FLAGS) & QDB__INCOMPLETE_BU_AF);
    }
    if (valid) *err = 0;
    // Not found is the answer hoped for, that nothing valid remains, so it becomes success.
    // Another error keeps the volume protected and fails the call.
    if (*err == QDB_ERR_NOT_FOUND) {
        *err = 0;
        result->must_not_overwrite = 0;
    }
    int e = 0;
    qdb__disconnect_db_host(db, &e);
    return *err == 0;
}

// A yes comes back with *err at zero, a refusal or an undecided state with a code. QDV_OW_KDTAR
// also leaves *err at zero and hands the decision to the caller.
int qdv__volume_overwritable(const qdv_mount_info *info, FILE *trace, int *err)
{
    *err = 0;
    // The catalog is consulted just for a plain overwrite without the skip flag; other modes go
    // straight to the policy and format tests.
    if (!(info->flags_word & QDV_MFW_SKIP_VALID_BACKUPS) && info->rw_mode == QDV_MODE_OVERWRITE) {
        qdv_overwrite_check check{};
        if (!qdv__check_must_not_overwrite(info, &check, err)) return QDV_OW_UNKNOWN;
        if (check.must_not_overwrite) {
            vow(trace, "(vow) volume has valid backups, not overwritable\n");
            *err = QDV_ERR_VALID_BACKUPS;
            return QDV_OW_VALID_BACKUPS;
        }
    }
    cvcf_media_record *policy = nullptr;
    if (!media_policy(&policy, err)) return QDV_OW_UNKNOWN;
    if (!(info->mount_flags & QDV_MF_BOT)) {
        vow(trace, "(vow) not at BOT, don't know whether tape is overwritable\n");
        *err = QDV_ERR_NO_OVERWRITE_HERE;
        return QDV_OW_UNKNOWN;
    }
    // Turns one policy switch into a verdict, tracing the reason either way and setting *err only
    // on refusal.
    auto by_policy = [&](int32_t allowed, const char *yes, const char *no, int code) {
        if (allowed) {
            vow(trace, "%s", yes);
            return QDV_OW_YES;
        }
        vow(trace, "%s", no);
        *err = code;
        return QDV_OW_NO;
    };
    switch (info->lformat) {
    case QDV_LFMT_DUMMY:
        vow(trace, "(vow) not mounted, don't know whether tape is overwritable\n");
        *err = QDV_ERR_NOT_MOUNTED;
        return QDV_OW_UNKNOWN;
    case QDV_LFMT_BLANK:
        return by_policy(policy->overwrite_blank_tape, "(vow) allow overwrite of blank tape\n",
                         "(vow) overwrite of blank tape suppressed in media policy\n",
                         QDV_ERR_UNUSABLE_BLANK);
    // Tar tapes and other foreign tapes obey the same policy switch and share an error code; the
    // trace text alone tells them apart.
    case QDV_LFMT_TAR:
        return by_policy(policy->overwrite_foreign_tape,
                         "(vow) allow overwrite of foreign (tar) tape\n",
                         "(vow) overwrite of foreign (tar) tape suppressed in media policy\n",
                         QDV_ERR_UNUSABLE_FOREIGN);
    case QDV_LFMT_KDTAR:
        return QDV_OW_KDTAR;
    case QDV_LFMT_UNREADABLE:
        return by_policy(policy->overwrite_unreadable_tape,
                         "(vow) allow overwrite of unreadable tape\n",
                         "(vow) overwrite of unreadable tape suppressed in media policy\n",
                         QDV_ERR_UNUSABLE_UNREADABLE);
    // No policy switch can allow this format, whereas an unlabeled tape further down is accepted
    // without asking the policy.
    case QDV_LFMT_INCOMPATIBLE:
        vow(trace, "(vow) overwrite of incompatible tape suppressed\n");
        *err = QDV_ERR_UNUSABLE_INCOMPATIBLE;
        return QDV_OW_NO;
    case QDV_LFMT_FOREIGN:
        return by_policy(policy->overwrite_foreign_tape, "(vow) allow overwrite of foreign tape\n",
                         "(vow) overwrite of foreign tape suppressed in media policy\n",
                         QDV_ERR_UNUSABLE_FOREIGN);
    case QDV_LFMT_UNLABELED:
        vow(trace, "(vow) allow overwrite of unlabeled tape\n");
        return QDV_OW_YES;
    default: {
        char word[QDV_LFMT_TEXT_MAX];
        vow(trace, "(vow) suppress overwrite of tape format %s\n",
            qdv__lfmt_to_text(info->lformat, word));
        *err = QDV_ERR_UNUSABLE_UNKNOWN;
        return QDV_OW_NO;
    }
    }
}

// Settles between overwrite, append and refusal. The grounds for overwriting come first, so the
// closing, family and retention rules further down apply only to a volume that would be appended
// to.
int qdv__check_write_possible(const qdv_mount_info *info, const qdv_write_request *request,
                              int *result, int *err)
{
    *err = 0;
    *result = 0;
    auto overwrite = [&] {
        *result = QDV_WRITE_OVERWRITE;
        return 1;
    };
    auto refuse = [&](int code) {
        *err = code;
        return 0;
    };
    const bool at_bot = (info->mount_flags & QDV_MF_BOT) != 0;
    const int mode = info->rw_mode;
    const char *wanted = request != nullptr && request->media_family != nullptr
                             ? request->media_family
                             : "";
    if (mode == QDV_MODE_UNKNOWN) return refuse(QDV_ERR_NOT_MOUNTED);
    if (mode == QDV_MODE_READ) return refuse(QDV_ERR_MOUNTED_READ);
    // Away from the beginning of the tape, only the KDTAR format can be continued.
    if (!at_bot && info->lformat != QDV_LFMT_KDTAR) return refuse(QDV_ERR_INVALID_LABEL);

    if (at_bot) {
        // The skip flag wins here before the format, the media policy and the sticky family are
        // looked at.
        if (mode == QDV_MODE_OVERWRITE && (info->flags_word & QDV_MFW_SKIP_VALID_BACKUPS))
            return overwrite();
        int answer = qdv__volume_overwritable(info, nullptr, err);
        // *err is tested instead of the answer because QDV_OW_KDTAR is no refusal: it has to reach
        // the rules below.
        if (*err != 0) return 0;
        if (answer == QDV_OW_YES) return overwrite();
    }
    // A sticky family blocks the overwrites below when the caller names a different one. A caller
    // who names none is not a mismatch here.
    const bool sticky_mismatch = info->lformat == QDV_LFMT_KDTAR && info->family_sticky == 'S' &&
                                 wanted[0] != '\0' && !same_text(wanted, info->media_family);
    if (at_bot && !sticky_mismatch && (mode == QDV_MODE_OVERWRITE || mode == QDV_MODE_OVER_HERE))
        return overwrite();
    const bool appendable_mode = mode == QDV_MODE_WRITE || mode == QDV_MODE_OVER_HERE;
    if (info->content_managed == 'C') {
        int recyclable = 0;
        // The lookup runs in every mode that gets this far, so a catalog failure refuses the write
        // even where the answer would not be used.
        if (!qdv__volume_recyclable(info->vol_oid, &recyclable, err)) return 0;
        if (appendable_mode && recyclable && !sticky_mismatch) return overwrite();
    }
    // An expired set is started over instead of extended, even though the caller's mode would
    // permit appending.
    if (appendable_mode && info->vs_expire_time > 0 && !sticky_mismatch &&
        (time_is_none(info->vs_expire_time) || time_expired(info->vs_expire_time, now())))
        return overwrite();
    // Zero means no closing time. The sum is done in 64 bits so that adding the margin cannot
    // overflow a 32-bit time.
    if (info->vs_close_time != 0 && int64_t(info->vs_close_time) < int64_t(now()) + kCloseMargin)
        return refuse(QDV_ERR_SET_CLOSED);
    // Appending needs an exact match, so an empty request does not fit a tape with a named family,
    // unlike in the sticky test above.
    if (!same_text(wanted, info->media_family)) return refuse(QDV_ERR_FAMILY_MISMATCH);
    if (info->media_family[0] != '\0') {
        qob_object *object = nullptr;
        if (!qob__fetch_by_name(QOB_TYPE_FAMILY, info->media_family, &object, err)) return 0;
        const auto *family = reinterpret_cast<const qmf_family *>(object);
        // The flag is copied out first because family points into the object freed on the next
        // line.
        bool no_expiration = family->retain_unit == CVU_UNIT_DISABLED;
        qob__free(object);
        // Tape and family must agree: a content-managed tape needs a family with retention
        // disabled, and any other tape needs one with it enabled.
        if ((info->content_managed == 'C') != no_expiration) return refuse(QDV_ERR_CRITERIA);
    }
    const bool has_expire = info->vs_expire_time != 0;
    if (info->content_managed == 'C' || has_expire) {
        if (request != nullptr && request->retention_unit != CVU_UNIT_DISABLED) {
            int required = 0;
            ti__adjust_time(now(), TI_ADD, request->retention_unit, request->retention_count,
                            &required);
            // The set must outlive the requested retention. If now plus the retention gives
            // 1600000, an expiry of 1500000 is refused and one of 1600000 passes.
            const int32_t expire = info->vs_expire_time;
            bool enough = time_is_never(expire) || time_is_none(required) ||
                          (!time_is_none(expire) && expire >= required);
            if (!enough) return refuse(QDV_ERR_EXPIRES_TOO_SOON);
        }
    } else if (request != nullptr && request->retention_count >= 1) {
        // With neither an expiry nor content management on the volume, a request to retain for one
        // unit or more is refused.
        return refuse(QDV_ERR_EXPIRES_TOO_SOON);
    }
    *result = QDV_WRITE_APPEND;
    return 1;
}

// Checks the mount, then the wanted id, then the write rules and the protected list; *overwrite
// becomes 1 only when all of them pass and the write starts the tape over.
int qdv__usable_vol(const qdv_mount_info *info, int vtype, const char *wanted_id,
                    const char *media_family, const tx_text_list *protected_ids, int *overwrite,
                    int *err)
{
    *err = 0;
    *overwrite = 0;
    cvcf_media_record *policy = nullptr;
    if (!media_policy(&policy, err)) return 0;
    if (info->rw_mode == QDV_MODE_UNKNOWN) {
        *err = QDV_ERR_NOT_MOUNTED;
        return 0;
    }
    const bool wants = wanted_id != nullptr && wanted_id[0] != '\0';
    if (wants) {
        // An id can be compared only on a KDTAR tape; for other formats the error code is derived
        // from the format itself.
        if (info->lformat != QDV_LFMT_KDTAR) {
            qdv__set_unusable_code(info->lformat, err);
            return 0;
        }
        if (std::strcmp(info->volume_id, wanted_id) != 0) {
            *err = QDV_ERR_CRITERIA;
            return 0;
        }
    }
    // Reading needs no more than a mounted tape with the right id, so the write rules and the
    // protected list are skipped.
    if (vtype == QDV_VTYPE_READ) return 1;
    // A zero count with a disabled unit asks for no retention, which passes both retention tests
    // in qdv__check_write_possible.
    qdv_write_request request{media_family != nullptr ? media_family : "", 0, CVU_UNIT_DISABLED};
    int result = 0;
    if (!qdv__check_write_possible(info, &request, &result, err)) return 0;
    // A listed volume is refused for appending as well as overwriting. Null entries in the list
    // are skipped.
    if (info->lformat == QDV_LFMT_KDTAR && protected_ids != nullptr) {
        for (int i = 0; i < protected_ids->count; ++i) {
            if (protected_ids->entries[i] != nullptr &&
                std::strcmp(protected_ids->entries[i], info->volume_id) == 0) {
                *err = QDV_ERR_PROTECTED;
                return 0;
            }
        }
    }
    *overwrite = result == QDV_WRITE_OVERWRITE;
    return 1;
}
