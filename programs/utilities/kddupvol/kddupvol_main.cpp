// kddupvol: the volume duplication job program's entry; the program is
// dupvol__main, which ends through dupvol__exit.
#include "programs/utilities/kddupvol/kddupvol.h"

int main(int argc, char **argv)
{
    return dupvol__main(argc, argv);
}
