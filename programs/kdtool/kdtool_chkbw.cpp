// chkbw: warns when no backup window lets scheduled backups start.
#include "core/jobs/schedule_manager.h"
#include "programs/kdtool/internal/kdtool_session.h"

extern "C" {

KDTOOL_API int cvt__chkbw(int, char **)
{
    if (!qsk__any_backup_windows())
        cvt__print("Note: no backup windows are configured.  Scheduled backups will not run.\n");
    return 0;
}

} // extern "C"
