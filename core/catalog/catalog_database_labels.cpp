/* Catalog database, label bookkeeping on the server: what the programs that
 * handle tapes see and do turned into volume and backup image records, per
 * connection through its label context; overwritten and removed volumes
 * lose their images, which are logged for the index daemon. */
#include "core/catalog/catalog_database.h"
#include "core/catalog/internal/catalog_database_internal.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "core/catalog/deleted_archives.h"
#include "core/objects/encryption_codes.h"
#include "core/objects/object_repository.h"
#include "core/objects/object_store.h"
#include "core/util/tools.h"
#include "core/util/utilities.h"
#include "platform/logs/terminal_output.h"
#include "platform/memory/memory.h"
#include "platform/text/hex.h"

using namespace kd::qdb;

namespace
{

const char kCxtTag[] = "CVqdb/label_context";
constexpr int kLinger = 120;
constexpr int32_t kNoImageMark = 1; /* the current volume holds no labelled image */
constexpr int kScanLimit = 100000;  /* bounds every walk over matching records */
/* The data objects of an image's NDMP position data. */
constexpr int kNdmpEnvType = 1;
constexpr int kNdmpPositionType = 2;

/* Label offsets and widths. */
namespace lab
{
constexpr int kVolumeId = 0, kClientHost = 64, kVolumeSetId = 96, kPrevVolumeId = 128;
constexpr int kFileNumber = 160, kSequence = 172, kFileSection = 184, kImageCreate = 196;
constexpr int kImageExpire = 208, kLevel = 220, kCompressed = 224, kMarker = 226;
constexpr int kOwner = 236, kVsCreate = 268, kClientCont = 280, kLabelHost = 312, kTag = 376;
constexpr int kVsExpire = 408, kMediaFamily = 420, kVsClose = 452, kIntro = 464, kSticky = 476;
constexpr int kNdmpUuid = 558, kVolumeUuid = 608, kImageUuid = 645, kSectionUuid = 682;
constexpr int kContentManaged = 756, kImageOwner = 758, kOwnerClass = 795;
constexpr int kEncryption = 1368, kAlgorithm = 1370, kKeyHash = 1381, kSalt = 1422;
constexpr int kOrigUuid = 1455;
} // namespace lab

/* Volume record offsets (host form). */
namespace vol
{
constexpr int kOid = 0, kId = 4, kTag = 36, kOwner = 68, kCreate = 100, kExpire = 104;
constexpr int kFirst = 108, kPrev = 112, kNext = 116, kPartitions = 132, kLabelHost = 140;
constexpr int kSequence = 172, kState = 174, kSticky = 175, kClose = 176, kFamily = 180;
constexpr int kIntro = 212, kUuid = 240, kContent = 256, kOrig = 336;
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

int32_t get(const Rec &r, int at)
{
    int32_t v;
    std::memcpy(&v, r.data() + at, 4);
    return v;
}

bool set(Rec &r, int at, int32_t v)
{
    if (get(r, at) == v) return false;
    std::memcpy(r.data() + at, &v, 4);
    return true;
}

int16_t get16(const Rec &r, int at)
{
    int16_t v;
    std::memcpy(&v, r.data() + at, 2);
    return v;
}

bool set16(Rec &r, int at, int16_t v)
{
    if (get16(r, at) == v) return false;
    std::memcpy(r.data() + at, &v, 2);
    return true;
}

bool set_byte(Rec &r, int at, unsigned char v)
{
    if (r[size_t(at)] == v) return false;
    r[size_t(at)] = v;
    return true;
}

std::string text(const Rec &r, int at, int width)
{
    const char *p = reinterpret_cast<const char *>(r.data() + at);
    return std::string(p, strnlen(p, size_t(width)));
}

/* Sets a text field (cut to its width less one), zero-filled behind. */
bool set_text(Rec &r, int at, int width, const std::string &s)
{
    std::string cut = s.substr(0, size_t(width - 1));
    if (text(r, at, width) == cut) return false;
    std::memset(r.data() + at, 0, size_t(width));
    std::memcpy(r.data() + at, cut.data(), cut.size());
    return true;
}

bool set_raw(Rec &r, int at, const unsigned char *bytes, int n)
{
    if (std::memcmp(r.data() + at, bytes, size_t(n)) == 0) return false;
    std::memcpy(r.data() + at, bytes, size_t(n));
    return true;
}

/* A label, read field by field. */
struct Label {
    Rec b;
    std::string text(int at, int width) const { return ::text(b, at, width); }
    int32_t octal(int at, int width) const
    {
        if (b[size_t(at)] == '\0') return 0;
        int32_t v = cvu__from_oct_proc(width, reinterpret_cast<const char *>(b.data() + at));
        return v < 0 ? 0 : v;
    }
    int version() const { return octal(QTL_LABEL_VERSION_AT, QTL_LABEL_VERSION_LEN); }
    char byte(int at) const { return char(b[size_t(at)]); }
    /* A uuid field in network form; false when it does not parse. */
    bool uuid(int at, unsigned char out[16]) const
    {
        uu_uuid u{};
        int e = 0;
        std::memset(out, 0, 16);
        std::string t = text(at, 37);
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

} // namespace

struct qdb_label_cxt {
    Tables t;
    unsigned char volume[QDB_VOLUME_LEN]; /* host form; oid 0: none */
    unsigned char image[QDB_ARCHIVE_LEN]; /* host form; oid 0 none, 1 no labelled image */
    unsigned char pending[QDB_LABEL_LEN];
    int has_pending;
};

namespace
{

int fail(int code, int *err)
{
    *err = code;
    return 0;
}

/* ---- Records through the tables, in host form ---- */

int read_rec(qdb_table *t, int type, int32_t oid, Rec *r, int *err)
{
    r->assign(QDB_QMTPIECE_LEN, 0);
    int len = 0;
    if (!qdb__local_read_object(t, oid, r->data(), int(r->size()), &len, err)) return 0;
    qdb__ntoh_obj(type, r->data(), len);
    const Layout *l = layout(type);
    r->resize(size_t(std::max(len, l->length)));
    return 1;
}

int write_rec(qdb_table *t, int type, Rec &r, int *err)
{
    Rec stored = r;
    qdb__hton_obj(type, stored.data(), int(stored.size()));
    if (!qdb__local_write_object(t, stored.data(), int(stored.size()), err)) return 0;
    set(r, 0, int32_t(get_be32(stored.data())));
    return 1;
}

int find(qdb_table *t, int item, const qdb_item_value &v, int flags, int32_t *oid, int *created,
         int *err)
{
    int c = 0;
    return qdb__local_find_object(t, item, &v, flags, oid, created != nullptr ? created : &c, err);
}

/* Calls each(oid) for every record matching (item, v) in key order, with
 * extra_flags on every search; each returns 1 to go on, 0 to stop, -1 to
 * fail. A search ending with "not found" ends the walk with success. */
template <typename Each>
int walk(qdb_table *t, int item, const qdb_item_value &v, int extra_flags, Each each, int *err)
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

qdb_item_value text_item(const std::string &s)
{
    qdb_item_value v{};
    std::snprintf(v.text, 32, "%s", s.c_str());
    return v;
}

qdb_item_value word_item(int32_t w)
{
    qdb_item_value v{};
    v.words[0] = w;
    return v;
}

Rec cxt_volume(const qdb_label_cxt *c)
{
    return Rec(c->volume, c->volume + QDB_VOLUME_LEN);
}

int32_t cxt_volume_oid(const qdb_label_cxt *c)
{
    int32_t oid;
    std::memcpy(&oid, c->volume, 4);
    return oid;
}

void make_current_volume(qdb_label_cxt *c, const Rec &r)
{
    std::memset(c->volume, 0, sizeof c->volume);
    std::memcpy(c->volume, r.data(), std::min(r.size(), sizeof c->volume));
}

void set_image_mark(qdb_label_cxt *c, int32_t oid)
{
    std::memset(c->image, 0, sizeof c->image);
    std::memcpy(c->image, &oid, 4);
}

void forget_volume(qdb_label_cxt *c)
{
    std::memset(c->volume, 0, sizeof c->volume);
}

void forget_all(qdb_label_cxt *c)
{
    forget_volume(c);
    set_image_mark(c, 0);
    c->has_pending = 0;
}

int32_t group_key(const Rec &v)
{
    return get(v, vol::kOrig) != 0 ? get(v, vol::kOrig) : get(v, vol::kOid);
}

/* ---- Placeholder records ---- */

struct Held {
    int32_t oid;
    int state;
};

/* Collects the inventoried and scratch records carrying s in item. */
int collect(qdb_label_cxt *c, int item, const std::string &s, std::vector<Held> *out, int *err)
{
    if (s.empty()) return 1;
    return walk(
        c->t.volumes, item, text_item(s), 0,
        [&](int32_t oid) {
            Rec r;
            if (!read_rec(c->t.volumes, QDB_VOLUME, oid, &r, err)) return -1;
            int st = r[vol::kState];
            if (st == QDB_VS_INVENTORIED || st == QDB_VS_SCRATCH) out->push_back({oid, st});
            return 1;
        },
        err);
}

/* The placeholder of volume id v and tag t: state QDB_VS_DELETED deletes
 * them all (*oid 0); another state keeps one, made when none exists. */
int placeholder(qdb_label_cxt *c, const std::string &v, const std::string &t,
                const unsigned char uuid[16], int state, int32_t *oid, int *err)
{
    *oid = 0;
    std::vector<Held> by_tag, by_id;
    if (!collect(c, QDB_ITEM_VOLUME_TAG, t, &by_tag, err) ||
        !collect(c, QDB_ITEM_VOLUME_ID, v, &by_id, err))
        return 0;
    std::vector<int32_t> all;
    for (const auto *list : {&by_tag, &by_id})
        for (const Held &h : *list)
            if (std::find(all.begin(), all.end(), h.oid) == all.end()) all.push_back(h.oid);
    int32_t keeper = 0;
    if (state != QDB_VS_DELETED) {
        for (const auto *list : {&by_tag, &by_id}) {
            for (int want : {int(QDB_VS_SCRATCH), state})
                for (const Held &h : *list)
                    if (keeper == 0 && h.state == want) keeper = h.oid;
            if (keeper != 0) break;
        }
        Rec r;
        bool changed = false;
        if (keeper == 0) {
            int32_t made = 0;
            int item = t.empty() ? QDB_ITEM_VOLUME_ID : QDB_ITEM_VOLUME_TAG;
            if (!find(c->t.volumes, item, text_item(t.empty() ? v : t), QDB_FIND_NEW, &made,
                      nullptr, err) ||
                !read_rec(c->t.volumes, QDB_VOLUME, made, &r, err))
                return 0;
            set_byte(r, vol::kState, uint8_t(state));
            if (!v.empty() && !t.empty()) set_text(r, vol::kId, 32, v);
            set_raw(r, vol::kUuid, uuid, 16);
            changed = true;
        } else {
            if (!read_rec(c->t.volumes, QDB_VOLUME, keeper, &r, err)) return 0;
            if (state == QDB_VS_SCRATCH) changed |= set_byte(r, vol::kState, QDB_VS_SCRATCH);
            if (v.empty() && r[vol::kId] != 0 && state == QDB_VS_SCRATCH)
                changed |= set_text(r, vol::kId, 32, "");
            changed |= set_raw(r, vol::kUuid, uuid, 16);
        }
        if (changed && !write_rec(c->t.volumes, QDB_VOLUME, r, err)) return 0;
        keeper = get(r, vol::kOid);
    }
    for (int32_t o : all)
        if (o != keeper && !qdb__local_delete_object(c->t.volumes, o, err)) return 0;
    *oid = keeper;
    return 1;
}

/* ---- Overwrites ---- */

/* The client of an image: its host text as a uuid, else the host object of
 * that name, else nil. */
uu_uuid image_client(const Rec &img)
{
    uu_uuid u{};
    int e = 0;
    std::string host = text(img, arc::kClient, 64);
    if (host.empty()) return u;
    if (uu__from_string(&u, host.c_str(), &e)) return u;
    qob_object *o = nullptr;
    if (qob__fetch_by_name(QOB_TYPE_HOST, host.c_str(), &o, &e)) {
        u = o->uuid;
        qob__free(o);
    }
    return u;
}

/* Deletes an image's NDMP environment data and the position object its
 * first "p<uuid>" line names. Missing objects are nothing to delete. */
void delete_ndmp_data(const unsigned char net[16])
{
    uu_uuid env{};
    std::memcpy(&env, net, 16);
    uu__from_network(&env, &env);
    FILE *f = nullptr;
    int e = 0;
    if (qor__local_open(kNdmpEnvType, &env, nullptr, QOR_MODE_READ, QOR_CHECK_NAME, &f, nullptr, 0,
                        &e)) {
        char buf[QOR_LINE_BUFFER];
        int count = 0, eof = 0;
        bool done = false;
        // A read hands over as many whole lines as fit.
        while (!done && qor__local_read(kNdmpEnvType, f, buf, sizeof buf - 1, &count, &eof, &e) &&
               count > 0) {
            buf[count] = '\0';
            for (char *line = buf; line != nullptr && *line != '\0' && !done;) {
                char *end = std::strchr(line, '\n');
                if (end != nullptr) *end = '\0';
                uu_uuid pos{};
                if (line[0] == 'p' && uu__from_string(&pos, line + 1, &e)) {
                    qor__local_open(kNdmpPositionType, &pos, nullptr, QOR_MODE_DELETE,
                                    QOR_CHECK_NAME, nullptr, nullptr, 0, &e);
                    done = true;
                }
                line = end != nullptr ? end + 1 : nullptr;
            }
            if (eof) break;
        }
        std::fclose(f);
    }
    qor__local_open(kNdmpEnvType, &env, nullptr, QOR_MODE_DELETE, QOR_CHECK_NAME, nullptr, nullptr,
                    0, &e);
}

/* Deletes the images of group g from file number first on, logging each
 * for the index daemon and removing what lived with it. */
int overwrite_from(qdb_label_cxt *c, int32_t g, const std::string &volume_id,
                   const std::string &tag, int32_t create_time, int first, int *err)
{
    if (qda__get_arch_thread() != nullptr && !qda__append(err)) return 0;
    std::vector<int32_t> doomed;
    static const unsigned char nil[16] = {};
    bool ok = walk(
        c->t.archives, QDB_ITEM_IMAGE_VOLUME, word_item(g), 0,
        [&](int32_t oid) {
            Rec img;
            if (!read_rec(c->t.archives, QDB_ARCHIVE, oid, &img, err)) return -1;
            if (get(img, arc::kFile) < first) return 1;
            doomed.push_back(oid);
            uu_uuid client = image_client(img);
            qda_record *rec = nullptr;
            int created = 0;
            if (!qda__add_deletion(volume_id.c_str(), tag.c_str(), create_time,
                                   get(img, arc::kFile), get(img, arc::kSection),
                                   get(img, arc::kCreate), &client, 0, &rec, &created, err))
                return -1;
            if (std::memcmp(img.data() + arc::kNdmp, nil, 16) != 0)
                delete_ndmp_data(img.data() + arc::kNdmp);
            // An image without uuid names no piece: a piece without one
            // belongs to some other image.
            qdb_item_value u{};
            std::memcpy(u.bytes, img.data() + arc::kImageUuid, 16);
            int32_t piece = 0;
            int e = 0;
            if (std::memcmp(u.bytes, nil, 16) != 0 &&
                find(c->t.pieces, QDB_ITEM_IMAGE_UUID, u, 0, &piece, nullptr, &e) &&
                !qdb__local_delete_object(c->t.pieces, piece, err))
                return -1;
            return 1;
        },
        err);
    if (!ok) {
        qda__free();
        return 0;
    }
    for (int32_t oid : doomed)
        if (!qdb__local_delete_object(c->t.archives, oid, err)) return 0;
    int e = 0;
    // The records stay listed and go out with the next overwrite.
    if (!qda__append(&e)) tio__printf(7, "can't log deleted backup images - 0x%X\n", unsigned(e));
    return 1;
}

/* Marks the volume oid deleted, its images deleted with it when no live
 * volume of its group remains; with scratch, a scratch record keeps its
 * tag. */
int overwrite_volume(qdb_label_cxt *c, int32_t oid, bool scratch, int *err)
{
    Rec v;
    if (!read_rec(c->t.volumes, QDB_VOLUME, oid, &v, err)) return 0;
    make_current_volume(c, v);
    int32_t g = group_key(v);
    int others = 0;
    if (!walk(
            c->t.volumes, QDB_ITEM_ORIG_VOLUME, word_item(g), QDB_FIND_SKIP_DELETED,
            [&](int32_t o) {
                if (o != oid) ++others;
                return 1;
            },
            err))
        return 0;
    if (others == 0) {
        Rec owner = v;
        int e = 0;
        if (g != oid) read_rec(c->t.volumes, QDB_VOLUME, g, &owner, &e);
        if (!overwrite_from(c, g, text(owner, vol::kId, 32), text(owner, vol::kTag, 32),
                            get(owner, vol::kCreate), 0, err))
            return 0;
    }
    if (!read_rec(c->t.volumes, QDB_VOLUME, oid, &v, err)) return 0;
    std::string tag = text(v, vol::kTag, 32);
    unsigned char uuid[16];
    std::memcpy(uuid, v.data() + vol::kUuid, 16);
    if (others > 0 && oid == g) {
        set_text(v, vol::kTag, 32, "");
    } else {
        Rec empty(v.size(), 0);
        for (int keep : {vol::kOid, vol::kCreate, vol::kOrig})
            set(empty, keep, get(v, keep));
        std::memcpy(empty.data() + vol::kId, v.data() + vol::kId, 32);
        std::memcpy(empty.data() + vol::kUuid, uuid, 16);
        set16(empty, vol::kSequence, get16(v, vol::kSequence));
        // Counters read as unknown, as in a new record.
        for (int at : {QDB_VOL_KB_REMAINING, QDB_VOL_VOL_SIZE})
            if (at + 8 <= int(empty.size())) set(empty, at + 4, int32_t(QDB_KB_UNKNOWN));
        v = empty;
    }
    set(v, vol::kExpire, int32_t(std::time(nullptr)));
    set_byte(v, vol::kState, QDB_VS_DELETED);
    if (!write_rec(c->t.volumes, QDB_VOLUME, v, err)) return 0;
    if (scratch && !tag.empty()) {
        int32_t kept = 0;
        if (!placeholder(c, "", tag, uuid, QDB_VS_SCRATCH, &kept, err)) return 0;
    }
    forget_volume(c);
    set_image_mark(c, 0);
    return 1;
}

/* ---- Volumes and images from labels ---- */

struct Identity {
    int version;
    int32_t create, close, intro, expire;
    int16_t sequence;
    unsigned char uuid[16];
    std::string id, tag, host, owner;
};

Identity identity(const Label &l)
{
    Identity i{};
    i.version = l.version();
    i.create = l.octal(lab::kVsCreate, 12);
    i.close = i.version >= 3 ? l.octal(lab::kVsClose, 12) : 0;
    i.intro = i.version >= 5 ? l.octal(lab::kIntro, 12) : 0;
    i.expire = l.octal(lab::kVsExpire, 12);
    i.sequence = int16_t(l.octal(lab::kSequence, 12));
    if (i.version < 7 || !l.uuid(lab::kVolumeUuid, i.uuid)) std::memset(i.uuid, 0, 16);
    i.id = l.text(lab::kVolumeId, 32).substr(0, 31);
    i.tag = l.text(lab::kTag, 32).substr(0, 31);
    i.host = l.text(lab::kLabelHost, 32).substr(0, 31);
    i.owner = l.text(lab::kOwner, 32).substr(0, 31);
    return i;
}

bool same_or_empty(const std::string &a, const std::string &b)
{
    return a == b || a.empty() || b.empty();
}

/* The record is the volume the label describes. */
bool is_volume(const Rec &r, const Identity &i)
{
    return get(r, vol::kCreate) == i.create && get(r, vol::kExpire) == i.expire &&
           get16(r, vol::kSequence) == i.sequence && text(r, vol::kId, 32) == i.id &&
           text(r, vol::kLabelHost, 32) == i.host && text(r, vol::kOwner, 32) == i.owner;
}

/* Finds or makes the volume record a label describes, in state, with next
 * volume next (0: left), and makes it the current volume. */
int resolve(qdb_label_cxt *c, const Label &l, int state, int32_t next, int *err)
{
    Identity i = identity(l);
    Rec cur = cxt_volume(c);
    if (get(cur, vol::kOid) != 0 && get(cur, vol::kCreate) == i.create &&
        get(cur, vol::kExpire) == i.expire && get16(cur, vol::kSequence) == i.sequence &&
        text(cur, vol::kId, 32) == i.id && same_or_empty(text(cur, vol::kTag, 32), i.tag) &&
        text(cur, vol::kLabelHost, 32) == i.host && text(cur, vol::kOwner, 32) == i.owner)
        return 1;
    static const unsigned char nil[16] = {};
    int32_t none = 0;
    if (!placeholder(c, i.id, i.tag, nil, QDB_VS_DELETED, &none, err)) return 0;

    int32_t found = 0;
    for (int round = 0; found == 0 && !i.tag.empty() && round < kScanLimit; ++round) {
        int32_t overwrite = 0;
        if (!walk(
                c->t.volumes, QDB_ITEM_VOLUME_TAG, text_item(i.tag), 0,
                [&](int32_t oid) {
                    Rec r;
                    if (!read_rec(c->t.volumes, QDB_VOLUME, oid, &r, err)) return -1;
                    if (is_volume(r, i)) {
                        found = oid;
                        return 0;
                    }
                    int st = r[vol::kState];
                    if (st == QDB_VS_REFERENCED || st == QDB_VS_KNOWN || st == QDB_VS_DELETED) {
                        overwrite = oid;
                        return 0;
                    }
                    return 1;
                },
                err))
            return 0;
        if (overwrite == 0) break;
        // The tag moved to another tape: the volume that held it is gone.
        // Its record loses the tag, so the scan starts over without it.
        if (!overwrite_volume(c, overwrite, true, err)) return 0;
    }

    Rec r;
    bool created = false, use_unchanged = false;
    if (found == 0) {
        qdb_item_value key = text_item(i.id);
        key.words[8] = i.create;
        int made = 0;
        if (!find(c->t.volumes, QDB_ITEM_VOLUME_ID_CREATE, key, QDB_FIND_CREATE, &found, &made,
                  err))
            return 0;
        created = made != 0;
        for (int n = 0; !created && n < kScanLimit; ++n) {
            if (!read_rec(c->t.volumes, QDB_VOLUME, found, &r, err)) return 0;
            if (state == QDB_VS_REFERENCED && r[vol::kState] == QDB_VS_DELETED) {
                use_unchanged = true;
                break;
            }
            if (get(r, vol::kExpire) == i.expire && get16(r, vol::kSequence) == i.sequence &&
                same_or_empty(text(r, vol::kTag, 32), i.tag) &&
                same_or_empty(text(r, vol::kLabelHost, 32), i.host) &&
                same_or_empty(text(r, vol::kOwner, 32), i.owner))
                break;
            if (!find(c->t.volumes, QDB_ITEM_VOLUME_ID_CREATE, key, QDB_FIND_NEXT, &found, nullptr,
                      err)) {
                if (*err != QDB_ERR_NOT_FOUND) return 0;
                if (!find(c->t.volumes, QDB_ITEM_VOLUME_ID_CREATE, key, QDB_FIND_NEW, &found,
                          nullptr, err))
                    return 0;
                created = true;
            }
        }
    }
    if (!read_rec(c->t.volumes, QDB_VOLUME, found, &r, err)) return 0;
    if (use_unchanged) {
        make_current_volume(c, r);
        return 1;
    }
    bool changed = created;
    int32_t own = get(r, vol::kOid);
    changed |= set(r, vol::kCreate, i.create);
    if (get(r, vol::kClose) == 0) changed |= set(r, vol::kClose, i.close);
    changed |= set(r, vol::kIntro, i.intro);
    changed |= set(r, vol::kExpire, i.expire);
    if (set16(r, vol::kSequence, i.sequence)) {
        changed = true;
        if (i.sequence == 1) {
            set(r, vol::kFirst, own);
            set(r, vol::kPrev, 0);
        }
    }
    changed |= set_text(r, vol::kId, 32, i.id);
    if (state != QDB_VS_REFERENCED) {
        changed |= set_text(r, vol::kOwner, 32, i.owner);
        changed |= set_text(r, vol::kLabelHost, 32, i.host);
        changed |= set_raw(r, vol::kUuid, i.uuid, 16);
        if (r[vol::kTag] == 0) changed |= set_text(r, vol::kTag, 32, i.tag);
    }
    if (i.version >= 3) changed |= set_text(r, vol::kFamily, 32, l.text(lab::kMediaFamily, 32));
    if (i.version >= 5) changed |= set_byte(r, vol::kSticky, uint8_t(l.byte(lab::kSticky)));
    if (i.version >= 8)
        changed |= set_byte(r, vol::kContent, uint8_t(l.byte(lab::kContentManaged)));
    if (next != 0) changed |= set(r, vol::kNext, next);
    if (r[vol::kState] != QDB_VS_KNOWN) changed |= set_byte(r, vol::kState, uint8_t(state));
    if (created) set_byte(r, vol::kPartitions, 1);
    if (changed && !write_rec(c->t.volumes, QDB_VOLUME, r, err)) return 0;
    make_current_volume(c, r);
    return 1;
}

/* Records the backup image a label describes on the current volume and
 * makes it the current image. */
int record_image(qdb_label_cxt *c, const Label &l, int32_t *image_oid, int *err)
{
    if (cxt_volume_oid(c) == 0) return fail(QDB_ERR_NO_CURRENT_VOLUME, err);
    Rec v = cxt_volume(c);
    int32_t file = l.octal(lab::kFileNumber, 12), section = l.octal(lab::kFileSection, 12);
    Rec cur(c->image, c->image + QDB_ARCHIVE_LEN);
    if (get(cur, 0) > kNoImageMark && get(cur, arc::kVolume) == get(v, vol::kOid) &&
        get(cur, arc::kFile) == file && get(cur, arc::kSection) == section) {
        *image_oid = get(cur, 0);
        return 1;
    }
    qdb_item_value key{};
    key.words[0] = group_key(v);
    key.words[1] = file;
    key.words[2] = section;
    int32_t oid = 0;
    int created = 0;
    Rec r;
    if (!find(c->t.archives, QDB_ITEM_VOLUME_FILE_SECTION, key, QDB_FIND_CREATE, &oid, &created,
              err) ||
        !read_rec(c->t.archives, QDB_ARCHIVE, oid, &r, err))
        return 0;
    int version = l.version();
    bool changed = created != 0;
    changed |= set(r, arc::kCreate, l.octal(lab::kImageCreate, 12));
    changed |= set(r, arc::kExpire, l.octal(lab::kImageExpire, 12));
    std::string host = l.text(lab::kClientHost, 32);
    if (version >= 2) host += l.text(lab::kClientCont, 32);
    changed |= set_text(r, arc::kClient, 64, host.substr(0, 63));
    changed |= set16(r, arc::kLevel, int16_t(l.octal(lab::kLevel, 4)));
    uint32_t flags = uint32_t(get(r, arc::kFlags));
    flags = l.byte(lab::kCompressed) == 'C' ? flags | QDB__COMPRESSED_AF
                                            : flags & ~uint32_t(QDB__COMPRESSED_AF);
    if (created) flags |= QDB__INCOMPLETE_BU_AF;
    changed |= set(r, arc::kFlags, int32_t(flags));
    unsigned char u[16];
    if (version < 6 || !l.uuid(lab::kNdmpUuid, u)) std::memset(u, 0, 16);
    changed |= set_raw(r, arc::kNdmp, u, 16);
    if (version >= 7) {
        l.uuid(lab::kImageUuid, u);
        changed |= set_raw(r, arc::kImageUuid, u, 16);
        l.uuid(lab::kSectionUuid, u);
        changed |= set_raw(r, arc::kSectionUuid, u, 16);
    }
    if (version >= 8) {
        l.uuid(lab::kImageOwner, u);
        changed |= set_raw(r, arc::kOwner, u, 16);
        l.uuid(lab::kOwnerClass, u);
        changed |= set_raw(r, arc::kClass, u, 16);
    }
    if (version >= 10) {
        int code = 0, e = 0;
        qse__decode_idmap(QSE_IDMAP_STATE_LETTER, l.text(lab::kEncryption, 2).c_str(), &code, &e);
        changed |= set(r, arc::kEncryption, code);
        qse__decode_idmap(QSE_IDMAP_ALGORITHM_UPPER, l.text(lab::kAlgorithm, 11).c_str(), &code,
                          &e);
        changed |= set(r, arc::kAlgorithm, code);
        unsigned char hash[20] = {}, salt[16] = {};
        int n = sizeof hash;
        if (!util__hex_to_bin(l.text(lab::kKeyHash, 41).c_str(), hash, &n))
            std::memset(hash, 0, sizeof hash);
        changed |= set_raw(r, arc::kKeyHash, hash, 20);
        n = sizeof salt;
        if (!util__hex_to_bin(l.text(lab::kSalt, 33).c_str(), salt, &n))
            std::memset(salt, 0, sizeof salt);
        changed |= set_raw(r, arc::kSalt, salt, 16);
    }
    if (changed && !write_rec(c->t.archives, QDB_ARCHIVE, r, err)) return 0;
    std::memset(c->image, 0, sizeof c->image);
    std::memcpy(c->image, r.data(), std::min(r.size(), sizeof c->image));
    *image_oid = get(r, 0);
    return 1;
}

/* A label of a volume known only by its tag: the scratch record of the
 * tag becomes the current volume. */
int tag_only(qdb_label_cxt *c, const Label &l, int32_t *volume_oid, int *err)
{
    unsigned char u[16];
    if (l.version() < 7 || !l.uuid(lab::kVolumeUuid, u)) std::memset(u, 0, 16);
    int32_t oid = 0;
    Rec r;
    if (!placeholder(c, "", l.text(lab::kTag, 32), u, QDB_VS_SCRATCH, &oid, err) ||
        !read_rec(c->t.volumes, QDB_VOLUME, oid, &r, err))
        return 0;
    bool sticky = l.byte(lab::kSticky) == 'S', content = l.byte(lab::kContentManaged) == 'C';
    if (get(r, vol::kOrig) == 0 || sticky || content) {
        if (get(r, vol::kOrig) == 0) set(r, vol::kOrig, oid);
        if (sticky) {
            set_byte(r, vol::kSticky, 'S');
            set_text(r, vol::kFamily, 32, l.text(lab::kMediaFamily, 32));
        }
        if (content) set_byte(r, vol::kContent, 'C');
        if (!write_rec(c->t.volumes, QDB_VOLUME, r, err)) return 0;
    }
    make_current_volume(c, r);
    set_image_mark(c, kNoImageMark);
    *volume_oid = oid;
    return 1;
}

/* A copy of the label naming an earlier volume of its set. */
Label earlier(const Label &l, int id_at, int sequence)
{
    Label e = l;
    e.put_text(lab::kVolumeId, 32, l.text(id_at, 32));
    e.put_text(lab::kPrevVolumeId, 32, "");
    if (id_at == lab::kVolumeSetId) e.put_text(lab::kVolumeSetId, 32, "");
    e.put_text(lab::kTag, 32, "");
    e.put_octal(lab::kSequence, 12, sequence);
    return e;
}

/* Links the resolved volume with its original and the earlier volumes of
 * its set. */
int link_volume(qdb_label_cxt *c, const Label &l, int *err)
{
    Rec r = cxt_volume(c);
    int32_t own = get(r, vol::kOid);
    bool changed = false;
    if (get(r, vol::kOrig) == 0) {
        std::string orig = l.text(lab::kOrigUuid, 37);
        int32_t original = own;
        unsigned char u[16];
        if (!orig.empty() && orig != l.text(lab::kVolumeUuid, 37) && l.uuid(lab::kOrigUuid, u)) {
            qdb_item_value key{};
            std::memcpy(key.bytes, u, 16);
            int32_t found = 0;
            Rec o;
            if (find(c->t.volumes, QDB_ITEM_VOLUME_UUID, key, 0, &found, nullptr, err)) {
                if (!read_rec(c->t.volumes, QDB_VOLUME, found, &o, err)) return 0;
                original = found;
                for (int at : {vol::kFirst, vol::kPrev, vol::kNext})
                    set(r, at, get(o, at));
            } else if (*err != QDB_ERR_NOT_FOUND) {
                return 0;
            }
            // An original the catalog does not know: the volume is its own.
        }
        set(r, vol::kOrig, original);
        changed = true;
    }
    if (get(r, vol::kOrig) == own) {
        int16_t seq = get16(r, vol::kSequence);
        if (seq > 1 && get(r, vol::kPrev) == 0 && !l.text(lab::kPrevVolumeId, 32).empty()) {
            if (!resolve(c, earlier(l, lab::kPrevVolumeId, seq - 1), QDB_VS_REFERENCED, own, err))
                return 0;
            int32_t prev = cxt_volume_oid(c);
            set(r, vol::kPrev, prev);
            if (seq == 2) set(r, vol::kFirst, prev);
            changed = true;
        }
        if (seq > 2 && get(r, vol::kFirst) == 0 && !l.text(lab::kVolumeSetId, 32).empty()) {
            if (!resolve(c, earlier(l, lab::kVolumeSetId, 1), QDB_VS_REFERENCED, 0, err)) return 0;
            set(r, vol::kFirst, cxt_volume_oid(c));
            changed = true;
        }
    }
    if (changed) {
        Rec fresh;
        // Resolving the earlier volumes moved the table; write on top of
        // what it holds now of this volume, with the links set here.
        if (!read_rec(c->t.volumes, QDB_VOLUME, own, &fresh, err)) return 0;
        for (int at : {vol::kOrig, vol::kFirst, vol::kPrev, vol::kNext})
            set(fresh, at, get(r, at));
        if (!write_rec(c->t.volumes, QDB_VOLUME, fresh, err)) return 0;
        r = fresh;
    }
    make_current_volume(c, r);
    return 1;
}

int label_procedure(qdb_label_cxt *c, int kind, const void *data, int32_t *volume_oid,
                    int32_t *image_oid, int *err)
{
    Label l;
    bool present = data != nullptr, marker_label = false;
    if (present) {
        const auto *p = static_cast<const unsigned char *>(data);
        l.b.assign(p, p + QDB_LABEL_LEN);
        char m = l.byte(lab::kMarker);
        if (kind == QDB_LEV_NOTICED && m == 'V' && !l.text(lab::kPrevVolumeId, 32).empty()) {
            l.put_text(lab::kVolumeId, 32, l.text(lab::kPrevVolumeId, 32));
            l.put_text(lab::kPrevVolumeId, 32, "");
        }
        if (kind == QDB_LEV_NOTICED && (m == 'P' || m == 'V' || m == 'X')) {
            set_image_mark(c, 0);
            marker_label = true;
        } else if (m != '\0' && m != ' ') {
            present = false;
        }
    }
    if (!present) {
        forget_volume(c);
        set_image_mark(c, 0);
        return 1;
    }
    if (l.text(lab::kVolumeId, 32).empty() && !l.text(lab::kTag, 32).empty())
        return tag_only(c, l, volume_oid, err);
    if (!resolve(c, l, QDB_VS_KNOWN, 0, err) || !link_volume(c, l, err)) return 0;
    *volume_oid = cxt_volume_oid(c);
    if (kind == QDB_LEV_WRITE) {
        std::memcpy(c->pending, l.b.data(), QDB_LABEL_LEN);
        c->has_pending = 1;
    }
    if (marker_label) return 1;
    return record_image(c, l, image_oid, err);
}

int set_counter(qdb_label_cxt *c, int item, const void *data, int length, int *err)
{
    if (data == nullptr || length != 8) return fail(QDB_ERR_BAD_ARGUMENT, err);
    if (cxt_volume_oid(c) == 0) return fail(QDB_ERR_NO_CURRENT_VOLUME, err);
    qdb_item_value v{};
    std::memcpy(v.words, data, 8);
    Rec r;
    if (!qdb__local_update_object(c->t.volumes, cxt_volume_oid(c), item, &v, err) ||
        !read_rec(c->t.volumes, QDB_VOLUME, cxt_volume_oid(c), &r, err))
        return 0;
    make_current_volume(c, r);
    return 1;
}

int commit_write(qdb_label_cxt *c, int32_t *volume_oid, int32_t *image_oid, int *err)
{
    if (cxt_volume_oid(c) == 0) return fail(QDB_ERR_NO_CURRENT_VOLUME, err);
    if (!c->has_pending) return fail(QDB_ERR_NO_CURRENT_IMAGE, err);
    *volume_oid = cxt_volume_oid(c);
    c->has_pending = 0;
    Label l;
    l.b.assign(c->pending, c->pending + QDB_LABEL_LEN);
    Rec r;
    if (!record_image(c, l, image_oid, err) ||
        !read_rec(c->t.archives, QDB_ARCHIVE, *image_oid, &r, err))
        return 0;
    uint32_t flags = uint32_t(get(r, arc::kFlags));
    if (!(flags & QDB__KNOWN_LAST_AF)) {
        set(r, arc::kFlags, int32_t(flags | QDB__KNOWN_LAST_AF));
        if (!write_rec(c->t.archives, QDB_ARCHIVE, r, err)) return 0;
    }
    std::memcpy(c->image, r.data(), std::min(r.size(), sizeof c->image));
    return 1;
}

int overwrite_event(qdb_label_cxt *c, int32_t *volume_oid, int *err)
{
    if (cxt_volume_oid(c) == 0) return fail(QDB_ERR_NO_CURRENT_VOLUME, err);
    Rec img(c->image, c->image + QDB_ARCHIVE_LEN);
    if (get(img, 0) == 0) return fail(QDB_ERR_NO_CURRENT_IMAGE, err);
    Rec v = cxt_volume(c);
    int ok;
    if (get(img, 0) == kNoImageMark || get(img, arc::kFile) == 1 || get(img, arc::kSection) > 1) {
        ok = overwrite_volume(c, get(v, vol::kOid), false, err);
    } else {
        *volume_oid = get(v, vol::kOid);
        ok = overwrite_from(c, group_key(v), text(v, vol::kId, 32), text(v, vol::kTag, 32),
                            get(v, vol::kCreate), get(img, arc::kFile), err);
    }
    set_image_mark(c, 0);
    return ok;
}

int open_cxt(qdb_label_cxt **cxt, int *err)
{
    if (*cxt != nullptr) return 1;
    auto *c = static_cast<qdb_label_cxt *>(mm__malloc(kCxtTag, sizeof(qdb_label_cxt)));
    if (c == nullptr) return fail(QDB_ERR_NO_MEMORY, err);
    std::memset(static_cast<void *>(c), 0, sizeof *c);
    *cxt = c;
    if (!qdb__open(QDB_VOLUME, &c->t.volumes, err) ||
        !qdb__open(QDB_ARCHIVE, &c->t.archives, err) ||
        !qdb__open(QDB_QMTPIECE, &c->t.pieces, err)) {
        qdb__local_free_label_cxt(cxt);
        return 0;
    }
    return 1;
}

} // namespace

int qdb__local_label_event(qdb_label_cxt **cxt, int kind, const void *data, int length,
                           int32_t *volume_oid, int32_t *image_oid, int *err)
{
    *err = 0;
    int32_t vo = 0, io = 0;
    if (volume_oid == nullptr) volume_oid = &vo;
    if (image_oid == nullptr) image_oid = &io;
    *volume_oid = *image_oid = 0;
    if ((kind == QDB_LEV_NOTICED || kind == QDB_LEV_READ || kind == QDB_LEV_WRITE) &&
        data != nullptr && !qtl__validate_volume_label(data, length))
        return fail(QDB_ERR_BAD_ARGUMENT, err);
    std::vector<unsigned char> whole;
    if ((kind == QDB_LEV_NOTICED || kind == QDB_LEV_READ || kind == QDB_LEV_WRITE) &&
        data != nullptr && length < QDB_LABEL_LEN) {
        // An older label's missing fields read as empty.
        const auto *p = static_cast<const unsigned char *>(data);
        whole.assign(QDB_LABEL_LEN, 0);
        std::memcpy(whole.data(), p, size_t(length));
        data = whole.data();
    }
    if (!open_cxt(cxt, err)) return 0;
    qdb_label_cxt *c = *cxt;
    int ok = 1;
    switch (kind) {
    case QDB_LEV_DEVICE_SPEC:
        forget_all(c);
        break;
    case QDB_LEV_SET_KB_REM:
        ok = set_counter(c, QDB_ITEM_KB_REMAINING, data, length, err);
        break;
    case QDB_LEV_SET_VOL_SIZE:
        ok = set_counter(c, QDB_ITEM_VOL_SIZE, data, length, err);
        break;
    case QDB_LEV_NOTICED:
    case QDB_LEV_READ:
    case QDB_LEV_WRITE:
        ok = label_procedure(c, kind, data, volume_oid, image_oid, err);
        break;
    case QDB_LEV_COMMIT_WRITE:
        ok = commit_write(c, volume_oid, image_oid, err);
        break;
    case QDB_LEV_OVERWRITE:
        ok = overwrite_event(c, volume_oid, err);
        break;
    default:
        break;
    }
    if (!ok) forget_all(c);
    return ok;
}

int qdb__local_rmvol_event(qdb_label_cxt **cxt, int32_t volume_oid, int *err)
{
    *err = 0;
    if (!open_cxt(cxt, err)) return 0;
    qdb_label_cxt *c = *cxt;
    std::memcpy(c->volume, &volume_oid, 4);
    if (overwrite_volume(c, volume_oid, false, err)) return 1;
    forget_all(c);
    return 0;
}

void qdb__local_free_label_cxt(qdb_label_cxt **cxt)
{
    if (cxt == nullptr || *cxt == nullptr) return;
    qdb_label_cxt *c = *cxt;
    int e = 0;
    for (qdb_table *t : {c->t.volumes, c->t.archives, c->t.pieces})
        if (t != nullptr) qdb__close(t, kLinger, &e);
    mm__free(kCxtTag, c);
    *cxt = nullptr;
}
