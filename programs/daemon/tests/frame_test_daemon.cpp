// The frame test daemon: the domain daemons' frame and connection layer
// with their defaults (modules 22, 23 and CTL_DBMODE), for the tests and
// the benchmark. Started like any domain daemon: standard output a pipe
// (it prints its interfaces and leaves the pipe) or a terminal (console).
#include "programs/daemon/frame/daemon_frame.h"

namespace
{

const dmn_level_row kLevels[] = {
    {"debug2", 0}, {"debug1", 2}, {"note", 4},  {"info", 6}, {"xcr", 8},
    {"warn", 10},  {"error", 12}, {"fatal", 14}, {nullptr, 0},
};

} // namespace

int main(int argc, char **argv)
{
    dmn_daemon d{};
    d.program = "kdframetestd";
    d.title = "KD frame test daemon";
    d.version = "kdframetestd 10.04.00";
    d.component = 15;
    d.usage = "usage: kdframetestd [-V] [-d] [-M] [<port>]\n";
    d.rock_name = "kdframetestd.lck";
    d.log_name = "kdframetestd.log";
    d.level_table = kLevels;
    d.levels = dmn_levels{0, 2, 4, 6, 8, 10, 12, 14, 16};
    d.default_level = 4;
    d.serves_test = 1;
    d.serves_dbmode = 1;
    // No administrative server in a test installation: no object set-up.
    d.object_flags = 0;
    return dmn__main(&d, argc, argv);
}
