/* Shutting down the service daemons of every host of the domain, the
 * administrative server last. */
#include "core/tools/tools.h"
#include "core/tools/internal/tools_internal.h"

#include "core/objects/host_objects.h"
#include "core/util/utilities.h"
#include "platform/logs/terminal_output.h"

namespace
{

// Tells the service daemons of the domain's hosts to exit and reports the outcome on the terminal.
// qtl__shutdown turns the stored host objects into ShutdownHost entries and hands them to
// shutdown_hosts, which passes them one by one to a Walk. The Walk keeps the flags, the word to
// send and the counts for the whole run. A host that fails is counted and the run goes on; the
// count becomes an error code only at the end.
constexpr int kErrorLevel = 7;
constexpr int kProgressLevel = 3;
constexpr char kProduct[] = "Keldrin";

std::string text_of(int code)
{
    char buf[256];
    er__text(code, buf, sizeof buf);
    return buf;
}

struct Walk {
    int flags;
    uint32_t word;
    // Hosts whose object couldn't be fetched or whose daemon couldn't be told. Skipped hosts and
    // hosts without a running daemon don't count.
    int failed = 0;
    int skipped_ndmp = 0;

    bool progress() const { return (flags & QTL_SHUTDOWN_PROGRESS) != 0; }
    bool quiet() const { return (flags & QTL_SHUTDOWN_QUIET) != 0; }

    void host(const kd::qtl::ShutdownHost &h, bool last)
    {
        // The fetch error must be tested first: access_mode and in_service are filled in only for
        // an object that was fetched.
        if (h.fetch_error != 0) {
            if (!quiet())
                tio__printf(kErrorLevel, "Error: can't fetch host object for %s - %s\n",
                            h.name.c_str(), text_of(h.fetch_error).c_str());
            ++failed;
            return;
        }
        if (h.access_mode != kd::qtl::kAccessDirect) {
            ++skipped_ndmp;
            if (flags & QTL_SHUTDOWN_SHOW_NDMP)
                tio__printf(kProgressLevel, "Info: skipping NDMP-accessed host %s\n",
                            h.name.c_str());
            return;
        }
        if (!h.in_service) {
            if (progress())
                tio__printf(kProgressLevel, "Info: skipping host %s (it's not in service)\n",
                            h.name.c_str());
            return;
        }
        // No newline here: the outcome printed below ends the line.
        if (progress())
            tio__printf(kProgressLevel, "Info: shutting down %s on%s %s... ", kProduct,
                        last ? " administrative server" : "", h.name.c_str());
        int err = 0;
        if (cvd__set_server_flags(&h.cdesc, QTL_COMPONENT_SERVICE_DAEMON, nullptr, word, &err)) {
            if (progress()) tio__printf(kProgressLevel, "ok\n");
        } else if (err == CVD_ERR_NO_SERVICE_DAEMON) {
            // Without a daemon there is nothing to shut down, so this isn't counted as a failure.
            tio__printf(kProgressLevel, "kdserviced isn't running\n");
        } else {
            if (progress())
                tio__printf(kProgressLevel, "failed - %s\n", text_of(err).c_str());
            else if (!quiet())
                tio__printf(kErrorLevel, "Error: can't shutdown %s on %s - %s\n", kProduct,
                            h.name.c_str(), text_of(err).c_str());
            ++failed;
        }
    }
};

} // namespace

int kd::qtl::shutdown_hosts(const std::vector<ShutdownHost> &hosts, int flags, int *err)
{
    *err = 0;
    bool quiet = (flags & QTL_SHUTDOWN_QUIET) != 0;
    // This test comes before the one for an empty list because qtl__shutdown passes an empty list
    // off the administrative server, and the error must then be this one, not QTL_ERR_NO_HOSTS.
    if (!cvu__is_admin_host()) {
        if (!quiet)
            tio__printf(kErrorLevel, "Error: shutdown attempted on a machine other than the "
                                     "administrative server.\n");
        *err = QTL_ERR_NOT_ADMIN_SERVER;
        return 0;
    }
    if (hosts.empty()) {
        if (!quiet)
            tio__printf(kErrorLevel, "Error: no hosts are defined in the administrative domain.\n");
        *err = QTL_ERR_NO_HOSTS;
        return 0;
    }
    Walk walk{flags, 0};
    // QTL_SHUTDOWN_CONTACT leaves the word 0, so the daemons are contacted without an exit flag,
    // even if QTL_SHUTDOWN_NOW is set too.
    if (!(flags & QTL_SHUTDOWN_CONTACT))
        walk.word = (flags & QTL_SHUTDOWN_NOW) ? CVD_SF_EXIT_NOW : CVD_SF_EXIT_IDLE;
    int count = static_cast<int>(hosts.size());
    if (walk.progress())
        tio__printf(kProgressLevel, "Info: %d host%s configured in this administrative domain.\n",
                    count, count == 1 ? " is" : "s are");
    const cvu_host_id *id = nullptr;
    // The identity tells which entry is this machine. It is obtained before the loop, so a failure
    // here leaves every host untouched.
    if (!cvu__get_host_id(&id, err)) {
        if (!quiet) tio__printf(kErrorLevel, "Error: can't obtain host id - %s\n", text_of(*err).c_str());
        return 0;
    }
    const ShutdownHost *self = nullptr;
    for (const ShutdownHost &h : hosts) {
        if (uu__compare(&h.uuid, &id->host) == 0) {
            self = &h;
            continue;
        }
        walk.host(h, false);
    }
    if (self != nullptr) {
        walk.host(*self, true);
    } else {
        // By now the other hosts have been handled; the missing entry only changes the result.
        if (!quiet)
            tio__printf(kErrorLevel,
                        "Error: the administrative server doesn't appear in the host list.\n");
        *err = QTL_ERR_NO_ADMIN_HOST;
    }
    if (walk.progress() && walk.skipped_ndmp > 0)
        tio__printf(kProgressLevel, "Info: %d NDMP-accessed host%s skipped.\n", walk.skipped_ndmp,
                    walk.skipped_ndmp == 1 ? " was" : "s were");
    // A missing administrative server keeps its own code. With 5 hosts, of which one couldn't be
    // fetched and one refused, failed is 2, *err becomes QTL_ERR_HOSTS_NOT_DOWN and the result is
    // 0.
    if (*err == 0 && walk.failed > 0) *err = QTL_ERR_HOSTS_NOT_DOWN;
    return *err == 0 ? 1 : 0;
}

int qtl__shutdown(int flags, int *err)
{
    *err = 0;
    // Off the administrative server nobody is asked, not even the store.
    if (!cvu__is_admin_host()) return kd::qtl::shutdown_hosts({}, flags, err);
    bool quiet = (flags & QTL_SHUTDOWN_QUIET) != 0;
    qob_object_list *list = nullptr;
    if (!qob__enum(QOB_TYPE_HOST, nullptr, 0, &list, err)) {
        if (!quiet)
            tio__printf(kErrorLevel, "Error: can't list hosts in the domain - %s\n",
                        text_of(*err).c_str());
        return 0;
    }
    // The descriptors point into the host objects: they live to the end.
    std::vector<kd::qtl::ShutdownHost> hosts;
    std::vector<qob_object *> objects;
    for (int i = 0; list != nullptr && i < list->count; ++i) {
        const qob_list_entry &e = list->entries[i];
        kd::qtl::ShutdownHost h;
        h.uuid = e.uuid;
        char name[QOB_TEXT_NAME_SIZE];
        // An entry without a name gets the text that qob__text_name gives for its UUID. The host
        // keeps its own copy, as the list is freed before the walk.
        h.name = e.name != nullptr ? e.name : qob__text_name(QOB_TYPE_HOST, &e.uuid, name);
        qob_object *object = nullptr;
        int code = 0;
        if (qob__fetch_by_uuid(QOB_TYPE_HOST, &e.uuid, &object, &code)) {
            auto *host = reinterpret_cast<qho_host *>(object);
            h.access_mode = static_cast<int>(host->access_mode);
            h.in_service = host->in_service != 0;
            qho__mk_host_cdesc(&h.cdesc, host);
            objects.push_back(object);
        } else {
            // The host stays in the list with its code, so that the walk reports and counts it
            // instead of passing over it.
            h.fetch_error = code;
        }
        hosts.push_back(std::move(h));
    }
    qob__free_object_list(list);
    int ok = kd::qtl::shutdown_hosts(hosts, flags, err);
    for (qob_object *o : objects)
        qob__free(o);
    return ok;
}
