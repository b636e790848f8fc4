/* Binding and unbinding the devices of one compatible id: the tape drives
 * and changers sysfs shows, and the devices known only by their key. */
#include "install/kddrvctl/internal/kddrvctl_internal.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <set>
#include <strings.h>
#include <vector>

#include "driver/names/names.h"
#include "install/common/install_common.h"

namespace kd::drvctl
{

namespace
{

// Walks the devices from driver_devices, works out a compatible id for each, and rebinds those
// whose id matches the requested one, ignoring case. A device with an address gets its id from its
// type, one without from the values in its key. Binding writes Service into the key and unbinding
// deletes it; restart then makes a present device follow the changed key, so the key has to be
// written first.
constexpr const char *kSequential = "SCSI\\Sequential";
constexpr const char *kChanger = "SCSI\\Changer";

struct Device {
    std::string address; // "" when not present
    std::string key;
    std::string compatible; // "" when unknown
};

using kd::inst::read_small;
using kd::inst::setting;

std::string value(const std::string &key, const char *name)
{
    char v[KDN_VALUE_MAX];
    int err = 0;
    // A failed read and an empty value both come back as "", so callers cannot tell them apart.
    return kdn__key_get(key.c_str(), name, v, &err) ? v : "";
}

// Every device, present or known by its key, in that order.
std::vector<Device> all_devices()
{
    std::vector<Device> out;
    int scan_errno = 0;
    for (const kd::inst::DriverDevice &d : kd::inst::driver_devices(&scan_errno)) {
        if (!d.address.empty()) {
            // Type 1 is a tape drive and every other type counts as a changer, so driver_devices
            // must list nothing else.
            out.push_back({d.address, d.key, d.type == 1 ? kSequential : kChanger});
            continue;
        }
        std::string compatible = value(d.key, "CompatibleIds");
        // A stored CompatibleIds wins; Type is only the fallback. Type=TapePeripheral alone gives
        // SCSI\Sequential, and a key with neither stays "", which process_devices reports and
        // skips.
        if (compatible.empty()) {
            std::string type = value(d.key, "Type");
            compatible = type == "TapePeripheral"            ? kSequential
                         : type == "MediumChangerPeripheral" ? kChanger
                                                             : "";
        }
        out.push_back({"", d.key, compatible});
    }
    return out;
}

void clear_config_flags(const std::string &key)
{
    std::string flags = value(key, "ConfigFlags");
    if (flags.empty()) return;
    // Base 0 reads decimal as well as 0x values; the result is written back in decimal.
    unsigned long v = std::strtoul(flags.c_str(), nullptr, 0) &
                      ~static_cast<unsigned long>(KDN_CONFIGFLAG_FAILED_INSTALL | KDN_CONFIGFLAG_FINISH_INSTALL);
    int err = 0;
    kdn__key_set(key.c_str(), "ConfigFlags", std::to_string(v).c_str(), &err);
}

unsigned system_code(int err)
{
    // Codes from 0x10000000 to 0x1fffffff carry a system code above that base: 0x10000005 prints
    // as 5, while a plain 5 stays 5.
    return err >= 0x10000000 && err < 0x20000000 ? unsigned(err - 0x10000000) : unsigned(err);
}

// A device that is present takes its new service at once.
void restart(const Device &d)
{
    if (d.address.empty()) return;
    int err = 0;
    if (!kdn__restart(d.address.c_str(), &err)) {
        std::printf("in KdDeviceStateChange(): call to class installer (%s) failed!", "PROPCHANGE");
        std::printf(" error: %u\n", system_code(err));
        std::printf("in KdRestartDevice(): call to class installer (PROPCHANGE) failed!");
        std::printf(" error: %u\n", system_code(err));
    }
}

} // namespace

void process_devices(const Settings &s, const std::string &id)
{
    for (const Device &d : all_devices()) {
        if (d.compatible.empty()) {
            std::printf("in GetCompatible id(): registry key is not a MULTI_SZ!\n");
            continue;
        }
        if (strcasecmp(d.compatible.c_str(), id.c_str()) != 0) continue;
        int err = 0;
        std::string service;
        if (d.address.empty()) {
            service = value(d.key, "Service");
        } else {
            char v[KDN_VALUE_MAX];
            // A present device is asked for its actual driver, so a drive held by st counts as
            // taken even when its key names no service.
            if (kdn__service(d.address.c_str(), v, &err)) service = v;
        }
        if (s.mode == Mode::ADD) {
            if (s.keep_existing && !service.empty()) continue;
            if (!kdn__key_set(d.key.c_str(), "Service", s.add_service.c_str(), &err)) continue;
            // Stored so that the device can still be matched by its key once it is no longer
            // present.
            kdn__key_set(d.key.c_str(), "CompatibleIds", d.compatible.c_str(), &err);
            clear_config_flags(d.key);
            restart(d);
        } else {
            std::string own = value(d.key, "Service");
            if (!own.empty() && own.compare(0, s.remove_service.size(), s.remove_service) == 0) {
                kdn__key_delete(d.key.c_str(), "Service", &err);
                clear_config_flags(d.key);
            }
            restart(d);
        }
    }
}

} // namespace kd::drvctl
