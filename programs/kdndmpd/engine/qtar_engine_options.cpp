// The option environment: the KD_* names a controlling kdtar sends with
// the request, and how each sets the engine.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/messaging/connection_manager.h"
#include "core/messaging/message_output.h"
#include "core/util/utilities.h"
#include "platform/memory/memory.h"
#include "platform/processes/program_manager.h"
#include "platform/time/time_calendar.h"
#include "programs/kdndmpd/engine/internal/qtar_engine_internal.h"
#include "programs/kdndmpd/engine/qtar_engine.h"

namespace
{

using Settings = qtar_engine_settings;
using Apply = void (*)(Settings &s, const char *value);

// Turns the request's environment list into the engine's settings. qtar__env_options first counts
// the debug entries, then looks each name up in kOptions and runs its setter on the one
// process-wide settings object; after_scan settles combinations and passes values on to the entry
// codec. Setters return nothing: a bad value is recorded through qtar__option_error, and the scan
// stops on it before it applies the next entry. The settings build on what is already there, and
// reset_settings brings back the defaults.
constexpr const char kJobTag[] = "CVqtar/jobid";
constexpr const char kShmTag[] = "CVqtar/shmid";
constexpr const char kReplaceTag[] = "DS/options/s";

void copy_name(char *to, const char *value)
{
    // Cuts a longer value to 255 characters and the terminator; a null value empties the name.
    std::snprintf(to, QTAR_ENGINE_NAME_MAX, "%s", value != nullptr ? value : "");
}

void keep_text(char **to, const char *value, const char *tag)
{
    // Releasing the earlier text first lets a repeated option replace it without a leak, but value
    // must not point into that text.
    qtar__free(*to, tag);
    *to = qtar__strdup(value != nullptr ? value : "", tag);
}

// atoi's reading: junk is 0, no error.
int decimal(const char *value)
{
    return value != nullptr ? std::atoi(value) : 0;
}

// A slash anywhere makes the value a date; otherwise only the first character of a word counts, so
// "f" and "full" are the same.
void backup_level(Settings &s, const char *value)
{
    const char *v = value != nullptr ? value : "";
    if (std::strchr(v, '/') != nullptr) {
        const int t = ti__str_to_utc(v, TI_PARSE_YMD);
        if (t == -1) {
            qtar__option_error("Invalid date/time string: \"%s\"\n", v);
            return;
        }
        s.comparison_time = t;
        // A date works as level 10 measured from comparison_time, and level_given is not set on
        // this path.
        s.level = 10;
        return;
    }
    // Set before the value is checked, so a refused level leaves it set as well.
    s.level_given = 1;
    switch (v[0]) {
    case 'f':
        s.level = 0;
        return;
    case 'i':
        s.level = 10;
        return;
    case 'e':
        s.level = 1;
        return;
    case 'o':
        s.level = 0;
        // Level 0 alone would look like "f"; this flag keeps the two apart.
        s.level_o = 1;
        return;
    default:
        break;
    }
    if (v[0] >= '0' && v[0] <= '9') {
        // Reads the leading digits only: "5x" gives 5, while "12" is read whole and refused.
        const long n = std::strtol(v, nullptr, 10);
        if (n < 0 || n > 9) {
            qtar__option_error("%s", "Backup levels must be between 0 and 9 inclusive\n");
            return;
        }
        s.level = static_cast<int>(n);
        return;
    }
    qtar__option_error("Invalid backup level '%s'\n", v);
}

// d prefix d [replacement [d]], cut in place in the record's own copy.
void replacement(Settings &s, const char *value)
{
    const char *v = value != nullptr ? value : "";
    const size_t n = std::strlen(v);
    const char d = v[0];
    // Refuses an empty value, a lone delimiter and an empty prefix. The length test comes first,
    // so v[1] is looked at only when it exists.
    if (n < 2 || v[1] == d) {
        qtar__option_error("%s", "-s must be followed by a prefix string\n");
        return;
    }
    // The struct already holds one byte of text, so n more make room for the value and its
    // terminator.
    auto *r =
        static_cast<qtar_replacement *>(qtar__malloc(sizeof(qtar_replacement) + n, kReplaceTag));
    if (r == nullptr) return;
    // Clears the fixed part, which leaves next null: the new record can end the list as it is.
    std::memset(r, 0, sizeof(qtar_replacement));
    std::memcpy(r->text, v, n + 1);
    char *prefix = r->text + 1;
    char *cut = std::strchr(prefix, d);
    char *repl = nullptr;
    if (cut != nullptr) {
        *cut = '\0';
        // An empty replacement, as in ",/a,,", is kept as null, the same as none at all.
        if (cut[1] != '\0' && cut[1] != d) {
            repl = cut + 1;
            if (char *end = std::strchr(repl, d)) *end = '\0';
        }
    }
    r->prefix = prefix;
    r->prefix_length = static_cast<int>(std::strlen(prefix));
    r->replacement = repl;
    r->replacement_length = repl != nullptr ? static_cast<int>(std::strlen(repl)) : 0;
    const char *too_long = r->prefix_length > QTAR_REPLACE_MAX        ? "prefix"
                           : r->replacement_length > QTAR_REPLACE_MAX ? "replace"
                                                                      : nullptr;
    if (too_long != nullptr) {
        // Built before the record is freed, because prefix and repl point into its text.
        const std::string message =
            std::string(too_long) + " pathname \"" + (too_long[0] == 'p' ? prefix : repl) +
            "\" exceeds maximum length of " + std::to_string(QTAR_REPLACE_MAX) + " characters.\n";
        qtar__free(r, kReplaceTag);
        qtar__option_error("%s", message.c_str());
        return;
    }
    // Walks the links rather than the records, so an empty list needs no case of its own and the
    // new record goes last.
    qtar_replacement **at = &s.replacements;
    while (*at != nullptr)
        at = &(*at)->next;
    *at = r;
}

// The option without a value means depth 1; a value that does not decode leaves the depth as it
// was.
void display_depth(Settings &s, const char *value)
{
    if (value == nullptr || value[0] == '\0') {
        s.display_depth = 1;
        return;
    }
    int v = 0;
    if (!cvu__decode_dec(value, &v)) {
        qtar__option_error("%s", "-Xdepth requires a decimal argument\n");
        return;
    }
    s.display_depth = v;
}

void name_type(Settings &s, const char *value)
{
    const std::string v = value != nullptr ? value : "";
    // The match is exact, and an unknown name gives QTAR_NAMETYPE_NONE without an error.
    s.name_type = v == "unix"                      ? QTAR_NAMETYPE_UNIX
                  : v == "apollo" || v == "domain" ? QTAR_NAMETYPE_DOMAIN
                  : v == "nt"                      ? QTAR_NAMETYPE_NT
                                                   : QTAR_NAMETYPE_NONE;
}

void cvd_report(int, const char *text)
{
    // Debug is looked at for each report, not when the callback is handed over.
    if (qtar__engine_settings()->debug) cvdebugnt("    CVDI: %s", text);
}

void cvd_flags(Settings &s, const char *value)
{
    s.cvd_db_flags = decimal(value);
    int err = 0;
    cvd__set_db_flags(s.cvd_db_flags, cvd_report, &err);
}

void dv(Settings &s, const char *value)
{
    // The label is turned on even when the version is absent or incomplete. "4.2" gives major 4
    // and minor 2; "4" alone leaves both numbers as they were.
    s.volume_label = 1;
    int a = 0, b = 0;
    if (value != nullptr && value[0] != '\0' && std::sscanf(value, "%d.%d", &a, &b) == 2) {
        s.dv_major = a;
        s.dv_minor = b;
    }
}

struct Option {
    const char *name;
    // A plain function pointer, so a lambda in the table must capture nothing and reach the
    // settings through its argument.
    Apply apply;
};

// The name's presence turns the flag on; the value is ignored, even "0".
#define FLAG(field) [](Settings &s, const char *) { s.field = 1; }
// Keeps the name known: without its row the scan would stop with NP_ERR_UNKNOWN_ENV.
#define NO_ACTION [](Settings &, const char *) {}

// Every name a controlling kdtar may send; the order is kdtar's.
const Option kOptions[] = {
    {"KD_NO_EXT_ATTR", FLAG(no_ext_attr)},
    {"KD_BLOCKING_FACTOR", [](Settings &s, const char *v) { s.blocking_factor = decimal(v); }},
    {"KD_CREATE", FLAG(create)},
    {"KD_DUMP_DIR_ONLY", FLAG(dump_dir_only)},
    {"KD_DEVICE", [](Settings &s, const char *v) { copy_name(s.device, v); }},
    {"KD_BDF",
     [](Settings &s, const char *) {
         // This kind of backup is also a create, so KD_CREATE need not be sent with it.
         s.bdf = 1;
         s.create = 1;
     }},
    {"KD_INDEX", FLAG(index)},
    {"KD_FOLLOW_LINKS", FLAG(follow_links)},
    {"KD_CLIENT", [](Settings &s, const char *v) { copy_name(s.client, v); }},
    {"KD_IGNORE_ZERO_RECS", FLAG(ignore_zero_recs)},
    {"KD_KEEP_EXISTING_FILES", FLAG(keep_existing_files)},
    {"KD_LOCAL_FILESYS", FLAG(local_filesys)},
    {"KD_LEVEL", backup_level},
    {"KD_USE_CURRENT_DTM", FLAG(use_current_dtm)},
    {"KD_OWNER_ID", NO_ACTION},
    {"KD_OLD_ARCH", FLAG(old_arch)},
    {"KD_EXTRACT_ONCE", FLAG(extract_once)},
    {"KD_GEN_SPARSE", FLAG(gen_sparse)},
    {"KD_BE_ROOT", NO_ACTION},
    {"KD_REPLACE", replacement},
    {"KD_LIST",
     [](Settings &s, const char *) {
         s.list = 1;
         // Listing raises the verbosity too: KD_LIST with one KD_VERBOSE gives 2.
         s.verbose++;
     }},
    {"KD_COMPTIME",
     [](Settings &s, const char *v) {
         // Does not displace a time already set, such as a date from an earlier KD_LEVEL. A
         // KD_LEVEL date that comes later still replaces this one.
         if (s.comparison_time == 0) s.comparison_time = decimal(v);
     }},
    {"KD_HONOR_IN_USE_LOCK", FLAG(honor_in_use_lock)},
    {"KD_WRITE_HISTORY_FILE", NO_ACTION},
    {"KD_VERBOSE", [](Settings &s, const char *) { s.verbose++; }},
    {"KD_HONOR_LOCK", NO_ACTION},
    {"KD_EXTR", FLAG(extract)},
    {"KD_VOLUME_LABEL", FLAG(volume_label)},
    {"KD_COMPRESS",
     [](Settings &, const char *) {
         cvwarn("software compression is not currently supported on NT platforms; option "
                "ignored.\n");
     }},
    {"KD_BACKUPOWNER", NO_ACTION},
    {"KD_SKIP_CDFS", [](Settings &s, const char *v) { s.skip_cdfs = qtar__opt_bool(v); }},
    {"KD_CHK_MNTTAB", FLAG(chk_mnttab)},
    {"KD_CLEARA", FLAG(cleara)},
    {"KD_CLIENT_LOG", NO_ACTION},
    {"KD_CROSS_MOUNTPOINTS", FLAG(cross_mountpoints)},
    {"KD_MAX_SECT", [](Settings &s, const char *v) { s.max_section = decimal(v); }},
    {"KD_DISPLAY_DEPTH", display_depth},
    {"KD_EXTRACT_EDCF", NO_ACTION},
    {"KD_NAMETYPE", name_type},
    {"KD_GUI", NO_ACTION},
    {"KD_HIGH_LATENCY", FLAG(high_latency)},
    {"KD_HOME_DIR", NO_ACTION},
    {"KD_INCR_RESTORE", FLAG(incr_restore)},
    {"KD_JOB", [](Settings &s, const char *v) { keep_text(&s.job, v, kJobTag); }},
    {"KD_SKIP_LOCKED_FILES",
     [](Settings &s, const char *v) { s.skip_locked_files = qtar__opt_bool(v); }},
    {"KD_HONOR_MARKER_FILES", FLAG(honor_marker_files)},
    {"KD_NDMP_BU_TYPE", NO_ACTION},
    {"KD_NICE",
     [](Settings &s, const char *v) {
         s.nice = decimal(v);
         // Zero is a usable value of nice, so a separate flag says that one was sent.
         s.nice_given = 1;
     }},
    {"KD_NO_MOD_CHK", FLAG(no_mod_chk)},
    {"KD_NO_CHASE_LINKS", FLAG(no_chase_links)},
    {"KD_NO_INDEx_FILTER", FLAG(no_index_filter)},
    {"KD_NO_RMDIR_CHK", FLAG(no_rmdir_chk)},
    {"KD_NON_QUOTA_TREE", NO_ACTION},
    {"KD_NOSTAT", [](Settings &s, const char *) { s.stat = 0; }},
    {"KD_NTDB", NO_ACTION},
    {"KD_KDTOOL", NO_ACTION},
    {"KD_PRE20", FLAG(pre20)},
    {"KD_CVDDB", cvd_flags},
    {"KD_DV", dv},
    {"KD_READ_RDF", FLAG(read_rdf)},
    {"KD_RESTART", NO_ACTION},
    {"KD_RMT_NTDB", NO_ACTION},
    {"KD_SHM", [](Settings &s, const char *v) { keep_text(&s.shm_id, v, kShmTag); }},
    {"KD_STAT", FLAG(stat)},
    {"KD_TIMERS", NO_ACTION},
    {"KD_UPDATE_DTU", FLAG(update_dtu)},
    {"KD_USE_CTIME",
     [](Settings &, const char *) {
         cvwarn("-Xuse_ctime not supported on NT; option ignored.\n");
     }},
    {"KD_VERIFY_ARCHIVE", [](Settings &, const char *v) { qtar__set_verify_level(v); }},
    {"KD_PQT", [](Settings &s, const char *v) { s.position_quantum = decimal(v); }},
    {"KD_SOWI_N", [](Settings &s, const char *) { s.strip_wildcard_stem = 0; }},
    {"KD_allowdiffspldev", FLAG(allow_diff_special_dev)},
    {"KD_DEBUG", NO_ACTION},
    {"KD_EXTRACT_PRO", NO_ACTION},
};

#undef FLAG
#undef NO_ACTION

constexpr int kOptionCount = static_cast<int>(sizeof kOptions / sizeof kOptions[0]);
// Stops the build when a row is added or removed without changing the count, which the header
// states as well.
static_assert(kOptionCount == 73, "the option table holds 73 names");

// Compares case too, so mixed-case names such as KD_allowdiffspldev must arrive exactly as the
// table spells them.
const Option *find(const char *name)
{
    for (const Option &o : kOptions)
        if (std::strcmp(o.name, name) == 0) return &o;
    return nullptr;
}

// Asked only about names the table lacks, so KD_SOWI_N, which has a row, is applied and does not
// end the scan.
bool ends_in_n(const char *name)
{
    const size_t n = std::strlen(name);
    return n >= 2 && name[n - 2] == '_' && name[n - 1] == 'N';
}

// Runs after the last entry, so that options which affect each other give the same result in
// whatever order they came.
void after_scan(Settings &s)
{
    // On this platform gen_sparse stands only together with no_ext_attr.
    if (s.gen_sparse && !s.no_ext_attr) {
        cvwarn("sparse files supported on Windows platforms only if -A specified; option "
               "ignored.\n");
        s.gen_sparse = 0;
    }
    // Crossing mount points overrides both options that would hold the walk back, even if they
    // were sent later.
    if (s.cross_mountpoints) {
        s.local_filesys = 0;
        s.chk_mnttab = 0;
    }
    // Positions matter only with an index: a quantum sent without KD_INDEX stays stored but off.
    s.position_quantum_on = s.position_quantum != 0 && s.index;
    // What the entry codec reads of the options.
    qtar_codec_settings *codec = qtar__codec_settings();
    // The codec gets copies, so a later change to the settings does not reach it by itself.
    codec->verbosity = s.verbose;
    codec->old_format = s.old_arch;
    codec->stat_names = s.stat;
    codec->pre20 = s.pre20;
    codec->depth = s.display_depth;
    // With KD_CHK_MNTTAB the walk reads the mount table when it starts.
    if (s.nice_given && !pr__set_priority(s.nice)) {
        cvwarn("unable to set priority: %s -- -Xnice ignored\n",
               std::strerror(errno != 0 ? errno : EINVAL));
        // The settings then read as if no priority had been asked for.
        s.nice_given = 0;
        s.nice = 0;
    }
}

} // namespace

namespace kd::qtar
{

// Must run before a new request's options, or counters such as verbose and the replacement list
// would carry over.
void reset_settings()
{
    qtar_engine_settings &s = *qtar__engine_settings();
    while (s.replacements != nullptr) {
        // The link is saved first, since the record is gone after the free.
        qtar_replacement *next = s.replacements->next;
        qtar__free(s.replacements, kReplaceTag);
        s.replacements = next;
    }
    qtar__free(s.job, kJobTag);
    qtar__free(s.shm_id, kShmTag);
    // Overwrites the pointers too, so the list, the job and the shm_id are freed before this.
    s = qtar_engine_settings{};
    s.max_section = QTAR_MAX_SECT_DEFAULT;
    s.strip_wildcard_stem = 1;
    // The error mark is kept outside the settings; left set, it would stop the next scan at its
    // first entry.
    qtar__clear_option_error();
}

} // namespace kd::qtar

extern "C" qtar_engine_settings *qtar__engine_settings(void)
{
    // The defaults are in place from the first call, even before any request. Resetting writes
    // into this same object, so pointers to it stay valid.
    static qtar_engine_settings s = [] {
        qtar_engine_settings d{};
        d.max_section = QTAR_MAX_SECT_DEFAULT;
        d.strip_wildcard_stem = 1;
        return d;
    }();
    return &s;
}

extern "C" int qtar__option_count(void)
{
    return kOptionCount;
}

extern "C" const char *qtar__option_name(int i)
{
    // Null for an index outside the table, negative ones included.
    return i >= 0 && i < kOptionCount ? kOptions[i].name : nullptr;
}

extern "C" int qtar__env_options(const np_env *list, int *err)
{
    *err = 0;
    Settings &s = *qtar__engine_settings();
    // Counted ahead of the main scan so that the trace also shows entries sent before KD_DEBUG;
    // its table row therefore does nothing, or it would count twice.
    for (const np_env *e = list; e != nullptr; e = e->next)
        if (e->name != nullptr && std::strcmp(e->name, "KD_DEBUG") == 0) s.debug++;
    for (const np_env *e = list; e != nullptr; e = e->next) {
        const char *name = e->name != nullptr ? e->name : "";
        // Setters called from here get an empty string, not null, for a missing value.
        const char *value = e->value != nullptr ? e->value : "";
        if (s.debug) cvdebugnt("    PPVL: kdtar option %-22s= %s\n", name, value);
        // The error belongs to an entry before this one, which is left unapplied.
        if (qtar__option_error_seen()) {
            *err = QTAR_OPTION_VALUE_ERROR;
            if (s.debug) cvdebugnt("    PPVL exitting with %s\n", er__get_error(*err));
            return 0;
        }
        const Option *o = find(name);
        if (o == nullptr) {
            // A name ending in "_N" negates an option this engine does not
            // have: the scan ends, but nothing is wrong.
            if (ends_in_n(name)) break;
            *err = NP_ERR_UNKNOWN_ENV;
            if (s.debug) cvdebugnt("    PPVL exitting with %s\n", er__get_error(*err));
            return 0;
        }
        o->apply(s, value);
    }
    // Reached at the end of the list or after a "_N" name; the error returns above skip it,
    // leaving the codec and the process priority untouched.
    after_scan(s);
    return *err == 0 ? 1 : 0;
}
