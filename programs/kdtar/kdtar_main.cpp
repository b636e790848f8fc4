// kdtar's entry: read the command line, then run the session.
#include <cstdio>
#include <cstdlib>
#include <unistd.h>

#include "platform/processes/option_parsing.h"
#include "platform/processes/program_manager.h"
#include "programs/kdtar/internal/kdtar_internal.h"

int main(int argc, char **argv) {
    pr__init();
    go__init();
    if (const char *delay = std::getenv("KDTARSTARTDELAY")) {
        int seconds = 0;
        if (std::sscanf(delay, "%d", &seconds) == 1 && seconds > 0) sleep(static_cast<unsigned>(seconds));
    }
    static qtar_options options;
    int mode = QTAR_MODE_NONE;
    if (int status = qtar__parse_command_line(argc, argv, &options, &mode)) qtar__early_exit(status);
    if (!options.stop_parsing)
        if (int status = kd::qtar::init_objects_once()) qtar__early_exit(status);
    return qtar__session(mode, &options);
}
