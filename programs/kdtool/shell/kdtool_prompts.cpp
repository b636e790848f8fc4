// Questions to the user: confirmations, yes/no, passwords, lines until a
// single dot, the external editor; and the notes to the daemons that must
// reread the configuration.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <spawn.h>
#include <string>
#include <strings.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "core/messaging/connection_manager.h"
#include "core/tools/tools.h"
#include "platform/logs/terminal_output.h"
#include "platform/text/text.h"
#include "programs/kdtool/shell/internal/kdtool_session_internal.h"
#include "programs/kdtool/shell/kdtool_shell.h"

// POSIX leaves this declaration to the program. cvt__run_editor passes it on so that the editor
// gets the same environment.
extern char **environ;

namespace
{

constexpr size_t kConfirmKeep = 31;
constexpr size_t kYesNoKeep = 79;
constexpr size_t kPasswordKeep = 127;
constexpr int kInputLine = 2047;

bool is(const std::string &answer, const char *word)
{
    return strcasecmp(answer.c_str(), word) == 0;
}

// The copy of a secret is cleared before its memory is given back.
void wipe(std::string *secret)
{
    // A plain memset just before the memory is released may be removed by the optimiser;
    // explicit_bzero is not. It must run before clear, which sets the size to 0.
    explicit_bzero(secret->data(), secret->size());
    secret->clear();
}

// The path of an editor word: as given when it holds a slash, else the
// first executable of that name on PATH; empty when there is none.
std::string find_program(const std::string &word)
{
    if (word.empty()) return {};
    if (word.find('/') != std::string::npos)
        return access(word.c_str(), X_OK) == 0 ? word : std::string();
    const char *path = std::getenv("PATH");
    std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
    size_t at = 0;
    // Each pass takes one entry up to the next ':' or the end: in "/a:/b" at goes 0, 3 and then 6,
    // past the size of 5. Empty entries are skipped.
    while (at <= dirs.size()) {
        size_t end = dirs.find(':', at);
        if (end == std::string::npos) end = dirs.size();
        std::string dir = dirs.substr(at, end - at);
        if (!dir.empty()) {
            std::string candidate = dir + "/" + word;
            if (access(candidate.c_str(), X_OK) == 0) return candidate;
        }
        at = end + 1;
    }
    return {};
}

std::vector<std::string> split_words(const char *text)
{
    std::vector<std::string> words;
    std::string w;
    for (const char *p = text; *p != '\0'; ++p) {
        if (*p == ' ' || *p == '\t') {
            if (!w.empty()) words.push_back(w);
            w.clear();
        } else {
            w.push_back(*p);
        }
    }
    if (!w.empty()) words.push_back(w);
    return words;
}

// The editor's argument vector (program path first); empty when none of
// VISUAL, EDITOR, /usr/bin/editor and /usr/bin/vi is there.
std::vector<std::string> find_editor()
{
    // A variable that is unset, blank or names no program found falls through to the next choice.
    // Words behind the program stay as arguments: "vi -R" gives the path of vi and "-R".
    for (const char *var : {"VISUAL", "EDITOR"}) {
        const char *value = std::getenv(var);
        if (value == nullptr) continue;
        std::vector<std::string> words = split_words(value);
        if (words.empty()) continue;
        std::string path = find_program(words[0]);
        if (path.empty()) continue;
        words[0] = path;
        return words;
    }
    for (const char *fixed : {"/usr/bin/editor", "/usr/bin/vi"})
        if (access(fixed, X_OK) == 0) return {fixed};
    return {};
}

int ask_to_apply(int no_question, int interrupted_result)
{
    // An interrupt wins over no_question, so half-entered input is not applied unasked.
    if (interrupted_result != 0) return CVT_INPUT_INTERRUPTED;
    if (no_question) return CVT_INPUT_APPLY;
    return cvt__ask_yes_no(CVT_DEFAULT_YES, "Apply your changes [yes]? ") ? CVT_INPUT_APPLY
                                                                          : CVT_INPUT_DISCARD;
}

// Reads lines until a single dot or the end of the input; each line (its
// first dot dropped when it begins with one, its line end kept) goes to
// take. Returns 1 when interrupted.
template <typename Take> int read_dot_lines(Take take)
{
    char line[kInputLine + 1];
    while (!kd::cvt::interrupted) {
        int n = tio__read(line, sizeof line);
        if (n <= 0) break;
        // The closing dot may lack its line end when it is the last thing in the input. As other
        // lines lose one leading dot, a line of just a dot is entered as "..".
        if (std::strcmp(line, ".\n") == 0 || std::strcmp(line, ".") == 0) break;
        if (!take(line[0] == '.' ? line + 1 : line)) return -1;
    }
    // Tested again because the interrupt may come during the read and end the loop through n <= 0.
    return kd::cvt::interrupted ? 1 : 0;
}

// One request to one daemon: bit selects it, and component and flags go to cvd__set_server_flags.
// The first info and warning lines are formats that take the product name. The second info line
// may be null, but both warning lines must be there.
struct Notice {
    int bit;
    const char *info[2];
    int component;
    uint32_t flags;
    const char *warning[2];
};

const Notice kNotices[] = {
    {CVT_NOTIFY_SERVICED_CONFIG,
     {"Info: telling %s Service / kdserviced to honor new configuration.\n",
      "Info: (It will percolate this information to the scheduler and other components.)\n"},
     10,
     CVD_SF_REREAD,
     {"Warning: can't tell the %s Service / kdserviced to read new\n", "Warning: configuration\n"}},
    {CVT_NOTIFY_SCHED_CONFIG,
     {"Info: telling %s scheduler to honor new configuration.\n", nullptr},
     15,
     CVD_SF_REREAD,
     {"Warning: can't tell the %s scheduler to read new\n", "Warning: configuration\n"}},
    {CVT_NOTIFY_SCHED_RUN_READY,
     {"Info: telling %s scheduler to run ready jobs.\n", nullptr},
     15,
     2,
     {"Warning: can't tell the %s scheduler to run ready\n", "Warning: jobs\n"}},
    {CVT_NOTIFY_SCHED_SCHEDULES,
     {"Info: telling %s scheduler to read schedules.\n", nullptr},
     15,
     1,
     {"Warning: can't tell the %s scheduler to read schedules\n", "Warning: jobs\n"}},
};

} // namespace

extern "C" {

// state carries the answer from one object to the next, so the caller must pass the same variable
// for the whole run. After "a" later calls return 1 without asking, after "q" they return 0; "y"
// and "n" settle just this object. The end of input returns 0 even when the default is yes and
// leaves state alone. noun may be empty but not null.
KDTOOL_API int cvt__confirm(int def, unsigned char *state, const char *verb, const char *noun,
                            const char *plural, const char *object)
{
    if (*state == CVT_CONFIRM_ALL) return 1;
    if (*state == CVT_CONFIRM_QUIT) return 0;
    for (;;) {
        cvt__print("%s%s%s %s? (a, n, q, y, ?) [%s]: ", verb, noun[0] != '\0' ? " " : "", noun,
                   object, def == CVT_DEFAULT_YES ? "y" : "n");
        cvt__print_gui_marker();
        std::string answer;
        // The end of the input answers nothing: no question stays open.
        if (!kd::cvt::read_answer(&answer, kConfirmKeep)) return 0;
        if (answer.empty()) return def == CVT_DEFAULT_YES ? 1 : 0;
        if (is(answer, "?") || is(answer, "help")) {
            cvt__print("Enter 'a' to %s %s and all remaining %s\n", verb, object, plural);
            cvt__print("      'n' to not %s %s\n", verb, object);
            cvt__print("      'q' to not %s %s or any more %s\n", verb, object, plural);
            cvt__print("      'y' to %s %s\n", verb, object);
            cvt__print("      '?' to repeat this message\n");
            continue;
        }
        if (is(answer, "y") || is(answer, "yes")) return 1;
        if (is(answer, "n") || is(answer, "no")) return 0;
        if (is(answer, "a") || is(answer, "all")) {
            *state = CVT_CONFIRM_ALL;
            return 1;
        }
        if (is(answer, "q") || is(answer, "quit")) {
            *state = CVT_CONFIRM_QUIT;
            return 0;
        }
    }
}

// Unlike in cvt__confirm, the end of the input takes the default here, as an empty line does.
// Unknown answers are asked again.
KDTOOL_API int cvt__ask_yes_no(int def, const char *question)
{
    for (;;) {
        cvt__print("%s", question);
        cvt__print_gui_marker();
        std::string answer;
        if (!kd::cvt::read_answer(&answer, kYesNoKeep)) return def == CVT_DEFAULT_YES ? 1 : 0;
        if (answer.empty()) return def == CVT_DEFAULT_YES ? 1 : 0;
        if (is(answer, "y") || is(answer, "yes")) return 1;
        if (is(answer, "n") || is(answer, "no")) return 0;
        cvt__print("Please answer \"yes\" or \"no\".\n");
    }
}

// The result points into the session's one buffer and the next call overwrites it, so copy it
// before asking again, as cvt__query_password does.
KDTOOL_API const char *cvt__read_password(const char *prompt)
{
    auto &s = kd::cvt::session();
    std::memset(s.password_line, 0, sizeof s.password_line);
    qtl__get_password(prompt, s.password_line, sizeof s.password_line);
    return s.password_line;
}

// buf must hold max bytes, terminator included: with 128, 127 characters fit. It is written when
// both entries agree and fit, and stays untouched otherwise.
KDTOOL_API int cvt__query_password(char *buf, int max, const char *prompt)
{
    auto &s = kd::cvt::session();
    if (max > 128) {
        cvt__error(0, "Error: internal error; confusion regarding maximum password length.\n");
        return 0;
    }
    std::string first, second;
    if (s.gui) {
        if (!kd::cvt::read_answer(&first, kPasswordKeep)) first.clear();
        second = first;
    } else {
        std::string p(prompt != nullptr ? prompt : "Password");
        if (p.size() > 1023) p.resize(1023);
        first = cvt__read_password((p + ": ").c_str());
        second = cvt__read_password((p + " (again): ").c_str());
        // Both entries are copied by now, so the session buffer need not keep the second one.
        std::memset(s.password_line, 0, sizeof s.password_line);
    }
    int ok = 0;
    if (first != second)
        cvt__error(0, "Error: passwords differ; nothing was set or changed.\n");
    else if (first.size() > static_cast<size_t>(max - 1))
        cvt__error(0, "Error: password too long; nothing was set or changed.\n");
    else {
        std::memcpy(buf, first.c_str(), first.size() + 1);
        ok = 1;
    }
    wipe(&first);
    wipe(&second);
    return ok;
}

// Line ends are kept in the file. It stays on disk whatever the result, so after an interrupt or a
// refusal it holds the lines written so far.
KDTOOL_API int cvt__read_input_to_file(int no_question, const char *path, int *err)
{
    *err = 0;
    // The 'e' is the glibc mode letter for close-on-exec, so a program started meanwhile doesn't
    // inherit the descriptor.
    FILE *f = std::fopen(path, "we");
    if (f == nullptr) {
        *err = ER_SYSTEM_BASE + errno;
        return CVT_INPUT_FAILED;
    }
    int r = read_dot_lines([&](const char *line) { return std::fputs(line, f) >= 0; });
    // fclose stands first so that the file is closed even when a line failed; it also reports
    // errors in data still buffered.
    if (std::fclose(f) != 0 || r < 0) {
        *err = ER_SYSTEM_BASE + errno;
        return CVT_INPUT_FAILED;
    }
    return ask_to_apply(no_question, r);
}

// *lines is overwritten without being freed, so it must not own a list on entry. Lines read before
// a failure, an interrupt or a refusal stay in it for the caller.
KDTOOL_API int cvt__read_input_lines(int no_question, tx_text_list **lines, int *err)
{
    *err = 0;
    *lines = nullptr;
    int r = read_dot_lines([&](const char *line) {
        std::string l(line);
        if (!l.empty() && l.back() == '\n') l.pop_back();
        return tx__add_to_text_list(lines, l.c_str(), 0, err) != 0;
    });
    if (r < 0) return CVT_INPUT_FAILED;
    return ask_to_apply(no_question, r);
}

KDTOOL_API int cvt__run_editor(const char *path, int no_question)
{
    std::vector<std::string> words = find_editor();
    if (words.empty()) {
        cvt__error(0, "No suitable editor could be found");
        return 0;
    }
    const char *leaf = std::strrchr(words[0].c_str(), '/');
    leaf = leaf != nullptr ? leaf + 1 : words[0].c_str();
    // Catches an editor word such as "/usr/bin/", a directory that can pass the X_OK test but has
    // no last component.
    if (*leaf == '\0') {
        cvt__error(0, "Error: failed to get the editor name from \"%s\"\n", words[0].c_str());
        return 0;
    }
    // leaf points into words[0], so it is used before push_back, which may move the strings.
    cvt__print("(Invoking \"%s\" and waiting for you to finish.)\n", leaf);
    words.push_back(path);
    std::string command = "\"" + words[0] + "\" \"" + path + "\"";
    // argv borrows the characters of words, so words must not change from here until the spawn.
    std::vector<char *> argv;
    for (std::string &w : words)
        argv.push_back(w.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    // The program is started without a shell, so blanks or quotes in path need no escaping;
    // command serves the messages alone. The error comes back as the result, not in errno.
    int rc = posix_spawn(&pid, words[0].c_str(), nullptr, nullptr, argv.data(), environ);
    if (rc != 0) {
        cvt__error(ER_SYSTEM_BASE + rc, "Error: can't run editor (command \"%s\")",
                   command.c_str());
        return 0;
    }
    int status = 0;
    pid_t got;
    // A signal to this program can break off the wait while the editor is still running; the wait
    // is then resumed.
    do {
        got = waitpid(pid, &status, 0);
    } while (got < 0 && errno == EINTR);
    if (got < 0) {
        cvt__error(ER_SYSTEM_BASE + errno, "The editor (\"%s\") failed unexpectedly\n",
                   command.c_str());
        // With no exit status to judge by, a run without questions discards the changes; a bad
        // exit status further down still applies them.
        if (no_question) {
            cvt__print("Discarding your changes, if any.\n");
            return 0;
        }
        cvt__print("This may indicate that your changes, if any, weren't saved.\n");
        return cvt__ask_yes_no(CVT_DEFAULT_YES,
                               "Continue (and try to apply these changes anyway) [yes]? ");
    }
    const bool by_signal = WIFSIGNALED(status);
    const int code = by_signal ? WTERMSIG(status) : WEXITSTATUS(status);
    if (by_signal || code != 0) {
        cvt__print("The editor exited with %s %d.  This may indicate that your changes\n",
                   by_signal ? "signal" : "exit code", code);
        cvt__print("weren't saved.  ");
        if (no_question) {
            cvt__print("Attempting to apply your changes, if any.\n");
            return 1;
        }
        return cvt__ask_yes_no(CVT_DEFAULT_YES,
                               "Continue (and try to apply these changes anyway) [yes]? ");
    }
    if (no_question) return 1;
    return cvt__ask_yes_no(CVT_DEFAULT_YES, "Apply your changes, if any [yes]? ");
}

// bits may select several rows, which are sent in table order. A failed request gives a warning
// and the remaining rows are still tried; the result is 1 either way.
KDTOOL_API int cvt__notify_daemons(int bits)
{
    const bool verbose = kd::cvt::session().verbose;
    for (const Notice &n : kNotices) {
        if (!(bits & n.bit)) continue;
        if (verbose)
            for (const char *line : n.info)
                if (line != nullptr) cvt__print(line, QTL_PRODUCT_NAME);
        int err = 0;
        if (!cvd__set_server_flags(&cvd__admin_cdesc, n.component, nullptr, n.flags, &err)) {
            cvt__error(0, n.warning[0], QTL_PRODUCT_NAME);
            cvt__error(err, "%s", n.warning[1]);
        }
    }
    return 1;
}

} // extern "C"
