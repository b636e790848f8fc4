/* Temporary names from a registered directory, a prefix and the process id,
 * environment references in paths, and the calls that are inert on this
 * platform. */
#include "core/util/utilities.h"
#include "core/util/internal/utilities_internal.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

#include "platform/files/file_io.h"
#include "platform/memory/memory.h"
#include "platform/internal/error_return.h"

namespace
{

// Builds names for temporary files that do not exist yet and replaces %NAME% references in paths
// with environment values. The directory registered beforehand and one counter per prefix live in
// the shared kd::cvu::State, so successive calls in a process go on through the letters instead of
// starting over. Only a name is produced; no file is created.
const char kTempNameTag[] = "CVcvu/temp name";

using kd::fail;

// The counter as letters: bijective base 26, "a" for 0, "aa" for 26.
bool letters(int value, std::string &out)
{
    out.clear();
    for (long v = value; v >= 0; v = v / 26 - 1) {
        // A counter that needs more than CVU_TEMP_LETTERS letters is refused, which ends the
        // search in cvu__temp_name.
        if (out.size() == CVU_TEMP_LETTERS) return false;
        out.insert(out.begin(), static_cast<char>('a' + v % 26));
    }
    return true;
}

} // namespace

// Null clears the registered directory, after which cvu__temp_name needs one from its caller.
int cvu__register_temp_dir(const char *dir)
{
    kd::cvu::State *s = kd::cvu::state();
    if (s != nullptr) s->temp_dir = dir != nullptr ? dir : "";
    return 1;
}

int cvu__temp_name(const char *dir, const char *prefix, char **name, int *err)
{
    *err = 0;
    *name = nullptr;
    kd::cvu::State *s = kd::cvu::state();
    if (s == nullptr) return fail(err, CVU_ERR_NO_TEMP_DIR);
    const char *directory = dir != nullptr && *dir != '\0' ? dir : s->temp_dir.c_str();
    if (*directory == '\0') return fail(err, CVU_ERR_NO_TEMP_DIR);
    const char *leaf = prefix != nullptr ? prefix : "";
    char base[CVU_PATH_MAX];
    // An absolute prefix replaces the directory, though a directory must still be known to get
    // this far.
    if (fs__abs_path(leaf, 0)) {
        if (std::strlen(leaf) >= CVU_PATH_MAX) return fail(err, CVU_ERR_PATH_TOO_LONG);
        std::strcpy(base, leaf);
    } else {
        if (std::strlen(directory) >= CVU_PATH_MAX) return fail(err, CVU_ERR_PATH_TOO_LONG);
        std::strcpy(base, directory);
        int e = 0;
        if (!fs__append_leaf(base, sizeof base, leaf, &e) || std::strlen(base) >= CVU_PATH_MAX - 1)
            return fail(err, CVU_ERR_PATH_TOO_LONG);
    }
    std::string stem = std::string(base) + std::to_string(getpid());
    if (stem.size() >= CVU_PATH_MAX) return fail(err, CVU_ERR_PATH_TOO_LONG);
    int *counter = nullptr;
    // Counters go by prefix alone, so the same prefix in two directories shares one sequence.
    for (auto &entry : s->temp_prefixes)
        if (entry.first == leaf) counter = &entry.second;
    if (counter == nullptr) {
        s->temp_prefixes.insert(s->temp_prefixes.begin(), {leaf, 0});
        counter = &s->temp_prefixes.front().second;
    }
    std::string candidate, tail;
    for (;;) {
        // The counter moves on even when the name is rejected, so a later call does not try it
        // again. With base "/tmp/ab" and process id 4711 the first candidates are "/tmp/ab4711a"
        // and "/tmp/ab4711b".
        if (!letters((*counter)++, tail)) return fail(err, CVU_ERR_BUFFER_TOO_SHORT);
        candidate = stem + tail;
        if (candidate.size() >= CVU_PATH_MAX) return fail(err, CVU_ERR_PATH_TOO_LONG);
        // A readable file means the name is taken, ENOENT that it is free. EACCES settles neither,
        // so the next letters are tried.
        if (access(candidate.c_str(), R_OK) == 0) continue;
        if (errno == ENOENT) break;
        if (errno != EACCES) return fail(err, errno);
    }
    *name = tx__malloc_and_copy(kTempNameTag, candidate.c_str());
    return *name != nullptr ? 1 : fail(err, CVU_ERR_NO_MEMORY);
}

int cvu__expand_path(char *out, const char *path, unsigned size, int *err)
{
    *err = 0;
    if (size == 0 || std::strlen(path) >= CVU_PATH_MAX) return fail(err, CVU_ERR_PATH_TOO_LONG);
    std::string result;
    for (const char *at = path; *at != '\0';) {
        const char *open = std::strchr(at, '%');
        const char *close = open != nullptr ? std::strchr(open + 1, '%') : nullptr;
        // Without a closing % the rest is copied as it stands, so "50%" stays "50%".
        if (close == nullptr) {
            result += at;
            break;
        }
        result.append(at, static_cast<size_t>(open - at));
        std::string variable(open + 1, static_cast<size_t>(close - open - 1));
        // An unset variable leaves nothing behind: "%X%/a" becomes "/a".
        const char *value = std::getenv(variable.c_str());
        if (value != nullptr) result += value;
        at = close + 1;
    }
    // size counts the terminator, so a result of exactly size characters is refused; out is
    // written on success only.
    if (result.size() >= size) return fail(err, CVU_ERR_PATH_TOO_LONG);
    std::memcpy(out, result.c_str(), result.size() + 1);
    return 1;
}

int cvu__set_interrupts(int, int *err)
{
    *err = 0;
    return 1;
}

// Refuses whatever the arguments, while cvu__set_interrupts reports success without doing
// anything.
int cvu__set_proc_privs(int, int, int *err)
{
    return fail(err, CVU_ERR_NOT_SETUID);
}
