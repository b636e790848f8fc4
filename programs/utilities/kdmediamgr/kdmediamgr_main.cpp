// kdmediamgr: the media manager's entry; the program is mmgr__main.
#include <cstdlib>

#include "programs/utilities/kdmediamgr/kdmediamgr.h"

int main(int argc, char **argv)
{
    std::exit(mmgr__main(argc, argv));
}
