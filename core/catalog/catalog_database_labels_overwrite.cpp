/* Catalog database, label bookkeeping: records in host form, the
 * placeholder records of tapes known by id or tag alone, and overwrites,
 * which delete images, log them for the index daemon and remove what lived
 * with them. */
#include "core/catalog/internal/catalog_labels_internal.h"

#include <algorithm>
#include <cstdio>
#include <ctime>

#include "core/catalog/deleted_archives.h"
#include "core/objects/object_repository.h"
#include "core/objects/object_store.h"
#include "platform/logs/terminal_output.h"

using namespace kd::qdb;
using namespace kd::qdb::labels;

/* ---- Records through the tables, in host form ---- */

int kd::qdb::labels::read_rec(qdb_table *t, int type, int32_t oid, Rec *r, int *err)
{
    r->assign(QDB_QMTPIECE_LEN, 0);
    int len = 0;
    if (!qdb__local_read_object(t, oid, r->data(), int(r->size()), &len, err)) return 0;
    qdb__ntoh_obj(type, r->data(), len);
    const Layout *l = layout(type);
    r->resize(size_t(std::max(len, l->length)));
    return 1;
}

int kd::qdb::labels::write_rec(qdb_table *t, int type, Rec &r, int *err)
{
    Rec stored = r;
    qdb__hton_obj(type, stored.data(), int(stored.size()));
    if (!qdb__local_write_object(t, stored.data(), int(stored.size()), err)) return 0;
    set(r, 0, int32_t(get_be32(stored.data())));
    return 1;
}

int kd::qdb::labels::find(qdb_table *t, int item, const qdb_item_value &v, int flags, int32_t *oid,
                          int *created, int *err)
{
    int c = 0;
    return qdb__local_find_object(t, item, &v, flags, oid, created != nullptr ? created : &c, err);
}

namespace kd::qdb::labels
{

namespace
{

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

} // namespace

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

namespace
{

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

} // namespace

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

} // namespace kd::qdb::labels
