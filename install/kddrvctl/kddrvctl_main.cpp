/* kddrvctl: the command line. Always ends with exit status 0; progress and
 * failures go to standard output. */
#include "install/kddrvctl/internal/kddrvctl_internal.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "core/config/configuration.h"
#include "driver/internal/default_state_dir.h"

namespace
{

using namespace kd::drvctl;

// Reads the command line from left to right into one Settings and then binds or unbinds devices
// through process_devices. -install and -uninstall act as soon as they are reached and end the
// run, so -clobber has to stand before -install to count. -add, -remove and -device are only
// recorded, and the work starts after the last word. Wrong or incomplete input prints the usage
// and touches no device.
void usage()
{
    std::printf("usage1 - device specific installation:\n %s %s %s\n\n", "kddrvctl",
                "[-add/remove servicename]", "[-device devicename]");
    std::printf("usage2 - install/uninstall tape and changer:\n %s %s\n\n", "kddrvctl",
                "[-install/uninstall] [-quiet]");
}

void install(Settings &s)
{
    s.mode = Mode::ADD;
    s.add_service = "kd";
    std::printf("kddrvctl: installing devices. Please wait... \n");
    // A failure here is only printed; the devices are bound all the same.
    if (!create_service()) std::printf(" Driver service creation failed \n");
    process_devices(s, "SCSI\\Sequential");
    process_devices(s, "SCSI\\Changer");
    // Comes last, so that udev replays its events with the rules file and the device keys already
    // written.
    trigger_udev();
    std::printf("kddrvctl:installation completed. \n");
}

void uninstall(Settings &s)
{
    s.mode = Mode::REMOVE;
    s.remove_service = "kd";
    // A quiet uninstall returns before any device or the rules file is touched.
    if (s.quiet) {
        std::printf("kddrvctl: uninstall invoked with quiet option \n");
        return;
    }
    std::printf("kddrvctl: uninstalling devices. Please wait..  \n");
    process_devices(s, "SCSI\\Sequential");
    process_devices(s, "SCSI\\Changer");
    if (!delete_service()) std::printf(" Driver service deletion failed \n");
    std::printf("kddrvctl: uninstall completed. \n");
}

int run(int argc, char **argv)
{
    Settings s;
    if (argc < 2 || std::strcmp(argv[1], "/?") == 0) {
        usage();
        return 0;
    }
    for (int i = 1; i < argc; ++i) {
        const char *a = argv[i];
        bool has_value = i + 1 < argc;
        if (std::strcmp(a, "-clobber") == 0) {
            s.keep_existing = false;
        } else if (std::strcmp(a, "-add") == 0 || std::strcmp(a, "-remove") == 0) {
            if (!has_value) {
                usage();
                return 0;
            }
            (a[1] == 'a' ? s.add_service : s.remove_service) = argv[++i];
            // -add wins over -remove in either order: after "-remove a -add b" the mode becomes
            // ADD, and after "-add b -remove a" it stays ADD, because -remove sets the mode only
            // while it is NONE.
            if (a[1] == 'a' || s.mode == Mode::NONE) s.mode = a[1] == 'a' ? Mode::ADD : Mode::REMOVE;
        } else if (strcasecmp(a, "-device") == 0) {
            if (!has_value) {
                usage();
                return 0;
            }
            s.device_id = argv[++i];
        } else if (strcasecmp(a, "-quiet") == 0) {
            s.quiet = true;
        } else if (std::strcmp(a, "-install") == 0) {
            install(s);
            return 0;
        } else if (std::strcmp(a, "-uninstall") == 0) {
            // Looks one word ahead because the return below keeps the loop from reaching a -quiet
            // that follows.
            if (has_value && std::strcmp(argv[i + 1], "-quiet") == 0) s.quiet = true;
            uninstall(s);
            return 0;
        } else {
            usage();
            return 0;
        }
    }
    // Without a mode or a device id there is nothing to match.
    if (s.mode == Mode::NONE || s.device_id.empty()) {
        usage();
        return 0;
    }
    // The -device value is compared as a compatible id such as SCSI\Changer, so every device of
    // that kind is handled, not a single one.
    process_devices(s, s.device_id);
    std::printf("kddrvctl: add/remove completed. \n");
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    kd::drv::default_state_dir();
    run(argc, argv);
    std::fflush(stdout);
    return 0;
}
