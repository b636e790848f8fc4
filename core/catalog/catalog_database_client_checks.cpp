/* Catalog database, client side: what the media layer and the backup engine
 * ask of the catalog about a volume as a whole (its expiration time against
 * a label's, whether content management may recycle it, whether its images
 * are complete). */
#include "core/catalog/catalog_database.h"
#include "core/catalog/internal/catalog_database_internal.h"
#include "core/catalog/volume_record.h"

#include <cstring>
#include <ctime>
#include <vector>

#include "core/util/utilities.h"

using namespace kd::qdb;

namespace
{

// Byte offsets into an image record as read() leaves it.
constexpr int kArcExpire = 12, kArcFlags = 20, kArcFile = 24, kArcSection = 28;
// Byte offsets into a tape label. The two times are octal text of 12 characters, not binary words.
constexpr int kLabelVolumeId = 0, kLabelVsCreate = 268, kLabelVsExpire = 408;
constexpr int32_t kDay = 86400;
constexpr int32_t kNever = 2147310847; /* this and later mean "never expires" */

using Rec = std::vector<unsigned char>;

// Copies the bytes because an offset into a byte buffer need not be aligned for an int32_t. There
// is no bounds check: at + 4 must lie within the record, which read() secures by padding to the
// layout's length.
int32_t get(const unsigned char *r, int at)
{
    int32_t v;
    std::memcpy(&v, r + at, 4);
    return v;
}

void put(unsigned char *r, int at, int32_t v)
{
    std::memcpy(r + at, &v, 4);
}

int fail(int code, int *err)
{
    *err = code;
    return 0;
}

// Reads into a buffer of one fixed size whatever the type, then cuts it to what arrived. A record
// shorter than its layout is filled up with zeros, so the fixed offsets stay within the vector and
// missing fields read as 0.
int read(qdb_rhandle *h, int type, int32_t oid, Rec *r, int *err)
{
    r->assign(QDB_QMTPIECE_LEN, 0);
    int len = 0;
    if (!qdb__read_object(h, type, oid, r->data(), int(r->size()), &len, err)) return 0;
    r->resize(size_t(len));
    const Layout *l = layout(type);
    if (len < l->length) r->resize(size_t(l->length), 0);
    return 1;
}

/* Calls each(oid) for the records matching (item, value), first with
 * flags, then the next matches; "not found" ends the walk with success.
 * each returns 1 to go on, 0 to stop, -1 to fail. */
template <typename Each>
int walk(qdb_rhandle *h, int type, int item, const qdb_item_value &value, int flags, Each each,
         int *err)
{
    // The oid carries the position: each find leaves its match here, and the next one sends it
    // back with QDB_FIND_NEXT.
    int32_t oid = 0;
    for (bool first = true;; first = false) {
        if (!qdb__find_object(h, type, item, &value, flags | (first ? 0 : QDB_FIND_NEXT), &oid,
                              nullptr, err))
            return *err == QDB_ERR_NOT_FOUND ? (*err = 0, 1) : 0;
        // The callback may use the same handle for its own reads, since the find's reply has been
        // taken out by now.
        int r = each(oid);
        // 0 becomes success and -1 becomes failure, so a callback must have set *err before it
        // returns -1.
        if (r <= 0) return r == 0;
    }
}

qdb_item_value word_item(int32_t w)
{
    qdb_item_value v{};
    v.words[0] = w;
    return v;
}

// A volume set is known by its first volume's oid. Volume 12 with original 7 gives 7, and volume 7
// with original 0 gives its own oid, 7.
int32_t group_key(const Rec &v)
{
    int32_t orig = get(v.data(), volume_record::kOrigVolumeAt);
    return orig != 0 ? orig : get(v.data(), 0);
}

// Times within a day of zero on either side count as not set: 86400 does, 86401 does not.
bool near_epoch(int32_t t)
{
    return t >= -kDay && t <= kDay;
}

// An empty field and one that does not parse both give 0, which near_epoch then takes as unset.
int32_t label_octal(const unsigned char *label, int at)
{
    if (label[at] == '\0') return 0;
    int32_t v = cvu__from_oct_proc(12, reinterpret_cast<const char *>(label + at));
    return v < 0 ? 0 : v;
}

/* The catalog's time d replaces the label's time l. */
bool catalog_wins(int32_t d, int32_t l, uint32_t flags)
{
    // The flag outranks the comparisons, so a flagged record replaces the label's time even with 0
    // or an earlier one.
    if (flags & QDB__NEW_EXPTIME_VF) return true;
    if (d == 0 || near_epoch(d)) return false;
    bool d_never = d >= kNever, l_never = l >= kNever, l_unset = near_epoch(l);
    // From here d is a real time. "Never" beats anything but another "never"; a finite time beats
    // an unset label or an earlier time. So 2000000000 replaces 1900000000, but not a label that
    // never expires.
    if (d_never) return !l_never;
    if (l_unset) return true;
    return !l_never && d > l;
}

} // namespace

// Brings the expiration time in the caller's label up to date from the matching volume records and
// reports in *changed whether it was rewritten. With a null handle it opens one itself and closes
// it at the end.
int qdb__get_expire_time(qdb_rhandle *handle, void *label_data, int *changed, int *err)
{
    *err = 0;
    *changed = 0;
    qdb_rhandle *h = handle;
    if (h == nullptr && !qdb__connect_db_host(&cvd__admin_cdesc, QDB_VOLUME, nullptr, &h, err))
        return 0;
    auto *label = static_cast<unsigned char *>(label_data);
    qdb_item_value key{};
    // The key was zeroed, so copying 31 characters leaves the text terminated.
    std::memcpy(key.text, label + kLabelVolumeId, 31);
    key.words[8] = label_octal(label, kLabelVsCreate);
    int ok = walk(
        h, QDB_VOLUME, QDB_ITEM_VOLUME_ID_CREATE, key, QDB_FIND_SKIP_DELETED,
        [&](int32_t oid) {
            Rec v;
            if (!read(h, QDB_VOLUME, oid, &v, err)) return -1;
            int32_t d = get(v.data(), volume_record::kVsExpireAt);
            // The label is read again for each match, so a second matching record is compared with
            // the time the first may just have written.
            int32_t l = label_octal(label, kLabelVsExpire);
            if (catalog_wins(d, l, uint32_t(get(v.data(), QDB_VOL_FLAGS)))) {
                // Clearing the whole field first keeps digits of the old time from staying behind.
                std::memset(label + kLabelVsExpire, 0, 12);
                cvu__to_oct_proc(uint32_t(d), 12, reinterpret_cast<char *>(label + kLabelVsExpire));
                *changed = 1;
            }
            return 1;
        },
        err);
    if (handle == nullptr) {
        int e = 0;
        // A disconnect error is reported when the walk succeeded; otherwise the walk's own error
        // stays in place.
        if (!qdb__disconnect_db_host(h, &e) && ok) return fail(e, err);
    }
    return ok;
}

// Decides whether the volume set holds no image that still counts and, if so, stamps its volumes
// with the time. A return of 1 means the question was answered; the answer is in *recyclable. The
// caller's record may be changed too, but is not written from here.
int qdb__volume_recyclable(qdb_rhandle *h, void *volume, int len, int *recyclable, int *err)
{
    *err = 0;
    *recyclable = 0;
    if (h == nullptr) return fail(QDB_ERR_NOT_CONNECTED, err);
    auto *v = static_cast<unsigned char *>(volume);
    if (v == nullptr || len < QDB_VOLUME_LEN) return fail(QDB_ERR_BAD_ARGUMENT, err);
    // Volumes without content management are left alone: success, with *recyclable still 0.
    if (v[volume_record::kContentManagedAt] != 'C') return 1;
    int32_t key = get(v, volume_record::kOrigVolumeAt);
    if (key == 0) {
        key = get(v, 0);
        put(v, volume_record::kOrigVolumeAt, key);
    }
    bool all = true;
    if (!walk(
            h, QDB_ARCHIVE, QDB_ITEM_IMAGE_VOLUME, word_item(key), 0,
            [&](int32_t oid) {
                Rec a;
                if (!read(h, QDB_ARCHIVE, oid, &a, err)) return -1;
                // Deleted and incomplete images do not hold the volume. The first other image
                // settles the answer and stops the walk; a set without images counts as
                // recyclable.
                if (get(a.data(), kArcFlags) & (QDB__DELETED_AF | QDB__INCOMPLETE_BU_AF)) return 1;
                all = false;
                return 0;
            },
            err))
        return 0;
    if (!all) return 1;
    int32_t now = int32_t(std::time(nullptr));
    put(v, volume_record::kContentDeletedAt, now);
    // The oids are gathered first and the records rewritten afterwards, so the walk does not step
    // through records that are being changed.
    std::vector<int32_t> group;
    if (!walk(
            h, QDB_VOLUME, QDB_ITEM_ORIG_VOLUME, word_item(key), 0,
            [&](int32_t oid) {
                group.push_back(oid);
                return 1;
            },
            err))
        return 0;
    // An error part way through returns with *recyclable at 0, although the volumes handled before
    // it are already stamped.
    for (int32_t oid : group) {
        Rec g;
        if (!read(h, QDB_VOLUME, oid, &g, err)) return 0;
        put(g.data(), volume_record::kContentDeletedAt, now);
        if (!qdb__write_object(h, QDB_VOLUME, g.data(), int(g.size()), err)) return 0;
    }
    *recyclable = 1;
    return 1;
}

// Looks for one image of the volume's set that is not flagged incomplete and stops there. Deleted
// images are skipped, and with no images left *all is 1.
int qdb__check_incomplete_archives(qdb_rhandle *h, int32_t volume_oid, int *all, int *err)
{
    *err = 0;
    *all = 0;
    Rec v;
    if (!read(h, QDB_VOLUME, volume_oid, &v, err)) return 0;
    bool every = true;
    if (!walk(
            h, QDB_ARCHIVE, QDB_ITEM_IMAGE_VOLUME, word_item(group_key(v)), QDB_FIND_SKIP_DELETED,
            [&](int32_t oid) {
                Rec a;
                if (!read(h, QDB_ARCHIVE, oid, &a, err)) return -1;
                if (get(a.data(), kArcFlags) & QDB__INCOMPLETE_BU_AF) return 1;
                every = false;
                return 0;
            },
            err))
        return 0;
    *all = every ? 1 : 0;
    return 1;
}

// Goes through the images of the volume's set, starting from "complete" and dropping that bit at
// the first sign of a gap, while a live image adds "unexpired".
int qdb__check_volume_status(qdb_rhandle *h, int32_t volume_oid, int *status, int *err)
{
    *err = 0;
    *status = 0;
    Rec v;
    if (!read(h, QDB_VOLUME, volume_oid, &v, err)) return 0;
    int st = QDB_VOLST_COMPLETE, count = 0, seen = 0;
    uint32_t last_flags = 0;
    int32_t now = int32_t(std::time(nullptr));
    if (!walk(
            h, QDB_ARCHIVE, QDB_ITEM_IMAGE_VOLUME, word_item(group_key(v)), 0,
            [&](int32_t oid) {
                Rec a;
                if (!read(h, QDB_ARCHIVE, oid, &a, err)) return -1;
                int32_t file = get(a.data(), kArcFile);
                if (seen++ == 0) {
                    count = file;
                    // Starting past file 1 is accepted for a continued section: file 3, section 2
                    // passes, but file 3, section 1 means that earlier files are absent.
                    if (file > 1 && get(a.data(), kArcSection) <= 1) st &= ~QDB_VOLST_COMPLETE;
                } else if (file != ++count) {
                    st &= ~QDB_VOLST_COMPLETE;
                }
                // Overwritten on every step, so after the walk it holds the flags of the last
                // image.
                last_flags = uint32_t(get(a.data(), kArcFlags));
                int32_t expire = get(a.data(), kArcExpire);
                // An expiration of 0 means none is set and counts as unexpired.
                if (!(last_flags & QDB__DELETED_AF) && (expire == 0 || expire > now))
                    st |= QDB_VOLST_UNEXPIRED;
                return 1;
            },
            err))
        return 0;
    // Without images the status stays 0, not "complete".
    if (seen == 0) return 1;
    // Unbroken numbering does not show that the end was reached; the last image must also be
    // marked as the known last.
    if (!(last_flags & QDB__KNOWN_LAST_AF)) st &= ~QDB_VOLST_COMPLETE;
    *status = st;
    return 1;
}
