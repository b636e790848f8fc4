/* The driver's service on Linux: its udev rules file, the name store and
 * the device keys' folder, and udev told about them. */
#include "install/kddrvctl/internal/kddrvctl_internal.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "kddrvctl_rules.h"

extern char **environ;

namespace kd::drvctl
{

namespace
{

constexpr const char *kRulesName = "60-keldrin-kd.rules";

std::string setting(const char *name, const char *fallback)
{
    const char *v = std::getenv(name);
    return v != nullptr && *v != '\0' ? v : fallback;
}

// kdname sits in the driver's folder of the installation, else beside us.
std::string kdname_path()
{
    std::string state = setting("KDSTATEDIR", "");
    if (!state.empty()) return state + "/kdname";
    char self[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) return "kdname";
    std::string path(self, static_cast<size_t>(n));
    return path.substr(0, path.rfind('/') + 1) + "kdname";
}

std::string rules_text()
{
    std::string text = kRulesText;
    std::string tool = kdname_path();
    for (size_t at = text.find("{KDNAME}"); at != std::string::npos; at = text.find("{KDNAME}", at))
        text.replace(at, 8, tool);
    return text;
}

// udevadm with args, when it is there; waits for it.
void udevadm(std::vector<std::string> args)
{
    std::string tool = setting("KDUDEVADM", "/usr/bin/udevadm");
    if (access(tool.c_str(), X_OK) != 0) return;
    args.insert(args.begin(), tool);
    std::vector<char *> argv;
    for (std::string &a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawn(&pid, tool.c_str(), nullptr, nullptr, argv.data(), environ) != 0) return;
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

} // namespace

bool create_service()
{
    std::string state = setting("KDSTATEDIR", "");
    if (!state.empty())
        for (const std::string &d : {state, state + "/names", state + "/devices"})
            mkdir(d.c_str(), 0755);
    std::string dir = setting("KDRULESDIR", "/etc/udev/rules.d");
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
        int e = errno;
        ::close(fd);
        if (!ok) {
            ::unlinkat(folder, kRulesName, 0);
            std::printf("CreateService of kd failed!  Error = %d \n", e);
        }
    } else if (errno != EEXIST) {
        std::printf("CreateService of kd failed!  Error = %d \n", errno);
        ok = false;
    }
    ::close(folder);
    udevadm({"control", "--reload"});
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
    if (::unlinkat(folder, kRulesName, 0) != 0) {
        if (errno == ENOENT)
            std::printf("OpenService kd service open failed!  Error = %d \n", errno);
        else
            std::printf("DeleteService of kd failed!  Error = %d \n", errno);
    }
    ::close(folder);
    udevadm({"control", "--reload"});
    return true;
}

void trigger_udev()
{
    udevadm({"trigger", "--subsystem-match=scsi_generic", "--action=add"});
    udevadm({"settle"});
}

} // namespace kd::drvctl
