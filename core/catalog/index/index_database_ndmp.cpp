/* NDMP position search: finds the stream position the data server gave a
 * node, in the backup's position table (a data object of type 2), without
 * loading the table: the section of the backup image section and include
 * list index asked for is chosen by its headers, then each lookup is a
 * binary search of that section's sorted entries. */
#include "core/catalog/index/index_database.h"
#include "core/catalog/index/internal/index_database_internal.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "core/objects/object_repository.h"
#include "core/objects/object_store.h"

namespace
{

constexpr const char *kHandleTag = "CVqix/NDMP position search handle";

// Seeks to an absolute offset each time, so lookups do not depend on where an earlier read left
// the file. A short read counts as failure.
bool read_at(FILE *f, int64_t at, void *out, size_t n)
{
    return fseeko(f, static_cast<off_t>(at), SEEK_SET) == 0 && std::fread(out, 1, n, f) == n;
}

// Reads big-endian words from the current position; count may be at most 4, the size of the
// buffer.
bool read_words(FILE *f, uint32_t *words, int count)
{
    unsigned char b[16];
    size_t n = static_cast<size_t>(count) * 4;
    if (std::fread(b, 1, n, f) != n) return false;
    for (int i = 0; i < count; ++i)
        words[i] = kd::qix::get_be32(b + 4 * i);
    return true;
}

/* The node number of entry i of the chosen section. */
bool node_at(const qix__ndmp_search_handle *h, int64_t i, uint64_t *node)
{
    unsigned char b[8];
    int64_t at = h->first_entry_at + i * h->entry_size;
    // A 12-byte entry starts with a 4-byte node number, a 16-byte entry with an 8-byte one, high
    // word first. The position fills the last 8 bytes in both.
    if (h->entry_size == 12) {
        if (!read_at(h->file, at, b, 4)) return false;
        *node = kd::qix::get_be32(b);
    } else {
        if (!read_at(h->file, at, b, 8)) return false;
        *node = (static_cast<uint64_t>(kd::qix::get_be32(b)) << 32) | kd::qix::get_be32(b + 4);
    }
    return true;
}

// Closes f as well, so the caller must not touch the stream afterwards.
int fail(FILE *f, int code, int *err)
{
    if (f != nullptr) std::fclose(f);
    *err = code;
    return 0;
}

} // namespace

CV_BEGIN_DECLS

int qix__ndmp_search_init(const uu_uuid *pos_uuid, int section, int include_index,
                          qix__ndmp_search_handle **handle, int *err)
{
    *err = 0;
    *handle = nullptr;
    if (pos_uuid == nullptr || uu__compare(pos_uuid, &uu__nil) == 0)
        return fail(nullptr, QIX_ERR_NDMP_NO_POS_OBJECT, err);
    FILE *f = nullptr;
    if (!qor__fetch(QOB_TYPE_POSITION, pos_uuid, &f, QOR_MODE_READ, err)) return 0;
    if (fseeko(f, 0, SEEK_END) != 0) return fail(f, ER_SYSTEM_BASE + errno, err);
    int64_t length = ftello(f);
    if (length < 0 || fseeko(f, 0, SEEK_SET) != 0) return fail(f, ER_SYSTEM_BASE + errno, err);

    qix__ndmp_search_handle h = {};
    h.pos_uuid = *pos_uuid;
    h.include_index = include_index;
    uint32_t w[3];
    if (!read_words(f, w, 2)) return fail(f, QIX_ERR_NDMP_POS_HEADER, err);
    h.version = static_cast<int>(w[0]);
    h.entry_size = static_cast<int>(w[1]);
    // Only the two entry layouts exist; any other size (or version) is not
    // a table this search can step through.
    if (w[0] < 1 || w[0] > 4 || (w[1] != 12 && w[1] != 16))
        return fail(f, QIX_ERR_NDMP_POS_HEADER, err);
    int64_t at = 8;
    if (h.version >= 3) {
        // From version 3 on, the third word is the offset of the first section and a 16-byte uuid
        // follows it. Earlier versions start their sections right after the two leading words.
        if (!read_words(f, w, 1) || std::fread(h.header_uuid, 1, 16, f) != 16 ||
            fseeko(f, static_cast<off_t>(w[0]), SEEK_SET) != 0)
            return fail(f, QIX_ERR_NDMP_POS_HEADER, err);
        h.first_section_at = w[0];
        at = w[0];
    } else {
        h.first_section_at = 8;
    }

    // A version 1 header holds only the entry count. Later ones add the first and last section
    // covered.
    const int header_words = h.version == 1 ? 1 : 3;
    const int64_t wanted = section;
    int64_t run_first = -1, n = 0;
    uint32_t count = 0;
    // Steps from header to header, with n counting those that share a first section. Version 1
    // headers name no section, so each is treated as the wanted one and include_index simply picks
    // the nth.
    for (;;) {
        if (fseeko(f, static_cast<off_t>(at), SEEK_SET) != 0 || !read_words(f, w, header_words))
            return fail(f, QIX_ERR_NDMP_INCLUDE_HEADER, err);
        count = w[0];
        int64_t first = header_words == 1 ? wanted : w[1];
        int64_t last = header_words == 1 ? wanted : w[2];
        if (first != run_first) {
            run_first = first;
            n = 0;
        }
        at += 4 * header_words;
        // The second test accepts a header that began earlier but reaches the wanted section, as
        // index 0. For section 4, a header covering 2 to 4 is index 0; the run is then set to 4
        // with n at 1, so the next header starting at 4 is index 1.
        if ((first == wanted && n == include_index) ||
            (first < wanted && last >= wanted && include_index == 0))
            break;
        at += static_cast<int64_t>(count) * h.entry_size;
        // Running past the end means a damaged table. Landing exactly on the end is caught by the
        // next header read, which is how an include_index that is too high fails.
        if (at > length) return fail(f, QIX_ERR_NDMP_INCLUDE_HEADER, err);
        if (first < last) {
            // A section that runs on into section L is the 0th of L's run.
            run_first = last;
            n = 1;
        } else {
            ++n;
        }
    }
    // The chosen section's entries must lie wholly inside the file before any are read.
    if (at + static_cast<int64_t>(count) * h.entry_size > length)
        return fail(f, QIX_ERR_NDMP_INCLUDE_HEADER, err);
    h.n_entries = count;
    h.first_entry_at = at;
    h.last_entry_at = at + (count == 0 ? 0 : static_cast<int64_t>(count - 1) * h.entry_size);
    h.file = f;
    // The outer node numbers are kept so that a search can reject a node outside them without
    // reading the file. An empty section has none and is recognised by n_entries.
    if (count > 0 && (!node_at(&h, 0, &h.first_node) || !node_at(&h, count - 1, &h.last_node)))
        return fail(f, QIX_ERR_NDMP_INCLUDE_HEADER, err);
    // From here the handle owns the open file, and qix__ndmp_search_term closes it.
    auto *made = static_cast<qix__ndmp_search_handle *>(kd::qix::alloc(kHandleTag, sizeof h));
    if (made == nullptr) return fail(f, QIX_ERR_NO_MEMORY, err);
    *made = h;
    *handle = made;
    return 1;
}

int qix__ndmp_search(qix__ndmp_search_handle *h, uint32_t node_low, uint32_t node_high,
                     int *pos_len, unsigned char *pos, int *err)
{
    *err = 0;
    // pos_len carries the buffer's capacity in and the length written out; it changes only on
    // success.
    if (pos_len == nullptr || *pos_len < QIX_NDMP_POS_BYTES) {
        *err = QIX_ERR_NDMP_POS_SHORT;
        return 0;
    }
    const uint64_t node = (static_cast<uint64_t>(node_high) << 32) | node_low;
    *err = QIX_ERR_NDMP_NO_INODE;
    // err already holds the no-inode code, so every failing return below reports that, even a
    // failed read.
    if (h->n_entries == 0 || node < h->first_node || node > h->last_node) return 0;
    // Signed bounds let hi drop to -1 when the node sorts before entry 0. For nodes 5, 9, 12, 20
    // and a search for 12, mid is 1 (9, too low), then 2, a match.
    int64_t lo = 0, hi = static_cast<int64_t>(h->n_entries) - 1;
    while (lo <= hi) {
        int64_t mid = lo + (hi - lo) / 2;
        uint64_t at_mid;
        if (!node_at(h, mid, &at_mid)) return 0;
        if (at_mid < node) {
            lo = mid + 1;
        } else if (at_mid > node) {
            hi = mid - 1;
        } else {
            int64_t at = h->first_entry_at + mid * h->entry_size + (h->entry_size - 8);
            if (!read_at(h->file, at, pos, QIX_NDMP_POS_BYTES)) return 0;
            *pos_len = QIX_NDMP_POS_BYTES;
            *err = 0;
            return 1;
        }
    }
    return 0;
}

int qix__ndmp_search_term(qix__ndmp_search_handle *h, int *err)
{
    *err = 0;
    if (h == nullptr) return 1;
    // The handle is released even if closing fails, so it must not be used again whatever the
    // result.
    if (h->file != nullptr && std::fclose(h->file) != 0) *err = ER_SYSTEM_BASE + errno;
    kd::qix::release(kHandleTag, h);
    return *err == 0;
}

CV_END_DECLS
