// The orderly end of a daemon: rock file, listener, connections, the
// daemon's own data, the modules and the log.
#include <cstdio>
#include <cstdlib>

#include "core/tools/tools.h"
#include "platform/files/rock_files.h"
#include "platform/logs/log_files.h"
#include "platform/mail/mail_manager.h"
#include "platform/memory/memory.h"
#include "programs/daemon/internal/daemon_frame_internal.h"

void dmn__exit(int status)
{
    static bool ending = false;
    auto &f = kd::dmn::frame();
    if (ending) std::_Exit(status); // a fatal line while ending
    ending = true;
    if (f.rec.leaving != nullptr) f.rec.leaving(status);
    int err = 0;
    if (f.rock_fd >= 0 && !rk__delete(f.rock_path.c_str(), f.rock_fd, &err))
        dmn__log(0, f.rec.levels.warn, err, "warning: can't delete rock file %s",
                 f.rock_path.c_str());
    f.rock_fd = -1;
    if (f.listener != nullptr) qtl__listen(QTL_LISTEN_CLOSE, &f.listener, 0, 0, nullptr, -1, &err);
    kd::dmn::kill_all_contexts();
    if (f.rec.stop != nullptr) f.rec.stop();
    if (f.objects) qtl__term_objects(0, &err);
    // The process ends below without its exit handlers: the mails the
    // daemon queued (all from this thread) are delivered first.
    ma__check_mailer();
    if (f.log_handle >= 0 && f.rec.close_log != nullptr)
        f.rec.close_log(f.log_handle);
    else if (f.log_handle >= 0)
        log__close(f.log_handle, &err);
    f.log_handle = -1;
    if (f.memory_tracking) mm__dump();
    std::fflush(stdout);
    // The console thread may sit in a read: nothing of the process is torn
    // down under it.
    std::_Exit(status);
}
