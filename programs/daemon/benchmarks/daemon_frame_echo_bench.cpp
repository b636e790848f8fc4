// Echo round trips through the frame test daemon (the domain daemons' frame
// and connection layer) beside the minimal epoll echo server of
// programs/testsupport/echo_bench.h; the ratio is the daemon's round trips
// per second over the reference's (goal: at least 0.8).
//
//   daemon_daemon_frame_echo_bench [--rounds=N] [--trips=N] [benchmark flags]
#include <cstdio>

#include "programs/daemon/tests/support/frame_daemon.h"
#include "programs/testsupport/echo_bench.h"
#include "testsupport/scratch_dir.h"

int main(int argc, char **argv)
{
    kd_test::EchoBench bench(argc, argv, {"frame", "BM_FrameDaemonEcho", "frame daemon"});
    kd_test::ScratchDir dir;
    kd_test::NdmpdInstallation inst;
    kd_test::FrameDaemon daemon;
    if (!kd_test::make_ndmpd_installation(dir.path(), &inst) ||
        !daemon.start(inst, kd_test::FrameDaemon::kPipe) || !daemon.read_interfaces()) {
        std::fprintf(stderr, "could not start the two servers\n");
        return 1;
    }
    return bench.run(daemon.port(), daemon.pid());
}
