// The scheduler's console words and its displays: the job tree, the state
// flags and the found-volume cache, all at the console level.
#include <cstdio>
#include <cstring>
#include <string>

#include "core/jobs/summary_manager.h"
#include "core/tools/tools_vaulting.h"
#include "core/objects/object_store.h"
#include "platform/memory/memory.h"
#include "core/util/remote_mail.h"
#include "core/tools/tools.h"
#include "core/util/utilities.h"
#include "platform/time/time_calendar.h"
#include "programs/kdscheduled/internal/sched_internal.h"
#include "programs/kdscheduled/internal/sched_rsrc.h"

namespace kd::sch
{

namespace
{

// Serves the operator's console words and prints the scheduler's state at the console level.
// console_first splits the line, runs a display or a small action at once, and turns heavier work,
// such as a dispatch or schedule pass, into a work flag for later. Words it does not serve go back
// to the frame with 0. The displays read the shared sched() state, the job tree and the last run's
// found volumes without changing them. console_dump carries one fact from the word "dump" to the
// dump hook: that an operator asked for it.
bool console_dump = false;

// The format must hold exactly one %s. Text from the operator or from a job goes in as the
// argument and never as the format, so a percent sign in it is printed as it stands.
void line(const char *format, const char *text)
{
    dmn__log(0, SCH_CONSOLE, 0, format, text);
}

struct HelpRow {
    const char *word;
    const char *text;
};

// No word reads memory at an address the operator types ("dtl" on
// Windows): the frame answers it as any unknown word.
const HelpRow kDisplay[] = {
    {"conn", "display current connections"},
    {"dre", "display domain-wide reporting events"},
    {"dump", "dump general state data (ev, mm, conn, job)"},
    {"ev", "dump event table"},
    {"fd", "dump file descriptor table"},
    {"fvol", "dump found volumes cache"},
    {"jobs", "dump jobs"},
    {"mm", "display memory allocations"},
    {"st", "display general state flags"},
    {"time", "display current UTC and local time"},
    {"usp", "display job seq # assignment table"},
};
// These tables only feed the help text and do not decide what is served. Some words listed, such
// as level and wdog, are left to the frame by console_first, while it also accepts ijob, h, state
// and score, which are not listed. A new word needs a branch there as well as a row here.
const HelpRow kAction[] = {
    {"bs [<name>]", "produce summary report e'mail (<name>)"},
    {"fvol <vid>", "find the volume whose vid is given"},
    {"level [<lev>]", "set (show) log display level"},
    {"mail <recipient> <subject> <path>", "mail the recipient the given file"},
    {"nsconn", "don't show connects/disconnects"},
    {"nsmsg", "don't show messages received"},
    {"rmud <device>", "remove unusable device entries for device"},
    {"runrsrcq", "scan resource queue and dispatch work"},
    {"sch", "scan schedules, update job tree now"},
    {"sconn", "show connects/disconnects as they happen"},
    {"scores <bool>", "show scheduling scores"},
    {"smsg", "show messages received"},
    {"q", "quit (when quiescent)"},
    {"q!", "quit (immediately)"},
    {"reset", "reset configuration data from kdconfig file"},
    {"wdog [<n>]", "set or show watchdog timer"},
};

void help_rows(const HelpRow *rows, size_t n)
{
    for (size_t i = 0; i < n; ++i) {
        char buf[200];
        // The limit matches the 15 wide column in the formats below. "rmud <device>" has 13
        // characters and shares its line with the text; the mail row is longer and is split, with
        // an empty word padded to 15 so that its text still lines up.
        if (std::strlen(rows[i].word) > 15) {
            // A word too long for its column stands on a line of its own.
            std::snprintf(buf, sizeof buf, "    %s", rows[i].word);
            line("%s", buf);
            std::snprintf(buf, sizeof buf, "    %-15s.. %s", "", rows[i].text);
        } else {
            std::snprintf(buf, sizeof buf, "    %-15s.. %s", rows[i].word, rows[i].text);
        }
        line("%s", buf);
    }
}

void help()
{
    line("%s", "STATE DATA DISPLAY COMMANDS:");
    help_rows(kDisplay, sizeof kDisplay / sizeof kDisplay[0]);
    line("%s", "");
    line("%s", "ACTION COMMANDS:");
    help_rows(kAction, sizeof kAction / sizeof kAction[0]);
}

// The words of a line.
std::vector<std::string> words(const char *rest)
{
    std::vector<std::string> out;
    std::string w;
    // The loop has no condition because the closing NUL must also act as a separator: it stores a
    // last word that no blank follows, and only then ends the loop. Runs of blanks add no empty
    // words, since an empty w is not stored. rest must not be null.
    for (const char *p = rest;; ++p) {
        if (*p == '\0' || *p == ' ' || *p == '\t') {
            if (!w.empty()) out.push_back(w);
            w.clear();
            if (*p == '\0') break;
        } else {
            w.push_back(*p);
        }
    }
    return out;
}

// Runs the scheduler's own volume lookup. A volume found without a library or drive shows empty
// quotes in that place, and a needed recall is told apart from the other failures, which all read
// as not found.
void find_volume_word(const std::string &vid)
{
    uu_uuid drive{}, library{};
    int recall = 0, err = 0;
    if (sch__find_volume(vid.c_str(), &drive, &library, &recall, &err)) {
        std::string lib = nil(library) ? "" : device_name(library);
        std::string dr = nil(drive) ? "" : device_name(drive);
        dmn__log(0, SCH_CONSOLE, 0, "library \"%s\", drive \"%s\"", lib.c_str(), dr.c_str());
    } else if (err == QTL_ERR_NEEDS_RECALL) {
        line("%s", "volume needs to be recalled");
    } else {
        line("%s", "volume not found");
    }
}

void summary_word(const std::vector<std::string> &w)
{
    qsm_summary *s = nullptr;
    // Without a name s stays null, just as it does when the search runs off the end, so both cases
    // share the message below. Names are compared exactly, including case.
    if (w.size() > 1)
        for (s = qsm__get_bs_thread(); s != nullptr; s = s->next_loaded)
            if (s->header.name != nullptr && w[1] == s->header.name) break;
    if (s == nullptr) {
        line("%s", "no such summary report");
        return;
    }
    int err = 0;
    if (!qtl__make_bs(s, &err))
        dmn__log(0, SCH_CONSOLE, err, "can't produce summary report");
}

void mail_word(const std::vector<std::string> &w)
{
    // The count includes the word itself, so three operands make four. Words are split at blanks
    // without regard to quotes, so a subject can be only one word: with "mail ops Disk full
    // /tmp/x" the subject is Disk and full is taken as the path.
    if (w.size() < 4) {
        line("%s", "try this: mail <recipient> <subject> <path>");
        return;
    }
    int err = 0;
    if (!rma__mail("Keldrin", w[2].c_str(), w[1].c_str(), nullptr, w[3].c_str(), 256, &err))
        dmn__log(0, SCH_CONSOLE, err, "Error: can't send email");
}

void rmud_word(const std::vector<std::string> &w)
{
    // Without a device the recheck gets a null pointer in place of a uuid.
    if (w.size() < 2) {
        sch__recheck_unusable(nullptr);
        return;
    }
    qob_object *o = nullptr;
    int err = 0;
    if (!qob__fetch_by_name(QOB_TYPE_DEVICE, w[1].c_str(), &o, &err)) {
        line("can't get info for %s", w[1].c_str());
        return;
    }
    // Copied out because the object is freed before the recheck uses the uuid.
    uu_uuid u = o->uuid;
    qob__free(o);
    sch__recheck_unusable(&u);
}

void scores_word(const std::vector<std::string> &w)
{
    auto &s = sched();
    if (w.size() < 2) {
        line("score display is %s", s.score_level > 0 ? "on" : "off");
        return;
    }
    unsigned char value = 0;
    if (!cvu__decode_bool(w[1].c_str(), &value)) {
        line("%s", "provide a boolean argument, please");
        return;
    }
    // The console knows only 0 and 1, while each -s at start adds one. After two of them, "scores"
    // with a true value lowers the level from 2 to 1.
    s.score_level = value != 0 ? 1 : 0;
}

// Puts an empty job of type RJ_TYPE_NULL with the given id into the tree. Unlike sch__submit_job
// it makes no permission check, chooses no queue and does not mark the job as changed.
void ijob_word(const std::vector<std::string> &w)
{
    if (w.size() < 2) {
        line("%s", "job id required");
        return;
    }
    int user = 0, seq[3] = {0, 0, 0}, err = 0;
    // Decoded only to refuse a malformed id; user and seq are not used afterwards, and the id is
    // stored as typed.
    if (!rj__decode_jobid(w[1].c_str(), &user, seq, &err)) {
        line("%s", "job id decode error");
        return;
    }
    rj_job *job = nullptr;
    if (!rj__make_shell(RJ_TYPE_NULL, &job, &err)) {
        line("%s", "can't add job");
        return;
    }
    job->id = static_cast<char *>(mm__malloc("DVrj/job id", static_cast<int>(w[1].size()) + 1));
    if (job->id == nullptr) {
        rj__free(&job);
        line("%s", "can't add job");
        return;
    }
    std::memcpy(job->id, w[1].c_str(), w[1].size() + 1);
    // Once inserted, the job belongs to the tree and must not be freed here; only a failed
    // insertion leaves it to this function.
    if (!rj__insert(job, &err)) {
        rj__free(&job);
        line("%s", "can't add job");
    }
}

// Gives day of month and local time, so the 5th at 14:03:09 reads 05.14:03:09, which fills the 11
// wide column of the job list. Zero stands for no time and leaves the column blank. Month and year
// are not shown.
std::string when(int t)
{
    if (t == 0) return "";
    time_t tt = t;
    struct tm lt {};
    localtime_r(&tt, &lt);
    char buf[32];
    std::snprintf(buf, sizeof buf, "%02d.%02d:%02d:%02d", lt.tm_mday, lt.tm_hour, lt.tm_min,
                  lt.tm_sec);
    return buf;
}

// Compares addresses, as a job points at the queue it is on. The names have at most four letters,
// to fit the five wide column.
const char *queue_name(const rj_job *job)
{
    if (job->queue == nullptr) return "";
    if (job->queue == &rj__waitq) return "wait";
    if (job->queue == &rj__rsrcq) return "rsrc";
    if (job->queue == &rj__runq) return "run";
    if (job->queue == &rj__doneq) return "done";
    return "unk";
}

struct FlagLetter {
    uint32_t bit;
    char letter;
    const char *key;
};
// A row's index is also its column in the job list, so the order here sets the order of the
// letters and of the key. The nine rows just fill the flags buffer in sch__show_jobs, ten bytes
// with its NUL; another row needs a larger buffer there.
const FlagLetter kFlags[] = {
    {RJ_FLAG_POTENT, 'I', " I=impotent"},       {RJ_FLAG_AUTH_REQD, 'A', " A=auth_reqd"},
    {RJ_FLAG_SUPERSEDED, 'S', " S=superseded"}, {RJ_FLAG_KIDS_RSRC, 'K', " K=kids_rsrc"},
    {RJ_FLAG_NO_CACHE, 'C', " C=no_cache"},     {RJ_FLAG_IGNORE_BW, 'B', " B=ignore_bw"},
    {RJ_FLAG_FREE_RESV, 'F', " F=free_resv"},   {RJ_FLAG_CHANGED, 'U', " U=need_update"},
    {RJ_FLAG_UNSAT_DEP, 'D', " D=unsat_dep"},
};

// Whether the letter's condition holds: I is the absence of POTENT.
bool flag_on(const rj_job *job, const FlagLetter &f)
{
    // A job with POTENT set therefore shows a blank in the first column, and one without it shows
    // I.
    bool set = (job->flags & f.bit) != 0;
    return f.bit == RJ_FLAG_POTENT ? !set : set;
}

// The job type decides what type_data is cast to, so a case must match the structure that type
// carries. Jobs whose data is missing get no line, except for the two types whose line needs no
// data.
void show_type_lines(const rj_job *job)
{
    switch (job->job_type) {
    case RJ_TYPE_DATASET: {
        const auto *d = static_cast<const rj_ds_data *>(job->type_data);
        if (d != nullptr)
            dmn__log(0, SCH_CONSOLE, 0, "        dataset: %s, level: %d, family: %s",
                     d->dsname != nullptr ? d->dsname : "", d->level,
                     d->family != nullptr ? d->family : "");
        break;
    }
    case RJ_TYPE_BACKUP: {
        const auto *d = static_cast<const rj_bu_data *>(job->type_data);
        if (d != nullptr)
            dmn__log(0, SCH_CONSOLE, 0, "        level: %d, family: %s", d->level,
                     d->family != nullptr ? d->family : "");
        break;
    }
    case RJ_TYPE_RESTORE: {
        const auto *d = static_cast<const rj_re_data *>(job->type_data);
        if (d != nullptr) {
            // Four entries of the list make one item: a count of 8 prints "2 items", a count of 4
            // "1 item", and a missing list "0 items".
            int n = d->odpi != nullptr ? d->odpi->count / 4 : 0;
            dmn__log(0, SCH_CONSOLE, 0, "        restore %d item%s to %s", n, n == 1 ? "" : "s",
                     d->desthost != nullptr ? d->desthost : "(null host)");
        }
        break;
    }
    case RJ_TYPE_SCAN_CONTROL:
        line("%s", "        scan control");
        break;
    case RJ_TYPE_MEDIA_MOVEMENT:
        line("%s", "        media movement");
        break;
    default:
        break;
    }
}

} // namespace

// Returns 1 for a word served here, even if its operands were wrong and only a message was
// printed, and 0 to leave the word to the frame.
int console_first(const char *word, const char *rest)
{
    const std::string w = word;
    std::vector<std::string> args = words(rest);
    // With the word itself at index 0, operands start at 1, which is what the size checks in the
    // word functions count on.
    args.insert(args.begin(), w);
    if (w == "help" || w == "h") {
        help();
    } else if (w == "st" || w == "state") {
        sch__show_state();
    } else if (w == "jobs") {
        sch__show_jobs();
    } else if (w == "usp") {
        rj__dump_usp();
    } else if (w == "fvol") {
        if (args.size() > 1)
            find_volume_word(args[1]);
        else
            sch__show_found_volumes();
    } else if (w == "dre") {
        line("%s", "no configured domain-wide reporting events");
    } else if (w == "bs") {
        summary_word(args);
    } else if (w == "mail") {
        mail_word(args);
    } else if (w == "rmud") {
        rmud_word(args);
    } else if (w == "runrsrcq") {
        // Only asks for the pass, as do sch and reset below; the work is not done inside the
        // console call.
        sch__flag(SCH_W_DISPATCH);
    } else if (w == "sch") {
        sch__flag(SCH_W_SCHEDULES);
    } else if (w == "scores" || w == "score") {
        scores_word(args);
    } else if (w == "ijob") {
        ijob_word(args);
    } else if (w == "reset") {
        sch__flag(SCH_W_REREAD);
    } else if (w == "dump") {
        // The 0 leaves the dump itself to the frame; the mark tells the scheduler's dump hook
        // which form to print.
        console_dump = true;
        return 0;
    } else {
        return 0;
    }
    return 1;
}

void dump()
{
    if (console_dump) {
        // Cleared before printing, so the mark counts for one dump. A later one not asked for at
        // the console gets the job tree with its heading and no found volumes.
        console_dump = false;
        sch__show_jobs();
        sch__show_found_volumes();
        return;
    }
    line("%s", " ");
    line("%s", "-- Job tree:");
    sch__show_jobs();
}

} // namespace kd::sch

using kd::sch::line;

void sch__show_state(void)
{
    auto &s = kd::sch::sched();
    auto tf = [](bool b) { return b ? "true" : "false"; };
    dmn__log(0, SCH_CONSOLE, 0, "    backups_to_do      %d", 0);
    // The lambda takes a bool, so a masked bit of any value arrives as true. These lines show work
    // asked for at this moment, not whether a pass is running.
    line("    time_to_schedule   %s", tf(s.work & SCH_W_SCHEDULES));
    line("    examine wait queue %s", tf(s.work & SCH_W_WAITQ));
    line("    run resource queue %s", tf(s.work & SCH_W_DISPATCH));
    // Every state other than SCH_RUNNING reads as suspended, including the stop that
    // sch__config_problem sets.
    line("    scheduling         %ssuspended", s.suspend == SCH_RUNNING ? "not " : "");
    line("    summary timer      %sset", qsm__earliest_bs_today() != nullptr ? "" : "not ");
    line("    backup window      %s", sch__backup_window_open() ? "open" : "closed");
    line("    duplication window      %s", sch__dup_window_open() ? "open" : "closed");
}

void sch__show_found_volumes(void)
{
    line("%s", "Volume ID             Library          Drive");
    for (const auto &f : kd::sch::run().found) {
        // Failed lookups are cached too. They have no library or drive to name, so blanks fill
        // that space and the error text follows.
        if (f.err != 0) {
            dmn__log(0, SCH_CONSOLE, 0, "%-20s %32s%s", f.vid.c_str(), "",
                     er__text_from_code(f.err));
            continue;
        }
        std::string lib = kd::sch::nil(f.library) ? "" : kd::sch::device_name(f.library);
        std::string dr = kd::sch::nil(f.drive) ? "" : kd::sch::device_name(f.drive);
        dmn__log(0, SCH_CONSOLE, 0, "%-20s %-16s %-16s", f.vid.c_str(), lib.c_str(), dr.c_str());
    }
}

void sch__show_jobs(void)
{
    uint32_t seen = 0;
    bool any_impotent = false, first = true;
    for (rj_job *job = rj__eachjob(nullptr); job != nullptr; job = rj__eachjob(job)) {
        // The heading waits for the first job, so an empty tree prints nothing at all.
        if (first) {
            line("%s", "Queue Flags     Job id      Job type  Job state    Do time     Expire time "
                       "Run host      Pri Att");
            first = false;
        }
        // Nine blanks, one for each row of kFlags; a letter replaces the blank at its own index,
        // so columns stay aligned from job to job.
        char flags[10] = "         ";
        for (size_t i = 0; i < sizeof kd::sch::kFlags / sizeof kd::sch::kFlags[0]; ++i)
            if (kd::sch::flag_on(job, kd::sch::kFlags[i])) {
                flags[i] = kd::sch::kFlags[i].letter;
                seen |= kd::sch::kFlags[i].bit;
                if (kd::sch::kFlags[i].bit == RJ_FLAG_POTENT) any_impotent = true;
            }
        char type[RJ_CODE_BUF] = "", state[RJ_CODE_BUF] = "";
        rj__encode_job_type(job->job_type, type);
        rj__encode_job_state(job->job_state, state);
        std::string host = kd::sch::nil(job->run_host) ? "" : kd::sch::host_name(job->run_host);
        dmn__log(0, SCH_CONSOLE, 0, "%-5s %s %-11s %-9s %-12s %11s %11s %-12s %4d %3d",
                 kd::sch::queue_name(job), flags, job->id != nullptr ? job->id : "", type, state,
                 kd::sch::when(job->do_time).c_str(), kd::sch::when(job->expire_time).c_str(),
                 host.c_str(), job->priority, job->attempts);
        if (job->resources != nullptr) {
            cvu_str str{};
            line("        resources: %s", rj__fmt_rsrc_list(job->resources, &str));
            // Freed only after the line is printed, because the formatted list is built with the
            // help of str.
            cvu__free_str(&str);
        }
        if (job->defer_code != 0) {
            char why[RJ_CODE_BUF] = "";
            line("        deferred because %s", rj__encode_defer_code(job->defer_code, why));
        }
        kd::sch::show_type_lines(job);
        const kd::sch::JobRun *jr = kd::sch::run_of(static_cast<const rj_job *>(job));
        // A job may have no run data, so the pointer is tested in the loop condition before its
        // list is touched.
        for (size_t i = 0; jr != nullptr && i < jr->unusable.size(); ++i) {
            const auto &u = jr->unusable[i];
            // The entry keeps its expiry in 32 bits, while localtime_r takes a pointer to a
            // time_t, so the value is widened first.
            time_t t = u.expires;
            struct tm lt {};
            localtime_r(&t, &lt);
            dmn__log(0, SCH_CONSOLE, 0, "        device %s unusable, expires %02d:%02d:%02d - %s",
                     kd::sch::device_name(u.device).c_str(), lt.tm_hour, lt.tm_min, lt.tm_sec,
                     er__text_from_code(u.code));
        }
    }
    // Only letters that appeared are explained. If the one job listed has POTENT and CHANGED set,
    // its flags show U in the eighth column and the key reads "Flags key: U=need_update"; if no
    // letter appeared, there is no key line.
    if (seen == 0) return;
    std::string key = "Flags key:";
    for (const auto &f : kd::sch::kFlags) {
        if (!(seen & f.bit)) continue;
        if (f.bit == RJ_FLAG_POTENT && !any_impotent) continue;
        key += f.key;
    }
    line("%s", key.c_str());
}
