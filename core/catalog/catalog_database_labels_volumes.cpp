/* Catalog database, label bookkeeping: the volume and backup image records
 * a label describes, found or made, and the links between the volumes of a
 * set and between an original and its duplicates. */
#include "core/catalog/internal/catalog_labels_internal.h"

#include <algorithm>

#include "core/objects/encryption_codes.h"
#include "platform/text/hex.h"

using namespace kd::qdb;
using namespace kd::qdb::labels;

namespace kd::qdb::labels
{

namespace
{

/* ---- Volumes and images from labels ---- */

struct Identity {
    int version;
    int32_t create, close, intro, expire;
    int16_t sequence;
    unsigned char uuid[16];
    std::string id, tag, host, owner;
};

// Reads the label fields that resolve compares and stores. Optional ones depend on the label
// version: close from version 3, intro from 5, uuid from 7; below that the field is 0 or nil.
Identity identity(const Label &l)
{
    Identity i{};
    i.version = l.version();
    i.create = l.octal(QVL_LB_SET_CREATE, 12);
    i.close = i.version >= 3 ? l.octal(QVL_LB_SET_CLOSE, 12) : 0;
    i.intro = i.version >= 5 ? l.octal(QVL_LB_INTRO, 12) : 0;
    i.expire = l.octal(QVL_LB_SET_EXPIRE, 12);
    i.sequence = int16_t(l.octal(QVL_LB_SEQUENCE, 12));
    if (i.version < 7 || !l.uuid(QVL_LB_VOLUME_UUID, i.uuid)) std::memset(i.uuid, 0, 16);
    // Texts are cut to 31 characters, the most a 32-byte field holds with its terminating zero, so
    // that a label and the record once made from it compare equal.
    i.id = l.text(QVL_LB_VOLUME_ID, 32).substr(0, 31);
    i.tag = l.text(QVL_LB_TAG, 32).substr(0, 31);
    i.host = l.text(QVL_LB_SET_HOST, 32).substr(0, 31);
    i.owner = l.text(QVL_LB_SET_OWNER, 32).substr(0, 31);
    return i;
}

// Treats a missing value as no contradiction: "A1" against "" passes, "A1" against "A2" fails.
// Needed because a record made for a merely referenced volume has no tag, host or owner yet.
bool same_or_empty(const std::string &a, const std::string &b)
{
    return a == b || a.empty() || b.empty();
}

/* The record is the volume the label describes. */
bool is_volume(const Rec &r, const Identity &i)
{
    // The tag is left out since the caller found r by its tag. The rest must agree exactly,
    // without the leniency of same_or_empty.
    return get(r, vol::kCreate) == i.create && get(r, vol::kExpire) == i.expire &&
           get16(r, vol::kSequence) == i.sequence && text(r, vol::kId, 32) == i.id &&
           text(r, vol::kLabelHost, 32) == i.host && text(r, vol::kOwner, 32) == i.owner;
}

} // namespace

/* Finds or makes the volume record a label describes, in state, with next
 * volume next (0: left), and makes it the current volume. */
int resolve(qdb_label_cxt *c, const Label &l, int state, int32_t next, int *err)
{
    Identity i = identity(l);
    Rec cur = cxt_volume(c);
    // When the label describes the volume that is already current, nothing is read or written, and
    // state and next have no effect.
    if (get(cur, vol::kOid) != 0 && get(cur, vol::kCreate) == i.create &&
        get(cur, vol::kExpire) == i.expire && get16(cur, vol::kSequence) == i.sequence &&
        text(cur, vol::kId, 32) == i.id && same_or_empty(text(cur, vol::kTag, 32), i.tag) &&
        text(cur, vol::kLabelHost, 32) == i.host && text(cur, vol::kOwner, 32) == i.owner)
        return 1;
    static const unsigned char nil[16] = {};
    int32_t none = 0;
    // Clears away inventoried and scratch records with this id or tag first, since the real volume
    // record takes their place; the tag scan below then does not meet them.
    if (!placeholder(c, i.id, i.tag, nil, QDB_VS_DELETED, &none, err)) return 0;

    int32_t found = 0;
    // Each round looks for the volume by its tag and, if another volume holds the tag, overwrites
    // that one and starts again. kScanLimit bounds the rounds; a label without a tag skips the
    // loop.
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
                    // A referenced, known or deleted record with this tag but another identity is
                    // a former holder of the tag. Records in other states are passed over.
                    if (st == QDB_VS_REFERENCED || st == QDB_VS_KNOWN || st == QDB_VS_DELETED) {
                        overwrite = oid;
                        return 0;
                    }
                    return 1;
                },
                err))
            return 0;
        // Either the volume was found or no former holder is left, so there is nothing to repeat.
        if (overwrite == 0) break;
        // The tag moved to another tape: the volume that held it is gone.
        // Its record loses the tag, so the scan starts over without it.
        if (!overwrite_volume(c, overwrite, true, err)) return 0;
    }

    Rec r;
    bool created = false, use_unchanged = false;
    if (found == 0) {
        // The key is the id in the first 32 bytes followed by the creation time: word 8, at 4
        // bytes a word, begins at byte 32.
        qdb_item_value key = text_item(i.id);
        key.words[8] = i.create;
        int made = 0;
        if (!find(c->t.volumes, QDB_ITEM_VOLUME_ID_CREATE, key, QDB_FIND_CREATE, &found, &made,
                  err))
            return 0;
        created = made != 0;
        // Several records may share id and creation time. The loop goes through them in key order
        // until one fits the label; when they run out, a further record with the same key is made.
        for (int n = 0; !created && n < kScanLimit; ++n) {
            if (!read_rec(c->t.volumes, QDB_VOLUME, found, &r, err)) return 0;
            // A mere reference does not bring a deleted volume back: its record becomes current as
            // it stands and takes over neither label fields nor next.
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
    // From here on changed collects whether a setter altered anything, so that a label read again
    // with the same contents causes no write.
    bool changed = created;
    int32_t own = get(r, vol::kOid);
    changed |= set(r, vol::kCreate, i.create);
    if (get(r, vol::kClose) == 0) changed |= set(r, vol::kClose, i.close);
    changed |= set(r, vol::kIntro, i.intro);
    changed |= set(r, vol::kExpire, i.expire);
    // A new record starts with sequence 0, so a label with sequence 1 passes here and the volume
    // becomes the first of its set, with no predecessor. Reading that label again leaves the links
    // alone.
    if (set16(r, vol::kSequence, i.sequence)) {
        changed = true;
        if (i.sequence == 1) {
            set(r, vol::kFirst, own);
            set(r, vol::kPrev, 0);
        }
    }
    changed |= set_text(r, vol::kId, 32, i.id);
    // link_volume asks for a referenced volume with a copy of a later tape's label, so uuid, host
    // and owner in it are not this tape's own and must not be stored here.
    if (state != QDB_VS_REFERENCED) {
        changed |= set_text(r, vol::kOwner, 32, i.owner);
        changed |= set_text(r, vol::kLabelHost, 32, i.host);
        changed |= set_raw(r, vol::kUuid, i.uuid, 16);
        if (r[vol::kTag] == 0) changed |= set_text(r, vol::kTag, 32, i.tag);
    }
    if (i.version >= 3) changed |= set_text(r, vol::kFamily, 32, l.text(QVL_LB_FAMILY, 32));
    if (i.version >= 5) changed |= set_byte(r, vol::kSticky, uint8_t(l.byte(QVL_LB_PERMANENT)));
    if (i.version >= 8)
        changed |= set_byte(r, vol::kContent, uint8_t(l.byte(QVL_LB_CONTENT_MANAGED)));
    if (next != 0) changed |= set(r, vol::kNext, next);
    // A known volume stays known even when a later label only refers to it; a record in another
    // state takes the state asked for.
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
    int32_t file = l.octal(QVL_LB_FILE, 12), section = l.octal(QVL_LB_SECTION, 12);
    Rec cur(c->image, c->image + QDB_ARCHIVE_LEN);
    // The context holds a usable image only if its first word is above kNoImageMark, the mark
    // tag_only sets. Volume, file and section must then match before the record is reused without
    // a search.
    if (get(cur, 0) > kNoImageMark && get(cur, arc::kVolume) == get(v, vol::kOid) &&
        get(cur, arc::kFile) == file && get(cur, arc::kSection) == section) {
        *image_oid = get(cur, 0);
        return 1;
    }
    qdb_item_value key{};
    // Images are filed under the volume's group key, the same kind of value by which
    // overwrite_from finds them for deletion.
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
    changed |= set(r, arc::kCreate, l.octal(QVL_LB_CREATE, 12));
    changed |= set(r, arc::kExpire, l.octal(QVL_LB_EXPIRE, 12));
    std::string host = l.text(QVL_LB_CLIENT, 32);
    // From version 2 a client name runs on into the field after its own.
    if (version >= 2) host += l.text(QVL_LB_RESERVED, 32);
    changed |= set_text(r, arc::kClient, 64, host.substr(0, 63));
    changed |= set16(r, arc::kLevel, int16_t(l.octal(QVL_LB_LEVEL, 4)));
    uint32_t flags = uint32_t(get(r, arc::kFlags));
    // Only the compression bit follows the label; the other flag bits keep their stored values.
    flags = l.byte(QVL_LB_COMPRESSED) == 'C' ? flags | QDB__COMPRESSED_AF
                                             : flags & ~uint32_t(QDB__COMPRESSED_AF);
    // Set just at creation: reading the label of an image recorded earlier must not turn it back
    // into an unfinished one.
    if (created) flags |= QDB__INCOMPLETE_BU_AF;
    changed |= set(r, arc::kFlags, int32_t(flags));
    unsigned char u[16];
    if (version < 6 || !l.uuid(QVL_LB_EDCF_UUID, u)) std::memset(u, 0, 16);
    changed |= set_raw(r, arc::kNdmp, u, 16);
    if (version >= 7) {
        l.uuid(QVL_LB_IMAGE_UUID, u);
        changed |= set_raw(r, arc::kImageUuid, u, 16);
        l.uuid(QVL_LB_SECTION_UUID, u);
        changed |= set_raw(r, arc::kSectionUuid, u, 16);
    }
    if (version >= 8) {
        l.uuid(QVL_LB_OWNER_UUID, u);
        changed |= set_raw(r, arc::kOwner, u, 16);
        l.uuid(QVL_LB_CLASS_UUID, u);
        changed |= set_raw(r, arc::kClass, u, 16);
    }
    if (version >= 10) {
        int code = 0, e = 0;
        qse__decode_idmap(QSE_IDMAP_STATE_LETTER, l.text(QVL_LB_ENC_STATE, 2).c_str(), &code, &e);
        changed |= set(r, arc::kEncryption, code);
        qse__decode_idmap(QSE_IDMAP_ALGORITHM_UPPER, l.text(QVL_LB_ENC_ALGORITHM, 11).c_str(),
                          &code, &e);
        changed |= set(r, arc::kAlgorithm, code);
        // The hash comes as 40 hex digits for 20 bytes and the salt as 32 for 16; the widths 41
        // and 33 add the terminating zero. A text that does not convert is stored as zeros, not as
        // a partial result.
        unsigned char hash[20] = {}, salt[16] = {};
        int n = sizeof hash;
        if (!util__hex_to_bin(l.text(QVL_LB_ENC_HASH, 41).c_str(), hash, &n))
            std::memset(hash, 0, sizeof hash);
        changed |= set_raw(r, arc::kKeyHash, hash, 20);
        n = sizeof salt;
        if (!util__hex_to_bin(l.text(QVL_LB_ENC_SALT, 33).c_str(), salt, &n))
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
    if (l.version() < 7 || !l.uuid(QVL_LB_VOLUME_UUID, u)) std::memset(u, 0, 16);
    int32_t oid = 0;
    Rec r;
    // With an empty id, placeholder works by tag alone: it keeps one record as scratch, or makes
    // one, and deletes the other inventoried and scratch records with that tag.
    if (!placeholder(c, "", l.text(QVL_LB_TAG, 32), u, QDB_VS_SCRATCH, &oid, err) ||
        !read_rec(c->t.volumes, QDB_VOLUME, oid, &r, err))
        return 0;
    bool sticky = l.byte(QVL_LB_PERMANENT) == 'S', content = l.byte(QVL_LB_CONTENT_MANAGED) == 'C';
    if (get(r, vol::kOrig) == 0 || sticky || content) {
        if (get(r, vol::kOrig) == 0) set(r, vol::kOrig, oid);
        if (sticky) {
            set_byte(r, vol::kSticky, 'S');
            set_text(r, vol::kFamily, 32, l.text(QVL_LB_FAMILY, 32));
        }
        if (content) set_byte(r, vol::kContent, 'C');
        if (!write_rec(c->t.volumes, QDB_VOLUME, r, err)) return 0;
    }
    make_current_volume(c, r);
    // Drops the current image, so that record_image cannot take an image of the previous volume
    // for one on this tape.
    set_image_mark(c, kNoImageMark);
    *volume_oid = oid;
    return 1;
}

namespace
{

/* A copy of the label naming an earlier volume of its set. */
Label earlier(const Label &l, int id_at, int sequence)
{
    // Creation time and expiry stay those of the later label, so resolve searches for the earlier
    // id under the same creation time. The tag belongs to the later tape; blanking it also keeps
    // resolve out of its overwriting loop.
    Label e = l;
    e.put_text(QVL_LB_VOLUME_ID, 32, l.text(id_at, 32));
    e.put_text(QVL_LB_PREVIOUS, 32, "");
    if (id_at == QVL_LB_SET_ID) e.put_text(QVL_LB_SET_ID, 32, "");
    e.put_text(QVL_LB_TAG, 32, "");
    e.put_octal(QVL_LB_SEQUENCE, 12, sequence);
    return e;
}

} // namespace

/* Links the resolved volume with its original and the earlier volumes of
 * its set. */
int link_volume(qdb_label_cxt *c, const Label &l, int *err)
{
    // Expects resolve to have made the label's volume current. The record is copied out because
    // the resolve calls below move the context to other volumes.
    Rec r = cxt_volume(c);
    int32_t own = get(r, vol::kOid);
    bool changed = false;
    if (get(r, vol::kOrig) == 0) {
        std::string orig = l.text(QVL_LB_ORIGINAL_UUID, 37);
        int32_t original = own;
        unsigned char u[16];
        // The label names another volume as original only if that uuid is present, differs from
        // the volume's own and can be read; otherwise the volume counts as its own original.
        if (!orig.empty() && orig != l.text(QVL_LB_VOLUME_UUID, 37) &&
            l.uuid(QVL_LB_ORIGINAL_UUID, u)) {
            qdb_item_value key{};
            std::memcpy(key.bytes, u, 16);
            int32_t found = 0;
            Rec o;
            if (find(c->t.volumes, QDB_ITEM_VOLUME_UUID, key, 0, &found, nullptr, err)) {
                if (!read_rec(c->t.volumes, QDB_VOLUME, found, &o, err)) return 0;
                original = found;
                // A duplicate takes over the set links of its original, so both lead to the same
                // neighbours.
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
        if (seq > 1 && get(r, vol::kPrev) == 0 && !l.text(QVL_LB_PREVIOUS, 32).empty()) {
            // Passing own as next makes the earlier record point forward while this one points
            // back. For sequence 3 this resolves volume 2, and the block below then resolves
            // volume 1 by the set id.
            if (!resolve(c, earlier(l, QVL_LB_PREVIOUS, seq - 1), QDB_VS_REFERENCED, own, err))
                return 0;
            int32_t prev = cxt_volume_oid(c);
            set(r, vol::kPrev, prev);
            // With sequence 2 the previous volume is also the first of the set, so no second
            // lookup is needed.
            if (seq == 2) set(r, vol::kFirst, prev);
            changed = true;
        }
        if (seq > 2 && get(r, vol::kFirst) == 0 && !l.text(QVL_LB_SET_ID, 32).empty()) {
            if (!resolve(c, earlier(l, QVL_LB_SET_ID, 1), QDB_VS_REFERENCED, 0, err)) return 0;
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
    // Resolving earlier volumes left one of them in the context, so this volume is made current
    // again.
    make_current_volume(c, r);
    return 1;
}

} // namespace kd::qdb::labels
