// vault: a vaulting scan job (type 7) for the scheduler, now or at a time,
// over chosen locations and media families.
#include <climits>
#include <cstring>
#include <ctime>
#include <new>
#include <string>

#include "core/jobs/job_manager.h"
#include "core/messaging/connection_manager.h"
#include "core/util/utilities.h"
#include "platform/memory/memory.h"
#include "platform/processes/option_parsing.h"
#include "platform/text/text.h"
#include "platform/text/uuid.h"
#include "platform/time/time_calendar.h"
#include "programs/kdtool/shell/internal/kdtool_session_internal.h"
#include "programs/kdtool/shell/kdtool_shell.h"
#include "programs/kdtool/volumes/internal/kdtool_volumes_internal.h"
#include "programs/kdtool/volumes/kdtool_volumes.h"

namespace
{

constexpr unsigned kValue = GO_TAKES_VALUE;
constexpr int kDefaultPriority = 100;
constexpr int kRequest = 1;
// A run submits a single job, so the request number in the messages is constant.
constexpr size_t kSelectMax = 128;

// These codes are combined with kValue in the option table, and parse_one masks them out again
// with GO_CODE_MASK.
enum : unsigned { kAt = 1, kPriority, kQuiet, kRestrict, kSelect, kExpires };

const go__option kVaultOptions[] = {
    {'a', "at", 0, kValue | kAt},
    {'p', "priority", 2, kValue | kPriority},
    {'q', "quiet", 3, kQuiet},
    {'r', "restrict", 3, kValue | kRestrict},
    {'S', "select", 3, kValue | kSelect},
    {'x', "expires", 3, kValue | kExpires},
    {0, nullptr, 0, 0},
};

} // namespace

// Owns its two uuid lists and frees them on destruction. Copying is disabled because two copies
// would free the same lists.
struct cvt_vault_options {
    cvt_vault_options() = default;
    cvt_vault_options(const cvt_vault_options &) = delete;
    cvt_vault_options &operator=(const cvt_vault_options &) = delete;
    bool at_given = false, priority_given = false, quiet = false, expires_given = false;
    int32_t at = 0;
    int priority = kDefaultPriority;
    int expires_count = 0, expires_unit = 0;
    uu_list *restricts = nullptr, *selects = nullptr;
    ~cvt_vault_options()
    {
        uu__free_uuid_list(&restricts);
        uu__free_uuid_list(&selects);
    }
};

namespace
{

using VaultOptions = ::cvt_vault_options;

// A date and time, or a time of day (today).
bool parse_at(const char *v, VaultOptions *o)
{
    if (o->at_given) {
        cvt__error(0, "Error: only one --at specification is permitted.\n");
        return false;
    }
    // A full date and time is tried first; only if that gives -1 is the text read as a time of
    // day.
    int t = ti__str_to_utc(v, TI_PARSE_YMD);
    int seconds = 0;
    if (t == -1 && cvu__decode_time(v, CVU_TIME_LOOSE, &seconds) && seconds >= 0 &&
        seconds < 86400) {
        // A time of day is placed on the current local date. One that has already passed today
        // stays in the past and is not moved to tomorrow.
        const time_t now = std::time(nullptr);
        struct tm tm {
        };
        localtime_r(&now, &tm);
        // For 52200 seconds this gives hour 14, minute 30 and second 0.
        tm.tm_hour = seconds / 3600;
        tm.tm_min = seconds / 60 % 60;
        tm.tm_sec = seconds % 60;
        // Makes mktime work out whether daylight saving applies at the requested time, instead of
        // keeping the setting that holds now.
        tm.tm_isdst = -1;
        t = static_cast<int>(mktime(&tm));
    }
    // Catches both a text that neither parser accepts and a local time mktime cannot convert.
    if (t == -1) {
        cvt__error(0, "Error: bad date/time specification follows --at.\n");
        return false;
    }
    o->at = t;
    o->at_given = true;
    return true;
}

bool parse_one(VaultOptions *o, const go__item &it)
{
    const char *v = it.text != nullptr ? it.text : "";
    // Plain names on the command line are accepted and ignored.
    if (it.code == GO_NAME) return true;
    switch (it.code & GO_CODE_MASK) {
    case kAt:
        return parse_at(v, o);
    case kPriority:
        if (!cvt__parse_priority_option(o->priority_given, v, &o->priority)) return false;
        o->priority_given = true;
        return true;
    case kQuiet:
        o->quiet = true;
        return true;
    case kExpires: {
        tx_token_state st{};
        st.cursor = v;
        st.flags = TX_TOK_QUOTES;
        int err = 0;
        char rest[256];
        // The duration must take up the whole value: a further token after it is an error, just
        // like a missing or bad duration.
        if (!cvu__parse_timeunits(&st, &o->expires_count, &o->expires_unit, &err) ||
            tx__next_token(&st, rest)) {
            cvt__error(0, "Error: --expires value required where \"%s\" was found.\n", v);
            return false;
        }
        o->expires_given = true;
        return true;
    }
    case kRestrict: {
        // A private copy, because the list parser takes a writable buffer.
        std::string text = v;
        return cvt__parse_restrict_list(1, &o->restricts, text.data()) != 0;
    }
    case kSelect: {
        std::string w;
        // Commas, blanks and tabs separate the words. The closing zero byte also counts as a
        // separator, so the last word is handled before the loop ends, and empty words are
        // skipped.
        for (const char *p = v;; ++p) {
            const char c = *p == ',' ? ' ' : *p;
            if (c != '\0' && c != ' ' && c != '\t') {
                w += c;
                continue;
            }
            if (!w.empty()) {
                if (w.size() > kSelectMax) {
                    cvt__error(0,
                               "Error: select string \"%s\" exceeds maximum length of %d "
                               "characters.\n",
                               w.c_str(), static_cast<int>(kSelectMax));
                    return false;
                }
                uu_uuid family{};
                if (!cvt__parse_family_select(w.c_str(), &family)) {
                    cvt__error(0, "Error: select string \"%s\" not valid\n", w.c_str());
                    return false;
                }
                int err = 0;
                // Families from repeated --select options gather in the same list.
                if (!uu__add_to_uuid_list(&o->selects, &family, 0, &err)) {
                    cvt__error(err, "Error: can't add to UUID list\n");
                    return false;
                }
            }
            w.clear();
            if (c == '\0') break;
        }
        return true;
    }
    default:
        break;
    }
    // Reached only if an option is added to the table without a case above.
    cvt__error(0, "Internal error: missing case %X\n", it.code);
    return false;
}

bool parse(int argc, char **argv, VaultOptions *o)
{
    go__result *r = nullptr;
    // The first argument is skipped as the command name, and an argc of 0 is passed on as no
    // arguments.
    if (!go__parse(GO_OPTIONS_AFTER_NAMES, argc > 0 ? argc - 1 : 0, argc > 0 ? argv + 1 : argv,
                   kVaultOptions, &r, nullptr))
        return false;
    go__item it{};
    bool ok = true;
    while (ok && go__next(r, &it) && !kd::cvt::interrupted)
        ok = parse_one(o, it);
    go__free(&r);
    // An interruption makes the parse fail even if every option read so far was good, so no job is
    // sent.
    return ok && !kd::cvt::interrupted;
}

// Local seconds of t (the scheduler's day arithmetic).
int32_t local_seconds(time_t t)
{
    struct tm tm {
    };
    localtime_r(&t, &tm);
    return static_cast<int32_t>(t + tm.tm_gmtoff);
}

// Builds the job completely, then connects and sends it, so an error while building never involves
// the scheduler. Returns 0 on success and 1 on failure.
int vault(VaultOptions &o)
{
    rj_job *job = nullptr;
    int err = 0;
    if (!rj__make_shell(RJ_TYPE_SCAN_CONTROL, &job, &err)) {
        cvt__error(err, "Error: can't make vaulting scan job entry\n");
        return 1;
    }
    rj_sc_data *data = nullptr;
    if (!rj__new_sc_jobdata(&data, &err)) {
        cvt__error(err, "Error: can't make vaulting scan job data\n");
        rj__free(&job);
        return 1;
    }
    // The data now hangs from the job, and the error paths below release just the job.
    job->type_data = data;
    const time_t now = std::time(nullptr);
    // Either the requested time or now. The expiry and the schedule date both derive from it.
    const time_t start = o.at_given ? o.at : now;
    if (o.at_given) job->flags |= CVT_JOB_AT_TIME;
    job->intro_time = static_cast<int32_t>(now);
    // Zero stands for a job with no set time; CVT_JOB_AT_TIME is set only along with a real one.
    job->sched_time = job->do_time = o.at_given ? o.at : 0;
    // The duration counts from the start, not from submission, so a job put off until tomorrow
    // does not use up its lifetime while waiting.
    if (o.expires_given)
        job->expire_time =
            kd::cvt::add_duration(static_cast<int32_t>(start), o.expires_count, o.expires_unit);
    job->priority = o.priority;
    data->scantype = RJ_SC_VAULTING;
    const int32_t local = local_seconds(start);
    data->sked_lt = local;
    // Cuts the local time back to midnight. With a local value of 107200 the remainder is 20800
    // and the date becomes 86400.
    data->sked_date = local - local % 86400;
    // The lists are copied because the options keep and free their own. With no restriction given,
    // the job's list is left as it was created.
    if (o.restricts != nullptr && !uu__copy_uuid_list(o.restricts, &data->locations, &err)) {
        cvt__error(err, "Error: can't add restriction to UUID list\n");
        rj__free(&job);
        return 1;
    }
    if (o.selects != nullptr && !uu__copy_uuid_list(o.selects, &data->families, &err)) {
        cvt__error(err, "Error: can't add selection criteria to UUID list\n");
        rj__free(&job);
        return 1;
    }
    if (job->id == nullptr || job->id[0] == '\0') {
        // An id that is an empty string still occupies memory, so it is released before being
        // replaced by the job user.
        if (job->id != nullptr) mm__free("DVrj/job id", job->id);
        job->id = tx__malloc_and_copy("DVrj/job id", kd::cvt::job_user());
    }
    cvd_bhandle *h = nullptr;
    if (!cvd__connect_buffered(&cvd__admin_cdesc, CVU_COMPONENT_KDSCHEDULED, nullptr, 0, &h,
                               &err)) {
        cvt__error(err, "Error: can't connect to schedule daemon\n");
        rj__free(&job);
        return 1;
    }
    int extra = 0;
    int status = 0;
    // A failed send only sets the status, so the disconnect and the release of the job below run
    // in both cases.
    if (!rj__send_job(h, job, 0, &extra, &err)) {
        cvt__error(err, "Error: can't submit vaulting scan request %d\n", kRequest);
        status = 1;
    } else if (!o.quiet) {
        cvt__print("Info: vaulting scan request %d submitted; job id is %s.\n", kRequest,
                   job->id != nullptr ? job->id : "");
    }
    // The disconnect has its own error variable; a failure there does not change the result of the
    // submission.
    int e = 0;
    cvd__disconnect_buffered(h, &e);
    rj__free(&job);
    return status;
}

} // namespace

extern "C" {

// On success the caller owns the options and releases them with cvt__free_vault_options; on
// failure out stays null.
int cvt__parse_vault_options(int argc, char **argv, cvt_vault_options **out)
{
    *out = nullptr;
    int err = 0;
    auto *o = new (std::nothrow) cvt_vault_options;
    if (o == nullptr) {
        cvt__error(CVT_ERR_NO_MEMORY, "Error: ");
        return 0;
    }
    if (!kd::cvt::guarded(&err, [&] { return parse(argc, argv, o) ? 1 : 0; })) {
        // Also releases uuid lists that were partly filled before the failure.
        delete o;
        return 0;
    }
    *out = o;
    return 1;
}

void cvt__free_vault_options(cvt_vault_options **o)
{
    if (o == nullptr) return;
    delete *o;
    *o = nullptr;
}

int cvt__vault(int argc, char **argv)
{
    cvt_vault_options *o = nullptr;
    if (!cvt__parse_vault_options(argc, argv, &o)) return 1;
    int err = 0;
    // vault returns 0 for success while guarded expects non-zero, so the result is turned round
    // twice: 0 becomes 1 inside and status 0 outside.
    const int status = kd::cvt::guarded(&err, [&] { return vault(*o) == 0 ? 1 : 0; }) ? 0 : 1;
    cvt__free_vault_options(&o);
    return status;
}

} // extern "C"
