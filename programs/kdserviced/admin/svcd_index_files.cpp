// The files of the index-update queue: each client host's last cleanup
// file, and the queue's own state file, so that an import this daemon
// acknowledged is not lost when it is killed.
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

#include "core/config/configuration.h"
#include "core/util/utilities.h"
#include "platform/errors/errors.h"
#include "platform/files/checked_calls.h"
#include "programs/kdserviced/internal/svcd_index.h"
#include "programs/kdserviced/internal/svcd_internal.h"

namespace kd::svc
{

namespace
{

// What a reader takes of the last cleanup file.
constexpr size_t kLastCleanupMax = 127;
// The first line of the state file; a file with another is not ours.
constexpr char kStateHeader[] = "kdserviced index-update queue 1";
// The longest state file taken in: far more than any queue of a domain.
constexpr off_t kStateFileMax = 16 * 1024 * 1024;

// Call it straight after the failing call, since any library call in between may change errno.
// Callers compare the sum, so a missing file must come out as exactly ER_SYSTEM_BASE + ENOENT.
int system_error()
{
    return ER_SYSTEM_BASE + errno;
}

// A short write is continued from where it stopped, and an interrupted one is repeated. A write
// that takes nothing counts as EIO, so the loop cannot spin.
bool write_all(int fd, const std::string &text, int *err)
{
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            *err = n < 0 ? system_error() : ER_SYSTEM_BASE + EIO;
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

// The field order here must match the extraction order in parse_request, and a changed layout
// needs a new header line.
std::string queue_text()
{
    std::string text = std::string(kStateHeader) + "\n";
    // Five ints of up to 11 characters, a long long of up to 20, six spaces, the newline and the
    // terminator take 83 bytes, which leaves 77 for the host.
    char line[160];
    for (const IndexRequest &r : index_queue().requests) {
        char host[UU_STRING_SIZE] = "";
        uu__to_string(&r.host, host);
        // An updating request is idle again once this daemon is: the kdixd
        // that ran it went with it.
        std::snprintf(line, sizeof line, "%d %d %d %lld %d %d %s\n", r.type, r.priority,
                      r.reported_state, static_cast<long long>(r.do_after), r.fail_code,
                      r.fail_value, host);
        text += line;
    }
    return text;
}

// Accepts exactly seven fields; an eighth refuses the line. *r may be partly filled when this
// returns false, so use it only on true.
bool parse_request(const std::string &line, IndexRequest *r)
{
    std::istringstream in(line);
    long long do_after = 0;
    std::string host, extra;
    if (!(in >> r->type >> r->priority >> r->reported_state >> do_after >> r->fail_code >>
          r->fail_value >> host) ||
        (in >> extra))
        return false;
    if ((r->type != kQixImport && r->type != kQixCleanup) || (r->priority != 0 && r->priority != 1))
        return false;
    int err = 0;
    r->do_after = static_cast<time_t>(do_after);
    r->in_progress = false;
    return host.size() == UU_STRING_SIZE - 1 && uu__from_string(&r->host, host.c_str(), &err);
}

} // namespace

// On success the caller owns *fd and must close it. Without O_CREAT a host that was never recorded
// fails with ENOENT, which last_cleanup takes as a new host.
bool open_last_cleanup_file(const uu_uuid *host, int flags, int *fd, int *err)
{
    *err = 0;
    char rel[UU_STRING_SIZE + 1] = "";
    cvcf__make_obj_rel_path(host, nullptr, rel);
    char path[CVCF_PATH_MAX] = "";
    // The host's state directory is made on its own: the file's name kind
    // only names it.
    if ((flags & O_CREAT) &&
        !cvcf__build_name(CVCF_NK_HOST_STATE, rel, path, sizeof path, CVCF_CREATE, err))
        return false;
    if (!cvcf__build_name(CVCF_NK_LAST_INDEX_CLEANUP, rel, path, sizeof path, CVCF_NO_CREATE, err))
        return false;
    // Names below the administrative directory are stored in their mapped
    // form.
    *fd = cs__open(path, flags | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (*fd < 0) {
        *err = errno == ENOENT ? ER_SYSTEM_BASE + ENOENT : system_error();
        return false;
    }
    return true;
}

// Only the number before the first space counts: "1700000000 (2023/11/14.22:13:20 UTC)" is cut to
// "1700000000". Reading with pread at 0 makes the result independent of the descriptor's position.
bool read_last_cleanup_time(int fd, time_t *when, int *err)
{
    *err = 0;
    char text[kLastCleanupMax + 1] = "";
    ssize_t n = pread(fd, text, kLastCleanupMax, 0);
    if (n < 0) {
        *err = system_error();
        return false;
    }
    text[n] = '\0';
    text[std::strcspn(text, "\n")] = '\0';
    text[std::strcspn(text, " ")] = '\0';
    int seconds = 0;
    if (!cvu__decode_dec(text, &seconds)) {
        *err = ER_SYSTEM_BASE + EINVAL;
        return false;
    }
    *when = seconds;
    return true;
}

bool write_last_cleanup_time(int fd, time_t when, int *err)
{
    *err = 0;
    tm t{};
    gmtime_r(&when, &t);
    char line[80];
    std::snprintf(line, sizeof line, "%lld (%04d/%02d/%02d.%02d:%02d:%02d UTC)\n",
                  static_cast<long long>(when), t.tm_year + 1900, t.tm_mon + 1, t.tm_mday,
                  t.tm_hour, t.tm_min, t.tm_sec);
    // Truncation drops the tail of a longer old line but does not move the offset. Without the
    // seek, a descriptor already read or written could leave zero bytes ahead of the new text.
    if (lseek(fd, 0, SEEK_SET) < 0 || ftruncate(fd, 0) != 0) {
        *err = system_error();
        return false;
    }
    return write_all(fd, line, err);
}

// Failures are only logged, so the caller cannot tell whether the time was stored.
void record_last_cleanup(const uu_uuid *host, time_t when)
{
    int fd = -1, err = 0;
    const std::string name = index_seams().host_name(host);
    if (!open_last_cleanup_file(host, O_RDWR | O_CREAT, &fd, &err)) {
        log_msg(0, DMN_SVC_ERROR, err, "can't open last cleanup file for %s", name.c_str());
        return;
    }
    if (!write_last_cleanup_time(fd, when, &err))
        log_msg(0, DMN_SVC_ERROR, err, "can't update last cleanup file for %s", name.c_str());
    close(fd);
}

// The new queue is built beside the old file and renamed over it, so a reader finds either the old
// state or the new one whole. With no state path set there is nothing to save, and that counts as
// success.
bool save_index_queue(int *err)
{
    *err = 0;
    const std::string &path = index_queue().state_path;
    if (path.empty()) return true;
    const std::string part = path + ".new";
    // A leftover from a run killed midway would make the O_EXCL open below fail.
    unlink(part.c_str());
    int fd = open(part.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        *err = system_error();
        return false;
    }
    // The data must be synced before the rename, or a crash could leave the final name on
    // incomplete contents.
    bool ok = write_all(fd, queue_text(), err);
    if (ok && fsync(fd) != 0) {
        *err = system_error();
        ok = false;
    }
    close(fd);
    if (ok && rename(part.c_str(), path.c_str()) != 0) {
        *err = system_error();
        ok = false;
    }
    if (!ok) {
        unlink(part.c_str());
        return false;
    }
    // The rename itself is on disk only once its directory is.
    const std::string dir = path.substr(0, path.rfind('/') + 1);
    // A path without a slash gives an empty dir, because npos + 1 wraps to 0; the file is then in
    // the current directory.
    int dfd = open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // The new file is already in place here, so trouble with the directory does not fail the save.
    if (dfd >= 0) {
        fsync(dfd);
        close(dfd);
    }
    return true;
}

bool load_index_queue(const std::string &path, int *err)
{
    *err = 0;
    IndexQueue &q = index_queue();
    // Set before the file is opened, so that later saves have their target even when no file
    // exists yet. A missing file is an empty queue, not an error.
    q.state_path = path;
    q.requests.clear();
    q.next_launch = 0;
    int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) return true;
        *err = system_error();
        return false;
    }
    struct stat st {
    };
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > kStateFileMax) {
        *err = fstat(fd, &st) != 0 ? system_error() : ER_SYSTEM_BASE + EFBIG;
        close(fd);
        return false;
    }
    std::string text(static_cast<size_t>(st.st_size), '\0');
    ssize_t n = pread(fd, text.data(), text.size(), 0);
    close(fd);
    if (n < 0) {
        *err = system_error();
        return false;
    }
    // The file may have shrunk since fstat; the unread zero bytes must not be parsed.
    text.resize(static_cast<size_t>(n));
    std::istringstream in(text);
    std::string line;
    if (!std::getline(in, line) || line != kStateHeader) {
        *err = ER_SYSTEM_BASE + EINVAL;
        return false;
    }
    int number = 1;
    while (std::getline(in, line)) {
        ++number;
        IndexRequest r;
        if (!parse_request(line, &r)) {
            log_msg(0, DMN_SVC_WARN, 0, "index-update queue file %s: line %d ignored", path.c_str(),
                    number);
            continue;
        }
        // Keeps the earliest nonzero time: requests with 0, 500 and 300 give 300. Zero means no
        // wait, so it must not win as the smallest.
        if (r.do_after != 0 && (q.next_launch == 0 || r.do_after < q.next_launch))
            q.next_launch = r.do_after;
        q.requests.push_back(r);
    }
    // Set even if every request still has to wait: launch_index_updates passes over those not yet
    // due and works out next_launch again.
    q.launch_due = !q.requests.empty();
    return true;
}

} // namespace kd::svc
