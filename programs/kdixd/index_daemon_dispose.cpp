// Processed index files leave the client's directory: saved under a new
// name in the ascii index repository when the site keeps them, else
// deleted. Nothing here fails its caller; a file that stays is found again
// by the next scan.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/errors/errors.h"
#include "programs/kdixd/internal/index_daemon_internal.h"

namespace
{

using kd::ixd::daemon;

constexpr size_t kPathMax = 259;
constexpr int kLastCounter = 99998;

// In the updater the lines travel to the daemon as message records.
void dlog(int level, int error, const char *format, ...) __attribute__((format(printf, 3, 4)));
// Sends a line to the updater's message function if one is set, else to the daemon log. That
// function takes just a level and a text, so the error's description is appended to the line. Text
// beyond the 1024-byte buffer is cut.
void dlog(int level, int error, const char *format, ...)
{
    char text[1024];
    va_list ap;
    va_start(ap, format);
    std::vsnprintf(text, sizeof text, format, ap);
    va_end(ap);
    if (auto say = daemon().updater_say) {
        if (error != 0) {
            std::string line = std::string(text) + " -- error is " + er__get_error(error);
            say(level, line.c_str());
        } else {
            say(level, text);
        }
    } else if (error != 0) {
        dmn__log(0, level, error, "%s", text);
    } else {
        dmn__log(0, level, 0, "%s", text);
    }
}

const char *kind_word(int kind)
{
    return kind == IXD_FILE_ASCII ? "ascii index" : kind == IXD_FILE_RAW ? "raw index" : "volume data";
}

// Makes every missing directory of path, 0755 so that it can be entered;
// an existing link in the way is refused rather than followed.
bool make_dirs(const std::string &path)
{
    // Visits each prefix that ends before a slash, and the full path last: "/a/b" gives "/a" at 2
    // and "/a/b" at 4. Starting at 1 skips the root.
    for (size_t at = 1; at <= path.size(); at++) {
        if (at != path.size() && path[at] != '/') continue;
        std::string part = path.substr(0, at);
        struct stat st {
        };
        if (lstat(part.c_str(), &st) == 0) {
            if (!S_ISDIR(st.st_mode)) return false;
            continue;
        }
        // EEXIST counts as success because another process may create the directory between the
        // check and this call.
        if (mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) return false;
    }
    return true;
}

// Copies without overwriting: 17 when the target exists.
int copy_new(const char *from, const char *to)
{
    int in = open(from, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (in < 0) return errno;
    // O_EXCL makes creation fail when the name is taken, which the caller answers by trying the
    // next number. The copy is accessible to its owner alone.
    int out = open(to, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (out < 0) {
        int e = errno;
        close(in);
        return e;
    }
    char buf[65536];
    int e = 0;
    for (;;) {
        ssize_t n = read(in, buf, sizeof buf);
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            e = errno;
            break;
        }
        // write may take fewer bytes than offered, so the rest is offered again from where it
        // stopped; an interrupted call is simply repeated.
        for (ssize_t done = 0; done < n && e == 0;) {
            ssize_t w = write(out, buf + done, static_cast<size_t>(n - done));
            if (w < 0 && errno != EINTR) e = errno;
            if (w > 0) done += w;
        }
        if (e != 0) break;
    }
    // A write error may surface only at close, so its result counts unless an earlier error is
    // already held. An incomplete copy is removed, and the original is still there for the caller
    // to decide on.
    if (close(out) != 0 && e == 0) e = errno;
    close(in);
    if (e != 0) unlink(to);
    return e;
}

void unlink_file(const char *path, int kind, bool copied, const std::string &to)
{
    if (unlink(path) != 0) {
        dlog(IXD_NOTE, ER_SYSTEM_BASE + errno, "%s (unlink) of %s failed",
                 copied ? "rename" : "deletion", path);
    } else if (copied) {
        dlog(IXD_DEBUG1, 0, "%s file %s moved to %s", kind_word(kind), path, to.c_str());
    } else {
        dlog(IXD_DEBUG2, 0, "%s file %s deleted", kind_word(kind), path);
    }
}

} // namespace

FSP_BEGIN_DECLS

void ixd__dispose_index_file(const char *path, int kind)
{
    auto &d = daemon();
    // save_raw keeps files of every kind, save_ascii just the ascii ones. A file that neither
    // covers is deleted at once.
    if (!((d.save_ascii && kind == IXD_FILE_ASCII) || d.save_raw != 0))
        return unlink_file(path, kind, false, {});
    std::string p = path;
    size_t slash = p.rfind('/');
    if (slash == std::string::npos || slash + 1 == p.size()) {
        dlog(IXD_ERROR, 0, "Error: can't extract leafname from %s", path);
        return;
    }
    std::string dir = p.substr(0, slash), leaf = p.substr(slash + 1);
    if (dir.size() >= kPathMax + 1) {
        dlog(IXD_ERROR, 0, "Error: can't copy pathname %s", path);
        return;
    }
    // Saved files stay beside the original unless a repository is set. An absolute repository is
    // used as it is, a relative one is taken below the file's own directory.
    std::string repo = dir;
    if (!d.repository.empty() && d.repository[0] == '/') {
        if (d.repository.size() > kPathMax) {
            dlog(IXD_ERROR, 0, "Error: can't use specified directory %s to save %s files",
                     d.repository.c_str(), kind_word(kind));
            return;
        }
        repo = d.repository;
    } else if (!d.repository.empty()) {
        repo = dir + "/" + d.repository;
        if (repo.size() > kPathMax) {
            dlog(IXD_ERROR, 0, "Error: can't build index directory pathname");
            return;
        }
    }
    if (repo != dir && !make_dirs(repo)) {
        // The warning is given once for a run of failures; a later success resets the mark, so a
        // new failure is reported again.
        if (!d.repository_warned) {
            dlog(IXD_ERROR, 0, "can't use ascii index dir %s", repo.c_str());
            dlog(IXD_ERROR, 0, "using client's index dir instead");
            d.repository_warned = true;
        }
        repo = dir;
    } else if (repo != dir) {
        d.repository_warned = false;
    }
    bool copy = false;
    if (repo != dir) {
        struct stat sd {
        }, sr{};
        if (stat(dir.c_str(), &sd) != 0) {
            dlog(IXD_ERROR, ER_SYSTEM_BASE + errno, "can't stat index dir %s; must unlink",
                     dir.c_str());
            return unlink_file(path, kind, false, {});
        }
        if (lstat(repo.c_str(), &sr) != 0) {
            dlog(IXD_ERROR, ER_SYSTEM_BASE + errno,
                     "can't stat ascii repository %s; must unlink", repo.c_str());
            return unlink_file(path, kind, false, {});
        }
        if (!S_ISDIR(sr.st_mode)) {
            dlog(IXD_ERROR, 0, "ascii repository %s not a directory", repo.c_str());
            dlog(IXD_ERROR, 0, "will use %s instead", dir.c_str());
            repo = dir;
        } else {
            // A hard link cannot cross file systems, so differing device numbers select copying
            // from the start.
            copy = sd.st_dev != sr.st_dev;
        }
    }
    size_t keep = kind == IXD_FILE_ASCII ? 9 : 14;
    std::string dir_name = dir.substr(dir.rfind('/') + 1);
    // The saved name joins the first 9 or 14 characters of the leaf, the directory's last name and
    // a counter: ascii file "abcdefghijk" in "/x/idx" becomes "abcdefghiidx.0.saved".
    std::string base = repo + "/" + leaf.substr(0, keep) + dir_name + ".";
    // Reserves room for a counter of up to five digits and the six characters of ".saved": a base
    // of 248 just fits in 259, one of 249 is refused. On refusal the file stays where it is.
    if (leaf.size() < keep || base.size() + 5 + 6 > kPathMax) {
        dlog(IXD_ERROR, 0, "Error: can't build pathname for %s file", kind_word(kind));
        return;
    }
    // Numbers are tried upwards until one is free. If all of them are taken the loop simply ends
    // and the original stays in place.
    for (int counter = 0; counter <= kLastCounter; counter++) {
        std::string to = base + std::to_string(counter) + ".saved";
        if (!copy) {
            // A link keeps an existing target, so no save is ever overwritten.
            if (link(path, to.c_str()) == 0) {
                unlink(path);
                dlog(IXD_DEBUG1, 0, "%s file %s moved to %s", kind_word(kind), path,
                         to.c_str());
                return;
            }
            if (errno == EEXIST) continue;
            // Linking can be refused across mounts even where the device numbers agreed. The loop
            // switches to copying for good and goes on with the same number below.
            if (errno == EXDEV) {
                copy = true;
            } else {
                int e = errno;
                dlog(IXD_ERROR, 0, "can't link from %s to %s", path, to.c_str());
                dlog(IXD_ERROR, 0, "reason: %s", std::strerror(e));
                dlog(IXD_ERROR, 0, "must unlink original file");
                return unlink_file(path, kind, false, {});
            }
        }
        int e = copy_new(path, to.c_str());
        if (e == 0) return unlink_file(path, kind, true, to);
        if (e == EEXIST) continue;
        dlog(IXD_ERROR, 0, "can't copy from %s to %s", path, to.c_str());
        dlog(IXD_ERROR, 0, "reason: %s", std::strerror(e));
        dlog(IXD_ERROR, 0, "must unlink original file");
        return unlink_file(path, kind, false, {});
    }
}

void ixd__set_aside_raw_file(const char *path, int error)
{
    std::string raw = path, vdw = raw;
    // The data file that belongs to a raw index differs from it in this marker alone: "x.$raw.1"
    // pairs with "x.$vdw.1". The last occurrence is replaced, so a directory name holding the
    // marker earlier in the path is left alone.
    const size_t at = vdw.rfind(".$raw.");
    if (at != std::string::npos) vdw.replace(at, 6, ".$vdw.");
    std::string aside;
    // Without the marker both names are equal, and a second round would handle the same file
    // again.
    const int files = at == std::string::npos ? 1 : 2;
    for (int i = 0; i < files; i++) {
        const std::string &from = i == 0 ? raw : vdw;
        // A link never replaces a file set aside before under the name.
        char name[PATH_MAX + 32];
        bool named = false;
        for (int n = 0; n <= QIX_SET_ASIDE_LAST; n++) {
            named = qix__set_aside_name(from.c_str(), n, name, sizeof name) != 0;
            if (!named || link(from.c_str(), name) == 0 || errno != EEXIST) break;
        }
        // A name that did not fit is cut short: nothing was linked under it.
        const std::string to = named ? name : "";
        struct stat a {
        }, b{};
        // Whether the link exists is judged by comparing inode and device, not by the result of
        // link. The original name is removed only when the new one is shown to refer to the same
        // file, so the data keeps at least one name.
        const bool linked = stat(from.c_str(), &a) == 0 && stat(to.c_str(), &b) == 0 &&
                            a.st_ino == b.st_ino && a.st_dev == b.st_dev;
        if (linked && unlink(from.c_str()) == 0) {
            // The log line and the mail name the raw file's new place. A missing file, such as an
            // absent data file, is no error; other failures are logged and the loop goes on.
            if (i == 0) aside = to;
        } else if (errno != ENOENT) {
            dmn__log(0, IXD_ERROR, ER_SYSTEM_BASE + errno, "can't set aside %s", from.c_str());
        }
    }
    dmn__log(0, IXD_ERROR, error, "raw index file %s can't be converted; set aside as %s", path,
             aside.empty() ? "(nothing)" : aside.c_str());
    // Kept until ixd__import_cycle reports the period as done; the report then carries this error
    // and clears it.
    kd::ixd::daemon().set_aside_error = error;
    kd::ixd::write_set_aside_mail(path, aside.c_str(), error);
    kd::ixd::send_notification();
}

FSP_END_DECLS
