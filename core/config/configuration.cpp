/* Init and term of the configuration manager and its error table. */
#include "core/config/configuration.h"
#include "core/config/internal/configuration_internal.h"

#include "platform/internal/module_init.h"
#include "core/messaging/connection_manager.h"
#include "core/messaging/message_output.h"
#include "platform/errors/errors.h"
#include "platform/files/file_io.h"
#include "platform/memory/memory.h"
#include "platform/network/network_database.h"
#include "platform/processes/program_manager.h"
#include "platform/time/time_calendar.h"

namespace
{

// The rows come from CVCF_ERRORS, the same list that defines the CVCF_ERR_* constants, so a code
// and its text stay paired; the zero row ends the table.
const er_table_row cvcf_error_table[] = {CVCF_ERRORS(ER_TABLE_ROW){0, nullptr}};

using CvcfModule = kd::Module<kd::cvcf::State, TLS_CONSUMER_CVCF, CVCF_VERSION>;

} // namespace

kd::cvcf::State *kd::cvcf::state()
{
    return CvcfModule::state();
}

int cvcf__init(void)
{
    // Each module started here is matched by one term call in cvcf__term, so an init added to one
    // list needs its partner in the other.
    return CvcfModule::init([](kd::cvcf::State &s) {
        nd__init();
        mm__init();
        pr__init();
        fs__init();
        ti__init();
        tx__init();
        uu__init();
        cvd__init();
        cvu__init();
        er__register("cvcf", "KD config mgr", cvcf_error_table);
        kd::cvcf::register_classes(s);
        int err = 0;
        // A failed probe only logs a warning: err is local to the lambda, so initialisation still
        // completes.
        if (!fs__check_huge_files(&err))
            cvwarnnt("can't determine whether this machine supports huge files - %s\n",
                     er__get_error(err));
    });
}

void cvcf__term(void)
{
    CvcfModule::term([](kd::cvcf::State &s) {
        // Device database entries point to cached files, so they are released before the files.
        kd::cvcf::release_devices(s);
        kd::cvcf::release_files(s);
        kd::cvcf::release_kept_connection(s);
        kd::cvcf::release_classes(s);
        // The modules end in exact reverse of their init order, after the state built on them has
        // been released.
        cvu__term();
        cvd__term();
        uu__term();
        tx__term();
        ti__term();
        fs__term();
        pr__term();
        mm__term();
        nd__term();
    });
}
