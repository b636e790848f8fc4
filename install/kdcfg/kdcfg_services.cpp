/* Service records over systemd. A service is the unit <name>.service in
 * the vendor unit folder (the shipped unit with its Description= and
 * ExecStart=) and a drop-in kdcfg.conf with ExecStart= and User=; start
 * types are enabled (automatic), not enabled (manual) and masked
 * (disabled). The unit lives apart from /etc/systemd/system because a mask
 * takes that place. */
#include "install/kdcfg/internal/kdcfg_internal.h"
#include "install/kdcfg/kdcfg.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <pwd.h>
#include <spawn.h>
#include <sstream>
#include <strings.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "kdcfg_unit.h"

// Installs, configures, starts, stops and removes services by writing unit files and running
// systemctl. A service counts as installed when its unit file exists; run state and start type are
// asked of systemctl, while command and account are read back from the files. The command is kept
// in both the unit and its drop-in, and the drop-in wins, so changes to it have to reach both.
// File changes are followed by a reload, which does nothing when the configured root is not "/".
// Failures are left in the record's error holder for the caller to report.
extern char **environ;

namespace kd::cfg
{

namespace
{

// Sixty queries have 59 pauses between them, so an interval of 500 ms would give up after about
// 29.5 seconds.
constexpr int kWaitQueries = 60;

std::string systemd_root()
{
    return setting("KDSYSTEMDROOT", "/");
}

bool live_root()
{
    // Any other spelling, even "//", counts as an offline root.
    return systemd_root() == "/";
}

std::string under_root(const std::string &rel)
{
    std::string root = systemd_root();
    // Trailing slashes go because rel brings its own: "/mnt/" gives "/mnt/usr/...", and "/"
    // becomes empty.
    while (!root.empty() && root.back() == '/')
        root.pop_back();
    return root + rel;
}

// Unit names are the characters systemd takes; nothing that walks out of
// the unit folders.
bool valid_name(const std::string &name)
{
    // A slash is not among the accepted characters and a leading dot is refused, so neither "../x"
    // nor ".." gets through. With 200 characters the name still fits a file name after its
    // suffixes are added.
    if (name.empty() || name.size() > 200 || name[0] == '.') return false;
    return std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '_' || c == '-' || c == '.' || c == '@' || c == ':';
    });
}

// An empty file is a success with empty text; when the file cannot be opened, *text keeps its
// value.
bool read_text(const std::string &path, std::string *text)
{
    std::ifstream in(path);
    if (!in) return false;
    std::stringstream s;
    s << in.rdbuf();
    *text = s.str();
    return true;
}

void make_dirs(const std::string &dir)
{
    // For "/etc/systemd/system" this tries "/", "/etc" and "/etc/systemd", and the call after the
    // loop makes the last one. Results are ignored because existing directories fail too; a real
    // failure shows when the file is opened.
    for (size_t at = 1; at != std::string::npos; at = dir.find('/', at + 1))
        mkdir(dir.substr(0, at).c_str(), 0755);
    mkdir(dir.c_str(), 0755);
}

// Writes path anew beside it and renames it over; 0 or errno.
int write_file(const std::string &path, const std::string &text)
{
    make_dirs(path.substr(0, path.find_last_of('/')));
    std::string tmp = path + ".upd";
    // O_EXCL refuses an existing name, so a leftover temporary file is removed first.
    unlink(tmp.c_str());
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) return errno;
    bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) &&
              fsync(fd) == 0;
    // The errno of the write or sync is taken before close can overwrite it.
    int e = errno;
    ::close(fd);
    if (ok && std::rename(tmp.c_str(), path.c_str()) != 0) ok = false, e = errno;
    if (!ok) {
        unlink(tmp.c_str());
        return e != 0 ? e : EIO;
    }
    return 0;
}

// systemd reads "%" as a specifier.
std::string unit_escaped(const std::string &s)
{
    std::string out;
    for (char c : s)
        out += c == '%' ? std::string("%%") : std::string(1, c);
    return out;
}

// Undoes unit_escaped: "50%%" becomes "50%". A single "%" stays as it is, so text that was never
// escaped survives too.
std::string unit_unescaped(const std::string &s)
{
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        out += s[i];
        if (s[i] == '%' && i + 1 < s.size() && s[i + 1] == '%') ++i;
    }
    return out;
}

// The text with every "name=" line replaced by name=value (first one kept).
std::string with_line(const std::string &text, const std::string &name, const std::string &value)
{
    std::istringstream in(text);
    std::string line, out;
    bool done = false;
    while (std::getline(in, line)) {
        // The "=" is part of the comparison, so "ExecStart" does not match "ExecStartPre=". A text
        // without such a line gets none added, so the caller's text must already hold it.
        if (line.compare(0, name.size() + 1, name + "=") == 0) {
            if (done) continue;
            line = name + "=" + value;
            done = true;
        }
        out += line + "\n";
    }
    return out;
}

// The last "name=" value of the text, or false.
bool line_value(const std::string &text, const std::string &name, std::string *value)
{
    std::istringstream in(text);
    std::string line;
    bool found = false;
    // The last one has to win because a drop-in first has an empty "ExecStart=" and then the real
    // one. *value is untouched when there is no match.
    while (std::getline(in, line))
        if (line.compare(0, name.size() + 1, name + "=") == 0) {
            *value = line.substr(name.size() + 1);
            found = true;
        }
    return found;
}

std::string dropin_text(const std::string &exec, const std::string &user)
{
    // The empty ExecStart= clears the command inherited from the unit. Without it systemd would
    // see two commands, which it refuses for services other than oneshot ones.
    std::string t = "[Service]\nExecStart=\nExecStart=" + unit_escaped(exec) + "\n";
    if (!user.empty()) t += "User=" + user + "\n";
    return t;
}

bool is_root_account(const std::string &account)
{
    return account.empty() || strcasecmp(account.c_str(), "LocalSystem") == 0;
}

std::vector<std::string> with_root(std::vector<std::string> args)
{
    // With --root systemctl works on the files below that folder and not on the running manager.
    if (!live_root()) args.insert(args.begin(), "--root=" + systemd_root());
    return args;
}

void reload()
{
    if (live_root()) systemctl({"daemon-reload"});
}

} // namespace

std::string unit_path(const std::string &name)
{
    return under_root("/usr/lib/systemd/system/" + name + ".service");
}

std::string dropin_path(const std::string &name)
{
    return under_root("/etc/systemd/system/" + name + ".service.d/kdcfg.conf");
}

// Returns the exit status of systemctl, or -1 when it could not be started or ended by a signal.
// *out receives standard output even if the exit status is not 0, which QueryConfig relies on.
int systemctl(const std::vector<std::string> &args, std::string *out)
{
    std::string tool = setting("KDSYSTEMCTL", "/usr/bin/systemctl");
    std::vector<std::string> all = args;
    all.insert(all.begin(), tool);
    // The pointers lead into the strings of all, so all must not change until the spawn is done.
    std::vector<char *> argv;
    for (std::string &a : all)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    int fds[2];
    // Both ends close on exec; the child keeps just the copy made on descriptor 1, which does not
    // inherit that flag.
    if (pipe2(fds, O_CLOEXEC) != 0) return -1;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    // systemctl reports its links on standard error; the record keeps the
    // outcome.
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    int rc = posix_spawn(&pid, tool.c_str(), &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(fds[1]);
    std::string text;
    if (rc == 0) {
        char buf[512];
        ssize_t n;
        // End of file comes only once the parent's own write end is closed, as done above. Reading
        // goes before waitpid because a child with more output than the pipe holds would otherwise
        // block and never exit.
        while ((n = ::read(fds[0], buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR))
            if (n > 0) text.append(buf, static_cast<size_t>(n));
    }
    ::close(fds[0]);
    if (rc != 0) return -1;
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (out != nullptr) *out = text;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::vector<std::string> list_services(const std::string &base)
{
    std::vector<std::string> out;
    std::string dir = under_root("/usr/lib/systemd/system");
    if (DIR *d = opendir(dir.c_str())) {
        while (dirent *e = readdir(d)) {
            std::string n = e->d_name;
            // The suffix has 8 characters, and a file named just ".service" is left out. An empty
            // base matches every service unit in the folder.
            if (n.size() > 8 && n.compare(n.size() - 8, 8, ".service") == 0 &&
                n.compare(0, base.size(), base) == 0)
                out.push_back(n.substr(0, n.size() - 8));
        }
        closedir(d);
    }
    // readdir gives no fixed order.
    std::sort(out.begin(), out.end());
    return out;
}

CServiceRecord::CServiceRecord(std::string service, std::string display, const std::string &options)
    : name(std::move(service)), display_name(std::move(display))
{
    // Splits at white space alone: quotes do not group, so "a b" in quotes becomes two arguments.
    std::istringstream words(options);
    std::string w;
    while (words >> w)
        arguments.push_back(w);
}

// Looks for the unit file only and does not ask systemd, so it works for an offline root too.
bool CServiceRecord::Open()
{
    opened = false;
    struct stat st;
    if (!valid_name(name)) {
        error.SetError(EINVAL, "OpenService(%s,%d)", name.c_str(), 983551);
        return false;
    }
    if (stat(unit_path(name).c_str(), &st) != 0) {
        error.SetError(errno == ENOENT ? CFG_SERVICE_DOES_NOT_EXIST : errno, "OpenService(%s,%d)",
                       name.c_str(), 983551);
        return false;
    }
    return opened = true;
}

bool CServiceRecord::QueryStatus()
{
    std::string out;
    int rc = valid_name(name)
                 ? systemctl({"show", "-p", "ActiveState", "--value", name + ".service"}, &out)
                 : -1;
    while (!out.empty() && (out.back() == '\n' || out.back() == ' '))
        out.pop_back();
    // A failed unit counts as stopped and a reloading one as running. Any other word, or no
    // output, gives 0 and is reported as a failure.
    int s = out == "active" || out == "reloading"  ? STATE_RUNNING
            : out == "inactive" || out == "failed" ? STATE_STOPPED
            : out == "activating"                  ? STATE_START_PENDING
            : out == "deactivating"                ? STATE_STOP_PENDING
                                                   : 0;
    // ECHILD stands for a systemctl that gave no exit status or was not run because of the name,
    // EPROTO for an answer that could not be used. The previous state stays in the record.
    if (rc != 0 || s == 0) {
        error.SetError(rc < 0 ? ECHILD : EPROTO, "QueryServiceStatus()");
        return false;
    }
    state = s;
    return status_valid = true;
}

bool CServiceRecord::WaitForState(int wanted)
{
    for (int i = 0; i < kWaitQueries; ++i) {
        // A failed query ends the wait at once and leaves its own error. A unit that fails while
        // starting reads as stopped, so waiting for running then lasts through all queries.
        if (!QueryStatus()) return false;
        if (state == wanted) return true;
        if (i + 1 < kWaitQueries)
            std::this_thread::sleep_for(std::chrono::milliseconds(wait_interval_ms));
    }
    // Its own record, so that a report shows the time-out and not an
    // older failure.
    error.SetError(CFG_SERVICE_REQUEST_TIMEOUT, "WaitForState(%d)", wanted);
    return false;
}

bool CServiceRecord::Start()
{
    if (systemctl({"start", name + ".service"}) != 0) {
        error.SetError(ECHILD, "StartService()");
        return false;
    }
    return true;
}

bool CServiceRecord::Stop()
{
    if (systemctl({"stop", name + ".service"}) != 0) {
        error.SetError(ECHILD, "ControlService(,%d)", 1);
        return false;
    }
    return true;
}

// Moves the service to stopped or running, first letting a pending change finish. From start
// pending to stopped it waits for running, then stops and waits again. Other targets are refused,
// and only the paused one records an error for that.
bool CServiceRecord::SetState(int target)
{
    if (Open()) QueryStatus();
    if (state == target) return true;
    // Opened again to end with a recorded error when the service is not installed.
    if (!Open()) return false;
    if (target == STATE_PAUSED) {
        error.SetError(CFG_INVALID_SERVICE_CONTROL, "ControlService(,%d)", 2);
        return false;
    }
    if (target != STATE_STOPPED && target != STATE_RUNNING) return false;
    bool run = target == STATE_RUNNING;
    switch (state) {
    // The target was compared with state above, so here it can only be running; in the running
    // case below it can only be stopped.
    case STATE_STOPPED:
        return Start() && WaitForState(STATE_RUNNING);
    case STATE_START_PENDING:
        return WaitForState(STATE_RUNNING) && (run || (Stop() && WaitForState(STATE_STOPPED)));
    case STATE_STOP_PENDING:
        return WaitForState(STATE_STOPPED) && (!run || (Start() && WaitForState(STATE_RUNNING)));
    case STATE_RUNNING:
        return Stop() && WaitForState(STATE_STOPPED);
    default:
        return false;
    }
}

bool CServiceRecord::QueryConfig()
{
    std::string unit, dropin, value;
    if (!read_text(unit_path(name), &unit)) {
        error.SetError(errno, "QueryServiceConfig()");
        return false;
    }
    // A missing drop-in leaves the text empty, and the unit's own command is used.
    read_text(dropin_path(name), &dropin);
    if (line_value(unit, "Description", &value)) display_name = value;
    if (line_value(dropin, "ExecStart", &value) || line_value(unit, "ExecStart", &value))
        image_path = unit_unescaped(value);
    logon_account = line_value(dropin, "User", &value) && !value.empty() ? value : "LocalSystem";
    std::string out;
    // The exit status is ignored because is-enabled returns nonzero for a disabled unit while
    // still printing the word needed.
    systemctl(with_root({"is-enabled", name + ".service"}), &out);
    out = out.substr(0, out.find('\n'));
    // The prefix also takes in "masked-runtime". Whatever is neither enabled nor masked, including
    // no answer, reads as manual.
    start_type = out == "enabled"                   ? START_AUTOMATIC
                 : out.compare(0, 6, "masked") == 0 ? START_DISABLED
                                                    : START_MANUAL;
    return config_read = true;
}

bool CServiceRecord::SetStartType(int type)
{
    // Compares with the record's field and not with systemd, so a stale field can skip the change.
    if (start_type == type) return true;
    std::string unit = name + ".service";
    bool ok = Open();
    if (ok) {
        // A masked unit cannot be enabled, so the mask goes first. Automatic then enables, manual
        // disables, and disabled disables and masks again. The mask comes last because it hides
        // the unit whose links disable has to remove.
        int rc = systemctl(with_root({"unmask", unit}));
        if (rc == 0)
            rc = systemctl(with_root({type == START_AUTOMATIC ? "enable" : "disable", unit}));
        if (rc == 0 && type == START_DISABLED) rc = systemctl(with_root({"mask", unit}));
        ok = rc == 0;
        if (!ok) error.SetError(ECHILD, "ChangeServiceConfig(,,%d)", type);
    } else {
        error.SetError(error.code, "ChangeServiceConfig(,,%d)", type);
    }
    // Runs after a failure as well, since some of the steps may have changed links already.
    reload();
    if (ok) start_type = type;
    return ok;
}

bool CServiceRecord::Create()
{
    int e = 0;
    // A line break would let the command or display name add lines of its own to the unit.
    if (!valid_name(name) || image_path.find('\n') != std::string::npos ||
        display_name.find('\n') != std::string::npos)
        e = EINVAL;
    else if (access(unit_path(name).c_str(), F_OK) == 0)
        e = CFG_SERVICE_EXISTS;
    std::string user = is_root_account(logon_account) ? "" : logon_account;
    if (e == 0) {
        std::string unit = with_line(with_line(kUnitText, "Description", display_name), "ExecStart",
                                     unit_escaped(image_path));
        e = write_file(unit_path(name), unit);
    }
    if (e == 0) e = write_file(dropin_path(name), dropin_text(image_path, user));
    if (e != 0) {
        error.SetError(e, "CreateService(%s,%s,%d,%d,%d,%d,%s)", name.c_str(), display_name.c_str(),
                       983551, 16, start_type, 0, image_path.c_str());
        return false;
    }
    opened = true;
    int wanted = start_type;
    // Cleared so that the equality test in SetStartType does not return before the new unit is
    // enabled, disabled or masked.
    start_type = 0;
    reload();
    return SetStartType(wanted);
}

// A null account means LocalSystem. Otherwise a leading ".\" is dropped, so ".\joe" becomes "joe",
// and the user must be known to the host. Only the drop-in is rewritten; for LocalSystem it simply
// has no User= line.
bool CServiceRecord::SetLogon(const std::string *account)
{
    if (!Open()) {
        error.SetError(error.code, "ChangeServiceConfig()");
        return false;
    }
    std::string used = "LocalSystem";
    if (account != nullptr && *account != "LocalSystem") used = *account;
    std::string user;
    if (used != "LocalSystem") {
        user = used.compare(0, 2, ".\\") == 0 ? used.substr(2) : used;
        if (user.empty() || getpwnam(user.c_str()) == nullptr) {
            error.SetError(CFG_INVALID_SERVICE_ACCOUNT, "ChangeServiceConfig()");
            return false;
        }
    }
    std::string unit, dropin, exec;
    read_text(unit_path(name), &unit);
    read_text(dropin_path(name), &dropin);
    // The drop-in is rebuilt as a whole, so the present command has to be carried over. It is
    // unescaped here because dropin_text escapes it again; otherwise each change would double its
    // percent signs.
    if (!line_value(dropin, "ExecStart", &exec) && !line_value(unit, "ExecStart", &exec)) exec = "";
    int e = write_file(dropin_path(name), dropin_text(unit_unescaped(exec), user));
    if (e != 0) {
        error.SetError(e, "ChangeServiceConfig()");
        return false;
    }
    reload();
    logon_account = user.empty() ? "LocalSystem" : user;
    return true;
}

std::string CServiceRecord::LogonName()
{
    // Reads the configuration on first use; if that fails, the account already in the record is
    // returned.
    if (!config_read) QueryConfig();
    return logon_account.compare(0, 2, ".\\") == 0 ? logon_account.substr(2) : logon_account;
}

CDaemonService::CDaemonService(const std::string &, const std::string &name,
                               const std::string &display, const std::string &image,
                               const std::string &options, int start_type)
    : record(name, display, options)
{
    // Only fills the record; nothing is written until a method such as Create is called on it.
    record.start_type = start_type;
    record.image_path = image + " " + options;
}

// Puts image_path into both files, since a change to the unit alone would be overridden by the
// drop-in. The unit must exist already. User= is read first and written back, or the service would
// lose its account.
bool CDaemonService::SetBinaryPath()
{
    CServiceRecord &r = record;
    std::string unit, dropin, user;
    int e = r.image_path.find('\n') != std::string::npos ? EINVAL : 0;
    if (e == 0 && !read_text(unit_path(r.name), &unit)) e = errno;
    if (e == 0) {
        read_text(dropin_path(r.name), &dropin);
        line_value(dropin, "User", &user);
        e = write_file(unit_path(r.name), with_line(unit, "ExecStart", unit_escaped(r.image_path)));
    }
    if (e == 0) e = write_file(dropin_path(r.name), dropin_text(r.image_path, user));
    if (e != 0) {
        r.error.SetError(e, "ChangeServiceConfig(,,,,%s)", r.image_path.c_str());
        return false;
    }
    reload();
    // The event-log source needs no registration: syslog takes any ident.
    return r.QueryConfig();
}

} // namespace kd::cfg

int cfg__delete_service(const char *name, int *err)
{
    using namespace kd::cfg;
    *err = 0;
    std::string n = name != nullptr ? name : "";
    // This name has a udev rules file and no unit. A file that is already gone counts as removed.
    if (n == "kd") {
        std::string rules = setting("KDRULESDIR", "/etc/udev/rules.d") + "/60-keldrin-kd.rules";
        if (unlink(rules.c_str()) != 0 && errno != ENOENT) return *err = errno, 0;
        kd::inst::udevadm({"control", "--reload"});
        return 1;
    }
    if (!valid_name(n)) return *err = EINVAL, 0;
    std::string unit = unit_path(n);
    if (access(unit.c_str(), F_OK) != 0) return 1;
    // Unmasking and disabling need the unit file still in place, as disable finds the links to
    // remove through its install section. Their results are ignored, so a failure there does not
    // keep the files from being removed.
    systemctl(with_root({"unmask", n + ".service"}));
    systemctl(with_root({"disable", n + ".service"}));
    std::string dropin = dropin_path(n);
    unlink(dropin.c_str());
    // rmdir takes only an empty folder, so drop-ins put there by others remain.
    rmdir(dropin.substr(0, dropin.find_last_of('/')).c_str());
    // The unit goes last: its presence is what the check above tests, so a removal that fails here
    // can be repeated.
    if (unlink(unit.c_str()) != 0 && errno != ENOENT) return *err = errno, 0;
    reload();
    return 1;
}
