/* The service daemon's unit stopped and the driver's devices and rules
 * removed. */
#include "install/uninstall/internal/uninstall_internal.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <dirent.h>
#include <set>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "driver/names/names.h"
#include "install/common/install_common.h"
#include "install/kdcfg/kdcfg.h"

namespace kd::un
{

namespace
{

using kd::inst::setting;

// Upper bound on the polls in stop_service, which sleep a second each; the time the queries take
// comes on top.
constexpr int kWaitSeconds = 60;
// Failed queries add up over the whole wait, not only in a row; the fifth ends it.
constexpr int kQueryFailures = 5;

bool unit_exists(const std::string &name)
{
    std::string root = setting("KDSYSTEMDROOT", "/");
    // The folders below start with a slash, so "/" is cut to "" and "/srv/x/" to "/srv/x" before
    // they are joined.
    while (!root.empty() && root.back() == '/')
        root.pop_back();
    for (const char *dir :
         {"/usr/lib/systemd/system/", "/etc/systemd/system/", "/lib/systemd/system/"}) {
        struct stat st;
        // lstat makes a link count as a unit even when its target is gone.
        if (lstat((root + dir + name + ".service").c_str(), &st) == 0) return true;
    }
    return false;
}

std::string key_value(const std::string &key, const char *name)
{
    char v[KDN_VALUE_MAX];
    int err = 0;
    // A value that cannot be read comes back as "", like an empty one; remove_driver skips the
    // device in both cases.
    return kdn__key_get(key.c_str(), name, v, &err) ? v : "";
}

// Takes the base off codes from 0x10000000 up to 0x1fffffff, so 0x10000005 becomes 5; others pass
// unchanged. system_text then gets the plain number.
int code_of(int err)
{
    return err >= 0x10000000 && err < 0x20000000 ? err - 0x10000000 : err;
}

} // namespace

bool stop_service(const std::string &name, int *code)
{
    *code = 0;
    if (!unit_exists(name)) return true;
    std::string tool = setting("KDSYSTEMCTL", "/usr/bin/systemctl");
    std::string unit = name + ".service";
    // A stop that cannot be sent counts as done, as does one whose wait
    // runs out of queries or time.
    if (kd::inst::run({tool, "stop", unit}, nullptr) != 0) return true;
    int failures = 0;
    for (int i = 0; i < kWaitSeconds; ++i) {
        std::string state;
        if (kd::inst::run({tool, "show", "-p", "ActiveState", "--value", unit}, &state) != 0) {
            if (++failures >= kQueryFailures) break;
        } else {
            // Only the first line counts, without its newline, which would make the comparisons
            // below fail.
            state = state.substr(0, state.find('\n'));
            if (state == "inactive" || state == "failed" || state.empty()) break;
        }
        std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    return true;
}

void remove_driver(std::string *log)
{
    int scan_errno = 0;
    const std::vector<kd::inst::DriverDevice> devices = kd::inst::driver_devices(&scan_errno);
    // Without a full device list nothing is touched; the error is logged and the rest of the
    // uninstall goes on.
    if (scan_errno != 0) {
        *log += "UninstallKD: RemoveDriver failed: " + system_text(scan_errno);
        return;
    }
    for (const kd::inst::DriverDevice &d : devices) {
        const std::string &address = d.address, &key = d.key;
        if (key_value(key, "Service") != "kd") continue;
        int err = 0;
        bool ok = kdn__key_delete(key.c_str(), "Service", &err) != 0;
        // The restart comes only after the Service value is gone, and is left out for a device
        // without an address.
        if (ok && !address.empty()) ok = kdn__restart(address.c_str(), &err) != 0;
        if (!ok) {
            *log += "Error removing driver: " + system_text(code_of(err));
            // One device's failure does not keep the others from being handled, but the service is
            // not deleted on its account.
            continue;
        }
        if (!cfg__delete_service("kd", &err))
            *log += "Error removing driver service: " + system_text(err);
    }
}

} // namespace kd::un
