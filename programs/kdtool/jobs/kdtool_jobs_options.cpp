// The one parser of the job commands: every option any of them takes, read
// into one record, and the checks that span several options. Each
// command's table decides which options it accepts.
#include <cstring>
#include <ctime>
#include <string>

#include "core/devices/ndmp_interface_manager.h"
#include "core/jobs/job_manager.h"
#include "core/objects/device_objects.h"
#include "core/objects/object_store.h"
#include "core/util/utilities.h"
#include "platform/memory/memory.h"
#include "platform/time/time_calendar.h"
#include "programs/kdtool/jobs/internal/kdtool_jobs_internal.h"
#include "programs/kdtool/shell/internal/kdtool_session_internal.h"
#include "programs/kdtool/shell/kdtool_shell.h"

namespace
{

// Added to an option's code in the tables below; parse_one() masks the code with GO_CODE_MASK
// before its switch, so the cases name the bare code.
constexpr unsigned kValue = GO_TAKES_VALUE;
// Each tag belongs to one field of the options record, and its memory is allocated and freed under
// the same tag.
constexpr const char *kDatasetTag = "DVdv/lsjob dataset";
constexpr const char *kIdsTag = "CVcvtool/job db ids";

struct TypeWord {
    const char *word;
    uint16_t bit;
};
// Several words share a bit, and only the exact spellings listed match. Bits of all words given
// are joined: "backup,r" yields 0x002 | 0x004 = 0x006.
constexpr TypeWord kTypeWords[] = {
    {"dataset", 0x001},      {"ds", 0x001},         {"d", 0x001},          {"backup", 0x002},
    {"bu", 0x002},           {"b", 0x002},          {"restore", 0x004},    {"re", 0x004},
    {"r", 0x004},            {"trvbackup", 0x008},  {"tb", 0x008},         {"qmtbackup", 0x008},
    {"y", 0x008},            {"trvrestore", 0x010}, {"tr", 0x010},         {"qmtrestore", 0x010},
    {"z", 0x010},            {"trvparent", 0x020},  {"tp", 0x020},         {"qmtparent", 0x020},
    {"x", 0x020},            {"scancontrol", 0x040}, {"sc", 0x040},        {"scan", 0x040},
    {"s", 0x040},            {"mediamovement", 0x080}, {"mm", 0x080},      {"m", 0x080},
    {"duplication", 0x100},  {"dp", 0x100},         {"p", 0x100},
};

// A date and time, else a time of day today; -1 when neither reads.
int read_when(const char *v)
{
    const int t = ti__str_to_utc(v, TI_PARSE_YMD);
    if (t != -1) return t;
    int secs = 0;
    if (!cvu__decode_time(v, CVU_TIME_LOOSE, &secs)) return -1;
    const int local = ti__utc_to_local(static_cast<int>(time(nullptr)));
    // Subtracting the remainder gives local midnight, so the sum must be made in local time and
    // converted afterwards. With local 200000 the remainder is 27200 and midnight 172800; a time
    // of 01:00:00 adds 3600, giving 176400 before the conversion to UTC.
    return ti__local_to_utc(local - local % 86400 + secs);
}

// The words of a comma- or blank-separated list, each handed to one().
template <typename F> bool each_word(const char *v, size_t max, F one)
{
    // Works on a copy in which commas are blanks, so runs of separators collapse: "a,,b" yields
    // two words. An empty value yields none and counts as success.
    std::string text(v);
    for (char &c : text)
        if (c == ',') c = ' ';
    size_t at = 0;
    while (at < text.size()) {
        while (at < text.size() && (text[at] == ' ' || text[at] == '\t'))
            ++at;
        size_t end = at;
        while (end < text.size() && text[end] != ' ' && text[end] != '\t')
            ++end;
        if (end > at) {
            const std::string word = text.substr(at, end - at);
            // An overlong word ends the scan with whatever one() returns; the callbacks print
            // their own message and return false. Words before a rejected one have already been
            // applied.
            if (word.size() > max) return one(word, true);
            if (!one(word, false)) return false;
        }
        at = end;
    }
    return true;
}

// --me, --system and --user share this one slot. The separate flag is needed because --system
// stores the nil uuid, so the uuid alone can't show whether a user was given.
bool set_user(cvt_job_options *o, const uu_uuid &u)
{
    if (o->user_given) {
        cvt__error(0, "Error: only one user may be specified.\n");
        return false;
    }
    o->user_given = 1;
    o->user = u;
    o->selection |= CVT_JSEL_USER;
    return true;
}

bool set_bound(cvt_job_options *o, bool from, const char *v)
{
    uint8_t &given = from ? o->from_given : o->to_given;
    const char *name = from ? "--from" : "--to";
    // This catches --today followed by --from or --to; the opposite order is caught in the --today
    // case of parse_one().
    if (given || o->today) {
        cvt__error(0, "Error: duplicate %s specification (or use with --today) not permitted.\n",
                   name);
        return false;
    }
    const int t = read_when(v);
    if (t == -1) {
        cvt__error(0, "Error: bad date/time specification follows %s.\n", name);
        return false;
    }
    // Set only once the value has been read, through the reference to whichever flag belongs to
    // this bound.
    given = 1;
    (from ? o->from : o->to) = t;
    return true;
}

bool parse_device(cvt_job_options *o, const char *v)
{
    if (o->device != nullptr) {
        cvt__error(0, "Error: only one --device specification is permitted.\n");
        return false;
    }
    qnp_device_ref ref{};
    int err = 0;
    // A resolve that succeeds without yielding a device is treated as a failure too.
    if (!qnp__resolve_device(QNP_RESOLVE_HOST_IN_SERVICE | QNP_RESOLVE_PREFER_THIS_HOST, v, &ref, nullptr, &err) || ref.device == nullptr) {
        qnp__free_device_ref(&ref);
        cvt__error(err, "Error: can't resolve device \"%s\"\n", v);
        return false;
    }
    // The kind is read first because the device then moves from ref to the options record.
    // Clearing ref.device keeps the following free from releasing an object the record now owns.
    const bool drive = (ref.device->flags & QDE_KIND_MASK) == QDE_KIND_TAPE;
    o->device = reinterpret_cast<qob_object *>(ref.device);
    ref.device = nullptr;
    qnp__free_device_ref(&ref);
    if (!drive) {
        cvt__error(0, "Error: %s is not a tape drive.\n", v);
        // The record already holds the device here; cvt__parse_job_options() releases it when it
        // sees the failure.
        return false;
    }
    return true;
}

bool parse_types(cvt_job_options *o, const char *v)
{
    return each_word(v, CVT_JOB_TOKEN_MAX, [o](const std::string &w, bool too_long) {
        if (too_long) {
            cvt__error(0, "Error: job type \"%s\" exceeds maximum length of %d characters.\n",
                       w.c_str(), CVT_JOB_TOKEN_MAX);
            return false;
        }
        for (const TypeWord &t : kTypeWords)
            if (w == t.word) {
                // The mask is added to, not replaced, so repeated --type options accumulate.
                o->type_mask |= t.bit;
                return true;
            }
        cvt__error(0, "Error: unrecognized job type, \"%s\".\n", w.c_str());
        return false;
    });
}

// A word already in the list makes the add fail with TX_ERR_DUPLICATE, which counts as success
// here: repeating a name is harmless.
bool add_unique(tx_text_list **list, const std::string &w, const char *failure)
{
    int err = 0;
    if (tx__add_to_text_list(list, w.c_str(), TX_ADD_NO_DUPLICATE, &err) || err == TX_ERR_DUPLICATE)
        return true;
    cvt__error(err, "%s", failure);
    return false;
}

bool parse_db_ids(cvt_job_options *o, const char *v)
{
    return each_word(v, CVT_JOB_TOKEN_MAX, [o](const std::string &w, bool too_long) {
        if (too_long) {
            cvt__error(0, "Error: dbid \"%s\" exceeds maximum length of %d characters.\n",
                       w.c_str(), CVT_JOB_TOKEN_MAX);
            return false;
        }
        unsigned id = 0;
        if (!cvu__decode_udec(w.c_str(), &id)) {
            cvt__error(0, "Error: dbid must be a number\n");
            return false;
        }
        // An ID given twice is kept once, and the check runs before any memory is taken.
        for (int i = 0; i < o->db_id_count; ++i)
            if (o->db_ids[i] == id) return true;
        // The array grows by one element per new ID. With two IDs held, room for three is
        // allocated, two are copied, the old block is freed and the new ID goes into slot 2. If
        // the allocation fails, the old array is still in place for cvt__free_job_options().
        auto *grown = static_cast<uint32_t *>(
            mm__malloc(kIdsTag, static_cast<int>((o->db_id_count + 1) * sizeof(uint32_t))));
        if (grown == nullptr) {
            cvt__error(0, "Error: can't add to numlist\n");
            return false;
        }
        // The first ID has no earlier array to copy from, so the count is tested.
        if (o->db_id_count > 0) std::memcpy(grown, o->db_ids, o->db_id_count * sizeof(uint32_t));
        mm__free(kIdsTag, o->db_ids);
        o->db_ids = grown;
        o->db_ids[o->db_id_count++] = id;
        return true;
    });
}

bool parse_one(cvt_job_options *o, const go__item &it)
{
    // Plain names are the job IDs. They are tested before the code is masked, and an overlong one
    // is refused here, not cut short later when cvt__list_job_tree() copies it into its filter.
    if (it.code == GO_NAME) {
        if (std::strlen(it.text) > CVT_JOBID_MAX) {
            cvt__error(0, "Error: job id %s too long.\n", it.text);
            return false;
        }
        int err = 0;
        if (!tx__add_to_text_list(&o->job_ids, it.text, 0, &err)) {
            cvt__error(err, "Error: unable to add text to list\n");
            return false;
        }
        return true;
    }
    // With a null text turned into an empty one, the cases below can use v without a test of their
    // own.
    const char *v = it.text != nullptr ? it.text : "";
    switch (it.code & GO_CODE_MASK) {
    // Fields that are incremented keep how often the option was given; those set to 1 only record
    // that it was.
    case CVT_JOBOPT_LONG: ++o->long_count; return true;
    case CVT_JOBOPT_SHORT: ++o->short_count; return true;
    case CVT_JOBOPT_RESULTS: o->results = 1; return true;
    case CVT_JOBOPT_NOHEADER: ++o->noheader; return true;
    case CVT_JOBOPT_REQUIRES: o->show_requires = 1; return true;
    case CVT_JOBOPT_TIMES: o->times = 1; return true;
    case CVT_JOBOPT_INPUTREQUEST: o->inputrequest = 1; return true;
    case CVT_JOBOPT_ONEPERLINE: ++o->oneperline; return true;
    case CVT_JOBOPT_LOG: ++o->log; return true;
    case CVT_JOBOPT_QUIET: o->quiet = 1; return true;
    case CVT_JOBOPT_KEEPXCR: o->keepxcr = 1; return true;
    case CVT_JOBOPT_NQ: o->nq = 1; return true;
    // verbose_given records that the option itself was used, since verbose can also be switched on
    // from the session after parsing.
    case CVT_JOBOPT_VERBOSE: o->verbose = o->verbose_given = 1; return true;
    case CVT_JOBOPT_NOW: o->now = 1; return true;
    case CVT_JOBOPT_ASAP: o->asap = 1; return true;
    case CVT_JOBOPT_GUI: ++o->gui; return true;
    case CVT_JOBOPT_MEDIAMOVEMENT: o->mediamovement = 1; return true;
    case CVT_JOBOPT_CATALOG: o->catalog = 1; return true;
    case CVT_JOBOPT_PROGRESS: o->progress = 1; return true;
    // The separate subjobs flag is what cross_checks() compares with --primary.
    case CVT_JOBOPT_SUBJOBS: o->depth = 9; o->subjobs = 1; return true;
    // Selection options add bits, so --active with --pending selects both groups.
    case CVT_JOBOPT_ACTIVE: o->selection |= CVT_JSEL_ACTIVE | CVT_JSEL_WAITING; return true;
    case CVT_JOBOPT_ALL:
        // The union of what --active, --pending and --complete set; the primary, superseded and
        // scheduled-time bits are left to their own options.
        o->selection |= CVT_JSEL_ACTIVE | CVT_JSEL_WAITING | CVT_JSEL_PENDING | CVT_JSEL_FINISHED;
        return true;
    case CVT_JOBOPT_COMPLETE: o->selection |= CVT_JSEL_FINISHED; return true;
    case CVT_JOBOPT_PENDING: o->selection |= CVT_JSEL_PENDING; return true;
    case CVT_JOBOPT_PRIMARY: o->selection |= CVT_JSEL_PRIMARY; return true;
    case CVT_JOBOPT_SUPERSEDED: o->selection |= CVT_JSEL_SUPERSEDED; return true;
    case CVT_JOBOPT_TIMESCHEDULED: o->selection |= CVT_JSEL_SCHED_TIME; return true;
    case CVT_JOBOPT_ME: {
        const qob_object *u = kd::cvt::session().logged_in;
        if (u == nullptr) {
            cvt__error(0, "Internal error: user object not set.\n");
            return false;
        }
        return set_user(o, u->uuid);
    }
    case CVT_JOBOPT_SYSTEM: return set_user(o, uu__nil);
    case CVT_JOBOPT_USER: {
        // A second user is refused before the name is looked up. The nil uuid passed here is not
        // stored, because set_user() fails on user_given first.
        if (o->user_given) return set_user(o, uu__nil);
        qob_object *u = nullptr;
        int err = 0;
        if (!qob__fetch_by_name(QOB_TYPE_USER, v, &u, &err)) {
            cvt__error(err, "Error: can't resolve user %s\n", v);
            return false;
        }
        // Copied out because the user object is freed before the uuid is used.
        const uu_uuid id = u->uuid;
        qob__free(u);
        return set_user(o, id);
    }
    case CVT_JOBOPT_TODAY: {
        if (o->from_given || o->to_given) {
            cvt__error(0, "Error: use of --today with --from/--to not permitted.\n");
            return false;
        }
        // Both bounds come from one reading of the clock, so they lie on the same local day. With
        // local 200000 they are 172800 and 259199 before conversion, the day's first and last
        // second.
        const int local = ti__utc_to_local(static_cast<int>(time(nullptr)));
        o->from = ti__local_to_utc(local - local % 86400);
        o->to = ti__local_to_utc(local - local % 86400 + 86399);
        o->today = 1;
        return true;
    }
    case CVT_JOBOPT_FROM: return set_bound(o, true, v);
    case CVT_JOBOPT_TO: return set_bound(o, false, v);
    case CVT_JOBOPT_HOST: {
        if (o->host != nullptr) {
            cvt__error(0, "Error: only one host may be specified.\n");
            return false;
        }
        int err = 0;
        if (!qob__fetch_by_name(QOB_TYPE_HOST, v, &o->host, &err)) {
            // Leaves no pointer behind for cvt__free_job_options() to release.
            o->host = nullptr;
            cvt__error(err, "Error: can't resolve host %s\n", v);
            return false;
        }
        return true;
    }
    case CVT_JOBOPT_DATASET:
        if (std::strlen(v) > CVT_JOB_DATASET_MAX) {
            cvt__error(0, "Error: dataset name too long.\n");
            return false;
        }
        if (o->dataset != nullptr) {
            cvt__error(0, "Error: only one dataset may be specified.\n");
            return false;
        }
        // The record keeps its own copy, released under the same tag.
        o->dataset = tx__malloc_and_copy(kDatasetTag, v);
        if (o->dataset == nullptr) cvt__error(0, "Error: out of memory\n");
        return o->dataset != nullptr;
    case CVT_JOBOPT_PRIORITY: {
        // The flag, not the value, tells whether a priority was given, so 0 is a priority like any
        // other.
        if (o->priority_given) {
            cvt__error(0, "Error: --priority may be specified only once.\n");
            return false;
        }
        int p = 0;
        if (v[0] == '\0' || !cvu__decode_dec(v, &p)) {
            cvt__error(0, "Error: --priority argument is not a decimal value.\n");
            return false;
        }
        o->priority_given = 1;
        o->priority = p;
        return true;
    }
    case CVT_JOBOPT_DEVICE: return parse_device(o, v);
    case CVT_JOBOPT_TYPE: return parse_types(o, v);
    case CVT_JOBOPT_PIECENAME:
        // Piece names may be eight times as long as the other listed words.
        return each_word(v, CVT_JOB_TOKEN_MAX * 8, [o](const std::string &w, bool too_long) {
            if (too_long) {
                cvt__error(0, "Error: piece name \"%s\" is too long.\n", w.c_str());
                return false;
            }
            return add_unique(&o->piece_names, w, "Error: can't add to text list\n");
        });
    case CVT_JOBOPT_DBNAME:
        return each_word(v, CVT_JOB_TOKEN_MAX, [o](const std::string &w, bool too_long) {
            if (too_long) {
                cvt__error(0, "Error: dbname \"%s\" exceeds maximum length of %d characters.\n",
                           w.c_str(), CVT_JOB_TOKEN_MAX);
                return false;
            }
            return add_unique(&o->db_names, w, "Error: can't add to textlist\n");
        });
    case CVT_JOBOPT_DBID: return parse_db_ids(o, v);
    // Reached when a command's table holds a code without a case above, so a new option needs both
    // a table row and a case.
    default: cvt__error(0, "Internal error: missing job case %X\n", it.code); return false;
    }
}

// Runs after all options have been read, so their order on the command line doesn't matter. Only
// the first conflict found is reported.
bool cross_checks(cvt_job_options *o)
{
    auto fail = [](const char *m) {
        cvt__error(0, "%s", m);
        return false;
    };
    if (o->long_count && o->short_count) return fail("Error: specify only one of --long, --short.\n");
    if (o->quiet && o->verbose_given) return fail("Error: specify only one of --verbose, --quiet.\n");
    if ((o->selection & CVT_JSEL_PRIMARY) && o->subjobs)
        return fail("Error: --primary and --subjobs are mutually exclusive.\n");
    // The flags are 0 or 1 however often an option is repeated, so the sum counts distinct
    // options: --asap with --now gives 0 + 1 + 1 = 2 and is refused, --now twice gives 1.
    if (o->priority_given + o->asap + o->now > 1)
        return fail("Error: --priority, --asap, and --now are exclusive of one another.\n");
    if (o->mediamovement && o->device != nullptr)
        return fail("Error: --mediamovement and --device are mutually exclusive.\n");
    // Each comparison adds 0 or 1, so the total is the number of kinds used. Several --dbid
    // options count once; --dbid with --dbname makes 2.
    const int lists = (o->piece_names != nullptr && o->piece_names->count > 0) +
                      (o->db_names != nullptr && o->db_names->count > 0) + (o->db_id_count > 0);
    if (lists > 1) return fail("Error: mixing of --dbname, --dbid, and --piecename is not allowed.\n");
    return true;
}

} // namespace

extern "C" {

// The all-zero row ends the table, so new options go above it.
const go__option cvt__rmjob_options[] = {
    {'-', "nq", 0, CVT_JOBOPT_NQ},
    {'k', "keepxcr", 4, CVT_JOBOPT_KEEPXCR},
    {'q', "quiet", 3, CVT_JOBOPT_QUIET},
    {'v', "verbose", 2, CVT_JOBOPT_VERBOSE},
    {0, nullptr, 0, 0},
};
const go__option cvt__canceljob_options[] = {
    {'q', "quiet", 3, CVT_JOBOPT_QUIET},
    {'v', "verbose", 2, CVT_JOBOPT_VERBOSE},
    {0, nullptr, 0, 0},
};
// Rows with kValue take an argument, which parse_one() receives as the item's text.
const go__option cvt__runjob_options[] = {
    {'q', "quiet", 3, CVT_JOBOPT_QUIET},
    {'v', "verbose", 2, CVT_JOBOPT_VERBOSE},
    {'a', "asap", 3, CVT_JOBOPT_ASAP},
    {'d', "device", 3, CVT_JOBOPT_DEVICE | kValue},
    {'n', "now", 0, CVT_JOBOPT_NOW},
    {'p', "priority", 3, CVT_JOBOPT_PRIORITY | kValue},
    {'m', "mediamovement", 3, CVT_JOBOPT_MEDIAMOVEMENT},
    {0, nullptr, 0, 0},
};

// The record must have been zeroed or filled by the parser, since its pointers are released as
// they stand. The final memset permits a second call, which does happen: a failed parse frees the
// record and the destructor of Run frees it again.
void cvt__free_job_options(cvt_job_options *o)
{
    if (o == nullptr) return;
    qob__free(o->device);
    qob__free(o->host);
    if (o->dataset != nullptr) mm__free(kDatasetTag, o->dataset);
    if (o->db_ids != nullptr) mm__free(kIdsTag, o->db_ids);
    tx__free_text_list(&o->job_ids);
    tx__free_text_list(&o->piece_names);
    tx__free_text_list(&o->db_names);
    std::memset(o, 0, sizeof *o);
}

int cvt__parse_job_options(int argc, char **argv, int flags, const go__option *table,
                           cvt_job_options *out)
{
    std::memset(out, 0, sizeof *out);
    go__result *r = nullptr;
    // The command's own name in argv[0] is skipped, and an empty argv is passed on with a count of
    // 0.
    if (!go__parse(flags, argc > 0 ? argc - 1 : 0, argc > 0 ? argv + 1 : argv, table, &r, nullptr))
        return 0;
    bool ok = true;
    go__item it{};
    while (ok && !kd::cvt::interrupted && go__next(r, &it))
        ok = parse_one(out, it);
    go__free(&r);
    // An interrupt counts as failure, so no command goes on with half-read options.
    if (ok && kd::cvt::interrupted) ok = false;
    if (ok) ok = cross_checks(out);
    // The session's verbosity applies only after the cross checks and only without --quiet, so a
    // verbose session doesn't turn --quiet into a conflict.
    if (ok && !out->quiet && kd::cvt::session().invocation_verbose) out->verbose = 1;
    if (!ok) {
        // On failure the caller gets a cleared record and has nothing left to release.
        cvt__free_job_options(out);
        return 0;
    }
    return 1;
}

} // extern "C"
