/* The SCSI address of a device by name: the host adapter channel, target
 * and lun of a pass-through device from its sysfs address, the provider's
 * answer for a phantom device, all zero for a virtual one. */
#include "core/devices/devices.h"
#include "core/devices/internal/devices_internal.h"

#include <cstring>

#include "core/config/configuration.h"

namespace
{

int fail(int *err, int code)
{
    *err = code;
    return 0;
}

} // namespace

int wst__get_config(const char *name, wst_config *config, int *err)
{
    *err = 0;
    if (name == nullptr || config == nullptr) return fail(err, WST_ERR_BAD_PARAM);
    std::memset(config, 0, sizeof *config);
    kd::wst::State *s = kd::wst::state();
    if (s == nullptr) return fail(err, WST_ERR_NO_RESOURCES);
    int ignored = 0;
    if (wst__is_phantom_device(name, &ignored)) {
        char host[128] = {}, attach[32] = {}, device[128] = {};
        int target = 0, lun = 0;
        if (!s->phantom->get_config(name, 0, host, attach, device, &target, &lun, err)) return 0;
        config->target = target;
        config->lun = lun;
        return 1;
    }
    if (wst__is_virtual_device(name)) return 1;
    cvcf_phys_config pc{};
    if (!cvcf__local_get_phys_dev_config(name, &pc, err)) return 0;
    config->controller = pc.bus < 0 ? 0 : pc.bus;
    config->target = pc.target;
    config->lun = pc.lun;
    return 1;
}
