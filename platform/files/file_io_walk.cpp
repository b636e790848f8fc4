/* The tree walker and tree deletion.
 *
 * A walk never follows a symbolic link inside the tree: entries are examined
 * without following links, every directory is entered through a descriptor
 * of its parent (openat with O_NOFOLLOW), and deletions remove names relative
 * to that descriptor. A link inside the tree is an entry like a file, and a
 * directory swapped for a link while the walk runs cannot lead it out of the
 * tree. The start a caller names is followed when it is a link, except by a
 * deletion, which removes the link itself.
 *
 * A directory that cannot be listed (no read permission) is still a
 * directory: it is visited before and after its contents, and has none.
 *
 * The copies a visit routine makes of the entry into the parallel tree use
 * the walk's directories too (fs__copy_file64 asks visited_entry()): a tree
 * copy does not look every directory above each file up twice more. */
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/files/checked_calls.h"
#include "platform/files/internal/checked_calls_internal.h"
#include "platform/files/file_io.h"
#include "platform/files/internal/file_io_internal.h"

namespace
{

/* Where an entry lives: the descriptor of its directory and its name there
 * as stored on disk. */
struct place {
    int dirfd;
    const char *raw;
};

struct walker;
using inner_visit = void (*)(walker &w, int code, int *which, int *action, int *err,
                             const place &at);

struct walker {
    int flags;
    void *arg;
    inner_visit visit;
    fs__visit_fn user_visit;
    fs__walk_error_fn error_routine;
    char *failed_path;
    int *which;
    int *err;
    fs__walk_entry entry;
    fs__walk_entry parallel;
    bool has_parallel;
    bool follow_start;            /* a start that is a link is walked as what it leads to */
    int first_error;              /* first failure of a deletion, kept for the result */
    kd::fs::VisitedEntry visited; /* what the copies of fs__walk's visits find */
};

thread_local kd::fs::VisitedEntry *current_visit = nullptr;

void keep_path(char *to, const char *from)
{
    size_t n = from != nullptr ? strnlen(from, FS_PATH_MAX - 1) : 0;
    if (n > 0) std::memcpy(to, from, n);
    to[n] = '\0';
}

/* Closes the parallel directory kept for copies. */
void forget_target(kd::fs::VisitedEntry &v)
{
    if (v.target_fd >= 0) close(v.target_fd);
    v.target_fd = -1;
    v.target[0] = '\0';
}

const char *tree_path(walker &w, int which)
{
    if (which == FS_WHICH_FIRST) return w.entry.path;
    if (which == FS_WHICH_SECOND && w.has_parallel) return w.parallel.path;
    return nullptr;
}

void stop_with(walker &w, int which, int err)
{
    *w.which = which;
    *w.err = err;
    if (w.failed_path != nullptr) {
        const char *p = tree_path(w, which);
        std::snprintf(w.failed_path, FS_PATH_MAX, "%s", p != nullptr ? p : "");
    }
}

/* Calls the visit routine and acts on its action word, which it returns;
 * FS_ACT_STOP in it means the walk is over. */
int visit(walker &w, int code, const place &at)
{
    int which = 0, action = 0, err = 0;
    w.visit(w, code, &which, &action, &err, at);
    if ((action & FS_ACT_REPORT) && w.error_routine != nullptr) {
        int verdict = 0;
        w.error_routine(which, tree_path(w, which), err, code, &verdict, w.arg);
        if (verdict & FS_ACT_STOP) action |= FS_ACT_STOP;
    }
    if (action & FS_ACT_STOP) stop_with(w, which, err);
    return action;
}

int status_of(const char *path, struct stat *st, int (*call)(const char *, struct stat *))
{
    int rc;
    do {
        rc = call(path, st);
    } while (rc != 0 && errno == EINTR);
    return rc == 0 ? 0 : errno;
}

int lstat_path(const char *path, struct stat *st)
{
    return status_of(path, st, cs__lstat);
}

bool is_dot(const char *name)
{
    return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

/* Examines one entry of the directory open as fd into the walk entries. */
void examine(walker &w, int fd, const char *raw)
{
    fs__walk_entry &e = w.entry;
    e.error = 0;
    std::memset(&e.status, 0, sizeof e.status);
    char mapped[CS_PATH_MAX];
    if (!kd::cs::map_path(mapped, e.path))
        e.error = errno;
    else if (fstatat(fd, raw, &e.status, AT_SYMLINK_NOFOLLOW) != 0)
        e.error = errno;
    if (w.has_parallel) {
        fs__walk_entry &p = w.parallel;
        p.error = 0;
        std::memset(&p.status, 0, sizeof p.status);
        if (w.flags & FS_WALK_STAT_PARALLEL) p.error = lstat_path(p.path, &p.status);
    }
}

/* Walks the entries of the open directory d, whose path is in the walk's
 * buffer; true when the walk was stopped. */
bool walk_contents(walker &w, DIR *d)
{
    fs__walk_entry &e = w.entry;
    fs__walk_entry &p = w.parallel;
    bool parallel_names = w.has_parallel && (w.flags & FS_WALK_PARALLEL);
    int dir_len = static_cast<int>(std::strlen(e.path));
    int pdir_len = w.has_parallel ? static_cast<int>(std::strlen(p.path)) : 0;
    bool unmap = kd::cs::is_mapped(e.path);
    int fd = dirfd(d);
    for (;;) {
        struct dirent *de = readdir(d);
        if (de == nullptr) return false;
        /* The system's record is only as long as its name. */
        char name[sizeof de->d_name];
        std::snprintf(name, sizeof name, "%s", de->d_name);
        if (unmap) kd::cs::unmap_name(name);
        int ignored;
        if (!fs__append_leaf_com(e.path, e.capacity, name, kd::fs::native_syntax, &ignored))
            continue; /* does not fit in the walk's buffer */
        if (parallel_names &&
            !fs__append_leaf_com(p.path, p.capacity, name, kd::fs::native_syntax, &ignored)) {
            e.path[dir_len] = '\0';
            continue;
        }
        size_t name_len = std::strlen(name);
        e.name = e.path + std::strlen(e.path) - name_len;
        e.dir_length = dir_len;
        if (w.has_parallel) {
            p.name = parallel_names ? p.path + std::strlen(p.path) - name_len : p.path + pdir_len;
            p.dir_length = pdir_len;
        }
        examine(w, fd, de->d_name);

        int code = FS_VISIT_FILE;
        DIR *sub = nullptr;
        if (is_dot(de->d_name)) {
            code = FS_VISIT_DOT;
        } else if (e.error == 0 && S_ISDIR(e.status.st_mode)) {
            errno = 0;
            int sfd = openat(fd, de->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (sfd >= 0 && (sub = fdopendir(sfd)) == nullptr) close(sfd);
            if (sub != nullptr) {
                fstat(sfd, &e.status); /* what was opened is what gets walked */
                code = FS_VISIT_DIR_PRE;
            } else if (errno == EACCES) {
                code = FS_VISIT_DIR_PRE; /* walked as empty */
            } else {
                e.error = errno != 0 ? errno : FS_ERR_OPENDIR;
            }
        }
        place at = {fd, de->d_name};
        int action = visit(w, code, at);
        bool stopped = (action & FS_ACT_STOP) != 0;
        if (!stopped && code == FS_VISIT_DIR_PRE && !(action & FS_ACT_PRUNE)) {
            fs__walk_entry keep = e, pkeep = p;
            char raw[sizeof de->d_name];
            std::snprintf(raw, sizeof raw, "%s", de->d_name);
            if (sub != nullptr) stopped = walk_contents(w, sub);
            if (!stopped) {
                e = keep;
                p = pkeep;
                place again = {fd, raw};
                stopped = (visit(w, FS_VISIT_DIR_POST, again) & FS_ACT_STOP) != 0;
            }
        }
        if (sub != nullptr) closedir(sub);
        if (stopped) return true;
        e.path[dir_len] = '\0';
        if (w.has_parallel) p.path[pdir_len] = '\0';
    }
}

/* The walk itself; the visit routine is the inner one of w. */
void walk(walker &w, const char *path, int capacity, const char *ppath, int pcapacity)
{
    *w.which = FS_WHICH_NONE;
    *w.err = 0;
    if (w.failed_path != nullptr) w.failed_path[0] = '\0';
    w.has_parallel = ppath != nullptr;
    if (std::strlen(path) > FS_PATH_MAX - 1 ||
        (w.has_parallel && std::strlen(ppath) > FS_PATH_MAX - 1)) {
        *w.err = FS_ERR_PATH_TOO_LONG;
        return;
    }
    char buf[FS_PATH_MAX], pbuf[FS_PATH_MAX];
    char leaf[256], pleaf[256];
    fs__walk_entry &e = w.entry;
    fs__walk_entry &p = w.parallel;
    e = {};
    p = {};
    e.capacity = std::min(capacity, FS_PATH_MAX);
    std::snprintf(buf, sizeof buf, "%s", path);
    e.path = buf;
    int ignored;
    leaf[0] = '\0';
    fs__strip_leaf_com(path, &e.dir_length, leaf, sizeof leaf, kd::fs::native_syntax, &ignored);
    e.name = leaf;
    if (w.has_parallel) {
        p.capacity = std::min(pcapacity, FS_PATH_MAX);
        std::snprintf(pbuf, sizeof pbuf, "%s", ppath);
        p.path = pbuf;
        pleaf[0] = '\0';
        fs__strip_leaf_com(ppath, &p.dir_length, pleaf, sizeof pleaf, kd::fs::native_syntax,
                           &ignored);
        p.name = pleaf;
    }

    char mapped[CS_PATH_MAX];
    e.error = status_of(path, &e.status, w.follow_start ? cs__stat : cs__lstat);
    DIR *d = nullptr;
    bool top_dir = false;
    if (e.error == 0 && S_ISDIR(e.status.st_mode)) {
        int fd = -1;
        errno = 0;
        if (kd::cs::map_path(mapped, path))
            fd = open(mapped,
                      O_RDONLY | O_DIRECTORY | O_CLOEXEC | (w.follow_start ? 0 : O_NOFOLLOW));
        if (fd >= 0 && (d = fdopendir(fd)) == nullptr) close(fd);
        if (d != nullptr) {
            fstat(fd, &e.status);
            top_dir = true;
        } else if (errno == EACCES) {
            top_dir = true; /* walked as empty */
        } else {
            e.error = kd::fs::sys_err(errno);
        }
    }
    if (w.has_parallel &&
        (w.flags & (FS_WALK_STAT_PARALLEL | FS_WALK_STAT_PTOP | FS_WALK_NEED_PTOP)))
        p.error = lstat_path(ppath, &p.status);

    if (e.error != 0 || (w.has_parallel && (w.flags & FS_WALK_NEED_PTOP) && p.error != 0)) {
        int which = e.error != 0 ? FS_WHICH_FIRST : FS_WHICH_SECOND;
        int error = which == FS_WHICH_FIRST ? e.error : p.error;
        stop_with(w, which, error);
        if (w.error_routine != nullptr) {
            int action = 0;
            w.error_routine(which, tree_path(w, which), error, FS_VISIT_TOP_FAILED, &action, w.arg);
        }
        if (d != nullptr) closedir(d);
        return;
    }

    if (!kd::cs::map_path(mapped, path)) mapped[0] = '\0';
    place top = {AT_FDCWD, mapped};
    int action = visit(w, top_dir ? FS_VISIT_TOP_PRE : FS_VISIT_TOP_FILE, top);
    if (top_dir && !(action & FS_ACT_STOP)) {
        bool stopped = false;
        if (d != nullptr && !(action & FS_ACT_PRUNE)) {
            fs__walk_entry keep = e, pkeep = p;
            stopped = walk_contents(w, d);
            e = keep;
            p = pkeep;
        }
        if (!stopped) {
            std::snprintf(buf, sizeof buf, "%s", path);
            if (w.has_parallel) std::snprintf(pbuf, sizeof pbuf, "%s", ppath);
            visit(w, FS_VISIT_TOP_POST, top);
        }
    }
    if (d != nullptr) closedir(d);
}

/* Calls the caller's visit routine. Copies it makes of the entry find it
 * through the walk's open directory; the parallel directory they keep open
 * lasts only while the visits are of files in it, so that whatever the
 * routine does to directories is seen by the next copy. */
void call_user_visit(walker &w, int code, int *which, int *action, int *err, const place &at)
{
    kd::fs::VisitedEntry &v = w.visited;
    keep_path(v.path, w.entry.path);
    v.dirfd = at.dirfd;
    v.raw = at.raw;
    v.has_parallel = w.has_parallel;
    if (w.has_parallel) keep_path(v.parallel, w.parallel.path);
    kd::fs::VisitedEntry *outer = current_visit;
    current_visit = &v;
    w.user_visit(&w.entry, w.has_parallel ? &w.parallel : nullptr, w.arg, code, which, action, err);
    current_visit = outer;
    if (code != FS_VISIT_FILE) forget_target(v);
}

/* Removes the entry named by at; directories after their contents. */
void delete_visit(walker &w, int code, int *which, int *action, int *err, const place &at)
{
    if (code != FS_VISIT_FILE && code != FS_VISIT_DIR_POST && code != FS_VISIT_TOP_FILE &&
        code != FS_VISIT_TOP_POST)
        return;
    fs__walk_entry &e = w.entry;
    char mapped[CS_PATH_MAX];
    int rc;
    if (!kd::cs::map_path(mapped, e.path)) {
        rc = -1;
    } else {
        int how = S_ISDIR(e.status.st_mode) ? AT_REMOVEDIR : 0;
        do {
            rc = unlinkat(at.dirfd, at.raw, how);
        } while (rc != 0 && errno == EINTR);
    }
    if (rc != 0) {
        *which = FS_WHICH_FIRST;
        *err = errno;
        *action |= FS_ACT_REPORT;
        if (w.first_error == 0) w.first_error = errno;
        return;
    }
    int options = static_cast<int>(reinterpret_cast<intptr_t>(w.arg));
    if (fs__check_list_option(&e.status, FS_LIST_ACTION_CHANGE, options)) {
        std::printf("%s \"%s\" deleted.\n", fs__object_type_str(&e.status), e.path);
        std::fflush(stdout);
    }
}

} // namespace

kd::fs::VisitedEntry *kd::fs::visited_entry()
{
    return current_visit;
}

int fs__walk(char *path, int capacity, char *parallel_path, int parallel_capacity, int flags,
             void *arg, fs__visit_fn visit_routine, fs__walk_error_fn error_routine,
             char *failed_path, int *which, int *err)
{
    walker w = {};
    w.flags = flags;
    w.arg = arg;
    w.visit = call_user_visit;
    w.user_visit = visit_routine;
    w.error_routine = error_routine;
    w.failed_path = failed_path;
    w.which = which;
    w.err = err;
    w.follow_start = true;
    w.visited.target_fd = -1;
    walk(w, path, capacity, (flags & FS_WALK_PARALLEL) ? parallel_path : nullptr,
         parallel_capacity);
    forget_target(w.visited);
    return *err == 0;
}

int fs__delete_tree(const char *path, int walk_flags, int list_options,
                    fs__walk_error_fn error_routine, int *err)
{
    *err = 0;
    if (std::strlen(path) > FS_PATH_MAX - 1) {
        *err = FS_ERR_PATH_TOO_LONG;
        return 0;
    }
    int which = 0;
    walker w = {};
    w.flags = walk_flags & ~FS_WALK_PARALLEL;
    w.arg = reinterpret_cast<void *>(static_cast<intptr_t>(list_options));
    w.visit = delete_visit;
    w.error_routine = error_routine;
    w.which = &which;
    w.err = err;
    walk(w, path, FS_PATH_MAX, nullptr, 0);
    /* A file left behind is a failure even when the walk went on past it. */
    if (*err == 0) *err = w.first_error;
    return *err == 0;
}
