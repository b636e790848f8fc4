// Live and snapshot browsing of an NDMP file server: resolving a browse
// path to the server's absolute path, the directory probe of a cd, and the
// listing of a directory.
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "core/objects/host_objects.h"
#include "ndmp/client/np.h"
#include "platform/errors/errors.h"
#include "programs/kdtool/catalog/kdtool_catalog.h"
#include "programs/kdtool/hosts/internal/kdtool_ndmp_internal.h"
#include "programs/kdtool/hosts/kdtool_hosts.h"
#include "programs/kdtool/shell/internal/kdtool_session_internal.h"
#include "programs/kdtool/shell/kdtool_shell.h"

namespace
{

// Browses an NDMP file server's live directories and snapshots for cd and ls. A cd first joins
// file system, snapshot and browse path into one absolute path, then its commit probes that path
// by asking the server for a single entry. A listing sends the entries through
// cvt__ndmp_dir_entry_cb, which adds a name and an index to the shared column collector and keeps
// the stat data in a Listing. After sorting, cvt__live_ls uses the index to bring each name back
// together with its stat data.
constexpr uint32_t kDirType = 0; // an NDMP directory entry's file type
// Serves both as the count requested from the server and as the point where the callback stops the
// transfer.
constexpr size_t kMaxEntries = 1000;

// One listed entry: its stat data kept beside the collector's items (the
// item carries the entry's index), never in a file.
struct Listed {
    // Stays false when the server sent no stat data; long_line then prints the bare name.
    bool has_stat = false;
    np_file_stat stat{};
};

struct Listing {
    const cvt_ls_args *args = nullptr;
    // An entry's position here is the number stored beside its name in the columns, so the order
    // must not change while a listing is in progress.
    std::vector<Listed> entries;
};

// Puts exactly one slash at the seam: "/vol" with "home" and "/vol/" with "/home" both give
// "/vol/home". An empty part changes nothing, and a first part is taken as it is, without a slash
// added in front. False means the result has reached CVT_BROWSE_PATH_SIZE, which leaves no room
// for the final null; by then the part has already been appended.
bool join(std::string *out, const char *part)
{
    if (part == nullptr || *part == '\0') return true;
    if (!out->empty() && out->back() != '/' && part[0] != '/') *out += '/';
    if (!out->empty() && out->back() == '/' && part[0] == '/') ++part;
    *out += part;
    return out->size() < CVT_BROWSE_PATH_SIZE;
}

void cvt__ndmp_dir_entry_cb(const char *, uint32_t, const np_snap_dir_entry *e, void *data,
                            int *err)
{
    auto *l = static_cast<Listing *>(data);
    // A server that sends more than the listing asked for is cut off there.
    if (kd::cvt::interrupted || l == nullptr || l->entries.size() >= kMaxEntries) {
        *err = CVT_ERR_SDL_BAILOUT;
        return;
    }
    // An entry may carry its name in several forms. The Unix form is preferred, otherwise the
    // first one serves, and an entry without names is skipped.
    const ndmp_file_name *chosen = nullptr;
    uint32_t index = 0;
    for (uint32_t i = 0; i < e->name_count; ++i)
        if (e->names[i].fs_type == NDMP_FS_UNIX) {
            chosen = &e->names[i];
            index = i;
            break;
        }
    if (chosen == nullptr && e->name_count > 0) chosen = &e->names[0];
    if (chosen == nullptr) return;
    const char *name = nullptr;
    if (chosen->fs_type == NDMP_FS_UNIX)
        name = chosen->u.unix_name;
    else if (chosen->fs_type == NDMP_FS_NT)
        name = chosen->u.nt_name.nt_path != nullptr && *chosen->u.nt_name.nt_path != '\0'
                   ? chosen->u.nt_name.nt_path
                   : chosen->u.nt_name.dos_path;
    else if (chosen->fs_type == 2)
        name = chosen->u.other_name;
    else
        return;
    if (name == nullptr) name = "";
    std::string text = name;
    // One leading slash is dropped, so "/etc" becomes "etc", but a lone "/" is kept so the name
    // does not become empty.
    if (text.size() > 1 && text[0] == '/') text.erase(0, 1);
    Listed entry;
    if (e->stat_count > 0 && e->stats != nullptr) {
        entry.has_stat = true;
        // The stat at the same index as the chosen name is used. When there are fewer stats than
        // names, the first one stands in.
        entry.stat = e->stats[index < e->stat_count ? index : 0];
    }
    // Directories get a trailing slash unless --notype was given; "/" itself is left alone so it
    // does not turn into "//".
    if (entry.has_stat && entry.stat.ftype == kDirType && text != "/" &&
        !(l->args->flags & CVT_LS_NOTYPE))
        text += '/';
    const char *shown =
        (l->args->flags & CVT_LS_NOESCAPE) ? text.c_str() : cvt__escape_name(text.c_str());
    cvt__columns_add(shown);
    // The index is taken before the push, so the first entry gets "0", which is where its stat
    // data is about to be stored.
    cvt__columns_add(std::to_string(l->entries.size()).c_str());
    l->entries.push_back(entry);
}

// The directory probe and the listing: 1 on success, else 0 after the
// listing's or the probe's message.
int dir_list(cvt_browse_context *c, uint32_t max, Listing *l, bool probe)
{
    qnp_connection *conn = nullptr;
    if (!cvt__ndmp_connect(c->host, &conn)) return 0;
    int err = 0;
    const char *path = c->absolute_path != nullptr ? c->absolute_path : "";
    // A bailout counts as success: it comes from the callback, after a probe has its answer, a
    // listing is full or the user has interrupted.
    if (np__snap_dir_list(conn->np, path, 0, max, cvt__ndmp_dir_entry_cb, l, &err) ||
        err == CVT_ERR_SDL_BAILOUT)
        return 1;
    const char *host = c->host->header.name;
    if (err == NP_ERR_NOT_SUPPORTED)
        cvt__error(0, "Error: the NDMP server on %s does not support browsing live data.\n", host);
    else if (probe)
        cvt__error(err, "Error: can't set directory to %s on %s\n", path, host);
    else
        cvt__error(err, "Error: can't list directory %s on %s\n", path, host);
    cvt__ndmp_check_broken();
    return 0;
}

// The context must already have a host. Selectors are refused because they apply to catalog data,
// not to a file server's directory.
bool usable(cvt_browse_context *c, const char *snapshot)
{
    if (!c->host->in_service) {
        cvt__error(0, "Error: host \"%s\" is not in service.\n", c->host->header.name);
        return false;
    }
    if (c->selectors != nullptr) {
        cvt__error(0, "Error: data selector specification isn't permitted here.\n");
        return false;
    }
    (void)snapshot;
    return true;
}

void long_line(const Listed &e, const char *name)
{
    if (!e.has_stat) {
        cvt__print("%s\n", name);
        return;
    }
    static const char kTypes[] = "dpcb-lsr?";
    // Only the permission, set-id and sticky bits are kept, so 0100755 becomes 0755; the file type
    // comes from ftype instead.
    unsigned mode = e.stat.attrs & 07777;
    char text[11];
    cvt__mode_text(mode, text);
    // The first character is replaced by the type letter: 0 gives 'd', 5 gives 'l', and a value of
    // 9 or above gives '?'.
    text[0] = e.stat.ftype < sizeof kTypes - 1 ? kTypes[e.stat.ftype] : '?';
    const time_t t = static_cast<time_t>(e.stat.mtime);
    struct tm tm {
    };
    localtime_r(&t, &tm);
    // struct tm counts years from 1900 and months from 0, so tm_year 124 with tm_mon 2 prints as
    // 2024/03.
    cvt__print("%s %13llu %04d/%02d/%02d.%02d:%02d %s\n", text,
               static_cast<unsigned long long>(e.stat.size), tm.tm_year + 1900, tm.tm_mon + 1,
               tm.tm_mday, tm.tm_hour, tm.tm_min, name);
}

} // namespace

extern "C" {

KDTOOL_API int cvt__live_cd_resolve(cvt_browse_context *c, const char *fs, const char *snapshot,
                                    const char *path, char *browse_path, int browse_size,
                                    char *absolute_path, int absolute_size)
{
    // KD-accessed hosts are turned away before a path is built. A context without a host passes
    // this test.
    if (c->host != nullptr && c->host->access_mode == QHO_ACCESS_KD) {
        cvt__error(0, "Error: live (KD-based) browsing is not yet implemented.\n"
                      "       To browse a backup catalog, use the \"-bc\" option to the \"cd\" "
                      "command.\n");
        return 0;
    }
    return cvt__ndmp_cd_resolve(c, fs, snapshot, path, browse_path, browse_size, absolute_path,
                                absolute_size);
}

// Fills browse_path with the directory below the file system and absolute_path with what the
// server is asked for. File system "/vol/vol0", snapshot "nightly" and browse path "/home" give
// "/vol/vol0/.snapshot/nightly/home". A 0 return follows a message, and browse_path may already
// have been written by then.
KDTOOL_API int cvt__ndmp_cd_resolve(cvt_browse_context *c, const char *fs, const char *snapshot,
                                    const char *path, char *browse_path, int browse_size,
                                    char *absolute_path, int absolute_size)
{
    // The name becomes a single path component under .snapshot, and a slash would turn it into
    // several.
    if (snapshot != nullptr && std::strchr(snapshot, '/') != nullptr) {
        cvt__error(0, "Error: snapshot name contains an illegal character ('/').\n");
        return 0;
    }
    const char *current = c->browse_path != nullptr ? c->browse_path : "";
    // A given path is resolved against the current one. Without it the current path is kept in
    // resolved form, and with neither the browse path is empty, meaning the top of the file
    // system.
    if (path != nullptr && *path != '\0') {
        if (!cvt__resolve_path(CVT_PATH_ABSOLUTE, current, path, browse_path, browse_size)) {
            cvt__error(0, "Error: failed to copy given pathname \"%s\"\n", path);
            return 0;
        }
    } else if (*current != '\0') {
        if (!cvt__resolve_path(CVT_PATH_ABSOLUTE, current, nullptr, browse_path, browse_size)) {
            cvt__error(0, "Error: failed to copy browse pathname \"%s\"\n", current);
            return 0;
        }
    } else
        browse_path[0] = '\0';
    std::string a;
    if (!join(&a, fs)) {
        cvt__error(0, "Error: failed to copy fsname \"%s\"\n", fs);
        return 0;
    }
    if (snapshot != nullptr && *snapshot != '\0') {
        // Without a file system the snapshot hangs off the root, as in "/.snapshot/nightly".
        if (a.empty()) a = "/";
        if (!join(&a, ".snapshot") || !join(&a, snapshot)) {
            cvt__error(0, "Error: failed to append leafname \"%s\" to pathname \"%s\"\n", snapshot,
                       a.c_str());
            return 0;
        }
    }
    if (!join(&a, browse_path)) {
        cvt__error(0, "Error: failed to build the absolute pathname\n");
        return 0;
    }
    // Trailing slashes go, so "/vol/" becomes "/vol", but the root keeps its single one.
    while (a.size() > 1 && a.back() == '/')
        a.pop_back();
    // A file system given as "vol0" ends up here, since join adds no leading slash, and so does a
    // cd in which all the parts are empty.
    if (a.empty() || a[0] != '/') {
        cvt__error(0, "Error: pathname must be absolute (it must start with '/').\n");
        return 0;
    }
    if (static_cast<int>(a.size()) >= absolute_size) {
        cvt__error(0, "Error: failed to build the absolute pathname\n");
        return 0;
    }
    std::memcpy(absolute_path, a.c_str(), a.size() + 1);
    return 1;
}

KDTOOL_API int cvt__live_cd_commit(cvt_browse_context *c, char *, const char *snapshot, char *,
                                   char *absolute_path)
{
    if (snapshot != nullptr && *snapshot != '\0') {
        cvt__error(0, "Error: --snapshot doesn't apply here.\n");
        return 0;
    }
    if (!usable(c, snapshot)) return 0;
    if (c->host->access_mode == QHO_ACCESS_KD) return 1;
    // dir_list reads the path from the context, so the candidate is lent to it for the probe. The
    // old pointer must go back whatever the result, because the candidate lies in the caller's
    // buffer and the context later frees its own path.
    char *saved = c->absolute_path;
    c->absolute_path = absolute_path;
    Listing none;
    // One entry and no Listing are enough to learn whether the server can open the directory; an
    // empty directory passes as well.
    const int ok = dir_list(c, 1, nullptr, true);
    c->absolute_path = saved;
    (void)none;
    return ok;
}

KDTOOL_API int cvt__snapshot_cd_commit(cvt_browse_context *c, char *, const char *snapshot, char *,
                                       char *absolute_path)
{
    // The access mode is tested before the name, so a host that cannot be browsed this way is
    // reported even when no snapshot was given.
    if (c->host->access_mode != QHO_ACCESS_NDMP) {
        cvt__error(0, "Error: snapshot browsing is available only for NDMP-accessed hosts.\n");
        return 0;
    }
    if (snapshot == nullptr || *snapshot == '\0') {
        cvt__error(0, "Error: snapshot specification required (use --snapshot/-S).\n");
        return 0;
    }
    if (!usable(c, snapshot)) return 0;
    char *saved = c->absolute_path;
    c->absolute_path = absolute_path;
    const int ok = dir_list(c, 1, nullptr, true);
    c->absolute_path = saved;
    return ok;
}

KDTOOL_API int cvt__live_ls(cvt_browse_context *c, const cvt_ls_args *args)
{
    if (c->host->access_mode == QHO_ACCESS_KD) {
        cvt__error(0, "Error: live (KD-based) browsing is not yet implemented.\n"
                      "       To browse a backup catalog, first set your working directory "
                      "using the\n"
                      "       \"-bc\" option to the \"cd\" command.\n");
        return 0;
    }
    Listing l;
    l.args = args;
    // The column collector is shared with other commands, so it is emptied before the listing and
    // again afterwards.
    cvt__columns_reset();
    int ok = dir_list(c, kMaxEntries, &l, false);
    // An interrupted transfer also returns success from dir_list, so the flag is tested here to
    // avoid printing a partial listing.
    if (ok && !kd::cvt::interrupted) {
        // Each entry is two items, a name and its index, and the 2 keeps them together while
        // sorting.
        if (!(args->flags & CVT_LS_NOSORT)) cvt__columns_sort(2);
        if (args->flags & CVT_LS_LONG) {
            for (const char *name = cvt__columns_next(); name != nullptr;
                 name = cvt__columns_next()) {
                const char *index = cvt__columns_next();
                // Sorting has moved the names, so the index text is what leads back to the right
                // stat data. The range test below drops an index outside the listing.
                const size_t i = index != nullptr ? std::strtoul(index, nullptr, 10) : 0;
                if (i < l.entries.size()) long_line(l.entries[i], name);
            }
        } else
            cvt__columns_print(args->flags & CVT_LS_ONEPERLINE ? CVT_COLUMNS_ONE_PER_LINE : 0, 2);
    }
    cvt__columns_reset();
    return ok;
}

} // extern "C"
