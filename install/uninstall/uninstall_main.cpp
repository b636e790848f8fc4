/* uninstall: takes Keldrin off this host (see install/README.md). */
#include "install/uninstall/uninstall.h"

int main(int argc, char **argv)
{
    return un__main(argc, argv);
}
