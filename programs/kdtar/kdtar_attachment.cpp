// Before and after programs of a BDF inclusion and its environment items.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "core/messaging/message_output.h"
#include "platform/text/text.h"
#include "programs/kdtar/internal/kdtar_internal.h"

extern char **environ;

namespace
{

std::vector<std::string> tokens(const char *text)
{
    std::vector<std::string> out;
    tx_token_state st{};
    st.cursor = text;
    st.flags = TX_TOK_QUOTES;
    std::vector<char> tok(std::strlen(text) + 2);
    int err = 0;
    while (tx__next_token_int(&st, tok.data(), &err))
        out.emplace_back(tok.data());
    return out;
}

// The dynamic loader's variables would change what every later program
// loads; a BDF never sets them.
bool loader_variable(const std::string &name)
{
    return name.compare(0, 3, "LD_") == 0;
}

} // namespace

extern "C" int qtar__run_attachment(const char *item, const char *client, const char *path,
                                    int status)
{
    char kind = item[0];
    const char *arg = item + 1;
    if (kind == 'S' || kind == 'U') {
        std::vector<std::string> t = tokens(arg);
        if (t.empty() || loader_variable(t[0])) return 0;
        if (kind == 'U') {
            unsetenv(t[0].c_str());
            return 0;
        }
        if (t.size() < 2) return 0;
        if (setenv(t[0].c_str(), t[1].c_str(), 1) != 0)
            cvdebugnt("    EXEC: setenv %s failed - %s\n", t[0].c_str(), std::strerror(errno));
        return 0;
    }
    if (!std::strchr("ABab", kind) || !kind) return 0;
    bool after = kind == 'A' || kind == 'a';
    bool counts = kind == 'A' || kind == 'B';
    std::string word = after ? "after" : "before";
    std::string st = std::to_string(status);
    std::vector<const char *> argv = {arg, client, path, word.c_str()};
    if (after) argv.push_back(st.c_str());
    argv.push_back(nullptr);
    std::string shown = std::string(arg) + " " + client + " " + path + " " + word;
    if (after) shown += " " + st;
    cvprintf("Running %s:\n", shown.c_str());

    const char *tmp = std::getenv("TMPDIR");
    std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/kdtar_runXXXXXX";
    std::vector<char> name(tmpl.begin(), tmpl.end());
    name.push_back('\0');
    int fd = mkstemp(name.data());
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (fd >= 0) {
        posix_spawn_file_actions_adddup2(&actions, fd, 1);
        posix_spawn_file_actions_adddup2(&actions, fd, 2);
    }
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    // The session takes its signals through a descriptor with them blocked;
    // the program gets the ordinary mask and dispositions back.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, all;
    sigemptyset(&none);
    sigemptyset(&all);
    sigaddset(&all, SIGTERM);
    sigaddset(&all, SIGINT);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    pid_t pid = -1;
    int rc =
        posix_spawn(&pid, arg, &actions, &attr, const_cast<char *const *>(argv.data()), environ);
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    bool normal = false;
    const char *what = "program";
    if (rc != 0) {
        cvprintf("Invocation failed - %s\n", std::strerror(rc));
        what = "invocation attempt";
    } else {
        int ws = 0;
        while (waitpid(pid, &ws, 0) < 0 && errno == EINTR) {
        }
        int code = WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
        if (code != 0)
            cvprintf("Program failed - %s (exit code %d)\n", "program failed", code);
        else {
            cvprintf("Program exited normally.\n");
            normal = true;
        }
    }
    if (fd >= 0) {
        std::string output;
        char buf[4096];
        lseek(fd, 0, SEEK_SET);
        ssize_t n;
        while ((n = read(fd, buf, sizeof buf)) > 0)
            output.append(buf, static_cast<size_t>(n));
        close(fd);
        unlink(name.data());
        if (!output.empty()) cvprintf("The output from the %s follows:\n%s", what, output.c_str());
    }
    return counts ? normal : 1;
}
