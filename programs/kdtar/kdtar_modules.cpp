// The modules kdtar runs on, in one table for main and the tests.
#include "core/catalog/database_ids.h"
#include "core/catalog/index/index_database.h"
#include "core/config/configuration.h"
#include "core/messaging/background_io.h"
#include "core/messaging/connection_manager.h"
#include "core/objects/host_objects.h"
#include "core/tools/tools.h"
#include "platform/processes/option_parsing.h"
#include "platform/text/text.h"
#include "platform/text/uuid.h"
#include "platform/time/time_calendar.h"
#include "programs/kdtar/internal/kdtar_internal.h"

namespace
{

struct Module {
    void (*init)();
    void (*term)();
};

#define KDTAR_MODULE(p)                                                                            \
    {                                                                                              \
        [] { p##__init(); }, [] { p##__term(); }                                                   \
    }
// go, ti, tx and uu serve the command line's own checks, cvu to qbio the
// background I/O set-up; the index writer's calls trace through qix's
// context.
const Module kModules[] = {
    KDTAR_MODULE(go),  KDTAR_MODULE(ti),   KDTAR_MODULE(tx),   KDTAR_MODULE(uu),
    KDTAR_MODULE(cvu), KDTAR_MODULE(cvcf), KDTAR_MODULE(qdbs), KDTAR_MODULE(qbio),
    KDTAR_MODULE(qho), KDTAR_MODULE(qtl),  KDTAR_MODULE(qix),
};
#undef KDTAR_MODULE

} // namespace

namespace kd::qtar
{

void start_modules()
{
    for (const Module &m : kModules)
        m.init();
}

void stop_modules()
{
    for (size_t i = sizeof kModules / sizeof kModules[0]; i > 0; --i)
        kModules[i - 1].term();
}

} // namespace kd::qtar
