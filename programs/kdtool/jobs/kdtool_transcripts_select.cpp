// The jobs whose transcripts catxcr shows or rpyjob answers: the job ids
// checked against the user's rights, expanded with their subordinates by
// the scheduler, one reader each; and the reply that travels through the
// administrative server's service daemon to the waiting process.
#include <algorithm>
#include <cstring>
#include <string>

#include "core/jobs/job_manager.h"
#include "core/messaging/background_io.h"
#include "core/objects/host_objects.h"
#include "core/objects/object_store.h"
#include "core/util/utilities.h"
#include "programs/kdtool/hosts/kdtool_hosts.h"
#include "programs/kdtool/jobs/internal/kdtool_jobs_internal.h"
#include "programs/kdtool/jobs/internal/kdtool_transcripts_internal.h"
#include "programs/kdtool/shell/internal/kdtool_session_internal.h"
#include "programs/kdtool/shell/kdtool_shell.h"

namespace kd::cvt
{

// The file is closed only if a pass opened it, while the host object is released in either case,
// since make_reader fetches it long before any open.
XcrReader::~XcrReader()
{
    int err = 0;
    if (open) cvcf__close_file(&file, &err);
    qob__free(host);
}

// The vector owns its readers. Clearing it afterwards leaves no pointers to deleted ones.
void free_readers(std::vector<XcrReader *> *readers)
{
    for (XcrReader *r : *readers)
        delete r;
    readers->clear();
}

namespace
{

// The external ids of one job id; false after a message.
bool collect(cvd_bhandle *h, const char *named, std::vector<std::string> *ids, bool *stop)
{
    rj_job_filter f{};
    f.flags = CVT_JSEL_EVERY;
    f.sub_level = 9;
    const qob_object *u = session().logged_in;
    // Without a logged-in user the filter keeps the zero user id it was initialised with.
    if (u != nullptr) f.user = u->uuid;
    // The copy stops one byte short of the field, and the zeroed filter supplies the terminator.
    std::strncpy(f.job_id, named, sizeof f.job_id - 1);
    tx_text_list *list = nullptr;
    int err = 0;
    if (!rj__enum_xjobs(h, &f, &list, &err)) {
        cvt__error(err, "Error: can't get job data for %s\n", named);
        *stop = true;
        return false;
    }
    if (list == nullptr || list->count == 0) {
        tx__free_text_list(&list);
        cvt__error(0, "Error: job %s not found or doesn't match selection criteria.\n", named);
        return false;
    }
    // Naming a job together with one of its subordinates yields the subordinate twice; it is kept
    // once, so its transcript is not shown or answered twice.
    for (int i = 0; i < list->count; ++i)
        if (std::find(ids->begin(), ids->end(), list->entries[i]) == ids->end())
            ids->push_back(list->entries[i]);
    tx__free_text_list(&list);
    return true;
}

// Once pushed, a reader belongs to the vector even if this returns false. It keeps a pointer to o,
// so the options must outlive it.
bool make_reader(cvd_bhandle *h, cvt_xcr_options *o, const std::string &xid, bool follow_marks,
                 const cvu_host_id *me, std::vector<XcrReader *> *readers)
{
    char id[RJ_XJOBID_BUF];
    rj_job *job = nullptr;
    int err = 0;
    if (!cvt__read_listed_job(h, xid.c_str(), id, &job, &err)) {
        cvt__error(err, "Error: can't get info for job %s\n", id[0] != '\0' ? id : xid.c_str());
        return false;
    }
    auto *r = new (std::nothrow) XcrReader;
    if (r == nullptr) {
        rj__free(&job);
        cvt__error(0, "Error: no memory for xcrinfo\n");
        return false;
    }
    r->job_id = id;
    r->options = o;
    // A job with a nil run host is treated as one on this host.
    r->run_host = uu__compare(&job->run_host, &uu__nil) == 0 ? me->host : job->run_host;
    // Only a job running or waiting for input is followed; the transcript of any other is read
    // once, even with --follow.
    r->follow = follow_marks && o->follow &&
                (job->job_state == RJ_STATE_RUNNING ||
                 job->job_state == RJ_STATE_WAITING_FOR_USR_INPUT);
    rj__free(&job);
    // Pushed before the host lookup, so that a reader whose lookup fails stays in the list, marked
    // failed, and free_readers still deletes it.
    readers->push_back(r);
    // A transcript on this host is reached through the ready admin descriptor; only a remote one
    // needs the host object to build its own.
    if (uu__compare(&r->run_host, &me->host) == 0) {
        r->d = cvd__admin_cdesc;
        return true;
    }
    if (!qob__fetch_by_uuid(QOB_TYPE_HOST, &r->run_host, &r->host, &err)) {
        // The destructor passes this pointer to qob__free, so it must not keep anything from the
        // failed fetch.
        r->host = nullptr;
        if (session().gui)
            cvt__error(err, "Error: can't fetch host object for job %s to read transcript\n", id);
        else
            cvt__error(0, "Error: can't fetch host object for job %s to read transcript -\n       %s\n",
                       id, er__get_error(err));
        // Both commands pass over a failed reader and go on with the others.
        r->failed = true;
        return false;
    }
    qho__mk_host_cdesc(&r->d, reinterpret_cast<qho_host *>(r->host));
    return true;
}

} // namespace

// False means that at least one job was refused, not found or unreadable. The readers made so far
// remain usable, and the callers go on with them while setting a failing exit status.
bool select_transcripts(cvd_bhandle *h, cvt_xcr_options *o, int level, bool follow_marks,
                        const char *, std::vector<XcrReader *> *readers)
{
    const cvu_host_id *me = nullptr;
    int err = 0;
    if (!cvu__get_host_id(&me, &err)) {
        cvt__error(err, "Error: can't get host id\n");
        return false;
    }
    bool ok = true, stop = false;
    std::vector<std::string> ids;
    for (int i = 0; i < o->job_ids->count && !stop && !interrupted; ++i) {
        const char *named = o->job_ids->entries[i];
        if (!cvt__may_access_job(level, named, 0, 1)) {
            ok = false;
            continue;
        }
        if (!collect(h, named, &ids, &stop)) ok = false;
    }
    // Jobs come out in job id order, whatever order they were named in. The external ids are
    // converted first because the comparison works on plain job ids.
    std::sort(ids.begin(), ids.end(), [](const std::string &a, const std::string &b) {
        char ja[RJ_XJOBID_BUF], jb[RJ_XJOBID_BUF];
        rj__xjobid_to_jobid(a.c_str(), ja);
        rj__xjobid_to_jobid(b.c_str(), jb);
        return rj__compare_jobids(ja, jb) < 0;
    });
    // Set before any reader is used, since more than one job switches on the id prefixes and
    // separator lines. It counts the ids selected, including those whose reader then fails.
    o->jobs_shown = static_cast<int32_t>(ids.size());
    for (const std::string &xid : ids) {
        if (interrupted) break;
        if (!make_reader(h, o, xid, follow_marks, me, readers)) ok = false;
    }
    return ok;
}

// Returns 0 both when the query fails and when no process matches. The host is written only on a
// match, and then together with the process id.
int cvt__find_prompting_process(XcrReader *r, uu_uuid *host)
{
    qbio_prompting_proc *list = nullptr;
    int err = 0;
    if (!qbio__inq_prompting_procs(&cvd__admin_cdesc, &list, &err)) {
        cvt__error(err, "Error: can't get list of processes requesting input\n");
        // The options are shared by the readers of one command, so one failed query stops catxcr
        // from asking for answers for all of them.
        if (r->options != nullptr) r->options->input_allowed = 0;
        return 0;
    }
    // A job may have named its transcript by either form of its id.
    const std::string mine = transcript_name(r->job_id);
    int pid = 0;
    // The first match ends the search, because pid is then no longer 0. The id and host are copied
    // out before the list is freed.
    for (const qbio_prompting_proc *p = list; p != nullptr && pid == 0; p = p->next)
        if (p->job_id != nullptr && transcript_name(p->job_id) == mine) {
            pid = p->pid;
            *host = p->host;
        }
    qbio__free_prompting_procs(&list);
    return pid;
}

// Returns 0 when the answer was delivered and 1 after a message. The text should carry its own
// line end, which both callers add beforehand.
int cvt__answer_job_prompt(XcrReader *r, const char *text)
{
    // Only a starting value: when a process is found, the host it reported replaces this one, and
    // the answer goes there.
    uu_uuid host = r->run_host;
    const int pid = cvt__find_prompting_process(r, &host);
    if (pid == 0) {
        cvt__error(0, "Error: job \"%s\" is not currently prompting for input.\n", r->job_id.c_str());
        return 1;
    }
    cvd_bhandle *h = nullptr;
    int err = 0;
    if (!cvd__connect_buffered(&cvd__admin_cdesc, CVU_COMPONENT_KDSERVICED, nullptr, 0, &h, &err)) {
        cvt__error(err, "Error: can't connect to admin service daemon for %s.\n", r->job_id.c_str());
        return 1;
    }
    int status = 0;
    // The host and process id address the waiting process, because the daemon connected to is the
    // admin server's and not one on the job's host.
    if (!qbio__answer(h, &host, pid, text, &err)) {
        cvt__error(err, "Error: reply to this prompt failed.\n");
        status = 1;
    }
    // The connection serves this one answer and is closed even if the answer failed; either
    // failure gives status 1.
    if (!cvd__disconnect_buffered(h, &err)) {
        cvt__error(err, "Error: can't disconnect.\n");
        status = 1;
    }
    return status;
}

} // namespace kd::cvt

extern "C" {

// Replying requires the rights to modify jobs, where showing transcripts needs only those to list
// them.
int cvt__rpyjob(int argc, char **argv)
{
    int level = 0;
    if (!cvt__job_access_level(CVT_RIGHT_MODANYJOB, CVT_RIGHT_MODOWNJOBS, 1, &level)) return 1;
    cvt__register_host_data();
    const cvu_host_id *me = nullptr;
    int err = 0;
    if (!cvu__get_host_id(&me, &err)) {
        cvt__error(err, "Error: can't get host id\n");
        return 1;
    }
    cvt_xcr_options o{};
    if (!cvt__parse_transcript_options(argc, argv, GO_OPTIONS_AFTER_NAMES, cvt__rpyjob_options, &o))
        return 1;
    int status = 0;
    cvd_bhandle *h = nullptr;
    std::vector<kd::cvt::XcrReader *> readers;
    // Missing job ids or a missing reply are reported before the scheduler is contacted.
    if (o.job_ids == nullptr || o.job_ids->count == 0) {
        cvt__error(0, "Error: one more or job ids must be specified.\n");
        status = 1;
    } else if (!o.reply_given) {
        cvt__error(0, "Error: a reply is required.\n");
        status = 1;
    } else if (!cvt__connect_scheduler(&h)) {
        status = 1;
    } else {
        // No follow marks are wanted here, as the transcripts are never opened. A false result
        // only sets the status, and the jobs that were found are still answered.
        if (!kd::cvt::select_transcripts(h, &o, level, false, "rpyxcr", &readers)) status = 1;
        for (kd::cvt::XcrReader *r : readers)
            if (!r->failed && !kd::cvt::interrupted) kd::cvt::cvt__answer_job_prompt(r, o.reply);
    }
    // The readers go before the options they point to. This cleanup is shared by the paths above,
    // so the handle may still be null.
    kd::cvt::free_readers(&readers);
    if (h != nullptr) cvd__disconnect_buffered(h, &err);
    cvt__free_transcript_options(&o);
    return status;
}

} // extern "C"
