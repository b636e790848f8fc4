/* The actions that check the host and set the installation up: the
 * administrator check, the install directory, the driver's service, the
 * registry values, the dataset templates, the web tool's menu entry, the
 * wallet test and the dual-listen marker. */
#include "install/kdins/internal/kdins_internal.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "install/common/install_common.h"
#include "install/kdcfg/kdcfg.h"

using namespace kd::ins;

namespace
{

// Copies from to to unless to exists; links are not followed.
void copy_new(const std::string &from, const std::string &to)
{
    int in = ::open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (in < 0) return;
    int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    bool ok = out >= 0;
    char buf[65536];
    ssize_t n;
    while (ok && (n = ::read(in, buf, sizeof buf)) > 0)
        ok = ::write(out, buf, static_cast<size_t>(n)) == n;
    ::close(in);
    if (out >= 0) {
        ::close(out);
        if (!ok) unlink(to.c_str());
    }
}

} // namespace

int PreInstall(ins_session *s)
{
    // Administrators are root here. No former product's daemon exists on
    // this platform, so there is nothing else to retire.
    if (geteuid() != 0) {
        message(s, "You must have Administrator privileges to install Keldrin.");
        return fail(s, "PreInstall");
    }
    return succeed(s, "PreInstall");
}

int CheckInstallDir(ins_session *s)
{
    // No former product can occupy the directory on this platform.
    return succeed(s, "CheckInstallDir");
}

int DriverInstall(ins_session *s)
{
    // The driver's name store and its kdname live in the installation.
    char root[INS_VALUE_MAX];
    int err = 0;
    if (kd::inst::setting("KDSTATEDIR", "").empty() &&
        cfg__registry_query("RootDir", root, sizeof root, &err) && root[0] == '/')
        setenv("KDSTATEDIR", join(root, "drv").c_str(), 1);
    if (cfg__install_driver_service(&err) || err == CFG_SERVICE_EXISTS) return 1;
    char text[CFG_TEXT_MAX];
    cfg__system_error_text(err, text, sizeof text);
    if (err == ENOENT || err == EACCES || err == EPERM || err == ENOTDIR)
        message(s,
                "The installer failed to open the service control manager on this machine (error " +
                    std::to_string(err) +
                    "). Try re-running the installer from an administrator account.");
    else
        message(s, "Creation of the KDN device driver's service entry failed! Error " +
                       std::to_string(err) + ".");
    return 0;
}

int RegistryHacks(ins_session *s)
{
    // The registry stand-in is the installation key: its folder and file
    // are made here, with RootDir and InstallOptions as the package gives
    // them (an existing InstallOptions stays unless the package names one).
    std::string file = kd::inst::setting("KDREGISTRY", "/etc/keldrin/registry");
    size_t slash = file.find_last_of('/');
    if (slash != std::string::npos && slash > 0 && !make_dirs(file.substr(0, slash))) {
        message(s, "Cannot create " + file.substr(0, slash) + ": " + std::strerror(errno));
        return fail(s, "RegistryHacks");
    }
    int err = 0;
    std::string dir = dir_property(s, "INSTALLDIR");
    if (!dir.empty() && !cfg__registry_set("RootDir", dir.c_str(), &err))
        return fail(s, "RegistryHacks");
    std::string options = get(s, "INSTALLOPTIONS");
    if (!options.empty() && !cfg__registry_set("InstallOptions", options.c_str(), &err))
        return fail(s, "RegistryHacks");
    char type[INS_VALUE_MAX];
    if (cfg__registry_query("InstallType", type, sizeof type, &err) && type[0] != '\0')
        return succeed(s, "RegistryHacks");
    if (!cfg__registry_set("InstallType", "client", &err)) return fail(s, "RegistryHacks");
    return succeed(s, "RegistryHacks");
}

int CopyTemplates(ins_session *s)
{
    std::string root = installation_root(s);
    if (root.empty()) return fail(s, "CopyTemplates");
    std::string dataset = root + "/admin/config/dataset";
    std::string templates = dataset + "/.~t~e~m~p~l~a~t~e~s";
    for (const std::string &d :
         {templates, dataset + "/.~s~a~m~p~l~e~s", dataset + "/~n~e~w_~c~l~i~e~n~t~s"})
        make_dirs(d);
    for (const char *name : {"admin_domain", "new_button", "new_client"})
        copy_new(root + "/samples/" + name + ".ds", templates + "/" + name);
    return succeed(s, "CopyTemplates");
}

int CreateWebUIShortcut(ins_session *s)
{
    std::vector<std::string> folders = kd::inst::shortcut_folders();
    std::string folder = folders.empty() ? "" : folders.front();
    if (!folder.empty() && make_dirs(folder)) {
        std::string path = folder + "/" + kd::inst::kShortcutName;
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (fd >= 0) {
            std::string text = "[Desktop Entry]\nType=Link\nName=Keldrin Administrator Web Tool\n"
                               "URL=https://localhost/\nIcon=applications-internet\n";
            if (::write(fd, text.data(), text.size()) < 0) {
            }
            ::close(fd);
        }
    }
    return succeed(s, "CreateWebUIShortcut");
}

int WalletExists(ins_session *s)
{
    std::string dir = dir_property(s, "INSTALLDIR");
    struct stat st;
    bool there = !dir.empty() &&
                 stat(join(dir, "admin/encryption/wallet/wallet.p12").c_str(), &st) == 0 &&
                 S_ISREG(st.st_mode);
    set(s, "WalletExists", there ? "1" : "0");
    return INS_SUCCESS;
}

int PostInstall(ins_session *s)
{
    std::string root = installation_root(s);
    if (root.empty()) return fail(s, "PostInstall");
    // A host whose IPv6 sockets take no IPv4 connections needs a listener
    // of each family.
    int probe = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    bool v6 = probe >= 0;
    if (v6) ::close(probe);
    std::string only =
        kd::inst::read_small(kd::inst::setting("KDBINDV6ONLY", "/proc/sys/net/ipv6/bindv6only"));
    if (v6 && only == "1") {
        std::string temp = root + "/temp";
        std::string marker = temp + "/needs_dual_listen_marker";
        int fd = -1;
        if (make_dirs(temp))
            fd = ::open(marker.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (fd < 0) {
            message(s, "Can't create marker file " + marker + ": " + std::strerror(errno));
            return fail(s, "PostInstall");
        }
        ::close(fd);
    }
    return succeed(s, "PostInstall");
}
