// The driver's programs keep their name store and device keys in the
// installation's drv directory unless KDSTATEDIR says otherwise. Inline
// here because the driver library itself does not link the configuration
// files module; the programs do.
#pragma once

#include <cstdlib>

#include "core/config/configuration.h"

namespace kd::drv
{

inline void default_state_dir()
{
    const char *set = std::getenv("KDSTATEDIR");
    if (set != nullptr && *set != '\0') return;
    char kd_dir[1024], drv[1024];
    int err = 0;
    if (cvcf__init() != CVCF_VERSION) return;
    if (cvcf__local_cv_dir(kd_dir, sizeof kd_dir, &err) &&
        cvcf__local_component_name(13, drv, sizeof drv, &err))
        setenv("KDSTATEDIR", drv, 1);
    cvcf__term();
}

} // namespace kd::drv
