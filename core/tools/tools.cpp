/* Init and term of the tools module and its error table. */
#include "core/tools/tools.h"
#include "core/tools/internal/tools_internal.h"

#include "core/config/configuration.h"
#include "platform/internal/module_init.h"
#include "core/messaging/connection_manager.h"
#include "core/catalog/catalog_database.h"
#include "core/jobs/dataset_manager.h"
#include "core/jobs/restart_manager.h"
#include "core/jobs/schedule_manager.h"
#include "core/media/library_manager.h"
#include "core/jobs/summary_manager.h"
#include "core/media/rotation_policy.h"
#include "core/messaging/service_daemon_requests.h"
#include "core/objects/object_repository.h"
#include "core/security/encryption_manager.h"
#include "core/security/network_security.h"
#include "platform/events/event_manager.h"
#include "platform/files/file_io.h"
#include "platform/processes/program_manager.h"
#include "platform/system/users_groups.h"
#include "platform/text/uuid.h"
#include "platform/time/time_calendar.h"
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

const er_table_row qtl_error_table[] = {QTL_ERRORS(ER_TABLE_ROW){0, nullptr}};

using QtlModule = kd::Module<kd::qtl::State, TLS_CONSUMER_QTL, QTL_VERSION>;

// The modules a program may touch, initialised in this order at the first
// init; the modules still to come (qdv, qlm, qnp, rvd, rj) take
// their places in both tables with the issues that build them. ns and rk
// serve the tools' own listeners and rock files; qmf the type table.
using InitFn = int (*)(void);
using TermFn = void (*)(void);
const InitFn kInitOrder[] = {
    mm__init,   pr__init,  nd__init,  er__init,  ev__init,  fs__init,  ug__init,
    log__init,  ti__init,  tx__init,  uu__init,  tio__init, ns__init,  rk__init,
    qcl__init,  qdb__init, qde__init, roc__init, qds__init, qse__init, qho__init,
    qlo__init,  qrp__init, qdp__init, qmf__init, qob__init, qor__init, cvcf__init, cvd__init,
    cvu__init,  qsd__init, qsk__init, qus__init, qzn__init, rre__init,
    qsm__init,  lm__init,
};
const TermFn kTermOrder[] = {
    lm__term,   qsm__term,
    qcl__term,  qdb__term, qde__term, roc__term, qds__term, qho__term, qlo__term,
    qrp__term, qdp__term,  qmf__term, qse__term, qob__term, qor__term, cvcf__term, cvd__term,
    cvu__term,  qsd__term, qsk__term, qus__term, qzn__term, rre__term, rk__term,
    ns__term,   tio__term, uu__term,  nd__term,  tx__term,  ti__term,  log__term,
    ug__term,   fs__term,  ev__term,  er__term,  pr__term,  mm__term,
};

} // namespace

kd::qtl::State *kd::qtl::state()
{
    return QtlModule::state();
}

int qtl__init(void)
{
    return QtlModule::init([](kd::qtl::State &) {
        for (InitFn init : kInitOrder)
            init();
        er__register("qtl", "KD tools", qtl_error_table);
        // Every daemon's handshake judges its peers' versions.
        cvd__set_version_check(qtl__check_ver_compat);
        // ... and whether a certificate peer is the host it names.
        cvd__set_peer_check(qtl__trust_peer, 0);
    });
}

void qtl__term(void)
{
    QtlModule::term([](kd::qtl::State &) {
        cvd__set_version_check(nullptr);
        cvd__set_peer_check(nullptr, 0);
        for (TermFn term : kTermOrder)
            term();
    });
}
