// What the parts of kdcfg share: the error record, the registry key, the
// service records, the installation record with its configuration text
// file, the device list and the wizard.
#ifndef KD_INSTALL_KDCFG_INTERNAL_H
#define KD_INSTALL_KDCFG_INTERNAL_H

#ifndef KDCFG_BUILDING
#error "private header of kdcfg"
#endif

#include <cstdarg>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "install/common/install_common.h"

namespace kd::cfg
{

using kd::inst::setting;

// The last failure of the object that holds it: the operation with its
// arguments, and its code (0: none). Stays until the next failure.
struct CErrorHolder {
    std::string text;
    int code = 0;

    void SetError(int c, const char *format, ...) __attribute__((format(printf, 3, 4)));
    void CopyError(const CErrorHolder &other)
    {
        text = other.text;
        code = other.code;
    }
    // Prints the record on standard error; 0 and nothing when there is none.
    int ReportError() const;
};

// A key of the registry stand-in file: values "name" of the installation
// key, "sub\name" of a subkey.
struct CRegistryKey {
    CErrorHolder error;
    bool open = false;
    std::string prefix;

    bool Open(const std::string &subkey);
    bool Create(const std::string &subkey);
    bool QueryValue(const std::string &name, std::string *value);
    bool FindString(const std::string &name, std::string *value);
    bool SetDword(const std::string &name, uint32_t value);
    bool SetString(const std::string &name, const std::string &value);
    bool SetExpandString(const std::string &name, const std::string &value)
    {
        return SetString(name, value);
    }
};
std::string registry_file();

// Service states and start types.
enum {
    STATE_STOPPED = 1,
    STATE_START_PENDING,
    STATE_STOP_PENDING,
    STATE_RUNNING,
    STATE_CONTINUE_PENDING,
    STATE_PAUSE_PENDING,
    STATE_PAUSED
};
enum { START_AUTOMATIC = 2, START_MANUAL = 3, START_DISABLED = 4 };

// A service as a systemd unit.
struct CServiceRecord {
    CErrorHolder error;
    std::vector<std::string> arguments;
    bool opened = false, status_valid = false, config_read = false;
    std::string name;
    int start_type = 0;
    std::string image_path;
    std::string logon_account; // "" or "LocalSystem": root
    std::string display_name;
    int state = 0;
    // How long WaitForState waits between its at most 60 queries.
    int wait_interval_ms = 1000;

    CServiceRecord(std::string service, std::string display, const std::string &options);
    bool Open();
    bool QueryStatus();
    bool WaitForState(int wanted);
    bool SetState(int target);
    bool SetStartType(int type);
    bool Create();
    bool QueryConfig();
    bool RefreshConfig() { return Open() && QueryConfig(); }
    bool SetLogon(const std::string *account);
    std::string LogonName();
    bool Start();
    bool Stop();
};

struct CDaemonService {
    CServiceRecord record;
    CDaemonService(const std::string &root, const std::string &name, const std::string &display,
                   const std::string &image, const std::string &options, int start_type);
    bool SetBinaryPath();
};

// Unit file places below the systemd root (KDSYSTEMDROOT, default "/").
std::string unit_path(const std::string &name);
std::string dropin_path(const std::string &name);
// Runs systemctl (KDSYSTEMCTL) with args; its exit status (-1 when it could
// not run) and, with out, its standard output.
int systemctl(const std::vector<std::string> &args, std::string *out = nullptr);
// Every unit whose name begins with base.
std::vector<std::string> list_services(const std::string &base);

// kdconfig.txt.
struct ConfigEntry {
    std::string value;
    bool remove = false, changed = false, written = true;
};
struct CConfigTextFile {
    std::string file_name;
    bool active = false, exists = false;
    std::map<std::string, ConfigEntry> keys;

    bool OpenExisting(const std::string &name);
    void StartNew(const std::string &name);
    static bool ParseLine(const std::string &line, std::string *key, std::string *value);
    void SetValue(const std::string &key, const std::string &value);
    void MarkDelete(const std::string &key);
    const ConfigEntry *Get(const std::string &key) const;
    bool Save();
    void Close() { active = false; }
};

// A SCSI tape drive or changer.
struct CScsiDevice {
    std::string address, key, description, compatible, manufacturer, location, device_name, service;
    int type = 0;
    bool bound() const
    {
        return device_name.compare(0, 3, "kdt") == 0 || device_name.compare(0, 3, "kdl") == 0;
    }
    // errno-style code on failure.
    bool Bind(int *code);
    bool Restore(int *code);
};
struct CScsiDeviceList {
    std::vector<CScsiDevice> devices;
    int generation = 0;
    void Enumerate();
    void Refresh()
    {
        devices.clear();
        Enumerate();
    }
};
// The driver's service: its udev rules. code 1073 when installed already.
bool install_driver_service(int *code);

struct CInstallConfig {
    std::string root, temp_dir, db_dir, admin_dir;
    std::string version = "10.4.0.3.0";
    std::string logon_account;
    CConfigTextFile file;
    CScsiDeviceList devices;
    bool quiet = false, force_reboot = false, test_env = false, admin_server = false;

    void SetRoot(const std::string &text);
    bool WriteConfigFile();
};

// Messages shown to the operator (standard error).
void message(const std::string &text);

// The wizard's pages over the terminal.
struct WizardRun {
    CInstallConfig *config;
    CDaemonService *service;
    bool welcome, startup, logon, scsi;
};
void run_wizard(WizardRun &run);
// 152 with the code's text.
std::string binding_failure_text(int code);

} // namespace kd::cfg

#endif
