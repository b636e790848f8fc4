/* Local ascii index files: the files a backup writes its index data into,
 * named by the backup's date and a sequence number in the client's index
 * directory, and reopened or given a new checkpoint line when a backup or
 * an index stream restarts. */
#include "core/catalog/index/index_database.h"
#include "core/catalog/index/internal/index_database_internal.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/config/configuration.h"

namespace
{

constexpr const char *kPathTag = "CVqix/index pathname";
constexpr int kPathMax = 1023;

enum class Opened { ok, exists, failed };

// Shifts an errno value by a fixed base, so system errors and the QIX_ERR codes can be returned
// through the same err argument.
int sys_err(int e)
{
    return ER_SYSTEM_BASE + e;
}

/* Opens path read-write as a buffered stream. size < 0 opens an existing
 * file as it stands; size >= 0 creates a missing one (exclusive: it must
 * not exist yet) and sets its length. An existing file under exclusive
 * creation is not a failure: the caller tries the next name. */
Opened open_stream(const char *path, bool exclusive, bool unlink_first, int64_t size, FILE **out,
                   int *err, bool nofollow = false)
{
    *out = nullptr;
    // A file that is already missing is what the caller wanted, so ENOENT passes.
    if (unlink_first && unlink(path) != 0 && errno != ENOENT) {
        *err = sys_err(errno);
        return Opened::failed;
    }
    int flags = O_RDWR | O_CLOEXEC | (nofollow ? O_NOFOLLOW : 0);
    if (size >= 0) flags |= O_CREAT | (exclusive ? O_EXCL : 0);
    int fd = open(path, flags, 0644);
    if (fd < 0) {
        // err is left untouched here, so a caller that treats an existing file as a failure has to
        // supply its own code.
        if (errno == EEXIST && exclusive) return Opened::exists;
        *err = sys_err(errno);
        return Opened::failed;
    }
    // Setting the length works both ways: 0 empties an existing file, a smaller size cuts off its
    // tail, and a larger one extends it with zero bytes.
    if (size >= 0 && ftruncate(fd, static_cast<off_t>(size)) != 0) {
        *err = sys_err(errno);
        close(fd);
        return Opened::failed;
    }
    // "r+" matches O_RDWR and does not truncate. Once fdopen succeeds the stream owns the
    // descriptor, so only the failure path closes it directly.
    FILE *f = fdopen(fd, "r+");
    if (f == nullptr) {
        *err = sys_err(errno);
        close(fd);
        return Opened::failed;
    }
    *out = f;
    return Opened::ok;
}

char *copy_path(const char *text)
{
    size_t n = std::strlen(text) + 1;
    auto *p = static_cast<char *>(kd::qix::alloc(kPathTag, n));
    if (p != nullptr) std::memcpy(p, text, n);
    return p;
}

/* "YY.MM.DD" of t in local time. */
void date_stem(time_t t, char *out, size_t size)
{
    struct tm tm_local = {};
    localtime_r(&t, &tm_local);
    // tm_year counts from 1900 and tm_mon from 0: 5 March 2024 has 124 and 2, and becomes
    // "24.03.05".
    std::snprintf(out, size, "%02d.%02d.%02d", tm_local.tm_year % 100, tm_local.tm_mon + 1,
                  tm_local.tm_mday);
}

// out must hold kPathMax + 1 bytes. snprintf returns the length it needed, so a result above
// kPathMax means the path was cut and must not be used.
bool join(char *out, const char *dir, const char *leaf, int *err)
{
    int n = std::snprintf(out, kPathMax + 1, "%s/%s", dir, leaf);
    if (n < 0 || n > kPathMax) {
        *err = QIX_ERR_PATH_TOO_LONG;
        return false;
    }
    return true;
}

} // namespace

CV_BEGIN_DECLS

int qix__local_index_dir(const uu_uuid *client, char *dir, int *err)
{
    *err = 0;
    char rel[40];
    cvcf__make_obj_rel_path(client, nullptr, rel);
    return cvcf__build_name(CVCF_NK_HOST_HISTORY, rel, dir, kPathMax + 1, CVCF_CREATE, err);
}

int qix__local_make_ascii_index(const uu_uuid *client, time_t backup_time, int raw, char **path,
                                FILE **index, FILE **vdw, int *err)
{
    return kd::qix::make_ascii_index(client, backup_time, raw, path, index, vdw, false, err);
}

int qix__local_reopen_ascii_index(const char *path, uint32_t size_low, int32_t size_high,
                                  uint32_t offset_low, int32_t offset_high, FILE **stream, int *err)
{
    return kd::qix::reopen_ascii_index(path, size_low, size_high, offset_low, offset_high, stream,
                                       false, err);
}

CV_END_DECLS

int kd::qix::make_ascii_index(const uu_uuid *client, time_t backup_time, int raw, char **path,
                              FILE **index, FILE **vdw, bool nofollow, int *err)
{
    *err = 0;
    *index = nullptr;
    if (vdw != nullptr) *vdw = nullptr;
    char dir[kPathMax + 1];
    // path is both input and output. Null or empty selects the client's index directory, an
    // existing directory is used in its place, and anything else, including a name that does not
    // exist yet, is taken as the index file.
    if (*path != nullptr && **path != '\0') {
        struct stat st;
        if (stat(*path, &st) != 0 || !S_ISDIR(st.st_mode)) {
            // A named file is the index file itself, started afresh.
            return open_stream(*path, false, false, 0, index, err, nofollow) == Opened::ok;
        }
        if (std::strlen(*path) > kPathMax) {
            *err = QIX_ERR_PATH_TOO_LONG;
            return 0;
        }
        std::strcpy(dir, *path);
    } else if (!qix__local_index_dir(client, dir, err)) {
        return 0;
    }
    char date[32], leaf[64], file[kPathMax + 1];
    date_stem(backup_time, date, sizeof date);
    for (int n = 0;; ++n) {
        // Stops before ++n could overflow.
        if (n == INT_MAX) {
            *err = sys_err(EEXIST);
            return 0;
        }
        std::snprintf(leaf, sizeof leaf, raw ? "%s.$raw.%d" : "%s.%d", date, n);
        if (!join(file, dir, leaf, err)) return 0;
        Opened o = open_stream(file, true, false, 0, index, err, nofollow);
        if (o == Opened::failed) return 0;
        if (o == Opened::exists) continue;
        // The caller receives a newly allocated path. A directory string passed in is not released
        // here, so the caller must keep its own pointer to it if it needs freeing.
        char *named = copy_path(file);
        if (named == nullptr) {
            std::fclose(*index);
            *index = nullptr;
            // Removes the file just created, so a failed call does not use up a number.
            unlink(file);
            *err = QIX_ERR_NO_MEMORY;
            return 0;
        }
        *path = named;
        if (!raw) return 1;
        // The volume data file shares the raw file's number; a stale one of
        // that number belongs to no live raw file and is replaced.
        std::snprintf(leaf, sizeof leaf, "%s.$vdw.%d", date, n);
        FILE *v = nullptr;
        if (!join(file, dir, leaf, err) ||
            open_stream(file, true, true, 0, &v, err, nofollow) != Opened::ok) {
            // join and a failed open set err themselves; only the result "exists" arrives here
            // with err still 0.
            if (*err == 0) *err = sys_err(EEXIST);
            return 0;
        }
        // The volume data file is created even when the caller did not ask for its stream; it is
        // then closed empty.
        if (vdw != nullptr)
            *vdw = v;
        else
            std::fclose(v);
        return 1;
    }
}

int kd::qix::reopen_ascii_index(const char *path, uint32_t size_low, int32_t size_high,
                                uint32_t offset_low, int32_t offset_high, FILE **stream,
                                bool nofollow, int *err)
{
    *err = 0;
    *stream = nullptr;
    // A negative size_high means keep the present length and continue at the end, in which case
    // the offset arguments are ignored. Otherwise the halves are joined: high 1 and low 0 give
    // 4294967296.
    int64_t size = size_high < 0
                       ? -1
                       : static_cast<int64_t>((static_cast<uint64_t>(size_high) << 32) | size_low);
    FILE *f = nullptr;
    if (open_stream(path, false, false, size, &f, err, nofollow) != Opened::ok) return 0;
    int rc;
    if (size < 0) {
        rc = fseeko(f, 0, SEEK_END);
    } else {
        // The file has already been set to size at this point, so writing resumes at offset within
        // a file of known length.
        int64_t offset =
            static_cast<int64_t>((static_cast<uint64_t>(offset_high) << 32) | offset_low);
        rc = fseeko(f, static_cast<off_t>(offset), SEEK_SET);
    }
    if (rc != 0) {
        *err = sys_err(errno);
        std::fclose(f);
        return 0;
    }
    *stream = f;
    return 1;
}

CV_BEGIN_DECLS

int qix__local_set_ckpt_uuid(FILE *stream, const uu_uuid *uuid, int *err)
{
    *err = 0;
    // The stream's position is remembered and restored at the end, so a writer in the middle of
    // the file can carry on where it was.
    off_t back = ftello(stream);
    if (back < 0 || fseeko(stream, 0, SEEK_SET) != 0) {
        *err = sys_err(errno);
        return 0;
    }
    char line[128];
    bool first = std::fgets(line, sizeof line, stream) != nullptr;
    off_t second = first ? ftello(stream) : -1;
    // Only a second line beginning with 'C' is replaced. If there is none, the file stays as it is
    // and the call still succeeds.
    if (first && second >= 0 && std::fgets(line, sizeof line, stream) != nullptr &&
        line[0] == 'C') {
        char text[40];
        uu__to_string(uuid, text);
        // Returns to the start of the second line; a stream open for update also needs a seek
        // between reading and writing. The text is written over the old line and nothing after it
        // moves, so the old line must have the same length.
        if (fseeko(stream, second, SEEK_SET) != 0) {
            *err = sys_err(errno);
            return 0;
        }
        std::fprintf(stream, "C%s\n", text);
    }
    if (fseeko(stream, back, SEEK_SET) != 0) {
        *err = sys_err(errno);
        return 0;
    }
    return 1;
}

// Number 0 gives the plain suffix, while 3 adds ".3" after it. Returns 0 when the name did not
// fit, and name then holds a shortened path.
int qix__set_aside_name(const char *path, int n, char *name, size_t size)
{
    const int len = n == 0 ? std::snprintf(name, size, "%s" QIX_SET_ASIDE_SUFFIX, path)
                           : std::snprintf(name, size, "%s" QIX_SET_ASIDE_SUFFIX ".%d", path, n);
    return len >= 0 && static_cast<size_t>(len) < size;
}

CV_END_DECLS
