// lsfs: the file systems an NDMP host's server reports, by logical or
// physical device name, in one line each, by name only, or in the long
// form with their sizes and environment.
#include <cstring>
#include <string>
#include <vector>

#include "core/objects/object_store.h"
#include "ndmp/client/np.h"
#include "platform/processes/option_parsing.h"
#include "platform/text/text.h"
#include "programs/kdtool/hosts/internal/kdtool_ndmp_internal.h"
#include "programs/kdtool/hosts/kdtool_hosts.h"
#include "programs/kdtool/shell/internal/kdtool_session_internal.h"
#include "programs/kdtool/shell/kdtool_shell.h"

namespace
{

// Joined to an option's code in the table below to mark an option that takes an argument.
// cvt__parse_fs_options masks the code it gets back with GO_CODE_MASK, so its cases name the bare
// CVT_FSOPT_ values.
constexpr unsigned kValue = GO_TAKES_VALUE;

// Null becomes an empty string because the results go to %s and strcmp, neither of which may be
// given a null pointer.
const char *text(const char *t)
{
    return t != nullptr ? t : "";
}

// Null and empty count alike as "not reported"; choose_names and show_long both depend on that.
bool has(const char *t)
{
    return t != nullptr && *t != '\0';
}

// The name a file system is shown by.
const char *shown_name(const cvt_fs_options &o, const np_fs *f)
{
    return o.logical ? text(f->logical_device) : text(f->physical_device);
}

// The heading carries the name of the chosen kind; the other kind follows as a detail line, and
// only when it was reported.
void show_long(const cvt_fs_options &o, const np_fs *f, const char *p)
{
    const bool gui = kd::cvt::session().gui;
    cvt__print("%s%s:\n", p, shown_name(o, f));
    if (o.logical && has(f->physical_device))
        cvt__print("%s    Physical device:        %s\n", p, f->physical_device);
    else if (!o.logical && has(f->logical_device))
        cvt__print("%s    Logical device:         %s\n", p, f->logical_device);
    if (has(f->type)) cvt__print("%s    File system type:       %s\n", p, f->type);
    if (has(f->status)) cvt__print("%s    File system status:     %s\n", p, f->status);
    // One buffer serves all the counts, since each formatted value is printed before the next one
    // is made.
    char buf[64];
    // Each row pairs a value with the bit of f->invalid that marks it as not reported. With
    // invalid at 0x18, both inode lines are left out and the three space lines are printed. Sizes
    // use the friendly format, inode counts the precise one.
    struct Count {
        uint32_t bit;
        const char *label;
        uint64_t value;
        int format;
    } counts[] = {
        {0x01, "Total space:      ", f->total_size, CVT_NUMBERS_FRIENDLY},
        {0x02, "Used space:       ", f->used_size, CVT_NUMBERS_FRIENDLY},
        {0x04, "Available space:  ", f->avail_size, CVT_NUMBERS_FRIENDLY},
        {0x08, "Total inodes:     ", f->total_inodes, CVT_NUMBERS_PRECISE},
        {0x10, "Used inodes:      ", f->used_inodes, CVT_NUMBERS_PRECISE},
    };
    for (const Count &c : counts)
        if ((f->invalid & c.bit) == 0)
            cvt__print("%s    %s%18s\n", p, c.label, cvt__format_bytes(c.format, c.value, buf));
    bool first = true;
    for (const np_env *e = f->env; e != nullptr; e = e->next) {
        // In a terminal session only the first variable has the label and the rest are padded by
        // 24 columns to line up under it. A gui session gets the label on each line, so a line can
        // be read without the ones before it.
        cvt__print("%s    %-24s%-14s %s\n", p, first || gui ? "Environment variable:" : "",
                   text(e->name), text(e->value));
        first = false;
    }
}

// The name columns follow some_logical and some_physical, not the kind chosen for lookups, so
// choose_names must have run on the host's list first.
void show_normal(cvt_fs_options &o, const np_fs *f, const char *p)
{
    const bool both_names = o.some_logical && o.some_physical;
    // These are the same bits as in show_long's table. The percentage needs both values, so either
    // bit being set drops it.
    const bool total = (f->invalid & 0x01) == 0, used = (f->invalid & 0x02) == 0;
    if (!o.noheader && !o.header_printed) {
        // The heading pieces are spaced by hand to match the row formats below. With one name
        // column both come to 36 characters before the sizes (8 + 1 + 10 + 1 + 16), and each size
        // cell takes 13. Change a width in both places.
        std::string h = "FS Type  FS Status ";
        h += both_names       ? " Logical Volume  Physical Volume "
             : o.some_logical ? " Logical Volume  "
                              : " Physical Volume ";
        if (total) h += "   Total Size";
        if (used) h += "    Used Size";
        if (total && used) h += "  % Full";
        cvt__print("%s%s\n", p, h.c_str());
        o.header_printed = 1;
    }
    char row[1024], buf[64];
    if (both_names)
        std::snprintf(row, sizeof row, "%-8s %-10s %-16s %-16s", text(f->type), text(f->status),
                      text(f->logical_device), text(f->physical_device));
    else
        std::snprintf(row, sizeof row, "%-8s %-10s %-16s", text(f->type), text(f->status),
                      o.some_logical ? text(f->logical_device) : text(f->physical_device));
    // The text so far is copied out, so that row can be used again for each cell that follows.
    std::string line = row;
    if (total) {
        std::snprintf(row, sizeof row, " %12s",
                      cvt__format_bytes(CVT_NUMBERS_FRIENDLY, f->total_size, buf));
        line += row;
    }
    if (used) {
        std::snprintf(row, sizeof row, " %12s",
                      cvt__format_bytes(CVT_NUMBERS_FRIENDLY, f->used_size, buf));
        line += row;
    }
    if (total && used) {
        std::snprintf(row, sizeof row, "   %5.1f", cvt__percent(f->used_size, f->total_size));
        line += row;
    }
    cvt__print("%s%s\n", p, line.c_str());
}

// Sets the name flags from the host's list and picks the kind of name
// when none was asked for; false when there is no name of either kind.
bool choose_names(cvt_fs_options &o, const np_fs *list)
{
    // Worked out anew for each host, since the same options are used for all of them.
    o.some_logical = o.some_physical = 0;
    // These start as true and one file system without the name clears them.
    o.all_logical = o.all_physical = 1;
    for (const np_fs *f = list; f != nullptr; f = f->next) {
        if (has(f->logical_device))
            o.some_logical = 1;
        else
            o.all_logical = 0;
        if (has(f->physical_device))
            o.some_physical = 1;
        else
            o.all_physical = 0;
    }
    // An empty list never enters the loop and would otherwise count as having every name.
    if (list == nullptr) o.all_logical = o.all_physical = 0;
    // A kind that is already set stands, even when some file systems lack that name.
    if (o.logical || o.physical) return true;
    // No file systems is not an error here; list_host reports it.
    if (list == nullptr) return true;
    // A kind that every file system has goes before one that only some have, and logical goes
    // before physical within each step. With three file systems that all have physical names and
    // two that also have logical ones, physical is chosen.
    if (o.all_logical)
        o.logical = 1;
    else if (o.all_physical)
        o.physical = 1;
    else if (o.some_logical)
        o.logical = 1;
    else if (o.some_physical)
        o.physical = 1;
    else {
        cvt__error(0, "Error: no logical or physical device names were reported.\n");
        return false;
    }
    return true;
}

// Lists one host; false when it failed.
bool list_host(cvt_fs_options &o, const char *name, bool several)
{
    // The host object belongs to this function from here on and is released at the end.
    qho_host *h = kd::cvt::ndmp_fetch_host(name);
    if (h == nullptr) return false;
    np_fs *list = nullptr;
    // A failure does not return at once but is carried in ok past the printing, so that the
    // releases at the end are reached either way.
    bool ok = cvt__ndmp_fs_info(h, &list) != 0;
    const char *prefix = several ? "    " : "";
    if (ok && several) {
        cvt__print("Host %s:\n", name);
        // Each host has its own title, so the column heading has to appear again under it.
        o.header_printed = 0;
    }
    if (ok) ok = choose_names(o, list);
    if (ok && o.volumes != nullptr && o.volumes->count > 0) {
        // Logical wins when both kinds are set, as it does in shown_name. Neither is set only when
        // the list is empty, and then this just picks the word for the messages.
        const bool logical = o.logical || !o.physical;
        // Names not found are kept until the rows are out, so that errors do not break up the
        // table. The pointers refer to texts in o.volumes, which outlives this call.
        std::vector<const char *> missing;
        for (int i = 0; i < o.volumes->count && !kd::cvt::interrupted; ++i) {
            const char *want = o.volumes->entries[i];
            const np_fs *found = nullptr;
            // The first match ends the search, so of two file systems with the same name only the
            // first is shown.
            for (const np_fs *f = list; f != nullptr && found == nullptr; f = f->next)
                if (std::strcmp(logical ? text(f->logical_device) : text(f->physical_device),
                                want) == 0)
                    found = f;
            if (found != nullptr)
                cvt__show_fs(&o, found, prefix);
            else
                missing.push_back(want);
        }
        for (const char *m : missing)
            cvt__error(0, "Error: %s volume \"%s\" not found on host \"%s\".\n",
                       logical ? "logical" : "physical", m, name);
    } else if (ok) {
        for (const np_fs *f = list; f != nullptr && !kd::cvt::interrupted; f = f->next)
            cvt__show_fs(&o, f, prefix);
        if (list == nullptr && !kd::cvt::session().gui)
            cvt__error(0, "Info: no file systems reported for host \"%s\".\n", name);
    }
    // Reached after a failed query too, when list may still be null.
    np__free_fs_info(&list);
    qob__free(&h->header);
    return ok;
}

} // namespace

extern "C" {

// The parser is given no count, so the row of zeros has to stay last.
const go__option cvt__lsfs_options[] = {
    {'l', "long", 2, CVT_FSOPT_LONG},
    {'s', "short", 2, CVT_FSOPT_SHORT},
    {'h', "host", 2, CVT_FSOPT_HOST | kValue},
    {'H', "noheader", 3, CVT_FSOPT_NOHEADER},
    {'L', "logical", 3, CVT_FSOPT_LOGICAL},
    {'P', "physical", 3, CVT_FSOPT_PHYSICAL},
    {0, nullptr, 0, 0},
};

// argv[0] is the command's name and is skipped. out is overwritten without being released, so it
// must not own lists on entry. After success the caller has to call cvt__free_fs_options; after
// failure out is already empty.
KDTOOL_API int cvt__parse_fs_options(int argc, char **argv, int flags, const go__option *table,
                                     cvt_fs_options *out)
{
    *out = cvt_fs_options{};
    go__result *r = nullptr;
    if (argc < 1 || !go__parse(flags, argc - 1, argv + 1, table, &r, nullptr)) return 0;
    go__item it{};
    bool ok = true;
    int err = 0;
    while (ok && go__next(r, &it)) {
        // Words that belong to no option are the volumes to show.
        if (it.code == GO_NAME) {
            if (!tx__add_to_text_list(&out->volumes, it.text, 0, &err)) {
                cvt__error(err, "Error: can't add text to list\n");
                ok = false;
            }
            continue;
        }
        switch (it.code & GO_CODE_MASK) {
        case CVT_FSOPT_LONG:
            out->long_form = 1;
            break;
        case CVT_FSOPT_SHORT:
            out->short_form = 1;
            break;
        case CVT_FSOPT_NOHEADER:
            out->noheader = 1;
            break;
        case CVT_FSOPT_LOGICAL:
            out->logical = 1;
            break;
        case CVT_FSOPT_PHYSICAL:
            out->physical = 1;
            break;
        case CVT_FSOPT_HOST:
            ok = kd::cvt::ndmp_parse_names("hostname", it.text, &out->hosts);
            break;
        default:
            break;
        }
    }
    go__free(&r);
    // Tested after all options are read, so their order on the command line does not matter.
    if (ok && out->long_form && out->short_form) {
        cvt__error(0, "Error: specify only one of --long, --short.\n");
        ok = false;
    }
    if (!ok) cvt__free_fs_options(out);
    return ok ? 1 : 0;
}

KDTOOL_API void cvt__free_fs_options(cvt_fs_options *options)
{
    tx__free_text_list(&options->hosts);
    tx__free_text_list(&options->volumes);
    *options = cvt_fs_options{};
}

// Short is tested first and would win if a caller set both forms. The options cannot be const
// because show_normal records there that the heading is out.
KDTOOL_API int cvt__show_fs(cvt_fs_options *options, const np_fs *fs, const char *prefix)
{
    if (options->short_form)
        cvt__print("%s%s\n", prefix, shown_name(*options, fs));
    else if (options->long_form)
        show_long(*options, fs, prefix);
    else
        show_normal(*options, fs, prefix);
    return 1;
}

KDTOOL_API int cvt__lsfs(int argc, char **argv)
{
    cvt__register_host_data();
    cvt_fs_options o{};
    if (!cvt__parse_fs_options(argc, argv, GO_OPTIONS_AFTER_NAMES, cvt__lsfs_options, &o)) return 1;
    int err = 0;
    // The variable is consulted only when no --host was given.
    if (o.hosts == nullptr || o.hosts->count == 0) {
        const char *host = cvt__get_var("host");
        if (host == nullptr || *host == '\0') {
            cvt__error(0, "Error: no host names specified (use either --host or the \"host\" "
                          "variable).\n");
            cvt__free_fs_options(&o);
            return 1;
        }
        tx__add_to_text_list(&o.hosts, host, 0, &err);
    }
    int status = 0;
    const bool several = o.hosts != nullptr && o.hosts->count > 1;
    // A host that fails sets the status but does not keep the others from being listed; an
    // interrupt ends the loop.
    for (int i = 0; o.hosts != nullptr && i < o.hosts->count && !kd::cvt::interrupted; ++i)
        if (!list_host(o, o.hosts->entries[i], several)) status = 1;
    cvt__free_fs_options(&o);
    return status;
}

} // extern "C"
