// kdexec: the job action executor's entry; the program is exec__main.
#include <cstdlib>

#include "programs/utilities/kdexec/kdexec.h"

int main(int argc, char **argv)
{
    std::exit(exec__main(argc, argv));
}
