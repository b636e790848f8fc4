// The daemon log level names.
#include <cstring>

#include "programs/daemon/levels/daemon.h"

namespace
{

struct LevelRow {
    const char *name;
    int level;
};

// Ends with the row of level -1.
constexpr LevelRow kLevels[] = {
    {"debug2", DMN_LEVEL_DEBUG2}, {"debug1", DMN_LEVEL_DEBUG1},
    {"info", DMN_LEVEL_INFO},     {"warn", DMN_LEVEL_WARN},
    {"error", DMN_LEVEL_ERROR},   {"abort", DMN_LEVEL_ABORT},
    {"fatal", DMN_LEVEL_FATAL},   {nullptr, -1},
};

} // namespace

// On an unknown name the loop runs out without touching *level, so a caller can preset a default.
int dmn__log_level_value(const char *name, int *level)
{
    if (name == nullptr) return 0;
    for (const LevelRow *r = kLevels; r->level != -1; ++r)
        if (std::strcmp(r->name, name) == 0) {
            *level = r->level;
            return 1;
        }
    return 0;
}

const char *dmn__log_level_name(int level)
{
    // The end row is recognised by its level before it is compared, so asking for -1 gives null as
    // well, as does a gap such as 2.
    for (const LevelRow *r = kLevels; r->level != -1; ++r)
        if (r->level == level) return r->name;
    return nullptr;
}
