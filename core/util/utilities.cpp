/* Init and term of the utilities module and its two error tables. */
#include "core/util/utilities.h"
#include "core/util/internal/utilities_internal.h"

#include "platform/internal/module_init.h"
#include "platform/events/event_manager.h"
#include "platform/files/file_io.h"
#include "platform/memory/memory.h"
#include "platform/network/network_database.h"
#include "platform/system/machine_info.h"

namespace
{

const er_table_row cvu_error_table[] = {CVU_ERRORS(ER_TABLE_ROW){0, nullptr}};
const er_table_row dvtar_error_table[] = {CVU_DVTAR_ERRORS(ER_TABLE_ROW){0, nullptr}};

using CvuModule = kd::Module<kd::cvu::State, TLS_CONSUMER_CVU, CVU_VERSION>;

} // namespace

kd::cvu::State *kd::cvu::state()
{
    return CvuModule::state();
}

int cvu__init(void)
{
    return CvuModule::init([](kd::cvu::State &) {
        er__init();
        fs__init();
        nd__init();
        mi__init();
        mm__init();
        ev__init();
        tx__init();
        uu__init();
        er__register("DV.cvu", "KD utilities", cvu_error_table);
        er__register("DV.dvtar", "kdtar", dvtar_error_table);
    });
}

void cvu__term(void)
{
    CvuModule::term([](kd::cvu::State &s) {
        kd::cvu::clear_host_facts(s);
        uu__term();
        tx__term();
        ev__term();
        mm__term();
        mi__term();
        nd__term();
        fs__term();
        er__term();
    });
}

void *cvu__get_module_context(void)
{
    // Read from the thread's array directly: asking for an empty slot through
    // tls__get_module_context would print a complaint for a plain "not yet".
    void **array = static_cast<void **>(tls__get_context());
    return array != nullptr ? array[TLS_CONSUMER_CVU + 1] : nullptr;
}
