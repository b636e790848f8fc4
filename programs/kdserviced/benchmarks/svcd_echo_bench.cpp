// Echo round trips through the real kdserviced beside the minimal epoll echo
// server of programs/testsupport/echo_bench.h; the ratio is kdserviced's
// round trips per second over the reference's (goal: at least 0.8).
//
//   kdserviced_svcd_echo_bench [--rounds=N] [--trips=N] [benchmark flags]
#include <cstdio>

#include "programs/testsupport/echo_bench.h"
#include "programs/testsupport/kdserviced_server.h"
#include "testsupport/scratch_dir.h"

int main(int argc, char **argv)
{
    kd_test::EchoBench bench(argc, argv, {"kdserviced", "BM_KdservicedEcho", "kdserviced"});
    kd_test::ScratchDir dir;
    kd_test::NdmpdInstallation inst;
    kd_test::ServicedServer daemon;
    if (!kd_test::make_serviced_installation(dir.path(), &inst) ||
        !daemon.start(KDSERVICED_PROGRAM, inst)) {
        std::fprintf(stderr, "could not start the two servers\n");
        return 1;
    }
    return bench.run(daemon.port(), daemon.pid());
}
