/* The NDMP interface manager's module: per-thread context, init and term,
 * the error table and the phantom provider table. */
#include "core/devices/ndmp_interface_manager.h"
#include "core/devices/internal/ndmp_interface_manager_internal.h"

#include "core/config/configuration.h"
#include "core/messaging/connection_manager.h"
#include "core/messaging/service_daemon_requests.h"
#include "core/objects/object_store.h"
#include "core/security/network_security.h"
#include "core/util/utilities.h"
#include "platform/crypto/block_cipher.h"
#include "platform/events/event_manager.h"
#include "platform/internal/module_init.h"
#include "platform/memory/memory.h"
#include "platform/network/network_database.h"
#include "platform/processes/program_manager.h"
#include "platform/text/uuid.h"
#include "platform/time/time_calendar.h"

namespace
{

using QnpModule = kd::Module<kd::qnp::State, TLS_CONSUMER_QNP, QNP_VERSION>;

// Built from the same QNP_ERRORS list that makes the enum in the header, so a code and its text
// cannot drift apart; the {0, nullptr} row ends the table.
const er_table_row kQnpErrors[] = {QNP_ERRORS(ER_TABLE_ROW){0, nullptr}};

// The initializers are positional: each routine must stand in the order of the wst_phantom_ops
// slots, or the device layer would call the wrong one.
const wst_phantom_ops kPhantomOps = {
    qnp__wst_open,
    qnp__wst_close,
    qnp__wst_get_config,
    qnp__wst_exec_cdb,
    qnp__wst_free_data,
    qnp__wst_reset_device,
    qnp__wst_conn_type,
    qnp__wst_sense_on_good_status,
    qnp__wst_set_ssl_noencrypt,
    qnp__wst_get_fd,
    qnp__wst_get_xfer_limit,
};

} // namespace

namespace kd::qnp
{

State *state()
{
    return QnpModule::state();
}

} // namespace kd::qnp

int qnp__init(void)
{
    return QnpModule::init([](kd::qnp::State &) {
        // Memory comes up first and the device layer last; a module added here needs its term call
        // at the mirrored place in qnp__term.
        mm__init();
        nd__init();
        ev__init();
        np__init();
        er__init();
        pr__init();
        ti__init();
        uu__init();
        cry__init();
        qzn__init();
        qde__init();
        qho__init();
        qob__init();
        cvcf__init();
        cvd__init();
        cvu__init();
        qsd__init();
        wst__init();
        // Needs er__init above to have run.
        er__register("dv.qnp", "KD-NDMP interface manager", kQnpErrors);
        int err = 0;
        // Comes after wst__init because it hands the table to the device layer.
        qnp__set_phantom_devices(&err);
    });
}

void qnp__term(void)
{
    QnpModule::term([](kd::qnp::State &s) {
        int err = 0;
        // Goes first, while the client library and memory are still up; QNP_DISC_GO_ON carries the
        // disconnect past errors so that the handle is still freed.
        if (s.retained != nullptr) qnp__disconnect(&s.retained, QNP_DISC_GO_ON, &err);
        kd::qnp::wdog_stop_if_idle();
        // From here on the exact reverse of the order in qnp__init, ending with memory.
        wst__term();
        qsd__term();
        cvu__term();
        cvd__term();
        cvcf__term();
        qob__term();
        qho__term();
        qde__term();
        qzn__term();
        cry__term();
        uu__term();
        ti__term();
        pr__term();
        er__term();
        np__term();
        ev__term();
        nd__term();
        mm__term();
    });
}

int qnp__set_phantom_devices(int *err)
{
    return wst__set_phantom_devices(&kPhantomOps, err);
}
