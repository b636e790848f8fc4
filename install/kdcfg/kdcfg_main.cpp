/* kdcfg: sets a host up for Keldrin (see README.md). */
#include "core/config/configuration.h"
#include "driver/internal/default_state_dir.h"
#include "install/kdcfg/kdcfg.h"

int main(int argc, char **argv)
{
    kd::drv::default_state_dir();
    return cfg__main(argc, argv);
}
