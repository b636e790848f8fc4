/* Catalog database, label bookkeeping on the server: what the programs that
 * handle tapes see and do, turned into volume and backup image records per
 * connection through its label context. */
#include "core/catalog/internal/catalog_labels_internal.h"

#include <algorithm>

#include "platform/memory/memory.h"

using namespace kd::qdb;
using namespace kd::qdb::labels;

namespace
{

// Handles a label that was noticed, read or written: finds its volume, makes it the connection's
// current one and, unless the label is just a marker, records the image. data is null for "no
// label"; otherwise it must have QDB_LABEL_LEN bytes, which qdb__local_label_event arranges by
// padding.
int label_procedure(qdb_label_cxt *c, int kind, const void *data, int32_t *volume_oid,
                    int32_t *image_oid, int *err)
{
    Label l;
    bool present = data != nullptr, marker_label = false;
    if (present) {
        const auto *p = static_cast<const unsigned char *>(data);
        l.b.assign(p, p + QDB_LABEL_LEN);
        char m = l.byte(QVL_LB_MARKER);
        // A noticed 'V' label that carries a previous volume id is looked up under that id, and
        // the field is emptied once it has been moved.
        if (kind == QDB_LEV_NOTICED && m == 'V' && !l.text(QVL_LB_PREVIOUS, 32).empty()) {
            l.put_text(QVL_LB_VOLUME_ID, 32, l.text(QVL_LB_PREVIOUS, 32));
            l.put_text(QVL_LB_PREVIOUS, 32, "");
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
    // A label with a tag but no volume id cannot go through the lookup by id below and is handled
    // by its tag.
    if (l.text(QVL_LB_VOLUME_ID, 32).empty() && !l.text(QVL_LB_TAG, 32).empty())
        return tag_only(c, l, volume_oid, err);
    if (!resolve(c, l, QDB_VS_KNOWN, 0, err) || !link_volume(c, l, err)) return 0;
    *volume_oid = cxt_volume_oid(c);
    if (kind == QDB_LEV_WRITE) {
        // The written label is kept so that commit_write can record its image again once the write
        // is confirmed.
        std::memcpy(c->pending, l.b.data(), QDB_LABEL_LEN);
        c->has_pending = 1;
    }
    if (marker_label) return 1;
    return record_image(c, l, image_oid, err);
}

// Changes one counter of the current volume. The record is read back after the update so that the
// context's copy agrees with the table.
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

// Confirms the last written label: records its image and marks it as the known last one. It needs
// both a current volume and a pending label, so a write event has to come first.
int commit_write(qdb_label_cxt *c, int32_t *volume_oid, int32_t *image_oid, int *err)
{
    if (cxt_volume_oid(c) == 0) return fail(QDB_ERR_NO_CURRENT_VOLUME, err);
    if (!c->has_pending) return fail(QDB_ERR_NO_CURRENT_IMAGE, err);
    *volume_oid = cxt_volume_oid(c);
    // Cleared before the work starts, so one written label is committed at most once, even if a
    // later step fails.
    c->has_pending = 0;
    Label l;
    l.b.assign(c->pending, c->pending + QDB_LABEL_LEN);
    Rec r;
    if (!record_image(c, l, image_oid, err) ||
        !read_rec(c->t.archives, QDB_ARCHIVE, *image_oid, &r, err))
        return 0;
    // The record is written back only when the flag was missing, which spares a write on a
    // repeated commit.
    uint32_t flags = uint32_t(get(r, arc::kFlags));
    if (!(flags & QDB__KNOWN_LAST_AF)) {
        set(r, arc::kFlags, int32_t(flags | QDB__KNOWN_LAST_AF));
        if (!write_rec(c->t.archives, QDB_ARCHIVE, r, err)) return 0;
    }
    // The context keeps the image as stored, flag included; the smaller of the two sizes bounds
    // the copy.
    std::memcpy(c->image, r.data(), std::min(r.size(), sizeof c->image));
    return 1;
}

// Removes from the catalog what an overwrite at the current position destroys. It needs a current
// volume and an image mark that is not 0.
int overwrite_event(qdb_label_cxt *c, int32_t *volume_oid, int *err)
{
    if (cxt_volume_oid(c) == 0) return fail(QDB_ERR_NO_CURRENT_VOLUME, err);
    Rec img(c->image, c->image + QDB_ARCHIVE_LEN);
    if (get(img, 0) == 0) return fail(QDB_ERR_NO_CURRENT_IMAGE, err);
    Rec v = cxt_volume(c);
    int ok;
    // With no image on the volume, at file 1, or in a continued section, the whole volume is
    // treated as overwritten. Otherwise just the files from the current one on are: at file 4,
    // section 1, overwrite_from starts with file 4.
    if (get(img, 0) == kNoImageMark || get(img, arc::kFile) == 1 || get(img, arc::kSection) > 1) {
        ok = overwrite_volume(c, get(v, vol::kOid), false, err);
    } else {
        *volume_oid = get(v, vol::kOid);
        ok = overwrite_from(c, group_key(v), text(v, vol::kId, 32), text(v, vol::kTag, 32),
                            get(v, vol::kCreate), get(img, arc::kFile), err);
    }
    // The mark is cleared whether or not the overwrite worked, so a repeated event finds no
    // current image.
    set_image_mark(c, 0);
    return ok;
}

// Creates the connection's context on first use and leaves an existing one as it is.
int open_cxt(qdb_label_cxt **cxt, int *err)
{
    if (*cxt != nullptr) return 1;
    auto *c = static_cast<qdb_label_cxt *>(mm__malloc(kCxtTag, sizeof(qdb_label_cxt)));
    if (c == nullptr) return fail(QDB_ERR_NO_MEMORY, err);
    // Zeroed, and stored in *cxt before the tables are opened, so that the release below can close
    // the tables that did open and pass over the rest.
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

// Entry point for label events. It checks and pads the label, makes sure there is a context and
// passes the event to the procedure for its kind. Unknown kinds succeed without effect.
int qdb__local_label_event(qdb_label_cxt **cxt, int kind, const void *data, int length,
                           int32_t *volume_oid, int32_t *image_oid, int *err)
{
    *err = 0;
    // Stand in for results the caller does not want, so the procedures below can write through
    // both pointers without testing them.
    int32_t vo = 0, io = 0;
    if (volume_oid == nullptr) volume_oid = &vo;
    if (image_oid == nullptr) image_oid = &io;
    *volume_oid = *image_oid = 0;
    // Checked before the context is touched, so an invalid label leaves the current volume and
    // image as they were. Null data passes, as it means that there is no label.
    if ((kind == QDB_LEV_NOTICED || kind == QDB_LEV_READ || kind == QDB_LEV_WRITE) &&
        data != nullptr && !qtl__validate_volume_label(data, length))
        return fail(QDB_ERR_BAD_ARGUMENT, err);
    // Declared outside the block because data may point into it until the switch is done.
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
        // A new device specification starts from nothing: what was known about the previous tape
        // no longer applies.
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
    // After a failure the context may be half updated, so it is dropped and the next event starts
    // without a current volume or image.
    if (!ok) forget_all(c);
    return ok;
}

// Treats removing a volume as overwriting all of it, using the same context as the label events.
int qdb__local_rmvol_event(qdb_label_cxt **cxt, int32_t volume_oid, int *err)
{
    *err = 0;
    if (!open_cxt(cxt, err)) return 0;
    qdb_label_cxt *c = *cxt;
    // Puts the oid at the start of the context's volume record before overwrite_volume runs; the
    // rest of that record is not changed here.
    std::memcpy(c->volume, &volume_oid, 4);
    if (overwrite_volume(c, volume_oid, false, err)) return 1;
    forget_all(c);
    return 0;
}

// Also used by open_cxt on a partly opened context, hence the test for null tables. Close errors
// are dropped, and *cxt ends up null so that a later event can open a new context.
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
