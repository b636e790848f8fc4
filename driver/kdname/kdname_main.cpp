/* kdname: what udev runs for the pass-through driver's devices.
 *   kdname add H:C:T:L      an sg node of a tape drive or changer appeared
 *   kdname bind H:C:T:L     a kernel driver was bound to the SCSI device
 *   kdname remove sgN       the sg node went away
 * add and bind hand a device whose service is kd over to the driver (the
 * kernel driver holding it is unbound) and name it; any other device
 * loses its link. Exit status: 0 done, 1 failed, 2 usage. */
#include "core/config/configuration.h"
#include "driver/internal/default_state_dir.h"
#include "driver/names/names.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace
{

int usage()
{
    std::fprintf(stderr, "usage: kdname add|bind H:C:T:L\n       kdname remove sgN\n");
    return 2;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 3) return usage();
    kd::drv::default_state_dir();
    int err = 0;
    int ok = 0;
    if (std::strcmp(argv[1], "add") == 0 || std::strcmp(argv[1], "bind") == 0)
        ok = kdn__restart(argv[2], &err);
    else if (std::strcmp(argv[1], "remove") == 0)
        ok = kdn__remove_node(argv[2], &err);
    else
        return usage();
    if (!ok) {
        std::fprintf(stderr, "kdname: %s %s failed: 0x%x\n", argv[1], argv[2], unsigned(err));
        return 1;
    }
    return 0;
}
