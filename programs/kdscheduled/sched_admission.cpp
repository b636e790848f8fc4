// Job admission: every job sent alone or released from a connection's held
// jobs passes here before it enters the job tree; and the assistance mail
// of a job that failed on a configuration problem.
#include <cstring>
#include <string>

#include "core/jobs/job_manager.h"
#include "core/util/remote_mail.h"
#include "core/util/tools.h"
#include "core/util/utilities.h"
#include "platform/memory/memory.h"
#include "platform/text/text.h"
#include "programs/kdscheduled/internal/sched_internal.h"

namespace
{

constexpr const char *kProduct = "Keldrin";
constexpr int kMailRight = 0x400;

// Restores read the catalog and the key manager for their rights and
// keys, and Tervane jobs hang below a parent per database: until those
// checks are built such jobs are refused rather than admitted unchecked
// (a raw restore reads a volume without the catalog and needs neither).
bool needs_unbuilt_checks(const rj_job *job)
{
    switch (job->job_type) {
    case RJ_TYPE_RESTORE: {
        auto *re = static_cast<const rj_re_data *>(job->type_data);
        return re == nullptr || re->raw == 0;
    }
    case RJ_TYPE_DB_BACKUP:
    case RJ_TYPE_DB_RESTORE:
    case RJ_TYPE_DB_PARENT:
        return true;
    default:
        return false;
    }
}

std::string subject(const char *what)
{
    const char *admin = nullptr;
    int err = 0;
    std::string s = kProduct;
    if (cvu__get_admin_name(&admin, &err) && admin != nullptr && *admin != '\0')
        s += std::string(" (") + admin + ")";
    return s + what;
}

} // namespace

int sch__submit_job(rj_job *job, std::string *id, int *err)
{
    *err = 0;
    if (needs_unbuilt_checks(job)) {
        *err = RJ_ERR_WRONG_TYPE;
        return 0;
    }
    // The submitter's name travels in the id field until the job has an id.
    std::string user = job->id != nullptr ? job->id : "";
    if (!rj__assign_job_id(user.c_str(), &rj__thread, job, err)) return 0;
    if (!rj__insert(job, err)) return 0;
    // Written with the next pass: an admitted job survives a restart.
    rj__changed(job);
    rj__choose_and_addq(job, static_cast<int>(time(nullptr)));
    sch__flag(SCH_W_DISPATCH);
    *id = job->id != nullptr ? job->id : "";
    return 1;
}

void sch__config_problem(const rj_job *job)
{
    auto &s = kd::sch::sched();
    const char *id = job->id != nullptr ? job->id : "";
    s.suspend = SCH_DISPATCH_STOPPED;
    dmn__log(0, SCH_ERROR, 0, "scheduling suspended until configuration problem is fixed;");
    dmn__log(0, SCH_ERROR, 0, "see log and transcript for job %s", id);
    std::string xid = id;
    size_t slash = xid.find('/');
    if (slash != std::string::npos) xid[slash] = '@';
    std::string body = std::string("Dear reader:\n\n") + kProduct +
                       " has detected a configuration problem that caused the failure\n"
                       "of job " + id +
                       ".  No further jobs will be started until this is fixed.  For\n"
                       "more information about the failure, inspect the job's log and transcript "
                       "file.\n"
                       "You may review these using either the Web tool (Manage/Jobs: Show "
                       "Properties,\n"
                       "Show Transcript) or kdtool:\n\n"
                       "    kdtool lsjob --log " + xid + "\n    kdtool catxcr " + xid + "\n\n"
                       "After you have corrected the problem, resume job dispatch using the Web "
                       "tool\n"
                       "(Manage/Daemons) or kdtool:\n\n    kdtool ctldaemon -c resume\n\n"
                       "Thank you,\n" + kProduct + "\n";
    s.mails.insert(s.mails.begin(), {subject(" assistance needed, job dispatch suspended"), body});
    sch__flag(SCH_W_MAIL);
}

void sch__send_mails(void)
{
    auto &s = kd::sch::sched();
    if (s.mails.empty()) return;
    tx_text_list *list = nullptr;
    int err = 0;
    std::string to;
    if (!qtl__email_addrs_via_class(kMailRight, &list, &err))
        dmn__log(0, SCH_ERROR, err, "Error: can't list email addresses");
    for (int i = 0; list != nullptr && i < list->count; ++i) {
        if (!to.empty()) to += ' ';
        to += list->entries[i];
    }
    tx__free_text_list(&list);
    for (const auto &m : s.mails) {
        if (to.empty()) continue;
        const std::string subj = m.first.empty() ? subject(" assistance needed") : m.first;
        if (!rma__mail(kProduct, subj.c_str(), to.c_str(), nullptr, m.second.c_str(), 0, &err))
            dmn__log(0, SCH_ERROR, err, "Error: can't send email");
    }
    s.mails.clear();
}
