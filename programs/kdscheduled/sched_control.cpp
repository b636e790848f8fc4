// The scheduling pass, an operator's suspension and schedule.ctl, which
// keeps both across a restart.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/config/configuration.h"
#include "core/jobs/job_manager.h"
#include "core/jobs/schedule_manager.h"
#include "core/messaging/connection_manager.h"
#include "core/util/utilities.h"
#include "platform/errors/errors.h"
#include "platform/memory/memory.h"
#include "platform/text/text.h"
#include "platform/time/time_calendar.h"
#include "programs/kdscheduled/internal/sched_internal.h"

namespace
{

// Runs the pass that turns schedules into jobs, and lets an operator suspend and resume
// scheduling, with both facts kept as tagged lines of one cached control file. Tag reads and
// writes go through the shared handle, so the file has to be opened first. Control requests just
// move the suspension state; a later call of the suspension check settles a pending state, logs it
// and updates the file. A pass asks that check, scans whole local days from the last recorded time
// to now, and records the new time once the scan has succeeded.
constexpr const char *kLastTag = "last scheduling time:";
constexpr const char *kSuspendedTag = "suspended:";

int day_start(int local)
{
    // Taking the remainder twice keeps it within 0 to 86399 for times below zero too. For local -1
    // the inner remainder is -1, the outer one 86399, and the result -86400, the start of that
    // day.
    return local - ((local % 86400) + 86400) % 86400;
}

void day_text(int local, char *buf, size_t size)
{
    ti_ymdhms t{};
    ti__sec_to_ymdhms(local, &t);
    if (local % 86400 == 0)
        std::snprintf(buf, size, "%02d/%02d", t.month, t.day);
    else
        std::snprintf(buf, size, "%02d/%02d.%02d:%02d:%02d", t.month, t.day, t.hour, t.minute,
                      t.second);
}

void scan_report(void *, const char *name, int, int, int code, int)
{
    sch__report_trouble(const_cast<char *>("processing schedule"), name, 0, nullptr, code, nullptr);
}

} // namespace

int sch__open_control_file(void)
{
    auto &s = kd::sch::sched();
    int err = 0;
    if (s.ctl != nullptr) {
        if (!cvcf__free_cached_file(s.ctl, 0, &err))
            dmn__log(0, SCH_ERROR, err, "can't free local schedule control file");
        // The handle is forgotten even when freeing failed, so after a failure further down the
        // tag functions find null and refuse.
        s.ctl = nullptr;
    }
    if (!cvcf__cache_file(&cvd__local_cdesc, CVCF_NK_SCHEDULE_CTL, "", &s.ctl, &err)) {
        s.ctl = nullptr;
        int e2 = 0;
        // A missing file shows up as plain ENOENT or with ER_SYSTEM_BASE added, and both lead to
        // creating it. Other errors stop here, so a file that exists but can't be read is not
        // created anew.
        if (err != ER_SYSTEM_BASE + ENOENT && err != ENOENT) {
            dmn__log(0, SCH_ERROR, err, "can't read or create local schedule control file");
            return 0;
        }
        if (!cvcf__fileop(&cvd__local_cdesc, CVCF_FILEOP_CREATE, CVCF_NK_SCHEDULE_CTL, "", 0,
                          &e2) ||
            !cvcf__cache_file(&cvd__local_cdesc, CVCF_NK_SCHEDULE_CTL, "", &s.ctl, &e2)) {
            s.ctl = nullptr;
            dmn__log(0, SCH_ERROR, e2, "can't read or create local schedule control file");
            return 0;
        }
    }
    return 1;
}

int sch__read_control_tag(const char *tag, char *value)
{
    auto &s = kd::sch::sched();
    value[0] = '\0';
    if (s.ctl == nullptr) {
        dmn__log(0, SCH_ERROR, 0, "can't read data from schedule control file");
        return 0;
    }
    char *text = nullptr;
    int err = 0;
    cvcf__rewind(s.ctl);
    if (!cvcf__read_tagged_line(s.ctl, tag, &text, &err)) {
        if (err == CVCF_ERR_DUPLICATE_TAGS)
            dmn__log(0, SCH_ERROR, 0, "too many lines containing \"%s\" in schedule control file",
                     tag);
        else if (err == CVCF_ERR_LINE_TOO_LONG)
            dmn__log(0, SCH_ERROR, 0, "line beginning \"%s\" in schedule control file is too long",
                     tag);
        else
            dmn__log(0, SCH_ERROR, err, "can't read data from schedule control file");
        return 0;
    }
    // A tag without a line is no failure: the result is 1 and value stays empty, so callers test
    // both.
    if (text == nullptr) return 1;
    // The terminating null needs a byte too: 511 characters fit, while 512 are refused rather than
    // cut short.
    bool fits = std::strlen(text) < SCH_CTL_VALUE_MAX;
    if (fits) std::snprintf(value, SCH_CTL_VALUE_MAX, "%s", text);
    mm__free("CVcvcf/tagged line data", text);
    if (!fits) {
        dmn__log(0, SCH_ERROR, 0, "line beginning \"%s\" in schedule control file is too long",
                 tag);
        return 0;
    }
    return 1;
}

int sch__write_control_tag(const char *tag, const char *value)
{
    auto &s = kd::sch::sched();
    int err = 0;
    tx_text_list *values = nullptr;
    // For a null or empty value the list stays null, and the replacement below then removes the
    // tag's lines without adding one.
    if (value != nullptr && *value != '\0' && !tx__add_to_text_list(&values, value, 0, &err)) {
        dmn__log(0, SCH_ERROR, err, "can't add to text list for schedule control update");
        return 0;
    }
    int ok = 0;
    if (s.ctl == nullptr || !cvcf__replace_tagged_lines(s.ctl, tag, values, &err))
        dmn__log(0, SCH_ERROR, err, "can't update  schedule control file");
    else if (!cvcf__update(s.ctl, &err))
        dmn__log(0, SCH_ERROR, err, "can't update schedule control file");
    else
        ok = 1;
    tx__free_text_list(&values);
    return ok;
}

// Gives 0 for a missing line, an unreadable file and a bad number alike; sch__scan_schedules takes
// 0 as no earlier pass and starts at now.
int sch__read_last_sched_time(void)
{
    char value[SCH_CTL_VALUE_MAX];
    if (!sch__read_control_tag(kLastTag, value) || value[0] == '\0') return 0;
    int t = 0;
    if (!cvu__decode_dec(value, &t)) {
        dmn__log(0, SCH_ERROR, 0, "non-decimal number follows \"%s\" in schedule control file",
                 kLastTag);
        return 0;
    }
    return t;
}

int sch__write_last_sched_time(int when)
{
    char value[24];
    std::snprintf(value, sizeof value, "%d", when);
    return sch__write_control_tag(kLastTag, value);
}

int sch__read_suspended(void)
{
    char value[SCH_CTL_VALUE_MAX];
    if (!sch__read_control_tag(kSuspendedTag, value) || value[0] == '\0') return SCH_RUNNING;
    unsigned char yes = 0;
    if (!cvu__decode_bool(value, &yes)) {
        dmn__log(0, SCH_ERROR, 0, "non-boolean value follows \"%s\" in schedule control file",
                 kSuspendedTag);
        return SCH_RUNNING;
    }
    // The separate at-start state lets the first sch__suspended call log that the suspension
    // outlived the restart before it becomes SCH_SUSPENDED.
    return yes != 0 ? SCH_SUSPENDED_AT_START : SCH_RUNNING;
}

int sch__write_suspended(int state)
{
    // Relies on the numeric order of the states: 2 to 5 write "yes", while 0 and 1 write an empty
    // value, which removes the line.
    return sch__write_control_tag(kSuspendedTag, state >= SCH_SUSPEND_PENDING ? "yes" : "");
}

int sch__control(int function, int *err)
{
    auto &s = kd::sch::sched();
    *err = 0;
    if (function == SCH_CTL_SUSPEND) {
        // A suspend that meets a pending resume takes it back, from 1 to 3, before sch__suspended
        // has announced anything.
        if (s.suspend == SCH_RUNNING)
            s.suspend = SCH_SUSPEND_PENDING;
        else if (s.suspend == SCH_RESUME_PENDING)
            s.suspend = SCH_SUSPENDED;
        else if (s.suspend <= SCH_DISPATCH_STOPPED)
            *err = SCH_ERR_ALREADY_SUSPENDED;
    } else if (function == SCH_CTL_RESUME) {
        if (s.suspend == SCH_SUSPEND_PENDING || s.suspend == SCH_SUSPENDED_AT_START)
            s.suspend = SCH_RUNNING;
        else if (s.suspend == SCH_SUSPENDED || s.suspend == SCH_DISPATCH_STOPPED)
            s.suspend = SCH_RESUME_PENDING;
        else
            *err = SCH_ERR_NOT_SUSPENDED;
    } else {
        *err = SCH_ERR_BAD_CONTROL;
    }
    return *err == 0;
}

// Asking has side effects: a pending state is settled here, so a request takes effect when a pass
// next asks. The state changes before the file is written, and a failed write does not undo it.
int sch__suspended(void)
{
    auto &s = kd::sch::sched();
    switch (s.suspend) {
    case SCH_RESUME_PENDING:
        s.suspend = SCH_RUNNING;
        dmn__log(0, SCH_INFO, 0, "scheduling resumes at operator's request");
        // Raises the work held back during the suspension. When the question comes from the
        // schedule scan or from dispatch, the schedules step of that pass is already past, so its
        // flag waits for the next one.
        sch__flag(SCH_W_SCHEDULES | SCH_W_WAITQ | SCH_W_DISPATCH);
        sch__write_suspended(SCH_RUNNING);
        return 0;
    case SCH_SUSPEND_PENDING:
        s.suspend = SCH_SUSPENDED;
        dmn__log(0, SCH_INFO, 0, "scheduling suspended at operator's request");
        sch__write_suspended(SCH_SUSPENDED);
        return 1;
    case SCH_SUSPENDED_AT_START:
        s.suspend = SCH_SUSPENDED;
        dmn__log(0, SCH_INFO, 0, "scheduling remains suspended across scheduler restart");
        return 1;
    case SCH_SUSPENDED:
    case SCH_DISPATCH_STOPPED:
        return 1;
    default:
        return 0;
    }
}

int sch__suspend_state(void)
{
    return kd::sch::sched().suspend;
}

void sch__report_trouble(void *context, const char *file, int line, const char *text, int code,
                         const char *token)
{
    char msg[1400];
    size_t n = 0;
    auto add = [&](const char *fmt, auto... args) {
        // snprintf returns the length it wanted, so n can pass 1400 after a cut. The test then
        // skips further parts; without it the unsigned size left would wrap to a huge number.
        if (n < sizeof msg) n += std::snprintf(msg + n, sizeof msg - n, fmt, args...);
    };
    if (context != nullptr) add("trouble %s ", static_cast<const char *>(context));
    if (file != nullptr) add("in %s ", file);
    if (line != 0) add("line %d", line);
    if (token != nullptr) add(", \"%s\"", token);
    dmn__log(0, SCH_ERROR, code, "%s", msg);
    if (text != nullptr) dmn__log(0, SCH_ERROR, 0, "offending line is \"%s\"", text);
}

void sch__scan_schedules(int first)
{
    auto &s = kd::sch::sched();
    if (!first && !sch__open_control_file()) return;
    // Returning before the last time moves means that the first pass after a resume still starts
    // from the time before the suspension, within the limit below.
    if (sch__suspended()) return;
    int now = sch__now();
    int start = s.last_sched_time;
    // The limit is seven days. A last time eight days back makes start equal to now, so just today
    // is scanned; one three days back is kept and the days between are caught up.
    if (start == 0 || start < now - SCH_DAY_COUNT_LIMIT) start = now;
    // Days are cut in local time, after the conversion from UTC. With a last pass at 23:50 and now
    // at 00:10, the range covers yesterday and today.
    int first_day = day_start(ti__utc_to_local(start));
    int last_day = day_start(ti__utc_to_local(now));
    // Polls within the same day give the same range, so the note is logged when the range changes
    // and not on each pass.
    if (first_day != s.prev_first_day || last_day != s.prev_last_day) {
        char a[80], b[80];
        day_text(first_day, a, sizeof a);
        if (first_day == last_day) {
            dmn__log(0, SCH_NOTE, 0, "Note: now scheduling for %s", a);
        } else {
            day_text(last_day, b, sizeof b);
            dmn__log(0, SCH_NOTE, 0, "Note: now scheduling for %s to %s", a, b);
        }
        s.prev_first_day = first_day;
        s.prev_last_day = last_day;
    }
    rj_scan_counts counts{};
    int err = 0;
    if (!rj__scan_schedules(nullptr, first_day, last_day, scan_report, nullptr, &counts, &err))
        return;
    // The file is written before the value in memory moves. If the scan or this write fails, the
    // old time stays and the next pass covers the same days again.
    if (!sch__write_last_sched_time(now)) return;
    s.last_sched_time = now;
    const struct {
        int count;
        int type;
    } kinds[] = {{counts.datasets, 0}, {counts.duplications, 1}, {counts.vaultings, 2}};
    for (const auto &k : kinds) {
        if (k.count == 0) continue;
        char word[32] = "";
        qsk__encode_type(k.type, word);
        dmn__log(0, SCH_NOTE, 0, "Note: %d scheduled %s%s job%s added", k.count, word,
                 k.type != 0 ? " scan" : "", k.count == 1 ? "" : "s");
    }
}
