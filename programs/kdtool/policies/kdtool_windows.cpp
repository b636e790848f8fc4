// The backup and duplication window commands: one code over the two
// scheduler policies, each family with its own words.
#include <cstring>
#include <string>
#include <vector>

#include "core/jobs/schedule_manager.h"
#include "core/util/utilities.h"
#include "platform/processes/option_parsing.h"
#include "platform/text/text.h"
#include "programs/kdtool/policies/kdtool_policies.h"
#include "programs/kdtool/shell/internal/kdtool_session_internal.h"
#include "programs/kdtool/shell/kdtool_shell.h"

namespace
{

// Carries out the list, set, add, remove and check commands for backup and duplication windows,
// with a family number picking the scheduler calls and wording from one table. A changing command
// parses its options, turns the day names into a request list, reads the current windows, edits
// that copy in memory and writes the whole list back. Nothing reaches the scheduler before that
// last write, so a failure on the way leaves the stored windows as they were. The commands return
// 0 for success and 1 for failure, while the exported parse, read and write helpers return 1 for
// success and 0 for failure.
constexpr int kNameMax = 1024;
constexpr int kTimesMax = 1023;

// Numbering starts at 1, so kOptTimes is 2. The option table combines it with GO_TAKES_VALUE,
// which is why the parser masks the code before its switch.
enum : unsigned { kOptShort = 1, kOptTimes };

// What tells the two families apart.
struct Family {
    const char *word; // "backup" or "duplication"
    const char *invalid_day;
    const char *note;
    // The first int receives a code that read_windows reports as a warning even when the call
    // succeeds; the second receives the error of a failed call.
    int (*get)(qsk_bw_list *, int *, int *);
    int (*set)(const qsk_bw_entry *, int *);
    int (*any)(void);
};

// Rows are indexed directly by the family number, so their order must agree with
// CVT_WINDOWS_BACKUP and CVT_WINDOWS_DUPLICATION.
const Family kFamilies[] = {
    {"backup", "Error: invalid day specifier.\n",
     "Note: no backup windows are configured.  Scheduled backups will not run.\n", qsk__get_bw,
     qsk__set_bw, qsk__any_backup_windows},
    {"duplication", "Error: invalid day specifier\n",
     "Note: no duplication windows are configured.  Scheduled duplications will not run.\n",
     qsk__get_dw, qsk__set_dw, qsk__any_duplication_windows},
};

// A window list freed at the end of the scope.
struct List {
    // The head is only an anchor: real entries start at head.next, and an empty list has a null
    // next.
    qsk_bw_list head{};
    ~List() { qsk__free_bw_list(&head); }
};

// The options freed at the end of the scope.
struct Options {
    cvt_window_options o{};
    ~Options() { cvt__free_window_options(&o); }
};

qsk_day day_of(const qsk_bw_entry *e)
{
    return qsk_day{e->value, e->month, e->day, e->fourth};
}

// The text is copied into a string because the conversion works in a local buffer. A null result
// becomes an empty string.
std::string days_text(int kind, const qsk_day &day)
{
    char buf[CVU_DAYS_TEXT_MAX];
    const char *t = qsk__day_to_text(kind, &day, buf);
    return t != nullptr ? t : "";
}

std::string ranges_text(const cvu_num_list *ranges)
{
    // Ranges are stored as a flat run of start and end values, so a count of 6 means 3 pairs. The
    // buffer then has room for 4 range texts plus 8 bytes, and a null list still gets room for
    // one.
    const int pairs = ranges != nullptr ? ranges->count / 2 : 0;
    std::vector<char> buf(static_cast<size_t>(pairs + 1) * CVU_TIME_RANGE_TEXT_MAX + 8);
    return cvu__time_ranges_to_text(ranges, buf.data());
}

bool dryrun()
{
    return kd::cvt::session().flags.dryrun != 0;
}

bool read_windows(int family, qsk_bw_list *list)
{
    const Family &f = kFamilies[family];
    int first = 0, err = 0;
    if (!f.get(list, &first, &err)) {
        cvt__error(err, "Error: can't read %s window list\n", f.word);
        return false;
    }
    // A warning code does not stop the command; the list that was read is still used.
    if (first != 0) cvt__error(first, "Warning: reading %s window list\n", f.word);
    return true;
}

bool write_windows(int family, const qsk_bw_list *list)
{
    // A dry run reports success without storing anything or raising the notification.
    if (dryrun()) return true;
    const Family &f = kFamilies[family];
    int err = 0;
    // The scheduler call takes the first real entry, so callers must pass the anchor node and not
    // an entry.
    if (!f.set(list->next, &err)) {
        cvt__error(err, "Error: can't update %s window list\n", f.word);
        return false;
    }
    // Raised only after a successful store, and combined with OR so that other pending
    // notifications are kept.
    kd::cvt::session().pending_notify |= CVT_NOTIFY_SCHED_CONFIG;
    return true;
}

void print_entry(bool short_form, int kind, const qsk_day &day, const cvu_num_list *ranges)
{
    const std::string days = days_text(kind, day);
    if (short_form)
        cvt__print("%s\n", days.c_str());
    else
        cvt__print("%-20s %s\n", days.c_str(), ranges_text(ranges).c_str());
}

void print_missing(int family, bool short_form, int kind, const qsk_day &day)
{
    // Short form prints day names alone, so a day without a window is left out silently.
    if (short_form) return;
    cvt__print("%-20s no %s window specified\n", days_text(kind, day).c_str(),
               kFamilies[family].word);
}

int list_windows(int family, int argc, char **argv)
{
    Options opts;
    cvt_window_options &o = opts.o;
    if (!cvt__parse_window_options(family, argc, argv, GO_OPTIONS_AFTER_NAMES, cvt__lsbw_options,
                                   &o))
        return 1;
    List request, current;
    if (!cvt__parse_day_specs(family, o.names, &request.head)) return 1;
    if (!read_windows(family, &current.head)) return 1;
    const bool short_form = o.short_form != 0;
    // With no day specifiers on the command line the request stays empty, and the whole list is
    // printed.
    if (request.head.next == nullptr) {
        if (current.head.next == nullptr && !short_form)
            cvt__print("There are no %s windows.\n", kFamilies[family].word);
        for (const qsk_bw_entry *e = current.head.next; e != nullptr; e = e->next)
            print_entry(short_form, e->day_kind, day_of(e), e->ranges);
        return 0;
    }
    // Union of the weekday bits of every current entry, gathered first so that the requested days
    // with no window at all can be worked out below.
    int held = 0;
    for (const qsk_bw_entry *e = current.head.next; e != nullptr; e = e->next)
        if (e->day_kind == QSK_DAY_WEEKDAYS) held |= e->value & CVU_ALL_DAYS;
    int unheld = 0;
    for (const qsk_bw_entry *r = request.head.next; r != nullptr; r = r->next) {
        const qsk_day rday = day_of(r);
        const qsk_bw_entry *match = nullptr;
        // The search stops at the first match. A weekday request matches an entry that shares at
        // least one day bit, while other kinds must compare equal through qsk__day_cmp.
        for (const qsk_bw_entry *e = current.head.next; e != nullptr && match == nullptr;
             e = e->next) {
            if (r->day_kind == QSK_DAY_WEEKDAYS) {
                if (e->day_kind == QSK_DAY_WEEKDAYS && (e->value & r->value & CVU_ALL_DAYS) != 0)
                    match = e;
            } else {
                const qsk_day eday = day_of(e);
                if (qsk__day_cmp(r->day_kind, &rday, e->day_kind, &eday) == 0) match = e;
            }
        }
        if (match == nullptr) {
            print_missing(family, short_form, r->day_kind, rday);
            // Skipping the rest keeps these days out of unheld, so they are not reported a second
            // time after the loop.
            continue;
        }
        if (r->day_kind == QSK_DAY_WEEKDAYS) {
            // Only the days common to both are printed with the entry's ranges: a request with
            // bits 0x06 against an entry with 0x02 prints 0x02.
            const qsk_day shared{static_cast<int16_t>(match->value & r->value & CVU_ALL_DAYS), 0, 0,
                                 0};
            print_entry(short_form, QSK_DAY_WEEKDAYS, shared, match->ranges);
            // Requested days that no entry covers are collected: for request bits 0x06 and held
            // bits 0x02, 0x04 is added.
            unheld |= r->value & CVU_ALL_DAYS & ~held;
        } else {
            print_entry(short_form, r->day_kind, rday, match->ranges);
        }
    }
    // Leftover weekdays from all the partly matched requests are reported together in one line.
    if (unheld != 0)
        print_missing(family, short_form, QSK_DAY_WEEKDAYS,
                      qsk_day{static_cast<int16_t>(unheld), 0, 0, 0});
    return 0;
}

// The checks setbw, addbw and rmbw share; false after the message.
bool change_checks(int family, const cvt_window_options &o, bool times_required, bool none_allowed,
                   qsk_bw_list *request)
{
    if (o.names == nullptr || o.names->count == 0) {
        cvt__error(0, "Error: one or more day specifiers are required.\n");
        return false;
    }
    // Taken by remove_windows, the caller that does not require times; it refuses "none" before
    // the day names are parsed.
    if (!times_required && o.times_none) {
        cvt__error(0, "Error: \"--times none\" is not permitted here.\n");
        return false;
    }
    // Days are parsed before the test for missing times, so a bad day is the error reported when
    // both are wrong.
    if (!cvt__parse_day_specs(family, o.names, request)) return false;
    if (times_required && !o.times_given) {
        cvt__error(0, "Error: you must specify the %s window range with \"--times\".\n",
                   kFamilies[family].word);
        return false;
    }
    // Still reachable for add_windows, which requires times but does not accept "none";
    // set_windows accepts it.
    if (!none_allowed && o.times_none) {
        cvt__error(0, "Error: \"--times none\" is not permitted here.\n");
        return false;
    }
    return true;
}

int set_windows(int family, int argc, char **argv)
{
    Options opts;
    cvt_window_options &o = opts.o;
    if (!cvt__parse_window_options(family, argc, argv, GO_OPTIONS_AFTER_NAMES, cvt__chbw_options,
                                   &o))
        return 1;
    List request, current;
    if (!change_checks(family, o, true, true, &request.head)) return 1;
    if (!read_windows(family, &current.head)) return 1;
    // The dry run stops only here, so bad options, bad days and an unreadable list are still
    // reported.
    if (dryrun()) return 0;
    const char *word = kFamilies[family].word;
    int err = 0;
    // All removals are finished before the first addition, so a later specifier cannot remove a
    // window this command has just added.
    for (const qsk_bw_entry *r = request.head.next; r != nullptr; r = r->next) {
        const qsk_day d = day_of(r);
        if (!qsk__rm_bw_desc(r->day_kind, &d, nullptr, 1, &current.head, &err)) {
            cvt__error(err, "Error: can't remove previous %s window\n", word);
            return 1;
        }
    }
    for (const qsk_bw_entry *r = request.head.next; r != nullptr; r = r->next) {
        const qsk_day d = day_of(r);
        // "--times none" stores the day with null ranges; otherwise every requested day gets the
        // same ranges.
        if (!qsk__add_bw_desc(r->day_kind, &d, o.times_none ? nullptr : o.ranges, 0, &current.head,
                              &err)) {
            cvt__error(err, "Error: can't add %s window\n", word);
            return 1;
        }
    }
    return write_windows(family, &current.head) ? 0 : 1;
}

int add_windows(int family, int argc, char **argv)
{
    Options opts;
    cvt_window_options &o = opts.o;
    if (!cvt__parse_window_options(family, argc, argv, GO_OPTIONS_AFTER_NAMES, cvt__chbw_options,
                                   &o))
        return 1;
    List request, current;
    if (!change_checks(family, o, true, false, &request.head)) return 1;
    if (!read_windows(family, &current.head)) return 1;
    if (dryrun()) return 0;
    int err = 0;
    for (const qsk_bw_entry *r = request.head.next; r != nullptr; r = r->next) {
        const qsk_day d = day_of(r);
        // Unlike set_windows, nothing is removed first, and the flag after the ranges is 1 instead
        // of 0.
        if (!qsk__add_bw_desc(r->day_kind, &d, o.ranges, 1, &current.head, &err)) {
            cvt__error(err, "Error: can't add %s window\n", kFamilies[family].word);
            return 1;
        }
    }
    return write_windows(family, &current.head) ? 0 : 1;
}

int remove_windows(int family, int argc, char **argv)
{
    Options opts;
    cvt_window_options &o = opts.o;
    if (!cvt__parse_window_options(family, argc, argv, GO_OPTIONS_AFTER_NAMES, cvt__chbw_options,
                                   &o))
        return 1;
    List request, current;
    if (!change_checks(family, o, false, false, &request.head)) return 1;
    if (!read_windows(family, &current.head)) return 1;
    if (dryrun()) return 0;
    int err = 0;
    for (const qsk_bw_entry *r = request.head.next; r != nullptr; r = r->next) {
        const qsk_day d = day_of(r);
        // Ranges are passed only when "--times" was given; otherwise the call gets null, as when
        // set_windows clears a day's previous window.
        if (!qsk__rm_bw_desc(r->day_kind, &d, o.times_given ? o.ranges : nullptr, 0, &current.head,
                             &err)) {
            cvt__error(err, "Error: can't remove %s window\n", kFamilies[family].word);
            return 1;
        }
    }
    return write_windows(family, &current.head) ? 0 : 1;
}

// Prints the note when the family has no windows, but returns 0 either way, so the exit status
// does not tell the two cases apart.
int check_windows(int family)
{
    if (!kFamilies[family].any()) cvt__print("%s", kFamilies[family].note);
    return 0;
}

} // namespace

extern "C" {

const go__option cvt__lsbw_options[] = {
    {'s', "short", 1, kOptShort},
    {0, nullptr, 0, 0},
};
// Shared by the set, add and remove commands. Whether "--times" is mandatory is decided later in
// change_checks, not by the table.
const go__option cvt__chbw_options[] = {
    {'t', "times", 4, GO_TAKES_VALUE | kOptTimes},
    {0, nullptr, 0, 0},
};

int cvt__parse_window_options(int family, int argc, char **argv, int flags, const go__option *table,
                              cvt_window_options *out)
{
    // Clearing comes before anything can fail, so the caller may free the struct after any
    // outcome. Old contents are overwritten without being freed, so the struct must own nothing on
    // entry.
    std::memset(out, 0, sizeof *out);
    go__result *r = nullptr;
    // The command's own name in argv[0] is skipped; an argc of 0 yields an empty argument list.
    if (!go__parse(flags, argc > 0 ? argc - 1 : 0, argc > 0 ? argv + 1 : argv, table, &r, nullptr))
        return 0;
    go__item it{};
    bool ok = true;
    while (ok && !kd::cvt::interrupted && go__next(r, &it)) {
        const char *v = it.text != nullptr ? it.text : "";
        int err = 0;
        if (it.code == GO_NAME) {
            // A name of 1024 characters passes and one of 1025 is refused, with only its first 40
            // characters echoed.
            if (std::strlen(v) > kNameMax) {
                cvt__error(0, "Error: \"%.40s...\"\n", v);
                cvt__error(0, "%s", kFamilies[family].invalid_day);
                ok = false;
            } else if (!tx__add_to_text_list(&out->names, v, 0, &err)) {
                cvt__error(err, "Error: can't add text to list\n");
                ok = false;
            }
            continue;
        }
        switch (it.code & GO_CODE_MASK) {
        case kOptShort:
            out->short_form = 1;
            break;
        case kOptTimes:
            if (std::strcmp(v, "none") == 0) {
                // True only when an earlier "--times" supplied ranges; repeating "none" is
                // accepted.
                if (out->times_given && !out->times_none) {
                    cvt__error(0, "Error: \"--times none\" is exclusive of other time "
                                  "specifications.\n");
                    ok = false;
                }
                out->times_none = 1;
            } else if (out->times_none) {
                // "none" and ranges for the same days contradict each other.
                cvt__error(0, "Error: \"--times none\" is exclusive of other time "
                              "specifications.\n");
                ok = false;
            } else {
                cvu_num_list *ranges = nullptr;
                if (std::strlen(v) > kTimesMax || !cvu__parse_time_ranges(v, 0, &ranges, &err)) {
                    cvt__error(err, "Error: bad value following \"--times\"\n");
                    ok = false;
                }
                // Walks start and end pairs: a count of 4 gives i = 0 and 2. Pairs are merged into
                // out->ranges, so repeated "--times" options accumulate.
                for (int i = 0; ok && ranges != nullptr && i + 1 < ranges->count; i += 2)
                    if (!cvu__add_to_range_list(&out->ranges, ranges->values[i],
                                                ranges->values[i + 1], &err)) {
                        cvt__error(err, "Error: bad value following \"--times\"\n");
                        ok = false;
                    }
                // The temporary list is released on the failure paths too, since errors only clear
                // ok and do not return early.
                cvu__free_num_list(&ranges);
            }
            // Set for "none" as well, so "--times none" satisfies the check for required times.
            out->times_given = 1;
            break;
        default:
            cvt__error(0, "Internal error: missing %s window case %X\n", kFamilies[family].word,
                       it.code);
            ok = false;
        }
    }
    go__free(&r);
    // An interrupt ends the loop with ok still true, so it is turned into a failure here, without
    // a message.
    if (ok && kd::cvt::interrupted) ok = false;
    if (!ok) cvt__free_window_options(out);
    return ok ? 1 : 0;
}

void cvt__free_window_options(cvt_window_options *options)
{
    cvu__free_num_list(&options->ranges);
    tx__free_text_list(&options->names);
    // Resetting the pointers lets the Options destructor run again on a struct that a failed parse
    // has already released.
    std::memset(options, 0, sizeof *options);
}

int cvt__parse_day_specs(int family, const tx_text_list *names, qsk_bw_list *list)
{
    // A null or empty name list succeeds and leaves the request untouched, which list_windows
    // relies on to show everything.
    for (int i = 0; names != nullptr && i < names->count; ++i) {
        char bad[kNameMax + 1] = "";
        int err = 0;
        if (qsk__parse_bw_desc(names->entries[i], nullptr, list, bad, sizeof bad, &err)) continue;
        // The most specific message wins: the offending text if the parser returned it, then the
        // family's invalid day wording, then a general one.
        if (bad[0] != '\0')
            cvt__error(err, "Error: \"%s\"\n", bad);
        else if (err == QSK_ERR_BAD_DAY)
            cvt__error(err, "%s", kFamilies[family].invalid_day);
        else
            cvt__error(err, "Error: can't decode day input\n");
        // Entries from earlier, valid names are discarded too, so the caller never continues with
        // part of a request.
        qsk__free_bw_list(list);
        return 0;
    }
    return 1;
}

int cvt__read_backup_windows(qsk_bw_list *list)
{
    return read_windows(CVT_WINDOWS_BACKUP, list) ? 1 : 0;
}
int cvt__read_duplication_windows(qsk_bw_list *list)
{
    return read_windows(CVT_WINDOWS_DUPLICATION, list) ? 1 : 0;
}
// Takes the anchor node, like the lists the read helpers fill. It also returns 1 in a dry run,
// when nothing was stored.
int cvt__write_backup_windows(const qsk_bw_list *list)
{
    return write_windows(CVT_WINDOWS_BACKUP, list) ? 1 : 0;
}
int cvt__write_duplication_windows(const qsk_bw_list *list)
{
    return write_windows(CVT_WINDOWS_DUPLICATION, list) ? 1 : 0;
}

int cvt__lsbw(int argc, char **argv)
{
    return list_windows(CVT_WINDOWS_BACKUP, argc, argv);
}
int cvt__setbw(int argc, char **argv)
{
    return set_windows(CVT_WINDOWS_BACKUP, argc, argv);
}
int cvt__addbw(int argc, char **argv)
{
    return add_windows(CVT_WINDOWS_BACKUP, argc, argv);
}
int cvt__rmbw(int argc, char **argv)
{
    return remove_windows(CVT_WINDOWS_BACKUP, argc, argv);
}
int cvt__lsdw(int argc, char **argv)
{
    return list_windows(CVT_WINDOWS_DUPLICATION, argc, argv);
}
int cvt__setdw(int argc, char **argv)
{
    return set_windows(CVT_WINDOWS_DUPLICATION, argc, argv);
}
int cvt__adddw(int argc, char **argv)
{
    return add_windows(CVT_WINDOWS_DUPLICATION, argc, argv);
}
int cvt__rmdw(int argc, char **argv)
{
    return remove_windows(CVT_WINDOWS_DUPLICATION, argc, argv);
}
int cvt__chkbw(int, char **)
{
    return check_windows(CVT_WINDOWS_BACKUP);
}
int cvt__chkdw(int, char **)
{
    return check_windows(CVT_WINDOWS_DUPLICATION);
}

} // extern "C"
