// Init and term of the network database module and its error table. The
// module's parts, lowest first: addresses, host cache, resolution,
// interfaces, local host; each keeps its own member of the state.
#include "platform/network/network_database.h"
#include "platform/network/internal/network_database_state.h"
#include "platform/text/text.h"
#include "platform/files/file_io.h"
#include "platform/processes/program_manager.h"
#include "platform/errors/errors.h"
#include "platform/memory/memory.h"

namespace
{

const er_table_row kErrors[] = {ND_ERRORS(ER_TABLE_ROW){0, nullptr}};

} // namespace

int nd__init(void)
{
    return kd::nd::Module::init([](kd::nd::State &s) {
        tx__init();
        er__init();
        fs__init();
        pr__init();
        er__register("zid.nd", "ZID network database manager", kErrors);
        mm__init();
        kd::nd::probe_sockets(s.sockets);
        kd::nd::read_own_name(s.local);
    });
}

void nd__term(void)
{
    kd::nd::Module::term([](kd::nd::State &s) {
        s.local.release();
        s.interfaces.release();
        s.hosts_line.release();
        s.hosts.release();
        mm__term();
        pr__term();
        fs__term();
        er__term();
        tx__term();
    });
}
