// Whether the device restrictions of a schedule or a storage selector fit
// the media family they write to: a family kept at a location allows only
// devices that reach that location.
#include <string>

#include "core/objects/object_store.h"
#include "core/tools/tools.h"
#include "platform/text/uuid.h"
#include "programs/kdtool/policies/kdtool_policies.h"
#include "programs/kdtool/shell/internal/kdtool_session_internal.h"
#include "programs/kdtool/shell/kdtool_shell.h"

namespace
{

std::string object_name(int type, const uu_uuid &u)
{
    if (uu__compare(&u, &uu__nil) == 0) return "";
    char buf[QOB_TEXT_NAME_SIZE];
    return qob__text_name(type, &u, buf);
}

} // namespace

extern "C" KDTOOL_API int cvt__check_family_restrictions(const char *family,
                                                         const uu_list *restrictions)
{
    if (family == nullptr || restrictions == nullptr || restrictions->count == 0) return 1;
    uu_uuid origin = uu__nil;
    int err = 0;
    if (!qtl__get_location(family, &origin, &err)) {
        cvt__error(err, "Error: couldn't get location from media family\n");
        return 0;
    }
    if (uu__compare(&origin, &uu__nil) == 0) return 1;
    // The list holds pairs: a host, then a device of it.
    for (int i = 0; i + 1 < restrictions->count; i += 2) {
        const uu_uuid &host = restrictions->uuids[i];
        const uu_uuid &device = restrictions->uuids[i + 1];
        err = 0;
        if (qtl__check_restrict_compat(&origin, &host, &device, &err)) continue;
        const std::string dev = object_name(QOB_TYPE_DEVICE, device);
        const std::string hst = object_name(QOB_TYPE_HOST, host);
        const char *at = uu__compare(&host, &uu__nil) == 0 ? "" : "@";
        if (err != 0)
            cvt__error(err,
                       "Error: couldn't verify device and media family compatibility for device "
                       "\"%s%s%s\"\n",
                       dev.c_str(), at, hst.c_str());
        else
            cvt__error(0,
                       "Error: device restriction \"%s%s%s\" conflicts with media family "
                       "restriction \"%s\".\n",
                       dev.c_str(), at, hst.c_str(), family);
        return 0;
    }
    return 1;
}
