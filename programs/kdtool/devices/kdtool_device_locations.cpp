// The location a stand-alone drive or a library owns: named after the
// device, tied to it and marked as made by the system, so that the
// location commands leave its name and comment alone.
#include <cstdio>
#include <cstring>

#include "core/objects/device_objects.h"
#include "core/objects/location_objects.h"
#include "core/objects/object_store.h"
#include "platform/text/text.h"
#include "programs/kdtool/devices/kdtool_devices.h"
#include "programs/kdtool/media/kdtool_media.h"
#include "programs/kdtool/shell/internal/kdtool_session_internal.h"
#include "programs/kdtool/shell/kdtool_shell.h"

namespace
{

constexpr uint8_t kGenerated = 0x1;

} // namespace

int cvt__make_device_location(const char *name, const qob_object *device, uu_uuid *out)
{
    if (out) *out = uu__nil;
    qob_object *request = cvt__make_shell(QOB_TYPE_LOCATION, name);
    auto *loc = reinterpret_cast<qlo_location *>(request);
    char comment[QOB_NAME_MAX * 2 + 64];
    if (device) {
        std::snprintf(comment, sizeof comment, "KDN-generated location for %s %s",
                      cvt__device_kind_word(device), name);
        loc->device = device->uuid;
    } else {
        std::snprintf(comment, sizeof comment, "KDN-generated location");
    }
    loc->flags |= kGenerated;
    int err = 0;
    if (!tx__add_to_text_list(&loc->comments, comment, 0, &err)) {
        cvt__error(err, "Error: can't create text list\n");
        qob__free(request);
        return 0;
    }
    qob_object *made = nullptr;
    int ok = cvt__exec_object(request, &made, QOB_OP_CREATE, nullptr, &err);
    qob__free(request);
    if (!ok) {
        cvt__error(err, "Error: couldn't make location %s\n", name);
        return 0;
    }
    if (made && out) *out = made->uuid;
    qob__free(made);
    return 1;
}
