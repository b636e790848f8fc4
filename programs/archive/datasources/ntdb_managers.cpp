// Start-up of the data-source managers, each once per process. No manager
// here has a Windows service behind it: the event-log and registry
// managers announce nothing (no hives, no event-log service).
#include <algorithm>
#include <string>
#include <unistd.h>

#include "core/messaging/message_output.h"
#include "programs/archive/datasources/internal/ntops_internal.h"
#include "programs/archive/datasources/ntdb.h"

namespace
{

std::string &prefix()
{
    static std::string p;
    return p;
}

int start_nothing(int *err)
{
    *err = 0;
    return 1;
}

int start_prefix(int *err)
{
    *err = 0;
    if (!prefix().empty()) return 1;
    char host[256] = {};
    if (gethostname(host, sizeof host - 1) != 0) {
        *err = ER_SYSTEM_BASE + errno;
        return 0;
    }
    prefix() = std::string("\\\\") + host + "\\";
    return 1;
}

int start_registry(int *err)
{
    ntops__register_errors();
    *err = 0;
    return 1;
}

} // namespace

namespace kd::ntdb
{

// ntev__cache_paths, ntrg__cache_hives: the event-log and registry managers
// would cache where Windows keeps its logs and hives; Linux has neither, so
// they start with nothing to cache.
const Manager kFresh[kManagers] = {
    {"event log", start_nothing, 0},
    {"exchange database", start_prefix, 0},
    {"exchange 2000 database", start_prefix, 0},
    {"registry", start_registry, 0},
    {"active directory", start_prefix, 0},
    {"certificate server", start_prefix, 0},
    {"cluster configuration", start_nothing, 0},
    {"removable storage manager", start_nothing, 0},
};

Manager *managers()
{
    static Manager m[kManagers] = {kFresh[0], kFresh[1], kFresh[2], kFresh[3],
                                   kFresh[4], kFresh[5], kFresh[6], kFresh[7]};
    return m;
}

void reset_state()
{
    std::copy(kFresh, kFresh + kManagers, managers());
    prefix().clear();
    reset_names();
    reset_owner_names();
    reset_sql_levels();
}

} // namespace kd::ntdb

extern "C" int ntdb__init_managers(void)
{
    int failed = 0;
    kd::ntdb::Manager *m = kd::ntdb::managers();
    for (int i = 0; i < kd::ntdb::kManagers; ++i) {
        if (m[i].uses++ > 0) continue;
        int err = 0;
        if (!m[i].start(&err)) {
            char text[256];
            cvwarnnt("warning: problem reported by NT %s manager: %s\n", m[i].name,
                     er__text(err, text, sizeof text));
            ++failed;
        }
    }
    return failed;
}

extern "C" const char *ntdb__server_prefix(void)
{
    return prefix().c_str();
}
