/* The catalog database directory moved out of the way before an upgrade
 * and back after it, and the detection of an installed 10.1.0 release. */
#include "install/kdins/internal/kdins_internal.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/stat.h>

#include "install/kdcfg/kdcfg.h"

using namespace kd::ins;

namespace
{

bool dir_exists(const std::string &path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Moves from to to; a missing from is nothing to move. A failed move fails
// the action: the installation would go on without its catalog database.
bool move(ins_session *s, const std::string &from, const std::string &to)
{
    if (std::rename(from.c_str(), to.c_str()) == 0) {
        note(s, "moved " + from + " to " + to);
        return true;
    }
    if (errno == ENOENT) return true;
    message(s, "Cannot move " + from + " to " + to + ": " + std::strerror(errno));
    return false;
}

int save(ins_session *s, const char *property)
{
    std::string d = dir_property(s, property);
    if (d.empty()) return fail(s, "DBTree");
    std::string to = dir_exists(join(d, "admin")) ? join(d, "admin/db") : join(d, "savedb");
    return move(s, join(d, "db"), to) ? INS_SUCCESS : fail(s, "DBTree");
}

int restore(ins_session *s, const char *property)
{
    std::string d = dir_property(s, property);
    if (d.empty()) return fail(s, "DBTree");
    std::string from = dir_exists(join(d, "admin")) ? join(d, "admin/db") : join(d, "savedb");
    return move(s, from, join(d, "db")) ? succeed(s, "DBTree") : fail(s, "DBTree");
}

} // namespace

int SaveDBTree(ins_session *s)
{
    return save(s, "INSTALLDIR");
}

int SaveDBTree_10_1_0(ins_session *s)
{
    return save(s, "Old10_1_0_ProgramPath");
}

int RestoreDBTree(ins_session *s)
{
    return restore(s, "INSTALLDIR");
}

int RestoreDBTree_10_1_0(ins_session *s)
{
    return restore(s, "Old10_1_0_ProgramPath");
}

int IsKDN10_1_0_Installed(ins_session *s)
{
    // The product is the package version dpkg reports as installed
    // (INSTALLEDVERSION); KDN_10_1_0_GUID names the release looked for.
    // Its location is the RootDir it left in the registry stand-in.
    std::string wanted = get(s, "KDN_10_1_0_GUID");
    std::string installed = get(s, "INSTALLEDVERSION");
    bool present = !wanted.empty() && installed.compare(0, wanted.size(), wanted) == 0 &&
                   (installed.size() == wanted.size() || installed[wanted.size()] == '-');
    if (present) {
        char root[INS_VALUE_MAX];
        int err = 0;
        if (cfg__registry_query("RootDir", root, sizeof root - 1, &err) && root[0] != '\0')
            set(s, "Old10_1_0_ProgramPath", join(root, ""));
    }
    set(s, "KDN_10_1_0_Installed", present ? "1" : "0");
    return INS_SUCCESS;
}
