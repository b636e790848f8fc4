/* SCSI tape drives and changers: what sysfs shows, bound to kd or given
 * back the driver they had, and the driver's service (its udev rules). */
#include "install/kdcfg/internal/kdcfg_internal.h"
#include "install/kdcfg/kdcfg.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "driver/names/names.h"
#include "kdcfg_rules.h"

namespace kd::cfg
{

namespace
{

// Finds tape drives and changers in sysfs and switches them between kd and the driver they had
// before. Enumerate builds the CScsiDevice entries, and their Bind and Restore work on the
// device's key, where Bind notes the former service and Restore looks it up. Both write the key
// first and restart the device afterwards, so a failed restart leaves the key already changed. The
// udev rules are installed separately by install_driver_service.
constexpr const char *kRulesName = "60-keldrin-kd.rules";
constexpr int kSystemBase = 0x10000000;

std::string sysfs()
{
    return setting("KDSYSFS", "/sys");
}

// Takes the base off codes in the range from 0x10000000 up to 0x20000000, so 0x10000002 becomes 2;
// other codes pass unchanged.
int code_of(int err)
{
    return err >= kSystemBase && err < 0x20000000 ? err - kSystemBase : err;
}

// A value that cannot be read and an empty one look the same to the caller.
std::string key_value(const std::string &key, const char *name)
{
    char v[KDN_VALUE_MAX];
    int err = 0;
    return kdn__key_get(key.c_str(), name, v, &err) ? v : "";
}

// Clears just the two install flags and keeps the other bits. Base 0 accepts decimal and 0x
// notation; the result is written back in decimal.
void clear_config_flags(const std::string &key)
{
    std::string flags = key_value(key, "ConfigFlags");
    if (flags.empty()) return;
    unsigned long v =
        std::strtoul(flags.c_str(), nullptr, 0) &
        ~static_cast<unsigned long>(KDN_CONFIGFLAG_FAILED_INSTALL | KDN_CONFIGFLAG_FINISH_INSTALL);
    int err = 0;
    kdn__key_set(key.c_str(), "ConfigFlags", std::to_string(v).c_str(), &err);
}

// A kernel driver's name as a folder name of sysfs.
bool driver_name(const std::string &d)
{
    // The name becomes one component of a sysfs path, so slashes and a leading dot are refused:
    // "st" passes, "../st" does not.
    return !d.empty() && d.size() < 64 && d[0] != '.' &&
           std::all_of(d.begin(), d.end(), [](char c) {
               // The cast is needed because isalnum is undefined for negative char values.
               return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-';
           });
}

// The driver is the last part of the link's target: a target ending in /drivers/st gives "st".
// Without a link the result is empty.
std::string kernel_driver(const std::string &address)
{
    char t[512];
    std::string link = sysfs() + "/bus/scsi/devices/" + address + "/driver";
    ssize_t n = readlink(link.c_str(), t, sizeof t - 1);
    if (n <= 0) return "";
    std::string s(t, static_cast<size_t>(n));
    return s.substr(s.find_last_of('/') + 1);
}

// The kernel's driver takes the device back; 0 or errno.
int bind_kernel_driver(const std::string &address, const std::string &driver)
{
    if (!driver_name(driver)) return 0; // not a kernel driver: nothing to bind
    // The restart may already have brought the driver back.
    if (kernel_driver(address) == driver) return 0;
    std::string path = sysfs() + "/bus/scsi/drivers/" + driver + "/bind";
    int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return errno;
    bool ok = ::write(fd, address.data(), address.size()) == static_cast<ssize_t>(address.size());
    // Saved before close, which may change errno.
    int e = errno;
    ::close(fd);
    return ok ? 0 : e;
}

} // namespace

void CScsiDeviceList::Enumerate()
{
    ++generation;
    std::string dir = sysfs() + "/bus/scsi/devices";
    std::vector<std::string> units;
    if (DIR *d = opendir(dir.c_str())) {
        while (dirent *e = readdir(d))
            if (e->d_name[0] != '.') units.push_back(e->d_name);
        closedir(d);
    }
    // readdir promises no order. The sort is by text, so 10:0:0:0 comes before 2:0:0:0.
    std::sort(units.begin(), units.end());
    for (const std::string &u : units) {
        CScsiDevice dev;
        dev.type = std::atoi(kd::inst::read_small(dir + "/" + u + "/type").c_str());
        // SCSI type 1 is a sequential-access device and 8 a medium changer. Text that is no number
        // counts as 0 and is skipped.
        if (dev.type != 1 && dev.type != 8) continue;
        char key[KDN_KEY_MAX + 1], service[KDN_VALUE_MAX];
        int err = 0;
        if (!kdn__device_key(u.c_str(), key, &err)) continue;
        dev.address = u;
        dev.key = key;
        dev.compatible = dev.type == 1 ? "SCSI\\Sequential" : "SCSI\\Changer";
        dev.manufacturer = kd::inst::read_small(dir + "/" + u + "/vendor");
        std::string model = kd::inst::read_small(dir + "/" + u + "/model");
        dev.description = dev.manufacturer.empty() ? model : dev.manufacturer + " " + model;
        dev.location = u;
        dev.device_name = key_value(key, "DeviceName");
        if (kdn__service(u.c_str(), service, &err)) dev.service = service;
        devices.push_back(dev);
    }
}

bool CScsiDevice::Bind(int *code)
{
    int err = 0;
    // The former service must be noted before Service is overwritten, or Restore could not find
    // it. The test for kd keeps a second Bind from replacing the note with kd itself.
    if (!service.empty() && service != "kd" &&
        !kdn__key_set(key.c_str(), "NonKDNDriver", service.c_str(), &err))
        return *code = code_of(err), false;
    if (!kdn__key_set(key.c_str(), "Service", "kd", &err)) return *code = code_of(err), false;
    service = "kd";
    kdn__key_set(key.c_str(), "CompatibleIds", compatible.c_str(), &err);
    clear_config_flags(key);
    if (!kdn__restart(address.c_str(), &err)) return *code = code_of(err), false;
    return true;
}

bool CScsiDevice::Restore(int *code)
{
    int err = 0;
    std::string former = key_value(key, "NonKDNDriver");
    // Without a noted service the device had none, so the value is deleted rather than set to an
    // empty text.
    bool ok = former.empty() ? kdn__key_delete(key.c_str(), "Service", &err)
                             : kdn__key_set(key.c_str(), "Service", former.c_str(), &err);
    if (!ok) return *code = code_of(err), false;
    service = former;
    clear_config_flags(key);
    if (!kdn__restart(address.c_str(), &err)) return *code = code_of(err), false;
    // Runs after the restart and reports its own errno; by then the key already names the former
    // service.
    int e = bind_kernel_driver(address, former);
    if (e != 0) return *code = e, false;
    return true;
}

bool install_driver_service(int *code)
{
    *code = 0;
    std::string state = setting("KDSTATEDIR", "");
    kd::inst::make_state_dirs(state);
    std::string dir = setting("KDRULESDIR", "/etc/udev/rules.d");
    int folder = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder < 0) return *code = errno, false;
    // O_EXCL makes the creation itself the test for an installed service, with no gap between
    // looking and writing.
    int fd =
        ::openat(folder, kRulesName, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) {
        *code = errno == EEXIST ? CFG_SERVICE_EXISTS : errno;
        ::close(folder);
        return false;
    }
    std::string tool = (state.empty() ? std::string("/opt/keldrin/drv") : state) + "/kdname";
    std::string text = kd::inst::rules_text(kRulesText, tool);
    bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    // Kept because the clean-up calls below may change errno before it is reported.
    int e = errno;
    ::close(fd);
    // A partly written file would make the next attempt report the service as installed.
    if (!ok) ::unlinkat(folder, kRulesName, 0);
    ::close(folder);
    kd::inst::udevadm({"control", "--reload"});
    if (!ok) return *code = e, false;
    return true;
}

} // namespace kd::cfg

int cfg__install_driver_service(int *err)
{
    // err must not be null: the code is set to 0 before any other step.
    return kd::cfg::install_driver_service(err) ? 1 : 0;
}
