// The lines attached to a tree: programs run before and after its backup,
// and the environment they see.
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
#include "platform/processes/program_manager.h"
#include "platform/text/text.h"
#include "programs/kdndmpd/engine/qtar_expand.h"

namespace
{

// Carries out one line attached to a tree, chosen by its first letter: S and U change the
// environment, while A, a, B and b run a program and wait for it to end. The text after the letter
// is split into tokens for variables to set and for programs; a name to unset is only trimmed. A
// program's words become its argument vector, extended with the client, the tree and the stage.
// Without descriptors from the caller, its output is collected in a temporary file and printed
// once it has ended.
std::vector<std::string> tokens(const char *text, int *err)
{
    std::vector<std::string> out;
    tx_token_state st{};
    st.cursor = text;
    st.flags = TX_TOK_QUOTES;
    std::vector<char> tok(std::strlen(text) + 2);
    *err = 0;
    // The loop stops both at the end of the text and on an error; err tells the two apart, and
    // tokens read before an error are kept.
    while (tx__next_token_int(&st, tok.data(), err))
        out.emplace_back(tok.data());
    return out;
}

// The dynamic loader's variables would change what every later program
// loads; an attached line never sets them.
bool loader_variable(const std::string &name)
{
    return name.compare(0, 3, "LD_") == 0;
}

// Uses the first two tokens as name and value and ignores further ones: "X one two" sets X to one.
// Problems are reported only in debug mode, and the caller gets no result.
void set_variable(const char *text, int debug)
{
    int err = 0;
    std::vector<std::string> t = tokens(text, &err);
    if (t.empty()) {
        if (debug && err != 0)
            cvdebugnt("   EXEC: failed to get variable name - %s\n", er__get_error(err));
        else if (debug)
            cvdebugnt("   EXEC: variable name missing\n");
        return;
    }
    if (t.size() < 2) {
        if (debug) cvdebugnt("   EXEC: variable value missing\n");
        return;
    }
    if (loader_variable(t[0])) {
        if (debug) cvdebugnt("   Error processing var \"%s\" - %s\n", t[0].c_str(), "not allowed");
        return;
    }
    if (!pr__set_env(t[0].c_str(), t[1].c_str(), &err)) {
        if (debug) cvdebugnt("    EXEC: setenv %s failed - %s\n", t[0].c_str(), er__get_error(err));
        return;
    }
    if (debug >= 2) cvdebugnt("    EXEC: setenv %s %s\n", t[0].c_str(), t[1].c_str());
}

void unset_variable(const char *text, int debug)
{
    std::string name = text;
    // Trimming comes before the loader check, which looks at the first three characters and would
    // miss a name with a blank in front.
    while (!name.empty() && (name.front() == ' ' || name.front() == '\t'))
        name.erase(0, 1);
    while (!name.empty() && (name.back() == ' ' || name.back() == '\t' || name.back() == '\n'))
        name.pop_back();
    int err = 0;
    if (loader_variable(name) || !pr__delete_env(name.c_str(), &err)) {
        // A refused loader name never reaches pr__delete_env, so err stays 0 and the message reads
        // "not allowed".
        if (debug)
            cvdebugnt("    EXEC: unsetenv %s failed - %s\n", name.c_str(),
                      err != 0 ? er__get_error(err) : "not allowed");
        return;
    }
    if (debug >= 2) cvdebugnt("    EXEC: unsetenv %s\n", name.c_str());
}

std::string output_file_of(int fd)
{
    std::string output;
    char buf[4096];
    // The child wrote through the same open file and so moved the shared offset; without the
    // rewind the read would start at the end.
    lseek(fd, 0, SEEK_SET);
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0)
        output.append(buf, static_cast<size_t>(n));
    return output;
}

} // namespace

extern "C" int qtar__run_program(const char *line, const char *tree_name, const int *fds,
                                 int status)
{
    if (line == nullptr || line[0] == '\0') return 0;
    const qtar_engine_settings *s = qtar__engine_settings();
    const char kind = line[0];
    const char *text = line + 1;
    if (kind == 'S') {
        set_variable(text, s->debug);
        return 0;
    }
    if (kind == 'U') {
        unset_variable(text, s->debug);
        return 0;
    }
    // The empty line was turned away above, which matters here because strchr would also match a
    // terminating null.
    if (std::strchr("ABab", kind) == nullptr) return 0;
    const bool after = kind == 'A' || kind == 'a';
    // Capital letters make the program's outcome decide the result; with a or b the backup goes on
    // even if the program fails.
    const bool counts = kind == 'A' || kind == 'B';

    int err = 0;
    std::vector<std::string> words = tokens(text, &err);
    if (words.empty()) {
        cvprintf("Invocation failed - %s\n", "no program named");
        return counts ? 0 : 1;
    }
    // For the line "Bprog x", client c1 and tree /home, the vector is prog, x, c1, /home, before.
    // An after program gets the tree status as one more argument.
    words.emplace_back(s->client);
    words.emplace_back(tree_name != nullptr ? tree_name : "");
    words.emplace_back(after ? "after" : "before");
    if (after) words.push_back(std::to_string(status));
    std::string shown;
    std::vector<char *> argv;
    // The vector points into the strings of words, so words must not change from here until the
    // program is started.
    for (std::string &w : words) {
        shown += (shown.empty() ? "" : " ") + w;
        argv.push_back(w.data());
    }
    argv.push_back(nullptr);
    cvprintf("Running %s:\n", shown.c_str());

    int out = -1;
    std::string out_name;
    int child_fds[3];
    const int none = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (fds != nullptr) {
        std::memcpy(child_fds, fds, sizeof child_fds);
    } else {
        const char *tmp = std::getenv("TMPDIR");
        std::string tmpl =
            std::string(tmp != nullptr && *tmp ? tmp : "/tmp") + "/kdndmpd_runXXXXXX";
        // mkostemp writes the final name over the X characters, so it needs a writable,
        // null-terminated buffer.
        std::vector<char> name(tmpl.begin(), tmpl.end());
        name.push_back('\0');
        out = mkostemp(name.data(), O_CLOEXEC);
        if (out >= 0) out_name = name.data();
        child_fds[0] = none;
        // Output and errors share one descriptor, and with it one offset, so neither overwrites
        // the other.
        child_fds[1] = child_fds[2] = out;
    }
    int pid = -1;
    const bool started = cvu__spawn(argv[0], argv.data(), child_fds, nullptr, &pid, &err) != 0;
    bool normal = false;
    if (!started) {
        cvprintf("Invocation failed - %s\n", er__get_error(err));
    } else {
        int ws = 0;
        // A signal can interrupt the wait, which is then repeated.
        while (waitpid(pid, &ws, 0) < 0 && errno == EINTR) {
        }
        // A program ended by a signal gets 128 plus its number: signal 9 gives 137, while a plain
        // exit with 3 stays 3.
        const int code = WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
        if (code != 0) {
            cvprintf("Program failed - %s (exit code %d)\n", shown.c_str(), code);
        } else {
            cvprintf("Program exited normally.\n");
            normal = true;
        }
    }
    // Only descriptors opened here are closed; those passed in fds stay with the caller.
    if (none >= 0) close(none);
    if (out >= 0) {
        const std::string output = output_file_of(out);
        close(out);
        unlink(out_name.c_str());
        if (!output.empty())
            cvprintf("The output from the %s follows:\n%s",
                     started ? "program" : "invocation attempt", output.c_str());
    }
    return counts ? (normal ? 1 : 0) : 1;
}
