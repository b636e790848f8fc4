// The update status file between the daemon and its updater: a result
// word, then length-first records of update requests. Every length is
// checked against what the file still holds before anything is allocated.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "programs/kdixd/internal/index_daemon_internal.h"

namespace
{

// A 4-byte length and eight 4-byte words make 36 bytes, so a path starts at offset 36.
constexpr uint32_t kFixed = 4 + 32;
// Paths are file names below the index directory root.
constexpr uint32_t kLongestRecord = kFixed + 4096;

// Copying with memcpy avoids alignment trouble and keeps the host's byte order, which suits a file
// shared by two processes on one machine.
void put32(unsigned char *at, uint32_t v)
{
    std::memcpy(at, &v, 4);
}

uint32_t get32(const unsigned char *at)
{
    uint32_t v;
    std::memcpy(&v, at, 4);
    return v;
}

// write may take fewer bytes than asked, so the loop moves on by what was accepted and retries
// after a signal. A zero return is an error, since looping on it might never end.
bool write_all(int fd, const unsigned char *b, size_t n, int *err)
{
    while (n > 0) {
        ssize_t w = write(fd, b, n);
        if (w < 0 && errno == EINTR) continue;
        if (w < 0) return *err = ER_SYSTEM_BASE + errno, false;
        if (w == 0) return *err = IXD_ERR_SHORT_WRITE, false;
        b += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

// Reads exactly n bytes; a short file is IXD_ERR_PREMATURE_EOF.
bool read_all(int fd, unsigned char *b, size_t n, int *err)
{
    while (n > 0) {
        ssize_t r = read(fd, b, n);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return *err = ER_SYSTEM_BASE + errno, false;
        if (r == 0) return *err = IXD_ERR_PREMATURE_EOF, false;
        b += r;
        n -= static_cast<size_t>(r);
    }
    return true;
}

} // namespace

FSP_BEGIN_DECLS

int ixd__write_status_record(int fd, const ixd_update_request *r, int *err)
{
    // The terminator is counted, so "abc" gives a record of 36 + 4 = 40 bytes. A null path adds
    // nothing and an empty one adds 1, which lets the reader tell them apart.
    size_t path = r->path != nullptr ? std::strlen(r->path) + 1 : 0;
    // Checked before anything is copied, because b has room for just the longest record.
    if (kFixed + path > kLongestRecord) return *err = IXD_ERR_PREMATURE_EOF, 0;
    unsigned char b[kLongestRecord];
    put32(b, static_cast<uint32_t>(kFixed + path));
    // Word i lands at offset 4 + 4 * i, so type is at 8, value at 16 and result at 32.
    // ixd__read_status_records uses these same offsets, so both must change together. The words at
    // 4 and 12 are written as zero and not read.
    uint32_t words[8] = {0,        static_cast<uint32_t>(r->type),
                         0,        r->value,
                         r->flags, r->spare[0],
                         r->spare[1], static_cast<uint32_t>(r->result)};
    for (int i = 0; i < 8; i++) put32(b + 4 + 4 * i, words[i]);
    if (path != 0) std::memcpy(b + kFixed, r->path, path);
    return write_all(fd, b, kFixed + path, err) ? 1 : 0;
}

// Overwrites the first four bytes in place, leaves existing records alone and ends with the offset
// at 4, where the records begin.
int ixd__write_status_result(int fd, int result, int *err)
{
    unsigned char b[4];
    put32(b, static_cast<uint32_t>(result));
    if (lseek(fd, 0, SEEK_SET) != 0) return *err = ER_SYSTEM_BASE + errno, 0;
    return write_all(fd, b, 4, err) ? 1 : 0;
}

// Reading starts at the current offset, so the caller must first seek past the result word. The
// caller owns the returned list; on failure it gets null, not a partial list.
int ixd__read_status_records(int fd, ixd_update_request **list, int *err)
{
    *list = nullptr;
    ixd_update_request **tail = list;
    // The end is measured once, and the offset is then put back for reading.
    off_t here = lseek(fd, 0, SEEK_CUR), end = lseek(fd, 0, SEEK_END);
    if (here < 0 || end < 0 || lseek(fd, here, SEEK_SET) != here)
        return *err = ER_SYSTEM_BASE + errno, 0;
    auto fail = [&](int e) {
        ixd__free_request_list(*list);
        *list = nullptr;
        *err = e;
        return 0;
    };
    // Fewer than 36 leftover bytes cannot hold a record and are ignored without an error.
    while (end - here >= static_cast<off_t>(kFixed)) {
        unsigned char b[kLongestRecord];
        if (!read_all(fd, b, kFixed, err)) return fail(*err);
        uint32_t length = get32(b);
        // A record that claims less than its fixed part ends the list; one
        // that claims more than the file holds, or an unended path, is
        // damage.
        if (length < kFixed) break;
        // Tested before the rest is read, which keeps the read inside b. With here at 4 and end at
        // 50, a claimed length of 47 fails because only 46 bytes remain.
        if (length > kLongestRecord || static_cast<off_t>(length) > end - here)
            return fail(IXD_ERR_PREMATURE_EOF);
        if (!read_all(fd, b + kFixed, length - kFixed, err)) return fail(*err);
        here += length;
        // The first '\0' must also be the last byte, so strdup below copies the whole path and
        // cannot run past the record.
        if (length > kFixed && (b[length - 1] != '\0' ||
                                std::memchr(b + kFixed, '\0', length - kFixed) != b + length - 1))
            return fail(IXD_ERR_PREMATURE_EOF);
        auto *r = new (std::nothrow) ixd_update_request{};
        if (r == nullptr) return fail(IXD_ERR_NO_MEMORY);
        r->type = static_cast<int>(get32(b + 8));
        r->value = get32(b + 16);
        r->flags = get32(b + 20);
        r->spare[0] = get32(b + 24);
        r->spare[1] = get32(b + 28);
        r->result = static_cast<int>(get32(b + 32));
        if (length > kFixed && (r->path = strdup(reinterpret_cast<char *>(b + kFixed))) == nullptr) {
            // The record is not linked in yet and its path is null, so fail would not free it and
            // a plain delete is enough.
            delete r;
            return fail(IXD_ERR_NO_MEMORY);
        }
        *tail = r;
        tail = &r->next;
    }
    return 1;
}

// Paths are released with free and records with delete, so requests given to this function must be
// allocated with malloc or strdup and with new respectively. A null list is fine.
void ixd__free_request_list(ixd_update_request *list)
{
    while (list != nullptr) {
        ixd_update_request *next = list->next;
        std::free(list->path);
        delete list;
        list = next;
    }
}

FSP_END_DECLS
