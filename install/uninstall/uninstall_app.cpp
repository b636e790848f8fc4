/* The uninstaller's run: options, the Keep/Delete question, the removal
 * steps and the log. */
#include "install/uninstall/internal/uninstall_internal.h"
#include "install/uninstall/uninstall.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

#include "install/common/install_common.h"
#include "install/kdcfg/kdcfg.h"

namespace kd::un
{

namespace
{

using kd::inst::setting;

// Taken when RootDir cannot be read or is empty.
constexpr const char *kDefaultRoot = "/opt/keldrin";

// The question on the terminal; true for Keep. The end of the input, like
// closing the dialog, is Delete.
bool ask_keep(bool admin)
{
    std::printf("Keldrin Uninstall Program\n\n");
    if (admin)
        std::printf(
            "This system was configured as an Keldrin Administrative Server.\n\n"
            "Keldrin creates files specific to this administrative domain in the \"admin\" "
            "directory.  Would you like to keep these files in case you re-install "
            "Keldrin?\n\n"
            "If you choose \"Delete\" all files related to Keldrin will be removed from "
            "this system.  If you choose \"Keep\" the files specific to this administrative "
            "domain will be retained.\n\n");
    else
        std::printf(
            "This system was configured as an Keldrin Client.\n\n"
            "Keldrin stores the identity of this system with respect to the administrative "
            "domain in the \"db\" directory.  Would you like to keep these files in case "
            "you re-install Keldrin?\n\n"
            "If you choose \"Delete\" the files related to this system's identity within "
            "the domain will be removed from this system.  If you choose \"Keep\" the files "
            "will be retained.\n\n");
    // Asks again after an answer it does not know; a known answer or the end of the input leaves
    // the loop.
    for (;;) {
        std::printf("[k] Keep (default)   [d] Delete: ");
        std::fflush(stdout);
        char line[256];
        if (std::fgets(line, sizeof line, stdin) == nullptr) {
            std::printf("\n");
            return false;
        }
        std::string a = line;
        // Only the tail is trimmed: "d \r\n" becomes "d", while " d" matches nothing and brings
        // the question back.
        while (!a.empty() && (a.back() == '\n' || a.back() == '\r' || a.back() == ' '))
            a.pop_back();
        if (a.empty() || a == "k" || a == "K") return true;
        if (a == "d" || a == "D") return false;
    }
}

std::string installation_root()
{
    char buf[4096];
    int err = 0;
    std::string root = cfg__registry_query("RootDir", buf, sizeof buf, &err) && buf[0] != '\0'
                           ? buf
                           : kDefaultRoot;
    // Callers append "/admin" and the like, so "/opt/keldrin/" is cut to "/opt/keldrin"; a root of
    // "/" alone stays as it is.
    if (root.size() > 1 && root.back() == '/') root.pop_back();
    return root;
}

// Drops the result: a missing or partly removed tree neither stops the uninstall nor shows in the
// log.
void delete_tree(const std::string &path)
{
    int err = 0;
    un__delete_tree(path.c_str(), &err);
}

void delete_file(const std::string &path)
{
    struct stat st;
    // lstat looks at the name itself, so a link is removed and its target left alone. A directory
    // under that name stays.
    if (lstat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) unlink(path.c_str());
}

// The log replaces kduninstall.log through a new file renamed over it, so
// that a file or link someone left in the shared folder is not written
// through.
void write_log(const std::string &text)
{
    std::string dir = setting("KDUNINSTALLLOGDIR", "/var/tmp");
    struct stat st;
    if (stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) dir = "/";
    if (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    // Ends in exactly one slash for either kind of folder: "/var/tmp" gives "/var/tmp/", and the
    // fallback "/" stays "/".
    std::string base = dir == "/" ? "/" : dir + "/";
    std::string tmp = base + ".kduninstall.XXXXXX";
    // mkstemp creates a new file and writes its real name over the X's in tmp, which the rename
    // and unlink below then use.
    int fd = mkstemp(tmp.data());
    if (fd < 0) return;
    // mkstemp opens the file for its owner alone; this lets other users read the log.
    fchmod(fd, 0644);
    bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(fd);
    // A short write counts as a failure, so an incomplete log never replaces an earlier one. The
    // new file lies in the same folder as its target, which keeps the rename within one file
    // system.
    if (!ok || std::rename(tmp.c_str(), (base + "kduninstall.log").c_str()) != 0)
        unlink(tmp.c_str());
}

} // namespace

// The result ends in a newline, so callers append it as the end of a log line. A code without a
// text, say 9999, gives "Undefined system error: 9999".
std::string system_text(int code)
{
    char text[CFG_TEXT_MAX];
    cfg__system_error_text(code, text, sizeof text);
    return text[0] != '\0' ? std::string(text) + "\n"
                           : "Undefined system error: " + std::to_string(code) + "\n";
}

// Goes through the removal in a fixed order: the service is stopped and its unit removed, then the
// driver, then the files, then the menu entries. A step that fails is at most logged and the next
// one still runs. The log is gathered in memory and written once, at the end.
void run(int options)
{
    bool quiet = (options & UN_QUIET) != 0;
    bool keep = (options & UN_KEEP) != 0;
    bool admin = cfg__has_install_option("admin") != 0;
    // The answer replaces whatever -keep or -delete said. A quiet run asks nothing, so without
    // -keep it deletes the administrative files.
    if (!quiet) keep = ask_keep(admin);

    std::string root = installation_root();
    // The driver's programs keep their device keys in the installation.
    setenv("KDSTATEDIR", setting("KDSTATEDIR", (root + "/drv").c_str()).c_str(), 1);

    std::string log;
    time_t now = time(nullptr);
    struct tm tm;
    localtime_r(&now, &tm);
    char when[128];
    std::strftime(when, sizeof when, "%A, %B %d, %Y %H:%M:%S", &tm);
    log += std::string("UninstallKD: beginning uninstall of Keldrin at ") + when + "\n";
    if (admin) log += "UninstallKD: this is an administrative server\n";
    log += "UninstallKD: Keldrin is installed in " + root + "\n";
    if (quiet) log += "UninstallKD: this is a quiet uninstall\n";

    log += "UninstallKD: stopping service daemon\n";
    int code = 0;
    if (!stop_service("kdserviced", &code))
        log += "UninstallKD: StopNamedServices failed" + system_text(code);
    log += "UninstallKD: removing service daemon Registry entries\n";
    if (!cfg__delete_service("kdserviced", &code))
        log += "UninstallKD: RemoveServices failed" + system_text(code);
    // syslog takes any ident: there is no event-log source to remove.
    log += "UninstallKD: removing Registry entries for Keldrin Event Logging\n";
    log += "UninstallKD: removing Keldrin driver\n";
    remove_driver(&log);

    log += "UninstallKD: removing files\n";
    if (!keep) {
        log += "UninstallKD: deleting admin directory\n";
        delete_tree(root + "/admin");
        delete_tree(root + "/savedb");
    } else {
        log += "UninstallKD: preserving admin directory\n";
    }
    // From here on the files go whether or not keep is set.
    for (const char *t : {"apache/conf/ssl.crl", "apache/conf/ssl.crt", "apache/conf/ssl.key",
                          "apache/conf/ssl.prm"})
        delete_tree(root + "/" + t);
    delete_file(root + "/apache/conf/httpd.conf");
    delete_tree(root + "/apache/logs");
    delete_file(root + "/apache/hostname.bat");
    delete_file(root + "/bin/rand.tmp");
    delete_tree(root + "/temp");

    for (const std::string &folder : kd::inst::shortcut_folders()) {
        std::string path = folder + "/" + kd::inst::kShortcutName;
        log += "Deleting " + path + "\n";
        delete_file(path);
        // rmdir removes only an empty folder, so one that still holds other entries stays.
        rmdir(folder.c_str());
    }
    log += "UninstallKD: uninstall of Keldrin completed\n";
    write_log(log);
}

} // namespace kd::un

int un__parse_options(int argc, char **argv)
{
    try {
        std::string line;
        // The arguments are joined and split again, so one argument "-quiet -keep" works like two
        // separate ones.
        for (int i = 1; i < argc; ++i)
            line += std::string(i > 1 ? " " : "") + argv[i];
        std::vector<std::string> words;
        std::string w;
        for (char c : line) {
            if (c == ' ' || c == '\t') {
                // A run of blanks adds no empty words.
                if (!w.empty()) words.push_back(w);
                w.clear();
            } else {
                w += c;
            }
        }
        if (!w.empty()) words.push_back(w);
        int options = 0;
        // Words are taken from left to right and the last of -keep and -delete wins: "-keep
        // -delete" leaves UN_KEEP clear, "-delete -keep" sets it. Unknown words are ignored.
        for (size_t i = 0; i < words.size(); ++i) {
            if (words[i] == "-quiet")
                options |= UN_QUIET;
            else if (words[i] == "-keep")
                options |= UN_KEEP;
            else if (words[i] == "-delete")
                options &= ~UN_KEEP;
            else if (words[i] == "-uilevel" && i + 1 < words.size() && words[++i] == "2")
                options |= UN_QUIET;
        }
        return options;
    } catch (...) {
        // No options means neither quiet nor keep, so run() puts the question.
        return 0;
    }
}

int un__main(int argc, char **argv)
{
    // An exception ends the run where it stands and the status is still 0. As write_log is the
    // last step of run(), no new log appears then.
    try {
        kd::un::run(un__parse_options(argc, argv));
    } catch (...) {
    }
    return 0;
}
