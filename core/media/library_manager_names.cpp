/* A handle's device names: the device object's name, and the host and raw
 * name of the attachment through which this host reaches the device. */
#include "core/media/internal/library_manager_internal.h"

#include "core/devices/ndmp_interface_manager.h"
#include "core/objects/device_objects.h"
#include "core/objects/object_store.h"

namespace kd::lm
{

namespace
{

// This host's attachment first, any other when this host has none.
constexpr int kResolveFlags = QNP_RESOLVE_PREFER_THIS_HOST | QNP_RESOLVE_NO_NAME;

} // namespace

void resolve_handle_names(lm_handle *h)
{
    qob_object *object = nullptr;
    int err = 0;
    // The resolver finds devices by name: the uuid names the object.
    if (!qob__fetch_by_uuid(QOB_TYPE_DEVICE, &h->uuid, &object, &err)) {
        wt(1, "    LMgh: can't fetch device object - %s\n", err_text(err));
        return;
    }
    std::string name = object->name != nullptr ? object->name : "";
    qob__free(object);
    qnp_device_ref ref{};
    char raw[QDE_RESOLVED_NAME_SIZE + 128];
    if (!qnp__resolve_device(kResolveFlags, name.c_str(), &ref, raw, &err)) {
        wt(1, "    LMgh: can't resolve %s - %s\n", name.c_str(), err_text(err));
        return;
    }
    if (ref.device != nullptr) {
        h->devname = ref.device->header.name != nullptr ? ref.device->header.name : name;
        if (h->which == LM_WHICH_DRIVE) h->dte = ref.device->dte;
    }
    if (ref.host != nullptr && raw[0] != '\0') {
        h->devhost = ref.host->header.name != nullptr ? ref.host->header.name : "";
        h->rawname = raw;
        h->names_resolved = true;
    }
    qnp__free_device_ref(&ref);
}

} // namespace kd::lm
