/* Archive records: the archive map (rx 4) and one archive record per backup
 * section, decoded for programs, encoded back, stored once per section and
 * enumerated per backup image. Record data comes from a file that may be
 * damaged, so every read is bounded by the data's length. */
#include "core/catalog/index/index_database.h"
#include "core/catalog/index/internal/index_database_internal.h"
#include "platform/internal/error_return.h"

#include <cstring>

namespace
{

using kd::fail;
using kd::qix::get_be32;
using kd::qix::put_be32;

constexpr const char *kRecTag = "CVqix/gad/archive record";
constexpr const char *kInclTag = "CVqix/gad/inclusion recs";
constexpr const char *kTextTag = "CVqix/gad/archive text";
constexpr const char *kUgTag = "CVqix/user or group map ent";
constexpr const char *kEnumTag = "CVqix/enum_arch/list";
constexpr const char *kFreeRecTag = "CVqix/free_arch/archive record";
constexpr const char *kFreeInclTag = "CVqix/free_arch/archive inclusion";
constexpr const char *kFreeTextTag = "CVqix/free_arch/arec text";
constexpr const char *kFreeUgTag = "CVqix/free_ug_map/entry";

/* Offsets of the fixed part of an archive record. */
constexpr int kVersion = 0, kDirMarker = 1, kPositions = 2, kSorted = 3, kVolCtime = 4, kCtime = 8,
              kFileNo = 12, kSection = 14, kBlocking = 16, kLevel = 18, kRemoved = 19,
              kImportState = 20, kHasMaps = 21, kUpdOp = 22, kWriter = 23, kMapOffset = 24,
              kUpdTime = 28, kEdcf = 32, kPosUuid = 48, kNdmpType = 64;
// Before version 3 the texts follow directly at this offset.
constexpr int kFixedOld = 32; /* fixed part before version 3 */
// The NDMP backup type is a text of variable length at offset 64, so the other texts of a version
// 3 record have no fixed offset.
constexpr int kFixedNew = 64; /* fixed part of version 3, before the NDMP backup type */

uint16_t get_be16(const unsigned char *p)
{
    return static_cast<uint16_t>(p[0] << 8 | p[1]);
}

// Stores the low 16 bits, high byte first. Signed fields are cast to uint16_t by the caller: -1 is
// stored as FF FF, and get_be16 with a cast to int16_t gives -1 back.
void put_be16(unsigned char *p, uint32_t v)
{
    p[0] = static_cast<unsigned char>(v >> 8);
    p[1] = static_cast<unsigned char>(v);
}

/* The zero-terminated text at *at, not past end; null when it has no
 * terminator there. *at moves past the terminator. */
const char *take_text(const unsigned char *data, int end, int *at)
{
    // Without this test a start past end would make end - *at negative, and the cast to size_t
    // would turn it into a huge search length.
    if (*at >= end) return nullptr;
    const void *nul = std::memchr(data + *at, 0, static_cast<size_t>(end - *at));
    if (nul == nullptr) return nullptr;
    // The text is not copied. It points into data and is valid only as long as that buffer, so the
    // decoders copy what they keep.
    const char *text = reinterpret_cast<const char *>(data + *at);
    *at = static_cast<int>(static_cast<const unsigned char *>(nul) - data) + 1;
    return text;
}

// The caller owns the copy; null means the allocation failed. Copies kept in an archive record are
// released by qix__free_arch.
char *copy_text(const char *text, const char *tag)
{
    size_t n = std::strlen(text) + 1;
    auto *p = static_cast<char *>(kd::qix::alloc(tag, n));
    if (p != nullptr) std::memcpy(p, text, n);
    return p;
}

// Cuts text to size - 1 characters and always terminates it, so a stored text longer than its
// field is shortened, not rejected. size must be at least 1.
void copy_cut(char *to, size_t size, const char *text)
{
    size_t n = strnlen(text, size - 1);
    std::memcpy(to, text, n);
    to[n] = '\0';
}

/* Previous backup dates an inclusion of level stores in a record of
 * version: one per lower level, all eleven at level 10 from version 2 on. */
int dates_for(int level, int version)
{
    // A level 3 inclusion has 3 dates and a level 0 inclusion none. Decoder and encoder both take
    // the count from here, since the record does not store it.
    return level == QIX_ARCH_MAX_LEVEL && version >= 2 ? QIX_ARCH_DATES : level;
}

// Null counts as empty, matching put_text, which writes a null text as a lone terminator. The size
// computed in qix__put_arch_data depends on that agreement.
int text_len(const char *text)
{
    return text == nullptr ? 0 : static_cast<int>(std::strlen(text));
}

void free_incls(qix__incl_rec *p)
{
    while (p != nullptr) {
        qix__incl_rec *next = p->next;
        kd::qix::release(kFreeInclTag, p);
        p = next;
    }
}

/* Decodes one id map at *at; a count with bit 31 set counts as none. */
int decode_ug(const unsigned char *data, int length, int *at, int wide, qix__ug_ent **out, int *err)
{
    // A record that ends before the count gives an empty map and success, not an error.
    if (*at + 4 > length) return 1;
    uint32_t count = get_be32(data + *at);
    *at += 4;
    if (count & 0x80000000u) count = 0;
    qix__ug_ent **tail = out;
    // The stored count is only an upper limit. When the data ends early the loop breaks and the
    // entries decoded so far are kept, so a count of 1000 over two complete entries yields two.
    for (uint32_t k = 0; k < count; ++k) {
        int id_len = wide ? 4 : 2;
        if (*at + id_len > length) break;
        uint32_t id = wide ? get_be32(data + *at) : get_be16(data + *at);
        // A separate position is used so that *at moves only past a complete entry.
        int p = *at + id_len;
        const char *name = take_text(data, length, &p);
        if (name == nullptr) break;
        *at = p;
        size_t n = std::strlen(name) + 1;
        // The name lies in the same block as its entry, so releasing the entry releases both.
        auto *e = static_cast<qix__ug_ent *>(kd::qix::alloc(kUgTag, sizeof(qix__ug_ent) + n));
        // Entries already linked stay on *out; the owner of the record frees them through
        // qix__free_arch.
        if (e == nullptr) return fail(err, QIX_ERR_NO_MEMORY);
        e->next = nullptr;
        e->id = id;
        e->used = 0;
        std::memcpy(e->name, name, n);
        *tail = e;
        tail = &e->next;
    }
    return 1;
}

// Must match what put_ug writes, apart from the 4-byte count, which qix__put_arch_data adds
// itself. An entry named "bob" takes 4 + 3 + 1 = 8 bytes wide and 6 bytes narrow.
int ug_bytes(const qix__ug_ent *e, int wide)
{
    int n = 0;
    for (; e != nullptr; e = e->next)
        n += (wide ? 4 : 2) + text_len(e->name) + 1;
    return n;
}

// Writes the count and then the entries, and returns the position after the last one. There is no
// bound check here: the buffer must have been sized with ug_bytes for the same value of wide.
unsigned char *put_ug(unsigned char *p, const qix__ug_ent *first, int wide)
{
    uint32_t count = 0;
    for (const qix__ug_ent *e = first; e != nullptr; e = e->next)
        ++count;
    put_be32(p, count);
    p += 4;
    for (const qix__ug_ent *e = first; e != nullptr; e = e->next) {
        if (wide) {
            put_be32(p, e->id);
            p += 4;
        } else {
            put_be16(p, e->id);
            p += 2;
        }
        size_t n = std::strlen(e->name) + 1;
        std::memcpy(p, e->name, n);
        p += n;
    }
    return p;
}

// Returns the position after the terminator, so that calls can be chained. A null text comes back
// as an empty one when the record is decoded.
unsigned char *put_text(unsigned char *p, const char *text)
{
    size_t n = text == nullptr ? 0 : std::strlen(text);
    if (n > 0) std::memcpy(p, text, n);
    p[n] = 0;
    return p + n + 1;
}

// Null equals empty, because a null host or device is stored as an empty text and would otherwise
// differ from its own stored copy.
bool texts_equal(const char *a, const char *b)
{
    return std::strcmp(a == nullptr ? "" : a, b == nullptr ? "" : b) == 0;
}

/* The slot words of the map. */
uint32_t slot_rx(const qix__imrec *map, int amx)
{
    // The map has a 4-byte head followed by slots of QIX_AMAP_SLOT bytes. The first word of a slot
    // is the rx of its archive record, and 0 marks a free slot. The caller must keep amx below
    // qix__amap_slots.
    return get_be32(map->data + 4 + QIX_AMAP_SLOT * amx);
}
uint32_t slot_key(const qix__imrec *map, int amx)
{
    // The second word repeats the ctime of the record, so a search can pass over other images
    // without reading their records.
    return get_be32(map->data + 8 + QIX_AMAP_SLOT * amx);
}

/* The stored record of slot amx, raw. */
int read_slot(qix__fh *fh, int amx, qix__imrec **raw, int *err)
{
    qix__imrec *map = nullptr;
    if (!qix__read_amap(fh, &map, err)) return 0;
    // The range tests must come first, since slot_rx reads the map without checking amx.
    if (amx < 0 || amx >= qix__amap_slots(map) || slot_rx(map, amx) == 0) {
        *err = QIX_ERR_IMAGE_NOT_FOUND;
        qix__wt(QIX_WT_ERROR, *err, "(qix__read_arch) no backup image in slot %d\n", amx);
        return 0;
    }
    // On success the raw record belongs to the caller, who frees it with qix__free_imrec. The map
    // stays with the file handle.
    return qix__read_imrec(fh, QIX_RT_ARCHIVE, static_cast<int>(slot_rx(map, amx)), raw, err);
}

/* The map record, made (rx 4, written at once) when the database has none. */
int amap_for_update(qix__fh *fh, qix__imrec **map, int *err)
{
    if (qix__read_amap(fh, map, err)) return 1;
    // Only a missing map leads to a new one. Any other error, such as a map that is too short, is
    // returned so that an existing map is not replaced.
    if (*err != QIX_ERR_IMAGE_NOT_FOUND) return 0;
    qix__imrec *m = nullptr;
    // Four bytes are just the head, that is, a map with no slots.
    if (!qix__fabricate_imrec(fh, QIX_RT_ARCHIVE_MAP, QIX_RX_ARCHIVE_MAP, 4, &m, err)) return 0;
    m->data[0] = QIX_AMAP_LAYOUT;
    if (!qix__write_imrec(m, err)) {
        qix__free_imrec(&m, nullptr);
        return 0;
    }
    // Kept on the handle only after the write succeeded. The error code is then cleared, because
    // qix__read_amap left its "not found" there.
    fh->archive_map = m;
    *map = m;
    *err = 0;
    return 1;
}

// Marks the caller's own record with the time, operation and writer version of this update; made
// adds the bit for a newly created record. It must run before the record is encoded, or the stored
// bytes lack the stamp.
void stamp(qix__arch_rec *rec, bool made)
{
    rec->upd_time = static_cast<uint32_t>(qix__upd_time);
    rec->upd_op = static_cast<unsigned char>(qix__upd_op | (made ? QIX_UPD_MADE : 0));
    rec->writer_version = QIX_DB_VERSION;
}

} // namespace

int qix__read_amap(qix__fh *fh, qix__imrec **map, int *err)
{
    *err = 0;
    *map = nullptr;
    // The map is read once and then kept on the handle. Callers share this copy and must not free
    // it.
    if (fh->archive_map != nullptr) {
        *map = static_cast<qix__imrec *>(fh->archive_map);
        return 1;
    }
    qix__imrec *m = nullptr;
    if (!qix__read_imrec(fh, QIX_RT_ARCHIVE_MAP, QIX_RX_ARCHIVE_MAP, &m, err)) {
        // A database without a map reports "image not found". amap_for_update relies on this code
        // to decide that it may create one.
        if (*err == QIX_ERR_BAD_RX) *err = QIX_ERR_IMAGE_NOT_FOUND;
        return 0;
    }
    if (m->used_len < 4) {
        qix__free_imrec(&m, nullptr);
        *err = QIX_ERR_BAD_REC_LEN;
        qix__wt(QIX_WT_ERROR, *err, "(qix__read_amap) archive map too short\n");
        return 0;
    }
    fh->archive_map = m;
    *map = m;
    return 1;
}

int qix__amap_slots(const qix__imrec *map)
{
    // The division drops an incomplete slot at the end, so slot indexes below the result lie
    // wholly inside the record.
    return map == nullptr || map->used_len < 4 ? 0 : (map->used_len - 4) / QIX_AMAP_SLOT;
}

// Decodes the fixed part, the texts and the inclusions into a new record that the caller frees
// with qix__free_arch. The id maps are left out: only their offset is noted, for
// qix__get_arch_ug_maps. On failure *out stays null.
int qix__get_arch_data(const unsigned char *data, int length, qix__arch_rec **out, int *err)
{
    *err = 0;
    *out = nullptr;
    // An empty record counts as version 0 and then fails the length test below, since 0 is less
    // than 32.
    int version = length > 0 ? data[kVersion] : 0;
    int fixed = version >= 3 ? kFixedNew : kFixedOld;
    // This one test covers the reads at fixed offsets below, including the two uuids of version 3.
    if (length < fixed) return fail(err, QIX_ERR_BAD_REC_LEN);
    auto *r = static_cast<qix__arch_rec *>(kd::qix::alloc_zeroed(kRecTag, sizeof(qix__arch_rec)));
    if (r == nullptr) return fail(err, QIX_ERR_NO_MEMORY);
    r->decoded = 1;
    // No slot is known while decoding; qix__read_arch fills it in.
    r->amx = -1;
    r->rec_version = static_cast<unsigned char>(version);
    r->dir_marker = data[kDirMarker];
    r->positions = data[kPositions];
    r->sorted = data[kSorted];
    r->vol_ctime = get_be32(data + kVolCtime);
    r->ctime = get_be32(data + kCtime);
    r->file_no = static_cast<int16_t>(get_be16(data + kFileNo));
    r->section = static_cast<int16_t>(get_be16(data + kSection));
    r->blocking = static_cast<int16_t>(get_be16(data + kBlocking));
    r->level = data[kLevel];
    r->removed = data[kRemoved];
    r->import_state = data[kImportState];
    // The stored offset counts only when the flag byte is set. 0 stands for no maps, which works
    // because the fixed part occupies offset 0.
    r->ug_offset = data[kHasMaps] ? static_cast<int>(get_be32(data + kMapOffset)) : 0;
    r->upd_op = data[kUpdOp];
    r->writer_version = data[kWriter];
    r->upd_time = get_be32(data + kUpdTime);
    int at = fixed;
    bool ok = true;
    if (version >= 3) {
        std::memcpy(r->edcf_uuid, data + kEdcf, QIX_UUID_BYTES);
        std::memcpy(r->pos_uuid, data + kPosUuid, QIX_UUID_BYTES);
        at = kNdmpType;
        const char *type = take_text(data, length, &at);
        ok = type != nullptr;
        if (ok && (r->ndmp_type = copy_text(type, kTextTag)) == nullptr) {
            qix__free_arch(r);
            return fail(err, QIX_ERR_NO_MEMORY);
        }
    }
    const char *texts[5] = {};
    // The texts are found one after another, so the first one without a terminator ends the loop:
    // the start of the next would be unknown.
    for (int k = 0; ok && k < 5; ++k)
        ok = (texts[k] = take_text(data, length, &at)) != nullptr;
    if (!ok) {
        qix__free_arch(r);
        *err = QIX_ERR_BAD_REC_LEN;
        qix__wt(QIX_WT_ERROR, *err, "(qix__get_arch_data) texts run past the record\n");
        return 0;
    }
    // These three have fixed room in the record and are cut to fit, while host and device are
    // copied at full length.
    copy_cut(r->version_text, sizeof r->version_text, texts[0]);
    copy_cut(r->volume_id, sizeof r->volume_id, texts[1]);
    copy_cut(r->volume_tag, sizeof r->volume_tag, texts[2]);
    r->host = copy_text(texts[3], kTextTag);
    r->device = copy_text(texts[4], kTextTag);
    if (r->host == nullptr || r->device == nullptr) {
        qix__free_arch(r);
        return fail(err, QIX_ERR_NO_MEMORY);
    }
    // Inclusions end where the id maps begin, provided that offset is plausible. With texts ending
    // at 90 and a length of 260, an offset of 200 gives end 200, while 40 or 300 is ignored and
    // gives 260.
    int end = r->ug_offset > at && r->ug_offset <= length ? r->ug_offset : length;
    qix__incl_rec **tail = &r->inclusions;
    // Six bytes hold the level, a reserved byte and the fsid. The inclusions have no stored count,
    // so the list ends at the first one that does not fit or whose level is out of range; those
    // before it are kept.
    while (at + 6 <= end && data[at] <= QIX_ARCH_MAX_LEVEL) {
        int level = data[at];
        int n = dates_for(level, version);
        // The path follows the dates: at level 2 it starts at at + 6 + 8. This may lie past end,
        // in which case take_text returns null.
        int p = at + 6 + 4 * n;
        const char *path = take_text(data, end, &p);
        // A path found behind the dates also proves that the dates lie inside the data, so reading
        // them below needs no test of its own.
        if (path == nullptr) break;
        size_t len = std::strlen(path) + 1;
        auto *inc = static_cast<qix__incl_rec *>(
            kd::qix::alloc_zeroed(kInclTag, sizeof(qix__incl_rec) + len));
        if (inc == nullptr) {
            qix__free_arch(r);
            return fail(err, QIX_ERR_NO_MEMORY);
        }
        inc->level = static_cast<unsigned char>(level);
        inc->reserved = data[at + 1];
        inc->fsid = get_be32(data + at + 2);
        for (int k = 0; k < n; ++k)
            inc->prev_dates[k] = get_be32(data + at + 6 + 4 * k);
        std::memcpy(inc->path, path, len);
        *tail = inc;
        tail = &inc->next;
        at = p;
    }
    *out = r;
    return 1;
}

// Needs a record already filled by qix__get_arch_data from the same data, because the offset and
// the id width come from it. Ids are 4 bytes wide from version 3 on and 2 bytes before.
int qix__get_arch_ug_maps(const unsigned char *data, int length, qix__arch_rec *rec, int *err)
{
    *err = 0;
    if (rec->ug_offset == 0) return 1;
    // An offset equal to length passes and gives two empty maps, since decode_ug finds no count
    // there.
    if (rec->ug_offset < 0 || rec->ug_offset > length) return fail(err, QIX_ERR_BAD_REC_LEN);
    int at = rec->ug_offset;
    int wide = rec->rec_version >= 3;
    // The group map follows the user map directly, so at carries over from the first call to the
    // second and their order matters.
    return decode_ug(data, length, &at, wide, &rec->users, err) &&
           decode_ug(data, length, &at, wide, &rec->groups, err);
}

// Works in two passes: the first adds up the exact size, the second writes the same parts in the
// same order without bound checks. A change to the layout must be made in both passes and in
// qix__get_arch_data.
int qix__put_arch_data(qix__fh *fh, const qix__arch_rec *r, qix__imrec **imrec, int *err)
{
    *err = 0;
    int version = r->rec_version;
    int wide = version >= 3;
    int64_t size = version >= 3 ? kFixedNew + 1 + text_len(r->ndmp_type) : kFixedOld;
    // The 5 stands for the terminators. A version 2 record with empty texts and no inclusions
    // takes 32 + 5 = 37 bytes.
    size += text_len(r->version_text) + text_len(r->volume_id) + text_len(r->volume_tag) +
            text_len(r->host) + text_len(r->device) + 5;
    for (const qix__incl_rec *i = r->inclusions; i != nullptr; i = i->next) {
        // Checked before the level is used to count dates, as it also limits how far prev_dates is
        // read below.
        if (i->level > QIX_ARCH_MAX_LEVEL) {
            *err = QIX_ERR_BAD_LEVEL;
            qix__wt(QIX_WT_ERROR, *err, "(qix__put_arch_data) level %d\n", i->level);
            return 0;
        }
        // The 7 covers level, reserved byte, fsid and path terminator. "/usr" at level 2 takes 7 +
        // 4 + 8 = 19 bytes.
        size += 7 + text_len(i->path) + 4 * dates_for(i->level, version);
    }
    int64_t map_offset = 0;
    // If either list has entries both maps are written, the other with a count of 0, because the
    // decoder expects two in a row. The 8 below is the two counts.
    if (r->users != nullptr || r->groups != nullptr) {
        map_offset = size;
        size += 8 + ug_bytes(r->users, wide) + ug_bytes(r->groups, wide);
    }
    // The sum is kept in 64 bits so that it can be compared with the limit before it is narrowed
    // to int.
    if (size >= 0x7fffffff) return fail(err, QIX_ERR_RECORD_TOO_LONG);
    int length = static_cast<int>(size);
    // A null *imrec asks for a new record. An existing one is resized and overwritten, which is
    // how qix__add_archive updates a stored record.
    if (*imrec == nullptr) {
        if (!qix__fabricate_imrec(fh, QIX_RT_ARCHIVE, 0, length, imrec, err)) return 0;
    } else if (!qix__resize_imrec(imrec, length, err)) {
        return 0;
    }
    unsigned char *d = (*imrec)->data;
    std::memset(d, 0, static_cast<size_t>(length));
    d[kVersion] = static_cast<unsigned char>(version);
    d[kDirMarker] = r->dir_marker;
    d[kPositions] = r->positions;
    d[kSorted] = r->sorted;
    put_be32(d + kVolCtime, r->vol_ctime);
    put_be32(d + kCtime, r->ctime);
    put_be16(d + kFileNo, static_cast<uint16_t>(r->file_no));
    put_be16(d + kSection, static_cast<uint16_t>(r->section));
    put_be16(d + kBlocking, static_cast<uint16_t>(r->blocking));
    d[kLevel] = r->level;
    d[kRemoved] = r->removed;
    d[kImportState] = r->import_state;
    d[kHasMaps] = map_offset != 0;
    d[kUpdOp] = r->upd_op;
    d[kWriter] = r->writer_version;
    put_be32(d + kMapOffset, static_cast<uint32_t>(map_offset));
    put_be32(d + kUpdTime, r->upd_time);
    // Version 3 replaces this start with the position after the NDMP type.
    unsigned char *p = d + kFixedOld;
    if (version >= 3) {
        std::memcpy(d + kEdcf, r->edcf_uuid, QIX_UUID_BYTES);
        std::memcpy(d + kPosUuid, r->pos_uuid, QIX_UUID_BYTES);
        p = put_text(d + kNdmpType, r->ndmp_type);
    }
    p = put_text(p, r->version_text);
    p = put_text(p, r->volume_id);
    p = put_text(p, r->volume_tag);
    p = put_text(p, r->host);
    p = put_text(p, r->device);
    for (const qix__incl_rec *i = r->inclusions; i != nullptr; i = i->next) {
        *p++ = i->level;
        *p++ = i->reserved;
        put_be32(p, i->fsid);
        p += 4;
        for (int k = 0; k < dates_for(i->level, version); ++k, p += 4)
            put_be32(p, i->prev_dates[k]);
        p = put_text(p, i->path);
    }
    // The inner call writes the users first and returns where the groups begin. p has reached
    // map_offset here, since the first pass counted the same parts.
    if (map_offset != 0) put_ug(put_ug(p, r->users, wide), r->groups, wide);
    return 1;
}

int qix__read_arch(qix__fh *fh, int amx, qix__arch_rec **out, int *err)
{
    *err = 0;
    *out = nullptr;
    qix__imrec *raw = nullptr;
    if (!read_slot(fh, amx, &raw, err)) return 0;
    qix__arch_rec *r = nullptr;
    int ok = qix__get_arch_data(raw->data, raw->used_len, &r, err) &&
             qix__get_arch_ug_maps(raw->data, raw->used_len, r, err);
    // The raw record can go before the result is used, because the decoders copied what they kept.
    qix__free_imrec(&raw, nullptr);
    if (!ok) {
        // Also releases id map entries decoded before a failure; r is still null if the first
        // decoder failed.
        qix__free_arch(r);
        return 0;
    }
    r->amx = amx;
    *out = r;
    return 1;
}

// Without full, two sections of one backup image are equal; with full, section and volume must
// match too. The removed, positions, sorted and import_state fields are not compared, so
// qix__add_archive can find a record whose state has changed.
int qix__arch_eq(const qix__arch_rec *a, const qix__arch_rec *b, int full)
{
    bool image = a->ctime == b->ctime && a->vol_ctime == b->vol_ctime && a->file_no == b->file_no &&
                 a->blocking == b->blocking && a->level == b->level &&
                 std::strcmp(a->version_text, b->version_text) == 0 &&
                 texts_equal(a->host, b->host) && texts_equal(a->device, b->device);
    if (!image) return 0;
    if (!full) return 1;
    return a->section == b->section && std::strcmp(a->volume_id, b->volume_id) == 0 &&
           std::strcmp(a->volume_tag, b->volume_tag) == 0;
}

// Stores the section once: a fully equal record is found again and its slot returned; otherwise
// the record goes into the first free slot or a new one at the end. rec itself receives the slot,
// and the stamp if it is written.
int qix__add_archive(qix__fh *fh, qix__arch_rec *rec, int *amx, int *err)
{
    *err = 0;
    *amx = -1;
    qix__imrec *map = nullptr;
    if (!amap_for_update(fh, &map, err)) return 0;
    int slots = qix__amap_slots(map);
    for (int s = 0; s < slots; ++s) {
        if (slot_rx(map, s) == 0 || slot_key(map, s) != rec->ctime) continue;
        qix__imrec *raw = nullptr;
        int ignored = 0;
        // A record that cannot be read or decoded is skipped as no match, with its error kept out
        // of *err, so it does not block adding another.
        if (!read_slot(fh, s, &raw, &ignored)) continue;
        qix__arch_rec *stored = nullptr;
        if (!qix__get_arch_data(raw->data, raw->used_len, &stored, &ignored) ||
            !qix__arch_eq(stored, rec, 1)) {
            qix__free_arch(stored);
            qix__free_imrec(&raw, nullptr);
            continue;
        }
        // Must be worked out before stored is freed. Differences in these four fields alone cause
        // a rewrite; other differences, such as in the inclusions, leave the stored record as it
        // is.
        bool changed = stored->removed != rec->removed || stored->positions != rec->positions ||
                       stored->sorted != rec->sorted || stored->import_state != rec->import_state;
        qix__free_arch(stored);
        int ok = 1;
        if (changed) {
            stamp(rec, false);
            // raw still is the stored record, so it is encoded and written in place and the map
            // needs no change.
            ok = qix__put_arch_data(fh, rec, &raw, err) && qix__write_imrec(raw, err);
        }
        qix__free_imrec(&raw, nullptr);
        if (!ok) return 0;
        rec->amx = *amx = s;
        return 1;
    }
    int slot = 0;
    // Ends with slot equal to slots when none is free, which below means that the map must grow by
    // one slot.
    while (slot < slots && slot_rx(map, slot) != 0)
        ++slot;
    stamp(rec, true);
    qix__imrec *raw = nullptr;
    // The record is written before the map, so a failure here leaves no slot pointing to a record
    // that was not stored.
    if (!qix__put_arch_data(fh, rec, &raw, err) || !qix__write_imrec(raw, err)) {
        qix__free_imrec(&raw, nullptr);
        return 0;
    }
    // Taken before raw is freed, as the map entry needs it.
    uint32_t rx = static_cast<uint32_t>(raw->self_rx);
    qix__free_imrec(&raw, nullptr);
    if (slot == slots && !qix__resize_imrec(&map, 4 + QIX_AMAP_SLOT * (slots + 1), err)) return 0;
    // The resize takes the map by address, so the handle must be given the resulting pointer.
    fh->archive_map = map;
    put_be32(map->data + 4 + QIX_AMAP_SLOT * slot, rx);
    put_be32(map->data + 8 + QIX_AMAP_SLOT * slot, rec->ctime);
    if (!qix__write_imrec(map, err)) return 0;
    rec->amx = *amx = slot;
    return 1;
}

// Builds a list with the highest section number first and then the slot of each section: sections
// 1 and 2 in slots 4 and 7 give 2, 4, 7. The caller frees it with qix__free_enum_arch.
int qix__enum_arch(qix__fh *fh, const qix__arch_rec *rec, int **list, int *err)
{
    *err = 0;
    *list = nullptr;
    qix__imrec *map = nullptr;
    if (!qix__read_amap(fh, &map, err)) return 0;
    int found[QIX_ARCH_MAX_SECTIONS + 1] = {};
    int highest = 0;
    for (int s = 0; s < qix__amap_slots(map); ++s) {
        if (slot_rx(map, s) == 0 || slot_key(map, s) != rec->ctime) continue;
        qix__arch_rec *r = nullptr;
        // Unlike in qix__add_archive, an unreadable record with the same ctime ends the call with
        // its error.
        if (!qix__read_arch(fh, s, &r, err)) return 0;
        if (qix__arch_eq(r, rec, 0)) {
            // A section number below 1 counts as section 1. If two slots hold the same section,
            // the later slot is kept.
            int section = r->section < 1 ? 1 : r->section;
            if (section > QIX_ARCH_MAX_SECTIONS) {
                qix__free_arch(r);
                *err = QIX_ERR_TOO_MANY_SECTIONS;
                qix__wt(QIX_WT_ERROR, *err, "(qix__enum_arch) section %d in slot %d\n", section, s);
                return 0;
            }
            found[section] = s;
            if (section > highest) highest = section;
        }
        qix__free_arch(r);
    }
    // Sections count from 1, so 0 means that no slot matched.
    if (highest == 0) return fail(err, QIX_ERR_IMAGE_NOT_FOUND);
    auto *l = static_cast<int *>(kd::qix::alloc(kEnumTag, sizeof(int) * (highest + 1)));
    if (l == nullptr) return fail(err, QIX_ERR_NO_MEMORY);
    l[0] = highest;
    for (int s = 1; s <= highest; ++s)
        l[s] = found[s];
    *list = l;
    return 1;
}

void qix__free_enum_arch(int *list)
{
    kd::qix::release(kEnumTag, list);
}

// Replaces *imrec with the same record re-encoded in the old version. The edcf and position uuids
// and the NDMP type are lost, as the old layout has no room for them. On failure *imrec is left as
// it was.
int qix__arch_to_v2(qix__imrec **imrec, int *err)
{
    *err = 0;
    qix__imrec *old = *imrec;
    qix__arch_rec *r = nullptr;
    qix__imrec *fresh = nullptr;
    // The inner error codes are dropped: whatever fails, the caller gets QIX_ERR_FORMAT_TOO_NEW.
    int ignored = 0;
    bool ok = qix__get_arch_data(old->data, old->used_len, &r, &ignored);
    if (ok) {
        r->rec_version = QIX_ARCH_VERSION_OLD;
        r->positions = 1;
        r->sorted = 1;
        std::memset(r->edcf_uuid, 0, QIX_UUID_BYTES);
        std::memset(r->pos_uuid, 0, QIX_UUID_BYTES);
        ok = qix__put_arch_data(old->fh, r, &fresh, &ignored);
    }
    qix__free_arch(r);
    if (!ok) {
        *err = QIX_ERR_FORMAT_TOO_NEW;
        qix__wt(QIX_WT_ERROR, *err, "(qix__arch_to_v2) rewrite failed\n");
        return 0;
    }
    // The new record takes over the rx of the old one, so that it still stands for the same stored
    // record. This must be read before the old one is freed.
    fresh->self_rx = old->self_rx;
    qix__free_imrec(imrec, nullptr);
    *imrec = fresh;
    return 1;
}

void qix__free_ug_map(qix__ug_ent *e)
{
    while (e != nullptr) {
        qix__ug_ent *next = e->next;
        kd::qix::release(kFreeUgTag, e);
        e = next;
    }
}

// Releases the record with everything it owns, but does not follow next; use qix__free_arch_list
// for a chain. The decoders also call it for partly filled records, whose remaining pointers are
// null because the block was allocated zeroed.
void qix__free_arch(qix__arch_rec *r)
{
    if (r == nullptr) return;
    free_incls(r->inclusions);
    kd::qix::release(kFreeTextTag, r->host);
    kd::qix::release(kFreeTextTag, r->device);
    kd::qix::release(kFreeTextTag, r->ndmp_type);
    qix__free_ug_map(r->users);
    qix__free_ug_map(r->groups);
    kd::qix::release(kFreeRecTag, r);
}

void qix__free_arch_list(qix__arch_rec *first)
{
    while (first != nullptr) {
        // Read before the record is freed, since the link lies inside it.
        qix__arch_rec *next = first->next;
        qix__free_arch(first);
        first = next;
    }
}
