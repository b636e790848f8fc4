// Before and after programs of a BDF inclusion and its environment items.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "core/messaging/message_output.h"
#include "core/util/utilities.h"
#include "platform/errors/errors.h"
#include "platform/system/users_groups.h"
#include "platform/text/text.h"
#include "programs/kdtar/internal/kdtar_internal.h"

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

// The account a program runs as: the local account named, when this
// process may switch to it and it exists; else null, kdtar's own user.
const char *run_as(const char *account, const char *program)
{
    if (account == nullptr || account[0] == 0) return nullptr;
    if (geteuid() != 0) {
        cvdebugnt("    EXEC: not running as root; %s runs as kdtar's own user, not as %s\n",
                  program, account);
        return nullptr;
    }
    ug__id *id = nullptr;
    int err = 0;
    uint32_t uid = 0;
    if (!ug__get_id_from_name(UG_KIND_USER, account, &id, &err) ||
        id->length != static_cast<int>(sizeof uid)) {
        ug__free(id);
        cvdebugnt("    EXEC: no local account %s; %s runs as kdtar's own user\n", account, program);
        return nullptr;
    }
    std::memcpy(&uid, id->bytes, sizeof uid);
    ug__free(id);
    cvdebugnt("    EXEC: running %s as local account %s (uid %u)\n", program, account, uid);
    return account;
}

// Starts path with argv, its output and errors to out (-1: kdtar's own)
// and no input, as account (null: kdtar's own user). 0 and *pid, or the
// errno of the fork, the identity switch or the exec.
int start(const char *path, char *const *argv, int out, const char *account, pid_t *pid)
{
    const int none = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (none < 0) return errno;
    const int fds[3] = {none, out, out};
    int child = -1, err = 0;
    const int ok = cvu__spawn(path, argv, fds, account, &child, &err);
    close(none);
    if (!ok) return err >= ER_SYSTEM_BASE ? err - ER_SYSTEM_BASE : EINVAL;
    *pid = child;
    return 0;
}

} // namespace

extern "C" int qtar__run_attachment(const char *item, const char *client, const char *path,
                                    int status)
{
    return qtar__run_attachment_as(item, client, path, status, nullptr);
}

extern "C" int qtar__run_attachment_as(const char *item, const char *client, const char *path,
                                       int status, const char *account)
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

    const char *as = run_as(account, arg);
    const char *tmp = std::getenv("TMPDIR");
    std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/kdtar_runXXXXXX";
    std::vector<char> name(tmpl.begin(), tmpl.end());
    name.push_back('\0');
    int fd = mkostemp(name.data(), O_CLOEXEC);
    pid_t pid = -1;
    const int rc = start(arg, const_cast<char *const *>(argv.data()), fd, as, &pid);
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
