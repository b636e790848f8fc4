// --initnewdomain: this host becomes the administrative server of a new
// domain. The tool works on the host's own object store while the service
// daemon is down, so nothing else writes the same files.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <strings.h>
#include <sys/stat.h>

#include "core/config/configuration.h"
#include "core/objects/class_objects.h"
#include "core/objects/encryption_codes.h"
#include "core/objects/host_objects.h"
#include "core/objects/location_objects.h"
#include "core/objects/object_store.h"
#include "core/objects/user_objects.h"
#include "core/security/encryption_manager.h"
#include "core/security/network_security.h"
#include "core/util/utilities.h"
#include "platform/network/network_database.h"
#include "platform/text/text.h"
#include "platform/text/uuid.h"
#include "programs/kdtool/devices/kdtool_devices.h"
#include "programs/kdtool/domain/kdtool_domain.h"
#include "programs/kdtool/shell/internal/kdtool_session_internal.h"
#include "programs/kdtool/shell/kdtool_shell.h"

namespace kd::cvt
{
bool admin_password_given();
} // namespace kd::cvt

namespace
{

using kd::cvt::session;

// The keystore and key flags are the encryption manager's to interpret.
constexpr int kKeystoreFlags = 3;
constexpr int kKeyFlags = QSE_CREATE_CURRENT | QSE_CREATE_STORE;
constexpr int kKeyTypeTransparent = 0;
constexpr int kRootYears = 10;
constexpr mode_t kIdentityFileMode = 0644;
// read_policies accepts exactly these sizes. Its error message spells them out again, so a change
// here needs the same change there.
constexpr int kKeySizes[] = {512, 768, 1024, 2048, 3072, 4096};

struct ClassRow {
    const char *name;
    uint32_t rights;
    int32_t browse, tervane, file_system;
};

// 0x7FFFF is bits 0 to 18, less the unnamed right. The operator set is made from this one by
// subtraction, so a bit added here reaches the operator class too unless kOperatorRights takes it
// out.
constexpr uint32_t kAllRights = 0x7FFFF & ~static_cast<uint32_t>(QCL_RIGHT_UNNAMED);
constexpr uint32_t kOperatorRights =
    kAllRights & ~static_cast<uint32_t>(QCL_RIGHT_MODCONFIG | QCL_RIGHT_TERVANEUSER |
                                        QCL_RIGHT_MAILREKEY | QCL_RIGHT_MODCATALOG);
constexpr uint32_t kTervaneRights =
    QCL_RIGHT_LISTCONFIG | QCL_RIGHT_MODSELF | QCL_RIGHT_BACKUPSELF | QCL_RIGHT_LISTOWNJOBS |
    QCL_RIGHT_MODOWNJOBS | QCL_RIGHT_RESTSELF | QCL_RIGHT_MAILINPUT | QCL_RIGHT_MAILERRORS |
    QCL_RIGHT_MANAGEDEVS | QCL_RIGHT_QUERYDEVS | QCL_RIGHT_TERVANEUSER;
constexpr uint32_t kUserRights = QCL_RIGHT_LISTCONFIG | QCL_RIGHT_MODSELF | QCL_RIGHT_LISTOWNJOBS |
                                 QCL_RIGHT_MODOWNJOBS | QCL_RIGHT_RESTSELF | QCL_RIGHT_QUERYDEVS;
constexpr uint32_t kMonitorRights =
    QCL_RIGHT_LISTCONFIG | QCL_RIGHT_LISTOWNJOBS | QCL_RIGHT_QUERYDEVS | QCL_RIGHT_LISTANYJOB;

const ClassRow kClasses[] = {
    {"admin", kAllRights, QCL_BROWSE_PRIVILEGED, QCL_ACCESS_ALL, QCL_ACCESS_ALL},
    {"operator", kOperatorRights, QCL_BROWSE_NOTDENIED, QCL_ACCESS_ALL, QCL_ACCESS_ALL},
    {"tervane", kTervaneRights, QCL_BROWSE_PERMITTED, QCL_ACCESS_OWNER, QCL_ACCESS_OWNER},
    {"user", kUserRights, QCL_BROWSE_PERMITTED, QCL_ACCESS_OWNER, QCL_ACCESS_OWNER},
    {"monitor", kMonitorRights, QCL_BROWSE_NONE, QCL_ACCESS_ALL, QCL_ACCESS_ALL},
    {"reader", QCL_RIGHT_MODSELF, QCL_BROWSE_NAMED, QCL_ACCESS_NONE, QCL_ACCESS_NONE},
};

// The object types of the administrative server's store, in set-up order.
struct Type {
    int type;
    const char *name;
    int (*setup)(int *);
    int (*teardown)(int *);
};
const Type kTypes[] = {
    {QOB_TYPE_HOST, "qho_", qho__local_setup, qho__local_teardown},
    {QOB_TYPE_CLASS, "qcl_", qcl__local_setup, qcl__local_teardown},
    {QOB_TYPE_USER, "qus_", qus__local_setup, qus__local_teardown},
    {QOB_TYPE_LOCATION, "qlo_", qlo__local_setup, qlo__local_teardown},
};

// std::exit does not unwind the stack, so after a quit neither the teardown loop nor the reset of
// flags.local in cvt__init_new_domain runs. Callers print their message first.
[[noreturn]] void quit()
{
    std::exit(1);
}

void info(const char *text)
{
    if (session().verbose) cvt__print("%s", text);
}

// A host counts as configured only when its own and its administrator's UUID are both set; with
// either one nil the run goes on silently. Equal UUIDs mean it administers itself, different ones
// that it belongs to another domain. Without force a configured host ends the program here, before
// its identity is touched.
void check_membership(const cvu_host_id &id, bool force)
{
    if (uu__compare(&id.host, &uu__nil) == 0 || uu__compare(&id.admin, &uu__nil) == 0) return;
    const char *what = uu__compare(&id.host, &id.admin) == 0
                           ? "already configured as an administrative server"
                           : "already a member of another administrative domain";
    if (!force) {
        cvt__error(0, "Error: this machine is %s.\n", what);
        cvt__error(0, "       To force the operation, use \"--force\".\n");
        quit();
    }
    if (session().verbose) cvt__error(0, "Info: this machine is %s.\n", what);
}

// Policies read once; the key size is checked before anything is written:
// a size the certificate code was not made for can take hours to generate.
void read_policies(cvcf_security_record **security, cvcf_backupencryption_record **encryption)
{
    // Callers get the pointers cvcf__get_class supplied, not copies, and must be done with them
    // before cvt__init_domain_core calls cvcf__free_all_class_data.
    void *record = nullptr;
    int err = 0;
    if (!cvcf__get_class(CVCF_CLASS_SECURITY, 0, &record, &err)) {
        cvt__error(err, "Error: can't get default security data\n");
        quit();
    }
    *security = static_cast<cvcf_security_record *>(record);
    if (!cvcf__get_class(CVCF_CLASS_BACKUPENCRYPTION, 0, &record, &err)) {
        cvt__error(err, "Error: can't get default backup encryption policy information\n");
        quit();
    }
    *encryption = static_cast<cvcf_backupencryption_record *>(record);
    bool known = false;
    // Only an exact match passes: 2048 is accepted, while 1536 or 0 ends the program.
    for (int size : kKeySizes)
        if ((*security)->certkeysize == size) known = true;
    if (!known) {
        cvt__error(0, "Error: certificate key size must be one of 512, 768, 1024, 2048, 3072, "
                      "or 4096.\n");
        quit();
    }
}

// The end date in seconds since the epoch, worked out in local time. mktime puts right a day that
// does not exist: 29 February 2028 plus ten years would be 29 February 2038, which becomes 1 March
// 2038.
int64_t root_certificate_end()
{
    time_t now = time(nullptr);
    struct tm tm {
    };
    localtime_r(&now, &tm);
    tm.tm_year += kRootYears;
    // A negative value makes mktime find out whether summer time holds on the end date; keeping
    // today's setting could shift the result by an hour.
    tm.tm_isdst = -1;
    return static_cast<int64_t>(mktime(&tm));
}

// The secrets of a key wallet made earlier: kept under the new password,
// so that the keystores and stored passwords they protect stay readable.
struct KeptSecret {
    const char *alias;
    unsigned char data[QZN_SECRET_MAX];
    // Zero means the alias was not retrieved, and make_wallets then stores nothing for it.
    int length = 0;
};

// Must run before the new key wallet is created, since it reads the old one. A failed retrieval is
// no error: on a first initialisation there may be no earlier wallet.
void keep_secrets(KeptSecret (&kept)[2])
{
    for (KeptSecret &k : kept) {
        int length = sizeof k.data, err = 0;
        if (qzn__retrieve_key("", k.alias, k.data, &length, nullptr, &err)) k.length = length;
    }
}

// A password given on the session wins. Next, with nullpassword, comes the environment setting or,
// if that is unset, the built-in default; otherwise the user is asked. A setting that is present
// but empty does not fall back to the default, and make_wallets refuses it.
std::string key_wallet_password()
{
    auto &s = session();
    if (s.flags.keypassword_given) return s.keypassword;
    if (s.flags.nullpassword) {
        const char *setting = std::getenv(CVT_KEY_WALLET_PASSWORD_SETTING);
        return setting != nullptr ? setting : CVT_DEFAULT_KEY_WALLET_PASSWORD;
    }
    char buf[CVT_DOMAIN_PASSWORD_MAX + 1] = "";
    if (!cvt__query_password(buf, CVT_DOMAIN_PASSWORD_MAX,
                             "Please enter a password for the key wallet"))
        quit();
    std::string p(buf);
    // explicit_bzero is used because a compiler may drop a plain memset on a buffer that is not
    // read again. The returned string is wiped by make_wallets.
    explicit_bzero(buf, sizeof buf);
    return p;
}

// Makes the root wallet, then the key wallet, and puts the kept secrets back under the new
// password. Once the old secrets are read, ok and err carry the first failure past the wiping of
// the buffers and the password, and only then is it reported.
void make_wallets(const cvu_host_id &id, int key_size)
{
    char host[UU_STRING_SIZE];
    uu__to_string(&id.host, host);
    int err = 0;
    if (!qzn__create_and_store_root_wallet(host, id.dist_name, key_size, root_certificate_end(), 0,
                                           &err)) {
        cvt__error(err, "Error: can't create root wallet\n");
        quit();
    }
    std::string password = key_wallet_password();
    if (password.empty()) {
        cvt__error(0, "Error: key wallet password can't be a null string\n");
        quit();
    }
    KeptSecret kept[2] = {{QZN_ALIAS_RCVPWD, {}, 0}, {QZN_ALIAS_KEYSTORE, {}, 0}};
    keep_secrets(kept);
    bool ok = qzn__create_and_store_key_wallet(password.c_str(), &err) != 0;
    for (KeptSecret &k : kept) {
        if (ok && k.length > 0)
            ok = qzn__store_key(password.c_str(), k.alias, k.data, k.length, QZN_OVERWRITE, &err) !=
                 0;
        explicit_bzero(k.data, sizeof k.data);
    }
    explicit_bzero(password.data(), password.size());
    if (!ok) {
        cvt__error(err, "Error: can't create key wallet\n");
        quit();
    }
}

// Fills a host object in memory, writes it to the local store, then makes the keystore under the
// same UUID. An older object of this name has been deleted by cvt__init_new_domain beforehand.
void make_host_object(const cvu_host_id &id, const char *host_name,
                      const cvcf_security_record *security,
                      const cvcf_backupencryption_record *encryption)
{
    qob_object *shell = nullptr;
    int err = 0;
    if (!qob__make_shell(QOB_TYPE_HOST, host_name, &shell, &err)) {
        cvt__error(err, "Error: can't create new host object\n");
        quit();
    }
    auto *h = reinterpret_cast<qho_host *>(shell);
    shell->uuid = id.host;
    h->in_service = 1;
    h->access_mode = QHO_ACCESS_KD;
    h->roles = QHO_ROLE_ADMIN | QHO_ROLE_CLIENT;
    h->os_type = QHO_OS_NT;
    h->flags = QHO_FLAG_CERTIFIED | CVT_HOST_FLAG_CURRENT_PASSWORDS;
    h->cert_key_size = static_cast<uint32_t>(security->certkeysize);
    h->preferred_index = QHO_PNI_NONE;
    h->interface_index = QHO_INTERFACE_NONE;
    h->key_type = kKeyTypeTransparent;
    int code = 0;
    if (!qse__decode_idmap(QSE_IDMAP_ALGORITHM, encryption->algorithm, &code, &err)) {
        cvt__error(err, "Error: can't create new host object\n");
        quit();
    }
    h->algorithm = static_cast<uint32_t>(code);
    if (!qse__decode_idmap(QSE_IDMAP_POLICY, encryption->encryption, &code, &err)) {
        cvt__error(err, "Error: can't create new host object\n");
        quit();
    }
    h->policy = static_cast<uint32_t>(code);
    int count = 0, unit = 0;
    if (!qse__parse_rekey_frequency(encryption->rekeyfrequency, &count, &unit, &err)) {
        cvt__error(err, "Error: can't parse rekey frequency\n");
        quit();
    }
    h->rekey_count = count;
    h->rekey_unit = static_cast<uint32_t>(unit);
    if (!tx__copy_text_list(id.admin_ips, &h->ip_names, &err)) {
        cvt__error(err, "Error: can't copy text list\n");
        quit();
    }
    qob_object *made = nullptr;
    if (!qob__local_create(shell, &made, &err)) {
        cvt__error(err, "Error: can't create local host object\n");
        quit();
    }
    // Saved here because the keystore call needs it after shell has been freed, and h points to
    // the same memory.
    const int algorithm = static_cast<int>(h->algorithm);
    qob__free(shell);
    if (!cvt__create_host_keystore(&id.host, kKeyTypeTransparent, algorithm, nullptr,
                                   kKeystoreFlags, &err)) {
        cvt__error(err, "Error: can't create keystore for administrative server\n");
        quit();
    }
}

// Works on a store that already has classes: a missing class is made from its row, while an
// existing one keeps its rights, browse and tervane settings, so changes made to them survive
// another initialisation.
void make_classes()
{
    int err = 0;
    for (const ClassRow &row : kClasses) {
        qob_object *found = qob__local_find_name(QOB_TYPE_CLASS, row.name);
        if (found != nullptr) {
            if (session().verbose)
                cvt__print("Info: the user class \"%s\" already exists.\n", row.name);
            auto *c = reinterpret_cast<qcl_class *>(found);
            // The one field filled in afterwards: a stored zero gives way to a nonzero value from
            // the row, and a nonzero setting is left alone.
            if (c->file_system == 0 && row.file_system != 0) {
                c->file_system = row.file_system;
                if (!qob__local_update(QOB_TYPE_CLASS, found, nullptr, &err)) {
                    cvt__error(err, "Error: couldn't update class object for \"%s\"\n", row.name);
                    quit();
                }
            }
            continue;
        }
        qob_object *shell = nullptr;
        if (!qob__make_shell(QOB_TYPE_CLASS, row.name, &shell, &err)) {
            cvt__error(err, "Error: can't create class object for \"%s\"\n", row.name);
            quit();
        }
        auto *c = reinterpret_cast<qcl_class *>(shell);
        c->rights = row.rights;
        c->browse = row.browse;
        c->tervane = row.tervane;
        c->file_system = row.file_system;
        qob_object *made = nullptr;
        const bool ok = qob__local_create(shell, &made, &err) != 0;
        qob__free(shell);
        if (!ok) {
            cvt__error(err, "Error: can't create user class \"%s\"\n", row.name);
            quit();
        }
    }
}

// cvt__update_admin_user has three outcomes: nonzero when the user exists, zero with err still 0
// when there is none, and zero with err set when it failed. Only the second leads on to creating
// the user.
void make_admin_user()
{
    auto &s = session();
    int err = 0;
    if (cvt__update_admin_user(&err)) {
        info("Info: an admin user already exists.\n");
        return;
    }
    if (err != 0) quit();
    qob_object *shell = nullptr;
    if (!qob__make_shell(QOB_TYPE_USER, "admin", &shell, &err)) {
        cvt__error(err, "Error: can't create admin user object\n");
        quit();
    }
    // The prompt comes last in the test, so it appears only when neither the null-password flag
    // nor a given password has settled the matter.
    if (!s.flags.nullpassword && !kd::cvt::admin_password_given() && !cvt__query_admin_password())
        quit();
    const std::string password = s.flags.nullpassword ? std::string() : s.adminpassword;
    const bool ok = cvt__create_user(shell, nullptr, QUS_FLAG_WALLET_PASSWORDS, "admin", nullptr,
                                     "root", "root", password.c_str(),
                                     s.flags.adminemail_given ? s.adminemail.c_str() : nullptr,
                                     nullptr, nullptr, &err) != 0;
    qob__free(shell);
    if (!ok) quit();
}

// An existing user goes through cvt__secure_tervane_user whether or not createtervaneuser is set,
// but a new one is made only when it is. As with the admin user, err tells a missing user from a
// failure.
void make_tervane_user()
{
    const auto &s = session();
    int err = 0;
    if (cvt__secure_tervane_user(&err)) {
        if (s.flags.createtervaneuser) info("Info: an tervane user already exists.\n");
        return;
    }
    if (err != 0) quit();
    if (s.flags.createtervaneuser && !cvt__create_tervane_user(&err)) {
        cvt__error(err, "Error: can't create tervane user\n");
        quit();
    }
}

void make_recycle_bin()
{
    // A domain initialised again keeps the location it has.
    if (qob__local_find_name(QOB_TYPE_LOCATION, CVT_RECYCLE_BIN_LOCATION) != nullptr) return;
    if (!cvt__make_device_location(CVT_RECYCLE_BIN_LOCATION, nullptr, nullptr)) {
        cvt__error(0, "Error: can't create Media_Recycle_Bin location\n");
        quit();
    }
}

// The host object named as this host, letters' case aside.
qob_object *stale_host_object(const char *host_name)
{
    for (qob_object *o = qob__local_find_first(QOB_TYPE_HOST); o != nullptr; o = o->next)
        if (o->name != nullptr && strcasecmp(o->name, host_name) == 0) return o;
    return nullptr;
}

} // namespace

extern "C" {

// The key is created only if the keystore was, and the result is 1 only when both worked. Debug
// logging follows verbose during the call and is put back afterwards, on failure too.
KDTOOL_API int cvt__create_host_keystore(const uu_uuid *host, int key_type, int algorithm,
                                         const char *passphrase, int keystore_flags, int *err)
{
    const int before = qse__debug_logging(session().verbose ? 1 : 0);
    int ok = qse__local_create_keystore(host, keystore_flags, err) &&
             qse__local_create_key(host, nullptr, key_type, algorithm, passphrase, kKeyFlags,
                                   nullptr, err);
    qse__debug_logging(before);
    return ok;
}

// Expects the local store set up, its caches loaded, and id holding the host and admin UUIDs and
// the address list. The identity is written before the wallets and objects, so a run that ends in
// a later step leaves the host marked as an administrative server, and the next run needs force.
KDTOOL_API void cvt__init_domain_core(cvu_host_id *id, const char *id_path, const char *host_name,
                                      int start_service)
{
    cvt__stop_service_daemon();
    cvcf_security_record *security = nullptr;
    cvcf_backupencryption_record *encryption = nullptr;
    read_policies(&security, &encryption);
    id->cert_key_size = security->certkeysize;
    cvt__host_dist_name(&id->host, id->dist_name);
    int err = 0;
    // Every program of the host reads the identity, whatever its account.
    bool written = cvcf__local_write_host_id(id, &err) != 0;
    // chmod sets the exact mode whatever the umask was when the file was written. errno is saved
    // at once, before another call can change it: EACCES, 13 on Linux, becomes ER_SYSTEM_BASE +
    // 13.
    if (written && chmod(id_path, kIdentityFileMode) != 0) {
        err = ER_SYSTEM_BASE + errno;
        written = false;
    }
    if (!written) {
        cvt__error(err, "Error: can't write local host ID file \"%s\"\n", id_path);
        quit();
    }
    make_wallets(*id, security->certkeysize);
    make_host_object(*id, host_name, security, encryption);
    make_classes();
    make_admin_user();
    make_tervane_user();
    make_recycle_bin();
    // Comes after the last use of security and encryption, which came from this data.
    cvcf__free_all_class_data();
    if (!start_service) return;
    // The domain exists by now, so a service that won't start gives only a warning. It carries no
    // error code because cvt__start_service_daemon has already printed the cause.
    if (!cvt__start_service_daemon(&err))
        cvt__error(0, "Warning: can't start the %s service\n", CVT_PRODUCT_NAME);
    else if (session().verbose)
        cvt__print("Info: the %s service has been started.\n", CVT_PRODUCT_NAME);
}

// Prepares what the core step needs and undoes it afterwards: local store access, the stored
// identity and its membership check, a UUID if the host has none, the address list, the caches,
// the key size check and a stopped daemon. A host object of the same name is then replaced, and
// cvt__init_domain_core does the rest.
KDTOOL_API void cvt__init_new_domain(int force, int start_service)
{
    auto &s = session();
    int err = 0;
    const char *host_name = nullptr;
    if (!nd__my_host_name(&host_name, &err)) {
        cvt__error(err, "Error: can't get this host's name\n");
        quit();
    }
    const std::string name(host_name);
    // Put back at the end, because the session is shared with the rest of the tool and outlives
    // this call.
    const int local_before = s.flags.local;
    s.flags.local = 1;
    for (const Type &t : kTypes)
        if (!t.setup(&err)) {
            cvt__error(err, "Error: can't initialize local %s ops\n", t.name);
            quit();
        }
    qob__local_set_cvserviced(QOB_MODE_LOCAL);
    cvu__assert_admin_qsd(CVU_ADMIN_QSD_SET);

    char id_path[4096];
    if (!cvcf__build_name(CVCF_NK_HOST_ID_FILE, "", id_path, sizeof id_path, 0, &err)) {
        cvt__error(err, "Error: can't build host ID file pathname\n");
        quit();
    }
    cvu_host_id id{};
    if (!cvcf__local_read_host_id(&id, &err)) {
        // A missing identity file is normal for a new host and is accepted in either numbering.
        // Other read errors end the program, because going on would overwrite an identity that
        // could not be read.
        if (err != ER_SYSTEM_BASE + ENOENT && err != ENOENT) {
            cvt__error(0, "Error: an unexpected error occurred while reading \"%s\":\n", id_path);
            cvt__error(0, "       %s\n", er__get_error(err));
            cvt__error(0, "       To proceed with new domain initialization, correct this "
                          "error\n");
            cvt__error(0, "       and redo the operation.\n");
            quit();
        }
        cvu__free_host_id_contents(&id);
        // Emptied after the free, so that the cleanup at the end of the function does not free the
        // same contents twice.
        id = cvu_host_id{};
    }
    check_membership(id, force != 0);
    // An established UUID is kept: under force, a host H with administrator A becomes host H with
    // administrator H.
    if (uu__compare(&id.host, &uu__nil) == 0 && !uu__create(&id.host, &err)) {
        cvt__error(err, "Error: can't generate a new UUID for this host\n");
        quit();
    }
    id.admin = id.host;
    // cvt__interface_names adds to the list it is given, so the old addresses have to go first.
    tx__free_text_list(&id.admin_ips);
    if (!cvt__interface_names(&id.admin_ips)) quit();

    cvu__register_host_id(nullptr, &err);
    if (!cvu__register_host_id(&id, &err)) {
        cvt__error(err, "Error: can't register my host id data\n");
        quit();
    }
    struct Cache {
        int type;
        const char *message;
    } caches[] = {
        {QOB_TYPE_HOST, "Error: couldn't cache host objects\n"},
        {QOB_TYPE_CLASS, "Error: couldn't cache class objects\n"},
        {QOB_TYPE_USER, "Error: couldn't cache user objects\n"},
        {QOB_TYPE_LOCATION, "Error: couldn't cache location object\n"},
    };
    for (const Cache &c : caches)
        if (!qob__local_load_cache(c.type, &err)) {
            cvt__error(err, "%s", c.message);
            quit();
        }

    // The key size is known good, and the daemon down, before the first
    // change: a stale host object is not deleted under a running server
    // that may then refuse to stop.
    {
        cvcf_security_record *security = nullptr;
        cvcf_backupencryption_record *encryption = nullptr;
        read_policies(&security, &encryption);
    }
    cvt__stop_service_daemon();
    // The host takes over the UUID of the object that bears its name, in place of the one read or
    // created above, and make_host_object later builds a fresh object under it. The UUID is copied
    // into id before the delete, after which stale must not be used.
    if (qob_object *stale = stale_host_object(name.c_str()); stale != nullptr) {
        char uuid[UU_STRING_SIZE];
        uu__to_string(&stale->uuid, uuid);
        id.host = id.admin = stale->uuid;
        cvu__register_host_id(nullptr, &err);
        if (!cvu__register_host_id(&id, &err)) {
            cvt__error(err, "Error: can't register my host id data\n");
            quit();
        }
        if (s.verbose) {
            cvt__print("Info: a host object for %s already exists.\n", name.c_str());
            cvt__print("      Using established host UUID %s.\n", uuid);
        }
        if (!qob__local_delete(QOB_TYPE_HOST, stale, &err)) {
            cvt__error(0, "Error: could not delete stale host object %s\n", name.c_str());
            cvt__error(0, "       %s\n", er__get_error(err));
            quit();
        }
    }

    cvt__init_domain_core(&id, id_path, name.c_str(), start_service);

    cvu__free_host_id_contents(&id);
    for (const Type &t : kTypes) {
        qob__local_flush(t.type);
        qob__local_set_cvserviced(QOB_MODE_REMOTE);
        if (!t.teardown(&err)) {
            cvt__error(err, "Error: can't teardown local %s ops\n", t.name);
            quit();
        }
    }
    s.flags.local = local_before;
    if (s.verbose) {
        cvt__print("Info: the new domain has been initialized.  This host, \"%s\", is\n",
                   name.c_str());
        cvt__print("      the administrative server.\n");
    }
}

} // extern "C"
