// kdtar's entry: read the command line, then run the session.
#include <cstdio>
#include <cstdlib>
#include <unistd.h>

#include "platform/processes/option_parsing.h"
#include "core/catalog/database_ids.h"
#include "core/catalog/index/index_database.h"
#include "core/config/configuration.h"
#include "core/messaging/background_io.h"
#include "core/objects/host_objects.h"
#include "core/tools/tools.h"
#include "core/util/utilities.h"
#include "platform/processes/program_manager.h"
#include "platform/text/text.h"
#include "platform/text/uuid.h"
#include "platform/time/time_calendar.h"
#include "programs/archive/datasources/ntdb.h"
#include "programs/archive/common/qtar_common.h"
#include "programs/kdtar/internal/kdtar_internal.h"
#include "programs/kdtar/kdtar_index.h"

namespace
{

// The data sources name database items in listings and the index.
const ntops_host kSourcesHost = {qtar__index_is_open, qtar__index_write, qtar__index_database,
                                 qtar__index_write_pop, nullptr, nullptr};

} // namespace

int main(int argc, char **argv)
{
    pr__init();
    int err = 0;
    pr__register_arg0(argv[0], &err);
    pr__register_component(1, &err);
    kd::qtar::start_modules();
    // The wait falls after the modules are started and before the command line is read. Text that
    // does not begin with a number, zero and negative values are ignored, so "20" waits twenty
    // seconds and "-1" does not wait.
    if (const char *delay = std::getenv("KDTARSTARTDELAY")) {
        int seconds = 0;
        if (std::sscanf(delay, "%d", &seconds) == 1 && seconds > 0)
            sleep(static_cast<unsigned>(seconds));
    }
    ntops__set_host(&kSourcesHost);
    ntdb__fill_db_names(qtar__db_names());
    // Static storage keeps the options valid until the process ends; the session is handed their
    // address, not a copy.
    static qtar_options options;
    int mode = QTAR_MODE_NONE;
    if (int status = qtar__parse_command_line(argc, argv, &options, &mode))
        qtar__early_exit(status);
    // The parser decides through stop_parsing whether the object set-up is wanted, so this can
    // only come after it. A nonzero status from either step goes to the early exit before a
    // session exists.
    if (!options.stop_parsing)
        if (int status = kd::qtar::init_objects_once()) qtar__early_exit(status);
    return qtar__session(mode, &options);
}
