// The installation tools' shared parts (see install_common.h).
#include "install/common/install_common.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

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
    return b == std::string::npos ? "" : out.substr(b, e - b + 1);
}

void make_state_dirs(const std::string &state)
{
    if (state.empty()) return;
    for (const std::string &d : {state, state + "/names", state + "/devices"})
        mkdir(d.c_str(), 0755);
}

std::string rules_text(const char *text, const std::string &tool)
{
    std::string out = text;
    for (size_t at = out.find("{KDNAME}"); at != std::string::npos; at = out.find("{KDNAME}", at))
        out.replace(at, 8, tool);
    return out;
}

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

} // namespace kd::inst
