// The qix file table: the databases of the client's index directory, how
// the current one is chosen at start, the promotion of an update copy and
// the control files that stop updates (NOUPDATE, FREEZE, .errorcounter).
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "core/internal/big_endian.h"
#include "programs/kdixd/internal/index_daemon_internal.h"

namespace
{

using kd::ixd::daemon;

constexpr const char *kEntryTag = "CVcvixd/qix file table entry";
// A scan leaves out a file when its directory name or its full path has 260 characters or more, so
// the longest path that can enter the table has 259.
constexpr int kPathMax = 260;
// The table's databases serve browsers, who walk the same directories from
// the top for every change of directory: their records are read once.
constexpr int kBrowseOpen = QIX_O_READ | QIX_O_KEEP_RECORDS;

// The directory is read from the daemon state at each call, so ixd__set_dirs must have run first,
// and a later change of directory moves every control file looked up through here.
std::string in_client(const char *leaf)
{
    return std::string(daemon().client_dir) + "/" + leaf;
}

// lstat looks at the name itself, so a link whose target is missing still counts as present. Any
// failure of lstat, not just a missing file, counts as absent.
bool exists(const std::string &path)
{
    struct stat st {
    };
    return lstat(path.c_str(), &st) == 0;
}

// The offset counts from the start of the header record, while data begins after the record's own
// header, so that length is taken off first. The copy through memcpy avoids reading a possibly
// unaligned integer in place.
time_t header_time(qix__fh *fh, int at)
{
    uint32_t v = 0;
    std::memcpy(&v, fh->hdr->data + (at - QIX_RECHDR_LEN), sizeof v);
    return static_cast<time_t>(v);
}

bool complete(qix__fh *fh)
{
    // A database left open for update by a writer that died is not whole.
    return fh->state_at_open == QIX_STATE_CLOSED;
}

// The path comes from strdup and the entry from new, hence the two ways of freeing. The handle is
// not closed and the list is not touched: callers unlink the entry and close its database first.
void free_entry(ixd_file_entry *e)
{
    std::free(e->path);
    delete e;
}

// Walking the address of each link instead of the entries lets the head of the table be removed
// like any other entry. The entry itself is not freed.
void unlink_entry(ixd_file_entry *e)
{
    auto &d = daemon();
    for (ixd_file_entry **p = &d.table; *p != nullptr; p = &(*p)->next)
        if (*p == e) {
            *p = e->next;
            return;
        }
}

// Records the outcome of one attempt in the entry: open_code and now_whole are what
// ixd__file_usable tests, and the lock flags are what startup tests. The update time is taken from
// the database header, not from the file system, so copying or touching the file doesn't change
// which backup is newest.
void open_entry(ixd_file_entry *e)
{
    int err = 0;
    qix__fh *fh = nullptr;
    if (qix__open(e->path, kBrowseOpen, 0, &fh, &err)) {
        e->fh = fh;
        e->open_code = 0;
        e->we_locked = e->now_locked = 1;
        e->now_whole = complete(fh) ? 1 : 0;
        e->last_updated = header_time(fh, QIX_HDR_UPDATE_TIME);
        ixd__database_opened();
        return;
    }
    dmn__log(0, IXD_ERROR, err, "could not open %s", e->path);
    e->open_code = err;
    e->we_locked = 0;
    // now_locked without we_locked is the pair that startup reads as a lock held by another
    // process. Any other open error clears both, and startup then goes on to judge the file by
    // open_code.
    e->now_locked = err == QIX_ERR_IN_USE ? 1 : 0;
}

// The result is returned apart from ok because 0 is a valid id: "indices.0" gives 0 with ok set,
// while "indices.old" gives 0 with ok clear.
int id_of(const char *name, bool *ok)
{
    *ok = false;
    if (std::strncmp(name, "indices.", 8) != 0) return 0;
    const char *rest = name + 8;
    if (std::strcmp(rest, "cur") == 0) return *ok = true, IXD_ID_CUR;
    if (std::strcmp(rest, "upd") == 0) return *ok = true, IXD_ID_UPD;
    // One to three digits cover 0 to 999, the numbers backup_cur gives out. "indices.7" and
    // "indices.007" both yield 7; "indices.1000" is not taken for a database at all.
    if (*rest == '\0' || std::strlen(rest) > 3) return 0;
    for (const char *c = rest; *c != '\0'; ++c)
        if (*c < '0' || *c > '9') return 0;
    *ok = true;
    return std::atoi(rest);
}

// Closes a database, renames its file and opens it under the name it then
// has; both the rename and the reopen must succeed.
bool rename_open(ixd_file_entry *e, const std::string &to)
{
    int err = 0;
    if (e->fh != nullptr && !qix__close(e->fh, &err)) {
        dmn__log(0, IXD_ERROR, err, "Error: can't close %s for rename", e->path);
        // After a failed close the handle is given up and not closed again. The file keeps its
        // name and the entry its path.
        e->fh = nullptr;
        return false;
    }
    e->fh = nullptr;
    bool renamed = std::rename(e->path, to.c_str()) == 0;
    if (renamed) {
        char *p = strdup(to.c_str());
        if (p == nullptr) return false;
        // The entry's path must follow the file, since ixd__scan_index_dir matches entries by
        // path; with the old path the next scan would add the same file a second time.
        std::free(e->path);
        e->path = p;
    } else {
        dmn__log(0, IXD_ERROR, ER_SYSTEM_BASE + errno, "can't rename %s to %s", e->path,
                 to.c_str());
    }
    // The database is opened again even when the rename failed, under its old name, so the entry
    // stays of use to its readers. The return value still reports the failed rename.
    qix__fh *fh = nullptr;
    if (!qix__open(e->path, kBrowseOpen, 0, &fh, &err)) {
        dmn__log(0, IXD_ERROR, err, "Error: can't open %s after %srename", e->path,
                 renamed ? "" : "failed ");
        e->open_code = err;
        e->we_locked = 0;
        return false;
    }
    e->fh = fh;
    ixd__database_opened();
    return renamed;
}

// Moves the current database to the lowest free number: with indices.0 and indices.1 present it
// becomes indices.2. The entry stays in the table with its client list and takes the number as its
// id, which frees the name and the id for the promoted update.
bool backup_cur()
{
    ixd_file_entry *e = ixd__find_file_entry(IXD_ID_CUR);
    if (e == nullptr) {
        dmn__log(0, IXD_ERROR, 0, "backup_cur() called, but no current file");
        return false;
    }
    for (int n = 0; n < 1000; ++n) {
        std::string to = in_client(("indices." + std::to_string(n)).c_str());
        if (exists(to)) continue;
        // A failed rename ends the search instead of trying the next number, and the entry keeps
        // its id as the current database.
        if (!rename_open(e, to)) break;
        e->id = n;
        return true;
    }
    dmn__log(0, IXD_ERROR, 0, "couldn't rename %s", e->path);
    return false;
}

// The count lives in a file so that it survives a restart of the daemon. A missing file or one
// without a number counts as 0, so the first failure writes 1; ixd__promote_update acts when the
// count reaches 3.
void add_to_error_counter()
{
    std::string path = in_client(".errorcounter");
    int n = 0;
    if (FILE *f = std::fopen(path.c_str(), "r")) {
        if (std::fscanf(f, "%d", &n) != 1) n = 0;
        std::fclose(f);
    }
    ++n;
    FILE *f = std::fopen(path.c_str(), "w");
    if (f == nullptr) {
        dmn__log(0, IXD_ERROR, ER_SYSTEM_BASE + errno, "can't open %s for writing", path.c_str());
        return;
    }
    std::fprintf(f, "%d\n", n);
    std::fclose(f);
    daemon().error_count = n;
}

} // namespace

FSP_BEGIN_DECLS

int ixd__file_usable(const ixd_file_entry *e)
{
    auto &d = daemon();
    // Both conditions are needed: a file can open without error and still have been left
    // unfinished by its last writer.
    if (e->open_code == 0 && e->now_whole) return 1;
    // Startup sets unusable_reported after its first failure and clears it once it succeeds, so
    // repeated attempts on the same bad file don't repeat these messages.
    if (!d.unusable_reported) {
        if (e->open_code != 0) {
            dmn__log(0, IXD_WARN, 0, "the qix index file, %s, is unusable", e->path);
            dmn__log(0, IXD_WARN, e->open_code, "error when attempting to open it");
        } else {
            dmn__log(0, IXD_WARN, 0, "the qix index file, %s, is incomplete & unusable", e->path);
        }
    }
    return 0;
}

// Returns the daemon's own buffer, not a copy: a later ixd__set_dirs changes the text under a
// caller that kept the pointer.
const char *ixd__client_dir(void)
{
    return daemon().client_dir;
}

// Both names are copied into fixed arrays, so the caller may free its own strings. A name longer
// than the array is cut to fit.
void ixd__set_dirs(const char *root, const char *client_dir)
{
    auto &d = daemon();
    std::snprintf(d.root_dir, sizeof d.root_dir, "%s", root);
    std::snprintf(d.client_dir, sizeof d.client_dir, "%s", client_dir);
}

// This is the live list, with the latest added entry first. Its entries are freed by
// ixd__delete_file_entry, so a pointer into it must not be kept across a call that may delete.
ixd_file_entry *ixd__file_table(void)
{
    return daemon().table;
}

// The first match wins. Numbered ids need not be unique, as indices.7 and indices.007 share one,
// and then the entry added last is found.
ixd_file_entry *ixd__find_file_entry(int id)
{
    for (ixd_file_entry *e = daemon().table; e != nullptr; e = e->next)
        if (e->id == id) return e;
    return nullptr;
}

// Brings the table up to date with the directory. Known entries are kept and new files are added;
// an entry whose file has gone stays in the table with now_exists at 0. On a return of 0, err
// holds the reason and no entry has been added.
int ixd__scan_index_dir(int *err)
{
    auto &d = daemon();
    *err = 0;
    if (d.settings.ascii_only || d.settings.client[0] == '\0') {
        *err = QIX_ERR_NO_CLIENT_SPEC;
        return 0;
    }
    bool frozen = exists(in_client("FREEZE"));
    if (frozen) {
        // d.maintenance remembers the last state seen, so the note appears when FREEZE turns up
        // and again when it goes, not at each scan between.
        if (!d.maintenance)
            dmn__log(0, IXD_NOTE, 0, "note: index directory %s is in maintenance mode",
                     d.client_dir);
        d.maintenance = true;
        *err = QIX_ERR_MAINTENANCE;
        return 0;
    }
    if (d.maintenance)
        dmn__log(0, IXD_NOTE, 0, "note: index directory %s has returned to service", d.client_dir);
    d.maintenance = false;
    for (ixd_file_entry *e = d.table; e != nullptr; e = e->next) {
        // The was_ flags gather with OR: once a file has been seen locked or whole, that stays on
        // record. now_locked and now_whole keep the result of the last open until open_entry runs
        // again.
        e->was_locked |= e->now_locked;
        e->was_whole |= e->now_whole;
        e->first_scan = e->now_exists = 0;
    }
    DIR *dir = opendir(d.client_dir);
    if (dir == nullptr) {
        *err = ER_SYSTEM_BASE + errno;
        return 0;
    }
    while (dirent *de = readdir(dir)) {
        bool ok = false;
        int id = id_of(de->d_name, &ok);
        if (!ok) continue;
        if (std::strlen(d.client_dir) >= kPathMax) {
            dmn__log(0, IXD_ERROR, 0, "Error: can't make pathname for indices file");
            continue;
        }
        std::string path = in_client(de->d_name);
        if (path.size() >= kPathMax) {
            dmn__log(0, IXD_ERROR, 0, "Error: can't append leafname \"%s\" to pathname \"%s\"",
                     de->d_name, d.client_dir);
            continue;
        }
        uint32_t mode = 0;
        int e2 = 0;
        // Links, directories and other special files are passed over even when their names fit.
        if (!qix__lstat(path.c_str(), &mode, &e2) || !S_ISREG(mode)) continue;
        ixd_file_entry *e = d.table;
        // Matching the full path, not the id, keeps files apart that share a number.
        while (e != nullptr && std::strcmp(e->path, path.c_str()) != 0)
            e = e->next;
        if (e == nullptr) {
            e = new ixd_file_entry{};
            e->path = strdup(path.c_str());
            e->id = id;
            e->first_scan = 1;
            e->next = d.table;
            d.table = e;
        }
        e->now_exists = 1;
        // An entry without a handle is tried again at every scan, which is how a database that was
        // locked or damaged earlier comes into service. An entry with a using_pid is left alone
        // while that process has it.
        if (e->fh == nullptr && e->using_pid == 0) open_entry(e);
    }
    closedir(dir);
    return 1;
}

// Settles on one current database, in an order that matters: reach the directory, scan it, make
// sure no other process holds a file, and only then rename or delete. A return of 0 leaves
// startup_complete unset. The reported flags carry over between calls, so that repeated attempts
// log a lasting condition once.
int ixd__startup_file_table(void)
{
    auto &d = daemon();
    struct stat st {
    };
    if (stat(d.client_dir, &st) != 0 || !S_ISDIR(st.st_mode)) {
        if (!d.unreachable) dmn__log(0, IXD_ERROR, 0, "can't access directory %s", d.client_dir);
        d.unreachable = true;
        return 0;
    }
    if (d.unreachable) dmn__log(0, IXD_NOTE, 0, "directory %s is now accessible", d.client_dir);
    d.unreachable = false;
    int err = 0;
    if (!ixd__scan_index_dir(&err)) {
        // The scan has already logged maintenance mode, and it is a wanted state, so no warning
        // follows.
        if (err != QIX_ERR_MAINTENANCE) {
            dmn__log(0, IXD_WARN, err, "couldn't build initial qix file table");
            dmn__log(0, IXD_WARN, 0,
                     "index file services are unavailable until this condition is "
                     "cured");
        }
        return 0;
    }
    // One file held by another process stops the whole start, because the steps below delete and
    // rename files throughout the directory.
    for (ixd_file_entry *e = d.table; e != nullptr; e = e->next)
        if (e->now_locked && !e->we_locked) {
            if (!d.locked_reported) {
                dmn__log(0, IXD_WARN, 0, "%s is locked by another process", e->path);
                dmn__log(0, IXD_WARN, 0, "this index directory appears to be in use");
                dmn__log(0, IXD_WARN, 0, "index file services are not available yet");
            }
            d.locked_reported = true;
            return 0;
        }
    if (d.locked_reported) {
        dmn__log(0, IXD_WARN, 0, "the previously reported locked file has unlocked;");
        dmn__log(0, IXD_WARN, 0, "index file services are now available");
        d.locked_reported = false;
    }
    ixd_file_entry *cur = ixd__find_file_entry(IXD_ID_CUR);
    if (cur != nullptr && !ixd__file_usable(cur)) {
        if (!d.unusable_reported) {
            dmn__log(0, IXD_ERROR, 0, "current index database is unusable; RPC services are");
            dmn__log(0, IXD_ERROR, 0, "unavailable until this is fixed");
            // This must come before the entry is freed: it reads the update time and the handle
            // from cur, and the time it writes lets updates resume once a newer database is in
            // place.
            ixd__make_noupdate(cur);
        }
        d.unusable_reported = true;
        // The file stays for repair; only the table forgets it.
        unlink_entry(cur);
        if (cur->fh != nullptr) qix__close(cur->fh, &err);
        // With the entry gone, the next scan adds the file afresh and opens it again, so a
        // repaired indices.cur is noticed without a restart.
        free_entry(cur);
        return 0;
    }
    if (cur == nullptr && ixd__find_file_entry(IXD_ID_UPD) != nullptr) {
        int level = d.recheck_level;
        // Level 3 forces a check of structure and contents on an update copy found at start,
        // whatever the setting; a setting below 2 would promote it unchecked. The setting is put
        // back afterwards.
        d.recheck_level = 3;
        ixd__promote_update(&err);
        d.recheck_level = level;
        cur = ixd__find_file_entry(IXD_ID_CUR);
    }
    if (cur == nullptr) {
        ixd_file_entry *best = nullptr;
        // Picks the most recent whole database among the numbered ones: with update times 100, 300
        // and 200 the second is chosen, and on a tie the one met first stays. Entries that failed
        // to open or are incomplete don't compete.
        for (ixd_file_entry *e = d.table; e != nullptr; e = e->next)
            if (e->id >= 0 && e->fh != nullptr && e->we_locked && e->now_whole &&
                (best == nullptr || e->last_updated > best->last_updated))
                best = e;
        if (best != nullptr) {
            dmn__log(0, IXD_WARN, 0, "%s will be made current; it is most recent", best->path);
            if (!rename_open(best, in_client("indices.cur"))) return 0;
            best->id = IXD_ID_CUR;
            cur = best;
        }
    }
    // An indices.upd still here was not promoted, either because a current database exists or
    // because the promotion failed. It is kept while updates are disabled. The query is made only
    // if there is such a file, and it may itself log, notify or remove NOUPDATE.
    if (ixd_file_entry *upd = ixd__find_file_entry(IXD_ID_UPD);
        upd != nullptr && ixd__updates_disabled() == IXD_UPDATES_ENABLED) {
        dmn__log(0, IXD_WARN, 0, "deleting incomplete indices.upd file");
        ixd__delete_file_entry(upd);
    }
    if (cur != nullptr) {
        for (ixd_file_entry *e = d.table, *next; e != nullptr; e = next) {
            // The successor is fetched first, because deleting frees the entry. With a current
            // database settled, the numbered ones are no longer needed.
            next = e->next;
            if (e->id >= 0) ixd__delete_file_entry(e);
        }
    } else {
        std::string path = in_client("indices.cur");
        qix__fh *fh = nullptr;
        // Exclusive creation guards a file that is in the directory but not in the table, such as
        // one the scan passed over: the call fails instead of replacing it.
        if (!qix__open(path.c_str(), QIX_O_READWRITE | QIX_O_CREATE | QIX_O_CREATE_EXCL, 0600, &fh,
                       &err)) {
            dmn__log(0, IXD_ERROR, err, "can't create current index database %s", path.c_str());
            // The full disk is recognised in both forms the error may take, with the system base
            // added and as the bare errno value.
            if (err == ER_SYSTEM_BASE + ENOSPC || err == ENOSPC) d.full_disk = true;
            return 0;
        }
        qix__close(fh, &err);
        dmn__log(0, IXD_NOTE, 0, "note: created new index database, %s", path.c_str());
        // The new file was closed above and enters the table through the ordinary scan, so it gets
        // the same browse mode and flags as any other database.
        if (!ixd__scan_index_dir(&err)) return 0;
    }
    d.startup_complete = true;
    d.unusable_reported = false;
    if (dmn__interactive()) d.scan_requested = true;
    return 1;
}

int ixd__startup_complete(void)
{
    return daemon().startup_complete ? 1 : 0;
}

int ixd__dir_unreachable(void)
{
    return daemon().unreachable ? 1 : 0;
}

// err is set to QIX_ERR_UPD_UNUSABLE at the start and cleared only on success, so every early
// return reports the same code. After a failure the update entry may already have been freed, so
// callers must look it up again.
int ixd__promote_update(int *err)
{
    auto &d = daemon();
    *err = QIX_ERR_UPD_UNUSABLE;
    ixd_file_entry *upd = ixd__find_file_entry(IXD_ID_UPD);
    if (upd == nullptr) {
        dmn__log(0, IXD_ERROR, 0, "attempt to move upd to cur, but no upd!");
        return 0;
    }
    if (upd->fh == nullptr) {
        dmn__log(0, IXD_ERROR, 0, "attempt to move upd to cur, but upd closed!");
        return 0;
    }
    ixd_file_entry *cur = ixd__find_file_entry(IXD_ID_CUR);
    // Level 3 checks structure and contents (mode 2), level 2 structure alone (mode 0), and lower
    // levels skip the check. A skipped check leaves the error counter as it was.
    if (d.recheck_level >= 2) {
        int mode = d.recheck_level == 3 ? 2 : 0;
        const char *text = d.recheck_level == 3 ? "structure and contents" : "structure";
        const char *upper = d.recheck_level == 3 ? "STRUCTURE OR CONTENTS" : "STRUCTURE";
        int e = 0;
        if (!qix__check_db(upd->fh, mode, nullptr, &e)) {
            dmn__log(0, IXD_ERROR, e, "%s UPDATE FILE %s ERROR", upd->path, upper);
            ixd__delete_file_entry(upd);
            // The update is made from a copy of the current database, so that one is checked next,
            // to tell a bad source from a failed update.
            if (cur != nullptr && cur->fh != nullptr) {
                if (qix__check_db(cur->fh, mode, nullptr, &e)) {
                    dmn__log(0, IXD_ERROR, 0, "%s %s ok", cur->path, text);
                    add_to_error_counter();
                    // With a good current database the first two failures in a row just return.
                    // The third brings the count to 3 and falls through to write NOUPDATE.
                    if (d.error_count < 3) return 0;
                    dmn__log(0, IXD_ERROR, 0, "%d contiguous update errors have occurred for %s",
                             d.error_count, d.settings.client);
                    dmn__log(0, IXD_ERROR, 0, "suppressing further update attempts");
                } else {
                    dmn__log(0, IXD_ERROR, e, "%s CURRENT FILE %s ERROR", cur->path, upper);
                    dmn__log(0, IXD_ERROR, 0,
                             "this file must be fixed; suppressing further update attempts");
                }
                // Also reached at once, whatever the count, when the current database itself fails
                // its check.
                ixd__make_noupdate(cur);
            }
            return 0;
        }
        dmn__log(0, IXD_INFO, 0, "%s %s ok", upd->path, text);
        std::string counter = in_client(".errorcounter");
        // A good check ends the run of failures, so the counter measures consecutive ones. Usually
        // there is no counter file, hence no message for ENOENT.
        if (std::remove(counter.c_str()) != 0 && errno != ENOENT)
            dmn__log(0, IXD_ERROR, ER_SYSTEM_BASE + errno, "can't delete %s", counter.c_str());
        d.error_count = 0;
    } else {
        dmn__log(0, IXD_INFO, 0, "structure and contents check suppressed");
    }
    if (cur != nullptr) {
        // Without clients the old database is deleted and cur is freed; with clients it is moved
        // to a number so that they can go on reading it. Either way the name indices.cur must be
        // free before the update takes it.
        bool ok = cur->clients == nullptr ? ixd__delete_file_entry(cur) != 0 : backup_cur();
        if (!ok) return 0;
    }
    if (!rename_open(upd, in_client("indices.cur"))) return 0;
    // The id changes only after the rename has worked; until then the entry is still found as the
    // update copy.
    upd->id = IXD_ID_CUR;
    *err = 0;
    return 1;
}

// Refuses, and keeps the entry, while clients or another process use it. Past those two tests the
// entry is freed even if the unlink fails, so callers must not touch e afterwards; a return of 0
// alone doesn't tell which case it was.
int ixd__delete_file_entry(ixd_file_entry *e)
{
    if (e->clients != nullptr) {
        dmn__log(0, IXD_ERROR, 0, "attempt to delete %s; threaded", e->path);
        return 0;
    }
    if (e->using_pid != 0) {
        dmn__log(0, IXD_ERROR, 0, "attempt to delete %s; pid %d using it", e->path, e->using_pid);
        return 0;
    }
    int err = 0;
    if (e->fh != nullptr) qix__close(e->fh, &err);
    e->fh = nullptr;
    dmn__log(0, IXD_NOTE, 0, "deleting %s", e->path);
    int ok = 1;
    if (unlink(e->path) != 0) {
        // A file that is already gone counts as deleted, since the result is the one asked for.
        if (errno == ENOENT) {
            dmn__log(0, IXD_ERROR, 0, "tried to delete qix file %s and found it wasn't there",
                     e->path);
        } else {
            dmn__log(0, IXD_ERROR, ER_SYSTEM_BASE + errno, "can't delete qix file %s", e->path);
            ok = 0;
        }
    }
    unlink_entry(e);
    free_entry(e);
    return ok;
}

// Works out the state from the control files at each call and acts on changes: it logs, sends the
// notification and may remove an outdated NOUPDATE. A NOUPDATE in the root directory takes
// precedence over the client's own and does not lapse by itself.
int ixd__updates_disabled(void)
{
    auto &d = daemon();
    int state = IXD_UPDATES_ENABLED;
    std::string root = std::string(d.root_dir) + "/NOUPDATE";
    bool in_root = false;
    char when[64] = "";
    if (d.root_dir[0] != '\0' && exists(root)) {
        state = IXD_UPDATES_DISABLED;
        in_root = true;
    } else if (FILE *f = std::fopen(in_client("NOUPDATE").c_str(), "r")) {
        short y = 0, mo = 0, da = 0, h = 0, mi = 0, s = 0;
        // All six fields must be read. An empty or hand-made NOUPDATE without a time gives
        // IXD_UPDATES_DISABLED, which lasts until someone removes the file.
        bool timed = std::fscanf(f, "%hd/%hd/%hd.%hd:%hd:%hd", &y, &mo, &da, &h, &mi, &s) == 6;
        std::fclose(f);
        if (timed)
            std::snprintf(when, sizeof when, "%04d/%02d/%02d.%02d:%02d:%02d", y, mo, da, h, mi, s);
        ixd_file_entry *cur = ixd__find_file_entry(IXD_ID_CUR);
        state = IXD_UPDATES_DISABLED;
        if (timed && cur != nullptr && cur->fh != nullptr) {
            std::tm tm{};
            // struct tm counts years from 1900 and months from 0, so month 3 in the file becomes 2
            // here.
            tm.tm_year = y - 1900;
            tm.tm_mon = mo - 1;
            tm.tm_mday = da;
            tm.tm_hour = h;
            tm.tm_min = mi;
            tm.tm_sec = s;
            // timegm reads the fields as UTC, matching the gmtime_r in ixd__make_noupdate. For the
            // same database both times are equal and updates stay off; a strictly later update
            // time is needed to lift the block.
            time_t recorded = timegm(&tm);
            // The database has been replaced since NOUPDATE was written.
            if (recorded < cur->last_updated) {
                std::remove(in_client("NOUPDATE").c_str());
                state = IXD_UPDATES_ENABLED;
            } else {
                state = IXD_UPDATES_UNTIL_REPAIRED;
            }
        }
    }
    // Messages and mail go out only when the state differs from the last one seen, so this may be
    // called often.
    if (state != d.update_state) {
        if (state == IXD_UPDATES_ENABLED)
            dmn__log(0, IXD_WARN, 0, "updates for %s are now enabled", d.settings.client);
        else if (state == IXD_UPDATES_DISABLED)
            dmn__log(0, IXD_WARN, 0, "warning: updates are disabled for %s", d.settings.client);
        else {
            dmn__log(0, IXD_WARN, 0, "warning: updates are disabled for %s until its",
                     d.settings.client);
            dmn__log(0, IXD_WARN, 0, "         indices.cur file is repaired");
        }
        if (state != IXD_UPDATES_ENABLED) {
            kd::ixd::write_found_noupdate_body(in_root, when);
            kd::ixd::send_notification();
        }
        d.update_state = state;
    }
    if (state == IXD_UPDATES_ENABLED) std::remove(in_client(".mailtemp").c_str());
    return state;
}

// Writes the update time of the given database as the mark that a replacement must pass. If e is
// null or its database is not open the file stays empty, and updates then stay off until it is
// removed by hand.
void ixd__make_noupdate(ixd_file_entry *e)
{
    std::string path = in_client("NOUPDATE");
    FILE *f = std::fopen(path.c_str(), "w");
    if (f == nullptr) {
        dmn__log(0, IXD_ERROR, ER_SYSTEM_BASE + errno,
                 "Error: can't make NOUPDATE filename for "
                 "host %s",
                 daemon().settings.client);
        return;
    }
    char when[64] = "";
    if (e != nullptr && e->fh != nullptr) {
        time_t t = e->last_updated;
        std::tm tm{};
        gmtime_r(&t, &tm);
        std::snprintf(when, sizeof when, "%04d/%02d/%02d.%02d:%02d:%02d", tm.tm_year + 1900,
                      tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
        std::fprintf(f, "%s\n", when);
    }
    std::fclose(f);
    kd::ixd::write_mail_body(when);
    kd::ixd::send_notification();
}

void ixd__show_file_table(void)
{
    auto &d = daemon();
    const int c = IXD_CONSOLE;
    if (d.table == nullptr) {
        dmn__log(0, c, 0, "qix file table is empty.");
        return;
    }
    dmn__log(0, c, 0, "                      qix  qix file  open  using");
    dmn__log(0, c, 0, "relative pathname      id    handle  code    pid      last updated  flags");
    dmn__log(0, c, 0, " ");
    for (ixd_file_entry *e = d.table; e != nullptr; e = e->next) {
        char id[16];
        if (e->id == IXD_ID_CUR)
            std::strcpy(id, "cur");
        else if (e->id == IXD_ID_UPD)
            std::strcpy(id, "upd");
        else
            std::snprintf(id, sizeof id, "%03d", e->id);
        char when[64] = "";
        std::tm tm{};
        time_t t = e->last_updated;
        // The console shows local time, while NOUPDATE holds UTC, so the two can differ for the
        // same database.
        localtime_r(&t, &tm);
        std::snprintf(when, sizeof when, "%04d/%02d/%02d.%02d:%02d", tm.tm_year + 1900,
                      tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min);
        std::string flags;
        const std::pair<unsigned char, const char *> named[] = {
            {e->was_locked, " WL"}, {e->now_locked, " NL"}, {e->we_locked, " EL"},
            {e->was_whole, " WW"},  {e->now_whole, " NW"},  {e->now_exists, " NE"},
            {e->first_scan, " FS"}};
        for (const auto &[on, text] : named)
            if (on) flags += text;
        const char *leaf = std::strrchr(e->path, '/');
        // The handle column shows the low 32 bits of the pointer, enough to tell entries apart but
        // not a full address on a 64-bit system.
        dmn__log(0, c, 0, "%-20s  %-3s  %8X  %4X  %5d  %s %s", leaf != nullptr ? leaf + 1 : e->path,
                 id, static_cast<unsigned>(reinterpret_cast<uintptr_t>(e->fh)),
                 static_cast<unsigned>(e->open_code), e->using_pid, when, flags.c_str());
        kd::ixd::show_attached(e);
    }
    dmn__log(0, c, 0, " ");
    dmn__log(0, c, 0, "flags:  WL=was_locked   NL=now_locked   EL=we_locked    FS=first_scan");
    dmn__log(0, c, 0, "        WW=was_whole    NW=now_whole    NE=now_exists");
}

// Closes and frees without deleting any file. The head moves on before its entry is freed, so the
// table is valid at each step and empty at the end.
void ixd__free_file_table(void)
{
    auto &d = daemon();
    while (ixd_file_entry *e = d.table) {
        d.table = e->next;
        int err = 0;
        if (e->fh != nullptr) qix__close(e->fh, &err);
        free_entry(e);
    }
}

FSP_END_DECLS
