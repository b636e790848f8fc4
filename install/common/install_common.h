// What the installation tools share: their settings from the environment,
// small sysfs attributes, and the driver's service (its state folders, its
// udev rules text and udevadm).
#ifndef KD_INSTALL_COMMON_INSTALL_COMMON_H
#define KD_INSTALL_COMMON_INSTALL_COMMON_H

#include <string>
#include <vector>

namespace kd::inst
{

// A setting from the environment, or fallback when unset or empty.
std::string setting(const char *name, const char *fallback);

// The first 128 bytes of a small file such as a sysfs attribute, without
// the blanks around them; "" when it cannot be read.
std::string read_small(const std::string &path);

// A tape drive or changer of the driver: its SCSI address and peripheral
// type (1 tape, 8 changer), both empty when only its key is known, and its
// device key.
struct DriverDevice {
    std::string address, key;
    int type = 0;
};
// The present tape drives and changers (KDSYSFS) in address order, then the
// keys of the driver's state folder (KDSTATEDIR) that no present device
// holds, in name order. *scan_errno: why the SCSI devices could not be
// listed (0 when they were or there are none); then only those keys follow.
std::vector<DriverDevice> driver_devices(int *scan_errno);

// The driver's state folder with its name store and device keys' folder;
// nothing when state is "".
void make_state_dirs(const std::string &state);

// The rules text with the name tool in place of each {KDNAME}.
std::string rules_text(const char *text, const std::string &tool);

// Runs args[0] with args (no shell) and waits; its exit status (-1 when it
// could not run or did not exit), its standard output into out when given.
int run(std::vector<std::string> args, std::string *out);

// udevadm (KDUDEVADM) with args, when it is there; waits for it.
void udevadm(std::vector<std::string> args);

// The web tool's menu entry and the folders that hold it: "Keldrin" in the
// menu of all users (KDAPPLICATIONSDIR, default /usr/share/applications)
// when that is there, then in the user's own ($XDG_DATA_HOME/applications,
// else $HOME/.local/share/applications).
inline constexpr const char *kShortcutName = "Keldrin Administrator Web Tool.desktop";
std::vector<std::string> shortcut_folders();

} // namespace kd::inst

#endif
