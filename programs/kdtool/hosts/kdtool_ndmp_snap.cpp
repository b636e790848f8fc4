// lssnap and what the snapshot commands share: their options, the
// snapshots and reserves of an NDMP host's file systems, and the listing.
#include <cstring>
#include <ctime>
#include <string>

#include "core/objects/object_store.h"
#include "ndmp/client/np.h"
#include "platform/memory/memory.h"
#include "platform/processes/option_parsing.h"
#include "platform/text/text.h"
#include "programs/kdtool/hosts/internal/kdtool_ndmp_internal.h"
#include "programs/kdtool/hosts/kdtool_hosts.h"
#include "programs/kdtool/shell/internal/kdtool_session_internal.h"
#include "programs/kdtool/shell/kdtool_shell.h"

namespace
{

// Joined to the codes of options that take an argument; cvt__parse_snap_options masks it off again
// before its switch.
constexpr unsigned kValue = GO_TAKES_VALUE;
// Memory is released under the tag it was allocated with: the record, its name, each snapshot and
// its name have tags of their own, while kTextTag covers both the directory of a cvt_snap_fs and
// the "of" path of a cvt_snap. A new field needs the same tag in copy and in the matching free
// function.
constexpr const char *kFsTag = "CVcvtool/snap fs info";
constexpr const char *kFsNameTag = "CVcvtool/snap fs info l-name";
constexpr const char *kSnapTag = "CVcvtool/snap info";
constexpr const char *kSnapNameTag = "CVcvtool/snap name";
constexpr const char *kTextTag = "CVcvtool/snap text";

// Null comes back both for a null text and for a failed allocation, and the callers differ in what
// they make of it: a missing name fails the record, a missing "of" path is flagged as invalid, and
// a missing directory is read as empty. The terminator is counted, so "abc" takes 4 bytes.
char *copy(const char *tag, const char *text)
{
    if (text == nullptr) return nullptr;
    const size_t n = std::strlen(text) + 1;
    char *p = static_cast<char *>(mm__malloc(tag, n));
    if (p != nullptr) std::memcpy(p, text, n);
    return p;
}

// The head is moved on before a record is released, because its next field is gone afterwards. The
// caller's pointer ends up null.
void free_snaps(cvt_snap **list)
{
    while (*list != nullptr) {
        cvt_snap *s = *list;
        *list = s->next;
        mm__free(kSnapNameTag, s->name);
        mm__free(kTextTag, s->of);
        mm__free(kSnapTag, s);
    }
}

// The record must already be out of any list, since its own next link is not looked at.
void free_record(cvt_snap_fs *r)
{
    free_snaps(&r->snaps);
    mm__free(kFsNameTag, r->name);
    mm__free(kTextTag, r->dir);
    mm__free(kFsTag, r);
}

// Two error lines: the first as given, the second the error's text.
void error2(int err, const char *first)
{
    // first has to end in a newline, because the label that opens the second line follows it
    // directly.
    cvt__error(0, "%s%-6s %s\n", first, kd::cvt::ndmp_second_label(), er__get_error(err));
}

std::string taken_at(uint32_t seconds)
{
    // The server's own clock reading, shown as it was sent.
    time_t t = static_cast<time_t>(seconds);
    struct tm tm {
    };
    // Converted as UTC, so the local time zone shifts nothing: 86400 gives "1970/01/02.00:00".
    // tm_year counts from 1900 and tm_mon from 0, hence the additions. A four-digit year makes 16
    // characters, the width of the "Taken at" column.
    gmtime_r(&t, &tm);
    char buf[40];
    std::snprintf(buf, sizeof buf, "%04d/%02d/%02d.%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1,
                  tm.tm_mday, tm.tm_hour, tm.tm_min);
    return buf;
}

// Makes the record of one reported name (appended at *tail); false when it
// cannot be made.
bool add_snapshot(np_handle *np, const char *host, const char *reported, const char *shortname,
                  cvt_snap ***tail)
{
    // This is raw storage. The assignment of an empty cvt_snap below clears the next link, so that
    // the list ends at the new record.
    auto *s = static_cast<cvt_snap *>(mm__malloc(kSnapTag, sizeof(cvt_snap)));
    if (s == nullptr) {
        cvt__error(0, "Error: can't allocate snap info.\n");
        return false;
    }
    *s = cvt_snap{};
    s->name = copy(kSnapNameTag, shortname);
    if (s->name == nullptr) {
        mm__free(kSnapTag, s);
        cvt__error(0, "Error: can't allocate snap info.\n");
        return false;
    }
    np_snap_state st{};
    int err = 0;
    // The server is asked by the name it reported itself; the short name serves only for the
    // listing and the messages.
    if (np__snap_get_snapshot_state(np, reported, &st, &err)) {
        s->invalid = st.invalid;
        s->of = copy(kTextTag, st.path);
        // The flag keeps show_snapshot from handing a null path to %s, whether the server sent
        // none or the copy failed.
        if (s->of == nullptr) s->invalid |= CVT_SNAP_NO_OF;
        s->used_percent = st.used_percent;
        s->total_percent = st.total_percent;
        s->taken_at = st.taken_at;
        s->busy = st.busy;
        s->dependency = st.dependency;
        // Released only now, because st.path had to be copied first.
        np__snap_free_texts(&st, nullptr, nullptr);
    } else {
        // A snapshot without a state is still listed by name, and the function still succeeds;
        // only a failed allocation returns false. The value sets the six low bits, as many as the
        // flags show_snapshot tests.
        s->invalid = 0x3F;
        cvt__error(err, "Warning: can't get state for snapshot %s on %s\n", shortname, host);
    }
    **tail = s;
    *tail = &s->next;
    return true;
}

// The snapshot records of one file system; false after the message.
bool read_snapshots(np_handle *np, const char *host, const char *fs, const tx_text_list *wanted,
                    cvt_snap_fs *r)
{
    // The path is asked for before the names because its directory is needed to shorten them. A
    // failure may leave r partly filled; cvt__snap_fs_info then frees the whole record.
    np_snap_path path{};
    int err = 0;
    if (!np__snap_get_snapshot_path(np, fs, &path, &err)) {
        char first[512];
        std::snprintf(first, sizeof first,
                      "Error: can't get snapshot path info for host %s, file system %s -\n", host,
                      fs);
        error2(err, first);
        return false;
    }
    r->max_count = static_cast<int>(path.value);
    r->path_kind = static_cast<int>(path.type);
    r->dir = copy(kTextTag, path.path);
    np__snap_free_texts(nullptr, &path, nullptr);
    tx_text_list *names = nullptr;
    if (!np__snap_get_snapshot_names(np, fs, &names, &err)) {
        char first[512];
        std::snprintf(first, sizeof first,
                      "Error: can't get snapshot names for host %s, file system %s -\n", host, fs);
        error2(err, first);
        return false;
    }
    bool ok = true;
    // A file system without snapshots is a success, with r->snaps left null.
    if (names == nullptr || names->count == 0) {
        tx__free_text_list(&names);
        return true;
    }
    // A working copy of the wanted names: each one found is struck off, and what remains at the
    // end was not reported. The caller's list has to stay whole, because it is used again for the
    // next file system.
    tx_text_list *left = nullptr;
    if (wanted != nullptr && !tx__copy_text_list(wanted, &left, &err)) {
        cvt__error(err, "Error: can't copy text list\n");
        tx__free_text_list(&names);
        return false;
    }
    // An empty directory turns off the shortening below.
    const std::string dir = r->dir != nullptr ? r->dir : "";
    // Points at the link to be filled next. add_snapshot moves it on, which keeps the server's
    // order without walking the list.
    cvt_snap **tail = &r->snaps;
    for (int i = 0; ok && i < names->count && !kd::cvt::interrupted; ++i) {
        const char *reported = names->entries[i] != nullptr ? names->entries[i] : "";
        const char *shortname = reported;
        // The slash test stops a match on half a directory name. With dir "/fs1/.ckpt",
        // "/fs1/.ckpt/daily" becomes "daily", but "/fs1/.ckpt2/daily" stays whole because a 2
        // follows the first 10 characters. Reading at dir.size() is within the string, since that
        // many characters have just matched.
        if (!dir.empty() && std::strncmp(reported, dir.c_str(), dir.size()) == 0 &&
            reported[dir.size()] == '/')
            shortname = reported + dir.size() + 1;
        // A name of exactly the limit is passed over too, because its terminator would not fit in
        // a buffer of that size. If it was a wanted name it stays in left and is also reported as
        // not found.
        if (std::strlen(shortname) >= CVT_SNAP_NAME_SIZE) {
            cvt__error(0,
                       "Warning: a snapshot name of %zu bytes is passed over on host %s, file "
                       "system %s.\n",
                       std::strlen(shortname), host, fs);
            continue;
        }
        if (wanted != nullptr) {
            int at = 0, e = 0;
            // Compared by short name, so that is the form a user has to give.
            if (!tx__find_in_text_list(left, shortname, &at, &e)) continue;
            tx__delete_from_text_list(left, at, &e);
        }
        ok = add_snapshot(np, host, reported, shortname, &tail);
    }
    // After an interrupt or a failure the remaining names were never looked for, and calling them
    // missing would be wrong.
    if (ok && !kd::cvt::interrupted)
        for (int i = 0; left != nullptr && i < left->count; ++i)
            cvt__error(0, "Warning: snapshot %s not found on host %s, file system %s.\n",
                       left->entries[i], host, fs);
    tx__free_text_list(&left);
    tx__free_text_list(&names);
    return ok;
}

// The line prefixes of one host's listing.
struct Prefixes {
    std::string host; // under "Host h:"
    std::string fs;   // under "File system f:"
};

// Each flag says that a value is present, the reverse of the bits in invalid. An absent value
// loses its line or cell instead of being shown as zero.
void show_snapshot(cvt_snap_options &o, const cvt_snap *s, const std::string &p)
{
    const bool of = (s->invalid & CVT_SNAP_NO_OF) == 0, used = (s->invalid & CVT_SNAP_NO_USED) == 0,
               total = (s->invalid & CVT_SNAP_NO_TOTAL) == 0,
               time = (s->invalid & CVT_SNAP_NO_TIME) == 0,
               busy = (s->invalid & CVT_SNAP_NO_BUSY) == 0,
               dep = (s->invalid & CVT_SNAP_NO_DEPENDENCY) == 0;
    const char *pp = p.c_str();
    if (o.short_form) {
        cvt__print("%s%s\n", pp, s->name);
        return;
    }
    if (o.long_form) {
        cvt__print("%sSnapshot:               %s\n", pp, s->name);
        if (of) cvt__print("%s    Of:                 %s\n", pp, s->of);
        if (time) cvt__print("%s    Taken at:           %s\n", pp, taken_at(s->taken_at).c_str());
        if (used) cvt__print("%s    Used %%:             %3d\n", pp, s->used_percent);
        if (total) cvt__print("%s    Total %%:            %3d\n", pp, s->total_percent);
        if (busy) cvt__print("%s    Busy:               %s\n", pp, s->busy != 0 ? "yes" : "no");
        if (dep)
            cvt__print("%s    Dependency:         %s\n", pp, s->dependency != 0 ? "yes" : "no");
        return;
    }
    char cell[300];
    // The heading is built from the flags of the snapshot that comes first, with the same tests,
    // order and widths as the row below. A new column has to be added in both places.
    if (!o.noheader && !o.header_printed) {
        std::string h;
        if (of) {
            std::snprintf(cell, sizeof cell, "%-22s ", "Snapshot Of");
            h += cell;
        }
        if (time) {
            std::snprintf(cell, sizeof cell, "%-16s  ", "    Taken at");
            h += cell;
        }
        // The text goes out through %s, so the percent signs stand single here. Each of the two
        // headings is 7 characters, as is "%4d   " in the row.
        if (used) h += "%Used  ";
        if (total) h += "%Total ";
        h += "Snapshot Name";
        cvt__print("%s%s\n", pp, h.c_str());
        o.header_printed = 1;
    }
    std::string row;
    if (of) {
        // A path over 22 characters pushes the later cells to the right, and one over 299 is cut
        // to fit the cell.
        std::snprintf(cell, sizeof cell, "%-22s ", s->of);
        row += cell;
    }
    if (time) row += taken_at(s->taken_at) + "  ";
    if (used) {
        std::snprintf(cell, sizeof cell, "%4d   ", s->used_percent);
        row += cell;
    }
    if (total) {
        std::snprintf(cell, sizeof cell, "%4d   ", s->total_percent);
        row += cell;
    }
    row += s->name;
    cvt__print("%s%s\n", pp, row.c_str());
}

// Lists one host; false when any file system failed.
bool list_host(cvt_snap_options &o, const char *name)
{
    // o.hosts is used below without a null test, so snap_defaults has to have run first.
    qho_host *h = kd::cvt::ndmp_fetch_host(name);
    if (h == nullptr) return false;
    // Once per host, however many file systems follow.
    if (o.hosts->count > 1) cvt__print("Host %s:\n", name);
    bool ok = true;
    // With no file system named, the loop still makes one pass and hands on null, which
    // cvt__snap_list takes as all of them. With two named it makes two passes, one for each.
    const int fs_count = o.fs != nullptr ? o.fs->count : 0;
    for (int i = 0; i < (fs_count > 0 ? fs_count : 1) && !kd::cvt::interrupted; ++i) {
        cvt_snap_fs *list = nullptr;
        // A file system that fails leaves the rest to be tried. What was collected when an
        // interrupt came is freed without being shown.
        if (!cvt__snap_list(h, fs_count > 0 ? o.fs->entries[i] : nullptr, o.names, o.reserve,
                            &list))
            ok = false;
        else if (!kd::cvt::interrupted)
            cvt__show_snapshots(&o, h, list);
        // Valid after a failure too, since cvt__snap_list sets the list to null before anything
        // else.
        cvt__free_snap_info(&list);
    }
    qob__free(&h->header);
    return ok;
}

} // namespace

namespace kd::cvt
{

// The defaults of --host and --fs: false after the message.
bool snap_defaults(cvt_snap_options &o, bool need_fs)
{
    // The variables are read only when the option was not given. An empty variable counts as
    // unset.
    int err = 0;
    if (o.hosts == nullptr || o.hosts->count == 0) {
        const char *host = cvt__get_var("host");
        if (host == nullptr || *host == '\0') {
            cvt__error(0, "Error: no host name specified (use either --host or the \"host\" "
                          "variable).\n");
            return false;
        }
        tx__add_to_text_list(&o.hosts, host, 0, &err);
    }
    // lssnap passes false, because for it no file system means every one; the commands that change
    // snapshots pass true through prepare.
    if (need_fs && (o.fs == nullptr || o.fs->count == 0)) {
        const char *fs = cvt__get_var("fs");
        if (fs == nullptr || *fs == '\0') {
            cvt__error(0, "Error: no file system name specified (use either --fs or the \"fs\" "
                          "variable).\n");
            return false;
        }
        tx__add_to_text_list(&o.fs, fs, 0, &err);
    }
    return true;
}

} // namespace kd::cvt

extern "C" {

// The three tables share one set of codes and one parser, and each lists just what its command
// accepts. The row of zeros ends a table.
const go__option cvt__lssnap_options[] = {
    {'f', "fs", 0, CVT_SNAPOPT_FS | kValue},
    {'h', "host", 2, CVT_SNAPOPT_HOST | kValue},
    {'H', "noheader", 3, CVT_SNAPOPT_NOHEADER},
    {'l', "long", 2, CVT_SNAPOPT_LONG},
    {'n', "numberformat", 2, CVT_SNAPOPT_NUMBERFORMAT | kValue},
    {'r', "reserve", 2, CVT_SNAPOPT_RESERVE},
    {'s', "short", 2, CVT_SNAPOPT_SHORT},
    {0, nullptr, 0, 0},
};

// cvt__mksnap parses with this table for making and for removing.
const go__option cvt__mksnap_options[] = {
    {'f', "fs", 0, CVT_SNAPOPT_FS | kValue},
    {'h', "host", 2, CVT_SNAPOPT_HOST | kValue},
    {'W', "nowait", 4, CVT_SNAPOPT_NOWAIT},
    {0, nullptr, 0, 0},
};

// Both spellings carry the same code, so the parser needs only one case for them.
const go__option cvt__rensnap_options[] = {
    {'f', "fs", 0, CVT_SNAPOPT_FS | kValue},
    {'h', "host", 2, CVT_SNAPOPT_HOST | kValue},
    {'-', "nq", 0, CVT_SNAPOPT_NOQUERY},
    {'-', "noquery", 3, CVT_SNAPOPT_NOQUERY},
    {0, nullptr, 0, 0},
};

// out is overwritten without being released, so it must not own lists on entry. After success the
// caller frees it with cvt__free_snap_options; after a failure its lists are already released.
KDTOOL_API int cvt__parse_snap_options(int argc, char **argv, int flags, const go__option *table,
                                       cvt_snap_options *out)
{
    *out = cvt_snap_options{};
    go__result *r = nullptr;
    if (argc < 1 || !go__parse(flags, argc - 1, argv + 1, table, &r, nullptr)) return 0;
    go__item it{};
    bool ok = true;
    int err = 0;
    while (ok && go__next(r, &it)) {
        // Words outside the options are snapshot names; cvt__rensnap reads them in pairs.
        if (it.code == GO_NAME) {
            if (!tx__add_to_text_list(&out->names, it.text, 0, &err)) {
                cvt__error(err, "Error: can't add text to list\n");
                ok = false;
            }
            continue;
        }
        switch (it.code & GO_CODE_MASK) {
        case CVT_SNAPOPT_FS:
            ok = kd::cvt::ndmp_parse_names("file system name", it.text, &out->fs);
            break;
        case CVT_SNAPOPT_HOST:
            ok = kd::cvt::ndmp_parse_names("hostname", it.text, &out->hosts);
            break;
        case CVT_SNAPOPT_NOHEADER:
            out->noheader = 1;
            break;
        case CVT_SNAPOPT_LONG:
            out->long_form = 1;
            break;
        case CVT_SNAPOPT_SHORT:
            out->short_form = 1;
            break;
        case CVT_SNAPOPT_RESERVE:
            out->reserve = 1;
            break;
        case CVT_SNAPOPT_NOWAIT:
            out->nowait = 1;
            break;
        case CVT_SNAPOPT_NOQUERY:
            // This is a confirmation mode and not a plain flag: cvt__rensnap passes its address to
            // cvt__confirm.
            out->no_query = CVT_CONFIRM_ALL;
            break;
        case CVT_SNAPOPT_NUMBERFORMAT:
            ok = cvt__parse_numberformat("--numberformat", it.text, &out->number_format) != 0;
            break;
        default:
            break;
        }
    }
    go__free(&r);
    if (ok && out->long_form && out->short_form) {
        cvt__error(0, "Error: specify only one of --long, --short.\n");
        ok = false;
    }
    // An interrupt during parsing counts as a failure, so that the command does not start; no
    // message is added for it.
    if (kd::cvt::interrupted) ok = false;
    if (!ok) cvt__free_snap_options(out);
    return ok ? 1 : 0;
}

// The options are left empty, so a second call finds only null lists. That happens when parsing
// fails, as the parser frees them and the command's own failure path frees them again.
KDTOOL_API void cvt__free_snap_options(cvt_snap_options *options)
{
    tx__free_text_list(&options->fs);
    tx__free_text_list(&options->hosts);
    tx__free_text_list(&options->names);
    *options = cvt_snap_options{};
}

// Appends one record to *list, which must be null or a valid list on entry. On failure the list is
// left as it was. A nonzero reserve asks for the reserve alone and skips the snapshots.
KDTOOL_API int cvt__snap_fs_info(qho_host *host, const char *fs, const tx_text_list *wanted,
                                 int reserve, cvt_snap_fs **list)
{
    if (!cvt__ndmp_connect(host, nullptr)) return 0;
    auto *r = static_cast<cvt_snap_fs *>(mm__malloc(kFsTag, sizeof(cvt_snap_fs)));
    if (r == nullptr) {
        cvt__error(0, "Error: can't allocate snap fs info.\n");
        return 0;
    }
    *r = cvt_snap_fs{};
    r->name = copy(kFsNameTag, fs);
    if (r->name == nullptr) {
        mm__free(kFsTag, r);
        cvt__error(0, "Error: can't allocate snap fs info.\n");
        return 0;
    }
    // Borrowed from the session's connection, and so not released here.
    np_handle *np = kd::cvt::ndmp_connection()->np;
    const char *hn = host->header.name;
    np_snap_reserve rs{};
    int err = 0;
    bool ok = true;
    // A server that does not support reserves is no failure: reserve_valid stays 0 and
    // cvt__show_snapshots leaves those figures out. Any other error fails the record.
    if (np__snap_get_reserve_info(np, fs, &rs, &err)) {
        r->reserve_valid = 1;
        r->reserved_kb = rs.reserved;
        r->reserved_percent = static_cast<int>(rs.percent);
    } else if (err != NP_ERR_NOT_SUPPORTED) {
        char first[512];
        std::snprintf(first, sizeof first,
                      "Error: can't get snapshot reserve info for host %s, file system %s -\n", hn,
                      fs);
        error2(err, first);
        ok = false;
    }
    if (ok && !reserve) ok = read_snapshots(np, hn, fs, wanted, r);
    // A state request that lost the connection leaves the record whole;
    // the next command connects again.
    cvt__ndmp_check_broken();
    if (!ok) {
        // Not yet linked into the list, so it has to be freed here.
        free_record(r);
        return 0;
    }
    // end points at a link and not at a record, so an empty list needs no case of its own.
    cvt_snap_fs **end = list;
    while (*end != nullptr)
        end = &(*end)->next;
    *end = r;
    return 1;
}

KDTOOL_API int cvt__snap_list(qho_host *host, const char *fs, const tx_text_list *wanted,
                              int reserve, cvt_snap_fs **out)
{
    *out = nullptr;
    if (!cvt__ndmp_connect(host, nullptr)) return 0;
    // Only a null or empty name goes on to ask the server for all its file systems.
    if (fs != nullptr && *fs != '\0') return cvt__snap_fs_info(host, fs, wanted, reserve, out);
    np_fs *all = nullptr;
    int err = 0;
    if (!np__config_get_fs_info(kd::cvt::ndmp_connection()->np, &all, &err)) {
        cvt__error(0, "Error: can't get file system information for host \"%s\" -\n%6s %s\n",
                   host->header.name, kd::cvt::ndmp_second_label(), er__get_error(err));
        cvt__ndmp_check_broken();
        return 0;
    }
    bool ok = true;
    // Stops at the first file system that fails. An interrupt ends the loop with ok still true and
    // a partial list, which is why list_host tests for it again before showing anything.
    for (const np_fs *f = all; ok && f != nullptr && !kd::cvt::interrupted; f = f->next)
        ok = cvt__snap_fs_info(host, f->logical_device != nullptr ? f->logical_device : "", wanted,
                               reserve, out) != 0;
    np__free_fs_info(&all);
    // A caller gets the whole list or none: the records gathered before a failure are dropped.
    if (!ok) cvt__free_snap_info(out);
    return ok ? 1 : 0;
}

KDTOOL_API void cvt__free_snap_info(cvt_snap_fs **list)
{
    while (*list != nullptr) {
        cvt_snap_fs *r = *list;
        *list = r->next;
        free_record(r);
    }
}

KDTOOL_API int cvt__show_snapshots(cvt_snap_options *options, const qho_host *,
                                   const cvt_snap_fs *list)
{
    cvt_snap_options &o = *options;
    const bool several = o.hosts != nullptr && o.hosts->count > 1;
    // With exactly one file system named, its title would only repeat the command line. Two hosts
    // and no --fs give 4 spaces for p and 8 for under; one host and one file system give none for
    // either.
    const bool titles = o.fs == nullptr || o.fs->count != 1;
    const std::string p = several ? "    " : "";
    const std::string under = p + (titles ? "    " : "");
    char bytes[64];
    for (const cvt_snap_fs *r = list; r != nullptr && !kd::cvt::interrupted; r = r->next) {
        // The long form always has a title, since its figures stand under it. The table form
        // prints one only when there are snapshots to follow.
        if (o.long_form || (titles && r->snaps != nullptr))
            cvt__print("%sFile system %s:\n", p.c_str(), r->name);
        if (o.long_form) {
            // The maximum is read together with the snapshots, which are skipped when only the
            // reserve is asked for.
            if (!o.reserve)
                cvt__print("%sMax snapshots:          %d\n", under.c_str(), r->max_count);
            if (r->reserve_valid) {
                // The reserve is held in units of 1024 bytes and the formatter is given bytes:
                // 2048 becomes 2097152.
                cvt__print("%sReserved space:         %s\n", under.c_str(),
                           cvt__format_bytes(o.number_format, r->reserved_kb * 1024, bytes));
                cvt__print("%s%% reserved space:       %d\n", under.c_str(), r->reserved_percent);
            }
        } else if (o.reserve && r->reserve_valid) {
            if (!o.noheader && !o.header_printed) {
                // The percent sign is doubled because this heading is itself the format string.
                cvt__print("%sFile system            Reserved space   %%\n", p.c_str());
                o.header_printed = 1;
            }
            cvt__print("%s%-22s %14s %3d\n", p.c_str(), r->name,
                       cvt__format_bytes(o.number_format, r->reserved_kb * 1024, bytes),
                       r->reserved_percent);
        }
        for (const cvt_snap *s = r->snaps; s != nullptr && !kd::cvt::interrupted; s = s->next)
            show_snapshot(o, s, under);
    }
    return 1;
}

KDTOOL_API int cvt__lssnap(int argc, char **argv)
{
    cvt__register_host_data();
    cvt_snap_options o{};
    if (!cvt__parse_snap_options(argc, argv, GO_OPTIONS_AFTER_NAMES, cvt__lssnap_options, &o))
        return 1;
    int status = 0;
    if (!kd::cvt::snap_defaults(o, false)) status = 1;
    // Fixed before the loop, because a host that fails sets status to 1 and must not keep the
    // remaining hosts from being listed.
    const bool ready = status == 0;
    for (int i = 0; ready && o.hosts != nullptr && i < o.hosts->count; ++i) {
        if (kd::cvt::interrupted) break;
        if (!list_host(o, o.hosts->entries[i])) status = 1;
    }
    cvt__free_snap_options(&o);
    return status;
}

} // extern "C"
