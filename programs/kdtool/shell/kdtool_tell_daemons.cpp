// cvt__tell_daemons: the name some callers know cvt__notify_daemons by.
#include "programs/kdtool/shell/internal/kdtool_session_internal.h"
#include "programs/kdtool/shell/kdtool_shell.h"

extern "C" KDTOOL_API int cvt__tell_daemons(int bits)
{
    return cvt__notify_daemons(bits);
}
