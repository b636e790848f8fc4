// The command lines of the job steps that start a program of their own:
// the mounts (kdexec), the media manager and the duplication.
#include <cerrno>
#include <cstdarg>
#include <cstdio>

#include "core/config/configuration.h"
#include "platform/errors/errors.h"
#include "programs/kdserviced/internal/svcd_internal.h"
#include "programs/kdserviced/internal/svcd_job_line.h"
#include "programs/kdserviced/internal/svcd_jobs.h"

namespace kd::svc
{

namespace
{

// Appends the piece, or marks the line full when it does not fit.
void append(JobLine *l, const char *format, va_list ap, bool blank)
{
    char piece[1024];
    int n = std::vsnprintf(piece, sizeof piece, format, ap);
    // A negative n wraps to a huge size here, which does no harm because the test below looks at n
    // < 0 first.
    const size_t need = static_cast<size_t>(n) + (blank ? 1 : 0);
    // vsnprintf returns the length it wanted, so 1024 or more means the piece was cut short; 1023
    // characters are the longest piece taken. A line of exactly kCommandLineMax characters still
    // fits.
    if (n < 0 || static_cast<size_t>(n) >= sizeof piece ||
        l->text.size() + need > kCommandLineMax) {
        // The text stays as it was, and a shorter piece added later may still go in. A line marked
        // full can therefore have a gap in it and must not be run.
        l->full = true;
        return;
    }
    if (blank) l->text += ' ';
    l->text += piece;
}

} // namespace

// Puts no separator in front, so the formats passed here carry their own leading blank.
void JobLine::add(const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    append(this, format, ap, false);
    va_end(ap);
}

// Like add(), but puts one blank before the piece and counts it against the limit.
void JobLine::option(const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    append(this, format, ap, true);
    va_end(ap);
}

namespace
{

constexpr int kCompExec = 75;
constexpr int kCompMediaMgr = 84;
constexpr int kCompDupVol = 87;
constexpr int kDeviceKind = 1;

std::string uuid_text(const uu_uuid &u)
{
    char t[UU_STRING_SIZE] = "";
    uu__to_string(&u, t);
    return t;
}

const char *or_null(const char *text)
{
    // A null pointer for %s is undefined in the printf family, so a missing name is written out as
    // a word instead.
    return text != nullptr ? text : "(null)";
}

void device_options(JobLine *l, const rj_resv *r)
{
    // The temporary string from uuid_text lives until the end of this statement, so its c_str()
    // stays valid while add() formats it.
    l->add(" -d %s -c %X", uuid_text(r->id).c_str(), static_cast<unsigned>(r->cookie));
}

// A duplication's mount names one volume and the device the scheduler
// chose for that side.
void dup_mount(JobLine *l, const rj_job *job, bool write)
{
    const auto *dp = static_cast<const rj_dp_data *>(job->type_data);
    l->add(write ? " -y overwrite" : " -y read");
    // Only the first resource of the wanted type counts: the loop stops there even when a readable
    // volume has neither text and adds nothing.
    for (const rj_rsrc *r = job->resources; r != nullptr; r = r->next) {
        if (write && r->type == RJ_RSRC_WRITABLE_VOL) {
            l->add(" -f %s", or_null(r->text1));
            break;
        }
        if (!write && r->type == RJ_RSRC_READABLE_VOL) {
            if (r->text1 != nullptr && *r->text1 != '\0') l->add(" -v %s", r->text1);
            if (r->text2 != nullptr && *r->text2 != '\0') l->add(" -t %s", r->text2);
            break;
        }
    }
    if (dp == nullptr) return;
    // The reservations cover both sides, so the one for this side is found by comparing its id
    // with the output or input device.
    const uu_uuid &dev = write ? dp->out_dev : dp->inp_dev;
    for (const rj_resv *r = job->reservations; r != nullptr; r = r->next)
        if (r->kind == kDeviceKind && uu__compare(&r->id, &dev) == 0) {
            device_options(l, r);
            break;
        }
}

// The options follow a fixed order: mode, volumes, devices. A backup with a restart id, writable
// volume V and one device gives "kdexec -a mountvolume -j ID -y append -r -f V -d UUID -c 1F", the
// cookie being in hex.
void mount(JobLine *l, const rj_job *job, int step)
{
    l->add("kdexec -a mountvolume -j %s", job->id);
    switch (job->job_type) {
    case RJ_TYPE_BACKUP: {
        l->add(" -y append");
        const auto *bu = static_cast<const rj_bu_data *>(job->type_data);
        if (bu != nullptr && uu__compare(&bu->restart_uuid, &uu__nil) != 0) l->add(" -r");
        break;
    }
    case RJ_TYPE_RESTORE:
    case RJ_TYPE_DB_RESTORE:
        l->add(" -y read");
        break;
    case RJ_TYPE_DB_BACKUP:
        l->add(" -y append");
        break;
    case RJ_TYPE_DUPLICATION:
        if (step == kStepDupMountRead || step == kStepDupMountWrite)
            dup_mount(l, job, step == kStepDupMountWrite);
        // Returns instead of breaking, because the loops below would add the volumes and devices
        // of both sides to a mount that is for one.
        return;
    default:
        break;
    }
    bool first_readable = true;
    for (const rj_rsrc *r = job->resources; r != nullptr; r = r->next) {
        // Each writable volume gets its own -f, while only the first readable one is named, even
        // if its texts turn out empty.
        if (r->type == RJ_RSRC_WRITABLE_VOL) l->add(" -f %s", or_null(r->text1));
        if (r->type == RJ_RSRC_READABLE_VOL && first_readable) {
            first_readable = false;
            if (r->text1 != nullptr && *r->text1 != '\0') l->add(" -v %s", r->text1);
            if (r->text2 != nullptr && *r->text2 != '\0') l->add(" -t %s", r->text2);
        }
    }
    for (const rj_resv *r = job->reservations; r != nullptr; r = r->next)
        if (r->kind == kDeviceKind) device_options(l, r);
}

// The media manager is told to log its debug lines when the daemon does
// and runs as a service.
void media_debug(JobLine *l)
{
    const Daemon &d = daemon();
    // The level must equal DMN_SVC_DEBUG2 exactly; another level adds no -d.
    if (d.log_level == DMN_SVC_DEBUG2 && d.service) l->add(" -d");
}

} // namespace

// Builds the line in a local JobLine and moves it out only on success, so on failure the caller
// finds *line empty and the reason in *err. *component is already set when a line proves too long,
// but is left untouched for an unknown step.
bool step_command_line(const rj_job *job, int step, std::string *line, int *component, int *err)
{
    *err = 0;
    line->clear();
    JobLine l;
    switch (step) {
    case kStepMount:
    case kStepDupMountRead:
    case kStepDupMountWrite:
        *component = kCompExec;
        mount(&l, job, step);
        break;
    case kStepScan:
        *component = kCompMediaMgr;
        l.add("kdmediamgr -a scan -j %s", job->id);
        media_debug(&l);
        break;
    case kStepMove: {
        *component = kCompMediaMgr;
        const auto *mm = static_cast<const rj_mm_data *>(job->type_data);
        l.add("kdmediamgr -a move -j %s", job->id);
        if (mm != nullptr) l.add(" -l %s", uuid_text(mm->location).c_str());
        media_debug(&l);
        break;
    }
    case kStepDuplicate: {
        *component = kCompDupVol;
        l.add("kddupvol  -p -j %s", job->id);
        // A reference to the daemon's own slot, so a record the call stores through &record stays
        // there for later use. If the lookup fails, the line simply goes without the extra
        // options.
        void *&record = daemon().policy[CVCF_CLASS_DUPLICATION];
        int e = 0;
        if (cache_policy_class(CVCF_CLASS_DUPLICATION, &record, &e) && record != nullptr) {
            const char *extra =
                static_cast<cvcf_duplication_record *>(record)->scheduler_duplication_options;
            // The configured text goes through %s, so a percent sign in it is not taken as a
            // format. It is added whole and may hold several options.
            if (extra != nullptr && *extra != '\0') l.add(" %s", extra);
        }
        break;
    }
    default:
        *err = RJ_ERR_WRONG_TYPE;
        return false;
    }
    // The one place where overflow is noticed: the add() calls above return nothing, so this test
    // has to come before the text is handed over.
    if (l.full) {
        *err = ER_SYSTEM_BASE + E2BIG;
        return false;
    }
    *line = std::move(l.text);
    return true;
}

} // namespace kd::svc
