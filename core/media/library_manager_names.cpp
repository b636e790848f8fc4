/* A handle's device names: the device object's name, and the host and raw
 * name of the attachment through which this host reaches the device. */
#include "core/media/internal/library_manager_internal.h"

namespace kd::lm
{

void resolve_handle_names(lm_handle *) {}

} // namespace kd::lm
