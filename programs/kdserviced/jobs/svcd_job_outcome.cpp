// The decision of a job's completion from its program's exit and the
// classification of it: the state reported, a retry, the device's fate.
// Kept apart from the reports so that the rules read in one place.
#include <csignal>
#include <cstdio>

#include "core/util/utilities.h"
#include "programs/kdserviced/internal/svcd_completion.h"

namespace kd::svc
{

namespace
{

constexpr size_t kDiagnosticMax = 200;

// The error a complete report carries: a program's exit value or signal
// becomes the error of that value.
int reported_error(int code, int status)
{
    // Only 1 to 255 can be added to a base. With status 3 a failed program gives kKdtarErrorBase +
    // 3; with status 0 or 300 the plain code is kept.
    if (status < 1 || status > 255) return code;
    if (code == CVU_ERR_PROGRAM_FAILED) return kKdtarErrorBase + status;
    if (code == CVU_ERR_PROGRAM_SIGNALLED) return kSignalErrorBase + status;
    return code;
}

int fail_action_of(JobKind k)
{
    switch (k) {
    case JobKind::Backup:
    case JobKind::TvBackup:
    case JobKind::Restore:
    case JobKind::TvRestore:
        return kFailActionKdtar;
    case JobKind::Operation:
        return kFailActionMediaMgr;
    case JobKind::Duplication:
        return kFailActionDupVol;
    }
    // Reached only by a kind outside the ones listed, since each case returns.
    return kFailActionNone;
}

bool warnings_only(int code, int status)
{
    return code == CVU_ERR_PROGRAM_FAILED && status == kExitWarnings;
}

} // namespace

bool stopped_by_daemon(int code, int status)
{
    // A program that catches the daemon's SIGTERM exits 128 plus its number.
    if (code == CVU_ERR_PROGRAM_SIGNALLED) return status == SIGTERM;
    // SIGTERM is 15, so the second form is exit value 143. The first is the program's own exit
    // value for having been stopped.
    return code == CVU_ERR_PROGRAM_FAILED && (status == kExitStopped || status == 128 + SIGTERM);
}

// Works in two stages. The first picks the state from the job kind and the exit class, and for a
// backup also a retry and its delay. The second looks at the device and may ask for a retry of its
// own. Operations leave before the second stage.
CompletionOutcome decide_completion(const CompletionInput &in)
{
    CompletionOutcome out;
    const qtl_exit_class &c = in.cls;
    out.fail_action = in.code != 0 ? fail_action_of(in.kind) : kFailActionNone;
    out.data_failures = in.data_failures;
    out.error = reported_error(in.code, in.status);
    const bool stopped = stopped_by_daemon(in.code, in.status);
    if (in.kind == JobKind::Operation) {
        out.state = c.fail                              ? RJ_STATE_FAILED
                    : warnings_only(in.code, in.status) ? RJ_STATE_SUCCEEDED_WARNINGS
                                                        : RJ_STATE_SUCCEEDED;
        // Replaces the translated error set above: an operation reports its raw code, and the
        // return leaves the device and retry fields at their initial values.
        out.error = in.code;
        return out;
    }
    if (!c.fail) {
        out.state = c.partial ? RJ_STATE_SUCCEEDED_PARTLY : RJ_STATE_SUCCEEDED;
        // A warnings exit takes precedence over a partial success. Duplications are left out and
        // keep the state chosen just above.
        if (in.kind != JobKind::Duplication && warnings_only(in.code, in.status))
            out.state = RJ_STATE_SUCCEEDED_WARNINGS;
    } else if (in.kind == JobKind::Restore || in.kind == JobKind::TvRestore) {
        out.state = stopped ? RJ_STATE_CANCELLED : RJ_STATE_FAILED;
    } else if (in.kind == JobKind::Backup && c.data_delay != 0) {
        // Zero never gets here from the class, as the branch condition excludes it. A negative
        // delay rules out a retry, and the expired volume case below sets it to 0 even then, which
        // allows one.
        int delay = c.data_delay;
        // An expired volume behind a first image: the next run starts
        // another volume at once.
        if (in.code == CVU_ERR_PROGRAM_FAILED && in.status == kExitVolumeExpired &&
            in.file_number >= 2)
            delay = 0;
        // Counted before the comparison, so this failure is included. With a limit of 3, a job
        // arriving with 2 failures reaches 3 and is retried; one arriving with 3 reaches 4 and
        // ends.
        if (c.data_err) ++out.data_failures;
        if (delay < 0 || out.data_failures > in.max_data_retries) {
            out.state = stopped ? RJ_STATE_CANCELLED : RJ_STATE_FAILED;
        } else {
            out.state = RJ_STATE_PENDING_TIME;
            // The job's own retry time replaces a real wait but not an immediate retry. A delay of
            // 600 with retry_time 1800 becomes 1800, with retry_time 0 it stays 600, and a delay
            // of 0 stays 0.
            if (delay >= 1 && in.retry_time >= 1) delay = in.retry_time;
            out.retry = true;
            out.retry_delay = delay;
        }
    } else if (in.kind == JobKind::TvBackup && c.data_delay < 0) {
        out.state = stopped ? RJ_STATE_CANCELLED : RJ_STATE_FAILED;
    } else {
        // Left for failed duplications, backups whose data_delay is 0 and TvBackup jobs whose
        // data_delay is not negative: no state is chosen for them here.
        out.state = 0;
    }
    out.dev_delay = c.dev_delay;
    // With 3 retries allowed, a device_count of 3 keeps the class's delay and 4 turns it into -1,
    // which device_error_lines words as out of service until the operator acts.
    if (c.dev_err && in.device_count > in.device_retries) {
        out.dev_delay = -1;
        out.at_limit = true;
    }
    if (out.dev_delay != 0) {
        // The job may run again at once elsewhere; the device waits.
        if (!out.retry) {
            // Set only when the data rules asked for no retry, so a delay already chosen for a
            // backup is not shortened to 0.
            out.retry = true;
            out.retry_delay = 0;
        }
        return out;
    }
    return out;
}

// Gives one line for code 0, otherwise a status line and a diagnostic line. Each ends in its own
// newline.
std::vector<std::string> completion_lines(const char *word, int code, int status,
                                          const qtl_exit_class &c)
{
    std::vector<std::string> lines;
    char buf[512];
    if (code == 0) {
        std::snprintf(buf, sizeof buf, "%s completed with no error.\n", word);
        lines.emplace_back(buf);
        return lines;
    }
    std::snprintf(buf, sizeof buf, "%s completed with status \"%s\".\n", word, c.text);
    lines.emplace_back(buf);
    char diag[512];
    // The hex code and three integers fit well inside the buffer, so n is the true length and can
    // size the string below. A start might read "0x1F/2, dev_delay 0, data_delay 600".
    int n = std::snprintf(diag, sizeof diag, "0x%X/%d, dev_delay %d, data_delay %d",
                          static_cast<unsigned>(code), status, c.dev_delay, c.data_delay);
    std::string d(diag, static_cast<size_t>(n));
    if (c.fail) d += ", fail";
    if (c.data_err) d += ", data_err";
    if (c.dev_err) d += ", dev_err";
    if (c.fresh_vs == 1)
        d += ", fresh_vs";
    else if (c.fresh_vs != 0)
        d += ", fresh_vs=2";
    if (c.need_op != 0) d += ", need_op=" + std::to_string(c.need_op);
    // Cut before the closing ".)" is added, so a shortened line still ends properly.
    if (d.size() > kDiagnosticMax) d.resize(kDiagnosticMax);
    lines.push_back("    (Diagnostic data: " + d + ".)\n");
    return lines;
}

// A delay of 90 reads "90 seconds", 60 reads "1 minute" and 600 reads "10 minutes". Zero or a
// negative delay leaves the duration empty and selects the wording without a time.
std::vector<std::string> device_error_lines(int dev_delay)
{
    std::vector<std::string> lines;
    lines.emplace_back(
        "Error: job encountered device error.  (The job is retryable immediately,\n");
    std::string duration;
    if (dev_delay > 0 && dev_delay % 60 != 0) {
        duration = std::to_string(dev_delay) + " seconds";
    } else if (dev_delay > 0) {
        duration = std::to_string(dev_delay / 60) + " minute" + (dev_delay == 60 ? "" : "s");
    }
    if (!duration.empty()) {
        lines.push_back("       however the device is not in service for " + duration +
                        " or until the\n");
        lines.emplace_back(
            "       operator corrects the problem and manually places it in service.)\n");
    } else {
        lines.emplace_back(
            "       however the device is unavailable until the operator corrects\n");
        lines.emplace_back("       the problem and manually places it in service.)\n");
    }
    return lines;
}

} // namespace kd::svc
