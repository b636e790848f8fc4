/* The kdins command line: an action, its properties as NAME=value words,
 * a properties file carried from one action to the next, and a log. */
#include "install/kdins/internal/kdins_internal.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <memory>
#include <unistd.h>

namespace
{

// Runs one installer action in a fresh session and carries its properties between runs in a file.
// The file is loaded first and the NAME=value words after it, so the command line overrides stored
// values. After the action, the properties it set are printed and, with -p, all properties are
// written back, also when the action failed. The exit status combines the action's result with
// that of the save.
constexpr const char *kUsage =
    "usage: kdins [-p properties-file] [-log file] action [NAME=value...]";

// NAME=value into s; false when the word is no property.
bool take(ins_session *s, const std::string &word)
{
    // Splits at the first '=', so A=b=c sets A to "b=c".
    size_t eq = word.find('=');
    int err = 0;
    return eq != std::string::npos &&
           ins__set_property(s, word.substr(0, eq).c_str(), word.c_str() + eq + 1, &err);
}

bool load(ins_session *s, const std::string &file)
{
    FILE *f = std::fopen(file.c_str(), "re");
    // A missing file is an empty start: the first action of a sequence can name it and save
    // creates it.
    if (f == nullptr) return errno == ENOENT;
    bool ok = true;
    // Holds the longest valid line whole: 64 for the name, 4096 for the value, and room for '=',
    // the line end and the null.
    char buf[INS_NAME_MAX + INS_VALUE_MAX + 4];
    while (ok && std::fgets(buf, sizeof buf, f) != nullptr) {
        std::string line = buf;
        // A piece without a line end is an overlong line or a file cut short, and either one fails
        // the load.
        if (line.empty() || line.back() != '\n')
            ok = false;
        else {
            line.pop_back();
            ok = line.empty() || take(s, line);
        }
    }
    std::fclose(f);
    return ok;
}

// Every property into file, replacing it.
bool save(ins_session *s, const std::string &file)
{
    // Written beside the target and renamed over it, so a reader finds the old contents or the
    // new, never a part.
    std::string tmp = file + ".upd";
    // A leftover from an interrupted run would make O_EXCL fail.
    unlink(tmp.c_str());
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    std::string text;
    for (const ins_session::Property &p : s->properties)
        text += p.name + "=" + p.value + "\n";
    // fsync comes before the rename, so that the name does not point at data that has not reached
    // the disk.
    bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) &&
              fsync(fd) == 0;
    ::close(fd);
    if (ok && std::rename(tmp.c_str(), file.c_str()) == 0) return true;
    unlink(tmp.c_str());
    return false;
}

int print(const char *name, const char *value, void *arg)
{
    std::printf("%s=%s\n", name, value);
    if (FILE *log = static_cast<FILE *>(arg)) std::fprintf(log, "  %s=%s\n", name, value);
    // A nonzero return keeps ins__each_set_property going to the next property.
    return 1;
}

} // namespace

int ins__main(int argc, char **argv)
{
    try {
        // The session is closed on each return below and when an exception is thrown.
        std::unique_ptr<ins_session, void (*)(ins_session *)> s(ins__open(), ins__close);
        if (!s) return 1;
        std::string file, log_file, action;
        int i = 1;
        for (; i < argc && argv[i][0] == '-'; ++i) {
            std::string o = argv[i];
            if ((o != "-p" && o != "-log") || i + 1 >= argc) {
                std::fprintf(stderr, "%s\n", kUsage);
                return 2;
            }
            (o == "-p" ? file : log_file) = argv[++i];
        }
        if (i >= argc) {
            std::fprintf(stderr, "%s\n", kUsage);
            return 2;
        }
        action = argv[i++];
        if (!file.empty() && !load(s.get(), file)) {
            std::fprintf(stderr, "kdins: %s holds no properties\n", file.c_str());
            return 1;
        }
        for (; i < argc; ++i)
            if (!take(s.get(), argv[i])) {
                std::fprintf(stderr, "kdins: %s is no property\n", argv[i]);
                return 2;
            }
        FILE *log = nullptr;
        if (!log_file.empty()) {
            int fd = ::open(log_file.c_str(),
                            O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0644);
            // A log that cannot be opened is no error; the action runs without one.
            if (fd >= 0) log = fdopen(fd, "a");
            if (log == nullptr && fd >= 0) ::close(fd);
        }
        if (log != nullptr) {
            time_t now = time(nullptr);
            char when[64];
            struct tm tm;
            localtime_r(&now, &tm);
            std::strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S", &tm);
            std::fprintf(log, "%s %s\n", when, action.c_str());
            ins__set_log(s.get(), log);
        }
        int result = 0, err = 0;
        if (!ins__run(s.get(), action.c_str(), &result, &err)) {
            std::fprintf(stderr, "kdins: no action %s\n%s\n", action.c_str(), kUsage);
            if (log != nullptr) std::fclose(log);
            return 2;
        }
        // DriverInstall reports success as 1, the others as INS_SUCCESS, which is 0. A result of 0
        // thus means exit status 1 for DriverInstall and 0 for PreInstall.
        bool ok = action == "DriverInstall" ? result == 1 : result == INS_SUCCESS;
        ins__each_set_property(s.get(), print, log);
        if (log != nullptr) {
            std::fprintf(log, "  result %d (%s)\n", result, ok ? "success" : "failure");
            std::fclose(log);
        }
        // A failed save gives 1 even after a successful action, since the next action would start
        // from stale properties.
        if (!file.empty() && !save(s.get(), file)) {
            std::fprintf(stderr, "kdins: cannot write %s: %s\n", file.c_str(),
                         std::strerror(errno));
            return 1;
        }
        return ok ? 0 : 1;
    } catch (...) {
        return 1;
    }
}
