// Program manager: module state, program identity and environment.
#include "platform/processes/program_manager.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/internal/error_return.h"
#include "platform/errors/errors.h"
#include "platform/events/event_manager.h"
#include "platform/files/file_io.h"
#include "platform/memory/memory.h"
#include "platform/internal/module_init.h"
#include "platform/processes/internal/program_manager_state.h"
#include "platform/logs/terminal_output.h"
#include "platform/text/text.h"
#include "platform/time/time_calendar.h"

// Keeps a program's facts about itself in a per-thread State and wraps the C library's environment
// calls with error codes. Path, leaf name, component number, home directory and interrupt flag
// belong to the calling thread, while the environment belongs to the whole process.
// pr__register_arg0 has to succeed before pr__arg0 and pr__arg0_leaf can both answer. Strings
// handed out remain owned by the State, so callers only borrow them.
extern char **environ;

using namespace kd::pr;

namespace
{

const er_table_row kErrorTable[] = {PR_ERRORS(ER_TABLE_ROW){0, nullptr}};

// The private environment array lives for the rest of the process: the C
// library may keep using it after every module term.
char **g_private_env = nullptr;

using kd::set_err;

} // namespace

int pr__init(void)
{
    return PrModule::init([](State &) {
        er__init();
        fs__init();
        mm__init();
        tio__init();
        ev__init();
        ti__init();
        er__register("zid.pr", "ZID program manager", kErrorTable);
    });
}

void pr__term(void)
{
    PrModule::term([](State &st) {
        st = State{}; // the blocks go back while the memory module still runs
        ti__term();
        ev__term();
        tio__term();
        mm__term();
        fs__term();
        er__term();
    });
}

int pr__register_arg0(const char *path, int *err)
{
    set_err(err, 0);
    State *st = state();
    if (!st) return set_err(err, PR_ERR_NOT_REGISTERED);
    // The old path and leaf go first, so a later failure cannot leave a stale name behind. For the
    // same reason path must not be the pointer that pr__arg0 gave out: that block is released
    // before the copy is made.
    st->arg0.reset();
    st->arg0_leaf.reset();
    if (!path || !*path) return 1;
    st->arg0.reset(tx__malloc_and_copy(kArg0Tag, path));
    if (!st->arg0) return set_err(err, PR_ERR_NO_MEMORY);
    fs__trim(st->arg0.get());
    char leaf[256];
    int dir_len = 0;
    int e = 0;
    if (!fs__strip_leaf(st->arg0.get(), &dir_len, leaf, sizeof(leaf), &e)) return set_err(err, e);
    st->arg0_leaf.reset(tx__malloc_and_copy(kLeafTag, leaf));
    if (!st->arg0_leaf) return set_err(err, PR_ERR_NO_MEMORY);
    return 1;
}

int pr__arg0(const char **path, int *err)
{
    State *st = state();
    if (path) *path = nullptr;
    if (!st || !st->arg0) return set_err(err, PR_ERR_NOT_REGISTERED);
    if (path) *path = st->arg0.get();
    return set_err(err, 0);
}

int pr__arg0_leaf(const char **leaf, int *err)
{
    State *st = state();
    if (leaf) *leaf = nullptr;
    if (!st || !st->arg0_leaf) return set_err(err, PR_ERR_NOT_REGISTERED);
    if (leaf) *leaf = st->arg0_leaf.get();
    return set_err(err, 0);
}

int pr__register_component(int number, int *err)
{
    State *st = state();
    // Without a State the number is dropped, yet the call still reports success.
    if (st) {
        st->component_registered = 1;
        st->component = number;
    }
    return set_err(err, 0);
}

int pr__component(int *number, int *err)
{
    State *st = state();
    if (number) *number = 0;
    if (!st || !st->component_registered) return set_err(err, PR_ERR_NOT_REGISTERED);
    if (number) *number = st->component;
    return set_err(err, 0);
}

int pr__get_env(const char *name, const char **value, int *err)
{
    if (value) *value = nullptr;
    State *st = state();
    // Looked up before the State is tested, so an unset variable gives PR_ERR_ENV_NOT_FOUND even
    // on a thread without pr__init.
    const char *v = name ? getenv(name) : nullptr;
    if (!v) return set_err(err, PR_ERR_ENV_NOT_FOUND);
    if (!st) return set_err(err, PR_ERR_NOT_REGISTERED);
    int need = static_cast<int>(strlen(v)) + 1;
    // The buffer only grows: a 12-character value needs 13 bytes, and a shorter one later reuses
    // them. The new block is obtained before the old one is dropped, so a failed allocation leaves
    // the earlier value readable.
    if (need > st->env_buf_size) {
        char *grown = static_cast<char *>(mm__malloc(kEnvBufTag, need));
        if (!grown) return set_err(err, PR_ERR_NO_MEMORY);
        st->env_buf.reset(grown);
        st->env_buf_size = need;
    }
    memcpy(st->env_buf.get(), v, need);
    if (value) *value = st->env_buf.get();
    return set_err(err, 0);
}

int pr__set_env(const char *name, const char *value, int *err)
{
    // A bad argument gives the bare EINVAL, while a failed setenv gives ER_SYSTEM_BASE plus errno.
    if (!name || !*name || strchr(name, '=')) return set_err(err, EINVAL);
    if (setenv(name, value ? value : "", 1) != 0) return set_err(err, ER_SYSTEM_BASE + errno);
    return set_err(err, 0);
}

int pr__delete_env(const char *name, int *err)
{
    if (!name || !*name || strchr(name, '=')) return set_err(err, EINVAL);
    if (unsetenv(name) != 0) return set_err(err, ER_SYSTEM_BASE + errno);
    return set_err(err, 0);
}

int pr__find_env(const char *name, int *index, int *err)
{
    if (index) *index = -1;
    if (name && environ) {
        size_t n = strlen(name);
        for (int i = 0; environ[i]; ++i) {
            // The test for "=" right after the name stops PATH from matching PATHEXT=x.
            if (strncmp(environ[i], name, n) == 0 && environ[i][n] == '=') {
                if (index) *index = i;
                return set_err(err, 0);
            }
        }
    }
    return set_err(err, PR_ERR_ENV_NOT_FOUND);
}

int pr__add_env_rule(const char *name, char separator, const char *value, int position, int *err)
{
    set_err(err, 0);
    if (!value || !*value) return 1;
    const char *old = name ? getenv(name) : nullptr;
    if (!old) return pr__set_env(name, value, err);
    size_t vlen = strlen(value);
    for (const char *item = old;;) {
        const char *end = strchr(item, separator);
        size_t len = end ? static_cast<size_t>(end - item) : strlen(item);
        // Items are compared whole: in /usr/bin:/lib the value /lib is found, but /usr is not and
        // would be added.
        if (len == vlen && memcmp(item, value, len) == 0) return 1;
        if (!end) break;
        item = end + 1;
    }
    size_t olen = strlen(old);
    // The two extra bytes hold the separator and the terminator: /a and /b make /a:/b in 2 + 2 + 2
    // = 6 bytes. old points into the environment, so the new value is built apart before setenv
    // replaces it.
    char *text =
        static_cast<char *>(mm__malloc("FSPpr/temp env string", static_cast<int>(olen + vlen + 2)));
    if (!text) return set_err(err, PR_ERR_NO_MEMORY);
    const char *first = position == PR_ENV_PREPEND ? value : old;
    const char *second = position == PR_ENV_PREPEND ? old : value;
    size_t flen = strlen(first);
    memcpy(text, first, flen);
    text[flen] = separator;
    memcpy(text + flen + 1, second, strlen(second) + 1);
    int ok = pr__set_env(name, text, err);
    mm__free("FSPpr/temp env string", text);
    return ok;
}

int pr__make_envs_private(int extra, int *err)
{
    State *st = state();
    if (g_private_env || (st && st->env_capacity)) return set_err(err, PR_ERR_ENV_PRIVATE);
    if (extra < 0) extra = 0;
    int count = 0;
    while (environ && environ[count])
        ++count;
    // Computed in long long so that a large extra cannot overflow int. The 1 is for the closing
    // null: 40 entries and an extra of 10 make 51 slots.
    long long wanted = static_cast<long long>(count) + extra + 1;
    if (wanted > INT_MAX) return set_err(err, PR_ERR_NO_MEMORY);
    int capacity = static_cast<int>(wanted);
    auto **env = static_cast<char **>(
        mm__calloc("FSPpr/environment variable list", capacity, static_cast<int>(sizeof(char *))));
    if (!env) return set_err(err, PR_ERR_NO_MEMORY);
    // Only the pointers are copied; the strings stay shared with the old array.
    for (int i = 0; i < count; ++i)
        env[i] = environ[i];
    environ = env;
    g_private_env = env;
    if (st) st->env_capacity = capacity;
    return set_err(err, 0);
}

int pr__get_home_dir(const char **directory, int *err)
{
    if (directory) *directory = nullptr;
    State *st = state();
    if (!st) return set_err(err, PR_ERR_NOT_REGISTERED);
    // HOME is read once and the result kept, so later changes to the variable are not seen on this
    // thread until its State is cleared.
    if (!st->home_dir) {
        // On this platform the home directory is a single variable.
        const char *home = getenv("HOME");
        if (!home || !*home) home = "/";
        st->home_dir.reset(tx__malloc_and_copy(kHomeDirTag, home));
        if (!st->home_dir) return set_err(err, PR_ERR_NO_MEMORY);
        fs__trim(st->home_dir.get());
    }
    if (directory) *directory = st->home_dir.get();
    return set_err(err, 0);
}

void pr__set_interrupt_p(volatile char *flag)
{
    State *st = state();
    // Only the address is kept, so the byte must stay valid until another call replaces it or the
    // last pr__term clears the State.
    if (st) st->interrupt_p = flag;
}

int pr__was_interrupted(void)
{
    State *st = state();
    // Reads the byte without clearing it, so the answer stays 1 until the flag's owner resets it.
    return st && st->interrupt_p && *st->interrupt_p ? 1 : 0;
}
