// Media family and expiry set-up of a backup or label session.
#include <ctime>
#include <string>

#include "core/messaging/message_output.h"
#include "core/objects/media_family_objects.h"
#include "core/objects/object_store.h"
#include "platform/time/time_calendar.h"
#include "programs/kdtar/internal/kdtar_internal.h"

namespace kd::qtar
{

namespace
{

// A duration that was set, added to from; 0 when there is none.
int64_t expiry_of(int64_t from, const qtar_duration &d)
{
    // The unit is tested as well as the given mark because the family set-up below marks a
    // duration as given while copying its unit from the family object, where it can be 0.
    if (!d.given || d.unit == 0) return 0;
    int out = 0;
    // A failed adjustment is treated like a duration that was not set, so callers see 0 in both
    // cases.
    if (!ti__adjust_time(static_cast<int>(from), TI_ADD, d.unit, d.count, &out)) return 0;
    return out;
}

} // namespace

// Turns the three durations into absolute times counted from the backup time. A 0 in any of the
// results means no limit, and the status is 0 or QTAR_STATUS_EXPIRY.
int compute_expiry(Session &s, const qtar_options &o)
{
    s.volume_expiry = expiry_of(s.backup_time, o.keep_volume);
    s.image_expiry = expiry_of(s.backup_time, o.keep_archive);
    s.window_close = expiry_of(s.backup_time, o.write_window);
    // The two times are compared only when both are set, and equal times pass. With a volume
    // expiry of 5000, an image expiry of 5000 is accepted and 5001 is refused; with no volume
    // expiry any image expiry is accepted.
    if (s.volume_expiry && s.image_expiry && s.image_expiry > s.volume_expiry) {
        time_t t = static_cast<time_t>(s.volume_expiry);
        char when[64];
        struct tm tm {
        };
        localtime_r(&t, &tm);
        std::strftime(when, sizeof when, "%a %b %d %Y at %X", &tm);
        cverror("backup image cannot expire later than the containing volume set,\n");
        cverror("which expires %s\n", when);
        return QTAR_STATUS_EXPIRY;
    }
    return 0;
}

} // namespace kd::qtar

using namespace kd::qtar;

// Lets the media family override the options first and computes the expiry times last, so the
// family's values are the ones that count.
extern "C" void qtar__media_family_setup(int label)
{
    Session &s = session();
    qtar_options &o = *s.opts;
    if (o.family) {
        qob_object *object = nullptr;
        int err = 0;
        if (!qob__fetch_by_name(QOB_TYPE_FAMILY, o.family, &object, &err))
            qtar__fatal(QTAR_STATUS_SYSTEM, "trouble with media family %s - %s\n", o.family,
                        er__get_error(err));
        auto *f = reinterpret_cast<qmf_family *>(object);
        bool timed = f->retain_unit != 0;
        // A family without a retention unit is content-managed, which is accepted only for a
        // session with shm set or for a label session.
        if (!timed && !s.shm && !label) {
            // The object is released before the fatal call; the message needs only the name held
            // in the options.
            qob__free(object);
            qtar__fatal(QTAR_STATUS_SYSTEM, "media family %s must be time-managed\n", o.family);
        }
        if (timed) {
            // The family's retention replaces a keepvol duration from the command line without a
            // message.
            o.keep_volume = {1, static_cast<int>(f->retain_count),
                             static_cast<int>(f->retain_unit)};
        } else {
            s.content_managed = true;
            if (o.keep_volume.given)
                cvprintf("a volume expiration time is invalid with a content-managed media "
                         "family; ignoring it.\n");
            // Clearing the duration makes compute_expiry give a volume expiry of 0, which also
            // switches off its check of the image expiry.
            o.keep_volume = {};
        }
        o.write_window = {1, static_cast<int>(f->window_count), static_cast<int>(f->window_unit)};
        if (f->append) o.write_window = {1, 0, 1};
        int kind = 0;
        const char *vidf = nullptr;
        // A successful call may still give no file name, and then the label option stays as it
        // was. A failure is reported but does not stop the backup.
        if (qmf__vidf_name(f, &kind, &vidf, &err)) {
            if (vidf) o.label = 1;
        } else {
            cverror("can't construct volume ID file name for media family %s\n", o.family);
            cverror("the error was %s\n", er__get_error(err));
            cverror("ignoring it and continuing.\n");
        }
        qob__free(object);
    }
    // This runs with or without a family, since the durations may come from the command line
    // alone.
    if (int status = compute_expiry(s, o)) cvexit(status);
}
