/* Catalog database, client side: QMT backup pieces followed through their
 * sections and volumes, and the growable lists of object ids that callers
 * collect catalog objects in. */
#include "core/catalog/catalog_database.h"
#include "core/catalog/internal/catalog_database_internal.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <vector>

#include "platform/memory/memory.h"

using namespace kd::qdb;

namespace
{

// Shared by the allocation in qdb__explode_piece and the release in qdb__free_piece_section_data.
const char kSectionTag[] = "DVqdb/piece section data";
const char kListTag[] = "CVqdb/oid list";

constexpr int kNameMax = 512;
// Byte offsets into the piece record: its name, the uuid that its images must carry, and the oid
// of its first image.
constexpr int kPieceName = 4, kPieceImageUuid = 548, kPieceFirst = 564;
// Byte offsets into the image record; kArcVolume holds the oid of the volume the image lies on.
constexpr int kArcVolume = 4, kArcCreate = 8, kArcFlags = 20, kArcFile = 24, kArcSection = 28;
constexpr int kArcImageUuid = 120, kArcSectionUuid = 136;

using Rec = std::vector<unsigned char>;

int32_t get(const Rec &r, int at)
{
    int32_t v;
    std::memcpy(&v, r.data() + at, 4);
    return v;
}

int fail(int code, int *err)
{
    *err = code;
    return 0;
}

// *len is the length that arrived, before padding, so a caller can still tell a short record. The
// vector is at least as long as the type's layout, with zeros after the received bytes.
int read(qdb_rhandle *h, int type, int32_t oid, Rec *r, int *len, int *err)
{
    r->assign(QDB_QMTPIECE_LEN, 0);
    if (!qdb__read_object(h, type, oid, r->data(), int(r->size()), len, err)) return 0;
    const Layout *l = layout(type);
    if (*len < l->length) r->resize(size_t(l->length));
    return 1;
}

// Size of a list block: the part before entries plus room for the given number of them. It serves
// both for allocating and for copying the used part.
size_t list_bytes(int capacity)
{
    return offsetof(qdb_oid_list, entries) + sizeof(qdb_oid_entry) * size_t(capacity);
}

// Falls back to 10 without a state, the same figure qdb__set_alloc_gran uses for a granule that is
// not positive.
int granule()
{
    State *s = state();
    return s != nullptr ? s->oid_list_granule : 10;
}

// A plain linear search; a null list holds nothing.
bool holds(const qdb_oid_list *l, int32_t oid)
{
    for (int i = 0; l != nullptr && i < l->count; ++i)
        if (l->entries[i].oid == oid) return true;
    return false;
}

} // namespace

// Finds a piece by its full name and copies the whole record out. The loop ends with a match or
// with the error of a failed find, so an unknown name comes back as QDB_ERR_NOT_FOUND.
int qdb__find_qmt_piece(qdb_rhandle *h, const char *name, void *record, int *err)
{
    *err = 0;
    if (h == nullptr) return fail(QDB_ERR_NOT_CONNECTED, err);
    if (name == nullptr || record == nullptr) return fail(QDB_ERR_BAD_ARGUMENT, err);
    // Looking at one character beyond the limit is enough to tell 512, which is allowed, from 513,
    // and does not run on through an unterminated string.
    if (strnlen(name, kNameMax + 1) > size_t(kNameMax)) return fail(QDB_ERR_PIECE_NAME_LENGTH, err);
    qdb_item_value key{};
    std::strcpy(key.text, name);
    int32_t oid = 0;
    for (bool first = true;; first = false) {
        if (!qdb__find_object(h, QDB_QMTPIECE, QDB_ITEM_PIECE_NAME, &key, first ? 0 : QDB_FIND_NEXT,
                              &oid, nullptr, err))
            return 0;
        Rec r;
        int len = 0;
        if (!read(h, QDB_QMTPIECE, oid, &r, &len, err)) return 0;
        // The caller gets QDB_QMTPIECE_LEN bytes, so a shorter record is refused rather than
        // passed on with made-up zeros.
        if (len < QDB_QMTPIECE_LEN) return fail(QDB_ERR_DATA_LENGTH, err);
        // The key holds only the name's first 64 characters.
        if (strncmp(reinterpret_cast<const char *>(r.data() + kPieceName), name, kNameMax + 1) ==
            0) {
            std::memcpy(record, r.data(), QDB_QMTPIECE_LEN);
            return 1;
        }
    }
}

int qdb__add_qmt_piece(qdb_rhandle *h, void *record, int *err)
{
    *err = 0;
    if (record == nullptr) return fail(QDB_ERR_BAD_ARGUMENT, err);
    // The oid word is cleared before the write; qdb__write_object then puts the oid from the reply
    // there.
    std::memset(record, 0, 4);
    return qdb__write_object(h, QDB_QMTPIECE, record, QDB_QMTPIECE_LEN, err);
}

// Marks the piece's images as deleted and then removes the piece record itself. The order matters:
// the piece holds the oid from which its sections are found, so it has to go last.
int qdb__delete_qmt_piece(qdb_rhandle *h, const char *name, int *err)
{
    *err = 0;
    Rec piece(QDB_QMTPIECE_LEN, 0);
    if (!qdb__find_qmt_piece(h, name, piece.data(), err)) return 0;
    qdb_piece_section *list = nullptr;
    int broken = 0;
    // broken is not looked at: a chain that ends early still succeeds, and the sections found are
    // marked.
    if (!qdb__explode_piece(h, get(piece, kPieceFirst), piece.data() + kPieceImageUuid, &list,
                            &broken, err))
        return 0;
    // A piece record stays while any of its sections could not be marked,
    // so that a later delete finds it and tries again.
    int first_failure = 0;
    for (qdb_piece_section *s = list; s != nullptr; s = s->next) {
        Rec img, v;
        int len = 0, e = 0, recyclable = 0;
        if (!read(h, QDB_ARCHIVE, s->image_oid, &img, &len, &e)) {
            // The first error is the one reported; the loop goes on so that the remaining sections
            // are still marked.
            if (first_failure == 0) first_failure = e;
            continue;
        }
        int32_t flags = get(img, kArcFlags) | QDB__DELETED_AF;
        std::memcpy(img.data() + kArcFlags, &flags, 4);
        if (!qdb__write_object(h, QDB_ARCHIVE, img.data(), QDB_ARCHIVE_LEN, &e)) {
            if (first_failure == 0) first_failure = e;
            continue;
        }
        // This runs after the image is marked, since qdb__volume_recyclable passes over deleted
        // images. Its outcome and a failed volume read do not count as failures of the delete.
        if (read(h, QDB_VOLUME, get(img, kArcVolume), &v, &len, &e))
            qdb__volume_recyclable(h, v.data(), int(v.size()), &recyclable, &e);
    }
    // Freed ahead of both returns below, because neither path needs the list again.
    qdb__free_piece_section_data(&list);
    if (first_failure != 0) return fail(first_failure, err);
    return qdb__delete_object(h, QDB_QMTPIECE, get(piece, 0), err);
}

// Builds a list with one entry per section, following the piece from volume to volume. The caller
// frees it with qdb__free_piece_section_data. first_oid of 0 gives an empty list and success, and
// a null image_uuid turns off the check that the images belong together.
int qdb__explode_piece(qdb_rhandle *h, int32_t first_oid, const void *image_uuid,
                       qdb_piece_section **list, int *broken, int *err)
{
    *err = 0;
    *list = nullptr;
    *broken = 0;
    // tail points at the link to fill next, so sections are appended in order without searching
    // for the end.
    qdb_piece_section **tail = list;
    int32_t oid = first_oid;
    int n = 1;
    // On a real error the partial list is released, so the caller gets null; *broken keeps its
    // value.
    auto fail_walk = [&](int code) {
        qdb__free_piece_section_data(list);
        return fail(code, err);
    };
    while (oid != 0) {
        Rec img, v;
        int len = 0;
        if (!read(h, QDB_ARCHIVE, oid, &img, &len, err) ||
            !read(h, QDB_VOLUME, get(img, kArcVolume), &v, &len, err)) {
            *broken = n;
            // A record that has disappeared is not an error: the sections before it are returned
            // and *broken names the section where the chain stopped.
            if (*err == QDB_ERR_NOT_FOUND) return (*err = 0, 1);
            return fail_walk(*err);
        }
        // A differing uuid means that the chain has run into another backup's image.
        if (image_uuid != nullptr && std::memcmp(img.data() + kArcImageUuid, image_uuid, 16) != 0) {
            *broken = n;
            return fail_walk(QDB_ERR_CONSISTENCY);
        }
        auto *s =
            static_cast<qdb_piece_section *>(mm__malloc(kSectionTag, sizeof(qdb_piece_section)));
        if (s == nullptr) {
            *broken = n;
            return fail_walk(QDB_ERR_NO_MEMORY);
        }
        // Zeroing leaves next null, so the list is properly ended after every append, and bytes
        // not copied below stay zero.
        std::memset(s, 0, sizeof *s);
        s->image_oid = oid;
        std::memcpy(s->section_uuid, img.data() + kArcSectionUuid, 16);
        s->file_number = get(img, kArcFile);
        s->file_section = get(img, kArcSection);
        s->volume = get(img, kArcVolume);
        std::memcpy(s->volume_id, v.data() + QDB_VOL_VOLUME_ID, 31);
        std::memcpy(s->volume_tag, v.data() + QDB_VOL_VOLUME_TAG, 31);
        std::memcpy(&s->sequence, v.data() + QDB_VOL_SEQUENCE, 2);
        s->vs_create_time = get(v, QDB_VOL_VS_CREATE_TIME);
        s->image_create_time = get(img, kArcCreate);
        s->image_flags = uint32_t(get(img, kArcFlags));
        *tail = s;
        tail = &s->next;
        // No following volume means that this was the last section.
        if (get(v, QDB_VOL_NEXT_VOLUME) == 0) return 1;
        // The next section has the same file number on the next volume. From file 5, section 1,
        // with next volume 9, the key is 9, 5, 2.
        n = s->file_section + 1;
        qdb_item_value key{};
        key.words[0] = get(v, QDB_VOL_NEXT_VOLUME);
        key.words[1] = s->file_number;
        key.words[2] = n;
        oid = 0;
        if (!qdb__find_object(h, QDB_ARCHIVE, QDB_ITEM_VOLUME_FILE_SECTION, &key, 0, &oid, nullptr,
                              err)) {
            // The next volume has no such section, so the walk ends with success and *broken stays
            // 0.
            if (*err == QDB_ERR_NOT_FOUND) return (*err = 0, 1);
            return fail_walk(*err);
        }
    }
    return 1;
}

// Leaves *list null, so a second call does nothing.
void qdb__free_piece_section_data(qdb_piece_section **list)
{
    if (list == nullptr) return;
    while (*list != nullptr) {
        qdb_piece_section *s = *list;
        *list = s->next;
        mm__free(kSectionTag, s);
    }
}

// Appends without checking for duplicates. A full list is replaced by a larger block, so *list may
// change and older copies of the pointer must not be used. When growth fails, the existing list is
// kept.
int qdb__add_to_oid_list(qdb_oid_list **list, int32_t oid, int32_t value, int *err)
{
    *err = 0;
    qdb_oid_list *l = *list;
    if (l == nullptr || l->count >= l->capacity) {
        int have = l == nullptr ? 0 : l->capacity;
        if (have >= QDB_OID_LIST_MAX) return fail(QDB_ERR_NO_MEMORY, err);
        // With a granule of 10 the capacity goes 10, 20, 30 and so on, cut off at
        // QDB_OID_LIST_MAX. The minimum step of 1 makes sure that there is room for the new entry.
        int want = std::min(have + std::max(granule(), 1), QDB_OID_LIST_MAX);
        auto *grown = static_cast<qdb_oid_list *>(mm__malloc(kListTag, list_bytes(want)));
        if (grown == nullptr) return fail(QDB_ERR_NO_MEMORY, err);
        std::memset(grown, 0, list_bytes(want));
        if (l != nullptr) {
            std::memcpy(grown, l, list_bytes(l->count));
            mm__free(kListTag, l);
        }
        // Set after the copy above, which brought the old capacity along. The cast narrows to 16
        // bits, so QDB_OID_LIST_MAX has to fit an int16_t.
        grown->capacity = int16_t(want);
        *list = l = grown;
    }
    l->entries[l->count] = {oid, value};
    ++l->count;
    return 1;
}

// Keeps the order of the remaining entries and does not shrink the block.
int qdb__delete_from_oid_list(qdb_oid_list *list, int index, int *err)
{
    *err = 0;
    if (list == nullptr || index < 0 || index >= list->count)
        return fail(QDB_ERR_BAD_LIST_INDEX, err);
    // The ranges overlap, hence memmove. With 5 entries and index 1, three move down; for the last
    // index the size is 0.
    std::memmove(&list->entries[index], &list->entries[index + 1],
                 sizeof(qdb_oid_entry) * size_t(list->count - index - 1));
    --list->count;
    return 1;
}

void qdb__free_oid_list(qdb_oid_list **list)
{
    if (list == nullptr || *list == nullptr) return;
    mm__free(kListTag, *list);
    *list = nullptr;
}

// Moves the entries of the second list into the first. On success *second is null and its block is
// either taken over or freed; on failure it stays with the caller, while *list may already have
// gained some entries.
int qdb__merge_oid_lists(qdb_oid_list **list, qdb_oid_list **second, int *err)
{
    *err = 0;
    if (*second == nullptr) return 1;
    if (*list == nullptr) {
        *list = *second;
        *second = nullptr;
        return 1;
    }
    const qdb_oid_list *b = *second;
    // An oid present in both lists keeps the first list's value.
    for (int i = 0; i < b->count; ++i)
        if (!holds(*list, b->entries[i].oid) &&
            !qdb__add_to_oid_list(list, b->entries[i].oid, b->entries[i].value, err))
            return 0;
    qdb__free_oid_list(second);
    return 1;
}

// Copies entry by entry, so the copy's capacity follows the current granule and not the source. A
// null or empty source gives a null copy, and a failure frees what was built.
int qdb__copy_oid_list(const qdb_oid_list *list, qdb_oid_list **copy, int *err)
{
    *err = 0;
    *copy = nullptr;
    for (int i = 0; list != nullptr && i < list->count; ++i)
        if (!qdb__add_to_oid_list(copy, list->entries[i].oid, list->entries[i].value, err)) {
            qdb__free_oid_list(copy);
            return 0;
        }
    return 1;
}
