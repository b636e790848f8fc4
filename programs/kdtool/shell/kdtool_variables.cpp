// Session variables: the table of names the tool knows, their setters, and
// the list of values kept by primary name.
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/jobs/schedule_manager.h"
#include "core/util/utilities.h"
#include "platform/errors/errors.h"
#include "programs/kdtool/catalog/kdtool_catalog.h"
#include "programs/kdtool/devices/kdtool_devices.h"
#include "programs/kdtool/hosts/kdtool_hosts.h"
#include "programs/kdtool/shell/internal/kdtool_session_internal.h"
#include "programs/kdtool/shell/kdtool_shell.h"

namespace
{

// Keeps the session variables in one map from name to text and, for names in kVariables, runs a
// setter that checks the value and may apply it to the live session. cvt__set_var turns an alias
// into its primary name, gives the setter a private buffer and stores the text left in it;
// cvt__unset_var calls the same setter to restore a default. A raw call skips the table and
// touches only the map. When setting, a refusal leaves the map unchanged and a no-entry answer
// removes the variable.
constexpr int kValueMax = CVT_VAR_VALUE_SIZE - 1;

// A decimal value from low to high into *out, else the variable's message.
bool decimal_in_range(const char *name, const char *value, int low, int high, int *out)
{
    // At most nine digits, so the largest value, 999999999, fits both strtol's long and the int
    // result. A sign is not a digit, so \"-5\" gets the decimal message.
    const size_t n = std::strlen(value);
    bool digits = n > 0 && n < 10;
    for (size_t i = 0; digits && i < n; ++i)
        digits = std::isdigit(static_cast<unsigned char>(value[i])) != 0;
    if (!digits) {
        // A long run of digits is a number out of range, not a non-number.
        bool all = n > 0;
        // Looks again without the length limit to choose the message: \"12345678901\" is reported
        // as out of range, \"12x\" as not decimal.
        for (size_t i = 0; all && i < n; ++i)
            all = std::isdigit(static_cast<unsigned char>(value[i])) != 0;
        if (!all) {
            cvt__error(0, "Error: decimal value required for variable \"%s\".\n", name);
            return false;
        }
        cvt__error(0, "Error: range for variable \"%s\" is %d to %d.\n", name, low, high);
        return false;
    }
    const long v = std::strtol(value, nullptr, 10);
    if (v < low || v > high) {
        cvt__error(0, "Error: range for variable \"%s\" is %d to %d.\n", name, low, high);
        return false;
    }
    *out = static_cast<int>(v);
    return true;
}

// On unset the value is null, so the setters here test op before they read it. Both branches write
// the session's width at once, while the text in the map is kept by the caller.
int set_width(int op, int, char *value)
{
    auto &s = kd::cvt::session();
    if (op == CVT_VAR_UNSET) {
        s.output_width = 80;
        return CVT_VAR_ACCEPT;
    }
    int v = 0;
    if (!decimal_in_range("width", value, 80, 4176, &v)) return CVT_VAR_REFUSE;
    s.output_width = v;
    return CVT_VAR_ACCEPT;
}

int set_namewidth(int op, int, char *value)
{
    auto &s = kd::cvt::session();
    if (op == CVT_VAR_UNSET) {
        s.name_width = 18;
        return CVT_VAR_ACCEPT;
    }
    int v = 0;
    // v is a separate local, so a refused value leaves the current width in force.
    if (!decimal_in_range("namewidth", value, 1, 4092, &v)) return CVT_VAR_REFUSE;
    s.name_width = v;
    return CVT_VAR_ACCEPT;
}

int set_errors(int op, int, char *value)
{
    auto &s = kd::cvt::session();
    if (op == CVT_VAR_UNSET) {
        // Returns to what --longerrors chose at start-up, not to a fixed setting.
        er__set_suppress_module(s.flags.longerrors ? 0 : 1);
        return CVT_VAR_ACCEPT;
    }
    if (std::strcmp(value, "short") == 0)
        er__set_suppress_module(1);
    else if (std::strcmp(value, "long") == 0)
        er__set_suppress_module(0);
    else {
        cvt__error(0, "Error: bad value for variable errors, \"%s\".\n", value);
        return CVT_VAR_REFUSE;
    }
    return CVT_VAR_ACCEPT;
}

int set_escape(int op, int, char *value)
{
    auto &s = kd::cvt::session();
    if (op == CVT_VAR_UNSET) {
        s.escape = '&';
        return CVT_VAR_ACCEPT;
    }
    // Exactly one byte is accepted, so an empty value or a multi-byte character is refused, as are
    // letters and digits.
    if (std::strlen(value) != 1 || std::isalnum(static_cast<unsigned char>(value[0]))) {
        cvt__error(0, "Error: a single, non-alphanumeric character is required.\n");
        return CVT_VAR_REFUSE;
    }
    s.escape = value[0];
    return CVT_VAR_ACCEPT;
}

// Serves both level and maxlevel, and only checks that the text decodes. The decoded number is
// dropped; the map keeps the text as typed.
int set_level(int op, int, char *value)
{
    if (op == CVT_VAR_UNSET) return CVT_VAR_ACCEPT;
    int level = 0;
    if (!qsk__decode_level(value, &level)) {
        cvt__error(0, "Error: invalid backup level, \"%s\".\n", value);
        return CVT_VAR_REFUSE;
    }
    return CVT_VAR_ACCEPT;
}

int set_numberformat(int op, int, char *value)
{
    auto &s = kd::cvt::session();
    if (op == CVT_VAR_UNSET) {
        s.number_format = CVT_NUMBERS_UNSET;
        return CVT_VAR_ACCEPT;
    }
    int f = 0;
    if (!cvt__parse_numberformat("variable \"numberformat\"", value, &f)) return CVT_VAR_REFUSE;
    s.number_format = f;
    const char *name = f == CVT_NUMBERS_FRIENDLY  ? "friendly"
                       : f == CVT_NUMBERS_PRECISE ? "precise"
                                                  : "plain";
    // Writes the full name back into the caller's buffer, which cvt__set_var then stores, so the
    // map holds one of three fixed words. The buffer must therefore have room for
    // CVT_VAR_VALUE_SIZE bytes.
    std::snprintf(value, CVT_VAR_VALUE_SIZE, "%s", name);
    return CVT_VAR_ACCEPT;
}

int set_verbose(int op, int, char *value)
{
    auto &s = kd::cvt::session();
    if (op == CVT_VAR_UNSET) {
        // Unsetting goes back to the --verbose choice of the command line, so a run started with
        // -v stays verbose.
        s.verbose = s.invocation_verbose;
        return CVT_VAR_ACCEPT;
    }
    unsigned char on = 0;
    if (!cvu__decode_bool(value, &on)) {
        cvt__error(0, "Error: incorrect truth value for variable \"verbose\".\n");
        return CVT_VAR_REFUSE;
    }
    s.verbose = on != 0;
    return CVT_VAR_ACCEPT;
}

// Order matters: each primary row (1) must come directly before its aliases (0), because
// cvt__var_index answers with the last primary it passed. Aliases repeat their primary's number
// and setter. A null setter, as for volume, means any text is accepted.
const cvt_variable kVariables[] = {
    {1, "browsemode", CVT_VAR_BROWSEMODE, cvt__set_browse_readonly_var},
    {0, "browse", CVT_VAR_BROWSEMODE, cvt__set_browse_readonly_var},
    {0, "br", CVT_VAR_BROWSEMODE, cvt__set_browse_readonly_var},
    {0, "b", CVT_VAR_BROWSEMODE, cvt__set_browse_readonly_var},
    {1, "browse_debug", CVT_VAR_BROWSE_DEBUG, cvt__set_browse_debug_var},
    {0, "browsedebug", CVT_VAR_BROWSE_DEBUG, cvt__set_browse_debug_var},
    {0, "bdebug", CVT_VAR_BROWSE_DEBUG, cvt__set_browse_debug_var},
    {0, "bd", CVT_VAR_BROWSE_DEBUG, cvt__set_browse_debug_var},
    {1, "canonical_cd", CVT_VAR_CANONICAL_CD, cvt__set_browse_readonly_var},
    {1, "cd", CVT_VAR_CD, cvt__set_browse_readonly_var},
    {1, "errors", CVT_VAR_ERRORS, set_errors},
    {0, "error", CVT_VAR_ERRORS, set_errors},
    {0, "err", CVT_VAR_ERRORS, set_errors},
    {1, "escape", CVT_VAR_ESCAPE, set_escape},
    {0, "esc", CVT_VAR_ESCAPE, set_escape},
    {1, "fs", CVT_VAR_FS, cvt__set_browse_readonly_var},
    {0, "f", CVT_VAR_FS, cvt__set_browse_readonly_var},
    {1, "host", CVT_VAR_HOST, cvt__set_host_var},
    {0, "h", CVT_VAR_HOST, cvt__set_host_var},
    {1, "level", CVT_VAR_LEVEL, set_level},
    {0, "lev", CVT_VAR_LEVEL, set_level},
    {0, "l", CVT_VAR_LEVEL, set_level},
    {1, "maxlevel", CVT_VAR_MAXLEVEL, set_level},
    {0, "maxlev", CVT_VAR_MAXLEVEL, set_level},
    {0, "maxl", CVT_VAR_MAXLEVEL, set_level},
    {1, "namewidth", CVT_VAR_NAMEWIDTH, set_namewidth},
    {0, "nw", CVT_VAR_NAMEWIDTH, set_namewidth},
    {1, "numberformat", CVT_VAR_NUMBERFORMAT, set_numberformat},
    {0, "nf", CVT_VAR_NUMBERFORMAT, set_numberformat},
    {1, "snapshot", CVT_VAR_SNAPSHOT, cvt__set_browse_readonly_var},
    {0, "snap", CVT_VAR_SNAPSHOT, cvt__set_browse_readonly_var},
    {0, "s", CVT_VAR_SNAPSHOT, cvt__set_browse_readonly_var},
    {1, "verbose", CVT_VAR_VERBOSE, set_verbose},
    {1, "viewmode", CVT_VAR_VIEWMODE, cvt__set_viewmode_var},
    {0, "view", CVT_VAR_VIEWMODE, cvt__set_viewmode_var},
    {0, "vi", CVT_VAR_VIEWMODE, cvt__set_viewmode_var},
    {1, "volume", CVT_VAR_VOLUME, nullptr},
    {0, "vol", CVT_VAR_VOLUME, nullptr},
    {0, "vo", CVT_VAR_VOLUME, nullptr},
    {1, "width", CVT_VAR_WIDTH, set_width},
    {0, "w", CVT_VAR_WIDTH, set_width},
    {1, "library", CVT_VAR_LIBRARY, cvt__set_library_drive_var},
    {0, "lib", CVT_VAR_LIBRARY, cvt__set_library_drive_var},
    {1, "drive", CVT_VAR_DRIVE, cvt__set_library_drive_var},
    {0, "drv", CVT_VAR_DRIVE, cvt__set_library_drive_var},
    {0, nullptr, 0, nullptr},
};
// Leaves out the closing null row, whose name must not reach strcasecmp.
constexpr int kRows = static_cast<int>(sizeof kVariables / sizeof kVariables[0]) - 1;

} // namespace

extern "C" {

KDTOOL_API const cvt_variable *cvt__variable_table(int *count)
{
    if (count != nullptr) *count = kRows;
    return kVariables;
}

// Returns the primary's row even when an alias matched: \"esc\" is found in row 14 and gives 13,
// the row of escape. Case is ignored. An unknown or null name gives -1.
KDTOOL_API int cvt__var_index(const char *name)
{
    if (name == nullptr) return -1;
    int primary = -1;
    for (int i = 0; i < kRows; ++i) {
        if (kVariables[i].primary) primary = i;
        if (strcasecmp(name, kVariables[i].name) == 0) return primary;
    }
    return -1;
}

// An unknown name comes back as the caller's own pointer, so the result lives only as long as that
// argument; a null name gives null.
KDTOOL_API const char *cvt__var_primary_name(const char *name)
{
    const int i = cvt__var_index(name);
    return i >= 0 ? kVariables[i].name : name;
}

// Returns 1 when the request was carried out and 0 when it was refused or memory ran out. Only the
// memory case sets *err; refusals have printed their own message. A null name does nothing and
// counts as success.
KDTOOL_API int cvt__set_var(const char *name, const char *value, int raw, int *err)
{
    *err = 0;
    if (name == nullptr) return 1;
    const char *v = value != nullptr ? value : "";
    std::string stored(v);
    std::string key(name);
    auto &vars = kd::cvt::session().variables;
    if (!raw) {
        const int i = cvt__var_index(name);
        // Names outside the table are not an error: they are stored under the name given, without
        // a check.
        if (i >= 0) {
            key = kVariables[i].name;
            if (kVariables[i].setter != nullptr) {
                // kValueMax leaves one byte for the terminator, so the copy into buf is never cut
                // short. Variables without a setter skip this limit.
                if (std::strlen(v) > static_cast<size_t>(kValueMax)) {
                    cvt__error(0,
                               "Error: The value \"%s\" exceeds maximum limit of %d characters.\n",
                               v, kValueMax);
                    return 0;
                }
                // Setters take a writable buffer and may rewrite it, which the caller's const text
                // doesn't allow.
                char buf[CVT_VAR_VALUE_SIZE];
                std::snprintf(buf, sizeof buf, "%s", v);
                const int r = kVariables[i].setter(CVT_VAR_SET, kVariables[i].number, buf);
                if (r == CVT_VAR_REFUSE) return 0;
                // The setter took the value but wants nothing listed, so an older entry under this
                // name has to go too.
                if (r == CVT_VAR_NO_ENTRY) {
                    vars.erase(key);
                    return 1;
                }
                // Picks up any rewriting by the setter, such as the full word that
                // set_numberformat puts in.
                stored = buf;
            }
        }
    }
    try {
        vars[key] = stored;
    } catch (const std::bad_alloc &) {
        *err = ER_SYSTEM_BASE + ENOMEM;
        return 0;
    }
    return 1;
}

// Looks up the name exactly as given: an alias or another case finds nothing, so use
// cvt__var_primary_name first. The pointer stays good only until the variable is set again or
// removed.
KDTOOL_API const char *cvt__get_var(const char *name)
{
    if (name == nullptr) return nullptr;
    auto &vars = kd::cvt::session().variables;
    auto it = vars.find(name);
    return it == vars.end() ? nullptr : it->second.c_str();
}

// Returns 1 when an entry was removed and 0 when there was none or the setter refused. The setter
// runs even if the variable was never set, so its default is restored in either case.
KDTOOL_API int cvt__unset_var(const char *name, int raw)
{
    if (name == nullptr) return 0;
    std::string key(name);
    if (!raw) {
        const int i = cvt__var_index(name);
        if (i >= 0) {
            key = kVariables[i].name;
            if (kVariables[i].setter != nullptr) {
                const int r = kVariables[i].setter(CVT_VAR_UNSET, kVariables[i].number, nullptr);
                if (r == CVT_VAR_REFUSE) return 0;
                // A no-entry answer counts as done and leaves the map as the setter left it.
                if (r == CVT_VAR_NO_ENTRY) return 1;
            }
        }
    }
    return kd::cvt::session().variables.erase(key) > 0 ? 1 : 0;
}

// Clears only the list. No setter runs, so session fields such as the output width keep their
// values; cvt__terminate calls this on the way out.
KDTOOL_API void cvt__unset_all_vars(void)
{
    kd::cvt::session().variables.clear();
}

} // extern "C"
