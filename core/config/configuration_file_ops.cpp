/* File operations on the files of any host by name kind, directory
 * listings for browsing, and the version stamp of installed components. */
#include "core/config/configuration.h"
#include "core/config/internal/configuration_internal.h"

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "core/messaging/connection_manager.h"
#include "core/messaging/internal/connection_manager_internal.h"
#include "core/util/utilities.h"
#include "platform/files/checked_calls.h"
#include "platform/memory/memory.h"

namespace
{

constexpr int kPathMax = CVCF_UPDATE_PATH_MAX;
// The blanks on both sides are part of the mark, so the digits of a stamp must start directly
// after the second one.
const char kMarker[] = " version ";

using kd::cvcf::sys_error;

// Inserts line before the first line of group that is not smaller than key.
void insert_sorted(std::vector<std::string> &group, const std::string &line)
{
    // The group must already be sorted. The order is by bytes, so "Z" comes before "a".
    auto at = group.begin();
    while (at != group.end() && *at < line)
        ++at;
    group.insert(at, line);
}

bool at_top(const char *display)
{
    return display == nullptr || display[0] == '\0' || std::strcmp(display, "/") == 0 ||
           std::strcmp(display, ".") == 0;
}

// Sorts one entry into the directories or the files. The parent entry becomes a line with a
// remark, and is left out at the top, where there is nothing to go up to.
void cvcf__read_one_dir_ent(int kind, const char *path, const char *display, const char *n,
                            std::vector<std::string> &dirs, std::vector<std::string> &files)
{
    if (std::strcmp(n, "..") == 0) {
        if (at_top(display)) return;
        const char *up = kind == CVCF_NK_DATASET    ? "../ (containing dataset)"
                         : kind == CVCF_NK_SCHEDULE ? "../ (containing schedule)"
                                                    : "../ (up one level)";
        insert_sorted(dirs, up);
        return;
    }
    struct stat st;
    std::string full = std::string(path) + "/" + n;
    // lstat does not follow links, so a link to a directory is listed among the files. An entry
    // that cannot be examined, perhaps removed meanwhile, goes there too.
    bool is_dir = lstat(full.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    if (is_dir)
        insert_sorted(dirs, std::string(n) + "/");
    else
        insert_sorted(files, n);
}

} // namespace

int cvcf__local_fileop(int operation, int kind, const char *name, int, int *err)
{
    *err = 0;
    // The range check leaves CVCF_FILEOP_IS_DIR to the default branch of the switch.
    if (operation < CVCF_FILEOP_CREATE || operation > CVCF_FILEOP_IS_DIR)
        return kd::cvcf::fail(err, CVCF_ERR_BAD_FILE_OP);
    char path[kPathMax];
    if (!cvcf__build_name(kind, name, path, sizeof path, CVCF_CREATE, err)) return 0;
    struct stat st;
    switch (operation) {
    case CVCF_FILEOP_CREATE: {
        // Made owner-only from the start when it will hold a secret: later
        // writes keep the mode they find.
        mode_t mode =
            kind == CVCF_NK_POLICY_CLASS && kd::cvcf::class_file_holds_secret(name) ? 0600 : 0644;
        // O_EXCL makes creation fail when the name already exists, so an existing file is neither
        // emptied nor given another mode.
        int fd = cs__open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
        if (fd < 0) return sys_error(err);
        close(fd);
        return 1;
    }
    case CVCF_FILEOP_DELETE:
        return cs__unlink(path) == 0 ? 1 : sys_error(err);
    case CVCF_FILEOP_MKDIR:
        return cs__mkdir(path, 0755) == 0 ? 1 : sys_error(err);
    case CVCF_FILEOP_RMDIR:
        if (cs__rmdir(path) == 0) return 1;
        // POSIX lets a system report a directory that still has entries with either of these
        // codes.
        if (errno == ENOTEMPTY || errno == EEXIST)
            return kd::cvcf::fail(err, CVCF_ERR_DIR_NOT_EMPTY);
        return sys_error(err);
    case CVCF_FILEOP_EXISTS:
        // Asks whether the file can be read, so one that is there but unreadable to the process
        // gives an error.
        return cs__access(path, R_OK) == 0 ? 1 : sys_error(err);
    case CVCF_FILEOP_IS_FILE:
        if (cs__stat(path, &st) != 0) return sys_error(err);
        return S_ISREG(st.st_mode) ? 1 : kd::cvcf::fail(err, CVCF_ERR_NOT_A_FILE);
    default:
        if (cs__stat(path, &st) != 0) return sys_error(err);
        return S_ISDIR(st.st_mode) ? 1 : kd::cvcf::fail(err, CVCF_ERR_NOT_A_DIRECTORY);
    }
}

int cvcf__fileop(const cvd_cdesc *d, int operation, int kind, const char *name, int reserved,
                 int *err)
{
    *err = 0;
    // No description means this host, and the operation then runs here without a message.
    unsigned char local = 1;
    if (d != nullptr && !cvd__is_local_ref(d, &local, err)) return 0;
    if (local) return cvcf__local_fileop(operation, kind, name, reserved, err);
    size_t nlen = name != nullptr ? std::strlen(name) : 0;
    if (CVCF_FILEOP_NAME_AT + nlen + 2 > CVD_BUFFER_SIZE)
        return kd::cvcf::fail(err, CVCF_ERR_LINE_TOO_LONG);
    // The body starts out all zero, so the bytes not set below and the NUL after the name need no
    // separate step.
    std::string body(CVCF_FILEOP_NAME_AT + nlen + 2, '\0');
    body[0] = static_cast<char>(operation);
    body[1] = static_cast<char>(kind);
    kd::cvd::put32(reinterpret_cast<unsigned char *>(&body[4]), static_cast<uint32_t>(reserved));
    if (name != nullptr) body.replace(CVCF_FILEOP_NAME_AT, nlen, name);
    // A null name is told from an empty one by the length alone: the body is then cut to
    // CVCF_FILEOP_REQ_NO_NAME_LEN.
    int length = name != nullptr ? CVCF_FILEOP_REQ_LEN + static_cast<int>(nlen)
                                 : CVCF_FILEOP_REQ_NO_NAME_LEN;
    return kd::cvcf::remote_call(d, CVCF__FILEOP_REQ_MT, length, body.data(), 0, nullptr, err);
}

// Returns one line for each entry, directories first. A directory "a" and a file "b" below the top
// give "../ (up one level)", "a/" and "b". The text has no NUL at its end; *length is its extent,
// and the caller frees it with mm__free under CVCF_DIR_LIST_TAG.
int cvcf__read_dir(int kind, const char *path, const char *display, char **data, int *length,
                   int *size, int *err)
{
    *err = 0;
    *data = nullptr;
    *length = *size = 0;
    DIR *dir = opendir(path);
    if (dir == nullptr) return sys_error(err);
    std::vector<std::string> dirs, files;
    size_t plen = std::strlen(path);
    errno = 0;
    while (dirent *d = readdir(dir)) {
        const char *n = d->d_name;
        if (std::strcmp(n, ".") == 0) continue;
        // One entry whose full path would not fit fails the whole listing, so a caller never gets
        // a list with a name silently left out.
        if (plen + 1 + std::strlen(n) >= static_cast<size_t>(kPathMax)) {
            closedir(dir);
            return kd::cvcf::fail(err, CVCF_ERR_PATH_TOO_LONG);
        }
        cvcf__read_one_dir_ent(kind, path, display, n, dirs, files);
    }
    closedir(dir);
    std::string text;
    for (const std::string &l : dirs)
        text += l + "\n";
    for (const std::string &l : files)
        text += l + "\n";
    // An empty listing succeeds with *data null and *length 0, so callers must test the pointer
    // before using or freeing it.
    if (text.empty()) return 1;
    *data = static_cast<char *>(mm__malloc(CVCF_DIR_LIST_TAG, text.size()));
    if (*data == nullptr) return kd::cvcf::fail(err, CVCF_ERR_NO_MEMORY);
    std::memcpy(*data, text.data(), text.size());
    *length = *size = static_cast<int>(text.size());
    return 1;
}

// Reads from the descriptor's current position to the end and appends to bytes without clearing
// it. The descriptor stays open for the caller to close, and after an error bytes may hold part of
// the file.
int kd::cvcf::read_whole_file(int fd, std::string &bytes, int *err)
{
    char buf[65536];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return sys_error(err);
        if (n == 0) return 1;
        bytes.append(buf, static_cast<size_t>(n));
    }
}

// Searches the whole file, as raw bytes, for the mark and up to three numbers after it. " version
// 3.2.1 (" gives 3 * 10000 + 2 * 100 + 1 = 30201.
int cvcf__file_version_stamp(const char *path, int *version, int *err)
{
    *err = 0;
    *version = 0;
    int fd = cs__open(path, O_RDONLY | O_CLOEXEC, 0);
    if (fd < 0) return sys_error(err);
    std::string bytes;
    int ok = kd::cvcf::read_whole_file(fd, bytes, err);
    close(fd);
    if (!ok) return 0;
    bool valid = false;
    int value = 0;
    size_t at = 0;
    const size_t mlen = sizeof kMarker - 1;
    for (;;) {
        size_t hit = bytes.find(kMarker, at, mlen);
        if (hit == std::string::npos) break;
        size_t p = hit + mlen;
        int nums[3] = {0, 0, 0};
        bool ok = true, stop_blank = false;
        for (int i = 0; i < 3; ++i) {
            size_t start = p;
            int v = 0;
            while (p < bytes.size() && bytes[p] >= '0' && bytes[p] <= '9')
                v = v * 10 + (bytes[p++] - '0');
            // The end of the data counts as a NUL, so a stamp in the file's last bytes is still
            // accepted.
            char after = p < bytes.size() ? bytes[p] : '\0';
            // Each number needs at least one digit and one of these characters after it. A blank
            // or NUL ends the stamp early and leaves the other parts 0, so " version 4 (" gives
            // 40000.
            if (p == start || (after != '.' && after != '_' && after != ' ' && after != '\0')) {
                ok = false;
                break;
            }
            nums[i] = v;
            ++p;
            if (after == ' ' || after == '\0') {
                stop_blank = true;
                break;
            }
        }
        if (ok && nums[0] == 0) ok = false;
        // Every hit replaces the result of the one before, so without a stamp that ends the search
        // below, the last hit in the file decides.
        valid = ok;
        value = nums[0] * 10000 + nums[1] * 100 + nums[2];
        // A stamp closed by a blank or NUL and followed by "(" or the end of the data is taken as
        // final. Any other hit lets the search go on one byte further.
        if (stop_blank && (p >= bytes.size() || bytes[p] == '(')) break;
        at = hit + 1;
    }
    if (!valid) return kd::cvcf::fail(err, CVCF_ERR_NO_VERSION_STAMP);
    *version = value;
    return 1;
}

int cvcf__local_component_version(int component, int *version, int *err)
{
    *err = 0;
    *version = 0;
    char path[CVCF_PATH_MAX];
    if (!cvcf__local_component_name(component, path, sizeof path, err)) return 0;
    return cvcf__file_version_stamp(path, version, err);
}
