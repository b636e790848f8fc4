/* The architecture chosen and its setup program found and started. */
#include "install/setuplaunch/setuplaunch.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fnmatch.h>
#include <spawn.h>
#include <string>
#include <strings.h>
#include <sys/utsname.h>
#include <unistd.h>

// Turns a command line or the machine's name into an index of kArchs and tries that row's programs
// in the working directory. sln__main takes the words first and asks for the machine only when
// they give SLN_NONE, then hands the index to sln__start_setup. There a program named in
// kdnsetup.ini decides alone; without one the media folder's setup is tried, then the fallback.
// Exceptions end inside the sln__ functions as their failure result.
extern char **environ;

namespace
{

struct Arch {
    const char *word, *key, *media, *fallback;
};
// Indexed by the SLN_ constants, so the rows must keep their order. Row 0 is a filler for
// SLN_NONE, and the loops and range checks start at SLN_X86 to stay off it.
const Arch kArchs[] = {
    {"", "", "", ""},
    {"x86", "winsetupx86", "winx86", "wsetupx86"},
    {"x64", "winsetupx64", "winx64", "wsetupx64"},
    {"ia64", "winsetupia64", "winia64", "wsetupia64"},
};

void warn(const char *text)
{
    std::fprintf(stderr, "%s\n", text);
}

std::string trim(const std::string &s)
{
    size_t b = s.find_first_not_of(" \t\r\n");
    size_t e = s.find_last_not_of(" \t\r\n");
    // Text of blanks alone has no first position and gives "". Otherwise both ends are included: "
    // ab " has b = 1 and e = 2, so 2 characters are taken.
    return b == std::string::npos ? "" : s.substr(b, e - b + 1);
}

// Starts program with no arguments in dir; true when it started.
bool start(const std::string &program, const std::string &dir)
{
    if (program.size() >= SLN_PATH_MAX) return false;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addchdir_np(&fa, dir.c_str());
    // Only what a terminal gave us is passed on: no other descriptor.
    posix_spawn_file_actions_addclosefrom_np(&fa, 3);
    char *argv[] = {const_cast<char *>(program.c_str()), nullptr};
    pid_t pid = 0;
    // The exit status is never collected, so success means only that the program began. glibc
    // returns a failed change of directory or exec here as rc, which is what lets the caller go on
    // to the fallback.
    int rc = posix_spawn(&pid, program.c_str(), &fa, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&fa);
    return rc == 0;
}

} // namespace

int sln__architecture_from_words(const char *words)
{
    try {
        std::string w = words != nullptr ? words : "";
        // Leaves before the loop and the usage text: no argument is a normal call, not a wrong
        // one.
        if (w.empty()) return SLN_NONE;
        for (char &c : w)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        for (int a = SLN_X86; a <= SLN_IA64; ++a)
            if (w == kArchs[a].word) return a;
        warn("Usage: setuplaunch [x86|x64|ia64]");
        return SLN_NONE;
    } catch (...) {
        return SLN_NONE;
    }
}

int sln__machine_architecture(void)
{
    try {
        std::string machine;
        const char *set = std::getenv("KDMACHINE");
        if (set != nullptr && *set != '\0') {
            machine = set;
        } else {
            struct utsname u;
            if (uname(&u) != 0) return SLN_NONE;
            machine = u.machine;
        }
        // A 32-bit launcher on a 64-bit kernel sees the kernel's machine.
        if (machine == "x86_64") return SLN_X64;
        if (machine == "ia64") return SLN_IA64;
        // Takes i386 to i686 alike; the match is case-sensitive, and a name such as "sparc64"
        // falls through to SLN_NONE.
        if (fnmatch("i?86", machine.c_str(), 0) == 0) return SLN_X86;
        return SLN_NONE;
    } catch (...) {
        return SLN_NONE;
    }
}

int sln__read_setting(const char *ini, int architecture, char *buf, int len, int *err)
{
    try {
        *err = 0;
        if (len <= 0) return *err = ERANGE, 0;
        // Emptied before anything can fail later, so a missing file, section or key returns 1 with
        // "".
        buf[0] = '\0';
        if (architecture < SLN_X86 || architecture > SLN_IA64 || ini == nullptr) return 1;
        FILE *f = std::fopen(ini, "re");
        if (f == nullptr) return 1;
        bool in_section = false;
        std::string value;
        bool found = false;
        char line[4096];
        // The first matching key ends the search, even when its value is empty.
        while (!found && std::fgets(line, sizeof line, f) != nullptr) {
            std::string l = trim(line);
            if (l.empty() || l[0] == ';') continue;
            if (l[0] == '[') {
                size_t close = l.find(']');
                // The name is trimmed inside the brackets too, so "[ winsetupapps ]" opens the
                // section. Any other heading, or one without "]", closes it.
                in_section = close != std::string::npos &&
                             strcasecmp(trim(l.substr(1, close - 1)).c_str(), "WinSetupApps") == 0;
                continue;
            }
            size_t eq = l.find('=');
            if (!in_section || eq == std::string::npos) continue;
            if (strcasecmp(trim(l.substr(0, eq)).c_str(), kArchs[architecture].key) != 0) continue;
            value = trim(l.substr(eq + 1));
            // A value in quotes loses them.
            if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
                value = value.substr(1, value.size() - 2);
            found = true;
        }
        std::fclose(f);
        // Room for the ending zero is needed: a value of 5 characters fits a len of 6 but not of
        // 5.
        if (value.size() >= static_cast<size_t>(len)) return *err = ERANGE, 0;
        std::memcpy(buf, value.c_str(), value.size() + 1);
        return 1;
    } catch (...) {
        return *err = ENOMEM, 0;
    }
}

int sln__start_setup(int architecture)
{
    try {
        char cwd[PATH_MAX];
        if (getcwd(cwd, sizeof cwd) == nullptr) {
            warn(errno == ERANGE ? "GetCurrentDirectory failed (buffer too small)"
                                 : "GetCurrentDirectory failed ");
            return 0;
        }
        std::string dir = cwd;
        if (dir.size() > SLN_PATH_MAX) {
            warn("GetCurrentDirectory failed (buffer too small)");
            return 0;
        }
        // Checked after the working directory, so a directory that is gone is reported for
        // SLN_NONE as well.
        if (architecture < SLN_X86 || architecture > SLN_IA64) return 0;
        const Arch &a = kArchs[architecture];
        char value[SLN_PATH_MAX + 1];
        int err = 0;
        if (!sln__read_setting((dir + "/kdnsetup.ini").c_str(), architecture, value, sizeof value,
                               &err))
            return 0;
        if (value[0] != '\0') {
            // With dir "/m", the value "setup/x64/go" becomes "/m/setup/x64/go", while "/a/b"
            // stays as it is. Both run in "/m", and if the start fails nothing else is tried.
            std::string program = value[0] == '/' ? std::string(value) : dir + "/" + value;
            return start(program, dir) ? 1 : 0;
        }
        std::string media = dir + "/" + a.media;
        if (media.size() >= SLN_PATH_MAX) return 0;
        // Unlike the other two ways, this one runs in the media folder itself, not in the
        // launcher's working directory.
        if (start(media + "/setup", media)) return 1;
        // The fallback by its bare name, from the working directory: no PATH
        // search.
        return start(dir + "/" + a.fallback, dir) ? 1 : 0;
    } catch (...) {
        return 0;
    }
}

int sln__main(int argc, char **argv)
{
    try {
        std::string words;
        for (int i = 1; i < argc; ++i)
            words += std::string(i > 1 ? " " : "") + argv[i];
        int arch = sln__architecture_from_words(words.c_str());
        if (arch == SLN_NONE) arch = sln__machine_architecture();
        if (sln__start_setup(arch)) return 1;
        warn("Unable to find setup program");
        return 0;
    } catch (...) {
        return 0;
    }
}
