// The catalog browse state: the connection to the client's index daemon,
// the client's backup sections in backup time order, and the catalog
// mode's close and cd operations.
#include <algorithm>
#include <cctype>
#include <cstring>
#include <unistd.h>
#include <utility>

#include "core/messaging/connection_manager.h"
#include "core/objects/object_store.h"
#include "platform/errors/errors.h"
#include "programs/kdtool/catalog/internal/kdtool_catalog_internal.h"
#include "programs/kdtool/catalog/kdtool_catalog.h"
#include "programs/kdtool/shell/internal/kdtool_session_internal.h"
#include "programs/kdtool/shell/kdtool_shell.h"

namespace kd::cvt
{

// Gives each thread its own state, created on first use, so the connection, the sections and the
// session directory are not shared between threads and need no lock here. The reference stays good
// until the thread ends.
CatalogState &catalog()
{
    static thread_local CatalogState s;
    return s;
}

namespace
{

// Strict ordering for the sort. The direction reverses only the backup time: 0 puts the oldest
// first, any other value the newest. File and section numbers rise either way, so the parts of one
// backup stay in reading order.
bool before(const Section &a, const Section &b, int direction)
{
    if (a.time != b.time) return direction == 0 ? a.time < b.time : a.time > b.time;
    if (a.file_no != b.file_no) return a.file_no < b.file_no;
    if (a.file_section != b.file_section) return a.file_section < b.file_section;
    // A record without a device compares as an empty string and so comes before named devices. The
    // record itself must be set, which build does before it stores a section.
    const char *da = a.rec->device != nullptr ? a.rec->device : "";
    const char *db = b.rec->device != nullptr ? b.rec->device : "";
    return std::strcmp(da, db) < 0;
}

// Sorts and then recomputes the group marks. The marks depend on neighbours, so they would be
// wrong after any reordering that bypassed this function.
void sort_sections(CatalogState &s, int direction)
{
    std::stable_sort(
        s.sections.begin(), s.sections.end(),
        [direction](const Section &a, const Section &b) { return before(a, b, direction); });
    s.direction = direction;
    for (size_t i = 0; i < s.sections.size(); ++i) {
        Section &n = s.sections[i];
        // A group goes on only while time and file number match and the section number changes.
        // For sections 1, 2, 2 of one time and file, the marks are true, false, true: the repeated
        // 2, perhaps on another device, starts a new group.
        n.group_start = i == 0 || n.time != s.sections[i - 1].time ||
                        n.file_no != s.sections[i - 1].file_no ||
                        n.file_section == s.sections[i - 1].file_section;
    }
}

// Clearing the list and the flag together makes the next cvt__catalog_open read the sections
// again. The connection is left as it is.
void free_sections(CatalogState &s)
{
    s.sections.clear();
    s.built = false;
}

// Reads every section of the map; an unreadable one is reported and
// skipped.
// cvt__read_section_record, cvt__read_inclusions: one request brings every
// section's record with its inclusions, once per catalog, and each section
// keeps its own, so none is ever read on its own.
bool build(CatalogState &s)
{
    int err = 0;
    for (int tries = 0;; ++tries) {
        // An index that is already open counts as success, because a build that failed after this
        // step leaves the connection up and the next attempt opens it again.
        if (qix__r_open(s.h, &err) || err == QIX_ERR_ALREADY_OPEN) break;
        // Waits for a starting daemon at most 30 times 2 seconds, about a minute. An interrupt
        // ends the waiting, and the starting error is then reported like any other.
        if (err == QIX_ERR_STARTING && tries < 30 && !interrupted) {
            sleep(2);
            continue;
        }
        // A client without index data is an empty catalog, not a failure: it is marked built with
        // no sections, so later opens on this connection do not ask again.
        if (err == QIX_ERR_BAD_RX || err == QIX_ERR_NO_CLIENT_DATA ||
            err == QIX_ERR_NO_HOST_INDICES) {
            s.built = true;
            return true;
        }
        cvt__error(err, "Error: can't read backup section map record\n");
        return false;
    }
    // Asks for the numbers 0 to n_amx - 1 in one list. With n_amx 0 the list stays null, the
    // request is skipped and the catalog is built empty.
    cvu_num_list *amxs = nullptr;
    for (int amx = 0; amx < s.h->n_amx; ++amx)
        if (!cvu__add_to_num_list(&amxs, amx, &err)) {
            cvu__free_num_list(&amxs);
            cvt__error(err, "Error: can't allocate arec memory.\n");
            return false;
        }
    qix__arch_rec *list = nullptr;
    if (amxs != nullptr && !qix__r_read_arch_list(s.h, amxs, 1, &list, &err)) {
        cvu__free_num_list(&amxs);
        cvt__error(err, "Error: can't read backup section map record\n");
        return false;
    }
    cvu__free_num_list(&amxs);
    const char *label = session().gui ? "Error:" : "";
    int amx = 0;
    for (qix__arch_rec *r = list; r != nullptr; ++amx) {
        // The successor is saved and the link cut first, because the record is then either freed
        // or handed to a section, and must stand alone in both cases.
        qix__arch_rec *next = r->next;
        r->next = nullptr;
        // Missing images and removed backups are left out without a message, unlike records with
        // other errors, which are reported below.
        if (r->error == QIX_ERR_IMAGE_NOT_FOUND || r->removed || interrupted) {
            qix__free_arch(r);
        } else if (r->error != 0) {
            cvt__error(0,
                       "Error: can't read backup section record at amx %d, rx %d (ignoring it) -\n",
                       amx, 0);
            cvt__error(0, "%7s%s\n", label, er__get_error(r->error));
            qix__free_arch(r);
        } else {
            Section n;
            // A record that carries no number of its own (negative) takes its position in the
            // list. Backup ids count from 1, so number 0 becomes backup id 1.
            n.amx = r->amx >= 0 ? r->amx : amx;
            n.backup_id = n.amx + 1;
            n.time = r->ctime;
            n.file_no = r->file_no;
            n.file_section = r->section;
            n.level = r->level;
            // Shown as "0+" and taken by lsbu's level options, which look
            // at no path; an entry's selection asks which roots are full.
            for (const qix__incl_rec *i = r->inclusions; i != nullptr; i = i->next)
                if (i->level == 0) n.full_inclusion = true;
            // From here the section owns the record, and it is released with the section. Nothing
            // below may free it.
            n.rec.reset(r);
            s.sections.push_back(std::move(n));
        }
        r = next;
    }
    // Uses the direction that cvt__catalog_open stored in the state before calling build.
    sort_sections(s, s.direction);
    s.built = true;
    return true;
}

// The session's connection when it is up and serves host (any host when
// host is null), else null.
qix__r_handle *cvt__current_catalog(const uu_uuid *host)
{
    const CatalogState &s = catalog();
    if (s.h == nullptr || !qix__r_connected(s.h)) return nullptr;
    return host == nullptr || uu__compare(&s.host, host) == 0 ? s.h : nullptr;
}

// Sets *h only for use after a true return; on failure the message has already been printed, so
// callers just give up.
bool cvt__connect_index_daemon(const qho_host *host, qix__r_handle **h)
{
    int err = 0;
    if (!qix__r_connect(&cvd__admin_cdesc, host->header.name, h, &err)) {
        // Once the port inquiries are spent, the connection's error names
        // no program, whereas it is the index daemon that ended and could
        // not be started. A service daemon that could not be reached for
        // them is named by its own error.
        if (err == CVD_ERR_NO_SUCH_PROCESS)
            cvt__error(0,
                       "Error: can't connect to index daemon for client \"%s\" - kdixd is "
                       "not running and could not be started\n",
                       host->header.name);
        else
            cvt__error(err, "Error: can't connect to index daemon for client \"%s\"\n",
                       host->header.name);
        return false;
    }
    // The deadline is put on the handle once, here, so the requests made later through it need not
    // set their own.
    qix__r_set_reply_deadline(
        *h, reply_deadline_ms(CVT_INDEX_TIMEOUT_SETTING, CVT_INDEX_TIMEOUT_DEFAULT));
    return true;
}

bool cvt__disconnect_index_daemon(qix__r_handle *h)
{
    int err = 0;
    if (qix__r_disconnect(h, &err)) return true;
    cvt__error(err, "Error: can't break QIX connection\n");
    return false;
}

} // namespace

// Ends the connection and forgets the sections. Without full, the session's directory and the host
// it belongs to survive, which lets the next cvt__catalog_open set that directory on a new
// connection.
void catalog_drop(bool full)
{
    CatalogState &s = catalog();
    if (s.h != nullptr) {
        // The result is ignored on purpose of the drop: even after a failed disconnect the handle
        // is given up and not used again.
        cvt__disconnect_index_daemon(s.h);
        s.h = nullptr;
    }
    s.host = uu__nil;
    free_sections(s);
    if (full) {
        s.fs.clear();
        s.relative.clear();
        s.absolute.clear();
        s.have_dir = false;
        s.dir_host = uu__nil;
    }
}

// Makes the state ready for host and returns 1, or 0 after a message. A live connection with built
// sections is reused, at most re-sorted; a live one without sections is only rebuilt; otherwise a
// new connection is made.
int cvt__catalog_open(qho_host *host, bool restore_dir, int direction)
{
    CatalogState &s = catalog();
    // A connection that a reply deadline closed is made again; the
    // session's directory is set on the new one.
    const bool same = cvt__current_catalog(&host->header.uuid) != nullptr;
    if (same && s.built) {
        if (direction != s.direction) sort_sections(s, direction);
        return 1;
    }
    if (!same) {
        qix__r_handle *h = nullptr;
        // Connects before dropping the old state, so a client that cannot be reached leaves the
        // current catalog untouched.
        if (!cvt__connect_index_daemon(host, &h)) return 0;
        catalog_drop(false);
        s.h = h;
        s.host = host->header.uuid;
        s.windows = host->os_type == QHO_OS_NT;
    }
    s.direction = direction;
    // On failure the connection is kept but the sections are not, so the next call tries the build
    // again on the same handle.
    if (!build(s)) {
        free_sections(s);
        return 0;
    }
    // The kept directory is restored only for the client it was set on; after a switch to another
    // client it stays stored but unused. A restore that fails costs the directory and a warning,
    // yet the open still succeeds.
    if (restore_dir && s.have_dir && uu__compare(&s.dir_host, &s.host) == 0) {
        char path[CVT_BROWSE_PATH_SIZE];
        std::snprintf(path, sizeof path, "%s", s.absolute.c_str());
        int err = 0;
        if (!qix__r_set_dir(s.h, path, sizeof path, static_cast<int>(s.fs.size()), 1, nullptr,
                            &err)) {
            cvt__error(0, "Warning: unable to reset current directory to \"%s\"\n",
                       s.absolute.c_str());
            s.have_dir = false;
            s.fs.clear();
            s.relative.clear();
            s.absolute.clear();
        }
    }
    return 1;
}

} // namespace kd::cvt

namespace
{

using kd::cvt::catalog;
using kd::cvt::CatalogState;

// A backslash counts as a leading slash only for a Windows catalog; elsewhere it is an ordinary
// character of a name.
bool absolute_text(const CatalogState &s, const std::string &p)
{
    return !p.empty() && (p[0] == '/' || (s.windows && p[0] == '\\'));
}

// A Windows catalog's drive path: a letter and a colon, alone or before a
// slash.
bool drive_absolute(const CatalogState &s, const std::string &p)
{
    // "C:", "C:/x" and "C:\x" pass, "C:x" does not. The cast keeps isalpha defined for bytes above
    // 127.
    return s.windows && p.size() >= 2 && std::isalpha(static_cast<unsigned char>(p[0])) &&
           p[1] == ':' && (p.size() == 2 || p[2] == '/' || p[2] == '\\');
}

// One attempt at a cd: builds the request, moves the daemon, checks visibility, then stores the
// result. Returns 1 when done, 0 after a message, and -1 when the catalog had changed and was
// dropped, which asks the caller to try once more.
int commit_once(cvt_browse_context *c, char *fs, char *browse_path, char *absolute_path,
                bool *updated)
{
    CatalogState &s = catalog();
    // Opening with restore_dir puts a new connection into the session's directory first, which the
    // relative requests below rely on.
    if (!kd::cvt::cvt__catalog_open(c->host, true, 0)) return 0;
    std::string path = browse_path;
    if (s.windows) std::replace(path.begin(), path.end(), '\\', '/');
    const std::string given_fs = fs != nullptr ? fs : "";
    if (!given_fs.empty() && !absolute_text(s, given_fs)) {
        cvt__error(0, "Error: file system specification \"%s\" is not absolute.\n",
                   given_fs.c_str());
        return 0;
    }
    if (!given_fs.empty() && drive_absolute(s, path)) {
        cvt__error(0,
                   "Error: file system \"%s\" is set or specified; volume/drive is not "
                   "permitted%s in \"%s\".\n",
                   given_fs.c_str(), kd::cvt::session().gui ? "" : "\n      ", browse_path);
        return 0;
    }
    std::string request;
    int prefix = 0;
    std::string split;
    int flags = 0;
    // An empty path with no file system also counts as absolute, so the request is sent empty
    // instead of being joined to the session's directory.
    const bool absolute =
        absolute_text(s, path) || drive_absolute(s, path) || (given_fs.empty() && path.empty());
    if (given_fs.empty()) {
        if (s.have_dir && !s.fs.empty() && !absolute) {
            // Joins the session's directory and the path, and passes the file system's length as
            // prefix. With file system "/home", directory "/proj" and path "docs", the request is
            // "/home/docs" under "/proj", that is "/home/proj/docs", with prefix 5.
            request = s.relative;
            if (!path.empty()) request += "/" + path;
            request = s.fs + request;
            prefix = static_cast<int>(s.fs.size());
            flags |= 1;
        } else {
            request = path;
            if (absolute) flags |= 1;
        }
    } else if (absolute_text(s, path)) {
        // The path is taken as absolute within the given file system: "/home" and "/proj" give
        // "/home/proj" with prefix 5.
        request = given_fs + path;
        prefix = static_cast<int>(given_fs.size());
        flags |= 1;
    } else if (given_fs != s.fs) {
        // Another file system keeps the current relative directory: going to "/data" from "/proj"
        // with path "x" asks for "/data/proj/x".
        request = given_fs + s.relative + (path.empty() ? "" : "/" + path);
        prefix = static_cast<int>(given_fs.size());
        flags |= 1;
    } else {
        // Relative to the daemon's current directory, which knows nothing
        // of where the file system ends: the name it gives back is split
        // at the file system given.
        request = path;
        split = given_fs;
    }
    if (c->view == CVT_VIEW_EXACT) flags |= 2;
    // Checked before the copy, since snprintf would cut the text silently and the daemon would be
    // sent to a different directory. 1023 characters still fit with the terminator.
    if (request.size() >= CVT_BROWSE_PATH_SIZE) {
        cvt__error(0, "Error: failed to copy pathname \"%s\"\n", path.c_str());
        return 0;
    }
    char buf[CVT_BROWSE_PATH_SIZE];
    std::snprintf(buf, sizeof buf, "%s", request.c_str());
    int current = 1, err = 0;
    if (!qix__r_set_dir(s.h, buf, sizeof buf, prefix, flags, &current, &err)) {
        cvt__error(err, "Error: can't cd to \"%s\"\n", browse_path);
        return 0;
    }
    // The drop is not full, so the directory survives for the second attempt. Once *updated is set
    // this branch is not taken again, so a catalog that keeps changing cannot cause endless
    // retries.
    if (current == 0 && !*updated) {
        *updated = true;
        if (kd::cvt::session().verbose)
            cvt__error(0, "Info: the backup catalog has been updated.\n");
        kd::cvt::catalog_drop(false);
        return -1;
    }
    // A commit that fails from here on puts the daemon back where the
    // session's directory is.
    auto back = [&s] {
        // Works from the session fields, so they must not be changed before the last point where a
        // commit can fail. Without a directory it sends an empty path.
        char old[CVT_BROWSE_PATH_SIZE];
        std::snprintf(old, sizeof old, "%s", s.have_dir ? s.absolute.c_str() : "");
        int e = 0;
        qix__r_set_dir(s.h, old, sizeof old, static_cast<int>(s.fs.size()), 1, nullptr, &e);
    };
    char name[CVT_BROWSE_PATH_SIZE] = "";
    int fs_len = 0;
    if (!qix__r_dir_name(s.h, name, sizeof name, &fs_len, &err)) {
        cvt__error(err, "Error: can't pwd \"%s\"\n", browse_path);
        back();
        return 0;
    }
    qix__entry_info *info = nullptr;
    // An empty name has no entry to ask about, so the request is skipped and the exact check below
    // does not apply.
    const bool have_info = name[0] != '\0' && qix__r_entry_info(s.h, nullptr, 0, 20, &info, &err);
    if (c->view == CVT_VIEW_EXACT && name[0] != '\0') {
        if (!have_info) {
            cvt__error(0,
                       "Warning: no catalog info was reported for \"%s\";%s all directory "
                       "contents are visible.\n",
                       name, kd::cvt::session().gui ? "" : "\n        ");
        } else {
            // The directory's sections are named by its parent's lamap.
            char parent[CVT_BROWSE_PATH_SIZE];
            std::snprintf(parent, sizeof parent, "%s", info->path != nullptr ? info->path : "");
            cvu_num_list *lamap = nullptr;
            int bits = 0;
            // Moves the daemon to the parent to read its map. If either call fails, bits stays 0
            // and the directory is refused as not visible.
            if (qix__r_set_dir(s.h, parent, sizeof parent, info->fs_len, 1, nullptr, &err) &&
                qix__r_read_lamap(s.h, &lamap, &err))
                bits = kd::cvt::cvt__entry_visibility(info->raw_dir, name, lamap, c->selectors);
            char again[CVT_BROWSE_PATH_SIZE];
            std::snprintf(again, sizeof again, "%s", name);
            // Returns the daemon from the parent to the new directory, needed when the check
            // passes, because later relative requests start there.
            qix__r_set_dir(s.h, again, sizeof again, fs_len, 1, nullptr, &err);
            if (!(bits & kd::cvt::kSelectedDir)) {
                cvt__error(0, "Error: directory \"%s\" is not visible in \"exact\" viewmode.\n",
                           name);
                qix__r_free_entry_info(info);
                back();
                return 0;
            }
        }
    }
    if (info != nullptr) qix__r_free_entry_info(info);
    const std::string canonical = name;
    // The match must end at a name boundary: "/home" splits "/home/x" at 5 but leaves "/homes/x"
    // alone. A file system that itself ends in a slash needs no further check.
    if (!split.empty() && canonical.compare(0, split.size(), split) == 0 &&
        (canonical.size() == split.size() || canonical[split.size()] == '/' || split.back() == '/'))
        fs_len = static_cast<int>(split.size());
    // A length outside the name would make substr throw, so the whole name then counts as
    // relative.
    if (fs_len < 0 || fs_len > static_cast<int>(canonical.size())) fs_len = 0;
    s.fs = canonical.substr(0, static_cast<size_t>(fs_len));
    s.relative = canonical.substr(static_cast<size_t>(fs_len));
    // At the root of a file system the relative part is "/", so it is empty only when the whole
    // name is.
    if (s.relative.empty() && !canonical.empty()) s.relative = "/";
    s.absolute = canonical;
    s.have_dir = !canonical.empty();
    s.dir_host = s.host;
    // The caller's texts are rewritten only on success. All three buffers must hold
    // CVT_BROWSE_PATH_SIZE bytes.
    std::snprintf(fs, CVT_BROWSE_PATH_SIZE, "%s", s.fs.c_str());
    std::snprintf(browse_path, CVT_BROWSE_PATH_SIZE, "%s",
                  canonical.empty() ? "" : s.relative.c_str());
    std::snprintf(absolute_path, CVT_BROWSE_PATH_SIZE, "%s", canonical.c_str());
    return 1;
}

} // namespace

extern "C" {

// Never refuses, so a caller that checks for 0 always goes on.
KDTOOL_API int cvt__catalog_browse_close(cvt_browse_context *, int full)
{
    kd::cvt::catalog_drop(full != 0);
    return 1;
}

// Only picks and copies the text: the given path, else the context's, else an empty one. The
// daemon is not asked until the commit, so the absolute path is left empty here.
KDTOOL_API int cvt__catalog_cd_resolve(cvt_browse_context *c, const char *, const char *,
                                       const char *path, char *browse_path, int browse_size,
                                       char *absolute_path, int)
{
    const char *from = path != nullptr ? path : (c->browse_path != nullptr ? c->browse_path : "");
    // Equality is refused too, because strcpy needs one more byte for the terminator.
    if (static_cast<int>(std::strlen(from)) >= browse_size) {
        cvt__error(0,
                   path != nullptr ? "Error: can't copy given pathname \"%s\"\n"
                                   : "Error: can't copy browse pathname \"%s\"\n",
                   from);
        return 0;
    }
    std::strcpy(browse_path, from);
    absolute_path[0] = '\0';
    return 1;
}

KDTOOL_API int cvt__catalog_cd_commit(cvt_browse_context *c, char *fs, const char *,
                                      char *browse_path, char *absolute_path)
{
    // Shared by both attempts: the first sets it when it finds the catalog updated, and the second
    // then accepts what it gets, so -1 cannot come back twice.
    bool updated = false;
    const std::string saved = browse_path;
    int r = commit_once(c, fs, browse_path, absolute_path, &updated);
    if (r == -1) {
        std::snprintf(browse_path, CVT_BROWSE_PATH_SIZE, "%s", saved.c_str());
        r = commit_once(c, fs, browse_path, absolute_path, &updated);
    }
    return r == 1 ? 1 : 0;
}

} // extern "C"
