// The backup walk: each path of the tree depth first, the names of a
// directory in byte order, one archive entry per file, directory, link and
// special file, what is left out decided on the way.
#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <utility>

#include "core/messaging/message_output.h"
#include "platform/memory/memory.h"
#include "platform/text/text.h"
#include "programs/archive/datasources/ntfs.h"
#include "programs/kdndmpd/engine/internal/qtar_backup_internal.h"
#include "programs/kdndmpd/engine/internal/qtar_engine_internal.h"
#include "programs/kdndmpd/engine/internal/qtar_index_internal.h"
#include "programs/kdndmpd/engine/qtar_data_service.h"
#include "programs/kdndmpd/engine/qtar_index.h"
#include "programs/kdndmpd/services/ndmpd_data_tree.h"
#include "programs/kdndmpd/services/ndmpd_service.h"

namespace
{

using kd::qtar::backup_state;
using kd::qtar::BackupState;
using kd::qtar::FileIdentity;
using kd::qtar::write_attributes;
using kd::qtar::write_pending_attributes;

constexpr size_t kPathMax = 1022;
constexpr const char *kMarkers[] = {".kd_no_backup", ".dv_no_backup", ".cv_no_backup"};
constexpr const char kWallet[] = "wallet.auto";

// The tree being backed up and its status.
struct Walk {
    bt_tree *tree;
    int status = QTAR_STATUS_UNSET;
    bool whole = false; // below a directory saved with all it holds
};

const qtar_engine_settings &opts()
{
    return *qtar__engine_settings();
}

std::string leaf_of(const std::string &path)
{
    size_t end = path.size();
    while (end > 1 && path[end - 1] == '/')
        end--;
    const size_t slash = end == 0 ? std::string::npos : path.find_last_of('/', end - 1);
    return slash == std::string::npos ? path.substr(0, end) : path.substr(slash + 1, end - slash - 1);
}

std::string join(const std::string &dir, const std::string &name)
{
    return !dir.empty() && dir.back() == '/' ? dir + name : dir + "/" + name;
}

std::string error_text(int code)
{
    char text[256];
    return er__text(code, text, sizeof text);
}

// An entry that could not be backed up: reported, recorded, counted.
void qtar__entry_error(nt_entry *e, const std::string &path, int code)
{
    BackupState &s = backup_state();
    const std::string text = error_text(code);
    cverror("%s: %s\n", path.c_str(), text.c_str());
    qtar__index_error(nullptr, 'e', leaf_of(path).c_str(), text.c_str());
    s.counters[QTAR_CTR_FAILURES]++;
    s.counters[QTAR_CTR_FAILED]++;
    if (e != nullptr) e->error = code;
}

bool qtar__is_excluded(const bt_tree *tree, const std::string &relative, const std::string &path)
{
    for (const bt_exclusion *x = tree->exclusions; x != nullptr; x = x->next) {
        if (x->pattern == nullptr || x->trv) continue;
        bool match = tx__wildmat(relative.c_str(), x->pattern, TX_WILD_TEXT) != 0;
        for (size_t at = 0; !match && x->any && (at = relative.find('/', at)) != std::string::npos;)
            match = tx__wildmat(relative.c_str() + ++at, x->pattern, TX_WILD_TEXT) != 0;
        if (!match) continue;
        if (!x->files && !x->dirs) return true;
        struct stat st;
        const bool follow = opts().follow_links != 0;
        if ((follow ? stat(path.c_str(), &st) : lstat(path.c_str(), &st)) != 0) continue;
        if (opts().chk_mnttab && qtar__is_remote_mount(path.c_str())) continue;
        if (x->files && !S_ISDIR(st.st_mode)) return true;
        if (x->dirs && S_ISDIR(st.st_mode)) return true;
    }
    return false;
}

// Directories nested deeper than this are not kept open while their
// entries are walked: a walk must not use up the descriptors its files are
// opened with.
constexpr size_t kKeptDirs = 64;

// The names read through a directory's own descriptor into row; false
// with errno when it cannot be read.
bool read_names(int fd, std::vector<std::string> &row)
{
    std::vector<char> buffer(32768);
    for (;;) {
        const ssize_t n = getdents64(fd, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) return true;
        for (ssize_t at = 0; at < n;) {
            dirent64 de;
            std::memcpy(&de, buffer.data() + at, offsetof(dirent64, d_name));
            const char *name = buffer.data() + at + offsetof(dirent64, d_name);
            at += de.d_reclen;
            if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
            row.emplace_back(name);
        }
    }
}

// The names of a directory (without "." and "..") sorted byte by byte into
// the row of this depth; false with errno when it cannot be read. own: the
// directory's descriptor its entry was opened with (-1: none), read here
// rather than the path opened again, and taken over. *kept: the directory
// read, open for its entries to be looked up in by name (a path from the
// top costs a lookup of every directory above, per file), or -1 when none
// is kept; the caller closes it.
bool qtar__read_dir_sorted(size_t depth, const std::string &path, int own, int *kept)
{
    *kept = -1;
    BackupState &s = backup_state();
    if (s.rows.size() <= depth) s.rows.resize(depth + 1);
    std::vector<std::string> &row = s.rows[depth];
    row.clear();
    if (own >= 0) {
        if (!read_names(own, row)) {
            const int error = errno;
            close(own);
            errno = error;
            return false;
        }
        if (depth < kKeptDirs) *kept = own;
        else close(own);
        std::sort(row.begin(), row.end());
        return true;
    }
    DIR *d = opendir(path.c_str());
    if (d == nullptr) return false;
    while (const dirent *de = readdir(d)) {
        if (std::strcmp(de->d_name, ".") == 0 || std::strcmp(de->d_name, "..") == 0) continue;
        row.emplace_back(de->d_name);
    }
    if (depth < kKeptDirs) *kept = fcntl(dirfd(d), F_DUPFD_CLOEXEC, 0);
    closedir(d);
    // std::string compares as unsigned bytes, the shorter first on a
    // common prefix.
    std::sort(row.begin(), row.end());
    return true;
}

// True when the directory was seen before in this walk; records it.
bool qtar__note_directory(const nt_entry *e)
{
    return !backup_state().directories.emplace(FileIdentity{e->dev, e->ino}, false).second;
}

bool ancestor_in_tree(const nt_entry *e)
{
    const auto &dirs = backup_state().directories;
    auto it = dirs.find(FileIdentity{e->dev, e->ino});
    return it != dirs.end() && it->second;
}

// The identity list starts again with the backup path's ancestors.
void qtar__note_ancestors(const std::string &path)
{
    BackupState &s = backup_state();
    s.directories.clear();
    if (path == "/" || path == "\\") return;
    std::string up = path;
    struct stat last {};
    bool have_last = false;
    for (;;) {
        up += "/..";
        if (up.size() > 1019) break;
        struct stat st;
        if (stat(up.c_str(), &st) != 0) break;
        if (have_last && st.st_dev == last.st_dev && st.st_ino == last.st_ino) break;
        s.directories.emplace(FileIdentity{st.st_dev, st.st_ino}, true);
        last = st;
        have_last = true;
    }
}

// A mount root is not followed when its identity is one of the directories
// being walked: the walk would come round to them again.
bool qtar__check_self_mount(const nt_entry *e)
{
    const auto &d = backup_state().descent;
    return std::find(d.begin(), d.end(), FileIdentity{e->dev, e->ino}) == d.end() &&
           !ancestor_in_tree(e);
}

void position_mark()
{
    BackupState &s = backup_state();
    qtar_engine_settings *o = qtar__engine_settings();
    if (!s.position_marks || o->position_quantum <= 0 ||
        o->bytes_since_position < static_cast<uint32_t>(o->position_quantum))
        return;
    o->bytes_since_position = 0;
    qtar__index_position(SvcndmpdGetByteCount());
}

void index_leaf(const nt_entry *e, const std::string &name)
{
    qtar_entry q;
    kd::qtar::codec_entry_of(e, &q);
    qtar__index_entry(&q, name.c_str(), 1);
}

// A header without data of typeflag type (links, special files, the empty
// header of a file whose data was never reached).
bool write_plain_header(nt_entry *e, const std::string &name, char type, const char *linkname)
{
    qtar_entry q;
    kd::qtar::codec_entry_of(e, &q);
    q.size = 0;
    char *r = qtar__start_header(&q, name.c_str(), nullptr);
    if (r == nullptr) return false;
    if (!qtar__codec_settings()->old_format) {
        r[QTAR_OFF_TYPEFLAG] = type;
        if (linkname != nullptr) std::strncpy(r + QTAR_OFF_LINKNAME, linkname, 100);
        if (type == LF_CHR || type == LF_BLK) {
            std::snprintf(r + QTAR_OFF_DEVMAJOR, 8, "%07o", major(e->rdev));
            std::snprintf(r + QTAR_OFF_DEVMINOR, 8, "%07o", minor(e->rdev));
        }
    }
    qtar__finish_header(&q, r);
    return true;
}

// A second link to a file written before: true when it was written here.
bool write_link(nt_entry *e, const std::string &path, const std::string &leaf)
{
    BackupState &s = backup_state();
    auto it = s.links.find(FileIdentity{e->dev, e->ino});
    if (it == s.links.end() || it->second.ops != e->ops) {
        kd::qtar::LinkRecord rec;
        rec.ops = e->ops;
        rec.remaining = e->nlink - 1;
        rec.first = path;
        s.links[FileIdentity{e->dev, e->ino}] = std::move(rec);
        return false;
    }
    write_attributes(e);
    const std::string &first = it->second.first;
    if (first.size() > 99)
        qtar__write_typed_record(first.data(), static_cast<int32_t>(first.size()), path.c_str(),
                                 LF_LINKREC, nullptr, 0);
    else
        write_plain_header(e, path, LF_LINK, first.c_str());
    index_leaf(e, leaf);
    if (--it->second.remaining == 0) s.links.erase(it);
    s.counters[QTAR_CTR_LINKS]++;
    return true;
}

void report_change(nt_entry *e)
{
    struct stat st;
    const bool now = (e->followed ? stat(e->path, &st) : lstat(e->path, &st)) == 0;
    auto stamp = [](int64_t t, char *out, size_t n) {
        time_t tt = static_cast<time_t>(t);
        struct tm tm;
        localtime_r(&tt, &tm);
        std::strftime(out, n, "%Y/%m/%d.%H:%M:%S", &tm);
    };
    char before[64], after[64];
    stamp(e->mtime, before, sizeof before);
    stamp(now ? st.st_mtim.tv_sec : e->mtime, after, sizeof after);
    cvwarn("file \"%s\" changed while being backed up\n", e->path);
    cvwarnnt("original date/time modified was %s\n", before);
    cvwarnnt("date/time modified following backup is %s\n", after);
    qtar__index_error(nullptr, 'e', leaf_of(e->path).c_str(), "File was changed during backup.");
    backup_state().counters[QTAR_CTR_CHANGED]++;
}

// A regular file: its data whole, or as a MULTIPART entry and sections.
// Returns the entry's result code (0 handled).
int write_file(nt_entry *e, const std::string &path, const std::string &leaf)
{
    BackupState &s = backup_state();
    const int64_t max_section = opts().max_section > 0 ? opts().max_section : QTAR_MAX_SECT_DEFAULT;
    s.index_name = leaf;
    s.index_pending = s.db_detect && e->size >= 24;
    if (!s.index_pending) index_leaf(e, leaf);
    int result = 0;
    if (e->size < max_section) {
        s.section = false;
        const int r = dump_file(e, path.c_str(), 0, 0, 0, 0, nullptr);
        if (r == QTAR_DUMP_FAILED) {
            s.counters[QTAR_CTR_FAILURES]++;
            s.counters[QTAR_CTR_FAILED]++;
            result = QTAR_EXIT_ALL_FAILED;
        }
    } else {
        qtar_entry q;
        kd::qtar::codec_entry_of(e, &q);
        int64_t total = e->size;
        if (s.db_detect) {
            s.multipart_pending = true;
            s.multipart_name = path;
            s.multipart_size = total;
        } else {
            qtar__write_typed_record(&total, 8, path.c_str(), LF_MULTIPART, &q, total);
        }
        const int verbose = opts().verbose;
        qtar__engine_settings()->verbose = 0;
        s.section = true;
        int64_t at = 0;
        for (int n = 1; at < total; n++) {
            s.section_size = std::min(max_section, total - at);
            const std::string name = path + "/" + std::to_string(n);
            s.index_pending = false;
            const int r = dump_file(e, name.c_str(), static_cast<uint32_t>(at >> 32),
                                    static_cast<uint32_t>(at), 0, 0, nullptr);
            if (r == QTAR_DUMP_DATABASE) break;
            if (r == QTAR_DUMP_FAILED) {
                s.counters[QTAR_CTR_FAILURES]++;
                s.counters[QTAR_CTR_FAILED]++;
                result = QTAR_EXIT_ALL_FAILED;
                break;
            }
            at += s.section_size;
        }
        s.section = false;
        s.multipart_pending = false;
        qtar__engine_settings()->verbose = verbose;
    }
    if (!e->data_reached) {
        write_pending_attributes(e);
        index_leaf(e, leaf);
        if (!write_plain_header(e, path, LF_NORMAL, nullptr))
            qtar__index_error(nullptr, 'e', leaf.c_str(),
                              "Could not write backup image header; file not dumped.");
    }
    s.attributes_pending = false;
    if (!opts().no_mod_chk && e->ops->changed(e)) report_change(e);
    else if (!opts().update_dtu) e->ops->reset_atime(e);
    return result;
}

int dump_tree(Walk &w, const std::string &path, const std::string &relative, const nt_entry *parent,
              int dirfd, bool top, int *written);

// A directory kept open while its entries are walked.
struct KeptDir {
    int fd = -1;
    KeptDir() = default;
    KeptDir(const KeptDir &) = delete;
    KeptDir &operator=(const KeptDir &) = delete;
    ~KeptDir()
    {
        if (fd >= 0) close(fd);
    }
};

// The names a directory holds, written right after its header in an
// incremental: the image then tells which names the directory no longer
// holds, which the files it saves cannot (a name renamed or deleted since
// the basis leaves nothing behind to save). Every name read goes in, those
// excluded or skipped too: the list says what was there, not what was
// saved.
void write_names_listing(const std::vector<std::string> &names)
{
    const std::string data =
        kd::qtar::names_listing(backup_state().comparison_time, names.data(), names.size());
    if (data.size() > kd::qtar::kNamesListingMax) return;
    qtar__write_typed_record(data.data(), static_cast<int32_t>(data.size()),
                             kd::qtar::kNamesListingName, LF_PAD, nullptr, 0);
}

// A directory after its header: the children in order (listed first when
// listing). Returns the directory's result code.
// own: the directory's own descriptor (fd -1: none), taken over.
int walk_children(Walk &w, nt_entry *e, const std::string &path, const std::string &relative,
                  bool listing, bool *below, KeptDir &own)
{
    BackupState &s = backup_state();
    const size_t depth = static_cast<size_t>(s.counters[QTAR_CTR_NESTING]);
    KeptDir dir;
    const int own_fd = std::exchange(own.fd, -1);
    if (!qtar__read_dir_sorted(depth, path, own_fd, &dir.fd)) {
        int err = 0;
        ntfs__last_error(e, &err);
        qtar__entry_error(e, path, err);
        return err == NT_ERR_NO_SUCH_FILE ? QTAR_STATUS_NO_PATHS : QTAR_EXIT_ALL_FAILED;
    }
    s.counters[QTAR_CTR_NESTING]++;
    s.descent.push_back(FileIdentity{e->dev, e->ino});
    // The row is taken out, not copied (a copy is an allocation per long
    // name): the rows may move when deeper ones are added, and no other
    // directory reads this depth's row before this one is done.
    const std::vector<std::string> names = std::move(s.rows[depth]);
    if (listing) write_names_listing(names);
    for (const std::string &name : names) {
        if (qtar__exit_status() != 0) break;
        const std::string child = join(path, name);
        if (child.size() > kPathMax) {
            qtar__index_error(nullptr, 'e', name.c_str(), "pathname too long");
            cverror("pathname too long: %s%s\n", path.c_str(), name.c_str());
            qtar__merge_status(&w.status, QTAR_EXIT_ALL_FAILED);
            continue;
        }
        const std::string rel = relative + "/" + name;
        if (w.tree->exclusions != nullptr && qtar__is_excluded(w.tree, rel, child)) {
            s.counters[QTAR_CTR_EXCLUDED]++;
            continue;
        }
        int child_written = 0;
        dump_tree(w, child, rel, e, dir.fd, false, &child_written);
        if (child_written) *below = true;
    }
    s.descent.pop_back();
    s.counters[QTAR_CTR_NESTING]--;
    return 0;
}

// changed: the directory itself is newer than the comparison time. own:
// the descriptor the directory's entry was opened with (fd -1: none).
int write_directory(Walk &w, nt_entry *e, const std::string &path, const std::string &relative,
                    const std::string &leaf, bool changed, int *written, KeptDir &own)
{
    const qtar_engine_settings &o = opts();
    const bool multi = !o.no_rmdir_chk && qtar__note_directory(e);
    if (o.honor_marker_files) {
        for (const char *m : kMarkers) {
            struct stat st;
            if (lstat(join(path, m).c_str(), &st) == 0) return 0;
        }
    }
    if (!o.old_arch) {
        if (!write_plain_header(e, path.back() == '/' ? path : path + "/", LF_DIR, nullptr)) {
            qtar__entry_error(e, path, ER_SYSTEM_BASE + EIO);
            return QTAR_EXIT_ALL_FAILED;
        }
        *written = 1;
    }
    backup_state().tally.directories++;
    if (o.dump_dir_only) return 0;
    if (multi) {
        if (ancestor_in_tree(e)) {
            cverror("multi-linked directory %s, ancestor in name tree\n", path.c_str());
            qtar__index_error(nullptr, 'E', leaf.c_str(),
                              "multi-linked directory (ancestor in name tree)");
        } else {
            cverror("multi-linked directory %s\n", path.c_str());
            qtar__index_error(nullptr, 'E', leaf.c_str(), "multi-linked directory");
        }
        return 0;
    }
    if (e->followed) {
        if (o.local_filesys) {
            if (o.verbose) cvprintf("%s is a name surrogate; not followed\n", path.c_str());
            return 0;
        }
        if (!qtar__check_self_mount(e)) {
            if (o.verbose) cvprintf("%s is self-referential mount point; not followed\n", path.c_str());
            return 0;
        }
    }
    if (qtar__index_active()) {
        if (o.stat) {
            qtar_entry q;
            kd::qtar::codec_entry_of(e, &q);
            qtar__index_stat(&q);
        }
        index_write_push(leaf.c_str());
        // A directory made or changed since the basis (one made where a
        // file was, say) is itself news to the catalog, even when nothing
        // below it is.
        if (changed) kd::qtar::filter_keep_level();
    }
    bool below = false;
    // A directory whose own time is past the basis may have lost names.
    const bool listing = changed && backup_state().comparison_time != 0 && !o.old_arch;
    const int result = walk_children(w, e, path, relative, listing, &below, own);
    if (qtar__index_active()) {
        if (backup_state().comparison_time != 0 && !below) {
            char cwd[4096];
            index_write('^', o.debug && getcwd(cwd, sizeof cwd) != nullptr ? cwd : "");
        } else {
            index_write_pop();
        }
    }
    if (below) *written = 1;
    return result;
}

int result_of(int error)
{
    return error == NT_ERR_NO_SUCH_FILE ? QTAR_STATUS_NO_PATHS : QTAR_EXIT_ALL_FAILED;
}

// dirfd: the directory holding path's leaf, open (-1: none kept).
int dump_tree(Walk &w, const std::string &path, const std::string &relative, const nt_entry *parent,
              int dirfd, bool top, int *written)
{
    BackupState &s = backup_state();
    const qtar_engine_settings &o = opts();
    const bt_tree *tree = w.tree;
    s.counters[QTAR_CTR_DEPTH]++;
    int result = 0;
    *written = 0;
    // Started by ntops__prepare_entry (a context is kilobytes: it is not
    // zeroed twice per file).
    nt_entry e;
    bool started = false;
    const std::string leaf = leaf_of(path);
    auto finish = [&](int r) {
        if (started) ntops__clear(&e);
        s.counters[QTAR_CTR_DEPTH]--;
        if (*written) s.counters[QTAR_CTR_WRITTEN]++;
        qtar__merge_status(&w.status, r);
        return r;
    };

    if (o.chk_mnttab && parent != nullptr && !o.cross_mountpoints &&
        !(tree->cross & BT_CROSSRMT) && qtar__is_remote_mount(path.c_str())) {
        if (o.verbose) cvprintf("skipping remote mountpoint %s\n", path.c_str());
        s.counters[QTAR_CTR_MOUNTPOINTS]++;
        return finish(0);
    }
    s.counters[QTAR_CTR_SEEN]++;
    const bool follow = o.follow_links || (top && !o.no_chase_links);
    nt_walk walk{path.c_str(), nullptr, 0, dirfd >= 0 ? leaf.c_str() : nullptr, dirfd};
    started = true;
    if (ntops__prepare_entry(&walk, nullptr, follow ? NTOPS_PREPARE_FOLLOW : 0, &e) != 0) {
        const int err = e.error;
        qtar__entry_error(&e, path, err);
        return finish(result_of(err));
    }
    s.tally.blocks_seen += kd::qtar::blocks_of(e.size);
    if (!s.encrypt && leaf == kWallet && !(top && leaf_of(tree->name) == kWallet)) {
        if (o.debug) cvdebug("    TRWK: skipping SSO wallet %s\n", path.c_str());
        return finish(0);
    }
    const bool is_dir = S_ISDIR(e.mode), is_reg = S_ISREG(e.mode);
    if ((is_dir || is_reg) && parent != nullptr && !o.cross_mountpoints && !e.ops->is_plain(&e)) {
        const int type = o.local_filesys ? QTAR_FS_LOCAL : qtar__fs_type(path.c_str());
        if (type == QTAR_FS_OTHER) {
            qtar__entry_error(&e, path, ER_SYSTEM_BASE + ENOTSUP);
            return finish(QTAR_EXIT_ALL_FAILED);
        }
        if (o.local_filesys || (type == QTAR_FS_REMOTE && !(tree->cross & BT_CROSSRMT)) ||
            (type == QTAR_FS_LOCAL && !(tree->cross & BT_CROSSLCL))) {
            cvprintf("skipping mountpoint %s\n", path.c_str());
            s.counters[QTAR_CTR_MOUNTPOINTS]++;
            return finish(0);
        }
    }
    // The later of the modification and the change time: a file moved or
    // copied in with its old modification time, or whose mode or owner
    // changed, changed since the comparison time as well. A time in the
    // comparison time's own second counts as later: the previous backup
    // may have read the file before a change within that second.
    int64_t t = std::max<int64_t>({e.mtime, e.ctime, 1});
    if (s.comparison_time != 0 && std::getenv("TZ") != nullptr) qtar__file_time_utc(t, &t);
    const bool changed = s.comparison_time != 0 && t >= s.comparison_time;
    if (s.comparison_time != 0 && !top && !is_dir && !changed && !w.whole) {
        s.counters[QTAR_CTR_UNCHANGED]++;
        return finish(0);
    }
    position_mark();
    if (e.ops->open(&e, NT_OPEN_READ, 0) < 0) {
        const int err = e.error;
        if (o.skip_locked_files && err == NT_ERR_LOCKED) {
            if (o.debug) cvdebug("    DMPF: skipping locked file %s\n", path.c_str());
            return finish(0);
        }
        if (err == NT_ERR_LOCKED &&
            (path.find(".$raw") != std::string::npos || path.find(".$vdw") != std::string::npos)) {
            if (o.debug) cvdebug("    DMPI: skipping in-process index file %s\n", path.c_str());
            s.counters[QTAR_CTR_UNCHANGED]++;
            return finish(0);
        }
        qtar__entry_error(&e, path, err);
        return finish(result_of(err));
    }
    if ((is_reg || S_ISCHR(e.mode)) && e.nlink > 1 && write_link(&e, path, leaf)) {
        *written = 1;
        e.ops->close(&e);
        return finish(0);
    }
    // A file that may prove a database file keeps its attribute entry
    // back until its first bytes were tested.
    if (is_reg && s.db_detect && e.size >= kd::qtar::kDetectMin) s.attributes_pending = true;
    else write_attributes(&e);

    if (is_reg) {
        // A database file left out says so in its own counter only.
        const uint64_t databases = s.counters[QTAR_CTR_DATABASES];
        result = write_file(&e, path, leaf);
        e.ops->close(&e);
        *written = 1;
        if (result == 0 && s.counters[QTAR_CTR_DATABASES] == databases) {
            s.tally.files++;
            s.tally.file_blocks += kd::qtar::blocks_of(e.size);
        }
    } else if (is_dir) {
        // The file system's own directory descriptor lists its names: the
        // path is not walked and the directory opened a second time.
        KeptDir own;
        if (e.ops->close == ntfs__close && !e.writing) own.fd = std::exchange(e.fd, -1);
        e.ops->close(&e);
        // A directory whose change time is past the basis but whose
        // modification time is not was moved or renamed into place (or
        // had its attributes changed) rather than filled: the basis may
        // not hold it at this name, and its entries keep their old times.
        // Everything below it is saved.
        int64_t m = std::max<int64_t>(e.mtime, 1);
        if (s.comparison_time != 0 && std::getenv("TZ") != nullptr) qtar__file_time_utc(m, &m);
        const bool was_whole = w.whole;
        if (changed && !top && m < s.comparison_time) w.whole = true;
        result = write_directory(w, &e, path, relative, leaf, changed, written, own);
        w.whole = was_whole;
    } else if (S_ISLNK(e.mode)) {
        char target[NT_PATH_SIZE];
        const int n = ntfs__read_link(&e, target, sizeof target);
        if (n < 0) {
            const int err = e.error;
            qtar__entry_error(&e, path, err);
            return finish(result_of(err));
        }
        if (n > 99)
            qtar__write_typed_record(target, n, path.c_str(), LF_SYMLINKREC, nullptr, 0);
        else
            write_plain_header(&e, path, LF_SYMLINK, target);
        index_leaf(&e, leaf);
        *written = 1;
        s.tally.symlinks++;
    } else if ((S_ISCHR(e.mode) || S_ISBLK(e.mode) || S_ISFIFO(e.mode)) &&
               !(o.old_arch && S_ISCHR(e.mode))) {
        write_plain_header(&e, path, S_ISCHR(e.mode) ? LF_CHR : S_ISBLK(e.mode) ? LF_BLK : LF_FIFO,
                           nullptr);
        index_leaf(&e, leaf);
        *written = 1;
    } else {
        cvwarn("%s: Unknown file type; file ignored.\n", path.c_str());
        qtar__index_error(nullptr, 'e', leaf.c_str(), "File type is unknown; file was ignored.");
        s.counters[QTAR_CTR_UNKNOWN]++;
    }
    return finish(result);
}

void previous_backups()
{
    if (!qtar__index_active()) return;
    const bt_settings *bs = ndmpdDataSettings();
    if (bs == nullptr) return;
    for (int i = bs->date_count - 1; i >= 0; i--) {
        char text[64];
        std::snprintf(text, sizeof text, "%d,%u", i, bs->dates[i]);
        index_write('P', text);
        if (opts().volume_label) {
            char name[64];
            std::snprintf(name, sizeof name, "###PREVIOUS-BACKUP-%d,%u", i, bs->dates[i]);
            qtar__write_typed_record(nullptr, 0, name, LF_PREVDATE, nullptr, 0);
        }
    }
}

// Enters the directories above the path in the index; how many.
int enter_parents(const std::string &path)
{
    std::string parent = path;
    while (parent.size() > 1 && parent.back() == '/')
        parent.pop_back();
    const size_t slash = parent.find_last_of('/');
    if (slash == std::string::npos || parent == "/" || parent == "//") return 0;
    // Below the root the parent is "/", itself a component.
    parent = slash == 0 ? std::string("/") : parent.substr(0, slash);
    return index_write_path(parent.c_str(), nullptr, QTAR_INDEX_PATH_DIRS);
}

bool application(const bt_tree *t)
{
    return (t->flags1 & BT_IS_MSEX) || (t->flags3 & (BT_IS_EX2K | BT_IS_RSM)) ||
           (t->flags2 & (BT_IS_ACTDIR | BT_IS_CERTSRV | BT_IS_CLUSCFG));
}

bool encryption_requested()
{
    const bt_settings *bs = ndmpdDataSettings();
    return qtar__engine_settings()->encrypt || (bs != nullptr && bs->encrypt && bs->encrypt_kind == 1);
}

// The tree's attached lines of kind (before: 'B'/'b', 'S', 'U'; after:
// 'A'/'a'); false when an upper-case program failed.
bool run_lines(Walk &w, bool before)
{
    const tx_text_list *att = w.tree->att;
    if (att == nullptr) return true;
    for (int i = 0; i < att->count; i++) {
        const char *line = att->entries[i];
        if (line == nullptr || line[0] == '\0') continue;
        const char c = line[0];
        if (before && (c == 'S' || c == 'U')) {
            qtar__run_program(line, w.tree->name, nullptr, 0);
            continue;
        }
        const bool mine = before ? (c == 'B' || c == 'b') : (c == 'A' || c == 'a');
        if (!mine) continue;
        if (qtar__run_program(line, w.tree->name, nullptr, w.status)) continue;
        w.status = QTAR_EXIT_PROGRAM;
        if (before)
            cverror("backup of %s was suppressed due to an error running \"%s\".\n", w.tree->name,
                    line + 1);
        else
            cverror("backup of %s is incomplete due to an error running \"%s\".\n", w.tree->name,
                    line + 1);
        return false;
    }
    return true;
}

void walk_paths(Walk &w, qtar_bdf_tree &paths)
{
    BackupState &s = backup_state();
    const qtar_engine_settings &o = opts();
    bt_tree *tree = w.tree;
    for (const bt_exclusion *x = tree->exclusions; x != nullptr; x = x->next)
        if (x->trv) s.db_detect = true;
    int stem_levels = 0;
    if (paths.wildcard_stemmed && qtar__index_active()) {
        if (!qtar__index_context(o.level, paths.name, paths.name[0] == '/')) {
            qtar__merge_status(&w.status, QTAR_EXIT_ALL_FAILED);
            return;
        }
        previous_backups();
        stem_levels = index_write_path(paths.name, nullptr, QTAR_INDEX_PATH_DIRS);
    }
    w.status = QTAR_STATUS_UNSET;
    for (int i = 0; i < paths.path_count; i++) {
        if (qtar__exit_status() != 0) break;
        const std::string path = paths.paths[i];
        if (o.skip_cdfs && path.size() == 3 && ntfs__is_cdfs(path.c_str())) {
            if (o.debug) cvdebug("    TRWK: skipping cdfs file %s\n", path.c_str());
            continue;
        }
        if (o.bdf && tree->exclusions != nullptr &&
            qtar__is_excluded(tree, "./" + leaf_of(path), path))
            continue;
        int entered = 0;
        if (qtar__index_active() && !paths.wildcard_stemmed) {
            if (!qtar__index_context(o.level, path.c_str(), path[0] == '/')) {
                qtar__merge_status(&w.status, QTAR_EXIT_ALL_FAILED);
                break;
            }
            previous_backups();
        }
        if (qtar__index_active()) entered = enter_parents(path);
        struct stat st;
        const bool dir = stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
        if (o.bdf) {
            cvprintf("\nDumping%s %s", dir ? " all files in" : "", path.c_str());
            if (s.comparison_time != 0 && dir) {
                time_t ct = s.comparison_time;
                char when[64];
                struct tm tm;
                localtime_r(&ct, &tm);
                std::strftime(when, sizeof when, "%c", &tm);
                cvprintf(" modified since %s\n", when);
            } else {
                cvprintf("\n");
            }
        }
        if (!o.no_rmdir_chk) qtar__note_ancestors(path);
        s.descent.clear();
        s.counters[QTAR_CTR_DEPTH] = 0;
        int written = 0;
        dump_tree(w, path, ".", nullptr, -1, true, &written);
        for (int k = 0; k < entered; k++)
            index_write_pop();
    }
    for (int k = 0; k < stem_levels; k++)
        index_write_pop();
}

} // namespace

namespace kd::qtar
{

void write_attributes(nt_entry *e)
{
    if (e->attrp == nullptr || !ntfs__record_needed(e)) return;
    int length = 0, err = 0;
    unsigned char *bytes = ntfs__encode_record(e->attrp, &length, &err);
    if (bytes == nullptr) return;
    qtar__write_typed_record(bytes, length, "###ATTRIBUTES", LF_ATTRIBUTES, nullptr, 0);
    mm__free("CVntfs/record", bytes);
}

void write_pending_attributes(nt_entry *e)
{
    BackupState &s = backup_state();
    if (!s.attributes_pending) return;
    s.attributes_pending = false;
    write_attributes(e);
}

} // namespace kd::qtar

extern "C" int create_archive(bt_tree *tree, int exit_value)
{
    BackupState &s = backup_state();
    const qtar_engine_settings &o = opts();
    Walk w{tree};
    s.encrypt = encryption_requested();
    s.db_detect = false;
    ndmpdSetBackupStatistics(qtar__backup_statistics);
    if (qtar__index_active()) index_write('Z', tree->name);
    if (qtar__exit_status() != 0) return exit_value;
    if (tree->cd != nullptr && tree->cd[0] != '\0' && chdir(tree->cd) != 0) {
        cverror("cannot change to directory \"%s\" -  %s\n", tree->cd, std::strerror(errno));
        qtar__finish_and_exit(QTAR_EXIT_CLI);
        return exit_value;
    }
    const bool go = run_lines(w, true);
    if (qtar__exit_status() != 0) return exit_value;
    if (go) {
        qtar_bdf_tree paths{};
        qtar__bdf_tree_of(tree, &paths);
        const bool no_wild = (tree->flags1 & BT_IS_OOB) || (tree->flags2 & BT_IS_SQL) ||
                             (!o.bdf && !(tree->flags1 & BT_IS_MSEX) && !(tree->flags3 & BT_IS_EX2K));
        if (tree->flags1 & BT_IS_OOB) {
            cverror("%s - database type not recognized\n", tree->name);
            w.status = QTAR_STATUS_NO_PATHS;
        } else if (!expand_bdf_paths(&paths, no_wild ? 1 : 0) || paths.path_count == 0 ||
                   qtar__exit_status() != 0) {
            if (w.status == QTAR_STATUS_UNSET)
                w.status = paths.status != 0 ? paths.status : QTAR_STATUS_NO_PATHS;
        } else {
            if (application(tree) && o.bdf)
                cvprintf("Dumping %s (%s files)\n", tree->name,
                         (tree->flags1 & BT_ISDATA) ? "data" : "log");
            s.comparison_time = application(tree) ? 0 : s.comparison_time;
            walk_paths(w, paths);
        }
        qtar__free_bdf_tree(&paths);
    }
    s.db_detect = false;
    kd::qtar::close_cipher();
    // An engine that has left runs no after program.
    if (qtar__exit_status() != 0) return exit_value;
    run_lines(w, false);
    if (!go) w.status = QTAR_EXIT_PROGRAM;
    tree->flags1 |= BT_COMPLETED;
    const int before = exit_value;
    qtar__merge_status(&exit_value, w.status);
    if (o.debug)
        cvdebug("    TRWK: as a result of this backup, exit value changed from %d to %d\n", before,
                exit_value);
    return exit_value;
}
