// One job of lsjob: its filters, its contents text and its short, normal
// or long form, with the optional times, requirements, results, progress
// and log.
#include <cinttypes>
#include <cstring>
#include <string>

#include "core/jobs/dataset_manager.h"
#include "core/jobs/job_manager.h"
#include "core/jobs/restart_manager.h"
#include "core/objects/encryption_codes.h"
#include "core/objects/object_store.h"
#include "core/util/utilities.h"
#include "programs/kdtool/jobs/internal/kdtool_jobs_internal.h"
#include "programs/kdtool/shell/internal/kdtool_session_internal.h"
#include "programs/kdtool/shell/kdtool_shell.h"

namespace
{

// Owns the job record during cvt__show_job. Shown borrows pointers from that record, so it must
// outlive the printing.
struct JobPtr {
    rj_job *job = nullptr;
    ~JobPtr() { rj__free(&job); }
};

// Owns the expanded dataset tree, which stays null unless results or progress of a backup were
// asked for.
struct ItemsPtr {
    qds_item *items = nullptr;
    ~ItemsPtr()
    {
        int err = 0;
        if (items != nullptr) qds__free_all_sibs(items, &err);
    }
};

// The name is copied into a string before the local buffer goes out of scope.
std::string name_of(int type, const uu_uuid &u)
{
    char buf[QOB_TEXT_NAME_SIZE];
    return qob__text_name(type, &u, buf);
}

bool is_nil(const uu_uuid &u)
{
    return uu__compare(&u, &uu__nil) == 0;
}

// Three levels have words and any other number is printed as it is, so 3 gives "3". A job without
// type data keeps the initial -1 and shows that.
std::string level_text(int level)
{
    switch (level) {
    case 0:
        return "full";
    case 10:
        return "incr";
    case 11:
        return "offsite";
    default:
        return std::to_string(level);
    }
}

// Exact, case-sensitive match; a null list matches nothing.
bool in_list(const tx_text_list *l, const char *w)
{
    for (int i = 0; l != nullptr && i < l->count; ++i)
        if (std::strcmp(l->entries[i], w) == 0) return true;
    return false;
}

// A filter that is absent and one that is empty are treated alike: neither restricts anything.
bool has_entries(const tx_text_list *l)
{
    return l != nullptr && l->count > 0;
}

// What the forms need beyond the job record.
struct Shown {
    // Built by describe from the type data, and used as the Type line of the long form and the
    // Contents column of the normal one.
    std::string contents;
    // Stays empty unless --requires was given and the form is not short; the printing code tests
    // only for emptiness.
    std::string requires_text;
    // Borrowed from the job's type data, like family below; valid only while the job record lives.
    const cvu_str *dsx = nullptr;
    uint64_t kb = 0, files = 0;
    // Separates job types that carry counters from those that do not, since a count of 0 alone
    // would not tell.
    bool progress_known = false;
    int level = -1;
    const char *family = nullptr;
};

// The contents text by type; false when a filter passes the job over.
bool describe(const cvt_job_options *o, const rj_job *job, Shown *s)
{
    char buf[RJ_CODE_BUF];
    // type_data is cast according to job_type, so each case may use only its own structure. It may
    // also be null, and every case that reads it tests for that first.
    switch (job->job_type) {
    case RJ_TYPE_DATASET: {
        const auto *d = static_cast<const rj_ds_data *>(job->type_data);
        s->contents = std::string("dataset ") + (d && d->dsname ? d->dsname : "");
        if (d != nullptr) {
            s->level = d->level;
            s->family = d->family;
        }
        return true;
    }
    case RJ_TYPE_BACKUP: {
        const auto *d = static_cast<const rj_bu_data *>(job->type_data);
        s->contents = "backup ";
        if (d != nullptr) {
            // A backup with no host set shows just the word, followed by its trailing blank.
            if (!is_nil(d->host_uuid)) s->contents += name_of(QOB_TYPE_HOST, d->host_uuid);
            s->level = d->level;
            s->family = d->family;
            s->dsx = &d->dsx;
            s->kb = d->progress_kb;
            s->files = d->progress_files;
            s->progress_known = true;
        }
        return true;
    }
    case RJ_TYPE_RESTORE: {
        const auto *d = static_cast<const rj_re_data *>(job->type_data);
        s->contents = "restore";
        if (d != nullptr) {
            if (has_entries(d->odpi) && o->gui == 0) {
                // The list holds four strings for each restored item, the same grouping
                // print_restore_block uses: 8 entries are "2 items", 4 are "1 item".
                const int n = d->odpi->count / 4;
                s->contents += " " + std::to_string(n) + " item" + (n == 1 ? "" : "s");
            }
            // The long form prints the destination on a line of its own, so it is left out here.
            // The gui form gives the host without "to".
            if (!o->long_count && d->desthost != nullptr && d->desthost[0] != '\0')
                s->contents += std::string(" ") + (o->gui ? "" : "to ") + d->desthost;
            s->kb = d->progress_kb;
            s->files = d->progress_files;
            s->progress_known = true;
        }
        return true;
    }
    case RJ_TYPE_DB_BACKUP: {
        const auto *d = static_cast<const rj_tb_data *>(job->type_data);
        // With no data there is nothing to compare, so the job passes only when none of the three
        // filters was given.
        if (d == nullptr)
            return !(has_entries(o->piece_names) || has_entries(o->db_names) || o->db_id_count);
        // The filters are combined: a job has to satisfy each one given, but within one filter any
        // of its values is enough.
        if (has_entries(o->piece_names) && !in_list(o->piece_names, d->file_name)) return false;
        if (has_entries(o->db_names) && !in_list(o->db_names, d->db_name)) return false;
        if (o->db_id_count > 0) {
            bool found = false;
            for (int i = 0; i < o->db_id_count; ++i)
                found = found || o->db_ids[i] == d->db_id;
            if (!found) return false;
        }
        static const char *const kKinds[] = {"unknown backup", "datafile backup",
                                             "incremental backup", "archivelog backup",
                                             "controlfile autobackup"};
        // Types 1 to 4 index their own text; any other value falls back to entry 0 and cannot run
        // past the table.
        s->contents = kKinds[d->file_type >= 1 && d->file_type <= 4 ? d->file_type : 0];
        s->family = d->family;
        s->dsx = &d->dsx;
        s->kb = d->progress_kb;
        s->files = d->progress_files;
        s->progress_known = true;
        return true;
    }
    case RJ_TYPE_DB_RESTORE: {
        const auto *d = static_cast<const rj_tr_data *>(job->type_data);
        const char *piece = d != nullptr ? d->piecename : "";
        if (has_entries(o->piece_names) && !in_list(o->piece_names, piece)) return false;
        // The name is measured within its field, so one that fills it without a terminator is
        // still read correctly. sizeof does not evaluate d, so a null d does no harm here.
        const size_t n = strnlen(piece, sizeof d->piecename);
        const std::string name(piece, n);
        // Names of 15 characters or more keep the first 3 and the last 8: abcdefghijklmno becomes
        // abc...hijklmno. Shorter names appear whole. The min is needed for names under 3
        // characters, where substr(3) would throw.
        s->contents = "restore piece '" + name.substr(0, 3) +
                      (n >= 15 ? "..." + name.substr(n - 8) : name.substr(std::min<size_t>(3, n))) +
                      "'";
        return true;
    }
    case RJ_TYPE_DB_PARENT: {
        const auto *d = static_cast<const rj_tp_data *>(job->type_data);
        char line[64];
        // The precision of 9 bounds the read as well as the output, and even with a ten-digit dbid
        // the text fits the 64 bytes.
        std::snprintf(line, sizeof line, "database %.9s (dbid=%u)", d ? d->db_name : "",
                      d ? d->db_id : 0u);
        s->contents = line;
        return true;
    }
    case RJ_TYPE_SCAN_CONTROL: {
        const auto *d = static_cast<const rj_sc_data *>(job->type_data);
        // Anything but a vaulting scan, missing data included, is worded as duplication.
        s->contents = std::string("volume ") +
                      (d != nullptr && d->scantype == RJ_SC_VAULTING ? "vaulting" : "duplication") +
                      " scan";
        return true;
    }
    case RJ_TYPE_MEDIA_MOVEMENT: {
        const auto *d = static_cast<const rj_mm_data *>(job->type_data);
        s->contents = "media movement for " +
                      (d != nullptr ? name_of(QOB_TYPE_LOCATION, d->location) : std::string());
        return true;
    }
    case RJ_TYPE_DUPLICATION: {
        const auto *d = static_cast<const rj_dp_data *>(job->type_data);
        // The volume id is read up to the size of its field, as it may fill it without a
        // terminator.
        s->contents =
            std::string("duplication for ") +
            (d != nullptr ? std::string(d->volume_vid, strnlen(d->volume_vid, sizeof d->volume_vid))
                          : std::string());
        return true;
    }
    default:
        s->contents = rj__encode_job_type(job->job_type, buf);
        return true;
    }
}

// The filters that do not depend on the type data.
bool passes(const cvt_job_options *o, const rj_job *job)
{
    // A job type that has no piece name can never match such a filter, so it is dropped here.
    // describe compares the names of the types that remain.
    if (has_entries(o->piece_names) && job->job_type != RJ_TYPE_DB_BACKUP &&
        job->job_type != RJ_TYPE_DB_RESTORE)
        return false;
    // Database names and ids are compared for backups only, so restores and parent jobs drop out
    // when either filter is given.
    if ((has_entries(o->db_names) || o->db_id_count > 0) && job->job_type != RJ_TYPE_DB_BACKUP)
        return false;
    if (o->catalog && (job->flags & RJ_FLAG_CATALOG_BACKUP) == 0) return false;
    if (o->type_mask != 0) {
        // The range test comes first because the shift below is undefined for a negative count.
        // Bit 0 stands for type 1, so type 3 is tested with 0x4.
        if (job->job_type < 1 || job->job_type >= RJ_TYPE_COUNT) return false;
        if ((o->type_mask & (1u << (job->job_type - 1))) == 0) return false;
    }
    return true;
}

std::string requirement_text(const rj_job *job)
{
    // t may point into str, so the text is copied before str is freed.
    cvu_str str{};
    const char *t = rj__fmt_rsrc_list(job->resources, &str);
    std::string text = t != nullptr ? t : "";
    cvu__free_str(&str);
    // Removes one pair of parentheses, but only if it encloses the whole text. "(a or b)" becomes
    // "a or b"; in "(a) and (b)" the depth is back at 0 after the first group, so the text stays
    // as it is.
    if (text.size() >= 2 && text.front() == '(' && text.back() == ')') {
        int depth = 0;
        bool whole = true;
        for (size_t i = 0; i < text.size(); ++i) {
            depth += text[i] == '(' ? 1 : text[i] == ')' ? -1 : 0;
            if (depth == 0 && i + 1 < text.size()) whole = false;
        }
        if (whole) text = text.substr(1, text.size() - 2);
    }
    return text;
}

// The text for a time of 0 is chosen by the caller, such as "any" or "none", and is passed on
// unchanged.
std::string time_text(int32_t t, const char *zero)
{
    char buf[48];
    return cvt__time_text(t, buf, zero);
}

// The one-line counterpart of the times in the long form. An expiry of 0 means never and is tested
// here, not left to time_text.
void print_times_line(const rj_job *job)
{
    std::string line = "introduced " + time_text(job->intro_time, nullptr) + ", earliest exec " +
                       time_text(job->do_time, "any") + ", last update " +
                       time_text(job->state_ch_time, nullptr) + ", expires " +
                       (job->expire_time != 0 ? time_text(job->expire_time, nullptr) : "never");
    cvt__print("    %s\n", line.c_str());
}

void print_restore_block(const rj_re_data *d)
{
    if (d->orighost != nullptr && d->orighost[0])
        cvt__print("    Backed up from host:    %s\n", d->orighost);
    if (d->desthost != nullptr && d->desthost[0])
        cvt__print("    Restore to host:        %s\n", d->desthost);
    if (d->filenumber != 0) cvt__print("    Media file number:      %u\n", d->filenumber);
    const tx_text_list *vids = d->r_vid_list;
    // The volume list has two layouts. In a raw restore, entries are plain volume ids with tags at
    // the same index of a second list, which may be shorter or absent.
    if (d->raw) {
        for (int i = 0; vids != nullptr && i < vids->count; ++i) {
            if (vids->entries[i][0])
                cvt__print("        Volume:                 %s\n", vids->entries[i]);
            const char *tag =
                d->r_tag_list && i < d->r_tag_list->count ? d->r_tag_list->entries[i] : "";
            if (tag[0]) cvt__print("        Tag:                    %s\n", tag);
        }
    } else {
        for (int i = 0; vids != nullptr && i < vids->count; ++i) {
            const char *e = vids->entries[i];
            // Here the first 8 characters hold the section number and the volume id follows, so
            // "00000002VOL1" gives section 2 and volume VOL1. A shorter entry is taken as a volume
            // id alone.
            if (std::strlen(e) >= 8) {
                // Only the 8 characters are converted; otherwise a volume id that begins with
                // digits would run into the number. A section of 0 prints no line, but its prefix
                // is still skipped.
                const int section = std::atoi(std::string(e, 8).c_str());
                if (section != 0) cvt__print("    Section:                %d\n", section);
                e += 8;
            }
            if (e[0]) cvt__print("        Volume:                 %s\n", e);
        }
        cvt__print("    Backup level:           %u\n", d->alevel);
    }
    // Four strings make one item: original path, new path, position and inode. The bound on i + 3
    // leaves out an incomplete last group, and empty strings after the first get no line of their
    // own.
    for (int i = 0; d->odpi != nullptr && i + 3 < d->odpi->count; i += 4) {
        const char *const *e = d->odpi->entries + i;
        cvt__print("    Restore original path:  %s\n", e[0]);
        if (e[1][0]) cvt__print("        To path:                %s\n", e[1]);
        if (e[2][0])
            cvt__print("        Media/image position:   %s\n", e[2]);
        else if (d->rflags & 0x10)
            cvt__print("        Media/image position:   (direct positioning disabled)\n");
        if (e[3][0]) cvt__print("        Inode:                  %s\n", e[3]);
    }
    if (has_entries(d->kdtar_opt)) {
        std::string opts;
        for (int i = 0; i < d->kdtar_opt->count; ++i) {
            const char *t = tx__tokenize(d->kdtar_opt->entries[i]);
            opts += std::string(" ") + (t != nullptr ? t : "");
        }
        cvt__print("    Kdtar options:         %s\n", opts.c_str());
    }
}

// A list shows its label on the first row only and pads the others to the same column. In a gui
// session every row repeats the label.
void print_labelled(const char *label, const std::string &text, bool first, bool gui)
{
    cvt__print("    %-24s%s\n", first || gui ? label : "", text.c_str());
}

void print_scan_block(const rj_sc_data *d, bool gui)
{
    if (d->scantype == RJ_SC_VAULTING) {
        for (int i = 0; d->families != nullptr && i < d->families->count; ++i)
            print_labelled("Media Family:", name_of(QOB_TYPE_FAMILY, d->families->uuids[i]), i == 0,
                           gui);
        // For vaulting, locations come in pairs with the device first and the location second. A
        // nil device gives just the location name; otherwise the row reads location@device.
        for (int i = 0; d->locations != nullptr && i + 1 < d->locations->count; i += 2) {
            std::string t = name_of(QOB_TYPE_LOCATION, d->locations->uuids[i + 1]);
            if (!is_nil(d->locations->uuids[i]))
                t += "@" + name_of(QOB_TYPE_DEVICE, d->locations->uuids[i]);
            print_labelled("Restriction:", t, i == 0, gui);
        }
    } else {
        // For the other scans, the same list is read as single locations, not pairs.
        for (int i = 0; d->locations != nullptr && i < d->locations->count; ++i)
            print_labelled("Location:", name_of(QOB_TYPE_LOCATION, d->locations->uuids[i]), i == 0,
                           gui);
    }
}

void print_volumes_block(const rj_mm_data *d, bool gui)
{
    if (!has_entries(d->vol_names)) return;
    std::string line;
    int on_line = 0, lines = 0;
    // Prints the collected row and starts a new one. The count of rows printed so far decides
    // whether the label appears.
    auto flush = [&]() {
        print_labelled("Volumes:", line, lines == 0, gui);
        line.clear();
        on_line = 0;
        ++lines;
    };
    for (int i = 0; i < d->vol_names->count; ++i) {
        const char *t = tx__tokenize(d->vol_names->entries[i]);
        line += std::string(t != nullptr ? t : "") + " ";
        // Rows hold four volumes, so nine volumes give rows of 4, 4 and 1; the last comes from the
        // call after the loop.
        if (++on_line == 4) flush();
    }
    if (on_line > 0) flush();
}

// Prints one labelled line per fact: first the block that depends on the job type, then the lines
// common to all types. It relies on describe having filled s and fetches nothing itself except the
// restart context.
void print_long(const cvt_job_options *o, const rj_job *job, const Shown &s)
{
    const bool gui = kd::cvt::session().gui;
    char state[160];
    cvt__print("%s:\n", job->id);
    cvt__print("    Type:                   %s\n", s.contents.c_str());
    switch (job->job_type) {
    case RJ_TYPE_DATASET:
    case RJ_TYPE_BACKUP: {
        int enc = job->encryption;
        cvt__print("    Level:                  %s\n", level_text(s.level).c_str());
        cvt__print("    Family:                 %s\n", s.family ? s.family : "(null)");
        cvt__print("    Encryption:             %s\n", qse__encode_idmap(QSE_IDMAP_STATE, enc));
        // The cast is made for dataset jobs too, but d is read only after the test for a backup
        // job, as the two types have different data.
        const auto *d = static_cast<const rj_bu_data *>(job->type_data);
        if (job->job_type == RJ_TYPE_BACKUP && d != nullptr && job->job_state < 60 &&
            !is_nil(d->restart_uuid)) {
            rre_context c{};
            c.uuid = d->restart_uuid;
            int err = 0;
            // When the restart context cannot be read, the restart lines are simply left out and
            // the job still counts as shown.
            if (rre__get_context(&c, &err)) {
                cvt__print("    Restartable:            %s\n", c.restartable ? "yes" : "no");
                if (d->n_restarts != 0)
                    cvt__print("    # of restarts:          %d\n", d->n_restarts);
            }
        }
        break;
    }
    case RJ_TYPE_RESTORE:
        if (job->type_data != nullptr)
            print_restore_block(static_cast<const rj_re_data *>(job->type_data));
        break;
    case RJ_TYPE_DB_BACKUP: {
        const auto *d = static_cast<const rj_tb_data *>(job->type_data);
        cvt__print("    Backup piece:           %s\n", d ? d->file_name : "");
        cvt__print("    Family:                 %s\n", s.family ? s.family : "(null)");
        // The encryption state of a piece is shown only from state 60 up; before that the text
        // says it is not known yet.
        cvt__print("    Encryption:             %s\n",
                   job->job_state >= 60 ? qse__encode_idmap(QSE_IDMAP_STATE, job->encryption)
                                        : "awaiting job completion");
        break;
    }
    case RJ_TYPE_SCAN_CONTROL:
        if (job->type_data != nullptr)
            print_scan_block(static_cast<const rj_sc_data *>(job->type_data), gui);
        break;
    case RJ_TYPE_MEDIA_MOVEMENT:
        if (job->type_data != nullptr)
            print_volumes_block(static_cast<const rj_mm_data *>(job->type_data), gui);
        break;
    default:
        break;
    }
    cvt__print("    Scheduled time:         %s\n", time_text(job->sched_time, "none").c_str());
    if (o->times) {
        cvt__print("    Introduction time:      %s\n", time_text(job->intro_time, nullptr).c_str());
        cvt__print("    Earliest exec time:     %s\n", time_text(job->do_time, "any").c_str());
        cvt__print("    Last update time:       %s\n",
                   time_text(job->state_ch_time, nullptr).c_str());
        if (job->expire_time != 0)
            cvt__print("    Expire time:            %s\n",
                       time_text(job->expire_time, nullptr).c_str());
        else
            cvt__print("    Expire time:            never\n");
    }
    cvt__print("    State:                  %s\n",
               cvt__job_state_text(0, job, state, sizeof state));
    cvt__print("    Priority:               %d\n", job->priority);
    if (job->job_type == RJ_TYPE_DATASET || job->job_type == RJ_TYPE_BACKUP ||
        job->job_type == RJ_TYPE_RESTORE)
        cvt__print("    Privileged op:          %s\n", (job->flags & RJ_FLAG_PRIV) ? "yes" : "no");
    // A nil host is how a job without a client host is recorded, so it gets a fixed text instead
    // of a name lookup.
    if (is_nil(job->run_host))
        cvt__print("    Run on host:            (administrative server)\n");
    else
        cvt__print("    Run on host:            %s\n",
                   name_of(QOB_TYPE_HOST, job->run_host).c_str());
    if (job->flags & RJ_FLAG_UNSAT_DEP)
        cvt__print("    Run after:              successful completion of preceding job\n");
    if (o->show_requires && !s.requires_text.empty())
        cvt__print("    Requires:               %s\n", s.requires_text.c_str());
    char code[RJ_CODE_BUF];
    // The reason is shown only in states below 40, though the code itself may still be set later.
    // The normal form applies the same limit.
    if (job->defer_code != 0 && job->job_state < 40)
        cvt__print("    Deferred because:       %s\n",
                   rj__encode_defer_code(job->defer_code, code));
    cvt__print("    Attempts:               %d\n", job->attempts);
    // The id alone is not enough: the flag or the state must also say that the job was superseded.
    if (job->superseded_id != nullptr && job->superseded_id[0] &&
        ((job->flags & RJ_FLAG_SUPERSEDED) || job->job_state == RJ_STATE_SUPERSEDED))
        cvt__print("    Superseded by:          %s\n", job->superseded_id);
}

// Takes the options as writable because header_printed has to last from one job to the next; that
// is what keeps the header to a single appearance per listing.
void print_normal(cvt_job_options *o, const rj_job *job, const Shown &s)
{
    if (!o->header_printed) {
        o->header_printed = 1;
        cvt__print("Job ID           Sched time  Contents                       State\n");
        cvt__print(o->gui ? "---------------- ----------- ------------------------------ "
                            "------------------------\n"
                          : "---------------- ----------- ------------------------------ "
                            "---------------------------------------\n");
    }
    char state[160];
    // The widths pad but never cut, so long contents push the state to the right instead of losing
    // text.
    cvt__print("%-16s %-11s %-30s %s\n", job->id, time_text(job->sched_time, "none").c_str(),
               s.contents.c_str(), cvt__job_state_text(o->gui ? 1 : 0, job, state, sizeof state));
    if (o->times) print_times_line(job);
    if (o->show_requires) {
        if (!s.requires_text.empty()) cvt__print("    requires %s\n", s.requires_text.c_str());
        char code[RJ_CODE_BUF];
        if (job->defer_code != 0 && job->job_state < 40)
            cvt__print("    deferred because %s\n", rj__encode_defer_code(job->defer_code, code));
    }
}

void print_log(const cvt_job_options *o, const rj_job *job)
{
    // In the short form the id is still waiting in the column store. Printing the columns now puts
    // it above its own log.
    if (o->short_count) cvt__columns_print(o->oneperline ? CVT_COLUMNS_ONE_PER_LINE : 0, 1);
    const char *text = job->log.buf;
    const int length = job->log.length;
    if (text == nullptr || length <= 0) return;
    const char *prefix = "    ";
    if (o->long_count) {
        cvt__print("    Log:\n");
        prefix = "        ";
    }
    // Comes after the choice for the long form, so a gui session uses its own prefix in both
    // forms.
    if (kd::cvt::session().gui) prefix = " : ";
    // length is the upper bound and a zero byte ends the text sooner, so the buffer need not be
    // terminated.
    const std::string all(text, strnlen(text, static_cast<size_t>(length)));
    size_t at = 0;
    // Each line is printed behind the prefix, blank ones included. A final newline adds no empty
    // line: for "a\nb\n" the position reaches the size after b and the loop ends.
    while (at < all.size() && !kd::cvt::interrupted) {
        size_t end = all.find('\n', at);
        if (end == std::string::npos) end = all.size();
        cvt__print("%s%s\n", prefix, all.substr(at, end - at).c_str());
        at = end + 1;
    }
}

} // namespace

extern "C" {

// Prints the counters of a running job. With nothing processed yet it prints nothing and still
// returns 1, as that is no failure.
int cvt__print_job_progress(uint64_t kb, uint64_t files, int long_form)
{
    if (kb == 0) return 1;
    char buf[48];
    const char *bytes = cvt__format_bytes(CVT_NUMBERS_FRIENDLY, kb * 1024, buf);
    // The formatted number can start with padding blanks, which would spoil the sentence or the
    // column.
    while (*bytes == ' ')
        ++bytes;
    if (long_form) {
        cvt__print("    Processed:              %s\n", bytes);
        if (files != 0) cvt__print("    Files:                  %" PRIu64 "\n", files);
    } else if (files != 0) {
        cvt__print("    processed %s, %" PRIu64 " files\n", bytes, files);
    } else {
        cvt__print("    processed %s\n", bytes);
    }
    return 1;
}

// Walks the expanded dataset: each top-level item is a host with its size and volumes, and its
// children are the paths saved. Returns 0 at a top-level item of another kind, after the hosts
// before it have been printed.
int cvt__print_backup_results(const qds_item *items, int long_form)
{
    char text[256];
    for (const qds_item *it = items; it != nullptr && !kd::cvt::interrupted; it = it->next) {
        if (it->kind != QDS_INCLUDE_HOST) {
            cvt__error(0, "Error: include-host item expected where item type %d found.\n",
                       it->kind);
            return 0;
        }
        char buf[48];
        // The service daemon records the kilobytes the device took; a size
        // too large to be bytes is shown as the largest.
        const uint64_t kb = it->size > 0 ? static_cast<uint64_t>(it->size) : 0;
        // The division tests for overflow before the multiplication can wrap around. A kb of 2
        // gives 2048 bytes, and a negative recorded size has already become 0.
        const uint64_t size = kb > UINT64_MAX / 1024 ? UINT64_MAX : kb * 1024;
        const char *bytes = cvt__format_bytes(CVT_NUMBERS_FRIENDLY, size, buf);
        while (*bytes == ' ')
            ++bytes;
        const tx_text_list *vols = it->volumes, *tags = it->volume_tags;
        // Tags run parallel to the volumes. A missing entry, an empty one and the literal text
        // "(null)" all count as no tag.
        auto tag_of = [tags](int i) -> const char * {
            if (tags == nullptr || i >= tags->count) return nullptr;
            const char *t = tags->entries[i];
            return t[0] && std::strcmp(t, "(null)") != 0 ? t : nullptr;
        };
        if (long_form) {
            cvt__print("    Backup size:            %s\n", bytes);
            if (it->file_number != 0)
                cvt__print("    File number:            %d\n", it->file_number);
            for (int i = 0; vols != nullptr && i < vols->count; ++i) {
                cvt__print("    Section:                %d\n", i + 1);
                cvt__print("        Volume ID:          %s\n", vols->entries[i]);
                if (tag_of(i)) cvt__print("        Volume Tag:         %s\n", tag_of(i));
            }
        } else {
            std::string line = std::string("saved ") + bytes + " to ";
            for (int i = 0; vols != nullptr && i < vols->count; ++i) {
                line += vols->entries[i];
                if (tag_of(i)) line += std::string(" (tag ") + tag_of(i) + ")";
                line += ", ";
            }
            if (it->file_number != 0) line += "file " + std::to_string(it->file_number) + ", ";
            // Every part added ends with a comma and a blank, so the last pair is cut off, giving
            // for example "VOL1 (tag T1), file 3".
            if (line.size() >= 2 && line.compare(line.size() - 2, 2, ", ") == 0)
                line.resize(line.size() - 2);
            cvt__print("    %s\n", line.c_str());
        }
        for (const qds_item *p = it->first_child; p != nullptr && !kd::cvt::interrupted;
             p = p->next) {
            // Two codes count as a good save; any other is reported as a failure together with its
            // error text.
            const bool ok = p->code == 0 || p->code == 0x2000901b;
            if (long_form) {
                cvt__print("    Pathname:               %s\n", p->text);
                if (ok) {
                    cvt__print("        Save state:         ok\n");
                } else {
                    cvt__print("        Save state:         fail\n");
                    cvt__print("        Save error:         %s\n",
                               er__text(static_cast<int>(p->code), text, sizeof text));
                }
            } else if (ok) {
                cvt__print("        ok:   %s\n", p->text);
            } else {
                cvt__print("        fail: %-28s - %s\n", p->text,
                           er__text(static_cast<int>(p->code), text, sizeof text));
            }
        }
    }
    return 1;
}

// Shows one job and returns 0 only when something went wrong. A job passed over by a filter
// returns 1 without raising shown. The order is fixed: fetch, filter, expand, print, then results,
// progress and log below the job's own lines.
int cvt__show_job(cvt_job_options *o, cvd_bhandle *h, const char *id, int *shown)
{
    // Ids alone need no job record, so a plain short listing spares the scheduler one query per
    // job. With --log the record is needed even in short form.
    const bool short_only = o->short_count && !o->log;
    JobPtr jp;
    int err = 0;
    if (!short_only && !rj__inq_job(h, id, &jp.job, &err)) {
        cvt__error(err, "Error: can't get info for job %s\n", id);
        return 0;
    }
    if (short_only) {
        cvt__columns_add(id);
        ++*shown;
        return 1;
    }
    const rj_job *job = jp.job;
    Shown s;
    // passes runs first because describe reads the type data and relies on unsuitable job types
    // being gone where a filter was given.
    if (!passes(o, job) || !describe(o, job, &s)) return 1;
    int result = 1;
    ItemsPtr items;
    const bool wants_dsx = (o->results || o->progress) &&
                           (job->job_type == RJ_TYPE_BACKUP || job->job_type == RJ_TYPE_DB_BACKUP);
    // A dataset that cannot be expanded costs only the results: the job itself is still printed,
    // and the return value reports the failure.
    if (wants_dsx && s.dsx != nullptr && s.dsx->buf != nullptr && s.dsx->length > 0 &&
        !qds__read_exp(s.dsx, &items.items, &err)) {
        cvt__error(err, "Error: can't expand dataset for job %s\n", id);
        result = 0;
    }
    if (o->show_requires && !o->short_count) s.requires_text = requirement_text(job);
    // Set after the filters, so that only jobs really listed influence the note on a suspended
    // scheduler.
    if (job->job_state == RJ_STATE_PENDING_RSRC) o->saw_rsrc_wait = 1;
    ++*shown;
    if (o->short_count)
        cvt__columns_add(job->id);
    else if (o->long_count)
        print_long(o, job, s);
    else
        print_normal(o, job, s);
    // Results are printed only for the three succeeded states; a job that failed or is still
    // running shows none, even if items were read.
    if (o->results && !o->short_count && items.items != nullptr &&
        (job->job_state == RJ_STATE_SUCCEEDED || job->job_state == RJ_STATE_SUCCEEDED_PARTLY ||
         job->job_state == RJ_STATE_SUCCEEDED_WARNINGS))
        if (!cvt__print_backup_results(items.items, o->long_count ? 1 : 0)) result = 0;
    // Counters are shown only in states 41 to 59 and for the three types whose data carries them.
    if (o->progress && !o->short_count && s.progress_known && job->job_state >= 41 &&
        job->job_state <= 59 &&
        (job->job_type == RJ_TYPE_BACKUP || job->job_type == RJ_TYPE_RESTORE ||
         job->job_type == RJ_TYPE_DB_BACKUP))
        cvt__print_job_progress(s.kb, s.files, o->long_count ? 1 : 0);
    if (o->log) print_log(o, job);
    return result;
}

} // extern "C"
