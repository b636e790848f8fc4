/* The configuration object types of a program: their remote set-up, for the
 * programs that reach the objects through the administrative server, and
 * the local set-up with the cache loads, for the service daemon of the
 * administrative server. */
#include "core/tools/tools.h"

#include "core/jobs/schedule_manager.h"
#include "core/jobs/summary_manager.h"
#include "core/media/rotation_policy.h"
#include "core/objects/class_objects.h"
#include "core/objects/device_objects.h"
#include "core/objects/duplication_policy_objects.h"
#include "core/objects/host_objects.h"
#include "core/objects/location_objects.h"
#include "core/objects/media_family_objects.h"
#include "core/objects/object_store.h"
#include "core/objects/storage_selector_objects.h"
#include "core/objects/user_objects.h"
#include "platform/logs/terminal_output.h"
#include "platform/processes/program_manager.h"

namespace
{

constexpr int kErrorLevel = 7;

// One type module: its object type, its name, its four set-up operations and
// the word that names its objects when their cache cannot be loaded.
struct TypeModule {
    int type;
    const char *name;
    int (*rpc_setup)(int *err);
    int (*rpc_teardown)(int *err);
    int (*local_setup)(int *err);
    int (*local_teardown)(int *err);
    const char *cache_word;
};

// In set-up order, which is also the order the caches load in.
const TypeModule kTypeModules[] = {
    {QOB_TYPE_HOST, "qho", qho__rpc_setup, qho__rpc_teardown, qho__local_setup, qho__local_teardown,
     "host"},
    {QOB_TYPE_DEVICE, "qde", qde__rpc_setup, qde__rpc_teardown, qde__local_setup,
     qde__local_teardown, "device"},
    {QOB_TYPE_CLASS, "qcl", qcl__rpc_setup, qcl__rpc_teardown, qcl__local_setup,
     qcl__local_teardown, "class"},
    {QOB_TYPE_USER, "qus", qus__rpc_setup, qus__rpc_teardown, qus__local_setup, qus__local_teardown,
     "user"},
    {QOB_TYPE_SSEL, "roc", roc__rpc_setup, roc__rpc_teardown, roc__local_setup, roc__local_teardown,
     "ssel"},
    {QOB_TYPE_LOCATION, "qlo", qlo__rpc_setup, qlo__rpc_teardown, qlo__local_setup,
     qlo__local_teardown, "location"},
    {QOB_TYPE_ROTATION, "qrp", qrp__rpc_setup, qrp__rpc_teardown, qrp__local_setup,
     qrp__local_teardown, "rotation policy"},
    {QOB_TYPE_DUPLICATION, "qdp", qdp__rpc_setup, qdp__rpc_teardown, qdp__local_setup,
     qdp__local_teardown, "duplication policy"},
    {QOB_TYPE_FAMILY, "qmf", qmf__rpc_setup, qmf__rpc_teardown, qmf__local_setup,
     qmf__local_teardown, "media family"},
    {QOB_TYPE_SCHEDULE, "qsk", qsk__rpc_setup, qsk__rpc_teardown, qsk__local_setup,
     qsk__local_teardown, "schedule"},
    {QOB_TYPE_SUMMARY, "qsm", qsm__rpc_setup, qsm__rpc_teardown, qsm__local_setup,
     qsm__local_teardown, "summary"},
};
constexpr int kRows = static_cast<int>(sizeof kTypeModules / sizeof kTypeModules[0]);

// The caches are emptied in this order when the host stops being the
// administrative server (users before classes, unlike the load).
const int kFlushOrder[] = {QOB_TYPE_HOST,     QOB_TYPE_DEVICE,      QOB_TYPE_USER,
                           QOB_TYPE_CLASS,    QOB_TYPE_SSEL,        QOB_TYPE_LOCATION,
                           QOB_TYPE_ROTATION, QOB_TYPE_DUPLICATION, QOB_TYPE_FAMILY,
                           QOB_TYPE_SCHEDULE, QOB_TYPE_SUMMARY};

// Tears down the remote set-ups of rows last..0, every one; prints each
// failure unless quiet. The error is the one met last (row 0's end).
int teardown_rows(const char *program, int last, int quiet, int *err)
{
    *err = 0;
    for (int i = last; i >= 0; i--) {
        int e = 0;
        if (kTypeModules[i].rpc_teardown(&e)) continue;
        if (!quiet)
            tio__printf(kErrorLevel, "%s: Error: can't tear down %s RPC data - %s\n", program,
                        kTypeModules[i].name, er__get_error(e));
        *err = e;
    }
    return *err == 0 ? 1 : 0;
}

// Sets up every row remotely, in order; at a failure, prints it when program
// is not null and tears the rows already set up down again.
int setup_rows(const char *program, int *err)
{
    for (int i = 0; i < kRows; i++) {
        if (kTypeModules[i].rpc_setup(err)) continue;
        if (program != nullptr)
            tio__printf(kErrorLevel, "%s: Error: can't setup %s object RPC - %s\n", program,
                        kTypeModules[i].name, er__get_error(*err));
        int ignored = 0;
        teardown_rows(program, i - 1, 1, &ignored);
        return 0;
    }
    return 1;
}

} // namespace

int qtl__rpc_setup_objects(int quiet, int *err)
{
    *err = 0;
    const char *program = nullptr;
    if (!pr__arg0_leaf(&program, err)) return 0;
    return setup_rows(quiet ? nullptr : program, err);
}

int qtl__rpc_teardown_objects(int quiet, int *err)
{
    *err = 0;
    const char *program = nullptr;
    if (!pr__arg0_leaf(&program, err)) return 0;
    return teardown_rows(program, kRows - 1, quiet, err);
}

int qtl__local_load_objects(int *err)
{
    *err = 0;
    qob__local_set_cvserviced(QOB_MODE_LOCAL_ON_ADMIN);
    // A type whose set-up failed is reported by its load below, which then
    // finds it unregistered.
    for (const TypeModule &m : kTypeModules) {
        int e = 0;
        m.local_setup(&e);
    }
    for (const TypeModule &m : kTypeModules) {
        int e = 0;
        if (qob__local_load_cache(m.type, &e)) continue;
        tio__printf(kErrorLevel, "couldn't cache %s objects\n", m.cache_word);
        *err = e;
    }
    return *err == 0 ? 1 : 0;
}

int qtl__local_unload_objects(int *err)
{
    *err = 0;
    for (int type : kFlushOrder)
        qob__local_flush(type);
    for (int i = kRows - 1; i >= 0; i--) {
        int e = 0;
        kTypeModules[i].local_teardown(&e);
    }
    return setup_rows(nullptr, err);
}
