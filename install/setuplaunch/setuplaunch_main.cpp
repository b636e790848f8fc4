/* setuplaunch: starts the setup program for this machine (see
 * install/README.md). */
#include "install/setuplaunch/setuplaunch.h"

int main(int argc, char **argv)
{
    return sln__main(argc, argv);
}
