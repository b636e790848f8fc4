// kdcnotify: the change notifier the service daemon starts once policy
// classes changed. It takes the change mask from this host's service
// daemon, which clears it; on the administrative server it tells the
// service daemon of every other host of the domain. Its command line is
// the service daemon's (README.md).
#include <cstdio>
#include <cstring>

#include "core/config/configuration.h"
#include "core/messaging/connection_manager.h"
#include "core/messaging/service_daemon_requests.h"
#include "core/objects/host_objects.h"
#include "core/objects/object_store.h"
#include "core/tools/tools.h"
#include "core/util/utilities.h"
#include "platform/errors/errors.h"
#include "platform/processes/program_manager.h"
#include "platform/text/uuid.h"

namespace
{

constexpr int kUsage = 1;
constexpr int kFailed = 2;
constexpr int kComponent = 82;

int usage()
{
    std::fputs("usage: kdcnotify -l [-b]\n", stderr);
    return kUsage;
}

int fail(const char *what, int err)
{
    std::fprintf(stderr, "kdcnotify: %s: %s (0x%x)\n", what, er__get_error(err),
                 static_cast<unsigned>(err));
    return kFailed;
}

// The classes changed since the last notice; the service daemon clears
// its mask on answering.
bool take_mask(int *mask, int *err)
{
    cvd_bhandle *h = nullptr;
    if (!qsd__connect(&cvd__local_cdesc, 0, &h, err)) return false;
    bool ok = qsd__get_policy_change_mask(h, mask, err) != 0;
    int e = 0;
    qsd__disconnect(h, &e);
    return ok;
}

// Tells the service daemon of one host object; false with *err.
bool tell(qho_host *host, int mask, int *err)
{
    cvd_cdesc d{};
    qho__mk_host_cdesc(&d, host);
    cvd_bhandle *h = nullptr;
    if (!qsd__connect(&d, 0, &h, err)) return false;
    bool ok = cvd__policy_change_notify(h, mask, err) != 0;
    int e = 0;
    qsd__disconnect(h, &e);
    return ok;
}

// Every other host of the domain that runs this system's daemons and is
// in service hears of mask. Returns the number of hosts that could not be
// told, -1 when the hosts could not be listed.
int spread(int mask)
{
    const cvu_host_id *me = nullptr;
    int err = 0;
    if (!cvu__get_host_id(&me, &err)) {
        fail("no host identity", err);
        return -1;
    }
    qob_object_list *list = nullptr;
    if (!qob__enum(QOB_TYPE_HOST, nullptr, 0, &list, &err)) {
        fail("can't list the hosts of the domain", err);
        return -1;
    }
    int missed = 0;
    for (int i = 0; list != nullptr && i < list->count; ++i) {
        const qob_list_entry &e = list->entries[i];
        if (uu__compare(&e.uuid, &me->host) == 0) continue;
        qob_object *object = nullptr;
        if (!qob__fetch_by_uuid(QOB_TYPE_HOST, &e.uuid, &object, &err)) {
            fail(e.name != nullptr ? e.name : "host", err);
            ++missed;
            continue;
        }
        auto *host = reinterpret_cast<qho_host *>(object);
        if (host->in_service && host->access_mode == QHO_ACCESS_KD && !tell(host, mask, &err)) {
            std::fprintf(stderr, "kdcnotify: can't notify host %s: %s (0x%x)\n",
                         object->name != nullptr ? object->name : "?", er__get_error(err),
                         static_cast<unsigned>(err));
            ++missed;
        }
        qob__free(object);
    }
    qob__free_object_list(list);
    return missed;
}

int run(bool admin)
{
    int err = 0;
    // The administrative server's service daemon serves the host objects.
    if (admin) {
        if (!qtl__init_objects(QTL_INIT_NO_SERVICE_CHECK | QTL_INIT_QUIET, &err))
            return fail("can't set up the objects", err);
    } else {
        cvu_host_id id{};
        bool ok = cvcf__local_read_host_id(&id, &err) && cvu__register_host_id(&id, &err);
        cvu__free_host_id_contents(&id);
        if (!ok) return fail("no host identity", err);
    }
    int status = 0, mask = 0;
    if (!take_mask(&mask, &err))
        status = fail("can't get the change mask", err);
    else if (admin && mask != 0 && spread(mask) != 0)
        status = kFailed;
    if (admin) qtl__term_objects(QTL_INIT_QUIET, &err);
    return status;
}

} // namespace

int main(int argc, char **argv)
{
    bool local = false, admin = false;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "-l") == 0)
            local = true;
        else if (std::strcmp(argv[i], "-b") == 0)
            admin = true;
        else if (argv[i][0] != '\0')
            return usage();
    }
    if (!local) return usage();
    int err = 0;
    pr__init();
    pr__register_arg0(argv[0], &err);
    pr__register_component(kComponent, &err);
    cvcf__init();
    cvu__init();
    cvd__init();
    qsd__init();
    qob__init();
    qho__init();
    qtl__init();
    int status = run(admin);
    qtl__term();
    qho__term();
    qob__term();
    qsd__term();
    cvd__term();
    cvu__term();
    cvcf__term();
    pr__term();
    return status;
}
