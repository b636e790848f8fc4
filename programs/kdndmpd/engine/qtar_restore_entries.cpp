// The extraction of one archive entry: its name rewritten and confined to
// the destination, the file, directory, link or node made through the
// entry's data source, its data written (deciphered a whole record at a
// time), and its attributes put back. Directories get their final
// attributes once the restore has left them for good.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <vector>

#include "core/messaging/message_output.h"
#include "programs/archive/datasources/ntfs.h"
#include "programs/kdndmpd/engine/internal/qtar_restore_internal.h"
#include "programs/kdndmpd/engine/qtar_index.h"
#include "programs/kdndmpd/services/ndmpd_service.h"

namespace
{

using kd::qtar::MadeDirectory;
using kd::qtar::restore_state;
using kd::qtar::RestoreState;

// What still follows the header: nothing for links, directories and
// FIFOs, whatever the header's size says, nor for a MULTIPART entry, whose
// payload is read first.
int64_t carried_bytes(const qtar_read_entry &e)
{
    return e.typeflag == LF_MULTIPART ? 0 : kd::qtar::data_bytes(e);
}

int64_t octal(const char *field, int width)
{
    int64_t v = 0;
    int i = 0;
    while (i < width && field[i] == ' ')
        i++;
    for (; i < width && field[i] >= '0' && field[i] <= '7'; i++)
        v = v * 8 + (field[i] - '0');
    return v;
}

uint32_t type_bits(char typeflag)
{
    switch (typeflag) {
    case LF_DIR:
        return S_IFDIR;
    case LF_SYMLINK:
    case LF_SYMLINKREC:
        return S_IFLNK;
    case LF_CHR:
        return S_IFCHR;
    case LF_BLK:
        return S_IFBLK;
    case LF_FIFO:
        return S_IFIFO;
    default:
        return S_IFREG;
    }
}

bool lists_itself(char typeflag)
{
    switch (typeflag) {
    case LF_LABEL:
    case LF_SPARSE:
    case LF_SPARSENBO:
    case LF_LINKREC:
    case LF_LINKRECNT:
    case LF_SYMLINKREC:
    case LF_MULTIPART:
    case LF_SQL:
    case LF_NTSTREAM:
        return false;
    default:
        return true;
    }
}

std::string error_text(int code)
{
    char text[256];
    return er__text(code, text, sizeof text);
}

// An entry context for name from the header (and the kept attributes).
void prepare(nt_entry *ne, const qtar_read_entry &e, const char *name,
             const unsigned char *attributes, int attributes_length)
{
    ntops__init(ne);
    std::snprintf(ne->path, sizeof ne->path, "%s", name);
    const char *h = e.header;
    ne->mode = static_cast<uint32_t>(octal(h + QTAR_OFF_MODE, 8) & 07777) | type_bits(e.typeflag);
    ne->uid = static_cast<uint32_t>(octal(h + QTAR_OFF_UID, 8));
    ne->gid = static_cast<uint32_t>(octal(h + QTAR_OFF_GID, 8));
    ne->mtime = octal(h + QTAR_OFF_MTIME, 12);
    ne->size = e.q.size;
    ne->nlink = 1;
    ne->typeflag = e.typeflag;
    // The header's kind chooses an application source's vector.
    ne->kinds = (e.q.msex ? NT_KIND_MSEX : 0u) | (e.q.sql ? NT_KIND_SQL : 0u) |
                (e.q.ex2k ? NT_KIND_EX2K : 0u) | (e.q.ntds ? NT_KIND_DIRECTORY : 0u) |
                (e.q.certs ? NT_KIND_CERTIFICATES : 0u) | (e.q.cluster ? NT_KIND_CLUSTER : 0u) |
                (e.q.rsm ? NT_KIND_REMOVABLE : 0u);
    ne->rdev = makedev(static_cast<unsigned>(octal(h + QTAR_OFF_DEVMAJOR, 8)),
                       static_cast<unsigned>(octal(h + QTAR_OFF_DEVMINOR, 8)));
    if (attributes != nullptr && attributes_length > 0) {
        int err = 0;
        if (!ntfs__decode_record(ne, attributes, attributes_length, &err))
            cvwarn("%s: attributes not readable; restored without them\n", name);
    }
    ntops__attach(ne);
}

// Points the entry's file calls at leaf in the confined directory fd (the
// entry owns fd from here).
void bind(nt_entry *ne, int fd, const std::string &leaf)
{
    ne->dirfd = fd;
    std::snprintf(ne->path, sizeof ne->path, "/proc/self/fd/%d/%s", fd, leaf.c_str());
    // Up to the terminator: wcsncpy would fill the rest of the 4 KiB with
    // zeros for every entry.
    const wchar_t *wide = ntfs__to_wide(ne->path);
    const size_t n = std::min<size_t>(std::wcslen(wide), NT_PATH_SIZE - 1);
    std::wmemcpy(ne->wpath, wide, n);
    ne->wpath[n] = 0;
}

constexpr int kPage = 4096;
constexpr int64_t kSmallFile = 64 * 1024;

int write_all(nt_entry *ne, const unsigned char *data, int n)
{
    int done = 0;
    while (done < n) {
        const int w = ne->ops->write(ne, data + done, n - done);
        if (w <= 0) break;
        done += w;
    }
    return done;
}

// Sparse data: holes are found a page at a time at page-aligned offsets, so
// the data goes on in pieces that end on a page. The bytes short of a page
// wait in the carry for the next block, unless the data ends here; the rest
// is written where it lies.
bool write_pages(nt_entry *ne, const unsigned char *data, int n, bool last)
{
    std::vector<unsigned char> &carry = restore_state().carry;
    if (!carry.empty()) {
        const int64_t end = ne->write_pos + static_cast<int64_t>(carry.size());
        const int fill = static_cast<int>(std::min<int64_t>(n, (kPage - end % kPage) % kPage));
        carry.insert(carry.end(), data, data + fill);
        data += fill;
        n -= fill;
        if (n == 0 && !last) return true;
        const int all = static_cast<int>(carry.size());
        if (write_all(ne, carry.data(), all) != all) return false;
        carry.clear();
    }
    const int keep = last ? 0 : static_cast<int>((ne->write_pos + n) % kPage);
    if (write_all(ne, data, n - keep) != n - keep) return false;
    carry.assign(data + n - keep, data + n);
    return true;
}

// Writes bytes of archive data through the entry (null: consumed only).
// false when the archive ended inside them.
bool write_data(nt_entry *ne, int64_t bytes, const char *name, bool *failed)
{
    RestoreState &s = restore_state();
    bool writing = ne != nullptr;
    const bool small = bytes <= kSmallFile;
    s.carry.clear();
    while (bytes > 0) {
        char *r = qtar__current_record();
        if (r == nullptr) {
            cverror("extract_archive:    unexpected EOF on backup image file\n");
            s.eof = true;
            return false;
        }
        const int64_t room = qtar__block_end() - r;
        int n = static_cast<int>(std::min(bytes, room));
        const int whole = (n + QTAR_RECORD - 1) / QTAR_RECORD * QTAR_RECORD;
        const int64_t left = bytes - n;
        const unsigned char *data = reinterpret_cast<const unsigned char *>(r);
        if (writing && s.decrypt) {
            if (s.plain.size() < static_cast<size_t>(whole))
                s.plain.resize(static_cast<size_t>(whole));
            std::memcpy(s.plain.data(), r, static_cast<size_t>(whole));
            if (!kd::qtar::decipher(s.plain.data(), whole)) {
                cverror("Failed to decrypt block\n");
                kd::qtar::qtar__entry_status(name, QTAR_ENTRY_FAILED, "Failed to decrypt block");
                writing = false;
                *failed = true;
            }
            data = s.plain.data();
        }
        if (writing) {
            int done = 0;
            if (ne->sparse) {
                done = write_pages(ne, data, n, bytes == n) ? n : 0;
            } else if (small && !(s.carry.empty() && n == bytes)) {
                // A small file across blocks goes on in one write.
                s.carry.insert(s.carry.end(), data, data + n);
                done = n;
                if (n == bytes) {
                    const int all = static_cast<int>(s.carry.size());
                    const int wrote = write_all(ne, s.carry.data(), all);
                    if (wrote < all) {
                        n = all;
                        done = wrote;
                    }
                }
            } else {
                done = write_all(ne, data, n);
            }
            if (done < n) {
                cverror("Attempted to write %d bytes; only wrote %d\n", n, done);
                kd::qtar::qtar__entry_status(name, QTAR_ENTRY_FAILED,
                                             error_text(ne->error).c_str());
                writing = false;
                *failed = true;
            }
        }
        qtar__use_records(r + whole - 1);
        bytes = left;
    }
    return true;
}

// Attributes after the data, through the still open file when nothing
// more touches it. The data source's close may set a sparse file's size,
// which would move its times: the close goes first for those.
void finish_file(nt_entry *ne, const char *name, bool opened)
{
    RestoreState &s = restore_state();
    const bool close_first = opened && ne->sparse;
    if (close_first && ne->ops->close(ne) < 0)
        kd::qtar::qtar__entry_status(name, QTAR_ENTRY_FAILED, "Error while closing");
    const bool set = ne->ops->set_attrs(ne) >= 0;
    if (opened && !close_first && ne->ops->close(ne) < 0)
        kd::qtar::qtar__entry_status(name, QTAR_ENTRY_FAILED, "Error while closing");
    if (!set)
        kd::qtar::qtar__entry_status(name, QTAR_ENTRY_FAILED, "Cannot set protection on");
    else if (opened && s.matched >= 0)
        s.trees[static_cast<size_t>(s.matched)].completed = true;
}

// Directories the entry is not in are done with: their final attributes
// wait for finish_dirs.
void leave_directories(const char *name)
{
    RestoreState &s = restore_state();
    const std::string n = name;
    while (!s.open_dirs.empty()) {
        const std::string &d = s.open_dirs.back().name;
        if (n.size() > d.size() && n.compare(0, d.size(), d) == 0 &&
            (d == "/" || n[d.size()] == '/'))
            break;
        if (qtar__engine_settings()->debug) cvdebug("    EXAR: apply dir attrs: %s\n", d.c_str());
        s.final_dirs.push_back(std::move(s.open_dirs.back()));
        s.open_dirs.pop_back();
    }
}

// The payload text of a LINKREC, LINKRECNT or SYMLINKREC, or the header's
// link name.
bool link_target(const qtar_read_entry &e, std::string *target)
{
    if (e.typeflag == LF_LINK || e.typeflag == LF_SYMLINK) {
        target->assign(e.header + QTAR_OFF_LINKNAME, strnlen(e.header + QTAR_OFF_LINKNAME, 100));
        return true;
    }
    if (e.q.size > QTAR_ENTRY_PATH_MAX) {
        if (!skip_file(e.q.size)) return false;
        target->clear();
        return true;
    }
    char buf[QTAR_ENTRY_PATH_MAX + 1];
    if (read_from_archive(e.q.size, buf) == nullptr) return false;
    target->assign(buf);
    return true;
}

void make_link(nt_entry *ne, const qtar_read_entry &e, const char *name, const std::string &dest)
{
    std::string target;
    if (!link_target(e, &target)) return;
    if (target.empty()) {
        kd::qtar::qtar__entry_status(name, QTAR_ENTRY_FAILED, "Could not link to \"\"");
        return;
    }
    if (e.typeflag == LF_SYMLINK || e.typeflag == LF_SYMLINKREC) {
        // The target is text: it is never followed by the restore.
        if (ntfs__make_symlink(ne, target.c_str()) < 0) {
            kd::qtar::qtar__entry_status(name, QTAR_ENTRY_FAILED, "Could not make symbolic link");
            return;
        }
        finish_file(ne, name, false);
        return;
    }
    char renamed[QTAR_ENTRY_PATH_MAX + 1];
    std::snprintf(renamed, sizeof renamed, "%s", target.c_str());
    if (kd::qtar::replacement_list_present() && !qtar__apply_replacement(renamed)) {
        kd::qtar::qtar__entry_status(name, QTAR_ENTRY_FAILED,
                                     "link target outside the restore destination");
        return;
    }
    std::string leaf;
    int err = 0;
    const int fd = kd::qtar::confine_parent(renamed, dest, false, &leaf, &err);
    if (fd < 0) {
        char line[QTAR_ENTRY_PATH_MAX + 64];
        std::snprintf(line, sizeof line, "Could not link to \"%s\"", renamed);
        kd::qtar::qtar__entry_status(name, QTAR_ENTRY_FAILED, line);
        return;
    }
    char through[NT_PATH_SIZE];
    std::snprintf(through, sizeof through, "/proc/self/fd/%d/%s", fd, leaf.c_str());
    wchar_t wide[NT_PATH_SIZE] = {};
    std::wcsncpy(wide, ntfs__to_wide(through), NT_PATH_SIZE - 1);
    const int rc = ne->ops->link(ne, wide);
    close(fd);
    if (rc < 0) {
        char line[QTAR_ENTRY_PATH_MAX + 64];
        std::snprintf(line, sizeof line, "Could not link to \"%s\"", renamed);
        kd::qtar::qtar__entry_status(name, QTAR_ENTRY_FAILED, line);
    }
}

void make_directory(nt_entry *ne, const qtar_read_entry &e, const char *name,
                    const std::string &dest)
{
    RestoreState &s = restore_state();
    const int rc = ne->ops->make_dir(ne);
    if (rc < 0 && ne->error != NT_ERR_EXISTS) {
        kd::qtar::qtar__entry_status(name, QTAR_ENTRY_FAILED, "Could not make directory");
        return;
    }
    // What is there already must be a directory, not a link to one. A file
    // in its place (an earlier backup's, where the name was a file then)
    // is replaced as a file would be, unless existing files are kept. One
    // just made needs no look.
    struct stat st;
    st.st_mode = S_IFDIR;
    const char *leaf = std::strrchr(ne->path, '/') + 1;
    const bool made = rc >= 0 && ne->created_dir;
    bool there = made || fstatat(ne->dirfd, leaf, &st, AT_SYMLINK_NOFOLLOW) == 0;
    if (there && !S_ISDIR(st.st_mode) && !qtar__engine_settings()->keep_existing_files &&
        unlinkat(ne->dirfd, leaf, 0) == 0)
        there = ne->ops->make_dir(ne) == 0 &&
                fstatat(ne->dirfd, leaf, &st, AT_SYMLINK_NOFOLLOW) == 0;
    if (!there || !S_ISDIR(st.st_mode)) {
        kd::qtar::qtar__entry_status(name, QTAR_ENTRY_FAILED, "Could not make directory");
        return;
    }
    ne->ops->set_attrs(ne);
    MadeDirectory d;
    d.name = name;
    while (d.name.size() > 1 && d.name.back() == '/')
        d.name.pop_back();
    d.dest = dest;
    d.mode = ne->mode;
    d.uid = ne->uid;
    d.gid = ne->gid;
    d.mtime = ne->mtime;
    if (e.attributes != nullptr)
        d.attributes.assign(e.attributes, e.attributes + e.attributes_length);
    s.listable = d.name;
    s.listable_dest = dest;
    s.open_dirs.push_back(std::move(d));
}

// Removes the directory leaf below dirfd and all it holds, never following
// a link; false when anything of it stays.
bool remove_tree(int dirfd, const char *leaf)
{
    const int fd = openat(dirfd, leaf, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return false;
    DIR *d = fdopendir(fd);
    if (d == nullptr) {
        close(fd);
        return false;
    }
    bool ok = true;
    while (const dirent *de = readdir(d)) {
        if (std::strcmp(de->d_name, ".") == 0 || std::strcmp(de->d_name, "..") == 0) continue;
        struct stat st;
        if (fstatat(fd, de->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
            ok = false;
            continue;
        }
        if (S_ISDIR(st.st_mode) ? !remove_tree(fd, de->d_name) : unlinkat(fd, de->d_name, 0) != 0)
            ok = false;
    }
    closedir(d);
    return ok && unlinkat(dirfd, leaf, AT_REMOVEDIR) == 0;
}

// Below dirfd, the directory leaf loses what is not past basis; it goes
// itself when nothing newer stays in it. How many entries went.
int drop_older_tree(int dirfd, const char *leaf, int64_t basis)
{
    const int fd = openat(dirfd, leaf, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return 0;
    DIR *d = fdopendir(fd);
    if (d == nullptr) {
        close(fd);
        return 0;
    }
    int dropped = 0;
    while (const dirent *de = readdir(d)) {
        if (std::strcmp(de->d_name, ".") == 0 || std::strcmp(de->d_name, "..") == 0) continue;
        struct stat st;
        if (fstatat(fd, de->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (S_ISDIR(st.st_mode))
            dropped += drop_older_tree(fd, de->d_name, basis);
        else if (st.st_mtime <= basis && unlinkat(fd, de->d_name, 0) == 0)
            dropped++;
    }
    closedir(d);
    if (unlinkat(dirfd, leaf, AT_REMOVEDIR) == 0) dropped++;
    return dropped;
}

// A directory where a file is to be made (an earlier backup's image
// restored it, where the name was a directory then) is replaced as a file
// would be, unless existing files are kept; true when it was.
bool replace_directory(nt_entry *ne, const std::string &leaf)
{
    struct stat st;
    return !qtar__engine_settings()->keep_existing_files &&
           fstatat(ne->dirfd, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
           S_ISDIR(st.st_mode) && remove_tree(ne->dirfd, leaf.c_str());
}

void make_node(nt_entry *ne, const char *name)
{
    if ((ne->mode & S_IFMT) != S_IFIFO && geteuid() != 0) {
        kd::qtar::qtar__entry_status(name, QTAR_ENTRY_FAILED,
                                     "Could not make (devices are made as root only)");
        return;
    }
    if (qtar__engine_settings()->debug) cvdebug("    EXAR: Trying to create the node %s\n", name);
    if (ne->ops->make_node(ne) < 0) {
        kd::qtar::qtar__entry_status(name, QTAR_ENTRY_FAILED, "Could not make");
        return;
    }
    finish_file(ne, name, false);
}

// Run data of a sparse entry: the runs follow each other byte by byte, so
// a record may hold the end of one and the start of the next.
bool write_packed(nt_entry *ne, int64_t bytes, const char *name, bool *failed)
{
    RestoreState &s = restore_state();
    bool writing = !*failed;
    while (bytes > 0) {
        if (s.packed_at == QTAR_RECORD) {
            char *r = qtar__current_record();
            if (r == nullptr) {
                cverror("extract_archive:    unexpected EOF on backup image file\n");
                s.eof = true;
                return false;
            }
            std::memcpy(s.packed, r, QTAR_RECORD);
            qtar__use_records(r + QTAR_RECORD - 1);
            s.packed_at = 0;
            if (s.decrypt && !kd::qtar::decipher(s.packed, QTAR_RECORD)) {
                cverror("Failed to decrypt block\n");
                kd::qtar::qtar__entry_status(name, QTAR_ENTRY_FAILED, "Failed to decrypt block");
                writing = false;
                *failed = true;
            }
        }
        const int n = static_cast<int>(std::min<int64_t>(bytes, QTAR_RECORD - s.packed_at));
        if (writing && write_all(ne, s.packed + s.packed_at, n) != n) {
            cverror("Attempted to write %d bytes; only wrote less\n", n);
            kd::qtar::qtar__entry_status(name, QTAR_ENTRY_FAILED, error_text(ne->error).c_str());
            writing = false;
            *failed = true;
        }
        s.packed_at += n;
        bytes -= n;
    }
    return true;
}

// A sparse entry's map, read before anything else is done with the entry
// (the catalog takes the file's size from it).
struct SparseMap {
    qtar_sparse_run *runs = nullptr;
    int pairs = 0;
    int64_t rest = 0; // the runs' data after the map
    bool sound = false;
    SparseMap() = default;
    SparseMap(const SparseMap &) = delete;
    SparseMap &operator=(const SparseMap &) = delete;
    ~SparseMap() { qtar__free(runs, "QTAR/sparse map"); }
};

// A sparse entry's runs at their offsets; its size at the end of the map.
void write_sparse(nt_entry *ne, const SparseMap &map, const char *name, bool *failed)
{
    const qtar_sparse_run *runs = map.runs;
    const int pairs = map.pairs;
    const int64_t rest = map.rest;
    if (!map.sound) {
        kd::qtar::qtar__entry_status(name, QTAR_ENTRY_FAILED, "sparse map does not match its data");
        *failed = true;
        write_data(nullptr, rest, name, failed);
        return;
    }
    int64_t end = 0, consumed = 0;
    bool ok = true;
    restore_state().packed_at = QTAR_RECORD;
    for (int i = 0; i < pairs && ok; i++) {
        const uint64_t at = static_cast<uint64_t>(runs[i].offset);
        if (ne->ops->seek_set(ne, static_cast<uint32_t>(at >> 32), static_cast<uint32_t>(at)) < 0) {
            kd::qtar::qtar__entry_status(name, QTAR_ENTRY_FAILED, "Cannot seek in sparse file");
            *failed = true;
            ok = false;
            break;
        }
        ok = write_packed(ne, runs[i].length, name, failed);
        consumed += runs[i].length;
        end = runs[i].offset + runs[i].length;
    }
    if (ok && consumed < rest) {
        bool skipped = true;
        write_packed(ne, rest - consumed, name, &skipped);
    }
    if (pairs > 0 && ok && !*failed) {
        ne->sparse = 1;
        const uint64_t at = static_cast<uint64_t>(end);
        if (ne->ops->seek_set(ne, static_cast<uint32_t>(at >> 32), static_cast<uint32_t>(at)) < 0)
            kd::qtar::qtar__entry_status(name, QTAR_ENTRY_FAILED, "Cannot set size of sparse file");
    }
}

} // namespace

namespace kd::qtar
{

void qtar__entry_status(const char *name, int code, const char *text)
{
    RestoreState &s = restore_state();
    cverror("%s %s\n", text, name);
    if (s.matched >= 0 && s.trees[static_cast<size_t>(s.matched)].status == 0)
        s.trees[static_cast<size_t>(s.matched)].status = code;
    if (s.result != nullptr && *s.result == 0) *s.result = code;
}

void close_multipart()
{
    RestoreState &s = restore_state();
    nt_entry *ne = s.multipart_file;
    if (ne == nullptr) return;
    s.multipart_file = nullptr;
    finish_file(ne, s.multipart_name.c_str(), true);
    ntops__clear(ne);
    delete ne;
}

} // namespace kd::qtar

extern "C" int extract_archive(void *entry, int *result)
{
    using kd::qtar::qtar__entry_status;
    qtar_read_entry &e = *static_cast<qtar_read_entry *>(entry);
    RestoreState &s = restore_state();
    const qtar_engine_settings *st = qtar__engine_settings();
    s.result = result;
    *result = 0;
    bool failed = false;
    // A block that cannot be read ends the data service inside the entry:
    // the service names the entry to the DMA.
    struct Reading {
        explicit Reading(const char *name) { SvcndmpdSetEntry(name); }
        ~Reading() { SvcndmpdSetEntry(nullptr); }
        Reading(const Reading &) = delete;
        Reading &operator=(const Reading &) = delete;
    } reading(e.section ? s.multipart_name.c_str() : e.q.path);

    if (e.section) {
        // A section goes into the file its MULTIPART entry opened.
        nt_entry *ne = s.multipart_file;
        const uint64_t at = static_cast<uint64_t>(e.offset);
        if (ne != nullptr &&
            ne->ops->seek_set(ne, static_cast<uint32_t>(at >> 32), static_cast<uint32_t>(at)) < 0) {
            qtar__entry_status(s.multipart_name.c_str(), QTAR_ENTRY_FAILED,
                               "Cannot seek in sparse file");
            ne = nullptr;
        }
        write_data(ne, e.q.size, s.multipart_name.c_str(), &failed);
        s.result = nullptr;
        return 1;
    }

    int is_ustar = 0;
    qtar__decode_header(e.header, &e.q, &is_ustar, 0);
    // A multi-section file is cataloged with the size its payload gives, so
    // the payload is read before anything else is done with the entry.
    int64_t multipart_size = 0;
    int multipart_flag = 0;
    SparseMap map;
    const bool sparse = e.typeflag == LF_SPARSE || e.typeflag == LF_SPARSENBO;
    if (e.typeflag == LF_MULTIPART) {
        if (!kd::qtar::read_multipart_entry(e, &multipart_size, &multipart_flag)) {
            s.result = nullptr;
            return 1;
        }
    } else if (sparse) {
        // A sparse file is cataloged with its own size, as a catalog read
        // gives it: its map is read before the entry is cataloged.
        map.sound = qtar__read_sparse_header(e.typeflag, e.q.size, &map.runs, &map.pairs,
                                             &map.rest) != 0;
        if (map.pairs > 0)
            e.q.size64 = map.runs[map.pairs - 1].offset + map.runs[map.pairs - 1].length;
        if (qtar__index_active()) write_path(&e.q, 0, e.typeflag);
    } else if (qtar__index_active()) {
        write_path(&e.q, 0, e.typeflag);
    }
    if (e.typeflag == LF_SQL) {
        kd::qtar::restore_sql(e);
        s.result = nullptr;
        return 1;
    }

    char name[QTAR_ENTRY_PATH_MAX + 1];
    std::snprintf(name, sizeof name, "%s", e.q.path);
    bool replaced = false;
    if (kd::qtar::replacement_list_present()) {
        replaced = qtar__apply_replacement(name) != 0;
        if (!replaced) {
            qtar__entry_status(name, QTAR_ENTRY_FAILED,
                               "outside the restore destination; not restored:");
            write_data(nullptr, sparse ? map.rest : carried_bytes(e), name, &failed);
            s.result = nullptr;
            return 1;
        }
    }
    leave_directories(name);
    if (st->verbose && lists_itself(e.typeflag))
        qtar__list_entry(e.header, 1, &e.q, e.q.size, nullptr);

    s.entry_name = name;
    const std::string dest = kd::qtar::destination_of(name, replaced);
    nt_entry *ne = new nt_entry;
    prepare(ne, e, name, e.attributes, e.attributes_length);
    const int64_t carried = sparse ? map.rest : carried_bytes(e);
    std::string leaf;
    int err = 0;
    const int fd = kd::qtar::confine_entry_parent(name, dest, &leaf, &err);
    if (fd < 0) {
        char line[128];
        std::snprintf(line, sizeof line, "Could not make (%s):",
                      err == EPERM ? "outside the restore destination" : std::strerror(err));
        qtar__entry_status(name, QTAR_ENTRY_FAILED, line);
        write_data(nullptr, carried, name, &failed);
        ntops__clear(ne);
        delete ne;
        s.result = nullptr;
        return 1;
    }
    bind(ne, fd, leaf);

    switch (e.typeflag) {
    case LF_LABEL:
        write_data(nullptr, e.q.size, name, &failed);
        break;
    case LF_LINK:
    case LF_LINKREC:
    case LF_LINKRECNT:
    case LF_SYMLINK:
    case LF_SYMLINKREC:
        make_link(ne, e, name, dest);
        if (e.typeflag == LF_SYMLINK) write_data(nullptr, carried, name, &failed);
        break;
    case LF_CHR:
    case LF_BLK:
    case LF_FIFO:
        make_node(ne, name);
        write_data(nullptr, carried, name, &failed);
        break;
    case LF_DIR:
        make_directory(ne, e, name, dest);
        break;
    default: {
        if (e.q.size == 0 && name[std::strlen(name) - 1] == '/') {
            ne->mode = (ne->mode & 07777) | S_IFDIR;
            make_directory(ne, e, name, dest);
            break;
        }
        const int flags = O_WRONLY | O_CREAT | O_TRUNC | (st->keep_existing_files ? O_EXCL : 0);
        if (ne->ops->open(ne, flags, 0600) < 0 &&
            (kd::qtar::section_declined() || !replace_directory(ne, leaf) ||
             ne->ops->open(ne, flags, 0600) < 0)) {
            if (kd::qtar::section_declined()) {
                kd::qtar::declined_entry();
            } else if (ne->error == NT_ERR_EXISTS && st->keep_existing_files) {
                cverror("Could not make file %s: it exists and is kept\n", name);
            } else {
                qtar__entry_status(name, QTAR_ENTRY_FAILED, "Could not make file");
            }
            write_data(nullptr, carried, name, &failed);
            break;
        }
        if (e.typeflag == LF_MULTIPART) {
            if (st->verbose && multipart_flag)
                qtar__list_entry(e.header, 1, &e.q, multipart_size, nullptr);
            kd::qtar::close_multipart();
            // It outlives the kept directory: its own descriptor.
            const int own = fcntl(fd, F_DUPFD_CLOEXEC, 0);
            if (own < 0) {
                qtar__entry_status(name, QTAR_ENTRY_FAILED, "Could not make file");
                break;
            }
            bind(ne, own, leaf);
            s.multipart_file = ne;
            s.multipart_size = multipart_size;
            s.multipart_dest = dest;
            ne = nullptr;
            break;
        }
        if (e.typeflag == LF_SPARSE || e.typeflag == LF_SPARSENBO) {
            write_sparse(ne, map, name, &failed);
        } else if (e.typeflag == LF_COMPRESSED) {
            if (!qtar__expand_entry(ne, e.q.size)) {
                // Nothing of a stream that does not expand is kept.
                ne->ops->close(ne);
                unlinkat(ne->dirfd, leaf.c_str(), 0);
                break;
            }
        } else {
            write_data(ne, e.q.size, name, &failed);
        }
        if (!s.eof) finish_file(ne, name, true);
        break;
    }
    }
    if (ne != nullptr) {
        if (ne->dirfd == fd) ne->dirfd = -1; // the restore's, kept for the next entry
        ntops__clear(ne);
        delete ne;
    }
    s.result = nullptr;
    return 1;
}

namespace kd::qtar
{

void drop_unlisted_names(const std::string &name, const std::string &dest, int64_t basis,
                         const std::set<std::string> &held)
{
    std::string leaf;
    int err = 0;
    const int parent = confine_parent(name, dest, false, &leaf, &err);
    if (parent < 0) return;
    const int fd = openat(parent, leaf.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    close(parent);
    if (fd < 0) return;
    DIR *d = fdopendir(fd);
    if (d == nullptr) {
        close(fd);
        return;
    }
    const bool debug = qtar__engine_settings()->debug != 0;
    int dropped = 0;
    while (const dirent *de = readdir(d)) {
        if (std::strcmp(de->d_name, ".") == 0 || std::strcmp(de->d_name, "..") == 0 ||
            held.count(de->d_name) != 0)
            continue;
        struct stat st;
        if (fstatat(fd, de->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        const int before = dropped;
        if (S_ISDIR(st.st_mode))
            dropped += drop_older_tree(fd, de->d_name, basis);
        else if (st.st_mtime <= basis && unlinkat(fd, de->d_name, 0) == 0)
            dropped++;
        if (debug && dropped > before)
            cvdebug("    EXAR: %s/%s was gone when the backup was made\n", name.c_str(),
                    de->d_name);
    }
    closedir(d);
    // The kept directory may have been one of those that went.
    if (dropped > 0) forget_entry_parent();
}

} // namespace kd::qtar

extern "C" void finish_dirs(void)
{
    RestoreState &s = restore_state();
    kd::qtar::forget_entry_parent();
    while (!s.open_dirs.empty()) {
        s.final_dirs.push_back(std::move(s.open_dirs.back()));
        s.open_dirs.pop_back();
    }
    for (const MadeDirectory &d : s.final_dirs) {
        if (qtar__engine_settings()->debug) cvdebug("    FIDI: finaldir: %s\n", d.name.c_str());
        nt_entry ne;
        ntops__init(&ne);
        std::snprintf(ne.path, sizeof ne.path, "%s", d.name.c_str());
        ne.mode = d.mode;
        ne.uid = d.uid;
        ne.gid = d.gid;
        ne.mtime = d.mtime;
        ne.typeflag = LF_DIR;
        int err = 0;
        if (!d.attributes.empty())
            ntfs__decode_record(&ne, d.attributes.data(), static_cast<int>(d.attributes.size()),
                                &err);
        ntops__attach(&ne);
        std::string leaf;
        // The walks of directories side by side share their upper levels.
        const int fd = kd::qtar::confine_kept_parent(d.name, d.dest, false, &leaf, &err);
        if (fd < 0 || (bind(&ne, fd, leaf), ne.ops->set_dir_attrs(&ne) < 0)) {
            cverror("Cannot set protection on %s\n", d.name.c_str());
            s.dirs_failed = true;
        }
        if (ne.dirfd == fd) ne.dirfd = -1; // the restore's
        ntops__clear(&ne);
    }
    kd::qtar::forget_entry_parent();
    s.final_dirs.clear();
}
