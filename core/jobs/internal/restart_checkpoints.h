/* The names of the checkpoint files a restartable NDMP backup leaves in the
 * NDMP temporary directory: "dvndmpckpt." then, optionally, anything ending
 * in a dot, then the text of the restart context's uuid. The restart manager
 * and the tools' cleanup share this one reading of them. */
#ifndef KD_CORE_JOBS_RESTART_CHECKPOINTS_H
#define KD_CORE_JOBS_RESTART_CHECKPOINTS_H

#ifndef TRVCV_BUILDING
#error "private header of trvcv: include core/jobs/restart_manager.h instead"
#endif

#include <string_view>

#include "platform/text/uuid.h"

namespace kd::rre
{

inline constexpr std::string_view kCkptPrefix = "dvndmpckpt.";

// The uuid text a checkpoint file's name ends with; empty when the name is
// not a checkpoint file's. The dot before the uuid may be the prefix's own.
inline std::string_view ckpt_uuid_text(std::string_view name)
{
    constexpr size_t uuid_length = UU_STRING_SIZE - 1;
    if (name.size() < kCkptPrefix.size() + uuid_length || !name.starts_with(kCkptPrefix) ||
        name[name.size() - uuid_length - 1] != '.')
        return {};
    return name.substr(name.size() - uuid_length);
}

} // namespace kd::rre

#endif
