/* Two files' bytes compared without holding them: streamed, and over the
 * holes both have without reading them (a sparse file of a gibibyte would
 * otherwise be paged in as zeros twice). Header only. */
#ifndef KD_TESTSUPPORT_FILE_COMPARE_H
#define KD_TESTSUPPORT_FILE_COMPARE_H

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace kd_test
{

// Where data starts at or after at: the size when only a hole is left, at
// itself when the file system does not say.
inline off_t next_data(int fd, off_t at, off_t size)
{
    const off_t data = lseek(fd, at, SEEK_DATA);
    return data >= 0 ? data : errno == ENXIO ? size : at;
}

inline bool same_bytes(const std::string &a, const std::string &b)
{
    const int fa = open(a.c_str(), O_RDONLY | O_CLOEXEC),
              fb = open(b.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat sa = {}, sb = {};
    bool same = fa >= 0 && fb >= 0 && fstat(fa, &sa) == 0 && fstat(fb, &sb) == 0 &&
                sa.st_size == sb.st_size;
    std::vector<char> ba(1 << 20), bb(1 << 20);
    for (off_t at = 0; same && at < sa.st_size;) {
        at = std::min(next_data(fa, at, sa.st_size), next_data(fb, at, sa.st_size));
        const auto want = static_cast<size_t>(std::min<off_t>(sa.st_size - at, off_t(ba.size())));
        if (want == 0) break;
        same = pread(fa, ba.data(), want, at) == ssize_t(want) &&
               pread(fb, bb.data(), want, at) == ssize_t(want) &&
               std::memcmp(ba.data(), bb.data(), want) == 0;
        at += off_t(want);
    }
    if (fa >= 0) close(fa);
    if (fb >= 0) close(fb);
    return same;
}

} // namespace kd_test

#endif
