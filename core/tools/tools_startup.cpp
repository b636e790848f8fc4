/* A program's start-up in the domain: its host identity, the shared
 * connection to the administrative server's service daemon, the remote
 * object types and the in-service checks, and their undoing. */
#include "core/tools/tools.h"
#include "core/tools/internal/tools_internal.h"

#include <cerrno>
#include <cstdlib>
#include <string>

#include "core/config/configuration.h"
#include "core/messaging/service_daemon_requests.h"
#include "core/objects/host_objects.h"
#include "core/objects/object_store.h"
#include "core/util/utilities.h"
#include "platform/errors/errors.h"
#include "platform/internal/error_return.h"
#include "platform/logs/terminal_output.h"
#include "platform/processes/program_manager.h"

using kd::fail;

namespace
{

// Brings a program into the domain and takes it out again. qtl__init_objects reads and registers
// the host identity, opens the shared connection, sets up the remote object types over it and then
// checks the host objects, each step needing the ones before. The flags can end the start-up
// early, after the identity or after the connection. What was started is remembered in the shared
// State, whose start_flags also steer the callback for a closed connection and the undoing in
// qtl__term_objects. Functions that can fail return 1, or 0 with the reason in *err.
constexpr int kErrorLevel = 7;
constexpr int kFatalLevel = 9;
constexpr int kExitOnLostConnection = 25;
// The component number that qtl__init_objects refuses: that of the service daemon itself.
constexpr int kServicedComponent = 10;
constexpr char kProduct[] = "Keldrin";

// Owns the fetched host objects, so that each return of host_checks frees them. On the
// administrative server admin stays null and self serves for both, which keeps one object from
// being freed twice.
struct HostObjects {
    qob_object *self = nullptr;
    qob_object *admin = nullptr;
    ~HostObjects()
    {
        qob__free(self);
        qob__free(admin);
    }
};

// Valid only for objects fetched as QOB_TYPE_HOST; the cast itself checks nothing.
qho_host *host(qob_object *o)
{
    return reinterpret_cast<qho_host *>(o);
}

// The shared connection closed by the peer ends a program that asked so.
void shared_conn_closed(cvd_connection *, void *)
{
    kd::qtl::State *st = kd::qtl::state();
    // The flags are those of the last start-up. A failed start-up sets them back to 0, and the
    // closing is then ignored.
    if (st == nullptr || (st->start_flags & QTL_INIT_EXIT_ON_CLOSE) == 0) return;
    if ((st->start_flags & QTL_INIT_QUIET) == 0)
        tio__printf(kFatalLevel, "Fatal: the admin kdserviced connection has been terminated remotely.\n");
    // std::exit doesn't return, so neither the callback's caller nor the program's open stack
    // frames get to clean up.
    std::exit(kExitOnLostConnection);
}

void unregister_identity()
{
    // The error goes to a local, so that the caller's *err keeps the reason why the start-up
    // failed.
    int ignored = 0;
    cvu__register_host_id(nullptr, &ignored);
}

// Steps 14 to 18 of the start-up: the host objects, the host data, the
// in-service checks. 0 with *err on failure.
int host_checks(const char *leaf, bool verbose, int flags, const cvu_host_id &id, int *err)
{
    HostObjects h;
    // With both ids equal one object describes both roles, and the second fetch is skipped.
    const bool on_admin = uu__compare(&id.host, &id.admin) == 0;
    if (!qob__fetch_by_uuid(QOB_TYPE_HOST, &id.host, &h.self, err)) {
        // Not found means that the store answered but doesn't know this host; other codes mean
        // that the question itself failed.
        if (verbose && *err == QOB_ERR_UUID_NOT_FOUND) {
            tio__printf(kErrorLevel, "%s: Error: though this host has cached configuration data,\n", leaf);
            tio__printf(kErrorLevel, "%s:        the administrative server does not indicate that it\n", leaf);
            tio__printf(kErrorLevel, "%s:        belongs to its administrative domain.\n", leaf);
        } else if (verbose) {
            tio__printf(kErrorLevel, "%s: Error: can't get configuration information for this\n", leaf);
            tio__printf(kErrorLevel, "%s:        host - %s\n", leaf, er__get_error(*err));
            if (*err == CVD_ERR_UNKNOWN_MESSAGE)
                tio__printf(kErrorLevel, "%s:        (Is this machine running an old kdserviced?)\n", leaf);
        }
        return 0;
    }
    if (!on_admin && !qob__fetch_by_uuid(QOB_TYPE_HOST, &id.admin, &h.admin, err)) {
        if (verbose && *err == QOB_ERR_UUID_NOT_FOUND) {
            tio__printf(kErrorLevel, "%s: Error: the administrative server's own configuration\n", leaf);
            tio__printf(kErrorLevel, "%s:        information is not found.\n", leaf);
        } else if (verbose) {
            tio__printf(kErrorLevel, "%s: Error: can't get configuration information for the\n", leaf);
            tio__printf(kErrorLevel, "%s:        administrative server - %s\n", leaf, er__get_error(*err));
        }
        return 0;
    }
    // Only borrowed from h, which frees it on return.
    qob_object *admin = on_admin ? h.self : h.admin;
    // Done before the in-service checks, so a program that skips those still has its host data
    // registered.
    if (!cvu__register_host_data(admin->name, host(admin)->ip_names, h.self->name,
                                 host(h.self)->ip_names, err))
        return 0;
    if (flags & QTL_INIT_NO_SERVICE_CHECK) return 1;
    // The two in-service messages are printed even when quiet: a program
    // that stops here must say why.
    if (!host(h.self)->in_service) {
        tio__printf(kErrorLevel, "%s: Error: this host, %s, is not in service to %s.\n", leaf,
                    h.self->name, kProduct);
        return fail(err, CVU_ERR_HOST_NOT_IN_SERVICE);
    }
    // on_admin must be tested first, as h.admin is null on the administrative server. The check of
    // h.self has covered that case already.
    if (!on_admin && !host(h.admin)->in_service) {
        tio__printf(kErrorLevel, "%s: Error: the %s administrative server, %s, is not in service.\n",
                    leaf, kProduct, h.admin->name);
        return fail(err, CVU_ERR_ADMIN_NOT_IN_SERVICE);
    }
    return 1;
}

// Reads and checks this host's identity; registers it unless asked not to.
int identity(const char *leaf, bool verbose, int flags, cvu_host_id *id, int *err)
{
    // The contents of *id belong to the caller, who frees them after a failure as well.
    if (!cvcf__local_read_host_id(id, err)) {
        // System errors are carried as ER_SYSTEM_BASE plus errno, so this sum stands for a file
        // that doesn't exist, which gets a plainer message than other read errors.
        if (verbose && *err == ER_SYSTEM_BASE + ENOENT) {
            tio__printf(kErrorLevel, "%s: Error: this host's identity and membership within a %s\n", leaf,
                        kProduct);
            tio__printf(kErrorLevel, "%s:        administrative domain have not yet been established\n", leaf);
        } else if (verbose) {
            tio__printf(kErrorLevel, "%s: Error: can't read this host's identity data - %s\n", leaf,
                        er__get_error(*err));
        }
        return 0;
    }
    // The three tests go from the host's own id to its domain and then to the means of reaching
    // the server, so *err names the first thing that is lacking.
    if (uu__compare(&id->host, &uu__nil) == 0) {
        if (verbose)
            tio__printf(kErrorLevel, "%s: Error: this host's identity to %s has not yet been established.\n",
                        leaf, kProduct);
        return fail(err, CVU_ERR_NOT_MEMBER);
    }
    if (uu__compare(&id->admin, &uu__nil) == 0) {
        if (verbose)
            tio__printf(kErrorLevel,
                        "%s: Error: this host is not currently a member of any administrative domain.\n", leaf);
        return fail(err, CVU_ERR_NO_ADMIN_ID);
    }
    if (id->admin_ips == nullptr || id->admin_ips->count == 0) {
        if (verbose) {
            tio__printf(kErrorLevel, "%s: Error: no information exists with which this machine can contact the\n",
                        leaf);
            tio__printf(kErrorLevel, "%s:        %s administrative server.\n", leaf, kProduct);
        }
        return fail(err, CVU_ERR_NO_ADMIN_CONTACT);
    }
    // The identity read now replaces one registered before, so that a
    // program may start this way more than once.
    if (!(flags & QTL_INIT_KEEP_IDENTITY)) unregister_identity();
    if (!(flags & QTL_INIT_KEEP_IDENTITY) && !cvu__register_host_id(id, err)) {
        if (verbose)
            tio__printf(kErrorLevel, "%s: Error: can't register host identity data - %s\n", leaf,
                        er__get_error(*err));
        return 0;
    }
    return 1;
}

} // namespace

int qtl__share_admin_qsd_conn(int *err)
{
    *err = 0;
    // There is one shared connection at most. A second call fails and leaves the present handle in
    // place.
    if (cvu__get_shared_conn_int() != nullptr) return fail(err, QTL_ERR_CONN_SHARED);
    cvd_bhandle *h = nullptr;
    if (!qsd__connect(&cvd__admin_cdesc, 1, &h, err)) return 0;
    cvu__register_shared_conn(h);
    // The callback is set only once the handle is registered, so an attempt that failed to connect
    // never triggers it.
    cvd__eof_notify(h->conn, shared_conn_closed, nullptr);
    return 1;
}

int qtl__unshare_admin_qsd_conn(int *err)
{
    *err = 0;
    cvd_bhandle *h = cvu__get_shared_conn_int();
    if (h == nullptr) return fail(err, CVU_ERR_NO_SHARED_CONN);
    // The callback is removed before the disconnect. Otherwise our own closing could be taken for
    // one by the peer and end a program started with QTL_INIT_EXIT_ON_CLOSE.
    cvd__eof_notify(h->conn, nullptr, nullptr);
    // The handle is forgotten only when the disconnect succeeded; after a failure it can still be
    // found for another try.
    if (qsd__disconnect(h, err)) cvu__register_shared_conn(nullptr);
    return *err == 0 ? 1 : 0;
}

int qtl__init_objects(int flags, int *err)
{
    *err = 0;
    const bool verbose = (flags & QTL_INIT_QUIET) == 0;
    const char *leaf = nullptr;
    if (!pr__arg0_leaf(&leaf, err)) {
        if (verbose)
            tio__printf(kErrorLevel, "(qtl__init_objects) Error: can't retrieve arg0 leaf - %s\n",
                        er__get_error(*err));
        return 0;
    }
    kd::qtl::State *st = kd::qtl::state();
    if (st == nullptr) return fail(err, QTL_ERR_OBJECTS_NOT_INITIALIZED);
    // A second start-up without qtl__term_objects in between is an error and changes nothing.
    if (st->objects_initialized) {
        if (verbose) tio__printf(kErrorLevel, "%s: Error: QTL objects interface already initialized.\n", leaf);
        return fail(err, QTL_ERR_OBJECTS_INITIALIZED);
    }
    int component = 0;
    if (!pr__component(&component, err)) {
        if (verbose)
            tio__printf(kErrorLevel, "%s: Error: can't get component id - %s\n", leaf, er__get_error(*err));
        return 0;
    }
    if (component == kServicedComponent) {
        if (verbose)
            tio__printf(kErrorLevel, "%s: Error: qtl__init_objects() was called by a kdserviced.\n", leaf);
        return fail(err, QTL_ERR_SERVICED_INIT_OBJECTS);
    }
    // Zeroed, so that freeing the contents after a failed read meets no stray pointers.
    cvu_host_id id{};
    int ok = identity(leaf, verbose, flags, &id, err);
    if (!ok) {
        cvu__free_host_id_contents(&id);
        return 0;
    }
    // The identity stays registered, but objects_initialized is not set: qtl__term_objects would
    // answer that nothing was initialized.
    if (flags & QTL_INIT_IDENTITY_ONLY) {
        cvu__free_host_id_contents(&id);
        return 1;
    }
    // The common end of a successful start-up. The flags are saved because the close callback and
    // qtl__term_objects read them later.
    auto done = [&]() {
        cvu__free_host_id_contents(&id);
        st->start_flags = flags;
        st->objects_initialized = true;
        return 1;
    };
    bool opened = false;
    if (!qtl__share_admin_qsd_conn(err)) {
        if (verbose)
            tio__printf(kErrorLevel, "%s: Error: can't connect to administrative kdserviced - %s\n", leaf,
                        er__get_error(*err));
        cvu__free_host_id_contents(&id);
        return 0;
    }
    opened = true;
    if (flags & QTL_INIT_CONNECTION_ONLY) return done();
    // Until the objects are set up the start-up flags decide what a lost
    // connection does.
    st->start_flags = flags;
    // If the set-up itself fails there are no object types to tear down; that is done only when
    // the checks after it fail.
    if (!qtl__rpc_setup_objects(verbose ? 0 : 1, err)) {
        unregister_identity();
    } else if (host_checks(leaf, verbose, flags, id, err)) {
        return done();
    } else {
        // Errors of the undoing go to their own variable, so *err still tells why the start-up
        // failed.
        int e = 0;
        qtl__rpc_teardown_objects(verbose ? 0 : 1, &e);
        unregister_identity();
    }
    // A failed start-up leaves nothing behind, so a retry on this thread
    // can succeed.
    if (opened) {
        int e = 0;
        qtl__unshare_admin_qsd_conn(&e);
    }
    st->start_flags = 0;
    cvu__free_host_id_contents(&id);
    return 0;
}

int qtl__term_objects(int flags, int *err)
{
    *err = 0;
    const bool verbose = (flags & QTL_INIT_QUIET) == 0;
    const char *leaf = nullptr;
    if (!pr__arg0_leaf(&leaf, err)) {
        if (verbose)
            tio__printf(kErrorLevel, "(qtl__term_objects) Error: can't retrieve arg0 leaf - %s\n",
                        er__get_error(*err));
        return 0;
    }
    kd::qtl::State *st = kd::qtl::state();
    if (st == nullptr || !st->objects_initialized) {
        if (verbose) tio__printf(kErrorLevel, "%s: Error: QTL objects interface not initialized.\n", leaf);
        return fail(err, QTL_ERR_OBJECTS_NOT_INITIALIZED);
    }
    // The types go first, while the connection is still open. A start-up with
    // QTL_INIT_CONNECTION_ONLY never set them up, hence the look at the saved flags.
    if (!(flags & QTL_TERM_KEEP_TYPES) && !(st->start_flags & QTL_INIT_CONNECTION_ONLY)) {
        int e = 0;
        qtl__rpc_teardown_objects(verbose ? 0 : 1, &e);
    }
    // A failure here leaves objects_initialized set, so the call can be repeated.
    if (!qtl__unshare_admin_qsd_conn(err)) {
        if (verbose)
            tio__printf(kErrorLevel, "%s: Error: can't unshare kdserviced connection handle - %s\n", leaf,
                        er__get_error(*err));
        return 0;
    }
    // Taken from the flags of this call, not from those saved at start-up.
    if (flags & QTL_INIT_KEEP_IDENTITY) {
        st->objects_initialized = false;
        return 1;
    }
    // A result of 0 with *err still 0 is not treated as a failure.
    if (!cvu__register_host_id(nullptr, err) && *err != 0) {
        if (verbose)
            tio__printf(kErrorLevel, "%s: Error: can't unregister local host id data - %s\n", leaf,
                        er__get_error(*err));
        return 0;
    }
    *err = 0;
    st->objects_initialized = false;
    return 1;
}
