/* Installation lookup: the configuration text file, the registry stand-in
 * file, the installation directory check, the local directories, the
 * component programs and opening a local file of a name kind. */
#include "core/config/configuration.h"
#include "core/config/internal/configuration_internal.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <string>
#include <strings.h>
#include <unistd.h>

#include "core/messaging/connection_manager.h"
#include "platform/files/checked_calls.h"
#include "platform/files/file_io.h"
#include "platform/memory/memory.h"
#include "platform/processes/program_manager.h"
#include "platform/system/users_groups.h"
#include "platform/text/bounded_strings.h"

namespace
{

const char kRegistryValueTag[] = "CVcvcf/ntr key value";
const char kConfigName[] = "kdconfig.txt";
const char kLegacyConfigName[] = "cvconfig.txt";
const char kDefaultRegistry[] = "/etc/keldrin/registry";
// The prefix becomes part of the key in the text file: asking cvcf__ntreg_cvver for "Name" looks
// for a line starting 10.1\Name=.
const char kSubkeyPrefix[] = "10.1\\";
// Where an installation without a registry value keeps its configuration
// text file, tried in this order.
const char *const kCandidateDirs[] = {"/etc/keldrin", "/etc"};
// Longest KDCONFIG value taken.
constexpr int kConfigEnvMax = 1023;
// Size of a registry value.
constexpr int kRegistryValueMax = 512;

// Maps a component number to a path below the installation directory. Where leaf is null the
// component is the directory itself, as 13 is "drv".
struct Component {
    int number;
    const char *dir;  // below the installation directory
    const char *leaf; // the program (no suffix on this platform)
};
const Component kComponents[] = {
    {1, "bin", "kdtar"},       {2, "bin", "kdrestore"},     {7, "bin", "kdt"},
    {10, "bin", "kdserviced"}, {13, "drv", nullptr},        {15, "bin", "kdscheduled"},
    {16, "help", nullptr},     {20, "bin", "kdrobotd"},     {22, "bin", "kdixd"},
    {26, "bin", "kdcopy"},     {27, "device", "kd_drives"}, {28, "device", "kd_robots"},
    {30, "bin", "kdcleanup"},  {40, "bin", "kdndmpd"},      {51, "bin", "kdtool"},
    {65, "bin", "sleepert"},   {66, "bin", "kdnotify"},     {72, "bin", "kdhttpd"},
    {75, "bin", "kdexec"},     {82, "bin", "kdcnotify"},    {83, "bin", "kdproxyd"},
    {84, "bin", "kdmediamgr"}, {87, "bin", "kddupvol"},     {88, "bin", "kdzanlibd"},
    {89, "bin", "kdzanssid"},
};
// Not in the table, because its path comes from the local class record and not from the
// installation directory.
constexpr int kComponentTemp = 19;

// Kinds whose path must be a directory, and kinds that may be either.
const int kDirectoryKinds[] = {15, 22, 23, 24, 25, 26, 83, 84};
// A directory of one of these kinds is accepted without being opened. Kinds in neither list must
// not name a directory.
const int kEitherKinds[] = {4, 5, 8, 9, 11, 19, 64, 96};

bool in(const int *list, size_t n, int kind)
{
    for (size_t i = 0; i < n; ++i)
        if (list[i] == kind) return true;
    return false;
}

bool readable(const std::string &path)
{
    return cs__access(path.c_str(), R_OK) == 0;
}

int copy_out(const std::string &value, char *buf, int buf_len, int *err)
{
    // A null buffer succeeds with nothing copied, for callers that only want to know whether the
    // value can be had.
    if (buf == nullptr) return 1;
    // buf_len includes the terminator, so a value of 10 characters needs 11. A value that is too
    // long is refused, never cut, and the buffer stays untouched.
    if (static_cast<int>(value.size()) >= buf_len)
        return kd::cvcf::fail(err, CVCF_ERR_PATH_TOO_LONG);
    std::memcpy(buf, value.c_str(), value.size() + 1);
    return 1;
}

// A value of the registry stand-in file, or false.
bool registry_value(const std::string &name, std::string &value)
{
    const char *file = std::getenv("KDREGISTRY");
    // The file is opened anew for each lookup, so edits show at once. An empty KDREGISTRY counts
    // as unset, and a file that cannot be opened yields no lines, the same as a missing value.
    std::ifstream in(file != nullptr && *file != '\0' ? file : kDefaultRegistry);
    std::string line;
    while (std::getline(in, line)) {
        // Drops the carriage return of files with CRLF line ends, which would otherwise become
        // part of the value.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        size_t eq = line.find('=');
        // The name is everything before the first '=', compared without regard to case and without
        // trimming, so "RootDir =/x" does not match RootDir. The value may itself contain '='.
        if (eq == std::string::npos || strcasecmp(line.substr(0, eq).c_str(), name.c_str()) != 0)
            continue;
        value = line.substr(eq + 1);
        // Unlike copy_out, this cuts a long value, to 511 characters. The first matching line
        // wins.
        if (static_cast<int>(value.size()) >= kRegistryValueMax)
            value.resize(kRegistryValueMax - 1);
        return true;
    }
    return false;
}

// Returns a tagged copy that the caller owns, or null when the value is missing.
char *registry_copy(const std::string &name)
{
    std::string value;
    if (!registry_value(name, value)) return nullptr;
    return tx__malloc_and_copy(kRegistryValueTag, value.c_str());
}

// An empty dir becomes "/", not a relative path, so a caller that wants a relative path must test
// for empty first, as cvcf__local_component_name does.
std::string joined(std::string dir, const char *leaf)
{
    if (dir.empty() || dir.back() != '/') dir += '/';
    return dir + leaf;
}

// The search for a configuration text file named file; root_dir is the
// registry's installation directory (or empty). Returns true with *found.
bool search(const char *file, const std::string &root_dir, char *buf, int buf_len,
            std::string &found, int *err)
{
    if (!root_dir.empty()) {
        // An installation directory too long for the buffer ends the search with an error, whereas
        // a candidate file path that is too long is merely passed over.
        if (static_cast<int>(root_dir.size()) >= buf_len) {
            *err = CVCF_ERR_PATH_TOO_LONG;
            return false;
        }
        // The installation keeps the file one level down: /opt/kd gives /opt/kd/db/kdconfig.txt.
        std::string path = joined(joined(root_dir, "db"), file);
        if (static_cast<int>(path.size()) < buf_len && readable(path)) {
            found = path;
            return true;
        }
    }
    for (const char *dir : kCandidateDirs) {
        std::string path = joined(dir, file);
        if (static_cast<int>(path.size()) < buf_len && readable(path)) {
            found = path;
            return true;
        }
    }
    const char *arg0 = nullptr;
    int perr = 0;
    // The last resort works from the program's own path, which must be absolute to say where the
    // program lies.
    if (pr__arg0(&arg0, &perr) && arg0 != nullptr && arg0[0] == '/') {
        if (static_cast<int>(std::strlen(arg0)) >= buf_len) {
            *err = CVCF_ERR_PATH_TOO_LONG;
            return false;
        }
        std::string dir = arg0;
        // Removes the program name and its directory: /opt/kd/bin/kdtool becomes /opt/kd. A
        // program directly below the root leaves an empty string, which is skipped.
        for (int i = 0; i < 2; ++i)
            dir = dir.substr(0, dir.find_last_of('/'));
        int verr = 0;
        // The directory must look like an installation before its file is taken. verr keeps a
        // failed check out of *err, which callers inspect afterwards.
        if (!dir.empty() && cvcf__valid_cv_dir(dir.c_str(), &verr)) {
            std::string path = joined(dir, file);
            if (static_cast<int>(path.size()) < buf_len && readable(path)) {
                found = path;
                return true;
            }
        }
    }
    (void)buf;
    // Not finding a file leaves *err as it was, so each caller can put in its own code when *err
    // is still 0.
    return false;
}

// Collects what the enumeration has seen so far; the entries may come in any order.
struct DirMarks {
    bool bin = false, etc = false, dot_bin = false, dot_etc = false;
};

int cvcf__valid_cv_dir_int(const char *, struct dirent *entry, void *arg, int *err)
{
    *err = 0;
    auto *m = static_cast<DirMarks *>(arg);
    const char *n = entry->d_name;
    if (std::strcmp(n, "bin") == 0) m->bin = true;
    if (std::strcmp(n, "etc") == 0) m->etc = true;
    // The trailing dot is part of the match: ".bin.x" counts, ".bin" does not.
    if (std::strncmp(n, ".bin.", 5) == 0) m->dot_bin = true;
    if (std::strncmp(n, ".etc.", 5) == 0) m->dot_etc = true;
    return 1;
}

// The local class record, loaded when needed.
int local_record(cvcf_local_record **record, int *err)
{
    // The record is only borrowed; the functions here read from it and do not free it.
    void *r = nullptr;
    if (!cvcf__get_class(CVCF_CLASS_LOCAL, 0, &r, err)) return 0;
    *record = static_cast<cvcf_local_record *>(r);
    return 1;
}

// Picks the field through a member pointer, so the directory getters share one body. A field that
// is null gives an empty string and success, so callers that need a value must test for empty.
int local_value(char *cvcf_local_record::*field, char *buf, int buf_len, int *err)
{
    *err = 0;
    cvcf_local_record *r = nullptr;
    if (!local_record(&r, err)) return 0;
    const char *v = r->*field;
    return copy_out(v != nullptr ? v : "", buf, buf_len, err);
}

} // namespace

int cvcf__op_group(char *buf, int *is_operator, int *err)
{
    *err = 0;
    *is_operator = 0;
    kd::cvcf::State *s = kd::cvcf::state();
    if (s == nullptr) return kd::cvcf::fail(err, CVCF_ERR_CLASS_NOT_REGISTERED);
    // A non-empty group name marks the answer as known, and membership is not tested again after
    // that. With no group configured the record and the memberships are consulted on each call.
    if (s->operator_group.empty()) {
        cvcf_local_record *r = nullptr;
        if (!local_record(&r, err)) return 0;
        s->operator_group = r->operator_group != nullptr ? r->operator_group : "";
        // buf is filled without a length check, so it must hold CVCF_GROUP_NAME_MAX bytes; this
        // cut keeps the name and its terminator within that.
        if (s->operator_group.size() >= CVCF_GROUP_NAME_MAX)
            s->operator_group.resize(CVCF_GROUP_NAME_MAX - 1);
        int gerr = 0;
        // Any one of the three groups is enough. Comparing with 1 keeps an error result from
        // counting as membership.
        s->is_operator = ug__am_i_in_named_group(s->operator_group.c_str()) == 1 ||
                         ug__am_i_in_group("Administrators", &gerr) == 1 ||
                         ug__am_i_in_group("Backup Operators", &gerr) == 1;
    }
    if (buf != nullptr) std::memcpy(buf, s->operator_group.c_str(), s->operator_group.size() + 1);
    *is_operator = s->is_operator ? 1 : 0;
    // Runs on every successful call for an operator, also when the answer was remembered.
    if (s->is_operator) cvd__op_group();
    return 1;
}

int cvcf__find_cvconfig_file(char *buf, int buf_len, int *err)
{
    *err = 0;
    kd::cvcf::State *s = kd::cvcf::state();
    // Once found, the path is kept, so later changes to KDCONFIG or the registry have no effect
    // while this State holds it.
    if (s != nullptr && !s->config_path.empty()) return copy_out(s->config_path, buf, buf_len, err);
    std::string found;
    const char *env = std::getenv("KDCONFIG");
    // A KDCONFIG that is set decides alone: if it is too long or unreadable the call fails and
    // does not fall back to the search.
    if (env != nullptr) {
        if (static_cast<int>(std::strlen(env)) > kConfigEnvMax || !readable(env))
            return kd::cvcf::fail(err, CVCF_ERR_NO_CONFIG_FILE);
        found = env;
    } else {
        std::string root;
        // The result may be ignored, because a missing value leaves root empty and search then
        // skips the installation directory.
        registry_value("RootDir", root);
        // search compares lengths with buf_len even when buf is null, so the caller must pass a
        // real length in that case too.
        if (!search(kConfigName, root, buf, buf_len, found, err)) {
            if (*err == 0) *err = CVCF_ERR_NO_CONFIG_FILE;
            return 0;
        }
    }
    if (!copy_out(found, buf, buf_len, err)) return 0;
    // Stored only after the copy succeeded, so a path that did not fit the caller's buffer is
    // looked up afresh next time.
    if (s != nullptr) s->config_path = found;
    return 1;
}

// Searches like cvcf__find_cvconfig_file, but ignores KDCONFIG, starts at the fixed directories
// and does not remember the result.
int cvcf__find_cvconfig_v2_file(char *buf, int buf_len, int *err)
{
    *err = 0;
    std::string found;
    // There is no legacy registry key on this platform.
    if (!search(kLegacyConfigName, std::string(), buf, buf_len, found, err)) {
        if (*err == 0) *err = CVCF_ERR_NO_LEGACY_CONFIG;
        return 0;
    }
    return copy_out(found, buf, buf_len, err);
}

char *cvcf__ntreg_cv(const char *value_name)
{
    return value_name != nullptr ? registry_copy(value_name) : nullptr;
}

char *cvcf__ntreg_cvver(const char *value_name)
{
    return value_name != nullptr ? registry_copy(std::string(kSubkeyPrefix) + value_name) : nullptr;
}

char *cvcf__nt_rootdir(void)
{
    return registry_copy("RootDir");
}

char *cvcf__nt_rootdir_v2(void)
{
    return nullptr;
}

// Tells a missing value from an unknown one by the error code; *type stays 0 in both cases.
int cvcf__get_install_type(int *type, int *err)
{
    *err = 0;
    *type = 0;
    std::string value;
    if (!registry_value("InstallType", value)) return kd::cvcf::fail(err, CVCF_ERR_PARAM_NOT_FOUND);
    if (strcasecmp(value.c_str(), "server") == 0)
        *type = CVCF_INSTALL_SERVER;
    else if (strcasecmp(value.c_str(), "client") == 0)
        *type = CVCF_INSTALL_CLIENT;
    else
        return kd::cvcf::fail(err, CVCF_ERR_VALUE_INVALID);
    return 1;
}

int cvcf__valid_cv_dir(const char *path, int *err)
{
    *err = 0;
    DirMarks marks;
    if (!fs__enumdir(path, cvcf__valid_cv_dir_int, &marks, err)) return 0;
    // All four marks are needed, since plain bin and etc directories also occur outside an
    // installation.
    if (marks.bin && marks.etc && marks.dot_bin && marks.dot_etc) return 1;
    return kd::cvcf::fail(err, CVCF_ERR_INVALID_KD_DIR);
}

int cvcf__local_admin_dir(char *buf, int buf_len, int *err)
{
    *err = 0;
    kd::cvcf::State *s = kd::cvcf::state();
    if (s == nullptr || !cvu__is_admin_host())
        return kd::cvcf::fail(err, CVCF_ERR_NOT_ADMIN_SERVER);
    cvcf_local_record *r = nullptr;
    if (!local_record(&r, err)) return 0;
    std::string dir = r->admin_dir != nullptr ? r->admin_dir : "";
    if (dir.empty()) return kd::cvcf::fail(err, CVCF_ERR_NO_KD_DIR);
    // The parent is verified only when the directory differs from the one remembered.
    if (dir != s->admin_dir) {
        s->admin_dir = dir;
        // Directory creation below the administrative directory never makes
        // the installation it lives in.
        std::string parent = dir.substr(0, dir.find_last_of('/'));
        // For /opt/kd/admin this checks /opt/kd. A directory directly below the root has an empty
        // parent and needs no check.
        if (!parent.empty() &&
            !fs__force_vfy_dirs_mode(parent.c_str(), -1, CVCF_ERR_NO_KD_DIR, err))
            return 0;
    }
    if (!copy_out(dir, buf, buf_len, err)) return 0;
    // Done on each call, after the copy, so this can still fail when buf is already filled.
    if (!cs__set_admin_dir(dir.c_str())) return kd::cvcf::fail(err, CVCF_ERR_PATH_TOO_LONG);
    return 1;
}

int cvcf__local_db_dir(char *buf, int buf_len, int *err)
{
    return local_value(&cvcf_local_record::local_db_dir, buf, buf_len, err);
}

int cvcf__local_tmp_dir(char *buf, int buf_len, int *err)
{
    return local_value(&cvcf_local_record::temp_dir, buf, buf_len, err);
}

int cvcf__local_cv_dir(char *buf, int buf_len, int *err)
{
    return local_value(&cvcf_local_record::kd_dir, buf, buf_len, err);
}

int cvcf__ndmp_temp_dir(char *buf, int buf_len, int *err)
{
    *err = 0;
    char dir[CVCF_PATH_MAX];
    // The path goes into a local buffer first, because it is needed below even when the caller
    // passes no buffer.
    if (!local_value(&cvcf_local_record::ndmp_temp_dir, dir, sizeof dir, err)) return 0;
    // An unset NDMP directory falls back to the general temporary directory.
    if (dir[0] == '\0' && !cvcf__local_tmp_dir(dir, sizeof dir, err)) return 0;
    if (!copy_out(dir, buf, buf_len, err)) return 0;
    if (cs__access(dir, F_OK) == 0) return 1;
    // errno comes from the access call when the first test fails, otherwise from mkdir, so no call
    // may be put in between. Only the last directory level is made, open to its owner alone.
    if (errno != ENOENT || cs__mkdir(dir, 0700) != 0)
        return kd::cvcf::fail(err, ER_SYSTEM_BASE + errno);
    return 1;
}

int cvcf__local_component_name(int component, char *buf, int buf_len, int *err)
{
    *err = 0;
    if (component == kComponentTemp) return cvcf__local_tmp_dir(buf, buf_len, err);
    const Component *c = nullptr;
    for (const Component &k : kComponents)
        if (k.number == component) c = &k;
    // An unknown number returns 0 with *err still 0, so callers must go by the return value.
    if (c == nullptr) return 0;
    char kd_dir[CVCF_PATH_MAX];
    int lerr = 0;
    std::string path;
    // Without the class the path is relative to the working directory.
    if (cvcf__local_cv_dir(kd_dir, sizeof kd_dir, &lerr)) path = kd_dir;
    // Component 51 with /opt/kd gives /opt/kd/bin/kdtool. Without an installation directory it
    // gives bin/kdtool, and testing for empty here prevents /bin/kdtool.
    path = path.empty() ? c->dir : joined(path, c->dir);
    if (c->leaf != nullptr) path = joined(path, c->leaf);
    return copy_out(path, buf, buf_len, err);
}

// Any kind of file at the path counts, and every failure, an unknown number included, reads as
// "does not exist".
int cvcf__local_component_exists(int component)
{
    char path[CVCF_UPDATE_PATH_MAX];
    int err = 0;
    struct stat st;
    return cvcf__local_component_name(component, path, sizeof path, &err) &&
                   cs__stat(path, &st) == 0
               ? 1
               : 0;
}

// Success with *handle at -1 means the path is a directory; otherwise the caller owns the
// descriptor and must close it. buf has to be a real buffer, as the path in it is used for the
// stat and the open.
int cvcf__find_local_file(int kind, const char *name, char *buf, int buf_len, struct stat *status,
                          int *handle, int *err)
{
    *err = 0;
    *handle = -1;
    if (kind == CVCF_NK_CONFIG_FILE) {
        if (!cvcf__find_cvconfig_file(buf, buf_len, err)) return 0;
    } else if (!cvcf__build_name(kind, name, buf, buf_len, CVCF_CREATE, err)) {
        // Making the directories fails where something else stands in the
        // way; what stands there decides the error.
        int make_err = *err;
        if (!cvcf__build_name(kind, name, buf, buf_len, CVCF_NO_CREATE, err)) return 0;
        if (cs__stat(buf, status) != 0) return kd::cvcf::fail(err, make_err);
    }
    if (cs__stat(buf, status) != 0) return kd::cvcf::fail(err, ER_SYSTEM_BASE + errno);
    bool dir = S_ISDIR(status->st_mode);
    size_t nd = sizeof kDirectoryKinds / sizeof kDirectoryKinds[0];
    size_t ne = sizeof kEitherKinds / sizeof kEitherKinds[0];
    if (in(kDirectoryKinds, nd, kind)) {
        if (!dir) return kd::cvcf::fail(err, CVCF_ERR_NOT_A_DIRECTORY);
        return 1;
    }
    if (dir) {
        // The configuration file is refused as a directory whatever the list says.
        if (kind != CVCF_NK_CONFIG_FILE && in(kEitherKinds, ne, kind)) return 1;
        return kd::cvcf::fail(err, CVCF_ERR_DIR_NOT_ALLOWED);
    }
    // Close-on-exec keeps the descriptor from leaking into programs this process starts.
    int fd = cs__open(buf, O_RDONLY | O_CLOEXEC, 0);
    if (fd < 0) return kd::cvcf::fail(err, ER_SYSTEM_BASE + errno);
    *handle = fd;
    return 1;
}
