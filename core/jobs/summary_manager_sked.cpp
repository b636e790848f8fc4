/* The scheduler's side of summaries: their files, the loaded list, today's
 * times and the control file that records each generation. */
#include "core/jobs/summary_manager.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "core/config/configuration.h"
#include "core/internal/wall_clock.h"
#include "core/jobs/internal/summary_manager_internal.h"
#include "core/messaging/connection_manager.h"
#include "core/util/utilities.h"
#include "platform/time/time_calendar.h"

using kd::qsm::QsmModule;

namespace
{

constexpr int kNoLinger = 0;

// The last generation time of the control file's last "last summary time"
// line; 0 when the file or such a line cannot be read.
int read_last_gen(const qsm_summary *s)
{
    char leaf[QSM_LEAF_MAX];
    qsm__bs_leaf(0, s->header.name, leaf);
    cvcf_cached_file *file = nullptr;
    int err = 0;
    if (!cvcf__cache_file(&cvd__admin_cdesc, CVCF_NK_SUMMARY_LOG, leaf, &file, &err)) return 0;
    tx_text_list *values = nullptr;
    int seconds = 0;
    if (cvcf__read_cp_lines(file, CVCF_P_LAST_SUMMARY_TIME, &values, 0, &err) && values != nullptr &&
        values->count > 0) {
        // When the file holds several such lines, the last one counts.
        std::string value = values->entries[values->count - 1];
        // Keeps the number and drops the local time that qsm__update_last_gen puts behind it:
        // "86400 (1970/01/02.00:00:00 LT)" gives "86400". A value without blanks is used whole.
        std::string first = value.substr(0, value.find_first_of(" \t"));
        int v = 0;
        if (!first.empty() && cvu__decode_dec(first.c_str(), &v)) seconds = v;
    }
    tx__free_text_list(&values);
    cvcf__free_cached_file(file, kNoLinger, &err);
    return seconds;
}

} // namespace

void kd::qsm::free_loaded(State &s)
{
    while (s.loaded != nullptr) {
        // The link is read before its summary is freed. Pointers handed out by qsm__get_bs_thread
        // or qsm__earliest_bs_today are dead after this.
        qsm_summary *next = s.loaded->next_loaded;
        qob__free(&s.loaded->header);
        s.loaded = next;
    }
}

// The buffer must have QSM_LEAF_MAX bytes whatever the name. "sum.", ".data" and the terminator
// take 10 of the 16 bytes allowed beyond the name.
char *qsm__bs_leaf(int data, const char *name, char *buf)
{
    const char *kind = data ? "data" : "ctl";
    if (name == nullptr || name[0] == '\0')
        std::snprintf(buf, QSM_LEAF_MAX, "sum.%s", kind);
    else
        std::snprintf(buf, QSM_LEAF_MAX, "sum.%s.%s", name, kind);
    return buf;
}

int qsm__bs_path(const qsm_summary *summary, char *path, int size, int *err)
{
    char leaf[QSM_LEAF_MAX];
    qsm__bs_leaf(1, summary->header.name, leaf);
    return cvcf__build_name(CVCF_NK_SUMMARY_LOG, leaf, path, size, CVCF_CREATE, err);
}

int qsm__load_one_bs(const char *name, qsm_summary **summary, int *err)
{
    qob_object *o = nullptr;
    *summary = nullptr;
    if (!qob__fetch_by_name(QOB_TYPE_SUMMARY, name, &o, err)) return 0;
    *summary = reinterpret_cast<qsm_summary *>(o);
    return 1;
}

int qsm__load_bs(int *err)
{
    *err = 0;
    kd::qsm::State *s = QsmModule::state();
    if (s == nullptr) return *err = QOB_ERR_NOT_REGISTERED, 0;
    // The old list goes before the enumeration, so a failure there leaves an empty list.
    kd::qsm::free_loaded(*s);
    qob_object_list *list = nullptr;
    if (!qob__enum(QOB_TYPE_SUMMARY, nullptr, 0, &list, err)) return 0;
    for (int i = 0; list != nullptr && i < list->count; i++) {
        qob_object *o = nullptr;
        // If a fetch fails, the summaries already linked keep 0 as their next time, so
        // qsm__earliest_bs_today offers none of them.
        if (!qob__fetch_by_uuid(QOB_TYPE_SUMMARY, &list->entries[i].uuid, &o, err)) {
            qob__free_object_list(list);
            return 0;
        }
        auto *summary = reinterpret_cast<qsm_summary *>(o);
        summary->next_loaded = s->loaded;
        summary->last_gen = 0;
        summary->next_gen = 0;
        s->loaded = summary;
    }
    qob__free_object_list(list);
    for (qsm_summary *summary = s->loaded; summary != nullptr; summary = summary->next_loaded)
        summary->last_gen = read_last_gen(summary);
    // Must follow the reading of the last times: with those still 0, a report already made today
    // would be scheduled again.
    qsm__sked_bs();
    return 1;
}

void qsm__sked_bs(void)
{
    kd::qsm::State *s = QsmModule::state();
    if (s == nullptr) return;
    int now = kd::wall_now();
    int local = ti__utc_to_local(now);
    int midnight = kd::local_midnight(local);
    // Weekdays count from Sunday as 0, so Wednesday (3) gives 0x08 and Saturday (6) gives 0x01.
    uint32_t today = 0x40u >> kd::local_weekday(local);
    for (qsm_summary *summary = s->loaded; summary != nullptr; summary = summary->next_loaded) {
        // A time that has passed is kept, so a report that is overdue is not lost. After producing
        // it, next_gen must be set to 0 before a new time can be worked out.
        if (summary->next_gen != 0 && summary->next_gen < now) continue;
        // Midnight's UTC instant plus the time would be an hour off on the
        // days the clocks change: the local time is turned into UTC instead.
        int candidate = (summary->days & today) != 0 ? ti__local_to_utc(midnight + summary->time) : 0;
        // With a candidate of 1000000, a last generation at 990000 makes it due and one at 1000005
        // gives 0. A candidate already past still counts, so a time missed earlier today is caught
        // up. On other days the candidate is 0 and so is the result.
        summary->next_gen = summary->last_gen < candidate ? candidate : 0;
    }
}

qsm_summary *qsm__earliest_bs_today(void)
{
    kd::qsm::State *s = QsmModule::state();
    qsm_summary *best = nullptr;
    for (qsm_summary *summary = s != nullptr ? s->loaded : nullptr; summary != nullptr;
         summary = summary->next_loaded)
        if (summary->next_gen != 0 && (best == nullptr || summary->next_gen < best->next_gen))
            best = summary;
    return best;
}

// Records last_gen as it stands in the summary, so the caller sets it beforehand.
int qsm__update_last_gen(const qsm_summary *summary, int *err)
{
    *err = 0;
    char leaf[QSM_LEAF_MAX];
    qsm__bs_leaf(0, summary->header.name, leaf);
    ti_ymdhms t{};
    ti__sec_to_ymdhms(ti__utc_to_local(summary->last_gen), &t);
    char line[256];
    std::snprintf(line, sizeof line, "%s: %d (%04d/%02d/%02d.%02d:%02d:%02d LT)",
                  cvcf__param_to_tag(CVCF_P_LAST_SUMMARY_TIME), summary->last_gen, t.year, t.month,
                  t.day, t.hour, t.minute, t.second);
    // Takes the errors of the create and of the final release, so that neither replaces the one
    // reported in *err.
    int e = 0;
    // An existing file is what the next steps expect.
    cvcf__fileop(&cvd__admin_cdesc, CVCF_FILEOP_CREATE, CVCF_NK_SUMMARY_LOG, leaf, 0, &e);
    cvcf_cached_file *file = nullptr;
    if (!cvcf__cache_file(&cvd__admin_cdesc, CVCF_NK_SUMMARY_LOG, leaf, &file, err)) return 0;
    // The old contents are dropped before the insert, or the new line would go with them.
    cvcf__inv_file_data(file);
    int ok = cvcf__insert_line(file, line, err) && cvcf__update(file, err);
    cvcf__free_cached_file(file, kNoLinger, &e);
    return ok;
}

// Gives the list itself, not a copy: the summaries stay owned by the module.
qsm_summary *qsm__get_bs_thread(void)
{
    kd::qsm::State *s = QsmModule::state();
    return s != nullptr ? s->loaded : nullptr;
}
