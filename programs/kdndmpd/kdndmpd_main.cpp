// kdndmpd: the NDMP server of a host.
#include "programs/kdndmpd/engine/qtar_data_service.h"
#include "programs/kdndmpd/session/ndmpd_session.h"

int main(int argc, char **argv)
{
    // The data service runs the archive engine through its table; the
    // entries the engine does not serve yet stay empty, and a request that
    // needs one is halted.
    ndmpd_engine engine{};
    qtar__fill_engine(&engine);
    ndmpdSetEngine(&engine);
    return ndmpdMain(argc, argv);
}
