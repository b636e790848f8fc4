// lsjob: the scheduler does the coarse selection, this command narrows it
// (input requests, the user's own jobs) and hands each job to the display.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "core/jobs/job_manager.h"
#include "core/messaging/background_io.h"
#include "core/messaging/connection_manager.h"
#include "core/objects/object_store.h"
#include "core/util/utilities.h"
#include "programs/kdtool/jobs/internal/kdtool_jobs_internal.h"
#include "programs/kdtool/shell/internal/kdtool_session_internal.h"
#include "programs/kdtool/shell/kdtool_shell.h"

namespace
{

// Marks the table rows whose option is followed by a value.
constexpr unsigned kValue = GO_TAKES_VALUE;

// What one run holds; released in every case.
struct Run {
    cvt_job_options o{};
    cvd_bhandle *h = nullptr;
    // Filled only for --inputrequest; otherwise it stays null.
    qbio_prompting_proc *procs = nullptr;
    ~Run()
    {
        int err = 0;
        // cvt__lsjob closes the connection itself before the suspended note and sets h to null, so
        // this closes it only on the earlier returns.
        if (h != nullptr) cvd__disconnect_buffered(h, &err);
        qbio__free_prompting_procs(&procs);
        cvt__free_job_options(&o);
    }
};

// Owns one answer of the scheduler. The ids are copied out as strings before it goes, so nothing
// kept later points into the list.
struct ListPtr {
    tx_text_list *list = nullptr;
    ~ListPtr() { tx__free_text_list(&list); }
};

// Another user than the session's: refused at own-jobs level.
bool selects_other_user(const cvt_job_options &o)
{
    // Without --user there is no other user to refuse.
    if (!o.user_given) return false;
    const qob_object *u = kd::cvt::session().logged_in;
    // A session with no logged-in user can match nobody, so any given user counts as another one.
    return u == nullptr || uu__compare(&o.user, &u->uuid) != 0;
}

// The ids kept: those of a job waiting for input (none when none waits).
// A process names its job as it opened the transcript, and one opened
// through the service daemon holds "@" for the id's "/": both forms match.
std::vector<std::string> cvt__filter_input_requests(const tx_text_list *list,
                                                    const qbio_prompting_proc *procs)
{
    std::vector<std::string> kept;
    for (int i = 0; list != nullptr && i < list->count; ++i) {
        char id[RJ_XJOBID_BUF];
        if (rj__xjobid_to_jobid(list->entries[i], id) == nullptr) continue;
        // Both sides go through transcript_name, as the comparison only holds when the two ids
        // have been brought to the same form.
        const std::string mine = kd::cvt::transcript_name(id);
        for (const qbio_prompting_proc *p = procs; p != nullptr; p = p->next)
            if (p->job_id != nullptr && kd::cvt::transcript_name(p->job_id) == mine) {
                // The listed entry is kept in its original form, not the converted id. Leaving the
                // inner loop here keeps it once, even when several processes wait for the same
                // job.
                kept.emplace_back(list->entries[i]);
                break;
            }
    }
    return kept;
}

// Copies every entry in the order given; a null list gives an empty vector.
std::vector<std::string> all_of(const tx_text_list *list)
{
    std::vector<std::string> v;
    for (int i = 0; list != nullptr && i < list->count; ++i)
        v.emplace_back(list->entries[i]);
    return v;
}

// The suspended-scheduler note after the listing.
void print_suspended_note(const Run &r, int shown)
{
    // The note is an extra: when the state cannot be had, it is left out and the exit status stays
    // as it was.
    int state = 0, err = 0;
    if (!cvd__get_daemon_state(&cvd__admin_cdesc, CVU_COMPONENT_KDSCHEDULED, nullptr, &state, &err))
        return;
    // Either of the two low bits brings the note. With state 1 the last part is a bare newline,
    // while 2 and 3 point to the transcript or log.
    if ((state & 0x3) == 0) return;
    const bool gui = kd::cvt::session().gui;
    const char *last = (state & 0x2) ? "See job transcript or job log for details.\n" : "\n";
    // cvt__show_job sets this when a job it lists is waiting for a resource, so the stronger
    // wording appears only when such a job was seen.
    if (r.o.saw_rsrc_wait)
        cvt__print("%sNote: Jobs may be awaiting resource availability because %s's scheduler is "
                   "suspended. %s%s",
                   gui ? "" : "\n", "Keldrin", gui ? "" : "\n", last);
    else
        cvt__print("%sNote: %s's scheduler is suspended. %s", shown > 0 && !gui ? "\n" : "",
                   "Keldrin", last);
}

} // namespace

extern "C" {

// Each row ties a short and a long option to its CVT_JOBOPT code. The row of zeros ends the table
// and must stay last.
const go__option cvt__lsjob_options[] = {
    {'1', "oneperline", 3, CVT_JOBOPT_ONEPERLINE},
    {'a', "active", 2, CVT_JOBOPT_ACTIVE},
    {'A', "all", 2, CVT_JOBOPT_ALL},
    {'c', "complete", 2, CVT_JOBOPT_COMPLETE},
    {'C', "times", 2, CVT_JOBOPT_TIMES},
    {'d', "dbname", 3, CVT_JOBOPT_DBNAME | kValue},
    {'D', "dataset", 2, CVT_JOBOPT_DATASET | kValue},
    {'e', "timescheduled", 3, CVT_JOBOPT_TIMESCHEDULED},
    {'E', "piecename", 3, CVT_JOBOPT_PIECENAME | kValue},
    {'f', "from", 2, CVT_JOBOPT_FROM | kValue},
    {'g', "gui", 3, CVT_JOBOPT_GUI},
    {'G', "catalog", 2, CVT_JOBOPT_CATALOG},
    {'h', "host", 2, CVT_JOBOPT_HOST | kValue},
    {'H', "noheader", 4, CVT_JOBOPT_NOHEADER},
    {'i', "inputrequest", 2, CVT_JOBOPT_INPUTREQUEST},
    {'I', "dbid", 3, CVT_JOBOPT_DBID | kValue},
    {'j', "subjobs", 3, CVT_JOBOPT_SUBJOBS},
    {'l', "long", 2, CVT_JOBOPT_LONG},
    {'L', "log", 3, CVT_JOBOPT_LOG},
    {'m', "me", 2, CVT_JOBOPT_ME},
    {'o', "progress", 3, CVT_JOBOPT_PROGRESS},
    {'p', "pending", 2, CVT_JOBOPT_PENDING},
    {'P', "primary", 2, CVT_JOBOPT_PRIMARY},
    {'r', "results", 4, CVT_JOBOPT_RESULTS},
    {'R', "requires", 3, CVT_JOBOPT_REQUIRES},
    {'s', "short", 2, CVT_JOBOPT_SHORT},
    {'S', "superseded", 3, CVT_JOBOPT_SUPERSEDED},
    {'t', "to", 2, CVT_JOBOPT_TO | kValue},
    {'T', "today", 3, CVT_JOBOPT_TODAY},
    {'u', "user", 2, CVT_JOBOPT_USER | kValue},
    {'y', "system", 2, CVT_JOBOPT_SYSTEM},
    {'Y', "type", 2, CVT_JOBOPT_TYPE | kValue},
    {0, nullptr, 0, 0},
};

// Works in stages: rights, options, choice of states, collection of ids, display, closing note.
// All ids are collected before anything is listed, so a failure while collecting ends the run
// without a partial listing.
int cvt__lsjob(int argc, char **argv)
{
    Run r;
    int level = CVT_JOBS_NONE;
    if (!cvt__job_rights_level(CVT_RIGHT_LISTANYJOB, CVT_RIGHT_LISTOWNJOBS, &level)) return 1;
    if (!cvt__parse_job_options(argc, argv, GO_OPTIONS_AFTER_NAMES, cvt__lsjob_options, &r.o))
        return 1;
    cvt_job_options &o = r.o;
    // Has to follow the parsing, which supplies the user to compare. Own-jobs rights are enough as
    // long as the named user is the session's own.
    if (level == CVT_JOBS_OWN && selects_other_user(o)) {
        cvt__error(0, "Error: The user does not have sufficient permissions to perform the "
                      "operation \n");
        return 1;
    }
    int err = 0;
    // A failed query is reported but does not end the run. With no processes to match, the filter
    // keeps no job.
    if (o.inputrequest && !qbio__inq_prompting_procs(&cvd__admin_cdesc, &r.procs, &err)) {
        cvt__error(err, "Error: can't get list of processes requesting input\n");
        qbio__free_prompting_procs(&r.procs);
    }
    const bool named = o.job_ids != nullptr && o.job_ids->count > 0;
    uint16_t selection = o.selection;
    // Defaults apply only when no state was asked for, and they are added to whatever else
    // selection holds. Named jobs are looked up in every state, input requests among active jobs,
    // and a plain listing leaves finished jobs out.
    if ((selection & (CVT_JSEL_ACTIVE | CVT_JSEL_WAITING | CVT_JSEL_PENDING | CVT_JSEL_FINISHED)) ==
        0)
        selection |= named            ? CVT_JSEL_EVERY
                     : o.inputrequest ? CVT_JSEL_ACTIVE
                                      : CVT_JSEL_ACTIVE | CVT_JSEL_WAITING | CVT_JSEL_PENDING;
    rj_job_filter f{};
    f.flags = selection;
    f.sub_level = o.subjobs ? 9 : 1;
    f.from_time = o.from;
    f.to_time = o.to;
    f.user = o.user;
    if (o.host != nullptr) f.host = o.host->uuid;
    // The filter starts zeroed and the copy stops one byte short, so the name is always
    // terminated; a longer one is cut.
    if (o.dataset != nullptr) std::strncpy(f.dataset, o.dataset, sizeof f.dataset - 1);
    if (!cvt__connect_scheduler(&r.h)) return 1;

    bool failed = false;
    std::vector<std::string> ids;
    if (named) {
        for (int i = 0; i < o.job_ids->count; ++i) {
            const char *id = o.job_ids->entries[i];
            if (!cvt__may_access_job(level, id, 0, 1)) continue;
            // One filter serves all named ids, with only this field changing. Clearing it and
            // copying one byte less than its size keeps it terminated.
            std::memset(f.job_id, 0, sizeof f.job_id);
            std::strncpy(f.job_id, id, sizeof f.job_id - 1);
            ListPtr found;
            if (!rj__enum_xjobs(r.h, &f, &found.list, &err)) {
                cvt__error(err, "Error: can't get job data for %s\n", id);
                failed = true;
                // The connection gave an error, so the remaining ids are not tried. An id that
                // merely matches nothing lets the loop go on, and each such id gets its own
                // message.
                break;
            }
            std::vector<std::string> got = o.inputrequest
                                               ? cvt__filter_input_requests(found.list, r.procs)
                                               : all_of(found.list);
            if (got.empty()) {
                cvt__error(0, "Error: job %s not found or doesn't match selection criteria.\n", id);
                failed = true;
            }
            // Named ids can overlap, for instance a job and one of its subjobs. If ids holds a and
            // b and this answer brings b and c, only c is added.
            for (std::string &x : got)
                if (std::find(ids.begin(), ids.end(), x) == ids.end()) ids.push_back(std::move(x));
        }
        // Sorts by the characters of the ids, not by number, so 10 comes before 9. An unnamed
        // listing keeps the scheduler's order instead.
        std::sort(ids.begin(), ids.end());
    } else {
        ListPtr found;
        if (!rj__enum_xjobs(r.h, &f, &found.list, &err)) {
            cvt__error(err, "Error: can't get complete list of jobs\n");
            failed = true;
        } else {
            ids = o.inputrequest ? cvt__filter_input_requests(found.list, r.procs)
                                 : all_of(found.list);
            // Named ids were checked one by one before the query. Here the scheduler has answered
            // for the whole selection, so jobs the user may not see are removed afterwards.
            if (level == CVT_JOBS_OWN)
                std::erase_if(ids, [](const std::string &x) {
                    return !cvt__may_access_job(CVT_JOBS_OWN, x.c_str(), 1, 0);
                });
        }
    }
    if (failed) return 1;

    // The normal form prints its header only while this is 0, so setting it in advance suppresses
    // the header.
    if (o.noheader) o.header_printed = 1;
    // A gui session counts as if --gui had been given, so code that looks at the options alone
    // also picks the gui form.
    if (kd::cvt::session().gui) ++o.gui;
    // The short form gathers ids in the column store and prints them together, so the store must
    // start empty.
    cvt__columns_reset();
    int shown = 0;
    for (const std::string &x : ids) {
        if (kd::cvt::interrupted) break;
        char id[RJ_XJOBID_BUF];
        if (rj__xjobid_to_jobid(x.c_str(), id) == nullptr) continue;
        // A job that cannot be shown affects the exit status but not the jobs after it.
        if (!cvt__show_job(&o, r.h, id, &shown)) failed = true;
    }
    // The listing is done with the scheduler connection: closed before the
    // state question opens one of its own, so at most one is open at a time.
    int derr = 0;
    cvd__disconnect_buffered(r.h, &derr);
    // Keeps the destructor from closing the same connection again.
    r.h = nullptr;
    // The columns are printed once all ids are known, and the short form gets no scheduler note.
    // Otherwise the note is held back by --noheader, except in a gui session.
    if (o.short_count) {
        cvt__columns_print(o.oneperline ? CVT_COLUMNS_ONE_PER_LINE : 0, 1);
    } else if (!kd::cvt::interrupted && (kd::cvt::session().gui || !o.noheader)) {
        print_suspended_note(r, shown);
    }
    return failed ? 1 : 0;
}

} // extern "C"
