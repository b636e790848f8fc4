// kdserviced: the service daemon of a host.
#include "programs/kdserviced/svcd.h"

int main(int argc, char **argv)
{
    return svcd__main(argc, argv);
}
