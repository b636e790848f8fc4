// What the parts of kddrvctl share.
#ifndef KD_INSTALL_KDDRVCTL_INTERNAL_H
#define KD_INSTALL_KDDRVCTL_INTERNAL_H

#ifndef KDDRVCTL_BUILDING
#error "private header of kddrvctl"
#endif

#include <string>

namespace kd::drvctl
{

enum class Mode { NONE, ADD, REMOVE };

struct Settings {
    Mode mode = Mode::NONE;
    std::string add_service, remove_service;
    bool keep_existing = true;
    std::string device_id;
    bool quiet = false;
};

// Binds (add) or unbinds (remove) the devices whose compatible id is id.
void process_devices(const Settings &s, const std::string &id);

// The driver's service: the rules file in the udev rules folder
// (KDRULESDIR, default /etc/udev/rules.d) and the name store; udev is
// reloaded when udevadm (KDUDEVADM, default /usr/bin/udevadm) is there.
bool create_service();
bool delete_service();
// udev looks at the devices again and finishes what it started.
void trigger_udev();

} // namespace kd::drvctl

#endif
