// The catalog listing: ls of directories and single entries in the short,
// long and backup forms, and the display of backup sections that ls
// --backup and lsbu share.
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "core/objects/class_objects.h"
#include "core/tools/tools.h"
#include "core/util/utilities.h"
#include "programs/kdtool/catalog/internal/kdtool_catalog_internal.h"
#include "programs/kdtool/catalog/kdtool_catalog.h"
#include "programs/kdtool/shell/internal/kdtool_session_internal.h"
#include "programs/kdtool/shell/kdtool_shell.h"

namespace kd::cvt
{

namespace
{

// What one listed entry needs: its stat per section comes from the stat
// record of its directory and its own directory entry.
struct EntrySource {
    const unsigned char *stat_data = nullptr; // the directory's stat record data
    const unsigned char *entry = nullptr;     // the raw directory entry
    qix__dir_rec *cursor = nullptr;           // or a cursor on the entry
};

bool stat_of(const EntrySource &src, const Section &n, qix__stat_data *out)
{
    if (n.lamx < 0) return false;
    int err = 0;
    if (src.cursor != nullptr) return qix__find_stat_data(src.cursor, n.lamx, out, &err) != 0;
    if (src.stat_data == nullptr || src.entry == nullptr) return false;
    return qix__find_stat_data_raw(src.stat_data, src.entry, n.lamx, out, &err) != 0;
}

std::string owner_group(const Section &n, const qix__stat_data &st)
{
    const char *o = map_name(n, static_cast<uint32_t>(st.owner), true);
    const char *g = map_name(n, static_cast<uint32_t>(st.group), false);
    std::string owner = o != nullptr ? o : std::to_string(static_cast<unsigned>(st.owner));
    std::string group = g != nullptr ? g : std::to_string(static_cast<unsigned>(st.group));
    std::string text = owner + "." + group;
    // The dot stands at the ninth position when the whole still fits.
    if (owner.size() < 8 && text.size() + (8 - owner.size()) <= 16)
        text.insert(0, 8 - owner.size(), ' ');
    return text;
}

// The line form of one entry: the stat of the first selected section, the
// backup ids of all selected ones.
bool same_stat(const qix__stat_data &a, const qix__stat_data &b)
{
    return a.node_lo == b.node_lo && a.node_hi == b.node_hi && a.size_lo == b.size_lo &&
           a.size_hi == b.size_hi && a.owner == b.owner && a.group == b.group &&
           a.mtime == b.mtime && a.mode == b.mode;
}

// One line: the stat of a group of sections (or none) and their ids.
void group_line(const cvt_ls_args *args, const std::string &name, const Section *first,
                const qix__stat_data *st, const std::vector<int> &ids)
{
    const Session &s = session();
    std::string line;
    char buf[64];
    int base = 60;
    if (args->flags & CVT_LS_INODE) {
        std::snprintf(buf, sizeof buf, "%8llu ",
                      st != nullptr
                          ? (static_cast<unsigned long long>(st->node_hi) << 32) | st->node_lo
                          : 0ULL);
        line += buf;
        base += 9;
    }
    if (st != nullptr) {
        char mode[11];
        cvt__mode_text(st->mode, mode);
        const uint64_t size = (static_cast<uint64_t>(st->size_hi) << 32) | st->size_lo;
        const int format =
            args->number_format != CVT_NUMBERS_UNSET ? args->number_format : CVT_NUMBERS_PLAIN;
        char sz[32];
        cvt__format_bytes(format, size, sz);
        const size_t n = std::strlen(sz);
        const bool digit = n > 0 && sz[n - 1] >= '0' && sz[n - 1] <= '9';
        if (!digit) base -= 4;
        std::snprintf(buf, sizeof buf, digit ? "%13s" : "%9s", sz);
        char head[128];
        std::snprintf(head, sizeof head, "%s %-17s %s %s ", mode, owner_group(*first, *st).c_str(),
                      buf, catalog_time(static_cast<uint32_t>(st->mtime), false).c_str());
        line += head;
    } else
        line += std::string(10, ' ') + " " + std::string(17, ' ') + " " + std::string(13, ' ') +
                std::string(18, ' ');
    line += name;
    if (!(args->flags & CVT_LS_NOBACKUPID) && !ids.empty()) {
        const size_t column = static_cast<size_t>(base + s.name_width);
        if (line.size() < column) line.resize(column, ' ');
        line += " (";
        size_t line_start = 0;
        for (size_t i = 0; i < ids.size(); ++i) {
            const std::string id = std::to_string(ids[i]);
            // The next id that would reach the width goes on a line of its
            // own, indented to the base column.
            if (i > 0 &&
                line.size() - line_start + id.size() + 2 >= static_cast<size_t>(s.output_width)) {
                line += ",\n";
                line_start = line.size();
                line += std::string(static_cast<size_t>(base), ' ');
            } else if (i > 0)
                line += ", ";
            line += id;
        }
        line += ")";
    }
    cvt__print("%s\n", line.c_str());
}

// One group of sections in the labelled form.
void group_block(const cvt_ls_args *args, const qix__stat_data *st, const std::vector<int> &ids)
{
    const Session &s = session();
    const char *p = "    ";
    if (!(args->flags & CVT_LS_NOBACKUPID)) {
        // The ids in lines that stay within the width less 34.
        std::string line;
        bool labelled = false;
        auto flush = [&] {
            cvt__print("%s%10s          %s\n", p, !labelled || s.gui ? "Backup ID:" : "",
                       line.c_str());
            labelled = true;
            line.clear();
        };
        for (size_t i = 0; i < ids.size(); ++i) {
            const std::string id = std::to_string(ids[i]) + (i + 1 < ids.size() ? ", " : "");
            if (!line.empty() && line.size() + id.size() > static_cast<size_t>(s.output_width - 34))
                flush();
            line += id;
        }
        if (!line.empty()) flush();
    }
    if (st == nullptr) return;
    if ((args->flags & CVT_LS_INODE) && (st->node_lo != 0 || st->node_hi != 0))
        cvt__print("%s    Inode:              %llu\n", p,
                   (static_cast<unsigned long long>(st->node_hi) << 32) | st->node_lo);
    char mode[11];
    cvt__print("%s    Mode & protection:  %s\n", p, cvt__mode_text(st->mode, mode));
    cvt__print("%s    Last modified:      %s\n", p,
               catalog_time(static_cast<uint32_t>(st->mtime), true).c_str());
    char size[32];
    const int format =
        args->number_format != CVT_NUMBERS_UNSET ? args->number_format : CVT_NUMBERS_FRIENDLY;
    cvt__print(
        "%s    Size:               %s\n", p,
        cvt__format_bytes(format, (static_cast<uint64_t>(st->size_hi) << 32) | st->size_lo, size));
}

// The entry's selected sections in list order, those with equal stat data
// in a row taken as one group: a line each (the line form) or a block each
// (the labelled form).
void cvt__entry_line(const cvt_ls_args *args, const std::string &name, const EntrySource &src)
{
    const bool labelled = (args->flags & CVT_LS_LABEL) != 0;
    if (labelled) cvt__print("Name:               %s\n", name.c_str());
    const Section *first = nullptr;
    qix__stat_data group{};
    bool group_has = false;
    std::vector<int> ids;
    auto emit = [&] {
        if (labelled)
            group_block(args, group_has ? &group : nullptr, ids);
        else
            group_line(args, name, first, group_has ? &group : nullptr, ids);
    };
    for (const Section &n : catalog().sections) {
        if (!(n.presence & (kSelectedFile | kSelectedDir))) continue;
        qix__stat_data st{};
        const bool has = stat_of(src, n, &st);
        if (first != nullptr && (has != group_has || (has && !same_stat(st, group)))) {
            emit();
            ids.clear();
            first = nullptr;
        }
        if (first == nullptr) {
            first = &n;
            group = st;
            group_has = has;
        }
        ids.push_back(n.backup_id);
    }
    if (first != nullptr) emit();
}

// Prints one entry (or puts it in the column collector).
void cvt__list_entry(const cvt_ls_args *args, std::string name, int bits, const EntrySource &src,
                     const PositionOf *where)
{
    // A directory by a selected section's mark, or in inclusive view by the
    // entry itself; one that a selected section holds as a file too shows
    // both.
    const bool directory =
        (bits & kSelectedDir) != 0 || (args->view != CVT_VIEW_EXACT && (bits & kEntryIsDir) != 0);
    const bool file_too = (bits & kSelectedFile) != 0;
    if (!(args->flags & CVT_LS_NOTYPE) && (name.empty() || name.back() != '/')) {
        if (directory && file_too)
            name += session().gui ? "/" : "|";
        else if (directory)
            name += "/";
    }
    if (args->flags & CVT_LS_BACKUP) {
        const char *label = (args->flags & CVT_LS_LABEL) ? "Name:               " : "";
        cvt__print("%s%s\n", label, name.c_str());
        unsigned f = kShowRows | kShowOneLineHeader;
        if (args->flags & CVT_LS_NOHEADER) f |= kShowNoHeader;
        if (args->flags & CVT_LS_LABEL) f |= kShowLabelled;
        if (args->flags & CVT_LS_POSITION) f |= kShowPosition;
        cvt__show_sections(f, "    ", where);
        return;
    }
    if (args->flags & CVT_LS_LONG) {
        cvt__entry_line(args, name, src);
        return;
    }
    if (args->flags & CVT_LS_LABEL) {
        cvt__print("Name:                   %s\n", name.c_str());
        return;
    }
    cvt__columns_add(name.c_str());
}

// What a listing of the daemon's current directory is for: every entry,
// or only the one named (with the refusals of a named entry).
struct Only {
    const char *leaf = nullptr;  // null: every entry
    const char *given = nullptr; // the name as typed, for messages
    bool print = true;           // false: only its checks (a directory in exact view)
    bool found = false;
    bool failed = false;
};

// Checks a named entry's presence and selection: true when it is shown.
bool named_entry_shown(const cvt_ls_args *args, int bits, Only *only)
{
    const bool exact = args->view == CVT_VIEW_EXACT;
    const bool any = (bits & (kPresentFile | kPresentDir)) != 0;
    const bool sel = (bits & (kSelectedFile | kSelectedDir)) != 0;
    const char *middle = session().gui ? "" : "\n      ";
    if (!exact && (bits & kEntryIsDir)) return true;
    if (!any)
        cvt__error(0, "Error: \"%s\" is not stored in any backup section.\n", only->given);
    else if (!sel && exact)
        cvt__error(0,
                   "Error: \"%s\" is not visible due to the current or%s specified data "
                   "selection.\n",
                   only->given, middle);
    else if (!sel)
        cvt__error(0,
                   "Error: file \"%s\" is not visible due to the current or specified%s data "
                   "selection\n",
                   only->given, middle);
    else
        return true;
    only->failed = true;
    return false;
}

// Lists the daemon's current directory.
// here: the daemon's current directory, where the entries' positions are
// looked up.
int list_contents(const cvt_ls_args *args, bool exact, const std::string &here,
                  Only *only = nullptr)
{
    CatalogState &s = catalog();
    int err = 0;
    qix__dir_h *dir = nullptr;
    if (!qix__r_read_dir(s.h, 0, &dir, &err)) {
        cvt__error(err, "Error: can't read \"%s\"\n", s.absolute.c_str());
        return 0;
    }
    if (!qix__r_read_stat(s.h, dir, 1, &err) && err != QIX_ERR_STAT_NOT_FOUND &&
        err != QIX_ERR_STAT_READ && err != QIX_ERR_NO_STAT_DATA)
        cvt__error(0, "Warning: no stat data is available\n");
    cvu_num_list *lamap = nullptr;
    if (!qix__r_read_lamap(s.h, &lamap, &err)) {
        cvt__error(err, "Error: can't read \"%s\"\n", s.absolute.c_str());
        qix__free_dir(dir, &err);
        return 0;
    }
    qix__dir_rec cursor{};
    qix__dir_rec_init(&cursor, dir);
    const int32_t startat =
        (args->flags & CVT_LS_STARTAT_GIVEN) && args->startat > 0 ? args->startat : 1;
    const bool limited = (args->flags & CVT_LS_MAX_GIVEN) != 0;
    int32_t counter = 0, shown = 0;
    const bool privileged = qtl__get_browse_rights() >= QCL_BROWSE_PRIVILEGED;
    while (!interrupted && qix__dir_rec_next_namerec(&cursor, &err)) {
        const char *leaf = reinterpret_cast<const char *>(cursor.name);
        if (only != nullptr && std::strcmp(leaf, only->leaf) != 0) continue;
        ++counter;
        if (limited && shown >= args->max) break;
        const std::string path = here + (!here.empty() && here.back() == '/' ? "" : "/") + leaf;
        const int bits = cvt__entry_visibility(&cursor, path, lamap, args->selectors);
        if (only != nullptr) {
            only->found = true;
            if (!named_entry_shown(args, bits, only)) break;
        } else {
            const bool any_selected = (bits & (kSelectedFile | kSelectedDir)) != 0;
            if ((exact || !(bits & kEntryIsDir)) && !any_selected) continue;
            if (counter < startat) continue;
        }
        EntrySource src{nullptr, nullptr, &cursor};
        if (!privileged && !cvt__check_browse_rights([&](const Section &n, qix__stat_data *st) {
                return stat_of(src, n, st);
            })) {
            if (only != nullptr) {
                cvt__error(0, "Error: insufficient browse rights to view \"%s\".\n", only->given);
                only->failed = true;
                break;
            }
            continue;
        }
        if (only != nullptr && !only->print) break;
        std::string name = only != nullptr ? only->given : leaf;
        if (!(args->flags & CVT_LS_NOESCAPE)) name = cvt__escape_name(name.c_str());
        PositionOf where;
        if (args->flags & CVT_LS_POSITION) {
            where.leaf = leaf;
            where.path = path;
        }
        cvt__list_entry(args, name, bits, src, &where);
        ++shown;
        if (only != nullptr) break;
    }
    qix__dir_rec_term(&cursor);
    qix__free_dir(dir, &err);
    return only != nullptr && only->failed ? 0 : 1;
}

bool set_dir(const std::string &path, int fs_len, int flags)
{
    CatalogState &s = catalog();
    char buf[CVT_BROWSE_PATH_SIZE];
    std::snprintf(buf, sizeof buf, "%s", path.c_str());
    int err = 0;
    if (!qix__r_set_dir(s.h, buf, sizeof buf, fs_len, flags, nullptr, &err)) {
        cvt__error(err, "Error: can't read \"%s\"\n", path.c_str());
        return false;
    }
    return true;
}

// Back to the session's current directory after a listing elsewhere; on
// another host's catalog (lsbu --host) to its top, the session's directory
// being no place there.
void restore_dir()
{
    CatalogState &s = catalog();
    if (s.have_dir && uu__compare(&s.dir_host, &s.host) == 0)
        set_dir(s.absolute, static_cast<int>(s.fs.size()), 1);
    else
        set_dir("", 0, 1);
}

// The catalog entry a path names, the empty path being the file system's
// top; false after the message.
bool cvt__resolve_entry(const char *given, qix__entry_info **info)
{
    const CatalogState &s = catalog();
    std::string path = given;
    if (s.windows)
        for (char &c : path)
            if (c == '\\') c = '/';
    const bool absolute = path.empty() || path[0] == '/';
    const std::string request = absolute ? s.fs + path : path;
    int err = 0;
    if (qix__r_entry_info(s.h, request.c_str(), 0, absolute ? 17 : 16, info, &err)) return true;
    cvt__error(err, "Error: can't resolve \"%s\"\n", given);
    return false;
}

// One path operand: a directory's contents, or the entry itself (listed
// from its directory, where its stat and sections are).
int list_path(const cvt_ls_args *args, const char *given)
{
    qix__entry_info *info = nullptr;
    if (!cvt__resolve_entry(given, &info)) return 0;
    std::string parent = info->path != nullptr ? info->path : "";
    bool is_dir = true;
    const std::string leaf = entry_leaf(info, &is_dir);
    const int fs_len = info->fs_len;
    if (cvt__browse_debug())
        cvt__print("%-13s dir=%4d, stat=%4d, r_info->path=\"%s\", r_info->entry.leaf=\"%s\"\n",
                   "path/entry", info->raw_dir_len, info->raw_stat_len, parent.c_str(),
                   leaf.empty() ? "<super-dir>" : leaf.c_str());
    qix__r_free_entry_info(info);
    const bool super = leaf.empty();
    const bool exact = args->view == CVT_VIEW_EXACT;
    if (super && exact) {
        cvt__error(0, "Error: super-dir is unusable in \"exact\" mode.\n");
        return 0;
    }
    int ok = 1;
    if (super)
        ok = set_dir("", 0, 1) && list_contents(args, exact, "");
    else {
        // The entry itself from its directory: shown, or for a directory
        // whose contents are listed only its checks (presence, selection in
        // exact view, browse rights).
        Only only;
        only.leaf = leaf.c_str();
        only.given = given;
        only.print = !is_dir || (args->flags & CVT_LS_DIRECTORY);
        cvt_ls_args one = *args;
        one.flags &= ~static_cast<uint32_t>(CVT_LS_MAX_GIVEN | CVT_LS_STARTAT_GIVEN);
        ok = set_dir(parent, fs_len, 1) && list_contents(&one, exact, parent, &only);
        if (ok && !only.found) {
            cvt__error(0, "Error: \"%s\" is not stored in any backup section.\n", given);
            ok = 0;
        }
        if (ok && !only.print) {
            const std::string target =
                parent + (parent.empty() || parent.back() == '/' ? "" : "/") + leaf;
            ok = set_dir(target, fs_len, 1) && list_contents(args, exact, target);
        }
    }
    restore_dir();
    return ok;
}

} // namespace

std::string entry_leaf(const qix__entry_info *info, bool *is_dir)
{
    std::string leaf;
    if (info->raw_dir == nullptr || info->raw_dir_len <= 0) return leaf;
    qix__dir_rec d{};
    qix__dir_rec_load_discrete(&d, info->raw_dir);
    if (d.name != nullptr && d.name_size > 0)
        leaf.assign(reinterpret_cast<const char *>(d.name),
                    strnlen(reinterpret_cast<const char *>(d.name), static_cast<size_t>(d.name_size)));
    if (is_dir != nullptr) *is_dir = (d.kind & QIX_NR_SUBDIR) != 0;
    return leaf;
}

std::string catalog_request_path(const std::string &path)
{
    const CatalogState &s = catalog();
    const bool absolute = !path.empty() && path[0] == '/';
    // The current file system is of the host whose directory was set: on
    // another host's catalog a name is that host's own.
    if (!absolute || uu__compare(&s.dir_host, &s.host) != 0) return path;
    // A name of the file system's own path, as "/T/f" in file system /T,
    // is meant whole.
    const bool whole = !s.fs.empty() && s.fs != "/" && path.compare(0, s.fs.size(), s.fs) == 0 &&
                       (path.size() == s.fs.size() || path[s.fs.size()] == '/');
    return whole ? path : s.fs + path;
}

bool path_visibility(const char *given, const cvt_selector *selectors)
{
    CatalogState &s = catalog();
    std::string path = given;
    if (s.windows)
        for (char &c : path)
            if (c == '\\') c = '/';
    const bool absolute = !path.empty() && path[0] == '/';
    const std::string request = catalog_request_path(path);
    qix__entry_info *info = nullptr;
    int err = 0;
    if (!qix__r_entry_info(s.h, request.c_str(), 0, absolute ? 17 : 16, &info, &err)) {
        cvt__error(err, "Error: can't resolve \"%s\"\n", given);
        return false;
    }
    // The entry's sections are named by its directory's lamap.
    const std::string parent = info->path != nullptr ? info->path : "";
    const std::string leaf = entry_leaf(info);
    const std::string full =
        parent.empty() ? leaf : parent + (parent.back() == '/' ? "" : "/") + leaf;
    cvu_num_list *lamap = nullptr;
    bool ok = set_dir(parent, info->fs_len, 1) && qix__r_read_lamap(s.h, &lamap, &err);
    if (ok) cvt__entry_visibility(info->raw_dir, full, lamap, selectors);
    qix__r_free_entry_info(info);
    restore_dir();
    return ok;
}

} // namespace kd::cvt

extern "C" {

KDTOOL_API char *cvt__mode_text(unsigned int mode, char *out)
{
    static const char *const kTriplets[] = {"---", "--x", "-w-", "-wx", "r--", "r-x", "rw-", "rwx"};
    out[0] = cvu__mode_to_char(mode);
    std::memcpy(out + 1, kTriplets[(mode >> 6) & 7], 3);
    std::memcpy(out + 4, kTriplets[(mode >> 3) & 7], 3);
    std::memcpy(out + 7, kTriplets[mode & 7], 3);
    if (mode & 0x800) out[3] = out[3] == 'x' ? 's' : 'S';
    if (mode & 0x400) out[6] = out[6] == 'x' ? 's' : 'S';
    if (mode & 0x200) out[9] = out[9] == 'x' ? 't' : 'T';
    out[10] = '\0';
    return out;
}

KDTOOL_API int cvt__catalog_ls(cvt_browse_context *c, const cvt_ls_args *args)
{
    using namespace kd::cvt;
    if (qtl__get_browse_rights() == QCL_BROWSE_NONE) {
        cvt__error(0, "Error: you have no browse privileges.\n");
        return 0;
    }
    if (args->display_time == CVT_TIME_CTIME || args->display_time == CVT_TIME_UTIME) {
        cvt__error(0, "Error: only the last-modification time is stored in the catalog.\n");
        return 0;
    }
    if (!cvt__catalog_open(c->host, true, (args->flags & CVT_LS_REVERSE) ? 1 : 0)) return 0;
    forget_best_volumes();
    CatalogState &s = catalog();
    cvt__columns_reset();
    int ok = 1;
    if (args->paths != nullptr && args->paths->count > 0) {
        for (int i = 0; i < args->paths->count && !interrupted; ++i)
            if (!list_path(args, args->paths->entries[i])) ok = 0;
    } else if (args->flags & CVT_LS_DIRECTORY) {
        ok = list_path(args, s.have_dir ? s.absolute.c_str() + s.fs.size() : "/");
    } else {
        if (args->view == CVT_VIEW_EXACT && !s.have_dir) {
            cvt__error(0, "Error: super-dir is unusable in \"exact\" mode.\n");
            ok = 0;
        } else
            ok = list_contents(args, args->view == CVT_VIEW_EXACT, s.absolute);
    }
    if (!(args->flags & CVT_LS_NOSORT)) cvt__columns_sort(1);
    cvt__columns_print((args->flags & CVT_LS_ONEPERLINE) ? CVT_COLUMNS_ONE_PER_LINE : 0, 1);
    return ok;
}

} // extern "C"
