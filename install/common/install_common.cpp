// The installation tools' shared parts (see install_common.h).
#include "install/common/install_common.h"
#include "driver/names/names.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>

// Gives the installation tools their settings, starts other programs for them and lists the
// driver's devices. setting() supplies the paths, so the environment can move sysfs, the state
// folder and udevadm elsewhere. run() and udevadm() both spawn without a shell, pass on this
// process's environment and wait for the child. driver_devices() asks kdn__device_key() for the
// key of each present unit and then adds the stored keys that none of them claimed.
extern char **environ;

namespace kd::inst
{

std::string setting(const char *name, const char *fallback)
{
    const char *v = std::getenv(name);
    return v != nullptr && *v != '\0' ? v : fallback;
}

std::string read_small(const std::string &path)
{
    std::string out;
    if (FILE *f = std::fopen(path.c_str(), "re")) {
        char buf[128];
        size_t n = std::fread(buf, 1, sizeof buf, f);
        out.assign(buf, n);
        std::fclose(f);
    }
    size_t b = out.find_first_not_of(" \t\n");
    size_t e = out.find_last_not_of(" \t\n");
    // Both ends are kept: for " 8" and a newline b and e are both 1, which gives one character. A
    // blank or unread file has no b at all.
    return b == std::string::npos ? "" : out.substr(b, e - b + 1);
}

void make_state_dirs(const std::string &state)
{
    if (state.empty()) return;
    // The parent comes first, as mkdir() makes one level only. A folder that is already there just
    // fails, so this can be repeated.
    for (const std::string &d : {state, state + "/names", state + "/devices"})
        mkdir(d.c_str(), 0755);
}

std::string rules_text(const char *text, const std::string &tool)
{
    std::string out = text;
    // 8 is the length of {KDNAME}.
    for (size_t at = out.find("{KDNAME}"); at != std::string::npos; at = out.find("{KDNAME}", at))
        out.replace(at, 8, tool);
    return out;
}

void udevadm(std::vector<std::string> args)
{
    std::string tool = setting("KDUDEVADM", "/usr/bin/udevadm");
    if (access(tool.c_str(), X_OK) != 0) return;
    // The path goes in before the pointers are collected, because inserting later would move the
    // strings they point to.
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

int run(std::vector<std::string> args, std::string *out)
{
    if (args.empty()) return -1;
    std::vector<char *> argv;
    for (std::string &a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    int fds[2] = {-1, -1};
    // Close-on-exec keeps both pipe ends out of the child. The copy that adddup2 puts on
    // descriptor 1 does not carry the flag and stays open.
    if (out != nullptr && pipe2(fds, O_CLOEXEC) != 0) return -1;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    if (out != nullptr) posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    pid_t pid = 0;
    int rc = posix_spawn(&pid, args[0].c_str(), &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    // The parent's write end has to be closed before the reading starts, or read() would never
    // come to an end of file.
    if (out != nullptr) {
        ::close(fds[1]);
        if (rc == 0) {
            char buf[4096];
            ssize_t n;
            // The output is drained before the wait: a child that fills the pipe would otherwise
            // block while its parent waits for it to exit.
            while ((n = ::read(fds[0], buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR))
                if (n > 0) out->append(buf, static_cast<size_t>(n));
        }
        ::close(fds[0]);
    }
    if (rc != 0) return -1;
    int status = 0;
    while (waitpid(pid, &status, 0) < 0)
        if (errno != EINTR) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::vector<std::string> shortcut_folders()
{
    std::vector<std::string> out;
    std::string all = setting("KDAPPLICATIONSDIR", "/usr/share/applications");
    struct stat st;
    if (stat(all.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) out.push_back(all + "/Keldrin");
    std::string data = setting("XDG_DATA_HOME", "");
    if (data.empty() && !setting("HOME", "").empty()) data = setting("HOME", "") + "/.local/share";
    if (!data.empty()) out.push_back(data + "/applications/Keldrin");
    return out;
}

std::vector<DriverDevice> driver_devices(int *scan_errno)
{
    *scan_errno = 0;
    std::vector<DriverDevice> out;
    std::set<std::string> keys;
    const std::string sys = setting("KDSYSFS", "/sys") + "/bus/scsi/devices";
    if (DIR *d = opendir(sys.c_str())) {
        std::vector<std::string> units;
        while (dirent *e = readdir(d))
            if (e->d_name[0] != '.') units.push_back(e->d_name);
        closedir(d);
        // The order is that of text, not of numbers: 10:0:0:0 comes before 2:0:0:0.
        std::sort(units.begin(), units.end());
        for (const std::string &u : units) {
            // An unreadable type becomes 0 and is dropped by the check below.
            const int type = std::atoi(read_small(sys + "/" + u + "/type").c_str());
            char key[KDN_KEY_MAX + 1];
            int err = 0;
            if ((type != 1 && type != 8) || !kdn__device_key(u.c_str(), key, &err)) continue;
            out.push_back({u, key, type});
            keys.insert(key);
        }
    } else if (errno != ENOENT) {
        *scan_errno = errno;
    }
    const std::string state = setting("KDSTATEDIR", "");
    if (state.empty()) return out;
    if (DIR *d = opendir((state + "/devices").c_str())) {
        std::vector<std::string> names;
        // Keys already listed with a present device are left out, so they do not appear twice.
        while (dirent *e = readdir(d))
            if (e->d_name[0] != '.' && keys.count(e->d_name) == 0) names.push_back(e->d_name);
        closedir(d);
        std::sort(names.begin(), names.end());
        for (const std::string &k : names)
            out.push_back({"", k, 0});
    }
    return out;
}

} // namespace kd::inst
