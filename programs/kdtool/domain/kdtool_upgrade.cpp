// --upgradedomain: brings the objects, policies and passwords an older
// release left on the administrative server to this release's forms. The
// tool works on the host's own store with the service daemon down, so
// nothing else writes the same files; a second run finds everything
// converted and changes nothing but what the admin options ask.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>

#include "core/config/configuration.h"
#include "core/objects/class_objects.h"
#include "core/objects/device_objects.h"
#include "core/objects/host_objects.h"
#include "core/objects/location_objects.h"
#include "core/objects/media_family_objects.h"
#include "core/objects/object_store.h"
#include "core/objects/user_objects.h"
#include "core/security/network_security.h"
#include "core/util/utilities.h"
#include "platform/network/network_database.h"
#include "platform/processes/program_manager.h"
#include "platform/text/text.h"
#include "programs/kdtool/devices/kdtool_devices.h"
#include "programs/kdtool/domain/kdtool_domain.h"
#include "programs/kdtool/shell/internal/kdtool_session_internal.h"
#include "programs/kdtool/shell/kdtool_shell.h"

namespace
{

using kd::cvt::session;

// Registered as this process's component while the conversions run; cvt__upgrade_domain registers
// CVT_COMPONENT again afterwards.
constexpr int kServiceDaemonComponent = 10;

// Ends the process with status 1. std::exit doesn't unwind the stack, so a caller that holds a
// clear password must wipe its buffer first.
[[noreturn]] void quit()
{
    std::exit(1);
}

// The object types of the administrative server's store, in set-up order.
struct Type {
    int type;
    const char *name;
    // Set-up and teardown return zero on failure and take the error code's address.
    // cvt__upgrade_domain walks the table in this one order for set-up, cache loading and
    // teardown.
    int (*setup)(int *);
    int (*teardown)(int *);
    const char *cache_message;
};
const Type kTypes[] = {
    {QOB_TYPE_HOST, "qho_", qho__local_setup, qho__local_teardown,
     "Error: couldn't cache host objects\n"},
    {QOB_TYPE_CLASS, "qcl_", qcl__local_setup, qcl__local_teardown,
     "Error: couldn't cache class objects\n"},
    {QOB_TYPE_USER, "qus_", qus__local_setup, qus__local_teardown,
     "Error: couldn't cache user objects\n"},
    {QOB_TYPE_DEVICE, "qde_", qde__local_setup, qde__local_teardown,
     "Error: couldn't cache device objects\n"},
    {QOB_TYPE_LOCATION, "qlo_", qlo__local_setup, qlo__local_teardown,
     "Error: couldn't cache location objects\n"},
    {QOB_TYPE_FAMILY, "qmf_", qmf__local_setup, qmf__local_teardown,
     "Error: couldn't cache media family objects\n"},
};

// Makes the key wallet if there is none. It runs ahead of the conversions because the new forms of
// stored passwords are enciphered with it. An existing wallet is left alone and no password is
// asked for.
void make_key_wallet()
{
    auto &s = session();
    char path[4096];
    int err = 0;
    if (!cvcf__build_name(CVCF_NK_ENCRYPTION_WALLET, "wallet.p12", path, sizeof path, 0, &err)) {
        cvt__error(err, "Error: can't access key wallet\n");
        quit();
    }
    struct stat st {
    };
    // Only a missing file leads on to creation. Another stat failure, such as a directory without
    // search permission, doesn't tell whether a wallet exists, so the run ends instead of making
    // one.
    if (stat(path, &st) == 0) return;
    if (errno != ENOENT) {
        cvt__error(ER_SYSTEM_BASE + errno, "Error: can't access key wallet\n");
        quit();
    }
    char buf[CVT_DOMAIN_PASSWORD_MAX + 1] = "";
    if (s.flags.keypassword_given) {
        std::snprintf(buf, sizeof buf, "%s", s.keypassword.c_str());
    } else if (!cvt__query_password(buf, CVT_DOMAIN_PASSWORD_MAX,
                                    "Please enter a password for the key wallet")) {
        quit();
    }
    // Applies to both sources, the option and the prompt.
    if (buf[0] == '\0') {
        cvt__error(0, "Error: key wallet password can't be a null string\n");
        quit();
    }
    // The outcome is kept in ok so that the buffer is wiped before quit, which doesn't return.
    const bool ok = qzn__create_and_store_key_wallet(buf, &err) != 0;
    explicit_bzero(buf, sizeof buf);
    if (!ok) {
        cvt__error(err, "Error: can't create key wallet\n");
        quit();
    }
}

// A failing conversion ends the upgrade after its line on standard output.
void step(int ok, const char *line)
{
    if (ok) return;
    cvt__print("%s", line);
    quit();
}

} // namespace

extern "C" {

// Runs the conversions in the order they depend on each other: media families get uuids before
// duplication policies refer to them by uuid, and the host step sets first for the class and
// policy steps. The admin options come after cvt__upgrade_users, so they work on a user that
// already has its salt and new hash.
void cvt__upgrade_domain_core(const uu_uuid *host, const char *, const char *)
{
    auto &s = session();
    cvt__stop_service_daemon();
    make_key_wallet();
    step(cvt__upgrade_keystores(), "Error: can't create encryption keystores\n");
    step(cvt__upgrade_devices(), "Error: can't upgrade devices\n");
    step(cvt__upgrade_add_uuids(CVCF_NK_FAMILY, "media family"),
         "Error: can't upgrade media families\n");
    step(cvt__upgrade_add_uuids(CVCF_NK_SCHEDULE, "schedule"), "Error: can't upgrade schedules\n");
    step(cvt__upgrade_add_uuids(CVCF_NK_SUMMARY, "summary schedule"),
         "Error: can't upgrade summary schedules\n");
    // Becomes 1 only if this run converts the administrative server's own host object; a later run
    // finds that host marked and leaves it 0.
    int first = 0;
    step(cvt__upgrade_hosts(host, &first), "Error: can't upgrade hosts\n");
    if (first) step(cvt__upgrade_classes(), "Error: can't upgrade classes\n");
    step(cvt__upgrade_dup_policies(), "Error: can't upgrade duplication policies\n");
    // Unlike hosts, the policies carry no mark for the form their passwords are in. Run again, the
    // step would take converted text for the old form and decipher it wrongly, so it is tied to
    // the run that converts the admin host.
    if (first) step(cvt__upgrade_policies(), "Error: can't upgrade policies\n");
    step(cvt__upgrade_users(), "Error: can't upgrade users\n");

    int err = 0;
    if (!cvt__update_admin_user(&err)) {
        if (err == 0) cvt__error(0, "Error: admin user doesn't exist\n");
        quit();
    }
    // The result isn't checked: a domain without a tervane user also returns 0, and the failures
    // after that lookup print their own line.
    cvt__secure_tervane_user(&err);
    if (first && qob__local_find_name(QOB_TYPE_LOCATION, CVT_RECYCLE_BIN_LOCATION) == nullptr) {
        if (!cvt__make_device_location(CVT_RECYCLE_BIN_LOCATION, nullptr, nullptr)) {
            cvt__error(0, "Error: can't create location object %s\n", CVT_RECYCLE_BIN_LOCATION);
            quit();
        }
        if (s.verbose) cvt__print("Info: created location object %s\n", CVT_RECYCLE_BIN_LOCATION);
    }
    cvcf__free_all_class_data();
    // Only a warning, since the conversions are finished by now and don't depend on the daemon
    // running.
    if (!cvt__start_service_daemon(&err))
        cvt__error(0, "Warning: can't start the %s service\n", CVT_PRODUCT_NAME);
    else if (s.verbose)
        cvt__print("Info: the %s service has been started.\n", CVT_PRODUCT_NAME);
}

// Prepares this process to work on the store directly, runs the core and puts the process back:
// the local flag, upgrade mode and component are set before it and changed back after it. The
// failing paths end the process, so they restore nothing.
void cvt__upgrade_domain(void)
{
    auto &s = session();
    int err = 0;
    const char *host_name = nullptr;
    if (!nd__my_host_name(&host_name, &err)) {
        cvt__error(err, "Error: can't get this host's name\n");
        quit();
    }
    // Copied at once, so the name no longer depends on the storage host_name points to.
    const std::string name(host_name);
    const int local_before = s.flags.local;
    s.flags.local = 1;
    for (const Type &t : kTypes)
        if (!t.setup(&err)) {
            cvt__error(err, "Error: can't initialize local %s ops\n", t.name);
            quit();
        }
    qob__local_set_cvserviced(QOB_MODE_LOCAL);
    qob__local_set_upgrade_mode(1);
    // Stored passwords are enciphered with the key wallet in this process.
    cvu__assert_admin_qsd(CVU_ADMIN_QSD_SET);

    char id_path[4096];
    if (!cvcf__build_name(CVCF_NK_HOST_ID_FILE, "", id_path, sizeof id_path, 0, &err)) {
        cvt__error(err, "Error: can't build host ID file pathname\n");
        quit();
    }
    cvu_host_id id{};
    if (!cvcf__local_read_host_id(&id, &err)) {
        // A missing file may be reported with or without ER_SYSTEM_BASE added. It gets no message
        // of its own: id is reset to zeros, and the nil test below ends the run by saying this is
        // no administrative server.
        if (err != ER_SYSTEM_BASE + ENOENT && err != ENOENT) {
            cvt__error(0, "Error: an unexpected error occurred while reading \"%s\":\n", id_path);
            cvt__error(0, "       %s\n", er__get_error(err));
            cvt__error(0, "       To proceed with domain upgrade, correct this error\n");
            cvt__error(0, "       and redo the operation.\n");
            quit();
        }
        cvu__free_host_id_contents(&id);
        id = cvu_host_id{};
    }
    // On an administrative server the two uuids are equal and not nil. The nil test is needed
    // because an empty id has two equal nil uuids and would pass the second comparison.
    if (uu__compare(&id.admin, &uu__nil) == 0 || uu__compare(&id.host, &id.admin) != 0) {
        cvt__error(0, "Error: this machine is not configured as an administrative server.\n");
        quit();
    }
    cvu__register_host_id(nullptr, &err);
    if (!cvu__register_host_id(&id, &err)) {
        cvt__error(err, "Error: can't register my host id data\n");
        quit();
    }
    // The conversions look objects up by name and uuid in these caches, so all types are loaded
    // before the core runs.
    for (const Type &t : kTypes)
        if (!qob__local_load_cache(t.type, &err)) {
            cvt__error(err, "%s", t.cache_message);
            quit();
        }

    pr__register_component(kServiceDaemonComponent, &err);
    cvt__upgrade_domain_core(&id.host, id_path, name.c_str());
    pr__register_component(CVT_COMPONENT, &err);

    cvu__free_host_id_contents(&id);
    for (const Type &t : kTypes) {
        if (t.type != QOB_TYPE_FAMILY) qob__local_flush(t.type);
        qob__local_set_cvserviced(QOB_MODE_REMOTE);
        if (!t.teardown(&err)) {
            cvt__error(err, "Error: can't teardown local %s ops\n", t.name);
            quit();
        }
    }
    qob__local_set_upgrade_mode(0);
    s.flags.local = local_before;
    if (s.verbose) cvt__print("Info: the domain has been upgraded.\n");
}

} // extern "C"
