// kdtool: the administration tool (README.md).
#include "programs/kdtool/shell/kdtool_shell.h"

int main(int argc, char **argv)
{
    return cvt__main(argc, argv);
}
