// A fault in a daemon: the state dump of the process goes into its log, line
// by line at the error level, and the system log hears of it.
#include "platform/logs/terminal_output.h"
#include "platform/processes/program_manager.h"
#include "programs/daemon/internal/daemon_frame_internal.h"

#ifndef KD_SANITIZE_BUILD
namespace
{

void dmn__dump_state_line(void *, const char *line)
{
    static bool told = false;
    if (!told) {
        told = true;
        tio__printf_to_syslog(9, "%s: unhandled exception\n", kd::dmn::frame().rec.program);
    }
    dmn__log(0, kd::dmn::frame().rec.levels.error, 0, "%s", line);
}

} // namespace
#endif

namespace kd::dmn
{

void install_crash_dump()
{
#ifndef KD_SANITIZE_BUILD
    // The sanitizers report faults themselves, and better.
    int err = 0;
    if (!pr__install_state_dump(dmn__dump_state_line, nullptr, &err))
        dmn__log(0, frame().rec.levels.error, err, "can't install the crash dump");
#endif
}

} // namespace kd::dmn
