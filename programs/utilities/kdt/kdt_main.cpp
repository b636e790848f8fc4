// kdt: the device tester's entry; the program is kdt__main.
#include "programs/utilities/kdt/kdt.h"

int main(int argc, char **argv)
{
    return kdt__main(argc, argv);
}
