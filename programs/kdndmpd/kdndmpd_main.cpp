// kdndmpd: the NDMP server of a host.
#include "programs/kdndmpd/session/ndmpd_session.h"

int main(int argc, char **argv)
{
    return ndmpdMain(argc, argv);
}
