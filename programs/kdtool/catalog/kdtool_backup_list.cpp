// lsbackup and rmbackup: the session's queued backup requests listed and
// dropped, by item number or all of them.
#include <cstdio>
#include <cstring>
#include <string>

#include "core/jobs/job_manager.h"
#include "core/objects/encryption_codes.h"
#include "core/util/utilities.h"
#include "platform/time/time_calendar.h"
#include "programs/kdtool/catalog/internal/kdtool_backup_internal.h"
#include "programs/kdtool/shell/internal/kdtool_session_internal.h"
#include "programs/kdtool/shell/kdtool_shell.h"

namespace
{

// Works in two passes over the shared queue: cvt__select_backup_items first marks jobs with bits
// in job->flags, then the command walks the queue and acts on the marked ones. lsbackup prints
// them in a short, long or table form; rmbackup unlinks and frees them. The marks stay in the
// flags after a command ends, so each selection begins by clearing the old ones.
constexpr uint32_t kSelected = CVT_BACKUP_SEL_ALL | CVT_BACKUP_SEL_NUMBER;

// Frees the option record on every return of the two commands, early ones included.
struct Options {
    cvt_backup_options o{};
    ~Options() { cvt__free_backup_options(&o); }
};

const rj_ds_data *data_of(const rj_job *job)
{
    return static_cast<const rj_ds_data *>(job->type_data);
}

// Converts from UTC to local time and pads each field with zeros, so hour 7 prints as 07 and
// stamps line up.
std::string local_stamp(int t)
{
    ti_ymdhms tm{};
    ti__sec_to_ymdhms(ti__utc_to_local(t), &tm);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04d/%02d/%02d.%02d:%02d:%02d", tm.year, tm.month, tm.day,
                  tm.hour, tm.minute, tm.second);
    return buf;
}

// Levels 0, 10 and 11 have words; the others print as their number, so 3 gives " 3". The leading
// blank is part of the result and shifts the value one column to the right.
std::string level_text(int level)
{
    if (level == 0) return " full";
    if (level == 10) return " incr";
    if (level == 11) return " offsite";
    return " " + std::to_string(level);
}

void print_long(const rj_job *job)
{
    const rj_ds_data *d = data_of(job);
    cvt__print("%d:\n", job->seq[0]);
    cvt__print("    %-24s%s\n", "Dataset:", d->dsname != nullptr ? d->dsname : "");
    cvt__print("    %-24s%s\n", "Media family:", d->family != nullptr ? d->family : "(null)");
    cvt__print("    %-24s%s\n", "Backup level:", level_text(d->level).c_str());
    cvt__print("    %-24s%d\n", "Priority:", job->priority);
    cvt__print("    %-24s%s\n", "Privileged op:", (job->flags & RJ_FLAG_PRIV) ? "yes" : "no");
    // The flag decides, not the time: without --at sched_time is 0, which would otherwise print as
    // a real date.
    if (job->flags & CVT_BACKUP_AT_GIVEN)
        cvt__print("    %-24s%s\n", "Eligible to run:", local_stamp(job->sched_time).c_str());
    else
        cvt__print("    %-24s%s\n", "Eligible to run:", "upon \"backup --go\"");
    if (job->expire_time != 0)
        cvt__print("    %-24s%s\n", "Job expires:", local_stamp(job->expire_time).c_str());
    else
        cvt__print("    %-24s%s\n", "Job expires:", "never");
    cvu_str s;
    cvu__init_str(&s);
    // Copied into a string before cvu__free_str releases the buffer that was handed to the
    // formatter.
    std::string r = rj__fmt_rsrc_list(job->resources, &s);
    cvu__free_str(&s);
    // Drops one outer pair of parentheses, so "(d@h)" prints as "d@h". Text without both of them
    // is left as it is.
    if (r.size() >= 2 && r.front() == '(' && r.back() == ')') r = r.substr(1, r.size() - 2);
    cvt__print("    %-24s%s\n", "Restriction:", r.c_str());
    std::string enc = qse__encode_idmap(QSE_IDMAP_STATE, job->encryption);
    // Keeps the first word only. Without a blank, find returns npos and substr keeps the whole
    // text.
    enc = enc.substr(0, enc.find(' '));
    cvt__print("    %-24s%s\n", "Encryption:", enc.c_str());
    cvt__print("    %-24s%s\n", "Hardware encryption:", job->no_hw_encr ? "no" : "if present");
}

} // namespace

extern "C" {

int cvt__select_backup_items(const tx_text_list *items)
{
    rj_queue &q = kd::cvt::backup_queue();
    // Marks left by an earlier command would otherwise be listed, or removed, along with the new
    // selection.
    for (rj_job *j = q.head; j != nullptr; j = j->queue_next)
        j->flags &= ~kSelected;
    // No list means everything. rmbackup therefore asks for --all before it comes here with no
    // items.
    if (items == nullptr || items->count == 0) {
        for (rj_job *j = q.head; j != nullptr; j = j->queue_next)
            j->flags |= CVT_BACKUP_SEL_ALL;
        return 1;
    }
    int ok = 1;
    for (int i = 0; i < items->count; ++i) {
        int number = 0;
        if (items->entries[i][0] == '\0' || !cvu__decode_dec(items->entries[i], &number)) {
            cvt__error(0, "Error: bad backup item number, \"%s\".\n", items->entries[i]);
            ok = 0;
            continue;
        }
        // Ends the loop at once, since with an empty queue each further number would only repeat
        // the message.
        if (q.head == nullptr) {
            cvt__error(0, "Error: no backup items exist.\n");
            return 0;
        }
        rj_job *j = q.head;
        while (j != nullptr && j->seq[0] != number)
            j = j->queue_next;
        if (j == nullptr) {
            cvt__error(0, "Error: backup item %d does not exist.\n", number);
            // The loop goes on so that one run reports each bad number. Items found before or
            // after it still get marked, but both commands stop when the result is 0.
            ok = 0;
            continue;
        }
        // Naming an item twice sets the same bit again and has no further effect.
        j->flags |= CVT_BACKUP_SEL_NUMBER;
    }
    return ok;
}

int cvt__lsbackup(int argc, char **argv)
{
    Options opt;
    cvt_backup_options &o = opt.o;
    if (!cvt__parse_backup_options(argc, argv, GO_OPTIONS_AFTER_NAMES, cvt__lsbackup_options, &o))
        return 1;
    if (!cvt__select_backup_items(o.items)) return 1;
    const auto &s = kd::cvt::session();
    // The header waits for the first selected row, so an empty queue prints nothing at all. A GUI
    // session doesn't get one either.
    bool header = !o.noheader && !s.gui;
    for (const rj_job *j = kd::cvt::backup_queue().head; j != nullptr && !kd::cvt::interrupted;
         j = j->queue_next) {
        if (!(j->flags & kSelected)) continue;
        if (o.short_form) {
            cvt__print("%d\n", j->seq[0]);
        } else if (o.long_form) {
            print_long(j);
        } else {
            if (header) cvt__print("Item #   Save data\n");
            header = false;
            const rj_ds_data *d = data_of(j);
            cvt__print("%-8d dataset %-20s\n", j->seq[0], d->dsname != nullptr ? d->dsname : "");
        }
    }
    return 0;
}

int cvt__rmbackup(int argc, char **argv)
{
    Options opt;
    cvt_backup_options &o = opt.o;
    if (!cvt__parse_backup_options(argc, argv, GO_OPTIONS_AFTER_NAMES | GO_NAMES_IN_PLACE,
                                   cvt__rmbackup_options, &o))
        return 1;
    // Guards against a bare rmbackup emptying the queue, because the selection below treats no
    // items as all of them.
    if ((o.items == nullptr || o.items->count == 0) && !o.all) {
        cvt__error(0, "Error: you must specify at least one backup item or --all.\n");
        return 1;
    }
    if (!cvt__select_backup_items(o.items)) return 1;
    rj_queue &q = kd::cvt::backup_queue();
    for (rj_job *j = q.head, *next = nullptr; j != nullptr; j = next) {
        // Saved before the job is freed. The jobs that remain keep their numbers: dropping 2 from
        // 1, 2, 3 leaves 1 and 3.
        next = j->queue_next;
        if (!(j->flags & kSelected)) continue;
        rj__rmq(j);
        rj__free(&j);
    }
    return 0;
}

} // extern "C"
