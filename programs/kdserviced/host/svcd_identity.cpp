// Who this host is (its identity file), what is still missing (the trouble
// mask) and the capabilities the daemon needs.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <string>
#include <unistd.h>

#include "core/config/configuration.h"
#include "core/messaging/connection_manager.h"
#include "core/messaging/service_daemon_requests.h"
#include "core/objects/host_objects.h"
#include "core/util/utilities.h"
#include "platform/logs/terminal_output.h"
#include "programs/daemon/sharedconn/shared_connection.h"
#include "core/objects/object_store.h"
#include "platform/memory/memory.h"
#include "programs/kdserviced/internal/svcd_admin.h"
#include "programs/kdserviced/internal/svcd_internal.h"

namespace kd::svc
{

namespace
{

// Reads the host's identity into the shared daemon state, works off the bits of its trouble mask
// in stages, words that mask as text and checks the process's Linux capabilities.
// load_host_identity sets the identity bits and clears those the file answers, and resolve_trouble
// goes past its first stage only when none of them is left. Its helpers report the host's
// information and read its object; each clears its own bit on success, so a failed step stays
// pending for a later call. Whether the host is certified is kept in a file-local flag, not in the
// mask. check_privileges is independent of the mask and calls fatal_exit when a required
// capability is missing.
struct Capability {
    int bit;
    const char *name;
    bool client; // a client installation needs it too
    bool fatal;  // missing it stops the daemon
};

// CAP_DAC_OVERRIDE 1, CAP_DAC_READ_SEARCH 2, CAP_FOWNER 3, CAP_KILL 5,
// CAP_SETGID 6, CAP_SETUID 7, CAP_SYS_PTRACE 19.
constexpr Capability kCapabilities[] = {
    {2, "CAP_DAC_READ_SEARCH", true, true}, {1, "CAP_DAC_OVERRIDE", true, true},
    {3, "CAP_FOWNER", true, true},          {19, "CAP_SYS_PTRACE", false, false},
    {7, "CAP_SETUID", false, true},         {6, "CAP_SETGID", false, true},
    {5, "CAP_KILL", false, true},
};

// The effective capability set of this process.
bool effective_caps(unsigned long long *caps)
{
    // The kernel prints the set as hexadecimal after "CapEff:", whose 7 characters are skipped;
    // %llx passes over the white space that follows. A file that can't be opened yields no lines,
    // so it ends in false just as a missing entry does.
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("CapEff:", 0) == 0) return std::sscanf(line.c_str() + 7, "%llx", caps) == 1;
    return false;
}

struct TroubleText {
    uint32_t bit;
    const char *text;
};

// Each text brings its own leading comma so that trouble_text can append them in table order. The
// host id bits 0x1 to 0x8 are absent because that function words them itself.
constexpr TroubleText kTroubleTexts[] = {
    {0x100, ", no admin params"},          {0x200, ", no current admin params"},
    {0x1000, ", no admin comm"},           {0x2000, ", try admin comm"},
    {0x10000, ", host info not reported"}, {0x20000, ", host object unread"},
};

} // namespace

// Returns false when the identity can't be read, with every identity bit left set. True means only
// that the file was read: bits for a nil uuid or an empty address list may still be set.
bool load_host_identity()
{
    Daemon &d = daemon();
    int err = 0;
    cvu__register_host_id(nullptr, &err);
    cvu_host_id empty{};
    cvu__register_host_id(&empty, &err);
    // All identity bits are raised before the read, so the early return needs no bookkeeping and
    // the code below clears only what the file proved.
    d.trouble |= kTroubleIdentity;
    cvu_host_id id{};
    if (!cvcf__local_read_host_id(&id, &err)) {
        // A missing file may arrive as ENOENT on top of ER_SYSTEM_BASE or as the bare errno value
        // 2; both get the message that names the file.
        if (err == ER_SYSTEM_BASE + ENOENT || err == 2)
            log_msg(
                0, DMN_SVC_INFO, 0,
                "info: local host identity not readable or not yet established - no .hostid file");
        else
            log_msg(0, DMN_SVC_INFO, err,
                    "info: local host identity not readable or not yet established");
        return false;
    }
    cvu__register_host_id(nullptr, &err);
    if (!cvu__register_host_id(&id, &err)) {
        // The contents are released here because the normal release at the end is not reached; the
        // code below still reads id, so it relies on fatal_exit not returning.
        cvu__free_host_id_contents(&id);
        fatal_exit(err, "can't register my host id");
    }
    d.host_uuid = id.host;
    d.admin_uuid = id.admin;
    d.admin_address = id.admin_ips != nullptr && id.admin_ips->count > 0;
    d.admin_name = id.dist_name;
    // Until the configuration reader decides the role, a host that is its
    // own administrative server serves as one.
    d.admin_server = cvu__is_admin_host() != 0;
    d.trouble &= ~kTroubleNoIdData;
    // A nil uuid in a readable file counts as missing, so its bit stays set.
    if (uu__compare(&id.host, &uu__nil) != 0) d.trouble &= ~kTroubleNoHostId;
    if (uu__compare(&id.admin, &uu__nil) != 0) d.trouble &= ~kTroubleNoAdminId;
    if (d.admin_address) d.trouble &= ~kTroubleNoAdminIp;
    cvu__free_host_id_contents(&id);
    return true;
}

namespace
{

// This host's description among the administrative server's files; on the
// administrative server itself the files are its own.
void report_host_info()
{
    Daemon &d = daemon();
    cvu_host_info *info = nullptr;
    if (!cvu__get_my_host_info(&info) || info == nullptr) {
        log_msg(0, DMN_SVC_ERROR, CVU_ERR_NO_MEMORY, "can't build this host's information");
        return;
    }
    // Entries not assigned below stay null. The assigned ones are borrowed pointers into info,
    // which must therefore outlive the write.
    const char *values[CVCF_HOST_INFO_COUNT] = {};
    values[CVCF_HI_HOST_NAME] = info->host_name;
    values[CVCF_HI_OS_NAME] = info->os_name;
    values[CVCF_HI_OS_RELEASE] = info->os_release;
    values[CVCF_HI_OS_VERSION] = info->os_version;
    values[CVCF_HI_MACHINE] = info->machine;
    values[CVCF_HI_SERIAL] = info->serial;
    int err = 0;
    // Remembers the last result across calls, so a failure that repeats with the same code is
    // logged once and a different code is logged again.
    static int last_logged = 0;
    if (cvcf__write_host_info(d.admin_server ? &cvd__local_cdesc : &cvd__admin_cdesc, &d.host_uuid, values, &err))
        d.trouble &= ~kTroubleHostInfo;
    else if (err != last_logged)
        log_msg(0, DMN_SVC_ERROR, err, "can't report this host's information");
    last_logged = err;
    mm__free("CVcvu/my host info", info);
}

// Whether this host's object, as last read, says it is certified.
bool object_certified = false;

// Clears the host object bit and refreshes object_certified from the object's flags. On failure
// both keep their former values, and the caller sees this by testing the bit again.
void read_host_object()
{
    Daemon &d = daemon();
    static int last_logged = 0;
    qob_object *object = nullptr;
    int err = 0;
    if (!qob__fetch_by_uuid(QOB_TYPE_HOST, &d.host_uuid, &object, &err) || object == nullptr) {
        if (err != last_logged) log_msg(0, DMN_SVC_ERROR, err, "Error: can't fetch data for this host");
        last_logged = err;
        return;
    }
    // Forgetting the old error lets the same one be logged again if it returns after a success.
    last_logged = 0;
    d.trouble &= ~kTroubleHostObject;
    object_certified =
        (reinterpret_cast<const qho_host *>(object)->flags & QHO_FLAG_CERTIFIED) != 0;
    log_msg(0, DMN_SVC_DEBUG1, 0, "user-assigned host name is %s",
            object->name != nullptr ? object->name : "");
    qob__free(object);
}

} // namespace

// The stages run in order of dependence: identity, connection, configuration, host information,
// host object, companions, certification. It may be called repeatedly; each call skips what is
// already settled and stops where a later stage would lack its basis.
void resolve_trouble()
{
    Daemon &d = daemon();
    if (d.trouble == 0) return;
    // Stamped before any early return, so an attempt that gets nowhere counts as one too.
    d.last_resolve = time(nullptr);
    if (d.trouble & kTroubleIdentity) return;
    if (!d.admin_server) dmn__shared_conn_resolve();
    // The bit is tested again afterwards because the reading may have cleared it; while it stays
    // set, nothing is reported or fetched and no companion is started.
    if (d.trouble & kTroubleAdminParamsOld) read_configuration();
    if (d.trouble & kTroubleAdminParamsOld) return;
    if (d.trouble & kTroubleHostInfo) report_host_info();
    if ((d.trouble & kTroubleHostObject) && !(d.trouble & kTroubleNoAdminComm)) {
        cvd_bhandle *shared = nullptr;
        int err = 0;
        // The administrative server needs no connection. Elsewhere the call only establishes that
        // a shared one can be had; the handle itself is not used here.
        if (d.admin_server || cvu__get_shared_conn(&shared, &err)) read_host_object();
    }
    // Reached even when the host object is still unread, so a companion that depends on it has to
    // check that for itself.
    start_companions();
    if (d.trouble & kTroubleHostObject) return;
    // Having come this far the host holds its certificate; until its object
    // says so, the domain treats it as untrusted (and kdtool waits for it).
    if (!object_certified) {
        int err = 0;
        cvd_bhandle *shared = nullptr;
        int ok = d.admin_server ? qsd__local_set_certified(&d.host_uuid, &err)
                                : cvu__get_shared_conn(&shared, &err) &&
                                      qsd__set_certified(shared, &err);
        if (ok)
            object_certified = true;
        else
            log_msg(0, DMN_SVC_ERROR, err, "Error: can't update certification state for this host");
    }
}

// Bits without a wording add nothing. For example, 0x1300 gives the combined admin params phrase
// followed by ", no admin comm".
std::string trouble_text(uint32_t mask)
{
    if (mask == 0) return "No trouble.";
    std::string text;
    if ((mask & kTroubleIdentity) == kTroubleIdentity) {
        text += ", all host id maladies";
    } else {
        if (mask & 0x1) text += ", no host id data";
        if (mask & 0x2) text += ", no host id";
        if (mask & 0x4) text += ", no admin id";
        if (mask & 0x8) text += ", no admin ip";
    }
    if ((mask & 0x300) == 0x300) {
        text += ", all admin params maladies";
        // Both bits are removed so that the table loop doesn't name them a second time.
        mask &= ~0x300u;
    }
    for (const TroubleText &t : kTroubleTexts)
        if (mask & t.bit) text += t.text;
    return "Trouble: " + text;
}

void check_privileges()
{
    Daemon &d = daemon();
    // Skipping the check still sets up the operator group and operator_user, as the normal path
    // does at its end.
    if (d.skip_privileges) {
        cvd__op_group();
        d.operator_user = true;
        return;
    }
    int type = 0, err = 0;
    if (!cvcf__get_install_type(&type, &err)) type = 0;
    log_msg(0, DMN_SVC_INFO, 0, "installed as %s",
            type == CVCF_INSTALL_SERVER   ? "server"
            : type == CVCF_INSTALL_CLIENT ? "client"
                                          : "[unknown]");
    unsigned long long caps = 0;
    if (!effective_caps(&caps)) fatal_exit(0, "couldn't check privs, %s failed.", "capget");
    std::string missing;
    bool debug_missing = false;
    for (const Capability &c : kCapabilities) {
        // Worked example: caps 0xE holds bits 1, 2 and 3, which is enough for a client. On a
        // server the same value leaves CAP_SETUID, CAP_SETGID and CAP_KILL in missing, and
        // CAP_SYS_PTRACE only sets debug_missing.
        if (type == CVCF_INSTALL_CLIENT && !c.client) continue;
        if (caps & (1ULL << c.bit)) continue;
        if (!c.fatal) {
            debug_missing = true;
            continue;
        }
        // Names are gathered instead of stopping at the first, so one message lists everything the
        // account lacks.
        missing += (missing.empty() ? "" : ", ") + std::string(c.name);
    }
    if (!missing.empty()) {
        char account[64] = "kdserviced";
        // getlogin_r fails when the process has no login name, as is usual for a daemon without a
        // terminal; the message then gives the numeric uid.
        if (getlogin_r(account, sizeof account) != 0)
            std::snprintf(account, sizeof account, "uid %d", static_cast<int>(getuid()));
        fatal_exit(0,
                   "The following privilege(s) are not held by this account: %s. Please add the "
                   "privilege(s) listed to the %s account and restart.",
                   missing.c_str(), account);
    }
    if (debug_missing) {
        log_msg(0, DMN_SVC_WARN, 0, "warning: SE_DEBUG privilege not held.");
        log_msg(0, DMN_SVC_WARN, 0, "locally initiated operations may fail.");
        tio__printf_to_syslog(
            6,
            "warning: \"Debug programs\" privilege not held; locally initiated backups may fail.");
    }
    cvd__op_group();
    d.operator_user = true;
}

} // namespace kd::svc
