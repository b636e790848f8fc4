// cvt__tell_daemons: the name some callers know cvt__notify_daemons by.
#include "programs/kdtool/internal/kdtool_session.h"

extern "C" KDTOOL_API int cvt__tell_daemons(int bits)
{
    return cvt__notify_daemons(bits);
}
