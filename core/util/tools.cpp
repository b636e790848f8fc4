/* Init and term of the tools module and its error table. */
#include "core/util/tools.h"
#include "core/util/internal/tools_internal.h"

#include "core/config/configuration.h"
#include "platform/internal/module_init.h"
#include "core/messaging/connection_manager.h"
#include "core/jobs/schedule_manager.h"
#include "core/objects/class_objects.h"
#include "core/objects/device_objects.h"
#include "core/objects/duplication_policy_objects.h"
#include "core/objects/host_objects.h"
#include "core/objects/location_objects.h"
#include "core/objects/storage_selector_objects.h"
#include "core/objects/media_family_objects.h"
#include "core/objects/user_objects.h"
#include "core/util/utilities.h"
#include "platform/crypto/random_values.h"
#include "platform/files/rock_files.h"
#include "platform/logs/log_files.h"
#include "platform/logs/terminal_output.h"
#include "platform/memory/memory.h"
#include "platform/streams/network_streams.h"

namespace
{

// er__register is given no row count, so the {0, nullptr} row has to stay last to mark the end.
const er_table_row qtl_error_table[] = {QTL_ERRORS(ER_TABLE_ROW){0, nullptr}};

using QtlModule = kd::Module<kd::qtl::State, TLS_CONSUMER_QTL, QTL_VERSION>;

} // namespace

kd::qtl::State *kd::qtl::state()
{
    return QtlModule::state();
}

int qtl__init(void)
{
    // The block runs for the first of nested inits, as in cvu__init, which uses the same
    // kd::Module. er must be up before the table is registered, and cvd before its two checks are
    // set.
    return QtlModule::init([](kd::qtl::State &) {
        mm__init();
        nd__init();
        er__init();
        ev__init();
        ns__init();
        rk__init();
        tio__init();
        cvd__init();
        cvu__init();
        log__init();
        cvcf__init();
        qcl__init();
        qde__init();
        qho__init();
        qus__init();
        roc__init();
        qlo__init();
        qdp__init();
        qmf__init();
        qsk__init();
        er__register("qtl", "KD tools", qtl_error_table);
        // Every daemon's handshake judges its peers' versions.
        cvd__set_version_check(qtl__check_ver_compat);
        // ... and whether a certificate peer is the host it names.
        cvd__set_peer_check(qtl__trust_peer, 0);
    });
}

void qtl__term(void)
{
    // Every init in qtl__init has its term here, so a module added there must be added here as
    // well. The object modules end first, in the order they were started; the others follow in
    // reverse order, so that mm, started first, ends last.
    QtlModule::term([](kd::qtl::State &) {
        cvd__set_version_check(nullptr);
        qcl__term();
        qde__term();
        qho__term();
        qus__term();
        roc__term();
        qlo__term();
        qdp__term();
        qmf__term();
        qsk__term();
        // Like the version check, this hook is cleared before cvd__term, so cvd is not left with a
        // pointer to a check of a module that has ended.
        cvd__set_peer_check(nullptr, 0);
        cvcf__term();
        log__term();
        cvu__term();
        cvd__term();
        tio__term();
        rk__term();
        ns__term();
        ev__term();
        er__term();
        nd__term();
        mm__term();
    });
}
