// The session's NDMP connection and lsfs by kdtool's real command line
// against the real kdserviced, with NDMP test servers and ndmjob as the
// NDMP hosts' servers.
#include "programs/kdtool/tests/support/kdtool_ndmp_fixture.h"

namespace
{

using kd_test::ToolRun;

class Lsfs : public kd_test::KdtoolNdmp
{
};

TEST_F(Lsfs, Smoke)
{
    server("filer", {"fs=vol0:/dev/a,vol1:/dev/b"});
    ToolRun r = command({"lsfs", "--host", "filer"});
    EXPECT_EQ(r.status, 0) << r.output;
    std::printf("%s\n---\n%s\n", r.output.c_str(), servers["filer"]->output().c_str());
}

} // namespace
