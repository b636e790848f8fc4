/* The activity summary report: the scheduler's jobs that a summary selects,
 * in four sections, written into the summary's data file. */
#include "core/tools/tools.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "core/config/configuration.h"
#include "core/internal/wall_clock.h"
#include "core/jobs/dataset_manager.h"
#include "core/jobs/job_manager.h"
#include "core/jobs/summary_manager.h"
#include "core/messaging/connection_manager.h"
#include "core/objects/object_store.h"
#include "core/util/utilities.h"
#include "platform/logs/terminal_output.h"
#include "platform/text/uuid.h"
#include "platform/time/time_calendar.h"

namespace
{

// Builds the report as a list of text lines and writes them to a new file on the administrative
// server. qtl__make_bs works out the time span, enumerates the scheduler's jobs and keeps those
// that fit the summary's kinds, origins, hosts and span. Each kept job becomes an Entry whose word
// says in which sections it appears; a subordinate job lends its section bits to the parent found
// for it. The sections are then laid out by job_lines, and the file is touched only when all lines
// are ready.
constexpr int kErrorLevel = 7;
constexpr int kTraceLevel = 0;
constexpr int kNoLinger = 0;

// Section bits of a job's word, and where the job stands.
constexpr unsigned kPending = 0x01, kActive = 0x02, kDependent = 0x04, kSucceeded = 0x08,
                   kFailed = 0x10, kTopLevel = 0x1000, kUnderParent = 0x2000;

constexpr int kSections = 4;
// Indexed by section number, 0 to 3. kDependent has no section, so a job that waits for its
// subordinate jobs is listed only through the bits they lend it.
constexpr unsigned kSectionBits[kSections] = {kPending, kActive, kSucceeded, kFailed};

// Each heading must have exactly three lines, as qtl__make_bs copies three. The column widths are
// repeated in the formats of lead() and job_lines(): 18 for the id, 1 for the marker, 16 for a
// time, 24 for the content.
const char *const kHeadI[] = {
    "                   Scheduled or     Content or",
    "Job ID            *Introduced at    *Catalog Backup          Reason pending",
    "------------------ ---------------- ------------------------ ------------------------"};
const char *const kHeadII[] = {
    "                   Scheduled or                      Content or",
    "Job ID            *Introduced at    Started at       *Catalog Backup",
    "------------------ ---------------- ---------------- ------------------------"};
const char *const kHeadIII[] = {
    "                   Scheduled or                      Content or               Backup   File "
    "Volume IDs",
    "Job ID            *Introduced at    Completed at     *Catalog Backup          Size        # "
    "(Barcodes)",
    "------------------ ---------------- ---------------- ------------------------ --------- --- "
    "--------------"};
const char *const kHeadIV[] = {
    kHeadI[0], "Job ID            *Introduced at    *Catalog Backup          Status", kHeadI[2]};

// One job of the enumeration: its record (owned when read from its file)
// and its word.
struct Entry {
    // Entries are copied freely and have no destructor; the record is released by free_entries, or
    // at once when the job is rejected.
    rj_job *job = nullptr;
    bool owned = false;
    unsigned word = 0;
};

// The attribute lets the compiler check the arguments against the format string.
std::string format(const char *f, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char *f, ...)
{
    // Longer text is cut to 2047 characters and the terminator.
    char buf[2048];
    va_list args;
    va_start(args, f);
    std::vsnprintf(buf, sizeof buf, f, args);
    va_end(args);
    return buf;
}

// A UTC time as the report shows it, in local time.
std::string when(int t)
{
    ti_ymdhms x{};
    ti__sec_to_ymdhms(ti__utc_to_local(t), &x);
    // Always 16 characters for a four-digit year, the width of the time columns.
    return format("%04d/%02d/%02d.%02d:%02d", x.year, x.month, x.day, x.hour, x.minute);
}

// Takes a local time, unlike when(), which takes UTC and converts it itself.
std::string weekday_and_time(int local)
{
    char day[16];
    ti_ymdhms x{};
    ti__sec_to_ymdhms(local, &x);
    return format("%s, %04d/%02d/%02d.%02d:%02d",
                  ti__weekday_to_ascii(kd::local_weekday(local), day, 0), x.year, x.month, x.day,
                  x.hour, x.minute);
}

// Names what the summary covers. A phrase is added when both its kind and its origin are set:
// backups with both origins give ", scheduled backups, user backups", while backups without an
// origin give nothing. Each phrase begins with a comma and a blank, which the caller cuts off the
// front.
std::string contents(uint32_t f)
{
    struct Phrase {
        uint32_t kind, origin;
        const char *text;
    };
    static const Phrase phrases[] = {
        {QSM_FLAG_BACKUPS, QSM_FLAG_SCHEDULED, ", scheduled backups"},
        {QSM_FLAG_BACKUPS, QSM_FLAG_USER, ", user backups"},
        {QSM_FLAG_RESTORES, QSM_FLAG_USER, ", user restores"},
        {QSM_FLAG_CATALOG, QSM_FLAG_SCHEDULED, ", scheduled catalog backups"},
        {QSM_FLAG_CATALOG, QSM_FLAG_USER, ", user catalog backups"},
        {QSM_FLAG_DUPLICATIONS, QSM_FLAG_SCHEDULED, ", scheduled duplications"},
        {QSM_FLAG_DUPLICATIONS, QSM_FLAG_USER, ", user duplications"},
        {QSM_FLAG_MEDIA_MOVEMENTS, QSM_FLAG_SCHEDULED, ", scheduled media movements"},
    };
    std::string list;
    for (const Phrase &p : phrases)
        if ((f & p.kind) != 0 && (f & p.origin) != 0) list += p.text;
    // The two additions below only qualify a kind, so on their own they leave the list empty.
    if (list.empty()) return list;
    if (f & QSM_FLAG_SUBJOBS) list += ", subordinate jobs";
    if (f & QSM_FLAG_SUPERSEDED) list += ", superseded jobs";
    return list;
}

// The start of the span as a local time.
int span_start_local(const qsm_summary *s, int now_local)
{
    if (s->span_mode == QSM_SPAN_SINCE) {
        int back = 0;
        if (s->span_unit == QSM_SPAN_YESTERDAY)
            back = 1;
        else if (s->span_unit >= 1 && s->span_unit <= 7) {
            // Days back to the latest weekday span_unit, which counts from 1 while the weekday of
            // today counts from 0. With today 2 and span_unit 6, 2 - 6 + 1 is -3, and adding 7
            // gives 4 days back; with span_unit 3 it is 0, which means today.
            back = kd::local_weekday(now_local) - s->span_unit + 1;
            if (back < 0) back += 7;
        }
        // span_value is in seconds after midnight: 4 days back with 28800 gives 08:00 on that day.
        return kd::local_midnight(now_local) - back * 86400 + s->span_value;
    }
    if (s->span_mode == QSM_SPAN_LAST && s->span_unit != CVU_UNIT_DISABLED) {
        int start = now_local;
        ti__adjust_time(now_local, TI_SUBTRACT, s->span_unit, s->span_value, &start);
        return start;
    }
    // Without a usable span the report goes on from the last one. last_gen is UTC, hence the
    // conversion.
    return ti__utc_to_local(s->last_gen);
}

bool admitted_kind(const rj_job *j, uint32_t f)
{
    uint32_t need = 0;
    // Dataset jobs and the backups they lead to share one flag. A job type not listed here never
    // gets into the report.
    switch (j->job_type) {
    case RJ_TYPE_DATASET:
    case RJ_TYPE_BACKUP:
        need = QSM_FLAG_BACKUPS;
        break;
    case RJ_TYPE_RESTORE:
        need = QSM_FLAG_RESTORES;
        break;
    case RJ_TYPE_DB_BACKUP:
        need = QSM_FLAG_DB_BACKUPS;
        break;
    case RJ_TYPE_DB_RESTORE:
        need = QSM_FLAG_DB_RESTORES;
        break;
    case RJ_TYPE_DUPLICATION:
        need = QSM_FLAG_DUPLICATIONS;
        break;
    case RJ_TYPE_MEDIA_MOVEMENT:
        need = QSM_FLAG_MEDIA_MOVEMENTS;
        break;
    default:
        return false;
    }
    if ((f & need) != 0) return true;
    // A catalog backup also gets in by its own flag, even when backups in general are not
    // selected.
    return rj__is_catalog_backup(j) && (f & QSM_FLAG_CATALOG) != 0;
}

uu_uuid host_by_name(const char *name, const uu_uuid &local)
{
    qob_object *o = nullptr;
    int e = 0;
    // A missing or unknown name counts as the local host, so the job can still be matched against
    // the host list.
    if (name == nullptr || !qob__fetch_by_name(QOB_TYPE_HOST, name, &o, &e)) return local;
    // The UUID is copied out before the object that holds it is freed.
    uu_uuid u = o->uuid;
    qob__free(o);
    return u;
}

uu_uuid job_host(const rj_job *j, const uu_uuid &local)
{
    // type_data may be cast only according to job_type, and without it no host is known, so the
    // local one is taken.
    if (j->type_data == nullptr) return local;
    switch (j->job_type) {
    case RJ_TYPE_BACKUP:
        return static_cast<const rj_bu_data *>(j->type_data)->host_uuid;
    case RJ_TYPE_DB_BACKUP:
        return static_cast<const rj_tb_data *>(j->type_data)->host_uuid;
    case RJ_TYPE_DB_RESTORE:
        return static_cast<const rj_tr_data *>(j->type_data)->host_uuid;
    case RJ_TYPE_RESTORE: {
        auto *re = static_cast<const rj_re_data *>(j->type_data);
        // A restore belongs to the host it writes to; the original host counts only when no
        // destination is given.
        return host_by_name(re->desthost != nullptr ? re->desthost : re->orighost, local);
    }
    // Job types without a host of their own are counted as the local host's.
    default:
        return local;
    }
}

bool host_listed(const tx_text_list *hosts, const uu_uuid &host)
{
    for (int i = 0; hosts != nullptr && i < hosts->count; i++) {
        uu_uuid u{};
        int e = 0;
        // An entry that can't be read as a UUID is passed over and matches nothing.
        if (uu__from_string(&u, hosts->entries[i], &e) && uu__compare(&u, &host) == 0) return true;
    }
    return false;
}

unsigned section_bits(int state)
{
    // These ranges rely on the numeric order of the RJ_STATE_ values. A new state put in the wrong
    // place would move its jobs to another section.
    if (state < RJ_STATE_READY) return kPending;
    if (state < RJ_STATE_DEPENDENT) return kActive;
    if (state < RJ_STATE_CANCELLED) return kDependent;
    if (state == RJ_STATE_SUCCEEDED || state == RJ_STATE_SUCCEEDED_PARTLY ||
        state == RJ_STATE_SUCCEEDED_WARNINGS)
        return kSucceeded;
    // A mixed result is listed among the successful and the unsuccessful jobs.
    if (state == RJ_STATE_MIXED) return kSucceeded | kFailed;
    // Whatever is left counts as unsuccessful, among it cancelled, expired and superseded jobs.
    return kFailed;
}

// Whether a is an ancestor of b: the same user and first number, and the
// first number where they differ is 0 in a.
bool ancestor(const rj_job *a, const rj_job *b)
{
    if (a->id == nullptr || b->id == nullptr) return false;
    auto user_of = [](const char *id) {
        // An id without a slash yields an empty user, so jobs without a user match each other.
        const char *slash = std::strchr(id, '/');
        return slash != nullptr ? std::string(id, static_cast<size_t>(slash - id)) : std::string();
    };
    std::string ua = user_of(a->id), ub = user_of(b->id);
    if (ua != ub || a->seq[0] != b->seq[0]) return false;
    // The first difference decides. 12,0,0 is an ancestor of 12,3,0 and of 12,3,1, and 12,3,0 is
    // one of 12,3,1; 12,3,0 and 12,4,0 are unrelated. Equal numbers fall through to false, so a
    // job is not its own ancestor.
    for (int i = 1; i < 3; i++)
        if (a->seq[i] != b->seq[i]) return a->seq[i] == 0;
    return false;
}

std::string host_name(const uu_uuid &u)
{
    char buf[QOB_TEXT_NAME_SIZE];
    return qob__text_name(QOB_TYPE_HOST, &u, buf);
}

// The text of the content column. The asterisk before a catalog backup is the one explained in the
// headings, and backups under a parent are indented to stand beneath its line.
std::string content(const rj_job *j, bool under_parent)
{
    const void *d = j->type_data;
    if (d == nullptr) return "";
    switch (j->job_type) {
    case RJ_TYPE_DATASET: {
        const char *n = static_cast<const rj_ds_data *>(d)->dsname;
        return format("dataset %s", n != nullptr ? n : "(null name)");
    }
    case RJ_TYPE_BACKUP: {
        std::string host = host_name(static_cast<const rj_bu_data *>(d)->host_uuid);
        if (rj__is_catalog_backup(j))
            return format("%s*catalog %s", under_parent ? "   " : "", host.c_str());
        return (under_parent ? "    host " : "backup host ") + host;
    }
    case RJ_TYPE_RESTORE: {
        const char *to = static_cast<const rj_re_data *>(d)->desthost;
        return to != nullptr && to[0] != '\0' ? format("restore to %s", to) : "restore";
    }
    case RJ_TYPE_DB_BACKUP: {
        static const char *const kinds[] = {"datafile backup", "incremental backup",
                                            "archivelog backup", "controlfile autobackup"};
        int t = static_cast<const rj_tb_data *>(d)->file_type;
        // file_type counts from 1, so 3 picks kinds[2], the archivelog backup. Values outside 1 to
        // 4 must not reach the array.
        return t >= 1 && t <= 4 ? kinds[t - 1] : "unknown backup";
    }
    case RJ_TYPE_DB_RESTORE: {
        std::string piece = static_cast<const rj_tr_data *>(d)->piecename;
        // Names of 15 characters or more shrink to 14, the first 3, three dots and the last 8:
        // abcdefghijklmnopqrst becomes abc...mnopqrst.
        if (piece.size() >= 15) piece = piece.substr(0, 3) + "..." + piece.substr(piece.size() - 8);
        return "restore piece '" + piece + "'";
    }
    case RJ_TYPE_MEDIA_MOVEMENT: {
        char buf[QOB_TEXT_NAME_SIZE];
        return format("media movement for location %s",
                      qob__text_name(QOB_TYPE_LOCATION,
                                     &static_cast<const rj_mm_data *>(d)->location, buf));
    }
    case RJ_TYPE_DUPLICATION: {
        const char *vid = static_cast<const rj_dp_data *>(d)->volume_vid;
        return vid[0] != '\0' ? format("duplication for %s", vid) : "";
    }
    default:
        return "";
    }
}

std::string state_text(const rj_job *j)
{
    char buf[RJ_CODE_BUF];
    switch (j->job_state) {
    case RJ_STATE_NULL: return "null";
    case RJ_STATE_PENDING_EXAM: return "awaiting examination by scheduler";
    case RJ_STATE_PENDING_AUTH: return "awaiting authorization by operator";
    case RJ_STATE_PENDING_ENABLE: return "awaiting enable by operator";
    case RJ_STATE_PENDING_TIME: return "awaiting run-time";
    case RJ_STATE_PENDING_PRED: return "awaiting completion of a preceding job";
    case RJ_STATE_PENDING_RESTOREDELAY: return "pending restore delay";
    case RJ_STATE_PENDING_RSRC: return "awaiting resource availability";
    case RJ_STATE_PENDING_VOL_RECALL: return "awaiting volume recall completion";
    case RJ_STATE_READY: return "ready to run";
    case RJ_STATE_RUNNING: return "running";
    case RJ_STATE_WAITING_FOR_USR_INPUT: return "waiting for user input";
    case RJ_STATE_DEPENDENT: return "awaiting completion of subordinate jobs";
    case RJ_STATE_CANCELLED: return "cancelled";
    case RJ_STATE_EXPIRED:
        return j->expire_time != 0 ? "expired at " + when(j->expire_time) : "expired";
    case RJ_STATE_SUCCEEDED: return "succeeded";
    case RJ_STATE_SUCCEEDED_PARTLY: return "partially succeeded";
    case RJ_STATE_FAILED:
        return j->fail_code != 0 ? std::string("failed - ") + er__get_error(j->fail_code) : "failed";
    case RJ_STATE_SUPERSEDED:
        return j->superseded_id != nullptr && j->superseded_id[0] != '\0'
                   ? std::string("superseded by ") + j->superseded_id
                   : "superseded by another job";
    case RJ_STATE_MIXED: return "mixed (succeeded/failed) results";
    // The text is copied into the returned string before buf goes away.
    case RJ_STATE_KILLED: return rj__encode_fail_code(RJ_STATE_KILLED, j->fail_code, buf);
    case RJ_STATE_UNSUCC_PRED: return "did not run because preceding job didn't succeed";
    case RJ_STATE_SUCCEEDED_WARNINGS: return "succeeded with warnings";
    default: return "?";
    }
}

// Takes kilobytes and returns 9 characters for usual sizes, the width of the size column. The
// limits are 1024 times apart: 1023 stays in KB, and 1536 is shown as 1.5 MB.
std::string size_column(int64_t kb)
{
    if (kb < 1024) return format("%4lld   KB", static_cast<long long>(kb));
    if (kb < 1048576) return format("%6.1f MB", static_cast<double>(kb) / 1024);
    if (kb <= 1073741823) return format("%6.1f GB", static_cast<double>(kb) / 1048576);
    return format("%6.1f TB", static_cast<double>(kb) / 1073741824);
}

// The size, file and volume columns of a backup's first host item, as
// lines: the first continues the job's line.
std::vector<std::string> volume_columns(const rj_job *j, size_t line_length)
{
    const cvu_str *dsx = nullptr;
    // The result has at least one element, even if empty, because job_lines uses the first without
    // asking.
    if (j->type_data == nullptr) return {""};
    if (j->job_type == RJ_TYPE_BACKUP) dsx = &static_cast<const rj_bu_data *>(j->type_data)->dsx;
    else if (j->job_type == RJ_TYPE_DB_BACKUP)
        dsx = &static_cast<const rj_tb_data *>(j->type_data)->dsx;
    if (dsx == nullptr || dsx->buf == nullptr) return {""};
    qds_item *hosts = nullptr;
    int err = 0;
    std::vector<std::string> out{""};
    if (qds__read_exp(dsx, &hosts, &err) && hosts != nullptr) {
        const qds_item *h = hosts;
        bool volumes = h->volumes != nullptr && h->volumes->count > 0;
        // A set size takes a blank and 9 characters. Without one, 10 blanks fill the place if
        // volumes follow, so that those stay in their column.
        if (h->size != QDS_SIZE_NOT_SET) out[0] += " " + size_column(h->size);
        else if (volumes) out[0] += "          ";
        if (volumes) {
            if (h->file_number != 0) out[0] += format(" %3d", h->file_number);
            // Barcodes are matched to volumes by position, so they are used only if both lists
            // have the same length.
            bool tags = h->volume_tags != nullptr && h->volume_tags->count == h->volumes->count;
            // Where the first volume id will start, worked out before it is appended. A line of 77
            // characters with 10 for the size and 4 for the file number gives 77 + 14 + 1 = 92,
            // and further volumes are indented by 92 blanks to stand under the first.
            size_t column = line_length + out[0].size() + 1;
            for (int i = 0; i < h->volumes->count; i++) {
                std::string v = h->volumes->entries[i];
                // A volume without a barcode carries the text (null) in this list and is shown by
                // its id alone.
                if (tags && std::strcmp(h->volume_tags->entries[i], "(null)") != 0)
                    v += format(" (%s)", h->volume_tags->entries[i]);
                if (i == 0)
                    out[0] += " " + v;
                else
                    out.push_back(std::string(column, ' ') + v);
            }
        }
    }
    // Also reached when the description couldn't be read; hosts was set to null beforehand for
    // that case.
    qds__free_all_sibs(hosts, &err);
    return out;
}

// The job's id, marker and scheduled (or introduced) time.
std::string lead(const rj_job *j)
{
    // A job without a scheduled time shows when it was introduced, and the asterisk before the
    // time says so, as the headings explain.
    bool sched = j->sched_time != 0;
    return format("%-18s%c%-16s", j->id != nullptr ? j->id : "", sched ? ' ' : '*',
                  when(sched ? j->sched_time : j->intro_time).c_str());
}

// The lines of one job in section (0-3).
std::vector<std::string> job_lines(int section, const Entry &e)
{
    const rj_job *j = e.job;
    std::string c = content(j, (e.word & kUnderParent) != 0);
    std::string head = lead(j);
    switch (section) {
    case 1:
        // The time of the last state change stands for the start here and for the completion in
        // the next section.
        return {format("%s %-16s %s", head.c_str(), when(j->state_ch_time).c_str(), c.c_str())};
    case 2: {
        std::string line =
            format("%s %-16s %-24s", head.c_str(), when(j->state_ch_time).c_str(), c.c_str());
        // Starts with one empty element, so cols[0] exists for jobs that have no volume columns.
        std::vector<std::string> cols{""};
        if (j->job_type == RJ_TYPE_BACKUP || j->job_type == RJ_TYPE_DB_BACKUP)
            cols = volume_columns(j, line.size());
        // The first element continues the job's own line; the others become lines of their own.
        std::vector<std::string> lines{line + cols[0]};
        lines.insert(lines.end(), cols.begin() + 1, cols.end());
        return lines;
    }
    default:
        return {format("%s %-24s %s", head.c_str(), c.c_str(), state_text(j).c_str())};
    }
}

// The job of an external id: the scheduler's record, or one read from its
// file (owned).
bool find(const char *xid, Entry *e)
{
    int user = 0, seq[3], cached = 0, err = 0;
    // The decoded id also says whether the scheduler holds the job itself, which decides where to
    // look.
    if (!rj__decode_xjobid(xid, &user, seq, &cached, &err)) return false;
    char id[RJ_XJOBID_BUF];
    rj__xjobid_to_jobid(xid, id);
    if (cached) {
        // The record found here stays the scheduler's, so owned is left false and nobody here may
        // free it.
        for (rj_job *j = rj__eachjob(nullptr); j != nullptr; j = rj__eachjob(j))
            if (j->id != nullptr && std::strcmp(j->id, id) == 0) {
                e->job = j;
                return true;
            }
        return false;
    }
    int from_file = 0;
    if (!rj__find_job_by_id(id, 1, &e->job, &from_file, &err)) return false;
    // Only a record read from its file must be freed by the caller.
    e->owned = from_file != 0;
    return true;
}

// The lines of the report into a new file of the administrative server.
int write_file(const qsm_summary *s, const std::vector<std::string> &lines, int *err)
{
    char leaf[QSM_LEAF_MAX];
    qsm__bs_leaf(1, s->header.name, leaf);
    int e = 0;
    // The former report of the same name is removed first. The result is not looked at, since
    // there may be none yet; if the removal mattered, creating the new file reports it through
    // *err.
    cvcf__fileop(&cvd__admin_cdesc, CVCF_FILEOP_DELETE, CVCF_NK_SUMMARY_LOG, leaf, 0, &e);
    cvcf_cached_file *file = nullptr;
    if (!cvcf__new_file(&cvd__admin_cdesc, CVCF_NK_SUMMARY_LOG, leaf, nullptr, &file, err))
        return 0;
    cvcf__inv_file_data(file);
    int ok = 1;
    // Stops at the first line that can't be inserted, and the file is then not updated, so a
    // partial report isn't stored.
    for (const std::string &l : lines)
        if (!(ok = cvcf__insert_line(file, l.c_str(), err))) break;
    if (ok) ok = cvcf__update(file, err);
    // Done on success and failure alike. Its error goes to e, so *err keeps that of the writing.
    cvcf__free_cached_file(file, kNoLinger, &e);
    return ok;
}

void free_entries(std::vector<Entry> &entries)
{
    for (Entry &e : entries)
        if (e.owned) rj__free(&e.job);
    entries.clear();
}

} // namespace

// Returns 1 when the report was written, and also when it was left out because
// QSM_FLAG_QUIET_EMPTY is set and there is nothing to show. The summary is only read: last_gen is
// not moved forward here.
int qtl__make_bs(struct qsm_summary *summary, int *err)
{
    *err = 0;
    const qsm_summary *s = summary;
    const uint32_t f = s->flags;
    std::string list = contents(f);
    if (list.empty()) {
        if (f & QSM_FLAG_QUIET_EMPTY) return 1;
        // Begins with a comma and a blank like the real phrases, as two characters are cut off
        // below.
        list = ", nothing configured for display";
    }
    const cvu_host_id *id = nullptr;
    if (!cvu__get_host_id(&id, err)) {
        tio__printf(kErrorLevel, "(qtl__make_bs) can't get host ID - %s\n", er__get_error(*err));
        return 0;
    }
    const uu_uuid local = id->host;

    // Read once, so that the span's start and the time in the report's second line rest on the
    // same moment.
    int now = kd::wall_now();
    int now_local = ti__utc_to_local(now);
    int start_local = span_start_local(s, now_local);
    // Job times are UTC.
    int start = s->span_mode == QSM_SPAN_SINCE ||
                        (s->span_mode == QSM_SPAN_LAST && s->span_unit != CVU_UNIT_DISABLED)
                    ? ti__local_to_utc(start_local)
                    : s->last_gen;

    // Jobs in all stages are asked for, as the sections need them; superseded ones come only on
    // request.
    rj_job_filter filter{};
    filter.flags = RJ_FILTER_PENDING | RJ_FILTER_ACTIVE | RJ_FILTER_DEPENDENT | RJ_FILTER_FINISHED;
    if (f & QSM_FLAG_SUPERSEDED) filter.flags |= RJ_FILTER_SUPERSEDED;
    tx_text_list *ids = nullptr;
    if (!rj__lcl_enum_xjobs(&filter, &ids, err)) {
        tio__printf(kErrorLevel, "(qtl__make_bs) can't enumerate jobs - %s\n", er__get_error(*err));
        return 0;
    }
    if ((ids == nullptr || ids->count == 0) && (f & QSM_FLAG_QUIET_EMPTY)) {
        tx__free_text_list(&ids);
        return 1;
    }

    std::vector<Entry> entries;
    for (int i = 0; ids != nullptr && i < ids->count; i++) {
        Entry e;
        // A job that can't be found, for instance because it went away after the enumeration, is
        // left out without an error.
        if (!find(ids->entries[i], &e)) continue;
        const rj_job *j = e.job;
        // Jobs of a user have ids of the form user/number; those of the scheduler have no slash.
        bool user = j->id != nullptr && std::strchr(j->id, '/') != nullptr;
        bool keep = admitted_kind(j, f) && (f & (user ? QSM_FLAG_USER : QSM_FLAG_SCHEDULED)) != 0;
        // An empty or missing host list means no limit by host.
        if (keep && s->hosts != nullptr && s->hosts->count > 0)
            keep = host_listed(s->hosts, job_host(j, local));
        // Pending jobs are kept whatever their age. Others need at least one of the three times
        // within the span: a job introduced and scheduled before the start but finished after it
        // stays in.
        if (keep && j->job_state >= RJ_STATE_READY && j->intro_time < start &&
            j->sched_time < start && j->state_ch_time < start)
            keep = false;
        if (!keep) {
            if (e.owned) rj__free(&e.job);
            continue;
        }
        unsigned bits = section_bits(j->job_state);
        Entry *parent = nullptr;
        // Goes backwards, so the ancestor added last is taken: with 12 and then 12.3 already kept,
        // 12.3.1 goes under 12.3. A parent that was rejected or comes later isn't found, and the
        // job then stands at the top level.
        for (size_t k = entries.size(); k-- > 0;)
            if (ancestor(entries[k].job, j)) {
                parent = &entries[k];
                break;
            }
        if (parent != nullptr) {
            e.word = bits | kUnderParent;
            // The parent takes over the section bits, so a dataset job with one successful and one
            // failed backup appears in sections III and IV. Only this parent gets them, not its
            // own parent.
            parent->word |= bits | kUnderParent;
        } else {
            e.word = bits | kTopLevel;
        }
        // parent points into this vector and may dangle after the push, so it must not be used
        // from here on.
        entries.push_back(e);
    }
    tx__free_text_list(&ids);
    // No entries were kept, so there are no records to free.
    if (entries.empty() && (f & QSM_FLAG_QUIET_EMPTY)) return 1;

    std::vector<std::string> lines;
    std::string title = format("%s activity summary \"%s\"", QTL_PRODUCT_NAME,
                               s->header.name != nullptr ? s->header.name : "");
    const char *admin = nullptr;
    int e = 0;
    // The name is optional: if it can't be had, the title simply ends earlier, and *err stays
    // clear.
    if (cvu__get_admin_name(&admin, &e) && admin != nullptr)
        title += format(" for administrative server %s", admin);
    lines.push_back(title);
    lines.push_back("from " + weekday_and_time(start_local) + " to " + weekday_and_time(now_local));
    // Cuts the leading comma and blank.
    lines.push_back("In this report: " + list.substr(2));
    if (s->hosts != nullptr && s->hosts->count > 0) {
        std::string line = "Limited to hosts: ";
        // The first line has room for 6 names after its opening words, later ones for 10: 20 hosts
        // fill lines of 6, 10 and 4.
        int on_line = 0, per_line = 6;
        for (int i = 0; i < s->hosts->count; i++) {
            uu_uuid u{};
            uu__from_string(&u, s->hosts->entries[i], &e);
            line += host_name(u) + " ";
            if (++on_line == per_line) {
                lines.push_back(line);
                line.clear();
                on_line = 0;
                per_line = 10;
            }
        }
        // Empty when the last line was just filled, and then no blank line is added.
        if (!line.empty()) lines.push_back(line);
    }

    static const char *const titles[kSections] = {"I. Pending jobs.", "II. Ready and running jobs.",
                                                  "III. Successful jobs.", "IV. Unsuccessful jobs."};
    static const char *const *const heads[kSections] = {kHeadI, kHeadII, kHeadIII, kHeadIV};
    int failed_catalogs = 0;
    for (int section = 0; section < kSections; section++) {
        lines.push_back("");
        lines.push_back("");
        lines.push_back(section == 3 && (f & QSM_FLAG_SUPERSEDED)
                            ? "IV. Unsuccessful and superseded jobs."
                            : titles[section]);
        lines.push_back("");
        bool any = false;
        for (const Entry &en : entries) {
            // A job may carry the bits of several sections and is then printed in each of them.
            if ((en.word & kSectionBits[section]) == 0) continue;
            // Subordinate jobs are hidden unless asked for; their parent still appears by the bits
            // it took over.
            if ((en.word & kTopLevel) == 0 && (f & QSM_FLAG_SUBJOBS) == 0) continue;
            // The heading is put off until a job turns up, so an empty section shows None. without
            // column titles.
            if (!any) {
                tio__printf(kTraceLevel, "(qtl__make_bs) processing section %d\n", section + 1);
                lines.insert(lines.end(), heads[section], heads[section] + 3);
                any = true;
            }
            tio__printf(kTraceLevel, "(qtl__make_bs) processing job %s\n",
                        en.job->id != nullptr ? en.job->id : "");
            std::vector<std::string> jl = job_lines(section, en);
            lines.insert(lines.end(), jl.begin(), jl.end());
            // Section 3 is IV. A catalog backup with mixed results is counted too, as it is listed
            // here as well.
            if (section == 3 && rj__is_catalog_backup(en.job)) failed_catalogs++;
        }
        if (!any) lines.push_back("None.");
    }
    if (failed_catalogs > 0) {
        lines.push_back("");
        lines.push_back("");
        lines.push_back(format("*** Warning: %d catalog backup job%s failed.", failed_catalogs,
                               failed_catalogs > 1 ? "s" : ""));
        lines.push_back("    The catalog data on this administrative server may not be fully "
                        "backed up!");
    }
    // The lines hold copies of all that was shown, so the records can go before the file is
    // written.
    free_entries(entries);
    return write_file(s, lines, err);
}
