/* Buffered streams with 64-bit positions. Streams are binary on this
 * platform: a line end takes one byte in the buffer and on disk alike. */
#include <cerrno>
#include <cstdio>
#include <sys/stat.h>

#include "platform/files/checked_calls.h"
#include "platform/files/file_io.h"

// Passes streams to the C library with file positions of 64 bits, which a seek receives as two
// halves. The calls that take a stream answer a null one with -1 and EINVAL.
FILE *fs__fopen64(const char *path, const char *mode)
{
    return cs__fopen(path, mode);
}

int fs__fseek64(FILE *stream, uint32_t offset_low, int32_t offset_high, int whence)
{
    if (stream == nullptr || whence < FS_SEEK_SET || whence > FS_SEEK_END) {
        errno = EINVAL;
        return -1;
    }
    // Indexed by whence, so the FS_SEEK codes have to be 0, 1 and 2 in this order.
    static const int how[] = {SEEK_SET, SEEK_CUR, SEEK_END};
    // The high half carries the sign: -1 with 0xFFFFFFFE makes -2.
    off_t offset = static_cast<off_t>(
        (static_cast<uint64_t>(static_cast<uint32_t>(offset_high)) << 32) | offset_low);
    return fseeko(stream, offset, how[whence]) == 0 ? 0 : -1;
}

int64_t fs__ftell64(FILE *stream)
{
    if (stream == nullptr) {
        errno = EINVAL;
        return -1;
    }
    return ftello(stream);
}

int fs__sstat64(FILE *stream, fs__stat_record *record)
{
    struct stat st;
    if (stream == nullptr) {
        errno = EINVAL;
        return -1;
    }
    // Describes the file as the kernel has it; output still in the stream's buffer is not in the
    // size.
    if (fstat(fileno(stream), &st) != 0) return -1;
    record->size = st.st_size;
    record->mode = st.st_mode;
    record->mtime = static_cast<uint32_t>(st.st_mtime);
    record->ctime = static_cast<uint32_t>(st.st_ctime);
    return 0;
}
