// The listing and catalog routines of the read loop, and the readers of
// the payloads that describe other data (multi-section and sparse maps).
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "core/messaging/message_output.h"
#include "programs/kdndmpd/engine/internal/qtar_restore_internal.h"
#include "programs/kdndmpd/engine/qtar_index.h"

namespace
{

// Largest sparse map taken: 64 Ki pairs.
constexpr int64_t kSparseMapMax = QTAR_SPARSE_HEAD + 65536 * QTAR_SPARSE_PAIR;
// The run array is allocated and freed under this same tag.
constexpr const char *kMapTag = "QTAR/sparse map";

// The first byte is widened before its shift because a value of 0x80 or more moved up 24 bits
// would not fit a signed int. Bytes 00 00 02 01 give 513.
uint32_t be32(const unsigned char *p)
{
    return (static_cast<uint32_t>(p[0]) << 24) | (p[1] << 16) | (p[2] << 8) | p[3];
}

uint32_t le32(const unsigned char *p)
{
    return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

// Stores by shifts, so the result does not depend on the host's byte order and le32 reads the same
// value back.
void put_le32(unsigned char *p, uint32_t v)
{
    p[0] = static_cast<unsigned char>(v);
    p[1] = static_cast<unsigned char>(v >> 8);
    p[2] = static_cast<unsigned char>(v >> 16);
    p[3] = static_cast<unsigned char>(v >> 24);
}

bool has_payload_text(char type)
{
    return type == LF_LINKREC || type == LF_SYMLINKREC || type == LF_VERSION || type == LF_CWD ||
           type == LF_PATH || type == LF_SQL || type == LF_LINKRECNT;
}

// Does nothing unless an index is active. The sizes come from e.q, so a caller that works out a
// different file size must store it there first.
void catalog(qtar_read_entry &e)
{
    if (!qtar__index_active()) return;
    write_path(&e.q, e.typeflag == LF_DIR, e.typeflag);
}

} // namespace

namespace kd::qtar
{

// Returns false only when the payload could not be read. An entry whose flag is zero still
// succeeds but is not cataloged here.
bool read_multipart_entry(qtar_read_entry &e, int64_t *size, int *flag)
{
    if (!qtar__read_multipart(e.q.size, size, flag)) return false;
    // The catalog gets the file's size, not the payload's.
    e.q.size64 = *size;
    if (*flag) catalog(e);
    return true;
}

// Returns how many payload bytes were taken, which the caller subtracts before skipping the
// remainder. For runs (offset 0, length 100) and (4096, 50), *file_size becomes 4146. Without
// pairs it is 0 and e.q.size64 stays as it was.
int64_t read_sparse_entry_size(qtar_read_entry &e, int64_t *file_size)
{
    qtar_sparse_run *runs = nullptr;
    int pairs = 0;
    int64_t rest = 0;
    qtar__read_sparse_header(e.typeflag, e.q.size, &runs, &pairs, &rest);
    // The entry's size is the image's (map and runs); the file ends where
    // its last run does (an empty run marks a hole at the end).
    *file_size = pairs > 0 ? runs[pairs - 1].offset + runs[pairs - 1].length : 0;
    if (pairs > 0) e.q.size64 = *file_size;
    qtar__free(runs, kMapTag);
    return e.q.size - rest;
}

} // namespace kd::qtar

// The payload starts with the file size as two big-endian words, high word first, followed by the
// flag byte at offset 8. A payload outside the accepted range is skipped, with size and flag set
// to zero.
extern "C" int qtar__read_multipart(int32_t payload, int64_t *size, int *flag)
{
    if (payload < QTAR_MULTIPART_PAYLOAD || payload > QTAR_RECORD) {
        *size = 0;
        *flag = 0;
        return skip_file(payload > 0 ? payload : 0);
    }
    unsigned char buf[QTAR_RECORD + 1];
    if (read_from_archive(payload, reinterpret_cast<char *>(buf)) == nullptr) return 0;
    *size = static_cast<int64_t>((static_cast<uint64_t>(be32(buf)) << 32) | be32(buf + 4));
    *flag = buf[8];
    return 1;
}

// Swaps whole words in place; up to three trailing bytes are left alone.
extern "C" void qtar__ntoh_sparse_map(unsigned char *map, int length)
{
    for (int at = 0; at + 4 <= length; at += 4)
        put_le32(map + at, be32(map + at));
}

extern "C" int qtar__read_sparse_header(int typeflag, int64_t size, qtar_sparse_run **runs,
                                        int *pairs, int64_t *rest)
{
    *runs = nullptr;
    *pairs = 0;
    *rest = 0;
    // Too short for the head: the whole payload is skipped and *rest stays 0, so the caller counts
    // all of it as consumed.
    if (size < QTAR_SPARSE_HEAD) {
        skip_file(size);
        return 0;
    }
    unsigned char head[QTAR_RECORD + 1];
    const int first = static_cast<int>(std::min<int64_t>(size, QTAR_RECORD));
    if (read_from_archive(first, reinterpret_cast<char *>(head)) == nullptr) return 0;
    // Only the length word is decoded at this point, since it must be checked before the rest of
    // the map is read.
    const uint32_t length = typeflag == LF_SPARSENBO ? be32(head) : le32(head);
    // The map fills whole records, so a length one byte over a record takes two. The sum is done
    // in 64 bits so that a huge length cannot wrap.
    const int64_t map_records =
        (static_cast<int64_t>(length) + QTAR_RECORD - 1) / QTAR_RECORD * QTAR_RECORD;
    // A map that claims more than its entry carries, or than any file needs,
    // is not read: its records are taken as far as the entry goes.
    if (length < QTAR_SPARSE_HEAD || (length - QTAR_SPARSE_HEAD) % QTAR_SPARSE_PAIR != 0 ||
        map_records > size || length > kSparseMapMax) {
        *rest = size - first;
        return 0;
    }
    std::vector<unsigned char> map(static_cast<size_t>(map_records) + 1);
    // The checks above ensure that at least one full record was present, so first equals
    // QTAR_RECORD here and the copy fits the map.
    std::memcpy(map.data(), head, static_cast<size_t>(first));
    if (map_records > first &&
        read_from_archive(static_cast<int>(map_records - first),
                          reinterpret_cast<char *>(map.data() + first)) == nullptr)
        return 0;
    // After this, both map types are little-endian and the loop below needs only le32.
    if (typeflag == LF_SPARSENBO) qtar__ntoh_sparse_map(map.data(), static_cast<int>(length));
    const int n = static_cast<int>((length - QTAR_SPARSE_HEAD) / QTAR_SPARSE_PAIR);
    *rest = size - map_records;
    // The extra element keeps the request non-zero for a map without pairs. The caller owns the
    // array and must free it.
    auto *out = static_cast<qtar_sparse_run *>(
        qtar__malloc(sizeof(qtar_sparse_run) * static_cast<size_t>(n + 1), kMapTag));
    if (out == nullptr) return 0;
    // Runs (0, 100) and (4096, 50) leave end at 4146 and data at 150; the map is sound only if 150
    // bytes remain after it.
    int64_t end = 0, data = 0;
    bool sound = true;
    for (int i = 0; i < n; i++) {
        const unsigned char *p = map.data() + QTAR_SPARSE_HEAD + i * QTAR_SPARSE_PAIR;
        out[i].offset = le32(p);
        out[i].length = le32(p + 4);
        if (out[i].offset < end) sound = false; // runs ascend and never overlap
        end = out[i].offset + out[i].length;
        data += out[i].length;
    }
    if (data != *rest) sound = false;
    *runs = out;
    *pairs = n;
    // An unsound map returns 0 but still hands over its runs, so the array must be freed in that
    // case too.
    return sound ? 1 : 0;
}

extern "C" int qtar__list_archive_entry(void *entry, int *result)
{
    qtar_read_entry &e = *static_cast<qtar_read_entry *>(entry);
    const qtar_engine_settings *st = qtar__engine_settings();
    *result = 0;
    if (e.typeflag == LF_TRVQMT_V2) {
        int is_ustar = 0;
        if (st->verbose >= 2) qtar__decode_header(e.header, &e.q, &is_ustar, 0);
        int64_t bytes = 0;
        // The length is known only once the closing record, one that starts with 48 zero bytes, is
        // found. That record is counted too: three records before it give four records' worth of
        // bytes.
        for (;;) {
            char *r = qtar__current_record();
            if (r == nullptr) {
                cverror("list_qmt_archive:    unexpected EOF on backup image file\n");
                kd::qtar::restore_state().eof = true;
                return 1;
            }
            static const char zeros[48] = {};
            // Tested before the record is given up on the next line, as r should not be read after
            // that.
            const bool last = std::memcmp(r, zeros, sizeof zeros) == 0;
            qtar__use_records(r + QTAR_RECORD - 1);
            bytes += QTAR_RECORD;
            if (last) break;
        }
        qtar__list_entry(e.header, 1, &e.q, bytes, nullptr);
        return 1;
    }
    int is_ustar = 0;
    // The index needs the decoded fields even when the listing is terse, because catalog works
    // from e.q.
    if (st->verbose >= 2 || st->index) qtar__decode_header(e.header, &e.q, &is_ustar, 0);
    int64_t consumed = 0;
    // The upper bound keeps the text within its buffer. Empty or longer text falls through and is
    // listed without it.
    if (has_payload_text(e.typeflag) && e.q.size > 0 && e.q.size <= QTAR_ENTRY_PATH_MAX) {
        char text[QTAR_ENTRY_PATH_MAX + 1];
        if (read_from_archive(e.q.size, text) == nullptr) return 1;
        consumed = e.q.size;
        qtar__list_entry(e.header, 1, &e.q, e.q.size, text);
    } else if (e.typeflag == LF_SPARSE || e.typeflag == LF_SPARSENBO) {
        int64_t real = 0;
        consumed = kd::qtar::read_sparse_entry_size(e, &real);
        qtar__list_entry(e.header, 1, &e.q, real, nullptr);
    } else if (e.typeflag == LF_MULTIPART) {
        int64_t size = 0;
        int flag = 0;
        if (!qtar__read_multipart(e.q.size, &size, &flag)) return 1;
        consumed = e.q.size;
        e.q.size64 = size;
        // A section with a zero flag is listed only from verbose level 3 up.
        if (flag || st->verbose >= 3) qtar__list_entry(e.header, 1, &e.q, size, nullptr);
    } else if (!e.section) {
        qtar__list_entry(e.header, 1, &e.q, e.q.size, nullptr);
    }
    if (!e.section) catalog(e);
    // Only what the branches above have not read is skipped; subtracting nothing would run into
    // the next entry.
    skip_file(kd::qtar::data_bytes(e) - consumed);
    return 1;
}

extern "C" int qtar__index_archive_entry(void *entry, int *result)
{
    qtar_read_entry &e = *static_cast<qtar_read_entry *>(entry);
    *result = 0;
    int is_ustar = 0;
    // Decoded unconditionally, since each catalog call below depends on e.q.
    qtar__decode_header(e.header, &e.q, &is_ustar, 0);
    if (e.typeflag == LF_TRVQMT_V2) {
        catalog(e);
        skip_qmt_file();
        return 1;
    }
    int64_t consumed = 0;
    if (e.typeflag == LF_MULTIPART) {
        int64_t size = 0;
        int flag = 0;
        // This call catalogs the entry itself, so the branch has no catalog call of its own.
        if (!kd::qtar::read_multipart_entry(e, &size, &flag)) return 1;
        consumed = e.q.size;
    } else if (e.typeflag == LF_SPARSE || e.typeflag == LF_SPARSENBO) {
        int64_t real = 0;
        consumed = kd::qtar::read_sparse_entry_size(e, &real);
        // Must follow the map read, which puts the expanded file size into e.q.size64.
        catalog(e);
    } else if (!e.section) {
        catalog(e);
    }
    // For plain entries consumed is still 0, so all their data is passed over.
    skip_file(kd::qtar::data_bytes(e) - consumed);
    return 1;
}
