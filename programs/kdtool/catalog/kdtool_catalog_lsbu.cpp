// lsbu: the backup sections of one or more hosts' catalogs, all of them,
// those the selectors or level options choose, or those that hold a path.
#include <cstring>
#include <string>

#include "core/jobs/schedule_manager.h"
#include "core/objects/object_store.h"
#include "platform/processes/option_parsing.h"
#include "platform/text/text.h"
#include "programs/kdtool/catalog/internal/kdtool_catalog_internal.h"
#include "programs/kdtool/catalog/kdtool_catalog.h"
#include "programs/kdtool/hosts/internal/kdtool_ndmp_internal.h"
#include "programs/kdtool/hosts/kdtool_hosts.h"
#include "programs/kdtool/shell/internal/kdtool_session_internal.h"
#include "programs/kdtool/shell/kdtool_shell.h"

namespace
{

// Parses the command line into one option record, then takes the chosen hosts in turn: it opens
// the host's catalog, marks the sections to show and prints them. The marks are shared state in
// the catalog's section list, and cvt__show_sections prints just the sections whose presence is
// marked, so selection has to run before display. Without a path the marks come from the level
// options and selectors; with paths, path_visibility does the selection before each display. A
// host or path that fails sets the exit status to 1, and the loop goes on to the next.
constexpr unsigned kValue = GO_TAKES_VALUE;

// These codes tie the option table to the switch in parse. Entries that take a value also carry
// kValue, so parse masks the code with GO_CODE_MASK before comparing.
enum : unsigned {
    U_DEPENDENCIES = 1,
    U_DUPLICATES,
    U_FS,
    U_HOST,
    U_NOHEADER,
    U_INCLUSIONS,
    U_LONG,
    U_LEVEL,
    U_MAXLEVEL,
    U_PATH,
    U_SHORT,
    U_REVERSE,
};

struct LsbuOptions;
void cvt__free_lsbu_options(LsbuOptions *o);

// Owns the selectors and the three lists, which the destructor frees even when parse stops
// halfway. Pass it by reference: a copy would hold the same pointers and free them twice.
struct LsbuOptions {
    bool short_form = false, long_form = false, noheader = false, inclusions = false,
         dependencies = false, level_given = false, maxlevel_given = false, reverse = false,
         duplicates = false;
    int level = 0, maxlevel = 0;
    cvt_selector *selectors = nullptr;
    tx_text_list *fs = nullptr, *hosts = nullptr, *paths = nullptr;
    ~LsbuOptions() { cvt__free_lsbu_options(this); }
};

void cvt__free_lsbu_options(LsbuOptions *o)
{
    cvt__free_selectors(&o->selectors);
    tx__free_text_list(&o->fs);
    tx__free_text_list(&o->hosts);
    tx__free_text_list(&o->paths);
}

// Errors inside the loop clear ok instead of returning, so that the parse result is still freed
// below. A false return comes with whatever options were already stored in o.
bool parse(int argc, char **argv, LsbuOptions *o)
{
    go__result *r = nullptr;
    if (!go__parse(GO_OPTIONS_AFTER_NAMES, argc - 1, argv + 1, cvt__lsbu_options, &r, nullptr))
        return false;
    go__item it{};
    int err = 0;
    bool ok = true;
    // Plain words are gathered and parsed as one selector list after the loop, so a list may be
    // spread over several arguments: "3" and "5" become "3 5".
    std::string words;
    while (ok && go__next(r, &it)) {
        if (kd::cvt::interrupted) {
            ok = false;
            break;
        }
        const char *v = it.text != nullptr ? it.text : "";
        if (it.code == GO_NAME) {
            words += std::string(words.empty() ? "" : " ") + v;
            continue;
        }
        switch (it.code & GO_CODE_MASK) {
        case U_DEPENDENCIES:
            o->dependencies = true;
            break;
        case U_DUPLICATES:
            o->duplicates = true;
            break;
        case U_FS:
            ok = kd::cvt::ndmp_parse_names("file system name", v, &o->fs);
            break;
        case U_HOST:
            ok = kd::cvt::ndmp_parse_names("hostname", v, &o->hosts);
            break;
        case U_NOHEADER:
            o->noheader = true;
            break;
        case U_INCLUSIONS:
            o->inclusions = true;
            break;
        case U_LONG:
            o->long_form = true;
            break;
        case U_SHORT:
            o->short_form = true;
            break;
        case U_REVERSE:
            o->reverse = true;
            break;
        case U_PATH:
            if (!tx__add_to_text_list(&o->paths, v, 0, &err)) {
                cvt__error(err, "Error: can't add text to list\n");
                ok = false;
            }
            break;
        case U_LEVEL:
        case U_MAXLEVEL: {
            // Both flags are tested for either option, so a repeated --level is refused as well as
            // a mix of the two.
            if (o->level_given || o->maxlevel_given) {
                cvt__error(0, "Error: only one --level or --maxlevel argument is permitted.\n");
                ok = false;
                break;
            }
            int level = 0;
            if (!qsk__decode_level(v, &level)) {
                cvt__error(0, "Error: --level argument \"%s\" is invalid.\n", v);
                ok = false;
                break;
            }
            if ((it.code & GO_CODE_MASK) == U_LEVEL) {
                o->level_given = true;
                o->level = level;
            } else {
                o->maxlevel_given = true;
                o->maxlevel = level;
            }
            break;
        }
        default:
            cvt__error(0, "Internal error: missing case %X\n", it.code);
            ok = false;
        }
    }
    go__free(&r);
    // Checked after the loop, so the order in which the two options were typed doesn't matter.
    if (ok && o->long_form && o->short_form) {
        cvt__error(0, "Error: specify only one of --long, --short.\n");
        ok = false;
    }
    if (ok && !words.empty()) ok = cvt__parse_selector_list(words.c_str(), &o->selectors) != 0;
    return ok;
}

// A section holding a full inclusion counts as level 0 whatever its own level. With --level 0 a
// level 3 section passes if full_inclusion is set; with --level 3 just level 3 passes; with
// --maxlevel 2 levels up to 2 pass, and so does a level 5 section with a full inclusion.
bool candidate(const kd::cvt::Section &n, const LsbuOptions &o)
{
    if (o.level_given) return n.level == o.level || (o.level == 0 && n.full_inclusion);
    if (o.maxlevel_given) return n.level <= o.maxlevel || n.full_inclusion;
    return true;
}

// The sections of one host (or of one path in it) as the options choose.
bool list_host(const LsbuOptions &o, const char *path, const std::string &prefix)
{
    using namespace kd::cvt;
    CatalogState &s = catalog();
    if (path != nullptr) {
        if (!path_visibility(path, o.selectors)) return false;
    } else {
        // Each section gets a fresh candidate value, since the list may still carry marks from
        // earlier work. cvt__select_sections runs next, and presence is taken from what candidate
        // holds after it.
        for (Section &n : s.sections)
            n.candidate = candidate(n, o) ? 1 : 0;
        if (!cvt__select_sections(o.selectors)) return false;
        // The display tests for a file or directory mark, so the file mark here simply means "show
        // this one"; 0 clears any older mark.
        for (Section &n : s.sections)
            n.presence = n.candidate ? kSelectedFile : 0;
    }
    // Flags can be combined, but the display tests the short form first, then duplicates, then
    // labelled. Dependencies are printed beneath inclusions, so they show only when
    // kShowInclusions is set too.
    unsigned flags = kShowRows;
    if (o.short_form) flags |= kShowShort;
    if (o.long_form) flags |= kShowLabelled;
    if (o.noheader) flags |= kShowNoHeader;
    if (o.inclusions) flags |= kShowInclusions;
    if (o.dependencies) flags |= kShowDependencies;
    if (o.duplicates) flags |= kShowDuplicates;
    cvt__show_sections(flags, prefix);
    return true;
}

} // namespace

extern "C" {

// A new option needs its code in the enum and a case in parse; without the case it ends in the
// internal error there.
const go__option cvt__lsbu_options[] = {
    {'d', "dependencies", 3, U_DEPENDENCIES},
    {'D', "duplicates", 3, U_DUPLICATES},
    {'f', "fs", 0, U_FS | kValue},
    {'h', "host", 2, U_HOST | kValue},
    {'H', "noheader", 3, U_NOHEADER},
    {'i', "inclusions", 3, U_INCLUSIONS},
    {'l', "long", 2, U_LONG},
    {'L', "level", 3, U_LEVEL | kValue},
    {'M', "maxlevel", 6, U_MAXLEVEL | kValue},
    {'p', "path", 2, U_PATH | kValue},
    {'s', "short", 2, U_SHORT},
    {'r', "reverse", 3, U_REVERSE},
    {0, nullptr, 0, 0},
};

KDTOOL_API int cvt__lsbu(int argc, char **argv)
{
    cvt__register_host_data();
    LsbuOptions o;
    if (!parse(argc, argv, &o)) return 1;
    // Borrowed from o, whereas single belongs to this function and is freed at the end.
    tx_text_list *hosts = o.hosts;
    tx_text_list *single = nullptr;
    int err = 0;
    if (hosts == nullptr || hosts->count == 0) {
        const char *h = cvt__get_var("host");
        if (h == nullptr) {
            cvt__error(0, "Error: no host name specified (use either --host or the \"host\" "
                          "variable).\n");
            return 1;
        }
        tx__add_to_text_list(&single, h, 0, &err);
        hosts = single;
    }
    // Best copies are cached by volume, not by host, so one clearing serves the whole command and
    // later hosts can reuse what earlier ones found.
    kd::cvt::forget_best_volumes();
    int status = 0;
    const bool several = hosts != nullptr && hosts->count > 1;
    for (int i = 0; hosts != nullptr && i < hosts->count && !kd::cvt::interrupted; ++i) {
        qob_object *obj = nullptr;
        if (!qob__fetch_by_name(QOB_TYPE_HOST, hosts->entries[i], &obj, &err)) {
            cvt__error(err, "Error: can't lookup host \"%s\"\n", hosts->entries[i]);
            status = 1;
            continue;
        }
        // The fetch asked for a host object, which makes the cast valid. host is the same memory
        // as obj, so it must not be used after qob__free.
        auto *host = reinterpret_cast<qho_host *>(obj);
        if (!kd::cvt::cvt__catalog_open(host, false, o.reverse ? 1 : 0)) {
            qob__free(obj);
            status = 1;
            continue;
        }
        std::string prefix;
        if (several) {
            cvt__print("Host %s:\n", host->header.name);
            prefix = "    ";
        }
        // Each call prints its own column heading: two hosts with two paths each can give four
        // headings unless --noheader is set.
        if (o.paths == nullptr || o.paths->count == 0) {
            if (!list_host(o, nullptr, prefix)) status = 1;
        } else
            for (int p = 0; p < o.paths->count; ++p)
                if (!list_host(o, o.paths->entries[p], prefix)) status = 1;
        qob__free(obj);
    }
    tx__free_text_list(&single);
    return status;
}

} // extern "C"
