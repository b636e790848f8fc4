/* Backup and duplication windows: the scheduler policy's values read into
 * window lists, edited, written back, and the ranges of one day. */
#include "core/jobs/schedule_manager.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "core/config/configuration.h"
#include "platform/internal/error_return.h"
#include "platform/memory/memory.h"
#include "platform/time/time_calendar.h"

using kd::fail;

namespace
{

// Turns the text values of a scheduler policy into a linked list of day entries with time ranges,
// lets callers add and remove days or ranges, and writes the list back as text. Reading goes from
// get_windows through qsk__parse_bw_desc to qsk__add_bw_desc, while set_windows does the reverse
// with qsk__day_to_text. The backup and duplication functions share the same code and differ only
// in the Policy passed down. Each entry owns its range list, and insert keeps exact dates ahead of
// yearly dates and yearly dates ahead of weekdays. The lookup for one day depends on that order,
// because it stops at the first entry that matches.
constexpr char kEntryTag[] = "CVqsk/backup window";
// A word of 1023 characters is still accepted; 1024 is refused.
constexpr size_t kDayWordMax = 1023;
constexpr int kWholeDay = 86400;
// The days-text form of window days: short names, groups, runs.
constexpr int kDayTextForm = CVU_DAY_ABBREV | CVU_DAYS_GROUPS | CVU_DAYS_RUNS;

// Sort key for insert: exact dates get 0, yearly dates 1 and weekday masks 2, so the most specific
// kind is met first when the list is walked.
int rank(int kind)
{
    return kind == QSK_DAY_DATE ? 0 : kind == QSK_DAY_YEAR_DATE ? 1 : 2;
}

qsk_day day_of(const qsk_bw_entry *e)
{
    return qsk_day{e->value, e->month, e->day, e->fourth};
}

void free_entry(qsk_bw_entry *e)
{
    cvu__free_num_list(&e->ranges);
    mm__free(kEntryTag, e);
}

// Builds an unlinked entry with its own copy of ranges, so the caller keeps ownership of what it
// passed. Null ranges are valid and leave the entry without a range list.
qsk_bw_entry *make_entry(int kind, const qsk_day &d, const cvu_num_list *ranges, int *err)
{
    auto *e = static_cast<qsk_bw_entry *>(mm__calloc(kEntryTag, 1, sizeof(qsk_bw_entry)));
    if (e == nullptr) return *err = QSK_ERR_NO_MEMORY, nullptr;
    e->day_kind = kind;
    e->value = d.value;
    e->month = d.month;
    e->day = d.day;
    if (ranges != nullptr && !cvu__copy_num_list(&e->ranges, ranges, err)) {
        free_entry(e);
        *err = QSK_ERR_NO_MEMORY;
        return nullptr;
    }
    return e;
}

// Inserts e in list order; an entry for the same day there is a conflict.
bool insert(qsk_bw_list *list, qsk_bw_entry *e, int *err)
{
    // Walking the address of the link rather than the entry lets the same two assignments insert
    // at the head, in the middle or at the end.
    qsk_bw_entry **at = &list->next;
    for (; *at != nullptr; at = &(*at)->next) {
        qsk_bw_entry *o = *at;
        if (rank(o->day_kind) > rank(e->day_kind)) break;
        if (o->day_kind != e->day_kind) continue;
        qsk_day a = day_of(e), b = day_of(o);
        int c = qsk__day_cmp(e->day_kind, &a, o->day_kind, &b);
        if (c == 0) {
            // Insert takes ownership of e on both outcomes: it is linked or freed here. Callers
            // must not free or use e after a failure.
            free_entry(e);
            return fail(err, QSK_ERR_WINDOW_CONFLICT) != 0;
        }
        if (c < 0) break;
    }
    e->next = *at;
    *at = e;
    return true;
}

// Ranges are stored flat as start, end, start, end, so the loop steps by two: values 0, 3600,
// 7200, 10800 give two calls. Null ranges add nothing and succeed. If a later pair fails, the
// pairs before it stay added.
bool add_ranges(cvu_num_list **to, const cvu_num_list *ranges, int *err)
{
    for (int i = 0; ranges != nullptr && i + 1 < ranges->count; i += 2)
        if (!cvu__add_to_range_list(to, ranges->values[i], ranges->values[i + 1], err)) return false;
    return true;
}

// Takes the pairs out one at a time. The list is tested before each pair, so once it is null the
// remaining pairs are skipped and the call still succeeds.
bool remove_ranges(cvu_num_list **from, const cvu_num_list *ranges, int *err)
{
    for (int i = 0; ranges != nullptr && i + 1 < ranges->count; i += 2)
        if (*from != nullptr &&
            !cvu__remove_from_range_list(from, ranges->values[i], ranges->values[i + 1], err))
            return false;
    return true;
}

// Deletes the entries for which drop says so.
template <typename Drop> void drop_entries(qsk_bw_list *list, Drop drop)
{
    // The link moves on only when an entry is kept. After a removal it already points to the next
    // entry, so neighbouring entries can be dropped in one pass.
    for (qsk_bw_entry **at = &list->next; *at != nullptr;) {
        if (drop(*at)) {
            qsk_bw_entry *gone = *at;
            *at = gone->next;
            free_entry(gone);
        } else {
            at = &(*at)->next;
        }
    }
}

// Returns a snapshot, so callers can insert split entries into the list while looping without
// visiting the new ones. The pointers hold only as long as no entry in the snapshot is freed.
std::vector<qsk_bw_entry *> weekday_entries(qsk_bw_list *list)
{
    std::vector<qsk_bw_entry *> out;
    for (qsk_bw_entry *e = list->next; e != nullptr; e = e->next)
        if (e->day_kind == QSK_DAY_WEEKDAYS) out.push_back(e);
    return out;
}

// The policy values of one window.
struct Policy {
    // Identifies the policy to cvcf__set_explicit; field selects the matching text list in the
    // scheduler record.
    int param;
    tx_text_list *cvcf_scheduler_record::*field;
};
const Policy kBackup{CVCF_P_BACKUP_WINDOW, &cvcf_scheduler_record::backup_window};
const Policy kDuplication{CVCF_P_DUPLICATION_WINDOW, &cvcf_scheduler_record::duplication_window};

// The result points into the configuration record, so callers must not free it. It can be null on
// success, which they treat as no values.
bool values_of(const Policy &p, const tx_text_list **values, int *err)
{
    void *record = nullptr;
    if (!cvcf__get_class(CVCF_CLASS_SCHEDULER, 0, &record, err)) return false;
    *values = static_cast<cvcf_scheduler_record *>(record)->*p.field;
    return true;
}

// Returns 0 only when the record cannot be read. A bad value still gives 1, with the first such
// error in first_error and the usable entries in list.
int get_windows(const Policy &p, qsk_bw_list *list, int *first_error, int *err)
{
    *err = 0;
    *first_error = 0;
    // The old contents are freed first, so the list must be initialised, for example zeroed,
    // before the first call.
    qsk__free_bw_list(list);
    const tx_text_list *values = nullptr;
    if (!values_of(p, &values, err)) return 0;
    for (int i = 0; values != nullptr && i < values->count; ++i) {
        std::string v = values->entries[i];
        // A value is a range word followed by days. For the single word "none", first is "none"
        // and rest is empty, so no day is parsed and no entry results. That is how the marker
        // stored by set_windows reads back as an empty list.
        size_t start = v.find_first_not_of(" \t");
        if (start == std::string::npos) continue;
        size_t end = v.find_first_of(" \t", start);
        std::string first = v.substr(start, end == std::string::npos ? std::string::npos : end - start);
        std::string rest = end == std::string::npos ? std::string() : v.substr(end);
        cvu_num_list *ranges = nullptr;
        int e = 0;
        if (first != "none" && !cvu__parse_time_ranges(first.c_str(), 0, &ranges, &e)) {
            if (*first_error == 0) *first_error = e;
            continue;
        }
        // A value that does not parse leaves the rest of the list as read.
        qsk_bw_list one{};
        char bad[64];
        if (!qsk__parse_bw_desc(rest.c_str(), ranges, &one, bad, sizeof bad, &e)) {
            if (*first_error == 0) *first_error = e;
        } else {
            // Entries are added one by one without merging, so a day that conflicts with an
            // earlier value is reported while the earlier entry stays. qsk__add_bw_desc copies the
            // ranges, which is why each n is freed here.
            for (qsk_bw_entry *n = one.next; n != nullptr;) {
                qsk_bw_entry *next = n->next;
                n->next = nullptr;
                qsk_day d = day_of(n);
                int ae = 0;
                if (!qsk__add_bw_desc(n->day_kind, &d, n->ranges, 0, list, &ae) && *first_error == 0)
                    *first_error = ae;
                free_entry(n);
                n = next;
            }
        }
        cvu__free_num_list(&ranges);
    }
    return 1;
}

int set_windows(const Policy &p, const qsk_bw_entry *first, int *err)
{
    *err = 0;
    void *record = nullptr;
    if (!cvcf__get_class(CVCF_CLASS_SCHEDULER, 0, &record, err) ||
        !cvcf__set_explicit(p.param, 1, err))
        return 0;
    tx_text_list **values = &(static_cast<cvcf_scheduler_record *>(record)->*p.field);
    bool ok = true;
    for (const qsk_bw_entry *e = first; ok && e != nullptr; e = e->next) {
        int pairs = e->ranges != nullptr ? e->ranges->count / 2 : 0;
        // A count of 4 means two pairs and room for two range texts plus the terminator. With no
        // pairs the buffer has 5 + 1 = 6 bytes, enough for a word such as "none".
        std::vector<char> text(static_cast<size_t>(pairs > 0 ? pairs * CVU_TIME_RANGE_TEXT_MAX : 5) + 1);
        char day[CVU_DAYS_TEXT_MAX];
        qsk_day d = day_of(e);
        std::string value = cvu__time_ranges_to_text(e->ranges, text.data());
        value += " ";
        value += qsk__day_to_text(e->day_kind, &d, day) != nullptr ? day : "";
        ok = tx__add_to_text_list(values, value.c_str(), 0, err) != 0;
    }
    // An empty list is stored as a lone "none", which any_windows recognises as having no windows.
    if (ok && first == nullptr) ok = tx__add_to_text_list(values, "none", 0, err) != 0;
    if (ok && cvcf__update_class(CVCF_CLASS_SCHEDULER, err)) return 1;
    // The error is saved across the cleanup so that the caller gets the cause of the failure.
    int e = *err;
    cvcf__free_some_class_data(CVCF_CLASS_SCHEDULER);
    *err = e;
    return 0;
}

// Looks only at the raw text and parses nothing: "none" with a day after it counts as a window,
// and so does a value that would not parse. A failed read counts as no windows.
int any_windows(const Policy &p)
{
    const tx_text_list *values = nullptr;
    int err = 0;
    if (!values_of(p, &values, &err) || values == nullptr || values->count == 0) return 0;
    return !(values->count == 1 && std::strcmp(values->entries[0], "none") == 0);
}

// The caller owns the ranges and must free them. Success with null ranges means either that no
// entry matches the day or that the matching entry has no ranges.
int today(const Policy &p, int seconds, cvu_num_list **ranges, int *err)
{
    *err = 0;
    *ranges = nullptr;
    qsk_bw_list list{};
    int first_error = 0;
    bool read = get_windows(p, &list, &first_error, err) != 0;
    // An error alongside at least one usable entry is ignored and the lookup goes on. With nothing
    // usable, the caller gets the range 0 to 86400 as well as the error, so ranges can be set even
    // when 0 is returned.
    if (!read || (first_error != 0 && list.next == nullptr)) {
        int code = read ? first_error : *err;
        qsk__free_bw_list(&list);
        int e = 0;
        cvu__add_to_range_list(ranges, 0, kWholeDay, &e);
        return fail(err, code);
    }
    ti_ymdhms t{};
    ti__sec_to_ymdhms(seconds, &t);
    // Day 0 gives 4. Counted from 1 January 1970, a Thursday, this makes Sunday 0 and Saturday 6.
    // The mask test below then uses 0x40 for Sunday, 0x40 >> 4 = 0x04 for Thursday and 0x01 for
    // Saturday.
    int weekday = static_cast<int>(((seconds / 86400) % 7 + 4) % 7);
    int ok = 1;
    for (const qsk_bw_entry *e = list.next; e != nullptr; e = e->next) {
        bool match = (e->day_kind == QSK_DAY_DATE && e->value == t.year && e->month == t.month &&
                      e->day == t.day) ||
                     (e->day_kind == QSK_DAY_YEAR_DATE && e->month == t.month && e->day == t.day) ||
                     (e->day_kind == QSK_DAY_WEEKDAYS && (e->value & (0x40 >> weekday)) != 0);
        if (match) {
            if (e->ranges != nullptr && !cvu__copy_num_list(ranges, e->ranges, err)) ok = 0;
            // Stopping at the first match lets an exact date override a yearly date, and either
            // override the weekdays. An exact date without ranges therefore closes that day even
            // if its weekday has a window.
            break;
        }
    }
    qsk__free_bw_list(&list);
    return ok;
}

} // namespace

// Leaves the head null, so the list can be reused or freed again. The list structure itself stays
// with the caller.
void qsk__free_bw_list(qsk_bw_list *list)
{
    while (list->next != nullptr) {
        qsk_bw_entry *e = list->next;
        list->next = e->next;
        free_entry(e);
    }
}

// Returns -1, 0 or 1 within one kind and 2 for different kinds, so a nonzero result means "not the
// same day" and only results within one kind give an order.
int qsk__day_cmp(int kind, const qsk_day *a, int other_kind, const qsk_day *b)
{
    if (kind != other_kind) return 2;
    auto cmp = [](int x, int y) { return x < y ? -1 : x > y ? 1 : 0; };
    switch (kind) {
    case QSK_DAY_DATE:
        if (int c = cmp(a->value, b->value); c != 0) return c;
        [[fallthrough]];
    case QSK_DAY_YEAR_DATE:
        if (int c = cmp(a->month, b->month); c != 0) return c;
        return cmp(a->day, b->day);
    default:
        return cmp(b->value, a->value); // larger masks first
    }
}

// The buffer must hold CVU_DAYS_TEXT_MAX bytes. Month 3, day 5 becomes "03/05"; the slash is what
// qsk__parse_bw_desc uses to tell a date from weekday names. An unknown kind gives null and an
// empty buffer.
char *qsk__day_to_text(int kind, const qsk_day *day, char *buf)
{
    buf[0] = '\0';
    switch (kind) {
    case QSK_DAY_WEEKDAYS:
        return cvu__get_days_from_mask(day->value, kDayTextForm, buf);
    case QSK_DAY_YEAR_DATE:
        std::snprintf(buf, CVU_DAYS_TEXT_MAX, "%02d/%02d", day->month, day->day);
        return buf;
    case QSK_DAY_DATE:
        std::snprintf(buf, CVU_DAYS_TEXT_MAX, "%04d/%02d/%02d", day->value, day->month, day->day);
        return buf;
    default:
        return nullptr;
    }
}

// Adds each word of days to list with the same ranges, which stay with the caller. Empty or null
// days succeed without adding anything. Any failure empties the whole list, including entries
// present before the call, so callers that must keep earlier entries pass a separate list.
int qsk__parse_bw_desc(const char *days, const cvu_num_list *ranges, qsk_bw_list *list, char *bad,
                       int bad_size, int *err)
{
    *err = 0;
    if (bad != nullptr && bad_size > 0) bad[0] = '\0';
    std::string text = days != nullptr ? days : "";
    for (char &c : text)
        if (c == ',') c = ' ';
    size_t at = 0;
    auto failed = [&](const std::string &word, int code) {
        qsk__free_bw_list(list);
        // The word is reported only if it fits whole with its terminator; otherwise bad stays
        // empty rather than holding a cut-off word.
        if (bad != nullptr && static_cast<int>(word.size()) < bad_size)
            std::snprintf(bad, static_cast<size_t>(bad_size), "%s", word.c_str());
        return fail(err, code);
    };
    while ((at = text.find_first_not_of(" \t", at)) != std::string::npos) {
        size_t end = text.find_first_of(" \t", at);
        std::string word = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
        at = end == std::string::npos ? text.size() : end;
        if (word.size() > kDayWordMax) return failed(word, QSK_ERR_TOKEN_TOO_LONG);
        int y = 0, m = 0, d = 0, fields = 0, kind = QSK_DAY_WEEKDAYS, e = 0;
        qsk_day day{};
        if (word.find('/') != std::string::npos) {
            if (!cvu__decode_date(word.c_str(), 0, &y, &m, &d, &fields)) return failed(word, QSK_ERR_BAD_DAY);
            // Two fields mean a date that recurs every year, stored with year 0; three mean one
            // exact date.
            kind = fields == 3 ? QSK_DAY_DATE : QSK_DAY_YEAR_DATE;
            day = qsk_day{static_cast<int16_t>(fields == 3 ? y : 0), static_cast<int16_t>(m),
                          static_cast<int16_t>(d), 0};
        } else {
            int mask = 0;
            if (!cvu__get_days_from_string(word.c_str(), &mask, nullptr, 0, &e))
                return failed(word, e);
            day.value = static_cast<int16_t>(mask);
        }
        if (!qsk__add_bw_desc(kind, &day, ranges, 0, list, &e)) return failed(word, e);
    }
    return 1;
}

// Without merge, a day already listed must have equal ranges or the call is a conflict. With
// merge, the new ranges are added to those the day has. The ranges are copied, never taken over.
int qsk__add_bw_desc(int kind, const qsk_day *day, const cvu_num_list *ranges, int merge,
                     qsk_bw_list *list, int *err)
{
    *err = 0;
    if (kind != QSK_DAY_WEEKDAYS) {
        for (qsk_bw_entry *e = list->next; e != nullptr; e = e->next) {
            qsk_day d = day_of(e);
            if (qsk__day_cmp(kind, day, e->day_kind, &d) != 0) continue;
            if (merge) return add_ranges(&e->ranges, ranges, err) ? 1 : 0;
            return cvu__equiv_num_list(e->ranges, ranges) ? 1 : fail(err, QSK_ERR_WINDOW_CONFLICT);
        }
        qsk_bw_entry *n = make_entry(kind, *day, ranges, err);
        return n != nullptr && insert(list, n, err) ? 1 : 0;
    }
    int mask = day->value & CVU_ALL_DAYS;
    if (mask == 0) return 1;
    std::vector<qsk_bw_entry *> same = weekday_entries(list);
    if (!merge) {
        // The loop checks every weekday entry before changing one, so a conflict leaves the list
        // as it was. If an entry has equal ranges, the days join it: 0x20 plus 0x10 becomes one
        // entry with 0x30.
        qsk_bw_entry *equal = nullptr;
        for (qsk_bw_entry *e : same) {
            if (cvu__equiv_num_list(e->ranges, ranges)) equal = equal != nullptr ? equal : e;
            else if ((e->value & mask) != 0) return fail(err, QSK_ERR_WINDOW_CONFLICT);
        }
        if (equal != nullptr) {
            equal->value = static_cast<int16_t>(equal->value | mask);
            return 1;
        }
    } else {
        for (qsk_bw_entry *e : same) {
            int shared = e->value & mask;
            if (shared == 0) continue;
            if ((e->value & ~mask) == 0) {
                if (!add_ranges(&e->ranges, ranges, err)) return 0;
            } else {
                // Only some of this entry's days are affected, so those are split off. With value
                // 0x3E and mask 0x06, a new entry for 0x06 gets the old ranges plus the new ones,
                // and the old entry keeps 0x38. The copy is completed before e changes, so a
                // failure there leaves e intact.
                qsk_day split{static_cast<int16_t>(shared), 0, 0, 0};
                qsk_bw_entry *n = make_entry(QSK_DAY_WEEKDAYS, split, e->ranges, err);
                if (n == nullptr) return 0;
                if (!add_ranges(&n->ranges, ranges, err)) {
                    free_entry(n);
                    return 0;
                }
                e->value = static_cast<int16_t>(e->value & ~shared);
                if (!insert(list, n, err)) return 0;
            }
            // Days handled here leave the mask, and what remains after the loop has no entry yet.
            // It gets a new one with just the given ranges.
            mask &= ~shared;
            if (mask == 0) return 1;
        }
    }
    qsk_day d{static_cast<int16_t>(mask), 0, 0, 0};
    qsk_bw_entry *n = make_entry(QSK_DAY_WEEKDAYS, d, ranges, err);
    return n != nullptr && insert(list, n, err) ? 1 : 0;
}

// Null ranges remove the days entirely; otherwise only those ranges are taken out. With missing_ok
// set, days that are not listed are passed over.
int qsk__rm_bw_desc(int kind, const qsk_day *day, const cvu_num_list *ranges, int missing_ok,
                    qsk_bw_list *list, int *err)
{
    *err = 0;
    if (kind != QSK_DAY_WEEKDAYS) {
        for (qsk_bw_entry **at = &list->next; *at != nullptr; at = &(*at)->next) {
            qsk_day d = day_of(*at);
            if (qsk__day_cmp(kind, day, (*at)->day_kind, &d) != 0) continue;
            if (ranges != nullptr && !remove_ranges(&(*at)->ranges, ranges, err)) return 0;
            // A date whose last range has gone is deleted, rather than kept as a date without
            // ranges.
            if (ranges == nullptr || (*at)->ranges == nullptr) {
                qsk_bw_entry *gone = *at;
                *at = gone->next;
                free_entry(gone);
            }
            return 1;
        }
        return missing_ok ? 1 : fail(err, QSK_ERR_WINDOW_NOT_FOUND);
    }
    int mask = day->value & CVU_ALL_DAYS;
    std::vector<qsk_bw_entry *> same = weekday_entries(list);
    int covered = 0;
    for (qsk_bw_entry *e : same)
        covered |= e->value;
    // Checked before any change, so a request naming even one unlisted weekday leaves the list
    // untouched.
    if (!missing_ok && (mask & ~covered) != 0) return fail(err, QSK_ERR_WINDOW_NOT_FOUND);
    for (qsk_bw_entry *e : same) {
        int shared = e->value & mask;
        if (shared == 0) continue;
        if (ranges == nullptr) {
            e->value = static_cast<int16_t>(e->value & ~shared);
        } else if ((e->value & ~mask) == 0) {
            if (!remove_ranges(&e->ranges, ranges, err)) return 0;
        } else {
            // The entry also covers days outside the request, so the affected days move to a copy
            // that loses the ranges while e keeps its own for the others. The mask is not reduced
            // in this loop, so the snapshot is what keeps the new entry from being processed a
            // second time.
            qsk_day split{static_cast<int16_t>(shared), 0, 0, 0};
            qsk_bw_entry *n = make_entry(QSK_DAY_WEEKDAYS, split, e->ranges, err);
            if (n == nullptr) return 0;
            if (!remove_ranges(&n->ranges, ranges, err)) {
                free_entry(n);
                return 0;
            }
            e->value = static_cast<int16_t>(e->value & ~shared);
            if (!insert(list, n, err)) return 0;
        }
    }
    // Entries left without days are deleted only now, because the loop above still needed the
    // pointers in its snapshot.
    drop_entries(list, [](const qsk_bw_entry *e) {
        return e->day_kind == QSK_DAY_WEEKDAYS && (e->value & CVU_ALL_DAYS) == 0;
    });
    drop_entries(list, [](const qsk_bw_entry *e) {
        return e->day_kind == QSK_DAY_WEEKDAYS && e->ranges == nullptr;
    });
    return 1;
}

int qsk__get_bw(qsk_bw_list *list, int *first_error, int *err)
{
    return get_windows(kBackup, list, first_error, err);
}
int qsk__get_dw(qsk_bw_list *list, int *first_error, int *err)
{
    return get_windows(kDuplication, list, first_error, err);
}
// A null first is valid and stores the state of having no windows.
int qsk__set_bw(const qsk_bw_entry *first, int *err)
{
    return set_windows(kBackup, first, err);
}
int qsk__set_dw(const qsk_bw_entry *first, int *err)
{
    return set_windows(kDuplication, first, err);
}
int qsk__any_backup_windows(void)
{
    return any_windows(kBackup);
}
int qsk__any_duplication_windows(void)
{
    return any_windows(kDuplication);
}
// Free the ranges after a failure too, since the whole-day fallback may have been set.
int qsk__bw_today(int seconds, cvu_num_list **ranges, int *err)
{
    return today(kBackup, seconds, ranges, err);
}
int qsk__dw_today(int seconds, cvu_num_list **ranges, int *err)
{
    return today(kDuplication, seconds, ranges, err);
}
