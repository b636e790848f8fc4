// catrpt and lsrpt: the report files media-movement jobs leave on the
// administrative server, and the choice of the per-location reports built
// from the volumes database.
#include <cctype>
#include <cstring>
#include <string>

#include "core/config/configuration.h"
#include "core/jobs/job_manager.h"
#include "core/tools/tools_reports.h"
#include "core/messaging/connection_manager.h"
#include "core/objects/object_store.h"
#include "core/util/utilities.h"
#include "platform/text/text.h"
#include "programs/kdtool/jobs/internal/kdtool_jobs_internal.h"
#include "programs/kdtool/shell/internal/kdtool_session_internal.h"
#include "programs/kdtool/shell/kdtool_shell.h"
#include "programs/kdtool/volumes/internal/kdtool_reports_internal.h"

namespace
{

// Prints media-movement reports and lists the report files that jobs have left. Both commands fill
// a zeroed cvt_report_options through the shared parser and check the option combination before
// producing output. catrpt then copies or formats the cached pick and distribution files of each
// named job, or runs one per-location report over the named location or an enumerated list. lsrpt
// connects to the scheduler and prints file names from the report directories. Options and Cached
// release what they hold on every return path, and the loops over jobs and locations stop once
// kd::cvt::interrupted is set.
enum : unsigned {
    OPT_INTRANSIT = 1,
    OPT_LOCATION,
    OPT_FROM,
    OPT_TYPE,
    OPT_TO,
    OPT_LONG,
    OPT_SHORT,
};
constexpr unsigned kValue = GO_TAKES_VALUE;
constexpr size_t kTokenMax = 128;
constexpr int kReportLine = 1024;

const go__option kCatrptOptions[] = {
    {'I', "intransit", 3, OPT_INTRANSIT}, {'L', "location", 2, OPT_LOCATION | kValue},
    {'F', "from", 2, OPT_FROM | kValue},  {'t', "type", 2, OPT_TYPE | kValue},
    {'T', "to", 2, OPT_TO | kValue},      {0, nullptr, 0, 0},
};
// lsrpt has no location, date or in-transit option, so those fields stay zero in its runs.
const go__option kLsrptOptions[] = {
    {'s', "short", 2, OPT_SHORT},
    {'l', "long", 2, OPT_LONG},
    {'t', "type", 2, OPT_TYPE | kValue},
    {0, nullptr, 0, 0},
};

struct TypeWord {
    const char *word;
    unsigned bit;
};
// Words here must be lower case, because same_word lowers only the typed side. Two words may share
// a bit, as "dist" and "distribution" do.
constexpr TypeWord kTypeWords[] = {
    {"pick", CVT_RPT_PICK},         {"dist", CVT_RPT_DIST},
    {"distribution", CVT_RPT_DIST}, {"location", CVT_RPT_LOCATION},
    {"schedule", CVT_RPT_SCHEDULE}, {"exception", CVT_RPT_EXCEPTION},
    {"missing", CVT_RPT_MISSING},
};

// Matches whole words without regard to the case of a; b must already be lower case. "PICK"
// matches "pick", while "pic" fails on its length, 3 against 4.
bool same_word(const std::string &a, const char *b)
{
    // Equal lengths let the loop below index b by the positions of a without passing its end.
    if (a.size() != std::strlen(b)) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != b[i]) return false;
    return true;
}

bool read_date(cvt_report_options *o, bool from, const char *v)
{
    int y = 0, m = 0, d = 0, fields = 0;
    // A date counts only when year, month and day were all given: a value that decodes with any
    // other number of fields is refused like one that does not decode.
    if (!cvu__decode_date(v, 0, &y, &m, &d, &fields) || fields != 3) {
        cvt__error(0, "Error: %s expression %s is invalid.\n", from ? "--from" : "--to", v);
        return false;
    }
    // A repeated --from or --to replaces the earlier date, since nothing here tests whether one
    // was already given.
    int16_t *date = from ? o->from : o->to;
    date[0] = static_cast<int16_t>(y);
    date[1] = static_cast<int16_t>(m);
    date[2] = static_cast<int16_t>(d);
    (from ? o->from_given : o->to_given) = 1;
    return true;
}

bool parse_one(cvt_report_options *o, const go__item &it)
{
    int err = 0;
    // A plain word is a job id, not an option, so it is told apart by the whole code before the
    // mask is applied.
    if (it.code == GO_NAME) {
        if (!tx__add_to_text_list(&o->job_ids, it.text, 0, &err)) {
            cvt__error(err, "Error: unable to add job name to list\n");
            return false;
        }
        return true;
    }
    // An item without text is read as an empty string, so the cases below can look at v[0] and
    // pass v on.
    const char *v = it.text != nullptr ? it.text : "";
    switch (it.code & GO_CODE_MASK) {
    case OPT_LONG:
        ++o->long_count;
        return true;
    case OPT_SHORT:
        ++o->short_count;
        return true;
    case OPT_INTRANSIT:
        ++o->intransit;
        return true;
    case OPT_TYPE: {
        ++o->type_given;
        // The bits are gathered in a local first, so a list that fails halfway adds nothing to
        // o->types. Repeated options add up: --type pick and then --type dist give 0x01 | 0x02 =
        // 0x03.
        unsigned bits = 0;
        if (!cvt__parse_report_types(v, &bits)) return false;
        o->types |= bits;
        return true;
    }
    case OPT_LOCATION: {
        // A second location is an error instead of replacing the first, because the record holds a
        // single uuid.
        if (o->location_given) {
            cvt__error(0, "Error: only one location name may be specified.\n");
            return false;
        }
        if (v[0] == '\0') {
            cvt__error(0, "Error: null location names are not permitted.\n");
            return false;
        }
        qob_object *loc = nullptr;
        if (!qob__fetch_by_name(QOB_TYPE_LOCATION, v, &loc, &err)) {
            cvt__error(err, "Error: can't fetch location object\n");
            return false;
        }
        // The uuid is copied by value, so the fetched object can be released right away.
        o->location = loc->uuid;
        o->location_given = 1;
        qob__free(loc);
        return true;
    }
    case OPT_FROM:
        return read_date(o, true, v);
    case OPT_TO:
        return read_date(o, false, v);
    default:
        cvt__error(0, "Internal error: invalid option 0x%Xi.\n", it.code);
        return false;
    }
}

// Owns one cached file for a scope. Code that fails to open a file sets f back to null, so that
// the destructor has nothing to release; the error of the release itself is dropped.
struct Cached {
    cvcf_cached_file *f = nullptr;
    ~Cached()
    {
        int err = 0;
        if (f != nullptr) cvcf__free_cached_file(f, 0, &err);
    }
};

// Only a job id that decodes names a report file or directory.
bool decodes(const char *id)
{
    // The length test comes first, so an id over RJ_JOBID_MAX never reaches the decoder. Only the
    // decoder's success is used; the parts it yields and its error code are discarded.
    int ulen = 0, seq[3] = {}, err = 0;
    return std::strlen(id) <= RJ_JOBID_MAX && rj__decode_jobid(id, &ulen, seq, &err);
}

// Copies the file as it stands, line by line, which is the form the GUI session gets. Returns 1
// only when the reading stopped at the end of the file.
int cvt__print_report_file(cvcf_cached_file *f, int *err)
{
    char line[kReportLine];
    while (cvcf__next_line(f, line, sizeof line, err))
        cvt__print("%s\n", line);
    // The end of the file arrives as an error code, so it is cleared to keep the caller from
    // taking it for a failure.
    if (*err == CVCF_ERR_EOF) {
        *err = 0;
        return 1;
    }
    return 0;
}

// Turns the tagged report into a text table by keeping state between tags: the cells of a row are
// collected as they come and printed together when the row closes. A report without rows prints
// its title, and its location or customer lines if it has them, but no column heading.
int cvt__format_vaulting_report(cvcf_cached_file *f, int kind, int *err)
{
    cvt__print("                 %s %s List Report\n", "Keldrin",
               kind == QTL_REPORT_PICK ? "Pick" : "Distribution");
    char tag[QTL_RXML_LINE_SIZE], text[QTL_RXML_LINE_SIZE];
    std::string volume, bar, movedate, nextloc;
    bool rows = false, in_row = false;
    // Copies at most n characters of a cell, stopping earlier at a terminator: a volume id of 40
    // characters keeps its first 31.
    auto cut = [](const char *t, size_t n) { return std::string(t, strnlen(t, n)); };
    while (qtl__rxml_nexttxt(f, tag, text, err)) {
        const std::string t = tag;
        // The location line belongs to the heading, so the tag is heeded only outside a row.
        if (t == "location" && !in_row) {
            cvt__print("                       Location - %s\n", text);
        } else if (t == "custid" && kind == QTL_REPORT_DIST) {
            cvt__print("                       Customer ID - %s\n", text);
        } else if (t == "row") {
            // The same "row" tag opens and closes a row, and in_row tells which one this is. The
            // first "row" prints the column heading and starts collecting, the second prints the
            // cells, and the third starts the next row without a new heading.
            if (!in_row) {
                if (!rows)
                    cvt__print(" \n  Volume ID          Barcode            Move Date       Next "
                               "Loc        \n"
                               "%s\n",
                               std::string(72, '-').c_str());
                rows = in_row = true;
            } else {
                cvt__print("%-18s %-18s %-12s %s\n", volume.c_str(), bar.c_str(), movedate.c_str(),
                           nextloc.c_str());
                // Cells are emptied after printing, so a cell absent from the next row comes out
                // blank and not with the previous row's value.
                volume.clear(), bar.clear(), movedate.clear(), nextloc.clear();
                in_row = false;
            }
        } else if (in_row) {
            if (t == "volume")
                volume = cut(text, 31);
            else if (t == "bar")
                bar = cut(text, 31);
            else if (t == "movedate")
                movedate = cut(text, 11);
            else if (t == "nextloc")
                nextloc = cut(text, 127);
        }
    }
    // The loop ends both at the end of the report and on a failure; only the error code tells them
    // apart.
    return *err == 0 ? 1 : 0;
}

// Pick and distribution files of each job; false at the first failure.
bool vaulting_reports(const cvt_report_options *o)
{
    // These reports are files kept per job, so without a job id there is nothing to look up.
    if (o->job_ids == nullptr || o->job_ids->count == 0) {
        cvt__error(0, "Error: at least one job id should be specified for this report type.\n");
        return false;
    }
    const bool gui = kd::cvt::session().gui;
    for (int i = 0; i < o->job_ids->count && !kd::cvt::interrupted; ++i) {
        const char *id = o->job_ids->entries[i];
        // For each job the pick file comes before the distribution file, and a type that was not
        // asked for is passed over. With types 0x03 and two jobs the order is pick, dist, pick,
        // dist.
        for (int k = 0; k < 2; ++k) {
            const bool pick = k == 0;
            if (!(o->types & (pick ? CVT_RPT_PICK : CVT_RPT_DIST))) continue;
            const char *what = pick ? "pick" : "dist";
            const int kind = pick ? QTL_REPORT_PICK : QTL_REPORT_DIST;
            Cached c;
            int err = 0;
            // An id that does not decode is refused before any file is requested, and err is then
            // still 0 in the message.
            if (!decodes(id) || !cvcf__cache_file(&cvd__admin_cdesc, kind, id, &c.f, &err)) {
                c.f = nullptr;
                cvt__error(err, "Error: unable to open %s report for job %s\n", what, id);
                return false;
            }
            // A GUI session gets the raw lines and the terminal the formatted table; the message
            // below follows the same choice, "list" or "parse".
            if (gui ? !cvt__print_report_file(c.f, &err)
                    : !cvt__format_vaulting_report(c.f, kind, &err)) {
                cvt__error(err,
                           gui ? "Error: unable to list %s report for job %s\n"
                               : "Error: unable to parse %s report for job %s\n",
                           what, id);
                return false;
            }
        }
    }
    return true;
}

using PerLocation = int (*)(const cvt_report_options *, const uu_uuid *);

// A location given on the command line takes the place of the whole list, and all may then be
// null. Otherwise the reports run in list order until one returns 0 or the command is interrupted;
// an interruption still counts as success.
bool each_location(const cvt_report_options *o, const qob_object_list *all, PerLocation fn)
{
    if (o->location_given) return fn(o, &o->location) != 0;
    for (int i = 0; all != nullptr && i < all->count && !kd::cvt::interrupted; ++i)
        if (!fn(o, &all->entries[i].uuid)) return false;
    return true;
}

// Ties the job id list to the command's scope, so each early return in the commands releases it.
struct Options {
    cvt_report_options o{};
    ~Options() { cvt__free_report_options(&o); }
};

} // namespace

extern "C" {

// The first differing field decides, from the year down: 2024-12-31 against 2025-01-01 gives -1 at
// the year, and the larger month is never looked at.
int cvt__compare_dates(const int16_t a[3], const int16_t b[3])
{
    for (int i = 0; i < 3; ++i)
        if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
    return 0;
}

int cvt__parse_report_types(const char *text, unsigned *bits)
{
    std::string t(text != nullptr ? text : "");
    // Commas become blanks first, so one splitting loop serves both separators and empty items
    // vanish: "Pick,,dist" yields two words and the bits 0x01 | 0x02 = 0x03.
    for (char &c : t)
        if (c == ',') c = ' ';
    size_t at = 0;
    while (at < t.size()) {
        while (at < t.size() && (t[at] == ' ' || t[at] == '\t'))
            ++at;
        size_t end = at;
        while (end < t.size() && t[end] != ' ' && t[end] != '\t')
            ++end;
        if (end > at) {
            const std::string w = t.substr(at, end - at);
            // A word of exactly 128 characters passes this test and goes on to the lookup; one of
            // 129 gets the length message.
            if (w.size() > kTokenMax) {
                cvt__error(0,
                           "Error: report type \"%s\" exceeds maximum length of %d characters.\n",
                           w.c_str(), static_cast<int>(kTokenMax));
                return 0;
            }
            bool known = false;
            for (const TypeWord &tw : kTypeWords)
                if (same_word(w, tw.word)) {
                    *bits |= tw.bit;
                    known = true;
                }
            if (!known) {
                cvt__error(0, "Error: unknown report type, %s.\n", w.c_str());
                // Bits of the words before the unknown one are already in *bits here, so a caller
                // must not use the value after a 0.
                return 0;
            }
        }
        at = end;
    }
    return 1;
}

void cvt__free_report_options(cvt_report_options *o)
{
    if (o == nullptr) return;
    tx__free_text_list(&o->job_ids);
    // Zeroing leaves job_ids null, so a second call finds an empty record. That happens on a
    // failed parse, where the parser releases the record and the destructor of Options does so
    // again.
    std::memset(o, 0, sizeof *o);
}

int cvt__parse_report_options(int argc, char **argv, int flags, const go__option *table,
                              cvt_report_options *out)
{
    // The old content is overwritten and not released, so *out must not own a job list on entry.
    std::memset(out, 0, sizeof *out);
    go__result *r = nullptr;
    // The command name in argv[0] is stepped over; with argc 0 the parser is handed zero words.
    if (!go__parse(flags, argc > 0 ? argc - 1 : 0, argc > 0 ? argv + 1 : argv, table, &r, nullptr))
        return 0;
    bool ok = true;
    go__item it{};
    // ok is tested first, so after a failed item no further one is read and only one message
    // appears.
    while (ok && !kd::cvt::interrupted && go__next(r, &it))
        ok = parse_one(out, it);
    go__free(&r);
    // An interruption during parsing makes the parse fail without a message.
    if (ok && kd::cvt::interrupted) ok = false;
    if (ok && out->long_count && out->short_count) {
        cvt__error(0, "Error: specify only one of --long, --short.\n");
        ok = false;
    }
    // On failure the record goes back to all zeros, whatever had been gathered.
    if (!ok) cvt__free_report_options(out);
    return ok ? 1 : 0;
}

int cvt__catrpt(int argc, char **argv)
{
    Options opt;
    cvt_report_options *o = &opt.o;
    if (!cvt__parse_report_options(argc, argv, GO_OPTIONS_AFTER_NAMES, kCatrptOptions, o)) return 1;
    if (o->types == 0) {
        cvt__error(0, "Error: any one report type must be specified\n");
        return 1;
    }
    // Dates are used only by the schedule filter; with any other report they would be ignored
    // silently, so they are refused.
    if ((o->from_given || o->to_given) && !(o->types & CVT_RPT_SCHEDULE)) {
        cvt__error(0, "Error: --from or --to options are applicable only to schedule reports\n");
        return 1;
    }
    if (o->intransit && !(o->types & CVT_RPT_LOCATION)) {
        cvt__error(0, "Error: --intransit option is applicable only to location reports\n");
        return 1;
    }
    const bool vaulting = (o->types & (CVT_RPT_PICK | CVT_RPT_DIST)) != 0;
    qob_object_list *all = nullptr;
    int err = 0;
    // The list of locations is fetched only for a per-location report without --location; in the
    // other cases all stays null.
    if (!o->location_given && !vaulting && !qob__enum(QOB_TYPE_LOCATION, nullptr, 0, &all, &err)) {
        cvt__error(err, "Error: can't enumerate locations\n");
        return 1;
    }
    bool ok = true;
    // One kind of report runs per command, the first that matches in this order. Types 0x18,
    // schedule and exception, therefore give the schedule report alone.
    if (vaulting)
        ok = vaulting_reports(o);
    else if (o->types & (CVT_RPT_LOCATION | CVT_RPT_SCHEDULE))
        ok = each_location(o, all, cvt__location_report);
    else if (o->types & CVT_RPT_EXCEPTION)
        ok = each_location(o, all, cvt__exception_report);
    else if (o->types & CVT_RPT_MISSING)
        ok = each_location(o, all, cvt__missing_report);
    qob__free_object_list(all);
    return ok ? 0 : 1;
}

} // extern "C"

namespace
{

void cvt__print_report_file_name(const rj_job *job, const cvt_report_options *o, const char *name)
{
    // The type filter looks for the word anywhere in the file name, with case: a name without
    // "pick" is dropped silently when pick was asked for.
    if (o->types & CVT_RPT_PICK) {
        if (std::strstr(name, "pick") == nullptr) return;
    } else if (o->types & CVT_RPT_DIST) {
        if (std::strstr(name, "dist") == nullptr) return;
    }
    if (!o->long_count || job == nullptr) {
        cvt__print("%s\n", name);
        return;
    }
    const bool gui = kd::cvt::session().gui;
    cvt__print("%s:\n", name);
    if (!gui) cvt__print("%s:\n", "Volumes moved");
    // type_data has the volume list's layout only for a media-movement job. For any other type d
    // stays null and no volumes are printed.
    const auto *d = job->job_type == RJ_TYPE_MEDIA_MOVEMENT
                        ? static_cast<const rj_mm_data *>(job->type_data)
                        : nullptr;
    for (int i = 0; d != nullptr && d->vol_names != nullptr && i < d->vol_names->count; ++i)
        cvt__print(gui ? "Volumes moved: %s\n" : "              %s\n", d->vol_names->entries[i]);
    char state[160];
    cvt__print("%s:%s\n", "Job status   ", cvt__job_state_text(0, job, state, sizeof state));
}

// The report files of one job; false when the command must end.
bool list_job(cvd_bhandle *h, const cvt_report_options *o, const char *id, bool *failed)
{
    rj_job *job = nullptr;
    int err = 0;
    if (!rj__inq_job(h, id, &job, &err)) {
        cvt__error(err, "Error: can't get info for job %s\n", id);
        *failed = true;
        // An unknown job marks the command as failed but returns true, so the remaining ids on the
        // command line are still listed.
        return true;
    }
    Cached c;
    if (!decodes(id) ||
        !cvcf__cache_file(&cvd__admin_cdesc, CVCF_NK_JOB_REPORT_DIR, id, &c.f, &err)) {
        c.f = nullptr;
        // The job is released by hand on this path and after the loop; the cached directory
        // releases itself.
        rj__free(&job);
        cvt__error(err, "Error: can't read the reports directory\n");
        return false;
    }
    char line[kReportLine];
    // The directory is read as a text file with one name to a line, and names starting with a dot
    // are left out.
    while (cvcf__next_line(c.f, line, sizeof line, &err))
        if (line[0] != '.') cvt__print_report_file_name(job, o, line);
    rj__free(&job);
    // Only the end-of-file code means that the whole directory was read; any other code ends the
    // command.
    if (err != CVCF_ERR_EOF) {
        cvt__error(err, "Error: can't read reports directory for job \"%s\"\n", id);
        return false;
    }
    return true;
}

} // namespace

extern "C" {

int cvt__lsrpt(int argc, char **argv)
{
    Options opt;
    cvt_report_options *o = &opt.o;
    if (!cvt__parse_report_options(argc, argv, GO_OPTIONS_AFTER_NAMES, kLsrptOptions, o)) return 1;
    // No type at all passes, since it means no filter. The command is refused when types were
    // given and neither pick nor dist is among them, as with 0x04.
    if (o->types & ~static_cast<unsigned>(CVT_RPT_PICK | CVT_RPT_DIST) &&
        !(o->types & (CVT_RPT_PICK | CVT_RPT_DIST))) {
        cvt__error(0, "Error: only \"pick\" or \"distribution\" type may be specified.\n");
        return 1;
    }
    cvd_bhandle *h = nullptr;
    if (!cvt__connect_scheduler(&h)) return 1;
    bool failed = false;
    int err = 0;
    if (o->job_ids != nullptr && o->job_ids->count > 0) {
        for (int i = 0; i < o->job_ids->count && !kd::cvt::interrupted; ++i)
            if (!list_job(h, o, o->job_ids->entries[i], &failed)) {
                failed = true;
                break;
            }
    } else {
        // Without job ids the top report directory is read, and each entry in it is turned into a
        // job id.
        Cached c;
        if (!cvcf__cache_file(&cvd__admin_cdesc, CVCF_NK_REPORT_DIR, "", &c.f, &err)) {
            c.f = nullptr;
            cvt__error(err, "Error: can't read the reports directory\n");
            failed = true;
        } else {
            char line[kReportLine];
            while (!failed && cvcf__next_line(c.f, line, sizeof line, &err)) {
                // Empty lines must be skipped here, because pop_back below needs at least one
                // character.
                if (line[0] == '.' || line[0] == '\0') continue;
                std::string id = line;
                // The entry's last character is dropped and its first '@' becomes '/' to form the
                // job id: "host@12/" gives "host/12".
                id.pop_back();
                const size_t at = id.find('@');
                if (at != std::string::npos) id[at] = '/';
                // Here any failure, a job that cannot be looked up included, ends the loop through
                // failed, unlike the loop over ids given by the user.
                if (!list_job(h, o, id.c_str(), &failed)) failed = true;
            }
            // err belongs to the directory reading alone, as list_job keeps its own. It is looked
            // at only when the loop ended by running out of lines.
            if (!failed && err != CVCF_ERR_EOF) {
                cvt__error(err, "Error: can't read media movement reports directory\n");
                failed = true;
            }
        }
    }
    cvd__disconnect_buffered(h, &err);
    return failed ? 1 : 0;
}

} // extern "C"
