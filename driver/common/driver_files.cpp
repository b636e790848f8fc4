/* The name=value files of the name store, the device keys and the device
 * map: small, read whole, never through a link. */
#include "driver/internal/driver_internal.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kd::drv
{

namespace
{

// Turns small name=value files into a map and back, working relative to an already open folder
// descriptor. Reading takes the whole file first and parses it afterwards, so an oversized file
// yields no values. Writing builds the full text in memory, then either replaces a file through a
// temporary one or creates a file that must not exist yet. Failures return false with an errno
// value in *error.
constexpr size_t kFileMax = 4096;

// Accepts 1 to 32 letters; the cast keeps bytes above 127 from reaching isalpha as negative
// numbers.
bool value_name(const std::string &s)
{
    if (s.empty() || s.size() > 32) return false;
    for (char c : s)
        if (!std::isalpha(static_cast<unsigned char>(c))) return false;
    return true;
}

std::string body_of(const Values &values)
{
    std::string body;
    for (const auto &[name, value] : values)
        body += name + "=" + value + "\n";
    return body;
}

bool write_all(int fd, const std::string &body, int *error)
{
    size_t done = 0;
    while (done < body.size()) {
        ssize_t n = ::write(fd, body.data() + done, body.size() - done);
        if (n < 0) {
            // An interrupted write moved nothing, so the same remainder is tried again.
            if (errno == EINTR) continue;
            *error = errno;
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

} // namespace

int open_dir(const std::string &path)
{
    return ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

bool read_values(int dir_fd, const char *name, Values *values, int *error)
{
    // Cleared before the open, so a failed read leaves an empty map and not old values.
    values->clear();
    // O_NONBLOCK keeps the open from hanging on a FIFO, which the regular-file test below then
    // turns away.
    int fd = ::openat(dir_fd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        *error = errno;
        return false;
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        *error = EINVAL;
        ::close(fd);
        return false;
    }
    std::string body;
    char buf[1024];
    ssize_t n;
    // Reading stops once the body passes the limit: 4096 bytes are accepted, 4097 give EFBIG.
    while (body.size() <= kFileMax && (n = ::read(fd, buf, sizeof buf)) > 0)
        body.append(buf, static_cast<size_t>(n));
    ::close(fd);
    if (body.size() > kFileMax) {
        *error = EFBIG;
        return false;
    }
    size_t at = 0;
    while (at < body.size()) {
        size_t end = body.find('\n', at);
        // The last line may lack its newline.
        if (end == std::string::npos) end = body.size();
        std::string line = body.substr(at, end - at);
        at = end + 1;
        size_t eq = line.find('=');
        if (eq == std::string::npos) continue;
        std::string key = line.substr(0, eq);
        // The split is at the first '=', so "a=b=c" gives a the value "b=c"; a repeated name keeps
        // its last value.
        if (value_name(key)) (*values)[key] = line.substr(eq + 1);
    }
    return true;
}

bool write_values(int dir_fd, const char *name, const Values &values, int *error)
{
    // For the name "map" this is ".map.new". It lies in the same folder, so the rename replaces
    // the old file in one step, and a leftover is unlinked first because O_EXCL would fail on it.
    std::string tmp = std::string(".") + name + ".new";
    ::unlinkat(dir_fd, tmp.c_str(), 0);
    int fd = ::openat(dir_fd, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) {
        *error = errno;
        return false;
    }
    bool ok = write_all(fd, body_of(values), error);
    // A close error counts only if the writes went well, so the first error is the one reported.
    if (::close(fd) != 0 && ok) {
        *error = errno;
        ok = false;
    }
    if (ok && ::renameat(dir_fd, tmp.c_str(), dir_fd, name) != 0) {
        *error = errno;
        ok = false;
    }
    if (!ok) ::unlinkat(dir_fd, tmp.c_str(), 0);
    return ok;
}

bool create_values(int dir_fd, const char *name, const Values &values, int *error)
{
    int fd = ::openat(dir_fd, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) {
        *error = errno;
        return false;
    }
    bool ok = write_all(fd, body_of(values), error);
    if (::close(fd) != 0 && ok) {
        *error = errno;
        ok = false;
    }
    // The file was created by this call, so removing a partial one cannot hit somebody else's.
    if (!ok) ::unlinkat(dir_fd, name, 0);
    return ok;
}

} // namespace kd::drv
