/* The installation session: its properties, the action table, messages and
 * the helpers the actions share. */
#include "install/kdins/internal/kdins_internal.h"

#include <cctype>
#include <cerrno>
#include <cstring>
#include <sys/stat.h>

#include "install/kdcfg/kdcfg.h"

namespace kd::ins
{

namespace
{

// Accepts 1 to INS_NAME_MAX letters, digits or underscores; null counts as empty and fails. Since
// '=' and spaces are refused, a NAME=value word splits cleanly at its first '='.
bool valid_name(const char *name)
{
    size_t n = name != nullptr ? std::strlen(name) : 0;
    if (n == 0 || n > INS_NAME_MAX) return false;
    // isalnum is undefined for negative values other than EOF, hence the cast of each byte to
    // unsigned char.
    for (size_t i = 0; i < n; ++i)
        if (!std::isalnum(static_cast<unsigned char>(name[i])) && name[i] != '_') return false;
    return true;
}

struct ActionRow {
    const char *name;
    int (*fn)(ins_session *);
};

// ins__run searches these rows for an exact, case-sensitive name. An action without a row here
// cannot be started through it.
const ActionRow kActions[] = {
    {"PreInstall", PreInstall},
    {"DriverInstall", DriverInstall},
    {"RegistryHacks", RegistryHacks},
    {"CheckInstallDir", CheckInstallDir},
    {"CopyTemplates", CopyTemplates},
    {"CreateWebUIShortcut", CreateWebUIShortcut},
    {"SaveDBTree", SaveDBTree},
    {"RestoreDBTree", RestoreDBTree},
    {"IsKDN10_1_0_Installed", IsKDN10_1_0_Installed},
    {"RestoreDBTree_10_1_0", RestoreDBTree_10_1_0},
    {"SaveDBTree_10_1_0", SaveDBTree_10_1_0},
    {"WalletExists", WalletExists},
    {"PostInstall", PostInstall},
};

} // namespace

// An unset property and one set to the empty text both come back as "", so callers cannot tell
// them apart.
std::string get(ins_session *s, const char *name)
{
    for (const ins_session::Property &p : s->properties)
        if (p.name == name) return p.value;
    return "";
}

// Goes through ins__set_property so that the same checks apply and the property is marked as set
// by the running action.
bool set(ins_session *s, const char *name, const std::string &value)
{
    int err = 0;
    if (ins__set_property(s, name, value.c_str(), &err)) return true;
    message(s, std::string("Unable to set the property ") + name + ": " + std::strerror(err));
    return false;
}

int succeed(ins_session *s, const char *property)
{
    if (property != nullptr) set(s, property, "1");
    return INS_SUCCESS;
}

int fail(ins_session *s, const char *property)
{
    if (property != nullptr) set(s, property, "0");
    return INS_FAILURE;
}

// Text for the person installing: it goes to stderr and, when there is a log, there too. note
// writes to the log alone.
void message(ins_session *s, const std::string &text)
{
    std::fprintf(stderr, "%s\n", text.c_str());
    if (s->log != nullptr) std::fprintf(s->log, "  message: %s\n", text.c_str());
}

void note(ins_session *s, const std::string &text)
{
    if (s->log != nullptr) std::fprintf(s->log, "  %s\n", text.c_str());
}

// Strips trailing slashes but keeps a lone one: "/opt/kd//" gives "/opt/kd", while "/" stays "/".
std::string dir_property(ins_session *s, const char *name)
{
    std::string d = get(s, name);
    while (d.size() > 1 && d.back() == '/')
        d.pop_back();
    return d;
}

std::string join(const std::string &dir, const std::string &name)
{
    return dir.empty() || dir.back() == '/' ? dir + name : dir + "/" + name;
}

// An empty result means failure that has already been reported, so callers only test empty() and
// fail their action. An entry that is present but empty counts as missing.
std::string installation_root(ins_session *s)
{
    char buf[INS_VALUE_MAX];
    int err = 0;
    if (cfg__registry_query("RootDir", buf, sizeof buf, &err) && buf[0] != '\0') {
        std::string root = buf;
        while (root.size() > 1 && root.back() == '/')
            root.pop_back();
        return root;
    }
    message(s, "Cannot determine Keldrin installation directory");
    return "";
}

bool make_dirs(const std::string &path)
{
    if (path.empty()) return errno = ENOENT, false;
    // Starting at 1 skips a leading slash, which would give an empty first part. "/a/b" makes
    // "/a", then, with no slash left, the whole path.
    for (size_t at = path.find('/', 1);; at = path.find('/', at + 1)) {
        std::string part = at == std::string::npos ? path : path.substr(0, at);
        if (mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) return false;
        if (at == std::string::npos) break;
    }
    // EEXIST is also what mkdir gives for a plain file, so this check decides whether the path
    // really is a directory. Callers print errno, so it is set to ENOTDIR here.
    struct stat st;
    if (stat(path.c_str(), &st) != 0) return false;
    return S_ISDIR(st.st_mode) ? true : (errno = ENOTDIR, false);
}

} // namespace kd::ins

ins_session *ins__open(void)
{
    try {
        return new ins_session;
    } catch (...) {
        return nullptr;
    }
}

void ins__close(ins_session *s)
{
    delete s;
}

int ins__set_property(ins_session *s, const char *name, const char *value, int *err)
{
    *err = 0;
    // A line break in a value would split the NAME=value lines in which properties travel between
    // runs.
    if (s == nullptr || !kd::ins::valid_name(name) || value == nullptr ||
        std::strlen(value) > INS_VALUE_MAX || std::strpbrk(value, "\r\n") != nullptr)
        return *err = EINVAL, 0;
    try {
        for (ins_session::Property &p : s->properties)
            if (p.name == name) {
                p.value = value;
                // The mark is sticky: once an action has set a property, a later set from outside
                // keeps it among those ins__each_set_property reports.
                p.set_by_action = p.set_by_action || s->running;
                return 1;
            }
        s->properties.push_back({name, value, s->running});
        return 1;
    } catch (...) {
        return *err = ENOMEM, 0;
    }
}

// Returns the full length of the value even when it does not fit. A value of 10 characters with
// len 5 stores 4 and a NUL, sets ERANGE and returns 10. An unknown name reads as an empty value.
int ins__get_property(ins_session *s, const char *name, char *buf, int len, int *err)
{
    *err = 0;
    const std::string *v = nullptr;
    if (s != nullptr && name != nullptr)
        for (const ins_session::Property &p : s->properties)
            if (p.name == name) v = &p.value;
    size_t size = v != nullptr ? v->size() : 0;
    if (len <= 0) return *err = ERANGE, static_cast<int>(size);
    size_t n = size < static_cast<size_t>(len) ? size : static_cast<size_t>(len) - 1;
    if (n > 0) std::memcpy(buf, v->data(), n);
    buf[n] = '\0';
    if (n < size) *err = ERANGE;
    return static_cast<int>(size);
}

// fn stops the walk by returning 0. It must not set properties, since adding one can move the
// vector being walked.
void ins__each_set_property(ins_session *s,
                            int (*fn)(const char *name, const char *value, void *arg), void *arg)
{
    for (const ins_session::Property &p : s->properties)
        if (p.set_by_action && fn(p.name.c_str(), p.value.c_str(), arg) == 0) break;
}

int ins__run(ins_session *s, const char *name, int *result, int *err)
{
    *err = 0;
    for (const kd::ins::ActionRow &row : kd::ins::kActions)
        if (name != nullptr && std::strcmp(row.name, name) == 0) {
            // While this is true, properties that get set are marked as the action's own. It is
            // cleared after an exception too, because the catch below falls through to the reset.
            s->running = true;
            try {
                *result = row.fn(s);
            } catch (...) {
                // Out of memory inside an action: it failed.
                *result = INS_FAILURE;
            }
            s->running = false;
            return 1;
        }
    // A null or unknown name leaves *result untouched. An action that ran and failed returns 1
    // instead, with its failure in *result.
    return *err = ENOENT, 0;
}

void ins__set_log(ins_session *s, FILE *log)
{
    s->log = log;
}
