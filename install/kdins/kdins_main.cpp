/* kdins: runs one installer action (see README.md). */
#include "install/kdins/kdins.h"

int main(int argc, char **argv)
{
    return ins__main(argc, argv);
}
