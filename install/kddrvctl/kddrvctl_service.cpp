/* The driver's service on Linux: its udev rules file, the name store and
 * the device keys' folder, and udev told about them. */
#include "install/kddrvctl/internal/kddrvctl_internal.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

#include "install/common/install_common.h"
#include "kddrvctl_rules.h"

namespace kd::drvctl
{

namespace
{

// Installs the driver's service by writing a udev rules file that is created only when absent, and
// removes it by unlinking that file. Both then have udev reload its rules, while replaying the
// device events is left to trigger_udev, which the caller runs once the devices are bound. The
// rules text is built around the path of kdname.
constexpr const char *kRulesName = "60-keldrin-kd.rules";

using kd::inst::setting;

// kdname sits in the driver's folder of the installation, else beside us.
std::string kdname_path()
{
    std::string state = setting("KDSTATEDIR", "");
    if (!state.empty()) return state + "/kdname";
    char self[PATH_MAX];
    // readlink adds no terminating null, so the string below is built from the returned length.
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) return "kdname";
    std::string path(self, static_cast<size_t>(n));
    // Keeps the folder with its slash: /opt/kd/kddrvctl gives /opt/kd/kdname.
    return path.substr(0, path.rfind('/') + 1) + "kdname";
}

std::string rules_text()
{
    return kd::inst::rules_text(kRulesText, kdname_path());
}

} // namespace

bool create_service()
{
    kd::inst::make_state_dirs(setting("KDSTATEDIR", ""));
    std::string dir = setting("KDRULESDIR", "/etc/udev/rules.d");
    // The folder must exist already. The file is created and removed relative to this descriptor,
    // so both steps act on the same folder.
    int folder = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder < 0) {
        std::printf("Opening of  SC Manager failed! Error = %d \n", errno);
        return false;
    }
    // A rules file that is there already is the service installed before.
    int fd = ::openat(folder, kRulesName, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    bool ok = true;
    if (fd >= 0) {
        std::string text = rules_text();
        ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
        // Saved at once, since close and unlinkat may overwrite errno before it is printed.
        int e = errno;
        ::close(fd);
        // A partly written file has to go: the next run would meet EEXIST and take it for an
        // installed service.
        if (!ok) {
            ::unlinkat(folder, kRulesName, 0);
            std::printf("CreateService of kd failed!  Error = %d \n", e);
        }
    } else if (errno != EEXIST) {
        std::printf("CreateService of kd failed!  Error = %d \n", errno);
        ok = false;
    }
    ::close(folder);
    kd::inst::udevadm({"control", "--reload"});
    return ok;
}

bool delete_service()
{
    std::string dir = setting("KDRULESDIR", "/etc/udev/rules.d");
    int folder = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder < 0) {
        std::printf("Opening of  SC Manager failed! Error = %d \n", errno);
        return false;
    }
    // A failed unlink is printed but still returns true, so a second uninstall ends as completed.
    // Only a folder that cannot be opened returns false.
    if (::unlinkat(folder, kRulesName, 0) != 0) {
        if (errno == ENOENT)
            std::printf("OpenService kd service open failed!  Error = %d \n", errno);
        else
            std::printf("DeleteService of kd failed!  Error = %d \n", errno);
    }
    ::close(folder);
    kd::inst::udevadm({"control", "--reload"});
    return true;
}

void trigger_udev()
{
    kd::inst::udevadm({"trigger", "--subsystem-match=scsi_generic", "--action=add"});
    // Waits until udev has worked through its queued events, so the command does not end ahead of
    // them.
    kd::inst::udevadm({"settle"});
}

} // namespace kd::drvctl
