// The configuration reader and the administrative-server role it decides:
// how objects are reached, this host's certificate, single sign-on wallet
// and revocation list, and the policy classes the duties read.
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <sys/stat.h>
#include <unistd.h>

#include "core/config/configuration.h"
#include "core/jobs/schedule_manager.h"
#include "core/jobs/summary_manager.h"
#include "core/media/rotation_policy.h"
#include "core/messaging/service_daemon_requests.h"
#include "core/objects/class_objects.h"
#include "core/objects/device_objects.h"
#include "core/objects/duplication_policy_objects.h"
#include "core/objects/host_objects.h"
#include "core/objects/location_objects.h"
#include "core/objects/media_family_objects.h"
#include "core/objects/object_store.h"
#include "core/objects/storage_selector_objects.h"
#include "core/objects/user_objects.h"
#include "core/security/network_security.h"
#include "core/util/utilities.h"
#include "platform/errors/errors.h"
#include "platform/time/time_calendar.h"
#include "programs/daemon/sharedconn/shared_connection.h"
#include "programs/kdserviced/internal/svcd_admin.h"
#include "programs/kdserviced/internal/svcd_index.h"
#include "programs/kdserviced/internal/svcd_internal.h"

namespace kd::svc
{

namespace
{

// The object types whose modules the role sets up, with the word of their
// cache notes, in the order the caches are loaded.
struct ObjectModule {
    int type;
    int (*local_setup)(int *);
    int (*local_teardown)(int *);
    int (*rpc_setup)(int *);
    int (*rpc_teardown)(int *);
    const char *cache_word;
};

constexpr ObjectModule kObjectModules[] = {
    {QOB_TYPE_HOST, qho__local_setup, qho__local_teardown, qho__rpc_setup, qho__rpc_teardown,
     "host"},
    {QOB_TYPE_DEVICE, qde__local_setup, qde__local_teardown, qde__rpc_setup, qde__rpc_teardown,
     "device"},
    {QOB_TYPE_CLASS, qcl__local_setup, qcl__local_teardown, qcl__rpc_setup, qcl__rpc_teardown,
     "class"},
    {QOB_TYPE_USER, qus__local_setup, qus__local_teardown, qus__rpc_setup, qus__rpc_teardown,
     "user"},
    {QOB_TYPE_SSEL, roc__local_setup, roc__local_teardown, roc__rpc_setup, roc__rpc_teardown,
     "ssel"},
    {QOB_TYPE_LOCATION, qlo__local_setup, qlo__local_teardown, qlo__rpc_setup, qlo__rpc_teardown,
     "location"},
    {QOB_TYPE_ROTATION, qrp__local_setup, qrp__local_teardown, qrp__rpc_setup, qrp__rpc_teardown,
     "rotation policy"},
    {QOB_TYPE_DUPLICATION, qdp__local_setup, qdp__local_teardown, qdp__rpc_setup, qdp__rpc_teardown,
     "duplication policy"},
    {QOB_TYPE_FAMILY, qmf__local_setup, qmf__local_teardown, qmf__rpc_setup, qmf__rpc_teardown,
     "media family"},
    {QOB_TYPE_SCHEDULE, qsk__local_setup, qsk__local_teardown, qsk__rpc_setup, qsk__rpc_teardown,
     "schedule"},
    {QOB_TYPE_SUMMARY, qsm__local_setup, qsm__local_teardown, qsm__rpc_setup, qsm__rpc_teardown,
     "summary"},
};

// The policy classes cached after "local", in the order they are read.
constexpr int kPolicyClasses[] = {
    CVCF_CLASS_DAEMONS,     CVCF_CLASS_SCHEDULER,
    CVCF_CLASS_TESTING,     CVCF_CLASS_LOGS,
    CVCF_CLASS_OPERATIONS,  CVCF_CLASS_MEDIA,
    CVCF_CLASS_INDEX,       CVCF_CLASS_SECURITY,
    CVCF_CLASS_VAULTING,    CVCF_CLASS_BACKUPENCRYPTION,
    CVCF_CLASS_NDMP,        CVCF_CLASS_DEVICES,
    CVCF_CLASS_DUPLICATION,
};

// A locked "local" class is tried this often, a second apart.
constexpr int kLocalAttempts = 3;
constexpr unsigned kLocalRetrySeconds = 1;
// The key size of a certificate request when the identity names none.
constexpr int kDefaultCertKeySize = 1024;
// The exit status when the local configuration cannot be had at all.
constexpr int kExitNoLocalConfig = 10;

int fetch_local_class(void **record, int *err)
{
    return cvcf__get_class(CVCF_CLASS_LOCAL, CVCF_GET_RELOAD_KEEP, record, err);
}

void pause_seconds(unsigned seconds)
{
    sleep(seconds);
}

// The class file is being written by another process (error 11 on Windows,
// EAGAIN here).
bool locked(int err)
{
    return err == EAGAIN || err == ER_SYSTEM_BASE + EAGAIN;
}

bool access_denied(int err)
{
    return err == EACCES || err == ER_SYSTEM_BASE + EACCES;
}

// The "local" class, tried again while another process holds it. False
// when the reader is to end (deferred); a class that cannot be read for
// another reason stops the daemon.
bool read_local_class()
{
    ConfigSeams &s = config_seams();
    void *record = nullptr;
    int err = 0;
    for (int attempt = 1;; ++attempt) {
        if (s.fetch_local(&record, &err)) return true;
        if (!locked(err) || attempt >= kLocalAttempts) break;
        s.pause(kLocalRetrySeconds);
    }
    if (access_denied(err)) {
        log_msg(0, DMN_SVC_DEBUG1, err, "deferring configuration update");
        return false;
    }
    log_msg(0, DMN_SVC_FATAL, err, "Fatal error: can't get local configuration data");
    shut_down(kExitNoLocalConfig);
}

// Whether this host holds its certificate; asks the administrative server
// for one once. False while it is not certified.
bool certification()
{
    Daemon &d = daemon();
    if (!(d.trouble & kTroubleNotActedUpon)) return true;
    int err = 0;
    if (qzn__am_i_certified(&d.host_uuid, &err)) d.trouble &= ~kTroubleNotActedUpon;
    if ((d.trouble & kTroubleNotActedUpon) && !(d.trouble & kTroubleCertRequested)) {
        const cvu_host_id *id = nullptr;
        char dist_name[QZN_DIST_NAME_MAX + 1] = "";
        int key_size = kDefaultCertKeySize;
        if (cvu__get_host_id(&id, &err) && id != nullptr) {
            if (id->dist_name[0] != '\0')
                std::snprintf(dist_name, sizeof dist_name, "%s", id->dist_name);
            if (id->cert_key_size != 0) key_size = id->cert_key_size;
        }
        if (dist_name[0] == '\0') {
            char text[UU_STRING_SIZE] = "";
            uu__to_string(&d.host_uuid, text);
            std::snprintf(dist_name, sizeof dist_name, QZN_DIST_NAME_FORMAT, text);
        }
        err = 0;
        qzn__request_certificate(&d.host_uuid, dist_name, key_size, &err);
        if (err == 0 || err == QSD_ERR_MANUAL_PROVISIONING)
            d.trouble |= kTroubleCertRequested;
        else
            log_msg(0, DMN_SVC_ERROR, err, "unexpected certification failure!");
        if (err == QSD_ERR_MANUAL_PROVISIONING)
            log_msg(0, DMN_SVC_INFO, 0,
                    "autocertissue is off - manual certificate import is required");
        if (err == 0) {
            int e = 0;
            if (qzn__am_i_certified(&d.host_uuid, &e)) {
                log_msg(0, DMN_SVC_INFO, 0, "host certification successful");
                d.trouble &= ~kTroubleNotActedUpon;
                d.resolve_requested = true;
                d.may_wait = false;
            } else {
                log_msg(0, DMN_SVC_ERROR, e, "unexpected certification check failure!");
            }
        }
    }
    if (!(d.trouble & kTroubleNotActedUpon)) return true;
    log_msg(0, DMN_SVC_DEBUG1, 0, "not reading configuration because local host is not certified");
    return false;
}

void single_sign_on_wallet()
{
    int err = 0;
    if (qzn__check_sso_id_wallet_access(&err)) return;
    log_msg(0, DMN_SVC_INFO, 0, "creating single sign-on ID wallet");
    if (!qzn__create_sso_id_wallet(&err))
        log_msg(0, DMN_SVC_ERROR, err, "unable to create single sign-on ID wallet");
}

cvu_duration drive_idle_time()
{
    const auto *devices =
        static_cast<const cvcf_devices_record *>(daemon().policy[CVCF_CLASS_DEVICES]);
    return devices != nullptr ? devices->maximum_drive_idle_time : cvu_duration{};
}

// The master list on the administrative server, and this host's copy of it.
void revocation_lists()
{
    Daemon &d = daemon();
    int err = 0;
    if (d.admin_server) {
        char path[CVCF_PATH_MAX] = "";
        struct stat st {
        };
        if (!cvcf__build_name(CVCF_NK_ADMIN_CRL, "", path, sizeof path, CVCF_NO_CREATE, &err) ||
            stat(path, &st) != 0 || !S_ISREG(st.st_mode)) {
            log_msg(0, DMN_SVC_INFO, 0, "creating master CRL");
            if (!qzn__create_master_crl(&err))
                log_msg(0, DMN_SVC_ERROR, err, "unable to create master CRL");
        }
    }
    if (!qzn__update_local_crl(&err))
        log_msg(0, DMN_SVC_ERROR, err, "unable to copy master CRL to local directory");
}

// A member's first copy of the master list comes before its connections
// ask for SSL with certificate, which need the list; the list is signed by
// the domain's root, so the connection it comes on need not be secure.
void first_revocation_list()
{
    if (cvu__is_admin_host()) return;
    char path[CVCF_PATH_MAX] = "";
    struct stat st {
    };
    int err = 0;
    if (cvcf__build_name(CVCF_NK_WALLET_CRL, "", path, sizeof path, CVCF_NO_CREATE, &err) &&
        stat(path, &st) == 0)
        return;
    if (!qzn__update_local_crl(&err))
        log_msg(0, DMN_SVC_ERROR, err, "unable to copy master CRL to local directory");
}

void vault_report_due()
{
    Daemon &d = daemon();
    const auto *vaulting = static_cast<const cvcf_vaulting_record *>(d.policy[CVCF_CLASS_VAULTING]);
    if (vaulting == nullptr) return;
    int due = 0;
    if (!ti__adjust_time(static_cast<int>(time(nullptr)), TI_ADD, vaulting->report_retain_time.unit,
                         vaulting->report_retain_time.count, &due))
        return;
    if (static_cast<time_t>(due) < d.next_vault_cleanup) d.next_vault_cleanup = due;
}

} // namespace

ConfigSeams &config_seams()
{
    static ConfigSeams seams{fetch_local_class, pause_seconds};
    return seams;
}

void set_admin_role(bool admin)
{
    Daemon &d = daemon();
    bool was = d.admin_role_set && d.admin_server;
    d.admin_role_set = true;
    d.admin_server = admin;
    int err = 0;
    if (admin) {
        cvd__set_aqsd_cb(0, nullptr);
        cvu__set_get_shared_conn_cb(nullptr);
        cvu__set_shared_conn_trouble_cb(nullptr);
        if (!was) log_msg(0, DMN_SVC_INFO, 0, "note: this machine is an administrative server");
    } else {
        install_admin_comm();
        if (was)
            log_msg(0, DMN_SVC_INFO, 0, "note: this machine is no longer an administrative server");
    }
    // Every reading sets the modules up afresh: an administrative server
    // reloads its caches, a host that stops being one drops them.
    for (const ObjectModule &m : kObjectModules) {
        if (was) {
            qob__local_flush(m.type);
            m.local_teardown(&err);
        } else {
            m.rpc_teardown(&err);
        }
    }
    qob__local_set_cvserviced(QOB_MODE_LOCAL_ON_ADMIN);
    for (const ObjectModule &m : kObjectModules)
        (admin ? m.local_setup : m.rpc_setup)(&err);
    // A cache that did not load is not served (its listings and lookups
    // fail) until a later reading loads it; that reading says so.
    for (const ObjectModule &m : kObjectModules) {
        const uint32_t bit = 1u << m.type;
        if (!admin) {
            d.uncached_types &= ~bit;
        } else if (!qob__local_load_cache(m.type, &err)) {
            log_msg(0, DMN_SVC_ERROR, err, "couldn't cache %s objects", m.cache_word);
            d.uncached_types |= bit;
        } else if (d.uncached_types & bit) {
            log_msg(0, DMN_SVC_INFO, 0, "note: %s objects cached", m.cache_word);
            d.uncached_types &= ~bit;
        }
    }
    cvu__assert_admin_qsd(CVU_ADMIN_QSD_IF_ADMIN);
}

bool cache_policy_class(int class_id, void **record, int *err)
{
    if (cvcf__get_class(class_id, CVCF_GET_RELOAD_KEEP, record, err)) return true;
    if (daemon().admin_server) {
        char name[CVCF_CLASS_NAME_MAX];
        log_msg(0, DMN_SVC_ERROR, *err, "can't cache %s default/policy data",
                cvcf__class_name(class_id, name));
    }
    return false;
}

void read_configuration()
{
    Daemon &d = daemon();
    if (d.reread_config) log_msg(0, DMN_SVC_INFO, 0, "rereading configuration data");
    d.reread_config = false;
    if (!read_local_class()) return;
    int err = 0;
    char db_dir[CVCF_PATH_MAX] = "";
    if (!cvcf__local_db_dir(db_dir, sizeof db_dir, &err)) {
        log_msg(0, DMN_SVC_ERROR, err, "can't get name of local database dir");
        db_dir[0] = '\0';
    }
    d.local_db_dir = db_dir;
    if (d.trouble & kTroubleIdentity) {
        set_admin_role(false);
        d.trouble |= kTroubleAdminParamsOld;
        log_msg(0, DMN_SVC_DEBUG1, 0,
                "not reading configuration because local host identity is missing or incomplete");
        return;
    }
    if (!certification()) return;
    d.trouble &= ~kTroubleCertRequested;
    first_revocation_list();
    cvd__cache_ident_flags((cvd__get_ident_flags() | CVD_IDENT_SSL) & ~CVD_IDENT_ANON_SSL);
    single_sign_on_wallet();
    cvu_duration idle_before = drive_idle_time();
    for (int class_id : kPolicyClasses) {
        if (!cache_policy_class(class_id, &d.policy[class_id], &err)) {
            dmn__admin_comm_result(err);
            d.trouble |= kTroubleAdminParamsOld;
            set_admin_role(false);
            return;
        }
    }
    const auto *security = static_cast<const cvcf_security_record *>(d.policy[CVCF_CLASS_SECURITY]);
    int flags = cvd__get_ident_flags();
    cvd__cache_ident_flags(security->securecomms ? (flags | CVD_IDENT_SSL)
                                                 : (flags & ~CVD_IDENT_SSL));
    d.trouble &= ~(kTroubleNoAdminParams | kTroubleAdminParamsOld);
    dmn__admin_comm_result(0);
    set_admin_role(cvu__is_admin_host() != 0);
    revocation_lists();
    start_web_server();
    if (d.admin_server) update_cleanup_window(0);
    vault_report_due();
    cvu_duration idle_now = drive_idle_time();
    if (d.admin_server && d.policy_read_once &&
        (idle_now.count != idle_before.count || idle_now.unit != idle_before.unit) &&
        !qsd__handle_dev_policy_change(&err))
        log_msg(0, DMN_SVC_WARN, err, "warning: failed to reset unload event timer");
    d.policy_read_once = true;
    if (d.admin_server) start_scheduler();
    start_companions();
}

void reset_local_scheduler()
{
    // Only a scheduler this daemon runs is told.
    if (find_daemon(kCompScheduler, "") == nullptr) return;
    int err = 0;
    if (!notify_daemon_flags(kCompScheduler, nullptr, CVD_SF_REREAD, nullptr, 0, &err))
        log_msg(0, DMN_SVC_ERROR, err, "can't reset local kdscheduled");
}

} // namespace kd::svc
