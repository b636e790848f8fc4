// The keyword matcher: claims keywords and their arguments from a command
// line and complains about the ones nobody claimed. One state per process.
#include "platform/processes/keyword_matcher.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "platform/text/bounded_strings.h"
#include "platform/memory/memory.h"

namespace
{

constexpr char kTag[] = "FSPcl/flags";

// claimed holds one byte per argument and is null whenever argc is 0. The loops stop at argc, so
// in that state neither array is touched. Index 0 is never matched or handed out.
struct Keywords {
    std::mutex lock;
    int argc = 0;
    char *const *argv = nullptr;
    unsigned char *claimed = nullptr;
    int cursor = 1;
    bool dash_stops = false;
};

Keywords &keywords()
{
    static Keywords k;
    return k;
}

bool starts_with_dash(const char *s)
{
    return s != nullptr && s[0] == '-';
}

} // namespace

void cl__init(int argc, char *const argv[])
{
    Keywords &k = keywords();
    std::lock_guard<std::mutex> hold(k.lock);
    // A repeated call gives back the marks of the previous vector before taking new ones.
    if (k.claimed != nullptr) mm__free(kTag, k.claimed);
    k.claimed = nullptr;
    k.argc = argc > 0 && argv != nullptr ? argc : 0;
    k.argv = argv;
    k.cursor = 1;
    if (k.argc > 0) {
        k.claimed = static_cast<unsigned char *>(mm__malloc(kTag, k.argc));
        if (k.claimed == nullptr)
            k.argc = 0;
        else
            memset(k.claimed, 0, static_cast<size_t>(k.argc));
    }
}

int cl__match(const char *pattern, const char *word)
{
    if (pattern == nullptr || word == nullptr || strlen(pattern) > CL_PATTERN_MAX) return 0;
    const char *open = strchr(pattern, '[');
    if (open == nullptr) return strcmp(pattern, word) == 0;
    // For "-verb[ose]" head is 5, so "-verb" matches here; otherwise the word is compared with the
    // pattern stripped of its brackets, "-verbose".
    size_t head = static_cast<size_t>(open - pattern);
    if (strlen(word) == head && strncmp(word, pattern, head) == 0) return 1;
    // The length check at the top guarantees that the stripped pattern and its terminator fit.
    char full[CL_PATTERN_MAX + 1];
    size_t n = 0;
    for (const char *p = pattern; *p; ++p)
        if (*p != '[' && *p != ']') full[n++] = *p;
    full[n] = '\0';
    return strcmp(full, word) == 0;
}

int cl__get_flag(const char *pattern, int *count)
{
    Keywords &k = keywords();
    std::lock_guard<std::mutex> hold(k.lock);
    if (count != nullptr) *count = 0;
    for (int i = 1; i < k.argc; ++i) {
        if (k.claimed[i] || !cl__match(pattern, k.argv[i])) continue;
        k.claimed[i] = 1;
        int n = 0;
        // In "-f a b -g c" claiming -f counts 2. Words already claimed are left out of the count
        // but do not end the run; a dash word ends it even when claimed.
        for (int j = i + 1; j < k.argc && !starts_with_dash(k.argv[j]); ++j)
            if (!k.claimed[j]) ++n;
        if (count != nullptr) *count = n;
        return 1;
    }
    return 0;
}

int cl__get_arg(int next, char *buf, int size)
{
    Keywords &k = keywords();
    std::lock_guard<std::mutex> hold(k.lock);
    bool starting = next == 0;
    if (starting) k.cursor = 1;
    for (int i = k.cursor; i < k.argc; ++i) {
        if (k.claimed[i]) continue;
        if (k.dash_stops && starts_with_dash(k.argv[i])) {
            if (starting) continue;
            // The cursor stays put, so continuing calls keep returning 0 at this word. Once
            // cl__get_flag has claimed it, the next call passes it and takes the argument behind
            // it.
            return 0;
        }
        k.claimed[i] = 1;
        k.cursor = i + 1;
        if (buf != nullptr && size > 0) sncopystr(buf, k.argv[i], size);
        return 1;
    }
    // Further continuing calls find nothing until next 0 sets the cursor back.
    k.cursor = k.argc;
    return 0;
}

void cl__set_options(int options)
{
    Keywords &k = keywords();
    std::lock_guard<std::mutex> hold(k.lock);
    if (options == CL_DASH_STOPS)
        k.dash_stops = true;
    else if (options == CL_DASH_ORDINARY)
        k.dash_stops = false;
}

void cl__check_unclaimed(void)
{
    Keywords &k = keywords();
    bool printed = false;
    {
        // The inner block releases the lock before exit, which does not unwind this frame and may
        // run exit handlers that call the matcher again.
        std::lock_guard<std::mutex> hold(k.lock);
        for (int i = 1; i < k.argc; ++i) {
            if (k.claimed[i] || !starts_with_dash(k.argv[i])) continue;
            fprintf(stderr,
                    printed ? "also \"%s\"\n" : "unrecognized or redundant keyword, \"%s\"\n",
                    k.argv[i]);
            printed = true;
        }
    }
    if (printed) {
        fflush(stderr);
        exit(1);
    }
}
