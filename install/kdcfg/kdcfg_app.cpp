/* kdcfg's run: the command line, then the service list, the removal or the
 * configuration sequence. Messages go to standard error; the exit status
 * carries no result. */
#include "install/kdcfg/internal/kdcfg_internal.h"
#include "install/kdcfg/kdcfg.h"

#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <iostream>
#include <unistd.h>

namespace kd::cfg
{

namespace
{

// Turns the command line into an Options record and then does one of three jobs: write the list of
// units, remove the service, or configure the installation. cfg__main first puts the flags and the
// root into a CInstallConfig, from which the jobs take their paths. Configuring stops or creates
// the service, writes the configuration file, then may install the driver rules, run the wizard
// and set access lists, and starts an automatic service last. Failures that end a job early leave
// the exit status at 0.
const char kServiceBase[] = "kdserviced";
const char kDisplayBase[] = "Keldrin Services";

// service and display hold base names until parse has read every word, because the suffix is added
// only then. An empty home or image is filled in by cfg__main.
struct Options {
    std::string service = kServiceBase, display = kDisplayBase, options, home, image, list_file,
                suffix;
    bool quiet = false, force_reboot = false, test_env = false;
    bool set_dir_structure = false, list_services = false, remove = false, initial = false,
         install_driver = false, configure_drives = false, start_immediately = false,
         drives_only = false, skip_driver = false;
};

bool blank(char c)
{
    return c == ' ' || c == '\t';
}

void skip_blanks(const std::string &s, size_t *at)
{
    while (*at < s.size() && blank(s[*at]))
        ++*at;
}

// Expects *at on the first character of a word and leaves it on the next word, so calls can follow
// one another directly. At the end of the text it returns an empty string, which is what an option
// with a missing value gets.
std::string next_word(const std::string &s, size_t *at)
{
    size_t b = *at;
    while (*at < s.size() && !blank(s[*at]))
        ++*at;
    std::string w = s.substr(b, *at - b);
    skip_blanks(s, at);
    return w;
}

// The daemon's options: a quoted value runs to the same quote; without
// one the value is empty and the words go on at the quote.
std::string quoted_value(const std::string &s, size_t *at)
{
    if (*at < s.size() && (s[*at] == '\'' || s[*at] == '"')) {
        // For the text "-x 1" -quiet with its quotes and *at 0, close is 5, the value is the 4
        // characters -x 1, and *at ends at 7, on the next option.
        size_t close = s.find(s[*at], *at + 1);
        if (close == std::string::npos) return "";
        std::string v = s.substr(*at + 1, close - *at - 1);
        *at = close + 1;
        skip_blanks(s, at);
        return v;
    }
    return next_word(s, at);
}

Options parse(int argc, char **argv)
{
    Options o;
    // One text, as a program on Windows receives its command line: a
    // quoted value may span arguments.
    std::string line;
    for (int i = 1; i < argc; ++i)
        line += (i > 1 ? " " : "") + std::string(argv[i]);
    size_t at = 0;
    skip_blanks(line, &at);
    while (!line.empty() && blank(line.back()))
        line.pop_back();
    // Words that match no option are passed over silently. An option with a value takes the next
    // word even when that begins with a dash.
    while (at < line.size()) {
        std::string w = next_word(line, &at);
        auto value = [&] { return next_word(line, &at); };
        if (w == "-quiet")
            o.quiet = true;
        else if (w == "-forcereboot")
            o.force_reboot = true;
        else if (w == "-test_env")
            o.test_env = true;
        else if (w == "-dvsd_options")
            o.options = quoted_value(line, &at);
        else if (w == "-svc_suffix")
            o.suffix = value();
        else if (w == "-dunvale_home" || w == "-tervane_home")
            o.home = value();
        else if (w == "-binary_path")
            o.image = value();
        else if (w == "-set_dir_structure")
            o.set_dir_structure = true;
        else if (w == "-get_svc_list")
            o.list_services = true, o.list_file = value();
        else if (w == "-delete")
            o.remove = true;
        else if (w == "-initial_configuration")
            o.initial = o.install_driver = o.configure_drives = true;
        else if (w == "-start_immediately")
            o.start_immediately = true;
        else if (w == "-service_name")
            o.service = value();
        else if (w == "-install_driver")
            o.install_driver = o.configure_drives = true;
        else if (w == "-configure_drives") {
            std::string v = value();
            // Any other value, a missing one included, turns the drives off, even after an earlier
            // option turned them on.
            o.configure_drives = v == "1" || v == "yes";
        } else if (w == "-configure_drives_only") {
            if (cfg__has_install_option("mediaserver")) o.configure_drives = o.drives_only = true;
        } else if (w == "-skip_driver_install") {
            o.skip_driver = true;
            o.install_driver = o.configure_drives = false;
        }
    }
    if (!o.initial && cfg__has_install_option("mediaserver")) o.configure_drives = true;
    // Repeated after the loop because an -install_driver or -initial_configuration placed behind
    // -skip_driver_install, or the line above, may have switched these on again.
    if (o.skip_driver) o.install_driver = o.configure_drives = false;
    if (o.test_env) o.quiet = true;
    // Done after the loop so that -service_name and -svc_suffix work in either order: suffix b
    // turns kdserviced into kdserviced_b.
    if (!o.suffix.empty()) {
        o.service += "_" + o.suffix;
        o.display += "_" + o.suffix;
    }
    return o;
}

void write_service_list(const std::string &file)
{
    // A link at the end of the path is refused, and an existing file is emptied first. When the
    // open fails there is neither a list nor a message.
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) return;
    std::string text;
    for (const std::string &n : list_services(kServiceBase))
        text += n + "\n";
    if (::write(fd, text.data(), text.size()) < 0) {
    }
    ::close(fd);
}

void walk_devices(CInstallConfig &config, bool bind)
{
    CScsiDeviceList list;
    list.Enumerate();
    for (CScsiDevice &d : list.devices) {
        // Binding takes only devices without a service and restoring only those that have kd, so a
        // device assigned to another service is left alone both ways. A device that fails does not
        // stop the walk.
        if (bind ? !d.service.empty() : d.service != "kd") continue;
        int code = 0;
        if (!(bind ? d.Bind(&code) : d.Restore(&code)) && !config.quiet)
            message(binding_failure_text(code));
    }
}

void remove_all(CInstallConfig &config, const Options &o)
{
    CDaemonService service(config.root, o.service, "", "", "", 0);
    // The order matters: the service is told to stop before its unit goes, and the devices get
    // their former drivers back before the driver's own service is deleted. A failing step does
    // not keep the later ones from running.
    service.record.SetState(STATE_STOPPED);
    int err = 0;
    cfg__delete_service(o.service.c_str(), &err);
    walk_devices(config, false);
    cfg__delete_service("kd", &err);
}

// True means that configuring may go on, not that the driver is installed: an ignored failure and
// a quiet run count too. On false, configure ends at once.
bool install_class_driver(CInstallConfig &config)
{
    int code = 0;
    if (install_driver_service(&code) || code == CFG_SERVICE_EXISTS) return true;
    if (code == CFG_SERVICE_MARKED_FOR_DELETE) {
        message("The KDN device driver is currently installed, but is marked for deletion.\nYou "
                "will need to "
                "reboot and run the installation program again.");
        return false;
    }
    for (;;) {
        char sys[512];
        cfg__system_error_text(code, sys, sizeof sys);
        // Without a wizard there is nobody to ask whether to go on.
        if (config.quiet) return true;
        message(std::string("Failed to install KDN device driver:\n\n") + sys);
        std::string answer;
        do {
            std::cerr << "[a] Abort  [r] Retry  [i] Ignore\n> " << std::flush;
            // The end of the input ignores the failure, as a quiet run does.
            if (!std::getline(std::cin, answer)) return true;
        } while (answer != "a" && answer != "r" && answer != "i");
        // Only r gets past this line. The new attempt overwrites code, so the next turn of the
        // loop shows the latest failure.
        if (answer != "r") return answer == "i";
        if (install_driver_service(&code) || code == CFG_SERVICE_EXISTS) return true;
        if (code == CFG_SERVICE_MARKED_FOR_DELETE) return false;
    }
}

void configure(CInstallConfig &config, const Options &o)
{
    CDaemonService service(config.root, o.service, o.display, o.image, o.options, START_AUTOMATIC);
    CServiceRecord &r = service.record;
    // Only the code for a missing unit leads to Create; any other failure to open ends the run,
    // since the unit may exist.
    if (r.Open()) {
        if (!r.SetState(STATE_STOPPED) || !service.SetBinaryPath()) {
            r.error.ReportError();
            return;
        }
    } else if (r.error.code == CFG_SERVICE_DOES_NOT_EXIST) {
        if (!r.Create()) {
            r.error.ReportError();
            return;
        }
    } else {
        r.error.ReportError();
        return;
    }
    config.admin_server = cfg__has_install_option("admin");
    // A test environment goes on without the configuration file; otherwise the run ends here.
    if (!config.WriteConfigFile() && !config.test_env) {
        if (!config.quiet)
            message("Cannot create/open configuration file " + config.file.file_name);
        return;
    }
    if (o.start_immediately) r.SetState(STATE_RUNNING);
    if (o.install_driver && cfg__has_install_option("mediaserver")) {
        if (!install_class_driver(config)) return;
        // With -install_driver alone the rules are installed but no device is bound at this point.
        if (o.initial) walk_devices(config, true);
    }
    if (!config.quiet) {
        bool media = cfg__has_install_option("mediaserver");
        WizardRun w{&config, &service, true, true, true, media && o.configure_drives};
        // Leaves the device page as the only one of the four.
        if (o.drives_only && media) w.welcome = w.startup = w.logon = false;
        run_wizard(w);
    }
    // In a test environment only -set_dir_structure leads to the access lists, otherwise only
    // -initial_configuration does.
    if (config.test_env ? o.set_dir_structure : o.initial) {
        std::string account = config.logon_account.empty() ? "LocalSystem" : config.logon_account;
        char failure[CFG_TEXT_MAX];
        cfg__protect_installation(config.root.c_str(), account.c_str(), failure);
        if (config.force_reboot) cfg__mark_reboot_pending(config.root.c_str());
    }
    // The test below needs the start type, so the configuration is read now unless that has been
    // done.
    if (!r.config_read) r.RefreshConfig();
    if (r.start_type == START_AUTOMATIC && !(config.admin_server && o.initial))
        r.SetState(STATE_RUNNING);
}

} // namespace

} // namespace kd::cfg

int cfg__main(int argc, char **argv)
{
    using namespace kd::cfg;
    Options o = parse(argc, argv);
    CInstallConfig config;
    config.quiet = o.quiet;
    config.force_reboot = o.force_reboot;
    config.test_env = o.test_env;
    std::string root = o.home;
    if (root.empty()) {
        CRegistryKey key;
        // The registry is asked only when the command line named no home.
        if (!key.Open("") || !key.QueryValue("RootDir", &root)) {
            root.clear();
            if (!config.quiet) message("Keldrin installation path not found");
        }
        if (root.size() > 128) root.resize(128);
    }
    if (!root.empty()) config.SetRoot(root);
    // Has to follow SetRoot, because the default is built from the resolved root.
    if (o.image.empty()) o.image = config.root + "/bin/kdserviced";
    if (o.list_services)
        write_service_list(o.list_file);
    else if (o.remove)
        remove_all(config, o);
    else
        configure(config, o);
    return 0;
}
