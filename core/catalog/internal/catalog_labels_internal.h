/* Private parts of the catalog's label bookkeeping: the label context, the
 * label and record fields it reads, records in host form and the steps the
 * label events share. */
#ifndef KD_CORE_CATALOG_LABELS_INTERNAL_H
#define KD_CORE_CATALOG_LABELS_INTERNAL_H

#ifndef TRVCV_BUILDING
#error "private header of trvcv: include core/catalog/catalog_database.h instead"
#endif

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "core/catalog/catalog_database.h"
#include "core/catalog/internal/catalog_database_internal.h"
#include "core/catalog/volume_label_check.h"
#include "core/catalog/volume_record.h"
#include "core/util/utilities.h"
#include "platform/text/uuid.h"

namespace kd::qdb::labels
{

inline constexpr char kCxtTag[] = "CVqdb/label_context";
constexpr int kLinger = 120;
constexpr int32_t kNoImageMark = 1; /* the current volume holds no labelled image */
constexpr int kScanLimit = 100000;  /* bounds every walk over matching records */
/* The data objects of an image's NDMP position data. */
constexpr int kNdmpEnvType = 1;
constexpr int kNdmpPositionType = 2;

/* Volume record offsets (host form), by the record's names. */
namespace vol
{
constexpr int kOid = QDB_VOL_OID, kId = QDB_VOL_VOLUME_ID, kTag = QDB_VOL_VOLUME_TAG;
constexpr int kOwner = volume_record::kOwnerAt, kCreate = QDB_VOL_VS_CREATE_TIME;
constexpr int kExpire = volume_record::kVsExpireAt, kFirst = QDB_VOL_FIRST_VOLUME;
constexpr int kPrev = volume_record::kPrevVolumeAt, kNext = QDB_VOL_NEXT_VOLUME;
constexpr int kPartitions = volume_record::kPartitionsAt, kLabelHost = volume_record::kLabelHostAt;
constexpr int kSequence = QDB_VOL_SEQUENCE, kState = QDB_VOL_STATE;
constexpr int kSticky = volume_record::kStickyAt, kClose = QDB_VOL_VS_CLOSE_TIME;
constexpr int kFamily = QDB_VOL_MEDIA_FAMILY, kIntro = volume_record::kIntroAt;
constexpr int kUuid = volume_record::kVolumeUuidAt, kContent = volume_record::kContentManagedAt;
constexpr int kOrig = volume_record::kOrigVolumeAt;
} // namespace vol

/* Backup image record offsets (host form). */
namespace arc
{
constexpr int kVolume = 4, kCreate = 8, kExpire = 12, kFlags = 20, kFile = 24, kSection = 28;
constexpr int kLevel = 38, kClient = 40, kNdmp = 104, kImageUuid = 120, kSectionUuid = 136;
constexpr int kOwner = 152, kClass = 168, kKeyHash = 184, kSalt = 204, kAlgorithm = 220;
constexpr int kEncryption = 224;
} // namespace arc

using Rec = std::vector<unsigned char>;

inline int32_t get(const Rec &r, int at)
{
    int32_t v;
    std::memcpy(&v, r.data() + at, 4);
    return v;
}

inline bool set(Rec &r, int at, int32_t v)
{
    if (get(r, at) == v) return false;
    std::memcpy(r.data() + at, &v, 4);
    return true;
}

inline int16_t get16(const Rec &r, int at)
{
    int16_t v;
    std::memcpy(&v, r.data() + at, 2);
    return v;
}

inline bool set16(Rec &r, int at, int16_t v)
{
    if (get16(r, at) == v) return false;
    std::memcpy(r.data() + at, &v, 2);
    return true;
}

inline bool set_byte(Rec &r, int at, unsigned char v)
{
    if (r[size_t(at)] == v) return false;
    r[size_t(at)] = v;
    return true;
}

inline std::string text(const Rec &r, int at, int width)
{
    const char *p = reinterpret_cast<const char *>(r.data() + at);
    return std::string(p, strnlen(p, size_t(width)));
}

/* Sets a text field (cut to its width less one), zero-filled behind. */
inline bool set_text(Rec &r, int at, int width, const std::string &s)
{
    std::string cut = s.substr(0, size_t(width - 1));
    if (text(r, at, width) == cut) return false;
    std::memset(r.data() + at, 0, size_t(width));
    std::memcpy(r.data() + at, cut.data(), cut.size());
    return true;
}

inline bool set_raw(Rec &r, int at, const unsigned char *bytes, int n)
{
    if (std::memcmp(r.data() + at, bytes, size_t(n)) == 0) return false;
    std::memcpy(r.data() + at, bytes, size_t(n));
    return true;
}

/* A label, read field by field. */
struct Label {
    Rec b;
    std::string text(int at, int width) const { return labels::text(b, at, width); }
    int32_t octal(int at, int width) const
    {
        if (b[size_t(at)] == '\0') return 0;
        int32_t v = cvu__from_oct_proc(width, reinterpret_cast<const char *>(b.data() + at));
        return v < 0 ? 0 : v;
    }
    int version() const { return octal(QVL_LB_VERSION, QVL_LW_VERSION); }
    char byte(int at) const { return char(b[size_t(at)]); }
    /* A uuid field in network form; false when it does not parse. */
    bool uuid(int at, unsigned char out[16]) const
    {
        uu_uuid u{};
        int e = 0;
        std::memset(out, 0, 16);
        std::string t = text(at, QVL_LW_UUID);
        if (t.empty() || !uu__from_string(&u, t.c_str(), &e)) return false;
        uu_uuid net{};
        uu__to_network(&u, &net);
        std::memcpy(out, &net, 16);
        return true;
    }
    void put_text(int at, int width, const std::string &s) { set_text(b, at, width, s); }
    void put_octal(int at, int width, int32_t v)
    {
        std::memset(b.data() + at, 0, size_t(width));
        cvu__to_oct_proc(uint32_t(v), width, reinterpret_cast<char *>(b.data() + at));
    }
};

struct Tables {
    qdb_table *volumes = nullptr;
    qdb_table *archives = nullptr;
    qdb_table *pieces = nullptr;
};

} // namespace kd::qdb::labels

struct qdb_label_cxt {
    kd::qdb::labels::Tables t;
    unsigned char volume[QDB_VOLUME_LEN]; /* host form; oid 0: none */
    unsigned char image[QDB_ARCHIVE_LEN]; /* host form; oid 0 none, 1 no labelled image */
    unsigned char pending[QDB_LABEL_LEN];
    int has_pending;
};

namespace kd::qdb::labels
{

inline int fail(int code, int *err)
{
    *err = code;
    return 0;
}

/* Reads the record oid of type into r (host form, at least the type's
 * length); writes r back (its oid word gets the oid written). */
int read_rec(qdb_table *t, int type, int32_t oid, Rec *r, int *err);
int write_rec(qdb_table *t, int type, Rec &r, int *err);
/* qdb__local_find_object with a value (created may be null). */
int find(qdb_table *t, int item, const qdb_item_value &v, int flags, int32_t *oid, int *created,
         int *err);

/* Calls each(oid) for every record matching (item, v) in key order, with
 * extra_flags on every search; each returns 1 to go on, 0 to stop, -1 to
 * fail. A search ending with "not found" ends the walk with success. */
template <typename Each>
inline int walk(qdb_table *t, int item, const qdb_item_value &v, int extra_flags, Each each,
                int *err)
{
    int32_t oid = 0;
    for (int n = 0; n < kScanLimit; ++n) {
        if (!find(t, item, v, extra_flags | (n == 0 ? 0 : QDB_FIND_NEXT), &oid, nullptr, err))
            return *err == QDB_ERR_NOT_FOUND ? (*err = 0, 1) : 0;
        int r = each(oid);
        if (r < 0) return 0;
        if (r == 0) return 1;
    }
    return 1;
}

inline qdb_item_value text_item(const std::string &s)
{
    qdb_item_value v{};
    std::snprintf(v.text, 32, "%s", s.c_str());
    return v;
}

inline qdb_item_value word_item(int32_t w)
{
    qdb_item_value v{};
    v.words[0] = w;
    return v;
}

inline Rec cxt_volume(const qdb_label_cxt *c)
{
    return Rec(c->volume, c->volume + QDB_VOLUME_LEN);
}

inline int32_t cxt_volume_oid(const qdb_label_cxt *c)
{
    int32_t oid;
    std::memcpy(&oid, c->volume, 4);
    return oid;
}

inline void make_current_volume(qdb_label_cxt *c, const Rec &r)
{
    std::memset(c->volume, 0, sizeof c->volume);
    std::memcpy(c->volume, r.data(), std::min(r.size(), sizeof c->volume));
}

inline void set_image_mark(qdb_label_cxt *c, int32_t oid)
{
    std::memset(c->image, 0, sizeof c->image);
    std::memcpy(c->image, &oid, 4);
}

inline void forget_volume(qdb_label_cxt *c)
{
    std::memset(c->volume, 0, sizeof c->volume);
}

inline void forget_all(qdb_label_cxt *c)
{
    forget_volume(c);
    set_image_mark(c, 0);
    c->has_pending = 0;
}

inline int32_t group_key(const Rec &v)
{
    return get(v, vol::kOrig) != 0 ? get(v, vol::kOrig) : get(v, vol::kOid);
}

/* The placeholder of volume id v and tag t in state (QDB_VS_DELETED
 * deletes them all); *oid the one kept. */
int placeholder(qdb_label_cxt *c, const std::string &v, const std::string &t,
                const unsigned char uuid[16], int state, int32_t *oid, int *err);
/* Deletes the images of group g from file number first on, logged. */
int overwrite_from(qdb_label_cxt *c, int32_t g, const std::string &volume_id,
                   const std::string &tag, int32_t create_time, int first, int *err);
/* Overwrites volume oid as a whole (with scratch, a scratch record keeps
 * its tag). */
int overwrite_volume(qdb_label_cxt *c, int32_t oid, bool scratch, int *err);
/* Finds or makes the volume a label describes (state, next volume) and
 * makes it current. */
int resolve(qdb_label_cxt *c, const Label &l, int state, int32_t next, int *err);
/* Links the current volume with its original and earlier set volumes. */
int link_volume(qdb_label_cxt *c, const Label &l, int *err);
/* Records the image a label describes on the current volume. */
int record_image(qdb_label_cxt *c, const Label &l, int32_t *image_oid, int *err);
/* A label of a tape known only by its tag. */
int tag_only(qdb_label_cxt *c, const Label &l, int32_t *volume_oid, int *err);

} // namespace kd::qdb::labels

#endif
